// The runtime registry's one-shot hand-out on an injected nanosecond clock:
// the 10 s deadline and the clock's end, the 32 places, consumes, cleanup
// order, invalidation between the steps, the proof's match, re-entry from
// the clock, the attempt guard, the wipe of a released secret, redacted
// printing, and threads that begin, consume and invalidate at once. Built
// twice: plainly and with ThreadSanitizer (which leaves out the wipe check:
// it looks into freed heap chunks of glibc's allocator).

#include "cloud/bindings/CloudBindingDigests.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "foundation/Error.h"
#include "foundation/WipeableSecret.h"

#include <QDebug>
#include <QString>
#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tw {

// Makes proofs the two public forms cannot express (a model proof that
// carries a host key), to show the match refuses them.
struct DesktopCloudRuntimeTestAccess {
    // Hands its arguments to the constructor as they are, with no check on how they combine.
    // ModelProofMatching uses this to pair a model destination with a host key or a pin
    // generation, so that the refusal has to come from matches() and not from a factory.
    static std::shared_ptr<DesktopCloudRuntimePeerProof> proof(std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                                                               DesktopCloudRuntimeDestination destination,
                                                               QUuid channelID, std::optional<QString> publicKey,
                                                               std::optional<std::int64_t> pinGeneration)
    {
        return std::make_shared<DesktopCloudRuntimePeerProof>(DesktopCloudRuntimePeerProof::Token{}, std::move(attempt),
                                                              std::move(destination), channelID, std::move(publicKey),
                                                              pinGeneration);
    }
};

namespace {

using Registry = DesktopCloudRuntimeRegistry;
using Phase = DesktopCloudRuntimeRegistry::Phase;
using Destination = DesktopCloudRuntimeDestination;
using Proof = DesktopCloudRuntimePeerProof;
using Input = DesktopCloudRuntimeInput;
using Attempt = std::shared_ptr<const DesktopCloudRuntimeAttempt>;
using RuntimeCase = DesktopCloudRuntimeError::Case;

// The injected clock counts nanoseconds, so the times in these tests are multiples of this.
constexpr std::uint64_t second = 1'000'000'000ULL;
// Has to equal the span the registry adds to the clock at begin; the first test compares the
// stored deadline with start + lifetime to hold the two together.
constexpr std::uint64_t lifetime = 10 * second;
constexpr std::uint64_t clockMax = std::numeric_limits<std::uint64_t>::max();

// Builds a throwaway error only to reach its text, so that a failed expectation prints a case name
// instead of a number.
const char* caseName(RuntimeCase value)
{
    return DesktopCloudRuntimeError(value).caseName();
}

// The runtime error case `body` throws; fails the test for anything else.
template <typename Body>
std::optional<RuntimeCase> runtimeFailure(Body&& body)
{
    // Other exception types pass through to the test framework, which reports them as a failure.
    // An empty result therefore means that the body returned normally, and nothing else.
    try {
        body();
    } catch (const DesktopCloudRuntimeError& error) {
        return error.value();
    }
    return std::nullopt;
}

// Variadic because the calls under test contain commas outside parentheses, such as those in
// braces, which would otherwise split the macro argument. ASSERT_TRUE returns from the enclosing
// function when nothing was thrown, which keeps the dereference below it valid and limits the
// macro to functions that return void.
#define EXPECT_RUNTIME_ERROR(expected, ...)                                                      \
    do {                                                                                          \
        const auto thrown_ = runtimeFailure([&] { __VA_ARGS__; });                                \
        ASSERT_TRUE(thrown_.has_value()) << "nothing thrown, expected " << caseName(expected);    \
        EXPECT_EQ(*thrown_, expected) << caseName(*thrown_) << " instead of " << caseName(expected); \
    } while (false)

// Every field but the name is fixed, so two calls with the same name give the same digest. The
// proof tests rely on a different name, such as "Secondary", giving a different one.
VaultModelProfilePayload profile(const std::string& name = "Primary")
{
    VaultModelProfilePayload model;
    model.id = "0d6f7e1a-3b0c-4c1e-9a55-5f9a3c2b1e00";
    model.name = name;
    model.provider = "openai";
    model.endpoint = "https://models.example.net/v1";
    model.model = "gpt-test";
    model.protocolName = "openAIChatCompletions";
    return model;
}

// The destination that beginModel() registers. It has to be the digest Proof::model derives from
// the same profile, or no proof made in these tests would match its attempt.
QString modelDigest(const VaultModelProfilePayload& model = profile())
{
    return cloudConfigDigest(&model, nullptr);
}

class RuntimeRegistryTest : public ::testing::Test {
public:
    // Starts at 1000 s, which leaves room to set the time back to 0 as well as forward. Declared
    // before the registry, whose clock function reads it, so it is constructed first and destroyed
    // last.
    std::atomic<std::uint64_t> clock{1'000 * second};
    std::shared_ptr<Registry> registry = Registry::make([this] { return clock.load(); });
    QUuid token = QUuid::createUuid();
    QByteArray secret = QByteArrayLiteral("sk-test-secret-value");

    // Reads the epoch at the moment of the call, so the begin is never refused as stale in a
    // single-threaded test. Each success takes one of the 32 places until the attempt is ended or
    // swept.
    Attempt beginModel(QUuid channel = QUuid::createUuid())
    {
        return registry->beginAttempt(token, registry->epoch(), Destination::model(modelDigest()), channel);
    }
    // The user name has a capital on purpose: SSHProofMatching shows that "admin" does not match
    // it, while the host may differ in case.
    Attempt beginSSH(QUuid channel, const QString& host = "db.example.net", std::int64_t port = 22,
                     const QString& user = "Admin")
    {
        return registry->beginAttempt(token, registry->epoch(), Destination::ssh(host, port, user), channel);
    }

    // Keeps the three objects of one hand-out alive together, so that a test can end the attempt
    // while the input and the proof still exist.
    struct Handout {
        Attempt attempt;
        std::shared_ptr<Proof> proof;
        std::shared_ptr<Input> input;
    };
    // Begin, prove, and the data session's two read steps up to the input.
    Handout toInput()
    {
        // The order matters: both read steps take the proof, so it comes first, and the input is
        // made once the attempt stands in Phase::input, the phase a consume moves on from.
        Handout h;
        h.attempt = beginModel();
        h.proof = Proof::model(h.attempt, profile());
        registry->advanceAttempt(*h.attempt, Phase::fresh, Phase::reading, *h.proof, {});
        registry->advanceAttempt(*h.attempt, Phase::reading, Phase::input, *h.proof, {});
        h.input = Input::make(secret, h.attempt, h.proof);
        return h;
    }
    Handout submitted()
    {
        // Goes through a real consume because advanceAttempt refuses the step from input to
        // submitted. The 64-byte buffer easily holds the 20-byte secret; the copy is dropped, as
        // callers only want an attempt that time cannot end.
        Handout h = toInput();
        std::array<char, 64> buffer{};
        h.input->consumeInto(*h.attempt, buffer);
        return h;
    }
};

// ---------------------------------------------------------------------------
// Deadline and the clock's end

TEST_F(RuntimeRegistryTest, EveryCheckFailsAtExactlyTenSecondsInEveryUnsubmittedPhase)
{
    for (const Phase phase : {Phase::fresh, Phase::reading, Phase::input}) {
        SCOPED_TRACE(static_cast<int>(phase));
        // Taken before the begin and with a clock that stands still, so the deadline is known
        // exactly: 1010 s for the first phase. The next round starts where this one left the
        // clock, at 1010 s, and gets 1020 s.
        const std::uint64_t start = clock.load();
        const Attempt attempt = beginModel();
        const auto proof = Proof::model(attempt, profile());
        if (phase != Phase::fresh)
            registry->advanceAttempt(*attempt, Phase::fresh, Phase::reading, *proof, {});
        if (phase == Phase::input)
            registry->advanceAttempt(*attempt, Phase::reading, Phase::input, *proof, {});

        // The last nanosecond of the lifetime still counts as live. One nanosecond later the clock
        // equals the deadline and the attempt is late, so the comparison is "now >= deadline".
        clock = start + lifetime - 1;
        EXPECT_EQ(registry->state(*attempt, phase).deadline, start + lifetime);
        EXPECT_TRUE(attempt->isActive());

        clock = start + lifetime;
        EXPECT_FALSE(attempt->isActive());
        // The following calls all report expired, not invalidAttempt, so a check that finds the
        // attempt late leaves it registered. Only after a sweep or a finish does the registry no
        // longer know it.
        EXPECT_RUNTIME_ERROR(RuntimeCase::expired, registry->state(*attempt, std::nullopt));
        EXPECT_RUNTIME_ERROR(RuntimeCase::expired, registry->checkAttempt(*attempt, phase, *proof, {}));
        // A step to submitted is refused with invalidAttempt while the attempt is live. Getting
        // expired here shows that the time is tested before the step itself.
        EXPECT_RUNTIME_ERROR(RuntimeCase::expired,
                             registry->advanceAttempt(*attempt, phase, Phase::submitted, *proof, {}));
        // A cleanup offered too late is not stored: it runs inside the call, and false tells the
        // caller so. Whoever adds one can thus count on it running even when the attempt has just
        // ended.
        bool ranAtOnce = false;
        EXPECT_FALSE(attempt->addCleanup([&] { ranAtOnce = true; }));
        EXPECT_TRUE(ranAtOnce);
        // The late attempt is still registered, so it is ended here before the next phase begins
        // its own.
        registry->finish(*attempt);
    }
}

TEST_F(RuntimeRegistryTest, SubmittedAttemptNeverExpiresByTime)
{
    const Handout h = submitted();
    // One hour is 360 lifetimes. The deadline applies up to the consume; from then on the attempt
    // lasts until it is finished, revoked or invalidated.
    clock = clock.load() + 3600 * second;
    EXPECT_TRUE(h.attempt->isActive());
    EXPECT_EQ(registry->state(*h.attempt, Phase::submitted).phase, Phase::submitted);
}

TEST_F(RuntimeRegistryTest, BeginNearTheClockMaximum)
{
    struct Row {
        std::uint64_t now;
        std::optional<RuntimeCase> failure;
    };
    // The sum now + lifetime has to fit in 64 bits. At clockMax - lifetime it is exactly clockMax
    // and is accepted; one nanosecond later it would wrap around to 0, so the begin is refused
    // instead of storing a deadline that has long passed.
    const Row rows[] = {
        {clockMax - lifetime - 1, std::nullopt},
        {clockMax - lifetime, std::nullopt}, // deadline is exactly the maximum
        {clockMax - lifetime + 1, RuntimeCase::invalidAttempt},
        {clockMax, RuntimeCase::invalidAttempt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.now);
        // Empties the registry of what the previous row left, so that exactly 31 places are taken
        // below.
        registry->invalidateAll();
        // 31 places held by submitted attempts (which no sweep removes), so
        // a state stored by the begin under test takes the 32nd.
        clock = 0;
        std::vector<Handout> held;
        for (int i = 0; i < 31; ++i)
            held.push_back(submitted());

        clock = row.now;
        // Compares two optionals, so the one line covers both kinds of row: an empty value means
        // the begin succeeded.
        EXPECT_EQ(runtimeFailure([&] { beginModel(); }), row.failure);
        // Back to 0, far from any deadline, so that no sweep frees a place and the count of places
        // alone decides the next two begins.
        clock = 0;
        // After a refused begin one place must still be free, and this call fills it. After an
        // accepted one the 32nd place is taken already. The returned attempt is dropped at once
        // and yet holds its place, as the refusal below shows.
        if (row.failure) {
            EXPECT_NO_THROW(beginModel()) << "the refused begin stored nothing";
        }
        EXPECT_RUNTIME_ERROR(RuntimeCase::operationInProgress, beginModel());
    }
}

TEST_F(RuntimeRegistryTest, FailedBeginKeepsItsSweepAndRunsItsCleanups)
{
    const Attempt old = beginModel();
    std::vector<std::string> ran;
    ASSERT_TRUE(old->addCleanup([&] { ran.push_back("old"); }));

    clock = clockMax; // expires the old attempt, and overflows the new deadline
    // The sweep comes before the new deadline is worked out, and the failure does not undo it: the
    // old attempt is gone and its cleanup has run although the caller gets an exception.
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, beginModel());
    EXPECT_EQ(ran, std::vector<std::string>{"old"});
    clock = 0;
    // At time 0 the old deadline of 1010 s lies ahead again, so an attempt that was still
    // registered would be found live. invalidAttempt proves that it was removed.
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, registry->state(*old, std::nullopt));
}

TEST_F(RuntimeRegistryTest, StaleGenerationChangesNothing)
{
    // Kept from before the invalidation, which replaces the epoch, so that it is a real but
    // outdated value.
    const QUuid stale = registry->epoch();
    const Attempt old = beginModel();
    bool swept = false;
    old->addCleanup([&] { swept = true; });
    registry->invalidateAll();
    // invalidateAll has just run the first attempt's cleanup and set the flag. It is cleared so
    // that it can only report the second attempt.
    swept = false;
    const Attempt expiring = beginModel();
    expiring->addCleanup([&] { swept = true; });
    // Makes the second attempt ripe for a sweep. Any begin that got as far as sweeping would now
    // run its cleanup, so the flag shows that the generation is tested first.
    clock = clock.load() + lifetime;

    EXPECT_RUNTIME_ERROR(RuntimeCase::publicationChanged,
                         registry->beginAttempt(token, stale, Destination::model("d"), QUuid::createUuid()));
    EXPECT_FALSE(swept) << "a refused generation must not sweep";
}

// ---------------------------------------------------------------------------
// The 32 places

TEST_F(RuntimeRegistryTest, ThirtyTwoSubmittedAttemptsBlockTheNextHowEverOld)
{
    std::vector<Handout> held;
    for (std::size_t i = 0; i < Registry::maxLiveAttempts; ++i)
        held.push_back(submitted());
    // A full day does not help, because submitted attempts have no time limit and the sweep passes
    // over them. Places come back only when such an attempt is ended.
    clock = clock.load() + 24 * 3600 * second;
    EXPECT_RUNTIME_ERROR(RuntimeCase::operationInProgress, beginModel());

    // Revoking a proof ends the attempt it was made for and frees the place at once, with no sweep
    // needed.
    held.back().proof->revoke(); // ends a submitted attempt
    EXPECT_NO_THROW(beginModel());
}

TEST_F(RuntimeRegistryTest, ThirtyTwoExpiredFreshAttemptsAreSweptForTheNext)
{
    std::vector<Attempt> fresh;
    for (std::size_t i = 0; i < Registry::maxLiveAttempts; ++i)
        fresh.push_back(beginModel());
    // Nothing has expired yet, so the sweep inside this begin finds nothing to remove and the
    // limit applies.
    EXPECT_RUNTIME_ERROR(RuntimeCase::operationInProgress, beginModel());

    // The clock stood still during all the begins, so the 32 attempts share one deadline and fall
    // due together.
    clock = clock.load() + lifetime;
    const Attempt next = beginModel();
    EXPECT_TRUE(next->isActive());
    // The clock is still at their deadline, yet the answer is invalidAttempt and not expired: the
    // sweep took them out of the registry.
    for (const Attempt& old : fresh)
        EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, registry->state(*old, std::nullopt));
}

// ---------------------------------------------------------------------------
// Consume

TEST_F(RuntimeRegistryTest, ConsumeCopiesTheSecretOnceAndSubmits)
{
    Handout h = toInput();
    // The size can be asked for beforehand, so a caller can provide a large enough buffer. It
    // drops to 0 once the bytes are handed out.
    EXPECT_EQ(h.input->byteCount(), std::size_t(secret.size()));
    std::array<char, 64> buffer{};
    const std::size_t length = h.input->consumeInto(*h.attempt, buffer);
    EXPECT_EQ(QByteArray(buffer.data(), qsizetype(length)), secret);
    EXPECT_EQ(h.input->byteCount(), 0u);
    // Passing no phase asks for the state whatever the phase is, so this reads the outcome of the
    // consume without presuming it.
    EXPECT_EQ(registry->state(*h.attempt, std::nullopt).phase, Phase::submitted);

    // A second consume copies nothing and ends the attempt.
    std::array<char, 64> second{};
    // Trying to take the secret twice is treated as misuse: the submitted attempt is ended as
    // well, although the first hand-out succeeded.
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, h.input->consumeInto(*h.attempt, second));
    EXPECT_EQ(second, (std::array<char, 64>{}));
    EXPECT_FALSE(h.attempt->isActive());
}

TEST_F(RuntimeRegistryTest, ConsumeFailures)
{
    struct Row {
        const char* name;
        std::function<void(RuntimeRegistryTest&, Handout&)> before;
        // Only the first row differs from 64: it offers 19 bytes for the 20-byte secret, to test
        // the limit at its edge.
        std::size_t bufferSize;
        std::optional<RuntimeCase> failure; // none: a cancellation
        bool attemptEnds;
    };
    const Row rows[] = {
        {"buffer one byte short", nullptr, std::size_t(secret.size()) - 1, RuntimeCase::limitExceeded, true},
        {"expired", [](RuntimeRegistryTest& t, Handout&) { t.clock = t.clock.load() + lifetime; }, 64,
         RuntimeCase::expired, true},
        {"proof revoked", [](RuntimeRegistryTest&, Handout& h) { h.proof->revoke(); }, 64,
         RuntimeCase::invalidAttempt, true},
        {"finished", [](RuntimeRegistryTest& t, Handout& h) { t.registry->finish(*h.attempt); }, 64,
         RuntimeCase::invalidAttempt, true},
        {"invalidated", [](RuntimeRegistryTest& t, Handout&) { t.registry->invalidateAll(); }, 64,
         RuntimeCase::invalidAttempt, true},
        {"cancelled", nullptr, 64, std::nullopt, true},
    };
    // Whatever the reason, a failed consume must leave three traces: an untouched buffer, an input
    // without bytes and an ended attempt. There is no retry with the same input.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Handout h = toInput();
        if (row.before)
            row.before(*this, h);
        // Filled with zeros so that even a partial copy would show in the comparison below.
        std::vector<char> buffer(row.bufferSize, '\0');
        std::stop_source stop;
        // The stop is requested before the call, so the outcome does not depend on timing.
        // Cancellation has its own exception type, hence the separate branch below.
        if (!row.failure)
            stop.request_stop();
        if (row.failure) {
            EXPECT_RUNTIME_ERROR(*row.failure, h.input->consumeInto(*h.attempt, buffer, stop.get_token()));
        } else {
            EXPECT_THROW(h.input->consumeInto(*h.attempt, buffer, stop.get_token()), CancellationError);
        }
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(row.bufferSize, '\0'));
        EXPECT_EQ(h.input->byteCount(), 0u);
        EXPECT_EQ(h.attempt->isActive(), !row.attemptEnds);
        // The "expired" row has moved the clock 10 s on. Resetting the time and emptying the
        // registry gives each row the same start.
        clock = 1'000 * second;
        registry->invalidateAll();
    }
}

TEST_F(RuntimeRegistryTest, ConsumeWithAnotherAttemptObjectChangesNothing)
{
    Handout h = toInput();
    // Has the same token, destination and channel as the first attempt. Only the object differs,
    // and that is what the input goes by.
    const Attempt twin = beginModel(h.attempt->channelID());
    std::array<char, 64> buffer{};
    // Naming the wrong attempt is refused without touching the secret, unlike the failures in
    // ConsumeFailures. The rightful attempt can still consume afterwards.
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, h.input->consumeInto(*twin, buffer));
    EXPECT_TRUE(h.attempt->isActive());
    EXPECT_EQ(h.input->consumeInto(*h.attempt, buffer), std::size_t(secret.size()));
}

TEST_F(RuntimeRegistryTest, InputForAnEndedAttemptIsRefusedAndHoldsNothing)
{
    const Attempt attempt = beginModel();
    const auto proof = Proof::model(attempt, profile());
    registry->finish(*attempt);
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, Input::make(secret, attempt, proof));

    // An input whose attempt ends afterwards drops its bytes.
    Handout h = toInput();
    // Ending the attempt reaches into the input, although the test still holds it: the bytes go at
    // the finish and not when the input is destroyed.
    registry->finish(*h.attempt);
    EXPECT_EQ(h.input->byteCount(), 0u);
    std::array<char, 64> buffer{};
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, h.input->consumeInto(*h.attempt, buffer));
}

// ---------------------------------------------------------------------------
// Wiping

// The probe below reads what glibc's allocator hands back; the sanitizers'
// allocators hand out fresh memory instead (AddressSanitizer keeps freed
// chunks in its quarantine), where it would see nothing either way, so the
// sanitizer builds leave this test to the normal one.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// Whether `tail` still sits in freed heap memory of `chunkBytes`: takes a few
// chunks of that size back from the allocator (glibc hands out the most
// recently freed chunk of a size first) and looks inside. `tail` leaves out
// the chunk's first bytes, which the allocator reuses for its own list.
// Reading what a fresh chunk holds is the point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
bool lingersInFreedChunks(std::size_t chunkBytes, const QByteArray& tail)
{
    // All chunks are held until the search is over. Freeing one inside the loop would make the
    // allocator return that same chunk again, and the other seven would never be looked at.
    std::array<void*, 8> chunks{};
    bool found = false;
    for (void*& chunk : chunks) {
        chunk = std::malloc(chunkBytes);
        // malloc may return null, which is skipped here and again in the loop below. The search
        // covers the whole usable size, since the bytes may lie anywhere in the block.
        if (chunk && memmem(chunk, chunkBytes, tail.constData(), std::size_t(tail.size())))
            found = true;
    }
    for (void* chunk : chunks) {
        // Leaves nothing behind for the next look (a plain memset before
        // free would be optimised away).
        if (chunk)
            explicit_bzero(chunk, chunkBytes);
        std::free(chunk);
    }
    return found;
}
#pragma GCC diagnostic pop

TEST_F(RuntimeRegistryTest, SecretBytesAreWipedOnEveryWayOut)
{
    const QByteArray text = QByteArrayLiteral("secret-0123456789abcdef-0123456789abcdef-0123456789abcdef-end");
    // The last 37 of the 61 bytes. This copy stays allocated for the whole test, so the probe
    // cannot mistake it for a leftover in a freed chunk.
    const QByteArray tail = text.mid(24);
    // The only copy of the secret, as the binding store hands it over, and
    // the size of its heap block.
    const auto soleCopy = [&text](std::size_t& chunkBytes) {
        // Constructing from pointer and size makes a deep copy with its own heap block. Copying
        // `text` itself would only share the literal's static data, which is never freed and would
        // tell nothing.
        QByteArray bytes(text.constData(), text.size());
        // Measured at the array's header, where the heap block starts. The usable size, not the
        // length of the text, makes the probe's malloc ask for the same size class the block was
        // freed into.
        chunkBytes = malloc_usable_size(bytes.data_ptr().d_ptr());
        return bytes;
    };

    // The probe sees bytes that were freed without a wipe.
    {
        // Tests the probe both ways before it is trusted: it must find 61 bytes that were freed as
        // they were and must miss them after wipeBytes. Without the first half, every check below
        // would also pass on an allocator that never returns the old block.
        std::size_t chunkBytes = 0;
        { QByteArray unwiped = soleCopy(chunkBytes); }
        ASSERT_TRUE(lingersInFreedChunks(chunkBytes, tail)) << "the allocator probe does not work here";
        { QByteArray wiped = soleCopy(chunkBytes); wipeBytes(wiped); }
        ASSERT_FALSE(lingersInFreedChunks(chunkBytes, tail)) << "the allocator probe sees what was wiped";
    }

    struct Row {
        const char* name;
        std::function<void(RuntimeRegistryTest&, Handout&)> end;
    };
    const Row rows[] = {
        {"consumed", [](RuntimeRegistryTest&, Handout& h) {
             // The handed-out copy lies on the stack, where the heap probe does not look. What is
             // tested is the input's own block.
             std::array<char, 128> buffer{};
             h.input->consumeInto(*h.attempt, buffer);
             buffer.fill('\0');
         }},
        {"buffer too small", [](RuntimeRegistryTest&, Handout& h) {
             // Eight bytes for a 61-byte secret. The error is swallowed because only the wipe on
             // the failure path matters here; its case is covered by ConsumeFailures.
             std::array<char, 8> buffer{};
             (void)runtimeFailure([&] { h.input->consumeInto(*h.attempt, buffer); });
         }},
        {"finished", [](RuntimeRegistryTest& t, Handout& h) { t.registry->finish(*h.attempt); }},
        {"invalidated", [](RuntimeRegistryTest& t, Handout&) { t.registry->invalidateAll(); }},
        {"swept", [](RuntimeRegistryTest& t, Handout&) {
             // Time alone wipes nothing in this row: the bytes go when the next begin sweeps the
             // late attempt.
             t.clock = t.clock.load() + lifetime;
             t.beginModel();
         }},
        {"input destroyed", [](RuntimeRegistryTest&, Handout& h) { h.input.reset(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t chunkBytes = 0;
        // Repeats the steps of toInput(), which would use the fixture's own secret. Here the input
        // has to take over the sole copy, so that no second owner keeps the block alive and hides
        // a missing wipe.
        Handout h;
        h.attempt = beginModel();
        h.proof = Proof::model(h.attempt, profile());
        registry->advanceAttempt(*h.attempt, Phase::fresh, Phase::reading, *h.proof, {});
        registry->advanceAttempt(*h.attempt, Phase::reading, Phase::input, *h.proof, {});
        h.input = Input::make(soleCopy(chunkBytes), h.attempt, h.proof);
        row.end(*this, h);
        // The hand-out is still in scope, so the way out under test must have released the bytes;
        // its destructor has not run yet and cannot help.
        EXPECT_FALSE(lingersInFreedChunks(chunkBytes, tail));
        registry->invalidateAll();
    }
}
#endif

// ---------------------------------------------------------------------------
// Invalidation between the steps

TEST_F(RuntimeRegistryTest, InvalidationBetweenEveryStep)
{
    // The step that follows an invalidation, by how far the attempt got.
    struct Row {
        // Steps add up: a row with 2 does both read steps and makes the input, but does not
        // consume.
        const char* name;
        int stepsDone; // 0 begun, 1 reading, 2 input made, 3 submitted
    };
    const Row rows[] = {{"after begin", 0}, {"after the first read step", 1}, {"after the input", 2},
                        {"after the consume", 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Saved while it is current. After the invalidation it stands for a caller that still
        // holds the earlier epoch.
        const QUuid generation = registry->epoch();
        const Attempt attempt = beginModel();
        const auto proof = Proof::model(attempt, profile());
        std::shared_ptr<Input> input;
        std::array<char, 64> buffer{};
        if (row.stepsDone >= 1)
            registry->advanceAttempt(*attempt, Phase::fresh, Phase::reading, *proof, {});
        if (row.stepsDone >= 2) {
            registry->advanceAttempt(*attempt, Phase::reading, Phase::input, *proof, {});
            input = Input::make(secret, attempt, proof);
        }
        if (row.stepsDone >= 3)
            input->consumeInto(*attempt, buffer);

        registry->invalidateAll();
        EXPECT_NE(registry->epoch(), generation);
        EXPECT_FALSE(attempt->isActive());
        // Each case tries what the caller would do next from that point. The answer is
        // invalidAttempt throughout, since an invalidated attempt is removed and not marked as
        // late.
        switch (row.stepsDone) {
        case 0:
            EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt,
                                 registry->advanceAttempt(*attempt, Phase::fresh, Phase::reading, *proof, {}));
            break;
        case 1:
            EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt,
                                 registry->checkAttempt(*attempt, Phase::reading, *proof, {}));
            // A secret can no longer be attached either, even though the attempt object and its
            // proof still exist.
            EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, Input::make(secret, attempt, proof));
            break;
        case 2:
            // The invalidation has already emptied the input, before anyone calls consume on it.
            EXPECT_EQ(input->byteCount(), 0u);
            EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, input->consumeInto(*attempt, buffer));
            break;
        default:
            // Invalidation ends submitted attempts too, which the passing of time does not.
            EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, registry->state(*attempt, Phase::submitted));
            break;
        }
        // A binding of the old epoch can begin no new attempt.
        EXPECT_RUNTIME_ERROR(RuntimeCase::publicationChanged,
                             registry->beginAttempt(token, generation, Destination::model("d"), QUuid::createUuid()));
    }
}

TEST_F(RuntimeRegistryTest, StateCheckRefusals)
{
    const Attempt attempt = beginModel();
    const auto proof = Proof::model(attempt, profile());
    // The wrong phase for the step.
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, registry->checkAttempt(*attempt, Phase::reading, *proof, {}));
    // The attempt is still fresh, so it is the starting phase that does not fit. The caller has to
    // name the phase it believes the attempt is in.
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt,
                         registry->advanceAttempt(*attempt, Phase::input, Phase::submitted, *proof, {}));
    // An attempt of another registry is not registered here.
    const auto other = Registry::make([this] { return clock.load(); });
    // Live and valid in its own registry, and on the same clock, so the refusal below is about
    // registration alone.
    const Attempt foreign = other->beginAttempt(token, other->epoch(), Destination::model("d"), QUuid::createUuid());
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, registry->state(*foreign, std::nullopt));
    // Phases only move one step forward, and only a consume submits.
    for (const auto& [from, to] : {std::pair{Phase::fresh, Phase::input}, std::pair{Phase::fresh, Phase::fresh},
                                   std::pair{Phase::fresh, Phase::submitted}}) {
        // Here the starting phase is right and the target is wrong: skipping a phase, staying in
        // place and jumping to submitted are all refused. The state read afterwards shows that a
        // refused step leaves the phase as it was.
        EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, registry->advanceAttempt(*attempt, from, to, *proof, {}));
        EXPECT_EQ(registry->state(*attempt, std::nullopt).phase, Phase::fresh);
    }
    registry->advanceAttempt(*attempt, Phase::fresh, Phase::reading, *proof, {});
    registry->advanceAttempt(*attempt, Phase::reading, Phase::input, *proof, {});
    // One step forward and from the right phase, yet refused: an attempt counts as submitted only
    // when its secret was really copied out by consumeInto.
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt,
                         registry->advanceAttempt(*attempt, Phase::input, Phase::submitted, *proof, {}));
    EXPECT_EQ(registry->state(*attempt, std::nullopt).phase, Phase::input);
    registry->finish(*attempt);

    // A cancelled read step changes nothing.
    const Attempt next = beginModel();
    const auto nextProof = Proof::model(next, profile());
    std::stop_source stop;
    stop.request_stop();
    // In contrast to a cancelled consume, which ends the attempt, a cancelled read step leaves it
    // fresh, so that it can be tried again.
    EXPECT_THROW(registry->advanceAttempt(*next, Phase::fresh, Phase::reading, *nextProof, stop.get_token()),
                 CancellationError);
    EXPECT_EQ(registry->state(*next, std::nullopt).phase, Phase::fresh);
}

// ---------------------------------------------------------------------------
// Cleanup order

TEST_F(RuntimeRegistryTest, CleanupOrder)
{
    std::vector<std::string> ran;
    // The name is captured by value because the returned action runs long after this call; the
    // list is shared by reference.
    const auto record = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };

    // finish: newest first; a second finish does nothing.
    const Attempt one = beginModel();
    for (const char* name : {"a1", "a2", "a3"})
        ASSERT_TRUE(one->addCleanup(record(name)));
    registry->finish(*one);
    registry->finish(*one);
    EXPECT_EQ(ran, (std::vector<std::string>{"a3", "a2", "a1"}));

    // invalidateAll: everything collected, then run from last to first.
    ran.clear();
    // The registrations are interleaved to tell two orders apart. Collected attempt by attempt the
    // list is a1, a2, b1, b2, and backwards b2, b1, a2, a1. Going strictly by time of registration
    // would give b2, a2, b1, a1.
    const Attempt a = beginModel();
    const Attempt b = beginModel();
    a->addCleanup(record("a1"));
    b->addCleanup(record("b1"));
    a->addCleanup(record("a2"));
    b->addCleanup(record("b2"));
    registry->invalidateAll();
    EXPECT_EQ(ran, (std::vector<std::string>{"b2", "b1", "a2", "a1"}));

    // The sweep: collection order, each attempt's actions as registered.
    ran.clear();
    const Attempt c = beginModel();
    const Attempt d = beginModel();
    c->addCleanup(record("c1"));
    d->addCleanup(record("d1"));
    c->addCleanup(record("c2"));
    d->addCleanup(record("d2"));
    // Both attempts fall due together; the begin on the next line sweeps them and runs their
    // actions forwards, unlike finish and invalidateAll.
    clock = clock.load() + lifetime;
    const Attempt next = beginModel();
    EXPECT_EQ(ran, (std::vector<std::string>{"c1", "c2", "d1", "d2"}));

    // Finishing a swept attempt does nothing.
    ran.clear();
    // The sweep took the actions along with the attempt, so finishing late cannot run them a
    // second time.
    registry->finish(*c);
    EXPECT_TRUE(ran.empty());
}

TEST_F(RuntimeRegistryTest, CleanupsMayCallTheRegistry)
{
    // They run after the lock is released.
    const Attempt attempt = beginModel();
    QUuid seen;
    attempt->addCleanup([&] {
        // Taking the lock again here would be refused if the registry still held it. The value
        // equals the epoch read after the call, so the new epoch is in place before the first
        // cleanup runs.
        seen = registry->epoch();
        // A cleanup already sees its attempt as ended.
        EXPECT_FALSE(attempt->isActive());
    });
    registry->invalidateAll();
    EXPECT_EQ(seen, registry->epoch());
}

// ---------------------------------------------------------------------------
// Proof matching

TEST_F(RuntimeRegistryTest, SSHProofMatching)
{
    const QUuid channel = QUuid::createUuid();
    // The prefix "ssh-ed25519 " has 12 characters, so 8180 letters follow to reach exactly 8192
    // bytes, the longest key that matches.
    const QString key8192 = QString(8192 - 12, QLatin1Char('A')).prepend("ssh-ed25519 ");
    struct Row {
        const char* name;
        QUuid channel;
        QString host;
        std::int64_t port;
        QString user;
        std::optional<QString> key;
        // An absent pin generation and 0 are refused while -1 is accepted, so the rule is "present
        // and not zero", not "positive".
        std::optional<std::int64_t> pin;
        bool matches;
    };
    const Row rows[] = {
        {"everything equal", channel, "db.example.net", 22, "Admin", "ssh-ed25519 AAAA", 1, true},
        {"host in capitals", channel, "DB.Example.NET", 22, "Admin", "ssh-ed25519 AAAA", 1, true},
        {"user differs in case", channel, "db.example.net", 22, "admin", "ssh-ed25519 AAAA", 1, false},
        {"other port", channel, "db.example.net", 2222, "Admin", "ssh-ed25519 AAAA", 1, false},
        {"other host", channel, "db2.example.net", 22, "Admin", "ssh-ed25519 AAAA", 1, false},
        {"other channel", QUuid::createUuid(), "db.example.net", 22, "Admin", "ssh-ed25519 AAAA", 1, false},
        {"no host key", channel, "db.example.net", 22, "Admin", std::nullopt, 1, false},
        {"empty host key", channel, "db.example.net", 22, "Admin", QString(), 1, false},
        {"host key of 8192 bytes", channel, "db.example.net", 22, "Admin", key8192, 1, true},
        {"host key of 8193 bytes", channel, "db.example.net", 22, "Admin", key8192 + "A", 1, false},
        // Two UTF-8 bytes each: 4096 fit, 4097 do not.
        {"8192 bytes in 4096 characters", channel, "db.example.net", 22, "Admin", QString(4096, QChar(0xE9)), 1, true},
        {"8194 bytes in 4097 characters", channel, "db.example.net", 22, "Admin", QString(4097, QChar(0xE9)), 1, false},
        {"no pin generation", channel, "db.example.net", 22, "Admin", "ssh-ed25519 AAAA", std::nullopt, false},
        {"pin generation 0", channel, "db.example.net", 22, "Admin", "ssh-ed25519 AAAA", 0, false},
        {"negative pin generation", channel, "db.example.net", 22, "Admin", "ssh-ed25519 AAAA", -1, true},
    };
    // One attempt serves all rows. That works because a proof that does not match is refused
    // without ending the attempt; otherwise the matching rows further down would fail.
    const Attempt attempt = beginSSH(channel);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto proof = Proof::ssh(attempt, row.channel, row.host, row.port, row.user, row.key, row.pin);
        EXPECT_EQ(proof->matches(*attempt), row.matches);
        // The registry's step agrees with the match.
        const auto failure = runtimeFailure([&] { registry->checkAttempt(*attempt, Phase::fresh, *proof, {}); });
        // Compares the two answers, so that matches() and the registry's own check cannot drift
        // apart.
        EXPECT_EQ(failure.has_value(), !row.matches);
    }
}

TEST_F(RuntimeRegistryTest, ModelProofMatching)
{
    const Attempt attempt = beginModel();
    const QString digest = modelDigest();
    using Access = DesktopCloudRuntimeTestAccess;
    struct Row {
        const char* name;
        // The proofs are built along with the table, all for the one attempt above, so a row
        // differs from the first only in what its name says.
        std::shared_ptr<Proof> proof;
        bool matches;
    };
    const Row rows[] = {
        {"same profile", Proof::model(attempt, profile()), true},
        {"another profile", Proof::model(attempt, profile("Secondary")), false},
        {"same digest with a host key",
         Access::proof(attempt, Destination::model(digest), attempt->channelID(), QString("ssh-ed25519 AAAA"),
                       std::nullopt),
         false},
        {"same digest with a pin generation",
         Access::proof(attempt, Destination::model(digest), attempt->channelID(), std::nullopt, 1), false},
        {"an SSH destination",
         Proof::ssh(attempt, attempt->channelID(), "db.example.net", 22, "Admin", "ssh-ed25519 AAAA", 1), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.proof->matches(*attempt), row.matches);
    }

    // An SSH attempt never matches a model proof.
    const Attempt ssh = beginSSH(attempt->channelID());
    // The proof is made for this very attempt and its channel, and carries neither key nor pin.
    // Only the kind of destination is left to cause the refusal.
    EXPECT_FALSE(Access::proof(ssh, Destination::model(digest), ssh->channelID(), std::nullopt, std::nullopt)
                     ->matches(*ssh));
}

TEST_F(RuntimeRegistryTest, ProofVouchesForItsOwnAttemptObjectOnly)
{
    const QUuid channel = QUuid::createUuid();
    const Attempt first = beginSSH(channel);
    const Attempt twin = beginSSH(channel); // identical fields, another attempt
    // The proof carries the first attempt's object, so it does not vouch for the twin, although
    // channel, host, port and user are the same.
    const auto proof = Proof::ssh(first, channel, "db.example.net", 22, "Admin", "ssh-ed25519 AAAA", 7);
    EXPECT_TRUE(proof->matches(*first));
    EXPECT_FALSE(proof->matches(*twin));
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, registry->checkAttempt(*twin, Phase::fresh, *proof, {}));

    // Revoking works in two directions: the proof stops matching, and the attempt it was made for
    // ends.
    proof->revoke();
    EXPECT_FALSE(proof->matches(*first));
    EXPECT_FALSE(first->isActive());
}

// ---------------------------------------------------------------------------
// Re-entry under the lock

TEST_F(RuntimeRegistryTest, RegistryCallsFromTheClockAreRefusedNotDeadlocked)
{
    struct Row {
        const char* name;
        // Each call is made from inside the clock function, that is, while the registry holds its
        // lock. A plain mutex would hang here.
        std::function<void(Registry&, const Attempt&)> call;
    };
    const Row rows[] = {
        {"epoch", [](Registry& r, const Attempt&) { (void)r.epoch(); }},
        {"begin", [](Registry& r, const Attempt&) {
             r.beginAttempt(QUuid::createUuid(), r.epoch(), Destination::model("d"), QUuid::createUuid());
         }},
        {"finish", [](Registry& r, const Attempt& a) { r.finish(*a); }},
        {"invalidateAll", [](Registry& r, const Attempt&) { r.invalidateAll(); }},
        {"state", [](Registry& r, const Attempt& a) { r.state(*a, std::nullopt); }},
        {"isActive", [](Registry&, const Attempt& a) { (void)a->isActive(); }},
        {"addCleanup", [](Registry&, const Attempt& a) { a->addCleanup([] {}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Armed for one clock reading only. exchange(false) disarms it before the inner call, so a
        // clock reading made by that call could not recurse.
        std::atomic<bool> reenter = false;
        std::optional<RuntimeCase> refused;
        std::shared_ptr<Registry> r;
        Attempt target;
        // Holds the registry by reference, as it is assigned only after make() returns. A captured
        // shared pointer would have the registry own itself through its clock and never be
        // destroyed.
        r = Registry::make([&]() -> std::uint64_t {
            if (reenter.exchange(false))
                refused = runtimeFailure([&] { row.call(*r, target); });
            return 5 * second;
        });
        target = r->beginAttempt(token, r->epoch(), Destination::model("d"), QUuid::createUuid());
        reenter = true;
        // This check reads the clock, which makes the forbidden call. The refusal is caught inside
        // the clock function, so the outer check gets its 5 s and completes as usual against the
        // deadline of 15 s.
        EXPECT_TRUE(target->isActive());
        EXPECT_EQ(refused, RuntimeCase::invalidAttempt);
        EXPECT_TRUE(target->isActive()) << "the refused call changed nothing";
    }
}

TEST_F(RuntimeRegistryTest, ClockThatThrowsLeavesTheRegistryUsable)
{
    std::shared_ptr<Registry> r;
    std::atomic<bool> reenter = false;
    // In contrast to the test above, the refusal is not caught here, so it travels out through the
    // registry call that was reading the clock.
    r = Registry::make([&]() -> std::uint64_t {
        if (reenter.exchange(false))
            r->invalidateAll(); // refused; the refusal leaves the clock
        return 5 * second;
    });
    // Read before the clock is armed, so that the armed reading happens inside the begin and
    // nowhere earlier.
    const QUuid epoch = r->epoch();
    reenter = true;
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt,
                         r->beginAttempt(token, epoch, Destination::model("d"), QUuid::createUuid()));
    // The refused invalidateAll would have changed the epoch. The begin after it shows that the
    // exception released the lock and that the registry is not stuck in its "in use" state.
    EXPECT_EQ(r->epoch(), epoch);
    EXPECT_NO_THROW(r->beginAttempt(token, epoch, Destination::model("d"), QUuid::createUuid()));
}

TEST_F(RuntimeRegistryTest, ReentryDuringConsumeEndsTheAttemptAndReleasesNothing)
{
    std::shared_ptr<Registry> r;
    std::atomic<bool> reenter = false;
    // Captured by reference and filled in after the registry exists; the clock uses it only once
    // it is armed.
    Attempt attempt;
    r = Registry::make([&]() -> std::uint64_t {
        if (reenter.exchange(false))
            r->finish(*attempt);
        return 5 * second;
    });
    attempt = r->beginAttempt(token, r->epoch(), Destination::model(modelDigest()), QUuid::createUuid());
    const auto proof = Proof::model(attempt, profile());
    r->advanceAttempt(*attempt, Phase::fresh, Phase::reading, *proof, {});
    r->advanceAttempt(*attempt, Phase::reading, Phase::input, *proof, {});
    const auto input = Input::make(secret, attempt, proof);
    std::array<char, 64> buffer{};
    // Armed only after the input is made, so the clock fails in the middle of the consume and not
    // in one of the read steps.
    reenter = true;
    // The inner finish is refused, but its exception makes the consume fail, and a failed consume
    // ends the attempt. It thus ends through the consume's own failure path, with no byte copied.
    EXPECT_RUNTIME_ERROR(RuntimeCase::invalidAttempt, input->consumeInto(*attempt, buffer));
    EXPECT_EQ(buffer, (std::array<char, 64>{}));
    EXPECT_FALSE(attempt->isActive());
}

// ---------------------------------------------------------------------------
// The attempt guard

TEST_F(RuntimeRegistryTest, GuardFinishesWhenTheConsumerThrows)
{
    // Three times the 32 places: a guard that leaked would block the 33rd.
    const auto consumer = [this] {
        Handout h = toInput();
        // Declared after the hand-out, so it is destroyed first when the exception unwinds: the
        // attempt is finished while its input and proof still exist.
        DesktopCloudRuntimeAttemptGuard guard(h.attempt);
        std::array<char, 64> buffer{};
        h.input->consumeInto(*guard.attempt(), buffer);
        throw std::runtime_error("the consumer's connection failed");
    };
    // 96 rounds, one after the other. Submitted attempts are not swept, so only the guard can give
    // the places back.
    for (std::size_t i = 0; i < 3 * Registry::maxLiveAttempts; ++i)
        EXPECT_THROW(consumer(), std::runtime_error);
    std::vector<Handout> held;
    // Filling all 32 places shows that not a single one leaked; one successful begin would only
    // show that some place was free.
    for (std::size_t i = 0; i < Registry::maxLiveAttempts; ++i)
        EXPECT_NO_THROW(held.push_back(submitted()));
}

TEST_F(RuntimeRegistryTest, GuardMovesAndFinishesOnce)
{
    // The two attempts add 1 and 10, so the sum tells which of them has ended.
    int ends = 0;
    {
        DesktopCloudRuntimeAttemptGuard outer(beginModel());
        outer.attempt()->addCleanup([&] { ++ends; });
        // The moved-from guard gives up its attempt. If it still finished it, or if the move
        // itself did, the count would no longer be 0 on the next line.
        DesktopCloudRuntimeAttemptGuard moved(std::move(outer));
        EXPECT_EQ(ends, 0);
        DesktopCloudRuntimeAttemptGuard other(beginModel());
        other.attempt()->addCleanup([&] { ends += 10; });
        other = std::move(moved); // finishes the attempt `other` held
        // Only the attempt that was replaced has ended; the one moved in lives on until the scope
        // closes.
        EXPECT_EQ(ends, 10);
    }
    // Three guards are destroyed at the end of the block, but only `other` holds an attempt, which
    // adds the final 1 to the 10.
    EXPECT_EQ(ends, 11);
}

// ---------------------------------------------------------------------------
// Printing

TEST_F(RuntimeRegistryTest, PrintsRedacted)
{
    // Taken up to the input so that the input really holds the secret when it is printed.
    Handout h = toInput();
    std::ostringstream stream;
    stream << *h.attempt << ' ' << *h.proof << ' ' << *h.input;
    EXPECT_EQ(stream.str(), "attempt(<redacted>) proof(<redacted>) input(<redacted>)");

    QString text;
    // A temporary QDebug writes its text into the string by the end of the statement. It puts
    // spaces between the items and may leave one at the end, which simplified() takes away.
    QDebug(&text) << *h.attempt << *h.proof << *h.input;
    EXPECT_EQ(text.simplified(), "attempt(<redacted>) proof(<redacted>) input(<redacted>)");
}

// ---------------------------------------------------------------------------
// Threads

TEST(RuntimeRegistryThreads, BeginConsumeAndInvalidateFromSeveralThreads)
{
    // A clock that stands still: nothing expires, whatever the machine's load.
    const auto registry = Registry::make([] { return 1'000 * second; });
    const QByteArray secret = QByteArrayLiteral("stress-secret");
    const QString digest = modelDigest();
    const VaultModelProfilePayload model = profile();
    constexpr int workers = 4;
    constexpr int rounds = 400;
    // These counters are shared by the threads and atomic for that reason. The test's expectations
    // are evaluated by the main thread after all the others have been joined.
    std::atomic<int> consumed = 0;
    std::atomic<int> cleanupsAdded = 0;
    std::atomic<int> cleanupsRun = 0;
    std::atomic<bool> done = false;
    std::atomic<int> roundsDone = 0;
    std::atomic<int> wrongBytes = 0;
    std::atomic<int> unexpected = 0;

    // One whole hand-out per round. An invalidation may strike between any two lines, so a round
    // may end in a refusal, but never with wrong bytes or a lost cleanup.
    const auto worker = [&](int index) {
        for (int round = 0; round < rounds; ++round) {
            try {
                const QUuid token = QUuid::createUuid();
                const Attempt attempt =
                    registry->beginAttempt(token, registry->epoch(), Destination::model(digest), QUuid::createUuid());
                // Ends the attempt however the round leaves the block. If an invalidation was
                // quicker, the finish finds nothing left to do.
                DesktopCloudRuntimeAttemptGuard guard(attempt);
                // Counted before the cleanup is offered. If the attempt has ended in the meantime,
                // addCleanup runs the action at once, so the two totals agree whether the action
                // was stored or not.
                ++cleanupsAdded;
                attempt->addCleanup([&] { ++cleanupsRun; });
                const auto proof = Proof::model(attempt, model);
                registry->advanceAttempt(*attempt, Phase::fresh, Phase::reading, *proof, {});
                registry->advanceAttempt(*attempt, Phase::reading, Phase::input, *proof, {});
                const auto input = Input::make(secret, attempt, proof);
                std::array<char, 32> buffer{};
                const std::size_t length = input->consumeInto(*attempt, buffer);
                // The 13-byte secret fits the 32-byte buffer. A mix-up between two threads' inputs
                // or a copy of wiped bytes would show here.
                if (QByteArray(buffer.data(), qsizetype(length)) != secret)
                    ++wrongBytes;
                ++consumed;
                // Revokes after about half of the successful hand-outs, so that the guard's finish
                // also meets attempts that were already ended by this same thread.
                if ((index + round) % 2 == 0)
                    proof->revoke();
            } catch (const DesktopCloudRuntimeError& error) {
                // An invalidation between two steps gives invalidAttempt, and one between reading
                // the epoch and the begin gives publicationChanged. Expiry counts as unexpected,
                // since the clock does not move.
                switch (error.value()) {
                case RuntimeCase::invalidAttempt:
                case RuntimeCase::publicationChanged:
                case RuntimeCase::operationInProgress:
                    break;
                default:
                    ++unexpected;
                }
            }
            // Counts refused rounds as well. If only successes counted, the invalidator would lose
            // its pace whenever it had just ended a few attempts.
            ++roundsDone;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(worker, i);
    // Invalidates at any point of the workers' rounds, paced by their
    // progress (every few rounds) so that hand-outs get through as well.
    std::thread invalidator([&] {
        int seen = 0;
        while (!done.load()) {
            // At most one invalidation per three finished rounds, out of 1600 in total. An unpaced
            // loop could end nearly every attempt before its consume and leave the test with
            // little to check.
            if (roundsDone.load() - seen >= 3) {
                seen = roundsDone.load();
                registry->invalidateAll();
            }
            std::this_thread::yield();
        }
    });
    for (auto& thread : threads)
        thread.join();
    // Set only after the workers are joined, so that invalidations go on through their last round,
    // and before joining the invalidator, which loops until it sees the flag.
    done = true;
    invalidator.join();
    // Ends anything still registered before the totals are compared, so that no stored cleanup is
    // left waiting.
    registry->invalidateAll();

    EXPECT_EQ(wrongBytes.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    // Guards against a hollow pass: with no successful consume, the check for wrong bytes would
    // never have run.
    EXPECT_GT(consumed.load(), 0) << "no hand-out got through the invalidations";
    EXPECT_EQ(cleanupsRun.load(), cleanupsAdded.load()) << "every cleanup runs exactly once";
}

} // namespace
} // namespace tw
