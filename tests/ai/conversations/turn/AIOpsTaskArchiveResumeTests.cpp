#include "ai/conversations/AIOpsConversationSanitizing.h"
#include "ai/history/AIOpsTaskArchiveRepository.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tw {
namespace {

// A session with 17 finished tasks: a save moves the oldest to the archive.
AIOpsConversationSession sessionWithFinishedTasks()
{
    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(QUuid::createUuid());
    std::vector<AIOpsTask> tasks;
    for (int i = 0; i < 17; ++i) {
        AIOpsTask task = AIOpsTask::make(QUuid::createUuid(), session.id, QUuid::createUuid(),
                                         QStringLiteral("目标 %1").arg(i), AIOpsTaskKind::investigation,
                                         {AIOpsTaskScope{*AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("web-1")),
                                                         QString(64, QLatin1Char('a'))}},
                                         AIOpsTaskAcceptancePolicy::applicationRecovery,
                                         Date::fromUnixSeconds(1'700'000'000 + i));
        task.status = AIOpsTaskStatus::stopped;
        tasks.push_back(std::move(task));
    }
    session.tasks = std::move(tasks);
    return session;
}

// A task is archived, then the history write fails: the conversation as
// saved still holds it. The next save hands it to the archive again, which
// must accept it without a second copy and without blocking.
TEST(AIOpsTaskArchiveResume, aTaskArchivedBeforeAFailedWriteIsAcceptedAgain)
{
    struct Case {
        const char* name;
        bool changedMeanwhile;
    };
    for (const Case c : {Case{"unchanged", false}, Case{"changed before the next save", true}}) {
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        AIOpsTaskArchiveRepository archive(QDir(folder.path()).filePath(QStringLiteral("history-task-audit-v1")));
        const AIOpsTaskArchiver archiver = [&](const AIOpsTask& task, const QUuid&) { archive.archive(task); };
        const AIDataRedactor redactor;

        AIOpsConversationSession saved = sessionWithFinishedTasks();
        const QUuid oldest = saved.tasks->front().id;
        // The first save archived the oldest task, then its write failed.
        const AIOpsConversationSession lost = sanitizeAIOpsConversation(saved, redactor, archiver);
        ASSERT_EQ(lost.tasks->size(), 16u) << c.name;
        ASSERT_EQ(archive.manifest(saved.id).total(), 1) << c.name;

        if (c.changedMeanwhile)
            saved.tasks->front().incompleteReason = QStringLiteral("复核后补充的原因");
        // The task still held in the conversation agrees with its archived copy.
        EXPECT_NO_THROW(archive.checkTask(saved.tasks->front())) << c.name;

        AIOpsConversationSession written;
        ASSERT_NO_THROW(written = sanitizeAIOpsConversation(saved, redactor, archiver)) << c.name;
        EXPECT_EQ(written.tasks->size(), 16u) << c.name;
        EXPECT_FALSE(archive.blocked()) << c.name;
        EXPECT_EQ(archive.manifest(saved.id).total(), 1) << c.name;
        const std::vector<AIOpsTask> archived = archive.tasks(saved.id, 0, 128);
        ASSERT_EQ(archived.size(), 1u) << c.name;
        EXPECT_EQ(archived[0].id, oldest) << c.name;
        EXPECT_EQ(archived[0].incompleteReason.has_value(), c.changedMeanwhile) << c.name;
        EXPECT_NO_THROW(archive.verify(saved.id)) << c.name;
    }
}

} // namespace
} // namespace tw
