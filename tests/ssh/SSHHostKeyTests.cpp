#include "foundation/AppLanguage.h"
#include "ssh/SSHHostKey.h"
#include "ssh/TrustedHostKeyValidator.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Case = DesktopSSHHostTrustError::Case;

const QString ed25519Blob = QStringLiteral("AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5");
const QString ecdsaBlob = QStringLiteral(
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBMUcwZ/ZhXRV2zILdfZ4otOH1PS2eFYgJGG64E5+4mMNxtFrYHjj7PKhxh54"
    "jbZcDnHeVJ2Eepi7NS2Ou76xzM0=");
const QString rsaBlob = QStringLiteral(
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQCVoQCkI1l3d4/k0ynbhuOUBquU/V4W8ME8mseZdd8KZLxpm4QRevbcyak3QuPY3yx2Nh4fZVvUqTSKuzIx"
    "jVq3SRXIF/ULbv1P30LEG7RzhXJSQY0biXUGvVUyayLOHZv6cb2JrGpY7HK3hcvWeQU5AtLX53hD/vU/3PAmdWNvSQ==");

std::optional<Case> endpointFailure(const QString& host, qint64 port)
{
    try {
        validateSSHEndpoint(host, port);
        return std::nullopt;
    } catch (const DesktopSSHHostTrustError& error) {
        return error.value();
    }
}

TEST(SSHHostKeyTest, EndpointRuleTable)
{
    struct Row {
        QString host;
        qint64 port;
        bool valid;
    };
    const Row rows[] = {
        {QStringLiteral("example.com"), 22, true},
        {QStringLiteral("example.com"), 1, true},
        {QStringLiteral("example.com"), 65535, true},
        {QStringLiteral("example.com"), 0, false},
        {QStringLiteral("example.com"), 65536, false},
        {QStringLiteral("example.com"), -22, false},
        {QString(), 22, false},
        {QStringLiteral(" example.com"), 22, false},
        {QStringLiteral("example.com "), 22, false},
        {QStringLiteral("exa mple.com"), 22, false},
        {QStringLiteral("root@example.com"), 22, false},
        {QStringLiteral("example.com/path"), 22, false},
        {QStringLiteral("example.com?x"), 22, false},
        {QStringLiteral("example.com#x"), 22, false},
        {QStringLiteral("example\ncom"), 22, false},
        {QStringLiteral("example\tcom"), 22, false},
        {QString::fromUtf8("exa\u00a0mple"), 22, false},  // no-break space (Zs)
        {QString::fromUtf8("exa\u200bmple"), 22, false},  // zero-width space (Cf)
        {QString::fromUtf8("exa\u2028mple"), 22, false},  // line separator (Zl)
        {QString::fromUtf8("exa\u0085mple"), 22, false},  // next line
        {QString::fromUtf8("exa\U000E0001mple"), 22, false}, // language tag (Cf, outside the BMP)
        {QStringLiteral("fe80::1"), 22, true},
        {QStringLiteral("[fe80::1]"), 22, true},
        {QString::fromUtf8("bücher.example"), 22, true},
        {QString(512, QLatin1Char('a')), 22, true},
        {QString(513, QLatin1Char('a')), 22, false},
        // 256 two-byte characters are 512 UTF-8 bytes; one more is 514.
        {QString(256, QChar(0x00e9)), 22, true},
        {QString(257, QChar(0x00e9)), 22, false},
    };
    for (const Row& row : rows) {
        const auto failure = endpointFailure(row.host, row.port);
        EXPECT_EQ(!failure.has_value(), row.valid) << row.host.toStdString() << ":" << row.port;
        if (failure) {
            EXPECT_EQ(*failure, Case::invalidEndpoint);
        }
    }
}

TEST(SSHHostKeyTest, EndpointIsLowerCasedWithoutLocale)
{
    const ServerEndpoint endpoint = validateSSHEndpoint(QStringLiteral("Server.EXAMPLE.com"), 2222);
    EXPECT_EQ(endpoint.host, QStringLiteral("server.example.com"));
    EXPECT_EQ(endpoint.port, 2222);
    EXPECT_EQ(validateSSHEndpoint(QStringLiteral("I.EXAMPLE"), 22).host, QStringLiteral("i.example"));
}

TEST(SSHHostKeyTest, NormalisationDropsCommentsAndSpacing)
{
    const QString expected = QStringLiteral("ssh-ed25519 ") + ed25519Blob;
    EXPECT_EQ(normalizedHostKey(expected + QStringLiteral(" alice@example")), expected);
    EXPECT_EQ(normalizedHostKey(expected + QStringLiteral(" another comment with spaces")), expected);
    EXPECT_EQ(normalizedHostKey(QStringLiteral("ssh-ed25519    ") + ed25519Blob + QStringLiteral("\n")), expected);
    EXPECT_EQ(normalizedHostKey(QStringLiteral("ecdsa-sha2-nistp256 ") + ecdsaBlob),
              QStringLiteral("ecdsa-sha2-nistp256 ") + ecdsaBlob);
    EXPECT_EQ(normalizedHostKey(QStringLiteral("ssh-rsa ") + rsaBlob + QStringLiteral(" rsa key")),
              QStringLiteral("ssh-rsa ") + rsaBlob);
}

TEST(SSHHostKeyTest, MalformedLinesAreInvalidPublicKey)
{
    const QString lines[] = {
        QString(),
        QStringLiteral("ssh-ed25519"),
        ed25519Blob,
        QStringLiteral("ssh-ed25519 not*base64"),
        QStringLiteral("ssh-ed25519 AAAA"),
        // the name on the line disagrees with the blob
        QStringLiteral("ssh-rsa ") + ed25519Blob,
        QStringLiteral("ecdsa-sha2-nistp384 ") + ecdsaBlob,
        QStringLiteral("ssh-dss ") + ed25519Blob,
        QStringLiteral("rsa-sha2-256 ") + rsaBlob,
        QStringLiteral("unknown-algorithm ") + ed25519Blob,
        // a truncated blob
        QStringLiteral("ssh-ed25519 ") + ed25519Blob.left(40),
    };
    for (const QString& line : lines) {
        try {
            normalizedHostKey(line);
            ADD_FAILURE() << "accepted: " << line.toStdString();
        } catch (const DesktopSSHHostTrustError& error) {
            EXPECT_EQ(error.value(), Case::invalidPublicKey) << line.toStdString();
        }
        EXPECT_THROW(hostKeyFingerprint(line), DesktopSSHHostTrustError) << line.toStdString();
    }
}

TEST(SSHHostKeyTest, FingerprintsMatchOpenSSH)
{
    // Values printed by ssh-keygen -lf for these keys.
    EXPECT_EQ(hostKeyFingerprint(QStringLiteral("ssh-ed25519 ") + ed25519Blob + QStringLiteral(" alice@example")),
              QStringLiteral("SHA256:rPmJn4uG7RzQBBuGJaGLYsLL7MnY3fGNIAW+G8HtIAM"));
    EXPECT_EQ(hostKeyFingerprint(QStringLiteral("ecdsa-sha2-nistp256 ") + ecdsaBlob),
              QStringLiteral("SHA256:gPBJGMX1X8gfBTX+7usiamr1D0qIIIx4UJNeFxHfS9k"));
    EXPECT_EQ(hostKeyFingerprint(QStringLiteral("ssh-rsa ") + rsaBlob),
              QStringLiteral("SHA256:6p4mnxBjRmJLikA7WW2BSaM5tsi+zN96Mng+RW4AL1A"));
    const QString fingerprint = hostKeyFingerprint(QStringLiteral("ssh-rsa ") + rsaBlob);
    EXPECT_TRUE(fingerprint.startsWith(QLatin1String("SHA256:")));
    EXPECT_FALSE(fingerprint.contains(QLatin1Char('=')));
}

TEST(SSHHostKeyTest, ErrorTextsFollowTheLanguage)
{
    EXPECT_EQ(DesktopSSHHostTrustError(Case::changed).userMessage(),
              QStringLiteral("服务器主机身份已变化，已阻止发送登录凭据。请在 SSH 配置中独立核对新指纹。"));
    EXPECT_EQ(DesktopSSHHostTrustError(Case::invalidEndpoint).userMessage(), QStringLiteral("SSH 地址或端口无效。"));
    EXPECT_EQ(DesktopSSHHostTrustError(Case::unapproved), DesktopSSHHostTrustError(Case::unapproved));
    EXPECT_FALSE(DesktopSSHHostTrustError(Case::unapproved) == DesktopSSHHostTrustError(Case::changed));
}

TEST(TrustedHostKeyValidatorTest, AcceptsOnlyThePinnedKey)
{
    const TrustedHostKeyValidator validator(QStringLiteral("ssh-ed25519 ") + ed25519Blob + QStringLiteral(" pin"));
    EXPECT_EQ(validator.keyType(), QStringLiteral("ssh-ed25519"));
    EXPECT_TRUE(validator.accepts(QStringLiteral("ssh-ed25519   ") + ed25519Blob + QStringLiteral(" other comment\n")));
    EXPECT_NO_THROW(validator.validate(QStringLiteral("ssh-ed25519 ") + ed25519Blob));
    // Another key, and a presented line that does not parse, are refused as a mismatch.
    const QString refused[] = {QStringLiteral("ecdsa-sha2-nistp256 ") + ecdsaBlob,
                               QStringLiteral("ssh-rsa ") + ed25519Blob, QString()};
    for (const QString& presented : refused) {
        EXPECT_FALSE(validator.accepts(presented)) << presented.toStdString();
        try {
            validator.validate(presented);
            ADD_FAILURE() << "accepted: " << presented.toStdString();
        } catch (const TerminalHostKeyError& error) {
            EXPECT_EQ(error.kind(), TerminalHostKeyError::Kind::mismatch);
        }
    }
    EXPECT_THROW(TrustedHostKeyValidator(QStringLiteral("ssh-ed25519 AAAA")), DesktopSSHHostTrustError);
}

TEST(TrustedHostKeyValidatorTest, ErrorTextsFollowTheLanguage)
{
    EXPECT_EQ(TerminalHostKeyError(TerminalHostKeyError::Kind::mismatch).userMessage(),
              QStringLiteral("服务器主机密钥与已保存的公钥不匹配，已拒绝连接。"));
    setAppLanguage(QStringLiteral("en"));
    EXPECT_EQ(TerminalHostKeyError(TerminalHostKeyError::Kind::missingKnownHost).userMessage(),
              QStringLiteral("No verified host key has been saved for this server yet."));
    EXPECT_EQ(TerminalHostKeyError(TerminalHostKeyError::Kind::invalidKnownHost).userMessage(),
              QStringLiteral("The saved host key is not in a valid format."));
    setAppLanguage(QStringLiteral("zh-Hans"));
}

} // namespace
} // namespace tw
