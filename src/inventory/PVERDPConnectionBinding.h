#pragma once

#include "foundation/Json.h"

#include <QHashFunctions>
#include <QString>
#include <QUuid>

namespace tw {

// Ties a remote desktop to a Proxmox guest: the cluster's server record, the
// node and the guest's VM id.
struct PVERDPConnectionBinding {
    QUuid serverID;
    QString node;
    qint64 vmID = 0;

    friend bool operator==(const PVERDPConnectionBinding&, const PVERDPConnectionBinding&) = default;
};

inline size_t qHash(const PVERDPConnectionBinding& binding, size_t seed = 0) noexcept
{
    return qHashMulti(seed, binding.serverID, binding.node, binding.vmID);
}

namespace json {
template <>
struct Codec<PVERDPConnectionBinding> : RecordCodec<PVERDPConnectionBinding> {
    static auto fields()
    {
        using R = PVERDPConnectionBinding;
        return std::tuple{field("serverID", &R::serverID), field("node", &R::node), field("vmID", &R::vmID)};
    }
};
} // namespace json

} // namespace tw
