/*
 * Lets a Linux page run in a test without a network. LinuxViewFixture wires a coordinator to its
 * directory, broker and targets, and context() hands a page the server, the stores and that
 * coordinator. A request for a connection comes back to provide(), which counts it and then throws
 * the next queued failure or returns fixed login data. Process and service refreshes pass through
 * ForwardingTargets into the workspace store the page was given. The coordinator holds addresses
 * inside the fixture, so the fixture must stay in place and outlive the pages built on it. The
 * free functions make sample rows and pictures.
 */
#pragma once

// The stores behind a Linux module view in tests: a directory with one
// Linux server, the workspace store over fake services, a coordinator whose
// connections come from the test, and targets that refresh the process list
// through the workspace store.

#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "design/views/TWWidget.h"
#include "foundation/Async.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/views/LinuxWorkspaceModuleViews.h"
#include "runtime/ServerRuntimeStore.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include "linux/WorkspaceStoreTestSupport.h"

#include <QDir>
#include <QPixmap>

#include <gtest/gtest.h>

#include <deque>

namespace tw::test {

// The host key that provide() puts into each connection it returns. It is inline so that the test
// files including this header share one object.
inline const QString viewHostKey =
    QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5");

// Passes process and service refreshes and connection failures on to the workspace store, so their
// results land where a page can read them. Metrics are left out: collecting finishes at once and
// hasMetrics stays false.
class ForwardingTargets final : public LinuxRefreshTargets {
public:
    // Keeps a reference, so the workspace store must outlive this object.
    explicit ForwardingTargets(LinuxServerWorkspaceStore& workspace) : workspace_(workspace) {}
    // The co_return is what makes this a coroutine; it finishes without touching the connection.
    QCoro::Task<> collectMetrics(ManagedServer, LinuxCommandConnection, std::stop_token) override { co_return; }
    bool hasMetrics(const ManagedServer&) const override { return false; }
    QCoro::Task<> refreshProcesses(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop) override
    {
        // The connection moves into the store's task. The named local keeps that task in this
        // coroutine's frame while it is awaited, and the caller's stop token goes along so that a
        // cancelled refresh can end.
        QCoro::Task<> refreshing = workspace_.processStore().refreshProcesses(serverID, std::move(connection), stop);
        co_await std::move(refreshing);
    }
    QCoro::Task<> refreshServices(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop) override
    {
        QCoro::Task<> refreshing = workspace_.serviceStore().refreshServices(serverID, std::move(connection), stop);
        co_await std::move(refreshing);
    }
    // Without this a failed connection would not reach the workspace store.
    void recordConnectionFailure(const std::exception& error, const QUuid& serverID) override
    {
        workspace_.recordConnectionFailure(error, serverID);
    }
    // Nothing is kept per server here, so there is nothing to drop.
    void prune(const QSet<QUuid>&) override {}

private:
    LinuxServerWorkspaceStore& workspace_;
};

struct LinuxViewFixture {
    // Members are built in declaration order, not in the order of this list: settings and runtime
    // must precede directory, and workspace must precede targets, which takes a reference to its
    // store.
    LinuxViewFixture()
        : settings(makeTemporarySettings()),
          directory(*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }),
          broker([](ManagedServer, std::stop_token) -> QCoro::Task<SSHCredentialInfo> { co_return SSHCredentialInfo{}; }),
          targets(workspace.store)
    {
        server.id = QUuid::createUuid();
        server.name = QStringLiteral("web-01");
        server.kind = ServerKind::linux;
        server.host = QStringLiteral("10.0.0.5");
        server.port = 22;
        server.username = QStringLiteral("ops");
        // Called once the fields are filled in, so the directory receives the complete server
        // before the coordinator exists.
        directory.updateServer(server);
        LinuxMonitoringCoordinator::Collaborators collaborators;
        collaborators.broker = &broker;
        collaborators.directory = &directory;
        collaborators.targets = &targets;
        // The lambda is not a coroutine itself; it passes this as an argument to provide().
        // Parameters are copied into a coroutine's frame, whereas captures would live in the
        // lambda object and could be gone when the coroutine resumes.
        collaborators.connectionProvider = [this](ManagedServer asked, std::stop_token) {
            return provide(this, std::move(asked));
        };
        // Created last, when its collaborators are complete; that is why it is a pointer and not a
        // plain member.
        coordinator = std::make_unique<LinuxMonitoringCoordinator>(std::move(collaborators));
    }
    // The destructor's body runs before any member is destroyed, so pending writes are flushed
    // while the settings still exist.
    ~LinuxViewFixture() { directory.flushWrites(); }

    static QCoro::Task<LinuxCommandConnection> provide(LinuxViewFixture* self, ManagedServer asked)
    {
        // Counted before the failure check, so refused requests are included.
        ++self->connectionsAsked;
        // Each queued failure answers one request. Once the queue is empty, requests succeed, so a
        // test can let the first attempt fail and the next one work.
        if (!self->connectionFailures.empty()) {
            const std::exception_ptr failure = self->connectionFailures.front();
            self->connectionFailures.pop_front();
            std::rethrow_exception(failure);
        }
        co_return LinuxCommandConnection{ServerEndpoint{asked.host, static_cast<int>(asked.port)}, asked.username,
                                         QStringLiteral("pw"), viewHostKey};
    }

    LinuxModuleViewContext context() { return LinuxModuleViewContext{server, directory, workspace.store, *coordinator}; }

    void setProcesses(QList<LinuxProcess> processes)
    {
        // Works on a copy of the whole map and sets it back, so the other servers' lists are kept
        // and the change goes through the store's own setter.
        auto lists = workspace.store.processStore().processes();
        lists.insert(server.id, std::move(processes));
        workspace.store.processStore().setProcesses(std::move(lists));
    }

    std::shared_ptr<SettingsStore> settings;
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory;
    LinuxCredentialBroker broker;
    WorkspaceFixture workspace;
    ForwardingTargets targets;
    // Declared after broker, directory and targets, and therefore destroyed before them; it holds
    // pointers to all three.
    std::unique_ptr<LinuxMonitoringCoordinator> coordinator;
    ManagedServer server;
    int connectionsAsked = 0;
    std::deque<std::exception_ptr> connectionFailures;
};

// Numbers not passed in are derived from the pid, so rows differ from each other yet stay the same
// from run to run. Pid 812 gives 812 % 50 + 1 = 13 MiB, 812 % 30 = 2 hours of elapsed time and 1 +
// 812 % 8 = 5 threads.
inline LinuxProcess makeProcess(std::int32_t pid, QString name, LinuxProcessState state = LinuxProcessState::sleeping,
                                double cpu = 0, double memory = 0, QString user = QStringLiteral("root"))
{
    LinuxProcess process;
    process.pid = pid;
    process.ppid = 1;
    process.user = std::move(user);
    process.name = name;
    process.command = QStringLiteral("/usr/bin/") + name + QStringLiteral(" --serve");
    process.cpuPercent = cpu;
    process.memoryPercent = memory;
    process.memoryBytes = 1024 * 1024 * (pid % 50 + 1);
    process.state = state;
    // The raw state is the first letter of the state's raw value in upper case, so it follows the
    // state argument.
    process.rawState = linuxProcessStateRawValue(state).left(1).toUpper();
    process.elapsedTime = 3600.0 * (pid % 30);
    process.threads = 1 + pid % 8;
    process.startTime = QStringLiteral("Mon Dec 14 08:00:00 2026");
    return process;
}

// A service unit as a list read gives it.
inline LinuxServiceUnit makeServiceUnit(const char* name, const char* active, const char* sub,
                                        const char* file = "enabled", const char* description = "")
{
    LinuxServiceUnit made;
    made.name = QString::fromUtf8(name);
    made.description = QString::fromUtf8(description);
    // Fixed, because systemd reports this for a unit whose file it could read; the varying states
    // come from the arguments.
    made.loadState = QStringLiteral("loaded");
    made.activeState = QString::fromUtf8(active);
    made.subState = QString::fromUtf8(sub);
    made.unitFileState = QString::fromUtf8(file);
    return made;
}

// Paints the widget in an appearance into <build>/render/linux/ and returns
// the picture; asserts that it painted more than the bare canvas.
inline QImage renderLinuxView(QWidget* widget, const QString& name, ColorScheme scheme, QSize size = {1200, 760})
{
    // The scheme and palette are set before the widget is shown, so styling and layout already use
    // them when the events are processed.
    setForcedColorScheme(widget, scheme);
    widget->setPalette(DesktopAppearance::palette(scheme));
    widget->resize(size);
    widget->show();
    QCoreApplication::processEvents();
    QPixmap pixmap(widget->size());
    // The same color fills the pixmap and serves as the baseline for the painted share, so what
    // the widget leaves bare counts as not painted.
    const QColor canvas = TW::canvasSolid().resolve(scheme);
    pixmap.fill(canvas);
    // DrawChildren without DrawWindowBackground leaves out the widget's own background, so the
    // filled canvas shows through.
    widget->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    const QImage picture = pixmap.toImage();
    // An EXPECT, because a fatal assertion can be used only in functions that return void; the
    // picture is returned even if this fails.
    EXPECT_GT(paintedShare(picture, canvas.rgb()), 0.03) << name.toStdString();
    // Without the variable no file is written, but the check above has already run.
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (!base.isEmpty()) {
        const QString folder = base + QStringLiteral("/render/linux");
        QDir().mkpath(folder);
        EXPECT_TRUE(pixmap.save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
    return picture;
}

} // namespace tw::test
