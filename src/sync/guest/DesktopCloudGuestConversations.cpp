// The conversation step of the guest snapshot: each conversation of the
// assistant's history ({"version": 2, "sessions": [...]}) or of the earlier
// chat history (a bare array) that can move becomes the conversation record
// the conversation export makes of it. Evidence never moves (it is counted);
// a conversation running a turn does not move; a device reference of no
// known server is dropped with an issue.

#include "ai/conversations/AIConversationLegacyFile.h"
#include "ai/conversations/AIOpsConversationRecords.h"
#include "foundation/Uuid.h"
#include "sync/guest/DesktopCloudGuestBuild.h"
#include "sync/records/AICloudExportError.h"
#include "sync/records/AICloudExporter.h"

#include <map>

namespace tw::DesktopCloudRepositoryAdapter::detail {

namespace {

// QUuid writes braces by default; the records get the bare 36-character form in lower case.
std::string lowerUuid(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toLower().toStdString();
}

// The map re-keyed by lower-cased keys (an absent map is empty), the check
// run before each entry; two keys equal but for letter case are
// AICloudExportError::duplicateIdentity.
template <class T>
std::map<QString, T> lowercasedKeys(const Build& build, const std::optional<std::map<QString, T>>& map)
{
    std::map<QString, T> out;
    if (!map)
        return out;
    for (const auto& [key, value] : *map) {
        build.checkRecord();
        // emplace leaves an existing entry alone and reports false, so "AB" and "ab" in one map
        // end in the throw instead of one silently winning.
        if (!out.emplace(key.toLower(), value).second)
            throw AICloudExportError(AICloudExportError::Case::duplicateIdentity);
    }
    return out;
}

// The references whose device belongs to a known server, as resources; one
// missingRelation issue for each one dropped.
std::vector<CloudResource> cloudResources(const Build& build, const std::vector<AIAssetReference>& references,
                                          Source source, qsizetype index, RecordOutcome& outcome)
{
    std::vector<CloudResource> resources;
    resources.reserve(references.size());
    for (const AIAssetReference& reference : references) {
        // A reference to an unknown device costs only itself: of three references with one
        // unknown, two become resources, one issue is added and the conversation still moves.
        const auto owner = build.input().resourceConnections.constFind(reference.assetID());
        if (owner == build.input().resourceConnections.constEnd()) {
            outcome.issues.push_back({source, index, Reason::missingRelation});
            continue;
        }
        resources.push_back({lowerUuid(*owner), rawValue(reference.kind()).toStdString(),
                             reference.stableID().toStdString(),
                             build.input().redactor.redact(reference.displayName()).toStdString()});
    }
    return resources;
}

// The base form for both histories. The reasoning is cleared on the copy, so it never enters the
// export, and the status stays "unknown" unless metadata says more.
AICloudMessageSource messageSource(const LLMMessage& message)
{
    AICloudMessageSource source;
    source.message = message;
    source.message.reasoning.clear();
    source.status = QStringLiteral("unknown");
    return source;
}

// What the assistant's history holds beyond the earlier form: the message
// metadata (creation time, interruption) and the reply-model bindings.
AICloudMessageSource messageSource(const LLMMessage& message, const std::map<QString, AIOpsMessageMetadata>& metadata,
                                   const std::map<QString, AIReplyModelBinding>& bindings)
{
    AICloudMessageSource source = messageSource(message);
    // The maps come from lowercasedKeys, so the message id must be lowered as well or the lookup
    // would miss. A message without metadata keeps the "unknown" status and gets no creation time
    // here.
    const QString key = message.id.toLower();
    if (const auto found = metadata.find(key); found != metadata.end()) {
        source.createdAt = found->second.createdAt;
        source.status = found->second.interrupted ? QStringLiteral("interrupted") : QStringLiteral("completed");
    }
    // Only assistant messages name a model. A binding with localConnectionInfo set is passed over
    // without an issue, and the reply goes without a model.
    if (message.role == LLMRole::assistant) {
        if (const auto found = bindings.find(key); found != bindings.end() && !found->second.localConnectionInfo) {
            const AIReplyModelBinding& binding = found->second;
            source.model = CloudReplyModel{lowerUuid(binding.profileID), binding.provider.toStdString(),
                                           binding.model.toStdString(), binding.endpointHost.toStdString()};
        }
    }
    return source;
}

// The export of one conversation source with the snapshot's redaction: the
// input's redactor, or nothing at all once the task is cancelled (the check
// after the export then ends the snapshot).
void exportSource(const Build& build, AICloudConversationSource source, RecordOutcome& outcome)
{
    const std::stop_token stop = build.stop();
    const AIDataRedactor& redactor = build.input().redactor;
    const auto redaction = [&stop, &redactor](const QString& text) -> QString {
        // Once a stop is requested the remaining texts come back empty, which ends the redaction
        // work quickly but makes the export worthless.
        if (stop.stop_requested())
            return {};
        return redactor.redact(text);
    };
    AICloudConversationExport exported = AICloudExporter::exportConversations(source, redaction);
    // A stop request is never withdrawn, so if any text above was blanked for it, this check sees
    // it too. It must stay between the export and the emplace, or a conversation with blanked
    // texts could become a payload.
    if (stop.stop_requested())
        throw EndingFailure{std::make_exception_ptr(CancellationError())};
    outcome.payload.emplace(std::move(exported.payload));
}

// Decodes one conversation, then rules it out if it is live, counts its evidence and exports the
// rest. The outcome gets a payload only when every step succeeds; otherwise issues explain why, or
// an EndingFailure leaves the function.
void operationsRecord(const Build& build, const Json& element, qsizetype index, RecordOutcome& outcome)
{
    constexpr Source source = Source::operations;
    std::optional<AIOpsConversationSession> session;
    try {
        // A non-object is thrown into the same handler as a failed decode, so both give one
        // invalidRecord issue at this index.
        if (!element.is_object())
            throw DecodingError({}, "a conversation is an object");
        session = json::decode<AIOpsConversationSession>(element);
    } catch (const std::exception&) {
        outcome.issues.push_back({source, index, Reason::invalidRecord});
        return;
    }
    // Checked before the evidence is counted, so a live conversation adds liveSession and nothing
    // else.
    if (build.input().activeSessionIDs.contains(session->id)) {
        outcome.issues.push_back({source, index, Reason::liveSession});
        return;
    }
    // Set before the export is tried, so the count stands even if the conversation then fails.
    // Three pieces of evidence give a count of 3 but a single localOnlyEvidence issue.
    outcome.excludedEvidence = qint64(session->evidence.size());
    if (outcome.excludedEvidence > 0)
        outcome.issues.push_back({source, index, Reason::localOnlyEvidence});
    try {
        // Exactly maximumMessages still passes. One more throws before any message is copied, and
        // the last handler below makes it an invalidRecord.
        if (qsizetype(session->messages.size()) > maximumMessages)
            throw AICloudExportError(AICloudExportError::Case::invalidProjection);
        // Both maps are lowered once per conversation, ahead of the loop that looks up every
        // message in them. A duplicate key in either rejects the whole conversation.
        const auto metadata = lowercasedKeys(build, session->messageMetadata);
        const auto bindings = lowercasedKeys(build, session->replyModels);
        AICloudConversationSource conversation;
        conversation.id = uuidText(session->id);
        conversation.title = session->title;
        conversation.titleManuallyEdited = session->titleManuallyEdited.value_or(false);
        conversation.updatedAt = session->updatedAt;
        conversation.messages.reserve(session->messages.size());
        for (const LLMMessage& message : session->messages) {
            // Checked for each message, so a long conversation does not hold up the end of the
            // snapshot.
            build.checkRecord();
            conversation.messages.push_back(messageSource(message, metadata, bindings));
        }
        conversation.resources = cloudResources(build, session->resources, source, index, outcome);
        exportSource(build, std::move(conversation), outcome);
    } catch (const EndingFailure&) {
        throw;
    } catch (const CancellationError&) {
        // A cancellation from a step above is wrapped to end the snapshot; the general handler
        // below must not get to count it as this record's own failure.
        throw EndingFailure{std::current_exception()};
    } catch (const std::exception&) {
        // Issues added earlier, such as missingRelation, stay beside this one. The payload is
        // still empty, since filling it is the last step of the export.
        outcome.issues.push_back({source, index, Reason::invalidRecord});
    }
}

// Follows the steps of operationsRecord for the earlier form, which has no evidence, message
// metadata or reply models to read here.
void legacyRecord(const Build& build, const Json& element, qsizetype index, RecordOutcome& outcome)
{
    constexpr Source source = Source::legacy;
    std::optional<AIConversationSession> session;
    try {
        if (!element.is_object())
            throw DecodingError({}, "a conversation is an object");
        session = json::decode<AIConversationSession>(element);
    } catch (const std::exception&) {
        outcome.issues.push_back({source, index, Reason::invalidRecord});
        return;
    }
    // Tested against the same set of active ids as the assistant's history.
    if (build.input().activeSessionIDs.contains(session->id)) {
        outcome.issues.push_back({source, index, Reason::liveSession});
        return;
    }
    try {
        if (qsizetype(session->messages.size()) > maximumMessages)
            throw AICloudExportError(AICloudExportError::Case::invalidProjection);
        AICloudConversationSource conversation;
        conversation.id = uuidText(session->id);
        conversation.title = session->title;
        conversation.titleManuallyEdited = session->isTitleManuallyEdited;
        conversation.updatedAt = session->updatedAt;
        conversation.messages.reserve(session->messages.size());
        for (const LLMMessage& message : session->messages) {
            build.checkRecord();
            // The one-argument overload: each message goes with status "unknown" and without a
            // model.
            conversation.messages.push_back(messageSource(message));
        }
        conversation.resources = cloudResources(build, session->resources, source, index, outcome);
        exportSource(build, std::move(conversation), outcome);
    } catch (const EndingFailure&) {
        throw;
    } catch (const CancellationError&) {
        throw EndingFailure{std::current_exception()};
    } catch (const std::exception&) {
        // As in operationsRecord, one bad conversation costs an issue and the others go on.
        outcome.issues.push_back({source, index, Reason::invalidRecord});
    }
}

} // namespace

void appendConversations(Build& build, QByteArray data, Source source)
{
    const bool operations = source == Source::operations;
    RecordList list;
    try {
        // A list that cannot be read gives one issue without an index and a normal return, so the
        // caller can go on with its other sources.
        list = recordList(std::move(data), operations ? std::optional<QString>(QStringLiteral("sessions")) : std::nullopt);
    } catch (const std::exception&) {
        build.addIssue(source, std::nullopt, Reason::invalidContainer);
        return;
    }
    // The step may run on several threads at once, so it sees the build only as const and writes
    // its results to its own outcome; addRecords alone changes the build.
    const Build& reader = build;
    build.addRecords(source, list, [operations, &reader](const Json& element, qsizetype index, RecordOutcome& outcome) {
        if (operations)
            operationsRecord(reader, element, index, outcome);
        else
            legacyRecord(reader, element, index, outcome);
    });
}

} // namespace tw::DesktopCloudRepositoryAdapter::detail
