#pragma once

// The model behind the vault window ("account-vault"): one per signed-in
// account session. It keeps no vault keys and no vault state of its own,
// only the last snapshot read from the account's vault session, a busy
// flag, the one notice line and the recovery file that waits to be saved.
// Every step of the window is one operation here; most hand one call of the
// vault session to run(), which reloads the snapshot afterwards, and every
// failure becomes one fixed notice (noticeFor).
//
// The window may close, lose focus or change account while an operation
// waits. Two counters (generation, presentationGeneration), three flags
// (busy, suspended, presentationActive) and the account check make sure
// that at most one operation runs, that a late result never lands in a
// newer presentation or for another account, and that a recovery secret is
// kept no longer than the presentation that asked for it.
//
// A QObject of the UI thread. changed() follows every observed value
// (snapshot, busy, unavailable, notice, recoveryDocument, exportID,
// backupExported), each only on a change, except that every write of the
// recovery document signals. Operations never throw to their callers: their
// outcome is the fields.

#include "cloud/DesktopVaultSessionServing.h"
#include "cloud/vault/VaultRecoveryFile.h"
#include "foundation/Completion.h"
#include "foundation/WeakFactory.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>

namespace tw {

class DesktopVaultCoordinator : public QObject {
    Q_OBJECT
public:
    // Makes the vault session of this coordinator's account; fails with
    // CloudError::sessionChanged once that account is no longer signed in.
    using Prepare = std::function<QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>>()>;
    // Whether this coordinator's account is still the signed-in one.
    using IsCurrent = std::function<bool()>;
    // One vault session call, as run() hands it the session.
    using Operation = std::function<QCoro::Task<void>(DesktopVaultSessionServing&)>;
    // Seconds since 1970, fraction dropped (the expiry checks' clock).
    using Clock = std::function<std::int64_t()>;

    DesktopVaultCoordinator(Prepare prepare, IsCurrent isCurrent, QObject* parent = nullptr);
    ~DesktopVaultCoordinator() override;

    // --- observed -----------------------------------------------------------
    const std::optional<DesktopVaultSnapshot>& snapshot() const { return snapshot_; }
    bool busy() const { return busy_; }
    // The last failure was the service's "not offered".
    bool unavailable() const { return unavailable_; }
    const std::optional<QString>& notice() const { return notice_; }
    const std::optional<DesktopVaultRecoveryDocument>& recoveryDocument() const { return recoveryDocument_; }
    const std::optional<QUuid>& exportID() const { return exportID_; }
    bool backupExported() const { return backupExported_; }

    // --- bookkeeping the window reads and writes ----------------------------
    bool suspended() const { return suspended_; }
    void setSuspended(bool value) { suspended_ = value; }
    bool presentationActive() const { return presentationActive_; }
    void setPresentationActive(bool value) { presentationActive_ = value; }
    int presentationGeneration() const { return presentationGeneration_; }
    void advancePresentationGeneration() { ++presentationGeneration_; }
    int generation() const { return generation_; }
    // Whether a vault session is held (made by the first operation).
    bool holdsSession() const { return static_cast<bool>(access_); }
    // The expiry checks' clock; the system clock unless a test sets one.
    void setClock(Clock clock);
    // Seconds since 1970 by that clock (the screens' expiry hints read it).
    std::int64_t now() const;
    // The account's name of a device (the device list's), for the lists of
    // members; the device ID itself when none is known.
    using DeviceNames = std::function<std::optional<QString>(const QString& deviceID)>;
    void setDeviceNames(DeviceNames names) { deviceNames_ = std::move(names); }
    QString deviceName(const QString& deviceID) const;

    // --- operations ---------------------------------------------------------
    QCoro::Task<void> refresh();
    // A quiet look at the vault: only when idle and holding a session and a
    // snapshot, and either presented (the window in front) or, in the
    // `background`, with the vault unlocked. The snapshot is replaced when
    // the vault's state changed (another device's request came, one
    // ended); nothing else changes, a failure is left to the next look or
    // refresh, and an operation started meanwhile waits for the look.
    QCoro::Task<void> poll(bool background = false);
    QCoro::Task<void> createVault();
    // Prepares the next key epoch without `excluding` (the members the user
    // left out; revoked ones stay out by themselves), whether the vault is
    // due for a rotation or the user asks for one ("立即轮换密钥").
    QCoro::Task<void> rotateKeys(std::set<QString> excluding = {});
    // The account's session changed under the vault (this computer revoked
    // a device, which ends the vault session): the session held is let go
    // and the vault read again through a new one. Nothing while an
    // operation runs.
    QCoro::Task<void> reopen();
    // Vouches for an unconfirmed member once the user typed the code that
    // computer shows; a code of the wrong form is a notice, nothing sent.
    QCoro::Task<void> confirmMember(QString deviceID, QString code);
    // The user's verdict on the history codes of this computer and another
    // one, while the membership log has split.
    QCoro::Task<void> confirmHistory(bool codesMatch);
    QCoro::Task<void> requestApproval();
    QCoro::Task<void> continueRecovery();
    QCoro::Task<void> abandonCreation();
    QCoro::Task<void> removeLocalUnlockMaterial();
    // Where another device's request stands on this computer once its
    // approval sheet is open: this computer's value goes out at the first
    // look, then each look reads whether the new computer revealed its own
    // (ready) or sent one that does not open its commitment, or the
    // request carries none (refused, with a notice). A look while an
    // operation runs, or whose read fails, changes nothing (waiting).
    enum class RequestOpening { waiting, ready, refused };
    QCoro::Task<RequestOpening> openRequest(VaultUnlockRequest request);
    // `code` as the user typed it, the code the new computer shows; it is
    // compared here (in constant time) with the request's own, which needs
    // the request opened and ready first.
    QCoro::Task<void> approve(VaultUnlockRequest request, QString code);
    // Opens the vault with the approval of this computer's pending request
    // (its code was compared on the trusted computer); a notice without one.
    QCoro::Task<void> completeUnlock();
    // While excluded: removes the keys the vault no longer vouches for,
    // then asks to be let in again with fresh keys (a new request, which a
    // trusted computer admits anew after comparing its code).
    QCoro::Task<void> askAgain();
    // While excluded: removes all this computer keeps of the vault (its
    // keys, the credential bindings published from it and its local
    // replica; the sign-in and what the user keeps outside the replica
    // stay), then reads the vault again through a new session, so that the
    // window shows where this computer stands without keys (it may ask to
    // be let in). The notice says what was removed, or that not all of it
    // went.
    QCoro::Task<void> removeVaultMaterial();
    // The bytes of a recovery file the user chose.
    QCoro::Task<void> recover(QByteArray data, std::stop_token stop = {});
    // The open dialog's result: the chosen file, or none when the user
    // cancelled. The file is read on a worker.
    QCoro::Task<void> importRecoveryFile(std::optional<QString> path, std::stop_token stop = {});
    QCoro::Task<void> prepareRecoveryExport();
    // The save dialog of the attempt `id` ended; `saved` when the file was
    // written.
    void finishRecoveryExport(const std::optional<QUuid>& id, bool saved);
    // The user's word that the recovery file is kept safe.
    QCoro::Task<void> confirmBackup(bool acknowledged);
    void suspend();
    void discardRecoveryDocument();
    // Runs one session call as the coordinator's one operation, then reloads
    // the snapshot. Refused silently unless idle, not suspended, current,
    // presented and `stop` not requested; a stop while it waits cancels it.
    QCoro::Task<void> run(Operation operation, std::stop_token stop = {});

    // --- rules --------------------------------------------------------------
    // The typed code trimmed of white space at both ends and lower-cased,
    // when it is then exactly 24 characters of 0-9 and a-f; else none.
    static std::optional<QString> normalizedVerificationCode(const QString& typed);
    // The notice of a failed vault step (the text in the current language).
    static QString noticeFor(const std::exception_ptr& failure);

Q_SIGNALS:
    void changed();

private:
    struct Work;

    // run(), and with `renewSession` the reload after the operation reads
    // the vault through a new session.
    QCoro::Task<void> start(Operation operation, std::stop_token stop, bool renewSession);
    // A session made through prepare for the operation of `generation`,
    // held from then on; or the failure to take the error path with; or
    // neither when the operation was overtaken meanwhile (it is finished).
    struct MadeSession {
        std::shared_ptr<DesktopVaultSessionServing> session;
        std::exception_ptr failure;
    };
    QCoro::Task<MadeSession> makeSession(int generation, std::shared_ptr<Work> work);
    bool readyCheck() const;
    bool validFor(int generation, const Work& work) const;
    QCoro::Task<void> perform(int generation, Operation operation, std::shared_ptr<Work> work);
    void failWith(const std::exception_ptr& failure);
    void finish(int generation);

    void setSnapshot(std::optional<DesktopVaultSnapshot> snapshot);
    void setBusy(bool value);
    void setUnavailable(bool value);
    void setNotice(std::optional<QString> notice);
    void setRecoveryDocument(std::optional<DesktopVaultRecoveryDocument> document);
    void setExportID(std::optional<QUuid> id);
    void setBackupExported(bool value);
    void stopSession();

    std::optional<DesktopVaultSnapshot> snapshot_;
    bool busy_ = false;
    bool unavailable_ = false;
    std::optional<QString> notice_;
    std::optional<DesktopVaultRecoveryDocument> recoveryDocument_;
    std::optional<QUuid> exportID_;
    bool backupExported_ = false;
    Prepare prepare_;
    std::shared_ptr<DesktopVaultSessionServing> access_;
    int generation_ = 0;
    std::shared_ptr<Work> work_;
    // The quiet look under way, if any.
    std::shared_ptr<Completion<void>> polling_;
    // Requests opened here whose exchange is complete, by request ID, and
    // those refused with the notice that says why; both go with the session.
    std::map<QString, VaultUnlockExchange> openedRequests_;
    std::map<QString, const char*> refusedRequests_;
    bool suspended_ = false;
    IsCurrent isCurrent_;
    bool presentationActive_ = true;
    int presentationGeneration_ = 0;
    Clock clock_;
    DeviceNames deviceNames_;

    WeakFactory<DesktopVaultCoordinator> weak_{this};
};

} // namespace tw
