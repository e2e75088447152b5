// The workspace's composer area: the notices above the composer, sending
// the draft (through the excerpt's consent when one is attached), the
// attachment and its import, the excerpt, the read-scope consent and the
// remembered sudo password.

#include "ai/workspace/AIAssistantWorkspaceModel.h"

#include "ai/actions/AIActionExecutor.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/UnicodeText.h"

namespace tw {

namespace {

// An absent reason is not a budget stop, and the match is exact, so any other reason yields no
// budget notice.
bool isBudgetReason(const std::optional<QString>& reason)
{
    static const QStringList codes{QStringLiteral("context_budget"), QStringLiteral("result_budget"),
                                   QStringLiteral("tool_budget"), QStringLiteral("round_budget"),
                                   QStringLiteral("deadline")};
    return reason && codes.contains(*reason);
}

} // namespace

// True only when model settings exist, no account callback was supplied and the active model is
// the official one. The lambda runs last, so the configuration is read only once the first two
// hold. A callback that is present but answers false does not count as blocked: sendDraft() then
// opens the sign-in instead.
bool AIAssistantWorkspaceModel::officialSendBlocked() const
{
    return in_.modelSettings && !in_.officialAccountReady && [&] {
        const std::optional<AIModelConfiguration> active = in_.modelSettings->activeConfiguration();
        return active && TarnwickOfficialModel::isOfficialEndpoint(*active);
    }();
}

// The order of the checks is the order of the returned lines. Several notices can hold at once;
// only the model-setup and official-account lines exclude each other. Without a store the list is
// empty, even when no model is configured.
std::vector<AIAssistantTurnNotice> AIAssistantWorkspaceModel::turnNotices() const
{
    using Kind = AIAssistantTurnNotice::Kind;
    std::vector<AIAssistantTurnNotice> notices;
    const AIOpsConversationStore* store = in_.operations;
    if (!store)
        return notices;
    const std::optional<QUuid> current = currentSessionID();
    const AIOpsConversationSession* selected = store->selectedSession();
    const std::optional<AIOpsTurnOutcome> outcome = selected ? selected->outcome : std::nullopt;

    if (current)
        if (std::optional<QString> notice = store->toolNotice(*current))
            notices.push_back({Kind::info, *notice, true});
    // Only errors of the history kind appear here, whichever conversation is on screen; a
    // conversation's own error is added further down.
    if (store->lastError() && store->lastErrorKind() == AIOpsConversationStore::ErrorKind::history)
        notices.push_back({Kind::error, *store->lastError(), false});
    if (!in_.modelSettings || !in_.modelSettings->activeConfiguration())
        notices.push_back({Kind::modelSetup, localized("配置模型后即可开始对话。"), false});
    else if (officialSendBlocked())
        notices.push_back({Kind::error,
                           localized("Tarnwick 官方 AI 需要登录个人账号，本机暂不提供账号登录；请在模型设置中选择其他模型。"),
                           false});
    if (current && store->shortenedContextSessions().contains(*current))
        notices.push_back({Kind::info, localized("模型上下文仅使用最近记录；完整本地历史保留。"), false});
    if (outcome && isBudgetReason(outcome->reason))
        notices.push_back({Kind::info, localized("本轮达到读取或上下文上限；问题已保留，可缩小范围后继续。"), false});
    if (store->isWorking() && !isCurrentSessionWorking())
        notices.push_back({Kind::info, localized("另一会话正在生成；可编辑草稿，完成后发送。"), false});
    // Read before the failed-turn check because a specific error replaces the general line. A
    // failed turn with a stored error shows just that error; a failed turn without one shows the
    // "上一轮未完成" text.
    const std::optional<QString> sessionError = current ? store->error(*current) : std::nullopt;
    if (current && outcome && outcome->status == AIOpsTurnOutcome::Status::failed && !sessionError)
        notices.push_back({Kind::info, localized("上一轮未完成；已收到的内容与问题草稿保留，可编辑后重新发送。"), false});
    if (outcome && outcome->status == AIOpsTurnOutcome::Status::cancelled)
        notices.push_back({Kind::info, localized("模型生成已停止；已提交的远端操作以实际回执为准。"), false});
    if (sessionError)
        notices.push_back({Kind::error, *sessionError, true});
    // The store's pending request may belong to another conversation, so the ids must match before
    // this one offers the confirmation.
    if (store->pendingAccess() && current && store->pendingAccess()->sessionID == *current)
        notices.push_back({Kind::accessRequest, localized("本轮需要读取设备数据；问题已保留。"), false});
    // Two empty optionals compare equal, so without the test of current this would show when no
    // conversation is on screen and none needs a device.
    if (current && store->deviceRequiredSessionID() == current)
        notices.push_back({Kind::info, localized("请在输入组件中选择设备；原问题和草稿已保留。"), false});
    return notices;
}

bool AIAssistantWorkspaceModel::hasExcerpt() const
{
    const AIOpsConversationSession* selected = in_.operations ? in_.operations->selectedSession() : nullptr;
    return selected && selected->selectedExcerpt && !selected->selectedExcerpt->isEmpty();
}

// Ends in one of three ways: nothing is sent, the draft goes straight to the store, or a preview
// is set up and confirmExcerpt() does the sending later.
void AIAssistantWorkspaceModel::sendDraft()
{
    // Must stay first: the code below dereferences the model settings and the store with no null
    // check of its own.
    if (!canSend())
        return;
    const std::optional<AIModelConfiguration> active = in_.modelSettings->activeConfiguration();
    if (active && TarnwickOfficialModel::isOfficialEndpoint(*active)) {
        // Without an account store the official gateway is never asked
        // unsigned: the send stops here and the notice says why.
        if (!in_.officialAccountReady)
            return;
        // Asked again on each attempt. The draft is not touched here, so the user can send the
        // same text after signing in.
        if (!in_.officialAccountReady()) {
            setShowsSignIn(true);
            return;
        }
    }
    const AIOpsConversationSession* selected = in_.operations->selectedSession();
    const QString excerpt = selected && selected->selectedExcerpt ? *selected->selectedExcerpt : QString();
    // An excerpt of blanks alone needs no consent and is not passed on, although hasExcerpt()
    // reports it as present because that tests for emptiness without trimming.
    if (trimmedUnicodeWhiteSpace(excerpt).isEmpty()) {
        in_.operations->send(draftText());
        return;
    }
    const std::optional<QUuid> current = currentSessionID();
    if (!current)
        return;
    // The store keeps the question and the excerpt as its redactor leaves
    // them (a save in the background masks them): the sheet takes its copy
    // in that form, and the composer shows it, so that the two still agree
    // when the save lands while the sheet is open.
    const AIDataRedactor& redactor = in_.operations->redactor();
    const QString prompt = redactor.redact(draftText());
    const QString shownExcerpt = redactor.redact(excerpt);
    if (prompt != draftText())
        in_.operations->setDraft(prompt);
    if (shownExcerpt != excerpt)
        in_.operations->setSelectedExcerpt(shownExcerpt);
    // The preview records everything the consent depends on: conversation, device selection, model
    // fingerprint and both texts. confirmExcerpt() compares each with the state at that moment.
    setPendingExcerpt(ExcerptPreview{*current, selected->selection, activeFingerprint(), prompt, shownExcerpt});
}

// Drops the attachment record and the excerpt text together. An empty excerpt counts as none both
// in hasExcerpt() and when sending.
void AIAssistantWorkspaceModel::removeAttachment()
{
    if (const std::optional<QUuid> current = currentSessionID())
        attachments_.remove(*current);
    if (in_.operations)
        in_.operations->setSelectedExcerpt(QString());
}

std::optional<AIAttachment> AIAssistantWorkspaceModel::composerAttachment() const
{
    if (viewingLegacy_ || viewingOldText_)
        return std::nullopt;
    return attachments_.excerptAttachment(currentSessionID(),
                                          in_.operations ? in_.operations->selectedSession() : nullptr);
}

std::optional<QUuid> AIAssistantWorkspaceModel::attachmentTarget()
{
    if (!in_.operations || viewingLegacy_ || viewedOldTextSession())
        return std::nullopt;
    if (const std::optional<QUuid> current = currentSessionID())
        return current;
    // Nothing on screen yet: the file starts the conversation, as a typed
    // question would.
    const std::optional<QUuid> made = in_.operations->newSession();
    if (!made) {
        setUIError(in_.operations->creationError().value_or(localized("无法新建对话，文件未附加。")));
        return std::nullopt;
    }
    // Consents still open were asked before this conversation existed, so they are dropped before
    // the signals make the view redraw.
    previewAccess_.reset();
    pendingExcerpt_.reset();
    Q_EMIT messagesChanged();
    notify();
    return made;
}

void AIAssistantWorkspaceModel::attachmentImportEnded(const QUuid& startedFor,
                                                      std::optional<AIAttachment> attachment,
                                                      std::exception_ptr failure)
{
    // Both the conversation the import started for and the one now on screen are passed, since the
    // user may have switched while the file was read. The result can carry an error, an excerpt or
    // neither.
    const AIExcerptAttachments::ImportOutcome outcome =
        attachments_.importEnded(startedFor, currentSessionID(), std::move(attachment), std::move(failure));
    if (outcome.error)
        setUIError(outcome.error);
    if (outcome.excerpt && in_.operations)
        in_.operations->setSelectedExcerpt(*outcome.excerpt);
    notify();
}

void AIAssistantWorkspaceModel::forgetAuthentication()
{
    if (const std::optional<QUuid> current = currentSessionID(); current && in_.actionExecutor)
        in_.actionExecutor->forgetAuthentication(*current);
}

QString AIAssistantWorkspaceModel::excerptText() const
{
    const AIOpsConversationSession* selected = in_.operations ? in_.operations->selectedSession() : nullptr;
    return selected && selected->selectedExcerpt ? *selected->selectedExcerpt : QString();
}

void AIAssistantWorkspaceModel::setExcerptText(const QString& text)
{
    if (in_.operations)
        in_.operations->setSelectedExcerpt(text);
}

void AIAssistantWorkspaceModel::clearExcerpt()
{
    setExcerptText(QString());
}

void AIAssistantWorkspaceModel::confirmExcerpt(bool attach)
{
    // Copied because the member is reset before the send, which still needs the prompt and text.
    const std::optional<ExcerptPreview> preview = pendingExcerpt_;
    // Every mismatch ends here: the preview is discarded, nothing is sent, and the user has to
    // start again from the composer.
    const auto refuse = [this] {
        pendingExcerpt_.reset();
        setUIError(localized("问题、模型或设备范围已变化，请重新确认。"));
    };
    if (!preview || !in_.operations)
        return refuse();
    const std::optional<QUuid> current = currentSessionID();
    if (!current || preview->sessionID != *current)
        return refuse();
    const AIOpsConversationSession* selected = in_.operations->selectedSession();
    const std::optional<AIDeviceSelection> selection = selected ? selected->selection : std::nullopt;
    if (preview->selection != selection)
        return refuse();
    // Changing the active model while the sheet is open makes the fingerprints differ, so consent
    // given for one model is not used for another.
    if (preview->fingerprint != activeFingerprint())
        return refuse();
    // Compared as the redactor leaves them: a save that masked the
    // composer after the sheet took its copy changed nothing the user sees.
    const AIDataRedactor& redactor = in_.operations->redactor();
    // The stored prompt is already redacted and so, normally, is the draft. The match therefore
    // relies on redacting a second time leaving the text unchanged.
    if (preview->prompt != redactor.redact(draftText()))
        return refuse();
    // Checked even when the user chose to send without the excerpt, so an edited or removed
    // excerpt refuses both choices.
    if (!selected || !selected->selectedExcerpt || redactor.redact(*selected->selectedExcerpt) != preview->text)
        return refuse();
    // Cleared before sending, so a second confirmation finds no preview and is refused instead of
    // sending the question twice.
    pendingExcerpt_.reset();
    notify();
    // Declining the attachment still sends the question, just without the excerpt.
    in_.operations->send(preview->prompt, attach ? std::optional<QString>(preview->text) : std::nullopt);
}

void AIAssistantWorkspaceModel::authorizeAccess(const AIOpsConversationStore::AccessRequest& request)
{
    if (!in_.operations)
        return;
    try {
        // Approval has to succeed before the question is sent again. If it throws, the sheet
        // closes, the alert shows the reason and nothing is sent.
        in_.operations->approveAccess(request.id);
    } catch (const std::exception& error) {
        previewAccess_.reset();
        setUIError(userMessageOf(error));
        return;
    }
    previewAccess_.reset();
    notify();
    // Sends the prompt held in the request, not the composer's current draft, which may have been
    // edited since.
    in_.operations->send(request.prompt);
}

} // namespace tw
