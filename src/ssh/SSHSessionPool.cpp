#include "ssh/SSHSessionPool.h"

#include "foundation/Error.h"
#include "foundation/Logging.h"
#include "ssh/SSHChannelCommand.h"
#include "ssh/SSHClientConnection.h"
#include "ssh/SSHDeadlineWatchdog.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHMarkerProtocol.h"

#include <QCoroFuture>
#include <QFutureInterface>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

namespace tw {

using namespace std::chrono_literals;

// What the pool's sessions share with it (and outlive it with, while their
// threads end).
struct SSHSessionPoolCounters {
    std::atomic<std::uint64_t> started{0};
    std::atomic<int> open{0};
    std::mutex mutex;
    std::condition_variable changed;
    int runningWorkers = 0;

    void workerStarted()
    {
        std::lock_guard guard(mutex);
        ++runningWorkers;
    }
    void workerEnded()
    {
        {
            std::lock_guard guard(mutex);
            --runningWorkers;
        }
        changed.notify_all();
    }
};

namespace {

// How long a caller waits beyond its deadline for a session thread that is
// stuck where its socket cannot be shut down (a name lookup).
constexpr auto workerGrace = 2s;

// The outcome of one command; the first decision wins.
struct JobState {
    std::mutex mutex;
    bool decided = false;
    QString value;
    NativeSSHClient::BoundedOutput bounded;
    std::exception_ptr error;
    QFutureInterface<void> done;

    JobState() { done.reportStarted(); }

    bool isDecided()
    {
        std::lock_guard guard(mutex);
        return decided;
    }
    void succeed(QString text)
    {
        {
            std::lock_guard guard(mutex);
            if (decided)
                return;
            decided = true;
            value = std::move(text);
        }
        done.reportFinished();
    }
    void succeedBounded(NativeSSHClient::BoundedOutput output)
    {
        {
            std::lock_guard guard(mutex);
            if (decided)
                return;
            decided = true;
            bounded = std::move(output);
        }
        done.reportFinished();
    }
    void fail(std::exception_ptr failure)
    {
        {
            std::lock_guard guard(mutex);
            if (decided)
                return;
            decided = true;
            error = std::move(failure);
        }
        done.reportFinished();
    }
};

// A failure after which the connection may serve the next command: the
// command ran (or the server refused the channel) and the session is intact.
bool leavesConnectionUsable(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const NativeSSHClient::Error& failure) {
        return failure.value() == NativeSSHClient::Error::Case::commandFailed;
    } catch (...) {
        return false;
    }
}

// A caller's check that refused the run, told apart from the connection's
// failures.
struct SSHCheckFailed {
    std::exception_ptr error;
};

void checked(const NativeSSHClient::Checkpoint& check, const std::stop_token& stop)
{
    try {
        invokeOnMainThread(check, stop);
    } catch (...) {
        throw SSHCheckFailed{std::current_exception()};
    }
}

QString identityKey(const QString& key)
{
    try {
        return normalizedHostKey(key);
    } catch (const DesktopSSHHostTrustError&) {
        return key;
    }
}

} // namespace

struct SSHSessionPool::Job {
    QString command;
    std::optional<QString> inputLine;
    SSHDeadline deadline;
    std::shared_ptr<JobState> state;
    // Set: a bounded run of that many bytes (runBoundedCommandOnChannel).
    std::optional<qint64> boundedBytes;
    // A bounded run of an approved action: its channel's extras, and the
    // caller's main-thread check before connecting (the extras carry the one
    // on the open channel).
    std::optional<SSHActionChannelRequest> action;
    NativeSSHClient::Checkpoint checkpoint;
    std::stop_token stop;
};

struct SSHSessionPool::Session {
    ServerEndpoint endpoint;
    NativeSSHClient::Credentials credentials;
    std::chrono::milliseconds idleTime;
    HostKeyPinLookup pins;
    std::shared_ptr<SSHSessionPoolCounters> counters;

    std::mutex mutex;
    std::deque<Job> queue;
    // No idle time: the session closes once its queue is empty.
    bool retiring = false;
    // The thread has ended; the pool starts a new session for the slot.
    bool ended = false;
    std::shared_ptr<JobState> running;
    std::shared_ptr<SSHAbortHandle> handle;

    bool hasIdentity(const ServerEndpoint& otherEndpoint, const NativeSSHClient::Credentials& other) const
    {
        if (endpoint != otherEndpoint || credentials.username != other.username
            || credentials.password != other.password
            || credentials.hostPublicKey.has_value() != other.hostPublicKey.has_value())
            return false;
        // The same text is the same key; other spellings are compared in
        // their normal form.
        return !credentials.hostPublicKey || *credentials.hostPublicKey == *other.hostPublicKey
            || identityKey(*credentials.hostPublicKey) == identityKey(*other.hostPublicKey);
    }

    // Queues a job unless the session no longer takes any; wakes an idle
    // session.
    bool enqueue(Job job)
    {
        std::lock_guard guard(mutex);
        if (ended || retiring)
            return false;
        queue.push_back(std::move(job));
        if (handle)
            handle->wake();
        return true;
    }

    void retire()
    {
        std::lock_guard guard(mutex);
        retiring = true;
        if (handle)
            handle->wake();
    }

    // Retires the session, ends its connection now and fails what waits.
    void close()
    {
        std::deque<Job> waiting;
        {
            std::lock_guard guard(mutex);
            retiring = true;
            waiting.swap(queue);
            if (handle)
                handle->abort();
        }
        for (const Job& job : waiting)
            job.state->fail(std::make_exception_ptr(NativeSSHClient::Error::notConnected()));
    }

    // Ends the connection when this job is the one running on it.
    void abortIfRunning(const std::shared_ptr<JobState>& state)
    {
        std::lock_guard guard(mutex);
        if (running == state && handle)
            handle->abort();
    }

    static void work(std::shared_ptr<Session> self) { self->loop(); }

private:
    std::unique_ptr<SSHClientConnection> connection_;
    bool counted_ = false;
    SSHClock::time_point lastUsed_ = SSHClock::now();

    void closeConnection()
    {
        if (!connection_)
            return;
        {
            std::lock_guard guard(mutex);
            handle.reset();
        }
        connection_->close();
        connection_.reset();
        if (counted_)
            counters->open.fetch_sub(1);
        counted_ = false;
    }

    void loop()
    {
        for (;;) {
            std::optional<Job> job;
            {
                std::unique_lock lock(mutex);
                while (queue.empty()) {
                    const SSHDeadline idleEnd =
                        lastUsed_ + std::chrono::duration_cast<SSHClock::duration>(idleTime);
                    if (!connection_ || retiring || SSHClock::now() >= idleEnd) {
                        ended = true;
                        lock.unlock();
                        closeConnection();
                        counters->workerEnded();
                        return;
                    }
                    lock.unlock();
                    // Idle: the wait notices a connection the server closed,
                    // and wakes for a new command.
                    bool alive = false;
                    try {
                        connection_->enterEventMode();
                        connection_->pump(idleEnd);
                        alive = connection_->isConnected();
                        // Back to the set-up state: the next channel opens
                        // on a blocking session, as after a command.
                        connection_->releaseChannel();
                    } catch (...) {
                        alive = false;
                    }
                    if (!alive) {
                        qCDebug(lcSsh) << "reused SSH session closed while idle";
                        closeConnection();
                    }
                    lock.lock();
                }
                job.emplace(std::move(queue.front()));
                queue.pop_front();
                running = job->state;
            }
            runJob(*job);
            {
                std::lock_guard guard(mutex);
                running.reset();
            }
            lastUsed_ = SSHClock::now();
        }
    }

    void startConnection(std::shared_ptr<const TrustedHostKeyValidator> validator, const Job& job)
    {
        // A gated action's connection is part of its read: it has the read's
        // time, and failing it leaves the command unstarted.
        if (job.action && job.action->gate) {
            try {
                startConnection(std::move(validator), job, std::min(job.deadline, job.action->gate->deadline));
            } catch (...) {
                throw SSHGateRefused{std::current_exception()};
            }
            return;
        }
        startConnection(std::move(validator), job, job.deadline);
    }

    void startConnection(std::shared_ptr<const TrustedHostKeyValidator> validator, const Job& job,
                         SSHDeadline deadline)
    {
        connection_ = std::make_unique<SSHClientConnection>(
            connectionSettings(endpoint, credentials, std::move(validator)));
        {
            std::lock_guard guard(mutex);
            handle = connection_->abortHandle();
        }
        if (job.state->isDecided())
            connection_->abortHandle()->abort();
        counters->started.fetch_add(1);
        const auto abortHandle = connection_->abortHandle();
        SSHDeadlineWatchdog::Scoped watchdog(deadline, [abortHandle] { abortHandle->abortForTimeout(); });
        connection_->start(deadline);
        counters->open.fetch_add(1);
        counted_ = true;
    }

    void runJob(const Job& job)
    {
        if (job.state->isDecided())
            return;
        if (SSHClock::now() >= job.deadline) {
            job.state->fail(std::make_exception_ptr(NativeSSHClient::Error::timeout()));
            return;
        }
        try {
            // An action's check before any connection is opened or reused.
            checked(job.checkpoint, job.stop);
            bool reused = connection_ != nullptr;
            if (connection_ && !connection_->isConnected()) {
                closeConnection();
                reused = false;
            }
            // Every command: the expected key must still be the pin. A new
            // connection needs it before it connects; on an open one it is
            // read while the server answers the channel's open request, and
            // a failure there sends nothing on the channel.
            std::shared_ptr<const TrustedHostKeyValidator> validator;
            const std::function<void()> checkPin = [&] {
                validator = verifyPinnedHostKey(pins, endpoint.host, endpoint.port, credentials.hostPublicKey);
            };
            for (;;) {
                std::function<void()> whileOpening;
                if (!connection_) {
                    if (!validator)
                        checkPin();
                    startConnection(validator, job);
                } else if (!validator) {
                    whileOpening = checkPin;
                }
                const auto abortHandle = connection_->abortHandle();
                SSHDeadlineWatchdog::Scoped watchdog(job.deadline, [abortHandle] { abortHandle->abortForTimeout(); });
                try {
                    if (job.boundedBytes) {
                        NativeSSHClient::BoundedOutput output = job.action
                            ? runBoundedCommandOnChannel(*connection_, job.command, *job.boundedBytes, job.deadline,
                                                         *job.action, whileOpening)
                            : runBoundedCommandOnChannel(*connection_, job.command, *job.boundedBytes, job.deadline,
                                                         whileOpening);
                        // A command whose channel the server closed has ended:
                        // its output goes to the caller before the channel is
                        // freed. One cut at the byte limit still runs, and its
                        // channel is closed before the caller hears of it.
                        const bool ended = connection_->channelClosed();
                        if (!ended)
                            connection_->releaseChannel();
                        job.state->succeedBounded(std::move(output));
                        if (ended)
                            connection_->releaseChannel();
                        return;
                    }
                    QString output =
                        runCommandOnChannel(*connection_, job.command, job.inputLine, job.deadline, whileOpening);
                    connection_->releaseChannel();
                    job.state->succeed(std::move(output));
                    return;
                } catch (const SSHChannelNotOpened& failure) {
                    closeConnection();
                    if (!reused && job.action && job.action->gate)
                        throw SSHGateRefused{failure.error};
                    if (!reused)
                        std::rethrow_exception(failure.error);
                    // The server dropped the idle session: nothing ran yet.
                    reused = false;
                }
            }
        } catch (const SSHGateRefused& refused) {
            // The read before the command refused it, or did not end in
            // time: the command never started (the script ends once the
            // channel closes without "go"), and the session stays usable.
            if (connection_ && connection_->isConnected())
                connection_->releaseChannel();
            else
                closeConnection();
            std::exception_ptr error = refused.error;
            try {
                std::rethrow_exception(error);
            } catch (const SSHCheckFailed& failure) {
                error = failure.error;
            } catch (...) {
                error = runFailure(error);
            }
            job.state->fail(std::make_exception_ptr(SSHGateRefused{error}));
        } catch (const SSHCheckFailed& failure) {
            // The caller's own check refused: nothing was sent, the session
            // stays usable, and the check's error is the run's as it is.
            if (connection_ && connection_->isConnected())
                connection_->releaseChannel();
            else
                closeConnection();
            job.state->fail(failure.error);
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            const bool cancelledByCaller = job.state->isDecided();
            if (connection_ && leavesConnectionUsable(error) && connection_->isConnected())
                connection_->releaseChannel();
            else
                closeConnection();
            if (cancelledByCaller)
                return;
            try {
                std::rethrow_exception(error);
            } catch (const CancellationError&) {
                // The pool closed the session under the command.
                error = std::make_exception_ptr(NativeSSHClient::Error::notConnected());
            } catch (...) {
            }
            job.state->fail(runFailure(error));
        }
    }
};

SSHSessionPool::SSHSessionPool(Options options)
    : options_(options), counters_(std::make_shared<SSHSessionPoolCounters>())
{
}

SSHSessionPool::~SSHSessionPool()
{
    closeAll();
    std::unique_lock lock(counters_->mutex);
    counters_->changed.wait_for(lock, 5s, [this] { return counters_->runningWorkers == 0; });
}

QCoro::Task<QString> SSHSessionPool::run(QString command, ServerEndpoint endpoint,
                                         NativeSSHClient::Credentials credentials, double timeoutSeconds,
                                         std::optional<QString> input, std::stop_token stop)
{
    if (!endpointIsUsable(endpoint, credentials))
        throw NativeSSHClient::Error::invalidEndpoint();
    throwIfCancelled(stop);
    std::optional<QString> inputLine;
    if (input)
        inputLine = prepareInputLine(*input);

    auto state = std::make_shared<JobState>();
    const SSHDeadline deadline = deadlineAfter(SSHClock::now(), timeoutSeconds);
    Job job{std::move(command), std::move(inputLine), deadline, state, std::nullopt, std::nullopt, {}, {}};
    const std::shared_ptr<Session> session = enqueue(endpoint, credentials, job);

    std::stop_callback onStop(stop, [state, session] {
        state->fail(std::make_exception_ptr(CancellationError()));
        session->abortIfRunning(state);
    });
    SSHDeadlineWatchdog::Scoped lastResort(deadline + workerGrace, [state, session] {
        state->fail(std::make_exception_ptr(NativeSSHClient::Error::timeout()));
        session->abortIfRunning(state);
    });

    QFuture<void> finished = state->done.future();
    co_await finished; // a named future (see GCC 12 and co_await temporaries)

    std::exception_ptr error;
    QString output;
    {
        std::lock_guard guard(state->mutex);
        error = state->error;
        output = state->value;
    }
    if (error)
        std::rethrow_exception(error);
    co_return output;
}

QCoro::Task<NativeSSHClient::BoundedOutput> SSHSessionPool::stream(QString command, ServerEndpoint endpoint,
                                                                   NativeSSHClient::Credentials credentials,
                                                                   double timeoutSeconds, qint64 maxBytes,
                                                                   std::stop_token stop)
{
    if (!endpointIsUsable(endpoint, credentials) || maxBytes <= 0)
        throw NativeSSHClient::Error::invalidEndpoint();
    throwIfCancelled(stop);
    Job job{std::move(command), std::nullopt, deadlineAfter(SSHClock::now(), timeoutSeconds),
            std::make_shared<JobState>(), maxBytes, std::nullopt, {}, {}};
    QCoro::Task<NativeSSHClient::BoundedOutput> running =
        runBounded(std::move(endpoint), std::move(credentials), std::move(job), stop);
    co_return co_await std::move(running);
}

QCoro::Task<NativeSSHClient::BoundedOutput> SSHSessionPool::runAction(QString command, ServerEndpoint endpoint,
                                                                      NativeSSHClient::Credentials credentials,
                                                                      double timeoutSeconds, qint64 maxBytes,
                                                                      std::optional<QString> inputLine,
                                                                      NativeSSHClient::Checkpoint checkpoint,
                                                                      std::stop_token stop,
                                                                      std::optional<SSHCommandGate> gate)
{
    if (!endpointIsUsable(endpoint, credentials) || maxBytes <= 0)
        throw NativeSSHClient::Error::invalidEndpoint();
    if (inputLine && containsControlCharacter(*inputLine))
        throw NativeSSHClient::Error::invalidEndpoint();
    throwIfCancelled(stop);
    SSHActionChannelRequest action;
    action.environment.emplace_back(QByteArrayLiteral("LC_ALL"), QByteArrayLiteral("C"));
    if (inputLine)
        action.input = (*inputLine + QLatin1Char('\n')).toUtf8();
    action.beforeCommand = [checkpoint, stop] { checked(checkpoint, stop); };
    if (gate) {
        // The caller judges the read on the main thread, like its checks.
        std::function<void(const QByteArray&, const QByteArray&)> judge = std::move(gate->check);
        gate->check = [judge, stop](const QByteArray& standardOutput, const QByteArray& errorOutput) {
            if (judge)
                checked([&] { judge(standardOutput, errorOutput); }, stop);
        };
        action.gate = std::move(gate);
    }
    Job job{std::move(command), std::nullopt, deadlineAfter(SSHClock::now(), timeoutSeconds),
            std::make_shared<JobState>(), maxBytes, std::move(action), std::move(checkpoint), stop};
    QCoro::Task<NativeSSHClient::BoundedOutput> running =
        runBounded(std::move(endpoint), std::move(credentials), std::move(job), stop);
    co_return co_await std::move(running);
}

QCoro::Task<NativeSSHClient::BoundedOutput> SSHSessionPool::runBounded(ServerEndpoint endpoint,
                                                                       NativeSSHClient::Credentials credentials,
                                                                       Job job, std::stop_token stop)
{
    const std::shared_ptr<JobState> state = job.state;
    const SSHDeadline deadline = job.deadline;
    const std::shared_ptr<Session> session = enqueue(endpoint, credentials, job);
    // The queued copy is the session's; the secrets of this one go now.
    job = Job{};

    std::stop_callback onStop(stop, [state, session] {
        state->fail(std::make_exception_ptr(CancellationError()));
        session->abortIfRunning(state);
    });
    SSHDeadlineWatchdog::Scoped lastResort(deadline + workerGrace, [state, session] {
        state->fail(std::make_exception_ptr(NativeSSHClient::Error::timeout()));
        session->abortIfRunning(state);
    });

    QFuture<void> finished = state->done.future();
    co_await finished; // a named future (see GCC 12 and co_await temporaries)

    std::exception_ptr error;
    NativeSSHClient::BoundedOutput output;
    {
        std::lock_guard guard(state->mutex);
        error = state->error;
        output = state->bounded;
    }
    if (error)
        std::rethrow_exception(error);
    co_return output;
}

std::shared_ptr<SSHSessionPool::Session> SSHSessionPool::enqueue(const ServerEndpoint& endpoint,
                                                                 const NativeSSHClient::Credentials& credentials,
                                                                 const Job& job)
{
    std::lock_guard guard(mutex_);
    const Slot slot{endpoint.host.toLower(), endpoint.port, credentials.username};
    auto it = sessions_.find(slot);
    if (it != sessions_.end() && it->second->hasIdentity(endpoint, credentials) && it->second->enqueue(job))
        return it->second;
    if (it != sessions_.end())
        it->second->retire();
    auto session = std::make_shared<Session>();
    session->endpoint = endpoint;
    session->credentials = credentials;
    session->idleTime = options_.idleTime;
    session->pins = options_.pins;
    session->counters = counters_;
    session->enqueue(job);
    sessions_[slot] = session;
    counters_->workerStarted();
    std::thread(&Session::work, session).detach();
    return session;
}

void SSHSessionPool::closeSessions(const QString& host, qint64 port)
{
    std::lock_guard guard(mutex_);
    const QString lowered = host.toLower();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->first.host == lowered && it->first.port == port) {
            it->second->close();
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

void SSHSessionPool::closeAll()
{
    std::lock_guard guard(mutex_);
    for (auto& entry : sessions_)
        entry.second->close();
    sessions_.clear();
}

int SSHSessionPool::openConnectionCount() const
{
    return counters_->open.load();
}

std::uint64_t SSHSessionPool::connectionsStarted() const
{
    return counters_->started.load();
}

} // namespace tw
