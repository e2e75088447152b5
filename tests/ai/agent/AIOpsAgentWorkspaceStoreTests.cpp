// The agent workspace store over a real folder of investigation records and
// session journals: the history list and its warnings, opening one
// investigation read-only, the conversation rebuilt from prompts and
// journal events, overlapping opens and the reset.

#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/agent/HarnessJournalTestSupport.h"
#include "ai/history/AIOpsInvestigationRepository.h"
#include "foundation/Async.h"

#include "support/TestSupport.h"
#include "support/WorkerGate.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tw {
namespace {

using Kind = HarnessVisibleEventKind;
using Outcome = AIOpsInvestigationOutcome;
using test::linesOf;
using test::storedRow;

class AIOpsAgentWorkspaceStoreTest : public ::testing::Test {
protected:
    // The path lies inside the temporary folder but is not created here, so a test can start with
    // it missing. writeJournal creates it on demand.
    QString folder() const { return folder_.path() + QStringLiteral("/ai-agent-events-v1"); }

    // A journal of `kinds`, cursors from `firstCursor`, all of one turn
    // unless `turns` names each row's turn.
    void writeJournal(const QUuid& session, const std::vector<Kind>& kinds, std::uint64_t firstCursor = 1,
                      std::vector<QUuid> turns = {}, std::vector<std::optional<QString>> texts = {})
    {
        // `turns` and `texts` are either empty or as long as `kinds`, because they are indexed
        // without a check. Cursors follow on from the first: two kinds with firstCursor 2 become
        // rows 2 and 3, a journal whose row 1 is gone.
        QDir().mkpath(folder());
        std::vector<HarnessStoredEvent> rows;
        for (size_t i = 0; i < kinds.size(); ++i) {
            rows.push_back(storedRow(session, firstCursor + i, kinds[i], turns.empty() ? kTurn : turns[i],
                                     texts.empty() ? std::nullopt : texts[i]));
        }
        test::writeWholeFile(test::journalFileOf(folder(), session), linesOf(rows));
    }

    AIOpsInvestigationRecord record(const QUuid& session, const QString& serverName = QStringLiteral("web-01"))
    {
        AIOpsInvestigationRecord r;
        r.id = session;
        // Each call makes up a new server ID, so two records never share a server even when their
        // names are equal.
        r.serverID = makeUuid();
        r.serverName = serverName;
        r.createdAt = Date::fromReferenceSeconds(800000000);
        r.updatedAt = Date::fromReferenceSeconds(800000100);
        return r;
    }

    // Saves through a repository of its own, so the store under test learns of the record only by
    // reading the folder.
    void save(const AIOpsInvestigationRecord& r) { AIOpsInvestigationRepository(folder()).save(r); }

    std::unique_ptr<AIOpsAgentWorkspaceStore> store() const
    {
        return std::make_unique<AIOpsAgentWorkspaceStore>(false, folder());
    }

    // Not static, and gtest builds a new fixture for each test, so the turn is shared by the
    // journals of one test only.
    const QUuid kTurn = makeUuid();
    QTemporaryDir folder_;
};

TEST_F(AIOpsAgentWorkspaceStoreTest, AnEmptyOrMissingFolderListsNothingWithoutWarning)
{
    auto missing = store();
    waitFor(missing->reloadHistory());
    EXPECT_TRUE(missing->history().empty());
    EXPECT_FALSE(missing->historyWarning().has_value());
    EXPECT_FALSE(QFileInfo::exists(folder())) << "a reload creates nothing";

    QDir().mkpath(folder());
    auto empty = store();
    waitFor(empty->reloadHistory());
    EXPECT_TRUE(empty->history().empty());
    EXPECT_FALSE(empty->historyWarning().has_value());

    // A file where the folder should be: the warning, and the old rows stay.
    QDir(folder()).removeRecursively();
    // The folder has to be removed first, since a file cannot be written where a directory stands.
    // The same store is reused, so the warning appears on one that had loaded without any.
    test::writeWholeFile(folder(), "not a folder");
    waitFor(empty->reloadHistory());
    EXPECT_EQ(empty->historyWarning(), QStringLiteral("无法读取本机 Agent 历史目录。"));
}

TEST_F(AIOpsAgentWorkspaceStoreTest, HistoryRowsTakeTitlesAndOutcomesFromRecordsAndJournals)
{
    struct Case {
        const char* name;
        std::optional<QString> customTitle;
        std::vector<QString> prompts;
        QString serverName;
        std::vector<Kind> journal;
        QString title;
        Outcome outcome;
    };
    // Sixty-one characters whose last one differs, so the expected title of 60 shows that exactly
    // the x was cut off. Custom titles are not cut: the first case keeps all 70.
    const QString sixtyOne = QString(60, u'题') + u'x';
    const std::vector<Case> cases{
        {"a custom title is whole", QString(70, u't'), {QStringLiteral("prompt")}, QStringLiteral("srv"), {},
         QString(70, u't'), Outcome::notStarted},
        {"the first prompt is cut to 60", std::nullopt, {sixtyOne, QStringLiteral("second")}, QStringLiteral("srv"),
         {Kind::turnStarted, Kind::turnEnded}, QString(60, u'题'), Outcome::completed},
        {"the server name without prompts", std::nullopt, {}, QString(65, u's'),
         {Kind::turnStarted, Kind::outcomeUnknown}, QString(60, u's'), Outcome::unknown},
        // A turn an earlier run left open is closed when its journal is read.
        {"a turn left open", std::nullopt, {QStringLiteral("why")}, QStringLiteral("srv"),
         {Kind::turnStarted, Kind::turnEnded, Kind::turnStarted, Kind::assistantText}, QStringLiteral("why"),
         Outcome::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder. Otherwise the sessions of earlier cases would be
        // listed too and the size check below would fail.
        QDir(folder()).removeRecursively();
        const QUuid session = makeUuid();
        AIOpsInvestigationRecord r = record(session, c.serverName);
        r.customTitle = c.customTitle;
        for (const QString& text : c.prompts)
            r.prompts.push_back(AIOpsHistoryPrompt{makeUuid(), std::nullopt, text, r.createdAt});
        r.assets.clear();
        save(r);
        // Without kinds no journal file is written at all, which is how the first case comes to
        // notStarted.
        if (!c.journal.empty())
            writeJournal(session, c.journal);
        auto store = this->store();
        waitFor(store->reloadHistory());
        ASSERT_EQ(store->history().size(), 1u);
        const AIOpsInvestigationSummary& row = store->history().front();
        EXPECT_EQ(row.id, session);
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.serverName, c.serverName);
        EXPECT_EQ(row.updatedAt, r.updatedAt);
        EXPECT_EQ(row.assetCount, 0);
        // In the last case the journal ends with assistant text inside an open turn. Judged by its
        // last event alone that would be running, but no run is left to finish it, so the closed
        // turn reads as unknown.
        EXPECT_EQ(row.outcome, c.outcome);
    }
}

TEST_F(AIOpsAgentWorkspaceStoreTest, ASessionWithOnlyAJournalIsListedAsAnOldInvestigation)
{
    const QUuid session = makeUuid();
    writeJournal(session, {Kind::turnStarted, Kind::assistantText, Kind::turnEnded}, 1, {},
                 {std::nullopt, QStringLiteral("done"), std::nullopt});
    auto store = this->store();
    waitFor(store->reloadHistory());
    ASSERT_EQ(store->history().size(), 1u);
    const AIOpsInvestigationSummary& row = store->history().front();
    EXPECT_EQ(row.title, QStringLiteral("旧 Agent 调查记录"));
    EXPECT_EQ(row.serverName, QStringLiteral("旧记录未保存服务器范围"));
    EXPECT_EQ(row.assetCount, 0);
    EXPECT_EQ(row.outcome, Outcome::completed);
    // With no record there is no update time; the row carries a date so far in the past that a
    // real one cannot come before it.
    EXPECT_LT(row.updatedAt.referenceSeconds(), -1e300);

    // It opens while it is listed, with its events and reply.
    waitFor(store->openRecord(session));
    EXPECT_EQ(store->selectedSessionID(), session);
    EXPECT_TRUE(store->isViewingHistory());
    EXPECT_FALSE(store->lastError().has_value());
    EXPECT_EQ(store->events().size(), 3u);
    EXPECT_EQ(store->selectedOutcome(), Outcome::completed);
    ASSERT_EQ(store->messages().size(), 1u);
    // A reply's ID is the session and the cursor of its event. The text is the second row of a
    // journal starting at 1, hence \":2\"; the start and end of the turn give events but no
    // messages.
    EXPECT_EQ(store->messages()[0].id, uuidText(session) + QStringLiteral(":2"));

    // An id with neither file is no investigation.
    waitFor(store->openRecord(makeUuid()));
    // The random ID has neither record nor journal, so the open fails, and it does so without
    // clearing the selection made above.
    EXPECT_EQ(store->lastError(), QStringLiteral("这份调查记录无法读取，其他历史记录仍可查看。"));
    EXPECT_EQ(store->selectedSessionID(), session) << "a failed open keeps what is shown";
}

TEST_F(AIOpsAgentWorkspaceStoreTest, UnreadableSessionsAndACutListingAreCountedInTheWarning)
{
    // 101 journals: the listing is cut at 100.
    for (int i = 0; i < 101; ++i)
        writeJournal(makeUuid(), {Kind::turnStarted, Kind::turnEnded});
    // Two of the listed are unreadable: a broken record, a corrupt journal.
    const QUuid brokenRecord = makeUuid();
    // The file name uses the lower-case form of the UUID, as the other tests do when they read a
    // record back. A single brace is not complete JSON, so the record cannot be parsed.
    test::writeWholeFile(folder() + u'/' + uuidText(brokenRecord).toLower() + QStringLiteral(".history.json"), "{");
    const QUuid brokenJournal = makeUuid();
    test::writeWholeFile(test::journalFileOf(folder(), brokenJournal), "\n");
    const QByteArray brokenBytes = "\n";

    auto store = this->store();
    waitFor(store->reloadHistory());
    // The folder now holds 103 sessions. Only an upper bound is checked, because unreadable
    // sessions among the listed ones give no row.
    EXPECT_LE(store->history().size(), 100u);
    ASSERT_TRUE(store->historyWarning().has_value());
    // Both notices share one text: the count of unreadable records comes first and the cut notice
    // closes it, hence endsWith here and contains below. The count itself is not pinned.
    EXPECT_TRUE(store->historyWarning()->endsWith(QStringLiteral(" 仅显示最近可读取的 100 份调查记录。")))
        << store->historyWarning()->toStdString();
    EXPECT_TRUE(store->historyWarning()->contains(QStringLiteral("份记录无法读取；原文件已保留。")));
    for (const auto& row : store->history()) {
        EXPECT_NE(row.id, brokenRecord);
        EXPECT_NE(row.id, brokenJournal);
    }
    // Listing only reads: the damaged journal keeps its bytes even though it was reported as
    // unreadable.
    EXPECT_EQ(test::readWholeFile(test::journalFileOf(folder(), brokenJournal)), brokenBytes) << "nothing repaired";
}

TEST_F(AIOpsAgentWorkspaceStoreTest, TheConversationFollowsThePromptsThenTheUnpromptedTurns)
{
    const QUuid session = makeUuid();
    const QUuid a = makeUuid(), b = makeUuid(), c = makeUuid();
    AIOpsInvestigationRecord r = record(session);
    const QUuid promptA = makeUuid(), promptB = makeUuid();
    r.prompts = {AIOpsHistoryPrompt{promptA, a, QStringLiteral("A?"), r.createdAt},
                 AIOpsHistoryPrompt{promptB, b, QStringLiteral("B?"), r.createdAt}};
    save(r);
    // The three lists line up by index. Turns run in the order a, c, b, and c has no prompt in the
    // record, so journal order and prompt order disagree on purpose.
    writeJournal(session,
                 {Kind::turnStarted, Kind::assistantText, Kind::turnEnded, Kind::turnStarted, Kind::assistantText,
                  Kind::outcomeUnknown, Kind::turnStarted, Kind::assistantText, Kind::assistantText, Kind::turnEnded},
                 1, {a, a, a, c, c, c, b, b, b, b},
                 {std::nullopt, QStringLiteral("a1"), std::nullopt, std::nullopt, QStringLiteral("c1"), std::nullopt,
                  std::nullopt, QStringLiteral("b1"), QStringLiteral("b2"), std::nullopt});
    auto store = this->store();
    waitFor(store->openRecord(session));
    std::vector<QString> texts;
    for (const auto& m : store->messages())
        texts.push_back(m.text);
    // Each prompt is followed by the replies of its own turn, and turns without a prompt come
    // after all of them. So c1 stands last although its turn ran before b, and b keeps both
    // replies in journal order.
    EXPECT_EQ(texts, (std::vector<QString>{"A?", "a1", "B?", "b1", "b2", "c1"}));
    EXPECT_EQ(store->messages()[0].id, uuidText(promptA));
    EXPECT_EQ(store->messages()[0].role, AIOpsAgentMessage::Role::user);
    // The reply c1 is the fifth journal row. Its ID keeps that cursor even though the message is
    // shown sixth, while a user message takes the ID of its prompt.
    EXPECT_EQ(store->messages()[5].id, uuidText(session) + QStringLiteral(":5"));
    EXPECT_FALSE(store->contentTruncated());
    ASSERT_EQ(store->history().size(), 1u) << "the open reloads the history";
}

TEST_F(AIOpsAgentWorkspaceStoreTest, ContentIsTruncatedWhenTheJournalLostItsFirstRowsOrTheRecordSaysSo)
{
    struct Case {
        std::uint64_t firstCursor;
        bool evidenceTruncated;
        bool promptsTruncated;
        bool truncated;
    };
    // The first case has no cause and the other three have one each, so every cause is shown to be
    // enough alone. A first cursor of 2 means row 1 is missing from the journal.
    for (const Case& c : {Case{1, false, false, false}, Case{2, false, false, true}, Case{1, true, false, true},
                          Case{1, false, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.firstCursor << c.evidenceTruncated << c.promptsTruncated);
        const QUuid session = makeUuid();
        AIOpsInvestigationRecord r = record(session);
        r.evidenceTruncated = c.evidenceTruncated;
        r.promptsTruncated = c.promptsTruncated;
        save(r);
        writeJournal(session, {Kind::turnStarted, Kind::turnEnded}, c.firstCursor);
        auto store = this->store();
        waitFor(store->openRecord(session));
        // Lost content is reported through contentTruncated only; the open itself still succeeds.
        EXPECT_FALSE(store->lastError().has_value());
        EXPECT_EQ(store->contentTruncated(), c.truncated);
    }
}

TEST_F(AIOpsAgentWorkspaceStoreTest, OfTwoOpensInQuickSuccessionOnlyTheLaterOneIsShown)
{
    const QUuid first = makeUuid(), second = makeUuid();
    save(record(first, QStringLiteral("first")));
    save(record(second, QStringLiteral("second")));
    writeJournal(first, {Kind::turnStarted, Kind::turnEnded});
    // The journals end differently, completed against unknown, so the checks would notice the
    // second ID shown with the first one's outcome.
    writeJournal(second, {Kind::turnStarted, Kind::outcomeUnknown});
    auto store = this->store();
    auto earlier = store->openRecord(first);
    auto later = store->openRecord(second);
    // The overtaken open is waited for as well. Its result has then had its chance to arrive
    // before the checks, and must not have replaced the later one.
    waitFor(std::move(earlier));
    waitFor(std::move(later));
    EXPECT_EQ(store->selectedSessionID(), second);
    EXPECT_EQ(store->selectedOutcome(), Outcome::unknown);

    // A reset overtakes an open in flight as well, keeps what is shown and
    // reloads the history. Every worker is taken until both have started, so
    // that the open is still reading when the reset comes (a quick read
    // could otherwise end before the open returns).
    test::WorkerGate gate(workerPool());
    const std::int64_t generation = store->generation();
    auto open = store->openRecord(first);
    auto reset = store->reset();
    // The gate opens only after both calls have been made. Waiting for either of them earlier
    // would never end, since their reads need a worker and all are held.
    gate.open();
    waitFor(std::move(open));
    waitFor(std::move(reset));
    // The open and the reset each raise the generation by one. That leaves the open with an
    // outdated number when its read ends, so its result is dropped and `second` stays selected.
    EXPECT_EQ(store->generation(), generation + 2);
    EXPECT_EQ(store->selectedSessionID(), second);
    EXPECT_TRUE(store->isViewingHistory());
    EXPECT_EQ(store->history().size(), 2u);
}

TEST_F(AIOpsAgentWorkspaceStoreTest, AResetWithoutSelectionLeavesHistoryViewingOff)
{
    const QUuid session = makeUuid();
    save(record(session));
    auto store = this->store();
    waitFor(store->reset());
    // One reset takes a new store to generation 1, and it also fills the history, as
    // reloadHistory() is never called here.
    EXPECT_EQ(store->generation(), 1);
    // A reset leaves the viewing state as it was: off here, where nothing was opened, but still on
    // in the test above, where an investigation was shown.
    EXPECT_FALSE(store->isViewingHistory());
    EXPECT_EQ(store->history().size(), 1u);
}

TEST_F(AIOpsAgentWorkspaceStoreTest, ReceiptsWithoutALiveSessionAreIgnored)
{
    const QUuid session = makeUuid();
    save(record(session));
    const QByteArray before = test::readWholeFile(folder() + u'/' + uuidText(session).toLower() + ".history.json");
    auto store = this->store();
    AIOpsHostReadReceipt receipt;
    // The receipt names a session that has a record on disk, so it is not an unknown ID that makes
    // the store ignore it.
    receipt.sessionID = session;
    receipt.turnID = makeUuid();
    EXPECT_NO_THROW(store->recordReadResult(receipt));
    waitFor(store->openRecord(session));
    // The session is now selected, but only as history. Being shown does not make it live, so the
    // receipt is still ignored.
    EXPECT_NO_THROW(store->recordReadResult(receipt));
    // Comparing the whole file with the bytes read before the store existed shows that neither
    // receipt caused a rewrite.
    EXPECT_EQ(test::readWholeFile(folder() + u'/' + uuidText(session).toLower() + ".history.json"), before);
    EXPECT_FALSE(store->lastError().has_value());
}

TEST(AIOpsAgentMessages, RepliesAndOutcomeComeFromTheVisibleEvents)
{
    const QUuid session = makeUuid(), other = makeUuid(), turn = makeUuid();
    EXPECT_TRUE(assistantMessages({}, session).empty());
    EXPECT_EQ(investigationOutcome({}), Outcome::notStarted);

    // The cursors have gaps and the end of the turn comes before the texts, so neither position in
    // the list nor an earlier end can stand in for the real rule.
    const std::vector<HarnessVisibleEvent> events{
        {6, turn, Kind::turnEnded, std::nullopt},
        {7, turn, Kind::assistantText, QStringLiteral("seven")},
        {9, turn, Kind::assistantText, std::nullopt},
        {12, turn, Kind::assistantText, QString()},
    };
    const auto messages = assistantMessages(events, session);
    // Of the three text events, the one at cursor 9 has no text and is skipped, while the one at
    // 12 has an empty text and still counts as a reply.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (AIOpsAgentMessage{uuidText(session) + ":7", turn, AIOpsAgentMessage::Role::assistant, "seven"}));
    EXPECT_EQ(messages[1].id, uuidText(session) + ":12");
    EXPECT_EQ(messages[1].text, QString());
    // Cursors repeat between sessions, so the session is part of the ID: the same event read for
    // another session gets a different one.
    EXPECT_NE(assistantMessages(events, other)[0].id, messages[0].id);
    EXPECT_EQ(investigationOutcome(events), Outcome::running) << "the last event decides, not an earlier end";

    struct Case {
        Kind last;
        Outcome outcome;
    };
    // Only turnEnded and outcomeUnknown settle an investigation. The other kinds tried here,
    // runtimeIdle included, leave it running, and notStarted is kept for an empty list.
    for (const Case& c : {Case{Kind::turnEnded, Outcome::completed}, Case{Kind::outcomeUnknown, Outcome::unknown},
                          Case{Kind::turnStarted, Outcome::running}, Case{Kind::runtimeIdle, Outcome::running}})
        EXPECT_EQ(investigationOutcome({{1, turn, c.last, std::nullopt}}), c.outcome);
}

} // namespace
} // namespace tw
