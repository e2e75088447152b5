// The server editor: its form rules, the plain save of an edit, and the
// verified add of a Linux server (host key, login test, keyring, directory,
// in that order), driven offscreen over the in-memory keyring, a scripted
// host-key probe and a scripted SSH command runner.

#include "ssh/HostTrustTestSupport.h"

#include "design/DesignTestSupport.h"
#include "design/SheetRenderSupport.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "foundation/AppLanguage.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/views/ServerEditorSheet.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/views/DesktopSSHHostConfirmationView.h"
#include "support/TestSupport.h"

#include "design/views/TWTextControls.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>

using namespace tw;
using namespace tw::test;
using Case = DesktopSSHHostTrustError::Case;

namespace {

// Drives the server editor through its own widgets, found by object name, and checks what reaches
// the host-key probe, the command runner, the keyring and the directory. EditorFixture holds those
// services and opens the sheet on them; a test fills the form, calls save() and waits for the
// confirmation, the error or the close. An edit is saved at once, while a new Linux server passes
// each stage in turn, so a test that stops a run early also checks that the later stages were left
// untouched. Proxmox clusters take a separate path, which needs the certificate pins.
const QString kHost = QStringLiteral("db.example.net");

// Renders a widget into the build folder's render/rdp/ for inspection.
void render(QWidget* widget, const QString& name, std::optional<ColorScheme> scheme = std::nullopt)
{
    renderSheet(widget, QStringLiteral("rdp"), name, scheme);
}

// What one call of the login test was given. An entry is added before the call can fail or be
// cancelled, so the number of entries counts the attempts, not the successes.
struct Command {
    QString command;
    ServerEndpoint endpoint;
    NativeSSHClient::Credentials credentials;
    double timeout = 0;
};

// The order of the members matters: settings comes before the revisions, pins and directory built
// on it, and credentials and revisions come before keychain. The host trust belongs to the base,
// so sharedTrust wraps it with a deleter that does nothing.
struct EditorFixture : TrustFixture {
    std::shared_ptr<DesktopSSHHostTrust> sharedTrust{&trust, [](DesktopSSHHostTrust*) {}};
    std::shared_ptr<SettingsStore> settings = makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    std::shared_ptr<MemorySecretStore> credentials = std::make_shared<MemorySecretStore>();
    KeychainManager keychain{credentials, revisions};
    PVECertificateTrustStore pins{*settings};
    // Hands the sheet the certificate pins, which enables adding clusters.
    bool withPins = false;
    ServerDirectoryStore directory{*settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
    std::vector<Command> commands;
    QString commandOutput = QStringLiteral("tarnwick-ssh-ok");
    std::exception_ptr commandFailure;
    // Called inside the runner, after the call is recorded and before the check for cancellation,
    // so a cancel made here takes effect in the same call.
    std::function<void()> onCommand;
    QPointer<ServerEditorSheet> sheet;

    // The sheet works on the fixture's stores, so it goes before they do. If open() was not
    // called, the pointer is null and delete does nothing.
    ~EditorFixture() { delete sheet.data(); }

    ServerEditorSheet* open(std::optional<ManagedServer> existing = std::nullopt)
    {
        ServerEditorServices services{SSHServices(sharedTrust, keychain)};
        // Without the pins the Proxmox kind can still be picked for a new server, but the form
        // reports it as unavailable and cannot be saved.
        if (withPins)
            services.pvePins = &pins;
        // Stands in for the SSH login. The order is fixed: record the call, run the hook, stop if
        // cancelled, throw the arranged failure, else return the arranged output. A cancel
        // therefore wins over a failure set for the same run. The parameters are taken by value,
        // so the coroutine owns its copies.
        services.runCommand = [this](QString command, ServerEndpoint endpoint, NativeSSHClient::Credentials creds,
                                     double timeout, std::stop_token stop) -> QCoro::Task<QString> {
            commands.push_back({command, endpoint, creds, timeout});
            if (onCommand)
                onCommand();
            throwIfCancelled(stop);
            if (commandFailure)
                std::rethrow_exception(commandFailure);
            co_return QString(commandOutput);
        };
        sheet = new ServerEditorSheet(directory, std::move(existing), services);
        // Closing must not delete the sheet, because the tests read result(), isVisible() and
        // errorMessage() after it has closed.
        sheet->setAttribute(Qt::WA_DeleteOnClose, false);
        sheet->show();
        return sheet;
    }

    // Looks a widget up by object name and type. T may be a base class, as with QAbstractButton
    // for the primary button or QWidget for a mere visibility check. A wrong name or type gives
    // null, which most callers dereference directly.
    template <class T>
    T* field(const char* name) const
    {
        return sheet->findChild<T*>(QString::fromLatin1(name));
    }
    // Goes through the setters of the Linux form's widgets, so their change signals fire and the
    // sheet re-evaluates its rules. The host text may carry a port of its own, which then competes
    // with the one given here.
    void fill(const QString& name, const QString& host, int port, const QString& user, const QString& password)
    {
        field<QLineEdit>("name")->setText(name);
        field<QLineEdit>("host")->setText(host);
        field<QSpinBox>("port")->setValue(port);
        field<QLineEdit>("username")->setText(user);
        field<QLineEdit>("password")->setText(password);
    }
    void chooseKind(ServerKind kind)
    {
        // Through the picker, as a click does.
        auto* picker = field<TWSegmented>("kind");
        const auto rects = picker->segmentRects();
        const int index = kind == ServerKind::linux ? 0 : 1;
        QTest::mouseClick(picker, Qt::LeftButton, {}, rects[size_t(index)].center().toPoint());
    }
    // Reads the store directly, under the SSH password service and the server's id as text,
    // without going through KeychainManager. An empty result means that no credential is stored
    // for that id.
    std::optional<KeychainManager::SSHCredentialInfo> storedCredential(const QUuid& id) const
    {
        const auto item = credentials->item(KeychainManager::sshPasswordService, uuidText(id));
        if (!item)
            return std::nullopt;
        return json::decodeBytes<KeychainManager::SSHCredentialInfo>(item->data);
    }
    // Counts calls whatever their operation, so 0 means that the keyring was not even read. Where
    // a read is allowed, the tests count the writes instead.
    size_t keychainCalls() const { return credentials->calls().size(); }
};

// A record for edits, with a fresh id on each call; it is not put into the directory. The Linux
// port is 2222 and not the default 22, so a form that wrongly went back to the default would show.
ManagedServer savedServer(ServerKind kind)
{
    ManagedServer server;
    server.id = makeUuid();
    server.name = QStringLiteral("saved");
    server.kind = kind;
    server.host = kind == ServerKind::linux ? kHost : QStringLiteral("pve.example.net");
    server.port = kind == ServerKind::linux ? 2222 : 8006;
    server.username = QStringLiteral("ops");
    return server;
}

TEST(ServerEditor, NewSheetDefaultsAndKindSwitches)
{
    EditorFixture f;
    ServerEditorSheet* sheet = f.open();
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("添加服务器"));
    EXPECT_EQ(sheet->kind(), ServerKind::linux);
    EXPECT_EQ(f.field<QSpinBox>("port")->value(), 22);
    EXPECT_EQ(f.field<QLineEdit>("username")->text(), QStringLiteral("root"));
    EXPECT_EQ(f.field<QAbstractButton>("primary")->text(), QStringLiteral("测试并添加"));
    EXPECT_FALSE(f.field<QAbstractButton>("primary")->isEnabled());
    // Each kind shows its symbol beside its label.
    auto* picker = f.field<TWSegmented>("kind");
    // The enum value serves as the segment index, so the order of ServerKind and that of the
    // picker's segments have to agree.
    EXPECT_EQ(picker->symbol(int(ServerKind::linux)), QStringLiteral("terminal"));
    EXPECT_EQ(picker->symbol(int(ServerKind::pve)), QStringLiteral("square.stack.3d.up"));
    EXPECT_TRUE(SymbolImage::exists(picker->symbol(int(ServerKind::linux))));
    EXPECT_TRUE(SymbolImage::exists(picker->symbol(int(ServerKind::pve))));
    render(sheet, QStringLiteral("server-editor-add"));

    // A port typed by hand does not survive a change of kind on a new server: 2200 becomes 8006
    // for Proxmox, and going back gives 22, not 2200.
    f.field<QSpinBox>("port")->setValue(2200);
    f.chooseKind(ServerKind::pve);
    EXPECT_EQ(sheet->kind(), ServerKind::pve);
    EXPECT_EQ(f.field<QSpinBox>("port")->value(), 8006);
    EXPECT_TRUE(f.field<QLabel>("pveUnavailable")->isVisible());
    render(sheet, QStringLiteral("server-editor-add-pve"));
    f.chooseKind(ServerKind::linux);
    EXPECT_EQ(f.field<QSpinBox>("port")->value(), 22);

    // Editing keeps the port across kind changes.
    EditorFixture g;
    g.open(savedServer(ServerKind::linux));
    g.chooseKind(ServerKind::pve);
    EXPECT_EQ(g.sheet->kind(), ServerKind::pve);
    EXPECT_EQ(g.field<QSpinBox>("port")->value(), 2222);
}

TEST(ServerEditor, PrimaryButtonFollowsTheFormRules)
{
    struct Row {
        const char* name;
        bool editing;
        ServerKind kind;
        QString displayName;
        QString host;
        int port;
        QString password;
        bool canSave;
    };
    // The rows sit on both sides of each limit: port 0 and 65536 fail while 65535 passes, and
    // spaces count as a password but not as a name or host. Among the Proxmox edits an upper-case
    // HTTPS scheme or none at all is accepted, and plain http is refused.
    const std::vector<Row> rows = {
        {"complete Linux server", false, ServerKind::linux, "db", "db.example.net", 22, "pw", true},
        {"password of spaces counts", false, ServerKind::linux, "db", "db.example.net", 22, "   ", true},
        {"no password", false, ServerKind::linux, "db", "db.example.net", 22, "", false},
        {"name of spaces", false, ServerKind::linux, "  ", "db.example.net", 22, "pw", false},
        {"host of spaces", false, ServerKind::linux, "db", " \t ", 22, "pw", false},
        {"port 0", false, ServerKind::linux, "db", "db.example.net", 0, "pw", false},
        {"port 65536", false, ServerKind::linux, "db", "db.example.net", 65536, "pw", false},
        {"port 65535", false, ServerKind::linux, "db", "db.example.net", 65535, "pw", true},
        {"edit needs no password", true, ServerKind::linux, "db", "db.example.net", 22, "", true},
        {"Proxmox edit over https", true, ServerKind::pve, "pve", "HTTPS://pve.example.net", 8006, "", true},
        {"Proxmox edit without scheme", true, ServerKind::pve, "pve", "pve.example.net", 8006, "", true},
        {"Proxmox edit over http", true, ServerKind::pve, "pve", "http://pve.example.net", 8006, "", false},
        {"adding Proxmox is not available", false, ServerKind::pve, "pve", "pve.example.net", 8006, "pw", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EditorFixture f;
        f.open(row.editing ? std::optional(savedServer(row.kind)) : std::nullopt);
        // Has to come before the fields are filled, since picking a kind on a new server resets
        // the port.
        if (!row.editing && row.kind == ServerKind::pve)
            f.chooseKind(ServerKind::pve);
        f.field<QLineEdit>("name")->setText(row.displayName);
        f.field<QLineEdit>("host")->setText(row.host);
        // The box has to accept values outside the valid range. If it cut 65536 down to 65535, the
        // form could be saved and that row would fail.
        f.field<QSpinBox>("port")->setValue(row.port);
        f.field<QLineEdit>("password")->setText(row.password);
        EXPECT_EQ(f.sheet->canSave(), row.canSave);
        EXPECT_EQ(f.field<QAbstractButton>("primary")->isEnabled(), row.canSave);
    }
}

TEST(ServerEditor, MakeServerTakesThePortOfTheHostTextAndTrimsTheUser)
{
    EditorFixture f;
    f.open();
    // The port written in the host text wins over the box: \"Db.example.net:2222\" with 22 in the
    // box gives that host and port 2222. Name and host lose their outer spaces but keep their
    // case, and a blank user becomes root.
    f.fill(QStringLiteral(" db "), QStringLiteral(" Db.example.net:2222 "), 22, QStringLiteral("  "),
           QStringLiteral("pw"));
    const ManagedServer first = f.sheet->makeServer();
    EXPECT_EQ(first.name, QStringLiteral("db"));
    EXPECT_EQ(first.host, QStringLiteral("Db.example.net"));
    EXPECT_EQ(first.port, 2222);
    EXPECT_EQ(first.username, QStringLiteral("root"));
    EXPECT_EQ(first.kind, ServerKind::linux);
    EXPECT_NE(f.sheet->makeServer().id, first.id); // every run gets its own identifier

    EditorFixture g;
    const ManagedServer saved = savedServer(ServerKind::linux);
    g.open(saved);
    // An edit has no fallback to root: an emptied user name stays empty in the record.
    g.field<QLineEdit>("username")->setText(QString());
    const ManagedServer edited = g.sheet->makeServer();
    EXPECT_EQ(edited.id, saved.id);
    EXPECT_EQ(edited.username, QString());
    // Everything else is the saved record's.
    ManagedServer expected = saved;
    expected.username = QString();
    EXPECT_EQ(edited, expected);
}

TEST(ServerEditor, EditingSavesAtOnceWithoutNetworkOrKeyring)
{
    EditorFixture f;
    const ManagedServer saved = savedServer(ServerKind::linux);
    f.directory.updateServer(saved);
    // Gives the saved server a known reachability, so that the last check on it has something to
    // lose when the host changes.
    f.directory.recordReachability(true, saved.id);
    ServerEditorSheet* sheet = f.open(saved);
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("编辑服务器"));
    EXPECT_FALSE(f.field<QLineEdit>("password")->isVisible());
    EXPECT_EQ(f.field<QAbstractButton>("primary")->text(), QStringLiteral("保存更改"));
    render(sheet, QStringLiteral("server-editor-edit"));
    f.field<QLineEdit>("host")->setText(QStringLiteral("db2.example.net"));
    // An edit is complete when save() returns, so the checks that follow need no waiting.
    sheet->save();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    EXPECT_EQ(f.probe.callCount(), 0);
    EXPECT_EQ(f.keychainCalls(), 0u);
    ASSERT_EQ(f.directory.servers().size(), 1);
    EXPECT_EQ(f.directory.servers().front().host, QStringLiteral("db2.example.net"));
    // The changed endpoint voids the old reachability.
    EXPECT_EQ(f.directory.runtime().status(saved.id).reachability, ServerReachability{});

    EditorFixture g;
    g.open(savedServer(ServerKind::pve));
    render(g.sheet, QStringLiteral("server-editor-edit-pve"));
}

TEST(ServerEditor, NewLinuxServerIsConfirmedTestedStoredThenAdded)
{
    EditorFixture f;
    // The key is registered for port 2222 alone, while the box says 22. The probe finds it only if
    // the port in the host text is used from the first step on.
    f.probe.setKey(kHost, 2222, hostKeyA().line);
    ServerEditorSheet* sheet = f.open();
    f.fill(QStringLiteral("db"), QStringLiteral("db.example.net:2222"), 22, QString(), QStringLiteral(" pw "));
    sheet->save();

    // First the host key: no password leaves before it is confirmed.
    ASSERT_TRUE(waitUntil([&] { return sheet->hostConfirmation() != nullptr; }));
    EXPECT_FALSE(sheet->isTesting());
    EXPECT_TRUE(f.commands.empty());
    EXPECT_EQ(f.keychainCalls(), 0u);
    EXPECT_FALSE(f.field<QAbstractButton>("primary")->isEnabled());
    auto* view = sheet->hostConfirmation()->findChild<DesktopSSHHostConfirmationView*>();
    ASSERT_TRUE(view);
    view->findChild<QCheckBox*>(QStringLiteral("verified"))->setChecked(true);
    view->approve();

    // Approval starts the run over: login test, keyring, directory, close.
    ASSERT_TRUE(waitUntil([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    // One command although the run started twice: the first pass stopped at the unknown host key
    // and did not get as far as the login.
    ASSERT_EQ(f.commands.size(), 1u);
    EXPECT_EQ(f.commands[0].command, QStringLiteral("printf tarnwick-ssh-ok"));
    EXPECT_EQ(f.commands[0].endpoint, (ServerEndpoint{kHost, 2222}));
    EXPECT_EQ(f.commands[0].credentials.username, QStringLiteral("root"));
    EXPECT_EQ(f.commands[0].credentials.password, QStringLiteral(" pw "));
    // The login receives the key in its normalized form, not the line the probe returned, so it is
    // bound to exactly the key that was approved.
    EXPECT_EQ(f.commands[0].credentials.hostPublicKey, hostKeyA().normalized);
    EXPECT_EQ(f.commands[0].timeout, 15);

    ASSERT_EQ(f.directory.servers().size(), 1);
    const ManagedServer added = f.directory.servers().front();
    EXPECT_EQ(added.port, 2222);
    EXPECT_EQ(added.username, QStringLiteral("root"));
    // The login test reached it: the row shows it reachable, not unchecked.
    EXPECT_EQ(f.directory.runtime().status(added.id).transport, ServerTransportPhase::reachable);
    EXPECT_EQ(f.directory.runtime().status(added.id).reachability.lastReachable, std::optional<bool>(true));
    EXPECT_TRUE(f.directory.runtime().status(added.id).reachability.lastCheck.has_value());
    // Looked up under the id of the record in the directory. makeServer() gives a new id on each
    // call, so the credential and the record match only if one run uses the same server for both.
    const auto credential = f.storedCredential(added.id);
    ASSERT_TRUE(credential.has_value());
    EXPECT_EQ(credential->host, kHost);
    EXPECT_EQ(credential->port, 2222);
    EXPECT_EQ(credential->username, QStringLiteral("root"));
    EXPECT_EQ(credential->password, QStringLiteral(" pw "));
    EXPECT_EQ(credential->hostPublicKey, hostKeyA().normalized);
}

TEST(ServerEditor, DecliningTheHostKeyLeavesTheFormUsable)
{
    EditorFixture f;
    f.probe.setKey(kHost, 22, hostKeyA().line);
    ServerEditorSheet* sheet = f.open();
    f.fill(QStringLiteral("db"), kHost, 22, QStringLiteral("ops"), QStringLiteral("pw"));
    sheet->save();
    ASSERT_TRUE(waitUntil([&] { return sheet->hostConfirmation() != nullptr; }));
    sheet->hostConfirmation()->findChild<DesktopSSHHostConfirmationView*>()->cancel();
    EXPECT_FALSE(sheet->hostChallenge().has_value());
    EXPECT_FALSE(sheet->errorMessage().has_value());
    EXPECT_TRUE(sheet->isVisible());
    // Declining is not an error: the form is unlocked without a message, and the refused key is
    // not pinned, so saving again would have to ask again.
    EXPECT_TRUE(f.field<QAbstractButton>("primary")->isEnabled());
    EXPECT_TRUE(f.commands.empty());
    EXPECT_EQ(f.pinWrites(), 0u);
    EXPECT_EQ(f.keychainCalls(), 0u);
    EXPECT_TRUE(f.directory.servers().isEmpty());
}

TEST(ServerEditor, FailedRunsShowTheCauseAndStoreNothing)
{
    // One way for a run to fail. arrange changes the fixture before the sheet opens, message is
    // the full text the sheet must show, and probed tells whether the run got as far as asking for
    // the host key.
    struct Row {
        const char* name;
        QString host;
        std::function<void(EditorFixture&)> arrange;
        QString message;
        bool probed;
    };
    const std::vector<Row> rows = {
        {"marker missing", kHost, [](EditorFixture& f) { f.commandOutput = QString(); },
         QStringLiteral("无法连接：SSH 登录成功，但无法启动命令会话。"), true},
        {"login refused", kHost,
         [](EditorFixture& f) {
             f.commandFailure = std::make_exception_ptr(NativeSSHClient::Error::commandFailed(QStringLiteral("Permission denied")));
         },
         QStringLiteral("无法连接：") + NativeSSHClient::Error::commandFailed(QStringLiteral("Permission denied")).userMessage(),
         true},
        {"key changed between the check and the login", kHost,
         [](EditorFixture& f) {
             // Swaps the host's key once two probes have been counted. The first check still sees
             // key A, which is pinned, and passes; the check before the login meets key B and has
             // to stop the run instead of asking for confirmation.
             f.probe.onProbe = [&f](const ServerEndpoint&) {
                 if (f.probe.callCount() >= 2)
                     f.probe.setKey(kHost, 22, hostKeyB().line);
             };
         },
         QStringLiteral("无法连接：") + DesktopSSHHostTrustError(Case::changed).userMessage(), true},
        {"host with a space inside", QStringLiteral("db example.net"), [](EditorFixture&) {},
         QStringLiteral("无法连接：SSH 地址或端口无效。"), false},
        // A network failure says so itself, without a second prefix.
        {"connection refused", kHost,
         [](EditorFixture& f) {
             f.probe.setFailure(std::make_exception_ptr(SSHConnectionError::fromSocketError(ECONNREFUSED)));
         },
         SSHConnectionError::fromSocketError(ECONNREFUSED).userMessage(), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EditorFixture f;
        // With the key pinned beforehand no confirmation opens and the run goes straight on to the
        // login. arrange comes after these two lines because some rows replace the probe's answer.
        f.pin(kHost, 22, hostKeyA().line);
        f.probe.setKey(kHost, 22, hostKeyA().line);
        row.arrange(f);
        ServerEditorSheet* sheet = f.open();
        f.fill(QStringLiteral("db"), row.host, 22, QStringLiteral("ops"), QStringLiteral("pw"));
        sheet->save();
        // The host with a space is turned down before any probe, the other rows after one; in both
        // cases the error has to be set by the time testing ends.
        ASSERT_TRUE(waitUntil([&] { return !sheet->isTesting(); }));
        EXPECT_EQ(sheet->errorMessage(), row.message);
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(f.probe.callCount() > 0, row.probed);
        EXPECT_EQ(f.credentials->callCount(MemorySecretStore::Operation::write), 0u);
        EXPECT_TRUE(f.directory.servers().isEmpty());
        EXPECT_TRUE(f.field<QAbstractButton>("primary")->isEnabled());
        // One row is enough for the pictures. The name is wrapped in a std::string because
        // comparing two character pointers would compare addresses, not text.
        if (std::string(row.name) == "marker missing") {
            render(sheet, QStringLiteral("server-editor-error"));
            render(sheet, QStringLiteral("server-editor-error-dark"), ColorScheme::dark);
        }
    }
}

TEST(ServerEditor, BannerAroundTheMarkerPasses)
{
    EditorFixture f;
    f.pin(kHost, 22, hostKeyA().line);
    f.probe.setKey(kHost, 22, hostKeyA().line);
    // The marker stands between other lines, as on a host whose login scripts print something. A
    // check for output equal to the marker would turn such a host down.
    f.commandOutput = QStringLiteral("Welcome!\ntarnwick-ssh-ok\nbye");
    ServerEditorSheet* sheet = f.open();
    f.fill(QStringLiteral("db"), kHost, 22, QStringLiteral("ops"), QStringLiteral("pw"));
    sheet->save();
    ASSERT_TRUE(waitUntil([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(f.directory.servers().size(), 1);
}

TEST(ServerEditor, CancelDuringTheTestClosesSilentlyAndKeepsNoCredential)
{
    for (const bool afterTheKeyringWrite : {false, true}) {
        SCOPED_TRACE(afterTheKeyringWrite ? "during the keyring write" : "during the login test");
        EditorFixture f;
        f.pin(kHost, 22, hostKeyA().line);
        f.probe.setKey(kHost, 22, hostKeyA().line);
        ServerEditorSheet* sheet = f.open();
        f.fill(QStringLiteral("db"), kHost, 22, QStringLiteral("ops"), QStringLiteral("pw"));
        if (afterTheKeyringWrite) {
            // Called by the store during its operations; returning nullopt lets the operation go
            // on as usual. The blocking call runs cancel() in the sheet's thread and holds the
            // write back until the sheet is closed. It depends on the write running in another
            // thread: from the sheet's own thread it would deadlock.
            f.credentials->setResponder([&](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
                if (call.operation == MemorySecretStore::Operation::write)
                    QMetaObject::invokeMethod(sheet, [&] { sheet->cancel(); }, Qt::BlockingQueuedConnection);
                return std::nullopt;
            });
        } else {
            // Cancels from within the login test, before any credential is written.
            f.onCommand = [&] { sheet->cancel(); };
        }
        sheet->save();
        ASSERT_TRUE(waitUntil([&] { return !sheet->isVisible(); }));
        // A credential whose write was under way when the sheet closed is
        // taken out again once the write returns.
        EXPECT_TRUE(waitUntil([&] { return f.credentials->itemCount() == 0u; }));
        // An empty store at one moment proves little, because the held write may still be about to
        // land. The store and directory therefore have to stay empty for a while as well.
        EXPECT_TRUE(holdsFor([&] { return f.directory.servers().isEmpty() && f.credentials->itemCount() == 0u; }, 100));
        EXPECT_EQ(sheet->result(), QDialog::Rejected);
        EXPECT_FALSE(sheet->errorMessage().has_value());
        EXPECT_TRUE(f.directory.servers().isEmpty());
        EXPECT_EQ(f.credentials->itemCount(), 0u);
    }
}

} // namespace

namespace {

TEST(ServerEditor, ReturnPressesThePrimaryButtonAndEscapeCancelsUnlessTesting)
{
    // Return in a text field saves an edit.
    {
        EditorFixture f;
        const ManagedServer saved = savedServer(ServerKind::linux);
        f.directory.updateServer(saved);
        ServerEditorSheet* sheet = f.open(saved);
        f.field<QLineEdit>("name")->setText(QStringLiteral("renamed"));
        QTest::keyClick(f.field<QLineEdit>("name"), Qt::Key_Return);
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_EQ(sheet->result(), QDialog::Accepted);
        ASSERT_EQ(f.directory.servers().size(), 1);
        EXPECT_EQ(f.directory.servers().front().name, QStringLiteral("renamed"));
    }
    // A form the primary button may not act on: Return does nothing, the
    // keypad's Enter neither; Escape cancels.
    {
        EditorFixture f;
        ServerEditorSheet* sheet = f.open();
        QTest::keyClick(f.field<QLineEdit>("host"), Qt::Key_Return);
        QTest::keyClick(f.field<QLineEdit>("host"), Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_TRUE(sheet->isVisible());
        // The empty form keeps the primary button disabled, so neither key may start a run.
        EXPECT_EQ(f.probe.callCount(), 0);
        QTest::keyClick(f.field<QLineEdit>("host"), Qt::Key_Escape);
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_EQ(sheet->result(), QDialog::Rejected);
    }
    // Return starts the test of a new server; Escape during it is ignored
    // and the run completes.
    {
        EditorFixture f;
        f.pin(kHost, 22, hostKeyA().line);
        f.probe.setKey(kHost, 22, hostKeyA().line);
        ServerEditorSheet* sheet = f.open();
        f.fill(QStringLiteral("db"), kHost, 22, QStringLiteral("ops"), QStringLiteral("pw"));
        bool busyDuringEscape = false;
        // Sends Escape in the middle of the login test and notes first that the sheet is busy;
        // otherwise a key that arrived too early or too late would pass for an ignored one. Only
        // the key is held back while testing: a direct cancel() at the same point does close the
        // sheet.
        f.onCommand = [&] {
            busyDuringEscape = sheet->isBusy();
            QTest::keyClick(sheet, Qt::Key_Escape);
        };
        QTest::keyClick(f.field<QLineEdit>("password"), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return !sheet->isVisible(); }));
        EXPECT_TRUE(busyDuringEscape);
        EXPECT_EQ(f.commands.size(), 1u);
        EXPECT_EQ(sheet->result(), QDialog::Accepted);
        EXPECT_EQ(f.directory.servers().size(), 1);
    }
}

} // namespace

TEST(ServerEditor, ProxmoxPathRendersEachMethodAndItsErrorInBothAppearances)
{
    // Without motion the picker and the layout stand still once the events
    // queued by a change are delivered.
    ScopedAppearance appearance(ColorScheme::light);
    appearance->setReduceMotionOverride(true);
    EditorFixture f;
    // Read by open(), so it has to be set first.
    f.withPins = true;
    ServerEditorSheet* sheet = f.open();
    f.chooseKind(ServerKind::pve);
    EXPECT_FALSE(f.field<QLabel>("pveUnavailable")->isVisible());
    EXPECT_TRUE(f.field<QCheckBox>("allowInsecureTLS")->isVisible());
    auto* method = f.field<TWSegmented>("pveMethod");
    ASSERT_TRUE(method);
    const auto choose = [&](int index) {
        QTest::mouseClick(method, Qt::LeftButton, {}, method->segmentRects()[size_t(index)].center().toPoint());
    };
    // The fields of one method at a time; the other method's stay hidden.
    const struct {
        int segment;
        const char* picture;
        std::vector<const char*> shown;
        std::vector<const char*> hidden;
    } methods[] = {
        {1, "server-editor-add-pve-token", {"tokenID", "tokenSecret"}, {"pveUsername", "pvePassword", "realm"}},
        {0, "server-editor-add-pve-password", {"pveUsername", "pvePassword", "realm"}, {"tokenID", "tokenSecret"}},
    };
    for (const auto& m : methods) {
        SCOPED_TRACE(m.picture);
        choose(m.segment);
        for (const char* name : m.shown)
            EXPECT_TRUE(f.field<QWidget>(name)->isVisible()) << name;
        for (const char* name : m.hidden)
            EXPECT_FALSE(f.field<QWidget>(name)->isVisible()) << name;
        // Lets the layout settle after the fields were swapped; measured earlier, the labels could
        // still have their old sizes.
        processPendingEvents();
        expectNoSqueezedLabels(sheet);
        render(sheet, QString::fromLatin1(m.picture));
        render(sheet, QString::fromLatin1(m.picture) + QStringLiteral("-dark"), ColorScheme::dark);
    }

    // A cluster that cannot be reached: the cause is shown in the sheet,
    // nothing is stored and the record does not join the directory.
    f.field<QLineEdit>("name")->setText(QStringLiteral("lab"));
    // Port 1 of the local machine normally has no listener, so the connection fails without
    // needing an outside network.
    f.field<QLineEdit>("host")->setText(QStringLiteral("127.0.0.1"));
    f.field<QSpinBox>("port")->setValue(1);
    // User name and realm are left as the sheet set them, and the primary button is enabled all
    // the same, so a password is the one sign-in field that has to be typed.
    f.field<QLineEdit>("pvePassword")->setText(QStringLiteral("secret"));
    f.field<QCheckBox>("allowInsecureTLS")->setChecked(false);
    ASSERT_TRUE(f.field<QAbstractButton>("primary")->isEnabled());
    sheet->save();
    // The Proxmox path has no scripted runner here and makes a real connection attempt, hence a
    // longer limit than elsewhere.
    ASSERT_TRUE(waitUntil([&] { return f.field<QLabel>("error")->isVisible(); }, 15000));
    EXPECT_FALSE(f.field<QLabel>("error")->text().isEmpty());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(f.directory.servers().isEmpty());
    EXPECT_EQ(f.credentials->itemCount(), 0u);
    processPendingEvents();
    // The error row makes the sheet taller rather than squeezing the form.
    expectNoSqueezedLabels(sheet);
    render(sheet, QStringLiteral("server-editor-add-pve-error"));
    render(sheet, QStringLiteral("server-editor-add-pve-error-dark"), ColorScheme::dark);

    // Editing a cluster: the note on re-binding its credential, no sign-in fields.
    EditorFixture g;
    g.withPins = true;
    g.open(savedServer(ServerKind::pve));
    // The sign-in fields exist in an edit too, but hidden: the lookup has to find the widget
    // before its visibility can be read.
    EXPECT_FALSE(g.field<QWidget>("tokenID")->isVisible());
    EXPECT_TRUE(g.field<QCheckBox>("allowInsecureTLS")->isVisible());
    processPendingEvents();
    render(g.sheet, QStringLiteral("server-editor-edit-pve-dark"), ColorScheme::dark);
}
