#include "foundation/Async.h"
#include "inventory/KeychainError.h"
#include "linux/LinuxCredentialBroker.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHHostKey.h"

#include "linux/WorkspaceStoreTestSupport.h"

#include <gtest/gtest.h>

#include <deque>

namespace tw {
namespace {

using namespace std::chrono_literals;
using Clock = LinuxCredentialBroker::Clock;
using TrustCase = DesktopSSHHostTrustError::Case;

const QString pinnedKey = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5");

// The stored credentials and the gate, played by a table; counts builds.
struct FakeSource {
    QString password = QStringLiteral("pw1");
    // Errors for the next builds, in order; none means success.
    std::deque<std::exception_ptr> failures;
    // Holds the next builds (after they counted) until it opens.
    std::shared_ptr<test::ReplyGate> gate;
    int builds = 0;

    LinuxCredentialBroker::CredentialSource function()
    {
        return [this](ManagedServer server, std::stop_token stop) { return build(this, std::move(server), stop); };
    }

    static QCoro::Task<SSHCredentialInfo> build(FakeSource* self, ManagedServer server, std::stop_token stop)
    {
        throwIfCancelled(stop);
        ++self->builds;
        if (const std::shared_ptr<test::ReplyGate> gate = self->gate) {
            test::ReplyGate::Awaiter held{gate.get()};
            co_await held;
        }
        if (!self->failures.empty()) {
            const std::exception_ptr error = self->failures.front();
            self->failures.pop_front();
            std::rethrow_exception(error);
        }
        SSHCredentialInfo info;
        info.host = server.endpoint().host.toLower();
        info.port = server.endpoint().port;
        info.username = server.username;
        info.password = self->password;
        info.hostPublicKey = pinnedKey;
        co_return info;
    }
};

class LinuxCredentialBrokerTest : public ::testing::Test {
protected:
    LinuxCredentialBrokerTest() : broker_(source_.function(), nullptr, [this] { return now_; }) {}

    ManagedServer server() const
    {
        ManagedServer s;
        s.id = QUuid::fromString(QStringLiteral("{6F1B5C1E-4B51-4B8B-9E38-1D2C0E0A9F11}"));
        s.name = QStringLiteral("web");
        s.host = QStringLiteral("Web.Example:2222");
        s.port = 22;
        s.username = QStringLiteral("ops");
        return s;
    }

    LinuxCommandConnection connect(const ManagedServer& s) { return waitFor(broker_.connection(s)); }

    // The error the request ends with, as an exception_ptr (none: it did not fail).
    std::exception_ptr failure(const ManagedServer& s)
    {
        try {
            connect(s);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    template <class E>
    static bool is(const std::exception_ptr& error, std::function<bool(const E&)> check = {})
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const E& e) {
            return !check || check(e);
        } catch (...) {
        }
        return false;
    }

    static QString messageOf(const std::exception_ptr& error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return userMessageOf(e);
        }
    }

    static std::exception_ptr trust(TrustCase c) { return std::make_exception_ptr(DesktopSSHHostTrustError(c)); }
    static std::exception_ptr network()
    {
        return std::make_exception_ptr(SSHConnectionError(SSHConnectionError::Kind::networkFailure));
    }

    Clock::time_point now_ = Clock::time_point(1000h);
    FakeSource source_;
    LinuxCredentialBroker broker_;
};

TEST_F(LinuxCredentialBrokerTest, BuildsFromTheRecordAndCachesForSixtySeconds)
{
    const ManagedServer s = server();
    const LinuxCommandConnection first = connect(s);
    // The parsed endpoint of the record (letter case kept), the stored login, the pin.
    EXPECT_EQ(first.endpoint, (ServerEndpoint{QStringLiteral("Web.Example"), 2222}));
    EXPECT_EQ(first.username, QStringLiteral("ops"));
    EXPECT_EQ(first.password, QStringLiteral("pw1"));
    EXPECT_EQ(first.hostPublicKey, pinnedKey);

    // A changed password reaches new connections only after the entry expires.
    source_.password = QStringLiteral("pw2");
    now_ += 59s;
    EXPECT_EQ(connect(s).password, QStringLiteral("pw1"));
    EXPECT_EQ(source_.builds, 1);
    // An entry whose expiry is now is not used.
    now_ += 1s;
    EXPECT_EQ(connect(s).password, QStringLiteral("pw2"));
    EXPECT_EQ(source_.builds, 2);
    // invalidate drops it at once; invalidating a server without an entry changes nothing.
    source_.password = QStringLiteral("pw3");
    broker_.invalidate(QUuid::createUuid());
    EXPECT_EQ(connect(s).password, QStringLiteral("pw2"));
    broker_.invalidate(s.id);
    EXPECT_EQ(connect(s).password, QStringLiteral("pw3"));
    EXPECT_EQ(source_.builds, 3);
}

TEST_F(LinuxCredentialBrokerTest, EditedEndpointOrUserBuildsAgainAtOnce)
{
    connect(server());
    struct Case {
        const char* name;
        std::function<void(ManagedServer&)> edit;
    };
    const std::vector<Case> cases = {
        {"host", [](ManagedServer& s) { s.host = QStringLiteral("web2.example:2222"); }},
        {"port in the host text", [](ManagedServer& s) { s.host = QStringLiteral("Web.Example:2200"); }},
        {"default port", [](ManagedServer& s) { s.host = QStringLiteral("Web.Example"); }},
        {"host letter case", [](ManagedServer& s) { s.host = QStringLiteral("web.example:2222"); }},
        {"user", [](ManagedServer& s) { s.username = QStringLiteral("root"); }},
    };
    int builds = source_.builds;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagedServer edited = server();
        c.edit(edited);
        const LinuxCommandConnection made = connect(edited);
        EXPECT_EQ(source_.builds, ++builds);
        EXPECT_EQ(made.endpoint, edited.endpoint());
        EXPECT_EQ(made.username, edited.username);
    }
}

// No automatic retry of what only the user can mend: the next requests fail
// with the same error and touch neither the keyring nor the host until the
// user acts or the record changes.
TEST_F(LinuxCredentialBrokerTest, TrustAndCredentialFailuresWaitForTheUser)
{
    const std::vector<std::pair<const char*, std::exception_ptr>> cases = {
        {"no pin", trust(TrustCase::unapproved)},
        {"changed key", trust(TrustCase::changed)},
        {"unreadable pin", trust(TrustCase::invalidPublicKey)},
        {"credential of another endpoint", trust(TrustCase::credentialMismatch)},
        {"missing credential", std::make_exception_ptr(KeychainError::notFound())},
        {"locked keyring", std::make_exception_ptr(KeychainError::authenticationRequired())},
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        ManagedServer s = server();
        s.id = QUuid::createUuid();
        source_.builds = 0;
        source_.failures = {error};
        EXPECT_TRUE(failure(s) != nullptr);
        EXPECT_FALSE(broker_.hasCachedConnection(s.id));
        now_ += 1h;
        const std::exception_ptr again = failure(s);
        EXPECT_EQ(source_.builds, 1);
        EXPECT_EQ(broker_.hold(s), LinuxCredentialBroker::Hold::awaitingUser);
        ASSERT_TRUE(again != nullptr);
        EXPECT_EQ(messageOf(again), messageOf(error));

        broker_.userDidAct(s.id);
        EXPECT_EQ(broker_.hold(s), std::nullopt);
        EXPECT_EQ(connect(s).password, QStringLiteral("pw1"));
        EXPECT_EQ(source_.builds, 2);
    }

    // A changed connection lifts the hold too; a rename does not.
    ManagedServer s = server();
    source_.failures = {trust(TrustCase::unapproved)};
    source_.builds = 0;
    failure(s);
    s.name = QStringLiteral("renamed");
    EXPECT_TRUE(is<DesktopSSHHostTrustError>(failure(s)));
    EXPECT_EQ(source_.builds, 1);
    s.port = 2022;
    s.host = QStringLiteral("Web.Example");
    EXPECT_EQ(connect(s).endpoint.port, 2022);
    EXPECT_EQ(source_.builds, 2);
}

// The user acting drops what the broker kept: the cached connection too, so
// the next request reads the keyring and the pin as they are now. A build
// that was under way when the user acted read them before: it answers its
// caller, but neither its failure nor its connection is kept.
TEST_F(LinuxCredentialBrokerTest, UserActionBuildsAFreshConnection)
{
    const ManagedServer s = server();
    EXPECT_EQ(connect(s).password, QStringLiteral("pw1"));
    source_.password = QStringLiteral("pw2");
    broker_.userDidAct(s.id);
    EXPECT_FALSE(broker_.hasCachedConnection(s.id));
    EXPECT_EQ(connect(s).password, QStringLiteral("pw2"));
    EXPECT_EQ(source_.builds, 2);

    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "the old build fails" : "the old build succeeds");
        broker_.invalidate(s.id);
        const auto gate = std::make_shared<test::ReplyGate>();
        source_.gate = gate;
        if (fails)
            source_.failures = {std::make_exception_ptr(KeychainError::notFound())};
        QCoro::Task<LinuxCommandConnection> underWay = broker_.connection(s);
        ASSERT_EQ(gate->waiting.size(), 1u);
        broker_.userDidAct(s.id);
        source_.gate.reset();
        gate->open();
        if (fails)
            EXPECT_THROW(waitFor(std::move(underWay)), KeychainError);
        else
            EXPECT_EQ(waitFor(std::move(underWay)).password, QStringLiteral("pw2"));
        EXPECT_EQ(broker_.hold(s), std::nullopt);
        EXPECT_FALSE(broker_.hasCachedConnection(s.id));
        const int before = source_.builds;
        EXPECT_EQ(connect(s).password, QStringLiteral("pw2"));
        EXPECT_EQ(source_.builds, before + 1);
    }
}

TEST_F(LinuxCredentialBrokerTest, OtherFailuresBackOffFromOneSecondDoublingToSixty)
{
    const ManagedServer s = server();
    // The waits after the first, second, ... failure.
    const std::vector<std::chrono::seconds> waits = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    source_.failures.assign(waits.size(), network());
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(is<SSHConnectionError>(failure(s)));
        EXPECT_EQ(source_.builds, int(i) + 1);
        // Within the wait: the last error again, no build.
        now_ += waits[i] - 1ms;
        EXPECT_TRUE(is<SSHConnectionError>(failure(s)));
        EXPECT_EQ(broker_.hold(s), LinuxCredentialBroker::Hold::retryLater);
        EXPECT_EQ(source_.builds, int(i) + 1);
        now_ += 1ms;
        EXPECT_EQ(broker_.hold(s), std::nullopt);
    }
    // A success ends the back-off: the next failure waits one second again.
    connect(s);
    broker_.invalidate(s.id);
    source_.failures = {network()};
    EXPECT_TRUE(failure(s) != nullptr);
    now_ += 1s;
    connect(s);
    EXPECT_EQ(source_.builds, int(waits.size()) + 3);
}

TEST_F(LinuxCredentialBrokerTest, RefusesBadEndpointsAndRecordsNoCancellation)
{
    ManagedServer s = server();
    s.host = QStringLiteral("bad host/name");
    EXPECT_TRUE(is<DesktopSSHHostTrustError>(failure(s), [](const auto& e) {
        return e.value() == TrustCase::invalidEndpoint;
    }));
    EXPECT_EQ(source_.builds, 0);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(waitFor(broker_.connection(server(), stop.get_token())), CancellationError);
    EXPECT_EQ(broker_.hold(server()), std::nullopt);
    connect(server());
    EXPECT_EQ(source_.builds, 1);
}

TEST_F(LinuxCredentialBrokerTest, PruneKeepsOnlyTheGivenServers)
{
    ManagedServer a = server();
    ManagedServer b = server();
    b.id = QUuid::createUuid();
    ManagedServer c = server();
    c.id = QUuid::createUuid();
    connect(a);
    connect(b);
    source_.failures = {trust(TrustCase::unapproved)};
    failure(c);

    broker_.prune({a.id, c.id});
    EXPECT_TRUE(broker_.hasCachedConnection(a.id));
    EXPECT_FALSE(broker_.hasCachedConnection(b.id));
    EXPECT_EQ(broker_.hold(c), LinuxCredentialBroker::Hold::awaitingUser);

    broker_.prune({});
    EXPECT_FALSE(broker_.hasCachedConnection(a.id));
    // A removed and re-added server starts without the old hold.
    EXPECT_EQ(broker_.hold(c), std::nullopt);
}

} // namespace
} // namespace tw
