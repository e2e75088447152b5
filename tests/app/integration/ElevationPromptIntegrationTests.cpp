// The sudo question through the program's own window: a login that may not
// act on its own is asked once per server and run, over the main window,
// whether its password may go to sudo; the answer is given by pressing the
// alert's button. Against the systemd peer (the services page stops and
// starts a unit as `twpeer`, whose sudo asks for the password) and against
// the Docker peer behind the loopback sshd (a login outside the socket's
// group lists the containers).

#include "app/integration/AppIntegrationSupport.h"

#include "docker/views/DockerDashboardView.h"
#include "foundation/MemorySecretStore.h"
#include "linux/LinuxElevationConsent.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxServicesView.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "support/DockerPeerFixture.h"
#include "support/SshdFixture.h"
#include "support/SystemdPeerFixture.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace tw::test {
namespace {

const QString kUnit = QStringLiteral("tw-sleep.service");

// A program of its own per test: the consent, and so the kept answers, live
// as long as its services. The window's monitoring stays off: the pages are
// refreshed as the user would, with their own buttons.
std::unique_ptr<TarnwickApp> makeApp(const QTemporaryDir& folder)
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    return std::make_unique<TarnwickApp>(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
}

// Shows the window on the server's page for the route and returns the
// module view the page builds for it.
template <typename View>
View* openModulePage(TarnwickApp& app, const NavigationRoute& route)
{
    app.showMainWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    app.navigation().navigate(route);
    View* page = nullptr;
    EXPECT_TRUE(waitUntil([&] {
        QWidget* shown = app.mainWindow().currentDetailWidget();
        page = shown ? shown->findChild<View*>() : nullptr;
        return page && page->isVisible();
    }, 10000));
    return page;
}

// Waits for the sudo question and answers it with the button of that title.
void answerElevationQuestion(TarnwickApp& app, const QString& button)
{
    QMessageBox* question = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (question = visibleAlert(linuxElevationQuestion())) != nullptr; }, 60000))
        << "the sudo question never came up";
    // Over the main window, which waits for it without blocking.
    EXPECT_EQ(question->parentWidget(), &app.mainWindow());
    EXPECT_EQ(question->windowModality(), Qt::WindowModal);
    ASSERT_TRUE(pressAlertButton(question, button));
}

class ElevationOverSystemdPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = SystemdPeerFixture::sharedMissingReason(); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        peer_ = SystemdPeerFixture::shared();
        peer_->runAsRoot(QStringLiteral("systemctl start tw-sleep.service"));
        app_ = makeApp(folder_);
        const ManagedServer server = saveTrustedLinuxServer(*app_, QStringLiteral("systemd-peer"), peer_->host(),
                                                            peer_->port(), peer_->adminUser(), peer_->adminPassword());
        page_ = openModulePage<LinuxServicesView>(*app_, NavigationRoute::linuxServices(server.id));
        ASSERT_NE(page_, nullptr);
        // The page's refresh button lists the running sleeper.
        page_->refreshButton()->click();
        // A peer that has just booted may take a while on a loaded machine.
        ASSERT_TRUE(waitUntil([&] { return isRunning(listed()); }, 90000))
            << page_->services().size() << " units; " << page_->contentState().title.toStdString() << " "
            << page_->contentState().detail.toStdString() << " "
            << app_->linuxWorkspace().serviceStore().serviceErrors().value(server.id).toStdString();
    }

    std::optional<LinuxServiceUnit> listed() const
    {
        if (!page_)
            return std::nullopt;
        for (const LinuxServiceUnit& unit : page_->services())
            if (unit.name == kUnit)
                return unit;
        return std::nullopt;
    }
    static bool isRunning(const std::optional<LinuxServiceUnit>& unit)
    {
        return unit && linuxServiceRuntimeState(*unit) == LinuxServiceRuntimeState::running;
    }
    static bool isStopped(const std::optional<LinuxServiceUnit>& unit)
    {
        return unit && linuxServiceRuntimeState(*unit) == LinuxServiceRuntimeState::stopped;
    }
    QString activeState() const
    {
        return peer_->runAsRoot(QStringLiteral("systemctl is-active tw-sleep.service")).trimmed();
    }
    std::string pageError() const { return page_->actionError() ? page_->actionError()->toStdString() : "no error"; }

    // The row menu's "停止…": the page's own confirmation, then the action.
    void stopThroughThePage()
    {
        page_->request(LinuxServiceAction::stop, *listed());
        const QString title = QStringLiteral("停止 %1？").arg(kUnit);
        QMessageBox* confirmation = visibleAlert(title);
        ASSERT_NE(confirmation, nullptr);
        confirmation->findChild<QAbstractButton*>(QStringLiteral("confirmAction"))->click();
    }
    bool actionsSettled() const { return app_->linuxWorkspace().serviceStore().performingServiceActions().isEmpty(); }

    QTemporaryDir folder_;
    AlertCounter questions_{linuxElevationQuestion()};
    SystemdPeerFixture* peer_ = nullptr;
    std::unique_ptr<TarnwickApp> app_;
    QPointer<LinuxServicesView> page_;
};

TEST_F(ElevationOverSystemdPeer, StopAndStartRunThroughSudoAfterOneQuestion)
{
    ASSERT_NO_FATAL_FAILURE(stopThroughThePage());
    ASSERT_NO_FATAL_FAILURE(answerElevationQuestion(*app_, linuxElevationConfirmTitle()));
    ASSERT_TRUE(waitUntil([&] { return isStopped(listed()); }, 30000)) << pageError();
    EXPECT_FALSE(page_->actionError());
    EXPECT_EQ(activeState(), QStringLiteral("inactive"));

    // The second action on the same server needs root too, and runs on the
    // kept yes without a question.
    ASSERT_TRUE(waitUntil([&] { return actionsSettled(); }, 30000));
    page_->request(LinuxServiceAction::start, *listed());
    ASSERT_TRUE(waitUntil([&] { return isRunning(listed()); }, 30000)) << pageError();
    EXPECT_EQ(activeState(), QStringLiteral("active"));
    EXPECT_EQ(questions_.shown(), 1);
}

TEST_F(ElevationOverSystemdPeer, DeclinedLeavesTheUnitRunningSaysSudoWasNotTriedAndIsNotAskedAgain)
{
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_NO_FATAL_FAILURE(stopThroughThePage());
        if (attempt == 1) {
            ASSERT_NO_FATAL_FAILURE(answerElevationQuestion(*app_, linuxElevationCancelTitle()));
        }
        // The failure alert says what happened: refused, and sudo not tried.
        ASSERT_TRUE(waitUntil([&] { return page_->actionError().has_value(); }, 30000));
        const QString message = *page_->actionError();
        EXPECT_TRUE(message.startsWith(
            QStringLiteral("当前 SSH 用户没有执行此操作的权限；未同意使用 SSH 登录密码，因此没有通过 sudo 重试。")))
            << message.toStdString();
        EXPECT_EQ(questions_.shown(), 1) << "a no is kept for the run";
        QMessageBox* failure = visibleAlert(message);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->windowTitle(), QStringLiteral("服务操作失败"));
        ASSERT_TRUE(pressAlertButton(failure, QStringLiteral("好")));
        ASSERT_TRUE(waitUntil([&] { return actionsSettled() && !page_->actionError(); }, 30000));
    }
    EXPECT_EQ(activeState(), QStringLiteral("active"));
    EXPECT_TRUE(isRunning(listed()));
}

// The Docker page of a login outside the socket's group: the engine is
// reachable only through sudo.
class ElevationOverDockerPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = DockerPeerFixture::sharedSshdMissingReason(); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        const SshdFixture* sshd = DockerPeerFixture::sharedSshd();
        DockerPeerFixture::shared()->revokeSocketAccess();
        app_ = makeApp(folder_);
        const ManagedServer server = saveTrustedLinuxServer(*app_, QStringLiteral("docker-host"), sshd->host(),
                                                            sshd->port(), sshd->username(), sshd->password());
        page_ = openModulePage<DockerDashboardView>(*app_, NavigationRoute::linuxDocker(server.id));
        ASSERT_NE(page_, nullptr);
    }

    QStringList listedNames() const
    {
        QStringList names;
        if (!page_)
            return names;
        for (const DockerContainer& container : page_->visibleContainers())
            names.append(container.name);
        return names;
    }

    QTemporaryDir folder_;
    // Made before the program: the page may ask as soon as it shows.
    AlertCounter questions_{linuxElevationQuestion()};
    std::unique_ptr<TarnwickApp> app_;
    QPointer<DockerDashboardView> page_;
};

TEST_F(ElevationOverDockerPeer, ContainersAreListedThroughSudoAfterTheQuestion)
{
    ASSERT_NO_FATAL_FAILURE(answerElevationQuestion(*app_, linuxElevationConfirmTitle()));
    const auto* warning = page_->findChild<QLabel*>(QStringLiteral("dockerWarning"));
    ASSERT_NE(warning, nullptr);
    ASSERT_TRUE(waitUntil([&] { return listedNames().contains(QStringLiteral("tw-run")); }, 30000))
        << warning->text().toStdString();
    for (const char* name : {"tw-exit", "tw-pause", "tw-log"})
        EXPECT_TRUE(listedNames().contains(QLatin1String(name))) << name;
    EXPECT_FALSE(page_->showsWarning());
    EXPECT_EQ(questions_.shown(), 1);
}

TEST_F(ElevationOverDockerPeer, DeclinedSaysSudoWasNotTried)
{
    ASSERT_NO_FATAL_FAILURE(answerElevationQuestion(*app_, linuxElevationCancelTitle()));
    auto* warning = page_->findChild<QLabel*>(QStringLiteral("dockerWarning"));
    ASSERT_NE(warning, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page_->showsWarning(); }, 30000));
    EXPECT_TRUE(warning->text().contains(QStringLiteral("未同意使用 SSH 登录密码，因此没有通过 sudo 重试")))
        << warning->text().toStdString();
    EXPECT_FALSE(warning->text().contains(QStringLiteral("sudo 授权也未通过"))) << warning->text().toStdString();
    EXPECT_TRUE(page_->visibleContainers().isEmpty());
}

} // namespace
} // namespace tw::test
