#pragma once

#include "foundation/Date.h"
#include "foundation/Json.h"
#include "inventory/ServerEndpoint.h"
#include "inventory/ServerKind.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVEConnectionIdentity.h"

#include <QString>
#include <QUuid>
#include <optional>

namespace tw {

// One managed target: a Linux host reached over SSH or a Proxmox VE cluster
// reached over HTTPS. `id` is also the keyring account of its credentials.
// The record holds what the user saved and nothing observed: reachability
// and the other observations live in the runtime status beside it
// (runtime/ServerRuntimeStore.h). Equality covers every saved field; what
// makes two records the same server is sameServerIdentity below.
struct ManagedServer {
    QUuid id;
    QString name;
    ServerKind kind = ServerKind::linux;
    // As the user entered it: may carry a scheme, a port, a user name or a
    // bracketed IPv6 literal.
    QString host;
    // Used when host names no port.
    qint64 port = 0;
    // The SSH user of a Linux host; the account of a Proxmox server.
    QString username;
    // Proxmox: self-signed certificates are allowed, under the pinning rules.
    bool allowInsecureTLS = false;

    // parseServerEndpoint(host, port).
    ServerEndpoint endpoint() const { return parseServerEndpoint(host, port); }

    // The display form of the endpoint: "user@host:port" for a Linux server
    // with a user name, else "host:port".
    QString endpointSummary() const;

    // The identity under which a Proxmox server's credentials are bound and its
    // certificate pinned. The pin is read from the trust store only when
    // allowInsecureTLS is set.
    PVEConnectionIdentity connectionIdentity(const PVECertificateTrustStore& trustStore) const;
    // The same without the pin. Two records' connections compare equal by
    // these exactly when they do by connectionIdentity, since the pin follows
    // from the other fields.
    PVEConnectionIdentity connectionIdentityWithoutPin() const;

    friend bool operator==(const ManagedServer&, const ManagedServer&) = default;
};

// Whether two records are the same saved server reached the same way: the
// same id, kind and connection identity (host, port, user name, the TLS
// choice; connectionIdentityWithoutPin). The name is no part of it: a rename
// changes the record of the same server, while a new host, port, user or
// kind makes it another server to whatever holds state for it.
bool sameServerIdentity(const ManagedServer& a, const ManagedServer& b);

// The normalised host of a Proxmox connection: trimmed, read as a URL
// (https assumed), lower case, "." "[" "]" trimmed from both ends.
QString normalizedPVEHost(const QString& hostText);

namespace json {
template <>
struct Codec<ManagedServer> : RecordCodec<ManagedServer> {
    static auto fields()
    {
        return std::tuple{field("id", &ManagedServer::id),
                          field("name", &ManagedServer::name),
                          field("kind", &ManagedServer::kind),
                          field("host", &ManagedServer::host),
                          field("port", &ManagedServer::port),
                          field("username", &ManagedServer::username),
                          field("allowInsecureTLS", &ManagedServer::allowInsecureTLS)};
    }
};
} // namespace json

} // namespace tw
