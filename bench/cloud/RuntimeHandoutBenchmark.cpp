// One-shot hand-outs of a bound secret through the runtime registry: 10,000
// cycles of begin, a model proof (its configuration digest included), the
// two read steps, the input, consumeInto and finish, on the boot clock.
//
// Figures: (a) one hand-out's time, median and 99th percentile over the
// cycles; (b) how long the registry's lock is held, at the 99th percentile
// over every hold of every cycle. The lock's holds are timed inside the
// registry with a steady clock (the registry's source is compiled into this
// program with its lock probe on; the program's own copy stands in for the
// library's). Targets: a hand-out at most 2 ms (99th percentile), the lock
// held at most 50 µs (99th percentile). Prints every figure beside its
// target with met or MISSED; exits with status 1 when one is missed.

#include "../support/BenchFigures.h"
#include "cloud/bindings/CloudBindingDigests.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/vault/VaultPayloadRecords.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using namespace tw;
using Clock = std::chrono::steady_clock;

constexpr int cycles = 10'000;
constexpr int warmup = 200;
constexpr double handoutTargetMicroseconds = 2000;
constexpr double lockTargetMicroseconds = 50;

std::vector<std::uint64_t>* lockHolds = nullptr;
volatile std::size_t sink = 0;

using bench::percentile;

bool report(const char* name, double value, double target)
{
    const bool met = value <= target;
    std::printf("%-44s %10.2f us   target <= %8.2f us   %s\n", name, value, target, met ? "met" : "MISSED");
    return met;
}

} // namespace

void twRuntimeRegistryLockHeld(std::uint64_t nanoseconds)
{
    if (lockHolds)
        lockHolds->push_back(nanoseconds);
}

int main()
{
    VaultModelProfilePayload model;
    model.id = "0d6f7e1a-3b0c-4c1e-9a55-5f9a3c2b1e00";
    model.name = "Primary";
    model.provider = "openai";
    model.endpoint = "https://models.example.net/v1";
    model.model = "gpt-bench";
    model.protocolName = "openAIChatCompletions";
    const QString digest = cloudConfigDigest(&model, nullptr);
    const QByteArray secret(64, 'k');
    const QUuid token = QUuid::createUuid();
    const auto registry = DesktopCloudRuntimeRegistry::make();

    std::vector<std::uint64_t> holds;
    holds.reserve(std::size_t(cycles + warmup) * 8);
    std::vector<double> handouts;
    handouts.reserve(cycles);
    std::array<char, 256> buffer{};

    using Phase = DesktopCloudRuntimeRegistry::Phase;
    for (int i = 0; i < warmup + cycles; ++i) {
        if (i == warmup)
            lockHolds = &holds;
        const auto start = Clock::now();
        const auto attempt = registry->beginAttempt(token, registry->epoch(),
                                                    DesktopCloudRuntimeDestination::model(digest), QUuid::createUuid());
        DesktopCloudRuntimeAttemptGuard guard(attempt);
        const auto proof = DesktopCloudRuntimePeerProof::model(attempt, model);
        registry->advanceAttempt(*attempt, Phase::fresh, Phase::reading, *proof, {});
        registry->advanceAttempt(*attempt, Phase::reading, Phase::input, *proof, {});
        const auto input = DesktopCloudRuntimeInput::make(secret, attempt, proof);
        sink = sink + input->consumeInto(*attempt, buffer);
        guard.finish();
        const auto elapsed = Clock::now() - start;
        if (i >= warmup)
            handouts.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    }
    lockHolds = nullptr;

    std::vector<double> holdMicroseconds;
    holdMicroseconds.reserve(holds.size());
    for (const std::uint64_t nanoseconds : holds)
        holdMicroseconds.push_back(double(nanoseconds) / 1000.0);

    std::printf("runtime hand-out: %d cycles, %zu holds of the registry's lock\n", cycles, holds.size());
    std::printf("%-44s %10.2f us\n", "hand-out, median", percentile(handouts, 0.5));
    bool met = report("hand-out, 99th percentile", percentile(handouts, 0.99), handoutTargetMicroseconds);
    std::printf("%-44s %10.2f us\n", "registry lock held, median", percentile(holdMicroseconds, 0.5));
    met = report("registry lock held, 99th percentile", percentile(holdMicroseconds, 0.99), lockTargetMicroseconds) && met;
    std::printf("%-44s %10.2f us\n", "registry lock held, longest", percentile(holdMicroseconds, 1.0));
    return met ? 0 : 1;
}
