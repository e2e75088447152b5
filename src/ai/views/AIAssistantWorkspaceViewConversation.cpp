// The assistant page's conversation column: the message list with its
// leading group of an earlier investigation's evidence and its footer (the
// older chat's Docker sample, the note on cut-off records, the latest
// task's card), and below it the composer with the approval reminder and
// the turn notices, or the read-only bar of an older record.

#include "ai/views/AIAssistantWorkspaceView.h"

#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/views/AIAssistantComposer.h"
#include "ai/views/AIAssistantMessageList.h"
#include "ai/views/AIAttachmentChip.h"
#include "ai/views/AIInlineApprovalReminder.h"
#include "ai/views/AIOpsReadEvidenceList.h"
#include "ai/views/AIOpsTaskCard.h"
#include "ai/views/AIOpsToolEvidenceList.h"
#include "design/TW.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/Uuid.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QShortcut>
#include <QVBoxLayout>

namespace tw {

namespace {

// The caution colour of warning lines, in both appearances.
const DynamicColor& cautionColor()
{
    // Built on the first call and shared by reference after that, so the colour does not depend on
    // the order in which static objects of different source files are set up.
    static const DynamicColor color(srgb(0xB7791F), srgb(0xF0B54A));
    return color;
}

// Shared by the truncation note, the read-only bar's text and the plain turn notices. Word wrap
// lets a long sentence grow downwards instead of forcing the column to be wider.
StyledLabel* noticeLabel(const QString& text, const DynamicColor& color, QWidget* parent)
{
    auto* label = new StyledLabel(text, TextStyle::caption, color, parent);
    label->setWordWrap(true);
    return label;
}

} // namespace

// Builds the widgets that the refresh methods later fill, show or hide. It has to run before
// refreshMessages, refreshFooter and refreshBottomArea, because these use messageArea_, footer_
// and composerArea_ without a null check.
void AIAssistantWorkspaceView::buildConversationColumn(QBoxLayout* row)
{
    auto* column = new QWidget(this);
    column->setObjectName(QStringLiteral("ai-conversation-column"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The callbacks below capture this raw pointer instead of the view's own handle, so the model
    // has to outlive the widgets that keep those callbacks.
    AIAssistantWorkspaceModel* m = model_.get();
    auto* list = new AIAssistantMessageList(column);
    list->setTargetTitle(
        [m](const AIAssetID& id) { return m->messageTargetTitle(id.kind(), id.stableID()); });
    list->setOnOpenSource([m](const AIAssetID& id) { m->openSource(id.kind(), id.stableID()); });
    // Each group of the conversation's tool records is a summary row that
    // opens into its steps; the list keeps one per group, so open groups
    // stay open while records arrive.
    list->setEvidenceRowFactory({
        .make = [](const AIMessageListEvidenceInputs& inputs) -> std::unique_ptr<AIPaintedRow> {
            return std::make_unique<AIOpsReadEvidenceList>(
                inputs.evidence, inputs.isUnassociatedHistory,
                AIToolRecordActions{inputs.targetTitle, inputs.onOpenSource, inputs.onInspect});
        },
        .update = [](AIPaintedRow& summary, const AIMessageListEvidenceInputs& inputs) {
            AIOpsReadEvidenceList::update(summary, inputs.evidence, inputs.isUnassociatedHistory,
                                          AIToolRecordActions{inputs.targetTitle, inputs.onOpenSource, inputs.onInspect});
        },
    });
    // Kept under a more general type than the list itself, which is why messageList() and the
    // refresh methods get the list back with qobject_cast.
    messageArea_ = list;
    messageArea_->setObjectName(QStringLiteral("ai-message-area"));
    // Stretch 1 gives the list the spare height. The bottom area is added later without stretch,
    // so it takes just the height its content asks for.
    layout->addWidget(messageArea_, 1);
    // The footer under the last turn: the Docker sample kept from the older
    // chat (read-only), the note on cut-off records and the card of the
    // conversation's latest task, in that order. One widget for the list's
    // footer slot; hidden while it has nothing to show.
    footer_ = new QWidget(list);
    footer_->setObjectName(QStringLiteral("ai-conversation-footer"));
    footerLayout_ = new QVBoxLayout(footer_);
    footerLayout_->setContentsMargins(0, 0, 0, 0);
    footerLayout_->setSpacing(8);
    // The one lasting child of the footer. The Docker sample is inserted at index 0, above it, and
    // the task card is appended below it; those two come and go, while this label is merely shown
    // or hidden.
    truncationNote_ = noticeLabel(localized("较早记录已截断。"), TW::inkSecondary(), footer_);
    truncationNote_->setObjectName(QStringLiteral("ai-truncation-note"));
    footerLayout_->addWidget(truncationNote_);
    list->setFooter(footer_);
    // Starts hidden because nothing has been loaded yet. refreshFooter shows it once there is a
    // sample, a truncation note or a task.
    footer_->hide();

    auto* bottom = new QWidget(column);
    bottomHolder_ = new QVBoxLayout(bottom);
    bottomHolder_->setContentsMargins(24, 4, 24, 12);
    bottomHolder_->setSpacing(8);

    composerArea_ = new QWidget(bottom);
    composerArea_->setObjectName(QStringLiteral("ai-composer-area"));
    composerArea_->setMaximumWidth(860);
    auto* composerLayout = new QVBoxLayout(composerArea_);
    composerLayout->setContentsMargins(0, 0, 0, 0);
    composerLayout->setSpacing(8);
    // Without the decisions service there is nothing to approve, so no reminder is made.
    // refreshBottomArea therefore tests reminder_ before it passes on records.
    if (services_.decisions) {
        // The cards come from makeCard, as they do in the approval center, so a decision made in
        // either place runs through the same handlers.
        reminder_ = new AIInlineApprovalReminder(
            [this](const AIActionRecord& record, QWidget* holder) { return makeCard(record, holder); },
            [m] { m->openApprovalCenter(); }, services_.timeSources, composerArea_);
        reminder_->setObjectName(QStringLiteral("ai-inline-approvals"));
        composerLayout->addWidget(reminder_);
    }
    // The notices get a holder of their own, so refreshNotices can empty that layout completely
    // without touching the reminder above it or the composer below it.
    auto* noticeHolder = new QWidget(composerArea_);
    notices_ = new QVBoxLayout(noticeHolder);
    notices_->setContentsMargins(0, 0, 0, 0);
    notices_->setSpacing(4);
    composerLayout->addWidget(noticeHolder);
    // The composer reports what the user did and the model takes the change. The new state comes
    // back to the composer through the setters in refreshBottomArea, so the two directions stay
    // apart.
    AIAssistantComposer::Actions actions;
    actions.onDraftChanged = [m](const QString& text) { m->setDraftText(text); };
    actions.onPermissionChanged = [m](AIOperationPermission permission) {
        m->inputs().operations->setPermission(permission);
    };
    // This and the excerpt and attachment actions below only set state in the model. The sheet or
    // file picker itself is opened by refreshSheets and refreshConsentSheets when they find that
    // state.
    actions.onSelectResources = [m] { m->setShowResources(true); };
    actions.onRemoveResource = [m](const AIAssetReference& reference) { m->removeResource(reference.assetID()); };
    actions.onExcerpt = [m] { m->setShowExcerpt(true); };
    // Photo and file share one import path. The value set here decides which name filters
    // openFilePicker offers.
    actions.onAttachPhoto = [m] { m->setAttachmentImport(AIAssistantWorkspaceModel::AttachmentImport::photo); };
    actions.onAttachFile = [m] { m->setAttachmentImport(AIAssistantWorkspaceModel::AttachmentImport::file); };
    actions.onRemoveAttachment = [m] { m->removeAttachment(); };
    actions.onSend = [m] { m->sendDraft(); };
    actions.onStop = [m] { m->inputs().operations->stop(); };
    actions.onForgetAuthentication = [m] { m->forgetAuthentication(); };
    actions.onOpenModelSettings = [m] {
        // The settings callback is optional and is looked up at the click, so a button without one
        // does nothing.
        if (m->inputs().onOpenSettings)
            m->inputs().onOpenSettings();
    };
    // No member keeps this pointer. composer() finds the widget again by its type below
    // composerArea_, so it must stay a descendant of that widget.
    auto* composer = new AIAssistantComposer(m->inputs().modelSettings, std::move(actions), composerArea_);
    composer->setObjectName(QStringLiteral("ai-composer"));
    composer->setPlaceholder(localized("描述你想检查或处理的问题…"));
    composer->setResourceTitle([m](const AIAssetReference& reference) { return m->resourceTitle(reference); });
    composer->setResourceStatus([m](const AIAssetReference& reference) { return m->resourceStatus(reference.assetID()); });
    // The workspace's own Ctrl+. (focus inside the workspace) stands in for
    // the composer's window-wide one. That one loses its key rather than
    // being disabled: the composer enables it while a turn runs, and two
    // enabled Ctrl+. would be ambiguous, so neither would stop the turn.
    if (QShortcut* stop = composer->stopShortcut())
        stop->setKey(QKeySequence());
    composerLayout->addWidget(composer);
    // At most 860 points wide, centred in the column.
    auto* centred = new QHBoxLayout();
    centred->setContentsMargins(0, 0, 0, 0);
    centred->addStretch(1);
    // The weight of 1000 against 1 on each side gives the composer nearly the whole row until its
    // maximum width stops it. In a column 800 wide, 752 remain inside the margins and the composer
    // gets about 750. In one 1248 wide, 1200 remain, the composer stops at 860 and each side takes
    // 170.
    centred->addWidget(composerArea_, 1000);
    centred->addStretch(1);
    composerArea_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bottomHolder_->addLayout(centred);

    // Stands in the place of the composer for older records. Both are built once, and
    // refreshBottomArea shows exactly one of them.
    readOnlyBar_ = new QWidget(bottom);
    readOnlyBar_->setObjectName(QStringLiteral("ai-read-only-bar"));
    readOnlyBar_->setMaximumWidth(860);
    auto* barLayout = new QVBoxLayout(readOnlyBar_);
    // Kept as a member so that refreshOldTextSample can later insert a section between the draft
    // and the button.
    readOnlyLayout_ = barLayout;
    barLayout->setContentsMargins(0, 8, 0, 8);
    barLayout->setSpacing(8);
    readOnlyText_ = noticeLabel(QString(), TW::inkSecondary(), readOnlyBar_);
    readOnlyDraft_ = new StyledLabel(QString(), TextStyle::callout, TW::ink(), readOnlyBar_);
    readOnlyDraft_->setWordWrap(true);
    // The draft of an old record cannot be sent from here, but its text can still be selected and
    // copied into a new conversation.
    readOnlyDraft_->makeSelectable();
    auto* newButton = new TWPillButton(localized("新建对话"), {.role = TWPillRole::secondary, .compact = true});
    newButton->setObjectName(QStringLiteral("ai-read-only-new"));
    connect(newButton, &QAbstractButton::clicked, this, [m] { m->startNewConversation(); });
    barLayout->addWidget(readOnlyText_);
    barLayout->addWidget(readOnlyDraft_);
    // The button was made without a parent. Adding it to this layout, which is already installed
    // on readOnlyBar_, hands its ownership to the bar.
    barLayout->addWidget(newButton, 0, Qt::AlignLeft);
    bottomHolder_->addWidget(readOnlyBar_);
    layout->addWidget(bottom);
    row->addWidget(column, 1);
}

// Returns the texts from the last rebuild in refreshNotices. A change in the model shows up here
// after the next refresh, not at once.
QStringList AIAssistantWorkspaceView::noticeTexts() const
{
    return shownNotices_;
}

AIAssistantMessageList* AIAssistantWorkspaceView::messageList() const
{
    return qobject_cast<AIAssistantMessageList*>(messageArea_);
}

// Searches the children at each call and needs composerArea_ to exist, so it can be used only
// after the column was built.
AIAssistantComposer* AIAssistantWorkspaceView::composer() const
{
    return composerArea_->findChild<AIAssistantComposer*>();
}

// Hands the whole visible conversation to the list in one pass, then brings the leading evidence
// group and the footer up to date, since both depend on which record is on screen.
void AIAssistantWorkspaceView::refreshMessages()
{
    auto* list = qobject_cast<AIAssistantMessageList*>(messageArea_);
    const std::optional<QUuid> id = model_->currentSessionID();
    // The key comes before the messages, so the list knows the conversation before its content
    // arrives. A conversation that has no ID yet uses the fixed key "new".
    list->setSessionKey(id ? uuidText(*id) : QStringLiteral("new"));
    list->setMessages(model_->displayedMessages());
    list->setStreaming(model_->isCurrentSessionWorking());
    const AIOpsConversationSession* selected = model_->inputs().operations->selectedSession();
    const bool assistant = !model_->viewingLegacy() && !model_->viewingOldText();
    // A session can still be selected in the operations store while an older record is on screen.
    // Passing an empty map here, and an empty evidence list below, keeps that session's data from
    // appearing under the older record. An assistant session without stored reply models also gets
    // the empty map.
    list->setReplyModels(assistant && selected && selected->replyModels ? *selected->replyModels
                                                                        : std::map<QString, AIReplyModelBinding>());
    list->setEvidence(assistant && selected ? selected->evidence : std::vector<AIOpsReadEvidence>());
    refreshHistoricalEvidence();
    refreshFooter();
}

// Keeps the list's leading group in step with the older investigation. The group is rebuilt as a
// whole when the evidence differs from the copy kept here; otherwise it is left alone, so a group
// the user opened stays open.
void AIAssistantWorkspaceView::refreshHistoricalEvidence()
{
    auto* list = qobject_cast<AIAssistantMessageList*>(messageArea_);
    AIOpsAgentWorkspaceStore* agent = model_->inputs().agentWorkspace;
    if (!model_->viewingLegacy() || !agent) {
        // The leading slot is cleared just when this method filled it before, so ordinary
        // conversations do not reset it at each refresh.
        if (historicalEvidence_)
            list->setLeading(nullptr); // deletes it
        // Because the pointer is cleared, coming back to the same investigation later fails the
        // comparison below and builds a new group, even if its evidence has not changed.
        historicalEvidence_ = nullptr;
        shownHistoricalEvidence_.clear();
        return;
    }
    const std::vector<AIOpsToolEvidence>& evidence = agent->evidence();
    // The pointer is tested as well as the content. With zero records the empty evidence would
    // equal the empty copy, and the first visit would return without building the group that says
    // 0.
    if (historicalEvidence_ && evidence == shownHistoricalEvidence_)
        return;
    // Another investigation (or its evidence grew): a new group, collapsed,
    // with the count in its title; archived cards inside.
    shownHistoricalEvidence_ = evidence;
    AIAssistantWorkspaceModel* model = model_.get();
    QWidget* cards = makeToolEvidenceListWidget(
        evidence, true, [model](const AIAssetID& id) { model->openSource(id.kind(), id.stableID()); });
    cards->setObjectName(QStringLiteral("ai-historical-evidence-list"));
    auto* section = AIDisclosureSection::titled(
        localized("历史工具证据 · %lld 条", {static_cast<long long>(evidence.size())}), cards);
    section->setObjectName(QStringLiteral("ai-historical-evidence"));
    list->setLeading(section); // deletes the earlier group
    historicalEvidence_ = section;
}

// Takes the caller's pointer by reference and clears it at once, although the widget itself lives
// on until the event loop deletes it. A null pointer is accepted, so callers need not check
// whether there is anything to retire.
template <class Widget>
void AIAssistantWorkspaceView::retireFooterWidget(QPointer<Widget>& widget)
{
    // Deleted later: the change may come from the widget's own click (a
    // re-check that starts a turn), which is still being handled.
    if (!widget)
        return;
    // Deletion comes later, so the widget leaves the layout and is hidden now. Otherwise the old
    // card and its replacement would both be visible until then.
    footerLayout_->removeWidget(widget);
    widget->hide();
    widget->deleteLater();
    // From here on the caller sees no widget and can store a new one in the same member. The
    // pending deletion concerns the old object alone.
    widget = nullptr;
}

// Updates the three footer parts separately, each with its own test for change, and then decides
// from the same three values whether the footer is shown at all.
void AIAssistantWorkspaceView::refreshFooter()
{
    AIAssistantWorkspaceModel& m = *model_;
    const AIDockerLiveSample* sample = m.legacyLiveSample();
    // A sample with the same ID keeps its section, and with it the open or closed state. Without a
    // sample this branch runs at each refresh, which costs little because retiring a null pointer
    // returns immediately.
    if (!sample || sample->id != shownSampleID_) {
        retireFooterWidget(dockerSample_);
        // The null ID stands for no sample, so the same sample is built afresh when its
        // conversation is opened again.
        shownSampleID_ = sample ? sample->id : QUuid();
        if (sample) {
            // Collapsed at first; its text is shown as sampled and never
            // attached to a prompt.
            auto* content = new QWidget(footer_);
            auto* column = new QVBoxLayout(content);
            column->setContentsMargins(0, 6, 0, 0);
            column->setSpacing(6);
            column->addWidget(aiTextLabel(sample->text, TextStyle::caption, {.monospaced = true, .selectable = true}, content));
            column->addWidget(aiTextLabel(localized("未恢复旧附件发送授权；如需更新，描述要检查的容器并确认读取范围。"),
                                          TextStyle::caption, {.color = TW::inkSecondary()}, content));
            auto* section = AIDisclosureSection::titled(
                localized("历史 Docker 采样 · 仅供阅读 · ")
                    + QLocale().toString(sample->sampledAt.toDateTime().toLocalTime(), QLocale::ShortFormat),
                content, footer_);
            section->setObjectName(QStringLiteral("ai-legacy-docker-sample"));
            dockerSample_ = section;
            // Index 0 puts the section above the truncation note, whatever else is in the footer
            // at that moment.
            footerLayout_->insertWidget(0, section);
        }
    }
    const bool truncated = m.showsTruncationNote();
    truncationNote_->setVisible(truncated);
    const AIOpsTask* task = m.conversationTask();
    const bool working = m.isCurrentSessionWorking();
    if (!task) {
        retireFooterWidget(taskCard_);
    } else if (taskCard_ && taskCard_->row().task().id == task->id) {
        // The same task as it moves on: the card keeps its open evidence.
        if (!(taskCard_->row().task() == *task))
            taskCard_->setTask(*task);
        // The working state is compared apart from the task, because the conversation can start or
        // stop working while the task's record stays equal.
        if (taskCard_->row().isWorking() != working)
            taskCard_->setWorking(working);
    } else {
        // Another task (or another conversation): a new card, its evidence
        // closed.
        retireFooterWidget(taskCard_);
        AIAssistantWorkspaceModel* model = &m;
        // The ID is copied for the button's callback. The task pointer belongs to the model and
        // may no longer be valid when the user clicks.
        const QUuid taskID = task->id;
        auto* card = new AIOpsTaskCard(
            *task, working, [model, taskID] { model->recheckTask(taskID); },
            [model](const AIAssetID& id) { model->openSource(id.kind(), id.stableID()); }, false, footer_);
        card->setObjectName(QStringLiteral("ai-task-card"));
        taskCard_ = card;
        footerLayout_->addWidget(card);
    }
    const bool shows = sample || truncated || task != nullptr;
    // isHidden tells whether this widget itself was hidden, whereas isVisible would also be false
    // while a parent is off screen. If the footer is hidden and has something to show, both sides
    // are true and it is shown; if it is hidden with nothing to show, they differ and no call is
    // made.
    if (footer_->isHidden() == shows)
        footer_->setVisible(shows);
}

// Chooses between the composer and the read-only bar and fills the one on screen. Old text records
// and legacy investigations are both read-only, with the old text record tested first.
void AIAssistantWorkspaceView::refreshBottomArea()
{
    AIAssistantWorkspaceModel& m = *model_;
    // A local copy. The pointer to it that goes to refreshOldTextSample below is valid just for
    // that call and must not be stored.
    const std::optional<AIConversationSession> old = m.viewedOldTextSession();
    const bool readOnly = old || m.viewingLegacy();
    composerArea_->setVisible(!readOnly);
    readOnlyBar_->setVisible(readOnly);
    if (old) {
        readOnlyText_->setText(localized("原会话仍可阅读；迁移成功前不恢复读取或发送权限。"));
        readOnlyDraft_->setText(localized("未发送草稿：") + old->draft);
        // The label always gets its prefix, so an empty draft has to be hidden or the prefix would
        // stand alone.
        readOnlyDraft_->setVisible(!old->draft.isEmpty());
    } else if (m.viewingLegacy()) {
        readOnlyText_->setText(localized("旧调查仅供阅读，授权不会恢复。"));
        readOnlyDraft_->setVisible(false);
    }
    // Also called without an old record, so that a sample section left from the previous record is
    // removed.
    refreshOldTextSample(old ? &*old : nullptr);
    // The reminder, notices and composer are left as they were while hidden. They are brought up
    // to date on the first refresh that shows the composer again.
    if (readOnly)
        return;
    if (reminder_ && services_.decisions)
        reminder_->setRecords(services_.decisions->records(), m.currentSessionID());
    refreshNotices();
    if (AIAssistantComposer* c = composer()) {
        c->setDraft(m.draftText());
        c->setResources(m.currentResources());
        c->setPermission(m.inputs().operations->permission());
        c->setWorking(m.isCurrentSessionWorking());
        c->setCanSend(m.canSend());
        c->setHasExcerpt(m.hasExcerpt());
        c->setAttachment(m.composerAttachment());
        c->refreshResources();
    }
}

// Shows the Docker sample of an old text record in the read-only bar. The bar's layout holds the
// text at 0, the draft at 1 and the button at 2, so the section goes in at 2 and moves the button
// to 3.
void AIAssistantWorkspaceView::refreshOldTextSample(const AIConversationSession* old)
{
    // Points into the caller's record. It is used during this call alone, and just the IDs are
    // kept in members for the next comparison.
    const AIDockerLiveSample* sample = old && old->lastLiveSample ? &*old->lastLiveSample : nullptr;
    const QUuid session = sample ? old->id : QUuid();
    const QUuid sampleID = sample ? sample->id : QUuid();
    // Session and sample must both match, so switching between two records rebuilds the section,
    // collapsed again, even if they carry the same sample. A repeated refresh of one record leaves
    // it open.
    if (oldTextSample_ && session == oldTextSampleSession_ && sampleID == oldTextSampleID_)
        return;
    if (oldTextSample_) {
        readOnlyLayout_->removeWidget(oldTextSample_);
        oldTextSample_->hide();
        oldTextSample_->deleteLater();
        oldTextSample_ = nullptr;
    }
    oldTextSampleSession_ = session;
    oldTextSampleID_ = sampleID;
    if (!sample)
        return;
    // Collapsed at first; the sample is shown as it was taken, to read only:
    // it is never attached to a prompt and grants nothing.
    auto* content = new QWidget(readOnlyBar_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 6, 0, 0);
    column->setSpacing(6);
    column->addWidget(aiTextLabel(sample->text, TextStyle::caption, {.monospaced = true, .selectable = true}, content));
    auto* section = AIDisclosureSection::titled(localized("历史 Docker 采样 · 只读"), content, readOnlyBar_);
    section->setObjectName(QStringLiteral("ai-old-text-docker-sample"));
    oldTextSample_ = section;
    // Below the draft, above "新建对话".
    readOnlyLayout_->insertWidget(readOnlyLayout_->indexOf(readOnlyDraft_) + 1, section);
    // Creating a child under a parent that is already on screen does not show it, so it is shown
    // explicitly.
    section->show();
}

void AIAssistantWorkspaceView::refreshNotices()
{
    const std::vector<AIAssistantTurnNotice> notices = model_->turnNotices();
    QStringList texts;
    for (const AIAssistantTurnNotice& n : notices)
        texts.append(n.text);
    // With the same texts in the same order the rows are left in place, so the frequent refreshes
    // do not discard a text selection or a button under the pointer.
    if (texts == shownNotices_)
        return;
    shownNotices_ = texts;
    while (QLayoutItem* item = notices_->takeAt(0)) {
        // takeAt gives up the layout item but leaves its widget alive, so the widget and the item
        // are deleted separately.
        delete item->widget();
        delete item;
    }
    AIAssistantWorkspaceModel* m = model_.get();
    for (const AIAssistantTurnNotice& n : notices) {
        QWidget* holder = notices_->parentWidget();
        switch (n.kind) {
        case AIAssistantTurnNotice::Kind::info:
        case AIAssistantTurnNotice::Kind::error: {
            // Info and error notices are built alike. They differ in colour and in object name.
            auto* label = noticeLabel(n.text, n.kind == AIAssistantTurnNotice::Kind::error ? cautionColor()
                                                                                            : TW::inkSecondary(),
                                       holder);
            label->setObjectName(n.kind == AIAssistantTurnNotice::Kind::error ? QStringLiteral("ai-notice-error")
                                                                              : QStringLiteral("ai-notice"));
            if (n.selectable)
                label->makeSelectable();
            notices_->addWidget(label);
            break;
        }
        case AIAssistantTurnNotice::Kind::modelSetup:
        case AIAssistantTurnNotice::Kind::accessRequest: {
            // Both remaining kinds are a text with one button at the right end. The setup flag
            // picks the text style, the caption, the object name and the click handler.
            auto* row = new QWidget(holder);
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(8);
            const bool setup = n.kind == AIAssistantTurnNotice::Kind::modelSetup;
            layout->addWidget(new StyledLabel(n.text, setup ? TextStyle::callout : TextStyle::caption, TW::ink(), row));
            layout->addStretch(1);
            auto* button = new TWPillButton(setup ? localized("模型设置") : localized("确认读取范围…"),
                                            {.role = TWPillRole::secondary, .compact = true});
            button->setObjectName(setup ? QStringLiteral("ai-notice-model-settings")
                                        : QStringLiteral("ai-notice-confirm-access"));
            if (setup) {
                connect(button, &QAbstractButton::clicked, this, [m] {
                    if (m->inputs().onOpenSettings)
                        m->inputs().onOpenSettings();
                });
            } else {
                button->setEnabled(!m->inputs().operations->isWorking());
                connect(button, &QAbstractButton::clicked, this, [m] {
                    // The click authorizes nothing. It puts the request that is pending at that
                    // moment into the model, and refreshConsentSheets opens the consent sheet from
                    // there.
                    m->setPreviewAccess(m->inputs().operations->pendingAccess());
                });
            }
            layout->addWidget(button);
            notices_->addWidget(row);
            break;
        }
        }
    }
}

// Null while the conversation has no task. A card that was retired but not yet deleted is not
// returned, because retireFooterWidget clears the pointer first.
AIOpsTaskCard* AIAssistantWorkspaceView::taskCard() const
{
    return taskCard_;
}

} // namespace tw
