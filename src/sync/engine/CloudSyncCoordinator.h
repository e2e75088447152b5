#pragma once

// The program's side of the account's encrypted sync between computers.
// One pass at a time, on the UI thread: the account's data session is
// prepared, its replica synced with the cloud service, the account's
// records listed, then the connections (servers with their secrets), the
// model profiles (with their keys) and the conversations reconciled with
// this computer's stores by their digests and the per-account ledger
// (CloudSyncLedger.h), the ledger written, and, when something went up, the
// replica synced once more. The phase, with its user text, and the counts of
// the last completed pass are what the account page shows.
//
// Deletions do not travel: a record missing on one side is brought back
// from the other. A connection or model profile changed on both sides since
// they last agreed is taken from this computer; a conversation from the
// side updated last.
//
// The loop (start()) runs a pass at once, then again the interval after
// each pass ended, on a monotonic timer; stop() ends it and cancels the pass
// it runs. A pass started by runPass() (the account page's "立即同步") is
// not cancelled by stop(). The loop holds the coordinator weakly.
//
// UI thread only; keyring and digest work of a pass runs on workers.

#include "sync/engine/CloudSyncRemote.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace tw {

class CloudSyncLedgerKeyStore;
class CloudSyncLocalSource;
class SecretStore;
class SettingsStore;

class CloudSyncCoordinator : public QObject {
    Q_OBJECT

public:
    struct Phase {
        enum class Kind {
            synced,  // the last pass completed at `date`
            waiting, // sync cannot run now, for the reason in `message`
            failed,  // the last pass stopped on the error told in `message`
            idle,    // no pass completed yet, or the last was cancelled
            syncing, // a pass runs
        };
        Kind kind = Kind::idle;
        QDateTime date;  // synced only (UTC)
        QString message; // waiting and failed only: the user text as shown
        // waiting only: the keyring is locked and sync needs it open (the
        // account page offers its unlock).
        bool keyringLocked = false;
        // waiting only: the pass found this computer's vault keys locked.
        bool vaultLocked = false;

        static Phase synced(QDateTime date) { return {Kind::synced, std::move(date), {}}; }
        static Phase waitingForVault(QString message) { return {Kind::waiting, {}, std::move(message), false, true}; }
        static Phase waitingForKeyring(QString message) { return {Kind::waiting, {}, std::move(message), true}; }
        static Phase waiting(QString message) { return {Kind::waiting, {}, std::move(message)}; }
        static Phase failed(QString message) { return {Kind::failed, {}, std::move(message)}; }
        static Phase idle() { return {}; }
        static Phase syncing() { return {Kind::syncing, {}, {}}; }

        friend bool operator==(const Phase&, const Phase&) = default;
    };

    // A version a pass replaced, as the account page lists it: the conflict
    // copy's ID, the record's kind and its name or title as it was.
    struct KeptVersion {
        QString copyID;
        VaultObjectKind kind = VaultObjectKind::connection;
        QString title;

        friend bool operator==(const KeptVersion&, const KeptVersion&) = default;
    };

    // The signed-in account allowed to sync, or none.
    using AccountID = std::function<std::optional<QString>()>;
    // Now, for the date of a completed pass (the system clock, in UTC).
    using Clock = std::function<QDateTime()>;

    CloudSyncCoordinator(CloudSyncRemotePreparation prepare, AccountID account,
                         std::shared_ptr<CloudSyncLocalSource> source, std::shared_ptr<SettingsStore> settings,
                         std::shared_ptr<SecretStore> secrets, QObject* parent = nullptr);
    ~CloudSyncCoordinator() override;

    const Phase& phase() const { return phase_; }
    std::int64_t lastUploaded() const { return lastUploaded_; }
    std::int64_t lastDownloaded() const { return lastDownloaded_; }
    // How many records the last completed pass found changed on both sides
    // (the losing side of each kept as a conflict copy).
    std::int64_t lastReplaced() const { return lastReplaced_; }
    // How many of this computer's records the last completed pass held
    // back because the locked keyring keeps their secret (the pass went on
    // with the others).
    std::int64_t lastHeldByKeyring() const { return lastHeld_; }
    // The conflict copies this computer keeps, as the last completed pass
    // (or restore) left them, in copy ID order.
    const std::vector<KeptVersion>& keptVersions() const { return kept_; }
    bool isRunning() const { return running_; }
    bool isLooping() const { return loop_.has_value(); }

    // Starts the loop; nothing when one runs (whatever its interval).
    void start(std::chrono::milliseconds interval);
    // Ends the loop and cancels its pass; the phase and counts stay.
    void stop();
    // One pass; never fails. Its outcome is the phase, the counts, the
    // ledger and the local stores.
    QCoro::Task<void> runPass();
    // Restores the kept version `copyID` over its record (the pass that
    // follows at once sends it to the account and writes it here, so it
    // wins everywhere) or discards it, then runs a pass. Nothing while a
    // pass runs; its outcome is that pass's.
    QCoro::Task<void> restoreKept(QString copyID);
    QCoro::Task<void> discardKept(QString copyID);

    // Tests: the clock of the completed pass's date.
    void setClock(Clock clock) { clock_ = std::move(clock); }

    // The user texts of the error exit and of a paused engine's code. A
    // failure of the locked keyring (a read or write it refused without the
    // user, or the user's refusal to unlock it) waits for its unlock.
    static Phase phaseForFailure(const std::exception_ptr& error);
    // Whether a failure is the locked keyring's.
    static bool isKeyringLocked(const std::exception_ptr& error);
    // Whether a failure may be the keyring's without saying so: the
    // account's keyring vault refused (CloudError::vaultUnavailable); a pass
    // then asks the keyring whether it is locked, without a prompt.
    static bool mayBeKeyringLocked(const std::exception_ptr& error);
    static QString pauseMessage(const QString& code);

Q_SIGNALS:
    void phaseChanged();
    void lastUploadedChanged();
    void lastDownloadedChanged();
    void lastReplacedChanged();
    void keptVersionsChanged();

private:
    // A pass of the loop: cancelled by its stop.
    // A pass, first settling one kept version when given (its copy ID and
    // whether it is restored).
    QCoro::Task<void> runPass(std::stop_token stop, std::optional<std::pair<QString, bool>> settle = std::nullopt);
    static QCoro::Task<void> loop(QPointer<CloudSyncCoordinator> self, std::chrono::milliseconds interval,
                                  std::stop_token stop);

    void setPhase(Phase phase);
    void setCounts(std::int64_t uploaded, std::int64_t downloaded, std::int64_t replaced, std::int64_t held);
    void setKept(std::vector<KeptVersion> kept);

    Phase phase_;
    std::int64_t lastUploaded_ = 0;
    std::int64_t lastDownloaded_ = 0;
    std::int64_t lastReplaced_ = 0;
    std::int64_t lastHeld_ = 0;
    std::vector<KeptVersion> kept_;
    const CloudSyncRemotePreparation prepare_;
    const AccountID account_;
    const std::shared_ptr<CloudSyncLocalSource> source_;
    const std::shared_ptr<SettingsStore> settings_;
    const std::shared_ptr<CloudSyncLedgerKeyStore> ledgerKeys_;
    const std::shared_ptr<SecretStore> secrets_;
    Clock clock_;
    bool running_ = false;
    std::optional<std::stop_source> loop_;
};

} // namespace tw
