#include "cloud/CloudHTTPTransport.h"

#include "cloud/CloudError.h"
#include "foundation/Async.h"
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

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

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

// What one request came to, handed to its caller.
struct Answer {
    int statusCode = 0;
    QByteArray body;
    std::exception_ptr failure;
};

} // namespace

// Posts calls to one object from any thread until its owner closes it; a
// call posted after that is dropped. The owner deletes the object on its own
// thread after close(), so no call is ever posted to a deleted object.
class URLSessionCloudTransport::Mailbox {
public:
    explicit Mailbox(QObject* target) : target_(target) {}

    template <class Call>
    bool post(Call&& call)
    {
        const std::lock_guard<std::mutex> held(lock_);
        if (!target_)
            return false;
        QMetaObject::invokeMethod(target_, std::forward<Call>(call), Qt::QueuedConnection);
        return true;
    }

    void close()
    {
        const std::lock_guard<std::mutex> held(lock_);
        target_ = nullptr;
    }

private:
    std::mutex lock_;
    QObject* target_;
};

namespace {

using Mailbox = URLSessionCloudTransport::Mailbox;

// The caller's side of one request, made and destroyed on the caller's
// thread, where its answer lands. Calls posted to it after it is gone are
// dropped with its receiver.
struct Landing {
    QObject receiver;
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>(&receiver);
    std::shared_ptr<Completion<void>> done = Completion<void>::make();
    Answer answer;

    ~Landing() { mailbox->close(); }

    // The first answer decides (a cancellation may land before the
    // transfer's own end).
    void land(Answer arrived)
    {
        if (done->isFinished())
            return;
        answer = std::move(arrived);
        done->finish();
    }
};

// One request in flight, on the transport's thread. The worker holds it
// until it has ended; its answer is posted to the caller's landing.
struct Exchange {
    QPointer<QNetworkReply> reply;
    QByteArray body;
    qint64 cap = 0;
    int statusCode = 0;
    bool ended = false;
    std::shared_ptr<Mailbox> caller;
    // Reached only through calls posted to its own receiver.
    Landing* landing = nullptr;
    std::function<void()> forget;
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

    // Ends the exchange (the first end wins), hands its answer to the
    // caller and stops the transfer on a failure, so nothing outlives a
    // refusal.
    void finish(std::exception_ptr error)
    {
        if (ended)
            return;
        ended = true;
        totalTimer.stop();
        Answer answer{statusCode, error ? QByteArray() : std::move(body), error};
        caller->post([landing = landing, answer = std::move(answer)]() mutable { landing->land(std::move(answer)); });
        // Decided before the abort, whose own finished signal comes at once.
        if (error && reply)
            reply->abort();
        if (forget)
            forget();
    }

    void fail(const CloudError& error) { finish(std::make_exception_ptr(error)); }

    void onHead()
    {
        if (ended || !reply)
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
        if (ended || !reply)
            return;
        if (statusCode == 0) {
            onHead();
            if (ended)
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
        if (ended || !reply)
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
        if (ended)
            return;
        if (statusCode == 0) {
            fail(CloudError::invalidResponse());
            return;
        }
        finish(nullptr);
    }
};

} // namespace

// Lives on the transport's thread with the manager and every exchange.
class URLSessionCloudTransport::Worker final : public QObject {
public:
    explicit Worker(CloudTransportConfiguration configuration) : configuration_(std::move(configuration)) {}

    void start(quint64 id, CloudHTTPRequest request, qint64 cap, std::shared_ptr<Mailbox> caller, Landing* landing)
    {
        auto exchange = std::make_shared<Exchange>();
        exchange->cap = cap;
        exchange->caller = std::move(caller);
        exchange->landing = landing;
        exchange->forget = [this, id] {
            // Later, not inside the exchange's own call.
            QMetaObject::invokeMethod(this, [this, id] { exchanges_.erase(id); }, Qt::QueuedConnection);
        };
        exchanges_.emplace(id, exchange);
        try {
            request.completeLastStep();
        } catch (...) {
            exchange->finish(std::current_exception());
            return;
        }
        send(*exchange, request);
    }

    // The caller stopped waiting: its transfer ends.
    void cancel(quint64 id)
    {
        const auto found = exchanges_.find(id);
        if (found != exchanges_.end())
            found->second->finish(std::make_exception_ptr(CancellationError()));
    }

    // The transport goes: every request still in flight ends with
    // networkUnavailable, then the replies and the manager go, here.
    void shutdown()
    {
        auto running = std::move(exchanges_);
        exchanges_.clear();
        for (auto& [id, exchange] : running) {
            exchange->forget = nullptr;
            exchange->fail(CloudError::networkUnavailable());
        }
        running.clear();
        manager_.reset();
    }

private:
    QNetworkAccessManager& manager()
    {
        if (!manager_) {
            manager_ = std::make_unique<QNetworkAccessManager>();
            manager_->setCookieJar(new NoCookieJar(manager_.get()));
            manager_->setCache(nullptr);
            manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
            manager_->setStrictTransportSecurityEnabled(false);
            manager_->setAutoDeleteReplies(false);
            if (configuration_.proxy)
                manager_->setProxy(*configuration_.proxy);
        }
        return *manager_;
    }

    void send(Exchange& exchange, const CloudHTTPRequest& request)
    {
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

        QNetworkReply* reply = nullptr;
        if (hasEffects(request.method)) {
            networkRequest.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
            networkRequest.setHeader(QNetworkRequest::ContentLengthHeader, request.body.size());
            auto* body = new OneShotBody(request.body);
            reply = manager().sendCustomRequest(networkRequest, request.method, body);
            // The body lives as long as the reply that reads it.
            body->setParent(reply);
        } else {
            reply = manager().sendCustomRequest(networkRequest, request.method, request.body);
        }
        exchange.reply = reply;
        Exchange* raw = &exchange;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &raw->context, [raw] { raw->onHead(); });
        QObject::connect(reply, &QNetworkReply::readyRead, &raw->context, [raw] { raw->onData(); });
        QObject::connect(reply, &QNetworkReply::finished, &raw->context, [raw] { raw->onFinished(); });
        raw->totalTimer.setSingleShot(true);
        QObject::connect(&raw->totalTimer, &QTimer::timeout, &raw->context,
                         [raw] { raw->fail(CloudError::networkUnavailable()); });
        raw->totalTimer.start(configuration_.totalTimeout);
    }

    const CloudTransportConfiguration configuration_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    std::unordered_map<quint64, std::shared_ptr<Exchange>> exchanges_;
};

namespace {

std::atomic<quint64> nextExchange{1};

// Every transport whose thread runs. A connection left open on such a thread
// would otherwise still be read or closed (TLS) while the exit handlers free
// OpenSSL's tables.
struct LiveTransports {
    std::mutex lock;
    std::unordered_set<URLSessionCloudTransport*> transports;
    bool stopsAtEnd = false;
};

LiveTransports& liveTransports()
{
    static LiveTransports* live = new LiveTransports();
    return *live;
}

} // namespace

URLSessionCloudTransport::URLSessionCloudTransport(CloudTransportConfiguration configuration)
    : configuration_(std::move(configuration)), thread_(std::make_unique<QThread>())
{
    thread_->setObjectName(QStringLiteral("tarnwick-cloud-transport"));
    auto* worker = new Worker(configuration_);
    worker->moveToThread(thread_.get());
    worker_ = std::make_shared<Mailbox>(worker);
    workerObject_ = worker;
    thread_->start();

    LiveTransports& live = liveTransports();
    const std::lock_guard held(live.lock);
    live.transports.insert(this);
    if (!live.stopsAtEnd) {
        live.stopsAtEnd = true;
        whenApplicationEnds([] {
            // Held throughout: a transport destroyed meanwhile on another
            // thread waits here before its memory goes.
            LiveTransports& left = liveTransports();
            const std::lock_guard taken(left.lock);
            for (URLSessionCloudTransport* transport : left.transports)
                transport->stopThread();
            left.transports.clear();
            left.stopsAtEnd = false;
        });
    }
}

URLSessionCloudTransport::~URLSessionCloudTransport()
{
    {
        LiveTransports& live = liveTransports();
        const std::lock_guard held(live.lock);
        live.transports.erase(this);
    }
    stopThread();
}

void URLSessionCloudTransport::stopThread()
{
    std::call_once(stopped_, [this] {
        // Nothing new reaches the worker; what was posted before runs first.
        worker_->close();
        Worker* worker = workerObject_;
        QMetaObject::invokeMethod(
            worker,
            [worker] {
                worker->shutdown();
                delete worker;
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        thread_->wait();
    });
}

QCoro::Task<CloudHTTPResponse> URLSessionCloudTransport::send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                                              std::stop_token stop)
{
    if (maxResponseBytes <= 0)
        throw CloudError::invalidRequest();
    if (!request.url.isValid() || request.url.scheme() != QLatin1String("https") || request.url.host().isEmpty())
        throw CloudError::invalidRequest();
    throwIfCancelled(stop);

    const auto landing = std::make_shared<Landing>();
    const quint64 id = nextExchange.fetch_add(1, std::memory_order_relaxed);
    Worker* worker = workerObject_;
    const bool started = worker_->post(
        [worker, id, request = std::move(request), maxResponseBytes, caller = landing->mailbox,
         raw = landing.get()]() mutable { worker->start(id, std::move(request), maxResponseBytes, caller, raw); });
    if (!started)
        throw CloudError::networkUnavailable();

    // A caller that stops waiting before the end (its task destroyed) ends
    // the transfer.
    struct Abandon {
        const Landing& landing;
        // A copy: the frame may outlive the transport.
        std::shared_ptr<Mailbox> worker;
        Worker* object;
        quint64 id;
        ~Abandon()
        {
            if (!landing.done->isFinished())
                worker->post([object = object, id = id] { object->cancel(id); });
        }
    } abandon{*landing, worker_, worker, id};

    // A stop request may come from any thread: the caller resumes with the
    // cancellation at once and the transfer is ended on its own thread.
    std::stop_callback onStop(stop, [caller = landing->mailbox, raw = landing.get(), box = worker_, worker, id] {
        caller->post([raw] { raw->land(Answer{0, {}, std::make_exception_ptr(CancellationError())}); });
        box->post([worker, id] { worker->cancel(id); });
    });

    const auto done = landing->done;
    Completion<void>::Awaiter waiting{done};
    co_await waiting;

    if (stop.stop_requested())
        throw CancellationError();
    if (landing->answer.failure)
        std::rethrow_exception(landing->answer.failure);
    co_return CloudHTTPResponse{landing->answer.statusCode, std::move(landing->answer.body)};
}

} // namespace tw
