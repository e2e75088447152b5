#pragma once

// Process, systemd and file services for a program that does not have them
// yet: every call fails with a "not available yet" error under the step's
// label (the list shows it as its error), nothing is made up. The workspace
// store needs all three; these stand in until the real services exist.

#include "linux/LinuxFileServicing.h"
#include "linux/LinuxProcessServicing.h"
#include "linux/LinuxSystemdServicing.h"

namespace tw {

// The text of the failures these services report.
QString linuxFeatureUnavailableText();

class UnavailableLinuxProcessService final : public LinuxProcessServicing {
public:
    QCoro::Task<QList<LinuxProcess>> listProcesses(LinuxCommandConnection connection, std::stop_token stop) override;
    QCoro::Task<LinuxProcessDetail> processDetail(std::int32_t pid, LinuxCommandConnection connection,
                                                  std::stop_token stop) override;
    QCoro::Task<> signal(std::int32_t pid, bool force, LinuxCommandConnection connection,
                         std::stop_token stop) override;
};

class UnavailableLinuxSystemdService final : public LinuxSystemdServicing {
public:
    QCoro::Task<QList<LinuxServiceUnit>> listServices(LinuxCommandConnection connection,
                                                      std::stop_token stop) override;
    QCoro::Task<LinuxServiceUnit> serviceDetail(QString unit, LinuxCommandConnection connection,
                                                std::stop_token stop) override;
    QCoro::Task<> perform(LinuxServiceAction action, QString unit, LinuxCommandConnection connection,
                          std::stop_token stop) override;
    QCoro::Task<LinuxServiceJournal> journal(QString unit, int lines, LinuxCommandConnection connection,
                                             std::stop_token stop) override;
};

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
