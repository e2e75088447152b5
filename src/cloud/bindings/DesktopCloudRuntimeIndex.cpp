/*
 * Builds the index of a publication, checks it and converts it to and from JSON. make walks the
 * prepared plan and records, for each entry, its configuration, version, config digest and the
 * keyring account of each credential, but no secret. The codecs at the end read and write that
 * structure through shared field tables and check only form and type. Whether a decoded index is
 * consistent is decided by isValid, which recomputes the digests and scope key and compares the
 * item keys with a given list. isCurrentVersion separately compares a recorded version with the
 * replica's entries.
 */
#include "cloud/bindings/DesktopCloudRuntimeIndex.h"

#include "cloud/DesktopVaultKeyRecord.h"
#include "cloud/bindings/CloudBindingDigests.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudPreparedBindings.h"
#include "cloud/vault/VaultPayload.h"
#include "foundation/StrictJson.h"
#include "foundation/Uuid.h"

#include <QHash>
#include <QSet>

namespace tw {

namespace {

QString lowered(const std::string& text)
{
    return QString::fromStdString(text).toLower();
}

// `positions` maps a lower-cased credential ID to its place in prepared.credentials(). It is
// needed because the plan lists credentials by entry while the prepared list is sorted by ID, and
// stagedCredentialAccount takes the sorted position.
DesktopCloudRuntimeIndex::Credential indexCredential(const CloudBindingCredential& credential,
                                                     const DesktopCloudPreparedBindings& prepared,
                                                     const QHash<QString, std::size_t>& positions,
                                                     const QUuid& publicationID)
{
    const VaultCredentialPayload& payload = credential.payload;
    const QString id = lowered(payload.id());
    const auto position = positions.constFind(id);
    // A plan credential absent from the prepared list has no staged account to refer to, so the
    // whole build stops.
    if (position == positions.constEnd())
        throw DesktopCloudRuntimeError::storageUnavailable();
    DesktopCloudRuntimeIndex::Credential out;
    out.id = id;
    out.bindingID = lowered(payload.bindingID());
    out.type = payload.credentialType();
    out.fingerprint = payload.bindingFingerprint();
    out.version = credential.version.token();
    out.itemKey = prepared.stagedCredentialAccount(*position, publicationID);
    return out;
}

// A model without a credential ID must have no credentials, and one with an ID exactly one: the
// named credential, of type apiKey, carrying the fingerprint the model yields now.
bool credentialsFitModel(const DesktopCloudRuntimeIndex::Entry& entry, const VaultModelProfilePayload& model)
{
    const QByteArray fingerprint = model.bindingFingerprint();
    if (!model.credentialID)
        return entry.credentials.empty();
    if (entry.credentials.size() != 1)
        return false;
    const DesktopCloudRuntimeIndex::Credential& credential = entry.credentials.front();
    return credential.id == lowered(*model.credentialID) && credential.type == VaultCredentialType::apiKey
        && credential.fingerprint == fingerprint;
}

bool credentialsFitConnection(const DesktopCloudRuntimeIndex::Entry& entry, const VaultConnectionPayload& connection)
{
    QSet<QString> named;
    for (const std::string& id : connection.credentialIDs)
        named.insert(lowered(id));
    QSet<QString> held;
    for (const DesktopCloudRuntimeIndex::Credential& credential : entry.credentials)
        held.insert(credential.id);
    // Compares as sets, so order is irrelevant and IDs differing only in case count once: "A" and
    // "a" in the connection are met by a single held "a".
    if (named != held)
        return false;
    for (const DesktopCloudRuntimeIndex::Credential& credential : entry.credentials) {
        const QByteArray fingerprint = connection.bindingFingerprint(credential.type);
        // The emptiness test comes first so that an empty computed fingerprint cannot match an
        // empty stored one.
        if (fingerprint.isEmpty() || fingerprint != credential.fingerprint)
            return false;
    }
    return true;
}

// The kind prefix lets a model and a connection share an ID without counting as duplicates.
QString objectKey(const DesktopCloudRuntimeIndex::Entry& entry)
{
    if (entry.model)
        return QStringLiteral("modelProfile/") + lowered(entry.model->id);
    if (entry.connection)
        return QStringLiteral("connection/") + lowered(entry.connection->id);
    // Entries with neither payload share this key. Two of them collide in the index's duplicate
    // check, and a single one is turned down by Entry::isValid.
    return QStringLiteral("connection/");
}

// The payloads travel inside the index as their canonical JSON objects and
// are read back through the payload's own strict decoder.
template <typename Payload>
Json payloadJson(const Payload& payload)
{
    return json::parse(VaultPayload(Payload(payload)).canonicalJSON());
}

template <typename Payload>
Payload payloadFromJson(const Json& j, const std::string& path, VaultObjectKind kind)
{
    // Tested outside the try block so that this more precise message is not replaced by "invalid
    // payload".
    if (!j.is_object())
        throw DecodingError(path, "expected an object, found " + json::typeName(j));
    try {
        const VaultPayload payload = VaultPayload::validating(json::serialize(j), kind);
        // A null result falls through to the throw below, so a payload of another type ends in the
        // same DecodingError as one the decoder rejects.
        if (const Payload* record = payload.get<Payload>())
            return *record;
    } catch (const std::exception&) {
    }
    throw DecodingError(path, "invalid payload");
}

// Fixes the expected kind to modelProfile, so the strict decoder is told which object the "model"
// field must hold.
struct ModelPayloadCodec {
    static VaultModelProfilePayload decode(const Json& j, const std::string& path)
    {
        return payloadFromJson<VaultModelProfilePayload>(j, path, VaultObjectKind::modelProfile);
    }
    static Json encode(const VaultModelProfilePayload& value) { return payloadJson(value); }
};

struct ConnectionPayloadCodec {
    static VaultConnectionPayload decode(const Json& j, const std::string& path)
    {
        return payloadFromJson<VaultConnectionPayload>(j, path, VaultObjectKind::connection);
    }
    static Json encode(const VaultConnectionPayload& value) { return payloadJson(value); }
};

struct ScopeCodec {
    static VaultScope decode(const Json& j, const std::string& path)
    {
        if (!j.is_object())
            throw DecodingError(path, "expected an object, found " + json::typeName(j));
        try {
            // VaultScope works on sjson values while the index uses Json, so the scope crosses
            // between the two as serialized text, here and in encode.
            return VaultScope::decodeJSON(sjson::parse(json::serialize(j)));
        } catch (const std::exception&) {
            throw DecodingError(path, "invalid vault scope");
        }
    }
    static Json encode(const VaultScope& value)
    {
        return json::parse(sjson::writeCanonical(value.jsonValue(), sjson::Slash::raw));
    }
};

struct CredentialTypeCodec {
    static VaultCredentialType decode(const Json& j, const std::string& path)
    {
        const std::string text = json::Codec<std::string>::decode(j, path);
        // An unknown name is an error instead of falling back to some default type.
        if (const auto type = vaultCredentialType(text))
            return *type;
        throw DecodingError(path, "unknown credential type \"" + text + "\"");
    }
    static Json encode(VaultCredentialType value) { return std::string(rawValue(value)); }
};

using Credential = DesktopCloudRuntimeIndex::Credential;
using Entry = DesktopCloudRuntimeIndex::Entry;

// One table serves decoding and encoding, which keeps both directions in step. The strings are the
// names in the stored JSON, so renaming one makes the index unreadable under its former name.
auto credentialFields()
{
    using json::field;
    return std::tuple{field("id", &Credential::id),
                      field("bindingID", &Credential::bindingID),
                      field<CredentialTypeCodec>("type", &Credential::type),
                      field("fingerprint", &Credential::fingerprint),
                      field("version", &Credential::version),
                      field("itemKey", &Credential::itemKey)};
}

auto entryFields()
{
    using json::field;
    return std::tuple{field<ModelPayloadCodec>("model", &Entry::model),
                      field<ConnectionPayloadCodec>("connection", &Entry::connection),
                      field("version", &Entry::version), field("configDigest", &Entry::configDigest),
                      field("credentials", &Entry::credentials)};
}

auto indexFields()
{
    using json::field;
    using Index = DesktopCloudRuntimeIndex;
    return std::tuple{field<ScopeCodec>("scope", &Index::scope), field("deviceID", &Index::deviceID),
                      field("publicationID", &Index::publicationID), field("scopeKey", &Index::scopeKey),
                      field("entries", &Index::entries)};
}

// Starts from a value-initialized T and lets each field read itself, in table order, from one
// shared reader. No rule between fields is checked here.
template <typename T, typename Fields>
T decodeFields(const Json& j, const std::string& path, const Fields& fields)
{
    const json::ObjectReader reader(j, path);
    T value{};
    std::apply([&](const auto&... each) { (each.read(reader, value), ...); }, fields);
    return value;
}

template <typename T, typename Fields>
Json encodeFields(const T& value, const Fields& fields)
{
    json::ObjectWriter writer;
    std::apply([&](const auto&... each) { (each.write(writer, value), ...); }, fields);
    return writer.take();
}

} // namespace

// Recomputes the account name from a secret at hand. With the scope key as prefix, the same batch
// and the same secret it equals `itemKey`, since indexCredential stored both IDs lower-cased as
// the digest expects; another secret gives another name.
QString DesktopCloudRuntimeIndex::Credential::stagedAccount(const QString& prefix, const QUuid& batch,
                                                           QByteArrayView secret) const
{
    return prefix + QStringLiteral(":stage:") + batch.toString(QUuid::WithoutBraces).toLower() + u':'
        + bindingCredentialDigest(id, bindingID, type, fingerprint, version, secret);
}

// Meaningful only when exactly one payload is set, as isValid demands: an entry with neither would
// also report connection.
VaultObjectKind DesktopCloudRuntimeIndex::Entry::objectKind() const
{
    return model ? VaultObjectKind::modelProfile : VaultObjectKind::connection;
}

bool DesktopCloudRuntimeIndex::Entry::isValid() const
{
    try {
        // Has to come first: the following lines dereference `connection` whenever `model` is
        // empty, which is sound only when exactly one of them is set.
        if (model.has_value() == connection.has_value())
            return false;
        const QString payloadID = model ? lowered(model->id) : lowered(connection->id);
        if (!parseUuid(payloadID))
            return false;
        if (!isValidVersionToken(version))
            return false;
        if (credentials.size() > maximumEntryCredentials)
            return false;
        QSet<QString> ids;
        for (const Credential& credential : credentials)
            ids.insert(credential.id);
        // The set drops repeats, so three credentials with two equal IDs give 2 against 3 and
        // fail.
        if (static_cast<std::size_t>(ids.size()) != credentials.size())
            return false;
        for (const Credential& credential : credentials) {
            // Lower case is required because IDs are compared as plain text here and in the fit
            // checks, where the other side is lower-cased.
            if (!parseUuid(credential.id) || credential.id != credential.id.toLower())
                return false;
            // Ties the credential to this very entry; `payloadID` is already lower-cased, so an
            // upper-case binding ID fails.
            if (credential.bindingID != payloadID)
                return false;
            if (credential.fingerprint.size() != 32)
                return false;
            if (!isValidVersionToken(credential.version))
                return false;
        }
        // Recomputed from the payload held in the entry, so a configuration that no longer matches
        // its recorded digest is rejected.
        if (configDigest != cloudConfigDigest(model ? &*model : nullptr, connection ? &*connection : nullptr))
            return false;
        return model ? credentialsFitModel(*this, *model) : credentialsFitConnection(*this, *connection);
    } catch (...) {
        // Whatever the helpers throw counts as an invalid entry, so callers get a plain yes or no.
        return false;
    }
}

// `deviceID` should be the one `prepared` was made with: the scope key is copied from `prepared`,
// while isValid later recomputes it from the scope and this device ID. The result is not run
// through isValid here.
DesktopCloudRuntimeIndex DesktopCloudRuntimeIndex::make(const DesktopCloudPreparedBindings& prepared,
                                                        const QString& deviceID, const QUuid& publicationID)
{
    const CloudBindingPlan& plan = prepared.plan();
    // The limit covers models and connections together, not each list alone.
    if (plan.models.size() + plan.connections.size() > maximumEntries)
        throw DesktopCloudRuntimeError::limitExceeded();

    // The first prepared position of each lower-cased credential ID.
    QHash<QString, std::size_t> positions;
    const std::vector<CloudBindingCredential>& listed = prepared.credentials();
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const QString id = lowered(listed[i].payload.id());
        if (!positions.contains(id))
            positions.insert(id, i);
    }

    DesktopCloudRuntimeIndex index;
    index.scope = plan.scope;
    index.deviceID = deviceID;
    index.publicationID = publicationID;
    index.scopeKey = prepared.scopeKey();
    index.entries.reserve(plan.models.size() + plan.connections.size());
    // Models come first, then connections, each in plan order and not in the sorted order used for
    // the digest.
    for (const CloudEligibleModel& model : plan.models) {
        Entry entry;
        entry.model = model.config;
        entry.version = model.configVersion.token();
        entry.configDigest = cloudConfigDigest(&model.config, nullptr);
        if (model.credential)
            entry.credentials.push_back(indexCredential(*model.credential, prepared, positions, publicationID));
        index.entries.push_back(std::move(entry));
    }
    for (const CloudEligibleConnection& connection : plan.connections) {
        Entry entry;
        entry.connection = connection.config;
        entry.version = connection.configVersion.token();
        entry.configDigest = cloudConfigDigest(nullptr, &connection.config);
        for (const CloudBindingCredential& credential : connection.credentials)
            entry.credentials.push_back(indexCredential(credential, prepared, positions, publicationID));
        index.entries.push_back(std::move(entry));
    }
    return index;
}

bool DesktopCloudRuntimeIndex::isValid(const QString& expectedScopeKey, const QUuid& expectedPublicationID,
                                       const QStringList& itemKeys) const
{
    try {
        if (!isValidScopeComponent(deviceID))
            return false;
        // Two comparisons: the stored key must be the expected one, and the expected one must
        // follow from the index's own scope and device. An index carrying the right key text but
        // another device ID therefore fails.
        if (scopeKey != expectedScopeKey || expectedScopeKey != cloudBindingScopeKey(scope, deviceID))
            return false;
        if (publicationID != expectedPublicationID)
            return false;
        if (entries.size() > maximumEntries)
            return false;
        QSet<QString> objects;
        for (const Entry& entry : entries)
            objects.insert(objectKey(entry));
        // Fewer keys than entries means that two entries describe the same object.
        if (static_cast<std::size_t>(objects.size()) != entries.size())
            return false;
        for (const Entry& entry : entries)
            if (!entry.isValid())
                return false;
        // Counts over the whole index. Entry::isValid sees only its own credentials, so repeats
        // across entries and the overall limit can be caught only here.
        std::size_t count = 0;
        QSet<QString> ids;
        QSet<QString> keys;
        for (const Entry& entry : entries) {
            for (const Credential& credential : entry.credentials) {
                ++count;
                ids.insert(credential.id);
                keys.insert(credential.itemKey);
            }
        }
        if (count > maximumCredentials)
            return false;
        if (static_cast<std::size_t>(ids.size()) != count || static_cast<std::size_t>(keys.size()) != count)
            return false;
        // The length is compared before the sets because a set would hide repeats: with keys a and
        // b, the list a, b, b has the same set but length 3 instead of 2.
        if (static_cast<std::size_t>(itemKeys.size()) != count)
            return false;
        return keys == QSet<QString>(itemKeys.begin(), itemKeys.end());
    } catch (...) {
        return false;
    }
}

// The first entry with this kind and ID decides, and with no such entry the answer is false. IDs
// are compared exactly, so `id` must be in the case the replica uses.
bool isCurrentVersion(VaultObjectKind kind, const QString& id, const QString& version,
                      const std::vector<CloudReplicaEntry>& entries)
{
    for (const CloudReplicaEntry& entry : entries) {
        if (entry.kind != kind || entry.id != id)
            continue;
        // A deleted object has no current version, even when the numbers would match.
        if (entry.isDeleted)
            return false;
        // A local edit takes precedence over the server revision. With local version 3 and server
        // revision 12, an edited entry matches only "l3" and an unedited one only "s12".
        if (entry.hasLocalEdit)
            return QStringLiteral("l") + QString::number(entry.localVersion) == version;
        if (entry.serverRevision)
            return QStringLiteral("s") + QString::number(*entry.serverRevision) == version;
        // Neither edited locally nor known to the server, the entry has no version to match.
        return false;
    }
    return false;
}

namespace json {

DesktopCloudRuntimeIndex::Credential Codec<DesktopCloudRuntimeIndex::Credential>::decode(const Json& j,
                                                                                         const std::string& path)
{
    return decodeFields<Credential>(j, path, credentialFields());
}

Json Codec<DesktopCloudRuntimeIndex::Credential>::encode(const DesktopCloudRuntimeIndex::Credential& value)
{
    return encodeFields(value, credentialFields());
}

DesktopCloudRuntimeIndex::Entry Codec<DesktopCloudRuntimeIndex::Entry>::decode(const Json& j, const std::string& path)
{
    return decodeFields<Entry>(j, path, entryFields());
}

Json Codec<DesktopCloudRuntimeIndex::Entry>::encode(const DesktopCloudRuntimeIndex::Entry& value)
{
    return encodeFields(value, entryFields());
}

// Gives back what the JSON says once its fields have the right form. Call isValid with the
// expected scope key, publication ID and item keys before relying on the result.
DesktopCloudRuntimeIndex Codec<DesktopCloudRuntimeIndex>::decode(const Json& j, const std::string& path)
{
    return decodeFields<DesktopCloudRuntimeIndex>(j, path, indexFields());
}

Json Codec<DesktopCloudRuntimeIndex>::encode(const DesktopCloudRuntimeIndex& value)
{
    return encodeFields(value, indexFields());
}

} // namespace json

} // namespace tw
