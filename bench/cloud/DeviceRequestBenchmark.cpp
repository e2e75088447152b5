// A device-signed request on a kept connection against the same request
// unsigned: the fake cloud service on loopback (a real sign-in at its OpenID
// peer, this computer enrolled), the program's transport and device client.
// The measured request is "GET /v1/device-directory" with the fake's proof
// checks off, so that it answers alike with or without the proof headers and
// the difference is what signing adds to a request (a fresh nonce, the proof
// message, the Ed25519 signature, four headers). Beside it: the same signed
// request with the fake checking its proof (its Ed25519 verification and
// nonce record included), the client's pipeline over an in-process
// transport, and curl fetching the same route over one kept connection as a
// reference; and the service's own processor time a request, answering it
// and reading it (its TLS and head), for each mode, so that what the
// service spends on the proof headers shows beside what the client spends
// signing. Beside the ratio, the least it can be: the unsigned request with
// the signing alone added (an Ed25519 signature is not free: OpenSSL's own
// takes about as long on this hardware). Turns alternate, 200 requests a
// mode per turn, 15 turns; figures are the median of the turns' means.
// Target: signed at most 1.1x unsigned. Prints every figure beside its target with met or MISSED; exits
// with status 1 when one is missed.

#include "foundation/Async.h"
#include "cloud/CloudError.h"
#include "cloud/DeviceActionProof.h"
#include "cloud/TarnwickDeviceClient.h"
#include "cloud/integration/FakeCloudSignIn.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using namespace tw;

constexpr int perTurn = 200;
constexpr int turns = 15;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double minimum(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

double maximum(const std::vector<double>& values)
{
    return *std::max_element(values.begin(), values.end());
}

const QString kRoute = QStringLiteral("/v1/device-directory");

struct ServiceSteps {
    std::vector<double> answering, reading;
};

// One turn of directory requests through the client's send step, awaited in
// one coroutine; the number that succeeded.
QCoro::Task<int> directoryTurn(const TarnwickDeviceClient& client, const CloudDeviceAuthorization& authorization,
                               bool sign, int count)
{
    int good = 0;
    for (int i = 0; i < count; ++i) {
        const QByteArray body = co_await client.send("GET", kRoute, std::nullopt, authorization, 200, sign);
        good += body.isEmpty() ? 0 : 1;
    }
    co_return good;
}

QCoro::Task<std::optional<QString>> attempt(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
        co_return std::nullopt;
    } catch (const CloudError& error) {
        co_return error.caseName();
    }
}

template <class Turn>
std::optional<double> timedTurn(Turn&& turn)
{
    QElapsedTimer clock;
    clock.start();
    int good = 0;
    try {
        good = tw::waitFor(turn());
    } catch (const CloudError& error) {
        std::printf("request failed: %s: MISSED\n", qPrintable(error.caseName()));
        return std::nullopt;
    }
    if (good != perTurn) {
        std::printf("a request failed: MISSED\n");
        return std::nullopt;
    }
    return static_cast<double>(clock.nsecsElapsed()) / perTurn / 1000.0;
}

// curl fetching the route perTurn times in one run, so over one kept
// connection: the median time of a transfer after the first, in µs.
std::optional<double> curlTurn(const QString& curl, const QString& authority, const QString& url,
                               const QString& token)
{
    QStringList arguments{"--http1.1", "-s", "--cacert", authority, "-H", "Authorization: Bearer " + token,
                          "-H", "Accept: application/json", "-w", "%{time_total}\\n"};
    for (int i = 0; i < perTurn; ++i)
        arguments << "-o" << "/dev/null" << url;
    QProcess process;
    process.start(curl, arguments);
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return std::nullopt;
    std::vector<double> times;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty())
            times.push_back(line.trimmed().toDouble() * 1e6);
    if (times.size() != static_cast<size_t>(perTurn))
        return std::nullopt;
    times.erase(times.begin());
    return median(times);
}

// Answers at once, in process: what the client's own pipeline costs.
class ImmediateTransport final : public CloudHTTPTransport {
public:
    QCoro::Task<CloudHTTPResponse> send(CloudHTTPRequest, qint64, std::stop_token) override
    {
        co_return CloudHTTPResponse{200, QByteArrayLiteral(R"({"devices":[]})")};
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    test::FakeCloudAccount account;
    if (auto missing = account.start()) {
        std::printf("fake cloud service unavailable: %s: MISSED\n", qPrintable(*missing));
        return 1;
    }
    if (auto failure = account.signIn()) {
        std::printf("sign-in failed: %s: MISSED\n", qPrintable(*failure));
        return 1;
    }
    const TarnwickDeviceClient client(account.configuration(), account.transport());
    QString accountID;
    try {
        accountID = tw::waitFor(client.bootstrapAccount(account.accessToken()));
    } catch (const CloudError& error) {
        std::printf("bootstrap failed: %s: MISSED\n", qPrintable(error.caseName()));
        return 1;
    }
    const DeviceInstallation installation(QUuid::createUuid().toString(QUuid::WithoutBraces));
    const CloudDeviceAuthorization authorization(
        TarnwickAccountSession{account.configuration().issuer(), account.subject(), accountID, installation.deviceID()},
        installation, account.accessToken());
    if (const auto failure = tw::waitFor(attempt(client.enroll(authorization)))) {
        std::printf("enrolment failed: %s: MISSED\n", qPrintable(*failure));
        return 1;
    }

    // The signing work alone, in process: nonce, message, signature.
    double signingMicros = 0;
    {
        constexpr int rounds = 2000;
        QElapsedTimer clock;
        clock.start();
        qsizetype sink = 0;
        for (int i = 0; i < rounds; ++i) {
            const QByteArray nonce = secureRandomBytes(TarnwickDeviceClient::proofNonceBytes);
            const QByteArray message
                = DeviceActionProof::message(accountID, installation.deviceID(), QStringLiteral("GET"),
                                             kRoute, 1767225600 + i, nonce, {});
            sink += installation.sign(message).size();
        }
        signingMicros = static_cast<double>(clock.nsecsElapsed()) / rounds / 1000.0;
        if (sink != 64LL * rounds) {
            std::printf("signing failed: MISSED\n");
            return 1;
        }
    }

    // The client's pipeline alone, without a network: signed and unsigned.
    double pipelineSigned = 0;
    double pipelineUnsigned = 0;
    {
        const TarnwickDeviceClient local(account.configuration(), std::make_shared<ImmediateTransport>());
        for (const bool sign : {false, true}) {
            constexpr int rounds = 2000;
            QElapsedTimer clock;
            clock.start();
            if (tw::waitFor(directoryTurn(local, authorization, sign, rounds)) != rounds) {
                std::printf("in-process request failed: MISSED\n");
                return 1;
            }
            (sign ? pipelineSigned : pipelineUnsigned) = static_cast<double>(clock.nsecsElapsed()) / rounds / 1000.0;
        }
    }

    // A first request of each kind opens the kept connection.
    account.cloud().setProofChecks(false);
    if (!timedTurn([&] { return directoryTurn(client, authorization, true, perTurn); })) {
        return 1;
    }

    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    QTemporaryDir folder;
    const QString authorityPath = folder.filePath(QStringLiteral("authority.pem"));
    {
        QFile file(authorityPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(account.cloud().authority().toPem()) < 0) {
            std::printf("authority not written: MISSED\n");
            return 1;
        }
    }
    const QString url = account.cloud().apiURL() + kRoute;

    std::vector<double> unsignedTimes, signedTimes, verifiedTimes, curlTimes;
    // The service's processor time a request (µs) answering it and reading
    // it, per mode.
    ServiceSteps unsignedSteps, signedSteps, verifiedSteps;
    auto served = [&](ServiceSteps& steps) {
        const test::FakeCloudFixture::Timing timing = account.cloud().timing();
        if (timing.requests > 0) {
            steps.answering.push_back(timing.answeringCpuMs * 1e3 / timing.requests);
            steps.reading.push_back(timing.readingCpuMs * 1e3 / timing.requests);
        }
    };
    for (int turn = 0; turn < turns; ++turn) {
        const bool signedFirst = turn % 2 == 1;
        for (int pass = 0; pass < 2; ++pass) {
            const bool sign = (pass == 0) == signedFirst;
            account.cloud().resetCounts();
            const auto time = timedTurn([&] { return directoryTurn(client, authorization, sign, perTurn); });
            if (!time)
                return 1;
            (sign ? signedTimes : unsignedTimes).push_back(*time);
            served(sign ? signedSteps : unsignedSteps);
        }
        account.cloud().setProofChecks(true);
        account.cloud().resetCounts();
        const auto verified = timedTurn([&] { return directoryTurn(client, authorization, true, perTurn); });
        served(verifiedSteps);
        account.cloud().setProofChecks(false);
        if (!verified)
            return 1;
        verifiedTimes.push_back(*verified);
        if (!curl.isEmpty()) {
            if (const auto time = curlTurn(curl, authorityPath, url, account.accessToken()))
                curlTimes.push_back(*time);
        }
    }

    const double unsignedMedian = median(unsignedTimes);
    const double signedMedian = median(signedTimes);
    const double verifiedMedian = median(verifiedTimes);
    const double ratio = signedMedian / unsignedMedian;
    const bool met = ratio <= 1.1;
    std::printf("device-signed request on a kept connection: %.0f us (min %.0f, max %.0f), the same request "
                "unsigned %.0f us (min %.0f, max %.0f): %.2fx, target 1.1x: %s (median of %d turns of %d)\n",
                signedMedian, minimum(signedTimes), maximum(signedTimes), unsignedMedian, minimum(unsignedTimes),
                maximum(unsignedTimes), ratio, met ? "met" : "MISSED", turns, perTurn);
    std::printf("  signing alone (nonce, proof message, Ed25519 signature): %.1f us per request; the client's "
                "pipeline with an in-process transport: %.1f us signed, %.1f us unsigned\n",
                signingMicros, pipelineSigned, pipelineUnsigned);
    std::printf("  the least the ratio can be: the unsigned request with the signing alone added, %.0f us: %.2fx\n",
                unsignedMedian + signingMicros, (unsignedMedian + signingMicros) / unsignedMedian);
    std::printf("  the service's processor time a request, answering and reading it: unsigned %.0f and %.0f us, "
                "signed %.0f and %.0f us, checking the proof %.0f and %.0f us (medians; no target)\n",
                median(unsignedSteps.answering), median(unsignedSteps.reading), median(signedSteps.answering),
                median(signedSteps.reading), median(verifiedSteps.answering), median(verifiedSteps.reading));
    std::printf("  the signed request with the service checking its proof: %.0f us (min %.0f, max %.0f), "
                "%.2fx the unsigned request (no target)\n",
                verifiedMedian, minimum(verifiedTimes), maximum(verifiedTimes), verifiedMedian / unsignedMedian);
    if (curlTimes.size() == static_cast<size_t>(turns))
        std::printf("  curl, same route, one kept connection: %.0f us per request (min %.0f, max %.0f; median "
                    "transfer of each run after its first)\n",
                    median(curlTimes), minimum(curlTimes), maximum(curlTimes));
    else
        std::printf("  curl reference not measured (%s)\n", curl.isEmpty() ? "curl not installed" : "curl failed");
    return met ? 0 : 1;
}
