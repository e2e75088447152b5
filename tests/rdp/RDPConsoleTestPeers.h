#pragma once

// What the console model and view tests run against: a saved desktop in a
// directory over temporary settings, the RDP credential store on the
// in-memory keyring, fake engine backends (one per attempt) and a teardown
// queue that is drained when the peers go.

#include "rdp/FakeRDPBackend.h"

#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/RDPCredentialStore.h"
#include "rdp/RDPDesktopConsoleModel.h"
#include "support/TestSupport.h"

#include <QCoreApplication>

namespace tw::test {

struct RDPConsoleTestPeers {
    std::shared_ptr<SettingsStore> settings = makeTemporarySettings();
    ServerDirectoryStore directory{*settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    RDPCredentialStore credentials{secrets};
    std::shared_ptr<FakeRDPBackend::Shared> shared = std::make_shared<FakeRDPBackend::Shared>();
    std::vector<std::shared_ptr<FakeRDPBackend>> backends;
    std::shared_ptr<RDPBackendTeardownQueue> teardown = std::make_shared<RDPBackendTeardownQueue>();
    ManagedRDPConnection connection;

    RDPConsoleTestPeers()
    {
        connection.id = QUuid::createUuid();
        connection.displayName = "Office PC";
        connection.host = "desk.example";
        connection.port = 3390;
        connection.username = "ada";
        connection.initialResolution = {1280, 800};
        directory.upsertRDPConnection(connection);
    }
    // The owner of the console lets go of it first.
    ~RDPConsoleTestPeers() { teardown->waitUntilIdle(); }

    // Services over fake backends (no picture surfaces unless given).
    RDPConsoleServices services(std::shared_ptr<RDPTextureSurfaceFactory> surfaces = nullptr)
    {
        RDPConsoleServices s;
        s.backendFactory = [this] {
            auto backend = std::make_shared<FakeRDPBackend>(shared);
            backends.push_back(backend);
            return backend;
        };
        s.teardownQueue = teardown;
        s.surfaceFactory = std::move(surfaces);
        s.clock = [] { return 10.0; };
        return s;
    }
    void saveCredential(const QString& username, const QString& password)
    {
        waitFor(credentials.saveCredential(RDPSavedCredential::make(username, password, std::nullopt), connection.id));
    }
    // Reports an event from an engine thread and lets the UI thread apply it.
    void report(const RDPBackendEvent& event)
    {
        backends.back()->reportFromEngineThread(event);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
};

} // namespace tw::test
