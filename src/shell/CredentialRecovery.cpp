#include "shell/CredentialRecovery.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Json.h"
#include "foundation/SecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/RDPCredentialStore.h"

namespace tw {

DesktopCredentialRecoveryTarget DesktopCredentialRecoveryTarget::forServer(ManagedServer server)
{
    DesktopCredentialRecoveryTarget target;
    target.kind_ = Kind::server;
    target.server_ = std::move(server);
    return target;
}

DesktopCredentialRecoveryTarget DesktopCredentialRecoveryTarget::forRDP(ManagedRDPConnection connection)
{
    DesktopCredentialRecoveryTarget target;
    target.kind_ = Kind::rdp;
    target.rdp_ = std::move(connection);
    return target;
}

QUuid DesktopCredentialRecoveryTarget::id() const
{
    return server_ ? server_->id : rdp_->id;
}

QString DesktopCredentialRecoveryTarget::name() const
{
    return server_ ? server_->name : rdp_->displayName;
}

QString DesktopCredentialRecoveryTarget::detail() const
{
    if (server_) {
        const QString kind = server_->kind == ServerKind::linux ? QStringLiteral("Linux") : QStringLiteral("Proxmox VE");
        return kind + QStringLiteral(" · ") + server_->endpointSummary();
    }
    return localized("远程桌面") + QStringLiteral(" · ") + rdp_->host + u':' + QString::number(rdp_->port);
}

QList<DesktopCredentialRecoveryTarget> credentialRecoveryTargets(const ServerDirectoryStore& directory)
{
    QList<DesktopCredentialRecoveryTarget> targets;
    for (const ManagedServer& server : directory.linuxServers())
        targets.append(DesktopCredentialRecoveryTarget::forServer(server));
    for (const ManagedServer& server : directory.pveServers())
        targets.append(DesktopCredentialRecoveryTarget::forServer(server));
    // The assistant's model profiles take their place here once they exist.
    for (const ManagedRDPConnection& connection : directory.rdpConnections())
        targets.append(DesktopCredentialRecoveryTarget::forRDP(connection));
    return targets;
}

namespace {

CredentialRecoveryOutcome outcomeOf(const KeychainError& error)
{
    switch (error.value()) {
    case KeychainError::Case::notFound:
        return CredentialRecoveryOutcome::notStored;
    case KeychainError::Case::authenticationRequired:
        return CredentialRecoveryOutcome::stillLocked;
    case KeychainError::Case::readFailed:
        // The user dismissed the keyring's prompt.
        if (error.status() == SecretStatus::authFailed)
            return CredentialRecoveryOutcome::stillLocked;
        return CredentialRecoveryOutcome::failed;
    default:
        return CredentialRecoveryOutcome::failed;
    }
}

// Runs one keyring read and turns its failure into an outcome.
template <class Read>
QCoro::Task<CredentialRecoveryOutcome> attempt(Read read)
{
    try {
        co_await read();
        co_return CredentialRecoveryOutcome::readable;
    } catch (const CancellationError&) {
        throw;
    } catch (const KeychainError& error) {
        co_return outcomeOf(error);
    } catch (const DecodingError&) {
        co_return CredentialRecoveryOutcome::unreadable;
    } catch (const std::exception&) {
        co_return CredentialRecoveryOutcome::failed;
    }
}

QCoro::Task<CredentialRecoveryOutcome> recheckServer(ManagedServer server, std::shared_ptr<KeychainManager> keychain,
                                                     std::stop_token stop)
{
    const QString account = uuidText(server.id);
    KeychainManager& store = *keychain;
    if (server.kind == ServerKind::linux)
        co_return co_await attempt([&]() -> QCoro::Task<> { co_await store.loadSSHCredential(account, true, stop); });
    const CredentialRecoveryOutcome token =
        co_await attempt([&]() -> QCoro::Task<> { co_await store.loadToken(account, true, stop); });
    if (token != CredentialRecoveryOutcome::notStored)
        co_return token;
    co_return co_await attempt([&]() -> QCoro::Task<> { co_await store.loadPassword(account, true, stop); });
}

CredentialRecoveryOutcome outcomeOf(const RDPCredentialAccess& access)
{
    switch (access.kind) {
    case RDPCredentialAccess::Kind::available:
        return CredentialRecoveryOutcome::readable;
    case RDPCredentialAccess::Kind::missing:
        return CredentialRecoveryOutcome::notStored;
    case RDPCredentialAccess::Kind::authorizationRequired:
        return CredentialRecoveryOutcome::stillLocked;
    case RDPCredentialAccess::Kind::invalidData:
        return CredentialRecoveryOutcome::unreadable;
    case RDPCredentialAccess::Kind::failed:
        break;
    }
    return CredentialRecoveryOutcome::failed;
}

} // namespace

QCoro::Task<CredentialRecoveryOutcome> recheckCredential(DesktopCredentialRecoveryTarget target,
                                                         CredentialRecoveryStores stores, std::stop_token stop)
{
    throwIfCancelled(stop);
    if (target.kind() == DesktopCredentialRecoveryTarget::Kind::server) {
        if (!stores.keychain)
            co_return CredentialRecoveryOutcome::failed;
        co_return co_await recheckServer(*target.server(), stores.keychain, stop);
    }
    if (!stores.rdpCredentials)
        co_return CredentialRecoveryOutcome::failed;
    const RDPCredentialAccess access = co_await stores.rdpCredentials->loadCredential(target.id(), true, stop);
    // A stopped load answers failed; the caller asked to stop, not to learn
    // that.
    throwIfCancelled(stop);
    co_return outcomeOf(access);
}

} // namespace tw
