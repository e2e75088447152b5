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


#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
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
// random bytes: their hexadecimal digits in order, grouped 8-4-4-4-12.
QString editIDOf(QByteArrayView random)
{
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char bytes[16];
    std::memcpy(bytes, random.data(), sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    QString text(36, Qt::Uninitialized);
    QChar* out = text.data();
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *out++ = u'-';
        *out++ = QLatin1Char(digits[bytes[i] >> 4]);
        *out++ = QLatin1Char(digits[bytes[i] & 0x0f]);
    }
    return text;
}

// Whether `text` is a UUID text in lower case (vaultwire's rule), copying
// its characters (then all ASCII) to `out`, which holds 36.
bool copyLowerCaseUUID(const QString& text, char* out)
{
    if (text.size() != 36)
        return false;
    const QChar* in = text.constData();
    for (int i = 0; i < 36; ++i) {
        const char16_t c = in[i].unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
            return false;
        }
        out[i] = static_cast<char>(c);
    }
    return true;
}

// Frames written as labelledParts writes them (each part's length as 4
// bytes big-endian, then the part) at `out`, which has room; the end.
char* putFramed(char* out, QByteArrayView part)
{
    const auto length = static_cast<std::uint32_t>(part.size());
    out[0] = static_cast<char>(length >> 24);
    out[1] = static_cast<char>((length >> 16) & 0xff);
    out[2] = static_cast<char>((length >> 8) & 0xff);
    out[3] = static_cast<char>(length & 0xff);
    if (!part.isEmpty())
        std::memcpy(out + 4, part.data(), static_cast<std::size_t>(part.size()));
    return out + 4 + part.size();
}

void putBigEndian64(std::uint64_t value, char* out)
{
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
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
    // The ids, checked UUID texts in lower case (so ASCII), are copied as
    // they are checked.
    char editIDText[36], idText[36];
    if (!copyLowerCaseUUID(editID, editIDText))
        fail(CloudReplicaError::Case::corrupt);
    if (!copyLowerCaseUUID(id, idText))
        fail(CloudReplicaError::Case::corrupt);
    if (localVersion <= 0)
        fail(CloudReplicaError::Case::corrupt);
    if (static_cast<std::int64_t>(keyEpoch) <= 0)
        fail(CloudReplicaError::Case::corrupt);
    if (action != QLatin1String(putAction) && action != QLatin1String(deleteAction))
        fail(CloudReplicaError::Case::corrupt);
    if (causalBase && *causalBase > vaultwire::maximumCounter)
        fail(CloudReplicaError::Case::corrupt);

    // The same bytes labelledParts makes of the parts, written into one
    // buffer of the exact size: the scope's parts are framed once per scope,
    // the ids and the action (one of two texts) are read in place.
    char base[17];
    base[0] = causalBase ? '\x01' : '\x00';
    putBigEndian64(causalBase.value_or(0), base + 1);
    char epochBytes[8], versionBytes[8];
    putBigEndian64(keyEpoch, epochBytes);
    putBigEndian64(static_cast<std::uint64_t>(localVersion), versionBytes);
    const QByteArrayView actionText(isDeletion() ? deleteAction : putAction);
    const QByteArrayView kindText = kindBytes(kind);
    const QList<QByteArray>& scopeParts = scopePartsOf(scope);
    const QByteArrayView baseLabel = cloudlabels::replica::snapshotBase;
    const QByteArrayView label = cloudlabels::replica::snapshotAdditionalData;
    const qsizetype baseSize = 4 + baseLabel.size() + 4 + 1 + 4 + 8;
    qsizetype total = 4 + label.size();
    for (int i = 0; i < 4; ++i)
        total += 4 + scopeParts[i].size();
    total += 4 + kindText.size() + 4 + 36 + 4 + 36 + 4 + 8 + 4 + 8 + 4 + actionText.size() + 4 + baseSize;
    QByteArray out(total, Qt::Uninitialized);
    char* p = putFramed(out.data(), label);
    for (int i = 0; i < 4; ++i)
        p = putFramed(p, scopeParts[i]);
    p = putFramed(p, kindText);
    p = putFramed(p, QByteArrayView(idText, 36));
    p = putFramed(p, QByteArrayView(editIDText, 36));
    p = putFramed(p, QByteArrayView(epochBytes, 8));
    p = putFramed(p, QByteArrayView(versionBytes, 8));
    p = putFramed(p, actionText);
    const auto baseLength = static_cast<std::uint32_t>(baseSize);
    *p++ = static_cast<char>(baseLength >> 24);
    *p++ = static_cast<char>((baseLength >> 16) & 0xff);
    *p++ = static_cast<char>((baseLength >> 8) & 0xff);
    *p++ = static_cast<char>(baseLength & 0xff);
    p = putFramed(p, baseLabel);
    p = putFramed(p, QByteArrayView(base, 1));
    p = putFramed(p, QByteArrayView(base + 1, 8));
    Q_ASSERT(p == out.constData() + out.size());
    return out;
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
    // The info, labelledParts(object-key label; kind, id in UTF-8, epoch),
    // framed on the stack for an id in lower-case UUID form (every id the
    // replica keeps), else through labelledParts.
    char epochBytes[8];
    putBigEndian64(keyEpoch_, epochBytes);
    const QByteArrayView label = cloudlabels::replica::snapshotObjectKey;
    const QByteArrayView kindText = kindBytes(kind);
    char idText[36];
    char framed[4 + 64 + 4 + 32 + 4 + 36 + 4 + 8];
    QByteArray spilled;
    QByteArrayView info;
    if (label.size() <= 64 && kindText.size() <= 32 && copyLowerCaseUUID(id, idText)) {
        char* p = putFramed(framed, label);
        p = putFramed(p, kindText);
        p = putFramed(p, QByteArrayView(idText, 36));
        p = putFramed(p, QByteArrayView(epochBytes, 8));
        info = QByteArrayView(framed, p - framed);
    } else {
        spilled = labelledParts(label, {kindText, id.toUtf8(), QByteArrayView(epochBytes, 8)});
        info = spilled;
    }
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
    snapshot.editID = editIDOf(random.first(16));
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

namespace {

// Reads the stored form exactly as encoded() writes it (members in that
// order, no space, texts of printable ASCII without escapes, Base64 the
// decoder takes, integers of at most 18 digits in their shortest form)
// without building a tree. Any other
// document is left to the general reader (nullopt), which reads it or
// refuses it as ever: what is read here is what that reader makes of the
// same bytes.
class WrittenFormReader {
public:
    explicit WrittenFormReader(QByteArrayView document)
        : p_(document.data()), end_(document.data() + document.size())
    {
    }

    std::optional<CloudLocalSnapshot> read()
    {
        CloudLocalSnapshot snapshot;
        std::string_view action, ciphertext, editID, nonce;
        std::uint64_t formatVersion = 0, keyEpoch = 0, localVersion = 0;
        if (!literal("{\"action\":") || !text(action))
            return std::nullopt;
        if (literal(",\"causalBase\":")) {
            std::uint64_t base = 0;
            if (!integer(base))
                return std::nullopt;
            snapshot.causalBase = base;
        }
        if (!literal(",\"ciphertext\":") || !base64Text(ciphertext) || !literal(",\"editID\":") || !text(editID)
            || !literal(",\"formatVersion\":") || !integer(formatVersion) || !literal(",\"keyEpoch\":")
            || !integer(keyEpoch) || !literal(",\"localVersion\":") || !integer(localVersion)
            || !literal(",\"nonce\":") || !base64Text(nonce) || !literal("}") || p_ != end_)
            return std::nullopt;
        std::optional<QByteArray> nonceBytes = sjson::decodeBase64(nonce);
        std::optional<QByteArray> ciphertextBytes = sjson::decodeBase64(ciphertext);
        if (!nonceBytes || !ciphertextBytes)
            return std::nullopt;
        snapshot.formatVersion = static_cast<std::int64_t>(formatVersion);
        snapshot.editID = QString::fromLatin1(editID.data(), static_cast<qsizetype>(editID.size()));
        snapshot.keyEpoch = keyEpoch;
        snapshot.localVersion = static_cast<std::int64_t>(localVersion);
        snapshot.action = QString::fromLatin1(action.data(), static_cast<qsizetype>(action.size()));
        snapshot.nonce = std::move(*nonceBytes);
        snapshot.ciphertext = std::move(*ciphertextBytes);
        return snapshot;
    }

private:
    bool literal(std::string_view expected)
    {
        if (static_cast<std::size_t>(end_ - p_) < expected.size()
            || std::memcmp(p_, expected.data(), expected.size()) != 0)
            return false;
        p_ += expected.size();
        return true;
    }

    bool text(std::string_view& out)
    {
        if (p_ == end_ || *p_ != '"')
            return false;
        const char* start = ++p_;
        while (p_ != end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c > 0x7e || c == '\\')
                return false;
            ++p_;
        }
        if (p_ == end_)
            return false;
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    // A text up to the next quote, for a member read as Base64: the
    // decoder refuses every byte outside its alphabet (an escape, a control
    // character, anything not ASCII), so it is not looked at here.
    bool base64Text(std::string_view& out)
    {
        if (p_ == end_ || *p_ != '"')
            return false;
        const char* start = ++p_;
        const void* quote = std::memchr(start, '"', static_cast<std::size_t>(end_ - start));
        if (!quote)
            return false;
        p_ = static_cast<const char*>(quote);
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    bool integer(std::uint64_t& out)
    {
        const char* start = p_;
        std::uint64_t value = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(*p_ - '0');
            ++p_;
        }
        const std::ptrdiff_t digits = p_ - start;
        if (digits == 0 || digits > 18 || (digits > 1 && *start == '0'))
            return false;
        out = value;
        return true;
    }

    const char* p_;
    const char* end_;
};

} // namespace

CloudLocalSnapshot CloudLocalSnapshot::decode(QByteArrayView document)
{
    if (std::optional<CloudLocalSnapshot> written = WrittenFormReader(document).read())
        return std::move(*written);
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
