// The root key's rules and what it derives: the scope digest, the
// authorization key and the object key, pinned as golden vectors and checked
// against the vault peer's second implementation (support/vaultpeer/rootkey.py).

#include "cloud/vault/crypto/VaultCryptoPeer.h"

#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultRootKey.h"
#include "support/TestSupport.h"

#include <QDebug>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <atomic>
#include <concepts>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

namespace tw {
namespace {

using test::fromHexText;
using test::hexText;

static_assert(!std::is_copy_constructible_v<VaultRootKey> && !std::is_copy_assignable_v<VaultRootKey>);
static_assert(!std::equality_comparable<VaultRootKey>);

constexpr std::uint64_t largestEpoch = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

QByteArray counting(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out.append(static_cast<char>(i));
    return out;
}

QByteArray materialOf(const VaultRootKey& root)
{
    return root.withMaterialBytes([](QByteArrayView bytes) { return bytes.toByteArray(); });
}

VaultScope scope(const char* issuer, const char* subject, const char* account, const char* vault)
{
    return VaultScope{QUrl(QString::fromUtf8(issuer)), QString::fromUtf8(subject), QString::fromUtf8(account),
                      QString::fromUtf8(vault)};
}

VaultScope goldenScope()
{
    return scope("https://id.example.com/realms/tarnwick", "user-0042", "3f2b8c1e-5a7d-4e9b-9c3a-1d2e3f4a5b6c",
                 "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
}

const QString goldenObject = QStringLiteral("0c1d2e3f-4a5b-4c6d-8e7f-a0b1c2d3e4f5");

TEST(VaultRootKey, TakesEpochsFrom1To2Pow63Minus1And32BytesOfMaterial)
{
    struct Case {
        std::uint64_t epoch;
        int materialLength;
        bool accepted;
    };
    const Case cases[] = {
        {1, 32, true},
        {largestEpoch, 32, true},
        {0, 32, false},
        {largestEpoch + 1, 32, false},
        {std::numeric_limits<std::uint64_t>::max(), 32, false},
        {1, 31, false},
        {1, 33, false},
        {1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "epoch " << c.epoch << " material " << c.materialLength);
        const QByteArray material(c.materialLength, 'm');
        auto made = [&](auto make) {
            try {
                make();
                return true;
            } catch (const VaultKeyError& error) {
                EXPECT_EQ(error, VaultKeyError::invalidKey());
                return false;
            }
        };
        EXPECT_EQ(made([&] { VaultRootKey(c.epoch, QByteArrayView(material)); }), c.accepted);
        EXPECT_EQ(made([&] { VaultRootKey(c.epoch, VaultSecretBytes::copyOf(material)); }), c.accepted);
        if (c.materialLength == 32) { // fresh material: the epoch rule alone
            EXPECT_EQ(made([&] { VaultRootKey{c.epoch}; }), c.accepted);
        }
    }
    const VaultRootKey largest(largestEpoch, counting(32));
    EXPECT_EQ(largest.keyEpoch(), largestEpoch);
    EXPECT_EQ(materialOf(largest), counting(32));
}

TEST(VaultRootKey, FreshMaterialIsRandomAndLeavesOnlyThroughTheCallback)
{
    const VaultRootKey a(3), b(3);
    EXPECT_EQ(a.keyEpoch(), 3u);
    EXPECT_EQ(materialOf(a).size(), 32);
    EXPECT_NE(materialOf(a), materialOf(b));
    EXPECT_EQ(materialOf(a.duplicate()), materialOf(a));
    EXPECT_EQ(a.duplicate().keyEpoch(), 3u);

    // The callback's result comes back and its exception passes through.
    EXPECT_EQ(a.withMaterialBytes([](QByteArrayView bytes) { return bytes.size(); }), 32);
    EXPECT_THROW(a.withMaterialBytes([](QByteArrayView) -> int { throw VaultKeyError::locked(); }), VaultKeyError);
}

TEST(VaultRootKey, PrintsRedacted)
{
    const VaultRootKey root(9, counting(32));
    QString printed;
    QDebug(&printed) << root;
    EXPECT_EQ(printed.trimmed(), "VaultRootKey(<redacted>)");
}

// Fixed inputs and the values this release derives from them; the vault
// peer's second implementation derives the same below.
TEST(VaultCrypto, GoldenVectors)
{
    const VaultRootKey root(7, counting(32));
    const VaultScope s = goldenScope();
    EXPECT_EQ(hexText(VaultCrypto::scopeDigest(s)), "60e0d2b0743cf8cbda148bbe3ec696d47f6868709af5484d6c3a81b7318dffdb");
    EXPECT_EQ(hexText(VaultCrypto::authorizationPublicKey(root, s)),
              "d6b7bdef61dbfb5f3fd2b3819fb8879ccbeefd3bd9e31c2df3f23c5056516f93");
    EXPECT_EQ(hexText(VaultCrypto::objectKey(root, s, VaultObjectKind::connection, goldenObject, 7).view()),
              "c7bc50a2e51ecd92a37c18bb7b3427034275a3afd61ae940b6c8508d158aaba1");

    // The authorization key signs for its published public key.
    const Ed25519PrivateKey key = VaultCrypto::authorizationKey(root, s);
    EXPECT_EQ(key.publicKey(), VaultCrypto::authorizationPublicKey(root, s));
    EXPECT_TRUE(verifyEd25519(key.publicKey(), "statement", key.sign("statement")));
}

TEST(VaultCrypto, EveryBoundInputChangesTheKeys)
{
    const VaultRootKey root(7, counting(32));
    const VaultScope base = goldenScope();
    const QByteArray digest = VaultCrypto::scopeDigest(base);
    const QByteArray authorization = VaultCrypto::authorizationPublicKey(root, base);
    auto objectKey = [](const VaultRootKey& r, const VaultScope& s, VaultObjectKind kind, const QString& id,
                        std::uint64_t epoch) { return VaultCrypto::objectKey(r, s, kind, id, epoch).view().toByteArray(); };
    const QByteArray object = objectKey(root, base, VaultObjectKind::connection, goldenObject, 7);

    // Each scope part, including a split moved between two parts (the
    // lengths in the framing keep them apart).
    const VaultScope scopes[] = {
        scope("https://id.example.com/realms/tarnwicK", "user-0042", "3f2b8c1e-5a7d-4e9b-9c3a-1d2e3f4a5b6c",
              "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"),
        scope("https://id.example.com/realms/tarnwick", "user-0043", "3f2b8c1e-5a7d-4e9b-9c3a-1d2e3f4a5b6c",
              "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"),
        scope("https://id.example.com/realms/tarnwick", "user-0042", "3f2b8c1e-5a7d-4e9b-9c3a-1d2e3f4a5b6d",
              "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"),
        scope("https://id.example.com/realms/tarnwick", "user-0042", "3f2b8c1e-5a7d-4e9b-9c3a-1d2e3f4a5b6c",
              "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6e"),
        scope("https://id.example.com/realms/tarnwick", "user-00423", "f2b8c1e-5a7d-4e9b-9c3a-1d2e3f4a5b6c",
              "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"),
    };
    for (const VaultScope& other : scopes) {
        EXPECT_NE(VaultCrypto::scopeDigest(other), digest) << other.subject.toStdString();
        EXPECT_NE(VaultCrypto::authorizationPublicKey(root, other), authorization);
        EXPECT_NE(objectKey(root, other, VaultObjectKind::connection, goldenObject, 7), object);
    }

    // The root's epoch and material.
    EXPECT_NE(VaultCrypto::authorizationPublicKey(VaultRootKey(8, counting(32)), base), authorization);
    QByteArray otherMaterial = counting(32);
    otherMaterial[31] = 'x';
    EXPECT_NE(VaultCrypto::authorizationPublicKey(VaultRootKey(7, otherMaterial), base), authorization);
    EXPECT_NE(objectKey(VaultRootKey(7, otherMaterial), base, VaultObjectKind::connection, goldenObject, 7), object);

    // The object's kind, id and epoch; not the case of its id.
    for (VaultObjectKind kind : allVaultObjectKinds) {
        if (kind != VaultObjectKind::connection) {
            EXPECT_NE(objectKey(root, base, kind, goldenObject, 7), object) << rawValue(kind);
        }
    }
    EXPECT_NE(objectKey(root, base, VaultObjectKind::connection, QStringLiteral("0c1d2e3f-4a5b-4c6d-8e7f-a0b1c2d3e4f6"), 7),
              object);
    EXPECT_NE(objectKey(root, base, VaultObjectKind::connection, goldenObject, 8), object);
    EXPECT_EQ(objectKey(root, base, VaultObjectKind::connection, goldenObject.toUpper(), 7), object);

    // A seal context gives the key of its scope, kind, id and epoch; its
    // revision and mutation ID are bound by the additional data instead.
    for (std::uint64_t revision : {1u, 2u}) {
        const VaultSealContext context = VaultSealContext::make(base, VaultObjectKind::connection, goldenObject, 7,
                                                                revision, QStringLiteral("5d1c8e2a-0b3f-4c7d-9e6a-1f2b3c4d5e6f"));
        EXPECT_TRUE(VaultCrypto::objectKey(root, context).equals(object)) << revision;
    }
}

// One root key derives for many scopes, in any order and from several
// threads at once (the replica's thread and the workers share a pass's
// roots): every key is the one a root with no history derives, whatever
// the root worked out and kept before and whatever it let go.
TEST(VaultCrypto, AKeptExtractStepNeverMixesScopes)
{
    const VaultRootKey root(7, counting(32));
    std::vector<VaultScope> scopes{goldenScope()};
    for (int i = 0; i < 7; ++i)
        scopes.push_back(scope("https://id.example.com/realms/tarnwick", ("user-" + std::to_string(i)).c_str(),
                               "3f2b8c1e-5a7d-4e9b-9c3a-1d2e3f4a5b6c", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"));
    // The issuer's text as written is part of the scope: a scope whose URL
    // prints alike but whose text differs is another scope.
    VaultScope written = goldenScope();
    written.issuerText = written.absoluteIssuerText() + QStringLiteral("/");
    scopes.push_back(written);
    std::vector<QByteArray> expected;
    for (const VaultScope& s : scopes)
        expected.push_back(VaultCrypto::objectKey(root.duplicate(), s, VaultObjectKind::connection, goldenObject, 7)
                               .view()
                               .toByteArray());
    for (std::size_t i = 1; i < expected.size(); ++i)
        EXPECT_NE(expected[i], expected[0]) << i;

    std::atomic<int> wrong{0};
    auto walk = [&](std::size_t offset) {
        for (int round = 0; round < 20; ++round) {
            for (std::size_t k = 0; k < scopes.size(); ++k) {
                // Back and forth, so that kept scopes are met again after
                // others pushed them out.
                const std::size_t i = (round % 2 == 0 ? k + offset : scopes.size() * 2 - k - offset) % scopes.size();
                const VaultSecretBytes key =
                    VaultCrypto::objectKey(root, scopes[i], VaultObjectKind::connection, goldenObject, 7);
                if (!key.equals(expected[i]))
                    ++wrong;
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back(walk, t);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

QJsonObject peerRequest(const VaultScope& s, std::uint64_t epoch, const QByteArray& material, VaultObjectKind kind,
                        const QString& id, std::uint64_t objectEpoch)
{
    // Epochs as JSON numbers lose precision above 2^53: sent as text and
    // read by the peer with int().
    return {{"op", "derive"},
            {"issuer", s.issuer.toString(QUrl::FullyEncoded)},
            {"subject", s.subject},
            {"accountID", s.accountID},
            {"vaultID", s.vaultID},
            {"epoch", QString::number(epoch)},
            {"material", hexText(material)},
            {"kind", QString::fromLatin1(rawValue(kind).data(), static_cast<qsizetype>(rawValue(kind).size()))},
            {"id", id},
            {"objectEpoch", QString::number(objectEpoch)}};
}

TEST(VaultCrypto, TheVaultPeerDerivesTheSameKeys)
{
    test::VaultCryptoPeer peer;
    if (auto failure = peer.startPython(QStringLiteral("rootkey")))
        TW_SKIP_MISSING_PEER(failure->toStdString());

    struct Case {
        VaultScope scope;
        std::uint64_t epoch;
        QByteArray material;
        VaultObjectKind kind;
        QString id;
        std::uint64_t objectEpoch;
    };
    std::vector<Case> cases;
    cases.push_back({goldenScope(), 7, counting(32), VaultObjectKind::connection, goldenObject, 7});
    // Random material over the epoch bounds, every kind, a subject beyond
    // ASCII, an id in capitals (lower-cased by both).
    const std::uint64_t epochs[] = {1, 2, 1u << 31, (1ull << 53) + 1, largestEpoch};
    const char* subjects[] = {"user-0042", "测试用户 ü", ""};
    int round = 0;
    for (std::uint64_t epoch : epochs)
        for (VaultObjectKind kind : allVaultObjectKinds) {
            QByteArray material(32, '\0');
            RAND_bytes(reinterpret_cast<unsigned char*>(material.data()), 32);
            VaultScope s = goldenScope();
            s.subject = QString::fromUtf8(subjects[round % 3]);
            const QString id = round % 2 ? goldenObject.toUpper() : goldenObject;
            cases.push_back({s, epoch, material, kind, id, epoch});
            ++round;
        }

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "epoch " << c.epoch << " kind " << rawValue(c.kind));
        const VaultRootKey root(c.epoch, c.material);
        const QJsonObject answer = peer.request(peerRequest(c.scope, c.epoch, c.material, c.kind, c.id, c.objectEpoch));
        ASSERT_FALSE(answer.contains("error")) << answer["error"].toString().toStdString();
        EXPECT_EQ(fromHexText(answer["scopeDigest"]), VaultCrypto::scopeDigest(c.scope));
        EXPECT_EQ(fromHexText(answer["authorizationPublicKey"]), VaultCrypto::authorizationPublicKey(root, c.scope));
        EXPECT_TRUE(VaultCrypto::objectKey(root, c.scope, c.kind, c.id, c.objectEpoch)
                        .equals(fromHexText(answer["objectKey"])));
    }
}

} // namespace
} // namespace tw
