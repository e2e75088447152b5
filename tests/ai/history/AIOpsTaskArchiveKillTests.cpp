// The task archive killed mid-append: a child process archives tasks across
// a page edge and is killed at a random moment, again and again. After each
// kill a fresh archive must verify, page through every counted task exactly
// once in archive order (nothing glued, nothing repeated), and finish the
// interrupted append when the same task is archived again.

#include "ai/history/AIOpsTaskArchiveRepository.h"
#include "ai/history/HistoryTestSupport.h"

#include <QDir>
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

TEST(TaskArchiveKill, EveryKillLeavesALoadableArchive)
{
    QTemporaryDir root;
    const QString folder = root.path() + QStringLiteral("/history-task-audit-v1");
    const QUuid session = makeUuid();
    std::mt19937 random(std::random_device{}());
    int pagesAhead = 0; // kills that left a page the manifest did not count yet
    int recordsAhead = 0; // kills that left a record past the counted end

    for (int round = 0; round < 25; ++round) {
        // Bring the archive to one to three tasks before a page edge, so the
        // child's first appends write a page.
        {
            Archive archive(folder);
            std::int64_t total = archive.manifest(session).total();
            const std::int64_t target = (total / 128 + 1) * 128 - 1 - std::int64_t(random() % 3);
            for (; total < target; ++total)
                archive.archive(makeTask(session, int(total)));
        }

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            archiveUntilKilled(folder, session);
        ::usleep(useconds_t(random() % 4000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << WEXITSTATUS(status);

        Archive archive(folder);
        const Archive::Manifest manifest = archive.manifest(session);
        const std::int64_t total = manifest.total();
        ASSERT_NO_THROW(archive.verify(session)) << "round " << round;
        if (QFileInfo::exists(folder + u'/' + Archive::pageFileName(session, manifest.pages)))
            ++pagesAhead;
        if (QFileInfo::exists(folder + u'/' + Archive::taskFileName(makeTask(session, int(total)).id)))
            ++recordsAhead;

        std::vector<QUuid> newestFirst;
        for (std::int64_t offset = 0;;) {
            const auto page = archive.tasks(session, offset, 128);
            if (page.empty())
                break;
            offset += std::int64_t(page.size());
            for (const AIOpsTask& task : page)
                newestFirst.push_back(task.id);
        }
        ASSERT_EQ(std::int64_t(newestFirst.size()), total) << "round " << round;
        for (std::int64_t i = 0; i < total; ++i)
            ASSERT_EQ(newestFirst[size_t(i)], makeTask(session, int(total - 1 - i)).id) << "round " << round;

        // The task the child was busy with goes in where it left off.
        ASSERT_NO_THROW(archive.archive(makeTask(session, int(total)))) << "round " << round;
        ASSERT_EQ(archive.manifest(session).total(), total + 1);
        ASSERT_FALSE(archive.blocked());
    }
    // How often the kill fell between the steps of an append.
    std::cout << "kills between record and manifest: " << recordsAhead << ", between page and manifest: " << pagesAhead
              << " of 25\n";
}

} // namespace
