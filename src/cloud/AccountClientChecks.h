#pragma once

// The rules the account client applies to every grant it accepts and every
// error it hands back: the grant check against the configuration, the
// allow-list of URLs that may receive the account's bearer token for the
// AI gateway, the recognition of the service's demand for a fresh sign-in,
// and the reduction of any collaborator failure to the client's own
// errors. Pure functions; callable from any thread.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudConfiguration.h"
#include "cloud/CloudError.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <exception>
#include <optional>

namespace tw {

// Throws CloudError::invalidIdentity unless the grant's issuer is the
// configured one (same absolute text), its subject is 1 to 128 UTF-8
// bytes, its client and audience are the configured ones, the subject is
// `expectedSubject` (when given), the grant carries `expectedNonce` (when
// given), both tokens are non-empty without white space, and the expiry is
// a valid time after `now`. The ID token is not looked at here: the
// provider verified it.
void validateGrant(const VerifiedOIDCGrant& grant, const CloudConfiguration& configuration,
                   const std::optional<QString>& expectedSubject, const std::optional<QString>& expectedNonce,
                   const QDateTime& now);

// Whether `url` may receive the account's access token for the AI gateway:
// https, no user, password, query or fragment, the API's host (case
// folded) and port (absent meaning 443), a path under "/v1/ai/" without
// escapes, doubled slashes or dot segments.
bool isAllowedAIURL(const QUrl& url, const QUrl& apiURL);

// A 403 whose body is a JSON object with "error" exactly
// "recent_authentication_required".
bool isRecentAuthenticationRequired(int status, const QByteArray& body);

// A refusal (403 or 404) whose body is a JSON object with "error" exactly
// "account_deleted" or "account_not_found", read strictly: the service
// names the account deleted or unknown, on any route (the account's own,
// the devices' and the vault's alike).
bool namesAccountGone(int status, const QByteArray& body);

// Rethrows `failure` as what the account client reports: a CloudError, a
// VaultKeyError or a cancellation as it is, anything else as a
// cancellation when `cancelled` and as CloudError::identityUnavailable
// otherwise.
[[noreturn]] void rethrowAccountError(const std::exception_ptr& failure, bool cancelled = false);

// The same as a value: the CloudError the failure maps to; none when it
// maps to a cancellation or a VaultKeyError.
std::optional<CloudError> mappedAccountError(const std::exception_ptr& failure, bool cancelled = false);

// Whether the service refused the session's credentials themselves (401,
// 403, an identity it does not know, a sign-in it wants again), as opposed
// to failing on its own side.
bool rejectsCredentials(const CloudError& error);

// Whether the text holds any white space (Unicode, line breaks included).
bool containsWhitespace(const QString& text);

} // namespace tw
