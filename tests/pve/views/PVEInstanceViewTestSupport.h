/*
 * Lets the guest views run in tests against real stores with no server behind them. A test builds
 * one PVEViewStores, hands its context and a recording launcher to a view, acts on the view and
 * then reads from the launcher what was asked for. The launcher answers nothing by itself, so a
 * test plays the editor's part by calling the callbacks kept in the request. Requests to the
 * cluster fail, so tests see the views as they are without loaded data.
 */
#pragma once

// The stores behind the guest views in tests: a directory, a cluster store
// (over a private keyring, pins and history file) and a window opener and
// RDP editor that record what the views asked of them.

#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "pve/views/PVEInstanceDetailContent.h"
#include "pve/views/PVERDPEditorPresenting.h"
#include "pve/RemoteDesktopWindowRoute.h"
#include "runtime/ServerRuntimeStore.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace tw::test {

class RecordingGuestLauncher final : public RemoteDesktopWindowOpening, public PVERDPEditorPresenting {
public:
    class Editor final : public PVERDPEditorHandle {
    public:
        void setAddressCandidates(std::vector<PVEGuestAddressCandidate> list) override { candidates = std::move(list); }
        std::vector<PVEGuestAddressCandidate> candidates;
    };

    void openRemoteDesktopWindow(const RemoteDesktopWindowRoute& route) override { windows.push_back(route); }
    std::shared_ptr<PVERDPEditorHandle> editRDPConnection(QWidget*, PVERDPEditorRequest request) override
    {
        editor = std::make_shared<Editor>();
        // The candidates are copied before the next line moves the request away; after the move
        // the request's own list could no longer be relied on.
        editor->candidates = request.addressCandidates;
        requests.push_back(std::move(request));
        return editor;
    }

    std::vector<RemoteDesktopWindowRoute> windows;
    std::vector<PVERDPEditorRequest> requests;
    std::shared_ptr<Editor> editor;
};

// The members are built from one another, so their order is the order of construction: settings
// before the stores that use it, directory before store. A member moved up could be handed
// something not yet built.
struct PVEViewStores {
    PVEViewStores()
    {
        cluster.id = QUuid::createUuid();
        cluster.name = QStringLiteral("lab");
        cluster.kind = ServerKind::pve;
        cluster.host = QStringLiteral("127.0.0.1");
        cluster.port = 1;  // nothing listens: every request fails
        cluster.username = QStringLiteral("root@pam");
        cluster.allowInsecureTLS = true;
        directory.updateServer(cluster);
    }

    PVEInstanceViewContext context(RecordingGuestLauncher* launcher)
    {
        return {directory, store, launcher, launcher};
    }

    static PVEInstanceSummary guest(PVEGuestKind kind = PVEGuestKind::qemu, qint64 vmid = 100,
                                    QString node = QStringLiteral("pve1"))
    {
        PVEInstanceSummary summary;
        summary.kind = kind;
        summary.vmid = vmid;
        // Derived from the two arguments, as in "qemu/100", so id, kind and VMID agree.
        summary.id = pveGuestKindRawValue(kind) + QLatin1Char('/') + QString::number(vmid);
        summary.name = QStringLiteral("web");
        summary.node = std::move(node);
        summary.status = QStringLiteral("running");
        return summary;
    }

    std::shared_ptr<SettingsStore> settings = makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory{*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
    // The lambda keeps this and asks the directory at the time of the call, so the struct must
    // stay at its address.
    PVECredentialBroker broker{keychain, pins, [this](const ManagedServer& s) { return directory.isCurrent(s); }};
    QTemporaryDir dataFolder;
    PVEClusterStore store{broker, pins, &directory, nullptr,
                          dataFolder.filePath(QStringLiteral("monitoring/pve-rrd-history-v1.json"))};
    ManagedServer cluster;
};

} // namespace tw::test
