#pragma once

// The description of one publication of credential bindings that the
// binding store keeps in its active manifest: which synced model profiles
// and connections are bound, at which version and configuration digest,
// and which staged keyring items hold each one's credentials. It holds no
// secret.
//
// Stored as a JSON record of the project's codec with exactly the keys
// "scope" (the vault scope's own four keys), "deviceID", "publicationID"
// (upper-case UUID text), "scopeKey" and "entries"; an entry has "model" or
// "connection" (the payload's own keys; the other left out), "version",
// "configDigest" and "credentials"; a credential "id", "bindingID", "type"
// (the type's raw text), "fingerprint" (standard Base64), "version" and
// "itemKey". Decoding reads the shapes only; isValid() judges the content.

#include "cloud/VaultScope.h"
#include "cloud/replica/CloudReplicaTypes.h"
#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "foundation/Json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstddef>
#include <optional>
#include <vector>

namespace tw {

class DesktopCloudPreparedBindings;

struct DesktopCloudRuntimeIndex {
    static constexpr std::size_t maximumEntries = 2048;
    static constexpr std::size_t maximumEntryCredentials = 4;
    static constexpr std::size_t maximumCredentials = 4096;

    struct Credential {
        // Lower-case UUID text.
        QString id;
        // The bound model profile's or connection's ID, lower-cased.
        QString bindingID;
        VaultCredentialType type = VaultCredentialType::password;
        // What the credential was issued for: 32 bytes.
        QByteArray fingerprint;
        // The credential object's version token.
        QString version;
        // The keyring account of the staged item holding the secret.
        QString itemKey;

        // The account name an item holding `secret` must have under the
        // scope key `prefix` in `batch` (the staged account name).
        QString stagedAccount(const QString& prefix, const QUuid& batch, QByteArrayView secret) const;

        friend bool operator==(const Credential&, const Credential&) = default;
    };

    struct Entry {
        // Exactly one of the two in a valid entry.
        std::optional<VaultModelProfilePayload> model;
        std::optional<VaultConnectionPayload> connection;
        // The bound object's version token.
        QString version;
        // cloudConfigDigest of the payload.
        QString configDigest;
        // At most 4.
        std::vector<Credential> credentials;

        // The entry's own consistency: one payload whose ID is a UUID, a
        // valid version token, at most 4 credentials with distinct
        // lower-case UUIDs, each naming the payload, with a 32-byte
        // fingerprint and a valid version token, the configuration digest
        // of the payload as it is now, and credentials that are exactly
        // the ones the payload names with its binding fingerprints. Never
        // throws.
        bool isValid() const;
        // modelProfile when the entry has a model profile, else connection.
        VaultObjectKind objectKind() const;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    VaultScope scope;
    QString deviceID;
    QUuid publicationID;
    QString scopeKey;
    // The bound model profiles first, then the bound connections.
    std::vector<Entry> entries;

    // The index of a prepared batch published as `publicationID`.
    // DesktopCloudRuntimeError storageUnavailable for a plan credential the
    // prepared list does not hold, limitExceeded for more than 2048
    // entries; a configuration that cannot be encoded passes its error on.
    static DesktopCloudRuntimeIndex make(const DesktopCloudPreparedBindings& prepared, const QString& deviceID,
                                         const QUuid& publicationID);

    // Whether this index describes exactly the publication `publicationID`
    // of `scopeKey` whose staged items are `itemKeys`: a valid device ID,
    // the scope key stored and recomputed, the publication, the bounds,
    // distinct object keys, valid entries, distinct credential IDs and item
    // keys, and the item keys equal to `itemKeys` as a set and in number.
    // Never throws.
    bool isValid(const QString& expectedScopeKey, const QUuid& expectedPublicationID,
                 const QStringList& itemKeys) const;

    friend bool operator==(const DesktopCloudRuntimeIndex&, const DesktopCloudRuntimeIndex&) = default;
};

// Whether the replica's first entry of `kind` with exactly `id` is live and
// at `version`: "l" and its local version when it has a local edit, else
// "s" and its server revision; false for no entry, a deleted one, or one
// with neither.
bool isCurrentVersion(VaultObjectKind kind, const QString& id, const QString& version,
                      const std::vector<CloudReplicaEntry>& entries);

namespace json {

template <>
struct Codec<DesktopCloudRuntimeIndex::Credential> {
    static DesktopCloudRuntimeIndex::Credential decode(const Json& j, const std::string& path);
    static Json encode(const DesktopCloudRuntimeIndex::Credential& value);
};

template <>
struct Codec<DesktopCloudRuntimeIndex::Entry> {
    static DesktopCloudRuntimeIndex::Entry decode(const Json& j, const std::string& path);
    static Json encode(const DesktopCloudRuntimeIndex::Entry& value);
};

template <>
struct Codec<DesktopCloudRuntimeIndex> {
    static DesktopCloudRuntimeIndex decode(const Json& j, const std::string& path);
    static Json encode(const DesktopCloudRuntimeIndex& value);
};

} // namespace json

} // namespace tw
