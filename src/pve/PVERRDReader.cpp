#include "pve/PVERRDReader.h"

#include "foundation/Async.h"
#include "foundation/Logging.h"
#include "foundation/RequestLimit.h"
#include "pve/PVEClient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <coroutine>

namespace tw {

namespace {

using Validation = PVEConnectionValidationError::Case;

// Resumes a coroutine of the UI thread from the application's event loop.
void resumeOnApplicationThread(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

} // namespace

// One read: what the caller's thread hands over and what comes back.
struct PVERRDReader::Job {
    QUuid cluster;
    PVETransferTarget target;
    std::vector<PVERRDReadPlan::Read> reads;
    // Requested by the caller's stop, the end of the client's session, a
    // failed check or the reader's end; thread-safe.
    std::stop_source stop;

    struct Answer {
        size_t index = 0;
        std::optional<std::vector<RRDDataPoint>> points;
        std::exception_ptr decodeFailure;
    };
    struct Taken {
        std::vector<Answer> answers;
        bool ended = false;
        std::exception_ptr failure;
    };

    // The reader's thread delivers, the caller's thread takes.
    void deliver(Answer answer)
    {
        std::lock_guard lock(mutex);
        pending.push_back(std::move(answer));
        wakeIfReady();
    }
    void end(std::exception_ptr failure)
    {
        std::lock_guard lock(mutex);
        ended = true;
        endFailure = std::move(failure);
        wakeIfReady();
    }
    Taken take()
    {
        std::lock_guard lock(mutex);
        return Taken{std::exchange(pending, {}), ended, endFailure};
    }

    // Ready once a batch is full or the read ended.
    struct BatchAwaiter {
        Job* job;
        bool await_ready() const
        {
            std::lock_guard lock(job->mutex);
            return job->isReady();
        }
        bool await_suspend(std::coroutine_handle<> handle)
        {
            std::lock_guard lock(job->mutex);
            if (job->isReady())
                return false;
            job->waiter = handle;
            return true;
        }
        void await_resume() const noexcept {}
    };

private:
    bool isReady() const { return ended || pending.size() >= batchSize; }
    void wakeIfReady()
    {
        if (waiter && isReady())
            resumeOnApplicationThread(std::exchange(waiter, nullptr));
    }

    std::mutex mutex;
    std::vector<Answer> pending;
    bool ended = false;
    std::exception_ptr endFailure;
    std::coroutine_handle<> waiter;
};

struct PVERRDReader::Worker {
    explicit Worker(int limit) : requestLimit(limit) {}

    std::shared_ptr<RequestLimit> limitFor(const QUuid& cluster)
    {
        std::lock_guard lock(mutex);
        auto& slot = limits[cluster];
        if (!slot)
            slot = std::make_shared<RequestLimit>(requestLimit);
        return slot;
    }

    const int requestLimit;
    // Lives on the reader's thread; receives the work posted there.
    QObject* context = nullptr;
    QThread* thread = nullptr;

    // Shared with the caller's thread.
    mutable std::mutex mutex;
    std::map<QUuid, std::shared_ptr<RequestLimit>> limits;
    std::vector<std::weak_ptr<Job>> jobs;
    // The reader is going: no read starts any more.
    bool closed = false;

    // The reader's thread only.
    int running = 0;
    bool stopping = false;
};

namespace {

// One request of a read, within the cluster's bound: the body of a 2xx answer.
QCoro::Task<QByteArray> limitedTransfer(std::shared_ptr<RequestLimit> limit,
                                        std::shared_ptr<PVETransferSession> session, PVETransferTarget target,
                                        PVEEndpoint endpoint, std::stop_token stop)
{
    auto acquiring = limit->acquire();
    auto slot = co_await acquiring;
    throwIfCancelled(stop);
    const QUrl url = pveAPIURL(target.baseURL, endpoint.path());
    if (url.isEmpty())
        throw PVEError::connectionFailed(QStringLiteral("Invalid URL"));
    QNetworkRequest request = pveTransferRequest(url);
    if (!target.credentialHeader.isEmpty())
        request.setRawHeader(target.credentialHeader, target.credentialValue);
    QCoro::Task<PVETransferResponse> performing =
        performPVETransfer(std::move(session), std::move(request), endpoint.method(), std::nullopt,
                           PVEClient::apiByteLimit, PVEClient::requestTimeout, stop);
    PVETransferResponse response = co_await std::move(performing);
    if (response.status < 200 || response.status > 299)
        throw response.failure();
    co_return std::move(response.body);
}

// Runs on the reader's thread. A few lanes take the reads in order (each
// node, then its running guests) and keep the cluster's bound busy; a series
// of a thousand guests never has a thousand requests waiting at once. A
// node's read that fails stops the lanes; a guest's only leaves a gap.
QCoro::Task<> runJob(std::shared_ptr<PVERRDReader::Worker> worker, std::shared_ptr<PVERRDReader::Job> job)
{
    ++worker->running;
    const std::shared_ptr<RequestLimit> limit = worker->limitFor(job->cluster);
    const PVETransferTarget& target = job->target;
    const std::shared_ptr<PVETransferSession> session = PVETransferSession::make(
        nullptr, target.expectedHost, target.expectedPort, target.allowsSelfSigned, target.pin);

    std::stop_source group;
    std::stop_callback forward(job->stop.get_token(), [&group] { group.request_stop(); });
    std::exception_ptr firstFailure;
    size_t next = 0;
    auto lane = [&]() -> QCoro::Task<> {
        while (next < job->reads.size() && !group.stop_requested()) {
            const size_t index = next++;
            const PVERRDReadPlan::Read& read = job->reads[index];
            auto outcome = co_await settled(limitedTransfer(limit, session, target, read.endpoint, group.get_token()));
            if (outcome.value) {
                PVERRDReader::Job::Answer answer;
                answer.index = index;
                try {
                    answer.points = PVERRDReadPlan::decodeAnswer(read, *outcome.value);
                } catch (...) {
                    answer.decodeFailure = std::current_exception();
                }
                job->deliver(std::move(answer));
            } else if (read.isNode && !firstFailure) {
                firstFailure = outcome.failure;
                group.request_stop();
            }
        }
    };
    std::vector<QCoro::Task<>> lanes;
    const size_t laneCount = std::min<size_t>(static_cast<size_t>(worker->requestLimit), job->reads.size());
    lanes.reserve(laneCount);
    for (size_t index = 0; index < laneCount; ++index)
        lanes.push_back(lane());
    for (auto& running : lanes)
        co_await running;
    session->end();
    job->end(firstFailure);
    if (--worker->running == 0 && worker->stopping)
        worker->thread->quit();
}

} // namespace

PVERRDReader::PVERRDReader(int requestLimit) : worker_(std::make_shared<Worker>(requestLimit)) {}

PVERRDReader::~PVERRDReader()
{
    if (!thread_)
        return;
    {
        std::lock_guard lock(worker_->mutex);
        worker_->closed = true;
        for (const auto& weak : worker_->jobs)
            if (auto job = weak.lock())
                job->stop.request_stop();
    }
    // The thread ends once the stopped reads have let their requests go.
    QMetaObject::invokeMethod(
        worker_->context,
        [worker = worker_] {
            worker->stopping = true;
            if (worker->running == 0)
                worker->thread->quit();
        },
        Qt::QueuedConnection);
    if (!thread_->wait(QDeadlineTimer(10000))) {
        qCWarning(lcPve) << "Series reads did not end in time; their thread is ended";
        thread_->quit();
        thread_->wait();
    }
    delete worker_->context;
    worker_->context = nullptr;
}

void PVERRDReader::ensureThread()
{
    if (thread_)
        return;
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("pve-series"));
    worker_->context = new QObject;
    worker_->context->moveToThread(thread_.get());
    worker_->thread = thread_.get();
    thread_->start();
}

int PVERRDReader::peakRequests(const QUuid& cluster) const
{
    std::lock_guard lock(worker_->mutex);
    auto found = worker_->limits.find(cluster);
    return found == worker_->limits.end() ? 0 : found->second->peak();
}

QCoro::Task<PVERRDReader::Answers> PVERRDReader::read(QUuid cluster, PVETransferTarget target,
                                                      std::vector<PVERRDReadPlan::Read> reads, Check check,
                                                      std::stop_token stop)
{
    // The reader may go while this waits: past the first wait only the
    // worker's shared state is used.
    ensureThread();
    const std::shared_ptr<Worker> worker = worker_;
    const std::stop_token sessionEnded = target.sessionEnded;
    const auto throwIfSessionEnded = [&sessionEnded] {
        if (sessionEnded.stop_requested())
            throw PVEConnectionValidationError(Validation::targetChanged);
    };
    throwIfSessionEnded();
    QCoro::Task<> before = check(stop);
    co_await std::move(before);
    throwIfSessionEnded();

    const size_t count = reads.size();
    auto job = std::make_shared<Job>();
    job->cluster = cluster;
    job->target = std::move(target);
    job->reads = std::move(reads);
    {
        std::lock_guard lock(worker->mutex);
        if (worker->closed)
            throw CancellationError();
        std::erase_if(worker->jobs, [](const std::weak_ptr<Job>& weak) { return weak.expired(); });
        worker->jobs.push_back(job);
        QMetaObject::invokeMethod(
            worker->context, [worker, job] { runJob(worker, job); }, Qt::QueuedConnection);
    }
    std::stop_callback onStop(stop, [job] { job->stop.request_stop(); });
    std::stop_callback onSessionEnd(sessionEnded, [job] { job->stop.request_stop(); });

    Answers answers(count);
    std::vector<std::exception_ptr> decodeFailures(count);
    std::exception_ptr checkFailure;
    std::exception_ptr transferFailure;
    for (;;) {
        Job::BatchAwaiter waiting{job.get()};
        co_await waiting;
        Job::Taken taken = job->take();
        for (Job::Answer& answer : taken.answers) {
            answers[answer.index] = std::move(answer.points);
            decodeFailures[answer.index] = std::move(answer.decodeFailure);
        }
        // Every batch is checked as each answer was: the server, its
        // credential and the client are still the ones the read began with.
        if (!checkFailure && !job->stop.stop_requested()) {
            try {
                QCoro::Task<> after = check(stop);
                co_await std::move(after);
            } catch (...) {
                checkFailure = std::current_exception();
                job->stop.request_stop();
            }
        }
        if (taken.ended) {
            transferFailure = taken.failure;
            break;
        }
    }
    throwIfSessionEnded();
    if (checkFailure)
        std::rethrow_exception(checkFailure);
    if (transferFailure)
        std::rethrow_exception(transferFailure);
    throwIfCancelled(stop);
    for (const std::exception_ptr& failure : decodeFailures)
        if (failure)
            std::rethrow_exception(failure);
    co_return answers;
}

} // namespace tw
