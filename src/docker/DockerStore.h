#pragma once

// The Docker state of every Linux server: one snapshot per server, refreshed
// over the server's SSH connection by the Docker service, a polling round per
// polled server, and the container actions. Main thread; nothing is saved.

#include "docker/DockerRecords.h"
#include "docker/DockerService.h"
#include "foundation/ScopedWork.h"
#include "foundation/WeakFactory.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxMonitoringCoordinator.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <stop_token>

class QTimer;

namespace tw {

class InfrastructureActivityRecording;

class DockerStore final : public QObject, public LinuxDockerLoading {
    Q_OBJECT

public:
    // Gives the connection of a server's SSH channel (the credential broker
    // in the application). Its failure becomes credentialsUnavailable.
    using ConnectionProvider = std::function<QCoro::Task<DockerConnection>(ManagedServer, std::stop_token)>;
    using Clock = std::function<Date()>;

    static constexpr double engineInfoMaxAge = 60;
    static constexpr int inactivePollingInterval = 30;
    static constexpr int metricHistoryLimit = 360;

    DockerStore(std::shared_ptr<DockerService> service, ConnectionProvider connectionProvider,
                InfrastructureActivityRecording* activityRecorder = nullptr, Clock clock = {},
                QObject* parent = nullptr);
    ~DockerStore() override;

    DockerServerSnapshot snapshot(const QUuid& serverID) const;
    const QHash<QUuid, DockerServerSnapshot>& snapshots() const { return snapshots_; }
    const QSet<QString>& performingContainerIDs() const { return performing_; }

    DockerRefreshInterval refreshInterval() const { return refreshInterval_; }
    void setRefreshInterval(DockerRefreshInterval interval);
    // The application window's activation; while inactive, polling slows to
    // every 30 s.
    bool windowIsActive() const { return windowIsActive_; }
    void setWindowIsActive(bool active);
    // The pause before the next poll under the current settings.
    int pollingPeriodSeconds() const;

    // One refresh; returns at once when one is already running for the
    // server. Never throws (a cancellation included).
    // `action` names the user's request (the page's "重新检测"): only then may
    // a read that needs root ask for sudo; a poll never asks.
    QCoro::Task<> refresh(ManagedServer server, std::stop_token stop, std::optional<QString> action = {});
    void startPolling(const ManagedServer& server);
    void stopPolling(const QUuid& serverID);
    bool isPolling(const QUuid& serverID) const { return polling_.count(serverID) > 0; }
    // The user did something that may mend the server's connection (the
    // runtime store's userActed notice): unless a refresh runs, a polled
    // server is polled now, and otherwise a failure to get the connection is
    // forgotten, so the overview's first load asks again.
    void userDidAct(const QUuid& serverID);

    // Runs the action and refreshes. Errors: the connection's
    // (credentialsUnavailable) or the service's (DockerError), or a
    // CancellationError.
    QCoro::Task<> perform(DockerContainerAction action, DockerContainer container, ManagedServer server,
                          std::stop_token stop = {});
    QCoro::Task<DockerConnection> connection(ManagedServer server, std::stop_token stop = {});
    // Whether a terminal into the container must run docker through sudo,
    // asked over the store's connection for the user's click
    // (DockerService::execNeedsSudo). Errors as for perform.
    QCoro::Task<bool> execNeedsSudo(ManagedServer server, DockerContainer container, std::stop_token stop = {});

    // A fresh, bounded sample of one container for the assistant (state,
    // then at most 200 log lines of the last 15 minutes) over the store's
    // connection to the server, with that connection's password for the
    // redaction. Errors: DockerAISampleError, or CancellationError.
    QCoro::Task<DockerAISampleTaken> takeAISample(ManagedServer server, QString containerID, Date deadline,
                                                  std::stop_token stop = {});
    const std::shared_ptr<DockerService>& service() const { return service_; }

    // The statistics lines paired with the containers of the same fetch, keyed
    // by full container ID, with byte rates against `previous`.
    static QHash<QString, DockerContainerStats> mergeStats(const QList<DockerContainer>& containers,
                                                           const QList<DockerContainerStats>& stats,
                                                           const QHash<QString, DockerContainerStats>& previous,
                                                           double interval);
    // One history point per statistics entry, at most 360 per container.
    static void appendMetricSamples(DockerServerSnapshot& snapshot, Date at);

    // The overview's first load.
    bool hasLoadedOrFailed(const QUuid& serverID) const override;
    QCoro::Task<> refresh(ManagedServer server) override { return refresh(std::move(server), std::stop_token{}); }

Q_SIGNALS:
    void snapshotChanged(QUuid serverID);
    void performingChanged();
    void settingsChanged();
    void pollingChanged(QUuid serverID);

private:
    struct Polling {
        ManagedServer server;
        std::unique_ptr<ScopedWork> work;
        QTimer* timer = nullptr;
    };

    void store(const QUuid& serverID, const DockerServerSnapshot& snapshot);
    void pollRound(const QUuid& serverID);
    void scheduleNextPoll(const QUuid& serverID);
    Date now() const { return clock_ ? clock_() : Date::now(); }

    std::shared_ptr<DockerService> service_;
    ConnectionProvider connectionProvider_;
    InfrastructureActivityRecording* activityRecorder_;
    Clock clock_;
    QHash<QUuid, DockerServerSnapshot> snapshots_;
    QSet<QString> performing_;
    DockerRefreshInterval refreshInterval_ = DockerRefreshInterval::five;
    bool windowIsActive_ = true;
    QHash<QUuid, QUuid> refreshTokens_;
    std::map<QUuid, Polling> polling_;
    // Last: empty once the destruction begins, before any other member goes.
    WeakFactory<DockerStore> weak_{this};
};

} // namespace tw
