// The account's keyring vault over the memory secret store: item names,
// record forms, the size cap, the session rule, the write sequence with its
// statuses, pending removals and the one lock of the process. Every vault
// call runs on a worker thread, as in the program.
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "foundation/Json.h"
#include "foundation/MemorySecretStore.h"

#include <QMutex>
#include <QMutexLocker>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace tw {
namespace {

// Taken from the vault's own constant, so direct lookups in the store use the same service name as
// the vault under test. The literal text is pinned separately in the test of the item names.
const QString kService = QString::fromLatin1(DesktopCloudCredentialVault::serviceName);
// Carries no trailing slash. Several tests append one to get an issuer whose text, and therefore
// whose item, is different.
const QUrl kIssuer(QStringLiteral("https://id.example.test/tarnwick-auth/realms/tarnwick"));

// The keyring calls of the vault, answered by the real item access over a
// memory store unless a status is scripted for the next call of an
// operation. Records each call and the largest number of calls in flight at
// once.
class ScriptedKeychainAccess final : public KeychainItemAccess {
public:
    enum class Operation { copy, update, add, remove };
    // One recorded call. The data stays empty for copies and removes, and the label is filled in
    // for adds alone.
    struct Call {
        Operation operation;
        KeychainQuery query;
        QByteArray data;
        QString label;
    };

    // The parameter is moved into store_ first, and inner_ is then built from the member. That
    // works because store_ is declared before inner_; swapping the two declarations would hand
    // inner_ a pointer not yet set.
    explicit ScriptedKeychainAccess(std::shared_ptr<MemorySecretStore> store)
        : store_(std::move(store)), inner_(store_)
    {
    }

    MemorySecretStore& store() { return *store_; }

    // The next call of `operation` answers `status` (and, for a copy,
    // `data`) without reaching the store.
    void script(Operation operation, std::int32_t status, std::optional<QByteArray> data = std::nullopt)
    {
        QMutexLocker locker(&mutex_);
        // Answers queue up per operation and are used first in, first out, one per call. Scripting
        // update twice and add once therefore serves a write of update, add, update in that order.
        // A copy scripted without data answers its status with no value at all, which differs from
        // an empty value.
        scripted_[operation].push_back({status, std::move(data)});
    }
    // Runs before each call reaches the store (another writer, a pause).
    void setBeforeCall(std::function<void(const Call&)> hook) { beforeCall_ = std::move(hook); }

    // Returns a copy made under the lock, so a caller can walk the list while other threads go on
    // recording.
    std::vector<Call> calls() const
    {
        QMutexLocker locker(&mutex_);
        return calls_;
    }
    // Takes no lock itself, because calls() does and QMutex is not recursive: locking here as well
    // would deadlock.
    std::vector<Operation> operations() const
    {
        std::vector<Operation> out;
        for (const Call& call : calls())
            out.push_back(call.operation);
        return out;
    }
    // Forgets the recorded calls and nothing else. Scripted answers still waiting and the
    // in-flight maximum survive, so a test may script first and reset afterwards.
    void resetCalls()
    {
        QMutexLocker locker(&mutex_);
        calls_.clear();
    }
    int mostInFlight() const { return mostInFlight_.load(); }

    KeychainCopyResult copyMatching(const KeychainQuery& query) override
    {
        // The lambdas hold the query by reference, which is fine because run() finishes with them
        // before it returns. The first one asks the real item access, the second one shapes a
        // scripted answer into the same result type.
        return run<KeychainCopyResult>({Operation::copy, query, {}, {}}, [&] { return inner_.copyMatching(query); },
                                       [](const Answer& a) { return KeychainCopyResult{a.status, a.data}; });
    }
    std::int32_t update(const KeychainQuery& query, const QByteArray& data) override
    {
        return run<std::int32_t>({Operation::update, query, data, {}}, [&] { return inner_.update(query, data); },
                                 [](const Answer& a) { return a.status; });
    }
    std::int32_t add(const KeychainQuery& query, const QByteArray& data, const QString& label) override
    {
        return run<std::int32_t>({Operation::add, query, data, label},
                                 [&] { return inner_.add(query, data, label); },
                                 [](const Answer& a) { return a.status; });
    }
    std::int32_t remove(const KeychainQuery& query) override
    {
        return run<std::int32_t>({Operation::remove, query, {}, {}}, [&] { return inner_.remove(query); },
                                 [](const Answer& a) { return a.status; });
    }

private:
    // What a scripted call replies. The data matters for copies; the other operations pass on the
    // status alone.
    struct Answer {
        std::int32_t status;
        std::optional<QByteArray> data;
    };

    // The one path of all four operations: count the call in, record it, take a scripted answer if
    // one waits, run the hook, then answer from the script or the store. The real call is made
    // outside mutex_ on purpose. Holding the mutex across it would make this class serialise the
    // callers itself, and overlapping vault calls could no longer be seen.
    template <class R, class Real, class Scripted>
    R run(const Call& call, Real real, Scripted scripted)
    {
        // Counted before the mutex is taken, so a thread still waiting to record its call is
        // already in flight.
        const int inFlight = ++inFlight_;
        int seen = mostInFlight_.load();
        // Raises the maximum without a lock. When another thread changes it first, the failed
        // exchange reloads `seen` and the comparison runs again. With inFlight 2 and a maximum of
        // 1 the exchange stores 2; if someone has stored 3 meanwhile, the loop ends and leaves the
        // 3.
        while (inFlight > seen && !mostInFlight_.compare_exchange_weak(seen, inFlight)) {
        }
        std::optional<Answer> answer;
        {
            // The lock covers the record and the script queue and is released before the hook, so
            // a hook that sleeps does not hold up other callers here.
            QMutexLocker locker(&mutex_);
            calls_.push_back(call);
            auto& queue = scripted_[call.operation];
            if (!queue.empty()) {
                // Copied out and removed at once, so the answer serves exactly one call, and the
                // next one of this operation gets the following answer or reaches the store.
                answer = queue.front();
                queue.pop_front();
            }
        }
        if (beforeCall_)
            beforeCall_(call);
        // The hook has already run at this point, so whatever it wrote to the store is visible to
        // the real call. A scripted answer skips the store, but not the record or the hook.
        R result = answer ? scripted(*answer) : real();
        --inFlight_;
        return result;
    }

    std::shared_ptr<MemorySecretStore> store_;
    SecretStoreKeychainAccess inner_;
    // Guards calls_ and scripted_. It is mutable so that the const readers can lock it.
    mutable QMutex mutex_;
    std::vector<Call> calls_;
    std::map<Operation, std::deque<Answer>> scripted_;
    // Read without the mutex, so it must be changed only while no call is running: before the
    // threads start, after they are joined, or between two calls of a single worker.
    std::function<void(const Call&)> beforeCall_;
    // Atomic because run() changes both counters outside the mutex.
    std::atomic<int> inFlight_ = 0;
    std::atomic<int> mostInFlight_ = 0;
};

using Op = ScriptedKeychainAccess::Operation;

// Runs `body` on a thread of its own and waits for it: the vault's calls
// never run on the UI thread.
void offUIThread(const std::function<void()>& body)
{
    // The body is captured by reference, which holds because the thread is joined before this
    // function returns. An ASSERT inside a body leaves just that lambda; the test itself then
    // carries on after offUIThread.
    std::thread worker([&] {
        // A failure thrown out of the body fails the test, not the process.
        try {
            body();
        } catch (const CloudError& error) {
            // Caught ahead of the general handler so that the message can name the error's case.
            ADD_FAILURE() << "unexpected " << error.caseName().toStdString();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "unexpected exception: " << error.what();
        }
    });
    worker.join();
}

// True for exactly one outcome: the call throws the vaultUnavailable case. Another CloudError, a
// foreign exception and a normal return all give false, so a caller's EXPECT_TRUE also catches a
// call that wrongly succeeds.
bool failsAsVaultUnavailable(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CloudError& error) {
        return error == CloudError::vaultUnavailable();
    } catch (...) {
        return false;
    }
    // Reached when the call threw nothing.
    return false;
}

// A session that passes the session rule as it stands. Tests override the one part they are about,
// so a refusal can be traced to that part.
TarnwickAccountSession session(const QUrl& issuer = kIssuer, const QString& subject = QStringLiteral("user-1"),
                               const QString& deviceID = QStringLiteral("device-1"))
{
    return TarnwickAccountSession{issuer, subject, QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"), deviceID};
}

CloudCredentials credentials(const QString& access = QStringLiteral("access-token"))
{
    // The expiry is midnight UTC on 1 January 2026. In a stored record it becomes 1767225600 -
    // 978307200 = 788918400, a number the size test relies on.
    return CloudCredentials{access, QStringLiteral("refresh-token"), QStringLiteral("id-token"),
                            QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC)};
}

// Every test gets a fresh store, access and vault. The order of the members matters, since each
// one is built from the one before it.
class DesktopCloudCredentialVaultTest : public ::testing::Test {
protected:
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<ScriptedKeychainAccess> access = std::make_shared<ScriptedKeychainAccess>(store);
    DesktopCloudCredentialVault vault{kService, access};

    // An absent item and an item with an empty value both come back as empty bytes. Tests that
    // must tell them apart ask the store for the item itself.
    QByteArray stored(const QString& account) const
    {
        const auto item = store->item(kService, account);
        return item ? item->data : QByteArray();
    }
    // Writes straight to the store, past the recording access, so it leaves no call behind and
    // uses up no scripted answer.
    void put(const QString& account, const QByteArray& data) { store->insert(kService, account, data); }
};

TEST_F(DesktopCloudCredentialVaultTest, ItemsAreNamedByTheirLabelledDigests)
{
    const auto scope = CloudCredentialScope::of(session());
    // The expected names are spelled out from their parts. A changed label, a changed order or a
    // dropped part would make the vault look for existing items under other names, and fails here.
    EXPECT_EQ(DesktopCloudCredentialVault::credentialsAccount(scope),
              keychainAccountDigest({"credentials-v1", kIssuer.toString(), "user-1", "device-1"}));
    // The device ID is no part of this name: an installation is found by issuer and subject alone,
    // and the device ID is read out of its record.
    EXPECT_EQ(DesktopCloudCredentialVault::installationAccount(scope.identity),
              keychainAccountDigest({"installation-v1", kIssuer.toString(), "user-1"}));
    // The session is named by the issuer only, so it can be looked up before any subject is known.
    EXPECT_EQ(DesktopCloudCredentialVault::sessionAccount(kIssuer),
              keychainAccountDigest({"session-index-v1", kIssuer.toString()}));
    // The other tests take the name from the constant and would follow a change unnoticed; this
    // literal would not.
    EXPECT_EQ(kService, QStringLiteral("com.quorvel.tarnwick.cloud-auth"));
}

TEST_F(DesktopCloudCredentialVaultTest, CredentialsRoundTripInTheirRecordForm)
{
    offUIThread([&] {
        const auto scope = CloudCredentialScope::of(session());
        const QString account = DesktopCloudCredentialVault::credentialsAccount(scope);
        // An absent item is an ordinary answer, not a failure.
        EXPECT_EQ(vault.loadCredentials(scope), std::nullopt);

        // An expiry long past is stored and returned as it is.
        CloudCredentials saved = credentials();
        // Half a second after midnight UTC on 1 January 2001. Records count their expiry in
        // seconds from that midnight: 978307200.5 - 978307200 = 0.5, the value expected in the
        // record below.
        saved.expiresAt = QDateTime::fromMSecsSinceEpoch(978307200500, Qt::UTC);
        vault.saveCredentials(saved, scope);
        const Json record = json::parse(stored(account));
        // Compared as parsed JSON, so the order of the keys and the spacing do not matter.
        EXPECT_EQ(record, Json::parse(R"({"access":"access-token","refresh":"refresh-token","id":"id-token",
                                          "expiry":0.5})"));
        EXPECT_EQ(store->item(kService, account)->label, QStringLiteral("Tarnwick: ") + kService);
        const auto loaded = vault.loadCredentials(scope);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->accessToken, saved.accessToken);
        EXPECT_EQ(loaded->refreshToken, saved.refreshToken);
        EXPECT_EQ(loaded->idToken, saved.idToken);
        // The half second has to survive both conversions, so the fraction must not be rounded
        // away.
        EXPECT_EQ(loaded->expiresAt, saved.expiresAt);

        // Without an ID token the key is left out; a save replaces the whole value.
        saved.idToken.reset();
        vault.saveCredentials(saved, scope);
        EXPECT_FALSE(json::parse(stored(account)).contains("id"));
        EXPECT_EQ(vault.loadCredentials(scope)->idToken, std::nullopt);

        // An expiry that is no point in time cannot be stored.
        saved.expiresAt = QDateTime();
        EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.saveCredentials(saved, scope); }));
        // The refused save left the earlier record in place.
        EXPECT_EQ(vault.loadCredentials(scope)->accessToken, QStringLiteral("access-token"));
    });
}

TEST_F(DesktopCloudCredentialVaultTest, StoredCredentialRecordsAreReadStrictly)
{
    // One stored value and its outcome. The ID token is compared only for the values that load.
    struct Case {
        const char* name;
        QByteArray value;
        bool loads;
        std::optional<QString> idToken;
    };
    // A missing ID token and a null one mean the same. The other three keys are required with the
    // right type, while an unknown key does no harm. The number 1e300 is valid JSON but fits no
    // date, so it has to be refused at the conversion and not by the parser.
    const Case cases[] = {
        {"every key", R"({"access":"a","refresh":"r","id":"i","expiry":10})", true, QStringLiteral("i")},
        {"no id", R"({"access":"a","refresh":"r","expiry":10})", true, std::nullopt},
        {"null id", R"({"access":"a","refresh":"r","id":null,"expiry":10})", true, std::nullopt},
        {"unknown key kept out", R"({"access":"a","refresh":"r","expiry":10,"extra":1})", true, std::nullopt},
        {"no refresh", R"({"access":"a","id":"i","expiry":10})", false, std::nullopt},
        {"no access", R"({"refresh":"r","expiry":10})", false, std::nullopt},
        {"no expiry", R"({"access":"a","refresh":"r"})", false, std::nullopt},
        {"expiry as text", R"({"access":"a","refresh":"r","expiry":"10"})", false, std::nullopt},
        {"expiry past any date", R"({"access":"a","refresh":"r","expiry":1e300})", false, std::nullopt},
        {"not JSON", "access=a", false, std::nullopt},
        {"empty value", "", false, std::nullopt},
    };
    offUIThread([&] {
        const auto scope = CloudCredentialScope::of(session());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            put(DesktopCloudCredentialVault::credentialsAccount(scope), c.value);
            if (c.loads) {
                std::optional<CloudCredentials> loaded;
                // The assignment sits inside the assertion so that a throw is reported under the
                // name of its case, and `loaded` can still be read afterwards.
                ASSERT_NO_THROW(loaded = vault.loadCredentials(scope));
                ASSERT_TRUE(loaded);
                EXPECT_EQ(loaded->accessToken, QStringLiteral("a"));
                EXPECT_EQ(loaded->idToken, c.idToken);
                // Expiry 10 in the record is 978307200 + 10 in Unix time.
                EXPECT_EQ(loaded->expiresAt, QDateTime::fromSecsSinceEpoch(978307210, Qt::UTC));
            } else {
                EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.loadCredentials(scope); }));
            }
        }
    });
}

TEST_F(DesktopCloudCredentialVaultTest, InstallationsRoundTripAndBrokenOnesAreRefused)
{
    offUIThread([&] {
        const CloudAccountIdentity identity{kIssuer, QStringLiteral("user-1")};
        const QString account = DesktopCloudCredentialVault::installationAccount(identity);
        EXPECT_EQ(vault.loadInstallation(identity), std::nullopt);

        const DeviceInstallation installation(QStringLiteral("device-1"));
        vault.saveInstallation(installation, identity);
        const Json record = json::parse(stored(account));
        // The private key is kept as Base64 text beside the device ID, and the record holds
        // nothing more.
        EXPECT_EQ(record, (Json{{"id", "device-1"}, {"key", installation.privateKey().toBase64().toStdString()}}));
        const auto loaded = vault.loadInstallation(identity);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->deviceID(), QStringLiteral("device-1"));
        // The public key follows from the private one, so equal public keys show that the key came
        // back usable.
        EXPECT_EQ(loaded->publicKeyRepresentation(), installation.publicKeyRepresentation());

        // Used in the records whose fault lies elsewhere, so that each broken record has a single
        // reason to be refused.
        const QByteArray goodKey = installation.privateKey().toBase64();
        // The short key is correct Base64 of 31 bytes, so decoding alone does not reveal it and
        // the length has to be checked afterwards. The ID \"..\" is a proper string that
        // DeviceInstallation turns down, and that refusal too must surface as vaultUnavailable.
        const struct {
            const char* name;
            QByteArray value;
        } broken[] = {
            {"short key", R"({"id":"device-1","key":")" + installation.privateKey().left(31).toBase64() + R"("})"},
            {"key not base64", R"({"id":"device-1","key":"***"})"},
            {"device ID the core refuses", R"({"id":"..","key":")" + goodKey + R"("})"},
            {"no key", R"({"id":"device-1"})"},
            {"no id", R"({"key":")" + goodKey + R"("})"},
        };
        for (const auto& c : broken) {
            SCOPED_TRACE(c.name);
            put(account, c.value);
            EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.loadInstallation(identity); }));
        }
    });
}

TEST_F(DesktopCloudCredentialVaultTest, ItemsAreSeparatePerDeviceSubjectAndIssuerText)
{
    offUIThread([&] {
        const auto first = CloudCredentialScope::of(session(kIssuer, "user-1", "device-1"));
        const auto otherDevice = CloudCredentialScope::of(session(kIssuer, "user-1", "device-2"));
        vault.saveCredentials(credentials("one"), first);
        vault.saveCredentials(credentials("two"), otherDevice);
        EXPECT_EQ(vault.loadCredentials(first)->accessToken, QStringLiteral("one"));
        EXPECT_EQ(vault.loadCredentials(otherDevice)->accessToken, QStringLiteral("two"));
        // Deleting for one device must leave the other device's item of the same subject alone.
        vault.deleteCredentials(otherDevice);
        EXPECT_EQ(vault.loadCredentials(otherDevice), std::nullopt);
        EXPECT_TRUE(vault.loadCredentials(first));

        const CloudAccountIdentity one{kIssuer, QStringLiteral("user-1")};
        const CloudAccountIdentity otherSubject{kIssuer, QStringLiteral("user-2")};
        // Two subjects of one issuer. The device IDs differ only to show which record came back.
        vault.saveInstallation(DeviceInstallation(QStringLiteral("device-a")), one);
        vault.saveInstallation(DeviceInstallation(QStringLiteral("device-b")), otherSubject);
        EXPECT_EQ(vault.loadInstallation(one)->deviceID(), QStringLiteral("device-a"));
        EXPECT_EQ(vault.loadInstallation(otherSubject)->deviceID(), QStringLiteral("device-b"));

        // One character more in the issuer's text is another item.
        vault.saveSession(session());
        // Issuers are told apart by their exact text, without any normalising. The two URLs name
        // different items, although a server might treat them alike.
        const QUrl withSlash(kIssuer.toString() + u'/');
        EXPECT_EQ(vault.loadSession(withSlash), std::nullopt);
        EXPECT_EQ(vault.pendingRemoval(withSlash), std::nullopt);
        EXPECT_EQ(vault.loadSession(kIssuer), session());
    });
}

TEST_F(DesktopCloudCredentialVaultTest, SessionRuleRefusesBeforeTheKeyringIsTouched)
{
    // The character takes three bytes in UTF-8, so 42 of them make 126. Adding \"ab\" gives 128
    // and is accepted, adding \"abc\" gives 129 and is refused. A limit counted in characters
    // would let both through.
    const QString chinese42 = QString(42, QChar(0x8D26)); // 126 UTF-8 bytes
    struct Case {
        const char* name;
        TarnwickAccountSession session;
        bool accepted;
    };
    // Changes a copy of the valid session, for fields that session() takes no argument for.
    auto with = [](auto change) {
        TarnwickAccountSession s = session();
        change(s);
        return s;
    };
    // Lengths are tried on both sides of the limit of 128 bytes, for the subject and the device
    // ID. QUrl tells an empty query from none, so the bare question mark is refused only if the
    // rule asks whether a query is present, not whether it has text.
    const Case cases[] = {
        {"plain", session(), true},
        {"128-byte subject and device ID", session(kIssuer, QString(128, u's'), QString(128, u'd')), true},
        {"128 bytes of mixed text", session(kIssuer, chinese42 + "ab"), true},
        {"129-byte subject", session(kIssuer, QString(129, u's')), false},
        {"129 bytes in 43 characters", session(kIssuer, chinese42 + "abc"), false},
        {"empty subject", session(kIssuer, QString()), false},
        {"129-byte device ID", session(kIssuer, "user-1", QString(129, u'd')), false},
        {"empty device ID", session(kIssuer, "user-1", QString()), false},
        {"http issuer", session(QUrl("http://id.example.test/realm")), false},
        {"issuer with a query", session(QUrl("https://id.example.test/realm?x=1")), false},
        {"issuer with an empty query", session(QUrl("https://id.example.test/realm?")), false},
        {"issuer with a fragment", session(QUrl("https://id.example.test/realm#top")), false},
        {"issuer with a user", session(QUrl("https://me@id.example.test/realm")), false},
        {"issuer with a password", session(QUrl("https://me:pw@id.example.test/realm")), false},
        {"issuer without a host", session(QUrl("https:/realm")), false},
        {"account ID in lower case", with([](auto& s) { s.accountID = s.accountID.toLower(); }), true},
        {"account ID not a UUID", with([](auto& s) { s.accountID = QStringLiteral("account-1"); }), false},
        {"account ID in braces", with([](auto& s) { s.accountID = u'{' + s.accountID + u'}'; }), false},
    };
    offUIThread([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The rule is asked directly first, then through a save, so the two cannot drift
            // apart.
            EXPECT_EQ(DesktopCloudCredentialVault::acceptsSession(c.session, c.session.issuer), c.accepted);
            access->resetCalls();
            if (c.accepted) {
                EXPECT_NO_THROW(vault.saveSession(c.session));
                EXPECT_EQ(vault.loadSession(c.session.issuer), c.session);
            } else {
                EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.saveSession(c.session); }));
                // The list was emptied just before, so a single recorded call would mean the rule
                // was checked too late.
                EXPECT_TRUE(access->calls().empty());
            }
        }
        // The session must name the issuer it is read for.
        EXPECT_FALSE(DesktopCloudCredentialVault::acceptsSession(session(), QUrl(kIssuer.toString() + u'/')));
    });
}

TEST_F(DesktopCloudCredentialVaultTest, BrokenSessionRecordsFailUntilDeletedOrOverwritten)
{
    // A session the vault would accept, so the records around it fail because of their version and
    // not their content.
    const QByteArray good = json::serialize(json::encode(session()));
    // Well formed in itself, yet stored under the item of kIssuer. It must not be handed out as
    // that issuer's session.
    const QByteArray foreign = json::serialize(json::encode(session(QUrl("https://other.example.test/realm"))));
    const struct {
        const char* name;
        QByteArray value;
    } cases[] = {
        {"version 2", R"({"version":2,"session":)" + good + "}"},
        {"no version", R"({"session":)" + good + "}"},
        {"neither session nor pending", R"({"version":1})"},
        {"unknown removal", R"({"version":1,"pending":"everything"})"},
        {"session of another issuer", R"({"version":1,"session":)" + foreign + "}"},
        {"session without a device", R"({"version":1,"session":{"issuer":")" + kIssuer.toString().toUtf8()
                                         + R"(","subject":"s","accountID":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}})"},
        {"not JSON", "{"},
    };
    offUIThread([&] {
        const QString account = DesktopCloudCredentialVault::sessionAccount(kIssuer);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            put(account, c.value);
            EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.loadSession(kIssuer); }));
            EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.pendingRemoval(kIssuer); }));
            // Marking a removal has to read the record first to keep its session and any wider
            // removal. An unreadable record must stop it, or the mark would replace content nobody
            // could read.
            EXPECT_TRUE(failsAsVaultUnavailable(
                [&] { vault.markRemovalPending(CloudSessionRemoval::installation, kIssuer); }));
            EXPECT_EQ(stored(account), c.value) << "a failed read writes nothing";
            // The delete does not depend on the record being readable. If it did, a broken record
            // could never be got rid of.
            EXPECT_NO_THROW(vault.deleteSession(kIssuer));
            EXPECT_FALSE(store->item(kService, account));
        }
        // A save is the other way out: it replaces the whole record, even one that cannot be read.
        put(account, R"({"version":1})");
        vault.saveSession(session());
        EXPECT_EQ(vault.loadSession(kIssuer), session());
    });
}

TEST_F(DesktopCloudCredentialVaultTest, PendingRemovalsWidenAndKeepTheSession)
{
    using R = CloudSessionRemoval;
    // The marks are applied in order; `remembered` says whether a session was saved before them.
    struct Case {
        const char* name;
        bool remembered;
        std::vector<R> marks;
        R pending;
    };
    // Installation is the wider removal. Marking credentials after it leaves installation pending,
    // and marking installation after credentials widens the removal, so the order of the marks
    // never narrows it.
    const Case cases[] = {
        {"credentials on an absent item", false, {R::credentials}, R::credentials},
        {"installation on an absent item", false, {R::installation}, R::installation},
        {"credentials on a remembered session", true, {R::credentials}, R::credentials},
        {"credentials after installation", true, {R::installation, R::credentials}, R::installation},
        {"installation after credentials", false, {R::credentials, R::installation}, R::installation},
    };
    offUIThread([&] {
        const QString account = DesktopCloudCredentialVault::sessionAccount(kIssuer);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Starts every case from an absent item, since the case before left a session behind.
            vault.deleteSession(kIssuer);
            if (c.remembered)
                vault.saveSession(session());
            for (R mark : c.marks)
                vault.markRemovalPending(mark, kIssuer);
            EXPECT_EQ(vault.pendingRemoval(kIssuer), c.pending);
            // A mark must neither drop a remembered session nor make one up where there was none.
            EXPECT_EQ(vault.loadSession(kIssuer), c.remembered ? std::optional(session()) : std::nullopt);
            const Json record = json::parse(stored(account));
            EXPECT_EQ(record.at("version"), 1);
            EXPECT_EQ(record.contains("session"), c.remembered);
            // A new remembered session clears the removal.
            vault.saveSession(session());
            EXPECT_EQ(vault.pendingRemoval(kIssuer), std::nullopt);
            // The key is gone altogether, not stored as null.
            EXPECT_FALSE(json::parse(stored(account)).contains("pending"));
        }
        // The stored form of a removal without a session.
        vault.deleteSession(kIssuer);
        vault.markRemovalPending(R::installation, kIssuer);
        // Pinned as literal JSON because later runs must be able to read the removal back from
        // this text.
        EXPECT_EQ(json::parse(stored(account)), Json::parse(R"({"version":1,"pending":"installation"})"));
    });
}

TEST_F(DesktopCloudCredentialVaultTest, ValuesAreCappedAt128KiBBothWays)
{
    offUIThread([&] {
        const auto scope = CloudCredentialScope::of(session());
        const QString account = DesktopCloudCredentialVault::credentialsAccount(scope);
        // The record's bytes beside its access token.
        const qsizetype overhead = json::serialize(Json{{"access", ""}, {"refresh", "refresh-token"},
                                                          {"id", "id-token"},
                                                          {"expiry", 788918400.0}}).size();
        const qsizetype cap = DesktopCloudCredentialVault::maximumItemSize;
        // Stops the body if the limit moves, since the sizes below are worked out from it.
        ASSERT_EQ(cap, 131072);

        // The filler is ASCII, so each character adds one byte and the record comes to exactly
        // 131072 bytes, the largest one allowed.
        vault.saveCredentials(credentials(QString(cap - overhead, u'a')), scope);
        EXPECT_EQ(stored(account).size(), cap);
        EXPECT_EQ(vault.loadCredentials(scope)->accessToken.size(), cap - overhead);

        access->resetCalls();
        EXPECT_TRUE(failsAsVaultUnavailable(
            [&] { vault.saveCredentials(credentials(QString(cap - overhead + 1, u'b')), scope); }));
        EXPECT_TRUE(access->calls().empty()) << "refused before any keyring call";
        // The refused save, one byte over, has not touched the item of full size.
        EXPECT_EQ(stored(account).size(), cap);

        // An item that grew past the cap elsewhere is not read.
        QByteArray large = stored(account);
        // The searched text is ten bytes long, so the insert lands at the start of the token. The
        // record stays valid JSON and is one byte too large, which leaves its size as the only
        // reason to refuse it.
        large.insert(large.indexOf("\"access\":\"") + 10, 'a');
        put(account, large);
        EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.loadCredentials(scope); }));
    });
}

TEST_F(DesktopCloudCredentialVaultTest, WritesUpdateThenAddThenUpdateOnce)
{
    offUIThread([&] {
        const auto scope = CloudCredentialScope::of(session());
        const QString account = DesktopCloudCredentialVault::credentialsAccount(scope);

        // A missing item: the update finds nothing, the add creates it.
        vault.saveCredentials(credentials("first"), scope);
        // The update goes first, so in the common case, where the item exists, one call is enough.
        EXPECT_EQ(access->operations(), (std::vector{Op::update, Op::add}));
        const auto calls = access->calls();
        EXPECT_EQ(calls[1].query.service, kService);
        EXPECT_EQ(calls[1].query.account, account);
        EXPECT_EQ(calls[1].label, QStringLiteral("Tarnwick: ") + kService);

        // An existing item is updated in place.
        access->resetCalls();
        vault.saveCredentials(credentials("second"), scope);
        EXPECT_EQ(access->operations(), (std::vector{Op::update}));
        EXPECT_EQ(vault.loadCredentials(scope)->accessToken, QStringLiteral("second"));

        // Another writer creates the item between the update and the add:
        // the add refuses to replace it, and one more update stores ours.
        vault.deleteCredentials(scope);
        access->resetCalls();
        // The hook runs after the update has already found nothing and just before the add reaches
        // the store, which is the gap another program could slip into.
        access->setBeforeCall([&](const ScriptedKeychainAccess::Call& call) {
            if (call.operation == Op::add)
                store->insert(kService, account, "{\"written\":\"elsewhere\"}");
        });
        vault.saveCredentials(credentials("third"), scope);
        // An empty function switches the hook off, so the load below runs undisturbed.
        access->setBeforeCall({});
        EXPECT_EQ(access->operations(), (std::vector{Op::update, Op::add, Op::update}));
        EXPECT_EQ(vault.loadCredentials(scope)->accessToken, QStringLiteral("third"));
        // The last update changed the other writer's item in place and left no second one beside
        // it.
        EXPECT_EQ(store->itemCount(), 1u);
    });
}

TEST_F(DesktopCloudCredentialVaultTest, KeyringStatusesOtherThanSuccessOrAbsenceFail)
{
    // The answers to script, and the calls the vault may make before it gives up.
    struct Case {
        const char* name;
        std::vector<std::pair<Op, std::int32_t>> script;
        std::vector<Op> calls;
    };
    // Only itemNotFound leads from the update to the add, and only duplicateItem leads from the
    // add to the second update. Any other status ends the write there. After the second update
    // even itemNotFound is a failure, so the sequence cannot go round in circles.
    const Case writes[] = {
        {"update fails", {{Op::update, SecretStatus::ioFailure}}, {Op::update}},
        {"locked and the user refuses", {{Op::update, SecretStatus::authFailed}}, {Op::update}},
        {"no Secret Service", {{Op::update, SecretStatus::notAvailable}}, {Op::update}},
        {"add fails", {{Op::update, KeychainStatus::itemNotFound}, {Op::add, SecretStatus::ioFailure}},
         {Op::update, Op::add}},
        {"second update fails",
         {{Op::update, KeychainStatus::itemNotFound}, {Op::add, KeychainStatus::duplicateItem},
          {Op::update, KeychainStatus::itemNotFound}},
         {Op::update, Op::add, Op::update}},
    };
    offUIThread([&] {
        const auto scope = CloudCredentialScope::of(session());
        const QString account = DesktopCloudCredentialVault::credentialsAccount(scope);
        for (const Case& c : writes) {
            SCOPED_TRACE(c.name);
            access->resetCalls();
            for (const auto& [op, status] : c.script)
                access->script(op, status);
            EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.saveCredentials(credentials("secret-a1"), scope); }));
            EXPECT_EQ(access->operations(), c.calls) << "nothing is retried";
            // Every call in these sequences is scripted and none reaches the store, so an item
            // found here would have come from an extra call.
            EXPECT_FALSE(store->item(kService, account)) << "a failed write leaves the item absent";
        }

        // Reads: absent is none; a success without data and every other
        // status fail. Each read asks for the data and may prompt.
        access->script(Op::copy, KeychainStatus::itemNotFound);
        // Clears the records but not the answer scripted just above, so the next load still meets
        // it and is the one call counted below.
        access->resetCalls();
        EXPECT_EQ(vault.loadCredentials(scope), std::nullopt);
        ASSERT_EQ(access->calls().size(), 1u);
        EXPECT_TRUE(access->calls()[0].query.returnData);
        EXPECT_TRUE(access->calls()[0].query.allowsInteraction);
        // Success is in this list because it is scripted without data: a read that claims success
        // and brings no value must not pass for an absent item.
        for (std::int32_t status : {SecretStatus::success, SecretStatus::interactionNotAllowed,
                                    SecretStatus::authFailed, SecretStatus::notAvailable, SecretStatus::decode}) {
            SCOPED_TRACE(status);
            access->script(Op::copy, status);
            EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.loadCredentials(scope); }));
            // The first load used up its answer, so the status is scripted again for the second
            // one.
            access->script(Op::copy, status);
            EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.loadSession(kIssuer); }));
        }
        // A success with an empty value is data, and no record.
        access->script(Op::copy, SecretStatus::success, QByteArray());
        EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.loadInstallation(scope.identity); }));

        // Deletes: absent counts as done, anything else fails.
        EXPECT_NO_THROW(vault.deleteCredentials(scope));
        EXPECT_NO_THROW(vault.deleteInstallation(scope.identity));
        EXPECT_NO_THROW(vault.deleteSession(kIssuer));
        for (std::int32_t status : {SecretStatus::ioFailure, SecretStatus::authFailed, SecretStatus::notAvailable}) {
            SCOPED_TRACE(status);
            access->script(Op::remove, status);
            EXPECT_TRUE(failsAsVaultUnavailable([&] { vault.deleteSession(kIssuer); }));
        }
    });
}

TEST_F(DesktopCloudCredentialVaultTest, NoSecretServiceFailsEveryCallAndKeepsNothingAside)
{
    // Set on the store, below the scripted access, so each status passes through the real item
    // access before the vault sees it.
    store->setResponder([](const MemorySecretStore::Call&) {
        return std::optional(SecretReadResult{SecretStatus::notAvailable, std::nullopt});
    });
    offUIThread([&] {
        const auto scope = CloudCredentialScope::of(session());
        // The vault's loads, saves, deletes and removal calls, each with arguments that would be
        // accepted, so that a failure can come only from the service being away.
        const std::vector<std::pair<const char*, std::function<void()>>> calls = {
            {"loadCredentials", [&] { vault.loadCredentials(scope); }},
            {"saveCredentials", [&] { vault.saveCredentials(credentials(), scope); }},
            {"deleteCredentials", [&] { vault.deleteCredentials(scope); }},
            {"loadInstallation", [&] { vault.loadInstallation(scope.identity); }},
            {"saveInstallation",
             [&] { vault.saveInstallation(DeviceInstallation(QStringLiteral("device-1")), scope.identity); }},
            {"deleteInstallation", [&] { vault.deleteInstallation(scope.identity); }},
            {"loadSession", [&] { vault.loadSession(kIssuer); }},
            {"saveSession", [&] { vault.saveSession(session()); }},
            {"pendingRemoval", [&] { vault.pendingRemoval(kIssuer); }},
            {"markRemovalPending", [&] { vault.markRemovalPending(CloudSessionRemoval::credentials, kIssuer); }},
            {"deleteSession", [&] { vault.deleteSession(kIssuer); }},
        };
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(failsAsVaultUnavailable(call));
        }
        // The Secret Service answers again: nothing was held back to replay.
        store->setResponder({});
        // Counted before any further vault call, so a save kept aside and written late by the
        // loads below would show up in them instead.
        EXPECT_EQ(store->itemCount(), 0u);
        EXPECT_EQ(vault.loadCredentials(scope), std::nullopt);
        EXPECT_EQ(vault.loadSession(kIssuer), std::nullopt);
    });
}

TEST_F(DesktopCloudCredentialVaultTest, FailuresCarryNoSecretAndNothingIsLogged)
{
    // Static because a Qt message handler is a plain function pointer and its lambda can capture
    // nothing. The mutex is needed since messages may arrive from any thread.
    static QMutex logMutex;
    static QStringList logged;
    // Statics outlive the test, so a repeated run in one process would otherwise start with old
    // lines.
    logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
        QMutexLocker locker(&logMutex);
        logged << m;
    });
    QStringList errorTexts;
    offUIThread([&] {
        const auto scope = CloudCredentialScope::of(session());
        // Collects the three texts a CloudError offers. A call that does not throw adds nothing,
        // which the count at the end would reveal.
        auto note = [&](const std::function<void()>& call) {
            try {
                call();
            } catch (const CloudError& error) {
                errorTexts << error.caseName() << error.userMessage() << QString::fromUtf8(error.what());
            }
        };
        // Records whose readers would quote the secret in their messages.
        put(DesktopCloudCredentialVault::credentialsAccount(scope),
            R"({"access":"secret-access-77","refresh":"secret-refresh-77","expiry":"secret-expiry-77"})");
        note([&] { vault.loadCredentials(scope); });
        put(DesktopCloudCredentialVault::sessionAccount(kIssuer), R"({"version":1,"pending":"secret-pending-77"})");
        note([&] { vault.loadSession(kIssuer); });
        // This time the secret is in the value being written, and the failure comes from the
        // keyring instead of a reader.
        access->script(Op::update, SecretStatus::ioFailure);
        note([&] { vault.saveCredentials(credentials("secret-access-77"), scope); });
    });
    // The handler applies to the whole process, so it is put back before the expectations run. The
    // worker has been joined by then.
    qInstallMessageHandler(previous);
    // Three failing calls with three texts each. Fewer would mean that one of them did not fail,
    // and the search below would prove less than it seems to.
    EXPECT_EQ(errorTexts.size(), 9);
    // Every planted value contains this prefix, so one search covers all of them, in the errors
    // and in the log.
    for (const QString& text : errorTexts + logged)
        EXPECT_FALSE(text.contains(QStringLiteral("secret-"))) << text.toStdString();
}

TEST_F(DesktopCloudCredentialVaultTest, EveryVaultOfTheProcessSharesOneLock)
{
    // Two vaults (the shell's and the account service's) on one keyring,
    // four threads each, every call held a little while in flight: no two
    // keyring calls ever overlap, and the installation left is one of those
    // written, whole.
    DesktopCloudCredentialVault other{kService, access};
    // The pause keeps each call in flight long enough for another thread to run into it if nothing
    // holds that thread back.
    access->setBeforeCall([](const ScriptedKeychainAccess::Call&) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    const CloudAccountIdentity identity{kIssuer, QStringLiteral("user-1")};
    // Filled before the threads start and only read by them, so it needs no lock.
    std::vector<DeviceInstallation> installations;
    for (int i = 0; i < 8; ++i)
        installations.emplace_back(QStringLiteral("device-%1").arg(i));
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        writers.emplace_back([&, i] {
            // Odd indexes use the second vault and even ones the first, so both are busy at the
            // same time.
            DesktopCloudCredentialVault& mine = i % 2 ? other : vault;
            for (int round = 0; round < 10; ++round) {
                mine.saveInstallation(installations[size_t(i)], identity);
                // This call reads the record and writes it back, so it makes several keyring calls
                // in a row between those of the other threads.
                mine.markRemovalPending(CloudSessionRemoval::credentials, kIssuer);
                mine.loadInstallation(identity);
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    access->setBeforeCall({});
    // The maximum is 1 when no two calls were ever in flight together; a single overlap would have
    // raised it to 2 for good.
    EXPECT_EQ(access->mostInFlight(), 1);
    offUIThread([&] {
        const auto left = vault.loadInstallation(identity);
        ASSERT_TRUE(left);
        // Which thread wrote last is open, so the survivor is looked up by its device ID.
        const auto written = std::find_if(installations.begin(), installations.end(), [&](const auto& candidate) {
            return candidate.deviceID() == left->deviceID();
        });
        ASSERT_NE(written, installations.end());
        // Each installation was made with a key of its own, so a record mixing one writer's ID
        // with another's key would fail here.
        EXPECT_EQ(left->privateKey(), written->privateKey());
        EXPECT_EQ(vault.pendingRemoval(kIssuer), CloudSessionRemoval::credentials);
    });
}

} // namespace
} // namespace tw
