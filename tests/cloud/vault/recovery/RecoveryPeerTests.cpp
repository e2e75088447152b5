// The recovery formats against their second implementation
// (tests/support/vaultpeer/recovery.py, written from the format's rules):
// it opens the files and codes made here, and makes kits and files that
// must open here.

#include "cloud/vault/recovery/RecoveryTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultRecoveryFile.h"
#include "cloud/vault/VaultRootKey.h"
#include "foundation/StrictJson.h"
#include "support/TestSupport.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace test::recovery;

// Goes through the canonical JSON text, so the peer is given the same member names and strings as
// the scope's own JSON form.
QJsonObject scopeJson(const VaultScope& scope)
{
    return QJsonDocument::fromJson(sjson::writeCanonical(scope.jsonValue(), sjson::Slash::raw)).object();
}

class RecoveryPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // recoveryPeerMissing gives a reason as text, or nullopt when the peer can be run.
        if (auto missing = recoveryPeerMissing())
            TW_SKIP_MISSING_PEER(missing->toStdString());
    }
};

TEST_F(RecoveryPeerTest, PeerOpensTheFilesMadeHere)
{
    // The lowest and highest versions. 2^63 - 1 would come out as 2^63 if either side read the
    // number as a double, and the signature would then fail.
    for (std::uint64_t version : {std::uint64_t(1), std::uint64_t(9'223'372'036'854'775'807ull)}) {
        const VaultRecoveryKit kit = VaultRecovery::makeKit(fixedRoot(), fixedScope(), version);
        const QByteArray file = encodeRecoveryFile(kit);
        // Base64 carries the file's bytes unchanged inside a JSON string.
        const QJsonObject answer =
            runRecoveryPeer("open-file", {{"file", QString::fromLatin1(file.toBase64())}});
        ASSERT_TRUE(answer.value("ok").toBool()) << answer.value("error").toString().toStdString();
        EXPECT_EQ(answer.value("root").toString(), QString::fromLatin1(fixedRootMaterial().toHex()));
        EXPECT_EQ(answer.value("epoch").toInteger(), 3);
        EXPECT_EQ(answer.value("secret").toString(), QString::fromLatin1(kit.secret().key().view().toByteArray().toHex()));

        // The peer refuses what this side refuses.
        QByteArray wrongVersion = file;
        // Aimed at the file's own version, its last member. In the round with package version 1
        // the pattern matches the package's version as well, since that too stands before a
        // closing brace. The answer expected is invalidKey both times, the refusal of the file's
        // version and not that of a broken signature.
        wrongVersion.replace(R"("version":1})", R"("version":2})");
        QByteArray otherCode = file;
        // The new code has a correct checksum, so it parses, and the refusal comes only when the
        // secret is tried on the package.
        otherCode.replace(kit.secret().code().toLatin1(), VaultRecoverySecret::generate().code().toLatin1());
        EXPECT_EQ(runRecoveryPeer("open-file", {{"file", QString::fromLatin1(wrongVersion.toBase64())}})
                      .value("error")
                      .toString(),
                  QStringLiteral("invalidKey"));
        EXPECT_EQ(runRecoveryPeer("open-file", {{"file", QString::fromLatin1(otherCode.toBase64())}})
                      .value("error")
                      .toString(),
                  QStringLiteral("authenticationFailed"));
    }
}

// A file that names the log's head (version 2): the peer opens it and
// checks the head's signature as this side does.
TEST_F(RecoveryPeerTest, PeerOpensAFileThatNamesTheLogHead)
{
    VaultRecoveryKit kit = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 1);
    // The head is made for this package, with a count of 7 and 32 bytes of 0x17, and must be set
    // before encoding for the file to name it.
    kit.setLogHead(VaultRecovery::signHead(fixedRoot(), kit.package(), 7, QByteArray(32, '\x17')));
    const QByteArray file = encodeRecoveryFile(kit);
    const QJsonObject answer = runRecoveryPeer("open-file", {{"file", QString::fromLatin1(file.toBase64())}});
    ASSERT_TRUE(answer.value("ok").toBool()) << answer.value("error").toString().toStdString();
    EXPECT_EQ(answer.value("root").toString(), QString::fromLatin1(fixedRootMaterial().toHex()));
    QByteArray changed = file;
    // The head's signature covers the count, so 8 in place of 7 must fail although package and
    // secret are untouched.
    changed.replace(R"("count":7)", R"("count":8)");
    EXPECT_EQ(runRecoveryPeer("open-file", {{"file", QString::fromLatin1(changed.toBase64())}}).value("error").toString(),
              QStringLiteral("authenticationFailed"));
}

// First the peer reads a code written here, then this side reads one the peer wrote from raw
// bytes. The checksum is compared by itself, so a difference there can be told from one in the
// code's text.
TEST_F(RecoveryPeerTest, CodesAgreeBothWays)
{
    const VaultRecoverySecret secret = VaultRecoverySecret::generate();
    const QString secretHex = QString::fromLatin1(secret.key().view().toByteArray().toHex());
    const QJsonObject parsed = runRecoveryPeer("parse-code", {{"code", secret.code()}});
    EXPECT_TRUE(parsed.value("ok").toBool());
    EXPECT_EQ(parsed.value("secret").toString(), secretHex);

    const QByteArray other = secureRandomBytes(32);
    const QJsonObject made = runRecoveryPeer("code", {{"secret", QString::fromLatin1(other.toHex())}});
    EXPECT_EQ(made.value("checksum").toString(),
              QString::fromLatin1(VaultRecoverySecret::checksum(other).toHex()));
    EXPECT_TRUE(VaultRecoverySecret::fromCode(made.value("code").toString()).key().equals(other));

    QString lowerPrefix = secret.code();
    // Only the first five characters change, TWRK1 to twrk1: the prefix must match in case.
    lowerPrefix.replace(0, 5, QStringLiteral("twrk1"));
    EXPECT_EQ(runRecoveryPeer("parse-code", {{"code", lowerPrefix}}).value("error").toString(),
              QStringLiteral("invalidKey"));
}

TEST_F(RecoveryPeerTest, KitsThePeerMakesOpenHere)
{
    for (int round = 0; round < 3; ++round) {
        const QByteArray root = secureRandomBytes(32);
        const QByteArray secret = secureRandomBytes(32);
        const QByteArray nonce = secureRandomBytes(12);
        // Epochs 1, 1001 and 2001, none of them the fixed root's 3.
        const std::uint64_t epoch = 1 + static_cast<std::uint64_t>(round) * 1000;
        // Root, secret and nonce are all given, so the peer has nothing left to choose at random
        // and its file can be compared byte for byte.
        const QJsonObject made = runRecoveryPeer("make-kit", {{"scope", scopeJson(fixedScope())},
                                                              {"root", QString::fromLatin1(root.toHex())},
                                                              {"epoch", qint64(epoch)},
                                                              {"version", 4},
                                                              {"secret", QString::fromLatin1(secret.toHex())},
                                                              {"nonce", QString::fromLatin1(nonce.toHex())}});
        // A failed run gives an empty object and so an empty file, which the assertion stops
        // before decoding.
        const QByteArray file = QByteArray::fromBase64(made.value("file").toString().toLatin1());
        ASSERT_FALSE(file.isEmpty());

        const VaultRecoveryKit kit = decodeRecoveryFile(file);
        EXPECT_TRUE(kit.secret().key().equals(secret));
        EXPECT_EQ(kit.secret().code(), made.value("code").toString());
        // The two byte strings are compared before the whole file, so a difference in framing
        // shows at its source.
        EXPECT_EQ(kit.package().additionalData().toHex(), made.value("additionalData").toString().toLatin1());
        EXPECT_EQ(kit.package().signedMessage().toHex(), made.value("signedMessage").toString().toLatin1());
        EXPECT_EQ(VaultRecovery::recoveryAuthorizationKey(kit.secret(), fixedScope(), epoch,
                                                          kit.package().authorizationPublicKey)
                      .publicKey(),
                  kit.package().recoveryAuthorizationPublicKey);
        // The peer's writer and this one give the same bytes.
        EXPECT_EQ(encodeRecoveryFile(kit), file);

        // The minimums equal the kit's epoch and version 4, the highest that still pass.
        const VaultRootKey opened = VaultRecovery::openPackage(kit.package(), kit.secret(), fixedScope(),
                                                               kit.package().authorizationPublicKey, epoch, 4);
        EXPECT_EQ(opened.keyEpoch(), epoch);
        EXPECT_EQ(opened.withMaterialBytes([](QByteArrayView bytes) { return bytes.toByteArray(); }), root);
    }
}

} // namespace
} // namespace tw
