/*
 * Checks two small error types of the vault with tables of literals. Server bodies go through
 * VaultServerError::decode, and the result must match an optional expected code, so a refused body
 * and a decoded code stay distinct outcomes. Key errors are compared pairwise with each other and
 * by their case names.
 */
#include "cloud/CloudTestPrinting.h"
#include "cloud/vault/VaultErrors.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw {
namespace {

TEST(VaultServerError, DecodesAnyObjectWithAStringCode)
{
    struct Case {
        std::string body;
        std::optional<QString> error;
    };
    // The service is not trusted: a body nested past what any reader takes
    // is no error code, however plain its "error" member.
    const auto withDetail = [](int levels) {
        // The enclosing object counts as a level too: 511 arrays make 512 levels, which still
        // decode, and one more array is refused.
        return R"({"error":"vault_locked","detail":)" + std::string(size_t(levels), '[') +
               std::string(size_t(levels), ']') + "}";
    };
    const std::vector<Case> cases{
        {withDetail(511), QStringLiteral("vault_locked")},
        {withDetail(512), std::nullopt},
        {withDetail(100000), std::nullopt},
        {R"({"error":"vault_locked"})", QStringLiteral("vault_locked")},
        {R"({"retryAfter":3,"error":"vault_locked","detail":{"error":1}})", QStringLiteral("vault_locked")},
        {R"({"error":"recent_authentication_required"})", QStringLiteral("recent_authentication_required")},
        {R"({"error":""})", QString()},
        {R"({"error":5})", std::nullopt},
        {R"({"error":null})", std::nullopt},
        {R"({"error":["vault_locked"]})", std::nullopt},
        {R"({"code":"vault_locked"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["vault_locked"])", std::nullopt},
        {R"("vault_locked")", std::nullopt},
        {"vault_locked", std::nullopt},
        {R"({"error":"vault_locked")", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters so that a failure in the 100000-level body does not flood the
        // output.
        SCOPED_TRACE(c.body.substr(0, 80));
        const std::optional<VaultServerError> decoded =
            VaultServerError::decode(QByteArrayView(c.body.data(), qsizetype(c.body.size())));
        // Must be an ASSERT: the next check dereferences c.error, which is sure to hold a value
        // only when both sides agree.
        ASSERT_EQ(decoded.has_value(), c.error.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->error, *c.error);
        }
    }
}

TEST(VaultKeyError, CasesAreEqualExactlyWhenTheyAreTheSame)
{
    // The list is kept by hand; a new case is covered by the loops below only once it is added
    // here.
    const std::vector<VaultKeyError> all{
        VaultKeyError::invalidKey(),         VaultKeyError::authenticationFailed(), VaultKeyError::invalidMembership(),
        VaultKeyError::expiredRequest(),     VaultKeyError::fingerprintMismatch(),  VaultKeyError::locked(),
        VaultKeyError::storageUnavailable(), VaultKeyError::scopeChanged(),         VaultKeyError::checkpointRejected(),
        VaultKeyError::recoveryNotSaved(),   VaultKeyError::operationInProgress(),
    };
    std::set<std::string> names;
    for (std::size_t a = 0; a < all.size(); ++a) {
        names.insert(all[a].caseName());
        // Runs over the full square, so each pair is compared in both orders and each case with
        // itself.
        for (std::size_t b = 0; b < all.size(); ++b)
            EXPECT_EQ(all[a] == all[b], a == b) << all[a].caseName() << " " << all[b].caseName();
    }
    // The set drops duplicates, so two cases sharing a name would leave it smaller than the list.
    EXPECT_EQ(names.size(), all.size());
}

} // namespace
} // namespace tw
