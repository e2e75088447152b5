// Sync between two computers of one account, each the program in a child
// process with its own keyring, X server, data folder and settings
// (app/sync-e2e/SyncComputersSupport.h), after the vault was created on A
// and joined by B. What A saves (Linux and Proxmox servers with their
// passwords and tokens, a model profile with its key, a conversation)
// reaches B through "立即同步" on both account pages, and works there: an
// SSH login after the host-key confirmation, a Proxmox sign-in, a model
// reply, the conversation in the assistant. Edits on both sides settle by
// the ledger's rules, a deleted server comes back, a host rewritten by sync
// meets the pin check, and the attacks are refused: a host that would be an
// ssh option, a locked keyring under an existing login, a settings file
// that would hold plain digests of the secrets.
#include "app/sync-e2e/SyncComputersSupport.h"

#include "cloud/CloudTestPrinting.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::SyncShown;
using test::VaultComputer;

TEST(VaultComputerChild, Serves)
{
    if (!test::isVaultComputerChild())
        GTEST_SKIP() << "runs only as a computer of the sync tests between computers";
    test::serveVaultComputerCommands();
}

class SyncTwoComputers : public test::SyncComputersTest {
protected:
    // A's servers, model and conversation; B has pinned the sshd's first
    // endpoint before, through a server of its own.
    void fillA(VaultComputer& a)
    {
        const QString sshd1 = sshAt("127.0.0.1");
        const QString sshd2 = sshAt("127.0.0.2");
        must(a, QStringLiteral("add-linux web ") + sshd1 + QStringLiteral(" pin"));
        must(a, QStringLiteral("add-linux db ") + sshd2 + QStringLiteral(" pin"));
        must(a, QStringLiteral("add-pve-token pve-token ") + pveAt() + u' ' + QString::fromLatin1(tokenID) + u' '
                    + QString::fromLatin1(tokenSecret));
        must(a, QStringLiteral("add-pve-password pve-login ") + pveAt() + QStringLiteral(" root pam ")
                    + QString::fromLatin1(pvePassword));
        must(a, QStringLiteral("add-model fake ") + model.baseURL() + QStringLiteral(" fake-chat-large ")
                    + QString::fromLatin1(modelKey));
        must(a, QStringLiteral("select-model fake"));
        EXPECT_EQ(must(a, QStringLiteral("ask 磁盘为什么满了")), QString::fromUtf8(modelReply));
    }

    QString firstConversationTitle(VaultComputer& computer)
    {
        const QJsonArray listed = QJsonDocument::fromJson(must(computer, QStringLiteral("conversations")).toUtf8()).array();
        return listed.isEmpty() ? QString() : listed.first().toObject().value(QStringLiteral("title")).toString();
    }
};

TEST_F(SyncTwoComputers, WhatOneComputerSavesWorksOnTheOtherAfterAPass)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    unlockPair(a, b);
    // B had approved the first endpoint's key before, and the Proxmox
    // server's certificate.
    must(b, QStringLiteral("add-linux own ") + sshAt("127.0.0.1") + QStringLiteral(" pin"));
    must(b, QStringLiteral("confirm-certificate ") + pveAt() + u' ' + pve.trustedFingerprint());
    const QString pinBefore = must(b, QStringLiteral("pin own")).section(u'|', 0, 0);
    ASSERT_NE(pinBefore, QStringLiteral("none"));

    fillA(a);
    const QString title = firstConversationTitle(a);
    ASSERT_FALSE(title.isEmpty());
    const SyncShown up = synced(a);
    // Four servers, the profile and the conversation.
    EXPECT_EQ(up.uploaded, 6) << up;
    EXPECT_EQ(up.downloaded, 0) << up;
    EXPECT_TRUE(up.text.startsWith(QStringLiteral("已同步 · "))) << up;

    // B takes them and sends its own server.
    const SyncShown down = synced(b);
    EXPECT_EQ(down.downloaded, 6) << down;
    EXPECT_EQ(down.uploaded, 1) << down;

    // The servers as A saved them, under the same IDs (a token's server
    // carries no user name of its own: the token names it).
    const QJsonObject onA = servers(a);
    const QJsonObject onB = servers(b);
    for (const char* name : {"web", "db", "pve-token", "pve-login"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(onB.contains(QString::fromLatin1(name)));
        QJsonObject shown = onB.value(QString::fromLatin1(name)).toObject();
        QJsonObject saved = onA.value(QString::fromLatin1(name)).toObject();
        if (QByteArrayView(name) == "pve-token") {
            shown.remove(QStringLiteral("user"));
            saved.remove(QStringLiteral("user"));
        }
        EXPECT_EQ(text(shown), text(saved));
    }
    // The secrets are in B's keyring.
    EXPECT_EQ(must(b, QStringLiteral("secret web ") + sshd->password()), QStringLiteral("same"));
    EXPECT_EQ(must(b, QStringLiteral("secret db ") + sshd->password()), QStringLiteral("same"));
    EXPECT_EQ(must(b, QStringLiteral("secret pve-token ") + QString::fromLatin1(tokenSecret)), QStringLiteral("same"));
    EXPECT_EQ(must(b, QStringLiteral("secret pve-login ") + QString::fromLatin1(pvePassword)), QStringLiteral("same"));
    // A's next pass takes B's own server and sends nothing of its own back:
    // what B stored of A's records reads on B as A sent it.
    const SyncShown back = synced(a);
    EXPECT_EQ(back.uploaded, 0) << back;
    EXPECT_EQ(back.downloaded, 1) << back;

    // The endpoint B had pinned keeps its pin and needs no confirmation; the
    // other one is trusted only once the user confirmed its key.
    EXPECT_EQ(must(b, QStringLiteral("pin web")).section(u'|', 0, 0), pinBefore);
    EXPECT_EQ(must(b, QStringLiteral("ssh-login web")), QStringLiteral("ok"));
    EXPECT_EQ(must(b, QStringLiteral("pin db")).section(u'|', 0, 0), QStringLiteral("none"))
        << "a pin came with the sync";
    EXPECT_TRUE(must(b, QStringLiteral("ssh-login db")).startsWith(QStringLiteral("fail|")))
        << "an endpoint without a confirmed key was trusted";
    EXPECT_EQ(must(b, QStringLiteral("confirm-host db")), QStringLiteral("confirmed"));
    EXPECT_EQ(must(b, QStringLiteral("ssh-login db")), QStringLiteral("ok"));

    // The Proxmox fake takes the synced token and password at the address
    // whose certificate B confirmed.
    pve.clearRequests();
    EXPECT_EQ(must(b, QStringLiteral("pve-check pve-token")), QStringLiteral("ok|2"));
    EXPECT_EQ(must(b, QStringLiteral("pve-check pve-login")), QStringLiteral("ok|2"));
    bool sawToken = false;
    for (const Json& request : pve.requests())
        for (const auto& [header, value] : request["headers"].items())
            sawToken = sawToken
                       || (QString::fromStdString(header).compare(QStringLiteral("authorization"), Qt::CaseInsensitive) == 0
                           && value.get<std::string>().find(tokenSecret) != std::string::npos);
    EXPECT_TRUE(sawToken) << "no request carried the synced token";

    // The profile streams from the fake provider with its synced key.
    EXPECT_EQ(must(b, QStringLiteral("model-key fake ") + QString::fromLatin1(modelKey)), QStringLiteral("same"));
    must(b, QStringLiteral("select-model fake"));
    model.clearRequests();
    EXPECT_EQ(must(b, QStringLiteral("ask 现在呢")), QString::fromUtf8(modelReply));
    ASSERT_FALSE(model.requests().empty());
    EXPECT_EQ(model.requests().back()["headers"].value("authorization", std::string()),
              std::string("Bearer ") + modelKey);

    // A's conversation opens in B's assistant with its question and reply.
    const QJsonArray conversations =
        QJsonDocument::fromJson(must(b, QStringLiteral("conversations")).toUtf8()).array();
    bool found = false;
    for (const QJsonValue& each : conversations)
        if (each.toObject().value(QStringLiteral("title")).toString() == title) {
            found = true;
            const QJsonArray texts = each.toObject().value(QStringLiteral("messages")).toArray();
            ASSERT_EQ(texts.size(), 2);
            EXPECT_EQ(texts[0].toString(), QStringLiteral("磁盘为什么满了"));
            EXPECT_EQ(texts[1].toString(), QString::fromUtf8(modelReply));
        }
    EXPECT_TRUE(found) << "A's conversation is not on B";
    EXPECT_EQ(must(b, QStringLiteral("open-conversation ") + title), QStringLiteral("2"));

    // B's own conversation goes up; then a pass with nothing new moves
    // nothing.
    const SyncShown again = synced(b);
    EXPECT_GE(again.uploaded, 1) << again;
    EXPECT_EQ(again.downloaded, 0) << again;
    const SyncShown quiet = synced(b);
    EXPECT_EQ(quiet.uploaded, 0) << quiet;
    EXPECT_EQ(quiet.downloaded, 0) << quiet;
    EXPECT_FALSE(quiet.text.contains(QStringLiteral("上传"))) << "the counts show for a pass that moved nothing";
}

TEST_F(SyncTwoComputers, EditsSettleByTheLedgerADeletedServerComesBackAndANewHostNeedsItsConfirmation)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    unlockPair(a, b);
    must(a, QStringLiteral("add-linux web ") + sshAt("127.0.0.1") + QStringLiteral(" pin"));
    must(a, QStringLiteral("add-linux db ") + sshAt("127.0.0.1") + QStringLiteral(" pin"));
    synced(a);
    synced(b);
    EXPECT_EQ(must(b, QStringLiteral("confirm-host web")), QStringLiteral("confirmed"));
    ASSERT_EQ(must(b, QStringLiteral("ssh-login web")), QStringLiteral("ok"));

    // Changed on both sides since they last agreed: the computer that syncs
    // with its change wins over the account's copy, so B's name, sent
    // last, is what both keep.
    must(a, QStringLiteral("edit-server web name web-a"));
    must(b, QStringLiteral("edit-server web name web-b"));
    synced(a);
    synced(b);
    synced(a);
    EXPECT_TRUE(servers(a).contains(QStringLiteral("web-b"))) << "A: " << must(a, QStringLiteral("servers")).toStdString();
    EXPECT_TRUE(servers(b).contains(QStringLiteral("web-b")));
    EXPECT_FALSE(servers(a).contains(QStringLiteral("web-a")));

    // Changed on one side only: the other takes it, the secret too.
    const QString newPassword = sshd->changePassword();
    must(a, QStringLiteral("edit-server db password ") + newPassword);
    synced(a);
    const SyncShown down = synced(b);
    EXPECT_GE(down.downloaded, 1) << down;
    EXPECT_EQ(must(b, QStringLiteral("secret db ") + newPassword), QStringLiteral("same"));
    EXPECT_EQ(must(b, QStringLiteral("ssh-login db")), QStringLiteral("ok"));

    // Deletions do not travel: a server removed on B comes back with B's
    // next pass, its login with it.
    must(b, QStringLiteral("remove-server db"));
    EXPECT_FALSE(servers(b).contains(QStringLiteral("db")));
    synced(b);
    EXPECT_TRUE(servers(b).contains(QStringLiteral("db")));
    EXPECT_EQ(must(b, QStringLiteral("secret db ") + newPassword), QStringLiteral("same"));
    EXPECT_TRUE(servers(a).contains(QStringLiteral("db")));

    // A host rewritten by sync is another endpoint: B trusts it only after
    // the user confirmed its key, whatever the old endpoint's pin.
    must(a, QStringLiteral("edit-server web-b host 127.0.0.2"));
    must(a, QStringLiteral("edit-server web-b password ") + newPassword);
    synced(a);
    synced(b);
    EXPECT_EQ(servers(b).value(QStringLiteral("web-b")).toObject().value(QStringLiteral("host")).toString(),
              QStringLiteral("127.0.0.2"));
    EXPECT_TRUE(must(b, QStringLiteral("ssh-login web-b")).startsWith(QStringLiteral("fail|")))
        << "the rewritten host was trusted without a confirmation";
    EXPECT_EQ(must(b, QStringLiteral("confirm-host web-b")), QStringLiteral("confirmed"));
    EXPECT_EQ(must(b, QStringLiteral("ssh-login web-b")), QStringLiteral("ok"));
}

// A server changed on both computers before either synced: the rule above
// stands (the computer that syncs with its change wins), but the version it
// replaced stays on that computer as a conflict copy, with its password,
// that the sync section lists and restores over the record on both.
TEST_F(SyncTwoComputers, AServerChangedOnBothComputersKeepsTheReplacedVersionToRestoreOrDiscard)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    unlockPair(a, b);
    must(a, QStringLiteral("add-linux web ") + sshAt("127.0.0.1") + QStringLiteral(" pin"));
    synced(a);
    synced(b);
    EXPECT_EQ(must(b, QStringLiteral("confirm-host web")), QStringLiteral("confirmed"));

    const QString oldPassword = sshd->password();
    const QString newPassword = sshd->changePassword();
    must(a, QStringLiteral("edit-server web name web-a"));
    must(a, QStringLiteral("edit-server web-a password ") + newPassword);
    must(b, QStringLiteral("edit-server web name web-b"));
    synced(a);
    const SyncShown onB = synced(b);
    EXPECT_TRUE(onB.text.contains(QStringLiteral("1 条记录在另一台电脑上也改过"))) << onB;
    EXPECT_EQ(must(b, QStringLiteral("conflicts")), QStringLiteral("服务器 · web-a"));
    EXPECT_EQ(must(a, QStringLiteral("conflicts")), QString());
    const SyncShown onA = synced(a);
    EXPECT_FALSE(onA.text.contains(QStringLiteral("冲突副本"))) << onA;
    EXPECT_TRUE(servers(a).contains(QStringLiteral("web-b")));
    EXPECT_FALSE(servers(a).contains(QStringLiteral("web-a")));
    // Kept on B only, never one of the account's records.
    EXPECT_EQ(serverList(a).size(), 1);
    EXPECT_EQ(serverList(b).size(), 1);

    // Restored on B: A's version with its password is the record again,
    // here and, after its pass, on A.
    const SyncShown restored = SyncShown::parse(must(b, QStringLiteral("restore-conflict web-a")));
    EXPECT_EQ(restored.phase, QStringLiteral("synced")) << restored;
    EXPECT_EQ(must(b, QStringLiteral("conflicts")), QString());
    EXPECT_TRUE(servers(b).contains(QStringLiteral("web-a"))) << must(b, QStringLiteral("servers")).toStdString();
    EXPECT_EQ(must(b, QStringLiteral("secret web-a ") + newPassword), QStringLiteral("same"));
    EXPECT_EQ(must(b, QStringLiteral("ssh-login web-a")), QStringLiteral("ok"));
    synced(a);
    EXPECT_TRUE(servers(a).contains(QStringLiteral("web-a")));
    EXPECT_EQ(must(a, QStringLiteral("secret web-a ") + newPassword), QStringLiteral("same"));
    EXPECT_NE(oldPassword, newPassword);

    // Discarded: the copy goes, the record stays as the pass left it.
    must(a, QStringLiteral("edit-server web-a name web-a2"));
    must(b, QStringLiteral("edit-server web-a name web-b2"));
    synced(a);
    synced(b);
    EXPECT_EQ(must(b, QStringLiteral("conflicts")), QStringLiteral("服务器 · web-a2"));
    const SyncShown discarded = SyncShown::parse(must(b, QStringLiteral("discard-conflict web-a2")));
    EXPECT_EQ(discarded.phase, QStringLiteral("synced")) << discarded;
    EXPECT_EQ(must(b, QStringLiteral("conflicts")), QString());
    synced(a);
    for (VaultComputer* each : {&a, &b}) {
        SCOPED_TRACE(each->name().toStdString());
        EXPECT_TRUE(servers(*each).contains(QStringLiteral("web-b2")));
        EXPECT_EQ(serverList(*each).size(), 1);
    }
}

TEST_F(SyncTwoComputers, AConversationContinuedOnBothComputersSettlesOnTheOneContinuedLast)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    unlockPair(a, b);
    must(a, QStringLiteral("add-model fake ") + model.baseURL() + QStringLiteral(" fake-chat-large ")
                + QString::fromLatin1(modelKey));
    must(a, QStringLiteral("select-model fake"));
    must(a, QStringLiteral("ask 第一个问题"));
    const QString title = firstConversationTitle(a);
    ASSERT_FALSE(title.isEmpty());
    ASSERT_FALSE(title.contains(u' ')) << title.toStdString();
    synced(a);
    synced(b);
    must(b, QStringLiteral("select-model fake"));

    // A continues first, B later; B's pass goes first. Both changed since
    // they agreed: unlike a server, the conversation is not taken from the
    // computer that syncs, but from the one updated last, so A takes B's.
    EXPECT_EQ(must(a, QStringLiteral("ask-in ") + title + QStringLiteral(" 甲的追问")), QString::fromUtf8(modelReply));
    EXPECT_EQ(must(b, QStringLiteral("ask-in ") + title + QStringLiteral(" 乙的追问")), QString::fromUtf8(modelReply));
    synced(b);
    const SyncShown onA = synced(a);
    EXPECT_EQ(onA.uploaded, 0) << onA;
    EXPECT_EQ(onA.downloaded, 1) << onA;
    // A's continuation, replaced, stays on A as a conflict copy.
    EXPECT_TRUE(onA.text.contains(QStringLiteral("1 条记录在另一台电脑上也改过"))) << onA;
    EXPECT_EQ(must(a, QStringLiteral("conflicts")), QStringLiteral("AI 对话 · ") + title);
    synced(b);
    EXPECT_EQ(must(b, QStringLiteral("conflicts")), QString());
    for (VaultComputer* each : {&a, &b}) {
        SCOPED_TRACE(each->name().toStdString());
        const QJsonArray listed = QJsonDocument::fromJson(must(*each, QStringLiteral("conversations")).toUtf8()).array();
        ASSERT_EQ(listed.size(), 1);
        const QJsonArray texts = listed.first().toObject().value(QStringLiteral("messages")).toArray();
        ASSERT_EQ(texts.size(), 4);
        EXPECT_EQ(texts[2].toString(), QStringLiteral("乙的追问"));
    }
}

// A synced Proxmox credential is bound, when it is applied, to the address
// as it is then (self-signed certificates allowed, no pin yet on this
// computer). Confirming the certificate afterwards changes that identity;
// the credential then moves to the pinned certificate when it is next read,
// instead of being refused as bound elsewhere. (With the certificate
// confirmed before the pass, WhatOneComputerSavesWorksOnTheOtherAfterAPass,
// it is bound to the pin at once.)
TEST_F(SyncTwoComputers, AProxmoxCertificateConfirmedAfterThePassKeepsTheSyncedCredentialUsable)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    unlockPair(a, b);
    must(a, QStringLiteral("add-pve-token pve-token ") + pveAt() + u' ' + QString::fromLatin1(tokenID) + u' '
                + QString::fromLatin1(tokenSecret));
    synced(a);
    synced(b);
    // Nothing B's user confirmed: refused before any credential is sent.
    pve.clearRequests();
    EXPECT_TRUE(must(b, QStringLiteral("pve-check pve-token")).startsWith(QStringLiteral("fail|")))
        << "a certificate nobody confirmed on B was trusted";
    EXPECT_TRUE(pve.requests().empty());
    // The certificate review on B; the synced token then signs in, without
    // being typed again.
    must(b, QStringLiteral("confirm-certificate pve-token ") + pve.trustedFingerprint());
    EXPECT_EQ(must(b, QStringLiteral("pve-check pve-token")), QStringLiteral("ok|2"));
}

TEST_F(SyncTwoComputers, ALockedLoginIsNotOverwrittenAndTheSettingsHoldNoPlainDigestOfASecret)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    unlockPair(a, b);
    must(a, QStringLiteral("add-linux web ") + sshAt("127.0.0.1") + QStringLiteral(" pin"));
    must(a, QStringLiteral("add-model fake ") + model.baseURL() + QStringLiteral(" fake-chat-large ")
                + QString::fromLatin1(modelKey));
    synced(a);
    synced(b);
    must(b, QStringLiteral("confirm-host web"));
    const QString pinned = must(b, QStringLiteral("pin web"));
    ASSERT_NE(pinned.section(u'|', 0, 0), QStringLiteral("none"));

    // A locked keyring under B's existing login: the new password is not
    // applied and the pin stays; unlocked, the next pass applies it.
    const QString oldPassword = sshd->password();
    const QString newPassword = sshd->changePassword();
    must(a, QStringLiteral("edit-server web password ") + newPassword);
    synced(a);
    // The pass says that the keyring is locked and offers its unlock,
    // instead of a failure to retry.
    ASSERT_EQ(b.keyring().lockDefaultCollection(), std::nullopt);
    const SyncShown locked = sync(b);
    EXPECT_NE(locked.phase, QStringLiteral("synced")) << "a pass completed over a locked login: " << locked;
    EXPECT_EQ(locked.text, QStringLiteral("密钥环已锁定，解锁后继续同步。本机资料未被修改。")) << locked;
    EXPECT_EQ(must(b, QStringLiteral("unlock-offered")), QStringLiteral("offered"));
    // The user answers the keyring's prompt (here its own unlock stands in
    // for the typed password); the pass that follows the press applies the
    // new password, and the main window finds every saved credential
    // readable again without a press of "授权读取".
    ASSERT_EQ(b.keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_EQ(must(b, QStringLiteral("pin web")), pinned);
    EXPECT_EQ(must(b, QStringLiteral("secret web ") + oldPassword), QStringLiteral("same"));
    const QString unlocked = must(b, QStringLiteral("unlock-keyring"));
    EXPECT_EQ(SyncShown::parse(unlocked).phase, QStringLiteral("synced")) << unlocked.toStdString();
    EXPECT_TRUE(unlocked.endsWith(QStringLiteral("|clear"))) << unlocked.toStdString();
    EXPECT_EQ(must(b, QStringLiteral("unlock-offered")), QStringLiteral("none"));
    EXPECT_EQ(must(b, QStringLiteral("secret web ") + newPassword), QStringLiteral("same"));
    EXPECT_EQ(must(b, QStringLiteral("pin web")), pinned) << "the synced password replaced the kept host key";
    EXPECT_EQ(must(b, QStringLiteral("ssh-login web")), QStringLiteral("ok"));

    // The settings files hold the ledger, but no secret and no plain
    // SHA-256 of one, alone or after the zero byte the digests put before
    // it.
    for (VaultComputer* each : {&a, &b}) {
        SCOPED_TRACE(each->name().toStdString());
        must(*each, QStringLiteral("flush"));
        QFile file(each->settingsPath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        EXPECT_TRUE(stored.contains("com.tarnwick.cloudsync.ledger.v1.")) << "no ledger was written";
        // The unkeyed digests of the records as they are now, computed as
        // an unsalted ledger would: none is stored.
        const QStringList plain = must(*each, QStringLiteral("plain-digests")).split(u' ', Qt::SkipEmptyParts);
        EXPECT_GE(plain.size(), 2);
        for (const QString& digest : plain)
            EXPECT_FALSE(stored.contains(digest.toLatin1())) << "an unkeyed digest of a record: " << digest.toStdString();
        for (const QString& secret : {oldPassword, newPassword, QString::fromLatin1(modelKey)}) {
            const QByteArray bytes = secret.toUtf8();
            EXPECT_FALSE(stored.contains(bytes)) << "a secret in the clear";
            for (const QByteArray& digest :
                 {QCryptographicHash::hash(bytes, QCryptographicHash::Sha256),
                  QCryptographicHash::hash(QByteArray(QByteArray(1, '\0') + bytes), QCryptographicHash::Sha256)}) {
                EXPECT_FALSE(stored.contains(digest.toHex())) << "a plain digest of a secret";
                EXPECT_FALSE(stored.contains(digest.toBase64())) << "a plain digest of a secret";
            }
        }
    }
}

TEST_F(SyncTwoComputers, AHostThatSSHWouldReadAsAnOptionIsRefusedAndNothingOfItStored)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    unlockPair(a, b);
    must(a, QStringLiteral("add-linux web ") + sshAt("127.0.0.1") + QStringLiteral(" pin"));
    const QString evil = must(a, QStringLiteral("add-linux evil -oProxyCommand=touch${IFS}/tmp/tarnwick-sync-evil 22 "
                                                "root evil-password"));
    QFile::remove(QStringLiteral("/tmp/tarnwick-sync-evil"));
    sync(a);
    const SyncShown shown = sync(b);
    // The refused record is skipped; the others arrive.
    EXPECT_EQ(shown.phase, QStringLiteral("synced")) << shown;
    EXPECT_TRUE(servers(b).contains(QStringLiteral("web")));
    EXPECT_FALSE(servers(b).contains(QStringLiteral("evil")));
    EXPECT_EQ(must(b, QStringLiteral("secret ") + evil + QStringLiteral(" evil-password")), QStringLiteral("missing"));
    EXPECT_EQ(must(b, QStringLiteral("ssh-login web")).section(u'|', 0, 0), QStringLiteral("fail"))
        << "no confirmation yet";
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/tarnwick-sync-evil")));
}

TEST_F(SyncTwoComputers, TheLoopBringsAServerOfTheOtherComputerWithoutAPress)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    unlockPair(a, b, /*keepLoops=*/true);
    must(a, QStringLiteral("add-linux web ") + sshAt("127.0.0.1") + QStringLiteral(" pin"));
    synced(a);
    // B's loop runs a pass at most 60 s after its last one ended.
    for (int pass = 0; pass < 3 && !servers(b).contains(QStringLiteral("web")); ++pass)
        must(b, QStringLiteral("wait-pass 150"));
    EXPECT_TRUE(servers(b).contains(QStringLiteral("web")));
    EXPECT_EQ(must(b, QStringLiteral("secret web ") + sshd->password()), QStringLiteral("same"));
}

TEST_F(SyncTwoComputers, TheFirstPassStartsAtTheUnlock)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    // The 60 s loops are stopped: only the unlock itself can start a pass.
    unlockPair(a, b);
    for (VaultComputer* each : {&a, &b}) {
        SCOPED_TRACE(each->name().toStdString());
        test::SyncShown shown;
        QElapsedTimer waited;
        waited.start();
        do {
            shown = test::SyncShown::parse(must(*each, QStringLiteral("sync-state")));
            if (shown.phase == QStringLiteral("synced"))
                break;
            EXPECT_NE(shown.text, QStringLiteral("在本机解锁加密保险库后开始同步。")) << shown;
            QThread::msleep(300);
        } while (waited.elapsed() < 30000);
        EXPECT_EQ(shown.phase, QStringLiteral("synced")) << shown;
    }
}

} // namespace
} // namespace tw
