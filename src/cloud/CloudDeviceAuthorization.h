#pragma once

// What a device-signed request needs: the signed-in session, this
// computer's installation (the same device ID) and the current bearer
// access token. Made only through its checks; prints redacted.

#include "cloud/CloudAccountRecords.h"

#include <QString>

namespace tw {

class CloudDeviceAuthorization {
public:
    // Throws CloudError::invalidRequest where the installation is another
    // device's, the subject or account ID is empty, or the token is empty or
    // holds white space.
    CloudDeviceAuthorization(TarnwickAccountSession session, DeviceInstallation installation, QString accessToken);

    const TarnwickAccountSession& session() const { return session_; }
    const DeviceInstallation& installation() const { return installation_; }
    const QString& accessToken() const { return accessToken_; }

private:
    TarnwickAccountSession session_;
    DeviceInstallation installation_;
    QString accessToken_;
};

} // namespace tw

TW_CLOUD_REDACTED_DEBUG(tw::CloudDeviceAuthorization)
