// The silent credential check behind the main window's banner, over the
// in-memory keyring: which items it asks about, in which order, and when it
// stops. It asks for lock states only; no secret is ever read.
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "shell/CredentialAuthorizationProbe.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Operation = MemorySecretStore::Operation;

// Each record gets a fresh id. Its text is the account name under which the keyring files the
// item, so two servers never share an item even with equal hosts.
ManagedServer server(ServerKind kind, const char* name)
{
    ManagedServer record;
    record.id = makeUuid();
    record.name = QString::fromUtf8(name);
    record.kind = kind;
    record.host = QStringLiteral("192.0.2.1");
    record.port = kind == ServerKind::linux ? 22 : 8006;
    return record;
}

// The members are built in this order because each needs the earlier ones: revisions works on
// defaults, and keychain takes both secrets and revisions. The test keeps its own hold on secrets,
// so it can plant items and read the log of calls the keychain makes.
struct Probe {
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    PVECredentialRevisionStore revisions{*defaults};
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<KeychainManager> keychain = std::make_shared<KeychainManager>(secrets, revisions);

    bool run(const QList<ManagedServer>& servers, bool workspaceAllowed = true)
    {
        return waitFor(credentialAuthorizationNeeded(servers, keychain, workspaceAllowed));
    }
    // The items asked about, as "service-suffix:server name".
    QStringList asked(const QList<ManagedServer>& servers) const
    {
        // Turns the log of keyring calls back into readable names, in call order. An account that
        // matches none of the given servers shows up with an empty name, so an unexpected question
        // still fails the comparison.
        QStringList out;
        for (const auto& call : secrets->calls()) {
            EXPECT_EQ(call.operation, Operation::lockState) << "a secret was read or written";
            QString name;
            for (const auto& s : servers)
                if (uuidText(s.id) == call.account)
                    name = s.name;
            // A service that is neither the SSH nor the token one is labelled "password", so the
            // label is found by elimination.
            const QString kind = call.service == KeychainManager::sshPasswordService ? QStringLiteral("ssh")
                : call.service == KeychainManager::service                          ? QStringLiteral("token")
                                                                                    : QStringLiteral("password");
            out << kind + u':' + name;
        }
        return out;
    }
    // A locked item: present in the keyring, which answers it needs the user.
    void lockItem(const QString& service, const ManagedServer& s)
    {
        const QString account = uuidText(s.id);
        // The item need not be inserted first: the responder answers for this service and account,
        // and returning nothing for other calls leaves them to the store itself.
        secrets->setResponder([service, account](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
            if (call.service == service && call.account == account)
                return SecretReadResult{SecretStatus::interactionNotAllowed, std::nullopt};
            return std::nullopt;
        });
    }
};

TEST(CredentialAuthorizationProbe, NoServersOrAClosedWorkspaceAskNothing)
{
    Probe probe;
    const auto linux = server(ServerKind::linux, "web");
    // A locked item is in place before the first two runs, so their false answers come from the
    // empty list and the closed workspace, not from an empty keyring.
    probe.secrets->insert(KeychainManager::sshPasswordService, uuidText(linux.id), "{}");
    probe.secrets->setLocked(true);
    EXPECT_FALSE(probe.run({}));
    EXPECT_FALSE(probe.run({linux}, false));
    // This must be checked before the next run, which does ask the keyring and adds to the log.
    EXPECT_TRUE(probe.secrets->calls().empty());
    // The same locked item with the workspace open raises the banner.
    EXPECT_TRUE(probe.run({linux}));
}

TEST(CredentialAuthorizationProbe, StopsAtTheFirstItemThatNeedsTheUser)
{
    const auto linuxMissing = server(ServerKind::linux, "bare");
    const auto linuxLocked = server(ServerKind::linux, "web");
    const auto pveToken = server(ServerKind::pve, "pve-token");
    const auto pvePassword = server(ServerKind::pve, "pve-password");
    const auto later = server(ServerKind::linux, "later");

    struct Case {
        const char* name;
        QList<ManagedServer> servers;
        // The item that needs the user (none: nothing does).
        std::optional<std::pair<QString, ManagedServer>> locked;
        bool expected;
        QStringList asked;
    };
    // A server named "later" ends each list, so its absence from the asked items proves that the
    // check stopped. A Proxmox server is asked for its token first and for its password only when
    // the token does not need the user, which gives two entries for one server in the last row.
    const std::vector<Case> cases = {
        {"missing then locked Linux credential", {linuxMissing, linuxLocked, later},
         std::pair{KeychainManager::sshPasswordService, linuxLocked}, true, {"ssh:bare", "ssh:web"}},
        {"locked token: no password read, no later server", {pveToken, later},
         std::pair{KeychainManager::service, pveToken}, true, {"token:pve-token"}},
        {"no token, locked password", {pvePassword, later},
         std::pair{KeychainManager::passwordService, pvePassword}, true,
         {"token:pve-password", "password:pve-password"}},
        {"nothing locked: every item once, in order", {linuxMissing, pveToken, later}, std::nullopt, false,
         {"ssh:bare", "token:pve-token", "password:pve-token", "ssh:later"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new probe for each case keeps the call log and the responder of one case out of the
        // next.
        Probe probe;
        if (c.locked)
            probe.lockItem(c.locked->first, c.locked->second);
        EXPECT_EQ(probe.run(c.servers), c.expected);
        EXPECT_EQ(probe.asked(c.servers), c.asked);
    }
}

TEST(CredentialAuthorizationProbe, UnreadableOrDamagedItemsNeverRaiseTheBanner)
{
    Probe probe;
    const auto linux = server(ServerKind::linux, "web");
    const auto pve = server(ServerKind::pve, "pve");
    // A document that is no credential, and a keyring failure.
    probe.secrets->insert(KeychainManager::sshPasswordService, uuidText(linux.id), "not json");
    // Only the token lookup fails; the password lookup that may follow gets the ordinary answer of
    // a store without that item.
    probe.secrets->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.service == KeychainManager::service)
            return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
        return std::nullopt;
    });
    EXPECT_FALSE(probe.run({linux, pve}));
    // The check never opens the item, which is why the text that is not JSON cannot matter: its
    // content is not seen.
    EXPECT_EQ(probe.secrets->callCount(Operation::read), 0u);
}

} // namespace
} // namespace tw
