// The credential check behind the recovery sheet: which saved records it
// lists, in which order, under which identifiers and fingerprints, the
// texts of its results, and what reading each credential comes to (whether
// it is there, still fits its record and was handed out), over an in-memory
// keyring that can play a locked collection and a dismissed prompt.
#include "shell/CredentialRecovery.h"

#include "ai/models/AIModelCredentialStore.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVESavedAuthentication.h"
#include "rdp/RDPCredentialStore.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QSet>

#include <functional>

namespace tw {
namespace {

using Result = DesktopCredentialRecoveryResult;

// Two different host keys of the same type. One plays the key the user approved and the other a
// key that does not match it.
const QString approvedKey = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAFfDJdSYK4es1zxdnSkd507OPKpZGe2g7/u49XPPbbn");
const QString otherKey = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP/k17m/oNdjpNgKd4XjUnO4rkRRKdJE8eenf9iszEck");

// The Linux host is in mixed case, so a login saved for "web.example" tests whether hosts are
// compared without regard to case. The subtitles below also show that the record's own spelling is
// kept for display.
ManagedServer server(const QString& name, ServerKind kind)
{
    ManagedServer record;
    record.id = makeUuid();
    record.name = name;
    record.kind = kind;
    record.host = kind == ServerKind::pve ? QStringLiteral("pve.example") : QStringLiteral("Web.Example");
    record.port = kind == ServerKind::pve ? 8006 : 22;
    record.username = kind == ServerKind::pve ? QStringLiteral("root@pam") : QStringLiteral("ops");
    return record;
}

// The user name starts with a capital, which the case-sensitive comparison of desktop logins
// further down relies on.
ManagedRDPConnection desktop(const QString& name)
{
    ManagedRDPConnection record;
    record.id = makeUuid();
    record.displayName = name;
    record.host = QStringLiteral("10.0.0.20");
    record.port = 3389;
    record.username = QStringLiteral("Admin");
    return record;
}

// The endpoint is dereferenced without a check, so the text given here must be one that fromText
// accepts.
AIModelConfiguration profile(const QString& model)
{
    AIModelConfiguration record;
    record.id = makeUuid();
    record.provider = QStringLiteral("openai");
    record.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://api.example.com/v1"));
    record.model = model;
    return record;
}

TEST(CredentialRecoveryTargets, ServersThenModelsThenRemoteDesktopsWithTheirIdentifiersAndTexts)
{
    const std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    ServerDirectoryStore directory(*defaults, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return true; });
    EXPECT_TRUE(credentialRecoveryTargets(directory).isEmpty());

    const ManagedServer cluster = server(QStringLiteral("pve-a"), ServerKind::pve);
    const ManagedServer web = server(QStringLiteral("web"), ServerKind::linux);
    const ManagedServer db = server(QStringLiteral("db"), ServerKind::linux);
    const ManagedRDPConnection office = desktop(QStringLiteral("office"));
    // The records go in as desktop first, then cluster, web and db. The expected list has another
    // order throughout, so it cannot pass by simply repeating the order of insertion.
    directory.upsertRDPConnection(office);
    for (const ManagedServer& record : {cluster, web, db})
        directory.updateServer(record);
    const AIModelConfiguration model = profile(QStringLiteral("gpt-4o"));

    QStringList ids;
    for (const DesktopCredentialRecoveryTarget& target : credentialRecoveryTargets(directory, {model}))
        ids.append(target.id());
    // The prefix tells the kinds apart: Linux and Proxmox records share "server:", models have
    // "model:" and desktops "rdp:". Here db comes before web by name although web was saved first.
    EXPECT_EQ(ids, (QStringList{"server:" + uuidText(db.id), "server:" + uuidText(web.id),
                                "server:" + uuidText(cluster.id), "model:" + uuidText(model.id),
                                "rdp:" + uuidText(office.id)}))
        << "Linux servers by name, then Proxmox, then models, then desktops";
    EXPECT_EQ(credentialRecoveryTargets(directory).size(), 4) << "the main window's list has no models";

    const auto webTarget = DesktopCredentialRecoveryTarget::forServer(web);
    EXPECT_EQ(webTarget.title(), QStringLiteral("web"));
    // A Linux subtitle names the user, the host and the port, with the host as typed in the
    // record; a Proxmox subtitle leaves the user out, even though the record has one.
    EXPECT_EQ(webTarget.subtitle(), QStringLiteral("Linux 服务器 · ops@Web.Example:22"));
    EXPECT_EQ(DesktopCredentialRecoveryTarget::forServer(cluster).subtitle(),
              QStringLiteral("Proxmox VE · pve.example:8006"));
    const auto modelTarget = DesktopCredentialRecoveryTarget::forModel(model);
    EXPECT_EQ(modelTarget.title(), QStringLiteral("openai · gpt-4o"));
    EXPECT_EQ(modelTarget.subtitle(), QStringLiteral("https://api.example.com/v1"));
    // An empty user name is not dropped from the subtitle: the "@" stays in front of the host.
    ManagedRDPConnection anonymous = office;
    anonymous.username.clear();
    EXPECT_EQ(DesktopCredentialRecoveryTarget::forRDP(office).subtitle(), QStringLiteral("RDP · Admin@10.0.0.20:3389"));
    EXPECT_EQ(DesktopCredentialRecoveryTarget::forRDP(anonymous).subtitle(), QStringLiteral("RDP · @10.0.0.20:3389"));
}

// A fingerprint stands for the details a credential was checked against. Two equal fingerprints
// mean that an earlier result still applies, so a field that affects the check has to change it
// and a mere label must not.
TEST(CredentialRecoveryTargets, AFingerprintChangesWithWhatMakesAResultStaleAndNotWithANewName)
{
    const std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    PVECertificateTrustStore pins(*defaults);
    struct Case {
        const char* name;
        DesktopCredentialRecoveryTarget before;
        DesktopCredentialRecoveryTarget after;
        bool changes;
    };
    const ManagedServer linuxHost = server(QStringLiteral("web"), ServerKind::linux);
    const ManagedServer cluster = [] {
        ManagedServer record = server(QStringLiteral("pve"), ServerKind::pve);
        // Set to true here so that the row that turns it off is a real change.
        record.allowInsecureTLS = true;
        return record;
    }();
    const ManagedRDPConnection office = desktop(QStringLiteral("office"));
    const AIModelConfiguration model = profile(QStringLiteral("gpt-4o"));
    // Each edit works on a copy with the same id, so a difference between the fingerprints comes
    // from the edited field alone. The pin store is passed in here as it is for the unedited
    // targets, otherwise its absence could count as a difference.
    const auto editServer = [&](const ManagedServer& base, auto change) {
        ManagedServer copy = base;
        change(copy);
        return DesktopCredentialRecoveryTarget::forServer(copy, &pins);
    };
    const auto editDesktop = [&](auto change) {
        ManagedRDPConnection copy = office;
        change(copy);
        return DesktopCredentialRecoveryTarget::forRDP(copy);
    };
    const auto editModel = [&](auto change) {
        AIModelConfiguration copy = model;
        change(copy);
        return DesktopCredentialRecoveryTarget::forModel(copy);
    };
    const auto linuxTarget = DesktopCredentialRecoveryTarget::forServer(linuxHost, &pins);
    const auto pveTarget = DesktopCredentialRecoveryTarget::forServer(cluster, &pins);
    const auto rdpTarget = DesktopCredentialRecoveryTarget::forRDP(office);
    const auto modelTarget = DesktopCredentialRecoveryTarget::forModel(model);
    // Names are labels, so renaming a server or desktop keeps the fingerprint, and so does another
    // model name, since a model's key belongs to its provider and endpoint. A user name changed
    // only in case, from "Admin" to "admin", does count.
    const Case cases[] = {
        {"server renamed", linuxTarget, editServer(linuxHost, [](ManagedServer& s) { s.name = "web-2"; }), false},
        {"server address edited", linuxTarget, editServer(linuxHost, [](ManagedServer& s) { s.host = "db.example"; }),
         true},
        {"server port edited", linuxTarget, editServer(linuxHost, [](ManagedServer& s) { s.port = 2222; }), true},
        {"server user edited", linuxTarget, editServer(linuxHost, [](ManagedServer& s) { s.username = "root"; }), true},
        {"server kind changed", linuxTarget, editServer(linuxHost, [](ManagedServer& s) { s.kind = ServerKind::pve; }),
         true},
        {"self-signed certificates no longer allowed", pveTarget,
         editServer(cluster, [](ManagedServer& s) { s.allowInsecureTLS = false; }), true},
        {"desktop renamed", rdpTarget, editDesktop([](ManagedRDPConnection& c) { c.displayName = "lab"; }), false},
        {"desktop host edited", rdpTarget, editDesktop([](ManagedRDPConnection& c) { c.host = "10.0.0.21"; }), true},
        {"desktop port edited", rdpTarget, editDesktop([](ManagedRDPConnection& c) { c.port = 3390; }), true},
        {"desktop user edited", rdpTarget, editDesktop([](ManagedRDPConnection& c) { c.username = "admin"; }), true},
        {"model name changed", modelTarget, editModel([](AIModelConfiguration& m) { m.model = "gpt-5"; }), false},
        {"model provider changed", modelTarget, editModel([](AIModelConfiguration& m) { m.provider = "custom"; }),
         true},
        {"model endpoint changed", modelTarget,
         editModel([](AIModelConfiguration& m) {
             m.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://api.example.com/v2"));
         }),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fingerprint begins with the target's id, which ties it to one record as well as to
        // that record's details.
        EXPECT_TRUE(c.before.fingerprint().startsWith(c.before.id()));
        EXPECT_EQ(c.before.fingerprint() != c.after.fingerprint(), c.changes);
    }
    // A certificate pin confirmed for the cluster makes an earlier result stale.
    pins.pin(QStringLiteral("AA:BB"), cluster.connectionIdentity(pins).authority());
    // pveTarget was built before the pin was added and still gives its old fingerprint, so a
    // target takes in the pins when it is built. To notice a new pin, a caller has to build the
    // target again.
    EXPECT_NE(DesktopCredentialRecoveryTarget::forServer(cluster, &pins).fingerprint(), pveTarget.fingerprint());
}

TEST(CredentialRecoveryResults, StatusTexts)
{
    // Each result with its exact text. The RDP results also carry the domain, with its own wording
    // when none is set, so the user can compare it with the connection.
    const struct {
        Result result;
        const char* text;
    } cases[] = {
        {Result::readable(), "本机凭据可读取；未连接服务器或模型"},
        {Result::rdpReadable(std::nullopt), "本机凭据可读取 · 域：未设置；请核对连接信息"},
        {Result::rdpReadable(QStringLiteral("CORP")), "本机凭据可读取 · 域：CORP；请核对连接信息"},
        {Result::missing(), "未找到可读取的本机记录；原配置仍保留"},
        {Result::authorizationRequired(), "需要你授权此程序读取本机密钥环"},
        {Result::mismatch(), "保存的身份或地址不匹配，请在原连接设置中核对"},
        {Result::needsVerification(), "凭据可读取；请在连接设置中重新核对主机或证书身份"},
        {Result::cancelled(), "已取消读取，原记录仍保留"},
        {Result::failed(), "读取未完成，原记录仍保留；可重试或检查密钥环"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result.statusText(), QString::fromUtf8(c.text));
    // The domain takes part in equality, and an unset one differs from an empty string. The cases
    // further down depend on this when they compare desktop results.
    EXPECT_NE(Result::rdpReadable(std::nullopt), Result::rdpReadable(QString()))
        << "an absent domain is not an empty one";
    EXPECT_EQ(Result::rdpReadable(QStringLiteral("CORP")), Result::rdpReadable(QStringLiteral("CORP")));
}

// Two sets of stores share one in-memory keyring. Items are saved through the earlier set and read
// through the other, so the first read cannot be answered from what the saving store remembers.
// The members are declared in the order they depend on each other: defaults comes before the two
// stores built on it, and secrets before those that hold it.
struct Keyring {
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    PVECredentialRevisionStore revisions{*defaults};
    PVECertificateTrustStore pins{*defaults};
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<KeychainManager> keychain = std::make_shared<KeychainManager>(secrets, revisions);
    std::shared_ptr<RDPCredentialStore> rdp = std::make_shared<RDPCredentialStore>(secrets);
    std::shared_ptr<DesktopSSHHostKeyStore> hostKeys =
        std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets);
    // An earlier run's stores, which saved the items (the stores above have
    // learned nothing of them yet).
    std::shared_ptr<KeychainManager> earlierKeychain = std::make_shared<KeychainManager>(secrets, revisions);
    std::shared_ptr<RDPCredentialStore> earlierRDP = std::make_shared<RDPCredentialStore>(secrets);
    AIModelCredentialStore earlierModels{std::static_pointer_cast<SecretStore>(secrets)};

    // The stores are passed as shared pointers but the pins as a plain address, so the Keyring has
    // to outlive each read made with the result.
    CredentialRecoveryStores stores() const { return {keychain, rdp, secrets, hostKeys, &pins}; }

    // The port and the account come from the server, while the host, user and host key are given
    // separately. A test can thus file a login under the right record with details that do not fit
    // it.
    void saveLogin(const ManagedServer& server, QString host, QString username,
                   std::optional<QString> hostKey = std::nullopt)
    {
        waitFor(earlierKeychain->saveSSHCredential(
            {std::move(host), server.port, std::move(username), QStringLiteral("pw"), std::move(hostKey), Date::now()},
            uuidText(server.id)));
    }
    void approve(const QString& key, const QString& host, qint64 port)
    {
        // The key is saved through the same store the read uses, unlike the logins. It is filed by
        // host and port, not by the server's id.
        hostKeys->saveApprovedHostKeySync(key, host, port, std::nullopt);
    }
    // Binds a credential to the server's connection identity and to an authentication identity.
    // The last value is random for each call, and a credential bound this way still counts as
    // readable, so the result rests on the first two.
    PVECredentialBinding bindingFor(const ManagedServer& server, QString identity)
    {
        return {server.connectionIdentity(pins), std::move(identity), makeUuid()};
    }
};

TEST(CredentialRecovery, ReadsEachKindOfCredentialAndChecksItFitsItsRecord)
{
    const ManagedServer linuxHost = server(QStringLiteral("web"), ServerKind::linux);
    const ManagedServer cluster = server(QStringLiteral("pve"), ServerKind::pve);
    const ManagedRDPConnection office = desktop(QStringLiteral("office"));
    const AIModelConfiguration model = profile(QStringLiteral("gpt-4o"));
    // A copy that keeps the id of linuxHost; the space in the host makes the record itself
    // invalid, while the login saved for it is well formed.
    ManagedServer badHost = linuxHost;
    badHost.host = QStringLiteral("web example");
    const auto linuxTarget = DesktopCredentialRecoveryTarget::forServer(linuxHost);
    const auto pveTarget = DesktopCredentialRecoveryTarget::forServer(cluster);
    const auto rdpTarget = DesktopCredentialRecoveryTarget::forRDP(office);
    const auto modelTarget = DesktopCredentialRecoveryTarget::forModel(model);
    const QString tokenID = QStringLiteral("root@pam!ops");
    // The token is filed under the cluster's id whatever its binding says, so a token bound
    // elsewhere is still found and has to be turned down by the binding check.
    const auto saveToken = [&](Keyring& k, std::optional<PVECredentialBinding> binding) {
        waitFor(k.earlierKeychain->saveToken({tokenID, QStringLiteral("s"), Date::now(), std::move(binding)},
                                             uuidText(cluster.id)));
    };
    const auto saveRDP = [&](Keyring& k, QString user, std::optional<QString> domain) {
        waitFor(k.earlierRDP->saveCredential({std::move(user), QStringLiteral("pw"), std::move(domain)}, office.id));
    };
    struct Case {
        const char* name;
        DesktopCredentialRecoveryTarget target;
        // Fills a fresh keyring for one case. An empty function leaves it without items, which is
        // how the cases for missing credentials are made.
        std::function<void(Keyring&)> store;
        Result expected;
    };
    const Case cases[] = {
        // Linux: the stored endpoint and user, then the approved host key.
        {"Linux login whose host differs only in case, approved key, no stored key", linuxTarget,
         [&](Keyring& k) {
             // The record says "Web.Example" and the login "web.example", and this still fits. No
             // host key is stored with the login, so an approved key for the address is enough.
             k.saveLogin(linuxHost, QStringLiteral("web.example"), QStringLiteral("ops"));
             k.approve(approvedKey, QStringLiteral("web.example"), 22);
         },
         Result::readable()},
        {"Linux login with the approved key stored", linuxTarget,
         [&](Keyring& k) {
             // The stored key has a trailing comment that the approved one lacks. They still
             // match, so it is the key that counts and not the whole line.
             k.saveLogin(linuxHost, QStringLiteral("web.example"), QStringLiteral("ops"), approvedKey + " comment");
             k.approve(approvedKey, QStringLiteral("web.example"), 22);
         },
         Result::readable()},
        {"Linux login without an approved host key", linuxTarget,
         [&](Keyring& k) { k.saveLogin(linuxHost, QStringLiteral("web.example"), QStringLiteral("ops")); },
         Result::needsVerification()},
        {"Linux login stored with another host key", linuxTarget,
         [&](Keyring& k) {
             // A login tied to a key other than the approved one is a mismatch. It differs from
             // the case above without an approved key, where there is nothing to compare with and
             // the user is asked to verify.
             k.saveLogin(linuxHost, QStringLiteral("web.example"), QStringLiteral("ops"), otherKey);
             k.approve(approvedKey, QStringLiteral("web.example"), 22);
         },
         Result::mismatch()},
        {"Linux login stored with a key that does not parse", linuxTarget,
         [&](Keyring& k) {
             // A stored key that cannot be parsed gives failed and not mismatch, because no
             // comparison was possible; the approved key does not make up for it.
             k.saveLogin(linuxHost, QStringLiteral("web.example"), QStringLiteral("ops"),
                         QStringLiteral("ssh-ed25519 not-base64"));
             k.approve(approvedKey, QStringLiteral("web.example"), 22);
         },
         Result::failed()},
        {"Linux login whose user differs only in case", linuxTarget,
         [&](Keyring& k) {
             // The user name is compared with case, unlike the host: "Ops" does not fit "ops",
             // even with the approved key in place.
             k.saveLogin(linuxHost, QStringLiteral("web.example"), QStringLiteral("Ops"));
             k.approve(approvedKey, QStringLiteral("web.example"), 22);
         },
         Result::mismatch()},
        {"Linux login for another host", linuxTarget,
         [&](Keyring& k) { k.saveLogin(linuxHost, QStringLiteral("db.example"), QStringLiteral("ops")); },
         Result::mismatch()},
        {"Linux login whose stored host does not validate", linuxTarget,
         [&](Keyring& k) { k.saveLogin(linuxHost, QStringLiteral("web/example"), QStringLiteral("ops")); },
         Result::failed()},
        {"Linux server whose host does not validate", DesktopCredentialRecoveryTarget::forServer(badHost),
         [&](Keyring& k) { k.saveLogin(badHost, QStringLiteral("web.example"), QStringLiteral("ops")); },
         Result::failed()},
        {"Linux server without a login", linuxTarget, [](Keyring&) {}, Result::missing()},
        {"Linux login that is not JSON", linuxTarget,
         [&](Keyring& k) {
             // Written straight into the keyring, since saving through the keychain manager would
             // produce a well-formed document.
             k.secrets->insert(KeychainManager::sshPasswordService, uuidText(linuxHost.id), QByteArray("not json"));
         },
         Result::failed()},
        // Proxmox: the token, else the password, and its binding.
        {"Proxmox token without a binding", pveTarget, [&](Keyring& k) { saveToken(k, std::nullopt); },
         Result::needsVerification()},
        {"Proxmox token bound to this cluster", pveTarget,
         [&](Keyring& k) { saveToken(k, k.bindingFor(cluster, pveTokenAuthenticationIdentity(tokenID))); },
         Result::readable()},
        {"Proxmox token bound to another host", pveTarget,
         [&](Keyring& k) {
             ManagedServer elsewhere = cluster;
             elsewhere.host = QStringLiteral("other.example");
             // The same token on a cluster with the same id, but bound to "other.example". A
             // binding that disagrees gives mismatch, while the token without a binding above only
             // needs verification.
             saveToken(k, k.bindingFor(elsewhere, pveTokenAuthenticationIdentity(tokenID)));
         },
         Result::mismatch()},
        {"Proxmox token bound to another account", pveTarget,
         [&](Keyring& k) { saveToken(k, k.bindingFor(cluster, pveTokenAuthenticationIdentity("admin@pam!x"))); },
         Result::mismatch()},
        {"Proxmox password without a token", pveTarget,
         [&](Keyring& k) {
             // With no token saved, the read goes on to the password. Its binding names the
             // identity made from the same user and realm as the password itself, so it fits.
             waitFor(k.earlierKeychain->savePassword(
                 {QStringLiteral("root"), QStringLiteral("pw"), QStringLiteral("pam"), Date::now(),
                  k.bindingFor(cluster, pvePasswordAuthenticationIdentity("root", "pam"))},
                 uuidText(cluster.id)));
         },
         Result::readable()},
        {"Proxmox server without credentials", pveTarget, [](Keyring&) {}, Result::missing()},
        // Models: the key, saved for this provider and endpoint.
        {"model key", modelTarget, [&](Keyring& k) { waitFor(k.earlierModels.saveAPIKey("sk-1", model)); },
         Result::readable()},
        {"model key saved empty", modelTarget, [&](Keyring& k) { waitFor(k.earlierModels.saveAPIKey("", model)); },
         Result::missing()},
        {"model without a key", modelTarget, [](Keyring&) {}, Result::missing()},
        {"model key saved for another endpoint", modelTarget,
         [&](Keyring& k) {
             // The other configuration is a copy with the same id, so the key lies where the read
             // looks for it; only the endpoint saved with it differs from the model's.
             AIModelConfiguration other = model;
             other.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://elsewhere.example/v1"));
             waitFor(k.earlierModels.saveAPIKey("sk-1", other));
         },
         Result::mismatch()},
        {"model record that is not JSON", modelTarget,
         [&](Keyring& k) { k.secrets->insert(AIModelCredentialStore::service, uuidText(model.id), "{"); },
         Result::failed()},
        // Remote desktops: the user name, exactly.
        {"desktop login without a domain", rdpTarget, [&](Keyring& k) { saveRDP(k, "Admin", std::nullopt); },
         Result::rdpReadable(std::nullopt)},
        {"desktop login with a domain", rdpTarget, [&](Keyring& k) { saveRDP(k, "Admin", QStringLiteral("CORP")); },
         Result::rdpReadable(QStringLiteral("CORP"))},
        {"desktop login whose user differs only in case", rdpTarget,
         [&](Keyring& k) { saveRDP(k, "admin", std::nullopt); }, Result::mismatch()},
        {"desktop without a login", rdpTarget, [](Keyring&) {}, Result::missing()},
        {"desktop login that is not JSON", rdpTarget,
         [&](Keyring& k) { k.secrets->insert(RDPCredentialStore::service, uuidText(office.id), "not json"); },
         Result::failed()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new keyring for each case starts with stores that have read nothing, so neither items
        // nor remembered answers pass from one case to the next.
        Keyring keyring;
        c.store(keyring);
        const size_t items = keyring.secrets->itemCount();
        // Drops the writes made while filling the keyring, so the check below sees only calls that
        // come from reading.
        keyring.secrets->resetCalls();
        // The keyring is open here, so permission to prompt must make no difference: both passes
        // expect the same result. The second pass uses the same stores as the first, so it also
        // shows that a repeated read gives the same answer.
        for (const bool interactive : {false, true}) {
            SCOPED_TRACE(interactive ? "interactive" : "without a prompt");
            EXPECT_EQ(waitFor(readCredential(c.target, interactive, keyring.stores())), c.expected);
        }
        // Looks at the calls of both passes together. Reads and lock-state questions are allowed;
        // another kind of call would mean that checking a credential had changed the keyring.
        for (const MemorySecretStore::Call& call : keyring.secrets->calls())
            EXPECT_EQ(call.operation == MemorySecretStore::Operation::read
                          || call.operation == MemorySecretStore::Operation::lockState,
                      true)
                << "a read writes, deletes and unlocks nothing";
        EXPECT_EQ(keyring.secrets->itemCount(), items);
    }
}

// Each kind of target is read from a locked keyring in three ways: without permission to prompt,
// with a prompt that the user accepts, and with one that the user dismisses.
TEST(CredentialRecovery, ALockedKeyringNeedsTheUserAndADismissedPromptIsCancelled)
{
    const ManagedServer linuxHost = server(QStringLiteral("web"), ServerKind::linux);
    const ManagedServer cluster = server(QStringLiteral("pve"), ServerKind::pve);
    const ManagedRDPConnection office = desktop(QStringLiteral("office"));
    const AIModelConfiguration model = profile(QStringLiteral("gpt-4o"));
    struct Case {
        const char* name;
        DesktopCredentialRecoveryTarget target;
        bool interactive;
        // Matters only together with interactive, since without a prompt there is nothing for the
        // user to refuse.
        bool refusesUnlock;
        Result expected;
    };
    const auto linuxTarget = DesktopCredentialRecoveryTarget::forServer(linuxHost);
    const auto pveTarget = DesktopCredentialRecoveryTarget::forServer(cluster);
    const auto modelTarget = DesktopCredentialRecoveryTarget::forModel(model);
    const auto rdpTarget = DesktopCredentialRecoveryTarget::forRDP(office);
    // After unlocking, each kind gives what its saved item deserves. The Proxmox rows end in
    // needsVerification and not readable, because the token saved in the loop has no binding.
    const Case cases[] = {
        {"Linux, without a prompt", linuxTarget, false, false, Result::authorizationRequired()},
        {"Linux, the user unlocks", linuxTarget, true, false, Result::readable()},
        {"Linux, the prompt dismissed", linuxTarget, true, true, Result::cancelled()},
        {"Proxmox, without a prompt", pveTarget, false, false, Result::authorizationRequired()},
        {"Proxmox, the user unlocks", pveTarget, true, false, Result::needsVerification()},
        {"Proxmox, the prompt dismissed", pveTarget, true, true, Result::cancelled()},
        {"model, without a prompt", modelTarget, false, false, Result::authorizationRequired()},
        {"model, the user unlocks", modelTarget, true, false, Result::readable()},
        {"model, the prompt dismissed", modelTarget, true, true, Result::cancelled()},
        {"desktop, without a prompt", rdpTarget, false, false, Result::authorizationRequired()},
        {"desktop, the user unlocks", rdpTarget, true, false, Result::rdpReadable(std::nullopt)},
        // The RDP store reports a dismissed prompt as still needing the user.
        {"desktop, the prompt dismissed", rdpTarget, true, true, Result::authorizationRequired()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keyring keyring;
        // All four credentials are saved in each case and while the keyring is still open, so a
        // result other than the expected one cannot come from a missing item.
        keyring.saveLogin(linuxHost, linuxHost.host, linuxHost.username);
        keyring.approve(approvedKey, linuxHost.host, linuxHost.port);
        waitFor(keyring.earlierKeychain->saveToken({QStringLiteral("root@pam!ops"), QStringLiteral("s"), Date::now(),
                                                    std::nullopt},
                                                   uuidText(cluster.id)));
        waitFor(keyring.earlierModels.saveAPIKey("sk-1", model));
        waitFor(keyring.earlierRDP->saveCredential({QStringLiteral("Admin"), QStringLiteral("pw"), std::nullopt},
                                                   office.id));
        // The lock comes after the saving, and the log is cleared last, so it holds only the calls
        // made by the read under test.
        keyring.secrets->setLocked(true);
        keyring.secrets->setRefusesUnlock(c.refusesUnlock);
        keyring.secrets->resetCalls();

        EXPECT_EQ(waitFor(readCredential(c.target, c.interactive, keyring.stores())), c.expected);
        for (const MemorySecretStore::Call& call : keyring.secrets->calls()) {
            if (call.operation == MemorySecretStore::Operation::read) {
                // The caller's choice has to reach the keyring with each read. A read that allowed
                // interaction on its own would show a prompt during a check meant to be silent.
                EXPECT_EQ(call.allowsInteraction, c.interactive) << call.service.toStdString();
            }
        }
        // The keyring ends up open only when a prompt was allowed and accepted. Interactive true
        // with refusal false gives false || false, so it is unlocked; the other two combinations
        // in the table leave it locked.
        EXPECT_EQ(keyring.secrets->isLocked(), !c.interactive || c.refusesUnlock);
    }
}

TEST(CredentialRecovery, AnApprovedHostKeyTheKeyringHoldsBackNeedsTheUserToo)
{
    // The login was read earlier in the run (the keychain's cache answers
    // it); the collection locked since holds the approved key back.
    const ManagedServer linuxHost = server(QStringLiteral("web"), ServerKind::linux);
    const auto target = DesktopCredentialRecoveryTarget::forServer(linuxHost);
    Keyring keyring;
    keyring.saveLogin(linuxHost, linuxHost.host, linuxHost.username);
    keyring.approve(approvedKey, linuxHost.host, linuxHost.port);
    // This read succeeds while the keyring is open and leaves the login in the keychain's cache,
    // which the locked steps below depend on.
    EXPECT_EQ(waitFor(readCredential(target, false, keyring.stores())), Result::readable());
    keyring.secrets->setLocked(true);
    // The host key store has to ask the keyring again although it was used a moment ago. The login
    // alone is not enough for readable, so the lock shows in the result.
    EXPECT_EQ(waitFor(readCredential(target, false, keyring.stores())), Result::authorizationRequired());
    keyring.secrets->setRefusesUnlock(true);
    EXPECT_EQ(waitFor(readCredential(target, true, keyring.stores())), Result::cancelled());
    keyring.secrets->setRefusesUnlock(false);
    // The dismissed prompt is not remembered: the next interactive read asks again, and this time
    // the accepted prompt opens the keyring.
    EXPECT_EQ(waitFor(readCredential(target, true, keyring.stores())), Result::readable());
    EXPECT_FALSE(keyring.secrets->isLocked());
}

TEST(CredentialRecovery, WithoutItsStoreATargetFailsAndAStopEndsTheRead)
{
    const auto linuxTarget = DesktopCredentialRecoveryTarget::forServer(server(QStringLiteral("web"), ServerKind::linux));
    const auto pveTarget = DesktopCredentialRecoveryTarget::forServer(server(QStringLiteral("pve"), ServerKind::pve));
    const auto rdpTarget = DesktopCredentialRecoveryTarget::forRDP(desktop(QStringLiteral("office")));
    const auto modelTarget = DesktopCredentialRecoveryTarget::forModel(profile(QStringLiteral("gpt-4o")));
    for (const auto& target : {linuxTarget, pveTarget, rdpTarget, modelTarget}) {
        SCOPED_TRACE(target.id().toStdString());
        // With no stores at all, each kind of target comes back as failed. It neither throws nor
        // claims that the record is missing, which would be a statement about a keyring nobody
        // asked.
        EXPECT_EQ(waitFor(readCredential(target, true, {})), Result::failed());
    }

    Keyring keyring;
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the read starts, and each kind of target then ends with
    // CancellationError. The keyring is empty, so a read that ignored the stop would return
    // missing instead of throwing.
    for (const auto& target : {linuxTarget, pveTarget, rdpTarget, modelTarget}) {
        SCOPED_TRACE(target.id().toStdString());
        EXPECT_THROW(waitFor(readCredential(target, true, keyring.stores(), stop.get_token())), CancellationError);
    }

    // A stop requested while the keyring answers: the answer is dropped.
    for (const auto& target : {linuxTarget, rdpTarget, modelTarget}) {
        SCOPED_TRACE(target.id().toStdString());
        Keyring held;
        std::stop_source late;
        // The stop arrives in the middle of the keyring call, and the answer "not found" follows
        // it. Without a check after the call the read would return missing; it has to throw
        // instead. The responder refers to the stop source by reference, which works because
        // waitFor ends the read while the source is still alive.
        held.secrets->setResponder([&late](const MemorySecretStore::Call&) -> std::optional<SecretReadResult> {
            late.request_stop();
            return SecretReadResult{SecretStatus::itemNotFound, std::nullopt};
        });
        EXPECT_THROW(waitFor(readCredential(target, true, held.stores(), late.get_token())), CancellationError);
    }
}

} // namespace
} // namespace tw
