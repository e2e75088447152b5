// The fixed codes with which failed device reads reach the model: every case
// of every error type, its collection, the order in which types are tested,
// and that nothing of an error's text reaches the code.

#include "ai/gateway/AIOpsToolErrorCode.h"
#include "ai/gateway/AIOpsToolResult.h"

#include "ai/actions/AICommandTextRefusal.h"
#include "ai/reads/AIDeviceOwner.h"
#include "ai/scope/AICommandRequest.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Json.h"
#include "inventory/KeychainError.h"
#include "pve/PVEError.h"
#include "runtime/ServerRuntimeIssueMapping.h"
#include "ssh/NativeSSHClient.h"

#include <gtest/gtest.h>

#include <set>

namespace tw {
namespace {

using C = AIReadCollection;

// One row of the mapping table: an error as it would be caught, and the pair it must turn into.
// The name is used for test output and plays no part in the mapping.
struct Case {
    const char* name;
    // Held as an exception_ptr so that unrelated error types fit in one vector and reach errorCode
    // without losing their concrete type.
    std::exception_ptr error;
    C collection;
    const char* code;
};

// E is deduced from the argument and taken by value, so the stored exception has the static type
// the caller wrote. Passing an error through a base class reference would slice it, and the row
// would then test the base type's mapping.
template <class E>
std::exception_ptr ptr(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// Builds the table afresh for each caller. Both tests that loop over it need it complete: one
// checks the pairs, the other that the rows together reach every code. An error case added to the
// mapping needs a row here.
std::vector<Case> cases()
{
    using V = PVEConnectionValidationError::Case;
    // The error's type counts as well as its meaning. A TLS failure is permissionDenied as a
    // PVEError but unreachable as a URLLoadingError, and a PVEError::networkError wrapping
    // TimeoutError gives pve_network_failed, not pve_request_timed_out. Several rows carry host
    // names or output as their text; since codes are compared whole, any of that text in a code
    // fails its row.
    return {
        {"pve rebinding", ptr(PVEConnectionValidationError(V::credentialRebindingRequired)), C::notConfigured,
         "pve_credentials_require_endpoint_rebinding"},
        {"pve target changed", ptr(PVEConnectionValidationError(V::targetChanged)), C::cancelled,
         "pve_target_or_credential_changed"},
        {"pve too large", ptr(PVEConnectionValidationError(V::responseTooLarge)), C::sourceError,
         "pve_response_too_large"},
        {"pve certificate confirmation", ptr(PVEConnectionValidationError(V::certificateConfirmationRequired)),
         C::notConfigured, "pve_certificate_confirmation_required"},
        {"pve certificate changed", ptr(PVEConnectionValidationError(V::certificateChanged)), C::permissionDenied,
         "pve_certificate_changed"},
        {"pve parsing", ptr(PVEConnectionValidationError(V::parsingFailed)), C::sourceError,
         "pve_response_parse_failed"},
        {"pve unauthorized", ptr(PVEError::unauthorized()), C::permissionDenied, "pve_authentication_failed"},
        {"pve permission", ptr(PVEError::permissionDenied()), C::permissionDenied, "pve_api_permission_denied"},
        {"pve invalid response", ptr(PVEError::invalidResponse()), C::sourceError, "pve_response_parse_failed"},
        {"pve tls", ptr(PVEError::sslCertificateInvalid()), C::permissionDenied, "pve_tls_validation_failed"},
        {"pve timeout", ptr(PVEError::timeout()), C::unreachable, "pve_request_timed_out"},
        {"pve network", ptr(PVEError::networkError(QNetworkReply::TimeoutError, QStringLiteral("host pve1 down"))),
         C::unreachable, "pve_network_failed"},
        {"pve connection failed", ptr(PVEError::connectionFailed(QStringLiteral("No base URL"))), C::sourceError,
         "pve_api_request_failed"},
        {"pve task failed", ptr(PVEError::taskFailed(QStringLiteral("x"))), C::sourceError, "pve_api_request_failed"},
        {"pve version", ptr(PVEError::versionIncompatible(QStringLiteral("6"))), C::sourceError,
         "pve_api_request_failed"},
        {"pve host not found", ptr(PVEError::hostNotFound()), C::sourceError, "pve_api_request_failed"},
        {"pve console password", ptr(PVEError::consoleRequiresPasswordAuthentication()), C::sourceError,
         "pve_api_request_failed"},
        {"pve console url", ptr(PVEError::invalidConsoleURL()), C::sourceError, "pve_api_request_failed"},
        {"pve http status", ptr(PVEError::httpStatus(500, QStringLiteral("boom"))), C::sourceError,
         "pve_api_request_failed"},
        {"url cancelled", ptr(URLLoadingError(QNetworkReply::OperationCanceledError, {})), C::cancelled,
         "network_request_cancelled"},
        {"url timed out", ptr(URLLoadingError(QNetworkReply::TimeoutError, {})), C::unreachable,
         "network_request_timed_out"},
        {"url tls", ptr(URLLoadingError(QNetworkReply::SslHandshakeFailedError, {})), C::unreachable,
         "network_or_tls_failed"},
        {"keychain authentication", ptr(KeychainError::authenticationRequired()), C::permissionDenied,
         "keychain_authorization_required"},
        {"keychain missing", ptr(KeychainError::notFound()), C::notConfigured, "credentials_missing"},
        {"keychain read", ptr(KeychainError::readFailed(5)), C::sourceError, "keychain_read_failed"},
        {"keychain save", ptr(KeychainError::saveFailed(5)), C::sourceError, "keychain_read_failed"},
        {"keychain delete", ptr(KeychainError::deleteFailed(5)), C::sourceError, "keychain_read_failed"},
        {"ssh launch", ptr(NativeSSHClient::Error::launchFailed(QStringLiteral("db01.internal refused"))),
         C::unreachable, "ssh_connection_failed"},
        {"ssh command", ptr(NativeSSHClient::Error::commandFailed(QStringLiteral("secret output"))), C::sourceError,
         "remote_command_failed"},
        {"ssh endpoint", ptr(NativeSSHClient::Error::invalidEndpoint()), C::notConfigured, "ssh_endpoint_invalid"},
        {"ssh timeout", ptr(NativeSSHClient::Error::timeout()), C::unreachable, "connection_or_read_timeout"},
        {"ssh not connected", ptr(NativeSSHClient::Error::notConnected()), C::unreachable, "ssh_not_connected"},
        {"read timeout", ptr(AIReadTimeout()), C::unreachable, "connection_or_read_timeout"},
        {"command unknown", ptr(AICommandError::outcomeUnknown(std::nullopt)), C::sourceError,
         "command_outcome_unknown"},
        {"command timed out", ptr(AICommandError::timedOut(AICommandSubmission::submitted, std::nullopt)),
         C::unreachable, "connection_or_read_timeout"},
        {"command disconnected", ptr(AICommandError::disconnected(AICommandSubmission::submitted, std::nullopt)),
         C::unreachable, "ssh_disconnected"},
        {"command host trust", ptr(AICommandError::hostTrustRequired()), C::permissionDenied,
         "ssh_host_trust_required"},
        {"command target changed", ptr(AICommandError::targetChanged()), C::notConfigured,
         "target_or_connection_changed"},
        {"command not submitted", ptr(AICommandError::notSubmittedCancelled()), C::cancelled, "command_not_submitted"},
        // A refused command is an invalid selection too: tested before it.
        {"command text refused", ptr(AICommandTextRefusal::character(0x200B, UnicodeCharacterKind::format, 1, 3)),
         C::sourceError, "command_text_refused"},
        {"scope selection", ptr(AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection)), C::notConfigured,
         "tool_or_target_not_supported"},
        {"scope unavailable", ptr(AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget)), C::notConfigured,
         "target_or_connection_unavailable"},
        {"scope revoked", ptr(AIDeviceScopeError(AIDeviceScopeError::Case::revoked)), C::cancelled,
         "read_authorization_revoked"},
        {"scope directory", ptr(AIDeviceScopeError(AIDeviceScopeError::Case::directoryUnavailable)), C::sourceError,
         "read_failed"},
        {"scope cursor", ptr(AIDeviceScopeError(AIDeviceScopeError::Case::invalidCursor)), C::sourceError,
         "read_failed"},
        {"json decoding", ptr(DecodingError("a", "b")), C::sourceError, "read_failed"},
        {"plain runtime error", ptr(std::runtime_error("db01 password=hunter2")), C::sourceError, "read_failed"},
        {"cancellation", ptr(CancellationError()), C::sourceError, "read_failed"},
    };
}

// Checks collection and code separately, because several codes share a collection and a wrong
// pairing could otherwise pass unnoticed. The expectations are non-fatal, so one run reports every
// row that is off.
TEST(AIOpsToolErrorCode, MapsEveryCaseToItsCollectionAndCode)
{
    for (const Case& c : cases()) {
        // All rows share the same two expectation lines, so the row's name in the trace is what
        // tells which one failed.
        SCOPED_TRACE(c.name);
        const AIOpsToolErrorCode mapped = errorCode(c.error);
        EXPECT_EQ(mapped.collection, c.collection);
        EXPECT_EQ(mapped.code, QString::fromLatin1(c.code));
    }
    // A null pointer is an input of its own, since std::rethrow_exception must not be given one.
    // It has to get the same fallback code as an unrecognised error.
    EXPECT_EQ(errorCode(nullptr).code, QStringLiteral("read_failed"));
}

// Compares the published list with the codes the rows produce, in both directions. Adding a code
// means extending the list, adding a row that reaches it and raising both counts of 33.
TEST(AIOpsToolErrorCode, TheTableUsesExactlyTheThirtyThreeCodes)
{
    const auto& all = allToolErrorCodes();
    EXPECT_EQ(all.size(), 33u);
    // A set drops repeats, so a size of 33 here together with 33 in the list proves that no code
    // is listed twice.
    const std::set<QString> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 33u);
    std::set<QString> used;
    for (const Case& c : cases()) {
        const QString code = errorCode(c.error).code;
        // This direction catches a code that errorCode returns but the list lacks.
        EXPECT_TRUE(distinct.contains(code)) << code.toStdString();
        // Many rows may share a code: seven PVEError rows give pve_api_request_failed, which
        // enters the set once.
        used.insert(code);
    }
    // The other direction: a listed code that no row produces makes the sets differ.
    EXPECT_EQ(used, distinct) << "every code is reachable from some error";
}

TEST(AIOpsToolResult, AppendsOneToolMessagePerResultWithSortedKeysAndCallIDs)
{
    // Starts with a message already in the conversation, to show that appending leaves earlier
    // ones in place. An empty list of results must add nothing, so the size stays 1.
    std::vector<AIWireMessage> messages{AIWireMessage{AIWireMessage::Role::user, QStringLiteral("hi"), {}, {}, {}}};
    AIOpsToolResult::appendModelMessages({}, messages);
    EXPECT_EQ(messages.size(), 1u);

    AIDeviceReadResult failed;
    // The optional from make is stored as it is; the same value is passed below as the device of
    // the first result.
    failed.assetID = AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("h1"));
    failed.source = AIReadSource::local;
    // A fixed instant keeps the encoded text independent of the clock: 1766000000 seconds is
    // 2025-12-17T19:33:20Z, the text looked for below.
    failed.sampledAt = Date::fromUnixSeconds(1766000000);
    failed.collection = AIReadCollection::sourceError;
    failed.payload = AIJSONValue::object({{QStringLiteral("error"), AIJSONValue::string(QStringLiteral("read_failed"))}});
    // The second result names no device, as a device listing does, so the encoding must also cope
    // with an absent asset ID.
    AIDeviceReadResult listing;
    listing.source = AIReadSource::local;
    listing.collection = AIReadCollection::observed;
    listing.payload = AIJSONValue::object({{QStringLiteral("total"), AIJSONValue::number(0)}});

    // The results go in as call_1 and call_2 and must come out in that order, each message
    // carrying the ID that ties it to its call.
    AIOpsToolResult::appendModelMessages(
        {AIOpsToolResult{QStringLiteral("call_1"), failed, failed.assetID},
         AIOpsToolResult{QStringLiteral("call_2"), listing, std::nullopt}},
        messages);
    // One earlier message plus two results makes 3. This is fatal because the lines below index
    // messages 1 and 2.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].role, AIWireMessage::Role::tool);
    EXPECT_EQ(messages[1].callID, QStringLiteral("call_1"));
    // A tool message answers a call and makes none itself, so its call list and continuation stay
    // empty.
    EXPECT_TRUE(messages[1].calls.empty());
    EXPECT_FALSE(messages[1].continuation);
    const QString text = messages[1].text;
    // Sorted keys put assetID first. A fixed order means equal results give equal text.
    EXPECT_TRUE(text.startsWith(QStringLiteral("{\"assetID\":"))) << text.toStdString();
    EXPECT_LT(text.indexOf(QStringLiteral("\"source\"")), text.indexOf(QStringLiteral("\"truncated\"")));
    // The payload is nested as a JSON object, not as a string with escaped quotes.
    EXPECT_TRUE(text.contains(QStringLiteral("\"payload\":{\"error\":\"read_failed\"}")));
    EXPECT_TRUE(text.contains(QStringLiteral("2025-12-17T19:33:20Z"))) << text.toStdString();
    // The device passed beside the result is not written into the message; the model sees the
    // asset ID inside the result instead.
    EXPECT_FALSE(text.contains(QStringLiteral("deviceID")));
    EXPECT_EQ(messages[2].callID, QStringLiteral("call_2"));
}

// A refused command is the one failure whose payload says more than its code, so that the model
// can find the character and correct the command.
TEST(AIOpsToolErrorCode, ARefusedCommandsPayloadSaysWhichCharacterAndWhere)
{
    // The last two arguments are the position: 2 comes back as line and 7 as column. Swapping them
    // would fail both checks below.
    const AIJSONValue payload =
        toolErrorPayload(ptr(AICommandTextRefusal::character(0xFE0F, UnicodeCharacterKind::defaultIgnorable, 2, 7)));
    EXPECT_EQ(payload.member(QStringLiteral("error"))->asString(), QStringLiteral("command_text_refused"));
    EXPECT_EQ(payload.member(QStringLiteral("reason"))->asString(), QStringLiteral("default_ignorable_character"));
    // The character is spelled out as code point and name, since U+FE0F is invisible when shown as
    // itself.
    EXPECT_EQ(payload.member(QStringLiteral("character"))->asString(), QStringLiteral("U+FE0F VARIATION SELECTOR-16"));
    EXPECT_EQ(payload.member(QStringLiteral("line"))->asNumber(), 2);
    EXPECT_EQ(payload.member(QStringLiteral("column"))->asNumber(), 7);
    EXPECT_TRUE(payload.member(QStringLiteral("detail"))->asString()->contains(QStringLiteral("Nothing was proposed")));
    // Every other failure still answers with its code alone.
    const AIJSONValue other = toolErrorPayload(ptr(std::runtime_error("db01 password=hunter2")));
    // Fatal, because the next line dereferences the same pointer, which is null when the payload
    // is not an object.
    ASSERT_TRUE(other.asObject());
    // Counting the members proves that no further field carries the exception's text, which
    // checking the error field alone would miss.
    EXPECT_EQ(other.asObject()->size(), 1u);
    EXPECT_EQ(other.member(QStringLiteral("error"))->asString(), QStringLiteral("read_failed"));
}

} // namespace
} // namespace tw
