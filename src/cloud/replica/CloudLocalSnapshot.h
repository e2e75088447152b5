#pragma once

// One sealed local edit of a synced object, as the replica keeps it in the
// object's "local_snapshot" column: the edit's payload (or nothing, for a
// deletion) under AES-256-GCM with a per-object key of the vault root key,
// bound to the vault scope, the object's kind and id, the edit's own id,
// the key epoch, the object's local version, the action and the server
// revision the edit was made on. Nothing of an edit is ever stored in the
// clear.
//
// Per-object key: HKDF-SHA256 of the root material, salt the scope digest
// (VaultCrypto::scopeDigest), info labelledParts(replica object-key label;
// kind, object id, epoch as 8 bytes big-endian), 32 bytes.
//
// Additional data: labelledParts(replica additional-data label; the scope's
// four canonical parts, kind, object id, edit id, epoch, local version (both
// 8 bytes big-endian), action, base), where base is labelledParts(replica
// base label; one byte 1 or 0 for a causal base present or absent, the base
// or 0 as 8 bytes big-endian): the presence of a base is authenticated
// apart from its value, so base 0 and no base differ.
//
// Stored form: one JSON object with the members "formatVersion", "editID",
// "keyEpoch", "localVersion", "action", "causalBase" (left out when there
// is none), "nonce" and "ciphertext" (padded standard Base64). Reading
// requires every member but "causalBase", refuses one of the wrong JSON
// type (DecodingError; a document that is no strict JSON StrictJsonError)
// and ignores members it does not know. The values are judged only when a
// snapshot is opened or its additional data made.
//
// Errors: CloudReplicaError::missingRoot for a root key of another epoch
// than the snapshot's; CloudReplicaError::corrupt for a header that breaks
// its rules (format 1, lower-case UUID edit and object ids, local version
// and epoch 1 to 2^63 - 1, action "PUT" or "DELETE", a base at most
// 2^63 - 1), a nonce or ciphertext of the wrong length, a failed
// authentication, a deletion with a plaintext or a payload of another id;
// the payload's own VaultError passes through sealing and opening. Pure
// values and functions (apart from the random edit id and nonce), any
// thread.

#include "cloud/VaultScope.h"
#include "cloud/replica/CloudReplicaTypes.h"
#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultRootKey.h"
#include "cloud/vault/VaultSecretBytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

struct evp_md_ctx_st;

namespace tw {

struct CloudLocalSnapshot {
    static constexpr std::int64_t currentFormatVersion = 1;
    static constexpr const char* putAction = "PUT";
    static constexpr const char* deleteAction = "DELETE";

    std::int64_t formatVersion = currentFormatVersion;
    // A fresh random UUID per edit, lower case; the mutation ID of the
    // upload made from this edit.
    QString editID;
    std::uint64_t keyEpoch = 0;
    std::int64_t localVersion = 0;
    QString action;
    std::optional<std::uint64_t> causalBase;
    QByteArray nonce;
    // The AES-GCM ciphertext followed by its 16-byte tag.
    QByteArray ciphertext;

    bool isDeletion() const { return action == QLatin1String(deleteAction); }

    // The per-object keys of one root key in one scope, for sealing or
    // opening many snapshots: the HKDF extract step (root material, scope
    // digest) is made once, each object's key is then its expand step alone.
    // keyFor(kind, id) equals objectKey(root, scope, kind, id). It holds key
    // state: neither copied nor printed; one thread at a time.
    class ObjectKeys {
    public:
        ObjectKeys(const VaultRootKey& root, const VaultScope& scope);
        ~ObjectKeys();
        ObjectKeys(const ObjectKeys&) = delete;
        ObjectKeys& operator=(const ObjectKeys&) = delete;

        std::uint64_t keyEpoch() const { return keyEpoch_; }
        VaultSecretBytes keyFor(VaultObjectKind kind, const QString& id) const;

    private:
        std::uint64_t keyEpoch_;
        // HMAC-SHA256 keyed with the extract step's pseudorandom key, kept
        // as the two SHA-256 states every expand step starts from (after
        // the key's inner and outer pad), and the state each step works in.
        evp_md_ctx_st* inner_ = nullptr;
        evp_md_ctx_st* outer_ = nullptr;
        evp_md_ctx_st* work_ = nullptr;
    };

    // Seals `edit` under its own root key for `scope`: the payload's
    // canonical JSON for a put, nothing for a deletion. With `keys` (of the
    // edit's root and `scope`) the object key comes from them.
    static CloudLocalSnapshot seal(const CloudLocalEdit& edit, const VaultScope& scope, std::int64_t localVersion,
                                   std::optional<std::uint64_t> causalBase);
    static CloudLocalSnapshot seal(const CloudLocalEdit& edit, const VaultScope& scope, std::int64_t localVersion,
                                   std::optional<std::uint64_t> causalBase, const ObjectKeys& keys);
    // The same with the random bytes of the seal (the edit ID's 16, then
    // the nonce's 12) given: `random` is `sealRandomBytes` long, fresh and
    // used for this seal alone. sealRandom(n) draws them for n seals at
    // once.
    static constexpr qsizetype sealRandomBytes = 28;
    static QByteArray sealRandom(qsizetype seals);
    static CloudLocalSnapshot seal(const CloudLocalEdit& edit, const VaultScope& scope, std::int64_t localVersion,
                                   std::optional<std::uint64_t> causalBase, const ObjectKeys& keys,
                                   QByteArrayView random);

    // The payload of a "PUT" snapshot, nothing for a "DELETE" one, opened
    // with `root` (or the keys of `root` in `scope`) as the object
    // `kind`/`id` (lower case) of `scope`.
    std::optional<VaultPayload> open(const VaultScope& scope, VaultObjectKind kind, const QString& id,
                                     const VaultRootKey& root) const;
    std::optional<VaultPayload> open(const VaultScope& scope, VaultObjectKind kind, const QString& id,
                                     const ObjectKeys& keys) const;

    // The additional data of this header for the object `kind`/`id`;
    // CloudReplicaError::corrupt when a header rule is broken.
    QByteArray additionalData(const VaultScope& scope, VaultObjectKind kind, const QString& id) const;

    static VaultSecretBytes objectKey(const VaultRootKey& root, const VaultScope& scope, VaultObjectKind kind,
                                      const QString& id);

    // The stored form (compact JSON, UTF-8) and its reader.
    QByteArray encoded() const;
    static CloudLocalSnapshot decode(QByteArrayView document);

    friend bool operator==(const CloudLocalSnapshot&, const CloudLocalSnapshot&) = default;
};

} // namespace tw
