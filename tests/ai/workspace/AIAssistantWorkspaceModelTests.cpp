// The assistant's screen without widgets over real stores: a conversation
// store on a temporary history file (its model key held back so that a turn
// stays running), the older chat store in memory, the model settings over
// temporary settings, and a device catalog over a fixture of the live
// stores. Layout thresholds, the read-only modes, titles, sending and its
// refusals, the incoming server, the catalog index, titles and status
// lines of devices, history rows and notices.

#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/context/AILiveCatalogEntries.h"
#include "ai/context/FakeReadSource.h"
#include "ai/conversations/AIConversationStore.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/workspace/AIAssistantWorkspaceModel.h"
#include "foundation/AppLanguage.h"
#include "foundation/Completion.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

namespace tw::test {
namespace {

// Keeps the older chat's records in a vector instead of a file. The mutex guards it in load, save
// and written, because the store and the test reach it from different threads; the vector is
// assigned directly only before the store exists.
class MemoryLegacy : public AIConversationPersisting {
public:
    std::vector<AIConversationSession> stored;
    std::vector<AIConversationSession> load() override
    {
        std::lock_guard lock(mutex);
        return stored;
    }
    void save(const std::vector<AIConversationSession>& sessions) override
    {
        std::lock_guard lock(mutex);
        stored = sessions;
    }
    // What was last written, read from another thread than the store's.
    std::vector<AIConversationSession> written()
    {
        // The caller gets a copy made under the lock, so it can compare a fixed list while a later
        // save replaces the vector.
        std::lock_guard lock(mutex);
        return stored;
    }
    std::mutex mutex;
};

// The id is the same at each call, so customProfile("m-2") is the same profile with another model,
// not a second profile. The active id chosen in SetUp therefore still fits after the list is
// replaced.
AIModelConfiguration customProfile(const QString& model = QStringLiteral("m-1"))
{
    AIModelConfiguration p;
    p.id = QUuid(QStringLiteral("B0000000-0000-4000-8000-000000000001"));
    p.name = QStringLiteral("custom");
    p.provider = QStringLiteral("custom");
    p.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://models.example.test/v1"));
    p.model = model;
    return p;
}

// The number runs through the session id, the message id and the time, so session 2 is one second
// newer than session 1. Each session holds a single user message, the count the read-only test
// expects on screen.
AIConversationSession legacySession(int n, const QString& title)
{
    AIConversationSession s;
    s.id = QUuid(QStringLiteral("C0000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
    s.title = title;
    s.updatedAt = Date::fromReferenceSeconds(700000000 + n);
    s.messages = {LLMMessage{QStringLiteral("m%1").arg(n), LLMRole::user, QStringLiteral("old question"), {}}};
    return s;
}

// Builds a small directory for each test: the host web with container c1, and the cluster lab with
// guest qemu/101. The catalog reads them from the fake source, the conversation store uses the
// catalog, and the model sits on top. Tests change the source, the clock or the held key and then
// look at what the model reports.
class WorkspaceModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The titles and notices expected below are Chinese literals, so the language has to be
        // fixed before a model builds any text.
        setAppLanguage(QStringLiteral("zh-Hans"));
        web = server(1, ServerKind::linux, QStringLiteral("web"));
        lab = server(2, ServerKind::pve, QStringLiteral("lab"));
        source.serverList = {web, lab};
        auto snapshot = std::make_shared<PVEClusterSnapshot>();
        PVEInstanceSummary vm;
        vm.id = QStringLiteral("qemu/101");
        vm.name = QStringLiteral("db");
        vm.node = QStringLiteral("pve1");
        vm.kind = PVEGuestKind::qemu;
        vm.status = QStringLiteral("running");
        snapshot->instances = {vm};
        source.pve.insert(lab.id, snapshot);
        DockerServerSnapshot docker;
        DockerContainer api;
        api.id = QStringLiteral("c1");
        api.name = QStringLiteral("api");
        docker.containers = {api};
        source.docker.insert(web.id, docker);

        // The records are put in place before the store is constructed, so its load finds them.
        // They are an empty list unless a derived fixture has filled legacyStored first.
        legacyPersistence->stored = legacyStored;
        legacy = std::make_unique<AIConversationStore>(legacyPersistence);
        ASSERT_TRUE(waitUntilLoaded(*legacy));
        settings = std::make_unique<AIModelSettingsStore>(defaults, credentials, AIModelToolProbe{},
                                                          AIModelConnectionTest{});
        // The profile list comes first, because the active id names one of its members. Without an
        // active profile canSend is false, and the sending tests could not start a turn.
        settings->setProfiles({customProfile()});
        settings->setActiveID(customProfile().id);
        agent = std::make_unique<AIOpsAgentWorkspaceStore>(false, dir.path() + QStringLiteral("/agent"));

        AIOpsConversationStore::Collaborators c;
        c.repository = std::make_shared<AIOpsConversationRepository>(dir.path() + QStringLiteral("/history.json"));
        c.catalog = &catalog;
        c.grants = &grants;
        c.coordinator = &coordinator;
        // The active profile is looked up at each call, so a later setProfiles or setActiveID
        // reaches the conversation store without building it again.
        c.profile = [this] { return settings->activeConfiguration(); };
        c.automaticReads = [] { return false; };
        // The key never arrives: a sent turn stays running until stopped.
        c.key = [held = heldKey](AIModelConfiguration) -> QCoro::Task<std::optional<QString>> {
            // The handle is copied into the coroutine's own frame before it suspends, because the
            // captures belong to the lambda object and not to the coroutine. Finishing heldKey
            // ends the wait, which the failed-turn test uses with an empty key.
            Completion<std::optional<QString>>::Awaiter waiting{held};
            co_return co_await waiting;
        };
        store = std::make_unique<AIOpsConversationStore>(std::move(c));
        ASSERT_TRUE(waitUntilLoaded(*store));
    }

    // Each call gives a new model over the same stores and settings, so what a second model
    // already knows must have been kept there. Without an argument the account function stays
    // empty, which the official-model test uses as the case of no account store.
    std::unique_ptr<AIAssistantWorkspaceModel> makeModel(std::function<bool()> account = {})
    {
        AIAssistantWorkspaceInputs in;
        in.conversation = legacy.get();
        in.agentWorkspace = agent.get();
        in.operations = store.get();
        in.catalog = &catalog;
        in.modelSettings = settings.get();
        in.stores = &source;
        in.defaults = defaults.get();
        in.onOpenSource = [this](const AIOpsAssetRoute& route) { opened.push_back(route); };
        in.officialAccountReady = std::move(account);
        // The model asks the fixture for the time at each reading, so a test moves time by
        // assigning clock and never has to wait for a cache to age.
        in.now = [this] { return clock; };
        return std::make_unique<AIAssistantWorkspaceModel>(std::move(in));
    }

    // These four build stable ids the way the catalog names its entries: a prefix, the owner's
    // lower-case id and, below a cluster or host, the guest or container. vmID gives "pve:", the
    // id of lab and ":qemu/101". Another prefix would name a device the catalog does not have.
    QString hostID(const ManagedServer& s) const { return QStringLiteral("linux:") + lowerID(s); }
    QString clusterID(const ManagedServer& s) const { return QStringLiteral("pve:") + lowerID(s); }
    QString vmID() const { return QStringLiteral("pve:") + lowerID(lab) + QStringLiteral(":qemu/101"); }
    QString containerID() const { return QStringLiteral("docker:") + lowerID(web) + QStringLiteral(":c1"); }

    AIAssetReference reference(AIAssetKind kind, const QString& stableID, const QString& name) const
    {
        return *AIAssetReference::make(kind, stableID, name);
    }

    QTemporaryDir dir;
    FakeReadSource source;
    ManagedServer web, lab;
    // Counts the runs of the catalog's loader and so makes cache hits visible: a lookup answered
    // from an existing map leaves the number as it was.
    int catalogLoads = 0;
    // Each load builds a new bridge over the source. A change a test makes to the source is
    // therefore seen in the catalog entries after the next load, not in entries already handed
    // out.
    AIDeviceCatalog catalog{[this] {
        ++catalogLoads;
        return makeAIOpsCachedReadBridge(source);
    }};
    AIReadGrantStore grants;
    // Takes a reference to the grants and so is declared after them; members are constructed in
    // this order and destroyed in the reverse one.
    AIOpsConversationCoordinator coordinator{grants};
    std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();
    std::shared_ptr<AIModelCredentialStore> credentials =
        std::make_shared<AIModelCredentialStore>(std::make_shared<MemorySecretStore>());
    std::shared_ptr<Completion<std::optional<QString>>> heldKey = Completion<std::optional<QString>>::make();
    std::vector<AIConversationSession> legacyStored;
    std::shared_ptr<MemoryLegacy> legacyPersistence = std::make_shared<MemoryLegacy>();
    std::unique_ptr<AIConversationStore> legacy;
    std::unique_ptr<AIModelSettingsStore> settings;
    std::unique_ptr<AIOpsAgentWorkspaceStore> agent;
    // Holds plain pointers to the catalog, the grants and the coordinator, and a callback that
    // reads settings. Being declared after all of them, it is destroyed first and never outlives
    // what it points to.
    std::unique_ptr<AIOpsConversationStore> store;
    Date clock = Date::fromReferenceSeconds(800000000);
    std::vector<AIOpsAssetRoute> opened;
};

TEST_F(WorkspaceModelTest, WidthThresholdsOfTheDockedHistoryTitleAndPopover)
{
    auto model = makeModel();
    // Before the first measurement the layout is the narrow one, even pinned.
    EXPECT_EQ(model->workspaceWidth(), 800);
    // The pin is set while the window is wide and the width is then taken back, so the saved pin
    // outlives a width that refuses docking. The docked row of the table below depends on this
    // pin.
    model->setWorkspaceWidth(1200);
    model->toggleHistoryPin();
    model->setWorkspaceWidth(800);
    EXPECT_TRUE(model->savedHistoryPinned());
    EXPECT_FALSE(model->isHistoryDocked());

    struct Case {
        double width;
        bool docked, compact;
        double title, popover;
    };
    // The popover column is the width less 32, held between 320 and 400: 300 would give 268 and is
    // raised to 320, 380 gives 348, 432 gives exactly 400. Pairs such as 699.9 and 700, or 1019.9
    // and 1020, show that each limit itself belongs to the wider layout.
    const Case cases[] = {
        {300, false, true, 140, 320},  {380, false, true, 140, 348},  {400, false, true, 140, 368},
        {432, false, true, 140, 400},  {500, false, true, 200, 400},  {600, false, true, 220, 400},
        {699, false, true, 220, 400},  {699.9, false, true, 220, 400}, {700, false, false, 260, 400},
        {1019.9, false, false, 260, 400}, {1020, true, false, 260, 400},
    };
    for (const Case& c : cases) {
        model->setWorkspaceWidth(c.width);
        EXPECT_EQ(model->isHistoryDocked(), c.docked) << c.width;
        EXPECT_EQ(model->isCompact(), c.compact) << c.width;
        EXPECT_DOUBLE_EQ(model->titleWidth(), c.title) << c.width;
        EXPECT_DOUBLE_EQ(model->historyPopoverWidth(), c.popover) << c.width;
        EXPECT_EQ(model->offersHistoryPin(), c.width >= 1020) << c.width;
    }
}

TEST_F(WorkspaceModelTest, HistoryToggleUnpinsOnlyOnAWideWindowAndThePinIsKept)
{
    auto model = makeModel();
    model->setWorkspaceWidth(1020);
    model->toggleHistoryPin();
    EXPECT_TRUE(model->savedHistoryPinned());
    EXPECT_FALSE(model->showHistory()) << "a pinned panel stays docked through the pin alone";
    // The fallback is chosen against the expected value, false here and true after the unpinning
    // below. A key that was never written therefore fails either check, so both states have to be
    // stored explicitly.
    EXPECT_TRUE(defaults->boolean(AIAssistantWorkspaceModel::historyPinnedKey).value_or(false));
    EXPECT_TRUE(makeModel()->savedHistoryPinned()) << "read back at construction";

    // Just below the docking limit the same toggle opens the popover and leaves the saved pin
    // alone; back at 1020 it removes the pin instead.
    model->setWorkspaceWidth(1019.9);
    // Opened by hand first, so that toggleHistory has another popover to close.
    model->setShowApprovals(true);
    model->toggleHistory();
    EXPECT_TRUE(model->showHistory());
    EXPECT_TRUE(model->savedHistoryPinned());
    EXPECT_FALSE(model->showApprovals()) << "the two popovers exclude each other";
    model->toggleApprovals();
    EXPECT_FALSE(model->showHistory());
    EXPECT_TRUE(model->showApprovals());

    model->setWorkspaceWidth(1020);
    model->toggleHistory();
    EXPECT_FALSE(model->savedHistoryPinned());
    EXPECT_FALSE(model->showHistory());
    EXPECT_FALSE(model->isHistoryDocked());
    EXPECT_FALSE(defaults->boolean(AIAssistantWorkspaceModel::historyPinnedKey).value_or(true));

    // Closing from the panel unpins too; opening a row from a pinned panel
    // keeps it docked.
    model->toggleHistoryPin();
    const QUuid id = *store->newSession();
    model->openHistoryItem(id);
    EXPECT_TRUE(model->isHistoryDocked());
    model->closeHistory();
    EXPECT_FALSE(model->savedHistoryPinned());
    EXPECT_FALSE(model->isHistoryDocked());
}

TEST_F(WorkspaceModelTest, TitlesAndTheReadOnlyInvestigation)
{
    auto model = makeModel();
    EXPECT_EQ(model->currentTitle(), QStringLiteral("新对话")) << "no conversation selected";
    EXPECT_FALSE(model->currentSessionID());

    // newSession gives an empty optional once the store is full. Here the store has just been set
    // up empty, so the result can be dereferenced unchecked.
    const QUuid id = *store->newSession();
    store->rename(id, QStringLiteral("磁盘检查"));
    // The device is written straight into the session, without the selection path, to give the
    // title caption something to show when the conversation is opened again.
    store->updateSession(id, [&](AIOpsConversationSession& s) {
        s.resources = {reference(AIAssetKind::linuxHost, hostID(web), QStringLiteral("web"))};
    });
    // With a draft in place canSend is true before the switch, so the false result below comes
    // from the read-only view and not from an empty composer.
    store->setDraft(QStringLiteral("df -h"));
    EXPECT_EQ(model->currentTitle(), QStringLiteral("磁盘检查"));
    EXPECT_TRUE(model->canSend());

    // An investigation that is not in the loaded history.
    const QUuid investigation = QUuid(QStringLiteral("D0000000-0000-4000-8000-000000000001"));
    // An id that neither chat store holds opens the agent workspace's view. viewingLegacy marks
    // that view, while viewingOldText stands for the text of an older chat. The conversation
    // selected before still exists in the store, so its id, resources and draft are each checked
    // not to show through.
    model->openHistoryItem(investigation);
    EXPECT_TRUE(model->viewingLegacy());
    EXPECT_FALSE(model->viewingOldText());
    EXPECT_EQ(model->currentSessionID(), agent->selectedSessionID())
        << "the agent workspace's selection, not the selected conversation";
    EXPECT_NE(model->currentSessionID(), std::optional<QUuid>(id));
    EXPECT_TRUE(model->currentResources().empty());
    EXPECT_FALSE(model->canSend());
    EXPECT_FALSE(model->canOpenTaskHistory());
    EXPECT_EQ(model->currentTitle(), QStringLiteral("旧调查记录"));
    EXPECT_FALSE(model->showsAssistantConversation());

    // Opening a conversation the store does hold leaves the investigation again, and the title
    // caption is then drawn from its one resource.
    model->openHistoryItem(id);
    EXPECT_FALSE(model->viewingLegacy());
    EXPECT_EQ(model->currentSessionID(), std::optional<QUuid>(id));
    EXPECT_EQ(model->titleCaption(), QStringLiteral("web"));
    EXPECT_TRUE(model->canOpenTaskHistory());
}

TEST_F(WorkspaceModelTest, SendingIsRefusedForBlankDraftsAnotherConversationsTurnAndNoModel)
{
    auto model = makeModel();
    const QUuid first = *store->newSession();
    // The last sample contains U+3000, the ideographic space. A trim limited to ASCII white space
    // would leave it in place and let a blank question through.
    for (const QString& blank : {QString(), QStringLiteral("  \n\t "), QStringLiteral("\u3000\n")}) {
        store->setDraft(blank);
        EXPECT_FALSE(model->canSend()) << blank.toStdString();
    }
    store->setDraft(QStringLiteral("查看负载"));
    EXPECT_TRUE(model->canSend());
    model->sendDraft();
    // The turn starts asynchronously and then waits for the held key, so the store stays busy from
    // here until stop() is called.
    ASSERT_TRUE(waitUntil([&] { return store->isWorking(); }));
    EXPECT_TRUE(model->isCurrentSessionWorking());

    // The new conversation is selected while the turn still runs in the first one. The store as a
    // whole is busy, but the conversation on screen is not, and sending is refused all the same:
    // the store runs one turn at a time across its conversations.
    const QUuid second = *store->newSession();
    store->setDraft(QStringLiteral("另一个问题"));
    EXPECT_EQ(model->currentSessionID(), std::optional<QUuid>(second));
    EXPECT_FALSE(model->isCurrentSessionWorking());
    EXPECT_FALSE(model->canSend()) << "a turn of another conversation runs";
    // The notice is searched for by its text, since its place in the list is not what this test is
    // about.
    bool otherNotice = false;
    for (const AIAssistantTurnNotice& n : model->turnNotices())
        otherNotice |= n.text == QStringLiteral("另一会话正在生成；可编辑草稿，完成后发送。");
    EXPECT_TRUE(otherNotice);

    // No wait is needed after stop(): the store is free at once, and the second conversation's
    // draft, typed while the other turn ran, is ready to send.
    store->stop();
    EXPECT_TRUE(model->canSend());
    // Without an active profile the draft alone is not enough. The setup notice has to be the
    // first in the list, so only front() is looked at.
    settings->setActiveID(std::nullopt);
    EXPECT_FALSE(model->canSend());
    ASSERT_FALSE(model->turnNotices().empty());
    EXPECT_EQ(model->turnNotices().front().kind, AIAssistantTurnNotice::Kind::modelSetup);
    Q_UNUSED(first);
}

TEST_F(WorkspaceModelTest, SwitchingTheModelStopsTheTurnAndDropsConsentsButARenameDoesNot)
{
    auto model = makeModel();
    model->appear();
    store->newSession();
    store->setDraft(QStringLiteral("查看负载"));
    store->setSelectedExcerpt(QStringLiteral("kernel: oom"));
    model->sendDraft();
    ASSERT_TRUE(model->pendingExcerpt()) << "an excerpt with text waits for consent";
    EXPECT_EQ(model->pendingExcerpt()->text, QStringLiteral("kernel: oom"));
    EXPECT_FALSE(store->isWorking());

    // The name is not part of the fingerprint: nothing closes.
    AIModelConfiguration renamed = customProfile();
    renamed.name = QStringLiteral("renamed");
    // The replaced list holds the same id, endpoint and model under another name, so the consent
    // given for this model still fits.
    settings->setProfiles({renamed});
    EXPECT_TRUE(model->pendingExcerpt());

    // The argument decides about the excerpt only: false sends the question without it, and a turn
    // starts in both cases.
    model->confirmExcerpt(false);
    ASSERT_TRUE(waitUntil([&] { return store->isWorking(); }));
    EXPECT_FALSE(model->pendingExcerpt());
    EXPECT_EQ(store->selectedSession()->selectedExcerpt, std::optional<QString>(QStringLiteral("kernel: oom")))
        << "sending the question alone leaves the stored excerpt";

    // A preview is opened by hand, so that the switch has an open consent to close besides the
    // running turn. The profile that follows keeps its id and changes the model, so a switch has
    // to be noticed by content and not by id.
    model->setPreviewAccess(AIOpsConversationStore::AccessRequest{});
    settings->setProfiles({customProfile(QStringLiteral("m-2"))});
    EXPECT_FALSE(store->isWorking()) << "a model switch stops the running turn";
    EXPECT_FALSE(model->previewAccess());
    EXPECT_FALSE(model->pendingExcerpt());
}

TEST_F(WorkspaceModelTest, AStaleExcerptConsentSendsNothing)
{
    auto model = makeModel();
    store->newSession();
    store->setDraft(QStringLiteral("查看负载"));
    store->setSelectedExcerpt(QStringLiteral("  kernel: oom\n"));
    model->sendDraft();
    ASSERT_TRUE(model->pendingExcerpt());
    EXPECT_EQ(model->pendingExcerpt()->text, QStringLiteral("  kernel: oom\n")) << "the excerpt untrimmed";
    // One added character is enough. The consent belongs to the question as it stood when the
    // sheet opened, so confirming now must drop it and raise the alert, and neither version of the
    // question is sent.
    store->setDraft(QStringLiteral("查看负载？"));
    model->confirmExcerpt(true);
    EXPECT_FALSE(model->pendingExcerpt());
    EXPECT_EQ(model->uiError(), std::optional<QString>(QStringLiteral("问题、模型或设备范围已变化，请重新确认。")));
    // The condition is watched over a span of time, because a turn starts asynchronously and a
    // single check right after the confirmation could come too early to see it.
    EXPECT_TRUE(holdsFor([&] { return !store->isWorking(); }, 100));

    // An excerpt of white space alone sends the question directly.
    model->setUIError(std::nullopt);
    store->setSelectedExcerpt(QStringLiteral(" \n "));
    model->sendDraft();
    EXPECT_FALSE(model->pendingExcerpt());
    EXPECT_TRUE(waitUntil([&] { return store->isWorking(); }));
}

// A question holding a secret, with an excerpt: the save in the background
// masks the composer while the consent sheet is open, and the first
// confirmation still sends, with the question as the sheet showed it.
TEST_F(WorkspaceModelTest, AQuestionWithASecretAndAnExcerptSendsOnTheFirstConfirmation)
{
    auto model = makeModel();
    store->newSession();
    // The question names the secret in a Chinese sentence and the excerpt below as password=...,
    // so both forms have to be masked. Only the value is replaced; the words around it remain
    // readable.
    const QString question = QStringLiteral("数据库密码是 hunter2，为什么连不上？");
    const QString masked = QStringLiteral("数据库密码是 [REDACTED]，为什么连不上？");
    store->setDraft(question);
    store->setSelectedExcerpt(QStringLiteral("app: login with password=hunter2 refused"));
    model->sendDraft();
    ASSERT_TRUE(model->pendingExcerpt());
    EXPECT_EQ(model->pendingExcerpt()->prompt, masked);
    EXPECT_EQ(model->pendingExcerpt()->text, QStringLiteral("app: login with password=[REDACTED] refused"));
    EXPECT_EQ(model->draftText(), masked) << "the composer shows what the sheet shows";

    // The save lands, and the store adopts what it wrote.
    store->persist();
    store->flush();
    // The store takes over the saved text some time after the write. The first wait ends when the
    // plain value has left the draft, and the second check makes sure that the masked text then
    // stays.
    ASSERT_TRUE(waitUntil([&] { return !store->selectedSession()->draft.contains(QLatin1String("hunter2")); }));
    EXPECT_TRUE(holdsFor([&] { return store->selectedSession()->draft == masked; }, 100));

    // The consent is compared with the draft as it now stands, which is the masked text. A sheet
    // that had kept the unmasked question would see a change here and raise the alert of the test
    // above instead of sending.
    model->confirmExcerpt(true);
    EXPECT_EQ(model->uiError(), std::nullopt);
    EXPECT_FALSE(model->pendingExcerpt());
    ASSERT_TRUE(waitUntil([&] { return store->isWorking(); }));
}

// The notices under the composer that follow the store's state of the
// conversation on screen: each row shows while its condition holds, for
// this conversation only.
TEST_F(WorkspaceModelTest, TurnNoticesFollowTheStoresStateOfTheConversationOnScreen)
{
    using Kind = AIAssistantTurnNotice::Kind;
    const QString shortened = QStringLiteral("模型上下文仅使用最近记录；完整本地历史保留。");
    const QString budget = QStringLiteral("本轮达到读取或上下文上限；问题已保留，可缩小范围后继续。");
    const QString unfinished = QStringLiteral("上一轮未完成；已收到的内容与问题草稿保留，可编辑后重新发送。");
    const QString stopped = QStringLiteral("模型生成已停止；已提交的远端操作以实际回执为准。");
    const QString access = QStringLiteral("本轮需要读取设备数据；问题已保留。");
    const QString device = QStringLiteral("请在输入组件中选择设备；原问题和草稿已保留。");
    // Only the status and the reason vary; the numbers are the same in each row. The notices
    // expected below can therefore depend on those two alone.
    const auto outcome = [](AIOpsTurnOutcome::Status status, const char* reason) {
        AIOpsTurnOutcome o{status, 1, 1, 0, QString::fromLatin1(reason), 1, 1, 0};
        return o;
    };
    // The outcome is part of the session, and the loop selects a fresh session before it runs a
    // case, so this always writes to the conversation on screen.
    const auto setOutcome = [this](std::optional<AIOpsTurnOutcome> o) {
        store->updateSelectedSession([&](AIOpsConversationSession& s) { s.outcome = o; });
    };
    // The session id ties a request to its conversation, so one builder serves both the case on
    // screen and the case of another conversation.
    const auto request = [](const QUuid& session) {
        AIOpsAccessRequest r;
        r.id = QUuid::createUuid();
        r.sessionID = session;
        r.prompt = QStringLiteral("看看负载");
        return r;
    };
    auto model = makeModel();
    // Created before the loop, which makes and selects a new session for each case, so this one is
    // never the conversation on screen.
    const QUuid other = *store->newSession();

    struct Case {
        const char* name;
        std::function<void(const QUuid& current)> set;
        std::vector<AIAssistantTurnNotice> expected; // of these rows, in order
    };
    // Store-wide states come in pairs, once for the current conversation and once for the other,
    // where no row may show. Among the partial outcomes the reason decides: the budget reasons and
    // the deadline share one text, while output_tokens has the same status and gets no row.
    const std::vector<Case> cases = {
        {"nothing", [](const QUuid&) {}, {}},
        {"context shortened", [&](const QUuid& c) { store->setShortenedContextSessions({c}); },
         {{Kind::info, shortened, false}}},
        {"another conversation's context shortened",
         [&](const QUuid&) { store->setShortenedContextSessions({other}); }, {}},
        {"context budget", [&](const QUuid&) { setOutcome(outcome(AIOpsTurnOutcome::Status::partial, "context_budget")); },
         {{Kind::info, budget, false}}},
        {"result budget", [&](const QUuid&) { setOutcome(outcome(AIOpsTurnOutcome::Status::partial, "result_budget")); },
         {{Kind::info, budget, false}}},
        {"tool budget", [&](const QUuid&) { setOutcome(outcome(AIOpsTurnOutcome::Status::partial, "tool_budget")); },
         {{Kind::info, budget, false}}},
        {"round budget", [&](const QUuid&) { setOutcome(outcome(AIOpsTurnOutcome::Status::partial, "round_budget")); },
         {{Kind::info, budget, false}}},
        {"deadline", [&](const QUuid&) { setOutcome(outcome(AIOpsTurnOutcome::Status::partial, "deadline")); },
         {{Kind::info, budget, false}}},
        {"output limit is no budget",
         [&](const QUuid&) { setOutcome(outcome(AIOpsTurnOutcome::Status::partial, "output_tokens")); }, {}},
        {"failed without an error text",
         [&](const QUuid&) { setOutcome(outcome(AIOpsTurnOutcome::Status::failed, "turn_failed")); },
         {{Kind::info, unfinished, false}}},
        {"stopped",
         [&](const QUuid&) {
             setOutcome(outcome(AIOpsTurnOutcome::Status::cancelled, "generation_stopped_remote_actions_unchanged"));
         },
         {{Kind::info, stopped, false}}},
        {"read access asked for", [&](const QUuid& c) { store->setPendingAccess(request(c)); },
         {{Kind::accessRequest, access, false}}},
        {"read access asked for in another conversation",
         [&](const QUuid&) { store->setPendingAccess(request(other)); }, {}},
        {"a device is needed", [&](const QUuid& c) { store->setDeviceRequiredSessionID(c); },
         {{Kind::info, device, false}}},
        {"a device is needed in another conversation",
         [&](const QUuid&) { store->setDeviceRequiredSessionID(other); }, {}},
    };
    // Only these texts are compared. Other notices the model may show at the same time are left
    // out of the result and cannot disturb the order check.
    const QStringList rows{shortened, budget, unfinished, stopped, access, device};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These three states belong to the store and would carry over into the next case, so they
        // are reset by hand. The outcome needs no reset, since it lives in the session and each
        // case gets a new one.
        store->setShortenedContextSessions({});
        store->setPendingAccess(std::nullopt);
        store->setDeviceRequiredSessionID(std::nullopt);
        const QUuid current = *store->newSession();
        ASSERT_EQ(model->currentSessionID(), std::optional<QUuid>(current));
        c.set(current);
        std::vector<AIAssistantTurnNotice> shown;
        for (const AIAssistantTurnNotice& n : model->turnNotices())
            if (rows.contains(n.text))
                shown.push_back(n);
        EXPECT_EQ(shown, c.expected);
    }
}

// A turn that failed with an error text: the error shows (caution,
// selectable) in place of the generic row, for its conversation only.
TEST_F(WorkspaceModelTest, AFailedTurnsErrorTextReplacesTheGenericNotice)
{
    using Kind = AIAssistantTurnNotice::Kind;
    auto model = makeModel();
    const QUuid failed = *store->newSession();
    store->setDraft(QStringLiteral("查看负载"));
    model->sendDraft();
    ASSERT_TRUE(waitUntil([&] { return store->isWorking(); }));
    heldKey->finish(std::nullopt); // no key: the turn fails
    ASSERT_TRUE(waitUntil([&] { return !store->isWorking(); }));
    const std::optional<QString> error = store->error(failed);
    ASSERT_TRUE(error);
    // This outcome alone would bring up the generic row, as the failed case in the table above
    // shows. With it in place, the missing row proves that the error text takes precedence.
    store->updateSelectedSession([](AIOpsConversationSession& s) {
        s.outcome = AIOpsTurnOutcome{AIOpsTurnOutcome::Status::failed, 0, 0, 0, QStringLiteral("turn_failed"), 0, 0, 0};
    });
    const std::vector<AIAssistantTurnNotice> notices = model->turnNotices();
    // The whole notice is compared, so kind, text and the selectable flag all have to fit.
    EXPECT_NE(std::find(notices.begin(), notices.end(), AIAssistantTurnNotice{Kind::error, *error, true}), notices.end());
    for (const AIAssistantTurnNotice& n : notices)
        EXPECT_NE(n.text, QStringLiteral("上一轮未完成；已收到的内容与问题草稿保留，可编辑后重新发送。"));

    // The error is kept per conversation: the new one is selected while the failed one still holds
    // its text.
    store->newSession();
    for (const AIAssistantTurnNotice& n : model->turnNotices())
        EXPECT_NE(n.text, *error) << "another conversation shows no such error";
}

TEST_F(WorkspaceModelTest, TheOfficialModelNeverSendsUnsigned)
{
    // The official profile has to exist before it can be activated. The assertions that follow
    // make sure the rest runs against the official endpoint and not against the custom profile
    // from SetUp.
    settings->ensureOfficialProfile();
    settings->activateOfficialProfile();
    ASSERT_TRUE(settings->activeConfiguration());
    ASSERT_TRUE(TarnwickOfficialModel::isOfficialEndpoint(*settings->activeConfiguration()));

    {
        // No account store at all: closed, with a notice saying why.
        auto model = makeModel();
        store->newSession();
        store->setDraft(QStringLiteral("你好"));
        model->sendDraft();
        EXPECT_FALSE(model->showsSignIn());
        EXPECT_TRUE(holdsFor([&] { return !store->isWorking(); }, 100));
        bool notice = false;
        for (const AIAssistantTurnNotice& n : model->turnNotices())
            notice |= n.kind == AIAssistantTurnNotice::Kind::error && n.text.contains(QStringLiteral("官方 AI"));
        EXPECT_TRUE(notice);
    }
    // The account function captures this variable by reference, so setting it to true further down
    // signs in the same model without building another.
    bool signedIn = false;
    // The first model is gone with its block, but the conversation and the draft live in the
    // store. This model therefore finds the question 你好 still waiting and sends it without new
    // typing.
    auto model = makeModel([&] { return signedIn; });
    model->sendDraft();
    EXPECT_TRUE(model->showsSignIn()) << "signed out: the sign-in sheet, nothing sent";
    EXPECT_FALSE(store->isWorking());
    EXPECT_EQ(model->draftText(), QStringLiteral("你好"));
    model->setShowsSignIn(false);
    signedIn = true;
    // The same draft is sent again: the refused attempt neither cleared nor changed it, and
    // signing in does not send it by itself.
    model->sendDraft();
    EXPECT_FALSE(model->showsSignIn());
    EXPECT_TRUE(waitUntil([&] { return store->isWorking(); }));
}

TEST_F(WorkspaceModelTest, TheAlertAndARefusedNewConversation)
{
    auto model = makeModel();
    model->setUIError(QStringLiteral("boom"));
    model->setUIError(std::nullopt);
    EXPECT_FALSE(model->uiError());
    model->setUIError(QStringLiteral("boom"));
    EXPECT_EQ(model->uiError(), std::optional<QString>(QStringLiteral("boom"))) << "the same text raises it again";
    model->setUIError(std::nullopt);

    // Fills the store to its limit, after which newSession gives an empty optional. The refused
    // request has to leave the selection as it was and show the store's own creationError as the
    // alert.
    for (size_t i = 0; i < AIOpsConversationStore::maximumSessions; ++i)
        ASSERT_TRUE(store->newSession());
    const std::optional<QUuid> before = model->currentSessionID();
    model->startNewConversation();
    ASSERT_TRUE(model->uiError());
    EXPECT_EQ(model->uiError(), store->creationError());
    EXPECT_EQ(model->currentSessionID(), before);
    EXPECT_FALSE(model->viewingLegacy());
}

TEST_F(WorkspaceModelTest, IncomingServerIsTakenUpOncePerAppearanceAndKey)
{
    auto model = makeModel();
    // The route arrives before the page is shown. It is kept rather than dropped, so appear()
    // takes it up and the first conversation comes from there.
    model->setIncoming(web.id, std::nullopt);
    EXPECT_TRUE(store->sessions().empty()) << "nothing while not shown";
    model->appear();
    ASSERT_EQ(store->sessions().size(), 1u);
    // The pointer leads into the store's own list, so it is used only up to the next conversation
    // being added; later checks ask for the selected session again.
    const AIOpsConversationSession* scoped = store->selectedSession();
    ASSERT_EQ(scoped->resources.size(), 1u);
    EXPECT_EQ(scoped->resources[0].stableID(), hostID(web)) << "the host, not its containers";
    ASSERT_TRUE(scoped->selection);
    EXPECT_EQ(scoped->selection->kind(), AIDeviceSelection::Kind::single);

    // Redraws and the same route again change nothing.
    model->setWorkspaceWidth(900);
    model->setIncoming(web.id, std::nullopt);
    EXPECT_EQ(store->sessions().size(), 1u);

    // A cluster is scoped to its cluster asset; a new appearance makes
    // another conversation.
    model->setIncoming(lab.id, std::nullopt);
    ASSERT_EQ(store->sessions().size(), 2u);
    EXPECT_EQ(store->selectedSession()->resources[0].stableID(), clusterID(lab));
    // The cluster's route stays set while the page is gone. Taking it up counts per appearance, so
    // coming back makes the third conversation although the route itself has not changed.
    model->disappear();
    model->appear();
    EXPECT_EQ(store->sessions().size(), 3u);

    // A task aimed at a container: scoped to it, the goal in the draft.
    const AIOpsTaskLaunch task = AIOpsTaskLaunch::make(AIOpsTaskKind::investigation, QStringLiteral("检查 api 容器"),
                                                       containerID());
    // The task's target decides the scope: web.id alone gave the host above, and with this task it
    // gives container c1 on that host.
    model->setIncoming(web.id, task);
    ASSERT_EQ(store->sessions().size(), 4u);
    EXPECT_EQ(store->selectedSession()->resources[0].stableID(), containerID());
    EXPECT_EQ(model->draftText(), QStringLiteral("检查 api 容器"));
    EXPECT_EQ(store->nextTaskAcceptancePolicies().at(store->selectedSession()->id),
              AIOpsTaskAcceptancePolicy::applicationRecovery);

    // Unknown target, and a task without a server: nothing.
    model->setIncoming(web.id, AIOpsTaskLaunch::make(AIOpsTaskKind::investigation, QStringLiteral("x"),
                                                     QStringLiteral("docker:nope")));
    model->setIncoming(std::nullopt, AIOpsTaskLaunch::make(AIOpsTaskKind::investigation, QStringLiteral("y")));
    // Neither route makes a conversation or raises the alert, so the count stays at the four
    // reached with the container task.
    EXPECT_EQ(store->sessions().size(), 4u);
    EXPECT_FALSE(model->uiError());
}

TEST_F(WorkspaceModelTest, CatalogIndexReusesItsMapForItsLifetimeAndRebuildsOnADirectoryChange)
{
    auto model = makeModel();
    const AIAssetID host = *AIAssetID::make(AIAssetKind::linuxHost, hostID(web));
    ASSERT_TRUE(model->catalogEntry(host));
    // Taken after the first lookup, so the initial load does not matter and only later loads are
    // counted.
    const int loads = catalogLoads;
    // Measured from the first lookup, the map is reused at 4 and at 5 seconds, since the end of
    // the lifetime still belongs to it. At 6.5 seconds it is built again, which gives the one
    // additional load.
    clock = clock.addingSeconds(4);
    model->catalogEntry(host);
    clock = clock.addingSeconds(1); // exactly the lifetime
    model->catalogEntry(host);
    EXPECT_EQ(catalogLoads, loads);
    clock = clock.addingSeconds(1.5);
    model->catalogEntry(host);
    EXPECT_EQ(catalogLoads, loads + 1);
    // The clock stands still from here on, so the next load can only be due to the changed name.
    source.serverList[0].name = QStringLiteral("web-renamed");
    model->catalogEntry(host);
    EXPECT_EQ(catalogLoads, loads + 2) << "a rename rebuilds at the next lookup";
    source.serverList[0].host = QStringLiteral("elsewhere.example");
    model->catalogEntry(host);
    EXPECT_EQ(catalogLoads, loads + 2) << "other fields are not part of the signature";

    // A failed load leaves the map empty until the next rebuild.
    source.authoritative = false;
    // Time has to pass the lifetime first, so that the lookup loads again and meets the failure; a
    // map still valid would have gone on answering. With the map empty the status line gives the
    // same text as for a removed device.
    clock = clock.addingSeconds(10);
    EXPECT_FALSE(model->catalogEntry(host));
    EXPECT_EQ(model->resourceStatus(host), QStringLiteral("设备已移除，工具不可用"));
}

TEST(DeviceCatalogIndex, KeepsTheFirstOfTwoEntriesForOneAsset)
{
    Date now = Date::fromReferenceSeconds(1000);
    AIDeviceCatalogIndex index([&] { return now; });
    const AIAssetReference a = *AIAssetReference::make(AIAssetKind::linuxHost, u"linux:a", u"first");
    const AIAssetReference b = *AIAssetReference::make(AIAssetKind::linuxHost, u"linux:a", u"second");
    // Both entries have the key linux:a and differ only in the name, so the name shows which one
    // was kept. A plain insert into a hash would let the second replace the first.
    const auto entry = index.entry(a.assetID(), QStringLiteral("s"), [&] {
        return std::optional<QList<AIDeviceCatalogEntry>>({AIDeviceCatalogEntry{a}, AIDeviceCatalogEntry{b}});
    });
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->reference.displayName(), QStringLiteral("first"));
    // The signature joins the upper-case id and the name of each server with a bar, and the
    // servers with commas. A new name gives another text and so a new map; the host address is not
    // in it, which is why changing it above caused no load.
    ManagedServer s;
    s.id = QUuid(QStringLiteral("a0000000-0000-4000-8000-000000000001"));
    s.name = QStringLiteral("web");
    ManagedServer t = s;
    t.id = QUuid(QStringLiteral("a0000000-0000-4000-8000-000000000002"));
    t.name = QStringLiteral("db");
    EXPECT_EQ(AIDeviceCatalogIndex::directorySignature({s, t}),
              QStringLiteral("A0000000-0000-4000-8000-000000000001|web,A0000000-0000-4000-8000-000000000002|db"));
}

TEST_F(WorkspaceModelTest, ResourceTitlesAndStatusLines)
{
    auto model = makeModel();
    struct TitleCase {
        AIAssetReference reference;
        QString title;
    };
    // The owner is taken from the catalog: a guest shows its cluster in front and its number
    // behind, a container its host behind, a host only itself. An id the catalog does not know
    // keeps the name held in the reference, with the mark for removed.
    const TitleCase titles[] = {
        {reference(AIAssetKind::pveVM, vmID(), QStringLiteral("db")), QStringLiteral("lab / db · VM 101")},
        {reference(AIAssetKind::linuxHost, hostID(web), QStringLiteral("web")), QStringLiteral("web")},
        {reference(AIAssetKind::dockerContainer, containerID(), QStringLiteral("api")), QStringLiteral("api · web")},
        {reference(AIAssetKind::linuxHost, QStringLiteral("linux:gone"), QStringLiteral("old")),
         QStringLiteral("old · 已移除")},
    };
    for (const TitleCase& c : titles)
        EXPECT_EQ(model->resourceTitle(c.reference), c.title) << c.reference.stableID().toStdString();

    ServerRuntimeStatus ok;
    ok.transport = ServerTransportPhase::reachable;
    ok.access = ServerAccessPhase::available;
    source.runtime.insert(web.id, ok);
    // The guest has no runtime status of its own. Its line is put together from the cluster's
    // transport, the instance's "running" from the snapshot and a note on access, which appears
    // because the cluster's access is unknown.
    ServerRuntimeStatus cluster;
    cluster.transport = ServerTransportPhase::reachable;
    cluster.access = ServerAccessPhase::unknown;
    source.runtime.insert(lab.id, cluster);
    EXPECT_EQ(model->resourceStatus(*AIAssetID::make(AIAssetKind::linuxHost, hostID(web))), QStringLiteral("SSH 可达"));
    EXPECT_EQ(model->resourceStatus(*AIAssetID::make(AIAssetKind::pveVM, vmID())),
              QStringLiteral("PVE API 可达 · 实例运行中 · 本助手未接入实例 SSH（仅 PVE 工具） · 访问权限未就绪"));
    // A default status stands for a cluster that was not probed: the transport reads as
    // unverified, and the access note stays. The parts about an instance are absent, as the
    // cluster itself is asked for.
    source.runtime.insert(lab.id, ServerRuntimeStatus{});
    EXPECT_EQ(model->resourceStatus(*AIAssetID::make(AIAssetKind::pveCluster, clusterID(lab))),
              QStringLiteral("PVE API 未验证 · 访问权限未就绪"));
    // The owner deleted from the directory.
    source.serverList.removeFirst();
    // The removed server is web, the first in the list. Its reachable status is still in the
    // runtime table, so the missing directory entry has to win over it.
    EXPECT_EQ(model->resourceStatus(*AIAssetID::make(AIAssetKind::linuxHost, hostID(web))),
              QStringLiteral("设备已移除，工具不可用"));
}

TEST_F(WorkspaceModelTest, RemovingDevicesNarrowsTheScopeAndTheLastOneClearsIt)
{
    auto model = makeModel();
    store->newSession();
    // A selection is built from one snapshot, its revision together with its entries. The same
    // snapshot is used again after the directory has changed, to stand for a choice made earlier.
    const AIDeviceCatalogSnapshot snapshot = catalog.snapshot();
    const AIAssetID host = *AIAssetID::make(AIAssetKind::linuxHost, hostID(web));
    const AIAssetID cluster = *AIAssetID::make(AIAssetKind::pveCluster, clusterID(lab));
    model->applyDeviceSelection(AIDeviceSelection::make(AIDeviceSelection::Kind::multiple, {host, cluster},
                                                        snapshot.revision(), snapshot.entries()));
    ASSERT_EQ(model->currentResources().size(), 2u);
    // The kind follows from what is left: two devices are multiple, one left becomes single, and
    // after the last removal it is none. Keeping the old kind would leave a multiple selection
    // holding a single device.
    model->removeResource(cluster);
    ASSERT_EQ(model->currentResources().size(), 1u);
    EXPECT_EQ(store->selectedSession()->selection->kind(), AIDeviceSelection::Kind::single);
    model->removeResource(host);
    EXPECT_TRUE(model->currentResources().empty());
    EXPECT_EQ(store->selectedSession()->selection->kind(), AIDeviceSelection::Kind::none);

    // A device removed from the directory meanwhile: the alert, scope kept.
    model->applyDeviceSelection(AIDeviceSelection::make(AIDeviceSelection::Kind::single, {host}, snapshot.revision(),
                                                        snapshot.entries()));
    // The host is already in scope from the call above. The next selection still rests on the
    // snapshot from before the removal, so it has to be checked against the directory as it is
    // now; one resource left means the refused change did not empty the scope.
    source.serverList.removeFirst();
    model->applyDeviceSelection(AIDeviceSelection::make(AIDeviceSelection::Kind::single, {host}, snapshot.revision(),
                                                        snapshot.entries()));
    EXPECT_TRUE(model->uiError());
    EXPECT_EQ(model->currentResources().size(), 1u);
}

TEST_F(WorkspaceModelTest, OpeningSourcesGoesToTheOwningPage)
{
    auto model = makeModel();
    // A guest leads to the page of its cluster: from "pve:", the id of lab and ":qemu/101" the
    // route keeps only lab's id. The container name or guest number is no part of the route.
    model->openSource(AIAssetKind::pveVM, vmID());
    model->openSource(AIAssetKind::linuxHost, hostID(web));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], (AIOpsAssetRoute{AIOpsAssetRoute::Page::pveCluster, lab.id}));
    EXPECT_EQ(opened[1], (AIOpsAssetRoute{AIOpsAssetRoute::Page::linuxServer, web.id}));
    // For this source no route can be made, so the callback is not called, the list stays at two
    // and the alert explains why nothing opened.
    model->openSource(AIAssetKind::configuredEndpoint, QStringLiteral("endpoint:x"));
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(model->uiError(), std::optional<QString>(QStringLiteral("来源已移除或当前目录不可用。")));
}

// Runs the tests with two older chats present. They are set before the base SetUp, because that is
// where the records are handed to the persistence and loaded.
class LegacyWorkspaceTest : public WorkspaceModelTest {
protected:
    void SetUp() override
    {
        legacyStored = {legacySession(1, QStringLiteral("旧会话一")), legacySession(2, QStringLiteral("旧会话二"))};
        WorkspaceModelTest::SetUp();
    }
};

// Renaming and deleting a history row act on the store that owns its id:
// the conversation store first, then the older chat; an id neither holds
// changes nothing.
TEST_F(LegacyWorkspaceTest, RenamingAndDeletingAHistoryRowActOnTheStoreThatOwnsIt)
{
    enum class Owner { assistant, legacy, nobody };
    const struct {
        const char* name;
        Owner owner;
        bool remove;
    } cases[] = {
        {"rename an assistant conversation", Owner::assistant, false},
        {"rename an older chat", Owner::legacy, false},
        {"rename an unknown id", Owner::nobody, false},
        {"delete an assistant conversation", Owner::assistant, true},
        {"delete an older chat", Owner::legacy, true},
        {"delete an unknown id", Owner::nobody, true},
    };
    auto model = makeModel();
    // Puts both stores into one list, with a prefix that keeps them apart. A change that reached
    // the wrong store then shows up as a difference, even where two titles are equal.
    const auto titles = [&] {
        QStringList all;
        for (const AIOpsConversationSession& session : store->sessions())
            all << QStringLiteral("a:") + session.title;
        for (const AIConversationSession& session : legacy->sessions())
            all << QStringLiteral("l:") + session.title;
        return all;
    };
    // The stores are not reset between rows, so each row takes its own picture first and derives
    // the expected list from it. One of the two older chats is deleted on the way; the last row
    // still finds the other at the front.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid assistant = *store->newSession();
        store->rename(assistant, QStringLiteral("磁盘排查"));
        // The saves caused by creating and renaming are allowed to end first, so that they cannot
        // fall between the picture taken before and the change under test.
        ASSERT_TRUE(waitUntil([&] { return !store->isSaving(); }));
        const QUuid older = legacy->sessions().front().id;
        const QString olderTitle = legacy->sessions().front().title;
        // For the rows without an owner a new random id is used, which neither store can hold, and
        // the expected list stays the one taken before.
        const QUuid id = c.owner == Owner::assistant ? assistant : c.owner == Owner::legacy ? older : QUuid::createUuid();
        const QStringList before = titles();

        if (c.remove)
            model->deleteHistoryItem(id);
        else
            model->renameHistoryItem(id, QStringLiteral("新的名字"));

        QStringList expected = before;
        const QString prefix = c.owner == Owner::assistant ? QStringLiteral("a:") : QStringLiteral("l:");
        const QString old = prefix + (c.owner == Owner::assistant ? QStringLiteral("磁盘排查") : olderTitle);
        if (c.owner != Owner::nobody) {
            const qsizetype at = expected.indexOf(old);
            ASSERT_GE(at, 0);
            if (c.remove)
                expected.removeAt(at);
            else
                expected[at] = prefix + QStringLiteral("新的名字");
        }
        EXPECT_EQ(titles(), expected);
        // Titles repeat here, since the conversations made for earlier rows keep theirs. This
        // check goes by id and shows that the right conversation was deleted, and that no other
        // row removed it.
        EXPECT_EQ(store->session(assistant) != nullptr, !(c.remove && c.owner == Owner::assistant));
        // An assistant conversation's change is written to its history file.
        ASSERT_TRUE(waitUntil([&] { return !store->isSaving(); }));
        store->flush();
        QFile file(dir.path() + QStringLiteral("/history.json"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        if (c.owner == Owner::assistant) {
            const QString idText = assistant.toString(QUuid::WithoutBraces);
            // Either letter case of the id is accepted, so the check does not depend on how the
            // file writes a UUID.
            const bool kept = saved.contains(idText.toUpper().toUtf8()) || saved.contains(idText.toLower().toUtf8());
            EXPECT_EQ(kept, !c.remove);
            if (!c.remove) {
                EXPECT_TRUE(saved.contains(QStringLiteral("新的名字").toUtf8()));
            }
        }
        // The older chat's file is written with the change.
        if (c.owner == Owner::legacy) {
            // The older store writes on its own time. Both lists are built again at each poll, and
            // the wait ends when the last written titles equal those in memory in number and
            // order.
            EXPECT_TRUE(waitUntil([&] {
                QStringList kept;
                for (const AIConversationSession& session : legacy->sessions())
                    kept << session.title;
                QStringList written;
                for (const AIConversationSession& session : legacyPersistence->written())
                    written << session.title;
                return kept == written;
            }));
        }
    }
}

TEST_F(LegacyWorkspaceTest, HistoryRowsListEachConversationOnce)
{
    auto model = makeModel();
    EXPECT_EQ(model->historyItems().size(), 2u);
    const QUuid id = *store->newSession();
    store->updateSession(id, [&](AIOpsConversationSession& s) {
        s.resources = {reference(AIAssetKind::linuxHost, hostID(web), QStringLiteral("web"))};
    });
    // Moving the first legacy conversation: one row, the assistant one.
    model->openHistoryItem(legacyStored[0].id);
    // A move has two ends: the record appears in the conversation store under its old id, and it
    // leaves the older store. Only when both are done do the three rows hold: the new
    // conversation, the moved one and the one remaining.
    ASSERT_TRUE(waitUntil([&] { return store->session(legacyStored[0].id) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return legacy->sessions().size() == 1; }));
    const std::vector<AIHistoryItem> items = model->historyItems();
    // The assistant's conversations in the store's order, then the
    // remaining legacy one.
    ASSERT_EQ(items.size(), 3u);
    ASSERT_EQ(store->sessions().size(), 2u);
    EXPECT_EQ(items[0].id, store->sessions()[0].id);
    EXPECT_EQ(items[1].id, store->sessions()[1].id);
    // Which of the two assistant conversations comes first is left to the store, so the rows are
    // told apart by id before their subtitles are checked.
    const AIHistoryItem& scoped = items[0].id == id ? items[0] : items[1];
    const AIHistoryItem& moved = items[0].id == id ? items[1] : items[0];
    EXPECT_EQ(moved.id, legacyStored[0].id);
    EXPECT_EQ(scoped.subtitle, std::optional<QString>(QStringLiteral("web")));
    EXPECT_FALSE(moved.subtitle) << "no resources, no subtitle";
    EXPECT_EQ(items[2].id, legacyStored[1].id);
    EXPECT_FALSE(items[2].isReadOnly);
    EXPECT_FALSE(model->viewingOldText());
    EXPECT_EQ(model->currentSessionID(), std::optional<QUuid>(legacyStored[0].id));
}

TEST_F(LegacyWorkspaceTest, AFullHistoryShowsTheLegacyConversationReadOnly)
{
    // With no place left in the conversation store the older chat cannot be moved into it. Opening
    // it then falls back to showing its text read-only.
    for (size_t i = 0; i < AIOpsConversationStore::maximumSessions; ++i)
        ASSERT_TRUE(store->newSession());
    auto model = makeModel();
    model->openHistoryItem(legacyStored[1].id);
    ASSERT_TRUE(waitUntil([&] { return model->viewingOldText().has_value(); }));
    EXPECT_EQ(model->currentTitle(), QStringLiteral("旧会话二"));
    EXPECT_EQ(model->displayedMessages().size(), 1u);
    EXPECT_FALSE(model->showsAssistantConversation());
    EXPECT_EQ(model->uiError(), store->lastError());
    EXPECT_EQ(legacy->sessions().size(), 2u) << "the legacy record stays";
    // The history error shows as an error notice: the kind, not its wording.
    bool shown = false;
    for (const AIAssistantTurnNotice& n : model->turnNotices())
        shown |= n.kind == AIAssistantTurnNotice::Kind::error && n.text == *store->lastError();
    EXPECT_TRUE(shown);
    // The history error is replaced by a text of another kind in the same store field. Only the
    // kind can tell the model that this one does not belong among the notices of the record on
    // screen.
    store->setLastError(QStringLiteral("历史对话里的一次失败"), AIOpsConversationStore::ErrorKind::turn);
    for (const AIAssistantTurnNotice& n : model->turnNotices())
        EXPECT_NE(n.text, QStringLiteral("历史对话里的一次失败")) << "a turn failure is no history notice";

    // The store is still full from the loop at the start, so the request cannot be met.
    model->startNewConversation();
    EXPECT_TRUE(model->viewingOldText()) << "refused: the screen stays";
}

TEST_F(LegacyWorkspaceTest, WhileALegacyRecordIsOnScreenTheChecksRefuseAndNothingShowsUnderTheReply)
{
    for (size_t i = 0; i < AIOpsConversationStore::maximumSessions; ++i)
        ASSERT_TRUE(store->newSession());
    // Creating a conversation selects it, so this is the last one made by the loop. It stays
    // selected in the store while the older record is on screen.
    const QUuid selected = *store->selectedSessionID();
    // The selected assistant conversation holds a unit and a task.
    const AIAssetID unit = *AIAssetID::make(AIAssetKind::systemdUnit, QStringLiteral("systemd:web:nginx.service"));
    // The task and the truncation flag are set first, so that the footer and the note can be seen
    // to show. Their absence later is then due to the record on screen and not to missing data.
    store->updateSession(selected, [&](AIOpsConversationSession& s) {
        s.tasks = std::vector<AIOpsTask>{AIOpsTask::make(QUuid::createUuid(), selected, QUuid::createUuid(),
                                                         QStringLiteral("nginx"), AIOpsTaskKind::systemdFailure,
                                                         {AIOpsTaskScope{unit, QStringLiteral("fp")}},
                                                         AIOpsTaskAcceptancePolicy::technicalStateOnly, Date::now())};
        s.contentTruncated = true;
    });
    auto model = makeModel();
    EXPECT_NE(model->conversationTask(), nullptr);
    EXPECT_TRUE(model->showsTruncationNote());
    model->openHistoryItem(legacyStored[1].id);
    ASSERT_TRUE(waitUntil([&] { return model->viewingOldText().has_value(); }));
    // The refused move has left its error as the alert. It is cleared here, so that the check
    // below shows whether asking for an attachment target raised one of its own.
    model->setUIError(std::nullopt);
    EXPECT_EQ(model->conversationTask(), nullptr) << "the footer belongs to assistant conversations only";
    EXPECT_FALSE(model->showsTruncationNote());
    EXPECT_FALSE(model->attachmentTarget()) << "a read-only record takes no file";
    EXPECT_FALSE(model->uiError());

    // Templates are picked by position, so reordering the table changes what the lines below
    // start: index 3 asks for a concrete systemd service, index 0 is the investigation that does
    // without one.
    const std::vector<AIOpsTaskTemplate>& templates = aiOpsTaskTemplates();
    model->startTaskTemplate(templates[3]);
    EXPECT_EQ(model->uiError(),
              std::optional<QString>(QStringLiteral("请先在资源范围中选择具体 systemd 服务。仅选择主机不能定义服务验收目标。")));
    // The refusal must leave nothing behind. The conversation behind the record has a task on
    // nginx.service, but that is not taken as the chosen service, and no kind is noted for its
    // next task.
    EXPECT_FALSE(store->nextTaskKinds().contains(selected));
    // An investigation lands in the store's selected conversation.
    model->setUIError(std::nullopt);
    model->startTaskTemplate(templates[0]);
    EXPECT_FALSE(model->uiError());
    // Kind and draft are read from the store by the id taken at the start, because the model still
    // shows the older record and would not report this conversation's draft as its own.
    EXPECT_EQ(store->nextTaskKinds().at(selected), AIOpsTaskKind::systemdFailure);
    EXPECT_TRUE(store->session(selected)->draft.startsWith(QStringLiteral("检查所选设备上启动失败的 systemd 服务")));
}

} // namespace
} // namespace tw::test
