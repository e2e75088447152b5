// The security and about pages of the settings window, driven offscreen:
// the credential check follows the account's workspace state, every
// document button opens its own document, the identity row follows the
// build's version, build number and channel, the support links go to the
// desktop's URL handlers, and both pages are drawn in both appearances
// (pictures in <build>/render/settings/).
#include "design/DesignTestSupport.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "shell/ApplicationInfo.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/kit/AccountTestKit.h"
#include "shell/LegalDocument.h"
#include "shell/views/settings/AboutSettingsPage.h"
#include "shell/views/settings/SecuritySettingsPage.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tw {
namespace {

// The TW_BUILD_DIR environment variable gives the root; when it is not set, the tests' scratch
// directory takes its place.
QString renderDirectory()
{
    const QString dir =
        qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory()) + QStringLiteral("/render/settings");
    QDir().mkpath(dir);
    return dir;
}

// The page's context with the two sheets recorded instead of shown.
struct PageHarness {
    test::AccountHarness accountState;
    // Bound to the store inside accountState, so accountState has to stay declared above it:
    // members are initialised in the order of their declaration.
    DesktopPersonalAccountStore& account = accountState.store();
    std::vector<DesktopLegalDocument> documents;
    int recoveries = 0;

    // Both callbacks hold a pointer to this harness and write into documents and recoveries. The
    // harness therefore has to outlive the page built from the context and must not be moved; the
    // tests declare it before the page, so it is destroyed after it.
    SettingsPageContext context()
    {
        SettingsPageContext context;
        context.account = &account;
        context.showLegalDocument = [this](DesktopLegalDocument document) { documents.push_back(document); };
        context.showCredentialRecovery = [this] { ++recoveries; };
        return context;
    }
};

QAbstractButton* button(const QWidget& page, const char* identifier)
{
    return page.findChild<QAbstractButton*>(QString::fromLatin1(identifier));
}

// A missing label reads as an empty string, so a comparison with a non-empty text fails in the
// report instead of crashing the run.
QString labelText(const QWidget& page, const char* name)
{
    const auto* label = page.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
}

TEST(SecuritySettingsPage, TheCredentialCheckIsOfferedOnlyWhileTheLocalWorkspaceIsOpen)
{
    using Harness = test::AccountHarness;
    struct Case {
        const char* name;
        // Null leaves the harness as it was constructed; otherwise the method is called on it
        // twice, once before and once after reopen().
        void (Harness::*reach)();
        bool enabled;
    };
    // The first three rows differ in the account alone, so being signed out or without the account
    // service does not disable the check. In the other six the button has to refuse, signing in
    // and signing out among them.
    const Case cases[] = {
        {"signed out, storage ready", &Harness::prepare, true},
        {"account service unavailable, storage ready", nullptr, true},
        {"signed in, storage ready", &Harness::signIn, true},
        {"storage switching", &Harness::switchWorkspace, false},
        {"storage suspended", &Harness::suspendWorkspace, false},
        {"storage blocked", &Harness::blockWorkspace, false},
        {"deletion outcome unknown", &Harness::loseDeletionAnswer, false},
        {"signing in", &Harness::startSignIn, false},
        {"signing out", &Harness::startSignOut, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageHarness harness;
        SettingsFormPage page(DesktopSettingsDestination::security);
        buildSecurityPage(page, harness.context());
        QAbstractButton* check = button(page, "settings.credential-recovery");
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(check->text(), QStringLiteral("检查本机凭据…"));
        // Gives the disabled rows their meaning: the button was enabled when the page was built,
        // so finding it disabled further down proves that the page followed a change.
        ASSERT_TRUE(check->isEnabled()) << "the open workspace the store starts with";

        // The state changes while the page is up: the button follows.
        if (c.reach)
            (harness.accountState.*c.reach)();
        // An ASSERT inside a harness method returns from that method alone. Without this check the
        // test would go on and judge the button in a state that was not reached.
        if (HasFatalFailure())
            return;
        EXPECT_EQ(check->isEnabled(), c.enabled);
        // QAbstractButton::click() does nothing on a disabled button, so the same click serves
        // both outcomes: recoveries goes to 1 when the check is offered and stays 0 otherwise.
        check->click();
        EXPECT_EQ(harness.recoveries, c.enabled ? 1 : 0);

        // And back to an open workspace: enabled again.
        harness.accountState.reopen();
        EXPECT_TRUE(check->isEnabled());

        // The privacy policy opens whatever the account state was.
        if (c.reach)
            (harness.accountState.*c.reach)();
        button(page, "settings.privacy")->click();
        // The harness is new for each row, so exactly one entry also shows that neither the click
        // on the credential check nor the state changes opened a document.
        EXPECT_EQ(harness.documents, std::vector<DesktopLegalDocument>{DesktopLegalDocument::privacy});
    }
}

TEST(SecuritySettingsPage, ShowsWhereDataAndSecretsAreKeptWhateverTheAccount)
{
    for (const bool signedIn : {false, true}) {
        SCOPED_TRACE(signedIn ? "signed in" : "signed out");
        PageHarness harness;
        if (signedIn) {
            harness.accountState.signIn();
        }
        SettingsFormPage page(DesktopSettingsDestination::security);
        buildSecurityPage(page, harness.context());
        ASSERT_EQ(page.sections().size(), 3);
        EXPECT_EQ(page.sections()[0]->header(), QStringLiteral("本机资料"));
        QStringList values;
        for (const QLabel* label : page.sections()[0]->findChildren<QLabel*>(QStringLiteral("settingsValue")))
            values.append(label->text());
        EXPECT_EQ(values, (QStringList{QStringLiteral("保存在此电脑"), QStringLiteral("系统密钥环（Secret Service）"),
                                       QStringLiteral("登录后同步")}));
    }
}

TEST(AboutSettingsPage, TheIdentityRowFollowsTheBuild)
{
    struct Case {
        const char* name;
        std::optional<QString> version;
        std::optional<QString> build;
        std::optional<QString> channel;
        QString versionLine;
        // No value here means that the page must have no channel label at all, which differs from
        // a label with empty text.
        std::optional<QString> channelLine;
    };
    // An absent version or build number is shown as a dash. The channel is judged by presence, not
    // by content: an empty QString still holds a value, so the last row expects a label reading "
    // 测试版" with its leading space, where std::nullopt gives no label.
    const Case cases[] = {
        {"release build", QStringLiteral("1.4.2"), QStringLiteral("318"), std::nullopt,
         QStringLiteral("版本 1.4.2（318）"), std::nullopt},
        {"neither value", std::nullopt, std::nullopt, std::nullopt, QStringLiteral("版本 —（—）"), std::nullopt},
        {"no build number", QStringLiteral("0.1.0"), std::nullopt, std::nullopt, QStringLiteral("版本 0.1.0（—）"),
         std::nullopt},
        {"test build", QStringLiteral("1.5.0"), QStringLiteral("7"), QStringLiteral("Nightly"),
         QStringLiteral("版本 1.5.0（7）"), QStringLiteral("Nightly 测试版")},
        {"empty channel", QStringLiteral("1.5.0"), QStringLiteral("7"), QString(), QStringLiteral("版本 1.5.0（7）"),
         QStringLiteral(" 测试版")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageHarness harness;
        ApplicationInfo info;
        info.version = c.version;
        info.buildNumber = c.build;
        info.releaseChannel = c.channel;
        SettingsFormPage page(DesktopSettingsDestination::about);
        buildAboutPageFor(page, harness.context(), info);
        EXPECT_EQ(labelText(page, "aboutName"), QStringLiteral("Tarnwick"));
        EXPECT_EQ(labelText(page, "aboutVersion"), c.versionLine);
        const auto* channel = page.findChild<QLabel*>(QStringLiteral("aboutChannel"));
        // Fatal so that the dereference below is valid: past this line, a label that exists
        // implies that channelLine holds a value.
        ASSERT_EQ(channel != nullptr, c.channelLine.has_value());
        if (channel) {
            EXPECT_EQ(channel->text(), *c.channelLine);
        }
        EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("aboutIcon"))->size(), QSize(56, 56));
    }
}

TEST(AboutSettingsPage, TheBuildsOwnValuesAreShown)
{
    const ApplicationInfo info = ApplicationInfo::current();
    ASSERT_TRUE(info.version.has_value()) << "the project version is handed to the program";
    EXPECT_FALSE(info.version->isEmpty());
    EXPECT_TRUE(info.website.isValid());
    EXPECT_EQ(info.website.scheme(), QStringLiteral("https"));
    EXPECT_TRUE(info.supportEmail.contains(u'@'));
    EXPECT_TRUE(aboutVersionText(info).startsWith(QStringLiteral("版本 ") + *info.version + QStringLiteral("（")));
}

TEST(AboutSettingsPage, EachDocumentButtonOpensItsOwnDocument)
{
    const std::pair<const char*, DesktopLegalDocument> buttons[] = {
        {"settings.legal.privacy", DesktopLegalDocument::privacy},
        {"settings.legal.terms", DesktopLegalDocument::terms},
        {"settings.legal.notices", DesktopLegalDocument::notices},
    };
    PageHarness harness;
    SettingsFormPage page(DesktopSettingsDestination::about);
    buildAboutPageFor(page, harness.context(), ApplicationInfo{});
    ASSERT_EQ(page.sections().size(), 3);
    EXPECT_EQ(page.sections()[1]->header(), QStringLiteral("协议"));
    EXPECT_EQ(page.sections()[2]->header(), QStringLiteral("支持"));
    for (const auto& [identifier, document] : buttons) {
        SCOPED_TRACE(identifier);
        // Each pass expects exactly one document, so what the previous button opened has to go
        // first.
        harness.documents.clear();
        QAbstractButton* link = button(page, identifier);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->text(), legalDocumentTitle(document));
        link->click();
        EXPECT_EQ(harness.documents, std::vector<DesktopLegalDocument>{document});
    }
}

// Takes the URLs the page hands to the desktop instead of opening them.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    // QDesktopServices finds this method by the name "open" through the meta-object system, so it
    // has to remain a slot taking one QUrl, and a rename has to be repeated where the handler is
    // registered.
    void open(const QUrl& url) { urls.append(url); }
};

TEST(AboutSettingsPage, SupportLinksGoToTheDesktopsHandlers)
{
    UrlRecorder recorder;
    // Handlers are registered per scheme for the whole process. From here on, opening an https or
    // mailto address calls the recorder and starts no browser or mail program.
    for (const char* scheme : {"https", "mailto"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
    PageHarness harness;
    ApplicationInfo info;
    info.website = QUrl(QStringLiteral("https://example.invalid/tarnwick"));
    info.supportEmail = QStringLiteral("help@example.invalid");
    SettingsFormPage page(DesktopSettingsDestination::about);
    buildAboutPageFor(page, harness.context(), info);
    QAbstractButton* website = button(page, "settings.website");
    QAbstractButton* support = button(page, "settings.support");
    EXPECT_EQ(website->text(), QStringLiteral("产品官网与下载"));
    EXPECT_EQ(support->text(), QStringLiteral("联系支持：help@example.invalid"));
    website->click();
    support->click();
    // The registrations would reach into later tests, so they are taken back here. The text checks
    // above are EXPECTs, which do not return early, so a wrong text still gets this far.
    for (const char* scheme : {"https", "mailto"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    // The list keeps the order of the clicks. The second address shows the page putting mailto: in
    // front of the bare supportEmail.
    EXPECT_EQ(recorder.urls, (QList<QUrl>{QUrl(QStringLiteral("https://example.invalid/tarnwick")),
                                          QUrl(QStringLiteral("mailto:help@example.invalid"))}));
}

class SettingsPagesRender : public ::testing::TestWithParam<ColorScheme> {
protected:
    QString scheme() const { return GetParam() == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light"); }
    // Being a fixture member, the appearance is set before the test body builds a page and lasts
    // until the pages are destroyed.
    test::ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

TEST_P(SettingsPagesRender, SecurityAndAboutPages)
{
    for (const DesktopSettingsDestination destination :
         {DesktopSettingsDestination::security, DesktopSettingsDestination::about}) {
        PageHarness harness;
        SettingsFormPage page(destination);
        ApplicationInfo info = ApplicationInfo::current();
        info.buildNumber = QStringLiteral("42");
        info.releaseChannel = QStringLiteral("Nightly");
        if (destination == DesktopSettingsDestination::security)
            buildSecurityPage(page, harness.context());
        else
            buildAboutPageFor(page, harness.context(), info);
        page.resize(760, 620);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        QCoreApplication::processEvents();
        const QImage picture = page.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QString name = QStringLiteral("/settings-%1-%2.png").arg(rawValue(destination), scheme());
        ASSERT_TRUE(picture.save(renderDirectory() + name));
        // Drawn in its appearance: the sections' cards are dark in dark mode
        // and light in light mode, with their texts on them.
        const SettingsFormSection* first = page.sections().front();
        // cardRect() is in the section's coordinates; mapTo turns a point 12 to the right of and 3
        // below the card's top left corner into page coordinates. That point is then read as a
        // pixel of the picture, which matches at a device pixel ratio of 1.
        const QRectF card = first->cardRect();
        const QPoint inside = first->mapTo(&page, QPointF(card.left() + 12, card.top() + 3).toPoint());
        const QRgb fill = picture.pixel(inside);
        // One comparison covers both appearances: the fill's grey value, from 0 to 255, has to be
        // below 100 exactly when the scheme is dark. A fill of 90 fails in light mode just as one
        // of 240 does in dark mode.
        EXPECT_EQ(qGray(fill) < 100, GetParam() == ColorScheme::dark) << name.toStdString();
        EXPECT_GT(test::paintedShare(picture, fill), 0.05) << name.toStdString();
        EXPECT_GT(test::distinctColors(picture), 40) << name.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Appearances, SettingsPagesRender, ::testing::Values(ColorScheme::light, ColorScheme::dark),
                         [](const testing::TestParamInfo<ColorScheme>& p) {
                             // The suffix replaces the run's number in the test name, giving /Dark
                             // and /Light. GoogleTest wants these names unique and made of
                             // letters, digits and underscores.
                             return std::string(p.param == ColorScheme::dark ? "Dark" : "Light");
                         });

} // namespace
} // namespace tw

#include "SecurityAndAboutPagesTests.moc"
