/*
 * Runs each read, write and close of one remote file as a job on the session's worker, where the
 * shared State is touched. A job first gets its channel from channel(), which rejects a handle
 * whose connection is gone, and then settles or uses the reads still in flight. The queue in
 * State::ahead must match the requests outstanding for this file, so a write or close empties it
 * before doing its own work.
 */
#include "linux/files/NativeLinuxSafeFileHandle.h"

#include "linux/LinuxManagementError.h"
#include "linux/files/LinuxFileSessionWorker.h"

namespace tw {

void NativeLinuxSafeFileHandle::dropReadAhead(State& state, LinuxSFTPChannel& files)
{
    // The entry leaves the queue before its reply is awaited, so a reply() that throws cannot make
    // a later call wait for the same id again.
    while (!state.ahead.empty()) {
        const std::uint32_t id = state.ahead.front().id;
        state.ahead.pop_front();
        files.reply(id);
    }
}

QByteArray NativeLinuxSafeFileHandle::readAhead(State& state, LinuxSFTPChannel& files, std::uint64_t offset,
                                                std::uint32_t length, const std::function<void()>& progress)
{
    // Only a read that goes on where the last one ended can use the queue. After reading 1000
    // bytes at 0, requests for 1000 to 2000 are out; a read at 1000 takes them over, a read at
    // 5000 settles them and starts afresh.
    if (!state.ahead.empty() && state.ahead.front().offset != offset)
        dropReadAhead(state, files);
    const std::uint64_t end = offset + length;
    // Where the requests issued so far end.
    std::uint64_t issued = state.ahead.empty() ? offset : state.ahead.back().offset + state.ahead.back().length;
    const auto issueUpTo = [&](std::uint64_t limit) {
        while (issued < limit && int(state.ahead.size()) < LinuxSFTPChannel::readsInFlight) {
            const auto count = std::uint32_t(std::min<std::uint64_t>(LinuxSFTPChannel::blockSize, limit - issued));
            state.ahead.push_back({files.requestRead(state.file, issued, count), issued, count});
            issued += count;
        }
    };
    QByteArray bytes;
    bytes.reserve(qsizetype(length));
    std::exception_ptr failure;
    bool stopped = false;
    while (!stopped && !failure) {
        issueUpTo(end);
        if (state.ahead.empty() || state.ahead.front().offset >= end)
            break;
        const State::Ahead request = state.ahead.front();
        state.ahead.pop_front();
        const LinuxSFTPReply reply = files.reply(request.id);
        if (progress)
            progress();
        // A block shorter than asked must end the pass: the requests behind it start where a full
        // block would have ended. If 600 of 1000 bytes come back, appending the next block would
        // silently skip 400 bytes.
        if (reply.type == LinuxSFTPType::data && std::uint64_t(reply.data.size()) <= request.length) {
            bytes.append(reply.data);
            stopped = std::uint64_t(reply.data.size()) < request.length;
        } else if (reply.type == LinuxSFTPType::status && reply.status == LinuxSFTPStatus::endOfFile) {
            stopped = true;
        } else {
            // Kept instead of thrown at once, so that the other reads in flight are settled before
            // the caller sees the error.
            failure = std::make_exception_ptr(LinuxManagementError::sftpFailed(
                state.file.path + QStringLiteral(": ")
                + (reply.type == LinuxSFTPType::status ? linuxSFTPStatusText(reply.status)
                                                       : QStringLiteral("unexpected SFTP reply"))));
        }
    }
    if (stopped || failure)
        dropReadAhead(state, files);
    else
        issueUpTo(end + length);
    if (failure)
        std::rethrow_exception(failure);
    return bytes;
}

NativeLinuxSafeFileHandle::NativeLinuxSafeFileHandle(std::shared_ptr<LinuxFileSessionWorker> worker,
                                                     std::shared_ptr<State> state, std::chrono::milliseconds limit)
    : worker_(std::move(worker)), state_(std::move(state)), limit_(limit)
{
}

// The job holds the worker and the state by shared pointers because this object is gone when it
// runs. After a close() that went through, open is false and nothing is sent; errors have nobody
// left to receive them.
NativeLinuxSafeFileHandle::~NativeLinuxSafeFileHandle()
{
    // A handle dropped without close() is closed on the worker.
    worker_->post([worker = worker_, state = state_] {
        if (state->open && !worker->lifetime->isRevoked()) {
            try {
                LinuxSFTPChannel& files = channel(*state, *worker);
                dropReadAhead(*state, files);
                files.close(state->file);
            } catch (...) {
            }
        }
        state->open = false;
    });
}

QCoro::Task<QByteArray> NativeLinuxSafeFileHandle::read(std::uint64_t offset, std::uint32_t length)
{
    std::function<QByteArray(LinuxFileSessionWorker&)> reading = [state = state_, offset, length,
                                                                  limit = limit_](LinuxFileSessionWorker& w) {
        SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
        // Each reply replaces the deadline, so the limit bounds a stall and not the whole read.
        return readAhead(*state, channel(*state, w), offset, length, [&] { guard = w.deadline(limit); });
    };
    QCoro::Task<QByteArray> running = onWorker<QByteArray>(worker_, std::move(reading));
    co_return co_await std::move(running);
}

QCoro::Task<> NativeLinuxSafeFileHandle::write(QByteArray bytes, std::uint64_t offset)
{
    std::function<void(LinuxFileSessionWorker&)> writing = [state = state_, bytes, offset,
                                                            limit = limit_](LinuxFileSessionWorker& w) {
        SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
        LinuxSFTPChannel& files = channel(*state, w);
        // Reads sent before this write may carry the old bytes, so none may be left for a later
        // read to pick up.
        dropReadAhead(*state, files);
        files.write(state->file, offset, QByteArrayView(bytes), [&] { guard = w.deadline(limit); });
    };
    QCoro::Task<> running = onWorker<void>(worker_, std::move(writing));
    co_await std::move(running);
}

QCoro::Task<> NativeLinuxSafeFileHandle::close()
{
    std::function<void(LinuxFileSessionWorker&)> closing = [state = state_, limit = limit_](LinuxFileSessionWorker& w) {
        SSHDeadlineWatchdog::Scoped guard = w.deadline(limit);
        if (!state->open)
            return;
        LinuxSFTPChannel& files = channel(*state, w);
        // Cleared before anything is sent: if settling the reads or closing fails, neither a
        // second close() nor the destructor tries the handle again.
        state->open = false;
        dropReadAhead(*state, files);
        files.close(state->file);
    };
    QCoro::Task<> running = onWorker<void>(worker_, std::move(closing));
    co_await std::move(running);
}

LinuxSFTPChannel& NativeLinuxSafeFileHandle::channel(const State& state, LinuxFileSessionWorker& w)
{
    w.requireSFTP();
    // A handle has a meaning only on the SFTP channel that issued it. The generation noted at
    // opening tells a channel made since then from the original, even though w.files is set and
    // working.
    if (!state.open || !w.files || w.files->isBroken() || w.filesGeneration != state.generation)
        throw LinuxManagementError::sftpFailed(LinuxFileSessionWorker::notConnectedText());
    return *w.files;
}

} // namespace tw
