/*
 * Drives one SSH client connection over libssh: it resolves the host, connects a socket itself,
 * does the key exchange, checks the server's key against the pin, logs in with a password, and
 * then carries one channel at a time. start() runs the login steps in order; openSession() and the
 * request calls follow in blocking mode, after which enterEventMode() hands reading over to
 * pump(), which delivers data through the channel callbacks. An SSHAbortHandle shared with other
 * threads ends or wakes the waits through a socket shutdown and an eventfd. Failures are thrown,
 * with timeout and cancellation told apart by that handle's flags. releaseChannel() readies the
 * connection for another channel, while close() ends it.
 */
#include "ssh/SSHClientConnection.h"

#include "foundation/Error.h"
#include "foundation/Logging.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHHostKey.h"
#include "ssh/TrustedHostKeyValidator.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

namespace {

// Gives poll() its timeout: 0 once less than a whole millisecond is left, otherwise the truncated
// value plus one, so that a wait does not end just before the deadline. With 2.4 ms left the count
// is 2 and the result 3. The cap of one day keeps the value within an int.
int remainingMilliseconds(SSHDeadline deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SSHClock::now()).count();
    if (left <= 0)
        return 0;
    return left > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : int(left) + 1;
}

// Owns the list from getaddrinfo(), so that each return or throw in connectSocket() frees it. The
// head stays null when resolving failed.
struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList()
    {
        if (head)
            freeaddrinfo(head);
    }
};

} // namespace

// ---------------------------------------------------------------------------
// SSHAbortHandle

SSHAbortHandle::SSHAbortHandle()
{
    // Non-blocking, so that drainWake() stops at an empty counter instead of hanging in read().
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SSHAbortHandle::~SSHAbortHandle()
{
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

// May be called from another thread while the worker waits. The flag is set before the shutdown
// and the wake-up, so a worker roused by either already finds isAborted() true.
void SSHAbortHandle::abort()
{
    std::lock_guard guard(mutex_);
    aborted_.store(true);
    // The lock is shared with attachSocket() and detachSocket(): the descriptor shut down here is
    // one that is still attached.
    if (socketFd_ >= 0)
        ::shutdown(socketFd_, SHUT_RDWR);
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // The result can be ignored: a write to the eventfd fails for lack of room only when the
        // counter is nearly full, and then the descriptor is readable anyway.
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    }
}

void SSHAbortHandle::abortForTimeout()
{
    {
        // The first reason wins: a time limit that fires after a cancellation does not turn it
        // into a timeout. The guard's scope ends before abort(), which takes the same mutex.
        std::lock_guard guard(mutex_);
        if (!aborted_.load())
            timedOut_.store(true);
    }
    abort();
}

// Ends a wait without aborting: pump() returns true and its caller can look at its own state
// again.
void SSHAbortHandle::wake()
{
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    }
}

void SSHAbortHandle::drainWake()
{
    std::uint64_t value = 0;
    // One read resets the counter to zero, so several wake-ups collapse into one. The next read
    // then fails, which ends the loop.
    while (wakeFd_ >= 0 && ::read(wakeFd_, &value, sizeof value) > 0) {
    }
}

// Makes the socket reachable for abort(). When the abort came first there was no descriptor to
// shut down, so it is done here and false tells the caller to give up.
bool SSHAbortHandle::attachSocket(int fd)
{
    std::lock_guard guard(mutex_);
    socketFd_ = fd;
    if (aborted_.load()) {
        ::shutdown(fd, SHUT_RDWR);
        return false;
    }
    return true;
}

void SSHAbortHandle::detachSocket()
{
    std::lock_guard guard(mutex_);
    socketFd_ = -1;
}

// ---------------------------------------------------------------------------
// Channel callbacks (worker thread, inside libssh's packet dispatch)

namespace {

int onChannelData(ssh_session, ssh_channel, void* data, uint32_t length, int isStderr, void* user)
{
    auto* events = static_cast<SSHClientConnection::ChannelEvents*>(user);
    if (events->data && length > 0)
        events->data(static_cast<const char*>(data), length, isStderr != 0);
    // Claiming the full length tells libssh that everything was consumed, even when no handler is
    // set. The buffer belongs to libssh, so a handler must copy what it wants to keep before it
    // returns.
    return int(length);
}

void onChannelExitStatus(ssh_session, ssh_channel, int status, void* user)
{
    auto* events = static_cast<SSHClientConnection::ChannelEvents*>(user);
    if (events->exitStatus)
        events->exitStatus(status);
}

void onChannelExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* message, const char*,
                         void* user)
{
    auto* events = static_cast<SSHClientConnection::ChannelEvents*>(user);
    if (events->exitSignal)
        events->exitSignal(QString::fromUtf8(signal ? signal : ""), QString::fromUtf8(message ? message : ""));
}

void onChannelEof(ssh_session, ssh_channel, void* user)
{
    auto* events = static_cast<SSHClientConnection::ChannelEvents*>(user);
    if (events->eof)
        events->eof();
}

int onWake(socket_t, int, void* user)
{
    // Without draining, the descriptor would stay readable and each later poll would return at
    // once.
    static_cast<SSHAbortHandle*>(user)->drainWake();
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// SSHClientConnection

SSHClientConnection::SSHClientConnection(Settings settings)
    : settings_(std::move(settings)), abort_(std::make_shared<SSHAbortHandle>())
{
}

SSHClientConnection::~SSHClientConnection()
{
    close();
}

namespace {

// The details of a key exchange that ended without a usable host key.
constexpr const char* kNoHostKey = "no host key";
// These two texts also identify the failure: isUnusableHostKey() compares an error's detail with
// them, so the throws in handshake() must use the same constants.
constexpr const char* kUnreadableHostKey = "unreadable host key";

// glibc's resolver reads the old shorthand forms of IPv4 addresses ("0.0.1"
// is 0.0.0.1, "127.1" is 127.0.0.1, "1" is 0.0.0.1, hexadecimal and octal
// parts too): a typing slip in an address would reach some other host. A
// host written in those forms only, which is no complete dotted quad, is
// refused as an address that does not resolve.
bool isIPv4Shorthand(const QByteArray& host)
{
    in_addr legacy{};
    in_addr strict{};
    return inet_aton(host.constData(), &legacy) != 0 && inet_pton(AF_INET, host.constData(), &strict) != 1;
}

} // namespace

QString SSHClientConnection::probeHostKeyAlgorithms()
{
    return QStringLiteral(
        "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256");
}

// For RSA the key type and the signature algorithm have different names: one "ssh-rsa" key can
// sign under all three listed here, the SHA-2 ones being preferred. For other types the key type
// itself is offered as the algorithm.
QString SSHClientConnection::hostKeyAlgorithmsFor(const QString& keyType)
{
    if (keyType == QLatin1String("ssh-rsa"))
        return QStringLiteral("rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    return keyType;
}

// Tries the resolved addresses in order under one shared deadline and keeps the first that
// connects. If none does, the error of the last one tried is thrown.
void SSHClientConnection::connectSocket(SSHDeadline deadline)
{
    if (abort_->isAborted())
        throwConnectionFailure("connect");

    AddressList addresses;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Leaves out address families for which this machine has no address configured, which would
    // only cost a failed attempt.
    hints.ai_flags = AI_ADDRCONFIG;
    const QByteArray host = settings_.host.toUtf8();
    if (isIPv4Shorthand(host))
        throw SSHConnectionError::network(SSHConnectionError::NetworkCause::hostNotFound,
                                          QStringLiteral("not a complete IPv4 address: %1").arg(settings_.host));
    const QByteArray service = QByteArray::number(settings_.port);
    const int resolved = getaddrinfo(host.constData(), service.constData(), &hints, &addresses.head);
    if (resolved != 0) {
        // Saved at once, since later calls may overwrite errno; the resolver uses it for its
        // system error result.
        const int systemError = errno;
        if (abort_->isAborted())
            throwConnectionFailure("resolve");
        throw SSHConnectionError::fromResolverError(resolved, systemError);
    }

    int lastError = ECONNREFUSED;
    for (addrinfo* address = addresses.head; address != nullptr; address = address->ai_next) {
        // Non-blocking during the connect, so that the wait happens in poll() below, where the
        // deadline and an abort can end it. Close-on-exec keeps the socket out of programs this
        // process starts.
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int result = ::connect(fd, address->ai_addr, address->ai_addrlen);
        // EINPROGRESS means the connect has begun and its outcome is still to come. Any other
        // error rules out this address only.
        if (result != 0 && errno != EINPROGRESS) {
            lastError = errno;
            ::close(fd);
            continue;
        }
        if (result != 0) {
            for (;;) {
                pollfd entries[2] = {{fd, POLLOUT, 0}, {abort_->wakeDescriptor(), POLLIN, 0}};
                const int ready = ::poll(entries, 2, remainingMilliseconds(deadline));
                if (ready < 0 && errno == EINTR)
                    continue;
                // Looked at before the poll result, so that a cancellation is reported as such
                // even if the time ran out in the same wait.
                if (abort_->isAborted()) {
                    ::close(fd);
                    throwConnectionFailure("connect");
                }
                // Ends the whole attempt and not just this address, since the others share the
                // deadline.
                if (ready == 0) {
                    ::close(fd);
                    throw SSHConnectionError(SSHConnectionError::Kind::timeout);
                }
                // A plain wake() is no reason to stop: the wait resumes with the time that is
                // left, unless the socket reported something in the same poll.
                if (entries[1].revents != 0) {
                    abort_->drainWake();
                    if (entries[0].revents == 0)
                        continue;
                }
                break;
            }
            // Being writable only says that the connect has finished. Whether it worked is in
            // SO_ERROR, for example ECONNREFUSED, and then the next address gets its turn.
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            if (error != 0) {
                lastError = error;
                ::close(fd);
                continue;
            }
        }
        // libssh expects a blocking socket and polls it itself.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        // Without TCP_NODELAY every small packet waits for a delayed ACK.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Stored before attachSocket() can refuse, so that close() still finds and closes the
        // descriptor after the throw.
        socketFd_ = fd;
        // Device and inode identify this very socket, where the descriptor number alone may be
        // reused; descriptorIsOwnSocket() compares them.
        struct stat identity {};
        if (::fstat(fd, &identity) == 0) {
            socketDevice_ = identity.st_dev;
            socketInode_ = identity.st_ino;
        }
        if (!abort_->attachSocket(fd))
            throwConnectionFailure("connect");
        return;
    }
    // If the time ran out while the addresses failed, timeout is reported in place of the last
    // address's error.
    if (SSHClock::now() >= deadline)
        throw SSHConnectionError(SSHConnectionError::Kind::timeout);
    throw SSHConnectionError::fromSocketError(lastError);
}

// libssh applies its timeout to each blocking call separately, so this is called again before each
// one to pass on what is left of the common deadline. 2.5 s left becomes 2 seconds and 500000
// microseconds. The floor of 1 ms keeps a deadline already past from giving a zero or negative
// timeout.
void SSHClientConnection::applyTimeout(SSHDeadline deadline)
{
    if (!session_)
        return;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SSHClock::now()).count();
    if (left < 1000)
        left = 1000;
    long seconds = long(left / 1000000);
    long micros = long(left % 1000000);
    if (seconds == 0 && micros == 0)
        micros = 1000;
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &micros);
}

// Needs the socket from connectSocket(). Returns the server's key in normalized form without
// judging it, which is left to verifyHostKey(). The session is stored in the member at once, so
// after a throw close() frees it.
QString SSHClientConnection::handshake(SSHDeadline deadline)
{
    session_ = ssh_new();
    if (!session_)
        throw SSHConnectionError(SSHConnectionError::Kind::handshakeFailure, QStringLiteral("out of memory"));

    // No configuration file may redirect the host or run a command, and no
    // known_hosts file is consulted: the pin decides.
    int off = 0;
    int on = 1;
    int verbosity = SSH_LOG_NOLOG;
    // Has to be set before ssh_connect(), which otherwise reads the SSH configuration files.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    const QByteArray host = settings_.host.toUtf8();
    ssh_options_set(session_, SSH_OPTIONS_HOST, host.constData());
    const QByteArray user = settings_.username.toUtf8();
    if (!user.isEmpty())
        ssh_options_set(session_, SSH_OPTIONS_USER, user.constData());
    unsigned int port = settings_.port;
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // libssh's own host key check is off, so start() must keep verifyHostKey() between handshake()
    // and authenticate().
    ssh_options_set(session_, SSH_OPTIONS_STRICTHOSTKEYCHECK, &off);
    ssh_options_set(session_, SSH_OPTIONS_NODELAY, &on);
    ssh_options_set(session_, SSH_OPTIONS_PUBKEY_AUTH, &off);
    ssh_options_set(session_, SSH_OPTIONS_KBDINT_AUTH, &off);
    ssh_options_set(session_, SSH_OPTIONS_GSSAPI_AUTH, &off);
    ssh_options_set(session_, SSH_OPTIONS_IDENTITY_AGENT, "");
    QString algorithms = settings_.hostKeyAlgorithms;
    // An explicit list wins, then the type of the pinned key, then the probe list. Asking for the
    // pinned type matters because a server with several keys might otherwise present one that
    // cannot match the pin.
    if (algorithms.isEmpty())
        algorithms = settings_.validator ? hostKeyAlgorithmsFor(settings_.validator->keyType())
                                         : probeHostKeyAlgorithms();
    const QByteArray algorithmList = algorithms.toLatin1();
    if (ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, algorithmList.constData()) != SSH_OK)
        throw SSHConnectionError(SSHConnectionError::Kind::handshakeFailure,
                                 QStringLiteral("unsupported host key algorithm %1").arg(algorithms));
    // The same ciphers libssh offers by default, the AES-GCM ones first:
    // with the processor's AES instructions they cost both ends far less
    // per byte than ChaCha20-Poly1305, which matters for the SSH server
    // (one process per connection) on bulk transfers.
    static constexpr const char* ciphers = "aes128-gcm@openssh.com,aes256-gcm@openssh.com,"
                                           "chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, ciphers);
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    // With a descriptor set, libssh uses this connected socket instead of opening its own.
    socket_t fd = socketFd_;
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);

    applyTimeout(deadline);
    if (ssh_connect(session_) != SSH_OK)
        throwHandshakeFailure();

    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK || key == nullptr)
        throw SSHConnectionError(SSHConnectionError::Kind::handshakeFailure, QString::fromLatin1(kNoHostKey));
    char* encoded = nullptr;
    const int exported = ssh_pki_export_pubkey_base64(key, &encoded);
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    // Takes the form "ssh-ed25519 <base64>". It stays empty if the export failed or the type has
    // no name.
    QString line;
    if (exported == SSH_OK && encoded && type)
        line = QString::fromLatin1(type) + QLatin1Char(' ') + QString::fromLatin1(encoded);
    if (encoded)
        ssh_string_free_char(encoded);
    // The key and its text are freed before normalizedHostKey(), which may throw.
    ssh_key_free(key);
    try {
        presentedKey_ = normalizedHostKey(line);
    } catch (const DesktopSSHHostTrustError&) {
        throw SSHConnectionError(SSHConnectionError::Kind::handshakeFailure, QString::fromLatin1(kUnreadableHostKey));
    }
    return presentedKey_;
}

// Tells a server that presented no usable key from other handshake failures, by the kind together
// with the exact detail text.
bool SSHClientConnection::isUnusableHostKey(const SSHConnectionError& error)
{
    return error.kind() == SSHConnectionError::Kind::handshakeFailure
        && (error.detail() == QLatin1String(kNoHostKey) || error.detail() == QLatin1String(kUnreadableHostKey));
}

void SSHClientConnection::verifyHostKey()
{
    // Nothing is sent to the server before this check has passed.
    if (!settings_.validator)
        throw TerminalHostKeyError(TerminalHostKeyError::Kind::missingKnownHost);
    settings_.validator->validate(presentedKey_);
}

void SSHClientConnection::authenticate(SSHDeadline deadline)
{
    applyTimeout(deadline);
    // The "none" attempt comes first because the server's answer to it carries the methods that
    // ssh_userauth_list() returns. A server that accepts it needs no password.
    int result = ssh_userauth_none(session_, nullptr);
    if (result == SSH_AUTH_SUCCESS)
        return;
    if (result == SSH_AUTH_AGAIN)
        throwAuthenticationTimeout();
    if (result == SSH_AUTH_ERROR)
        throwConnectionFailure("auth");
    // A bit mask of methods. Without the password bit the password is not sent at all.
    const int methods = ssh_userauth_list(session_, nullptr);
    if ((methods & SSH_AUTH_METHOD_PASSWORD) == 0)
        throw SSHConnectionError(SSHConnectionError::Kind::unspecified,
                                 QStringLiteral("the server offers no password authentication"));
    // The password is offered once; a refusal is final.
    applyTimeout(deadline);
    const QByteArray password = settings_.password.toUtf8();
    result = ssh_userauth_password(session_, nullptr, password.constData());
    if (result == SSH_AUTH_SUCCESS)
        return;
    if (result == SSH_AUTH_AGAIN)
        throwAuthenticationTimeout();
    if (result == SSH_AUTH_ERROR)
        throwConnectionFailure("auth");
    if (result == SSH_AUTH_DENIED)
        throw SSHConnectionError(SSHConnectionError::Kind::passwordRefused, QStringLiteral("password refused"));
    // Reached, for instance, when the server took the password but demands a further method, which
    // is not supported here.
    throw SSHConnectionError(SSHConnectionError::Kind::unspecified, QStringLiteral("partial authentication"));
}

// The order matters: the password may leave only after the key was verified. All steps share one
// deadline and throw on failure, leaving the cleanup to close().
void SSHClientConnection::start(SSHDeadline deadline)
{
    connectSocket(deadline);
    handshake(deadline);
    verifyHostKey();
    authenticate(deadline);
}

// Returns true when the channel is open and false when the server refused it but the connection
// still works; all else throws. Needs a finished start() and blocking mode, and a previous channel
// must have been released first.
bool SSHClientConnection::openSession(SSHDeadline deadline, ChannelEvents events,
                                      const std::function<void()>& whileOpening)
{
    // Kept in a member because libssh holds a pointer to it as userdata for as long as the
    // callbacks are registered.
    events_ = std::move(events);
    channel_ = ssh_channel_new(session_);
    if (!channel_)
        throwConnectionFailure("channel");
    callbacks_ = std::make_unique<ssh_channel_callbacks_struct>();
    // Callbacks not set below stay null, which libssh takes as absent. ssh_callbacks_init() then
    // records the struct's size, which libssh needs to know the fields are there.
    std::memset(callbacks_.get(), 0, sizeof(ssh_channel_callbacks_struct));
    callbacks_->userdata = &events_;
    callbacks_->channel_data_function = onChannelData;
    callbacks_->channel_exit_status_function = onChannelExitStatus;
    callbacks_->channel_exit_signal_function = onChannelExitSignal;
    callbacks_->channel_eof_function = onChannelEof;
    ssh_callbacks_init(callbacks_.get());
    ssh_set_channel_callbacks(channel_, callbacks_.get());
    // Wraps the caller's handler so that channelEofReceived() works even if none was given. The
    // flag is set first, so the handler already sees it.
    events_.eof = [this, next = std::move(events_.eof)] {
        channelEof_ = true;
        if (next)
            next();
    };

    applyTimeout(deadline);
    int result = SSH_ERROR;
    if (!whileOpening) {
        result = ssh_channel_open_session(channel_);
    } else {
        // Without blocking, the call sends the request and returns at once;
        // called again in blocking mode, it waits for the answer.
        ssh_set_blocking(session_, 0);
        result = ssh_channel_open_session(channel_);
        ssh_set_blocking(session_, 1);
        // The step is skipped when the request could not even be sent; the error is then handled
        // below.
        if (result == SSH_AGAIN || result == SSH_OK) {
            try {
                whileOpening();
            } catch (...) {
                // The open request is still unanswered, so the session is in the middle of an
                // exchange. From here on isConnected() is false, which keeps the connection from
                // being taken for reusable.
                unusable_ = true;
                throw;
            }
            if (result == SSH_AGAIN) {
                // Renewed because whileOpening() has used up part of the time.
                applyTimeout(deadline);
                result = ssh_channel_open_session(channel_);
            }
            // The end of a connection the server dropped during the step may
            // arrive right behind its answer: a look at what has arrived,
            // without waiting, tells before anything is sent on the channel.
            if (result == SSH_OK && (ssh_channel_poll_timeout(channel_, 0, 0) == SSH_ERROR || !isConnected()))
                throwConnectionFailure("channel");
        }
    }
    if (result == SSH_OK)
        return true;
    // The session is back in blocking mode here, so "again" means that the time ran out.
    if (result == SSH_AGAIN)
        throw SSHConnectionError(SSHConnectionError::Kind::timeout);
    // Only an explicit denial on a live connection counts as the server's refusal. A lost or
    // aborted connection can fail the same call and must throw instead.
    if (!abort_->isAborted() && ssh_is_connected(session_) && ssh_get_error_code(session_) == SSH_REQUEST_DENIED)
        return false;
    throwConnectionFailure("channel");
}

namespace {

// Sorts the result of a channel request: true when granted, false when it failed on a connection
// that still lives, which is taken as a refusal, and a throw for timeout, abort or a lost
// connection. Meant for blocking mode, where "again" stands for time run out.
bool requestOutcome(int result, ssh_session session, const SSHClientConnection& connection)
{
    if (result == SSH_OK)
        return true;
    if (result == SSH_AGAIN)
        throw SSHConnectionError(SSHConnectionError::Kind::timeout);
    if (!connection.abortHandle()->isAborted() && ssh_is_connected(session))
        return false;
    connection.throwConnectionFailure("request");
}

} // namespace

// A channel takes either one exec or one shell request, so a second command needs a new channel.
// The command is passed as a C string and ends at its first zero byte.
bool SSHClientConnection::requestExec(const QByteArray& command, SSHDeadline deadline)
{
    applyTimeout(deadline);
    return requestOutcome(ssh_channel_request_exec(channel_, command.constData()), session_, *this);
}

bool SSHClientConnection::requestShell(SSHDeadline deadline)
{
    applyTimeout(deadline);
    return requestOutcome(ssh_channel_request_shell(channel_), session_, *this);
}

bool SSHClientConnection::requestPty(const QByteArray& terminal, int columns, int rows, SSHDeadline deadline)
{
    applyTimeout(deadline);
    return requestOutcome(ssh_channel_request_pty_size(channel_, terminal.constData(), columns, rows), session_,
                          *this);
}

// Like requestPty(), this has to come before the exec or shell request to affect the program
// started. False just means that the server did not accept the variable.
bool SSHClientConnection::requestEnv(const QByteArray& name, const QByteArray& value, SSHDeadline deadline)
{
    applyTimeout(deadline);
    return requestOutcome(ssh_channel_request_env(channel_, name.constData(), value.constData()), session_, *this);
}

// Switches from blocking calls to the event loop that pump() drives. Channel requests must be done
// before: in non-blocking mode they may answer "again" at once, which requestOutcome() would
// report as a timeout. Calling it twice does nothing more.
void SSHClientConnection::enterEventMode()
{
    if (eventMode_)
        return;
    ssh_set_blocking(session_, 0);
    event_ = ssh_event_new();
    if (!event_)
        throwConnectionFailure("event");
    if (ssh_event_add_session(event_, session_) != SSH_OK)
        throwConnectionFailure("event");
    // Lets abort() and wake() on another thread end a poll that waits for the server.
    if (ssh_event_add_fd(event_, abort_->wakeDescriptor(), POLLIN, onWake, abort_.get()) != SSH_OK)
        throwConnectionFailure("event");
    eventMode_ = true;
}

// Waits once for traffic or a wake-up and runs the callbacks for what arrived. False means that
// the deadline passed; true only that something may have changed, so callers loop and check their
// own condition. Without a deadline it waits indefinitely. Needs enterEventMode() first.
bool SSHClientConnection::pump(std::optional<SSHDeadline> deadline)
{
    if (abort_->isAborted())
        throwConnectionFailure("read");
    int timeout = -1;
    if (deadline) {
        timeout = remainingMilliseconds(*deadline);
        if (timeout == 0)
            return false;
    }
    const int result = ssh_event_dopoll(event_, timeout);
    // Checked again because an abort is one of the things that end the poll, and its reason takes
    // precedence over the library's error.
    if (abort_->isAborted())
        throwConnectionFailure("read");
    if (result == SSH_ERROR) {
        // A server may drop the connection right after closing the channel. The command's run is
        // complete then, so this is a normal end.
        if (channel_ && ssh_channel_is_closed(channel_))
            return true;
        throwConnectionFailure("read");
    }
    if (result == SSH_AGAIN && deadline && SSHClock::now() >= *deadline)
        return false;
    // The connection ended while the channel was still open: nothing more will come, and a caller
    // waiting for the channel's end would otherwise loop on.
    if ((ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 && channel_
        && !ssh_channel_is_closed(channel_))
        throwConnectionFailure("read");
    return true;
}

// Returns how many bytes were taken, which may be fewer than given, or 0 when the remote window is
// full in non-blocking mode. The caller must go on from there with the rest.
std::size_t SSHClientConnection::write(const char* data, std::size_t length)
{
    if (length == 0)
        return 0;
    // libssh reports the count as an int, so one call offers at most 2147483647 bytes.
    const uint32_t chunk = length > 0x7fffffffu ? 0x7fffffffu : uint32_t(length);
    const int written = ssh_channel_write(channel_, data, chunk);
    if (written == SSH_ERROR)
        throwConnectionFailure("write");
    return written > 0 ? std::size_t(written) : 0;
}

// Ends the command's standard input only; its output can still arrive. Does nothing once the
// channel is closed or gone.
void SSHClientConnection::sendEof()
{
    if (channel_ && !ssh_channel_is_closed(channel_))
        ssh_channel_send_eof(channel_);
}

void SSHClientConnection::changePtySize(int columns, int rows)
{
    if (channel_ && !ssh_channel_is_closed(channel_))
        ssh_channel_change_pty_size(channel_, columns, rows);
}

bool SSHClientConnection::channelClosed() const
{
    return !channel_ || ssh_channel_is_closed(channel_);
}

// End of output comes before the channel's close, and the exit status may still arrive in between,
// so this alone does not mean that the command's result is complete.
bool SSHClientConnection::channelEofReceived() const
{
    return channelEof_;
}

namespace {

// Takes the session and the wake-up descriptor out of the event loop and
// frees it; the session goes back to libssh's own polling.
void freeEventLoop(ssh_event& event, ssh_session session, int wakeDescriptor)
{
    if (!event)
        return;
    if (session)
        ssh_event_remove_session(event, session);
    ssh_event_remove_fd(event, wakeDescriptor);
    ssh_event_free(event);
    event = nullptr;
}

// Closes the channel politely while the session still works (without
// waiting), then frees it.
void freeChannel(ssh_channel& channel, ssh_session session, bool aborted)
{
    if (!channel)
        return;
    if (!aborted && session && ssh_is_connected(session) && !ssh_channel_is_closed(channel)) {
        // Leaves the session non-blocking; releaseChannel() switches it back when the connection
        // is to be used further.
        ssh_set_blocking(session, 0);
        ssh_channel_close(channel);
    }
    ssh_channel_free(channel);
    channel = nullptr;
}

} // namespace

// Takes things apart from the outside in: event loop, channel, session, socket, since each of them
// uses the next. Handles are cleared on the way, so a second call, such as the destructor's, does
// nothing more.
void SSHClientConnection::close()
{
    // The socket number may be reused once libssh closes it: the abort handle
    // must not shut down a stranger's socket.
    abort_->detachSocket();
    freeEventLoop(event_, session_, abort_->wakeDescriptor());
    freeChannel(channel_, session_, abort_->isAborted());
    if (session_) {
        if (!abort_->isAborted() && ssh_is_connected(session_)) {
            // The goodbye is sent without waiting, so that an unresponsive server cannot hold up
            // the close.
            ssh_set_blocking(session_, 0);
            ssh_disconnect(session_);
        }
        ssh_free(session_);
        session_ = nullptr;
    }
    // The socket stays ours when libssh gets it: libssh forgets a descriptor
    // it was handed when it disconnects, without closing it, so the server
    // would keep the session until this process ends. After some failures
    // libssh has closed it itself, and the number may already belong to a
    // descriptor another thread opened since: it is closed only while it
    // still is the socket connectSocket() made.
    if (socketFd_ >= 0) {
        if (descriptorIsOwnSocket())
            ::close(socketFd_);
        socketFd_ = -1;
    }
}

// Gives up the channel but keeps the login, so that openSession() can be called again.
void SSHClientConnection::releaseChannel()
{
    freeEventLoop(event_, session_, abort_->wakeDescriptor());
    eventMode_ = false;
    // A channel the server has not closed yet outlives ssh_channel_free
    // inside libssh: it must not call into callbacks freed below.
    if (channel_ && callbacks_)
        ssh_remove_channel_callbacks(channel_, callbacks_.get());
    freeChannel(channel_, session_, abort_->isAborted());
    callbacks_.reset();
    events_ = {};
    channelEof_ = false;
    // The next openSession() and its requests rely on blocking calls.
    if (session_)
        ssh_set_blocking(session_, 1);
}

// Judged by local state alone, without asking the server: a peer that vanished silently still
// counts as connected until libssh notices.
bool SSHClientConnection::isConnected() const
{
    return session_ && !unusable_ && !abort_->isAborted() && ssh_is_connected(session_)
        && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

// If libssh closed descriptor 12 and another thread got 12 for a file, the socket test fails; if
// it got a new socket, the inode differs. A number that is not open fails fstat().
bool SSHClientConnection::descriptorIsOwnSocket() const
{
    struct stat identity {};
    return ::fstat(socketFd_, &identity) == 0 && S_ISSOCK(identity.st_mode) && identity.st_dev == socketDevice_
        && identity.st_ino == socketInode_;
}

void SSHClientConnection::throwHandshakeFailure() const
{
    // Asked before isAborted(), because abortForTimeout() sets both flags and the timeout would
    // otherwise pass for a cancellation.
    if (abort_->isTimedOut())
        throw SSHConnectionError(SSHConnectionError::Kind::timeout);
    if (abort_->isAborted())
        throw CancellationError();
    const QString text = QString::fromUtf8(ssh_get_error(session_));
    // libssh gives no separate code for this here, so its message decides: "Socket error:
    // disconnected" counts as a lost connection, while a text about a failed negotiation stays a
    // handshake failure.
    const bool lost = text.contains(QLatin1String("Socket error")) || text.contains(QLatin1String("disconnected"))
        || text.contains(QLatin1String("closed"));
    throw SSHConnectionError::fromLibraryText(
        text, lost ? SSHConnectionError::Kind::notConnected : SSHConnectionError::Kind::handshakeFailure);
}

// A blocking call that answers "again" ran out of the time it was given:
// the server did not answer before the deadline. The watchdog may not have
// fired yet, so this is told by the answer, not by the abort handle.
void SSHClientConnection::throwAuthenticationTimeout() const
{
    if (abort_->isAborted() && !abort_->isTimedOut())
        throw CancellationError();
    throw SSHConnectionError(SSHConnectionError::Kind::timeout);
}

// Does not return: functions such as openSession() end with this call in place of a return value.
// The handle's flags come first, because a socket shut down by an abort also leaves an error text
// in libssh that would hide the real reason.
void SSHClientConnection::throwConnectionFailure(const char* step) const
{
    if (abort_->isTimedOut())
        throw SSHConnectionError(SSHConnectionError::Kind::timeout);
    if (abort_->isAborted())
        throw CancellationError();
    // connectSocket() gets here before a session exists; the text is then empty.
    const QString text = session_ ? QString::fromUtf8(ssh_get_error(session_)) : QString();
    qCDebug(lcSsh) << "SSH connection failed during" << step << text;
    throw SSHConnectionError::fromLibraryText(text, SSHConnectionError::Kind::notConnected);
}

} // namespace tw
