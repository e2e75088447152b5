#include "cloud/CloudHTTPTransport.h"

#include "cloud/CloudHTTPAnswerReader.h"

#include "cloud/CloudError.h"
#include "foundation/Async.h"
#include "foundation/Completion.h"
#include "foundation/Error.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tw {

namespace {

// Connections open at once to one server; further requests wait for one.
constexpr int kConnectionsPerServer = 6;
// How long a kept connection may wait unused before it is no longer reused.
constexpr std::chrono::seconds kKeptConnectionLifetime{60};

bool hasEffects(const QByteArray& method)
{
    return method != "GET" && method != "HEAD";
}

// A header value may hold neither a line break nor a NUL: either would let
// it end the header early and write headers or a request of its own.
bool isSafeHeaderValue(const QByteArray& value)
{
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Headers the transport writes itself, whatever a caller gives: it frames
// the body and manages its connections.
bool isFramingHeader(const QByteArray& name)
{
    return name.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
           name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0 ||
           name.compare("Connection", Qt::CaseInsensitive) == 0;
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
    quint64 id = 0;
    // The whole request as it goes on the wire, written in one write.
    QByteArray wire;
    QString host;
    quint16 port = 443;
    QNetworkProxy proxy;
    QString server;
    bool safeToRepeat = false;
    bool noBody = false;
    qint64 cap = 0;
    CloudHTTPAnswerReader reader;
    struct Connection* connection = nullptr;
    // No byte of the answer has arrived on the present connection.
    bool answerStarted = false;
    bool retried = false;
    bool ended = false;
    std::shared_ptr<Mailbox> caller;
    // Reached only through calls posted to its own receiver.
    Landing* landing = nullptr;
    QTimer idleTimer;
    QTimer totalTimer;
};

// One TLS connection to one server, kept for the next request once its
// answer was read to the end.
struct Connection {
    QString server;
    QSslSocket* socket = nullptr;
    QByteArray unread;
    Exchange* exchange = nullptr;
    bool encrypted = false;
    // Has carried an answer before: a failure before the next answer's
    // first byte may be the server closing it meanwhile.
    bool reused = false;
    QDeadlineTimer keptUntil;
};

} // namespace

// Lives on the transport's thread with every connection and exchange.
class URLSessionCloudTransport::Worker final : public QObject {
public:
    explicit Worker(CloudTransportConfiguration configuration) : configuration_(std::move(configuration)) {}

    ~Worker() override { shutdown(); }

    void start(quint64 id, CloudHTTPRequest request, qint64 cap, std::shared_ptr<Mailbox> caller, Landing* landing)
    {
        auto exchange = std::make_shared<Exchange>();
        exchange->id = id;
        exchange->cap = cap;
        exchange->caller = std::move(caller);
        exchange->landing = landing;
        exchanges_.emplace(id, exchange);
        try {
            request.completeLastStep();
        } catch (...) {
            finish(*exchange, std::current_exception());
            return;
        }
        if (!prepare(*exchange, request)) {
            fail(*exchange, CloudError::invalidRequest());
            return;
        }
        Exchange* raw = exchange.get();
        raw->idleTimer.setSingleShot(true);
        raw->idleTimer.setInterval(configuration_.idleTimeout);
        QObject::connect(&raw->idleTimer, &QTimer::timeout, this,
                         [this, raw] { fail(*raw, CloudError::networkUnavailable()); });
        raw->totalTimer.setSingleShot(true);
        QObject::connect(&raw->totalTimer, &QTimer::timeout, this,
                         [this, raw] { fail(*raw, CloudError::networkUnavailable()); });
        raw->totalTimer.start(configuration_.totalTimeout);
        raw->idleTimer.start();
        dispatch(*raw, false);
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
        shuttingDown_ = true;
        auto running = std::move(exchanges_);
        exchanges_.clear();
        for (auto& [id, exchange] : running)
            fail(*exchange, CloudError::networkUnavailable());
        running.clear();
        ended_.clear();
        const auto open = std::move(connections_);
        connections_.clear();
        for (Connection* connection : open) {
            connection->socket->disconnect();
            delete connection->socket;
            delete connection;
        }
        servers_.clear();
    }

private:
    struct Server {
        int open = 0;
        std::vector<Connection*> kept;
        std::deque<Exchange*> waiting;
    };

    const QSslConfiguration& tls()
    {
        if (!tls_) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setProtocol(QSsl::TlsV1_2OrLater);
            tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
            if (!configuration_.extraCertificateAuthorities.isEmpty())
                tls.addCaCertificates(configuration_.extraCertificateAuthorities);
            tls_ = tls;
        }
        return *tls_;
    }

    // The proxy a connection for `url` goes through: the configured one, or
    // the first the application's proxy settings offer that can carry TLS.
    QNetworkProxy proxyFor(const QUrl& url) const
    {
        if (configuration_.proxy && configuration_.proxy->type() != QNetworkProxy::DefaultProxy)
            return *configuration_.proxy;
        const QList<QNetworkProxy> offered = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
        for (const QNetworkProxy& proxy : offered) {
            switch (proxy.type()) {
            case QNetworkProxy::NoProxy:
            case QNetworkProxy::DefaultProxy:
                return QNetworkProxy(QNetworkProxy::NoProxy);
            case QNetworkProxy::HttpProxy:
            case QNetworkProxy::Socks5Proxy:
                return proxy;
            default:
                break;
            }
        }
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }

    // Writes the request's bytes; false when it cannot be written safely.
    bool prepare(Exchange& exchange, const CloudHTTPRequest& request)
    {
        const QUrl& url = request.url;
        if (!isHTTPToken(request.method))
            return false;
        exchange.host = url.host();
        exchange.port = static_cast<quint16>(url.port(443));
        exchange.proxy = proxyFor(url);
        exchange.server = QStringLiteral("%1:%2|%3:%4:%5")
                              .arg(exchange.host)
                              .arg(exchange.port)
                              .arg(int(exchange.proxy.type()))
                              .arg(exchange.proxy.hostName())
                              .arg(exchange.proxy.port());
        exchange.safeToRepeat = !hasEffects(request.method);
        exchange.noBody = request.method == "HEAD";

        QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (!target.startsWith('/'))
            target.prepend('/');
        QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
        if (host.contains(':'))
            host = '[' + host + ']';
        if (exchange.port != 443)
            host += ':' + QByteArray::number(exchange.port);

        QByteArray& wire = exchange.wire;
        wire.reserve(256 + request.body.size());
        wire += request.method + ' ' + target + " HTTP/1.1\r\n";
        bool hostGiven = false;
        for (const auto& [name, value] : request.headers) {
            if (!isHTTPToken(name) || !isSafeHeaderValue(value))
                return false;
            if (isFramingHeader(name))
                continue;
            if (name.compare("Host", Qt::CaseInsensitive) == 0)
                hostGiven = true;
        }
        if (!hostGiven)
            wire += "Host: " + host + "\r\n";
        for (const auto& [name, value] : request.headers) {
            if (isFramingHeader(name))
                continue;
            wire += name + ": " + value + "\r\n";
        }
        if (!request.body.isEmpty() || hasEffects(request.method))
            wire += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
        wire += "\r\n";
        wire += request.body;
        return true;
    }

    // Puts the exchange on a kept connection, a new one, or in the line
    // for its server.
    void dispatch(Exchange& exchange, bool freshOnly)
    {
        Server& server = servers_[exchange.server];
        if (!freshOnly) {
            while (!server.kept.empty()) {
                Connection* connection = server.kept.back();
                server.kept.pop_back();
                if (isReusable(*connection) && !connection->keptUntil.hasExpired()) {
                    attach(exchange, *connection);
                    return;
                }
                close(connection);
            }
        }
        if (server.open < kConnectionsPerServer) {
            open(exchange);
            return;
        }
        server.waiting.push_back(&exchange);
    }

    static bool isReusable(const Connection& connection)
    {
        return connection.encrypted && connection.unread.isEmpty() &&
               connection.socket->state() == QAbstractSocket::ConnectedState &&
               connection.socket->bytesAvailable() == 0 && connection.socket->bytesToWrite() == 0;
    }

    // Opens a connection for the exchange, which it then carries. A failure
    // may end the exchange before this returns.
    void open(Exchange& exchange)
    {
        auto* connection = new Connection();
        connection->server = exchange.server;
        auto* socket = new QSslSocket(this);
        connection->socket = socket;
        connections_.insert(connection);
        ++servers_[exchange.server].open;

        socket->setProxy(exchange.proxy);
        socket->setSslConfiguration(tls());
        QObject::connect(socket, &QAbstractSocket::connected, this, [socket] {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        });
        QObject::connect(socket, &QSslSocket::encrypted, this, [this, connection] {
            connection->encrypted = true;
            if (connection->exchange)
                write(*connection->exchange, *connection);
        });
        QObject::connect(socket, &QIODevice::readyRead, this, [this, connection] { onReadable(connection); });
        QObject::connect(socket, &QIODevice::bytesWritten, this, [connection] {
            if (connection->exchange)
                connection->exchange->idleTimer.start();
        });
        QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, connection] { onLost(connection); });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, this, [this, connection] { onLost(connection); });
        attach(exchange, *connection);
        socket->connectToHostEncrypted(exchange.host, exchange.port);
    }

    void attach(Exchange& exchange, Connection& connection)
    {
        exchange.connection = &connection;
        exchange.answerStarted = false;
        exchange.reader.begin(exchange.noBody, exchange.cap);
        connection.exchange = &exchange;
        if (connection.encrypted)
            write(exchange, connection);
    }

    void write(Exchange& exchange, Connection& connection)
    {
        exchange.idleTimer.start();
        connection.socket->write(exchange.wire);
    }

    // Takes the connection out of use and closes it. Its socket goes later:
    // this may run inside one of its own signals.
    void close(Connection* connection)
    {
        if (!connections_.erase(connection))
            return;
        QSslSocket* socket = connection->socket;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        const QString key = connection->server;
        const auto found = servers_.find(key);
        if (found != servers_.end()) {
            --found->open;
            std::erase(found->kept, connection);
        }
        delete connection;
        serveWaiting(key);
    }

    // Keeps the connection for the next request to its server, or hands it
    // to the first one waiting.
    void keep(Connection* connection)
    {
        connection->exchange = nullptr;
        connection->reused = true;
        connection->keptUntil = QDeadlineTimer(kKeptConnectionLifetime);
        Server& server = servers_[connection->server];
        while (!server.waiting.empty()) {
            Exchange* next = server.waiting.front();
            server.waiting.pop_front();
            attach(*next, *connection);
            return;
        }
        server.kept.push_back(connection);
    }

    void serveWaiting(const QString& key)
    {
        if (shuttingDown_)
            return;
        const auto found = servers_.find(key);
        if (found == servers_.end())
            return;
        while (!found->waiting.empty() && found->open < kConnectionsPerServer) {
            Exchange* next = found->waiting.front();
            found->waiting.pop_front();
            open(*next);
        }
    }

    void onReadable(Connection* connection)
    {
        connection->unread.append(connection->socket->readAll());
        // TLS records that carry no data (session tickets) wake it too.
        if (connection->unread.isEmpty())
            return;
        Exchange* exchange = connection->exchange;
        if (!exchange) {
            // A kept connection has nothing to say between requests.
            close(connection);
            return;
        }
        exchange->answerStarted = true;
        exchange->idleTimer.start();
        switch (exchange->reader.read(connection->unread)) {
        case CloudHTTPAnswerReader::Progress::needsMore:
            return;
        case CloudHTTPAnswerReader::Progress::tooLarge:
            fail(*exchange, CloudError::responseTooLarge());
            return;
        case CloudHTTPAnswerReader::Progress::invalid:
            fail(*exchange, CloudError::invalidResponse());
            return;
        case CloudHTTPAnswerReader::Progress::done:
            complete(*exchange);
            return;
        }
    }

    void onLost(Connection* connection)
    {
        if (!connections_.contains(connection))
            return;
        Exchange* exchange = connection->exchange;
        if (!exchange) {
            close(connection);
            return;
        }
        // What came before the end is still the answer's.
        if (connection->socket->bytesAvailable() > 0) {
            onReadable(connection);
            if (!connections_.contains(connection) || connection->exchange != exchange)
                return;
        }
        const bool reused = connection->reused;
        exchange->connection = nullptr;
        connection->exchange = nullptr;
        close(connection);
        if (exchange->ended)
            return;
        if (exchange->reader.readsUntilClose() && exchange->reader.atEnd() == CloudHTTPAnswerReader::Progress::done) {
            complete(*exchange);
            return;
        }
        // A kept connection the server closed meanwhile: a request without
        // effects goes once more on a new one; any other may have been
        // carried out, so it is never sent twice.
        if (reused && !exchange->answerStarted && exchange->safeToRepeat && !exchange->retried) {
            exchange->retried = true;
            dispatch(*exchange, true);
            return;
        }
        fail(*exchange, CloudError::networkUnavailable());
    }

    void complete(Exchange& exchange)
    {
        Connection* connection = exchange.connection;
        exchange.connection = nullptr;
        const bool keeps = exchange.reader.keepsConnection();
        finish(exchange, nullptr);
        if (!connection)
            return;
        connection->exchange = nullptr;
        if (keeps && isReusable(*connection))
            keep(connection);
        else
            close(connection);
    }

    void fail(Exchange& exchange, const CloudError& error) { finish(exchange, std::make_exception_ptr(error)); }

    // Ends the exchange (the first end wins) and hands its answer to the
    // caller; a connection still in its use closes, so nothing outlives a
    // failure.
    void finish(Exchange& exchange, std::exception_ptr error)
    {
        if (exchange.ended)
            return;
        exchange.ended = true;
        exchange.idleTimer.stop();
        exchange.totalTimer.stop();
        Answer answer{exchange.reader.statusCode(), error ? QByteArray() : exchange.reader.takeBody(), error};
        exchange.caller->post(
            [landing = exchange.landing, answer = std::move(answer)]() mutable { landing->land(std::move(answer)); });
        if (Connection* connection = exchange.connection) {
            exchange.connection = nullptr;
            connection->exchange = nullptr;
            close(connection);
        } else if (const auto server = servers_.find(exchange.server); server != servers_.end()) {
            std::erase(server->waiting, &exchange);
        }
        const auto found = exchanges_.find(exchange.id);
        if (found == exchanges_.end())
            return;
        // Freed later, not inside one of its own timers' signals.
        ended_.push_back(std::move(found->second));
        exchanges_.erase(found);
        if (!sweepPosted_ && !shuttingDown_) {
            sweepPosted_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    sweepPosted_ = false;
                    ended_.clear();
                },
                Qt::QueuedConnection);
        }
    }

    const CloudTransportConfiguration configuration_;
    std::optional<QSslConfiguration> tls_;
    std::unordered_map<quint64, std::shared_ptr<Exchange>> exchanges_;
    std::vector<std::shared_ptr<Exchange>> ended_;
    bool sweepPosted_ = false;
    bool shuttingDown_ = false;
    std::unordered_set<Connection*> connections_;
    QHash<QString, Server> servers_;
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
