// The task archive over temporary folders: paging newest first across the
// 128-task page edge, cursors, appends and in-place updates, the resumption
// of an interrupted append, the manifest comparison, the strict reading of
// manifests, pages and records, and the block that follows any fault.

#include "ai/history/AIOpsTaskArchiveRepository.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "ai/history/HistoryTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

using namespace tw;
using namespace tw::test;

namespace {

using ScopeCase = AIDeviceScopeError::Case;
using Archive = AIOpsTaskArchiveRepository;

// Fails when the statement throws nothing or throws a scope error of another case, and the test
// goes on either way because only EXPECT-style checks are used. Only AIDeviceScopeError is caught,
// so another exception type, such as DecodingError, leaves the macro and ends the test as a
// failure. The do/while wrapper makes it one statement, which lets it stand as the body of an
// unbraced for loop.
#define EXPECT_SCOPE_ERROR(statement, expected)                                                                        \
    do {                                                                                                               \
        try {                                                                                                          \
            statement;                                                                                                 \
            ADD_FAILURE() << #statement " did not throw";                                                              \
        } catch (const AIDeviceScopeError& error) {                                                                    \
            EXPECT_EQ(error.errorCase(), expected) << #statement;                                                      \
        }                                                                                                              \
    } while (0)

// GoogleTest builds a new fixture for each test, so every test starts with its own temporary
// folder, an unused session and an unblocked archive. The members depend on their order: folder is
// derived from root and archive is opened on folder. Destruction runs the other way, so the
// archive is gone before root removes the directory. Tests open further Archive objects on the
// same folder to play a restart, since the block is kept in the object and not on disk.
class TaskArchiveTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    // Only a path is computed here. Neither this nor opening the archive creates the folder, which
    // EmptyArchiveNeedsNoFiles relies on.
    QString folder = Archive::directoryForHistoryFile(root.path() + QStringLiteral("/ai-operations-v2/history.json"));
    Archive archive{folder};
    QUuid session = makeUuid();

    QString path(const QString& name) const { return folder + u'/' + name; }

    // Archives tasks first to first + count - 1 and returns them in archive order. An entry's
    // ordinal equals its task number only if first is the number of tasks already archived:
    // archiveTasks(128) followed by archiveTasks(2, 128) gives ordinals 0 to 129 without a gap.
    std::vector<AIOpsTask> archiveTasks(int count, int first = 0)
    {
        std::vector<AIOpsTask> tasks;
        for (int n = first; n < first + count; ++n) {
            tasks.push_back(makeTask(session, n));
            archive.archive(tasks.back());
        }
        return tasks;
    }

    // Every file of the folder with its bytes.
    std::map<QString, QByteArray> snapshot() const
    {
        std::map<QString, QByteArray> files;
        // Hidden files are listed too, so a temporary file with a leading dot that is left behind
        // makes two snapshots differ.
        for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            files[name] = fileBytes(path(name));
        return files;
    }

    static std::vector<QUuid> idsOf(const std::vector<AIOpsTask>& tasks)
    {
        std::vector<QUuid> ids;
        for (const AIOpsTask& task : tasks)
            ids.push_back(task.id);
        return ids;
    }
};

TEST_F(TaskArchiveTest, FolderBesideTheHistoryFile)
{
    EXPECT_EQ(Archive::directoryForHistoryFile(QStringLiteral("/d/ai-operations-v2/history.json")),
              QStringLiteral("/d/ai-operations-v2/history-task-audit-v1"));
    EXPECT_EQ(Archive::pageFileName(session, 12),
              QStringLiteral("session-") + uuidText(session) + QStringLiteral("-page-12.json"));
}

TEST_F(TaskArchiveTest, EmptyArchiveNeedsNoFiles)
{
    // A session without a manifest file reads as zero pages and an empty tail, not as an error.
    EXPECT_EQ(archive.manifest(session), Archive::Manifest{});
    archive.verify(session);
    EXPECT_TRUE(archive.tasks(session, 0, 128).empty());
    // A task that has no record yet passes the check, because there is nothing stored to disagree
    // with.
    archive.checkTask(makeTask(session, 0));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(archive.blocked());
}

TEST_F(TaskArchiveTest, PagesAt128And129AndReadsNewestFirst)
{
    // 128 tasks fill page 0 exactly. The last append moves all the ids out of the tail into the
    // page, so the manifest must show one page and no tail.
    const std::vector<AIOpsTask> first = archiveTasks(128);
    Archive::Manifest manifest = archive.manifest(session);
    EXPECT_EQ(manifest.pages, 1);
    EXPECT_TRUE(manifest.tail.empty());
    // Within a page the ids stand oldest first, the reverse of the order in which tasks() returns
    // them.
    const Json page = json::parse(fileBytes(path(Archive::pageFileName(session, 0))));
    ASSERT_EQ(page["ids"].size(), 128u);
    EXPECT_EQ(page["ids"][0], uuidText(first[0].id).toStdString());
    EXPECT_EQ(page["ids"][127], uuidText(first[127].id).toStdString());

    const std::vector<AIOpsTask> more = archiveTasks(2, 128);
    manifest = archive.manifest(session);
    EXPECT_EQ(manifest.pages, 1);
    EXPECT_EQ(manifest.tail, (std::vector<QUuid>{more[0].id, more[1].id}));
    // Ordinals run on through the pages: one full page of 128 plus tail index 0 gives 128.
    EXPECT_EQ(json::parse(fileBytes(path(Archive::taskFileName(more[0].id))))["ordinal"], 128);
    // A page file appears only once 128 ids are there to fill it. Until then the two new ids live
    // in the manifest's tail.
    EXPECT_FALSE(QFileInfo::exists(path(Archive::pageFileName(session, 1))));

    std::vector<AIOpsTask> all = first;
    all.insert(all.end(), more.begin(), more.end());
    struct Case {
        std::int64_t offset;
        int limit;
        int newest; // ordinal of the first task returned
        size_t count;
    };
    // The offset counts back from the newest of the 130 tasks, so the first ordinal is 129 -
    // offset and the count is the smaller of limit and 130 - offset. Offset 2 with limit 128 gives
    // 127 down to 0, exactly page 0, while offset 0 with limit 128 gives 129 down to 2 and joins
    // the tail to the page. An offset at or past the end returns nothing and is no error; newest
    // is not used there.
    const Case cases[] = {
        {0, 1, 129, 1}, {2, 128, 127, 128}, {0, 128, 129, 128}, {128, 128, 1, 2}, {129, 5, 0, 1},
        {130, 1, 0, 0}, {1000, 128, 0, 0},
    };
    for (const Case& c : cases) {
        const std::vector<AIOpsTask> read = archive.tasks(session, c.offset, c.limit);
        // This has to stop the test on a mismatch: with more tasks than expected, the index newest
        // - i below could wrap around under zero.
        ASSERT_EQ(read.size(), c.count) << c.offset;
        for (size_t i = 0; i < read.size(); ++i)
            EXPECT_EQ(read[i], all[size_t(c.newest) - i]) << c.offset << " #" << i;
    }

    // Paging the whole history as the conversation repository does: 128 at
    // a time with a growing offset, every task once.
    std::vector<QUuid> paged;
    for (std::int64_t offset = 0;;) {
        const auto batch = archive.tasks(session, offset, 128);
        if (batch.empty())
            break;
        // The offset grows by what was returned, not by the limit. Here the batches are 128, 2 and
        // then an empty one at offset 130, which ends the loop.
        offset += std::int64_t(batch.size());
        for (const AIOpsTask& task : batch)
            paged.push_back(task.id);
    }
    std::vector<QUuid> expected = idsOf(all);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(paged, expected);
    archive.verify(session);
    EXPECT_FALSE(archive.blocked());
}

TEST_F(TaskArchiveTest, RefusedCursorsDoNotBlock)
{
    archiveTasks(1);
    // One step outside each limit: an offset below 0, a limit below 1 and a limit above 128.
    const std::pair<std::int64_t, int> cursors[] = {{-1, 1}, {0, 0}, {0, 129}};
    for (const auto& [offset, limit] : cursors)
        EXPECT_SCOPE_ERROR(archive.tasks(session, offset, limit), ScopeCase::invalidCursor);
    EXPECT_FALSE(archive.blocked());
}

TEST_F(TaskArchiveTest, UnchangedTaskWritesNothingAndAChangedOneOnlyItsRecord)
{
    std::vector<AIOpsTask> tasks = archiveTasks(3);
    const auto before = snapshot();
    // Archiving an identical task again must leave every file as it was, the manifest included, so
    // repeating the call is harmless.
    archive.archive(tasks[1]);
    EXPECT_EQ(snapshot(), before);

    tasks[1].goal = QStringLiteral("新的目标");
    archive.archive(tasks[1]);
    const auto after = snapshot();
    // at() throws if a file has disappeared, so a lost file fails the test just as changed bytes
    // do.
    for (const auto& [name, bytes] : before) {
        if (name == Archive::taskFileName(tasks[1].id))
            EXPECT_NE(after.at(name), bytes);
        else
            EXPECT_EQ(after.at(name), bytes) << name.toStdString();
    }
    // With three tasks, offset 1 is ordinal 1. The updated task keeps its place and does not move
    // to the newest end.
    EXPECT_EQ(archive.tasks(session, 1, 1).front(), tasks[1]);
    EXPECT_EQ(archive.manifest(session).total(), 3);
}

TEST_F(TaskArchiveTest, DisagreeingTaskFailsAndBlocks)
{
    const AIOpsTask stored = archiveTasks(1).front();
    struct Case {
        const char* name;
        std::function<void(AIOpsTask&)> change;
    };
    const Case cases[] = {
        {"another turn", [](AIOpsTask& t) { t.turnID = makeUuid(); }},
        {"another effective scope", [](AIOpsTask& t) { t.originalScope->front().connectionFingerprint = "fp-2"; }},
    };
    for (const Case& c : cases) {
        // Each case needs its own object, because the failed archive() call blocks the object for
        // good. The refused task does not replace the stored record, so the next case compares
        // with the same one.
        Archive fresh(folder);
        AIOpsTask changed = stored;
        c.change(changed);
        EXPECT_SCOPE_ERROR(fresh.checkTask(changed), ScopeCase::invalidSelection);
        EXPECT_FALSE(fresh.blocked()) << c.name << ": a check never blocks";
        EXPECT_SCOPE_ERROR(fresh.archive(changed), ScopeCase::invalidSelection);
        EXPECT_TRUE(fresh.blocked()) << c.name;
        // Blocked: everything is revoked, a never-archived task included.
        EXPECT_SCOPE_ERROR(fresh.checkTask(makeTask(session, 99)), ScopeCase::revoked);
        EXPECT_SCOPE_ERROR(fresh.tasks(session, 0, 1), ScopeCase::revoked);
        EXPECT_SCOPE_ERROR(fresh.verify(session), ScopeCase::revoked);
        // Even the unchanged task, which would otherwise write nothing, is refused once the object
        // is blocked.
        EXPECT_SCOPE_ERROR(fresh.archive(stored), ScopeCase::revoked);
        // The cursor is judged before the block, so a bad offset is still reported as
        // invalidCursor on a blocked archive.
        EXPECT_SCOPE_ERROR(fresh.tasks(session, -1, 1), ScopeCase::invalidCursor);
    }
    // The scope in use may narrow; the original scope decides.
    AIOpsTask narrowed = stored;
    narrowed.scope.clear();
    // The fixture's own archive still works although the objects above were blocked over the same
    // folder. A throw here would fail the test.
    archive.checkTask(narrowed);
}

TEST_F(TaskArchiveTest, InterruptedAppendIsCompletedByTheSameTask)
{
    const std::vector<AIOpsTask> tasks = archiveTasks(127);
    // Kept from before the edge: no pages and 127 ids in the tail.
    const QByteArray manifestBefore = fileBytes(path(Archive::manifestFileName(session)));
    const AIOpsTask interrupted = makeTask(session, 127);
    archive.archive(interrupted); // the 128th: record, page 0, manifest
    // Undo the manifest only, as a crash between the page and the manifest
    // would leave it.
    ASSERT_TRUE(writeBytes(path(Archive::manifestFileName(session)), manifestBefore));

    Archive restarted(folder);
    // The record of task 127 and page 0 are already on disk, but only the manifest decides what
    // counts, so the total stays at 127 and verify() accepts the uncounted files.
    EXPECT_EQ(restarted.manifest(session).total(), 127);
    restarted.verify(session);
    restarted.archive(interrupted);
    EXPECT_EQ(restarted.manifest(session).pages, 1);
    EXPECT_EQ(restarted.tasks(session, 0, 1).front(), interrupted);
    restarted.verify(session);

    // Left behind again, but another task is appended first: the earlier
    // record's ordinal now lists another id.
    const AIOpsTask lost = makeTask(session, 500);
    restarted.archive(lost);
    // The lost task is the 129th and the only id in the tail. Taking it out brings the count back
    // to 128 while its record, with ordinal 128, stays on disk.
    ASSERT_TRUE(writeBytes(path(Archive::manifestFileName(session)),
                           fileBytes(path(Archive::manifestFileName(session))).replace(uuidText(lost.id).toUtf8(), "")
                               .replace("[\"\"]", "[]")));
    Archive again(folder);
    ASSERT_EQ(again.manifest(session).total(), 128);
    // Task 501 now takes ordinal 128. The record of the lost task still claims that ordinal, but
    // the tail names 501 there, so the append cannot be resumed and is refused.
    again.archive(makeTask(session, 501));
    EXPECT_SCOPE_ERROR(again.archive(lost), ScopeCase::invalidSelection);
    EXPECT_TRUE(again.blocked());
}

TEST_F(TaskArchiveTest, ManifestRewrittenDuringAnAppendFailsIt)
{
    archiveTasks(1);
    const QString manifestPath = path(Archive::manifestFileName(session));
    // The same manifest in two spellings, swapped in continuously by
    // another writer: each reads as valid, but the bytes change under the
    // append.
    const QByteArray spelled = fileBytes(manifestPath);
    Json j = json::parse(spelled);
    const QByteArray respelled = QByteArray::fromStdString(j.dump(2));
    // If both spellings had the same bytes, the swaps would change nothing and the test could not
    // show anything.
    ASSERT_NE(spelled, respelled);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (bool flip = false; !stop; flip = !flip) {
            // The bytes go to a temporary file in the same folder and are then renamed over the
            // manifest. The rename replaces it in one step, so a reader finds one whole spelling
            // or the other, never half a file.
            QFile temporary(path(QStringLiteral(".other.tmp")));
            if (temporary.open(QIODevice::WriteOnly)) {
                temporary.write(flip ? spelled : respelled);
                temporary.close();
                ::rename(QFile::encodeName(temporary.fileName()).constData(), QFile::encodeName(manifestPath).constData());
            }
        }
    });
    bool revoked = false;
    // A swap has to fall inside an append to be noticed, which is a matter of timing, so up to 199
    // appends are tried and the first one revoked ends the loop. Each uses a new object, since a
    // blocked one would answer revoked without any swap, and a new task number, so that it is a
    // real append.
    for (int n = 1; n < 200 && !revoked; ++n) {
        Archive fresh(folder);
        try {
            fresh.archive(makeTask(session, 1000 + n));
        } catch (const AIDeviceScopeError& error) {
            revoked = error.errorCase() == ScopeCase::revoked && fresh.blocked();
        }
    }
    // The flag must be set before join(), or the writer would never end. Joining comes before the
    // final check, as destroying a std::thread that is still joinable terminates the program.
    stop = true;
    writer.join();
    EXPECT_TRUE(revoked);
}

TEST_F(TaskArchiveTest, StrictManifestsPagesAndRecords)
{
    // 130 tasks give one full page and a tail of two, so task 0 is reached through the page and
    // task 129 through the tail. The cases can then damage either path.
    archiveTasks(130);
    const QString manifestPath = path(Archive::manifestFileName(session));
    const QString pagePath = path(Archive::pageFileName(session, 0));
    const QByteArray manifest = fileBytes(manifestPath);
    const QByteArray page = fileBytes(pagePath);
    const QUuid id0 = makeTask(session, 0).id;
    const QUuid id129 = makeTask(session, 129).id;

    const auto tailOf = [](int count) {
        Json tail = Json::array();
        for (int i = 0; i < count; ++i)
            tail.push_back(uuidText(makeUuid()).toStdString());
        return tail;
    };
    using Edit = std::function<void()>;
    // Writes the changed document back as well-formed JSON, so the refusal comes from the rules on
    // its content and not from the parser.
    const auto editJson = [](const QString& file, const std::function<void(Json&)>& change) {
        Json j = json::parse(fileBytes(file));
        change(j);
        EXPECT_TRUE(writeBytes(file, json::serialize(j)));
    };
    struct Case {
        const char* name;
        Edit edit;
    };
    // Every entry breaks one rule of the stored form and must end in the same error. A tail holds
    // at most 127 ids, as the 128th turns it into a page. 2^56 pages of 128 tasks would be 2^63
    // tasks, one more than a signed 64-bit total can hold.
    const Case cases[] = {
        {"128 tail ids", [&] { editJson(manifestPath, [&](Json& j) { j["tail"] = tailOf(128); }); }},
        {"duplicated tail id",
         [&] { editJson(manifestPath, [&](Json& j) { j["tail"][1] = j["tail"][0]; }); }},
        {"pages -1", [&] { editJson(manifestPath, [](Json& j) { j["pages"] = -1; }); }},
        {"pages 2^56", [&] { editJson(manifestPath, [](Json& j) { j["pages"] = std::int64_t(1) << 56; }); }},
        {"manifest version 2", [&] { editJson(manifestPath, [](Json& j) { j["version"] = 2; }); }},
        {"page of 127 ids", [&] { editJson(pagePath, [](Json& j) { j["ids"].erase(j["ids"].begin()); }); }},
        {"page with a duplicated id", [&] { editJson(pagePath, [](Json& j) { j["ids"][5] = j["ids"][6]; }); }},
        {"page missing", [&] { QFile::remove(pagePath); }},
        {"record of another ordinal",
         [&] { editJson(path(Archive::taskFileName(id0)), [](Json& j) { j["ordinal"] = 7; }); }},
        {"record of another session",
         [&] {
             editJson(path(Archive::taskFileName(id129)),
                      [](Json& j) { j["task"]["sessionID"] = uuidText(makeUuid()).toStdString(); });
         }},
        {"record missing", [&] { QFile::remove(path(Archive::taskFileName(id0))); }},
        {"record is a symbolic link",
         [&] {
             // The link leads to the unchanged bytes of the record, so it is the link itself that
             // must be refused.
             QFile::rename(path(Archive::taskFileName(id129)), path(QStringLiteral("elsewhere.json")));
             QFile::link(path(QStringLiteral("elsewhere.json")), path(Archive::taskFileName(id129)));
         }},
    };
    const QByteArray record0 = fileBytes(path(Archive::taskFileName(id0)));
    const QByteArray record129 = fileBytes(path(Archive::taskFileName(id129)));
    for (const Case& c : cases) {
        c.edit();
        Archive fresh(folder);
        EXPECT_SCOPE_ERROR(fresh.verify(session), ScopeCase::invalidSelection);
        EXPECT_TRUE(fresh.blocked()) << c.name;
        EXPECT_SCOPE_ERROR(fresh.tasks(session, 0, 1), ScopeCase::revoked);
        // Put everything back for the next case.
        QFile::remove(path(Archive::taskFileName(id129)));
        // The record's path was cleared just before, so the bytes restored below go into a regular
        // file and not through the link.
        QFile::remove(path(QStringLiteral("elsewhere.json")));
        ASSERT_TRUE(writeBytes(manifestPath, manifest));
        ASSERT_TRUE(writeBytes(pagePath, page));
        ASSERT_TRUE(writeBytes(path(Archive::taskFileName(id0)), record0));
        ASSERT_TRUE(writeBytes(path(Archive::taskFileName(id129)), record129));
        // Proves that the folder is whole again; otherwise the next case could fail because of
        // leftover damage.
        Archive restored(folder);
        restored.verify(session);
    }

    // Unreadable JSON reaches the caller as a decoding failure, and blocks.
    ASSERT_TRUE(writeBytes(manifestPath, "{\"version\":1,"));
    Archive fresh(folder);
    EXPECT_THROW(fresh.tasks(session, 0, 1), DecodingError);
    EXPECT_TRUE(fresh.blocked());
    // A manifest read alone does not block.
    Archive reader(folder);
    // manifest() reports the same decoding failure as tasks() but leaves the object usable.
    EXPECT_THROW(reader.manifest(session), DecodingError);
    EXPECT_FALSE(reader.blocked());
}

} // namespace
