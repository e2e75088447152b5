// Opening one earlier agent investigation in the agent workspace whose
// session journal is as large as a journal gets: 512 rows of long replies
// padded to lines of 32 KiB (16 MiB), and a journal file of 20 MiB, the
// largest the loader reads at all (refused once its lines run past the
// limits). The open runs as the program runs it: the store's disk work on a
// worker, the result adopted on the UI thread.
//
// Judged: the time from the open's start until the investigation is shown
// (or the refusal reported), median of 9 runs each on a fresh store, against
// 100 ms. Printed beside it: the UI thread's processor time during the open.
// Prints "met" or "MISSED" and exits 1 on a miss.

#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/agent/HarnessJournalValues.h"
#include "ai/history/AIOpsInvestigationRepository.h"
#include "foundation/Async.h"
#include "foundation/Uuid.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace tw;

namespace {

constexpr int runs = 9;
constexpr double targetMs = 100;

double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// 512 rows of one session in turns of 64, each assistant row a 4 KiB reply
// with an unknown key padding its line to 32,767 bytes and its line feed.
QByteArray largestJournal(const QUuid& session)
{
    QByteArray out;
    QUuid turn;
    for (std::uint64_t cursor = 1; cursor <= 512; ++cursor) {
        const int inTurn = static_cast<int>((cursor - 1) % 64);
        if (inTurn == 0)
            turn = makeUuid();
        HarnessStoredEvent row{1, session, cursor, turn, QStringLiteral("RUNTIME"), HarnessVisibleEventKind::assistantText,
                               QString(4096, QChar(char16_t(u'a' + cursor % 26))), static_cast<std::int64_t>(cursor)};
        if (inTurn == 0)
            row = HarnessStoredEvent{1, session, cursor, turn, QStringLiteral("RUNTIME"),
                                     HarnessVisibleEventKind::turnStarted, std::nullopt, std::nullopt};
        if (inTurn == 63)
            row = HarnessStoredEvent{1, session, cursor, turn, QStringLiteral("RUNTIME"),
                                     HarnessVisibleEventKind::turnEnded, std::nullopt, static_cast<std::int64_t>(cursor)};
        QByteArray line = encodeHarnessStoredEvent(row);
        const qsizetype padding = kHarnessJournalLineLimit - line.size() - 14;
        line.insert(1, "\"padding\":\"" + QByteArray(padding, 'p') + "\",");
        out += line;
    }
    return out;
}

struct Figures {
    double wallMs;
    double uiCpuMs;
    bool shown;
};

Figures openOnce(const QString& folder, const QUuid& session)
{
    AIOpsAgentWorkspaceStore store(false, folder);
    QElapsedTimer clock;
    const double cpu = threadCpuMs();
    clock.start();
    waitFor(store.openRecord(session));
    const double wall = clock.nsecsElapsed() / 1e6;
    return {wall, threadCpuMs() - cpu, store.selectedSessionID() == session && !store.lastError()};
}

bool judge(const char* title, const QString& folder, const QUuid& session, bool expectShown)
{
    std::vector<double> wall, cpu;
    for (int run = 0; run < runs; ++run) {
        const Figures f = openOnce(folder, session);
        if (f.shown != expectShown) {
            std::fprintf(stderr, "%s: the open did not end as expected\n", title);
            return false;
        }
        wall.push_back(f.wallMs);
        cpu.push_back(f.uiCpuMs);
    }
    const double judged = median(wall);
    const bool met = judged <= targetMs;
    std::printf("%-60s %8.2f ms  target %.0f ms  %s\n", title, judged, targetMs, met ? "met" : "MISSED");
    std::printf("%-60s %8.2f ms  (beside the figures)\n", "  UI-thread processor time (median)", median(cpu));
    std::printf("%-60s %8.2f ms  (beside the figures)\n", "  largest of the runs", *std::max_element(wall.begin(), wall.end()));
    return met;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;

    // Each case in a folder of its own: a reload after the open reads every
    // listed journal, and should read only the one being measured.
    const auto prepare = [&](const QString& name, const QUuid& id, const QByteArray& journal) {
        const QString folder = root.path() + u'/' + name;
        QDir().mkpath(folder);
        AIOpsInvestigationRecord record;
        record.id = id;
        record.serverID = makeUuid();
        record.serverName = QStringLiteral("web-01");
        record.createdAt = Date::now();
        record.updatedAt = record.createdAt;
        AIOpsInvestigationRepository(folder).save(record);
        QFile file(folder + u'/' + uuidText(id).toLower() + QStringLiteral(".jsonl"));
        file.open(QIODevice::WriteOnly);
        file.write(journal);
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return folder;
    };

    const QUuid largest = makeUuid();
    const QByteArray journal = largestJournal(largest);
    const QString largestFolder = prepare(QStringLiteral("largest"), largest, journal);

    // 20 MiB: the same lines, repeated past the row limit up to the bound.
    const QUuid huge = makeUuid();
    QByteArray twenty = largestJournal(huge);
    while (twenty.size() < kHarnessJournalFileLimit)
        twenty += twenty.left(kHarnessJournalFileLimit - twenty.size());
    const QString hugeFolder = prepare(QStringLiteral("huge"), huge, twenty);

    std::printf("agent workspace: opening one investigation, median of %d runs\n", runs);
    bool met = judge(qPrintable(QStringLiteral("open with a journal of 512 rows (%1 MiB)").arg(journal.size() / 1048576.0, 0, 'f', 1)),
                     largestFolder, largest, true);
    met = judge("open with a journal of 20 MiB (refused)", hugeFolder, huge, false) && met;
    return met ? 0 : 1;
}
