// Record keys (their text form and exact identity) and the derived message
// identifiers against Python's hashlib.

#include "sync/records/CloudSyncErrors.h"
#include "sync/records/CloudSyncIdentifiers.h"
#include "sync/records/CloudSyncKey.h"
#include "sync/records/CloudSyncSecret.h"

#include <QSet>

#include <gtest/gtest.h>

#include <unordered_set>

namespace tw::test {
namespace {

// The identifier is compared as exact text, so "abc" and "ABC" are two records, and the same text
// under two kinds is two records as well.
TEST(CloudSyncKeyTests, DescriptionAndIdentity)
{
    // The extra parentheses are needed: without them the preprocessor would split the macro
    // argument at the comma inside the braces.
    EXPECT_EQ((CloudSyncKey{VaultObjectKind::connection, QStringLiteral("abc")}.description()), "connection/abc");
    EXPECT_EQ((CloudSyncKey{VaultObjectKind::modelProfile, QStringLiteral("X")}.description()), "modelProfile/X");

    const CloudSyncKey lower{VaultObjectKind::conversation, QStringLiteral("abc")};
    const CloudSyncKey upper{VaultObjectKind::conversation, QStringLiteral("ABC")};
    const CloudSyncKey otherKind{VaultObjectKind::credential, QStringLiteral("abc")};
    EXPECT_NE(lower, upper);
    EXPECT_NE(lower, otherKind);
    EXPECT_EQ(lower, (CloudSyncKey{VaultObjectKind::conversation, QStringLiteral("abc")}));

    // Four entries with one duplicate must give three. This exercises the standard hash together
    // with equality; the Qt set below needs its own hash function, and both must give equal keys
    // equal hashes.
    std::unordered_set<CloudSyncKey> keys{lower, upper, otherKind, lower};
    EXPECT_EQ(keys.size(), 3u);
    QSet<CloudSyncKey> qtKeys{lower, upper, otherKind, lower};
    EXPECT_EQ(qtKeys.size(), 3);
}

TEST(CloudSyncIdentifierTests, MessageIdentifiers)
{
    // Expected values from Python's hashlib: the first 16 bytes of
    // sha256(("tarnwick.cloudsync.message|" + id).encode()), byte 6 & 0x0F |
    // 0x50, byte 8 & 0x3F | 0x80, as uuid.UUID(bytes=...) in upper case.
    const struct {
        const char* id;
        // A null pointer means that no fixed value is expected and that just the form of the
        // derived text is checked.
        const char* expected;
    } cases[] = {
        {"msg-1", "6B896ED5-E6CA-5E0A-928D-1D668D6078CA"},
        {"Msg-1", "FA083C56-8471-5E1A-A892-7978196B665D"},
        {"", "2AE44E64-71AD-5515-8BCB-58DD7272717E"},
        {"\xe5\x8a\xa9\xe6\x89\x8b-1 ", "F623A5E7-9F8B-5F88-8903-16AB95D807F3"}, // "助手-1 ", not trimmed
        // Identifier texts come back unchanged, letter case included.
        {"7a1c6b2e-8f3d-4c5a-9b0e-1d2f3a4b5c6d", "7a1c6b2e-8f3d-4c5a-9b0e-1d2f3a4b5c6d"},
        {"7A1C6B2E-8f3d-4C5A-9B0E-1D2F3A4B5C6D", "7A1C6B2E-8f3d-4C5A-9B0E-1D2F3A4B5C6D"},
        // Not an identifier text (braces): derived.
        {"{7a1c6b2e-8f3d-4c5a-9b0e-1d2f3a4b5c6d}", nullptr},
    };
    for (const auto& c : cases) {
        // Decoded as UTF-8, because one row holds characters outside ASCII and the hash is taken
        // over UTF-8 bytes.
        const QString id = QString::fromUtf8(c.id);
        const QString derived = cloudSyncMessageID(id);
        if (c.expected) {
            EXPECT_EQ(derived, QString::fromUtf8(c.expected)) << c.id;
        } else {
            EXPECT_NE(derived, id);
            EXPECT_EQ(derived, derived.toUpper());
            // 32 hex digits and four hyphens; the form with braces would have 38 characters.
            EXPECT_EQ(derived.size(), 36);
        }
    }
}

// The hash bytes are overwritten in two places so that the result is a well-formed UUID. For
// example, a byte 6 of 0xAB becomes 0x5B, and a byte 8 of 0xFF becomes 0xBF.
TEST(CloudSyncIdentifierTests, NameBasedUuidBits)
{
    const QUuid id = cloudSyncNameBasedUuid("anything");
    EXPECT_EQ(id.version(), QUuid::Sha1); // nibble 5, although the digest is SHA-256
    EXPECT_EQ(id.variant(), QUuid::DCE);
}

TEST(CloudSyncIdentifierTests, LowerCasedLikeQt)
{
    for (const char* text : {"", "0B6A1E6C-5A4E-4B8E-9C55-2F6D8B1A0C3E", "already-lower", "MiXeD-42",
                             "\xc3\x89T\xc3\x89", "ab\xc3\x89", "Z\xce\xa3"}) {
        const QString input = QString::fromUtf8(text);
        EXPECT_EQ(lowerCasedIdentifier(input), input.toLower()) << text;
    }
}

TEST(CloudSyncSecretTests, TextAndBytes)
{
    // Three characters become four bytes, since the accented one takes two in UTF-8.
    const VaultSecretBytes bytes = cloudSyncSecretBytes(QStringLiteral("k\u00e9y"));
    EXPECT_EQ(bytes.view(), QByteArrayView("k\xc3\xa9y"));
    EXPECT_EQ(cloudSyncSecretText(bytes.view()), QStringLiteral("k\u00e9y"));
    // These bytes are not valid UTF-8. The result is absent, not a text with replacement
    // characters that could pass for a real secret.
    EXPECT_FALSE(cloudSyncSecretText(QByteArrayView("\xff\xfe")));
}

TEST(CloudSyncErrorTests, PausedKeepsItsCode)
{
    const CloudSyncPaused paused(QStringLiteral("session_changed"));
    EXPECT_EQ(paused.code(), "session_changed");
    // Mapping errors compare by their case, so the named factory and the constructor are
    // interchangeable.
    EXPECT_EQ(CloudSyncMappingError::invalidRecord(), CloudSyncMappingError(CloudSyncMappingError::Case::invalidRecord));
}

} // namespace
} // namespace tw::test
