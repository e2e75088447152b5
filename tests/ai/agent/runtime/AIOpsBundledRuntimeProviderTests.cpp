/*
 * Checks when the bundled runtime counts as available, what the provider takes over from a model
 * profile, and how a key is kept out of text. Availability is asked for through two callbacks, one
 * for the expected manifest digest and one for the folder, and is then decided by the bundle
 * verifier on a folder written by the shared fixture. The order matters: the digest is asked for
 * first, the folder only if there is one, and the result is kept from then on.
 */
#include "ai/agent/AIOpsAgentRuntimeContext.h"
#include "ai/agent/AIOpsBundledRuntimeProvider.h"
#include "ai/agent/runtime/RuntimeBundleTestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Fixture = test::RuntimeBundleFixture;

TEST(AIOpsRuntimeAvailability, IsWorkedOutOnceFromTheExpectedDigestAndTheFolder)
{
    Fixture fixture;
    const QString digest = fixture.write();
    int rootReads = 0;
    const auto folder = [&]() -> std::optional<QString> {
        ++rootReads;
        return fixture.root;
    };

    // With no expected digest the answer is already no, so the folder callback must not run and
    // the counter stays at 0.
    const AIOpsRuntimeAvailability withoutDigest([] { return std::optional<QString>(); }, folder,
                                                 AIOpsOfficialRuntimeBundleVerifier(Fixture::pins()));
    EXPECT_FALSE(withoutDigest.value());
    EXPECT_EQ(rootReads, 0);

    const AIOpsRuntimeAvailability withoutFolder([&] { return std::optional<QString>(digest); },
                                                 [] { return std::optional<QString>(QStringLiteral("/nonexistent/x86_64")); },
                                                 AIOpsOfficialRuntimeBundleVerifier(Fixture::pins()));
    EXPECT_FALSE(withoutFolder.value());

    // The digest is accepted in upper case too. Constructing the object works nothing out; the
    // first value() does, which takes rootReads from 0 to 1.
    const AIOpsRuntimeAvailability upper([&] { return std::optional<QString>(digest.toUpper()); }, folder,
                                         AIOpsOfficialRuntimeBundleVerifier(Fixture::pins()));
    EXPECT_FALSE(upper.isComputed());
    EXPECT_TRUE(upper.value());
    EXPECT_EQ(rootReads, 1);
    // Once read, the value no longer follows the folder.
    QDir(fixture.root).removeRecursively();
    EXPECT_TRUE(upper.value());
    EXPECT_EQ(rootReads, 1);
}

TEST(AIOpsBundledRuntimeProvider, ThisBuildPackagesNoRuntime)
{
    // With no digest built in, the runtime is unavailable whatever is on disk, yet the folder it
    // would be in is still reported.
    EXPECT_FALSE(AIOpsBundledRuntimeProvider::expectedManifestSHA256());
    EXPECT_FALSE(AIOpsBundledRuntimeProvider::isOfficialRuntimeAvailable());
    const auto folder = AIOpsBundledRuntimeProvider::runtimeBundleURL();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->endsWith(QLatin1String("/share/tarnwick/ZeredodORA/x86_64/")));
}

TEST(AIOpsBundledRuntimeProvider, KeepsTheProfilesRouteAndHidesItsKey)
{
    AIModelConfiguration profile;
    profile.networkRoute = AIModelNetworkRoute::direct;
    const AIOpsBundledRuntimeProvider direct(profile, QStringLiteral("sk-secret"));
    EXPECT_TRUE(direct.directConnection());
    EXPECT_TRUE(direct.hasAPIKey());
    EXPECT_FALSE(direct.preflightManifestSHA256());
    QString printed;
    // Streaming the provider into a debug log must not reveal the key it was given.
    QDebug(&printed) << direct;
    EXPECT_FALSE(printed.contains(QLatin1String("sk-secret")));

    // A profile without a route is not treated as a direct connection.
    profile.networkRoute = std::nullopt;
    EXPECT_FALSE(AIOpsBundledRuntimeProvider(profile, std::nullopt).directConnection());
}

TEST(AIOpsAgentRuntimeContext, RedactionReplacesEveryOccurrenceOfTheKey)
{
    const auto redact = redactingSecret(QStringLiteral("sk-123"));
    // The last two occurrences touch each other, so the search has to go on right after each
    // replacement: "sk-123sk-123" becomes two markers, not one.
    EXPECT_EQ(redact(QStringLiteral("a sk-123 b sk-123sk-123")), QStringLiteral("a [REDACTED] b [REDACTED][REDACTED]"));
    EXPECT_EQ(redact(QStringLiteral("nothing")), QStringLiteral("nothing"));
    EXPECT_EQ(redactingSecret(QString())(QStringLiteral("text")), QStringLiteral("text"));
}

} // namespace
} // namespace tw
