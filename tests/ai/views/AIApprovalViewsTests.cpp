#include "ai/approvals/ApprovalFixtures.h"
#include "ai/views/AIActionApprovalCard.h"
#include "ai/views/AIActionElevationSheet.h"
#include "ai/views/AIApprovalCenter.h"
#include "ai/views/AIApprovalViewParts.h"
#include "ai/views/AIInlineApprovalReminder.h"
#include "design/SheetRenderSupport.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWTextControls.h"
#include "foundation/Uuid.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tw {
namespace {

using namespace test;
using State = AIActionState;

struct Clicks {
    int approve = 0, reject = 0, elevation = 0, reconcile = 0;
    AIActionApprovalCard::Actions actions()
    {
        return {.onApprove = [this] { ++approve; }, .onReject = [this] { ++reject; },
                .onElevation = [this] { ++elevation; }, .onReconcile = [this] { ++reconcile; }};
    }
};

AIActionRecord failedCommand()
{
    AIActionRecord done = record({.id = 4, .state = State::commandFailed, .action = AIAction::executeSSHCommand});
    done.proposal.command = QStringLiteral("systemctl reload nginx\njournalctl -u nginx -n 20");
    done.proposal.commandImpact = QStringLiteral("nginx reloads its configuration");
    done.receipt = AIActionReceipt{.proposalID = done.proposal.id, .state = State::commandFailed, .recordedAt = at(5),
                                   .detail = QStringLiteral("命令失败"), .verification = {}, .exitCode = 1,
                                   .standardOutput = QStringLiteral("Job for nginx.service failed."),
                                   .errorOutput = QStringLiteral("permission denied"), .outputTruncated = false};
    return done;
}

void press(QWidget* widget, int key)
{
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &down);
}

// ---- Card ----

TEST(AIActionApprovalCardTest, ButtonsCallTheirActionsOncePerClickAndTurnExpiredAtTheDeadline)
{
    ManualTime time;
    Clicks clicks;
    AIActionApprovalCard card(record({.expiresAt = 30}), true, false, clicks.actions(), time.sources());
    ASSERT_TRUE(card.approveButton() && card.rejectButton());
    EXPECT_FALSE(card.elevationButton());
    card.approveButton()->click();
    card.rejectButton()->click();
    EXPECT_EQ(clicks.approve, 1);
    EXPECT_EQ(clicks.reject, 1);
    EXPECT_EQ(clicks.elevation + clicks.reconcile, 0);
    // The card's own clock wakes at the deadline: header and row change
    // without any input.
    time.wall = at(30);
    ASSERT_TRUE(time.finishSleeps());
    EXPECT_FALSE(card.approveButton());
    EXPECT_FALSE(card.rejectButton());
    EXPECT_TRUE(card.shownTexts().contains(QStringLiteral("已过期")));
    EXPECT_TRUE(card.shownTexts().contains(QStringLiteral("审批已过期；需重新检查目标并提出新的操作。")));
}

TEST(AIActionApprovalCardTest, DisabledApprovalElevationAndRecheck)
{
    ManualTime time;
    Clicks clicks;
    AIActionApprovalCard pending(record({}), false, false, clicks.actions(), time.sources());
    EXPECT_FALSE(pending.approveButton()->isEnabled());
    EXPECT_TRUE(pending.rejectButton()->isEnabled());
    EXPECT_TRUE(pending.shownTexts().contains(QStringLiteral("目标或授权已变化；历史提案不能直接执行。")));

    AIActionApprovalCard elevation(record({.state = State::requiresLocalElevation}), true, false, clicks.actions(),
                                   time.sources());
    ASSERT_TRUE(elevation.elevationButton());
    elevation.elevationButton()->click();
    EXPECT_EQ(clicks.elevation, 1);
    EXPECT_TRUE(elevation.shownTexts().contains(
        QStringLiteral("需要 sudo 认证；整个原命令将以 root 再执行一次，前次可能已部分生效。")));

    AIActionApprovalCard unknown(record({.state = State::outcomeUnknown}), true, true, clicks.actions(), time.sources());
    ASSERT_TRUE(unknown.reconcileButton());
    unknown.reconcileButton()->click();
    EXPECT_EQ(clicks.reconcile, 1);
    AIActionApprovalCard unknownSSH(record({.state = State::outcomeUnknown, .action = AIAction::executeSSHCommand}),
                                    true, true, clicks.actions(), time.sources());
    EXPECT_FALSE(unknownSSH.reconcileButton());
    EXPECT_TRUE(unknownSSH.shownTexts().contains(
        QStringLiteral("选择设备后发起新的只读检查；未知结果不会自动重试原命令。")));
}

TEST(AIActionApprovalCardTest, CommandBoxOutputAndDisclosuresStartClosed)
{
    ManualTime time;
    AIActionApprovalCard card(failedCommand(), false, false, {}, time.sources());
    ASSERT_TRUE(card.commandBox());
    EXPECT_EQ(card.commandBox()->height(), 60);
    EXPECT_EQ(card.commandBox()->accessibleName(), QStringLiteral("批准后执行的完整 SSH 命令"));
    ASSERT_TRUE(card.identitySection() && card.outputSection());
    EXPECT_FALSE(card.identitySection()->isExpanded());
    EXPECT_FALSE(card.outputSection()->isExpanded());
    card.outputSection()->toggle()->click();
    EXPECT_TRUE(card.outputSection()->isExpanded());
    EXPECT_TRUE(card.shownTexts().contains(QStringLiteral("stderr:\npermission denied")));
    EXPECT_TRUE(card.shownTexts().contains(QStringLiteral("退出码：1")));
}

// ---- Elevation sheet ----

struct Approved {
    int calls = 0;
    std::optional<QString> password;
    bool remember = false;
    AIActionElevationSheet::OnApprove handler()
    {
        return [this](std::optional<WipeableSecret> secret, bool keep) {
            ++calls;
            password = secret ? std::optional(QString::fromUtf8(secret->c_str())) : std::nullopt;
            remember = keep;
        };
    }
};

TEST(AIActionElevationSheetTest, PasswordIsClearedOnEveryWayTheSheetCloses)
{
    ManualTime time;
    const AIActionProposal proposal = record({.state = State::requiresLocalElevation}).proposal;
    enum class Way { cancel, escape, closeWindow, confirm };
    for (const Way way : {Way::cancel, Way::escape, Way::closeWindow, Way::confirm}) {
        Approved approved;
        AIActionElevationSheet sheet(proposal, false, approved.handler(), time.sources());
        // Kept after closing (a sheet deletes itself on close), so the same
        // sheet can be looked at and opened again.
        sheet.setAttribute(Qt::WA_DeleteOnClose, false);
        sheet.show();
        QCoreApplication::processEvents();
        EXPECT_FALSE(sheet.rememberedSwitch());
        EXPECT_FALSE(sheet.confirmButton()->isEnabled());
        sheet.passwordField()->setText(QStringLiteral("hunter 2"));
        EXPECT_TRUE(sheet.state().hasPassword());
        EXPECT_TRUE(sheet.confirmButton()->isEnabled());
        // Return in the field confirms nothing.
        press(sheet.passwordField(), Qt::Key_Return);
        EXPECT_EQ(approved.calls, 0);
        switch (way) {
        case Way::cancel:
            sheet.cancelButton()->click();
            break;
        case Way::escape:
            press(&sheet, Qt::Key_Escape);
            break;
        case Way::closeWindow:
            sheet.close();
            break;
        case Way::confirm:
            sheet.confirmButton()->click();
            break;
        }
        QCoreApplication::processEvents();
        EXPECT_FALSE(sheet.isVisible()) << int(way);
        EXPECT_TRUE(sheet.passwordField()->text().isEmpty()) << int(way);
        EXPECT_FALSE(sheet.state().hasPassword()) << int(way);
        EXPECT_EQ(approved.calls, way == Way::confirm ? 1 : 0) << int(way);
        if (way == Way::confirm) {
            EXPECT_EQ(approved.password, QStringLiteral("hunter 2"));
            EXPECT_TRUE(approved.remember);
        }
        // Opened again: an empty field.
        sheet.show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(sheet.passwordField()->text().isEmpty());
        sheet.hide();
    }
}

TEST(AIActionElevationSheetTest, RememberedAuthenticationSwitchesAndExpiry)
{
    ManualTime time;
    const AIActionProposal proposal = record({.state = State::requiresLocalElevation}).proposal;
    Approved approved;
    AIActionElevationSheet sheet(proposal, true, approved.handler(), time.sources());
    sheet.setAttribute(Qt::WA_DeleteOnClose, false);
    sheet.show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(sheet.rememberedSwitch());
    EXPECT_FALSE(sheet.passwordField()->isVisible());
    EXPECT_TRUE(sheet.confirmButton()->isEnabled());
    // Off: the field and the 15-minute switch appear; a password is needed.
    sheet.rememberedSwitch()->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet.passwordField()->isVisible());
    EXPECT_FALSE(sheet.confirmButton()->isEnabled());
    sheet.passwordField()->setText(QStringLiteral("pw"));
    sheet.rememberSwitch()->click();
    EXPECT_TRUE(sheet.confirmButton()->isEnabled());
    // Past the deadline nothing confirms, even with a password.
    time.wall = at(300);
    sheet.refresh();
    EXPECT_FALSE(sheet.confirmButton()->isEnabled());
    time.wall = at(10);
    sheet.refresh();
    sheet.confirmButton()->click();
    EXPECT_EQ(approved.calls, 1);
    EXPECT_EQ(approved.password, QStringLiteral("pw"));
    EXPECT_FALSE(approved.remember);

    Approved withRemembered;
    AIActionElevationSheet remembered(proposal, true, withRemembered.handler(), time.sources());
    remembered.setAttribute(Qt::WA_DeleteOnClose, false);
    remembered.show();
    remembered.confirmButton()->click();
    EXPECT_EQ(withRemembered.calls, 1);
    EXPECT_FALSE(withRemembered.password);
    EXPECT_TRUE(withRemembered.remember);
}

// ---- Center ----

TEST(AIApprovalCenterTest, SectionsCountsRowsAndALapse)
{
    ManualTime time;
    int closed = 0;
    const QList<AIActionRecord> records{
        record({.id = 1, .createdAt = 1, .expiresAt = 30}),
        record({.id = 2, .state = State::executing}),
        record({.id = 3, .state = State::verified}),
    };
    AIApprovalCenter center(
        records, [](const QUuid&) { return QStringLiteral("Disk check"); },
        [&](const AIActionRecord& r, QWidget* parent) {
            return new AIActionApprovalCard(r, true, false, {}, time.sources(), parent);
        },
        [&] { ++closed; }, {}, 0, time.sources());
    center.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(center.state().section(), AIApprovalSection::pending);
    ASSERT_EQ(center.rows().size(), 1);
    EXPECT_EQ(center.rows().front()->objectName(),
              QStringLiteral("ai-pending-approval-00000000-0000-4000-8000-000000000001"));
    EXPECT_EQ(center.state().segmentTitle(AIApprovalSection::history, center.clock().now()),
              QStringLiteral("历史记录 1"));
    // The proposal lapses while the panel is open.
    time.wall = at(30);
    ASSERT_TRUE(time.finishSleeps());
    EXPECT_TRUE(center.rows().isEmpty());
    EXPECT_EQ(center.emptyTitle(), QStringLiteral("暂无待审批"));
    EXPECT_EQ(center.state().count(AIApprovalSection::history, center.clock().now()), 2);
    center.selectSection(AIApprovalSection::history);
    ASSERT_EQ(center.rows().size(), 2);
    EXPECT_TRUE(center.rows().front()->objectName().startsWith(QStringLiteral("ai-approval-record-")));
    EXPECT_FALSE(center.loadButton()->isVisible());
    center.closeButton()->click();
    EXPECT_EQ(closed, 1);
}

TEST(AIApprovalCenterTest, OpensOnRunningOrHistoryAndLoadsOlderRecords)
{
    ManualTime time;
    bool fail = true;
    AIApprovalCenter center(
        {record({.id = 2, .state = State::verified})}, {}, {}, {},
        [&](int) -> QList<AIActionRecord> {
            if (fail)
                throw std::runtime_error("page unreadable");
            return {record({.id = 8, .state = State::rejected, .createdAt = -50})};
        },
        400, time.sources());
    center.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(center.state().section(), AIApprovalSection::history);
    ASSERT_TRUE(center.loadButton()->isVisible());
    center.loadButton()->click();
    EXPECT_EQ(center.errorText(), QStringLiteral("历史读取失败，原文件已保留。"));
    EXPECT_EQ(center.rows().size(), 1);
    fail = false;
    center.loadButton()->click();
    EXPECT_TRUE(center.errorText().isEmpty());
    EXPECT_EQ(center.rows().size(), 2);
}

TEST(AIApprovalCenterTest, ARefreshKeepsTheRowsThatDidNotChange)
{
    ManualTime time;
    int cardsMade = 0;
    const AIActionRecord first = record({.id = 1, .createdAt = 1, .expiresAt = 300});
    const AIActionRecord second = record({.id = 2, .createdAt = 2, .expiresAt = 300});
    AIApprovalCenter center(
        {first, second}, {},
        [&](const AIActionRecord& r, QWidget* parent) {
            ++cardsMade;
            return new AIActionApprovalCard(r, true, false, {}, time.sources(), parent);
        },
        {}, {}, 0, time.sources());
    center.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(center.rows().size(), 2);
    QPointer<QWidget> kept;
    for (QWidget* row : center.rows())
        if (row->objectName().endsWith(uuidText(second.proposal.id)))
            kept = row;
    ASSERT_TRUE(kept);
    const int madeBefore = cardsMade;

    // The same records again (a repository notice, the window coming back):
    // nothing is made anew, so what the user opened in a card stays open.
    center.setRecords({first, second}, 0);
    EXPECT_EQ(cardsMade, madeBefore);
    ASSERT_EQ(center.rows().size(), 2);
    EXPECT_TRUE(center.rows().contains(kept.data()));

    // One record changes: only its card is made again, and the order follows
    // the records.
    AIActionRecord changed = first;
    changed.proposal.expiresAt = at(299);
    center.setRecords({changed, second}, 0);
    EXPECT_EQ(cardsMade, madeBefore + 1);
    ASSERT_TRUE(kept);
    ASSERT_EQ(center.rows().size(), 2);
    EXPECT_TRUE(center.rows().contains(kept.data()));
    EXPECT_EQ(center.rows().size(), center.state().shownRecords(center.clock().now()).size());
    for (int i = 0; i < center.rows().size(); ++i)
        EXPECT_TRUE(center.rows().at(i)->objectName().endsWith(
            uuidText(center.state().shownRecords(center.clock().now()).at(i).proposal.id)))
            << i;
}

// ---- Reminder ----

TEST(AIInlineApprovalReminderTest, ShowsTheSelectedConversationsOpenRecords)
{
    ManualTime time;
    int opened = 0;
    int cards = 0;
    AIInlineApprovalReminder reminder(
        [&](const AIActionRecord& r, QWidget* parent) {
            ++cards;
            return new AIActionApprovalCard(r, true, false, {}, time.sources(), parent);
        },
        [&] { ++opened; }, time.sources());
    const QList<AIActionRecord> records{record({.id = 1, .expiresAt = 30}),
                                        record({.id = 2, .state = State::executing}),
                                        record({.id = 3, .session = sessionB})};
    reminder.setRecords(records, std::nullopt);
    EXPECT_TRUE(reminder.isHidden());
    reminder.setRecords(records, sessionA);
    EXPECT_FALSE(reminder.isHidden());
    EXPECT_EQ(reminder.summaryText(), QStringLiteral("待审批 1 · 进行中 1"));
    reminder.centerButton()->click();
    EXPECT_EQ(opened, 1);
    // The card is made when the details open.
    EXPECT_EQ(cards, 0);
    reminder.disclosure()->toggle()->click();
    EXPECT_EQ(cards, 1);
    EXPECT_TRUE(reminder.state().isExpanded(uuidNumber(1)));
    // The proposal lapses: the running record moves to the front, closed.
    time.wall = at(30);
    ASSERT_TRUE(time.finishSleeps());
    EXPECT_EQ(reminder.summaryText(), QStringLiteral("进行中 1"));
    EXPECT_FALSE(reminder.state().expandedProposalID());
    reminder.setRecords({record({.id = 9, .session = sessionB})}, sessionA);
    EXPECT_TRUE(reminder.isHidden());
}

// ---- Pictures ----

TEST(AIApprovalViewsRenderTest, RendersLightAndDark)
{
    ManualTime time;
    AIActionRecord elevation = record({.id = 5, .state = State::requiresLocalElevation,
                                       .action = AIAction::executeSSHCommand});
    elevation.proposal.command = QStringLiteral("sudo systemctl restart nginx");
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QString suffix = scheme == ColorScheme::light ? QString() : QStringLiteral("-dark");
        AIActionApprovalCard pending(record({}), true, false, {}, time.sources());
        pending.resize(480, pending.sizeHint().height());
        pending.show();
        QCoreApplication::processEvents();
        test::renderSheet(&pending, QStringLiteral("ai"), QStringLiteral("approval-card-pending") + suffix, scheme);
        AIActionApprovalCard failed(failedCommand(), false, false, {}, time.sources());
        failed.outputSection()->setExpanded(true);
        failed.resize(480, failed.sizeHint().height());
        failed.show();
        QCoreApplication::processEvents();
        test::renderSheet(&failed, QStringLiteral("ai"), QStringLiteral("approval-card-receipt") + suffix, scheme);

        AIActionElevationSheet sheet(elevation.proposal, false, {}, time.sources());
        sheet.setAttribute(Qt::WA_DeleteOnClose, false);
        sheet.show();
        QCoreApplication::processEvents();
        test::renderSheet(&sheet, QStringLiteral("ai"), QStringLiteral("elevation-sheet") + suffix, scheme);
        test::expectNoSqueezedLabels(&sheet);
        sheet.hide();

        AIApprovalCenter center(
            {record({.id = 1}), elevation, record({.id = 2, .state = State::verified})},
            [](const QUuid&) { return QStringLiteral("nginx 502"); },
            [&](const AIActionRecord& r, QWidget* parent) {
                return new AIActionApprovalCard(r, true, false, {}, time.sources(), parent);
            },
            {}, {}, 0, time.sources());
        center.show();
        QCoreApplication::processEvents();
        test::renderSheet(&center, QStringLiteral("ai"), QStringLiteral("approval-center") + suffix, scheme);

        AIInlineApprovalReminder reminder({}, {}, time.sources());
        reminder.setRecords({record({.id = 1}), record({.id = 2, .state = State::executing})}, sessionA);
        reminder.resize(520, reminder.sizeHint().height());
        reminder.show();
        QCoreApplication::processEvents();
        test::renderSheet(&reminder, QStringLiteral("ai"), QStringLiteral("inline-approval") + suffix, scheme);
    }
}

} // namespace
} // namespace tw
