/*
 * Runs the agent runtime as a child process and speaks JSON-RPC 2.0 with it, one message per line,
 * over the child's standard input and output. Requests are queued as frames, written without
 * blocking from the client's thread and parked in pending_ until a reply, a timeout, a
 * cancellation or a stop settles them. A detached thread reads the output and posts each chunk to
 * the client's thread, where lines become replies or notifications for the stream. Client state is
 * touched on that one thread; the reader link is the part shared with others. A client launches
 * once: start() must succeed before prompt(), and after a stop nothing can be sent again.
 */
#include "ai/agent/HarnessSDKClient.h"

#include "ai/agent/HarnessSDKWire.h"
#include "foundation/StoppableSleep.h"

#include <QFile>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tw {

using harness::WireMessage;
using harness::WireRequest;

namespace {

// The longest deadline a request timer keeps; longer timeouts are clamped
// (about 31 years, far inside the clock's range).
constexpr double longestRequestTimeoutSeconds = 1.0e9;

// Gives a pidfd, which keeps naming this one child even after its number is reused. Where the
// system call is not known at build time it fails with ENOSYS, and launch() then kills the child
// and throws, so no runtime ever runs without a handle.
int openProcessHandle(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    errno = ENOSYS;
    return -1;
#endif
}

// Resetting the variable to -1 makes a second call on it do nothing, which lets closeAll in
// launch() run over descriptors that were never opened.
void closeQuietly(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// write(2) without letting a reader that has gone raise SIGPIPE in this
// process: the signal is blocked for the call and a SIGPIPE it caused is
// taken back before the mask is restored.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t length)
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    ::sigpending(&pendingBefore);
    // A SIGPIPE that was pending before the call belongs to somebody else, so it must be left
    // pending and not be consumed below.
    const bool alreadyPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    const ssize_t written = ::write(fd, data, length);
    // The calls after the write may change errno, and flushWrites() decides between retry, wait
    // and failure by it, so it is saved here and put back last.
    const int error = errno;
    if (written < 0 && error == EPIPE && !alreadyPending) {
        // A zero timeout makes sigtimedwait poll: it takes the pending signal and returns at once.
        // Unblocking the signal before this would deliver it and, by default, end the process.
        const timespec none{};
        while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

std::optional<QString> stringMember(const JSONValue& object, const char* name)
{
    if (const auto value = object.member(QString::fromLatin1(name)))
        return value->asString();
    return std::nullopt;
}

} // namespace

namespace detail {

// The child and its process handle. Signals go through the handle only; the
// handle stays valid (and harmless) after the child has been reaped.
struct HarnessSDKChild {
    pid_t pid = -1;
    int handle = -1;
    bool reaped = false;

    HarnessSDKChild(pid_t processID, int processHandle) : pid(processID), handle(processHandle) {}
    HarnessSDKChild(const HarnessSDKChild&) = delete;
    HarnessSDKChild& operator=(const HarnessSDKChild&) = delete;
    ~HarnessSDKChild()
    {
        // Called for its side effect: a child that has ended is reaped before the handle needed
        // for waiting on it is closed.
        running();
        closeQuietly(handle);
    }

    // Reaps the child when it has ended.
    bool running()
    {
        // Once reaped, the child cannot be waited for again, so the result is remembered and the
        // answer stays false.
        if (reaped)
            return false;
        // Must start zeroed: with WNOHANG, waitid also returns 0 when the child has not ended, and
        // only si_pid still being 0 tells that case from a reaped child.
        siginfo_t info{};
        const int result = ::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), id_t(handle), &info, WEXITED | WNOHANG);
        if (result == 0 && info.si_pid == 0)
            return true;
        // An interrupted wait says nothing about the child, so it counts as running and the next
        // poll decides. Other errors count as ended, which keeps the stop loops from waiting on a
        // child that cannot be observed.
        if (result < 0 && errno == EINTR)
            return true;
        reaped = true;
        return false;
    }

    void signal(int number) const
    {
#ifdef SYS_pidfd_send_signal
        ::syscall(SYS_pidfd_send_signal, handle, number, nullptr, 0);
#else
        Q_UNUSED(number);
#endif
    }
};

// What the reader threads share with the client. `context` is null once the
// client has gone; it is read and cleared under the lock, so nothing is
// posted to a context being destroyed.
struct HarnessSDKReaderLink {
    std::mutex mutex;
    QObject* context = nullptr;
    HarnessSDKClient* client = nullptr;

    // Runs `job` on the client's thread while the client exists; false when
    // it has gone.
    template <class Job>
    bool post(Job job)
    {
        std::lock_guard guard(mutex);
        if (!context)
            return false;
        // Queued even when the caller is on the client's thread, so the job starts from the event
        // loop after the lock is released. A job may therefore call post() itself without
        // deadlock, and jobs from one thread keep their order.
        QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
        return true;
    }
};

// One request awaiting its outcome, which holds either an error or a result. Whoever settles it
// first takes it out of pending_, so a late reply, timer or cancellation no longer finds it and it
// is finished once.
struct HarnessSDKPendingRequest {
    struct Outcome {
        std::exception_ptr error;
        std::optional<JSONValue> result;
    };
    QString method;
    std::shared_ptr<Completion<Outcome>> done = Completion<Outcome>::make();

    void fail(std::exception_ptr error) const { done->finish(Outcome{std::move(error), std::nullopt}); }
    void succeed(JSONValue result) const { done->finish(Outcome{nullptr, std::move(result)}); }
};

} // namespace detail

// The output reader: hands each chunk to the client's thread and waits until
// it has been handled, so chunks are taken one at a time and in order; after
// the client has gone it drains the pipe to its end.
class HarnessSDKOutputReader {
public:
    // Waiting for each chunk to be handled is also the back-pressure: while the client withholds
    // its signal nothing more is read, the pipe fills, and the runtime blocks in its own writes
    // instead of growing a buffer here.
    static void run(std::shared_ptr<detail::HarnessSDKReaderLink> link, int fd)
    {
        QByteArray buffer(64 * 1024, Qt::Uninitialized);
        for (;;) {
            const ssize_t count = ::read(fd, buffer.data(), size_t(buffer.size()));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            QByteArray chunk(buffer.constData(), qsizetype(count));
            auto handled = std::make_shared<std::promise<void>>();
            std::future<void> waiting = handled->get_future();
            const bool posted = link->post([link, chunk = std::move(chunk), handled] {
                link->client->handleOutput(chunk, [handled] { handled->set_value(); });
            });
            // A job dropped with its context breaks the promise, which ends
            // the wait as well.
            if (posted)
                waiting.wait();
        }
        ::close(fd);
        // The end of the output counts as the end of the runtime. Because earlier chunks were
        // waited for, the lines already received are handled before this stop begins.
        link->post([link] { link->client->startStopInBackground(); });
    }

    static void drain(int fd)
    {
        char buffer[16 * 1024];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
        }
        ::close(fd);
    }
};

HarnessSDKClient::HarnessSDKClient(HarnessSDKConfiguration configuration)
    : configuration_(std::move(configuration)), context_(std::make_unique<QObject>()),
      readerLink_(std::make_shared<detail::HarnessSDKReaderLink>())
{
    readerLink_->context = context_.get();
    readerLink_->client = this;
}

HarnessSDKClient::~HarnessSDKClient()
{
    // Comes first, so that coroutines resumed by the settling below already see the client as gone
    // and do not touch its members.
    weak_.invalidate();
    {
        std::lock_guard guard(readerLink_->mutex);
        readerLink_->context = nullptr;
        readerLink_->client = nullptr;
    }
    // Callers still waiting learn that the client is gone; the child is left
    // to its owner's earlier stop (its standard input closes with us).
    for (auto& [id, pending] : std::exchange(pending_, {}))
        pending->fail(std::make_exception_ptr(HarnessSDKError::closed()));
    for (const auto& waiter : std::exchange(stopWaiters_, {}))
        waiter->finish();
    timers_.clear();
    stdinNotifier_ = nullptr;
    // Destroys the request timers and the write notifier, which are children of the context. The
    // map and pointer cleared above only borrowed them.
    context_.reset();
    if (!stdinClosed_)
        closeQuietly(stdinFd_);
}

bool HarnessSDKClient::childRunning() const { return process_ && process_->running(); }

// Turns false as soon as a stop begins, even though the child may live on until it obeys SIGTERM
// or is killed.
bool HarnessSDKClient::isRunning() const { return !closed_ && childRunning(); }

std::optional<qint64> HarnessSDKClient::processID() const
{
    if (!process_)
        return std::nullopt;
    return qint64(process_->pid);
}

void HarnessSDKClient::launch()
{
    const HarnessSDKConfiguration& config = configuration_;
    if (!config.executableURL.isLocalFile() || !config.workingDirectory.isLocalFile())
        throw std::system_error(EINVAL, std::generic_category(), "the agent runtime needs local file locations");

    const QByteArray program = QFile::encodeName(config.executableURL.toLocalFile());
    const QByteArray directory = QFile::encodeName(config.workingDirectory.toLocalFile());
    std::vector<QByteArray> argumentBytes{program};
    for (const QString& argument : config.arguments)
        argumentBytes.push_back(argument.toUtf8());
    // The argv pointers borrow from argumentBytes, as envp does from environmentBytes, so they are
    // taken once those vectors are complete, and the vectors must outlive the spawn. The program
    // path itself is argv[0].
    std::vector<char*> argv;
    for (QByteArray& argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> environmentBytes;
    // The child gets exactly these entries and inherits nothing from this process. A name holding
    // '=' is refused because the child would split it elsewhere: name "A=B" with value "C" gives
    // "A=B=C", read as A with value "B=C". A NUL would cut the entry short.
    for (const auto& [name, value] : config.environment) {
        if (name.isEmpty() || name.contains(QLatin1Char('=')) || name.contains(QChar(0)) || value.contains(QChar(0)))
            throw std::system_error(EINVAL, std::generic_category(), "invalid environment entry for the agent runtime");
        environmentBytes.push_back(name.toUtf8() + '=' + value.toUtf8());
    }
    std::vector<char*> envp;
    for (QByteArray& entry : environmentBytes)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* fd : {&input[0], &input[1], &output[0], &output[1], &errors[0], &errors[1]})
            closeQuietly(*fd);
    };
    // Close-on-exec keeps these ends out of other children started meanwhile. A stray copy of the
    // input's write end would stop the runtime from seeing end of file when closeInput() closes
    // ours.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
        const int error = errno;
        closeAll();
        throw std::system_error(error, std::generic_category(), "cannot make the agent runtime's pipes");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: the pipe ends are first copied onto descriptors 0 to 2, and only then is
    // everything from 3 upwards closed, the originals included.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, directory.constData());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals survive an exec. The child starts with an empty mask and default
    // actions, so the SIGTERM that stopProcess() sends is not held back by settings inherited from
    // this process.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number directly, so errno is not consulted here.
    if (spawned != 0) {
        closeAll();
        throw std::system_error(spawned, std::generic_category(), "cannot start the agent runtime");
    }
    const int handle = openProcessHandle(pid);
    if (handle < 0) {
        const int error = errno;
        // Not reaped yet, so this id is still our child's.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        closeAll();
        throw std::system_error(error, std::generic_category(), "cannot hold the agent runtime's process handle");
    }
    // The parent must drop the child's ends. If it kept the write ends of output and errors, the
    // reader threads would never reach end of file after the child exits.
    closeQuietly(input[0]);
    closeQuietly(output[1]);
    closeQuietly(errors[1]);

    process_ = std::make_shared<detail::HarnessSDKChild>(pid, handle);
    stdinFd_ = input[1];
    ::fcntl(stdinFd_, F_SETFL, ::fcntl(stdinFd_, F_GETFL) | O_NONBLOCK);
    stdinNotifier_ = new QSocketNotifier(qintptr(stdinFd_), QSocketNotifier::Write, context_.get());
    // An empty pipe is nearly always writable, so an enabled notifier would fire without pause.
    // flushWrites() turns it on only while a frame is waiting for room.
    stdinNotifier_->setEnabled(false);
    QObject::connect(stdinNotifier_, &QSocketNotifier::activated, context_.get(), [this] { flushWrites(); });

    // Both threads are detached and own the descriptor they are given, closing it themselves. The
    // error output is read and thrown away, so that a full pipe cannot block the runtime.
    std::thread(&HarnessSDKOutputReader::run, readerLink_, output[0]).detach();
    std::thread(&HarnessSDKOutputReader::drain, errors[0]).detach();
}

QCoro::Task<HarnessSDKServerInfo> HarnessSDKClient::start()
{
    // Repeated calls after a successful handshake return the stored identity. If launch() was
    // reached and the handshake then failed, process_ stays set and a further call throws closed,
    // as there is no relaunch.
    if (serverInfo_)
        co_return HarnessSDKServerInfo(*serverInfo_);
    if (process_ || closed_)
        throw HarnessSDKError::closed();
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(configuration_.requestTimeout > 0))
        throw HarnessSDKError::invalidResponse(QString::fromLatin1(HarnessSDKError::requestTimeoutMustBePositive));
    launch();

    const WeakRef<HarnessSDKClient> self = weak_.ref();
    JSONValue::Object params;
    params.emplace(QStringLiteral("cwd"), JSONValue::string(configuration_.workingDirectory.toLocalFile()));
    params.emplace(QStringLiteral("provider"), JSONValue::string(configuration_.provider));
    params.emplace(QStringLiteral("model"), JSONValue::string(configuration_.model));
    auto handshake = request(QStringLiteral("initialize"), JSONValue::object(std::move(params)));
    Settled<JSONValue> answer = co_await settled(std::move(handshake));
    self.throwIfGone();
    // Whatever made the handshake fail, the child is stopped completely before the caller sees the
    // error, so a failed start leaves no half-opened session behind.
    if (answer.failure) {
        auto stopping = stopProcess();
        co_await std::move(stopping);
        std::rethrow_exception(answer.failure);
    }

    std::optional<HarnessSDKServerInfo> identity;
    if (const auto info = answer.value->member(QStringLiteral("serverInfo")); info && info->isObject()) {
        const auto name = stringMember(*info, "name");
        const auto version = stringMember(*info, "version");
        if (name && version && *name == QLatin1String(harnessSDKRuntimeName))
            identity = HarnessSDKServerInfo{*name, *version};
    }
    if (!identity) {
        auto stopping = stopProcess();
        co_await std::move(stopping);
        throw HarnessSDKError::invalidResponse(QString::fromLatin1(HarnessSDKError::initializeServerIdentity));
    }
    self->serverInfo_ = identity;
    co_return HarnessSDKServerInfo(*identity);
}

QCoro::Task<JSONValue> HarnessSDKClient::request(QString method, JSONValue params, std::stop_token stop)
{
    if (closed_ || !process_)
        throw HarnessSDKError::closed();
    const std::int64_t id = nextID_++;
    WireRequest wire;
    wire.id = id;
    wire.method = method;
    wire.params = std::move(params);
    QByteArray frame = wire.frame();

    auto pending = std::make_shared<Pending>();
    pending->method = method;
    const auto done = pending->done;
    // Registered before the stop callback is installed: if stop was already requested, the
    // callback runs inside its constructor, and the cancellation it posts must find this id.
    pending_.emplace(id, pending);

    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (stop.stop_possible()) {
        // May run on whichever thread requests the stop, so it touches no client state and only
        // posts. It captures the link, not the client, which may be gone by then.
        std::function<void()> cancel = [link = readerLink_, id] {
            link->post([link, id] { link->client->cancelRequest(id); });
        };
        onStop.emplace(stop, std::move(cancel));
    }
    const double seconds = std::min(configuration_.requestTimeout, longestRequestTimeoutSeconds);
    armTimer(id, method,
             std::chrono::steady_clock::now()
                 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
    writeQueue_.emplace_back(id, std::move(frame));
    flushWrites();

    // Waits on the shared completion rather than on a member. Nothing after this point uses the
    // client, so the request can still report closed when the destructor settles it.
    Completion<Pending::Outcome>::Awaiter waiting{done};
    Pending::Outcome outcome = co_await waiting;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.result);
}

QCoro::Task<QString> HarnessSDKClient::prompt(QString sessionID, QString text, std::stop_token stop)
{
    if (!serverInfo_ || closed_)
        throw HarnessSDKError::closed();
    JSONValue::Object block;
    block.emplace(QStringLiteral("type"), JSONValue::string(QStringLiteral("text")));
    block.emplace(QStringLiteral("text"), JSONValue::string(std::move(text)));
    JSONValue::Object params;
    params.emplace(QStringLiteral("sessionId"), JSONValue::string(std::move(sessionID)));
    params.emplace(QStringLiteral("contentBlocks"), JSONValue::array({JSONValue::object(std::move(block))}));

    const WeakRef<HarnessSDKClient> self = weak_.ref();
    auto sending = request(QStringLiteral("session/prompt"), JSONValue::object(std::move(params)), std::move(stop));
    const JSONValue result = co_await std::move(sending);
    // A reply without a string messageId means the runtime breaks the protocol, so the whole
    // connection is stopped before the error is thrown, not just this prompt.
    if (auto messageID = stringMember(result, "messageId"); messageID && result.isObject())
        co_return *messageID;
    self.throwIfGone();
    auto stopping = self->stopProcess();
    co_await std::move(stopping);
    throw HarnessSDKError::invalidResponse(QString::fromLatin1(HarnessSDKError::promptMessageID));
}

QCoro::Task<void> HarnessSDKClient::shutdown()
{
    const WeakRef<HarnessSDKClient> self = weak_.ref();
    if (process_ && !closed_) {
        auto farewell = request(QStringLiteral("shutdown"), JSONValue::object());
        // The outcome is ignored on purpose: a refused, failed or timed-out farewell still leads
        // to the stop below. If a timeout has already stopped the runtime, that stop only waits
        // for it or returns.
        co_await settled(std::move(farewell));
        if (!self)
            co_return;
    }
    auto stopping = self->stopProcess();
    co_await std::move(stopping);
}

QCoro::Task<void> HarnessSDKClient::stop()
{
    auto stopping = stopProcess();
    co_await std::move(stopping);
}

void HarnessSDKClient::startStopInBackground()
{
    // The task runs on by itself; it checks that the client exists after
    // each pause.
    [[maybe_unused]] auto stopping = stopProcess();
}

QCoro::Task<void> HarnessSDKClient::stopProcess()
{
    // A stop is already under way or done. Later callers join it, returning only when the first
    // one has finished, and do not signal the child again.
    if (closed_) {
        if (!stopFinished_) {
            auto finished = Completion<void>::make();
            stopWaiters_.push_back(finished);
            Completion<void>::Awaiter waiting{finished};
            co_await waiting;
        }
        co_return;
    }
    // Set before the first suspension, so new requests are refused at once, output still arriving
    // is discarded and a second stop takes the branch above.
    closed_ = true;
    const WeakRef<HarnessSDKClient> self = weak_.ref();
    closeInput();

    // The child is kept by this frame, so its handle outlives the client if
    // need be.
    const std::shared_ptr<detail::HarnessSDKChild> child = process_;
    if (child && child->running()) {
        // Closing the input already asked the child to leave; SIGTERM presses it, and SIGKILL
        // follows if it is still there after pausesAfterTerminate pauses. Each running() call also
        // reaps, so the loops end soon after the exit.
        child->signal(SIGTERM);
        for (int pause = 0; pause < pausesAfterTerminate && child->running(); ++pause)
            co_await sleepUnlessStopped(exitPause, {});
        if (child->running()) {
            child->signal(SIGKILL);
            for (int pause = 0; pause < pausesAfterKill && child->running(); ++pause)
                co_await sleepUnlessStopped(exitPause, {});
        }
    }
    if (!self)
        co_return;
    // Requests are failed only after the child has ended or the pauses have run out, so a caller
    // that sees closed does not race a runtime that is still being stopped.
    self->failAll(std::make_exception_ptr(HarnessSDKError::closed()));
    self->producer_.finish();
    self->stopFinished_ = true;
    for (const auto& waiter : std::exchange(self->stopWaiters_, {}))
        waiter->finish();
}

void HarnessSDKClient::closeInput()
{
    // Disabled before the descriptor is closed, because its number can be reused for something
    // unrelated.
    if (stdinNotifier_) {
        stdinNotifier_->setEnabled(false);
        stdinNotifier_->deleteLater();
        stdinNotifier_ = nullptr;
    }
    writeQueue_.clear();
    writeOffset_ = 0;
    if (stdinFd_ >= 0 && !stdinClosed_) {
        ::close(stdinFd_);
        // stdinFd_ keeps its old number, so this flag is what keeps flushWrites() from writing to
        // it and the destructor from closing it twice.
        stdinClosed_ = true;
    }
}

void HarnessSDKClient::flushWrites()
{
    while (!writeQueue_.empty() && !stdinClosed_ && stdinFd_ >= 0) {
        const auto& [id, frame] = writeQueue_.front();
        const ssize_t written = writeWithoutSigpipe(stdinFd_, frame.constData() + writeOffset_,
                                                    size_t(frame.size() - writeOffset_));
        if (written > 0) {
            // A pipe may take only part of a frame. If 60 of 100 bytes go out, the frame stays in
            // front with writeOffset_ at 60 and the next write sends the remaining 40, so frames
            // never interleave.
            writeOffset_ += written;
            if (writeOffset_ == frame.size()) {
                writeQueue_.pop_front();
                writeOffset_ = 0;
            }
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stdinNotifier_)
                stdinNotifier_->setEnabled(true);
            return;
        }
        // Copied because id refers into the front of the queue, which writeFailed() clears.
        const std::int64_t failedID = id;
        writeFailed(failedID);
        return;
    }
    if (stdinNotifier_)
        stdinNotifier_->setEnabled(false);
}

// Only the request whose frame could not be written fails here; the others fail in the stop that
// follows. The id may have been settled already, and the connection is stopped even then.
void HarnessSDKClient::writeFailed(std::int64_t id)
{
    writeQueue_.clear();
    writeOffset_ = 0;
    if (stdinNotifier_)
        stdinNotifier_->setEnabled(false);
    if (const auto found = pending_.find(id); found != pending_.end()) {
        const auto pending = found->second;
        pending_.erase(found);
        if (const auto timer = timers_.find(id); timer != timers_.end()) {
            delete timer->second;
            timers_.erase(timer);
        }
        pending->fail(std::make_exception_ptr(HarnessSDKError::closed()));
    }
    // The stop runs as a task of its own, after the request has failed.
    readerLink_->post([link = readerLink_] { link->client->startStopInBackground(); });
}

void HarnessSDKClient::armTimer(std::int64_t id, const QString& method, std::chrono::steady_clock::time_point deadline)
{
    // Rounded up, so that the timer does not fire a fraction of a millisecond early. QTimer takes
    // an int of milliseconds, about 24.8 days at most; a longer timeout fires at that limit, finds
    // the deadline still ahead and is armed again.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto interval = std::clamp<std::chrono::milliseconds::rep>(remaining.count(), 0,
                                                                     std::numeric_limits<int>::max());
    QTimer*& slot = timers_[id];
    if (!slot) {
        slot = new QTimer(context_.get());
        slot->setSingleShot(true);
        slot->setTimerType(Qt::PreciseTimer);
        QObject::connect(slot, &QTimer::timeout, context_.get(), [this, id, method, deadline] {
            if (std::chrono::steady_clock::now() < deadline && pending_.contains(id))
                armTimer(id, method, deadline);
            else
                expireRequest(id, method);
        });
    }
    slot->start(int(interval));
}

void HarnessSDKClient::expireRequest(std::int64_t id, const QString& method)
{
    const auto found = pending_.find(id);
    if (found == pending_.end())
        return;
    const auto pending = found->second;
    pending_.erase(found);
    if (const auto timer = timers_.find(id); timer != timers_.end()) {
        // Deleted later because this runs inside that timer's own timeout signal.
        timer->second->deleteLater();
        timers_.erase(timer);
    }
    // Every other pending request fails with closed before this one fails.
    auto expire = [](HarnessSDKClient* client, std::shared_ptr<Pending> expired, QString name) -> QCoro::Task<void> {
        auto stopping = client->stopProcess();
        co_await std::move(stopping);
        expired->fail(std::make_exception_ptr(HarnessSDKError::timedOut(name)));
    };
    // The coroutine starts at once, so closed_ is set before this returns. With requests 1 and 2
    // open and 1 expiring, 2 fails with closed during the stop and 1 then with timedOut. The
    // lambda captures nothing; its arguments live in the coroutine's frame.
    [[maybe_unused]] auto task = expire(this, pending, method);
}

void HarnessSDKClient::cancelRequest(std::int64_t id)
{
    const auto found = pending_.find(id);
    if (found == pending_.end())
        return;
    const auto pending = found->second;
    // Taken out before the stop, since failAll() would otherwise settle it with closed and the
    // caller would not see the cancellation.
    pending_.erase(found);
    if (const auto timer = timers_.find(id); timer != timers_.end()) {
        delete timer->second;
        timers_.erase(timer);
    }
    auto cancel = [](HarnessSDKClient* client, std::shared_ptr<Pending> cancelled) -> QCoro::Task<void> {
        auto stopping = client->stopProcess();
        co_await std::move(stopping);
        cancelled->fail(std::make_exception_ptr(CancellationError()));
    };
    [[maybe_unused]] auto task = cancel(this, pending);
}

void HarnessSDKClient::failAll(const std::exception_ptr& error)
{
    // Both maps are emptied before anything is settled, so code resumed by a failure cannot change
    // a map being walked.
    for (auto& [id, timer] : std::exchange(timers_, {}))
        delete timer;
    for (auto& [id, pending] : std::exchange(pending_, {}))
        pending->fail(error);
}

void HarnessSDKClient::failConnection(const char* text)
{
    // Must precede the stop, whose own failAll() reports closed; this way the waiting requests
    // learn the actual protocol error.
    failAll(std::make_exception_ptr(HarnessSDKError::invalidResponse(QString::fromLatin1(text))));
    startStopInBackground();
}

void HarnessSDKClient::handleOutput(const QByteArray& chunk, std::function<void()> handled)
{
    // Output after a stop is discarded but still acknowledged, or the reader would stay blocked
    // and no longer empty the pipe.
    if (closed_) {
        handled();
        return;
    }
    inputBuffer_.append(chunk);
    outputHandled_ = std::move(handled);
    processInput();
}

void HarnessSDKClient::processInput()
{
    const auto release = [this] {
        if (auto handled = std::exchange(outputHandled_, {}))
            handled();
    };
    // Start moves past each handled line and the buffer is cut once at the end. With "A\nB\nC" it
    // goes 0, 2, 4, and "C" stays for the next chunk to complete.
    qsizetype start = 0;
    while (!closed_) {
        const qsizetype end = inputBuffer_.indexOf('\n', start);
        if (end < 0)
            break;
        const qsizetype length = end - start;
        if (length > harness::maximumFrameBytes) {
            failConnection(HarnessSDKError::frameTooLarge);
            release();
            return;
        }
        // Checked before every line, whether or not it holds a notification. If the stream is
        // still full after the deferred turn, the line is handled anyway; a reply passes, while a
        // notification is dropped by yield and fails the connection.
        if (producer_.bufferedCount() < HarnessSDKNotificationStream::capacity) {
            deferredAtFullStream_ = false;
        } else if (producer_.hasConsumer() && !deferredAtFullStream_) {
            // The consumer resumes from the event loop: give it one turn
            // before a full stream counts as a consumer that fell behind.
            deferredAtFullStream_ = true;
            // Handled lines are removed because the later call starts again at 0. The
            // acknowledgement is withheld too, so no new chunk arrives in between.
            inputBuffer_.remove(0, start);
            QTimer::singleShot(0, context_.get(), [this] { processInput(); });
            return;
        }
        if (length > 0)
            handleFrame(inputBuffer_.mid(start, length));
        start = end + 1;
    }
    if (!closed_) {
        inputBuffer_.remove(0, start);
        // An unfinished line over the limit fails without waiting for its line feed, which keeps
        // the buffer bounded when none ever comes.
        if (inputBuffer_.size() > harness::maximumFrameBytes)
            failConnection(HarnessSDKError::frameTooLarge);
    }
    release();
}

void HarnessSDKClient::handleFrame(const QByteArray& frame)
{
    WireMessage message;
    try {
        message = WireMessage::decode(frame);
    } catch (const std::exception&) {
        failConnection(HarnessSDKError::invalidFrame);
        return;
    }
    if (message.jsonrpc != QLatin1String("2.0")) {
        failConnection(HarnessSDKError::invalidFrame);
        return;
    }
    // A message without an id is a notification. Those lacking a method or params, or with a
    // method other than the two forwarded here, are ignored and do not fail the connection.
    if (!message.id) {
        if (!message.method || !message.params)
            return;
        if (*message.method != QLatin1String(harnessSDKSessionEventMethod)
            && *message.method != QLatin1String(harnessSDKSessionStatusMethod))
            return;
        HarnessSDKNotification notification;
        notification.method = *message.method;
        notification.sessionID = stringMember(*message.params, "sessionId");
        notification.status = stringMember(*message.params, "status");
        notification.event = message.params->member(QStringLiteral("event"));
        if (producer_.yield(std::move(notification)) == HarnessSDKNotificationStream::YieldResult::dropped)
            failConnection(HarnessSDKError::notificationBufferOverflow);
        return;
    }
    const auto found = pending_.find(*message.id);
    // An id that is not waiting, such as one settled earlier, is ignored.
    if (found == pending_.end())
        return;
    const auto pending = found->second;
    pending_.erase(found);
    if (const auto timer = timers_.find(*message.id); timer != timers_.end()) {
        delete timer->second;
        timers_.erase(timer);
    }
    // An error wins over a result if both are present. A reply with neither fails just this
    // request and leaves the connection open.
    if (message.error)
        pending->fail(std::make_exception_ptr(HarnessSDKError::remote(message.error->code, message.error->message)));
    else if (!message.result)
        pending->fail(std::make_exception_ptr(
            HarnessSDKError::invalidResponse(QString::fromLatin1(HarnessSDKError::missingResult))));
    else
        pending->succeed(std::move(*message.result));
}

} // namespace tw
