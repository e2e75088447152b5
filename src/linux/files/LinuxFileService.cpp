/*
 * Keeps one SFTP session at a time and runs file requests on it. connect() builds an attempt,
 * holds it as pending_ while the worker opens, then publishes it as active_ together with its
 * replacement engine. Requests fetch the active worker, normalise their paths and send a closure
 * to the worker thread, which does the blocking libssh calls there. Revoking a worker's lifetime
 * is how a session ends from any thread; the two pointers themselves change on the caller's
 * thread, under the mutex.
 */
#include "linux/files/LinuxFileService.h"

#include "foundation/Error.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxRemotePath.h"
#include "linux/LinuxStepLabel.h"
#include "linux/files/LinuxFileReplacementEngine.h"
#include "linux/files/LinuxFileSessionWorker.h"
#include "linux/files/NativeLinuxSafeFileSession.h"
#include "linux/files/SessionPinBoard.h"

#include <QStringDecoder>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>

namespace tw {

std::optional<QString> acceptedRemoteEntryName(const QByteArray& rawName)
{
    // Stateless makes a sequence cut off at the end of the name an error instead of being held
    // back for a next call. The error flag is meaningful only after the conversion to QString has
    // run, so hasError() must follow it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString name = decoder.decode(rawName);
    if (decoder.hasError() || !isValidRemoteFileName(name))
        return std::nullopt;
    // The path rules trim blanks around the whole path: a name that loses
    // anything on the way would address another entry.
    const QString folder = QStringLiteral("/d");
    // Any name works the same under the fixed folder "/d": "a.txt" joins to "/d/a.txt" and passes,
    // while a name the join shortens or rewrites no longer equals the plain concatenation and is
    // refused.
    if (joinRemotePath(folder, name) != folder + QLatin1Char('/') + name)
        return std::nullopt;
    return name;
}

namespace {

using Worker = LinuxFileSessionWorker;

// The order of a file browser: letter case ignored, runs of digits compared
// by their value; ties broken by the plain text so the order is total.
int naturalCompare(const QString& a, const QString& b)
{
    // The two positions advance separately because equal numbers can differ in length: after "007"
    // against "7", i has moved three characters and j one.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            qsizetype iEnd = i;
            qsizetype jEnd = j;
            while (iEnd < a.size() && a.at(iEnd).isDigit())
                ++iEnd;
            while (jEnd < b.size() && b.at(jEnd).isDigit())
                ++jEnd;
            QStringView left = QStringView(a).mid(i, iEnd - i);
            QStringView right = QStringView(b).mid(j, jEnd - j);
            // Leading zeros go, but one digit stays, so "000" becomes "0" and still compares as a
            // number.
            while (left.size() > 1 && left.front() == QLatin1Char('0'))
                left = left.mid(1);
            while (right.size() > 1 && right.front() == QLatin1Char('0'))
                right = right.mid(1);
            // Without leading zeros the longer run is the larger number, so "file9" sorts before
            // "file10" (1 digit against 2). Runs of equal length compare as text. Nothing is
            // converted to an integer, so a very long run of digits cannot overflow.
            if (left.size() != right.size())
                return left.size() < right.size() ? -1 : 1;
            if (const int order = left.compare(right); order != 0)
                return order < 0 ? -1 : 1;
            i = iEnd;
            j = jEnd;
            continue;
        }
        const char16_t x = a.at(i).toCaseFolded().unicode();
        const char16_t y = b.at(j).toCaseFolded().unicode();
        if (x != y)
            return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    // One name ran out while all before it was equal: the shorter goes first, as "log" before
    // "log1".
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    // Reached by names that differ only in letter case or leading zeros, such as "a01" and "a1";
    // here "a01" goes first because '0' is below '1'. Zero is returned for identical names alone.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Folders come before everything else, and each group is in natural order. Runs on the worker
// thread, so it must not touch the service's state.
void sortListing(QList<LinuxRemoteFile>& files)
{
    std::stable_sort(files.begin(), files.end(), [](const LinuxRemoteFile& a, const LinuxRemoteFile& b) {
        const bool aFolder = a.kind == LinuxRemoteFileKind::directory;
        const bool bFolder = b.kind == LinuxRemoteFileKind::directory;
        if (aFolder != bFolder)
            return aFolder;
        return naturalCompare(a.name, b.name) < 0;
    });
}

} // namespace

// One connection from first try to open session: the same object moves from pending_ to active_.
// The endpoint and username are filled in only on success. The id is new for each attempt, so
// reconnecting to the same server gives a different identity.
struct LinuxFileService::Attempt {
    QUuid id = QUuid::createUuid();
    QUuid serverID;
    ServerEndpoint endpoint;
    QString username;
    std::shared_ptr<Worker> worker = std::make_shared<Worker>();
    // The replacement engine of the open session (UI thread).
    std::shared_ptr<LinuxFileReplacementEngine> engine;
    // The engine's session, which also carries large downloads over its
    // companion connection (UI thread).
    std::shared_ptr<NativeLinuxSafeFileSession> files;
};

namespace {

// Throws once a newer connect() or a disconnect has replaced the attempt, or once cancel() has
// revoked it. `pending` is taken by reference to the member, so each call sees its present value;
// connect() must call this after each wait, before acting on the result.
void ensureCurrent(const std::shared_ptr<LinuxFileService::Attempt>& attempt,
                   const std::shared_ptr<LinuxFileService::Attempt>& pending)
{
    if (pending != attempt || attempt->worker->lifetime->isRevoked())
        throw CancellationError();
}

} // namespace

LinuxFileService::LinuxFileService(ConnectionSource source, Options options)
    : source_(std::move(source)), options_(std::move(options)), pins_(std::make_shared<SessionPinBoard>())
{
    // The callback holds the board weakly and does not capture the service, so an announcement
    // arriving after the board is gone does nothing.
    pinObservation_ = observeHostKeyPins(
        [board = std::weak_ptr<SessionPinBoard>(pins_)](const QString& host, qint64 port, const QString& key) {
            if (auto pins = board.lock())
                pins->update(host, port, key);
        });
}

void LinuxFileService::notePinnedHostKey(const QString& host, qint64 port, const QString& key)
{
    pins_->update(host, port, SessionPinBoard::normalized(key));
}

LinuxFileService::~LinuxFileService()
{
    for (const std::shared_ptr<Attempt>& attempt : {pending_, active_}) {
        if (attempt) {
            attempt->worker->lifetime->revoke();
            attempt->worker->quit();
        }
    }
}

void LinuxFileService::cancel()
{
    // Marks the workers and leaves both pointers in place, since those change only on the caller's
    // thread. A later connect() to the same server sees the revoked lifetime and opens a new
    // session instead of keeping this one.
    std::lock_guard guard(mutex_);
    for (const std::shared_ptr<Attempt>& attempt : {pending_, active_}) {
        if (attempt)
            attempt->worker->lifetime->revoke();
    }
}

QString LinuxFileService::identity() const
{
    std::lock_guard guard(mutex_);
    return active_ ? active_->id.toString(QUuid::WithoutBraces).toUpper() : QString();
}

bool LinuxFileService::isUsable() const
{
    std::lock_guard guard(mutex_);
    return active_ && !active_->worker->lifetime->isRevoked();
}

// The returned shared pointer keeps the worker alive for the whole request, even if the session is
// detached while the request waits.
std::shared_ptr<Worker> LinuxFileService::requireWorker() const
{
    std::lock_guard guard(mutex_);
    if (!active_ || active_->worker->lifetime->isRevoked())
        throw LinuxManagementError::sftpFailed(Worker::notConnectedText());
    return active_->worker;
}

// Revokes both sessions but returns only the open one, which the caller must pass to closeWorker.
// The worker of a pending attempt is closed by the connect() that created it, on its failure path.
// Takes the mutex itself, so it must be called without it.
std::shared_ptr<Worker> LinuxFileService::detachSession()
{
    std::lock_guard guard(mutex_);
    if (pending_)
        pending_->worker->lifetime->revoke();
    std::shared_ptr<Worker> previous = active_ ? active_->worker : nullptr;
    if (previous)
        previous->lifetime->revoke();
    pending_.reset();
    active_.reset();
    return previous;
}

QCoro::Task<> LinuxFileService::connect(ManagedServer server)
{
    const ServerEndpoint endpoint = server.endpoint();
    {
        // An open session for the same server, endpoint and user is kept. A change in any of them,
        // or a revoked lifetime, leads to a new connection.
        std::lock_guard guard(mutex_);
        if (active_ && active_->serverID == server.id && active_->endpoint == endpoint
            && active_->username == server.username && !active_->worker->lifetime->isRevoked())
            co_return;
    }
    // Must come before the new attempt is stored in pending_, or it would revoke that attempt too.
    // It also ends any connect() still in progress, which then finds itself replaced and throws
    // CancellationError.
    const std::shared_ptr<Worker> previous = detachSession();
    auto attempt = std::make_shared<Attempt>();
    attempt->serverID = server.id;
    {
        std::lock_guard guard(mutex_);
        pending_ = attempt;
    }
    const ConnectionSource source = source_;
    const Options options = options_;

    std::exception_ptr failure;
    try {
        if (previous) {
            QCoro::Task<> closing = closeWorker(previous);
            co_await std::move(closing);
        }
        ensureCurrent(attempt, pending_);
        QCoro::Task<LinuxCommandConnection> sourcing = source(server, {});
        const LinuxCommandConnection target = co_await std::move(sourcing);
        ensureCurrent(attempt, pending_);
        // The time limit starts after the connection source has answered, so waiting for
        // credentials does not use it up. It is a fixed point in time, so it also runs while the
        // opening waits for the worker.
        const SSHDeadline until = SSHClock::now() + options.connectTimeout;
        const HostKeyPinLookup pins = options.pins;
        std::function<void(Worker&)> opening = [target, until, pins](Worker& worker) {
            worker.open(target, until, pins);
        };
        QCoro::Task<> open = onWorker<void>(attempt->worker, std::move(opening), false);
        co_await std::move(open);
        // The approved key goes on the board once the opening has succeeded and before the session
        // that checks against the board exists.
        if (target.hostPublicKey)
            pins_->set(target.endpoint.host, target.endpoint.port, SessionPinBoard::normalized(*target.hostPublicKey));
        const QString identity = attempt->id.toString(QUuid::WithoutBraces).toUpper();
        // Session and engine are built before the attempt is published, so an active_ session has
        // both. The identity string has the same form as identity() returns.
        attempt->files = std::make_shared<NativeLinuxSafeFileSession>(attempt->worker, identity, target, pins_,
                                                                      options.requestTimeout);
        attempt->engine = std::make_shared<LinuxFileReplacementEngine>(attempt->files);
        // Check and publication share one lock with cancel(). A cancel() that comes first makes
        // the check throw; one that comes later finds the attempt in active_ and revokes it there.
        std::lock_guard guard(mutex_);
        ensureCurrent(attempt, pending_);
        // The endpoint of the requested server is stored, as the early return above compares it
        // with server.endpoint().
        attempt->endpoint = endpoint;
        attempt->username = target.username;
        active_ = attempt;
        pending_.reset();
        co_return;
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the exception is kept and the
        // worker is closed after the handler.
        failure = std::current_exception();
    }

    bool stale = false;
    {
        std::lock_guard guard(mutex_);
        // Decided before the worker is closed, and pending_ is cleared only if it still holds this
        // attempt: a newer connect() may have put its own there by now.
        stale = attempt->worker->lifetime->isRevoked() || pending_ != attempt;
        if (pending_ == attempt)
            pending_.reset();
        if (active_ == attempt)
            active_.reset();
    }
    QCoro::Task<> closing = closeWorker(attempt->worker);
    co_await std::move(closing);
    // For a replaced or cancelled attempt the actual error is usually a consequence, such as a
    // broken socket, so it is reported as a cancellation. Other failures are classified under the
    // connect step.
    if (stale || isCancellation(failure))
        throw CancellationError();
    throw LinuxManagementError::classify(failure, linuxStepLabel(LinuxStep::connectSFTP));
}

// Without a server id it ends whatever is there; with one it does nothing unless the open or
// pending session belongs to that server. If only an attempt is pending, it returns once that is
// revoked and does not wait for its worker to close.
QCoro::Task<> LinuxFileService::disconnect(std::optional<QUuid> serverID)
{
    std::shared_ptr<Worker> closing;
    {
        // The lock ends with this block because detachSession() takes the same mutex, which is not
        // recursive.
        std::lock_guard guard(mutex_);
        const bool matches = !serverID || (active_ && active_->serverID == *serverID)
                             || (pending_ && pending_->serverID == *serverID);
        if (!matches)
            co_return;
    }
    closing = detachSession();
    if (closing) {
        QCoro::Task<> closed = closeWorker(closing);
        co_await std::move(closed);
    }
}

QCoro::Task<QList<LinuxRemoteFile>> LinuxFileService::listDirectory(QString path)
{
    const std::shared_ptr<Worker> worker = requireWorker();
    const QString directory = normalizeRemotePath(path);
    const auto limit = options_.requestTimeout;
    std::function<QList<LinuxRemoteFile>(Worker&)> listing = [directory, limit](Worker& w) {
        // Started on the worker, so time spent queued behind other requests does not count against
        // this one. It lasts until the closure returns.
        SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
        QList<LinuxRemoteFile> files = w.list(directory);
        // Sorted here, off the caller's thread.
        sortListing(files);
        return files;
    };
    QCoro::Task<QList<LinuxRemoteFile>> running = onWorker<QList<LinuxRemoteFile>>(worker, std::move(listing));
    co_return co_await std::move(running);
}

QCoro::Task<> LinuxFileService::rename(QString from, QString to)
{
    const std::shared_ptr<Worker> worker = requireWorker();
    // Paths become UTF-8 bytes before the closure is made and are captured by value: the closure
    // runs on another thread and libssh needs null-terminated strings.
    const QByteArray source = normalizeRemotePath(from).toUtf8();
    const QByteArray target = normalizeRemotePath(to).toUtf8();
    const auto limit = options_.requestTimeout;
    std::function<void(Worker&)> renaming = [source, target, limit](Worker& w) {
        SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
        // Plain version 3 RENAME, never the extension that overwrites.
        if (sftp_rename(w.requireSFTP(), source.constData(), target.constData()) != SSH_OK)
            w.fail(QString::fromUtf8(source));
    };
    QCoro::Task<> running = onWorker<void>(worker, std::move(renaming));
    co_await std::move(running);
}

QCoro::Task<> LinuxFileService::remove(QString path, bool isDirectory)
{
    const std::shared_ptr<Worker> worker = requireWorker();
    const QByteArray target = normalizeRemotePath(path).toUtf8();
    const auto limit = options_.requestTimeout;
    std::function<void(Worker&)> removing = [target, isDirectory, limit](Worker& w) {
        SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
        sftp_session session = w.requireSFTP();
        // SFTP has separate requests for files and folders, and the caller's flag picks one. There
        // is no recursion: RMDIR is refused for a folder that still has entries.
        const int result = isDirectory ? sftp_rmdir(session, target.constData())
                                       : sftp_unlink(session, target.constData());
        if (result != SSH_OK)
            w.fail(QString::fromUtf8(target));
    };
    QCoro::Task<> running = onWorker<void>(worker, std::move(removing));
    co_await std::move(running);
}

QCoro::Task<> LinuxFileService::createDirectory(QString path)
{
    const std::shared_ptr<Worker> worker = requireWorker();
    const QByteArray target = normalizeRemotePath(path).toUtf8();
    const auto limit = options_.requestTimeout;
    // Makes the last folder of the path only; a missing parent makes the request fail.
    std::function<void(Worker&)> creating = [target, limit](Worker& w) {
        SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
        // The server's default mode and umask apply.
        if (sftp_mkdir(w.requireSFTP(), target.constData(), 0777) != SSH_OK)
            w.fail(QString::fromUtf8(target));
    };
    QCoro::Task<> running = onWorker<void>(worker, std::move(creating));
    co_await std::move(running);
}

QCoro::Task<> LinuxFileService::download(QString remotePath, QString localPath)
{
    const std::shared_ptr<Worker> worker = requireWorker();
    const QString remote = normalizeRemotePath(remotePath);
    // Each wait here, the size request included, is limited by the stall timeout and not by the
    // timeout of ordinary requests.
    const auto limit = options_.transferStallTimeout;
    const std::int64_t margin = options_.downloadFreeSpaceMargin;
    const LinuxDownloadFile::StepObserver stepEnded = downloadSteps_;
    std::shared_ptr<NativeLinuxSafeFileSession> files;
    {
        // The file session is taken only if it belongs to the worker chosen above, so both routes
        // use the same connection.
        std::lock_guard guard(mutex_);
        if (active_ && active_->worker == worker)
            files = active_->files;
    }
    if (files) {
        // A large file is read over a second connection too (the server
        // serves each connection with one process). Its size comes from a
        // STAT of the path; when that fails the plain download below
        // reports why.
        std::function<std::optional<std::uint64_t>(Worker&)> sizing =
            [remote, limit](Worker& w) -> std::optional<std::uint64_t> {
            SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
            sftp_attributes found = sftp_stat(w.requireSFTP(), remote.toUtf8().constData());
            if (!found)
                return std::nullopt;
            // The size is an optional field of an SFTP reply and counts only when its flag is set.
            // It is copied out before the attributes, which the caller owns, are freed.
            std::optional<std::uint64_t> size;
            if (found->flags & SSH_FILEXFER_ATTR_SIZE)
                size = found->size;
            sftp_attributes_free(found);
            return size;
        };
        QCoro::Task<std::optional<std::uint64_t>> measuring =
            onWorker<std::optional<std::uint64_t>>(worker, std::move(sizing));
        const std::optional<std::uint64_t> size = co_await std::move(measuring);
        if (stepEnded)
            stepEnded("size");
        if (size) {
            // False means the transfer was not taken on, and the plain download below runs. An
            // exception leaves this method, so a transfer that failed midway is not started again.
            QCoro::Task<bool> spread = files->downloadAlongside(remote, *size, localPath, margin, limit, stepEnded);
            if (co_await std::move(spread))
                co_return;
        }
    }
    // No overall deadline is set here, unlike the short requests: the limit is handed down as the
    // longest wait for a block, so a large file may take as long as it needs while data keeps
    // arriving.
    std::function<void(Worker&)> downloading = [remote, localPath, limit, margin, stepEnded](Worker& w) {
        w.download(remote, localPath, limit, margin, stepEnded);
    };
    QCoro::Task<> running = onWorker<void>(worker, std::move(downloading));
    co_await std::move(running);
}

QCoro::Task<std::shared_ptr<LinuxFileReplacement>> LinuxFileService::requireSafeTransfer()
{
    // Called for its exception when no usable session is open. It releases the mutex on return, so
    // the lock is taken again to read the engine.
    requireWorker();
    std::lock_guard guard(mutex_);
    co_return active_ ? std::shared_ptr<LinuxFileReplacement>(active_->engine) : nullptr;
}

// The variant that does not throw: a missing or revoked session gives a null pointer, which the
// caller must check.
QCoro::Task<std::shared_ptr<LinuxFileReplacement>> LinuxFileService::safeTransfer()
{
    std::lock_guard guard(mutex_);
    co_return active_ && !active_->worker->lifetime->isRevoked() ? std::shared_ptr<LinuxFileReplacement>(active_->engine)
                                                                 : nullptr;
}

} // namespace tw
