// A key rotation of a vault with 10 members through the key manager, with
// the vault's membership log as small as its members need beside a log of
// 1,000 admissions and revocations, and the verification of such a log at a
// refresh.
//
// Each turn builds a vault of 10 devices on the in-memory vault service of
// the key manager's tests (tests/cloud/vault/keymanager: the service checks
// every approval and plan with the vault's own code, the keys are kept in
// memory): device 1 creates it and admits the nine others by the code
// comparison, which writes 10 entries of the log (its own admission and
// theirs). For the large log, device 1 then lets in and revokes 495 more
// devices the service does not list any more (990 entries more, 1,000 in
// all). Device 2 rotates: a computer that made none of the entries it
// relies on, started afresh so that nothing is verified yet in its run.
//
// The service hands out the log as the account service does: in pages no
// larger than one control answer (131,072 bytes of JSON, about 130
// entries), each read from its JSON form on the UI thread as the control
// client reads it (the pages' texts are written beforehand, as the service
// would have them).
//
// Timed on device 2:
//   first refresh  the refresh that verifies the whole log (for the large
//                  log: 1,000 entries), with the pages read from JSON;
//                  beside it the longest stretch the UI thread went without
//                  turning its event loop meanwhile (UIStallProbe), the
//                  stall a user would feel; its
//                  verification steps are timed on their own as well: the
//                  entries read from their JSON form, and the chain and
//                  signatures checked (VaultMemberLog::extend), each also
//                  as processor time of all the process's threads, which a
//                  loaded machine does not inflate as it does wall time;
//   later refresh  a refresh with one new entry: only that one is read and
//                  verified (the entries the service is asked for are
//                  counted);
//   after restart  the first refresh of a new run: the entries up to the
//                  place the keys pinned are read again, only their chain
//                  checked;
//   rotation       reviewRotation, prepareRotation and finishRotation (kit
//                  confirmed) after the refresh.
// Targets: the rotation with 1,000 entries at most 1.2x the same rotation
// with 10 (medians of alternating turns in one run); the first refresh of
// 1,000 entries, with reading them from JSON, at most 50 ms, and the
// longest UI-thread stall during it at most 16 ms (one frame); a later
// refresh reads only the new entry.
//
// Prints the figures beside their targets with met or MISSED; exits with
// status 1 when one is missed.

#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultMemberLog.h"
#include "foundation/Async.h"
#include "foundation/StrictJson.h"
#include "../support/BenchFigures.h"
#include "../support/ProcessCPU.h"
#include "../support/UIStallProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace tw;
using namespace tw::test::keymanager;

constexpr int kMembers = 10;
constexpr int kRecords = 1000;
constexpr int kTurns = 15;
constexpr double kRatioLimit = 1.2;
constexpr double kFirstRefreshLimitMs = 50;
constexpr double kStallLimitMs = 16;
// The largest control answer the program reads.
constexpr qsizetype kAnswerBytes = 131072;

struct Turn {
    double firstRefresh = 0;
    UIStallProbe::Stall stall;
    double decode = 0;
    double verify = 0;
    // Processor time of the two steps (all threads of the process).
    double decodeCPU = 0;
    double verifyCPU = 0;
    double firstRefreshCPU = 0;
    double laterRefresh = 0;
    bool laterReadOnlyNew = false;
    double restartRefresh = 0;
    double rotation = 0;
};

// One vault with its devices, refreshed and ready to rotate.
struct Prepared {
    std::int64_t now = startClock;
    std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
    std::vector<Device> devices;
    Turn turn;
};

double msSince(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// The longest the UI thread went without turning its event loop while it
// waited for `start`'s task (from the call to the task's end), with the
// thread's own processor time in that gap and the time it waited for a
// processor (a loaded machine inflates the gap, not the work).
template <class Start>
UIStallProbe::Stall watchedStall(Start start)
{
    auto probe = std::make_unique<UIStallProbe>(UIStallProbe::Breakdown::on);
    probe->start();
    tw::waitFor(start());
    probe->stop();
    return probe->largestStall();
}

// The service's pages of the log: each entry's JSON text written once (the
// service's work), a page as many entries as fit one answer, read from JSON
// as the control client reads it.
class PagedService {
public:
    explicit PagedService(const std::vector<VaultMemberRecord>& records)
    {
        for (const VaultMemberRecord& record : records)
            texts_[record.sequence] = sjson::writeCanonical(record.toJson(), sjson::Slash::raw);
    }
    void shape(std::vector<VaultMemberRecord>& page) const
    {
        QByteArray document("[");
        std::size_t count = 0;
        for (const VaultMemberRecord& record : page) {
            const auto text = texts_.find(record.sequence);
            const QByteArray& entry =
                text != texts_.end() ? text->second : sjson::writeCanonical(record.toJson(), sjson::Slash::raw);
            if (count > 0 && document.size() + 1 + entry.size() + 1 > kAnswerBytes)
                break;
            if (count > 0)
                document += ',';
            document += entry;
            ++count;
        }
        document += ']';
        const sjson::Value parsed = sjson::parse(document);
        std::vector<VaultMemberRecord> read;
        read.reserve(count);
        for (const sjson::Value& item : *parsed.asArray())
            read.push_back(VaultMemberRecord::fromJson(item));
        page = std::move(read);
    }

private:
    std::map<std::uint64_t, QByteArray> texts_;
};

// Entries by `signer` that let in and revoke devices of no listing, until
// the log holds `total`.
void fillLog(FakeVault& vault, const Device& signer, std::size_t total, std::int64_t now)
{
    const std::optional<VaultLocalKeys> keys = signer.store->stored(signer.session.deviceID);
    const VaultRootKey* root = keys ? keys->root(keys->highestEpoch) : nullptr;
    if (!root)
        throw std::runtime_error("the signer holds no root key");
    const Ed25519PrivateKey authorization = VaultCrypto::authorizationKey(*root, vaultScope());
    std::vector<VaultMemberRecord> added;
    QByteArray previous = vault.records.back().digest();
    for (std::size_t i = 0; vault.records.size() + added.size() < total; ++i) {
        const VaultMemberRecord::Subject gone{QStringLiteral("device-gone-%1").arg(i / 2),
                                              QByteArray(32, char(0x40 + i % 7)), QByteArray(32, char(0x50 + i % 5))};
        const auto kind = i % 2 == 0 ? VaultMemberRecord::Kind::admission : VaultMemberRecord::Kind::revocation;
        added.push_back(VaultMemberRecord::make(kind, vaultScope(), vault.records.size() + added.size(), previous,
                                                root->keyEpoch(), signer.recordSigner(), gone, now, authorization));
        previous = added.back().digest();
    }
    vault.keep(added);
}

std::unique_ptr<Prepared> prepareTurn(bool large)
{
    auto prepared = std::make_unique<Prepared>();
    std::int64_t& now = prepared->now;
    const VaultKeyManager::Clock clock = [&now] { return now; };
    const std::shared_ptr<FakeVault>& vault = prepared->vault;
    vault->clock = clock;
    std::vector<Device>& devices = prepared->devices;
    devices.reserve(kMembers);
    for (int i = 0; i < kMembers; ++i)
        devices.push_back(makeDevice(vault, QStringLiteral("device-%1").arg(i + 1), clock));
    createVault(devices.front());
    for (int i = 1; i < kMembers; ++i)
        unlockThrough(devices[std::size_t(i)], devices.front());
    if (vault->records.size() != std::size_t(kMembers))
        throw std::runtime_error("the members' admissions are not in the log");
    if (large)
        fillLog(*vault, devices.front(), kRecords, now);
    Device& rotating = devices[1];
    rotating.restart(clock);

    Turn& turn = prepared->turn;
    const auto paged = std::make_shared<PagedService>(vault->records);
    rotating.control->shapeRecords = [paged](std::vector<VaultMemberRecord>& page) { paged->shape(page); };
    QElapsedTimer timer;
    double cpu = bench::ownCPUSeconds();
    timer.start();
    turn.stall = watchedStall([&rotating] { return rotating.keys().refresh(); });
    turn.firstRefresh = msSince(timer);
    turn.firstRefreshCPU = 1000 * (bench::ownCPUSeconds() - cpu);
    rotating.control->shapeRecords = nullptr;
    if (rotating.keys().verifiedMemberRecords() != vault->records.size())
        throw std::runtime_error("the refresh did not verify the whole log");

    // The refresh's verification on its own: the entries from their JSON
    // form, then the chain and the signatures.
    sjson::Array values;
    for (const VaultMemberRecord& record : vault->records)
        values.push_back(record.toJson());
    const QByteArray document = sjson::writeCanonical(sjson::Value::array(std::move(values)), sjson::Slash::raw);
    cpu = bench::ownCPUSeconds();
    timer.restart();
    const sjson::Value parsed = sjson::parse(document);
    std::vector<VaultMemberRecord> read;
    for (const sjson::Value& item : *parsed.asArray())
        read.push_back(VaultMemberRecord::fromJson(item));
    turn.decode = msSince(timer);
    turn.decodeCPU = 1000 * (bench::ownCPUSeconds() - cpu);
    const std::optional<VaultLocalKeys> keys = rotating.store->stored(rotating.session.deviceID);
    const QByteArray anchor = *keys->pinnedAnchor;
    cpu = bench::ownCPUSeconds();
    timer.restart();
    VaultMemberLog log(vaultScope());
    log.extend(read, keys->highestEpoch, [anchor](std::uint64_t) { return std::optional<QByteArray>(anchor); });
    turn.verify = msSince(timer);
    turn.verifyCPU = 1000 * (bench::ownCPUSeconds() - cpu);

    // One entry more (device 1 confirms device 3 again): a later refresh
    // reads only it.
    std::optional<std::uint64_t> from;
    rotating.control->shapeRecords = [&from](std::vector<VaultMemberRecord>& page) {
        from = page.empty() ? std::uint64_t(0) : page.front().sequence;
    };
    const std::uint64_t before = vault->records.size();
    tw::waitFor(devices.front().keys().confirmMember("device-3", *devices[2].keys().memberCode()));
    timer.restart();
    tw::waitFor(rotating.keys().refresh());
    turn.laterRefresh = msSince(timer);
    turn.laterReadOnlyNew = from && *from == before && rotating.keys().verifiedMemberRecords() == before + 1;
    rotating.control->shapeRecords = nullptr;

    // After a restart: the entries up to the place pinned are read again,
    // their signatures not checked again.
    rotating.restart(clock);
    timer.restart();
    tw::waitFor(rotating.keys().refresh());
    turn.restartRefresh = msSince(timer);
    return prepared;
}

// The rotation on device 2 of a prepared vault.
void rotate(Prepared& prepared)
{
    Device& rotating = prepared.devices[1];
    QElapsedTimer timer;
    timer.start();
    const std::vector<VaultRotationCandidate> members = tw::waitFor(rotating.keys().reviewRotation());
    const VaultEpochPlan plan = tw::waitFor(rotating.keys().prepareRotation({}));
    rotating.keys().markRecoveryKitPresented(plan.recovery);
    tw::waitFor(rotating.keys().finishRotation(true));
    prepared.turn.rotation = msSince(timer);
    if (members.size() != std::size_t(kMembers) || plan.packages.size() != kMembers)
        throw std::runtime_error("the plan does not reach every member");
    if (prepared.vault->records.back().kind != VaultMemberRecord::Kind::rotation)
        throw std::runtime_error("the move is not in the log");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench::Figures small;
    bench::Figures large;
    bench::Figures first;
    bench::Figures stall;
    bench::Figures stallCPU;
    bench::Figures stallDelay;
    bench::Figures firstSmall;
    bench::Figures decode;
    bench::Figures verify;
    bench::Figures decodeCPU;
    bench::Figures verifyCPU;
    bench::Figures firstCPU;
    bench::Figures later;
    bench::Figures restarted;
    bool onlyNew = true;
    try {
        for (int i = -1; i < kTurns; ++i) {
            // Both vaults are made first; their rotations then run back to
            // back, in turns of either order. The first turn warms up.
            const std::unique_ptr<Prepared> lightVault = prepareTurn(false);
            const std::unique_ptr<Prepared> heavyVault = prepareTurn(true);
            if (i % 2 == 0) {
                rotate(*lightVault);
                rotate(*heavyVault);
            } else {
                rotate(*heavyVault);
                rotate(*lightVault);
            }
            if (i < 0)
                continue;
            const Turn& light = lightVault->turn;
            const Turn& heavy = heavyVault->turn;
            small.add(light.rotation);
            firstSmall.add(light.firstRefresh);
            large.add(heavy.rotation);
            first.add(heavy.firstRefresh);
            stall.add(heavy.stall.wallMs);
            stallCPU.add(heavy.stall.ownCpuMs);
            stallDelay.add(heavy.stall.runDelayMs);
            decode.add(heavy.decode);
            verify.add(heavy.verify);
            decodeCPU.add(heavy.decodeCPU);
            verifyCPU.add(heavy.verifyCPU);
            firstCPU.add(heavy.firstRefreshCPU);
            later.add(heavy.laterRefresh);
            restarted.add(heavy.restartRefresh);
            onlyNew = onlyNew && light.laterReadOnlyNew && heavy.laterReadOnlyNew;
        }
    } catch (const std::exception& failure) {
        std::printf("the rotation failed: %s: MISSED\n", failure.what());
        return 1;
    }
    const double ratio = small.median() > 0 ? large.median() / small.median() : 0;
    const bool ratioMet = small.median() > 0 && ratio <= kRatioLimit;
    const bool firstMet = first.median() <= kFirstRefreshLimitMs;
    const bool stallMet = stall.median() <= kStallLimitMs;
    std::printf("key rotation of a vault with %d members through the key manager (in-memory service and keys), "
                "medians of %d turns, the two rotations back to back in alternating order\n",
                kMembers, kTurns);
    std::printf("  rotation, log of %d entries    %7.2f ms (min %.2f, max %.2f)\n", kMembers, small.median(),
                small.min(), small.max());
    std::printf("  rotation, log of %d entries  %7.2f ms (min %.2f, max %.2f)\n", kRecords, large.median(),
                large.min(), large.max());
    std::printf("  ratio %.2fx, target at most %.1fx: %s\n", ratio, kRatioLimit, ratioMet ? "met" : "MISSED");
    std::printf("first refresh verifying %d entries, with reading them from JSON in pages of one answer: %.2f ms "
                "(min %.2f, max %.2f), target at most %.0f ms: %s\n",
                kRecords, first.median(), first.min(), first.max(), kFirstRefreshLimitMs, firstMet ? "met" : "MISSED");
    std::printf("  longest UI-thread stall during it %.2f ms (min %.2f, max %.2f), target at most %.0f ms: %s\n",
                stall.median(), stall.min(), stall.max(), kStallLimitMs, stallMet ? "met" : "MISSED");
    std::printf("  in that gap the UI thread ran %.2f ms and waited %.2f ms for a processor\n", stallCPU.median(),
                stallDelay.median());
    std::printf("  steps: read from JSON %.2f ms, chain and signatures %.2f ms; the refresh with %d entries %.2f ms\n",
                decode.median(), verify.median(), kMembers, firstSmall.median());
    std::printf("  processor time (all threads): %.2f ms in all, read from JSON %.2f ms, chain and signatures %.2f ms "
                "(%u processors)\n",
                firstCPU.median(), decodeCPU.median(), verifyCPU.median(), std::thread::hardware_concurrency());
    std::printf("later refresh with one new entry: %.2f ms, only the new entry read and verified: %s\n",
                later.median(), onlyNew ? "met" : "MISSED");
    std::printf("  first refresh after a restart (%d entries verified before): %.2f ms\n", kRecords + 1,
                restarted.median());
    return ratioMet && firstMet && stallMet && onlyNew ? 0 : 1;
}
