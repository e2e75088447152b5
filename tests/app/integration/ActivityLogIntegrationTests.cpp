// The program's one activity log takes the operations of every store that
// acts on a server: here a container started from a Linux server's Docker
// page, against the Docker peer behind the loopback sshd, lands in the log
// the overview and the pages read.

#include "app/integration/AppIntegrationSupport.h"

#include "docker/views/DockerDashboardView.h"
#include "foundation/MemorySecretStore.h"
#include "shell/InfrastructureActivityStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "support/DockerPeerFixture.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace tw::test {
namespace {

TEST(ActivityLog, AContainerActionFromTheDockerPageIsRecordedInTheProgramsLog)
{
    if (const std::string missing = DockerPeerFixture::sharedSshdMissingReason(); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    const SshdFixture* sshd = DockerPeerFixture::sharedSshd();
    DockerPeerFixture::shared()->grantSocketAccess(primaryGroupOf(sshd->username()));

    QTemporaryDir folder;
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
    const ManagedServer server = saveLoopbackLinuxServer(app, *sshd, QStringLiteral("docker-host"));

    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    app.navigation().navigate(NavigationRoute::linuxDocker(server.id));
    DockerDashboardView* page = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        QWidget* shown = app.mainWindow().currentDetailWidget();
        page = shown ? shown->findChild<DockerDashboardView*>() : nullptr;
        return page && page->isVisible();
    }, 10000));
    std::optional<DockerContainer> running;
    ASSERT_TRUE(waitUntil([&] {
        for (const DockerContainer& container : page->visibleContainers())
            if (container.name == QLatin1String("tw-run"))
                running = container;
        return running.has_value();
    }, 30000));

    // Starting a running container succeeds without changing it; the
    // operation is recorded all the same.
    page->requestAction(DockerContainerAction::start, *running);
    const auto recorded = [&] {
        const QList<InfrastructureActivity>& entries = app.services().activityLog().activities();
        return std::any_of(entries.begin(), entries.end(), [&](const InfrastructureActivity& entry) {
            return entry.kind == InfrastructureActivityKind::dockerStart && entry.sourceID == server.id
                && entry.route == InfrastructureActivityRoute::linuxDocker(server.id);
        });
    };
    EXPECT_TRUE(waitUntil(recorded, 30000)) << page->operationError().value_or(QString()).toStdString();
}

} // namespace
} // namespace tw::test
