/*
 * Queues writes and repository jobs and runs them one at a time on a private one-thread pool.
 * submit and run append to one deque and start drain when it is idle; drain takes a job, awaits it
 * on the worker, then calls its callbacks back on the awaiting side. The queue and flags sit in a
 * State that drain co-owns, so they outlive the writer while a job is in progress.
 */
#include "ai/conversations/AIOpsConversationStoreWriter.h"

#include "ai/conversations/AIOpsConversationRepository.h"
#include "foundation/Async.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <deque>
#include <utility>

namespace tw {

namespace {

struct Job {
    // A write (sessions present) or a repository job.
    std::optional<std::vector<AIOpsConversationSession>> sessions;
    AIDataRedactor redactor;
    std::vector<AIOpsConversationWriter::Done> done;
    std::function<void(AIOpsConversationRepository&)> work;
    // The outer optional stays empty until the job has run; the inner pointer is null when it ran
    // without throwing.
    std::shared_ptr<std::optional<std::exception_ptr>> workResult;
};

} // namespace

struct AIOpsConversationWriter::State {
    std::shared_ptr<AIOpsConversationRepository> repository;
    std::unique_ptr<QThreadPool> pool;
    std::deque<Job> queue;
    bool running = false;
    bool alive = true;
};

AIOpsConversationWriter::AIOpsConversationWriter(std::shared_ptr<AIOpsConversationRepository> repository)
    : repository_(std::move(repository)), state_(std::make_shared<State>())
{
    state_->repository = repository_;
    state_->pool = std::make_unique<QThreadPool>();
    state_->pool->setMaxThreadCount(1);
    // A negative expiry keeps the single thread alive when idle, so successive jobs run on the
    // same thread.
    state_->pool->setExpiryTimeout(-1);
}

AIOpsConversationWriter::~AIOpsConversationWriter()
{
    // Cleared before the wait, so that when drain resumes after the running job it leaves without
    // calling back.
    state_->alive = false;
    state_->queue.clear();
    state_->pool->waitForDone();
}

void AIOpsConversationWriter::submit(std::vector<AIOpsConversationSession> sessions, AIDataRedactor redactor,
                                     Done done)
{
    // A write still waiting is replaced: only the newest sessions matter,
    // and every caller learns what happened to them.
    if (!state_->queue.empty() && state_->queue.back().sessions) {
        // Only the last entry may be replaced. With write B waiting, a new write C takes its place
        // and B's callback gets C's outcome. With B and then a run job waiting, C is appended, so
        // B is still saved before that job.
        Job& waiting = state_->queue.back();
        waiting.sessions = std::move(sessions);
        waiting.redactor = std::move(redactor);
        if (done)
            waiting.done.push_back(std::move(done));
    } else {
        Job job;
        job.sessions = std::move(sessions);
        job.redactor = std::move(redactor);
        if (done)
            job.done.push_back(std::move(done));
        state_->queue.push_back(std::move(job));
    }
    if (!state_->running)
        drain(state_);
}

QCoro::Task<void> AIOpsConversationWriter::run(std::function<void(AIOpsConversationRepository&)> job)
{
    auto result = std::make_shared<std::optional<std::exception_ptr>>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> finished = promise->future();
    promise->start();
    Job entry;
    entry.work = std::move(job);
    entry.workResult = result;
    // The outcome is ignored here; a job's exception travels through workResult, which drain fills
    // before calling this.
    entry.done.push_back([promise](const Outcome&) { promise->finish(); });
    state_->queue.push_back(std::move(entry));
    if (!state_->running)
        drain(state_);
    // Nothing below touches `this`, since the writer may be destroyed during the await.
    std::weak_ptr<State> weak = state_;
    co_await finished;
    if (weak.expired() || !*result)
        throw CancellationError();
    if (**result)
        std::rethrow_exception(**result);
}

QCoro::Task<void> AIOpsConversationWriter::drain(std::shared_ptr<State> state)
{
    // Set before the first suspension, so a submit or run made meanwhile, even from a callback,
    // only queues and this loop picks it up.
    state->running = true;
    while (state->alive && !state->queue.empty()) {
        // Taken off the queue before the await, so a later submit can't replace sessions that are
        // already being written.
        Job job = std::move(state->queue.front());
        state->queue.pop_front();
        Outcome outcome;
        if (job.sessions) {
            auto write = [repository = state->repository, sessions = std::move(*job.sessions),
                          redactor = std::move(job.redactor)]() -> Outcome {
                Outcome out;
                try {
                    std::vector<AIOpsConversationSession> written = repository->save(sessions, redactor);
                    if (written != sessions)
                        out.rewritten = std::move(written);
                } catch (...) {
                    // Exceptions become data on the worker. One that escaped drain would leave
                    // running set, and no later job would start.
                    out.failure = std::current_exception();
                }
                return out;
            };
            outcome = co_await runOnWorker(std::move(write), state->pool.get());
        } else {
            auto work = [repository = state->repository, fn = std::move(job.work)]() -> Outcome {
                Outcome out;
                try {
                    fn(*repository);
                } catch (...) {
                    out.failure = std::current_exception();
                }
                return out;
            };
            const Outcome done = co_await runOnWorker(std::move(work), state->pool.get());
            *job.workResult = done.failure;
        }
        if (!state->alive)
            break;
        for (const Done& done : job.done)
            done(outcome);
    }
    state->running = false;
}

bool AIOpsConversationWriter::isBusy() const
{
    // running also covers the job drain has already taken off the queue, until its callbacks
    // return.
    return state_->running || !state_->queue.empty();
}

void AIOpsConversationWriter::flush()
{
    // Completions reach drain through this thread's event loop, so the state is checked again
    // after every round; work queued by handlers extends the wait.
    while (isBusy())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

} // namespace tw
