#pragma once

// The guests of the saved Proxmox servers: their loaded detail, the actions
// sent for them (power actions, hardware changes, snapshots, backups) with
// the server tasks those start followed to their end, the failed actions a
// guest's page shows, and the operation message.
//
// Main thread only.

#include "foundation/Date.h"
#include "foundation/WeakFactory.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClient.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVEEndpoint.h"
#include "pve/PVERecords.h"
#include "runtime/InfrastructureActivity.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class PVEConnectionRegistry;
class PVESnapshotRefresh;

// The last guest action of a guest that got through: its server task ended
// well (a backup: the server took it and runs it). The guest's page
// confirms it until the user dismisses it or a later action fails.
struct PVEGuestActionCompletion {
    // The action, named as in the activity log.
    InfrastructureActivityKind kind = InfrastructureActivityKind::pvePowerStart;
    Date at;

    friend bool operator==(const PVEGuestActionCompletion&, const PVEGuestActionCompletion&) = default;
};

// A guest action (power action, hardware change, snapshot, backup) that
// failed: refused by the server, or its server task ended in a failure. The
// guest's page shows it until the user dismisses it.
struct PVEGuestActionFailure {
    QUuid id;
    // The action, named as in the activity log.
    InfrastructureActivityKind kind = InfrastructureActivityKind::pvePowerStart;
    // What went wrong, in the server's words where it gave any.
    QString message;
    Date at;

    friend bool operator==(const PVEGuestActionFailure&, const PVEGuestActionFailure&) = default;
};

// How the server task of a guest action is followed: its status is read
// after `firstPause`, then at pauses doubling up to `longestPause`, until it
// ends or `limit` has passed (then its outcome is unknown).
struct PVETaskFollowing {
    std::chrono::milliseconds firstPause{500};
    std::chrono::milliseconds longestPause{5000};
    std::chrono::milliseconds limit{std::chrono::hours(1)};
};

class PVEGuestActions : public QObject {
    Q_OBJECT
public:
    static constexpr int guestActionFailureLimit = 20;

    // `snapshots` refreshes the cluster after a power action.
    PVEGuestActions(PVEConnectionRegistry& connections, PVESnapshotRefresh& snapshots,
                    InfrastructureActivityRecording* activityRecorder, QObject* parent = nullptr);
    ~PVEGuestActions() override;

    const std::optional<QString>& operationMessage() const { return operationMessage_; }
    void setOperationMessage(std::optional<QString> message);
    std::optional<PVEInstanceDetail> instanceDetail(const QUuid& serverID, const QString& instanceID) const;
    // Why the last load of a guest's detail failed, in the server's words;
    // none once a load succeeds (or while none failed). A detail loaded
    // before stays as it was.
    std::optional<QString> instanceDetailFailure(const QUuid& serverID, const QString& instanceID) const;
    // The failed actions of a guest not yet dismissed, oldest first (at most
    // guestActionFailureLimit; older ones give way). They outlive refreshes
    // and resets of the server.
    QList<PVEGuestActionFailure> guestActionFailures(const QUuid& serverID, const QString& instanceID) const;
    void dismissGuestActionFailure(const QUuid& serverID, const QString& instanceID, const QUuid& failureID);
    // The guest's last action that got through, until dismissed or until a
    // later one fails; none otherwise.
    std::optional<PVEGuestActionCompletion> guestActionCompletion(const QUuid& serverID,
                                                                  const QString& instanceID) const;
    void dismissGuestActionCompletion(const QUuid& serverID, const QString& instanceID);
    const PVETaskFollowing& taskFollowing() const { return taskFollowing_; }
    void setTaskFollowing(PVETaskFollowing following) { taskFollowing_ = following; }

    QCoro::Task<> performPowerAction(PVEInstancePowerAction action, PVEInstanceSummary instance, ManagedServer server);
    // Reads the guest's configuration, snapshots and last hour of points
    // into its cached detail. A load stopped through `stop` (its view went
    // or shows another guest) ends quietly.
    QCoro::Task<> loadInstanceDetail(PVEInstanceSummary instance, ManagedServer server, std::stop_token stop = {});
    static InfrastructureActivityRoute activityRoute(const PVEInstanceSummary& instance, const ManagedServer& server);

    // Submits a guest task: sends the request and sets the operation message
    // unless the server's connection changed during the request; then
    // follows the server task the answer names to its end, records its real
    // outcome in the activity log (a failure with the task's exit status,
    // also kept for the guest's page) and refreshes the cluster. A refused
    // request is recorded as failed in the activity log, in the server's
    // words, and kept for the guest's page too. Never fails.
    QCoro::Task<> submitTask(PVEEndpoint endpoint, std::optional<QByteArray> formBody, InfrastructureActivityKind kind,
                             QString message, PVEInstanceSummary instance, ManagedServer server);

    // The guest changes of the hardware editor and the snapshot and backup
    // panes. Each sends one request (the values as the caller passes them)
    // and sets the operation message; the snapshot creation, deletion and
    // rollback follow their server task to its end before they record the
    // activity (the backup, a long task, counts as started once accepted);
    // the hardware change, the snapshot creation and the deletion reload the
    // guest's detail afterwards. A failure becomes the server's error line
    // and one of the guest's failed actions. Never fail.
    QCoro::Task<> updateHardware(qint64 cores, qint64 memoryMiB, PVEInstanceSummary instance, ManagedServer server);
    // An empty description sends only "snapname".
    QCoro::Task<> createSnapshot(QString name, std::optional<QString> description, PVEInstanceSummary instance,
                                 ManagedServer server);
    QCoro::Task<> deleteSnapshot(SnapshotInfo snapshot, PVEInstanceSummary instance, ManagedServer server);
    QCoro::Task<> rollbackSnapshot(SnapshotInfo snapshot, PVEInstanceSummary instance, ManagedServer server);
    QCoro::Task<> startBackup(QString storage, PVEInstanceSummary instance, ManagedServer server);

Q_SIGNALS:
    void operationMessageChanged();
    void instanceDetailChanged(const QString& key);
    // Key: as instanceDetailChanged's.
    void guestActionFailuresChanged(const QString& key);
    void guestActionCompletionChanged(const QString& key);

private:
    // What a submission does after its request succeeded.
    enum class AfterSubmission { refreshCluster, reloadDetail, nothing };
    // Sends the request; the answer's server task id when it names one that
    // is to be followed.
    using SubmissionRequest = std::function<QCoro::Task<std::optional<QString>>(std::shared_ptr<PVEClient>)>;
    QCoro::Task<> submit(SubmissionRequest send, InfrastructureActivityKind kind, QString message,
                         PVEInstanceSummary instance, ManagedServer server, AfterSubmission after);
    // Reads the task's status until it has stopped: its final status.
    // Throws taskStillRunning past the limit, the request's errors, and
    // CancellationError when the server is reset or the part goes.
    QCoro::Task<PVETaskStatus> followTask(std::shared_ptr<PVEClient> client, QString node, QString taskID,
                                          std::stop_token stop);
    std::shared_ptr<std::stop_source> taskStopFor(const QUuid& serverID);
    void recordFailedActivity(InfrastructureActivityKind kind, const PVEInstanceSummary& instance,
                              const ManagedServer& server, const QString& failureText);
    void keepGuestActionFailure(InfrastructureActivityKind kind, const PVEInstanceSummary& instance,
                                const ManagedServer& server, QString message);
    QString detailKey(const QUuid& serverID, const QString& instanceID) const;
    void dropServer(const QUuid& serverID);

    PVEConnectionRegistry& connections_;
    PVESnapshotRefresh& snapshots_;
    InfrastructureActivityRecording* activityRecorder_;

    std::optional<QString> operationMessage_;
    QHash<QString, PVEInstanceDetail> instanceDetails_;
    // Key: as instanceDetails_'.
    QHash<QString, QString> instanceDetailFailures_;
    QHash<QString, QList<PVEGuestActionFailure>> guestActionFailures_;
    QHash<QString, PVEGuestActionCompletion> guestActionCompletions_;
    // Stops the task follows of a server (reset, part gone).
    QHash<QUuid, std::shared_ptr<std::stop_source>> taskStops_;
    PVETaskFollowing taskFollowing_;
    WeakFactory<PVEGuestActions> weak_{this};  // last: empty before the other members go
};

} // namespace tw
