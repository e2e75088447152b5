// The program killed in the middle of its sync passes. Two computers of one
// account (app/sync-e2e/SyncComputersSupport.h): A keeps a directory of
// servers with their secrets and edits some of them between rounds; in
// each round one of them runs a pass with "立即同步" and is SIGKILLed at a
// random moment of it, from at once to a little past a pass's usual length
// (so the kill falls in the ledger's, the directory's and the keyring's
// writes in turn); the next start runs a pass and must converge: both
// computers hold exactly A's servers, each once, under A's IDs and with A's
// secrets, whatever the killed run had written.
#include "app/sync-e2e/SyncComputersSupport.h"

#include "cloud/CloudTestPrinting.h"

#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>

namespace tw {
namespace {

using test::SyncShown;
using test::VaultComputer;

TEST(VaultComputerChild, Serves)
{
    if (!test::isVaultComputerChild())
        GTEST_SKIP() << "runs only as a computer of the sync kill tests";
    test::serveVaultComputerCommands();
}

class SyncKill : public test::SyncComputersTest {
protected:
    // A pass not killed; its length is kept as the computer's usual one.
    SyncShown timedPass(VaultComputer& computer)
    {
        QElapsedTimer clock;
        clock.start();
        const SyncShown shown = synced(computer);
        usualMs_[&computer] = std::max<qint64>(clock.elapsed(), 100);
        return shown;
    }

    // Starts a pass and kills the program somewhere in it, from at once to
    // a quarter past the computer's usual pass; whether the pass still ran
    // at the kill (its answer had not come).
    bool killDuringPass(VaultComputer& computer)
    {
        const qint64 usual = usualMs_.value(&computer, 2000);
        const qint64 delayMs = QRandomGenerator::global()->bounded(usual + usual / 4 + 1);
        computer.post(QStringLiteral("sync"));
        QThread::msleep(quint64(delayMs));
        computer.kill();
        const bool running = !computer.hasUnreadAnswer();
        std::printf("%s killed %lld ms into a %lld ms pass%s\n", computer.name().toUtf8().constData(),
                    static_cast<long long>(delayMs), static_cast<long long>(usual),
                    running ? "" : " (it had ended)");
        std::fflush(stdout);
        return running;
    }

    // The next start: the remembered session and the vault keys restored,
    // the loop ended again.
    void restart(VaultComputer& computer)
    {
        if (!computer.launch()) {
            ADD_FAILURE() << computer.name().toStdString() << " did not start again: " << computer.errors().toStdString();
            throw std::runtime_error("no restart");
        }
        EXPECT_EQ(must(computer, QStringLiteral("start")), QStringLiteral("signedIn"));
        for (const QString& authority : {pve.authorityCertificatePath(), model.authorityCertificatePath()})
            must(computer, QStringLiteral("trust ") + authority);
        must(computer, QStringLiteral("stop-loop"));
    }

    // A pass after a restart: the first may find the data session being
    // prepared again; it must complete within a few presses. A completed
    // one times the computer's passes.
    SyncShown converge(VaultComputer& computer)
    {
        SyncShown shown;
        for (int attempt = 0; attempt < 3; ++attempt) {
            QElapsedTimer clock;
            clock.start();
            shown = sync(computer);
            if (shown.phase == QStringLiteral("synced")) {
                if (shown.uploaded + shown.downloaded > 0)
                    usualMs_[&computer] = std::max<qint64>(clock.elapsed(), 100);
                return shown;
            }
            std::printf("  %s: pass %d after the restart: %s %s\n", computer.name().toUtf8().constData(), attempt,
                        shown.phase.toUtf8().constData(), shown.text.toUtf8().constData());
        }
        ADD_FAILURE() << computer.name().toStdString() << " does not complete a pass: " << shown << "\n"
                      << computer.errors().toStdString();
        return shown;
    }

    // Both computers hold exactly `expected` (name -> secret), each server
    // once and under one ID on both.
    void expectConverged(VaultComputer& a, VaultComputer& b)
    {
        QHash<QString, QString> idOnA;
        for (VaultComputer* each : {&a, &b}) {
            SCOPED_TRACE(each->name().toStdString());
            const QJsonArray listed = serverList(*each);
            QSet<QString> names;
            QSet<QString> ids;
            for (const QJsonValue& value : listed) {
                const QJsonObject server = value.toObject();
                const QString name = server.value(QStringLiteral("name")).toString();
                const QString id = server.value(QStringLiteral("id")).toString();
                EXPECT_FALSE(names.contains(name)) << "doubled: " << name.toStdString();
                EXPECT_FALSE(ids.contains(id)) << "an ID twice: " << id.toStdString();
                names.insert(name);
                ids.insert(id);
                if (each == &a)
                    idOnA.insert(name, id);
                else
                    EXPECT_EQ(id, idOnA.value(name)) << name.toStdString() << " has another ID on B";
            }
            EXPECT_EQ(listed.size(), expected_.size()) << "servers lost or added";
            for (auto it = expected_.cbegin(); it != expected_.cend(); ++it) {
                EXPECT_TRUE(names.contains(it.key())) << "lost: " << it.key().toStdString();
                if (names.contains(it.key())) {
                    EXPECT_EQ(must(*each, QStringLiteral("secret ") + it.key() + u' ' + it.value()),
                              QStringLiteral("same"))
                        << it.key().toStdString();
                }
            }
        }
    }

    // A's servers and their secrets as the test keeps them.
    QHash<QString, QString> expected_;
    QHash<const VaultComputer*, qint64> usualMs_;
};

TEST_F(SyncKill, AComputerKilledDuringItsPassesConvergesWithNoServerLostOrDoubled)
{
    VaultComputer& a = computer(QStringLiteral("A"));
    VaultComputer& b = computer(QStringLiteral("B"));
    unlockPair(a, b);

    constexpr int servers = 16;
    for (int i = 0; i < servers; ++i) {
        const QString name = QStringLiteral("host-%1").arg(i, 2, 10, QChar(u'0'));
        const QString secret = QStringLiteral("secret-%1-0").arg(i);
        if (i % 4 == 3) {
            must(a, QStringLiteral("add-pve-token ") + name + u' ' + pveAt() + u' ' + QString::fromLatin1(tokenID) + u' '
                        + secret);
        } else {
            must(a, QStringLiteral("add-linux ") + name + QStringLiteral(" 127.0.0.1 ") + QString::number(sshd->port())
                        + QStringLiteral(" user") + QString::number(i) + u' ' + secret);
        }
        expected_.insert(name, secret);
    }
    // Untimed first passes: everything up from A, down to B.
    timedPass(a);
    timedPass(b);
    expectConverged(a, b);

    constexpr int rounds = 20;
    int killedRunning = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        // A changes three servers' secrets and renames one, so that every
        // pass has writes to make.
        for (int k = 0; k < 3; ++k) {
            const int i = (round * 5 + k * 3) % servers;
            const QString name = QStringLiteral("host-%1").arg(i, 2, 10, QChar(u'0'));
            const QString secret = QStringLiteral("secret-%1-%2").arg(i).arg(round);
            must(a, QStringLiteral("edit-server ") + name + QStringLiteral(" password ") + secret);
            expected_[name] = secret;
        }
        // Odd rounds kill A while it uploads, even rounds B while it
        // applies what came down.
        VaultComputer& killed = round % 2 == 1 ? a : b;
        if (&killed == &b)
            converge(a);
        killedRunning += killDuringPass(killed);
        restart(killed);
        converge(killed);
        // The other one takes what the converged pass sent.
        converge(&killed == &a ? b : a);
        if (&killed == &a)
            converge(a);
        expectConverged(a, b);
        if (HasFailure())
            break;
    }
    EXPECT_GT(killedRunning, 0) << "no kill met a running pass";
}

} // namespace
} // namespace tw
