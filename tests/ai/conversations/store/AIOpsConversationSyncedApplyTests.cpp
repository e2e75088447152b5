// The store's merge of conversations received by sync: every call ends,
// with the merged list saved or with the repository's error, at the
// history's limits too (64 conversations, the file's 8 MiB, many calls one
// after another), and a change made to the list while the merge is written
// is kept in memory and on disk.

#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/AIOpsConversationStoreWriter.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/storage/AIOpsFiles.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Date.h"
#include "support/TestSupport.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <exception>
#include <optional>

namespace tw::test {
namespace {

// Pads n with zeros to the twelve digits of the last group, so numbered(7) ends in 000000000007.
// The same n gives the same id in each call, which lets a test build a second version of a held
// conversation.
QUuid numbered(int n)
{
    return QUuid(QStringLiteral("a0ffee00-1111-4222-8333-%1").arg(n, 12, 10, QLatin1Char('0')));
}

// The ids and the date depend on n alone: a higher n is a later conversation, and the same n with
// another fill is the same conversation with changed text.
AIOpsConversationSession conversation(int n, int messages, qsizetype characters, QChar fill = u'x')
{
    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(numbered(n));
    session.title = QStringLiteral("conversation %1").arg(n);
    session.updatedAt = Date::fromUnixSeconds(1767000000.0 + n);
    for (int m = 0; m < messages; ++m)
        session.messages.push_back({QStringLiteral("m-%1-%2").arg(n).arg(m), m % 2 ? LLMRole::assistant : LLMRole::user,
                                    QString(characters, fill), {}});
    return session;
}

// How a call ended: whether it ended within the time, and its failure.
struct Ended {
    bool ended = false;
    std::exception_ptr failure;
};

// Waits for the task and turns an exception into a value, so the caller can tell three endings
// apart: returned, threw, or still running when the time was up.
Ended drive(QCoro::Task<void> task, int milliseconds = 20000)
{
    Ended outcome;
    // The coroutine reaches outcome and task through this lambda's captures, so the lambda has to
    // be a named local that is still there when the coroutine resumes.
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        // Set on both paths, after the catch: a task that threw has ended too.
        outcome.ended = true;
    };
    QCoro::Task<void> running = run();
    waitUntil([&] { return outcome.ended; }, milliseconds);
    return outcome;
}

class SyncedApplyTest : public ::testing::Test {
protected:
    void SetUp() override { setAppLanguage(QStringLiteral("zh-Hans")); }

    QString historyPath() const { return dir.filePath(QStringLiteral("history.json")); }

    // An empty history writes nothing, so makeStore() without arguments opens whatever an earlier
    // store left at the same path. The tests use that to look at the disk.
    std::unique_ptr<AIOpsConversationStore> makeStore(const std::vector<AIOpsConversationSession>& history = {})
    {
        auto repository = std::make_shared<AIOpsConversationRepository>(historyPath());
        if (!history.empty())
            repository->save(history, AIDataRedactor());
        AIOpsConversationStore::Collaborators c;
        c.repository = std::move(repository);
        c.catalog = &catalog;
        c.grants = &grants;
        c.coordinator = &coordinator;
        c.profile = [] { return std::optional<AIModelConfiguration>(); };
        c.automaticReads = [] { return false; };
        auto store = std::make_unique<AIOpsConversationStore>(std::move(c));
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(waitUntil([&] { return store->isLoaded(); }, 20000));
        return store;
    }

    const AIOpsConversationSession* find(const AIOpsConversationStore& store, const QUuid& id) const
    {
        return store.session(id);
    }

    // The stores are locals of the tests and hold pointers to the members below, so they are gone
    // before the fixture is destroyed. The grants stand before the coordinator, which is built
    // from them.
    QTemporaryDir dir;
    AIDeviceCatalog catalog{[] { return QList<AIDeviceCatalogEntry>(); }};
    AIReadGrantStore grants;
    AIOpsConversationCoordinator coordinator{grants};
};

TEST_F(SyncedApplyTest, EveryCallEndsAtTheHistorysLimits)
{
    // 64 conversations of 30 messages of 4,000 characters: the file just
    // under its 8 MiB.
    std::vector<AIOpsConversationSession> full;
    for (int n = 0; n < 64; ++n)
        full.push_back(conversation(n, 30, 4000));
    auto store = makeStore(full);
    ASSERT_EQ(store->sessions().size(), 64u);
    const QByteArray before = *readBoundedFile(historyPath());
    // The text alone is 64 * 30 * 4,000 = 7,680,000 characters. The check makes sure that less
    // than 600,000 bytes are left, so the 800,000 characters added to conversation 3 below can't
    // fit.
    ASSERT_GT(before.size(), kAIOpsFileLimit - 600 * 1000);

    struct Case {
        const char* what;
        AIOpsConversationSession incoming;
        bool fails;
        bool changes;
    };
    AIOpsConversationSession longer = conversation(3, 30, 4000);
    longer.messages.push_back({QStringLiteral("m-3-extra"), LLMRole::user, QString(200 * 1000, u'z'), {}});
    longer.messages.push_back({QStringLiteral("m-3-extra-2"), LLMRole::user, QString(600 * 1000, u'z'), {}});
    // Same id, date and message sizes as the held conversation 5, so the merge replaces text
    // without making the file grow past the limit.
    AIOpsConversationSession edited = conversation(5, 30, 4000, u'e');
    edited.title = QStringLiteral("received title");
    // The order matters: the first two cases must leave the full list as it was, so that the third
    // one still starts from 64 conversations. Number 64 is refused a place although its date is
    // later than those of 0 to 63.
    const Case cases[] = {
        {"a 65th conversation changes nothing and returns", conversation(64, 2, 10), false, false},
        {"a conversation that takes the file over 8 MiB is refused", longer, true, false},
        {"a conversation within the limit is merged", edited, false, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        // Copies from before the call. Memory and file are compared separately, since a refused
        // merge may change neither and an accepted one has to change both.
        const std::vector<AIOpsConversationSession> held = store->sessions();
        const QByteArray file = *readBoundedFile(historyPath());
        const Ended ended = drive(store->applySyncedSessions(each.incoming));
        ASSERT_TRUE(ended.ended) << "the call did not end";
        EXPECT_EQ(bool(ended.failure), each.fails);
        EXPECT_EQ(store->sessions() != held, each.changes);
        EXPECT_EQ(*readBoundedFile(historyPath()) != file, each.changes);
    }
    const AIOpsConversationSession* merged = find(*store, numbered(5));
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->title, QStringLiteral("received title"));
    EXPECT_EQ(merged->messages.front().text, QString(4000, u'e'));

    // Calls one after another, each saving the whole list: all end.
    for (int n = 0; n < 8; ++n) {
        AIOpsConversationSession again = conversation(n, 30, 4000, u'a');
        again.updatedAt = Date::fromUnixSeconds(1768000000.0 + n);
        const Ended ended = drive(store->applySyncedSessions(std::move(again)));
        ASSERT_TRUE(ended.ended) << n;
        ASSERT_FALSE(ended.failure) << n;
    }
    // Conversation 7 came last and has the latest date of the eight, 1768000007, so it leads the
    // list.
    EXPECT_EQ(store->sessions().front().id, numbered(7));
    EXPECT_EQ(makeStore()->sessions().size(), 64u);
}

TEST_F(SyncedApplyTest, AChangeMadeWhileTheMergeIsWrittenIsKept)
{
    auto store = makeStore({conversation(1, 2, 10), conversation(2, 2, 10)});
    AIOpsConversationSession received = conversation(7, 4, 20);
    AIOpsConversationSession replaced = conversation(2, 3, 30, u'r');
    // Later than the held copy's 1767000002. The two rounds thus cover a conversation that is new
    // to the store and one that replaces a held one.
    replaced.updatedAt = Date::fromUnixSeconds(1767000100.0);

    for (const AIOpsConversationSession& incoming : {received, replaced}) {
        SCOPED_TRACE(incoming.title.toStdString());
        // A job of the test's holds the writer's thread, so the merge's
        // write waits behind it and the draft surely changes before the
        // store hears back, however fast the write would otherwise end.
        auto gate = std::make_shared<QSemaphore>();
        // A failed ASSERT returns early, and the writer's thread would then wait in acquire for
        // good. The second release on the normal path only raises the count.
        const auto release = qScopeGuard([gate] { gate->release(); });
        QCoro::Task<void> hold =
            store->writerForTesting().run([gate](AIOpsConversationRepository&) { gate->acquire(); });
        QCoro::Task<void> merge = store->applySyncedSessions(incoming);
        const QString draft = QStringLiteral("typed while %1 was written").arg(incoming.title);
        // In the second round this is the very conversation being replaced, so the result has to
        // join the received messages with a draft that the merge had not seen when it started.
        store->updateSession(numbered(2), [&](AIOpsConversationSession& s) { s.draft = draft; });
        gate->release();
        ASSERT_TRUE(drive(std::move(hold)).ended);
        const Ended ended = drive(std::move(merge));
        ASSERT_TRUE(ended.ended);
        ASSERT_FALSE(ended.failure);
        // The draft has to be on disk before the second store below reads the file.
        store->flush();

        for (const auto& [where, sessions] :
             {std::pair{"in memory", store->sessions()}, std::pair{"on disk", makeStore()->sessions()}}) {
            SCOPED_TRACE(where);
            const auto byID = [&](const QUuid& id) -> const AIOpsConversationSession* {
                for (const AIOpsConversationSession& s : sessions)
                    if (s.id == id)
                        return &s;
                return nullptr;
            };
            ASSERT_NE(byID(numbered(2)), nullptr);
            EXPECT_EQ(byID(numbered(2))->draft, draft);
            ASSERT_NE(byID(incoming.id), nullptr);
            EXPECT_EQ(byID(incoming.id)->messages, incoming.messages);
        }
    }
}

} // namespace
} // namespace tw::test
