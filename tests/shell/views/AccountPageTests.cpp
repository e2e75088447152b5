// The account page of the settings window over the real personal account
// store (scripted account service, real coordinators), driven offscreen:
// what each phase shows, the device rows (the badge only for the exact
// device ID, the online dot, the last-seen time), the rename sheet that
// hands the typed name to the store, the revocation and deletion that ask
// first, the blocked workspace's banner and the retry of the service's
// connection; pictures of the phases in both appearances
// (<build>/render/account/).
#include "account/views/DesktopAccountAvatar.h"
#include "account/views/DesktopAccountDevicesSection.h"
#include "account/views/DesktopPersonalAccountView.h"
#include "design/DesignTestSupport.h"
#include "design/SheetRenderSupport.h"
#include "design/TW.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "shell/views/AccountPageSupport.h"
#include "shell/views/settings/AccountSettingsPage.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/SettingsPageContext.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace tw {
namespace {

using test::AccountPageHarness;
using test::pageDevice;
using Phase = DesktopAccountPhase;

// The page as the settings window builds it, shown.
struct AccountPage {
    // The context carries a bare pointer to the harness's store, so tests declare the harness
    // first and it outlives the page. Showing the page also starts the preparation of the service.
    explicit AccountPage(AccountPageHarness& harness, bool show = true) : page(DesktopSettingsDestination::account)
    {
        SettingsPageContext context;
        context.account = harness.store.get();
        view = buildAccountPage(page, context);
        page.resize(760, 1100);
        if (show) {
            page.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&page));
        }
    }
    // isVisibleTo() asks whether the widget would be seen with the page shown, so the answer does
    // not hang on the window itself. A null widget counts as not shown.
    bool shows(const QWidget* widget) const { return widget && widget->isVisibleTo(&page); }

    SettingsFormPage page;
    DesktopPersonalAccountView* view = nullptr;
};

QList<CloudDevice> threeDevices()
{
    // The first device was last seen 310 seconds ago, which is five whole minutes with ten seconds
    // over. The text stays at five minutes for another 50 seconds, so a slow run does not change
    // it.
    return {
        pageDevice(QStringLiteral("desktop-2"), QStringLiteral("办公室工作站"), QStringLiteral("linux"), false,
                   QDateTime::currentDateTimeUtc().addSecs(-5 * 60 - 10)),
        // This computer's ID exactly; no name, on "ios".
        pageDevice(QStringLiteral("device-1"), QString(), QStringLiteral("ios"), true),
        // The same ID in other letters is another device.
        pageDevice(QStringLiteral("DEVICE-1"), QStringLiteral("  "), QStringLiteral("iOS"), true),
    };
}

void signInWithDevices(AccountPageHarness& harness)
{
    // The answers are scripted before the sign-in, so whatever the store loads on its own already
    // gets them. The two reloads then run to their end, so the list and the name are in the store
    // on return.
    harness.service->deviceList = threeDevices();
    harness.service->userName = QStringLiteral("lin.chen");
    harness.signIn();
    harness.reloadDevices();
    harness.reloadIdentity();
}

// Walks through the phases in a table: each case names the way to its phase and which parts of the
// page must then be visible.
TEST(AccountPage, EachPhaseShowsItsCardAndSections)
{
    struct Case {
        const char* name;
        AccountPageHarness::Factory factory;
        // Called after the page is shown and the preparation has ended, to go from there to the
        // phase under test.
        std::function<void(AccountPageHarness&)> reach;
        Phase phase;
        const char* subtitle;
        bool signInRow;
        // Looked at only when the sign-in row is shown; in the other cases its value has no
        // effect.
        bool signInEnabled;
        bool authenticating;
        bool signedInSections;
        bool retry;
    };
    const char* guest = "使用官方 AI，额度在你的设备间通用。本机服务器、模型和对话不会自动上传。";
    // The first two cases share a phase but differ on the page. With no factory there is nothing
    // to retry, so the sign-in row is disabled and no retry is offered. With a factory that
    // failed, the row stays enabled and the retry button appears.
    const Case cases[] = {
        {"unavailable without a service", AccountPageHarness::Factory::none, [](AccountPageHarness&) {},
         Phase::unavailable, "账号服务暂不可用，本机功能不受影响。", true, false, false, false, false},
        {"unavailable after a failed preparation", AccountPageHarness::Factory::failing, [](AccountPageHarness&) {},
         Phase::unavailable, guest, true, true, false, false, true},
        {"guest", AccountPageHarness::Factory::service, [](AccountPageHarness&) {}, Phase::guest, guest, true, true,
         false, false, false},
        {"authenticating", AccountPageHarness::Factory::service, [](AccountPageHarness& h) { h.startSignIn(); },
         Phase::authenticating, guest, false, false, true, false, false},
        {"signed in", AccountPageHarness::Factory::service, [](AccountPageHarness& h) { signInWithDevices(h); },
         Phase::authenticatedLocked, "已登录 · 官方 AI 额度跟随此账号", false, false, false, true, false},
    };
    // Each case gets its own harness and page, so no state carries over from one phase to the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountPageHarness harness(c.factory);
        AccountPage page(harness);
        // Showing the page prepares the service (when there is one).
        EXPECT_TRUE(test::waitUntil([&] { return !harness.store->isPreparingService(); }, 30000));
        c.reach(harness);
        // The page follows the store through queued events; without this the labels could still
        // show the previous phase.
        test::processPendingEvents();
        DesktopPersonalAccountView& view = *page.view;
        // Stops the test here on a wrong phase, since the checks below would only repeat that one
        // mistake.
        ASSERT_EQ(harness.store->authentication().phase(), c.phase);
        EXPECT_EQ(view.subtitleLabel()->text(), QString::fromUtf8(c.subtitle));
        EXPECT_EQ(page.shows(view.signInRow()), c.signInRow);
        if (c.signInRow) {
            EXPECT_EQ(view.signInRow()->isEnabled(), c.signInEnabled);
        }
        // The consent text belongs to the sign-in row and has to come and go with it.
        EXPECT_EQ(page.shows(view.consentCaption()), c.signInRow);
        EXPECT_EQ(page.shows(view.authenticatingRow()), c.authenticating);
        EXPECT_EQ(page.shows(view.retryConnectionButton()), c.retry);
        EXPECT_EQ(page.shows(view.detailsSection()), c.signedInSections);
        EXPECT_EQ(page.shows(view.devicesSection()), c.signedInSections);
        EXPECT_EQ(page.shows(view.signOutSection()), c.signedInSections);
        // The sync section shows in every phase (AccountSyncSectionTests).
        EXPECT_TRUE(page.shows(view.syncSection()));
        // Neither a blocked workspace nor a running account change occurs in these cases, so their
        // parts must stay hidden throughout.
        EXPECT_FALSE(page.shows(view.bannerSection()));
        EXPECT_FALSE(page.shows(view.mutatingRow()));
        if (c.phase == Phase::authenticatedLocked) {
            EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("lin.chen"));
            // The initial is the first letter of the name in upper case: "lin.chen" gives "L".
            EXPECT_EQ(view.avatar()->shownInitial(), QStringLiteral("L"));
            EXPECT_TRUE(page.shows(view.userNameRow()));
            EXPECT_EQ(view.userNameValue()->text(), QStringLiteral("lin.chen"));
            EXPECT_EQ(view.accountIDValue()->text(), harness.service->session.accountID);
            EXPECT_TRUE(view.signOutButton()->isEnabled());
            EXPECT_TRUE(view.deleteAccountButton()->isEnabled());
        } else {
            EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("登录 Tarnwick 账号"));
            // While signed out the avatar has no initial at all, which is not the same as an empty
            // one. This also holds while the browser sign-in is under way.
            EXPECT_FALSE(view.avatar()->shownInitial().has_value());
        }
        // The sign-in is still held at its gate during these checks; the harness's destructor lets
        // it go.
        if (c.authenticating) {
            EXPECT_EQ(view.authenticatingText()->text(), QStringLiteral("请在浏览器中完成登录…"));
            EXPECT_TRUE(page.shows(view.cancelSignInButton()));
        }
    }
}

// The factory fails each time, so its call count shows the attempts: 1 from showing the page, 2
// from the button and 3 from showing the page again.
TEST(AccountPage, RetryingTheConnectionPreparesTheServiceAgain)
{
    AccountPageHarness harness(AccountPageHarness::Factory::failing);
    AccountPage page(harness);
    // The count rises before the factory throws, so the count alone would be reached too early.
    // The second condition waits until the store has taken in the failure.
    ASSERT_TRUE(test::waitUntil([&] { return harness.factoryCalls == 1 && !harness.store->isPreparingService(); },
                                30000));
    test::processPendingEvents();
    ASSERT_TRUE(page.shows(page.view->retryConnectionButton()));
    // A failed preparation leaves the notice empty; the retry button is what shows that something
    // can be done.
    EXPECT_EQ(page.view->noticeLabel()->text(), QString());
    // Identifies the current attempt. It has to change within the click itself, before any event
    // is processed.
    const QUuid before = page.view->preparationAttempt();
    page.view->retryConnectionButton()->click();
    EXPECT_NE(page.view->preparationAttempt(), before);
    EXPECT_TRUE(test::waitUntil([&] { return harness.factoryCalls == 2 && !harness.store->isPreparingService(); },
                                30000));
    // Leaving the page and coming back prepares it once more.
    page.page.hide();
    page.page.show();
    EXPECT_TRUE(test::waitUntil([&] { return harness.factoryCalls == 3; }, 30000));
}

// The test does not open the gate. The held sign-in is released by the scripted invalidate(),
// which makes it fail with a CancellationError, and the store must treat that as a return to
// guest.
TEST(AccountPage, CancellingTheBrowserSignInReturnsToTheSignInRow)
{
    AccountPageHarness harness;
    AccountPage page(harness);
    harness.startSignIn();
    test::processPendingEvents();
    ASSERT_TRUE(page.shows(page.view->cancelSignInButton()));
    page.view->cancelSignInButton()->click();
    EXPECT_TRUE(test::waitUntil([&] { return harness.store->authentication().phase() == Phase::guest; }, 30000));
    // The phase changes in the store first; the rows are switched when the queued events have run.
    test::processPendingEvents();
    EXPECT_TRUE(page.shows(page.view->signInRow()));
    EXPECT_FALSE(page.shows(page.view->authenticatingRow()));
}

// Checks the rows against three devices chosen for their edge cases, then a list without this
// computer, and last an empty list.
TEST(AccountPage, DeviceRowsFollowTheListWithTheBadgeOnlyForThisExactDevice)
{
    AccountPageHarness harness;
    AccountPage page(harness);
    signInWithDevices(harness);
    test::processPendingEvents();
    // These row pointers are used for the first list only. After each reload below the rows are
    // fetched again, since a new list may bring new rows.
    const QList<DesktopAccountDeviceRow*> rows = page.view->devices()->rows();
    ASSERT_EQ(rows.size(), 3);
    struct Expected {
        const char* id;
        const char* name;
        const char* symbol;
        bool badge;
        const char* status;
        bool online;
    };
    // The 310 seconds since the first device was seen become five minutes. The second device's
    // empty name is replaced by the placeholder, and its platform "ios" gets the phone symbol. The
    // third differs from it only in letter case, in both ID and platform, so it gets no badge and
    // the desktop symbol.
    const Expected expected[] = {
        {"desktop-2", "办公室工作站", "desktopcomputer", false, "离线 · 5 分钟前", false},
        {"device-1", "未命名设备", "iphone", true, "在线", true},
        // A name of spaces is shown as it is; "iOS" is not "ios".
        {"DEVICE-1", "  ", "desktopcomputer", false, "在线", true},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].id);
        const DesktopAccountDeviceRow& row = *rows[i];
        EXPECT_EQ(row.device().id, QString::fromUtf8(expected[i].id)) << "the service's order";
        EXPECT_EQ(row.shownName(), QString::fromUtf8(expected[i].name));
        EXPECT_EQ(row.platformSymbol(), QString::fromUtf8(expected[i].symbol));
        EXPECT_EQ(row.showsThisDeviceBadge(), expected[i].badge);
        EXPECT_EQ(row.statusText(), QString::fromUtf8(expected[i].status));
        // The expected color is resolved with the row's own scheme, so the comparison holds in
        // light and dark appearance alike.
        EXPECT_EQ(row.dotColor(), expected[i].online ? TW::positive().resolve(row.scheme())
                                                     : TW::inkSecondary().withOpacity(0.4).resolve(row.scheme()));
        // Built from the name as shown, so the menu of a nameless device is announced with the
        // placeholder and not with an empty name.
        EXPECT_EQ(row.menuButton()->accessibleName(), QStringLiteral("管理设备：") + QString::fromUtf8(expected[i].name));
        EXPECT_TRUE(row.menuButton()->isEnabled());
    }
    EXPECT_FALSE(page.shows(page.view->devices()->emptyLabel()));

    // No session matching any row: no badge at all; an empty list says so.
    harness.service->deviceList = {pageDevice(QStringLiteral("other"), QStringLiteral("平板"), QStringLiteral("ios"),
                                              false)};
    // The new script has no effect until the store asks for the list again.
    harness.reloadDevices();
    test::processPendingEvents();
    ASSERT_EQ(page.view->devices()->rows().size(), 1);
    EXPECT_FALSE(page.view->devices()->rows()[0]->showsThisDeviceBadge());
    // This device has no last-seen time, so the status is the bare word for offline, with no
    // separator or time after it.
    EXPECT_EQ(page.view->devices()->rows()[0]->statusText(), QStringLiteral("离线"));
    harness.service->deviceList.clear();
    harness.reloadDevices();
    test::processPendingEvents();
    EXPECT_TRUE(page.view->devices()->rows().isEmpty());
    EXPECT_TRUE(page.shows(page.view->devices()->emptyLabel()));
    // An empty list can still be reloaded, or a device added elsewhere would not appear.
    EXPECT_TRUE(page.view->devices()->reloadButton()->isEnabled());

    // The header's button reloads.
    const int before = harness.service->count(QStringLiteral("devices"));
    // Compared with the count just before the click, because the earlier reloads are counted too.
    // One click must ask for the list once.
    page.view->devices()->reloadButton()->click();
    EXPECT_TRUE(test::waitUntil([&] { return harness.service->count(QStringLiteral("devices")) == before + 1; }, 30000));
}

// Takes the rename sheet through its three endings: a name that is saved, a name that the store
// refuses, and a dismissal.
TEST(AccountPage, RenameSendsTheTypedNameThroughTheStoreWhichTrimsIt)
{
    AccountPageHarness harness;
    AccountPage page(harness);
    signInWithDevices(harness);
    test::processPendingEvents();
    DesktopPersonalAccountView& view = *page.view;
    // Used for the first rename only. A rename may change the rows, so they are looked up again
    // further down.
    DesktopAccountDeviceRow* office = view.devices()->rows().at(0);

    office->renameAction()->trigger();
    ASSERT_NE(view.renameSheet(), nullptr);
    ASSERT_TRUE(view.renamingDevice().has_value());
    // The sheet starts with the current name, which is why the field is cleared before anything is
    // typed.
    EXPECT_EQ(view.renameField()->text(), QStringLiteral("办公室工作站"));
    view.renameField()->clear();
    QTest::keyClicks(view.renameField(), QStringLiteral("  Studio 2  "));
    // The view keeps the text exactly as typed, spaces included. The service later receives
    // "Studio 2", so the trimming happens on the way through the store.
    EXPECT_EQ(view.deviceName(), QStringLiteral("  Studio 2  "));
    // Return saves; the sheet closes before the rename starts.
    QTest::keyClick(view.renameSheet(), Qt::Key_Return);
    EXPECT_EQ(view.renameSheet(), nullptr);
    EXPECT_FALSE(view.renamingDevice().has_value());
    // The rename runs after the sheet has closed, so it has to be waited for. The assertion also
    // guards the calls to back().
    ASSERT_TRUE(test::waitUntil([&] { return !harness.service->renames.empty(); }, 30000));
    EXPECT_EQ(harness.service->renames.back().first, QStringLiteral("desktop-2"));
    EXPECT_EQ(harness.service->renames.back().second, QStringLiteral("Studio 2"));

    // An empty name: the sheet closes and the store's refusal is the notice.
    view.devices()->rows().at(1)->renameAction()->trigger();
    ASSERT_NE(view.renameSheet(), nullptr);
    EXPECT_TRUE(view.renameField()->text().isEmpty()) << "a device without a name starts empty";
    QTest::keyClicks(view.renameField(), QStringLiteral("   "));
    // Saves without a key press. The three spaces trim to nothing, which is below the minimum of
    // one character.
    view.saveRename();
    EXPECT_TRUE(test::waitUntil([&] { return view.noticeLabel()->text() == QStringLiteral("请输入 1–64 个字符的设备名称，不包含控制字符。"); },
                                30000));
    EXPECT_TRUE(page.shows(view.noticeLabel()));
    // Still the one rename from before: the refused name did not reach the service.
    EXPECT_EQ(harness.service->renames.size(), 1u);

    // Dismissed with Escape: nothing is renamed; the typed name stays until
    // the next rename sets it.
    view.devices()->rows().at(0)->renameAction()->trigger();
    view.renameField()->clear();
    // Replaces the name that the sheet filled in, so the check after Escape can tell the typed
    // draft from the device's own name.
    view.renameField()->setText(QStringLiteral("草稿"));
    QTest::keyClick(view.renameSheet(), Qt::Key_Escape);
    EXPECT_EQ(view.renameSheet(), nullptr);
    EXPECT_FALSE(view.renamingDevice().has_value());
    EXPECT_EQ(view.deviceName(), QStringLiteral("草稿"));
    // Gives a rename started by mistake the chance to reach the service; otherwise the unchanged
    // count would prove nothing.
    test::processPendingEvents();
    EXPECT_EQ(harness.service->renames.size(), 1u);
}

// Holds a rename halfway and checks which controls are locked meanwhile and that they come back
// afterwards.
TEST(AccountPage, AnOperationInProgressDisablesTheMenusAndTheDeletion)
{
    AccountPageHarness harness;
    AccountPage page(harness);
    signInWithDevices(harness);
    // Has to be set before the rename starts, because updateDevice() looks for the gate when it
    // runs.
    harness.service->updateGate = std::make_shared<test::PageGate>();
    DesktopPersonalAccountView& view = *page.view;
    // Uses the view's own methods in place of the menu and the keyboard, since the sheet itself is
    // not what is tested here.
    view.beginRename(harness.service->deviceList.at(0));
    view.setDeviceName(QStringLiteral("新名字"));
    view.saveRename();
    ASSERT_TRUE(test::waitUntil([&] { return harness.store->isMutatingAccount(); }, 30000));
    test::processPendingEvents();
    EXPECT_TRUE(page.shows(view.mutatingRow()));
    // A running change locks the deletion and the device menus. Signing out and reloading the list
    // stay possible, so a slow service does not trap the user.
    EXPECT_FALSE(view.deleteAccountButton()->isEnabled());
    EXPECT_TRUE(view.signOutButton()->isEnabled());
    EXPECT_TRUE(view.devices()->reloadButton()->isEnabled());
    for (DesktopAccountDeviceRow* row : view.devices()->rows())
        EXPECT_FALSE(row->menuButton()->isEnabled());
    // One operation has reached the service and is held there, so the state checked above is that
    // of a rename truly in progress.
    EXPECT_EQ(harness.service->updateGate->waiting(), 1);
    // Resumes the rename inside this call. What the store does after it may take further events,
    // hence the wait.
    harness.service->updateGate->open();
    EXPECT_TRUE(test::waitUntil([&] { return !harness.store->isMutatingAccount(); }, 30000));
    test::processPendingEvents();
    EXPECT_FALSE(page.shows(view.mutatingRow()));
    for (DesktopAccountDeviceRow* row : view.devices()->rows())
        EXPECT_TRUE(row->menuButton()->isEnabled());
}

// Opens the confirmation twice, first to cancel it and then to accept it, and watches what the
// service gets.
TEST(AccountPage, RevocationAsksFirstAndClosesBeforeItStarts)
{
    AccountPageHarness harness;
    AccountPage page(harness);
    signInWithDevices(harness);
    test::processPendingEvents();
    DesktopPersonalAccountView& view = *page.view;

    view.devices()->rows().at(0)->revokeAction()->trigger();
    ASSERT_NE(view.revokeSheet(), nullptr);
    // Set while the sheet is open and cleared by either answer; it tells which device the question
    // is about.
    EXPECT_EQ(view.revokingDeviceID(), QStringLiteral("desktop-2"));
    // The sheet's buttons are found by object name, so renaming them there would make this lookup
    // return null.
    auto* sheet = view.revokeSheet()->findChild<QAbstractButton*>(QStringLiteral("confirmCancel"));
    ASSERT_NE(sheet, nullptr);
    sheet->click();
    EXPECT_EQ(view.revokeSheet(), nullptr);
    EXPECT_FALSE(view.revokingDeviceID().has_value());
    // A revocation sent in spite of the cancel would need events to reach the service, so these
    // are run before checking that nothing came.
    test::processPendingEvents();
    EXPECT_TRUE(harness.service->revoked.isEmpty());

    view.devices()->rows().at(0)->revokeAction()->trigger();
    ASSERT_NE(view.revokeSheet(), nullptr);
    view.revokeSheet()->findChild<QAbstractButton*>(QStringLiteral("confirmAction"))->click();
    // Checked directly after the click with no events in between: the sheet is gone before the
    // service has answered.
    EXPECT_EQ(view.revokeSheet(), nullptr);
    EXPECT_FALSE(view.revokingDeviceID().has_value());
    // Compares the whole list, so a second revocation or one for another device would fail as
    // well.
    EXPECT_TRUE(test::waitUntil([&] { return harness.service->revoked == QStringList{QStringLiteral("desktop-2")}; },
                                30000));
}

// A revocation this computer could not write into the vault (its vault
// holds no keys here) is named under the devices until it is written.
TEST(AccountPage, ARevocationNotYetInTheVaultIsNamedUnderTheDevices)
{
    // With the second argument true, opening the vault session throws VaultKeyError::locked(). The
    // account service can still revoke a device, but the vault cannot record it.
    AccountPageHarness harness(AccountPageHarness::Factory::service, true);
    AccountPage page(harness);
    signInWithDevices(harness);
    test::processPendingEvents();
    DesktopPersonalAccountView& view = *page.view;
    // Nothing is owed before the first revocation, so a label that is simply always visible would
    // be caught here.
    EXPECT_FALSE(page.shows(view.devices()->owedRevocationsLabel()));

    // Goes straight to the store, past the confirmation sheet, and waits until the revocation has
    // ended.
    harness.finish(harness.store->revokeDevice(QStringLiteral("desktop-2")));
    test::processPendingEvents();
    ASSERT_TRUE(page.shows(view.devices()->owedRevocationsLabel()));
    // The label has to give the device's name, which a person can recognise, and not its ID.
    EXPECT_TRUE(view.devices()->owedRevocationsLabel()->text().contains(QStringLiteral("办公室工作站")))
        << view.devices()->owedRevocationsLabel()->text().toStdString();
    test::renderSheet(&page.page, QStringLiteral("account"), QStringLiteral("account-owed-revocation"));
}

// The service fails the deletion in a way that leaves open whether the account still exists. The
// page must then block another deletion and say what to do.
TEST(AccountPage, AnUnconfirmedDeletionKeepsTheDeletionDisabled)
{
    AccountPageHarness harness;
    AccountPage page(harness);
    signInWithDevices(harness);
    harness.service->deleteFailure = std::make_exception_ptr(CloudAccountDeletionError::outcomeUnknown());
    DesktopPersonalAccountView& view = *page.view;
    view.deleteAccountButton()->click();
    ASSERT_NE(view.deletionSheet(), nullptr);
    EXPECT_TRUE(view.confirmsDeletion());
    // Lets a deletion that started too early reach the service before the count is checked.
    test::processPendingEvents();
    EXPECT_EQ(harness.service->count(QStringLiteral("deleteAccount")), 0) << "nothing before the confirmation";
    view.deletionSheet()->findChild<QAbstractButton*>(QStringLiteral("confirmAction"))->click();
    EXPECT_FALSE(view.confirmsDeletion());
    // Both conditions are needed. A running operation disables the deletion button too, so
    // checking it before the operation has ended would not show that the unknown outcome keeps it
    // disabled.
    ASSERT_TRUE(test::waitUntil([&] { return harness.store->deletionOutcomeUnknown() && !harness.store->isMutatingAccount(); },
                                30000));
    test::processPendingEvents();
    // One call in all: an unknown outcome is not retried automatically, as the deletion may
    // already have taken place.
    EXPECT_EQ(harness.service->count(QStringLiteral("deleteAccount")), 1);
    EXPECT_FALSE(view.deleteAccountButton()->isEnabled());
    EXPECT_TRUE(page.shows(view.noticeLabel()));
    EXPECT_EQ(view.noticeLabel()->text(), QStringLiteral("注销结果尚未确认，未自动重试。请先退出账号，再检查账号状态。"));
}

// Makes the clean-up of the guest workspace fail during a sign-in, then repairs the cause and
// retries from the banner.
TEST(AccountPage, TheBlockedWorkspaceShowsTheBannerAndItsRetry)
{
    AccountPageHarness harness;
    AccountPage page(harness);
    harness.failSuspension = true;
    // Calls the store directly, because the harness's signIn() expects to end signed in, which a
    // blocked workspace prevents.
    harness.finish(harness.store->signIn(false));
    ASSERT_EQ(harness.workspace->access(), DesktopAccountStorageAccess::blocked);
    test::processPendingEvents();
    DesktopPersonalAccountView& view = *page.view;
    EXPECT_TRUE(page.shows(view.bannerSection()));
    // The retry has to be offered exactly when the store says that the guest workspace is
    // available.
    EXPECT_EQ(view.retryCleanupButton()->isEnabled(), harness.store->guestWorkspaceAvailable());

    // The hook reads this flag when it runs, so clearing it lets the next clean-up succeed without
    // building a new store.
    harness.failSuspension = false;
    // A disabled button would ignore the click and the wait would run out, so the retry is
    // followed only when it is offered.
    if (view.retryCleanupButton()->isEnabled()) {
        view.retryCleanupButton()->click();
        EXPECT_TRUE(test::waitUntil(
            [&] { return harness.workspace->access() != DesktopAccountStorageAccess::blocked; }, 30000));
        test::processPendingEvents();
        EXPECT_FALSE(page.shows(view.bannerSection()));
    }
}

// --- pictures ----------------------------------------------------------------------------------------

class AccountPageRender : public ::testing::TestWithParam<ColorScheme> {
protected:
    // As a member it is in force before the test body builds the page, and it lasts until the page
    // is gone again.
    test::ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

// Draws one picture for each state in the current appearance. The assertion only makes sure that
// the starting phase is reached; how the pictures look is not compared here.
TEST_P(AccountPageRender, ThePhasesThatDiffer)
{
    const QString scheme = GetParam() == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
    // The name becomes part of the file name, and the function takes the harness from the guest
    // phase to the state to be drawn.
    const std::pair<const char*, std::function<void(AccountPageHarness&)>> states[] = {
        {"guest", [](AccountPageHarness&) {}},
        {"authenticating", [](AccountPageHarness& h) { h.startSignIn(); }},
        {"signed-in", [](AccountPageHarness& h) { signInWithDevices(h); }},
        {"deletion-unknown",
         [](AccountPageHarness& h) {
             signInWithDevices(h);
             h.service->deleteFailure = std::make_exception_ptr(CloudAccountDeletionError::outcomeUnknown());
             // Deletes through the store without the confirmation sheet, so that no sheet is open
             // when the page is drawn.
             h.finish(h.store->deleteAccount());
         }},
        {"blocked-workspace",
         [](AccountPageHarness& h) {
             h.failSuspension = true;
             h.finish(h.store->signIn(false));
         }},
    };
    for (const auto& [name, reach] : states) {
        SCOPED_TRACE(name);
        // A new harness for each state, since a blocked workspace or an unknown deletion would
        // otherwise show in the pictures that follow.
        AccountPageHarness harness;
        AccountPage page(harness);
        // Showing the page prepares the service. The state is set up only after that has ended in
        // the guest phase, so the two do not overlap.
        ASSERT_TRUE(test::waitUntil([&] { return harness.store->authentication().phase() == Phase::guest; }, 30000));
        reach(harness);
        test::processPendingEvents();
        // The picture's name joins state and appearance, for example account-page-guest-dark.
        test::renderSheet(&page.page, QStringLiteral("account"),
                          QStringLiteral("account-page-%1-%2").arg(QString::fromUtf8(name), scheme), GetParam());
    }
}

// Five states in two appearances give ten pictures.
INSTANTIATE_TEST_SUITE_P(Appearances, AccountPageRender, ::testing::Values(ColorScheme::light, ColorScheme::dark));

} // namespace
} // namespace tw
