/*
 * Compares incoming vault records with existing ones and marks each incoming one as new, identical
 * or in conflict. Both sides are first indexed by a path of kind and id, which rejects malformed
 * or repeated ids and lets the conversation limit be checked early. Incoming records are then
 * digested in order and compared with the existing record at the same path. Existing records
 * without an incoming partner do not appear in the result. Payloads are wrapped as records whose
 * digest is computed on demand, so both overloads share one comparison.
 */
#include "sync/preview/AICloudMergePreview.h"

#include "cloud/vault/VaultErrors.h"
#include "foundation/Sha256Hash.h"
#include "foundation/StrictJson.h"
#include "foundation/Uuid.h"
#include "sync/records/AICloudExportError.h"

#include <QSet>
#include <utility>

namespace tw {

std::string_view rawValue(AICloudMergeDisposition disposition)
{
    switch (disposition) {
    case AICloudMergeDisposition::new_: return "new";
    case AICloudMergeDisposition::identical: return "identical";
    case AICloudMergeDisposition::conflict: return "conflict";
    }
    return {};
}

// A kind without entries is missing from the map, not present with zero.
std::map<VaultObjectKind, int> AICloudMergePreview::countsByKind() const
{
    std::map<VaultObjectKind, int> counts;
    for (const AICloudMergeEntry& entry : entries)
        ++counts[entry.kind];
    return counts;
}

int AICloudMergePreview::count(AICloudMergeDisposition disposition) const
{
    int total = 0;
    for (const AICloudMergeEntry& entry : entries)
        total += entry.disposition == disposition ? 1 : 0;
    return total;
}

namespace AICloudImporter {

namespace {

// Has to agree with what recordPath builds for conversations; otherwise the limit in mergePreview
// would count none of them.
const QString kConversationPrefix = QStringLiteral("conversation/");

// Hashes a small JSON text of the descriptive members followed by the secret's bytes, so a changed
// secret alone makes a conflict. The secret goes straight into the hash and is not put into the
// JSON buffer. Member order, escaping and letter case all affect the digest, so changing them
// breaks equality with digests made the former way.
QByteArray credentialDigest(const VaultCredentialPayload& credential)
{
    // Members in name order: bindingID, fingerprint, id, type.
    QByteArray json;
    json.append('{');
    json.append("\"bindingID\":");
    // Both ids are lower-cased, as in recordPath, so a difference in letter case alone is no
    // conflict.
    sjson::appendString(json, QString::fromStdString(credential.bindingID()).toLower().toStdString(),
                        sjson::Slash::raw);
    json.append(",\"fingerprint\":");
    const QByteArray fingerprint = sjson::encodeBase64(credential.bindingFingerprint());
    sjson::appendString(json, std::string_view(fingerprint.constData(), std::size_t(fingerprint.size())),
                        sjson::Slash::raw);
    json.append(",\"id\":");
    sjson::appendString(json, QString::fromStdString(credential.id()).toLower().toStdString(), sjson::Slash::raw);
    json.append(",\"type\":");
    sjson::appendString(json, rawValue(credential.credentialType()), sjson::Slash::raw);
    json.append('}');

    Sha256Hash hash;
    hash.addData(json);
    credential.withSecret([&hash](QByteArrayView secret) { hash.addData(secret); });
    return hash.result();
}

// A side indexed by path: positions into its records.
QHash<QString, std::size_t> indexRecords(std::span<const MergeRecord> records)
{
    QHash<QString, std::size_t> index;
    index.reserve(records.size());
    for (std::size_t at = 0; at < records.size(); ++at) {
        const MergeRecord& record = records[at];
        if (!isUuidText(record.id))
            throw AICloudExportError::invalidProjection();
        QString path = recordPath(record.kind, record.id);
        // Tested first because QHash::insert would silently replace the earlier position.
        if (index.contains(path))
            throw AICloudExportError::duplicateIdentity();
        index.insert(std::move(path), at);
    }
    return index;
}

} // namespace

// Builds the key on which both sides meet. Lower-casing the id lets records written in different
// letter case match, and the kind in front keeps equal ids of different kinds apart.
QString recordPath(VaultObjectKind kind, const QString& id)
{
    const std::string_view name = rawValue(kind);
    return QString::fromLatin1(name.data(), qsizetype(name.size())) + QLatin1Char('/') + id.toLower();
}

QString recordPath(const VaultPayload& payload)
{
    return recordPath(payload.kind(), payload.id());
}

// Applies the rules of indexRecords to payloads directly. The values are positions in the vector
// as passed, so the index goes stale once elements are inserted, removed or reordered.
QHash<QString, std::size_t> indexByPath(const std::vector<VaultPayload>& payloads)
{
    QHash<QString, std::size_t> index;
    index.reserve(payloads.size());
    for (std::size_t at = 0; at < payloads.size(); ++at) {
        const VaultPayload& payload = payloads[at];
        const QString id = payload.id();
        if (!isUuidText(id))
            throw AICloudExportError::invalidProjection();
        QString path = recordPath(payload.kind(), id);
        if (index.contains(path))
            throw AICloudExportError::duplicateIdentity();
        index.insert(std::move(path), at);
    }
    return index;
}

QByteArray comparisonDigest(const VaultPayload& payload)
{
    // Credentials take their own route, so their secret is not written out as part of a canonical
    // JSON text.
    if (const auto* credential = payload.get<VaultCredentialPayload>())
        return credentialDigest(*credential);
    // The canonical JSON is refused above the kind's limit (oversized) and
    // for a record that breaks its rules; a payload read by the strict
    // decoder is not judged a second time.
    return Sha256Hash::hash(payload.canonicalJSONOfValidated());
}

MergeRecord mergeRecord(const VaultPayload& payload)
{
    // The closure keeps a reference, so the payload must outlive the record and must not be a
    // temporary. The digest, and any error from encoding, comes when the closure is called.
    return MergeRecord{payload.kind(), payload.id(), [&payload] { return comparisonDigest(payload); }};
}

AICloudMergePreview mergePreview(const std::vector<VaultPayload>& incoming, const std::vector<VaultPayload>& existing)
{
    std::vector<MergeRecord> in;
    in.reserve(incoming.size());
    for (const VaultPayload& payload : incoming)
        in.push_back(mergeRecord(payload));
    std::vector<MergeRecord> out;
    out.reserve(existing.size());
    for (const VaultPayload& payload : existing)
        out.push_back(mergeRecord(payload));
    return mergePreview(std::span<const MergeRecord>(in), std::span<const MergeRecord>(out));
}

// An exception from check, from a digest or from the index ends the whole preview without a
// partial result. The check is optional and runs before each digest, on either side.
AICloudMergePreview mergePreview(std::span<const MergeRecord> incoming, std::span<const MergeRecord> existing,
                                 const std::function<void()>& check)
{
    const QHash<QString, std::size_t> incomingIndex = indexRecords(incoming);
    const QHash<QString, std::size_t> existingIndex = indexRecords(existing);

    // Conversations of both sides, one that both hold counted once; checked
    // before any record is encoded.
    QSet<QString> conversations;
    // Counts distinct paths: 600 incoming and 500 existing conversations with 200 in common make
    // 900.
    for (const auto* index : {&incomingIndex, &existingIndex}) {
        for (auto at = index->cbegin(); at != index->cend(); ++at) {
            if (at.key().startsWith(kConversationPrefix)) {
                conversations.insert(at.key());
                if (std::size_t(conversations.size()) > maximumConversations)
                    throw AICloudExportError::tooManyConversations();
            }
        }
    }

    AICloudMergePreview preview;
    preview.entries.reserve(incoming.size());
    for (const MergeRecord& record : incoming) {
        const QString path = recordPath(record.kind, record.id);
        if (check)
            check();
        // Every incoming record is encoded once, which is its size check
        // too, whether or not the other side holds it.
        const QByteArray digest = record.digest();
        AICloudMergeDisposition disposition = AICloudMergeDisposition::new_;
        // An existing record is digested just when an incoming one has the same path, so unmatched
        // ones cost no encoding.
        if (const auto found = existingIndex.constFind(path); found != existingIndex.cend()) {
            if (check)
                check();
            disposition = existing[found.value()].digest() == digest ? AICloudMergeDisposition::identical
                                                                      : AICloudMergeDisposition::conflict;
        }
        // The id is stored in lower case, in line with the path, whatever case the incoming record
        // used.
        preview.entries.push_back(AICloudMergeEntry{record.kind, record.id.toLower(), disposition});
    }
    return preview;
}

} // namespace AICloudImporter

} // namespace tw
