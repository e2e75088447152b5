#include "ssh/DesktopEmbeddedSSHTransport.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Logging.h"
#include "ssh/DesktopSSHConnectionLifetime.h"
#include "ssh/SSHClientConnection.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHDeadlineWatchdog.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHWorker.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QElapsedTimer>
#include <QFutureInterface>
#include <QMetaObject>

#include <mutex>
#include <thread>

namespace tw {

QString DesktopEmbeddedSSHError::userMessage() const
{
    switch (case_) {
    case Case::connectionFailed:
        return message_;
    case Case::notConnected:
        return localized("SSH 尚未连接。");
    case Case::invalidSessionChannel:
        return localized("SSH 服务器拒绝创建交互会话。");
    case Case::ptyRequestRejected:
        return localized("SSH 服务器拒绝分配交互式终端（PTY）。");
    case Case::shellRequestRejected:
        return localized("SSH 服务器拒绝启动 Shell。");
    }
    return {};
}

// ---------------------------------------------------------------------------
// The state one connection shares between the main thread and its worker.

struct DesktopEmbeddedSSHTransport::Session : std::enable_shared_from_this<Session> {
    // Main thread only: the transport this session belongs to; cleared when
    // the transport lets the session go, so late deliveries find no owner.
    DesktopEmbeddedSSHTransport* owner = nullptr;

    std::mutex mutex;
    // To the worker.
    QByteArray outbound;
    std::optional<TerminalGridSize> pendingSize;
    std::shared_ptr<SSHAbortHandle> handle;
    // From the worker: received output in order; the worker stops reading
    // from the connection while the backlog is paused.
    TerminalOutputBacklog inbound;
    qsizetype largestBacklog = 0;
    std::optional<TerminalTermination> termination;
    bool terminated = false;
    bool deliveryScheduled = false;
    // The outcome of the set-up.
    QFutureInterface<void> ready;
    bool setupDecided = false;
    std::exception_ptr setupFailure;

    void finishSetup(std::exception_ptr failure)
    {
        {
            std::lock_guard guard(mutex);
            if (setupDecided)
                return;
            setupDecided = true;
            setupFailure = failure;
        }
        ready.reportFinished();
    }

    void wakeWorker()
    {
        std::shared_ptr<SSHAbortHandle> target;
        {
            std::lock_guard guard(mutex);
            target = handle;
        }
        if (target)
            target->wake();
    }

    // Worker side: output and the end of the remote side, delivered on the
    // main thread in one batch per event-loop turn.
    void received(const char* data, std::size_t length)
    {
        bool schedule = false;
        {
            std::lock_guard guard(mutex);
            if (terminated)
                return;
            inbound.append(data, qsizetype(length));
            largestBacklog = std::max(largestBacklog, inbound.size());
            schedule = !std::exchange(deliveryScheduled, true);
        }
        if (schedule)
            scheduleDelivery();
    }

    void ended(TerminalTermination value)
    {
        bool schedule = false;
        {
            std::lock_guard guard(mutex);
            if (terminated)
                return;
            terminated = true;
            termination = std::move(value);
            schedule = !std::exchange(deliveryScheduled, true);
        }
        if (schedule)
            scheduleDelivery();
    }

    void scheduleDelivery()
    {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [weak = weak_from_this()] {
                if (auto session = weak.lock()) {
                    if (session->owner)
                        session->owner->deliver(session);
                }
            },
            Qt::QueuedConnection);
    }
};

namespace {

constexpr const char* shellExitedMessage = "Remote shell exited";
constexpr const char* connectionClosedMessage = "SSH connection closed";

struct SessionSettings {
    SSHClientConnection::Settings connection;
    TerminalGridSize initialSize;
    QByteArray shellCommand;
    std::chrono::milliseconds setupLimit;
};

int clampedDimension(std::int64_t value)
{
    return int(std::clamp<std::int64_t>(value, 1, 65535));
}

// Waits for the main thread's wake-up (or an abort) without reading from the
// connection.
void waitForWake(SSHAbortHandle& handle)
{
    pollfd entry{handle.wakeDescriptor(), POLLIN, 0};
    while (!handle.isAborted()) {
        const int ready = ::poll(&entry, 1, -1);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            break;
    }
    handle.drainWake();
    if (handle.isAborted())
        throw CancellationError();
}

// The worker: set-up within its limits, then the session until it ends.
void runSession(const std::shared_ptr<DesktopEmbeddedSSHTransport::Session>& session,
                const std::shared_ptr<DesktopSSHConnectionLifetime>& lifetime, const SessionSettings& settings);

} // namespace

DesktopEmbeddedSSHTransport::DesktopEmbeddedSSHTransport(ServerEndpoint endpoint,
                                                         NativeSSHClient::Credentials credentials,
                                                         NativeSSHClient::TerminalEraseMode eraseMode)
    : endpoint_(std::move(endpoint)), credentials_(std::move(credentials)), eraseMode_(eraseMode)
{
}

DesktopEmbeddedSSHTransport::~DesktopEmbeddedSSHTransport()
{
    weak_.invalidate();
    teardown();
}

QByteArray DesktopEmbeddedSSHTransport::shellCommandFor(NativeSSHClient::TerminalEraseMode eraseMode)
{
    // The embedded client cannot put terminal modes into its pseudo-terminal
    // request, and a new pseudo-terminal erases with DEL. Control-H is set
    // before the login shell starts instead: the shell is the user's own
    // login shell, started by exec through a POSIX shell (which also serves
    // users whose login shell is not a POSIX one).
    if (eraseMode == NativeSSHClient::TerminalEraseMode::delete_)
        return {};
    return QByteArrayLiteral(
        "exec /bin/sh -c 'stty erase \"^H\" 2>/dev/null; exec \"${SHELL:-/bin/sh}\" -l'");
}

bool DesktopEmbeddedSSHTransport::isConnected() const
{
    return session_ && ready_;
}

QCoro::Task<void> DesktopEmbeddedSSHTransport::connect(TerminalGridSize initialSize)
{
    if (lifetime_ || checking_)
        co_return;
    if (hasEnded())
        throw DesktopEmbeddedSSHError::notConnected();
    if (endpoint_.host.isEmpty() || endpoint_.port < 1 || endpoint_.port > 65535 || credentials_.username.isEmpty())
        throw NativeSSHClient::Error::invalidEndpoint();

    // Size changes from here on (the pin check may wait on the keyring) are
    // kept in latestSize_ and reach the shell.
    latestSize_ = initialSize;
    // The pin check reads the keyring: off the main thread. Its errors leave
    // the transport as it was.
    checking_ = true;
    const WeakRef<DesktopEmbeddedSSHTransport> self = weak_.ref();
    std::shared_ptr<const TrustedHostKeyValidator> validator;
    try {
        // Named values: GCC 12 may destroy temporaries of a co_await operand
        // twice.
        auto check = [host = endpoint_.host, port = endpoint_.port, key = credentials_.hostPublicKey] {
            return verifyPinnedHostKey(host, port, key);
        };
        QCoro::Task<std::shared_ptr<const TrustedHostKeyValidator>> task = runOnWorker(std::move(check));
        validator = co_await std::move(task);
    } catch (...) {
        if (self)
            checking_ = false;
        throw;
    }
    self.throwIfGone();
    checking_ = false;
    if (isDisconnected())
        throw CancellationError();

    didTerminate_ = false;
    ready_ = false;
    passwordRefused_ = false;
    // The pty starts with the latest size; one that changes during the set-up
    // follows once the shell runs.
    const TerminalGridSize requestedSize = latestSize_.value_or(initialSize);
    auto lifetime = std::make_shared<DesktopSSHConnectionLifetime>();
    auto session = std::make_shared<Session>();
    session->owner = this;
    session->ready.reportStarted();
    lifetime_ = lifetime;
    session_ = session;

    SessionSettings settings;
    settings.connection.host = endpoint_.host;
    settings.connection.port = quint16(endpoint_.port);
    settings.connection.username = credentials_.username;
    settings.connection.password = credentials_.password;
    settings.connection.validator = std::move(validator);
    settings.initialSize = requestedSize;
    settings.shellCommand = shellCommandFor(eraseMode_);
    settings.setupLimit = setupLimit_;
    std::thread([session, lifetime, settings] {
        nameThisThreadAsSSHWorker();
        runSession(session, lifetime, settings);
    }).detach();

    QFuture<void> ready = session->ready.future();
    co_await ready;
    self.throwIfGone();

    std::exception_ptr failure;
    {
        std::lock_guard guard(session->mutex);
        failure = session->setupFailure;
    }
    const bool superseded = session_ != session || lifetime->isRevoked() || isDisconnected();
    if (failure || superseded) {
        if (session_ == session)
            teardown();
        if (superseded)
            throw CancellationError();
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            throw;
        } catch (const DesktopEmbeddedSSHError&) {
            throw;
        } catch (const SSHConnectionError& error) {
            passwordRefused_ = error.kind() == SSHConnectionError::Kind::passwordRefused;
            throw DesktopEmbeddedSSHError::connectionFailed(error.userMessage());
        } catch (const tw::Error& error) {
            throw DesktopEmbeddedSSHError::connectionFailed(error.userMessage());
        } catch (const std::exception& error) {
            throw DesktopEmbeddedSSHError::connectionFailed(
                localized("SSH 连接失败：%@", {QString::fromUtf8(error.what())}));
        }
    }
    ready_ = true;
    // A size that changed while the shell was being set up.
    if (latestSize_ && !(*latestSize_ == requestedSize)) {
        {
            std::lock_guard guard(session->mutex);
            session->pendingSize = latestSize_;
        }
        session->wakeWorker();
    }
}

qsizetype DesktopEmbeddedSSHTransport::queuedOutputBytes() const
{
    if (!session_)
        return 0;
    std::lock_guard guard(session_->mutex);
    return session_->inbound.size();
}

qsizetype DesktopEmbeddedSSHTransport::largestQueuedOutputBytes() const
{
    if (!session_)
        return 0;
    std::lock_guard guard(session_->mutex);
    return session_->largestBacklog;
}

void DesktopEmbeddedSSHTransport::send(const QByteArray& bytes)
{
    if (!session_ || !ready_)
        throw DesktopEmbeddedSSHError::notConnected();
    if (bytes.isEmpty())
        return;
    {
        std::lock_guard guard(session_->mutex);
        if (session_->terminated)
            throw DesktopEmbeddedSSHError::notConnected();
        session_->outbound.append(bytes);
    }
    session_->wakeWorker();
}

void DesktopEmbeddedSSHTransport::resize(TerminalGridSize size)
{
    if (latestSize_ && *latestSize_ == size)
        return;
    latestSize_ = size;
    // Before the shell runs the size is only remembered; connect() sends it
    // once the shell is up.
    if (!session_ || !ready_)
        return;
    {
        std::lock_guard guard(session_->mutex);
        session_->pendingSize = size;
    }
    session_->wakeWorker();
}

void DesktopEmbeddedSSHTransport::closeTransport()
{
    teardown();
}

void DesktopEmbeddedSSHTransport::teardown()
{
    if (session_) {
        session_->owner = nullptr;
        // A connect() still waiting for the set-up returns at once.
        session_->finishSetup(std::make_exception_ptr(CancellationError()));
    }
    session_.reset();
    ready_ = false;
    if (auto lifetime = std::exchange(lifetime_, nullptr))
        lifetime->revoke();
}

void DesktopEmbeddedSSHTransport::deliver(const std::shared_ptr<Session>& session)
{
    // Output is handed over in slices for at most the delivery budget per
    // event-loop turn: a flood of output (cat of a large file) is taken in
    // as fast as the screen can, while painting, timers and input run between
    // the turns, so the window stays responsive. A pause of the worker ends
    // once the backlog is small again. The end of the remote side is reported
    // after the last byte.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QByteArray bytes;
        std::optional<TerminalTermination> termination;
        bool more = false;
        bool resumed = false;
        {
            std::lock_guard guard(session->mutex);
            bytes = session->inbound.take(TerminalOutputBacklog::deliverySlice, &resumed);
            more = !session->inbound.isEmpty();
            if (!more) {
                termination = std::exchange(session->termination, std::nullopt);
                session->deliveryScheduled = false;
            }
        }
        if (resumed)
            session->wakeWorker();
        if (session_ != session)
            return;
        if (!bytes.isEmpty()) {
            reportBytes(bytes);
            // The handler may have disconnected or dropped this transport.
            if (session->owner != this || session_ != session)
                return;
        }
        if (termination && !didTerminate_) {
            didTerminate_ = true;
            reportTermination(*termination);
            if (session->owner == this && session_ == session)
                teardown();
            return;
        }
        if (!more)
            return;
        if (clock.elapsed() >= TerminalOutputBacklog::deliveryBudget.count()) {
            TerminalOutputBacklog::scheduleNextTurn([weak = std::weak_ptr<Session>(session)] {
                if (auto next = weak.lock()) {
                    if (next->owner)
                        next->owner->deliver(next);
                }
            });
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// The worker

namespace {

void runSession(const std::shared_ptr<DesktopEmbeddedSSHTransport::Session>& session,
                const std::shared_ptr<DesktopSSHConnectionLifetime>& lifetime, const SessionSettings& settings)
{
    SSHClientConnection connection(settings.connection);
    const auto handle = connection.abortHandle();
    {
        std::lock_guard guard(session->mutex);
        session->handle = handle;
    }
    if (!lifetime->addCancellation([handle] { handle->abort(); })) {
        session->finishSetup(std::make_exception_ptr(CancellationError()));
        return;
    }

    const SSHClock::time_point started = SSHClock::now();
    const SSHDeadline setupDeadline = started + settings.setupLimit;
    const SSHDeadline tcpDeadline = std::min<SSHDeadline>(setupDeadline, started + DesktopEmbeddedSSHTransport::tcpConnectLimit);
    try {
        // The deadline also answers connect() itself, in case the worker is
        // stuck where a shut-down socket cannot reach it (a name lookup).
        SSHDeadlineWatchdog::Scoped watchdog(setupDeadline, [handle, weak = std::weak_ptr(session)] {
            handle->abortForTimeout();
            if (auto waiting = weak.lock())
                waiting->finishSetup(std::make_exception_ptr(SSHConnectionError(SSHConnectionError::Kind::timeout)));
        });
        connection.connectSocket(tcpDeadline);
        connection.handshake(setupDeadline);
        connection.verifyHostKey();
        connection.authenticate(setupDeadline);

        SSHClientConnection::ChannelEvents events;
        events.data = [&session](const char* data, std::size_t length, bool) { session->received(data, length); };
        events.exitStatus = [&session](int status) {
            session->ended(TerminalTermination{std::int32_t(status), std::nullopt,
                                               QString::fromLatin1(shellExitedMessage)});
        };
        events.exitSignal = [&session](const QString&, const QString& message) {
            session->ended(TerminalTermination{std::nullopt, std::nullopt, message});
        };
        if (!connection.openSession(setupDeadline, std::move(events)))
            throw DesktopEmbeddedSSHError::invalidSessionChannel();
        if (!connection.requestPty("xterm-256color", clampedDimension(settings.initialSize.columns),
                                   clampedDimension(settings.initialSize.rows), setupDeadline))
            throw DesktopEmbeddedSSHError::ptyRequestRejected();
        // Servers that do not accept these variables refuse them; that is fine.
        connection.requestEnv("LANG", "en_US.UTF-8", setupDeadline);
        connection.requestEnv("COLORTERM", "truecolor", setupDeadline);
        const bool shellStarted = settings.shellCommand.isEmpty()
            ? connection.requestShell(setupDeadline)
            : connection.requestExec(settings.shellCommand, setupDeadline);
        if (!shellStarted)
            throw DesktopEmbeddedSSHError::shellRequestRejected();
    } catch (...) {
        session->finishSetup(std::current_exception());
        return;
    }
    session->finishSetup(nullptr);

    QByteArray unsent;
    std::optional<TerminalGridSize> lastSize = settings.initialSize;
    try {
        connection.enterEventMode();
        for (;;) {
            std::optional<TerminalGridSize> size;
            bool paused = false;
            {
                std::lock_guard guard(session->mutex);
                unsent.append(std::exchange(session->outbound, QByteArray()));
                size = std::exchange(session->pendingSize, std::nullopt);
                paused = session->inbound.readingPaused();
            }
            if (size && !(lastSize && *lastSize == *size)) {
                lastSize = size;
                connection.changePtySize(clampedDimension(size->columns), clampedDimension(size->rows));
            }
            if (!unsent.isEmpty()) {
                const std::size_t written = connection.write(unsent.constData(), std::size_t(unsent.size()));
                unsent.remove(0, qsizetype(written));
            }
            if (connection.channelClosed()) {
                session->ended(TerminalTermination{std::nullopt, std::nullopt,
                                                   QString::fromLatin1(connectionClosedMessage)});
                break;
            }
            if (paused) {
                // The terminal is behind: nothing is read from the connection
                // (the server stops sending once its window and the socket
                // buffers are full) until the main thread has taken enough
                // and wakes this thread. Input is still written at once.
                waitForWake(*handle);
                continue;
            }
            connection.pump(std::nullopt);
        }
    } catch (const CancellationError&) {
        // disconnect(): nothing is reported.
    } catch (const SSHConnectionError&) {
        if (!handle->isAborted())
            session->ended(TerminalTermination{std::nullopt, std::nullopt, QString::fromLatin1(connectionClosedMessage)});
    } catch (const std::exception& error) {
        if (!handle->isAborted())
            session->ended(TerminalTermination{std::nullopt, std::nullopt, userMessageOf(error)});
    }
}

} // namespace

} // namespace tw
