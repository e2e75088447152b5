/*
 * These tests pin down which issuer, subject, account and vault texts form a scope, and what a
 * scope keeps of them. Raw texts go through VaultScope::validated or, as JSON, through decodeJSON,
 * and outcome() turns the result into a string: "ok" or the name of the error. Tables of such
 * strings cover the refusals. The remaining checks look at the stored fields, at canonicalParts()
 * and at equality, where the issuer counts as written text and the IDs count in lower case.
 */
#include "cloud/vault/envelope/EnvelopeTestKit.h"

#include "cloud/VaultScope.h"
#include "foundation/StrictJson.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace test::envelope;

// One row of the validation table: the four texts are passed to validated() in this order, and
// expected is compared with the string from outcome().
struct ScopeCase {
    const char* name;
    QString issuer;
    QString subject;
    QString account;
    QString vault;
    std::string expected;
};

TEST(VaultScopeTest, ValidationRules)
{
    // The limits count UTF-8 bytes. An "s" takes one byte, so this is exactly 128 bytes, and the
    // row that appends one more "s" reaches 129.
    const QString at128 = QString(128, QLatin1Char('s'));
    const QString longPath = QStringLiteral("https://id.example.com/") + QString(512 - 23, QLatin1Char('p'));
    ASSERT_EQ(longPath.toUtf8().size(), 512);
    // A refused row departs from the "plain" row in a single field, so a failure points at the
    // rule for that field. Keep this when adding rows: with two broken fields, either rule could
    // cause the same invalidScope.
    const std::vector<ScopeCase> cases = {
        {"plain", issuerText, subject, accountID, vaultID, "ok"},
        {"scheme http", "http://id.example.com", subject, accountID, vaultID, "VaultError.invalidScope"},
        {"scheme in capitals", "HTTPS://id.example.com", subject, accountID, vaultID, "VaultError.invalidScope"},
        {"user name", "https://user@id.example.com", subject, accountID, vaultID, "VaultError.invalidScope"},
        {"empty user part", "https://@id.example.com", subject, accountID, vaultID, "VaultError.invalidScope"},
        {"password", "https://user:pw@id.example.com", subject, accountID, vaultID, "VaultError.invalidScope"},
        {"query", "https://id.example.com/?a=1", subject, accountID, vaultID, "VaultError.invalidScope"},
        {"empty query", "https://id.example.com/?", subject, accountID, vaultID, "VaultError.invalidScope"},
        {"fragment", "https://id.example.com/#f", subject, accountID, vaultID, "VaultError.invalidScope"},
        {"no host", "https:///realm", subject, accountID, vaultID, "VaultError.invalidScope"},
        {"relative", "id.example.com", subject, accountID, vaultID, "VaultError.invalidScope"},
        {"512 bytes", longPath, subject, accountID, vaultID, "ok"},
        {"513 bytes", longPath + "q", subject, accountID, vaultID, "VaultError.invalidScope"},
        {"subject of 128 bytes", issuerText, at128, accountID, vaultID, "ok"},
        {"subject of 129 bytes", issuerText, at128 + "s", accountID, vaultID, "VaultError.invalidScope"},
        // 64 two-byte characters are 128 bytes, one more is 130.
        {"subject of 64 two-byte characters", issuerText, QString(64, QChar(0xe9)), accountID, vaultID, "ok"},
        {"subject of 65 two-byte characters", issuerText, QString(65, QChar(0xe9)), accountID, vaultID,
         "VaultError.invalidScope"},
        {"empty subject", issuerText, "", accountID, vaultID, "VaultError.invalidScope"},
        {"subject with a line feed", issuerText, "a\nb", accountID, vaultID, "VaultError.invalidScope"},
        {"subject with a carriage return", issuerText, "a\rb", accountID, vaultID, "VaultError.invalidScope"},
        {"subject with U+2028", issuerText, QStringLiteral("a\u2028b"), accountID, vaultID, "VaultError.invalidScope"},
        {"subject with U+0085", issuerText, QStringLiteral("a\u0085b"), accountID, vaultID, "VaultError.invalidScope"},
        {"subject with NUL", issuerText, QString::fromUtf8("a\0b", 3), accountID, vaultID, "VaultError.invalidScope"},
        {"subject with a tab", issuerText, "a\tb", accountID, vaultID, "ok"},
        {"account ID in capitals", issuerText, subject, accountID.toUpper(), vaultID, "ok"},
        {"account ID no UUID", issuerText, subject, "account-1", vaultID, "VaultError.invalidScope"},
        {"account ID in braces", issuerText, subject, "{" + accountID + "}", vaultID, "VaultError.invalidScope"},
        {"vault ID no UUID", issuerText, subject, accountID, "vault-1", "VaultError.invalidScope"},
    };
    // The rows share one EXPECT_EQ, so the name streamed after it is what tells which of them
    // failed.
    for (const ScopeCase& c : cases)
        EXPECT_EQ(outcome([&] { VaultScope::validated(c.issuer, c.subject, c.account, c.vault); }), c.expected)
            << c.name;
}

TEST(VaultScopeTest, StoresIdentifiersLowerCaseAndTheIssuerAsWritten)
{
    // QUrl would print this issuer with its host folded to lower case and
    // "%7e" decoded; the scope binds the text the account was signed in with.
    const QString written = QStringLiteral("https://ID.Example.com/realms/a%7eb");
    // The IDs go in upper-cased, and the checks below compare them with the lower-case constants.
    // The issuer has capitals in its host and an escaped "~", two things that QUrl changes when it
    // prints.
    const VaultScope scope = VaultScope::validated(written, subject, accountID.toUpper(), vaultID.toUpper());
    EXPECT_EQ(scope.accountID, accountID);
    EXPECT_EQ(scope.vaultID, vaultID);
    EXPECT_EQ(scope.subject, subject);
    // This guards the check of parts[0] below. If the URL printed exactly as written, that check
    // would pass whichever of the two forms canonicalParts() returned.
    EXPECT_NE(scope.issuer.toString(QUrl::FullyEncoded), written);
    const QList<QByteArray> parts = scope.canonicalParts();
    // The size is asserted rather than expected because the lines below index up to parts[3]. The
    // order is issuer, subject, account ID, vault ID.
    ASSERT_EQ(parts.size(), 4);
    EXPECT_EQ(parts[0], written.toUtf8());
    EXPECT_EQ(parts[1], subject.toUtf8());
    EXPECT_EQ(parts[2], accountID.toUtf8());
    EXPECT_EQ(parts[3], vaultID.toUtf8());

    // Two scopes that QUrl would hold equal are different vault scopes when
    // their texts differ: their digests and keys differ too.
    const VaultScope folded = VaultScope::validated(QStringLiteral("https://id.example.com/realms/a~b"), subject,
                                                    accountID, vaultID);
    // The QUrl members compare equal because the host is folded and "%7e" becomes "~". The next
    // line shows that equality of scopes must therefore not rest on this member alone.
    EXPECT_EQ(scope.issuer, folded.issuer);
    EXPECT_FALSE(scope == folded);
    // This scope was given its IDs in lower case and the other one in upper case. They are equal
    // since the comparison sees the stored, lowered IDs.
    EXPECT_TRUE(scope == VaultScope::validated(written, subject, accountID, vaultID));
}

TEST(VaultScopeTest, FromAURLTakesItsPrinting)
{
    // The QUrl overload has no original text to keep, so the issuer text is what the URL prints.
    // For this issuer the printing equals issuerText, which makes the scope equal to the fixed
    // one.
    const VaultScope scope = VaultScope::validated(QUrl(issuerText), subject, accountID, vaultID);
    EXPECT_EQ(scope.absoluteIssuerText(), issuerText);
    EXPECT_EQ(scope, fixedScope());
    EXPECT_EQ(outcome([&] { VaultScope::validated(QUrl("http://id.example.com"), subject, accountID, vaultID); }),
              "VaultError.invalidScope");
}

TEST(VaultScopeTest, JSONForm)
{
    // The capitals in the host show that the JSON carries the issuer as written and not as QUrl
    // prints it.
    const VaultScope scope = VaultScope::validated(QStringLiteral("https://ID.example.com/r/x"), subject,
                                                   accountID.toUpper(), vaultID);
    // The canonical form has no spaces and sorts its members by name, so accountID comes first
    // although validated() takes the issuer first. Slash::raw leaves the slashes of the issuer
    // unescaped, as the literal below expects.
    const QByteArray written = sjson::writeCanonical(scope.jsonValue(), sjson::Slash::raw);
    EXPECT_EQ(written, QByteArray(R"({"accountID":"11111111-2222-4333-8444-555555555555",)"
                                  R"("issuer":"https://ID.example.com/r/x","subject":"user-7f3a",)"
                                  R"("vaultID":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})"));
    EXPECT_EQ(VaultScope::decodeJSON(sjson::parse(written)), scope);

    // One JSON document with the outcome of parsing and decoding it.
    struct Case {
        const char* name;
        const char* document;
        std::string expected;
    };
    // The rows also fix which error wins. An unknown key is reported as invalidEnvelope even when
    // the issuer and both IDs are bad too. A missing member, a wrong type or an issuer that cannot
    // be read as a URL is a DecodingError, and a document of the right shape that breaks a scope
    // rule is invalidScope.
    const std::vector<Case> cases = {
        {"upper-case IDs are stored lower-case",
         R"({"issuer":"https://a.example","subject":"s","accountID":"11111111-2222-4333-8444-55555555555A","vaultID":"AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee"})",
         "ok"},
        {"a fifth member is an unknown key, not a scope rule",
         R"({"issuer":"https://a.example","subject":"s","accountID":"11111111-2222-4333-8444-555555555555","vaultID":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","extra":1})",
         "VaultError.invalidEnvelope"},
        {"an unknown key beside a broken scope",
         R"({"issuer":"http://a.example","subject":"s","accountID":"x","vaultID":"y","extra":1})",
         "VaultError.invalidEnvelope"},
        {"missing member",
         R"({"issuer":"https://a.example","subject":"s","accountID":"11111111-2222-4333-8444-555555555555"})",
         "DecodingError"},
        {"subject of another type",
         R"({"issuer":"https://a.example","subject":5,"accountID":"11111111-2222-4333-8444-555555555555","vaultID":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})",
         "DecodingError"},
        {"issuer that is no URL",
         R"({"issuer":"https://a b","subject":"s","accountID":"11111111-2222-4333-8444-555555555555","vaultID":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})",
         "DecodingError"},
        {"issuer over http",
         R"({"issuer":"http://a.example","subject":"s","accountID":"11111111-2222-4333-8444-555555555555","vaultID":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})",
         "VaultError.invalidScope"},
        {"not an object", R"(["https://a.example"])", "DecodingError"},
    };
    // Parsing runs inside the lambda as well, so an exception from sjson::parse would show up as
    // the outcome of its row.
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { VaultScope::decodeJSON(sjson::parse(QByteArray(c.document))); }), c.expected) << c.name;

    // This reads the first row again, so that row has to stay first. Its account ID ends in "A"
    // and its vault ID starts with "AAAAAAAA"; both must come back lowered.
    const VaultScope lowered = VaultScope::decodeJSON(sjson::parse(QByteArray(cases[0].document)));
    EXPECT_EQ(lowered.accountID, "11111111-2222-4333-8444-55555555555a");
    EXPECT_EQ(lowered.vaultID, vaultID);
}

} // namespace
} // namespace tw
