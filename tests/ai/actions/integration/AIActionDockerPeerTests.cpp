// A container restart on the Docker peer (Debian's dockerd on loopback,
// support/DockerPeerFixture) through the executor and the program's runner:
// the login user without the socket is refused (the record asks for
// elevation, nothing restarted); with the socket the container restarts
// and the re-read confirms it runs.

#include "ai/actions/integration/ActionHostSupport.h"

#include "foundation/AppLanguage.h"
#include "support/DockerPeerFixture.h"
#include "support/SshdFixture.h"

#include <QProcess>

#include <gtest/gtest.h>

using namespace tw;
using namespace tw::test;

namespace {

QString primaryGroupOf(const QString& user)
{
    QProcess id;
    id.start(QStringLiteral("id"), {QStringLiteral("-gn"), user});
    id.waitForFinished();
    return QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed();
}

TEST(AIActionDockerPeer, AContainerRestartIsRefusedWithoutTheSocketAndVerifiedWithIt)
{
    if (const std::string missing = DockerPeerFixture::sharedSshdMissingReason(); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    DockerPeerFixture& docker = *DockerPeerFixture::shared();
    SshdFixture& sshd = *DockerPeerFixture::sharedSshd();
    setAppLanguage(QStringLiteral("zh-Hans"));
    HostWorld s(sshd.host(), sshd.port(), sshd.username(), sshd.password());
    ActionWorld& w = s.world;
    const QString id = docker.containerID(QStringLiteral("tw-run"));
    const auto startedAt = [&] {
        return docker.docker({QStringLiteral("inspect"), QStringLiteral("-f"), QStringLiteral("{{.State.StartedAt}}"), id})
            .trimmed();
    };
    const QString before = startedAt();
    const AIDeviceCatalogEntry container =
        catalogEntry(AIAssetKind::dockerContainer, QStringLiteral("docker:%1:%2").arg(w.ownerText(), id),
                     QStringLiteral("tw-run"), w.owner, QStringLiteral("web-01"), QStringLiteral("c1"),
                     w.host.assetID());
    w.entries.append(container);
    const auto proposal = [&] {
        AIActionProposal p = w.proposal(AIAction::restartDockerContainer, container);
        p.precheck = waitFor(s.readState(p, w.grant, 5, {}));
        w.repository->registerProposal(p, w.grant, container);
        return p;
    };

    // Without the socket the Docker client refuses the ordinary user: the
    // record asks for elevation and the container did not restart.
    docker.revokeSocketAccess();
    const AIActionProposal refused = proposal();
    const AIActionReceipt elevation = waitFor(s.executor->execute(w.repository->approveProposal(refused)));
    EXPECT_EQ(elevation.state, AIActionState::requiresLocalElevation) << elevation.detail.toStdString();
    EXPECT_EQ(startedAt(), before);

    docker.grantSocketAccess(primaryGroupOf(sshd.username()));
    const AIActionProposal p = proposal();
    const AIActionReceipt verified = waitFor(s.executor->execute(w.repository->approveProposal(p)));
    EXPECT_EQ(verified.state, AIActionState::verified) << verified.detail.toStdString();
    ASSERT_TRUE(verified.verification);
    EXPECT_TRUE(AIActionExecutor::targetIsRunning(verified.verification->payload, AIAction::restartDockerContainer));
    EXPECT_NE(startedAt(), before);
}

} // namespace
