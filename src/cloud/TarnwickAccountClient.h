#pragma once

// The personal account on this computer: the signed-in session and every
// operation that creates, proves, refreshes or ends it (sign-in through the
// browser, restore of the remembered session, token refresh, sign-out,
// account deletion), the device authorization that signed requests need,
// the device operations, the device-signed vault requests and the vault
// requests that may ask for a fresh sign-in first.
//
// A QObject of the UI thread; one caller at a time changes its state, and
// every operation gives up its turn at each wait (a network call, the
// browser, a keyring call). So each operation re-reads the state after
// every wait and proves with `generation` (raised by every reset of the
// local session) and the identifiers of the shared runs that the state it is
// about to change is still the state it started from; a result that was
// overtaken is dropped as CloudError::sessionChanged.
//
// Concurrent callers of a sign-in, a restore or a refresh share one run:
// each holds the run it joined, so a reset that forgets the run cannot free
// it under them. The keyring (the credential vault and the session store)
// is only ever called on a worker, through one serial queue owned here, so
// its calls never overlap and never block the UI thread.
//
// Failures are CloudError values, VaultKeyError::locked (a vault request
// the service refused for a locked vault), CloudAccountDeletionError (a
// deletion whose outcome is unknown), the identity provider's own errors where a
// browser step fails, or CancellationError.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudConfiguration.h"
#include "cloud/CloudCredentialVault.h"
#include "cloud/CloudDeviceAuthorization.h"
#include "cloud/CloudError.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudIdentityProvider.h"
#include "cloud/OIDCAuthTransaction.h"
#include "cloud/SignedVaultRequestSending.h"
#include "cloud/TarnwickDeviceClient.h"
#include "cloud/VaultScope.h"
#include "foundation/Async.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace tw {

class TarnwickAccountClient : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    // Performs no I/O and cannot fail. Without a session store nothing is
    // remembered across launches and restoreSession() is refused.
    TarnwickAccountClient(CloudConfiguration configuration, std::shared_ptr<CloudIdentityProvider> provider,
                          std::shared_ptr<CloudCredentialVault> vault, std::shared_ptr<CloudHTTPTransport> transport,
                          std::shared_ptr<CloudSessionPersistence> sessionStore, Clock now = {},
                          QObject* parent = nullptr);
    // Cancels every run; their callers end with a cancellation.
    ~TarnwickAccountClient() override;
    // The program is ending: a request still under way acts on no answer
    // that comes after this. Nothing of the session (tokens, remembered
    // session, installation key) leaves this computer because of one; what
    // such an answer would have told is found again by the next start,
    // which asks the service itself. A sign-out or a deletion already under
    // way still ends as the user asked.
    void shutDown() { shutDown_ = true; }

    const CloudConfiguration& configuration() const { return configuration_; }
    const std::optional<TarnwickAccountSession>& session() const { return session_; }
    bool supportsRestore() const { return sessionStore_ != nullptr; }
    // Raised by one at every reset of the local session.
    std::uint64_t generation() const { return generation_; }
    // Raised by one for every refresh that completed for the unchanged
    // session.
    std::uint64_t credentialVersion() const { return credentialVersion_; }
    // Whether removals of tokens, installation keys or the remembered
    // session are still queued (a keyring failure left them).
    bool hasPendingCleanup() const;

    // Hands in the vault's request signer; until then the vault requests
    // fail with CloudError::invalidConfiguration.
    void setVaultRequestSender(std::shared_ptr<SignedVaultRequestSending> sender);

    // The signed-in session: the current one, or a new one from the browser
    // sign-in (with enrolment of this computer when it is new to the
    // account). Concurrent callers share one browser flow; cancelling a
    // caller cancels that flow.
    QCoro::Task<TarnwickAccountSession> signIn(std::stop_token stop = {});
    // The current session, the remembered one once it is proven (its tokens
    // refresh, its account and this device's key are the service's), or
    // none when nothing is remembered. Callers share one restore.
    QCoro::Task<std::optional<TarnwickAccountSession>> restoreSession(std::stop_token stop = {});
    // Fresh tokens for the signed-in session; callers share one refresh.
    QCoro::Task<TarnwickAccountSession> refreshSession(std::stop_token stop = {});
    // The local session ends at once (tokens and remembered session
    // removed, the installation key kept), then the sign-in service's
    // logout runs.
    QCoro::Task<void> signOut();
    // Deletes the account at the service after a fresh browser sign-in (at
    // most 300 s old), then ends the session here and removes this
    // computer's installation key. A deletion whose answer was lost is
    // settled by asking the account once more: refused as deleted or
    // unknown, it ends as a deletion that was answered; otherwise (the
    // account still there, or no answer again) it signs out locally and
    // fails with CloudAccountDeletionError.
    QCoro::Task<void> deleteAccount(std::stop_token stop = {});
    // The session last ended because the service named its account deleted
    // (a request refused as a deleted or unknown account, or a restore whose
    // bootstrap answered another account for the same person): its tokens
    // are gone as after any refusal; what this computer keeps of its vault
    // stays until the user decides (forgetAccountFoundDeleted). Kept for
    // this run; what the program remembers of it across runs is handed
    // back at the next one (recallAccountFoundDeleted, taken only while
    // nothing else was found).
    const std::optional<TarnwickAccountSession>& accountFoundDeleted() const { return accountFoundDeleted_; }
    void forgetAccountFoundDeleted() { accountFoundDeleted_.reset(); }
    void recallAccountFoundDeleted(const TarnwickAccountSession& session);
    // Called on the UI thread each time a session ends as found deleted
    // (after its tokens went), before the request that found it fails.
    void setAccountFoundDeletedObserver(std::function<void()> observer)
    {
        accountFoundDeletedObserver_ = std::move(observer);
    }

    // The session, its installation and an access token valid for more than
    // 30 s (refreshed first otherwise).
    QCoro::Task<CloudDeviceAuthorization> deviceAuthorization(std::stop_token stop = {});
    // One device-signed vault request; a 401 refreshes the tokens once (or
    // takes the tokens another request refreshed) and retries once.
    QCoro::Task<CloudHTTPResponse> sendDeviceSignedRequest(VaultScope scope, QByteArray method, QString path,
                                                           QByteArray body, std::stop_token stop = {});

    QCoro::Task<QList<CloudDevice>> listDevices(std::stop_token stop = {});
    QCoro::Task<CloudDevice> updateDevice(QString id, std::optional<QString> displayName,
                                          std::optional<QString> platform, std::stop_token stop = {});
    QCoro::Task<CloudDevice> reportPresence(std::stop_token stop = {});
    // Revoking this computer's own device signs it out and removes its
    // installation key.
    QCoro::Task<void> revokeDevice(QString id, std::stop_token stop = {});
    // "GET /v1/vault/state", with the session it was read under.
    QCoro::Task<std::pair<CloudHTTPResponse, TarnwickAccountSession>> fetchVaultState(std::stop_token stop = {});
    // The access token for a request of the AI gateway at `url`, which must
    // be an endpoint under "/v1/ai/" of the configured API.
    QCoro::Task<QString> aiAccessToken(QUrl url, std::stop_token stop = {});
    // A vault control request; a 403 asking for a recent sign-in is, when
    // allowed, answered with a fresh browser sign-in (at most 300 s old)
    // and one retry.
    QCoro::Task<CloudHTTPResponse> sendVaultRequest(VaultScope scope, QByteArray method, QString path,
                                                    QByteArray body, bool allowsStepUp, bool interactive,
                                                    std::stop_token stop = {});

    // Drops the signed-in state at once (every run cancelled, `generation`
    // raised, the session's secrets queued for removal), then removes what
    // is queued. The local reset stands whatever the removal reports.
    QCoro::Task<void> invalidateLocalSession(bool removingInstallation);
    // Removes the queued secrets and the remembered session; what fails
    // stays queued for the next flush (CloudError::vaultUnavailable).
    QCoro::Task<void> flushPendingCleanup();
    // The session's account named deleted by the service: remembered, the
    // local session ended as after any refusal, the observer told; then
    // CloudError::accountDeleted.
    QCoro::Task<void> endSessionOfDeletedAccount(TarnwickAccountSession session);

private:
    // A token this close to its expiry is refreshed before it is used.
    static constexpr int refreshMarginSeconds = 30;
    // The age of a sign-in that deletion and vault creation ask for.
    static constexpr int freshSignInMaxAge = 300;

    struct PreparedAccount;
    template <class T>
    struct SharedRun;
    using LoginRun = SharedRun<PreparedAccount>;
    using RestoreRun = SharedRun<TarnwickAccountSession>;
    using RefreshRun = SharedRun<VerifiedOIDCGrant>;

    // The keyring, on a worker and in turn.
    template <class F>
    auto onVault(F job) -> QCoro::Task<std::invoke_result_t<F&>>;

    QCoro::Task<CloudCredentials> storedCredentials(TarnwickAccountSession session);
    // This computer's stored installation for the session's account; none
    // when there is none.
    QCoro::Task<std::optional<DeviceInstallation>> storedInstallation(TarnwickAccountSession session);
    // Stores fresh tokens for the session; false when the keyring refused.
    QCoro::Task<bool> storeCredentials(CloudCredentials credentials, TarnwickAccountSession session);
    // Steps of the reset that never wait.
    void resetLocalState(bool removingInstallation);

    static QCoro::Task<PreparedAccount> prepareAccount(CloudConfiguration configuration,
                                                       std::shared_ptr<CloudIdentityProvider> provider,
                                                       std::shared_ptr<CloudCredentialVault> vault,
                                                       TarnwickDeviceClient devices, Clock now,
                                                       std::shared_ptr<SerialExecutor> vaultQueue,
                                                       std::stop_token stop);
    QCoro::Task<TarnwickAccountSession> runRestore(TarnwickAccountSession session, std::uint64_t generation,
                                                   QUuid restoreID, std::stop_token stop);
    void releaseRestoreWaiter(std::uint64_t generation, QUuid restoreID);
    QCoro::Task<VerifiedOIDCGrant> runRefresh(CloudCredentials credentials, TarnwickAccountSession session,
                                              std::uint64_t generation, QUuid refreshID, std::stop_token stop);

    template <class T>
    QCoro::Task<T> withDeviceAuthorization(
        std::function<QCoro::Task<T>(const TarnwickDeviceClient&, CloudDeviceAuthorization)> operation,
        std::stop_token stop);
    QCoro::Task<CloudHTTPResponse> sendVaultAttempt(VaultScope scope, QByteArray method, QString path,
                                                    QByteArray body, bool stepUpAnswerAllowed, std::stop_token stop);
    void finishVaultAuthTransaction(const std::shared_ptr<OIDCAuthTransaction>& transaction);
    QCoro::Task<void> deleteAccountInTransaction(TarnwickAccountSession session, std::uint64_t generation,
                                                 std::shared_ptr<OIDCAuthTransaction> transaction,
                                                 std::stop_token stop);

    bool isCurrent(const TarnwickAccountSession& session) const { return session_ && *session_ == session; }
    QDateTime now() const { return now_(); }

    CloudConfiguration configuration_;
    std::shared_ptr<CloudIdentityProvider> provider_;
    std::shared_ptr<CloudCredentialVault> vault_;
    TarnwickDeviceClient devices_;
    std::shared_ptr<CloudSessionPersistence> sessionStore_;
    std::shared_ptr<SignedVaultRequestSending> vaultSender_;
    Clock now_;
    // Shared with the sign-in run, which stores the installation key.
    std::shared_ptr<SerialExecutor> vaultQueue_;

    std::optional<TarnwickAccountSession> session_;
    std::shared_ptr<RestoreRun> restoreRun_;
    std::optional<QUuid> restoreID_;
    std::optional<TarnwickAccountSession> restoringSession_;
    int restoreWaiters_ = 0;
    bool rememberedCleanupRequired_ = false;
    bool installationCleanupRequired_ = false;
    bool deletionInProgress_ = false;
    std::optional<TarnwickAccountSession> accountFoundDeleted_;
    std::function<void()> accountFoundDeletedObserver_;
    std::shared_ptr<OIDCAuthTransaction> deletionTransaction_;
    std::shared_ptr<OIDCAuthTransaction> vaultAuthTransaction_;
    std::uint64_t generation_ = 0;
    std::uint64_t credentialVersion_ = 0;
    // The device authorization last read from the vault, for the session,
    // generation and credential version it was read under (a sign-out or a
    // completed refresh moves one of them): a sync pass signs hundreds of
    // requests and must not read the keyring for each. Dropped at every
    // local reset.
    struct CachedAuthorization {
        std::uint64_t generation = 0;
        std::uint64_t credentialVersion = 0;
        std::uint64_t credentialWrites = 0;
        QDateTime expiresAt;
        CloudDeviceAuthorization authorization;
    };
    std::optional<CachedAuthorization> cachedAuthorization_;
    // Raised before and after every write of a session's tokens (a step-up
    // sign-in stores new tokens without a refresh), so that tokens read
    // across a write are never kept.
    std::uint64_t credentialWrites_ = 0;
    void noteCredentialWrite()
    {
        ++credentialWrites_;
        cachedAuthorization_.reset();
    }
    std::shared_ptr<LoginRun> loginRun_;
    std::optional<QUuid> loginID_;
    std::shared_ptr<RefreshRun> refreshRun_;
    std::optional<QUuid> refreshID_;
    bool logoutInProgress_ = false;
    bool shutDown_ = false;
    QSet<CloudCredentialScope> pendingCredentials_;
    QSet<CloudAccountIdentity> pendingInstallations_;
    // Raised by every reset, so that a flush that ran meanwhile leaves the
    // reset's clean-up flags standing.
    std::uint64_t cleanupEpoch_ = 0;
};

} // namespace tw
