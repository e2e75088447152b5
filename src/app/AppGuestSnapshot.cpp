#include "app/AppGuestSnapshot.h"

#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "ai/conversations/AIConversationLegacyFile.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/reads/AIDataRedactor.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "cloud/DesktopAccountLifecycleError.h"
#include "foundation/Error.h"
#include "foundation/SettingsStore.h"
#include "foundation/StoppableSleep.h"
#include "inventory/ServerDirectoryStore.h"
#include "sync/guest/DesktopCloudRepositoryAdapter.h"

#include <chrono>
#include <utility>

namespace tw {

DesktopCloudDataCoordinator::Guest makeAppGuestSnapshot(AppGuestSnapshotSources sources)
{
    return [sources = std::move(sources)](std::stop_token stop) -> QCoro::Task<DesktopCloudGuestSnapshot> {
        namespace adapter = DesktopCloudRepositoryAdapter;
        const auto* legacy = dynamic_cast<const FileAIConversationPersistence*>(sources.legacy.get());
        if (!legacy || sources.workspace->access() != DesktopAccountStorageAccess::suspended
            || !sources.workspace->scope().isGuest())
            throw DesktopAccountLifecycleError(DesktopAccountLifecycleError::Case::invalidScope);

        // The workspace is suspended, so nothing adds to the directory's
        // saves meanwhile; a writer that does not finish within a few
        // seconds is not waited for longer (the value read is then the one
        // stored before its last change).
        if (sources.directory) {
            using namespace std::chrono_literals;
            for (int turn = 0; turn < 300 && sources.directory->hasPendingWrites(); ++turn) {
                co_await sleepUnlessStopped(10ms, stop);
                if (stop.stop_requested())
                    throw CancellationError();
            }
        }
        if (sources.workspace->access() != DesktopAccountStorageAccess::suspended
            || !sources.workspace->scope().isGuest())
            throw DesktopAccountLifecycleError(DesktopAccountLifecycleError::Case::invalidScope);

        // The catalog's owners (its loader's failure passes on).
        QHash<AIAssetID, QUuid> connections;
        // The snapshot is held here: its entries are a reference into it.
        const AIDeviceCatalogSnapshot catalog = sources.catalog->snapshot();
        for (const AIDeviceCatalogEntry& entry : catalog.entries())
            connections.insert(entry.assetID(), entry.ownerServerID);
        // The earlier chat store runs no turns of its own; the assistant's
        // running conversation stays on this computer.
        QSet<QUuid> active;
        if (const std::optional<QUuid>& running = sources.assistant->activeSessionID())
            active.insert(*running);
        if (stop.stop_requested())
            throw CancellationError();

        adapter::Input input;
        input.profiles = adapter::savedData(adapter::profilesKey, *sources.defaults);
        input.legacyModel = adapter::savedData(adapter::legacyModelKey, *sources.defaults);
        input.servers = adapter::savedData(adapter::serversKey, *sources.defaults);
        input.rdp = adapter::savedData(adapter::rdpKey, *sources.defaults);
        input.operations = sources.operationsFile;
        input.legacy = legacy->filePath();
        input.resourceConnections = std::move(connections);
        input.activeSessionIDs = std::move(active);
        // No literal secrets: only the redactor's fixed rules act.
        input.redactor = AIDataRedactor();
        input.cancellationCheck = [stop] {
            if (stop.stop_requested())
                throw CancellationError();
        };

        // On the worker pool; the stop ends it between records.
        QCoro::Task<DesktopCloudGuestSnapshot> computing = adapter::snapshot(std::move(input), stop);
        DesktopCloudGuestSnapshot snapshot = co_await std::move(computing);
        if (stop.stop_requested())
            throw CancellationError();
        co_return snapshot;
    };
}

} // namespace tw
