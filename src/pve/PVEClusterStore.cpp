#include "pve/PVEClusterStore.h"

#include "foundation/Async.h"
#include "foundation/AppLanguage.h"
#include "foundation/Completion.h"
#include "foundation/StoppableSleep.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVERRDReadPlan.h"
#include "pve/PVERuntimeIssue.h"
#include "shell/base/ServerRuntimeStore.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <deque>

namespace tw {

using Validation = PVEConnectionValidationError::Case;

QString PVEClusterStoreError::userMessage() const
{
    switch (case_) {
    case Case::missingCredentials:
        return localized("请先在此 PVE 服务器详情中配置 API Token 或账号密码。");
    case Case::keychainAuthenticationRequired:
        return localized("已保存的 PVE 凭据需要你授权读取。请点击‘重新连接’授权一次，后台刷新不会再弹出钥匙串密码窗口。");
    case Case::unsupportedConsoleType:
        return localized("直连图形控制台目前仅支持 PVE QEMU 虚拟机。");
    case Case::unsupportedGuestAgent:
        return localized("Guest Agent 地址发现仅支持 PVE QEMU 虚拟机。");
    case Case::missingTerminalProxy:
        return localized("PVE 未返回可用的终端代理信息。");
    case Case::invalidTerminalURL:
        return localized("无法构建 PVE Shell 连接地址。");
    case Case::resourceScopeUnavailable:
        return localized("所选 PVE 节点当前不可用。");
    case Case::taskStillRunning:
        return localized("PVE 任务仍在运行，已不再等待它的结果。");
    }
    return {};
}

QString pveLoadFailureMessage(const std::exception_ptr& failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const PVEClusterStoreError& error) {
        return error.userMessage();
    } catch (const std::exception& error) {
        const QString text = userMessageOf(error);
        if (!text.isEmpty())
            return text;
    } catch (...) {
    }
    return localized("无法读取 PVE 数据，请检查连接与权限。");
}

// One series read per key, joined by later callers, stopped by a reset.
struct PVEClusterStore::SeriesRead {
    QUuid token = makeUuid();
    PVEResourceScope scope;
    RRDTimeframe timeframe = RRDTimeframe::hour;
    std::stop_source stop;
    SharedJoin<PVEResourceSeries> outcome;
};

namespace {

PVEConnectionValidationError targetChanged()
{
    return PVEConnectionValidationError(Validation::targetChanged);
}

// The broker's keyring answers in the store's terms.
QCoro::Task<PVESavedAuthentication> loadCredential(PVECredentialBroker& broker, ManagedServer server,
                                                   bool allowsInteraction, std::stop_token stop)
{
    std::exception_ptr failure;
    try {
        co_return co_await broker.credential(std::move(server), allowsInteraction, stop);
    } catch (const KeychainError& error) {
        if (error.value() == KeychainError::Case::notFound)
            throw PVEClusterStoreError(PVEClusterStoreError::Case::missingCredentials);
        if (error.value() == KeychainError::Case::authenticationRequired)
            throw PVEClusterStoreError(PVEClusterStoreError::Case::keychainAuthenticationRequired);
        throw;
    }
}

} // namespace

PVEClusterStore::PVEClusterStore(PVECredentialBroker& broker, const PVECertificateTrustStore& pins,
                                 ServerDirectoryStore* directory, InfrastructureActivityRecording* activityRecorder,
                                 QString historyFile, PVEResourceSeriesLoading* seriesLoader, QObject* parent)
    : QObject(parent),
      broker_(broker),
      pins_(pins),
      directory_(directory),
      activityRecorder_(activityRecorder),
      seriesLoader_(seriesLoader),
      observerID_(makeUuid()),
      historyStore_(std::make_unique<PVEMonitoringHistoryStore>(std::move(historyFile)))
{
    PVEClient::prepareTransportSecurity();
    historyStorageError_ = historyStore_->storageError();
    connect(historyStore_.get(), &PVEMonitoringHistoryStore::storageErrorChanged, this, [this] {
        historyStorageError_ = historyStore_->storageError();
        Q_EMIT historyStorageErrorChanged();
    });
    connect(historyStore_.get(), &PVEMonitoringHistoryStore::loaded, this, &PVEClusterStore::restoreHistory);
    if (directory_) {
        const WeakRef<PVEClusterStore> self = weak_.ref();
        directory_->addConnectionChangeHandler(observerID_, [self](const QUuid& serverID) {
            if (self)
                self->handleConnectionChange(serverID);
        });
    }
}

PVEClusterStore::~PVEClusterStore()
{
    weak_.invalidate();
    for (auto& read : seriesReads_)
        read->stop.request_stop();
    for (auto& stop : taskStops_)
        stop->request_stop();
}

// ---- state

std::optional<PVEClusterSnapshot> PVEClusterStore::snapshot(const QUuid& serverID) const
{
    auto found = snapshots_.constFind(serverID);
    if (found == snapshots_.constEnd())
        return std::nullopt;
    return *found;
}

std::optional<QString> PVEClusterStore::errorMessage(const QUuid& serverID) const
{
    auto found = errorMessages_.constFind(serverID);
    if (found == errorMessages_.constEnd())
        return std::nullopt;
    return *found;
}

void PVEClusterStore::setOperationMessage(std::optional<QString> message)
{
    if (operationMessage_ == message)
        return;
    operationMessage_ = std::move(message);
    Q_EMIT operationMessageChanged();
}

std::optional<PVEInstanceDetail> PVEClusterStore::instanceDetail(const QUuid& serverID, const QString& instanceID) const
{
    auto found = instanceDetails_.constFind(detailKey(serverID, instanceID));
    if (found == instanceDetails_.constEnd())
        return std::nullopt;
    return *found;
}

QList<PVEGuestActionFailure> PVEClusterStore::guestActionFailures(const QUuid& serverID,
                                                                  const QString& instanceID) const
{
    return guestActionFailures_.value(detailKey(serverID, instanceID));
}

void PVEClusterStore::dismissGuestActionFailure(const QUuid& serverID, const QString& instanceID,
                                                const QUuid& failureID)
{
    const QString key = detailKey(serverID, instanceID);
    auto found = guestActionFailures_.find(key);
    if (found == guestActionFailures_.end())
        return;
    const qsizetype removed =
        found->removeIf([&failureID](const PVEGuestActionFailure& failure) { return failure.id == failureID; });
    if (found->isEmpty())
        guestActionFailures_.erase(found);
    if (removed > 0)
        Q_EMIT guestActionFailuresChanged(key);
}

void PVEClusterStore::keepGuestActionFailure(InfrastructureActivityKind kind, const PVEInstanceSummary& instance,
                                             const ManagedServer& server, QString message)
{
    const QString key = detailKey(server.id, instance.id);
    QList<PVEGuestActionFailure>& kept = guestActionFailures_[key];
    kept.append(PVEGuestActionFailure{makeUuid(), kind, std::move(message), Date::now()});
    while (kept.size() > guestActionFailureLimit)
        kept.removeFirst();
    Q_EMIT guestActionFailuresChanged(key);
}

std::shared_ptr<std::stop_source> PVEClusterStore::taskStopFor(const QUuid& serverID)
{
    auto& stop = taskStops_[serverID];
    if (!stop)
        stop = std::make_shared<std::stop_source>();
    return stop;
}

std::optional<QUuid> PVEClusterStore::connectionVersion(const QUuid& serverID) const
{
    auto found = connectionVersions_.constFind(serverID);
    if (found == connectionVersions_.constEnd())
        return std::nullopt;
    return *found;
}

QString PVEClusterStore::detailKey(const QUuid& serverID, const QString& instanceID) const
{
    return uuidText(serverID) + QLatin1Char(':') + instanceID;
}

void PVEClusterStore::setErrorMessage(const QUuid& serverID, std::optional<QString> message)
{
    if (message) {
        if (errorMessages_.value(serverID) == *message && errorMessages_.contains(serverID))
            return;
        errorMessages_.insert(serverID, *message);
    } else if (!errorMessages_.remove(serverID)) {
        return;
    }
    Q_EMIT errorMessageChanged(serverID);
}

bool PVEClusterStore::isCurrent(const ManagedServer& server) const
{
    return !directory_ || directory_->isCurrent(server);
}

void PVEClusterStore::markAttempt(const QUuid& serverID)
{
    if (!directory_)
        return;
    const bool hasData = snapshots_.contains(serverID);
    directory_->runtime().update(serverID, [hasData](ServerRuntimeStatus& status) {
        status.markRefreshing(hasData, Date::now());
    });
}

void PVEClusterStore::markSuccess(const QUuid& serverID)
{
    if (!directory_)
        return;
    directory_->runtime().update(serverID, [](ServerRuntimeStatus& status) { status.recordSuccess(Date::now()); });
}

void PVEClusterStore::markFailure(const QUuid& serverID, const ServerRuntimeIssue& issue)
{
    if (!directory_)
        return;
    const bool hasData = snapshots_.contains(serverID);
    directory_->runtime().update(serverID, [&issue, hasData](ServerRuntimeStatus& status) {
        status.recordFailure(issue, hasData, Date::now());
    });
}

// ---- connections

void PVEClusterStore::handleConnectionChange(const QUuid& serverID)
{
    if (auto cached = clients_.take(serverID); cached.client) {
        cached.client->invalidate();
    }
    connectionVersions_.insert(serverID, makeUuid());
    connectionIdentities_.remove(serverID);
    // The tasks followed for the old connection are not followed further.
    if (auto stop = taskStops_.take(serverID))
        stop->request_stop();
    historyStore_->removeRecords(serverID);
    const bool hadSnapshot = snapshots_.remove(serverID) > 0;
    sharedSnapshots_.remove(serverID);
    bool hadSeries = false;
    for (auto it = resourceSeriesCache_.begin(); it != resourceSeriesCache_.end();) {
        if (it.key().serverID == serverID) {
            resourceSeriesFingerprints_.remove(it.key());
            it = resourceSeriesCache_.erase(it);
            hadSeries = true;
        } else {
            ++it;
        }
    }
    const QString prefix = uuidText(serverID) + QLatin1Char(':');
    QStringList removedDetails;
    for (auto it = instanceDetails_.begin(); it != instanceDetails_.end();) {
        if (it.key().startsWith(prefix)) {
            removedDetails << it.key();
            it = instanceDetails_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = seriesReads_.begin(); it != seriesReads_.end();) {
        if (it.key().serverID == serverID) {
            it.value()->stop.request_stop();
            it = seriesReads_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = seriesReadStarts_.begin(); it != seriesReadStarts_.end();) {
        if (it.key().serverID == serverID)
            it = seriesReadStarts_.erase(it);
        else
            ++it;
    }
    advanceGeneration(refreshGenerations_, serverID);
    advanceGeneration(chartRefreshGenerations_, serverID);
    const bool wasLoading = loadingServers_.remove(serverID);
    setErrorMessage(serverID, std::nullopt);

    if (hadSnapshot)
        Q_EMIT snapshotChanged(serverID);
    if (hadSeries)
        Q_EMIT resourceSeriesChanged(serverID);
    for (const auto& key : removedDetails)
        Q_EMIT instanceDetailChanged(key);
    if (wasLoading)
        Q_EMIT loadingChanged(serverID);
    Q_EMIT serverReset(serverID);
}

void PVEClusterStore::registerConnection(const ManagedServer& server)
{
    if (server.kind != ServerKind::pve)
        throw targetChanged();
    const PVEConnectionIdentity identity = server.connectionIdentity(pins_);
    if (!identity.isValid())
        throw targetChanged();
    if (directory_ && !directory_->isCurrent(server))
        throw targetChanged();
    auto known = connectionIdentities_.constFind(server.id);
    if (known != connectionIdentities_.constEnd() && *known != identity)
        handleConnectionChange(server.id);
    connectionIdentities_.insert(server.id, identity);
    if (!connectionVersions_.contains(server.id))
        connectionVersions_.insert(server.id, makeUuid());
}

void PVEClusterStore::verifyConnectionVersion(const ManagedServer& server, const std::optional<QUuid>& expected)
{
    registerConnection(server);
    if (connectionVersion(server.id) != expected)
        throw targetChanged();
}

quint64 PVEClusterStore::advanceGeneration(QHash<QUuid, quint64>& counters, const QUuid& serverID)
{
    const quint64 next = counters.value(serverID) + 1;
    counters.insert(serverID, next);
    return next;
}

QCoro::Task<std::shared_ptr<PVEClient>> PVEClusterStore::authenticatedClient(ManagedServer server, bool force,
                                                                             std::stop_token stop)
{
    const WeakRef<PVEClusterStore> self = weak_.ref();
    for (;;) {
        throwIfCancelled(stop);
        registerConnection(server);
        const std::optional<QUuid> version = connectionVersion(server.id);
        const PVESavedAuthentication credential = co_await loadCredential(broker_, server, force, stop);
        self.throwIfGone();
        verifyConnectionVersion(server, version);

        auto cached = clients_.constFind(server.id);
        if (cached != clients_.constEnd()) {
            if (cached->binding == credential.binding())
                co_return std::shared_ptr<PVEClient>(cached->client);
            // The stored credential is no longer the one the client signed in with.
            handleConnectionChange(server.id);
            continue;
        }

        auto client = std::make_shared<PVEClient>(pins_);
        // Before every request: the server is unchanged and its stored
        // credential is still the one this client signed in with.
        client->setRequestAuthorization(
            [self = weak_.ref(), server, version, binding = credential.binding(),
             force](std::stop_token requestStop) -> QCoro::Task<> {
                self.throwIfGone().verifyConnectionVersion(server, version);
                const PVESavedAuthentication current =
                    co_await loadCredential(self->broker_, server, force, requestStop);
                self.throwIfGone().verifyConnectionVersion(server, version);
                if (current.binding() != binding)
                    throw targetChanged();
            });
        const auto mode = force ? PVECredentialBroker::SignIn::forced : PVECredentialBroker::SignIn::automatic;
        co_await broker_.signIn(*client, server, mode, stop);
        self.throwIfGone();
        verifyConnectionVersion(server, version);
        clients_.insert(server.id, CachedClient{client, credential.binding()});
        co_return client;
    }
}

void PVEClusterStore::recordFailure(const std::exception_ptr& failure, const ManagedServer& server)
{
    if (isCancellation(failure) || !isCurrent(server) || isPVEValidationError(failure, Validation::targetChanged))
        return;
    setErrorMessage(server.id, pveLoadFailureMessage(failure));
}

// ---- snapshot refresh

QCoro::Task<> PVEClusterStore::refresh(ManagedServer server, bool force, std::stop_token stop)
{
    if (!isCurrent(server) || loadingServers_.contains(server.id) || stop.stop_requested())
        co_return;
    loadingServers_.insert(server.id);
    Q_EMIT loadingChanged(server.id);
    setErrorMessage(server.id, std::nullopt);
    const quint64 generation = advanceGeneration(refreshGenerations_, server.id);
    const std::optional<ServerRuntimeStatus> statusBefore =
        directory_ ? std::optional(directory_->runtime().status(server.id)) : std::nullopt;
    markAttempt(server.id);

    const WeakRef<PVEClusterStore> self = weak_.ref();
    Settled<void> first = co_await settled(performRefresh(server, force, generation, stop));
    if (!self)
        co_return;
    std::exception_ptr failure = first.failure;
    if (failure && isPVEError(failure, PVEError::Case::unauthorized) && !stop.stop_requested()) {
        clients_.remove(server.id);
        Settled<void> second = co_await settled(performRefresh(server, force, generation, stop));
        if (!self)
            co_return;
        failure = second.failure;
    }
    // A refresh stopped by its caller (the page left) was abandoned, not
    // failed: no error line, and the status shows what it showed before.
    const bool abandoned = failure && stop.stop_requested();
    if (failure && !abandoned)
        recordRefreshFailure(failure, server, generation);

    if (refreshGenerations_.value(server.id) == generation && loadingServers_.remove(server.id)) {
        if (abandoned && statusBefore)
            directory_->runtime().update(server.id, [&statusBefore](ServerRuntimeStatus& status) {
                status = *statusBefore;
            });
        Q_EMIT loadingChanged(server.id);
    }
}

QCoro::Task<> PVEClusterStore::performRefresh(ManagedServer server, bool force, quint64 generation,
                                              std::stop_token stop)
{
    const WeakRef<PVEClusterStore> self = weak_.ref();
    std::shared_ptr<PVEClient> client = co_await authenticatedClient(server, force, stop);
    const std::optional<QUuid> version = connectionVersion(server.id);
    QByteArray answer = co_await client->send(PVEEndpoint::clusterResources(), std::nullopt, std::nullopt, stop);
    self.throwIfGone();
    // Decoding 2,000 rows is no work for the UI thread, nor is copying
    // them: the worker also makes the copy the series reads share, and the
    // UI thread only moves both in.
    struct Decoded {
        PVEClusterSnapshot snapshot;
        SharedSnapshot shared;
    };
    auto decode = [answer = std::move(answer)] {
        Decoded out{PVEClusterSnapshot::make(decodePVEResponse<std::vector<ClusterResource>>(answer)), nullptr};
        out.shared = std::make_shared<const PVEClusterSnapshot>(out.snapshot);
        return out;
    };
    Decoded fresh = co_await runOnWorker(std::move(decode));
    self.throwIfGone();
    throwIfCancelled(stop);
    verifyConnectionVersion(server, version);
    if (refreshGenerations_.value(server.id) != generation)
        throw targetChanged();
    snapshots_.emplace(server.id, std::move(fresh.snapshot));  // insert() would copy
    sharedSnapshots_.insert(server.id, fresh.shared);
    Q_EMIT snapshotChanged(server.id);

    if (directory_)
        directory_->recordReachability(true, server.id);
    setErrorMessage(server.id, std::nullopt);
    markSuccess(server.id);
    // The series pages show are read beside the refresh: a cluster's hour
    // series is a thousand reads, and the next refresh is due in 5 s.
    readDueShownSeries(server, std::move(client));
}

void PVEClusterStore::recordRefreshFailure(const std::exception_ptr& failure, const ManagedServer& server,
                                           quint64 generation)
{
    if (directory_ && directory_->server(server.id) && !directory_->isCurrent(server))
        return;
    if (!refreshGenerations_.contains(server.id) || refreshGenerations_.value(server.id) != generation)
        return;
    const ServerRuntimeIssue issue = pveRuntimeIssue(failure);
    setErrorMessage(server.id, issue.message);
    markFailure(server.id, issue);
}

QCoro::Task<> PVEClusterStore::refreshAll(QList<ManagedServer> servers, std::stop_token stop)
{
    std::vector<QCoro::Task<>> running;
    running.reserve(servers.size());
    for (const auto& server : servers)
        running.push_back(refresh(server, false, stop));
    for (auto& task : running)
        co_await task;
}

QCoro::Task<> PVEClusterStore::refreshContinually(std::function<QList<ManagedServer>()> servers, std::stop_token stop)
{
    const WeakRef<PVEClusterStore> self = weak_.ref();
    using Clock = std::chrono::steady_clock;
    while (!stop.stop_requested() && self) {
        const Clock::time_point started = Clock::now();
        QCoro::Task<> round = refreshAll(servers(), stop);
        co_await std::move(round);
        if (stop.stop_requested() || !self)
            co_return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(started + refreshInterval - Clock::now());
        QCoro::Task<> pause = sleepUnlessStopped(left, stop);
        co_await std::move(pause);
    }
}

// ---- guests and nodes

InfrastructureActivityRoute PVEClusterStore::activityRoute(const PVEInstanceSummary& instance,
                                                           const ManagedServer& server)
{
    return InfrastructureActivityRoute::pveInstance(
        server.id, pveGuestKindRawValue(instance.kind) + QLatin1Char('/') + QString::number(instance.vmid));
}

QCoro::Task<> PVEClusterStore::performPowerAction(PVEInstancePowerAction action, PVEInstanceSummary instance,
                                                  ManagedServer server)
{
    static const InfrastructureActivityKind kinds[] = {
        InfrastructureActivityKind::pvePowerStart, InfrastructureActivityKind::pvePowerShutdown,
        InfrastructureActivityKind::pvePowerReboot, InfrastructureActivityKind::pvePowerStop};
    const QString message = localized("已提交%@的%@任务", {instance.name, pveInstancePowerActionTitle(action)});
    co_await submitTask(pvePowerActionEndpoint(action, instance), std::nullopt, kinds[static_cast<int>(action)],
                        message, instance, server);
}

namespace {

// How a submission's answer names the server task that does the work.
enum class TaskAnswer {
    // Not read (the answer of a configuration change).
    ignored,
    // "data" must be a text, the task id; anything else fails.
    required,
    // A task id when "data" is one; otherwise the work is done.
    whenNamed,
};

// A task id worth following: Proxmox VE's "UPID:..." form.
std::optional<QString> followableTask(const QString& id)
{
    if (!id.startsWith(QLatin1String("UPID:")))
        return std::nullopt;
    return id;
}

QCoro::Task<std::optional<QString>> sendRequest(std::shared_ptr<PVEClient> client, PVEEndpoint endpoint,
                                                std::optional<QByteArray> body, std::optional<QString> contentType,
                                                TaskAnswer answerNames)
{
    const QByteArray answer = co_await client->send(endpoint, body, contentType);
    switch (answerNames) {
    case TaskAnswer::ignored:
        break;
    case TaskAnswer::required:
        co_return followableTask(decodePVEResponse<QString>(answer));
    case TaskAnswer::whenNamed: {
        const Json document = Json::parse(answer.constData(), answer.constData() + answer.size(), nullptr, false);
        if (!document.is_object())
            break;
        const auto data = document.find("data");
        if (data != document.end() && data->is_string())
            co_return followableTask(QString::fromStdString(data->get<std::string>()));
        break;
    }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> requestTask(std::shared_ptr<PVEClient> client, PVEEndpoint endpoint,
                                                std::optional<Json> body)
{
    const QString id = co_await client->request<QString>(endpoint, body);
    co_return followableTask(id);
}

QCoro::Task<std::optional<QString>> requestBackup(std::shared_ptr<PVEClient> client, QString node, qint64 vmid,
                                                  QString storage)
{
    // A backup may run for hours: it counts as started once accepted.
    (void)co_await client->startBackup(node, vmid, storage);
    co_return std::nullopt;
}

const QString formContentType = QStringLiteral("application/x-www-form-urlencoded");

// Waits on the event loop; a stop request ends the wait at once with
// CancellationError.
QCoro::Task<> pauseFor(std::chrono::milliseconds delay, std::stop_token stop)
{
    throwIfCancelled(stop);
    QCoro::Task<> sleeping = sleepUnlessStopped(delay, stop);
    co_await std::move(sleeping);
    throwIfCancelled(stop);
}

// The exit status of a stopped task as it is shown: one line in the
// server's words, secrets masked, bounded.
QString exitStatusText(const PVETaskStatus& status)
{
    const QString text = PVEError::serverExplanation(status.exitstatus.value_or(QString()).toUtf8(), {});
    if (text.isEmpty())
        return localized("PVE 未报告任务的结束状态。");
    return text;
}

} // namespace

QCoro::Task<> PVEClusterStore::submitTask(PVEEndpoint endpoint, std::optional<QByteArray> formBody,
                                          InfrastructureActivityKind kind, QString message,
                                          PVEInstanceSummary instance, ManagedServer server)
{
    std::optional<QString> contentType;
    if (formBody)
        contentType = formContentType;
    SubmissionRequest send = [endpoint, formBody, contentType](std::shared_ptr<PVEClient> client) {
        return sendRequest(std::move(client), endpoint, formBody, contentType, TaskAnswer::required);
    };
    co_await submit(std::move(send), kind, message, instance, server, AfterSubmission::refreshCluster);
}

QCoro::Task<> PVEClusterStore::updateHardware(qint64 cores, qint64 memoryMiB, PVEInstanceSummary instance,
                                              ManagedServer server)
{
    const PVEEndpoint endpoint =
        PVEEndpoint::guest(PVEEndpoint::Case::updateGuestConfig, instance.kind, instance.node, instance.vmid);
    const QByteArray form = formURLEncodedBody(
        {{QStringLiteral("cores"), QString::number(cores)}, {QStringLiteral("memory"), QString::number(memoryMiB)}});
    SubmissionRequest send = [endpoint, form](std::shared_ptr<PVEClient> client) {
        return sendRequest(std::move(client), endpoint, form, formContentType, TaskAnswer::ignored);
    };
    co_await submit(std::move(send), InfrastructureActivityKind::pveHardwareUpdate, localized("已提交硬件配置更新"),
                    instance, server, AfterSubmission::reloadDetail);
}

QCoro::Task<> PVEClusterStore::createSnapshot(QString name, std::optional<QString> description,
                                              PVEInstanceSummary instance, ManagedServer server)
{
    const PVEEndpoint endpoint =
        PVEEndpoint::guest(PVEEndpoint::Case::createGuestSnapshot, instance.kind, instance.node, instance.vmid);
    Json body = {{"snapname", name.toStdString()}};
    if (description && !description->isEmpty())
        body["description"] = description->toStdString();
    SubmissionRequest send = [endpoint, body](std::shared_ptr<PVEClient> client) {
        return requestTask(std::move(client), endpoint, body);
    };
    co_await submit(std::move(send), InfrastructureActivityKind::pveSnapshotCreate, localized("已提交创建快照任务"),
                    instance, server, AfterSubmission::reloadDetail);
}

QCoro::Task<> PVEClusterStore::deleteSnapshot(SnapshotInfo snapshot, PVEInstanceSummary instance,
                                              ManagedServer server)
{
    const PVEEndpoint endpoint = PVEEndpoint::guestSnapshot(PVEEndpoint::Case::deleteGuestSnapshot, instance.kind,
                                                            instance.node, instance.vmid, snapshot.name);
    SubmissionRequest send = [endpoint](std::shared_ptr<PVEClient> client) {
        return sendRequest(std::move(client), endpoint, std::nullopt, std::nullopt, TaskAnswer::whenNamed);
    };
    co_await submit(std::move(send), InfrastructureActivityKind::pveSnapshotDelete, localized("已提交删除快照任务"),
                    instance, server, AfterSubmission::reloadDetail);
}

QCoro::Task<> PVEClusterStore::rollbackSnapshot(SnapshotInfo snapshot, PVEInstanceSummary instance,
                                                ManagedServer server)
{
    const PVEEndpoint endpoint = PVEEndpoint::guestSnapshot(PVEEndpoint::Case::rollbackGuestSnapshot, instance.kind,
                                                            instance.node, instance.vmid, snapshot.name);
    SubmissionRequest send = [endpoint](std::shared_ptr<PVEClient> client) {
        return requestTask(std::move(client), endpoint, std::nullopt);
    };
    co_await submit(std::move(send), InfrastructureActivityKind::pveSnapshotRollback, localized("已提交快照回滚任务"),
                    instance, server, AfterSubmission::nothing);
}

QCoro::Task<> PVEClusterStore::startBackup(QString storage, PVEInstanceSummary instance, ManagedServer server)
{
    const QString node = instance.node;
    const qint64 vmid = instance.vmid;
    SubmissionRequest send = [node, vmid, storage](std::shared_ptr<PVEClient> client) {
        return requestBackup(std::move(client), node, vmid, storage);
    };
    co_await submit(std::move(send), InfrastructureActivityKind::pveBackupStart, localized("已提交备份任务"), instance,
                    server, AfterSubmission::nothing);
}

QCoro::Task<PVETaskStatus> PVEClusterStore::followTask(std::shared_ptr<PVEClient> client, QString node,
                                                       QString taskID, std::stop_token stop)
{
    const PVETaskFollowing following = taskFollowing_;
    const auto deadline = std::chrono::steady_clock::now() + following.limit;
    std::chrono::milliseconds pause = following.firstPause;
    const PVEEndpoint endpoint = PVEEndpoint::taskStatus(node, taskID);
    for (;;) {
        co_await pauseFor(pause, stop);
        PVETaskStatus status = co_await client->request<PVETaskStatus>(endpoint, std::nullopt, stop);
        if (status.isStopped())
            co_return status;
        if (std::chrono::steady_clock::now() >= deadline)
            throw PVEClusterStoreError(PVEClusterStoreError::Case::taskStillRunning);
        pause = std::min(pause * 2, following.longestPause);
    }
}

QCoro::Task<> PVEClusterStore::submit(SubmissionRequest send, InfrastructureActivityKind kind, QString message,
                                      PVEInstanceSummary instance, ManagedServer server, AfterSubmission after)
{
    // A submission that ends after the store is gone (the window closed
    // while the server answered) touches nothing of it.
    const WeakRef<PVEClusterStore> self = weak_.ref();
    // Failures the user is told of: not a cancellation, not a server that is
    // no longer the saved one, not a connection that changed underneath.
    const auto shown = [this, &server](const std::exception_ptr& failure) {
        return !isCancellation(failure) && isCurrent(server)
               && !isPVEValidationError(failure, Validation::targetChanged);
    };
    std::optional<QUuid> version;
    std::exception_ptr failure;
    std::shared_ptr<PVEClient> client;
    std::optional<QString> taskID;
    try {
        client = co_await authenticatedClient(server, false);
        registerConnection(server);
        version = connectionVersion(server.id);
        QCoro::Task<std::optional<QString>> sending = send(client);
        taskID = co_await std::move(sending);
        self.throwIfGone();
        // A task sent to a server whose connection changed meanwhile is not
        // the user's current server any more: nothing is recorded for it.
        verifyConnectionVersion(server, version);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        // A request cut off by a reset of the server (its client is
        // invalidated) belongs to a connection that is gone: no error line.
        if (!version || connectionVersion(server.id) == version) {
            recordFailure(failure, server);
            if (shown(failure))
                keepGuestActionFailure(kind, instance, server, pveLoadFailureMessage(failure));
        }
        co_return;
    }
    setOperationMessage(message);

    // The server runs the work as a task: its end, not the answer, says
    // whether the work was done.
    enum class Outcome { done, failed, unknown };
    Outcome outcome = Outcome::done;
    QString failureText;
    if (taskID) {
        const std::shared_ptr<std::stop_source> stop = taskStopFor(server.id);
        std::exception_ptr followFailure;
        std::optional<PVETaskStatus> ended;
        try {
            QCoro::Task<PVETaskStatus> following = followTask(client, instance.node, *taskID, stop->get_token());
            ended = co_await std::move(following);
            self.throwIfGone();
            verifyConnectionVersion(server, version);
        } catch (...) {
            followFailure = std::current_exception();
        }
        if (!self)
            co_return;
        if (followFailure) {
            // A reset of the server stopped the follow: that connection is
            // gone, and so is what was followed on it.
            if (stop->stop_requested() || !shown(followFailure) || connectionVersion(server.id) != version)
                co_return;
            outcome = Outcome::unknown;
            failureText = localized("无法确认 PVE 任务的结果：%@", {pveLoadFailureMessage(followFailure)});
        } else if (!ended->succeeded()) {
            outcome = Outcome::failed;
            failureText = exitStatusText(*ended);
        }
    }
    switch (outcome) {
    case Outcome::done:
        if (activityRecorder_)
            activityRecorder_->record(kind, server.id, activityRoute(instance, server), Date::now());
        break;
    case Outcome::failed: {
        if (activityRecorder_)
            activityRecorder_->recordFailed(kind, server.id, activityRoute(instance, server), Date::now(), failureText);
        const std::exception_ptr taskFailure = std::make_exception_ptr(PVEError::taskFailed(failureText));
        recordFailure(taskFailure, server);
        keepGuestActionFailure(kind, instance, server, pveLoadFailureMessage(taskFailure));
        break;
    }
    case Outcome::unknown:
        keepGuestActionFailure(kind, instance, server, failureText);
        break;
    }
    switch (after) {
    case AfterSubmission::refreshCluster:
        co_await refresh(server, false);
        break;
    case AfterSubmission::reloadDetail:
        co_await loadInstanceDetail(instance, server);
        break;
    case AfterSubmission::nothing:
        break;
    }
}

QCoro::Task<> PVEClusterStore::loadInstanceDetail(PVEInstanceSummary instance, ManagedServer server,
                                                  std::stop_token stop)
{
    const WeakRef<PVEClusterStore> self = weak_.ref();
    std::exception_ptr failure;
    std::optional<QUuid> version;
    try {
        std::shared_ptr<PVEClient> client = co_await authenticatedClient(server, false, stop);
        registerConnection(server);
        version = connectionVersion(server.id);
        std::stop_source children;
        const auto token = children.get_token();
        // The caller's stop ends the three reads too (main thread only).
        std::stop_callback forward(stop, [&children] { children.request_stop(); });
        auto configuration = settled(client->request<VMConfig>(
            PVEEndpoint::guest(PVEEndpoint::Case::guestConfig, instance.kind, instance.node, instance.vmid), std::nullopt,
            token));
        auto snapshotList = settled(client->request<std::vector<SnapshotInfo>>(
            PVEEndpoint::guest(PVEEndpoint::Case::guestSnapshots, instance.kind, instance.node, instance.vmid),
            std::nullopt, token));
        auto chart = settled(client->request<std::vector<RRDDataPoint>>(
            PVEEndpoint::guestRRDData(instance.kind, instance.node, instance.vmid, RRDTimeframe::hour), std::nullopt,
            token));
        auto configured = co_await configuration;
        if (configured.failure)
            children.request_stop();
        auto listed = co_await snapshotList;
        if (listed.failure)
            children.request_stop();
        auto charted = co_await chart;
        for (const auto& outcome : {configured.failure, listed.failure, charted.failure})
            if (outcome)
                std::rethrow_exception(outcome);
        PVEInstanceDetail detail{std::move(configured.value), std::move(*listed.value), std::move(*charted.value),
                                 Date::now()};
        self.throwIfGone();
        if (stop.stop_requested())
            throw CancellationError();
        verifyConnectionVersion(server, version);
        const QString key = detailKey(server.id, instance.id);
        instanceDetails_.insert(key, std::move(detail));
        Q_EMIT instanceDetailChanged(key);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure && (!version || connectionVersion(server.id) == version))
        recordFailure(failure, server);
}

QCoro::Task<PVEShellConnectionInfo> PVEClusterStore::makeShellConnection(QString node, ManagedServer server)
{
    std::shared_ptr<PVEClient> client = co_await authenticatedClient(server, false);
    registerConnection(server);
    // Read before the wait: the store may be gone when the answer comes.
    const PVEConnectionIdentity identity = server.connectionIdentity(pins_);
    const VNCProxyInfo proxy = co_await client->request<VNCProxyInfo>(PVEEndpoint::nodeTermProxy(node));
    if (!proxy.port || !proxy.ticket)
        throw PVEClusterStoreError(PVEClusterStoreError::Case::missingTerminalProxy);
    QUrl url;
    url.setScheme(QStringLiteral("wss"));
    url.setHost(identity.host);
    url.setPort(int(identity.port));
    // The node name is one segment; the ticket's "+", "/" and "=" are escaped.
    url.setPath(QStringLiteral("/api2/json/nodes/") + percentEncodedPathSegment(node) + QStringLiteral("/vncwebsocket"),
                QUrl::TolerantMode);
    url.setQuery(encodedQuery({{QStringLiteral("port"), QString::number(*proxy.port)},
                               {QStringLiteral("vncticket"), *proxy.ticket}}),
                 QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty())
        throw PVEClusterStoreError(PVEClusterStoreError::Case::invalidTerminalURL);
    PVEShellConnectionInfo info;
    info.url = url;
    info.headers = client->websocketHeaders();
    info.allowInsecureTLS = server.allowInsecureTLS;
    info.user = proxy.user.value_or(server.username);
    info.ticket = *proxy.ticket;
    co_return info;
}

QCoro::Task<std::vector<PVEGuestAddressCandidate>> PVEClusterStore::guestAgentAddresses(PVEInstanceSummary instance,
                                                                                        ManagedServer server)
{
    if (instance.kind != PVEGuestKind::qemu)
        throw PVEClusterStoreError(PVEClusterStoreError::Case::unsupportedGuestAgent);
    std::shared_ptr<PVEClient> client = co_await authenticatedClient(server, false);
    registerConnection(server);
    const QEMUGuestAgentNetworkResult answer = co_await client->request<QEMUGuestAgentNetworkResult>(
        PVEEndpoint::guest(PVEEndpoint::Case::vmAgentNetworkInterfaces, instance.kind, instance.node, instance.vmid));
    co_return PVEGuestAddressCandidate::candidates(answer.result);
}

QCoro::Task<PVEDirectConsoleSession> PVEClusterStore::makeDirectConsoleSession(PVEInstanceSummary instance,
                                                                               ManagedServer server,
                                                                               std::stop_token stop)
{
    if (instance.kind != PVEGuestKind::qemu)
        throw PVEClusterStoreError(PVEClusterStoreError::Case::unsupportedConsoleType);
    std::shared_ptr<PVEClient> client = co_await authenticatedClient(server, false, stop);
    registerConnection(server);
    co_return co_await client->makeDirectConsoleSession(instance.node, instance.vmid, server.allowInsecureTLS,
                                                        Date::now(), stop);
}

QCoro::Task<PVEWebConsoleSession> PVEClusterStore::makeWebConsoleSession(PVEInstanceSummary instance,
                                                                         ManagedServer server, std::stop_token stop)
{
    std::shared_ptr<PVEClient> client = co_await authenticatedClient(server, false, stop);
    registerConnection(server);
    co_return client->makeWebConsoleSession(instance.node, instance.vmid, instance.name,
                                            instance.kind == PVEGuestKind::qemu, server.allowInsecureTLS);
}

// ---- series

std::optional<PVEResourceSnapshot> PVEClusterStore::resourceSnapshot(const QUuid& serverID,
                                                                     const PVEResourceScope& scope) const
{
    auto found = snapshots_.constFind(serverID);
    if (found == snapshots_.constEnd())
        return std::nullopt;
    return PVEResourceSnapshot::make(*found, scope);
}

PVEResourceSeriesAvailability PVEClusterStore::resourceSeriesAvailability(const ManagedServer& server,
                                                                          const PVEResourceScope& scope,
                                                                          RRDTimeframe timeframe) const
{
    const PVEResourceSeriesKey key{server.id, scope, timeframe};
    auto cached = resourceSeriesCache_.constFind(key);
    if (cached == resourceSeriesCache_.constEnd())
        return PVEResourceSeriesUnavailability{};
    // Only under what the series was recorded under: the same connection
    // and the same credential revision.
    auto fingerprint = resourceSeriesFingerprints_.constFind(key);
    if (fingerprint == resourceSeriesFingerprints_.constEnd() || *fingerprint != historyFingerprint(server))
        return PVEResourceSeriesUnavailability{};
    if (cached->restoredFromDisk && cached->fetchedAt.secondsSince(Date::now()) < -604800.0)
        return PVEResourceSeriesUnavailability{};
    return *cached;
}

int PVEClusterStore::peakSeriesRequests(const QUuid& serverID) const
{
    auto found = requestLimits_.find(serverID);
    return found == requestLimits_.end() ? 0 : found->second->peak();
}

PVEShownSeries PVEClusterStore::showSeries(const QUuid& serverID, PVEResourceScope scope, RRDTimeframe timeframe)
{
    PVEResourceSeriesKey key{serverID, std::move(scope), timeframe};
    ++shownSeries_[key];
    return PVEShownSeries(this, std::move(key));
}

void PVEClusterStore::endShowingSeries(const PVEResourceSeriesKey& key)
{
    auto found = shownSeries_.find(key);
    if (found != shownSeries_.end() && --*found <= 0)
        shownSeries_.erase(found);
}

void PVEClusterStore::readDueShownSeries(const ManagedServer& server, std::shared_ptr<PVEClient> client)
{
    const SharedSnapshot snapshot = sharedSnapshots_.value(server.id);
    if (!snapshot)
        return;
    const auto now = seriesClock_();
    std::vector<PVEResourceSeriesKey> due;
    for (auto it = shownSeries_.constBegin(); it != shownSeries_.constEnd(); ++it) {
        const PVEResourceSeriesKey& key = it.key();
        if (key.serverID != server.id || seriesReads_.contains(key))
            continue;
        auto started = seriesReadStarts_.constFind(key);
        if (started != seriesReadStarts_.constEnd() && now - *started < pveSeriesResolution(key.timeframe))
            continue;
        due.push_back(key);
    }
    for (PVEResourceSeriesKey& key : due)
        readShownSeries(server, snapshot, std::move(key), client);  // runs on its own
}

QCoro::Task<> PVEClusterStore::readShownSeries(ManagedServer server, SharedSnapshot snapshot,
                                               PVEResourceSeriesKey key, std::shared_ptr<PVEClient> client)
{
    const WeakRef<PVEClusterStore> self = weak_.ref();
    const std::optional<QUuid> version = connectionVersion(server.id);
    auto outcome =
        co_await settled(joinOrStartSeriesLoad(server, std::move(snapshot), key.scope, key.timeframe, std::move(client)));
    // A failed read is dropped like a refresh's: the page keeps the last
    // series, and the next read comes a resolution after this one began.
    if (!self || !outcome.value || connectionVersion(server.id) != version)
        co_return;
    recordResourceSeries(*outcome.value, server);
}

PVEShownSeries::PVEShownSeries(PVEShownSeries&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), key_(std::move(other.key_))
{
}

PVEShownSeries& PVEShownSeries::operator=(PVEShownSeries&& other) noexcept
{
    if (this != &other) {
        reset();
        store_ = std::exchange(other.store_, nullptr);
        key_ = std::move(other.key_);
    }
    return *this;
}

void PVEShownSeries::reset()
{
    if (PVEClusterStore* store = store_.data())
        store->endShowingSeries(key_);
    store_ = nullptr;
}

std::shared_ptr<RequestLimit> PVEClusterStore::requestLimit(const QUuid& serverID)
{
    auto& slot = requestLimits_[serverID];
    if (!slot)
        slot = std::make_shared<RequestLimit>(seriesRequestLimit);
    return slot;
}

QCoro::Task<PVEResourceSeriesAvailability> PVEClusterStore::loadResourceSeries(ManagedServer server,
                                                                               PVEResourceScope scope,
                                                                               RRDTimeframe timeframe)
{
    using Reason = PVEResourceSeriesUnavailability::Reason;
    const SharedSnapshot current = sharedSnapshots_.value(server.id);
    if (!current)
        co_return PVEResourceSeriesUnavailability{Reason::snapshotUnavailable, {}};
    if (!PVEResourceSnapshot::make(*current, scope))
        co_return PVEResourceSeriesUnavailability{Reason::scopeUnavailable, {}};
    const PVEResourceSeriesKey key{server.id, scope, timeframe};
    const quint64 generation = advanceGeneration(chartRefreshGenerations_, server.id);
    markAttempt(server.id);
    const std::optional<QUuid> version = connectionVersion(server.id);
    // A load may end after the store is gone (a page's read still running
    // when the window closes): nothing of the store is touched then.
    const WeakRef<PVEClusterStore> self = weak_.ref();

    auto outcome = co_await settled(joinOrStartSeriesLoad(server, current, scope, timeframe, nullptr));
    self.throwIfGone();
    if (outcome.failure && isPVEError(outcome.failure, PVEError::Case::unauthorized)) {
        clients_.remove(server.id);
        outcome = co_await settled(joinOrStartSeriesLoad(server, current, scope, timeframe, nullptr));
        self.throwIfGone();
    }
    if (connectionVersion(server.id) != version)
        co_return PVEResourceSeriesUnavailability{Reason::refreshFailed, targetChanged().userMessage()};
    if (outcome.value) {
        recordResourceSeries(*outcome.value, server);
        if (chartRefreshGenerations_.value(server.id) == generation) {
            setErrorMessage(server.id, std::nullopt);
            markSuccess(server.id);
        }
        co_return PVEResourceSeries(*outcome.value);
    }
    const ServerRuntimeIssue issue = pveRuntimeIssue(outcome.failure);
    if (chartRefreshGenerations_.value(server.id) == generation) {
        setErrorMessage(server.id, issue.message);
        markFailure(server.id, issue);
    }
    auto cached = resourceSeriesCache_.constFind(key);
    if (cached != resourceSeriesCache_.constEnd())
        co_return PVEResourceSeries(*cached);
    co_return PVEResourceSeriesUnavailability{Reason::refreshFailed, issue.message};
}

QCoro::Task<PVEResourceSeries> PVEClusterStore::joinOrStartSeriesLoad(ManagedServer server,
                                                                      SharedSnapshot snapshot,
                                                                      PVEResourceScope scope, RRDTimeframe timeframe,
                                                                      std::shared_ptr<PVEClient> client)
{
    const PVEResourceSeriesKey key{server.id, scope, timeframe};
    std::shared_ptr<SeriesRead> read = seriesReads_.value(key);
    if (!read) {
        read = std::make_shared<SeriesRead>();
        read->scope = scope;
        read->timeframe = timeframe;
        seriesReads_.insert(key, read);
        seriesReadStarts_.insert(key, seriesClock_());
        // Runs on its own: a caller that gives up does not stop it.
        runSeriesRead(read, server, std::move(snapshot), std::move(client));
    }
    const WeakRef<PVEClusterStore> self = weak_.ref();
    QCoro::Task<Settled<PVEResourceSeries>> joining = read->outcome.join();
    Settled<PVEResourceSeries> outcome = co_await std::move(joining);
    self.throwIfGone();
    auto owner = seriesReads_.constFind(key);
    if (owner != seriesReads_.constEnd() && (*owner)->token == read->token)
        seriesReads_.remove(key);
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    co_return std::move(*outcome.value);
}

QCoro::Task<> PVEClusterStore::runSeriesRead(std::shared_ptr<SeriesRead> read, ManagedServer server,
                                             SharedSnapshot snapshot, std::shared_ptr<PVEClient> client)
{
    QCoro::Task<Settled<PVEResourceSeries>> fetching = settled(fetchResourceSeries(
        std::move(server), std::move(snapshot), read->scope, read->timeframe, std::move(client), read->stop.get_token()));
    read->outcome.settle(co_await std::move(fetching));
}

QCoro::Task<QByteArray> PVEClusterStore::limitedRRDRead(QUuid serverID, std::shared_ptr<PVEClient> client,
                                                        PVEEndpoint endpoint, std::stop_token stop)
{
    // Declared before the slot, so it outlives it in this frame.
    const std::shared_ptr<RequestLimit> limit = requestLimit(serverID);
    auto acquiring = limit->acquire();
    auto slot = co_await acquiring;
    throwIfCancelled(stop);
    // The body only: the answers are decoded on the composing worker.
    co_return co_await client->send(std::move(endpoint), std::nullopt, std::nullopt, stop);
}

QCoro::Task<PVEResourceSeries> PVEClusterStore::fetchResourceSeries(ManagedServer server, SharedSnapshot snapshot,
                                                                    PVEResourceScope scope, RRDTimeframe timeframe,
                                                                    std::shared_ptr<PVEClient> client,
                                                                    std::stop_token stop)
{
    if (seriesLoader_)
        co_return co_await seriesLoader_->loadSeries(server, *snapshot, scope, timeframe);
    if (!client)
        client = co_await authenticatedClient(server, false, stop);

    // A thousand guests' endpoints are made on a worker too.
    const WeakRef<PVEClusterStore> self = weak_.ref();
    auto planning = [snapshot = std::move(snapshot), scope, timeframe] {
        return PVERRDReadPlan::make(*snapshot, PVERRDReadPlan::nodesInScope(*snapshot, scope), timeframe);
    };
    PVERRDReadPlan plan = co_await runOnWorker(std::move(planning));  // moved to the composing worker later
    self.throwIfGone();
    if (plan.nodes.empty())
        throw PVEClusterStoreError(PVEClusterStoreError::Case::resourceScopeUnavailable);

    // A few lanes take the reads in order (each node, then its running
    // guests) and keep the cluster's bound busy; a series of a thousand
    // guests never has a thousand reads waiting at once. A node's own read
    // that fails fails the series and stops the lanes; a guest's only leaves
    // a gap.
    std::stop_source group;
    std::stop_callback forward(stop, [&group] { group.request_stop(); });
    std::vector<std::optional<QByteArray>> answers(plan.reads.size());
    std::exception_ptr firstFailure;
    size_t next = 0;
    auto lane = [&]() -> QCoro::Task<> {
        while (next < plan.reads.size() && !group.stop_requested()) {
            const size_t index = next++;
            const PVERRDReadPlan::Read& read = plan.reads[index];
            auto outcome = co_await settled(limitedRRDRead(server.id, client, read.endpoint, group.get_token()));
            if (outcome.value) {
                answers[index] = std::move(*outcome.value);
            } else if (read.isNode && !firstFailure) {
                firstFailure = outcome.failure;
                group.request_stop();
            }
        }
    };
    std::vector<QCoro::Task<>> lanes;
    const size_t laneCount = std::min<size_t>(seriesRequestLimit, plan.reads.size());
    lanes.reserve(laneCount);
    for (size_t index = 0; index < laneCount; ++index)
        lanes.push_back(lane());
    for (auto& running : lanes)
        co_await running;
    self.throwIfGone();
    if (firstFailure)
        std::rethrow_exception(firstFailure);
    throwIfCancelled(stop);

    // Decoding and composing a thousand series is no work for the UI thread
    // either.
    auto compose = [plan = std::move(plan), answers = std::move(answers)]() mutable {
        return plan.decodeAndCompose(std::move(answers));
    };
    std::vector<RRDDataPoint> points = co_await runOnWorker(std::move(compose));
    self.throwIfGone();
    throwIfCancelled(stop);
    co_return PVEResourceSeries{scope, timeframe, std::move(points), Date::now(), false};
}

void PVEClusterStore::recordResourceSeries(const PVEResourceSeries& series, const ManagedServer& server)
{
    if (!isCurrent(server))
        return;
    const PVEResourceSeriesKey key{server.id, series.scope, series.timeframe};
    resourceSeriesCache_.insert(key, series);
    const QString fingerprint = historyFingerprint(server);
    resourceSeriesFingerprints_.insert(key, fingerprint);
    if (!series.restoredFromDisk)
        historyStore_->record(series, server.id, fingerprint);
    Q_EMIT resourceSeriesChanged(server.id);
}

QString PVEClusterStore::historyFingerprint(const ManagedServer& server) const
{
    return PVEMonitoringHistoryStore::fingerprint(server, pins_, broker_.revisions());
}

void PVEClusterStore::restoreHistory()
{
    if (!directory_)
        return;
    for (const ManagedServer& server : directory_->pveServers()) {
        bool restored = false;
        const QString fingerprint = historyFingerprint(server);
        for (PVEResourceSeries& series : historyStore_->restoredSeries(server.id, fingerprint)) {
            const PVEResourceSeriesKey key{server.id, series.scope, series.timeframe};
            // A series fetched in this run is newer than anything stored.
            if (resourceSeriesCache_.contains(key))
                continue;
            resourceSeriesCache_.insert(key, std::move(series));
            resourceSeriesFingerprints_.insert(key, fingerprint);
            restored = true;
        }
        if (restored)
            Q_EMIT resourceSeriesChanged(server.id);
    }
}

// ---- credentials

QCoro::Task<> PVEClusterStore::saveToken(QString tokenID, QString secret, ManagedServer server)
{
    registerConnection(server);
    const WeakRef<PVEClusterStore> self = weak_.ref();
    co_await broker_.saveToken(server, std::move(tokenID), std::move(secret));
    if (self)
        handleConnectionChange(server.id);
}

QCoro::Task<> PVEClusterStore::savePassword(QString username, QString password, QString realm, ManagedServer server)
{
    registerConnection(server);
    const WeakRef<PVEClusterStore> self = weak_.ref();
    co_await broker_.savePassword(server, std::move(username), std::move(password), std::move(realm));
    if (self)
        handleConnectionChange(server.id);
}

bool PVEClusterStore::canResetHistory() const
{
    return historyStore_->isLoaded() && historyStore_->preservesUnreadableFile();
}

bool PVEClusterStore::resetUnreadableHistory()
{
    return historyStore_->resetUnreadableHistory();
}

} // namespace tw
