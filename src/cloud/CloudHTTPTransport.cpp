#include "cloud/CloudHTTPTransport.h"

#include "cloud/CloudError.h"
#include "foundation/Completion.h"
#include "foundation/Error.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace tw {

namespace {

// The most the reply holds for us between two reads; Qt stops reading the
// socket beyond it, so the body never waits in memory past the cap.
constexpr qint64 kReplyReadBuffer = 65536;

// Keeps nothing: no cookie a server sets is stored, none is ever sent.
class NoCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
    bool insertCookie(const QNetworkCookie&) override { return false; }
};

// The body of a request that has effects (any method but GET and HEAD),
// readable once. When a connection closes before the answer, Qt sends the
// request again on a new one, rewinding the body first; for a deletion whose
// answer was lost that would carry it out twice. This body refuses to
// rewind, so Qt gives up with ContentReSendError (reported as
// networkUnavailable) and the caller learns that the outcome is unknown.
// Sequential with a declared length, so Qt neither buffers nor copies it.
class OneShotBody final : public QIODevice {
public:
    explicit OneShotBody(QByteArray bytes) : bytes_(std::move(bytes)) { open(QIODevice::ReadOnly); }

    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    bool seek(qint64) override { return false; }
    qint64 size() const override { return bytes_.size(); }
    qint64 bytesAvailable() const override { return (bytes_.size() - offset_) + QIODevice::bytesAvailable(); }
    bool atEnd() const override { return offset_ >= bytes_.size() && QIODevice::bytesAvailable() == 0; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 count = std::min<qint64>(maxSize, bytes_.size() - offset_);
        if (count <= 0)
            return offset_ >= bytes_.size() ? -1 : 0;
        std::memcpy(data, bytes_.constData() + offset_, static_cast<size_t>(count));
        offset_ += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 offset_ = 0;
};

bool hasEffects(const QByteArray& method)
{
    return method != "GET" && method != "HEAD";
}

// Errors QNetworkReply derives from the HTTP status: the head came and the
// status is the caller's to judge (an unanswered authentication challenge
// among them).
bool isStatusError(QNetworkReply::NetworkError error)
{
    // A request Qt refused to send again after its connection closed is no
    // answer at all, though its code lies among the content errors.
    if (error == QNetworkReply::ContentReSendError)
        return false;
    const int code = static_cast<int>(error);
    return (code >= 201 && code <= 299) || code == QNetworkReply::ProtocolInvalidOperationError ||
           (code >= 401 && code <= 499);
}

// One request in flight. Lives until both the reply and the awaiting send
// are done with it.
struct Exchange {
    QPointer<QNetworkReply> reply;
    QByteArray body;
    qint64 cap = 0;
    int statusCode = 0;
    std::exception_ptr failure;
    std::shared_ptr<Completion<void>> done = Completion<void>::make();
    QObject context;
    QTimer totalTimer;

    ~Exchange()
    {
        if (!reply)
            return;
        QObject::disconnect(reply, nullptr, &context, nullptr);
        reply->abort();
        reply->deleteLater();
    }

    // Ends the exchange (the first end wins) and stops the transfer on a
    // failure, so nothing outlives a refusal.
    void finish(std::exception_ptr error)
    {
        if (done->isFinished())
            return;
        failure = std::move(error);
        totalTimer.stop();
        // Decided before the abort, whose own finished signal comes at once.
        done->finish();
        if (failure && reply)
            reply->abort();
    }

    void fail(const CloudError& error) { finish(std::make_exception_ptr(error)); }

    void onHead()
    {
        if (done->isFinished() || !reply)
            return;
        reply->setReadBufferSize(kReplyReadBuffer);
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            fail(CloudError::invalidResponse());
            return;
        }
        statusCode = status.toInt();
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (announced.isValid() && announced.toLongLong() > cap)
            fail(CloudError::responseTooLarge());
    }

    void onData()
    {
        if (done->isFinished() || !reply)
            return;
        if (statusCode == 0) {
            onHead();
            if (done->isFinished())
                return;
        }
        const qint64 available = reply->bytesAvailable();
        if (available <= 0)
            return;
        if (available > cap - body.size()) {
            fail(CloudError::responseTooLarge());
            return;
        }
        body.append(reply->read(available));
    }

    void onFinished()
    {
        if (done->isFinished() || !reply)
            return;
        const QNetworkReply::NetworkError error = reply->error();
        if (error == QNetworkReply::OperationCanceledError) {
            // Aborted by none of our paths: a lost transfer.
            fail(CloudError::networkUnavailable());
            return;
        }
        if (error != QNetworkReply::NoError && !isStatusError(error)) {
            fail(CloudError::networkUnavailable());
            return;
        }
        onData();
        if (done->isFinished())
            return;
        if (statusCode == 0) {
            fail(CloudError::invalidResponse());
            return;
        }
        finish(nullptr);
    }
};

} // namespace

URLSessionCloudTransport::URLSessionCloudTransport(CloudTransportConfiguration configuration)
    : configuration_(std::move(configuration)), manager_(std::make_unique<QNetworkAccessManager>())
{
    manager_->setCookieJar(new NoCookieJar(manager_.get()));
    manager_->setCache(nullptr);
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager_->setStrictTransportSecurityEnabled(false);
    manager_->setAutoDeleteReplies(false);
    if (configuration_.proxy)
        manager_->setProxy(*configuration_.proxy);
}

URLSessionCloudTransport::~URLSessionCloudTransport() = default;

QCoro::Task<CloudHTTPResponse> URLSessionCloudTransport::send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                                              std::stop_token stop)
{
    if (maxResponseBytes <= 0)
        throw CloudError::invalidRequest();
    if (!request.url.isValid() || request.url.scheme() != QLatin1String("https") || request.url.host().isEmpty())
        throw CloudError::invalidRequest();
    throwIfCancelled(stop);

    QNetworkRequest networkRequest(request.url);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // Qt's transfer timeout restarts with every byte: the idle limit.
    networkRequest.setTransferTimeout(static_cast<int>(configuration_.idleTimeout.count()));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    if (!configuration_.extraCertificateAuthorities.isEmpty())
        tls.addCaCertificates(configuration_.extraCertificateAuthorities);
    networkRequest.setSslConfiguration(tls);

    auto exchange = std::make_shared<Exchange>();
    exchange->cap = maxResponseBytes;
    QNetworkReply* reply = nullptr;
    if (hasEffects(request.method)) {
        networkRequest.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        networkRequest.setHeader(QNetworkRequest::ContentLengthHeader, request.body.size());
        auto* body = new OneShotBody(request.body);
        reply = manager_->sendCustomRequest(networkRequest, request.method, body);
        // The body lives as long as the reply that reads it.
        body->setParent(reply);
    } else {
        reply = manager_->sendCustomRequest(networkRequest, request.method, request.body);
    }
    exchange->reply = reply;
    Exchange* raw = exchange.get();
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &raw->context, [raw] { raw->onHead(); });
    QObject::connect(reply, &QNetworkReply::readyRead, &raw->context, [raw] { raw->onData(); });
    QObject::connect(reply, &QNetworkReply::finished, &raw->context, [raw] { raw->onFinished(); });
    raw->totalTimer.setSingleShot(true);
    QObject::connect(&raw->totalTimer, &QTimer::timeout, &raw->context,
                     [raw] { raw->fail(CloudError::networkUnavailable()); });
    raw->totalTimer.start(configuration_.totalTimeout);

    // A stop request may come from any thread: its end is posted here.
    const std::weak_ptr<Exchange> weak = exchange;
    std::stop_callback onStop(stop, [weak, receiver = QPointer<QObject>(&raw->context)] {
        if (!receiver)
            return;
        QMetaObject::invokeMethod(
            receiver.data(),
            [weak] {
                if (const auto alive = weak.lock())
                    alive->finish(std::make_exception_ptr(CancellationError()));
            },
            Qt::QueuedConnection);
    });

    const auto done = exchange->done;
    Completion<void>::Awaiter waiting{done};
    co_await waiting;

    if (stop.stop_requested())
        throw CancellationError();
    if (exchange->failure)
        std::rethrow_exception(exchange->failure);
    co_return CloudHTTPResponse{exchange->statusCode, std::move(exchange->body)};
}

} // namespace tw
