// The Linux command layer against the loopback sshd: the broker builds
// connections through the real connect gate (live host-key probe, pins and
// credentials in an in-memory keyring), the executor runs the fixed scripts
// on pooled sessions. Several commands cost one login; a rotated host key or
// a changed password closes the reused session; a server without a pin gets
// no command at all.

#include "ssh/integration/SshdTestSupport.h"

#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxScripts.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHSessionPool.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <csignal>

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using TrustCase = DesktopSSHHostTrustError::Case;

// The blank after the name keeps a longer name out of the count: "bob" must not match "bobby".
int loginsIn(const QString& log, const QString& user)
{
    return int(log.count(QStringLiteral("Accepted password for ") + user + QLatin1Char(' ')));
}

// A process that has ended but has not been reaped still has its /proc entry, so callers poll this
// with waitUntil after a kill or a closed session.
bool processRuns(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1").arg(pid)).exists();
}

class LinuxCommandIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // After a skip here sshd_ and broker_ stay null. TearDown copes with that, because
        // sessions_ exists from construction and resetting an empty broker_ does nothing.
        if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        sshd_ = SshdFixture::shared();
        // The lookup is set outside this object and reads this test's pins, so TearDown clears it
        // again.
        setHostKeyPinLookup(hostKeyPinLookup(pins_));
        // The pin has to exist before the broker builds its first connection; without it the build
        // ends in the unapproved error, as the last test shows.
        approveHostKey();
        server_ = makeServer(sshd_->host());
        saveCredential(server_, sshd_->password());
        // The broker reads its time from now_, so a test expires cached connections by moving that
        // field forward instead of waiting.
        broker_ = std::make_unique<LinuxCredentialBroker>(
            LinuxCredentialBroker::trustedCredentialSource(trust_, keychain_), sessions_, [this] { return now_; });
    }
    void TearDown() override
    {
        broker_.reset();
        sessions_->closeAll();
        setHostKeyPinLookup({});
    }

    // Plays the user's part: the host is probed and the key it shows is approved. A result without
    // a challenge means there is nothing to approve and fails the test.
    void approveHostKey()
    {
        const auto challenge = waitFor(trust_->evaluateHostKey(sshd_->host(), sshd_->port()));
        ASSERT_TRUE(challenge.has_value());
        // Replacing a changed key takes the flag and the fingerprint of the new key; a first
        // approval passes no fingerprint.
        waitFor(trust_->approve(*challenge, challenge->isChangedKey(),
                                challenge->isChangedKey() ? std::optional<QString>(challenge->fingerprint)
                                                          : std::nullopt));
    }

    // The host is a parameter so that the same sshd can be addressed under a name that has no pin.
    ManagedServer makeServer(const QString& host) const
    {
        ManagedServer record;
        record.id = makeUuid();
        record.name = QStringLiteral("loopback");
        record.kind = ServerKind::linux;
        record.host = host;
        record.port = sshd_->port();
        record.username = sshd_->username();
        return record;
    }

    // The entry is filed under the server's id, so saving again for the same server replaces the
    // password; the password test relies on this.
    void saveCredential(const ManagedServer& server, const QString& password)
    {
        const KeychainManager::SSHCredentialInfo stored{server.host, server.port, server.username, password,
                                                         std::nullopt, Date::now()};
        waitFor(keychain_.saveSSHCredential(stored, uuidText(server.id)));
    }

    LinuxCommandConnection connection() { return waitFor(broker_->connection(server_)); }

    QString run(const QString& script)
    {
        // The broker is asked for a connection before each command, so trust and login errors
        // surface here as well, not only errors of the script.
        return waitFor(executor_.run(script, connection(), 20));
    }

    // The sshd process of the session the next command runs on.
    qint64 sessionProcess() { return run(QStringLiteral("echo $PPID")).trimmed().toLongLong(); }

    // Runs the call and returns the expected error by value for comparison. An exception of
    // another type is recorded and passed on.
    template <class E>
    static E errorOf(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const E& error) {
            return error;
        } catch (const std::exception& other) {
            ADD_FAILURE() << "another error: " << other.what();
            throw;
        }
        // There is no E to return when nothing was thrown, so the helper has to leave by an
        // exception. It is thrown outside the try block and cannot be mistaken for the expected
        // error.
        ADD_FAILURE() << "no failure";
        throw std::runtime_error("no failure");
    }

    // The order of the members matters: revisions_ is built from *settings_, and keychain_ from
    // secrets_ and revisions_, so each must be declared after what it uses.
    SshdFixture* sshd_ = nullptr;
    std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SettingsStore> settings_ = makeTemporarySettings();
    PVECredentialRevisionStore revisions_{*settings_};
    KeychainManager keychain_{secrets_, revisions_};
    // Pins and passwords share one in-memory store, which is new for each test.
    std::shared_ptr<DesktopSSHHostKeyStore> pins_ =
        std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets_);
    std::shared_ptr<DesktopSSHHostTrust> trust_ =
        std::make_shared<DesktopSSHHostTrust>(pins_, DesktopSSHHostTrust::sshProbe());
    std::shared_ptr<SSHSessionPool> sessions_ = std::make_shared<SSHSessionPool>();
    NativeLinuxCommandExecutor executor_{sessions_};
    // Time stands still at this value until a test adds to it.
    LinuxCredentialBroker::Clock::time_point now_ = LinuxCredentialBroker::Clock::now();
    std::unique_ptr<LinuxCredentialBroker> broker_;
    ManagedServer server_;
};

TEST_F(LinuxCommandIntegration, ScriptsRunOnTheHostOverOneLogin)
{
    // The fixture and its log are shared between tests, so only logins after this mark are
    // counted.
    const qint64 mark = sshd_->logMark();

    // The script answers with five fields separated by 0x1F, the process id first. For process 1
    // the other fields depend on the host and are not compared.
    const QStringList init = run(processDetailScript(1)).split(QChar(0x1F));
    ASSERT_EQ(init.size(), 5);
    EXPECT_EQ(init.at(0), QStringLiteral("1"));

    // The redirections let the command finish while sleep goes on; otherwise sleep would hold the
    // channel's output open. A background job in a non-interactive shell leads no process group,
    // so setsid does not fork and $! is the id of sleep itself.
    const qint64 sleeper =
        run(QStringLiteral("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!")).trimmed().toLongLong();
    // Unreadable output converts to 0, and kill with 0 would signal the test's own process group.
    ASSERT_GT(sleeper, 1);
    // Whatever the test's outcome, nothing of the login user outlives it.
    const auto reap = qScopeGuard([sleeper] {
        // The command line is compared first, so a process that has since taken over the id is not
        // killed. It holds NUL bytes, hence the explicit length: 5 + 1 + 3 + 1 = 10. The literal
        // is split because "\0300" would be read as the octal escape \030 and a 0.
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(sleeper));
        if (command.open(QIODevice::ReadOnly) && command.readAll() == QByteArray("sleep\0" "300\0", 10))
            ::kill(pid_t(sleeper), SIGKILL);
    });
    const QStringList detail = run(processDetailScript(std::int32_t(sleeper))).split(QChar(0x1F));
    ASSERT_EQ(detail.size(), 5);
    EXPECT_EQ(detail.at(0), QString::number(sleeper));
    // The NUL after each argument arrives as a blank, including the one after the last.
    EXPECT_EQ(detail.at(1), QStringLiteral("sleep 300 "));
    EXPECT_EQ(detail.at(2), sshd_->homeDirectory());

    EXPECT_EQ(run(killCommand(std::int32_t(sleeper), false)), QString());
    // The kill command returns before the process is necessarily gone, so its end is awaited
    // before asking for its details.
    EXPECT_TRUE(waitUntil([&] { return !processRuns(sleeper); }));
    EXPECT_EQ(run(processDetailScript(std::int32_t(sleeper))), QStringLiteral("\n__TARNWICK_PROCESS_NOT_FOUND__\n"));

    // Both outcomes are valid: a host without systemd gives the marker, one with systemd gives
    // output closed by 0x1E even for an unknown unit.
    const QString unit = run(systemdShowScript(QStringLiteral("tw-no-such-unit.service")));
    EXPECT_TRUE(unit == QStringLiteral("\n__TARNWICK_SYSTEMD_UNAVAILABLE__\n") || unit.endsWith(QChar(0x1E)))
        << unit.toStdString();

    // Counted on both sides: sshd accepted one password, and the pool started one connection for
    // all the commands above.
    EXPECT_EQ(loginsIn(sshd_->logSince(mark), sshd_->username()), 1);
    EXPECT_EQ(sessions_->connectionsStarted(), 1u);
}

TEST_F(LinuxCommandIntegration, RotatedHostKeyClosesTheSessionAndWaitsForTheUser)
{
    const qint64 session = sessionProcess();
    sshd_->regenerateHostKeys();

    // The cached connection expires; the new build's probe sees the new key.
    now_ += 60s;
    EXPECT_EQ(errorOf<DesktopSSHHostTrustError>([&] { connection(); }), DesktopSSHHostTrustError(TrustCase::changed));
    // The session closes shortly after the error is thrown, so both ends are polled: the sshd
    // process and the pool's count.
    EXPECT_TRUE(waitUntil([&] { return !processRuns(session) && sessions_->openConnectionCount() == 0; }));
    EXPECT_EQ(broker_->hold(server_), LinuxCredentialBroker::Hold::awaitingUser);

    // No automatic retry probes the host again.
    const qint64 mark = sshd_->logMark();
    now_ += 1h;
    // The hold outlasts the cache time. The caller gets the same error again, and the log check
    // below shows that no new connection was made for it.
    EXPECT_EQ(errorOf<DesktopSSHHostTrustError>([&] { connection(); }), DesktopSSHHostTrustError(TrustCase::changed));
    EXPECT_TRUE(holdsFor([&] { return !sshd_->logSince(mark).contains(QLatin1String("Connection from")); }, 300));

    // The user approves the new key: commands run again, on a new session.
    approveHostKey();
    // The new pin is stored first and the hold lifted after it, so that the next build already
    // finds the key it needs.
    broker_->userDidAct(server_.id);
    const qint64 renewed = sessionProcess();
    EXPECT_NE(renewed, session);
    EXPECT_EQ(connection().hostPublicKey, normalizedHostKey(sshd_->hostKey()));
}

TEST_F(LinuxCommandIntegration, ChangedPasswordClosesTheReusedSession)
{
    const qint64 session = sessionProcess();
    // The suffix makes the stored password wrong while sshd still accepts the old one.
    saveCredential(server_, sshd_->password() + QStringLiteral("-old"));
    // Until the entry expires the cached connection (and its session) serve.
    EXPECT_EQ(sessionProcess(), session);

    now_ += 60s;
    // Once the entry has expired, the build picks up the wrong password and has to log in anew.
    // The session that is still open under the right password must not be used in its place.
    const auto refused = errorOf<NativeSSHClient::Error>([&] { run(QStringLiteral("true")); });
    EXPECT_EQ(refused.value(), NativeSSHClient::Error::Case::commandFailed);
    EXPECT_TRUE(waitUntil([&] { return !processRuns(session); }));

    saveCredential(server_, sshd_->password());
    // The clock has not moved since the failure, so the broker is told to drop what it holds for
    // this server and read the stored password again.
    broker_->invalidate(server_.id);
    EXPECT_NE(sessionProcess(), session);
}

TEST_F(LinuxCommandIntegration, ServerWithoutAPinGetsNoCommand)
{
    // The same server under another name has no pin: no trust on first use.
    const ManagedServer unpinned = makeServer(QStringLiteral("localhost"));
    saveCredential(unpinned, sshd_->password());
    const qint64 mark = sshd_->logMark();
    EXPECT_EQ(errorOf<DesktopSSHHostTrustError>([&] { waitFor(broker_->connection(unpinned)); }),
              DesktopSSHHostTrustError(TrustCase::unapproved));
    EXPECT_EQ(broker_->hold(unpinned), LinuxCredentialBroker::Hold::awaitingUser);

    // A connection without a host key is refused before any network work.
    LinuxCommandConnection keyless{ServerEndpoint{sshd_->host(), sshd_->port()}, sshd_->username(),
                                   sshd_->password(), std::nullopt};
    EXPECT_EQ(errorOf<DesktopSSHHostTrustError>([&] { waitFor(executor_.run(QStringLiteral("true"), keyless, 20)); }),
              DesktopSSHHostTrustError(TrustCase::unapproved));
    // Logins are counted, not connections, because the broker's host-key probe may reach sshd
    // without logging in.
    EXPECT_EQ(loginsIn(sshd_->logSince(mark), sshd_->username()), 0);
    EXPECT_EQ(sessions_->connectionsStarted(), 0u);
}

} // namespace
} // namespace tw::test
