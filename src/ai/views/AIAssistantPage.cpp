/*
 * Builds a scrolling page that holds a placeholder for the conversation and, below it, an approval
 * center that can be closed and reopened in place. The center gets its cards from makeCard(); a
 * click on a card goes to the decisions object by proposal id. The decisions answer with signals:
 * changed gives the center new records, failed raises an alert. A card that needs elevation opens
 * a sheet instead, whose answer goes to the same decisions object.
 */
#include "ai/views/AIAssistantPage.h"

#include "ai/views/AIActionApprovalCard.h"
#include "ai/views/AIActionElevationSheet.h"
#include "ai/views/AIApprovalCenter.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/SingleAlert.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QHBoxLayout>

#include <algorithm>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tw {

// The decisions are kept by reference and used by callbacks long after construction, so they must
// outlive the page.
AIAssistantPage::AIAssistantPage(AIApprovalDecisions& decisions, AIApprovalTimeSources sources,
                                 QWidget* parent)
    : QWidget(parent), decisions_(decisions), sources_(std::move(sources))
{
    setObjectName(QStringLiteral("ai-assistant-page"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    column_ = column;

    workspaceState_ = new ContentUnavailableView(
        localized("AI 运维对话尚未提供"), QStringLiteral("sparkles"),
        localized("对话、工具调用和输入框将在后续版本加入。助手提出的设备操作在下方的操作审批中核对、批准或拒绝。"),
        content);
    workspaceState_->setObjectName(QStringLiteral("ai-assistant-workspace-pending"));
    auto* open = new TWPillButton(localized("操作审批"), {.role = TWPillRole::secondary, .compact = true,
                                                         .symbol = QStringLiteral("checkmark.shield")});
    open->setObjectName(QStringLiteral("ai-assistant-open-approvals"));
    connect(open, &QAbstractButton::clicked, this, &AIAssistantPage::openCenter);
    workspaceState_->setAction(open);
    openCenter_ = open;
    column->addWidget(workspaceState_);

    // The lambdas passed here use decisions_ and sources_, which the initializer list has already
    // set when the center is built.
    center_ = new AIApprovalCenter(
        decisions_.records(), [this](const QUuid& id) { return decisions_.sessionTitle(id); },
        [this](const AIActionRecord& record, QWidget* holder) { return makeCard(record, holder); },
        [this] { closeCenter(); }, [this](int offset) { return decisions_.historyPage(offset); },
        decisions_.historyCount(), sources_, content);
    auto* centerRow = new QHBoxLayout();
    // Equal stretches on both sides keep the center in the middle of the row; the stretch added to
    // the column afterwards takes the spare height below.
    centerRow->addStretch(1);
    centerRow->addWidget(center_);
    centerRow->addStretch(1);
    column->addLayout(centerRow);
    column->addStretch(1);
    // The scroll area takes ownership of the content, which was made without a parent. Its layout
    // is filled first, as QScrollArea expects.
    scroll->setWidget(content);
    // The page starts with the center open, so the button that reopens it starts hidden.
    // openCenter() and closeCenter() keep the two opposite.
    open->setVisible(false);

    // Queued: a decision is taken inside a card's click, and the new records
    // replace that card.
    connect(
        &decisions_, &AIApprovalDecisions::changed, this,
        [this] { center_->setRecords(decisions_.records(), decisions_.historyCount()); }, Qt::QueuedConnection);
    connect(&decisions_, &AIApprovalDecisions::failed, this, [this](const QString& message) {
        lastFailure_ = message;
        presentSingleAlert(this, alert_, this, localized("无法完成操作"), message, QMessageBox::AcceptRole, {});
    });
}

// The button is made once, by the first call with a non-empty handler. Setting f builds it,
// setting an empty handler then hides it, and setting g shows the same button again, now calling
// g.
void AIAssistantPage::setManageAssociations(std::function<void()> handler)
{
    onManageAssociations_ = std::move(handler);
    if (!manageAssociations_ && onManageAssociations_ && column_) {
        auto* button = new TWPillButton(localized("关联 VM 与 guest SSH…"),
                                        {.role = TWPillRole::secondary, .compact = true,
                                         .symbol = QStringLiteral("link")});
        button->setObjectName(QStringLiteral("ai-assistant-manage-associations"));
        connect(button, &QAbstractButton::clicked, this, [this] {
            // The handler is read at click time, so a replaced handler takes effect without a new
            // connection.
            if (onManageAssociations_)
                onManageAssociations_();
        });
        auto* row = new QHBoxLayout();
        row->addStretch(1);
        row->addWidget(button);
        column_->insertLayout(0, row);
        manageAssociations_ = button;
    }
    if (manageAssociations_)
        manageAssociations_->setVisible(static_cast<bool>(onManageAssociations_));
}

void AIAssistantPage::setIncoming(std::optional<QUuid> serverID, std::optional<AIOpsTaskLaunch> task)
{
    incomingServerID_ = serverID;
    incomingTask_ = std::move(task);
}

// The sheet is a child of the page and its callback uses the page's members. It is rejected here,
// while those members still exist, because child widgets are deleted only after them.
AIAssistantPage::~AIAssistantPage()
{
    if (sheet_)
        sheet_->reject();
}

AIActionApprovalCard* AIAssistantPage::makeCard(const AIActionRecord& record, QWidget* parent)
{
    // The callbacks run after this call has returned, so they capture a copy of the id and not the
    // record reference.
    const QUuid id = record.proposal.id;
    AIActionApprovalCard::Actions actions{
        .onApprove = [this, id] { decisions_.approve(id); },
        .onReject = [this, id] { decisions_.reject(id); },
        .onElevation = [this, id] { openElevationSheet(id); },
        .onReconcile = [this, id] { decisions_.reconcile(id); },
    };
    auto* card = new AIActionApprovalCard(record, decisions_.approvalEnabled(record),
                                          decisions_.reconciliationEnabled(record), std::move(actions), sources_, parent);
    return card;
}

void AIAssistantPage::openCenter()
{
    center_->setVisible(true);
    openCenter_->setVisible(false);
}

void AIAssistantPage::closeCenter()
{
    center_->setVisible(false);
    openCenter_->setVisible(true);
}

void AIAssistantPage::openElevationSheet(const QUuid& proposalID)
{
    // One sheet at a time: a request for another proposal is ignored too while a sheet is open.
    if (sheet_)
        return;
    // The list is fetched once so that both iterators belong to the same list. If the proposal has
    // left it by the time of the click, nothing opens.
    const QList<AIActionRecord> records = decisions_.records();
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const AIActionRecord& r) { return r.proposal.id == proposalID; });
    if (found == records.end())
        return;
    auto* sheet = new AIActionElevationSheet(
        found->proposal, decisions_.hasRememberedAuthentication(found->proposal),
        [this, proposalID](std::optional<WipeableSecret> password, bool remember) {
            decisions_.approveElevation(proposalID, std::move(password), remember);
        },
        sources_, this);
    // Closing deletes the sheet, which sets the QPointer sheet_ to null and lets the next request
    // pass the check at the top.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    sheet->open();
}

} // namespace tw
