/*
 * Ends a live session in a fixed order: background task, read registration, runtime, then the
 * journal's open turns. The first two happen before any wait, in the same step that takes the
 * session out of live_; the other two are awaited one after the other.
 */
#include "ai/agent/AIOpsAgentSessionCoordinator.h"

#include "ai/agent/AIOpsUnixReadToolService.h"
#include "ai/agent/HarnessSessionJournal.h"
#include "foundation/Async.h"

namespace tw {

AIOpsAgentSessionCoordinator::AIOpsAgentSessionCoordinator(
    std::shared_ptr<HarnessSessionJournal> journal, AIOpsUnixReadToolService& readService,
    std::shared_ptr<AIOpsAgentRuntimeProviding> runtimeProvider, std::chrono::milliseconds turnTimeout,
    std::chrono::milliseconds runtimePollInterval, std::function<void(const HarnessTurnHandle&)> onTurnStarted)
    : journal_(std::move(journal)), readService_(readService), runtimeProvider_(std::move(runtimeProvider)),
      turnTimeout_(turnTimeout), runtimePollInterval_(runtimePollInterval), onTurnStarted_(std::move(onTurnStarted))
{
}

QCoro::Task<void> AIOpsAgentSessionCoordinator::stop()
{
    if (!live_) {
        if (isStarting_)
            cancelBeforeLive_ = true;
        co_return;
    }
    // Taken out before the first wait: a stop arriving meanwhile finds no
    // live session.
    const std::unique_ptr<LiveSession> session = std::move(live_);
    // This only signals the task; nothing here waits for it to finish.
    if (session->idleMonitor)
        session->idleMonitor->request_stop();
    unregisterRuntimeSession(session->runtimeSessionID);

    const std::shared_ptr<AIOpsAgentRuntime> runtime = session->runtime;
    if (runtime) {
        auto shutdown = runtime->shutdown();
        // A failed shutdown is held as a result instead of thrown, so the journal's turns are
        // still closed.
        co_await settled(std::move(shutdown));
    }
    // The journal blocks on the disk, so its turns are closed on a worker.
    const std::shared_ptr<HarnessSessionJournal> journal = journal_;
    if (journal) {
        // The job holds its own reference to the journal, which keeps it alive on the worker.
        auto close = [journal] { journal->closeOpenTurns(); };
        auto closing = runOnWorker(std::move(close));
        co_await settled(std::move(closing));
    }
}

void AIOpsAgentSessionCoordinator::unregisterRuntimeSession(const QString& runtimeSessionID)
{
    // An id other than the registered one leaves the current registration alone, and a second call
    // for the same id does nothing.
    if (!registeredRuntimeSessionID_ || *registeredRuntimeSessionID_ != runtimeSessionID)
        return;
    registeredRuntimeSessionID_.reset();
    readService_.registrations().erase(runtimeSessionID);
    readService_.active().shutdown(runtimeSessionID);
}

} // namespace tw
