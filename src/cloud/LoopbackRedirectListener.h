#pragma once

// The small HTTP listener that receives a sign-in's redirect on this
// computer's loopback interface, and the flow that one sign-in attaches to
// it. The listener is an input surface any local program can reach, so it
// binds 127.0.0.1 and ::1 only, reads one request head of at most 8 KiB per
// connection, drops a connection that has not sent its head within 10 s,
// answers with fixed pages that never repeat what the request said, and
// closes every connection after its answer. Since any local program can
// send the first request, only the attempt's own redirect (its state, see
// OIDCRedirectMatch) ends the wait; everything else is answered 404 and the
// listener goes on until that redirect or the attempt's end.

#include "cloud/CloudError.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tw {

// What tells one attempt's redirect from any other request to the callback
// URL, which every local program can send: its query holds exactly one
// "state" item, equal to the state the attempt sent, and at most one "iss"
// item, equal to the issuer's text. Item values are compared percent-decoded,
// as the attempt itself reads them; other items are left to the attempt.
struct OIDCRedirectMatch {
    QString state;
    QString issuer;

    bool matches(const QUrl& url) const;
};

// What one sign-in waits for: the first request that matches the callback
// URL (scheme, host, port, encoded path; no user, password or fragment) and
// carries the attempt's state. Its completion runs at most once, outside
// the lock, on the thread that offered the URL or failed the flow.
class RawLoopbackFlow {
public:
    using Result = std::variant<QUrl, std::exception_ptr>;
    RawLoopbackFlow(QUrl expected, OIDCRedirectMatch match, std::function<void(Result)> completion);

    // Accepts a matching request (the completion receives its URL) or says
    // why not: CloudError::invalidCallback (another address, or no state of
    // this attempt: the flow goes on waiting), or callbackConsumed after one
    // was accepted.
    std::optional<CloudError> resume(const QUrl& url);
    // The listener can deliver no redirect any more: identityUnavailable.
    void fail();
    // Ends the flow with a cancellation, then calls `then` (always).
    void cancel(const std::function<void()>& then = {});

private:
    void deliver(Result result);

    const QUrl expected_;
    const OIDCRedirectMatch match_;
    const std::function<void(Result)> completion_;
    QMutex lock_;
    bool consumed_ = false;
};

class LoopbackRedirectListener final : public QObject {
public:
    static constexpr qsizetype headLimit = 8192;
    static constexpr int headTimeoutMs = 10000;

    explicit LoopbackRedirectListener(QObject* parent = nullptr);
    ~LoopbackRedirectListener() override;

    // Listens on 127.0.0.1 and ::1 on `port` (0: a free port, the same for
    // both). Stops a previous listening first. The base URL
    // "http://127.0.0.1:<port>/" (or "http://[::1]:<port>/" when only IPv6
    // could be bound); none when nothing could be bound.
    std::optional<QUrl> start(quint16 port);
    void attach(std::shared_ptr<RawLoopbackFlow> flow);
    void detach();
    // Stops listening and fails an attached flow.
    void cancel();
    bool isListening() const;
    // Connections open now, for tests.
    int openConnections() const { return openConnections_; }

private:
    void serve(QTcpSocket* socket, const QString& host);
    void stopListening();

    QTcpServer ipv4_;
    QTcpServer ipv6_;
    std::shared_ptr<RawLoopbackFlow> flow_;
    int openConnections_ = 0;
};

} // namespace tw
