#include "cloud/replica/CloudLocalSnapshot.h"

#include "cloud/CloudLabels.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <QUuid>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string>
#include <string_view>

namespace tw {

namespace {

constexpr qsizetype nonceLength = 12;
constexpr qsizetype tagLength = 16;

[[noreturn]] void fail(CloudReplicaError::Case value)
{
    throw CloudReplicaError(value);
}

QByteArrayView kindBytes(VaultObjectKind kind)
{
    const std::string_view text = rawValue(kind);
    return QByteArrayView(text.data(), static_cast<qsizetype>(text.size()));
}

// Overwrites a plaintext that goes no further (a credential's holds a
// secret) before its buffer is freed.
void cleanse(QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    if (bytes.isDetached())
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

QByteArray randomBytes(qsizetype length)
{
    QByteArray bytes(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1)
        throw VaultKeyError::invalidKey();
    return bytes;
}

// A random (version 4) UUID in its lower-case text form.
QString freshEditID()
{
    QByteArray bytes = randomBytes(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toLower();
}

} // namespace

QByteArray CloudLocalSnapshot::additionalData(const VaultScope& scope, VaultObjectKind kind, const QString& id) const
{
    if (formatVersion != currentFormatVersion)
        fail(CloudReplicaError::Case::corrupt);
    if (!vaultwire::isLowerCaseUUIDText(editID))
        fail(CloudReplicaError::Case::corrupt);
    if (!vaultwire::isLowerCaseUUIDText(id))
        fail(CloudReplicaError::Case::corrupt);
    if (localVersion <= 0)
        fail(CloudReplicaError::Case::corrupt);
    if (static_cast<std::int64_t>(keyEpoch) <= 0)
        fail(CloudReplicaError::Case::corrupt);
    if (action != QLatin1String(putAction) && action != QLatin1String(deleteAction))
        fail(CloudReplicaError::Case::corrupt);
    if (causalBase && *causalBase > vaultwire::maximumCounter)
        fail(CloudReplicaError::Case::corrupt);

    const char present = causalBase ? '\x01' : '\x00';
    const QByteArray base = labelledParts(cloudlabels::replica::snapshotBase,
                                          {QByteArrayView(&present, 1), bigEndian64(causalBase.value_or(0))});
    const QList<QByteArray> scopeParts = scope.canonicalParts();
    return labelledParts(cloudlabels::replica::snapshotAdditionalData,
                         {scopeParts[0], scopeParts[1], scopeParts[2], scopeParts[3], kindBytes(kind), id.toUtf8(),
                          editID.toUtf8(), bigEndian64(keyEpoch),
                          bigEndian64(static_cast<std::uint64_t>(localVersion)), action.toUtf8(), base});
}

VaultSecretBytes CloudLocalSnapshot::objectKey(const VaultRootKey& root, const VaultScope& scope, VaultObjectKind kind,
                                               const QString& id)
{
    const QByteArray salt = VaultCrypto::scopeDigest(scope);
    const QByteArray info = labelledParts(cloudlabels::replica::snapshotObjectKey,
                                          {kindBytes(kind), id.toUtf8(), bigEndian64(root.keyEpoch())});
    return root.withMaterialBytes(
        [&](QByteArrayView material) { return vaultcrypto::hkdfSHA256(material, salt, info, 32); });
}

CloudLocalSnapshot CloudLocalSnapshot::seal(const CloudLocalEdit& edit, const VaultScope& scope,
                                            std::int64_t localVersion, std::optional<std::uint64_t> causalBase)
{
    const VaultObjectKind kind = edit.kind();
    const QString id = edit.objectID();
    const VaultRootKey& root = edit.root();

    CloudLocalSnapshot snapshot;
    snapshot.formatVersion = currentFormatVersion;
    snapshot.editID = freshEditID();
    snapshot.keyEpoch = root.keyEpoch();
    snapshot.localVersion = localVersion;
    snapshot.action = QLatin1String(edit.isPut() ? putAction : deleteAction);
    snapshot.causalBase = causalBase;
    // The header is judged before anything is encrypted.
    const QByteArray additional = snapshot.additionalData(scope, kind, id);

    QByteArray plaintext;
    if (const CloudLocalEdit::Put* put = edit.asPut())
        plaintext = put->payload.canonicalJSON();
    try {
        const VaultSecretBytes key = objectKey(root, scope, kind, id);
        snapshot.nonce = randomBytes(nonceLength);
        snapshot.ciphertext = vaultcrypto::aes256GCMSeal(key, snapshot.nonce, plaintext, additional);
    } catch (...) {
        cleanse(plaintext);
        throw;
    }
    cleanse(plaintext);
    return snapshot;
}

std::optional<VaultPayload> CloudLocalSnapshot::open(const VaultScope& scope, VaultObjectKind kind, const QString& id,
                                                     const VaultRootKey& root) const
{
    if (root.keyEpoch() != keyEpoch)
        fail(CloudReplicaError::Case::missingRoot);
    const QByteArray additional = additionalData(scope, kind, id);
    if (nonce.size() != nonceLength)
        fail(CloudReplicaError::Case::corrupt);
    if (ciphertext.size() < tagLength || static_cast<std::uint64_t>(ciphertext.size()) > maximumCiphertextBytes(kind))
        fail(CloudReplicaError::Case::corrupt);

    QByteArray plaintext;
    try {
        const VaultSecretBytes key = objectKey(root, scope, kind, id);
        plaintext = vaultcrypto::aes256GCMOpen(key, nonce, ciphertext, additional);
    } catch (...) {
        // Whatever failed (the key, the tag), the snapshot does not open.
        fail(CloudReplicaError::Case::corrupt);
    }

    if (isDeletion()) {
        if (!plaintext.isEmpty()) {
            cleanse(plaintext);
            fail(CloudReplicaError::Case::corrupt);
        }
        return std::nullopt;
    }
    try {
        VaultPayload payload = VaultPayload::validating(plaintext, kind);
        cleanse(plaintext);
        if (payload.id().toLower() != id)
            fail(CloudReplicaError::Case::corrupt);
        return payload;
    } catch (...) {
        cleanse(plaintext);
        throw;
    }
}

QByteArray CloudLocalSnapshot::encoded() const
{
    sjson::Object members;
    members.reserve(8);
    members.emplace_back("formatVersion", sjson::Value::signedInteger(formatVersion));
    members.emplace_back("editID", sjson::Value::string(editID.toStdString()));
    members.emplace_back("keyEpoch", sjson::Value::unsignedInteger(keyEpoch));
    members.emplace_back("localVersion", sjson::Value::signedInteger(localVersion));
    members.emplace_back("action", sjson::Value::string(action.toStdString()));
    if (causalBase)
        members.emplace_back("causalBase", sjson::Value::unsignedInteger(*causalBase));
    const QByteArray nonceText = sjson::encodeBase64(nonce);
    const QByteArray ciphertextText = sjson::encodeBase64(ciphertext);
    members.emplace_back("nonce", sjson::Value::string(nonceText.toStdString()));
    members.emplace_back("ciphertext", sjson::Value::string(ciphertextText.toStdString()));
    return sjson::writeCanonical(sjson::Value::object(std::move(members)), sjson::Slash::raw);
}

CloudLocalSnapshot CloudLocalSnapshot::decode(QByteArrayView document)
{
    const sjson::Value value = sjson::parse(document);
    const sjson::Object& object = vaultwire::requireObject(value, "local snapshot");

    CloudLocalSnapshot snapshot;
    snapshot.formatVersion = vaultwire::requireInt64(object, "formatVersion");
    snapshot.editID = vaultwire::requireText(object, "editID");
    snapshot.keyEpoch = vaultwire::requireUInt64(object, "keyEpoch");
    snapshot.localVersion = vaultwire::requireInt64(object, "localVersion");
    snapshot.action = vaultwire::requireText(object, "action");
    for (const sjson::Member& member : object) {
        if (member.first != "causalBase")
            continue;
        const std::optional<std::uint64_t> base = member.second.asUInt64();
        if (!base)
            throw DecodingError("causalBase", "expected an unsigned 64-bit integer");
        snapshot.causalBase = *base;
    }
    snapshot.nonce = vaultwire::requireBase64(object, "nonce");
    snapshot.ciphertext = vaultwire::requireBase64(object, "ciphertext");
    return snapshot;
}

} // namespace tw
