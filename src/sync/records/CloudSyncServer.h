#pragma once

// One managed Linux or Proxmox VE server as sync sees it, and its mapping to
// the synced connection record with the credential record of its secret (and
// back). Remote desktops are not carried: only connections of type ssh and
// pve without a parent connection are produced or accepted. Pure functions
// over values, safe on any thread.

#include "cloud/vault/VaultPayloadRecords.h"

#include <QString>
#include <QStringView>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace tw {

// The synced records of one server: its connection and, when it has a
// secret, the credential holding the secret's UTF-8 bytes.
struct CloudSyncConnectionRecords {
    VaultConnectionPayload connection;
    std::optional<VaultCredentialPayload> credential;
};

struct CloudSyncServer {
    enum class Kind { linux, pve };

    // The server's inventory identifier; also the owner of its credential
    // identifier.
    QUuid id;
    Kind kind = Kind::linux;
    QString name;
    QString host;
    std::int64_t port = 0;
    // The SSH user (Linux) or the Proxmox user of a password login; empty for
    // a Proxmox server that signs in with an API token.
    QString username;
    std::optional<QString> pveRealm;
    // "user@realm!name" when the Proxmox server signs in with an API token.
    std::optional<QString> pveTokenID;

    // Trimmed; only what follows "://" and precedes the first "/"; the inside
    // of "[...]"; without a ":port" when the text holds exactly one colon;
    // lower case.
    static QString normalizedHost(QStringView host);

    // The connection record (host normalised) and, for a secret that is
    // present and not empty, its credential record. Throws
    // CloudSyncMappingError::invalidRecord for an empty normalised host or a
    // port outside 1 to 65535, and passes on the vault's errors of the
    // binding fingerprint (VaultError::invalidPayload, computed with or
    // without a secret) and AICloudExportError of the credential builder.
    CloudSyncConnectionRecords syncRecords(const std::optional<QString>& secret) const;

    // The server a synced connection stands for: none for an identifier that
    // is no UUID, a connection with a parent, an ssh connection that does not
    // sign in with a password, and every other type. Host and port are taken
    // as they are. Never throws.
    static std::optional<CloudSyncServer> fromConnectionPayload(const VaultConnectionPayload& payload);

    friend bool operator==(const CloudSyncServer&, const CloudSyncServer&) = default;
};

// "linux" and "pve"; none for any other text.
QString rawValue(CloudSyncServer::Kind kind);
std::optional<CloudSyncServer::Kind> cloudSyncServerKind(QStringView raw);

} // namespace tw
