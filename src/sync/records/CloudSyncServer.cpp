/*
 * Maps a server to its synced records and back. On the way out the host is normalised and the port
 * checked, then the connection is filled in completely, its fingerprint taken, and the credential
 * bound to both. On the way in the fields are copied as they are, and a connection that sync does
 * not carry gives none instead of an error.
 */
#include "sync/records/CloudSyncServer.h"

#include "foundation/UnicodeText.h"
#include "foundation/Uuid.h"
#include "sync/records/AICloudExporter.h"
#include "sync/records/CloudSyncErrors.h"
#include "sync/records/CloudSyncIdentifiers.h"
#include "sync/records/CloudSyncSecret.h"

namespace tw {

namespace {

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// Bytes that are not valid UTF-8 become replacement characters; the conversion does not fail.
QString text(const std::string& utf8Text)
{
    return QString::fromStdString(utf8Text);
}

std::optional<QString> optionalText(const std::optional<std::string>& utf8Text)
{
    if (!utf8Text)
        return std::nullopt;
    return text(*utf8Text);
}

} // namespace

QString rawValue(CloudSyncServer::Kind kind)
{
    return kind == CloudSyncServer::Kind::pve ? QStringLiteral("pve") : QStringLiteral("linux");
}

// The inverse of rawValue. The match is exact, so "Linux" and an empty text give none.
std::optional<CloudSyncServer::Kind> cloudSyncServerKind(QStringView raw)
{
    if (raw == u"linux")
        return CloudSyncServer::Kind::linux;
    if (raw == u"pve")
        return CloudSyncServer::Kind::pve;
    return std::nullopt;
}

QString CloudSyncServer::normalizedHost(QStringView host)
{
    QStringView view = trimmedUnicodeWhiteSpaceView(host);
    if (const qsizetype scheme = view.indexOf(u"://"); scheme >= 0)
        view = view.mid(scheme + 3);
    if (const qsizetype slash = view.indexOf(u'/'); slash >= 0)
        view = view.left(slash);
    if (view.startsWith(u'[')) {
        // Without a closing bracket the text falls through to the colon rule below.
        if (const qsizetype close = view.indexOf(u']'); close >= 0)
            return view.mid(1, close - 1).toString().toLower();
    }
    // Two or more colons mean a bare IPv6 address, which has no port to cut: "fe80::1" stays
    // whole.
    if (view.count(u':') == 1)
        view = view.left(view.indexOf(u':'));
    return view.toString().toLower();
}

CloudSyncConnectionRecords CloudSyncServer::syncRecords(const std::optional<QString>& secret) const
{
    const QString normalized = normalizedHost(host);
    if (normalized.isEmpty())
        throw CloudSyncMappingError::invalidRecord();
    if (port < 1 || port > 65535)
        throw CloudSyncMappingError::invalidRecord();

    // The mere presence of a token identifier picks the type here, while tokenSignIn below also
    // needs it to be non-empty and the kind to be pve.
    const VaultCredentialType credentialType =
        pveTokenID ? VaultCredentialType::pveToken : VaultCredentialType::password;
    const bool hasSecret = secret && !secret->isEmpty();
    const std::optional<QString> credentialID =
        hasSecret ? std::optional<QString>(cloudSyncCredentialID(id, credentialType)) : std::nullopt;
    const QString realm = pveRealm && !pveRealm->isEmpty() ? *pveRealm : QStringLiteral("pam");
    const bool tokenSignIn = kind == Kind::pve && pveTokenID && !pveTokenID->isEmpty();

    VaultConnectionPayload connection;
    connection.id = utf8(uuidText(id).toLower());
    connection.type = kind == Kind::pve ? VaultConnectionType::pve : VaultConnectionType::ssh;
    connection.displayName = utf8(name);
    connection.host = utf8(normalized);
    connection.port = port;
    // A token sign-in sends no user name, even if the server has one.
    connection.username = tokenSignIn ? std::string() : utf8(username);
    connection.authMethod = tokenSignIn ? VaultConnectionAuthMethod::pveToken : VaultConnectionAuthMethod::password;
    if (kind == Kind::pve)
        connection.pveRealm = utf8(realm);
    if (tokenSignIn)
        connection.pveTokenID = utf8(*pveTokenID);
    if (credentialID)
        connection.credentialIDs.push_back(utf8(*credentialID));

    // Computed with or without a secret: it validates the connection and
    // refuses a sign-in method that does not take the credential type (a
    // Proxmox server whose token identifier is present but empty).
    const QByteArray fingerprint = connection.bindingFingerprint(credentialType);

    // The local connection is moved from here on, so the fingerprint is taken before this and the
    // credential is built from records.connection.
    CloudSyncConnectionRecords records{std::move(connection), std::nullopt};
    if (credentialID) {
        records.credential = AICloudExporter::verifiedBinding(
            records.connection, *credentialID, cloudSyncSecretBytes(*secret), fingerprint, credentialType);
    }
    return records;
}

std::optional<CloudSyncServer> CloudSyncServer::fromConnectionPayload(const VaultConnectionPayload& payload)
{
    const std::optional<QUuid> identifier = parseUuid(text(payload.id));
    if (!identifier || payload.parentConnectionID)
        return std::nullopt;

    CloudSyncServer server;
    server.id = *identifier;
    server.name = text(payload.displayName);
    server.host = text(payload.host);
    server.port = payload.port;
    server.username = text(payload.username);
    switch (payload.type) {
    case VaultConnectionType::pve:
        server.kind = Kind::pve;
        server.pveRealm = optionalText(payload.pveRealm);
        // A token identifier in a record that signs in with a password is dropped, because
        // CloudSyncKeychain::savePVESecret chooses the token item by the presence of this field
        // alone.
        if (payload.authMethod == VaultConnectionAuthMethod::pveToken)
            server.pveTokenID = optionalText(payload.pveTokenID);
        return server;
    case VaultConnectionType::ssh:
        if (payload.authMethod != VaultConnectionAuthMethod::password)
            return std::nullopt;
        server.kind = Kind::linux;
        return server;
    case VaultConnectionType::rdp:
    case VaultConnectionType::vnc:
    case VaultConnectionType::docker: return std::nullopt;
    }
    // Reached only when the type holds a value that no case lists.
    return std::nullopt;
}

} // namespace tw
