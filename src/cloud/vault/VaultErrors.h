#pragma once

// The two error sets of the account vault's code, neither with a user text
// (the screens above decide what to show):
// - VaultError: a document of the vault (scope, envelope, mutation, payload)
//   that breaks its rules;
// - VaultKeyError: everything about keys, sealing and opening, signed
//   statements and the key operations.
// And VaultServerError, the "error" code with which the vault service
// explains a refused request.

#include <QByteArrayView>
#include <QString>

#include <exception>
#include <optional>

namespace tw {

class VaultError : public std::exception {
public:
    enum class Case { invalidScope, invalidEnvelope, invalidPayload, oversized, unsupportedVersion };

    explicit VaultError(Case value) : case_(value) {}
    static VaultError invalidScope() { return VaultError(Case::invalidScope); }
    static VaultError invalidEnvelope() { return VaultError(Case::invalidEnvelope); }
    static VaultError invalidPayload() { return VaultError(Case::invalidPayload); }
    static VaultError oversized() { return VaultError(Case::oversized); }
    static VaultError unsupportedVersion() { return VaultError(Case::unsupportedVersion); }

    Case value() const { return case_; }
    // "invalidPayload" and so on, for logs and test output.
    const char* caseName() const noexcept;
    const char* what() const noexcept override { return caseName(); }
    friend bool operator==(const VaultError& a, const VaultError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

class VaultKeyError : public std::exception {
public:
    enum class Case {
        invalidKey,
        authenticationFailed,
        invalidMembership,
        expiredRequest,
        fingerprintMismatch,
        locked,
        storageUnavailable,
        scopeChanged,
        checkpointRejected,
        recoveryNotSaved,
        operationInProgress,
        // A rotation whose kit the user confirmed could not be finished and
        // its new root was dropped: that kit does not open the vault, the
        // earlier one still does.
        rotationDiscarded,
        // Another device rotated the vault first: the kit the user just
        // confirmed opens nothing, and neither does the one saved before;
        // the kit saved on the device that rotated does.
        rotationSuperseded,
        // The same, and the epoch that other device made went to a device
        // this computer knows revoked: the vault needs another rotation
        // without it.
        rotationSupersededIncludingRevoked,
        // The vault's membership records do not hold: an entry's form,
        // place in the chain or signature is wrong.
        memberRecordsRefused,
        // The service's membership records are fewer than, or other than,
        // the ones this computer verified before (rolled back or forked).
        memberRecordsRolledBack,
        // The device asked for is revoked in the vault's records: a
        // revocation is final, it is never let in again.
        memberRevoked,
        // The vault's membership log has split: another computer made a
        // plan under a log head that is not on this computer's chain, or
        // the service's log holds another entry where this computer pinned
        // its own. This computer seals nothing until the user compared the
        // history codes of two computers and found them equal.
        historyForked,
    };

    explicit VaultKeyError(Case value) : case_(value) {}
    static VaultKeyError invalidKey() { return VaultKeyError(Case::invalidKey); }
    static VaultKeyError authenticationFailed() { return VaultKeyError(Case::authenticationFailed); }
    static VaultKeyError invalidMembership() { return VaultKeyError(Case::invalidMembership); }
    static VaultKeyError expiredRequest() { return VaultKeyError(Case::expiredRequest); }
    static VaultKeyError fingerprintMismatch() { return VaultKeyError(Case::fingerprintMismatch); }
    static VaultKeyError locked() { return VaultKeyError(Case::locked); }
    static VaultKeyError storageUnavailable() { return VaultKeyError(Case::storageUnavailable); }
    static VaultKeyError scopeChanged() { return VaultKeyError(Case::scopeChanged); }
    static VaultKeyError checkpointRejected() { return VaultKeyError(Case::checkpointRejected); }
    static VaultKeyError recoveryNotSaved() { return VaultKeyError(Case::recoveryNotSaved); }
    static VaultKeyError operationInProgress() { return VaultKeyError(Case::operationInProgress); }
    static VaultKeyError rotationDiscarded() { return VaultKeyError(Case::rotationDiscarded); }
    static VaultKeyError rotationSuperseded() { return VaultKeyError(Case::rotationSuperseded); }
    static VaultKeyError rotationSupersededIncludingRevoked()
    {
        return VaultKeyError(Case::rotationSupersededIncludingRevoked);
    }
    static VaultKeyError memberRecordsRefused() { return VaultKeyError(Case::memberRecordsRefused); }
    static VaultKeyError memberRecordsRolledBack() { return VaultKeyError(Case::memberRecordsRolledBack); }
    static VaultKeyError memberRevoked() { return VaultKeyError(Case::memberRevoked); }
    static VaultKeyError historyForked() { return VaultKeyError(Case::historyForked); }

    Case value() const { return case_; }
    const char* caseName() const noexcept;
    const char* what() const noexcept override { return caseName(); }
    friend bool operator==(const VaultKeyError& a, const VaultKeyError& b) { return a.case_ == b.case_; }

    // Whether `failure` is operationInProgress: another exclusive operation
    // of the vault (a sync pass) ran, and this one did not begin.
    static bool isOperationInProgress(const std::exception_ptr& failure);

private:
    Case case_;
};

// The service's explanation of a refused vault request: a JSON object with a
// string member "error" (other members ignored). None for any other body,
// which then carries no server error code.
struct VaultServerError {
    QString error;
    static std::optional<VaultServerError> decode(QByteArrayView body);
};

} // namespace tw
