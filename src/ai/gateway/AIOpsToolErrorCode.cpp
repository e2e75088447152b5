/*
 * Maps a failed tool call to a fixed error code and a collection state, so the model sees a known
 * word instead of an exception's own text. errorCode rethrows the stored exception to learn its
 * type and hands the case value to the helper for that type. toolErrorPayload wraps the code in
 * JSON and adds the details a command refusal carries. allToolErrorCodes lists the codes the
 * helpers can give, and has to be kept in step with them by hand.
 */
#include "ai/gateway/AIOpsToolErrorCode.h"

#include "ai/actions/AICommandTextRefusal.h"
#include "ai/reads/AIDeviceOwner.h"
#include "ai/scope/AICommandRequest.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "inventory/KeychainError.h"
#include "pve/PVEError.h"
#include "runtime/ServerRuntimeIssueMapping.h"
#include "ssh/NativeSSHClient.h"

namespace tw {

namespace {

using C = AIReadCollection;

// The texts are plain ASCII literals, so fromLatin1 converts them unchanged.
AIOpsToolErrorCode code(C collection, const char* text)
{
    return {collection, QString::fromLatin1(text)};
}

// A certificate waiting for confirmation counts as notConfigured, as a setup step is still open,
// while one that changed counts as permissionDenied.
AIOpsToolErrorCode pveValidation(PVEConnectionValidationError::Case value)
{
    using V = PVEConnectionValidationError::Case;
    switch (value) {
    case V::credentialRebindingRequired:
        return code(C::notConfigured, "pve_credentials_require_endpoint_rebinding");
    case V::targetChanged:
        return code(C::cancelled, "pve_target_or_credential_changed");
    case V::responseTooLarge:
        return code(C::sourceError, "pve_response_too_large");
    case V::certificateConfirmationRequired:
        return code(C::notConfigured, "pve_certificate_confirmation_required");
    case V::certificateChanged:
        return code(C::permissionDenied, "pve_certificate_changed");
    case V::parsingFailed:
        return code(C::sourceError, "pve_response_parse_failed");
    }
    // The switch has no default, so a compiler can warn when a new case is left unmapped. This
    // return serves a value outside the listed cases; the other helpers follow the same pattern.
    return code(C::sourceError, "read_failed");
}

AIOpsToolErrorCode pve(PVEError::Case value)
{
    using P = PVEError::Case;
    switch (value) {
    case P::unauthorized:
        return code(C::permissionDenied, "pve_authentication_failed");
    case P::permissionDenied:
        return code(C::permissionDenied, "pve_api_permission_denied");
    case P::invalidResponse:
        // The same code as for parsingFailed above: both mean that an answer came but could not be
        // used.
        return code(C::sourceError, "pve_response_parse_failed");
    case P::sslCertificateInvalid:
        return code(C::permissionDenied, "pve_tls_validation_failed");
    case P::timeout:
        return code(C::unreachable, "pve_request_timed_out");
    case P::networkError:
        return code(C::unreachable, "pve_network_failed");
    // These cases share one general code, so an HTTP status, for instance, is not told apart from
    // a failed task.
    case P::connectionFailed:
    case P::taskFailed:
    case P::versionIncompatible:
    case P::hostNotFound:
    case P::consoleRequiresPasswordAuthentication:
    case P::invalidConsoleURL:
    case P::httpStatus:
        return code(C::sourceError, "pve_api_request_failed");
    }
    return code(C::sourceError, "pve_api_request_failed");
}

// Everything except a cancel or a timeout ends as unreachable, TLS failures included. That differs
// from PVEError, where an invalid certificate is permissionDenied.
AIOpsToolErrorCode url(QNetworkReply::NetworkError value)
{
    if (value == QNetworkReply::OperationCanceledError)
        return code(C::cancelled, "network_request_cancelled");
    if (value == QNetworkReply::TimeoutError)
        return code(C::unreachable, "network_request_timed_out");
    return code(C::unreachable, "network_or_tls_failed");
}

AIOpsToolErrorCode keychain(KeychainError::Case value)
{
    using K = KeychainError::Case;
    switch (value) {
    case K::authenticationRequired:
        return code(C::permissionDenied, "keychain_authorization_required");
    case K::notFound:
        return code(C::notConfigured, "credentials_missing");
    // Failed saves and deletes share the read code, so the code alone does not tell which store
    // operation failed.
    case K::readFailed:
    case K::saveFailed:
    case K::deleteFailed:
    case K::secretServiceUnavailable: // a status-bearing failure of the store
        return code(C::sourceError, "keychain_read_failed");
    }
    return code(C::sourceError, "keychain_read_failed");
}

AIOpsToolErrorCode ssh(NativeSSHClient::Error::Case value)
{
    using S = NativeSSHClient::Error::Case;
    switch (value) {
    case S::launchFailed:
        return code(C::unreachable, "ssh_connection_failed");
    case S::commandFailed:
        return code(C::sourceError, "remote_command_failed");
    case S::invalidEndpoint:
        return code(C::notConfigured, "ssh_endpoint_invalid");
    case S::timeout:
        // The same code also comes from AIReadTimeout and from a command's timedOut, so the model
        // sees one word for the three kinds of timeout.
        return code(C::unreachable, "connection_or_read_timeout");
    case S::notConnected:
        return code(C::unreachable, "ssh_not_connected");
    }
    return code(C::sourceError, "read_failed");
}

AIOpsToolErrorCode command(AICommandError::Case value)
{
    using A = AICommandError::Case;
    switch (value) {
    // Keep this apart from notSubmittedCancelled below: here the command may have run, there it
    // was never submitted, which matters to whoever considers repeating it.
    case A::outcomeUnknown:
        return code(C::sourceError, "command_outcome_unknown");
    case A::timedOut:
        return code(C::unreachable, "connection_or_read_timeout");
    case A::disconnected:
        return code(C::unreachable, "ssh_disconnected");
    case A::hostTrustRequired:
        return code(C::permissionDenied, "ssh_host_trust_required");
    case A::targetChanged:
        // A changed target is notConfigured here, while the PVE validation case of the same name
        // is cancelled.
        return code(C::notConfigured, "target_or_connection_changed");
    case A::notSubmittedCancelled:
        return code(C::cancelled, "command_not_submitted");
    }
    return code(C::sourceError, "read_failed");
}

AIOpsToolErrorCode scope(AIDeviceScopeError::Case value)
{
    using D = AIDeviceScopeError::Case;
    switch (value) {
    case D::invalidSelection:
        return code(C::notConfigured, "tool_or_target_not_supported");
    case D::unavailableTarget:
        return code(C::notConfigured, "target_or_connection_unavailable");
    case D::revoked:
        return code(C::cancelled, "read_authorization_revoked");
    case D::directoryUnavailable:
    case D::invalidCursor:
        return code(C::sourceError, "read_failed");
    }
    return code(C::sourceError, "read_failed");
}

} // namespace

AIOpsToolErrorCode errorCode(const std::exception_ptr& failure)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so an empty failure is answered
    // before the try block.
    if (!failure)
        return code(C::sourceError, "read_failed");
    // Handlers are tried from top to bottom. A handler for a base class must therefore stand below
    // those for its derived classes, or it would take their errors. The last one catches
    // everything else as read_failed.
    try {
        std::rethrow_exception(failure);
    } catch (const PVEConnectionValidationError& error) {
        return pveValidation(error.value());
    } catch (const PVEError& error) {
        return pve(error.value());
    } catch (const URLLoadingError& error) {
        return url(error.code());
    } catch (const KeychainError& error) {
        return keychain(error.value());
    } catch (const NativeSSHClient::Error& error) {
        return ssh(error.value());
    } catch (const AIReadTimeout&) {
        return code(C::unreachable, "connection_or_read_timeout");
    } catch (const AICommandError& error) {
        return command(error.errorCase());
    } catch (const AICommandTextRefusal&) {
        return code(C::sourceError, AICommandTextRefusal::errorCode);
    } catch (const AIDeviceScopeError& error) {
        return scope(error.errorCase());
    } catch (...) {
        return code(C::sourceError, "read_failed");
    }
}

// The collection state is left out; only the code goes into the payload. A PVEError timeout gives
// {"error": "pve_request_timed_out"}.
AIJSONValue toolErrorPayload(const std::exception_ptr& failure)
{
    AIJSONValue::Object members;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const AICommandTextRefusal& refusal) {
            // Only this type adds members of its own. Other exceptions are swallowed here and get
            // their code from errorCode below, which rethrows the same pointer again.
            members = refusal.modelMembers();
        } catch (...) {
        }
    }
    // Set last and with overwriting, so "error" holds the mapped code even if the refusal's
    // members already had that key.
    members.insert_or_assign(QStringLiteral("error"), AIJSONValue::string(errorCode(failure).code));
    return AIJSONValue::object(std::move(members));
}

const std::vector<QString>& allToolErrorCodes()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<QString> codes = [] {
        std::vector<QString> list;
        // A new code returned by a helper has to be added here too, as nothing ties the two
        // together. Codes that several helpers share, such as connection_or_read_timeout, appear
        // once.
        for (const char* text :
             {"pve_credentials_require_endpoint_rebinding", "pve_target_or_credential_changed", "pve_response_too_large",
              "pve_certificate_confirmation_required", "pve_certificate_changed", "pve_response_parse_failed",
              "pve_authentication_failed", "pve_api_permission_denied", "pve_tls_validation_failed",
              "pve_request_timed_out", "pve_network_failed", "pve_api_request_failed", "network_request_cancelled",
              "network_request_timed_out", "network_or_tls_failed", "keychain_authorization_required",
              "credentials_missing", "keychain_read_failed", "ssh_connection_failed", "remote_command_failed",
              "ssh_endpoint_invalid", "connection_or_read_timeout", "ssh_not_connected", "command_outcome_unknown",
              "ssh_disconnected", "ssh_host_trust_required", "target_or_connection_changed", "command_not_submitted",
              AICommandTextRefusal::errorCode, "tool_or_target_not_supported", "target_or_connection_unavailable",
              "read_authorization_revoked", "read_failed"})
            list.push_back(QString::fromLatin1(text));
        return list;
    }();
    return codes;
}

} // namespace tw
