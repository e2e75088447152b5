#pragma once

#include "foundation/Json.h"
#include "foundation/KeyedListModel.h"
#include "foundation/SettingsStore.h"
#include "foundation/WeakFactory.h"
#include "inventory/ManagedRDPConnection.h"
#include "inventory/ManagedServer.h"
#include "runtime/ServerRuntimeStore.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QThreadPool>
#include <QUuid>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

// The one store of the application's inventory: the saved servers (Linux
// hosts and Proxmox clusters) and remote desktops, kept in the settings as
// JSON arrays. It lives on the main thread; every observed field has its own
// change signal, emitted only when the value really changes. A record
// changes only when the user's saved fields do; observations go to the
// runtime store.
//
// Reachability: probeReachability() and refresh() ask the transport probe
// (the TCP test of the SSH area) and write the outcome into the runtime
// store (the transport phase and the server's reachability: last check and
// outcome). The reachability is saved with each record under the keys
// "lastCheck" and "lastReachable" and put back into the runtime store when
// the directory is loaded; a save follows a changed outcome. An outcome is
// dropped when a newer probe of the same server was started, or the server
// was removed or changed its kind or endpoint while the probe ran. A refresh
// runs at most refreshConcurrency probes at a time and applies the outcomes
// in batches, at most one per refreshBatchInterval (refused connections
// answer within a turn, so a thousand servers would otherwise rebuild every
// view of the list hundreds of times in a second): one runtime
// statusesChanged (and reachabilityChanged when an outcome changed) per
// batch.
//
// Saving: a change is in memory (and signalled) at once; the stored value is
// encoded and written by a writer thread of the store, coalesced (changes
// made while a write runs go out together in the next). flushWrites() waits
// for everything pending; the store flushes when the application is about to
// quit and when it is destroyed.
//
// Listeners registered with addConnectionChangeHandler() are called, before
// the change is made, when a saved server changes its kind or connection
// identity and when a server is removed, so that they drop what they hold
// for it.
//
// Stored records that cannot be read (in either list) are not thrown away:
// they are kept as they were stored and written back after the readable
// ones with every save, and lastError names them. Saving a record under the
// same id, removing that id or discardUnreadableRecords() drops them. While
// unreadable server records are kept, isServerDirectoryAuthoritative stays
// false. A stored list that is no JSON array at all is copied to its backup
// key when it is loaded, before any save can replace it.
//
// Removing a server also removes its secrets: the removal handler
// (setServerRemovalHandler) is called with the id after the record is gone
// and the directory without it written; the composition root connects it to the keyring
// store's deletion of all credentials of that account.
class ServerDirectoryStore : public QObject {
    Q_OBJECT
public:
    static inline const QString serverDirectoryKey = QStringLiteral("com.tarnwick.macos.server-directory.v1");
    static inline const QString rdpDirectoryKey = QStringLiteral("com.tarnwick.macos.rdp-directory.v1");
    // Where a stored directory that is no JSON array at all is copied before
    // it is replaced.
    static inline const QString serverDirectoryBackupKey =
        QStringLiteral("com.tarnwick.macos.server-directory.v1.unreadable-backup");
    static inline const QString rdpDirectoryBackupKey =
        QStringLiteral("com.tarnwick.macos.rdp-directory.v1.unreadable-backup");

    // How many reachability probes a refresh runs at once.
    static constexpr int refreshConcurrency = 32;
    static constexpr std::chrono::milliseconds refreshBatchInterval{200};

    // Answers whether the server's endpoint accepts a TCP connection, within a
    // bounded time, without failing.
    using TransportProbe = std::function<QCoro::Task<bool>(ManagedServer)>;
    using ConnectionChangeHandler = std::function<void(const QUuid& serverID)>;
    using ServerRemovalHandler = std::function<void(const QUuid& serverID)>;

    // Loads both directories. Without a runtime store the directory creates
    // (and owns) an empty one.
    ServerDirectoryStore(SettingsStore& defaults, ServerRuntimeStore* runtime, TransportProbe transportProbe,
                         QObject* parent = nullptr);
    ~ServerDirectoryStore() override;

    const QList<ManagedServer>& servers() const { return servers_; }
    const QList<ManagedRDPConnection>& rdpConnections() const { return rdpConnections_; }
    bool isServerDirectoryAuthoritative() const { return isServerDirectoryAuthoritative_; }
    bool isRefreshing() const { return isRefreshing_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    ServerRuntimeStore& runtime() const { return *runtime_; }

    QList<ManagedServer> pveServers() const;
    QList<ManagedServer> linuxServers() const;
    // Servers whose last reachability outcome (runtime store) is true.
    QList<ManagedServer> reachableServers() const;
    // The first saved server with this id.
    std::optional<ManagedServer> server(const QUuid& id) const;
    // True when a saved server has the same id, kind and connection identity:
    // a result obtained for this record may still be published.
    bool isCurrent(const ManagedServer& server) const;
    // The first saved desktop bound to exactly this Proxmox guest.
    std::optional<ManagedRDPConnection> rdpConnection(const PVERDPConnectionBinding& binding) const;

    // How many stored records could not be read and are kept as they were.
    int unreadableServerRecordCount() const { return static_cast<int>(unreadableServers_.size()); }
    int unreadableRDPConnectionRecordCount() const { return static_cast<int>(unreadableRDPConnections_.size()); }

    // Adds the server, or replaces the saved one with its id, and saves. A
    // change of kind or connection identity calls the listeners, voids running
    // probes and drops the runtime status, its reachability included.
    void updateServer(const ManagedServer& server);
    // Calls the listeners, removes the server, its probe token and runtime
    // status, saves, then calls the removal handler (its secrets).
    void removeServer(const QUuid& id);
    void upsertRDPConnection(const ManagedRDPConnection& connection);
    void removeRDPConnection(const QUuid& id);
    // Records an outcome found elsewhere (monitoring, Proxmox refresh).
    void recordReachability(bool reachable, const QUuid& id);
    // Registers (or replaces) the listener with this id; kept for the life of
    // the store.
    void addConnectionChangeHandler(const QUuid& listenerID, ConnectionChangeHandler handler);
    void setServerRemovalHandler(ServerRemovalHandler handler);
    // Drops the kept unreadable records of both lists and saves.
    void discardUnreadableRecords();

    // Probes that saved server once (nothing when the record's kind or
    // endpoint differs from the saved one) and applies the outcome.
    QCoro::Task<void> probeReachability(ManagedServer server);
    // Probes every saved server, refreshConcurrency at a time; the outcomes
    // are applied in batches (at most one per refreshBatchInterval, the rest
    // when the last probe has answered). Returns at once while a refresh runs.
    QCoro::Task<void> refresh();

    // Blocks until every requested save is written (and its follow-ups, such
    // as the removal handler, have run). The application's quit and the
    // destructor call it.
    void flushWrites();
    // True while a save is requested or being written.
    bool hasPendingWrites() const;

Q_SIGNALS:
    void serversChanged();
    void rdpConnectionsChanged();
    void authoritativeChanged();
    void refreshingChanged();
    void lastErrorChanged();

private:
    struct ProbeStart {
        QUuid token;
        ServerKind kind;
        ServerEndpoint endpoint;
    };
    struct ProbeOutcome {
        QUuid id;
        ProbeStart start;
        bool reachable;
    };
    struct RefreshQueue;
    enum class Directory { servers, rdpConnections };
    struct WriteJob;
    struct WriteSlot {
        bool dirty = false;
        std::shared_ptr<WriteJob> inFlight;
        std::unique_ptr<TurnCoalescer> start;
    };

    void loadDirectories();
    void saveServers();
    void saveRDPConnections();
    WriteSlot& slot(Directory directory);
    // Encodes the current list on the writer thread (or on this one when
    // `now`), after whatever write of that list runs.
    void startWrite(Directory directory, bool now = false);
    void completeWrite(Directory directory, const std::shared_ptr<WriteJob>& job);
    ProbeStart beginTransportProbe(const ManagedServer& server);
    // Applies the outcomes that are still current to the runtime store, in
    // one batch; true when a server's last outcome changed.
    // onlyCurrent: drop outcomes of probes that are no longer current;
    // otherwise only those of servers no longer saved.
    bool applyOutcomes(const std::vector<ProbeOutcome>& outcomes, bool onlyCurrent = true);
    // Applies an outcome found elsewhere; true when the last outcome changed.
    bool applyOutcome(const QUuid& id, bool reachable);
    void applyRefreshBatch();
    QCoro::Task<void> runRefreshWorker(std::shared_ptr<RefreshQueue> queue);
    qsizetype indexOfServer(const QUuid& id) const;
    void callConnectionChangeHandlers(const QUuid& id);
    void dropUnreadableServers(const QUuid& id);
    void dropUnreadableRDPConnections(const QUuid& id);

    void setServers(QList<ManagedServer> servers);
    void setRDPConnections(QList<ManagedRDPConnection> connections);
    void setAuthoritative(bool value);
    void setRefreshing(bool value);
    void setLastError(std::optional<QString> value);
    // Puts the record into the sorted list without sorting it again: after
    // the records of an equal name, or, for an edited record, where a stable
    // sort would put it (formerIndex: its place before it was taken out).
    void insertSorted(ManagedServer record, std::optional<qsizetype> formerIndex);

    SettingsStore& defaults_;
    TransportProbe transportProbe_;
    QHash<QUuid, QUuid> transportProbeTokens_;
    std::map<QUuid, ConnectionChangeHandler> connectionChangeHandlers_;
    ServerRemovalHandler serverRemovalHandler_;
    std::unique_ptr<ServerRuntimeStore> ownedRuntime_;
    ServerRuntimeStore* runtime_;

    QList<ManagedServer> servers_;
    QList<ManagedRDPConnection> rdpConnections_;
    bool isServerDirectoryAuthoritative_ = true;
    bool isRefreshing_ = false;
    std::optional<QString> lastError_;

    std::vector<Json> unreadableServers_;
    std::vector<Json> unreadableRDPConnections_;

    // Outcomes of the running refresh not yet applied, and their batching.
    std::vector<ProbeOutcome> refreshOutcomes_;
    TurnCoalescer refreshBatch_;

    // One writer thread, so that the writes of a list land in order.
    QThreadPool writer_;
    WriteSlot serversWrite_;
    WriteSlot rdpConnectionsWrite_;
    bool flushing_ = false;
    // Removed servers whose removal handler waits for the write without them.
    QList<QUuid> removalsAwaitingWrite_;
    // Last: empty once the destruction begins, before any other member goes.
    WeakFactory<ServerDirectoryStore> weak_{this};
};

// The order of names in the file manager: letters without regard to case,
// runs of digits by their value, in the user's locale.
int localizedStandardCompare(const QString& a, const QString& b);

} // namespace tw
