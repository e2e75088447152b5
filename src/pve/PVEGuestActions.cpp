/*
 * Runs actions on a Proxmox VE guest and keeps what came of them. Each action packs its request
 * into a closure and hands it to submit, which gets a client, sends the request, follows the
 * server task if one was named, and then stores a completion or a failure and refreshes what the
 * action asked for. loadInstanceDetail reads a guest's configuration, snapshots and chart
 * together. Results sit in maps keyed by server and guest, and signals announce their changes.
 * After a wait, the coroutines must check that this object still exists and that the connection
 * version is unchanged before they store anything.
 */
#include "pve/PVEGuestActions.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/JsonReading.h"
#include "foundation/StoppableSleep.h"
#include "foundation/Uuid.h"
#include "pve/PVEClusterStoreError.h"
#include "pve/PVEConnectionRegistry.h"
#include "pve/PVESnapshotRefresh.h"

#include <QTimer>

namespace tw {

using Validation = PVEConnectionValidationError::Case;

// The recorder may be null and is tested before use. The registry and the snapshot refresher are
// used through the whole life of this object, so they have to outlive it.
PVEGuestActions::PVEGuestActions(PVEConnectionRegistry& connections, PVESnapshotRefresh& snapshots,
                                 InfrastructureActivityRecording* activityRecorder, QObject* parent)
    : QObject(parent),
      connections_(connections),
      snapshots_(snapshots),
      activityRecorder_(activityRecorder)
{
    // A reset of a connection makes everything loaded over it stale, so the registry's signal
    // leads straight to dropServer.
    connect(&connections_, &PVEConnectionRegistry::connectionReset, this, &PVEGuestActions::dropServer);
}

PVEGuestActions::~PVEGuestActions()
{
    // The weak references are cut first: a coroutine woken by the stop requests below then finds
    // this object gone and leaves its members alone.
    weak_.invalidate();
    for (auto& stop : taskStops_)
        stop->request_stop();
}

// Taking the stop source out of the map matters as much as stopping it: a source stays stopped for
// good, so the next task on this server needs a new one from taskStopFor. Running submissions hold
// their own pointer to the old source.
void PVEGuestActions::dropServer(const QUuid& serverID)
{
    // The tasks followed for the old connection are not followed further.
    if (auto stop = taskStops_.take(serverID))
        stop->request_stop();
    // Has to match the start of what detailKey builds. The colon ends the server part, so the
    // prefix covers this server's guests whatever their ids are.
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
    // A guest can be in both maps, when a reload failed after an earlier success; the check keeps
    // its key in the list once, so it is announced once.
    for (auto it = instanceDetailFailures_.begin(); it != instanceDetailFailures_.end();) {
        if (it.key().startsWith(prefix)) {
            if (!removedDetails.contains(it.key()))
                removedDetails << it.key();
            it = instanceDetailFailures_.erase(it);
        } else {
            ++it;
        }
    }
    // Signals go out after both loops. A slot that reads or reloads a detail then sees both maps
    // cleaned and cannot disturb an iterator still in use.
    for (const auto& key : removedDetails)
        Q_EMIT instanceDetailChanged(key);
}

void PVEGuestActions::setOperationMessage(std::optional<QString> message)
{
    // Setting the same text again is silent, so two equal submissions in a row cause one signal.
    if (operationMessage_ == message)
        return;
    operationMessage_ = std::move(message);
    Q_EMIT operationMessageChanged();
}

// nullopt means that no detail has been loaded, or that a connection reset dropped it.
std::optional<PVEInstanceDetail> PVEGuestActions::instanceDetail(const QUuid& serverID, const QString& instanceID) const
{
    auto found = instanceDetails_.constFind(detailKey(serverID, instanceID));
    if (found == instanceDetails_.constEnd())
        return std::nullopt;
    return *found;
}

// May be set while instanceDetail still returns a value: a failed reload keeps the older detail
// and adds its reason here. The next successful load clears it.
std::optional<QString> PVEGuestActions::instanceDetailFailure(const QUuid& serverID, const QString& instanceID) const
{
    auto found = instanceDetailFailures_.constFind(detailKey(serverID, instanceID));
    if (found == instanceDetailFailures_.constEnd())
        return std::nullopt;
    return *found;
}

QList<PVEGuestActionFailure> PVEGuestActions::guestActionFailures(const QUuid& serverID,
                                                                  const QString& instanceID) const
{
    // For a guest without failures value() gives an empty list and, unlike operator[], adds no
    // entry to the map.
    return guestActionFailures_.value(detailKey(serverID, instanceID));
}

// An unknown guest or failure id changes nothing and emits nothing, so dismissing twice is
// harmless.
void PVEGuestActions::dismissGuestActionFailure(const QUuid& serverID, const QString& instanceID,
                                                const QUuid& failureID)
{
    const QString key = detailKey(serverID, instanceID);
    auto found = guestActionFailures_.find(key);
    if (found == guestActionFailures_.end())
        return;
    const qsizetype removed =
        found->removeIf([&failureID](const PVEGuestActionFailure& failure) { return failure.id == failureID; });
    // A guest whose last failure is dismissed loses its map entry. The iterator is invalid after
    // the erase, which is why the number removed was taken before.
    if (found->isEmpty())
        guestActionFailures_.erase(found);
    if (removed > 0)
        Q_EMIT guestActionFailuresChanged(key);
}

std::optional<PVEGuestActionCompletion> PVEGuestActions::guestActionCompletion(const QUuid& serverID,
                                                                              const QString& instanceID) const
{
    const auto found = guestActionCompletions_.constFind(detailKey(serverID, instanceID));
    if (found == guestActionCompletions_.cend())
        return std::nullopt;
    return *found;
}

// The signal depends on an entry having been there, so dismissing an absent completion stays
// silent.
void PVEGuestActions::dismissGuestActionCompletion(const QUuid& serverID, const QString& instanceID)
{
    const QString key = detailKey(serverID, instanceID);
    if (guestActionCompletions_.remove(key) > 0)
        Q_EMIT guestActionCompletionChanged(key);
}

// Writes to the activity record alone; the list on the guest's page is filled separately by
// keepGuestActionFailure. Without a recorder this does nothing.
void PVEGuestActions::recordFailedActivity(InfrastructureActivityKind kind, const PVEInstanceSummary& instance,
                                           const ManagedServer& server, const QString& failureText)
{
    if (activityRecorder_)
        activityRecorder_->recordFailed(kind, server.id, activityRoute(instance, server), Date::now(), failureText);
}

// Adds a failure to the guest's list and announces it. The id made here is the one
// dismissGuestActionFailure looks for, so two failures with the same text can be dismissed
// separately.
void PVEGuestActions::keepGuestActionFailure(InfrastructureActivityKind kind, const PVEInstanceSummary& instance,
                                             const ManagedServer& server, QString message)
{
    const QString key = detailKey(server.id, instance.id);
    // operator[] creates the list at the first failure. The reference points into the map, so it
    // must not be used after the signal below, whose slots may change that map.
    QList<PVEGuestActionFailure>& kept = guestActionFailures_[key];
    kept.append(PVEGuestActionFailure{makeUuid(), kind, std::move(message), Date::now()});
    // The oldest go first: with the list at its limit, one more failure pushes out one entry.
    while (kept.size() > guestActionFailureLimit)
        kept.removeFirst();
    Q_EMIT guestActionFailuresChanged(key);
    // An earlier success no longer is the guest's last word.
    if (guestActionCompletions_.remove(key) > 0)
        Q_EMIT guestActionCompletionChanged(key);
}

// Tasks followed on the same server share one source, so a single request in dropServer ends them
// together. It is created on first use and again after a reset.
std::shared_ptr<std::stop_source> PVEGuestActions::taskStopFor(const QUuid& serverID)
{
    auto& stop = taskStops_[serverID];
    if (!stop)
        stop = std::make_shared<std::stop_source>();
    return stop;
}

// The key of the detail, failure and completion maps. The server part must stay in front, because
// dropServer finds a server's guests by that prefix.
QString PVEGuestActions::detailKey(const QUuid& serverID, const QString& instanceID) const
{
    return uuidText(serverID) + QLatin1Char(':') + instanceID;
}

InfrastructureActivityRoute PVEGuestActions::activityRoute(const PVEInstanceSummary& instance,
                                                           const ManagedServer& server)
{
    // Guest 100 gives the kind's text followed by "/100".
    return InfrastructureActivityRoute::pveInstance(
        server.id, pveGuestKindRawValue(instance.kind) + QLatin1Char('/') + QString::number(instance.vmid));
}

// The arguments are taken by value, here and in the other actions, because the coroutine goes on
// after its caller's own objects may be gone.
QCoro::Task<> PVEGuestActions::performPowerAction(PVEInstancePowerAction action, PVEInstanceSummary instance,
                                                  ManagedServer server)
{
    // Indexed by the number of the action, so the order must follow PVEInstancePowerAction. An
    // action added there without an entry here would read past the end of the array.
    static const InfrastructureActivityKind kinds[] = {
        InfrastructureActivityKind::pvePowerStart, InfrastructureActivityKind::pvePowerShutdown,
        InfrastructureActivityKind::pvePowerReboot, InfrastructureActivityKind::pvePowerStop};
    // Built now but shown by submit after the server has accepted the request.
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
    // Any other id gives nullopt, which submit takes as "no task to wait for": the action then
    // counts as done.
    if (!id.startsWith(QLatin1String("UPID:")))
        return std::nullopt;
    return id;
}

QCoro::Task<std::optional<QString>> sendRequest(std::shared_ptr<PVEClient> client, PVEEndpoint endpoint,
                                                std::optional<QByteArray> body, std::optional<QString> contentType,
                                                TaskAnswer answerNames)
{
    // A failed request throws here; the exception passes through to submit, which sorts out what
    // the user is told.
    const QByteArray answer = co_await client->send(endpoint, body, contentType);
    switch (answerNames) {
    case TaskAnswer::ignored:
        break;
    case TaskAnswer::required:
        co_return followableTask(decodePVEResponse<QString>(answer));
    case TaskAnswer::whenNamed: {
        // parseIfValid is used because an answer that is not JSON is no failure in this mode: the
        // request itself has succeeded, and leaving the switch reports that no task was named.
        const std::optional<Json> document =
            json::parseIfValid(std::string_view(answer.constData(), size_t(answer.size())));
        if (!document || !document->is_object())
            break;
        const auto data = document->find("data");
        if (data != document->end() && data->is_string())
            co_return followableTask(QString::fromStdString(data->get<std::string>()));
        break;
    }
    }
    co_return std::nullopt;
}

// The JSON counterpart of sendRequest with TaskAnswer::required: the client decodes the answer as
// a text, and that text is the task id.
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
    // With no task id, submit records the completion as soon as the request is accepted, so a
    // completed backup action means started, not finished.
    co_return std::nullopt;
}

const QString formContentType = QStringLiteral("application/x-www-form-urlencoded");

// Waits on the event loop; a stop request ends the wait at once with
// CancellationError.
QCoro::Task<> pauseFor(std::chrono::milliseconds delay, std::stop_token stop)
{
    // A stop requested earlier ends the wait before it begins.
    throwIfCancelled(stop);
    QCoro::Task<> sleeping = sleepUnlessStopped(delay, stop);
    co_await std::move(sleeping);
    // The second check turns a sleep cut short by a stop into CancellationError, so followTask
    // does not send another request.
    throwIfCancelled(stop);
}

// The exit status of a stopped task as it is shown: one line in the
// server's words, secrets masked, bounded.
QString exitStatusText(const PVETaskStatus& status)
{
    // The exit status stands in for the reason phrase, and the empty body adds nothing. A missing
    // status becomes an empty text and gets the fixed sentence below.
    const QString text = PVEError::serverExplanation(status.exitstatus.value_or(QString()).toUtf8(), {});
    if (text.isEmpty())
        return localized("PVE 未报告任务的结束状态。");
    return text;
}

} // namespace

QCoro::Task<> PVEGuestActions::submitTask(PVEEndpoint endpoint, std::optional<QByteArray> formBody,
                                          InfrastructureActivityKind kind, QString message,
                                          PVEInstanceSummary instance, ManagedServer server)
{
    std::optional<QString> contentType;
    // The content type goes with a body; a power action sends none, so both stay empty.
    if (formBody)
        contentType = formContentType;
    // The closure copies what it needs, and sendRequest takes its arguments by value, so the
    // running request does not depend on the closure's captures.
    SubmissionRequest send = [endpoint, formBody, contentType](std::shared_ptr<PVEClient> client) {
        return sendRequest(std::move(client), endpoint, formBody, contentType, TaskAnswer::required);
    };
    co_await submit(std::move(send), kind, message, instance, server, AfterSubmission::refreshCluster);
}

QCoro::Task<> PVEGuestActions::updateHardware(qint64 cores, qint64 memoryMiB, PVEInstanceSummary instance,
                                              ManagedServer server)
{
    const PVEEndpoint endpoint =
        PVEEndpoint::guest(PVEEndpoint::Case::updateGuestConfig, instance.kind, instance.node, instance.vmid);
    // 4 cores and 2048 MiB are sent as cores=4 and memory=2048.
    const QByteArray form = formURLEncodedBody(
        {{QStringLiteral("cores"), QString::number(cores)}, {QStringLiteral("memory"), QString::number(memoryMiB)}});
    SubmissionRequest send = [endpoint, form](std::shared_ptr<PVEClient> client) {
        // The answer names no task that is read, so an accepted change counts as done, and submit
        // reloads the detail to show the new values.
        return sendRequest(std::move(client), endpoint, form, formContentType, TaskAnswer::ignored);
    };
    co_await submit(std::move(send), InfrastructureActivityKind::pveHardwareUpdate, localized("已提交硬件配置更新"),
                    instance, server, AfterSubmission::reloadDetail);
}

QCoro::Task<> PVEGuestActions::createSnapshot(QString name, std::optional<QString> description,
                                              PVEInstanceSummary instance, ManagedServer server)
{
    const PVEEndpoint endpoint =
        PVEEndpoint::guest(PVEEndpoint::Case::createGuestSnapshot, instance.kind, instance.node, instance.vmid);
    Json body = {{"snapname", name.toStdString()}};
    // Without a description the member is left out of the body rather than sent empty.
    if (description && !description->isEmpty())
        body["description"] = description->toStdString();
    SubmissionRequest send = [endpoint, body](std::shared_ptr<PVEClient> client) {
        return requestTask(std::move(client), endpoint, body);
    };
    co_await submit(std::move(send), InfrastructureActivityKind::pveSnapshotCreate, localized("已提交创建快照任务"),
                    instance, server, AfterSubmission::reloadDetail);
}

QCoro::Task<> PVEGuestActions::deleteSnapshot(SnapshotInfo snapshot, PVEInstanceSummary instance,
                                              ManagedServer server)
{
    const PVEEndpoint endpoint = PVEEndpoint::guestSnapshot(PVEEndpoint::Case::deleteGuestSnapshot, instance.kind,
                                                            instance.node, instance.vmid, snapshot.name);
    SubmissionRequest send = [endpoint](std::shared_ptr<PVEClient> client) {
        // Either form of answer is fine: with a task id the deletion is followed to its end,
        // without one it counts as done. The detail is reloaded after that, so the snapshot list
        // is read when the outcome is settled.
        return sendRequest(std::move(client), endpoint, std::nullopt, std::nullopt, TaskAnswer::whenNamed);
    };
    co_await submit(std::move(send), InfrastructureActivityKind::pveSnapshotDelete, localized("已提交删除快照任务"),
                    instance, server, AfterSubmission::reloadDetail);
}

// The task is followed as for the other snapshot actions, but nothing is reloaded afterwards.
QCoro::Task<> PVEGuestActions::rollbackSnapshot(SnapshotInfo snapshot, PVEInstanceSummary instance,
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

// The closure needs the node and the number alone, so it copies these and not the whole summary.
QCoro::Task<> PVEGuestActions::startBackup(QString storage, PVEInstanceSummary instance, ManagedServer server)
{
    const QString node = instance.node;
    const qint64 vmid = instance.vmid;
    SubmissionRequest send = [node, vmid, storage](std::shared_ptr<PVEClient> client) {
        return requestBackup(std::move(client), node, vmid, storage);
    };
    co_await submit(std::move(send), InfrastructureActivityKind::pveBackupStart, localized("已提交备份任务"), instance,
                    server, AfterSubmission::nothing);
}

// Asks for the task's status until it has stopped and returns that last status, whether the task
// succeeded or not. Throws CancellationError on a stop, taskStillRunning past the limit, and
// whatever a failed request throws.
QCoro::Task<PVETaskStatus> PVEGuestActions::followTask(std::shared_ptr<PVEClient> client, QString node,
                                                       QString taskID, std::stop_token stop)
{
    // Copied before the first wait: the loop touches no member after this, so a change of the
    // settings does not reach a running follow, nor does the end of this object.
    const PVETaskFollowing following = taskFollowing_;
    // The steady clock, so setting the system time neither shortens nor extends the limit.
    const auto deadline = std::chrono::steady_clock::now() + following.limit;
    std::chrono::milliseconds pause = following.firstPause;
    const PVEEndpoint endpoint = PVEEndpoint::taskStatus(node, taskID);
    for (;;) {
        // The wait comes before the question, since a task just submitted has hardly had time to
        // end.
        co_await pauseFor(pause, stop);
        PVETaskStatus status = co_await client->request<PVETaskStatus>(endpoint, std::nullopt, stop);
        if (status.isStopped())
            co_return status;
        // Tested after an answer, so even a very short limit allows one look at the task, and a
        // task found stopped late still counts as stopped.
        if (std::chrono::steady_clock::now() >= deadline)
            throw PVEClusterStoreError(PVEClusterStoreError::Case::taskStillRunning);
        // With a first pause of 1 s and a longest of 5 s, the waits are 1, 2, 4, 5, 5 s and so on:
        // quick for short tasks, sparing for long ones.
        pause = std::min(pause * 2, following.longestPause);
    }
}

QCoro::Task<> PVEGuestActions::submit(SubmissionRequest send, InfrastructureActivityKind kind, QString message,
                                      PVEInstanceSummary instance, ManagedServer server, AfterSubmission after)
{
    // A submission that ends after the store is gone (the window closed
    // while the server answered) touches nothing of it.
    const WeakRef<PVEGuestActions> self = weak_.ref();
    // Failures the user is told of: not a cancellation, not a server that is
    // no longer the saved one, not a connection that changed underneath.
    const auto shown = [this, &server](const std::exception_ptr& failure) {
        // Reads connections_ through this, so it may be called only after self has been checked.
        return !isCancellation(failure) && connections_.isCurrent(server)
               && !isPVEValidationError(failure, Validation::targetChanged);
    };
    // Stays empty until the connection is registered. A failure with no version thus comes from
    // getting the client, and is reported without comparing versions.
    std::optional<QUuid> version;
    std::exception_ptr failure;
    std::shared_ptr<PVEClient> client;
    std::optional<QString> taskID;
    try {
        client = co_await connections_.authenticatedClient(server, false);
        connections_.registerConnection(server);
        // Taken before the request goes out; a reset during a later wait then shows as a different
        // version.
        version = connections_.connectionVersion(server.id);
        QCoro::Task<std::optional<QString>> sending = send(client);
        taskID = co_await std::move(sending);
        // Has to come before the next line, which already uses a member.
        self.throwIfGone();
        // A task sent to a server whose connection changed meanwhile is not
        // the user's current server any more: nothing is recorded for it.
        connections_.verifyConnectionVersion(server, version);
    } catch (...) {
        // Kept for the code below, so that failures from getting the client, sending and checking
        // go through the same tests.
        failure = std::current_exception();
    }
    // Covers both throwIfGone and a request that failed while this object was being destroyed;
    // nothing after a wait may use a member before this test.
    if (!self)
        co_return;
    if (failure) {
        // A request cut off by a reset of the server (its client is
        // invalidated) belongs to a connection that is gone: no error line.
        if (!version || connections_.connectionVersion(server.id) == version) {
            // The registry is told even of failures the user is not shown, such as a cancellation.
            connections_.recordFailure(failure, server);
            if (shown(failure)) {
                const QString text = pveLoadFailureMessage(failure);
                recordFailedActivity(kind, instance, server, text);
                keepGuestActionFailure(kind, instance, server, text);
            }
        }
        co_return;
    }
    // Reached once the request was accepted, so a refused action does not announce itself as
    // submitted.
    setOperationMessage(message);

    // The server runs the work as a task: its end, not the answer, says
    // whether the work was done.
    enum class Outcome { done, failed, unknown };
    // Without a task id there is nothing to wait for, and this value stands.
    Outcome outcome = Outcome::done;
    QString failureText;
    if (taskID) {
        // A pointer of its own: after dropServer has taken the source out of the map, the stop can
        // still be seen here.
        const std::shared_ptr<std::stop_source> stop = taskStopFor(server.id);
        std::exception_ptr followFailure;
        std::optional<PVETaskStatus> ended;
        try {
            QCoro::Task<PVETaskStatus> following = followTask(client, instance.node, *taskID, stop->get_token());
            ended = co_await std::move(following);
            self.throwIfGone();
            // The task may have ended on a connection replaced during the last wait; its result is
            // then not stored for the new one.
            connections_.verifyConnectionVersion(server, version);
        } catch (...) {
            followFailure = std::current_exception();
        }
        if (!self)
            co_return;
        if (followFailure) {
            // A reset of the server stopped the follow: that connection is
            // gone, and so is what was followed on it.
            if (stop->stop_requested() || !shown(followFailure) || connections_.connectionVersion(server.id) != version)
                co_return;
            // Losing sight of the task does not mean that it failed: it may still be running on
            // the server, or may have ended well.
            outcome = Outcome::unknown;
            failureText = localized("无法确认 PVE 任务的结果：%@", {pveLoadFailureMessage(followFailure)});
        } else if (!ended->succeeded()) {
            outcome = Outcome::failed;
            // ended is set here, because followTask returned without a failure.
            failureText = exitStatusText(*ended);
        }
    }
    switch (outcome) {
    case Outcome::done: {
        // One time for both, so the activity entry and the guest's completion agree.
        const Date at = Date::now();
        if (activityRecorder_)
            activityRecorder_->record(kind, server.id, activityRoute(instance, server), at);
        // Confirmed on the guest's own page too.
        const QString key = detailKey(server.id, instance.id);
        // Replaces an earlier completion. Earlier failures stay in their list until they are
        // dismissed or pushed out by newer ones.
        guestActionCompletions_.insert(key, PVEGuestActionCompletion{kind, at});
        Q_EMIT guestActionCompletionChanged(key);
        break;
    }
    case Outcome::failed: {
        // The activity record gets the bare exit text; the registry and the guest's page get it as
        // a taskFailed error.
        recordFailedActivity(kind, instance, server, failureText);
        const std::exception_ptr taskFailure = std::make_exception_ptr(PVEError::taskFailed(failureText));
        connections_.recordFailure(taskFailure, server);
        keepGuestActionFailure(kind, instance, server, pveLoadFailureMessage(taskFailure));
        break;
    }
    // Goes to the guest's page alone, with no activity entry and no report to the registry, since
    // neither success nor failure is known.
    case Outcome::unknown:
        keepGuestActionFailure(kind, instance, server, failureText);
        break;
    }
    // Runs for failed and unknown outcomes too, because a task may have changed something before
    // it ended. No member is used after these waits, so self needs no further check.
    switch (after) {
    case AfterSubmission::refreshCluster:
        co_await snapshots_.refresh(server, false);
        break;
    case AfterSubmission::reloadDetail:
        co_await loadInstanceDetail(instance, server);
        break;
    case AfterSubmission::nothing:
        break;
    }
}

// Loads the three parts as one: the stored detail is replaced when all of them have arrived, and
// one failed read leaves the older detail in place.
QCoro::Task<> PVEGuestActions::loadInstanceDetail(PVEInstanceSummary instance, ManagedServer server,
                                                  std::stop_token stop)
{
    const WeakRef<PVEGuestActions> self = weak_.ref();
    std::exception_ptr failure;
    std::optional<QUuid> version;
    try {
        std::shared_ptr<PVEClient> client = co_await connections_.authenticatedClient(server, false, stop);
        connections_.registerConnection(server);
        version = connections_.connectionVersion(server.id);
        // A source of its own, so a failed read can stop the other two without stopping anything
        // else that listens to the caller's token.
        std::stop_source children;
        const auto token = children.get_token();
        // The caller's stop ends the three reads too (main thread only).
        std::stop_callback forward(stop, [&children] { children.request_stop(); });
        // All three reads are started before the first is awaited, so they run side by side.
        // settled hands back a failure as a value; a throw at the first wait would leave this
        // block while the others are still running.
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
        // One missing part makes the detail useless, so the remaining reads are told to stop, but
        // they are still awaited below.
        if (configured.failure)
            children.request_stop();
        auto listed = co_await snapshotList;
        if (listed.failure)
            children.request_stop();
        auto charted = co_await chart;
        // The order picks the real cause: if the snapshot list fails and the chart is cancelled
        // because of it, the list's failure is found first and rethrown, not the cancellation.
        for (const auto& outcome : {configured.failure, listed.failure, charted.failure})
            if (outcome)
                std::rethrow_exception(outcome);
        // The list and the chart may be dereferenced here because the loop above has ruled out a
        // failure.
        PVEInstanceDetail detail{std::move(configured.value), std::move(*listed.value), std::move(*charted.value),
                                 Date::now()};
        self.throwIfGone();
        // A stop that arrives after the reads have succeeded still discards their result.
        if (stop.stop_requested())
            throw CancellationError();
        connections_.verifyConnectionVersion(server, version);
        const QString key = detailKey(server.id, instance.id);
        // Both maps are brought up to date before the signal, so a slot does not find the new
        // detail next to an old failure.
        instanceDetails_.insert(key, std::move(detail));
        instanceDetailFailures_.remove(key);
        Q_EMIT instanceDetailChanged(key);
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing below may run without the object, since both the registry and the maps are reached
    // through it.
    if (!self)
        co_return;
    // A failure from a connection since replaced is dropped; one without a version happened before
    // the connection was registered and is still reported.
    if (failure && (!version || connections_.connectionVersion(server.id) == version)) {
        connections_.recordFailure(failure, server);
        // The guest's page says why its detail is missing, rather than
        // showing an empty snapshot list as if there were none.
        if (!isCancellation(failure) && !stop.stop_requested() && connections_.isCurrent(server)
            && !isPVEValidationError(failure, Validation::targetChanged)) {
            const QString key = detailKey(server.id, instance.id);
            instanceDetailFailures_.insert(key, pveLoadFailureMessage(failure));
            Q_EMIT instanceDetailChanged(key);
        }
    }
}

} // namespace tw
