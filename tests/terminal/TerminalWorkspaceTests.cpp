/*
 * Drives terminal sessions and the workspace store that holds their tabs, with fake transports in
 * place of real connections. A recording factory keeps the arguments and transports of the
 * connections it is asked for, and a test decides through a transport's gate when a connection
 * attempt may finish. The session tests look at one tab: connecting, stopping, failing, received
 * output and typed input. The store tests look at what is built on top: reuse of tabs, selection,
 * recents, leases and what comes back from settings. Work that is only queued needs settle()
 * before its result is checked, while opening a gate is followed directly by state checks.
 */
#include "terminal/TerminalWorkspaceStore.h"

#include "terminal/FakeTerminalTransport.h"
#include "support/TestSupport.h"

#include <QMap>

#include <gtest/gtest.h>

using namespace tw;
using tw::test::FakeTerminalTransport;
using tw::test::Gate;

namespace {

// A factory whose transports the test can reach.
struct Transports {
    // The arguments of one makeSSH call, held by value so that a test can still compare them after
    // the call has returned.
    struct SSHCall {
        ServerEndpoint endpoint;
        NativeSSHClient::Credentials credentials;
        NativeSSHClient::TerminalEraseMode eraseMode;
    };
    // In creation order, which the tests index by. An SSH login adds one entry, while a container
    // opening adds two: the SSH base first, then the exec transport.
    std::vector<std::shared_ptr<FakeTerminalTransport>> made;
    std::vector<SSHCall> sshCalls;
    std::vector<QString> containers;
    std::vector<std::optional<QString>> sudoPasswords;
    std::vector<PVEWebSocketTerminalConfiguration> pveConfigurations;
    // Read only when a transport is made, so changing it affects later transports and leaves
    // existing ones as they are. When false, an attempt waits until the test opens that
    // transport's gate.
    bool openImmediately = true;
    // The defaults sessions read their erase mode from.
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();

    // Common end of the three factory functions. The list shares ownership with the caller, so
    // counters such as closeCount can still be read after a session has let its transport go.
    std::shared_ptr<FakeTerminalTransport> make()
    {
        auto transport = std::make_shared<FakeTerminalTransport>();
        if (openImmediately)
            transport->gate->open();
        made.push_back(transport);
        return transport;
    }

    // The functions capture this object by pointer. It must therefore stay at the same address,
    // and outlive whatever session or store was given the factory.
    TerminalTransportFactory factory()
    {
        TerminalTransportFactory f;
        // The call is recorded before the transport is made, so an entry is there even while the
        // attempt is still held at its gate.
        f.makeSSH = [this](const ServerEndpoint& e, const NativeSSHClient::Credentials& c,
                           NativeSSHClient::TerminalEraseMode m) -> std::shared_ptr<TerminalTransport> {
            sshCalls.push_back({e, c, m});
            return make();
        };
        // The SSH base transport is ignored; only the container id and the sudo password are kept.
        // The two lists grow together, so the same index in both belongs to the same exec.
        f.makeDockerExec = [this](std::shared_ptr<TerminalTransport>, const QString& id,
                                  const std::optional<QString>& sudoPassword) -> std::shared_ptr<TerminalTransport> {
            containers.push_back(id);
            sudoPasswords.push_back(sudoPassword);
            return make();
        };
        f.makePVEShell = [this](const PVEWebSocketTerminalConfiguration& c) -> std::shared_ptr<TerminalTransport> {
            pveConfigurations.push_back(c);
            return make();
        };
        return f;
    }
};

// Every call creates a new random id, so two calls with the same name give two different servers
// as far as the store is concerned. A test that wants to open the same server again must keep the
// returned value.
ManagedServer server(const char* name, const char* host = "10.0.0.5", qint64 port = 22)
{
    ManagedServer s;
    s.id = QUuid::createUuid();
    s.name = QString::fromUtf8(name);
    s.host = QString::fromUtf8(host);
    s.port = port;
    s.username = QStringLiteral("ops");
    return s;
}

// One fixed login used for all the test servers. Its password is also the value expected later as
// the sudo password of a container exec.
KeychainManager::SSHCredentialInfo credential()
{
    KeychainManager::SSHCredentialInfo c;
    c.host = QStringLiteral("10.0.0.5");
    c.port = 22;
    c.username = QStringLiteral("ops");
    c.password = QStringLiteral("s3cret");
    c.hostPublicKey = QStringLiteral("ssh-ed25519 AAAA");
    return c;
}

// Needed wherever a result arrives through queued work, for example after starting a connection
// with an open gate or after requesting a stop.
void settle() { Gate::settle(); }

// An SSH tab connected over a fake transport.
struct ConnectedSSHTab {
    // Member order matters. The session's initialiser uses the factory and the defaults, so
    // transports has to come first, and since members are destroyed in reverse it also outlives
    // the session that refers to it.
    Transports transports;
    TerminalSession session{QUuid::createUuid(), QUuid::createUuid(), std::nullopt, QStringLiteral("web"),
                            QStringLiteral("s"), TerminalSessionKind::ssh, std::nullopt,
                            transports.factory(), *transports.defaults};
    // Starts connecting during member initialisation. The gate is open from the beginning, so the
    // settle() in the constructor body is enough to finish the attempt before a test sees the tab.
    QCoro::Task<void> connecting = session.connectSSH(server("web"), credential());

    ConnectedSSHTab() { settle(); }
    // The checked at() throws if connecting made no transport, instead of giving back an invalid
    // reference.
    FakeTerminalTransport& transport() { return *transports.made.at(0); }
};

// --- sessions ----------------------------------------------------------------

TEST(TerminalSession, ConnectsOverSSHWithTheParsedEndpointAndEraseMode)
{
    Transports transports;
    // Stored before the session exists, so the value is in place whenever the session reads it.
    // The text "delete" is expected to arrive at the factory as delete_.
    transports.defaults->setString(QString::fromLatin1(kTerminalBackspaceKey), QStringLiteral("delete"));
    TerminalSession session(QUuid::createUuid(), QUuid::createUuid(), std::nullopt, QStringLiteral("web"),
                            QStringLiteral("s"), TerminalSessionKind::ssh, std::nullopt,
                            transports.factory(), *transports.defaults);
    // User, bracketed IPv6 address and port are all packed into the host field. The expected
    // endpoint is fe80::1 with port 2222, so the port in the text wins over the server's own port
    // field, which is 22 here.
    auto s = server("web", "ops@[fe80::1]:2222");
    auto task = session.connectSSH(s, credential());
    settle();
    ASSERT_EQ(transports.sshCalls.size(), 1u);
    EXPECT_EQ(transports.sshCalls[0].endpoint, (ServerEndpoint{QStringLiteral("fe80::1"), 2222}));
    EXPECT_EQ(transports.sshCalls[0].credentials.password, QStringLiteral("s3cret"));
    EXPECT_EQ(transports.sshCalls[0].credentials.hostPublicKey, QStringLiteral("ssh-ed25519 AAAA"));
    EXPECT_EQ(transports.sshCalls[0].eraseMode, NativeSSHClient::TerminalEraseMode::delete_);
    EXPECT_EQ(session.state(), TerminalSessionState::connected);
    EXPECT_EQ(session.attentionState(), SessionAttentionState::normal);
}

// A stop requested while the SSH attempt runs closes that attempt's
// transport and leaves the tab disconnected, not failed; once connected, a
// later stop changes nothing.
TEST(TerminalSession, AStopEndsTheSSHAttemptButNotTheConnectionItMade)
{
    // Both halves run the same steps and differ only in whether the gate is opened before the
    // stop. In the first run it stays closed, so the attempt is still waiting when the stop
    // arrives.
    for (const bool stopWhileConnecting : {true, false}) {
        SCOPED_TRACE(stopWhileConnecting ? "while connecting" : "after connecting");
        Transports transports;
        TerminalSession session(QUuid::createUuid(), QUuid::createUuid(), std::nullopt, QStringLiteral("web"),
                                QStringLiteral("s"), TerminalSessionKind::ssh, std::nullopt,
                                transports.factory(), *transports.defaults);
        // Must come before connectSSH, because the transport reads the flag at the moment it is
        // made.
        transports.openImmediately = false;
        std::stop_source stop;
        auto task = session.connectSSH(server("web"), credential(), stop.get_token());
        // There is no settle() before this check: connectSSH makes its transport and enters
        // connecting before it hands back the task.
        ASSERT_EQ(transports.made.size(), 1u);
        EXPECT_EQ(session.state(), TerminalSessionState::connecting);
        if (!stopWhileConnecting) {
            transports.made[0]->gate->open();
            settle();
            ASSERT_EQ(session.state(), TerminalSessionState::connected);
        }
        stop.request_stop();
        settle();
        // One close when the stop interrupts the attempt, none when the same token is stopped
        // after connecting. The token covers the attempt, not the life of the connection.
        EXPECT_EQ(transports.made[0]->closeCount, stopWhileConnecting ? 1 : 0);
        EXPECT_EQ(session.state(),
                  stopWhileConnecting ? TerminalSessionState::disconnected : TerminalSessionState::connected);
        // Checked in both runs, since a requested stop must not be reported to the user as an
        // error.
        EXPECT_FALSE(session.errorMessage());
    }

    // Stopped before it began: nothing is made.
    Transports transports;
    TerminalSession session(QUuid::createUuid(), QUuid::createUuid(), std::nullopt, QStringLiteral("web"),
                            QStringLiteral("s"), TerminalSessionKind::ssh, std::nullopt, transports.factory(),
                            *transports.defaults);
    // The token is already stopped when connectSSH receives it, so the request has to be checked
    // before the factory is asked for a transport.
    std::stop_source stopped;
    stopped.request_stop();
    auto task = session.connectSSH(server("web"), credential(), stopped.get_token());
    EXPECT_TRUE(transports.made.empty());
}

TEST(TerminalSession, ReconnectingAFailedTabPassesThroughDisconnected)
{
    Transports transports;
    TerminalSession session(QUuid::createUuid(), QUuid::createUuid(), std::nullopt, QStringLiteral("web"),
                            QStringLiteral("s"), TerminalSessionKind::ssh, std::nullopt,
                            transports.factory(), *transports.defaults);
    transports.openImmediately = false;
    auto first = session.connectSSH(server("web"), credential());
    // The failure is set while the attempt waits at the closed gate, so opening the gate ends it
    // with this reason. The session puts its own prefix in front of the reason in the message.
    transports.made[0]->failure = QStringLiteral("connection refused");
    transports.made[0]->gate->open();
    EXPECT_EQ(session.state(), TerminalSessionState::failed);
    EXPECT_EQ(session.attentionState(), SessionAttentionState::needsAttention);
    EXPECT_EQ(session.errorMessage(), QStringLiteral("终端连接失败：connection refused"));

    // Listening starts after the first failure, and the list is compared before the second gate
    // opens. It therefore holds exactly the two steps that beginning a new attempt produces.
    std::vector<TerminalSessionState> states;
    QObject::connect(&session, &TerminalSession::stateChanged, [&](TerminalSessionState s) { states.push_back(s); });
    auto second = session.connectSSH(server("web"), credential());
    EXPECT_EQ(states, (std::vector{TerminalSessionState::disconnected, TerminalSessionState::connecting}));
    EXPECT_FALSE(session.errorMessage());
    // Beginning the second attempt closes the first attempt's transport, once, although that
    // attempt had already failed.
    EXPECT_EQ(transports.made[0]->closeCount, 1);
    transports.made[1]->gate->open();
    EXPECT_EQ(session.state(), TerminalSessionState::connected);
    EXPECT_EQ(session.attentionState(), SessionAttentionState::normal);
}

// One row of the mapping table: the state the tab is in, the connection state reported to it, and
// the tab state, attention and message expected afterwards.
struct StateCase {
    // Used as the test name suffix, so it must be unique and made only of characters googletest
    // accepts in names, which excludes spaces.
    const char* name;
    TerminalSessionState before;
    TerminalConnectionState reported;
    TerminalSessionState after;
    SessionAttentionState attention;
    // The complete message, including the prefix the session adds to a failure; empty means that
    // no message may remain.
    std::optional<QString> error;
};

// Needs no members of its own, since the session is built inside the test body from the row.
class ConnectionStateMapping : public testing::TestWithParam<StateCase> {};

TEST_P(ConnectionStateMapping, MapsOntoTheTab)
{
    Transports transports;
    TerminalSession session(QUuid::createUuid(), QUuid::createUuid(), std::nullopt, QStringLiteral("web"),
                            QStringLiteral("s"), TerminalSessionKind::ssh, std::nullopt,
                            transports.factory(), *transports.defaults);
    // Reach the starting state through the real paths.
    session.applyConnectionState(TerminalConnectionState::failed(QStringLiteral("old")));
    // Every row first fails with "old", which leaves a message and a need for attention behind.
    // Connecting clears both, so rows starting from running expect neither, while rows starting
    // from failed or connecting can show whether the old text is kept.
    if (GetParam().before == TerminalSessionState::running) {
        session.applyConnectionState(TerminalConnectionState::connected());
        // Being connected is not yet running; the first received output makes that step.
        session.handleReceivedBytes("$ ");
    } else if (GetParam().before == TerminalSessionState::connecting) {
        session.applyConnectionState(TerminalConnectionState::connecting());
    }
    ASSERT_EQ(session.state(), GetParam().before);
    session.applyConnectionState(GetParam().reported);
    EXPECT_EQ(session.state(), GetParam().after);
    EXPECT_EQ(session.attentionState(), GetParam().attention);
    EXPECT_EQ(session.errorMessage(), GetParam().error);
}

// The same report can mean different things. A disconnect without a reason completes a running
// tab, but only disconnects one that was still connecting. A reason that is empty counts as no
// reason, so the earlier text stays, whereas a non-empty one is shown as it is, without the
// failure prefix. Reconnecting appears as plain connecting, whatever the attempt number.
INSTANTIATE_TEST_SUITE_P(
    States, ConnectionStateMapping,
    testing::Values(
        StateCase{"cleanEndOfARunningTab", TerminalSessionState::running, TerminalConnectionState::disconnected(),
                  TerminalSessionState::completed, SessionAttentionState::completed, std::nullopt},
        StateCase{"cleanEndWhileConnecting", TerminalSessionState::connecting, TerminalConnectionState::disconnected(),
                  TerminalSessionState::disconnected, SessionAttentionState::needsAttention,
                  QStringLiteral("终端连接失败：old")},
        StateCase{"emptyReasonKeepsTheText", TerminalSessionState::failed,
                  TerminalConnectionState::disconnected(QString()), TerminalSessionState::disconnected,
                  SessionAttentionState::needsAttention, QStringLiteral("终端连接失败：old")},
        StateCase{"reasonIsShown", TerminalSessionState::running,
                  TerminalConnectionState::disconnected(QStringLiteral("连接已断开")), TerminalSessionState::disconnected,
                  SessionAttentionState::normal, QStringLiteral("连接已断开")},
        StateCase{"reconnectingShowsConnecting", TerminalSessionState::failed, TerminalConnectionState::reconnecting(2),
                  TerminalSessionState::connecting, SessionAttentionState::needsAttention,
                  QStringLiteral("终端连接失败：old")},
        StateCase{"idle", TerminalSessionState::running, TerminalConnectionState::idle(),
                  TerminalSessionState::disconnected, SessionAttentionState::normal, std::nullopt}),
    [](const testing::TestParamInfo<StateCase>& p) { return std::string(p.param.name); });

TEST(TerminalSession, PasswordCueIsFoundAcrossChunksAndLeavesTheTail)
{
    ConnectedSSHTab tab;
    TerminalSession& session = tab.session;
    ASSERT_EQ(session.state(), TerminalSessionState::connected);
    auto& transport = tab.transport();
    // The retry message is cut in the middle, so neither chunk contains it alone. The session has
    // to search the collected tail rather than the newest bytes. The sudo prompt before it does
    // not count, as its line has already ended.
    transport.emitBytes("[sudo] password for ops: \r\nSorry, t");
    EXPECT_EQ(session.state(), TerminalSessionState::running);
    EXPECT_FALSE(session.awaitingPassword());
    transport.emitBytes("ry again.\r\n");
    EXPECT_TRUE(session.awaitingPassword());

    // 330 letters and two bytes that are not valid UTF-8 make 332 characters. With a tail of 320,
    // the last 318 letters and two replacement characters remain, one for each bad byte, and the
    // earlier message has been pushed out.
    transport.emitBytes(QByteArray(330, 'x') + "\xff\xfe");
    EXPECT_EQ(session.promptTail().size(), TerminalSession::promptTailLength);
    EXPECT_FALSE(session.promptTail().contains(QLatin1String("try again")));
    EXPECT_TRUE(session.promptTail().endsWith(QStringLiteral("\uFFFD\uFFFD")));
    EXPECT_EQ(session.state(), TerminalSessionState::running);
}

TEST(TerminalSession, WhatIsTypedAtAPasswordPromptIsSecretAndNeverTheLastCommand)
{
    ConnectedSSHTab tab;
    TerminalSession& session = tab.session;
    auto& transport = tab.transport();
    auto* controller = session.controller();
    // Typed the way the terminal view sends keys: one at a time, with the
    // controller's secret flag of that moment.
    const auto type = [&](const QByteArray& keys) {
        // The flag is read again for each key because it can change within one string: the
        // carriage return at the end of a password switches it off.
        for (char key : keys)
            controller->send(QByteArray(1, key), controller->secureInputActive);
    };

    struct Cue {
        const char* output;
        bool secret;
    };
    // A prompt is secret when the output stops right after a password or passphrase label and its
    // colon, with trailing blanks allowed. The full-width colon counts too. A line break after the
    // colon, or the word inside a host name or a message, does not make it secret.
    const Cue cues[] = {
        {"[sudo] password for ops: ", true},
        {"Password:", true},
        {"ops@db's password: ", true},
        {"[sudo] ops \xe7\x9a\x84\xe5\xaf\x86\xe7\xa0\x81\xef\xbc\x9a", true}, // "的密码："
        {"Current password:\t", true},
        {"Enter passphrase for key '/k':", true},
        {"Your password:\r\n", false},
        {"ops@password-vault:~$ ", false},
        {"password changed\r\n$ ", false},
    };
    for (const Cue& cue : cues) {
        // The leading line break ends whatever the previous cue left on the line, so each cue is
        // judged at the start of a fresh one.
        transport.emitBytes(QByteArray("\r\n") + cue.output);
        EXPECT_EQ(controller->secureInputActive, cue.secret) << cue.output;
    }

    transport.emitBytes("$ sudo true\r\n[sudo] password for ops: ");
    ASSERT_TRUE(controller->secureInputActive);
    type("hunter2\r");
    // Enter ends secret input at once, before the server has answered. The line break that arrives
    // next must not switch it on again, even though the prompt is still in the recent output.
    EXPECT_FALSE(controller->secureInputActive);
    transport.emitBytes("\r\n");
    EXPECT_FALSE(controller->secureInputActive);
    EXPECT_NE(controller->shellIntegration().lastSubmittedCommand, QStringLiteral("hunter2"));

    transport.emitBytes("$ ");
    // Typed at an ordinary prompt with the flag off, so this line does become the last command. It
    // shows that the password entry has not stopped command tracking.
    type("uptime\r");
    EXPECT_EQ(controller->shellIntegration().lastSubmittedCommand, QStringLiteral("uptime"));
}

TEST(TerminalSession, APromptThatEchoesStarsStaysSecretUntilTheLineEnds)
{
    ConnectedSSHTab tab;
    auto& transport = tab.transport();
    auto* controller = tab.session.controller();
    // Unlike a silent prompt, this one produces output after every key, so the last line no longer
    // ends in the prompt's colon. The session must keep treating the line as secret anyway,
    // otherwise the second key would already be sent as plain text.
    const auto type = [&](const QByteArray& keys) {
        for (char key : keys) {
            controller->send(QByteArray(1, key), controller->secureInputActive);
            // The prompt answers each key with a star (sudo's pwfeedback),
            // or a backspace with the star erased.
            transport.emitBytes(key == '\x7f' ? QByteArray("\b \b") : key == '\r' ? QByteArray("\r\n") : "*");
        }
    };
    transport.emitBytes("$ sudo -k; sudo true\r\n[sudo] password for ops: ");
    // The hex escape ends at 7f because the following t is not a hex digit. The keys are therefore
    // h, u, n, x, a backspace, then the rest: a wrong letter typed and erased in the middle of the
    // password.
    type("hunx\x7fter2\r");
    EXPECT_FALSE(controller->secureInputActive);
    // Nothing from the secret line may stay in the tracker. Leftover bytes would be put in front
    // of the next command, and the check for "uptime" below would fail.
    EXPECT_TRUE(controller->commandCandidateTracker.pendingBytes.isEmpty());
    EXPECT_FALSE(controller->shellIntegration().lastSubmittedCommand.has_value());

    transport.emitBytes("$ ");
    type("uptime\r");
    EXPECT_EQ(controller->shellIntegration().lastSubmittedCommand, QStringLiteral("uptime"));
}

TEST(TerminalSession, PromptTailCountsCharactersNotBytes)
{
    ConnectedSSHTab tab;
    TerminalSession& session = tab.session;
    auto& transport = tab.transport();
    transport.emitBytes("Sorry, try again.\r\n");
    EXPECT_TRUE(session.awaitingPassword());

    // 400 characters of 41 bytes each (a letter with twenty combining
    // accents): the tail is the last 320 of them, and the earlier cue is gone.
    QString character = QStringLiteral("e");
    // One letter of one byte plus twenty accents of two bytes each gives the 41 bytes. In QString
    // units it is 21, so a tail cut by units or by bytes would be far shorter than one cut by
    // visible characters.
    for (int i = 0; i < 20; ++i)
        character += QChar(0x0301);
    QString text;
    for (int i = 0; i < 400; ++i)
        text += character;
    transport.emitBytes(text.toUtf8());
    QString expected;
    // 320 characters of 21 units each, or 6720 units. Comparing the whole text also shows that the
    // cut falls between characters and never separates a letter from its accents.
    for (int i = 0; i < TerminalSession::promptTailLength; ++i)
        expected += character;
    EXPECT_EQ(session.promptTail(), expected);
}

TEST(TerminalSession, InputNeedsAConnection)
{
    Transports transports;
    TerminalSession session(QUuid::createUuid(), QUuid::createUuid(), std::nullopt, QStringLiteral("web"),
                            QStringLiteral("s"), TerminalSessionKind::ssh, std::nullopt,
                            transports.factory(), *transports.defaults);
    // Input before a connection is refused with a message and is not queued. After connecting, the
    // transport has seen exactly one send, which is the second one.
    session.sendInput(QStringLiteral("ls\n"), false);
    EXPECT_EQ(session.errorMessage(), QStringLiteral("终端连接尚未建立，输入未发送。"));
    auto task = session.connectSSH(server("web"), credential());
    settle();
    session.sendInput(QStringLiteral("ls\n"), false);
    EXPECT_FALSE(session.errorMessage());
    ASSERT_EQ(transports.made[0]->sent.size(), 1u);
    EXPECT_EQ(transports.made[0]->sent[0], QByteArray("ls\n"));
}

TEST(TerminalSession, ProxmoxShellResetWhileConnectingChangesNothingLater)
{
    Transports transports;
    transports.openImmediately = false;
    TerminalSession session(QUuid::createUuid(), QUuid::createUuid(), QStringLiteral("pve1"),
                            QStringLiteral("pve / pve1"), QStringLiteral("PVE · Shell"), TerminalSessionKind::pveShell,
                            std::nullopt, transports.factory(), *transports.defaults);
    // The cookie travels as a request header, and the check on the recorded configuration confirms
    // that it reaches the transport unchanged.
    PVEShellConnectionInfo info{QUrl(QStringLiteral("wss://pve:8006/api2/json/nodes/pve1/vncwebsocket")),
                                {{QStringLiteral("Cookie"), QStringLiteral("PVEAuthCookie=x")}},
                                true};
    // The configuration is built and the state set to connecting immediately, but the transport is
    // not asked to connect until the queued task runs. That gap is what the second half of the
    // test uses.
    session.connectPVEShell(info);
    EXPECT_EQ(session.state(), TerminalSessionState::connecting);
    ASSERT_EQ(transports.pveConfigurations.size(), 1u);
    // Proxmox's terminal channel takes a resize as the digit 1, the columns and the rows, each
    // followed by a colon, so 132 by 43 becomes "1:132:43:".
    EXPECT_EQ(transports.pveConfigurations[0].resizePayload(TerminalGridSize{132, 43}), QByteArray("1:132:43:"));
    EXPECT_EQ(transports.pveConfigurations[0].headers.at(QStringLiteral("Cookie")), QStringLiteral("PVEAuthCookie=x"));
    settle(); // the task starts and waits for the transport
    EXPECT_EQ(transports.made[0]->connectCount, 1);
    // Resets while the transport is waiting at its gate. Opening the gate afterwards lets the old
    // attempt finish, and its result must not move the tab out of disconnected.
    session.resetConnection();
    EXPECT_FALSE(session.hasPendingPVEConnection());
    transports.made[0]->gate->open();
    EXPECT_EQ(session.state(), TerminalSessionState::disconnected);

    // A reset before the task starts: the transport is never connected.
    session.connectPVEShell(info);
    // The transport has already been made at this point, hence made[1], but the task has not run
    // yet. It has to notice the reset when it starts and leave the transport unconnected.
    session.resetConnection();
    settle();
    EXPECT_EQ(transports.made[1]->connectCount, 0);
}

TEST(TerminalSession, InvalidContainerIsNeverTyped)
{
    Transports transports;
    TerminalSession session(QUuid::createUuid(), QUuid::createUuid(), QStringLiteral("x"), QStringLiteral("c"),
                            QStringLiteral("s"), TerminalSessionKind::dockerExec, std::nullopt,
                            transports.factory(), *transports.defaults);
    // Covers a command separator, a command substitution, a leading dash that would be read as an
    // option, an empty id, a space, a line break and a quote. Each one fails before
    // connectDockerExec returns its task, so no settle() is needed.
    for (const char* bad : {"a;rm -rf /", "$(id)", "-rm", "", "web 1", "a\nb", "ab'c"}) {
        auto task = session.connectDockerExec(server("web"), credential(), QString::fromUtf8(bad));
        EXPECT_EQ(session.state(), TerminalSessionState::failed) << bad;
    }
    EXPECT_TRUE(transports.containers.empty());
    // Not even the SSH base is made: the id is checked before any connection work begins.
    EXPECT_TRUE(transports.sshCalls.empty());
    EXPECT_TRUE(isValidContainerID(QStringLiteral("3f2a9c1b7d10")));
    EXPECT_TRUE(isValidContainerID(QStringLiteral("web_app.1-blue")));
}

// --- store ---------------------------------------------------------------------

struct StoreFixture {
    // Shared by every store the fixture creates, which is how one store's tabs reach the next. It
    // is declared before the store because the store is built on a reference to it.
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    Transports transports;
    std::unique_ptr<TerminalWorkspaceStore> store;

    StoreFixture() { reopen(); }
    // The new store is constructed before the assignment destroys the old one. It can therefore
    // see only what the old store had already written to settings, not something saved in a
    // destructor.
    void reopen() { store = std::make_unique<TerminalWorkspaceStore>(*settings, transports.factory()); }

    // Takes a new lease on each call, so it also works after a revocation. It returns the server's
    // login tab, which has no node name; container tabs carry their container id there.
    std::shared_ptr<TerminalSession> openSSH(const ManagedServer& s)
    {
        auto task = store->openSSHSession(s, credential(), store->takeLease());
        settle();
        return store->firstSession(s.id, std::nullopt);
    }
};

TEST(TerminalWorkspaceStore, FirstStartIsEmpty)
{
    StoreFixture f;
    EXPECT_TRUE(f.store->sessions().empty());
    EXPECT_FALSE(f.store->selectedSessionID());
    EXPECT_TRUE(f.store->recentConnections().empty());
    EXPECT_TRUE(f.store->connectionsAllowed());
}

TEST(TerminalWorkspaceStore, TabsSelectionAndRecentsComeBackDisconnected)
{
    StoreFixture f;
    auto web = server("web");
    auto db = server("db");
    f.openSSH(web);
    auto second = f.openSSH(db);
    ASSERT_EQ(f.store->sessions().size(), 2u);
    EXPECT_EQ(second->subtitle(), QStringLiteral("ops@10.0.0.5:22 · SSH"));
    // Both tabs are connected when the store is replaced. They come back in opening order and
    // disconnected, while the recents come back newest first, with "db" at the front.
    f.reopen();
    ASSERT_EQ(f.store->sessions().size(), 2u);
    EXPECT_EQ(f.store->sessions()[0]->title(), QStringLiteral("web"));
    EXPECT_EQ(f.store->sessions()[1]->id(), second->id());
    EXPECT_EQ(f.store->selectedSessionID(), second->id());
    EXPECT_EQ(f.store->sessions()[1]->state(), TerminalSessionState::disconnected);
    EXPECT_EQ(f.store->recentConnections().size(), 2u);
    EXPECT_EQ(f.store->recentConnections()[0].title, QStringLiteral("db"));
}

TEST(TerminalWorkspaceStore, UnreadableTabsGiveNoTabsAndNoSelection)
{
    StoreFixture f;
    // A well-formed id that belongs to no stored tab. The selection must not survive on its own
    // when its tab could not be restored.
    const QUuid id = QUuid::createUuid();
    // The array itself is valid JSON, but "broken" is not a UUID, so the single record in it
    // cannot be read.
    f.settings->setData(TerminalWorkspaceStore::restoredTabsKey, "[{\"id\":\"broken\"}]");
    f.settings->setString(TerminalWorkspaceStore::selectedTabKey, uuidText(id));
    f.settings->setData(TerminalWorkspaceStore::recentConnectionsKey, "not json");
    f.reopen();
    EXPECT_TRUE(f.store->sessions().empty());
    EXPECT_FALSE(f.store->selectedSessionID());
    EXPECT_TRUE(f.store->recentConnections().empty());
}

TEST(TerminalWorkspaceStore, AnUnreadableTabRecordIsKeptAndWrittenBackAsStored)
{
    StoreFixture f;
    const QString web = uuidText(QUuid::createUuid());
    const QString db = uuidText(QUuid::createUuid());
    const QString server = uuidText(QUuid::createUuid());
    // A record of a kind this version does not know, in its own key order,
    // spacing and escapes: written back exactly so, not re-encoded.
    const QByteArray unreadable = "{ \"title\" : \"caf\\u00e9\",\"kind\":\"serialConsole\", \"id\":\"ABC\","
                                  "\"serverID\":\"" + server.toUtf8() + "\",\"subtitle\":\"s\",\"extra\":[1.50,{\"a\":\"]\"}] }";
    const auto tab = [&](const QString& id, const char* title) -> QByteArray {
        return "{\"id\":\"" + id.toUtf8() + "\",\"serverID\":\"" + server.toUtf8() + "\",\"title\":\"" + title
               + "\",\"subtitle\":\"ops@h:22 · SSH\",\"kind\":\"ssh\"}";
    };
    // The middle record has a closing bracket inside a string and nested values, so finding its
    // end takes more than looking for the next bracket. The blanks and line breaks around it are
    // not part of the record and are absent from the text compared later.
    f.settings->setData(TerminalWorkspaceStore::restoredTabsKey,
                        "[" + tab(web, "web") + ",\n  " + unreadable + " ,\n" + tab(db, "db") + "]");
    f.settings->setString(TerminalWorkspaceStore::selectedTabKey, db);
    f.reopen();

    ASSERT_EQ(f.store->sessions().size(), 2u);
    EXPECT_EQ(f.store->sessions()[0]->title(), QStringLiteral("web"));
    EXPECT_EQ(f.store->sessions()[1]->title(), QStringLiteral("db"));
    EXPECT_EQ(f.store->selectedSessionID(), parseUuid(db));
    // The record gives no tab, but it is counted, and the readable tabs on both sides of it are
    // restored as usual.
    EXPECT_EQ(f.store->unreadableTabRecordCount(), 1);

    // Closing a tab saves the list: the readable one left, then the kept record.
    f.store->close(*f.store->sessions()[0]);
    const QByteArray saved = f.settings->data(TerminalWorkspaceStore::restoredTabsKey).value_or(QByteArray());
    const auto elements = json::arrayElementTexts(saved);
    ASSERT_TRUE(elements);
    ASSERT_EQ(elements->size(), 2u);
    EXPECT_EQ(json::decodeBytes<PersistedTerminalTab>((*elements)[0]).id, parseUuid(db));
    EXPECT_EQ((*elements)[1], unreadable);

    // And it survives the next start and save too.
    f.reopen();
    EXPECT_EQ(f.store->sessions().size(), 1u);
    // The leading :: is required, because the local string named server hides the function of the
    // same name.
    auto opened = f.openSSH(::server("cache"));
    ASSERT_TRUE(opened);
    const auto again = json::arrayElementTexts(f.settings->data(TerminalWorkspaceStore::restoredTabsKey).value_or(QByteArray()));
    ASSERT_TRUE(again);
    // "db", the new "cache" tab and the kept record. New tabs go in front of kept records, so the
    // record is now at index 2.
    ASSERT_EQ(again->size(), 3u);
    EXPECT_EQ((*again)[2], unreadable);
}

TEST(TerminalWorkspaceStore, StoredTabsThatAreNoArrayAreBackedUpBeforeTheNextSave)
{
    StoreFixture f;
    // Cut off in the middle, so there are no elements to keep one by one. Opening a tab saves a
    // new list over this key, and the old bytes must by then be under the backup key, unchanged.
    f.settings->setData(TerminalWorkspaceStore::restoredTabsKey, "{\"tabs\":");
    f.reopen();
    EXPECT_TRUE(f.store->sessions().empty());
    f.openSSH(server("web"));
    EXPECT_EQ(f.settings->data(TerminalWorkspaceStore::restoredTabsBackupKey), QByteArray("{\"tabs\":"));
    EXPECT_EQ(f.store->sessions().size(), 1u);
}

TEST(TerminalWorkspaceStore, LiveTabIsSelectedNotReconnected)
{
    StoreFixture f;
    auto web = server("web");
    auto db = server("db");
    auto tab = f.openSSH(web);
    f.openSSH(db);
    ASSERT_EQ(tab->state(), TerminalSessionState::connected);
    // Web is still connected, so this only selects its tab. No third transport is made, and its
    // entry in the recents moves to the front instead of being added twice.
    f.openSSH(web);
    EXPECT_EQ(f.transports.made.size(), 2u);
    EXPECT_EQ(f.store->sessions().size(), 2u);
    EXPECT_EQ(f.store->selectedSessionID(), tab->id());
    EXPECT_EQ(f.store->recentConnections()[0].serverID, web.id);
    EXPECT_EQ(f.store->recentConnections().size(), 2u);
}

TEST(TerminalWorkspaceStore, FailedTabIsReusedAndConnectedAgain)
{
    StoreFixture f;
    auto web = server("web");
    f.transports.openImmediately = false;
    auto task = f.store->openSSHSession(web, credential(), f.store->takeLease());
    // The reason is set after the transport exists and before its gate opens; the order matters,
    // as the attempt ends as soon as the gate does open.
    f.transports.made[0]->failure = QStringLiteral("no route");
    f.transports.made[0]->gate->open();
    auto tab = f.store->firstSession(web.id, std::nullopt);
    ASSERT_EQ(tab->state(), TerminalSessionState::failed);
    f.transports.openImmediately = true;
    f.openSSH(web);
    // One tab but two transports: the failed tab is kept and given a new connection. The pointer
    // taken before the retry shows the connected state, so it is the same session object.
    EXPECT_EQ(f.store->sessions().size(), 1u);
    EXPECT_EQ(f.transports.made.size(), 2u);
    EXPECT_EQ(tab->state(), TerminalSessionState::connected);
}

TEST(TerminalWorkspaceStore, ContainersAndLoginsAreSeparateTabs)
{
    StoreFixture f;
    auto web = server("web");
    f.openSSH(web);
    // The same server as the login above. The container id held as node name is what tells these
    // tabs apart, while the title shows the container's display name and the subtitle the server.
    auto a = f.store->openDockerExec(web, QStringLiteral("c1"), QStringLiteral("nginx"), credential(), f.store->takeLease());
    settle();
    auto b = f.store->openDockerExec(web, QStringLiteral("c2"), QStringLiteral("redis"), credential(), f.store->takeLease());
    settle();
    ASSERT_EQ(f.store->sessions().size(), 3u);
    EXPECT_EQ(f.store->sessions()[1]->title(), QStringLiteral("nginx"));
    EXPECT_EQ(f.store->sessions()[1]->subtitle(), QStringLiteral("web · Docker · Exec"));
    EXPECT_EQ(f.store->sessions()[2]->nodeName(), QStringLiteral("c2"));
    EXPECT_EQ(f.transports.containers, (std::vector<QString>{QStringLiteral("c1"), QStringLiteral("c2")}));
    // Only an exec the Docker page found needing sudo gets the password.
    auto c = f.store->openDockerExec(web, QStringLiteral("c3"), QStringLiteral("db"), credential(), f.store->takeLease(),
                                     true);
    settle();
    // One entry per exec in opening order. The first two were opened without the sudo flag and get
    // no value; the third gets the password of the SSH credential.
    EXPECT_EQ(f.transports.sudoPasswords,
              (std::vector<std::optional<QString>>{std::nullopt, std::nullopt, QStringLiteral("s3cret")}));
}

TEST(TerminalWorkspaceStore, ContainerStillOpeningIsSelectedRecordedAndConnectedAgain)
{
    StoreFixture f;
    auto web = server("web");
    f.transports.openImmediately = false;
    // made[0] and made[1]: the SSH base and the transport of c1's first
    // opening, which stays unfinished; then c2's tab takes the selection and
    // the front of the recents.
    auto first = f.store->openDockerExec(web, QStringLiteral("c1"), QStringLiteral("nginx"), credential(), f.store->takeLease());
    auto other = f.store->openDockerExec(web, QStringLiteral("c2"), QStringLiteral("redis"), credential(), f.store->takeLease());
    ASSERT_EQ(f.store->sessions().size(), 2u);
    const auto tab = f.store->sessions()[0];
    ASSERT_EQ(tab->state(), TerminalSessionState::connecting);
    ASSERT_EQ(f.store->recentConnections()[0].nodeName, QStringLiteral("c2"));

    // c1 again while its opening is under way: the same tab, selected, first
    // in the recents, and connected again (the first attempt is dropped).
    auto second = f.store->openDockerExec(web, QStringLiteral("c1"), QStringLiteral("nginx"), credential(), f.store->takeLease());
    EXPECT_EQ(f.store->sessions().size(), 2u);
    EXPECT_EQ(f.store->selectedSessionID(), tab->id());
    ASSERT_EQ(f.store->recentConnections().size(), 2u);
    EXPECT_EQ(f.store->recentConnections()[0].nodeName, QStringLiteral("c1"));
    EXPECT_EQ(f.transports.containers,
              (std::vector<QString>{QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c1")}));
    // Three openings with two transports each: 0 and 1 for c1, 2 and 3 for c2, 4 and 5 for the
    // second opening of c1. Number 1 is thus the exec transport of the dropped attempt and 5 that
    // of the current one.
    ASSERT_EQ(f.transports.made.size(), 6u);
    EXPECT_GE(f.transports.made[1]->closeCount, 1);

    // The dropped attempt finishing late changes nothing; the new one connects.
    f.transports.made[5]->gate->open();
    EXPECT_EQ(tab->state(), TerminalSessionState::connected);
    f.transports.made[1]->gate->open();
    EXPECT_EQ(tab->state(), TerminalSessionState::connected);
    EXPECT_EQ(f.transports.made[5]->closeCount, 0);

    // Once live, the same container only selects its tab.
    auto third = f.store->openDockerExec(web, QStringLiteral("c1"), QStringLiteral("nginx"), credential(), f.store->takeLease());
    // Still three after a fourth call, so no new exec was requested for the live container.
    EXPECT_EQ(f.transports.containers.size(), 3u);
    EXPECT_EQ(f.store->selectedSessionID(), tab->id());
}

TEST(TerminalWorkspaceStore, ContainerOpeningThatNeverEndsDoesNotBlockTheNextOpen)
{
    StoreFixture f;
    auto web = server("web");
    f.transports.openImmediately = false;
    // The container's transport never finishes connecting; the tab is closed.
    auto stuck = f.store->openDockerExec(web, QStringLiteral("c1"), QStringLiteral("nginx"), credential(), f.store->takeLease());
    ASSERT_EQ(f.store->sessions().size(), 1u);
    // Closing removes the tab while its attempt is still waiting. The next opening must create a
    // new tab and not wait for the old attempt to end.
    f.store->close(*f.store->sessions()[0]);
    EXPECT_TRUE(f.store->sessions().empty());

    auto again = f.store->openDockerExec(web, QStringLiteral("c1"), QStringLiteral("nginx"), credential(), f.store->takeLease());
    ASSERT_EQ(f.store->sessions().size(), 1u);
    EXPECT_EQ(f.transports.containers.size(), 2u);
    // The last transport made is the exec transport of the second opening, which is the one the
    // new tab waits for.
    f.transports.made.back()->gate->open();
    EXPECT_EQ(f.store->sessions()[0]->state(), TerminalSessionState::connected);

    // After a revocation, a still pending opening does not hold the tab either.
    auto pending = f.store->openDockerExec(web, QStringLiteral("c2"), QStringLiteral("db"), credential(), f.store->takeLease());
    f.store->revokeConnections();
    // Uses a lease taken after the revocation. The total of four containers is two openings of c1
    // and two of c2, so the retry did start a new exec.
    auto retry = f.store->openDockerExec(web, QStringLiteral("c2"), QStringLiteral("db"), credential(), f.store->takeLease());
    EXPECT_EQ(f.transports.containers.size(), 4u);
}

TEST(TerminalWorkspaceStore, RecentsKeepEightNewestFirst)
{
    StoreFixture f;
    std::vector<ManagedServer> servers;
    // Nine servers, s0 to s8, for a list that holds eight: s0 drops out, leaving s8 at index 0 and
    // s1 at index 7.
    for (int i = 0; i < 9; ++i) {
        // The temporary byte array lives until the end of this statement, and server() converts
        // the name to a QString before then, so the pointer is valid for as long as it is used.
        servers.push_back(server(QByteArray("s" + QByteArray::number(i)).constData()));
        f.openSSH(servers.back());
    }
    ASSERT_EQ(f.store->recentConnections().size(), 8u);
    EXPECT_EQ(f.store->recentConnections()[0].title, QStringLiteral("s8"));
    EXPECT_EQ(f.store->recentConnections()[7].title, QStringLiteral("s1"));
    // s4 is still in the list, so it moves to the front and s8 becomes second. The length stays at
    // eight and no further entry is lost.
    f.openSSH(servers[4]);
    ASSERT_EQ(f.store->recentConnections().size(), 8u);
    EXPECT_EQ(f.store->recentConnections()[0].title, QStringLiteral("s4"));
    EXPECT_EQ(f.store->recentConnections()[1].title, QStringLiteral("s8"));
}

TEST(TerminalWorkspaceStore, ClosingMovesTheSelection)
{
    StoreFixture f;
    std::vector<std::shared_ptr<TerminalSession>> tabs;
    for (const char* name : {"a", "b", "c", "d"})
        tabs.push_back(f.openSSH(server(name)));
    // Selecting a tab does not touch the recents: "c" is found at index 1 below, behind "d", which
    // was opened last.
    f.store->select(*tabs[2]);
    // The selection goes to the right-hand neighbour, d. When d is closed next there is none to
    // its right, so the selection falls back to b on the left.
    f.store->close(*tabs[2]);
    EXPECT_EQ(f.store->selectedSessionID(), tabs[3]->id());
    EXPECT_EQ(tabs[2]->state(), TerminalSessionState::disconnected);
    EXPECT_TRUE(f.store->recentConnections()[1].closedAt); // "c"
    f.store->close(*tabs[3]);
    EXPECT_EQ(f.store->selectedSessionID(), tabs[1]->id());
    f.store->close(*tabs[0]); // not selected
    EXPECT_EQ(f.store->selectedSessionID(), tabs[1]->id());
    f.store->close(*tabs[1]);
    EXPECT_FALSE(f.store->selectedSessionID());
    // With no tabs left the selection key is removed, not stored empty, while the tab list is
    // still written, as an empty array.
    EXPECT_FALSE(f.settings->contains(TerminalWorkspaceStore::selectedTabKey));
    EXPECT_EQ(f.settings->data(TerminalWorkspaceStore::restoredTabsKey), QByteArray("[]"));
}

TEST(TerminalWorkspaceStore, CloseOthersKeepsOneSelectedTabAndClosingWritesEachListOnce)
{
    StoreFixture f;
    auto a = f.openSSH(server("a"));
    auto b = f.openSSH(server("b"));
    auto c = f.openSSH(server("c"));
    // Every settings write rewrites the settings file: each list is written
    // once, however many tabs close.
    QMap<QString, int> writes;
    // Connected after the three tabs are open, so the writes made by opening them are not counted.
    QObject::connect(f.settings.get(), &SettingsStore::valueChanged, [&](const QString& key) { ++writes[key]; });
    f.store->closeOthers(*b);
    ASSERT_EQ(f.store->sessions().size(), 1u);
    EXPECT_EQ(f.store->selectedSessionID(), b->id());
    // Entries closed along with the others get a closing time; the kept tab's entry must not have
    // one. One comparison covers both directions.
    for (const auto& recent : f.store->recentConnections())
        EXPECT_EQ(recent.closedAt.has_value(), recent.title != QStringLiteral("b")) << recent.title.toStdString();
    EXPECT_EQ(a->state(), TerminalSessionState::disconnected);
    EXPECT_EQ(writes.value(TerminalWorkspaceStore::recentConnectionsKey), 1);
    EXPECT_EQ(writes.value(TerminalWorkspaceStore::restoredTabsKey), 1);

    // Closing the selected tab: the tabs and the new selection in one write.
    auto d = f.openSSH(server("d"));
    // Opening "d" wrote both lists as well, so the counts start again to measure the close alone.
    writes.clear();
    f.store->close(*d);
    EXPECT_EQ(f.store->selectedSessionID(), b->id());
    EXPECT_EQ(writes.value(TerminalWorkspaceStore::recentConnectionsKey), 1);
    EXPECT_EQ(writes.value(TerminalWorkspaceStore::restoredTabsKey), 1);

    // Repeats the checks on a new store, to show that the single write per list already held the
    // final state.
    f.reopen();
    ASSERT_EQ(f.store->sessions().size(), 1u);
    EXPECT_EQ(f.store->sessions()[0]->id(), b->id());
    EXPECT_EQ(f.store->selectedSessionID(), b->id());
    for (const auto& recent : f.store->recentConnections())
        EXPECT_EQ(recent.closedAt.has_value(), recent.title != QStringLiteral("b")) << recent.title.toStdString();
}

TEST(TerminalWorkspaceStore, RevocationVoidsOldLeasesAndCutsConnections)
{
    StoreFixture f;
    auto web = server("web");
    // Taken once and used on purpose before and after the revocation, to show that the same lease
    // stops working.
    auto lease = f.store->takeLease();
    f.transports.openImmediately = false;
    auto task = f.store->openSSHSession(web, credential(), lease);
    auto tab = f.store->firstSession(web.id, std::nullopt);
    ASSERT_EQ(tab->state(), TerminalSessionState::connecting);
    f.store->revokeConnections();
    // The transport finishes connecting only after the revocation. The late success must not
    // revive the tab, and the transport has been closed exactly once.
    f.transports.made[0]->gate->open();
    EXPECT_EQ(tab->state(), TerminalSessionState::disconnected);
    EXPECT_EQ(f.transports.made[0]->closeCount, 1);

    // The server is new, so a valid lease would have added a second tab. The count staying at one
    // shows that the old lease was refused before a tab was created.
    auto again = f.store->openSSHSession(server("db"), credential(), lease);
    EXPECT_EQ(f.store->sessions().size(), 1u);
    f.store->setConnectionsAllowed(false);
    EXPECT_FALSE(f.store->takeLease());
    // A lease built by hand with the current generation. Matching the generation is not enough
    // while connections are not allowed, so no tab is added here either.
    auto none = f.store->openSSHSession(server("db"), credential(), TerminalConnectionLease{f.store->connectionGeneration()});
    EXPECT_EQ(f.store->sessions().size(), 1u);
    EXPECT_FALSE(f.store->isLeaseCurrent(std::nullopt));
}

TEST(TerminalWorkspaceStore, CountsOnlineAndActiveTabs)
{
    StoreFixture f;
    auto a = f.openSSH(server("a"));
    auto b = f.openSSH(server("b"));
    // Both tabs are connected but have received nothing yet. They count as online, and become
    // active only with their first output.
    EXPECT_EQ(f.store->onlineSessionCount(), 2);
    EXPECT_EQ(f.store->activeSessionCount(), 0);
    f.transports.made[1]->emitBytes("$ ");
    EXPECT_EQ(f.store->activeSessionCount(), 1);
    // A clean end with exit code 0 completes the tab even though it never printed anything. It
    // stops counting as online, which leaves only b.
    f.transports.made[0]->emitTermination({0, std::nullopt, std::nullopt});
    EXPECT_EQ(a->state(), TerminalSessionState::completed);
    EXPECT_EQ(f.store->onlineSessionCount(), 1);
}

} // namespace
