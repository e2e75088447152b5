#pragma once

// The replica's word that every object it holds is sealed under `keyEpoch`,
// taken under `lease`, which must still be active when the key manager
// retires the older root keys on its strength. Built by the replica store;
// never encoded or stored.

#include "cloud/CloudReplicaLease.h"
#include "cloud/VaultScope.h"

#include <cstdint>
#include <memory>

namespace tw {

struct CloudReplicaMigrationCheckpoint {
    VaultScope scope;
    std::uint64_t keyEpoch = 0;
    std::shared_ptr<CloudReplicaLease> lease;
};

} // namespace tw
