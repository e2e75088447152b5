#pragma once

// The assistant's screen without widgets: the state the screen keeps, the
// values it derives from that state and the stores, and every action its
// controls call. The workspace view (ai/views/AIAssistantWorkspaceView)
// draws it and hands the user's gestures back here; tests drive it directly.
//
// Three kinds of conversation can be on screen: an assistant conversation of
// the conversation store (the normal case, with composer and device scope),
// an older text conversation that could not be moved into the assistant's
// history (`viewingOldText`, read-only), or an earlier agent investigation
// (`viewingLegacy`, read-only). The two read-only modes never hold together;
// a legacy record never restores a read grant, a send permission or an
// attachment's consent.
//
// Presentation state only: conversations, tasks, grants and actions live in
// the stores, which the model observes; `changed()` tells the view to
// redraw, `messagesChanged()` only when the shown messages may differ (so a
// keystroke in the composer does not rebuild the message list).
//
// One error channel: `uiError`, shown by the view as the alert "无法完成操作"
// with the single button "好"; closing the alert clears it. Main thread only.

#include "ai/actions/AIActionRecord.h"
#include "ai/attachments/AIExcerptAttachments.h"
#include "ai/context/AIOpsAssetRoute.h"
#include "ai/conversations/AIConversationLegacyFile.h"
#include "ai/conversations/AIHistoryItems.h"
#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/AIOpsTaskTemplates.h"
#include "ai/history/AIOpsInvestigationRecord.h"
#include "ai/llm/LLMMessage.h"
#include "ai/scope/AIDeviceCatalogEntry.h"
#include "ai/scope/AIDeviceSelection.h"
#include "ai/scope/AIOpsTaskLaunch.h"
#include "ai/workspace/AIDeviceCatalogIndex.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tw {

class AIActionExecutor;
class AIActionRepository;
class AIConversationStore;
class AIDeviceCatalog;
class AIModelSettingsStore;
class AIOpsAgentWorkspaceStore;
class AIOpsCachedReadSource;
class SettingsStore;

// What the composition root hands the workspace; the workspace never
// replaces them. Every pointer outlives the model.
struct AIAssistantWorkspaceInputs {
    AIConversationStore* conversation = nullptr;       // the older text-chat store
    AIOpsAgentWorkspaceStore* agentWorkspace = nullptr; // earlier agent investigations
    AIOpsConversationStore* operations = nullptr;       // assistant conversations
    AIDeviceCatalog* catalog = nullptr;                 // the conversation store's device catalog
    AIActionRepository* actions = nullptr;              // may be null: no action features
    AIActionExecutor* actionExecutor = nullptr;         // may be null
    AIModelSettingsStore* modelSettings = nullptr;
    // The live directory, Proxmox, Linux and Docker stores as the assistant
    // reads them: servers, runtime statuses, cluster snapshots, pages.
    const AIOpsCachedReadSource* stores = nullptr;
    // The user defaults of the history pin.
    SettingsStore* defaults = nullptr;

    std::function<void(const AIOpsAssetRoute&)> onOpenSource;
    std::function<void()> onResourceSearch;
    std::function<void()> onManageAssociations;
    std::function<void()> onOpenSettings;
    // Whether the personal account is signed in and unlocked, which the
    // official model requires. Absent when the program has no account store:
    // the official model then cannot send at all (never unsigned).
    std::function<bool()> officialAccountReady;
    // The server of the route the assistant is opened on and the pending task
    // launch, read each time the view appears; absent: setIncoming alone.
    std::function<std::pair<std::optional<QUuid>, std::optional<AIOpsTaskLaunch>>()> incoming;
    // The clock of the catalog index; the wall clock when absent.
    AIDeviceCatalogIndex::Clock now;
};

// One line of the notices above the composer.
struct AIAssistantTurnNotice {
    enum class Kind {
        info,          // caption, secondary
        error,         // caption, caution colour
        modelSetup,    // "配置模型后即可开始对话。" with the settings link
        accessRequest, // "本轮需要读取设备数据；问题已保留。" with "确认读取范围…"
    };
    Kind kind = Kind::info;
    QString text;
    bool selectable = false;

    friend bool operator==(const AIAssistantTurnNotice&, const AIAssistantTurnNotice&) = default;
};

class AIAssistantWorkspaceModel : public QObject {
    Q_OBJECT
public:
    static inline const QString historyPinnedKey = QStringLiteral("com.tarnwick.ai.history.pinned");
    static constexpr double wideThreshold = 1020;
    static constexpr double compactThreshold = 700;
    static constexpr double dockedHistoryWidth = 280;
    static constexpr double initialWidth = 800;
    static constexpr qint64 taskHistoryPageSize = 32;

    enum class AttachmentImport { photo, file };

    // A prompt with a log excerpt waiting for the user's consent.
    struct ExcerptPreview {
        QUuid sessionID;
        std::optional<AIDeviceSelection> selection;
        std::optional<QString> fingerprint;
        QString prompt;
        QString text;
    };

    explicit AIAssistantWorkspaceModel(AIAssistantWorkspaceInputs inputs, QObject* parent = nullptr);
    ~AIAssistantWorkspaceModel() override;

    const AIAssistantWorkspaceInputs& inputs() const { return in_; }

    // ---- Incoming route and lifecycle ----
    // The server of the route that opened the assistant and the task another
    // screen asked for; while shown, a change of the key (the task's id,
    // else the server) takes them up again.
    void setIncoming(std::optional<QUuid> serverID, std::optional<AIOpsTaskLaunch> task);
    const std::optional<QUuid>& incomingServerID() const { return incomingServerID_; }
    const std::optional<AIOpsTaskLaunch>& incomingTask() const { return incomingTask_; }
    // The view came on screen: opens the legacy store's selected
    // conversation when the assistant has none selected, reloads the earlier
    // investigations and takes up the incoming server once.
    void appear();
    // The view left the screen: the next appear() takes the incoming server
    // up again.
    void disappear();
    bool isShown() const { return shown_; }

    // ---- View state ----
    bool showsSignIn() const { return showsSignIn_; }
    void setShowsSignIn(bool shown);
    double workspaceWidth() const { return workspaceWidth_; }
    void setWorkspaceWidth(double width);
    bool showApprovals() const { return showApprovals_; }
    void setShowApprovals(bool shown);
    bool showHistory() const { return showHistory_; }
    void setShowHistory(bool shown);
    bool savedHistoryPinned() const { return savedHistoryPinned_; }
    bool showTaskHistory() const { return showTaskHistory_; }
    void setShowTaskHistory(bool shown);
    bool showResources() const { return showResources_; }
    void setShowResources(bool shown);
    bool showExcerpt() const { return showExcerpt_; }
    void setShowExcerpt(bool shown);
    const std::optional<QUuid>& viewingOldText() const { return viewingOldText_; }
    bool viewingLegacy() const { return viewingLegacy_; }
    const std::optional<AIOpsConversationStore::AccessRequest>& previewAccess() const { return previewAccess_; }
    void setPreviewAccess(std::optional<AIOpsConversationStore::AccessRequest> request);
    const std::optional<ExcerptPreview>& pendingExcerpt() const { return pendingExcerpt_; }
    void setPendingExcerpt(std::optional<ExcerptPreview> preview);
    const std::optional<AIActionProposal>& elevation() const { return elevation_; }
    void setElevation(std::optional<AIActionProposal> proposal);
    const std::optional<QString>& uiError() const { return uiError_; }
    // Absent text leaves the alert hidden; closing the alert passes none.
    void setUIError(std::optional<QString> text);
    const std::optional<AttachmentImport>& attachmentImport() const { return attachmentImport_; }
    void setAttachmentImport(std::optional<AttachmentImport> kind);
    AIDeviceCatalogIndex& catalogIndex() { return catalogIndex_; }

    // ---- Derived values (computed on every read) ----
    std::optional<QUuid> currentSessionID() const;
    std::optional<AIConversationSession> viewedOldTextSession() const;
    QString currentTitle() const;
    std::vector<AIAssetReference> currentResources() const;
    std::vector<LLMMessage> displayedMessages() const;
    bool isCurrentSessionWorking() const;
    bool canSend() const;
    QString draftText() const;
    void setDraftText(const QString& text);
    // The entries of the conversation store's catalog; throws its error.
    QList<AIDeviceCatalogEntry> storeCatalogEntries() const;
    // Whether an assistant conversation is on screen (no legacy record).
    bool showsAssistantConversation() const;
    // The history panel is docked beside the conversation: at least 1020
    // points wide and shown or pinned.
    bool isHistoryDocked() const;
    bool isWide() const { return workspaceWidth_ >= wideThreshold; }
    bool isCompact() const { return workspaceWidth_ < compactThreshold; }
    // The toolbar's title width: 260 from 700 points, else width − 300
    // within 140…220.
    double titleWidth() const;
    // The history popover's width: width − 32 within 320…400.
    double historyPopoverWidth() const;
    // The caption under the title: the first resource's title and, with more,
    // " · 另 N 项"; empty without resources.
    QString titleCaption() const;
    // Pending approvals at `now`: proposed or waiting for local elevation,
    // not yet expired (an expiry equal to now has expired).
    int pendingApprovalCount(Date now) const;
    std::vector<AIActionRecord> approvalRecords() const;
    // The menu entries' enabling.
    bool canOpenTaskHistory() const;
    bool canStopAndRevoke() const;
    // "开始排查任务": puts the template's goal into the draft of the store's
    // selected conversation (made when none is) and records the task kind
    // and policy of its next prompt; a technical check without a fitting
    // target shows its refusal in the alert and records nothing.
    void startTaskTemplate(const AIOpsTaskTemplate& entry);

    // ---- Tasks ----
    // The task under the reply: the last task of the selected conversation
    // while an assistant conversation is on screen and the task belongs to
    // the latest exchange (a turn of it is running, or no question was asked
    // after the last reply its turns read for); none otherwise. Valid until
    // the store next changes.
    const AIOpsTask* conversationTask() const;
    // The Docker sample kept from the older chat of the selected
    // conversation, shown read-only under the reply (never sent), while an
    // assistant conversation is on screen; none otherwise.
    const AIDockerLiveSample* legacyLiveSample() const;
    // "较早记录已截断。" belongs under the reply (the selected conversation
    // lost older records) while an assistant conversation is on screen.
    bool showsTruncationNote() const;
    // The card's read-only re-check of the task on screen.
    void recheckTask(const QUuid& taskID);
    // One page (at most 32) of a conversation's archived tasks, read on the
    // store's writer thread; throws when the archive cannot be read.
    QCoro::Task<std::vector<AIOpsTask>> archivedTaskPage(QUuid sessionID, qint64 offset) const;

    // ---- Catalog index, titles and status lines ----
    std::optional<AIDeviceCatalogEntry> catalogEntry(const AIAssetID& id);
    QString resourceTitle(const AIAssetReference& reference);
    QString resourceStatus(const AIAssetID& id);
    QString messageTargetTitle(AIAssetKind kind, const QString& stableID);
    void removeResource(const AIAssetID& id);

    // ---- History ----
    std::vector<AIHistoryItem> historyItems();
    void openLegacyConversation(const AIConversationSession& legacy);
    void closeHistory();
    void openHistoryItem(const QUuid& id);
    void renameHistoryItem(const QUuid& id, const QString& title);
    void deleteHistoryItem(const QUuid& id);
    // The panel's pin control exists only on a wide window.
    bool offersHistoryPin() const { return isWide(); }
    void toggleHistoryPin();

    // ---- Toolbar ----
    void toggleHistory();
    void toggleApprovals();
    void openApprovalCenter();
    void startNewConversation();
    void stopAndRevoke();

    // ---- Device scope ----
    void takeUpIncomingServer();
    void applyDeviceSelection(const AIDeviceSelection& selection);
    void clearDeviceSelection();
    // The source of a task fact or of read evidence: its server's page, or
    // "来源已移除或当前目录不可用。" in the alert. True when a page opened.
    bool openSource(AIAssetKind kind, const QString& stableID);

    // ---- Composer area ----
    std::vector<AIAssistantTurnNotice> turnNotices() const;
    bool hasExcerpt() const;
    void sendDraft();
    void removeAttachment();
    // The conversation a chosen file is for: the one on screen; with none
    // on screen (a new conversation not made yet) one is made and selected,
    // so the file is never dropped silently. None, with the store's reason
    // in the alert, when no conversation can be made or a read-only record
    // is on screen.
    std::optional<QUuid> attachmentTarget();
    // The attachment chip of the conversation on screen (its imported file or
    // image while the excerpt is still that file's text, else the excerpt).
    std::optional<AIAttachment> composerAttachment() const;
    // An import started for `startedFor` ended: its text becomes that
    // conversation's excerpt when it is still on screen; a failure goes to
    // the alert.
    void attachmentImportEnded(const QUuid& startedFor, std::optional<AIAttachment> attachment,
                               std::exception_ptr failure);
    void forgetAuthentication();
    // The excerpt editor's text and its "清除".
    QString excerptText() const;
    void setExcerptText(const QString& text);
    void clearExcerpt();
    // The consent sheets' confirmations.
    void confirmExcerpt(bool attach);
    void authorizeAccess(const AIOpsConversationStore::AccessRequest& request);

Q_SIGNALS:
    // Any state or observed store changed; the view redraws what it shows.
    void changed();
    // The conversation on screen or its messages may have changed.
    void messagesChanged();
    // The history rows may have changed.
    void historyChanged();

private:
    void notify() { Q_EMIT changed(); }
    std::optional<QString> activeFingerprint() const;
    void modelSettingsChanged();
    std::optional<QList<AIDeviceCatalogEntry>> loadCatalogEntries() const;
    QString directorySignature() const;
    enum class Owner { assistant, legacyText, investigation };
    Owner ownerOf(const QUuid& id) const;
    void runKeyedTask();
    std::optional<QString> incomingKey() const;
    bool officialSendBlocked() const;

    AIAssistantWorkspaceInputs in_;
    std::optional<QUuid> incomingServerID_;
    std::optional<AIOpsTaskLaunch> incomingTask_;
    bool shown_ = false;
    // The key the keyed task last ran for in this appearance.
    std::optional<std::optional<QString>> ranKey_;
    std::optional<QString> lastFingerprint_;

    bool showsSignIn_ = false;
    double workspaceWidth_ = initialWidth;
    bool showApprovals_ = false;
    bool showHistory_ = false;
    bool savedHistoryPinned_ = false;
    bool showTaskHistory_ = false;
    bool showResources_ = false;
    bool showExcerpt_ = false;
    std::optional<QUuid> viewingOldText_;
    bool viewingLegacy_ = false;
    std::optional<AIOpsConversationStore::AccessRequest> previewAccess_;
    std::optional<ExcerptPreview> pendingExcerpt_;
    std::optional<AIActionProposal> elevation_;
    std::optional<QString> uiError_;
    std::optional<AttachmentImport> attachmentImport_;
    AIExcerptAttachments attachments_;
    AIDeviceCatalogIndex catalogIndex_;
};

} // namespace tw
