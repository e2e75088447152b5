// The assistant's composer over a real model settings store (temporary
// settings, in-memory keyring): its three states and what each enables,
// sending and stopping from every control, the model menu's titles, items and
// selection, the permission control's tiers, popover and warning, the attach
// menu, and the card rendered in both appearances, checked by pixels.

#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "ai/views/AIAssistantComposer.h"
#include "ai/views/AIAssistantContextBar.h"
#include "ai/views/AIAttachmentChip.h"
#include "ai/views/AIComposerModelMenu.h"
#include "ai/views/AIComposerPermissionControl.h"
#include "ai/views/AIComposerTextEditor.h"
#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPixmap>
#include <QShortcut>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace tw {
namespace {

// Each call makes a new random ID, so two profiles with the same model stay separate entries. The
// name has two blank forms, absent (the default) and present but empty, and the menu test passes
// the second one. The endpoint text must parse, because the result is dereferenced without a
// check.
AIModelConfiguration profile(const QString& model, std::optional<QString> name = std::nullopt,
                             const QString& endpoint = QStringLiteral("https://api.example.com/v1"))
{
    AIModelConfiguration c;
    c.id = QUuid::createUuid();
    c.provider = QStringLiteral("deepseek");
    c.endpoint = *AIModelEndpoint::fromText(endpoint);
    c.model = model;
    c.name = std::move(name);
    return c;
}

// Member order matters. The settings store is built from the two stores above it, and the composer
// holds a pointer to it. Declared last, the composer is destroyed first, while the settings and
// the lists its callbacks append to still exist.
struct ComposerFixture {
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    AIModelSettingsStore settings{defaults, std::make_shared<AIModelCredentialStore>(secrets), {}, {}};
    // Callbacks write one word each into this shared log, so a test checks what ran, how often and
    // in what order with a single comparison. Drafts and tiers carry values and get lists of their
    // own.
    QStringList calls;
    QStringList drafts;
    std::vector<AIOperationPermission> tiers;
    std::unique_ptr<AIAssistantComposer> composer;

    ComposerFixture()
    {
        AIAssistantComposer::Actions actions;
        // The returned closure keeps the bare pointer, so pass string literals only. Like the
        // other callbacks it captures this, which ties the composer to this one fixture object:
        // the fixture must not be copied or moved.
        const auto record = [this](const char* name) { return [this, name] { calls.append(QString::fromLatin1(name)); }; };
        actions.onDraftChanged = [this](const QString& d) { drafts.append(d); };
        actions.onPermissionChanged = [this](AIOperationPermission p) { tiers.push_back(p); };
        actions.onSelectResources = record("select");
        actions.onRemoveResource = [this](const AIAssetReference& r) { calls.append(QStringLiteral("remove ") + r.stableID()); };
        actions.onExcerpt = record("excerpt");
        actions.onAttachPhoto = record("photo");
        actions.onAttachFile = record("file");
        actions.onRemoveAttachment = record("removeAttachment");
        actions.onSend = record("send");
        actions.onStop = record("stop");
        actions.onForgetAuthentication = record("forget");
        actions.onOpenModelSettings = record("settings");
        composer = std::make_unique<AIAssistantComposer>(&settings, std::move(actions));
        composer->resize(720, 200);
    }

    // A failed assertion here leaves only this helper; the calling test records the failure and
    // carries on. Activation and focus come after the window is exposed, so that keys sent
    // afterwards meet an active window with the editor focused.
    void show()
    {
        composer->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(composer.get()));
        composer->activateWindow();
        composer->focusEditor();
    }

    // Hands the event straight to the editor and returns once it is handled, so the log can be
    // read on the next line. It bypasses shortcut matching and so exercises the editor's own key
    // handling. Return carries the text "\r" as a real key press does; other keys carry none.
    void pressInEditor(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, key == Qt::Key_Return ? QStringLiteral("\r") : QString());
        QApplication::sendEvent(composer->editor(), &event);
    }
};

TEST(AIAssistantComposer, StatesDecideWhatEachControlDoes)
{
    // One row per combination of the two inputs, with what must follow from it. A null call name
    // means the log has to stay empty.
    struct Case {
        bool working;
        bool canSend;
        AIAssistantComposer::State state;
        bool sendEnabled;
        const char* symbol;
        bool hint;
        bool editable; // attach menu, permission control, profile items
        const char* returnCall; // what Return in the editor runs
        const char* buttonCall; // what the round button runs
    };
    // Working outranks canSend: the last two rows differ only in canSend and expect the same
    // result. With both true, the button shows stop.fill and runs "stop", the hint is hidden and
    // Return runs nothing.
    const std::vector<Case> cases{
        {false, false, AIAssistantComposer::State::idle, false, "arrow.up", false, true, nullptr, nullptr},
        {false, true, AIAssistantComposer::State::ready, true, "arrow.up", true, true, "send", "send"},
        {true, false, AIAssistantComposer::State::working, true, "stop.fill", false, false, nullptr, "stop"},
        {true, true, AIAssistantComposer::State::working, true, "stop.fill", false, false, nullptr, "stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "working " << c.working << " canSend " << c.canSend);
        // A new fixture for each row keeps calls and state from one combination out of the next.
        ComposerFixture f;
        // One stored profile makes the menu profile, divider, settings. That gives the minimum of
        // three items asserted below and makes the first item a profile and not the divider.
        f.settings.setProfiles({profile(QStringLiteral("deepseek-chat"))});
        f.settings.setActiveID(f.settings.profiles().front().id);
        f.composer->setWorking(c.working);
        f.composer->setCanSend(c.canSend);
        f.show();
        EXPECT_EQ(f.composer->state(), c.state);
        EXPECT_EQ(f.composer->sendButton()->isEnabled(), c.sendEnabled);
        EXPECT_EQ(f.composer->sendSymbol(), QString::fromLatin1(c.symbol));
        EXPECT_EQ(f.composer->hintShown(), c.hint);
        EXPECT_EQ(f.composer->attachButton()->isEnabled(), c.editable);
        EXPECT_EQ(f.composer->permissionControl()->isEnabled(), c.editable);
        EXPECT_EQ(f.composer->stopShortcut()->isEnabled(), c.working);
        const QList<QAction*> items = f.composer->modelMenu()->menu()->actions();
        ASSERT_GE(items.size(), 3);
        EXPECT_EQ(items.first()->isEnabled(), c.editable) << "profile item";
        EXPECT_TRUE(items.last()->isEnabled()) << "模型设置… stays available";
        EXPECT_EQ(f.composer->sendButton()->accessibleName(), c.working ? QStringLiteral("停止回复") : QStringLiteral("发送"));

        // Return and the button are tried one after the other with the log cleared between them,
        // so each is judged alone. In the ready row each must add exactly one "send".
        f.pressInEditor(Qt::Key_Return);
        EXPECT_EQ(f.calls, c.returnCall ? QStringList{QString::fromLatin1(c.returnCall)} : QStringList{});
        EXPECT_TRUE(f.composer->draft().isEmpty()) << "Return never breaks the line";
        f.calls.clear();
        // click() does nothing on a disabled button, which is how the idle row ends with an empty
        // log.
        f.composer->sendButton()->click();
        EXPECT_EQ(f.calls, c.buttonCall ? QStringList{QString::fromLatin1(c.buttonCall)} : QStringList{});
    }
}

// Stopping has two key routes: Control+Period goes through the shortcut, Escape through the
// editor's own key handling. Both are tried while idle first, where neither may log anything.
TEST(AIAssistantComposer, StopKeysOnlyWhileWorking)
{
    ComposerFixture f;
    f.show();
    QTest::keyClick(f.composer->editor(), Qt::Key_Period, Qt::ControlModifier);
    f.pressInEditor(Qt::Key_Escape);
    EXPECT_TRUE(f.calls.isEmpty());

    f.composer->setWorking(true);
    QTest::keyClick(f.composer->editor(), Qt::Key_Period, Qt::ControlModifier);
    EXPECT_EQ(f.calls, QStringList{QStringLiteral("stop")});
    // The stop callback only logs, so the composer is still working after the first stop. The
    // second key must therefore add a second "stop": the state changes when the owner calls
    // setWorking, not when a stop is requested.
    f.pressInEditor(Qt::Key_Escape);
    EXPECT_EQ(f.calls, (QStringList{QStringLiteral("stop"), QStringLiteral("stop")}));
}

TEST(AIAssistantComposer, DraftFlowsThroughTheBindingAndHeightGrows)
{
    // Only the latest draft is compared after typing, so the test does not depend on how many
    // notifications two key presses produce.
    ComposerFixture f;
    f.show();
    QTest::keyClicks(f.composer->editor(), QStringLiteral("df"));
    EXPECT_EQ(f.drafts.last(), QStringLiteral("df"));
    // Shift+Return breaks the line in any state.
    f.pressInEditor(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(f.drafts.last(), QStringLiteral("df\n"));
    // Emptied so that any notification caused by setDraft would show up in the list.
    f.drafts.clear();
    // The workspace switches conversations: the editor takes the draft,
    // which is no edit of the user's.
    f.composer->setDraft(QStringLiteral("a\nb\nc\nd\ne"));
    EXPECT_TRUE(f.drafts.isEmpty());
    // The height does not follow setDraft at once. Right after the call it still reads 56 although
    // the text has five lines, and it passes 56 only during the wait below, so these two checks
    // cannot change places.
    EXPECT_EQ(f.composer->editorHeight(), 56);
    ASSERT_TRUE(test::waitUntil([&] { return f.composer->editorHeight() > 56; }));
    // The reported height and the widget's real height must agree while the editor is growing too,
    // not just at the end.
    EXPECT_EQ(f.composer->editor()->height(), f.composer->editorHeight());
}

TEST(AIAssistantComposer, AttachMenuAndChip)
{
    ComposerFixture f;
    f.show();
    QMenu* menu = f.composer->attachMenu();
    QList<QAction*> items;
    // Dividers are left out, so regrouping the menu does not break the test; the three entries and
    // their order are fixed.
    for (QAction* a : menu->actions())
        if (!a->isSeparator())
            items.append(a);
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), QStringLiteral("照片…"));
    EXPECT_EQ(items[1]->text(), QStringLiteral("文件…"));
    EXPECT_EQ(items[2]->text(), QStringLiteral("添加日志片段…"));
    // The action pointers collected above are used again here. The menu has to rename its existing
    // action in place; rebuilding the actions would leave this list pointing at old ones.
    f.composer->setHasExcerpt(true);
    EXPECT_EQ(items[2]->text(), QStringLiteral("编辑日志片段…"));
    for (QAction* a : items)
        a->trigger();
    // Even under its "edit" title, the third entry runs the same excerpt callback.
    EXPECT_EQ(f.calls, (QStringList{QStringLiteral("photo"), QStringLiteral("file"), QStringLiteral("excerpt")}));
    EXPECT_EQ(f.composer->attachButton()->objectName(), QStringLiteral("ai-attach-menu"));

    // A pending attachment shows its chip above the editor; removing it
    // takes the chip away again.
    EXPECT_EQ(f.composer->attachmentChip(), nullptr);
    QWidget* card = f.composer->findChild<QWidget*>(QStringLiteral("ai-composer-card"));
    // Measured relative to the card, so a shift of the card inside the composer does not count as
    // the editor moving.
    const auto editorTopInCard = [&] { return f.composer->editor()->mapTo(card, QPoint()).y(); };
    // Taken before there is a chip. The editor must first move more than 40 below this value and
    // return to exactly this value once the chip is gone.
    const int editorTop = editorTopInCard();
    f.composer->setAttachment(AIAttachment{QUuid::createUuid(), AIAttachment::Kind::file, QStringLiteral("app.log"),
                                           QStringLiteral("a"), false});
    ASSERT_NE(f.composer->attachmentChip(), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return editorTopInCard() > editorTop + 40; })) << "the chip is not above the editor";
    EXPECT_LT(f.composer->attachmentChip()->mapTo(card, QPoint()).y(), editorTopInCard());
    f.calls.clear();
    // The rectangle is in the chip's own coordinates, which is what mouseClick expects for that
    // widget.
    const QRect cross = f.composer->attachmentChip()->removeRect();
    QTest::mouseClick(f.composer->attachmentChip(), Qt::LeftButton, {}, cross.center());
    EXPECT_EQ(f.calls, QStringList{QStringLiteral("removeAttachment")});
    // The click above only reported the wish to remove. This fixture's callback just logs it, so
    // the chip goes when the owner clears the attachment, and it goes with a delay, hence the
    // waits.
    f.composer->setAttachment(std::nullopt);
    ASSERT_TRUE(test::waitUntil([&] { return f.composer->attachmentChip() == nullptr; }));
    ASSERT_TRUE(test::waitUntil([&] { return editorTopInCard() == editorTop; })) << "the editor did not move up";
}

// The program answers the chip's remove button at once: the attachment is
// gone before the click has returned, with the fade or without it. The chip
// must outlive its own mouse event, then go.
TEST(AIAssistantComposer, AChipRemovedFromInsideItsOwnClickGoesSafely)
{
    for (const bool reduceMotion : {true, false}) {
        SCOPED_TRACE(reduceMotion ? "reduce motion" : "with the fade");
        auto settings = test::makeTemporarySettings();
        DesktopAppearance appearance(*settings, DesktopAppearance::Options{.usePortal = false});
        appearance.setReduceMotionOverride(reduceMotion);
        // Made current before the composer is built. The inner block destroys the composer first,
        // then the pointer is cleared, and only then does the appearance itself go out of scope,
        // so nothing is left using a dead object.
        DesktopAppearance::setCurrent(&appearance);
        {
            std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
            AIModelSettingsStore models{defaults, std::make_shared<AIModelCredentialStore>(std::make_shared<MemorySecretStore>()),
                                        {}, {}};
            // The callback is needed to construct the composer, yet has to call it. It captures
            // this pointer by reference and sees the address assigned after construction, so it
            // must not run before then.
            AIAssistantComposer* composer = nullptr;
            int removals = 0;
            AIAssistantComposer::Actions actions;
            actions.onRemoveAttachment = [&] {
                ++removals;
                // Runs while the chip is still handling its mouse release. Deleting the chip
                // directly at this point would pull the object out from under its own event
                // handler.
                composer->setAttachment(std::nullopt);
            };
            AIAssistantComposer shown(&models, std::move(actions));
            composer = &shown;
            shown.resize(720, 200);
            shown.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown));
            shown.setAttachment(AIAttachment{QUuid::createUuid(), AIAttachment::Kind::file, QStringLiteral("app.log"),
                                             QStringLiteral("line"), false});
            // A QPointer turns null when the object is really destroyed. The wait below can thus
            // tell a deleted chip from one the composer has merely let go of, and it asks for
            // both.
            const QPointer<AIAttachmentChip> chip = shown.attachmentChip();
            ASSERT_NE(chip, nullptr);
            // The chip is clicked only after it has fully appeared. The threshold sits just under
            // 1 so the test does not hang on an exact floating-point end value.
            ASSERT_TRUE(test::waitUntil([&] { return chip->opacity() > 0.999; }));
            QTest::mouseClick(chip, Qt::LeftButton, {}, chip->removeRect().center());
            EXPECT_EQ(removals, 1);
            ASSERT_TRUE(test::waitUntil([&] { return chip.isNull() && !shown.attachmentChip(); })) << "the chip stayed";
            // A new attachment gets a chip of its own.
            shown.setAttachment(AIAttachment{QUuid::createUuid(), AIAttachment::Kind::file, QStringLiteral("app.log"),
                                             QStringLiteral("again"), false});
            ASSERT_NE(shown.attachmentChip(), nullptr);
            EXPECT_TRUE(test::waitUntil([&] { return shown.attachmentChip()->isVisible(); }));
        }
        DesktopAppearance::setCurrent(nullptr);
    }
}

TEST(AIAssistantComposer, SendButtonGrowsUnderThePointerOnlyWhenEnabledAndMotionAllowed)
{
    ComposerFixture f;
    f.show();
    QAbstractButton* send = f.composer->sendButton();
    // Enter and leave events are sent by hand and handled before the call returns, so the test
    // needs no real pointer and can read the scale directly afterwards.
    const auto hover = [&](bool inside) {
        if (inside) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(send, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(send, &leave);
        }
    };
    hover(true);
    EXPECT_EQ(f.composer->sendScale(), 1.0) << "a disabled button grew";
    // No new enter event is sent here. The button must remember that the pointer arrived while it
    // was disabled and take the larger scale as soon as it is enabled.
    f.composer->setCanSend(true);
    EXPECT_DOUBLE_EQ(f.composer->sendScale(), 1.06) << "the pointer was already over it";
    hover(false);
    EXPECT_EQ(f.composer->sendScale(), 1.0);

    // This appearance becomes current long after the composer was built, so the motion setting has
    // to be looked up at hover time and not kept from construction.
    auto settings = test::makeTemporarySettings();
    DesktopAppearance appearance(*settings, DesktopAppearance::Options{.usePortal = false});
    appearance.setReduceMotionOverride(true);
    DesktopAppearance::setCurrent(&appearance);
    hover(true);
    EXPECT_EQ(f.composer->sendScale(), 1.0) << "grew with reduce motion on";
    // The fixture was declared before the appearance and so outlives it. Clearing the pointer here
    // keeps the composer's teardown from reaching a destroyed appearance.
    DesktopAppearance::setCurrent(nullptr);
}

TEST(AIComposerModelMenu, TitlesHelpAndItems)
{
    // The active profile is given as an index into the row's own list; no value means that none is
    // selected.
    struct Case {
        const char* label;
        std::vector<AIModelConfiguration> profiles;
        std::optional<int> active;
        QString title;
        QString help;
    };
    const AIModelConfiguration named = profile(QStringLiteral("deepseek-chat"), QStringLiteral("工作"));
    // The name is present but empty, unlike the default of no name at all. The title must fall
    // back to the model in this case as well.
    const AIModelConfiguration unnamed = profile(QStringLiteral("gpt-4o-mini"), QString());
    // The endpoint has one more slash than baseURL() gives, and the profile must still count as
    // the official one. Its title is then the short form, and its help shows the profile's name
    // where other profiles show the model.
    const AIModelConfiguration official =
        profile(QStringLiteral("tarnwick-flash"), QStringLiteral("Tarnwick 官方"),
                TarnwickOfficialModel::baseURL().toString() + QLatin1Char('/'));
    // Having profiles is not enough for a title: with two stored and none active, the texts are
    // the same as with an empty list.
    const std::vector<Case> cases{
        {"no profile", {}, std::nullopt, QStringLiteral("配置模型"), QStringLiteral("在偏好设置中配置模型和 API Key")},
        {"profiles, none active", {named, unnamed}, std::nullopt, QStringLiteral("配置模型"),
         QStringLiteral("在偏好设置中配置模型和 API Key")},
        {"named profile", {named, unnamed}, 0, QStringLiteral("工作"),
         QStringLiteral("当前模型：deepseek-chat；仅使用所选配置")},
        {"empty name falls back to the model", {named, unnamed}, 1, QStringLiteral("gpt-4o-mini"),
         QStringLiteral("当前模型：gpt-4o-mini；仅使用所选配置")},
        {"official gateway", {official}, 0, QStringLiteral("官方"), QStringLiteral("当前模型：Tarnwick 官方")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ComposerFixture f;
        f.settings.setProfiles(c.profiles);
        f.settings.setActiveID(c.active ? std::optional<QUuid>(c.profiles[size_t(*c.active)].id) : std::nullopt);
        AIComposerModelMenu* menu = f.composer->modelMenu();
        EXPECT_EQ(menu->title(), c.title);
        EXPECT_EQ(menu->toolTip(), c.help);
        const QList<QAction*> actions = menu->menu()->actions();
        // With two profiles there are four actions, the divider at index 2 and the settings entry
        // at 3. With none there are two, the divider at 0.
        ASSERT_EQ(actions.size(), qsizetype(c.profiles.size() + 2)); // profiles, divider, settings
        for (size_t i = 0; i < c.profiles.size(); ++i) {
            EXPECT_EQ(actions[qsizetype(i)]->text(), AIComposerModelMenu::displayName(c.profiles[i]));
            // At most one item is checked, and none when no profile is active.
            EXPECT_EQ(actions[qsizetype(i)]->isChecked(), c.active && size_t(*c.active) == i);
        }
        EXPECT_TRUE(actions[qsizetype(c.profiles.size())]->isSeparator());
        EXPECT_EQ(actions.last()->text(), QStringLiteral("模型设置…"));
        actions.last()->trigger();
        EXPECT_EQ(f.calls, QStringList{QStringLiteral("settings")});
    }
}

TEST(AIComposerModelMenu, ChoosingAProfileSelectsAndStoresItAndLongTitlesAreCutInTheMiddle)
{
    ComposerFixture f;
    // 68 characters with recognisable ends, so a cut in the middle can be told from a cut at
    // either end. title() must keep the full text; only shownTitle() is shortened.
    const QString longName = QStringLiteral("生产环境-") + QString(60, u'x') + QStringLiteral("-尾部");
    f.settings.setProfiles({profile(QStringLiteral("a-model")), profile(QStringLiteral("b-model"), longName)});
    f.settings.setActiveID(f.settings.profiles().front().id);
    AIComposerModelMenu* menu = f.composer->modelMenu();
    menu->menu()->actions().at(1)->trigger();
    EXPECT_EQ(f.settings.activeID(), f.settings.profiles().at(1).id);
    // The stored bytes spell IDs in upper case without braces, while QUuid writes lower case with
    // braces by default. Without both conversions the search would miss the ID.
    EXPECT_TRUE(f.defaults->data(AIModelSettingsStore::profilesKey).value_or(QByteArray()).contains(
        f.settings.profiles().at(1).id.toString(QUuid::WithoutBraces).toUpper().toLatin1()));
    EXPECT_EQ(menu->title(), longName);
    const QString shown = menu->shownTitle();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("生产"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("尾部"))) << shown.toStdString();
    // The title has a maximum width of its own; this allows the control at most 60 more for
    // everything around the text.
    EXPECT_LE(menu->sizeHint().width(), AIComposerModelMenu::maximumTitleWidth + 60);

    // While a turn runs the choice is refused.
    f.composer->setWorking(true);
    // Looked up again after setWorking instead of relying on an earlier pointer. Both the disabled
    // state and its effect are checked: triggering the item must leave the second profile active.
    QAction* first = menu->menu()->actions().at(0);
    EXPECT_FALSE(first->isEnabled());
    first->trigger();
    EXPECT_EQ(f.settings.activeID(), f.settings.profiles().at(1).id);
}

TEST(AIComposerPermissionControl, TierLooksAndTexts)
{
    struct Case {
        AIOperationPermission tier;
        const char* symbol;
        QString shortTitle;
        // Compared by address. capsuleColor must return a reference to the very object TW hands
        // out; an equal copy would fail.
        const DynamicColor* colour;
        bool warns;
    };
    const std::vector<Case> cases{
        {AIOperationPermission::ask, "hand.raised", QStringLiteral("手动"), &TW::inkSecondary(), false},
        {AIOperationPermission::assist, "checkmark.shield", QStringLiteral("只读"), &TW::inkSecondary(), false},
        {AIOperationPermission::full, "exclamationmark.shield", QStringLiteral("自动"), &TW::warning(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.tier).toStdString());
        EXPECT_EQ(AIComposerPermissionControl::symbolName(c.tier), QString::fromLatin1(c.symbol));
        EXPECT_EQ(AIComposerPermissionControl::shortTitle(c.tier), c.shortTitle);
        EXPECT_EQ(&AIComposerPermissionControl::capsuleColor(c.tier), c.colour);
        const QString help = AIComposerPermissionControl::helpText(c.tier);
        // Only the beginning is fixed, which leaves room for the warning that the full tier's help
        // must also contain.
        EXPECT_TRUE(help.startsWith(QStringLiteral("仅当前会话所选设备；权限固定于发送时。") + summary(c.tier)));
        EXPECT_EQ(help.contains(AIComposerPermissionControl::fullTierWarning()), c.warns);
        EXPECT_EQ(AIComposerPermissionControl::accessibleTitle(c.tier), QStringLiteral("操作权限：") + title(c.tier));
    }
    // The capsule is the warning colour at about 12 percent opacity. Alpha gets a tolerance
    // because QColor stores it as an integer, and rgb() leaves alpha out, so the second check
    // compares the colour alone.
    const QColor fill = AIComposerPermissionControl::capsuleFill(AIOperationPermission::full, ColorScheme::light);
    EXPECT_NEAR(fill.alphaF(), 0.12, 0.01);
    EXPECT_EQ(fill.rgb(), TW::warning().resolve(ColorScheme::light).rgb());
}

TEST(AIComposerPermissionControl, RowSeparatorFollowsTheLanguage)
{
    struct Case {
        const char* language;
        const char* separator;
    };
    // Chinese and Japanese use the full-width stop with no space after it; English and Korean use
    // a period and a space.
    for (const Case& c : {Case{"zh-Hans", "。"}, Case{"zh-Hant", "。"}, Case{"ja", "。"}, Case{"en", ". "},
                          Case{"ko", ". "}}) {
        SCOPED_TRACE(c.language);
        // The language is global. title() and summary() below are called after the switch, so both
        // sides of the comparison are in the same language.
        setAppLanguage(QString::fromLatin1(c.language));
        const QString text = AIComposerPermissionControl::rowAccessibleText(AIOperationPermission::assist);
        EXPECT_EQ(text, title(AIOperationPermission::assist) + QString::fromUtf8(c.separator)
                      + summary(AIOperationPermission::assist));
    }
    // Put back because the other tests compare against Simplified Chinese texts.
    setAppLanguage(QStringLiteral("zh-Hans"));
}

TEST(AIComposerPermissionControl, PopoverChoosesForgetsAndWarnsUnderTheFullTier)
{
    ComposerFixture f;
    f.show();
    AIComposerPermissionControl* control = f.composer->permissionControl();
    EXPECT_EQ(control->objectName(), QStringLiteral("ai-permission-menu"));
    QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
    ASSERT_TRUE(control->showsPermissions());
    AIComposerPermissionPopover* popover = control->popover();
    // Row order is part of the test: row 0 is the tier in force at the start, row 2 is the full
    // tier.
    ASSERT_EQ(popover->tierRows().size(), 3);
    EXPECT_TRUE(popover->tierRows().at(0)->isChecked());
    EXPECT_EQ(popover->warning(), nullptr);

    // Choosing the full tier closes the popover and writes the binding.
    popover->tierRows().at(2)->click();
    EXPECT_FALSE(control->showsPermissions());
    EXPECT_EQ(f.tiers, std::vector<AIOperationPermission>{AIOperationPermission::full});
    EXPECT_EQ(f.composer->permission(), AIOperationPermission::full);
    EXPECT_TRUE(control->toolTip().contains(AIComposerPermissionControl::fullTierWarning()));

    // Reopened under the full tier: its row is checked and the warning shows.
    control->setShowsPermissions(true);
    // Fetched again after reopening, since the pointer from the first opening need not be valid
    // any more.
    popover = control->popover();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->tierRows().at(2)->isChecked());
    ASSERT_NE(popover->warning(), nullptr);
    // The current tier chosen again still closes and writes.
    popover->tierRows().at(2)->click();
    EXPECT_FALSE(control->showsPermissions());
    // The count goes from one to two: choosing the tier already in force is reported like any
    // other choice and not filtered out.
    EXPECT_EQ(f.tiers.size(), 2u);

    control->setShowsPermissions(true);
    control->popover()->forgetButton()->click();
    EXPECT_EQ(f.calls, QStringList{QStringLiteral("forget")});
    EXPECT_FALSE(control->showsPermissions());

    // Disabled while a turn runs: a click opens nothing, an open popover closes.
    control->setShowsPermissions(true);
    // The popover is open when the turn starts, so this covers closing it. The click that follows
    // covers the other half, that a disabled control does not open it again.
    f.composer->setWorking(true);
    EXPECT_FALSE(control->showsPermissions());
    QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
    EXPECT_FALSE(control->showsPermissions());
}

// A translucent colour composed over an opaque one.
QRgb over(const QColor& top, QRgb bottom)
{
    // Each channel is t * a + b * (1 - a), rounded. Black at a = 0.12 over white gives 255 * 0.88
    // = 224.4, so 224. The result is always opaque, and any alpha in the bottom colour is ignored.
    const double a = top.alphaF();
    const auto channel = [a](int t, int b) { return int(std::lround(t * a + b * (1 - a))); };
    return qRgb(channel(top.red(), qRed(bottom)), channel(top.green(), qGreen(bottom)), channel(top.blue(), qBlue(bottom)));
}

// The picture of the composer in an appearance, as the window draws it.
QImage renderComposer(AIAssistantComposer& composer, ColorScheme scheme, const QString& name)
{
    setForcedColorScheme(&composer, scheme);
    // Two pixels per logical unit: a composer 720 wide gives an image 1440 wide. Anyone reading a
    // pixel from the result must double the widget coordinates.
    QPixmap pixmap(composer.size() * 2);
    pixmap.setDevicePixelRatio(2);
    const QColor canvas = TW::canvasSolid().resolve(scheme);
    // The fill has to come before rendering. DrawChildren leaves out the window's own background,
    // and a new pixmap has undefined contents, so uncovered places would otherwise hold arbitrary
    // pixels.
    pixmap.fill(canvas);
    composer.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    // Pictures are saved only when this variable is set; the returned image is the same either
    // way.
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (!base.isEmpty()) {
        QDir().mkpath(base + QStringLiteral("/render/ai"));
        pixmap.save(base + QStringLiteral("/render/ai/") + name + QStringLiteral(".png"));
    }
    return pixmap.toImage();
}

TEST(AIAssistantComposerRender, BothAppearancesAndStates)
{
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const bool dark = scheme == ColorScheme::dark;
        SCOPED_TRACE(dark ? "dark" : "light");
        ComposerFixture f;
        f.settings.setProfiles({profile(QStringLiteral("deepseek-chat"), QStringLiteral("工作"))});
        f.settings.setActiveID(f.settings.profiles().front().id);
        f.composer->setResources({*AIAssetReference::make(AIAssetKind::linuxHost, QStringLiteral("linux:1"),
                                                          QStringLiteral("web-01"))});
        f.composer->setResourceStatus([](const AIAssetReference&) { return QStringLiteral("SSH 可达 · 访问权限未就绪"); });
        f.composer->setAttachment(AIAttachment{QUuid::createUuid(), AIAttachment::Kind::photo,
                                               QStringLiteral("shot.png"), QStringLiteral("磁盘已满"), false});
        // Done after the resource and the attachment are set, so the size hint already includes
        // the room they take.
        f.composer->resize(720, f.composer->sizeHint().height());
        f.show();
        ASSERT_NE(f.composer->attachmentChip(), nullptr);
        // A chip still fading in would blend with what lies behind it and make the picture depend
        // on timing.
        ASSERT_TRUE(test::waitUntil([&] {
            return f.composer->attachmentChip()->opacity() > 0.999;
        })) << "the chip did not fade in";
        const QImage idle = renderComposer(*f.composer, scheme, dark ? "composer-idle-dark" : "composer-idle-light");
        const QRgb canvas = TW::canvasSolid().resolve(scheme).rgb();
        EXPECT_GT(test::paintedShare(idle, canvas), 0.3);

        // The card's own fill: the surface (light) or raised surface (dark).
        const QRect card = f.composer->findChild<QWidget*>(QStringLiteral("ai-composer-card"))->geometry();
        const QRgb expectedFill = (dark ? TW::surfaceRaised() : TW::surface()).resolve(scheme).rgb();
        // Halfway along the card and 6 below its top edge, clear of the border. The doubling turns
        // logical units into image pixels.
        const QPoint inside = (card.topLeft() + QPoint(card.width() / 2, 6)) * 2;
        EXPECT_TRUE(test::colorsClose(idle.pixel(inside), expectedFill)) << std::hex << idle.pixel(inside);

        // The send button: grey while idle, ink once the draft may be sent.
        QAbstractButton* send = f.composer->sendButton();
        // Near the left edge at half height, to meet the button's fill beside the symbol in its
        // middle. The same point is read again in the ready state, so the button must not move
        // between the two.
        const QPoint sendPoint = (send->mapTo(f.composer.get(), QPoint(6, send->height() / 2))) * 2;
        const QRgb idleSend = idle.pixel(sendPoint);
        // The inset fill can be translucent, so the expected grey is worked out by laying it over
        // the card's fill.
        EXPECT_TRUE(test::colorsClose(idleSend, over(TW::insetFill().resolve(scheme), expectedFill), 10))
            << std::hex << idleSend;
        f.composer->setCanSend(true);
        // The composer is drawn anew on each try, because the colour may take time to arrive. A
        // saved picture is overwritten each time, so the last one shows the state that passed.
        ASSERT_TRUE(test::waitUntil([&] {
            const QImage ready = renderComposer(*f.composer, scheme, dark ? "composer-ready-dark" : "composer-ready-light");
            return test::colorsClose(ready.pixel(sendPoint), TW::ink().resolve(scheme).rgb(), 12);
        }));

        // Working: the border turns to the accent colour.
        f.composer->setWorking(true);
        // One image pixel below the card's top edge, at its middle: a card starting at 10 is
        // sampled in row 21.
        const QPoint edge = QPoint(card.left() + card.width() / 2, card.top()) * 2 + QPoint(0, 1);
        ASSERT_TRUE(test::waitUntil([&] {
            const QImage working =
                renderComposer(*f.composer, scheme, dark ? "composer-working-dark" : "composer-working-light");
            const QRgb pixel = working.pixel(edge);
            // Asks only that blue exceeds red by more than 20, not for an exact colour. A thin
            // border mixes with its surroundings, and the same condition has to serve both
            // appearances.
            return qBlue(pixel) > qRed(pixel) + 20;
        })) << "no accent border while working";
    }
}

} // namespace
} // namespace tw
