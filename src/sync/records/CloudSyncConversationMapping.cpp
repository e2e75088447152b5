/*
 * Maps a conversation session to its synced record and back. On the way out, metadata and reply
 * models are looked up by the message's own lower-cased identifier, gathered with the text into an
 * AICloudConversationSource, and passed to the exporter, which redacts and checks. On the way
 * back, the message list is rebuilt along with the two maps keyed by message identifier. Dates
 * read from a record go through parseCloudSyncDate, which joins whole seconds with a separately
 * read fraction.
 */
#include "sync/records/CloudSyncConversationMapping.h"

#include "foundation/StrictJson.h"
#include "foundation/Uuid.h"
#include "sync/records/AICloudExporter.h"
#include "sync/records/CloudSyncIdentifiers.h"

#include <QHash>

#include <map>

namespace tw {

namespace {

QString text(const std::string& utf8Text)
{
    return QString::fromStdString(utf8Text);
}

// Each entry under its key in lower case; of keys equal up to letter case
// the one met last in the map's order wins.
template <typename Value>
QHash<QString, const Value*> lowerCasedIndex(const std::optional<std::map<QString, Value>>& entries)
{
    // Holds pointers into the map's own values, so the session must stay alive and unchanged while
    // the index is in use.
    QHash<QString, const Value*> index;
    if (entries) {
        index.reserve(static_cast<qsizetype>(entries->size()));
        for (const auto& [key, value] : *entries)
            index.insert(lowerCasedIdentifier(key), &value);
    }
    return index;
}

// The fraction digits after the seconds ("2025-03-01T08:15:30.250Z" gives
// 0.25); none when the text has no fraction.
std::optional<double> fractionOf(std::string_view text)
{
    // "YYYY-MM-DDTHH:MM:SS" is 19 bytes; a fraction starts right after.
    if (text.size() < 21 || text[19] != '.')
        return std::nullopt;
    // Each digit counts a tenth of the one before: "250" gives 2 × 0.1 + 5 × 0.01 + 0 = 0.25. The
    // loop stops at the first non-digit, such as "Z" or an offset's sign.
    double fraction = 0;
    double scale = 0.1;
    std::size_t i = 20;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10)
        fraction += (text[i] - '0') * scale;
    // The index never moved, so a dot without digits after it is no fraction.
    if (i == 20)
        return std::nullopt;
    return fraction;
}

} // namespace

VaultConversationPayload cloudSyncConversationPayload(const AIOpsConversationSession& session,
                                                      const AICloudRedaction& redact)
{
    const auto metadata = lowerCasedIndex(session.messageMetadata);
    const auto replyModels = lowerCasedIndex(session.replyModels);

    AICloudConversationSource source;
    source.id = uuidText(session.id);
    source.title = session.title;
    source.titleManuallyEdited = session.titleManuallyEdited.value_or(false);
    source.updatedAt = session.updatedAt;
    source.messages.reserve(session.messages.size());
    for (const LLMMessage& message : session.messages) {
        // Taken from the original identifier, not from cloudSyncMessageID's result: for an
        // identifier that is no UUID the two differ, and a lookup by the derived one would miss
        // the entry.
        const QString key = lowerCasedIdentifier(message.id);
        const AIOpsMessageMetadata* messageMetadata = metadata.value(key, nullptr);
        const AIReplyModelBinding* binding = replyModels.value(key, nullptr);

        AICloudMessageSource out;
        out.message = LLMMessage{cloudSyncMessageID(message.id), message.role, message.text, QString()};
        if (messageMetadata)
            out.createdAt = messageMetadata->createdAt;
        out.status = !messageMetadata                ? QStringLiteral("unknown")
                     : messageMetadata->interrupted ? QStringLiteral("interrupted")
                                                     : QStringLiteral("completed");
        // The exporter rejects the whole conversation when a message that is not the assistant's
        // carries a model, so a stray binding is left out here. A binding with localConnectionInfo
        // set is left out too.
        if (message.role == LLMRole::assistant && binding && !binding->localConnectionInfo) {
            const AIReplyModelBinding& model = *binding;
            out.model = CloudReplyModel{uuidText(model.profileID).toLower().toStdString(), model.provider.toStdString(),
                                        model.model.toStdString(), model.endpointHost.toStdString()};
        }
        source.messages.push_back(std::move(out));
    }
    return AICloudExporter::exportConversations(source, redact).payload;
}

std::optional<AIOpsConversationSession> cloudSyncSession(const VaultConversationPayload& payload)
{
    const std::optional<QUuid> id = parseUuid(text(payload.id));
    if (!id)
        return std::nullopt;

    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(*id);
    session.title = text(payload.title);
    session.titleManuallyEdited = payload.titleManuallyEdited;
    session.updatedAt = parseCloudSyncDate(text(payload.updatedAt)).value_or(Date::now());

    std::map<QString, AIOpsMessageMetadata> metadata;
    std::map<QString, AIReplyModelBinding> replyModels;
    session.messages.reserve(payload.messages.size());
    for (const VaultMessagePayload& message : payload.messages) {
        // Decided before anything is stored, so a skipped message leaves no metadata or reply
        // model behind.
        LLMRole role;
        if (message.role == "user")
            role = LLMRole::user;
        else if (message.role == "assistant")
            role = LLMRole::assistant;
        else
            continue;

        const QString messageID = text(message.id);
        // The status travels only with a readable creation time: without one the message gets no
        // metadata entry, even if it was "interrupted". Every status but "interrupted" reads back
        // as not interrupted.
        if (message.createdAt)
            if (const std::optional<Date> created = parseCloudSyncDate(text(*message.createdAt)))
                metadata[messageID] = AIOpsMessageMetadata{*created, message.status == "interrupted", false,
                                                           std::nullopt};
        if (role == LLMRole::assistant && message.model)
            if (const std::optional<QUuid> profile = parseUuid(text(message.model->profileID)))
                replyModels[messageID] = AIReplyModelBinding{*profile, text(message.model->provider),
                                                             text(message.model->model),
                                                             text(message.model->endpointHost), false};
        session.messages.push_back(LLMMessage{messageID, role, text(message.text), QString()});
    }
    // The optional maps are set only when they have entries, so a record without such details does
    // not produce empty maps.
    if (!metadata.empty())
        session.messageMetadata = std::move(metadata);
    if (!replyModels.empty())
        session.replyModels = std::move(replyModels);
    return session;
}

std::optional<Date> parseCloudSyncDate(QStringView text)
{
    // Must outlive the view below, which points into it.
    const QByteArray bytes = text.toUtf8();
    const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    const std::optional<InternetDateTime> parsed = parseInternetDateTime(view);
    if (!parsed)
        return std::nullopt;
    // parseInternetDateTime supplies whole seconds, so the fraction is added here: a time ending
    // in ":30.250Z" becomes its second count plus 0.25. fractionOf reads by fixed position and
    // relies on the text having parsed first.
    const double fraction = fractionOf(view).value_or(0.0);
    return Date::fromUnixSeconds(static_cast<double>(parsed->secondsSince1970) + fraction);
}

} // namespace tw
