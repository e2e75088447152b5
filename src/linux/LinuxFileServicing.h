#pragma once

// The contract of the SFTP file service: one session for the whole
// application, for one server at a time. The workspace store holds one;
// tests hand it a fake. A service that can replace existing files with
// verification and a backup also fulfils LinuxFileReplacementServicing,
// through which the store reaches the replacement engine of the open
// session.

#include "inventory/ManagedServer.h"
#include "linux/LinuxFileReplacement.h"
#include "linux/LinuxRemoteFile.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>

#include <memory>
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

// Verified replacement on the open session.
class LinuxFileReplacementServicing {
public:
    virtual ~LinuxFileReplacementServicing() = default;

    // Requires the open SFTP client (throws LinuxManagementError::sftpFailed
    // "SFTP 会话未连接。" when no session is open or its connection is gone)
    // and gives the replacement engine of the open session, or none when the
    // server's SFTP service cannot carry verified replacement.
    virtual QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requireSafeTransfer() = 0;
    // The replacement engine of the open session, without requiring the
    // client; none when no session is open or it has no engine. Never fails.
    virtual QCoro::Task<std::shared_ptr<LinuxFileReplacement>> safeTransfer() = 0;
};

} // namespace tw
