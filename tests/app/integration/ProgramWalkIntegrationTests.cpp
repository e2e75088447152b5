// The walk: every window a user can open in the program as it starts
// (the composition root under the test X server, the app_walk_integration
// entry; offscreen these skip), each control found and activated as a user
// would, and what it opens judged and closed (tests/app/integration/
// ProgramWalker.h). The peers are the suite's: the loopback sshd with its
// sudo login in front of the Docker peer, the systemd peer, the fake
// Proxmox VE server, the fake model provider, and the fake account service
// with the OpenID peer behind it.

#include "app/integration/AppIntegrationSupport.h"
#include "app/integration/FakeCloudDeployment.h"
#include "app/integration/ProgramWalker.h"

#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopPersonalAccountView.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/approvals/AIApprovalCenterState.h"
#include "ai/views/AIApprovalCenter.h"
#include "ai/views/AIAssistantComposer.h"
#include "ai/views/AIAssistantContextBar.h"
#include "ai/views/AIAttachmentChip.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "ai/views/AIComposerPermissionControl.h"
#include "ai/views/AIComposerTextEditor.h"
#include "ai/views/AIDeviceSelectionSheet.h"
#include "ai/workspace/AIAssistantWorkspaceModel.h"
#include "app/TarnwickApp.h"
#include "design/DesktopAppearance.h"
#include "design/views/TWTextControls.h"
#include "docker/DockerStore.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVETestSupport.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SettingsRouter.h"
#include "shell/views/MainWindow.h"
#include "shell/views/DesktopVaultWindow.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/SidebarLineModel.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "support/DockerPeerFixture.h"
#include "support/FakeModelProvider.h"
#include "support/FakePVEServer.h"
#include "support/SystemdPeerFixture.h"
#include "terminal/TerminalWorkspaceStore.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QToolBar>

#include <iostream>

namespace tw::test {
namespace {

constexpr const char* kTokenID = "root@pam!walk";
constexpr const char* kTokenSecret = "5f0c3a5e-1b6b-4b7e-9d1e-00000000a11c";

QString routeName(const SidebarDestination& destination, const ServerDirectoryStore& directory)
{
    static const char* const kinds[] = {"overview",       "assistant",     "terminal workspace", "remote desktops",
                                        "cluster",        "guest",         "Linux server",       "Docker",
                                        "processes",      "services",      "files",              "system"};
    QString name = QString::fromLatin1(kinds[int(destination.kind())]);
    if (!destination.id().isNull())
        if (const auto server = directory.server(destination.id()))
            name += QStringLiteral(" of ") + server->name;
    if (!destination.instanceID().isEmpty())
        name += QLatin1Char(' ') + destination.instanceID();
    return name;
}

// The whole screen as the user sees it, into <build>/render/app/ for people
// to look at, the windows named painted first (the X server then has their
// newest pictures).
void saveScreen(const QString& name, const QList<QWidget*>& shown)
{
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (base.isEmpty() || !QGuiApplication::primaryScreen())
        return;
    for (QWidget* window : shown) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        window->repaint();
    }
    QDir().mkpath(base + QStringLiteral("/render/app"));
    QGuiApplication::primaryScreen()->grabWindow(0).save(base + QStringLiteral("/render/app/") + name
                                                         + QStringLiteral(".png"));
}

class ProgramWalk : public FakeModelProviderSuite, protected FakeCloudApp {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            GTEST_SKIP() << "runs under the test X server (app_walk_integration)";
        setAppLanguage(QStringLiteral("zh-Hans"));
        if (!providerReady())
            TW_SKIP_MISSING_PEER("fake model provider: " + providerStartFailure.toStdString());
        if (const std::string missing = DockerPeerFixture::sharedSshdMissingReason(); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        if (const std::string missing = SystemdPeerFixture::sharedMissingReason(); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        if (auto failure = pve.start())
            TW_SKIP_MISSING_PEER(failure->toStdString());
        pve.setControl({{"users", {{"root@pam", "secret"}}},
                        {"tokens", {{kTokenID, kTokenSecret}}},
                        {"ticketGeneration", 0},
                        {"certificate", "primary"}});
        if (auto missing = startCloud())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        docker = DockerPeerFixture::shared();
        dockerSshd = DockerPeerFixture::sharedSshd();
        docker->grantSocketAccess(primaryGroupOf(dockerSshd->username()));
        systemd = SystemdPeerFixture::shared();
    }

    void TearDown() override
    {
        if (app)
            app->aiConversations().flush();
        stopApp();
    }

    void start()
    {
        TarnwickApp::Options o = options();
        o.refreshProxmoxClusters = true;
        o.monitorLinuxServers = true;
        app = std::make_unique<TarnwickApp>(defaults, std::make_shared<MemorySecretStore>(), o);
        ASSERT_TRUE(waitUntil([&] { return app->aiActions().isReady(); }, 60000));
        ASSERT_TRUE(waitUntilLoaded(app->aiConversations()));
        dockerHost = saveLoopbackLinuxServer(*app, *dockerSshd, QStringLiteral("docker-host"));
        systemdHost = saveTrustedLinuxServer(*app, QStringLiteral("systemd-peer"), systemd->host(), systemd->port(),
                                             systemd->adminUser(), systemd->adminPassword());
        app->services().pvePins().pin(pve.primaryFingerprint(), pve.authority());
        cluster = pveServer(pve.host(), pve.port(), true);
        app->directory().updateServer(cluster);
        waitFor(app->pveClusters().saveToken(QString::fromLatin1(kTokenID), QString::fromLatin1(kTokenSecret), cluster));
        configureModel();
        app->showMainWindow();
        app->mainWindow().resize(1280, 860);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
        app->mainWindow().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&app->mainWindow()));
        ASSERT_TRUE(waitUntil([&] { return app->launchTaskFinished(); }, 90000));
        // What the pages show comes from the peers once.
        waitFor(app->docker().refresh(dockerHost, {}));
        ASSERT_TRUE(waitUntil([&] { 
            const auto snapshot = app->pveClusters().snapshot(cluster.id);
            return snapshot && !snapshot->instances.empty();
        }, 60000))
            << "the cluster's resources did not load";
    }

    void configureModel()
    {
        saveVerifiedFakeModel(*app, provider->baseURL(), QStringLiteral("sk-walk-Hq4Tn8Vw2Lc6Yp3R"));
        app->services().modelSettings().setAutomaticDeviceReads(true);
    }

    // The assistant's page on the docker host, as its page's item opens it.
    AIAssistantWorkspaceView* openAssistant()
    {
        app->mainWindow().openAssistant(dockerHost.id);
        AIAssistantWorkspaceView* view = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            view = qobject_cast<AIAssistantWorkspaceView*>(app->mainWindow().currentDetailWidget());
            return view && view->isVisible();
        }, 20000)) << "the assistant did not open";
        return view && view->isVisible() ? view : nullptr;
    }

    // The route's page in the main window, shown again when a control went
    // elsewhere.
    QWidget* pageOf(const NavigationRoute& route)
    {
        MainWindow& window = app->mainWindow();
        if (!window.isVisible())
            window.show();
        if (app->navigation().route() != route)
            app->navigation().navigate(route);
        QWidget* page = nullptr;
        waitUntil([&] {
            page = window.currentDetailWidget();
            return page && page->isVisible() && app->navigation().route() == route;
        }, 20000);
        return page && page->isVisible() ? page : nullptr;
    }

    // Every destination the sidebar offers, its servers' groups opened.
    QList<SidebarDestination> sidebarDestinations()
    {
        QList<SidebarDestination> found;
        ServerSidebar* sidebar = app->mainWindow().sidebar();
        for (int round = 0; round < 6; ++round) {
            QCoreApplication::processEvents();
            sidebar->flushPendingChanges();
            bool grew = false;
            const QList<SidebarLine> lines = sidebar->lines();
            for (const SidebarLine& line : lines) {
                // A server's group opens with its chevron.
                if (line.kind == SidebarLine::Kind::group && line.group && !line.isExpanded) {
                    if (line.group->kind == SidebarPresentation::GroupID::Kind::linuxServer)
                        app->navigation().toggleExpansionOfLinuxServer(line.group->serverID);
                    else
                        app->navigation().toggleExpansionOfPVECluster(line.group->serverID);
                    grew = true;
                }
                if (!line.destination || found.contains(*line.destination))
                    continue;
                found.append(*line.destination);
                grew = true;
            }
            if (!grew)
                break;
        }
        return found;
    }

    void expectNoFailures(const ProgramWalker& walker)
    {
        EXPECT_TRUE(walker.failures().isEmpty()) << walker.failures().join(QLatin1Char('\n')).toStdString();
        std::cout << "walked " << walker.visited().size() << " controls:\n"
                  << walker.visited().join(QLatin1Char('\n')).toStdString() << std::endl;
    }

    FakePVEServer pve;
    DockerPeerFixture* docker = nullptr;
    const SshdFixture* dockerSshd = nullptr;
    SystemdPeerFixture* systemd = nullptr;
    ManagedServer dockerHost;
    ManagedServer systemdHost;
    ManagedServer cluster;
    QtWarningCollector warnings;
};

// The main window: its menu bar, its toolbar and sidebar, and the page of
// every sidebar destination (overview, each server's page and module pages,
// the cluster and its guests, the terminal workspace with a tab, the
// remote-desktop hub, the assistant).
TEST_F(ProgramWalk, EveryPageOfTheMainWindow)
{
    start();
    ProgramWalker walker(warnings);
    MainWindow& window = app->mainWindow();
    walker.walkMenuBar(QStringLiteral("main window"), &window);
    walker.walk(QStringLiteral("sidebar"), [&]() -> QWidget* {
        pageOf(NavigationRoute::overview());
        return window.sidebar();
    });
    // A terminal tab for the terminal workspace.
    window.performSidebarAction(SidebarAction::openLinuxTerminal(dockerHost.id));
    EXPECT_TRUE(waitUntil([&] { return !app->terminalWorkspace().sessions().empty(); }, 120000));

    const QList<SidebarDestination> destinations = sidebarDestinations();
    const auto has = [&](SidebarDestination::Kind kind) {
        return std::any_of(destinations.begin(), destinations.end(),
                           [&](const SidebarDestination& d) { return d.kind() == kind; });
    };
    for (SidebarDestination::Kind kind :
         {SidebarDestination::Kind::overview, SidebarDestination::Kind::assistant,
          SidebarDestination::Kind::terminalWorkspace, SidebarDestination::Kind::remoteDesktop,
          SidebarDestination::Kind::pveCluster, SidebarDestination::Kind::pveInstance,
          SidebarDestination::Kind::linuxServer, SidebarDestination::Kind::linuxDocker,
          SidebarDestination::Kind::linuxProcesses, SidebarDestination::Kind::linuxServices,
          SidebarDestination::Kind::linuxFiles, SidebarDestination::Kind::linuxSystem})
        EXPECT_TRUE(has(kind)) << "the sidebar offers no destination of kind " << int(kind);

    for (const SidebarDestination& destination : destinations) {
        const QString name = routeName(destination, app->directory());
        const NavigationRoute route = destination.route();
        walker.walk(name, [&] { return pageOf(route); });
        walker.walk(name + QStringLiteral(" toolbar"), [&]() -> QWidget* {
            return pageOf(route) ? window.toolbar() : nullptr;
        });
    }
    expectNoFailures(walker);
}

// The assistant with a conversation on a device and a proposal waiting in
// the approval center: the page, the device picker, the permission tier and
// the center's popover.
TEST_F(ProgramWalk, TheAssistantWithAConversationAndAProposal)
{
    start();
    const QString target = QStringLiteral(R"({"kind":"linuxHost","stableID":"linux:%1"})")
                               .arg(dockerHost.id.toString(QUuid::WithoutBraces).toLower());
    provider->setTurns({
        FakeModelProvider::toolTurn({{QStringLiteral("call_plan"), QStringLiteral("plan_device_inspection"),
                                      QStringLiteral(R"({"firstTool":"get_device_system_info"})")}}),
        FakeModelProvider::toolTurn({{QStringLiteral("call_info"), QStringLiteral("get_device_system_info"),
                                      QStringLiteral(R"({"assetID":%1})").arg(target)}}),
        FakeModelProvider::toolTurn(
            {{QStringLiteral("call_cmd"), QStringLiteral("propose_ssh_command"),
              QString::fromStdString(Json{{"target", Json::parse(target.toStdString())},
                                          {"command", "uptime"},
                                          {"reason", "the operator asked for it"},
                                          {"impact", "reads the load"}}
                                         .dump())}}),
        FakeModelProvider::textTurn(QStringLiteral("命令等待批准。")),
    });
    AIAssistantWorkspaceView* view = openAssistant();
    ASSERT_NE(view, nullptr);
    AIAssistantComposer* composer = view->composer();
    composer->editor()->setFocus();
    composer->editor()->setPlainText(QStringLiteral("看看负载"));
    ASSERT_TRUE(waitUntil([&] { return composer->sendButton()->isEnabled(); }, 5000));
    QTest::mouseClick(composer->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !app->aiActions().activeRecords().empty(); }, 90000))
        << "no proposal came";
    ASSERT_TRUE(waitUntil([&] { return !app->aiConversations().isWorking(); }, 90000));

    ProgramWalker walker(warnings);
    const NavigationRoute route = app->navigation().route();
    const auto page = [&]() -> QWidget* { return pageOf(route); };
    walker.walk(QStringLiteral("assistant"), page);
    walker.walk(QStringLiteral("assistant toolbar"), [&]() -> QWidget* {
        return page() ? app->mainWindow().toolbar() : nullptr;
    });
    // The approval center's popover, open.
    walker.walk(QStringLiteral("approval center"), [&]() -> QWidget* {
        auto* shown = qobject_cast<AIAssistantWorkspaceView*>(page());
        if (!shown)
            return nullptr;
        if (!shown->approvalsPopover()->isVisible())
            QTest::mouseClick(shown->approvalsToggle(), Qt::LeftButton);
        return waitUntil([&] { return shown->approvalsPopover()->isVisible(); }, 5000) ? shown->approvalsPopover()
                                                                                         : nullptr;
    });
    expectNoFailures(walker);
}


// "+" beside the conversation's device opens the device picker itself, with
// the saved servers and what runs on them in it; a device of the other
// server chosen there becomes the conversation's.
TEST_F(ProgramWalk, TheDevicePickerListsTheDevicesAndTheChosenOneIsTheConversations)
{
    start();
    AIAssistantWorkspaceView* view = openAssistant();
    ASSERT_NE(view, nullptr);
    AIAssistantContextBar* bar = view->composer()->contextBar();
    ASSERT_TRUE(waitUntil([&] { return bar->addButton() && bar->addButton()->isVisible(); }, 10000));
    QTest::mouseClick(bar->addButton(), Qt::LeftButton);
    AIDeviceSelectionSheet* picker = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        picker = qobject_cast<AIDeviceSelectionSheet*>(view->resourcesSheet());
        return picker && picker->isVisible();
    }, 5000)) << "the picker is not the sheet on screen";
    saveScreen(QStringLiteral("walk-device-picker"), {&app->mainWindow(), picker});
    EXPECT_GT(picker->width(), 300);
    EXPECT_GT(picker->height(), 200);
    QAbstractButton* row = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QAbstractButton* candidate : picker->rows())
            if (candidate->isVisible() && candidate->accessibleName().contains(systemdHost.name))
                row = candidate;
        return row != nullptr;
    }, 10000)) << "the picker does not list the systemd peer";
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return picker->confirmButton()->isEnabled(); }));
    const QPointer<AIDeviceSelectionSheet> held = picker;
    QTest::mouseClick(picker->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return held.isNull() || !held->isVisible(); }, 5000));
    const QString wanted = QStringLiteral("linux:") + systemdHost.id.toString(QUuid::WithoutBraces).toLower();
    QStringList shown;
    EXPECT_TRUE(waitUntil([&] {
        shown.clear();
        for (const AIAssetReference& r : view->model().currentResources())
            shown.append(r.stableID());
        return std::any_of(shown.begin(), shown.end(), [&](const QString& id) { return id.startsWith(wanted); });
    }, 10000)) << "the chosen server did not join the conversation: " << shown.join(QLatin1Char(' ')).toStdString();
}

// With the window at the foot of the screen, the tier's popover opens above
// the capsule, whole on the screen, and a tier can be chosen in it.
TEST_F(ProgramWalk, ThePermissionPopoverOpensOnTheScreenAboveTheComposer)
{
    start();
    AIAssistantWorkspaceView* view = openAssistant();
    ASSERT_NE(view, nullptr);
    MainWindow& window = app->mainWindow();
    const QRect available = window.screen()->availableGeometry();
    window.move(window.x(), available.bottom() - window.frameGeometry().height() + 1);
    AIComposerPermissionControl* control = view->composer()->permissionControl();
    ASSERT_TRUE(waitUntil([&] {
        return control->isVisible() && control->mapToGlobal(QPoint(0, control->height())).y() > available.bottom() - 200;
    }, 5000)) << "the composer is not at the screen's foot";
    QTest::mouseClick(control, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return control->popover() && control->popover()->isVisible(); }, 5000));
    QWidget* popover = control->popover();
    saveScreen(QStringLiteral("walk-permission-popover"), {&window, popover});
    EXPECT_TRUE(available.contains(popover->frameGeometry()))
        << popover->frameGeometry().y() << " + " << popover->height() << " past " << available.bottom();
    EXPECT_LE(popover->frameGeometry().bottom(), control->mapToGlobal(QPoint(0, 0)).y());
    QTest::keyClick(popover, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !control->showsPermissions(); }, 5000));
}

// The steps of a crash seen once: in a conversation with a device, the
// approval center's history opened and closed with its ×, the excerpt's chip
// removed with its ×, then a question pasted into the composer and sent
// with Return; with the fade and without it (the chip then goes from inside
// its own click). make check-asan runs these under the sanitizers.
TEST_F(ProgramWalk, HistoryClosedChipRemovedAndAPastedQuestionSent)
{
    start();
    AIAssistantWorkspaceView* view = openAssistant();
    ASSERT_NE(view, nullptr);
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduce motion" : "with the fade");
        app->appearance().setReduceMotionOverride(reduceMotion);
        provider->setTurns({FakeModelProvider::textTurn(QStringLiteral("负载正常。"))});
        const size_t requestsBefore = provider->requests().size();

        QTest::mouseClick(view->approvalsToggle(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return view->center() && view->approvalsPopover()->isVisible(); }, 5000));
        TWSegmented* picker = view->center()->picker();
        const std::vector<QRectF> segments = picker->segmentRects();
        ASSERT_EQ(segments.size(), 3u);
        QTest::mouseClick(picker, Qt::LeftButton, Qt::NoModifier, segments.back().center().toPoint());
        ASSERT_TRUE(waitUntil([&] { return view->center()->state().section() == AIApprovalSection::history; }));
        QTest::mouseClick(view->center()->closeButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !view->approvalsPopover()->isVisible(); }, 5000));

        app->aiConversations().setSelectedExcerpt(QStringLiteral("Dec 31 02:00:01 host kernel: eth0 link down"));
        AIAssistantComposer* composer = view->composer();
        ASSERT_TRUE(waitUntil([&] { return composer->attachmentChip() && composer->attachmentChip()->isVisible(); }))
            << "no chip of the excerpt";
        const QPointer<AIAttachmentChip> chip = composer->attachmentChip();
        ASSERT_TRUE(waitUntil([&] { return chip->opacity() > 0.999; }));
        QTest::mouseClick(chip, Qt::LeftButton, Qt::NoModifier, chip->removeRect().center());
        ASSERT_TRUE(waitUntil([&] { return chip.isNull() && !composer->attachmentChip(); }, 5000));
        EXPECT_FALSE(view->model().hasExcerpt());

        QTest::mouseClick(composer->editor(), Qt::LeftButton);
        QGuiApplication::clipboard()->setText(QStringLiteral("看看负载"));
        QTest::keyClick(composer->editor(), Qt::Key_V, Qt::ControlModifier);
        // Pasted where the caret is, after the draft the page began with.
        ASSERT_TRUE(waitUntil([&] { return view->model().draftText().endsWith(QStringLiteral("看看负载")); }, 5000))
            << "draft " << view->model().draftText().toStdString() << ", editor "
            << composer->editor()->toPlainText().toStdString() << ", clipboard "
            << QGuiApplication::clipboard()->text().toStdString() << ", focus "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
        QTest::keyClick(composer->editor(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return provider->requests().size() > requestsBefore; }, 30000))
            << "the question was not sent";
        ASSERT_TRUE(waitUntil([&] { return !app->aiConversations().isWorking(); }, 90000));
        EXPECT_TRUE(view->isVisible());
    }
}

// The settings window and each of its pages, the account window and the
// vault window, signed out and then signed in.
TEST_F(ProgramWalk, SettingsAccountAndVaultSignedOutAndSignedIn)
{
    start();
    DesktopPersonalAccountStore& store = app->personalAccount();
    const auto phase = [&] { return store.authentication().phase(); };
    for (const bool signedIn : {false, true}) {
        const QString state = signedIn ? QStringLiteral(" (signed in)") : QStringLiteral(" (signed out)");
        // The account as this half of the walk has it: a control that signs
        // in or out (the card's "登录" follows the browser's sign-in to its
        // end) is walked, then the state is put back before the next one.
        const auto settle = [&]() -> bool {
            if (!waitUntil([&] {
                    return phase() == DesktopAccountPhase::guest || phase() == DesktopAccountPhase::authenticatedLocked;
                }, 90000))
                return false;
            if (signedIn && phase() == DesktopAccountPhase::guest && store.canSignIn())
                run(store.signIn(false));
            else if (!signedIn && phase() == DesktopAccountPhase::authenticatedLocked)
                run(store.signOut());
            const DesktopAccountPhase wanted =
                signedIn ? DesktopAccountPhase::authenticatedLocked : DesktopAccountPhase::guest;
            return waitUntil([&] { return phase() == wanted && store.workspaceOpen(); }, 90000);
        };
        ASSERT_TRUE(settle()) << "the account did not reach" << state.toStdString() << ": "
                              << stub->failure().toStdString();
        ProgramWalker walker(warnings);
        walker.walk(QStringLiteral("account card") + state, [&]() -> QWidget* {
            if (!settle())
                return nullptr;
            return pageOf(NavigationRoute::overview()) ? app->mainWindow().sidebar()->accountCard() : nullptr;
        });
        for (DesktopSettingsDestination destination : allSettingsDestinations()) {
            walker.walk(QStringLiteral("settings ") + rawValue(destination) + state, [&]() -> QWidget* {
                if (!settle())
                    return nullptr;
                TarnwickSettingsView& settings = app->showSettingsWindow();
                settings.select(destination);
                // The model page is a layer of its own, no current page.
                return waitUntil([&] {
                    return settings.isVisible() && app->settingsRouter().selection() == destination
                           && (settings.currentPage() || destination == DesktopSettingsDestination::models);
                }, 10000) ? &settings : nullptr;
            });
        }
        if (app->settingsWindow())
            app->settingsWindow()->close();
        walker.walk(QStringLiteral("account window") + state, [&]() -> QWidget* {
            if (!settle())
                return nullptr;
            TarnwickSettingsView& account = app->showPersonalAccountWindow();
            return waitUntil([&] { return account.isVisible(); }, 10000) ? &account : nullptr;
        });
        if (app->personalAccountWindow())
            app->personalAccountWindow()->close();
        walker.walk(QStringLiteral("vault window") + state, [&]() -> QWidget* {
            if (!settle())
                return nullptr;
            DesktopVaultWindow& vault = app->showVaultWindow();
            return waitUntil([&] { return vault.isVisible(); }, 10000) ? &vault : nullptr;
        });
        if (app->vaultWindow())
            app->vaultWindow()->close();
        expectNoFailures(walker);
    }
}

// The account deleted from another computer while this one is signed in:
// the next presence update is refused as a deleted account, and the account
// window offers the decision on what stays here. Each control of it is
// walked; the state is made again before the next one.
TEST_F(ProgramWalk, TheAccountWindowOfAnAccountFoundDeleted)
{
    start();
    DesktopPersonalAccountStore& store = app->personalAccount();
    // The store's coordinator of the moment (preparing the service makes
    // another).
    const auto account = [&]() -> DesktopAccountCoordinator& { return store.authentication(); };
    const auto foundDeleted = [&]() -> bool {
        // A sign-in walked meanwhile ends first (on a busy machine its
        // browser may still be going): until then the account is still
        // said deleted, and a sign-in that succeeds says otherwise.
        if (!waitUntil([&] {
                const DesktopAccountPhase phase = account().phase();
                if (phase == DesktopAccountPhase::authenticating || phase == DesktopAccountPhase::cleaning)
                    return false;
                return account().isAccountFoundDeleted() || phase == DesktopAccountPhase::authenticatedLocked
                    || (phase == DesktopAccountPhase::guest && store.canSignIn());
            }, 90000))
            return false;
        // Kept ("保留" walked): a sign-in ends it, and the account is
        // found deleted again below.
        if (account().isAccountFoundDeleted() && !account().isAccountFoundDeletedKept())
            return true;
        if (account().phase() == DesktopAccountPhase::guest)
            run(store.signIn(false));
        if (!waitUntil([&] { return account().phase() == DesktopAccountPhase::authenticatedLocked; }, 90000))
            return false;
        cloud.deleteAccount();
        // The next presence update finds it; the program in the foreground
        // sends one at once (asked again should the window system have
        // taken the foreground meanwhile).
        for (int attempt = 0; attempt < 6 && !account().isAccountFoundDeleted(); ++attempt) {
            if (!account().hasHeartbeat() || !account().isForeground())
                account().setForeground(true);
            waitUntil([&] { return account().isAccountFoundDeleted(); }, 15000);
        }
        return account().isAccountFoundDeleted() && !account().isAccountFoundDeletedKept();
    };
    ASSERT_TRUE(foundDeleted()) << stub->failure().toStdString() << " phase " << int(account().phase()) << " notice "
                                << account().notice().value_or(QString()).toStdString() << " heartbeat "
                                << account().hasHeartbeat() << " foreground " << account().isForeground();
    {
        app->settingsRouter().select(DesktopSettingsDestination::account);
        TarnwickSettingsView& window = app->showPersonalAccountWindow();
        ASSERT_TRUE(waitUntil([&] { return window.isVisible() && account().phase() == DesktopAccountPhase::guest; },
                              30000));
        auto* page = window.currentPage() ? window.currentPage()->findChild<DesktopPersonalAccountView*>() : nullptr;
        ASSERT_NE(page, nullptr);
        // What stays here read (this walk's account made no vault).
        ASSERT_TRUE(waitUntil([&] {
            return page->keepFoundDeletedButton()->isEnabled()
                && page->foundDeletedText()->text() == QStringLiteral("此电脑没有保留该账号的保险库资料。");
        }, 30000)) << page->foundDeletedText()->text().toStdString();
        saveScreen(QStringLiteral("walk-account-found-deleted"), {&window});
        // Kept: still said deleted, "保留" no longer offered.
        page->keepFoundDeletedButton()->click();
        ASSERT_TRUE(waitUntil([&] {
            return !page->keepFoundDeletedButton()->isVisible() && page->foundDeletedSection()->isVisible();
        }, 30000));
        saveScreen(QStringLiteral("walk-account-found-deleted-kept"), {&window});
        window.close();
    }
    ProgramWalker walker(warnings);
    walker.walk(QStringLiteral("account window (account found deleted)"), [&]() -> QWidget* {
        if (!foundDeleted())
            return nullptr;
        // A sign-in walked meanwhile is undone; the decision still waits.
        if (account().phase() == DesktopAccountPhase::authenticatedLocked)
            run(store.signOut());
        app->settingsRouter().select(DesktopSettingsDestination::account);
        TarnwickSettingsView& window = app->showPersonalAccountWindow();
        // Once the sign-out's cleanup ended and the decision is offered.
        return waitUntil([&] {
            const auto* page = window.currentPage() ? window.currentPage()->findChild<DesktopPersonalAccountView*>()
                                                    : nullptr;
            return window.isVisible() && account().phase() == DesktopAccountPhase::guest && page
                && page->keepFoundDeletedButton()->isVisible() && page->keepFoundDeletedButton()->isEnabled();
        }, 30000) ? &window : nullptr;
    });
    if (app->personalAccountWindow())
        app->personalAccountWindow()->close();
    expectNoFailures(walker);
}

} // namespace
} // namespace tw::test
