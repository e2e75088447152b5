#include "foundation/BackgroundDocumentFile.h"

#include "foundation/Logging.h"
#include "foundation/SecureFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

namespace {

enum class ReadOutcome { absent, read, failed };

// Reads at most `limit` bytes of a regular file, without following a
// symbolic link; a larger or empty file fails. The size is checked before
// the file is opened and the read is bounded again in case it grew.
ReadOutcome readBounded(const QString& path, std::int64_t limit, QByteArray& out, QString& reason)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0) {
        // Nothing there, also when a folder on the way is missing or a file.
        if (errno == ENOENT || errno == ENOTDIR)
            return ReadOutcome::absent;
        reason = QStringLiteral("attributes unreadable: ") + qt_error_string(errno);
        return ReadOutcome::failed;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = QStringLiteral("not a regular file");
        return ReadOutcome::failed;
    }
    if (info.st_size > limit) {
        reason = QStringLiteral("larger than %1 bytes").arg(limit);
        return ReadOutcome::failed;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reason = QStringLiteral("cannot open: ") + qt_error_string(errno);
        return ReadOutcome::failed;
    }
    ReadOutcome outcome = ReadOutcome::read;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        reason = QStringLiteral("not a regular file");
        outcome = ReadOutcome::failed;
    }
    out.clear();
    char buffer[65536];
    while (outcome == ReadOutcome::read && out.size() <= limit) {
        const auto wanted = static_cast<size_t>(std::min<std::int64_t>(sizeof buffer, limit + 1 - out.size()));
        const ssize_t count = ::read(fd, buffer, wanted);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            reason = QStringLiteral("read failed: ") + qt_error_string(errno);
            outcome = ReadOutcome::failed;
        } else if (count == 0) {
            break;
        } else {
            out.append(buffer, count);
        }
    }
    ::close(fd);
    if (outcome == ReadOutcome::read && (out.isEmpty() || out.size() > limit)) {
        reason = out.isEmpty() ? QStringLiteral("empty") : QStringLiteral("grew beyond the limit");
        outcome = ReadOutcome::failed;
    }
    return outcome;
}

} // namespace

struct BackgroundDocumentFile::LoadJob {
    ReadOutcome outcome = ReadOutcome::absent;
    std::any document;
    bool done = false;
    bool applied = false;
};

struct BackgroundDocumentFile::SaveJob {
    Encoder encode;
    bool failed = false;
    bool done = false;
    bool applied = false;
};

BackgroundDocumentFile::Scheduler BackgroundDocumentFile::timerScheduler()
{
    return [](std::chrono::milliseconds delay, std::function<void()> action) -> std::shared_ptr<void> {
        // Released from inside its own timeout: deleted once that has returned.
        std::shared_ptr<QTimer> timer(new QTimer, [](QTimer* t) {
            t->stop();
            t->deleteLater();
        });
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, std::move(action));
        timer->start(delay);
        return timer;
    };
}

BackgroundDocumentFile::BackgroundDocumentFile(QString path, std::int64_t readLimit,
                                               std::chrono::milliseconds saveInterval, Callbacks callbacks,
                                               Scheduler scheduler, QObject* parent)
    : QObject(parent),
      path_(std::move(path)),
      readLimit_(std::max<std::int64_t>(1, readLimit)),
      saveInterval_(saveInterval),
      callbacks_(std::move(callbacks)),
      scheduler_(scheduler ? std::move(scheduler) : timerScheduler())
{
    worker_.setMaxThreadCount(1);
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &BackgroundDocumentFile::flush);
}

BackgroundDocumentFile::~BackgroundDocumentFile()
{
    flush();
}

void BackgroundDocumentFile::start()
{
    if (std::exchange(started_, true))
        return;
    auto job = std::make_shared<LoadJob>();
    loadJob_ = job;
    worker_.start([this, job, path = path_, limit = readLimit_, decode = callbacks_.decode] {
        QByteArray bytes;
        QString reason;
        job->outcome = readBounded(path, limit, bytes, reason);
        if (job->outcome == ReadOutcome::read) {
            try {
                job->document = decode(bytes);
            } catch (const std::exception& error) {
                job->outcome = ReadOutcome::failed;
                reason = QString::fromUtf8(error.what());
            }
        }
        if (job->outcome == ReadOutcome::failed)
            qCWarning(lcFoundation) << "document kept unread:" << path << reason;
        job->done = true;
        // Dropped if the file object is gone; it waits for this thread first anyway.
        QMetaObject::invokeMethod(this, [this, job] { applyLoad(job); }, Qt::QueuedConnection);
    });
}

bool BackgroundDocumentFile::hasPendingSave() const
{
    return dirty_ || (saveJob_ && !saveJob_->applied);
}

void BackgroundDocumentFile::flush()
{
    // Saves are made here, on this thread, until the end of the flush.
    const bool wasFlushing = std::exchange(flushing_, true);
    worker_.waitForDone();
    // Copies: applying a job releases the member.
    if (auto load = loadJob_)
        applyLoad(load);
    if (auto saving = saveJob_)
        completeSave(saving);
    if (dirty_)
        startSave(true);
    flushing_ = wasFlushing;
}

void BackgroundDocumentFile::applyLoad(const std::shared_ptr<LoadJob>& job)
{
    if (job->applied || !job->done)
        return;
    job->applied = true;
    loadJob_.reset();
    loaded_ = true;
    auto changes = std::exchange(pendingChanges_, {});
    if (job->outcome == ReadOutcome::failed) {
        // What changed meanwhile stays in memory; the file stays as it is.
        preservesUnreadableFile_ = true;
        dirty_ = false;
        Q_EMIT loaded(false);
        return;
    }
    const bool differs = callbacks_.install(job->outcome == ReadOutcome::read ? &job->document : nullptr);
    job->document.reset();
    if (differs || !changes.empty())
        dirty_ = true;
    for (auto& apply : changes)
        apply();
    Q_EMIT loaded(true);
    startSaveIfAllowed();
}

void BackgroundDocumentFile::change(std::function<void()> apply)
{
    apply();
    if (started_ && !loaded_)
        pendingChanges_.push_back(std::move(apply));
    requestSave();
}

void BackgroundDocumentFile::reportStorageTexts(QObject* owner, std::function<void(std::optional<QString>)> setText,
                                                QString (*loadFailure)(), QString (*saveFailure)(),
                                                std::function<void()> afterLoad)
{
    connect(this, &BackgroundDocumentFile::loaded, owner, [setText, loadFailure, afterLoad](bool readable) {
        if (!readable)
            setText(loadFailure());
        afterLoad();
    });
    connect(this, &BackgroundDocumentFile::saved, owner, [setText, saveFailure](bool succeeded) {
        setText(succeeded ? std::nullopt : std::optional<QString>(saveFailure()));
    });
}

bool BackgroundDocumentFile::setAsideUnreadableFile(const QString& backupPath)
{
    if (!loaded_ || !preservesUnreadableFile_)
        return false;
    // A rename within the folder: no data is copied, whatever the file's size.
    // RENAME_NOREPLACE keeps whatever already sits at the backup path.
    if (::renameat2(AT_FDCWD, QFile::encodeName(path_).constData(), AT_FDCWD,
                    QFile::encodeName(backupPath).constData(), RENAME_NOREPLACE) != 0)
        return false;
    preservesUnreadableFile_ = false;
    requestSave();
    return true;
}

void BackgroundDocumentFile::requestSave()
{
    if (preservesUnreadableFile_)
        return;
    dirty_ = true;
    startSaveIfAllowed();
}

void BackgroundDocumentFile::startSaveIfAllowed()
{
    if (!dirty_ || !loaded_ || preservesUnreadableFile_ || flushing_ || cooldown_ || (saveJob_ && !saveJob_->applied))
        return;
    startSave(false);
}

void BackgroundDocumentFile::startSave(bool now)
{
    if (!loaded_ || preservesUnreadableFile_)
        return;
    dirty_ = false;
    auto job = std::make_shared<SaveJob>();
    job->encode = callbacks_.snapshot();
    saveJob_ = job;
    auto write = [job, path = path_] {
        try {
            const std::optional<QByteArray> bytes = job->encode();
            if (!bytes) {
                qCWarning(lcFoundation) << "document not saved:" << path << "refused by its encoder";
                job->failed = true;
            } else {
                SecureFile::ensurePrivateDirectory(QFileInfo(path).absolutePath());
                SecureFile::writeAtomically(path, *bytes, 0600);
            }
        } catch (const FileSecurityError& error) {
            qCWarning(lcFoundation) << "document not saved:" << path << error.userMessage();
            job->failed = true;
        } catch (const std::exception& error) {
            qCWarning(lcFoundation) << "document not saved:" << path << error.what();
            job->failed = true;
        }
        // What the encoder captured goes with the thread that used it.
        job->encode = {};
        job->done = true;
    };
    if (now) {
        write();
        completeSave(job);
        return;
    }
    cooldown_ = scheduler_(saveInterval_, [this] {
        cooldown_.reset();
        startSaveIfAllowed();
    });
    worker_.start([this, job, write] {
        write();
        QMetaObject::invokeMethod(this, [this, job] { completeSave(job); }, Qt::QueuedConnection);
    });
}

void BackgroundDocumentFile::completeSave(const std::shared_ptr<SaveJob>& job)
{
    if (job->applied || !job->done)
        return;
    job->applied = true;
    if (saveJob_ == job)
        saveJob_.reset();
    // A failed save is tried again with the next change (or the next interval).
    if (job->failed)
        dirty_ = true;
    Q_EMIT saved(!job->failed);
    startSaveIfAllowed();
}

} // namespace tw
