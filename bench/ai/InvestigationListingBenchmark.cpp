// Listing 1,000 stored investigations as the agent workspace does, on a
// worker thread while the calling thread only waits: the repository's
// listing (at most 1,024 folder entries with their times, the 100 newest
// candidates each loaded, validated and their journals checked). Each
// investigation has a record of about 20 KB (10 assets in scope, 3 prompts,
// 24 evidence items) and every other one a journal.
//
// Judged: the time from asking for the listing to having it, median of 9
// runs, against 100 ms. Printed beside it: the worker's processor time for
// the same listing (the rest is waiting for the disk or for a processor),
// the folder listing alone, and the listing followed by loading the 100
// records again for the rows. Prints "met" or "MISSED" and exits 1 on a
// miss.

#include "ai/history/AIOpsInvestigationRepository.h"
#include "foundation/GuardedFile.h"
#include "foundation/Uuid.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <future>
#include <vector>

using namespace tw;

namespace {

constexpr int investigations = 1000;
constexpr int runs = 9;
constexpr double targetMs = 100;

AIOpsInvestigationRecord record(int n)
{
    AIOpsInvestigationRecord r;
    r.id = makeUuid();
    r.serverID = makeUuid();
    r.serverName = QStringLiteral("web-%1").arg(n);
    r.createdAt = Date::fromReferenceSeconds(780000000 + n);
    r.updatedAt = r.createdAt.addingSeconds(300);
    for (int a = 0; a < 10; ++a) {
        const auto id = *AIAssetID::make(AIAssetKind::systemdUnit,
                                         QStringLiteral("linux:%1:unit/service-%2.service").arg(n).arg(a));
        r.assets.push_back(AIOpsEvidenceAsset{id, QStringLiteral("service-%1.service").arg(a),
                                              AIObservationSource::make(AIObservationSourceKind::linux, id.stableID()),
                                              r.createdAt, AIObservationStatus::ok, AICollectionResult::observed});
    }
    for (int p = 0; p < 3; ++p)
        r.prompts.push_back(AIOpsHistoryPrompt{makeUuid(), makeUuid(),
                                               QStringLiteral("检查 nginx 为什么返回 502，并查看最近的日志。").repeated(4),
                                               r.createdAt});
    for (int e = 0; e < 24; ++e)
        r.evidence.push_back(AIOpsToolEvidence{makeUuid(), r.id, makeUuid(), AIReadToolName::getSystemdStatus,
                                               r.createdAt.addingSeconds(e), AIOpsToolEvidence::Outcome::returned,
                                               AICollectionResult::observed,
                                               {r.assets[size_t(e % 10)], r.assets[size_t((e + 1) % 10)]}, false});
    return r;
}

double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    QTemporaryDir dir;
    AIOpsInvestigationRepository repository(dir.path() + QStringLiteral("/ai-agent-events-v1"));
    qint64 recordBytes = 0;
    for (int n = 0; n < investigations; ++n) {
        const AIOpsInvestigationRecord r = record(n);
        repository.save(r);
        recordBytes += QFileInfo(repository.directory() + u'/' + AIOpsInvestigationRepository::recordFileName(r.id)).size();
        if (n % 2 == 0) {
            QFile journal(repository.directory() + u'/' + AIOpsInvestigationRepository::journalFileName(r.id));
            if (!journal.open(QIODevice::WriteOnly) || journal.write(QByteArray("{\"event\":\"x\"}\n").repeated(200)) < 0)
                return 2;
        }
    }

    std::vector<double> listingMs;
    std::vector<double> listingCpuMs;
    std::vector<double> folderMs;
    std::vector<double> rowsMs;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        auto listed = std::async(std::launch::async, [&] {
            const double cpu = threadCpuMs();
            AIOpsInvestigationListing listing = repository.summaries();
            return std::pair(std::move(listing), threadCpuMs() - cpu);
        });
        const auto [listing, cpuMs] = listed.get();
        listingMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        listingCpuMs.push_back(cpuMs);
        if (listing.ids.size() != 100 || !listing.isLimited || listing.unreadableCount != 0) {
            std::printf("unexpected listing: %zu ids\n", listing.ids.size());
            return 2;
        }

        timer.restart();
        auto entries = std::async(std::launch::async, [&] {
            return GuardedFile::listFolder(repository.directory(), AIOpsInvestigationRepository::maximumListedEntries);
        });
        if (!entries.get())
            return 2;
        folderMs.push_back(double(timer.nsecsElapsed()) / 1e6);

        timer.restart();
        auto loaded = std::async(std::launch::async, [&] {
            const AIOpsInvestigationListing again = repository.summaries();
            std::vector<AIOpsInvestigationRecord> records;
            for (const QUuid& id : again.ids) {
                if (auto r = repository.load(id))
                    records.push_back(std::move(*r));
            }
            return records;
        });
        if (loaded.get().size() != 100)
            return 2;
        rowsMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    const double judged = median(listingMs);
    std::printf("%d investigations, %.1f KB per record on average\n", investigations,
                double(recordBytes) / investigations / 1024.0);
    std::printf("%-56s %8.2f ms\n", "listing, worker processor time (median)", median(listingCpuMs));
    std::printf("%-56s %8.2f ms\n", "folder entries with their times alone (median)", median(folderMs));
    std::printf("%-56s %8.2f ms\n", "listing and the 100 records loaded for rows (median)", median(rowsMs));
    std::printf("%-56s %8.2f ms  target %.0f ms  %s\n", "listing 1,000 investigations, on a worker (median)", judged,
                targetMs, judged <= targetMs ? "met" : "MISSED");
    return judged <= targetMs ? 0 : 1;
}
