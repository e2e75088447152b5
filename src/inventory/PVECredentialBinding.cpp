#include "inventory/PVECredentialBinding.h"

#include "foundation/Uuid.h"

namespace tw {

bool PVECredentialBinding::isValid(const PVEConnectionIdentity& identity) const
{
    return connection.isValid() && connection == identity;
}

std::optional<PVECredentialBinding> PVECredentialBinding::boundToConfirmedCertificate(
    const PVEConnectionIdentity& pinned) const
{
    if (connection.certificateFingerprint || !pinned.certificateFingerprint || pinned.certificateFingerprint->isEmpty()
        || !pinned.isValid())
        return std::nullopt;
    PVEConnectionIdentity unpinned = pinned;
    unpinned.certificateFingerprint.reset();
    if (connection != unpinned)
        return std::nullopt;
    return PVECredentialBinding{pinned, authenticationIdentity, makeUuid()};
}

} // namespace tw
