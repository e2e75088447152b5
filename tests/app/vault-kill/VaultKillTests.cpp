// The program killed in the middle of the vault's key steps. Each computer
// is the program in a child process of this executable, on a GNOME keyring
// the parent owns (app/vault-support/VaultComputer.h). A step is started
// through the vault window and the program killed at a random moment, from
// at once to a little past the step's usual length; the next start opens
// the window again and must find what the key manager's rules leave: a
// pending creation or rotation with its kit shown again (the same kit), a
// step that was never sent gone or still pending, one that reached the
// service finished. No vault and no key epoch is ever committed without a
// confirmation sent in the killed run.
#include "app/vault-support/VaultComputer.h"

#include "cloud/CloudTestPrinting.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>

namespace tw {
namespace {

using test::VaultComputer;

TEST(VaultComputerChild, Serves)
{
    if (!test::isVaultComputerChild())
        GTEST_SKIP() << "runs only as a computer of the vault's kill tests";
    test::serveVaultComputerCommands();
}

QString stateOf(const char* phase, const char* shown = "-")
{
    return QString::fromLatin1(phase) + u'|' + QString::fromUtf8(shown);
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class VaultKill : public test::VaultComputersTest {
protected:
    // A step not killed, its length kept as that step's usual length.
    QString timed(VaultComputer& computer, const QString& command)
    {
        QElapsedTimer clock;
        clock.start();
        const QString answer = must(computer, command);
        usual_[command.section(u' ', 0, 0)] = std::max<qint64>(clock.elapsed(), 50);
        return answer;
    }

    // Starts the step and kills the program somewhere in it; whether the
    // program still ran at the kill.
    bool killDuring(VaultComputer& computer, const QString& command)
    {
        const qint64 usual = usual_.value(command.section(u' ', 0, 0), 800);
        const qint64 delayMs = QRandomGenerator::global()->bounded(usual + usual / 4 + 1);
        computer.post(command);
        QThread::msleep(quint64(delayMs));
        const bool running = computer.running();
        computer.kill();
        std::printf("%s killed %lld ms into a %lld ms %s%s\n", computer.name().toUtf8().constData(),
                    static_cast<long long>(delayMs), static_cast<long long>(usual),
                    command.section(u' ', 0, 0).toUtf8().constData(), running ? "" : " (it had ended)");
        std::fflush(stdout);
        return running;
    }

    // The next start: the remembered session restored, the vault window
    // open; its state.
    QString restart(VaultComputer& computer)
    {
        if (!computer.launch()) {
            ADD_FAILURE() << computer.name().toStdString() << " did not start again: " << computer.errors().toStdString();
            throw std::runtime_error("no restart");
        }
        EXPECT_EQ(must(computer, QStringLiteral("start")), QStringLiteral("signedIn"));
        const QString shown = must(computer, QStringLiteral("open"));
        std::printf("  the next start shows %s\n", shown.toUtf8().constData());
        return shown;
    }

    // Saves the pending kit and confirms it; the state after.
    QString saveAndConfirm(VaultComputer& computer, const QString& path)
    {
        must(computer, QStringLiteral("save-kit ") + path);
        return timed(computer, QStringLiteral("confirm-kit"));
    }

    int keyEpoch() { return vaultState().value(QStringLiteral("keyEpoch")).toInt(); }
    QString memberStatus(const QString& device)
    {
        for (const QJsonValue& member : vaultState().value(QStringLiteral("members")).toArray())
            if (member.toObject().value(QStringLiteral("deviceID")).toString() == device)
                return member.toObject().value(QStringLiteral("status")).toString();
        return QStringLiteral("none");
    }

    QHash<QString, qint64> usual_;
};

TEST_F(VaultKill, AKilledCreationOrConfirmationNeverCommitsAVaultWithoutAConfirmedKit)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    EXPECT_EQ(must(a, QStringLiteral("open")), stateOf("notCreated"));
    // One creation not killed times the steps; the service then forgets it
    // and A its keys.
    EXPECT_EQ(timed(a, QStringLiteral("create")), stateOf("creationBackup"));
    EXPECT_EQ(saveAndConfirm(a, a.filePath(QStringLiteral("timing.json"))), stateOf("unlocked"));
    cloud.resetVault();
    must(a, QStringLiteral("remove"));
    EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("notCreated"));

    constexpr int rounds = 4;
    int killedCreating = 0;
    int killedConfirming = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const QString first = a.filePath(QStringLiteral("kit-%1-a.json").arg(round));
        const QString again = a.filePath(QStringLiteral("kit-%1-b.json").arg(round));

        killedCreating += killDuring(a, QStringLiteral("create"));
        QString shown = restart(a);
        EXPECT_TRUE(vaultState().isEmpty()) << "a creation reached the service without a confirmation";
        if (shown == stateOf("notCreated"))
            shown = timed(a, QStringLiteral("create"));
        // The stored creation shows its kit again.
        ASSERT_EQ(shown, stateOf("creationBackup"));
        EXPECT_EQ(must(a, QStringLiteral("save-kit ") + first), stateOf("creationBackup"));
        EXPECT_TRUE(vaultState().isEmpty());

        killedConfirming += killDuring(a, QStringLiteral("confirm-kit"));
        const bool committedByTheKilledRun = !vaultState().isEmpty();
        shown = restart(a);
        EXPECT_EQ(!vaultState().isEmpty(), committedByTheKilledRun) << "the start itself committed the creation";
        if (shown == stateOf("creationBackup")) {
            // The same kit again, and its confirmation finishes the creation
            // whether or not the service already had it.
            EXPECT_EQ(must(a, QStringLiteral("save-kit ") + again), stateOf("creationBackup"));
            EXPECT_EQ(contents(again), contents(first)) << "a pending creation shows its own kit, not a new one";
            shown = must(a, QStringLiteral("confirm-kit"));
        }
        EXPECT_EQ(shown, stateOf("unlocked"));
        EXPECT_EQ(vaultState().value(QStringLiteral("version")).toInt(), 1) << "one creation, committed once";
        EXPECT_EQ(must(a, QStringLiteral("epochs")), QStringLiteral("1"));

        // The next round starts without a vault.
        cloud.resetVault();
        must(a, QStringLiteral("remove"));
        EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("notCreated"));
    }
    EXPECT_GT(killedCreating + killedConfirming, 0) << "no round killed a running step";
}

TEST_F(VaultKill, AKilledApprovalLeavesTheMemberUnlockedAndTheRequestApprovedOrOpen)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    EXPECT_EQ(must(a, QStringLiteral("open")), stateOf("notCreated"));
    must(a, QStringLiteral("create"));
    EXPECT_EQ(saveAndConfirm(a, a.filePath(QStringLiteral("kit.json"))), stateOf("unlocked"));
    EXPECT_EQ(must(b, QStringLiteral("open")), stateOf("locked"));

    constexpr int rounds = 4;
    int killed = 0;
    for (int round = 0; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(must(b, QStringLiteral("request")), stateOf("pendingUnlock"));
        EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
        must(a, QStringLiteral("open-request ") + devices.value(&b));
        const QString code = must(b, QStringLiteral("code"));
        EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
        const QString approving = QStringLiteral("approve ") + devices.value(&b) + u' ' + code;
        if (round == 0) {
            // The first one is not killed: it times the step.
            EXPECT_EQ(timed(a, approving), QStringLiteral("approved"));
        } else {
            killed += killDuring(a, approving);
            EXPECT_EQ(restart(a), stateOf("unlocked")) << "the approving member lost its keys";
            EXPECT_EQ(must(a, QStringLiteral("epochs")), QStringLiteral("1"));
            if (memberStatus(devices.value(&b)) != QStringLiteral("approved")) {
                // Not sent, or refused. The value A opened the request with
                // went with its run, and B's code was made over it: A's
                // sheet says the request was opened elsewhere, and B asks
                // again, which A then approves.
                EXPECT_TRUE(must(a, QStringLiteral("approve ") + devices.value(&b) + u' ' + code).startsWith(u"refused|"));
                must(b, QStringLiteral("remove"));
                EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("locked"));
                EXPECT_EQ(must(b, QStringLiteral("request")), stateOf("pendingUnlock"));
                EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
                must(a, QStringLiteral("open-request ") + devices.value(&b));
                const QString again = must(b, QStringLiteral("code"));
                EXPECT_EQ(must(a, QStringLiteral("approve ") + devices.value(&b) + u' ' + again),
                          QStringLiteral("approved"));
            }
        }
        EXPECT_EQ(memberStatus(devices.value(&b)), QStringLiteral("approved"));
        EXPECT_EQ(must(b, QStringLiteral("unlock")), stateOf("unlocked"));
        // B starts over for the next round.
        must(b, QStringLiteral("remove"));
        EXPECT_EQ(must(b, QStringLiteral("refresh")), stateOf("locked"));
    }
    EXPECT_GT(killed, 0) << "no round killed a running approval";
}

TEST_F(VaultKill, AKilledRotationIsResumedWithItsKitOrStartedAgainAndCommittedOnce)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    EXPECT_EQ(must(a, QStringLiteral("open")), stateOf("notCreated"));
    must(a, QStringLiteral("create"));
    EXPECT_EQ(saveAndConfirm(a, a.filePath(QStringLiteral("kit.json"))), stateOf("unlocked"));

    constexpr int rounds = 4;
    int killed = 0;
    for (int round = 0; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        // Another device asks to join and is revoked: a rotation is due.
        {
            test::VaultJoiner joiner(cloud);
            joiner.ask();
            cloud.revokeDevice(joiner.deviceID());
        }
        const int epoch = keyEpoch();
        QString shown = must(a, QStringLiteral("refresh"));
        ASSERT_EQ(shown, stateOf("rotationRequired"));
        const QString first = a.filePath(QStringLiteral("rotation-%1-a.json").arg(round));
        const QString again = a.filePath(QStringLiteral("rotation-%1-b.json").arg(round));

        // Whether the program's own sync finished the data's part of the
        // rotation: the loop's first pass after a start migrates a vault
        // that shows migrationRequired and completes the epoch.
        bool completedBySync = false;
        if (round == 0) {
            EXPECT_EQ(timed(a, QStringLiteral("rotate")), stateOf("rotationBackup"));
            EXPECT_EQ(saveAndConfirm(a, first), stateOf("migrationRequired"));
        } else {
            killed += killDuring(a, QStringLiteral("rotate"));
            shown = restart(a);
            EXPECT_EQ(keyEpoch(), epoch) << "a rotation reached the service without a confirmation";
            if (shown == stateOf("rotationRequired"))
                shown = must(a, QStringLiteral("rotate"));
            ASSERT_EQ(shown, stateOf("rotationBackup"));
            EXPECT_EQ(must(a, QStringLiteral("save-kit ") + first), stateOf("rotationBackup"));

            killed += killDuring(a, QStringLiteral("confirm-kit"));
            const int epochAfterKill = keyEpoch();
            shown = restart(a);
            EXPECT_EQ(keyEpoch(), epochAfterKill) << "the start itself sent the rotation";
            if (shown == stateOf("rotationBackup")) {
                EXPECT_EQ(must(a, QStringLiteral("save-kit ") + again), stateOf("rotationBackup"));
                EXPECT_EQ(contents(again), contents(first)) << "a pending rotation shows its own kit, not a new one";
                shown = must(a, QStringLiteral("confirm-kit"));
            }
            completedBySync = shown == stateOf("unlocked");
            if (!completedBySync) {
                EXPECT_EQ(shown, stateOf("migrationRequired"))
                    << "killed " << (epochAfterKill > epoch ? "after" : "before") << " the service took the plan";
            }
        }
        EXPECT_EQ(keyEpoch(), epoch + 1) << "one rotation, committed once";
        // The data sync's part, done here unless the program's sync did it.
        if (!completedBySync) {
            EXPECT_EQ(must(a, QStringLiteral("complete-epoch")), QStringLiteral("completed"));
        }
        EXPECT_EQ(must(a, QStringLiteral("refresh")), stateOf("unlocked"));
        EXPECT_EQ(must(a, QStringLiteral("epochs")).section(u',', -1), QString::number(epoch + 1));
    }
    EXPECT_GT(killed, 0) << "no round killed a running step";
}

} // namespace
} // namespace tw
