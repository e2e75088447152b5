/*
 * Exercises the on-disk store for action records against real files in a temporary folder. Tests
 * either build state through commits or plant JSON by hand, then check three views together: the
 * store's memory, the bytes on disk, and what a second store reads from the same path. The central
 * flow is that a change edits the active list, settled records leave it for a short tail, and each
 * four of them become a page file. The remaining tests cover start-up repair, blocking when files
 * are not as expected, size limits, and start-up on a worker thread.
 */
#include "ai/actions/AIActionStore.h"

#include "ai/actions/ActionTestSupport.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "ai/storage/AIOpsFiles.h"
#include "foundation/AppLanguage.h"
#include "foundation/AppPaths.h"
#include "foundation/Async.h"
#include "support/TestSupport.h"
#include "support/WorkerGate.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tw {
namespace {

using S = AIActionState;
using test::actionRecord;
using test::actionUuid;

// Turns records into the small numbers the tests were built from, keeping their order so that
// order can be asserted too. It reads the last 12 characters of the id as a decimal number, so an
// id ending in 000000000014 becomes 14.
std::vector<int> idsOf(const std::vector<AIActionRecord>& records)
{
    std::vector<int> out;
    for (const AIActionRecord& record : records)
        out.push_back(record.id().toString(QUuid::WithoutBraces).right(12).toInt());
    return out;
}

// Runs fn and returns the scope error case it threw, or nullopt when it returned normally. Other
// exception types pass through and fail the test, so a capacity error cannot be mistaken for a
// scope error.
std::optional<AIDeviceScopeError::Case> scopeFailure(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const AIDeviceScopeError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

class AIActionStoreTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works with paths below an
    // invalid temporary folder.
    void SetUp() override { ASSERT_TRUE(root_.isValid()); }

    QString folder() const { return root_.path() + QStringLiteral("/ai-operations-v2"); }
    QString file() const { return folder() + QStringLiteral("/actions.json"); }

    // A file that cannot be opened reads as empty bytes, the same as an empty file. Tests that
    // care about the difference check existence separately.
    QByteArray bytesOf(const QString& path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QByteArray bytesOnDisk() const { return bytesOf(file()); }

    // Writes a document directly, going around the store, and creates the parent folder first.
    // Opening for write only replaces existing content, which lets a test stand in for another
    // program editing the file.
    void plant(const QString& path, const Json& document) const
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(document.dump()));
    }

    // Builds a version 3 document without checking it, so invalid combinations such as a tail of
    // four or a page count of -1 can be planted. The page count is only a number here; page files
    // have to be planted separately.
    Json envelope3(const std::vector<AIActionRecord>& active, const QUuid& archive, qint64 pages,
                   const std::vector<AIActionRecord>& tail) const
    {
        return Json{{"version", 3},
                    {"records", json::encode(active)},
                    {"archiveID", json::encode(archive)},
                    {"pageCount", pages},
                    {"historyTail", json::encode(tail)}};
    }

    QString pagePath(const QUuid& archive, int page) const
    {
        return folder() + QStringLiteral("/actions-history-") + uuidText(archive) + u'-' + QString::number(page)
            + QStringLiteral(".json");
    }

    // Page files carry their own version number, 1, independent of the 3 in the main file.
    void plantPage(const QUuid& archive, int page, const std::vector<AIActionRecord>& records) const
    {
        plant(pagePath(archive, page), Json{{"version", 1}, {"records", json::encode(records)}});
    }

    // Appends records in the given states through commit.
    static void add(AIActionStore& store, std::initializer_list<std::pair<int, S>> records)
    {
        store.commit([&](std::vector<AIActionRecord>& active) {
            for (const auto& [n, state] : records)
                active.push_back(actionRecord(n, state));
        });
    }

    // Marks the listed active records as commandFailed and leaves moving them into the history to
    // the commit itself. Numbers that match no active record are ignored.
    static void settle(AIActionStore& store, std::initializer_list<int> ids)
    {
        store.commit([&](std::vector<AIActionRecord>& active) {
            for (AIActionRecord& record : active) {
                for (int n : ids) {
                    if (record.id() == actionUuid(n))
                        record.state = S::commandFailed;
                }
            }
        });
    }

    // Hidden files are included so that a leftover temporary file with a leading dot would show up
    // in the comparison. Sorting by name gives a fixed order.
    QStringList entries() const
    {
        return QDir(folder()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    // Each test gets its own folder, removed together with the fixture, so no records carry over
    // between tests.
    QTemporaryDir root_;
};

TEST_F(AIActionStoreTest, FreshStoreWritesOnlyOnTheFirstChange)
{
    AIActionStore store(file());
    EXPECT_TRUE(store.ready());
    EXPECT_FALSE(store.blocked());
    EXPECT_TRUE(store.activeRecords().empty());
    // Opening a store on a missing file must have no side effect; even the folder appears only
    // with the first commit.
    EXPECT_FALSE(QFileInfo::exists(folder()));

    add(store, {{1, S::proposed}});
    const Json written = json::parse(bytesOnDisk());
    EXPECT_EQ(written.at("version"), 3);
    EXPECT_EQ(written.at("archiveID"), uuidText(store.archiveID()).toStdString());
    EXPECT_EQ(written.at("pageCount"), 0);
    EXPECT_EQ(written.at("historyTail"), Json::array());
    EXPECT_EQ(json::decode<std::vector<AIActionRecord>>(written.at("records")),
              std::vector<AIActionRecord>{actionRecord(1, S::proposed)});

    // The mask drops the file type bits and keeps the permission bits. Folder and file must be
    // accessible to the owner alone, as they hold action records.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // The next start reads what was written, and a proposal left waiting
    // expires into the history.
    AIActionStore again(file());
    EXPECT_FALSE(again.blocked());
    EXPECT_TRUE(again.activeRecords().empty());
    ASSERT_EQ(idsOf(again.recentHistory()), std::vector<int>{1});
    EXPECT_EQ(again.recentHistory()[0].state, S::expired);
    // The first store still holds the record as proposed in its own memory, which makes it the
    // reference here: expiry changes the state and must leave the proposal untouched.
    EXPECT_EQ(again.recentHistory()[0].proposal, store.activeRecords()[0].proposal);
    EXPECT_EQ(again.archiveID(), store.archiveID());
}

TEST_F(AIActionStoreTest, SettledRecordsMoveToTailAndPagesOfFour)
{
    // Record 8 is executing and never settled, so it shows that unsettled records stay active
    // while the ones around them move out.
    AIActionStore store(file());
    add(store, {{1, S::proposed}, {2, S::proposed}, {3, S::proposed}, {4, S::proposed}, {5, S::approved},
                {6, S::proposed}, {7, S::proposed}, {8, S::executing}});

    settle(store, {1});
    EXPECT_EQ(idsOf(store.historyTail()), std::vector<int>{1});
    EXPECT_EQ(store.pageCount(), 0);
    EXPECT_EQ(idsOf(store.recentHistory()), std::vector<int>{1});

    // The tail already holds 1, so adding 2, 3 and 4 makes four. These become page 0 and the tail
    // starts empty again.
    settle(store, {2, 3, 4});
    EXPECT_TRUE(store.historyTail().empty());
    EXPECT_EQ(store.pageCount(), 1);
    EXPECT_EQ(idsOf(store.loadHistoryPage(0)), (std::vector<int>{1, 2, 3, 4}));

    // Three records are the most a tail holds. One more settled record would turn it into page 1,
    // so the page count stays at 1.
    settle(store, {5, 6, 7});
    EXPECT_EQ(idsOf(store.historyTail()), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(store.pageCount(), 1);
    EXPECT_EQ(idsOf(store.activeRecords()), std::vector<int>{8});
    EXPECT_EQ(idsOf(store.recentHistory()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

    // Pages are named after the archive and their number; nothing else stays.
    EXPECT_EQ(store.historyPageURL(0), pagePath(store.archiveID(), 0));
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("actions-history-") + uuidText(store.archiveID())
                                          + QStringLiteral("-0.json"),
                                      QStringLiteral("actions.json")}));
}

TEST_F(AIActionStoreTest, FiveSettledInOneChangeWriteOnePage)
{
    AIActionStore store(file());
    // Records may arrive already settled. They leave in list order, skipping the proposed 9: 1 to
    // 4 fill page 0 and 5 remains in the tail, all within one commit.
    add(store, {{1, S::rejected}, {2, S::expired}, {9, S::proposed}, {3, S::verified}, {4, S::commandFailed},
                {5, S::commandCompleted}});
    EXPECT_EQ(store.pageCount(), 1);
    EXPECT_EQ(idsOf(store.loadHistoryPage(0)), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(idsOf(store.historyTail()), std::vector<int>{5});
    EXPECT_EQ(idsOf(store.activeRecords()), std::vector<int>{9});
}

TEST_F(AIActionStoreTest, StartUpRepairsInterruptedWork)
{
    const QUuid archive = makeUuid();
    // One record for each kind of repair. Executing and commandSucceeded become outcomeUnknown,
    // since nothing confirms how they ended; outcomeUnknown stays as it is; proposed and
    // requiresLocalElevation expire.
    plant(file(), envelope3({actionRecord(1, S::executing), actionRecord(2, S::proposed),
                             actionRecord(3, S::commandSucceeded), actionRecord(4, S::outcomeUnknown),
                             actionRecord(5, S::requiresLocalElevation)},
                            archive, 0, {actionRecord(6, S::verified)}));
    AIActionStore store(file());
    ASSERT_FALSE(store.blocked()) << store.lastError().value_or(QString()).toStdString();
    EXPECT_EQ(idsOf(store.activeRecords()), (std::vector<int>{1, 3, 4}));
    for (const AIActionRecord& record : store.activeRecords())
        EXPECT_EQ(record.state, S::outcomeUnknown);
    // The two expired records went to the history at once; the newest is last.
    EXPECT_EQ(idsOf(store.recentHistory()), (std::vector<int>{6, 2, 5}));
    EXPECT_EQ(store.recentHistory().back().state, S::expired);
    // The planted tail record 6 stays in front and 2 and 5 are appended. That makes three, just
    // short of a page, so no page file is needed.
    EXPECT_EQ(idsOf(store.historyTail()), (std::vector<int>{6, 2, 5}));
    // The repair must also reach the disk, under the planted archive id, because page names are
    // derived from that id.
    const Json written = json::parse(bytesOnDisk());
    EXPECT_EQ(written.at("archiveID"), uuidText(archive).toStdString());
    EXPECT_EQ(json::decode<std::vector<AIActionRecord>>(written.at("records")), store.activeRecords());
}

TEST_F(AIActionStoreTest, VersionTwoFileIsRewrittenAsVersionThree)
{
    // Version 2 keeps settled and unsettled records in one list. The archiveID text is no valid
    // id, so the load succeeds only if that field is not read for this version.
    plant(file(), Json{{"version", 2},
                       {"records",
                        json::encode(std::vector<AIActionRecord>{
                            actionRecord(1, S::verified), actionRecord(2, S::commandFailed), actionRecord(3, S::outcomeUnknown),
                            actionRecord(4, S::rejected), actionRecord(5, S::expired), actionRecord(6, S::commandCompleted)})},
                       {"archiveID", "ignored in version 2"}});
    AIActionStore store(file());
    ASSERT_FALSE(store.blocked()) << store.lastError().value_or(QString()).toStdString();
    EXPECT_EQ(idsOf(store.activeRecords()), std::vector<int>{3});
    EXPECT_EQ(store.pageCount(), 1);
    EXPECT_EQ(idsOf(store.historyTail()), std::vector<int>{6});
    EXPECT_EQ(idsOf(store.recentHistory()), (std::vector<int>{1, 2, 4, 5, 6}));
    const Json written = json::parse(bytesOnDisk());
    EXPECT_EQ(written.at("version"), 3);
    EXPECT_EQ(written.at("pageCount"), 1);
    EXPECT_EQ(idsOf(json::decode<std::vector<AIActionRecord>>(written.at("historyTail"))), std::vector<int>{6});
    // A newly opened store reads the page, which proves that the page file is on disk and accepted
    // at start-up, not just held in the first store's memory.
    EXPECT_EQ(idsOf(AIActionStore(file()).loadHistoryPage(0)), (std::vector<int>{1, 2, 4, 5}));
}

TEST_F(AIActionStoreTest, BadFilesBlockAtStartUpAndStayAsTheyWere)
{
    const QUuid archive = makeUuid();
    std::vector<AIActionRecord> tooMany;
    // All 257 are outcomeUnknown, so start-up repair cannot move any of them to the history and
    // the active list is one over its limit of 256.
    for (int n = 1; n <= 257; ++n)
        tooMany.push_back(actionRecord(n, S::outcomeUnknown));
    // One planted start-up: the label shown on failure, the main document, and the page files to
    // put beside it as pairs of page number and records.
    struct Case {
        const char* what;
        Json document;
        std::vector<std::pair<int, std::vector<AIActionRecord>>> pages;
    };
    // Apart from the defect named in its label, a case should be valid, so that the block has one
    // cause. The last one is dumped as a quoted string, which parses as JSON but has no object at
    // the top.
    const std::vector<Case> cases{
        {"tail of four", envelope3({}, archive, 0, {actionRecord(1, S::verified), actionRecord(2, S::verified),
                                                    actionRecord(3, S::verified), actionRecord(4, S::verified)}),
         {}},
        {"settled active record", envelope3({actionRecord(1, S::verified)}, archive, 0, {}), {}},
        {"unsettled tail record", envelope3({}, archive, 0, {actionRecord(1, S::outcomeUnknown)}), {}},
        {"same id active and on a page",
         envelope3({actionRecord(1, S::outcomeUnknown)}, archive, 1, {}),
         {{0, {actionRecord(1, S::verified), actionRecord(2, S::verified), actionRecord(3, S::verified),
               actionRecord(4, S::verified)}}}},
        {"page missing", envelope3({}, archive, 1, {}), {}},
        {"page of three",
         envelope3({}, archive, 1, {}),
         {{0, {actionRecord(1, S::verified), actionRecord(2, S::verified), actionRecord(3, S::verified)}}}},
        {"version 4", Json{{"version", 4}, {"records", Json::array()}}, {}},
        {"version 3 without archive fields", Json{{"version", 3}, {"records", Json::array()}}, {}},
        {"negative page count", envelope3({}, archive, -1, {}), {}},
        {"257 records", Json{{"version", 2}, {"records", json::encode(tooMany)}}, {}},
        {"duplicate active ids",
         Json{{"version", 2},
              {"records", json::encode(std::vector<AIActionRecord>{actionRecord(1, S::outcomeUnknown),
                                                                   actionRecord(1, S::outcomeUnknown)})}},
         {}},
        {"unknown state",
         Json{{"version", 2}, {"records", Json::array({Json{{"proposal", json::encode(test::commandProposal(1))},
                                                            {"state", "Verified"}}})}},
         {}},
        {"not JSON", Json("just a string"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one archive id, so page names repeat. Without clearing the folder, the
        // page planted for the duplicate id case would still be there for the case that needs it
        // missing.
        QDir(folder()).removeRecursively();
        plant(file(), c.document);
        for (const auto& [page, records] : c.pages)
            plantPage(archive, page, records);
        const QByteArray before = bytesOnDisk();
        AIActionStore store(file());
        EXPECT_TRUE(store.blocked());
        // Fatal because the next checks dereference the message.
        ASSERT_TRUE(store.lastError());
        EXPECT_TRUE(store.lastError()->startsWith(QStringLiteral("操作记录读取失败，原文件已保留："))) 
            << store.lastError()->toStdString();
        EXPECT_EQ(bytesOnDisk(), before);
        // Nothing is written while blocked.
        EXPECT_EQ(scopeFailure([&] { add(store, {{99, S::proposed}}); }), AIDeviceScopeError::Case::revoked);
        EXPECT_EQ(bytesOnDisk(), before);
    }
}

TEST_F(AIActionStoreTest, FileReplacedBehindTheStoreIsNeverOverwritten)
{
    AIActionStore store(file());
    int blockedCalls = 0;
    store.setOnBlocked([&] { ++blockedCalls; });
    add(store, {{1, S::proposed}});
    // This is a copy, so it keeps the state from before the failed commit even though the store's
    // own list is edited and rolled back.
    const auto activeBefore = store.activeRecords();

    // Someone else writes the file.
    plant(file(), Json{{"version", 3}, {"records", Json::array()}, {"note", "edited by hand"}});
    const QByteArray foreign = bytesOnDisk();
    // The store notices the foreign content while saving, before replacing the file. This first
    // failure reports invalidSelection, blocks the store and calls the blocked callback.
    EXPECT_EQ(scopeFailure([&] { add(store, {{2, S::proposed}}); }), AIDeviceScopeError::Case::invalidSelection);
    EXPECT_TRUE(store.blocked());
    EXPECT_EQ(store.lastError(), QStringLiteral("操作记录保存失败，执行已阻止：设备范围已失效或设备不可用，请重新选择并确认。"));
    EXPECT_EQ(blockedCalls, 1);
    EXPECT_EQ(bytesOnDisk(), foreign);
    // The change that did not reach the file is undone in memory.
    EXPECT_EQ(store.activeRecords(), activeBefore);

    // Later changes fail too; clearing the message does not unblock.
    store.clearLastError();
    // Once blocked, a commit is refused with revoked instead of invalidSelection. The callback
    // count stays at 1 because it reports the change to blocked, not each refused commit.
    EXPECT_EQ(scopeFailure([&] { add(store, {{3, S::proposed}}); }), AIDeviceScopeError::Case::revoked);
    EXPECT_TRUE(store.blocked());
    EXPECT_EQ(bytesOnDisk(), foreign);
    EXPECT_EQ(blockedCalls, 1);
}

TEST_F(AIActionStoreTest, RemovedFileOrSymlinkSwapBlocksTheNextSave)
{
    const QString outside = root_.path() + QStringLiteral("/outside.json");
    {
        QFile f(outside);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("outside");
    }
    // Each pass starts from an empty folder with a new store, since the one from the previous pass
    // stays blocked.
    for (const bool swapForLink : {false, true}) {
        SCOPED_TRACE(swapForLink ? "swapped for a link" : "removed");
        QDir(folder()).removeRecursively();
        AIActionStore store(file());
        add(store, {{1, S::proposed}});
        ASSERT_TRUE(QFile::remove(file()));
        if (swapForLink) {
            ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(file()).constData()), 0);
        }
        EXPECT_TRUE(scopeFailure([&] { add(store, {{2, S::proposed}}); }).has_value());
        EXPECT_TRUE(store.blocked());
        // The save must not write through the link; the target outside the folder keeps its bytes.
        EXPECT_EQ(bytesOf(outside), QByteArray("outside"));
        EXPECT_EQ(QFileInfo(file()).isSymLink(), swapForLink);
        // The existence check follows links, so it is true for the link with its existing target.
        // In the removed case it must be false: the store may not quietly create the file again.
        EXPECT_EQ(QFileInfo::exists(file()), swapForLink);
    }
}

TEST_F(AIActionStoreTest, HistoryListingPagesNewestFirst)
{
    AIActionStore store(file());
    // One commit per record fills the pages as 1 to 4, 5 to 8 and 9 to 12, leaving 13 and 14 in
    // the tail.
    for (int n = 1; n <= 14; ++n)
        add(store, {{n, S::rejected}});
    ASSERT_EQ(store.pageCount(), 3);
    ASSERT_EQ(idsOf(store.historyTail()), (std::vector<int>{13, 14}));

    // The offset counts from the newest record across tail and pages. Skipping 14, 13 and 12
    // starts at 11, so the result takes 11, 10 and 9 from page 2 and then 8 and 7 from page 1.
    EXPECT_EQ(idsOf(store.loadHistory(3, 5)), (std::vector<int>{11, 10, 9, 8, 7}));
    EXPECT_EQ(idsOf(store.loadHistory(0, 3)), (std::vector<int>{14, 13, 12}));
    EXPECT_EQ(idsOf(store.loadHistory(12, 256)), (std::vector<int>{2, 1}));
    // An offset equal to the total of 14, or beyond it, is a normal end of the list and gives an
    // empty result instead of an error.
    EXPECT_TRUE(store.loadHistory(14, 5).empty());
    EXPECT_TRUE(store.loadHistory(1000, 5).empty());

    // Limits run from 1 to 256 and offsets start at 0. A bad argument is the caller's mistake and
    // says nothing about the files, so it must not block the store.
    for (const auto& [offset, limit] : std::vector<std::pair<qint64, qint64>>{{0, 0}, {0, 257}, {-1, 5}}) {
        EXPECT_EQ(scopeFailure([&] { store.loadHistory(offset, limit); }), AIDeviceScopeError::Case::invalidCursor);
        EXPECT_FALSE(store.blocked());
    }

    // A page that goes missing later blocks with the history message.
    ASSERT_TRUE(QFile::remove(store.historyPageURL(1)));
    EXPECT_EQ(scopeFailure([&] { store.loadHistory(3, 5); }), AIDeviceScopeError::Case::invalidSelection);
    EXPECT_TRUE(store.blocked());
    EXPECT_TRUE(store.lastError()->startsWith(QStringLiteral("操作历史读取失败，原文件已保留：")));
}

TEST_F(AIActionStoreTest, EnglishMessageUsesColonAndSpace)
{
    setAppLanguage(QStringLiteral("en"));
    AIActionStore store(file());
    add(store, {{1, S::proposed}});
    ASSERT_TRUE(QFile::remove(file()));
    EXPECT_THROW(add(store, {{2, S::proposed}}), AIDeviceScopeError);
    // The language is shared by the whole process, so it is set back before the text is checked.
    // The message stays English because it was made when the save failed.
    setAppLanguage(QStringLiteral("zh-Hans"));
    ASSERT_TRUE(store.lastError());
    EXPECT_TRUE(store.lastError()->startsWith(
        QStringLiteral("The action records could not be saved; running actions is blocked: ")))
        << store.lastError()->toStdString();
}

TEST_F(AIActionStoreTest, FilesAreBoundedAtEightMiB)
{
    // The shared reader takes exactly 8 MiB and refuses one byte more.
    const QString big = folder() + QStringLiteral("/big.json");
    QDir().mkpath(folder());
    for (const qint64 size : {kAIOpsFileLimit, kAIOpsFileLimit + 1}) {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(size, ' '));
        // Closing flushes the buffered bytes; otherwise the reader could see a shorter file than
        // intended.
        f.close();
        // At the limit the read returns and the size check inside the lambda runs. One byte more
        // throws before that check, so only the error case is compared.
        const auto failure = scopeFailure([&] { EXPECT_EQ(readBoundedFile(big)->size(), size); });
        EXPECT_EQ(failure, size == kAIOpsFileLimit ? std::nullopt
                                                   : std::optional(AIDeviceScopeError::Case::invalidSelection));
    }
    // Writing has the same bound as reading, so the program cannot save a file that it would later
    // refuse to load. The refusal leaves no target file behind.
    EXPECT_EQ(scopeFailure([&] { writeFileAtomically(QByteArray(kAIOpsFileLimit + 1, ' '), file()); }),
              AIDeviceScopeError::Case::invalidSelection);
    EXPECT_FALSE(QFileInfo::exists(file()));

    // An actions file over the bound blocks the store and is kept.
    ASSERT_TRUE(QFile::rename(big, file()));
    AIActionStore store(file());
    EXPECT_TRUE(store.blocked());
    EXPECT_EQ(QFileInfo(file()).size(), kAIOpsFileLimit + 1);
}

TEST_F(AIActionStoreTest, StartUpOnAWorkerIsAdoptedOnTheMainThread)
{
    {
        // The seed store is gone before the next one opens the file, leaving one proposal for
        // start-up to expire and one unknown outcome for it to keep.
        AIActionStore seed(file());
        add(seed, {{1, S::proposed}, {2, S::outcomeUnknown}});
    }
    // A store built with the Loading tag has read nothing yet. Until it is ready, commits and
    // history reads fail with unavailableTarget, which is temporary and does not count as blocked.
    AIActionStore store(AIActionStore::Loading{}, file());
    EXPECT_FALSE(store.ready());
    EXPECT_EQ(scopeFailure([&] { add(store, {{3, S::proposed}}); }), AIDeviceScopeError::Case::unavailableTarget);
    EXPECT_EQ(scopeFailure([&] { store.loadHistory(0, 10); }), AIDeviceScopeError::Case::unavailableTarget);
    EXPECT_FALSE(store.blocked());

    bool readyCalled = false;
    store.loadInBackground([&] { readyCalled = true; });
    ASSERT_TRUE(test::waitUntil([&] { return readyCalled; }));
    ASSERT_TRUE(store.ready());
    // The state taken over from the worker is already repaired: 1 has expired into the history and
    // 2 is still active.
    EXPECT_EQ(idsOf(store.activeRecords()), std::vector<int>{2});
    EXPECT_EQ(idsOf(store.recentHistory()), std::vector<int>{1});
    add(store, {{3, S::proposed}});
    EXPECT_EQ(idsOf(store.activeRecords()), (std::vector<int>{2, 3}));

}

TEST_F(AIActionStoreTest, AStoreGoneBeforeItsStartUpReportsDropsTheResult)
{
    {
        AIActionStore seed(file());
        add(seed, {{1, S::proposed}});
    }
    QThreadPool* pool = workerPool();
    // Destroyed while the start-up has not run yet (every worker is taken
    // until the store is gone), and destroyed after it ran but before its
    // result reached the owner's thread.
    for (const bool startUpEndsFirst : {false, true}) {
        SCOPED_TRACE(startUpEndsFirst);
        // The gate holds the workers of the pool, which makes the order of start-up and
        // destruction certain instead of a matter of timing.
        test::WorkerGate gate(pool);
        if (startUpEndsFirst)
            gate.openAndWait();
        auto store = std::make_unique<AIActionStore>(AIActionStore::Loading{}, file());
        store->loadInBackground([] { ADD_FAILURE() << "adopted after destruction"; });
        if (startUpEndsFirst) {
            // Start-up has finished on the worker at this point, but this thread has not handled
            // events since, so the result is still waiting when the store is destroyed.
            ASSERT_TRUE(pool->waitForDone(60000));
        }
        store.reset();
        // In the first pass this lets the queued start-up run with its store already gone. In the
        // second pass the gate is open already, so opening it again has to be harmless.
        gate.openAndWait();
        ASSERT_TRUE(pool->waitForDone(60000));
        // Handles whatever was queued for this thread. A result still addressed to the destroyed
        // store would call the callback here and fail the test.
        test::processPendingEvents();
    }
    // A start-up that ended unheard left the file whole: the one record is
    // there, expired by the repair.
    AIActionStore again(file());
    EXPECT_FALSE(again.blocked());
    // Adding both lists checks that the record was neither lost nor duplicated.
    EXPECT_EQ(idsOf(again.activeRecords()).size() + idsOf(again.recentHistory()).size(), 1u);
}

TEST_F(AIActionStoreTest, TheReadyCallbackMayDestroyTheStore)
{
    auto store = std::make_unique<AIActionStore>(AIActionStore::Loading{}, file());
    bool called = false;
    // The callback destroys the store that is calling it, so loadInBackground must not touch any
    // member after the callback returns. Readiness has to be set before the call, as the first
    // check shows.
    store->loadInBackground([&] {
        EXPECT_TRUE(store->ready());
        called = true;
        store.reset();
    });
    ASSERT_TRUE(test::waitUntil([&] { return called; }, 60000));
    EXPECT_EQ(store, nullptr);
    // Handles events left over from the load, so that late access to the destroyed store would
    // surface in this test and not in a later one.
    test::processPendingEvents();
}

TEST_F(AIActionStoreTest, NeverWritesMoreActiveRecordsThanALoadAccepts)
{
    AIActionStore store(file());
    // Fills the active list to exactly 256 in one commit; outcomeUnknown keeps the records from
    // settling.
    store.commit([](std::vector<AIActionRecord>& active) {
        for (int n = 1; n <= 256; ++n)
            active.push_back(actionRecord(n, S::outcomeUnknown));
    });
    const QByteArray full = bytesOnDisk();
    // Reaching the limit is an ordinary refusal with its own error type. The new record is taken
    // back out of memory, the file is not written, and the store remains usable, as the next
    // commit shows.
    EXPECT_THROW(add(store, {{257, S::proposed}}), AIActionRepositoryError);
    EXPECT_FALSE(store.blocked());
    EXPECT_EQ(store.activeRecords().size(), 256u);
    EXPECT_EQ(bytesOnDisk(), full);
    // Settled records do not count: one settling and one new in one change.
    store.commit([](std::vector<AIActionRecord>& active) {
        // The list holds 257 records when the callback returns. The limit is applied after the
        // settled one has left, so 257 - 1 = 256 is accepted.
        active.front().state = S::verified;
        active.push_back(actionRecord(257, S::proposed));
    });
    EXPECT_EQ(store.activeRecords().size(), 256u);
    EXPECT_FALSE(AIActionStore(file()).blocked());
}

TEST(AIOpsFiles, BaseFolderIsTheDataFolderOrAFreshBaselineFolder)
{
    // The variable belongs to the whole process, so its value is kept and put back. A null value
    // means it was not set, which differs from being set to empty text.
    const QByteArray saved = qgetenv("TARNWICK_RC_BASELINE");
    qunsetenv("TARNWICK_RC_BASELINE");
    EXPECT_EQ(AIActionStore::defaultFileURL(), AppPaths::dataDirectory() + QStringLiteral("/ai-operations-v2/actions.json"));
    qputenv("TARNWICK_RC_BASELINE", "1");
    // With the variable set, each call yields a new folder below the temporary directory, so two
    // runs never share records. The result includes the relative path passed in.
    const QString first = aiOperationsBaseDirectory(QStringLiteral("ai-operations-v2/actions.json"));
    const QString second = aiOperationsBaseDirectory(QStringLiteral("ai-operations-v2/actions.json"));
    if (saved.isNull())
        qunsetenv("TARNWICK_RC_BASELINE");
    else
        qputenv("TARNWICK_RC_BASELINE", saved);
    EXPECT_NE(first, second);
    for (const QString& path : {first, second}) {
        EXPECT_TRUE(path.startsWith(QDir::tempPath() + QStringLiteral("/tarnwick-ai-baseline-"))) << path.toStdString();
        EXPECT_TRUE(path.endsWith(QStringLiteral("/ai-operations-v2/actions.json")));
    }
}

TEST(AIActionRepositoryError, CapacityMessage)
{
    // The message states the limit of 256, so it has to change together with the limit that the
    // store enforces.
    EXPECT_EQ(AIActionRepositoryError().userMessage(),
              QStringLiteral("活动操作已达到256条上限。请处理待批准操作或只读复核结果未知的操作后重试；历史记录不占此上限。"));
}

} // namespace
} // namespace tw
