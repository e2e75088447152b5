/*
 * Reads a Proxmox server's secret and writes received secrets to the keychain store. A read tries
 * the token, then the password, and keeps both failures to tell a missing secret from a withheld
 * one. A Proxmox write saves the new item before it deletes the other kind, so a failed save
 * leaves the old secret in place. The tasks hold the store by reference: it has to outlive them.
 */
#include "sync/source/CloudSyncKeychain.h"

#include "foundation/Async.h"
#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/Logging.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/PVECredentialBinding.h"

#include <QDebug>

#include <ostream>

namespace tw {

namespace {

// "root@pam!sync" gives "token:root@pam!sync"; the prefix keeps token and password identities
// apart.
QString tokenAuthenticationIdentity(const QString& tokenID)
{
    return QStringLiteral("token:") + tokenID;
}

QString passwordAuthenticationIdentity(const QString& username, const QString& realm)
{
    return QStringLiteral("password:") + username + u'@' + realm;
}

} // namespace

// "root@pam!sync" gives "pam". In "root@!pve!x" the empty part before the first "!" is skipped,
// which gives "pve".
QString CloudSyncKeychain::realm(const QString& tokenID)
{
    const qsizetype at = tokenID.indexOf(u'@');
    if (at < 0)
        return QStringLiteral("pam");
    // What follows the first "@", split once at "!" with empty parts left
    // out (an empty part does not use up the split): the first part.
    const QString rest = tokenID.mid(at + 1);
    qsizetype start = 0;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        if (rest.at(i) != u'!')
            continue;
        if (i > start)
            return rest.mid(start, i - start);
        start = i + 1;
    }
    // No "!" ended the part: "root@pve" gives "pve", while "root@!!" has nothing left and falls
    // back to "pam".
    if (start < rest.size())
        return rest.mid(start);
    return QStringLiteral("pam");
}

bool CloudSyncKeychain::isWithheld(const std::exception_ptr& failure)
{
    // Rethrowing a null exception_ptr is undefined, so a read without a failure is answered first.
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const KeychainError& error) {
        // Every KeychainError but notFound counts as withheld; exceptions of other types do not.
        return error.value() != KeychainError::Case::notFound;
    } catch (...) {
        return false;
    }
}

QCoro::Task<CloudSyncKeychain::PVESecretRead> CloudSyncKeychain::pveSecret(KeychainManager& keychain,
                                                                           QUuid serverID)
{
    const QString account = uuidText(serverID);
    // Whatever keeps the token from being read (absent, locked, a keyring
    // error, a record that does not decode), the password is tried.
    auto token = co_await settled(keychain.loadToken(account, false));
    if (token.value) {
        PVESecret found;
        found.realm = realm(token.value->tokenId);
        found.tokenID = token.value->tokenId;
        found.secret = token.value->secret;
        co_return PVESecretRead{std::move(found), false};
    }
    // Cancellation is no sign of a missing token: it ends the read before the password is asked
    // for.
    if (isCancellation(token.failure))
        std::rethrow_exception(token.failure);
    auto password = co_await settled(keychain.loadPassword(account, false));
    if (password.value) {
        PVESecret found;
        found.username = password.value->username;
        found.realm = password.value->realm;
        found.secret = password.value->password;
        // Not withheld even when the token read was refused, since a secret did come.
        co_return PVESecretRead{std::move(found), false};
    }
    if (isCancellation(password.failure))
        std::rethrow_exception(password.failure);
    // One refused read is enough: a missing token with a locked password gives true, two missing
    // items give false.
    co_return PVESecretRead{std::nullopt, isWithheld(token.failure) || isWithheld(password.failure)};
}

QCoro::Task<> CloudSyncKeychain::saveSSHPassword(KeychainManager& keychain, QString password, CloudSyncServer server)
{
    const QString account = uuidText(server.id);
    KeychainManager::SSHCredentialInfo fresh;
    fresh.host = server.host;
    fresh.port = server.port;
    fresh.username = server.username;
    fresh.password = password;
    fresh.createdAt = Date::now();
    // Captures the fresh record by value, so the function handed to the store depends on nothing
    // in this coroutine's frame. Only the pinned host key is taken over from the stored item;
    // everything else is replaced.
    auto keepPin = [fresh](std::optional<KeychainManager::SSHCredentialInfo> stored) {
        KeychainManager::SSHCredentialInfo record = fresh;
        if (stored)
            record.hostPublicKey = stored->hostPublicKey;
        return record;
    };
    co_await keychain.updateSSHCredential(account, std::move(keepPin));
}

QCoro::Task<> CloudSyncKeychain::savePVESecret(KeychainManager& keychain, QString secret, CloudSyncServer server,
                                               PVEConnectionIdentity connection)
{
    const QString account = uuidText(server.id);
    if (server.pveTokenID) {
        KeychainManager::TokenInfo token;
        token.tokenId = *server.pveTokenID;
        token.secret = secret;
        token.createdAt = Date::now();
        // The identity is built from the same tokenId that is stored, and makeUuid gives each
        // write its own revision.
        token.binding = PVECredentialBinding{connection, tokenAuthenticationIdentity(token.tokenId), makeUuid()};
        co_await keychain.saveToken(std::move(token), account);
        // Runs only once the token is saved. If this deletion throws, the task fails with the new
        // token already stored.
        co_await keychain.deletePassword(account);
        co_return;
    }
    KeychainManager::PasswordInfo login;
    login.username = server.username;
    login.password = secret;
    login.realm = server.pveRealm ? *server.pveRealm : QStringLiteral("pam");
    login.createdAt = Date::now();
    // Uses the realm after its default is filled in: user "root" without a realm is bound as
    // "password:root@pam".
    login.binding =
        PVECredentialBinding{connection, passwordAuthenticationIdentity(login.username, login.realm), makeUuid()};
    co_await keychain.savePassword(std::move(login), account);
    co_await keychain.deleteToken(account);
}

// The secret's parameter is unnamed, so no field of it can reach the output. The saver gives the
// caller's stream its quoting and spacing back.
QDebug operator<<(QDebug debug, const CloudSyncKeychain::PVESecret&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << redactedDescription("CloudSyncKeychain.PVESecret");
    return debug;
}

std::ostream& operator<<(std::ostream& stream, const CloudSyncKeychain::PVESecret&)
{
    return stream << redactedDescription("CloudSyncKeychain.PVESecret").toStdString();
}

} // namespace tw
