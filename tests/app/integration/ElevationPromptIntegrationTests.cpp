// The sudo question through the program's own window: a login that may not
// act on its own is asked once per server and run, over the main window and
// only for an action the user took, whether its password may go to sudo;
// the question names the server and the action, and the answer is given by
// pressing the alert's button. Against the systemd peer (the services page
// stops and starts a unit as `twpeer`, whose sudo asks for the password)
// and against the Docker peer behind the loopback sshd (a login outside the
// socket's group lists the containers: the page's own polling never asks,
// its "重新检测" does; a container's "终端" opens its terminal through the
// same consented sudo, or says where it was clicked how to allow it).

#include "app/integration/AppIntegrationSupport.h"

#include "docker/DockerStore.h"
#include "docker/views/DockerPageModel.h"
#include "docker/views/DockerDashboardView.h"
#include "foundation/MemorySecretStore.h"
#include "linux/LinuxElevationConsent.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxServicesView.h"
#include "linux/LinuxInspectorSelectionStore.h"
#include "linux/views/LinuxServiceInspectorView.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "terminal/TerminalSession.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalSessionView.h"
#include "terminal/views/TerminalView.h"
#include "terminal/views/TerminalWorkspaceView.h"
#include "support/DockerPeerFixture.h"
#include "support/SshdFixture.h"
#include "support/SystemdPeerFixture.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QLabel>
#include <QPointer>
#include <QRandomGenerator>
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
        systemdServerID_ = server.id;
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
    QUuid systemdServerID_;
    QPointer<LinuxServicesView> page_;
};

// The inspector's buttons, where they are in the window.
std::vector<QRect> inspectorButtonPlaces(const LinuxServiceInspectorView& inspector)
{
    std::vector<QRect> places;
    const QWidget* buttons[] = {inspector.startButton(), inspector.restartButton(), inspector.stopButton(),
                                inspector.bootButton(), inspector.logsButton()};
    for (const QWidget* button : buttons)
        places.emplace_back(button->mapTo(button->window(), QPoint()), button->size());
    return places;
}

TEST_F(ElevationOverSystemdPeer, StopAndStartRunThroughSudoAfterOneQuestion)
{
    // The unit in the inspector: its buttons stay where they are while the
    // unit stops and starts (its figures change, one value takes two lines).
    app_->linuxWorkspace().inspectorStore().setInspectorSelection(
        LinuxInspectorSelection::service(systemdServerID_, kUnit), systemdServerID_);
    LinuxServiceInspectorView* inspector = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        inspector = app_->mainWindow().currentDetailWidget()->findChild<LinuxServiceInspectorView*>();
        return inspector && inspector->isVisible() && inspector->startButton()->isVisible();
    }, 30000));
    QApplication::processEvents();
    const std::vector<QRect> placed = inspectorButtonPlaces(*inspector);

    ASSERT_NO_FATAL_FAILURE(stopThroughThePage());
    ASSERT_NO_FATAL_FAILURE(answerElevationQuestion(*app_, stopQuestion_, linuxElevationConfirmTitle()));
    ASSERT_TRUE(waitUntil([&] { return isStopped(listed()); }, 30000)) << pageError();
    EXPECT_FALSE(page_->actionError());
    EXPECT_EQ(activeState(), QStringLiteral("inactive"));
    ASSERT_TRUE(waitUntil([&] { return inspector->startButton()->isEnabled(); }, 30000));
    QApplication::processEvents();
    EXPECT_EQ(inspectorButtonPlaces(*inspector), placed) << "the buttons moved as the unit stopped";

    // The second action on the same server needs root too, and runs on the
    // kept yes without a question.
    ASSERT_TRUE(waitUntil([&] { return actionsSettled(); }, 30000));
    page_->request(LinuxServiceAction::start, *listed());
    ASSERT_TRUE(waitUntil([&] { return isRunning(listed()); }, 30000)) << pageError();
    EXPECT_EQ(activeState(), QStringLiteral("active"));
    EXPECT_EQ(questions_->shown(), 1);
    ASSERT_TRUE(waitUntil([&] { return inspector->stopButton()->isEnabled(); }, 30000));
    QApplication::processEvents();
    EXPECT_EQ(inspectorButtonPlaces(*inspector), placed) << "the buttons moved as the unit started";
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

    // The visible button of the page with that text, as the user sees it.
    QAbstractButton* visibleButton(const QString& text) const
    {
        for (QAbstractButton* button : page_->findChildren<QAbstractButton*>())
            if (button->isVisible() && button->text() == text)
                return button;
        return nullptr;
    }

    std::optional<QString> containerID(const QString& name) const
    {
        for (const DockerContainer& listed : page_->visibleContainers())
            if (listed.name == name)
                return listed.id;
        return std::nullopt;
    }

    // The inspector's "终端" of the running container, as the user clicks it.
    void clickTerminalOf(const QString& name)
    {
        const std::optional<QString> id = containerID(name);
        ASSERT_TRUE(id) << name.toStdString() << " is not listed";
        page_->setSelectedContainerID(*id);
        QAbstractButton* terminal = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (terminal = visibleButton(QStringLiteral("终端"))) != nullptr; }, 10000));
        terminal->click();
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

// The container's "终端" of a login that reaches the daemon only through
// sudo: the terminal opens on the yes the page's recheck was given (no
// second question), runs docker through sudo with the password answered on
// the terminal's input, never shown, and the window goes to the terminal.
TEST_F(ElevationOverDockerPeer, AContainersTerminalOpensThroughTheConsentedSudo)
{
    ASSERT_NO_FATAL_FAILURE(expectNeedsRootUnasked());
    ASSERT_NO_FATAL_FAILURE(pressRecheck());
    ASSERT_NO_FATAL_FAILURE(answerElevationQuestion(*app_, question_, linuxElevationConfirmTitle()));
    ASSERT_TRUE(waitUntil([&] { return listedNames().contains(QStringLiteral("tw-run")); }, 30000));
    AlertCounter terminalQuestions(questionFor(DockerPeerFixture::sharedSshd()->username(),
                                               DockerPeerFixture::sharedSshd()->host(),
                                               DockerPeerFixture::sharedSshd()->port(),
                                               QStringLiteral("打开容器 tw-run 的终端")));

    const std::optional<QString> running = containerID(QStringLiteral("tw-run"));
    ASSERT_NO_FATAL_FAILURE(clickTerminalOf(QStringLiteral("tw-run")));
    MainWindow& window = app_->mainWindow();
    TerminalView* terminal = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        TerminalSessionView* session =
            app_->navigation().route() == NavigationRoute::terminalWorkspace() ? window.terminalPage()->currentSessionView()
                                                                             : nullptr;
        terminal = session ? session->terminalView() : nullptr;
        return terminal && terminal->isVisible();
    }, 30000)) << "the window did not go to the container's terminal";
    // The shell inside the container answers; what it makes is there.
    const QString mark = QStringLiteral("tw-exec-%1").arg(QRandomGenerator::global()->bounded(100000, 999999));
    ASSERT_TRUE(waitUntil([&] { return terminal->screen().bufferText().contains(QStringLiteral("BusyBox")); }, 30000))
        << terminal->screen().bufferText().toStdString();
    const std::shared_ptr<TerminalSession> session = app_->terminalWorkspace().firstSession(serverID_, running);
    ASSERT_TRUE(session);
    session->controller()->send(QStringLiteral("touch /tmp/%1; echo made-''%1\r").arg(mark).toUtf8(), false);
    ASSERT_TRUE(waitUntil([&] { return terminal->screen().bufferText().contains(QStringLiteral("made-") + mark); },
                          30000))
        << terminal->screen().bufferText().toStdString();
    EXPECT_NO_THROW(DockerPeerFixture::shared()->docker(
        {QStringLiteral("exec"), QStringLiteral("tw-run"), QStringLiteral("ls"), QStringLiteral("/tmp/") + mark}));
    const QString screen = terminal->screen().bufferText();
    EXPECT_TRUE(screen.contains(QStringLiteral("[sudo] password (Tarnwick %"))) << screen.toStdString();
    EXPECT_FALSE(screen.contains(DockerPeerFixture::sharedSshd()->password())) << "the password was shown";
    EXPECT_FALSE(screen.contains(QStringLiteral("permission denied"), Qt::CaseInsensitive)) << screen.toStdString();
    EXPECT_EQ(terminalQuestions.shown(), 0);
    EXPECT_EQ(questions_->shown(), 1);
}

// A login the daemon stops refusing only after the list was read (taken out
// of the socket's group): its "终端" asks, and declined, says where it was
// clicked that sudo was not run and the ways to allow it; no tab opens.
TEST_F(ElevationOverDockerPeer, AContainersTerminalRefusedSaysHowToAllowIt)
{
    const SshdFixture* sshd = DockerPeerFixture::sharedSshd();
    DockerPeerFixture::shared()->grantSocketAccess(primaryGroupOf(sshd->username()));
    ASSERT_TRUE(waitUntil([&] {
        if (!app_->docker().snapshot(serverID_).isLoading && !listedNames().contains(QStringLiteral("tw-run")))
            if (QAbstractButton* recheck = visibleButton(QStringLiteral("重新检测")))
                recheck->click();
        return listedNames().contains(QStringLiteral("tw-run"));
    }, 60000));
    DockerPeerFixture::shared()->revokeSocketAccess();
    const QString terminalQuestion =
        questionFor(sshd->username(), sshd->host(), sshd->port(), QStringLiteral("打开容器 tw-run 的终端"));
    AlertCounter terminalQuestions(terminalQuestion);
    const NavigationRoute before = app_->navigation().route();

    ASSERT_NO_FATAL_FAILURE(clickTerminalOf(QStringLiteral("tw-run")));
    ASSERT_NO_FATAL_FAILURE(answerElevationQuestion(*app_, terminalQuestion, linuxElevationCancelTitle()));
    QMessageBox* failure = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        failure = qobject_cast<QMessageBox*>(page_->errorDialog());
        return failure && failure->isVisible();
    }, 30000));
    EXPECT_EQ(failure->windowTitle(), QStringLiteral("Docker 操作失败"));
    const QString text = failure->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("无法打开容器终端：当前 SSH 用户无法直接访问 Docker daemon")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("docker 组"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("sudo"))) << text.toStdString();
    EXPECT_EQ(app_->navigation().route(), before);
    EXPECT_TRUE(app_->terminalWorkspace().sessions().empty()) << "a tab opened";
    EXPECT_EQ(terminalQuestions.shown(), 1);
    ASSERT_TRUE(pressAlertButton(failure, QStringLiteral("好")));
}

} // namespace
} // namespace tw::test
