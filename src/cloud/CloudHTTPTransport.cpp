#include "cloud/CloudHTTPTransport.h"

#include "cloud/CloudError.h"
#include "cloud/CloudHTTPHeads.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/ProxyQueryOrigin.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <csignal>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw {

namespace {

// Connections open at once to one server over HTTP/1.1; further requests
// wait for one.
constexpr long kConnectionsPerServer = 6;
// How long a kept connection may wait unused before it is no longer reused.
constexpr long kKeptConnectionSeconds = 60;
// How often a GET or HEAD may go out in all: once more after a kept
// connection failed before its answer.
constexpr int kReadAttempts = 2;
// How long the transport's thread stays awake, watching its sockets and its
// mailbox, after the last thing it had to do. An idle processor here may
// halt, and waking a halted one takes tens of microseconds, more than a
// request on a kept connection spends on either side: a caller's next
// request and a server's answer usually come within this.
constexpr qint64 kLingerNanoseconds = 150'000;
// The longest the thread stays away from its event loop while lingering.
constexpr qint64 kLingerTurnNanoseconds = 2'000'000;
// A look at nothing that took longer than this means the processor went to
// another thread meanwhile: the machine is busy, waking a thread is quick
// there and a lingering one only takes a processor from others, so the
// thread does not linger for a while.
constexpr qint64 kLookNanoseconds = 50'000;
constexpr std::chrono::milliseconds kBusyPause{250};
// Easy handles kept for later requests, each reset to libcurl's defaults.
constexpr std::size_t kSpareHandles = 16;

bool hasEffects(const QByteArray& method)
{
    return method != "GET" && method != "HEAD";
}

// What one request came to, handed to its caller.
struct Answer {
    int statusCode = 0;
    QByteArray body;
    std::exception_ptr failure;
};

void initialiseCurlOnce()
{
    static std::once_flag done;
    std::call_once(done, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

namespace {

struct Exchange;

} // namespace

// The worker's inbox: plain entries (a request to start, a transfer to
// cancel) that callers on any thread hand to the transport's thread until
// the transport closes it; an entry after that is refused. Entries are taken
// in order, all that wait at once. The transport's thread is woken through
// an eventfd its own event loop watches, once for all the entries queued
// when it gets to them, and not at all while it says it is awake and
// looking (awake()): it takes them itself then, and once it stops looking
// (asleep()) it wakes itself for whatever came meanwhile. Entries still
// queued when it closes are taken by the transport's shutdown.
class URLSessionCloudTransport::Mailbox {
public:
    struct Entry {
        // The request to start, or none.
        std::shared_ptr<Exchange> start;
        // Otherwise the exchange to cancel.
        quint64 cancel = 0;
    };

    Mailbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Mailbox()
    {
        if (wake_ >= 0)
            ::close(wake_);
    }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // What the transport's event loop watches; -1 when the system gave none
    // (then nothing is ever accepted).
    int wakeDescriptor() const { return wake_; }

    bool post(Entry entry)
    {
        {
            const std::lock_guard<std::mutex> held(lock_);
            if (closed_ || wake_ < 0)
                return false;
            queued_.push_back(std::move(entry));
            // Sequentially consistent with asleep(): either the looking
            // thread sees this entry after it stopped looking, or this sees
            // it still looking.
            hasQueued_.store(true);
        }
        if (!looking_.load())
            wake();
        return true;
    }

    void close()
    {
        const std::lock_guard<std::mutex> held(lock_);
        closed_ = true;
    }

    // Whether entries wait, without taking the lock: for a thread that
    // looks often.
    bool hasQueued() const { return hasQueued_.load(std::memory_order_acquire); }

    // The transport's thread looks at the inbox itself from now on.
    void awake() { looking_.store(true); }

    // The transport's thread no longer looks: what was queued meanwhile
    // wakes it.
    void asleep()
    {
        looking_.store(false);
        if (hasQueued_.load())
            wake();
    }

    // The event loop saw the eventfd: it is read, and a later entry wakes
    // the thread again. Before take(), so that nothing queued between the
    // two is left without a wake.
    void woken()
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wake_, &count, sizeof(count));
        signalled_.store(false);
    }

    // The entries queued now, in order, on the transport's thread.
    void take(std::vector<Entry>& into)
    {
        into.clear();
        const std::lock_guard<std::mutex> held(lock_);
        into.swap(queued_);
        hasQueued_.store(false, std::memory_order_relaxed);
    }

private:
    void wake()
    {
        if (signalled_.exchange(true))
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof(one));
    }

    std::mutex lock_;
    const int wake_;
    bool closed_ = false;
    std::vector<Entry> queued_;
    std::atomic<bool> hasQueued_{false};
    std::atomic<bool> looking_{false};
    // The eventfd was written and its wake not yet seen.
    std::atomic<bool> signalled_{false};
};

namespace {

using Mailbox = URLSessionCloudTransport::Mailbox;

// Where answers land on one caller thread: an object living there, shared
// by every request sent from that thread, so that a request makes no object
// of its own. It goes as its thread ends (the thread's own copy of the
// holder below); an answer posted after that is dropped.
class CallerThread {
public:
    // The calling thread's, made on its first request.
    static std::shared_ptr<CallerThread> current()
    {
        thread_local Holder holder;
        if (!holder.thread) {
            holder.thread = std::make_shared<CallerThread>();
            holder.thread->object_ = new QObject();
        }
        return holder.thread;
    }

    // Runs `call` on the thread, from its event loop, unless it has ended.
    template <class Call>
    void post(Call&& call)
    {
        const std::lock_guard<std::mutex> held(lock_);
        if (object_)
            QMetaObject::invokeMethod(object_, std::forward<Call>(call), Qt::QueuedConnection);
    }

private:
    struct Holder {
        std::shared_ptr<CallerThread> thread;
        // On the thread itself, as it ends: its object goes there, and
        // answers still on their way find none.
        ~Holder()
        {
            if (!thread)
                return;
            const std::lock_guard<std::mutex> held(thread->lock_);
            delete std::exchange(thread->object_, nullptr);
        }
    };

    std::mutex lock_;
    QObject* object_ = nullptr;
};

// Why the transport itself ended a transfer from one of libcurl's
// callbacks; libcurl then reports only that a callback stopped it.
enum class Stop {
    none,
    tooLarge,
    invalid,
    // The request was about to go out a second time.
    sentBefore,
    // The kept connection it was about to go on has something to say: the
    // request goes on a new one, nothing of it sent.
    staleConnection,
};

// One socket libcurl opened (through the transport, so that it is known).
struct OpenSocket {
    // Tells it from a later socket with the same number.
    quint64 serial = 0;
    // Its local port, once asked (0: not yet).
    quint16 localPort = 0;
    // Its last request's answer was HTTP/1.x and read whole, and nothing
    // else is in flight on it.
    bool keptHTTP1 = false;
};

// One request from its send to its answer: made by the send on the
// caller's thread, handed to the transport's thread whole through the
// inbox, and handed back whole in the one call that lands its answer. The
// send and the transport's thread share it; each side touches only its own
// part, and the hand-overs (the inbox's lock, the posted call) order them.
struct Exchange {
    // Set by the send before the hand-over.
    quint64 id = 0;
    CloudHTTPRequest request;
    qint64 cap = 0;
    std::shared_ptr<CallerThread> caller;

    // ---- the caller's thread, once its answer is posted ----
    Answer answer;
    bool arrived = false;
    // The send waiting for the answer, while it waits.
    std::coroutine_handle<> waiter;

    // The first answer decides (a cancellation may land before the
    // transfer's own end). It comes in a call posted to the caller's
    // thread, from its event loop, so the waiting send resumes right here,
    // without another turn of the loop. A send that stopped waiting left no
    // waiter: the answer is dropped with the exchange.
    void land(Answer landed)
    {
        if (arrived)
            return;
        answer = std::move(landed);
        arrived = true;
        if (const std::coroutine_handle<> resumed = std::exchange(waiter, {}))
            resumed.resume();
    }

    // ---- the transport's thread ----
    URLSessionCloudTransport::Worker* worker = nullptr;
    CURL* easy = nullptr;
    // The header list libcurl reads, its nodes pointing into the lines.
    QList<QByteArray> headerLines;
    std::vector<curl_slist> headers;
    QByteArray url;
    bool effects = false;
    bool noBody = false;
    bool trustsExtraAuthorities = false;
    CloudHTTPAnswerHead head;
    QByteArray received;
    Stop stop = Stop::none;
    int attempts = 0;
    bool restarted = false;
    curl_socket_t socket = CURL_SOCKET_BAD;
    quint64 socketSerial = 0;
    bool ended = false;
    char error[CURL_ERROR_SIZE] = {};
    // When data last moved: the worker's idle watch, once due, fails the
    // exchanges quiet for the whole limit (cheaper than a timer each,
    // restarted at every callback).
    QElapsedTimer lastActivity;
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;

    // The transport's thread let go of the handle as the exchange ended;
    // one it still holds (an exchange never started) goes here.
    ~Exchange()
    {
        if (easy)
            curl_easy_cleanup(easy);
    }
};

// The send's wait for its exchange's answer.
struct Arrival {
    Exchange& exchange;
    bool await_ready() const noexcept { return exchange.arrived; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { exchange.waiter = handle; }
    void await_resume() const noexcept {}
};
// The read and write watches of one socket libcurl waits on.
struct Watch {
    QSocketNotifier* readable = nullptr;
    QSocketNotifier* writable = nullptr;
};

} // namespace

// Lives on the transport's thread with the multi handle, every watch and
// every exchange.
class URLSessionCloudTransport::Worker final : public QObject {
public:
    // `inbox`, which outlives the worker, brings it what callers hand over.
    Worker(CloudTransportConfiguration configuration, Mailbox* inbox)
        : configuration_(std::move(configuration)), inbox_(inbox)
    {
        initialiseCurlOnce();
        for (const QSslCertificate& certificate : configuration_.extraCertificateAuthorities)
            authorityPems_.push_back(certificate.toPem());
        timer_ = new QTimer(this);
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, this, [this] {
            act(CURL_SOCKET_TIMEOUT, 0);
            linger();
        });
        idleTimer_ = new QTimer(this);
        idleTimer_->setSingleShot(true);
        idleTimer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(idleTimer_, &QTimer::timeout, this, [this] {
            checkIdle();
            linger();
        });
        if (inbox_->wakeDescriptor() >= 0) {
            auto* woken = new QSocketNotifier(qintptr(inbox_->wakeDescriptor()), QSocketNotifier::Read, this);
            QObject::connect(woken, &QSocketNotifier::activated, this, [this] {
                inbox_->woken();
                runInbox();
                linger();
            });
        }
    }

    ~Worker() override
    {
        shutdown();
        for (X509* authority : authorities_)
            X509_free(authority);
    }

    // Starts and cancels what callers handed over, in order.
    void runInbox()
    {
        inbox_->take(taken_);
        for (Mailbox::Entry& entry : taken_) {
            if (entry.start)
                start(std::move(entry.start));
            else
                cancel(entry.cancel);
        }
        taken_.clear();
    }

    // Stays awake for a short while after the thread had something to do,
    // once a request has just gone out or an answer has just gone back: the
    // sockets libcurl waits on, its timer and the mailbox are looked at in
    // turn, without sleeping, and whatever is ready is handled here, until
    // nothing has come for kLingerNanoseconds. The event loop then sleeps as
    // before and its watches take over. Called where each event of the loop
    // that may end an exchange ends, never inside libcurl or inside another
    // linger; the exchanges that ended are freed here.
    void linger()
    {
        if (lingering_)
            return;
        ended_.clear();
        // Only where a wait is short and the next thing soon: a request just
        // went out, or an answer just went back. A long body that trickles
        // in is read from the event loop, without a lingering thread.
        if (shuttingDown_ || !multi_ || !(startedRecently_ || answeredRecently_)
            || (busyPause_ && !busyPause_->hasExpired())) {
            answeredRecently_ = startedRecently_ = false;
            return;
        }
        busyPause_.reset();
        lingering_ = true;
        inbox_->awake();
        QElapsedTimer quiet;
        quiet.start();
        QElapsedTimer awake;
        awake.start();
        qint64 lookedAt = 0;
        // A steady stream (a long body) goes back to the event loop now and
        // then, so that its other events (a stop, the idle watch) come.
        while (!shuttingDown_ && quiet.nsecsElapsed() < kLingerNanoseconds
               && awake.nsecsElapsed() < kLingerTurnNanoseconds) {
            bool moved = false;
            const qint64 now = awake.nsecsElapsed();
            if (now - lookedAt > kLookNanoseconds) {
                busyPause_ = QDeadlineTimer(kBusyPause);
                break;
            }
            ended_.clear();
            if (inbox_->hasQueued()) {
                runInbox();
                moved = true;
            }
            if (curlDue_ && curlDue_->hasExpired()) {
                curlDue_.reset();
                act(CURL_SOCKET_TIMEOUT, 0);
                moved = true;
            }
            polled_.clear();
            for (const auto& [socket, watch] : watches_) {
                short events = 0;
                if (watch.readable && watch.readable->isEnabled())
                    events |= POLLIN;
                if (watch.writable && watch.writable->isEnabled())
                    events |= POLLOUT;
                if (events)
                    polled_.push_back(pollfd{socket, events, 0});
            }
            if (!polled_.empty() && ::poll(polled_.data(), nfds_t(polled_.size()), 0) > 0) {
                for (const pollfd& polled : polled_) {
                    int events = 0;
                    if (polled.revents & (POLLIN | POLLHUP | POLLERR))
                        events |= CURL_CSELECT_IN;
                    if (polled.revents & POLLOUT)
                        events |= CURL_CSELECT_OUT;
                    if (polled.revents & POLLERR)
                        events |= CURL_CSELECT_ERR;
                    // An earlier socket's turn may have closed this one.
                    if (events && watches_.contains(polled.fd)) {
                        act(polled.fd, events);
                        moved = true;
                    }
                }
            }
            if (moved) {
                quiet.start();
            } else {
                // On a busy machine another thread may want this processor
                // meanwhile (the server's, the caller's): it gets it.
                sched_yield();
            }
            // Whatever was handled took its time; the next look starts now.
            lookedAt = moved ? awake.nsecsElapsed() : now;
        }
        answeredRecently_ = false;
        startedRecently_ = false;
        inbox_->asleep();
        ended_.clear();
        lingering_ = false;
    }

    // On the transport's thread, before anything else there: OpenSSL's
    // reading of the deployment's authorities (their keys decoded) costs
    // about as much as a request's own work, which the thread that made
    // the transport (the UI thread) does not wait for either.
    void readAuthorities()
    {
        for (const QByteArray& pem : std::exchange(authorityPems_, {})) {
            BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
            if (X509* read = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr)
                authorities_.push_back(read);
            BIO_free(bio);
        }
    }

    // The first call on the transport's thread: a write to a socket the
    // server closed (a TLS alert written by OpenSSL) raises SIGPIPE in the
    // writing thread, which must not end the program.
    static void ignoreBrokenPipesOnThisThread()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    }

    void start(std::shared_ptr<Exchange> owned)
    {
        Exchange* exchange = owned.get();
        exchange->worker = this;
        exchanges_.emplace(exchange->id, std::move(owned));
        if (shuttingDown_) {
            fail(*exchange, CloudError::networkUnavailable());
            return;
        }
        try {
            exchange->request.completeLastStep();
        } catch (...) {
            finish(*exchange, std::current_exception());
            return;
        }
        if (!ensureMulti()) {
            fail(*exchange, CloudError::networkUnavailable());
            return;
        }
        if (!prepare(*exchange)) {
            fail(*exchange, CloudError::invalidRequest());
            return;
        }
        exchange->lastActivity.start();
        if (!idleTimer_->isActive())
            idleTimer_->start(configuration_.idleTimeout);
        if (curl_multi_add_handle(multi_, exchange->easy) != CURLM_OK) {
            fail(*exchange, CloudError::networkUnavailable());
            return;
        }
        running_.emplace(exchange->easy, exchange);
        startedRecently_ = true;
        // Under way at once rather than at the timer libcurl just asked for:
        // a kept connection takes the request in this turn of the loop, and
        // in a burst the first requests go out while the rest are set up.
        act(CURL_SOCKET_TIMEOUT, 0);
    }

    // The caller stopped waiting: its transfer ends.
    void cancel(quint64 id)
    {
        const auto found = exchanges_.find(id);
        if (found != exchanges_.end())
            finish(*found->second, std::make_exception_ptr(CancellationError()));
    }

    // The transport goes: every request still in flight ends with
    // networkUnavailable, then every connection closes, here.
    void shutdown()
    {
        if (shuttingDown_)
            return;
        shuttingDown_ = true;
        // What callers handed over and the thread never took ends as what
        // was in flight does.
        runInbox();
        std::vector<Exchange*> left;
        for (auto& [id, exchange] : exchanges_)
            left.push_back(exchange.get());
        for (Exchange* exchange : left)
            fail(*exchange, CloudError::networkUnavailable());
        ended_.clear();
        exchanges_.clear();
        timer_->stop();
        curlDue_.reset();
        for (CURL* spare : spareHandles_)
            curl_easy_cleanup(spare);
        spareHandles_.clear();
        if (multi_) {
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
        if (share_) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
        for (auto& [socket, watch] : watches_) {
            delete watch.readable;
            delete watch.writable;
        }
        watches_.clear();
    }

private:
    bool ensureMulti()
    {
        if (multi_)
            return true;
        multi_ = curl_multi_init();
        share_ = curl_share_init();
        if (!multi_ || !share_)
            return false;
        // TLS sessions resumed across the transport's requests; names
        // resolved once for all of them.
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Worker::onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Worker::onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerServer);
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
        return true;
    }

    // The proxy a request for `url` goes through, as libcurl names it: the
    // configured one, or the first the system's settings offer for the
    // URL's origin that can carry TLS; "" for none.
    //
    // The system is asked about the origin alone (scheme, host and port, as
    // browsers ask a PAC script about an https URL), so no path reaches a
    // proxy script, and its answer serves the origin's requests for
    // proxyChoiceLifetime: asking (libproxy on a thread of its own, maybe a
    // script) costs more than a request on a kept connection, and a sync
    // pass sends hundreds to one origin.
    QByteArray proxyFor(const QUrl& url, QNetworkProxy* chosen)
    {
        if (configuration_.proxy && configuration_.proxy->type() != QNetworkProxy::DefaultProxy)
            return proxyFrom({*configuration_.proxy}, chosen);
        // The origin's key without making its URL (the request's URL is
        // https, which send() checked): host and port.
        QString key = url.host();
        key += QLatin1Char(' ');
        key += QString::number(url.port(443));
        const auto cached = proxyChoices_.find(key);
        if (cached != proxyChoices_.end() && !cached->second.until.hasExpired()) {
            *chosen = cached->second.chosen;
            return cached->second.proxy;
        }
        ProxyChoice choice;
        choice.proxy = proxyFrom(QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(proxyQueryOrigin(url))),
                                 &choice.chosen);
        choice.until = QDeadlineTimer(configuration_.proxyChoiceLifetime);
        // Origins are few (the deployment's hosts); a stale one goes when
        // the map would grow past a handful.
        if (proxyChoices_.size() >= 16)
            std::erase_if(proxyChoices_, [](const auto& entry) { return entry.second.until.hasExpired(); });
        *chosen = choice.chosen;
        const QByteArray proxy = choice.proxy;
        proxyChoices_.insert_or_assign(key, std::move(choice));
        return proxy;
    }

    // The first of `offered` that can carry TLS, as libcurl names it; "" for
    // none.
    static QByteArray proxyFrom(const QList<QNetworkProxy>& offered, QNetworkProxy* chosen)
    {
        for (const QNetworkProxy& proxy : offered) {
            QByteArray scheme;
            switch (proxy.type()) {
            case QNetworkProxy::NoProxy:
            case QNetworkProxy::DefaultProxy:
                return QByteArray();
            case QNetworkProxy::HttpProxy:
                scheme = "http://";
                break;
            case QNetworkProxy::Socks5Proxy:
                // The proxy resolves the name, as it does for Qt.
                scheme = "socks5h://";
                break;
            default:
                continue;
            }
            *chosen = proxy;
            QByteArray host = QUrl::toAce(proxy.hostName());
            if (host.isEmpty())
                host = proxy.hostName().toLatin1();
            if (host.contains(':'))
                host = '[' + host + ']';
            return scheme + host + ':' + QByteArray::number(proxy.port());
        }
        return QByteArray();
    }

    bool trustsExtraAuthoritiesFor(const QString& host) const
    {
        if (authorities_.empty())
            return false;
        if (configuration_.extraAuthorityHosts.isEmpty())
            return true;
        return std::any_of(configuration_.extraAuthorityHosts.begin(), configuration_.extraAuthorityHosts.end(),
                           [&host](const QString& allowed) { return allowed.compare(host, Qt::CaseInsensitive) == 0; });
    }

    // Sets the exchange's transfer up; false when the request cannot be
    // sent safely.
    bool prepare(Exchange& exchange)
    {
        const CloudHTTPRequest& request = exchange.request;
        const QUrl& url = request.url;
        if (!isHTTPToken(request.method))
            return false;
        exchange.effects = hasEffects(request.method);
        exchange.noBody = request.method == "HEAD";
        const QString host = url.host();
        exchange.trustsExtraAuthorities = trustsExtraAuthoritiesFor(host);
        // A user or password in the URL is no credential of the request.
        exchange.url = url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
        const bool sendsBody = !request.body.isEmpty() || exchange.effects;
        auto lines = cloudRequestHeaderLines(request.headers, sendsBody);
        if (!lines)
            return false;
        exchange.headerLines = std::move(*lines);

        CURL* easy = nullptr;
        if (!spareHandles_.empty()) {
            easy = spareHandles_.back();
            spareHandles_.pop_back();
        } else {
            easy = curl_easy_init();
        }
        if (!easy)
            return false;
        exchange.easy = easy;
        // libcurl only reads the list, so its nodes are the exchange's own,
        // over the lines as built: no copy of a line, no allocation a node.
        exchange.headers.resize(std::size_t(exchange.headerLines.size()));
        for (std::size_t at = 0; at < exchange.headers.size(); ++at) {
            exchange.headers[at].data = const_cast<char*>(exchange.headerLines[qsizetype(at)].constData());
            exchange.headers[at].next = at + 1 < exchange.headers.size() ? &exchange.headers[at + 1] : nullptr;
        }

        curl_easy_setopt(easy, CURLOPT_PRIVATE, &exchange);
        curl_easy_setopt(easy, CURLOPT_URL, exchange.url.constData());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
        curl_easy_setopt(easy, CURLOPT_SHARE, share_);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.error);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange.headers.empty() ? nullptr : exchange.headers.data());
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(configuration_.totalTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kKeptConnectionSeconds);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        // Bodies as they came: no content coding is asked for or undone.
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);

        curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Worker::onTLSContext);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &exchange);
        if (exchange.trustsExtraAuthorities) {
            // A store of its own: libcurl's cached one is shared by every
            // transfer and must never hold the extra authorities.
            curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        }

        QNetworkProxy chosen;
        const QByteArray proxy = proxyFor(url, &chosen);
        // An explicit "" also keeps libcurl from the proxy variables: the
        // choice is Qt's.
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.constData());
        if (!proxy.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
            curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            if (!chosen.user().isEmpty()) {
                const QByteArray user = chosen.user().toUtf8();
                const QByteArray password = chosen.password().toUtf8();
                curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, user.constData());
                curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, password.constData());
            }
        }

        if (exchange.noBody) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (sendsBody) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData());
            if (request.method != "POST")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.constData());
        } else if (request.method != "GET") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.constData());
        }

        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Worker::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Worker::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Worker::onPrerequest);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Worker::onOpenSocket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Worker::onCloseSocket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        exchange.head.begin(exchange.noBody, exchange.cap);
        return true;
    }

    // ---- libcurl's callbacks (never a call back into the multi handle) ----

    static int onSocket(CURL*, curl_socket_t socket, int what, void* self, void*)
    {
        static_cast<Worker*>(self)->watch(socket, what);
        return 0;
    }

    static int onTimer(CURLM*, long milliseconds, void* self)
    {
        auto* worker = static_cast<Worker*>(self);
        QTimer* timer = worker->timer_;
        if (milliseconds < 0) {
            timer->stop();
            worker->curlDue_.reset();
        } else {
            timer->start(int(std::min<long>(milliseconds, 24L * 3600 * 1000)));
            worker->curlDue_ = QDeadlineTimer(std::chrono::milliseconds(milliseconds), Qt::PreciseTimer);
        }
        return 0;
    }

    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address)
    {
        if (purpose != CURLSOCKTYPE_IPCXN)
            return CURL_SOCKET_BAD;
        const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (socket != CURL_SOCKET_BAD) {
            auto* worker = static_cast<Worker*>(self);
            worker->sockets_[socket] = OpenSocket{++worker->socketSerial_};
        }
        return socket;
    }

    static int onCloseSocket(void* self, curl_socket_t socket)
    {
        auto* worker = static_cast<Worker*>(self);
        worker->sockets_.erase(socket);
        worker->unwatch(socket);
        return ::close(socket);
    }

    static CURLcode onTLSContext(CURL*, void* context, void* data)
    {
        auto* exchange = static_cast<Exchange*>(data);
        auto* tls = static_cast<SSL_CTX*>(context);
        // The certificate's names alone decide: no partial wildcard, and an
        // address only among its addresses, never in its common name.
        X509_VERIFY_PARAM* parameters = SSL_CTX_get0_param(tls);
        X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const QString name = exchange->request.url.host();
        const bool isAddress = !QHostAddress(name).isNull();
        const QByteArray host = isAddress ? name.toLatin1() : QUrl::toAce(name);
        const int named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(parameters, host.constData())
                                    : X509_VERIFY_PARAM_set1_host(parameters, host.constData(), 0);
        if (named != 1)
            return CURLE_SSL_CERTPROBLEM;
        if (exchange->trustsExtraAuthorities) {
            X509_STORE* store = SSL_CTX_get_cert_store(tls);
            for (X509* authority : exchange->worker->authorities_)
                X509_STORE_add_cert(store, authority);
        }
        return CURLE_OK;
    }

    static int onPrerequest(void* data, char*, char* localAddress, int, int localPort)
    {
        auto* exchange = static_cast<Exchange*>(data);
        ++exchange->attempts;
        // libcurl sends a request once more when a kept connection failed
        // before its answer began: a request with effects may have been
        // carried out already.
        if (exchange->attempts > (exchange->effects ? 1 : kReadAttempts)) {
            exchange->stop = Stop::sentBefore;
            return CURL_PREREQFUNC_ABORT;
        }
        exchange->head.begin(exchange->noBody, exchange->cap);
        exchange->received.clear();
        Worker* worker = exchange->worker;
        exchange->socket = worker->socketAt(localAddress, localPort);
        const auto found = worker->sockets_.find(exchange->socket);
        if (found == worker->sockets_.end())
            return CURL_PREREQFUNC_OK;
        exchange->socketSerial = found->second.serial;
        const bool kept = found->second.keptHTTP1;
        found->second.keptHTTP1 = false;
        if (kept && hasSomethingToSay(exchange->socket)) {
            exchange->stop = Stop::staleConnection;
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    static size_t onHeader(char* bytes, size_t size, size_t count, void* data)
    {
        auto* exchange = static_cast<Exchange*>(data);
        const size_t length = size * count;
        exchange->lastActivity.start();
        switch (exchange->head.line(QByteArrayView(bytes, qsizetype(length)))) {
        case CloudHTTPAnswerHead::Verdict::fine:
            return length;
        case CloudHTTPAnswerHead::Verdict::tooLarge:
            exchange->stop = Stop::tooLarge;
            return 0;
        case CloudHTTPAnswerHead::Verdict::invalid:
            exchange->stop = Stop::invalid;
            return 0;
        }
        return 0;
    }

    static size_t onBody(char* bytes, size_t size, size_t count, void* data)
    {
        auto* exchange = static_cast<Exchange*>(data);
        const size_t length = size * count;
        exchange->lastActivity.start();
        if (exchange->head.body(qint64(length)) != CloudHTTPAnswerHead::Verdict::fine) {
            exchange->stop = Stop::tooLarge;
            return 0;
        }
        exchange->received.append(bytes, qsizetype(length));
        return length;
    }

    static int onProgress(void* data, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
    {
        auto* exchange = static_cast<Exchange*>(data);
        if (downloaded != exchange->downloaded || uploaded != exchange->uploaded) {
            exchange->downloaded = downloaded;
            exchange->uploaded = uploaded;
            exchange->lastActivity.start();
        }
        return 0;
    }

    // Whether a kept connection, between its answers, has bytes or its end
    // waiting: the server said something (a TLS alert, its close) nobody
    // asked for, so it is no longer a place for a request.
    static bool hasSomethingToSay(curl_socket_t socket)
    {
        char byte = 0;
        const ssize_t peeked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // The open socket bound to the local end libcurl names.
    curl_socket_t socketAt(const char* localAddress, int localPort)
    {
        if (!localAddress || localPort <= 0)
            return CURL_SOCKET_BAD;
        for (auto& [socket, state] : sockets_) {
            if (state.localPort == 0) {
                sockaddr_storage address{};
                socklen_t length = sizeof(address);
                if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                    continue;
                if (address.ss_family == AF_INET6)
                    state.localPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
                else if (address.ss_family == AF_INET)
                    state.localPort = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
            }
            if (state.localPort == quint16(localPort))
                return socket;
        }
        return CURL_SOCKET_BAD;
    }

    // ---- the event loop's side ----

    void watch(curl_socket_t socket, int what)
    {
        if (what == CURL_POLL_REMOVE) {
            unwatch(socket);
            return;
        }
        Watch& watch = watches_[socket];
        const bool wantsRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
        const bool wantsWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
        if (wantsRead && !watch.readable) {
            watch.readable = new QSocketNotifier(qintptr(socket), QSocketNotifier::Read, this);
            QObject::connect(watch.readable, &QSocketNotifier::activated, this, [this, socket] {
                act(socket, CURL_CSELECT_IN);
                linger();
            });
        }
        if (wantsWrite && !watch.writable) {
            watch.writable = new QSocketNotifier(qintptr(socket), QSocketNotifier::Write, this);
            QObject::connect(watch.writable, &QSocketNotifier::activated, this, [this, socket] {
                act(socket, CURL_CSELECT_OUT);
                linger();
            });
        }
        if (watch.readable)
            watch.readable->setEnabled(wantsRead);
        if (watch.writable)
            watch.writable->setEnabled(wantsWrite);
    }

    // Its notifiers go later: this may run inside one of their own signals.
    void unwatch(curl_socket_t socket)
    {
        const auto found = watches_.find(socket);
        if (found == watches_.end())
            return;
        for (QSocketNotifier* notifier : {found->second.readable, found->second.writable}) {
            if (!notifier)
                continue;
            notifier->setEnabled(false);
            notifier->disconnect(this);
            notifier->deleteLater();
        }
        watches_.erase(found);
    }

    void act(curl_socket_t socket, int events)
    {
        if (!multi_)
            return;
        int running = 0;
        curl_multi_socket_action(multi_, socket, events, &running);
        settle();
    }

    // Ends every transfer libcurl has finished.
    void settle()
    {
        int left = 0;
        while (CURLMsg* message = multi_ ? curl_multi_info_read(multi_, &left) : nullptr) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const auto found = running_.find(message->easy_handle);
            if (found == running_.end())
                continue;
            Exchange& exchange = *found->second;
            done(exchange, message->data.result);
        }
    }

    void done(Exchange& exchange, CURLcode result)
    {
        if (exchange.stop == Stop::staleConnection && !exchange.restarted) {
            // Nothing of it went out: it goes once more on a new connection.
            running_.erase(exchange.easy);
            curl_multi_remove_handle(multi_, exchange.easy);
            exchange.restarted = true;
            exchange.stop = Stop::none;
            exchange.attempts = 0;
            exchange.received.clear();
            exchange.head.begin(exchange.noBody, exchange.cap);
            curl_easy_setopt(exchange.easy, CURLOPT_FRESH_CONNECT, 1L);
            if (curl_multi_add_handle(multi_, exchange.easy) != CURLM_OK) {
                fail(exchange, CloudError::networkUnavailable());
                return;
            }
            running_.emplace(exchange.easy, &exchange);
            return;
        }
        switch (exchange.stop) {
        case Stop::tooLarge:
            fail(exchange, CloudError::responseTooLarge());
            return;
        case Stop::invalid:
            fail(exchange, CloudError::invalidResponse());
            return;
        case Stop::sentBefore:
        case Stop::staleConnection:
            fail(exchange, CloudError::networkUnavailable());
            return;
        case Stop::none:
            break;
        }
        if (result == CURLE_OK && exchange.head.complete()) {
            long version = 0;
            curl_easy_getinfo(exchange.easy, CURLINFO_HTTP_VERSION, &version);
            if (const auto socket = sockets_.find(exchange.socket);
                socket != sockets_.end() && socket->second.serial == exchange.socketSerial)
                socket->second.keptHTTP1 = version == CURL_HTTP_VERSION_1_1 || version == CURL_HTTP_VERSION_1_0;
            finish(exchange, nullptr);
            return;
        }
        fail(exchange, isInvalidAnswer(result, exchange) ? CloudError::invalidResponse()
                                                         : CloudError::networkUnavailable());
    }

    // libcurl's own refusals of what it read: not an HTTP answer, or a body
    // whose chunks make no sense. Anything else is the connection's failure.
    static bool isInvalidAnswer(CURLcode result, const Exchange& exchange)
    {
        switch (result) {
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_CONTENT_ENCODING:
            return exchange.attempts > 0;
        case CURLE_RECV_ERROR:
            return QByteArrayView(exchange.error).contains("chunked-encoding");
        default:
            return false;
        }
    }

    // Fails every exchange that has been quiet for the whole idle limit and
    // watches again for the soonest that could be next.
    void checkIdle()
    {
        const std::chrono::milliseconds limit = configuration_.idleTimeout;
        std::chrono::milliseconds soonest = limit;
        std::vector<Exchange*> quiet;
        for (const auto& [id, exchange] : exchanges_) {
            const std::chrono::milliseconds spent(exchange->lastActivity.isValid() ? exchange->lastActivity.elapsed()
                                                                                   : 0);
            if (spent >= limit)
                quiet.push_back(exchange.get());
            else
                soonest = std::min(soonest, limit - spent);
        }
        for (Exchange* exchange : quiet)
            fail(*exchange, CloudError::networkUnavailable());
        if (!exchanges_.empty())
            idleTimer_->start(std::max(soonest, std::chrono::milliseconds(1)));
    }

    void fail(Exchange& exchange, const CloudError& error) { finish(exchange, std::make_exception_ptr(error)); }

    // Ends the exchange (the first end wins) and hands its answer to the
    // caller; its transfer leaves the multi handle, which closes a
    // connection it leaves unfinished.
    void finish(Exchange& exchange, std::exception_ptr error)
    {
        if (exchange.ended)
            return;
        exchange.ended = true;
        answeredRecently_ = true;
        // Everything of libcurl's goes here, on its thread: the exchange
        // itself may end on the caller's.
        if (exchange.easy && running_.erase(exchange.easy) > 0 && multi_)
            curl_multi_remove_handle(multi_, exchange.easy);
        if (exchange.easy) {
            // The handle serves a later request, with nothing of this one
            // left on it (its options back to libcurl's defaults); the
            // connection it used stays with the multi handle.
            if (multi_ && !shuttingDown_ && spareHandles_.size() < kSpareHandles) {
                curl_easy_reset(exchange.easy);
                spareHandles_.push_back(exchange.easy);
            } else {
                curl_easy_cleanup(exchange.easy);
            }
            exchange.easy = nullptr;
        }
        const auto found = exchanges_.find(exchange.id);
        if (found == exchanges_.end())
            return;
        std::shared_ptr<Exchange> owned = std::move(found->second);
        exchanges_.erase(found);
        Answer answer{exchange.head.statusCode(), error ? QByteArray() : std::move(exchange.received), error};
        // One call on the caller's thread lands the answer and resumes the
        // send there.
        exchange.caller->post(
            [landed = owned, answer = std::move(answer)]() mutable { landed->land(std::move(answer)); });
        // The transport's share is let go later, not while libcurl's report
        // of its end is being read: where the event that ended it ends
        // (linger()).
        ended_.push_back(std::move(owned));
    }

    const CloudTransportConfiguration configuration_;
    std::vector<X509*> authorities_;
    // Until the thread reads them (readAuthorities).
    std::vector<QByteArray> authorityPems_;
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    QTimer* timer_ = nullptr;
    // Due when the quietest exchange in flight could first have been quiet
    // for the whole idle limit.
    QTimer* idleTimer_ = nullptr;
    std::unordered_map<quint64, std::shared_ptr<Exchange>> exchanges_;
    std::unordered_map<CURL*, Exchange*> running_;
    std::vector<std::shared_ptr<Exchange>> ended_;
    // The inbox's entries being run.
    std::vector<Mailbox::Entry> taken_;
    std::unordered_map<curl_socket_t, OpenSocket> sockets_;
    std::unordered_map<curl_socket_t, Watch> watches_;
    // The system's proxy choice by origin, while it is fresh.
    struct ProxyChoice {
        QByteArray proxy;
        QNetworkProxy chosen;
        QDeadlineTimer until;
    };
    std::unordered_map<QString, ProxyChoice> proxyChoices_;
    std::vector<CURL*> spareHandles_;
    Mailbox* const inbox_;
    // When libcurl wants its timeout action, while it wants one.
    std::optional<QDeadlineTimer> curlDue_;
    std::vector<pollfd> polled_;
    bool lingering_ = false;
    // A request started, or an answer went back, since the thread last
    // lingered.
    bool startedRecently_ = false;
    bool answeredRecently_ = false;
    // Until when the thread does not linger (the machine was busy).
    std::optional<QDeadlineTimer> busyPause_;
    quint64 socketSerial_ = 0;
    bool shuttingDown_ = false;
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
    worker_ = std::make_shared<Mailbox>();
    auto* worker = new Worker(configuration_, worker_.get());
    worker->moveToThread(thread_.get());
    // Run on the new thread as it starts, before its first event.
    QObject::connect(thread_.get(), &QThread::started, [worker] {
        Worker::ignoreBrokenPipesOnThisThread();
        worker->readAuthorities();
    });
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
        // Nothing new reaches the worker; what was handed over before ends
        // as it shuts down.
        worker_->close();
        Worker* worker = workerObject_;
        QMetaObject::invokeMethod(
            worker,
            [worker] {
                worker->shutdown();
                delete worker;
                // OpenSSL's state of this thread goes now, while the caller
                // waits, rather than as the thread ends, when the exit
                // handlers may be freeing OpenSSL's tables.
                OPENSSL_thread_stop();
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

    const auto exchange = std::make_shared<Exchange>();
    exchange->id = nextExchange.fetch_add(1, std::memory_order_relaxed);
    exchange->request = std::move(request);
    exchange->cap = maxResponseBytes;
    exchange->caller = CallerThread::current();
    if (!worker_->post({exchange, 0}))
        throw CloudError::networkUnavailable();

    // A caller that stops waiting before the end (its task destroyed) ends
    // the transfer, and no answer resumes it.
    struct Abandon {
        Exchange& exchange;
        // A copy: the frame may outlive the transport.
        std::shared_ptr<Mailbox> worker;
        ~Abandon()
        {
            exchange.waiter = {};
            if (!exchange.arrived)
                worker->post({nullptr, exchange.id});
        }
    } abandon{*exchange, worker_};

    // A stop request may come from any thread: the caller resumes with the
    // cancellation at once and the transfer is ended on its own thread.
    std::stop_callback onStop(stop, [exchange, box = worker_] {
        exchange->caller->post(
            [exchange] { exchange->land(Answer{0, {}, std::make_exception_ptr(CancellationError())}); });
        box->post({nullptr, exchange->id});
    });

    Arrival waiting{*exchange};
    co_await waiting;

    if (stop.stop_requested())
        throw CancellationError();
    if (exchange->answer.failure)
        std::rethrow_exception(exchange->answer.failure);
    co_return CloudHTTPResponse{exchange->answer.statusCode, std::move(exchange->answer.body)};
}

} // namespace tw
