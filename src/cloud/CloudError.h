#pragma once

// The one error set of the account and cloud code, with its user texts. A
// failure of the account code leaves it as a CloudError, as a VaultKeyError
// (a vault request's) or as a cancellation (CancellationError); anything
// else that reaches the account client is reported as identityUnavailable.

#include "foundation/Error.h"

#include <QString>

#include <exception>
#include <iosfwd>

class QDebug;

namespace tw {

class CloudError : public Error {
public:
    enum class Case {
        httpStatus,
        invalidConfiguration,
        invalidRequest,
        invalidCallback,
        authorizationDenied,
        callbackConsumed,
        notAuthenticated,
        sessionChanged,
        operationInProgress,
        invalidIdentity,
        reauthenticationRequired,
        deviceQuotaExceeded,
        identityUnavailable,
        vaultUnavailable,
        networkUnavailable,
        responseTooLarge,
        invalidResponse,
        // The service refused the session as that of a deleted or unknown
        // account, or a sign-in found the remembered account replaced. The
        // service's word alone: nothing of the account is removed for it.
        accountDeleted,
    };

    explicit CloudError(Case value, int statusCode = 0)
        : case_(value), statusCode_(value == Case::httpStatus ? statusCode : 0) {}

    static CloudError httpStatus(int code) { return CloudError(Case::httpStatus, code); }
    static CloudError invalidConfiguration() { return CloudError(Case::invalidConfiguration); }
    static CloudError invalidRequest() { return CloudError(Case::invalidRequest); }
    static CloudError invalidCallback() { return CloudError(Case::invalidCallback); }
    static CloudError authorizationDenied() { return CloudError(Case::authorizationDenied); }
    static CloudError callbackConsumed() { return CloudError(Case::callbackConsumed); }
    static CloudError notAuthenticated() { return CloudError(Case::notAuthenticated); }
    static CloudError sessionChanged() { return CloudError(Case::sessionChanged); }
    static CloudError operationInProgress() { return CloudError(Case::operationInProgress); }
    static CloudError invalidIdentity() { return CloudError(Case::invalidIdentity); }
    static CloudError reauthenticationRequired() { return CloudError(Case::reauthenticationRequired); }
    static CloudError deviceQuotaExceeded() { return CloudError(Case::deviceQuotaExceeded); }
    static CloudError identityUnavailable() { return CloudError(Case::identityUnavailable); }
    static CloudError vaultUnavailable() { return CloudError(Case::vaultUnavailable); }
    static CloudError networkUnavailable() { return CloudError(Case::networkUnavailable); }
    static CloudError responseTooLarge() { return CloudError(Case::responseTooLarge); }
    static CloudError invalidResponse() { return CloudError(Case::invalidResponse); }
    static CloudError accountDeleted() { return CloudError(Case::accountDeleted); }

    Case value() const { return case_; }
    // The status of an httpStatus error; 0 for every other case.
    int statusCode() const { return statusCode_; }
    // The case's name ("httpStatus(404)", "networkUnavailable"), for logs and
    // test output; never a user text.
    QString caseName() const;
    QString userMessage() const override;

    // Same case; two httpStatus errors only with the same code.
    friend bool operator==(const CloudError& a, const CloudError& b)
    {
        return a.case_ == b.case_ && a.statusCode_ == b.statusCode_;
    }

private:
    Case case_;
    int statusCode_;
};

QDebug operator<<(QDebug debug, const CloudError& error);
std::ostream& operator<<(std::ostream& stream, const CloudError& error);

// A cancellation, a CloudError and a VaultKeyError (a locked vault's
// refusal) are kept, anything else becomes identityUnavailable (or a
// cancellation when `cancelled`). Rethrows.
[[noreturn]] void rethrowNormalizedCloudError(const std::exception_ptr& failure, bool cancelled = false);

} // namespace tw
