#pragma once

// The assistant's page in the main window: one conversation at a time with
// the history beside it (docked at 280 points from a width of 1020 points,
// a popover below), a toolbar row (the title with the first device, the
// history and approval toggles, new conversation and the menu of further
// actions), the message list, and below it the approval reminder, the turn
// notices and the composer, or a read-only bar for an older record.
//
// The view draws AIAssistantWorkspaceModel (ai/workspace), which holds the
// state, the derived values and every action; the view only measures its
// width, shows the pieces the model's state asks for (popovers, sheets, the
// one error alert "无法完成操作") and hands gestures back. The approval
// center's cards decide through the approval decisions the composition
// root hands in.
//
// The view's shortcuts act only while the focus is inside it, so a terminal
// elsewhere in the window receives its own keys.

#include "ai/approvals/AIApprovalDecisions.h"
#include "ai/approvals/AIApprovalTimeSources.h"
#include "ai/views/AIActionElevationSheet.h"
#include "ai/views/AIApprovalCenter.h"
#include "ai/views/AIApprovalViewParts.h"
#include "ai/workspace/AIAssistantWorkspaceModel.h"
#include "design/views/SheetControls.h"
#include "design/views/TWWidget.h"
#include "foundation/ScopedWork.h"

#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QAction;
class QBoxLayout;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMenu;
class QMessageBox;
class QShortcut;
class QVBoxLayout;

namespace tw {

class AIActionApprovalCard;
struct AIOpsToolEvidence;
class AIActionElevationSheet;
class AIApprovalCenter;
class AIAssistantComposer;
class AIAssistantMessageList;
class AIHistoryPanel;
class AIInlineApprovalReminder;
class AIOpsTaskCard;
class AIOpsTaskHistoryView;
class SheetDialog;
class StyledLabel;

class AIAssistantWorkspaceView : public TWWidget {
    Q_OBJECT
public:
    struct Services {
        // The approval center's decisions; none: no approval center.
        AIApprovalDecisions* decisions = nullptr;
        AIApprovalTimeSources timeSources;
        // Opens the personal account's sign-in (the official model's sheet).
        std::function<void()> onOfficialSignIn;
    };

    AIAssistantWorkspaceView(AIAssistantWorkspaceInputs inputs, Services services, QWidget* parent = nullptr);
    ~AIAssistantWorkspaceView() override;

    AIAssistantWorkspaceModel& model() const { return *model_; }

    // ---- Parts (tests and automation) ----
    QLabel* titleLabel() const { return title_; }
    QLabel* captionLabel() const { return caption_; }
    QAbstractButton* historyToggle() const { return historyToggle_; }
    QAbstractButton* approvalsToggle() const { return approvalsToggle_; }
    QAbstractButton* newConversationButton() const { return newConversation_; }
    QAbstractButton* menuButton() const { return menuButton_; }
    QMenu* sessionMenu() const { return menu_; }
    QAction* taskHistoryAction() const { return taskHistoryAction_; }
    QAction* manageAssociationsAction() const { return manageAssociationsAction_; }
    QAction* stopAction() const { return stopAction_; }
    // The submenu "开始排查任务" of the menu.
    QMenu* taskTemplateMenu() const { return taskTemplateMenu_; }
    // The docked column (shown only while docked) and the popovers.
    QWidget* historyDock() const { return historyDock_; }
    QFrame* historyPopover() const { return historyPopover_; }
    QFrame* approvalsPopover() const { return approvalsPopover_; }
    // The history panel where it is shown now (docked or in the popover).
    AIHistoryPanel* historyPanel() const;
    // The approval center while its popover is open.
    AIApprovalCenter* center() const { return center_; }
    // The reason of the last refused approval decision.
    const QString& lastFailure() const { return lastFailure_; }
    AIActionElevationSheet* elevationSheet() const { return elevationSheet_; }
    // The message list and the composer (once their pieces are built in).
    QWidget* messageArea() const { return messageArea_; }
    QWidget* composerArea() const { return composerArea_; }
    // The reminder of the conversation's open actions above the notices.
    AIInlineApprovalReminder* approvalReminder() const { return reminder_; }
    QWidget* readOnlyBar() const { return readOnlyBar_; }
    // The texts of the notices shown now, in order.
    QStringList noticeTexts() const;
    QMessageBox* alert() const { return alert_; }
    SheetDialog* resourcesSheet() const { return resourcesSheet_; }
    // The read-scope consent, the excerpt editor and the excerpt consent
    // while they are open.
    SheetDialog* accessSheet() const { return accessSheet_; }
    SheetDialog* excerptEditor() const { return excerptEditor_; }
    SheetDialog* excerptConsent() const { return excerptConsent_; }
    // The file picker of an attachment import while it is open.
    QDialog* filePicker() const { return filePicker_; }
    AIAssistantMessageList* messageList() const;
    // The message list's footer, the card of the conversation's latest task
    // in it (none without a task) and the task history while its sheet is
    // open.
    QWidget* conversationFooter() const { return footer_; }
    // The message list's leading group of an earlier agent investigation's
    // tool evidence ("历史工具证据 · N 条"); none otherwise.
    AIDisclosureSection* historicalEvidenceSection() const { return historicalEvidence_; }
    AIOpsTaskCard* taskCard() const;
    // The collapsed group of the Docker sample kept from the older chat.
    QWidget* legacyDockerSample() const { return dockerSample_; }
    // The read-only bar's collapsed group of the Docker sample a legacy text
    // conversation kept (none when it has none or another record is shown).
    QWidget* oldTextDockerSample() const { return oldTextSample_; }
    SheetDialog* taskHistorySheet() const { return taskHistorySheet_; }
    AIOpsTaskHistoryView* taskHistory() const;
    AIAssistantComposer* composer() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class ToolbarButton;

    void buildToolbar(QBoxLayout* column);
    void buildMenu();
    void buildConversationColumn(QBoxLayout* row);
    void refresh();
    void refreshMessages();
    void refreshHistoricalEvidence();
    void refreshFooter();
    template <class Widget>
    void retireFooterWidget(QPointer<Widget>& widget);
    void refreshHistory();
    void refreshNotices();
    void refreshBottomArea();
    // The read-only bar's Docker sample group of the legacy text
    // conversation on screen (none: no such conversation).
    void refreshOldTextSample(const AIConversationSession* old);
    void refreshSheets();
    void showHistoryPopover();
    void showApprovalsPopover();
    AIActionApprovalCard* makeCard(const AIActionRecord& record, QWidget* parent);
    void openElevationSheet(const QUuid& proposalID);
    void openResourcesSheet();
    void refreshConsentSheets();
    void openFilePicker();
    void importAttachment(const QString& path);
    void openTaskHistorySheet();

    std::unique_ptr<AIAssistantWorkspaceModel> model_;
    Services services_;

    QLabel* title_ = nullptr;
    QLabel* caption_ = nullptr;
    QWidget* titleBlock_ = nullptr;
    QAbstractButton* historyToggle_ = nullptr;
    QAbstractButton* approvalsToggle_ = nullptr;
    QAbstractButton* newConversation_ = nullptr;
    QAbstractButton* menuButton_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* taskHistoryAction_ = nullptr;
    QAction* manageAssociationsAction_ = nullptr;
    QAction* stopAction_ = nullptr;
    QMenu* taskTemplateMenu_ = nullptr;

    QWidget* historyDock_ = nullptr;
    QFrame* historyPopover_ = nullptr;
    QFrame* approvalsPopover_ = nullptr;
    AIHistoryPanel* dockedPanel_ = nullptr;
    AIHistoryPanel* popoverPanel_ = nullptr;
    QPointer<AIApprovalCenter> center_;
    QString lastFailure_;
    QPointer<AIActionElevationSheet> elevationSheet_;

    QWidget* messageArea_ = nullptr;
    QWidget* footer_ = nullptr;
    QVBoxLayout* footerLayout_ = nullptr;
    StyledLabel* truncationNote_ = nullptr;
    QPointer<QWidget> dockerSample_;
    QUuid shownSampleID_;
    QPointer<AIOpsTaskCard> taskCard_;
    // Owned by the message list once handed to it.
    QPointer<AIDisclosureSection> historicalEvidence_;
    std::vector<AIOpsToolEvidence> shownHistoricalEvidence_;
    QVBoxLayout* bottomHolder_ = nullptr;
    QWidget* composerArea_ = nullptr;
    QVBoxLayout* notices_ = nullptr;
    AIInlineApprovalReminder* reminder_ = nullptr;
    QWidget* readOnlyBar_ = nullptr;
    StyledLabel* readOnlyText_ = nullptr;
    StyledLabel* readOnlyDraft_ = nullptr;
    QVBoxLayout* readOnlyLayout_ = nullptr;
    QPointer<QWidget> oldTextSample_;
    // The legacy conversation and sample the group shows: a new group
    // (collapsed) when either changes.
    QUuid oldTextSampleSession_;
    QUuid oldTextSampleID_;
    QPointer<QMessageBox> alert_;
    QPointer<SheetDialog> resourcesSheet_;
    QPointer<SheetDialog> taskHistorySheet_;
    QPointer<SheetDialog> accessSheet_;
    QPointer<SheetDialog> excerptEditor_;
    QPointer<SheetDialog> excerptConsent_;
    QPointer<QDialog> filePicker_;
    QShortcut* stopShortcut_ = nullptr;
    QShortcut* newShortcut_ = nullptr;
    std::optional<QString> shownError_;
    QStringList shownNotices_;
    // The attachment being read; last, so that it ends before the members
    // its outcome touches.
    ScopedWork attachmentWork_{this};
};

} // namespace tw
