#pragma once

// The contract through which the account client signs a person in at the
// sign-in service, refreshes the tokens and logs out. The provider verifies
// the ID token of every answer before it returns a grant; the account
// client still checks the grant against its configuration. Runs on the UI
// thread's event loop; every call may end in a CloudError or a
// cancellation.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudConfiguration.h"
#include "cloud/CloudCredentials.h"
#include "cloud/OIDCAuthTransaction.h"

#include <QCoroTask>

#include <memory>
#include <optional>

namespace tw {

class CloudIdentityProvider {
public:
    virtual ~CloudIdentityProvider() = default;
    // The browser round trip, the code exchange and the token validation of
    // one interactive sign-in prepared as `transaction`.
    virtual QCoro::Task<VerifiedOIDCGrant> authorize(std::shared_ptr<OIDCAuthTransaction> transaction) = 0;
    virtual QCoro::Task<VerifiedOIDCGrant> refresh(CloudCredentials credentials, TarnwickAccountSession session,
                                                   CloudConfiguration configuration) = 0;
    // Ends the session at the sign-in service (the browser's logout round
    // trip); cancels whatever sign-in runs first.
    virtual QCoro::Task<void> logout(std::optional<TarnwickAccountSession> session,
                                     std::optional<CloudCredentials> credentials,
                                     CloudConfiguration configuration) = 0;
    // Stops every running operation at its next step. Never throws.
    virtual void cancel() = 0;
};

} // namespace tw
