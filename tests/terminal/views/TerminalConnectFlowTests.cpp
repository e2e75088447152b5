// The SSH quick connect of a saved server: the trusted credential opens the
// tab, a missing credential or an unapproved key asks for the login sheet,
// other failures become one alert text, and one quick connect runs at a time.

#include "terminal/views/TerminalConnectFlow.h"

#include "terminal/FakeTerminalTransport.h"
#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/ServerDirectoryStore.h"
#include "ssh/HostTrustTestSupport.h"
#include "ssh/SSHConnectGate.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHPasswordRefusal.h"
#include "support/ContrastSupport.h"
#include "support/TestSupport.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalHomeView.h"
#include "terminal/views/TerminalQuickConnectGrid.h"
#include "terminal/views/TerminalSessionView.h"
#include "terminal/views/TerminalView.h"
#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "design/views/TWSurfaces.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QPixmap>
#include <QAction>
#include <QTest>
#include <QStackedWidget>
#include <QPaintEvent>
#include <QToolButton>
#include <gtest/gtest.h>

#include <QCoroSignal>
#include <QPushButton>
#include <QLabel>
#include <QMessageBox>
#include <QMenu>
#include <QTemporaryDir>
#include <QFile>
#include <QFileDialog>
#include <QElapsedTimer>

#include <cerrno>

using namespace tw;
using tw::test::FakeTerminalTransport;
using tw::test::Gate;
using Credential = KeychainManager::SSHCredentialInfo;

namespace {

// Every call makes a new id, so two servers built with the same arguments are still different
// ones. The default host, port and user match those of credential().
ManagedServer linuxServer(const char* name = "web", const char* host = "10.0.0.5")
{
    ManagedServer s;
    s.id = QUuid::createUuid();
    s.name = QString::fromUtf8(name);
    s.kind = ServerKind::linux;
    s.host = QString::fromUtf8(host);
    s.port = 22;
    s.username = QStringLiteral("ops");
    return s;
}

// The login stored for the default linuxServer(). Tests that change one field, such as the
// password, start from this one.
Credential credential()
{
    Credential c;
    c.host = QStringLiteral("10.0.0.5");
    c.port = 22;
    c.username = QStringLiteral("ops");
    c.password = QStringLiteral("s3cret");
    c.hostPublicKey = QStringLiteral("ssh-ed25519 AAAA");
    return c;
}

// Answers a credential request when the test releases it.
class CredentialGate : public QObject {
    Q_OBJECT
public:
    // The signal resumes the credential request that waits for it; settling afterwards lets the
    // flow carry on, so callers can check the result right away.
    void release() { Q_EMIT released(); Gate::settle(); }
Q_SIGNALS:
    void released();
};

// A fake SSH transport that can say the server refused its password.
class PasswordTransport : public FakeTerminalTransport, public SSHPasswordRefusal {
public:
    bool passwordRefused() const override { return refused; }
    bool refused = false;
};

// The recents have to be in the settings before a workspace is built on them, so they are written
// here. An empty list leaves the key absent, as in new settings.
std::shared_ptr<SettingsStore> settingsWith(const std::vector<RecentTerminalConnection>& recents)
{
    auto settings = test::makeTemporarySettings();
    if (!recents.empty())
        settings->setData(TerminalWorkspaceStore::recentConnectionsKey, json::encodeBytes(recents));
    return settings;
}

// Builds the flow with everything it depends on. The order of the members matters: the flow is
// declared last and destroyed first, while the workspace, directory and services it refers to
// still exist. Tests steer it by changing the plain fields, which are read at the moment of each
// request.
struct FlowFixture {
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    ServerDirectoryStore directory{*settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
    std::vector<std::shared_ptr<FakeTerminalTransport>> transports;
    // Copied into a transport when it is made. Changing it affects the next connection attempt and
    // leaves existing transports alone.
    std::optional<QString> transportFailure;
    // Transports fail as a refused password would.
    bool refusesPassword = false;
    bool transportsOpen = true;
    // factory() runs here while later members are not built yet. That works because its lambda
    // merely keeps this and reads the fields when a connection is made.
    TerminalWorkspaceStore workspace{*settings, factory()};
    // The SSH services behind the flow's default steps (a fake probe, an
    // in-memory keyring); the fixture's own steps replace those defaults.
    test::TrustFixture hostTrust;
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{hostTrust.secrets, revisions};
    // The shared pointer has an empty owner and just carries the address, so it does not delete
    // the trust object. hostTrust owns that and is declared earlier, so it outlives the services.
    SSHServices services{std::shared_ptr<DesktopSSHHostTrust>(std::shared_ptr<void>(), &hostTrust.trust), keychain};

    // What the credential source answers; a request waits for `waiting`
    // when `hold` is set.
    std::function<Credential(const ManagedServer&)> answer = [](const ManagedServer&) { return credential(); };
    bool hold = false;
    CredentialGate waiting;
    // Counted before a held request starts to wait, so tests can tell that a request was made
    // while it is still unanswered.
    int credentialRequests = 0;

    // What a login sheet would have been given. Tests call onConnect to play the user who fills in
    // the sheet.
    struct Login {
        QUuid serverID;
        TerminalConnectFlow::LoginHandler onConnect;
        std::optional<QString> refusedUsername;
    };
    std::vector<Login> logins;
    std::vector<QString> alerts;
    std::vector<QUuid> opened;

    std::unique_ptr<TerminalConnectFlow> flow;

    // Of the overrides only the credential source is used; the login sheet and the alert are
    // always the recording ones below, so no window opens.
    explicit FlowFixture(TerminalConnectFlow::Collaborators overrides = {},
                         const std::vector<RecentTerminalConnection>& recents = {})
        : settings(settingsWith(recents))
    {
        TerminalConnectFlow::Collaborators c;
        // A coroutine, so it takes the server by value: a reference could dangle once the request
        // is suspended. The stop token is ignored, which lets a test deliver a credential after
        // the request has lost its purpose.
        c.credential = [this](ManagedServer server, std::stop_token) -> QCoro::Task<Credential> {
            ++credentialRequests;
            if (hold)
                co_await qCoro(&waiting, &CredentialGate::released);
            co_return answer(server);
        };
        c.presentLogin = [this](QWidget*, const ManagedServer& server, TerminalConnectFlow::LoginHandler handler,
                                std::optional<QString> refused) {
            logins.push_back({server.id, std::move(handler), std::move(refused)});
        };
        c.presentAlert = [this](QWidget*, const QString& text) { alerts.push_back(text); };
        if (overrides.credential)
            c.credential = overrides.credential;
        flow = std::make_unique<TerminalConnectFlow>(workspace, &directory, services, nullptr, std::move(c));
        // The context-free connection is tied to the flow as its sender, so it ends with the flow.
        QObject::connect(flow.get(), &TerminalConnectFlow::sessionOpened,
                         [this](const QUuid& id) { opened.push_back(id); });
    }

    TerminalTransportFactory factory()
    {
        TerminalTransportFactory f;
        // Runs once per connection attempt, also for a reconnect of the same tab. The size of
        // transports therefore counts attempts, while the number of sessions counts tabs.
        f.makeSSH = [this](const ServerEndpoint&, const NativeSSHClient::Credentials&,
                           NativeSSHClient::TerminalEraseMode) -> std::shared_ptr<TerminalTransport> {
            auto transport = std::make_shared<PasswordTransport>();
            transport->failure = transportFailure;
            // Set independently of the failure text, so a test can pair a refusal or an ordinary
            // failure with any wording.
            transport->refused = refusesPassword;
            if (transportsOpen)
                transport->gate->open();
            transports.push_back(transport);
            return transport;
        };
        return f;
    }
};

TEST(TerminalConnectFlow, TrustedCredentialOpensTheServersTabAndClearsTheConnectingState)
{
    FlowFixture f;
    const ManagedServer server = linuxServer();
    // Collects every value the connecting target takes. This catches a missing or repeated change,
    // which a look at the final state would not.
    std::vector<std::optional<QString>> keys;
    QObject::connect(f.flow.get(), &TerminalConnectFlow::connectingTargetIDChanged,
                     [&] { keys.push_back(f.flow->connectingTargetID()); });

    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, server));
    Gate::settle();

    ASSERT_EQ(f.workspace.sessions().size(), 1u);
    const auto session = f.workspace.sessions().front();
    EXPECT_EQ(session->serverID(), server.id);
    EXPECT_EQ(session->state(), TerminalSessionState::connected);
    EXPECT_EQ(f.workspace.selectedSessionID(), session->id());
    EXPECT_EQ(f.opened, std::vector<QUuid>{session->id()});
    // Exactly two changes: the key "ssh:" followed by the server's id when the request starts,
    // then no value when it ends.
    EXPECT_EQ(keys, (std::vector<std::optional<QString>>{QStringLiteral("ssh:") + uuidText(server.id), std::nullopt}));
    EXPECT_EQ(f.flow->selectedServer()->id, server.id);
    EXPECT_TRUE(f.logins.empty());
    EXPECT_TRUE(f.alerts.empty());

    // Opening it again selects the same live tab; no second connection.
    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, server));
    Gate::settle();
    EXPECT_EQ(f.workspace.sessions().size(), 1u);
    // The number of tabs alone would not show a second login on the same tab; the number of
    // transports does.
    EXPECT_EQ(f.transports.size(), 1u);
    EXPECT_FALSE(f.flow->connectingTargetID());
}

TEST(TerminalConnectFlow, OneQuickConnectAtATime)
{
    FlowFixture f;
    // Keeps the first request open, so the following clicks really overlap with it.
    f.hold = true;
    const ManagedServer web = linuxServer("web");
    const ManagedServer db = linuxServer("db", "10.0.0.6");

    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, web));
    // A double click and a click on another server while the first runs.
    EXPECT_FALSE(f.flow->quickConnectSSH(nullptr, web));
    EXPECT_FALSE(f.flow->quickConnectSSH(nullptr, db));
    // The refused clicks must return before they ask for a credential. One request for three
    // clicks shows that they did.
    EXPECT_EQ(f.credentialRequests, 1);

    f.waiting.release();
    ASSERT_EQ(f.workspace.sessions().size(), 1u);
    EXPECT_FALSE(f.flow->connectingTargetID());
    // The flow is free again after the first request has finished, and the server that was turned
    // away can now be opened.
    f.hold = false;
    EXPECT_TRUE(f.flow->quickConnectSSH(nullptr, db));
    Gate::settle();
    EXPECT_EQ(f.workspace.sessions().size(), 2u);
}

TEST(TerminalConnectFlow, NothingStartsWhileConnectionsAreNotAllowed)
{
    FlowFixture f;
    // Blocked before any click: the request is refused in silence, with no credential read, no
    // connecting state and no alert.
    f.workspace.setConnectionsAllowed(false);
    EXPECT_FALSE(f.flow->quickConnectSSH(nullptr, linuxServer()));
    Gate::settle();
    EXPECT_EQ(f.credentialRequests, 0);
    EXPECT_FALSE(f.flow->connectingTargetID());
    EXPECT_TRUE(f.workspace.sessions().empty());
    EXPECT_TRUE(f.alerts.empty());
}

TEST(TerminalConnectFlow, RevokedLeaseOpensNothing)
{
    FlowFixture f;
    f.hold = true;
    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, linuxServer()));
    // The permission goes away between the request and its answer. The credential still arrives
    // with the release, so a check made only at the start would open a tab here.
    f.workspace.revokeConnections();
    f.waiting.release();
    EXPECT_TRUE(f.workspace.sessions().empty());
    EXPECT_FALSE(f.flow->connectingTargetID());
}

// One row of the table below: raise throws from inside the credential request, and login says
// whether the sheet must appear. No row expects both a sheet and an alert.
struct FailureCase {
    const char* name;
    std::function<void()> raise;
    bool login;
    QString alert; // empty: none
};

TEST(TerminalConnectFlow, FailuresBeforeTheTabGoToTheLoginSheetOrAnAlert)
{
    using TrustCase = DesktopSSHHostTrustError::Case;
    // Turns a trust error's case into a function that throws it, to be called later within the
    // flow's own request.
    auto trust = [](TrustCase c) { return [c] { throw DesktopSSHHostTrustError(c); }; };
    const std::vector<FailureCase> cases = {
        {"no stored credential", [] { throw KeychainError::notFound(); }, true, {}},
        {"unapproved key", trust(TrustCase::unapproved), true, {}},
        {"changed key", trust(TrustCase::changed), true, {}},
        {"credential of another key", trust(TrustCase::credentialMismatch), true, {}},
        {"invalid endpoint", trust(TrustCase::invalidEndpoint), false,
         DesktopSSHHostTrustError(TrustCase::invalidEndpoint).userMessage()},
        {"expired challenge", trust(TrustCase::expired), false,
         DesktopSSHHostTrustError(TrustCase::expired).userMessage()},
        {"locked keyring", [] { throw KeychainError::authenticationRequired(); }, false,
         QStringLiteral("无法读取 SSH 凭据：") + KeychainError::authenticationRequired().userMessage()},
        // A network failure of the host check is no failure to read the
        // credential: its own text, without a second prefix.
        {"connection refused", [] { throw SSHConnectionError::fromSocketError(ECONNREFUSED); }, false,
         SSHConnectionError::fromSocketError(ECONNREFUSED).userMessage()},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FlowFixture f;
        // The return after raise() is not reached, as each row throws. The exception leaves
        // through the credential coroutine, as a failing keyring or host check would send it.
        f.answer = [&](const ManagedServer&) -> Credential {
            row.raise();
            return credential();
        };
        const ManagedServer server = linuxServer();
        ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, server));
        Gate::settle();
        EXPECT_TRUE(f.workspace.sessions().empty());
        EXPECT_FALSE(f.flow->connectingTargetID());
        // The server stays selected although no tab was opened, so the page still knows which one
        // the failure is about.
        EXPECT_EQ(f.flow->selectedServer()->id, server.id);
        EXPECT_EQ(f.logins.size(), row.login ? 1u : 0u);
        if (row.login) {
            EXPECT_EQ(f.logins.front().serverID, server.id);
        }
        // With the sheet shown there must be neither an alert nor a stored error text; otherwise
        // both must carry the same text.
        if (row.alert.isEmpty()) {
            EXPECT_TRUE(f.alerts.empty());
            EXPECT_FALSE(f.flow->errorMessage());
        } else {
            EXPECT_EQ(f.alerts, std::vector<QString>{row.alert});
            EXPECT_EQ(f.flow->errorMessage(), row.alert);
        }
    }
}

TEST(TerminalConnectFlow, CredentialFromTheLoginSheetOpensTheTab)
{
    FlowFixture f;
    // No stored credential: this is what brings up the login sheet.
    f.answer = [](const ManagedServer&) -> Credential { throw KeychainError::notFound(); };
    const ManagedServer server = linuxServer();
    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, server));
    Gate::settle();
    ASSERT_EQ(f.logins.size(), 1u);
    // The sheet is open; the page accepts other requests meanwhile.
    EXPECT_FALSE(f.flow->connectingTargetID());

    // Plays the sheet's connect button. The handler must open the tab from the credential it is
    // given, because the stored one still cannot be read.
    waitFor(f.logins.front().onConnect(credential()));
    ASSERT_EQ(f.workspace.sessions().size(), 1u);
    EXPECT_EQ(f.workspace.sessions().front()->serverID(), server.id);
    EXPECT_EQ(f.workspace.sessions().front()->state(), TerminalSessionState::connected);
    EXPECT_EQ(f.opened.size(), 1u);
}

TEST(TerminalConnectFlow, FailedTabShowsItsOwnText)
{
    FlowFixture f;
    // The credential is fine and the transport fails, so unlike the failures above this one
    // happens after a tab exists.
    f.transportFailure = QStringLiteral("connection refused");
    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, linuxServer()));
    Gate::settle();
    ASSERT_EQ(f.workspace.sessions().size(), 1u);
    EXPECT_EQ(f.workspace.sessions().front()->state(), TerminalSessionState::failed);
    // The alert carries the transport's text behind a prefix; the tab remains as failed and can be
    // reconnected.
    EXPECT_EQ(f.alerts, std::vector<QString>{QStringLiteral("终端连接失败：connection refused")});
    EXPECT_FALSE(f.flow->connectingTargetID());
}

// The server refuses the stored password: the login sheet asks for another
// one (with the stored user name) instead of an alert, and what it hands
// back logs in on the same tab.
TEST(TerminalConnectFlow, RefusedStoredPasswordAsksForTheLoginAgain)
{
    FlowFixture f;
    f.transportFailure = SSHConnectionError(SSHConnectionError::Kind::passwordRefused).userMessage();
    // Marks the failure as a refused password on the transport itself, next to the text it fails
    // with.
    f.refusesPassword = true;
    const ManagedServer server = linuxServer();
    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, server));
    Gate::settle();
    ASSERT_EQ(f.workspace.sessions().size(), 1u);
    EXPECT_EQ(f.workspace.sessions().front()->state(), TerminalSessionState::failed);
    EXPECT_TRUE(f.alerts.empty());
    EXPECT_FALSE(f.flow->errorMessage());
    ASSERT_EQ(f.logins.size(), 1u);
    EXPECT_EQ(f.logins.front().serverID, server.id);
    // Filled in because the server turned the login down, so that the sheet can keep the name and
    // ask for the password alone.
    EXPECT_EQ(f.logins.front().refusedUsername, credential().username);
    EXPECT_FALSE(f.flow->connectingTargetID());

    // Mistyped again: the sheet learns the refusal (and keeps nothing).
    Credential typed = credential();
    typed.password = QStringLiteral("typo");
    // The sheet learns the outcome through the handler's task: it has to throw on a failed login.
    // Normal completion would tell the sheet that the login had worked.
    try {
        waitFor(f.logins.front().onConnect(typed));
        ADD_FAILURE() << "a refused login must fail the sheet's connect";
    } catch (const SSHConnectionError& error) {
        EXPECT_EQ(error.kind(), SSHConnectionError::Kind::passwordRefused);
    }

    // Another failure reaches the sheet with the tab's text.
    f.refusesPassword = false;
    // The refusal mark is off now, so the failure must come out as a general error with the
    // prefixed text, not as a refused password.
    f.transportFailure = QStringLiteral("host gone");
    try {
        waitFor(f.logins.front().onConnect(typed));
        ADD_FAILURE() << "a failed tab must fail the sheet's connect";
    } catch (const Error& error) {
        EXPECT_EQ(error.userMessage(), QStringLiteral("终端连接失败：host gone"));
    }

    // All attempts used the same handler, and the tab count of one below shows that they
    // reconnected the existing tab instead of adding more.
    f.transportFailure.reset();
    typed.password = QStringLiteral("right");
    waitFor(f.logins.front().onConnect(typed));
    ASSERT_EQ(f.workspace.sessions().size(), 1u);
    EXPECT_EQ(f.workspace.sessions().front()->state(), TerminalSessionState::connected);
    EXPECT_TRUE(f.alerts.empty());
}

// Through the real gate: a key that changed since it was approved sends the
// user to the login sheet before the stored credential is read.
TEST(TerminalConnectFlow, ChangedHostKeyAsksForTheLoginSheetWithoutReadingTheCredential)
{
    // A trust store and keyring of this test's own, used by the credential source below in place
    // of the fixture's fixed answer.
    test::TrustFixture trust;
    auto settings = test::makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    auto credentials = std::make_shared<MemorySecretStore>();
    KeychainManager keychain{credentials, revisions};
    const ManagedServer server = linuxServer("db", "db.example.net");
    trust.pin(QStringLiteral("db.example.net"), 22, test::hostKeyA().line);
    // The pin holds key A while the host now presents key B. The host name and port are the same,
    // so this is a changed key and not an unknown host.
    trust.probe.setKey(QStringLiteral("db.example.net"), 22, test::hostKeyB().line);
    Credential stored = credential();
    stored.host = QStringLiteral("db.example.net");
    // A readable credential is in place. Without it, a flow that skipped the host check would also
    // end at the login sheet, for lack of a credential.
    credentials->insert(KeychainManager::sshPasswordService, uuidText(server.id), json::encodeBytes(stored));

    TerminalConnectFlow::Collaborators c;
    c.credential = [&](ManagedServer s, std::stop_token stop) -> QCoro::Task<Credential> {
        return trustedSSHCredential(std::move(s), true, trust.trust, keychain, std::move(stop));
    };
    // Declared after the objects its credential source captures by reference, so it is destroyed
    // before them.
    FlowFixture f(c);
    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, server));
    // The gate's keyring reads run on worker threads.
    QElapsedTimer clock;
    clock.start();
    // Worker threads report back through the event loop, so it has to be kept running. The
    // ten-second limit turns a stuck request into a failed check below instead of a hang.
    while (f.flow->connectingTargetID() && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    EXPECT_FALSE(f.flow->connectingTargetID());
    ASSERT_EQ(f.logins.size(), 1u);
    EXPECT_EQ(f.logins.front().serverID, server.id);
    // Zero reads shows the order: the host key is judged first, and a mismatch ends the request
    // before the secret leaves the keyring.
    EXPECT_EQ(credentials->callCount(MemorySecretStore::Operation::read), 0u);
    EXPECT_TRUE(f.workspace.sessions().empty());
    EXPECT_TRUE(f.alerts.empty());
}

// Builds a stored recent connection. The time decides its place in lists ordered by age; a larger
// openedAt is newer.
RecentTerminalConnection recent(const QUuid& serverID, TerminalSessionKind kind, std::optional<QString> node,
                                const char* title = "web", double openedAt = 1000)
{
    RecentTerminalConnection r;
    r.serverID = serverID;
    r.kind = kind;
    r.nodeName = std::move(node);
    r.title = QString::fromUtf8(title);
    r.subtitle = QStringLiteral("ops@10.0.0.5:22 · SSH");
    r.lastOpenedAt = Date::fromReferenceSeconds(openedAt);
    return r;
}

TEST(TerminalConnectFlow, ReopeningARecentChecksItsServerAndKind)
{
    using Kind = TerminalSessionKind;
    // saved: the server is in the directory. allowed: connections are permitted. tabs counts SSH
    // tabs opened by the flow itself, delegated the calls that reach the node shell connector or
    // the Docker opener.
    struct Row {
        const char* name;
        bool saved;
        Kind kind;
        std::optional<QString> node;
        bool allowed;
        QString alert;
        int tabs;
        int delegated;
    };
    const QString unsupported = QStringLiteral("该会话类型尚未在当前版本启用。");
    const std::vector<Row> rows = {
        {"removed server", false, Kind::ssh, {}, true, QStringLiteral("该服务器已从 Tarnwick 中移除。"), 0, 0},
        {"ssh ignores its node", true, Kind::ssh, QStringLiteral("stale"), true, {}, 1, 0},
        {"node shell without node", true, Kind::pveShell, {}, true, QStringLiteral("最近会话缺少 PVE 节点信息。"), 0, 0},
        {"node shell", true, Kind::pveShell, QStringLiteral("pve1"), true, {}, 0, 1},
        {"docker without container", true, Kind::dockerExec, {}, true,
         QStringLiteral("最近会话缺少 Docker 容器信息。"), 0, 0},
        {"docker", true, Kind::dockerExec, QStringLiteral("3f2a"), true, {}, 0, 1},
        {"docker while connections are cut", true, Kind::dockerExec, QStringLiteral("3f2a"), false, {}, 0, 0},
        {"local shell", true, Kind::localShell, {}, true, unsupported, 0, 0},
        {"agent", true, Kind::agent, {}, true, unsupported, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FlowFixture f;
        const ManagedServer server = linuxServer();
        // For an unsaved server the recent still names its id, but the directory cannot find it.
        if (row.saved)
            f.directory.updateServer(server);
        int delegated = 0;
        auto opener = [&](QWidget*, const ManagedServer& s, const RecentTerminalConnection& r) {
            EXPECT_EQ(s.id, server.id);
            EXPECT_EQ(r.nodeName, row.node);
            ++delegated;
        };
        // The node shell's proxy request is withdrawn: nothing opens.
        f.flow->setPVEShellConnector([&](ManagedServer s, QString node) -> QCoro::Task<PVEShellConnectionInfo> {
            EXPECT_EQ(s.id, server.id);
            EXPECT_EQ(node, row.node);
            ++delegated;
            throw CancellationError();
            // Not reached, yet needed: without a co_return the lambda would be an ordinary
            // function that throws when called, instead of a coroutine whose task fails.
            co_return PVEShellConnectionInfo{};
        });
        f.flow->setDockerExecOpener(opener);
        // Set after the openers are installed, so in the row with connections cut the Docker
        // opener is there and must still not be called.
        f.workspace.setConnectionsAllowed(row.allowed);
        f.flow->openRecent(nullptr, recent(server.id, row.kind, row.node));
        Gate::settle();
        EXPECT_EQ(int(f.workspace.sessions().size()), row.tabs);
        // The missing-information rows expect zero, so the node or container has to be checked
        // before the opener is called.
        EXPECT_EQ(delegated, row.delegated);
        if (row.alert.isEmpty())
            EXPECT_TRUE(f.alerts.empty());
        else
            EXPECT_EQ(f.alerts, std::vector<QString>{row.alert});
    }
}

// "重新连接" of a node shell asks the terminal proxy first: meanwhile its tab
// shows as connecting and every other quick connect waits; a failure is the
// tab's and an alert.
TEST(TerminalConnectFlow, NodeShellTabShowsConnectingWhileTheProxyIsAskedFor)
{
    FlowFixture f;
    const ManagedServer server = linuxServer("cluster");
    f.directory.updateServer(server);
    // An empty connection info cannot lead to a working shell. This is a quick way to get an
    // existing node shell tab into the failed state.
    f.workspace.openPVEShell(server, QStringLiteral("pve1"), PVEShellConnectionInfo{}, f.workspace.takeLease());
    ASSERT_EQ(f.workspace.sessions().size(), 1u);
    const auto tab = f.workspace.sessions().front();
    ASSERT_TRUE(test::waitUntil([&] { return tab->state() == TerminalSessionState::failed; }));

    Gate proxy;
    int requests = 0;
    f.flow->setPVEShellConnector([&](ManagedServer, QString) -> QCoro::Task<PVEShellConnectionInfo> {
        ++requests;
        // Holds the proxy request open, so the state in between can be checked.
        co_await qCoro(&proxy, &Gate::opened);
        throw test::FakeError(QStringLiteral("PVE 服务器返回了错误（HTTP 500）"));
    });
    f.flow->reconnect(nullptr, *tab);
    // Already connecting before the proxy has answered, and the old failure text is gone with it.
    EXPECT_EQ(tab->state(), TerminalSessionState::connecting);
    EXPECT_EQ(tab->errorMessage(), std::nullopt);
    EXPECT_EQ(f.flow->connectingTargetID(), TerminalConnectFlow::pveTargetKey(server.id, QStringLiteral("pve1")));
    EXPECT_FALSE(f.flow->quickConnectSSH(nullptr, server));
    // A second reconnect while the first is waiting must not ask the proxy again; the count of one
    // proves it.
    f.flow->reconnect(nullptr, *tab);
    EXPECT_EQ(requests, 1);

    // Opening the gate resumes the waiting coroutine at once, so the failure can be checked on the
    // next line without settling.
    proxy.open();
    EXPECT_EQ(tab->state(), TerminalSessionState::failed);
    // The tab's text has the prefix for a failed terminal connection, while the alert shows the
    // proxy's own message unchanged.
    EXPECT_EQ(tab->errorMessage(), QStringLiteral("终端连接失败：PVE 服务器返回了错误（HTTP 500）"));
    EXPECT_EQ(f.alerts, std::vector<QString>{QStringLiteral("PVE 服务器返回了错误（HTTP 500）")});
    EXPECT_EQ(f.flow->connectingTargetID(), std::nullopt);
}

TEST(TerminalConnectFlow, RecentOfAnAreaWithoutOpenerSaysSo)
{
    FlowFixture f;
    const ManagedServer server = linuxServer();
    f.directory.updateServer(server);
    // The recent names a node, so the alert cannot be about missing information. With no node
    // shell connector installed, the kind counts as unavailable.
    f.flow->openRecent(nullptr, recent(server.id, TerminalSessionKind::pveShell, QStringLiteral("pve1")));
    EXPECT_EQ(f.alerts, std::vector<QString>{QStringLiteral("该会话类型尚未在当前版本启用。")});
}

// The flow's own alert: one box at a time, the newest text in it, and its
// dismissal clears the text so that a later error shows the box again.
TEST(TerminalConnectFlow, OneAlertShowsTheNewestTextAndDismissingItClearsTheText)
{
    FlowFixture f;
    // A second flow without replaced collaborators, so its real alert box appears. The fixture
    // supplies just the workspace, directory and services.
    TerminalConnectFlow flow(f.workspace, &f.directory, f.services);
    const ManagedServer server = linuxServer();
    f.directory.updateServer(server);
    QWidget parent;
    parent.show();
    // Counts visible boxes only, because a dismissed box may remain a child of the parent for a
    // while before it is deleted.
    const auto shownAlerts = [&] {
        QList<QMessageBox*> shown;
        for (QMessageBox* box : parent.findChildren<QMessageBox*>())
            if (box->isVisible())
                shown.append(box);
        return shown;
    };
    const QString removed = QStringLiteral("该服务器已从 Tarnwick 中移除。");
    const QString unsupported = QStringLiteral("该会话类型尚未在当前版本启用。");

    flow.openRecent(&parent, recent(QUuid::createUuid(), TerminalSessionKind::ssh, {}));
    // The second error arrives while the first box is still open: the box must take over the new
    // text, not get a neighbour.
    flow.openRecent(&parent, recent(server.id, TerminalSessionKind::agent, {}));
    auto alerts = shownAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts.front()->text(), unsupported);
    EXPECT_EQ(alerts.front()->windowTitle(), QStringLiteral("终端"));
    EXPECT_EQ(flow.errorMessage(), unsupported);

    ASSERT_EQ(alerts.front()->buttons().size(), 1);
    EXPECT_EQ(alerts.front()->buttons().front()->text(), QStringLiteral("好"));
    alerts.front()->buttons().front()->click();
    // Lets the click's consequences finish, such as deferred deletion, before the boxes are looked
    // up again.
    QCoreApplication::processEvents();
    EXPECT_TRUE(shownAlerts().isEmpty());
    EXPECT_FALSE(flow.errorMessage());

    // The same kind of error as the first one. It would be swallowed if the flow compared it with
    // a text that dismissal had failed to clear.
    flow.openRecent(&parent, recent(QUuid::createUuid(), TerminalSessionKind::ssh, {}));
    alerts = shownAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts.front()->text(), removed);
    EXPECT_EQ(flow.errorMessage(), removed);
}

// --- the terminal home ---------------------------------------------------------

TEST(TerminalHome, EmptyWithoutServersRecentsAndTabs)
{
    FlowFixture f;
    TerminalHomeView home(f.workspace, &f.directory, *f.flow);
    EXPECT_FALSE(home.showsRecentPanel());
    EXPECT_EQ(home.quickConnectGrid()->count(), 0);
    EXPECT_EQ(home.countsText(), QStringLiteral("0 在线 · 0 活动"));
}

TEST(TerminalHome, ListsTheFourNewestRecentsAndReopensThem)
{
    const QUuid serverID = QUuid::createUuid();
    std::vector<RecentTerminalConnection> recents;
    // Six entries with falling times, 900 down to 895, so the first is the newest. The panel shows
    // four, that is 900 to 897.
    for (int i = 0; i < 6; ++i)
        recents.push_back(recent(QUuid::createUuid(), TerminalSessionKind::ssh, std::nullopt, "old", 900 - i));
    // Only the newest entry points to a saved server; clicking the first button opens a tab only
    // if the list begins with that entry.
    recents.front().serverID = serverID;
    FlowFixture f({}, recents);
    ManagedServer server = linuxServer();
    server.id = serverID;
    f.directory.updateServer(server);
    TerminalHomeView home(f.workspace, &f.directory, *f.flow);

    ASSERT_TRUE(home.showsRecentPanel());
    ASSERT_EQ(home.recentButtons().size(), 4);
    // No tab is open yet, so there is nothing to show; the button becomes available once the
    // recent has been reopened.
    EXPECT_FALSE(home.showSessionsButton()->isEnabled());
    home.recentButtons().front()->click();
    Gate::settle();
    ASSERT_EQ(f.workspace.sessions().size(), 1u);
    EXPECT_EQ(f.workspace.sessions().front()->serverID(), serverID);
    EXPECT_EQ(home.countsText(), QStringLiteral("1 在线 · 0 活动"));
    EXPECT_TRUE(home.showSessionsButton()->isEnabled());
}

// A left click at a point of a quick-connect card.
void clickCard(TerminalQuickConnectGrid* grid, const QUuid& serverID, TerminalQuickConnectGrid::Part part)
{
    // An unknown server gives a negative row. The ASSERT leaves just this helper, so the calling
    // test goes on and fails at its own checks.
    const int row = grid->rowOf(serverID);
    ASSERT_GE(row, 0);
    const QPoint at = grid->partRect(row, part).center();
    // Sends a full click to the viewport, which is where an item view receives its mouse events.
    // On release the left button is the cause but no longer held, hence no pressed buttons in that
    // event.
    for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, QPointF(at), grid->viewport()->mapToGlobal(QPointF(at)), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(grid->viewport(), &event);
    }
}

TEST(TerminalHome, CardsFollowReachabilityAndTheConnectingTarget)
{
    using Part = TerminalQuickConnectGrid::Part;
    FlowFixture f;
    // Keeps the connection in its connecting state for as long as the cards are examined.
    f.hold = true;
    ManagedServer web = linuxServer("web");
    ManagedServer down = linuxServer("down", "10.0.0.9");
    ManagedServer fresh = linuxServer("fresh", "10.0.0.10");
    f.directory.updateServer(web);
    f.directory.updateServer(down);
    f.directory.updateServer(fresh);
    f.directory.recordReachability(true, web.id);
    f.directory.recordReachability(false, down.id);
    TerminalHomeView home(f.workspace, &f.directory, *f.flow);
    home.resize(1000, 700);
    home.show();
    // The cards need real positions before a click can be aimed at them, so the window has to be
    // shown first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));

    TerminalQuickConnectGrid* grid = home.quickConnectGrid();
    ASSERT_EQ(grid->count(), 3);
    // Captures grid by reference, so it follows the pointer when that is fetched again below.
    const auto item = [&](const ManagedServer& s) { return grid->itemAt(grid->rowOf(s.id)); };
    EXPECT_TRUE(item(web).canConnect());
    EXPECT_FALSE(item(down).canConnect());
    EXPECT_TRUE(item(fresh).canConnect()); // no result yet counts as reachable

    // A card that cannot connect ignores its button.
    clickCard(grid, down.id, Part::connectButton);
    Gate::settle();
    EXPECT_EQ(f.credentialRequests, 0);

    // Only the connecting card changes: no rows are rebuilt.
    QSignalSpy changed(grid->model(), &QAbstractItemModel::dataChanged);
    // Installed after the first layout, so it sees just the changes caused by the click that
    // follows.
    QSignalSpy reset(grid->model(), &QAbstractItemModel::modelReset);
    clickCard(grid, web.id, Part::connectButton);
    Gate::settle();
    grid = home.quickConnectGrid();
    ASSERT_EQ(grid->count(), 3);
    EXPECT_FALSE(item(web).canConnect());
    EXPECT_EQ(grid->badgeText(grid->rowOf(web.id)), QStringLiteral("连接中…"));
    EXPECT_EQ(grid->badgeColor(grid->rowOf(web.id)), TW::accent().resolve(grid));
    EXPECT_EQ(grid->badgeText(grid->rowOf(fresh.id)), QStringLiteral("SSH"));
    EXPECT_EQ(grid->badgeColor(grid->rowOf(fresh.id)), TW::positive().resolve(grid));
    // One notice, and the two checks after it show that its range starts and ends at the same row.
    // A wider range or a reset would redraw cards that did not change.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.front().at(0).toModelIndex().row(), grid->rowOf(web.id));
    EXPECT_EQ(changed.front().at(1).toModelIndex().row(), grid->rowOf(web.id));
    EXPECT_EQ(reset.count(), 0);
    clickCard(grid, fresh.id, Part::connectButton); // ignored while the first connects
    EXPECT_EQ(f.credentialRequests, 1);

    f.waiting.release();
    Gate::settle();
    // The card is available again once its request has ended: the block came from the running
    // connection, not from its reachability.
    EXPECT_TRUE(home.quickConnectGrid()->itemAt(grid->rowOf(web.id)).canConnect());
    ASSERT_EQ(f.workspace.sessions().size(), 1u);
    EXPECT_EQ(f.workspace.sessions().front()->serverID(), web.id);
}

// The grid's rows are applied a turn after they change; a home shown has
// them at once, so that its first layout and paint draw the cards.
TEST(TerminalHome, AShownHomeHasItsCardsBeforeItsFirstPaint)
{
    FlowFixture f;
    ManagedServer web = linuxServer("web");
    ManagedServer db = linuxServer("db", "10.0.0.9");
    f.directory.updateServer(web);
    f.directory.updateServer(db);
    TerminalHomeView home(f.workspace, &f.directory, *f.flow);
    home.resize(1000, 700);
    // Read without the accessor, which applies what is pending itself.
    auto* grid = home.findChild<TerminalQuickConnectGrid*>();
    ASSERT_NE(grid, nullptr);

    home.show();
    // No event has been processed since show(), so the rows must have been applied by showing the
    // page and not by a later turn of the event loop.
    EXPECT_EQ(grid->count(), 2);

    // Changed while hidden: shown again, the card already says so.
    home.hide();
    f.directory.recordReachability(false, db.id);
    // Gives the changed reachability its turn while the page is hidden; the card's state is then
    // checked directly after the next show().
    QCoreApplication::processEvents();
    home.show();
    ASSERT_EQ(grid->count(), 2);
    EXPECT_FALSE(grid->itemAt(grid->rowOf(db.id)).canConnect());
    EXPECT_TRUE(grid->itemAt(grid->rowOf(web.id)).canConnect());
}

// Shown in a window that is already on screen (as the page switch shows
// it), a home whose cards changed while hidden is painted once, with the
// grid at the width and height it keeps: its layouts, the page's scroll bar
// and the cards' places settle before the first paint, not after it.
TEST(TerminalHome, AHomeShownInAVisibleWindowPaintsItsCardsOnceAtTheirWidth)
{
    FlowFixture f;
    QWidget window;
    window.resize(1100, 700);
    auto* stack = new QStackedWidget(&window);
    stack->setGeometry(window.rect());
    // An empty first page. The stack shows it at the start, so the home added next stays hidden
    // until the switch.
    stack->addWidget(new QWidget);
    auto* home = new TerminalHomeView(f.workspace, &f.directory, *f.flow);
    stack->addWidget(home);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* grid = home->findChild<TerminalQuickConnectGrid*>();
    ASSERT_NE(grid, nullptr);

    // More cards than fit: the page needs its scroll bar.
    for (int i = 0; i < 40; ++i)
        f.directory.updateServer(linuxServer("host", qPrintable(QStringLiteral("10.0.1.%1").arg(i + 1))));
    // Lets everything the 40 new servers set off run while the home is hidden, so that the paints
    // recorded later come from the switch.
    QCoreApplication::processEvents();

    struct Paint {
        QSize grid;
        QRect region;
    };
    // Notes the grid's size and the painted area at every paint. It returns false, so the event
    // goes on and the grid is drawn as usual.
    struct PaintWatch : QObject {
        TerminalQuickConnectGrid* grid;
        std::vector<Paint> paints;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                paints.push_back({grid->size(), static_cast<QPaintEvent*>(event)->rect()});
            return false;
        }
    } watch;
    watch.grid = grid;
    // On the viewport, since an item view paints its content there and not on its outer frame.
    grid->viewport()->installEventFilter(&watch);
    const std::vector<Paint>& paints = watch.paints;
    stack->setCurrentWidget(home);
    // Long enough for the list view's own delayed layout (a tenth of a second).
    QTest::qWait(300);

    ASSERT_EQ(grid->count(), 40);
    // Has to come before the checks that use front(), which is undefined on an empty vector.
    ASSERT_FALSE(paints.empty());
    EXPECT_EQ(paints.size(), 1u);
    // The size at the first paint equals the size after the wait. A scroll bar that appeared later
    // would have narrowed the grid in between.
    EXPECT_EQ(paints.front().grid, grid->size());
    EXPECT_GT(grid->height(), home->height()); // as tall as its rows: the page scrolls
    // The one paint covers all of the visible area, so no card was left to be drawn by a second
    // one.
    EXPECT_EQ(paints.front().region, grid->viewport()->visibleRegion().boundingRect());
}

TEST(TerminalHome, ShowActiveTabsSelectsTheFirstTabAndThePageShowsTheHomeWithoutTabs)
{
    FlowFixture f;
    const ManagedServer a = linuxServer("a");
    const ManagedServer b = linuxServer("b", "10.0.0.6");
    f.directory.updateServer(a);
    f.directory.updateServer(b);
    TerminalWorkspaceView page(f.workspace, nullptr);
    auto* home = new TerminalHomeView(f.workspace, &f.directory, *f.flow);
    page.setHomeView(home);
    EXPECT_TRUE(page.showsEmptyState());

    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, a));
    Gate::settle();
    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, b));
    Gate::settle();
    ASSERT_EQ(f.workspace.sessions().size(), 2u);
    EXPECT_FALSE(page.showsEmptyState());
    // The tab opened last is selected, which makes the jump back to the first one below a visible
    // change.
    EXPECT_EQ(f.workspace.selectedSessionID(), f.workspace.sessions()[1]->id());

    home->showFirstSession();
    EXPECT_EQ(f.workspace.selectedSessionID(), f.workspace.sessions()[0]->id());

    // Takes the front tab each time because closing removes it from the list; iterating over the
    // list while it shrinks would not work.
    while (!f.workspace.sessions().empty())
        f.workspace.close(*f.workspace.sessions().front());
    Gate::settle();
    EXPECT_TRUE(page.showsEmptyState());
}

TEST(TerminalHome, NewTerminalShortcutOpensTheMenuAtTheHomeAndOverATerminal)
{
    FlowFixture f;
    const ManagedServer a = linuxServer("a");
    f.directory.updateServer(a);
    TerminalWorkspaceView page(f.workspace, nullptr);
    auto* home = new TerminalHomeView(f.workspace, &f.directory, *f.flow);
    page.setHomeView(home);
    page.resize(900, 600);
    page.show();

    QAction* action = page.newTerminalAction();
    ASSERT_TRUE(action);
    EXPECT_EQ(action->shortcuts(), (QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_T),
                                                         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T)}));
    QMenu* menu = home->newTerminalButton()->menu();
    // At the home the action opens the button's own menu. The same menu is expected again later,
    // when a terminal covers the home.
    action->trigger();
    EXPECT_TRUE(menu->isVisible());
    ASSERT_FALSE(menu->actions().isEmpty());
    menu->close();

    // Over a terminal, Ctrl+T goes to the remote program and Ctrl+Shift+T
    // reaches the page's action.
    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, a));
    Gate::settle();
    ASSERT_FALSE(page.showsEmptyState());
    TerminalView* terminal = page.currentSessionView()->terminalView();
    // Qt sends this event to the focused widget before it looks for a shortcut. Accepting it
    // claims the key as ordinary input, so Ctrl+T goes to the terminal and triggers no action.
    QKeyEvent plain(QEvent::ShortcutOverride, Qt::Key_T, Qt::ControlModifier);
    QCoreApplication::sendEvent(terminal, &plain);
    EXPECT_TRUE(plain.isAccepted());
    QKeyEvent shifted(QEvent::ShortcutOverride, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    // Cleared first, so that an accepted state afterwards could come from the terminal alone. Left
    // ignored, the key is free for the page's shortcut.
    shifted.ignore();
    QCoreApplication::sendEvent(terminal, &shifted);
    EXPECT_FALSE(shifted.isAccepted());
    // Triggers the action directly, standing in for the key combination that the terminal has just
    // let pass.
    action->trigger();
    EXPECT_TRUE(menu->isVisible());
    menu->close();
    while (!f.workspace.sessions().empty())
        f.workspace.close(*f.workspace.sessions().front());
    Gate::settle();
}

TEST(TerminalHome, RendersItsCardsInBothAppearances)
{
    FlowFixture f;
    ManagedServer down = linuxServer("db-02", "10.0.0.9");
    f.directory.updateServer(linuxServer("web-01"));
    f.directory.updateServer(down);
    f.directory.recordReachability(false, down.id);
    TerminalHomeView home(f.workspace, &f.directory, *f.flow);
    home.resize(1000, 520);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
    TerminalQuickConnectGrid* grid = home.quickConnectGrid();
    ASSERT_EQ(grid->count(), 2);
    // The unreachable server's card is not available; no card has an
    // overflow menu while no SFTP opener is installed.
    for (int row = 0; row < grid->count(); ++row) {
        // Rows are matched by server id, because the order of the cards is not assumed.
        const auto& item = grid->itemAt(row);
        EXPECT_EQ(item.isAvailable, item.serverID != down.id);
        EXPECT_EQ(item.kind, TerminalQuickConnectGrid::Item::Kind::ssh);
        EXPECT_TRUE(grid->partRect(row, TerminalQuickConnectGrid::Part::overflowButton).isEmpty());
        // The cards are laid out side by side within the home.
        EXPECT_FALSE(grid->partRect(row, TerminalQuickConnectGrid::Part::card).isEmpty());
    }
    // An equal top edge means both cards are in one row; stacked cards would have different ones.
    EXPECT_EQ(grid->partRect(0, TerminalQuickConnectGrid::Part::card).top(),
              grid->partRect(1, TerminalQuickConnectGrid::Part::card).top());
    // With an SFTP opener each card's overflow menu opens its own server.
    QList<QUuid> opened;
    home.setSFTPOpener([&opened](const ManagedServer& server) { opened << server.id; });
    // Fetched again after the opener is installed, so that the grid is read with the change
    // applied.
    grid = home.quickConnectGrid();
    ASSERT_EQ(grid->count(), 2);
    ASSERT_FALSE(grid->partRect(1, TerminalQuickConnectGrid::Part::overflowButton).isEmpty());
    // Emits the grid's signal in place of a click through the popup menu; what is tested is that
    // the home passes on the right server.
    Q_EMIT grid->secondaryActionRequested(grid->itemAt(1).serverID);
    EXPECT_EQ(opened, (QList<QUuid>{grid->itemAt(1).serverID}));
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    // The checks above do not need the variable. Without an output folder the test just skips the
    // pictures.
    if (base.isEmpty())
        return;
    QDir().mkpath(base + QStringLiteral("/render/terminal"));
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        // As the application does on an appearance change: palette and scheme.
        setForcedColorScheme(&home, scheme);
        home.setPalette(DesktopAppearance::palette(scheme));
        // Lets the pending style and layout changes happen before the picture is taken, so it
        // shows the new appearance throughout.
        QCoreApplication::processEvents();
        const QPixmap pixmap = home.grab();
        EXPECT_TRUE(pixmap.save(base + QStringLiteral("/render/terminal/home-")
                                + (scheme == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                + QStringLiteral(".png")));
    }
}

TEST(TerminalHome, NewTerminalButtonTitleIsReadableOnItsFillInBothAppearances)
{
    FlowFixture f;
    TerminalHomeView home(f.workspace, &f.directory, *f.flow);
    home.resize(900, 400);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
    // Looked up by object name, so renaming it in the view makes the assertion below fail rather
    // than test another button.
    auto* button = home.findChild<QToolButton*>(QStringLiteral("homeNewTerminal"));
    ASSERT_TRUE(button);
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        setForcedColorScheme(&home, scheme);
        home.setPalette(DesktopAppearance::palette(scheme));
        QCoreApplication::processEvents();
        const QImage image = test::renderAtDoubleSize(&home);
        // The button's rectangle in the home's coordinates, since the picture shows the whole
        // home. The contrast is searched in its inner part: 14 off at each side and 5 at top and
        // bottom, so a 120 by 32 button leaves 92 by 22.
        const QRectF box(button->mapTo(&home, QPoint(0, 0)), button->size());
        // A point 5 in from the left edge at mid height, in the margin before the title, so it
        // gives the fill and not a letter.
        const QColor fill = test::pixelAt(image, QPointF(box.left() + 5, box.center().y()));
        // The title (and symbol) against the blue fill: 4.5:1 at least.
        EXPECT_GE(test::strongestContrastIn(image, box.adjusted(14, 5, -14, -5), fill), 4.5)
            << "on " << fill.name().toStdString();
    }
}

TEST(TerminalHome, NewTerminalMenuOffersEveryLinuxServerOrAsksForOne)
{
    FlowFixture f;
    QMenu menu;
    // With no server in the directory the menu still gets one entry, a disabled hint, so it does
    // not open empty.
    TerminalHomeView::fillNewTerminalMenu(&menu, &f.directory, *f.flow, nullptr);
    QStringList texts;
    for (QAction* action : menu.actions())
        texts << action->text();
    EXPECT_EQ(texts, QStringList{QStringLiteral("请先添加服务器")});
    EXPECT_FALSE(menu.actions().front()->isEnabled());

    ManagedServer down = linuxServer("down");
    f.directory.updateServer(down);
    f.directory.recordReachability(false, down.id);
    // Fills the same menu a second time. The exact list expected below shows that the earlier hint
    // is removed and not kept in front.
    TerminalHomeView::fillNewTerminalMenu(&menu, &f.directory, *f.flow, nullptr);
    texts.clear();
    for (QAction* action : menu.actions())
        texts << action->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Linux SSH"), QStringLiteral("down")}));
    // The menu connects even a server whose last check failed.
    menu.actions().back()->trigger();
    // Unlike a card in the grid, the menu entry stays usable after a failed check, so a server
    // that has come back can be reached without waiting for a new result.
    Gate::settle();
    ASSERT_EQ(f.workspace.sessions().size(), 1u);
    EXPECT_EQ(f.workspace.sessions().front()->serverID(), down.id);
}

// --- the session page's header and reconnect ------------------------------------

TEST(TerminalSessionPage, FailedTabReconnectsThroughTheFlowAndLiveTabHidesTheButton)
{
    FlowFixture f;
    const ManagedServer server = linuxServer("web-01");
    f.directory.updateServer(server);
    f.transportFailure = QStringLiteral("connection refused");
    TerminalWorkspaceView page(f.workspace, nullptr);
    int reconnects = 0;
    // The page does not reconnect by itself: it hands the session to this handler, which the test
    // counts and passes on to the flow.
    page.setReconnectHandler([&](const std::shared_ptr<TerminalSession>& session) {
        ++reconnects;
        f.flow->reconnect(&page, *session);
    });
    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, server));
    Gate::settle();
    TerminalSessionView* view = page.currentSessionView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->headerTitle(), QStringLiteral("web-01"));
    EXPECT_EQ(view->proposedOutputFileName(), QStringLiteral("web-01-terminal.txt"));
    EXPECT_FALSE(view->reconnectButton()->isHidden());

    // The next transport is made without a failure; the failed one keeps its own.
    f.transportFailure.reset();
    view->reconnectButton()->click();
    Gate::settle();
    EXPECT_EQ(reconnects, 1);
    ASSERT_EQ(f.workspace.sessions().size(), 1u);
    EXPECT_EQ(f.workspace.sessions().front()->state(), TerminalSessionState::connected);
    // The same view is still in use, because the reconnect kept the tab. Its button hides as soon
    // as the session is live.
    EXPECT_TRUE(view->reconnectButton()->isHidden());
    // Two transports for one tab: the failed first attempt and the reconnect.
    EXPECT_EQ(f.transports.size(), 2u);
}

TEST(TerminalSessionPage, NoReconnectButtonWithoutHandlerAndSavedOutputReplacesTheFile)
{
    FlowFixture f;
    f.transportFailure = QStringLiteral("connection refused");
    ASSERT_TRUE(f.flow->quickConnectSSH(nullptr, linuxServer()));
    Gate::settle();
    // A view made directly, without a page or a reconnect handler. The tab has failed, so the
    // missing handler is the reason for the hidden button.
    TerminalSessionView view(f.workspace.sessions().front(), *f.settings);
    EXPECT_TRUE(view.reconnectButton()->isHidden());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.txt"));
    QFile existing(path);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    // Longer than the new text, so anything left over from an overwrite without truncation would
    // show at the end of the file.
    existing.write("old contents that are longer than the transcript");
    existing.close();
    // The result reports a problem, so false means that the file was written.
    EXPECT_FALSE(view.writeOutput(path));
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), f.workspace.sessions().front()->controller()->snapshotText().toUtf8());

    // A folder that does not exist is reported, not dropped.
    EXPECT_TRUE(view.writeOutput(dir.filePath(QStringLiteral("missing/out.txt"))));

    // The file chosen in the save dialog gets the same transcript; it is
    // written on a worker, so the test waits for it.
    const QString chosen = dir.filePath(QStringLiteral("chosen.txt"));
    // Returns with the dialog still open, which is why the test can find it as a child of the view
    // and answer it.
    view.saveOutput();
    auto* dialog = view.findChild<QFileDialog*>();
    ASSERT_TRUE(dialog);
    // Stands in for the user's choice. The dialog's own controls are not needed to hand over a
    // path.
    Q_EMIT dialog->fileSelected(chosen);
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(chosen); }));
    QFile saved(chosen);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), f.workspace.sessions().front()->controller()->snapshotText().toUtf8());
    dialog->close();
}

} // namespace

#include "TerminalConnectFlowTests.moc"
