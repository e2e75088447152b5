#pragma once

// The HTTPS client of one Proxmox VE server. Every exchange passes one
// guarded transfer: an https base address, an answer from the same scheme,
// host and port, a byte limit per kind of request, the owner's authorization
// hook and the client's own invalidation checked before and after, and the
// certificate policy of the server:
// - pin mode (self-signed certificates allowed): no authority is trusted, so
//   every handshake reaches the pin check, which accepts exactly the leaf
//   whose SHA-256 fingerprint is the pin read at configure(); nothing is sent
//   before it passed, and without a pin nothing is sent at all;
// - system mode: the system's trust must accept the chain, and then the leaf
//   must be the pinned one too (checked once the handshake is done, before
//   the request leaves): a certificate that another trusted authority signed
//   is refused as a changed one. Without a pin nothing is sent either.
// One QNetworkAccessManager per configure(), with no cache and no stored
// cookies; every redirect is refused (the 3xx answer fails the request).
// A failed request is not retried.
//
// API-token sessions carry the token in the Authorization header only; the
// CSRF header exists for password sessions, on every request but a GET.
//
// The transfer itself is PVETransfer's, which the series reader also runs
// on its own thread over a copy of this session (transferTarget).
//
// Main thread only.

#include "foundation/Async.h"
#include "foundation/Json.h"
#include "foundation/Date.h"
#include "pve/PVEConsoleSession.h"
#include "pve/PVEEndpoint.h"
#include "pve/PVEError.h"
#include "pve/PVERecords.h"
#include "inventory/PVECertificateTrustStore.h"
#include "pve/PVETransfer.h"

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>

class QNetworkAccessManager;
class QNetworkReply;

namespace tw {

class PVEClient : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds requestTimeout{12000};
    static constexpr std::chrono::milliseconds rawReadTimeout{8000};
    static constexpr qint64 signInByteLimit = 8192;
    static constexpr qint64 apiByteLimit = 4 * 1024 * 1024;
    static constexpr qint64 rawReadByteLimit = 32 * 1024;

    // Asked before and after every transfer; whatever it throws fails the
    // request (the owner's check that the server and its credential are
    // still the ones the client was built for).
    using RequestAuthorization = std::function<QCoro::Task<>(std::stop_token)>;

    // Loads the TLS library and its default configuration on a worker
    // thread, once per process, so the first request on the UI thread does
    // not wait for it. Returns at once.
    static void prepareTransportSecurity();

    // Pins are read from `pins`, which must outlive the client.
    explicit PVEClient(const PVECertificateTrustStore& pins, QObject* parent = nullptr);
    ~PVEClient() override;

    // Points the client at a host text ("pve1", "[fd00::5]", "https://h:8443/ui")
    // with a default port: cancels the transfers of the previous session,
    // forgets the credentials, reads the pin, builds a new session. An address
    // that is not https with a host and a port from 1 to 65535 leaves the
    // client without a base address. Never fails. `pin`, when given, is the
    // fingerprint to accept instead of the stored one (a certificate the user
    // has just confirmed for a server that is not saved yet).
    void configure(const QString& host, qint64 port, bool allowsSelfSigned,
                   std::optional<QString> pin = std::nullopt);
    // Every later transfer fails with targetChanged until configure();
    // credentials are forgotten and running transfers cancelled.
    void invalidate();

    void setRequestAuthorization(RequestAuthorization hook) { requestAuthorization_ = std::move(hook); }

    const std::optional<QUrl>& baseURL() const { return baseURL_; }
    bool isSignedIn() const { return ticket_.has_value(); }
    bool isTokenSession() const { return ticket_ && ticket_->startsWith(QLatin1String("PVEAPIToken=")); }
    // The headers a websocket to the server carries: "Cookie" with the
    // session ticket of a password sign-in, "Authorization" with the API
    // token of a token sign-in, none before a sign-in.
    std::map<QString, QString> websocketHeaders() const;

    // A virtual machine's VNC websocket with a fresh console ticket (POST
    // vncproxy): needs a password sign-in (the websocket carries the
    // session cookie). The node is checked once the server answered; the
    // address escapes the ticket; the session expires 40 s after issuedAt.
    // Fails with unauthorized (not signed in), invalidResponse (no ticket or
    // port in the answer), the request's errors, or the
    // PVEDirectConsoleSessionError of the value that is wrong.
    QCoro::Task<PVEDirectConsoleSession> makeDirectConsoleSession(QString node, qint64 vmid, bool allowInsecureTLS,
                                                                  Date issuedAt, std::stop_token stop = {});
    // The server's own console page for a guest (noVNC for a virtual
    // machine, xterm.js for a container) in the session of a password
    // sign-in; every value is escaped as one query item. Fails with
    // unauthorized, consoleRequiresPasswordAuthentication or
    // invalidConsoleURL. Sends nothing.
    PVEWebConsoleSession makeWebConsoleSession(const QString& node, qint64 vmid, const QString& vmName, bool isQEMU,
                                               bool allowInsecureTLS) const;

    // Signs in with an API token: a GET of /access/permissions must answer
    // 200 (whatever its body). Stores nothing on failure.
    QCoro::Task<> authenticateToken(QString tokenID, QString secret, std::stop_token stop = {});
    // Signs in with a password: the form of password, realm and username
    // POSTed to /access/ticket; a 200 answer must hold ticket, CSRF token
    // and user name.
    QCoro::Task<> authenticatePassword(QString username, QString password, QString realm,
                                       std::stop_token stop = {});

    // The body of a 2xx answer (4 MiB at most). Without a content type a
    // body goes as application/octet-stream.
    QCoro::Task<QByteArray> send(PVEEndpoint endpoint, std::optional<QByteArray> body = std::nullopt,
                                 std::optional<QString> contentType = std::nullopt, std::stop_token stop = {});

    // The "data" of the answer as T; a JSON object body goes as
    // application/json. An answer that does not decode fails with parsingFailed.
    template <class T>
    QCoro::Task<T> request(PVEEndpoint endpoint, std::optional<Json> body = std::nullopt, std::stop_token stop = {});

    // Raw answers for the assistant (32 KiB, 8 s): only nodeStatus,
    // guestStatus, clusterResources and clusterTasks (with limit=20).
    QCoro::Task<QByteArray> readRaw(PVEEndpoint endpoint, std::stop_token stop = {});

    // What a transfer on another thread needs of the current session (the
    // series reader's): none before configure() or after invalidate(). Its
    // `sessionEnded` is requested when this session ends.
    std::optional<PVETransferTarget> transferTarget() const;
    // The checks every exchange makes before and after its transfer: the
    // stop, the client's invalidation and the owner's authorization hook.
    QCoro::Task<> ensureActive(std::stop_token stop);

    // Starts a snapshot-mode backup of a guest to a storage; the task id.
    QCoro::Task<QString> startBackup(QString node, qint64 vmid, QString storage, std::stop_token stop = {});

private:
    QCoro::Task<PVETransferResponse> perform(QNetworkRequest request, QByteArray method, std::optional<QByteArray> body,
                                  qint64 maxBytes, std::chrono::milliseconds timeout, std::stop_token stop);
    QNetworkRequest requestFor(const QUrl& url) const;
    void applyAuthentication(QNetworkRequest& request, bool includeCSRF) const;
    QUrl apiURL(const QString& path) const;
    void endSession();

    const PVECertificateTrustStore& pins_;
    std::shared_ptr<PVETransferSession> session_;
    // Requested when the session ends (configure(), invalidate(), the
    // client's end): stops the transfers made on other threads for it.
    std::shared_ptr<std::stop_source> sessionStop_;
    std::optional<QUrl> baseURL_;
    std::optional<QString> ticket_;
    std::optional<QString> csrfToken_;
    bool invalidated_ = false;
    RequestAuthorization requestAuthorization_;
};

template <class T>
QCoro::Task<T> PVEClient::request(PVEEndpoint endpoint, std::optional<Json> body, std::stop_token stop)
{
    std::optional<QByteArray> bytes;
    std::optional<QString> contentType;
    if (body) {
        bytes = json::serialize(*body);
        contentType = QStringLiteral("application/json");
    }
    auto answer = co_await send(std::move(endpoint), std::move(bytes), std::move(contentType), stop);
    co_return decodePVEResponse<T>(answer);
}

} // namespace tw
