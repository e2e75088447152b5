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
    // The connection has no fingerprint yet; with the pinned one added it
    // must be the pinned identity in every other field.
    PVEConnectionIdentity withPin = connection;
    withPin.certificateFingerprint = pinned.certificateFingerprint;
    if (withPin != pinned)
        return std::nullopt;
    return PVECredentialBinding{pinned, authenticationIdentity, makeUuid()};
}

} // namespace tw
