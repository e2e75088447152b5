// The credential check behind the recovery sheet: which saved records it
// lists, in which order, and what reading each credential again (with the
// keyring's unlock allowed) comes to, over an in-memory keyring that can
// play a locked collection and a dismissed prompt.
#include "shell/CredentialRecovery.h"

#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/RDPCredentialStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QSet>

#include <functional>

namespace tw {
namespace {

ManagedServer server(const QString& name, ServerKind kind)
{
    ManagedServer record;
    record.id = makeUuid();
    record.name = name;
    record.kind = kind;
    record.host = QStringLiteral("10.0.0.9");
    record.port = kind == ServerKind::pve ? 8006 : 22;
    return record;
}

ManagedRDPConnection desktop(const QString& name)
{
    ManagedRDPConnection record;
    record.id = makeUuid();
    record.displayName = name;
    record.host = QStringLiteral("10.0.0.20");
    return record;
}

TEST(CredentialRecoveryTargets, LinuxServersThenProxmoxServersThenRemoteDesktopsEachInDirectoryOrder)
{
    const std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    ServerDirectoryStore directory(*defaults, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return true; });
    EXPECT_TRUE(credentialRecoveryTargets(directory).isEmpty());

    const ManagedServer clusterA = server(QStringLiteral("pve-a"), ServerKind::pve);
    const ManagedServer web = server(QStringLiteral("web"), ServerKind::linux);
    const ManagedServer clusterB = server(QStringLiteral("pve-b"), ServerKind::pve);
    const ManagedServer db = server(QStringLiteral("db"), ServerKind::linux);
    const ManagedRDPConnection office = desktop(QStringLiteral("office"));
    const ManagedRDPConnection lab = desktop(QStringLiteral("lab"));
    directory.upsertRDPConnection(office);
    for (const ManagedServer& record : {clusterA, web, clusterB, db})
        directory.updateServer(record);
    directory.upsertRDPConnection(lab);

    QList<DesktopCredentialRecoveryTarget> expected;
    for (const ManagedServer& record : directory.linuxServers())
        expected.append(DesktopCredentialRecoveryTarget::forServer(record));
    for (const ManagedServer& record : directory.pveServers())
        expected.append(DesktopCredentialRecoveryTarget::forServer(record));
    for (const ManagedRDPConnection& record : directory.rdpConnections())
        expected.append(DesktopCredentialRecoveryTarget::forRDP(record));
    ASSERT_EQ(expected.size(), 6);
    QStringList names;
    for (const DesktopCredentialRecoveryTarget& target : credentialRecoveryTargets(directory))
        names.append(target.name());
    EXPECT_EQ(names.mid(0, 2), (QStringList{db.name, web.name})) << "the directory keeps servers by name";
    EXPECT_EQ(QSet<QString>(names.cbegin() + 2, names.cbegin() + 4), (QSet<QString>{clusterA.name, clusterB.name}));
    EXPECT_EQ(QSet<QString>(names.cbegin() + 4, names.cend()), (QSet<QString>{office.displayName, lab.displayName}));
    EXPECT_EQ(credentialRecoveryTargets(directory), expected);
}

struct Keyring {
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    PVECredentialRevisionStore revisions{*defaults};
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<KeychainManager> keychain = std::make_shared<KeychainManager>(secrets, revisions);
    std::shared_ptr<RDPCredentialStore> rdp = std::make_shared<RDPCredentialStore>(secrets);
    // An earlier run's stores, which saved the items (the stores above have
    // learned nothing of them yet).
    std::shared_ptr<KeychainManager> earlierKeychain = std::make_shared<KeychainManager>(secrets, revisions);
    std::shared_ptr<RDPCredentialStore> earlierRDP = std::make_shared<RDPCredentialStore>(secrets);

    CredentialRecoveryStores stores() const { return {keychain, rdp}; }
};

TEST(CredentialRecovery, ReadsEachCredentialAgainAllowingTheUnlockPrompt)
{
    using Outcome = CredentialRecoveryOutcome;
    const QString garbage = QStringLiteral("not json");
    struct Case {
        const char* name;
        DesktopCredentialRecoveryTarget target;
        // Puts the items in place (the keyring unlocked meanwhile).
        std::function<void(Keyring&, const QString& account)> store;
        bool refusesUnlock;
        Outcome expected;
        // The services read, in order.
        QStringList reads;
    };
    const QString ssh = KeychainManager::sshPasswordService;
    const QString token = KeychainManager::service;
    const QString password = KeychainManager::passwordService;
    const QString rdp = RDPCredentialStore::service;
    const auto saveLogin = [](Keyring& k, const QString& account) {
        waitFor(k.earlierKeychain->saveSSHCredential({QStringLiteral("10.0.0.9"), 22, QStringLiteral("ops"),
                                               QStringLiteral("pw"), std::nullopt, Date::now()},
                                              account));
    };
    const auto saveToken = [](Keyring& k, const QString& account) {
        waitFor(k.earlierKeychain->saveToken({QStringLiteral("root@pam!ops"), QStringLiteral("s"), Date::now(), std::nullopt},
                                      account));
    };
    const auto savePassword = [](Keyring& k, const QString& account) {
        waitFor(k.earlierKeychain->savePassword(
            {QStringLiteral("root"), QStringLiteral("pw"), QStringLiteral("pam"), Date::now(), std::nullopt}, account));
    };
    const auto nothing = [](Keyring&, const QString&) {};
    const ManagedServer linuxHost = server(QStringLiteral("web"), ServerKind::linux);
    const ManagedServer cluster = server(QStringLiteral("pve"), ServerKind::pve);
    const ManagedRDPConnection office = desktop(QStringLiteral("office"));
    const auto linuxTarget = DesktopCredentialRecoveryTarget::forServer(linuxHost);
    const auto pveTarget = DesktopCredentialRecoveryTarget::forServer(cluster);
    const auto rdpTarget = DesktopCredentialRecoveryTarget::forRDP(office);
    const Case cases[] = {
        {"Linux login, user unlocks", linuxTarget, saveLogin, false, Outcome::readable, {ssh}},
        {"Linux login, user dismisses the prompt", linuxTarget, saveLogin, true, Outcome::stillLocked, {ssh}},
        {"Linux server without a login", linuxTarget, nothing, false, Outcome::notStored, {ssh}},
        {"Linux login that is not JSON", linuxTarget,
         [&](Keyring& k, const QString& account) { k.secrets->insert(ssh, account, garbage.toUtf8()); }, false,
         Outcome::unreadable, {ssh}},
        {"Proxmox token", pveTarget, saveToken, false, Outcome::readable, {token}},
        {"Proxmox token, prompt dismissed: the password is not read", pveTarget,
         [&](Keyring& k, const QString& account) {
             saveToken(k, account);
             savePassword(k, account);
         },
         true, Outcome::stillLocked, {token}},
        {"Proxmox password without a token", pveTarget, savePassword, false, Outcome::readable, {token, password}},
        {"Proxmox server without credentials", pveTarget, nothing, false, Outcome::notStored, {token, password}},
        {"remote desktop login", rdpTarget,
         [&](Keyring& k, const QString&) {
             waitFor(k.earlierRDP->saveCredential(RDPSavedCredential::make(QStringLiteral("ops"), QStringLiteral("pw"), {}),
                                           office.id));
         },
         false, Outcome::readable, {rdp}},
        {"remote desktop, prompt dismissed", rdpTarget,
         [&](Keyring& k, const QString& account) { k.secrets->insert(rdp, account, QByteArray("{}")); }, true,
         Outcome::stillLocked, {rdp}},
        {"remote desktop login that is not JSON", rdpTarget,
         [&](Keyring& k, const QString& account) { k.secrets->insert(rdp, account, garbage.toUtf8()); }, false,
         Outcome::unreadable, {rdp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keyring keyring;
        const QString account = uuidText(c.target.id());
        c.store(keyring, account);
        keyring.secrets->setLocked(true);
        keyring.secrets->setRefusesUnlock(c.refusesUnlock);
        keyring.secrets->resetCalls();

        EXPECT_EQ(waitFor(recheckCredential(c.target, keyring.stores())), c.expected);
        QStringList reads;
        for (const MemorySecretStore::Call& call : keyring.secrets->calls()) {
            if (call.operation != MemorySecretStore::Operation::read)
                continue;
            reads.append(call.service);
            EXPECT_EQ(call.account, account);
            EXPECT_TRUE(call.allowsInteraction) << "the user asked for this read";
        }
        EXPECT_EQ(reads, c.reads);
    }
}

TEST(CredentialRecovery, WithoutItsStoreATargetFailsAndAStopEndsTheCheck)
{
    const DesktopCredentialRecoveryTarget linuxTarget =
        DesktopCredentialRecoveryTarget::forServer(server(QStringLiteral("web"), ServerKind::linux));
    const DesktopCredentialRecoveryTarget rdpTarget =
        DesktopCredentialRecoveryTarget::forRDP(desktop(QStringLiteral("office")));
    EXPECT_EQ(waitFor(recheckCredential(linuxTarget, {})), CredentialRecoveryOutcome::failed);
    EXPECT_EQ(waitFor(recheckCredential(rdpTarget, {})), CredentialRecoveryOutcome::failed);

    Keyring keyring;
    std::stop_source stop;
    stop.request_stop();
    for (const auto& target : {linuxTarget, rdpTarget}) {
        EXPECT_THROW(waitFor(recheckCredential(target, keyring.stores(), stop.get_token())), CancellationError);
    }
}

} // namespace
} // namespace tw
