#pragma once

// The sealed object of the account vault and what its encryption binds:
//
// - VaultSealContext: the scope, kind, identifier, key epoch, revision and
//   mutation of one sealed version; its additionalData() is the AES-GCM
//   additional data of that version's envelope.
// - VaultEnvelope: one sealed object as stored and exchanged, with its
//   exact JSON form (ten members, byte strings as padded standard Base64).
// - VaultMutation: one write of an envelope against the revision it
//   replaces.
//
// All are immutable values; each is made only by its validating factory or
// strict decoder, so a value that exists has passed its rules. Errors:
// VaultError::invalidEnvelope for a broken rule or an unknown member,
// unsupportedVersion for a crypto or payload schema version this release
// does not speak, oversized for a document over 24 MiB before it is read,
// invalidPayload for a document that is not strict JSON, and DecodingError
// for a missing member, a member of another JSON type, an unknown kind or
// invalid Base64. Pure, any thread.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "cloud/vault/VaultObjectKind.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw {

class VaultSealContext {
public:
    // invalidEnvelope unless `id` and `mutationID` are UUIDs and `keyEpoch`
    // and `revision` lie in 1 to 2^63 - 1; both identifiers stored lower-case.
    static VaultSealContext make(VaultScope scope, VaultObjectKind kind, const QString& id, std::uint64_t keyEpoch,
                                 std::uint64_t revision, const QString& mutationID);

    const VaultScope& scope() const { return scope_; }
    VaultObjectKind kind() const { return kind_; }
    const QString& id() const { return id_; }
    std::uint64_t keyEpoch() const { return keyEpoch_; }
    std::uint64_t revision() const { return revision_; }
    const QString& mutationID() const { return mutationID_; }

    // The object-AAD label and ten parts: the scope's four canonical parts,
    // the kind's raw value, the id, the key epoch (8 bytes big-endian), the
    // payload schema version 2 (4 bytes), the revision (8 bytes) and the
    // mutation ID.
    QByteArray additionalData() const;

    friend bool operator==(const VaultSealContext&, const VaultSealContext&) = default;

private:
    VaultSealContext() = default;
    VaultScope scope_;
    VaultObjectKind kind_ = VaultObjectKind::conversation;
    QString id_;
    std::uint64_t keyEpoch_ = 0;
    std::uint64_t revision_ = 0;
    QString mutationID_;
};

class VaultEnvelope {
public:
    // The envelope of `context`: crypto version 1, payload schema version
    // 2, the context's vault ID, epoch, kind, id, revision and mutation ID;
    // invalidEnvelope unless the nonce is 12 bytes and the ciphertext (with
    // its tag) 16 bytes up to the kind's largest ciphertext.
    static VaultEnvelope make(const VaultSealContext& context, QByteArray nonce, QByteArray ciphertext);

    // Reads the bytes of an envelope document: oversized beyond 24 MiB,
    // invalidPayload unless strict JSON, then the strict decoder.
    static VaultEnvelope decodeStrict(QByteArrayView document);
    // The strict decoder over a value the strict reader made (an envelope
    // inside another document). Identifiers stay as written.
    static VaultEnvelope decode(const sjson::Value& value);

    std::int64_t cryptoVersion() const { return cryptoVersion_; }
    const QString& vaultID() const { return vaultID_; }
    std::uint64_t keyEpoch() const { return keyEpoch_; }
    VaultObjectKind kind() const { return kind_; }
    const QString& id() const { return id_; }
    std::int64_t payloadSchemaVersion() const { return payloadSchemaVersion_; }
    std::uint64_t revision() const { return revision_; }
    const QString& mutationID() const { return mutationID_; }
    const QByteArray& nonce() const { return nonce_; }
    // The AES-256-GCM ciphertext followed by its 16-byte tag.
    const QByteArray& ciphertext() const { return ciphertext_; }

    // The canonical JSON of the ten members (sorted, compact, "/" raw).
    QByteArray encoded() const;
    void appendEncoded(QByteArray& out) const;

    friend bool operator==(const VaultEnvelope&, const VaultEnvelope&) = default;

private:
    VaultEnvelope() = default;
    std::int64_t cryptoVersion_ = 0;
    QString vaultID_;
    std::uint64_t keyEpoch_ = 0;
    VaultObjectKind kind_ = VaultObjectKind::conversation;
    QString id_;
    std::int64_t payloadSchemaVersion_ = 0;
    std::uint64_t revision_ = 0;
    QString mutationID_;
    QByteArray nonce_;
    QByteArray ciphertext_;
};

class VaultMutation {
public:
    // invalidEnvelope unless `expectedRevision` is at most 2^63 - 2 and the
    // envelope's revision is `expectedRevision` + 1.
    static VaultMutation make(std::uint64_t expectedRevision, VaultEnvelope envelope);

    // Reads the bytes of a mutation document: oversized beyond 24 MiB,
    // invalidPayload unless strict JSON, then the strict decoder.
    static VaultMutation decodeStrict(QByteArrayView document);
    // Members "expectedRevision" and "envelope" only, the envelope by its
    // strict decoder, then the rule of make().
    static VaultMutation decode(const sjson::Value& value);

    std::uint64_t expectedRevision() const { return expectedRevision_; }
    const VaultEnvelope& envelope() const { return envelope_; }

    // The storage encoding: canonical JSON, "/" raw.
    QByteArray storageEncoding() const;

    friend bool operator==(const VaultMutation&, const VaultMutation&) = default;

private:
    VaultMutation(std::uint64_t expectedRevision, VaultEnvelope envelope);
    std::uint64_t expectedRevision_ = 0;
    VaultEnvelope envelope_;
};

} // namespace tw
