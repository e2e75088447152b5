// The sidebar's account card over a real personal account store and
// account coordinator, the account service scripted: what it shows in each
// state the store passes through, what its buttons start, and how it draws
// in both appearances.
#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountAvatar.h"
#include "design/ColorScheme.h"
#include "design/SheetRenderSupport.h"
#include "design/TW.h"
#include "shell/SettingsRouter.h"
#include "shell/views/DesktopSidebarAccountCard.h"
#include "support/HeldAccountService.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace tw {
namespace {

using test::HeldAccountService;
using Card = DesktopSidebarAccountCard;

// Workspace, store and card form a chain in which each takes a reference to the one before, so
// they are built in that order and taken down in reverse. The service is shared with the store,
// which lets a test hold one of its calls and look at the card in between.
class SidebarAccountCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hooks do nothing and finish at once, so suspending and resuming the workspace never
        // waits for anything outside the test.
        DesktopAccountLifecycleHooks hooks;
        hooks.invalidateAuthority = [] {};
        hooks.finishSuspension = []() -> QCoro::Task<void> { co_return; };
        hooks.resumeGuest = [] {};
        workspace = std::make_unique<DesktopAccountWorkspaceCoordinator>(std::move(hooks));
        DesktopPersonalAccountStore::Options options;
        // The lambda holds its own share of the service, while the fixture's pointer remains the
        // handle for holding, releasing and counting calls.
        options.makeService = [service = service] { return test::handOver(service); };
        // Reports that no session is remembered, so the tests start signed out.
        options.hasRememberedAccountSession = [] { return falseTask(); };
        store = std::make_unique<DesktopPersonalAccountStore>(*workspace, std::move(options));
        card = std::make_unique<Card>(*store, router, [this] { ++opened; });
        // The card stands in no layout, so it gets its size by hand: 250 wide and as high as its
        // own hint.
        card->resize(250, card->sizeHint().height());
    }
    void TearDown() override
    {
        // Held calls are released first and the events processed while the store still exists, so
        // what was waiting can finish against living objects. The second round of events, after
        // the resets, handles what the destruction left in the queue.
        service->releaseAll();
        test::processPendingEvents();
        card.reset();
        store.reset();
        workspace.reset();
        test::processPendingEvents();
    }
    static QCoro::Task<bool> falseTask() { co_return false; }

    DesktopAccountPhase phase() const { return store->authentication().phase(); }
    bool waitForPhase(DesktopAccountPhase wanted)
    {
        // The 30000 is an upper limit for slow machines; the wait ends as soon as the phase is
        // reached.
        return test::waitUntil([&] { return phase() == wanted; }, 30000);
    }
    // isVisibleTo() tells whether the part would be visible if the card were. Most tests never
    // show the card, and isVisible() would then be false for every part.
    bool shows(QWidget* part) const { return part->isVisibleTo(card.get()); }

    std::shared_ptr<HeldAccountService> service = std::make_shared<HeldAccountService>();
    std::unique_ptr<DesktopAccountWorkspaceCoordinator> workspace;
    std::unique_ptr<DesktopPersonalAccountStore> store;
    DesktopSettingsRouter router;
    int opened = 0;
    std::unique_ptr<Card> card;
};

TEST_F(SidebarAccountCardTest, ACardNotOnScreenSaysWhatTheStoreSaysWhenShownOrAsked)
{
    ASSERT_FALSE(card->isVisible());
    // The labels are fetched as children and not through the card's accessors, so reading their
    // texts below does not ask the card for anything.
    auto* title = card->findChild<QLabel*>(QStringLiteral("accountCardTitle"));
    auto* progress = card->findChild<QLabel*>(QStringLiteral("accountCardProgress"));
    ASSERT_NE(title, nullptr);
    ASSERT_NE(progress, nullptr);

    // A browser sign-in starts while the card is not on screen.
    service->hold(QStringLiteral("signIn"));
    // The service has to be ready before signIn() is called directly on the store; the card's own
    // button, used in the next test, takes care of that step itself.
    waitFor(store->prepareService());
    // The task is kept and awaited only after the release further down. Awaiting it here would
    // never return, because the call is held.
    auto signingIn = store->signIn(false);
    ASSERT_TRUE(test::waitUntil([&] { return service->isWaiting(QStringLiteral("signIn")); }, 30000));

    // Shown: from its first paint it says what the store says now.
    card->show();
    // No events are processed between show() and this line, so the texts must have been brought up
    // to date while showing and not by a later update.
    EXPECT_EQ(title->text(), QStringLiteral("正在登录"));
    EXPECT_EQ(progress->text(), QStringLiteral("请在浏览器中完成登录"));
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(card->shown(), Card::presentation(Card::inputsOf(*store)));
    EXPECT_TRUE(card->cancelButton()->isVisible());

    // Off screen again, then signed in: asked, it answers with the store's
    // state at once.
    card->hide();
    service->release(QStringLiteral("signIn"));
    ASSERT_TRUE(waitForPhase(DesktopAccountPhase::authenticatedLocked));
    waitFor(std::move(signingIn));
    // The expected value is computed afresh from the store, so the comparison fails if the card
    // still answers with what it showed before it was hidden.
    EXPECT_EQ(card->shown(), Card::presentation(Card::inputsOf(*store)));
    EXPECT_EQ(card->titleLabel()->text(), store->statusText());
    EXPECT_FALSE(shows(card->progressRow()));
    EXPECT_FALSE(shows(card->signInRow()));
}

TEST_F(SidebarAccountCardTest, FollowsTheStoreFromSignedOutThroughTheBrowserToSignedIn)
{
    // No service yet: the sign-in row, enabled; the symbol in the avatar.
    ASSERT_EQ(phase(), DesktopAccountPhase::unavailable);
    EXPECT_TRUE(shows(card->signInRow()));
    EXPECT_FALSE(shows(card->progressRow()));
    EXPECT_TRUE(card->signInButton()->isEnabled());
    EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("未登录"));
    EXPECT_EQ(card->subtitleLabel()->text(), QStringLiteral("登录后使用官方 AI"));
    EXPECT_EQ(card->avatar()->shownInitial(), std::nullopt);
    EXPECT_EQ(card->profileButton()->toolTip(), QStringLiteral("账号"));
    EXPECT_EQ(card->settingsButton()->toolTip(), QStringLiteral("设置 (Ctrl+,)"));
    EXPECT_EQ(card->signInButton()->objectName(), QStringLiteral("account.sidebar-login"));
    EXPECT_EQ(card->profileButton()->objectName(), QStringLiteral("account.sidebar-profile"));

    // 登录 from `unavailable`: the service is prepared, then the browser
    // sign-in starts and waits for the user.
    service->hold(QStringLiteral("signIn"));
    card->signInButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return service->isWaiting(QStringLiteral("signIn")); }, 30000));
    EXPECT_EQ(phase(), DesktopAccountPhase::authenticating);
    EXPECT_FALSE(shows(card->signInRow()));
    EXPECT_TRUE(shows(card->progressRow()));
    EXPECT_EQ(card->progressLabel()->text(), QStringLiteral("请在浏览器中完成登录"));
    EXPECT_TRUE(shows(card->cancelButton()));
    EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("正在登录"));

    // Set while the sign-in is still held, before any answer can carry a name. The leading blanks
    // make the avatar's letter depend on more than the first character.
    service->displayName = QStringLiteral("  wang li");
    service->release(QStringLiteral("signIn"));
    ASSERT_TRUE(waitForPhase(DesktopAccountPhase::authenticatedLocked));
    // Reaching the phase is not enough: the identity is waited for separately, so that the title
    // and the avatar's letter are compared after it has arrived.
    ASSERT_TRUE(test::waitUntil([&] { return store->authentication().identitySummary().has_value(); }, 30000));
    // Signed in: no second row, the title's letter, the devices tooltip.
    EXPECT_FALSE(shows(card->signInRow()));
    EXPECT_FALSE(shows(card->progressRow()));
    EXPECT_EQ(card->titleLabel()->text(), store->statusText());
    EXPECT_EQ(card->subtitleLabel()->text(), QStringLiteral("账号与设备"));
    EXPECT_EQ(card->avatar()->shownInitial(), DesktopAccountAvatar::initial(store->statusText()));
    EXPECT_TRUE(card->avatar()->shownInitial().has_value());
    EXPECT_EQ(card->profileButton()->toolTip(), QStringLiteral("账号与设备"));
    // One click led to exactly one sign-in, although the service had to be prepared in between,
    // and it did not take the registration path.
    EXPECT_EQ(service->calls(QStringLiteral("signIn")), 1);
    EXPECT_EQ(service->calls(QStringLiteral("registerAccount")), 0);
}

TEST_F(SidebarAccountCardTest, RegisterOpensTheSignUpFlowAndCancelEndsIt)
{
    service->hold(QStringLiteral("registerAccount"));
    card->registerButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return service->isWaiting(QStringLiteral("registerAccount")); }, 30000));
    EXPECT_EQ(service->calls(QStringLiteral("signIn")), 0);
    ASSERT_TRUE(shows(card->cancelButton()));

    // The user gives up in the card: the sign-in ends with a sign-out.
    card->cancelButton()->click();
    ASSERT_TRUE(waitForPhase(DesktopAccountPhase::guest));
    EXPECT_FALSE(store->authentication().session());
    EXPECT_TRUE(shows(card->signInRow()));
    EXPECT_TRUE(card->signInButton()->isEnabled());
    EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("未登录"));
}

TEST_F(SidebarAccountCardTest, TheProfileAndTheGearOpenTheAccountWindowOnTheirPages)
{
    // Starts on a page that neither button leads to, so the selection checked after each click
    // must come from that click.
    router.setSelection(DesktopSettingsDestination::about);
    card->profileButton()->click();
    EXPECT_EQ(router.selection(), DesktopSettingsDestination::account);
    // The callback handed to the card counts the openings: one after the profile, two after the
    // gear, so no click opens the window twice.
    EXPECT_EQ(opened, 1);
    card->settingsButton()->click();
    EXPECT_EQ(router.selection(), DesktopSettingsDestination::general);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(card->settingsButton()->accessibleName(), QStringLiteral("打开设置"));
}

TEST_F(SidebarAccountCardTest, ASignalThatChangesNothingShownLeavesTheCardAlone)
{
    // Counting changes catches an update that writes the same values again, which comparing the
    // texts would not notice.
    const int before = card->presentationChanges();
    // The foreground is no value of the card.
    store->setForeground(true);
    store->setForeground(false);
    // Emitted by hand with nothing changed in the store, so the card has to compare values instead
    // of trusting the signal.
    Q_EMIT store->changed();
    EXPECT_EQ(card->presentationChanges(), before);
    // A workspace that rests disables the buttons: one change.
    waitFor(workspace->suspendForAuthentication());
    // The count must grow by exactly one here, which also shows that the signals above left no
    // late update behind.
    EXPECT_FALSE(card->signInButton()->isEnabled());
    EXPECT_EQ(card->presentationChanges(), before + 1);
    workspace->resumeFromSuspension();
    EXPECT_TRUE(card->signInButton()->isEnabled());
}

// The card drawn over the sidebar's backdrop in one appearance.
QImage drawnCard(Card& card, ColorScheme scheme)
{
    setForcedColorScheme(&card, scheme);
    card.show();
    QImage image(card.size(), QImage::Format_ARGB32);
    image.fill(TW::canvasSolid().resolve(scheme));
    // DrawChildren without DrawWindowBackground leaves the card's own window background out, so
    // pixels that nothing paints keep the backdrop colour. The painted shares measured below
    // depend on that.
    card.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST_F(SidebarAccountCardTest, RendersItsStatesInBothAppearances)
{
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        const QRgb backdrop = TW::canvasSolid().resolve(scheme).rgb();
        const QImage signedOut = drawnCard(*card, scheme);
        // The header (avatar and texts) and the buttons' row are drawn.
        const QRect header(10, 10, card->width() - 20, 32);
        EXPECT_GT(test::paintedShare(signedOut, backdrop, header), 0.1);
        // geometry() is relative to the row's parent, so the parent's position is added to get
        // coordinates within the drawn image. This holds as long as that parent sits directly in
        // the card.
        const QRect buttons = card->signInRow()->geometry().translated(card->signInRow()->parentWidget()->pos());
        EXPECT_GT(test::paintedShare(signedOut, backdrop, buttons), 0.2);
        test::renderSheet(card.get(), QStringLiteral("shell"),
                          QStringLiteral("account-card-signed-out-%1")
                              .arg(scheme == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light")),
                          scheme);
    }
    // Both images have the same size and format, so a difference can lie only in the pixels, which
    // shows that the appearance reaches the drawing.
    EXPECT_NE(drawnCard(*card, ColorScheme::light), drawnCard(*card, ColorScheme::dark));

    // The browser's progress row draws where the buttons were.
    service->hold(QStringLiteral("signIn"));
    card->signInButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return service->isWaiting(QStringLiteral("signIn")); }, 30000));
    const QImage browsing = drawnCard(*card, ColorScheme::dark);
    const QRgb dark = TW::canvasSolid().resolve(ColorScheme::dark).rgb();
    const QRect progress = card->progressRow()->geometry().translated(card->progressRow()->parentWidget()->pos());
    EXPECT_GT(test::paintedShare(browsing, dark, progress), 0.05);
    EXPECT_NE(browsing, drawnCard(*card, ColorScheme::light));
}

} // namespace
} // namespace tw
