/*
 * Drives checkToolConnection through a host built from lambdas, so no model is contacted. A test
 * sets up a CheckWorld, calls run() and then reads back what the callbacks left in that same
 * object: probe count, stored verification, notice and activated grant. The optional result
 * separates reads enabled (true), reads not enabled (false) and a turn that is no longer current
 * (nullopt), while cancellation and a revoked grant come out as exceptions.
 */
#include "ai/conversations/turn/AIOpsToolConnectionCheck.h"

#include "ai/conversations/turn/AIOpsTurnNotices.h"
#include "ai/scope/AIDeviceScopeError.h"

#include "ai/conversations/turn/TurnStepsSupport.h"

#include "foundation/Async.h"

#include <QCoroTask>
#include <gtest/gtest.h>

namespace tw {
namespace {

// otherFingerprint reports the supported capability but under a foreign fingerprint, so the
// fingerprint comparison is tested apart from the capability. The last two values throw instead of
// returning a verification.
enum class Probe { supported, unsupported, otherFingerprint, throws, cancelled };

// The host lambdas capture this, so a world must stay in place and outlive any host made from it.
struct CheckWorld {
    AIReadGrantStore grants;
    AIOpsTurnLaunch launch;
    Probe probe = Probe::supported;
    int probes = 0;
    bool recordThrows = false;
    std::optional<AIModelToolVerification> recorded;
    bool current = true;
    bool cancelled = false;
    // Starts as if the turn had already announced the check; finding this text afterwards means
    // the check neither replaced nor removed it.
    std::optional<QString> notice = aiTurnNotice::verifyingTools();
    std::optional<QUuid> activated;

    // The grant is tied to the session and to the profile's fingerprint at this moment. A test
    // that changes the profile later has to refresh modelFingerprint itself. The grant is not in
    // the store yet.
    CheckWorld()
    {
        launch.profile = test::turnProfile();
        launch.turnID = QUuid::createUuid();
        launch.sessionID = QUuid::createUuid();
        launch.wantsDeviceReads = true;
        launch.grant.id = QUuid::createUuid();
        launch.grant.sessionID = launch.sessionID;
        launch.grant.modelFingerprint = launch.profile.fingerprint();
    }

    AIOpsToolCheckHost host()
    {
        AIOpsToolCheckHost h;
        // Profile and key are taken by value, so the coroutine frame owns them. Because the body
        // is a coroutine, the exceptions below surface where the task is awaited, not at the call.
        h.verifyTools = [this](AIModelConfiguration profile, QString key) -> QCoro::Task<AIModelToolVerification> {
            ++probes;
            EXPECT_EQ(key, QStringLiteral("sk-key"));
            switch (probe) {
            case Probe::throws: throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);
            case Probe::cancelled: throw CancellationError();
            default: break;
            }
            co_return AIModelToolVerification{
                probe == Probe::unsupported ? AIModelToolCapability::unsupported : AIModelToolCapability::supported,
                probe == Probe::otherFingerprint ? QString(64, QLatin1Char('0')) : profile.fingerprint(), Date::now()};
        };
        h.recordVerification = [this](const QUuid&, const AIModelToolVerification& v) {
            // Throws before the assignment, so recorded stays empty when storing fails.
            if (recordThrows)
                throw AIDeviceScopeError(AIDeviceScopeError::Case::directoryUnavailable);
            recorded = v;
        };
        h.isCurrent = [this] { return current; };
        h.isCancelled = [this] { return cancelled; };
        h.setNotice = [this](const QString& text) { notice = text; };
        h.removeNotice = [this] { notice.reset(); };
        h.activateGrant = [this](const AIReadGrant& grant) {
            grants.store(grant);
            activated = grant.id;
        };
        h.grants = &grants;
        return h;
    }

    std::optional<bool> run()
    {
        // A named host keeps the lambdas, and the captures their coroutine uses, alive until the
        // wait has finished.
        const AIOpsToolCheckHost h = host();
        return tw::waitFor(checkToolConnection(launch, QStringLiteral("sk-key"), h));
    }
};

TEST(AIOpsToolConnectionCheck, probeOutcomes)
{
    // readsEnabled is checked in three places: the returned value, the activated grant and the
    // validity of the profile's verification.
    struct Case {
        const char* name;
        Probe probe;
        bool recordThrows;
        bool readsEnabled;
        bool stored;
        std::optional<QString> notice;
    };
    const QString failedNotice = aiTurnNotice::toolCheckFailed();
    const Case cases[] = {
        {"supported: remembered, notice removed, grant activated", Probe::supported, false, true, true, std::nullopt},
        {"unsupported", Probe::unsupported, false, false, false, failedNotice},
        {"supported for another fingerprint", Probe::otherFingerprint, false, false, false, failedNotice},
        {"probe error", Probe::throws, false, false, false, failedNotice},
        {"verification cannot be stored", Probe::supported, true, false, false, failedNotice},
    };
    for (const Case& c : cases) {
        CheckWorld world;
        world.probe = c.probe;
        world.recordThrows = c.recordThrows;
        EXPECT_EQ(world.run(), c.readsEnabled) << c.name;
        EXPECT_EQ(world.probes, 1) << c.name;
        EXPECT_EQ(world.recorded.has_value(), c.stored) << c.name;
        EXPECT_EQ(world.notice, c.notice) << c.name;
        EXPECT_EQ(world.activated.has_value(), c.readsEnabled) << c.name;
        // The check updates the launch it was given, so the result is read from world.launch and
        // not from a returned copy.
        EXPECT_EQ(hasValidToolVerification(world.launch.profile), c.readsEnabled) << c.name;
        if (!c.readsEnabled) {
            // The turn's copy says unsupported; nothing was stored.
            ASSERT_TRUE(world.launch.profile.toolVerification) << c.name;
            EXPECT_EQ(world.launch.profile.toolVerification->capability, AIModelToolCapability::unsupported) << c.name;
            // Holds for the foreign fingerprint too: the copy carries the profile's own
            // fingerprint, not the 64 zeros the probe returned.
            EXPECT_EQ(world.launch.profile.toolVerification->fingerprint, world.launch.profile.fingerprint()) << c.name;
        }
    }
}

TEST(AIOpsToolConnectionCheck, aVerifiedProfileIsNotProbedAgain)
{
    CheckWorld world;
    world.launch.profile = test::verified(world.launch.profile);
    // Cleared first, so that a notice set for an already verified profile would show up.
    world.notice.reset();
    EXPECT_EQ(world.run(), true);
    EXPECT_EQ(world.probes, 0);
    EXPECT_FALSE(world.notice);

    // A changed model changes the fingerprint: the old verification is stale.
    CheckWorld changed;
    changed.launch.profile = test::verified(changed.launch.profile);
    changed.launch.profile.model = QStringLiteral("other-model");
    // The constructor took the grant's fingerprint from the old model, so it is renewed to match
    // the changed profile.
    changed.launch.grant.modelFingerprint = changed.launch.profile.fingerprint();
    EXPECT_EQ(changed.run(), true);
    EXPECT_EQ(changed.probes, 1);
}

TEST(AIOpsToolConnectionCheck, grantsWithoutAutomaticReads)
{
    // No automatic reads and no authorised grant: no reads, no probe.
    CheckWorld none;
    none.launch.wantsDeviceReads = false;
    EXPECT_EQ(none.run(), false);
    EXPECT_EQ(none.probes, 0);

    // An authorised grant reads without any tool check.
    CheckWorld authorised;
    authorised.launch.wantsDeviceReads = false;
    authorised.launch.hasAuthorizedGrant = true;
    // This line is the only difference in setup from the revoked case below, where the store lacks
    // the grant and the run throws.
    authorised.grants.store(authorised.launch.grant);
    EXPECT_EQ(authorised.run(), true);
    EXPECT_EQ(authorised.probes, 0);
    // The test put the grant in the store directly; activated is set only through the
    // activateGrant callback.
    EXPECT_FALSE(authorised.activated);

    // A grant revoked after sending fails before the model is asked.
    CheckWorld revoked;
    revoked.launch.wantsDeviceReads = false;
    revoked.launch.hasAuthorizedGrant = true;
    EXPECT_THROW(revoked.run(), AIDeviceScopeError);
}

TEST(AIOpsToolConnectionCheck, stopsAndCancellation)
{
    // A turn that has been replaced must leave no trace: no result, nothing recorded and the
    // notice as it was.
    CheckWorld replaced;
    replaced.current = false;
    EXPECT_EQ(replaced.run(), std::nullopt);
    EXPECT_FALSE(replaced.recorded);
    EXPECT_EQ(replaced.notice, aiTurnNotice::verifyingTools());

    // Unlike the probe error in probeOutcomes, which becomes false with a failure notice, a
    // cancellation passes through to the caller and leaves the notice alone.
    CheckWorld cancelledProbe;
    cancelledProbe.probe = Probe::cancelled;
    EXPECT_THROW(cancelledProbe.run(), CancellationError);
    EXPECT_EQ(cancelledProbe.notice, aiTurnNotice::verifyingTools());

    // The probe itself would succeed here; the host's cancelled flag alone must end the run before
    // a verification is recorded.
    CheckWorld cancelledTurn;
    cancelledTurn.cancelled = true;
    EXPECT_THROW(cancelledTurn.run(), CancellationError);
    EXPECT_FALSE(cancelledTurn.recorded);
}

} // namespace
} // namespace tw
