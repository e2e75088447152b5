// Publishing 500 credential bindings into a private GNOME keyring on a
// private D-Bus session (tests/support/KeyringFixture) through the binding
// store, as a publication does: beginBatch (the journal), 500 addStaged
// (each an add-only write of the secret), commit (every staged item read
// back, a group at a time, and verified, the switch-over write, the journal's
// removal) and abort; beside writing the same 500 secrets as items of the
// same keyring through SecretServiceStore directly. Alternating turns on a
// worker thread, each on a fresh scope, its items removed after the turn
// and outside the timing; one turn of each first, not counted.
// Target: the publication at most 1.3x the raw writes (medians).
//
// Beside it, for information (no target), the publication with the locked
// batch check before every staged write, as the publication driver runs it.
//
// Prints every figure beside its target with met or MISSED; exits with
// status 1 when one is missed.

#include "cloud/KeychainItemAccess.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/bindings/publication/BindingTestKit.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/Uuid.h"
#include "support/KeyringFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "../support/BenchFigures.h"

namespace tw {
namespace {

using bench::Figures;
using Store = DesktopCloudBindingStore;

constexpr int kBindings = 500;
constexpr int kTurns = 5;
constexpr double kRatioLimit = 1.3;

const QString kService = QString::fromLatin1(Store::service);

CloudBindingPlan planOfBindings()
{
    return test::bindings::planOf(kBindings, 0);
}

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void removeAll(SecretServiceStore& secrets, const QString& prefix)
{
    const SecretAccountList listed = secrets.accounts(kService);
    if (listed.status != SecretStatus::success)
        throw Failed("listing the items failed with status " + std::to_string(listed.status));
    for (const QString& account : listed.accounts)
        if (account.startsWith(prefix) && secrets.remove(kService, account) != SecretStatus::success)
            throw Failed("removing an item failed");
}

// One publication of the plan on a fresh scope; the milliseconds it took.
double publishOnce(SecretServiceStore& secrets, Store& store, bool checkEachStep)
{
    const QString device = QStringLiteral("bench-") + uuidText(makeUuid()).toLower();
    auto prepared = DesktopCloudPreparedBindings::make(planOfBindings(), device);
    const auto again = DesktopCloudPreparedBindings::make(planOfBindings(), device);
    const QString scopeKey = prepared.scopeKey();

    QElapsedTimer clock;
    clock.start();
    const auto batch = store.beginBatch(std::move(prepared));
    const auto& credentials = batch->prepared().credentials();
    for (std::size_t i = 0; i < credentials.size(); ++i) {
        const std::lock_guard<std::mutex> locked(Store::bindingLock());
        if (checkEachStep)
            store.checkBatch(*batch);
        credentials[i].payload.withSecret([&](QByteArrayView secret) {
            store.addStaged(secret, batch->manifest().keys[static_cast<qsizetype>(i)]);
        });
    }
    store.commit(*batch, again);
    store.abort(*batch);
    const double ms = double(clock.nsecsElapsed()) / 1e6;

    {
        const std::lock_guard<std::mutex> locked(Store::bindingLock());
        if (store.activePublication(again) != batch->id())
            throw Failed("the publication is not active");
    }
    removeAll(secrets, scopeKey);
    return ms;
}

// The single keyring calls a publication is made of, each timed alone.
struct CallCosts {
    Figures write;
    Figures read;
    Figures existence;
};

// The same secrets written as items of their own; the milliseconds it took.
// With `costs`, the items are then read back and looked up one by one too.
double writeRawOnce(SecretServiceStore& secrets, CallCosts* costs = nullptr)
{
    const auto prepared = DesktopCloudPreparedBindings::make(planOfBindings(), QStringLiteral("bench-raw"));
    const QString prefix = QStringLiteral("raw-") + uuidText(makeUuid()).toLower();
    const QString label = secretItemLabel(kService);
    std::vector<QString> accounts;
    for (std::size_t i = 0; i < prepared.credentials().size(); ++i)
        accounts.push_back(prefix + QStringLiteral(":%1").arg(i));

    QElapsedTimer clock;
    clock.start();
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const std::int32_t status = prepared.credentials()[i].payload.withSecret(
            [&](QByteArrayView secret) { return secrets.write(kService, accounts[i], secret.toByteArray(), label); });
        if (status != SecretStatus::success)
            throw Failed("a raw write failed with status " + std::to_string(status));
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (costs) {
        for (const QString& account : accounts) {
            clock.start();
            const SecretReadResult read = secrets.read(kService, account, false);
            costs->read.add(double(clock.nsecsElapsed()) / 1e6);
            clock.start();
            const std::int32_t state = secrets.lockState(kService, account);
            costs->existence.add(double(clock.nsecsElapsed()) / 1e6);
            if (read.status != SecretStatus::success || state != SecretStatus::success)
                throw Failed("a raw item does not read back");
        }
        costs->write.add(ms / double(accounts.size()));
    }
    removeAll(secrets, prefix);
    return ms;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    using namespace tw;
    QCoreApplication application(argc, argv);
    test::KeyringFixture keyring;
    if (auto missing = keyring.start()) {
        std::printf("the keyring did not start: %s: MISSED\n", qPrintable(*missing));
        return 1;
    }

    Figures published;
    Figures checked;
    Figures raw;
    CallCosts costs;
    std::string failure;
    std::atomic<bool> done = false;
    std::thread worker([&] {
        try {
            auto secrets = std::make_shared<SecretServiceStore>();
            Store store(std::make_shared<SecretStoreKeychainAccess>(secrets));
            const double firstPublished = publishOnce(*secrets, store, false);
            const double firstRaw = writeRawOnce(*secrets, &costs);
            std::fprintf(stderr, "first turn (not counted): published %.1f ms, raw %.1f ms\n", firstPublished,
                         firstRaw);
            for (int turn = 0; turn < kTurns; ++turn) {
                published.add(publishOnce(*secrets, store, false));
                raw.add(writeRawOnce(*secrets));
                checked.add(publishOnce(*secrets, store, true));
                std::fprintf(stderr, "turn %d: published %.1f ms, raw %.1f ms, checked %.1f ms\n", turn + 1,
                             published.values.back(), raw.values.back(), checked.values.back());
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
        done = true;
    });
    // The keyring's processes talk to this thread's event loop (their
    // output is read here): it keeps turning while the worker runs.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
    if (!failure.empty()) {
        std::printf("publishing failed: %s: MISSED\n", failure.c_str());
        return 1;
    }

    const double ratio = raw.median() > 0 ? published.median() / raw.median() : 0;
    const bool met = raw.median() > 0 && ratio <= kRatioLimit;
    std::printf("publishing %d bindings through DesktopCloudBindingStore (begin, %d addStaged, commit, abort) in a "
                "private GNOME keyring: %.1f ms (min %.1f, max %.1f); the same %d secrets written through "
                "SecretServiceStore: %.1f ms (min %.1f, max %.1f): %.2fx, target at most %.1fx: %s "
                "(medians of %d alternating turns)\n",
                kBindings, kBindings, published.median(), published.min(), published.max(), kBindings, raw.median(),
                raw.min(), raw.max(), ratio, kRatioLimit, met ? "met" : "MISSED", kTurns);
    std::printf("  with the batch check before every staged write (the publication driver's order): %.1f ms "
                "(min %.1f, max %.1f), %.2fx the raw writes (no target)\n",
                checked.median(), checked.min(), checked.max(),
                raw.median() > 0 ? checked.median() / raw.median() : 0.0);
    std::printf("  single calls with 500 items in the collection (medians, no target): a write through "
                "SecretServiceStore %.2f ms, a read %.2f ms, an existence check %.2f ms; a staged item costs the "
                "add-only check, the write and its share of the commit's verifying reads\n",
                costs.write.median(), costs.read.median(), costs.existence.median());
    std::printf("%s\n", met ? "targets met" : "targets missed");
    return met ? 0 : 1;
}
