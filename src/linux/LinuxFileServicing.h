#pragma once

// The contract of the SFTP file service: one session for the whole
// application, for one server at a time. The workspace store holds one;
// tests hand it a fake. Verified replacement (overwrite previews, receipts,
// backups) is reached through the open session and comes with the file
// operations.

#include "inventory/ManagedServer.h"
#include "linux/LinuxRemoteFile.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace tw {

class LinuxFileServicing {
public:
    virtual ~LinuxFileServicing() = default;

    // Returns at once when the open session already belongs to this server
    // with the same endpoint and user name and is still open; otherwise
    // replaces the session by a new one for this server (a later attempt
    // supersedes an earlier one). Throws when the session cannot be opened
    // or the task is cancelled.
    virtual QCoro::Task<> connect(ManagedServer server) = 0;
    // Drops a pending attempt for the server and closes the open session
    // when it belongs to it; otherwise does nothing. Reports no failure.
    virtual QCoro::Task<> disconnect(std::optional<QUuid> serverID) = 0;
    // The entries of the directory without "." and "..", directories first,
    // then by name. Failures as LinuxManagementError::sftpFailed.
    virtual QCoro::Task<QList<LinuxRemoteFile>> listDirectory(QString path) = 0;
    virtual QCoro::Task<> rename(QString from, QString to) = 0;
    virtual QCoro::Task<> remove(QString path, bool isDirectory) = 0;
    virtual QCoro::Task<> createDirectory(QString path) = 0;
    virtual QCoro::Task<> download(QString remotePath, QString localPath) = 0;
};

} // namespace tw
