// The task archive killed mid-append: a child process archives tasks across
// a page edge and is killed at a random moment, again and again. After each
// kill a fresh archive must verify, page through every counted task exactly
// once in archive order (nothing glued, nothing repeated), and finish the
// interrupted append when the same task is archived again.

#include "ai/history/AIOpsTaskArchiveRepository.h"
#include "ai/history/HistoryTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tw;
using namespace tw::test;

namespace {

using Archive = AIOpsTaskArchiveRepository;

constexpr int kRounds = 30;
// The template archive stops one task before the edge of page 0.
constexpr int kBeforeEdge = 127;

// Archives the tasks from the archive's current end on until killed.
[[noreturn]] void archiveUntilKilled(const QString& folder, const QUuid& session)
{
    try {
        Archive archive(folder);
        for (std::int64_t n = archive.manifest(session).total();; ++n)
            archive.archive(makeTask(session, int(n)));
    } catch (...) {
        ::_exit(3);
    }
}

bool copyFolder(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    for (const QString& name : QDir(from).entryList(QDir::Files)) {
        if (!QFile::copy(from + u'/' + name, to + u'/' + name))
            return false;
    }
    return true;
}

TEST(TaskArchiveKill, EveryKillLeavesALoadableArchive)
{
    QTemporaryDir root;
    const QUuid session = makeUuid();
    const QString base = root.path() + QStringLiteral("/template");
    QElapsedTimer timer;
    timer.start();
    {
        Archive archive(base);
        for (int n = 0; n < kBeforeEdge; ++n)
            archive.archive(makeTask(session, n));
    }
    // One guarded write (record, page or manifest) takes about this long here.
    const auto writeMicros = std::max<qint64>(50, timer.nsecsElapsed() / 1000 / (kBeforeEdge * 2));
    const QString edgeRecord = Archive::taskFileName(makeTask(session, kBeforeEdge).id);

    std::mt19937 random(std::random_device{}());
    int recordsAhead = 0; // kills that left a record past the counted end
    int pagesAhead = 0; // kills that left a page the manifest does not count yet
    for (int round = 0; round < kRounds; ++round) {
        const QString folder = root.path() + QStringLiteral("/round-%1").arg(round);
        ASSERT_TRUE(copyFolder(base, folder));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            archiveUntilKilled(folder, session);
        if (round % 2 == 0) {
            // Into the append across the edge: once its record is in place,
            // the page and then the manifest follow.
            QElapsedTimer waited;
            waited.start();
            while (!QFileInfo::exists(folder + u'/' + edgeRecord) && waited.elapsed() < 20'000)
                ::usleep(20);
            ::usleep(useconds_t(random() % std::uint64_t(3 * writeMicros)));
        } else {
            ::usleep(useconds_t(random() % std::uint64_t(8 * writeMicros)));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << WEXITSTATUS(status);

        Archive archive(folder);
        const Archive::Manifest manifest = archive.manifest(session);
        const std::int64_t total = manifest.total();
        ASSERT_GE(total, kBeforeEdge);
        ASSERT_NO_THROW(archive.verify(session)) << "round " << round;
        if (QFileInfo::exists(folder + u'/' + Archive::pageFileName(session, manifest.pages)))
            ++pagesAhead;
        if (QFileInfo::exists(folder + u'/' + Archive::taskFileName(makeTask(session, int(total)).id)))
            ++recordsAhead;

        std::vector<QUuid> newestFirst;
        for (std::int64_t offset = 0;;) {
            const auto batch = archive.tasks(session, offset, 128);
            if (batch.empty())
                break;
            offset += std::int64_t(batch.size());
            for (const AIOpsTask& task : batch)
                newestFirst.push_back(task.id);
        }
        ASSERT_EQ(std::int64_t(newestFirst.size()), total) << "round " << round;
        for (std::int64_t i = 0; i < total; ++i)
            ASSERT_EQ(newestFirst[size_t(i)], makeTask(session, int(total - 1 - i)).id) << "round " << round;

        // The task the child was busy with goes in where it left off, and
        // the archive goes on across the edge.
        const std::int64_t end = std::max<std::int64_t>(total + 1, kBeforeEdge + 3);
        for (std::int64_t n = total; n < end; ++n)
            ASSERT_NO_THROW(archive.archive(makeTask(session, int(n)))) << "round " << round;
        ASSERT_EQ(archive.manifest(session).total(), end);
        ASSERT_EQ(archive.manifest(session).pages, end / 128);
        ASSERT_NO_THROW(archive.verify(session));
        ASSERT_FALSE(archive.blocked());
    }
    // How often the kill fell between the steps of an append.
    std::cout << "kills between record and manifest: " << recordsAhead << ", between page and manifest: " << pagesAhead
              << " of " << kRounds << "\n";
}

} // namespace
