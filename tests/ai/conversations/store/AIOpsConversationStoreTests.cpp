// The conversation store without a model: loading and its order, the one
// update path and its limits, the window of the conversation a turn sends,
// the refusals of send, the local identity answer, creation and deletion,
// stopping without a turn, and a history that cannot be written. Turns
// against a provider are in tests/app/integration.

#include "ai/conversations/AIConversationLegacyFile.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "ai/llm/LLMError.h"
#include "foundation/AppLanguage.h"
#include "foundation/Date.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using Field = AIOpsConversationStore::Field;

// Every call gives the profile a new id, so a test that compares ids must use the fixture's own
// copy. The endpoint is dereferenced without a check, which means the literal has to stay an
// address that fromText accepts. Its host, models.example.test, is looked for later in the
// identity answer.
AIModelConfiguration profileFixture()
{
    AIModelConfiguration p;
    p.id = QUuid::createUuid();
    p.provider = QStringLiteral("custom");
    p.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://models.example.test/v1"));
    p.model = QStringLiteral("m-1");
    return p;
}

// Each message gets its own upper-case id without braces, so two messages with the same text are
// still distinct. The last field stays empty.
LLMMessage message(LLMRole role, QString text)
{
    return LLMMessage{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), role, std::move(text), QString()};
}

// Shared ground for the store tests: a temporary directory for the history and the collaborators
// the store points to. The stores are locals of the test bodies, so they are destroyed before the
// fixture members whose addresses they hold.
class StoreTest : public ::testing::Test {
protected:
    // The expected messages below are Chinese literals, so the language has to be fixed before a
    // store produces any text.
    void SetUp() override { setAppLanguage(QStringLiteral("zh-Hans")); }

    // The subdirectory does not exist at first; a test that wants a file there beforehand has to
    // create the directory itself.
    QString historyPath() const { return dir.path() + QStringLiteral("/ai-operations-v2/history.json"); }

    // A store whose history has been read.
    std::unique_ptr<AIOpsConversationStore> makeStore(std::optional<QString> path = std::nullopt)
    {
        // A refused history counts as loaded too, so this also serves the test with an unreadable
        // file. Calling it a second time with the same path reads back what an earlier store
        // wrote, provided that store was flushed first.
        auto store = startStore(std::make_shared<AIOpsConversationRepository>(path ? *path : historyPath()));
        EXPECT_TRUE(waitUntilLoaded(*store));
        return store;
    }

    // A store as the constructor leaves it, its read perhaps still running.
    std::unique_ptr<AIOpsConversationStore> startStore(std::shared_ptr<AIOpsConversationRepository> repository)
    {
        AIOpsConversationStore::Collaborators c;
        c.repository = std::move(repository);
        // Catalog, grants and coordinator are passed as plain pointers to fixture members, so a
        // test can change the grants directly and the store sees it.
        c.catalog = &catalog;
        c.grants = &grants;
        c.coordinator = &coordinator;
        // The lambda reads the member at each call instead of copying it now, so profile.reset()
        // in a test takes effect on a store that already exists.
        c.profile = [this] { return profile; };
        c.automaticReads = [] { return false; };
        return std::make_unique<AIOpsConversationStore>(std::move(c));
    }

    // The fatal assertion leaves only this helper, not the calling test. The file is closed when
    // the helper returns, so the bytes are on disk before a store is started on them.
    void writeHistory(const std::vector<AIOpsConversationSession>& sessions)
    {
        // QFile does not create missing directories, so opening the file would fail without this.
        QDir().mkpath(dir.path() + QStringLiteral("/ai-operations-v2"));
        QFile file(historyPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(AIOpsConversationRepository::encodeHistory(sessions));
    }

    // Small numbers are enough here, because the tests depend only on which session is later: 30
    // is newer than 20, and 20 newer than 10.
    static AIOpsConversationSession sessionAt(double secondsSince2001)
    {
        AIOpsConversationSession s = AIOpsConversationSession::makeEmpty(QUuid::createUuid());
        s.updatedAt = Date::fromReferenceSeconds(secondsSince2001);
        return s;
    }

    QTemporaryDir dir;
    AIDeviceCatalog catalog{[] { return QList<AIDeviceCatalogEntry>(); }};
    // Must stay declared before the coordinator, which is constructed with a reference to it;
    // members are initialised in declaration order.
    AIReadGrantStore grants;
    AIOpsConversationCoordinator coordinator{grants};
    std::optional<AIModelConfiguration> profile = profileFixture();
};

TEST_F(StoreTest, LoadsNewestFirstAndSelectsTheNewest)
{
    // The times 10, 30, 20 are neither rising nor falling, so neither the file order nor its
    // reverse gives the expected b, c, a.
    const auto a = sessionAt(10), b = sessionAt(30), c = sessionAt(20);
    writeHistory({a, b, c});
    auto store = makeStore();
    ASSERT_EQ(store->sessions().size(), 3u);
    EXPECT_EQ(store->sessions()[0].id, b.id);
    EXPECT_EQ(store->sessions()[1].id, c.id);
    EXPECT_EQ(store->sessions()[2].id, a.id);
    EXPECT_EQ(store->selectedSessionID(), b.id);
    EXPECT_FALSE(store->lastError());
}

TEST_F(StoreTest, AnUnreadableHistoryIsShownAndLeftAsItIs)
{
    QDir().mkpath(dir.path() + QStringLiteral("/ai-operations-v2"));
    QFile file(historyPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The JSON itself is well formed; it is the content that the repository refuses. The same
    // literal is compared byte for byte at the end.
    file.write(R"({"version": 3, "sessions": []})");
    file.close();
    {
        auto store = makeStore();
        EXPECT_TRUE(store->sessions().empty());
        EXPECT_FALSE(store->selectedSessionID());
        ASSERT_TRUE(store->lastError());
        // Only the beginning is compared, because the reason for the failure follows the colon.
        EXPECT_TRUE(store->lastError()->startsWith(QStringLiteral("历史读取失败，原文件已保留：")));
        // A new conversation cannot be written over the refused file: it is
        // taken out again and the reason shown.
        const std::optional<QUuid> id = store->newSession();
        ASSERT_TRUE(id);
        // newSession has already returned an id when the write fails. The flush waits for that
        // write, and running the events afterwards lets its outcome reach the store before the
        // checks.
        store->flush();
        QCoreApplication::processEvents();
        EXPECT_TRUE(store->sessions().empty());
        EXPECT_FALSE(store->selectedSessionID());
        ASSERT_TRUE(store->creationError());
        EXPECT_TRUE(store->creationError()->startsWith(QStringLiteral("新建对话失败，原会话已保留：")));
    }
    // The file is read only after the inner block has destroyed the store, so a write made during
    // destruction would be noticed as well.
    QFile again(historyPath());
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), QByteArray(R"({"version": 3, "sessions": []})"));
}

TEST_F(StoreTest, UpdateSessionStampsAndKeepsTheNewestEvidence)
{
    auto store = makeStore();
    const QUuid id = *store->newSession();
    const QUuid other = *store->newSession();
    // The stamp is kept by value, because the update that follows could change the session it came
    // from.
    const Date otherStamp = store->session(other)->updatedAt;

    // An unknown id changes nothing.
    store->updateSession(QUuid::createUuid(), [](AIOpsConversationSession& s) { s.draft = QStringLiteral("x"); });
    EXPECT_EQ(store->session(other)->updatedAt, otherStamp);

    // The ids are recorded in insertion order so that the check after trimming can tell which
    // entry was dropped, not just how many remain.
    std::vector<QUuid> ids;
    store->updateSession(id, [&](AIOpsConversationSession& s) {
        for (int i = 0; i < 128; ++i) {
            AIOpsReadEvidence e;
            e.id = QUuid::createUuid();
            ids.push_back(e.id);
            s.evidence.push_back(e);
        }
    });
    // 128 entries are still within the limit, so nothing is dropped and the mark stays off.
    EXPECT_FALSE(store->session(id)->contentTruncated);
    store->updateSession(id, [&](AIOpsConversationSession& s) {
        AIOpsReadEvidence e;
        e.id = QUuid::createUuid();
        s.evidence.push_back(e);
    });
    const AIOpsConversationSession& s = *store->session(id);
    EXPECT_EQ(s.evidence.size(), 128u);
    // The 129th entry pushes out the oldest one, ids[0]. The list is back at 128, starts with
    // ids[1], and the session is marked as truncated.
    EXPECT_EQ(s.evidence.front().id, ids[1]);
    EXPECT_TRUE(s.contentTruncated);
    store->flush();
}

TEST_F(StoreTest, TheHistoryWindowKeepsTheNewestMessagesThatFit)
{
    // The texts are ASCII letters, so n characters are also n bytes and the sizes in the cases can
    // be added up directly.
    const auto u = [](qsizetype n, QChar c = u'u') { return message(LLMRole::user, QString(n, c)); };
    const auto a = [](qsizetype n) { return message(LLMRole::assistant, QString(n, u'a')); };
    // One row of the table: the inputs of historyWindow, the number of messages expected to
    // remain, and whether the result must report that history was left out for lack of room.
    struct Case {
        const char* name;
        std::vector<LLMMessage> messages;
        QString context;
        QString prompt;
        std::optional<QString> excerpt;
        size_t kept;
        bool shortened;
    };
    const qint64 budget = AIOpsConversationStore::historyBudgetBytes;
    // A message costs its text plus 32 bytes, and the prompt counts too: two texts of 10 and the
    // prompt "q" come to 2 × 42 + 1 = 85. With two texts of 65,504 the sum is 131,073, one over.
    // Messages left out because they are empty or hold tool markup do not set shortened; that
    // reports the size limit alone.
    const std::vector<Case> cases = {
        {"empty history", {}, {}, QStringLiteral("q"), std::nullopt, 0, false},
        {"everything fits", {u(10), a(10)}, {}, QStringLiteral("q"), std::nullopt, 2, false},
        // 131,072 − 1 (prompt) − 2 × 32 leaves exactly the two texts.
        {"exactly at the limit", {u(65503), a(65504)}, {}, QStringLiteral("q"), std::nullopt, 2, false},
        {"one byte over drops the older message and the reply it leaves first",
         {u(65504), a(65504)}, {}, QStringLiteral("q"), std::nullopt, 0, true},
        {"the newest alone too large sends nothing, even when older ones fit",
         {u(10), a(10), u(10), a(budget)}, {}, QStringLiteral("q"), std::nullopt, 0, true},
        {"a context of the whole budget leaves no history", {u(10), a(10)}, QString(budget, u'c'),
         QStringLiteral("q"), std::nullopt, 0, true},
        {"only the first 4000 characters of the excerpt count",
         {u(10), a(10)}, {}, QStringLiteral("q"), QString(200000, u'e'), 2, false},
        {"empty texts are not history", {u(0), u(10), a(0)}, {}, QStringLiteral("q"), std::nullopt, 1, false},
        {"a reply with tool markup is left out",
         {u(10), message(LLMRole::assistant, QStringLiteral("x<|DSML|call")), u(5)}, {}, QStringLiteral("q"),
         std::nullopt, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto window =
            AIOpsConversationStore::historyWindow(c.messages, c.context, c.prompt, c.excerpt, std::nullopt);
        EXPECT_EQ(window.messages.size(), c.kept);
        EXPECT_EQ(window.shortened, c.shortened);
        // Whatever is dropped, a window that is not empty has to begin with a user message. This
        // is why losing an old question also costs the reply that followed it.
        if (!window.messages.empty()) {
            EXPECT_EQ(window.messages.front().role, AIWireMessage::Role::user);
        }
    }

    // A continued held prompt drops its earlier copy and what followed it.
    const std::vector<LLMMessage> held = {message(LLMRole::user, QStringLiteral("first")),
                                          message(LLMRole::assistant, QStringLiteral("answer")),
                                          message(LLMRole::user, QStringLiteral("held")),
                                          message(LLMRole::assistant, QStringLiteral("需要确认读取范围"))};
    // The held text is passed twice, as the prompt of this turn and as the marker to look for in
    // the history. The copy at index 2 and the reply after it go, leaving two of four messages,
    // and that removal does not count as shortening.
    const auto window =
        AIOpsConversationStore::historyWindow(held, {}, QStringLiteral("held"), std::nullopt, QStringLiteral("held"));
    ASSERT_EQ(window.messages.size(), 2u);
    EXPECT_EQ(window.messages[1].text, QStringLiteral("answer"));
    EXPECT_FALSE(window.shortened);
}

TEST_F(StoreTest, SendRefusesWhatCannotStart)
{
    auto store = makeStore();
    const QUuid id = *store->newSession();
    // The draft is set first so that the refusal below can be shown to leave it alone.
    store->setDraft(QStringLiteral("draft"));

    // Text of nothing but whitespace is ignored silently: no turn and no error either.
    store->send(QStringLiteral(" \n\t "));
    EXPECT_FALSE(store->isWorking());
    EXPECT_FALSE(store->lastError());

    // 16,385 bytes: refused with its message, nothing recorded.
    const QString tooLong = QString(5461, QChar(u'长')) + QStringLiteral("xx");
    // 5,461 characters of three bytes plus two ASCII letters: 5,461 × 3 + 2 = 16,385 bytes,
    // although the string has only 5,463 characters. The assertion guards the arithmetic, since
    // the refusal depends on the encoded size.
    ASSERT_EQ(tooLong.toUtf8().size(), 16385);
    store->send(tooLong);
    EXPECT_FALSE(store->isWorking());
    const QString refused = QStringLiteral("问题超过本轮上下文长度，请缩短问题或通过日志片段附加需要分析的内容；草稿已保留。");
    EXPECT_EQ(store->lastError(), refused);
    // The refusal is recorded both as the store's last error and under the conversation it
    // concerns.
    EXPECT_EQ(store->error(id), refused);
    EXPECT_TRUE(store->session(id)->messages.empty());
    EXPECT_EQ(store->session(id)->draft, QStringLiteral("draft"));

    // No profile: nothing happens at all.
    profile.reset();
    // The earlier refusal has to be cleared, or the check below would find it and could not tell
    // whether this send added an error.
    store->setLastError(std::nullopt);
    store->send(QStringLiteral("hello"));
    EXPECT_FALSE(store->isWorking());
    EXPECT_FALSE(store->lastError());
    store->flush();
}

TEST_F(StoreTest, AnIdentityQuestionIsAnsweredHereAndSaved)
{
    auto store = makeStore();
    // No conversation exists yet, so send has to create one. The spaces around the question and
    // its capitals must not keep it from being recognised.
    store->send(QStringLiteral("  What Model Are You? "));
    EXPECT_FALSE(store->isWorking());
    EXPECT_FALSE(store->turnID());
    ASSERT_EQ(store->sessions().size(), 1u);
    const AIOpsConversationSession& s = store->sessions().front();
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0].role, LLMRole::user);
    EXPECT_TRUE(s.messages[1].text.contains(QStringLiteral("models.example.test")));
    ASSERT_TRUE(s.replyModels);
    // The entry is found by the id of the reply, not of the question, and marks it as an answer
    // given locally.
    EXPECT_TRUE(s.replyModels->at(s.messages[1].id).localConnectionInfo);
    EXPECT_EQ(s.modelProfileID, profile->id);
    store->flush();
    // The second store reads the same file while the first is still alive, which works because the
    // flush has put the two messages on disk.
    auto reopened = makeStore();
    ASSERT_EQ(reopened->sessions().size(), 1u);
    EXPECT_EQ(reopened->sessions().front().messages.size(), 2u);
}

TEST_F(StoreTest, SixtyFourConversationsAreTheLimit)
{
    std::vector<AIOpsConversationSession> full;
    for (int i = 0; i < 64; ++i)
        full.push_back(sessionAt(i));
    writeHistory(full);
    auto store = makeStore();
    ASSERT_EQ(store->sessions().size(), 64u);
    // At the limit no id is returned and the list is unchanged; the reason is available only
    // through creationError.
    EXPECT_FALSE(store->newSession());
    EXPECT_EQ(store->creationError(), QStringLiteral("历史已达 64 个会话，请先删除不需要的记录。"));

    // Without a selected conversation nothing that needs one happens.
    store->deleteSession(*store->selectedSessionID());
    EXPECT_EQ(store->sessions().size(), 63u);
    // Deleting the selected conversation leaves nothing selected; the selection does not move to a
    // neighbour.
    EXPECT_FALSE(store->selectedSessionID());
    EXPECT_TRUE(store->newSession());
    // A successful creation also removes the message left by the refused one.
    EXPECT_FALSE(store->creationError());
    store->flush();
}

TEST_F(StoreTest, DeletingForgetsTheConversationsQueueAndTier)
{
    auto store = makeStore();
    const QUuid kept = *store->newSession();
    const QUuid gone = *store->newSession();
    // The permission goes to the selected conversation, which is the one created last and about to
    // be deleted.
    store->setPermission(AIOperationPermission::full);
    EXPECT_EQ(store->permission(), AIOperationPermission::full);
    store->deleteSession(gone);
    EXPECT_FALSE(store->selectedSessionID());
    // With no conversation selected the answer falls back to ask. The next check looks into the
    // table itself, because this fallback alone would not show that the entry is gone.
    EXPECT_EQ(store->permission(), AIOperationPermission::ask);
    EXPECT_FALSE(store->permissions().contains(gone));
    ASSERT_EQ(store->sessions().size(), 1u);
    EXPECT_EQ(store->sessions().front().id, kept);
    store->flush();
    EXPECT_EQ(makeStore()->sessions().size(), 1u);
}

TEST_F(StoreTest, ApprovingAccessChecksTheRequestFirst)
{
    auto store = makeStore();
    // A selected conversation is needed so that the two calls below fail for the reasons under
    // test. The different exception types show which check refused.
    store->newSession();
    // A request id that is not the pending one.
    EXPECT_THROW(store->approveAccess(QUuid::createUuid()), AIDeviceScopeError);
    // No device selection, no verified model: the tools are not available.
    EXPECT_THROW(store->approveAccess(std::nullopt), LLMError);
    EXPECT_FALSE(store->grant());
    store->flush();
}

TEST_F(StoreTest, StoppingWithoutATurnStillWithdrawsTheGrantAndSaves)
{
    auto store = makeStore();
    const QUuid id = *store->newSession();
    AIReadGrant grant;
    grant.id = QUuid::createUuid();
    grant.sessionID = id;
    grant.modelFingerprint = profile->fingerprint();
    // The grant is put straight into the shared grant store, bypassing approval, so that stop has
    // something to withdraw without a turn or a model.
    grants.store(grant);
    store->stop();
    EXPECT_FALSE(grants.current(id));
    EXPECT_FALSE(store->isWorking());
    // The write runs in the background, so at this moment it may be pending or already finished;
    // both are accepted. Only after the flush must the file exist.
    EXPECT_TRUE(store->isSaving() || QFile::exists(historyPath()));
    store->flush();
    EXPECT_TRUE(QFile::exists(historyPath()));
}

TEST_F(StoreTest, EqualValuesDoNotNotifyButTablesAlwaysDo)
{
    auto store = makeStore();
    QSignalSpy spy(store.get(), &AIOpsConversationStore::changed);
    // These three setters receive the values a new store already holds, so they must not emit
    // anything.
    store->setDeviceRequiredSessionID(std::nullopt);
    store->setShortenedContextSessions({});
    store->setLastError(std::nullopt);
    EXPECT_EQ(spy.count(), 0);
    store->setLastError(QStringLiteral("x"));
    store->setLastError(QStringLiteral("x"));
    // The first call changes the value and notifies; the second sets the same text and stays
    // silent.
    EXPECT_EQ(spy.count(), 1);
    store->setPermission(AIOperationPermission::ask);
    store->setPermission(AIOperationPermission::ask);
    int permissionNotices = 0;
    // Other fields may have notified as well, so only signals whose first argument is permissions
    // are counted. Two equal calls give two notices, unlike the error above.
    for (const QList<QVariant>& args : spy)
        permissionNotices += args.at(0).value<Field>() == Field::permissions;
    EXPECT_EQ(permissionNotices, 2);
    store->flush();
}

TEST_F(StoreTest, RenamingRedactsTheTitleAndTheWriteIsOneFile)
{
    auto store = makeStore();
    const QUuid id = *store->newSession();
    // The title has a secret-like pair followed by ordinary words; only the absence of the value
    // is checked, not the exact replacement text.
    store->rename(id, QStringLiteral("token=abcdef123456 重启"));
    EXPECT_FALSE(store->session(id)->title.contains(QStringLiteral("abcdef123456")));
    EXPECT_EQ(store->session(id)->titleManuallyEdited, true);
    // Many saves in a row: the writer coalesces them, the last state wins.
    for (int i = 0; i < 50; ++i) {
        store->setDraft(QStringLiteral("draft %1").arg(i));
        store->persist();
    }
    store->flush();
    auto reopened = makeStore();
    EXPECT_EQ(reopened->session(id)->draft, QStringLiteral("draft 49"));
    // Hidden files are listed as well, so a leftover temporary file with a leading dot would make
    // the comparison fail.
    const QStringList files = QDir(dir.path() + QStringLiteral("/ai-operations-v2")).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(files, QStringList{QStringLiteral("history.json")});
}

// A history repository whose read waits until the test lets it go.
class LatchedRepository : public AIOpsConversationRepository {
public:
    using AIOpsConversationRepository::AIOpsConversationRepository;

    // The lock is released before the real read starts, so release never waits for disk work. As
    // the wait tests the flag, a release that comes before the load is not lost, and later loads
    // pass straight through.
    std::vector<AIOpsConversationSession> load() override
    {
        {
            std::unique_lock lock(latchMutex_);
            released_.wait(lock, [this] { return open_; });
        }
        return AIOpsConversationRepository::load();
    }
    void release()
    {
        {
            const std::lock_guard lock(latchMutex_);
            // Set under the mutex, so the change cannot fall between the reader's test of the flag
            // and its going to sleep, which would leave it waiting forever.
            open_ = true;
        }
        released_.notify_all();
    }

private:
    std::mutex latchMutex_;
    std::condition_variable released_;
    bool open_ = false;
};

TEST_F(StoreTest, TheConstructorReturnsBeforeTheReadAndChangesMeanwhileAreRefused)
{
    const auto older = sessionAt(10), newer = sessionAt(20);
    writeHistory({older, newer});
    QFile file(historyPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    // The test keeps its own typed pointer, because the store knows only the base class and the
    // test must call release later.
    auto repository = std::make_shared<LatchedRepository>(historyPath());
    auto store = startStore(repository);
    // The spy is connected while the read is still held back, so the one loaded signal cannot be
    // missed.
    QSignalSpy loaded(store.get(), &AIOpsConversationStore::loaded);
    EXPECT_FALSE(store->isLoaded());
    EXPECT_TRUE(store->sessions().empty());

    // Each of these would write the empty list over the history.
    EXPECT_FALSE(store->newSession());
    EXPECT_EQ(store->creationError(), QStringLiteral("历史仍在读取，请稍后再试。"));
    store->setDraft(QStringLiteral("typed early"));
    store->deleteSession(newer.id);
    store->persist();
    store->stop();
    store->syncActionRecords(true);
    store->send(QStringLiteral("hello"));
    EXPECT_EQ(store->lastError(), QStringLiteral("历史仍在读取，请稍后再试。"));
    // The import answers asynchronously, so its result is awaited; it has to come back as a
    // refusal while the latch is still closed.
    EXPECT_FALSE(waitFor(store->importLegacySession(AIConversationSession{.id = QUuid::createUuid()})));
    EXPECT_TRUE(store->sessions().empty());

    repository->release();
    ASSERT_TRUE(waitUntilLoaded(*store));
    EXPECT_EQ(loaded.count(), 1);
    ASSERT_EQ(store->sessions().size(), 2u);
    EXPECT_EQ(store->sessions()[0].id, newer.id);
    EXPECT_EQ(store->selectedSessionID(), newer.id);
    EXPECT_FALSE(store->lastError()) << "the refusals are over";
    EXPECT_FALSE(store->creationError());
    store->flush();
    // The flush comes first so that a write queued by one of the refused calls would already be in
    // the file. The comparison is on bytes, so even an equal history encoded differently would
    // show.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before) << "nothing was written before or because of the read";
}

TEST_F(StoreTest, AStoreDestroyedDuringTheReadIsLeftAlone)
{
    writeHistory({sessionAt(10)});
    auto repository = std::make_shared<LatchedRepository>(historyPath());
    auto store = startStore(repository);
    // The read ends while the store is being destroyed (its writer waits
    // for it); the result is dropped and nothing touches the store after.
    std::thread releaser([repository] {
        QThread::msleep(50);
        repository->release();
    });
    store.reset();
    releaser.join();
    QElapsedTimer settle;
    settle.start();
    // Events are run for 200 ms so that a result still queued for the destroyed store would be
    // delivered now, inside the test.
    while (settle.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(repository.use_count(), 1) << "no job holds the repository any more";
}

} // namespace
} // namespace tw::test

namespace tw::test {
namespace {

TEST(StoreReceiptPrompt, TheReceiptIsCutAtItsByteLimitWithANote)
{
    // This test does not use the fixture, so it has to set the language for its literals itself.
    setAppLanguage(QStringLiteral("zh-Hans"));
    // The fixed opening names the host passed in and does not count towards the limit: a receipt
    // of exactly 12,288 bytes still goes whole behind it.
    const QString head = QStringLiteral("继续处理此会话的原始请求，分析本机 SSH 执行回执。固定目标：host-1\n");
    const QString note = QStringLiteral("\n回执过长，本轮只分析以上片段；完整回执保留在本地。");
    const AIDataRedactor redactor;
    struct Case {
        const char* name;
        QString receipt;
        QString excerpt;
    };
    const QString exact(12288, u'x');
    // 12,287 ASCII bytes and a three-byte character: the cut leaves two of
    // its bytes, which become one replacement character.
    const QString split = QString(12287, u'x') + QStringLiteral("长");
    // The second row has 12,289 bytes: the first 12,288 are kept and the note is added after them,
    // so the excerpt with its note is longer than the limit.
    const std::vector<Case> cases = {
        {"exactly 12,288 bytes go whole", exact, exact},
        {"one byte more is cut and noted", exact + QStringLiteral("y"), exact + note},
        {"a character cut at the end is replaced", split, QString(12287, u'x') + QChar(0xFFFD) + note},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AIOpsConversationStore::receiptFollowupPrompt(c.receipt, redactor, QStringLiteral("host-1")),
                  head + c.excerpt);
    }
    // What goes to the model is redacted; a known secret never leaves.
    const AIDataRedactor keyed(QStringList{QStringLiteral("s3cr3t-pass")});
    const QString prompt = AIOpsConversationStore::receiptFollowupPrompt(
        QStringLiteral("stdout：\nlogin s3cr3t-pass ok"), keyed, QStringLiteral("host-1"));
    EXPECT_FALSE(prompt.contains(QStringLiteral("s3cr3t-pass")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("[REDACTED]")));
}

} // namespace
} // namespace tw::test
