// A runtime hand-out through the account's data session: a model profile's
// API key published into a private GNOME keyring (tests/support/
// KeyringFixture), then, per cycle, the binding's beginAttempt, readInput
// (the entry resolved again against the binding's index and a real
// replica, then the manifest in force and the key read from the keyring)
// and consumeInto, and the attempt's finish. The vault session runs over
// the key manager tests' in-memory vault service.
//
// Figures: one hand-out's time, median and 99th percentile over the cycles
// (target: median at most 2 ms), with the steps it is made of: each call
// timed inside the cycle, and what readInput does timed alone in the same
// state (the data session's frame around an empty body, the replica's step
// of the resolution, the keyring read of the manifest and the key on a
// worker as the data session makes it), and the UI thread's own processor
// time per hand-out against the time it waited. Beside it a whole
// resolution (runtimeBinding) and the paged metadata snapshot. Prints each
// figure with met or MISSED; exits with status 1 when the target is
// missed.

#include "../support/BenchFigures.h"
#include "../support/ProcessCPU.h"
#include "cloud/CloudReplicaLease.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/bindings/DesktopCloudPreparedBindings.h"
#include "cloud/bindings/DesktopCloudRuntimeIndex.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "cloud/data/DesktopCloudRuntimeBinding.h"
#include "cloud/data/DesktopCloudRuntimeMetadata.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/vault/VaultKeyManager.h"
#include "cloud/vault/keymanager/KeyManagerTestKit.h"
#include "foundation/Async.h"
#include "foundation/SecretServiceStore.h"
#include "support/KeyringFixture.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace {

using namespace tw;
using SteadyClock = std::chrono::steady_clock;

constexpr int kCycles = 300;
constexpr int kWarmup = 20;
constexpr double kTargetMs = 2.0;

using bench::percentile;

double msSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

VaultModelProfilePayload profile()
{
    VaultModelProfilePayload m;
    m.id = "5a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
    m.name = "bench model";
    m.provider = "openai";
    m.endpoint = "https://api.example/v1";
    m.model = "gpt";
    m.protocolName = "openAIChatCompletions";
    m.credentialID = "7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
    return m;
}

int runBench()
{
    const std::int64_t now = test::keymanager::startClock;
    auto vaultService = std::make_shared<test::keymanager::FakeVault>();
    VaultKeyManager::Clock clock = [now] { return now; };
    vaultService->clock = clock;
    test::keymanager::Device device = test::keymanager::makeDevice(vaultService, QStringLiteral("bench-device"), clock);
    auto manager = std::shared_ptr<VaultKeyManager>(std::move(device.manager));
    auto vault = std::make_shared<DesktopVaultSession>(device.session, device.store, device.control, manager,
                                                       []() -> QCoro::Task<void> { co_return; });
    waitFor(vault->createVault());
    waitFor(vault->pendingRecoveryKit());
    waitFor(vault->confirmRecoveryBackup(true));
    const VaultScope scope = waitFor(vault->unlockedScope());

    QTemporaryDir folder;
    auto lease = std::make_shared<CloudReplicaLease>(scope);
    auto replica = waitFor(CloudReplicaActor::open(scope, folder.path(), lease));
    const VaultModelProfilePayload model = profile();
    {
        auto root = std::make_shared<VaultRootKey>(manager->currentRootKey());
        auto step = [root, model](SQLiteCloudReplicaStore& store) {
            store.apply(CloudLocalEdit::put(VaultPayload(model), root->duplicate()));
            store.apply(CloudLocalEdit::put(
                VaultPayload(VaultCredentialPayload::make(*model.credentialID, model.id, VaultCredentialType::apiKey,
                                                          model.bindingFingerprint(),
                                                          VaultSecretBytes::copyOf(QByteArray("sk-bench-key")))),
                root->duplicate()));
        };
        waitFor(replica->run(std::move(step)));
    }

    auto secrets = std::make_shared<SecretServiceStore>();
    auto bindings = std::make_shared<DesktopCloudBindingStore>(std::make_shared<SecretStoreKeychainAccess>(secrets));
    DesktopCloudDataSession::Parts parts;
    parts.owner = vault;
    parts.session = device.session;
    parts.manager = manager;
    parts.store = replica;
    parts.lease = lease;
    parts.authorize = []() -> QCoro::Task<void> { co_return; };
    parts.bindingStore = bindings;
    parts.runtimeRegistry = DesktopCloudRuntimeRegistry::make();
    auto data = std::make_shared<DesktopCloudDataSession>(std::move(parts));
    vault->adoptDataSession(data);

    const std::set<VaultModelProtocol> protocols{VaultModelProtocol::openAIChatCompletions};
    const QUuid publication = waitFor(data->publishBindings(protocols)).id();
    const auto binding =
        waitFor(data->runtimeBinding(publication, DesktopCloudRuntimeBindingKind::model, QString::fromStdString(model.id),
                                     protocols));

    // Each cycle's calls timed one by one, and the UI thread's processor
    // time over the counted cycles.
    std::vector<double> handouts, begins, readInputs, consumes, finishes;
    std::array<char, 64> buffer{};
    double threadCPU = 0;
    for (int cycle = 0; cycle < kWarmup + kCycles; ++cycle) {
        const double cpuBefore = bench::threadCPUSeconds();
        const auto start = SteadyClock::now();
        const auto attempt = binding->beginAttempt(QUuid::createUuid());
        DesktopCloudRuntimeAttemptGuard guard(attempt);
        const auto begun = SteadyClock::now();
        const auto input = waitFor(binding->readInput(attempt, DesktopCloudRuntimePeerProof::model(attempt, model)));
        const auto read = SteadyClock::now();
        const std::size_t length = input->consumeInto(*attempt, buffer);
        const auto consumed = SteadyClock::now();
        guard.finish();
        const auto finished = SteadyClock::now();
        const double cpu = bench::threadCPUSeconds() - cpuBefore;
        if (length != 12)
            throw std::runtime_error("the hand-out gave another key");
        if (cycle < kWarmup)
            continue;
        const auto ms = [](SteadyClock::time_point from, SteadyClock::time_point to) {
            return std::chrono::duration<double, std::milli>(to - from).count();
        };
        handouts.push_back(ms(start, finished));
        begins.push_back(ms(start, begun));
        readInputs.push_back(ms(begun, read));
        consumes.push_back(ms(read, consumed));
        finishes.push_back(ms(consumed, finished));
        threadCPU += cpu;
    }
    buffer.fill(0);

    // What readInput is made of, each timed alone. The frame: the data
    // session's guard around a body that does nothing.
    std::vector<double> frames;
    for (int cycle = 0; cycle < kWarmup + kCycles; ++cycle) {
        const auto start = SteadyClock::now();
        DesktopCloudDataSession::Body<int> empty = [](std::stop_token) -> QCoro::Task<int> { co_return 0; };
        (void)waitFor(data->guarded<int>(std::move(empty), {}));
        if (cycle >= kWarmup)
            frames.push_back(msSince(start));
    }
    // The replica's step of a resolution: the metadata snapshot and the
    // bound profile's payload in one step on the replica's thread.
    std::vector<double> replicaSteps;
    const DesktopCloudRuntimeMetadata metadata(replica, [] {});
    {
        const std::shared_ptr<const VaultRootKeys> roots = data->rootKeys();
        const QString profileID = QString::fromStdString(model.id).toLower();
        for (int cycle = 0; cycle < kWarmup + kCycles; ++cycle) {
            const auto start = SteadyClock::now();
            const auto view = waitFor(metadata.snapshotWithPayload(VaultObjectKind::modelProfile, profileID, roots));
            if (cycle >= kWarmup)
                replicaSteps.push_back(msSince(start));
            if (!view.payload)
                throw std::runtime_error("the replica's step found no profile");
        }
    }
    // The keyring read of one hand-out, on a worker under the binding lock
    // as the data session makes it (the manifest and the key in one
    // request).
    const QString scopeKey = data->bindingScopeKey();
    const auto index = std::make_shared<const DesktopCloudRuntimeIndex>([&] {
        std::lock_guard guard(DesktopCloudBindingStore::bindingLock());
        return bindings->runtimeIndex(scopeKey, publication);
    }());
    std::vector<double> reads;
    for (int cycle = 0; cycle < kWarmup + kCycles; ++cycle) {
        const auto start = SteadyClock::now();
        auto readKey = [bindings, index] {
            std::lock_guard guard(DesktopCloudBindingStore::bindingLock());
            QByteArray key = bindings->readCredential(*index, index->entries.front());
            const qsizetype size = key.size();
            key.fill('\0');
            return size;
        };
        if (waitFor(runOnWorker(std::move(readKey))) != 12)
            throw std::runtime_error("the keyring gave another key");
        if (cycle >= kWarmup)
            reads.push_back(msSince(start));
    }

    // The paged metadata snapshot (a store call per page, checks between).
    std::vector<double> snapshots;
    for (int cycle = 0; cycle < kWarmup + kCycles; ++cycle) {
        const auto start = SteadyClock::now();
        (void)waitFor(metadata.snapshot());
        if (cycle >= kWarmup)
            snapshots.push_back(msSince(start));
    }
    // A whole resolution in the data session's frame (runtimeBinding): the
    // index read from the keyring before and after the replica's step.
    std::vector<double> resolutions;
    for (int cycle = 0; cycle < kWarmup + kCycles / 3; ++cycle) {
        const auto start = SteadyClock::now();
        (void)waitFor(data->runtimeBinding(publication, DesktopCloudRuntimeBindingKind::model,
                                           QString::fromStdString(model.id), protocols));
        if (cycle >= kWarmup)
            resolutions.push_back(msSince(start));
    }

    data->deactivate();
    waitFor(data->closed());
    vault->stop();

    const double median = percentile(handouts, 0.5);
    const double p99 = percentile(handouts, 0.99);
    const double readMedian = percentile(reads, 0.5);
    const double replicaMedian = percentile(replicaSteps, 0.5);
    const double frameMedian = percentile(frames, 0.5);
    const double inputMedian = percentile(readInputs, 0.5);
    const double cpuPerHandout = 1000.0 * threadCPU / double(handouts.size());
    const bool met = median <= kTargetMs;
    std::printf("runtime hand-out through the data session (beginAttempt, readInput, consumeInto, finish), real "
                "replica, private GNOME keyring, %d cycles after %d not counted\n",
                kCycles, kWarmup);
    std::printf("  hand-out            median %7.3f ms, p99 %7.3f ms, target median at most %.1f ms: %s\n", median,
                p99, kTargetMs, met ? "met" : "MISSED");
    std::printf("  steps: beginAttempt %.3f ms, readInput %.3f ms, consumeInto %.3f ms, finish %.3f ms\n",
                percentile(begins, 0.5), inputMedian, percentile(consumes, 0.5), percentile(finishes, 0.5));
    std::printf("  readInput alone:    the frame %.3f ms, the replica's step (snapshot and payload) %.3f ms, the "
                "keyring read on a worker %.3f ms, the rest %.3f ms\n",
                frameMedian, replicaMedian, readMedian,
                std::max(0.0, inputMedian - frameMedian - replicaMedian - readMedian));
    std::printf("  its keyring read    median %7.3f ms (the manifest and the key): %.0f%% of the hand-out%s\n", readMedian,
                median > 0 ? 100.0 * readMedian / median : 0.0,
                readMedian > median / 2 ? ", the keyring dominates" : "");
    std::printf("  UI thread           %.3f ms of processor time per hand-out, %.3f ms waiting\n", cpuPerHandout,
                std::max(0.0, median - cpuPerHandout));
    std::printf("  a resolution        median %7.3f ms (runtimeBinding: the index before and after the replica's "
                "step, in the frame)\n",
                percentile(resolutions, 0.5));
    std::printf("  a paged metadata snapshot median %7.3f ms\n", percentile(snapshots, 0.5));
    std::printf("%s\n", met ? "targets met" : "targets missed");
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    test::KeyringFixture keyring;
    if (auto missing = keyring.start()) {
        std::printf("the keyring did not start: %s: MISSED\n", qPrintable(*missing));
        return 1;
    }
    try {
        return runBench();
    } catch (const std::exception& error) {
        std::printf("the hand-out failed: %s: MISSED\n", error.what());
        return 1;
    }
}
