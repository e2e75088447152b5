// A snapshot of 300 containers with a statistics line each, written as
// Docker 20.10 writes it (full IDs in the list, 12-character IDs in the
// statistics): the time to parse it, pair the statistics with the containers,
// compute the rates against the previous fetch and append the history
// samples, the work one refresh does on the UI thread once the output is in.
// Target: at most 20 ms, judged on the median of 9 runs (min and max shown).
// Exits with status 1 when the target is missed.

#include "docker/DockerOutputParser.h"
#include "docker/DockerStore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

QString snapshotOutput(int count, int round)
{
    QString out = QStringLiteral("__TARNWICK_CONTAINERS__\n");
    QStringList ids;
    for (int i = 0; i < count; ++i) {
        const QString id = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex());
        ids.append(id);
        out += QStringLiteral(
                   R"({"Command":"\"nginx -g 'daemon off;'\"","CreatedAt":"2026-12-16 16:33:56 +0000 UTC","ID":"%1","Image":"nginx:1.25","Labels":"com.docker.compose.project=shop,com.docker.compose.service=web%2,maintainer=ops","LocalVolumes":"1","Mounts":"/srv/data%2,shop_cache","Names":"shop-web-%2","Networks":"shop_default,bridge","Platform":null,"Ports":"0.0.0.0:%3->80/tcp","RunningFor":"3 hours ago","Size":"0B","State":"%4","Status":"Up 3 hours"})")
                   .arg(id)
                   .arg(i)
                   .arg(8000 + i)
                   .arg(i % 10 == 0 ? QStringLiteral("exited") : QStringLiteral("running")) +
               QLatin1Char('\n');
    }
    out += QStringLiteral("__TARNWICK_STATS__\n");
    for (int i = 0; i < count; ++i) {
        out += QStringLiteral(
                   R"({"BlockIO":"%1MB / 2.5GB","CPUPerc":"%2%","Container":"%3","ID":"%3","MemPerc":"1.25%","MemUsage":"%4MiB / 23.54GiB","Name":"shop-web-%5","NetIO":"%6kB / 1.2MB","PIDs":"%7"})")
                   .arg(12.5 + round)
                   .arg(0.5 * (i % 20))
                   .arg(ids.at(i).left(12))
                   .arg(100 + i % 50)
                   .arg(i)
                   .arg(100 * (round + 1) + i)
                   .arg(1 + i % 9) +
               QLatin1Char('\n');
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString first = snapshotOutput(300, 0);
    const QString second = snapshotOutput(300, 1);
    std::vector<double> runs;
    qsizetype paired = 0;
    for (int run = 0; run < 9; ++run) {
        tw::DockerServerSnapshot snapshot;
        const auto before = tw::DockerOutputParser::snapshot(first);
        snapshot.stats = tw::DockerStore::mergeStats(before.containers, before.stats, {}, 1);
        snapshot.containers = before.containers;
        tw::DockerStore::appendMetricSamples(snapshot, tw::Date::fromReferenceSeconds(0));

        QElapsedTimer clock;
        clock.start();
        const auto fetched = tw::DockerOutputParser::snapshot(second);
        snapshot.stats = tw::DockerStore::mergeStats(fetched.containers, fetched.stats, snapshot.stats, 5);
        snapshot.containers = fetched.containers;
        tw::DockerStore::appendMetricSamples(snapshot, tw::Date::fromReferenceSeconds(5));
        runs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        paired = snapshot.stats.size();
    }
    std::sort(runs.begin(), runs.end());
    const double median = runs[runs.size() / 2];
    const double target = 20;
    const bool met = median <= target && paired == 300;
    std::printf("docker snapshot: %lld characters, 300 containers, %lld paired; parse and merge median %.2f ms "
                "(min %.2f, max %.2f), target %.0f ms: %s (median of %zu runs)\n",
                static_cast<long long>(second.size()), static_cast<long long>(paired), median, runs.front(),
                runs.back(), target, met ? "met" : "MISSED", runs.size());
    return met ? 0 : 1;
}
