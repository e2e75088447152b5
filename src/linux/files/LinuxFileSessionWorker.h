#pragma once

// The thread of one SFTP session of the file service: it alone touches
// libssh for the session's connection. Jobs posted to it run one after
// another; onWorker() lets a coroutine await one and resume on its own
// thread. The thread ends once it was told to quit and its queue is empty,
// freeing the connection on its way out.
//
// A deadline armed with deadline() revokes the session's lifetime when it
// passes, which shuts the socket down and ends whatever the thread waits
// for; the lifetime is shared with the companion connection, so revoking
// either ends both.

#include "foundation/Error.h"
#include "linux/LinuxCommandConnection.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxRemoteFile.h"
#include "linux/files/LinuxDownloadFile.h"
#include "linux/files/LinuxSFTPChannel.h"
#include "ssh/DesktopSSHConnectionLifetime.h"
#include "ssh/SSHClientConnection.h"
#include "ssh/SSHDeadlineWatchdog.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHWorker.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

struct sftp_session_struct;

namespace tw {

struct LinuxFileSessionWorker : std::enable_shared_from_this<LinuxFileSessionWorker> {
    // The texts of a session that is gone and of one a deadline ended.
    static QString notConnectedText();
    static QString timeoutText();

    std::shared_ptr<DesktopSSHConnectionLifetime> lifetime = std::make_shared<DesktopSSHConnectionLifetime>();
    // Set by a deadline that revoked the session (shared with the
    // companion, like the lifetime).
    std::shared_ptr<std::atomic<bool>> timedOut = std::make_shared<std::atomic<bool>>(false);

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool quitting = false;
    bool started = false;

    // Worker thread only.
    std::unique_ptr<SSHClientConnection> connection;
    sftp_session_struct* sftp = nullptr;
    // Our own SFTP channel on the same connection, for what libssh's client
    // lacks (attributes on an open handle, writes in flight); opened on
    // first use, opened again after it broke (its handles end with it).
    std::unique_ptr<LinuxSFTPChannel> files;
    int filesGeneration = 0;
    // More channels of the same connection that carry large transfers
    // beside `files` (each server-side channel has a window of its own);
    // opened on first use, dropped when they break.
    std::vector<std::unique_ptr<LinuxSFTPChannel>> lanes;

    // A second connection to the same server with the same login, on a
    // thread of its own, that reads a large upload back while this one
    // writes it (the server serves each connection with one process, so
    // the two halves no longer share one processor). It shares this
    // worker's lifetime: revoking either ends both. Set once (under
    // `mutex`); it ends when this worker ends.
    std::shared_ptr<LinuxFileSessionWorker> companion;

    // The companion of this worker, not yet opened; none once this worker
    // is quitting.
    std::shared_ptr<LinuxFileSessionWorker> makeCompanion();

    // Ends `second` when it is this worker's companion: its connection
    // closes on its own thread (the shared lifetime stays as it is).
    void dropCompanion(const std::shared_ptr<LinuxFileSessionWorker>& second);

    // Queues a job; the first one starts the thread.
    void post(std::function<void()> job);
    // The thread ends once its queue is empty.
    void quit();
    void loop();
    // Drops the channels, the companion and the connection (on the thread).
    void release();

    // Arms a deadline that revokes the session when it passes.
    SSHDeadlineWatchdog::Scoped deadline(std::chrono::milliseconds limit);

    [[noreturn]] void fail(const QString& what) const;

    // The connection, for a companion (which has no libssh SFTP session).
    void requireConnection() const;

    // Opens a companion's connection: the same login and the same pinned
    // key as the session it serves (checked against the pin held in
    // memory), no SFTP channel until a transfer asks for one.
    void openCompanion(const LinuxCommandConnection& target, SSHDeadline until, const HostKeyPinLookup& pins);

    // The login of `target`, its handshake accepting only the pinned key
    // (which must still be the pin), before the password is offered.
    static SSHClientConnection::Settings pinnedSettings(const LinuxCommandConnection& target,
                                                        const HostKeyPinLookup& pins);

    sftp_session_struct* requireSFTP() const;
    // Logs in (the handshake accepting only the pinned key) and starts the
    // SFTP subsystem, all before `until`.
    void open(const LinuxCommandConnection& target, SSHDeadline until, const HostKeyPinLookup& pins);
    // The entries of a folder the browser may use (acceptedRemoteEntryName).
    QList<LinuxRemoteFile> list(const QString& directory);
    // A whole remote file into `localPath` (LinuxDownloadFile), no block
    // later than `stallLimit`. `stepEnded` hears "open", "transfer" and the
    // part file's own steps.
    void download(const QString& remotePath, const QString& localPath, std::chrono::milliseconds stallLimit,
                  std::int64_t freeSpaceMargin, const LinuxDownloadFile::StepObserver& stepEnded = {});

    // The entry of `path` as its parent folder lists it; none when the
    // folder has no entry of that name (the root has none).
    // One entry by an LSTAT of the path itself, which reports a link as a
    // link and never follows it: a lookup costs one request however large
    // the folder. An absent entry costs a second look, at the folder, so a
    // folder that is missing (or is no folder) fails as its listing would.
    std::optional<LinuxRemoteFile> entry(const QString& path);

    // Up to `count` extra channels that are open and usable; fewer when the
    // server refuses more (a limit on sessions per connection).
    std::vector<LinuxSFTPChannel*> laneChannels(std::size_t count);

    // The session's own channel, opened again when it broke.
    LinuxSFTPChannel& fileChannel();
};

// Runs one job on the session's thread; the caller resumes on its own
// thread. A revoked session turns the job's failure into a cancellation,
// or into the time-out failure when a deadline revoked it.
template <class R>
QCoro::Task<R> onWorker(std::shared_ptr<LinuxFileSessionWorker> worker, std::function<R(LinuxFileSessionWorker&)> work,
                        bool mapRevocation = true)
{
    using State = detail::SSHWorkState<R>;
    auto state = std::make_shared<State>();
    state->done.reportStarted();
    QFuture<void> finished = state->done.future();
    worker->post([state, worker, work = std::move(work), mapRevocation]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                work(*worker);
                state->decide([](State& s) { s.value = true; });
            } else {
                R result = work(*worker);
                state->decide([&](State& s) { s.value.emplace(std::move(result)); });
            }
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            if (mapRevocation && worker->lifetime->isRevoked()) {
                error = *worker->timedOut
                    ? std::make_exception_ptr(LinuxManagementError::sftpFailed(LinuxFileSessionWorker::timeoutText()))
                    : std::make_exception_ptr(CancellationError());
            }
            state->decide([&](State& s) { s.error = error; });
        }
    });
    co_await finished; // a named future (GCC 12 and co_await temporaries)
    std::exception_ptr error;
    {
        std::lock_guard guard(state->mutex);
        error = state->error;
    }
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) {
        std::lock_guard guard(state->mutex);
        co_return std::move(*state->value);
    }
}

// Frees the session on its own thread and lets the thread end.
QCoro::Task<> closeWorker(std::shared_ptr<LinuxFileSessionWorker> worker);

} // namespace tw
