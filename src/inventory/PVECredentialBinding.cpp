#include "inventory/PVECredentialBinding.h"

namespace tw {

bool PVECredentialBinding::isValid(const PVEConnectionIdentity& identity) const
{
    return connection.isValid() && connection == identity;
}

} // namespace tw
