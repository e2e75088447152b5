#pragma once

// The guest-data snapshot as the program hands it to the personal account
// store for the data preview's content comparison: it gathers, on the UI
// thread, the four settings values, the two history files' paths, the
// device catalog's owners, the running conversation and a redactor without
// literal secrets, and runs the snapshot over that copy on a worker; the
// server directory's pending saves are let land first, so the settings
// value read is the directory the user sees. Only
// while the local workspace is suspended in the guest scope and the earlier
// chat history is a file (DesktopAccountLifecycleError invalidScope
// otherwise); a stop of the token cancels the snapshot and ends the wait
// with CancellationError, also when it arrives just as the snapshot ends.

#include "sync/preview/DesktopCloudDataCoordinator.h"

#include <memory>

namespace tw {

class AIConversationPersisting;
class AIDeviceCatalog;
class AIOpsConversationStore;
class DesktopAccountWorkspaceCoordinator;
class ServerDirectoryStore;
class SettingsStore;

struct AppGuestSnapshotSources {
    // The earlier chat store's persistence (a FileAIConversationPersistence).
    std::shared_ptr<AIConversationPersisting> legacy;
    // The assistant's history file.
    QString operationsFile;
    DesktopAccountWorkspaceCoordinator* workspace = nullptr;
    AIDeviceCatalog* catalog = nullptr;
    AIOpsConversationStore* assistant = nullptr;
    SettingsStore* defaults = nullptr;
    // Its saves reach the settings on a writer thread: the snapshot waits
    // (without blocking) until the directory's last change is stored.
    ServerDirectoryStore* directory = nullptr;
};

// The objects named stay alive as long as the function (the composition
// root's).
DesktopCloudDataCoordinator::Guest makeAppGuestSnapshot(AppGuestSnapshotSources sources);

} // namespace tw
