#pragma once

// Helpers of the file browser and file operation tests of the workspace
// store: server records, listings, and the error a task throws.

#include "linux/WorkspaceStoreTestSupport.h"
#include "foundation/Async.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxFileWriteError.h"

#include <gtest/gtest.h>

#include <optional>

namespace tw::test {

inline ManagedServer linuxServer(const QUuid& id, const QString& host = QStringLiteral("192.0.2.10"), qint64 port = 22,
                                 const QString& user = QStringLiteral("ops"))
{
    ManagedServer server;
    server.id = id;
    server.name = QStringLiteral("web");
    server.kind = ServerKind::linux;
    server.host = host;
    server.port = port;
    server.username = user;
    return server;
}

inline LinuxRemoteFile remoteEntry(const QString& path, LinuxRemoteFileKind kind = LinuxRemoteFileKind::regular)
{
    LinuxRemoteFile entry;
    entry.path = path;
    entry.name = path.section(QLatin1Char('/'), -1);
    entry.kind = kind;
    return entry;
}

inline QList<LinuxRemoteFile> listing(std::initializer_list<const char*> paths)
{
    QList<LinuxRemoteFile> entries;
    for (const char* path : paths)
        entries << remoteEntry(QString::fromUtf8(path));
    return entries;
}

// Waits for the task and gives the error of type E it threw; a task that
// ends normally or throws something else fails the test.
template <class E>
std::optional<E> thrownBy(QCoro::Task<> task)
{
    try {
        waitFor(std::move(task));
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error was thrown: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "nothing was thrown";
    return std::nullopt;
}

} // namespace tw::test
