// The first event of a streamed model reply: how long the model client takes
// from stream() to the first event it hands out, against curl -N sending the
// same request (same URL, headers and body) to the same fake provider on
// loopback (tests/support/fake_model_provider.py, HTTPS with a test
// authority). Both open a new connection per request (a new TLS handshake
// each time); curl's figure is its own time to the first byte of the
// answer (-w %{time_starttransfer}), so its process start is left out. The
// provider sends the head and the first event together. Turns alternate
// after warm-up; medians with min and max of 15 turns each. Target: ours at
// most 1.1 times curl's median. Prints the figures beside the target with
// met or MISSED; exits with status 1 on a miss.
//
// Beside them, the steps (medians, from the start of each): curl's own
// (connected, TLS done, request sent, first byte), and those of Qt's
// network stack alone sending the same request on a connection of its own
// (started connecting, TLS done, request sent, response head, first body
// bytes), one such turn after each pair: through one QNetworkAccessManager
// kept for every turn, as the client's streams share one, and, for
// comparison, through a new manager per turn (whose network thread starts
// with its first request); the client's time beyond Qt's first body bytes
// (the kept manager's) is its own (its stream, reader and event parser).
// And the client's own steps, one turn after each pair through the same
// pieces its stream() puts together (the request built, the HTTP stream
// with the client's configuration, the event reader), each step as the
// stream saw it on this thread: request built, handed to the manager,
// started connecting, TLS done, request sent, response head, first body
// bytes, first event parsed and handed to the caller.

#include "ai/llm/LLMClient.h"
#include "ai/llm/LLMError.h"
#include "ai/llm/LLMEventReader.h"
#include "ai/llm/LLMHTTPStream.h"
#include "foundation/Async.h"
#include "support/FakeModelProvider.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

struct Figures {
    double median = 0;
    double min = 0;
    double max = 0;
};

Figures figures(std::vector<double> runs)
{
    std::sort(runs.begin(), runs.end());
    return {runs[runs.size() / 2], runs.front(), runs.back()};
}

double medianOf(std::vector<double> runs)
{
    if (runs.empty())
        return 0;
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// One turn's steps, seconds from its start; -1 for a step not seen.
struct Steps {
    std::vector<double> at;
};

int notMeasured(const std::string& reason)
{
    std::printf("first event vs curl -N: not measured (%s): MISSED\n", reason.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        return notMeasured("curl is not installed");
    tw::test::FakeModelProvider provider;
    if (auto failure = provider.start())
        return notMeasured(failure->toStdString());
    provider.trustAuthority();
    provider.setTurns({tw::Json{{"text", "根分区还剩 12 GB。"}}});

    tw::LLMConnection connection;
    connection.id = QStringLiteral("6F0B4D0E-8C7A-4C55-9B8E-3D2A1F0E9C11");
    connection.name = QStringLiteral("bench");
    connection.provider = tw::LLMProvider::custom;
    connection.baseURL = provider.baseURL();
    connection.model = QStringLiteral("fake-model");
    connection.apiProtocol = tw::LLMProtocol::chatCompletions;
    const QString key = QStringLiteral("sk-bench-0123456789");
    const std::vector<tw::LLMMessage> messages{
        tw::LLMMessage{QStringLiteral("m1"), tw::LLMRole::user, QStringLiteral("磁盘还剩多少？"), QString()}};
    tw::LLMClient client(connection, key);

    // curl sends exactly what the client sends.
    const tw::LLMRequest request = tw::LLMRequestBuilder{connection, key}.makeStreamRequest(messages, {});
    QTemporaryDir folder;
    QFile bodyFile(folder.filePath(QStringLiteral("body.json")));
    if (!folder.isValid() || !bodyFile.open(QIODevice::WriteOnly) || bodyFile.write(request.body) != request.body.size())
        return notMeasured("no temporary body file");
    bodyFile.close();
    QStringList curlArguments{"-N", "-s", "-o", "/dev/null", "--cacert", provider.authorityCertificatePath(),
                              "-w", "%{time_starttransfer} %{time_connect} %{time_appconnect} %{time_pretransfer}",
                              "-X", QString::fromLatin1(request.method)};
    for (const auto& [name, value] : request.headers)
        curlArguments << "-H" << QString::fromLatin1(name + ": " + value);
    curlArguments << "--data-binary" << "@" + bodyFile.fileName() << request.url.toString();

    bool failed = false;
    const auto ours = [&]() -> double {
        QElapsedTimer clock;
        clock.start();
        tw::LLMEventStream events = client.stream(messages, {});
        try {
            const std::optional<tw::LLMStreamEvent> first = tw::waitFor(events.next());
            const double seconds = double(clock.nsecsElapsed()) / 1e9;
            if (!first)
                failed = true;
            // The rest of the reply, outside the measured time.
            while (tw::waitFor(events.next())) {
            }
            return seconds;
        } catch (const std::exception& error) {
            std::printf("our request failed: %s\n", error.what());
            failed = true;
            return 0;
        }
    };
    std::vector<Steps> curlSteps;
    const auto theirs = [&]() -> double {
        QProcess process;
        process.start(curl, curlArguments);
        if (!process.waitForFinished(30000) || process.exitCode() != 0) {
            std::printf("curl failed: %s\n", process.readAllStandardError().constData());
            failed = true;
            return 0;
        }
        const QList<QByteArray> times = process.readAllStandardOutput().trimmed().split(' ');
        Steps steps;
        for (qsizetype i = 1; i < times.size(); ++i)
            steps.at.push_back(times[i].toDouble());
        curlSteps.push_back(steps);
        return times.value(0).toDouble();
    };
    // Qt's network stack alone: the same request on a connection of its
    // own, as the client's streams ask for it, through the kept manager or
    // a new one, each step's time noted as its signal arrives.
    std::vector<Steps> qtSteps;
    std::vector<Steps> qtNewManagerSteps;
    QNetworkAccessManager keptManager;
    QNetworkRequest ownConnection = request.networkRequest();
    ownConnection.setRawHeader("Connection", "close");
    ownConnection.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);
    ownConnection.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    const auto qtAlone = [&](bool newManager) {
        QElapsedTimer clock;
        clock.start();
        Steps steps;
        steps.at.assign(5, -1);
        const auto note = [&](int step) {
            if (steps.at[size_t(step)] < 0)
                steps.at[size_t(step)] = double(clock.nsecsElapsed()) / 1e9;
        };
        std::optional<QNetworkAccessManager> ownManager;
        if (newManager)
            ownManager.emplace();
        QNetworkAccessManager& manager = newManager ? *ownManager : keptManager;
        QNetworkReply* reply = manager.sendCustomRequest(ownConnection, request.method, request.body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::socketStartedConnecting, [&] { note(0); });
        QObject::connect(reply, &QNetworkReply::encrypted, [&] { note(1); });
        QObject::connect(reply, &QNetworkReply::requestSent, [&] { note(2); });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, [&] { note(3); });
        QObject::connect(reply, &QNetworkReply::readyRead, [&] {
            note(4);
            reply->readAll();
        });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        if (reply->error() != QNetworkReply::NoError) {
            std::printf("Qt's request failed: %s\n", qPrintable(reply->errorString()));
            failed = true;
        }
        delete reply;
        (newManager ? qtNewManagerSteps : qtSteps).push_back(steps);
    };

    // The client's own steps: what its stream() does, with the stream's
    // times of each step.
    std::vector<Steps> clientSteps;
    const auto clientPath = [&] {
        QElapsedTimer clock;
        clock.start();
        const tw::LLMRequest built = tw::LLMRequestBuilder{connection, key}.makeStreamRequest(messages, {});
        const double builtAt = double(clock.nsecsElapsed()) / 1e9;
        const auto stream = tw::LLMHTTPStream::make(built, client.configuration());
        const double madeAt = double(clock.nsecsElapsed()) / 1e9;
        tw::LLMEventReader reader(stream, connection.apiProtocol, {}, key);
        Steps steps;
        try {
            const std::optional<tw::LLMStreamEvent> first = tw::waitFor(reader.next());
            const double firstAt = double(clock.nsecsElapsed()) / 1e9;
            if (!first)
                failed = true;
            while (tw::waitFor(reader.next())) {
            }
            const tw::LLMHTTPStream::Statistics::Steps seen = stream->statistics().steps;
            const auto at = [&](qint64 nanos) { return nanos < 0 ? -1.0 : madeAt + double(nanos) / 1e9; };
            steps.at = {builtAt,
                        at(seen.submitted),
                        at(seen.startedConnecting),
                        at(seen.encrypted),
                        at(seen.requestSent),
                        at(seen.head),
                        at(seen.firstBytes),
                        firstAt};
        } catch (const std::exception& error) {
            std::printf("the client's request failed: %s\n", error.what());
            failed = true;
        }
        clientSteps.push_back(steps);
    };

    for (int turn = 0; turn < 3; ++turn) {
        ours();
        theirs();
        qtAlone(false);
        qtAlone(true);
        clientPath();
    }
    curlSteps.clear();
    qtSteps.clear();
    qtNewManagerSteps.clear();
    clientSteps.clear();
    std::vector<double> oursRuns;
    std::vector<double> theirRuns;
    for (int turn = 0; turn < 15; ++turn) {
        if (turn % 2 == 0) {
            oursRuns.push_back(ours());
            theirRuns.push_back(theirs());
        } else {
            theirRuns.push_back(theirs());
            oursRuns.push_back(ours());
        }
        qtAlone(false);
        qtAlone(true);
        clientPath();
    }
    if (failed)
        return notMeasured("a run failed");
    const Figures a = figures(oursRuns);
    const Figures b = figures(theirRuns);
    const double ratio = a.median / b.median;
    const bool met = ratio <= 1.1;
    std::printf("first event of a streamed reply (Chat Completions, HTTPS on loopback, new connection each): "
                "Tarnwick median %.2f ms (min %.2f, max %.2f); curl -N median %.2f ms (min %.2f, max %.2f); "
                "ratio %.2f, target at most 1.1: %s (medians of %zu alternating turns)\n",
                a.median * 1000, a.min * 1000, a.max * 1000, b.median * 1000, b.min * 1000, b.max * 1000, ratio,
                met ? "met" : "MISSED", oursRuns.size());
    const auto stepMedian = [](const std::vector<Steps>& turns, size_t step) {
        std::vector<double> values;
        for (const Steps& one : turns)
            if (step < one.at.size() && one.at[step] >= 0)
                values.push_back(one.at[step] * 1000);
        return medianOf(values);
    };
    std::printf("  curl's steps: connected %.2f, TLS done %.2f, request sent %.2f, first byte %.2f ms\n",
                stepMedian(curlSteps, 0), stepMedian(curlSteps, 1), stepMedian(curlSteps, 2), b.median * 1000);
    for (const auto& [name, turns] :
         {std::pair{"one kept manager", &qtSteps}, std::pair{"a new manager each turn", &qtNewManagerSteps}})
        std::printf("  Qt's network stack alone (%s): started connecting "
                    "%.2f, TLS done %.2f, request sent %.2f, response head %.2f, first body bytes %.2f ms\n",
                    name, stepMedian(*turns, 0), stepMedian(*turns, 1), stepMedian(*turns, 2),
                    stepMedian(*turns, 3), stepMedian(*turns, 4));
    std::printf("  the client beyond Qt's first body bytes (stream, reader, event parser): %.2f ms\n",
                a.median * 1000 - stepMedian(qtSteps, 4));
    std::printf("  the client's own steps: request built %.2f, handed to the manager %.2f, started connecting %.2f, "
                "TLS done %.2f, request sent %.2f, response head %.2f, first body bytes %.2f, first event parsed and "
                "handed over %.2f ms\n",
                stepMedian(clientSteps, 0), stepMedian(clientSteps, 1), stepMedian(clientSteps, 2),
                stepMedian(clientSteps, 3), stepMedian(clientSteps, 4), stepMedian(clientSteps, 5),
                stepMedian(clientSteps, 6), stepMedian(clientSteps, 7));
    // The client's streams ask the system for the proxy of the request's
    // origin, one answer kept for every request to it for five seconds
    // (Qt's own manager above asks nothing): what one such query costs.
    std::vector<double> proxyQueries;
    for (int turn = 0; turn < 15; ++turn) {
        QElapsedTimer clock;
        clock.start();
        const QList<QNetworkProxy> proxies =
            QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(request.url));
        proxyQueries.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (proxies.isEmpty())
            failed = true;
    }
    std::printf("  the system's proxy query for the request's address: median %.2f ms\n", medianOf(proxyQueries));
    std::fflush(stdout);
    return met ? 0 : 1;
}
