// The services page against the systemd peer: the real systemd service
// behind the workspace store and the monitoring coordinator, driven through
// the page, its inspector and the journal sheet. Stopping a unit needs root
// on the peer, so the action goes through the consent and sudo.

#include "foundation/Async.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxElevationConsent.h"
#include "linux/LinuxProcessService.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxSystemdService.h"
#include "linux/LinuxUnavailableServices.h"
#include "linux/views/LinuxServiceInspectorView.h"
#include "linux/views/LinuxServiceLogsView.h"
#include "linux/views/LinuxServicesView.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"
#include "support/SystemdPeerFixture.h"
#include "support/TestSupport.h"

#include "linux/views/LinuxViewTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

QMessageBox* openQuestion()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    return nullptr;
}

// The page's stores over the peer: the real systemd service (with a consent
// that answers yes and counts the questions), the workspace store, and a
// coordinator whose connections log in as the peer's admin user.
struct PeerPageStores {
    explicit PeerPageStores(SystemdPeerFixture& peer)
        : settings(makeTemporarySettings()),
          directory(*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }),
          broker([](ManagedServer, std::stop_token) -> QCoro::Task<SSHCredentialInfo> { co_return SSHCredentialInfo{}; }),
          executor(std::make_shared<NativeLinuxCommandExecutor>(sessions)),
          workspace({.processService = std::make_shared<LinuxProcessService>(executor),
                     .systemdService = std::make_shared<LinuxSystemdService>(executor, consentHandle()),
                     .fileService = std::make_shared<UnavailableLinuxFileService>(),
                     .fileDefaults = makeTemporarySettings()}),
          targets(workspace),
          connection{{peer.host(), peer.port()}, peer.adminUser(), peer.adminPassword(), peer.hostKey()}
    {
        consent.setPrompt([this](LinuxCommandConnection, QString) -> QCoro::Task<bool> {
            ++consentQuestions;
            co_return true;
        });
        server.id = QUuid::createUuid();
        server.name = QStringLiteral("systemd-peer");
        server.kind = ServerKind::linux;
        server.host = peer.host();
        server.port = peer.port();
        server.username = peer.adminUser();
        directory.updateServer(server);
        LinuxMonitoringCoordinator::Collaborators collaborators;
        collaborators.broker = &broker;
        collaborators.directory = &directory;
        collaborators.targets = &targets;
        // A copy: the task's promise moves from a plain lvalue handed to
        // co_return, which would empty the member after the first call.
        collaborators.connectionProvider = [this](ManagedServer, std::stop_token) -> QCoro::Task<LinuxCommandConnection> {
            co_return LinuxCommandConnection(connection);
        };
        coordinator = std::make_unique<LinuxMonitoringCoordinator>(std::move(collaborators));
    }
    ~PeerPageStores()
    {
        sessions->closeAll();
        directory.flushWrites();
    }

    std::shared_ptr<LinuxElevationConsenting> consentHandle()
    {
        return std::shared_ptr<LinuxElevationConsenting>(&consent, [](LinuxElevationConsenting*) {});
    }

    std::optional<LinuxServiceUnit> listed(const QString& name) const
    {
        for (const LinuxServiceUnit& unit : workspace.serviceStore().services().value(server.id))
            if (unit.name == name)
                return unit;
        return std::nullopt;
    }

    std::shared_ptr<SettingsStore> settings;
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory;
    LinuxCredentialBroker broker;
    LinuxElevationConsent consent;
    int consentQuestions = 0;
    std::shared_ptr<SSHSessionPool> sessions = std::make_shared<SSHSessionPool>();
    std::shared_ptr<LinuxCommandExecuting> executor;
    LinuxServerWorkspaceStore workspace;
    ForwardingTargets targets;
    LinuxCommandConnection connection;
    std::unique_ptr<LinuxMonitoringCoordinator> coordinator;
    ManagedServer server;
};

TEST(ServicesPageOverSystemdPeer, ListsOpensStopsStartsAndShowsTheJournal)
{
    if (const std::string missing = SystemdPeerFixture::sharedMissingReason(); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    SystemdPeerFixture* peer = SystemdPeerFixture::shared();
    const QString host = peer->host();
    const int port = peer->port();
    const QString key = peer->hostKey();
    setHostKeyPinLookup([host, port, key](const QString& h, qint64 p) -> std::optional<QString> {
        if (h == host && p == port)
            return key;
        return std::nullopt;
    });
    const QString unit = QStringLiteral("tw-sleep.service");
    peer->runAsRoot(QStringLiteral("systemctl start tw-sleep.service"));

    PeerPageStores stores(*peer);
    {
        LinuxServicesView page(stores.server, stores.workspace, *stores.coordinator);
        page.resize(1200, 720);
        page.show();

        // The page's refresh lists the peer's units, the running sleeper
        // among them.
        page.refresh();
        ASSERT_TRUE(waitUntil([&] { return stores.listed(unit).has_value(); }, 30000));
        page.flushUpdates();
        EXPECT_EQ(linuxServiceRuntimeState(*stores.listed(unit)), LinuxServiceRuntimeState::running);
        EXPECT_TRUE(stores.listed(QStringLiteral("ssh.service")).has_value());
        page.setSearchText(QStringLiteral("tw-sleep"));
        ASSERT_EQ(page.visibleServices().size(), 1);

        // Opening the row selects it for the inspector, which reads the
        // unit's detail from the host.
        page.openRows({unit});
        EXPECT_EQ(stores.workspace.inspectorStore().inspectorSelection(stores.server.id),
                  LinuxInspectorSelection::service(stores.server.id, unit));
        {
            LinuxServiceInspectorView inspector(stores.server, unit, stores.workspace, *stores.coordinator);
            inspector.resize(320, 760);
            inspector.show();
            ASSERT_TRUE(waitUntil([&] { return !inspector.isBusy() && inspector.shownUnit()
                                            && inspector.shownUnit()->mainPID.has_value(); }, 30000));
            EXPECT_TRUE(inspector.stopButton()->isEnabled());
            EXPECT_FALSE(inspector.startButton()->isEnabled());
        }

        // Stop asks first; after the confirmation it runs (through sudo, the
        // consent asked once) and the refreshed list shows the unit stopped.
        page.request(LinuxServiceAction::stop, *stores.listed(unit));
        QMessageBox* question = openQuestion();
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(question->text(), QStringLiteral("停止 tw-sleep.service？"));
        question->findChild<QAbstractButton*>(QStringLiteral("confirmAction"))->click();
        ASSERT_TRUE(waitUntil([&] {
            const std::optional<LinuxServiceUnit> now = stores.listed(unit);
            return now && linuxServiceRuntimeState(*now) == LinuxServiceRuntimeState::stopped;
        }, 30000)) << (page.actionError() ? page.actionError()->toStdString() : std::string("no error"));
        EXPECT_FALSE(page.actionError());
        EXPECT_EQ(peer->runAsRoot(QStringLiteral("systemctl is-active tw-sleep.service")).trimmed(),
                  QStringLiteral("inactive"));
        EXPECT_EQ(stores.consentQuestions, 1);

        // Start runs without a question and brings it back (once the stop
        // has finished its follow-up reads).
        ASSERT_TRUE(
            waitUntil([&] { return stores.workspace.serviceStore().performingServiceActions().isEmpty(); }, 30000));
        page.request(LinuxServiceAction::start, *stores.listed(unit));
        EXPECT_FALSE(page.pendingAction());
        ASSERT_TRUE(waitUntil([&] {
            const std::optional<LinuxServiceUnit> now = stores.listed(unit);
            return now && linuxServiceRuntimeState(*now) == LinuxServiceRuntimeState::running;
        }, 30000)) << (page.actionError() ? page.actionError()->toStdString() : std::string("no error"));
        EXPECT_EQ(stores.consentQuestions, 1) << "the consent is kept for the run";
    }

    // The journal sheet reads the unit's lines, the stop and start among them.
    LinuxServiceLogsView journal(stores.server, unit, stores.workspace, *stores.coordinator);
    journal.resize(920, 620);
    journal.show();
    ASSERT_TRUE(waitUntil([&] { return journal.content().kind != ServiceJournalContent::Kind::empty
                                    && !journal.visibleLines().isEmpty(); }, 30000));
    EXPECT_EQ(journal.content().kind, ServiceJournalContent::Kind::lines);
    journal.setSearchText(QStringLiteral("Stopped"));
    EXPECT_FALSE(journal.visibleLines().isEmpty());
    setHostKeyPinLookup({});
}

} // namespace
} // namespace tw::test
