// The recovery code of a secret: its golden form, the round trip, and every
// way a typed or pasted code can be wrong.

#include "cloud/vault/recovery/RecoveryTestKit.h"

#include "cloud/vault/VaultRecovery.h"

#include <QDebug>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::recovery::fixedSecretBytes;

// Golden: checked by the second implementation (recovery.py "code").
constexpr const char* fixedSecretCode = "TWRC3-nDMrp9TquxxhqvmlfN3ep1EenoO4oxg5iPg3f6a7ls-JxZk4";

// Pins the format to literal values, so a change to the checksum or encoding fails here even if
// code() and fromCode() still agree with each other.
TEST(RecoveryCodeTest, GoldenChecksumsAndCodes)
{
    EXPECT_EQ(VaultRecoverySecret::checksum(fixedSecretBytes()).toHex(), "8c9159bb");
    EXPECT_EQ(VaultRecoverySecret::fromBytes(fixedSecretBytes()).code(), QString::fromLatin1(fixedSecretCode));
    EXPECT_EQ(VaultRecoverySecret::fromBytes(QByteArray(32, '\0')).code(),
              QStringLiteral("TWRK1-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAbxLXg"));
}

// The length is 6 prefix characters plus 48: a 32-byte secret and a 4-byte checksum make 36 bytes,
// and Base64 turns each 3 bytes into 4 characters, with no padding left over.
TEST(RecoveryCodeTest, EveryCodeHas54CharactersAndParsesBackToItsSecret)
{
    for (int round = 0; round < 200; ++round) {
        const VaultRecoverySecret secret = VaultRecoverySecret::generate();
        const QString code = secret.code();
        ASSERT_EQ(code.size(), 54);
        ASSERT_TRUE(code.startsWith(QStringLiteral("TWRK1-")));
        for (QChar c : code.mid(6))
            ASSERT_TRUE(c.isLetterOrNumber() || c == u'-' || c == u'_') << code.toStdString();
        EXPECT_TRUE(VaultRecoverySecret::fromCode(code).key().equals(secret.key().view()));
    }
}

// Each row spoils one good code, and the last check shows that the unspoiled code is accepted.
TEST(RecoveryCodeTest, RefusesEveryMalformedCode)
{
    const QString good = QString::fromLatin1(fixedSecretCode);
    ASSERT_TRUE(good.contains(u'-', Qt::CaseSensitive));
    QString otherLast = good;
    // Index 53 is the last character. The condition makes sure it really changes: here 7 becomes
    // A, which turns the checksum's last byte from bb into 80.
    otherLast[53] = good[53] == u'A' ? u'B' : u'A';
    // Only the body is translated, because the prefix has a hyphen of its own. The ending vr-MkVm7
    // becomes vr+MkVm7.
    QString standardAlphabet = good.left(6) + good.mid(6).replace(u'-', u'+').replace(u'_', u'/');
    // A length check on UTF-8 bytes alone would let this one through.
    QString twoByteCharacter = good.left(52) + QStringLiteral("\u00e9");
    // 47 characters and padding: 35 bytes.
    QString padded = good.left(53) + u'=';
    // 36 bytes that decode, but whose last 4 are not the checksum of the first 32.
    const QByteArray wrongChecksum = fixedSecretBytes() + QByteArray::fromHex("8c9159bc");
    // The right checksum ends in bb, this one in bc. Length, prefix and alphabet are all correct,
    // so the checksum comparison has to catch it.
    const QString checksumMismatch =
        QStringLiteral("TWRK1-") + QString::fromLatin1(wrongChecksum.toBase64(QByteArray::Base64UrlEncoding));
    const struct {
        const char* name;
        QString code;
    } cases[] = {
        {"trailing line break", good + u'\n'},
        {"leading space", u' ' + good},
        {"prefix in lower case", QStringLiteral("twrk1-") + good.mid(6)},
        {"another prefix", QStringLiteral("TWRK2-") + good.mid(6)},
        {"one character shorter", good.left(53)},
        {"one character longer", good + u'A'},
        {"grouped with spaces", good.left(30) + u' ' + good.mid(30, 23)},
        {"last character changed (checksum)", otherLast},
        {"standard Base64 alphabet", standardAlphabet},
        {"character outside the alphabet", good.left(53) + u'*'},
        {"a two-byte character (54 bytes, 53 characters)", twoByteCharacter},
        {"padding", padded},
        {"checksum of another secret", checksumMismatch},
        {"empty", QString()},
    };
    // A body without - or _ would leave this row's code unchanged and valid.
    EXPECT_NE(standardAlphabet, good);
    for (const auto& c : cases)
        EXPECT_KEY_ERROR(VaultRecoverySecret::fromCode(c.code), invalidKey) << c.name;
    EXPECT_TRUE(VaultRecoverySecret::fromCode(good).key().equals(fixedSecretBytes()));
}

// One byte below and one above the accepted 32.
TEST(RecoveryCodeTest, SecretsOfAnotherSizeAreRefused)
{
    EXPECT_KEY_ERROR(VaultRecoverySecret::fromBytes(QByteArray(31, 'a')), invalidKey);
    EXPECT_KEY_ERROR(VaultRecoverySecret::fromBytes(QByteArray(33, 'a')), invalidKey);
}

TEST(RecoveryCodeTest, SecretsAndKitsPrintRedacted)
{
    const VaultRecoveryKit kit = VaultRecovery::makeKit(test::recovery::fixedRoot(), test::recovery::fixedScope(), 1);
    QString printed;
    // The temporary QDebug finishes writing into the string when the statement ends; simplified()
    // then drops the spacing it adds.
    QDebug(&printed) << kit.secret() << kit;
    EXPECT_EQ(printed.simplified(), QStringLiteral("VaultRecoverySecret(<redacted>) VaultRecoveryKit(<redacted>)"));
    // Skips the public prefix and looks for ten characters of the real code.
    EXPECT_FALSE(printed.contains(kit.secret().code().mid(6, 10)));
}

} // namespace
} // namespace tw
