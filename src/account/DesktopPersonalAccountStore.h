#pragma once

// The one store behind everything the user sees of the personal account:
// the sidebar's account card, the account page (the "personal-account"
// window and the settings window's account route), the official AI's
// sign-in sheet and the workspace gate that pauses the program's windows
// while an account change runs.
//
// It sits between the account coordinator (phase, session, identity,
// devices and the browser flows), the workspace coordinator (the local
// workspace's scope and access) and the account service, made on demand.
// The local data (servers, model profiles, conversations) stays usable
// while signed out and while signed in with the account's vault locked: the
// store suspends the guest workspace for account operations and resumes it
// as soon as no account work holds it.
//
// A QObject of the UI thread; operations are coroutines that never throw
// and return at once when refused. changed() follows every observed value
// (the store's own and those of the current coordinators) and fires only
// on a change.

#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "cloud/DesktopAccountCoordinator.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/DesktopVaultSessionServing.h"
#include "sync/preview/DesktopCloudDataCoordinator.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw {

class CloudSyncCoordinator;
class DesktopVaultCoordinator;
class SettingsStore;

class DesktopPersonalAccountStore : public QObject {
    Q_OBJECT
public:
    // Makes the account service; may throw. Absent when this installation
    // offers no account service.
    using MakeService = std::function<QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>>()>;
    // Whether the keyring remembers a session of the official issuer; false
    // on any keyring failure, never a prompt. Runs off the UI thread.
    using RememberedSessionCheck = std::function<QCoro::Task<bool>()>;
    // The signed-in account's vault session, as the account coordinator
    // hands it out. Absent: the vault is not offered (its window says so).
    using VaultSessionSource =
        std::function<QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>>(DesktopAccountCoordinator&)>;

    struct Options {
        MakeService makeService;
        RememberedSessionCheck hasRememberedAccountSession;
        // The coordinators' pause; the monotonic clock's by default.
        DesktopAccountCoordinator::Sleep sleep;
        VaultSessionSource vaultSession;
        // The snapshot of this computer's guest data for the data preview's
        // content comparison (the composition root's); none: the preview is
        // not offered.
        DesktopCloudDataCoordinator::Guest guestSnapshot;
        // Where revocations this computer could not write into the vault
        // yet are kept across runs (owedVaultRevocations), and the account
        // the service last named deleted (rememberedAccountFoundDeleted);
        // none: for this run only.
        SettingsStore* settings = nullptr;
    };

    DesktopPersonalAccountStore(DesktopAccountWorkspaceCoordinator& workspace, Options options,
                                QObject* parent = nullptr);
    ~DesktopPersonalAccountStore() override;

    // The current account coordinator: replaced once the service is
    // prepared, so read it afresh every time.
    DesktopAccountCoordinator& authentication() const { return *authentication_; }
    DesktopAccountWorkspaceCoordinator& workspace() const { return workspace_; }
    // The prepared account service, unwrapped.
    const std::shared_ptr<DesktopCloudSessionServing>& sessionService() const { return sessionService_; }
    bool offersAccountService() const { return static_cast<bool>(options_.makeService); }

    // --- observed ---------------------------------------------------------
    // Also while the launch reads whether a session is remembered, which it
    // does before it prepares the service.
    bool isPreparingService() const { return preparingService_ || readingRememberedSession_; }
    bool isRestoring() const { return restoring_; }
    bool isMutatingAccount() const { return mutatingAccount_; }
    bool isComparingData() const { return comparingData_; }
    bool deletionOutcomeUnknown() const { return deletionOutcomeUnknown_; }
    const std::optional<QString>& operationNotice() const { return operationNotice_; }
    const std::optional<QString>& preparationNotice() const { return preparationNotice_; }
    // Other devices whose requests to join the unlocked vault wait for this
    // computer's approval, as the vault coordinator last found them (its
    // window looks again every heartbeat while in front, the store after
    // every presence update while it is closed).
    int waitingDeviceCount() const { return waitingDevices_; }
    // The vault window's coordinator, made by prepareVault() for the session
    // in vaultBinding(); none before, and after the account views were
    // discarded. A replaced one is suspended and deleted later.
    DesktopVaultCoordinator* vault() const { return vault_.get(); }
    const std::optional<TarnwickAccountSession>& vaultBinding() const { return vaultBinding_; }

    // --- guards -----------------------------------------------------------
    bool guestWorkspaceAvailable() const;
    bool canSignIn() const;
    bool canPrepareService() const;
    bool canStartPrimaryAction() const;
    std::optional<QString> syncAccountID() const;
    // guestWorkspaceAvailable() and the workspace access ready: what the
    // menus, the settings window and the gate ask.
    bool workspaceOpen() const;

    // --- texts ------------------------------------------------------------
    QString statusText() const;
    QString accountCardSubtitle() const;
    QString accountDetailText() const;
    // The coordinator's notice as the account page shows it.
    std::optional<QString> accountNotice() const;

    // --- operations -------------------------------------------------------
    // Makes the account service when the store may; a service made after
    // `stop` was requested (the page that asked for it went) is not
    // adopted, and is invalidated, as one made while the state changed.
    QCoro::Task<void> prepareService(std::stop_token stop = {});
    QCoro::Task<void> signIn(bool registering);
    QCoro::Task<void> cancelSignIn();
    // Once, from the launch task: prepares the service and restores a
    // remembered session.
    QCoro::Task<void> prepareAtLaunch();
    QCoro::Task<void> restoreSession();
    // The remembered session's restore could not reach the account service
    // (the account coordinator keeps the session), or the service itself
    // could not be prepared at launch while a session is remembered: tried
    // again (the service prepared first) after 5, 10, 20, 40 and then every
    // 60 seconds until it is restored, ends or another account operation
    // starts.
    bool isRestoreDeferred() const
    {
        return authentication().isRestoreDeferred()
            || (restoreAwaitsService_ && authentication().phase() == DesktopAccountPhase::unavailable);
    }
    // "重试": the deferred restore at once.
    QCoro::Task<void> retryRestore();
    QCoro::Task<void> signOut();
    QCoro::Task<void> retryWorkspaceCleanup();
    QCoro::Task<void> renameDevice(QString id, QString name);
    QCoro::Task<void> revokeDevice(QString id);
    QCoro::Task<void> deleteAccount();
    // Makes (or keeps) the vault coordinator of the signed-in session: what
    // the account page's vault row does before it opens the vault window.
    void prepareVault();
    // The program's windows became active (true) or none is.
    void setForeground(bool foreground);

    // --- cloud sync hand-over (DesktopPersonalAccountStoreSync.cpp) -------
    // The program's one sync coordinator: made by the composition root and
    // held here for as long as the store lives; none before. Setting another
    // one notifies (cloudSyncChanged, changed).
    CloudSyncCoordinator* cloudSync() const { return cloudSync_.get(); }
    void setCloudSync(std::shared_ptr<CloudSyncCoordinator> coordinator);
    // The account's data session for a sync pass: while signed in
    // (authenticatedLocked) with the guest workspace available and ready and
    // a session, the data session opened for that session, kept and handed
    // out again while it stays active; otherwise one opened now through the
    // account service (never through the session boundary), an inactive or
    // foreign one deactivated first. CloudError::notAuthenticated when the
    // account cannot sync; sessionChanged (the new one deactivated) when the
    // session changed while it opened; the service's errors unchanged.
    QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> dataSessionForSync();
    // A sync pass at once when the vault window's snapshot turns unlocked
    // from a phase in which this computer could not open it.
    void syncAfterUnlock();
    // Deactivates the data session held for sync, if any, and forgets it.
    void releaseSyncData();
    // Asks the keyring to unlock (the desktop's own prompt) and has the
    // program's windows read their credentials again, whatever the answer;
    // set by the composition root. None: the account page offers no unlock.
    using KeyringUnlock = std::function<QCoro::Task<void>()>;
    void setKeyringUnlock(KeyringUnlock unlock) { keyringUnlock_ = std::move(unlock); }
    const KeyringUnlock& keyringUnlock() const { return keyringUnlock_; }
    // The data session held for sync and the session it was opened for.
    const std::shared_ptr<DesktopCloudDataSessionServing>& syncData() const { return syncData_; }
    const std::optional<TarnwickAccountSession>& syncDataSession() const { return syncDataSession_; }
    // --- end of cloud sync hand-over --------------------------------------

    // --- revocations owed to the vault (DesktopPersonalAccountStoreRevocations.cpp)
    // Devices this computer revoked in the account whose revocation it
    // could not write into the vault's log yet (its vault locked, not open,
    // or this computer not yet allowed to write there), for the signed-in
    // session; kept until written. The device IDs, in the order revoked.
    QStringList owedVaultRevocations() const;
    // The account page's line about them; none without any.
    std::optional<QString> owedVaultRevocationsText() const;
    // Writes the owed revocations into the vault through its session, at
    // most one run at a time; those written (or of devices the vault never
    // knew) are dropped. Runs by itself whenever the vault window finds the
    // vault open on this computer.
    QCoro::Task<void> writeOwedRevocations();
    // --- end of revocations owed to the vault -------------------------------

    // --- an account found deleted, across runs (DesktopPersonalAccountStoreFoundDeleted.cpp)
    // What the program remembers of an account the service named deleted:
    // its session's identifiers (no token or key) and whether the user
    // chose "保留". Written whenever the coordinator's state of it changes,
    // handed to every coordinator the store makes, and gone once the data
    // was removed or a sign-in completed.
    struct RememberedFoundDeleted {
        TarnwickAccountSession session;
        bool kept = false;
        friend bool operator==(const RememberedFoundDeleted&, const RememberedFoundDeleted&) = default;
    };
    std::optional<RememberedFoundDeleted> rememberedAccountFoundDeleted() const;
    // --- end of an account found deleted ----------------------------------

    // --- shared steps -----------------------------------------------------
    void resumeGuestWorkspaceIfIdle();
    void finishAccountMutation();
    void discardAccountViews();

    // --- data preview (DesktopPersonalAccountStorePreview.cpp) ---------------
    // The data preview's coordinator, made by the first refreshDataPreview()
    // for the session in dataBinding(); none before and after the account
    // views were discarded.
    DesktopCloudDataCoordinator* dataPreview() const { return dataPreview_.get(); }
    const std::optional<TarnwickAccountSession>& dataBinding() const { return dataBinding_; }
    // Signed in with the guest storage, the workspace ready or suspended, no
    // account operation running or pending, and a guest snapshot offered.
    bool canPrepareDataPreview() const;
    // What enables the preview's buttons: canPrepareDataPreview(), no
    // comparison running and the coordinator not reading.
    bool canCompareData() const;
    // Makes (or keeps) the coordinator of the signed-in session and runs its
    // refresh; a content comparison suspends the guest workspace while it
    // runs. Refused silently while canCompareData() is false.
    QCoro::Task<void> refreshDataPreview(bool comparingContent);
    // --- end of data preview ------------------------------------------------

    // Whether a proposed device name, trimmed of white space and line breaks
    // at both ends, is acceptable: 1 to 64 Unicode scalars, no control or
    // format character (Cc, Cf), no unpaired surrogate. The trimmed name, or
    // none when it is refused.
    static std::optional<QString> acceptedDeviceName(const QString& proposed);
    static constexpr qsizetype deviceNameScalarLimit = 64;

Q_SIGNALS:
    // authentication() is another coordinator now.
    void authenticationChanged();
    // vault() is another coordinator (or none) now.
    void vaultChanged();
    // dataPreview() is another coordinator (or none) now.
    void dataPreviewChanged();
    // cloudSync() is another coordinator now.
    void cloudSyncChanged();
    void changed();

private:
    // The quiesce hook of every account coordinator the store makes: the
    // workspace's suspension in a task of its own, awaited; never fails.
    static QCoro::Task<void> suspendWorkspace(QPointer<DesktopAccountWorkspaceCoordinator> workspace);
    void installCoordinator(std::shared_ptr<DesktopCloudSessionServing> service);
    // The sign-out after the heartbeat found the session ended, with its
    // notice.
    QCoro::Task<void> finishEndedSession();
    // After a presence update: the vault coordinator's look in the
    // background.
    QCoro::Task<void> checkWaitingDevices();
    void setWaitingDevices(int count);
    // The deferred restore's retries with their back-off; one at a time.
    QCoro::Task<void> retryDeferredRestore();
    // A restore attempt as the launch makes it, "正在恢复登录" while it runs;
    // the service is prepared first while the restore awaits it.
    QCoro::Task<void> attemptRestore();
    // The restore once a preparation made elsewhere (the account page)
    // brought the service the remembered session waited for.
    QCoro::Task<void> restoreAfterPreparation();
    void setRestoreAwaitsService(bool value);
    // Whether the current coordinator still holds `session`.
    bool holdsSession(const TarnwickAccountSession& session) const;
    void setPreparingService(bool value);
    void setRestoring(bool value);
    void setMutatingAccount(bool value);
    void setDeletionOutcomeUnknown(bool value);
    void setOperationNotice(std::optional<QString> notice);
    void setPreparationNotice(std::optional<QString> notice);
    void dropVault();
    // --- data preview ---
    void finishComparison(bool comparingContent);
    void setComparingData(bool value);
    void dropDataPreview();
    // --- end of data preview ---

    DesktopAccountWorkspaceCoordinator& workspace_;
    Options options_;
    // The current coordinator. Every flow the store starts holds a copy of
    // this owner for as long as it runs, so a coordinator that was replaced
    // is deleted (later, from the event loop) only once none of its flows
    // is left.
    std::shared_ptr<DesktopAccountCoordinator> authenticationOwner_;
    DesktopAccountCoordinator* authentication_ = nullptr;
    QMetaObject::Connection authenticationChanges_;
    std::shared_ptr<DesktopCloudSessionServing> sessionService_;
    bool preparingService_ = false;
    bool restoring_ = false;
    bool mutatingAccount_ = false;
    bool comparingData_ = false;
    bool deletionOutcomeUnknown_ = false;
    std::optional<QString> operationNotice_;
    std::optional<QString> preparationNotice_;
    bool foreground_ = false;
    // The deferred restore's retries: whether they run, and what ends the
    // pause before the next one.
    bool retryingRestore_ = false;
    // A session is remembered but the service could not be prepared at
    // launch: its restore waits for the service.
    // The launch reads from the keyring whether a session is remembered:
    // the card names no state of the account until it knows.
    bool readingRememberedSession_ = false;
    bool restoreAwaitsService_ = false;
    int waitingDevices_ = 0;
    std::stop_source retryWake_;
    // Deleted from the event loop: a window may still be drawing it.
    std::unique_ptr<DesktopVaultCoordinator, void (*)(DesktopVaultCoordinator*)> vault_{nullptr, nullptr};
    std::optional<TarnwickAccountSession> vaultBinding_;
    // --- data preview ---
    // Deleted from the event loop, like the vault's.
    std::unique_ptr<DesktopCloudDataCoordinator, void (*)(DesktopCloudDataCoordinator*)> dataPreview_{nullptr,
                                                                                                       nullptr};
    std::optional<TarnwickAccountSession> dataBinding_;
    // --- end of data preview ---
    // --- cloud sync hand-over ---------------------------------------------
    std::shared_ptr<CloudSyncCoordinator> cloudSync_;
    KeyringUnlock keyringUnlock_;
    std::shared_ptr<DesktopCloudDataSessionServing> syncData_;
    std::optional<TarnwickAccountSession> syncDataSession_;
    // The vault window's last phase, for syncAfterUnlock().
    std::optional<DesktopVaultPhase> lastVaultPhase_;
    // --- end of cloud sync hand-over --------------------------------------
    // --- revocations owed to the vault ---
    struct OwedRevocation {
        QString deviceID;
        QString name;
    };
    std::vector<OwedRevocation> owedRevocations(const TarnwickAccountSession& session) const;
    void setOwedRevocations(const TarnwickAccountSession& session, const std::vector<OwedRevocation>& owed);
    void oweRevocation(const TarnwickAccountSession& session, const QString& deviceID, const QString& name);
    void settleRevocation(const TarnwickAccountSession& session, const QString& deviceID);
    // The vault window's phase when the owed revocations were last tried.
    void writeOwedWhenOpen();
    // Tries the owed revocations again a little later, while the vault
    // stays open here and tries are left.
    void retryOwedLater();
    // The name of a device as the account lists it, or as it was listed
    // when this computer revoked it (it is no longer listed then); none
    // when unknown or empty.
    std::optional<QString> knownDeviceName(const QString& deviceID) const;
    std::map<QString, QString> revokedDeviceNames_;
    std::optional<DesktopVaultPhase> owedTriedPhase_;
    // Tries left in this opening of the vault to write what is still owed
    // (a computer just let in may not write until its log has caught up).
    int owedRetries_ = 0;
    bool writingOwed_ = false;
    // Without a settings store: per session key, for this run.
    std::map<QString, std::vector<OwedRevocation>> owedInMemory_;
    // --- end of revocations owed to the vault ---
    // --- an account found deleted ---
    void rememberAccountFoundDeleted();
    void recallAccountFoundDeleted(DesktopAccountCoordinator& coordinator) const;
    // Without a settings store: for this run.
    std::optional<RememberedFoundDeleted> foundDeletedInMemory_;
    // --- end of an account found deleted ---
};

} // namespace tw
