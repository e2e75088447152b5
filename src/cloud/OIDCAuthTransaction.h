#pragma once

// One attempt to sign in through the browser with the authorization-code
// flow and PKCE S256: the attempt's secrets (code verifier, state, nonce),
// the authorization URL made from them, and a one-shot latch. The first
// callback is checked against everything the attempt expects and yields the
// code; no second callback is ever accepted. Shared between the account
// client and the identity provider; safe to use from any thread.

#include "cloud/CloudConfiguration.h"
#include "cloud/CloudRedactedDebug.h"
#include "foundation/Logging.h"

#include <QMutex>
#include <QString>
#include <QUrl>

#include <optional>

namespace tw {

class OIDCAuthTransaction {
public:
    static constexpr const char* unreservedCharacters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    static constexpr const char* requestedScopes = "openid profile offline_access";

    // Draws the verifier, state and nonce (32 secure random bytes each, as
    // Base64url: 43 characters). Throws CloudError::invalidRequest when the
    // generator fails, else as the other constructor.
    OIDCAuthTransaction(const CloudConfiguration& configuration, std::optional<int> maxAge);
    // Throws CloudError::invalidConfiguration for a verifier outside 43 to
    // 128 unreserved characters, an empty state or nonce, or a maximum age
    // outside 0 to 300 seconds.
    OIDCAuthTransaction(const CloudConfiguration& configuration, const QString& codeVerifier, const QString& state,
                        const QString& nonce, std::optional<int> maxAge);
    OIDCAuthTransaction(const OIDCAuthTransaction&) = delete;
    OIDCAuthTransaction& operator=(const OIDCAuthTransaction&) = delete;

    const QUrl& authorizationURL() const { return authorizationURL_; }
    const QString& codeVerifier() const { return codeVerifier_; }
    const QString& nonce() const { return nonce_; }
    // The state the authorization URL carries; the browser waits for the
    // redirect that brings it back.
    const QString& state() const { return state_; }
    const CloudConfiguration& configuration() const { return configuration_; }

    // Checks the redirect the browser returned and hands out its code. The
    // first call spends the transaction, whatever its outcome. Throws
    // CloudError::callbackConsumed (a second call, or after invalidate()),
    // authorizationDenied (an error without a code) or invalidCallback.
    QString acceptCallback(const QUrl& callback);
    void invalidate();
    bool accepted() const;

private:
    QUrl authorizationURL_;
    QString codeVerifier_;
    QString nonce_;
    CloudConfiguration configuration_;
    QString state_;
    mutable QMutex lock_;
    bool consumed_ = false;
    bool accepted_ = false;
};

} // namespace tw

TW_CLOUD_REDACTED_DEBUG(tw::OIDCAuthTransaction)
