#pragma once

// The program's local side of sync: the saved servers of the server
// directory with their secrets from the keyring, the model profiles of the
// model settings with their keys, and the assistant's conversations, as a
// sync pass reads and changes them (CloudSyncLocalSource).
//
// A server received from the account is checked first: an empty host, a
// host or user name that starts with "-" or holds white space or a control
// or format character, and a host with one of "/@?#" or a line or
// paragraph separator are refused (CloudSyncMappingError) and nothing is
// stored, since such a text would read as an option to the programs that
// connect, or take the connection to another host. Otherwise its
// secret goes to the keyring first and the server to the directory after:
// a keyring write that fails (a locked keyring, a failed read of the stored
// SSH item) leaves the directory as it was, so the next pass applies the
// whole record again instead of finding a half-applied one to upload.
//
// The stores belong to the composition root; a store that went away ends an
// operation still running with CancellationError. UI thread only.

#include "ai/reads/AIDataRedactor.h"
#include "sync/engine/CloudSyncLocalSource.h"

#include <QPointer>
#include <QUuid>

#include <functional>

#include <memory>

namespace tw {

class AIModelSettingsStore;
class AIOpsConversationStore;
class KeychainManager;
class PVECertificateTrustStore;
class ServerDirectoryStore;

class DesktopCloudSyncSource final : public CloudSyncLocalSource {
public:
    // `pins` (the Proxmox certificate pins a credential's binding carries)
    // must outlive the source; the stores may go first.
    DesktopCloudSyncSource(ServerDirectoryStore& directory, std::shared_ptr<KeychainManager> keychain,
                           const PVECertificateTrustStore& pins, AIModelSettingsStore& models,
                           AIOpsConversationStore& conversations, AIDataRedactor redactor);
    ~DesktopCloudSyncSource() override;

    QCoro::Task<std::vector<CloudSyncLocalServer>> servers() override;
    QCoro::Task<void> applyServer(CloudSyncServer server, std::optional<QString> secret) override;
    QCoro::Task<std::vector<CloudSyncLocalModelProfile>> modelProfiles() override;
    QCoro::Task<void> saveModelProfile(AIModelConfiguration model, std::optional<QString> apiKey) override;
    const std::vector<AIOpsConversationSession>& sessions() const override;
    QCoro::Task<void> applySyncedSession(AIOpsConversationSession session) override;
    QString redact(const QString& text) const override;

    // Whether a user name received from the account may be stored: it does
    // not start with "-" and holds no white space, no control or format
    // character (bidirectional controls among them). An empty text may (a token-based Proxmox server has no user name).
    static bool isAcceptableEndpointText(const QString& text);
    // Whether a received host may be stored, whatever the server's kind: not
    // empty, acceptable as above, and without a character the SSH endpoint
    // rule forbids ("/@?#", line and paragraph separators).
    static bool isAcceptableHostText(const QString& text);

    // Called with a server's ID after a received secret of it was written
    // (the composition root lets the Proxmox credential broker forget a
    // credential it found refused, so the new one is tried).
    using SecretStored = std::function<void(const QUuid& serverID)>;
    void setSecretStoredHandler(SecretStored handler) { secretStored_ = std::move(handler); }

    ServerDirectoryStore* directory() const { return directory_; }
    AIModelSettingsStore* models() const { return models_; }
    AIOpsConversationStore* conversations() const { return conversations_; }
    const AIDataRedactor& redactor() const { return redactor_; }

private:
    QPointer<ServerDirectoryStore> directory_;
    std::shared_ptr<KeychainManager> keychain_;
    const PVECertificateTrustStore& pins_;
    QPointer<AIModelSettingsStore> models_;
    QPointer<AIOpsConversationStore> conversations_;
    AIDataRedactor redactor_;
    SecretStored secretStored_;
};

} // namespace tw
