// Remembered sudo passwords: the 900 s lifetime on the boot-time clock, the
// 32-entry limit, the four-part scope, forgetting per conversation, and that
// the one buffer holds no byte of a password once it is forgotten, expired
// or cleared.

#include "ai/scope/CatalogTestSupport.h"
#include "ai/actions/AIRememberedElevation.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>

using namespace tw;
using namespace tw::test;
using namespace std::chrono_literals;

namespace {

// The store's clock is a lambda holding `this`, so a Clocked has to stay where it was built. `now`
// is declared before `store`, so it already holds 1000 s if the store asks for the time while it
// is being constructed.
struct Clocked {
    std::chrono::nanoseconds now = 1000s;
    AIRememberedElevationStore store{[this] { return now; }};
};

// Only the session has no default, so scope(1) in two places names the same four parts and a test
// spells out just the part it varies.
AIActionAuthenticationScope scope(int session, int server = 2, const char* connection = "conn",
                                  const char* model = "model")
{
    return {fixedUuid(session), fixedUuid(server), QString::fromUtf8(connection), QString::fromUtf8(model)};
}

// A missing password comes back as a marker text, so one EXPECT_EQ covers both cases. The QString
// is a copy outside the store's buffer and cannot affect bufferHolds.
QString passwordOf(AIRememberedElevationStore& store, const AIActionAuthenticationScope& key)
{
    auto secret = store.password(key);
    return secret ? QString::fromUtf8(secret->c_str()) : QStringLiteral("<none>");
}

// Whether the buffer still holds the bytes of `text` anywhere.
bool bufferHolds(const AIRememberedElevationStore& store, std::string_view text)
{
    // The view gets an explicit size because the buffer may contain zero bytes. A search that
    // stopped at the first zero would miss a password lying behind a wiped stretch.
    const auto* begin = reinterpret_cast<const char*>(store.bufferForTesting());
    const std::string_view buffer(begin, store.bufferSizeForTesting());
    return buffer.find(text) != std::string_view::npos;
}

TEST(RememberedElevation, LastsNineHundredSecondsOfBootTime)
{
    Clocked c;
    ASSERT_TRUE(c.store.remember(scope(1), WipeableSecret(QStringLiteral("s3cret-pw"))));
    c.now += 899s;
    EXPECT_EQ(passwordOf(c.store, scope(1)), QStringLiteral("s3cret-pw"));
    // Remembered at 1000 s, the entry is still readable at 1899 s and gone at exactly 1900 s, so
    // the end of the lifetime is exclusive.
    c.now += 1s;
    EXPECT_EQ(passwordOf(c.store, scope(1)), QStringLiteral("<none>"));
    EXPECT_EQ(c.store.count(), 0u);
    EXPECT_FALSE(bufferHolds(c.store, "s3cret-pw"));
}

TEST(RememberedElevation, AScopeDiffersInAnyOfItsFourParts)
{
    Clocked c;
    c.store.remember(scope(1), WipeableSecret(QStringLiteral("pw")));
    EXPECT_TRUE(c.store.contains(scope(1)));
    // Each of these four lookups changes one part of the stored scope and keeps the other three,
    // so a comparison that skipped a part would fail on its own line.
    EXPECT_FALSE(c.store.contains(scope(3)));
    EXPECT_FALSE(c.store.contains(scope(1, 4)));
    EXPECT_FALSE(c.store.contains(scope(1, 2, "other-connection")));
    EXPECT_FALSE(c.store.contains(scope(1, 2, "conn", "other-model")));
}

TEST(RememberedElevation, TheThirtyThirdScopeEmptiesTheStore)
{
    Clocked c;
    // Sessions 100 to 131 give 32 distinct scopes, which fill the store exactly without dropping
    // one.
    for (int i = 0; i < AIRememberedElevationStore::kCapacity; ++i)
        ASSERT_TRUE(c.store.remember(scope(100 + i), WipeableSecret(QStringLiteral("pw-%1").arg(i))));
    EXPECT_EQ(c.store.count(), 32u);
    c.store.remember(scope(999), WipeableSecret(QStringLiteral("newest")));
    // The count falls from 32 to 1: a full store drops everything before it takes the new entry,
    // not just its oldest one.
    EXPECT_EQ(c.store.count(), 1u);
    EXPECT_EQ(passwordOf(c.store, scope(999)), QStringLiteral("newest"));
    EXPECT_FALSE(c.store.contains(scope(100)));
    EXPECT_FALSE(bufferHolds(c.store, "pw-0"));
    EXPECT_FALSE(bufferHolds(c.store, "pw-31"));
}

TEST(RememberedElevation, ForgettingAConversationRaisesItsGenerationAndWipesItsEntries)
{
    Clocked c;
    c.store.remember(scope(1), WipeableSecret(QStringLiteral("first-pw")));
    // Same conversation on another server, so forgetting session 1 has two entries to remove and
    // the count goes from 3 to 1.
    c.store.remember(scope(1, 5), WipeableSecret(QStringLiteral("second-pw")));
    c.store.remember(scope(2), WipeableSecret(QStringLiteral("other-pw")));
    EXPECT_EQ(c.store.generation(fixedUuid(1)), 0u);
    c.store.forgetSession(fixedUuid(1));
    EXPECT_EQ(c.store.generation(fixedUuid(1)), 1u);
    EXPECT_EQ(c.store.count(), 1u);
    EXPECT_FALSE(bufferHolds(c.store, "first-pw"));
    EXPECT_FALSE(bufferHolds(c.store, "second-pw"));
    EXPECT_TRUE(c.store.contains(scope(2)));

    c.store.forget(scope(2));
    EXPECT_FALSE(bufferHolds(c.store, "other-pw"));
    c.store.remember(scope(3), WipeableSecret(QStringLiteral("third-pw")));
    c.store.clear();
    const auto* bytes = c.store.bufferForTesting();
    // Checking every byte is stricter than searching for the text, as it would also catch a
    // fragment of a password or a leftover scope.
    EXPECT_TRUE(std::all_of(bytes, bytes + c.store.bufferSizeForTesting(), [](unsigned char b) { return b == 0; }));
}

TEST(RememberedElevation, EmptyOrOverlongPasswordsAreNotRemembered)
{
    Clocked c;
    EXPECT_FALSE(c.store.remember(scope(1), WipeableSecret(QString())));
    // 512 is the longest accepted length and 513 the first refused. Each x is one byte in UTF-8,
    // so characters and bytes agree here.
    EXPECT_FALSE(c.store.remember(scope(1), WipeableSecret(QString(513, u'x'))));
    EXPECT_TRUE(c.store.remember(scope(1), WipeableSecret(QString(512, u'x'))));
    // Reuse does not extend the lifetime.
    c.now += 600s;
    EXPECT_TRUE(c.store.password(scope(1)));
    // 600 s and 300 s add up to the full 900 s since the password was remembered. Had the lookup
    // at 600 s renewed it, the entry would live until 1500 s.
    c.now += 300s;
    EXPECT_FALSE(c.store.password(scope(1)));
}

TEST(RememberedElevation, TheExpiryTimerWipesAnEntryWithoutALookup)
{
    // The boot-time timer is armed for the earliest expiry; bring it within
    // 50 ms, let the clock pass the expiry, and wait for the timer alone.
    Clocked c;
    c.store.remember(scope(1), WipeableSecret(QStringLiteral("timed-pw")));
    c.now += 900s - 50ms;
    c.store.purgeExpired(); // re-arms for the 50 ms left
    ASSERT_TRUE(bufferHolds(c.store, "timed-pw"));
    // The timer runs in real time while `now` moves only by hand. Without this step the timer
    // would fire after 50 ms and find an entry that, by the store's clock, has not expired.
    c.now += 1s;
    // The wait looks at the raw buffer and calls no lookup, and count() is asked only afterwards,
    // so neither can be what wiped the entry.
    EXPECT_TRUE(waitUntil([&] { return !bufferHolds(c.store, "timed-pw"); }, 3000));
    EXPECT_EQ(c.store.count(), 0u);
}

} // namespace
