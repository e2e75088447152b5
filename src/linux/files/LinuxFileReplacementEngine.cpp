/*
 * Replaces a remote file in steps that are each checked before the next. The local file is frozen
 * into a separate copy and the target is read and digested; the resulting preview waits in
 * pending_ until it is applied or discarded. Applying uploads the frozen copy beside the target,
 * verifies it, renames an existing target to a backup name and renames the upload into place,
 * reading again after each rename. recoveries_ keeps what a later restore compares against, and
 * writing_ keeps applyPreview and restore from overlapping. Once renaming has begun, a failed step
 * yields an "unknown" receipt and nothing is rolled back automatically.
 */
#include "linux/files/LinuxFileReplacementEngine.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/Sha256Hash.h"
#include "linux/LinuxFileWriteError.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxRemotePath.h"
#include "linux/files/LinuxLocalCandidate.h"
#include "linux/files/LinuxTextDifference.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tw {

namespace {

// A fresh suffix for each staging, backup and before-restore name, so files left behind by an
// earlier run do not collide with those of a new one.
QString newUuidText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Puts the name in the target's own folder: for /srv/app.conf the result lies in /srv. The renames
// of write() and restore() therefore stay within one folder and do not have to move data between
// file systems.
QString siblingPath(const QString& target, const QString& name)
{
    return joinRemotePath(parentRemotePath(target), name);
}

// Expects a non-null pointer, since rethrowing a null one is undefined; notApplied calls it only
// with a failure that was caught. The order of the handlers matters: the more specific error must
// come before std::exception. Anything else gives an empty text, so the receipt's detail then ends
// after the staging path.
QString failureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const LinuxManagementError& error) {
        // The message with the server's own words, on one line.
        return error.displayMessage();
    } catch (const std::exception& error) {
        return userMessageOf(error);
    } catch (...) {
        return QString();
    }
}

// The failure of a step, handed back instead of thrown.
struct Caught {
    std::exception_ptr failure;
    // Lets a condition both test and keep the failure, as in "if (const std::exception_ptr failure
    // = co_await ...)". The explicit bool below serves the places that only ask whether the step
    // failed.
    operator std::exception_ptr() const { return failure; }
    explicit operator bool() const { return bool(failure); }
};

// Turns an exception of the awaited step into a value. C++ allows no co_await inside a catch
// handler, so code that still has to await something after a failure, such as closing a file,
// needs the failure in hand instead of in flight.
QCoro::Task<Caught> caught(QCoro::Task<> step)
{
    try {
        co_await std::move(step);
    } catch (...) {
        co_return Caught{std::current_exception()};
    }
    co_return Caught{};
}

// The same for a step with a result. `into` stays empty when the step fails. With snapshot() as
// the step there are two levels: an empty outer optional means the read failed, an empty inner one
// means that no file has that name.
template <class T>
QCoro::Task<Caught> caught(QCoro::Task<T> step, std::optional<T>& into)
{
    try {
        into.emplace(co_await std::move(step));
    } catch (...) {
        co_return Caught{std::current_exception()};
    }
    co_return Caught{};
}

// Only plain regular files with a known size and modification time and
// without special permission bits are read, replaced or restored.
void requireReplaceable(const LinuxRemoteFile& entry)
{
    // The mask 07000 covers setuid, setgid and sticky: 04755 & 07000 is 04000 and is refused, 0755
    // gives 0 and passes. An absent size, time or permission set is refused too, which is why
    // snapshot() may dereference the size without asking again.
    if (entry.kind != LinuxRemoteFileKind::regular || !entry.size || !entry.modifiedAt || !entry.permissions
        || (*entry.permissions & 07000u) != 0)
        throw LinuxFileWriteError::unsafeFile();
}

QString readError(const QString& path, int code)
{
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

// Compares digest and metadata but not the kept text, which the digest already covers. The path is
// no part of it, so a file can be matched with itself after a rename, which leaves the
// modification time alone. A file rewritten with identical bytes but a new modification time
// counts as different.
bool sameContent(const LinuxFileContentSnapshot& a, const LinuxFileContentSnapshot& b)
{
    return a.digest == b.digest && a.metadata.kind == b.metadata.kind && a.metadata.size == b.metadata.size
           && a.metadata.permissions == b.metadata.permissions && a.metadata.ownerID == b.metadata.ownerID
           && a.metadata.groupID == b.metadata.groupID && a.metadata.modifiedAt == b.metadata.modifiedAt;
}

// Sends the file in order, one chunk at a time, until a read comes back empty. With a chunk size
// of 32768 a file of 70000 bytes is written at 0, 32768 and 65536 (4464 bytes), and the read at
// 70000 ends the loop. The descriptor is borrowed: the caller keeps it open until the task has
// finished. The chunk size must be above zero, or the first chunk is empty and nothing is sent.
QCoro::Task<> LinuxSafeFileSession::upload(int localFd, std::shared_ptr<LinuxSafeFileHandle> handle, QString path,
                                           std::int64_t chunkSize)
{
    std::uint64_t offset = 0;
    for (;;) {
        // Runs on a worker so that a slow disk does not hold up the session's thread. It captures
        // copies, offset included, and pread takes the position as an argument, so the read does
        // not depend on the descriptor's own file position.
        auto reading = [localFd, offset, chunkSize, path] {
            QByteArray chunk(qsizetype(chunkSize), Qt::Uninitialized);
            qsizetype filled = 0;
            // pread may deliver less than asked, so the loop goes on until the chunk is full or
            // the file ends (0). An interrupted call is repeated. Only a chunk that meets the end
            // of the file is shorter than chunkSize.
            while (filled < chunk.size()) {
                const ssize_t got = ::pread(localFd, chunk.data() + filled, std::size_t(chunk.size() - filled),
                                            off_t(offset + std::uint64_t(filled)));
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    throw LinuxManagementError::sftpFailed(readError(path, errno));
                }
                if (got == 0)
                    break;
                filled += got;
            }
            chunk.truncate(filled);
            return chunk;
        };
        QCoro::Task<QByteArray> read = runOnWorker(std::move(reading));
        const QByteArray chunk = co_await std::move(read);
        if (chunk.isEmpty())
            co_return;
        // Asked again for every chunk, because the session may have changed while the disk was
        // read; an exception here ends the upload before the chunk is sent.
        QCoro::Task<> checking = ensureCurrent();
        co_await std::move(checking);
        QCoro::Task<> writing = handle->write(chunk, offset);
        co_await std::move(writing);
        offset += std::uint64_t(chunk.size());
    }
}

// Plain upload without reading back: the sink is not called, and the empty result tells write()
// that it has to read the staging file itself.
QCoro::Task<std::optional<std::uint64_t>> LinuxSafeFileSession::uploadReadingBack(
    int localFd, std::shared_ptr<LinuxSafeFileHandle> handle, QString path, std::int64_t chunkSize, ReadSink)
{
    QCoro::Task<> sending = upload(localFd, std::move(handle), std::move(path), chunkSize);
    co_await std::move(sending);
    co_return std::nullopt;
}

// Reads at most `length` bytes and returns how many arrived. A result below `length` means the
// file ended early; judging that is left to the caller, and snapshot() treats it as a changed
// target. For 100000 bytes in chunks of 65536 it asks for 65536 and then 34464; after a shorter
// answer it simply continues from where that one ended.
QCoro::Task<std::uint64_t> LinuxSafeFileSession::readBack(std::shared_ptr<LinuxSafeFileHandle> handle, QString,
                                                          std::uint64_t length, std::int64_t chunkSize, ReadSink sink)
{
    std::uint64_t offset = 0;
    while (offset < length) {
        QCoro::Task<> check = ensureCurrent();
        co_await std::move(check);
        const auto asked = std::uint32_t(std::min<std::uint64_t>(length - offset, std::uint64_t(chunkSize)));
        QCoro::Task<QByteArray> reading = handle->read(offset, asked);
        const QByteArray bytes = co_await std::move(reading);
        if (bytes.isEmpty())
            break;
        // More bytes than asked for would carry the offset past `length` and put unrequested data
        // into the digest, so such an answer is refused before the sink sees it.
        if (std::uint64_t(bytes.size()) > asked)
            throw LinuxFileWriteError::targetChanged();
        sink(bytes);
        offset += std::uint64_t(bytes.size());
    }
    co_return offset;
}

LinuxFileReplacementEngine::LinuxFileReplacementEngine(std::shared_ptr<LinuxSafeFileSession> session)
    : session_(std::move(session))
{
}

LinuxFileReplacementEngine::~LinuxFileReplacementEngine()
{
    // Set before the folders are removed. The worker lambdas hold their own share of this flag and
    // hand it to the freezing and digesting code, so work still running can notice that the engine
    // is going away.
    released_->store(true);
    for (const Pending& pending : std::as_const(pending_))
        removeFrozenCandidate(pending.frozenDirectory);
}

QCoro::Task<> LinuxFileReplacementEngine::ensureCurrent()
{
    QCoro::Task<> checking = session_->ensureCurrent();
    co_await std::move(checking);
}

// Reads a file as one consistent state: look up, open, read exactly the listed size, probe for
// more, close, look up again. Any difference on the way throws targetChanged; an empty result
// means only that the first lookup found no file. With `known`, the content is not read again: its
// count must equal the listed size and its digest is taken over, while the probe and the second
// lookup still take place.
QCoro::Task<std::optional<LinuxFileContentSnapshot>> LinuxFileReplacementEngine::snapshot(QString path,
                                                                                        std::optional<ReadBack> known)
{
    QCoro::Task<> check1 = ensureCurrent();
    co_await std::move(check1);
    QCoro::Task<std::optional<LinuxRemoteFile>> looking = session_->metadata(path);
    const std::optional<LinuxRemoteFile> entry = co_await std::move(looking);
    if (!entry)
        co_return std::nullopt;
    requireReplaceable(*entry);
    const std::uint64_t size = *entry->size;
    if (known && known->count != size)
        throw LinuxFileWriteError::targetChanged();

    QCoro::Task<> check2 = ensureCurrent();
    co_await std::move(check2);
    QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> opening = session_->openForReading(path);
    std::shared_ptr<LinuxSafeFileHandle> file = co_await std::move(opening);

    // The text takes each chunk as it arrives (on the session's thread
    // while this waits); the hash on a thread of its own.
    Sha256Behind hash;
    // Kept only for files within the text budget, as input for the difference shown in a preview.
    // Beyond the budget, or with a known digest, it stays empty; that is distinct from an empty
    // file, which has a text of zero bytes.
    std::optional<QByteArray> text;
    if (size <= std::uint64_t(fileTextBudget) && !known)
        text = QByteArray();
    // The failure is held back so that the handle is closed on every path. If reading and closing
    // both fail, the reading failure is the one reported, as it came first.
    std::exception_ptr failure;
    try {
        if (!known) {
            // Captures locals by reference, which holds because the read is awaited before this
            // block ends and the locals live in the coroutine's frame.
            LinuxSafeFileSession::ReadSink taking = [&hash, &text](QByteArrayView bytes) {
                hash.addData(bytes);
                if (text)
                    text->append(bytes);
            };
            QCoro::Task<std::uint64_t> reading = session_->readBack(file, path, size, chunkSize, std::move(taking));
            if (co_await std::move(reading) != size)
                throw LinuxFileWriteError::targetChanged();
        }
        // Asks for one byte just past the listed end: for a file of 500 bytes, the byte at offset
        // 500. Anything returned means the file has grown since the lookup, which reading exactly
        // `size` bytes would not show.
        QCoro::Task<QByteArray> probing = file->read(size, 1);
        const QByteArray beyond = co_await std::move(probing);
        if (!beyond.isEmpty())
            throw LinuxFileWriteError::targetChanged();
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<Caught> closing = caught(file->close());
    const std::exception_ptr closeFailure = co_await std::move(closing);
    if (failure)
        std::rethrow_exception(failure);
    if (closeFailure)
        std::rethrow_exception(closeFailure);

    QCoro::Task<> check3 = ensureCurrent();
    co_await std::move(check3);
    QCoro::Task<std::optional<LinuxRemoteFile>> again = session_->metadata(path);
    const std::optional<LinuxRemoteFile> after = co_await std::move(again);
    // The whole entry must be the same as before the read. This catches a file that was rewritten,
    // replaced or removed meanwhile, where the digest could mix old and new bytes.
    if (!after || *after != *entry)
        throw LinuxFileWriteError::targetChanged();

    LinuxFileContentSnapshot result;
    result.metadata = *entry;
    result.digest = known ? known->digest : QString::fromLatin1(hash.result().toHex());
    result.textBytes = std::move(text);
    co_return result;
}

// Without an original, the target must still be absent, else it is a conflict; with one, the
// target must still match it in digest and metadata. The preview is taken by value, so the
// coroutine owns it while it is suspended. write() calls this twice, before the upload and after
// it.
QCoro::Task<> LinuxFileReplacementEngine::verifyTargetUnchanged(LinuxFileUploadPreview preview)
{
    QCoro::Task<> checking = ensureCurrent();
    co_await std::move(checking);
    QCoro::Task<std::optional<LinuxFileContentSnapshot>> reading = snapshot(preview.targetPath);
    const std::optional<LinuxFileContentSnapshot> current = co_await std::move(reading);
    if (!preview.original) {
        if (current)
            throw LinuxFileWriteError::conflict();
        co_return;
    }
    if (!current || !sameContent(*preview.original, *current))
        throw LinuxFileWriteError::targetChanged();
}

QCoro::Task<std::optional<LinuxFileReplacementEngine::ReadBack>> LinuxFileReplacementEngine::uploadStaging(
    QString localFile, QString remotePath, std::uint32_t permissions)
{
    // The local file is opened before the remote one is created, so an unreadable one leaves
    // nothing on the server. O_NOFOLLOW makes the open fail if the last part of the path is a
    // symbolic link. Closer then closes the descriptor on every exit, exceptions included.
    const int fd = ::open(QFile::encodeName(localFile).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw LinuxManagementError::sftpFailed(readError(localFile, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    QCoro::Task<> checking = ensureCurrent();
    co_await std::move(checking);
    QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> creating = session_->createExclusive(remotePath, permissions);
    std::shared_ptr<LinuxSafeFileHandle> file = co_await std::move(creating);
    stepEnded("create");

    // The bytes the session reads back while it writes (handed over on its
    // thread, hashed on another).
    auto hash = std::make_shared<Sha256Behind>();
    // The sink shares ownership of the hash, so the hash stays alive for as long as the session
    // holds on to the sink.
    LinuxSafeFileSession::ReadSink taking = [hash](QByteArrayView bytes) { hash->addData(bytes); };
    std::optional<std::uint64_t> readBack;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<std::uint64_t>> sending =
            session_->uploadReadingBack(fd, file, remotePath, chunkSize, std::move(taking));
        readBack = co_await std::move(sending);
        QCoro::Task<> check = ensureCurrent();
        co_await std::move(check);
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<Caught> closing = caught(file->close());
    const std::exception_ptr closeFailure = co_await std::move(closing);
    if (failure)
        std::rethrow_exception(failure);
    if (closeFailure)
        std::rethrow_exception(closeFailure);
    stepEnded("write and read back");
    // The session read nothing back, so the digest of the hash would be that of no data; the empty
    // result makes the caller read the file.
    if (!readBack)
        co_return std::nullopt;
    co_return ReadBack{*readBack, QString::fromLatin1(hash->result().toHex())};
}

QCoro::Task<LinuxFileUploadPreview> LinuxFileReplacementEngine::preparePreview(QString localPath, QString targetPath)
{
    // Previews still being prepared count as well as finished ones, since several calls can be
    // suspended below before any of them is inserted. With a limit of 3, a sum of 2 passes and a
    // sum of 3 is refused. The counter goes down again on every exit.
    if (preparing_ + int(pending_.size()) > previewLimit - 1)
        throw LinuxFileWriteError::staleApproval();
    ++preparing_;
    struct Counter {
        int& count;
        ~Counter() { --count; }
    } counter{preparing_};

    QCoro::Task<> check1 = ensureCurrent();
    co_await std::move(check1);

    auto freezing = [localPath, released = released_] { return freezeLocalCandidate(localPath, released.get()); };
    QCoro::Task<LinuxFrozenCandidate> frozenTask = runOnWorker(std::move(freezing));
    const LinuxFrozenCandidate frozen = co_await std::move(frozenTask);
    if (released_->load()) {
        removeFrozenCandidate(frozen.directory);
        throw LinuxFileWriteError::staleApproval();
    }
    stepEnded("freeze");

    const QString target = normalizeRemotePath(targetPath);
    LinuxFileUploadPreview preview;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<LinuxFileContentSnapshot>> reading = snapshot(target);
        const std::optional<LinuxFileContentSnapshot> original = co_await std::move(reading);
        // A target that does not exist is compared as an empty text, so the whole candidate shows
        // as new. A target too large for the text budget has no text at all, which
        // buildTextDifference receives as an empty optional.
        const std::optional<QByteArray> previous = original ? original->textBytes : std::optional(QByteArray());
        const LinuxTextDifference difference = buildTextDifference(previous, frozen.candidate.textBytes);
        preview.id = QUuid::createUuid();
        preview.identity = session_->identity();
        preview.targetPath = target;
        preview.original = original;
        preview.candidateSize = frozen.candidate.size;
        preview.candidateDigest = frozen.candidate.digest;
        preview.difference = difference.difference;
        preview.differenceExplanation = difference.explanation;
        QCoro::Task<> check2 = ensureCurrent();
        co_await std::move(check2);
    } catch (...) {
        failure = std::current_exception();
    }
    // The frozen folder is not in pending_ yet, so neither discardPreview nor the destructor would
    // find it; it has to be removed here.
    if (failure) {
        removeFrozenCandidate(frozen.directory);
        std::rethrow_exception(failure);
    }
    // Inserted after the last await, so a failed preparation leaves no entry. The engine keeps its
    // own copy of the preview, and applyPreview works from that copy.
    pending_.insert(preview.id, Pending{preview, localPath, frozen.directory, frozen.file, frozen.candidate.stamp,
                                     frozen.candidate.permissions});
    stepEnded("preview");
    co_return preview;
}

// An unknown id is ignored, so discarding twice, or after applying, does nothing. The folder name
// is copied out first because erasing the entry invalidates the iterator.
QCoro::Task<> LinuxFileReplacementEngine::discardPreview(LinuxFileUploadPreview preview)
{
    const auto found = pending_.constFind(preview.id);
    if (found == pending_.constEnd())
        co_return;
    const QString directory = found->frozenDirectory;
    pending_.erase(found);
    removeFrozenCandidate(directory);
}

// Takes nothing but the id from the caller's preview; paths, digest and original come from the
// stored entry. A preview can be applied once: its entry is erased before the write begins, so
// after any failure from there on a new preview is needed. A call refused because another write is
// running leaves the entry in place.
QCoro::Task<LinuxFileWriteReceipt> LinuxFileReplacementEngine::applyPreview(LinuxFileUploadPreview given)
{
    if (writing_)
        throw LinuxFileWriteError::staleApproval();
    const auto found = pending_.constFind(given.id);
    if (found == pending_.constEnd())
        throw LinuxFileWriteError::staleApproval();
    const Pending pending = *found;
    pending_.erase(found);
    // Every exit from here on ends the write and drops the frozen copy.
    struct Finish {
        // Clearing writing_ in a destructor covers exceptions too; a flag left set would make
        // every later applyPreview and restore fail as stale.
        LinuxFileReplacementEngine* engine;
        QString directory;
        ~Finish()
        {
            engine->writing_ = false;
            removeFrozenCandidate(directory);
        }
    } finish{this, pending.frozenDirectory};

    if (pending.preview.identity != session_->identity())
        throw LinuxFileWriteError::staleApproval();
    writing_ = true;
    QCoro::Task<LinuxFileWriteReceipt> writing = write(pending);
    co_return co_await std::move(writing);
}

// Failures before the upload are thrown, as nothing has been written yet. From the upload on, a
// failed step is returned as a receipt, because files may remain on the server and the caller must
// learn their names: notApplied until the renames begin, unknown once the state of the target can
// no longer be told.
QCoro::Task<LinuxFileWriteReceipt> LinuxFileReplacementEngine::write(Pending pending)
{
    const LinuxFileUploadPreview& preview = pending.preview;
    QCoro::Task<> check = ensureCurrent();
    co_await std::move(check);

    // The local source is checked again while the target is read again:
    // both only read, and the local outcome is judged first, as if they
    // ran in turn. A source whose stamp still is the one it had while it
    // was frozen still has the bytes digested then and is not read again;
    // any other is digested again.
    auto digesting = [source = pending.sourcePath, stamp = pending.sourceStamp,
                      released = released_]() -> std::optional<LinuxLocalCandidate> {
        // An empty result means "unchanged", and the comparison with the previewed size and digest
        // is then skipped.
        if (stamp && localFileHasStamp(source, *stamp))
            return std::nullopt;
        return snapshotLocalCandidate(source, -1, released.get());
    };
    QCoro::Task<std::optional<LinuxLocalCandidate>> digestTask = runOnWorker(std::move(digesting));
    QCoro::Task<Settled<std::optional<LinuxLocalCandidate>>> localRead = settled(std::move(digestTask));
    QCoro::Task<Caught> targetRead = caught(verifyTargetUnchanged(preview));
    // Both reads are awaited before either is judged, so neither is still running when a failure
    // is thrown. If both fail, the local failure is reported.
    const Settled<std::optional<LinuxLocalCandidate>> source = co_await std::move(localRead);
    const Caught targetFailure = co_await std::move(targetRead);
    if (source.failure)
        std::rethrow_exception(source.failure);
    if (*source.value
        && ((*source.value)->size != preview.candidateSize || (*source.value)->digest != preview.candidateDigest))
        throw LinuxFileWriteError::localChanged();
    if (targetFailure)
        std::rethrow_exception(targetFailure.failure);
    stepEnded("local source and target again");

    const QString target = preview.targetPath;
    const QString staging = siblingPath(target, QStringLiteral(".tarnwick-upload-") + newUuidText() + QStringLiteral(".tmp"));
    // Empty for a new file; the steps below use that to leave out the move to a backup.
    std::optional<QString> backup;
    if (preview.original)
        backup = siblingPath(target, QStringLiteral(".tarnwick-backup-") + newUuidText());
    // A replaced file keeps its own permission bits; a new one takes the
    // local file's, as `put` does.
    const std::uint32_t mode = preview.original && preview.original->metadata.permissions
                                   ? (*preview.original->metadata.permissions & 0777u)
                                   : (pending.sourcePermissions & 0777u);

    LinuxFileWriteReceipt receipt;
    receipt.id = QUuid::createUuid();
    receipt.identity = session_->identity();
    receipt.targetPath = target;

    // For failures while the target still has its name. The staging file is not deleted, so the
    // receipt gives its path; it may name a file that was never created, hence the "may" in the
    // message.
    auto notApplied = [&](const std::exception_ptr& failure) {
        receipt.state = LinuxFileWriteReceipt::State::notApplied;
        receipt.stagingPath = staging;
        receipt.backupPath.reset();
        receipt.detail = localized("未替换目标。临时文件可能保留在 %@。", {staging}) + failureText(failure);
        return receipt;
    };
    // The verified staging file, once read back.
    std::optional<LinuxFileContentSnapshot> staged;
    // For failures from the rename phase on. A failed rename does not tell whether the server
    // carried it out, so the receipt names all the paths involved. Without an original there is no
    // backup, nothing is remembered, and restore() refuses the receipt as stale.
    auto unknown = [&] {
        receipt.state = LinuxFileWriteReceipt::State::unknown;
        receipt.stagingPath = staging;
        receipt.backupPath = backup;
        receipt.detail = localized("替换结果未知，未自动重写或恢复。目标：%@；备份位置：%@；临时文件：%@。请核对后明确恢复。",
                                   {target, backup ? *backup : localized("无"), staging});
        // A half-done replacement keeps what a restore needs: the backup
        // must still be the original, the target (when there is one) the
        // staged candidate.
        if (backup && preview.original && staged)
            rememberRecovery(receipt, *preview.original, *staged);
        return receipt;
    };

    // Steps that fail into a receipt.
    std::optional<std::optional<ReadBack>> uploaded;
    // Uploads the frozen copy, not the source, so edits made to the source from now on cannot
    // reach the server.
    QCoro::Task<Caught> uploading = caught(uploadStaging(pending.frozenFile, staging, mode), uploaded);
    if (const std::exception_ptr failure = co_await std::move(uploading))
        co_return notApplied(failure);

    // Read back while it was written, or now. A file read back whole while
    // it was written is not read again, neither here nor once renamed: its
    // entries must show the size read back and nothing beyond it, and the
    // renamed file's entry must equal the staged one's.
    std::optional<ReadBack> readBack;
    if (*uploaded && (*uploaded)->count > std::uint64_t(fileTextBudget))
        readBack = **uploaded;
    std::optional<std::optional<LinuxFileContentSnapshot>> stagedRead;
    QCoro::Task<Caught> readingStaged = caught(snapshot(staging, readBack), stagedRead);
    if (const std::exception_ptr failure = co_await std::move(readingStaged))
        co_return notApplied(failure);
    // What arrived must be exactly what was previewed. A staging file that has vanished, or has
    // another digest or size, stops here with the target still in place.
    if (!*stagedRead || (*stagedRead)->digest != preview.candidateDigest || !(*stagedRead)->metadata.size
        || *(*stagedRead)->metadata.size != preview.candidateSize)
        co_return notApplied(std::make_exception_ptr(LinuxFileWriteError::localChanged()));
    staged = **stagedRead;
    const LinuxFileContentSnapshot stagedSnapshot = *staged;
    stepEnded("staging check");

    // The rename installs the staging file with its own owner and mode, so both must already match
    // the original. If the original belongs to 0:0 and the upload was created as 1000:1000, the
    // replacement is refused; so is an upload asked for as 0664 that the server created as 0644.
    // Unknown owners count as a mismatch.
    if (preview.original) {
        const LinuxRemoteFile& before = preview.original->metadata;
        const LinuxRemoteFile& now = stagedSnapshot.metadata;
        const bool owners = before.ownerID && before.groupID && now.ownerID && now.groupID
                            && *before.ownerID == *now.ownerID && *before.groupID == *now.groupID;
        const bool modes = (!before.permissions && !now.permissions)
                           || (before.permissions && now.permissions
                               && (*before.permissions & 0777u) == (*now.permissions & 0777u));
        if (!owners || !modes)
            co_return notApplied(std::make_exception_ptr(LinuxFileWriteError::unsafeFile()));
    }

    // The upload can take long, so the target is read once more; a change made meanwhile ends as
    // notApplied, with the target left alone.
    QCoro::Task<Caught> reverifying = caught(verifyTargetUnchanged(preview));
    if (const std::exception_ptr failure = co_await std::move(reverifying))
        co_return notApplied(failure);
    QCoro::Task<Caught> check13 = caught(ensureCurrent());
    if (const std::exception_ptr failure = co_await std::move(check13))
        co_return notApplied(failure);
    stepEnded("target check again");

    std::optional<LinuxFileContentSnapshot> backupSnapshot;
    bool moved = false;
    // From the first rename until the second, no file has the target's name. The backup is read
    // after the move and compared with the previewed original, which catches a change that slipped
    // in between the last check and the rename.
    if (backup) {
        QCoro::Task<Caught> c1 = caught(ensureCurrent());
        if (co_await std::move(c1))
            co_return unknown();
        QCoro::Task<Caught> renaming = caught(session_->rename(target, *backup));
        if (co_await std::move(renaming))
            co_return unknown();
        QCoro::Task<Caught> c2 = caught(ensureCurrent());
        if (co_await std::move(c2))
            co_return unknown();
        std::optional<std::optional<LinuxFileContentSnapshot>> read;
        QCoro::Task<Caught> reading = caught(snapshot(*backup), read);
        if (co_await std::move(reading))
            co_return unknown();
        if (!*read || !sameContent(**read, *preview.original))
            co_return unknown();
        backupSnapshot = **read;
        moved = true;
    }
    QCoro::Task<Caught> check15 = caught(ensureCurrent());
    // If the original was already moved aside the target is missing, so the outcome is unknown;
    // for a new file nothing has been touched and notApplied still holds.
    if (const std::exception_ptr failure = co_await std::move(check15)) {
        if (moved)
            co_return unknown();
        co_return notApplied(failure);
    }

    QCoro::Task<Caught> c3 = caught(ensureCurrent());
    if (co_await std::move(c3))
        co_return unknown();
    QCoro::Task<Caught> swapping = caught(session_->rename(staging, target));
    if (co_await std::move(swapping))
        co_return unknown();
    QCoro::Task<Caught> c4 = caught(ensureCurrent());
    if (co_await std::move(c4))
        co_return unknown();
    stepEnded("rename");
    std::optional<std::optional<LinuxFileContentSnapshot>> installed;
    QCoro::Task<Caught> readingTarget = caught(snapshot(target, readBack), installed);
    if (co_await std::move(readingTarget))
        co_return unknown();
    // With readBack set, the digest is the one passed in, so the size, times, owner and mode of
    // the entry carry this comparison.
    if (!*installed || !sameContent(**installed, stagedSnapshot))
        co_return unknown();
    stepEnded("target read");

    receipt.state = LinuxFileWriteReceipt::State::saved;
    receipt.stagingPath.reset();
    receipt.backupPath = backup;
    receipt.detail = backup ? localized("已核验并保存；原文件保留在 %@。", {*backup})
                            : localized("已核验并保存为新文件。");
    // Remembers the states as read after the renames, since restore() demands exactly these. A new
    // file has no backup and gets no recovery.
    if (backupSnapshot)
        rememberRecovery(receipt, *backupSnapshot, **installed);
    co_return receipt;
}

// The first lookup spares freezing the local file when the target already exists. A file that
// appears before the preview's own read shows up as its original; the preview is then discarded,
// which frees its place in the limit and its frozen copy. Any receipt other than saved becomes an
// exception carrying the receipt's detail.
QCoro::Task<> LinuxFileReplacementEngine::uploadNew(QString localPath, QString targetPath)
{
    QCoro::Task<> checking = ensureCurrent();
    co_await std::move(checking);
    const QString target = normalizeRemotePath(targetPath);
    QCoro::Task<std::optional<LinuxRemoteFile>> looking = session_->metadata(target);
    if (co_await std::move(looking))
        throw LinuxFileWriteError::conflict();
    stepEnded("lookup");
    QCoro::Task<LinuxFileUploadPreview> preparing = preparePreview(localPath, target);
    const LinuxFileUploadPreview preview = co_await std::move(preparing);
    if (preview.original) {
        QCoro::Task<> discarding = discardPreview(preview);
        co_await std::move(discarding);
        throw LinuxFileWriteError::conflict();
    }
    QCoro::Task<LinuxFileWriteReceipt> applying = applyPreview(preview);
    const LinuxFileWriteReceipt receipt = co_await std::move(applying);
    if (receipt.state != LinuxFileWriteReceipt::State::saved)
        throw LinuxManagementError::sftpFailed(receipt.detail);
}

// recoveryOrder_ lists the ids of recoveries_ from oldest to newest, and the two must change
// together. With a limit of 2, remembering C after A and B drops A. Dropping a record deletes
// nothing on the server, but restore() no longer accepts that receipt.
void LinuxFileReplacementEngine::rememberRecovery(const LinuxFileWriteReceipt& receipt,
                                                  const LinuxFileContentSnapshot& backup,
                                                  const LinuxFileContentSnapshot& installed)
{
    recoveries_.insert(receipt.id, Recovery{receipt, backup, installed});
    recoveryOrder_.append(receipt.id);
    while (recoveryOrder_.size() > recoveryLimit)
        recoveries_.remove(recoveryOrder_.takeFirst());
}

// Puts a backup back under the target's name, going by the stored record and not by the caller's
// receipt. Both files must first match the states remembered for them. The present target is moved
// aside, not overwritten, and the backup itself is renamed, so its old name is gone afterwards.
QCoro::Task<LinuxFileWriteReceipt> LinuxFileReplacementEngine::restore(LinuxFileWriteReceipt given)
{
    if (writing_)
        throw LinuxFileWriteError::staleApproval();
    const auto found = recoveries_.constFind(given.id);
    if (found == recoveries_.constEnd())
        throw LinuxFileWriteError::staleApproval();
    const Recovery record = *found;
    if (!record.receipt.backupPath || record.receipt.identity != session_->identity())
        throw LinuxFileWriteError::staleApproval();
    writing_ = true;
    struct Finish {
        bool& writing;
        ~Finish() { writing = false; }
    } finish{writing_};

    const QString target = record.receipt.targetPath;
    const QString backupPath = *record.receipt.backupPath;
    QCoro::Task<> check = ensureCurrent();
    co_await std::move(check);
    QCoro::Task<std::optional<LinuxFileContentSnapshot>> readingBackup = snapshot(backupPath);
    const std::optional<LinuxFileContentSnapshot> backup = co_await std::move(readingBackup);
    if (!backup || !sameContent(*backup, record.backup))
        throw LinuxFileWriteError::targetChanged();
    QCoro::Task<std::optional<LinuxFileContentSnapshot>> readingTarget = snapshot(target);
    const std::optional<LinuxFileContentSnapshot> current = co_await std::move(readingTarget);
    // A missing target is expected only after an unknown outcome, when a write may have stopped
    // between its two renames. A present target must still be the remembered one, so later edits
    // by others are not displaced.
    if (!current) {
        if (record.receipt.state != LinuxFileWriteReceipt::State::unknown)
            throw LinuxFileWriteError::targetChanged();
    } else if (!sameContent(*current, record.installed)) {
        throw LinuxFileWriteError::targetChanged();
    }

    // The record is used up only once all checks have passed; a check that fails leaves it for
    // another attempt. From here on, each outcome that can be restored is remembered under the new
    // receipt's id.
    recoveries_.remove(given.id);
    recoveryOrder_.removeAll(given.id);
    std::optional<QString> beforeRestore;
    if (current)
        beforeRestore = siblingPath(target, QStringLiteral(".tarnwick-before-restore-") + newUuidText());

    LinuxFileWriteReceipt receipt;
    receipt.id = QUuid::createUuid();
    receipt.identity = session_->identity();
    receipt.targetPath = target;
    // The kind selects which file the new receipt offers for a further restore. A: the move aside
    // has not been confirmed, so it remains the original backup. B: the target was moved aside but
    // could not be verified there, so it is the moved file. C: the backup was about to be renamed
    // or already was; it is the moved file if there is one, else the backup.
    enum class Kind { A, B, C };
    auto unknown = [&](Kind kind) {
        receipt.state = LinuxFileWriteReceipt::State::unknown;
        receipt.detail = localized("恢复结果未知，未自动继续写入。原备份：%@；恢复前文件：%@。",
                                   {backupPath, beforeRestore ? *beforeRestore : localized("无")});
        switch (kind) {
        case Kind::A:
            receipt.backupPath = backupPath;
            // Without a current target the backup's state fills the place of the installed one;
            // since the state is unknown, a target that is still missing is accepted as well.
            rememberRecovery(receipt, *backup, current ? *current : *backup);
            break;
        case Kind::B:
            receipt.backupPath = beforeRestore;
            // `current` is set here, because beforeRestore exists only when it does. The roles are
            // swapped: the moved file is now the backup, and the restored content is what a
            // further restore expects at the target, if anything is there.
            rememberRecovery(receipt, *current, *backup);
            break;
        case Kind::C:
            receipt.backupPath = beforeRestore ? *beforeRestore : backupPath;
            if (beforeRestore)
                rememberRecovery(receipt, *current, *backup);
            else
                rememberRecovery(receipt, *backup, *backup);
            break;
        }
        return receipt;
    };

    QCoro::Task<Caught> c11 = caught(ensureCurrent());
    if (co_await std::move(c11))
        co_return unknown(Kind::A);
    if (beforeRestore) {
        QCoro::Task<Caught> c1 = caught(ensureCurrent());
        if (co_await std::move(c1))
            co_return unknown(Kind::A);
        QCoro::Task<Caught> moving = caught(session_->rename(target, *beforeRestore));
        if (co_await std::move(moving))
            co_return unknown(Kind::A);
        QCoro::Task<Caught> c2 = caught(ensureCurrent());
        if (co_await std::move(c2))
            co_return unknown(Kind::A);
        std::optional<std::optional<LinuxFileContentSnapshot>> kept;
        QCoro::Task<Caught> reading = caught(snapshot(*beforeRestore), kept);
        if (co_await std::move(reading))
            co_return unknown(Kind::B);
        // Compared with the remembered state, so a change made between the check above and the
        // rename is noticed before the backup takes the name.
        if (!*kept || !sameContent(**kept, record.installed))
            co_return unknown(Kind::B);
    }
    QCoro::Task<Caught> c13 = caught(ensureCurrent());
    if (co_await std::move(c13))
        co_return unknown(Kind::C);
    QCoro::Task<Caught> c14 = caught(ensureCurrent());
    if (co_await std::move(c14))
        co_return unknown(Kind::C);
    QCoro::Task<Caught> putting = caught(session_->rename(backupPath, target));
    if (co_await std::move(putting))
        co_return unknown(Kind::C);
    QCoro::Task<Caught> c15 = caught(ensureCurrent());
    if (co_await std::move(c15))
        co_return unknown(Kind::C);
    std::optional<std::optional<LinuxFileContentSnapshot>> restored;
    QCoro::Task<Caught> readingRestored = caught(snapshot(target), restored);
    if (co_await std::move(readingRestored))
        co_return unknown(Kind::C);
    // Success is reported only after the target has been read again and matches the backup as it
    // was before the rename.
    if (!*restored || !sameContent(**restored, *backup))
        co_return unknown(Kind::C);

    receipt.state = LinuxFileWriteReceipt::State::restored;
    receipt.backupPath = beforeRestore;
    receipt.detail = localized("已核验并恢复 %@。", {backupPath});
    // The file moved aside becomes the backup of this receipt, so restoring the new receipt undoes
    // this restore. If there was no target before, the receipt has no backup path and nothing is
    // remembered.
    if (beforeRestore) {
        receipt.detail += localized("恢复前文件保留在 %@。", {*beforeRestore});
        rememberRecovery(receipt, *current, **restored);
    }
    co_return receipt;
}

} // namespace tw
