/*
 * Gives the vault's error cases their names for logs and tests, recognises one case inside a
 * stored exception, and reads the service's error code from a response body. Neither the check of
 * a stored exception nor the decoding of a body throws for input of another kind: they answer
 * false and none.
 */
#include "cloud/vault/VaultErrors.h"

#include "foundation/Json.h"
#include "foundation/JsonReading.h"

namespace tw {

bool VaultKeyError::isOperationInProgress(const std::exception_ptr& failure)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so no failure is answered first.
    // Rethrowing is how the stored type can be examined; the exception does not leave this
    // function.
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const VaultKeyError& error) {
        return error.value() == Case::operationInProgress;
    } catch (...) {
        // Any other type, VaultError included, is simply not this case.
        return false;
    }
}

const char* VaultError::caseName() const noexcept
{
    // Without a default label a compiler can warn when a new case has no name here. The return
    // after the switch serves values outside the enumeration.
    switch (case_) {
    case Case::invalidScope: return "invalidScope";
    case Case::invalidEnvelope: return "invalidEnvelope";
    case Case::invalidPayload: return "invalidPayload";
    case Case::oversized: return "oversized";
    case Case::unsupportedVersion: return "unsupportedVersion";
    }
    return "VaultError";
}

const char* VaultKeyError::caseName() const noexcept
{
    switch (case_) {
    case Case::invalidKey: return "invalidKey";
    case Case::authenticationFailed: return "authenticationFailed";
    case Case::invalidMembership: return "invalidMembership";
    case Case::expiredRequest: return "expiredRequest";
    case Case::fingerprintMismatch: return "fingerprintMismatch";
    case Case::locked: return "locked";
    case Case::storageUnavailable: return "storageUnavailable";
    case Case::scopeChanged: return "scopeChanged";
    case Case::checkpointRejected: return "checkpointRejected";
    case Case::recoveryNotSaved: return "recoveryNotSaved";
    case Case::operationInProgress: return "operationInProgress";
    case Case::rotationDiscarded: return "rotationDiscarded";
    case Case::rotationSuperseded: return "rotationSuperseded";
    case Case::rotationSupersededIncludingRevoked: return "rotationSupersededIncludingRevoked";
    case Case::memberRecordsRefused: return "memberRecordsRefused";
    case Case::memberRecordsRolledBack: return "memberRecordsRolledBack";
    case Case::memberRevoked: return "memberRevoked";
    case Case::historyForked: return "historyForked";
    }
    return "VaultKeyError";
}

std::optional<VaultServerError> VaultServerError::decode(QByteArrayView body)
{
    // The length is passed explicitly because a byte view need not end in a zero byte.
    const std::optional<Json> parsed = json::parseIfValid(std::string_view(body.data(), size_t(body.size())));
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& value = *parsed;
    auto found = value.find("error");
    // {"error":"x"} gives "x", while {"error":5}, {} and [] give none. An empty string still
    // counts as a code.
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    return VaultServerError{QString::fromStdString(found->get<std::string>())};
}

} // namespace tw
