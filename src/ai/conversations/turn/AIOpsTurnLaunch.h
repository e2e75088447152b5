#pragma once

// Everything one model turn needs, fixed when the conversation store accepts
// a prompt. The turn's steps read it and never go back to the store for
// these values; only the turn's own copy of the profile may receive a tool
// verification for this turn.

#include "ai/actions/AIOperationPermission.h"
#include "ai/conversations/turn/AIOpsTurnRecords.h"
#include "ai/models/AIModelConfiguration.h"
#include "ai/ops/model/AIOpsModelValues.h"
#include "ai/reads/AIDataRedactor.h"
#include "ai/scope/AIDeviceCatalogEntry.h"
#include "ai/scope/AIDeviceSelection.h"
#include "ai/scope/AIOpsTask.h"
#include "ai/scope/AIReadGrant.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <vector>

namespace tw {

struct AIOpsTurnLaunch {
    AIModelConfiguration profile;
    QUuid turnID;
    QUuid sessionID;
    // The turn reads the selected devices by itself (automatic reads).
    bool wantsDeviceReads = false;
    // An approved access request, the session's live grant or a follow-up's.
    bool hasAuthorizedGrant = false;
    AIReadGrant grant;
    // The question, or the receipts of an action follow-up.
    QString prompt;
    std::optional<AIOpsActionFollowup> followup;
    // The prompt was held for access approval and is already recorded.
    bool resumesHeldPrompt = false;
    QString replyID;
    std::optional<AIDeviceSelection> selection;
    // The session's tier when the prompt was sent; fixed for the turn.
    AIOperationPermission permission = AIOperationPermission::ask;
    bool isReadOnlyRecheck = false;
    std::optional<QUuid> readOnlyTaskID;
    std::vector<AIWireMessage> history;
    // The selected devices; empty when none is selected.
    std::vector<AIDeviceCatalogEntry> entries;
    QString connectionInfo;
    std::optional<AIOpsTask> task;
    AIOpsTaskKind taskKind = AIOpsTaskKind::investigation;
    std::optional<AIOpsTaskAcceptancePolicy> acceptancePolicy;
    std::optional<QString> excerpt;
};

// The redactor of a turn: the model key and the other secrets the program
// holds for the turn (a remembered sudo password, the connection's secret)
// as literal secrets, besides the pattern rules. Empty texts are ignored.
AIDataRedactor aiOpsTurnRedactor(const QString& apiKey, const QStringList& heldSecrets = {});

} // namespace tw
