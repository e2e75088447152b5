#pragma once

#include "inventory/PVEConnectionIdentity.h"

#include <QUuid>

namespace tw {

// Ties a saved Proxmox credential to the connection it was entered for and to
// the credential revision issued when it was saved. authenticationIdentity is
// "token:" + token id, or "password:" + user name + "@" + realm.
struct PVECredentialBinding {
    PVEConnectionIdentity connection;
    QString authenticationIdentity;
    QUuid revision;

    // True when the bound connection is itself valid and equals the given
    // identity in all its fields. The authentication identity is not looked
    // at; callers compare it themselves.
    bool isValid(const PVEConnectionIdentity& identity) const;

    // The binding of a credential saved while its address had no pinned
    // certificate, moved to `pinned`, the same connection now naming the
    // certificate the user has confirmed since, under a new revision: only
    // when this binding names no fingerprint, `pinned` is valid and names
    // one, and every other field (scheme, host, port, self-signed choice,
    // account) is equal. This only narrows where the credential may be sent;
    // any other binding (another address, account or pin) gets none.
    std::optional<PVECredentialBinding> boundToConfirmedCertificate(const PVEConnectionIdentity& pinned) const;

    friend bool operator==(const PVECredentialBinding&, const PVECredentialBinding&) = default;
};

namespace json {
template <>
struct Codec<PVECredentialBinding> : RecordCodec<PVECredentialBinding> {
    static auto fields()
    {
        using R = PVECredentialBinding;
        return std::tuple{field("connection", &R::connection),
                          field("authenticationIdentity", &R::authenticationIdentity),
                          field("revision", &R::revision)};
    }
};
} // namespace json

} // namespace tw
