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
//
// The program's transport runs on a thread of its own: the request's set-up,
// its last step (the device proof's signature), the send and the reading of
// the answer happen there, and the caller's coroutine resumes on its own
// thread with the answer or the failure.

#include "foundation/Logging.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

class QThread;

namespace tw {

// A finished request, as the caller built it.
struct CloudHTTPRequest {
    QUrl url;
    QByteArray method = QByteArrayLiteral("GET");
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The request's last step, run once just before it leaves, where the
    // transport sends it: a transport that runs last steps (runsLastSteps())
    // runs it on its own thread, so that the work (the device proof's
    // signature) never holds up the caller's. It may add headers. What it
    // throws fails the send with nothing sent and reaches the caller as
    // thrown.
    std::function<void(CloudHTTPRequest&)> lastStep;

    void setHeader(QByteArray name, QByteArray value) { headers.append({std::move(name), std::move(value)}); }

    // Runs the last step, if there is one, here and now.
    void completeLastStep()
    {
        if (!lastStep)
            return;
        const auto step = std::move(lastStep);
        lastStep = nullptr;
        step(*this);
    }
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

    // Whether send() runs a request's last step itself. A caller hands such
    // a transport the step; any other gets the request completed already.
    virtual bool runsLastSteps() const { return false; }
};

// How the transport reaches the network. The defaults are the program's.
struct CloudTransportConfiguration {
    // The longest wait for more data on a running request.
    std::chrono::milliseconds idleTimeout{30000};
    // The longest a whole request may take, from start to the last byte.
    std::chrono::milliseconds totalTimeout{60000};
    // Certificate authorities trusted besides the system's (a test
    // deployment's own).
    QList<QSslCertificate> extraCertificateAuthorities;
    // The hosts those authorities vouch for, as URLs name them; empty: every
    // host the transport reaches.
    QStringList extraAuthorityHosts;
    // None, or the default proxy: the one the system's proxy settings choose
    // for each URL's origin (the desktop's settings, the environment, a PAC
    // script).
    std::optional<QNetworkProxy> proxy;
    // How long the system's choice for an origin serves its requests before
    // the system is asked again.
    std::chrono::milliseconds proxyChoiceLifetime{5000};
};

// The program's transport: libcurl's multi interface, all of it on a thread
// the transport owns ("tarnwick-cloud-transport"), its sockets and timers
// watched by that thread's event loop. Each request is set up, has its last
// step run, is sent and has its answer read and capped there, and the answer
// (or failure) is handed back to the caller's thread, which must run an
// event loop. Once a request goes out or an answer goes back, that thread
// stays awake for a moment (a fraction of a millisecond once nothing moves,
// a few milliseconds at most), looking at its sockets and at the sends
// queued for it without sleeping, so that a server's answer or a caller's
// next send does not wait for a halted processor to wake; then its event
// loop sleeps again. Its libcurl handles are reused, reset between
// requests. Connections are kept per server (and proxy), at most six open
// at once to one server over HTTP/1.1, the rest waiting for one; HTTP/2 is
// used where the server offers it, its requests sharing one connection; TLS
// sessions are resumed. TLS 1.2 or later is verified against the system's
// authorities and the configured ones (those only for their hosts), with
// the host name checked by the certificate's names alone: no partial
// wildcard, and an IP address only among the certificate's addresses.
// Before a request goes on a kept HTTP/1.1 connection, a connection that
// has anything to say (the server closed it meanwhile) is left for a new
// one, with nothing sent. A kept connection that fails before the answer's
// first byte carries a GET or HEAD once more on a new connection; any other
// request then fails with networkUnavailable and is never sent twice. Any
// number of sends may run at once, from any number of threads; each owns
// its transfer and its buffer. A caller that stops waiting (its task
// destroyed) aborts its transfer. The transport is destroyed on a thread
// other than its own (callers hold it); requests still in flight then end
// with networkUnavailable, delivered to their callers' threads, and the
// destructor returns once its thread has stopped. A transport still held
// when the application object is destroyed (by a task suspended for good)
// has its thread stopped then, the same way.
class URLSessionCloudTransport final : public CloudHTTPTransport {
public:
    explicit URLSessionCloudTransport(CloudTransportConfiguration configuration = {});
    ~URLSessionCloudTransport() override;
    URLSessionCloudTransport(const URLSessionCloudTransport&) = delete;
    URLSessionCloudTransport& operator=(const URLSessionCloudTransport&) = delete;

    QCoro::Task<CloudHTTPResponse> send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                        std::stop_token stop = {}) override;
    bool runsLastSteps() const override { return true; }

    const CloudTransportConfiguration& configuration() const { return configuration_; }

    class Worker;
    class Mailbox;

private:
    // Stops the worker and its thread, once; by the destructor, or when the
    // application ends with the transport still held.
    void stopThread();

    CloudTransportConfiguration configuration_;
    std::unique_ptr<QThread> thread_;
    std::once_flag stopped_;
    // Posts to the worker on the transport's thread until it shuts down.
    std::shared_ptr<Mailbox> worker_;
    Worker* workerObject_ = nullptr;
};

} // namespace tw
