#include "cloud/replica/CloudLocalSnapshot.h"

#include "cloud/CloudLabels.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/WipeableSecret.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <QUuid>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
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

QByteArray randomBytes(qsizetype length)
{
    QByteArray bytes(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1)
        throw VaultKeyError::invalidKey();
    return bytes;
}

// A random (version 4) UUID in its lower-case text form, made of 16
// random bytes.
QString editIDOf(QByteArray bytes)
{
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toLower();
}

// The scope digest, remembered for the scope last asked for on this
// thread: every edit of one replica comes with the same scope.
QByteArray scopeDigestOf(const VaultScope& scope)
{
    thread_local std::optional<VaultScope> lastScope;
    thread_local QByteArray lastDigest;
    if (lastScope && *lastScope == scope)
        return lastDigest;
    const QByteArray digest = VaultCrypto::scopeDigest(scope);
    lastScope.reset();
    lastScope = scope;
    lastDigest = digest;
    return digest;
}

// The scope's canonical parts, remembered like its digest.
const QList<QByteArray>& scopePartsOf(const VaultScope& scope)
{
    thread_local std::optional<VaultScope> lastScope;
    thread_local QList<QByteArray> lastParts;
    if (lastScope && *lastScope == scope)
        return lastParts;
    lastParts = scope.canonicalParts();
    lastScope.reset();
    lastScope = scope;
    return lastParts;
}

const EVP_MD* sha256Digest()
{
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return digest;
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

DigestContext newDigestContext()
{
    DigestContext context(EVP_MD_CTX_new());
    if (!context)
        throw VaultKeyError::invalidKey();
    return context;
}

void update(EVP_MD_CTX* context, QByteArrayView bytes)
{
    if (EVP_DigestUpdate(context, bytes.data(), static_cast<std::size_t>(bytes.size())) != 1)
        throw VaultKeyError::invalidKey();
}

// A SHA-256 state that has read nothing, made once per thread: a copy of
// it starts a digest for much less than initialising a context does.
const EVP_MD_CTX* freshSHA256()
{
    struct Fresh {
        DigestContext context;
        Fresh() : context(newDigestContext())
        {
            const EVP_MD* digest = sha256Digest();
            if (!digest || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1)
                context.reset();
        }
    };
    thread_local const Fresh fresh;
    if (!fresh.context)
        throw VaultKeyError::invalidKey();
    return fresh.context.get();
}

// HMAC-SHA256 (RFC 2104) of one key: the SHA-256 states after the key
// (at most one block, zero-padded) xor the inner pad and xor the outer pad.
void keyHMAC(QByteArrayView key, EVP_MD_CTX* inner, EVP_MD_CTX* outer)
{
    if (key.size() > 64)
        throw VaultKeyError::invalidKey();
    const EVP_MD_CTX* fresh = freshSHA256();
    unsigned char pad[64];
    for (qsizetype i = 0; i < 64; ++i)
        pad[i] = static_cast<unsigned char>((i < key.size() ? static_cast<unsigned char>(key[i]) : 0) ^ 0x36);
    bool keyed = EVP_MD_CTX_copy_ex(inner, fresh) == 1 && EVP_DigestUpdate(inner, pad, sizeof pad) == 1;
    for (unsigned char& byte : pad)
        byte ^= 0x36 ^ 0x5c;
    keyed = keyed && EVP_MD_CTX_copy_ex(outer, fresh) == 1 && EVP_DigestUpdate(outer, pad, sizeof pad) == 1;
    OPENSSL_cleanse(pad, sizeof pad);
    if (!keyed)
        throw VaultKeyError::invalidKey();
}

// The HMAC states keyed with the extract step's salt, the scope digest,
// remembered for the scope last asked for on this thread. The salt is no
// secret (anyone who knows the scope can compute it), so neither are the
// states; the root material only ever enters a copy of the inner one.
struct SaltStates {
    QByteArray salt;
    DigestContext inner;
    DigestContext outer;
};

const SaltStates& saltStatesOf(const VaultScope& scope)
{
    thread_local SaltStates states;
    const QByteArray salt = scopeDigestOf(scope);
    if (states.inner && states.outer && states.salt == salt)
        return states;
    states.salt.clear();
    if (!states.inner)
        states.inner = newDigestContext();
    if (!states.outer)
        states.outer = newDigestContext();
    keyHMAC(salt, states.inner.get(), states.outer.get());
    states.salt = salt;
    return states;
}

// The 32-byte HMAC of what `work`, started from the key's inner state, has
// read so far; `work` ends in the outer state's use.
void finishHMAC(EVP_MD_CTX* work, const EVP_MD_CTX* outer, unsigned char* out)
{
    unsigned char innerHash[32];
    unsigned int length = 0;
    bool done = EVP_DigestFinal_ex(work, innerHash, &length) == 1 && length == 32;
    done = done && EVP_MD_CTX_copy_ex(work, outer) == 1 && EVP_DigestUpdate(work, innerHash, sizeof innerHash) == 1;
    OPENSSL_cleanse(innerHash, sizeof innerHash);
    length = 0;
    done = done && EVP_DigestFinal_ex(work, out, &length) == 1 && length == 32;
    if (!done) {
        OPENSSL_cleanse(out, 32);
        throw VaultKeyError::invalidKey();
    }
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

    // The same bytes labelledParts makes of the parts, without a buffer of
    // their own for each: the scope's parts are framed once per scope, the
    // ids (checked UUID texts, so ASCII) and the action (one of two texts)
    // are read in place.
    const auto be64 = [](std::uint64_t value, char* out) {
        for (int i = 7; i >= 0; --i) {
            out[i] = static_cast<char>(value & 0xff);
            value >>= 8;
        }
    };
    const auto ascii = [](const QString& text, char* out) {
        for (qsizetype i = 0; i < text.size(); ++i)
            out[i] = static_cast<char>(text[i].unicode());
    };
    char base[17];
    base[0] = causalBase ? '\x01' : '\x00';
    be64(causalBase.value_or(0), base + 1);
    char idText[36], editIDText[36], epochBytes[8], versionBytes[8];
    ascii(id, idText);
    ascii(editID, editIDText);
    be64(keyEpoch, epochBytes);
    be64(static_cast<std::uint64_t>(localVersion), versionBytes);
    const QByteArray baseParts =
        labelledParts(cloudlabels::replica::snapshotBase, {QByteArrayView(base, 1), QByteArrayView(base + 1, 8)});
    const QList<QByteArray>& scopeParts = scopePartsOf(scope);
    return labelledParts(cloudlabels::replica::snapshotAdditionalData,
                         {scopeParts[0], scopeParts[1], scopeParts[2], scopeParts[3], kindBytes(kind),
                          QByteArrayView(idText, 36), QByteArrayView(editIDText, 36), QByteArrayView(epochBytes, 8),
                          QByteArrayView(versionBytes, 8),
                          QByteArrayView(isDeletion() ? deleteAction : putAction), baseParts});
}

// HKDF-SHA256 (RFC 5869) in its two steps: extract, PRK = HMAC(salt, root
// material), here; expand, for one 32-byte block T(1) = HMAC(PRK, info ||
// 0x01), in keyFor.
CloudLocalSnapshot::ObjectKeys::ObjectKeys(const VaultRootKey& root, const VaultScope& scope)
    : keyEpoch_(root.keyEpoch())
{
    DigestContext inner = newDigestContext();
    DigestContext outer = newDigestContext();
    DigestContext work = newDigestContext();
    const SaltStates& salt = saltStatesOf(scope);
    if (EVP_MD_CTX_copy_ex(work.get(), salt.inner.get()) != 1)
        throw VaultKeyError::invalidKey();
    root.withMaterialBytes([&](QByteArrayView material) { update(work.get(), material); });
    VaultSecretBytes pseudorandomKey(32);
    finishHMAC(work.get(), salt.outer.get(), pseudorandomKey.data());
    keyHMAC(QByteArrayView(reinterpret_cast<const char*>(pseudorandomKey.data()), 32), inner.get(), outer.get());
    inner_ = inner.release();
    outer_ = outer.release();
    work_ = work.release();
}

CloudLocalSnapshot::ObjectKeys::~ObjectKeys()
{
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    EVP_MD_CTX_free(work_);
}

VaultSecretBytes CloudLocalSnapshot::ObjectKeys::keyFor(VaultObjectKind kind, const QString& id) const
{
    const QByteArray info = labelledParts(cloudlabels::replica::snapshotObjectKey,
                                          {kindBytes(kind), id.toUtf8(), bigEndian64(keyEpoch_)});
    if (EVP_MD_CTX_copy_ex(work_, inner_) != 1)
        throw VaultKeyError::invalidKey();
    update(work_, info);
    const char counter = '\x01';
    update(work_, QByteArrayView(&counter, 1));
    VaultSecretBytes key(32);
    finishHMAC(work_, outer_, key.data());
    return key;
}

VaultSecretBytes CloudLocalSnapshot::objectKey(const VaultRootKey& root, const VaultScope& scope, VaultObjectKind kind,
                                               const QString& id)
{
    return ObjectKeys(root, scope).keyFor(kind, id);
}

CloudLocalSnapshot CloudLocalSnapshot::seal(const CloudLocalEdit& edit, const VaultScope& scope,
                                            std::int64_t localVersion, std::optional<std::uint64_t> causalBase)
{
    return seal(edit, scope, localVersion, causalBase, ObjectKeys(edit.root(), scope));
}

QByteArray CloudLocalSnapshot::sealRandom(qsizetype seals)
{
    if (seals < 1)
        fail(CloudReplicaError::Case::corrupt);
    return randomBytes(seals * sealRandomBytes);
}

CloudLocalSnapshot CloudLocalSnapshot::seal(const CloudLocalEdit& edit, const VaultScope& scope,
                                            std::int64_t localVersion, std::optional<std::uint64_t> causalBase,
                                            const ObjectKeys& keys)
{
    return seal(edit, scope, localVersion, causalBase, keys, randomBytes(sealRandomBytes));
}

CloudLocalSnapshot CloudLocalSnapshot::seal(const CloudLocalEdit& edit, const VaultScope& scope,
                                            std::int64_t localVersion, std::optional<std::uint64_t> causalBase,
                                            const ObjectKeys& keys, QByteArrayView random)
{
    static_assert(sealRandomBytes == 16 + nonceLength);
    if (random.size() != sealRandomBytes)
        fail(CloudReplicaError::Case::corrupt);
    const VaultObjectKind kind = edit.kind();
    const QString id = edit.objectID();
    const VaultRootKey& root = edit.root();
    if (keys.keyEpoch() != root.keyEpoch())
        fail(CloudReplicaError::Case::missingRoot);

    CloudLocalSnapshot snapshot;
    snapshot.formatVersion = currentFormatVersion;
    snapshot.editID = editIDOf(random.first(16).toByteArray());
    snapshot.keyEpoch = root.keyEpoch();
    snapshot.localVersion = localVersion;
    snapshot.action = QLatin1String(edit.isPut() ? putAction : deleteAction);
    snapshot.causalBase = causalBase;
    // The header is judged before anything is encrypted.
    const QByteArray additional = snapshot.additionalData(scope, kind, id);

    QByteArray plaintext;
    if (const CloudLocalEdit::Put* put = edit.asPut())
        // A payload just opened from a snapshot was validated there.
        plaintext = put->payload.canonicalJSONOfValidated();
    try {
        const VaultSecretBytes key = keys.keyFor(kind, id);
        snapshot.nonce = random.sliced(16).toByteArray();
        snapshot.ciphertext = vaultcrypto::aes256GCMSeal(key, snapshot.nonce, plaintext, additional);
    } catch (...) {
        wipeBytes(plaintext);
        throw;
    }
    wipeBytes(plaintext);
    return snapshot;
}

std::optional<VaultPayload> CloudLocalSnapshot::open(const VaultScope& scope, VaultObjectKind kind, const QString& id,
                                                     const VaultRootKey& root) const
{
    if (root.keyEpoch() != keyEpoch)
        fail(CloudReplicaError::Case::missingRoot);
    std::optional<ObjectKeys> keys;
    try {
        keys.emplace(root, scope);
    } catch (...) {
        fail(CloudReplicaError::Case::corrupt);
    }
    return open(scope, kind, id, *keys);
}

std::optional<VaultPayload> CloudLocalSnapshot::open(const VaultScope& scope, VaultObjectKind kind, const QString& id,
                                                     const ObjectKeys& keys) const
{
    if (keys.keyEpoch() != keyEpoch)
        fail(CloudReplicaError::Case::missingRoot);
    const QByteArray additional = additionalData(scope, kind, id);
    if (nonce.size() != nonceLength)
        fail(CloudReplicaError::Case::corrupt);
    if (ciphertext.size() < tagLength || static_cast<std::uint64_t>(ciphertext.size()) > maximumCiphertextBytes(kind))
        fail(CloudReplicaError::Case::corrupt);

    QByteArray plaintext;
    try {
        const VaultSecretBytes key = keys.keyFor(kind, id);
        plaintext = vaultcrypto::aes256GCMOpen(key, nonce, ciphertext, additional);
    } catch (...) {
        // Whatever failed (the key, the tag), the snapshot does not open.
        fail(CloudReplicaError::Case::corrupt);
    }

    if (isDeletion()) {
        if (!plaintext.isEmpty()) {
            wipeBytes(plaintext);
            fail(CloudReplicaError::Case::corrupt);
        }
        return std::nullopt;
    }
    try {
        VaultPayload payload = VaultPayload::validating(plaintext, kind);
        wipeBytes(plaintext);
        if (payload.id().toLower() != id)
            fail(CloudReplicaError::Case::corrupt);
        return payload;
    } catch (...) {
        wipeBytes(plaintext);
        throw;
    }
}

// The stored form written member by member, in the canonical writer's
// order (names sorted) and with its texts: the bytes writeCanonical makes
// of the same members, without building the tree or copying the Base64.
QByteArray CloudLocalSnapshot::encoded() const
{
    const auto appendSigned = [](QByteArray& out, std::int64_t value) {
        if (value >= 0)
            json::appendInteger(out, static_cast<std::uint64_t>(value));
        else
            json::appendInteger(out, value);
    };
    const QByteArray editIDText = editID.toUtf8();
    const QByteArray actionText = action.toUtf8();
    QByteArray out;
    out.reserve(160 + editIDText.size() + actionText.size() + (nonce.size() + ciphertext.size()) * 4 / 3);
    out.append("{\"action\":");
    sjson::appendString(out, std::string_view(actionText.constData(), std::size_t(actionText.size())),
                        sjson::Slash::raw);
    if (causalBase) {
        out.append(",\"causalBase\":");
        json::appendInteger(out, *causalBase);
    }
    out.append(",\"ciphertext\":\"");
    sjson::appendBase64(out, ciphertext);
    out.append("\",\"editID\":");
    sjson::appendString(out, std::string_view(editIDText.constData(), std::size_t(editIDText.size())),
                        sjson::Slash::raw);
    out.append(",\"formatVersion\":");
    appendSigned(out, formatVersion);
    out.append(",\"keyEpoch\":");
    json::appendInteger(out, keyEpoch);
    out.append(",\"localVersion\":");
    appendSigned(out, localVersion);
    out.append(",\"nonce\":\"");
    sjson::appendBase64(out, nonce);
    out.append("\"}");
    return out;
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
