/*
 * Holds the cloud crypto helpers to published example vectors and to small inputs made for their
 * edge cases: base64url, the PKCE challenge, RS256, Ed25519, random bytes and the texts of cloud
 * errors. Fixtures are written as hex or base64url text, decoded first, and then passed to the
 * function under test. Optional results carry refusals, so a decoded empty value and a refused
 * input stay distinct. Where a reusable verifier exists beside a one-off check, both get the same
 * inputs, and the verifier gets them repeatedly to show that it carries nothing from one answer to
 * the next.
 */
#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"

#include <QDebug>

#include <gtest/gtest.h>

namespace tw {
namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

TEST(CloudCrypto, PKCEChallengeMatchesTheRFC7636Example)
{
    // The verifier text is hashed as it stands, not decoded first, although it looks like
    // base64url itself.
    EXPECT_EQ(pkceS256Challenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST(CloudCrypto, Base64URLDecodingAcceptsOnlyTheUnpaddedAlphabet)
{
    struct Case {
        QString text;
        // No value means the text must be refused; an empty array means it decodes to zero bytes.
        // The first case depends on that difference, since empty text is valid input.
        std::optional<QByteArray> bytes;
    };
    // Worked through for "-_8": the characters stand for 62, 63 and 60, or 111110 111111 111100 in
    // bits. The first sixteen give fb ff and the last two are dropped. Five characters cannot
    // occur, because the fifth would carry six bits, too few for a byte.
    const std::vector<Case> cases = {
        {QString(), QByteArray()},
        {QStringLiteral("AQAB"), hex("010001")},
        {QStringLiteral("-_8"), hex("fbff")},
        {QStringLiteral("YQ"), QByteArray("a")},
        {QStringLiteral("YQ=="), std::nullopt},   // padding
        {QStringLiteral("+/8"), std::nullopt},    // the standard alphabet
        {QStringLiteral("YW Jj"), std::nullopt},  // white space
        {QStringLiteral("YWJjZ"), std::nullopt},  // one more than a multiple of 4
        {QStringLiteral("ä"), std::nullopt},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(decodeBase64URL(item.text), item.bytes) << item.text.toStdString();
        // The overload for bytes must agree with the one for strings. As UTF-8 the umlaut becomes
        // two bytes, so there it is refused as bytes outside the alphabet and not as one wide
        // character.
        EXPECT_EQ(decodeBase64URL(QByteArrayView(item.text.toUtf8())), item.bytes) << item.text.toStdString();
    }
    EXPECT_EQ(base64URLEncode(hex("fbff")), QStringLiteral("-_8"));
}

TEST(CloudCrypto, Base64URLDecodingOfBytesAgreesWithThePaddedDecoder)
{
    // Every length of a last group, bytes of every value, and unused low
    // bits set in the last character ("YR" and "YWJ" carry them).
    QByteArray bytes;
    // The check comes before the append, so each pass sees exactly length bytes and the first sees
    // none. The lengths run through all three remainders modulo 3, and so through last groups of
    // two, three and four characters.
    for (int length = 0; length < 70; ++length) {
        const QByteArray encoded = bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        EXPECT_EQ(decodeBase64URL(QByteArrayView(encoded)), bytes) << length;
        bytes.append(static_cast<char>((length * 151 + 7) & 0xff));
    }
    // In "YR" the R is 17, or 010001: its top two bits complete the letter a and the low 0001 is
    // left over. Those leftover bits are ignored, not refused, as Qt's decoder does.
    for (const QByteArray& text : {QByteArray("YR"), QByteArray("YWJ"), QByteArray("__8"), QByteArray("_w")}) {
        QByteArray padded = text;
        // The outer remainder turns a padding of 4 into 0. Here two characters get two signs and
        // three get one.
        padded.append((4 - padded.size() % 4) % 4, '=');
        EXPECT_EQ(decodeBase64URL(QByteArrayView(text)),
                  QByteArray::fromBase64(padded, QByteArray::Base64UrlEncoding))
            << text.toStdString();
    }
    // The string starts out filled to show that decoding replaces its content instead of appending
    // to it.
    std::string out = "left over";
    EXPECT_TRUE(decodeBase64URLInto(QByteArrayView("AQAB"), out));
    // The length is given because the middle byte is zero and would otherwise end the literal
    // after one byte.
    EXPECT_EQ(out, std::string("\x01\x00\x01", 3));
    EXPECT_FALSE(decodeBase64URLInto(QByteArrayView("AQ.B"), out));
}

TEST(CloudCrypto, RS256VerifiesTheRFC7515AppendixA2Example)
{
    const QString modulus = QStringLiteral(
        "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-"
        "pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2Cap"
        "Hg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h"
        "4FRWyuXpoQ");
    const QByteArray signingInput =
        "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
        "fQ";
    const QString signature = QStringLiteral(
        "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1"
        "dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jz"
        "DwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe"
        "77Rw");
    const auto n = decodeBase64URL(modulus);
    const auto e = decodeBase64URL(QStringLiteral("AQAB"));
    const auto s = decodeBase64URL(signature);
    // Stops here if a fixture does not decode, since the lines below dereference all three values.
    ASSERT_TRUE(n && e && s);
    const auto key = RSAPublicKey::fromModulus(*n, *e);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->bits(), 2048);
    EXPECT_TRUE(key->verifyRS256(signingInput, *s));

    // One changed bit keeps the signature at its full length, so the refusal must come from the
    // RSA check itself and not from a test of the size.
    QByteArray flipped = *s;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(key->verifyRS256(signingInput, flipped));
    EXPECT_FALSE(key->verifyRS256(QByteArray(signingInput + "x"), *s));
    EXPECT_FALSE(key->verifyRS256(signingInput, QByteArray()));
    EXPECT_FALSE(RSAPublicKey::fromModulus(QByteArray(), *e));

    // A verifier kept for the key answers each check on its own, whatever
    // the checks before it answered.
    RS256Verifier verifier(*key);
    // Each round starts and ends with the valid pair. The last check follows three refusals, so a
    // verifier left in a failed state by any of them would be caught within the round.
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(verifier.verify(signingInput, *s)) << round;
        EXPECT_FALSE(verifier.verify(signingInput, flipped)) << round;
        EXPECT_FALSE(verifier.verify(QByteArray(signingInput + "x"), *s)) << round;
        EXPECT_FALSE(verifier.verify(signingInput, QByteArray())) << round;
        EXPECT_TRUE(verifier.verify(signingInput, *s)) << round;
    }
}

TEST(CloudCrypto, Ed25519MatchesTheRFC8032TestVectors)
{
    // All four fields are hex. The first vector signs the empty message, which is a valid input of
    // its own.
    struct Vector {
        const char* secret;
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
         "55141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
         "00d291612bb0c00"},
    };
    for (const Vector& vector : vectors) {
        const auto key = Ed25519PrivateKey::fromRaw(hex(vector.secret));
        ASSERT_TRUE(key);
        EXPECT_EQ(key->publicKey(), hex(vector.publicKey));
        // Ed25519 signatures are deterministic, so the signature can be compared byte for byte and
        // not just verified.
        EXPECT_EQ(key->sign(hex(vector.message)), hex(vector.signature));
        EXPECT_TRUE(verifyEd25519(hex(vector.publicKey), hex(vector.message), hex(vector.signature)));
        EXPECT_FALSE(verifyEd25519(hex(vector.publicKey), QByteArray(hex(vector.message) + "!"), hex(vector.signature)));
        // The verifier of one key answers as the one-off check, each time.
        const std::optional<Ed25519Verifier> verifier = Ed25519Verifier::make(hex(vector.publicKey));
        ASSERT_TRUE(verifier);
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(verifier->verifies(hex(vector.message), hex(vector.signature)));
            EXPECT_FALSE(verifier->verifies(QByteArray(hex(vector.message) + "!"), hex(vector.signature)));
            // A signature one byte short, 63 instead of 64, must give a plain refusal.
            EXPECT_FALSE(verifier->verifies(hex(vector.message), hex(vector.signature).chopped(1)));
        }
    }
    // Both kinds of raw key have 32 bytes; with 31 no object is made at all.
    EXPECT_FALSE(Ed25519Verifier::make(QByteArray(31, 'a')));
    EXPECT_FALSE(Ed25519PrivateKey::fromRaw(QByteArray(31, 'a')));

    const Ed25519PrivateKey fresh = Ed25519PrivateKey::generate();
    const Ed25519PrivateKey other = Ed25519PrivateKey::generate();
    EXPECT_NE(fresh.rawRepresentation(), other.rawRepresentation());
    EXPECT_TRUE(verifyEd25519(fresh.publicKey(), "m", fresh.sign("m")));
    // The same message and signature under another key must fail, which ties the signature to its
    // signer.
    EXPECT_FALSE(verifyEd25519(other.publicKey(), "m", fresh.sign("m")));

    QString printed;
    // The temporary QDebug ends with this statement and has then written everything to the string,
    // so the checks below read the complete text.
    QDebug(&printed) << fresh;
    EXPECT_FALSE(printed.contains(base64URLEncode(fresh.rawRepresentation())));
    EXPECT_TRUE(printed.contains(QStringLiteral("redacted"), Qt::CaseInsensitive)) << printed.toStdString();
}

TEST(CloudCrypto, SecureRandomBytesAreFreshAndOfTheAskedLength)
{
    const QByteArray a = secureRandomBytes(32);
    const QByteArray b = secureRandomBytes(32);
    EXPECT_EQ(a.size(), 32);
    // Two equal draws of 32 bytes have a chance of 1 in 2 to the 256, so equality would mean a
    // broken source.
    EXPECT_NE(a, b);
    EXPECT_TRUE(secureRandomBytes(0).isEmpty());
    EXPECT_THROW(secureRandomBytes(-1), CloudError);
}

TEST(CloudErrorTexts, StatusTextsAndEquality)
{
    EXPECT_TRUE(CloudError::httpStatus(404).userMessage().contains(QStringLiteral("404")));
    EXPECT_TRUE(CloudError::httpStatus(404).userMessage().startsWith(QStringLiteral("请求失败（")));
    EXPECT_TRUE(CloudError::httpStatus(499).userMessage().startsWith(QStringLiteral("请求失败（")));
    EXPECT_TRUE(CloudError::httpStatus(-3).userMessage().startsWith(QStringLiteral("请求失败（")));
    EXPECT_TRUE(CloudError::httpStatus(500).userMessage().startsWith(QStringLiteral("服务暂时不可用（")));
    EXPECT_TRUE(CloudError::httpStatus(503).userMessage().contains(QStringLiteral("503")));
    // Both codes tell the user to sign in again, so they share one text, unlike the other codes of
    // the 400 range tested above.
    for (const int code : {401, 403}) {
        EXPECT_EQ(CloudError::httpStatus(code).userMessage(), QStringLiteral("账号登录已失效，请重新登录。"));
    }
    EXPECT_EQ(CloudError::httpStatus(429).userMessage(), QStringLiteral("请求过于频繁，请稍后重试。"));
    EXPECT_EQ(CloudError::httpStatus(401), CloudError::httpStatus(401));
    // Equality is finer than the text: 401, 403 and the error for a missing login show the same
    // message but remain three different errors. Code that needs to tell them apart must compare
    // the errors, not their messages.
    EXPECT_FALSE(CloudError::httpStatus(401) == CloudError::httpStatus(403));
    EXPECT_FALSE(CloudError::httpStatus(401) == CloudError::notAuthenticated());
    EXPECT_EQ(CloudError::httpStatus(401).userMessage(), CloudError::notAuthenticated().userMessage());
    EXPECT_EQ(CloudError::invalidIdentity().userMessage(), QStringLiteral("账号服务返回了无法识别的结果，请稍后重试。"));
}

} // namespace
} // namespace tw
