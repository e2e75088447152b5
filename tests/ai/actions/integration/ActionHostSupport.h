#pragma once

// A repository world whose Linux host is a real SSH server on loopback (its
// approved key and stored login in an in-memory keyring), and the executor
// with the program's runner functions over a session pool of its own (reads
// and actions share the host's login, as in the program). The status read runs the state-reading
// tool's own command for a unit or a container, "uname -s" for a host; before
// a command it runs on the command's own channel, as in the program.

#include "ai/actions/repository/ActionTestSupport.h"

#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionRunners.h"
#include "ai/actions/AIRememberedElevation.h"
#include "ai/reads/AIRemoteReadCommand.h"
#include "ai/reads/AISSHCommandRunner.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHConnectGate.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"

#include <gtest/gtest.h>

namespace tw::test {

struct HostWorld {
    ActionWorld world;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SettingsStore> settings = makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    std::shared_ptr<DesktopSSHHostKeyStore> pins =
        std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets);
    DesktopSSHHostTrust trust{pins, DesktopSSHHostTrust::sshProbe()};
    ManagedServer server;
    std::shared_ptr<SSHSessionPool> pool = std::make_shared<SSHSessionPool>();
    std::shared_ptr<AISSHCommandRunner> runner;
    AIRememberedElevationStore elevation;
    std::unique_ptr<AIActionExecutor> executor;
    // The status read the executor uses, for a proposal's precheck.
    AIActionExecutor::Read readState;
    // Reads made on the command's channel, and a change a test makes to
    // their result (the state as the check before the command sees it).
    int gateReads = 0;
    std::function<void(AIDeviceReadResult&)> onGateRead;

    // The state-reading tool's own command for a unit or container; the
    // kernel name for a host.
    static QString stateCommand(const AIActionProposal& proposal)
    {
        const AIRemoteReadTargetKind kind = proposal.action == AIAction::restartSystemdService
            ? AIRemoteReadTargetKind::systemdUnit
            : proposal.action == AIAction::restartDockerContainer ? AIRemoteReadTargetKind::dockerContainer
                                                                    : AIRemoteReadTargetKind::linuxHost;
        if (kind == AIRemoteReadTargetKind::linuxHost)
            return QStringLiteral("uname -s");
        return remoteReadCommand(precheckTool(proposal.action), {kind, proposal.target.stableID(), proposal.targetName})
            .value_or(QStringLiteral("false"));
    }

    // `adjust` may change the executor's collaborators before it is made.
    HostWorld(const QString& hostName, int port, const QString& username, const QString& password,
              const std::function<void(AIActionExecutor::Collaborators&)>& adjust = {})
    {
        setHostKeyPinLookup(hostKeyPinLookup(pins));
        server.id = world.owner;
        server.name = QStringLiteral("web-01");
        server.kind = ServerKind::linux;
        server.host = hostName;
        server.port = port;
        server.username = username;
        const auto challenge = waitFor(trust.evaluateHostKey(hostName, port));
        if (challenge)
            waitFor(trust.approve(*challenge, false, std::nullopt));
        KeychainManager::SSHCredentialInfo stored{hostName, port, username, password,
                                                  std::nullopt, Date::now()};
        waitFor(keychain.saveSSHCredential(stored, uuidText(server.id)));
        runner = std::make_shared<AISSHCommandRunner>(
            [this](const QUuid& id) -> std::optional<ManagedServer> {
                return id == server.id ? std::optional(server) : std::nullopt;
            },
            [this](ManagedServer record, std::stop_token stop) {
                return trustedSSHCredential(std::move(record), false, trust, keychain, stop);
            },
            pool);

        AIActionExecutor::Collaborators c;
        c.server = [this](const QUuid& id) -> std::optional<AIDeviceOwner> {
            return id == server.id ? std::optional(AIDeviceOwner::fromServer(server)) : std::nullopt;
        };
        c.read = [this](AIActionProposal proposal, AIReadGrant, double seconds,
                        std::stop_token stop) -> QCoro::Task<AIDeviceReadResult> {
            QCoro::Task<AIRemoteReadOutput> reading =
                runner->readRemote(stateCommand(proposal), AIDeviceOwner::fromServer(server), seconds, 24576, stop);
            const AIRemoteReadOutput output = co_await std::move(reading);
            AIDeviceReadResult result;
            result.assetID = proposal.target;
            result.source = AIReadSource::ssh;
            result.collection = AIReadCollection::observed;
            result.payload = AIJSONValue::string(output.output);
            co_return result;
        };
        readState = c.read;
        // The program's way: the same read on the command's own channel,
        // in the same remote invocation, checked before the command starts.
        c.prepareRead = [this](const AIActionProposal& proposal, const AIReadGrant&) {
            AIActionExecutor::PreparedRead prepared;
            prepared.command = stateCommand(proposal);
            prepared.maxBytes = 24576;
            prepared.result = [this, proposal](const AIRemoteReadOutput& output) {
                ++gateReads;
                AIDeviceReadResult result;
                result.assetID = proposal.target;
                result.source = AIReadSource::ssh;
                result.collection = AIReadCollection::observed;
                result.payload = AIJSONValue::string(output.output);
                if (onGateRead)
                    onGateRead(result);
                return result;
            };
            return prepared;
        };
        c.remote = actionRemote(runner);
        c.elevatedRemote = elevatedActionRemote(runner);
        c.now = [this] { return world.now; };
        if (adjust)
            adjust(c);
        executor = std::make_unique<AIActionExecutor>(*world.repository, elevation, std::move(c));
    }
    ~HostWorld() { setHostKeyPinLookup({}); }

    AIActionProposal needingElevation(const QString& command)
    {
        const AIActionProposal p = world.command(command);
        const AIActionReceipt receipt = waitFor(executor->execute(world.repository->approveProposal(world.registered(p))));
        EXPECT_EQ(receipt.state, AIActionState::requiresLocalElevation) << receipt.errorOutput.value_or(QString()).toStdString();
        return p;
    }

    AIActionReceipt elevated(const AIActionProposal& p, std::optional<QString> password, bool remember)
    {
        return waitFor(executor->execute(world.repository->approveElevatedProposal(p), std::move(password), remember));
    }
};


} // namespace tw::test
