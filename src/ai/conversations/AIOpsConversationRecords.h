#pragma once

// The assistant's conversations as they are kept in memory and in the
// history file: one AIOpsConversationSession per conversation, with the facts
// about its messages (AIOpsMessageMetadata), the device reads of its turns
// (AIOpsReadEvidence) and the model profile that produced each reply
// (AIReplyModelBinding).
//
// JSON form: one object per record, keyed by the field names; dates are
// seconds since 2001-01-01 UTC, UUIDs upper-case text (either case read);
// optional fields are left out when absent and read as absent when missing
// or null; unknown keys are ignored; a missing required key or a value of the
// wrong type fails the whole record. An absent optional list or map is kept
// apart from an empty one.
//
// Plain values, usable on any thread. makeEmpty and displayName read the
// application language.

#include "ai/actions/AIActionRecord.h"
#include "ai/llm/LLMMessage.h"
#include "ai/models/AIModelConfiguration.h"
#include "ai/ops/turn/AIOpsTurnValues.h"
#include "ai/reads/AIDeviceReadResult.h"
#include "ai/reads/AIDockerLiveSample.h"
#include "ai/scope/AIAssetID.h"
#include "ai/scope/AIDeviceSelection.h"
#include "ai/scope/AIOpsTask.h"
#include "foundation/Date.h"
#include "foundation/Json.h"

#include <QString>
#include <QStringView>
#include <QUuid>

#include <map>
#include <optional>
#include <vector>

namespace tw {

// Facts about one message of a conversation.
struct AIOpsMessageMetadata {
    Date createdAt;
    bool interrupted = false; // the reply stopped before it was complete
    bool retryableFailure = false; // a failed request the user can send again
    std::optional<bool> includedSelectedExcerpt; // absent when not recorded

    friend bool operator==(const AIOpsMessageMetadata&, const AIOpsMessageMetadata&) = default;
};

// One device read made during a turn.
struct AIOpsReadEvidence {
    QUuid id;
    QUuid turnID;
    QString tool; // the read tool's wire name
    AIDeviceReadResult result;
    std::optional<QString> assistantMessageID;

    friend bool operator==(const AIOpsReadEvidence&, const AIOpsReadEvidence&) = default;
};

// The model profile that produced one assistant reply.
struct AIReplyModelBinding {
    QUuid profileID;
    QString provider; // a provider's raw id, or any other text
    QString model;
    QString endpointHost; // "未知端点" when the endpoint has no host
    // The reply comes from the program's own connection information, not
    // from the model (the local identity reply, a capability answer, the
    // notice of an unfinished turn).
    bool localConnectionInfo = false;

    // The stored host text of an endpoint without a host.
    static QString unknownEndpointHost() { return QStringLiteral("未知端点"); }

    // The binding of a reply made with `configuration`: its id, provider and
    // model, and the host of its endpoint (or the unknown-endpoint text).
    static AIReplyModelBinding make(const AIModelConfiguration& configuration, bool localConnectionInfo = false);

    // The model begins with "tarnwick-" and the host is an official gateway
    // host (exact text).
    bool isOfficialModel() const;
    // Official: the official model's name in the language of its first use.
    // Otherwise the provider's display name (or the provider text when it
    // names no provider), " · " and the model.
    QString displayName() const;
    // One line on the connection used, the tooltip of the label.
    QString connectionSummary() const;
    // The model-facing statement of the turn's connection.
    QString identityInstructions() const;
    // The Markdown reply that introduces the assistant.
    QString identityReply() const;

    friend bool operator==(const AIReplyModelBinding&, const AIReplyModelBinding&) = default;
};

// One conversation of the assistant.
struct AIOpsConversationSession {
    QUuid id;
    QString title;
    Date updatedAt;
    std::optional<QUuid> modelProfileID;
    // Keyed by the id of an assistant message.
    std::optional<std::map<QString, AIReplyModelBinding>> replyModels;
    std::optional<AIDeviceSelection> selection;
    std::vector<AIAssetReference> resources;
    std::optional<AIDockerLiveSample> legacyLiveSample;
    std::optional<bool> titleManuallyEdited;
    std::optional<QString> selectedExcerpt;
    QString draft;
    std::vector<LLMMessage> messages;
    std::vector<AIOpsReadEvidence> evidence;
    std::optional<AIOpsTurnOutcome> outcome;
    bool contentTruncated = false;
    // Keyed by a message id.
    std::optional<std::map<QString, AIOpsMessageMetadata>> messageMetadata;
    std::optional<std::vector<AIOpsTask>> tasks;

    // A new conversation: the title "新对话" in the application language,
    // updated now, no messages, resources or evidence, an empty draft, every
    // optional field absent.
    static AIOpsConversationSession makeEmpty(const QUuid& id);

    // The stored form of one session, and back (DecodingError).
    Json jsonObject() const;
    static AIOpsConversationSession fromJson(const Json& object, const std::string& path = {});

    friend bool operator==(const AIOpsConversationSession&, const AIOpsConversationSession&) = default;
};

// Whether the prompt asks which model the assistant is: lower-cased, without
// white space and the marks "，" "," "。" "." "!" "！" "?" "？", it is exactly
// one of the known phrases.
bool isModelIdentityQuestion(QStringView prompt);

namespace json {

template <>
struct Codec<AIOpsMessageMetadata> : RecordCodec<AIOpsMessageMetadata> {
    static auto fields()
    {
        return std::tuple{field("createdAt", &AIOpsMessageMetadata::createdAt),
                          field("interrupted", &AIOpsMessageMetadata::interrupted),
                          field("retryableFailure", &AIOpsMessageMetadata::retryableFailure),
                          field("includedSelectedExcerpt", &AIOpsMessageMetadata::includedSelectedExcerpt)};
    }
};

// The read result in its stored form (the action records' form: sorted
// members, the sample time as seconds since 2001).
template <>
struct Codec<AIOpsReadEvidence> : RecordCodec<AIOpsReadEvidence> {
    static auto fields()
    {
        return std::tuple{field("id", &AIOpsReadEvidence::id), field("turnID", &AIOpsReadEvidence::turnID),
                          field("tool", &AIOpsReadEvidence::tool),
                          field<AIActionStoredReadResultCodec>("result", &AIOpsReadEvidence::result),
                          field("assistantMessageID", &AIOpsReadEvidence::assistantMessageID)};
    }
};

template <>
struct Codec<AIReplyModelBinding> : RecordCodec<AIReplyModelBinding> {
    static auto fields()
    {
        return std::tuple{field("profileID", &AIReplyModelBinding::profileID),
                          field("provider", &AIReplyModelBinding::provider),
                          field("model", &AIReplyModelBinding::model),
                          field("endpointHost", &AIReplyModelBinding::endpointHost),
                          field("localConnectionInfo", &AIReplyModelBinding::localConnectionInfo)};
    }
};

// A map keyed by message id, stored as a JSON object.
template <class T>
struct Codec<std::map<QString, T>> {
    static std::map<QString, T> decode(const Json& j, const std::string& path)
    {
        if (!j.is_object())
            throw DecodingError(path, "expected an object, found " + typeName(j));
        std::map<QString, T> out;
        for (auto it = j.begin(); it != j.end(); ++it)
            out.emplace(QString::fromStdString(it.key()), Codec<T>::decode(it.value(), joinPath(path, it.key())));
        return out;
    }
    static Json encode(const std::map<QString, T>& v)
    {
        Json out = Json::object();
        for (const auto& [key, item] : v)
            out[key.toStdString()] = Codec<T>::encode(item);
        return out;
    }
};

// The turn outcome's own form ("status", the three counts, the rest when present).
template <>
struct Codec<AIOpsTurnOutcome> {
    static AIOpsTurnOutcome decode(const Json& j, const std::string& path);
    static Json encode(const AIOpsTurnOutcome& outcome);
};

template <>
struct Codec<AIOpsConversationSession> : RecordCodec<AIOpsConversationSession> {
    static auto fields()
    {
        using S = AIOpsConversationSession;
        return std::tuple{field("id", &S::id),
                          field("title", &S::title),
                          field("updatedAt", &S::updatedAt),
                          field("modelProfileID", &S::modelProfileID),
                          field("replyModels", &S::replyModels),
                          field("selection", &S::selection),
                          field("resources", &S::resources),
                          field("legacyLiveSample", &S::legacyLiveSample),
                          field("titleManuallyEdited", &S::titleManuallyEdited),
                          field("selectedExcerpt", &S::selectedExcerpt),
                          field("draft", &S::draft),
                          field("messages", &S::messages),
                          field("evidence", &S::evidence),
                          field("outcome", &S::outcome),
                          field("contentTruncated", &S::contentTruncated),
                          field("messageMetadata", &S::messageMetadata),
                          field("tasks", &S::tasks)};
    }
};

} // namespace json
} // namespace tw
