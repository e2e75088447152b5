#pragma once

// The assistant's page in the main window as far as it is built: the state
// that names the conversation workspace still to come, and the approval
// center over the assistant's remote actions, whose cards approve, reject,
// recheck or open the elevation sheet through the decisions the
// composition root hands in. Closing the center leaves a button that opens
// it again.

#include "ai/approvals/AIApprovalDecisions.h"
#include "ai/scope/AIOpsTaskLaunch.h"
#include "ai/views/AIActionElevationSheet.h"
#include "ai/views/AIApprovalCenter.h"
#include "ai/views/AIApprovalViewParts.h"
#include "design/views/ContentUnavailableView.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QAbstractButton;
class QVBoxLayout;

namespace tw {

class AIActionApprovalCard;

class AIAssistantPage : public QWidget {
    Q_OBJECT
public:
    explicit AIAssistantPage(AIApprovalDecisions& decisions, AIApprovalTimeSources sources,
                             QWidget* parent = nullptr);
    ~AIAssistantPage() override;

    // The card of a record with the decisions' flags and actions.
    AIActionApprovalCard* makeCard(const AIActionRecord& record, QWidget* parent);

    AIApprovalCenter* center() const { return center_; }
    ContentUnavailableView* workspaceState() const { return workspaceState_; }
    QAbstractButton* openCenterButton() const { return openCenter_; }
    // The elevation sheet while it is open.
    AIActionElevationSheet* elevationSheet() const { return sheet_; }

    void openCenter();
    void closeCenter();
    // "关联 VM 与 guest SSH…" at the top of the page, shown once a handler is
    // set: opens the manager of the links between guests and SSH servers.
    void setManageAssociations(std::function<void()> handler);
    QAbstractButton* manageAssociationsButton() const { return manageAssociations_; }
    // The server of the route that opened the page and the task another
    // screen asked for, as the main window hands them over.
    void setIncoming(std::optional<QUuid> serverID, std::optional<AIOpsTaskLaunch> task);
    const std::optional<QUuid>& incomingServerID() const { return incomingServerID_; }
    const std::optional<AIOpsTaskLaunch>& incomingTask() const { return incomingTask_; }
    // The reason of the last refused decision, as its alert showed it.
    const QString& lastFailure() const { return lastFailure_; }

private:
    void openElevationSheet(const QUuid& proposalID);

    AIApprovalDecisions& decisions_;
    AIApprovalTimeSources sources_;
    QPointer<AIApprovalCenter> center_;
    QPointer<ContentUnavailableView> workspaceState_;
    QPointer<QAbstractButton> openCenter_;
    QPointer<AIActionElevationSheet> sheet_;
    QPointer<QMessageBox> alert_;
    QString lastFailure_;
    QPointer<QVBoxLayout> column_;
    QPointer<QAbstractButton> manageAssociations_;
    std::function<void()> onManageAssociations_;
    std::optional<QUuid> incomingServerID_;
    std::optional<AIOpsTaskLaunch> incomingTask_;
};

} // namespace tw
