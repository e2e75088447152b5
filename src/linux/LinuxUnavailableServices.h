#pragma once

// The file service for a program that does not have it yet: every call
// fails with a "not available yet" error under the step's label, nothing is
// made up. The workspace store needs one; this stands in until the real
// service exists.

#include "linux/LinuxFileServicing.h"

namespace tw {

// The text of the failures these services report.
QString linuxFeatureUnavailableText();

class UnavailableLinuxFileService final : public LinuxFileServicing, public LinuxFileReplacementServicing {
public:
    QCoro::Task<> connect(ManagedServer server) override;
    // Nothing is open: nothing to close.
    QCoro::Task<> disconnect(std::optional<QUuid> serverID) override;
    QCoro::Task<QList<LinuxRemoteFile>> listDirectory(QString path) override;
    QCoro::Task<> rename(QString from, QString to) override;
    QCoro::Task<> remove(QString path, bool isDirectory) override;
    QCoro::Task<> createDirectory(QString path) override;
    QCoro::Task<> download(QString remotePath, QString localPath) override;
    QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requireSafeTransfer() override;
    // Nothing is open: no engine.
    QCoro::Task<std::shared_ptr<LinuxFileReplacement>> safeTransfer() override;
};

} // namespace tw
