#pragma once

// The tokens of an account session. Never shown: every description of the
// value is the redaction marker.

#include "cloud/CloudRedactedDebug.h"
#include "foundation/Logging.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tw {

struct CloudCredentials {
    // Bearer token for the cloud service.
    QString accessToken;
    // Token for refreshing the access token.
    QString refreshToken;
    // The last ID token, the hint when the session is ended at the
    // identity service.
    std::optional<QString> idToken;
    // When the access token expires.
    QDateTime expiresAt;
};

} // namespace tw

TW_CLOUD_REDACTED_DEBUG(tw::CloudCredentials)
