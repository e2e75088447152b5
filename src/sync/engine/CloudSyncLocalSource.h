#pragma once

// What a sync pass reads and changes on this computer: the saved servers
// with their secrets, the model profiles with their keys and the
// assistant's conversations. The coordinator calls nothing else of the
// program's stores; the program's source works over the server directory,
// the keyring, the model settings and the conversation store.
//
// UI thread only. The reads never fail: a secret or key that cannot be read
// without the user is given as absent. The writes throw, and a throw ends
// the pass (the next pass tries again).

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/models/AIModelConfiguration.h"
#include "sync/records/CloudSyncServer.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <vector>

namespace tw {

// One saved server as sync sees it, with its secret: the SSH password of a
// Linux server, the token secret or password of a Proxmox server.
struct CloudSyncLocalServer {
    CloudSyncServer server;
    std::optional<QString> secret;
    // The keyring holds this server's secret but would not give it without
    // the user (a locked collection, a keyring error): its record cannot be
    // told from one without a secret, so a pass neither sends nor takes it.
    bool secretWithheld = false;
};

// One model profile with its key (none when no key is stored or it cannot
// be read without the user).
struct CloudSyncLocalModelProfile {
    AIModelConfiguration model;
    std::optional<QString> apiKey;
    // As for a server: a stored key the keyring would not give.
    bool keyWithheld = false;
};

class CloudSyncLocalSource {
public:
    virtual ~CloudSyncLocalSource() = default;

    // Every saved Linux and Proxmox server, in directory order, with its
    // host normalised (CloudSyncServer::normalizedHost). Never fails.
    virtual QCoro::Task<std::vector<CloudSyncLocalServer>> servers() = 0;

    // Writes a server received from the account into the directory (the
    // server with its ID is replaced, or added), then, when `secret` is
    // present and not empty, its secret into the keyring. Throws when the
    // server is refused or a write fails; nothing half-applied is left that
    // a later pass would not repair.
    virtual QCoro::Task<void> applyServer(CloudSyncServer server, std::optional<QString> secret) = 0;

    // The model profiles in stored order, profiles on the product's own
    // gateway left out, each with its key. Never fails.
    virtual QCoro::Task<std::vector<CloudSyncLocalModelProfile>> modelProfiles() = 0;

    // Stores a profile received from the account (AIModelSettingsStore::save):
    // an official profile changes nothing; an absent or empty key keeps the
    // stored one. Throws what the store throws.
    virtual QCoro::Task<void> saveModelProfile(AIModelConfiguration model, std::optional<QString> apiKey) = 0;

    // The conversation store's sessions as they are now, in store order.
    // The reference is read at once, before the pass waits again.
    virtual const std::vector<AIOpsConversationSession>& sessions() const = 0;

    // Applies one conversation received from the account
    // (AIOpsConversationStore::applySyncedSessions); throws when the store
    // could not save it.
    virtual QCoro::Task<void> applySyncedSession(AIOpsConversationSession session) = 0;

    // A conversation text as it may leave this computer: the source's known
    // secrets, then the shared redaction rules (AIDataRedactor::redact).
    // Called from a worker thread while the pass maps conversations: it
    // must not touch UI-thread state.
    virtual QString redact(const QString& text) const = 0;
};

} // namespace tw
