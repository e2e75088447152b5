#pragma once

// The compact card above the message composer while the selected
// conversation has open actions: the count of what waits, runs or is
// unresolved, "查看全部" to open the approval center, and the first open
// action with a disclosure that reveals its full approval card. It follows
// an approval clock over the records it is handed, so a lapsing proposal
// drops out by itself; with nothing open it is hidden.

#include "ai/actions/AIApprovalClock.h"
#include "ai/approvals/AIInlineApprovalPresentation.h"
#include "ai/views/AIApprovalViewParts.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QAbstractButton;

namespace tw {

class AIActionApprovalCard;

class AIInlineApprovalReminder : public QWidget {
    Q_OBJECT
public:
    using ApprovalCard = std::function<AIActionApprovalCard*(const AIActionRecord& record, QWidget* parent)>;

    AIInlineApprovalReminder(ApprovalCard approvalCard, std::function<void()> onOpenCenter,
                             const AIApprovalTimeSources& sources, QWidget* parent = nullptr);
    ~AIInlineApprovalReminder() override;

    // Every record the workspace knows and the selected conversation.
    void setRecords(QList<AIActionRecord> records, std::optional<QUuid> sessionID);

    const AIInlineApprovalPresentation& presentation() const { return presentation_; }
    const AIInlineApprovalReminderState& state() const { return state_; }
    const AIApprovalClock& clock() const { return *clock_; }

    QAbstractButton* centerButton() const { return center_; }
    AIDisclosureSection* disclosure() const { return disclosure_; }
    QString summaryText() const;

private:
    void rebuild();

    ApprovalCard approvalCard_;
    std::function<void()> onOpenCenter_;
    std::unique_ptr<AIApprovalClock> clock_;
    std::optional<QUuid> sessionID_;
    AIInlineApprovalPresentation presentation_;
    AIInlineApprovalReminderState state_;
    AICardSurface* surface_;
    QPointer<QWidget> body_;
    QPointer<QAbstractButton> center_;
    QPointer<AIDisclosureSection> disclosure_;
};

} // namespace tw
