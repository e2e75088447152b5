/*
 * Runs queued jobs in order on one detached thread, where the libssh connection is opened, used
 * and freed. post() starts that thread with the first job, quit() lets it drain the queue, and
 * release() then takes everything down. open() has to succeed before list(), entry() or download()
 * can work; openCompanion() leaves `sftp` null, so a companion serves transfers through
 * laneChannels(). Listing and lookups use libssh's SFTP session, while downloads use the separate
 * channel from fileChannel(). `mutex` guards the queue, the flags and the companion pointer.
 */
#include "linux/files/LinuxFileSessionWorker.h"

#include "foundation/AppLanguage.h"
#include "linux/LinuxRemotePath.h"
#include "linux/files/LinuxDownloadFile.h"
#include "linux/files/LinuxFileService.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <thread>

namespace tw {

namespace {

QString statusText(int code)
{
    return linuxSFTPStatusText(std::uint32_t(code));
}

// The mask keeps the file type bits of a POSIX mode: 0100644 & 0170000 is 0100000, a regular file.
// Without permissions from the server the kind stays `other`.
LinuxRemoteFileKind kindOf(std::optional<std::uint32_t> permissions)
{
    if (!permissions)
        return LinuxRemoteFileKind::other;
    switch (*permissions & 0170000u) {
    case 0040000u:
        return LinuxRemoteFileKind::directory;
    case 0100000u:
        return LinuxRemoteFileKind::regular;
    case 0120000u:
        return LinuxRemoteFileKind::symbolicLink;
    default:
        return LinuxRemoteFileKind::other;
    }
}

// A server may leave attributes out, so a field is copied only when its flag is set and otherwise
// keeps the record's default.
LinuxRemoteFile recordOf(const sftp_attributes_struct& attributes, const QString& directory, const QString& name)
{
    LinuxRemoteFile file;
    file.path = joinRemotePath(directory, name);
    file.name = name;
    if (attributes.flags & SSH_FILEXFER_ATTR_SIZE)
        file.size = attributes.size;
    if (attributes.flags & SSH_FILEXFER_ATTR_UIDGID) {
        file.ownerID = attributes.uid;
        file.groupID = attributes.gid;
    }
    if (attributes.flags & SSH_FILEXFER_ATTR_PERMISSIONS)
        file.permissions = attributes.permissions;
    if (attributes.flags & SSH_FILEXFER_ATTR_ACMODTIME)
        file.modifiedAt = Date::fromUnixSeconds(double(attributes.mtime));
    file.kind = kindOf(file.permissions);
    return file;
}

} // namespace

QString LinuxFileSessionWorker::notConnectedText()
{
    return localized("SFTP 会话未连接。");
}

QString LinuxFileSessionWorker::timeoutText()
{
    return localized("SFTP 请求超时，会话已断开。");
}

std::shared_ptr<LinuxFileSessionWorker> LinuxFileSessionWorker::makeCompanion()
{
    // The shared lifetime and time-out flag are in place before the companion is published under
    // the lock. A worker that already has a companion gets null, too.
    auto made = std::make_shared<LinuxFileSessionWorker>();
    made->lifetime = lifetime;
    made->timedOut = timedOut;
    std::lock_guard guard(mutex);
    if (quitting || companion)
        return nullptr;
    companion = made;
    return made;
}

void LinuxFileSessionWorker::dropCompanion(const std::shared_ptr<LinuxFileSessionWorker>& second)
{
    {
        // Whoever takes the pointer out under the lock ends the companion, so this and release()
        // cannot both do it.
        std::lock_guard guard(mutex);
        if (companion != second)
            return;
        companion.reset();
    }
    // Posted before quit(), since a job queued after the thread has left loop() never runs.
    // Posting also starts the thread if the companion never had a job.
    second->post([second] { second->release(); });
    second->quit();
}

void LinuxFileSessionWorker::post(std::function<void()> job)
{
    std::lock_guard guard(mutex);
    if (!started) {
        started = true;
        // The thread holds a reference to the worker, so the worker outlives callers that let go
        // of it. loop() blocks on the mutex until the job below is queued.
        std::thread([self = shared_from_this()] { self->loop(); }).detach();
    }
    jobs.push_back(std::move(job));
    wake.notify_one();
}

void LinuxFileSessionWorker::quit()
{
    std::lock_guard guard(mutex);
    quitting = true;
    wake.notify_one();
}

void LinuxFileSessionWorker::loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return quitting || !jobs.empty(); });
            // Tested after the wait, so jobs still queued at quit() run first.
            if (jobs.empty())
                break;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // Runs unlocked, so other threads can post while it blocks. A job has to catch its own
        // exceptions: one that escapes this thread terminates the process.
        job();
    }
    release();
}

// Can run twice, as a posted job and again at the end of loop(); cleared pointers make the second
// pass do nothing.
void LinuxFileSessionWorker::release()
{
    std::shared_ptr<LinuxFileSessionWorker> second;
    {
        std::lock_guard guard(mutex);
        second.swap(companion);
    }
    if (second) {
        // Revoked first, so a companion blocked on the network wakes up and reaches the release
        // job.
        second->lifetime->revoke();
        second->post([second] { second->release(); });
        second->quit();
    }
    // Channels go before the connection, because they live inside its SSH session and freeing them
    // later would touch freed memory.
    lanes.clear();
    files.reset();
    if (sftp)
        sftp_free(sftp);
    sftp = nullptr;
    if (connection)
        connection->close();
    connection.reset();
}

SSHDeadlineWatchdog::Scoped LinuxFileSessionWorker::deadline(std::chrono::milliseconds limit)
{
    // A weak reference, so an armed deadline does not keep a finished worker alive.
    std::weak_ptr<LinuxFileSessionWorker> weak = weak_from_this();
    return SSHDeadlineWatchdog::Scoped(SSHClock::now() + limit, [weak] {
        if (auto self = weak.lock()) {
            *self->timedOut = true;
            // Revoked after the flag is set: onWorker() looks at `timedOut` once it sees the
            // revocation, and would otherwise report a cancellation.
            self->lifetime->revoke();
        }
    });
}

void LinuxFileSessionWorker::fail(const QString& what) const
{
    // After a revocation the library's error merely reflects the closed socket, so it is not
    // reported.
    if (lifetime->isRevoked())
        throw CancellationError();
    QString text = what;
    // The SFTP status is the more specific reason; the SSH session's message is used when there is
    // no SFTP session or it reports no error.
    const int code = sftp ? sftp_get_error(sftp) : SSH_FX_OK;
    if (code != SSH_FX_OK)
        text += QStringLiteral(": ") + statusText(code);
    else if (connection && connection->rawSession())
        text += QStringLiteral(": ") + QString::fromUtf8(ssh_get_error(connection->rawSession()));
    throw LinuxManagementError::sftpFailed(text);
}

void LinuxFileSessionWorker::requireConnection() const
{
    if (!connection || lifetime->isRevoked())
        throw LinuxManagementError::sftpFailed(notConnectedText());
}

void LinuxFileSessionWorker::openCompanion(const LinuxCommandConnection& target, SSHDeadline until,
                                           const HostKeyPinLookup& pins)
{
    connection = std::make_unique<SSHClientConnection>(pinnedSettings(target, pins));
    lifetime->start(*connection, until);
}

SSHClientConnection::Settings LinuxFileSessionWorker::pinnedSettings(const LinuxCommandConnection& target,
                                                                     const HostKeyPinLookup& pins)
{
    SSHClientConnection::Settings settings;
    settings.host = target.endpoint.host;
    // Clamped before narrowing: 70000 becomes 65535, where a plain cast would wrap to 4464.
    settings.port = quint16(std::clamp<qint64>(target.endpoint.port, 0, 65535));
    settings.username = target.username;
    settings.password = target.password;
    settings.validator = verifyPinnedHostKey(pins, target.endpoint.host, target.endpoint.port, target.hostPublicKey);
    return settings;
}

sftp_session LinuxFileSessionWorker::requireSFTP() const
{
    if (!sftp || lifetime->isRevoked())
        throw LinuxManagementError::sftpFailed(notConnectedText());
    return sftp;
}

void LinuxFileSessionWorker::open(const LinuxCommandConnection& target, SSHDeadline until, const HostKeyPinLookup& pins)
{
    connection = std::make_unique<SSHClientConnection>(pinnedSettings(target, pins));
    lifetime->start(*connection, until);
    const auto handle = connection->abortHandle();
    // `until` is a point in time, so login and SFTP start share one budget. The callback holds the
    // abort handle rather than this worker.
    SSHDeadlineWatchdog::Scoped watchdog(until, [handle] { handle->abortForTimeout(); });
    sftp = sftp_new(connection->rawSession());
    if (!sftp)
        fail(QStringLiteral("cannot open the SFTP channel"));
    if (sftp_init(sftp) != SSH_OK)
        fail(QStringLiteral("the SFTP subsystem did not start"));
}

QList<LinuxRemoteFile> LinuxFileSessionWorker::list(const QString& directory)
{
    sftp_session session = requireSFTP();
    sftp_dir dir = sftp_opendir(session, directory.toUtf8().constData());
    if (!dir)
        fail(directory);
    QList<LinuxRemoteFile> files;
    // A null entry means either the end or a failure; sftp_dir_eof() tells them apart and has to
    // be asked before sftp_closedir() frees `dir`. A partial listing is discarded.
    while (sftp_attributes entry = sftp_readdir(session, dir)) {
        const QByteArray raw(entry->name ? entry->name : "");
        if (raw != "." && raw != "..") {
            if (const std::optional<QString> name = acceptedRemoteEntryName(raw))
                files << recordOf(*entry, directory, *name);
        }
        sftp_attributes_free(entry);
    }
    const bool complete = sftp_dir_eof(dir);
    sftp_closedir(dir);
    if (!complete)
        fail(directory);
    return files;
}

void LinuxFileSessionWorker::download(const QString& remotePath, const QString& localPath,
                                      std::chrono::milliseconds stallLimit, std::int64_t freeSpaceMargin,
                                      const LinuxDownloadFile::StepObserver& stepEnded)
{
    requireSFTP();
    // The destination stays as it is until the whole file has arrived.
    LinuxDownloadFile local(localPath, freeSpaceMargin);
    std::optional<LinuxSFTPFile> file;
    try {
        SSHDeadlineWatchdog::Scoped stall = deadline(stallLimit);
        LinuxSFTPChannel& channel = fileChannel();
        file = channel.open(remotePath, LinuxSFTPOpenFlag::read);
        if (stepEnded)
            stepEnded("open");
        const LinuxSFTPChannel::Sink sink = [&](const char* bytes, qsizetype count) { local.append(bytes, count); };
        // Several reads in flight until the end of the file; a short
        // answer ends one pass, and the next asks again from there.
        std::uint64_t offset = 0;
        for (;;) {
            // Re-arming from the callback makes `stallLimit` bound the wait for progress, not the
            // whole transfer. If a pass delivers 100000 bytes, the next starts at offset 100000; a
            // pass of 0 ends the loop.
            const std::uint64_t got =
                channel.read(*file, offset, ~std::uint64_t(0), sink, [&] { stall = deadline(stallLimit); });
            if (got == 0)
                break;
            offset += got;
        }
        const LinuxSFTPFile done = *file;
        // Cleared before the close, so a close that throws is not tried again in the handler
        // below.
        file.reset();
        channel.close(done);
        // Disarmed before the commit, so slow local disk work cannot revoke the session.
        stall.reset();
        if (stepEnded)
            stepEnded("transfer");
        local.commit(stepEnded);
    } catch (...) {
        // A handle dies with its channel, so it is closed on `files` directly; fileChannel() could
        // open a new channel that does not know it. The original error is the one rethrown.
        if (file && files && !files->isBroken() && !lifetime->isRevoked()) {
            try {
                files->close(*file);
            } catch (...) {
            }
        }
        throw;
    }
}

std::optional<LinuxRemoteFile> LinuxFileSessionWorker::entry(const QString& path)
{
    sftp_session session = requireSFTP();
    if (path == QStringLiteral("/"))
        return std::nullopt;
    const QString parent = parentRemotePath(path);
    const QString name = path.section(QLatin1Char('/'), -1);
    if (sftp_attributes found = sftp_lstat(session, path.toUtf8().constData())) {
        LinuxRemoteFile record = recordOf(*found, parent, name);
        sftp_attributes_free(found);
        // Keeps the caller's spelling of the path instead of the joined one.
        record.path = path;
        return record;
    }
    // Other errors, such as a denied permission, do not prove the entry absent.
    if (sftp_get_error(session) != SSH_FX_NO_SUCH_FILE)
        fail(path);
    // Unlike the lookup above, this follows links, so a link to a folder counts as a folder.
    sftp_attributes folder = sftp_stat(session, parent.toUtf8().constData());
    if (!folder)
        fail(parent);
    const bool isFolder = (folder->flags & SSH_FILEXFER_ATTR_PERMISSIONS)
        && kindOf(folder->permissions) == LinuxRemoteFileKind::directory;
    sftp_attributes_free(folder);
    // Thrown directly because the stat succeeded and left no error for fail() to report.
    if (!isFolder)
        throw LinuxManagementError::sftpFailed(parent + QStringLiteral(": ") + statusText(SSH_FX_NO_SUCH_FILE));
    return std::nullopt;
}

// The pointers stay owned by `lanes` and are valid until a later call drops a broken lane or
// release() runs. Asked for 4 when the server refuses the third, it returns 2; the result can be
// empty.
std::vector<LinuxSFTPChannel*> LinuxFileSessionWorker::laneChannels(std::size_t count)
{
    requireConnection();
    std::erase_if(lanes, [](const std::unique_ptr<LinuxSFTPChannel>& lane) { return lane->isBroken(); });
    while (lanes.size() < count) {
        try {
            lanes.push_back(std::make_unique<LinuxSFTPChannel>(connection->rawSession()));
        } catch (const LinuxManagementError&) {
            if (lifetime->isRevoked())
                throw;
            break;
        }
    }
    std::vector<LinuxSFTPChannel*> open;
    // An earlier call may have opened more lanes than are wanted now.
    for (std::size_t i = 0; i < std::min(count, lanes.size()); ++i)
        open.push_back(lanes[i].get());
    return open;
}

LinuxSFTPChannel& LinuxFileSessionWorker::fileChannel()
{
    requireSFTP();
    if (!files || files->isBroken()) {
        files.reset();
        // Counts every attempt, even one whose open throws, so a changed number means that handles
        // from before are gone.
        ++filesGeneration;
        files = std::make_unique<LinuxSFTPChannel>(connection->rawSession());
    }
    return *files;
}

QCoro::Task<> closeWorker(std::shared_ptr<LinuxFileSessionWorker> worker)
{
    // Revoked first to end a job that is still waiting on the network, which would hold up the
    // release queued behind it.
    worker->lifetime->revoke();
    std::function<void(LinuxFileSessionWorker&)> releasing = [](LinuxFileSessionWorker& w) { w.release(); };
    // The task starts at once, so the release is queued before quit(). Mapping is off because the
    // lifetime was revoked on purpose.
    QCoro::Task<> closing = onWorker<void>(worker, std::move(releasing), false);
    worker->quit();
    try {
        co_await std::move(closing);
    } catch (...) {
    }
}

} // namespace tw
