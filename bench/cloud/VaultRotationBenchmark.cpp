// A key rotation of a vault with 10 members through the key manager, beside
// what the same rotation cost before members had to be vouched for by the
// vault's own statements.
//
// Each turn builds a vault of 10 devices on the in-memory vault service of
// the key manager's tests (tests/cloud/vault/keymanager: the service checks
// every approval and plan with the vault's own code, the keys are kept in
// memory): device 1 creates it and admits the nine others by the code
// comparison, the service then asks for a rotation. Device 2 rotates: a
// computer that made none of the statements it relies on. The window's
// refresh that shows the rotation as due reads the members as the vault
// vouches for them (memberStandings, the first check of every statement's
// signature in this run); it is timed on its own ("statements checked at
// the refresh"), as every refresh of an unlocked vault makes it. Timed
// then, on device 2:
//   review   the members as the next epoch treats them (reviewRotation:
//            the state read again, statements already checked this run)
//   prepare  prepareRotation, finish finishRotation (kit confirmed), which
//            now ends by signing the recipients' statements of the new epoch
//            and handing them to the service.
// The rotation as it ran before membership statements is prepare and
// finish less that last step; the step is timed on its own on the same
// vault right after (the ten statements made with the new root key, one
// publication), so that "before" = prepare + finish - publication and "now" =
// review + prepare + finish.
// Target: now at most 1.2x before (medians of the turns).
//
// Prints both figures beside the target with met or MISSED; exits with
// status 1 when it is missed.

#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "foundation/Async.h"
#include "../support/BenchFigures.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

namespace {

using namespace tw;
using namespace tw::test::keymanager;

constexpr int kMembers = 10;
constexpr int kTurns = 25;
constexpr double kRatioLimit = 1.2;

struct Turn {
    double check = 0;
    double review = 0;
    double prepare = 0;
    double finish = 0;
    double publication = 0;
};

double msSince(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

Turn runTurn()
{
    std::int64_t now = startClock;
    const VaultKeyManager::Clock clock = [&now] { return now; };
    auto vault = std::make_shared<FakeVault>();
    vault->clock = clock;
    std::vector<Device> devices;
    devices.reserve(kMembers);
    for (int i = 0; i < kMembers; ++i)
        devices.push_back(makeDevice(vault, QStringLiteral("device-%1").arg(i + 1), clock));
    createVault(devices.front());
    for (int i = 1; i < kMembers; ++i)
        unlockThrough(devices[std::size_t(i)], devices.front());
    for (Device& member : devices)
        tw::waitFor(member.keys().refresh());
    vault->requireRotation();
    Device& rotating = devices[1];
    tw::waitFor(rotating.keys().refresh());

    Turn turn;
    QElapsedTimer timer;
    const VaultControlState shown = *vault->state;
    timer.start();
    const std::vector<VaultRotationCandidate> standings = rotating.keys().memberStandings(shown);
    turn.check = msSince(timer);
    for (const VaultRotationCandidate& member : standings)
        if (member.standing != VaultRotationCandidate::Standing::recipient)
            throw std::runtime_error("a member is not vouched for");

    timer.restart();
    const std::vector<VaultRotationCandidate> members = tw::waitFor(rotating.keys().reviewRotation());
    turn.review = msSince(timer);
    if (members.size() != std::size_t(kMembers))
        throw std::runtime_error("the review lists another number of members");

    timer.restart();
    const VaultEpochPlan plan = tw::waitFor(rotating.keys().prepareRotation({}));
    turn.prepare = msSince(timer);
    if (plan.packages.size() != kMembers)
        throw std::runtime_error("the plan does not reach every member");
    rotating.keys().markRecoveryKitPresented(plan.recovery);

    timer.restart();
    tw::waitFor(rotating.keys().finishRotation(true));
    turn.finish = msSince(timer);
    qsizetype published = 0;
    for (const VaultMemberStatement& statement : vault->state->memberStatements)
        published += statement.keyEpoch == plan.nextEpoch ? 1 : 0;
    if (published != kMembers)
        throw std::runtime_error("the new epoch's statements were not handed over");

    // The finish's last step again, on its own: the statements of the new
    // epoch made with its root key and handed to the service.
    const VaultRootKey next = rotating.keys().rootKey(plan.nextEpoch);
    timer.restart();
    const Ed25519PrivateKey nextKey = VaultCrypto::authorizationKey(next, plan.scope);
    QList<VaultMemberStatement> statements;
    for (const VaultApproval& package : plan.packages)
        statements.append(VaultMemberStatement::make(plan.scope, package.request.recipientDeviceID,
                                                     package.request.installationPublicKey,
                                                     package.request.wrappingPublicKey, nextKey, plan.nextEpoch));
    tw::waitFor(rotating.control->publishMemberStatements(plan.scope, statements, {}));
    turn.publication = msSince(timer);
    return turn;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench::Figures before;
    bench::Figures now;
    bench::Figures review;
    bench::Figures publication;
    bench::Figures check;
    try {
        runTurn(); // warm-up, not counted
        for (int i = 0; i < kTurns; ++i) {
            const Turn turn = runTurn();
            before.add(turn.prepare + turn.finish - turn.publication);
            now.add(turn.review + turn.prepare + turn.finish);
            review.add(turn.review);
            check.add(turn.check);
            publication.add(turn.publication);
        }
    } catch (const std::exception& failure) {
        std::printf("the rotation failed: %s: MISSED\n", failure.what());
        return 1;
    }
    const double ratio = before.median() > 0 ? now.median() / before.median() : 0;
    const bool met = before.median() > 0 && ratio <= kRatioLimit;
    std::printf("key rotation of a vault with %d members through the key manager (in-memory service and keys), "
                "medians of %d turns\n",
                kMembers, kTurns);
    std::printf("  before membership statements %7.2f ms (min %.2f, max %.2f)\n", before.median(), before.min(),
                before.max());
    std::printf("  now                          %7.2f ms (min %.2f, max %.2f): review %.2f ms, statements of the new "
                "epoch %.2f ms\n",
                now.median(), now.min(), now.max(), review.median(), publication.median());
    std::printf("  statements checked at the refresh before (%d members, once per run): %.2f ms\n", kMembers,
                check.median());
    std::printf("  ratio %.2fx, target at most %.1fx: %s\n", ratio, kRatioLimit, met ? "met" : "MISSED");
    return met ? 0 : 1;
}
