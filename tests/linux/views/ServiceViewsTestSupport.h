/*
 * Drives the services views in tests with scripted results in place of a host. A test queues lists
 * on the fake systemd service or exceptions on the fixture, then starts a read. Reads through the
 * coordinator ask the fixture for a connection, and the forwarding targets pass that connection on
 * to the workspace store that the views show. A list can also be stored directly, which leaves the
 * coordinator and its connection count out of it.
 */
#pragma once

// The services page, the inspector and the journal sheet over a real
// workspace store with a fake systemd service, and a real coordinator whose
// connections come from the test (a connection, or a scripted failure).

#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "shell/base/ServerRuntimeStore.h"
#include "support/TestSupport.h"

#include "linux/WorkspaceStoreTestSupport.h"

#include <QDir>

#include <deque>
#include <memory>

namespace tw::test {

// Forwards the list refreshes of the coordinator to the workspace store.
class WorkspaceRefreshTargets final : public LinuxRefreshTargets {
public:
    // Keeps only a reference, so the workspace store must outlive this object and every refresh
    // started through it.
    explicit WorkspaceRefreshTargets(LinuxServerWorkspaceStore& workspace) : workspace_(workspace) {}

    // Metrics play no part here: the task ends without touching the connection, and hasMetrics
    // stays false however often it is asked.
    QCoro::Task<> collectMetrics(ManagedServer, LinuxCommandConnection, std::stop_token) override { co_return; }
    bool hasMetrics(const ManagedServer&) const override { return false; }
    QCoro::Task<> refreshProcesses(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop) override
    {
        // The connection is moved into the store's task, which then lives in this coroutine's
        // frame until the await ends. The store's own error, if it throws one, passes through to
        // the coordinator.
        QCoro::Task<> refresh = workspace_.refreshProcesses(serverID, std::move(connection), stop);
        co_await std::move(refresh);
    }
    QCoro::Task<> refreshServices(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop) override
    {
        QCoro::Task<> refresh = workspace_.refreshServices(serverID, std::move(connection), stop);
        co_await std::move(refresh);
    }
    void recordConnectionFailure(const std::exception& error, const QUuid& serverID) override
    {
        workspace_.recordConnectionFailure(error, serverID);
    }
    void prune(const QSet<QUuid>&) override {}

private:
    LinuxServerWorkspaceStore& workspace_;
};

// Declaration order matters, because members are built from top to bottom and destroyed in
// reverse. The directory needs the settings and the runtime store, the targets need the workspace,
// and the coordinator holds plain pointers to the broker, directory and targets, so it comes after
// all of them and goes before them.
struct ServiceViewsFixture {
    ServiceViewsFixture()
        : settings(makeTemporarySettings()),
          directory(*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }),
          broker([](ManagedServer, std::stop_token) -> QCoro::Task<SSHCredentialInfo> { co_return SSHCredentialInfo{}; }),
          targets(workspace.store)
    {
        server.id = QUuid::createUuid();
        server.name = QStringLiteral("web-1");
        server.kind = ServerKind::linux;
        server.host = QStringLiteral("web-1.example");
        server.port = 22;
        server.username = QStringLiteral("ops");
        // The server is registered only once its fields are filled in, and before the coordinator
        // that works with this directory exists.
        directory.updateServer(server);
        LinuxMonitoringCoordinator::Collaborators collaborators;
        collaborators.broker = &broker;
        collaborators.directory = &directory;
        collaborators.targets = &targets;
        // Captures the fixture's address, so the fixture has to stay where it was built. The
        // fixture pointer and the server become parameters of the coroutine, and so live in its
        // own frame.
        collaborators.connectionProvider = [this](ManagedServer asked, std::stop_token) {
            return provide(this, std::move(asked));
        };
        coordinator = std::make_unique<LinuxMonitoringCoordinator>(std::move(collaborators));
    }
    // The destructor body runs while all members are still alive, so pending directory writes can
    // still reach the settings store.
    ~ServiceViewsFixture() { directory.flushWrites(); }

    // Counts the request before it decides the outcome, so failed attempts count too. With two
    // failures queued, the first two calls throw, the third returns a connection, and
    // connectionsAsked is 3.
    static QCoro::Task<LinuxCommandConnection> provide(ServiceViewsFixture* self, ManagedServer server)
    {
        ++self->connectionsAsked;
        if (!self->connectionFailures.empty()) {
            // Copied before the pop, which destroys the element that front() refers to. Each
            // queued failure is used once, in the order it was added.
            const std::exception_ptr failure = self->connectionFailures.front();
            self->connectionFailures.pop_front();
            std::rethrow_exception(failure);
        }
        co_return LinuxCommandConnection{ServerEndpoint{server.host, static_cast<int>(server.port)}, server.username,
                                         QStringLiteral("pw"), QStringLiteral("ssh-ed25519 AAAA")};
    }

    // Stores a list as a successful read would.
    void storeList(const QList<LinuxServiceUnit>& units)
    {
        // The list has to be queued before the refresh that consumes it. The call returns only
        // when the refresh is done, so a test can read the store on the next line.
        workspace.systemd->lists.push_back(succeed(units));
        waitFor(workspace.store.refreshServices(server.id, LinuxCommandConnection{}));
    }

    LinuxInspectorSelection key(const QString& unit) const { return LinuxInspectorSelection::service(server.id, unit); }

    WorkspaceFixture workspace;
    std::shared_ptr<SettingsStore> settings;
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory;
    LinuxCredentialBroker broker;
    WorkspaceRefreshTargets targets;
    std::unique_ptr<LinuxMonitoringCoordinator> coordinator;
    ManagedServer server;
    // Failures for the next connection requests, oldest first; when empty, requests succeed.
    std::deque<std::exception_ptr> connectionFailures;
    int connectionsAsked = 0;
};

// Builds a unit that is always "loaded". With only a name, "active" and "running" given, the unit
// file state is "enabled" and the description is empty.
inline LinuxServiceUnit serviceUnit(const char* name, const char* active, const char* sub,
                                    const char* file = "enabled", const char* description = "")
{
    LinuxServiceUnit made;
    made.name = QString::fromUtf8(name);
    made.description = QString::fromUtf8(description);
    made.loadState = QStringLiteral("loaded");
    made.activeState = QString::fromUtf8(active);
    made.subState = QString::fromUtf8(sub);
    made.unitFileState = QString::fromUtf8(file);
    return made;
}

inline QString linuxRenderDirectory()
{
    // The scratch directory is used only when TW_BUILD_DIR is not set. A value of /tmp/b gives
    // /tmp/b/render/linux; mkpath also creates missing parents and accepts a folder that already
    // exists.
    const QString dir = qEnvironmentVariable("TW_BUILD_DIR", scratchDirectory()) + QStringLiteral("/render/linux");
    QDir().mkpath(dir);
    return dir;
}

} // namespace tw::test
