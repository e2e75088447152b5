#pragma once

// What the vault window's tests share: a scripted vault session whose every
// call is counted, can be held at a gate and made to fail, and answers
// refresh() with the snapshot the test sets; a real recovery kit and unlock
// requests of a fixed vault.

#include "account/kit/AccountTestKit.h"
#include "cloud/DesktopVaultSessionServing.h"
#include "cloud/vault/VaultRecovery.h"
#include "cloud/vault/VaultUnlockRequest.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tw::test {

// The vault of these tests: a fixed account and vault, a root of epoch 1.
VaultScope vaultTestScope();
// A recovery kit of that vault (fresh secret each call).
VaultRecoveryKit vaultTestKit();
// An unlock request of another device of that vault, expiring at `expiresAt`,
// committed to the new computer's value of vaultTestExchange().
VaultUnlockRequest vaultTestRequest(std::int64_t expiresAt, QString deviceID = QStringLiteral("laptop-2"));
// The completed exchange of every such request, and a request's code over it.
VaultUnlockExchange vaultTestExchange();
QString vaultTestCode(const VaultUnlockRequest& request);

class ScriptedVaultSession : public DesktopVaultSessionServing {
public:
    struct Script {
        int calls = 0;
        std::shared_ptr<Gate> gate;
        std::exception_ptr failure;
    };

    Script& operator[](const QString& operation) { return scripts_[operation]; }
    int calls(const QString& operation) const { return scripts_.value(operation).calls; }
    std::shared_ptr<Gate> hold(const QString& operation);
    void openAll();

    // What refresh() answers.
    DesktopVaultSnapshot snapshot;
    // Called after a successful operation of that name (the vault's new
    // state, e.g. the phase after a creation).
    QHash<QString, std::function<void(ScriptedVaultSession&)>> after;
    // Whether pendingRecoveryKit() has a kit.
    bool hasPendingKit = true;
    int stops = 0;
    std::vector<QString> unlockCodes;
    std::vector<std::pair<QString, QString>> approvals; // request ID, code
    std::vector<bool> confirmations;
    int recoveries = 0;

    QCoro::Task<DesktopVaultSnapshot> refresh() override;
    QCoro::Task<void> createVault() override;
    QCoro::Task<std::optional<VaultRecoveryKit>> pendingRecoveryKit() override;
    QCoro::Task<void> confirmRecoveryBackup(bool saved) override;
    QCoro::Task<void> requestUnlock() override;
    QCoro::Task<void> completeUnlock(QString code) override;
    QCoro::Task<std::optional<VaultUnlockExchange>> openRequest(VaultUnlockRequest request) override;
    // What openRequest() answers when its step succeeds.
    std::optional<VaultUnlockExchange> openedExchange = vaultTestExchange();
    QCoro::Task<void> approve(VaultUnlockRequest request, QString code) override;
    QCoro::Task<void> recover(VaultRecoveryKit kit) override;
    QCoro::Task<void> continueRecovery() override;
    QCoro::Task<void> rotate(std::set<QString> excluding) override;
    QCoro::Task<void> confirmMember(QString deviceID, QString code) override;
    QCoro::Task<void> confirmHistory(bool codesMatch) override;
    QCoro::Task<std::vector<QString>> rotateWithout(QString deviceID) override;
    QCoro::Task<VaultRevocationOutcome> recordRevocation(QString deviceID) override;
    // What recordRevocation() answers when its step succeeds.
    VaultRevocationOutcome revocationOutcome;
    // What rotate(), rotateWithout(), recordRevocation() and
    // confirmMember() were last handed.
    std::optional<std::set<QString>> lastExcluding;
    std::optional<QString> lastRevoked;
    std::optional<std::pair<QString, QString>> lastConfirmation;
    // What confirmHistory() was last handed.
    std::optional<bool> lastHistoryVerdict;
    QCoro::Task<void> abandonCreation() override;
    QCoro::Task<void> removeLocalKeys() override;
    QCoro::Task<void> removeLocalMaterial() override;
    void stop() override;

private:
    QCoro::Task<void> step(QString operation);
    QHash<QString, Script> scripts_;
};

// A factory of scripted sessions: each prepare() hands out `next` (then a
// new session with the last one's snapshot), counts the call and can be
// held or fail.
struct ScriptedVaultSessions {
    std::shared_ptr<ScriptedVaultSession> next = std::make_shared<ScriptedVaultSession>();
    std::vector<std::shared_ptr<ScriptedVaultSession>> made;
    int prepares = 0;
    std::shared_ptr<Gate> gate;
    std::exception_ptr failure;

    QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> prepare();
};

} // namespace tw::test
