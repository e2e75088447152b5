/*
 * Builds targets from saved servers, model profiles and remote desktops, and turns the reading of
 * one target's credential into a result. readCredential goes through readTarget to the reader for
 * the target's kind. A reader returns a result, throws ImmediateResult for a mismatch that is
 * final, or lets a store's error escape, which resultOfFailure then sorts into a result. Returned
 * results and sorted errors meet at one last cancellation check; an ImmediateResult skips it.
 * Cancellation is the one outcome that leaves as an exception.
 */
#include "shell/CredentialRecovery.h"

#include "ai/models/AIModelCredentialStore.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Json.h"
#include "foundation/SecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEError.h"
#include "pve/PVESavedAuthentication.h"
#include "rdp/RDPCredentialStore.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "ssh/SSHHostKey.h"

#include <ostream>

namespace tw {

namespace {

QString prefixedID(const char* prefix, const QUuid& id)
{
    return QString::fromLatin1(prefix) + uuidText(id);
}

} // namespace

DesktopCredentialRecoveryTarget DesktopCredentialRecoveryTarget::forServer(ManagedServer server,
                                                                           const PVECertificateTrustStore* pins)
{
    DesktopCredentialRecoveryTarget target;
    target.kind_ = Kind::server;
    // The Proxmox identity is computed for Linux servers too: it holds the
    // host, port and user name in their normalised forms.
    const PVEConnectionIdentity identity = pins ? server.connectionIdentity(*pins)
                                                : server.connectionIdentityWithoutPin();
    // The kind is appended because the identity is computed the same way for both: a record
    // switched from Linux to Proxmox with the same host, port and user still gets a new key.
    target.fingerprint_ = prefixedID("server:", server.id) + QString::fromUtf8(json::encodeBytes(identity))
                          + (server.kind == ServerKind::linux ? QStringLiteral("linux") : QStringLiteral("pve"));
    // Moved last, since the fingerprint above still reads the server's id and kind.
    target.server_ = std::move(server);
    return target;
}

DesktopCredentialRecoveryTarget DesktopCredentialRecoveryTarget::forModel(AIModelConfiguration profile)
{
    DesktopCredentialRecoveryTarget target;
    target.kind_ = Kind::model;
    // The line break keeps the two fields apart, so provider "ab" with endpoint "c" cannot give
    // the same key as "a" with "bc". The model name is not part of it: picking another model at
    // the same endpoint keeps the earlier result.
    target.fingerprint_ = prefixedID("model:", profile.id) + profile.provider + u'\n' + profile.endpoint.text();
    target.model_ = std::move(profile);
    return target;
}

DesktopCredentialRecoveryTarget DesktopCredentialRecoveryTarget::forRDP(ManagedRDPConnection connection)
{
    DesktopCredentialRecoveryTarget target;
    target.kind_ = Kind::rdp;
    // Host "pc1", port 3389 and user "ann" give "rdp:", the UUID, then pc1, 3389 and ann with a
    // line break between them. The display name and the saved domain play no part.
    target.fingerprint_ = prefixedID("rdp:", connection.id) + connection.host + u'\n'
                          + QString::number(connection.port) + u'\n' + connection.username;
    target.rdp_ = std::move(connection);
    return target;
}

QUuid DesktopCredentialRecoveryTarget::recordID() const
{
    // The factories set kind_ together with the matching optional, which is why the record is
    // dereferenced without a test here and in id(), title() and subtitle().
    switch (kind_) {
    case Kind::server:
        return server_->id;
    case Kind::model:
        return model_->id;
    case Kind::rdp:
        // Leaves the switch for the rdp_ line below it. A kind added to the enum without its own
        // case would also end up there and dereference an empty optional.
        break;
    }
    return rdp_->id;
}

// Stays the same when the record's host or user is edited, whereas the fingerprint changes; use
// the fingerprint, not this, to decide whether a result is still current.
QString DesktopCredentialRecoveryTarget::id() const
{
    switch (kind_) {
    case Kind::server:
        return prefixedID("server:", server_->id);
    case Kind::model:
        return prefixedID("model:", model_->id);
    case Kind::rdp:
        break;
    }
    return prefixedID("rdp:", rdp_->id);
}

QString DesktopCredentialRecoveryTarget::title() const
{
    switch (kind_) {
    case Kind::server:
        return server_->name;
    case Kind::model:
        return model_->provider + QStringLiteral(" · ") + model_->model;
    case Kind::rdp:
        break;
    }
    return rdp_->displayName;
}

QString DesktopCredentialRecoveryTarget::subtitle() const
{
    switch (kind_) {
    case Kind::server: {
        const QString kind =
            server_->kind == ServerKind::linux ? localized("Linux 服务器") : QStringLiteral("Proxmox VE");
        return kind + QStringLiteral(" · ") + server_->endpointSummary();
    }
    case Kind::model:
        return model_->endpoint.text();
    case Kind::rdp:
        break;
    }
    return QStringLiteral("RDP · ") + rdp_->username + u'@' + rdp_->host + u':' + QString::number(rdp_->port);
}

QList<DesktopCredentialRecoveryTarget> credentialRecoveryTargets(const ServerDirectoryStore& directory,
                                                                 const PVECertificateTrustStore* pins)
{
    // With an empty profile list the longer overload puts the desktops directly after the Proxmox
    // servers, so both windows share one ordering.
    return credentialRecoveryTargets(directory, {}, pins);
}

QList<DesktopCredentialRecoveryTarget> credentialRecoveryTargets(const ServerDirectoryStore& directory,
                                                                 const std::vector<AIModelConfiguration>& profiles,
                                                                 const PVECertificateTrustStore* pins)
{
    QList<DesktopCredentialRecoveryTarget> targets;
    for (const ManagedServer& server : directory.linuxServers())
        targets.append(DesktopCredentialRecoveryTarget::forServer(server, pins));
    for (const ManagedServer& server : directory.pveServers())
        targets.append(DesktopCredentialRecoveryTarget::forServer(server, pins));
    for (const AIModelConfiguration& profile : profiles)
        targets.append(DesktopCredentialRecoveryTarget::forModel(profile));
    for (const ManagedRDPConnection& connection : directory.rdpConnections())
        targets.append(DesktopCredentialRecoveryTarget::forRDP(connection));
    return targets;
}

QString DesktopCredentialRecoveryResult::statusText() const
{
    switch (kind_) {
    case Kind::readable:
        return localized("本机凭据可读取；未连接服务器或模型");
    case Kind::rdpReadable:
        // An absent domain shows the "not set" text, while a domain saved as empty shows nothing
        // between the colon and the semicolon.
        return localized("本机凭据可读取 · 域：") + (domain_ ? *domain_ : localized("未设置"))
               + localized("；请核对连接信息");
    case Kind::missing:
        return localized("未找到可读取的本机记录；原配置仍保留");
    case Kind::authorizationRequired:
        return localized("需要你授权此程序读取本机密钥环");
    case Kind::mismatch:
        return localized("保存的身份或地址不匹配，请在原连接设置中核对");
    case Kind::needsVerification:
        return localized("凭据可读取；请在连接设置中重新核对主机或证书身份");
    case Kind::cancelled:
        return localized("已取消读取，原记录仍保留");
    case Kind::failed:
        break;
    }
    return localized("读取未完成，原记录仍保留；可重试或检查密钥环");
}

std::ostream& operator<<(std::ostream& stream, const DesktopCredentialRecoveryResult& result)
{
    using Kind = DesktopCredentialRecoveryResult::Kind;
    // Indexed by the enum's integer value, so the order must follow the declaration of Kind:
    // missing is 2 and names[2] is "missing". A kind inserted in the enum needs its name at the
    // same position here.
    static const char* const names[] = {"rdpReadable",           "readable", "missing",   "authorizationRequired",
                                        "mismatch", "needsVerification", "cancelled", "failed"};
    stream << names[static_cast<int>(result.kind())];
    // Prints rdpReadable("CORP"), rdpReadable("") for an empty domain and rdpReadable(none) for an
    // absent one, so the last two stay distinct.
    if (result.kind() == Kind::rdpReadable)
        stream << '(' << (result.domain() ? '"' + result.domain()->toStdString() + '"' : std::string("none")) << ')';
    return stream;
}

namespace {

using Result = DesktopCredentialRecoveryResult;

// A result that ends the read at once, before the last cancellation check.
struct ImmediateResult {
    Result result;
};

// The error rules, the same for every kind of target.
Result resultOfFailure(std::exception_ptr failure)
{
    // Rethrowing the stored exception lets the handlers pick by type, so this can be called after
    // the original catch block has ended.
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        // Passed on rather than turned into a result, so that a stopped read reaches the caller as
        // an exception. Without this handler the catch-all below would report it as failed.
        throw CancellationError();
    } catch (const KeychainError& error) {
        switch (error.value()) {
        case KeychainError::Case::readFailed:
            // An interactive read whose unlock prompt the user dismissed.
            return error.status() == SecretStatus::authFailed ? Result::cancelled() : Result::failed();
        case KeychainError::Case::notFound:
            return Result::missing();
        case KeychainError::Case::authenticationRequired:
            return Result::authorizationRequired();
        default:
            return Result::failed();
        }
    } catch (const AIModelCredentialError& error) {
        switch (error.value()) {
        case AIModelCredentialError::Case::configurationMismatch:
            return Result::mismatch();
        case AIModelCredentialError::Case::authorizationRequired:
            return Result::authorizationRequired();
        case AIModelCredentialError::Case::authorizationCancelled:
            return Result::cancelled();
        default:
            return Result::failed();
        }
    } catch (const PVEConnectionValidationError&) {
        return Result::mismatch();
    } catch (...) {
        // Other keyring statuses, a host-key store failure, an endpoint that
        // does not validate, a document that does not decode.
        return Result::failed();
    }
}

QCoro::Task<Result> readLinux(ManagedServer server, bool interactive, CredentialRecoveryStores stores,
                              std::stop_token stop)
{
    if (!stores.keychain || !stores.hostKeys)
        co_return Result::failed();
    const KeychainManager::SSHCredentialInfo credential =
        co_await stores.keychain->loadSSHCredential(uuidText(server.id), interactive, stop);
    // Checked before the comparison below, whose mismatch bypasses the last check in
    // readCredential; otherwise a read stopped during the keyring load could still answer
    // mismatch.
    throwIfCancelled(stop);

    const ServerEndpoint parsed = server.endpoint();
    // Both endpoints go through the same validation so that they are compared in one form:
    // "NAS.local" and "nas.local" on port 22 match. The user name is compared exactly, case
    // included. An endpoint that fails validation throws and ends as failed.
    const ServerEndpoint endpoint = validateSSHEndpoint(parsed.host, parsed.port);
    const ServerEndpoint saved = validateSSHEndpoint(credential.host, credential.port);
    if (saved.host != endpoint.host || saved.port != endpoint.port || credential.username != server.username)
        throw ImmediateResult{Result::mismatch()};

    const std::optional<QString> approved =
        co_await stores.hostKeys->readApprovedHostKey(endpoint.host, endpoint.port, interactive, stop);
    // Comes before any look at the key saved in the credential, so without an approved key the
    // answer is needsVerification even if the credential carries one.
    if (!approved)
        co_return Result::needsVerification();
    // A credential saved without a host key has nothing to contradict the approved one, so the
    // matching endpoint and user name are enough.
    if (!credential.hostPublicKey)
        co_return Result::readable();
    // Only the credential's key is normalised here; the comparison relies on the approved key
    // already being in that form.
    if (normalizedHostKey(*credential.hostPublicKey) != *approved)
        throw ImmediateResult{Result::mismatch()};
    co_return Result::readable();
}

QCoro::Task<Result> readProxmox(ManagedServer server, bool interactive, CredentialRecoveryStores stores,
                                std::stop_token stop)
{
    if (!stores.keychain || !stores.pvePins)
        co_return Result::failed();
    const PVESavedAuthentication saved =
        co_await PVESavedAuthentication::load(server, *stores.keychain, *stores.pvePins, interactive, interactive, stop);
    // Judges just the presence of a binding. Whatever the load throws passes through to
    // resultOfFailure.
    co_return saved.binding() ? Result::readable() : Result::needsVerification();
}

QCoro::Task<Result> readModel(AIModelConfiguration profile, bool interactive, CredentialRecoveryStores stores,
                              std::stop_token stop)
{
    if (!stores.secrets)
        co_return Result::failed();
    // A store of its own: the read shares no cache with the assistant's.
    AIModelCredentialStore credentials(stores.secrets);
    const std::optional<QString> key = co_await credentials.loadAPIKey(profile, interactive, stop);
    // An absent key and an empty one give the same answer; the test for absence comes first so
    // that isEmpty() is not called on an empty optional.
    co_return key && !key->isEmpty() ? Result::readable() : Result::missing();
}

Result resultOf(const RDPCredentialAccess& access, const ManagedRDPConnection& connection)
{
    switch (access.kind) {
    case RDPCredentialAccess::Kind::available:
        // Available without a credential object counts as a mismatch, just like another user name.
        // The comparison is exact, so "Ann" saved for "ann" is a mismatch too.
        if (access.credential && access.credential->username == connection.username)
            return Result::rdpReadable(access.credential->domain);
        return Result::mismatch();
    case RDPCredentialAccess::Kind::missing:
        return Result::missing();
    case RDPCredentialAccess::Kind::authorizationRequired:
        return Result::authorizationRequired();
    // Data that cannot be used is not told apart from a failed read; both leave the switch for the
    // shared answer.
    case RDPCredentialAccess::Kind::invalidData:
    case RDPCredentialAccess::Kind::failed:
        break;
    }
    return Result::failed();
}

QCoro::Task<Result> readRDP(ManagedRDPConnection connection, bool interactive, CredentialRecoveryStores stores,
                            std::stop_token stop)
{
    if (!stores.rdpCredentials)
        co_return Result::failed();
    // This store describes its outcome in the access kind, so resultOf does for it what
    // resultOfFailure does for stores that throw.
    const RDPCredentialAccess access = co_await stores.rdpCredentials->loadCredential(connection.id, interactive, stop);
    co_return resultOf(access, connection);
}

// Takes references because readCredential awaits it at once and its coroutine frame keeps the
// target, stores and stop token alive. The readers get copies of their record and stores.
QCoro::Task<Result> readTarget(const DesktopCredentialRecoveryTarget& target, bool interactive,
                               const CredentialRecoveryStores& stores, const std::stop_token& stop)
{
    switch (target.kind()) {
    case DesktopCredentialRecoveryTarget::Kind::server:
        if (target.server()->kind == ServerKind::linux)
            co_return co_await readLinux(*target.server(), interactive, stores, stop);
        co_return co_await readProxmox(*target.server(), interactive, stores, stop);
    case DesktopCredentialRecoveryTarget::Kind::model:
        co_return co_await readModel(*target.model(), interactive, stores, stop);
    case DesktopCredentialRecoveryTarget::Kind::rdp:
        break;
    }
    co_return co_await readRDP(*target.rdpConnection(), interactive, stores, stop);
}

} // namespace

QCoro::Task<DesktopCredentialRecoveryResult> readCredential(DesktopCredentialRecoveryTarget target, bool interactive,
                                                            CredentialRecoveryStores stores, std::stop_token stop)
{
    // A read stopped before it begins touches no store, so no unlock prompt can appear for it.
    throwIfCancelled(stop);
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
        result = co_await readTarget(target, interactive, stores, stop);
    } catch (const ImmediateResult& settled) {
        // Decided before the last check: returned as it is.
        co_return settled.result;
    } catch (...) {
        // Kept for after the handler, so that a failure and a returned result both pass the same
        // cancellation check below.
        failure = std::current_exception();
    }
    if (failure)
        result = resultOfFailure(failure);
    // A stopped read learns nothing, whatever the stores answered meanwhile
    // (a stopped RDP load answers failed).
    throwIfCancelled(stop);
    // Holds a value on every path that arrives here: either the try block assigned it or the
    // sorted failure did.
    co_return *result;
}

} // namespace tw
