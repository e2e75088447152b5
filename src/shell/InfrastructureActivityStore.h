#pragma once

#include "runtime/InfrastructureActivity.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>

namespace tw {

class ServerDirectoryStore;
class SettingsStore;

// One entry of the activity log.
struct InfrastructureActivity {
    QUuid id;
    Date timestamp;
    QUuid sourceID;
    InfrastructureActivityKind kind = InfrastructureActivityKind::terminalOpen;
    // The kind's summary in the language active when it was recorded.
    QString summary;
    InfrastructureActivityRoute route;
    // For an operation that was carried out and failed: its failure text
    // (the summary then says that it failed). Stored under "failure", a key
    // only such entries have.
    std::optional<QString> failure;

    friend bool operator==(const InfrastructureActivity&, const InfrastructureActivity&) = default;
};

// The activity log: what the operator did on the fleet, newest first, at
// most `retentionLimit` entries, kept as one JSON array (bytes) under
// "tarnwick.infrastructure-activity.v1" in the user defaults. Main thread.
// Loading never writes; every change is written back at once.
class InfrastructureActivityStore : public QObject, public InfrastructureActivityRecording {
    Q_OBJECT
public:
    static constexpr auto defaultsKey = "tarnwick.infrastructure-activity.v1";
    static constexpr int retentionLimit = 100;

    // Reads the stored log; a document that does not decode anywhere gives
    // an empty log and stays stored until the next save replaces it.
    explicit InfrastructureActivityStore(SettingsStore& defaults, QObject* parent = nullptr);

    const QList<InfrastructureActivity>& activities() const { return activities_; }

    // Drops an entry whose guest identity does not normalise or whose source
    // is not its route's; otherwise adds it in timestamp order (after
    // entries of the same time) and keeps the newest entries.
    void record(InfrastructureActivityKind kind, const QUuid& sourceID, const InfrastructureActivityRoute& route,
                Date at) override;
    // The same rules; the entry's summary is the kind's failure summary.
    void recordFailed(InfrastructureActivityKind kind, const QUuid& sourceID, const InfrastructureActivityRoute& route,
                      Date at, const QString& failure) override;

    // Keeps the entries of the listed Proxmox clusters and Linux servers;
    // signals and saves only when something was dropped.
    void retainActivities(const QSet<QUuid>& pveServerIDs, const QSet<QUuid>& linuxServerIDs);
    // Retains the directory's servers, while the directory is authoritative.
    void reconcile(const ServerDirectoryStore& directory);

    // The stored form of a log, and back; decoding fails on any element that
    // breaks the format (unknown kind or route type, a malformed UUID,
    // number or guest identity, a missing key).
    static QByteArray encode(const QList<InfrastructureActivity>& activities);
    static QList<InfrastructureActivity> decode(const QByteArray& bytes);

Q_SIGNALS:
    void activitiesChanged();

private:
    void add(InfrastructureActivityKind kind, const QUuid& sourceID, const InfrastructureActivityRoute& route, Date at,
             std::optional<QString> failure);
    void save();

    SettingsStore& defaults_;
    QList<InfrastructureActivity> activities_;
};

} // namespace tw
