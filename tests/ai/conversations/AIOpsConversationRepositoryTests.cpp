/*
 * Runs the conversation history repository against real files below a temporary folder, checking
 * what it writes, refuses and leaves alone. Histories reach the disk either through save(), which
 * sanitizes, archives and returns the list as stored, or as raw bytes from envelope() and
 * writeBytes(), which can hold contents that save() refuses. A refused file leaves the repository
 * object blocked, while a refused list does not, so tests open a fresh repository() to see the
 * disk apart from an object's memory. The kill test runs this program again as a writer process,
 * and the last test compares decodeHistory() with a whole parse.
 */
#include "ai/conversations/AIOpsConversationRepository.h"

#include "ai/conversations/ConversationTestSupport.h"
#include "ai/history/AIOpsTaskArchiveRepository.h"
#include "ai/storage/AIOpsFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw {
namespace {

using test::conversationTask;
using test::conversationUuid;
using test::sampleConversation;
using test::scopeFailureOf;
using Case = AIDeviceScopeError::Case;

// A file that cannot be opened gives the same empty array as an empty file, so comparing two
// results does not tell a missing file from an empty one.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ASSERT returns from this helper alone: the test is marked failed, but its body goes on after
// the call.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    // The history folder does not exist until a first save or a planted file needs it, and opening
    // the file for writing would not create it.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// lstat does not follow a symbolic link, so a link reports its own mode. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so a comparison with 0700 also fails if one
// of those is set.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    return st.st_mode & 07777;
}

// Numbers run from first to first + count - 1, so conversations(8, 20) gives the samples 20 to 27.
// Ranges that do not overlap give histories that can be told apart.
std::vector<AIOpsConversationSession> conversations(int count, int first = 1)
{
    std::vector<AIOpsConversationSession> out;
    for (int n = first; n < first + count; ++n)
        out.push_back(sampleConversation(n));
    return out;
}

// Encodes a history without the checks of save(), which is how the tests get wrong versions,
// repeated ids and oversized files onto the disk.
QByteArray envelope(qint64 version, const std::vector<AIOpsConversationSession>& sessions)
{
    return json::serialize(Json{{"version", version}, {"sessions", json::encode(sessions)}});
}

class AIOpsConversationRepositoryTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs with an empty root
    // path.
    void SetUp() override { ASSERT_TRUE(root_.isValid()); }

    // Lies one level below the temporary root and is not created by the fixture, so the first save
    // has to make it.
    QString folder() const { return root_.path() + QStringLiteral("/ai-operations-v2"); }
    QString file() const { return folder() + QStringLiteral("/history.json"); }
    // Each call builds a new object on the same path. Blocking is state of the object, so a test
    // that needs the blocked one must keep it rather than call this again.
    std::unique_ptr<AIOpsConversationRepository> repository() const
    {
        return std::make_unique<AIOpsConversationRepository>(file());
    }

    // gtest builds a new fixture for each test, so each has its own root; the destructor removes
    // it with its contents.
    QTemporaryDir root_;
};

TEST_F(AIOpsConversationRepositoryTest, FirstSaveCreatesPrivateFolderAndFile)
{
    auto repo = repository();
    // A missing file reads as an empty history and not as an error, and reading it must not create
    // the folder as a side effect.
    EXPECT_TRUE(repo->load().empty());
    EXPECT_FALSE(QFileInfo::exists(folder()));
    EXPECT_EQ(repo->taskArchive()->directory(), folder() + QStringLiteral("/history-task-audit-v1"));

    auto sessions = conversations(2);
    // Both values change on the way to the disk: reasoning is dropped, and the key-shaped text is
    // replaced although the redactor was given no known secrets. The list returned by save(), not
    // the one passed in, is therefore what the file and later loads are compared with.
    sessions[0].messages[1].reasoning = QStringLiteral("thinking");
    sessions[1].draft = QStringLiteral("key sk-ABCDEFGHIJKLMNOPQRSTUV");
    const auto written = repo->save(sessions, AIDataRedactor());
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(written[0].messages[1].reasoning, QString());
    EXPECT_EQ(written[1].draft, QStringLiteral("key [REDACTED]"));
    EXPECT_EQ(fileBytes(file()), AIOpsConversationRepository::encodeHistory(written));
    EXPECT_TRUE(fileBytes(file()).startsWith("{\"sessions\":[") || fileBytes(file()).contains("\"version\":2"));

    EXPECT_EQ(repository()->load(), written) << "a new repository reads what was written";
    EXPECT_FALSE(repo->blocked());
}

TEST_F(AIOpsConversationRepositoryTest, SizeBoundOfTheFile)
{
    // A valid history padded (inside a draft) to exactly the bound.
    auto sessions = conversations(1);
    // The size before padding. Each 'p' is a single byte in UTF-8 and needs no JSON escape, so
    // adding kAIOpsFileLimit - base of them lands exactly on the limit.
    const qint64 base = envelope(2, sessions).size();
    sessions[0].draft += QString(int(kAIOpsFileLimit - base), u'p');
    const QByteArray exact = envelope(2, sessions);
    ASSERT_EQ(exact.size(), kAIOpsFileLimit);
    writeBytes(file(), exact);
    EXPECT_EQ(repository()->load(), sessions);

    // One more byte crosses the bound. The load is refused and blocks the repository, so the save
    // after it is refused too and the oversized file keeps its bytes.
    sessions[0].draft += u'p';
    const QByteArray over = envelope(2, sessions);
    writeBytes(file(), over);
    auto repo = repository();
    EXPECT_EQ(scopeFailureOf([&] { repo->load(); }), Case::invalidSelection);
    EXPECT_TRUE(repo->blocked());
    EXPECT_EQ(scopeFailureOf([&] { repo->save(conversations(1), AIDataRedactor()); }), Case::invalidSelection);
    EXPECT_EQ(fileBytes(file()), over);
}

TEST_F(AIOpsConversationRepositoryTest, RefusedFilesBlockAndStayUntouched)
{
    // The file behind the two link cases. It lies outside the history folder, so its bytes show
    // whether a save wrote through the link.
    const QString target = root_.path() + QStringLiteral("/elsewhere.json");
    const QByteArray valid = envelope(2, conversations(1));
    auto duplicate = conversations(2);
    duplicate[1].id = duplicate[0].id;
    // The first conversation holds a task made for the second one, so the owner named in the task
    // and the conversation around it disagree.
    auto foreignTask = conversations(2);
    foreignTask[0].tasks = std::vector<AIOpsTask>{conversationTask(1, foreignTask[1].id, AIOpsTaskStatus::verified)};
    // Here each task names the conversation it sits in; what is wrong is the one task id appearing
    // in both.
    auto twiceTask = conversations(2);
    twiceTask[0].tasks = std::vector<AIOpsTask>{conversationTask(1, twiceTask[0].id, AIOpsTaskStatus::verified)};
    twiceTask[1].tasks = std::vector<AIOpsTask>{conversationTask(1, twiceTask[1].id, AIOpsTaskStatus::verified)};

    // A bad state of the history path: make() builds it, and failure names the scope error that
    // load() must throw. An empty failure means that a DecodingError is expected instead.
    struct Plant {
        const char* name;
        std::function<void()> make;
        std::optional<Case> failure; // none: another error (the decoder's)
    };
    // The lambdas capture by reference and run later in the loop, so the histories and paths above
    // must stay alive and unchanged until then.
    const std::vector<Plant> plants{
        {"symbolic link", [&] { writeBytes(target, valid); ASSERT_TRUE(QFile::link(target, file())); },
         Case::invalidSelection},
        {"second hard link",
         [&] {
             // After link() both names lead to the same file. The history path is then an ordinary
             // file by type, unlike the symbolic link above, yet a write in place would still
             // change the target.
             writeBytes(target, valid);
             ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(file()).constData()), 0);
         },
         Case::invalidSelection},
        {"version 1", [&] { writeBytes(file(), envelope(1, conversations(1))); }, Case::invalidSelection},
        {"version 3", [&] { writeBytes(file(), envelope(3, conversations(1))); }, Case::invalidSelection},
        {"65 sessions", [&] { writeBytes(file(), envelope(2, conversations(65))); }, Case::invalidSelection},
        {"repeated session id", [&] { writeBytes(file(), envelope(2, duplicate)); }, Case::invalidSelection},
        {"task of another conversation", [&] { writeBytes(file(), envelope(2, foreignTask)); },
         Case::invalidSelection},
        {"task id in two conversations", [&] { writeBytes(file(), envelope(2, twiceTask)); }, Case::invalidSelection},
        {"not JSON", [&] { writeBytes(file(), "{\"version\":2,"); }, std::nullopt},
        {"session without draft",
         [&] {
             // Still well-formed JSON; the session lacks a field, so the failure comes from
             // decoding the session and not from parsing the text.
             Json document = json::parse(valid);
             document["sessions"][0].erase("draft");
             writeBytes(file(), json::serialize(document));
         },
         std::nullopt},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.name);
        // Removing a symbolic link removes the link and not its target. Both names must be free,
        // since creating a link fails on an existing name, and the folder must exist because the
        // link calls do not create it.
        QFile::remove(file());
        QFile::remove(target);
        QDir().mkpath(folder());
        plant.make();
        // Read through the link in the symbolic link case, so a change to either the link or the
        // file behind it would show.
        const QByteArray before = fileBytes(file());
        auto repo = repository();
        if (plant.failure)
            EXPECT_EQ(scopeFailureOf([&] { repo->load(); }), plant.failure);
        else
            EXPECT_THROW(repo->load(), DecodingError);
        EXPECT_TRUE(repo->blocked());
        // The second attempt shows that a refused save does not clear the block.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ(scopeFailureOf([&] { repo->save(conversations(1), AIDataRedactor()); }),
                      Case::invalidSelection);
        EXPECT_EQ(fileBytes(file()), before);
        // True in the two link cases only, as the target is removed before each plant.
        if (QFileInfo::exists(target)) {
            EXPECT_EQ(fileBytes(target), valid);
        }
    }
}

TEST_F(AIOpsConversationRepositoryTest, SaveChecksItsListBeforeTouchingTheFile)
{
    auto repo = repository();
    const auto first = repo->save(conversations(2), AIDataRedactor());
    // Taken after a good save, so that a refused list can be seen to leave the earlier history in
    // place.
    const QByteArray before = fileBytes(file());

    EXPECT_EQ(scopeFailureOf([&] { repo->save(conversations(65), AIDataRedactor()); }), Case::invalidSelection);
    auto foreign = conversations(2);
    foreign[0].tasks = std::vector<AIOpsTask>{conversationTask(1, foreign[1].id, AIOpsTaskStatus::verified)};
    EXPECT_EQ(scopeFailureOf([&] { repo->save(foreign, AIDataRedactor()); }), Case::invalidSelection);
    EXPECT_EQ(fileBytes(file()), before);
    EXPECT_FALSE(repo->blocked()) << "a refused list does not block";
    // Saving a list that save() itself returned gives the same list again, so sanitizing it a
    // second time changes nothing.
    EXPECT_EQ(repo->save(first, AIDataRedactor()), first);

    // The file changed under the repository into something it refuses: the
    // save's own check blocks it.
    writeBytes(file(), envelope(3, first));
    EXPECT_EQ(scopeFailureOf([&] { repo->save(first, AIDataRedactor()); }), Case::invalidSelection);
    EXPECT_TRUE(repo->blocked());
    // The refused save must not replace the version 3 file, even though the list it was given is a
    // good one.
    EXPECT_EQ(fileBytes(file()), envelope(3, first));
}

// Sixteen finished tasks stay with a conversation. Of the 18 here, numbers 0 and 1 move to the
// archive, so the kept list starts at tasks[2] and the manifest counts 2.
TEST_F(AIOpsConversationRepositoryTest, SaveArchivesOldFinishedTasks)
{
    auto sessions = conversations(1);
    std::vector<AIOpsTask> tasks;
    for (int n = 0; n < 18; ++n)
        tasks.push_back(conversationTask(n, sessions[0].id, AIOpsTaskStatus::verified));
    sessions[0].tasks = tasks;
    auto repo = repository();
    const auto written = repo->save(sessions, AIDataRedactor());
    ASSERT_EQ(written[0].tasks->size(), 16u);
    EXPECT_EQ(written[0].tasks->front().id, tasks[2].id);
    EXPECT_EQ(repo->taskArchive()->manifest(sessions[0].id).total(), 2);

    // A new repository verifies the archive once and pages through memory
    // then archive, newest first.
    auto reopened = repository();
    ASSERT_EQ(reopened->load(), written);
    const auto page = reopened->archivedTasks(sessions[0].id, 0, 20);
    // The page holds fewer than the 20 asked for, as only 18 exist. Indexes 0 to 15 are tasks 17
    // down to 2 from memory; 16 and 17 are the archived tasks 1 and 0.
    ASSERT_EQ(page.size(), 18u);
    EXPECT_EQ(page.front().id, tasks[17].id);
    EXPECT_EQ(page[16].id, tasks[1].id);
    EXPECT_EQ(page[17].id, tasks[0].id);
}

TEST_F(AIOpsConversationRepositoryTest, PagingOfArchivedTasks)
{
    auto repo = repository();
    const QUuid session = conversationUuid(1);
    // Limits of 0 and 129 and a negative offset are refused as cursor errors, not cut to a usable
    // value.
    for (const auto& [offset, limit] : std::vector<std::pair<qint64, qint64>>{{0, 0}, {0, 129}, {-1, 10}})
        EXPECT_EQ(scopeFailureOf([&] { repo->archivedTasks(session, offset, limit, std::vector<AIOpsTask>{}); }),
                  Case::invalidCursor);

    // Archived, oldest first: 10..15; 12 is also still in memory.
    for (int n = 10; n < 16; ++n)
        repo->taskArchive()->archive(conversationTask(n, session, AIOpsTaskStatus::verified));
    // Position in this list counts as age, not the task number: the last entry, 3, is the newest.
    const std::vector<AIOpsTask> memory{conversationTask(1, session, AIOpsTaskStatus::investigating),
                                        conversationTask(12, session, AIOpsTaskStatus::verified),
                                        conversationTask(3, session, AIOpsTaskStatus::executing)};
    // Offset 5 skips the 3 in memory and the 2 newest archived tasks not in
    // memory (15, 14); 13 follows, 12 is skipped as held in memory.
    const auto page = repo->archivedTasks(session, 5, 10, memory);
    // Without an offset the full order is 3, 12, 1, 15, 14, 13, 11, 10. Dropping five leaves 13,
    // 11, 10, fewer than the limit of 10.
    std::vector<QUuid> ids;
    for (const auto& task : page)
        ids.push_back(task.id);
    EXPECT_EQ(ids, (std::vector<QUuid>{conversationTask(13, session, AIOpsTaskStatus::verified).id,
                                       conversationTask(11, session, AIOpsTaskStatus::verified).id,
                                       conversationTask(10, session, AIOpsTaskStatus::verified).id}));

    // A page that ends within the tasks in memory: the list is read from its end, giving 3 and
    // then 12.
    const auto first = repo->archivedTasks(session, 0, 2, memory);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].id, memory[2].id);
    EXPECT_EQ(first[1].id, memory[1].id);
}

TEST_F(AIOpsConversationRepositoryTest, BaselineRepositoriesUseSeparateFolders)
{
    // The environment belongs to the whole process, so the old value is kept for later tests. A
    // null array means the variable was unset and must be removed again, not set to an empty
    // value.
    const QByteArray saved = qgetenv("TARNWICK_RC_BASELINE");
    qputenv("TARNWICK_RC_BASELINE", "1");
    // Both objects are built while the variable is set, and still must not share a folder.
    const AIOpsConversationRepository first;
    const AIOpsConversationRepository second;
    // EXPECT rather than ASSERT matters here: a fatal failure would return before the variable is
    // restored.
    EXPECT_NE(QFileInfo(first.filePath()).path(), QFileInfo(second.filePath()).path());
    EXPECT_TRUE(first.filePath().endsWith(QStringLiteral("/ai-operations-v2/history.json")));
    if (saved.isNull())
        qunsetenv("TARNWICK_RC_BASELINE");
    else
        qputenv("TARNWICK_RC_BASELINE", saved);
}

TEST_F(AIOpsConversationRepositoryTest, LeftoverTemporaryFileDoesNotDisturbLaterSaves)
{
    auto repo = repository();
    repo->save(conversations(1), AIDataRedactor());
    // Stands for what a save that died midway could leave beside the history. A later save must
    // work next to it and neither reuse nor delete it.
    const QString leftover = folder() + QStringLiteral("/.") + uuidText(makeUuid()) + QStringLiteral(".tmp");
    writeBytes(leftover, "partial");
    const auto written = repo->save(conversations(3), AIDataRedactor());
    EXPECT_EQ(repository()->load(), written);
    EXPECT_EQ(fileBytes(leftover), QByteArray("partial"));
}

// Eight conversations with 40000 characters each make a file of more than 320000 bytes, so a save
// takes longer and a kill is more likely to fall inside it. Message texts are not capped, so the
// size survives sanitizing.
std::vector<AIOpsConversationSession> killFixture(int first, const QString& fill)
{
    auto sessions = conversations(8, first);
    for (auto& session : sessions)
        session.messages[0].text = fill.repeated(40000);
    return sessions;
}

// The writer of the test below, run in a process of its own: saves the two
// histories in turn until it is killed.
TEST(AIOpsConversationKillWriter, SavesUntilKilled)
{
    // In an ordinary run the variable is unset and the test skips itself; without that check the
    // endless loop below would hang the whole test program.
    const QString path = qEnvironmentVariable("TW_CONVERSATION_WRITER_FILE");
    if (path.isEmpty())
        GTEST_SKIP() << "runs only as the writer of the killed-save test";
    const auto a = killFixture(1, QStringLiteral("a"));
    const auto b = killFixture(20, QStringLiteral("b"));
    AIOpsConversationRepository writer(path);
    // The parent waits for this word before it starts its delay. Output to a pipe is buffered, so
    // without the flush the word would stay in this process and the parent would time out.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // Starts with b at i = 0. The parent has already stored a, so the first finished save is
    // visible as a change.
    for (int i = 0;; ++i)
        writer.save(i % 2 ? a : b, AIDataRedactor());
}

// A child process saves two histories in turn, as fast as it can, and is
// killed at a random moment; the file must then hold one of the two, whole.
TEST_F(AIOpsConversationRepositoryTest, KilledSaveLeavesOldOrNewHistory)
{
    const auto a = killFixture(1, QStringLiteral("a"));
    const auto b = killFixture(20, QStringLiteral("b"));
    // Stores a before the first round, so a writer killed before any save is done still leaves a
    // history that the reader recognizes.
    const auto writtenA = repository()->save(a, AIDataRedactor());
    // The stored form of b is worked out with sanitize() and not with a save, which would put b
    // into the file and make the final check on sawB meaningless.
    auto probe = repository();
    std::vector<AIOpsConversationSession> writtenB;
    for (const auto& session : b)
        writtenB.push_back(probe->sanitize(session, AIDataRedactor()));

    // The fixed seed repeats the same delays, up to a quarter of a second, on each run; where in a
    // save the kill lands still depends on timing.
    std::mt19937 random(20260101);
    std::uniform_int_distribution<int> delayMicros(0, 250000);
    int sawA = 0;
    int sawB = 0;
    // Rounds share one folder, so each writer starts from whatever the kill before it left behind.
    for (int round = 0; round < 30; ++round) {
        QProcess writer;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TW_CONVERSATION_WRITER_FILE"), file());
        writer.setProcessEnvironment(environment);
        writer.setProcessChannelMode(QProcess::SeparateChannels);
        // Starts this same test program again, with the filter narrowed to the writer test.
        writer.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=AIOpsConversationKillWriter.SavesUntilKilled")});
        ASSERT_TRUE(writer.waitForStarted(10000));
        // Output without the word, such as the lines gtest prints first, is read and dropped. The
        // wait fails after 30 seconds without new output, or once the writer has ended.
        while (!writer.readAllStandardOutput().contains("ready"))
            ASSERT_TRUE(writer.waitForReadyRead(30000)) << "the writer did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        // A writer that had already ended on an error would make the round prove nothing. SIGKILL
        // cannot be caught, so the child gets no chance to finish or clean up.
        ASSERT_EQ(writer.state(), QProcess::Running) << writer.readAllStandardError().toStdString();
        ::kill(pid_t(writer.processId()), SIGKILL);
        // The file is read only after the writer is gone, and CrashExit confirms that the signal
        // ended it and not a normal return.
        ASSERT_TRUE(writer.waitForFinished(10000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);

        auto reader = repository();
        std::vector<AIOpsConversationSession> loaded;
        // A history cut off midway would fail to decode and throw here; the comparison after it
        // catches one that decodes but mixes the two.
        ASSERT_NO_THROW(loaded = reader->load()) << "round " << round;
        if (loaded == writtenA)
            ++sawA;
        else if (loaded == writtenB)
            ++sawB;
        else
            FAIL() << "round " << round << ": neither history";
    }
    RecordProperty("sawA", sawA);
    RecordProperty("sawB", sawB);
    // Only b proves that a writer completed a save, because a was in the file from the start. With
    // no b at all, the rounds would have passed without testing a replacement.
    EXPECT_GT(sawB, 0) << "the writer never finished a save before it was killed";
}

} // namespace
} // namespace tw

namespace tw {
namespace {

// The history is split into its sessions to read them side by side; every
// shape must read exactly as one whole parse would.
TEST(AIOpsConversationHistoryDecodingTest, SplitReadingMatchesAWholeParse)
{
    const auto sessions = conversations(5);
    const QByteArray list = json::serialize(json::encode(sessions));
    const QByteArray first = json::serialize(json::encode(sessions[0]));
    // The flag says whether a whole parse should accept the text; the loop checks that first, then
    // holds the split decoder to the same answer.
    struct Case {
        const char* name;
        QByteArray text;
        bool readable;
    };
    const std::vector<Case> cases{
        {"compact", envelope(2, sessions), true},
        {"spaced", "{ \"version\" : 2 ,\n \"sessions\" : [ " + first + " ,\n " + first + " ] }", true},
        {"escaped key", "{\"version\":2,\"sess\\u0069ons\":" + list + "}", true},
        {"sessions twice", "{\"sessions\":[1],\"version\":2,\"sessions\":" + list + "}", true},
        {"brackets in strings", envelope(2, [&] {
             // Brackets, commas, an escaped quote and a backslash inside a string must not be
             // taken for the end of a session or of the list.
             auto copy = sessions;
             for (auto& s : copy)
                 s.draft = QStringLiteral("]}{[\"\\,");
             return copy;
         }()),
         true},
        {"trailing comma", "{\"version\":2,\"sessions\":[" + first + "," + first + ", ]}", false},
        {"missing comma", "{\"version\":2,\"sessions\":[" + first + " " + first + "," + first + "," + first + "]}",
         false},
        {"cut short", envelope(2, sessions).chopped(3), false},
        {"trailing text", envelope(2, sessions) + "x", false},
        {"sessions not a list", "{\"version\":2,\"sessions\":{}}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when the whole parse or the decoding of a field throws, which is how an
        // unreadable text is recorded.
        std::optional<AIOpsConversationRepository::Envelope> whole;
        try {
            const Json document = json::parse(c.text);
            whole = AIOpsConversationRepository::Envelope{
                json::ObjectReader(document).required<qint64>("version"),
                json::ObjectReader(document).required<std::vector<AIOpsConversationSession>>("sessions")};
        } catch (const DecodingError&) {
        }
        EXPECT_EQ(whole.has_value(), c.readable) << "the case itself";
        if (c.readable) {
            // Both fields are compared, so a session lost, repeated or out of order in the split
            // reading would fail here.
            const auto split = AIOpsConversationRepository::decodeHistory(c.text);
            EXPECT_EQ(split.version, whole->version);
            EXPECT_EQ(split.sessions, whole->sessions);
        } else {
            EXPECT_THROW(AIOpsConversationRepository::decodeHistory(c.text), DecodingError);
        }
    }
}

} // namespace
} // namespace tw
