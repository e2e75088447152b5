/*
 * Carries out the remote file work of a replacement or download as jobs on connection threads,
 * while the coroutines here only start the jobs and judge their results. Small files use one
 * channel; from spreadFrom bytes on, the file is opened on several channels ("lanes") and, where
 * possible, on a second connection, the companion. With a companion, two jobs run at once and meet
 * in one shared object, which puts bytes in order or tells the reader how far the writer is. A
 * half that fails must report to that object, or the other could go on waiting for it. Failing to
 * get a companion costs speed, not the transfer.
 */
#include "linux/files/NativeLinuxSafeFileSession.h"

#include "foundation/Async.h"
#include "foundation/Error.h"
#include "linux/LinuxFileWriteError.h"
#include "linux/LinuxManagementError.h"
#include "linux/files/LinuxDownloadFile.h"
#include "linux/files/LinuxFileSessionWorker.h"
#include "linux/files/SessionPinBoard.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

namespace {

// Thrown on a connection's thread when its handles of a path are not of the
// file the companion's are of; the download then goes the plain way.
struct ChangedWhileOpened {};

// Rethrowing is how the type inside an exception_ptr is found out. The pointer must not be null.
bool changedWhileOpened(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ChangedWhileOpened&) {
        return true;
    } catch (...) {
        return false;
    }
}


QString systemErrorText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Up to `room` bytes of a local file at `offset`; fewer only at its end.
qsizetype readLocal(int fd, char* into, qsizetype room, std::uint64_t offset, const QString& path)
{
    // pread() may return less than asked, so the loop goes on behind what it has: with room for
    // 100 and 60 read, the next call asks for 40 at offset + 60. An interrupted call is repeated
    // and 0 means the end of the file. The descriptor's own position is neither used nor moved.
    qsizetype filled = 0;
    while (filled < room) {
        const ssize_t got =
            ::pread(fd, into + filled, std::size_t(room - filled), off_t(offset + std::uint64_t(filled)));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw LinuxManagementError::sftpFailed(path + QStringLiteral(": ") + systemErrorText(errno));
        }
        if (got == 0)
            break;
        filled += got;
    }
    return filled;
}

} // namespace

// Members are initialised in the order of their declaration, so endpoint_ and hostPublicKey_ have
// to stay declared before target_, which moves the parameter they are copied from.
NativeLinuxSafeFileSession::NativeLinuxSafeFileSession(std::shared_ptr<LinuxFileSessionWorker> worker, QString identity,
                                                       LinuxCommandConnection target,
                                                       std::shared_ptr<SessionPinBoard> pins,
                                                       std::chrono::milliseconds limit)
    : worker_(std::move(worker)), identity_(std::move(identity)), endpoint_(target.endpoint),
      hostPublicKey_(target.hostPublicKey), target_(std::move(target)), pins_(std::move(pins)), limit_(limit)
{
}

QCoro::Task<> NativeLinuxSafeFileSession::ensureCurrent()
{
    check();
    co_return;
}

QCoro::Task<std::optional<LinuxRemoteFile>> NativeLinuxSafeFileSession::metadata(QString path)
{
    check();
    std::function<std::optional<LinuxRemoteFile>(LinuxFileSessionWorker&)> looking =
        [path, limit = limit_](LinuxFileSessionWorker& w) {
            SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
            return w.entry(path);
        };
    QCoro::Task<std::optional<LinuxRemoteFile>> running =
        onWorker<std::optional<LinuxRemoteFile>>(worker_, std::move(looking));
    std::optional<LinuxRemoteFile> found = co_await std::move(running);
    // Checked again because the session may have changed while the lookup waited on the worker; an
    // answer from before such a change is not handed out.
    check();
    co_return found;
}

QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> NativeLinuxSafeFileSession::openForReading(QString path)
{
    QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> opening = open(path, LinuxSFTPOpenFlag::read, std::nullopt);
    co_return co_await std::move(opening);
}

QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> NativeLinuxSafeFileSession::createExclusive(QString path,
                                                                                              std::uint32_t mode)
{
    // Create together with exclusive makes the server refuse a name that exists, so a file already
    // there is never opened for writing. The mask keeps the plain permission bits alone: 04755
    // becomes 0755.
    QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> opening =
        open(path, LinuxSFTPOpenFlag::write | LinuxSFTPOpenFlag::create | LinuxSFTPOpenFlag::exclusive, mode & 0777u);
    co_return co_await std::move(opening);
}

QCoro::Task<> NativeLinuxSafeFileSession::rename(QString from, QString to)
{
    // This goes through the worker's libssh session, not through the SFTP channel that carries the
    // file contents. The toUtf8() temporaries live until the call has returned.
    std::function<void(LinuxFileSessionWorker&)> renaming = [from, to, limit = limit_](LinuxFileSessionWorker& w) {
        SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
        // Plain version 3 RENAME: refused when `to` exists.
        if (sftp_rename(w.requireSFTP(), from.toUtf8().constData(), to.toUtf8().constData()) != SSH_OK)
            w.fail(from);
    };
    QCoro::Task<> running = onWorker<void>(worker_, std::move(renaming));
    co_await std::move(running);
}

// Sends the local file over the already open handle, plus extra lanes for a large file. The job
// shares the handle's state, but localFd is borrowed and must stay open until the task has ended.
// Handles of another class take the base class's way.
QCoro::Task<> NativeLinuxSafeFileSession::upload(int localFd, std::shared_ptr<LinuxSafeFileHandle> handle, QString path,
                                                 std::int64_t chunkSize)
{
    auto* native = dynamic_cast<NativeLinuxSafeFileHandle*>(handle.get());
    if (!native) {
        QCoro::Task<> plain = LinuxSafeFileSession::upload(localFd, std::move(handle), path, chunkSize);
        co_await std::move(plain);
        co_return;
    }
    std::function<void(LinuxFileSessionWorker&)> sending = [worker = worker_, pins = pins_, endpoint = endpoint_,
                                                            key = hostPublicKey_, state = native->state(), localFd,
                                                            path, limit = limit_](LinuxFileSessionWorker& w) {
        SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
        LinuxSFTPChannel& files = NativeLinuxSafeFileHandle::channel(*state, w);
        NativeLinuxSafeFileHandle::dropReadAhead(*state, files);
        struct stat local { };
        // The size only decides how many lanes to open; where the data ends is told by the source.
        // A failed fstat() therefore counts as 0 and leaves the upload on the handle's own lane.
        const std::uint64_t length = ::fstat(localFd, &local) == 0 ? std::uint64_t(local.st_size) : 0;
        const std::vector<LinuxSFTPLane> lanes = openLanes(w, *state, files, path, LinuxSFTPOpenFlag::write, length);
        const LinuxSFTPChannel::Source source = [&](char* into, qsizetype room, std::uint64_t offset) {
            // Asked for each block, so an upload stops in the middle once the approval no longer
            // fits the connection.
            checkBinding(worker, pins, endpoint, key);
            return readLocal(localFd, into, room, offset, path);
        };
        try {
            LinuxSFTPChannel::write(lanes, 0, source, [&] { guard = w.deadline(limit); });
        } catch (...) {
            // Closed quietly, so that an error from closing does not replace the one that ended
            // the upload.
            closeLanes(lanes, true);
            throw;
        }
        // Here an error from closing does count, since a server may report a failed write only
        // then. The handle's own file stays open for its owner.
        closeLanes(lanes, false);
    };
    QCoro::Task<> running = onWorker<void>(worker_, std::move(sending));
    co_await std::move(running);
}

// Uploads and hands the bytes read back from the server to `sink`, returning their count. It tries
// three ways in turn: the base class for small files, foreign handles or a failed fstat(); writing
// here while the companion reads; and writing and reading on the lanes of this connection.
QCoro::Task<std::optional<std::uint64_t>> NativeLinuxSafeFileSession::uploadReadingBack(
    int localFd, std::shared_ptr<LinuxSafeFileHandle> handle, QString path, std::int64_t chunkSize, ReadSink sink)
{
    auto* native = dynamic_cast<NativeLinuxSafeFileHandle*>(handle.get());
    struct stat local { };
    if (!native || ::fstat(localFd, &local) != 0 || std::uint64_t(local.st_size) < spreadFrom) {
        QCoro::Task<std::optional<std::uint64_t>> plain =
            LinuxSafeFileSession::uploadReadingBack(localFd, std::move(handle), path, chunkSize, std::move(sink));
        co_return co_await std::move(plain);
    }
    const auto length = std::uint64_t(local.st_size);
    check();
    QCoro::Task<std::shared_ptr<LinuxFileSessionWorker>> finding = companion();
    if (const std::shared_ptr<LinuxFileSessionWorker> second = co_await std::move(finding)) {
        // No count means the companion could not open the file, which is found out before a byte
        // is written or reaches the sink. The way below can thus start from 0 without repeating
        // anything, and needs `sink` intact, hence the copy.
        QCoro::Task<std::optional<std::uint64_t>> split =
            uploadAlongside(second, localFd, native->state(), path, length, sink);
        if (const std::optional<std::uint64_t> count = co_await std::move(split))
            co_return count;
    }
    std::function<std::uint64_t(LinuxFileSessionWorker&)> sending =
        [worker = worker_, pins = pins_, endpoint = endpoint_, key = hostPublicKey_, state = native->state(), localFd,
         path, length, sink = std::move(sink), limit = limit_](LinuxFileSessionWorker& w) {
            SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
            LinuxSFTPChannel& files = NativeLinuxSafeFileHandle::channel(*state, w);
            NativeLinuxSafeFileHandle::dropReadAhead(*state, files);
            const std::vector<LinuxSFTPLane> writers =
                openLanes(w, *state, files, path, LinuxSFTPOpenFlag::write, length);
            // The reading side: the file opened for reading on each of
            // the same channels.
            std::vector<LinuxSFTPLane> readers;
            std::exception_ptr failure;
            try {
                std::vector<std::uint32_t> requests;
                // All opens are sent before the first answer is awaited, so the lanes share one
                // round trip instead of taking one each.
                for (const LinuxSFTPLane& lane : writers)
                    requests.push_back(lane.channel->requestOpen(path, LinuxSFTPOpenFlag::read));
                for (std::size_t i = 0; i < writers.size(); ++i) {
                    // The remaining answers are collected even after a failure: a file that did
                    // open has to end up in `readers` to be closed below.
                    try {
                        readers.push_back({writers[i].channel, writers[i].channel->opened(requests[i], path)});
                    } catch (...) {
                        if (!failure)
                            failure = std::current_exception();
                    }
                }
                if (failure)
                    std::rethrow_exception(failure);
                const LinuxSFTPChannel::Source source = [&](char* into, qsizetype room, std::uint64_t offset) {
                    checkBinding(worker, pins, endpoint, key);
                    return readLocal(localFd, into, room, offset, path);
                };
                const LinuxSFTPChannel::Sink taking = [&](const char* bytes, qsizetype count) {
                    checkBinding(worker, pins, endpoint, key);
                    sink(QByteArrayView(bytes, count));
                };
                const std::uint64_t count = LinuxSFTPChannel::writeAndReadBack(writers, readers, 0, source, taking,
                                                                               [&] { guard = w.deadline(limit); });
                // The reading files all close; the writing ones but the
                // handle's own.
                std::vector<LinuxSFTPLane> closing{LinuxSFTPLane{}};
                closing.insert(closing.end(), readers.begin(), readers.end());
                // Emptied before closing, so that an error from closing does not make the handler
                // below close the same files again.
                readers.clear();
                closeLanes(closing, false);
                closeLanes(writers, false);
                return count;
            } catch (...) {
                std::vector<LinuxSFTPLane> closing{LinuxSFTPLane{}};
                closing.insert(closing.end(), readers.begin(), readers.end());
                closeLanes(closing, true);
                closeLanes(writers, true);
                throw;
            }
        };
    QCoro::Task<std::uint64_t> running = onWorker<std::uint64_t>(worker_, std::move(sending));
    co_return co_await std::move(running);
}

// Feeds up to `length` bytes of the remote file to `sink` in file order and returns how many there
// were; fewer means the file ended early. The caller has to compare the count with what it
// expected.
QCoro::Task<std::uint64_t> NativeLinuxSafeFileSession::readBack(std::shared_ptr<LinuxSafeFileHandle> handle,
                                                                QString path, std::uint64_t length,
                                                                std::int64_t chunkSize, ReadSink sink)
{
    auto* native = dynamic_cast<NativeLinuxSafeFileHandle*>(handle.get());
    if (!native) {
        QCoro::Task<std::uint64_t> plain =
            LinuxSafeFileSession::readBack(std::move(handle), path, length, chunkSize, std::move(sink));
        co_return co_await std::move(plain);
    }
    check();
    // A large file: one share read over each connection at once.
    std::uint64_t from = 0;
    if (length >= spreadFrom) {
        QCoro::Task<std::shared_ptr<LinuxFileSessionWorker>> finding = companion();
        if (const std::shared_ptr<LinuxFileSessionWorker> second = co_await std::move(finding)) {
            QCoro::Task<std::optional<std::uint64_t>> split =
                readAlongside(second, native->state(), path, length, sink);
            if (const std::optional<std::uint64_t> count = co_await std::move(split)) {
                if (*count >= length)
                    co_return *count;
                // A short answer: the rest as below, from there.
                from = *count;
            }
        }
    }
    std::function<std::uint64_t(LinuxFileSessionWorker&)> reading =
        [worker = worker_, pins = pins_, endpoint = endpoint_, key = hostPublicKey_, state = native->state(), path,
         length, from, sink = std::move(sink), limit = limit_](LinuxFileSessionWorker& w) {
            SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
            LinuxSFTPChannel& files = NativeLinuxSafeFileHandle::channel(*state, w);
            NativeLinuxSafeFileHandle::dropReadAhead(*state, files);
            const LinuxSFTPChannel::Sink taking = [&](const char* bytes, qsizetype count) {
                checkBinding(worker, pins, endpoint, key);
                sink(QByteArrayView(bytes, count));
            };
            const std::vector<LinuxSFTPLane> lanes = openLanes(w, *state, files, path, LinuxSFTPOpenFlag::read, length);
            // A short answer ends one pass; the next asks again from
            // there, until the length or the end of the file.
            std::uint64_t offset = from;
            try {
                // Each pass starts where the last one stopped, and a pass that brings nothing is
                // taken as the end of the file; without that test a file shorter than `length`
                // would be asked for without end.
                while (offset < length) {
                    checkBinding(worker, pins, endpoint, key);
                    const std::uint64_t got = LinuxSFTPChannel::read(lanes, offset, length - offset, taking,
                                                                     [&] { guard = w.deadline(limit); });
                    if (got == 0)
                        break;
                    offset += got;
                }
            } catch (...) {
                closeLanes(lanes, true);
                throw;
            }
            closeLanes(lanes, false);
            return offset;
        };
    QCoro::Task<std::uint64_t> running = onWorker<std::uint64_t>(worker_, std::move(reading));
    co_return co_await std::move(running);
}

// Returns the second connection, opening it on first use, or null when the work has to go on with
// one. A live companion is reused by later transfers. Null is an ordinary answer that callers must
// handle; an exception comes out only when this session's own connection was revoked.
QCoro::Task<std::shared_ptr<LinuxFileSessionWorker>> NativeLinuxSafeFileSession::companion()
{
    // A copy: co_return moves from what it is given.
    if (companion_ && !companion_->lifetime->isRevoked())
        co_return std::shared_ptr<LinuxFileSessionWorker>(companion_);
    if (companionRefused_)
        co_return std::shared_ptr<LinuxFileSessionWorker>();
    std::shared_ptr<LinuxFileSessionWorker> made = worker_->makeCompanion();
    if (!made)
        co_return std::shared_ptr<LinuxFileSessionWorker>();
    // One fixed point in time for the whole opening, not a fresh limit for each of its steps.
    const SSHDeadline until = SSHClock::now() + limit_;
    const HostKeyPinLookup pins = [board = pins_](const QString& host, qint64 port) { return board->pin(host, port); };
    std::function<void(LinuxFileSessionWorker&)> opening = [target = target_, until, pins](LinuxFileSessionWorker& w) {
        w.openCompanion(target, until, pins);
    };
    std::exception_ptr failure;
    try {
        QCoro::Task<> open = onWorker<void>(made, std::move(opening));
        co_await std::move(open);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        retireCompanion(made);
        // When the own connection is revoked too, there is nothing to fall back to and the error
        // goes on. Otherwise the failure is remembered, so that later transfers do not spend the
        // limit again on a connection that was refused.
        if (worker_->lifetime->isRevoked())
            std::rethrow_exception(failure);
        companionRefused_ = true;
        co_return std::shared_ptr<LinuxFileSessionWorker>();
    }
    companion_ = made;
    co_return made;
}

// The comparison keeps a newer companion in place when an older one is retired late. Callers pass
// a pointer of their own, not companion_ itself: reset() would empty the reference before
// dropCompanion() gets to use it.
void NativeLinuxSafeFileSession::retireCompanion(const std::shared_ptr<LinuxFileSessionWorker>& second)
{
    if (companion_ == second)
        companion_.reset();
    worker_->dropCompanion(second);
}

// Opens `path` for reading on the companion's channels. One opened lane is enough, since
// openTogether() leaves out those that were refused. With none, the companion is retired and null
// returned, which sends the caller to the way over one connection. The vector is shared because
// the companion's thread fills it and later jobs use it.
QCoro::Task<std::shared_ptr<std::vector<LinuxSFTPLane>>> NativeLinuxSafeFileSession::openOnCompanion(
    std::shared_ptr<LinuxFileSessionWorker> second, QString path)
{
    auto readers = std::make_shared<std::vector<LinuxSFTPLane>>();
    std::function<void(LinuxFileSessionWorker&)> opening = [readers, path, limit = limit_](LinuxFileSessionWorker& w) {
        SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
        openTogether(w.laneChannels(companionLanes), path, LinuxSFTPOpenFlag::read, *readers);
    };
    std::exception_ptr failure;
    try {
        QCoro::Task<> open = onWorker<void>(second, std::move(opening));
        co_await std::move(open);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && worker_->lifetime->isRevoked())
        std::rethrow_exception(failure);
    if (failure || readers->empty()) {
        retireCompanion(second);
        co_return std::shared_ptr<std::vector<LinuxSFTPLane>>();
    }
    co_return readers;
}

// Decides what the outcome of two halves means, after both have ended. It returns only if neither
// failed. Because one half's failure can bring the other down, the error rethrown is `first`, the
// one the shared object recorded, and not merely that of whichever half is looked at first. On a
// revoked connection the halves' own errors are used instead. A failed companion half also costs
// the companion, while a failure of this side alone leaves it usable.
void NativeLinuxSafeFileSession::settleHalves(const std::shared_ptr<LinuxFileSessionWorker>& second,
                                              const std::exception_ptr& first, const std::exception_ptr& ownFailure,
                                              const std::exception_ptr& companionFailure)
{
    if (companionFailure)
        retireCompanion(second);
    if (!ownFailure && !companionFailure)
        return;
    if (worker_->lifetime->isRevoked())
        std::rethrow_exception(ownFailure ? ownFailure : companionFailure);
    std::rethrow_exception(first ? first : (ownFailure ? ownFailure : companionFailure));
}

QCoro::Task<std::optional<std::uint64_t>> NativeLinuxSafeFileSession::readAlongside(
    std::shared_ptr<LinuxFileSessionWorker> second, std::shared_ptr<NativeLinuxSafeFileHandle::State> state,
    QString path, std::uint64_t length, ReadSink sink)
{
    QCoro::Task<std::shared_ptr<std::vector<LinuxSFTPLane>>> opening = openOnCompanion(second, path);
    const std::shared_ptr<std::vector<LinuxSFTPLane>> theirs = co_await std::move(opening);
    if (!theirs)
        co_return std::nullopt;
    // Captures by value, as the bytes may be handed over on either connection's thread and the
    // sink must not depend on this coroutine's frame. The given `sink` thus also runs away from
    // the caller's thread.
    const LinuxSFTPInOrder::Sink taking = [worker = worker_, pins = pins_, endpoint = endpoint_, key = hostPublicKey_,
                                           sink](const char* bytes, qsizetype count) {
        checkBinding(worker, pins, endpoint, key);
        sink(QByteArrayView(bytes, count));
    };
    auto merged = std::make_shared<LinuxSFTPInOrder>(0, taking, readWindow);
    // The last numbers passed to readStripes() share out the file: 0 of 2 here and 1 of 2 in the
    // other half. With stripes of size S, this side reads 0 to S and 2S to 3S, the companion S to
    // 2S.
    std::function<bool(LinuxFileSessionWorker&)> ownHalf = [state, path, length, merged,
                                                            limit = limit_](LinuxFileSessionWorker& w) {
        std::vector<LinuxSFTPLane> lanes;
        try {
            SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
            LinuxSFTPChannel& files = NativeLinuxSafeFileHandle::channel(*state, w);
            NativeLinuxSafeFileHandle::dropReadAhead(*state, files);
            lanes = openLanes(w, *state, files, path, LinuxSFTPOpenFlag::read, length);
            LinuxSFTPChannel::readStripes(lanes, 0, length, readStripe, 0, 2, *merged,
                                          [&] { guard = w.deadline(limit); });
            closeLanes(lanes, false);
            return true;
        } catch (...) {
            // Reported before closing, because closing waits for the server and the other half may
            // be waiting for bytes that will not come.
            merged->fail(std::current_exception());
            if (!lanes.empty())
                closeLanes(lanes, true);
            throw;
        }
    };
    std::function<bool(LinuxFileSessionWorker&)> theirHalf = [theirs, length, merged,
                                                              limit = limit_](LinuxFileSessionWorker& w) {
        try {
            SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
            LinuxSFTPChannel::readStripes(*theirs, 0, length, readStripe, 1, 2, *merged,
                                          [&] { guard = w.deadline(limit); });
            closeLanes(*theirs, false, 0);
            return true;
        } catch (...) {
            merged->fail(std::current_exception());
            closeLanes(*theirs, true, 0);
            throw;
        }
    };
    // Both run at once, each on its own connection's thread.
    QCoro::Task<bool> ownTask = onWorker<bool>(worker_, std::move(ownHalf));
    QCoro::Task<bool> theirTask = onWorker<bool>(second, std::move(theirHalf));
    // settled() turns a failure into a value. Awaiting the tasks directly would let the first
    // error leave this function while the other half was still feeding the sink.
    QCoro::Task<Settled<bool>> ownDone = settled(std::move(ownTask));
    const Settled<bool> own = co_await std::move(ownDone);
    QCoro::Task<Settled<bool>> theirDone = settled(std::move(theirTask));
    const Settled<bool> companion = co_await std::move(theirDone);
    settleHalves(second, merged->failure(), own.failure, companion.failure);
    // Can be below `length` after a short answer; readBack() then continues from this count.
    co_return merged->taken();
}

// Writes over this connection while the companion reads the same file back behind it. `front`
// links the two: the writer reports its progress there and the reader follows it. A missing value
// means that nothing was transferred, so the caller may begin again; any later trouble is thrown.
QCoro::Task<std::optional<std::uint64_t>> NativeLinuxSafeFileSession::uploadAlongside(
    std::shared_ptr<LinuxFileSessionWorker> second, int localFd,
    std::shared_ptr<NativeLinuxSafeFileHandle::State> state, QString path, std::uint64_t length, ReadSink sink)
{
    // The reading side: the staging file opened by its path on the
    // companion's channels.
    QCoro::Task<std::shared_ptr<std::vector<LinuxSFTPLane>>> opening = openOnCompanion(second, path);
    const std::shared_ptr<std::vector<LinuxSFTPLane>> readers = co_await std::move(opening);
    if (!readers)
        co_return std::nullopt;

    auto front = std::make_shared<LinuxSFTPWriteFront>();
    std::function<std::uint64_t(LinuxFileSessionWorker&)> writing =
        [worker = worker_, pins = pins_, endpoint = endpoint_, key = hostPublicKey_, state, localFd, path, length,
         front, limit = limit_](LinuxFileSessionWorker& w) {
            std::vector<LinuxSFTPLane> lanes;
            try {
                SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
                LinuxSFTPChannel& files = NativeLinuxSafeFileHandle::channel(*state, w);
                NativeLinuxSafeFileHandle::dropReadAhead(*state, files);
                lanes = openLanes(w, *state, files, path, LinuxSFTPOpenFlag::write, length);
                const LinuxSFTPChannel::Source source = [&](char* into, qsizetype room, std::uint64_t offset) {
                    checkBinding(worker, pins, endpoint, key);
                    return readLocal(localFd, into, room, offset, path);
                };
                const std::uint64_t count =
                    LinuxSFTPChannel::write(lanes, 0, source, *front, [&] { guard = w.deadline(limit); });
                closeLanes(lanes, false);
                return count;
            } catch (...) {
                front->fail(std::current_exception());
                if (!lanes.empty())
                    closeLanes(lanes, true);
                throw;
            }
        };
    std::function<std::uint64_t(LinuxFileSessionWorker&)> reading =
        [worker = worker_, pins = pins_, endpoint = endpoint_, key = hostPublicKey_, readers, front, sink,
         limit = limit_](LinuxFileSessionWorker& w) {
            try {
                SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
                const LinuxSFTPChannel::Sink taking = [&](const char* bytes, qsizetype count) {
                    checkBinding(worker, pins, endpoint, key);
                    sink(QByteArrayView(bytes, count));
                };
                // Part of the time this side waits for the writer and not for its server. The
                // callback therefore renews the deadline, so that a slow writer is not taken for a
                // stalled companion, and looks at the lifetime itself, so that a revoked companion
                // ends the wait.
                const std::uint64_t count = LinuxSFTPChannel::readBehind(*readers, *front, 0, taking, [&] {
                    if (w.lifetime->isRevoked())
                        throw CancellationError();
                    guard = w.deadline(limit);
                });
                closeLanes(*readers, false, 0);
                return count;
            } catch (...) {
                front->fail(std::current_exception());
                closeLanes(*readers, true, 0);
                throw;
            }
        };
    // Both run at once, each on its own connection's thread.
    QCoro::Task<std::uint64_t> writeTask = onWorker<std::uint64_t>(worker_, std::move(writing));
    QCoro::Task<std::uint64_t> readTask = onWorker<std::uint64_t>(second, std::move(reading));
    QCoro::Task<Settled<std::uint64_t>> writeDone = settled(std::move(writeTask));
    const Settled<std::uint64_t> written = co_await std::move(writeDone);
    QCoro::Task<Settled<std::uint64_t>> readDone = settled(std::move(readTask));
    const Settled<std::uint64_t> readBack = co_await std::move(readDone);
    const std::exception_ptr writeFailure = written.failure;
    const std::exception_ptr readFailure = readBack.failure;
    settleHalves(second, front->failure(), writeFailure, readFailure);
    // Both values exist here, since settleHalves() has thrown if either half failed. Different
    // counts mean the server does not give back all that was written, so the upload cannot count
    // as verified.
    if (*readBack.value != *written.value)
        throw LinuxManagementError::sftpFailed(path + QStringLiteral(": read back fewer bytes than were written"));
    co_return *written.value;
}

// Downloads a large file over both connections into `localPath`. True means the file was
// committed. False means this way was not taken (file too small, no companion, or handles that
// disagree about the file) and the caller should download over one handle. An exception is a
// failed download, not an invitation to try the other way.
QCoro::Task<bool> NativeLinuxSafeFileSession::downloadAlongside(QString path, std::uint64_t length, QString localPath,
                                                               std::int64_t freeSpaceMargin,
                                                               std::chrono::milliseconds stallLimit,
                                                               LinuxDownloadFile::StepObserver stepEnded)
{
    if (length < spreadFrom)
        co_return false;
    QCoro::Task<std::shared_ptr<LinuxFileSessionWorker>> finding = companion();
    const std::shared_ptr<LinuxFileSessionWorker> second = co_await std::move(finding);
    if (!second)
        co_return false;
    QCoro::Task<std::shared_ptr<std::vector<LinuxSFTPLane>>> opening = openOnCompanion(second, path);
    const std::shared_ptr<std::vector<LinuxSFTPLane>> theirs = co_await std::move(opening);
    if (!theirs)
        co_return false;
    // Every handle must be of one file: a file replaced between the opens
    // would splice two files into one download. Such a file goes the plain
    // way, over one handle.
    std::function<std::optional<LinuxSFTPAttributes>(LinuxFileSessionWorker&)> theirVersion =
        [theirs, stallLimit](LinuxFileSessionWorker& w) {
            SSHDeadlineWatchdog::Scoped guard = w.deadline(stallLimit);
            const std::optional<LinuxSFTPAttributes> version = LinuxSFTPChannel::sameVersion(*theirs);
            // Closed from index 0: unlike the lanes of a handle, none of these belongs to a
            // caller.
            if (!version)
                closeLanes(*theirs, true, 0);
            return version;
        };
    QCoro::Task<std::optional<LinuxSFTPAttributes>> asking =
        onWorker<std::optional<LinuxSFTPAttributes>>(second, std::move(theirVersion));
    QCoro::Task<Settled<std::optional<LinuxSFTPAttributes>>> asked = settled(std::move(asking));
    const Settled<std::optional<LinuxSFTPAttributes>> version = co_await std::move(asked);
    // A failed query and a disagreement are different things: the first retires the companion,
    // while the second only says that the file changed and leaves the connection for later
    // transfers.
    if (version.failure) {
        if (worker_->lifetime->isRevoked())
            std::rethrow_exception(version.failure);
        retireCompanion(second);
        co_return false;
    }
    if (!*version.value)
        co_return false;
    const LinuxSFTPAttributes shared = **version.value;

    // The part file lives on this connection's thread, inside its half;
    // whichever thread holds the next bytes writes them through `local`,
    // which is set before the first byte can be taken and cleared only once
    // no call of the sink runs any more.
    auto local = std::make_shared<std::atomic<LinuxDownloadFile*>>(nullptr);
    // The blocks as they were read go to the part file's queue, uncopied.
    const LinuxSFTPInOrder::KeepingSink taking = [local, path](QByteArray bytes) {
        // Null once the own half has given up. The blocks of the other thread then end in an error
        // instead of reaching a file object that no longer exists.
        LinuxDownloadFile* file = local->load();
        if (!file)
            throw LinuxManagementError::sftpFailed(path + QStringLiteral(": the download was stopped"));
        file->append(std::move(bytes));
    };
    auto merged = std::make_shared<LinuxSFTPInOrder>(0, taking, readWindow);
    std::function<void(LinuxFileSessionWorker&)> ownHalf = [path, length, localPath, freeSpaceMargin, stallLimit, merged,
                                                            local, shared, stepEnded](LinuxFileSessionWorker& w) {
        std::vector<LinuxSFTPLane> lanes;
        try {
            SSHDeadlineWatchdog::Scoped guard = w.deadline(stallLimit);
            // Lives inside the outer try but outside the inner one, so that the inner handler can
            // cut the sink off before this object is destroyed.
            LinuxDownloadFile file(localPath, freeSpaceMargin);
            local->store(&file);
            try {
                LinuxSFTPChannel& files = w.fileChannel();
                // This first open has to succeed, and its error ends the download. The extra lanes
                // below may be refused one by one, which only makes it slower.
                lanes.push_back({&files, files.open(path, LinuxSFTPOpenFlag::read)});
                openTogether(w.laneChannels(extraLanes), path, LinuxSFTPOpenFlag::read, lanes);
                // Agreement among the own lanes is not enough; they must also match what the
                // companion saw. If the path held 5000 bytes when the companion opened it and 7000
                // now, the attributes differ and the transfer stops before this half reads a
                // block.
                if (const std::optional<LinuxSFTPAttributes> mine = LinuxSFTPChannel::sameVersion(lanes);
                    !mine || !(*mine == shared))
                    throw ChangedWhileOpened{};
                if (stepEnded)
                    stepEnded("open");
                const auto rearm = [&] { guard = w.deadline(stallLimit); };
                LinuxSFTPChannel::readStripes(lanes, 0, length, readStripe, 0, 2, *merged, rearm);
                // Everything in, whichever thread hands it over; a stall
                // is judged by what the sink takes.
                std::uint64_t seen = merged->taken();
                merged->waitTaken(length, [&] {
                    if (w.lifetime->isRevoked())
                        throw CancellationError();
                    if (const std::uint64_t now = merged->taken(); now != seen) {
                        seen = now;
                        rearm();
                    }
                });
                // A short answer: the rest on this connection from there,
                // up to the size told or the end of the file.
                const LinuxSFTPChannel::Sink appending = [&file](const char* bytes, qsizetype count) {
                    file.append(bytes, count);
                };
                // Starts at the end of the unbroken run the file already holds, so nothing is
                // written twice and no gap is left. These bytes go straight to the file, past
                // `merged`.
                for (std::uint64_t offset = merged->taken(); offset < length;) {
                    const std::uint64_t got = lanes.front().channel->read(lanes.front().file, offset, length - offset,
                                                                          appending, rearm);
                    if (got == 0)
                        break;
                    offset += got;
                }
                // `lanes` is emptied first, so that if closing throws, the outer handler finds
                // nothing to close a second time.
                const std::vector<LinuxSFTPLane> closing = std::exchange(lanes, {});
                closeLanes(closing, false, 0);
                if (stepEnded)
                    stepEnded("transfer");
            } catch (...) {
                // The order matters: first no further bytes are handed over, then the pointer is
                // cleared, and only then may the rethrow destroy the file. Reversed, the
                // companion's thread could still be appending to it.
                merged->stop(std::current_exception());
                local->store(nullptr);
                throw;
            }
            merged->stop(nullptr);
            local->store(nullptr);
            // The deadline watches for a silent server; committing is local work and must not be
            // cut short by it.
            guard.reset();
            file.commit(stepEnded);
        } catch (...) {
            // Also reached when the local file could not be set up, which the inner handler does
            // not see; the companion half has to hear of that too. Remote files are closed only
            // while the connection is still valid.
            merged->fail(std::current_exception());
            if (!lanes.empty() && !w.lifetime->isRevoked())
                closeLanes(lanes, true, 0);
            throw;
        }
    };
    std::function<void(LinuxFileSessionWorker&)> theirHalf = [theirs, length, merged,
                                                              stallLimit](LinuxFileSessionWorker& w) {
        try {
            SSHDeadlineWatchdog::Scoped guard = w.deadline(stallLimit);
            LinuxSFTPChannel::readStripes(*theirs, 0, length, readStripe, 1, 2, *merged, [&] {
                if (w.lifetime->isRevoked())
                    throw CancellationError();
                guard = w.deadline(stallLimit);
            });
            closeLanes(*theirs, false, 0);
        } catch (...) {
            merged->fail(std::current_exception());
            closeLanes(*theirs, true, 0);
            throw;
        }
    };
    // Both run at once, each on its own connection's thread.
    QCoro::Task<> ownTask = onWorker<void>(worker_, std::move(ownHalf));
    QCoro::Task<> theirTask = onWorker<void>(second, std::move(theirHalf));
    QCoro::Task<Settled<void>> ownDone = settled(std::move(ownTask));
    const Settled<void> own = co_await std::move(ownDone);
    QCoro::Task<Settled<void>> theirDone = settled(std::move(theirTask));
    const Settled<void> companionHalf = co_await std::move(theirDone);
    // The companion's error is not rethrown. If its missing bytes mattered, the own half has
    // failed as well and its error is handled below.
    if (companionHalf.failure)
        retireCompanion(second);
    // The file is whole and in place once this connection's half ended
    // well, whatever became of the companion afterwards.
    if (own.failure && !worker_->lifetime->isRevoked() && changedWhileOpened(own.failure))
        co_return false;
    if (own.failure)
        std::rethrow_exception(own.failure);
    co_return true;
}

// Lane 0 is always the handle's own file, which the handle goes on owning; closing starts behind
// it. Below spreadFrom it stays the only lane, as further opens would not pay off.
std::vector<LinuxSFTPLane> NativeLinuxSafeFileSession::openLanes(LinuxFileSessionWorker& w,
                                                                 const NativeLinuxSafeFileHandle::State& state,
                                                                 LinuxSFTPChannel& files, const QString& path,
                                                                 std::uint32_t flags, std::uint64_t length)
{
    std::vector<LinuxSFTPLane> lanes{{&files, state.file}};
    if (length < spreadFrom)
        return lanes;
    openTogether(w.laneChannels(extraLanes), path, flags, lanes);
    return lanes;
}

// Opens `path` on each channel, with all requests sent before the first answer is awaited. A
// refused lane leaves an empty entry, so that requests[i] still belongs to channels[i]: if the
// second of three fails, the first and third are added. Only LinuxManagementError is passed over;
// other exceptions reach the caller, with the lanes opened so far already in `lanes`.
void NativeLinuxSafeFileSession::openTogether(const std::vector<LinuxSFTPChannel*>& channels, const QString& path,
                                              std::uint32_t flags, std::vector<LinuxSFTPLane>& lanes)
{
    std::vector<std::optional<std::uint32_t>> requests;
    for (LinuxSFTPChannel* channel : channels) {
        try {
            requests.push_back(channel->requestOpen(path, flags));
        } catch (const LinuxManagementError&) {
            requests.push_back(std::nullopt);
        }
    }
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (!requests[i])
            continue;
        try {
            lanes.push_back({channels[i], channels[i]->opened(*requests[i], path)});
        } catch (const LinuxManagementError&) {
        }
    }
}

// Tries every lane from `from` on even after one has failed, so that one bad close does not leave
// the rest open, and keeps the first error for the end. Broken channels are skipped, as no answer
// can come over them. `quietly` is for callers that already have an error to report.
void NativeLinuxSafeFileSession::closeLanes(const std::vector<LinuxSFTPLane>& lanes, bool quietly, std::size_t from)
{
    std::exception_ptr failure;
    for (std::size_t i = from; i < lanes.size(); ++i) {
        if (lanes[i].channel->isBroken())
            continue;
        try {
            lanes[i].channel->close(lanes[i].file);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure && !quietly)
        std::rethrow_exception(failure);
}

// Throws staleApproval unless the connection is live, a host key is known and the key pinned for
// the endpoint is still that one. Removing or changing the pin therefore stops a transfer at its
// next block. It takes all it needs as arguments because it runs inside jobs on connection
// threads, which do not hold on to the session object. The key is normalised here, so the pin must
// be kept in the same form.
void NativeLinuxSafeFileSession::checkBinding(const std::shared_ptr<LinuxFileSessionWorker>& worker,
                                              const std::shared_ptr<SessionPinBoard>& pins,
                                              const ServerEndpoint& endpoint,
                                              const std::optional<QString>& hostPublicKey)
{
    if (worker->lifetime->isRevoked() || !hostPublicKey)
        throw LinuxFileWriteError::staleApproval();
    const std::optional<QString> pinned = pins->pin(endpoint.host, endpoint.port);
    if (!pinned || *pinned != SessionPinBoard::normalized(*hostPublicKey))
        throw LinuxFileWriteError::staleApproval();
}

QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> NativeLinuxSafeFileSession::open(QString path, std::uint32_t flags,
                                                                                   std::optional<std::uint32_t> mode)
{
    using State = NativeLinuxSafeFileHandle::State;
    std::function<std::shared_ptr<State>(LinuxFileSessionWorker&)> opening =
        [path, flags, mode, limit = limit_](LinuxFileSessionWorker& w) {
            SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
            LinuxSFTPChannel& files = w.fileChannel();
            LinuxSFTPAttributes attributes;
            attributes.permissions = mode;
            auto state = std::make_shared<State>();
            state->file = files.open(path, flags, attributes);
            // Noted so that channel() can later tell whether the worker still has the channel this
            // file was opened on.
            state->generation = w.filesGeneration;
            if (mode) {
                try {
                    // Set again on the open file because a server may apply its umask to the mode
                    // given at opening: 0666 under umask 022 would come out as 0644. Opening for
                    // reading has no mode and sends neither.
                    files.setAttributes(state->file, attributes);
                } catch (...) {
                    // No handle object exists yet that could close the file, so it is closed here.
                    // An error from that is dropped in favour of the one that caused it.
                    state->open = false;
                    if (!files.isBroken()) {
                        try {
                            files.close(state->file);
                        } catch (...) {
                        }
                    }
                    throw;
                }
            }
            return state;
        };
    QCoro::Task<std::shared_ptr<State>> running = onWorker<std::shared_ptr<State>>(worker_, std::move(opening));
    std::shared_ptr<State> state = co_await std::move(running);
    co_return std::make_shared<NativeLinuxSafeFileHandle>(worker_, std::move(state), limit_);
}

} // namespace tw
