// The vault window's key operations, each through a device's vault session
// as the account service hands it out (DesktopCloudSession::vaultSession():
// the real vault control client, the key manager, this computer's keyring
// key store and the account's readiness hook), against the fake cloud service and its
// OpenID peer on loopback (tests/support/FakeCloudFixture) and a GNOME
// keyring on a private D-Bus session (tests/support/KeyringFixture). Every
// device is the peer's test user signed in through the program's session
// factory on an installation of its own, its account items and vault keys in
// that keyring.
//
// Each turn starts from an account without a vault, with devices A, B, C and
// D signed in anew, and times, from the call to its end on the event loop:
//   create           A: createVault, the kit read back and its backup
//                    confirmed (pendingRecoveryKit, confirmRecoveryBackup)
//   request unlock   B: requestUnlock
//   approve          A: approve B's request with the code B's window shows
//                    (B's request listed by A's refresh and B's own code
//                    read by B's refresh first, not timed)
//   complete unlock  B: completeUnlock with the code
//   recover          C: recover with A's kit
//   confirm member   A, once D was let in and then revoked by the service
//                    (which makes the rotation due): C, in by the kit and
//                    so not vouched for by anyone yet, confirmed on A with
//                    the code C's window shows, as the rotation sheet asks
//                    before it lets the rotation start (the code read on C
//                    first, not timed): confirmMember and the refresh that
//                    shows C vouched for, as the window runs an operation
//   rotate           A, with A, B and C the members the vault vouches for:
//                    rotate, the new kit read back and its backup
//                    confirmed; the new epoch's keys go to A, B and C alone
// The time of the person (reading the code, saving the kit) is not in any
// figure. A step that has not ended after two minutes ends the benchmark
// with its name, as a failing one does. A stall probe (UIStallProbe) ticks
// on the UI thread during each operation; its longest gap is the
// operation's stall.
// Targets: at most 250 ms each (median of the turns) and no stall over 16 ms
// in any turn; the person waits on each of them, the member's confirmation
// too, with the sheet open.
//
// Then the vault key record's save through DesktopVaultKeyStore (one read of
// the item and its update, as the store's save does) beside writing the same
// record bytes to the same item through SecretServiceStore directly,
// alternating, on a worker. Target: at most 1.2x (medians).
//
// Prints every figure beside its target with met or MISSED; exits with
// status 1 when one is missed.

#include "cloud/CloudError.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/DesktopVaultKeyRecord.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/DesktopVaultSessionServing.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultRotationCandidate.h"
#include "foundation/SecretServiceStore.h"
#include "support/FakeCloudFixture.h"
#include "support/KeyringFixture.h"
#include "support/StubBrowser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <qcorotask.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../support/BenchFigures.h"
#include "../support/UIStallProbe.h"

namespace {

using namespace tw;
using namespace std::chrono_literals;
using bench::Figures;

const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";

constexpr int kTurns = 7;
constexpr double kOperationLimitMs = 250;
constexpr double kStallLimitMs = 16;
constexpr int kSaveRounds = 200;
constexpr double kSaveRatioLimit = 1.2;
// Far beyond any step on a loaded machine; only a step that never ends
// reaches it.
constexpr auto kStepLimit = 120s;

// Why a step failed, without any of its data.
std::string describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError.") + error.caseName();
    } catch (const CloudError& error) {
        return "CloudError." + error.caseName().toStdString();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an unknown failure";
    }
}

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a task run by await() ends: its value or its failure. Held apart
// from the waiting frame, so that a task still running when the wait gives
// up never writes into a frame that is gone.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    QEventLoop* loop = nullptr;
};
template <>
struct Outcome<void> {
    std::exception_ptr failure;
    bool done = false;
    QEventLoop* loop = nullptr;
};

template <class T>
QCoro::Task<> settle(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            outcome->value.emplace(co_await std::move(task));
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done = true;
    if (outcome->loop)
        outcome->loop->quit();
}

// Runs a task to its end on the event loop; a failure becomes Failed with
// what it was, and so does a task that has not ended within kStepLimit.
// (QCoro::waitFor would wait for ever for a task that throws.)
template <class T>
T await(const char* step, QCoro::Task<T> task)
{
    auto outcome = std::make_shared<Outcome<T>>();
    // Left running when the wait gives up: the benchmark ends with the
    // failure, and the task may still end on the way.
    auto running = std::make_unique<QCoro::Task<>>(settle(std::move(task), outcome));
    if (!outcome->done) {
        QEventLoop loop;
        outcome->loop = &loop;
        QTimer::singleShot(kStepLimit, &loop, [&loop] { loop.quit(); });
        loop.exec();
        outcome->loop = nullptr;
    }
    if (!outcome->done) {
        (void)running.release();
        throw Failed(std::string(step) + ": no end after " + std::to_string(kStepLimit.count()) + " s");
    }
    if (outcome->failure)
        throw Failed(std::string(step) + ": " + describe(outcome->failure));
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// The keyring of one installation for its account items: the shared
// keyring, each service name suffixed with the installation's own, so that
// four installations of one user in one process keep separate items (as
// four computers would in their own keyrings) and each read still goes to
// the Secret Service.
class InstallationSecrets final : public SecretStore {
public:
    InstallationSecrets(std::shared_ptr<SecretStore> keyring, QString suffix)
        : keyring_(std::move(keyring)), suffix_(std::move(suffix))
    {
    }

protected:
    SecretReadResult readItem(const QString& service, const QString& account, bool allowsInteraction,
                              std::stop_token stop) override
    {
        return keyring_->read(service + suffix_, account, allowsInteraction, std::move(stop));
    }
    std::int32_t writeItem(const QString& service, const QString& account, const QByteArray& data,
                           const QString& label) override
    {
        return keyring_->write(service + suffix_, account, data, label);
    }
    std::int32_t removeItem(const QString& service, const QString& account) override
    {
        return keyring_->remove(service + suffix_, account);
    }
    std::int32_t itemLockState(const QString& service, const QString& account, std::stop_token stop) override
    {
        return keyring_->lockState(service + suffix_, account, std::move(stop));
    }
    std::int32_t unlockItems(std::stop_token stop) override { return keyring_->unlock(std::move(stop)); }
    SecretAccountList listAccounts(const QString& service) override { return keyring_->accounts(service + suffix_); }

private:
    std::shared_ptr<SecretStore> keyring_;
    QString suffix_;
};

// One installation of the program: signed in, with its vault session.
struct Device {
    std::unique_ptr<test::StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    TarnwickAccountSession session;
    std::shared_ptr<DesktopVaultSessionServing> vault;

    ~Device()
    {
        if (vault)
            vault->stop();
        vault.reset();
        service.reset();
        if (browser)
            browser->cancel();
    }
};

class Bench {
public:
    test::FakeCloudFixture cloud;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::shared_ptr<SecretServiceStore> secrets = std::make_shared<SecretServiceStore>();
    std::shared_ptr<KeychainItemAccess> access = std::make_shared<SecretStoreKeychainAccess>(secrets);
    std::shared_ptr<DesktopVaultKeyStore> store = std::make_shared<DesktopVaultKeyStore>(access);
    int installations = 0;

    std::unique_ptr<Device> signIn()
    {
        auto device = std::make_unique<Device>();
        device->stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        device->browser = std::make_shared<LoopbackDesktopOIDCBrowser>(device->stub->opener());
        auto own = std::make_shared<InstallationSecrets>(secrets, QStringLiteral("/installation-%1").arg(++installations));
        auto credentials = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(std::move(own)));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        device->service = std::shared_ptr<DesktopCloudSession>(
            await("session", DesktopCloudSessionFactory::makeSession(device->browser->callbackURL(), device->browser,
                                                                     credentials, transport, endpoints, 20s, {},
                                                                     store)));
        device->session = await("sign-in", device->service->signIn());
        // The vault session as the account service hands it to the vault
        // window: its key manager, control client and readiness hook are
        // the program's own.
        device->vault = await("vault session", device->service->vaultSession());
        return device;
    }
};

struct Timed {
    Figures ms;
    Figures stall;
};

// Times one operation of the window with the stall probe ticking.
template <class F>
void timed(Timed& into, const char* step, F&& operation)
{
    UIStallProbe probe;
    probe.start();
    QElapsedTimer clock;
    clock.start();
    operation(step);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    into.stall.add(probe.stop());
    into.ms.add(ms);
}

DesktopVaultPhase phaseOf(Device& device)
{
    return await("refresh", device.vault->refresh()).phase;
}

void expectPhase(Device& device, DesktopVaultPhase expected, const char* after)
{
    const DesktopVaultPhase phase = phaseOf(device);
    if (phase != expected)
        throw Failed(std::string("unexpected phase ") + std::to_string(int(phase)) + " after " + after);
}

// Reads the kit back and confirms its backup, as the window does once the
// person saved it.
VaultRecoveryKit confirmKit(Device& device, const char* step)
{
    std::optional<VaultRecoveryKit> kit = await(step, device.vault->pendingRecoveryKit());
    if (!kit)
        throw Failed(std::string(step) + ": no kit to show");
    await(step, device.vault->confirmRecoveryBackup(true));
    return std::move(*kit);
}

// The request of `joiner` as the member's refresh lists it, opened there
// (the member's value sent), as the approval sheet does.
VaultUnlockRequest listedRequest(Device& member, const Device& joiner)
{
    const DesktopVaultSnapshot snapshot = await("refresh", member.vault->refresh());
    for (const VaultUnlockRequest& request : snapshot.requests)
        if (request.recipientDeviceID == joiner.session.deviceID) {
            await("open request", member.vault->openRequest(request));
            return request;
        }
    throw Failed("the joining device's request is not listed");
}

// The code the joining device's window shows beside its own pending
// request once the member opened it: the one the person types on the
// trusted computer. The member's sheet then takes the joiner's value.
QString shownRequestCode(Device& joiner, Device& member, const VaultUnlockRequest& request)
{
    const DesktopVaultSnapshot snapshot = await("refresh", joiner.vault->refresh());
    if (snapshot.phase != DesktopVaultPhase::pendingUnlock || !snapshot.request || !snapshot.requestCode)
        throw Failed("the joining device shows no code for its pending request");
    if (!await("open request", member.vault->openRequest(request)))
        throw Failed("the member did not take the joining device's value");
    return *snapshot.requestCode;
}

// The member code a device's unlocked window shows.
QString shownMemberCode(Device& device)
{
    const DesktopVaultSnapshot snapshot = await("refresh", device.vault->refresh());
    if (!snapshot.memberCode)
        throw Failed("the device shows no member code");
    return *snapshot.memberCode;
}

// What the rotation sheet asks of the person before it lets the rotation
// start: each member the vault does not vouch for yet confirmed on
// `member` with the code that device's own window shows, each confirmation
// timed into `timing` as the window runs it (the operation, then the
// refresh that shows its outcome). Returns the devices that were confirmed.
std::set<QString> confirmUnvouched(Device& member, const std::vector<Device*>& others, Timed& timing)
{
    const std::vector<VaultRotationCandidate> members = await("refresh", member.vault->refresh()).members;
    std::set<QString> confirmed;
    std::optional<DesktopVaultSnapshot> shownAfter;
    for (const VaultRotationCandidate& candidate : members) {
        if (!candidate.needsDecision())
            continue;
        Device* shown = nullptr;
        for (Device* other : others)
            if (other->session.deviceID == candidate.deviceID)
                shown = other;
        if (!shown)
            throw Failed("a member of no device of the turn needs a decision");
        // Read on the other computer and typed by the person: not timed.
        const QString code = shownMemberCode(*shown);
        timed(timing, "confirm member", [&](const char* step) {
            await(step, member.vault->confirmMember(candidate.deviceID, code));
            shownAfter = await(step, member.vault->refresh());
        });
        confirmed.insert(candidate.deviceID);
    }
    if (!shownAfter)
        shownAfter = await("refresh", member.vault->refresh());
    for (const VaultRotationCandidate& candidate : shownAfter->members)
        if (candidate.needsDecision())
            throw Failed("a member still needs a decision after its code was confirmed");
    return confirmed;
}

std::map<std::string, Timed> operations;
const char* const kOrder[] = {"create", "request unlock", "approve", "complete unlock", "recover", "confirm member",
                              "rotate"};

void turn(Bench& bench)
{
    bench.cloud.resetVault();
    std::unique_ptr<Device> a = bench.signIn();
    std::unique_ptr<Device> b = bench.signIn();
    std::unique_ptr<Device> c = bench.signIn();
    std::unique_ptr<Device> d = bench.signIn();
    expectPhase(*a, DesktopVaultPhase::notCreated, "sign-in");

    std::optional<VaultRecoveryKit> kit;
    timed(operations["create"], "create", [&](const char* step) {
        await(step, a->vault->createVault());
        kit = confirmKit(*a, step);
    });
    expectPhase(*a, DesktopVaultPhase::unlocked, "create");

    expectPhase(*b, DesktopVaultPhase::locked, "sign-in");
    timed(operations["request unlock"], "request unlock",
          [&](const char* step) { await(step, b->vault->requestUnlock()); });
    const VaultUnlockRequest request = listedRequest(*a, *b);
    const QString code = shownRequestCode(*b, *a, request);
    timed(operations["approve"], "approve", [&](const char* step) { await(step, a->vault->approve(request, code)); });
    timed(operations["complete unlock"], "complete unlock",
          [&](const char* step) { await(step, b->vault->completeUnlock(code)); });
    expectPhase(*b, DesktopVaultPhase::unlocked, "complete unlock");

    timed(operations["recover"], "recover",
          [&](const char* step) { await(step, c->vault->recover(kit->duplicate())); });
    expectPhase(*c, DesktopVaultPhase::unlocked, "recover");

    // D joins and is revoked: the rotation is due, for A, B and C.
    await("request unlock", d->vault->requestUnlock());
    const VaultUnlockRequest fourth = listedRequest(*a, *d);
    const QString fourthCode = shownRequestCode(*d, *a, fourth);
    await("approve", a->vault->approve(fourth, fourthCode));
    await("complete unlock", d->vault->completeUnlock(fourthCode));
    bench.cloud.revokeDevice(d->session.deviceID);
    expectPhase(*a, DesktopVaultPhase::rotationRequired, "revocation");
    int approved = 0;
    for (const QJsonValue& member : bench.cloud.vault().value("state").toObject().value("members").toArray())
        approved += member.toObject().value("status").toString() == QLatin1String("approved");
    if (approved != 3)
        throw Failed("the rotation does not start with three approved members");
    // C came in with the kit: no member vouched for it yet.
    if (confirmUnvouched(*a, {b.get(), c.get(), d.get()}, operations["confirm member"]) !=
        std::set<QString>{c->session.deviceID})
        throw Failed("the rotation sheet does not ask for the recovered device alone");

    timed(operations["rotate"], "rotate", [&](const char* step) {
        await(step, a->vault->rotate({}));
        confirmKit(*a, step);
    });
    const QJsonObject vault = bench.cloud.vault();
    if (vault.value("state").toObject().value("keyEpoch").toInt() != 2)
        throw Failed("the rotation did not reach epoch 2");
    const QJsonArray plans = vault.value("planRecipients").toArray();
    std::set<QString> recipients;
    for (const QJsonValue& id : plans.isEmpty() ? QJsonArray{} : plans.last().toArray())
        recipients.insert(id.toString());
    if (recipients != std::set<QString>{a->session.deviceID, b->session.deviceID, c->session.deviceID})
        throw Failed("the new epoch's keys do not go to A, B and C alone");
}

// The record save beside the raw write, on a worker; both figures in ms.
bool compareSaves(Bench& bench, Device& device, Figures& store, Figures& raw, std::string& failure)
{
    std::thread worker([&] {
        try {
            const CloudAccountIdentity identity{device.session.issuer, device.session.subject};
            std::optional<VaultLocalKeys> keys = bench.store->load(identity, device.session.deviceID);
            if (!keys)
                throw Failed("no stored keys to save again");
            const QByteArray bytes = DesktopVaultKeyRecord::fromKeys(*keys).encoded();
            const QString service = QString::fromLatin1(DesktopVaultKeyStore::serviceName);
            const QString account = DesktopVaultKeyStore::itemAccount(identity, device.session.deviceID);
            const QString label = secretItemLabel(service);
            QElapsedTimer clock;
            for (int round = 0; round < kSaveRounds; ++round) {
                clock.start();
                bench.store->save(*keys);
                store.add(double(clock.nsecsElapsed()) / 1e6);
                clock.start();
                const std::int32_t status = bench.secrets->write(service, account, bytes, label);
                raw.add(double(clock.nsecsElapsed()) / 1e6);
                if (status != SecretStatus::success)
                    throw Failed("the raw write failed with status " + std::to_string(status));
            }
            if (!bench.store->load(identity, device.session.deviceID))
                throw Failed("the saved keys do not load");
        } catch (...) {
            failure = describe(std::current_exception());
        }
    });
    worker.join();
    return failure.empty();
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
    Bench bench;
    if (auto missing = bench.cloud.start()) {
        std::printf("the fake cloud service did not start: %s: MISSED\n", qPrintable(*missing));
        return 1;
    }
    bench.cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
    CloudTransportConfiguration configuration;
    configuration.extraCertificateAuthorities = {bench.cloud.authority()};
    bench.transport = std::make_shared<URLSessionCloudTransport>(configuration);

    bool met = true;
    std::unique_ptr<Device> saver;
    try {
        // One turn first, not counted: connections, caches and the
        // keyring's first items.
        turn(bench);
        operations.clear();
        for (int round = 0; round < kTurns; ++round)
            turn(bench);

        // The record of a device whose vault is unlocked.
        bench.cloud.resetVault();
        saver = bench.signIn();
        await("create", saver->vault->createVault());
        confirmKit(*saver, "create");
    } catch (const Failed& failure) {
        // Written out before the devices are taken down.
        std::printf("%s: MISSED\n", failure.what());
        std::fflush(stdout);
        return 1;
    }

    std::printf("vault operations through the vault session against the fake cloud service on loopback, "
                "keys in a private GNOME keyring, medians of %d turns (one more turn first, not counted)\n",
                kTurns);
    for (const char* name : kOrder) {
        const Timed& figures = operations[name];
        const bool fast = figures.ms.median() <= kOperationLimitMs;
        const bool smooth = figures.stall.max() <= kStallLimitMs;
        met = met && fast && smooth;
        std::printf("  %-16s %7.1f ms (min %.1f, max %.1f), target at most %.0f ms: %s; longest UI stall %.1f ms "
                    "(median %.1f), target at most %.0f ms: %s\n",
                    name, figures.ms.median(), figures.ms.min(), figures.ms.max(), kOperationLimitMs,
                    fast ? "met" : "MISSED", figures.stall.max(), figures.stall.median(), kStallLimitMs,
                    smooth ? "met" : "MISSED");
    }

    Figures store, raw;
    std::string failure;
    if (!compareSaves(bench, *saver, store, raw, failure)) {
        std::printf("saving the vault key record failed: %s: MISSED\n", failure.c_str());
        return 1;
    }
    const double ratio = raw.median() > 0 ? store.median() / raw.median() : 0;
    const bool saveMet = raw.median() > 0 && ratio <= kSaveRatioLimit;
    met = met && saveMet;
    std::printf("vault key record saved through DesktopVaultKeyStore: %.2f ms (min %.2f, max %.2f), the same bytes "
                "written through SecretServiceStore: %.2f ms (min %.2f, max %.2f): %.2fx, target at most %.1fx: %s "
                "(medians of %d alternating rounds)\n",
                store.median(), store.min(), store.max(), raw.median(), raw.min(), raw.max(), ratio, kSaveRatioLimit,
                saveMet ? "met" : "MISSED", kSaveRounds);
    std::printf("%s\n", met ? "targets met" : "targets missed");
    saver.reset();
    return met ? 0 : 1;
}
