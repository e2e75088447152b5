#pragma once

// The verified-replacement engine's view of one open file session: single
// entries by LSTAT, files opened on the worker's own SFTP channel, plain
// version 3 renames, and large transfers spread over several channels of
// the connection and over a second connection to the same server (the
// companion, opened with the login and pinned key the session holds in
// memory). Every check of the session reads the pin board, never the
// keyring: the session's worker must be alive and the endpoint's pin still
// the key it logged in with.

#include "inventory/ServerEndpoint.h"
#include "linux/LinuxCommandConnection.h"
#include "linux/LinuxFileReplacement.h"
#include "linux/files/LinuxDownloadFile.h"
#include "linux/files/LinuxSFTPChannel.h"
#include "linux/files/NativeLinuxSafeFileHandle.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

struct LinuxFileSessionWorker;
struct SessionPinBoard;

class NativeLinuxSafeFileSession final : public LinuxSafeFileSession {
public:
    // `target` is what the session logged in with, kept in memory for a
    // second connection to the same server.
    NativeLinuxSafeFileSession(std::shared_ptr<LinuxFileSessionWorker> worker, QString identity,
                               LinuxCommandConnection target, std::shared_ptr<SessionPinBoard> pins,
                               std::chrono::milliseconds limit);

    QString identity() const override { return identity_; }

    QCoro::Task<> ensureCurrent() override;

    QCoro::Task<std::optional<LinuxRemoteFile>> metadata(QString path) override;

    QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> openForReading(QString path) override;

    QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> createExclusive(QString path, std::uint32_t mode) override;

    QCoro::Task<> rename(QString from, QString to) override;

    // The whole local file with several writes in flight, the session
    // checked before every block.
    QCoro::Task<> upload(int localFd, std::shared_ptr<LinuxSafeFileHandle> handle, QString path,
                         std::int64_t chunkSize) override;

    // A large file is written over several channels and read back through
    // the same channels as its ranges are answered; a small one is only
    // written (the caller reads it afterwards).
    QCoro::Task<std::optional<std::uint64_t>> uploadReadingBack(int localFd,
                                                                std::shared_ptr<LinuxSafeFileHandle> handle,
                                                                QString path, std::int64_t chunkSize,
                                                                ReadSink sink) override;

    // The whole file with several reads in flight, the session checked
    // before every block; the sink takes the bytes on the worker.
    QCoro::Task<std::uint64_t> readBack(std::shared_ptr<LinuxSafeFileHandle> handle, QString path, std::uint64_t length,
                                        std::int64_t chunkSize, ReadSink sink) override;

    // A download of a large file (the `length` its STAT told) into
    // `localPath`: read in stripes over this connection and the companion
    // at once, the bytes written in file order to the exclusive part file
    // (LinuxDownloadFile, on this connection's thread), which is committed
    // once everything up to `length` or the end of the file has arrived.
    // No answer on either side may take longer than `stallLimit`. False,
    // with nothing created, for a small file, without a companion or when
    // the companion cannot open the file: the caller then downloads alone.
    // Any failure on either side fails the download and removes the part
    // file; the destination stays as it was.
    // `stepEnded` hears "open", "transfer" and the part file's own steps.
    QCoro::Task<bool> downloadAlongside(QString path, std::uint64_t length, QString localPath,
                                        std::int64_t freeSpaceMargin, std::chrono::milliseconds stallLimit,
                                        LinuxDownloadFile::StepObserver stepEnded = {});

private:
    // The companion connection, opened on first use with the session's own
    // login and pinned key; none when the server refuses a second
    // connection (the session then works alone). Throws only when the
    // session itself was revoked.
    QCoro::Task<std::shared_ptr<LinuxFileSessionWorker>> companion();

    // Ends a companion that failed; the next large upload opens another.
    void retireCompanion(const std::shared_ptr<LinuxFileSessionWorker>& second);

    // `path` opened for reading on the companion's channels; none when it
    // cannot be (the companion is then retired and the caller works alone).
    // Throws only when the session was revoked.
    QCoro::Task<std::shared_ptr<std::vector<LinuxSFTPLane>>> openOnCompanion(
        std::shared_ptr<LinuxFileSessionWorker> second, QString path);

    // The failure of two halves of one transfer that ran at once: a revoked
    // session reports as such, otherwise the first failure on either side.
    // A failed companion half retires the companion.
    void settleHalves(const std::shared_ptr<LinuxFileSessionWorker>& second, const std::exception_ptr& first,
                      const std::exception_ptr& ownFailure, const std::exception_ptr& companionFailure);

    // A large file read half over this connection and half over the
    // companion at once, in stripes, the sink taking the bytes in file
    // order. Returns the bytes taken (fewer than `length` after a short
    // answer); none when the companion cannot open the file.
    QCoro::Task<std::optional<std::uint64_t>> readAlongside(std::shared_ptr<LinuxFileSessionWorker> second,
                                                            std::shared_ptr<NativeLinuxSafeFileHandle::State> state,
                                                            QString path, std::uint64_t length, ReadSink sink);

    // A large upload written over this connection and read back over the
    // companion at the same time, each range as soon as its write is
    // answered. None when the companion cannot open the staging file (the
    // caller then works alone); any other failure on either connection
    // fails the upload.
    QCoro::Task<std::optional<std::uint64_t>> uploadAlongside(std::shared_ptr<LinuxFileSessionWorker> second,
                                                              int localFd,
                                                              std::shared_ptr<NativeLinuxSafeFileHandle::State> state,
                                                              QString path, std::uint64_t length, ReadSink sink);

    // A large transfer runs on the handle's own channel and on the same
    // file opened by its path on up to extraLanes more channels of the
    // connection, each block on one of them.
    static constexpr std::size_t extraLanes = 3;
    // The companion's channels for reading: each carries up to
    // readsInFlight reads and is served by a file process of its own on
    // the server. As many as this connection's lanes, so neither half of a
    // striped read waits for the other (with two, a 200 MB read back took
    // a quarter longer on loopback).
    static constexpr std::size_t companionLanes = 1 + extraLanes;
    static constexpr std::uint64_t spreadFrom = 8 * 1024 * 1024;
    // A file read over both connections: the stripes each reads in turn,
    // and how far ahead of the sink one may get.
    static constexpr std::uint64_t readStripe = 1024 * 1024;
    static constexpr std::uint64_t readWindow = 8 * 1024 * 1024;

    // The handle's lane, then the lanes that opened; a channel or open that
    // fails only leaves its lane out.
    static std::vector<LinuxSFTPLane> openLanes(LinuxFileSessionWorker& w,
                                                const NativeLinuxSafeFileHandle::State& state, LinuxSFTPChannel& files,
                                                const QString& path, std::uint32_t flags, std::uint64_t length);

    // Opens `path` on each of the channels (the opens go out together and
    // are answered together) and adds the lanes that opened; a channel or
    // open that fails only leaves its lane out.
    static void openTogether(const std::vector<LinuxSFTPChannel*>& channels, const QString& path, std::uint32_t flags,
                             std::vector<LinuxSFTPLane>& lanes);

    // Closes the files of the lanes after the first. A failed close fails
    // the transfer once all were tried, unless `quietly` (a transfer that
    // already failed).
    static void closeLanes(const std::vector<LinuxSFTPLane>& lanes, bool quietly, std::size_t from = 1);

    void check() const { checkBinding(worker_, pins_, endpoint_, hostPublicKey_); }

    // The session check from any thread (the pin board has its own lock).
    static void checkBinding(const std::shared_ptr<LinuxFileSessionWorker>& worker,
                             const std::shared_ptr<SessionPinBoard>& pins, const ServerEndpoint& endpoint,
                             const std::optional<QString>& hostPublicKey);

    // Opens `path` on the worker's own channel. A file created here gets
    // `mode` set on its open handle as well: the server's umask narrows the
    // mode given with the create, never this.
    QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> open(QString path, std::uint32_t flags,
                                                           std::optional<std::uint32_t> mode);

    std::shared_ptr<LinuxFileSessionWorker> worker_;
    QString identity_;
    ServerEndpoint endpoint_;
    std::optional<QString> hostPublicKey_;
    LinuxCommandConnection target_;
    std::shared_ptr<SessionPinBoard> pins_;
    std::chrono::milliseconds limit_;
    // The second connection (caller's thread); none until a large upload
    // asks for it, or after the server refused one.
    std::shared_ptr<LinuxFileSessionWorker> companion_;
    bool companionRefused_ = false;
};

} // namespace tw
