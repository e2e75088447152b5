// The account in use through the program as it starts (TarnwickApp), the
// fake cloud service and the OpenID peer behind it: what an outage of the
// service does to a remembered session and to the notices, what a session
// the service ended does, and the sign-in that meets a stale installation.
#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountSyncSection.h"
#include "account/views/DesktopPersonalAccountView.h"
#include "account/views/DesktopAccountWorkspaceGate.h"
#include "app/TarnwickApp.h"
#include "app/integration/FakeCloudDeployment.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudText.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "shell/views/DesktopSidebarAccountCard.h"
#include "shell/views/DesktopVaultWindow.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerSidebar.h"
#include "shell/SettingsRouter.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tw {
namespace {

using test::FakeCloudFixture;
using Phase = DesktopAccountPhase;

const QString kCapabilitiesRoute = QStringLiteral("/v1/account/capabilities");
const QString kOutageNotice = cloudLocalized("暂时无法连接账号服务，本机登录仍保留，稍后自动重试。本机资料仍可使用。");

class AccountOutageAppTest : public ::testing::Test, protected test::FakeCloudApp {
protected:
    void SetUp() override
    {
        if (auto missing = startCloud())
            TW_SKIP_MISSING_PEER(missing->toStdString());
    }
    void TearDown() override { stopApp(); }

    // A start of the program with this computer's keyring and settings, up
    // to the end of its launch task (the service prepared, a remembered
    // session restored or not).
    void startApp(std::shared_ptr<SecretStore> keyring = nullptr, std::shared_ptr<SettingsStore> settings = nullptr)
    {
        operations.clear();
        app.reset();
        app = std::make_unique<TarnwickApp>(settings ? settings : defaults, keyring ? keyring : secrets, options());
        app->showMainWindow();
        ASSERT_TRUE(test::waitUntil([this] { return app->launchTaskFinished(); }, limitMs))
            << "the launch task did not end";
    }

    DesktopPersonalAccountStore& store() { return app->personalAccount(); }
    Phase phase() { return store().authentication().phase(); }
    bool waitForPhase(Phase wanted, int ms = limitMs)
    {
        return test::waitUntil([&] { return phase() == wanted; }, ms);
    }
    DesktopSidebarAccountCard& card()
    {
        auto* shown = qobject_cast<DesktopSidebarAccountCard*>(app->mainWindow().sidebar()->accountCard());
        EXPECT_NE(shown, nullptr);
        return *shown;
    }
    TarnwickAccountSession signIn()
    {
        EXPECT_TRUE(store().canSignIn());
        run(store().signIn(false));
        EXPECT_EQ(phase(), Phase::authenticatedLocked) << stub->failure().toStdString();
        return store().authentication().session().value_or(TarnwickAccountSession{});
    }
    // The service answers the account's capabilities again.
    void serviceBack()
    {
        cloud.clearKnobs();
        cloud.answerWith(QStringLiteral("GET"), kCapabilitiesRoute, 200, capabilities);
    }

    std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>();
};

TEST_F(AccountOutageAppTest, AnOutageAtStartKeepsTheRememberedSessionAndRetries)
{
    struct Case {
        const char* name;
        std::function<void(FakeCloudFixture&)> fail;
    };
    const Case cases[] = {
        {"capabilities failing",
         [](FakeCloudFixture& cloud) {
             cloud.answerWith(QStringLiteral("GET"), kCapabilitiesRoute, 503, R"({"error":"unavailable"})");
         }},
        {"token endpoint failing",
         [](FakeCloudFixture& cloud) {
             cloud.answerWith(QStringLiteral("POST"), QStringLiteral("/tarnwick-auth/*"), 502, "bad gateway",
                              QStringLiteral("text/plain"));
             cloud.answerWith(QStringLiteral("GET"), kCapabilitiesRoute, 200, capabilities);
         }},
    };
    startApp();
    const TarnwickAccountSession signedIn = signIn();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        cloud.clearKnobs();
        item.fail(cloud);
        startApp();

        // Not signed out: the session stays remembered, the card says the
        // service cannot be reached and offers "重试" alone.
        EXPECT_EQ(phase(), Phase::guest);
        EXPECT_TRUE(store().isRestoreDeferred());
        EXPECT_EQ(store().authentication().notice(), kOutageNotice);
        EXPECT_TRUE(waitFor(app->hasRememberedAccountSession()));
        EXPECT_EQ(card().shown().title, QStringLiteral("账号服务暂时无法连接"));
        EXPECT_EQ(card().shown().subtitle, QStringLiteral("登录仍保留，稍后自动重试"));
        EXPECT_EQ(card().shown().primaryTitle, QStringLiteral("重试"));
        EXPECT_FALSE(card().shown().offersRegister);
        EXPECT_TRUE(app->mainWindowGate().showsContent()) << "the local data stays usable";

        // It tries again by itself (5 s later) and still finds the service
        // down.
        cloud.resetCounts();
        ASSERT_TRUE(test::waitUntil(
            [&] {
                return cloud.requestCount(QStringLiteral("POST"), QStringLiteral("/tarnwick-auth/*"))
                           + cloud.requestCount(QStringLiteral("GET"), kCapabilitiesRoute)
                       > 0;
            },
            30000));
        ASSERT_TRUE(test::waitUntil([&] { return !store().isRestoring() && phase() == Phase::guest; }, limitMs));
        EXPECT_TRUE(store().isRestoreDeferred());

        // The service answers again: "重试" restores the same session at once.
        serviceBack();
        ASSERT_TRUE(card().signInButton()->isEnabled());
        card().signInButton()->click();
        ASSERT_TRUE(waitForPhase(Phase::authenticatedLocked, 30000));
        EXPECT_EQ(store().authentication().session(), signedIn);
        EXPECT_FALSE(store().isRestoreDeferred());
        EXPECT_EQ(stub->openCount(), 1) << "no new browser sign-in";
    }
}

TEST_F(AccountOutageAppTest, AWholeServiceOutageAtStartShowsTheSessionUnreachableAndRestoresItWhenBack)
{
    // The whole service out, its sign-in documents included: the service
    // cannot even be prepared at start.
    struct Case {
        const char* name;
        std::function<void(FakeCloudFixture&)> fail;
    };
    const Case cases[] = {
        {"no answer", [](FakeCloudFixture& cloud) { cloud.stall(QStringLiteral("*"), QStringLiteral("/*")); }},
        {"503 everywhere",
         [](FakeCloudFixture& cloud) {
             cloud.answerWith(QStringLiteral("*"), QStringLiteral("/*"), 503, R"({"error":"unavailable"})");
         }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        secrets = std::make_shared<MemorySecretStore>();
        serviceBack();
        startApp();
        const TarnwickAccountSession signedIn = signIn();
        const int browserSignIns = stub->openCount();
        app.reset();
        item.fail(cloud);
        startApp();

        // Shown as a session that cannot be reached, not as signed out.
        EXPECT_TRUE(store().isRestoreDeferred());
        EXPECT_TRUE(store().authentication().isSignedOut());
        EXPECT_EQ(store().accountNotice(), kOutageNotice);
        EXPECT_EQ(card().shown().title, QStringLiteral("账号服务暂时无法连接"));
        EXPECT_EQ(card().shown().subtitle, QStringLiteral("登录仍保留，稍后自动重试"));
        EXPECT_EQ(card().shown().primaryTitle, QStringLiteral("重试"));
        EXPECT_FALSE(card().shown().offersRegister);
        EXPECT_TRUE(waitFor(app->hasRememberedAccountSession()));
        EXPECT_TRUE(app->mainWindowGate().showsContent()) << "the local data stays usable";

        // The service answers again: the session comes back by itself,
        // without a press and without a new browser sign-in.
        serviceBack();
        ASSERT_TRUE(waitForPhase(Phase::authenticatedLocked)) << int(phase());
        EXPECT_EQ(store().authentication().session(), signedIn);
        EXPECT_FALSE(store().isRestoreDeferred());
        EXPECT_EQ(stub->openCount(), browserSignIns);
        EXPECT_EQ(card().shown().primaryTitle, QString());
        app.reset();
    }
}

// Calls back at every paint of the object it watches.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(std::function<void()> painted) : painted_(std::move(painted)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> painted_;
};

// The service frozen at start (no answer to anything): a remembered session
// is never shown as signed out. Until the keyring said whether a session is
// remembered (a moment) the card names no state; from then on it shows the
// restore while the service is connected, until the launch finds the
// service unreachable.
TEST_F(AccountOutageAppTest, ARememberedSessionShowsAsRestoringFromTheFirstFrameOfAFrozenStart)
{
    startApp();
    signIn();
    app.reset();
    cloud.stall(QStringLiteral("*"), QStringLiteral("/*"));

    app = std::make_unique<TarnwickApp>(defaults, secrets, options());
    std::vector<DesktopSidebarAccountCard::Presentation> frames;
    PaintWatch watch([&] { frames.push_back(card().shown()); });
    card().installEventFilter(&watch);
    app->showMainWindow();
    ASSERT_TRUE(test::waitUntil([this] { return app->launchTaskFinished(); }, limitMs));
    card().removeEventFilter(&watch);

    ASSERT_FALSE(frames.empty()) << "the card was never painted";
    bool restoring = false;
    for (const DesktopSidebarAccountCard::Presentation& frame : frames) {
        EXPECT_NE(frame.title, QStringLiteral("未登录")) << frame.progressText.toStdString();
        restoring = restoring || frame.progressText == QStringLiteral("正在恢复登录…");
    }
    EXPECT_TRUE(restoring) << "no frame showed the restore";
    EXPECT_EQ(card().shown().title, QStringLiteral("账号服务暂时无法连接"));
    EXPECT_TRUE(store().isRestoreDeferred());
}

TEST_F(AccountOutageAppTest, OnlyAnAnswerThatEndsTheSessionSignsOutAtStart)
{
    struct Case {
        const char* name;
        std::function<void(FakeCloudFixture&, const TarnwickAccountSession&)> end;
    };
    const Case cases[] = {
        {"refresh token refused", [](FakeCloudFixture& cloud, const TarnwickAccountSession&) { cloud.peer().revoke(); }},
        {"this computer revoked",
         [](FakeCloudFixture& cloud, const TarnwickAccountSession& session) { cloud.revokeDevice(session.deviceID); }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        secrets = std::make_shared<MemorySecretStore>();
        startApp();
        QSignalSpy reported(&store().authentication(), &DesktopAccountCoordinator::presenceUpdated);
        const TarnwickAccountSession signedIn = signIn();
        // The program is closed first: the session ends while it is not
        // running (a running one may notice at its next presence update and
        // sign out there, leaving nothing to restore). Its first presence
        // report, sent just after the sign-in, is answered before: one
        // still under way as the program closes would meet the ended
        // session and forget the remembered one.
        ASSERT_TRUE(test::waitUntil([&] { return !reported.isEmpty(); }, limitMs)) << "no presence report";
        app.reset();
        item.end(cloud, signedIn);
        startApp();
        EXPECT_EQ(phase(), Phase::guest);
        EXPECT_FALSE(store().isRestoreDeferred());
        EXPECT_EQ(store().authentication().notice(), cloudLocalized("无法恢复账号，请重新登录。"));
        EXPECT_FALSE(waitFor(app->hasRememberedAccountSession()));
        EXPECT_EQ(card().shown().primaryTitle, QStringLiteral("登录"));
        // The next sign-in goes through in one pass, on a fresh device
        // where the old one is revoked.
        const TarnwickAccountSession again = signIn();
        EXPECT_EQ(again.subject, signedIn.subject);
    }
}

TEST_F(AccountOutageAppTest, TheFirstSignInAfterARevocationOrADeletionElsewhereGoesThrough)
{
    // Revoked while signed out: the stale installation is replaced within
    // the same sign-in.
    startApp();
    const TarnwickAccountSession first = signIn();
    run(store().signOut());
    ASSERT_EQ(phase(), Phase::guest);
    cloud.revokeDevice(first.deviceID);
    const TarnwickAccountSession second = signIn();
    EXPECT_NE(second.deviceID, first.deviceID);
    EXPECT_EQ(store().authentication().notice(),
              cloudLocalized("已登录，保险库尚未解锁。游客资料保留在本机，尚未导入或同步。"));

    // The account deleted on another computer (its own keyring and
    // settings) while this one was away.
    app.reset();
    {
        auto otherKeyring = std::make_shared<MemorySecretStore>();
        auto otherSettings = test::makeTemporarySettings();
        startApp(otherKeyring, otherSettings);
        signIn();
        run(store().deleteAccount());
        ASSERT_TRUE(store().authentication().isSignedOut())
            << store().authentication().notice().value_or(QString()).toStdString();
        app.reset();
    }
    startApp();
    ASSERT_EQ(phase(), Phase::guest) << "the deleted account's session does not restore";
    const TarnwickAccountSession third = signIn();
    EXPECT_NE(third.accountID, second.accountID) << "a new account";
}

TEST_F(AccountOutageAppTest, ASignInWithoutTheCapabilitiesAnswerSaysWhatFailed)
{
    startApp();
    cloud.clearKnobs();
    cloud.answerWith(QStringLiteral("GET"), kCapabilitiesRoute, 404, R"({"error":"not_found"})");
    run(store().signIn(false));
    EXPECT_EQ(phase(), Phase::guest);
    EXPECT_GE(stub->openCount(), 1) << "the browser round trip went through";
    EXPECT_EQ(cloud.requestCount(QStringLiteral("POST"), QStringLiteral("/v1/devices")), 1) << "a device enrolled";
    EXPECT_EQ(store().authentication().notice(),
              cloudLocalized("浏览器登录已完成，但账号服务未返回账号功能信息，登录未完成。请稍后重试；本机资料未迁移。"));
    EXPECT_EQ(card().shown().subtitle, QStringLiteral("登录未完成，打开账号查看原因"));
}

TEST_F(AccountOutageAppTest, ThePresenceOutageNoticeEndsWhenTheServiceAnswersAgain)
{
    startApp();
    const TarnwickAccountSession session = signIn();
    run(store().authentication().refreshDevices());
    ASSERT_EQ(store().authentication().devices().size(), 1);
    const QString presence = QStringLiteral("/v1/devices/{id}/presence");
    cloud.answerWith(QStringLiteral("POST"), presence, 503, R"({"error":"unavailable"})");
    store().setForeground(true);
    const QString outage = cloudLocalized("暂时无法更新设备在线状态；未执行数据同步。");
    ASSERT_TRUE(test::waitUntil([&] { return store().authentication().notice() == outage; }, 30000));

    // The account page's sync row says the same, not an earlier state.
    app->settingsRouter().select(DesktopSettingsDestination::account);
    TarnwickSettingsView& window = app->showSettingsWindow();
    ASSERT_NE(window.currentPage(), nullptr);
    auto* page = window.currentPage()->findChild<DesktopPersonalAccountView*>();
    ASSERT_NE(page, nullptr);
    ASSERT_NE(store().cloudSync(), nullptr);
    const QString unreachable = QStringLiteral("暂时无法连接账号服务，未执行数据同步");
    EXPECT_TRUE(test::waitUntil([&] { return page->sync()->statusLabel()->text().startsWith(unreachable); }, 30000))
        << page->sync()->statusLabel()->text().toStdString();

    serviceBack();
    // One heartbeat later the notice is gone and the device list read again.
    cloud.resetCounts();
    ASSERT_TRUE(test::waitUntil([&] { return !store().authentication().notice(); }, 30000));
    EXPECT_FALSE(page->sync()->statusLabel()->text().startsWith(unreachable));
    EXPECT_TRUE(test::waitUntil(
        [&] { return cloud.requestCount(QStringLiteral("GET"), QStringLiteral("/v1/device-directory")) >= 1; }, 10000));
    EXPECT_EQ(phase(), Phase::authenticatedLocked);
    EXPECT_EQ(store().authentication().session(), session);
}

TEST_F(AccountOutageAppTest, TheVaultWindowHoldsOneContentThroughARevocationAndTheNextSignIn)
{
    startApp();
    const TarnwickAccountSession first = signIn();
    DesktopVaultWindow& window = app->showVaultWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto shownContents = [&] {
        QStringList shown;
        for (QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!child->isVisible())
                continue;
            if (auto* placeholder = qobject_cast<ContentUnavailableView*>(child))
                shown.append(placeholder->title());
            else if (qobject_cast<DesktopVaultUnlockView*>(child))
                shown.append(QStringLiteral("vault"));
        }
        return shown;
    };
    // Signed in, the open window shows the vault without the account page.
    ASSERT_TRUE(test::waitUntil([&] { return window.unlockView() != nullptr; }, 30000));
    EXPECT_EQ(shownContents(), QStringList{QStringLiteral("vault")});

    // Revoked elsewhere: signed out, the window asks for a sign-in, once.
    store().setForeground(true);
    cloud.revokeDevice(first.deviceID);
    ASSERT_TRUE(waitForPhase(Phase::guest, 40000)) << int(phase());
    test::turnEventLoop();
    EXPECT_EQ(shownContents(), QStringList{QStringLiteral("请先登录账号")});

    // Signed in again: the vault of the new session alone, and the device
    // list is the new session's.
    const TarnwickAccountSession second = signIn();
    ASSERT_TRUE(test::waitUntil([&] { return window.unlockView() != nullptr; }, 30000));
    test::turnEventLoop();
    EXPECT_EQ(shownContents(), QStringList{QStringLiteral("vault")});
    EXPECT_EQ(window.placeholder(), nullptr);
    QStringList deviceIDs;
    for (const CloudDevice& device : store().authentication().devices())
        deviceIDs.append(device.id);
    EXPECT_TRUE(deviceIDs.contains(second.deviceID)) << deviceIDs.join(u',').toStdString();
    EXPECT_FALSE(deviceIDs.contains(first.deviceID));
}

TEST_F(AccountOutageAppTest, ARevokedComputerIsSignedOutAtOnceKeepingItsData)
{
    startApp();
    const TarnwickAccountSession session = signIn();
    store().setForeground(true);
    cloud.revokeDevice(session.deviceID);
    // The next heartbeat finds it; the cleanup needs nothing of the service.
    ASSERT_TRUE(waitForPhase(Phase::guest, 40000)) << int(phase());
    EXPECT_EQ(store().operationNotice(),
              QStringLiteral("账号会话已失效或此电脑已被移出账号，已退出登录。本机资料仍保留，可重新登录。"));
    EXPECT_TRUE(app->mainWindowGate().showsContent());
    EXPECT_EQ(card().shown().primaryTitle, QStringLiteral("登录"));
}

} // namespace
} // namespace tw
