#pragma once

// A conversation as its owner hands it to the cloud export: plain values
// copied out of the local store (or the guest files), in conversation order.
// The export decides which texts pass through the caller's redaction.

#include "ai/llm/LLMMessage.h"
#include "cloud/CloudSyncRecords.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "foundation/Date.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace tw {

// Text in, text out; cannot fail. Applied to titles, message texts, evidence
// and audit summaries and resource display names.
using AICloudRedaction = std::function<QString(const QString&)>;

struct AICloudMessageSource {
    // The reasoning is never exported.
    LLMMessage message;
    // Absent when the store has no creation time for the message.
    std::optional<Date> createdAt;
    QString status;
    // The model that wrote an assistant reply.
    std::optional<CloudReplyModel> model;
};

struct AICloudEvidenceSource {
    // The assistant message the evidence belongs to.
    std::optional<QString> assistantMessageID;
    CloudEvidence evidence;
};

struct AICloudAuditSource {
    std::optional<QString> assistantMessageID;
    CloudAudit audit;
};

struct AICloudConversationSource {
    QString id;
    QString title;
    bool titleManuallyEdited = false;
    Date updatedAt;
    std::vector<AICloudMessageSource> messages;
    std::vector<CloudResource> resources;
    std::vector<AICloudEvidenceSource> evidence;
    std::vector<AICloudAuditSource> audits;
};

// The record and the evidence and audits that named no assistant message of
// the conversation (handed back, never dropped or put into the record).
struct AICloudConversationExport {
    VaultConversationPayload payload;
    std::vector<CloudEvidence> detachedEvidence;
    std::vector<CloudAudit> detachedAudits;
};

} // namespace tw
