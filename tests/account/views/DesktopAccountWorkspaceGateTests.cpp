// The workspace gate around a window's content, over a real personal
// account store and account coordinator with a scripted account service:
// when the content shows, what the panel says per stage, that hidden
// content survives, and how the panel draws in both appearances.
#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountWorkspaceGate.h"
#include "cloud/CloudAccountRecords.h"
#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/SheetRenderSupport.h"
#include "design/TW.h"
#include "support/HeldAccountService.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace tw {
namespace {

using test::HeldAccountService;
using Gate = DesktopAccountWorkspaceGate;

class WorkspaceGateTest : public ::testing::Test {
protected:
    void SetUp() override { build(true); }
    void TearDown() override
    {
        service->releaseAll();
        test::processPendingEvents();
        delete gate.data();
        store.reset();
        workspace.reset();
        test::processPendingEvents();
    }

    void build(bool withService)
    {
        DesktopAccountLifecycleHooks hooks;
        hooks.invalidateAuthority = [] {};
        hooks.finishSuspension = [this]() -> QCoro::Task<void> {
            if (suspensionFails)
                throw std::runtime_error("the cleanup failed");
            co_return;
        };
        hooks.resumeGuest = [] {};
        workspace = std::make_unique<DesktopAccountWorkspaceCoordinator>(std::move(hooks));
        DesktopPersonalAccountStore::Options options;
        if (withService)
            options.makeService = [service = service] { return test::handOver(service); };
        options.hasRememberedAccountSession = [this]() -> QCoro::Task<bool> { co_return service->remembered.has_value(); };
        store = std::make_unique<DesktopPersonalAccountStore>(*workspace, std::move(options));
    }

    // A content with a text field that holds what the user typed.
    Gate* makeGate(bool withColumn)
    {
        auto* content = new QWidget;
        content->setObjectName(QStringLiteral("content"));
        auto* layout = new QVBoxLayout(content);
        field = new QLineEdit(content);
        layout->addWidget(field);
        Gate::Options options;
        if (withColumn) {
            options.makeAccountCard = [this](QWidget* parent) -> QWidget* {
                auto* card = new QLabel(QStringLiteral("card"), parent);
                card->setObjectName(QStringLiteral("accountCard"));
                ++cardsMade;
                return card;
            };
        }
        options.openAccountSettings = [this] { ++settingsOpened; };
        gate = new Gate(*store, content, std::move(options));
        gate->resize(900, 600);
        return gate;
    }

    DesktopAccountPhase phase() const { return store->authentication().phase(); }

    std::shared_ptr<HeldAccountService> service = std::make_shared<HeldAccountService>();
    std::unique_ptr<DesktopAccountWorkspaceCoordinator> workspace;
    std::unique_ptr<DesktopPersonalAccountStore> store;
    QPointer<Gate> gate;
    QPointer<QLineEdit> field;
    bool suspensionFails = false;
    int cardsMade = 0;
    int settingsOpened = 0;
};

TEST_F(WorkspaceGateTest, TheContentShowsWhileTheGuestWorkspaceIsOpenAndHidesBehindThePanelOtherwise)
{
    makeGate(true);
    gate->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(gate));
    // Signed out (no service yet) with the access ready: the content.
    ASSERT_EQ(phase(), DesktopAccountPhase::unavailable);
    EXPECT_TRUE(gate->showsContent());
    EXPECT_TRUE(gate->content()->isVisible());
    EXPECT_EQ(gate->blockedView(), nullptr) << "the panel is built only when needed";
    field->setText(QStringLiteral("typed before"));
    field->setFocus();
    QWidget* const content = gate->content();

    // The access suspended in the guest phase: paused, "打开账号设置".
    waitFor(workspace->suspendForAuthentication());
    ASSERT_EQ(workspace->access(), DesktopAccountStorageAccess::suspended);
    EXPECT_FALSE(gate->showsContent());
    EXPECT_EQ(gate->shownStage(), Gate::Stage::paused);
    EXPECT_EQ(gate->titleLabel()->text(), QStringLiteral("工作区已暂停"));
    EXPECT_TRUE(gate->openSettingsButton()->isVisible());
    EXPECT_FALSE(gate->cancelButton()->isVisible());
    EXPECT_FALSE(gate->progressIndicator()->isVisible());
    EXPECT_TRUE(gate->brandMark()->isVisible());
    EXPECT_FALSE(gate->shieldEmblem()->isVisible());
    // Every line of the message within 380 points, as a wrapped label of
    // the same text lays it out.
    {
        QLabel reference(gate->messageLabel()->text());
        reference.setFont(gate->messageLabel()->font());
        reference.setWordWrap(true);
        reference.setAlignment(Qt::AlignHCenter);
        EXPECT_EQ(gate->messageLabel()->size(), QSize(380, reference.heightForWidth(380)));
        EXPECT_GT(gate->messageLabel()->height(), QFontMetrics(reference.font()).height()) << "more than one line";
    }
    // The content is covered and out of reach, not destroyed: the panel is
    // on top, the content takes no input and has no keyboard.
    EXPECT_EQ(gate->content(), content);
    EXPECT_TRUE(gate->blockedView()->isVisible());
    EXPECT_TRUE(gate->blockedView()->isAncestorOf(gate->childAt(QPoint(gate->width() / 2, 5))) ||
                gate->childAt(QPoint(gate->width() / 2, 5)) == gate->blockedView());
    EXPECT_TRUE(gate->holdsContentInput());
    EXPECT_FALSE(field->hasFocus());
    ASSERT_NE(gate->accountColumn(), nullptr);
    EXPECT_TRUE(gate->accountColumn()->isVisible());
    EXPECT_EQ(cardsMade, 1);
    gate->openSettingsButton()->click();
    EXPECT_EQ(settingsOpened, 1);

    // Reopened: the same content with what the user had typed, focused.
    EXPECT_TRUE(workspace->resumeFromSuspension());
    EXPECT_TRUE(gate->showsContent());
    EXPECT_EQ(gate->content(), content);
    EXPECT_TRUE(content->isVisible());
    EXPECT_TRUE(content->isEnabled());
    EXPECT_FALSE(gate->holdsContentInput());
    EXPECT_FALSE(gate->blockedView()->isVisible());
    EXPECT_EQ(field->text(), QStringLiteral("typed before"));
    EXPECT_TRUE(test::waitUntil([&] { return field->hasFocus(); }, 5000));

    // The panel comes back built once, its card the same.
    waitFor(workspace->suspendForAuthentication());
    EXPECT_FALSE(gate->showsContent());
    EXPECT_EQ(cardsMade, 1);
    workspace->resumeFromSuspension();
}

TEST_F(WorkspaceGateTest, AGateNotOnScreenBuildsItsPanelOnlyWhenShownWhileItIsDue)
{
    makeGate(true);
    QWidget* const content = gate->content();
    ASSERT_FALSE(gate->isVisible());

    // A suspension that comes and goes while the gate is not on screen: the
    // content is held back meanwhile, and no panel is ever built.
    waitFor(workspace->suspendForAuthentication());
    EXPECT_FALSE(gate->showsContent());
    EXPECT_EQ(gate->shownStage(), Gate::Stage::paused);
    EXPECT_TRUE(gate->holdsContentInput());
    EXPECT_EQ(gate->blockedView(), nullptr);
    EXPECT_TRUE(workspace->resumeFromSuspension());
    EXPECT_TRUE(gate->showsContent());
    EXPECT_FALSE(gate->holdsContentInput());
    EXPECT_EQ(gate->blockedView(), nullptr);
    EXPECT_EQ(cardsMade, 0);

    // A second gate on screen all along, over a content of its own: the
    // panel as it is built while shown.
    Gate::Options options;
    options.makeAccountCard = [](QWidget* parent) -> QWidget* { return new QLabel(QStringLiteral("card"), parent); };
    auto onScreen = std::make_unique<Gate>(*store, new QWidget, std::move(options));
    onScreen->resize(gate->size());
    onScreen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(onScreen.get()));

    // The restore at launch, the gate still not on screen: the stage
    // follows, the panel waits.
    service->remembered = service->session;
    service->hold(QStringLiteral("restore"));
    auto launching = store->prepareAtLaunch();
    ASSERT_TRUE(test::waitUntil([&] { return service->isWaiting(QStringLiteral("restore")); }, 30000));
    test::processPendingEvents();
    EXPECT_FALSE(gate->showsContent());
    EXPECT_EQ(gate->shownStage(), Gate::Stage::restoring);
    EXPECT_TRUE(gate->holdsContentInput());
    EXPECT_EQ(gate->blockedView(), nullptr);

    // Shown while the restore runs: the panel is there from the first
    // paint, covering the gate and saying what is happening, as one built
    // on screen would.
    gate->show();
    ASSERT_NE(gate->blockedView(), nullptr);
    EXPECT_TRUE(gate->blockedView()->isVisible());
    EXPECT_EQ(gate->blockedView()->geometry(), gate->rect());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(gate));
    EXPECT_EQ(gate->blockedView()->geometry(), gate->rect());
    QWidget* const atTop = gate->childAt(QPoint(gate->width() / 2, 5));
    EXPECT_TRUE(atTop == gate->blockedView() || gate->blockedView()->isAncestorOf(atTop));
    EXPECT_EQ(gate->titleLabel()->text(), Gate::title(Gate::Stage::restoring));
    EXPECT_EQ(gate->messageLabel()->text(), Gate::message(Gate::Stage::restoring));
    EXPECT_EQ(gate->messageLabel()->width(), 380);
    EXPECT_TRUE(gate->progressIndicator()->isVisible());
    EXPECT_FALSE(gate->cancelButton()->isVisible());
    EXPECT_FALSE(gate->openSettingsButton()->isVisible());
    EXPECT_TRUE(gate->brandMark()->isVisible());
    ASSERT_NE(gate->accountColumn(), nullptr);
    EXPECT_TRUE(gate->accountColumn()->isVisible());
    EXPECT_EQ(cardsMade, 1);
    EXPECT_TRUE(gate->holdsContentInput());
    // Laid out as the panel built on screen: every part in the same place.
    test::processPendingEvents();
    ASSERT_NE(onScreen->blockedView(), nullptr);
    const auto placeIn = [](const Gate& each, const QWidget* part) {
        return QRect(part->mapTo(&each, QPoint()), part->size());
    };
    for (const auto& [name, part] : std::vector<std::pair<const char*, QWidget* (Gate::*)() const>>{
             {"panel", &Gate::blockedView},
             {"column", &Gate::accountColumn},
             {"emblem", &Gate::brandMark},
             {"progress", &Gate::progressIndicator}}) {
        EXPECT_EQ(placeIn(*gate, (gate->*part)()), placeIn(*onScreen, (onScreen.get()->*part)())) << name;
    }
    EXPECT_EQ(placeIn(*gate, gate->titleLabel()), placeIn(*onScreen, onScreen->titleLabel()));
    EXPECT_EQ(placeIn(*gate, gate->messageLabel()), placeIn(*onScreen, onScreen->messageLabel()));

    // Restored: the content comes back and the panel goes.
    service->release(QStringLiteral("restore"));
    waitFor(std::move(launching));
    EXPECT_EQ(phase(), DesktopAccountPhase::authenticatedLocked);
    EXPECT_TRUE(gate->showsContent());
    EXPECT_FALSE(gate->blockedView()->isVisible());
    EXPECT_TRUE(content->isVisible());
    EXPECT_FALSE(gate->holdsContentInput());
    EXPECT_TRUE(onScreen->showsContent());
}

TEST_F(WorkspaceGateTest, TheCoveredContentTakesNoKeyboardMouseShortcutOrFocus)
{
    makeGate(true);
    QWidget* const content = gate->content();
    // The content's ways in: a button with a mnemonic, a shortcut of the
    // window, one of the application, an action of the content.
    auto* button = new QPushButton(QStringLiteral("&Go"), content);
    content->layout()->addWidget(button);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, gate, [&] { ++clicks; });
    int windowKeys = 0;
    int applicationKeys = 0;
    int actionKeys = 0;
    auto* inWindow = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), field);
    QObject::connect(inWindow, &QShortcut::activated, gate, [&] { ++windowKeys; });
    auto* inApplication = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_J), field);
    inApplication->setContext(Qt::ApplicationShortcut);
    QObject::connect(inApplication, &QShortcut::activated, gate, [&] { ++applicationKeys; });
    auto* action = new QAction(QStringLiteral("act"), content);
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    content->addAction(action);
    QObject::connect(action, &QAction::triggered, gate, [&] { ++actionKeys; });
    gate->show();
    gate->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(gate));

    struct Way {
        const char* name;
        std::function<void()> attempt;
        std::function<bool()> reached;
    };
    const std::vector<Way> ways = {
        {"the window's shortcut", [&] { QTest::keyClick(gate, Qt::Key_K, Qt::ControlModifier); },
         [&] { return windowKeys > 0; }},
        {"the application's shortcut", [&] { QTest::keyClick(gate, Qt::Key_J, Qt::ControlModifier); },
         [&] { return applicationKeys > 0; }},
        {"the content's action", [&] { QTest::keyClick(gate, Qt::Key_L, Qt::ControlModifier); },
         [&] { return actionKeys > 0; }},
        {"the button's mnemonic", [&] { QTest::keyClick(gate, Qt::Key_G, Qt::AltModifier); },
         [&] { return clicks > 0 || button->hasFocus(); }},
        // Straight at the widgets, as a grab or a stale focus would send them.
        {"a click on the button", [&] { QTest::mouseClick(button, Qt::LeftButton); },
         [&] { return clicks > 0; }},
        {"typing into the field", [&] { QTest::keyClicks(field, QStringLiteral("typed")); },
         [&] { return field->text().contains(QStringLiteral("typed")); }},
        {"the field asking for the focus", [&] { field->setFocus(Qt::OtherFocusReason); },
         [&] { return field->hasFocus(); }},
        {"tabbing from the panel", [&] {
             for (int step = 0; step < 6; ++step) {
                 if (QWidget* focus = QApplication::focusWidget())
                     QTest::keyClick(focus, Qt::Key_Tab);
             }
         },
         [&] { return QApplication::focusWidget() && content->isAncestorOf(QApplication::focusWidget()); }},
    };
    const auto reset = [&] {
        clicks = windowKeys = applicationKeys = actionKeys = 0;
        field->clear();
    };

    waitFor(workspace->suspendForAuthentication());
    ASSERT_FALSE(gate->showsContent());
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        reset();
        way.attempt();
        // An animated click lands after 100 ms.
        QTest::qWait(150);
        EXPECT_FALSE(way.reached());
    }

    // Reopened: every way reaches the content again.
    ASSERT_TRUE(workspace->resumeFromSuspension());
    ASSERT_TRUE(gate->showsContent());
    for (const Way& way : ways) {
        if (std::string_view(way.name) == "tabbing from the panel")
            continue;
        SCOPED_TRACE(way.name);
        reset();
        field->setFocus();
        way.attempt();
        EXPECT_TRUE(test::waitUntil(way.reached, 5000));
    }
}

TEST_F(WorkspaceGateTest, WithAScreenReaderTheCoveredContentIsAlsoUnavailable)
{
    makeGate(false);
    gate->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(gate));
    struct ReaderOff {
        ~ReaderOff() { QAccessible::setActive(false); }
    } readerOff;
    QWidget* const content = gate->content();

    // Without a reader, the barrier alone.
    waitFor(workspace->suspendForAuthentication());
    EXPECT_TRUE(gate->holdsContentInput());
    EXPECT_TRUE(content->isEnabled());
    // A reader that starts while the panel shows: the content disabled.
    QAccessible::setActive(true);
    EXPECT_FALSE(content->isEnabled());
    EXPECT_FALSE(field->isEnabled());
    ASSERT_TRUE(workspace->resumeFromSuspension());
    EXPECT_TRUE(content->isEnabled());
    EXPECT_FALSE(gate->holdsContentInput());

    // With the reader already running when the panel comes.
    waitFor(workspace->suspendForAuthentication());
    EXPECT_FALSE(content->isEnabled());
    ASSERT_TRUE(workspace->resumeFromSuspension());
    EXPECT_TRUE(content->isEnabled());
    EXPECT_TRUE(field->isEnabled());
}

TEST_F(WorkspaceGateTest, ABrowserSignInShowsItsStageWithCancelAndSignedInReopensTheContent)
{
    makeGate(false);
    gate->show();
    service->hold(QStringLiteral("signIn"));
    waitFor(store->prepareService());
    ASSERT_EQ(phase(), DesktopAccountPhase::guest);
    EXPECT_TRUE(gate->showsContent());
    int shownChanges = 0;
    QObject::connect(gate, &Gate::contentShownChanged, gate, [&](bool) { ++shownChanges; });

    auto signingIn = store->signIn(false);
    ASSERT_TRUE(test::waitUntil([&] { return service->isWaiting(QStringLiteral("signIn")); }, 30000));
    EXPECT_FALSE(gate->showsContent());
    EXPECT_EQ(gate->shownStage(), Gate::Stage::signingIn);
    EXPECT_EQ(gate->titleLabel()->text(), QStringLiteral("正在登录 Tarnwick"));
    EXPECT_TRUE(gate->cancelButton()->isVisible());
    EXPECT_TRUE(gate->progressIndicator()->isVisible());
    EXPECT_FALSE(gate->openSettingsButton()->isVisible());
    EXPECT_EQ(gate->accountColumn(), nullptr) << "no column asked for";

    service->release(QStringLiteral("signIn"));
    ASSERT_TRUE(test::waitUntil([&] { return phase() == DesktopAccountPhase::authenticatedLocked; }, 30000));
    // Signed in with the account's data locked: the guest workspace again.
    ASSERT_TRUE(test::waitUntil([&] { return gate->showsContent(); }, 30000));
    EXPECT_EQ(shownChanges, 2);
    waitFor(std::move(signingIn));
}

TEST_F(WorkspaceGateTest, WhileThePanelStaysUpOnlyTheLastStageOfATurnIsDrawn)
{
    makeGate(true);
    gate->show();
    service->hold(QStringLiteral("signIn"));
    waitFor(store->prepareService());
    // The texts the panel holds whenever the store has changed (the gate
    // has followed the change before this runs).
    QStringList titles;
    QObject::connect(store.get(), &DesktopPersonalAccountStore::changed, gate, [&] {
        if (gate->blockedView() && !gate->showsContent()
            && (titles.isEmpty() || titles.last() != gate->titleLabel()->text()))
            titles.append(gate->titleLabel()->text());
    });

    auto signingIn = store->signIn(false);
    ASSERT_TRUE(test::waitUntil([&] { return service->isWaiting(QStringLiteral("signIn")); }, 30000));
    test::processPendingEvents();
    EXPECT_EQ(gate->titleLabel()->text(), QStringLiteral("正在登录 Tarnwick"));
    EXPECT_EQ(gate->messageLabel()->text(), Gate::message(Gate::Stage::signingIn));

    // Signed in: the account is reported before the workspace reopens, in
    // one turn. The panel goes from the browser stage straight to the
    // content, and what was still due for it changes nothing afterwards.
    service->release(QStringLiteral("signIn"));
    ASSERT_TRUE(test::waitUntil([&] { return gate->showsContent(); }, 30000));
    waitFor(std::move(signingIn));
    test::processPendingEvents();
    EXPECT_TRUE(gate->showsContent());
    EXPECT_FALSE(gate->blockedView()->isVisible());
    EXPECT_TRUE(gate->content()->isEnabled());
    EXPECT_EQ(titles, QStringList{QStringLiteral("正在登录 Tarnwick")});

    // The panel up again: it says what is happening now, at once and after
    // the turn.
    waitFor(workspace->suspendForAuthentication());
    ASSERT_FALSE(gate->showsContent());
    EXPECT_EQ(gate->titleLabel()->text(), QStringLiteral("工作区已暂停"));
    test::processPendingEvents();
    EXPECT_EQ(gate->shownStage(), Gate::Stage::paused);
    EXPECT_EQ(gate->titleLabel()->text(), QStringLiteral("工作区已暂停"));
    EXPECT_TRUE(gate->openSettingsButton()->isVisible());
    EXPECT_FALSE(gate->cancelButton()->isVisible());
    workspace->resumeFromSuspension();
}

TEST_F(WorkspaceGateTest, CancelSignInFromThePanelEndsTheBrowserFlow)
{
    makeGate(true);
    gate->show();
    service->hold(QStringLiteral("signIn"));
    waitFor(store->prepareService());
    auto signingIn = store->signIn(false);
    ASSERT_TRUE(test::waitUntil([&] { return service->isWaiting(QStringLiteral("signIn")); }, 30000));
    ASSERT_TRUE(gate->cancelButton()->isVisible());
    gate->cancelButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return phase() == DesktopAccountPhase::guest; }, 30000));
    ASSERT_TRUE(test::waitUntil([&] { return gate->showsContent(); }, 30000));
    EXPECT_FALSE(store->authentication().session());
    service->releaseAll();
    waitFor(std::move(signingIn));
}

TEST_F(WorkspaceGateTest, ABlockedWorkspaceKeepsThePanelUpInEveryPhase)
{
    makeGate(true);
    gate->show();
    suspensionFails = true;
    EXPECT_ANY_THROW(waitFor(workspace->suspendForAuthentication()));
    ASSERT_EQ(workspace->access(), DesktopAccountStorageAccess::blocked);
    EXPECT_FALSE(gate->showsContent());
    EXPECT_EQ(gate->shownStage(), Gate::Stage::paused);
    // Reopening is refused while blocked, and the panel stays.
    workspace->resumeFromSuspension();
    test::processPendingEvents();
    EXPECT_FALSE(gate->showsContent());
}

TEST_F(WorkspaceGateTest, ADeletionWithoutAnswerKeepsThePanelUpUntilASignOut)
{
    makeGate(true);
    gate->show();
    waitFor(store->prepareService());
    waitFor(store->signIn(false));
    ASSERT_EQ(phase(), DesktopAccountPhase::authenticatedLocked);
    ASSERT_TRUE(test::waitUntil([&] { return gate->showsContent(); }, 30000));

    service->hold(QStringLiteral("deleteAccount"));
    auto deleting = store->deleteAccount();
    ASSERT_TRUE(test::waitUntil([&] { return service->isWaiting(QStringLiteral("deleteAccount")); }, 30000));
    service->release(QStringLiteral("deleteAccount"), std::make_exception_ptr(CloudAccountDeletionError()));
    waitFor(std::move(deleting));
    ASSERT_TRUE(store->deletionOutcomeUnknown());
    // Whatever the access and the phase say now, the panel stays.
    test::processPendingEvents();
    EXPECT_FALSE(gate->showsContent());
    EXPECT_FALSE(store->guestWorkspaceAvailable());

    // A sign-out that ends signed out clears it and reopens the workspace.
    waitFor(store->signOut());
    EXPECT_TRUE(store->authentication().isSignedOut());
    EXPECT_FALSE(store->deletionOutcomeUnknown());
    EXPECT_TRUE(test::waitUntil([&] { return gate->showsContent(); }, 30000));
}

TEST_F(WorkspaceGateTest, RendersThePanelInBothAppearances)
{
    makeGate(true);
    gate->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(gate));
    waitFor(workspace->suspendForAuthentication());
    ASSERT_FALSE(gate->showsContent());
    test::processPendingEvents();
    // The message wraps in its 380 points and shows every line.
    test::expectNoSqueezedLabels(gate);
    EXPECT_GT(gate->messageLabel()->height(), gate->titleLabel()->height());
    QImage pictures[2];
    int index = 0;
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        const QString name = QStringLiteral("workspace-gate-paused-%1")
                                 .arg(scheme == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light"));
        test::renderSheet(gate, QStringLiteral("account"), name, scheme);
        // The appearance as the desktop sets it: the scheme and its palette.
        const QPalette original = gate->palette();
        setForcedColorScheme(gate, scheme);
        gate->setPalette(DesktopAppearance::palette(scheme));
        QImage picture(gate->size(), QImage::Format_ARGB32);
        gate->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        setForcedColorScheme(gate, std::nullopt);
        gate->setPalette(original);
        // The title and the button are drawn in the panel's middle.
        const QWidget* panel = gate->titleLabel()->parentWidget();
        const QRect title = gate->titleLabel()->geometry().translated(panel->mapTo(gate, QPoint()));
        const QRgb middle = picture.pixel(title.center().x(), title.top() - 2);
        EXPECT_GT(test::paintedShare(picture, middle, title, 24), 0.02) << "the title is drawn";
        const QRect column = gate->accountColumn()->geometry();
        EXPECT_FALSE(test::colorsClose(picture.pixel(column.center().x(), column.center().y()),
                                       picture.pixel(title.center().x(), gate->height() - 4), 2))
            << "the column is set off from the panel";
        pictures[index++] = picture;
    }
    EXPECT_NE(pictures[0], pictures[1]);
    workspace->resumeFromSuspension();
}

TEST(WorkspaceGateWithoutService, AStoreWithoutAccountServiceNeverHidesTheContent)
{
    DesktopAccountLifecycleHooks hooks;
    hooks.invalidateAuthority = [] {};
    hooks.finishSuspension = []() -> QCoro::Task<void> { co_return; };
    hooks.resumeGuest = [] {};
    DesktopAccountWorkspaceCoordinator workspace(std::move(hooks));
    DesktopPersonalAccountStore store(workspace, {});
    auto* content = new QWidget;
    Gate gate(store, content, {});
    waitFor(store.prepareService());
    EXPECT_EQ(store.authentication().phase(), DesktopAccountPhase::unavailable);
    EXPECT_TRUE(gate.showsContent());
    EXPECT_EQ(gate.blockedView(), nullptr);
}

} // namespace
} // namespace tw
