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
