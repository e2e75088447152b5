#include "ai/llm/LLMHTTPStream.h"

#include "ai/llm/LLMError.h"
#include "foundation/Error.h"
#include "foundation/ProxyQueryOrigin.h"

#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QDebug>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QThread>

#include <map>

namespace tw {

namespace {

// The most the reply itself holds for us while the stream does not take
// data; Qt stops reading the socket beyond it.
constexpr qint64 kReplyReadBuffer = 65536;

std::exception_ptr cancellation()
{
    return std::make_exception_ptr(CancellationError());
}

// The system's proxy for each request, as the operating system's settings
// give it (on Linux the proxy variables of the environment, or libproxy).
// The system is asked about the request's origin alone (scheme, host and
// port, as browsers ask a proxy script about an https address), so no path
// reaches a proxy script, and its answer serves that origin's requests for
// kProxyChoiceLifetime: Qt asks on the thread that sends the request, before
// it connects, and asking (libproxy on a thread of its own, maybe a script)
// costs about a tenth of a millisecond each time.
class SystemProxyFactory final : public QNetworkProxyFactory {
public:
    static constexpr std::chrono::milliseconds kProxyChoiceLifetime{5000};

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        const QUrl url = query.url();
        if (query.queryType() != QNetworkProxyQuery::UrlRequest || !url.isValid())
            return QNetworkProxyFactory::systemProxyForQuery(query);
        const QUrl origin = proxyQueryOrigin(url);
        const QString key = origin.toString(QUrl::FullyEncoded);
        QMutexLocker locker(&lock_);
        const auto kept = choices_.find(key);
        if (kept != choices_.end() && !kept->second.until.hasExpired())
            return kept->second.proxies;
        Choice choice{QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(origin)),
                      QDeadlineTimer(kProxyChoiceLifetime)};
        // Model endpoints are few; stale origins go when the map would grow
        // past a handful.
        if (choices_.size() >= 16)
            std::erase_if(choices_, [](const auto& entry) { return entry.second.until.hasExpired(); });
        const QList<QNetworkProxy> proxies = choice.proxies;
        choices_.insert_or_assign(key, std::move(choice));
        return proxies;
    }

private:
    struct Choice {
        QList<QNetworkProxy> proxies;
        QDeadlineTimer until;
    };
    QMutex lock_;
    std::map<QString, Choice> choices_;
};

// A cookie jar that keeps nothing and offers nothing: a model exchange
// carries no cookies, whatever a server sets.
class RefusingCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// Settings every stream's manager carries, a shared one or its own.
void prepareManager(QNetworkAccessManager& manager, const std::optional<QNetworkProxy>& proxy)
{
    // Nothing of a model exchange is kept: no cache, no cookies, no
    // credentials, and no answer to an authentication challenge (nothing
    // connects to the manager's challenge signals).
    manager.setCache(nullptr);
    manager.setCookieJar(new RefusingCookieJar(&manager));
    LLMRedirectGuard::install(manager);
    manager.setAutoDeleteReplies(false);
    if (proxy)
        manager.setProxy(*proxy);
    else
        manager.setProxyFactory(new SystemProxyFactory);
}

// The managers the streams of one thread share, one per proxy setting (the
// system's, or a proxy of the configuration's own), kept as a child of the
// thread's event dispatcher so that they end with the thread's event loop.
// A manager runs its connections on one network thread of its own, which Qt
// starts with the manager's first request: a manager per stream started one
// per request, before it could connect.
class SharedStreamManagers final : public QObject {
public:
    using QObject::QObject;

    static QNetworkAccessManager* forProxy(QObject* dispatcher, const std::optional<QNetworkProxy>& proxy)
    {
        // Without a meta-object of its own the holder is told apart from the
        // dispatcher's other children by its C++ type.
        SharedStreamManagers* self = nullptr;
        for (QObject* child : dispatcher->children()) {
            if ((self = dynamic_cast<SharedStreamManagers*>(child)))
                break;
        }
        if (!self)
            self = new SharedStreamManagers(dispatcher);
        for (const auto& [key, manager] : self->managers_) {
            if (key == proxy && manager)
                return manager;
        }
        auto* manager = new QNetworkAccessManager(self);
        prepareManager(*manager, proxy);
        self->managers_.emplace_back(proxy, manager);
        return manager;
    }

private:
    std::vector<std::pair<std::optional<QNetworkProxy>, QPointer<QNetworkAccessManager>>> managers_;
};

// Errors QNetworkReply derives from an HTTP status: the head came, the
// transfer itself ended cleanly, and the status is the caller's to judge.
bool isStatusError(QNetworkReply::NetworkError error)
{
    const int code = static_cast<int>(error);
    return (code >= 201 && code <= 299) || code == QNetworkReply::ProtocolInvalidOperationError ||
           (code >= 401 && code <= 499);
}

} // namespace

// --- LLMHTTPBuffer -------------------------------------------------------

void LLMHTTPBuffer::append(QByteArray block)
{
    if (block.isEmpty())
        return;
    if (block.size() > kByteLimit - byteCount_ || waitingBlocks() >= kBlockLimit)
        throw LLMError::oversizedResponse();
    byteCount_ += block.size();
    chunks_.push_back(std::move(block));
}

std::optional<QByteArray> LLMHTTPBuffer::take()
{
    if (offset_ >= static_cast<qsizetype>(chunks_.size()))
        return std::nullopt;
    const qsizetype index = offset_;
    QByteArray block = std::exchange(chunks_[static_cast<size_t>(index)], QByteArray());
    ++offset_;
    byteCount_ -= block.size();
    if (index >= kCompactionInterval - 1 || offset_ == static_cast<qsizetype>(chunks_.size())) {
        chunks_.erase(chunks_.begin(), chunks_.begin() + offset_);
        offset_ = 0;
    }
    return block;
}

void LLMHTTPBuffer::clear()
{
    chunks_.clear();
    offset_ = 0;
    byteCount_ = 0;
}

// --- LLMRedirectGuard ----------------------------------------------------

void LLMRedirectGuard::install(QNetworkAccessManager& manager)
{
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

void LLMRedirectGuard::apply(QNetworkRequest& request)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
}

// --- LLMHTTPStream -------------------------------------------------------

std::shared_ptr<LLMHTTPStream> LLMHTTPStream::make(const LLMRequest& request,
                                                   const LLMSessionConfiguration& configuration,
                                                   std::shared_ptr<LLMOperationControl> control)
{
    std::shared_ptr<LLMHTTPStream> stream(new LLMHTTPStream(request, configuration, std::move(control)));
    if (stream->control_) {
        const std::weak_ptr<LLMHTTPStream> weak = stream;
        stream->control_->setCancellationHandler([weak] {
            if (const auto alive = weak.lock())
                alive->cancel();
        });
    }
    return stream;
}

LLMHTTPStream::LLMHTTPStream(const LLMRequest& request, const LLMSessionConfiguration& configuration,
                             std::shared_ptr<LLMOperationControl> control)
    : control_(std::move(control)),
      ownerThread_(QThread::currentThread()),
      owner_(QAbstractEventDispatcher::instance(ownerThread_)),
      request_(request.networkRequest()),
      method_(request.method),
      body_(request.body),
      resourceTimeout_(configuration.resourceTimeout),
      context_(std::make_unique<QObject>())
{
    clock_.start();
    // A manager made by the configuration, or one for a TLS configuration
    // of its own, serves this stream alone (Qt matches a kept connection by
    // scheme, host, port and proxy, not by TLS settings); every other
    // stream of this thread shares the thread's manager for its proxy.
    if (configuration.makeManager)
        ownManager_ = configuration.makeManager();
    if (!ownManager_ && (configuration.tls || !owner_))
        ownManager_ = std::make_unique<QNetworkAccessManager>();
    if (ownManager_) {
        prepareManager(*ownManager_, configuration.proxy);
        manager_ = ownManager_.get();
    } else {
        manager_ = SharedStreamManagers::forProxy(owner_, configuration.proxy);
    }
    if (configuration.tls)
        request_.setSslConfiguration(*configuration.tls);
    LLMRedirectGuard::apply(request_);
    request_.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request_.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request_.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request_.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request_.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // One connection for one stream, as with a manager of its own: it is
    // closed with the reply and never handed to a later stream. On a shared
    // manager HTTP/2 would carry streams to one host over one connection,
    // where a stream held back would hold back its siblings' flow too.
    request_.setRawHeader("Connection", "close");
    request_.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);
    if (!ownManager_)
        request_.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
}

LLMHTTPStream::~LLMHTTPStream()
{
    cancel();
    // The reply's signals reach nothing of ours from here on.
    context_.reset();
    resourceTimer_.reset();
    if (reply_) {
        reply_->abort();
        delete reply_.data();
    }
    ownManager_.reset();
}

template <class T>
void LLMHTTPStream::settle(const std::shared_ptr<Completion<T>>& waiter, T outcome)
{
    if (!waiter)
        return;
    if (QThread::currentThread() == ownerThread_) {
        waiter->finish(std::move(outcome));
        return;
    }
    QMetaObject::invokeMethod(
        owner_, [waiter, outcome = std::move(outcome)]() mutable { waiter->finish(std::move(outcome)); },
        Qt::QueuedConnection);
}

QCoro::Task<LLMResponseHead> LLMHTTPStream::response(std::stop_token stop)
{
    const auto self = shared_from_this();
    if (stop.stop_requested())
        throw CancellationError();
    std::stop_callback onStop(stop, [this] { cancel(); });
    runStartStep();

    std::shared_ptr<Completion<HeadOutcome>> waiter;
    {
        QMutexLocker locker(&lock_);
        if (failure_)
            std::rethrow_exception(failure_);
        if (cancelled_)
            throw CancellationError();
        if (responseValue_)
            co_return LLMResponseHead(*responseValue_);
        if (completed_ || responseWaiter_)
            throw LLMError::invalidResponse();
        waiter = Completion<HeadOutcome>::make();
        responseWaiter_ = waiter;
    }
    typename Completion<HeadOutcome>::Awaiter waiting{waiter};
    HeadOutcome outcome = co_await waiting;
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    co_return std::move(*outcome.value);
}

void LLMHTTPStream::runStartStep()
{
    bool submitNow = false;
    {
        QMutexLocker locker(&lock_);
        if (failure_)
            std::rethrow_exception(failure_);
        if (!cancelled_ && !startRequested_) {
            startRequested_ = true;
            submitNow = true;
        }
    }
    if (submitNow && !control_) {
        submitLocked();
    } else if (submitNow) {
        try {
            control_->start([this] { submitLocked(); });
        } catch (...) {
            cancel();
            throw CancellationError();
        }
    }
    bool ok = false;
    std::exception_ptr failure;
    {
        QMutexLocker locker(&lock_);
        ok = submitted_ && !cancelled_ && !failure_;
        failure = failure_;
    }
    if (!ok) {
        cancel();
        if (failure)
            std::rethrow_exception(failure);
        throw CancellationError();
    }
}

void LLMHTTPStream::submitLocked()
{
    {
        QMutexLocker locker(&lock_);
        if (cancelled_ || submitted_)
            return;
        submitted_ = true;
        statistics_.requestsSent = 1;
    }
    if (QThread::currentThread() == ownerThread_) {
        sendOnOwnerThread();
        return;
    }
    const std::weak_ptr<LLMHTTPStream> weak = weak_from_this();
    QMetaObject::invokeMethod(
        owner_,
        [weak] {
            if (const auto alive = weak.lock())
                alive->sendOnOwnerThread();
        },
        Qt::QueuedConnection);
}

void LLMHTTPStream::sendOnOwnerThread()
{
    {
        QMutexLocker locker(&lock_);
        if (cancelled_ || completed_ || reply_)
            return;
    }
    if (!manager_) {
        // The thread's event loop has ended and its managers with it.
        complete(std::make_exception_ptr(LLMError::network()), false);
        return;
    }
    QNetworkReply* reply = manager_->sendCustomRequest(request_, method_, body_);
    reply->setReadBufferSize(kReplyReadBuffer);
    reply_ = reply;
    const auto note = [this](qint64 Statistics::Steps::*step) {
        QMutexLocker locker(&lock_);
        if (statistics_.steps.*step < 0)
            statistics_.steps.*step = clock_.nsecsElapsed();
    };
    note(&Statistics::Steps::submitted);
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, context_.get(),
                     [note] { note(&Statistics::Steps::startedConnecting); });
    QObject::connect(reply, &QNetworkReply::encrypted, context_.get(), [note] { note(&Statistics::Steps::encrypted); });
    QObject::connect(reply, &QNetworkReply::requestSent, context_.get(),
                     [note] { note(&Statistics::Steps::requestSent); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, context_.get(), [this] { onMetaData(); });
    QObject::connect(reply, &QNetworkReply::readyRead, context_.get(), [this] { onReadyRead(); });
    QObject::connect(reply, &QNetworkReply::finished, context_.get(), [this] { onFinished(); });
    if (resourceTimeout_) {
        resourceTimer_ = std::make_unique<QTimer>();
        resourceTimer_->setSingleShot(true);
        QObject::connect(resourceTimer_.get(), &QTimer::timeout, context_.get(), [this] { onResourceTimeout(); });
        resourceTimer_->start(*resourceTimeout_);
    }
}

void LLMHTTPStream::onMetaData()
{
    QNetworkReply* reply = reply_.data();
    if (!reply)
        return;
    // Qt's network thread learns of the reply's read buffer only once the
    // request has started there; set before that, the limit is lost and the
    // reply takes in the whole body. Here, with the head, it has started.
    reply->setReadBufferSize(kReplyReadBuffer);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // Not an HTTP answer (or none at all): nothing the caller can judge.
        complete(std::make_exception_ptr(LLMError::invalidResponse()), true);
        return;
    }
    std::shared_ptr<Completion<HeadOutcome>> waiter;
    {
        QMutexLocker locker(&lock_);
        if (cancelled_ || completed_ || responseValue_)
            return;
        LLMResponseHead head;
        head.statusCode = status.toInt();
        head.contentType = reply->rawHeader("Content-Type");
        responseValue_ = head;
        statistics_.steps.head = clock_.nsecsElapsed();
        waiter = std::exchange(responseWaiter_, nullptr);
    }
    if (waiter) {
        HeadOutcome outcome;
        outcome.value = *responseValue_;
        settle(waiter, std::move(outcome));
    }
}

void LLMHTTPStream::onReadyRead()
{
    bool needHead = false;
    {
        QMutexLocker locker(&lock_);
        needHead = !responseValue_ && !cancelled_ && !completed_;
    }
    // Qt announces the head before the body; should the body come first, the
    // head is read now, and a reply without one fails the stream.
    if (needHead)
        onMetaData();
    takeData();
}

void LLMHTTPStream::takeData()
{
    QNetworkReply* reply = reply_.data();
    while (reply && reply->bytesAvailable() > 0) {
        {
            QMutexLocker locker(&lock_);
            if (paused_ || cancelled_ || completed_)
                return;
        }
        // Bounded slices, so that a pause holds back all but one slice.
        QByteArray block = reply->read(std::min<qint64>(reply->bytesAvailable(), kReplyReadBuffer));
        if (block.isEmpty())
            break;
        std::exception_ptr error;
        std::shared_ptr<Completion<BodyOutcome>> waiter;
        {
            QMutexLocker locker(&lock_);
            if (cancelled_ || completed_)
                return;
            if (statistics_.bytesReceived == 0)
                statistics_.steps.firstBytes = clock_.nsecsElapsed();
            statistics_.bytesReceived += block.size();
            if (!responseValue_) {
                error = std::make_exception_ptr(LLMError::invalidResponse());
            } else if (block.size() > LLMHTTPBuffer::kByteLimit) {
                error = std::make_exception_ptr(LLMError::oversizedResponse());
            } else if (bodyWaiter_) {
                waiter = std::exchange(bodyWaiter_, nullptr);
            } else {
                try {
                    buffer_.append(block);
                    statistics_.peakBufferedBytes = std::max(statistics_.peakBufferedBytes, buffer_.byteCount());
                    if (!paused_ && buffer_.byteCount() >= LLMHTTPBuffer::kPauseThreshold) {
                        paused_ = true;
                        ++statistics_.suspensions;
                    }
                } catch (...) {
                    error = std::current_exception();
                }
            }
        }
        if (error) {
            complete(error, true);
            return;
        }
        if (waiter) {
            BodyOutcome outcome;
            outcome.value.emplace(std::move(block));
            settle(waiter, std::move(outcome));
        }
    }
    // A transfer that ended cleanly ends the stream once the reply holds
    // nothing more.
    bool ended = false;
    {
        QMutexLocker locker(&lock_);
        ended = transferEnded_ && !cancelled_ && !completed_;
    }
    if (!ended)
        return;
    if (reply)
        complete(nullptr, false);
    else
        complete(std::make_exception_ptr(LLMError::network()), false); // the reply went with its manager
}

void LLMHTTPStream::onFinished()
{
    QNetworkReply* reply = reply_.data();
    if (!reply)
        return;
    const QNetworkReply::NetworkError error = reply->error();
    bool haveHead = false;
    bool wasCancelled = false;
    {
        QMutexLocker locker(&lock_);
        haveHead = responseValue_.has_value();
        wasCancelled = cancelled_;
    }
    if (!haveHead && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        onMetaData();
        haveHead = true;
    }
    if (haveHead && (error == QNetworkReply::NoError || isStatusError(error))) {
        // Every byte has come, but the reply may still hold more than its
        // read buffer (Qt hands over what its network thread read when the
        // transfer ends): the rest is taken as reads make room, under the
        // same pause, and the stream ends when none is left.
        {
            QMutexLocker locker(&lock_);
            transferEnded_ = true;
        }
        if (resourceTimer_)
            resourceTimer_->stop();
        takeData();
        return;
    }
    std::exception_ptr failure;
    if (error == QNetworkReply::NoError) {
        failure = nullptr; // no head: the head's waiter learns of an invalid response
    } else if (error == QNetworkReply::OperationCanceledError && wasCancelled) {
        failure = cancellation();
    } else {
        // A transport failure, the idle limit among them.
        failure = std::make_exception_ptr(LLMError::network());
    }
    complete(failure, false);
}

void LLMHTTPStream::onResourceTimeout()
{
    complete(std::make_exception_ptr(LLMError::network()), true);
}

void LLMHTTPStream::complete(std::exception_ptr failure, bool abortTransfer)
{
    std::shared_ptr<Completion<HeadOutcome>> headWaiter;
    std::shared_ptr<Completion<BodyOutcome>> bodyWaiter;
    {
        QMutexLocker locker(&lock_);
        if (cancelled_ || completed_)
            return;
        completed_ = true;
        failure_ = failure;
        if (failure)
            buffer_.clear();
        headWaiter = std::exchange(responseWaiter_, nullptr);
        bodyWaiter = std::exchange(bodyWaiter_, nullptr);
    }
    if (headWaiter) {
        HeadOutcome outcome;
        outcome.failure = failure ? failure : std::make_exception_ptr(LLMError::invalidResponse());
        settle(headWaiter, std::move(outcome));
    }
    if (bodyWaiter) {
        BodyOutcome outcome;
        if (failure)
            outcome.failure = failure;
        else
            outcome.value.emplace(std::nullopt);
        settle(bodyWaiter, std::move(outcome));
    }
    if (abortTransfer)
        abortTransferOnOwnerThread();
    else if (resourceTimer_ && QThread::currentThread() == ownerThread_)
        resourceTimer_->stop();
}

void LLMHTTPStream::abortTransferOnOwnerThread()
{
    if (QThread::currentThread() != ownerThread_) {
        const std::weak_ptr<LLMHTTPStream> weak = weak_from_this();
        QMetaObject::invokeMethod(
            owner_,
            [weak] {
                if (const auto alive = weak.lock())
                    alive->abortTransferOnOwnerThread();
            },
            Qt::QueuedConnection);
        return;
    }
    if (resourceTimer_)
        resourceTimer_->stop();
    if (QNetworkReply* reply = reply_.data()) {
        if (reply->isRunning())
            reply->abort();
    }
}

QCoro::Task<std::optional<QByteArray>> LLMHTTPStream::nextChunk(std::stop_token stop)
{
    const auto self = shared_from_this();
    {
        QMutexLocker locker(&lock_);
        if (bodyReadInProgress_)
            throw LLMError::invalidResponse();
        bodyReadInProgress_ = true;
    }
    struct ClearReading {
        LLMHTTPStream* stream;
        ~ClearReading()
        {
            QMutexLocker locker(&stream->lock_);
            stream->bodyReadInProgress_ = false;
        }
    } clearReading{this};

    if (stop.stop_requested())
        throw CancellationError();
    std::stop_callback onStop(stop, [this] { cancel(); });

    std::shared_ptr<Completion<BodyOutcome>> waiter;
    std::optional<QByteArray> block;
    bool resumeDue = false;
    {
        QMutexLocker locker(&lock_);
        if (failure_)
            std::rethrow_exception(failure_);
        if (cancelled_)
            throw CancellationError();
        if (!responseValue_ || bodyWaiter_)
            throw LLMError::invalidResponse();
        block = buffer_.take();
        if (block) {
            if (paused_ && buffer_.byteCount() <= LLMHTTPBuffer::kResumeThreshold && !completed_)
                resumeDue = true;
        } else if (completed_) {
            co_return std::nullopt;
        } else {
            waiter = Completion<BodyOutcome>::make();
            bodyWaiter_ = waiter;
        }
    }
    if (resumeDue) {
        try {
            if (control_)
                control_->perform([this] { resumeStep(); });
            else
                resumeStep();
        } catch (...) {
            cancel();
            throw CancellationError();
        }
    }
    if (block)
        co_return block;
    typename Completion<BodyOutcome>::Awaiter waiting{waiter};
    BodyOutcome outcome = co_await waiting;
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    co_return std::move(*outcome.value);
}

void LLMHTTPStream::resumeStep()
{
    {
        QMutexLocker locker(&lock_);
        if (cancelled_ || completed_ || !paused_ || buffer_.byteCount() > LLMHTTPBuffer::kResumeThreshold)
            return;
        paused_ = false;
        ++statistics_.resumptions;
    }
    // Take what the reply holds from the event loop: new data announces
    // itself, but what arrived while paused does not.
    const std::weak_ptr<LLMHTTPStream> weak = weak_from_this();
    QMetaObject::invokeMethod(
        owner_,
        [weak] {
            if (const auto alive = weak.lock())
                alive->takeData();
        },
        Qt::QueuedConnection);
}

void LLMHTTPStream::deliver(const std::function<void()>& step, const std::stop_token& stop)
{
    if (!control_) {
        QMutexLocker locker(&lock_);
        if (failure_)
            std::rethrow_exception(failure_);
        if (cancelled_ || stop.stop_requested())
            throw CancellationError();
        step();
        return;
    }
    std::exception_ptr recorded;
    bool ran = false;
    try {
        control_->perform([&] {
            if (ran)
                return;
            ran = true;
            QMutexLocker locker(&lock_);
            if (failure_) {
                recorded = failure_;
                return;
            }
            if (cancelled_ || stop.stop_requested()) {
                recorded = cancellation();
                return;
            }
            try {
                step();
            } catch (...) {
                recorded = std::current_exception();
            }
        });
    } catch (...) {
        throw CancellationError();
    }
    if (recorded)
        std::rethrow_exception(recorded);
    if (!ran)
        throw CancellationError();
}

void LLMHTTPStream::cancel()
{
    std::exception_ptr failure;
    std::shared_ptr<Completion<HeadOutcome>> headWaiter;
    std::shared_ptr<Completion<BodyOutcome>> bodyWaiter;
    {
        QMutexLocker locker(&lock_);
        failure = failure_ ? failure_ : cancellation();
        if (!cancelled_) {
            cancelled_ = true;
            completed_ = true;
            failure_ = failure;
            buffer_.clear();
            headWaiter = std::exchange(responseWaiter_, nullptr);
            bodyWaiter = std::exchange(bodyWaiter_, nullptr);
        }
    }
    abortTransferOnOwnerThread();
    if (headWaiter) {
        HeadOutcome outcome;
        outcome.failure = failure;
        settle(headWaiter, std::move(outcome));
    }
    if (bodyWaiter) {
        BodyOutcome outcome;
        outcome.failure = failure;
        settle(bodyWaiter, std::move(outcome));
    }
}

LLMHTTPStream::Statistics LLMHTTPStream::statistics() const
{
    QMutexLocker locker(&lock_);
    return statistics_;
}

bool LLMHTTPStream::isPaused() const
{
    QMutexLocker locker(&lock_);
    return paused_;
}

QDebug operator<<(QDebug debug, const LLMHTTPStream&)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "LLMHTTPStream(transport: <redacted>)";
    return debug;
}

} // namespace tw
