/*
 * Turns one action record, two enable flags and a point in time into the texts and button states
 * of an approval card. make() fills the model from top to bottom: the proposal's names and command
 * first, then the receipt if there is one, and last the action row, chosen by the approval stage.
 * The static helpers supply the single texts, and names and model-written text pass through
 * visibleText before they are shown. The command is built before its warnings and refusal, because
 * both are derived from it.
 */
#include "ai/approvals/AIActionApprovalCardModel.h"

#include "ai/actions/AIActionCommand.h"
#include "ai/actions/AICommandTextRefusal.h"
#include "ai/approvals/AIVisibleCommandText.h"
#include "ai/llm/LLMTextHelpers.h"
#include "foundation/AppLanguage.h"
#include "foundation/Json.h"
#include "foundation/VisibleText.h"

#include <QLocale>

#include <algorithm>

namespace tw {

namespace {

// The time of day in the current locale's standard form with seconds, no
// zone.
QString timeWithSeconds(const Date& date)
{
    // The long format carries the zone as "t". Removing it can leave a space behind, which
    // trimmed() drops: "HH:mm:ss t" becomes "HH:mm:ss".
    QString format = QLocale().timeFormat(QLocale::LongFormat);
    format.remove(QLatin1Char('t'));
    return QLocale().toString(date.toDateTime().toLocalTime().time(), format.trimmed());
}

} // namespace

QString AIActionApprovalCardModel::commandText(const AIActionProposal& proposal)
{
    return displayedShellCommand(proposal);
}

std::optional<QString> AIActionApprovalCardModel::refusalOf(const AIActionProposal& proposal)
{
    // The command is built only to see whether it throws; the result is dropped. A text refusal
    // yields its message, while a device scope error yields none, just as a command that builds
    // does.
    try {
        shellCommand(proposal);
    } catch (const AICommandTextRefusal& refusal) {
        return refusal.userMessage();
    } catch (const AIDeviceScopeError&) {
    }
    return std::nullopt;
}

// Gives the names raw, without markers; shownDeviceName is the form for display.
QString AIActionApprovalCardModel::deviceName(const AIActionProposal& proposal)
{
    if (proposal.ownerName == proposal.targetName)
        return proposal.targetName;
    return proposal.ownerName + QStringLiteral(" / ") + proposal.targetName;
}

QString AIActionApprovalCardModel::shownDeviceName(const AIActionProposal& proposal)
{
    const VisibleTextOptions oneRow{.markLineFeeds = true};
    // The raw names are compared, not the marked ones, so two names that differ only in an
    // invisible character are both shown.
    if (proposal.ownerName == proposal.targetName)
        return visibleText(proposal.targetName, oneRow);
    return visibleText(proposal.ownerName, oneRow) + QStringLiteral(" / ") + visibleText(proposal.targetName, oneRow);
}

QString AIActionApprovalCardModel::shownModelText(const QString& text)
{
    // The default options are used here, unlike for names, so line feeds stay line breaks and are
    // not marked.
    return visibleText(text);
}

QString AIActionApprovalCardModel::verificationNote(AIAction action)
{
    // Any action other than an SSH command gets the service and container wording, so a new kind
    // of action would fall under it too.
    if (action == AIAction::executeSSHCommand)
        return localized("验证：保留真实退出码和输出；原始目标仍须后续只读检查。恢复：本操作没有通用自动回滚，请核对备份与人工接管方案。");
    return localized("验证：执行后重新读取服务或容器状态；运行正常不能单独证明业务恢复。恢复：无通用自动回滚，可通过原生面板或终端接管。");
}

AIActionApprovalCardModel AIActionApprovalCardModel::make(const AIActionRecord& record, bool approvalEnabled,
                                                          bool reconciliationEnabled, const Date& now,
                                                          const AIVisibleCommandText::Coverage& coverage)
{
    const AIActionProposal& proposal = record.proposal;
    AIActionApprovalCardModel model;
    // Fixed once from `now`; the switch at the end reads this status, so the row and the status
    // label agree on whether the proposal has expired.
    model.status = approvalStatus(record, now);
    // The tw:: prefix is needed because the plain name would find the model's own member; the same
    // goes for impactText below.
    model.title = tw::title(proposal.action);
    model.symbol = proposal.action == AIAction::executeSSHCommand ? QStringLiteral("terminal")
                                                                  : QStringLiteral("arrow.clockwise");
    model.titleLine = shownDeviceName(proposal);
    model.stableID = visibleText(proposal.target.stableID(), {.markLineFeeds = true});
    model.reason = shownModelText(proposal.reason);
    // The exact text the executor will send (empty when it cannot be built),
    // so a restart shows its command too.
    model.command = commandText(proposal);
    // `command` has been assigned just above, so it holds a value here even if that is empty text.
    // The visible form is made in both cases, so the view gets a non-null pointer.
    model.visibleCommand =
        std::make_shared<const AIVisibleCommandText>(AIVisibleCommandText::make(*model.command, coverage));
    if (!model.command->isEmpty()) {
        model.characterWarnings = model.visibleCommand->warningTexts();
        model.characterCheckRequired = model.visibleCommand->needsCharacterCheck();
        // A character the coverage does not draw counts as a refusal, and primaryButtonEnabled()
        // then stays false whatever the user ticks.
        if (const auto& undrawn = model.visibleCommand->undrawnCharacter())
            model.commandRefusal = undrawn->userMessage();
    } else {
        // With no command there are no characters to check, so the only question left is why it
        // could not be built.
        model.commandRefusal = refusalOf(proposal);
    }
    if (proposal.commandImpact)
        model.expectedImpact = localized("预期影响：") + shownModelText(*proposal.commandImpact);
    model.impactText = tw::impactText(proposal.action);
    model.verification = verificationNote(proposal.action);
    model.identityText = localized("连接指纹：%@", {proposal.connectionFingerprint}) + QLatin1Char('\n') +
                         localized("摘要：") + proposal.digest();
    try {
        model.precheckText = decodeUTF8Repairing(proposal.precheck.encodedJSON());
    } catch (const EncodingError&) {
        // Left out; the fingerprint and digest still show.
    }

    if (record.receipt) {
        const AIActionReceipt& receipt = *record.receipt;
        model.receiptDetail = receipt.detail;
        // The truncation note hangs on the exit line: without an exit code it is not shown, and an
        // absent flag counts as not truncated.
        if (receipt.exitCode) {
            QString line = localized("退出码：%@", {QString::number(*receipt.exitCode)});
            if (receipt.outputTruncated.value_or(false))
                line += localized(" · 输出被截断");
            model.exitLine = line;
        }
        // Presence decides, not content: a run that returned empty standard output still shows the
        // output area. Empty error output, by contrast, leaves errorOutput unset below.
        model.showsOutput = receipt.standardOutput.has_value() || receipt.errorOutput.has_value();
        model.standardOutput = receipt.standardOutput.value_or(QString());
        if (receipt.errorOutput && !receipt.errorOutput->isEmpty())
            model.errorOutput = *receipt.errorOutput;
        // A failed run with neither exit status nor output never passed the
        // check before sending: the host did not receive the command.
        if (receipt.state == AIActionState::commandFailed && !receipt.exitCode && !model.showsOutput)
            model.notSentNote = localized("命令未发送到主机，目标未被改动。");
    }
    // Read from the record's state and not from the receipt, so the note can show before there is
    // any receipt.
    model.showsSudoNote = record.state == AIActionState::requiresLocalElevation;

    switch (model.status.stage) {
    case AIApprovalStage::awaitingApproval:
        model.actionRow = ActionRow::approval;
        model.validUntilText = localized("有效至 %@", {timeWithSeconds(proposal.expiresAt)});
        // The flag drives both fields, so a disabled button comes with the note that the target or
        // authorization has changed.
        model.primaryEnabled = approvalEnabled;
        model.showsChangedNote = !approvalEnabled;
        break;
    case AIApprovalStage::awaitingElevation:
        model.actionRow = ActionRow::elevation;
        model.primaryEnabled = approvalEnabled;
        model.showsChangedNote = !approvalEnabled;
        break;
    case AIApprovalStage::settled:
        // Expiry is tested first and wins over an unknown outcome. A settled record that is
        // neither keeps the default empty row.
        if (model.status.isExpired)
            model.actionRow = ActionRow::expired;
        else if (record.state == AIActionState::outcomeUnknown)
            model.actionRow = reconciliationEnabled && proposal.action != AIAction::executeSSHCommand
                                  ? ActionRow::recheckButton
                                  : ActionRow::recheckHint;
        break;
    }
    return model;
}

} // namespace tw
