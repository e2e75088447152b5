#pragma once

// The program's relying party at the account service's sign-in service: the
// CloudIdentityProvider the account client signs in, refreshes and logs out
// through. It discovers the service and validates every token answer with
// its own OIDCJWTValidator, runs the browser round trips through a
// DesktopOIDCBrowser (the program passes the loopback browser) and the token
// requests through a DesktopOIDCTokenExchanging.
//
// Its own rules: one sign-in at a time (a second is refused with
// operationInProgress); an epoch that cancel() and logout() advance, so that
// every running operation stops with a cancellation at its next step;
// every configuration passed in must be the provider's own; a sign-in
// failure that is neither a CloudError nor a cancellation is
// identityUnavailable; a grant expires at the earlier of the token answer's
// expiry and the access token's "exp". The logout page's redirect is waited
// for at most `logoutRedirectLimit` (identityUnavailable after it): with the
// sign-in service unreachable the user's browser never comes back, and a
// wait without end would hold the browser, and with it every later sign-in.
//
// UI thread only. The operations keep their state in a block they share
// with the provider, so one still running when the provider goes away
// touches nothing freed.

#include "cloud/CloudIdentityProvider.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/OIDCJWTValidator.h"
#include "cloud/OIDCTokenClient.h"

#include <QUuid>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tw {

class DesktopOIDCIdentityProvider final : public CloudIdentityProvider {
public:
    static constexpr std::chrono::milliseconds defaultLogoutRedirectLimit{120000};

    DesktopOIDCIdentityProvider(CloudConfiguration configuration, std::shared_ptr<DesktopOIDCBrowser> browser,
                                std::shared_ptr<DesktopOIDCTokenExchanging> tokenClient,
                                std::shared_ptr<CloudHTTPTransport> transport, OIDCJWTValidator::Clock now,
                                std::optional<QUrl> trustedEndpointOrigin = std::nullopt,
                                std::chrono::milliseconds logoutRedirectLimit = defaultLogoutRedirectLimit);
    ~DesktopOIDCIdentityProvider() override;

    QCoro::Task<VerifiedOIDCGrant> authorize(std::shared_ptr<OIDCAuthTransaction> transaction) override;
    QCoro::Task<VerifiedOIDCGrant> refresh(CloudCredentials credentials, TarnwickAccountSession session,
                                           CloudConfiguration configuration) override;
    QCoro::Task<void> logout(std::optional<TarnwickAccountSession> session,
                             std::optional<CloudCredentials> credentials, CloudConfiguration configuration) override;
    void cancel() override;

    const CloudConfiguration& configuration() const;
    bool isSigningIn() const;
    std::uint64_t epoch() const;
    OIDCJWTValidator& validator();

    // The logout state: two UUID texts in a row, 72 characters.
    static QString makeLogoutState();

    // What the operations share with the provider (opaque).
    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tw
