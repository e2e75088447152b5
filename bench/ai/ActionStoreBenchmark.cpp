// Start-up of the action store holding 5,000 action records: 197 active
// (150 with an unknown outcome, 47 proposals left waiting, which start-up
// expires and saves into the history), a tail of 3 and 1,200 history pages
// of four, each record with a status read of about 600 bytes.
//
// Judged: the UI thread's work while the store starts as the program starts
// it (a loading store, start-up on a worker, the result adopted on the UI
// thread): the UI thread's processor time from the store's creation until it
// is ready, median of 9 runs each on a fresh copy of the files, against
// 16 ms. Printed beside it: the time until ready, the same start-up run
// whole on the calling thread, and one change saved after start-up.
// Prints "met" or "MISSED" and exits 1 on a miss.

#include "ai/actions/AIActionStore.h"
#include "foundation/Uuid.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace tw;

namespace {

// The counts add up to 1,200 * 4 + 3 + 150 + 47 = 5,000 records. The unknown and waiting ones are
// kept as separate constants because the check after start-up expects only the 150 unknown ones to
// be still active.
constexpr int activeUnknown = 150;
constexpr int activeWaiting = 47;
constexpr int tailRecords = 3;
constexpr int pages = 1200;
// An odd number of runs makes the median a figure that was really measured, not one picked from
// two middle values.
constexpr int runs = 9;
constexpr double targetMs = 16;

// Processor time of the calling thread alone, so work done on a worker does not show in it. Only
// the difference between two readings taken on the same thread means anything.
double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds and nanoseconds both become milliseconds: 2 s and 500,000,000 ns give 2,500.
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Builds record number n, whose number sets its host, texts and times. Hosts repeat every 50
// records, so records 1 and 51 share the target linux:1, while the ids are new for each record.
AIActionRecord record(int n, AIActionState state)
{
    const AIAssetID host = *AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("linux:%1").arg(n % 50));
    AIDeviceReadResult precheck;
    precheck.assetID = host;
    precheck.source = AIReadSource::ssh;
    // The status read is dated a quarter of a second before the proposal's creation, and the
    // proposal expires 300 seconds after it.
    precheck.sampledAt = Date::fromReferenceSeconds(787654321.25 + n);
    precheck.collection = AIReadCollection::observed;
    // The number is filled in before the text is repeated, so all four copies carry it. It is n
    // itself, not n % 50, which keeps the payloads of two records on one host different.
    precheck.payload = AIJSONValue::string(QStringLiteral("Linux web-%1 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC x86_64 "
                                                          "GNU/Linux; up 12 days, load average: 0.12, 0.08, 0.05; ")
                                               .arg(n)
                                               .repeated(4));
    AIActionProposal proposal{
        .id = makeUuid(),
        .sessionID = makeUuid(),
        .turnID = makeUuid(),
        .scopeRevision = QStringLiteral("3f2a9c0e1b7d4a6e8f0c2b4d6e8f0a1c3e5a7c9e1b3d5f7a9c1e3b5d7f9a1c3e"),
        .modelFingerprint = QStringLiteral("b0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c1"),
        .target = host,
        .ownerServerID = makeUuid(),
        .targetName = QStringLiteral("web-%1").arg(n % 50),
        .ownerName = QStringLiteral("web-%1").arg(n % 50),
        .connectionFingerprint = QStringLiteral("0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9"),
        .action = AIAction::executeSSHCommand,
        .reason = QStringLiteral("Check why the disk of web-%1 fills up").arg(n % 50),
        .precheck = precheck,
        .createdAt = Date::fromReferenceSeconds(787654321.5 + n),
        .expiresAt = Date::fromReferenceSeconds(787654621.5 + n),
        .command = QStringLiteral("du -xh /var --max-depth=2 | sort -h | tail -n 20"),
        .commandImpact = QStringLiteral("reads sizes only"),
        .returnsToToolCall = std::nullopt,
    };
    AIActionRecord out{.proposal = std::move(proposal), .state = state, .receipt = std::nullopt};
    if (isSettled(state)) {
        // The proposal has been moved into the record by now, so the receipt takes its id and time
        // from out.proposal; the local variable no longer holds them reliably.
        out.receipt = AIActionReceipt{.proposalID = out.proposal.id,
                                      .state = state,
                                      .recordedAt = out.proposal.createdAt.addingSeconds(4),
                                      .detail = QStringLiteral("命令返回成功；请根据输出继续检查并验证原始问题。"),
                                      .exitCode = 0,
                                      .standardOutput = QStringLiteral("1.2G\t/var/log\n").repeated(20),
                                      .errorOutput = QString(),
                                      .outputTruncated = false};
    }
    return out;
}

void writeFile(const QString& path, const Json& document)
{
    QFile file(path);
    // Opening for writing empties a file that already exists. A fixture file that cannot be opened
    // ends the program, since figures from a partial store would mean nothing.
    if (!file.open(QIODevice::WriteOnly))
        std::abort();
    file.write(json::serialize(document));
    file.close();
    // Sets owner-only access explicitly, whatever the process's umask gave the new file.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

// The fixture files in `folder`; answers the number of records.
int makeFixture(const QString& folder)
{
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // One id ties the set together: it is part of each page's file name and is stored as archiveID
    // in actions.json.
    const QUuid archive = makeUuid();
    int n = 0;
    // The number n runs on through all groups, and creation times grow with it: pages hold 1 to
    // 4,800, the tail 4,801 to 4,803, the unknown ones 4,804 to 4,953 and the waiting ones 4,954
    // to 5,000. Page 0 therefore has the oldest records.
    for (int page = 0; page < pages; ++page) {
        std::vector<AIActionRecord> records;
        for (int i = 0; i < 4; ++i)
            records.push_back(record(++n, AIActionState::commandCompleted));
        writeFile(folder + QStringLiteral("/actions-history-") + uuidText(archive) + u'-' + QString::number(page)
                      + QStringLiteral(".json"),
                  Json{{"version", 1}, {"records", json::encode(records)}});
    }
    std::vector<AIActionRecord> tail;
    for (int i = 0; i < tailRecords; ++i)
        tail.push_back(record(++n, AIActionState::verified));
    std::vector<AIActionRecord> active;
    for (int i = 0; i < activeUnknown; ++i)
        active.push_back(record(++n, AIActionState::outcomeUnknown));
    for (int i = 0; i < activeWaiting; ++i)
        active.push_back(record(++n, AIActionState::proposed));
    // pageCount has to agree with the page files written above, numbered 0 to 1,199. This document
    // has version 3, the pages have version 1.
    writeFile(folder + QStringLiteral("/actions.json"), Json{{"version", 3},
                                                             {"records", json::encode(active)},
                                                             {"archiveID", json::encode(archive)},
                                                             {"pageCount", pages},
                                                             {"historyTail", json::encode(tail)}});
    return n;
}

void copyFolder(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    // A folder made by mkpath does not take over the source's permissions, so they are set again
    // here; QFile::copy carries those of the files.
    QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const QString& name : QDir(from).entryList(QDir::Files))
        QFile::copy(from + u'/' + name, to + u'/' + name);
}

// Sorts its own copy, leaving the caller's figures in run order. The list must not be empty; nine
// values give index 4, the fifth smallest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    const QString fixture = root.path() + QStringLiteral("/fixture");
    const int records = makeFixture(fixture);

    std::vector<double> uiCpu;
    std::vector<double> untilReady;
    std::vector<double> onCallingThread;
    std::vector<double> firstChange;
    for (int run = 0; run < runs; ++run) {
        const QString folder = root.path() + QStringLiteral("/run-%1").arg(run);
        // Each start-up needs its own copy: the first one saves the 47 expired proposals and then
        // a change, so a second start on the same files would have less to do. Copying stays
        // outside the timed part.
        copyFolder(fixture, folder + QStringLiteral("/a"));
        copyFolder(fixture, folder + QStringLiteral("/b"));

        // As the program starts it.
        QEventLoop loop;
        QElapsedTimer wall;
        // Both clocks start before the store is constructed, so the constructor's share on this
        // thread counts too.
        const double cpuBefore = threadCpuMs();
        wall.start();
        AIActionStore store(AIActionStore::Loading{}, folder + QStringLiteral("/a/actions.json"));
        // The callback has to arrive while loop.exec() runs, because a quit before exec has no
        // effect and the loop would then wait on.
        store.loadInBackground([&loop] { loop.quit(); });
        loop.exec();
        // While the loop sleeps, this thread uses next to no processor time, so the figure is its
        // own work and not the wait for the worker.
        uiCpu.push_back(threadCpuMs() - cpuBefore);
        untilReady.push_back(wall.nsecsElapsed() / 1e6);
        // Guards against timing a start-up that failed or loaded too little: 197 active records
        // less 47 expired must leave 150, and the recent history must be filled exactly to its
        // limit.
        if (!store.ready() || store.blocked() || store.activeRecords().size() != activeUnknown
            || store.recentHistory().size() != static_cast<size_t>(AIActionStore::kRecentHistoryLimit)) {
            std::fprintf(stderr, "the store did not start as expected: %s\n",
                         qPrintable(store.lastError().value_or(QStringLiteral("wrong counts"))));
            return 1;
        }

        // One change after start-up, on the UI thread.
        wall.restart();
        store.commit([](std::vector<AIActionRecord>& active) { active.front().state = AIActionState::verified; });
        firstChange.push_back(wall.nsecsElapsed() / 1e6);

        // The whole start-up on the calling thread, for comparison.
        wall.restart();
        // Reads the untouched second copy, so it meets the same 47 waiting proposals as the first
        // store did.
        AIActionStore synchronous(folder + QStringLiteral("/b/actions.json"));
        onCallingThread.push_back(wall.nsecsElapsed() / 1e6);
        // Each run leaves two copies of 1,201 files; removing them keeps nine runs from piling up
        // over 21,000.
        QDir(folder).removeRecursively();
    }

    std::printf("action store: %d records (%d active, %d in the tail, %d pages of 4), median of %d runs\n", records,
                activeUnknown + activeWaiting, tailRecords, pages, runs);
    const double judged = median(uiCpu);
    // The unrounded median is compared, and the target itself still passes: 16.004 ms would print
    // as 16.00 yet count as missed.
    const bool met = judged <= targetMs;
    std::printf("%-56s %8.2f ms  target %.0f ms  %s\n", "start-up, UI-thread processor time (median)", judged,
                targetMs, met ? "met" : "MISSED");
    std::printf("%-56s %8.2f ms  (beside the figures)\n", "  largest of the runs",
                *std::max_element(uiCpu.begin(), uiCpu.end()));
    std::printf("%-56s %8.2f ms  (beside the figures)\n", "start-up until ready, worker included (median)",
                median(untilReady));
    std::printf("%-56s %8.2f ms  (beside the figures)\n", "start-up whole on the calling thread (median)",
                median(onCallingThread));
    std::printf("%-56s %8.2f ms  (beside the figures)\n", "one change saved after start-up (median)",
                median(firstChange));
    return met ? 0 : 1;
}
