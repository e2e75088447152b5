#pragma once

// The verified-replacement engine of one SFTP session (see
// LinuxFileReplacement.h for what it promises). It serialises its callers the
// way the UI thread does: one coroutine runs inside it at a time, and calls
// interleave only where an operation waits on the host or the disk; the
// `writing` flag keeps a second approval or restore out while one waits.
//
// Names it makes on the host, all beside the target:
//   ".tarnwick-upload-<UUID>.tmp"      the staging file of an approval
//   ".tarnwick-backup-<UUID>"          where the replaced file is kept
//   ".tarnwick-before-restore-<UUID>"  where a restore keeps what it replaced
// The engine deletes nothing on the host.

#include "linux/LinuxFileReplacement.h"
#include "linux/files/LinuxLocalCandidate.h"

#include <QHash>
#include <QList>

#include <atomic>
#include <functional>
#include <memory>

namespace tw {

// Same content: equal digests and equal kind, size, permissions, owner,
// group and modification time; path, name and text are not compared.
bool sameContent(const LinuxFileContentSnapshot& a, const LinuxFileContentSnapshot& b);

class LinuxFileReplacementEngine final : public LinuxFileReplacement {
public:
    static constexpr std::int64_t chunkSize = 1024 * 1024;
    static constexpr int previewLimit = 8;
    static constexpr int recoveryLimit = 32;

    explicit LinuxFileReplacementEngine(std::shared_ptr<LinuxSafeFileSession> session);
    // Deletes the frozen copies of previews still pending.
    ~LinuxFileReplacementEngine() override;
    LinuxFileReplacementEngine(const LinuxFileReplacementEngine&) = delete;
    LinuxFileReplacementEngine& operator=(const LinuxFileReplacementEngine&) = delete;

    LinuxSafeFileSession& session() override { return *session_; }
    QCoro::Task<LinuxFileUploadPreview> preparePreview(QString localPath, QString targetPath) override;
    QCoro::Task<LinuxFileWriteReceipt> applyPreview(LinuxFileUploadPreview preview) override;
    QCoro::Task<> discardPreview(LinuxFileUploadPreview preview) override;
    QCoro::Task<LinuxFileWriteReceipt> restore(LinuxFileWriteReceipt receipt) override;
    QCoro::Task<> uploadNew(QString localPath, QString targetPath) override;

    // What a session read back of a file while writing it.
    struct ReadBack {
        std::uint64_t count = 0;
        QString digest;
    };

    // The whole file read through the session, proven unchanged during the
    // read; none when its folder has no entry of that name. Throws
    // unsafeFile for anything but a plain regular file. With `known` (a
    // file read back whole while it was written) its bytes are not read
    // again: the entry must have that size, nothing may follow its end, and
    // the entry must be the same after that probe; no text is kept.
    QCoro::Task<std::optional<LinuxFileContentSnapshot>> snapshot(QString path,
                                                                  std::optional<ReadBack> known = std::nullopt);

    // Told the name of each step of a write as it ends (where the time of
    // an upload goes); none by default. Called on the engine's thread.
    using StepObserver = std::function<void(const char* step)>;
    void observeSteps(StepObserver observer) { stepObserver_ = std::move(observer); }

    int pendingCount() const { return int(pending_.size()); }
    bool isWriting() const { return writing_; }
    bool hasRecovery(const QUuid& receiptID) const { return recoveries_.contains(receiptID); }

private:
    struct Pending {
        LinuxFileUploadPreview preview;
        QString sourcePath;
        QString frozenDirectory;
        QString frozenFile;
        // The source's stamp when it was frozen, when that stamp vouches
        // for the bytes: an approval that finds it unchanged reads nothing.
        std::optional<LinuxLocalFileStamp> sourceStamp;
        // The source's permission bits, for a target that does not exist.
        std::uint32_t sourcePermissions = 0600u;
    };
    struct Recovery {
        LinuxFileWriteReceipt receipt;
        LinuxFileContentSnapshot backup;
        LinuxFileContentSnapshot installed;
    };

    QCoro::Task<> ensureCurrent();
    QCoro::Task<> verifyTargetUnchanged(LinuxFileUploadPreview preview);
    // None when the session did not read the file back while writing it.
    QCoro::Task<std::optional<ReadBack>> uploadStaging(QString localFile, QString remotePath, std::uint32_t permissions);
    QCoro::Task<LinuxFileWriteReceipt> write(Pending pending);
    void rememberRecovery(const LinuxFileWriteReceipt& receipt, const LinuxFileContentSnapshot& backup,
                          const LinuxFileContentSnapshot& installed);

    void stepEnded(const char* step) const
    {
        if (stepObserver_)
            stepObserver_(step);
    }

    std::shared_ptr<LinuxSafeFileSession> session_;
    StepObserver stepObserver_;
    QHash<QUuid, Pending> pending_;
    int preparing_ = 0;
    QHash<QUuid, Recovery> recoveries_;
    QList<QUuid> recoveryOrder_;
    bool writing_ = false;
    // Stops local reads still running for this engine once it is released.
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace tw
