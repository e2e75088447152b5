// The guest views offscreen over a cluster store without a reachable server:
// the launchers with a recording launcher, the power confirmation, the
// panes' enabling and dialogs, and the guest page's unavailable states.

#include "design/views/TWSurfaces.h"
#include "design/views/TWTextControls.h"
#include "pve/views/PVEInstanceDetailView.h"
#include "pve/views/PVEInstancePanes.h"

#include "pve/views/PVEInstanceViewTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::PVEViewStores;
using test::RecordingGuestLauncher;

// Turns a menu into its visible order, with a dash for a separator, so one comparison covers
// texts, order and grouping.
QStringList menuTitles(QMenu* menu)
{
    QStringList titles;
    for (QAction* action : menu->actions())
        titles << (action->isSeparator() ? QStringLiteral("—") : action->text());
    return titles;
}

// Matches the full text, ellipsis included, and gives null when no action has it.
QAction* menuAction(QMenu* menu, const QString& title)
{
    for (QAction* action : menu->actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

QAbstractButton* dialogButton(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* button : box->buttons())
        if (button->text() == text)
            return button;
    return nullptr;
}

TEST(PVEInstanceLaunchers, ContainerOffersTheTerminalAndNoRemoteDesktopMenu)
{
    PVEViewStores stores;
    RecordingGuestLauncher launcher;
    PVEInstanceDetailContent content(PVEViewStores::guest(PVEGuestKind::lxc, 101, "pve2"), stores.cluster,
                                     stores.context(&launcher));
    content.show();
    EXPECT_EQ(content.consoleButton()->text(), "终端");
    EXPECT_EQ(content.consoleButton()->toolTip(), "使用 PVE xterm.js 打开容器控制台");
    EXPECT_TRUE(content.remoteDesktopButton()->isHidden());
    EXPECT_EQ(content.captionLabel()->text(), "CT · 101 · pve2");
    EXPECT_EQ(content.sectionPicker()->options().size(), 5);

    content.consoleButton()->click();
    ASSERT_EQ(launcher.windows.size(), 1u);
    EXPECT_EQ(launcher.windows[0], RemoteDesktopWindowRoute::pveConsole(stores.cluster.id, "lxc/101"));
}

TEST(PVEInstanceLaunchers, VirtualMachineMenuFollowsTheBoundDesktop)
{
    PVEViewStores stores;
    RecordingGuestLauncher launcher;
    PVEInstanceDetailContent content(PVEViewStores::guest(), stores.cluster, stores.context(&launcher));
    content.show();
    QMenu* menu = content.remoteDesktopMenu();
    // The signal is sent by hand because the menu never pops up in the test. It is repeated after
    // a change to the directory and before the titles are read, so that the entries reflect the
    // desktops stored by then.
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(menuTitles(menu), QStringList({"PVE noVNC（PVE 账号）", "—", "RDP 高质量桌面…", "配置 RDP…"}));

    // The menu's noVNC entry and the console button open the same window.
    menuAction(menu, "PVE noVNC（PVE 账号）")->trigger();
    content.consoleButton()->click();
    ASSERT_EQ(launcher.windows.size(), 2u);
    EXPECT_EQ(launcher.windows[0], launcher.windows[1]);
    EXPECT_EQ(launcher.windows[0], RemoteDesktopWindowRoute::pveConsole(stores.cluster.id, "qemu/100"));
    // Cleared so that the counts below start from zero and an empty list proves that no window
    // opened.
    launcher.windows.clear();

    // A desktop of the same cluster and VMID on another node is not bound.
    ManagedRDPConnection migrated;
    migrated.id = QUuid::createUuid();
    migrated.displayName = QStringLiteral("old");
    migrated.host = QStringLiteral("10.0.0.5");
    migrated.pveBinding = PVERDPConnectionBinding{stores.cluster.id, QStringLiteral("pve2"), 100};
    stores.directory.upsertRDPConnection(migrated);
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(menuTitles(menu).last(), "配置 RDP…");

    // Without a bound desktop the high-quality entry opens the editor, with
    // the guest's binding and an empty candidate list; the guest agent's
    // failure (nothing listens) keeps it empty, without a message.
    menuAction(menu, "RDP 高质量桌面…")->trigger();
    ASSERT_EQ(launcher.requests.size(), 1u);
    EXPECT_TRUE(launcher.windows.empty());
    EXPECT_EQ(launcher.requests[0].binding, (PVERDPConnectionBinding{stores.cluster.id, "pve1", 100}));
    EXPECT_FALSE(launcher.requests[0].existingConnection);
    EXPECT_TRUE(launcher.requests[0].addressCandidates.empty());
    EXPECT_TRUE(content.isShowingRDPConfiguration());
    // The address request ends later, so the list is watched for a while; a single check here
    // could pass before the failure arrived.
    EXPECT_TRUE(test::holdsFor([&] { return content.rdpAddressCandidates().empty(); }, 300));

    // A save opens the saved desktop's window after the editor's turn.
    ManagedRDPConnection saved = migrated;
    saved.id = QUuid::createUuid();
    saved.pveBinding = launcher.requests[0].binding;
    stores.directory.upsertRDPConnection(saved);
    // The test acts as the editor here. The desktop is already in the directory when onSaved runs,
    // and the window must not open inside the call but only once the event loop turns. That is why
    // emptiness is checked first and the window awaited after.
    launcher.requests[0].onSaved(saved);
    EXPECT_TRUE(launcher.windows.empty());
    ASSERT_TRUE(test::waitUntil([&] { return launcher.windows.size() == 1; }));
    EXPECT_EQ(launcher.windows[0], RemoteDesktopWindowRoute::rdp(saved.id));
    // The test reports the editor as closed, and the view must stop showing it as open from then
    // on.
    launcher.requests[0].onClosed();
    EXPECT_FALSE(content.isShowingRDPConfiguration());

    // Bound now: "编辑 RDP 配置…" edits it, the high-quality entry opens it.
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(menuTitles(menu).last(), "编辑 RDP 配置…");
    menuAction(menu, "RDP 高质量桌面…")->trigger();
    // Still one request: with a bound desktop this entry goes straight to the window instead of
    // the editor.
    EXPECT_EQ(launcher.requests.size(), 1u);
    ASSERT_EQ(launcher.windows.size(), 2u);
    EXPECT_EQ(launcher.windows[1], RemoteDesktopWindowRoute::rdp(saved.id));
    menuAction(menu, "编辑 RDP 配置…")->trigger();
    ASSERT_EQ(launcher.requests.size(), 2u);
    ASSERT_TRUE(launcher.requests[1].existingConnection);
    EXPECT_EQ(launcher.requests[1].existingConnection->id, saved.id);
}

TEST(PVEInstanceLaunchers, WithoutALauncherTheyShowWhatIsMissing)
{
    PVEViewStores stores;
    PVEInstanceDetailContent content(PVEViewStores::guest(), stores.cluster, {stores.directory, stores.store});
    content.show();
    content.consoleButton()->click();
    QMessageBox* alert = nullptr;
    // The message does not have to exist when click returns, so it is awaited. The assignment
    // inside the lambda keeps the box found for the checks below.
    ASSERT_TRUE(test::waitUntil([&] { return (alert = content.findChild<QMessageBox*>()) != nullptr; }));
    EXPECT_EQ(alert->text(), "远程桌面窗口 尚未提供");
    alert->close();
    // The editor likewise; nothing is left showing as open.
    content.presentRDPConfiguration();
    // The first box may still be a child after close, so the search looks for a visible one and
    // compares the text.
    ASSERT_TRUE(test::waitUntil([&] {
        for (QMessageBox* box : content.findChildren<QMessageBox*>())
            if (box->isVisible() && box->text() == "RDP 连接编辑器 尚未提供")
                return true;
        return false;
    }));
    EXPECT_FALSE(content.isShowingRDPConfiguration());
}

// A press only opens the confirmation and records the action. Cancel and closing the box both
// leave without confirming, and in both cases the recorded action remains, so pendingPowerAction
// alone does not mean that a question is open.
TEST(PVEInstancePowerActions, AskFirstAndCancelSendsNothing)
{
    PVEViewStores stores;
    RecordingGuestLauncher launcher;
    PVEInstanceDetailContent content(PVEViewStores::guest(), stores.cluster, stores.context(&launcher));
    content.show();

    content.powerButton(PVEInstancePowerAction::stop)->click();
    QMessageBox* box = content.powerConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "强制停止");
    EXPECT_EQ(box->informativeText(), "该操作会发送到 PVE 的 web 实例。");
    QAbstractButton* confirm = dialogButton(box, "强制停止");
    ASSERT_TRUE(confirm);
    EXPECT_EQ(box->buttonRole(confirm), QMessageBox::DestructiveRole);
    EXPECT_EQ(content.pendingPowerAction(), PVEInstancePowerAction::stop);
    dialogButton(box, "取消")->click();
    EXPECT_FALSE(box->isVisible());
    // The pending action stays until the next press.
    EXPECT_EQ(content.pendingPowerAction(), PVEInstancePowerAction::stop);

    content.powerButton(PVEInstancePowerAction::start)->click();
    box = content.powerConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "启动");
    EXPECT_EQ(box->buttonRole(dialogButton(box, "启动")), QMessageBox::AcceptRole);
    box->close();
    EXPECT_EQ(content.pendingPowerAction(), PVEInstancePowerAction::start);
}

TEST(PVEInstancePanes, SnapshotPaneEnablesOnANameAndConfirmsRowActions)
{
    PVEViewStores stores;
    PVESnapshotPane pane(PVEViewStores::guest(), stores.cluster, stores.store);
    pane.show();
    // No cached detail: the empty note, no list.
    EXPECT_FALSE(pane.emptyNote()->isHidden());
    EXPECT_TRUE(pane.list()->isHidden());
    EXPECT_EQ(pane.emptyNote()->text(), "还没有快照。");

    // The button follows the text on each change. A name needs one character that is not
    // whitespace, so " a " is enough.
    const std::pair<const char*, bool> names[] = {{"", false}, {"   ", false}, {" a ", true}, {"\n", false}};
    for (const auto& [text, enabled] : names) {
        pane.nameField()->setText(QString::fromUtf8(text));
        EXPECT_EQ(pane.createButton()->isEnabled(), enabled) << text;
    }

    SnapshotInfo snapshot;
    snapshot.name = QStringLiteral("before-upgrade");
    // The row menu is built directly, since with no cached detail the list has no rows to open it
    // from. The pane is its parent, and the delete at the end removes it earlier than the pane
    // would.
    QMenu* menu = pane.makeRowMenu(snapshot, &pane);
    EXPECT_EQ(menuTitles(menu), QStringList({"回滚到此快照", "—", "删除快照"}));
    menuAction(menu, "回滚到此快照")->trigger();
    QMessageBox* rollback = pane.rollbackDialog();
    ASSERT_TRUE(rollback);
    EXPECT_EQ(rollback->text(), "回滚到 before-upgrade？");
    EXPECT_EQ(rollback->informativeText(), "回滚会覆盖实例当前磁盘状态。请确认没有未备份的更改。");
    EXPECT_EQ(rollback->buttonRole(dialogButton(rollback, "回滚")), QMessageBox::DestructiveRole);
    dialogButton(rollback, "取消")->click();
    // Cancel clears the pending rollback, unlike the power actions, whose last choice stays.
    EXPECT_FALSE(pane.pendingRollback());

    // The delete dialog has no message; its button reads like the menu entry.
    menuAction(menu, "删除快照")->trigger();
    QMessageBox* remove = pane.deleteDialog();
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->text(), "删除 before-upgrade？");
    EXPECT_TRUE(remove->informativeText().isEmpty());
    ASSERT_TRUE(dialogButton(remove, "删除快照"));
    // Confirming clears the pending snapshot at once, before any answer.
    dialogButton(remove, "删除快照")->click();
    EXPECT_FALSE(pane.pendingDelete());
    delete menu;
}

// The field starts with "local", so a backup can be started without typing. The button only asks
// for text that is not blank, which lets " nas" through with its space.
TEST(PVEInstancePanes, BackupPaneNeedsAStorage)
{
    PVEViewStores stores;
    PVEBackupPane pane(PVEViewStores::guest(), stores.cluster, stores.store);
    EXPECT_EQ(pane.storageField()->text(), "local");
    EXPECT_TRUE(pane.startButton()->isEnabled());
    pane.storageField()->clear();
    EXPECT_FALSE(pane.startButton()->isEnabled());
    pane.storageField()->setText("   ");
    EXPECT_FALSE(pane.startButton()->isEnabled());
    pane.storageField()->setText(" nas");
    EXPECT_TRUE(pane.startButton()->isEnabled());
}

TEST(PVEInstancePanes, HardwareEditorStartsFromTheSummaryAndRefusesIncompleteData)
{
    PVEViewStores stores;
    PVEInstanceSummary bare = PVEViewStores::guest();
    PVEHardwareEditor editor(bare, stores.cluster, stores.store);
    editor.show();
    // With no cores and no memory in the summary the editor shows its defaults of 1 and 512, but
    // saving is refused: they are placeholders, not figures of the guest.
    EXPECT_EQ(editor.values(), (PVEHardwareEditorValues{1, 512}));
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    EXPECT_FALSE(editor.incompleteNote()->isHidden());
    EXPECT_TRUE(editor.bootLine()->isHidden());
    EXPECT_EQ(editor.memoryStepper()->text(), "512 MiB");

    PVEInstanceSummary known = bare;
    known.cpuCores = 200;
    known.memoryTotal = 104857600;  // 100 MiB
    // An update of the same guest does not reset the fields; they are filled again only when
    // another guest is set. Whether saving is allowed is judged anew from the new summary, so the
    // button turns on while the values stay at 1 and 512.
    editor.setInstance(known, stores.cluster);  // same guest: the values stay
    EXPECT_EQ(editor.values(), (PVEHardwareEditorValues{1, 512}));
    EXPECT_TRUE(editor.saveButton()->isEnabled());
    EXPECT_TRUE(editor.incompleteNote()->isHidden());

    PVEInstanceSummary other = known;
    other.id = QStringLiteral("qemu/102");
    other.vmid = 102;
    editor.setInstance(other, stores.cluster);  // another guest starts afresh
    EXPECT_EQ(editor.values(), (PVEHardwareEditorValues{200, 256}));
    // Stepping stays inside the range, also from a value beyond it.
    editor.coresStepper()->stepBy(1);
    // From 200 one step up would be 201, which is brought back to the limit of 128. Memory moves
    // by 256 MiB: a step down from 256 stays there, and two steps up give 256 + 2 * 256 = 768.
    EXPECT_EQ(editor.values().cores, 128);
    editor.memoryStepper()->stepBy(-1);
    EXPECT_EQ(editor.values().memoryMiB, 256);
    editor.memoryStepper()->stepBy(2);
    EXPECT_EQ(editor.memoryStepper()->text(), "768 MiB");
}

TEST(PVEInstancePage, UnavailableStatesOfferTheirWaysOut)
{
    PVEViewStores stores;
    RecordingGuestLauncher launcher;
    int backs = 0;
    // The id is random and not saved, so the page starts as missing its cluster. There is then no
    // server to refresh, so only ways back are offered, and both the card's button and the page's
    // own run the same callback.
    PVEInstanceDetailView page(QUuid::createUuid(), "qemu/100", stores.context(&launcher), [&] { ++backs; });
    page.resize(900, 700);
    page.show();
    EXPECT_EQ(page.resolution().kind, PVEInstanceRouteResolution::Kind::clusterMissing);
    EXPECT_EQ(page.pageTitle(), "PVE 实例");
    EXPECT_FALSE(page.refreshClusterButton());
    ASSERT_TRUE(page.cardBackButton());
    page.cardBackButton()->click();
    static_cast<QAbstractButton*>(page.backButton())->click();
    EXPECT_EQ(backs, 2);

    // The saved cluster without a snapshot: the appear step refreshes it
    // (here failing: nothing listens), the card offers "刷新集群".
    page.setRoute(stores.cluster.id, "qemu/100");
    EXPECT_EQ(page.resolution().kind, PVEInstanceRouteResolution::Kind::instanceUnavailable);
    EXPECT_EQ(page.pageTitle(), "PVE 实例");
    ASSERT_TRUE(page.refreshClusterButton());
    EXPECT_TRUE(page.findChild<QWidget*>("pveInstanceUnavailable"));
    // An error stored for the cluster shows that the refresh really ran and ended, which the
    // unchanged page alone would not.
    ASSERT_TRUE(test::waitUntil([&] { return stores.store.errorMessage(stores.cluster.id).has_value(); }));

    // Removing the cluster while the page shows moves it to "missing".
    stores.directory.removeServer(stores.cluster.id);
    // Checked without waiting, so the page must follow the directory's change within the
    // removeServer call.
    EXPECT_EQ(page.resolution().kind, PVEInstanceRouteResolution::Kind::clusterMissing);
    EXPECT_TRUE(page.findChild<QWidget*>("pveClusterMissing"));
}

} // namespace
} // namespace tw
