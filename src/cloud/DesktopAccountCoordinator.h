#pragma once

// The personal account as the program's screens see it: the account phase,
// the signed-in session with its identity summary, the device list, the one
// notice of the account area, and the flows that change them (sign-in and
// registration through the browser, restore of the remembered session at
// start, sign-out with its cleanup, the device list and identity reloads,
// the settled session's token for other features, device changes, account
// deletion and the presence heartbeat while a window is active).
//
// One QObject of the UI thread. It talks to the cloud only through its
// account service (DesktopCloudSessionServing). Every flow that waits
// re-reads the state afterwards: sign-in, sign-out and restore each take a
// new `generation`, and a result of an older generation is dropped. Every
// observed value signals only when it changes.
//
// Cancellation is a std::stop_token: an operation whose token is stopped
// ends at its next wait as if cancelled.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudIdentitySummary.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/TarnwickDeviceClient.h"
#include "foundation/WeakFactory.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

enum class DesktopAccountPhase { guest, unavailable, authenticating, authenticatedLocked, cleaning, cleanupBlocked };

class DesktopAccountCoordinator : public QObject {
    Q_OBJECT
public:
    // Brings the guest workspace to rest before the account service is used;
    // never fails.
    using QuiesceGuest = std::function<QCoro::Task<void>()>;
    // A pause of the given seconds on the monotonic clock; throws
    // CancellationError when the token is stopped meanwhile.
    using Sleep = std::function<QCoro::Task<void>(double seconds, std::stop_token stop)>;
    // Builds the account service on first need.
    using ServiceFactory = std::function<QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>>()>;
    // The application's answers; each may throw.
    using Question = std::function<bool()>;

    // The pause between two presence updates.
    static constexpr double heartbeatPause = 10.0;
    // Every this many successful presence updates the device list is read
    // again, so that what another computer changed shows here.
    static constexpr int deviceRefreshBeats = 3;

    // Whether a failure only says that the account service could not be
    // reached or answered with its own failure (the network, a timeout, a
    // 5xx, an unreadable answer), as opposed to an answer that ends the
    // session. A capabilities failure is judged by its cause.
    static bool isServiceOutage(const std::exception_ptr& failure);

    // With a service the phase starts `guest`, without one `unavailable`.
    DesktopAccountCoordinator(std::shared_ptr<DesktopCloudSessionServing> service, QuiesceGuest quiesceGuest,
                              Sleep sleep, QObject* parent = nullptr);
    // The factory form: the phase starts `guest`; the sleep is the
    // monotonic clock's.
    DesktopAccountCoordinator(ServiceFactory serviceFactory, Question shouldRestore, Question hasPendingCleanup,
                              QuiesceGuest quiesceGuest, QObject* parent = nullptr);
    ~DesktopAccountCoordinator() override;

    // The default sleep: a pause on the monotonic clock, cancelled by the
    // token.
    static Sleep monotonicSleep();

    // --- observed ---------------------------------------------------------
    DesktopAccountPhase phase() const { return phase_; }
    const std::optional<TarnwickAccountSession>& session() const { return session_; }
    const std::optional<DesktopCloudIdentitySummary>& identitySummary() const { return identitySummary_; }
    const std::optional<QString>& notice() const { return notice_; }
    const QList<CloudDevice>& devices() const { return devices_; }
    std::uint64_t guestGeneration() const { return guestGeneration_; }
    bool isAccountMutationInProgress() const { return accountMutationInProgress_; }
    bool isRestoring() const { return restoring_; }
    // The last restore could not reach the account service (the network, a
    // timeout, the service's own failure): the remembered session is kept
    // and a later restore may try again. Cleared when any sign-in, restore
    // or sign-out starts.
    bool isRestoreDeferred() const { return restoreDeferred_; }
    // The service named the account deleted (its session refused as a
    // deleted account, on any request, or the restore found another account
    // in its place): signed out with that said, and what this computer
    // keeps of the account waits for the user's decision. Ends with the
    // removal of that data or with a completed sign-in (to any account:
    // the service's word that an account exists again counts only then);
    // a restore does not end it.
    bool isAccountFoundDeleted() const { return accountFoundDeleted_; }
    // The user chose "保留": the data stays and no notice asks again; the
    // removal is still offered while the account stays found deleted.
    bool isAccountFoundDeletedKept() const { return accountFoundDeletedKept_; }
    // The session of that account, when the service named it (what the
    // program remembers across runs); none otherwise.
    const std::optional<TarnwickAccountSession>& accountFoundDeletedSession() const
    {
        return accountFoundDeletedSession_;
    }
    // The last presence update did not reach the account service (its
    // notice shows): no sync pass reaches it either.
    bool presenceUnreachable() const;

    // Phase guest or unavailable.
    bool isSignedOut() const;
    // The scope of the session's account (issuer and subject), none without
    // a session.
    std::optional<DesktopAccountScope> accountScope() const;
    // The service once obtained.
    const std::shared_ptr<DesktopCloudSessionServing>& service() const { return service_; }
    std::uint64_t generation() const { return generation_; }
    bool isForeground() const { return foreground_; }
    bool hasHeartbeat() const;

    // --- flows (none fails towards its caller) ----------------------------
    QCoro::Task<void> signIn(bool registering, std::stop_token stop = {});
    // Signs out when a sign-in or restore runs; else nothing.
    QCoro::Task<void> cancelSignIn();
    QCoro::Task<void> signOut();
    QCoro::Task<void> restore(bool skipGuestQuiesce, std::stop_token stop = {});

    QCoro::Task<void> refreshDevices();
    QCoro::Task<void> refreshIdentity(std::stop_token stop = {});
    // The token for an official AI request at `url` once a running restore
    // settled; none without a usable session. Throws the service's errors,
    // CloudError::sessionChanged when the session changed meanwhile and
    // CancellationError when the token is stopped during the wait.
    QCoro::Task<std::optional<QString>> settledSession(QUrl url, std::stop_token stop = {});

    // Whether the service confirmed the revocation (a failure's notice is
    // shown, a revocation of this computer signs out).
    QCoro::Task<bool> revokeDevice(QString id);
    QCoro::Task<void> updateDevice(QString id, std::optional<QString> displayName, std::optional<QString> platform);
    QCoro::Task<void> deleteAccount(std::stop_token stop = {});
    // What this computer keeps of the account found deleted (none once
    // decided); the service's errors reach the caller.
    QCoro::Task<std::optional<DesktopDeletedAccountData>> accountFoundDeletedData();
    // The user's decision on it, only while signed out: removed from this
    // computer (a notice says whether all of it went), or kept here (still
    // offered for removal, without the notice).
    QCoro::Task<void> removeAccountFoundDeleted();
    void keepAccountFoundDeleted();
    // An earlier run of the program found `session`'s account deleted
    // (kept: the user chose "保留" then): the state as it was left, handed
    // to the service too so that the removal finds what to remove. Ignored
    // while signed in or when an account was found deleted in this run.
    void recallAccountFoundDeleted(const TarnwickAccountSession& session, bool kept);

    // --- the account's encrypted parts (these do fail) ----------------------
    // The account service's vault session, handed out only while the
    // coordinator's own session is signed in and unchanged:
    // CloudError::notAuthenticated without a service or a session, outside
    // authenticatedLocked or while a device update or the deletion runs
    // (the service is not asked); the service's error unchanged; and
    // CloudError::sessionChanged when a sign-in, sign-out or restore began,
    // the session was replaced or the phase left authenticatedLocked while
    // the service made it (the new vault session is stopped first). No
    // coordinator field changes.
    QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> vaultSession();
    // The same for the data session; a late one is deactivated.
    QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> dataSession();

    // A program window became active (true) or none is (false).
    void setForeground(bool foreground);
    void startHeartbeatIfNeeded();

    // --- shared state steps ------------------------------------------------
    void resetToGuest();
    void adoptSession(std::optional<TarnwickAccountSession> session);

Q_SIGNALS:
    void phaseChanged();
    void sessionChanged();
    void identitySummaryChanged();
    void noticeChanged();
    void devicesChanged();
    void guestGenerationChanged();
    void accountMutationInProgressChanged();
    void restoringChanged();
    void restoreDeferredChanged();
    void accountFoundDeletedChanged();
    // After any of the above.
    void changed();
    // The presence heartbeat found the session no longer valid (this
    // computer revoked, the session expired) and blocked; the owner's
    // sign-out cleans up.
    void sessionEnded();
    // A presence update went through (about every heartbeat pause while in
    // the foreground).
    void presenceUpdated();

private:
    // Hands out what the service makes, only while the coordinator's own
    // session is signed in and unchanged; else `discard` ends it.
    template <class Made, class MakeCall, class Discard>
    QCoro::Task<std::shared_ptr<Made>> handOut(MakeCall make, Discard discard);
    // The running presence heartbeat: its task and the stop that ends it.
    struct Heartbeat {
        std::stop_source stop;
        QCoro::Task<void> task;
    };

    // The account service for a flow of generation `generation`: the one
    // held, else a new one from the factory, kept only while that
    // generation is current (else a cancellation, the new one dropped).
    QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> resolveService(std::uint64_t generation,
                                                                           std::stop_token stop = {});
    // Sign-in's failure ending: the full sign-out, then its notice.
    QCoro::Task<void> endFailedSignIn(std::exception_ptr failure);
    // `fromService`: the failure is the account service's (resolving it or
    // its restore), not one of the application's questions.
    void failRestore(std::uint64_t generation, bool cleanupPending, const std::exception_ptr& failure,
                     bool fromService = false);
    // The common start of the account-changing operations.
    bool canChangeAccount() const;
    void cancelHeartbeat();
    // A session's account found deleted while signed in: signed out with
    // that said (blocked until the owner's sign-out cleaned up).
    QCoro::Task<void> endSessionFoundDeleted(std::uint64_t generation, TarnwickAccountSession ended);
    // The service's word, on any of its requests, that the signed-in
    // session's account is deleted (its observer, a later turn).
    void watchServiceForDeletedAccount();
    void takeAccountFoundDeleted();
    static QCoro::Task<void> presenceHeartbeat(WeakRef<DesktopAccountCoordinator> self, std::uint64_t generation,
                                               Sleep sleep, std::shared_ptr<DesktopCloudSessionServing> service,
                                               TarnwickAccountSession session, std::stop_token stop);

    // Setters that signal only on a change.
    void setPhase(DesktopAccountPhase phase);
    void setSession(std::optional<TarnwickAccountSession> session);
    void setIdentitySummary(std::optional<DesktopCloudIdentitySummary> summary);
    void setNotice(std::optional<QString> notice);
    // The notice of `key` in the current language.
    void showNotice(const char* key);
    void setDevices(QList<CloudDevice> devices);
    void setAccountMutationInProgress(bool value);
    void setRestoring(bool value);
    void setRestoreDeferred(bool value);
    // Found deleted, the session the service names (else `fallback`).
    void markAccountFoundDeleted(std::optional<TarnwickAccountSession> fallback);
    void clearAccountFoundDeleted();

    DesktopAccountPhase phase_ = DesktopAccountPhase::unavailable;
    std::optional<TarnwickAccountSession> session_;
    std::optional<DesktopCloudIdentitySummary> identitySummary_;
    std::optional<QString> notice_;
    QList<CloudDevice> devices_;
    std::uint64_t guestGeneration_ = 0;
    bool accountMutationInProgress_ = false;
    bool restoring_ = false;
    bool restoreDeferred_ = false;
    bool accountFoundDeleted_ = false;
    bool accountFoundDeletedKept_ = false;
    std::optional<TarnwickAccountSession> accountFoundDeletedSession_;
    std::shared_ptr<DesktopCloudSessionServing> service_;
    std::uint64_t generation_ = 0;
    bool foreground_ = false;

    const ServiceFactory serviceFactory_;
    const Question shouldRestore_;
    const Question hasPendingCleanup_;
    const QuiesceGuest quiesceGuest_;
    const Sleep sleep_;
    // Raised whenever the identity summary is replaced, so that a late
    // identity load is dropped.
    std::uint64_t identityLoadGeneration_ = 0;
    // Kept after the loop ended by itself: no new heartbeat starts until a
    // foreground change, a sign-out or a deletion clears it.
    std::optional<Heartbeat> heartbeat_;
    WeakFactory<DesktopAccountCoordinator> weak_{this};
};

} // namespace tw
