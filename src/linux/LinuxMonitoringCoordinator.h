#pragma once

// The one driver of periodic Linux refreshes. It paces, per server, three
// kinds of refresh by what the user is looking at (LinuxWorkspaceActivity):
// the host metrics (the monitoring store's collection), the process list and
// the service list (the workspace store), and on the overview the first load
// of the server's Docker state. Every connection comes from the credential
// broker, which also owns the back-off of failed builds. The coordinator keeps
// no metrics, lists or errors of its own: results land in the stores, and a
// connection that cannot be built lands in the server's runtime status (and
// reachability, when the host is offline) and as the lists' error.
//
// Pacing (seconds): host metrics 5 on the overview, 8 on processes, 20 on
// services, 30 on files, terminal and Docker, 15 in the background; the
// process list every 5 on the overview and processes only; the service list
// every 15 on services and 25 on the overview only. A loop sleeps until the
// earliest due refresh, never less than 1 s. At most one host refresh of a
// server runs at a time, whoever asks (loop, manual refresh, sweep).
//
// Confined to the main thread. Cancellation goes through the stop tokens of
// the calls; a cancelled host refresh records nothing and drops the cached
// connection. Work that resumes after the coordinator is gone changes
// nothing.

#include "foundation/Date.h"
#include "foundation/StoppableSleep.h"
#include "foundation/WeakFactory.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxCommandConnection.h"
#include "linux/LinuxServiceUnit.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class LinuxCredentialBroker;
class LinuxMonitoringStore;
class LinuxServerWorkspaceStore;
class ServerDirectoryStore;

// What the user is doing on a Linux server; it selects the refresh pacing.
// The order is fixed.
enum class LinuxWorkspaceActivity { overview, processes, services, files, terminal, docker, background };

QString linuxWorkspaceActivityRawValue(LinuxWorkspaceActivity activity);
// Exactly the seven raw values ("overview" … "background"); none otherwise.
std::optional<LinuxWorkspaceActivity> linuxWorkspaceActivity(const QString& rawValue);
std::chrono::seconds hostRefreshInterval(LinuxWorkspaceActivity activity);
// The list intervals on an activity; none where the list is not refreshed.
std::optional<std::chrono::seconds> processRefreshInterval(LinuxWorkspaceActivity activity);
std::optional<std::chrono::seconds> serviceRefreshInterval(LinuxWorkspaceActivity activity);

// The stores a refresh works on. The application's implementation is
// LinuxStoreRefreshTargets; tests give their own.
class LinuxRefreshTargets {
public:
    virtual ~LinuxRefreshTargets() = default;

    // One collection of the host metrics; never throws.
    virtual QCoro::Task<> collectMetrics(ManagedServer server, LinuxCommandConnection connection,
                                         std::stop_token stop) = 0;
    // Whether metrics of the server are held (a failure then leaves them stale).
    virtual bool hasMetrics(const ManagedServer& server) const = 0;
    // The lists; never throw.
    virtual QCoro::Task<> refreshProcesses(QUuid serverID, LinuxCommandConnection connection,
                                           std::stop_token stop) = 0;
    virtual QCoro::Task<> refreshServices(QUuid serverID, LinuxCommandConnection connection,
                                          std::stop_token stop) = 0;
    // No connection: the lists show the error.
    virtual void recordConnectionFailure(const std::exception& error, const QUuid& serverID) = 0;
    virtual void prune(const QSet<QUuid>& keeping) = 0;
};

// The first load of a server's Docker state, asked for on the overview.
class LinuxDockerLoading {
public:
    virtual ~LinuxDockerLoading() = default;
    // Whether the server's Docker state was loaded or failed to load before.
    virtual bool hasLoadedOrFailed(const QUuid& serverID) const = 0;
    // Loads it; never throws.
    virtual QCoro::Task<> refresh(ManagedServer server) = 0;
};

// The application's targets: the monitoring store and the workspace store.
// All three must outlive it.
class LinuxStoreRefreshTargets final : public LinuxRefreshTargets {
public:
    LinuxStoreRefreshTargets(LinuxMonitoringStore& monitoring, LinuxServerWorkspaceStore& workspace,
                             ServerDirectoryStore& directory);

    QCoro::Task<> collectMetrics(ManagedServer server, LinuxCommandConnection connection,
                                 std::stop_token stop) override;
    bool hasMetrics(const ManagedServer& server) const override;
    QCoro::Task<> refreshProcesses(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop) override;
    QCoro::Task<> refreshServices(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop) override;
    void recordConnectionFailure(const std::exception& error, const QUuid& serverID) override;
    void prune(const QSet<QUuid>& keeping) override;

private:
    LinuxMonitoringStore& monitoring_;
    LinuxServerWorkspaceStore& workspace_;
    ServerDirectoryStore& directory_;
};

class LinuxMonitoringCoordinator : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;
    // Builds connections in place of the broker (tests).
    using ConnectionProvider = std::function<QCoro::Task<LinuxCommandConnection>(ManagedServer, std::stop_token)>;
    // Waits the given time or until the stop is requested, whichever is first.
    using Sleep = std::function<QCoro::Task<>(Clock::duration, std::stop_token)>;

    // How many servers a background sweep refreshes at once.
    static constexpr int sweepConcurrency = 8;
    static constexpr std::chrono::seconds shortestDelay{1};

    struct Collaborators {
        // The one broker of the application (the monitoring store's collector
        // uses the same one); required, outlives the coordinator.
        LinuxCredentialBroker* broker = nullptr;
        // Required, outlive the coordinator.
        ServerDirectoryStore* directory = nullptr;
        LinuxRefreshTargets* targets = nullptr;
        // None: no Docker loads.
        LinuxDockerLoading* docker = nullptr;
        // None: the broker builds the connections.
        ConnectionProvider connectionProvider;
        // The monotonic clock of the pacing (steady clock when empty), the
        // wall clock of the runtime status (Date::now when empty) and the
        // loop's sleep (a timer when empty).
        std::function<Clock::time_point()> now;
        std::function<Date()> date;
        Sleep sleep;
    };

    explicit LinuxMonitoringCoordinator(Collaborators collaborators, QObject* parent = nullptr);
    ~LinuxMonitoringCoordinator() override;

    // The directory it monitors the servers of (with their runtime store).
    ServerDirectoryStore& directory() const { return directory_; }
    // Observable: the server of the running monitoring loop and its activity.
    const std::optional<QUuid>& activeServerID() const { return activeServerID_; }
    LinuxWorkspaceActivity activity() const { return activity_; }
    // Whether a host refresh of the server runs.
    bool isRefreshing(const QUuid& serverID) const { return refreshingServers_.contains(serverID); }

    // The connection of the server (provider or broker); throws what they throw.
    QCoro::Task<LinuxCommandConnection> connection(ManagedServer server, std::stop_token stop = {});

    // The monitoring loop of the selected server: a host refresh, then one
    // each time something is due, until `stop` is requested. A change of
    // server or activity is a new loop (stop this one, start another).
    QCoro::Task<> startMonitoring(ManagedServer server, LinuxWorkspaceActivity activity, std::stop_token stop);
    // One host refresh: whatever is due (everything with `force`), the
    // refreshes at the same time. Returns at once while one of the server runs.
    // A forced refresh is one the user asked for: it first posts the user's
    // action on the server (the directory's runtime store), which lifts a
    // failure the broker holds until the user acts.
    QCoro::Task<> refreshHost(ManagedServer server, LinuxWorkspaceActivity activity, bool force,
                              std::stop_token stop = {});
    // One host refresh of each server, at most sweepConcurrency at a time.
    QCoro::Task<> refreshHosts(QList<ManagedServer> servers, LinuxWorkspaceActivity activity,
                               std::stop_token stop = {});
    // While no server is selected: sweeps the servers `servers` gives (read
    // anew every round) in the background, sleeping until the earliest due
    // refresh, until `stop` is requested.
    QCoro::Task<> runBackgroundSweep(std::function<QList<ManagedServer>()> servers, std::stop_token stop);
    // Seconds until the next refresh of the server is due, at least 1.
    double refreshInterval(const QUuid& serverID, LinuxWorkspaceActivity activity) const;
    // Manual list refreshes; a missing connection becomes the lists' error.
    // Like a forced host refresh they post the user's action first.
    QCoro::Task<> refreshProcesses(ManagedServer server, std::stop_token stop = {});
    QCoro::Task<> refreshServices(ManagedServer server, std::stop_token stop = {});
    // Sends TERM (KILL with `force`) to a process of the server through the
    // workspace store, which then reloads the process list. Throws the
    // failure as a LinuxManagementError under the signal's step label (a
    // lost SSH connection also drops the cached connection first); a
    // cancellation passes through unchanged. The workspace store must outlive
    // the call.
    QCoro::Task<> terminateProcess(std::int32_t pid, bool force, ManagedServer server,
                                   LinuxServerWorkspaceStore& workspace, std::stop_token stop = {});
    // Runs a systemd action on a unit of the server through the workspace
    // store, which then reloads the unit list (and the unit's detail when it
    // is selected); the list's clock restarts on success. Throws the failure
    // as a LinuxManagementError under the action's step label (a lost SSH
    // connection also drops the cached connection first); a cancellation
    // passes through unchanged. The workspace store must outlive the call.
    QCoro::Task<> performServiceAction(LinuxServiceAction action, QString unit, ManagedServer server,
                                       LinuxServerWorkspaceStore& workspace, std::stop_token stop = {});
    // Keeps the bookkeeping, the stores' entries and the broker's cache of
    // these servers only. A running loop of a removed server is ended by its
    // caller.
    void prune(const QSet<QUuid>& keeping);

Q_SIGNALS:
    void activeServerIDChanged();
    void activityChanged();

private:
    // A failed action as the caller sees it: a cancellation unchanged, any
    // other failure classified under `step`; a lost session is dropped so
    // that the next operation connects anew.
    [[noreturn]] void rethrowActionFailure(const std::exception_ptr& failure, const QString& step,
                                           const WeakRef<LinuxMonitoringCoordinator>& self, const QUuid& serverID);
    struct Due {
        bool host = false;
        bool processes = false;
        bool services = false;
    };

    Due dueRefreshes(const QUuid& serverID, LinuxWorkspaceActivity activity, bool force, Clock::time_point now) const;
    // The connection for a manual list refresh, or none when the coordinator
    // went away or the connection failed (recorded as the lists' error).
    QCoro::Task<std::optional<LinuxCommandConnection>> connectionForListRefresh(ManagedServer server,
                                                                                std::stop_token stop);
    QCoro::Task<> runCollection(ManagedServer server, LinuxCommandConnection connection, std::stop_token stop);
    QCoro::Task<> runProcessList(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop);
    QCoro::Task<> runServiceList(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop);
    QCoro::Task<> sweepWorker(std::shared_ptr<QList<ManagedServer>> servers, std::shared_ptr<int> next,
                              LinuxWorkspaceActivity activity, std::stop_token stop);
    void recordConnectionFailure(const ManagedServer& server, const std::exception_ptr& error, bool cancelled);
    void setActiveServerID(std::optional<QUuid> value);
    void setActivity(LinuxWorkspaceActivity value);
    Clock::time_point now() const { return now_(); }

    LinuxCredentialBroker& broker_;
    ServerDirectoryStore& directory_;
    LinuxRefreshTargets& targets_;
    LinuxDockerLoading* docker_;
    ConnectionProvider connectionProvider_;
    std::function<Clock::time_point()> now_;
    std::function<Date()> date_;
    Sleep sleep_;

    std::optional<QUuid> activeServerID_;
    LinuxWorkspaceActivity activity_ = LinuxWorkspaceActivity::background;
    std::optional<QUuid> monitoringToken_;
    QHash<QUuid, Clock::time_point> lastHostRefresh_;
    QHash<QUuid, Clock::time_point> lastProcessRefresh_;
    QHash<QUuid, Clock::time_point> lastServiceRefresh_;
    QSet<QUuid> refreshingServers_;
    // Last: empty once the destruction begins; work resuming afterwards
    // stops there.
    WeakFactory<LinuxMonitoringCoordinator> weak_{this};
};

} // namespace tw
