#include "sync/source/DesktopCloudSyncSource.h"

#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "ssh/SSHHostKey.h"
#include "sync/records/CloudSyncErrors.h"
#include "sync/source/CloudSyncKeychain.h"

#include <QCoroTimer>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tw {

namespace {

// A store of the composition root that went while an operation waited ends
// the operation.
template <class T>
T& alive(const QPointer<T>& store)
{
    if (!store)
        throw CancellationError();
    return *store;
}


} // namespace

DesktopCloudSyncSource::DesktopCloudSyncSource(ServerDirectoryStore& directory,
                                               std::shared_ptr<KeychainManager> keychain,
                                               const PVECertificateTrustStore& pins, AIModelSettingsStore& models,
                                               AIOpsConversationStore& conversations, AIDataRedactor redactor)
    : directory_(&directory), keychain_(std::move(keychain)), pins_(pins), models_(&models),
      conversations_(&conversations), redactor_(std::move(redactor))
{
}

DesktopCloudSyncSource::~DesktopCloudSyncSource() = default;

bool DesktopCloudSyncSource::isAcceptableEndpointText(const QString& text)
{
    if (text.startsWith(u'-'))
        return false;
    for (const char32_t c : text.toUcs4()) {
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
            return false;
        default:
            if (QChar::isSpace(c))
                return false;
        }
    }
    return true;
}

bool DesktopCloudSyncSource::isAcceptableHostText(const QString& text)
{
    if (text.isEmpty() || !isAcceptableEndpointText(text))
        return false;
    const QList<uint> characters = text.toUcs4();
    return std::none_of(characters.begin(), characters.end(),
                        [](uint c) { return isForbiddenHostCharacter(char32_t(c)); });
}

namespace {

// Servers listed between two turns of the event loop.
constexpr std::size_t serversPerTurn = 100;

} // namespace

QCoro::Task<std::vector<CloudSyncLocalServer>> DesktopCloudSyncSource::servers()
{
    // The directory as it is now; the keyring reads follow one by one.
    const QList<ManagedServer> saved = alive(directory_).servers();
    const std::shared_ptr<KeychainManager> keychain = keychain_;
    std::vector<CloudSyncLocalServer> listed;
    listed.reserve(static_cast<size_t>(saved.size()));
    for (const ManagedServer& server : saved) {
        // Reads the keychain store answers from its session cache complete
        // at once: the event loop gets a turn every so many servers, so that
        // a long directory does not hold the UI thread up all at once.
        if (!listed.empty() && listed.size() % serversPerTurn == 0)
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        CloudSyncLocalServer entry;
        entry.server.id = server.id;
        entry.server.name = server.name;
        entry.server.host = CloudSyncServer::normalizedHost(server.host);
        entry.server.port = server.port;
        if (server.kind == ServerKind::linux) {
            entry.server.kind = CloudSyncServer::Kind::linux;
            entry.server.username = server.username;
            // A credential that cannot be read without the user, or does not
            // decode, is listed without its secret.
            auto credential = co_await settled(keychain->loadSSHCredential(uuidText(server.id), false));
            if (credential.value)
                entry.secret = credential.value->password;
            else if (isCancellation(credential.failure))
                std::rethrow_exception(credential.failure);
            else
                entry.secretWithheld = CloudSyncKeychain::isWithheld(credential.failure);
        } else {
            entry.server.kind = CloudSyncServer::Kind::pve;
            const CloudSyncKeychain::PVESecretRead read = co_await CloudSyncKeychain::pveSecret(*keychain, server.id);
            const std::optional<CloudSyncKeychain::PVESecret>& secret = read.secret;
            entry.secretWithheld = read.withheld;
            if (secret) {
                entry.server.username = secret->tokenID ? QString() : secret->username;
                entry.server.pveRealm = secret->realm;
                entry.server.pveTokenID = secret->tokenID;
                entry.secret = secret->secret;
            } else {
                entry.server.username = server.username;
                entry.server.pveRealm = QStringLiteral("pam");
            }
        }
        listed.push_back(std::move(entry));
    }
    co_return listed;
}

namespace {

// The saved server as the received record makes it: a copy of the one with
// its ID (or a new one) with the record's name, host and port, and its user
// name unless the record is a token-based Proxmox server. The kind and TLS
// choice of a saved server never change.
ManagedServer receivedServer(const std::optional<ManagedServer>& existing, const CloudSyncServer& server)
{
    ManagedServer updated;
    if (existing) {
        updated = *existing;
    } else {
        updated.id = server.id;
        updated.username = server.username;
        updated.kind = server.kind == CloudSyncServer::Kind::pve ? ServerKind::pve : ServerKind::linux;
        updated.allowInsecureTLS = server.kind == CloudSyncServer::Kind::pve;
    }
    updated.name = server.name;
    updated.host = server.host;
    updated.port = server.port;
    if (server.kind == CloudSyncServer::Kind::linux || !server.pveTokenID)
        updated.username = server.username;
    return updated;
}

} // namespace

QCoro::Task<void> DesktopCloudSyncSource::applyServer(CloudSyncServer server, std::optional<QString> secret)
{
    // Every kind: a Proxmox host goes into a URL as it stands, where an "@"
    // or "/" would move the connection to another host than the one listed.
    if (!isAcceptableHostText(server.host) || !isAcceptableEndpointText(server.username))
        throw CloudSyncMappingError::invalidRecord();
    const ManagedServer updated = receivedServer(alive(directory_).server(server.id), server);

    if (secret && !secret->isEmpty()) {
        const std::shared_ptr<KeychainManager> keychain = keychain_;
        if (server.kind == CloudSyncServer::Kind::pve) {
            // Bound to the identity the record will have once saved.
            const PVEConnectionIdentity connection = updated.connectionIdentity(pins_);
            co_await CloudSyncKeychain::savePVESecret(*keychain, *secret, server, connection);
        } else {
            co_await CloudSyncKeychain::saveSSHPassword(*keychain, *secret, server);
        }
        if (secretStored_)
            secretStored_(server.id);
        // The saved server as it is now: an edit made while the keyring
        // answered keeps its kind and TLS choice.
        ServerDirectoryStore& directory = alive(directory_);
        directory.updateServer(receivedServer(directory.server(server.id), server));
        co_return;
    }
    alive(directory_).updateServer(updated);
}

namespace {

// Whether a failed key read means the keyring holds the profile's key back
// (locked, refused, the user declined), rather than no key or a key that
// belongs to another endpoint.
bool isKeyWithheld(const std::exception_ptr& failure)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const AIModelCredentialError& error) {
        return error.value() == AIModelCredentialError::Case::keychainStatus
            || error.value() == AIModelCredentialError::Case::authorizationRequired
            || error.value() == AIModelCredentialError::Case::authorizationCancelled;
    } catch (...) {
        return false;
    }
}

} // namespace

QCoro::Task<std::vector<CloudSyncLocalModelProfile>> DesktopCloudSyncSource::modelProfiles()
{
    AIModelSettingsStore& models = alive(models_);
    std::vector<AIModelConfiguration> profiles = models.profiles();
    const std::shared_ptr<AIModelCredentialStore> credentials = models.credentials();
    // The product's own gateway signs in with the account: never synced.
    std::erase_if(profiles, [](const AIModelConfiguration& profile) {
        return TarnwickOfficialModel::isOfficialEndpoint(profile);
    });
    std::vector<CloudSyncLocalModelProfile> listed;
    listed.reserve(profiles.size());
    for (const AIModelConfiguration& profile : profiles)
        listed.push_back(CloudSyncLocalModelProfile{profile, std::nullopt});
    if (!credentials || profiles.empty())
        co_return listed;
    // Every key in one read of the keyring.
    const std::vector<AIModelCredentialStore::APIKeyRead> keys =
        co_await credentials->loadAPIKeys(std::move(profiles));
    if (keys.size() != listed.size())
        throw std::logic_error("a key read for every profile");
    for (std::size_t index = 0; index < listed.size(); ++index) {
        const AIModelCredentialStore::APIKeyRead& key = keys[index];
        CloudSyncLocalModelProfile& entry = listed[index];
        if (key.apiKey)
            entry.apiKey = *key.apiKey;
        else if (isCancellation(key.failure))
            std::rethrow_exception(key.failure);
        else
            entry.keyWithheld = isKeyWithheld(key.failure);
    }
    co_return listed;
}

QCoro::Task<void> DesktopCloudSyncSource::saveModelProfile(AIModelConfiguration model, std::optional<QString> apiKey)
{
    const QPointer<AIModelSettingsStore> models = models_;
    co_await alive(models).save(std::move(model), std::move(apiKey));
}

const std::vector<AIOpsConversationSession>& DesktopCloudSyncSource::sessions() const
{
    static const std::vector<AIOpsConversationSession> none;
    return conversations_ ? conversations_->sessions() : none;
}

QCoro::Task<void> DesktopCloudSyncSource::applySyncedSession(AIOpsConversationSession session)
{
    const QPointer<AIOpsConversationStore> conversations = conversations_;
    co_await alive(conversations).applySyncedSessions(std::move(session));
}

QString DesktopCloudSyncSource::redact(const QString& text) const
{
    return redactor_.redact(text);
}

} // namespace tw
