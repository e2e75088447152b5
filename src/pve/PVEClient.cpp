#include "pve/PVEClient.h"

#include "foundation/Completion.h"
#include "foundation/Logging.h"
#include "foundation/Uuid.h"
#include "inventory/ManagedServer.h"
#include "pve/PVECertificateProbe.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <mutex>

namespace tw {

namespace {

using Validation = PVEConnectionValidationError::Case;

struct NormalizedEndpoint {
    QString scheme;
    QString host;
    qint64 port = 0;
};

NormalizedEndpoint normalizedEndpoint(const QString& hostText, qint64 defaultPort)
{
    ManagedServer server;
    server.kind = ServerKind::pve;
    server.host = hostText;
    server.port = defaultPort;
    const PVEConnectionIdentity identity = server.connectionIdentityWithoutPin();
    return {identity.scheme, identity.host, identity.port};
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().toLower() == b.scheme().toLower() && a.host().toLower() == b.host().toLower()
           && a.port() == b.port();
}

} // namespace

void PVEClient::prepareTransportSecurity()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Both calls are safe on any thread; the TLS plugin Qt loads here
        // is handed to the main thread by Qt itself.
        workerPool()->start([] {
            if (QSslSocket::supportsSsl())
                (void)QSslConfiguration::defaultConfiguration();
        });
    });
}

PVEClient::PVEClient(const PVECertificateTrustStore& pins, QObject* parent) : QObject(parent), pins_(pins) {}

PVEClient::~PVEClient()
{
    endSession();
}

void PVEClient::endSession()
{
    if (!session_)
        return;
    // Cancels the transfers still running on the old session; each ends with
    // the transport's cancellation.
    const auto replies = session_->replies;
    for (QNetworkReply* reply : replies)
        reply->abort();
    if (session_->manager)
        session_->manager->deleteLater();
    session_.reset();
}

void PVEClient::configure(const QString& host, qint64 port, bool allowsSelfSigned, std::optional<QString> pin)
{
    const NormalizedEndpoint endpoint = normalizedEndpoint(host, port);
    endSession();
    ticket_.reset();
    csrfToken_.reset();
    invalidated_ = false;

    PVEConnectionIdentity identity;
    identity.scheme = endpoint.scheme;
    identity.host = endpoint.host;
    identity.port = endpoint.port;
    baseURL_.reset();
    if (identity.isValid()) {
        QUrl url(identity.authority(), QUrl::StrictMode);
        if (url.isValid())
            baseURL_ = url;
    }

    auto session = std::make_shared<Session>();
    auto* manager = new QNetworkAccessManager(this);
    manager->setProxy(QNetworkProxy::NoProxy);
    manager->setCache(nullptr);
    manager->setAutoDeleteReplies(false);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    session->manager = manager;
    session->expectedHost = identity.host;
    session->expectedPort = baseURL_ ? static_cast<int>(identity.port) : 443;
    session->allowsSelfSigned = allowsSelfSigned;
    PVEConnectionIdentity pinKey = identity;
    pinKey.scheme = QStringLiteral("https");
    pinKey.port = session->expectedPort;
    session->pin = pin ? std::move(pin) : pins_.pinnedFingerprint(pinKey.authority());

    // Every handshake that completed (in system mode one the system's trust
    // accepted; in pin mode one whose errors the pin check let through) is
    // checked against the pin here, before the request leaves.
    std::weak_ptr<Session> weak = session;
    QObject::connect(manager, &QNetworkAccessManager::encrypted, manager, [weak](QNetworkReply* reply) {
        const auto state = weak.lock();
        if (!state)
            return;
        const QString fingerprint = pveCertificateFingerprint(reply->sslConfiguration().peerCertificate());
        if (!state->pin || fingerprint.isEmpty() || fingerprint != *state->pin) {
            state->trustFailed = true;
            reply->abort();
        }
    });
    session_ = std::move(session);
}

void PVEClient::invalidate()
{
    invalidated_ = true;
    ticket_.reset();
    csrfToken_.reset();
    endSession();
}

QCoro::Task<> PVEClient::ensureActive(std::stop_token stop)
{
    throwIfCancelled(stop);
    if (invalidated_)
        throw PVEConnectionValidationError(Validation::targetChanged);
    if (requestAuthorization_) {
        auto hook = requestAuthorization_;
        co_await hook(stop);
        throwIfCancelled(stop);
        if (invalidated_)
            throw PVEConnectionValidationError(Validation::targetChanged);
    }
}

QNetworkRequest PVEClient::requestFor(const QUrl& url) const
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // The session's credentials are the headers set here; cookies the server
    // sets are neither kept nor sent back.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    return request;
}

std::map<QString, QString> PVEClient::websocketHeaders() const
{
    std::map<QString, QString> headers;
    if (ticket_) {
        if (ticket_->startsWith(QLatin1String("PVEAuthCookie=")))
            headers.emplace(QStringLiteral("Cookie"), *ticket_);
        else if (ticket_->startsWith(QLatin1String("PVEAPIToken=")))
            headers.emplace(QStringLiteral("Authorization"), *ticket_);
    }
    return headers;
}

namespace {

const QLatin1String cookiePrefix("PVEAuthCookie=");

} // namespace

QCoro::Task<PVEDirectConsoleSession> PVEClient::makeDirectConsoleSession(QString node, qint64 vmid,
                                                                         bool allowInsecureTLS, Date issuedAt,
                                                                         std::stop_token stop)
{
    using Failure = PVEDirectConsoleSessionError::Case;
    if (!baseURL_ || !ticket_)
        throw PVEError::unauthorized();
    const QString ticket = *ticket_;
    const QUrl base = *baseURL_;
    const VNCProxyInfo proxy = co_await request<VNCProxyInfo>(
        PVEEndpoint::guest(PVEEndpoint::Case::vmVNCProxy, PVEGuestKind::qemu, node, vmid), std::nullopt, stop);
    if (!proxy.ticket || !proxy.port)
        throw PVEError::invalidResponse();
    if (!ticket.startsWith(cookiePrefix))
        throw PVEDirectConsoleSessionError(Failure::requiresPasswordAuthentication);
    const QString cookieValue = ticket.mid(cookiePrefix.size());
    if (base.scheme().toLower() != QLatin1String("https") || base.host().isEmpty() || cookieValue.isEmpty())
        throw PVEDirectConsoleSessionError(Failure::invalidBaseURL);
    // Dots alone would move the websocket path.
    if (!isValidConsoleNodeName(node) || node == QLatin1String(".") || node == QLatin1String(".."))
        throw PVEDirectConsoleSessionError(Failure::invalidNode);
    if (vmid <= 0 || *proxy.port < 1 || *proxy.port > 65535 || proxy.ticket->isEmpty())
        throw PVEDirectConsoleSessionError(Failure::invalidProxy);

    QUrl address;
    address.setScheme(QStringLiteral("wss"));
    address.setHost(base.host());
    address.setPort(base.port());
    address.setPath(QStringLiteral("/api2/json/nodes/") + node + QStringLiteral("/qemu/") + QString::number(vmid) +
                    QStringLiteral("/vncwebsocket"));
    QUrl redacted = address;
    address.setQuery(encodedQuery({{QStringLiteral("port"), QString::number(*proxy.port)},
                                   {QStringLiteral("vncticket"), *proxy.ticket}}),
                     QUrl::TolerantMode);
    if (!address.isValid() || !redacted.isValid())
        throw PVEDirectConsoleSessionError(Failure::invalidBaseURL);

    PVEDirectConsoleSession session;
    session.id = makeUuid();
    session.webSocketURL = address;
    session.redactedWebSocketURL = redacted;
    session.rfbPassword = *proxy.ticket;
    session.cookieValue = cookieValue;
    session.expectedHost = base.host();
    session.allowInsecureTLS = allowInsecureTLS;
    session.node = node;
    session.vmid = vmid;
    session.issuedAt = issuedAt;
    session.expiresAt = issuedAt.addingSeconds(PVEDirectConsoleSession::lifetimeSeconds);
    co_return session;
}

PVEWebConsoleSession PVEClient::makeWebConsoleSession(const QString& node, qint64 vmid, const QString& vmName,
                                                      bool isQEMU, bool allowInsecureTLS) const
{
    if (!baseURL_ || !ticket_)
        throw PVEError::unauthorized();
    if (!ticket_->startsWith(cookiePrefix))
        throw PVEError::consoleRequiresPasswordAuthentication();
    const QString cookieValue = ticket_->mid(cookiePrefix.size());
    if (cookieValue.isEmpty() || baseURL_->host().isEmpty())
        throw PVEError::invalidConsoleURL();

    std::vector<std::pair<QString, QString>> items{
        {QStringLiteral("console"), isQEMU ? QStringLiteral("kvm") : QStringLiteral("lxc")},
        {isQEMU ? QStringLiteral("novnc") : QStringLiteral("xtermjs"), QStringLiteral("1")},
        {QStringLiteral("vmid"), QString::number(vmid)},
        {QStringLiteral("vmname"), vmName},
        {QStringLiteral("node"), node},
        {QStringLiteral("cmd"), QString()},
    };
    if (isQEMU)
        items.emplace_back(QStringLiteral("resize"), QStringLiteral("scale"));
    if (csrfToken_ && !csrfToken_->isEmpty())
        items.emplace_back(QStringLiteral("CSRFPreventionToken"), *csrfToken_);
    QUrl url = *baseURL_;
    url.setPath(QStringLiteral("/"));
    url.setFragment(QString());
    url.setQuery(encodedQuery(items), QUrl::TolerantMode);
    if (!url.isValid())
        throw PVEError::invalidConsoleURL();

    PVEWebConsoleSession session;
    session.id = makeUuid();
    session.url = url;
    session.cookieValue = cookieValue;
    session.csrfToken = csrfToken_;
    session.expectedHost = baseURL_->host();
    session.allowInsecureTLS = allowInsecureTLS;
    session.isGraphical = isQEMU;
    return session;
}

void PVEClient::applyAuthentication(QNetworkRequest& request, bool includeCSRF) const
{
    if (ticket_) {
        if (ticket_->startsWith(QLatin1String("PVEAuthCookie=")))
            request.setRawHeader("Cookie", ticket_->toUtf8());
        else
            request.setRawHeader("Authorization", ticket_->toUtf8());
    }
    if (includeCSRF && csrfToken_)
        request.setRawHeader("CSRFPreventionToken", csrfToken_->toUtf8());
}

QUrl PVEClient::apiURL(const QString& path) const
{
    const QByteArray text = baseURL_->toString(QUrl::FullyEncoded).toUtf8() + "/api2/json" + path.toUtf8();
    QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);
    if (!url.isValid())
        return {};
    // A name made of dots alone would move the path once percent-decoding
    // turned it back into "." or "..": such a request is not formed.
    const QStringList segments = url.path(QUrl::FullyEncoded).split(u'/');
    for (const QString& segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return {};
    }
    return url;
}

QCoro::Task<PVEClient::Response> PVEClient::perform(QNetworkRequest request, QByteArray method,
                                                    std::optional<QByteArray> body, qint64 maxBytes,
                                                    std::chrono::milliseconds timeout, std::stop_token stop)
{
    co_await ensureActive(stop);
    const QUrl url = request.url();
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || !url.userName().isEmpty()
        || !url.password().isEmpty())
        throw PVEConnectionValidationError(Validation::targetChanged);
    const std::shared_ptr<Session> session = session_;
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

    QNetworkReply* reply = body ? session->manager->sendCustomRequest(request, method, *body)
                                : session->manager->sendCustomRequest(request, method);
    session->replies.insert(reply);
    QPointer<QNetworkReply> guard(reply);
    auto cleanup = qScopeGuard([session, guard] {
        if (guard) {
            session->replies.remove(guard.data());
            guard->disconnect();
            guard->abort();
            guard->deleteLater();
        }
    });

    QObject context;
    auto completion = Completion<>::make();
    QByteArray collected;
    bool tooLarge = false;
    bool timedOut = false;

    QObject::connect(reply, &QNetworkReply::sslErrors, &context, [&, reply](const QList<QSslError>& errors) {
        const QUrl target = reply->request().url();
        const bool sameTarget = normalizedPVEHost(target.host()) == session->expectedHost
                                && target.port(443) == session->expectedPort;
        if (!session->allowsSelfSigned || !sameTarget)
            return;  // the system's refusal stands
        const QString fingerprint = pveCertificateFingerprint(reply->sslConfiguration().peerCertificate());
        if (session->pin && !fingerprint.isEmpty() && fingerprint == *session->pin) {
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
        if (collected.size() + available > maxBytes) {
            tooLarge = true;
            reply->abort();
            return;
        }
        const qsizetype before = collected.size();
        collected.resize(before + available);
        const qint64 got = reply->read(collected.data() + before, available);
        collected.resize(before + std::max<qint64>(got, 0));
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &context, [&, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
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
    QObject::connect(reply, &QNetworkReply::finished, &context, [completion] { completion->finish(); });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &context, [&, reply] {
        timedOut = true;
        reply->abort();
    });
    std::stop_callback onStop(stop, [&context, guard] {
        QMetaObject::invokeMethod(
            &context, [guard] { if (guard) guard->abort(); }, Qt::QueuedConnection);
    });
    timer.start(timeout);

    Completion<>::Awaiter awaiter{completion};
    co_await awaiter;
    timer.stop();

    throwIfCancelled(stop);
    if (tooLarge)
        throw PVEConnectionValidationError(Validation::responseTooLarge);
    if (!guard)
        throw PVEConnectionValidationError(Validation::targetChanged);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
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
    take();
    if (tooLarge)
        throw PVEConnectionValidationError(Validation::responseTooLarge);
    if (timedOut)
        throw PVEError::timeout();
    co_await ensureActive(stop);
    co_return Response{status.toInt(), reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(),
                       std::move(collected)};
}

QCoro::Task<QByteArray> PVEClient::send(PVEEndpoint endpoint, std::optional<QByteArray> body,
                                        std::optional<QString> contentType, std::stop_token stop)
{
    if (!baseURL_)
        throw PVEError::connectionFailed(QStringLiteral("No base URL configured"));
    const QUrl url = apiURL(endpoint.path());
    if (url.isEmpty())
        throw PVEError::connectionFailed(QStringLiteral("Invalid URL"));
    QNetworkRequest request = requestFor(url);
    applyAuthentication(request, endpoint.sendsCSRFToken());
    if (body)
        request.setRawHeader("Content-Type", contentType.value_or(QStringLiteral("application/octet-stream")).toUtf8());
    const Response response = co_await perform(std::move(request), endpoint.method(), std::move(body), apiByteLimit,
                                               requestTimeout, stop);
    if (response.status < 200 || response.status > 299)
        throw response.failure();
    co_return QByteArray(response.body);
}

QCoro::Task<QByteArray> PVEClient::readRaw(PVEEndpoint endpoint, std::stop_token stop)
{
    using Case = PVEEndpoint::Case;
    const Case value = endpoint.value();
    if (value != Case::nodeStatus && value != Case::guestStatus && value != Case::clusterResources
        && value != Case::clusterTasks)
        throw PVEError::invalidResponse();
    if (!baseURL_)
        throw PVEError::unauthorized();
    QUrl url = apiURL(endpoint.path());
    if (url.isEmpty())
        throw PVEError::invalidResponse();
    if (value == Case::clusterTasks) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("limit"), QStringLiteral("20"));
        url.setQuery(query);
    }
    QNetworkRequest request = requestFor(url);
    applyAuthentication(request, false);
    const Response response =
        co_await perform(std::move(request), "GET", std::nullopt, rawReadByteLimit, rawReadTimeout, stop);
    if (response.status < 200 || response.status > 299)
        throw response.failure();
    co_return QByteArray(response.body);
}

QCoro::Task<> PVEClient::authenticateToken(QString tokenID, QString secret, std::stop_token stop)
{
    if (!baseURL_)
        throw PVEError::connectionFailed(QStringLiteral("No base URL configured"));
    const QString header = QStringLiteral("PVEAPIToken=") + tokenID + u'=' + secret;
    QNetworkRequest request = requestFor(apiURL(PVEEndpoint::permissions().path()));
    request.setRawHeader("Authorization", header.toUtf8());
    const Response response =
        co_await perform(std::move(request), "GET", std::nullopt, signInByteLimit, requestTimeout, stop);
    if (response.status != 200)
        throw response.failure();
    ticket_ = header;
    // A token session needs no CSRF token: the token itself is the proof,
    // and its secret is sent once, in the Authorization header.
    csrfToken_.reset();
}

QCoro::Task<> PVEClient::authenticatePassword(QString username, QString password, QString realm,
                                              std::stop_token stop)
{
    if (!baseURL_)
        throw PVEError::connectionFailed(QStringLiteral("No base URL configured"));
    QNetworkRequest request = requestFor(apiURL(PVEEndpoint::login().path()));
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    const QByteArray form = formURLEncodedBody(
        {{QStringLiteral("username"), username}, {QStringLiteral("password"), password}, {QStringLiteral("realm"), realm}});
    const Response response = co_await perform(std::move(request), "POST", form, signInByteLimit, requestTimeout, stop);
    if (response.status != 200)
        throw response.failure();
    const auto ticket = decodePVEResponse<PVEAuthenticationTicket>(response.body);
    ticket_ = QStringLiteral("PVEAuthCookie=") + ticket.ticket;
    csrfToken_ = ticket.csrfPreventionToken;
}

QCoro::Task<QString> PVEClient::startBackup(QString node, qint64 vmid, QString storage, std::stop_token stop)
{
    const QByteArray form = formURLEncodedBody({{QStringLiteral("vmid"), QString::number(vmid)},
                                                {QStringLiteral("storage"), storage},
                                                {QStringLiteral("mode"), QStringLiteral("snapshot")}});
    const QByteArray answer = co_await send(PVEEndpoint::vzdump(std::move(node)), form,
                                            QStringLiteral("application/x-www-form-urlencoded"), stop);
    co_return json::decodeBytes<TaskResponse>(answer).data;
}

} // namespace tw
