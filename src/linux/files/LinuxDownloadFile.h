#pragma once

// The local side of a download: "<destination>.part", created exclusively
// (O_EXCL, O_NOFOLLOW, mode 0600) and written block by block. The server
// decides how much arrives, so every block first checks the free space of
// the destination's file system and the download stops while a margin is
// still free. Only commit() touches the destination: the part file reaches
// the disk (fsync), is renamed over it, and the rename reaches the disk with
// the folder. A part file that was not committed is removed.
//
// The blocks are written by a thread of the file's own, so the thread that
// receives them goes on receiving while the disk takes them; at most
// queueLimit bytes wait. The free-space check counts the bytes still
// waiting, so append() refuses a block at once, exactly as if every block
// before it had been written. A write that fails on the writer thread fails
// the next append() or commit(). The writer asks the kernel to start
// writing back every writeBackStep bytes as they are written, so the fsync
// of commit() finds little left to do; the fsync itself stays where it was.
//
// Blocking: use it on a worker thread (one thread calls append() and
// commit()). Failures are LinuxManagementError::sftpFailed with the path in
// the detail.

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace tw {

class LinuxDownloadFile {
public:
    // What a download leaves free on the destination's file system.
    static constexpr std::int64_t defaultFreeSpaceMargin = 64 * 1024 * 1024;
    // The bytes that may wait for the writer before append() waits too.
    static constexpr qsizetype queueLimit = 16 * 1024 * 1024;
    static constexpr std::uint64_t writeBackStep = 8 * 1024 * 1024;

    LinuxDownloadFile(QString destination, std::int64_t freeSpaceMargin = defaultFreeSpaceMargin);
    ~LinuxDownloadFile();
    LinuxDownloadFile(const LinuxDownloadFile&) = delete;
    LinuxDownloadFile& operator=(const LinuxDownloadFile&) = delete;

    // Queues the bytes for the end of the part file; refused when the file
    // system would have less than the margin free once they and every byte
    // still waiting are written, or when an earlier write failed.
    void append(const char* bytes, qsizetype count);
    // The same with a block the caller gives up: it is queued as it is.
    void append(QByteArray bytes);
    // Told the name of each step as it ends (where the time of a download
    // goes); called on the thread that runs the download.
    using StepObserver = std::function<void(const char* step)>;

    // Waits for the writes, flushes the part file, renames it over the
    // destination and flushes the folder. Called once. `stepEnded` hears
    // "disk catch-up" once every queued byte is written (how far the disk
    // was behind the network) and "disk flush" once the file and its name
    // are on the disk.
    void commit(const StepObserver& stepEnded = {});

    QString partPath() const { return destination_ + QStringLiteral(".part"); }

private:
    [[noreturn]] void failWithErrno(const QString& path) const;
    void ensureRoomFor(std::int64_t count) const;
    // The writer thread's loop, and the end of it (joined).
    void writeQueued();
    void stopWriter();
    // Throws the writer's failure, if any (lock held).
    void rethrowFailure() const;

    QString destination_;
    QByteArray partNative_;
    std::int64_t margin_;
    int fd_ = -1;
    bool committed_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QByteArray> queue_;
    // Bytes queued or being written.
    qsizetype pending_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread writer_;
};

} // namespace tw
