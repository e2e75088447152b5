#pragma once

// A small HTTPS server on 127.0.0.1 for the transport's tests, run on the
// test's own event loop. Its certificate authority and a certificate (for
// 127.0.0.1, or the names a test gives) are made with the openssl program
// when it starts. Each route
// (method and path) answers as its knobs say: a status, headers, a body,
// a Location for a redirect, a stall before the body, an announced length
// other than the body's, no announced length at all. Every request that
// arrived is kept with its headers.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>

#include <optional>

namespace tw::test {

struct TLSRoute {
    int status = 200;
    QByteArray reason = QByteArrayLiteral("OK");
    QByteArray contentType = QByteArrayLiteral("application/json");
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    // Milliseconds between the head and the body (a stalled server).
    int stallMs = 0;
    // Send no Content-Length and close the connection after the body.
    bool unannounced = false;
    // The length announced instead of the body's (a truncated answer when
    // larger: the connection closes after the body).
    std::optional<qint64> announcedLength;
    // Bytes written every interval, for a slow but steady stream.
    int trickleBytes = 0;
    int trickleIntervalMs = 0;
    // The whole answer as written, in place of the status, headers and body
    // above.
    std::optional<QByteArray> raw;
    // The answer leaves in two writes: this many bytes, the rest a moment
    // later.
    std::optional<qsizetype> splitAt;
    // Closes the connection once the answer is written.
    bool closesAfter = false;
    // Answers as soon as the request's head has come, before reading its
    // body, then reads the body and closes the connection.
    bool answersBeforeBody = false;
    // With answersBeforeBody: keeps the connection open instead and reads
    // nothing more from it, so the rest of the body stays unsent.
    bool leavesBodyUnread = false;
    // Closes the connection at once after the answer, which says nothing
    // of it (no Connection: close).
    bool closesSilently = false;
    // On a connection that carried an answer before, closes it without
    // answering (a kept connection the server let go).
    bool dropsOnKeptConnection = false;
};

struct TLSRequest {
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

class CloudTestTLSServer {
public:
    CloudTestTLSServer();
    ~CloudTestTLSServer();

    // Makes the certificates and listens; the reason it could not, or none.
    // The server's certificate has the subject alternative names given
    // (none when empty) and the common name given.
    std::optional<QString> start(const QString& subjectAltNames = QStringLiteral("IP:127.0.0.1"),
                                 const QString& commonName = QStringLiteral("127.0.0.1"));
    quint16 port() const;
    QString origin() const;
    QSslCertificate authority() const { return authority_; }
    // The server's own key and certificate as PEM files, for another server
    // on loopback to present.
    QString keyPath() const { return folder_.filePath(QStringLiteral("leaf.key")); }
    QString certificatePath() const { return folder_.filePath(QStringLiteral("leaf.pem")); }

    void setRoute(const QByteArray& method, const QByteArray& path, TLSRoute route);
    const QList<TLSRequest>& requests() const { return requests_; }
    int connectionCount() const { return connections_; }

private:
    void serve(QSslSocket* socket);
    void answer(QSslSocket* socket, const TLSRoute& route);
    TLSRoute routeFor(const TLSRequest& request) const;

    QTemporaryDir folder_;
    QSslServer server_;
    QSslCertificate authority_;
    QHash<QByteArray, TLSRoute> routes_;
    QList<TLSRequest> requests_;
    int connections_ = 0;
};

} // namespace tw::test
