// Prepared bindings: the digest and what it depends on, the publication
// order of the credentials, the refusals (device ID, limit, duplicates) and
// the staged item names; the eligibility view and the published bindings
// keep the plan's own order.

#include "cloud/bindings/DesktopCloudPreparedBindings.h"

#include "cloud/KeychainItemAccess.h"
#include "cloud/bindings/CloudBindingDigests.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/publication/BindingTestKit.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <algorithm>
#include <functional>

namespace tw::test {
namespace {

using namespace bindings;
using Publication = DesktopCloudPublicationError::Case;

// The IDs come back in the order `credentials()` yields them, with no sorting or case folding
// here, so comparing two results checks order and spelling as well as membership.
std::vector<std::string> credentialIDs(const DesktopCloudPreparedBindings& prepared)
{
    std::vector<std::string> ids;
    for (const CloudBindingCredential& c : prepared.credentials())
        ids.push_back(c.payload.id());
    return ids;
}

// Index `i` counts positions in the prepared `credentials()`, not in the plan's models or
// connections. Element 0 therefore belongs to the credential that sorts first, whichever object
// owns it.
std::vector<QString> stagedNames(const DesktopCloudPreparedBindings& prepared, const QUuid& batch)
{
    std::vector<QString> names;
    for (std::size_t i = 0; i < prepared.credentials().size(); ++i)
        names.push_back(prepared.stagedCredentialAccount(i, batch));
    return names;
}

// `std::nullopt` means `prepare` ran to its end. An exception of another type is not caught here,
// so it fails the calling test instead of passing for a refusal.
std::optional<Publication> preparationError(const std::function<void()>& prepare)
{
    try {
        prepare();
    } catch (const DesktopCloudPublicationError& error) {
        return error.value();
    }
    return std::nullopt;
}

// Fixed values, because the layout test spells out the text of `batchA` inside an expected name.
const QUuid batchA{QStringLiteral("{3f2a1c9e-0b7d-4e55-9a61-2c8e7d4b1f00}")};
const QUuid batchB{QStringLiteral("{a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d}")};

TEST(PreparedBindings, EmptyPlanDigestsTheScopeKeyAlone)
{
    const auto prepared = DesktopCloudPreparedBindings::make(plan({}, {}), deviceID());
    EXPECT_EQ(prepared.scopeKey(), cloudBindingScopeKey(scope(), deviceID()));
    EXPECT_TRUE(prepared.credentials().empty());
    // With no models or connections, the digest input is a list of one element. Adding a count or
    // a marker for empty sections to the digest would break this equality.
    EXPECT_EQ(prepared.digest(), keychainAccountDigest({prepared.scopeKey()}));
    EXPECT_EQ(prepared.deviceID(), deviceID());
}

// The numbers are decimal but print as hexadecimal: 100003 ends in 186a3, 200018 in 30d52 and
// 200019 in 30d53. Zero padding to a fixed width makes text order agree with numeric order.
// Connection 9 gives 200000 + 2 * 9 and the number after it.
TEST(PreparedBindings, GathersEveryCredentialInLowerCasedIDOrder)
{
    std::vector<CloudEligibleModel> models;
    models.push_back(eligibleModel(7, false));
    models.push_back(eligibleModel(3));
    std::vector<CloudEligibleConnection> connections;
    connections.push_back(eligibleConnection(9));
    const auto prepared = DesktopCloudPreparedBindings::make(plan(std::move(models), std::move(connections)), deviceID());

    // The key-less profile adds none, the connection both of its own.
    const std::vector<std::string> expected{uuid(100003), uuid(200018), uuid(200019)};
    EXPECT_EQ(credentialIDs(prepared), expected);
}

TEST(PreparedBindings, PlanOrderChangesNeitherDigestNorCredentialOrder)
{
    // A lambda, so that both preparations start from a newly built plan. Its credentials are
    // 100001 and 100002 from the models, 200020 and 200021 from the key pair of connection 10, and
    // 200022 from the password of connection 11.
    auto forward = [] {
        std::vector<CloudEligibleModel> m;
        m.push_back(eligibleModel(1));
        m.push_back(eligibleModel(2));
        std::vector<CloudEligibleConnection> c;
        c.push_back(eligibleConnection(10));
        c.push_back(eligibleConnection(11, false));
        return plan(std::move(m), std::move(c));
    };
    CloudBindingPlan reversed = forward();
    std::reverse(reversed.models.begin(), reversed.models.end());
    std::reverse(reversed.connections.begin(), reversed.connections.end());

    const auto a = DesktopCloudPreparedBindings::make(forward(), deviceID());
    const auto b = DesktopCloudPreparedBindings::make(std::move(reversed), deviceID());
    EXPECT_EQ(a.digest(), b.digest());
    EXPECT_EQ(credentialIDs(a), credentialIDs(b));
    EXPECT_EQ(stagedNames(a, batchA), stagedNames(b, batchA));

    // The views keep the plan's own order.
    const DesktopCloudBindingEligibility eligibility(b.plan());
    // Stops the test before the indexing below if the models are missing.
    ASSERT_EQ(eligibility.models().size(), 2u);
    // Profile 2 and connection 11 come first because `b` was made from the reversed plan. Sorting
    // applies to the gathered credentials and must leave the plan's own lists alone.
    EXPECT_EQ(eligibility.models()[0].id, uuid(2));
    EXPECT_EQ(eligibility.connections()[0].id, uuid(11));
    const DesktopCloudPublishedBindings published(batchA, b);
    EXPECT_EQ(published.id(), batchA);
    EXPECT_EQ(published.scope(), scope());
    EXPECT_EQ(published.models()[0].id, uuid(2));
    EXPECT_EQ(published.connections()[1].id, uuid(10));
}

TEST(PreparedBindings, EligibilityCarriesTheIssuesUnchanged)
{
    CloudBindingPlan p = planOf(1, 0);
    // The issue names connection 4, which the plan does not contain, so the view must pass issues
    // on without matching them against its objects.
    p.issues.push_back(CloudBindingIssue{VaultObjectKind::connection, QString::fromStdString(uuid(4)),
                                         CloudBindingIssueReason::missingCredential});
    const DesktopCloudBindingEligibility eligibility(p);
    EXPECT_EQ(eligibility.issues(), p.issues);
    EXPECT_EQ(eligibility.scope(), scope());
}

TEST(PreparedBindings, Refusals)
{
    struct Case {
        const char* name;
        // Preparation is deferred so that a refusal is thrown inside `preparationError` and not
        // while the table is being built.
        std::function<void()> prepare;
        std::optional<Publication> expected;
    };
    // `device` is captured by value because the returned lambda runs after this call has ended.
    auto withDevice = [](QString device) {
        return [device] { DesktopCloudPreparedBindings::make(planOf(1, 0), device); };
    };
    // Each profile of `planOf(count, 0)` brings one credential, so `count` is also the number of
    // credentials. With `duplicate`, `count` must be at least 2, since `models[1]` is changed.
    auto models = [](std::size_t count, bool duplicate) {
        return [count, duplicate] {
            CloudBindingPlan p = planOf(count, 0);
            if (duplicate) {
                // Credential of profile 2 under the upper-cased ID of profile 1's.
                std::string id = uuid(100001);
                // The last group of 100001 is 0000000186a1, whose letter makes the upper-cased ID
                // a different string. The `unsigned char` parameter matters because `std::toupper`
                // is undefined for negative values other than `EOF`.
                std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
                p.models[1].config.credentialID = id;
                p.models[1].credential = credential(id, p.models[1].config.id, VaultCredentialType::apiKey,
                                                    p.models[1].config.bindingFingerprint(), "k");
            }
            DesktopCloudPreparedBindings::make(std::move(p), deviceID());
        };
    };
    // The device ID limit is 128 UTF-8 bytes, not characters: 64 times U+00E9 takes 2 bytes each
    // and just fits, while one more `d` makes 129 bytes in 65 characters. The row with 4097
    // credentials and a duplicate fixes the precedence: the limit is reported before the clash of
    // IDs.
    const std::vector<Case> cases{
        {"128 ASCII characters", withDevice(QString(128, u'd')), std::nullopt},
        {"128 UTF-8 bytes", withDevice(QString(64, QChar(0x00e9))), std::nullopt},
        {"129 characters", withDevice(QString(129, u'd')), Publication::storageUnavailable},
        {"129 UTF-8 bytes", withDevice(QString(64, QChar(0x00e9)) + u'd'), Publication::storageUnavailable},
        {"empty", withDevice(QString()), Publication::storageUnavailable},
        {"line feed", withDevice(QStringLiteral("dev\nice")), Publication::storageUnavailable},
        {"U+2028", withDevice(QStringLiteral("dev") + QChar(0x2028)), Publication::storageUnavailable},
        {"NUL", withDevice(QStringLiteral("dev") + QChar(0)), Publication::storageUnavailable},
        {"4096 credentials", models(4096, false), std::nullopt},
        {"4097 credentials", models(4097, false), Publication::limitExceeded},
        {"4097 credentials with a duplicate", models(4097, true), Publication::limitExceeded},
        {"IDs equal but for case", models(2, true), Publication::bindingChanged},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preparationError(c.prepare), c.expected) << c.name;
}

TEST(PreparedBindings, WhatTheDigestAndTheStagedNamesDependOn)
{
    auto base = [] {
        std::vector<CloudEligibleModel> m;
        m.push_back(eligibleModel(1));
        m.push_back(eligibleModel(2));
        return plan(std::move(m), {});
    };
    const auto reference = DesktopCloudPreparedBindings::make(base(), deviceID());
    const std::vector<QString> referenceNames = stagedNames(reference, batchA);

    struct Case {
        const char* name;
        std::function<void(CloudBindingPlan&)> change;
        bool digestChanges;
        // One flag per credential in prepared order: index 0 is 100001 of profile 1, index 1 is
        // 100002 of profile 2.
        std::vector<bool> namesChange;
    };
    // The digest covers profiles and credentials, whereas a staged name covers its own credential
    // and the scope key. Renaming profile 1 thus changes the digest and no name, and a new secret
    // for profile 2 changes the digest and name 1. The replacement credential keeps the default
    // version, leaving the secret as the sole difference.
    const std::vector<Case> cases{
        {"nothing", [](CloudBindingPlan&) {}, false, {false, false}},
        {"one secret",
         [](CloudBindingPlan& p) {
             p.models[1].credential = credential(*p.models[1].config.credentialID, p.models[1].config.id,
                                                 VaultCredentialType::apiKey, p.models[1].config.bindingFingerprint(),
                                                 "another secret");
         },
         true, {false, true}},
        {"a profile's name", [](CloudBindingPlan& p) { p.models[0].config.name = "renamed"; }, true, {false, false}},
        {"a profile's version",
         [](CloudBindingPlan& p) { p.models[0].configVersion = CloudBindingVersion::local(9); }, true, {false, false}},
        {"a credential's version",
         [](CloudBindingPlan& p) { p.models[0].credential->version = CloudBindingVersion::local(2); }, true,
         {true, false}},
        {"the device", [](CloudBindingPlan&) {}, true, {true, true}},
    };
    for (const Case& c : cases) {
        CloudBindingPlan changed = base();
        c.change(changed);
        // The device is an argument of `make` and not part of the plan, so `change` cannot set it.
        // The row is recognised by its text, which must stay equal to this literal.
        const bool otherDevice = std::string(c.name) == "the device";
        const auto prepared = DesktopCloudPreparedBindings::make(std::move(changed),
                                                                 otherDevice ? QStringLiteral("device-2") : deviceID());
        EXPECT_EQ(prepared.digest() != reference.digest(), c.digestChanges) << c.name;
        const std::vector<QString> names = stagedNames(prepared, batchA);
        // Guards the indexing of `referenceNames` and `namesChange` below, which hold two entries.
        ASSERT_EQ(names.size(), 2u) << c.name;
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(names[i] != referenceNames[i], c.namesChange[i]) << c.name << " #" << i;
    }
}

TEST(PreparedBindings, StagedNameLayout)
{
    const auto prepared = DesktopCloudPreparedBindings::make(planOf(1, 0), deviceID());
    const QString a = prepared.stagedCredentialAccount(0, batchA);
    const QString b = prepared.stagedCredentialAccount(0, batchB);

    // Computed here from the parts the name is made of.
    const CloudBindingCredential& c = prepared.credentials()[0];
    const QByteArray secretHash =
        QCryptographicHash::hash(secretOf(uuid(100001)), QCryptographicHash::Sha256).toBase64();
    // The order of the parts is part of the format: credential ID, owner ID, type, fingerprint,
    // version, secret hash. `s5` stands for the kit's default credential version,
    // `CloudBindingVersion::server(5)`, so changing that default means changing this text.
    const QString partsDigest = keychainAccountDigest(
        {QString::fromStdString(uuid(100001)), QString::fromStdString(uuid(1)), QStringLiteral("apiKey"),
         QString::fromLatin1(c.payload.bindingFingerprint().toBase64()), QStringLiteral("s5"),
         QString::fromLatin1(secretHash)});
    // The batch appears in lower case without the braces that `QUuid::toString()` adds by default.
    EXPECT_EQ(a, prepared.scopeKey() + ":stage:3f2a1c9e-0b7d-4e55-9a61-2c8e7d4b1f00:" + partsDigest);

    const QStringList fieldsA = a.split(u':');
    const QStringList fieldsB = b.split(u':');
    // Four fields also means that neither the scope key nor the digest may contain a colon.
    // Between the two batches the third field alone differs.
    ASSERT_EQ(fieldsA.size(), 4);
    ASSERT_EQ(fieldsB.size(), 4);
    EXPECT_EQ(fieldsA[0], fieldsB[0]);
    EXPECT_EQ(fieldsA[1], fieldsB[1]);
    EXPECT_NE(fieldsA[2], fieldsB[2]);
    EXPECT_EQ(fieldsA[3], fieldsB[3]);
    // The plan holds a single credential, so index 1 is the first one past the end.
    EXPECT_THROW(prepared.stagedCredentialAccount(1, batchA), std::out_of_range);
}

TEST(PreparedBindings, IdentifiersEnterLowerCased)
{
    auto upperCased = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
        return text;
    };
    CloudBindingPlan upper = planOf(1, 0);
    CloudEligibleModel& m = upper.models[0];
    const std::string id = *m.config.credentialID;
    // The profile keeps its lower-case IDs while the credential's ID ends in 186A1. The secret is
    // still derived from the lower-case `id`, because a different secret would change the name by
    // itself and hide what the test compares.
    m.credential = credential(upperCased(id), upperCased(m.config.id), VaultCredentialType::apiKey,
                              m.config.bindingFingerprint(), secretOf(id));
    const auto lower = DesktopCloudPreparedBindings::make(planOf(1, 0), deviceID());
    const auto fromUpper = DesktopCloudPreparedBindings::make(std::move(upper), deviceID());
    EXPECT_EQ(fromUpper.stagedCredentialAccount(0, batchA), lower.stagedCredentialAccount(0, batchA));
}

} // namespace
} // namespace tw::test
