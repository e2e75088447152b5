// The agent session journal over real files in a private folder: creation,
// the checks and repairs of a session's file on load, turns and the
// notifications that become rows, trimming, cursors, and the journal's
// answers to a writer killed in the middle of its work.

#include "ai/agent/HarnessSessionJournal.h"
#include "ai/agent/HarnessJournalTestSupport.h"
#include "foundation/SecureFile.h"

#include "support/TestSupport.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw {
namespace {

using Kind = HarnessVisibleEventKind;
using test::cursorsOf;
using test::journalFileOf;
using test::linesOf;
using test::readWholeFile;
using test::storedRow;
using test::writeWholeFile;

const QUuid kSession(QStringLiteral("{6c1f3f0a-6f7e-4d0c-9a55-2b8f1e0c7d11}"));
const QUuid kOtherSession(QStringLiteral("{0e0f6d2b-1b7c-4f59-8d7e-3a9c5b1e2f33}"));

// A redactor that changes nothing, so that stored texts can be compared with what was sent.
QString identity(const QString& text)
{
    return text;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the set-id
// and sticky bits, so a comparison with 0700 also fails when one of those is set. If lstat fails,
// the zeroed struct gives mode 0 after the recorded failure.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 07777;
}

// Turns an expected journal error into a value to compare. Exceptions of other types pass through
// to the test. When nothing is thrown the failure is already recorded, so the kind returned at the
// end just satisfies the signature and can't make a test pass.
HarnessJournalError::Kind journalErrorOf(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const HarnessJournalError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no journal error";
    return HarnessJournalError::Kind::activeTurnExists;
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty folder
// that is removed when the object goes. Tests model a restart by making a second journal over the
// same folder.
class HarnessSessionJournalTest : public ::testing::Test {
protected:
    // Each call creates a separate journal that knows a session just from its file. The default of
    // 512 is the highest limit that create accepts, so trimming stays out of the way unless a test
    // asks for a small limit.
    std::shared_ptr<HarnessSessionJournal> journal(int limit = 512,
                                                   HarnessSessionJournal::Redact redact = identity) const
    {
        return HarnessSessionJournal::create(folder_.path(), std::move(redact), limit);
    }
    QString file(const QUuid& session = kSession) const { return journalFileOf(folder_.path(), session); }

    QTemporaryDir folder_;
};

TEST_F(HarnessSessionJournalTest, RetentionLimitIsFourToFiveHundredTwelveAndTheFolderIsPrivate)
{
    struct Case {
        int limit;
        bool accepted;
    };
    // Each bound is tested from both sides: 4 and 512 pass, 3 and 513 fail, and -1 covers a
    // negative number.
    for (const Case& c : {Case{3, false}, Case{4, true}, Case{512, true}, Case{513, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.limit);
        // The parent folder "nested" doesn't exist at first, so create has to make the whole path.
        // The limit is part of the name to give each case its own folder.
        const QString where = folder_.path() + QStringLiteral("/nested/journal-%1").arg(c.limit);
        if (c.accepted) {
            EXPECT_NO_THROW(HarnessSessionJournal::create(where, identity, c.limit));
            EXPECT_EQ(modeOf(where), 0700u);
        } else {
            EXPECT_EQ(journalErrorOf([&] { HarnessSessionJournal::create(where, identity, c.limit); }),
                      HarnessJournalError::Kind::invalidRetentionLimit);
            // The limit is checked before the disk is touched: a refused journal leaves no folder
            // behind.
            EXPECT_FALSE(QFileInfo::exists(where));
        }
    }
    // An existing folder open to others is made private like the other stores.
    const QString open = folder_.path() + QStringLiteral("/open");
    ASSERT_TRUE(QDir().mkpath(open));
    // The mode is set explicitly because the one mkpath gives depends on the umask of the process.
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0755), 0);
    // The part "x" doesn't exist, so the path has to be tidied as text before use: "open/./x/.."
    // becomes "open". The journal must then report that tidied path as its directory.
    HarnessSessionJournal::create(open + QStringLiteral("/./x/.."), identity, 4);
    EXPECT_EQ(modeOf(open), 0700u);
    EXPECT_EQ(HarnessSessionJournal::create(open + QStringLiteral("/./x/.."), identity, 4)->directory(), open);
}

TEST_F(HarnessSessionJournalTest, ASessionWithoutFileIsEmptyAndItsFileComesWithTheFirstRow)
{
    auto journal = this->journal();
    EXPECT_TRUE(journal->events(kSession).empty());
    // Reading must not create the file; a session that was merely looked at leaves no trace on
    // disk.
    EXPECT_FALSE(QFileInfo::exists(file()));

    const HarnessTurnHandle turn = journal->beginTurn(kSession);
    EXPECT_EQ(turn.tarnwickSessionID, kSession);
    EXPECT_EQ(parseUuid(turn.runtimeSessionID).has_value(), true);
    // Upper-casing changes nothing, which shows that the generated runtime ID is in upper case
    // already.
    EXPECT_EQ(turn.runtimeSessionID, turn.runtimeSessionID.toUpper());
    EXPECT_EQ(modeOf(file()), 0600u);
    const auto rows = journal->events(kSession);
    ASSERT_EQ(rows.size(), 1u);
    // The first cursor is 1, not 0. That leaves 0 free to mean "from the start" when events are
    // asked for after a cursor.
    EXPECT_EQ(rows[0], (HarnessVisibleEvent{1, turn.id, Kind::turnStarted, std::nullopt}));
    const QByteArray content = readWholeFile(file());
    EXPECT_TRUE(content.endsWith('\n'));
    EXPECT_EQ(content.count('\n'), 1);
    EXPECT_TRUE(content.contains(uuidText(kSession).toUtf8())) << "UUIDs are written upper case";
}

// Files that must fail the load as a whole and stay byte for byte as they were.
TEST_F(HarnessSessionJournalTest, AFileThatIsNoJournalFailsTheLoadAndIsLeftAlone)
{
    const auto row = [](std::uint64_t cursor) { return storedRow(kSession, cursor, Kind::turnStarted); };
    // Puts back the line feed that trimmed() takes off in the cases below, so an edited row is
    // still a complete line and fails for its edit alone.
    const auto line = [&](const QByteArray& json) -> QByteArray { return json + '\n'; };
    const QByteArray good = linesOf({row(1)});
    QByteArray longLine = encodeHarnessStoredEvent(storedRow(kSession, 2, Kind::assistantText, {}, QString(4000, u'x')));
    // The padding goes in right after the opening brace as an unknown key, which keeps the line
    // valid JSON. Its value alone is as long as the line limit, so the length is what makes the
    // row unacceptable.
    longLine.insert(1, "\"padding\":\"" + QByteArray(kHarnessJournalLineLimit, 'p') + "\",");
    struct Case {
        const char* name;
        QByteArray content;
        int limit = 512;
    };
    // Most cases take a loadable file and break one rule. A partial line with no complete row
    // before it counts as corrupt, whereas the same tail after complete rows is cut off. The last
    // two cases sit one row past the tolerance: a file may hold the limit plus one, so 4 allows
    // five rows and 5 allows six.
    const std::vector<Case> cases{
        {"one partial line without a line feed", good.chopped(1)},
        {"just a line feed", "\n"},
        {"an empty line between two rows", good + "\n" + linesOf({row(2)})},
        {"version 2", line(R"({"version":2,"sessionID":")" + uuidText(kSession).toUtf8() +
                           R"(","cursor":1,"turnID":"00000000-0000-4000-8000-0000000000aa","runtimeSessionID":"R","kind":"turnStarted"})")},
        {"another session's row", linesOf({storedRow(kOtherSession, 1, Kind::turnStarted)})},
        {"cursor 0", line(encodeHarnessStoredEvent(row(1)).replace("\"cursor\":1", "\"cursor\":0").trimmed())},
        {"cursor 2^64 - 1", line(encodeHarnessStoredEvent(row(1)).replace("\"cursor\":1", "\"cursor\":18446744073709551615").trimmed())},
        {"a kind outside the six", line(encodeHarnessStoredEvent(row(1)).replace("turnStarted", "turnPaused").trimmed())},
        {"a negative source sequence", linesOf({storedRow(kSession, 1, Kind::turnEnded, {}, {}, 4)}).replace("\"sourceSequence\":4", "\"sourceSequence\":-4")},
        {"a text of 4097 bytes", linesOf({storedRow(kSession, 1, Kind::assistantText, {}, QString(4096, u'a'))}).replace("\"text\":\"", "\"text\":\"a")},
        {"a cursor gap", linesOf({row(7), row(9)})},
        {"a repeated cursor", linesOf({row(7), row(7)})},
        {"a line over 32,768 bytes", good + line(longLine.trimmed())},
        {"not JSON", "{\"version\":1,\n"},
        {"six rows under a limit of four", linesOf({row(1), row(2), row(3), row(4), row(5), row(6)}), 4},
        {"seven rows under a limit of five", linesOf({row(1), row(2), row(3), row(4), row(5), row(6), row(7)}), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeWholeFile(file(), c.content);
        // A new journal for each case, so that nothing remembered from the previous content can
        // decide the result.
        auto journal = this->journal(c.limit);
        EXPECT_EQ(journalErrorOf([&] { journal->events(kSession); }), HarnessJournalError::Kind::corruptJournal);
        // A failed load must not leave the session looking empty. If it did, beginTurn would go on
        // to write a row into a file the journal can't read.
        EXPECT_EQ(journalErrorOf([&] { journal->beginTurn(kSession); }), HarnessJournalError::Kind::corruptJournal);
        EXPECT_EQ(readWholeFile(file()), c.content);
    }
}

TEST_F(HarnessSessionJournalTest, AFileOverTwentyMebibytesIsRefusedBeforeItIsRead)
{
    // Valid rows, then padding to one byte over the bound.
    QByteArray content = linesOf({storedRow(kSession, 1, Kind::turnEnded)});
    // The size comes to exactly the bound plus one, whatever the length of the first row. The
    // padding has no line feed, so by content alone it would pass for a torn last line after a
    // valid row and be cut off. The refusal and the unchanged size show that the size check comes
    // first.
    content.append(QByteArray(kHarnessJournalFileLimit + 1 - content.size(), 'x'));
    writeWholeFile(file(), content);
    EXPECT_EQ(journalErrorOf([&] { journal()->events(kSession); }), HarnessJournalError::Kind::corruptJournal);
    EXPECT_EQ(QFileInfo(file()).size(), kHarnessJournalFileLimit + 1);
}

TEST_F(HarnessSessionJournalTest, RowsThatFitLoadAndOptionalKeysMayBeNull)
{
    const QUuid turn = makeUuid();
    const auto row = [&](std::uint64_t cursor, Kind kind) { return storedRow(kSession, cursor, kind, turn); };
    // Cursors 7, 8, 9 under a limit of 4 (4 + 1 rows are accepted).
    writeWholeFile(file(), linesOf({row(7, Kind::turnStarted), row(8, Kind::runtimeRunning), row(9, Kind::turnEnded)}));
    // The first cursor in a file may be greater than 1, as it is after trimming; the rows just
    // have to follow each other without a gap.
    EXPECT_EQ(cursorsOf(journal(4)->events(kSession)), (std::vector<std::uint64_t>{7, 8, 9}));

    writeWholeFile(file(), linesOf({row(1, Kind::turnStarted), row(2, Kind::runtimeRunning), row(3, Kind::runtimeIdle),
                                    row(4, Kind::runtimeRunning), row(5, Kind::turnEnded)}));
    // The one row over the limit is accepted and also served: loading does not trim it away.
    EXPECT_EQ(journal(4)->events(kSession).size(), 5u);

    // Nulls, lower-case UUIDs and unknown keys.
    const QByteArray withNulls = "{\"version\":1,\"sessionID\":\"" + uuidText(kSession).toLower().toUtf8() +
                                 "\",\"cursor\":3,\"turnID\":\"" + uuidText(turn).toLower().toUtf8() +
                                 "\",\"runtimeSessionID\":\"r\",\"kind\":\"turnEnded\",\"text\":null,"
                                 "\"sourceSequence\":null,\"future\":[1,2]}\n";
    writeWholeFile(file(), withNulls);
    const auto events = journal()->events(kSession);
    ASSERT_EQ(events.size(), 1u);
    // The row loads on its own with cursor 3 and no turnStarted before it, a state that trimming
    // can produce. A null text reads the same as a missing one.
    EXPECT_EQ(events[0], (HarnessVisibleEvent{3, turn, Kind::turnEnded, std::nullopt}));
    // Loading a valid file doesn't rewrite it in the encoder's own form, so the nulls, the
    // lower-case UUIDs and the unknown key stay on disk.
    EXPECT_EQ(readWholeFile(file()), withNulls);
}

TEST_F(HarnessSessionJournalTest, ATornLastLineIsCutOffAndTheNextRowStartsOnItsOwnLine)
{
    const QUuid turn = makeUuid();
    const QByteArray committed = linesOf({storedRow(kSession, 1, Kind::turnStarted, turn),
                                          storedRow(kSession, 2, Kind::turnEnded, turn)});
    // Forty bytes end inside the row and before its line feed, like a write that was interrupted.
    const QByteArray torn = encodeHarnessStoredEvent(storedRow(kSession, 3, Kind::turnStarted)).left(40);
    writeWholeFile(file(), committed + torn);

    auto journal = this->journal();
    EXPECT_EQ(cursorsOf(journal->events(kSession)), (std::vector<std::uint64_t>{1, 2}));
    // The cut is made on disk during the load itself and not put off until the next write. The new
    // row can then be appended straight after a line feed.
    EXPECT_EQ(readWholeFile(file()), committed);

    journal->beginTurn(kSession);
    const QList<QByteArray> lines = readWholeFile(file()).split('\n');
    ASSERT_EQ(lines.size(), 4); // three rows and the empty rest after the last line feed
    const auto third = decodeHarnessStoredEvent(lines[2]);
    ASSERT_TRUE(third.has_value());
    // The torn row had cursor 3 but was never complete, so its number is given out again.
    EXPECT_EQ(third->cursor, 3u);
}

TEST_F(HarnessSessionJournalTest, ATurnLeftOpenGetsItsUnknownOutcomeOnTheFirstLoad)
{
    // Goes through the kinds as the last row of a turn. Those that end it must leave the file
    // alone; after the others the load adds a closing row.
    for (const Kind last : {Kind::turnStarted, Kind::runtimeRunning, Kind::runtimeIdle, Kind::assistantText,
                            Kind::turnEnded, Kind::outcomeUnknown}) {
        SCOPED_TRACE(harnessVisibleEventKindText(last).toStdString());
        const QUuid turn = makeUuid();
        HarnessStoredEvent lastRow = storedRow(kSession, 5, last, turn);
        // Differs from the "RUNTIME-1" that storedRow gave the first row. The check further down
        // can therefore tell that the added row takes its runtime session from the last row of the
        // turn.
        lastRow.runtimeSessionID = QStringLiteral("runtime-of-the-turn");
        const QByteArray content = linesOf({storedRow(kSession, 4, Kind::turnStarted, turn), lastRow});
        writeWholeFile(file(), content);

        const auto events = journal()->events(kSession);
        if (harnessEventKindEndsTurn(last)) {
            EXPECT_EQ(events.size(), 2u);
            EXPECT_EQ(readWholeFile(file()), content);
            continue;
        }
        ASSERT_EQ(events.size(), 3u);
        // The added row continues the numbering, 6 after 5, and belongs to the turn that was left
        // open.
        EXPECT_EQ(events[2], (HarnessVisibleEvent{6, turn, Kind::outcomeUnknown, std::nullopt}));
        const auto written = decodeHarnessStoredEvent(readWholeFile(file()).split('\n').at(2));
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->runtimeSessionID, QStringLiteral("runtime-of-the-turn"));
        // No notification stands behind this row, so it has no sequence to carry.
        EXPECT_FALSE(written->sourceSequence.has_value());
    }
}

TEST_F(HarnessSessionJournalTest, AJournalPathThatIsALinkIsNeverFollowed)
{
    // A link to a valid journal: refused, and the target is not changed.
    const QString target = folder_.path() + QStringLiteral("/elsewhere.jsonl");
    // The target is a file that would load if it lay in place itself, with an open turn that a
    // load would close by adding a row. Unchanged bytes therefore show that the repair didn't
    // reach through the link either.
    const QByteArray content = linesOf({storedRow(kSession, 1, Kind::turnStarted)});
    writeWholeFile(target, content);
    ASSERT_TRUE(QFile::link(target, file()));
    auto journal = this->journal();
    EXPECT_EQ(journalErrorOf([&] { journal->events(kSession); }), HarnessJournalError::Kind::corruptJournal);
    EXPECT_EQ(readWholeFile(target), content);

    // A link whose target is missing reads as no file, but nothing is
    // written through it: the first row is refused and no target appears.
    const QString missing = folder_.path() + QStringLiteral("/planted.jsonl");
    ASSERT_TRUE(QFile::link(missing, file(kOtherSession)));
    EXPECT_TRUE(journal->events(kOtherSession).empty());
    // Creating a file through a dangling link would normally make its target, so the refusal has
    // to come from the way the file is opened and can't rely on the earlier read, which found
    // nothing.
    EXPECT_EQ(journalErrorOf([&] { journal->beginTurn(kOtherSession); }), HarnessJournalError::Kind::corruptJournal);
    EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST_F(HarnessSessionJournalTest, RowsBeyondTheLimitAreTrimmedWithoutRenumbering)
{
    auto journal = this->journal(4);
    // Each turn: turnStarted, then outcomeUnknown from the close.
    journal->beginTurn(kSession);
    journal->closeOpenTurns();
    journal->beginTurn(kSession);
    journal->closeOpenTurns();
    // Four rows fit the limit exactly, so nothing has been dropped yet.
    EXPECT_EQ(cursorsOf(journal->events(kSession)), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    journal->beginTurn(kSession);
    // The fifth row pushes out cursor 1. What remains starts with the outcomeUnknown of the first
    // turn, whose turnStarted is gone: trimming goes by rows, not by whole turns.
    EXPECT_EQ(cursorsOf(journal->events(kSession)), (std::vector<std::uint64_t>{2, 3, 4, 5}));
    journal->closeOpenTurns();
    EXPECT_EQ(cursorsOf(journal->events(kSession)), (std::vector<std::uint64_t>{3, 4, 5, 6}));
    // Counts the lines on disk as well, since a journal that trimmed just its copy in memory would
    // pass the cursor checks above.
    EXPECT_EQ(readWholeFile(file()).count('\n'), 4);
    // The trimmed file must still be private to its owner, also when trimming replaces the file
    // with a newly written one.
    EXPECT_EQ(modeOf(file()), 0600u);

    // Cursors carry on across journals; a smaller limit refuses a longer file.
    auto next = this->journal(4);
    // The new journal finds 3 to 6 in the file and takes 7 for its first row. It can begin a turn
    // at once because row 6 has closed the previous one.
    next->beginTurn(kSession);
    EXPECT_EQ(cursorsOf(next->events(kSession)), (std::vector<std::uint64_t>{4, 5, 6, 7}));
    auto big = this->journal(8);
    for (int i = 0; i < 3; ++i) {
        // In the first round nothing is open, so this also shows that closing without an open turn
        // does no harm.
        big->closeOpenTurns();
        big->beginTurn(kOtherSession);
        big->closeOpenTurns();
    }
    EXPECT_EQ(big->events(kOtherSession).size(), 6u);
    // Three turns of two rows make six, one more than the five that a limit of 4 tolerates.
    // Lowering the limit therefore makes an existing longer file unreadable for the journal; it
    // isn't trimmed to fit.
    EXPECT_EQ(journalErrorOf([&] { this->journal(4)->events(kOtherSession); }), HarnessJournalError::Kind::corruptJournal);
}

TEST_F(HarnessSessionJournalTest, EventsAfterACursorAndExpiredCursors)
{
    auto journal = this->journal(4);
    // For a session without rows, cursor 0 gives an empty list and not an expired cursor.
    EXPECT_TRUE(journal->events(kSession, 0).empty());
    for (int i = 0; i < 3; ++i) {
        journal->beginTurn(kSession);
        journal->closeOpenTurns();
    } // cursors 3...6 kept
    ASSERT_EQ(cursorsOf(journal->events(kSession)), (std::vector<std::uint64_t>{3, 4, 5, 6}));
    // A reader that has seen row 2 has missed nothing, as the oldest row kept is 3. With cursor 1
    // it would have lost row 2, which is why the same call with 1 fails below.
    EXPECT_EQ(cursorsOf(journal->events(kSession, 2)), (std::vector<std::uint64_t>{3, 4, 5, 6}));
    EXPECT_EQ(cursorsOf(journal->events(kSession, 4)), (std::vector<std::uint64_t>{5, 6}));
    EXPECT_TRUE(journal->events(kSession, 6).empty());
    // A cursor beyond the last row gives no events and no error. The largest value matters because
    // adding one to it wraps round to 0, which would make it look expired.
    EXPECT_TRUE(journal->events(kSession, UINT64_MAX).empty());
    try {
        journal->events(kSession, 1);
        ADD_FAILURE() << "an expired cursor was served";
    } catch (const HarnessJournalError& error) {
        // The error carries 3, the oldest cursor still kept, from which a reader can work out
        // where to resume.
        EXPECT_EQ(error, HarnessJournalError(HarnessJournalError::Kind::cursorExpired, 3));
    }
}

TEST_F(HarnessSessionJournalTest, TurnsOpenOnceAndKeepTheirRuntimeSessionUntilClosed)
{
    auto journal = this->journal();
    const HarnessTurnHandle first = journal->beginTurn(kSession);
    EXPECT_EQ(journalErrorOf([&] { journal->beginTurn(kSession); }), HarnessJournalError::Kind::activeTurnExists);
    EXPECT_EQ(journal->events(kSession).size(), 1u) << "a refused turn writes nothing";

    journal->ingest(test::turnEndNotification(first.runtimeSessionID, 1));
    const HarnessTurnHandle second = journal->beginTurn(kSession);
    EXPECT_NE(second.id, first.id);
    // A turn that ended by its own notification keeps the runtime session for the next turn; only
    // the turn ID is new.
    EXPECT_EQ(second.runtimeSessionID, first.runtimeSessionID);

    // Closing ends the second turn with outcomeUnknown and also drops the runtime session, so the
    // third turn gets another one.
    journal->closeOpenTurns();
    const HarnessTurnHandle third = journal->beginTurn(kSession);
    EXPECT_NE(third.runtimeSessionID, first.runtimeSessionID);
    // Sessions are independent.
    EXPECT_NO_THROW(journal->beginTurn(kOtherSession));

    std::vector<Kind> kinds;
    for (const auto& event : journal->events(kSession))
        kinds.push_back(event.kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::turnStarted, Kind::turnEnded, Kind::turnStarted, Kind::outcomeUnknown,
                                        Kind::turnStarted}));
}

TEST_F(HarnessSessionJournalTest, StatusesAreStoredWhenTheyChangeWithinTheTurn)
{
    auto journal = this->journal();
    const HarnessTurnHandle turn = journal->beginTurn(kSession);
    const QString runtime = turn.runtimeSessionID;
    // Of the seven statuses three are stored: the first "running", then "idle", then the last
    // "running". The second "running" repeats the one before it. "busy", the missing status and
    // "RUNNING" are no known status, since case counts, and they don't replace "idle" as the last
    // one seen.
    for (const auto& status : std::vector<std::optional<QString>>{
             QStringLiteral("running"), QStringLiteral("running"), QStringLiteral("idle"), QStringLiteral("busy"),
             std::nullopt, QStringLiteral("RUNNING"), QStringLiteral("running")})
        journal->ingest(test::statusNotification(runtime, status));
    // Without a route, or for another method: nothing.
    journal->ingest(test::statusNotification(QStringLiteral("unknown-runtime"), QStringLiteral("idle")));
    // The status is valid and would be a change after "running", so the method name alone has to
    // stop it.
    HarnessSDKNotification other = test::statusNotification(runtime, QStringLiteral("idle"));
    other.method = QStringLiteral("session.progress");
    journal->ingest(other);

    std::vector<Kind> kinds;
    for (const auto& event : journal->events(kSession))
        kinds.push_back(event.kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::turnStarted, Kind::runtimeRunning, Kind::runtimeIdle, Kind::runtimeRunning}));

    // After the turn ended its runtime's notifications are ignored.
    journal->ingest(test::turnEndNotification(runtime, 1));
    // "idle" differs from the last stored status and would be stored in an open turn. The reply
    // after it has a new sequence as well, so both are dropped because the turn has ended.
    journal->ingest(test::statusNotification(runtime, QStringLiteral("idle")));
    journal->ingest(test::replyNotification(runtime, 2, QStringLiteral("late")));
    EXPECT_EQ(journal->events(kSession).back().kind, Kind::turnEnded);
}

TEST_F(HarnessSessionJournalTest, RepliesAreStoredOncePerNewSequence)
{
    auto journal = this->journal();
    const QString runtime = journal->beginTurn(kSession).runtimeSessionID;
    using test::eventNotification;
    // The first reply sets the mark to 5, and the second 5 and the 3 are not above it. A missing,
    // negative, decimal or text seq is no sequence. The tool call must not raise the mark to 20,
    // or 7 and 9 would be lost. The message with just an image stores nothing and leaves the mark
    // at 5, so the next 7 still counts.
    const std::vector<HarnessSDKNotification> notifications{
        test::replyNotification(runtime, 5, QStringLiteral("five")),
        test::replyNotification(runtime, 5, QStringLiteral("five again")),
        test::replyNotification(runtime, 3, QStringLiteral("three")),
        eventNotification(runtime, QStringLiteral("assistant/message"), std::nullopt, {test::textBlock("no seq")}),
        eventNotification(runtime, QStringLiteral("assistant/message"), JSONValue::integer(-1), {test::textBlock("neg")}),
        eventNotification(runtime, QStringLiteral("assistant/message"), JSONValue::number(12.0), {test::textBlock("num")}),
        eventNotification(runtime, QStringLiteral("assistant/message"), JSONValue::string("13"), {test::textBlock("str")}),
        eventNotification(runtime, QStringLiteral("tool/call"), JSONValue::integer(20)), // not remembered
        // An image between two text blocks; a message without text keeps no mark.
        eventNotification(runtime, QStringLiteral("assistant/message"), JSONValue::integer(7),
                          {JSONValue::object({{QStringLiteral("type"), JSONValue::string(QStringLiteral("image"))}})}),
        eventNotification(runtime, QStringLiteral("assistant/message"), JSONValue::integer(7),
                          {test::textBlock(QStringLiteral("a")),
                           JSONValue::object({{QStringLiteral("type"), JSONValue::string(QStringLiteral("image"))}}),
                           JSONValue::string(QStringLiteral("stray")), test::textBlock(QStringLiteral("b"))}),
        test::replyNotification(runtime, 9, QStringLiteral("nine")),
    };
    for (const auto& n : notifications)
        journal->ingest(n);

    std::vector<std::optional<QString>> texts;
    for (const auto& event : journal->events(kSession))
        texts.push_back(event.text);
    // The first entry is the turnStarted row, which has no text. Text blocks are joined with a
    // line feed, and the image and the stray string between them leave no gap.
    EXPECT_EQ(texts, (std::vector<std::optional<QString>>{std::nullopt, QStringLiteral("five"), QStringLiteral("a\nb"),
                                                          QStringLiteral("nine")}));
    // The sequence mark is found in the rows by a new journal too.
    const QList<QByteArray> lines = readWholeFile(file()).split('\n');
    // The row keeps the sequence of its notification on disk, although the visible event doesn't
    // show it.
    EXPECT_EQ(decodeHarnessStoredEvent(lines[1])->sourceSequence, 5);
}

TEST_F(HarnessSessionJournalTest, RepliesAreRedactedAndBoundedToFourKilobytes)
{
    // Gives an empty string for one exact reply, to stand for a text of which redaction leaves
    // nothing.
    const auto redact = [](const QString& text) {
        return text == QStringLiteral("only the key sk-123") ? QString() : QString(text).replace("sk-123", "[REDACTED]");
    };
    auto journal = this->journal(512, redact);
    const QString runtime = journal->beginTurn(kSession).runtimeSessionID;
    journal->ingest(test::replyNotification(runtime, 1, QStringLiteral("key sk-123 here")));
    journal->ingest(test::replyNotification(runtime, 2, QStringLiteral("only the key sk-123")));
    journal->ingest(test::replyNotification(runtime, 3, QString(5000, u'x')));
    const auto events = journal->events(kSession);
    // Three rows: turnStarted and two replies. The reply that redaction emptied gets no row at
    // all.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].text, QStringLiteral("key [REDACTED] here"));
    // The ellipsis takes three bytes in UTF-8, so 4093 letters and the mark fill the 4096 bytes
    // exactly.
    EXPECT_EQ(events[2].text, QString(4093, u'x') + QChar(0x2026));
    // Searches the raw bytes of the file, so the key would be found in any field and not just in
    // the texts.
    EXPECT_FALSE(readWholeFile(file()).contains("sk-123"));
}

// The line reader is strict JSON: what the encoder writes comes back
// whole, and a line that is not exactly one valid object is no row.
TEST(HarnessJournalLine, ReadsExactlyTheRowsThatAreValidJson)
{
    const QUuid session = kSession;
    // Mixes characters that must be escaped in JSON with some that need care in UTF-8 or UTF-16: a
    // control character, a character outside the basic plane, Chinese text and a line separator.
    const QString tricky = QStringLiteral("quote \" backslash \\ slash / tab \t line\nfeed \u0001 ") +
                           QString::fromUcs4(U"\U0001F600 中文 \u2028");
    // The cursor is the highest one a row may have, as 2^64 - 1 is refused on load. It and the
    // largest signed sequence lie far beyond 2^53, so a reader that went through a double would
    // return other numbers.
    const HarnessStoredEvent row = storedRow(session, 18446744073709551614ULL, Kind::assistantText, {}, tricky,
                                             INT64_MAX);
    // The decoder is given the line without its line feed, just as a split of the file yields it.
    const QByteArray line = encodeHarnessStoredEvent(row).chopped(1);
    EXPECT_EQ(decodeHarnessStoredEvent(line), row);

    // Holds the required keys except version and cursor, which the cases add themselves in the
    // spelling under test.
    const QByteArray base = R"("sessionID":")" + uuidText(session).toUtf8() +
                            R"(","turnID":"00000000-0000-4000-8000-0000000000aa","runtimeSessionID":"R","kind":"turnStarted")";
    struct Case {
        const char* name;
        QByteArray line;
        bool valid;
    };
    // Valid lines may differ from the encoder's spelling, but numbers and texts are held to strict
    // JSON. The repeated version shows that the last value counts: 2 alone would be refused, and
    // the 1 after it makes the row good.
    const std::vector<Case> cases{
        {"spaces around tokens", " { \"version\" : 1 , \"cursor\" : 3 , " + base + " } ", true},
        {"a repeated key: the last counts", "{\"version\":2,\"version\":1,\"cursor\":3," + base + "}", true},
        {"escaped keys and texts", "{\"vers\\u0069on\":1,\"cursor\":3," + base + ",\"text\":\"\\ud83d\\ude00\"}", true},
        {"nested unknown values", "{\"version\":1,\"cursor\":3," + base + ",\"x\":{\"a\":[1,-2.5e3,true,null,{}]}}", true},
        {"a trailing comma", "{\"version\":1,\"cursor\":3," + base + ",}", false},
        {"something after the object", "{\"version\":1,\"cursor\":3," + base + "}x", false},
        {"two objects", "{\"version\":1,\"cursor\":3," + base + "}{}", false},
        {"a cursor written as 3.0", "{\"version\":1,\"cursor\":3.0," + base + "}", false},
        {"a cursor with a leading zero", "{\"version\":1,\"cursor\":03," + base + "}", false},
        {"a cursor past 64 bits", "{\"version\":1,\"cursor\":18446744073709551616," + base + "}", false},
        {"a cursor as text", "{\"version\":1,\"cursor\":\"3\"," + base + "}", false},
        {"a lone surrogate escape", "{\"version\":1,\"cursor\":3," + base + ",\"text\":\"\\ud83d\"}", false},
        {"invalid UTF-8 in a text", "{\"version\":1,\"cursor\":3," + base + ",\"text\":\"\xc3\x28\"}", false},
        {"a raw control character", "{\"version\":1,\"cursor\":3," + base + ",\"text\":\"a\tb\"}", false},
        {"an unknown escape", "{\"version\":1,\"cursor\":3," + base + ",\"text\":\"\\x\"}", false},
        {"an unterminated text", "{\"version\":1,\"cursor\":3," + base + ",\"text\":\"abc}", false},
        {"a text that is a number", "{\"version\":1,\"cursor\":3," + base + ",\"text\":5}", false},
        {"nesting past 64 levels", "{\"version\":1,\"cursor\":3," + base + ",\"x\":" + QByteArray(70, '[') + QByteArray(70, ']') + "}", false},
        {"a missing turn", R"({"version":1,"cursor":3,"sessionID":")" + uuidText(session).toUtf8() + R"(","runtimeSessionID":"R","kind":"turnStarted"})", false},
        {"an array", "[1]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeHarnessStoredEvent(c.line).has_value(), c.valid) << c.line.left(200).toStdString();
    }
}

TEST(HarnessJournalText, LimitKeepsWholeCharactersWithinFourKilobytes)
{
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    const QString han(u'\u4e2d'); // three bytes in UTF-8
    const QString face = QString::fromUcs4(U"\U0001F600"); // four bytes
    // A text that is too long gets 4093 bytes for its own characters and three for the ellipsis.
    // With 4092 letters, a three-byte character would end at 4095, so it is dropped whole and the
    // result has 4095 bytes. With 4090 letters it ends at 4093 and stays, which gives exactly
    // 4096.
    const std::vector<Case> cases{
        {"exactly 4096 bytes", QString(4096, u'a'), QString(4096, u'a')},
        {"4097 bytes", QString(4097, u'a'), QString(4093, u'a') + QChar(0x2026)},
        {"a three-byte character across byte 4093", QString(4092, u'a') + han + han,
         QString(4092, u'a') + QChar(0x2026)},
        {"a four-byte character across byte 4093", QString(4090, u'a') + face + face,
         QString(4090, u'a') + QChar(0x2026)},
        {"a character ending at byte 4093", QString(4090, u'a') + han + han + u'b',
         QString(4090, u'a') + han + QChar(0x2026)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString limited = limitHarnessText(c.text);
        EXPECT_EQ(limited, c.expected);
        // Measured in UTF-8 bytes, since QString::size() counts UTF-16 units and would let longer
        // texts through.
        EXPECT_LE(limited.toUtf8().size(), 4096);
    }
}

TEST_F(HarnessSessionJournalTest, TheEndOfTheStreamClosesTheOpenTurn)
{
    auto journal = this->journal();
    const HarnessTurnHandle turn = journal->beginTurn(kSession);
    std::vector<HarnessSDKNotification> script{test::statusNotification(turn.runtimeSessionID, QStringLiteral("running")),
                                               test::replyNotification(turn.runtimeSessionID, 1, QStringLiteral("hi"))};
    size_t at = 0;
    // A coroutine lambda reaches its captures through the lambda object, not through its own
    // frame. The source, the script and the index must therefore all outlive the stream, which
    // they do because waitFor runs it to the end within this scope.
    HarnessSessionJournal::NotificationSource next = [&]() -> QCoro::Task<std::optional<HarnessSDKNotification>> {
        // An empty optional is the end of the stream, the signal that makes the journal close what
        // is still open.
        if (at == script.size())
            co_return std::nullopt;
        co_return script[at++];
    };
    waitFor(journal->ingestStream(next));
    const auto events = journal->events(kSession);
    ASSERT_EQ(events.size(), 4u);
    // The stream ended without a turn end, so after turnStarted, the status and the reply, row 4
    // records that the outcome is unknown.
    EXPECT_EQ(events.back(), (HarnessVisibleEvent{4, turn.id, Kind::outcomeUnknown, std::nullopt}));
    // The route is gone: later notifications of that runtime change nothing.
    journal->ingest(test::replyNotification(turn.runtimeSessionID, 2, QStringLiteral("late")));
    EXPECT_EQ(journal->events(kSession).size(), 4u);
}

TEST_F(HarnessSessionJournalTest, BytesAddedBehindTheJournalsBackAreNeverGluedTo)
{
    auto journal = this->journal();
    journal->beginTurn(kSession);
    // Someone leaves half a line in the file.
    QFile tail(file());
    ASSERT_TRUE(tail.open(QIODevice::Append));
    tail.write("{\"version\":1,\"curs");
    // Closing flushes the half line to disk, so both the journal and the comparison below see it.
    tail.close();
    const QByteArray before = readWholeFile(file());
    // The journal must notice that the file no longer ends where it left off. Appending its row
    // now would join it to the half line, and the two together would be one unreadable line.
    EXPECT_EQ(journalErrorOf([&] { journal->closeOpenTurns(); }), HarnessJournalError::Kind::corruptJournal);
    // The journal in use doesn't repair the tail; cutting it is left to the next load.
    EXPECT_EQ(readWholeFile(file()), before);
    // A new journal cuts the torn tail and closes the turn after row 1.
    EXPECT_EQ(cursorsOf(this->journal()->events(kSession)), (std::vector<std::uint64_t>{1, 2}));
}

// A writer killed at random points, again and again: every load succeeds,
// cursors run on without a gap or a repeat, and every line is one row.
TEST_F(HarnessSessionJournalTest, AWriterKilledAtRandomPointsNeverLeavesAnUnreadableJournal)
{
    // The fixed seed gives the same delays on each run with the same library, though where the
    // writer stands when it is killed still depends on scheduling.
    std::mt19937 random(20261218);
    // Up to 50 milliseconds: some writers die before their first row, others after many turns and
    // trims.
    std::uniform_int_distribution<int> delayMicroseconds(0, 50000);
    std::uint64_t lastCursor = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // The child gets a copy of the whole fixture, including the temporary folder object. It
        // must not leave this block normally, because the destructor of its copy would remove the
        // folder the parent still uses. SIGKILL and _exit both skip destructors.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Turns of long replies under a small limit: appends, trims
            // (atomic rewrites) and, on each new journal, repairs.
            try {
                // The loop has no end of its own; it runs until the parent kills the process or an
                // exception leads to exit status 3.
                for (std::int64_t seq = 0;; ++seq) {
                    // A new journal in each pass has to load the file again, so kills can hit
                    // loads and repairs as well as appends.
                    auto writer = HarnessSessionJournal::create(folder_.path(), identity, 4);
                    const QString runtime = writer->beginTurn(kSession).runtimeSessionID;
                    writer->ingest(test::statusNotification(runtime, QStringLiteral("running")));
                    writer->ingest(test::replyNotification(runtime, seq, QString(3000, QChar(char16_t(u'a' + seq % 26)))));
                    // Even passes end their turn properly. Odd ones leave it open, which the
                    // journal of the next pass has to close before it can begin its own.
                    if (seq % 2 == 0)
                        writer->ingest(test::turnEndNotification(runtime, seq + 1));
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        ::usleep(static_cast<useconds_t>(delayMicroseconds(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child to be gone before reading ensures that no second process writes
        // while the load repairs the file.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Death by a signal is the expected end. If the child had caught an exception it would
        // have left with status 3 before the kill, and this check would report it.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own with status " << status;

        // Uses the writer's limit, so that a file caught with one row too many, between an append
        // and its trim, still loads.
        auto reader = this->journal(4);
        std::vector<HarnessVisibleEvent> events;
        ASSERT_NO_THROW(events = reader->events(kSession));
        // No rows means that the writers so far died before the first row was complete; there is
        // nothing to compare in this round.
        if (events.empty())
            continue;
        for (size_t i = 1; i < events.size(); ++i)
            EXPECT_EQ(events[i].cursor, events[i - 1].cursor + 1);
        // After a last cursor of 10 the oldest row may be 6 or later: five rows, 6 to 10, are the
        // most a file may hold under a limit of 4. Up to 4 the bound is 1, as the unsigned
        // subtraction would otherwise reach 0 or wrap.
        EXPECT_GE(events.front().cursor, lastCursor > 4 ? lastCursor - 4 : 1) << "rows went back in time";
        EXPECT_TRUE(harnessEventKindEndsTurn(events.back().kind)) << "the load closes an open turn";
        // Taken after the repair, so it includes the closing row that the load may have added, and
        // the next round is measured against that.
        lastCursor = events.back().cursor;
        const QByteArray content = readWholeFile(file());
        // Has to stop the test on failure, because the loop below chops one byte and relies on it
        // being the final line feed.
        ASSERT_TRUE(content.endsWith('\n'));
        for (const QByteArray& line : content.chopped(1).split('\n'))
            EXPECT_TRUE(decodeHarnessStoredEvent(line).has_value()) << line.left(120).toStdString();
    }
    // Guards against a test that passes without testing anything, for instance when each child was
    // killed before it wrote a row.
    EXPECT_GT(lastCursor, 10u) << "the writer hardly ran";
}

} // namespace
} // namespace tw
