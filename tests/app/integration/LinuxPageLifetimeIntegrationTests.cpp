// The main window against the loopback sshd: a Linux server's page lives
// as long as the route shows the same server. Every monitoring sample
// records the server's reachability, which changes its saved record; two
// minutes' worth of samples, driven through the coordinator's own refresh
// (collection, reachability, the monitoring store), leave every module's
// page, its module view and the dialogs open on it where they were, and a
// file panel that runs a nested event loop meanwhile finds its page still
// there when it returns. Choosing the terminal module opens the server's
// terminal.
#include "ssh/integration/SshdTestSupport.h"
#include "app/integration/AppIntegrationSupport.h"

#include "docker/views/DockerDashboardView.h"
#include "foundation/MemorySecretStore.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/views/LinuxFilesView.h"
#include "linux/views/LinuxProcessesView.h"
#include "linux/views/LinuxServerOverviewView.h"
#include "linux/views/LinuxServerWorkspaceView.h"
#include "linux/views/LinuxServicesView.h"
#include "runtime/ServerRuntimeStore.h"
#include "shell/LinuxMonitoringRequest.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "terminal/TerminalSession.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QDialog>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace tw::test {
namespace {

constexpr std::chrono::seconds twoMinutes{120};

class LinuxPageLifetime : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        // The samples come from the test, at its own pace.
        options.monitorLinuxServers = false;
        options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        app = std::make_unique<TarnwickApp>(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
        server = saveLoopbackLinuxServer(*app, *SshdFixture::shared());
        app->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
    }

    LinuxServerWorkspaceView* shownPage() const
    {
        return qobject_cast<LinuxServerWorkspaceView*>(app->mainWindow().currentDetailWidget());
    }

    // Refreshes the server as the monitoring loop does for the shown route,
    // as many times as it would in two minutes (every 5 s on the overview,
    // every 30 s on the files page), each with the record as saved now;
    // every sample records a check in the server's runtime status.
    void driveTwoMinutesOfSamples()
    {
        const LinuxWorkspaceActivity activity = monitoringActivity(app->navigation().route(), server.id);
        const auto count = int(twoMinutes / hostRefreshInterval(activity));
        QSignalSpy recorded(&app->directory().runtime(), &ServerRuntimeStore::statusChanged);
        const std::optional<Date> checkedBefore = app->directory().runtime().status(server.id).reachability.lastCheck;
        for (int i = 0; i < count; ++i) {
            const ManagedServer saved = *app->directory().server(server.id);
            waitFor(app->linuxCoordinator().refreshHost(saved, activity, true));
        }
        EXPECT_GE(recorded.size(), count);
        EXPECT_NE(app->directory().runtime().status(server.id).reachability.lastCheck, checkedBefore);
    }

    QTemporaryDir folder;
    std::unique_ptr<TarnwickApp> app;
    ManagedServer server;
};

QList<QPointer<QDialog>> openDialogsOf(QWidget* view)
{
    QList<QPointer<QDialog>> open;
    for (QDialog* dialog : view->findChildren<QDialog*>())
        if (dialog->isVisible())
            open.append(dialog);
    return open;
}

TEST_F(LinuxPageLifetime, DialogsOnEveryModulePageSurviveTwoMinutesOfSamples)
{
    struct Case {
        const char* name;
        NavigationRoute route;
        // Opens the module's own dialogs over its view.
        std::function<void(QWidget* view)> open;
    };
    const QUuid id = server.id;
    const std::vector<Case> cases = {
        {"overview", NavigationRoute::linuxServer(id),
         [](QWidget* view) { qobject_cast<LinuxServerOverviewView*>(view)->showSSHConfiguration(); }},
        {"cpu", NavigationRoute::linuxResource(id, InfrastructureResource::cpu), {}},
        {"memory", NavigationRoute::linuxResource(id, InfrastructureResource::memory), {}},
        {"storage", NavigationRoute::linuxResource(id, InfrastructureResource::storage), {}},
        {"network", NavigationRoute::linuxResource(id, InfrastructureResource::network), {}},
        {"docker", NavigationRoute::linuxDocker(id),
         [](QWidget* view) {
             DockerContainer container;
             container.id = QStringLiteral("c0ffee");
             container.name = QStringLiteral("web");
             container.state = DockerContainerState::running;
             qobject_cast<DockerDashboardView*>(view)->requestAction(DockerContainerAction::stop, container);
         }},
        {"processes", NavigationRoute::linuxProcesses(id),
         [](QWidget* view) {
             auto* page = qobject_cast<LinuxProcessesView*>(view);
             page->setSearchText(QStringLiteral("sshd"));
             LinuxProcess process;
             process.pid = 4242;
             process.name = QStringLiteral("sleep");
             process.command = QStringLiteral("sleep 600");
             page->askFor(process, LinuxProcessActionKind::terminate);
         }},
        {"services", NavigationRoute::linuxServices(id),
         [](QWidget* view) {
             auto* page = qobject_cast<LinuxServicesView*>(view);
             page->setSearchText(QStringLiteral("ssh"));
             LinuxServiceUnit unit;
             unit.name = QStringLiteral("ssh.service");
             unit.activeState = QStringLiteral("active");
             page->request(LinuxServiceAction::stop, unit);
             page->showJournal(unit);
         }},
        {"files", NavigationRoute::linuxFiles(id),
         [](QWidget* view) {
             auto* page = qobject_cast<LinuxFilesView*>(view);
             page->searchField()->setText(QStringLiteral("notes"));
             page->requestDeletion(
                 LinuxRemoteFile{QStringLiteral("/tmp/notes.txt"), QStringLiteral("notes.txt"), LinuxRemoteFileKind::regular});
         }},
        {"system", NavigationRoute::linuxSystem(id), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->navigation().navigate(c.route);
        QPointer<LinuxServerWorkspaceView> page = shownPage();
        ASSERT_TRUE(page);
        QPointer<QWidget> view = page->moduleView();
        ASSERT_TRUE(view);
        if (c.open)
            c.open(view);
        // A plain message box over every module.
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("note"), QStringLiteral("stays"),
                                    QMessageBox::Ok, view);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->open();
        QCoreApplication::processEvents();
        const QList<QPointer<QDialog>> dialogs = openDialogsOf(view);
        const QString search = view->findChild<QLineEdit*>() ? view->findChild<QLineEdit*>()->text() : QString();

        driveTwoMinutesOfSamples();

        // Pages that leave go a moment later: the check holds past that.
        const auto unchanged = [&] {
            return page && shownPage() == page && page->moduleView() == view
                && std::all_of(dialogs.begin(), dialogs.end(),
                               [](const QPointer<QDialog>& dialog) { return dialog && dialog->isVisible(); });
        };
        EXPECT_TRUE(holdsFor(unchanged, int(3 * MainWindow::retiredPageDelay.count())));
        if (view && view->findChild<QLineEdit*>()) {
            EXPECT_EQ(view->findChild<QLineEdit*>()->text(), search);
        }
        for (const QPointer<QDialog>& dialog : dialogs)
            delete dialog.data();
    }
}

TEST_F(LinuxPageLifetime, AFilePanelRunningANestedLoopFindsItsPageWhenItReturns)
{
    app->navigation().navigate(NavigationRoute::linuxFiles(server.id));
    QPointer<LinuxServerWorkspaceView> page = shownPage();
    ASSERT_TRUE(page);
    auto* files = qobject_cast<LinuxFilesView*>(page->moduleView());
    ASSERT_TRUE(files);

    // Stands in for the platform's file dialog: modal over the page, with an
    // event loop of its own in which the samples arrive.
    bool asked = false;
    bool panelSurvived = false;
    bool pageSurvived = false;
    files->setPanels({[&](QWidget* parent, const LinuxRemoteFile&, std::function<void(QString)>) {
                          asked = true;
                          auto* panel = new QDialog(parent);
                          panel->setWindowModality(Qt::WindowModal);
                          panel->open();
                          QPointer<QDialog> held(panel);
                          QEventLoop loop;
                          QTimer::singleShot(0, &loop, [&] {
                              driveTwoMinutesOfSamples();
                              // Past the moment a retired page is destroyed.
                              pageSurvived = holdsFor([&] { return page && shownPage() == page; },
                                                      int(3 * MainWindow::retiredPageDelay.count()));
                              panelSurvived = held && held->isVisible();
                              loop.quit();
                          });
                          loop.exec();
                          delete held.data();
                      },
                      [](QWidget*, std::function<void(QStringList)>) {}});
    files->downloadEntry(
        LinuxRemoteFile{QStringLiteral("/tmp/notes.txt"), QStringLiteral("notes.txt"), LinuxRemoteFileKind::regular});
    EXPECT_TRUE(asked);
    EXPECT_TRUE(panelSurvived);
    EXPECT_TRUE(pageSurvived);
}

TEST_F(LinuxPageLifetime, ChoosingTheTerminalModuleOpensTheServersTerminal)
{
    app->navigation().navigate(NavigationRoute::linuxServer(server.id));
    LinuxServerWorkspaceView* page = shownPage();
    ASSERT_TRUE(page);

    page->setModule(LinuxServerModule::terminal);
    ASSERT_TRUE(waitUntil([&] { return app->navigation().route() == NavigationRoute::terminalWorkspace(); }, 20000));
    EXPECT_EQ(app->mainWindow().currentDetailWidget(), static_cast<QWidget*>(app->mainWindow().terminalPage()));
    const auto session = app->terminalWorkspace().firstSession(server.id, std::nullopt);
    ASSERT_TRUE(session);
    EXPECT_TRUE(waitUntil([&] { return isLive(session->state()); }, 20000));
}

} // namespace
} // namespace tw::test
