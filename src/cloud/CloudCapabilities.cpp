/*
 * Sends the two bearer-token GET requests of an account and turns the capabilities answer into
 * checked values. Both fetches build a request and hand it to sendWithin, which runs the transport
 * against a timer and the caller's stop token and settles which outcome is reported. The userinfo
 * answer goes back untouched, while a capabilities answer must pass size, status, strict decoding
 * and two mandatory permissions, in that order. Nothing is kept between calls.
 */
#include "cloud/CloudCapabilities.h"

#include "cloud/CloudError.h"
#include "cloud/CloudURLText.h"
#include "foundation/Error.h"
#include "foundation/Json.h"

#include <QObject>
#include <QTimer>

#include <exception>

namespace tw {

namespace {

// Absent, null, 0 and the string "true" all throw here, so a permission the service left out is
// never mistaken for one it refused.
bool requiredBoolean(const Json& document, const char* key)
{
    const auto found = document.find(key);
    if (found == document.end() || !found->is_boolean())
        throw CloudError::identityUnavailable();
    return found->get<bool>();
}

} // namespace

AccountCapabilities AccountCapabilities::decode(const QByteArray& body)
{
    Json document;
    try {
        // A member named twice is refused, not decided by whichever came last.
        document = json::parseStrict(body);
    } catch (const std::exception&) {
        throw CloudError::identityUnavailable();
    }
    // A bare array, number or string is valid JSON too, but has no members to look up.
    if (!document.is_object())
        throw CloudError::identityUnavailable();
    AccountCapabilities capabilities;
    capabilities.identity = requiredBoolean(document, "identity");
    capabilities.deviceManagement = requiredBoolean(document, "deviceManagement");
    capabilities.encryptedSync = requiredBoolean(document, "encryptedSync");
    capabilities.remoteDesktop = requiredBoolean(document, "remoteDesktop");
    // Unlike the four above, this member may be absent or null; vaultKeys then stays empty, which
    // allowsVaultKeys reads as false. A present value of another type, such as 1, still fails the
    // whole answer.
    if (const auto vault = document.find("vaultKeys"); vault != document.end() && !vault->is_null()) {
        if (!vault->is_boolean())
            throw CloudError::identityUnavailable();
        capabilities.vaultKeys = vault->get<bool>();
    }
    return capabilities;
}

bool CloudAccountRequests::needsRefresh(const QDateTime& expiresAt, const QDateTime& now)
{
    // The bound is inclusive: with the 30 s margin and now at 12:00:00, an expiry of 12:00:30
    // refreshes and 12:00:31 does not.
    return expiresAt <= now.addSecs(refreshMargin.count());
}

// The timer and the caller's stop both feed one inner stop source, so the transport watches a
// single token. Afterwards the causes are told apart in a fixed order: the caller's stop, the
// timeout, the transport's own error, the response. The timeout needs the event loop of the
// running thread to keep turning during the co_await.
QCoro::Task<CloudHTTPResponse> CloudAccountRequests::sendWithin(std::shared_ptr<CloudHTTPTransport> transport,
                                                                CloudHTTPRequest request, qint64 limit,
                                                                std::chrono::milliseconds timeout,
                                                                std::stop_token stop)
{
    if (stop.stop_requested())
        throw CancellationError();
    std::stop_source inner;
    // If the stop came since the check above, this runs the callback at once. Declared after
    // inner, it is destroyed first, so the callback cannot reach an inner that is gone.
    std::stop_callback forward(stop, [&inner] { inner.request_stop(); });
    bool timedOut = false;
    // The timer belongs to this call and ends with it.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&inner, &timedOut] {
        // Set before the stop is requested, because request_stop runs the registered callbacks
        // synchronously and the cause must be on record by then.
        timedOut = true;
        inner.request_stop();
    });
    timer.start(timeout);
    // Held back rather than passed on directly: an error from a stopped transport may be just the
    // effect of the timeout or of the caller's stop.
    std::exception_ptr failure;
    CloudHTTPResponse response;
    try {
        response = co_await transport->send(std::move(request), limit, inner.get_token());
    } catch (...) {
        failure = std::current_exception();
    }
    timer.stop();
    // This comes first, so even a response that did arrive is dropped once the caller has stopped.
    if (stop.stop_requested())
        throw CancellationError();
    if (timedOut)
        throw CloudError::networkUnavailable();
    if (failure)
        std::rethrow_exception(failure);
    co_return response;
}

QCoro::Task<AccountCapabilities> CloudAccountRequests::fetchCapabilities(std::shared_ptr<CloudHTTPTransport> transport,
                                                                         CloudConfiguration configuration,
                                                                         QString accessToken, std::stop_token stop,
                                                                         std::chrono::milliseconds timeout)
{
    CloudHTTPRequest request;
    request.url = appendingURLPathComponent(configuration.apiURL(), QString::fromLatin1(capabilitiesPath));
    request.setHeader("Authorization", "Bearer " + accessToken.toUtf8());
    request.setHeader("Accept", "application/json");
    const CloudHTTPResponse response =
        co_await sendWithin(std::move(transport), std::move(request), capabilitiesLimit, timeout, stop);
    // Size is tested before status, so an oversized error answer reports responseTooLarge, and an
    // oversized body is never parsed.
    if (response.body.size() > capabilitiesLimit)
        throw CloudError::responseTooLarge();
    if (response.statusCode != 200)
        throw CloudError::httpStatus(response.statusCode);
    const AccountCapabilities capabilities = AccountCapabilities::decode(response.body);
    // The other permissions may be false without failing the call; the caller reads them from the
    // result.
    if (!capabilities.identity || !capabilities.deviceManagement)
        throw CloudError::identityUnavailable();
    co_return capabilities;
}

// A status such as 401 is an ordinary return value here, where fetchCapabilities throws
// httpStatus, so the caller has to look at statusCode before using the body.
QCoro::Task<CloudHTTPResponse> CloudAccountRequests::fetchUserinfo(std::shared_ptr<CloudHTTPTransport> transport,
                                                                   CloudConfiguration configuration,
                                                                   QString accessToken, std::stop_token stop,
                                                                   std::chrono::milliseconds timeout)
{
    CloudHTTPRequest request;
    request.url = appendingURLPathComponent(configuration.identityBaseURL(), QString::fromLatin1(userinfoPath));
    request.setHeader("Accept", "application/json");
    request.setHeader("Cache-Control", "no-store");
    request.setHeader("Authorization", "Bearer " + accessToken.toUtf8());
    co_return co_await sendWithin(std::move(transport), std::move(request), userinfoLimit, timeout, stop);
}

} // namespace tw
