#include "ssh/SSHSessionPool.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Logging.h"
#include "ssh/SSHClientConnection.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHDeadlineWatchdog.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHMarkerProtocol.h"
#include "ssh/TrustedHostKeyValidator.h"

#include <QCoroFuture>
#include <QFutureInterface>

#include <algorithm>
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

SSHDeadline deadlineAfter(SSHClock::time_point start, double seconds)
{
    if (!(seconds > 0))
        return start;
    const double capped = std::min(seconds, 365.0 * 24 * 3600);
    return start + std::chrono::duration_cast<SSHClock::duration>(std::chrono::duration<double>(capped));
}

// The outcome of one command; the first decision wins.
struct JobState {
    std::mutex mutex;
    bool decided = false;
    QString value;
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

struct Job {
    QString command;
    std::optional<QString> inputLine;
    SSHDeadline deadline;
    std::shared_ptr<JobState> state;
};

// A reused connection that failed while a channel was being opened: nothing
// ran, so the command may go to a fresh connection.
struct ChannelNotOpened {
    std::exception_ptr error;
};

[[noreturn]] void throwSessionRefused()
{
    throw NativeSSHClient::Error::commandFailed(localized("SSH 服务器拒绝创建交互会话。"));
}

void openChannel(SSHClientConnection& connection, SSHDeadline deadline, SSHClientConnection::ChannelEvents events)
{
    bool opened = false;
    try {
        opened = connection.openSession(deadline, std::move(events));
    } catch (const SSHConnectionError& failure) {
        if (failure.kind() == SSHConnectionError::Kind::timeout)
            throw;
        throw ChannelNotOpened{std::current_exception()};
    }
    if (!opened)
        throwSessionRefused();
}

// Writes all bytes, waiting for the remote window when it is full.
void writeAll(SSHClientConnection& connection, const QByteArray& bytes, SSHDeadline deadline)
{
    const char* data = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    while (left > 0) {
        const std::size_t written = connection.write(data, left);
        data += written;
        left -= written;
        if (left > 0 && !connection.pump(deadline))
            throw NativeSSHClient::Error::timeout();
    }
}

QString runPlainCommand(SSHClientConnection& connection, const QString& command, SSHDeadline deadline)
{
    QByteArray standardOutput;
    QByteArray standardError;
    std::optional<int> exitStatus;
    qint64 received = 0;
    bool tooLarge = false;
    SSHClientConnection::ChannelEvents events;
    events.data = [&](const char* data, std::size_t length, bool isStderr) {
        received += qint64(length);
        if (received > NativeSSHClient::runOutputLimit) {
            tooLarge = true;
            return;
        }
        (isStderr ? standardError : standardOutput).append(data, qsizetype(length));
    };
    events.exitStatus = [&](int status) { exitStatus = status; };
    openChannel(connection, deadline, std::move(events));
    if (!connection.requestExec(command.toUtf8(), deadline))
        throw NativeSSHClient::Error::commandFailed(localized("SSH 服务器拒绝执行命令。"));
    connection.enterEventMode();
    while (!connection.channelClosed() && !tooLarge) {
        if (!connection.pump(deadline))
            throw NativeSSHClient::Error::timeout();
    }
    if (tooLarge) {
        throw NativeSSHClient::Error::commandFailed(
            localized("远端输出超过 %lld MiB 上限，已停止读取，执行结果未知。",
                      {NativeSSHClient::runOutputLimit / (1024 * 1024)}));
    }
    if (!exitStatus || *exitStatus != 0)
        throw NativeSSHClient::Error::commandFailed(QString::fromUtf8(standardError).trimmed());
    return QString::fromUtf8(standardOutput);
}

QString runMarkedCommand(SSHClientConnection& connection, const QString& command, const QString& inputLine,
                         SSHDeadline deadline)
{
    std::deque<QByteArray> arrived;
    SSHClientConnection::ChannelEvents events;
    events.data = [&](const char* data, std::size_t length, bool) { arrived.emplace_back(data, qsizetype(length)); };
    openChannel(connection, deadline, std::move(events));
    if (!connection.requestShell(deadline))
        throw NativeSSHClient::Error::commandFailed(localized("SSH 服务器拒绝启动 Shell。"));

    const CommandMarkers markers = CommandMarkers::make(makeRunIdentifier());
    const QString script = wrapScriptWithStdinLine(command, markers.ready, markers.exit, markers.standardError);
    MarkedShellCollector collector(markers, NativeSSHClient::runOutputLimit);
    connection.enterEventMode();
    writeAll(connection, launchLine(script), deadline);
    for (;;) {
        while (!arrived.empty() && !collector.isFinished()) {
            const QByteArray chunk = std::move(arrived.front());
            arrived.pop_front();
            if (collector.feed(chunk) == MarkedShellCollector::Step::writeInput)
                writeAll(connection, (inputLine + QLatin1Char('\n')).toUtf8(), deadline);
        }
        if (collector.isFinished())
            break;
        if (connection.channelClosed()) {
            collector.finish();
            break;
        }
        if (!connection.pump(deadline))
            throw NativeSSHClient::Error::timeout();
    }
    return parseMarkedCommandOutput(collector.text(), markers, inputLine);
}

// What a failure becomes for the caller: the one-shot runner's error set.
std::exception_ptr runFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return std::current_exception();
    } catch (const NativeSSHClient::Error&) {
        return std::current_exception();
    } catch (const DesktopSSHHostTrustError&) {
        return std::current_exception();
    } catch (const SSHConnectionError& failure) {
        if (failure.kind() == SSHConnectionError::Kind::timeout)
            return std::make_exception_ptr(NativeSSHClient::Error::timeout());
        return std::make_exception_ptr(NativeSSHClient::Error::connectionFailed(failure.userMessage()));
    } catch (const tw::Error& failure) {
        return std::make_exception_ptr(NativeSSHClient::Error::connectionFailed(failure.userMessage()));
    } catch (const std::exception& failure) {
        return std::make_exception_ptr(NativeSSHClient::Error::commandFailed(QString::fromUtf8(failure.what())));
    }
}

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

// The pin check before every command: the expected key must be the pin of
// the endpoint (no key or no pin: unapproved; another pin: changed).
std::shared_ptr<const TrustedHostKeyValidator> checkPin(const HostKeyPinLookup& pins, const ServerEndpoint& endpoint,
                                                        const std::optional<QString>& expectedKey)
{
    using Case = DesktopSSHHostTrustError::Case;
    if (!pins)
        return verifyPinnedHostKey(endpoint.host, endpoint.port, expectedKey);
    if (!expectedKey)
        throw DesktopSSHHostTrustError(Case::unapproved);
    const std::optional<QString> pinned = pins(endpoint.host, endpoint.port);
    if (!pinned)
        throw DesktopSSHHostTrustError(Case::unapproved);
    const QString expected = normalizedHostKey(*expectedKey);
    if (expected != normalizedHostKey(*pinned))
        throw DesktopSSHHostTrustError(Case::changed);
    return std::make_shared<const TrustedHostKeyValidator>(expected);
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
        return !credentials.hostPublicKey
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
        SSHClientConnection::Settings settings;
        settings.host = endpoint.host;
        settings.port = quint16(endpoint.port);
        settings.username = credentials.username;
        settings.password = credentials.password;
        settings.validator = std::move(validator);
        connection_ = std::make_unique<SSHClientConnection>(std::move(settings));
        {
            std::lock_guard guard(mutex);
            handle = connection_->abortHandle();
        }
        if (job.state->isDecided())
            connection_->abortHandle()->abort();
        counters->started.fetch_add(1);
        const auto abortHandle = connection_->abortHandle();
        SSHDeadlineWatchdog::Scoped watchdog(job.deadline, [abortHandle] { abortHandle->abortForTimeout(); });
        connection_->start(job.deadline);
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
            // Every command: the expected key must still be the pin.
            auto validator = checkPin(pins, endpoint, credentials.hostPublicKey);
            bool reused = connection_ != nullptr;
            if (connection_ && !connection_->isConnected()) {
                closeConnection();
                reused = false;
            }
            for (;;) {
                if (!connection_)
                    startConnection(validator, job);
                const auto abortHandle = connection_->abortHandle();
                SSHDeadlineWatchdog::Scoped watchdog(job.deadline, [abortHandle] { abortHandle->abortForTimeout(); });
                try {
                    QString output = job.inputLine ? runMarkedCommand(*connection_, job.command, *job.inputLine,
                                                                      job.deadline)
                                                   : runPlainCommand(*connection_, job.command, job.deadline);
                    connection_->releaseChannel();
                    job.state->succeed(std::move(output));
                    return;
                } catch (const ChannelNotOpened& failure) {
                    closeConnection();
                    if (!reused)
                        std::rethrow_exception(failure.error);
                    // The server dropped the idle session: nothing ran yet.
                    reused = false;
                }
            }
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
    if (endpoint.host.isEmpty() || endpoint.port < 1 || endpoint.port > 65535 || credentials.username.isEmpty())
        throw NativeSSHClient::Error::invalidEndpoint();
    throwIfCancelled(stop);
    std::optional<QString> inputLine;
    if (input)
        inputLine = prepareInputLine(*input);

    auto state = std::make_shared<JobState>();
    const SSHDeadline deadline = deadlineAfter(SSHClock::now(), timeoutSeconds);
    Job job{std::move(command), std::move(inputLine), deadline, state};

    std::shared_ptr<Session> session;
    {
        std::lock_guard guard(mutex_);
        const Slot slot{endpoint.host.toLower(), endpoint.port, credentials.username};
        auto it = sessions_.find(slot);
        if (it != sessions_.end() && it->second->hasIdentity(endpoint, credentials) && it->second->enqueue(job)) {
            session = it->second;
        } else {
            if (it != sessions_.end())
                it->second->retire();
            session = std::make_shared<Session>();
            session->endpoint = endpoint;
            session->credentials = credentials;
            session->idleTime = options_.idleTime;
            session->pins = options_.pins;
            session->counters = counters_;
            session->enqueue(job);
            sessions_[slot] = session;
            counters_->workerStarted();
            std::thread(&Session::work, session).detach();
        }
    }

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
