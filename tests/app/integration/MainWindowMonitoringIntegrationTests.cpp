// The main window against the loopback sshd: selecting a saved Linux
// server's row starts the window's monitoring task for it, whose first
// collection runs over the real broker, connect gate and session pool, and
// the server's status turns online; later collections reach the overview's
// trend charts one sample at a time.
#include "ssh/integration/SshdTestSupport.h"

#include "app/integration/AppIntegrationSupport.h"

#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxOverviewPresentation.h"
#include "linux/views/LinuxHistoryCharts.h"
#include "linux/views/LinuxServerOverviewView.h"
#include "design/TW.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerSidebar.h"
#include "ssh/DesktopSSHHostTrust.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace tw::test {
namespace {

TEST(MainWindowMonitoring, SelectingALinuxServerMonitorsItAndItsStatusTurnsOnline)
{
    TW_REQUIRE_SSHD(true);
    QTemporaryDir folder;
    auto defaults = makeTemporarySettings();
    auto secrets = std::make_shared<MemorySecretStore>();
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = true;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    TarnwickApp app(defaults, secrets, options);

    // The user approved the host's key and saved the login.
    const ManagedServer server = saveLoopbackLinuxServer(app, *sshd);

    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The row of the server in the sidebar, as the user clicks it.
    window.sidebar()->flushPendingChanges();
    bool selected = false;
    for (const SidebarLine& line : window.sidebar()->lines()) {
        if (line.destination && *line.destination == SidebarDestination::linuxServer(server.id)) {
            app.navigation().select(*line.destination);
            selected = true;
        }
    }
    ASSERT_TRUE(selected);
    EXPECT_TRUE(waitUntil([&] { return app.linuxCoordinator().activeServerID() == server.id; }, 10000));
    EXPECT_TRUE(window.isMonitoringLinux());

    EXPECT_TRUE(waitUntil([&] { const ServerRuntimeStatus status = app.directory().runtime().status(server.id);
        return status.transport == ServerTransportPhase::reachable && status.data == ServerDataPhase::current; }, 30000))
        << app.linuxMonitoring().errors().value(server.id).toStdString();
    EXPECT_TRUE(waitUntil([&] { return app.linuxMonitoring().metrics(server).has_value(); }, 30000));

    // The server's overview shows the host's own figures: the sshd runs on
    // this machine, so /proc here is the host's.
    auto* overview = window.currentDetailWidget()->findChild<LinuxServerOverviewView*>();
    ASSERT_NE(overview, nullptr);
    ASSERT_TRUE(waitUntil([&] { return overview->contentState() == LinuxOverviewContentState::live; }, 10000));
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    ASSERT_TRUE(meminfo.open(QIODevice::ReadOnly));
    qint64 memTotal = 0;
    for (const QByteArray& line : meminfo.readAll().split('\n'))
        if (line.startsWith("MemTotal:"))
            memTotal = line.mid(9).trimmed().split(' ').first().toLongLong() * 1024;
    ASSERT_GT(memTotal, 0);
    const auto metrics = app.linuxMonitoring().metrics(server);
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->memoryTotal, memTotal);
    const QStringList capacity = overview->capacityTexts();
    ASSERT_EQ(capacity.size(), 4);
    EXPECT_TRUE(capacity[1].endsWith(QStringLiteral(" / ") + TW::formatBytes(memTotal, TW::ByteCountStyle::binary)))
        << capacity[1].toStdString();
    // Cores as the host counts them (online processors).
    EXPECT_EQ(overview->factValues().value(3), QString::number(sysconf(_SC_NPROCESSORS_ONLN)));

    // The next collections reach the overview's CPU trend as new samples of
    // its window: the card derives those alone and draws what a fresh
    // derivation of the window gives.
    LinuxPercentageHistoryCard* cpuTrend = overview->cpuTrend();
    ASSERT_NE(cpuTrend, nullptr);
    const auto trendWindow = [&] {
        return recentSamples(app.linuxMonitoring().samples(server), overviewTrendWindowSeconds);
    };
    const qsizetype shown = cpuTrend->series().size();
    const qsizetype derived = cpuTrend->series().derivedCount();
    ASSERT_TRUE(waitUntil(
        [&] { return cpuTrend->series().size() > shown && cpuTrend->series().size() == trendWindow().size(); }, 30000));
    EXPECT_EQ(cpuTrend->series().derivedCount() - derived, cpuTrend->series().size() - shown);
    std::vector<ChartDatum> fresh;
    for (const auto& p : LinuxMetricSample::points(trendWindow(), LinuxMetricSample::chartPointBudget,
                                                   [](const LinuxMetricSample& s) { return s.cpu; }))
        fresh.push_back({p.date.referenceSeconds(), p.value * 100, p.segment});
    EXPECT_EQ(cpuTrend->chart()->series().front().data, fresh);
}

} // namespace
} // namespace tw::test
