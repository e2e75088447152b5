// The sudo question through the program's own window: a login that may not
// act on its own is asked once per server and run, over the main window and
// only for an action the user took, whether its password may go to sudo;
// the question names the server and the action, and the answer is given by
// pressing the alert's button. Against the systemd peer (the services page
// stops and starts a unit as `twpeer`, whose sudo asks for the password)
// and against the Docker peer behind the loopback sshd (a login outside the
// socket's group lists the containers: the page's own polling never asks,
// its "重新检测" does).

#include "app/integration/AppIntegrationSupport.h"

#include "docker/DockerStore.h"
#include "docker/views/DockerPageModel.h"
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

#include <QAbstractButton>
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

// The question as the window shows it for the action on user@host:port.
QString questionFor(const QString& user, const QString& host, int port, const QString& action)
{
    return linuxElevationQuestion(QStringLiteral("%1@%2:%3").arg(user, host).arg(port), action);
}

// Waits for the sudo question and answers it with the button of that title.
void answerElevationQuestion(TarnwickApp& app, const QString& text, const QString& button)
{
    QMessageBox* question = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (question = visibleAlert(text)) != nullptr; }, 60000))
        << "the sudo question never came up";
    EXPECT_EQ(question->windowTitle(), QStringLiteral("需要管理员权限"));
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
        stopQuestion_ = questionFor(peer_->adminUser(), peer_->host(), peer_->port(),
                                    QStringLiteral("停止服务 ") + kUnit);
        questions_ = std::make_unique<AlertCounter>(stopQuestion_);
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
    QString stopQuestion_;
    std::unique_ptr<AlertCounter> questions_;
    SystemdPeerFixture* peer_ = nullptr;
    std::unique_ptr<TarnwickApp> app_;
    QPointer<LinuxServicesView> page_;
};

TEST_F(ElevationOverSystemdPeer, StopAndStartRunThroughSudoAfterOneQuestion)
{
    ASSERT_NO_FATAL_FAILURE(stopThroughThePage());
    ASSERT_NO_FATAL_FAILURE(answerElevationQuestion(*app_, stopQuestion_, linuxElevationConfirmTitle()));
    ASSERT_TRUE(waitUntil([&] { return isStopped(listed()); }, 30000)) << pageError();
    EXPECT_FALSE(page_->actionError());
    EXPECT_EQ(activeState(), QStringLiteral("inactive"));

    // The second action on the same server needs root too, and runs on the
    // kept yes without a question.
    ASSERT_TRUE(waitUntil([&] { return actionsSettled(); }, 30000));
    page_->request(LinuxServiceAction::start, *listed());
    ASSERT_TRUE(waitUntil([&] { return isRunning(listed()); }, 30000)) << pageError();
    EXPECT_EQ(activeState(), QStringLiteral("active"));
    EXPECT_EQ(questions_->shown(), 1);
}

TEST_F(ElevationOverSystemdPeer, DeclinedLeavesTheUnitRunningSaysSudoWasNotTriedAndIsNotAskedAgain)
{
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_NO_FATAL_FAILURE(stopThroughThePage());
        if (attempt == 1) {
            ASSERT_NO_FATAL_FAILURE(answerElevationQuestion(*app_, stopQuestion_, linuxElevationCancelTitle()));
        }
        // The failure alert says what happened: refused, and sudo not tried.
        ASSERT_TRUE(waitUntil([&] { return page_->actionError().has_value(); }, 30000));
        const QString message = *page_->actionError();
        EXPECT_TRUE(message.startsWith(
            QStringLiteral("当前 SSH 用户没有执行此操作的权限；未同意使用 SSH 登录密码，因此没有通过 sudo 重试。")))
            << message.toStdString();
        EXPECT_EQ(questions_->shown(), 1) << "a no is kept for the run";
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
        question_ = questionFor(sshd->username(), sshd->host(), sshd->port(), QStringLiteral("读取 Docker 容器"));
        // Made before the program: a question from the page's own polling
        // would count too.
        questions_ = std::make_unique<AlertCounter>(question_);
        app_ = makeApp(folder_);
        const ManagedServer server = saveTrustedLinuxServer(*app_, QStringLiteral("docker-host"), sshd->host(),
                                                            sshd->port(), sshd->username(), sshd->password());
        serverID_ = server.id;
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

    // The page's first read runs unasked: it ends on the issue that says
    // root is needed and how to allow it, and no question came up.
    void expectNeedsRootUnasked()
    {
        ASSERT_TRUE(waitUntil([&] { return page_->showsConnectionIssue(); }, 60000));
        const std::optional<DockerError> error = app_->docker().snapshot(serverID_).error;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->value(), DockerError::Case::permissionDeniedWithoutSudo);
        // The issue's guidance says how to allow it.
        EXPECT_TRUE(dockerErrorGuidance(*error).contains(QStringLiteral("点「重新检测」后会询问")))
            << dockerErrorGuidance(*error).toStdString();
        EXPECT_EQ(questions_->shown(), 0);
    }

    // The issue's "重新检测", as the user presses it.
    void pressRecheck()
    {
        for (QAbstractButton* button : page_->findChildren<QAbstractButton*>())
            if (button->isVisible() && button->text() == QStringLiteral("重新检测")) {
                button->click();
                return;
            }
        ADD_FAILURE() << "no 重新检测 button";
    }

    QTemporaryDir folder_;
    QString question_;
    std::unique_ptr<AlertCounter> questions_;
    std::unique_ptr<TarnwickApp> app_;
    QUuid serverID_;
    QPointer<DockerDashboardView> page_;
};

TEST_F(ElevationOverDockerPeer, PollingNeverAsksAndRecheckListsThroughSudoAfterTheQuestion)
{
    ASSERT_NO_FATAL_FAILURE(expectNeedsRootUnasked());
    ASSERT_NO_FATAL_FAILURE(pressRecheck());
    ASSERT_NO_FATAL_FAILURE(answerElevationQuestion(*app_, question_, linuxElevationConfirmTitle()));
    const auto* warning = page_->findChild<QLabel*>(QStringLiteral("dockerWarning"));
    ASSERT_NE(warning, nullptr);
    ASSERT_TRUE(waitUntil([&] { return listedNames().contains(QStringLiteral("tw-run")); }, 30000))
        << warning->text().toStdString();
    for (const char* name : {"tw-exit", "tw-pause", "tw-log"})
        EXPECT_TRUE(listedNames().contains(QLatin1String(name))) << name;
    EXPECT_FALSE(page_->showsWarning());
    EXPECT_EQ(questions_->shown(), 1);
}

TEST_F(ElevationOverDockerPeer, DeclinedSaysSudoWasNotTried)
{
    ASSERT_NO_FATAL_FAILURE(expectNeedsRootUnasked());
    ASSERT_NO_FATAL_FAILURE(pressRecheck());
    ASSERT_NO_FATAL_FAILURE(answerElevationQuestion(*app_, question_, linuxElevationCancelTitle()));
    ASSERT_TRUE(waitUntil([&] { return !app_->docker().snapshot(serverID_).isLoading
                                       && page_->showsConnectionIssue(); }, 30000));
    const std::optional<DockerError> error = app_->docker().snapshot(serverID_).error;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->value(), DockerError::Case::permissionDeniedWithoutSudo);
    EXPECT_TRUE(error->displayMessage().contains(QStringLiteral("未同意使用 SSH 登录密码，因此没有通过 sudo 重试")))
        << error->displayMessage().toStdString();
    EXPECT_TRUE(page_->visibleContainers().isEmpty());
    EXPECT_EQ(questions_->shown(), 1);
}

} // namespace
} // namespace tw::test
