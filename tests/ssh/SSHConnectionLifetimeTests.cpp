/*
 * Checks how an SSH connection attempt is ended or refused before it can do anything. A lifetime
 * object can be revoked or run into its deadline, which is tried against a loopback listener that
 * stays silent, so nothing but the revocation or the deadline ends the wait. The preflight tests
 * pass bad endpoints, credentials and host keys to the client and the probe and expect a specific
 * error. Several of them install a recording host key lookup through a global setter, so the
 * recorder must outlive the calls it observes. The last test covers the terminal erase modes, how
 * a stored setting falls back, and the wording of client errors.
 */
#include "foundation/Async.h"
#include "foundation/SettingsStore.h"
#include "ssh/DesktopSSHConnectionLifetime.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHHostKeyProbe.h"
#include "support/TestSupport.h"
#include "ssh/SilentListener.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>

namespace tw {
namespace {

TEST(SSHConnectionLifetimeTest, RevokeRunsActionsOnceNewestFirst)
{
    DesktopSSHConnectionLifetime lifetime;
    std::vector<int> order;
    EXPECT_TRUE(lifetime.addCancellation([&] { order.push_back(1); }));
    EXPECT_TRUE(lifetime.addCancellation([&] { order.push_back(2); }));
    EXPECT_TRUE(lifetime.addCancellation([&] { order.push_back(3); }));
    lifetime.revoke();
    // The second call must add nothing: each action runs once, even if several owners revoke the
    // same lifetime.
    lifetime.revoke();
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(lifetime.isRevoked());
    // After revocation an action is turned down, and false tells the caller so. The size check
    // below shows it ran neither at once nor on a later revoke.
    EXPECT_FALSE(lifetime.addCancellation([&] { order.push_back(4); }));
    lifetime.revoke();
    EXPECT_EQ(order.size(), 3u);
}

TEST(SSHConnectionLifetimeTest, StartOnRevokedLifetimeTouchesNoNetwork)
{
    DesktopSSHConnectionLifetime lifetime;
    lifetime.revoke();
    SSHClientConnection::Settings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = 9;
    SSHClientConnection connection(settings);
    // The deadline is still five seconds away, so the CancellationError can only stem from the
    // earlier revocation. The connection is left aborted as well, although start() threw.
    EXPECT_THROW(lifetime.start(connection, SSHClock::now() + std::chrono::seconds(5)), CancellationError);
    EXPECT_TRUE(connection.abortHandle()->isAborted());
}

TEST(SSHConnectionLifetimeTest, RevokingDuringConnectEndsTheAttempt)
{
    // A listener that never answers: the TCP connect succeeds, the SSH
    // handshake waits for a banner that never comes.
    const test::SilentListener listener;
    ASSERT_TRUE(listener.isListening());

    // Shared, because the revoking thread holds its own copy and uses the lifetime at the same
    // time as this test.
    auto lifetime = std::make_shared<DesktopSSHConnectionLifetime>();
    SSHClientConnection::Settings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = listener.port();
    SSHClientConnection connection(settings);
    std::thread revoker([lifetime] {
        // The pause gives start() time to get past the TCP connect and into the handshake wait,
        // which is the state this test is about.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lifetime->revoke();
    });
    const auto started = SSHClock::now();
    EXPECT_THROW(lifetime->start(connection, SSHClock::now() + std::chrono::seconds(20)), CancellationError);
    // The deadline is 20 seconds, so ending in under 10 shows that the revocation woke the attempt
    // and not the time limit.
    EXPECT_LT(SSHClock::now() - started, std::chrono::seconds(10));
    // Destroying a thread that was not joined terminates the process. The checks after its start
    // are EXPECT ones for that reason too: a failed ASSERT would return before this line.
    revoker.join();
}

TEST(SSHConnectionLifetimeTest, StalledHandshakeEndsAtTheDeadline)
{
    const test::SilentListener listener;
    ASSERT_TRUE(listener.isListening());

    DesktopSSHConnectionLifetime lifetime;
    SSHClientConnection::Settings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = listener.port();
    SSHClientConnection connection(settings);
    const auto started = SSHClock::now();
    // Caught by hand because the kind matters as well as the type. An exception of another type
    // leaves the test and fails it.
    try {
        lifetime.start(connection, SSHClock::now() + std::chrono::milliseconds(400));
        ADD_FAILURE() << "a server that never answers was accepted";
    } catch (const SSHConnectionError& error) {
        EXPECT_EQ(error.kind(), SSHConnectionError::Kind::timeout);
    }
    // Far above the 400 ms deadline, to leave room for a slow machine while still catching a wait
    // that ignores the deadline.
    EXPECT_LT(SSHClock::now() - started, std::chrono::seconds(10));
}

// ---------------------------------------------------------------------------
// Checks that come before any network traffic.

class PinLookupRecorder {
public:
    // Replaces the program's pin lookup with one that counts its calls and answers with whatever
    // the test put in pin; no value means that no key is stored for the host.
    PinLookupRecorder()
    {
        setHostKeyPinLookup([this](const QString&, qint64) -> std::optional<QString> {
            ++calls;
            return pin;
        });
    }
    // The installed callback points to this object, so it has to be taken out before the object
    // goes away.
    ~PinLookupRecorder() { setHostKeyPinLookup({}); }
    // Atomic so that the count holds even when the lookup runs on a thread other than the test's.
    std::atomic<int> calls{0};
    std::optional<QString> pin;
};

// A well-formed public key, used both as the key the caller expects and as the stored pin.
const QString edKey = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5");

TEST(NativeSSHClientPreflightTest, InvalidEndpointsFailBeforeAnything)
{
    PinLookupRecorder pins;
    const NativeSSHClient::Credentials credentials{QStringLiteral("user"), QStringLiteral("pw"), edKey};
    // The credentials are complete, so only the endpoint can be at fault: an empty host, then the
    // ports just outside 1 to 65535 on either side.
    const ServerEndpoint endpoints[] = {
        {QString(), 22},
        {QStringLiteral("host"), 0},
        {QStringLiteral("host"), 65536},
    };
    for (const ServerEndpoint& endpoint : endpoints) {
        EXPECT_THROW(waitFor(NativeSSHClient::run(QStringLiteral("true"), endpoint, credentials, 5)),
                     NativeSSHClient::Error);
        EXPECT_THROW(waitFor(NativeSSHClient::stream(QStringLiteral("true"), endpoint, credentials, 5, 10)),
                     NativeSSHClient::Error);
        EXPECT_THROW(waitFor(NativeSSHClient::runAICommand(QStringLiteral("true"), endpoint, credentials, 5, 10)),
                     NativeSSHClient::Error);
    }
    // From here on the endpoint is valid and one other argument is wrong in each call.
    const NativeSSHClient::Credentials noUser{QString(), QStringLiteral("pw"), edKey};
    EXPECT_THROW(waitFor(NativeSSHClient::run(QStringLiteral("true"), {QStringLiteral("h"), 22}, noUser, 5)),
                 NativeSSHClient::Error);
    // The bounded paths refuse a bound of 0; the assistant path an empty or
    // multi-line sudo password.
    EXPECT_THROW(waitFor(NativeSSHClient::stream(QStringLiteral("true"), {QStringLiteral("h"), 22}, credentials, 5, 0)),
                 NativeSSHClient::Error);
    const NativeSSHClient::Credentials noPassword{QStringLiteral("user"), QString(), edKey};
    EXPECT_THROW(
        waitFor(NativeSSHClient::runAICommand(QStringLiteral("true"), {QStringLiteral("h"), 22}, noPassword, 5, 10)),
        NativeSSHClient::Error);
    // A single trailing newline already counts as multi-line, so "pw\n" is refused and not
    // trimmed.
    EXPECT_THROW(waitFor(NativeSSHClient::runAICommand(QStringLiteral("true"), {QStringLiteral("h"), 22}, credentials,
                                                       5, 10, QStringLiteral("pw\n"))),
                 NativeSSHClient::Error);
    // The last argument is refused because of the tab between the two letters.
    EXPECT_THROW(waitFor(NativeSSHClient::run(QStringLiteral("cat"), {QStringLiteral("h"), 22}, credentials, 5,
                                              QStringLiteral("a\tb"))),
                 NativeSSHClient::Error);
    // No refusal above got as far as the pin lookup, so these checks come before it.
    EXPECT_EQ(pins.calls.load(), 0);
}

TEST(NativeSSHClientPreflightTest, UnapprovedOrChangedKeysNeverConnect)
{
    PinLookupRecorder pins;
    // Port 9 on loopback: nothing listens, and nothing is ever tried.
    const ServerEndpoint endpoint{QStringLiteral("127.0.0.1"), 9};
    // Returns the trust failure, or no value when the call succeeds or fails in another way. A
    // connection error thus shows up as a mismatch in the comparisons below.
    const auto failure = [&](const NativeSSHClient::Credentials& credentials) -> std::optional<DesktopSSHHostTrustError::Case> {
        try {
            waitFor(NativeSSHClient::run(QStringLiteral("true"), endpoint, credentials, 5));
        } catch (const DesktopSSHHostTrustError& error) {
            return error.value();
        } catch (...) {
        }
        return std::nullopt;
    };
    using Case = DesktopSSHHostTrustError::Case;
    // Without an expected key the answer is already unapproved, and the lookup is not asked.
    EXPECT_EQ(failure({QStringLiteral("u"), QStringLiteral("p"), std::nullopt}), Case::unapproved);
    EXPECT_EQ(pins.calls.load(), 0);
    pins.pin = std::nullopt;
    // The caller's key alone is not enough: with no stored pin, the host still counts as
    // unapproved.
    EXPECT_EQ(failure({QStringLiteral("u"), QStringLiteral("p"), edKey}), Case::unapproved);
    pins.pin = QStringLiteral("ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBMUcwZ/ZhXRV2zILdfZ4otOH1PS2eFYgJGG64E5+4mMNxtFrYHjj7PKhxh54jbZcDnHeVJ2Eepi7NS2Ou76xzM0=");
    EXPECT_EQ(failure({QStringLiteral("u"), QStringLiteral("p"), edKey}), Case::changed);
    // The pin still differs from the caller's key here, yet the result is invalidPublicKey and not
    // changed: a malformed key is reported as such before it is compared with the pin.
    EXPECT_EQ(failure({QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("ssh-ed25519 AAAA")}),
              Case::invalidPublicKey);
}

TEST(NativeSSHClientPreflightTest, ExpectedKeyInAnotherFormIsTheSameKey)
{
    PinLookupRecorder pins;
    pins.pin = edKey;
    // The extra spaces and the trailing comment are dropped, so expected() gives back just the key
    // type and the key data.
    const auto validator = verifyPinnedHostKey(QStringLiteral("h"), 22, edKey + QStringLiteral("  a comment"));
    EXPECT_EQ(validator->expected(), edKey);
    // section() takes what follows the first space, the key data, which is put together again with
    // three spaces and another comment.
    EXPECT_TRUE(validator->accepts(QStringLiteral("ssh-ed25519   ") + edKey.section(QLatin1Char(' '), 1) + QStringLiteral(" x")));
    EXPECT_FALSE(validator->accepts(QStringLiteral("ssh-rsa AAAA")));
}

TEST(NativeSSHClientPreflightTest, ProbeRefusesBadEndpointsWithoutNetwork)
{
    // A user name inside the host is refused just like port 0, and as an invalid endpoint rather
    // than a connection failure.
    for (const auto& [host, port] : {std::pair{QStringLiteral("root@host"), qint64(22)},
                                     std::pair{QStringLiteral("host"), qint64(0)}}) {
        try {
            waitFor(SSHHostKeyProbe::fetch(host, port));
            ADD_FAILURE();
        } catch (const DesktopSSHHostTrustError& error) {
            EXPECT_EQ(error.value(), DesktopSSHHostTrustError::Case::invalidEndpoint);
        }
    }
}

TEST(NativeSSHClientPreflightTest, ProbeOfAClosedPortIsAConnectionFailure)
{
    // Bind and close: the port is free and refuses connections.
    const int freePort = test::SilentListener().port();
    try {
        waitFor(SSHHostKeyProbe::fetch(QStringLiteral("127.0.0.1"), freePort));
        ADD_FAILURE();
    } catch (const SSHConnectionError& error) {
        // The operator is told the host refused, not that its key is bad.
        EXPECT_EQ(error.kind(), SSHConnectionError::Kind::networkFailure);
    }
}

TEST(NativeSSHClientTypesTest, EraseModesAndTexts)
{
    using Mode = NativeSSHClient::TerminalEraseMode;
    EXPECT_EQ(NativeSSHClient::allEraseModes(), (QList<Mode>{Mode::controlH, Mode::delete_}));
    EXPECT_EQ(NativeSSHClient::rawValue(Mode::delete_), QStringLiteral("delete"));
    EXPECT_EQ(NativeSSHClient::eraseModeFromRawValue(QStringLiteral("controlH")), Mode::controlH);
    // Raw values are matched with case, so "Delete" is not "delete".
    EXPECT_FALSE(NativeSSHClient::eraseModeFromRawValue(QStringLiteral("Delete")));
    EXPECT_EQ(NativeSSHClient::title(Mode::controlH), QStringLiteral("兼容模式（Control-H）"));
    EXPECT_EQ(NativeSSHClient::eraseCharacter(Mode::delete_), char(0x7f));
    EXPECT_EQ(NativeSSHClient::eraseCharacter(Mode::controlH), char(0x08));

    const auto defaults = test::makeTemporarySettings();
    SettingsStore& settings = *defaults;
    const QString key = QString::fromLatin1(kTerminalBackspaceKey);
    struct Row {
        std::optional<QString> stored;
        Mode expected;
    };
    // Only the exact text "delete" selects that mode. A missing, differently cased or unknown
    // value falls back to controlH, so a damaged setting still gives a usable key.
    const Row rows[] = {
        {std::nullopt, Mode::controlH},
        {QStringLiteral("delete"), Mode::delete_},
        {QStringLiteral("Delete"), Mode::controlH},
        {QStringLiteral("controlH"), Mode::controlH},
        {QStringLiteral("other"), Mode::controlH},
    };
    // The rows share one store, so a row without a value removes the key and does not inherit the
    // previous row's.
    for (const Row& row : rows) {
        if (row.stored)
            settings.setString(key, *row.stored);
        else
            settings.remove(key);
        EXPECT_EQ(loadTerminalEraseMode(settings), row.expected);
    }

    // An empty detail gives a closed sentence. A single space is not empty and is not trimmed, so
    // it follows the colon as it is.
    EXPECT_EQ(NativeSSHClient::Error::commandFailed(QString()).userMessage(), QStringLiteral("SSH 命令执行失败。"));
    EXPECT_EQ(NativeSSHClient::Error::commandFailed(QStringLiteral(" ")).userMessage(),
              QStringLiteral("SSH 命令执行失败： "));
    // A failure before the command started is its own sentence.
    EXPECT_EQ(NativeSSHClient::Error::connectionFailed(QStringLiteral("无法连接到 SSH 服务器。")).userMessage(),
              QStringLiteral("无法连接到 SSH 服务器。"));
    EXPECT_EQ(NativeSSHClient::Error::launchFailed(QStringLiteral("x")).userMessage(),
              QStringLiteral("无法启动系统 SSH：x"));
    EXPECT_EQ(SSHConnectionError(SSHConnectionError::Kind::timeout).userMessage(),
              QStringLiteral("连接 SSH 服务器超时。请检查地址、端口和网络，或确认服务器防火墙已放行。"));
}

} // namespace
} // namespace tw
