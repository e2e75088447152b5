#pragma once

// One guarded HTTPS exchange with a Proxmox VE server, run on the thread
// its session's network manager lives on: the client's own session on the
// UI thread, the series reader's on its worker thread. Both hold the same
// rules:
// - pin mode (self-signed certificates allowed): no authority is trusted,
//   so every handshake reaches the pin check, which lets through exactly
//   the leaf whose SHA-256 fingerprint is the session's pin;
// - system mode: the system's trust must accept the chain, and the leaf
//   must be the pinned one too (checked when the handshake is done, before
//   the request leaves);
// - without a pin nothing is sent; the answer must come from the same
//   scheme, host and port; it is read up to a byte limit and a time limit;
//   no redirect is followed, nothing is cached, no cookie kept or sent.

#include "pve/PVEError.h"

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

class QNetworkAccessManager;
class QNetworkReply;

namespace tw {

struct PVETransferResponse {
    int status = 0;
    // The status line's reason (Proxmox VE puts an error's message there).
    QByteArray reason;
    QByteArray body;

    // The error of a status outside 200 to 299.
    PVEError failure() const { return PVEError::forResponse(status, reason, body); }
};

// The state of one configured session, shared with its transfers. Used on
// the thread its manager lives on only.
struct PVETransferSession {
    QPointer<QNetworkAccessManager> manager;
    QString expectedHost;
    int expectedPort = 443;
    bool allowsSelfSigned = false;
    std::optional<QString> pin;
    // A handshake failed the pin check (later failures without an answer
    // are reported as a changed certificate).
    bool trustFailed = false;
    QSet<QNetworkReply*> replies;

    // A session with its own network manager (child of `owner`, which may
    // be null; created on the calling thread): no proxy, no cache, replies
    // deleted by their transfer, redirects refused, and the pin check on
    // every completed handshake.
    static std::shared_ptr<PVETransferSession> make(QObject* owner, QString expectedHost, int expectedPort,
                                                    bool allowsSelfSigned, std::optional<QString> pin);
    // Aborts the transfers still running (each ends with the transport's
    // cancellation) and lets the manager go.
    void end();
};

// What a transfer on another thread needs of a client's session: copies
// only, so it may cross threads. The credential header is a secret: never
// logged.
struct PVETransferTarget {
    QUrl baseURL;
    QString expectedHost;
    int expectedPort = 443;
    bool allowsSelfSigned = false;
    std::optional<QString> pin;
    // "Cookie" or "Authorization" with the session's ticket or token; empty
    // before a sign-in.
    QByteArray credentialHeader;
    QByteArray credentialValue;
    // Requested when the client's session ends.
    std::stop_token sessionEnded;
};

// A request as every exchange forms it: no redirect followed, always the
// network, nothing cached, no cookie loaded or saved.
QNetworkRequest pveTransferRequest(const QUrl& url);
// The API address of `path` under the base address; empty when it is not
// valid or a segment of dots alone would move the path.
QUrl pveAPIURL(const QUrl& base, const QString& path);

// Sends the request on the session and reads the answer. Fails with
// targetChanged (an invalid or non-https address, no session, a reply
// gone, an answer from another origin), certificateConfirmationRequired
// (no pin), certificateChanged (the pin check refused the server),
// responseTooLarge, PVEError's timeout, networkError or invalidResponse,
// and CancellationError when `stop` was requested. Any status is returned.
QCoro::Task<PVETransferResponse> performPVETransfer(std::shared_ptr<PVETransferSession> session,
                                                    QNetworkRequest request, QByteArray method,
                                                    std::optional<QByteArray> body, qint64 maxBytes,
                                                    std::chrono::milliseconds timeout, std::stop_token stop);

} // namespace tw
