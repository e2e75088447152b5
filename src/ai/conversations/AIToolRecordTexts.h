#pragma once

// What the tool records of a conversation say, without widgets: the short
// labels of a tool and of where its call stands, every text of one step
// (target, source and sample time, truncation note, the receipt with its
// command, exit code, output and JSON), the count line of a group of steps,
// and the grouping of a conversation's records by the reply their turn
// produced. All of it is recomputed from the record whenever it is drawn;
// nothing here keeps state.
//
// Texts are looked up in the application language with the Chinese text as
// key, except six state labels that are shown exactly as written.

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/llm/LLMMessage.h"
#include "ai/reads/AIDeviceReadResult.h"
#include "ai/scope/AIAssetID.h"

#include <QLocale>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tw {

struct AIToolRecordLabels {
    AIToolRecordLabels() = delete;

    // The label of a tool's wire name (exact, case-sensitive match with the
    // seventeen known tools); any other name is its own label, unchanged.
    static QString toolLabel(const QString& tool);
    // Where the call stands: "命令已拒绝" for a refused command text, the
    // payload's "state" when it is one of the action states (or "unknown",
    // "failed"), otherwise the collection (an observation from the cache
    // says so).
    static QString stateLabel(const AIDeviceReadResult& result);
};

// The texts of one step, derived from its record.
struct AIExecutionStepContent {
    QString toolLabel;
    QString stateLabel;
    // "terminal" for "ssh_exec", otherwise "wrench.and.screwdriver".
    QString symbol;

    // The device's title from the owner, or "本轮授权设备目录" (the device
    // listing) / "未记录设备目标" when the record names no asset.
    QString target;
    std::optional<AIAssetID> assetID; // set: the step offers to open the source
    QString sourceLine;               // "来源：ssh"
    QString sampleTime;               // the sample time, or "未记录采样时间"
    std::optional<QString> truncationNote;

    // The payload's "command" (an empty one counts); when present the
    // details read "命令与结果" and the body shows the command's output.
    std::optional<QString> command;
    QString detailsLabel;
    // The payload's "detail", "stdout", "stderr" when they are strings of at
    // least one character, and "exitCode" when it is a number; for a refused
    // command text the detail is the refusal's reason in the user's language
    // (and the body's first line).
    std::optional<QString> detail;
    std::optional<QString> standardOutput;
    std::optional<QString> standardError;
    std::optional<double> exitCode;
    // "退出码：0" or "工具回执".
    QString receiptHeader;
    // The result as its one-line JSON (members sorted, ISO-8601 dates): what
    // the receipt's copy button copies. None when it cannot be written; the
    // whole result part is then left out.
    std::optional<QString> compactResult;
    // The same, indented; none when it cannot be written.
    std::optional<QString> prettyResult;

    // The lines of the receipt's body, in order (a text with line breaks is
    // one entry), each marked whether it is a label in the secondary colour.
    struct BodyText {
        QString text;
        bool secondary = false;
        friend bool operator==(const BodyText&, const BodyText&) = default;
    };
    std::vector<BodyText> body;

    using TargetTitle = std::function<QString(const AIAssetID&)>;
    // `locale` writes the sample time and the exit code.
    static AIExecutionStepContent make(const AIOpsReadEvidence& record, const TargetTitle& targetTitle,
                                       const QLocale& locale = QLocale());
};

// A conversation's records sorted by the assistant reply they belong to.
struct AIOpsReadEvidenceGroups {
    // Keyed by the id of an assistant message; each list in stored order.
    std::map<QString, std::vector<AIOpsReadEvidence>> byReply;
    // Records without a reply in the conversation (none named, or the id of
    // a user message or of no message), in stored order.
    std::vector<AIOpsReadEvidence> unassociated;

    static AIOpsReadEvidenceGroups grouped(const std::vector<AIOpsReadEvidence>& evidence,
                                           const std::vector<LLMMessage>& messages);

    // "%lld 次工具调用", or "历史工具记录 · %lld 次调用" for the history group.
    static QString countLine(qsizetype count, bool isUnassociatedHistory);
    // The note that opens the history group.
    static QString historyNote();
    // The summary's help text.
    static QString summaryHelp();
};

} // namespace tw
