// The recovery package: made into a kit from a root key, its signature and
// every field it binds, its JSON form, the kit's proof, and the root key
// regained with the secret.

#include "cloud/vault/recovery/RecoveryTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultRecovery.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tw {
namespace {

using namespace test::recovery;

// 2^63 - 1, the highest version makeKit takes. It is held unsigned, so maxCounter + 1 is 2^63 and
// does not overflow; the tests use that value as the first one out of range.
constexpr std::uint64_t maxCounter = std::numeric_limits<std::int64_t>::max();

// toByteArray makes a deep copy inside the callback, so the result stays valid after the view of
// the key's bytes has gone.
QByteArray materialOf(const VaultRootKey& root)
{
    return root.withMaterialBytes([](QByteArrayView bytes) { return bytes.toByteArray(); });
}

// The package of the golden recovery file (epoch 3, version 2).
VaultRecoveryPackage goldenPackage()
{
    const sjson::Value file = sjson::parse(goldenRecoveryFile());
    return VaultRecoveryPackage::fromJson(*file.member("package"));
}

// Tests below edit this text by substring, so they depend on its exact form: no space after a
// colon, and the signature directly before the version. A changed layout would leave their
// patterns without a match.
QByteArray packageJson(const VaultRecoveryPackage& package)
{
    return sjson::writeCanonical(package.toJson(), sjson::Slash::raw);
}

// XOR with 0x01 changes the byte whatever its value, while the length stays the same. The index
// must lie inside the array.
void flipByte(QByteArray& bytes, qsizetype at = 0)
{
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
}

// Each part is written as a four-byte big-endian length and then its bytes. The additional data
// comes to 219 bytes: parts of 30, 31, 6, 36, 36, 8, 32 and 8 bytes, with eight prefixes of 4.
// That total returns as the prefix 000000db in the signed message, which holds the additional data
// whole, so a signature over it binds scope, epoch and version too.
TEST(RecoveryPackageTest, GoldenAdditionalDataAndSignedMessage)
{
    const VaultRecoveryPackage package = goldenPackage();
    // L(aad label; issuer, subject, accountID, vaultID, epoch u64, A, version u64).
    EXPECT_EQ(package.additionalData().toHex(),
              "0000001e7461726e7769636b2d7661756c742d7265636f766572792d6161642d76310000001f68747470733a2f2f69"
              "642e6578616d706c652e636f6d2f7265616c6d732f6100000006757365722d31000000243066386532633161"
              "2d336234642d346535662d386139622d3063316432653366346135620000002437643663356234612d3339"
              "32382d343731362d613562342d63336432653166306139623800000008000000000000000300000020"
              "5f5daa0cd7bd3a1bdd61c3a5970804dd2a21a8d97db970f7ee7e377b960f9811000000080000000000000002");
    // L(signature label; aad, nonce, ciphertext, P).
    EXPECT_EQ(package.signedMessage().toHex(),
              "000000247461726e7769636b2d7661756c742d7265636f766572792d7369676e61747572652d7631000000db"
              + package.additionalData().toHex()
              + "0000000cc0c1c2c3c4c5c6c7c8c9cacb000000301eb2f80066dc13ec9eb74b836ec9b56f0efa389a2e220b1b"
                "55ef74a65ead04fc3e85f38effa498ead588f21c82a8112700000020c3645dca64f747334b36f7ae9fe954"
                "1ba16d1b5552ae5876c9e04a57bff1b0d9");
}

TEST(RecoveryPackageTest, GoldenPackageOpensToItsRootWithTheDerivedKeys)
{
    const VaultRecoveryPackage package = goldenPackage();
    const VaultRecoverySecret secret = VaultRecoverySecret::fromBytes(fixedSecretBytes());
    // Both public keys are computed again from the fixed inputs, so a change in either derivation
    // shows up here, even if makeKit and openPackage still agree with each other.
    EXPECT_EQ(package.authorizationPublicKey, VaultCrypto::authorizationPublicKey(fixedRoot(), fixedScope()));
    EXPECT_EQ(package.recoveryAuthorizationPublicKey,
              VaultRecovery::recoveryAuthorizationKey(secret, fixedScope(), 3, package.authorizationPublicKey)
                  .publicKey());
    const VaultRootKey root =
        VaultRecovery::openPackage(package, secret, fixedScope(), package.authorizationPublicKey, 3, 2);
    EXPECT_EQ(root.keyEpoch(), 3u);
    EXPECT_EQ(materialOf(root), fixedRootMaterial());
    EXPECT_NO_THROW(VaultRecoveryKit(goldenPackage(), secret.duplicate()));
}

TEST(RecoveryPackageTest, MakeKitSealsTheRootAndProvesIt)
{
    const VaultRecoveryKit kit = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 7);
    const VaultRecoveryPackage& package = kit.package();
    EXPECT_EQ(package.scope, fixedScope());
    EXPECT_EQ(package.keyEpoch, 3u);
    EXPECT_EQ(package.version, 7u);
    // 48 bytes are the 32-byte root and the 16-byte AES-GCM tag; 12 is the nonce length and 64 the
    // length of an Ed25519 signature.
    EXPECT_EQ(package.nonce.size(), 12);
    EXPECT_EQ(package.ciphertext.size(), 48);
    EXPECT_EQ(package.signature.size(), 64);
    EXPECT_EQ(package.authorizationPublicKey, VaultCrypto::authorizationPublicKey(fixedRoot(), fixedScope()));
    EXPECT_EQ(package.recoveryAuthorizationPublicKey,
              VaultRecovery::recoveryAuthorizationKey(kit.secret(), fixedScope(), 3, package.authorizationPublicKey)
                  .publicKey());
    EXPECT_NO_THROW(VaultRecovery::verifySignature(package));
    const VaultRootKey root =
        VaultRecovery::openPackage(package, kit.secret(), fixedScope(), package.authorizationPublicKey, 3, 7);
    EXPECT_EQ(materialOf(root), fixedRootMaterial());
}

TEST(RecoveryPackageTest, MakeKitTakesVersionsFromOneTo2Pow63Minus1)
{
    // Both ends and their neighbours: 0 is refused and 1 taken, 2^63 - 1 taken and 2^63 refused.
    // The last row has all 64 bits set, which a signed reading would take for -1.
    const struct {
        std::uint64_t version;
        bool accepted;
    } cases[] = {
        {0, false}, {1, true}, {maxCounter, true}, {maxCounter + 1, false}, {std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const auto& c : cases) {
        if (c.accepted)
            EXPECT_EQ(VaultRecovery::makeKit(fixedRoot(), fixedScope(), c.version).package().version, c.version);
        else
            EXPECT_KEY_ERROR(VaultRecovery::makeKit(fixedRoot(), fixedScope(), c.version), invalidKey) << c.version;
    }
}

TEST(RecoveryPackageTest, TwoKitsOfOneRootShareNothingAndEachSecretOpensOnlyItsOwn)
{
    const VaultRecoveryKit a = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 1);
    const VaultRecoveryKit b = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 1);
    // Each kit draws a fresh secret and nonce, so the values made from them differ though root,
    // scope and version are the same.
    EXPECT_FALSE(a.secret().key().equals(b.secret().key().view()));
    EXPECT_NE(a.package().nonce, b.package().nonce);
    EXPECT_NE(a.package().ciphertext, b.package().ciphertext);
    EXPECT_NE(a.package().recoveryAuthorizationPublicKey, b.package().recoveryAuthorizationPublicKey);
    EXPECT_NE(a.package().signature, b.package().signature);
    // Equal in both kits, because it is derived from root and scope with no part of the secret.
    EXPECT_EQ(a.package().authorizationPublicKey, b.package().authorizationPublicKey);

    VaultRecoveryPackage aPackage = a.package();
    // The package's signature is good here, so the refusal comes from the secret not matching. In
    // openPackage the minimums 1 and 1 lie at or below the package's epoch 3 and version 1, so
    // they cannot be the cause.
    EXPECT_KEY_ERROR(VaultRecoveryKit(std::move(aPackage), b.secret().duplicate()), authenticationFailed);
    EXPECT_KEY_ERROR(VaultRecovery::openPackage(a.package(), b.secret(), fixedScope(),
                                                a.package().authorizationPublicKey, 1, 1),
                     authenticationFailed);
}

// Every field the signature binds, changed: verifySignature, the kit's proof
// and openPackage all refuse with authenticationFailed.
TEST(RecoveryPackageTest, EveryBoundFieldChangedFailsAuthentication)
{
    const VaultRecoveryKit kit = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 5);
    // otherVaultScope has the same account as fixedScope, so the account row below borrows its
    // vault ID as a well-formed value that really differs.
    const VaultScope other = otherVaultScope();
    // The rows cover values, lengths and each member of the scope. In the 48-byte ciphertext,
    // bytes 0 to 31 are the encrypted root and 32 to 47 the tag, so index 5 hits the root and 47
    // the tag's last byte. chop and append change a length, which must be refused with the same
    // error as a changed byte.
    const struct {
        const char* name;
        std::function<void(VaultRecoveryPackage&)> change;
    } cases[] = {
        {"keyEpoch 0", [](auto& p) { p.keyEpoch = 0; }},
        {"keyEpoch + 1", [](auto& p) { p.keyEpoch += 1; }},
        {"keyEpoch 2^63", [](auto& p) { p.keyEpoch = maxCounter + 1; }},
        {"version 0", [](auto& p) { p.version = 0; }},
        {"version + 1", [](auto& p) { p.version += 1; }},
        {"version 2^63", [](auto& p) { p.version = maxCounter + 1; }},
        {"ciphertext of 47 bytes", [](auto& p) { p.ciphertext.chop(1); }},
        {"ciphertext of 49 bytes", [](auto& p) { p.ciphertext.append('\0'); }},
        {"a ciphertext byte", [](auto& p) { flipByte(p.ciphertext, 5); }},
        {"a tag byte", [](auto& p) { flipByte(p.ciphertext, 47); }},
        {"a nonce byte", [](auto& p) { flipByte(p.nonce, 11); }},
        {"nonce of 11 bytes", [](auto& p) { p.nonce.chop(1); }},
        {"a recovery authorization key byte", [](auto& p) { flipByte(p.recoveryAuthorizationPublicKey); }},
        {"an authorization key byte", [](auto& p) { flipByte(p.authorizationPublicKey, 3); }},
        {"a signature byte", [](auto& p) { flipByte(p.signature, 63); }},
        {"signature of 63 bytes", [](auto& p) { p.signature.chop(1); }},
        {"the issuer", [](auto& p) { p.scope.issuerText = QStringLiteral("https://id.example.com/realms/b"); }},
        {"the subject", [](auto& p) { p.scope.subject = QStringLiteral("user-2"); }},
        {"the account", [&](auto& p) { p.scope.accountID = other.vaultID; }},
        {"the vault", [&](auto& p) { p.scope.vaultID = other.vaultID; }},
    };
    for (const auto& c : cases) {
        VaultRecoveryPackage package = kit.package();
        c.change(package);
        // A change that left the package equal would make the refusals below meaningless.
        ASSERT_FALSE(package == kit.package()) << c.name;
        EXPECT_KEY_ERROR(VaultRecovery::verifySignature(package), authenticationFailed) << c.name;
        // The package's own scope and authorization key are passed with minimums of 0, so the
        // checkpoint comparison has nothing to refuse and only the authentication can fail.
        EXPECT_KEY_ERROR(VaultRecovery::openPackage(package, kit.secret(), package.scope,
                                                    package.authorizationPublicKey, 0, 0),
                         authenticationFailed)
            << c.name;
        // Last in the loop, because the package is moved from here.
        EXPECT_KEY_ERROR(VaultRecoveryKit(std::move(package), kit.secret().duplicate()), authenticationFailed)
            << c.name;
    }
}

// A package the vault's key signed whose box holds another root: the
// signature holds and the secret opens the box, but the root inside does not
// derive the package's authorization key.
TEST(RecoveryPackageTest, ARootThatDoesNotDeriveTheAuthorizationKeyIsRefused)
{
    const VaultRecoveryKit kit = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 1);
    VaultRecoveryPackage package = kit.package();
    // The right key, nonce and additional data are used to seal 32 bytes of 0x5a in place of the
    // root, so decryption itself will succeed. Signing comes after, because the signed message
    // contains the ciphertext. The recovery authorization key is left alone: it depends on the
    // secret, scope, epoch and authorization key, none of which changed, so it still matches.
    const VaultSecretBytes key = VaultRecovery::recoveryKey(kit.secret(), fixedScope(), package.keyEpoch,
                                                            package.authorizationPublicKey);
    package.ciphertext =
        vaultcrypto::aes256GCMSeal(key, package.nonce, QByteArray(32, '\x5a'), package.additionalData());
    package.signature = VaultCrypto::authorizationKey(fixedRoot(), fixedScope()).sign(package.signedMessage());
    // Rules out the signature as the cause of the two refusals that follow.
    ASSERT_NO_THROW(VaultRecovery::verifySignature(package));
    EXPECT_KEY_ERROR(VaultRecovery::openPackage(package, kit.secret(), fixedScope(), package.authorizationPublicKey,
                                                1, 1),
                     authenticationFailed);
    EXPECT_KEY_ERROR(VaultRecoveryKit(std::move(package), kit.secret().duplicate()), authenticationFailed);
}

// openPackage checks in a fixed order that these cases pin down: the signature, then vault,
// authorization key and minimums, then the secret. The first failing step decides the error.
TEST(RecoveryPackageTest, OpenPackageRefusesAnotherVaultKeyOrOlderPackageBeforeDecrypting)
{
    const VaultRecoveryKit kit = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 4);
    const VaultRecoveryPackage& package = kit.package();
    const QByteArray anchor = package.authorizationPublicKey;
    const QByteArray otherAnchor = Ed25519PrivateKey::generate().publicKey();
    const VaultRecoverySecret wrongSecret = VaultRecoverySecret::generate();
    // The package has epoch 3 and version 4. Minimums are inclusive and each is checked by itself:
    // 3 and 4 pass, 3 and 5 fail on the version, 4 and 4 on the epoch.
    const struct {
        const char* name;
        VaultScope scope;
        QByteArray anchor;
        std::uint64_t minimumEpoch;
        std::uint64_t minimumVersion;
        const VaultRecoverySecret* secret;
        std::optional<VaultKeyError::Case> expected;
    } cases[] = {
        {"as expected", fixedScope(), anchor, 3, 4, &kit.secret(), std::nullopt},
        {"below both minimums", fixedScope(), anchor, 1, 1, &kit.secret(), std::nullopt},
        {"minimum version one above", fixedScope(), anchor, 3, 5, &kit.secret(), VaultKeyError::Case::checkpointRejected},
        {"minimum epoch one above", fixedScope(), anchor, 4, 4, &kit.secret(), VaultKeyError::Case::checkpointRejected},
        {"another vault", otherVaultScope(), anchor, 3, 4, &kit.secret(), VaultKeyError::Case::checkpointRejected},
        {"another authorization key", fixedScope(), otherAnchor, 3, 4, &kit.secret(),
         VaultKeyError::Case::checkpointRejected},
        // Checked before the secret is used: another vault with a wrong
        // secret is still the checkpoint's refusal.
        {"another vault, wrong secret", otherVaultScope(), anchor, 3, 4, &wrongSecret,
         VaultKeyError::Case::checkpointRejected},
        {"wrong secret", fixedScope(), anchor, 3, 4, &wrongSecret, VaultKeyError::Case::authenticationFailed},
    };
    for (const auto& c : cases) {
        const auto error = keyErrorOf([&] {
            const VaultRootKey root =
                VaultRecovery::openPackage(package, *c.secret, c.scope, c.anchor, c.minimumEpoch, c.minimumVersion);
            EXPECT_EQ(materialOf(root), fixedRootMaterial()) << c.name;
        });
        EXPECT_EQ(error, c.expected) << c.name;
    }
    // A bad signature is authenticationFailed even where the checkpoint
    // would also refuse.
    VaultRecoveryPackage forged = package;
    flipByte(forged.signature);
    EXPECT_KEY_ERROR(VaultRecovery::openPackage(forged, kit.secret(), otherVaultScope(), anchor, 3, 4),
                     authenticationFailed);
}

TEST(RecoveryPackageTest, JsonRoundTripsAndIgnoresUnknownMembers)
{
    const VaultRecoveryKit kit = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 9);
    const VaultRecoveryPackage read = VaultRecoveryPackage::fromJson(sjson::parse(packageJson(kit.package())));
    EXPECT_EQ(read, kit.package());

    sjson::Value extended = kit.package().toJson();
    // An unknown member at package level is skipped, and the result equals the original package,
    // so the extra text leaves no trace in it.
    extended.mutableObject()->push_back({"comment", sjson::Value::string("later")});
    EXPECT_EQ(VaultRecoveryPackage::fromJson(extended), kit.package());
}

TEST(RecoveryPackageTest, JsonRequiresEveryMemberWithItsType)
{
    const QByteArray json = packageJson(goldenPackage());
    for (const char* name : {"scope", "keyEpoch", "authorizationPublicKey", "recoveryAuthorizationPublicKey",
                             "version", "nonce", "ciphertext", "signature"}) {
        sjson::Value value = sjson::parse(json);
        auto* members = value.mutableObject();
        std::erase_if(*members, [&](const sjson::Member& m) { return m.first == name; });
        EXPECT_THROW(VaultRecoveryPackage::fromJson(value), DecodingError) << name;
    }
    // Each row is a text replacement that keeps the JSON well formed, so the member's type or
    // encoding is what gets refused. A 12-byte nonce is 16 base64 characters with no padding, so
    // that row changes only the alphabet, L to _. The scope row moves the old object under the
    // unknown name s.
    const struct {
        const char* name;
        QByteArray from, to;
    } wrongTypes[] = {
        {"nonce as a number", R"("nonce":"wMHCw8TFxsfIycrL")", R"("nonce":12)"},
        {"nonce unpadded URL-safe", R"("nonce":"wMHCw8TFxsfIycrL")", R"("nonce":"wMHCw8TFxsfIycr_")"},
        {"signature without padding", "==\",\"version\"", "\",\"version\""},
        {"keyEpoch as a string", R"("keyEpoch":3)", R"("keyEpoch":"3")"},
        {"scope as a string", R"("scope":{)", R"("scope":"x","s":{)"},
    };
    for (const auto& c : wrongTypes) {
        QByteArray changed = json;
        ASSERT_TRUE(changed.contains(c.from)) << c.name;
        changed.replace(c.from, c.to);
        EXPECT_THROW(VaultRecoveryPackage::fromJson(sjson::parse(changed)), DecodingError) << c.name;
    }
    // The scope goes through its own strict decoder.
    QByteArray fifthScopeKey = json;
    // A fifth member in the scope is refused, whereas an unknown member of the package itself is
    // ignored.
    fifthScopeKey.replace(R"("subject":"user-1")", R"("subject":"user-1","tenant":"x")");
    EXPECT_THROW(VaultRecoveryPackage::fromJson(sjson::parse(fifthScopeKey)), VaultError);
}

// Integers are read exactly; out of range, fraction and exponent forms are
// decoding errors, and in-range values that are not the signed ones fail
// the signature.
TEST(RecoveryPackageTest, EpochAndVersionAreExactUnsignedIntegers)
{
    const QByteArray json = packageJson(goldenPackage());
    // The numbers must not pass through a double: 2^64 - 1 and 2^64 - 2 would both round to 2^64
    // there and could not be told apart. 2^64 itself no longer fits in 64 bits. Values above 2^63
    // - 1 do decode; the upper limit makeKit keeps is not applied by fromJson.
    const struct {
        const char* text;
        std::optional<std::uint64_t> read;
    } numbers[] = {
        {"9223372036854775807", maxCounter},
        {"9223372036854775808", maxCounter + 1},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551614", std::numeric_limits<std::uint64_t>::max() - 1},
        {"18446744073709551616", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const char* member : {"keyEpoch", "version"}) {
        const QByteArray original =
            QByteArray(QByteArray("\"") + member + "\":" + (QByteArrayView(member) == "keyEpoch" ? "3" : "2"));
        ASSERT_TRUE(json.contains(original));
        for (const auto& n : numbers) {
            QByteArray changed = json;
            changed.replace(original, QByteArray(QByteArray("\"") + member + "\":" + n.text));
            const sjson::Value value = sjson::parse(changed);
            if (!n.read) {
                EXPECT_THROW(VaultRecoveryPackage::fromJson(value), DecodingError) << member << " " << n.text;
                continue;
            }
            const VaultRecoveryPackage package = VaultRecoveryPackage::fromJson(value);
            EXPECT_EQ(QByteArrayView(member) == "keyEpoch" ? package.keyEpoch : package.version, *n.read)
                << member << " " << n.text;
            // None of the numbers equals the signed 3 or 2, so the package decodes but its
            // signature no longer holds.
            EXPECT_KEY_ERROR(VaultRecovery::verifySignature(package), authenticationFailed) << member << " " << n.text;
        }
    }
}

} // namespace
} // namespace tw
