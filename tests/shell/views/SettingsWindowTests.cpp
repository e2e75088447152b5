// The settings window: the search narrows the grouped list and keeps the
// chosen page while it matches, the empty states name the query as typed,
// pages that need the local workspace pause while it is closed, the
// account card, the show-page request, the two sheets (the credential
// recovery closes with the workspace, a legal document stays) and the
// models layer; rendered in both appearances into <build>/render/shell/.
#include "design/ColorScheme.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/TWSearchField.h"
#include "foundation/SettingsStore.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/kit/AccountTestKit.h"
#include "shell/SettingsRouter.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

using namespace tw;

namespace {

using D = DesktopSettingsDestination;

// The window only passes a document through; which is which is the
// documents' own business.
const auto kPrivacy = static_cast<DesktopLegalDocument>(0);
// The tests need no more than two different values, so that a request for one document cannot pass
// for a request for the other.
const auto kTerms = static_cast<DesktopLegalDocument>(1);

// Uses the directory named by the environment variable, or the scratch directory when the variable
// is unset, and creates the missing levels. The result has no trailing slash; callers add their
// own.
QString renderDirectory()
{
    const QString dir = qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory()) + QStringLiteral("/render/shell");
    QDir().mkpath(dir);
    return dir;
}

// A shown settings window with the settings, account and router behind it. The view is declared
// last and so destroyed first, before the objects it was given. The legal document callback keeps
// "this", so a Window must stay where it was constructed.
struct Window {
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    test::AccountHarness accountState;
    // Refers into the harness above and must therefore be declared after it.
    DesktopPersonalAccountStore& account = accountState.store();
    DesktopSettingsRouter router;
    // Every document the window asked a sheet for, in order of the requests.
    QList<DesktopLegalDocument> legalRequests;
    std::unique_ptr<TarnwickSettingsView> view;

    // Supplies just the settings and the account; the remaining context fields keep their
    // defaults. The sheet factories return plain named dialogs, which the window itself is
    // expected to show.
    Window()
    {
        SettingsPageContext context;
        context.defaults = defaults;
        context.account = &account;
        TarnwickSettingsView::Sheets sheets;
        sheets.legalDocument = [this](DesktopLegalDocument document, QWidget* parent) {
            legalRequests.append(document);
            auto* dialog = new QDialog(parent);
            dialog->setObjectName(QStringLiteral("legalSheet"));
            return dialog;
        };
        sheets.credentialRecovery = [](QWidget* parent) {
            auto* dialog = new QDialog(parent);
            dialog->setObjectName(QStringLiteral("recoverySheet"));
            return dialog;
        };
        // Context and sheets are moved into the view and must not be used here afterwards. The
        // router stays a member, so tests can drive it from outside the window.
        view = std::make_unique<TarnwickSettingsView>(std::move(context), router, std::move(sheets));
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    // Replaces the field's text, as pasting it would (tabs and line breaks
    // included).
    void type(const QString& text)
    {
        // setText() replaces everything at once and leaves the cursor at the end. It reports a
        // text change but not an edit by the user, so the search has to react to the former.
        view->searchField()->lineEdit()->setText(text);
        QCoreApplication::processEvents();
    }

    // Clicks the middle of the widget and lets pending events run. On null the test is marked as
    // failed, but the assertion leaves only this helper; the calling test goes on.
    void click(QWidget* widget)
    {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        QCoreApplication::processEvents();
    }

    // Joins the raw names of the listed sections in order, so a single comparison covers both
    // content and order. Two matches read "security,about"; none gives an empty string.
    QString listed() const
    {
        QStringList raw;
        for (const D destination : view->listedSections())
            raw << rawValue(destination);
        return raw.join(QLatin1Char(','));
    }

    // Sections share captions: seven of them stand under four. Each section is asked for its
    // caption, hidden ones are skipped and a text already collected is not added again, so the
    // result keeps the order of the list.
    QStringList visibleCaptions() const
    {
        QStringList captions;
        for (const D destination : allSettingsDestinations()) {
            SettingsGroupCaption* caption = view->groupCaption(destination);
            // isHidden() asks about the caption itself, so the answer does not depend on whether
            // the window around it is on screen.
            if (!caption->isHidden() && !captions.contains(caption->text()))
                captions << caption->text();
        }
        return captions;
    }

    // Empty when no page is in front, as is the case while the models layer shows.
    QString pageName() const { return view->currentPage() ? view->currentPage()->objectName() : QString(); }
    void closeWorkspace() { accountState.suspendWorkspace(); }
    void openWorkspace() { ASSERT_TRUE(accountState.workspace().resumeFromSuspension()); }
};

} // namespace

TEST(SettingsWindow, OpensOnTheRoutersPageWithEverySectionListed)
{
    Window w;
    EXPECT_EQ(w.view->windowTitle(), QStringLiteral("Tarnwick 设置"));
    EXPECT_EQ(w.view->minimumSize(), QSize(780, 560));
    EXPECT_EQ(w.view->size(), QSize(900, 680));
    EXPECT_EQ(w.view->findChild<QWidget*>(QStringLiteral("settings.sidebar"))->width(), 220);
    EXPECT_EQ(w.listed(), QStringLiteral("account,general,notifications,models,terminal,security,about"));
    EXPECT_EQ(w.visibleCaptions(), (QStringList{"账户", "应用", "工作区", "其他"}));
    // isVisibleTo() tells whether the label would show along with the window, so the result
    // reflects the label's own state.
    EXPECT_FALSE(w.view->emptyListLabel()->isVisibleTo(w.view.get()));
    EXPECT_EQ(w.view->visibleSection(), D::account);
    EXPECT_TRUE(w.view->row(D::account)->isSelected());
    // Rows carry their identifiers; the account page has its placeholder.
    for (const D destination : allSettingsDestinations())
        EXPECT_EQ(w.view->findChild<QAbstractButton*>(QStringLiteral("settings.") + rawValue(destination)),
                  w.view->row(destination));
    EXPECT_EQ(w.pageName(), QStringLiteral("settingsPage.account"));
    EXPECT_EQ(w.view->searchField()->lineEdit()->objectName(), QStringLiteral("settings.search"));
    EXPECT_EQ(w.view->searchField()->lineEdit()->placeholderText(), QStringLiteral("搜索"));
}

TEST(SettingsWindow, SearchNarrowsTheListAndKeepsTheChosenPageWhileItMatches)
{
    Window w;
    // Chooses a page other than the initial one, so that the searches below have a choice to keep
    // and return to.
    w.click(w.view->row(D::general));
    EXPECT_EQ(w.router.selection(), D::general);
    ASSERT_EQ(w.pageName(), QStringLiteral("settingsPage.general"));

    // The chosen page stays in view if it matches, as general does for "外观". Otherwise the first
    // match is shown: "隐私" lists security and about, so security appears. "API" and "api" give the
    // same result, and a query of nothing but blanks lists everything.
    const struct {
        const char* query;
        const char* listed;
        QStringList captions;
        std::optional<D> visible;
    } cases[] = {
        {"osc", "terminal", {"工作区"}, D::terminal},
        {"隐私", "security,about", {"其他"}, D::security},
        {"API", "models", {"工作区"}, D::models},
        {"api", "models", {"工作区"}, D::models},
        {"外观", "general", {"应用"}, D::general},
        {" \t ", "account,general,notifications,models,terminal,security,about",
         {"账户", "应用", "工作区", "其他"}, D::general},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        w.type(QString::fromUtf8(c.query));
        EXPECT_EQ(w.listed(), QString::fromLatin1(c.listed));
        EXPECT_EQ(w.visibleCaptions(), c.captions);
        EXPECT_EQ(w.view->visibleSection(), c.visible);
        // Exactly the row of the page in view is selected, even where the router still holds a
        // different choice.
        for (const D destination : allSettingsDestinations())
            EXPECT_EQ(w.view->row(destination)->isSelected(), destination == c.visible) << rawValue(destination).toStdString();
        // Searching never changes the stored choice.
        EXPECT_EQ(w.router.selection(), D::general);
    }

    // "osc" shows the terminal page; the clear button returns to the page
    // chosen before.
    w.type(QStringLiteral("osc"));
    EXPECT_EQ(w.pageName(), QStringLiteral("settingsPage.terminal"));
    QAbstractButton* clear = w.view->searchField()->clearButton();
    // Asserted before the click, since the steps after it mean nothing if the button cannot be
    // reached.
    ASSERT_TRUE(clear->isVisible());
    EXPECT_EQ(clear->toolTip(), QStringLiteral("清除搜索"));
    w.click(clear);
    EXPECT_EQ(w.view->query(), QString());
    // General comes back from the router's choice, which none of the searches has changed.
    EXPECT_EQ(w.view->visibleSection(), D::general);
    EXPECT_EQ(w.pageName(), QStringLiteral("settingsPage.general"));
}

TEST(SettingsWindow, ANoMatchShowsBothEmptyStatesWithTheQueryAsTyped)
{
    Window w;
    // The blanks on both sides are deliberate input: the message further down has to repeat them
    // unchanged.
    w.type(QStringLiteral("  无此设置 "));
    EXPECT_EQ(w.listed(), QString());
    EXPECT_TRUE(w.visibleCaptions().isEmpty());
    EXPECT_TRUE(w.view->emptyListLabel()->isVisibleTo(w.view.get()));
    EXPECT_EQ(w.view->emptyListLabel()->text(), QStringLiteral("未找到相关设置"));
    // Without a match no section is in view, although the router still holds one.
    EXPECT_EQ(w.view->visibleSection(), std::nullopt);
    // The cast gives null for any other kind of page, so it also proves that the empty state is
    // what the window shows.
    auto* empty = qobject_cast<ContentUnavailableView*>(w.view->currentPage());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->objectName(), TarnwickSettingsView::noResultsName());
    EXPECT_EQ(empty->title(), QStringLiteral("未找到相关设置"));
    EXPECT_EQ(empty->symbol(), QStringLiteral("magnifyingglass"));
    EXPECT_EQ(empty->description(),
              QStringLiteral("没有与“  无此设置 ”匹配的设置。请尝试其他关键词，或清除搜索。"));
    // Typing on updates the same view's text.
    QTest::keyClicks(w.view->searchField()->lineEdit(), QStringLiteral("x"));
    // The same object must still be there: the view is updated in place and not built anew with
    // each key. The typed letter lands after the trailing blank because setText() left the cursor
    // at the end.
    EXPECT_EQ(w.view->currentPage(), empty);
    EXPECT_EQ(empty->description(),
              QStringLiteral("没有与“  无此设置 x”匹配的设置。请尝试其他关键词，或清除搜索。"));
    EXPECT_EQ(w.router.selection(), D::account);
}

TEST(SettingsWindow, ARowKeepsTheSearchAndTheAccountCardClearsIt)
{
    Window w;
    // Lists security and about and brings up security, so the click on about changes the page
    // within the results.
    w.type(QStringLiteral("隐私"));
    w.click(w.view->row(D::about));
    EXPECT_EQ(w.view->query(), QStringLiteral("隐私"));
    EXPECT_EQ(w.router.selection(), D::about);
    EXPECT_EQ(w.pageName(), QStringLiteral("settingsPage.about"));
    EXPECT_TRUE(w.view->row(D::about)->isSelected());
    EXPECT_FALSE(w.view->row(D::security)->isSelected());

    // Clicking the selected row leaves it selected.
    w.click(w.view->row(D::about));
    EXPECT_TRUE(w.view->row(D::about)->isSelected());

    // Account is not among the results for this query, so the card has to drop the search as well
    // as select the page.
    w.click(w.view->accountCard());
    EXPECT_EQ(w.view->query(), QString());
    EXPECT_EQ(w.router.selection(), D::account);
    EXPECT_EQ(w.pageName(), QStringLiteral("settingsPage.account"));
}

TEST(SettingsWindow, PagesThatNeedTheWorkspacePauseWhileItIsClosed)
{
    Window w;
    w.closeWorkspace();
    EXPECT_FALSE(w.view->workspaceOpen());
    for (const D destination : allSettingsDestinations()) {
        SCOPED_TRACE(rawValue(destination).toStdString());
        // Selects through the view and not by a click, so every section is reached in the same
        // way.
        w.view->select(destination);
        QCoreApplication::processEvents();
        // Splits the sections by the same function the program offers for this question. A section
        // that needs the workspace shows the notice in place of its page; any other shows its
        // usual page.
        if (requiresLocalWorkspace(destination)) {
            auto* notice = qobject_cast<ContentUnavailableView*>(w.view->currentPage());
            ASSERT_NE(notice, nullptr);
            EXPECT_EQ(notice->objectName(), TarnwickSettingsView::pausedNoticeName());
            EXPECT_EQ(notice->title(), QStringLiteral("本机工作区已暂停"));
            EXPECT_EQ(notice->symbol(), QStringLiteral("lock.shield"));
            ASSERT_NE(notice->action(), nullptr);
            EXPECT_EQ(notice->action()->text(), QStringLiteral("打开个人账户"));
        } else {
            EXPECT_EQ(w.pageName(), QString(QStringLiteral("settingsPage.") + rawValue(destination)));
        }
    }
    // The loop has selected the models section too, and that must not have created its layer while
    // the workspace is closed.
    EXPECT_EQ(w.view->modelsLayer(), nullptr);

    // The notice's button opens the account page with the search cleared.
    w.type(QStringLiteral("osc"));
    // "osc" leads to the terminal section, which needs the workspace, so the notice is in front
    // again and its button can be tried with a search active.
    auto* notice = qobject_cast<ContentUnavailableView*>(w.view->currentPage());
    ASSERT_NE(notice, nullptr);
    w.click(notice->action());
    EXPECT_EQ(w.view->query(), QString());
    EXPECT_EQ(w.router.selection(), D::account);
    EXPECT_EQ(w.pageName(), QStringLiteral("settingsPage.account"));

    // Opening the workspace again brings the page back.
    w.openWorkspace();
    w.view->select(D::terminal);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.pageName(), QStringLiteral("settingsPage.terminal"));
    // Checks the class as well as the name, so that a notice cannot pass for the real page.
    EXPECT_NE(qobject_cast<SettingsFormPage*>(w.view->currentPage()), nullptr);
}

TEST(SettingsWindow, TheModelsLayerStaysAcrossPagesAndGoesWithTheWorkspace)
{
    Window w;
    // A QPointer turns null when its widget is destroyed, so the test can follow the layer past
    // its end without touching freed memory.
    QPointer<QWidget> layer = w.view->modelsLayer();
    ASSERT_NE(layer, nullptr);
    // The layer exists as soon as the window opens, before the models section is first chosen, but
    // stays hidden.
    EXPECT_TRUE(layer->isHidden());

    w.view->select(D::models);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.view->modelsLayer(), layer);
    EXPECT_TRUE(layer->isVisible());
    EXPECT_TRUE(layer->isEnabled());
    // Nothing covers it.
    EXPECT_EQ(w.view->currentPage(), nullptr);

    w.view->select(D::general);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.view->modelsLayer(), layer);
    EXPECT_FALSE(layer->isVisible());
    // Leaving the section both hides and disables the layer, while the object itself is kept.
    EXPECT_FALSE(layer->isEnabled());
    w.view->select(D::models);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.view->modelsLayer(), layer);

    // Closing the workspace removes the layer; reopening makes a new one.
    w.closeWorkspace();
    // Null means that the widget has been destroyed and not merely hidden.
    EXPECT_TRUE(layer.isNull());
    EXPECT_EQ(w.pageName(), TarnwickSettingsView::pausedNoticeName());
    w.openWorkspace();
    ASSERT_NE(w.view->modelsLayer(), nullptr);
    // Models is still the selected section, so the new layer shows at once, without another
    // selection.
    EXPECT_TRUE(w.view->modelsLayer()->isVisible());
}

TEST(SettingsWindow, TheShowPageRequestClearsTheSearchAndIgnoresAnythingElse)
{
    Window w;
    w.type(QStringLiteral("账号"));
    // Only a string that equals a section's raw name exactly counts. No value, a number, a capital
    // letter, an unknown name and the right letters in a byte array are each ignored.
    for (const QVariant& ignored : {QVariant(), QVariant(42), QVariant(QStringLiteral("Terminal")),
                                     QVariant(QStringLiteral("nothing")), QVariant(QByteArray("terminal"))}) {
        SCOPED_TRACE(ignored.toString().toStdString());
        w.router.postShowSettingsPage(ignored);
        // An ignored request must leave both the search and the choice as they were.
        EXPECT_EQ(w.view->query(), QStringLiteral("账号"));
        EXPECT_EQ(w.router.selection(), D::account);
    }
    w.router.postShowSettingsPage(QStringLiteral("terminal"));
    EXPECT_EQ(w.view->query(), QString());
    EXPECT_EQ(w.router.selection(), D::terminal);
    EXPECT_EQ(w.pageName(), QStringLiteral("settingsPage.terminal"));

    // Another window selecting a page hidden by a search shows it.
    w.type(QStringLiteral("osc"));
    // The about page does not match "osc". A selection made through the router therefore has to
    // clear the search, or its page would stay out of view.
    w.router.select(D::about);
    EXPECT_EQ(w.view->query(), QString());
    EXPECT_EQ(w.pageName(), QStringLiteral("settingsPage.about"));
}

TEST(SettingsWindow, TheAccountCardFollowsThePhase)
{
    Window w;
    SettingsAccountCard* card = w.view->accountCard();
    // Nobody is signed in at first, so the card invites to sign in and its picture has no initial.
    EXPECT_EQ(card->statusText(), QStringLiteral("未登录"));
    EXPECT_EQ(card->detailText(), QStringLiteral("点击登录"));
    EXPECT_EQ(card->avatar()->initial(), QString());

    test::ScriptedAccountService& service = *w.accountState.service;
    // The session is set first because the identity summary on the next line is built from it.
    service.session = test::sampleSession(QStringLiteral("0123456789"));
    service.summary = DesktopCloudIdentitySummary(QStringLiteral(" alice"), false, service.session);
    w.accountState.signIn();
    w.accountState.finish(w.account.authentication().refreshIdentity());
    EXPECT_EQ(card->statusText(), QStringLiteral(" alice"));
    EXPECT_EQ(card->detailText(), QStringLiteral("Tarnwick 账号"));
    // The name is shown as delivered, with its leading blank, while the initial skips the blank
    // and is capitalised: " alice" gives "A".
    EXPECT_EQ(card->avatar()->initial(), QStringLiteral("A"));

    // Every other phase reads "点击登录" with the generic picture.
    service.hold(QStringLiteral("signOut"));
    // Started without waiting for its end, since the service holds the sign-out call. That keeps
    // the account in the phase to be looked at.
    w.accountState.operations.start(w.account.signOut());
    ASSERT_TRUE(test::waitUntil([&] { return service.calls(QStringLiteral("signOut")) > 0; }, 60000));
    // Asserted before the texts, so a wrong phase is reported as such and not as a wrong label.
    ASSERT_EQ(w.account.authentication().phase(), DesktopAccountPhase::cleaning);
    EXPECT_EQ(card->statusText(), QStringLiteral("正在退出"));
    EXPECT_EQ(card->detailText(), QStringLiteral("点击登录"));
    EXPECT_EQ(card->avatar()->initial(), QString());
}

TEST(SettingsWindow, TheRecoverySheetClosesWithTheWorkspaceALegalDocumentStays)
{
    Window w;
    w.view->presentLegalDocument(kTerms);
    w.view->presentCredentialRecovery();
    // Both sheets are watched through QPointers, because the test goes on to ask whether they
    // still exist after the workspace has closed.
    QPointer<QDialog> legal = w.view->legalDocumentSheet();
    QPointer<QDialog> recovery = w.view->credentialRecoverySheet();
    ASSERT_NE(legal, nullptr);
    ASSERT_NE(recovery, nullptr);
    EXPECT_EQ(w.legalRequests, QList<DesktopLegalDocument>{kTerms});
    EXPECT_EQ(w.view->legalDocument(), kTerms);
    EXPECT_TRUE(legal->isVisible());
    EXPECT_TRUE(recovery->isVisible());

    w.closeWorkspace();
    // The window reports the sheet as gone at once, but the dialog may be deleted a little later,
    // hence the wait on the next line.
    EXPECT_FALSE(w.view->showsCredentialRecovery());
    EXPECT_TRUE(test::waitUntil([&] { return recovery.isNull(); }));
    // Must hold before the pointer is used again. The document does not depend on the workspace
    // and stays open.
    ASSERT_FALSE(legal.isNull());
    EXPECT_TRUE(legal->isVisible());
    EXPECT_EQ(w.view->legalDocument(), kTerms);

    // Dismissing the document clears it; the pages' requests reach the
    // window through their context.
    legal->reject();
    EXPECT_EQ(w.view->legalDocument(), std::nullopt);
    // The builder is replaced before the about page is first selected, so that building the page
    // issues the request. Window never sets this callback, so it is the settings window that has
    // to supply it. The other document is requested so that a leftover value could not pass.
    w.view->setPageBuilder(D::about, [](SettingsFormPage&, const SettingsPageContext& context) {
        context.showLegalDocument(kPrivacy);
    });
    w.view->select(D::about);
    EXPECT_EQ(w.view->legalDocument(), kPrivacy);
}

TEST(SettingsWindow, RendersInBothAppearances)
{
    // Holds the light picture first and the dark one second, for the comparison after the loop.
    QImage pictures[2];
    int i = 0;
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const char* name = scheme == ColorScheme::dark ? "dark" : "light";
        SCOPED_TRACE(name);
        Window w;
        setForcedColorScheme(w.view.get(), scheme);
        // General does not match the search that follows, so security becomes the selected row and
        // about stays unselected. The icon check needs one of each.
        w.view->select(D::general);
        w.type(QStringLiteral("隐私"));
        w.view->repaint();
        pictures[i] = w.view->grab().toImage();
        EXPECT_TRUE(pictures[i].save(renderDirectory() + QStringLiteral("/settings-window-%1.png").arg(name)));
        // A blank or barely drawn window would have only a few colours.
        EXPECT_GT(test::distinctColors(pictures[i]), 16);
        // The selected row's icon is drawn in the accent colour, the other's not.
        SettingsSectionRow* selected = w.view->row(D::security);
        SettingsSectionRow* other = w.view->row(D::about);
        ASSERT_TRUE(selected->isSelected());
        // The accent is resolved for the scheme of this pass, since it may differ between light
        // and dark.
        const QRgb accent = TW::accent().resolve(scheme).rgb();
        // Cuts the row out of the window's picture and looks through its leftmost 40 pixel
        // columns, where the icon is, for a pixel close to the accent. A tolerance is needed
        // because smoothed edges blend with the background.
        const auto iconHasAccent = [&](SettingsSectionRow* row) {
            const QImage image = pictures[i].copy(QRect(row->mapTo(w.view.get(), QPoint(0, 0)), row->size()));
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < 40 && x < image.width(); ++x)
                    if (test::colorsClose(image.pixel(x, y), accent, 30))
                        return true;
            return false;
        };
        EXPECT_TRUE(iconHasAccent(selected));
        EXPECT_FALSE(iconHasAccent(other));
        ++i;
    }
    // The sidebar differs between the two appearances.
    const QPoint inSidebar(100, pictures[0].height() - 20);
    // The point lies 100 pixels from the left, inside the 220 wide sidebar, and 20 above the
    // bottom edge. The two colours have to differ by more than the tolerance of 40.
    EXPECT_FALSE(test::colorsClose(pictures[0].pixel(inSidebar), pictures[1].pixel(inSidebar), 40));
}
