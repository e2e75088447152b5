// The account's transport against what a user would write instead: a libcurl
// loop on one thread (one easy handle, so one kept connection, each request
// sent when the last answer is in). Both send the same 100 sequential POSTs
// of 2 KB bodies and 100 GETs of 2 KB answers on a kept connection, in the
// same run, to the same HTTPS server (the transport tests' server on a
// thread of its own, its certificate authority trusted by both). Then 500
// requests at once through the transport, beside libcurl's multi interface
// sending the same 500 on one thread, for information.
//
// The transport's figure is what its caller meets: each send handed to the
// transport's thread and its answer back on the caller's. Turns alternate
// between the two, 15 turns; figures are the medians of the turns. Beside
// them, for information, what a hand-over costs on this machine whatever
// the transport does, measured in every turn: an empty call posted to a
// second thread's event loop and one posted back, both threads sleeping in
// between (a processor that sleeps may halt, and waking it can be slow), and
// the libcurl loop with one such round trip added to each request.
// Target: the transport at most 1.2x the libcurl loop for the 200 requests.
// Prints every figure with met or MISSED; exits with status 1 when one is
// missed. Figures on a loaded machine are provisional.

#include "cloud/CloudError.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudTestTLSServer.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tw;

constexpr int turns = 15;
constexpr int sequential = 100;
constexpr int atOnce = 500;
constexpr qint64 cap = 1 << 20;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Failure {
    std::string what;
};

// The tests' HTTPS server on a thread of its own, so that neither client
// shares a thread with it.
class ServerThread {
public:
    ServerThread()
    {
        thread_.start();
        context_.moveToThread(&thread_);
        QSemaphore ready;
        QMetaObject::invokeMethod(
            &context_,
            [this, &ready] {
                server_ = std::make_unique<test::CloudTestTLSServer>();
                failure_ = server_->start();
                test::TLSRoute posted;
                posted.status = 201;
                posted.reason = "Created";
                posted.body = R"({"stored":true})";
                server_->setRoute("POST", "/v1/items", posted);
                test::TLSRoute read;
                read.body = QByteArray(2048, 'r');
                server_->setRoute("GET", "/v1/items/one", read);
                ready.release();
            },
            Qt::QueuedConnection);
        ready.acquire();
    }

    ~ServerThread()
    {
        QMetaObject::invokeMethod(&context_, [this] { server_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }

    const std::optional<QString>& failure() const { return failure_; }
    QString origin() const { return server_->origin(); }
    QSslCertificate authority() const { return server_->authority(); }

private:
    QThread thread_;
    QObject context_;
    std::unique_ptr<test::CloudTestTLSServer> server_;
    std::optional<QString> failure_;
};

struct Request {
    QByteArray method;
    QByteArray url;
    QByteArray body;
};

std::vector<Request> theRequests(const QString& origin)
{
    std::vector<Request> requests;
    const QByteArray base = origin.toLatin1();
    for (int i = 0; i < sequential; ++i)
        requests.push_back({"POST", base + "/v1/items", QByteArray(2048, char('a' + i % 26))});
    for (int i = 0; i < sequential; ++i)
        requests.push_back({"GET", base + "/v1/items/one", {}});
    return requests;
}

CloudHTTPRequest asTransportRequest(const Request& request)
{
    CloudHTTPRequest sent;
    sent.url = QUrl(QString::fromLatin1(request.url));
    sent.method = request.method;
    sent.body = request.body;
    sent.setHeader("Accept", "application/json");
    if (!request.body.isEmpty())
        sent.setHeader("Content-Type", "application/json");
    return sent;
}

QCoro::Task<double> transportInTurn(CloudHTTPTransport& transport, const std::vector<Request>& requests)
{
    QElapsedTimer clock;
    clock.start();
    for (const Request& request : requests) {
        const CloudHTTPResponse answer = co_await transport.send(asTransportRequest(request), cap);
        if (answer.statusCode / 100 != 2)
            throw Failure{"the transport got status " + std::to_string(answer.statusCode)};
    }
    co_return double(clock.nsecsElapsed()) / 1e6;
}

QCoro::Task<double> transportAtOnce(CloudHTTPTransport& transport, const std::vector<Request>& requests)
{
    QElapsedTimer clock;
    clock.start();
    std::vector<QCoro::Task<CloudHTTPResponse>> running;
    running.reserve(atOnce);
    for (int i = 0; i < atOnce; ++i)
        running.push_back(transport.send(asTransportRequest(requests[std::size_t(i) % requests.size()]), cap));
    for (auto& task : running) {
        const CloudHTTPResponse answer = co_await std::move(task);
        if (answer.statusCode / 100 != 2)
            throw Failure{"the transport got status " + std::to_string(answer.statusCode)};
    }
    co_return double(clock.nsecsElapsed()) / 1e6;
}

size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// One easy handle's options as a user would set them for this server.
curl_slist* setUp(CURL* easy, const Request& request, const std::string& authority, curl_slist* headers)
{
    curl_easy_setopt(easy, CURLOPT_URL, request.url.constData());
    curl_easy_setopt(easy, CURLOPT_CAINFO, authority.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    return headers;
}

double curlInTurn(CURL* easy, const std::vector<Request>& requests, const std::string& authority)
{
    curl_slist* posting = curl_slist_append(nullptr, "Accept: application/json");
    posting = curl_slist_append(posting, "Content-Type: application/json");
    curl_slist* reading = curl_slist_append(nullptr, "Accept: application/json");
    QElapsedTimer clock;
    clock.start();
    for (const Request& request : requests) {
        setUp(easy, request, authority, request.method == "POST" ? posting : reading);
        if (curl_easy_perform(easy) != CURLE_OK)
            throw Failure{"libcurl failed"};
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status / 100 != 2)
            throw Failure{"libcurl got status " + std::to_string(status)};
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    curl_slist_free_all(posting);
    curl_slist_free_all(reading);
    return ms;
}

double curlAtOnce(const std::vector<Request>& requests, const std::string& authority)
{
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
    curl_slist* posting = curl_slist_append(nullptr, "Accept: application/json");
    posting = curl_slist_append(posting, "Content-Type: application/json");
    curl_slist* reading = curl_slist_append(nullptr, "Accept: application/json");
    std::vector<CURL*> handles;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < atOnce; ++i) {
        const Request& request = requests[std::size_t(i) % requests.size()];
        CURL* easy = curl_easy_init();
        setUp(easy, request, authority, request.method == "POST" ? posting : reading);
        curl_multi_add_handle(multi, easy);
        handles.push_back(easy);
    }
    int running = 1;
    int done = 0;
    while (running > 0) {
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            if (message->data.result != CURLE_OK)
                throw Failure{"libcurl's multi failed"};
            ++done;
        }
        if (running > 0)
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (done != atOnce)
        throw Failure{"libcurl's multi finished " + std::to_string(done)};
    for (CURL* easy : handles) {
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi);
    curl_slist_free_all(posting);
    curl_slist_free_all(reading);
    return ms;
}

// Empty calls posted to another thread's event loop, each posting one back,
// the caller's loop sleeping until it lands: the round trips in µs.
class HandOvers {
public:
    HandOvers()
    {
        there_.moveToThread(&thread_);
        thread_.start();
    }
    ~HandOvers()
    {
        thread_.quit();
        thread_.wait();
    }

    void measure(int rounds)
    {
        QEventLoop loop;
        for (int i = 0; i < rounds; ++i) {
            QElapsedTimer clock;
            clock.start();
            QMetaObject::invokeMethod(
                &there_,
                [this, &loop] { QMetaObject::invokeMethod(&here_, [&loop] { loop.quit(); }, Qt::QueuedConnection); },
                Qt::QueuedConnection);
            loop.exec();
            times.push_back(double(clock.nsecsElapsed()) / 1e3);
        }
    }

    std::vector<double> times;

private:
    QThread thread_;
    QObject there_;
    QObject here_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ServerThread server;
    if (server.failure()) {
        std::printf("the test server did not start: %s: MISSED\n", qPrintable(*server.failure()));
        return 1;
    }
    QTemporaryDir folder;
    const QString authorityPath = folder.filePath(QStringLiteral("authority.pem"));
    {
        QFile file(authorityPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(server.authority().toPem()) < 0) {
            std::printf("authority not written: MISSED\n");
            return 1;
        }
    }
    const std::string authority = authorityPath.toStdString();
    const std::vector<Request> requests = theRequests(server.origin());
    const std::vector<Request> posts(requests.begin(), requests.begin() + sequential);
    const std::vector<Request> gets(requests.begin() + sequential, requests.end());

    CloudTransportConfiguration configuration;
    configuration.extraCertificateAuthorities = {server.authority()};
    configuration.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    URLSessionCloudTransport transport(configuration);

    std::vector<double> transportPosts, transportGets, curlPosts, curlGets, transportBurst, curlBurst;
    // The loop's one handle keeps its connection from turn to turn, as the
    // transport keeps its own.
    CURL* easy = curl_easy_init();
    HandOvers handOvers;
    try {
        // A first connection for each, untimed.
        QCoro::waitFor(transportInTurn(transport, {requests.front()}));
        curlInTurn(easy, {requests.front()}, authority);
        for (int turn = 0; turn < turns; ++turn) {
            transportPosts.push_back(QCoro::waitFor(transportInTurn(transport, posts)));
            transportGets.push_back(QCoro::waitFor(transportInTurn(transport, gets)));
            curlPosts.push_back(curlInTurn(easy, posts, authority));
            curlGets.push_back(curlInTurn(easy, gets, authority));
            handOvers.measure(2 * sequential);
        }
        for (int turn = 0; turn < 5; ++turn) {
            transportBurst.push_back(QCoro::waitFor(transportAtOnce(transport, requests)));
            curlBurst.push_back(curlAtOnce(requests, authority));
        }
    } catch (const Failure& failure) {
        std::printf("%s: MISSED\n", failure.what.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::printf("%s: MISSED\n", error.what());
        return 1;
    }
    curl_easy_cleanup(easy);

    const double ours = median(transportPosts) + median(transportGets);
    const double theirs = median(curlPosts) + median(curlGets);
    const double ratio = ours / theirs;
    const bool met = ratio <= 1.2;
    std::printf("account transport, %d sequential 2 KB POSTs and %d GETs of 2 KB on a kept connection: %.1f ms "
                "(%.3f ms a POST, %.3f ms a GET); a libcurl loop on one thread %.1f ms (%.3f, %.3f): %.2fx, target "
                "1.2x: %s (median of %d turns; provisional on a loaded machine)\n",
                sequential, sequential, ours, median(transportPosts) / sequential, median(transportGets) / sequential,
                theirs, median(curlPosts) / sequential, median(curlGets) / sequential, ratio, met ? "met" : "MISSED",
                turns);
    const double roundTrip = median(handOvers.times);
    const double loopWithHandOvers = theirs + roundTrip * 2 * sequential / 1e3;
    std::printf("  a round trip to another thread's event loop and back, both sleeping between: %.1f us (median "
                "of %zu, %d a turn); the libcurl loop with one added to each request: %.1f ms, %.2fx the loop (no "
                "target)\n",
                roundTrip, handOvers.times.size(), 2 * sequential, loopWithHandOvers, loopWithHandOvers / theirs);
    std::printf("  %d requests at once through the transport: %.1f ms; libcurl's multi interface on one thread "
                "%.1f ms: %.2fx (median of 5; no target)\n",
                atOnce, median(transportBurst), median(curlBurst), median(transportBurst) / median(curlBurst));
    return met ? 0 : 1;
}
