/*
 * Ties a session, an installation and an access token together, refusing with an exception any set
 * that does not fit.
 */
#include "cloud/CloudDeviceAuthorization.h"

#include "cloud/CloudError.h"
#include "foundation/UnicodeText.h"

namespace tw {

CloudDeviceAuthorization::CloudDeviceAuthorization(TarnwickAccountSession session, DeviceInstallation installation,
                                                   QString accessToken)
    : session_(std::move(session)), installation_(std::move(installation)), accessToken_(std::move(accessToken))
{
    // The members are tested, not the parameters, which have already been moved from.
    if (session_.deviceID != installation_.deviceID() || session_.subject.isEmpty() || session_.accountID.isEmpty()
        || accessToken_.isEmpty() || containsUnicodeWhiteSpace(accessToken_))
        throw CloudError::invalidRequest();
}

} // namespace tw
