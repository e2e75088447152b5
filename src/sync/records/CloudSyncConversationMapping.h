#pragma once

// A conversation of the assistant and its synced record, both ways, and the
// reading of the records' date texts. What travels: the identifier, title,
// title-edited flag and update time, and per message its identifier, role,
// text, creation time, completion status and, for an assistant reply, the
// model that wrote it. Reasoning, resources, evidence, audits, selections,
// drafts, tasks and outcomes stay on this computer. Synchronous, on the
// caller's thread.

#include "ai/conversations/AIOpsConversationRecords.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "foundation/Date.h"
#include "sync/records/AICloudConversationSource.h"

#include <QStringView>

#include <optional>

namespace tw {

// The session's record through AICloudExporter::exportConversations with
// `redact`; the detached evidence and audits are dropped. Statuses:
// "unknown" without metadata, "interrupted" when the metadata says so,
// "completed" otherwise. Passes on the export's errors.
VaultConversationPayload cloudSyncConversationPayload(const AIOpsConversationSession& session,
                                                      const AICloudRedaction& redact);

// The session a record stands for, or none when its id is no UUID. Messages
// with a role other than "user" and "assistant" are dropped; unreadable
// dates and reply-model identifiers drop only the metadata or reply model;
// an unreadable update time becomes now. Never throws.
std::optional<AIOpsConversationSession> cloudSyncSession(const VaultConversationPayload& payload);

// An RFC 3339 internet date-time with fractional seconds, else without;
// none for anything else.
std::optional<Date> parseCloudSyncDate(QStringView text);

} // namespace tw
