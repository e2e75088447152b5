#pragma once

// The cluster the Proxmox benchmarks measure: the fake Proxmox VE server on
// loopback with a generated cluster of 8 nodes and 2,000 guests (1,600 of
// them running; rrddata answers of Proxmox VE's size), and the
// application's stores over temporary files, signed in with a saved token.

#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "runtime/ServerRuntimeStore.h"
#include "support/FakePVEServer.h"

#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace tw {

struct PVEBenchCluster {
    test::FakePVEServer fake;
    QTemporaryDir folder;
    std::shared_ptr<SettingsStore> settings;
    std::unique_ptr<PVECertificateTrustStore> pins;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::unique_ptr<PVECredentialRevisionStore> revisions;
    std::unique_ptr<KeychainManager> keychain;
    ServerRuntimeStore runtime;
    std::unique_ptr<ServerDirectoryStore> directory;
    std::unique_ptr<PVECredentialBroker> broker;
    std::unique_ptr<PVEClusterStore> store;
    ManagedServer server;

    // False (with the reason printed) when the fake server cannot start.
    bool start()
    {
        if (auto failure = fake.start()) {
            std::fprintf(stderr, "fake Proxmox VE server: %s\n", qPrintable(*failure));
            return false;
        }
        const char* tokenID = "root@pam!bench";
        const char* secret = "bench-secret";
        fake.setControl({{"tokens", {{tokenID, secret}}},
                         {"certificate", "primary"},
                         {"cluster", {{"nodes", 8}, {"guests", 2000}, {"running", 0.8}}}});
        settings = std::make_shared<SettingsStore>(folder.filePath("defaults.json"));
        pins = std::make_unique<PVECertificateTrustStore>(*settings);
        pins->pin(fake.primaryFingerprint(), fake.authority());
        revisions = std::make_unique<PVECredentialRevisionStore>(*settings);
        keychain = std::make_unique<KeychainManager>(secrets, *revisions);
        directory = std::make_unique<ServerDirectoryStore>(
            *settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; });
        ServerDirectoryStore* dir = directory.get();
        broker = std::make_unique<PVECredentialBroker>(*keychain, *pins,
                                                       [dir](const ManagedServer& s) { return dir->isCurrent(s); });
        store = std::make_unique<PVEClusterStore>(*broker, *pins, directory.get(), nullptr,
                                                  folder.filePath("pve-rrd-history-v1.json"));
        server = addServer(fake.port(), QStringLiteral("bench"));
        return true;
    }

    // Another saved server for the same cluster, reached at `port` of the
    // loopback address (a proxy in front of the fake), signed in likewise.
    ManagedServer addServer(int port, const QString& name)
    {
        ManagedServer added;
        added.id = makeUuid();
        added.name = name;
        added.kind = ServerKind::pve;
        added.host = fake.host();
        added.port = port;
        added.username = QStringLiteral("root@pam");
        added.allowInsecureTLS = true;
        pins->pin(fake.primaryFingerprint(), QStringLiteral("https://%1:%2").arg(fake.host()).arg(port));
        directory->updateServer(added);
        waitFor(store->saveToken(QStringLiteral("root@pam!bench"), QStringLiteral("bench-secret"), added));
        return added;
    }
};

} // namespace tw
