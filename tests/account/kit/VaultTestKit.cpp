/*
 * Supplies vault tests with matching keys, requests and codes, and with sessions whose progress
 * the test controls. The helpers build on one scope, one root and one exchange, so a kit, a
 * request and its code made in separate calls belong together. Session operations note their
 * arguments, then go through step(), and read any scripted answer last. ScriptedVaultSessions
 * hands such sessions out one after another, passing the vault's snapshot along.
 */
#include "account/kit/VaultTestKit.h"

#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultRootKey.h"

namespace tw::test {

VaultScope vaultTestScope()
{
    return VaultScope::validated(QStringLiteral("https://id.example.com/realms/a"), QStringLiteral("user-1"),
                                 QStringLiteral("0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"),
                                 QStringLiteral("7d6c5b4a-3928-4716-a5b4-c3d2e1f0a9b8"));
}

namespace {

// Built anew but equal on each call, which ties the recovery kit and the requests' anchor to the
// same root.
VaultRootKey testRoot()
{
    return VaultRootKey(1, QByteArray(32, char(0x42)));
}

} // namespace

VaultRecoveryKit vaultTestKit()
{
    return VaultRecovery::makeKit(testRoot(), vaultTestScope(), 1);
}

// Each call generates a new wrapping key, so two requests with equal arguments still differ; keep
// the request itself when its code is needed later.
VaultUnlockRequest vaultTestRequest(std::int64_t expiresAt, QString deviceID)
{
    const VaultDeviceWrappingKey key = VaultDeviceWrappingKey::generate();
    const QByteArray anchor = VaultCrypto::authorizationPublicKey(testRoot(), vaultTestScope());
    // The caller gives the expiry, and the last argument lies 300 before it: 1000 for an
    // `expiresAt` of 1300.
    VaultUnlockRequest request =
        VaultUnlockRequest::fresh(vaultTestScope(), 1, deviceID, QByteArray(32, char(0x11)), key, anchor, expiresAt - 300);
    request.verificationVersion = VaultUnlockRequest::committedVerificationVersion;
    // Must commit to the same exchange that vaultTestCode() uses, or the request and its code
    // would no longer belong together.
    request.commitment = VaultUnlockRequest::commitmentTo(*vaultTestExchange().newcomerValue);
    return request;
}

// Fixed values, so repeated calls agree. The newcomer's value has to be present, as
// vaultTestRequest() dereferences it.
VaultUnlockExchange vaultTestExchange()
{
    return {QByteArray(32, char(0x7b)), QByteArray(32, char(0x5a))};
}

QString vaultTestCode(const VaultUnlockRequest& request)
{
    return request.verificationCode(vaultTestExchange());
}

std::shared_ptr<Gate> ScriptedVaultSession::hold(const QString& operation)
{
    auto gate = std::make_shared<Gate>();
    scripts_[operation].gate = gate;
    return gate;
}

void ScriptedVaultSession::openAll()
{
    for (Script& script : scripts_)
        if (script.gate)
            script.gate->open();
}

// Order matters: count, gate, failure, then the `after` hook, which therefore runs for successful
// calls alone.
QCoro::Task<void> ScriptedVaultSession::step(QString operation)
{
    Script& script = scripts_[operation];
    ++script.calls;
    if (std::shared_ptr<Gate> gate = script.gate) {
        Gate::Awaiter waiting{gate};
        co_await waiting;
    }
    // Looked up again instead of using `script`, since another operation may have grown the hash
    // during the wait and left that reference dangling.
    if (std::exception_ptr failure = scripts_[operation].failure)
        std::rethrow_exception(failure);
    // The hook runs before the operation reads its answer: one set for "refresh" that changes
    // `snapshot` is seen by that same refresh. value() gives a copy, empty when no hook is set, so
    // a hook may also replace itself in `after`.
    if (auto hook = after.value(operation))
        hook(*this);
}

QCoro::Task<DesktopVaultSnapshot> ScriptedVaultSession::refresh()
{
    co_await step(QStringLiteral("refresh"));
    // An explicit copy, so `snapshot` stays intact for the next refresh and for the session that
    // follows this one.
    co_return DesktopVaultSnapshot(snapshot);
}

QCoro::Task<void> ScriptedVaultSession::createVault()
{
    co_await step(QStringLiteral("createVault"));
}

QCoro::Task<std::optional<VaultRecoveryKit>> ScriptedVaultSession::pendingRecoveryKit()
{
    co_await step(QStringLiteral("pendingRecoveryKit"));
    // Read after the step, so a hook or a test holding the call can still decide whether there is
    // a kit.
    if (!hasPendingKit)
        co_return std::nullopt;
    co_return std::optional<VaultRecoveryKit>(vaultTestKit());
}

QCoro::Task<void> ScriptedVaultSession::confirmRecoveryBackup(bool saved)
{
    // Noted before the step, as in the operations below that record arguments, so an attempt that
    // is held or fails still shows.
    confirmations.push_back(saved);
    co_await step(QStringLiteral("confirmRecoveryBackup"));
}

QCoro::Task<void> ScriptedVaultSession::requestUnlock()
{
    co_await step(QStringLiteral("requestUnlock"));
}

QCoro::Task<void> ScriptedVaultSession::completeUnlock(QString code)
{
    unlockCodes.push_back(code);
    co_await step(QStringLiteral("completeUnlock"));
}

QCoro::Task<std::optional<VaultUnlockExchange>> ScriptedVaultSession::openRequest(VaultUnlockRequest request)
{
    Q_UNUSED(request);
    co_await step(QStringLiteral("openRequest"));
    co_return openedExchange;
}

QCoro::Task<void> ScriptedVaultSession::approve(VaultUnlockRequest request, QString code)
{
    approvals.emplace_back(request.requestID, code);
    co_await step(QStringLiteral("approve"));
}

QCoro::Task<void> ScriptedVaultSession::recover(VaultRecoveryKit kit)
{
    Q_UNUSED(kit);
    ++recoveries;
    co_await step(QStringLiteral("recover"));
}

QCoro::Task<void> ScriptedVaultSession::continueRecovery()
{
    co_await step(QStringLiteral("continueRecovery"));
}

QCoro::Task<void> ScriptedVaultSession::rotate(std::set<QString> excluding)
{
    lastExcluding = excluding;
    co_await step(QStringLiteral("rotate"));
}

// Shares `lastExcluding` with rotate(): rotateWithout("laptop-2") and rotate({"laptop-2"}) leave
// the same set, and calls() tells them apart. The list it returns is always empty.
QCoro::Task<std::vector<QString>> ScriptedVaultSession::rotateWithout(QString deviceID)
{
    lastExcluding = std::set<QString>{deviceID};
    co_await step(QStringLiteral("rotateWithout"));
    co_return std::vector<QString>{};
}

QCoro::Task<VaultRevocationOutcome> ScriptedVaultSession::recordRevocation(QString deviceID)
{
    lastRevoked = deviceID;
    co_await step(QStringLiteral("recordRevocation"));
    co_return revocationOutcome;
}

QCoro::Task<void> ScriptedVaultSession::confirmMember(QString deviceID, QString code)
{
    lastConfirmation = std::pair(deviceID, code);
    co_await step(QStringLiteral("confirmMember"));
}

QCoro::Task<void> ScriptedVaultSession::confirmHistory(bool codesMatch)
{
    lastHistoryVerdict = codesMatch;
    co_await step(QStringLiteral("confirmHistory"));
}

QCoro::Task<void> ScriptedVaultSession::abandonCreation()
{
    co_await step(QStringLiteral("abandonCreation"));
}

QCoro::Task<void> ScriptedVaultSession::removeLocalKeys()
{
    co_await step(QStringLiteral("removeLocalKeys"));
}

QCoro::Task<void> ScriptedVaultSession::removeLocalMaterial()
{
    co_await step(QStringLiteral("removeLocalMaterial"));
}

// Not a scripted step: it counts in `stops`, leaves calls("stop") at 0 and lets no held operation
// go.
void ScriptedVaultSession::stop()
{
    ++stops;
}

// The failure and `next` are read after the gate, so both can be set while the call is held. A
// failed call counts in `prepares` but leaves `next` and `made` as they were.
QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> ScriptedVaultSessions::prepare()
{
    ++prepares;
    if (std::shared_ptr<Gate> held = gate) {
        Gate::Awaiter waiting{held};
        co_await waiting;
    }
    if (failure)
        std::rethrow_exception(failure);
    std::shared_ptr<ScriptedVaultSession> session = next;
    if (!session) {
        // A new session sees the vault as the one before it left it.
        session = std::make_shared<ScriptedVaultSession>();
        // Just the snapshot is carried over, as it is now; scripts, hooks and records start empty.
        if (!made.empty())
            session->snapshot = made.back()->snapshot;
    }
    // Each `next` is handed out once. By default the first call gives the preset session and the
    // second a new one with the first's snapshot, so `made` then holds two.
    next.reset();
    made.push_back(session);
    co_return session;
}

} // namespace tw::test
