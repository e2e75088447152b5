#pragma once

// The one channel through which the account code talks HTTP: a finished
// request goes in, a status code and a body come back. The transport does no
// authentication, signing, retry or reading of status codes; every status,
// 4xx and 5xx included, is a result. What it decides is narrow: HTTPS only,
// redirects never followed (the 3xx itself is the answer, so a bearer token
// or device proof never reaches a second URL), no cookies, no cache, no
// stored or prompted credentials, an idle limit and a limit on the whole
// request, and a cap on every answer that the caller chooses, enforced
// while the body is read. Failures are CloudError values or cancellation.
// Nothing of a request (headers, body, URL) is logged.

#include "foundation/Logging.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

class QNetworkAccessManager;

namespace tw {

// A finished request, as the caller built it.
struct CloudHTTPRequest {
    QUrl url;
    QByteArray method = QByteArrayLiteral("GET");
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    void setHeader(QByteArray name, QByteArray value) { headers.append({std::move(name), std::move(value)}); }
};

// The answer of one request: the status as received and the whole body (at
// most the caller's cap long, empty when the server sent none).
struct CloudHTTPResponse {
    int statusCode = 0;
    QByteArray body;
};

class CloudHTTPTransport {
public:
    virtual ~CloudHTTPTransport() = default;

    // Sends the request and collects its answer. `maxResponseBytes` is the
    // largest body accepted: a body of exactly that size passes, one byte
    // more fails with CloudError::responseTooLarge. Throws
    // CloudError::invalidRequest (cap of 0 or less, a URL that is not
    // https; nothing is sent), invalidResponse (not an HTTP answer),
    // responseTooLarge, networkUnavailable (any failure of the connection:
    // refused, TLS, idle or total limit, connection lost), or
    // CancellationError when `stop` was requested.
    virtual QCoro::Task<CloudHTTPResponse> send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                                std::stop_token stop = {}) = 0;
};

// How the transport reaches the network. The defaults are the program's.
struct CloudTransportConfiguration {
    // The longest wait for more data on a running request.
    std::chrono::milliseconds idleTimeout{30000};
    // The longest a whole request may take, from start to the last byte.
    std::chrono::milliseconds totalTimeout{60000};
    // Certificate authorities trusted besides the system's (the tests' own).
    QList<QSslCertificate> extraCertificateAuthorities;
    // None: the application's proxy settings.
    std::optional<QNetworkProxy> proxy;
};

// The transport on QNetworkAccessManager. Made on, and called from, a thread
// that runs an event loop (the UI thread in the program); Qt runs the
// connections on its own network thread and only the bytes are copied here.
// Any number of sends may run at once; each owns its reply and its buffer.
class URLSessionCloudTransport final : public CloudHTTPTransport {
public:
    explicit URLSessionCloudTransport(CloudTransportConfiguration configuration = {});
    ~URLSessionCloudTransport() override;
    URLSessionCloudTransport(const URLSessionCloudTransport&) = delete;
    URLSessionCloudTransport& operator=(const URLSessionCloudTransport&) = delete;

    QCoro::Task<CloudHTTPResponse> send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                        std::stop_token stop = {}) override;

    const CloudTransportConfiguration& configuration() const { return configuration_; }

private:
    CloudTransportConfiguration configuration_;
    std::unique_ptr<QNetworkAccessManager> manager_;
};

} // namespace tw
