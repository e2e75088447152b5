#pragma once

// The errors of the cluster store's own checks, and the error line a failed
// store operation shows.

#include "foundation/Error.h"

#include <QString>

#include <exception>

namespace tw {

class PVEClusterStoreError : public Error {
public:
    enum class Case {
        missingCredentials,
        keychainAuthenticationRequired,
        unsupportedConsoleType,
        unsupportedGuestAgent,
        missingTerminalProxy,
        invalidTerminalURL,
        resourceScopeUnavailable,
        taskStillRunning,
    };
    explicit PVEClusterStoreError(Case value) : case_(value) {}
    Case value() const { return case_; }
    QString userMessage() const override;
    friend bool operator==(const PVEClusterStoreError& a, const PVEClusterStoreError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// The error line of a failed store operation: a store error's own text, else
// the error's user message, else the general text.
QString pveLoadFailureMessage(const std::exception_ptr& failure);

} // namespace tw
