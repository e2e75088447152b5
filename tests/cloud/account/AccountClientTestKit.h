#pragma once

// Scripted collaborators of the account client for its unit tests: a
// keyring in memory for the credential vault and the session store (with
// failure knobs, called from the client's workers), an identity provider
// whose browser step and refresh can be held open, an HTTP transport that
// answers the account and device routes of the cloud service from a small
// in-memory registry, and a vault request signer. Everything but the
// in-memory keyring lives on the test's main thread.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudConfiguration.h"
#include "cloud/CloudCredentialVault.h"
#include "cloud/CloudError.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudIdentityProvider.h"
#include "cloud/SignedVaultRequestSending.h"
#include "cloud/TarnwickAccountClient.h"
#include "foundation/Error.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tw::test {

// The waits of the tests: generous, for a loaded machine.
constexpr int kWaitMs = 30000;

// A point a scripted collaborator waits at until the test opens it (or
// makes it fail).
class Gate {
public:
    void open()
    {
        opened_ = true;
        resumeAll();
    }
    void fail(std::exception_ptr failure)
    {
        failure_ = std::move(failure);
        opened_ = true;
        resumeAll();
    }
    bool isOpen() const { return opened_; }
    int waiting() const { return int(waiters_.size()); }

    struct Awaiter {
        Gate* gate;
        bool await_ready() const noexcept { return gate->opened_; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiters_.push_back(handle); }
        void await_resume() const
        {
            if (gate->failure_)
                std::rethrow_exception(gate->failure_);
        }
    };
    Awaiter wait() { return Awaiter{this}; }

private:
    void resumeAll()
    {
        const auto handles = std::exchange(waiters_, {});
        for (const auto handle : handles)
            handle.resume();
    }
    bool opened_ = false;
    std::exception_ptr failure_;
    std::vector<std::coroutine_handle<>> waiters_;
};

// The outcome of an operation started by a test.
template <class T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr failure;
};
template <>
struct Outcome<void> {
    bool done = false;
    std::exception_ptr failure;
};

template <class T>
QCoro::Task<void> collect(std::shared_ptr<Outcome<T>> outcome, QCoro::Task<T> task)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            outcome->value.emplace(co_await std::move(task));
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done = true;
}

// Starts an operation; the test waits for `done`.
template <class T>
std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<Outcome<T>>();
    auto driver = collect(outcome, std::move(task));
    return outcome;
}

template <class T>
bool finish(const std::shared_ptr<Outcome<T>>& outcome)
{
    return waitUntil([&] { return outcome->done; }, kWaitMs);
}

// Runs an operation to its end and gives its value (or rethrows).
template <class T>
T run(QCoro::Task<T> task)
{
    auto outcome = start(std::move(task));
    if (!finish(outcome))
        throw std::runtime_error("operation did not finish");
    if (outcome->failure)
        std::rethrow_exception(outcome->failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// The failure of a finished outcome as text: a CloudError's case name,
// "outcomeUnknown", "cancelled", "none" or "other".
std::string failureName(const std::exception_ptr& failure);
template <class T>
std::string failureOf(const std::shared_ptr<Outcome<T>>& outcome)
{
    return outcome->done ? failureName(outcome->failure) : std::string("still running");
}
// Runs the operation and names how it ended.
template <class T>
std::string failureOfRun(QCoro::Task<T> task)
{
    auto outcome = start(std::move(task));
    if (!finish(outcome))
        return "still running";
    return failureName(outcome->failure);
}

// The credential vault and the session store in memory.
class MemoryKeyring final : public CloudCredentialVault, public CloudSessionPersistence {
public:
    std::optional<CloudCredentials> loadCredentials(const CloudCredentialScope& scope) override;
    void saveCredentials(const CloudCredentials& credentials, const CloudCredentialScope& scope) override;
    void deleteCredentials(const CloudCredentialScope& scope) override;
    std::optional<DeviceInstallation> loadInstallation(const CloudAccountIdentity& identity) override;
    void saveInstallation(const DeviceInstallation& installation, const CloudAccountIdentity& identity) override;
    void deleteInstallation(const CloudAccountIdentity& identity) override;

    std::optional<TarnwickAccountSession> loadSession(const QUrl& issuer) override;
    void saveSession(const TarnwickAccountSession& session) override;
    std::optional<CloudSessionRemoval> pendingRemoval(const QUrl& issuer) override;
    void markRemovalPending(CloudSessionRemoval removal, const QUrl& issuer) override;
    void deleteSession(const QUrl& issuer) override;

    // Knobs and views for the test (any thread).
    void failSavingCredentials(int times);
    void failDeletingCredentials(const CloudCredentialScope& scope, int times);
    void failLoadingInstallations(bool fail);
    void failSessionStore(bool fail);
    int credentialSaves() const;
    int credentialLoads() const;
    int installationSaves() const;
    std::optional<CloudCredentials> credentials(const CloudCredentialScope& scope) const;
    int credentialCount() const;
    std::optional<DeviceInstallation> installation(const CloudAccountIdentity& identity) const;
    std::optional<TarnwickAccountSession> rememberedSession(const QUrl& issuer) const;
    std::optional<CloudSessionRemoval> recordedRemoval(const QUrl& issuer) const;
    bool hasSessionRecord(const QUrl& issuer) const;
    // Stores a session record as is (also one that the client must refuse).
    void putSession(const QUrl& issuer, const TarnwickAccountSession& session);
    void putCredentials(const CloudCredentialScope& scope, const CloudCredentials& credentials);
    void putInstallation(const CloudAccountIdentity& identity, const DeviceInstallation& installation);

private:
    struct SessionRecord {
        std::optional<TarnwickAccountSession> session;
        std::optional<CloudSessionRemoval> removal;
    };
    mutable QMutex lock_;
    QHash<CloudCredentialScope, CloudCredentials> credentials_;
    QHash<CloudAccountIdentity, DeviceInstallation> installations_;
    std::map<QString, SessionRecord> sessions_;
    int failCredentialSaves_ = 0;
    QHash<CloudCredentialScope, int> failCredentialDeletes_;
    bool failInstallationLoads_ = false;
    bool failSessionStore_ = false;
    int credentialSaves_ = 0;
    int credentialLoads_ = 0;
    int installationSaves_ = 0;
};

// The identity provider: a browser sign-in that accepts the transaction's
// callback and returns a grant for `subject`, a refresh that returns fresh
// tokens, a logout that records what it was given. Each step can be held at
// a gate or made to fail.
class ScriptedProvider final : public CloudIdentityProvider {
public:
    explicit ScriptedProvider(CloudConfiguration configuration, std::function<QDateTime()> now);

    QCoro::Task<VerifiedOIDCGrant> authorize(std::shared_ptr<OIDCAuthTransaction> transaction) override;
    QCoro::Task<VerifiedOIDCGrant> refresh(CloudCredentials credentials, TarnwickAccountSession session,
                                           CloudConfiguration configuration) override;
    QCoro::Task<void> logout(std::optional<TarnwickAccountSession> session,
                             std::optional<CloudCredentials> credentials, CloudConfiguration configuration) override;
    void cancel() override;

    // The subject of the grants; the grant nonce is the transaction's unless
    // `wrongNonce`.
    QString subject = QStringLiteral("user-1");
    std::optional<QString> refreshSubject;
    bool wrongNonce = false;
    // Thrown by the next call of that kind instead of answering.
    std::optional<CloudError> authorizeFailure;
    std::optional<CloudError> refreshFailure;
    std::optional<CloudError> logoutFailure;
    // Held here while set (and not open).
    std::shared_ptr<Gate> authorizeGate;
    std::shared_ptr<Gate> refreshGate;
    std::shared_ptr<Gate> logoutGate;
    // Lifetime of the tokens handed out.
    int tokenLifetimeSeconds = 3600;

    int authorizeCalls = 0;
    int refreshCalls = 0;
    int logoutCalls = 0;
    int cancelCalls = 0;
    std::vector<std::optional<int>> authorizeMaxAges;
    std::optional<TarnwickAccountSession> lastLogoutSession;
    std::optional<CloudCredentials> lastLogoutCredentials;
    std::shared_ptr<OIDCAuthTransaction> lastTransaction;

    CloudCredentials freshCredentials();

private:
    CloudConfiguration configuration_;
    std::function<QDateTime()> now_;
    int issued_ = 0;
};

// The cloud service's account and device routes, answered from memory:
// the account ID for any token, enrolment with single-use challenges, the
// directory of enrolled devices, presence, update, revocation and the
// account's deletion. A route can be held at a gate, answered with another
// status, or dropped (networkUnavailable).
class ScriptedCloud final : public CloudHTTPTransport {
public:
    QCoro::Task<CloudHTTPResponse> send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                        std::stop_token stop = {}) override;

    static constexpr const char* kAccountID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    QString accountID = QString::fromLatin1(kAccountID);

    // Keys of the form "GET /v1/device-directory".
    QMap<QString, int> statusOverride;
    // The body of an overridden answer ("{}" without one).
    QMap<QString, QByteArray> bodyOverride;
    QMap<QString, std::shared_ptr<Gate>> gates;
    std::set<QString> dropped;
    QMap<QString, int> calls;
    // Enrolled devices: ID and raw public key.
    QMap<QString, QByteArray> devices;
    QStringList accessTokens;

    int callsTo(const QString& route) const { return calls.value(route); }

private:
    CloudHTTPResponse answer(const CloudHTTPRequest& request, const QString& route);
    std::set<QByteArray> challenges_;
};

// The vault's request signer: answers from a list of scripted responses
// (the last one repeats) and records the access token of each request.
class ScriptedVaultSender final : public SignedVaultRequestSending {
public:
    QCoro::Task<CloudHTTPResponse> sendSignedVaultRequest(std::optional<VaultScope> scope, QByteArray method,
                                                          QString path, QByteArray body,
                                                          CloudDeviceAuthorization authorization,
                                                          std::stop_token stop) override;

    // What one call was asked to sign and send.
    struct Sent {
        std::optional<VaultScope> scope;
        QByteArray method;
        QString path;
        QByteArray body;
    };

    std::deque<CloudHTTPResponse> responses{CloudHTTPResponse{200, QByteArrayLiteral("{}")}};
    // Requests with these access tokens are answered 401 instead.
    QStringList rejectedTokens;
    std::shared_ptr<Gate> gate;
    QStringList accessTokens;
    std::vector<Sent> sent;
    int calls = 0;
};

// A client over the scripted collaborators, with a clock the test moves.
struct AccountHarness {
    explicit AccountHarness(bool withSessionStore = true);

    CloudConfiguration configuration;
    QDateTime clock;
    std::shared_ptr<MemoryKeyring> keyring;
    std::shared_ptr<ScriptedProvider> provider;
    std::shared_ptr<ScriptedCloud> cloud;
    std::shared_ptr<ScriptedVaultSender> vaultSender;
    std::unique_ptr<TarnwickAccountClient> client;

    // A new client over the same keyring and cloud (the program's next start).
    void restart(bool withSessionStore = true);
    // Signs in (the test fails when it does not work).
    TarnwickAccountSession signIn();
    CloudCredentialScope scope() const;
    CloudAccountIdentity identity() const;
    VaultScope vaultScope() const;
};

} // namespace tw::test
