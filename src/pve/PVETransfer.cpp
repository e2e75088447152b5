/*
 * Sends single HTTPS requests to a server whose certificate must match a pinned fingerprint, and
 * returns status, reason phrase and body or throws. A session from make() holds the network
 * manager, the pin and the running replies; pveAPIURL() and pveTransferRequest() prepare what
 * performPVETransfer() then sends. Signal handlers only set flags and abort the reply; the abort
 * finishes it, which wakes the coroutine, and the flags decide which error is thrown. end() aborts
 * the running replies and makes the session refuse further requests.
 */
#include "pve/PVETransfer.h"

#include "foundation/Async.h"
#include "foundation/Completion.h"
#include "foundation/Logging.h"
#include "inventory/ManagedServer.h"
#include "pve/PVECertificateProbe.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>

namespace tw {

namespace {

using Validation = PVEConnectionValidationError::Case;

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    // Ports are compared as written: a URL without a port gives -1 and so differs from one that
    // names 443.
    return a.scheme().toLower() == b.scheme().toLower() && a.host().toLower() == b.host().toLower()
           && a.port() == b.port();
}

} // namespace

// The manager is a child of `owner` and goes with it unless end() deletes it earlier. A session
// may be made without a pin, but performPVETransfer() then refuses to send.
std::shared_ptr<PVETransferSession> PVETransferSession::make(QObject* owner, QString expectedHost, int expectedPort,
                                                             bool allowsSelfSigned, std::optional<QString> pin)
{
    auto session = std::make_shared<PVETransferSession>();
    auto* manager = new QNetworkAccessManager(owner);
    manager->setProxy(QNetworkProxy::NoProxy);
    manager->setCache(nullptr);
    // performPVETransfer() deletes each reply itself, after reading status and body from it.
    manager->setAutoDeleteReplies(false);
    // A redirect comes back as an ordinary 3xx answer; following it would carry the request's
    // headers to an address that the caller did not choose.
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    session->manager = manager;
    session->expectedHost = std::move(expectedHost);
    session->expectedPort = expectedPort;
    session->allowsSelfSigned = allowsSelfSigned;
    session->pin = std::move(pin);

    // Every handshake that completed (in system mode one the system's trust
    // accepted; in pin mode one whose errors the pin check let through) is
    // checked against the pin here, before the request leaves.
    std::weak_ptr<PVETransferSession> weak = session;
    // The manager keeps this lambda as long as it lives, so a strong reference here would keep the
    // session alive just as long.
    QObject::connect(manager, &QNetworkAccessManager::encrypted, manager, [weak](QNetworkReply* reply) {
        const auto state = weak.lock();
        if (!state)
            return;
        const QString fingerprint = pveCertificateFingerprint(reply->sslConfiguration().peerCertificate());
        // A missing pin or an unreadable certificate counts as a mismatch.
        if (!state->pin || fingerprint.isEmpty() || fingerprint != *state->pin) {
            // Set before abort(), which finishes the reply: the waiting transfer reads the flag to
            // throw certificateChanged instead of a plain network error.
            state->trustFailed = true;
            reply->abort();
        }
    });
    return session;
}

void PVETransferSession::end()
{
    // Iterates over a copy, because an aborted transfer removes its reply from `replies` in its
    // cleanup.
    const auto running = replies;
    for (QNetworkReply* reply : running)
        reply->abort();
    if (manager)
        manager->deleteLater();
    // With the manager null, a new transfer throws targetChanged and a second end() has nothing to
    // delete.
    manager = nullptr;
}

QNetworkRequest pveTransferRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    // Set on the request as well, where it takes precedence over the policy of whichever manager
    // sends it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // The session's credentials are the headers the caller sets; cookies the
    // server sets are neither kept nor sent back.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    return request;
}

QUrl pveAPIURL(const QUrl& base, const QString& path)
{
    // `path` must start with a slash and be percent-encoded already: "/nodes" gives
    // "/api2/json/nodes" after the base, while a malformed escape such as "%zz" fails the strict
    // parse and returns an empty URL.
    const QByteArray text = base.toString(QUrl::FullyEncoded).toUtf8() + "/api2/json" + path.toUtf8();
    QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);
    if (!url.isValid())
        return {};
    // A name made of dots alone would move the path once percent-decoding
    // turned it back into "." or "..": such a request is not formed.
    const QStringList segments = url.path(QUrl::FullyEncoded).split(u'/');
    for (const QString& segment : segments) {
        // Only whole segments count: "/nodes/../access" is refused, while a name like "a..b"
        // passes. The empty URL makes performPVETransfer() throw before anything is sent.
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return {};
    }
    return url;
}

// All parameters are taken by value, since the coroutine frame needs them after the caller's own
// objects may be gone. Cancellation, timeout, size limit and a failed pin check all end the wait
// the same way, by aborting the reply.
QCoro::Task<PVETransferResponse> performPVETransfer(std::shared_ptr<PVETransferSession> session,
                                                    QNetworkRequest request, QByteArray method,
                                                    std::optional<QByteArray> body, qint64 maxBytes,
                                                    std::chrono::milliseconds timeout, std::stop_token stop)
{
    const QUrl url = request.url();
    // Only https is sent, and a URL carrying a user name or password is refused.
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || !url.userName().isEmpty()
        || !url.password().isEmpty())
        throw PVEConnectionValidationError(Validation::targetChanged);
    if (!session || !session->manager)
        throw PVEConnectionValidationError(Validation::targetChanged);
    if (!session->pin)
        throw PVEConnectionValidationError(Validation::certificateConfirmationRequired);

    if (session->allowsSelfSigned) {
        // No authority is trusted: every handshake ends in sslErrors, where
        // only the pinned leaf is let through.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates({});
        request.setSslConfiguration(configuration);
    }

    // No body and an empty body are different cases: the first is sent without any data argument.
    QNetworkReply* reply = body ? session->manager->sendCustomRequest(request, method, *body)
                                : session->manager->sendCustomRequest(request, method);
    // Registered so that end() can abort it; the cleanup below takes it out again.
    session->replies.insert(reply);
    QPointer<QNetworkReply> guard(reply);
    // Runs on every way out, exceptions included. Signals are disconnected before abort(), so the
    // finished signal it emits reaches no handler any more.
    auto cleanup = qScopeGuard([session, guard] {
        if (guard) {
            session->replies.remove(guard.data());
            guard->disconnect();
            guard->abort();
            guard->deleteLater();
        }
    });

    // Receiver of the connections below. Their lambdas refer to locals of this frame, so they must
    // be cut when the frame goes.
    QObject context;
    auto completion = Completion<>::make();
    QByteArray collected;
    bool tooLarge = false;
    bool timedOut = false;

    QObject::connect(reply, &QNetworkReply::sslErrors, &context, [&, reply](const QList<QSslError>& errors) {
        const QUrl target = reply->request().url();
        // A URL without a port counts as 443 here, so it matches an expected port of 443.
        const bool sameTarget = normalizedPVEHost(target.host()) == session->expectedHost
                                && target.port(443) == session->expectedPort;
        if (!session->allowsSelfSigned || !sameTarget)
            return;  // the system's refusal stands
        const QString fingerprint = pveCertificateFingerprint(reply->sslConfiguration().peerCertificate());
        if (session->pin && !fingerprint.isEmpty() && fingerprint == *session->pin) {
            // Has to be called while sslErrors is being delivered; once the handler returns
            // without it, Qt gives up the handshake.
            reply->ignoreSslErrors(errors);
        } else {
            session->trustFailed = true;
            qCWarning(lcPve) << "Server certificate does not match the pinned fingerprint";
        }
    });
    // Read straight into the answer: one copy of each byte on this thread.
    auto take = [&, reply] {
        const qint64 available = reply->bytesAvailable();
        if (available <= 0)
            return;
        // Checked before reading: with a limit of 100, 90 bytes collected and 20 waiting, the
        // transfer is aborted and the 20 are not read. Exactly 100 is still allowed.
        if (collected.size() + available > maxBytes) {
            tooLarge = true;
            reply->abort();
            return;
        }
        const qsizetype before = collected.size();
        collected.resize(before + available);
        const qint64 got = reply->read(collected.data() + before, available);
        // Cuts the buffer back to what was really read; a failed read returns -1 and adds nothing.
        collected.resize(before + std::max<qint64>(got, 0));
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &context, [&, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // A declared length over the limit ends the transfer before the body is read. Without a
        // declared length, the check in `take` is the one that holds.
        if (length.isValid() && length.toLongLong() > maxBytes) {
            tooLarge = true;
            reply->abort();
        } else if (length.isValid() && length.toLongLong() > 0) {
            // A large answer (the cluster's resources) is then copied once
            // as it arrives, never moved to a bigger buffer.
            collected.reserve(length.toLongLong());
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &context, take);
    // Also emitted after abort(), which is why the other handlers need not wake the coroutine
    // themselves.
    QObject::connect(reply, &QNetworkReply::finished, &context, [completion] { completion->finish(); });
    QTimer timer;
    timer.setSingleShot(true);
    // Bounds the whole transfer, not the silence between two pieces: arriving data does not
    // restart it.
    QObject::connect(&timer, &QTimer::timeout, &context, [&, reply] {
        timedOut = true;
        reply->abort();
    });
    // The callback runs on the thread that requests the stop, or right here if that has already
    // happened, so the abort is queued to the thread of `context`. Declared after `context`, it is
    // destroyed first and cannot find it gone.
    std::stop_callback onStop(stop, [&context, guard] {
        QMetaObject::invokeMethod(
            &context, [guard] { if (guard) guard->abort(); }, Qt::QueuedConnection);
    });
    timer.start(timeout);

    Completion<>::Awaiter awaiter{completion};
    co_await awaiter;
    timer.stop();

    // Comes first because an abort also leaves a network error on the reply, which would hide that
    // the caller had stopped the transfer.
    throwIfCancelled(stop);
    if (tooLarge)
        throw PVEConnectionValidationError(Validation::responseTooLarge);
    // The reply can be deleted during the wait, for example together with its manager; everything
    // below reads from it.
    if (!guard)
        throw PVEConnectionValidationError(Validation::targetChanged);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status no HTTP answer arrived. The specific causes are tested before the reply's
    // own error, because after an abort that error says only that the operation was cancelled.
    if (!status.isValid()) {
        if (session->trustFailed)
            throw PVEConnectionValidationError(Validation::certificateChanged);
        if (timedOut)
            throw PVEError::timeout();
        if (reply->error() != QNetworkReply::NoError)
            throw PVEError::networkError(reply->error(), reply->errorString());
        throw PVEError::invalidResponse();
    }
    if (!sameOrigin(reply->url(), url))
        throw PVEConnectionValidationError(Validation::targetChanged);
    // Fetches bytes that were still unread when the reply finished; this can pass the limit too,
    // hence the second check.
    take();
    if (tooLarge)
        throw PVEConnectionValidationError(Validation::responseTooLarge);
    // A status had arrived but the time ran out during the body, so the partial answer is dropped.
    if (timedOut)
        throw PVEError::timeout();
    // An HTTP error is an answer, not an exception: a 500 is returned with its reason and body for
    // the caller to judge.
    co_return PVETransferResponse{status.toInt(),
                                  reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(),
                                  std::move(collected)};
}

} // namespace tw
