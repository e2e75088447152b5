// The general, terminal and notification pages of the settings window: what
// each shows on a fresh installation and for values stored by other means,
// what a change writes, and their pictures in both appearances.
#include "design/DesktopAppearance.h"
#include "design/SheetRenderSupport.h"
#include "design/views/TWFormControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/SettingsStore.h"
#include "shell/DesktopAlertCenter.h"
#include "shell/DesktopNotifications.h"
#include "shell/views/settings/AppearanceChooser.h"
#include "shell/views/settings/GeneralSettingsPage.h"
#include "shell/views/settings/NotificationSettingsPage.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/SettingsPageContext.h"
#include "shell/views/settings/TerminalSettingsPage.h"
#include "support/TestSupport.h"
#include "terminal/TerminalSecurityPolicy.h"
#include "terminal/TerminalTheme.h"

#include <QAction>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace tw;

namespace {

// Takes the place of the desktop's notification service: a posted notification is dropped, and a
// permission request only raises a counter that the test reads back.
class CountingNotifications : public DesktopNotificationPosting {
public:
    void post(const DesktopNotification&) override {}
    void requestPermission() override { ++requests; }
    int requests = 0;
};

// One page over fresh settings, as the settings window builds it.
struct PageFixture {
    // Declared first because the appearance below is constructed from it. Members are destroyed in
    // reverse order, so the page goes first, while the settings, appearance and alert center that
    // its context refers to still exist. Keep this order when adding members.
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    // With both options off the fixture asks for no portal and leaves alone the application
    // palette, which every test in the process would share.
    DesktopAppearance appearance{*defaults, {.usePortal = false, .applyApplicationPalette = false}};
    CountingNotifications notifications;
    // Null until context() first runs, so a test may read it only after build().
    std::unique_ptr<DesktopAlertCenter> alerts;
    std::unique_ptr<SettingsFormPage> page;

    // Fills the context from the fixture's own objects. The appearance and alert center are passed
    // as raw pointers, so the fixture has to outlive whatever uses the context.
    SettingsPageContext context()
    {
        // Creating the center here, not with the fixture, lets a test store thresholds first, so
        // that the center starts over settings that already hold them. A second build() in the
        // same fixture reuses the center.
        if (!alerts)
            alerts = std::make_unique<DesktopAlertCenter>(*defaults, notifications);
        SettingsPageContext c;
        c.defaults = defaults;
        c.appearance = &appearance;
        c.alerts = alerts.get();
        return c;
    }

    // Fills a new form page through the given builder, shows it and waits until it is on screen.
    // It can be called again in one test, but that destroys the previous page, so pointers to its
    // controls must be looked up anew.
    template <typename Build>
    SettingsFormPage& build(DesktopSettingsDestination destination, Build builder)
    {
        const SettingsPageContext c = context();
        page = std::make_unique<SettingsFormPage>(destination);
        builder(*page, c);
        // Clicks and grabbed pictures depend on the layout, so the page gets a definite size
        // before it is shown.
        page->resize(760, 640);
        page->show();
        // An EXPECT and not an ASSERT, because the fatal form returns without a value and cannot
        // be used in a function that returns a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        return *page;
    }

    // Searches the whole page below its root by object name and type. A wrong name or a wrong type
    // both give null, which is why tests assert the first control they look up. The page must have
    // been built.
    template <typename T>
    T* find(const char* name) const
    {
        return page->findChild<T*>(QString::fromLatin1(name));
    }
};

// Returns the first label in the row that has any text, skipping empty ones. For a threshold row
// that is the percentage, such as "90%". The row itself must exist; a row without text gives an
// empty string.
QString shownText(const PageFixture& fixture, const char* rowName)
{
    for (QLabel* label : fixture.find<QWidget>(rowName)->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            return label->text();
    return {};
}

// Picks a row by the value it carries, not by its translated label, and triggers its action
// directly without opening a menu. An unknown tag records a failure but lets the test go on with
// the picker unchanged.
void triggerRow(TWPicker* picker, const QVariant& tag)
{
    for (QAction* row : picker->rows())
        if (row->data() == tag) {
            row->trigger();
            return;
        }
    ADD_FAILURE() << "no row " << tag.toString().toStdString();
}

// The first key keeps the choice as made, including the word "system". The second holds the
// language list for this application and exists only while a particular language is chosen.
const QString kLanguage = QStringLiteral("language");
const QString kPreferred = QStringLiteral("AppleLanguages");

class GeneralPage : public ::testing::Test {
protected:
    // The page's own settings hold the language; the desktop prefers
    // Simplified Chinese, so "system" reads in Chinese.
    void SetUp() override
    {
        setSystemPreferredLanguagesOverride(QStringList{QStringLiteral("zh-Hans-CN")});
        // The page and the language layer now share one store, so a test can read there what a
        // choice in the picker has written.
        setAppLanguageSettings(fixture.defaults);
    }
    // Both things set in SetUp live outside the fixture and would reach later tests. The override
    // is lifted and another store installed while the fixture still exists, since its members are
    // destroyed after TearDown.
    void TearDown() override
    {
        setSystemPreferredLanguagesOverride(std::nullopt);
        test::installPrivateLanguageSettings();
    }
    PageFixture fixture;
};

} // namespace

TEST_F(GeneralPage, ListsSystemThenTheSupportedLanguagesUnderTheirOwnNames)
{
    fixture.build(DesktopSettingsDestination::general, buildGeneralPage);
    auto* picker = fixture.find<TWPicker>("languagePicker");
    ASSERT_TRUE(picker);
    QStringList labels;
    QStringList tags;
    // Both lists are filled in one pass, so the same position in each describes the same row.
    for (QAction* row : picker->rows()) {
        labels << row->text();
        tags << row->data().toString();
    }
    // Only the first label depends on the current language; it reads in Chinese here because of
    // the override in SetUp. The others name each language in its own script.
    EXPECT_EQ(labels, (QStringList{"跟随系统", "简体中文", "繁體中文", "English", "日本語", "한국어", "Deutsch", "Français",
                                   "Español", "Русский", "Português (Brasil)", "Italiano", "ไทย"}));
    // These tags are the very strings that get stored, so a changed spelling here would also stop
    // matching values saved earlier.
    EXPECT_EQ(tags, (QStringList{"system", "zh-Hans", "zh-Hant", "en", "ja", "ko", "de", "fr", "es", "ru", "pt-BR",
                                 "it", "th"}));
    EXPECT_EQ(picker->accessibleName(), QStringLiteral("界面语言"));
    EXPECT_EQ(fixture.find<SettingsText>("languageCaption")->text(), QStringLiteral("重新启动 Tarnwick 后完全生效。"));
}

// What the picker shows for the stored value, and that showing the page
// hands nothing to the language layer.
TEST_F(GeneralPage, ShowsTheStoredChoiceWithoutApplyingIt)
{
    // An empty "stored" leaves the key unset. An empty "row" means that no row is current, which
    // goes with an empty title.
    struct Case {
        const char* name;
        std::optional<QString> stored;
        std::optional<int> row;
        QString title;
    };
    // Rows count from zero: system 0, zh-Hans 1, zh-Hant 2, en 3, ja 4. Codes are matched exactly,
    // so "EN" does not find the row tagged "en" and leaves the picker without a current row, just
    // like an unknown code.
    const Case cases[] = {
        {"fresh installation", std::nullopt, 0, QStringLiteral("跟随系统")},
        {"a supported code", QStringLiteral("ja"), 4, QStringLiteral("日本語")},
        {"an unsupported code", QStringLiteral("xx-Klingon"), std::nullopt, QString()},
        {"a code in another letter case", QStringLiteral("EN"), std::nullopt, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases run in one fixture, so both keys are cleared first; otherwise the "ja" of one
        // case would still be stored in the next.
        fixture.defaults->remove(kLanguage);
        fixture.defaults->remove(kPreferred);
        if (c.stored)
            fixture.defaults->setString(kLanguage, *c.stored);
        fixture.build(DesktopSettingsDestination::general, buildGeneralPage);
        auto* picker = fixture.find<TWPicker>("languagePicker");
        EXPECT_EQ(picker->currentIndex(), c.row);
        EXPECT_EQ(picker->currentTitle(), c.title);
        // Even with "ja" stored and shown, the list stays absent: it is written by a choice, not
        // by building the page.
        EXPECT_FALSE(fixture.defaults->contains(kPreferred));
    }
}

TEST_F(GeneralPage, AChoiceIsStoredAndSetsThePerApplicationLanguageList)
{
    fixture.build(DesktopSettingsDestination::general, buildGeneralPage);
    auto* picker = fixture.find<TWPicker>("languagePicker");

    // A particular language comes first so that the list exists before "system" is chosen; its
    // absence later then proves a removal.
    triggerRow(picker, QStringLiteral("pt-BR"));
    EXPECT_EQ(fixture.defaults->string(kLanguage), QStringLiteral("pt-BR"));
    EXPECT_EQ(fixture.defaults->stringList(kPreferred), QStringList{QStringLiteral("pt-BR")});
    EXPECT_EQ(picker->currentTitle(), QStringLiteral("Português (Brasil)"));
    // Texts looked up from now on are in the new language.
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("pt-BR"));

    triggerRow(picker, QStringLiteral("system"));
    EXPECT_EQ(fixture.defaults->string(kLanguage), QStringLiteral("system"));
    // Choosing "system" stores the word itself but removes the list, so no leftover "pt-BR" entry
    // remains.
    EXPECT_FALSE(fixture.defaults->contains(kPreferred));
    EXPECT_EQ(picker->currentIndex(), 0);
}

// Checks both directions: from the chooser through the appearance into the settings, and from the
// appearance back to the chooser.
TEST_F(GeneralPage, TheAppearanceChooserFollowsAndSetsTheAppearance)
{
    fixture.build(DesktopSettingsDestination::general, buildGeneralPage);
    EXPECT_EQ(fixture.appearance.mode(), AppearanceMode::system);
    auto* chooser = fixture.page->findChild<AppearanceChooser*>();
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->selection(), AppearanceMode::system);
    // A click on a card sets the program's appearance, which stores it.
    QTest::mouseClick(chooser->card(AppearanceMode::dark), Qt::LeftButton);
    EXPECT_EQ(fixture.appearance.mode(), AppearanceMode::dark);
    EXPECT_EQ(storedAppearanceMode(*fixture.defaults), AppearanceMode::dark);
    // A change made elsewhere (the menu) moves the outline.
    fixture.appearance.setMode(AppearanceMode::light);
    EXPECT_EQ(chooser->selection(), AppearanceMode::light);
}

TEST(TerminalPage, AFreshInstallationShowsTheTerminalsDefaults)
{
    PageFixture fixture;
    fixture.build(DesktopSettingsDestination::terminal, buildTerminalPage);
    auto* theme = fixture.find<TWPicker>("terminalThemePicker");
    ASSERT_TRUE(theme);
    EXPECT_EQ(theme->currentTitle(), QStringLiteral("Tarnwick 午夜蓝"));
    EXPECT_EQ(theme->rows().size(), 5);
    // 13.5 has an exact binary form, so comparing the doubles for equality is sound.
    EXPECT_EQ(fixture.find<TWSlider>("terminalFontSizeSlider")->value(), 13.5);
    EXPECT_EQ(fixture.find<QLabel>("terminalFontSizeText")->text(), QStringLiteral("13.5"));
    // Without stored values the stricter setting holds for both: clipboard writes are off and
    // links ask first.
    EXPECT_FALSE(fixture.find<TWSwitch>("terminalOSC52Switch")->isOn());
    EXPECT_TRUE(fixture.find<TWSwitch>("terminalConfirmLinksSwitch")->isOn());
    // Showing the page writes nothing.
    for (const char* key : {kTerminalThemeKey, kTerminalFontSizeKey, kTerminalAllowOSC52Key, kTerminalConfirmLinksKey})
        EXPECT_FALSE(fixture.defaults->contains(QString::fromLatin1(key))) << key;
}

// The slider moves by half points between 10 and 22 and the label always
// shows one fraction digit, at both ends too.
TEST(TerminalPage, TheFontSizeMovesInHalfPointsBetweenItsEnds)
{
    PageFixture fixture;
    fixture.build(DesktopSettingsDestination::terminal, buildTerminalPage);
    auto* slider = fixture.find<TWSlider>("terminalFontSizeSlider");
    auto* text = fixture.find<QLabel>("terminalFontSizeText");
    const QString key = QString::fromLatin1(kTerminalFontSizeKey);
    // "stored" is the number expected in the settings after the presses and "shown" the label that
    // goes with it.
    struct Case {
        Qt::Key key;
        int presses;
        double stored;
        const char* shown;
    };
    // Each case goes on from where the last one ended. One step right takes the default 13.5 to
    // 14.0, three left give 12.5, and Home goes to 10.0. A further step left stays at 10.0, and
    // End followed by two steps right stays at 22.0.
    const Case cases[] = {
        {Qt::Key_Right, 1, 14.0, "14.0"}, {Qt::Key_Left, 3, 12.5, "12.5"}, {Qt::Key_Home, 1, 10.0, "10.0"},
        {Qt::Key_Left, 1, 10.0, "10.0"},  {Qt::Key_End, 1, 22.0, "22.0"},  {Qt::Key_Right, 2, 22.0, "22.0"},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < c.presses; ++i)
            QTest::keyClick(slider, c.key);
        // The setting is read straight after the key presses, so each change has to be written as
        // it happens and not when the page closes.
        EXPECT_EQ(fixture.defaults->number(key), c.stored) << c.shown;
        EXPECT_EQ(text->text(), QString::fromLatin1(c.shown));
    }
}

TEST(TerminalPage, AnUnknownStoredThemeMatchesNoRowUntilOneIsChosen)
{
    PageFixture fixture;
    const QString key = QString::fromLatin1(kTerminalThemeKey);
    // Stored before the page is built, so the picker meets the unknown value on its first reading.
    fixture.defaults->setString(key, QStringLiteral("amber-crt"));
    fixture.build(DesktopSettingsDestination::terminal, buildTerminalPage);
    auto* theme = fixture.find<TWPicker>("terminalThemePicker");
    EXPECT_EQ(theme->currentIndex(), std::nullopt);
    // The check marks are tested apart from the current index, since a row could still be ticked
    // while the picker reports none.
    for (QAction* row : theme->rows())
        EXPECT_FALSE(row->isChecked()) << row->text().toStdString();
    // The terminals draw the midnight theme meanwhile.
    EXPECT_EQ(storedTerminalThemeID(*fixture.defaults), TerminalThemeID::tarnwickMidnight);

    // The page leaves the unknown value in place until a row is chosen, which then replaces it.
    triggerRow(theme, QStringLiteral("solarized-dark"));
    EXPECT_EQ(fixture.defaults->string(key), QStringLiteral("solarized-dark"));
    EXPECT_EQ(theme->currentTitle(), QStringLiteral("Solarized 深色"));
}

// The two switches set the policy every terminal builds from the settings.
TEST(TerminalPage, TheSwitchesSetTheTerminalSecurityPolicy)
{
    PageFixture fixture;
    fixture.build(DesktopSettingsDestination::terminal, buildTerminalPage);
    auto* osc52 = fixture.find<TWSwitch>("terminalOSC52Switch");
    auto* links = fixture.find<TWSwitch>("terminalConfirmLinksSwitch");
    const QByteArray write = "copied";
    // With the switch still off the write is refused. The result is no value at all, which differs
    // from accepting an empty text.
    EXPECT_EQ(acceptedClipboardText(TerminalSecurityPolicy::fromSettings(*fixture.defaults), write), std::nullopt);

    // One click on each switch moves them in opposite directions from their defaults: clipboard
    // writes go on, link confirmation goes off.
    QTest::mouseClick(osc52, Qt::LeftButton);
    QTest::mouseClick(links, Qt::LeftButton);
    const TerminalSecurityPolicy policy = TerminalSecurityPolicy::fromSettings(*fixture.defaults);
    EXPECT_TRUE(policy.allowOSC52ClipboardWrite);
    EXPECT_FALSE(policy.requireConfirmationForExternalLinks);
    EXPECT_EQ(acceptedClipboardText(policy, write), QStringLiteral("copied"));
    // 65537 bytes is one more than 64 KiB. The policy now allows writing and has just accepted a
    // short text, so it is the length that gets this one refused.
    EXPECT_EQ(acceptedClipboardText(policy, QByteArray(65537, 'x')), std::nullopt);
    EXPECT_EQ(decideLink(policy, QStringLiteral("https://example.org")).action, TerminalLinkDecision::Action::open);

    // A change made elsewhere (a terminal's own menu) shows on the open page.
    fixture.defaults->setBoolean(QString::fromLatin1(kTerminalAllowOSC52Key), false);
    // No events are processed between the write and this check, so the switch has to follow the
    // settings at once.
    EXPECT_FALSE(osc52->isOn());
}

TEST(NotificationPage, ThresholdRowsShowTheAlertCentersValues)
{
    // An empty threshold leaves its key unset, so the row has to show the alert center's default.
    // The stored value is a ratio and the label a percentage: 0.55 reads "55%".
    struct Case {
        const char* name;
        std::optional<double> cpu;
        std::optional<double> memory;
        const char* cpuShown;
        const char* memoryShown;
    };
    const Case cases[] = {
        {"fresh installation", std::nullopt, std::nullopt, "90%", "90%"},
        {"on the steps", 0.55, 1.0, "55%", "100%"},
        // Written by other means, outside the slider's range: shown as stored.
        {"outside the range", 0.3, 1.25, "30%", "125%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps one case's thresholds out of the next. The values are
        // stored before build(), which creates the alert center.
        PageFixture fixture;
        if (c.cpu)
            fixture.defaults->setNumber(QString::fromLatin1(DesktopAlertCenter::cpuThresholdKey), *c.cpu);
        if (c.memory)
            fixture.defaults->setNumber(QString::fromLatin1(DesktopAlertCenter::memoryThresholdKey), *c.memory);
        fixture.build(DesktopSettingsDestination::notifications, buildNotificationsPage);
        EXPECT_EQ(shownText(fixture, "cpuThresholdRow"), QString::fromLatin1(c.cpuShown));
        EXPECT_EQ(shownText(fixture, "memoryThresholdRow"), QString::fromLatin1(c.memoryShown));
        // Showing a value never writes it back.
        EXPECT_EQ(fixture.defaults->number(QString::fromLatin1(DesktopAlertCenter::cpuThresholdKey)), c.cpu);
    }
}

TEST(NotificationPage, TheSlidersMoveInStepsOfFivePercentBetweenFiftyAndAHundred)
{
    PageFixture fixture;
    fixture.build(DesktopSettingsDestination::notifications, buildNotificationsPage);
    // The slider is reached through its row, because the page holds one for the processor and one
    // for the memory.
    auto* slider = fixture.find<QWidget>("cpuThresholdRow")->findChild<TWSlider*>();
    ASSERT_TRUE(slider);
    EXPECT_EQ(slider->accessibleName(), QStringLiteral("CPU告警阈值"));
    EXPECT_EQ(fixture.find<QWidget>("memoryThresholdRow")->findChild<TWSlider*>()->accessibleName(),
              QStringLiteral("内存告警阈值"));
    struct Case {
        Qt::Key key;
        int presses;
        double threshold;
        const char* shown;
    };
    // Cases build on each other from the default 0.9: one step left gives 0.85, six more 0.55. Of
    // the next two, the first reaches 0.5 and the second stays there. The comparisons allow no
    // rounding error, so a ratio that drifted through repeated subtraction of 0.05 could fail.
    const Case cases[] = {
        {Qt::Key_Left, 1, 0.85, "85%"}, {Qt::Key_Left, 6, 0.55, "55%"}, {Qt::Key_Left, 2, 0.5, "50%"},
        {Qt::Key_Right, 1, 0.55, "55%"}, {Qt::Key_End, 1, 1.0, "100%"}, {Qt::Key_Right, 1, 1.0, "100%"},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < c.presses; ++i)
            QTest::keyClick(slider, c.key);
        // Exactly on the step: the stored ratio is what the label says.
        EXPECT_EQ(fixture.alerts->cpuThreshold(), c.threshold) << c.shown;
        // The center and the settings are checked separately, so a change that reaches one but not
        // the other is noticed.
        EXPECT_EQ(fixture.defaults->number(QString::fromLatin1(DesktopAlertCenter::cpuThresholdKey)), c.threshold);
        EXPECT_EQ(shownText(fixture, "cpuThresholdRow"), QString::fromLatin1(c.shown));
    }
    // The memory threshold still has its default, so moving one slider leaves the other value
    // alone.
    EXPECT_EQ(fixture.alerts->memoryThreshold(), 0.9);
}

TEST(NotificationPage, AllowNotificationsAsksAgainOnEveryPressAndChangesNothing)
{
    PageFixture fixture;
    fixture.build(DesktopSettingsDestination::notifications, buildNotificationsPage);
    auto* allow = fixture.find<QAbstractButton>("allowNotificationsButton");
    ASSERT_TRUE(allow);
    EXPECT_EQ(allow->text(), QStringLiteral("允许通知"));
    // Taken before the first press, as the picture the page must return to.
    const QImage before = fixture.page->grab().toImage();
    // click() emits the signal before it returns and does nothing on a disabled button. Two
    // counted requests therefore show that the button stays enabled after the first.
    allow->click();
    allow->click();
    EXPECT_EQ(fixture.notifications.requests, 2);
    // Once the press feedback has settled the page looks as before.
    EXPECT_TRUE(test::waitUntil([&] { return fixture.page->grab().toImage() == before; }, 3000));
}

TEST(SettingsPages, PaintInBothAppearances)
{
    // The three builders share one signature, so a plain function pointer can hold any of them.
    struct Case {
        const char* name;
        DesktopSettingsDestination destination;
        void (*builder)(SettingsFormPage&, const SettingsPageContext&);
    };
    const Case cases[] = {
        {"general", DesktopSettingsDestination::general, buildGeneralPage},
        {"terminal", DesktopSettingsDestination::terminal, buildTerminalPage},
        {"notifications", DesktopSettingsDestination::notifications, buildNotificationsPage},
    };
    for (const Case& c : cases) {
        for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            // Each of the six combinations gets its own fixture, so no page inherits the
            // appearance of the one before.
            PageFixture fixture;
            fixture.build(c.destination, c.builder);
            // Page and scheme are both part of the name, as in "settings-general-dark", so no
            // picture overwrites another.
            const QString name = QStringLiteral("settings-%1-%2")
                                     .arg(QString::fromLatin1(c.name),
                                          scheme == ColorScheme::light ? QStringLiteral("light") : QStringLiteral("dark"));
            test::renderSheet(fixture.page.get(), QStringLiteral("shell"), name, scheme);
            test::expectNoSqueezedLabels(fixture.page.get());
        }
    }
}
