// The terminal's command assistant and command tracker through the program's
// composition root: a guest restarted by name against the fake Proxmox VE
// server only after the confirmation (which names VMID, node and cluster),
// and a real terminal on the loopback sshd where the password typed at
// sudo's prompt never becomes the last command nor shows in the context.

#include "ssh/integration/SshdTestSupport.h"

#include "app/integration/AppIntegrationSupport.h"

#include "ai/scope/AIResourceAssociationStore.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "ai/views/AIResourceAssociationView.h"
#include "ai/views/CommandAssistantView.h"
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVETestSupport.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "support/FakePVEServer.h"
#include "terminal/TerminalSession.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/views/TerminalSessionView.h"
#include "terminal/views/TerminalView.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QAction>
#include <QAbstractButton>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

namespace tw::test {
namespace {

// Matches the method exactly but only the end of the path, so a caller can leave out whatever the
// API puts before "/nodes/...". With the suffix "/nodes/pve1/qemu/100/status/reboot", a reboot of
// guest 101 is not counted.
size_t countRequests(const FakePVEServer& server, const std::string& method, const std::string& pathSuffix)
{
    size_t count = 0;
    for (const auto& request : server.requests()) {
        const std::string path = request["path"];
        if (request["method"] == method && path.ends_with(pathSuffix))
            ++count;
    }
    return count;
}

// Counts the POSTs whose path contains "/status/", for whichever guest and action, and passes over
// other POSTs. That makes zero mean "no guest was acted on", and one, next to a match from
// countRequests, mean "that guest and no other".
size_t countPosts(const FakePVEServer& server)
{
    size_t count = 0;
    for (const auto& request : server.requests())
        if (request["method"] == "POST" && std::string(request["path"]).find("/status/") != std::string::npos)
            ++count;
    return count;
}

// Goes through the page's own button, as a user would, and gives null when that button is hidden
// or no sheet turns up. The sheet is looked up again on each poll because it need not exist yet
// when click() returns.
CommandAssistantView* openFromTerminalPage(MainWindow& window)
{
    TerminalWorkspaceView* page = window.terminalPage();
    if (!page->commandAssistantButton()->isVisible())
        return nullptr;
    page->commandAssistantButton()->click();
    CommandAssistantView* sheet = nullptr;
    waitUntil([&] {
        sheet = window.findChild<CommandAssistantView*>();
        return sheet && sheet->isVisible();
    });
    return sheet;
}

// Compares the whole button text and gives null when nothing matches, so a title passed here must
// be exactly what the dialog shows.
QPushButton* buttonTitled(QMessageBox* box, const QString& title)
{
    for (QAbstractButton* button : box->buttons())
        if (button->text() == title)
            return qobject_cast<QPushButton*>(button);
    return nullptr;
}

TEST(CommandAssistant, RestartsAGuestByNameOnlyAfterTheConfirmation)
{
    FakePVEServer fake;
    if (auto failure = fake.start())
        TW_SKIP_MISSING_PEER(failure->toStdString());
    // The token id and secret here must be the ones given to saveToken below, or the fake has no
    // such token to accept.
    fake.setControl({{"users", {{"root@pam", "secret"}}},
                     {"tokens", {{"root@pam!ci", "5f0c3a5e-1b6b-4b7e-9d1e-000000000001"}}},
                     {"ticketGeneration", 0},
                     {"certificate", "primary"}});
    // Declared before the app and so destroyed after it: the files the options place in this
    // folder have a home for as long as the app lives.
    QTemporaryDir folder;
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = false;
    options.refreshProxmoxClusters = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    options.associationsFile = folder.filePath(QStringLiteral("ai-operations-v2/resource-associations.json"));
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
    // The fake's certificate is pinned before saveToken and refresh, so the trust is in place by
    // the time the cluster is contacted.
    app.services().pvePins().pin(fake.primaryFingerprint(), fake.authority());
    ManagedServer lab = pveServer(fake.host(), fake.port());
    // This name is checked word for word below, in the candidates' details and in the confirmation
    // text.
    lab.name = QStringLiteral("lab-cluster");
    app.directory().updateServer(lab);
    waitFor(app.pveClusters().saveToken(QStringLiteral("root@pam!ci"),
                                        QStringLiteral("5f0c3a5e-1b6b-4b7e-9d1e-000000000001"), lab));
    waitFor(app.pveClusters().refresh(lab));
    // The result of the refresh is not looked at above; a snapshot being there is the proof that
    // it worked, and the store's error message explains a failure.
    ASSERT_TRUE(app.pveClusters().snapshot(lab.id).has_value())
        << app.pveClusters().errorMessage(lab.id).value_or(QString()).toStdString();

    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    app.navigation().navigate(NavigationRoute::terminalWorkspace());
    // No terminal is selected: the sheet opens without a context card.
    CommandAssistantView* sheet = openFromTerminalPage(window);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->terminalContextCard(), nullptr);
    EXPECT_GE(sheet->width(), 760);
    // Drops what the setup and the opening of the sheet sent, so the counts below cover just what
    // the queries and clicks cause.
    fake.clearRequests();

    // No guest's name or VMID occurs in the text.
    sheet->queryField()->setText(QStringLiteral("重启 999"));
    // The action is recognised apart from the guest: the title names the restart even though 999
    // matches nothing.
    EXPECT_EQ(sheet->recognitionTitle(), QStringLiteral("识别到操作：重启"));
    EXPECT_TRUE(sheet->candidateRows().isEmpty());
    EXPECT_EQ(sheet->noCandidateText(), QStringLiteral("未找到匹配实例，请使用实例名称或 VMID。"));

    // A VMID or a name inside a longer one is offered too; the user picks
    // one row and confirms that guest by name, VMID, node and cluster.
    const auto shownRows = [&] {
        // Joins a row's text and its "detail" property into one string, for example "db" and "101
        // · lab-cluster" into "db 101 · lab-cluster", so that a single comparison checks guests,
        // details and order.
        QStringList rows;
        for (QAbstractButton* candidate : sheet->candidateRows())
            rows << candidate->text() + QStringLiteral(" ") + candidate->property("detail").toString();
        return rows;
    };
    sheet->queryField()->clear();
    sheet->queryField()->setText(QStringLiteral("重启 1010"));
    // "1010" contains "101" but not "100", so db is offered and web is not.
    EXPECT_EQ(shownRows(), QStringList{QStringLiteral("db 101 · lab-cluster")});
    sheet->queryField()->clear();
    sheet->queryField()->setText(QStringLiteral("重启 webdb"));
    // "webdb" contains both names, and web comes first; the last row, clicked next, is therefore
    // db with VMID 101.
    EXPECT_EQ(shownRows(), (QStringList{QStringLiteral("web 100 · lab-cluster"), QStringLiteral("db 101 · lab-cluster")}));
    sheet->candidateRows().back()->click();
    QMessageBox* picked = sheet->confirmationDialog();
    // The null check comes first, so the polling lambda never runs on a missing dialog.
    ASSERT_TRUE(picked && waitUntil([&] { return picked->isVisible(); }));
    // Each name from the host is one left-to-right run (nothing in it can
    // reorder the sentence).
    EXPECT_EQ(picked->informativeText(), QStringLiteral("将对 \u202Ddb\u202C 提交 重启 任务。\nVMID 101 · 节点 \u202Dpve2\u202C · 集群 "
                                                        "\u202Dlab-cluster\u202C"));
    buttonTitled(picked, QStringLiteral("取消"))->click();
    // A request that must not come cannot be waited for, so the count is watched for a while and
    // has to stay at zero throughout.
    EXPECT_TRUE(holdsFor([&] { return countPosts(fake) == 0; }, 300));

    sheet->queryField()->clear();
    sheet->queryField()->setText(QStringLiteral("重启 web"));
    // "web" does not contain "db", so one row is left and front() is certain to be VMID 100.
    ASSERT_EQ(sheet->candidateRows().size(), 1);
    QAbstractButton* row = sheet->candidateRows().front();
    EXPECT_EQ(row->text(), QStringLiteral("web"));
    EXPECT_EQ(row->property("detail").toString(), QStringLiteral("100 · lab-cluster"));
    EXPECT_EQ(row->property("symbol").toString(), QStringLiteral("display"));

    // Cancelled: nothing is sent.
    row->click();
    QMessageBox* box = sheet->confirmationDialog();
    ASSERT_TRUE(box && waitUntil([&] { return box->isVisible(); }));
    EXPECT_EQ(box->text(), QStringLiteral("确认执行？"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("将对 \u202Dweb\u202C 提交 重启 任务。\nVMID 100 · 节点 \u202Dpve1\u202C · 集群 "
                                                     "\u202Dlab-cluster\u202C"));
    QPushButton* restart = buttonTitled(box, QStringLiteral("重启"));
    ASSERT_NE(restart, nullptr);
    // The restart button must not carry the destructive role.
    EXPECT_NE(box->buttonRole(restart), QMessageBox::DestructiveRole);
    buttonTitled(box, QStringLiteral("取消"))->click();
    EXPECT_TRUE(holdsFor([&] { return countPosts(fake) == 0; }, 500));

    // Confirmed: exactly the guest's reboot, then the store's refresh.
    sheet->candidateRows().front()->click();
    // The dialog is fetched anew after the second click; the earlier pointer belongs to the
    // confirmation that was cancelled.
    box = sheet->confirmationDialog();
    ASSERT_TRUE(box && waitUntil([&] { return box->isVisible(); }));
    // Still zero with the dialog open: picking a guest sends nothing until the restart button is
    // clicked.
    EXPECT_EQ(countPosts(fake), 0u);
    buttonTitled(box, QStringLiteral("重启"))->click();
    ASSERT_TRUE(waitUntil([&] { return countRequests(fake, "POST", "/nodes/pve1/qemu/100/status/reboot") == 1; },
                          15000));
    // The wait above proves that the right guest got its reboot; this total proves that no second
    // action went out beside it.
    EXPECT_EQ(countPosts(fake), 1u);
    // The store's message can come later than the request the fake has logged, so it gets a wait
    // of its own.
    EXPECT_TRUE(waitUntil([&] { return app.pveClusters().operationMessage().has_value(); }, 15000));
    sheet->close();
}

// Feeds text to the widget as key presses, one per character. sendEvent returns after the widget
// has handled the key, so a caller may check the effects of the input on its side at once; what
// the remote shell answers still has to be waited for.
void type(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        const bool enter = c == QLatin1Char('\n');
        // Enter goes out as Key_Return with a carriage return, which is what a terminal sends for
        // that key, not a line feed. Other characters use Key_unknown and are carried by the
        // event's text alone.
        QKeyEvent press(QEvent::KeyPress, enter ? int(Qt::Key_Return) : int(Qt::Key_unknown), Qt::NoModifier,
                        enter ? QStringLiteral("\r") : QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

TEST(CommandTracker, ThePasswordTypedAtSudosPromptIsNeverTheLastCommand)
{
    // The macro also puts sshd into this scope; the saved server and the password below come from
    // it.
    TW_REQUIRE_SSHD(true);
    QTemporaryDir folder;
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    options.associationsFile = folder.filePath(QStringLiteral("ai-operations-v2/resource-associations.json"));
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
    const ManagedServer server = saveLoopbackLinuxServer(app, *sshd);

    app.showMainWindow();
    MainWindow& window = app.mainWindow();
    window.activateWindow();
    // Keyboard focus takes effect in an active window, so this comes before the setFocus call on
    // the terminal.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.performSidebarAction(SidebarAction::openLinuxTerminal(server.id));
    TerminalSessionView* sessionView = nullptr;
    TerminalView* terminal = nullptr;
    // Both pointers are read again on each poll, since the session's view may appear late; once
    // the wait succeeds, both are set and belong together.
    ASSERT_TRUE(waitUntil([&] {
        sessionView = window.terminalPage()->currentSessionView();
        terminal = sessionView ? sessionView->terminalView() : nullptr;
        return terminal && terminal->isVisible();
    }, 30000));
    terminal->setFocus(Qt::OtherFocusReason);
    TerminalSessionController* controller = sessionView->session()->controller();
    const QString password = sshd->password();

    // The empty quotes tell output from echo: the typed line shows "ready-''for-sudo", while
    // "ready-for-sudo" appears only once the shell has run it.
    type(terminal, QStringLiteral("echo ready-''for-sudo\n"));
    ASSERT_TRUE(waitUntil([&] { return terminal->screen().bufferText().contains(QStringLiteral("ready-for-sudo")); },
                          30000))
        << terminal->screen().bufferText().toStdString();
    // sudo -k forgets cached credentials, so that "sudo true" has to ask for the password even if
    // sudo was used shortly before.
    type(terminal, QStringLiteral("sudo -k; sudo true\n"));
    // The password must not be typed before this flag is set: until then the input counts as an
    // ordinary command line.
    ASSERT_TRUE(waitUntil([&] { return controller->secureInputActive; }, 30000))
        << terminal->screen().bufferText().toStdString();
    EXPECT_EQ(controller->shellIntegration().lastSubmittedCommand, QStringLiteral("sudo -k; sudo true"));

    // Typed by hand, one key at a time, as the user would.
    const auto prompts = [&] { return terminal->screen().bufferText().count(QStringLiteral(":~$")); };
    // Counted before the password is sent, so that one more prompt than this means sudo has ended.
    // Prompts already on the screen would satisfy a plain search.
    const qsizetype promptsBefore = prompts();
    type(terminal, password + QStringLiteral("\n"));
    // Checked without a wait: handling the Enter key itself has to end the secure input, not the
    // server's later answer.
    EXPECT_FALSE(controller->secureInputActive);
    // sudo drops what is typed ahead while it reads the password: the next
    // command waits for the shell's prompt.
    ASSERT_TRUE(waitUntil([&] { return prompts() > promptsBefore; }, 30000))
        << terminal->screen().bufferText().toStdString();
    // Checked after the new prompt has arrived, when an echo of the password would already be in
    // the buffer.
    EXPECT_FALSE(terminal->screen().bufferText().contains(password));
    // The typed line reads "sudo-rc=$?", so "sudo-rc=0" can only be output. It also shows that
    // sudo accepted the password, provided no other command runs in between, because $? holds the
    // status of the last one.
    type(terminal, QStringLiteral("echo sudo-rc=$?\n"));
    ASSERT_TRUE(waitUntil([&] { return terminal->screen().bufferText().contains(QStringLiteral("sudo-rc=0")); }, 30000))
        << terminal->screen().bufferText().toStdString();
    // The command is kept as typed, with "$?" not expanded.
    EXPECT_EQ(controller->shellIntegration().lastSubmittedCommand, QStringLiteral("echo sudo-rc=$?"));
    // Input the tracker still holds must be free of the password too, not just the last finished
    // command.
    EXPECT_FALSE(QString::fromUtf8(controller->commandCandidateTracker.pendingBytes).contains(password));

    // The context the command assistant shows: the last command, never the
    // password.
    CommandAssistantView* sheet = openFromTerminalPage(window);
    ASSERT_NE(sheet, nullptr);
    // A terminal is selected here, so the sheet has a context card, unlike in the guest restart
    // test.
    ASSERT_NE(sheet->terminalContextCard(), nullptr);
    const auto& rows = sheet->terminalContextRows();
    ASSERT_GE(rows.size(), 2);
    EXPECT_EQ(rows.front().first, QStringLiteral("服务器"));
    EXPECT_EQ(rows.front().second, sessionView->session()->title());
    // Without this flag the loop would also pass if the row for the last command were missing
    // altogether.
    bool sawCommand = false;
    for (const auto& [label, value] : rows) {
        EXPECT_FALSE(value.contains(password)) << label.toStdString();
        if (label == QStringLiteral("上次命令")) {
            sawCommand = true;
            EXPECT_EQ(value, QStringLiteral("echo sudo-rc=$?"));
        }
    }
    EXPECT_TRUE(sawCommand);
    sheet->close();
}

} // namespace
} // namespace tw::test

namespace tw::test {
namespace {

// The link sheet from the assistant's page: a guest of the fake cluster
// linked to a saved Linux server, the link kept in its file for the next
// start, and choosing its SSH server opening the assistant on that server.
TEST(ResourceAssociations, LinksAGuestToAnSSHServerAndOpensTheAssistantOnIt)
{
    FakePVEServer fake;
    if (auto failure = fake.start())
        TW_SKIP_MISSING_PEER(failure->toStdString());
    fake.setControl({{"users", {{"root@pam", "secret"}}},
                     {"tokens", {{"root@pam!ci", "5f0c3a5e-1b6b-4b7e-9d1e-000000000001"}}},
                     {"ticketGeneration", 0},
                     {"certificate", "primary"}});
    QTemporaryDir folder;
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = false;
    options.refreshProxmoxClusters = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    options.associationsFile = folder.filePath(QStringLiteral("ai-operations-v2/resource-associations.json"));
    // Settings and secrets live outside the inner block because both runs of the program share
    // them, as two starts on one computer would.
    auto defaults = makeTemporarySettings();
    auto secrets = std::make_shared<MemorySecretStore>();
    QUuid hostID;
    {
        // The block ends this first app before the second is built, so the second has to get the
        // link from storage and not from a live object.
        TarnwickApp app(defaults, secrets, options);
        app.services().pvePins().pin(fake.primaryFingerprint(), fake.authority());
        const ManagedServer lab = pveServer(fake.host(), fake.port());
        app.directory().updateServer(lab);
        ManagedServer web;
        web.id = QUuid::createUuid();
        web.name = QStringLiteral("web-guest");
        web.kind = ServerKind::linux;
        web.host = QStringLiteral("127.0.0.1");
        web.port = 1;
        web.username = QStringLiteral("ops");
        app.directory().updateServer(web);
        hostID = web.id;
        waitFor(app.pveClusters().saveToken(QStringLiteral("root@pam!ci"),
                                            QStringLiteral("5f0c3a5e-1b6b-4b7e-9d1e-000000000001"), lab));
        waitFor(app.pveClusters().refresh(lab));
        ASSERT_TRUE(app.pveClusters().snapshot(lab.id).has_value());

        app.showMainWindow();
        MainWindow& window = app.mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        app.navigation().navigate(NavigationRoute::assistant());
        QCoreApplication::processEvents();
        // The cast gives null if another page is showing, so the assertion below also checks that
        // the navigation arrived.
        auto* page = qobject_cast<AIAssistantWorkspaceView*>(window.currentDetailWidget());
        ASSERT_NE(page, nullptr);
        page->manageAssociationsAction()->trigger();
        AIResourceAssociationView* sheet = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            sheet = window.findChild<AIResourceAssociationView*>();
            return sheet && sheet->isVisible();
        }));
        // The id is built by hand from the cluster's id and the guest's type and VMID, in the form
        // "pve:<uuid>:qemu/100", which pins the format down as well as finding the guest.
        const QString guestID = QStringLiteral("pve:") + lab.id.toString(QUuid::WithoutBraces).toLower() +
                                QStringLiteral(":qemu/100");
        int guestIndex = -1;
        // The picker's entry 0 is not a candidate, so candidate 0 sits at index 1. A guest that is
        // not found leaves -1, which the check for an index above 0 catches.
        for (int i = 0; i < sheet->guestCandidates().size(); ++i)
            if (sheet->guestCandidates()[i].assetID().stableID() == guestID)
                guestIndex = i + 1;
        ASSERT_GT(guestIndex, 0);
        // Of the two saved servers only the Linux one may be offered; with a single candidate,
        // index 1 of the SSH picker is sure to be it.
        ASSERT_EQ(sheet->sshCandidates().size(), 1);
        sheet->guestPicker()->setCurrentIndex(guestIndex);
        sheet->sshPicker()->setCurrentIndex(1);
        sheet->linkButton()->click();
        ASSERT_EQ(sheet->rows().size(), 1) << sheet->errorLine().toStdString();
        EXPECT_EQ(sheet->rows()[0].state, QStringLiteral("身份一致 · 仅导航关联"));
        // Checked while the first app is still running: the link is written when it is made, not
        // at shutdown.
        ASSERT_TRUE(QFile::exists(*options.associationsFile));

        ASSERT_TRUE(sheet->rows()[0].chooseSSH);
        sheet->rows()[0].chooseSSH->click();
        EXPECT_EQ(app.navigation().route(), NavigationRoute::assistant(web.id));
        // findChild also finds hidden widgets, so this waits until the sheet is gone from the
        // window, not merely closed from view.
        EXPECT_TRUE(waitUntil([&] { return !window.findChild<AIResourceAssociationView*>(); }));
    }
    // The next start reads the link back.
    TarnwickApp again(defaults, secrets, options);
    // No window is shown and nothing is linked in this run, so the one link can only have come
    // from what the first run kept.
    ASSERT_EQ(again.aiAssociations().links().size(), 1);
    EXPECT_EQ(again.aiAssociations().links()[0].sshOwnerServerID(), hostID);
    EXPECT_FALSE(again.aiAssociations().isBlocked());
}

} // namespace
} // namespace tw::test
