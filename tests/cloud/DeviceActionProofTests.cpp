/*
 * Pins down the exact bytes of the signed device action message and the checks around it, so that
 * a change in layout, limits or key handling shows up as a failing test. Expected messages are
 * assembled by hand from hex pieces and compared with what DeviceActionProof::message returns.
 * Refusals go through one helper that turns a thrown CloudError into a yes or no, which lets
 * tables of cases state simply whether each input is accepted. The later tests move from
 * identifiers to installations holding an Ed25519 key, and then to authorizations that tie a
 * session, an installation and a token together.
 */
#include "cloud/CloudDeviceAuthorization.h"
#include "cloud/CloudError.h"
#include "cloud/CloudLabels.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DeviceActionProof.h"

#include <QDebug>
#include <QUrl>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <optional>

namespace tw {
namespace {

QByteArray hex(const char* text)
{
    // QByteArray::fromHex skips characters that are not hex digits instead of failing, so a typing
    // slip in a constant yields wrong or shorter bytes and appears only as a mismatch in a test.
    return QByteArray::fromHex(text);
}

// SHA-256 of the empty input.
const QByteArray kEmptyDigest = hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
// Sixteen bytes, the shortest nonce that message() accepts; its length prefix is therefore
// 00000010 in the layouts below.
const QByteArray kNonce16 = hex("000102030405060708090a0b0c0d0e0f");

// True only when the call throws a CloudError equal to invalidRequest(). A different CloudError,
// or no exception, gives false, while an exception of another type passes through and fails the
// running test. A row that expects acceptance therefore also passes if a different CloudError is
// thrown.
bool refusedAsInvalidRequest(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CloudError& error) {
        return error == CloudError::invalidRequest();
    }
    return false;
}

TEST(CloudLabels, AreDistinctVersionedASCII)
{
    const QByteArray proof = cloudlabels::deviceActionProofBytes.toByteArray();
    const QByteArray enrolment = cloudlabels::deviceEnrollmentBytes.toByteArray();
    for (const QByteArray& label : {proof, enrolment}) {
        // The message puts a zero byte right after the label, so a label free of zero bytes ends
        // unambiguously at the first one.
        EXPECT_FALSE(label.contains('\0'));
        EXPECT_TRUE(label.contains("-v1"));
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there and
        // would pass the comparison.
        for (const char c : label)
            EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    }
    EXPECT_TRUE(enrolment.endsWith('\n'));
    // Neither label may begin with the other, otherwise bytes made for one purpose could start
    // like bytes made for the other.
    EXPECT_FALSE(proof.startsWith(enrolment));
    EXPECT_FALSE(enrolment.startsWith(proof));
}

// The layout worked out by hand: label, zero byte, then four length-prefixed
// fields and the nonce, the sent-at seconds, the body's digest.
TEST(DeviceActionProof, MessageHasTheGoldenLayout)
{
    const QByteArray label = cloudlabels::deviceActionProofBytes.toByteArray();
    // The separator is built with hex("00") because appending the C string "\0" would add nothing:
    // it ends at its first zero byte.
    const QByteArray expected = label + hex("00")                 //
        + hex("00000001") + "a"                                   // account
        + hex("00000001") + "d"                                   // device
        + hex("00000003") + "GET"                                 // method
        + hex("00000002") + "/p"                                  // path
        + hex("00000010") + kNonce16                              // nonce
        + hex("0000000000000001")                                 // sent-at
        + kEmptyDigest;                                           // body digest
    const QByteArray message = DeviceActionProof::message(QStringLiteral("a"), QStringLiteral("d"),
                                                          QStringLiteral("GET"), QStringLiteral("/p"), 1, kNonce16, {});
    EXPECT_EQ(message.toHex(), expected.toHex());
    // The 84 bytes after the label are 1 for the separator, 5 for the account, 5 for the device, 7
    // for the method, 6 for the path, 20 for the nonce, 8 for the time and 32 for the digest.
    EXPECT_EQ(message.size(), label.size() + 84);
}

TEST(DeviceActionProof, FieldsAreEncodedAsGiven)
{
    const QByteArray label = cloudlabels::deviceActionProofBytes.toByteArray();
    // An empty method is four zero bytes; -1 is eight FF bytes; the path is
    // taken as UTF-8, unchanged; the body enters through its digest.
    const QByteArray message = DeviceActionProof::message(QStringLiteral("acct"), QStringLiteral("dev"), QString(),
                                                          QStringLiteral("/é"), -1, kNonce16, "abc");
    // Length prefixes count UTF-8 bytes, not characters: the path has two characters but encodes
    // as 2f c3 a9, hence 00000003. The last piece is the SHA-256 of "abc".
    const QByteArray expected = label + hex("00") + hex("00000004") + "acct" + hex("00000003") + "dev"
        + hex("00000000") + hex("00000003") + "/\xc3\xa9" + hex("00000010") + kNonce16 + hex("ffffffffffffffff")
        + hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(message.toHex(), expected.toHex());

    // Eight different bytes reveal the byte order, which the values 1 and -1 used above cannot do
    // fully.
    const QByteArray large = DeviceActionProof::message(QStringLiteral("a"), QStringLiteral("d"), QStringLiteral("m"),
                                                        QStringLiteral("/"), 0x0102030405060708LL, kNonce16, {});
    // The message ends with the 8 time bytes and the 32 digest bytes, so the time starts 40 bytes
    // from the end.
    EXPECT_EQ(large.mid(large.size() - 40, 8).toHex(), "0102030405060708");
}

// Each refused row breaks a single rule, and the limits are tried on both sides: nonces of 16 to
// 32 bytes, bodies up to 4096 bytes, account and device of 1 to 128 bytes, and a path starting
// with a slash.
TEST(DeviceActionProof, ChecksAndTheirBoundaries)
{
    struct Case {
        const char* what;
        QString account;
        QString device;
        QString path;
        qsizetype nonceBytes;
        qsizetype bodyBytes;
        bool accepted;
    };
    const QString a = QStringLiteral("a");
    const QString p = QStringLiteral("/p");
    // The device rows use U+00E9, two bytes in UTF-8, so 64 characters make 128 bytes and pass
    // while 65 make 130 and fail. The row with "a b/c" and ".." shows that message() checks only
    // the length of identifiers; isValidCloudIdentifier refuses both texts.
    const std::vector<Case> cases = {
        {"nonce of 15", a, a, p, 15, 0, false},
        {"nonce of 16", a, a, p, 16, 0, true},
        {"nonce of 32", a, a, p, 32, 0, true},
        {"nonce of 33", a, a, p, 33, 0, false},
        {"empty nonce", a, a, p, 0, 0, false},
        {"body of 4096", a, a, p, 24, 4096, true},
        {"body of 4097", a, a, p, 24, 4097, false},
        {"empty account", QString(), a, p, 24, 0, false},
        {"empty device", a, QString(), p, 24, 0, false},
        {"account of 128 bytes", QString(128, QLatin1Char('a')), a, p, 24, 0, true},
        {"account of 129 bytes", QString(129, QLatin1Char('a')), a, p, 24, 0, false},
        {"device of 128 bytes", a, QString(64, QChar(0x00e9)), p, 24, 0, true},
        {"device of 130 bytes", a, QString(65, QChar(0x00e9)), p, 24, 0, false},
        {"identifier characters unchecked", QStringLiteral("a b/c"), QStringLiteral(".."), p, 24, 0, true},
        {"path without its slash", a, a, QStringLiteral("p"), 24, 0, false},
        {"empty path", a, a, QString(), 24, 0, false},
        {"path of a slash alone", a, a, QStringLiteral("/"), 24, 0, true},
    };
    for (const Case& item : cases) {
        // The returned bytes are dropped, since only the exception counts here.
        const bool refused = refusedAsInvalidRequest([&] {
            DeviceActionProof::message(item.account, item.device, QStringLiteral("GET"), item.path, 1,
                                       QByteArray(item.nonceBytes, 'n'), QByteArray(item.bodyBytes, 'b'));
        });
        EXPECT_EQ(refused, !item.accepted) << item.what;
    }
}

// --- Identifiers, installations and authorizations -----------------------------

TEST(CloudIdentifier, FollowsItsRule)
{
    struct Case {
        QString text;
        bool valid;
    };
    // Dots are allowed characters, yet "." and ".." are refused as whole identifiers while "..."
    // passes. The length limit is 128, and an embedded zero character is refused, not treated as
    // the end of the text.
    const std::vector<Case> cases = {
        {QStringLiteral("a"), true},
        {QStringLiteral("Device-01_x.Y"), true},
        {QStringLiteral("..."), true},
        {QString(128, QLatin1Char('z')), true},
        {QString(129, QLatin1Char('z')), false},
        {QString(), false},
        {QStringLiteral("."), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("a b"), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("é"), false},
        {QStringLiteral("a~b"), false},
        {QStringLiteral("a\u0000b"), false},
    };
    for (const Case& item : cases)
        EXPECT_EQ(isValidCloudIdentifier(item.text), item.valid) << item.text.toStdString();
    EXPECT_NE(QStringLiteral("Abc"), QStringLiteral("abc"));
    EXPECT_TRUE(isValidCloudIdentifier(QStringLiteral("Abc")) && isValidCloudIdentifier(QStringLiteral("abc")));
}

TEST(DeviceInstallation, RestoresTheRFC8032Key)
{
    // RFC 8032, section 7.1, test 1 (the empty message).
    const QByteArray secret = hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    const DeviceInstallation installation(QStringLiteral("device-1"), secret);
    EXPECT_EQ(installation.privateKey(), secret);
    EXPECT_EQ(installation.publicKeyRepresentation().toHex(),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Ed25519 signatures are deterministic, so the signature of an empty message can be compared
    // with a fixed value.
    EXPECT_EQ(installation.sign({}).toHex(),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
              "0595bbe24655141438e7a100b");
    const auto restored = Ed25519PrivateKey::fromRaw(installation.privateKey());
    // Stops the test here if the key could not be restored, because the next line dereferences the
    // result.
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->publicKey(), installation.publicKeyRepresentation());
}

TEST(DeviceInstallation, NewKeysAndTheirFailures)
{
    const DeviceInstallation first(QStringLiteral("device-1"));
    const DeviceInstallation second(QStringLiteral("device-1"));
    EXPECT_EQ(first.privateKey().size(), 32);
    // The same identifier gives two different keys, so the key is not derived from the identifier.
    EXPECT_NE(first.privateKey(), second.privateKey());
    const DeviceInstallation again(first.deviceID(), first.privateKey());
    EXPECT_EQ(again.privateKey(), first.privateKey());
    EXPECT_EQ(again.publicKeyRepresentation(), first.publicKeyRepresentation());

    // A damaged key is the key library's error, told apart from a bad
    // identifier, which wins whatever the key bytes.
    EXPECT_THROW(DeviceInstallation(QStringLiteral("device-1"), QByteArray(31, 'k')), Ed25519KeyError);
    EXPECT_TRUE(refusedAsInvalidRequest([] { DeviceInstallation(QStringLiteral(".."), QByteArray(32, 'k')); }));
    // Both arguments are bad here: 31 key bytes alone would raise Ed25519KeyError, so getting
    // invalidRequest() shows that the identifier's error takes precedence.
    EXPECT_TRUE(refusedAsInvalidRequest([] { DeviceInstallation(QStringLiteral("a b"), QByteArray(31, 'k')); }));
}

TEST(CloudDeviceAuthorization, ChecksItsParts)
{
    const DeviceInstallation installation(QStringLiteral("device-1"));
    const TarnwickAccountSession good{QUrl(QStringLiteral("https://id.example.test/realm")), QStringLiteral("sub"),
                                      QStringLiteral("acct"), QStringLiteral("device-1")};
    struct Case {
        const char* what;
        std::function<void(TarnwickAccountSession&)> change;
        QString token;
        bool accepted;
    };
    // The session's device must match the installation's exactly, including case, so "Device-1" is
    // refused against "device-1". Subject, account and token must not be empty, and whitespace in
    // the token is refused, including the non-ASCII U+2009.
    const std::vector<Case> cases = {
        {"good", [](TarnwickAccountSession&) {}, QStringLiteral("token"), true},
        {"another device", [](TarnwickAccountSession& s) { s.deviceID = QStringLiteral("device-2"); },
         QStringLiteral("token"), false},
        {"device in other case", [](TarnwickAccountSession& s) { s.deviceID = QStringLiteral("Device-1"); },
         QStringLiteral("token"), false},
        {"empty subject", [](TarnwickAccountSession& s) { s.subject.clear(); }, QStringLiteral("token"), false},
        {"empty account", [](TarnwickAccountSession& s) { s.accountID.clear(); }, QStringLiteral("token"), false},
        {"empty token", [](TarnwickAccountSession&) {}, QString(), false},
        {"token ending in a line feed", [](TarnwickAccountSession&) {}, QStringLiteral("token\n"), false},
        {"token with a thin space", [](TarnwickAccountSession&) {}, QStringLiteral("to\u2009ken"), false},
    };
    for (const Case& item : cases) {
        // Each row changes its own copy, so one row's edit cannot leak into the next.
        TarnwickAccountSession session = good;
        item.change(session);
        const bool refused
            = refusedAsInvalidRequest([&] { CloudDeviceAuthorization(session, installation, item.token); });
        EXPECT_EQ(refused, !item.accepted) << item.what;
    }

    const CloudDeviceAuthorization authorization(good, installation, QStringLiteral("secret-token"));
    EXPECT_EQ(authorization.accessToken(), QStringLiteral("secret-token"));
    QString printed;
    // The temporary QDebug is destroyed at the end of this statement, so its output has reached
    // the string before the checks read it.
    QDebug(&printed) << authorization << installation;
    EXPECT_FALSE(printed.contains(QStringLiteral("secret"))) << printed.toStdString();
    EXPECT_FALSE(printed.contains(QStringLiteral("device-1"))) << printed.toStdString();
    // Without these two checks, printing nothing at all would satisfy the checks that the token
    // and device identifier are absent.
    EXPECT_TRUE(printed.contains(QStringLiteral("CloudDeviceAuthorization(")));
    EXPECT_TRUE(printed.contains(QStringLiteral("DeviceInstallation(")));
}

} // namespace
} // namespace tw
