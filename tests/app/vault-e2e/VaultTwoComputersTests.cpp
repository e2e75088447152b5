// The account vault between computers, each the program as it starts in a
// child process with its own keyring, X server and data folders
// (app/vault-support/VaultComputer.h), against one fake cloud service with
// the OpenID peer behind it. Everything a computer does goes through its
// vault window as the account page opens it. Other devices of the account
// that only need to exist (one asking to join, then revoked) are signed in
// in the test process (VaultJoiner).
#include "app/vault-support/VaultComputer.h"

#include "cloud/CloudTestAwait.h"
#include "cloud/CloudTestPrinting.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

namespace tw {
namespace {

using test::VaultComputer;
namespace notice = test::vaultNotice;

TEST(VaultComputerChild, Serves)
{
    if (!test::isVaultComputerChild())
        GTEST_SKIP() << "runs only as a computer of the vault's end-to-end tests";
    test::serveVaultComputerCommands();
}

QString stateOf(const char* phase, const char* shown = "-")
{
    return QString::fromLatin1(phase) + u'|' + QString::fromUtf8(shown);
}

class VaultTwoComputers : public test::VaultComputersTest {
protected:
    // A creates the vault through its window, its kit saved at `kitPath`.
    void create(VaultComputer& a, const QString& kitPath)
    {
        EXPECT_EQ(must(a, QStringLiteral("open")), stateOf("notCreated"));
        EXPECT_EQ(must(a, QStringLiteral("create")), stateOf("creationBackup"));
        EXPECT_EQ(must(a, QStringLiteral("save-kit ") + kitPath), stateOf("creationBackup"));
        EXPECT_TRUE(vaultState().isEmpty()) << "the vault was sent before its kit was confirmed";
        EXPECT_EQ(must(a, QStringLiteral("confirm-kit")), stateOf("unlocked"));
        EXPECT_EQ(vaultState().value(QStringLiteral("version")).toInt(), 1);
    }

    // `joining` asks, `member` approves typing the code `joining` shows,
    // `joining` opens the vault.
    void join(VaultComputer& joining, VaultComputer& member)
    {
        EXPECT_EQ(must(joining, QStringLiteral("open")), stateOf("locked"));
        EXPECT_EQ(must(joining, QStringLiteral("request")), stateOf("pendingUnlock"));
        EXPECT_EQ(must(member, QStringLiteral("refresh")), stateOf("unlocked"));
        must(member, QStringLiteral("open-request ") + devices.value(&joining));
        const QString code = must(joining, QStringLiteral("code"));
        EXPECT_EQ(code.size(), 24);
        EXPECT_EQ(must(member, QStringLiteral("refresh")), stateOf("unlocked"));
        EXPECT_EQ(must(member, QStringLiteral("approve ") + devices.value(&joining) + u' ' + code),
                  QStringLiteral("approved"))
            << "the member's sheet shows the code the new computer shows";
        EXPECT_EQ(must(joining, QStringLiteral("unlock")), stateOf("unlocked"));
    }

    // A device of the test's own asks to join and `member` lets it in,
    // comparing the code it shows.
    void admit(test::VaultJoiner& joiner, VaultComputer& member)
    {
        joiner.ask();
        EXPECT_EQ(must(member, QStringLiteral("refresh")), stateOf("unlocked"));
        must(member, QStringLiteral("open-request ") + joiner.deviceID());
        const QString code = joiner.code();
        EXPECT_EQ(must(member, QStringLiteral("refresh")), stateOf("unlocked"));
        EXPECT_EQ(must(member, QStringLiteral("approve ") + joiner.deviceID() + u' ' + code), QStringLiteral("approved"));
        ASSERT_TRUE(joiner.complete(code));
    }

    // A device asks to join and is revoked: a rotation is due.
    void revokeAJoiner()
    {
        test::VaultJoiner joiner(cloud);
        joiner.ask();
        cloud.revokeDevice(joiner.deviceID());
    }

    // `member` rotates through its window (the new kit saved and
    // confirmed), and the epoch is completed as the data sync does once
    // the replica is sealed again.
    void rotate(VaultComputer& member, int round)
    {
        EXPECT_EQ(refreshed(member), stateOf("rotationRequired"));
        EXPECT_EQ(must(member, QStringLiteral("rotate")), stateOf("rotationBackup"));
        const QString kit = member.filePath(QStringLiteral("kit-rotation-%1.json").arg(round));
        EXPECT_EQ(must(member, QStringLiteral("save-kit ") + kit), stateOf("rotationBackup"));
        EXPECT_EQ(must(member, QStringLiteral("confirm-kit")), stateOf("migrationRequired"));
        EXPECT_EQ(must(member, QStringLiteral("complete-epoch")), QStringLiteral("completed"));
        EXPECT_EQ(must(member, QStringLiteral("refresh")), stateOf("unlocked"));
    }

    // `member`'s rotation that its revocation of a device started: the new
    // kit saved and confirmed, the epoch completed.
    void finishStartedRotation(VaultComputer& member, int round)
    {
        EXPECT_EQ(must(member, QStringLiteral("state")), stateOf("rotationBackup"));
        const QString kit = member.filePath(QStringLiteral("kit-rotation-%1.json").arg(round));
        EXPECT_EQ(must(member, QStringLiteral("save-kit ") + kit), stateOf("rotationBackup"));
        EXPECT_EQ(must(member, QStringLiteral("confirm-kit")), stateOf("migrationRequired"));
        EXPECT_EQ(must(member, QStringLiteral("complete-epoch")), QStringLiteral("completed"));
        EXPECT_EQ(must(member, QStringLiteral("refresh")), stateOf("unlocked"));
    }

    // The membership log as the service holds it: "kind:signer:subject".
    QStringList records()
    {
        QStringList out;
        for (const QJsonValue& entry : cloud.vault().value(QStringLiteral("records")).toArray()) {
            const QJsonArray parts = entry.toArray();
            out.append(parts[0].toString() + u':' + parts[1].toString() + u':' + parts[2].toString());
        }
        return out;
    }

    // The window's state after "刷新并核对状态". A revocation made by this
    // computer's account ends the vault session its window holds: the
    // first step after it is refused as unconfirmed and drops that
    // session, the next one builds a new one.
    QString refreshed(VaultComputer& member)
    {
        const QString first = must(member, QStringLiteral("refresh"));
        if (first != stateOf("none", notice::unconfirmed))
            return first;
        return must(member, QStringLiteral("refresh"));
    }

    // How `on` names `device` in its windows: its name in the account's
    // device list, or its ID without one.
    QString shownName(VaultComputer& on, const QString& device)
    {
        const QString name = must(on, QStringLiteral("device-name ") + device + QStringLiteral(" 0"));
        return name == QStringLiteral("none") || name.trimmed().isEmpty() ? device : name;
    }

    int keyEpoch() { return vaultState().value(QStringLiteral("keyEpoch")).toInt(); }
    QString memberStatus(const QString& device)
    {
        for (const QJsonValue& member : vaultState().value(QStringLiteral("members")).toArray())
            if (member.toObject().value(QStringLiteral("deviceID")).toString() == device)
                return member.toObject().value(QStringLiteral("status")).toString();
        return QStringLiteral("none");
    }
};

TEST_F(VaultTwoComputers, ASecondComputerJoinsWhenTheTrustedOneIsGivenTheCodeItShows)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("Tarnwick-Recovery.json")));

    EXPECT_EQ(must(b, QStringLiteral("open")), stateOf("locked"));
    EXPECT_EQ(must(b, QStringLiteral("request")), stateOf("pendingUnlock"));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    must(a, QStringLiteral("open-request ") + devices.value(&b));
    const QString code = must(b, QStringLiteral("code"));
    ASSERT_EQ(code.size(), 24);
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));

    // A's sheet never shows the code it expects, in any form: the user can
    // only bring it over from B.
    const QString texts = must(a, QStringLiteral("approval-texts ") + devices.value(&b));
    EXPECT_FALSE(texts.contains(code, Qt::CaseInsensitive)) << texts.toStdString();
    EXPECT_FALSE(texts.contains(code.left(12), Qt::CaseInsensitive)) << texts.toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("输入新电脑上显示的验证码"))) << texts.toStdString();

    // A code that is not B's is refused, and the notice says which code to
    // type; nothing was approved.
    QString wrong = code;
    wrong[0] = code[0] == u'0' ? u'1' : u'0';
    EXPECT_EQ(must(a, QStringLiteral("approve ") + devices.value(&b) + u' ' + wrong),
              QStringLiteral("refused|") + QString::fromUtf8(notice::mismatchedApprovalCode));
    EXPECT_EQ(memberStatus(devices.value(&b)), QStringLiteral("pending")) << "nothing was approved";
    EXPECT_FALSE(cloud.vault().value(QStringLiteral("keyPackages")).toArray().contains(devices.value(&b)));
    // Before the approval B has nothing to open, and its window says that
    // the approval has not come yet.
    EXPECT_EQ(must(b, QStringLiteral("unlock")),
              stateOf("none", "尚未收到批准。请先在已信任的电脑上输入此电脑显示的24位验证码并批准，再完成解锁；本机资料仍保留。"));
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("pendingUnlock"));

    // B's code, as the user types it (upper case, spaces around).
    EXPECT_EQ(must(a, QStringLiteral("approve ") + devices.value(&b) + u' ' + code.toUpper()),
              QStringLiteral("approved"));
    EXPECT_EQ(memberStatus(devices.value(&b)), QStringLiteral("approved"));
    EXPECT_EQ(must(b, QStringLiteral("unlock")), stateOf("unlocked"));
    EXPECT_EQ(must(b, QStringLiteral("epochs")), QStringLiteral("1"));

    // The request was used: nothing is left to approve.
    EXPECT_TRUE(cloud.vault().value(QStringLiteral("openRequests")).toArray().isEmpty());
}

// The service puts a key of its own into B's request (and its listing): the
// code A works out from that request is not the one B shows, so the user's
// typed code refuses it and no key is sealed to the service.
TEST_F(VaultTwoComputers, ARequestWhoseKeyTheServiceSwappedIsRefusedByTheCodeBShows)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    EXPECT_EQ(must(b, QStringLiteral("open")), stateOf("locked"));
    EXPECT_EQ(must(b, QStringLiteral("request")), stateOf("pendingUnlock"));
    cloud.vaultHostile(QStringLiteral("swap-request-key"), devices.value(&b));

    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    must(a, QStringLiteral("open-request ") + devices.value(&b));
    const QString code = must(b, QStringLiteral("code"));
    EXPECT_EQ(must(a, QStringLiteral("approve ") + devices.value(&b) + u' ' + code),
              QStringLiteral("refused|") + QString::fromUtf8(notice::mismatchedApprovalCode));
    // Swapped once A opened it, the request A listed is no longer the one
    // A opened, nor what the service lists for B: refused again.
    cloud.vaultHostile(QStringLiteral("swap-request-key"), devices.value(&b));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_TRUE(must(a, QStringLiteral("approve ") + devices.value(&b) + u' ' + code).startsWith(u"refused|"));
    EXPECT_EQ(memberStatus(devices.value(&b)), QStringLiteral("pending"));
    EXPECT_FALSE(cloud.vault().value(QStringLiteral("keyPackages")).toArray().contains(devices.value(&b)));
}

// The let-in code covers a fresh value of each computer's, and B reveals
// its own only after A's came. Whatever the service does with the values,
// A's sheet either refuses the request or the code B shows is not the one
// A works out, and nothing is sealed; the cases differ only in the
// service's move (B starts again with a new request after each).
TEST_F(VaultTwoComputers, TheLetInCodeHoldsWhateverTheServiceDoesWithTheValues)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    const QString idB = devices.value(&b);
    const QString revealMismatch =
        QStringLiteral("新电脑发来的随机值与它申请时的承诺不符，可能有人冒充新电脑，此请求不能批准。请在新电脑上重新申请。");
    const struct {
        const char* move;
        QString answer;
    } cases[] = {
        // B is handed a trusted value of the service's before A's: B's code
        // is over that value, A's over its own.
        {"early-open", QStringLiteral("refused|") + QString::fromUtf8(notice::mismatchedApprovalCode)},
        // A is shown, as B's value, one B never committed to.
        {"wrong-reveal", QStringLiteral("refused|") + revealMismatch},
        // A is shown the value B revealed for its earlier request.
        {"replay-reveal", QStringLiteral("refused|") + revealMismatch},
        // A is shown a request of the service's own in B's place (its key
        // listed for B), opened with A's value relayed to B.
        {"swap-request", QStringLiteral("refused|") + QString::fromUtf8(notice::mismatchedApprovalCode)},
        {"honest-exchange", QStringLiteral("approved")},
    };
    EXPECT_EQ(must(b, QStringLiteral("open")), stateOf("locked"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.move);
        EXPECT_EQ(must(b, QStringLiteral("request")), stateOf("pendingUnlock"));
        cloud.vaultHostile(QString::fromLatin1(c.move), idB);
        EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
        const QString opened = must(a, QStringLiteral("open-request ") + idB);
        EXPECT_TRUE(opened.startsWith(QStringLiteral("waiting|正在等待新电脑回应")) || opened.startsWith(u"refused|")
                    || QString::fromLatin1(c.move) == u"swap-request")
            << opened.toStdString();
        const QString code = must(b, QStringLiteral("code"));
        EXPECT_EQ(must(a, QStringLiteral("approve ") + idB + u' ' + code), c.answer);
        if (c.answer != u"approved") {
            EXPECT_EQ(memberStatus(idB), QStringLiteral("pending"));
            EXPECT_FALSE(cloud.vault().value(QStringLiteral("keyPackages")).toArray().contains(idB));
            EXPECT_EQ(must(b, QStringLiteral("remove")).section(u'|', 1), QString::fromUtf8(notice::localKeysRemoved));
            EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("locked"));
            cloud.vaultHostile(QStringLiteral("honest-exchange"), idB);
        }
    }
    EXPECT_EQ(must(b, QStringLiteral("unlock")), stateOf("unlocked"));
}

// B's window shows no code until a trusted computer opened its request,
// and says what it waits for; A's sheet takes no code until B's value came.
TEST_F(VaultTwoComputers, BothWindowsSayWhatTheyWaitForUntilBothValuesAreIn)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    const QString idB = devices.value(&b);
    EXPECT_EQ(must(b, QStringLiteral("open")), stateOf("locked"));
    EXPECT_EQ(must(b, QStringLiteral("request")), stateOf("pendingUnlock"));
    const test::VaultReply early = b.send(QStringLiteral("unlock"));
    EXPECT_FALSE(early.ok) << "no unlock to finish before there is a code";
    EXPECT_TRUE(early.text.contains(QStringLiteral("the button is off"))) << early.text.toStdString();
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(a, QStringLiteral("open-request ") + idB),
              QStringLiteral("waiting|正在等待新电脑回应：此电脑已发出自己的随机值，新电脑收到后才会算出并显示验证码。请保持新电脑的保险库窗口打开。"));
    const QString code = must(b, QStringLiteral("code"));
    EXPECT_EQ(code.size(), 24);
    EXPECT_EQ(must(a, QStringLiteral("approve ") + idB + u' ' + code), QStringLiteral("approved"));
    EXPECT_EQ(must(b, QStringLiteral("unlock")), stateOf("unlocked"));
}

TEST_F(VaultTwoComputers, AnExpiredOrUsedRequestIsRefusedWithItsNotice)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    VaultComputer& c = computer(QStringLiteral("C"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    join(b, a);

    EXPECT_EQ(must(c, QStringLiteral("open")), stateOf("locked"));
    // The service's clock is 400 s behind: the request it makes for C has
    // expired by C's clock before C sees it.
    cloud.setVaultClockOffset(-400);
    EXPECT_EQ(must(c, QStringLiteral("request")), stateOf("none", notice::expiredRequest));
    EXPECT_EQ(must(c, QStringLiteral("refresh")), stateOf("locked"));
    // The service still lists it, and A's sheet does not let it through.
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    const QString expired = must(a, QStringLiteral("approve ") + devices.value(&c) + QStringLiteral(" 0123456789abcdef01234567"));
    EXPECT_TRUE(expired.startsWith(QStringLiteral("refused|"))) << expired.toStdString();
    EXPECT_TRUE(expired.endsWith(QStringLiteral("|approve is off"))) << expired.toStdString();
    EXPECT_EQ(memberStatus(devices.value(&c)), QStringLiteral("pending"));
    cloud.setVaultClockOffset(0);

    // A new request in time; both members list it, A approves it first and
    // B's list is then out of date.
    EXPECT_EQ(must(c, QStringLiteral("request")), stateOf("pendingUnlock"));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    must(a, QStringLiteral("open-request ") + devices.value(&c));
    const QString code = must(c, QStringLiteral("code"));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(a, QStringLiteral("approve ") + devices.value(&c) + u' ' + code),
              QStringLiteral("approved"));
    const int version = vaultState().value(QStringLiteral("version")).toInt();
    // The service refuses to open the used request on B: B's sheet says
    // it was opened elsewhere or used, and takes no code.
    EXPECT_EQ(must(b, QStringLiteral("approve ") + devices.value(&c) + u' ' + code),
              QStringLiteral("refused|此请求已在另一台已信任的电脑上打开或已被使用，不能在这里批准。需要时请在新电脑上重新申请。"));
    EXPECT_EQ(vaultState().value(QStringLiteral("version")).toInt(), version) << "the used request changed nothing";
    EXPECT_EQ(must(c, QStringLiteral("unlock")), stateOf("unlocked"));
}

TEST_F(VaultTwoComputers, ARevokedComputerIsLeftOutAndTheOtherCatchesUpAcrossTwoEpochs)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    VaultComputer& c = computer(QStringLiteral("C"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    join(b, a);
    join(c, a);
    EXPECT_EQ(memberStatus(devices.value(&c)), QStringLiteral("approved"));
    // B is away from here on, its vault window closed (an open one looks at
    // the vault every heartbeat, and would catch up by itself however long
    // the epochs take to make).
    EXPECT_EQ(must(b, QStringLiteral("close")), QStringLiteral("closed"));

    // A revokes C from its account page: the revocation goes into the
    // vault's records and the rotation starts at once, without C.
    EXPECT_EQ(must(a, QStringLiteral("revoke ") + devices.value(&c)), QStringLiteral("revoked"));
    EXPECT_EQ(memberStatus(devices.value(&c)), QStringLiteral("revoked"));
    EXPECT_TRUE(records().contains(QStringLiteral("revocation:") + devices.value(&a) + u':' + devices.value(&c)));
    finishStartedRotation(a, 2);
    EXPECT_EQ(keyEpoch(), 2);
    // A second epoch while B is away.
    revokeAJoiner();
    rotate(a, 3);
    EXPECT_EQ(keyEpoch(), 3);

    // C, revoked, does not come to the new epochs.
    const test::VaultReply left = c.send(QStringLiteral("refresh"));
    EXPECT_NE(left.text, stateOf("unlocked")) << left.text.toStdString();
    const test::VaultReply held = c.send(QStringLiteral("epochs"));
    EXPECT_TRUE(!held.ok || held.text == QStringLiteral("1") || held.text == QStringLiteral("none"))
        << held.text.toStdString();

    cloud.resetCounts();
    EXPECT_EQ(must(b, QStringLiteral("open")), stateOf("unlocked"));
    EXPECT_EQ(must(b, QStringLiteral("epochs")), QStringLiteral("1,2,3"));
    EXPECT_EQ(must(a, QStringLiteral("epochs")).section(u',', -1), QStringLiteral("3"));
    EXPECT_GE(cloud.requestCount(QStringLiteral("GET"), QStringLiteral("/v1/vault/epochs")), 1);
    EXPECT_EQ(memberStatus(devices.value(&b)), QStringLiteral("approved"));
}

TEST_F(VaultTwoComputers, AComputerAwayForMoreThanAPageOfEpochsCatchesUp)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    join(b, a);
    // B is away, its vault window closed (an open one looks at the vault
    // every heartbeat). The service lists at most 8 plans a page: B misses
    // 9.
    EXPECT_EQ(must(b, QStringLiteral("close")), QStringLiteral("closed"));
    constexpr int rotations = 9;
    for (int round = 0; round < rotations; ++round) {
        SCOPED_TRACE(round);
        revokeAJoiner();
        rotate(a, round + 2);
    }
    ASSERT_EQ(keyEpoch(), rotations + 1);

    cloud.resetCounts();
    EXPECT_EQ(must(b, QStringLiteral("open")), stateOf("unlocked"));
    QStringList all;
    for (int epoch = 1; epoch <= rotations + 1; ++epoch)
        all.append(QString::number(epoch));
    EXPECT_EQ(must(b, QStringLiteral("epochs")), all.join(u','));
    EXPECT_GE(cloud.requestCount(QStringLiteral("GET"), QStringLiteral("/v1/vault/epochs")), 2)
        << "the plans came in more than one page";
}

TEST_F(VaultTwoComputers, AComputerWithoutItsKeysRecoversFromTheSavedFileAndRefusesOthers)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    // A first starts a vault and abandons it: its file is of another vault.
    EXPECT_EQ(must(a, QStringLiteral("open")), stateOf("notCreated"));
    EXPECT_EQ(must(a, QStringLiteral("create")), stateOf("creationBackup"));
    const QString otherVault = a.filePath(QStringLiteral("abandoned.json"));
    EXPECT_EQ(must(a, QStringLiteral("save-kit ") + otherVault), stateOf("creationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("abandon")).section(u'|', 0, 0), QStringLiteral("notCreated"));
    EXPECT_TRUE(vaultState().isEmpty());
    const QString kit = a.filePath(QStringLiteral("Tarnwick-Recovery.json"));
    EXPECT_EQ(must(a, QStringLiteral("create")), stateOf("creationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("save-kit ") + kit), stateOf("creationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("confirm-kit")), stateOf("unlocked"));
    join(b, a);

    // B's local keys are removed.
    EXPECT_EQ(must(b, QStringLiteral("remove")).section(u'|', 1), QString::fromUtf8(notice::localKeysRemoved));
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("locked"));

    // An altered file, and the other vault's file, open nothing.
    QFile original(kit);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    QByteArray bytes = original.readAll();
    original.close();
    const QJsonObject document = QJsonDocument::fromJson(bytes).object();
    ASSERT_FALSE(document.isEmpty());
    // One character inside the file's text changed, its JSON still sound.
    const qsizetype at = bytes.indexOf("\"version\"");
    ASSERT_GE(at, 0);
    qsizetype digit = at + 9;
    while (digit < bytes.size() && !(bytes[digit] >= '0' && bytes[digit] <= '9'))
        ++digit;
    ASSERT_LT(digit, bytes.size());
    bytes[digit] = bytes[digit] == '9' ? '8' : char(bytes[digit] + 1);
    const QString altered = b.filePath(QStringLiteral("altered.json"));
    QFile out(altered);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    out.close();
    EXPECT_EQ(must(b, QStringLiteral("keep-keyring before")), QStringLiteral("none"));
    EXPECT_EQ(must(b, QStringLiteral("recover ") + altered).section(u'|', 1),
              QString::fromUtf8(notice::invalidRecoveryFile));
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("locked"));
    EXPECT_EQ(must(b, QStringLiteral("recover ") + otherVault).section(u'|', 1), QString::fromUtf8(notice::otherScope));
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("locked"));
    EXPECT_EQ(must(b, QStringLiteral("same-keyring before")), QStringLiteral("same"));

    // The saved file recovers B.
    QString recovered = must(b, QStringLiteral("recover ") + kit);
    if (recovered.startsWith(QStringLiteral("pendingRecovery")))
        recovered = must(b, QStringLiteral("continue-recovery"));
    EXPECT_EQ(recovered, stateOf("unlocked"));
    EXPECT_EQ(must(b, QStringLiteral("epochs")), QStringLiteral("1"));
    EXPECT_EQ(memberStatus(devices.value(&b)), QStringLiteral("approved"));
}

// The file A saves at a rotation names the vault's records as A held them
// (A had pinned them). B, recovering with it, pins them: a service that
// then shows B the vault without its records, as a vault older than its
// records would be, is refused.
TEST_F(VaultTwoComputers, AFileSavedAtARotationPinsTheRecordsOnTheComputerThatRecovers)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    join(b, a);
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(a, QStringLiteral("rotate")), stateOf("rotationBackup"));
    const QString kit = a.filePath(QStringLiteral("kit-2.json"));
    EXPECT_EQ(must(a, QStringLiteral("save-kit ") + kit), stateOf("rotationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("confirm-kit")), stateOf("migrationRequired"));
    EXPECT_EQ(must(a, QStringLiteral("complete-epoch")), QStringLiteral("completed"));
    QFile saved(kit);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QJsonObject file = QJsonDocument::fromJson(saved.readAll()).object();
    EXPECT_EQ(file.value(QStringLiteral("version")).toInt(), 2);
    EXPECT_EQ(file.value(QStringLiteral("memberRecords")).toObject().value(QStringLiteral("count")).toInt(),
              records().size() - 1)
        << "the records as A held them when it handed out the file (before the move)";

    EXPECT_EQ(must(b, QStringLiteral("remove")).section(u'|', 1), QString::fromUtf8(notice::localKeysRemoved));
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("locked"));
    cloud.dropVaultRecords(-1);
    QString recovered = must(b, QStringLiteral("recover ") + kit);
    if (recovered.startsWith(QStringLiteral("pendingRecovery")))
        recovered = must(b, QStringLiteral("continue-recovery"));
    const QString rolledBack =
        QStringLiteral("保险库的成员记录比此电脑已核对过的更旧或与之不符（可能被回滚），已拒绝。此电脑保留已核对的记录；请稍后刷新，若仍如此请联系账号服务。");
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("none", rolledBack.toUtf8().constData()));
}

TEST_F(VaultTwoComputers, ACreationWhoseAnswerWasLostIsFinishedByConfirmingItsKitAgain)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    const QString kit = a.filePath(QStringLiteral("kit.json"));
    EXPECT_EQ(must(a, QStringLiteral("open")), stateOf("notCreated"));
    EXPECT_EQ(must(a, QStringLiteral("create")), stateOf("creationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("save-kit ") + kit), stateOf("creationBackup"));
    // The service takes the vault; its answer never arrives.
    cloud.dropAnswer(QStringLiteral("POST"), QStringLiteral("/v1/vault/state"), 1);
    EXPECT_EQ(must(a, QStringLiteral("confirm-kit")), stateOf("none", notice::unconfirmed));
    EXPECT_EQ(vaultState().value(QStringLiteral("version")).toInt(), 1);
    // The creation is still this computer's pending one, with the same kit.
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("creationBackup"));
    const QString again = a.filePath(QStringLiteral("kit-again.json"));
    EXPECT_EQ(must(a, QStringLiteral("save-kit ") + again), stateOf("creationBackup"));
    QFile first(kit);
    QFile second(again);
    ASSERT_TRUE(first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), second.readAll()) << "the pending creation shows its own kit";
    EXPECT_EQ(must(a, QStringLiteral("confirm-kit")), stateOf("unlocked"));
    EXPECT_EQ(vaultState().value(QStringLiteral("version")).toInt(), 1) << "created once";
}

// --- forged answers ----------------------------------------------------------

// Each forged answer is refused, and the computer's keyring item holds the
// same bytes afterwards.
TEST_F(VaultTwoComputers, ARolledBackStateOrAForgedPlanIsRefusedAndTheStoredKeysStay)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    join(b, a);

    // The state of one change earlier (before B was approved).
    EXPECT_EQ(must(a, QStringLiteral("keep-keyring rollback")), QStringLiteral("kept"));
    cloud.rollbackAnswer(QStringLiteral("GET"), QStringLiteral("/v1/vault/state"), 1, 1);
    const QString rolledBack = must(a, QStringLiteral("refresh"));
    EXPECT_EQ(rolledBack, stateOf("none", notice::stateChanged)) << rolledBack.toStdString();
    EXPECT_EQ(must(a, QStringLiteral("same-keyring rollback")), QStringLiteral("same"));
    clearKnobs();
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));

    // A new epoch while B is away; the plan B fetches carries a flipped
    // signature byte.
    revokeAJoiner();
    rotate(a, 2);
    EXPECT_EQ(must(b, QStringLiteral("keep-keyring plan")), QStringLiteral("kept"));
    cloud.flipAnswerByte(QStringLiteral("GET"), QStringLiteral("/v1/vault/epochs"), QStringLiteral("signature"), 1);
    const QString forged = must(b, QStringLiteral("refresh"));
    EXPECT_EQ(forged.section(u'|', 0, 0), QStringLiteral("none")) << forged.toStdString();
    EXPECT_NE(forged.section(u'|', 1), QStringLiteral("-")) << forged.toStdString();
    EXPECT_EQ(must(b, QStringLiteral("same-keyring plan")), QStringLiteral("same"));
    EXPECT_GE(cloud.requestCount(QStringLiteral("GET"), QStringLiteral("/v1/vault/epochs")), 1);
    clearKnobs();
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(b, QStringLiteral("epochs")), QStringLiteral("1,2"));
}

TEST_F(VaultTwoComputers, AnApprovalForAnotherWrappingKeyIsRefusedAndTheStoredKeysStay)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& d = computer(QStringLiteral("D"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    test::VaultJoiner joiner(cloud);
    joiner.ask();
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    must(a, QStringLiteral("open-request ") + joiner.deviceID());
    const QString joinerCode = joiner.code();
    EXPECT_EQ(must(d, QStringLiteral("open")), stateOf("locked"));
    EXPECT_EQ(must(d, QStringLiteral("request")), stateOf("pendingUnlock"));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    must(a, QStringLiteral("open-request ") + devices.value(&d));
    const QString code = must(d, QStringLiteral("code"));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(a, QStringLiteral("approve ") + joiner.deviceID() + u' ' + joinerCode),
              QStringLiteral("approved"));
    EXPECT_EQ(must(a, QStringLiteral("approve ") + devices.value(&d) + u' ' + code),
              QStringLiteral("approved"));
    // The joiner fetches its package: that is the route's previous answer.
    ASSERT_TRUE(joiner.complete(joinerCode));

    EXPECT_EQ(must(d, QStringLiteral("keep-keyring package")), QStringLiteral("kept"));
    cloud.replayAnswer(QStringLiteral("GET"), QStringLiteral("/v1/vault/devices/self/key-package"), 1);
    const QString other = must(d, QStringLiteral("unlock"));
    EXPECT_EQ(other.section(u'|', 0, 0), QStringLiteral("none")) << other.toStdString();
    EXPECT_NE(other.section(u'|', 1), QStringLiteral("-")) << other.toStdString();
    EXPECT_EQ(must(d, QStringLiteral("same-keyring package")), QStringLiteral("same"));
    clearKnobs();
    EXPECT_EQ(must(d, QStringLiteral("refresh")), stateOf("pendingUnlock"));
    EXPECT_EQ(must(d, QStringLiteral("unlock")), stateOf("unlocked"));
}

TEST_F(VaultTwoComputers, AKeyPackageOfAnotherVaultIsRefusedAndTheStoredKeysStay)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& d = computer(QStringLiteral("D"));
    create(a, a.filePath(QStringLiteral("first.json")));
    join(d, a);

    // The vault starts over: the service forgets it, both computers remove
    // their keys and A creates a new one. D's package of the first vault is
    // the key package route's previous answer.
    cloud.resetVault();
    EXPECT_EQ(must(a, QStringLiteral("remove")).section(u'|', 1), QString::fromUtf8(notice::localKeysRemoved));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("notCreated"));
    EXPECT_EQ(must(a, QStringLiteral("create")), stateOf("creationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("save-kit ") + a.filePath(QStringLiteral("second.json"))), stateOf("creationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("confirm-kit")), stateOf("unlocked"));
    EXPECT_EQ(must(d, QStringLiteral("remove")).section(u'|', 1), QString::fromUtf8(notice::localKeysRemoved));
    EXPECT_EQ(must(d, QStringLiteral("refresh")), stateOf("locked"));
    EXPECT_EQ(must(d, QStringLiteral("request")), stateOf("pendingUnlock"));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    must(a, QStringLiteral("open-request ") + devices.value(&d));
    const QString code = must(d, QStringLiteral("code"));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(a, QStringLiteral("approve ") + devices.value(&d) + u' ' + code),
              QStringLiteral("approved"));

    EXPECT_EQ(must(d, QStringLiteral("keep-keyring scope")), QStringLiteral("kept"));
    cloud.replayAnswer(QStringLiteral("GET"), QStringLiteral("/v1/vault/devices/self/key-package"), 1);
    const QString other = must(d, QStringLiteral("unlock"));
    EXPECT_EQ(other.section(u'|', 0, 0), QStringLiteral("none")) << other.toStdString();
    EXPECT_NE(other.section(u'|', 1), QStringLiteral("-")) << other.toStdString();
    EXPECT_EQ(must(d, QStringLiteral("same-keyring scope")), QStringLiteral("same"));
    clearKnobs();
    EXPECT_EQ(must(d, QStringLiteral("refresh")), stateOf("pendingUnlock"));
    EXPECT_EQ(must(d, QStringLiteral("unlock")), stateOf("unlocked"));
}

// --- the vault in use between two computers -----------------------------------

TEST_F(VaultTwoComputers, AWaitingRequestAndARenameShowOnTheOtherComputerWithoutARefresh)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    EXPECT_EQ(must(b, QStringLiteral("open")), stateOf("locked"));
    EXPECT_EQ(must(b, QStringLiteral("request")), stateOf("pendingUnlock"));
    // A's window stays open, nothing pressed: within a heartbeat (10 s) it
    // lists B's request, and its sidebar card says a device waits.
    EXPECT_EQ(must(a, QStringLiteral("waiting 20")), QStringLiteral("1|有设备等待加入保险库"));

    // A renames B; B's device list names it anew without a refresh.
    EXPECT_EQ(must(a, QStringLiteral("rename ") + devices.value(&b) + QStringLiteral(" 书房电脑")),
              QStringLiteral("renamed"));
    EXPECT_EQ(must(b, QStringLiteral("device-name ") + devices.value(&b) + QStringLiteral(" 60")),
              QStringLiteral("书房电脑"));
}

TEST_F(VaultTwoComputers, ARecoveryFileOlderThanTheLastRotationIsCalledOutOfDate)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    const QString first = a.filePath(QStringLiteral("kit.json"));
    create(a, first);
    join(b, a);
    revokeAJoiner();
    rotate(a, 2);
    ASSERT_EQ(keyEpoch(), 2);

    EXPECT_EQ(must(b, QStringLiteral("remove")).section(u'|', 1), QString::fromUtf8(notice::localKeysRemoved));
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("locked"));
    EXPECT_EQ(must(b, QStringLiteral("recover ") + first).section(u'|', 1),
              QStringLiteral("这个恢复包已过期：保险库在保存它之后轮换过密钥。请选择最近一次轮换后保存的恢复包；现有保险库状态未改变。"));
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("locked"));
    // The newest file recovers B.
    QString recovered = must(b, QStringLiteral("recover ") + a.filePath(QStringLiteral("kit-rotation-2.json")));
    if (recovered.startsWith(QStringLiteral("pendingRecovery")))
        recovered = must(b, QStringLiteral("continue-recovery"));
    EXPECT_EQ(recovered, stateOf("unlocked"));
}

// The service lies about who the members are. The rotating computer seals
// the next key only to members the vault vouches for: the window names the
// others "未经本保险库确认", leaves them out only when the user says so, and
// the plan the service receives has no package for them.

QStringList lastPlanRecipients(const QJsonObject& vault)
{
    QStringList recipients;
    const QJsonArray plans = vault.value(QStringLiteral("planRecipients")).toArray();
    if (!plans.isEmpty())
        for (const QJsonValue& id : plans.last().toArray())
            recipients.append(id.toString());
    return recipients;
}

TEST_F(VaultTwoComputers, AMemberTheServiceAddsIsNamedAndGetsNoKey)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("Tarnwick-Recovery.json")));
    join(b, a);
    const QString idA = devices.value(&a);
    const QString idB = devices.value(&b);
    revokeAJoiner();
    cloud.vaultHostile(QStringLiteral("add-member"), QStringLiteral("device-planted"));

    EXPECT_EQ(refreshed(a), stateOf("rotationRequired"));
    const QString listed = must(a, QStringLiteral("rotation-sheet"));
    EXPECT_TRUE(listed.startsWith(QStringLiteral("recipients:") + idA + u',' + idB + QStringLiteral(
                                      "|unconfirmed:device-planted|")))
        << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("|prepare:off|"))) << "not before the user decides";
    EXPECT_TRUE(listed.contains(QStringLiteral("未经本保险库确认"))) << listed.toStdString();

    EXPECT_EQ(must(a, QStringLiteral("rotate-excluding device-planted")), stateOf("rotationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("save-kit ") + a.filePath(QStringLiteral("kit-2.json"))),
              stateOf("rotationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("confirm-kit")), stateOf("migrationRequired"));
    EXPECT_EQ(lastPlanRecipients(cloud.vault()), (QStringList{idA, idB}));
    EXPECT_EQ(memberStatus(QStringLiteral("device-planted")), QStringLiteral("pending"));

    // B follows into the new epoch and is still vouched for in it.
    EXPECT_EQ(must(a, QStringLiteral("complete-epoch")), QStringLiteral("completed"));
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(b, QStringLiteral("epochs")), QStringLiteral("1,2"));
    revokeAJoiner();
    EXPECT_EQ(refreshed(a), stateOf("rotationRequired"));
    EXPECT_TRUE(must(a, QStringLiteral("rotation-sheet"))
                    .startsWith(QStringLiteral("recipients:") + idA + u',' + idB + QStringLiteral("|unconfirmed:|")));
}

TEST_F(VaultTwoComputers, ASwappedKeyAndARevivedRevokedMemberNeverGetTheKey)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("Tarnwick-Recovery.json")));
    join(b, a);
    const QString idA = devices.value(&a);
    const QString idB = devices.value(&b);
    const QString codeOfB = must(b, QStringLiteral("member-code"));
    EXPECT_EQ(codeOfB.size(), 24);

    test::VaultJoiner joiner(cloud);
    joiner.ask();
    cloud.revokeDevice(joiner.deviceID());
    EXPECT_EQ(refreshed(a), stateOf("rotationRequired")) << "A sees the revocation";
    cloud.vaultHostile(QStringLiteral("keep-approved"), joiner.deviceID());
    cloud.vaultHostile(QStringLiteral("swap-key"), idB);

    // B's swapped key is not the one the vault's records admit; the joiner
    // never was let in, so the service's word does not make it a member.
    const QString listed = must(a, QStringLiteral("rotation-sheet"));
    EXPECT_TRUE(listed.startsWith(QStringLiteral("recipients:") + idA + QStringLiteral("|unconfirmed:") + idB + u','
                                  + joiner.deviceID() + QStringLiteral("|excluded:|")))
        << listed.toStdString();
    // The code B shows was worked out from its real keys: it does not
    // confirm the key the service put in their place.
    EXPECT_EQ(must(a, QStringLiteral("confirm-member ") + idB + u' ' + codeOfB).section(u'|', 1),
              QString::fromUtf8(notice::fingerprintMismatch));
    EXPECT_EQ(refreshed(a), stateOf("rotationRequired"));

    EXPECT_EQ(must(a, QStringLiteral("rotate-excluding ") + idB + u',' + joiner.deviceID()),
              stateOf("rotationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("save-kit ") + a.filePath(QStringLiteral("kit-2.json"))),
              stateOf("rotationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("confirm-kit")), stateOf("migrationRequired"));
    EXPECT_EQ(lastPlanRecipients(cloud.vault()), (QStringList{idA}));
}

// The service swaps B's wrapping key. B refuses the vault as it must, and
// is not left stuck: it says why (also after a restart) and offers its two
// ways forward. Asking again throws its old keys away and makes fresh ones,
// which A admits anew once the user typed B's new code; an old approval the
// service hands back meanwhile opens nothing.
TEST_F(VaultTwoComputers, AComputerWhoseKeyTheServiceSwappedAsksAgainAndIsAdmittedAnew)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    join(b, a);
    const QString idA = devices.value(&a);
    const QString idB = devices.value(&b);
    cloud.vaultHostile(QStringLiteral("swap-key"), idB);

    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("excluded"));
    EXPECT_TRUE(must(b, QStringLiteral("exclusion")).contains(QStringLiteral("账号服务列出的此电脑密钥与本机的不同")));
    EXPECT_EQ(must(b, QStringLiteral("actions")), QStringLiteral("vault.askAgain,vault.removeExcluded"));
    EXPECT_FALSE(must(b, QStringLiteral("start")).isEmpty());
    EXPECT_EQ(must(b, QStringLiteral("open")), stateOf("excluded")) << "the way forward is there after a restart";

    EXPECT_EQ(must(b, QStringLiteral("ask-again")), stateOf("pendingUnlock"));
    EXPECT_EQ(must(b, QStringLiteral("epochs")), QStringLiteral("none")) << "the keys that were refused are gone";
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    must(a, QStringLiteral("open-request ") + idB);
    const QString code = must(b, QStringLiteral("code"));
    EXPECT_EQ(memberStatus(idB), QStringLiteral("pending"));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(a, QStringLiteral("approve ") + idB + u' ' + code), QStringLiteral("approved"));

    // B's first approval, handed back: it answers a request B no longer
    // holds, under keys B threw away.
    cloud.replayAnswer(QStringLiteral("GET"), QStringLiteral("/v1/vault/devices/self/key-package"), 1);
    EXPECT_EQ(must(b, QStringLiteral("unlock")).section(u'|', 0, 0), QStringLiteral("none"));
    clearKnobs();
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("pendingUnlock"));
    EXPECT_EQ(must(b, QStringLiteral("unlock")), stateOf("unlocked"));
    EXPECT_EQ(must(b, QStringLiteral("epochs")), QStringLiteral("1"));

    // A new admission in the vault's records, so the next key goes to B's
    // new keys.
    EXPECT_EQ(records().count(QStringLiteral("admission:") + idA + u':' + idB), 2);
    const QString listed = must(a, QStringLiteral("rotation-sheet"));
    EXPECT_TRUE(listed.startsWith(QStringLiteral("recipients:") + idA + u',' + idB + QStringLiteral("|unconfirmed:|")))
        << listed.toStdString();
}

// B, holding a replica and the published binding of A's synced login, is
// no longer vouched for. Its removal asks first: cancelled, everything
// stays; then confirmed, the keys, the bindings and the replica go while
// the sign-in and the servers kept on B stay, the window says what went,
// and B can ask to be let in again.
TEST_F(VaultTwoComputers, AnExcludedComputerRemovesAllItsVaultMaterialOnlyOnceConfirmed)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    must(a, QStringLiteral("add-linux web 127.0.0.1 22 root secret-of-web"));
    must(a, QStringLiteral("sync"));
    join(b, a);
    must(b, QStringLiteral("sync"));
    const QString published = must(b, QStringLiteral("publish-bindings"));
    ASSERT_NE(published.section(u'|', 0, 0), QStringLiteral("0")) << published.toStdString();
    const QString servers = must(b, QStringLiteral("servers"));
    ASSERT_TRUE(servers.contains(QStringLiteral("\"web\""))) << servers.toStdString();
    const QString held = must(b, QStringLiteral("vault-material"));
    ASSERT_TRUE(held.startsWith(QStringLiteral("keys:yes|"))) << held.toStdString();
    ASSERT_FALSE(held.contains(QStringLiteral("|bindings:0|"))) << held.toStdString();
    ASSERT_FALSE(held.contains(QStringLiteral("|replica:0|"))) << held.toStdString();

    cloud.vaultHostile(QStringLiteral("swap-key"), devices.value(&b));
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("excluded"));

    EXPECT_EQ(must(b, QStringLiteral("remove-material cancel")), stateOf("excluded"));
    EXPECT_EQ(must(b, QStringLiteral("vault-material")), held) << "a cancelled removal removes nothing";

    EXPECT_EQ(must(b, QStringLiteral("remove-material confirm")), stateOf("locked", notice::vaultMaterialRemoved));
    EXPECT_EQ(must(b, QStringLiteral("vault-material")), QStringLiteral("keys:no|bindings:0|replica:0|sign-in:yes"));
    EXPECT_EQ(must(b, QStringLiteral("account-phase")), QStringLiteral("signedIn"));
    EXPECT_EQ(must(b, QStringLiteral("servers")), servers) << "the servers kept on B stay";
    EXPECT_EQ(must(b, QStringLiteral("request")), stateOf("pendingUnlock"));
}

// B waits to be let in when its user revokes another device: B cannot write
// that into the vault's records yet. The revocation is kept, the account
// page says so until it is written, and B writes it itself once let in.
// (The account's own revocation is answered without being carried out, so
// that no rotation is due before A lets B in.)
TEST_F(VaultTwoComputers, ARevocationMadeBeforeThisComputerMayWriteIsKeptShownAndWrittenOnceItCan)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    test::VaultJoiner other(cloud);
    other.ask();
    const QString idB = devices.value(&b);
    EXPECT_EQ(must(b, QStringLiteral("open")), stateOf("locked"));
    EXPECT_EQ(must(b, QStringLiteral("request")), stateOf("pendingUnlock"));

    cloud.answerWith(QStringLiteral("DELETE"), QStringLiteral("/v1/devices/{id}"), 204, {},
                     QStringLiteral("application/json"), 1);
    EXPECT_EQ(must(b, QStringLiteral("revoke ") + other.deviceID()), QStringLiteral("revoked"));
    const QString notice = must(b, QStringLiteral("account-notice"));
    EXPECT_TRUE(notice.contains(QStringLiteral("不能把撤销写入保险库记录"))) << notice.toStdString();
    const QString owed = must(b, QStringLiteral("owed-revocations"));
    EXPECT_TRUE(owed.startsWith(QStringLiteral("已从账号撤销、尚未写入保险库记录的设备"))) << owed.toStdString();
    EXPECT_FALSE(records().contains(QStringLiteral("revocation:") + idB + u':' + other.deviceID()));

    // A lets B in.
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    must(a, QStringLiteral("open-request ") + idB);
    const QString code = must(b, QStringLiteral("code"));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(a, QStringLiteral("approve ") + idB + u' ' + code), QStringLiteral("approved"));
    EXPECT_EQ(must(b, QStringLiteral("unlock")).section(u'|', 0, 0), QStringLiteral("unlocked"));

    // Let in, B writes what it owes, signed by itself; the line goes.
    EXPECT_EQ(must(b, QStringLiteral("owed-revocations 60")), QStringLiteral("-"));
    EXPECT_TRUE(records().contains(QStringLiteral("revocation:") + idB + u':' + other.deviceID()))
        << records().join(u' ').toStdString();
}

// The service helps a stolen computer B, not yet revoked: B's revocation
// of A goes into the vault's records while the account keeps A. When A's
// user then revokes B, A's page says that B revoked A first and when, and
// A's vault window says who revoked it and offers no new request (one no
// trusted computer may approve), only the removal of its material.
TEST_F(VaultTwoComputers, AComputerRevokedFirstIsToldByWhomAndIsNotOfferedToAskAgain)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    join(b, a);
    const QString idA = devices.value(&a);
    const QString idB = devices.value(&b);
    // The account's revocation of A is answered without being carried out.
    cloud.answerWith(QStringLiteral("DELETE"), QStringLiteral("/v1/devices/{id}"), 204, {},
                     QStringLiteral("application/json"), 1);
    EXPECT_EQ(must(b, QStringLiteral("revoke ") + idA), QStringLiteral("revoked"));
    EXPECT_EQ(records().last(), QStringLiteral("revocation:") + idB + u':' + idA);
    EXPECT_EQ(must(a, QStringLiteral("account-phase")), QStringLiteral("signedIn"));
    const QString nameB = shownName(a, idB);

    EXPECT_EQ(must(a, QStringLiteral("revoke ") + idB), QStringLiteral("revoked"));
    const QString notice = must(a, QStringLiteral("account-notice"));
    EXPECT_TRUE(notice.contains(QStringLiteral("此电脑已先被另一台设备从保险库撤销"))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("撤销此电脑的是 ") + nameB)) << notice.toStdString();
    EXPECT_EQ(records().last(), QStringLiteral("revocation:") + idB + u':' + idA) << "nothing A signs counts now";
    EXPECT_EQ(must(a, QStringLiteral("owed-revocations")), QStringLiteral("-"))
        << "A can never write it: nothing is kept owed";

    EXPECT_EQ(refreshed(a), stateOf("excluded"));
    const QString why = must(a, QStringLiteral("exclusion"));
    EXPECT_TRUE(why.contains(QStringLiteral("此电脑已在保险库中被撤销"))) << why.toStdString();
    EXPECT_TRUE(why.contains(QStringLiteral("撤销此电脑的是 ") + nameB)) << why.toStdString();
    EXPECT_EQ(must(a, QStringLiteral("actions")), QStringLiteral("vault.removeExcluded"));
}

// A's admission of B travels with its approval: the service takes both or
// neither, so B is in the vault's records even when the service would take
// no other entry from A.
TEST_F(VaultTwoComputers, AMembersAdmissionTravelsWithItsApproval)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("Tarnwick-Recovery.json")));
    cloud.answerWith(QStringLiteral("POST"), QStringLiteral("/v1/vault/members/records"), 503, {},
                     QStringLiteral("application/json"));
    join(b, a);
    clearKnobs();
    const QString idA = devices.value(&a);
    const QString idB = devices.value(&b);
    EXPECT_EQ(records().last(), QStringLiteral("admission:") + idA + u':' + idB);
    revokeAJoiner();

    EXPECT_EQ(refreshed(a), stateOf("rotationRequired"));
    const QString listed = must(a, QStringLiteral("rotation-sheet"));
    EXPECT_TRUE(listed.startsWith(QStringLiteral("recipients:") + idA + u',' + idB + QStringLiteral("|unconfirmed:|")))
        << listed.toStdString();
    rotate(a, 2);
    EXPECT_EQ(lastPlanRecipients(cloud.vault()), (QStringList{idA, idB}));
    EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(b, QStringLiteral("epochs")), QStringLiteral("1,2"));
}

// --- the vault's own records of who is in -----------------------------------

TEST_F(VaultTwoComputers, TheUserRotatesAtAnyTimeAndLeavesOutAVouchedMember)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    join(b, a);
    const QString idA = devices.value(&a);
    const QString idB = devices.value(&b);
    EXPECT_EQ(records(), (QStringList{QStringLiteral("admission:") + idA + u':' + idA,
                                      QStringLiteral("admission:") + idA + u':' + idB}));
    ASSERT_FALSE(vaultState().value(QStringLiteral("rotationRequired")).toBool()) << "nobody asked for a rotation";

    // "立即轮换密钥": B is vouched for and listed with who let it in.
    const QString listed = must(a, QStringLiteral("rotation-sheet"));
    EXPECT_TRUE(listed.startsWith(QStringLiteral("recipients:") + idA + u',' + idB + QStringLiteral("|unconfirmed:|")))
        << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("|prepare:on|"))) << listed.toStdString();
    EXPECT_EQ(must(a, QStringLiteral("rotate-excluding ") + idB), stateOf("rotationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("save-kit ") + a.filePath(QStringLiteral("kit-2.json"))), stateOf("rotationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("confirm-kit")), stateOf("migrationRequired"));
    EXPECT_EQ(lastPlanRecipients(cloud.vault()), (QStringList{idA})) << "B left out gets no package";
    EXPECT_EQ(keyEpoch(), 2);
    EXPECT_EQ(records().last(), QStringLiteral("rotation:") + idA + u':' + idA);
    EXPECT_EQ(must(a, QStringLiteral("complete-epoch")), QStringLiteral("completed"));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    // B did not follow into the epoch it holds no key of.
    EXPECT_NE(b.send(QStringLiteral("refresh")).text, stateOf("unlocked"));
}

// The service shows A the vault's records as they stood, hiding B's
// revocation of a device A let in, but checks A's rotation against the
// records it holds: it refuses it as a conflict, and A's window says why.
TEST_F(VaultTwoComputers, ARotationTheServiceRefusesOverRecordsHiddenFromThisComputerSaysWhy)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    create(a, a.filePath(QStringLiteral("kit.json")));
    join(b, a);
    const QString idA = devices.value(&a);
    const QString idB = devices.value(&b);
    test::VaultJoiner other(cloud);
    admit(other, a);

    cloud.vaultHostile(QStringLiteral("hide-records"), idA);
    // The account's revocation does not go through; B's entry does.
    cloud.answerWith(QStringLiteral("DELETE"), QStringLiteral("/v1/devices/*"), 503, {},
                     QStringLiteral("application/json"), 1);
    b.send(QStringLiteral("revoke ") + other.deviceID());
    clearKnobs();
    ASSERT_EQ(records().last(), QStringLiteral("revocation:") + idB + u':' + other.deviceID());

    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(a, QStringLiteral("rotate")), stateOf("rotationBackup"));
    EXPECT_EQ(must(a, QStringLiteral("save-kit ") + a.filePath(QStringLiteral("kit-2.json"))), stateOf("rotationBackup"));
    const QString refused = must(a, QStringLiteral("confirm-kit"));
    EXPECT_TRUE(refused.contains(QStringLiteral("它持有的保险库成员记录与此电脑核对过的不同"))) << refused.toStdString();
    EXPECT_EQ(cloud.vault().value(QStringLiteral("plans")).toInt(), 0) << "nothing was committed";
}

class VaultThreeComputers : public VaultTwoComputers {
protected:
    void SetUp() override
    {
        VaultTwoComputers::SetUp();
        if (IsSkipped())
            return;
        a = &computer(QStringLiteral("A"));
        b = &computer(QStringLiteral("B"));
        c = &computer(QStringLiteral("C"));
        create(*a, a->filePath(QStringLiteral("kit.json")));
        join(*b, *a);
        join(*c, *a);
        idA = devices.value(a);
        idB = devices.value(b);
        idC = devices.value(c);
    }
    VaultComputer* a = nullptr;
    VaultComputer* b = nullptr;
    VaultComputer* c = nullptr;
    QString idA, idB, idC;
};

TEST_F(VaultThreeComputers, ARevocationOnAStartsTheRotationWithoutCWhateverTheServiceLists)
{
    EXPECT_EQ(must(*a, QStringLiteral("revoke ") + idC), QStringLiteral("revoked"));
    EXPECT_TRUE(must(*a, QStringLiteral("account-notice")).contains(QStringLiteral("保险库已开始轮换密钥")));
    EXPECT_EQ(records().last(), QStringLiteral("revocation:") + idA + u':' + idC);
    EXPECT_EQ(must(*a, QStringLiteral("state")), stateOf("rotationBackup"));
    // The service lists C as approved again before A has saved the new kit
    // (a change of its record: the plan prepared before it is void).
    cloud.vaultHostile(QStringLiteral("keep-approved"), idC);
    EXPECT_EQ(memberStatus(idC), QStringLiteral("approved"));
    EXPECT_EQ(must(*a, QStringLiteral("save-kit ") + a->filePath(QStringLiteral("kit-void.json"))),
              stateOf("rotationBackup"));
    EXPECT_EQ(must(*a, QStringLiteral("confirm-kit")).section(u'|', 0, 0), QStringLiteral("none"));
    // Prepared again: C is still out, by the vault's records.
    EXPECT_EQ(refreshed(*a), stateOf("rotationRequired"));
    const QString listed = must(*a, QStringLiteral("rotation-sheet"));
    EXPECT_TRUE(listed.startsWith(QStringLiteral("recipients:") + idA + u',' + idB
                                  + QStringLiteral("|unconfirmed:|excluded:") + idC + u'|'))
        << listed.toStdString();
    rotate(*a, 2);
    EXPECT_EQ(lastPlanRecipients(cloud.vault()), (QStringList{idA, idB}));
    EXPECT_EQ(must(*b, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(*b, QStringLiteral("epochs")), QStringLiteral("1,2"));
}

// A's rotation is prepared while C is a member; B revokes C before A's
// user has saved the new kit. B's entry reaches the vault's records, but
// the account's revocation does not go through, so the vault's version
// stays where A's plan was made: A's plan, judged again when it is
// committed, seals the new key to A and B only, under the kit A saved.
TEST_F(VaultThreeComputers, ARotationPreparedBeforeBRevokedCGoesWithoutC)
{
    EXPECT_EQ(must(*a, QStringLiteral("rotate")), stateOf("rotationBackup"));
    const int version = vaultState().value(QStringLiteral("version")).toInt();
    cloud.answerWith(QStringLiteral("DELETE"), QStringLiteral("/v1/devices/*"), 503, {},
                     QStringLiteral("application/json"), 1);
    b->send(QStringLiteral("revoke ") + idC);
    clearKnobs();
    EXPECT_EQ(records().last(), QStringLiteral("revocation:") + idB + u':' + idC);
    ASSERT_EQ(vaultState().value(QStringLiteral("version")).toInt(), version);

    EXPECT_EQ(must(*a, QStringLiteral("save-kit ") + a->filePath(QStringLiteral("kit-2.json"))),
              stateOf("rotationBackup"));
    EXPECT_EQ(must(*a, QStringLiteral("confirm-kit")), stateOf("migrationRequired"));
    EXPECT_EQ(lastPlanRecipients(cloud.vault()), (QStringList{idA, idB}));
    EXPECT_EQ(records().last(), QStringLiteral("rotation:") + idA + u':' + idA);
}

TEST_F(VaultThreeComputers, ARevocationMadeOnBIsKnownToAFromTheVaultsRecords)
{
    // A is away while B revokes C, and the service lists C as approved again
    // at once: A never sees a state that says C was revoked.
    EXPECT_EQ(must(*a, QStringLiteral("close")), QStringLiteral("closed"));
    EXPECT_EQ(must(*b, QStringLiteral("revoke ") + idC), QStringLiteral("revoked"));
    cloud.vaultHostile(QStringLiteral("keep-approved"), idC);
    EXPECT_EQ(records().last(), QStringLiteral("revocation:") + idB + u':' + idC);

    EXPECT_EQ(must(*a, QStringLiteral("open")), stateOf("rotationRequired"));
    const QString listed = must(*a, QStringLiteral("rotation-sheet"));
    EXPECT_TRUE(listed.startsWith(QStringLiteral("recipients:") + idA + u',' + idB + QStringLiteral("|unconfirmed:|excluded:")
                                  + idC + u'|'))
        << listed.toStdString();
    EXPECT_EQ(must(*a, QStringLiteral("rotate")), stateOf("rotationBackup"));
    EXPECT_EQ(must(*a, QStringLiteral("save-kit ") + a->filePath(QStringLiteral("kit-2.json"))), stateOf("rotationBackup"));
    EXPECT_EQ(must(*a, QStringLiteral("confirm-kit")), stateOf("migrationRequired"));
    EXPECT_EQ(lastPlanRecipients(cloud.vault()), (QStringList{idA, idB}));
}

TEST_F(VaultThreeComputers, ADeviceARevokedComputerLetInGetsNoKeyUnlessConfirmed)
{
    // C lets a device in, comparing its code; then B revokes C.
    test::VaultJoiner planted(cloud);
    planted.ask();
    EXPECT_EQ(must(*c, QStringLiteral("refresh")), stateOf("unlocked"));
    must(*c, QStringLiteral("open-request ") + planted.deviceID());
    const QString code = planted.code();
    EXPECT_EQ(must(*c, QStringLiteral("approve ") + planted.deviceID() + u' ' + code), QStringLiteral("approved"));
    ASSERT_TRUE(planted.complete(code));
    EXPECT_TRUE(records().contains(QStringLiteral("admission:") + idC + u':' + planted.deviceID()));
    EXPECT_EQ(must(*b, QStringLiteral("revoke ") + idC), QStringLiteral("revoked"));
    EXPECT_TRUE(must(*b, QStringLiteral("account-notice")).contains(QStringLiteral("未经本保险库确认的设备也不会收到新密钥")))
        << "B's rotation leaves it out and says so";

    EXPECT_EQ(must(*a, QStringLiteral("refresh")), stateOf("rotationRequired"));
    const QString listed = must(*a, QStringLiteral("rotation-sheet"));
    EXPECT_TRUE(listed.startsWith(QStringLiteral("recipients:") + idA + u',' + idB + QStringLiteral("|unconfirmed:")
                                  + planted.deviceID() + QStringLiteral("|excluded:") + idC + u'|'))
        << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("由已撤销的设备加入"))) << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("|prepare:off|"))) << "not before the user decides";
    EXPECT_EQ(must(*a, QStringLiteral("rotate-excluding ") + planted.deviceID()), stateOf("rotationBackup"));
    EXPECT_EQ(must(*a, QStringLiteral("save-kit ") + a->filePath(QStringLiteral("kit-2.json"))), stateOf("rotationBackup"));
    EXPECT_EQ(must(*a, QStringLiteral("confirm-kit")), stateOf("migrationRequired"));
    EXPECT_EQ(lastPlanRecipients(cloud.vault()), (QStringList{idA, idB}));
}

// B revokes C; the service then serves C again as if it never had been (an
// enrolled device, an approved member with its old keys). C reads its own
// revocation in the vault's records: it says so, and who revoked it, and
// offers only the removal of its vault material: asking again would throw
// its keys away for a request no trusted computer may approve. It gets no
// package, and the rotation B made leaves it out.
TEST_F(VaultThreeComputers, ARevokedComputerTheServiceServesAgainIsToldWhoRevokedItAndGetsNoKey)
{
    // C's presence reports wait meanwhile: a refused one signs it out.
    EXPECT_EQ(must(*c, QStringLiteral("close")), QStringLiteral("closed"));
    cloud.stall(QStringLiteral("POST"), QStringLiteral("/v1/devices/{id}/presence"));
    EXPECT_EQ(must(*b, QStringLiteral("revoke ") + idC), QStringLiteral("revoked"));
    finishStartedRotation(*b, 2);
    EXPECT_EQ(lastPlanRecipients(cloud.vault()), (QStringList{idA, idB}));
    cloud.vaultHostile(QStringLiteral("reinstate"), idC);
    clearKnobs();
    EXPECT_EQ(memberStatus(idC), QStringLiteral("approved"));

    EXPECT_EQ(must(*c, QStringLiteral("open")), stateOf("excluded"));
    const QString why = must(*c, QStringLiteral("exclusion"));
    EXPECT_TRUE(why.contains(QStringLiteral("此电脑已在保险库中被撤销"))) << why.toStdString();
    const QString nameB = shownName(*c, idB);
    EXPECT_TRUE(why.contains(QStringLiteral("撤销此电脑的是 ") + nameB)) << why.toStdString();
    EXPECT_EQ(must(*c, QStringLiteral("actions")), QStringLiteral("vault.removeExcluded"));
    EXPECT_FALSE(cloud.vault().value(QStringLiteral("keyPackages")).toArray().contains(idC));
}

// B revokes C in the vault's records (the account's revocation held up,
// so no rotation is due yet) and A lets a fourth computer in. D pins the
// records at A's admission of it: shown the records cut before the
// revocation, or a package without A's entry, it takes neither and seals
// nothing to C.
TEST_F(VaultThreeComputers, ANewcomerTakesOnlyRecordsThatHoldItsAdmission)
{
    const QString rolledBack =
        QStringLiteral("保险库的成员记录比此电脑已核对过的更旧或与之不符（可能被回滚），已拒绝。此电脑保留已核对的记录；请稍后刷新，若仍如此请联系账号服务。");
    const QString refused =
        QStringLiteral("保险库的成员记录未通过核对（签名或顺序不符），已拒绝。此电脑保留原有记录，不会向任何设备发送新密钥；请稍后刷新，若仍如此请联系账号服务。");
    cloud.answerWith(QStringLiteral("DELETE"), QStringLiteral("/v1/devices/*"), 503, {},
                     QStringLiteral("application/json"), 1);
    b->send(QStringLiteral("revoke ") + idC);
    clearKnobs();
    ASSERT_EQ(records().last(), QStringLiteral("revocation:") + idB + u':' + idC);

    VaultComputer& d = computer(QStringLiteral("D"));
    const QString idD = devices.value(&d);
    EXPECT_EQ(must(d, QStringLiteral("open")), stateOf("locked"));
    EXPECT_EQ(must(d, QStringLiteral("request")), stateOf("pendingUnlock"));
    EXPECT_EQ(must(*a, QStringLiteral("refresh")), stateOf("unlocked"));
    must(*a, QStringLiteral("open-request ") + idD);
    const QString code = must(d, QStringLiteral("code"));
    EXPECT_EQ(must(*a, QStringLiteral("refresh")), stateOf("unlocked"));
    // The service hands D the package without A's entry first.
    cloud.vaultHostile(QStringLiteral("strip-admission"), idD);
    EXPECT_EQ(must(*a, QStringLiteral("approve ") + idD + u' ' + code), QStringLiteral("approved"));
    EXPECT_EQ(records().last(), QStringLiteral("admission:") + idA + u':' + idD);
    EXPECT_EQ(must(d, QStringLiteral("unlock")), stateOf("none", refused.toUtf8().constData()));

    // With it, D opens the vault; then the service cuts the records before
    // B's revocation.
    cloud.vaultHostile(QStringLiteral("restore-admission"), idD);
    EXPECT_EQ(must(d, QStringLiteral("refresh")), stateOf("pendingUnlock"));
    EXPECT_EQ(must(d, QStringLiteral("unlock")), stateOf("unlocked"));
    cloud.dropVaultRecords(2);
    EXPECT_EQ(must(d, QStringLiteral("refresh")), stateOf("none", rolledBack.toUtf8().constData()));
    EXPECT_NE(d.send(QStringLiteral("rotate")).text, stateOf("rotationBackup"))
        << "no rotation over records D refused";
    EXPECT_EQ(cloud.vault().value(QStringLiteral("plans")).toInt(), 0);
}

// C is revoked by the account alone (from no computer of the vault): the
// service lists it revoked and asks for a rotation. A leaves C out of the
// rotation while the service lists it so, but signs no revocation of its
// own for it: only a user's revocation on a computer becomes one.
TEST_F(VaultThreeComputers, ARevocationTheServiceAloneListsIsNeverSignedByAnotherComputer)
{
    const QStringList before = records();
    cloud.revokeDevice(idC);
    EXPECT_EQ(refreshed(*a), stateOf("rotationRequired"));
    const QString listed = must(*a, QStringLiteral("rotation-sheet"));
    EXPECT_TRUE(listed.startsWith(QStringLiteral("recipients:") + idA + u',' + idB
                                  + QStringLiteral("|unconfirmed:|excluded:") + idC + u'|'))
        << listed.toStdString();
    rotate(*a, 2);
    EXPECT_EQ(lastPlanRecipients(cloud.vault()), (QStringList{idA, idB}));
    for (const QString& entry : records())
        EXPECT_FALSE(entry.startsWith(QStringLiteral("revocation:"))) << entry.toStdString();
    EXPECT_EQ(records().mid(0, before.size()), before);
}

TEST_F(VaultThreeComputers, RolledBackOrForgedRecordsAreRefusedAndNamed)
{
    const QString rolledBack =
        QStringLiteral("保险库的成员记录比此电脑已核对过的更旧或与之不符（可能被回滚），已拒绝。此电脑保留已核对的记录；请稍后刷新，若仍如此请联系账号服务。");
    const QString refused =
        QStringLiteral("保险库的成员记录未通过核对（签名或顺序不符），已拒绝。此电脑保留原有记录，不会向任何设备发送新密钥；请稍后刷新，若仍如此请联系账号服务。");
    // An entry the service signed itself, admitting a device of its own.
    EXPECT_EQ(must(*b, QStringLiteral("keep-keyring records")), QStringLiteral("kept"));
    cloud.vaultHostile(QStringLiteral("forge-record"), QStringLiteral("device-planted"));
    EXPECT_EQ(must(*b, QStringLiteral("refresh")), stateOf("none", refused.toUtf8().constData()));
    EXPECT_EQ(must(*b, QStringLiteral("same-keyring records")), QStringLiteral("same"));
    // The log cut back below what A verified (C's admission gone with it).
    cloud.dropVaultRecords(2);
    EXPECT_EQ(must(*a, QStringLiteral("refresh")), stateOf("none", rolledBack.toUtf8().constData()));
    // Also after a restart: the place A verified is kept with its keys.
    EXPECT_FALSE(must(*a, QStringLiteral("start")).isEmpty());
    const test::VaultReply reopened = a->send(QStringLiteral("open"));
    EXPECT_TRUE(reopened.text.contains(rolledBack)) << reopened.text.toStdString();
}

// The service keeps A on a branch of the vault's records of its own from
// the moment A let a device in; B then revokes that device, in the
// vault's records that B and C read. A rotates on its branch, and the
// service commits A's plan for everyone: it seals the new key to the
// revoked device too. B and C each stop sealing, say that A made that
// epoch on records without B's revocation, and show their history code;
// A's differs. A mismatch keeps B stopped; C, whose code matches B's,
// goes on and writes the move its records lack. A, shown the vault's
// records again, meets records without its own entry and stops too.
TEST_F(VaultThreeComputers, ASplitHistoryIsShownOnEveryComputerAndTheCodesDecideWhoGoesOn)
{
    test::VaultJoiner other(cloud);
    admit(other, *a);
    for (VaultComputer* member : {b, c})
        EXPECT_EQ(must(*member, QStringLiteral("refresh")), stateOf("unlocked"));

    cloud.vaultHostile(QStringLiteral("fork-records"), idA);
    cloud.answerWith(QStringLiteral("DELETE"), QStringLiteral("/v1/devices/*"), 503, {},
                     QStringLiteral("application/json"), 1);
    b->send(QStringLiteral("revoke ") + other.deviceID());
    clearKnobs();
    ASSERT_EQ(records().last(), QStringLiteral("revocation:") + idB + u':' + other.deviceID());

    EXPECT_EQ(must(*a, QStringLiteral("refresh")), stateOf("unlocked"));
    EXPECT_EQ(must(*a, QStringLiteral("rotate")), stateOf("rotationBackup"));
    EXPECT_EQ(must(*a, QStringLiteral("save-kit ") + a->filePath(QStringLiteral("kit-2.json"))), stateOf("rotationBackup"));
    EXPECT_EQ(must(*a, QStringLiteral("confirm-kit")), stateOf("migrationRequired"));
    EXPECT_EQ(lastPlanRecipients(cloud.vault()), (QStringList{idA, idB, idC, other.deviceID()}))
        << "A never saw the revocation";

    for (VaultComputer* member : {b, c}) {
        EXPECT_EQ(refreshed(*member).section(u'|', 0, 0), QStringLiteral("historySplit"));
        const QString split = must(*member, QStringLiteral("split"));
        EXPECT_TRUE(split.contains(shownName(*member, idA) + QStringLiteral(" 制作第 2 轮密钥时"))) << split.toStdString();
        EXPECT_TRUE(split.contains(shownName(*member, idB) + QStringLiteral(" 撤销了 ") + shownName(*member, other.deviceID())))
            << split.toStdString();
        const QString actions = must(*member, QStringLiteral("actions"));
        EXPECT_FALSE(actions.contains(QStringLiteral("vault.rotateNow"))) << actions.toStdString();
    }
    const QString codeA = must(*a, QStringLiteral("history-code"));
    const QString codeB = must(*b, QStringLiteral("history-code"));
    EXPECT_EQ(codeB.size(), 39);
    EXPECT_NE(codeA, codeB);
    EXPECT_EQ(must(*c, QStringLiteral("history-code")), codeB);

    EXPECT_EQ(must(*b, QStringLiteral("history-differs")).section(u'|', 0, 0), QStringLiteral("historySplit"));
    EXPECT_TRUE(must(*b, QStringLiteral("split")).contains(QStringLiteral("你已确认两台电脑的核对码不一致")));
    EXPECT_EQ(must(*b, QStringLiteral("refresh")).section(u'|', 0, 0), QStringLiteral("historySplit"));

    EXPECT_EQ(must(*c, QStringLiteral("history-matches")), stateOf("migrationRequired"));
    EXPECT_EQ(records().last(), QStringLiteral("rotation:") + idC + u':' + idC);
    EXPECT_EQ(must(*b, QStringLiteral("refresh")).section(u'|', 0, 0), QStringLiteral("historySplit"))
        << "B's verdict stands";

    cloud.vaultHostile(QStringLiteral("show-records"), idA);
    EXPECT_EQ(must(*a, QStringLiteral("refresh")).section(u'|', 0, 0), QStringLiteral("historySplit"));
    EXPECT_TRUE(must(*a, QStringLiteral("split")).contains(QStringLiteral("账号服务给出的成员记录")));
}

} // namespace
} // namespace tw
