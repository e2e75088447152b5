#pragma once

// What an approval card shows of one action record at one moment, without
// widgets: the header, the proposal's identity, command and impact, the
// receipt of its run, and which buttons the action row offers. The card
// decides nothing; its creator hands in the two enable flags. Pure; built
// again whenever the record, the flags or the approval clock's time change.

#include "ai/actions/AIActionRecord.h"
#include "ai/actions/AIApprovalClock.h"
#include "ai/approvals/AIVisibleCommandText.h"
#include "foundation/Date.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tw {

struct AIActionApprovalCardModel {
    // The content of the action row.
    enum class ActionRow {
        // "有效至 <time>", reject and approve.
        approval,
        // Reject and the sudo elevation button.
        elevation,
        // The expiry text, no button.
        expired,
        // The read-only recheck button.
        recheckButton,
        // The hint that a new read-only check must be started by hand.
        recheckHint,
        empty,
    };

    // `coverage`: whether the command box's font draws a character (a
    // command with one it does not is refused); none counts every one drawn.
    static AIActionApprovalCardModel make(const AIActionRecord& record, bool approvalEnabled,
                                          bool reconciliationEnabled, const Date& now,
                                          const AIVisibleCommandText::Coverage& coverage = {});

    // The exact command the executor will send for the proposal; empty when
    // it cannot be built (a name or command that fails its check).
    static QString commandText(const AIActionProposal& proposal);
    // Why the command of the proposal cannot be built, when its text is
    // refused (a record stored before today's rules): the reason the card
    // shows in place of approving.
    static std::optional<QString> refusalOf(const AIActionProposal& proposal);
    // The target's name alone when it equals the owner's, else
    // "<owner> / <target>".
    static QString deviceName(const AIActionProposal& proposal);
    // The same as the views show it: each name on one row with every
    // character that draws nothing (a line feed too) as its marker
    // (foundation/VisibleText.h).
    static QString shownDeviceName(const AIActionProposal& proposal);
    // A text the model wrote (its reason, its impact) as the views show it:
    // its lines, every character that draws nothing as a marker, nothing
    // reordered.
    static QString shownModelText(const QString& text);
    // The verification and recovery note of an action.
    static QString verificationNote(AIAction action);

    AIApprovalStatus status;
    // Header: the action's title and symbol, the status label.
    QString title;
    QString symbol;
    // The names, the target's identifier and the model's reason as shown
    // (shownDeviceName, shownModelText): nothing in them draws invisibly.
    QString titleLine;
    QString stableID;
    QString reason;
    // The command box: the exact command (shown for every action; empty
    // text when it cannot be built). The box wraps it and is as high as its
    // wrapped rows (rows × 20 + 20 points, at least 42, at most 160; beyond
    // that it scrolls with a note of the rows out of view).
    std::optional<QString> command;
    // Why the command is refused (its box then stays empty, or holds a
    // character no font draws, and approving is not offered).
    std::optional<QString> commandRefusal;
    // The words of the command that can pass for something they are not,
    // one line each naming every suspect character
    // (AIVisibleCommandText::warningTexts); while there are any, approving
    // also waits for the user's tick that they checked them.
    QStringList characterWarnings;
    // Approving waits for the user's tick: a warning, or a character of the
    // command other than a Han, kana or Hangul letter beyond ASCII
    // (AIVisibleCommandText::needsCharacterCheck).
    bool characterCheckRequired = false;
    // The command as the box draws it (made once here; the box takes it).
    std::shared_ptr<const AIVisibleCommandText> visibleCommand;
    // "预期影响：" and the proposal's own impact as shown, when it has one.
    std::optional<QString> expectedImpact;
    // The action's generic impact text.
    QString impactText;
    QString verification;
    // Pre-execution identity: fingerprint and digest; the precheck's JSON
    // when it could be encoded.
    QString identityText;
    std::optional<QString> precheckText;

    // The receipt's rows (all absent without a receipt).
    std::optional<QString> receiptDetail;
    // Told when the run failed before anything reached the host.
    std::optional<QString> notSentNote;
    std::optional<QString> exitLine;
    bool showsOutput = false;
    QString standardOutput;
    // Non-empty error output; shown after "stderr:".
    std::optional<QString> errorOutput;

    bool showsSudoNote = false;

    ActionRow actionRow = ActionRow::empty;
    // "有效至 <time>" for the approval row.
    QString validUntilText;
    // Approve or elevation button enabled by the creator's flag (reject
    // always is).
    bool primaryEnabled = false;
    // The button as shown now: the flag, no refused command, every row of
    // the command seen and, when the characters must be checked, the user's
    // tick.
    bool primaryButtonEnabled(bool commandSeen, bool charactersConfirmed) const
    {
        return primaryEnabled && !commandRefusal && commandSeen && (!characterCheckRequired || charactersConfirmed);
    }
    // "目标或授权已变化；历史提案不能直接执行。" below the row.
    bool showsChangedNote = false;
};

} // namespace tw
