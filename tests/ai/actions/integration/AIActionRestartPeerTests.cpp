// Restarts on a real systemd host (systemd-nspawn, support/SystemdPeerFixture)
// through the executor and the program's runner: the login user may not
// restart units itself (the record asks for elevation), sudo with its
// password restarts and the re-reads confirm the unit runs; a unit that
// needs a moment to come up is still confirmed within the budget; a unit
// that fails to start is reported failed; an elevated restart without a
// password never waits on a sudo prompt.

#include "ai/actions/integration/ActionHostSupport.h"

#include "foundation/AppLanguage.h"
#include "support/SystemdPeerFixture.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace tw;
using namespace tw::test;

namespace {

#define TW_REQUIRE_SYSTEMD_PEER()                                                    \
    if (const std::string missing = SystemdPeerFixture::sharedMissingReason();       \
        !missing.empty())                                                            \
        TW_SKIP_MISSING_PEER(missing);                                               \
    SystemdPeerFixture& peer = *SystemdPeerFixture::shared()

struct PeerWorld {
    HostWorld s;

    explicit PeerWorld(SystemdPeerFixture& peer)
        : s(peer.host(), peer.port(), peer.adminUser(), peer.adminPassword())
    {
        setAppLanguage(QStringLiteral("zh-Hans"));
    }

    // A restart proposal of a unit of the host, with the unit's state read
    // just before, as the gateway takes it.
    AIActionProposal restartOf(const QString& unitName)
    {
        ActionWorld& w = s.world;
        const AIDeviceCatalogEntry unit =
            catalogEntry(AIAssetKind::systemdUnit, QStringLiteral("linux:%1:%2").arg(w.ownerText(), unitName), unitName,
                         w.owner, QStringLiteral("web-01"), QStringLiteral("c1"), w.host.assetID());
        w.entries.append(unit);
        w.unit = unit;
        AIActionProposal p = w.proposal(AIAction::restartSystemdService, unit);
        p.precheck = waitFor(s.readState(p, w.grant, 5, {}));
        return w.registered(p);
    }

    AIActionReceipt approve(const AIActionProposal& p)
    {
        return waitFor(s.executor->execute(s.world.repository->approveProposal(p)));
    }
    AIActionReceipt elevate(const AIActionProposal& p, std::optional<QString> password)
    {
        return waitFor(s.executor->execute(s.world.repository->approveElevatedProposal(p), std::move(password)));
    }
};

QString mainPID(SystemdPeerFixture& peer, const QString& unit)
{
    return peer.runAsRoot(QStringLiteral("systemctl show -p MainPID --value ") + unit).trimmed();
}

TEST(AIActionRestartPeer, ARealRestartAsksForElevationThenIsVerified)
{
    TW_REQUIRE_SYSTEMD_PEER();
    PeerWorld w(peer);
    const QString before = mainPID(peer, QStringLiteral("tw-sleep.service"));

    // The login user's own rights are refused by systemd: nothing restarted.
    const AIActionProposal p = w.restartOf(QStringLiteral("tw-sleep.service"));
    const AIActionReceipt refused = w.approve(p);
    EXPECT_EQ(refused.state, AIActionState::requiresLocalElevation) << refused.detail.toStdString();
    EXPECT_EQ(mainPID(peer, QStringLiteral("tw-sleep.service")), before);

    // Elevated without a password: sudo -n answers at once, no prompt.
    QElapsedTimer clock;
    clock.start();
    const AIActionReceipt noPassword = w.elevate(p, std::nullopt);
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(noPassword.state, AIActionState::commandFailed) << noPassword.detail.toStdString();
    EXPECT_EQ(mainPID(peer, QStringLiteral("tw-sleep.service")), before);

    // With the password: restarted, and the re-read confirms it runs.
    const AIActionProposal q = w.restartOf(QStringLiteral("tw-sleep.service"));
    const AIActionReceipt qRefused = w.approve(q);
    ASSERT_EQ(qRefused.state, AIActionState::requiresLocalElevation) << qRefused.detail.toStdString();
    const AIActionReceipt verified = w.elevate(q, peer.adminPassword());
    EXPECT_EQ(verified.state, AIActionState::verified) << verified.detail.toStdString();
    ASSERT_TRUE(verified.verification);
    EXPECT_TRUE(verified.verification->payload.asString().value_or(QString()).contains(QLatin1String("ActiveState=active")));
    EXPECT_NE(mainPID(peer, QStringLiteral("tw-sleep.service")), before);
    EXPECT_EQ(w.s.world.repository->findRecord(q.id)->state, AIActionState::verified);
}

TEST(AIActionRestartPeer, ASlowStartIsConfirmedAndAFailingUnitIsReportedFailed)
{
    TW_REQUIRE_SYSTEMD_PEER();
    // A unit whose first start after the flag is removed fails and comes
    // back a second later (activating meanwhile), and one that never starts.
    peer.runAsRoot(QStringLiteral(
        "printf '%s\\n' '[Service]' "
        "'ExecStart=/bin/sh -c \"test -e /run/tw-slow-ok && exec sleep infinity; touch /run/tw-slow-ok; exit 1\"' "
        "'Restart=on-failure' 'RestartSec=1' > /etc/systemd/system/tw-slow.service; "
        "printf '%s\\n' '[Service]' 'Type=oneshot' 'ExecStart=/bin/false' > /etc/systemd/system/tw-fail.service; "
        "systemctl daemon-reload; touch /run/tw-slow-ok; systemctl start tw-slow.service; "
        // The flag goes only once the unit's shell has become its sleep, so
        // the setup's own start never fails and restarts under the test.
        "for i in $(seq 200); do p=$(systemctl show -p MainPID --value tw-slow.service); "
        "[ \"$(cat /proc/$p/comm 2>/dev/null)\" = sleep ] && break; sleep 0.05; done; "
        "rm -f /run/tw-slow-ok"));
    PeerWorld w(peer);

    const AIActionProposal slow = w.restartOf(QStringLiteral("tw-slow.service"));
    const AIActionReceipt slowRefused = w.approve(slow);
    ASSERT_EQ(slowRefused.state, AIActionState::requiresLocalElevation) << slowRefused.detail.toStdString();
    const AIActionReceipt verified = w.elevate(slow, peer.adminPassword());
    EXPECT_EQ(verified.state, AIActionState::verified) << verified.detail.toStdString();

    const AIActionProposal failing = w.restartOf(QStringLiteral("tw-fail.service"));
    const AIActionReceipt failingRefused = w.approve(failing);
    ASSERT_EQ(failingRefused.state, AIActionState::requiresLocalElevation) << failingRefused.detail.toStdString();
    const AIActionReceipt failed = w.elevate(failing, peer.adminPassword());
    EXPECT_EQ(failed.state, AIActionState::commandFailed);
    EXPECT_EQ(failed.detail, QStringLiteral("重启命令失败（退出码 1），没有自动重试。"));
}

} // namespace
