/*
 * Builds cloud records from local conversations and model configurations, and binds secrets to
 * finished records. Free text passes through the caller's redaction first and is measured
 * afterwards, and a finished record is encoded once more to check its whole size. Identifiers are
 * compared in lower case throughout. The functions keep no state between calls and report bad
 * input by throwing, so a caller gets either a complete record or none. A credential is bound
 * after its record exists, because the binding recomputes the fingerprint from that record.
 */
#include "sync/records/AICloudExporter.h"

#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultPayload.h"
#include "foundation/Uuid.h"
#include "sync/records/AICloudExportError.h"
#include "sync/records/CloudSyncIdentifiers.h"

#include <QSet>

#include <cmath>
#include <unordered_map>

namespace tw::AICloudExporter {

namespace {

// The limits on texts and summaries count the UTF-8 bytes this yields, not characters: "é" counts
// as two.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

QString text(const std::string& utf8Text)
{
    return QString::fromStdString(utf8Text);
}

bool isUuid(const std::string& utf8Text)
{
    return isUuidText(text(utf8Text));
}

std::string lowerUtf8(const QString& value)
{
    return utf8(lowerCasedIdentifier(value));
}

// The limit is inclusive: a record of exactly the permitted size passes, one byte more throws.
void checkSize(const QByteArray& encoded, VaultObjectKind kind)
{
    if (static_cast<std::uint64_t>(encoded.size()) > encodedSizeLimit(kind))
        throw VaultError::oversized();
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    // Moves day zero to 0000-03-01. With years starting in March the leap day comes last, so month
    // lengths need no leap-year case. Day 0 (1970-01-01) becomes 719468.
    days += 719468;
    // An era is 400 years, or 146097 days. Integer division truncates toward zero, so negative
    // counts are shifted first to round down: -1 gives era -1, not 0. Day 719468 gives era 4 and
    // dayOfEra 135080.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March = 0, so January is 10 and February 11. For 1970-01-01, yearOfEra is
    // 369 and dayOfYear 306, which gives shifted month 10 and day 1; January and February belong
    // to the next civil year, hence 369 + 1600 + 1 = 1970.
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// The match is exact, letter case included: "Completed" is refused. The set is built on the first
// call and shared afterwards.
const QSet<QString>& acceptedStatuses()
{
    static const QSet<QString> statuses{QStringLiteral("completed"), QStringLiteral("interrupted"),
                                        QStringLiteral("cancelled"), QStringLiteral("unknown"),
                                        QStringLiteral("failed"),    QStringLiteral("rejected")};
    return statuses;
}

// Evidence or audits in source order: identifiers distinct up to letter
// case, summaries redacted within their limit, each put under the assistant
// message it names or handed back detached.
template <typename Entry, typename Item, typename ItemOf>
void distribute(const std::vector<Entry>& entries, const QSet<QString>& attachable, const AICloudRedaction& redact,
                ItemOf itemOf, std::unordered_map<QString, std::vector<Item>>& attached, std::vector<Item>& detached)
{
    // Covers one call only, so an evidence entry and an audit may carry the same identifier.
    QSet<QString> seen;
    seen.reserve(static_cast<qsizetype>(entries.size()));
    for (const Entry& entry : entries) {
        // Works on the copy that itemOf returns; the caller's source keeps its unredacted summary.
        Item item = itemOf(entry);
        const QString identifier = lowerCasedIdentifier(text(item.id));
        if (seen.contains(identifier))
            throw AICloudExportError::duplicateIdentity();
        seen.insert(identifier);
        // Redaction comes before the size check because it can change the length, and the redacted
        // text is what gets stored.
        item.summary = utf8(redact(text(item.summary)));
        if (item.summary.size() > maximumSummaryBytes || !isUuid(item.id))
            throw VaultError::oversized();
        // An entry that names no message, an unknown one or one that is not an assistant message
        // falls through to the detached list. The continue keeps an attached item, already moved
        // from, out of that list.
        if (entry.assistantMessageID) {
            const QString owner = lowerCasedIdentifier(*entry.assistantMessageID);
            if (attachable.contains(owner)) {
                attached[owner].push_back(std::move(item));
                continue;
            }
        }
        detached.push_back(std::move(item));
    }
}

std::string_view recordProtocolName(LLMProtocol protocol)
{
    switch (protocol) {
    case LLMProtocol::chatCompletions: return rawValue(VaultModelProtocol::openAIChatCompletions);
    case LLMProtocol::responses: return rawValue(VaultModelProtocol::openAIResponses);
    case LLMProtocol::anthropicMessages: return rawValue(VaultModelProtocol::anthropicMessages);
    }
    // Reached only by a value outside the enum. With no default label, the compiler can warn when
    // a new protocol lacks its case.
    throw AICloudExportError::invalidProjection();
}

// Both identifiers are lower-cased here, so credentials for the same record agree however the
// record spells its own id.
VaultCredentialPayload boundCredential(const QString& credentialID, const std::string& bindingID,
                                       VaultCredentialType type, const QByteArray& fingerprint,
                                       VaultSecretBytes secret)
{
    return VaultCredentialPayload::make(lowerUtf8(credentialID), lowerUtf8(text(bindingID)), type, fingerprint,
                                        std::move(secret));
}

} // namespace

std::uint64_t encodedSizeLimit(VaultObjectKind kind)
{
    return maximumPlaintextBytes(kind);
}

// Encodes the whole record just to measure it, so the cost grows with the record. The limit comes
// from the kind the caller passes, not from the record's type; the other overloads work the same
// way.
void checkEncodedSize(const VaultConversationPayload& record, VaultObjectKind kind)
{
    checkSize(encodedVaultRecord(record), kind);
}

void checkEncodedSize(const VaultConnectionPayload& record, VaultObjectKind kind)
{
    checkSize(encodedVaultRecord(record), kind);
}

void checkEncodedSize(const VaultModelProfilePayload& record, VaultObjectKind kind)
{
    checkSize(encodedVaultRecord(record), kind);
}

void checkEncodedSize(const VaultTaskReceiptPayload& record, VaultObjectKind kind)
{
    checkSize(encodedVaultRecord(record), kind);
}

void checkEncodedSize(const VaultPreferencesPayload& record, VaultObjectKind kind)
{
    checkSize(encodedVaultRecord(record), kind);
}

// Writes UTC text with milliseconds only when the time has a fraction. NaN, infinities and years
// outside 0001 to 9999 throw, which keeps the year within its four digits.
std::string cloudTimestamp(const Date& date)
{
    const double seconds = date.unixSeconds();
    // Beyond the four-digit years no timestamp can be written at all.
    constexpr double earliest = -62135596800.0; // 0001-01-01T00:00:00Z
    constexpr double latest = 253402300800.0;   // 10000-01-01T00:00:00Z
    if (!std::isfinite(seconds) || seconds < earliest || seconds >= latest)
        throw AICloudExportError::invalidProjection();

    // Floor, not truncation, keeps the fraction from going negative before 1970: -0.5 becomes
    // second -1 plus 0.5.
    const double whole = std::floor(seconds);
    const auto wholeSeconds = static_cast<std::int64_t>(whole);
    std::int64_t days = wholeSeconds / 86400;
    std::int64_t secondOfDay = wholeSeconds % 86400;
    // The remainder of a negative number is negative, so a day is borrowed. Second -1 becomes
    // 86399 of day -1, and -0.5 is written as 1969-12-31T23:59:59.500Z.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        days -= 1;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);

    // "YYYY-MM-DDTHH:MM:SS", then ".mmm" for a fraction, then "Z".
    std::string out(seconds != whole ? 24 : 20, '0');
    // Fills digits from the right and pads with zeros: put(5, 7, 2) writes "07" at positions 5 and
    // 6.
    const auto put = [&](std::size_t at, std::int64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, year, 4);
    out[4] = '-';
    put(5, month, 2);
    out[7] = '-';
    put(8, day, 2);
    out[10] = 'T';
    put(11, secondOfDay / 3600, 2);
    out[13] = ':';
    put(14, secondOfDay / 60 % 60, 2);
    out[16] = ':';
    put(17, secondOfDay % 60, 2);
    // The same test chose the string length, 24 or 20; the two must stay in step or these writes
    // run past the end. The cap at 999 stops a fraction such as 0.999995 from rounding up to 1000.
    if (seconds != whole) {
        out[19] = '.';
        // A time read back from its own text lands a hair below its
        // millisecond; without the hundredth of one it would come out one
        // lower on every round trip between computers.
        put(20, std::min(999, static_cast<int>((seconds - whole) * 1000.0 + 0.01)), 3);
    }
    out.back() = 'Z';
    return out;
}

// The first pass over the messages collects identifiers, then evidence and audits are sorted by
// owner, and the second pass builds the messages and picks up what belongs to each. The source is
// left unchanged.
AICloudConversationExport exportConversations(const AICloudConversationSource& source,
                                              const AICloudRedaction& redact)
{
    if (!isUuidText(source.id))
        throw AICloudExportError::invalidProjection();
    if (source.messages.size() > maximumMessages)
        throw AICloudExportError::invalidProjection();

    std::vector<QString> loweredIDs;
    loweredIDs.reserve(source.messages.size());
    QSet<QString> messageIDs;
    QSet<QString> attachable;
    messageIDs.reserve(static_cast<qsizetype>(source.messages.size()));
    for (const AICloudMessageSource& message : source.messages) {
        QString lowered = lowerCasedIdentifier(message.message.id);
        // Messages whose identifiers differ only in letter case count as duplicates; otherwise
        // evidence could not be assigned to one of them.
        if (messageIDs.contains(lowered))
            throw AICloudExportError::invalidProjection();
        messageIDs.insert(lowered);
        if (message.message.role == LLMRole::assistant)
            attachable.insert(lowered);
        loweredIDs.push_back(std::move(lowered));
    }

    AICloudConversationExport result;
    std::unordered_map<QString, std::vector<CloudEvidence>> evidenceByMessage;
    std::unordered_map<QString, std::vector<CloudAudit>> auditsByMessage;
    // Must follow the loop above, which completes attachable, and precede the message loop, which
    // empties the two maps.
    distribute(source.evidence, attachable, redact, [](const AICloudEvidenceSource& entry) { return entry.evidence; },
               evidenceByMessage, result.detachedEvidence);
    distribute(source.audits, attachable, redact, [](const AICloudAuditSource& entry) { return entry.audit; },
               auditsByMessage, result.detachedAudits);

    VaultConversationPayload& payload = result.payload;
    payload.messages.reserve(source.messages.size());
    for (std::size_t index = 0; index < source.messages.size(); ++index) {
        const AICloudMessageSource& message = source.messages[index];
        if (!isUuidText(message.message.id))
            throw AICloudExportError::invalidProjection();
        if (!acceptedStatuses().contains(message.status))
            throw AICloudExportError::invalidProjection();
        const bool assistant = message.message.role == LLMRole::assistant;
        // A model may be named only on an assistant reply; on any other role it rejects the whole
        // conversation.
        if (message.model && !assistant)
            throw AICloudExportError::invalidProjection();
        std::string redactedText = utf8(redact(message.message.text));
        if (redactedText.size() > maximumMessageTextBytes)
            throw VaultError::oversized();

        VaultMessagePayload out;
        out.id = utf8(message.message.id);
        out.role = assistant ? "assistant" : "user";
        out.text = std::move(redactedText);
        // A missing time is marked as unknown, and createdAt is left unset, so no time is invented
        // for the message.
        if (message.createdAt) {
            out.createdAt = cloudTimestamp(*message.createdAt);
            out.timeSource = VaultMessageTimeSource::provided;
        } else {
            out.timeSource = VaultMessageTimeSource::legacyUnknown;
        }
        out.status = utf8(message.status);
        out.model = message.model;
        // Relies on loweredIDs having one entry per message in source order. Since these are
        // distinct, each list is moved out at most once.
        const QString& lowered = loweredIDs[index];
        if (!evidenceByMessage.empty())
            if (auto found = evidenceByMessage.find(lowered); found != evidenceByMessage.end())
                out.evidence = std::move(found->second);
        if (!auditsByMessage.empty())
            if (auto found = auditsByMessage.find(lowered); found != auditsByMessage.end())
                out.audits = std::move(found->second);
        payload.messages.push_back(std::move(out));
    }

    payload.title = utf8(redact(source.title));
    payload.updatedAt = cloudTimestamp(source.updatedAt);
    payload.resources.reserve(source.resources.size());
    // Only the display name is redacted; the other resource fields are copied as they are.
    for (const CloudResource& resource : source.resources) {
        CloudResource out = resource;
        out.displayName = utf8(redact(text(resource.displayName)));
        payload.resources.push_back(std::move(out));
    }
    payload.id = utf8(source.id);
    payload.titleManuallyEdited = source.titleManuallyEdited;
    // Runs last because the size depends on every field: messages that each fit their own limit
    // can still exceed the record's limit together.
    checkEncodedSize(payload, VaultObjectKind::conversation);
    return result;
}

// The configuration's own validation runs first, and its failures reach the caller unchanged. The
// credential is optional and only its identifier enters the record, never a secret.
VaultModelProfilePayload exportModelProfile(const AIModelConfiguration& configuration,
                                            const std::optional<QString>& credentialID)
{
    configuration.validate();
    const std::string_view protocolName = recordProtocolName(configuration.effectiveProtocol());
    if (credentialID && !isUuidText(*credentialID))
        throw AICloudExportError::invalidProjection();

    VaultModelProfilePayload record;
    record.id = lowerUtf8(uuidText(configuration.id));
    // An absent or empty name falls back to the model's name.
    record.name = utf8(configuration.name && !configuration.name->isEmpty() ? *configuration.name
                                                                            : configuration.model);
    record.provider = utf8(configuration.provider);
    record.endpoint = utf8(configuration.endpoint.text());
    record.model = utf8(configuration.model);
    record.protocolName = std::string(protocolName);
    record.networkRoute = configuration.networkRoute == AIModelNetworkRoute::direct ? VaultNetworkRoute::direct
                                                                                    : VaultNetworkRoute::systemProxy;
    if (credentialID)
        record.credentialID = lowerUtf8(*credentialID);

    // Judges the record by the vault's rules; the digest itself is not kept.
    (void)record.bindingFingerprint();
    checkEncodedSize(record, VaultObjectKind::modelProfile);
    return record;
}

// Takes ownership of the secret and hands it on only if the profile names this credential and its
// present fingerprint equals the one given. A profile whose fingerprint has changed since the
// caller obtained it is therefore refused.
VaultCredentialPayload verifiedBinding(const VaultModelProfilePayload& profile, const QString& credentialID,
                                       VaultSecretBytes secret, const QByteArray& fingerprint)
{
    const QByteArray actual = profile.bindingFingerprint();
    if (!profile.credentialID || lowerCasedIdentifier(text(*profile.credentialID)) != lowerCasedIdentifier(credentialID))
        throw AICloudExportError::credentialBindingMismatch();
    if (actual != fingerprint)
        throw AICloudExportError::credentialBindingMismatch();
    return boundCredential(credentialID, profile.id, VaultCredentialType::apiKey, actual, std::move(secret));
}

VaultCredentialPayload verifiedBinding(const VaultConnectionPayload& connection, const QString& credentialID,
                                       VaultSecretBytes secret, const QByteArray& fingerprint,
                                       VaultCredentialType type)
{
    // The fingerprint is computed for the given credential type, so the caller must pass the type
    // its own fingerprint was made for.
    const QByteArray actual = connection.bindingFingerprint(type);
    const QString wanted = lowerCasedIdentifier(credentialID);
    // A connection can list several credentials, and one match in any letter case is enough; an
    // empty list always ends in a mismatch.
    const bool listed = std::any_of(connection.credentialIDs.begin(), connection.credentialIDs.end(),
                                    [&](const std::string& id) { return lowerCasedIdentifier(text(id)) == wanted; });
    if (!listed || actual != fingerprint)
        throw AICloudExportError::credentialBindingMismatch();
    return boundCredential(credentialID, connection.id, type, actual, std::move(secret));
}

} // namespace tw::AICloudExporter
