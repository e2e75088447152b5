// The investigation task templates over a real conversation store (no
// model): which task kind and policy the next prompt starts with, the goal
// in the draft, and the target checks of the technical entries.

#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/AIOpsTaskTemplates.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "foundation/AppLanguage.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using K = AIOpsTaskKind;
using P = AIOpsTaskAcceptancePolicy;

// The kind and id have to form a valid reference, because the result of make is dereferenced
// without a check. A parent ties a unit or container to its host.
AIDeviceCatalogEntry entry(AIAssetKind kind, const QString& id, std::optional<AIAssetID> parent = std::nullopt)
{
    return AIDeviceCatalogEntry{*AIAssetReference::make(kind, id, id), QUuid::createUuid(), QStringLiteral("web"),
                                QString(64, QLatin1Char('a')), AIDeviceTransport::ssh, std::move(parent)};
}

class TaskTemplates : public ::testing::Test {
protected:
    void SetUp() override
    {
        setAppLanguage(QStringLiteral("zh-Hans"));
        AIOpsConversationStore::Collaborators c;
        c.repository = std::make_shared<AIOpsConversationRepository>(dir.path() + QStringLiteral("/history.json"));
        c.catalog = &catalog;
        c.grants = &grants;
        c.coordinator = &coordinator;
        c.profile = [] { return std::optional<AIModelConfiguration>(); };
        c.automaticReads = [] { return false; };
        store = std::make_unique<AIOpsConversationStore>(std::move(c));
        // A fatal failure here keeps the test body from running against a store that has not
        // loaded.
        ASSERT_TRUE(waitUntilLoaded(*store));
    }
    // The flush runs while the directory and the collaborators still exist. The language is a
    // setting of the whole process and one test switches it to English, so it is put back for the
    // tests that follow.
    void TearDown() override
    {
        store->flush();
        setAppLanguage(QStringLiteral("zh-Hans"));
    }

    // A selected conversation whose device selection holds these entries.
    QUuid conversationWith(const QList<AIDeviceCatalogEntry>& entries, const QString& draft = {})
    {
        // The new conversation becomes the selected one, which the update below and
        // startTaskTemplate then work on.
        const QUuid id = *store->newSession();
        QSet<AIAssetID> assets;
        for (const AIDeviceCatalogEntry& e : entries)
            assets.insert(e.assetID());
        // Without entries the selection stays as newSession left it, which is the "no selection"
        // case. One entry makes a single selection, two or more a multiple one; the draft is
        // written either way.
        store->updateSelectedSession([&](AIOpsConversationSession& s) {
            if (!entries.isEmpty())
                s.selection = AIDeviceSelection::make(entries.size() == 1 ? AIDeviceSelection::Kind::single
                                                                          : AIDeviceSelection::Kind::multiple,
                                                      assets, QStringLiteral("r1"), entries);
            s.draft = draft;
        });
        return id;
    }

    // The indices follow the order that the menu test fixes: 0 to 2 are the recovery entries, 3
    // and 4 the technical checks.
    const AIOpsTaskTemplate& entryAt(size_t index) { return aiOpsTaskTemplates().at(index); }

    QTemporaryDir dir;
    AIDeviceCatalog catalog{[] { return QList<AIDeviceCatalogEntry>(); }};
    AIReadGrantStore grants;
    AIOpsConversationCoordinator coordinator{grants};
    // Declared after the objects it points to, so it is destroyed before them.
    std::unique_ptr<AIOpsConversationStore> store;

    // The unit and container entries below take their parent from this one in their initialisers,
    // so it has to be declared first.
    const AIDeviceCatalogEntry hostEntry = entry(AIAssetKind::linuxHost, QStringLiteral("host-1"));
    const AIDeviceCatalogEntry unitEntry =
        entry(AIAssetKind::systemdUnit, QStringLiteral("host-1/nginx.service"), hostEntry.assetID());
    const AIDeviceCatalogEntry containerEntry =
        entry(AIAssetKind::dockerContainer, QStringLiteral("host-1/web"), hostEntry.assetID());
};

TEST_F(TaskTemplates, TheMenuHoldsFiveEntriesInOrder)
{
    const auto& entries = aiOpsTaskTemplates();
    // Fatal, because the loop below indexes the expected table with the same i.
    ASSERT_EQ(entries.size(), 5u);
    const std::tuple<const char*, K, P, bool> expected[] = {
        {"systemd 服务启动失败", K::systemdFailure, P::applicationRecovery, false},
        {"Docker 容器反复重启", K::dockerRestartLoop, P::applicationRecovery, false},
        {"磁盘空间异常", K::diskPressure, P::applicationRecovery, false},
        {"检查服务运行状态（不验业务）", K::systemdFailure, P::technicalStateOnly, true},
        {"观察容器稳定性（不验业务）", K::dockerRestartLoop, P::technicalStateOnly, false},
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_STREQ(entries[i].entry, std::get<0>(expected[i]));
        EXPECT_EQ(entries[i].kind, std::get<1>(expected[i]));
        EXPECT_EQ(entries[i].acceptancePolicy, std::get<2>(expected[i]));
        EXPECT_EQ(entries[i].dividerBefore, std::get<3>(expected[i]));
        // Just the two technical entries, 3 and 4, explain themselves with a tool tip.
        EXPECT_EQ(entries[i].toolTip != nullptr, i >= 3);
    }
}

TEST_F(TaskTemplates, StartingRecordsTheTaskAndWritesTheGoal)
{
    struct Case {
        size_t entry;
        QList<AIDeviceCatalogEntry> selection;
        K kind;
        P policy;
    };
    // The recovery entries start with no selection, a host, or several targets. The technical ones
    // are given exactly one unit or container, the only selections they accept in these tests.
    const Case cases[] = {
        {0, {}, K::systemdFailure, P::applicationRecovery},
        {1, {hostEntry}, K::dockerRestartLoop, P::applicationRecovery},
        {2, {hostEntry, containerEntry}, K::diskPressure, P::applicationRecovery},
        {3, {unitEntry}, K::systemdFailure, P::technicalStateOnly},
        {4, {containerEntry}, K::dockerRestartLoop, P::technicalStateOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(entryAt(c.entry).entry);
        // A new conversation for each case keeps the choices apart, since they are stored by
        // conversation id. The old draft shows that the goal replaces the text instead of being
        // added to it.
        const QUuid id = conversationWith(c.selection, QStringLiteral("old draft"));
        // The call returns the refusal text, so an empty result means that the template has
        // started.
        EXPECT_FALSE(startTaskTemplate(*store, entryAt(c.entry), {}));
        EXPECT_EQ(store->nextTaskKinds().at(id), c.kind);
        EXPECT_EQ(store->nextTaskAcceptancePolicies().at(id), c.policy);
        EXPECT_EQ(store->session(id)->draft, localized(entryAt(c.entry).goal));
    }
    // A later template replaces the earlier choice.
    const QUuid id = conversationWith({unitEntry});
    // Entry 3 and entry 2 differ in both kind and policy, so a replacement that updated just one
    // of the two maps would show below.
    EXPECT_FALSE(startTaskTemplate(*store, entryAt(3), {}));
    EXPECT_FALSE(startTaskTemplate(*store, entryAt(2), {}));
    EXPECT_EQ(store->nextTaskKinds().at(id), K::diskPressure);
    EXPECT_EQ(store->nextTaskAcceptancePolicies().at(id), P::applicationRecovery);
}

TEST_F(TaskTemplates, TechnicalChecksRefuseWithoutAFittingTarget)
{
    struct Case {
        const char* name;
        size_t entry;
        QList<AIDeviceCatalogEntry> selection;
        AIOpsTaskTemplateContext context;
    };
    // A fitting unit is not enough when a host is selected with it. The two rows with old content
    // on screen do have a fitting target, so there the context alone causes the refusal.
    const Case cases[] = {
        {"no selection", 3, {}, {}},
        {"host only", 3, {hostEntry}, {}},
        {"a container where a service is wanted", 3, {containerEntry}, {}},
        {"unit and host", 3, {unitEntry, hostEntry}, {}},
        {"legacy investigation on screen", 3, {unitEntry}, {.viewingLegacy = true}},
        {"legacy text on screen", 4, {containerEntry}, {.viewingOldText = true}},
        {"a service where a container is wanted", 4, {unitEntry}, {}},
        {"container host only", 4, {hostEntry}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = conversationWith(c.selection, QStringLiteral("kept"));
        const std::optional<QString> refusal = startTaskTemplate(*store, entryAt(c.entry), c.context);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(*refusal, localized(entryAt(c.entry).refusal));
        // A refusal leaves no trace: neither map gets an entry for the conversation, and the draft
        // keeps its text.
        EXPECT_FALSE(store->nextTaskKinds().contains(id));
        EXPECT_FALSE(store->nextTaskAcceptancePolicies().contains(id));
        EXPECT_EQ(store->session(id)->draft, QStringLiteral("kept"));
    }
    // The loop compares the refusal with the template table itself. This literal also pins the
    // wording, for the host-only conversation that the last case left selected.
    EXPECT_EQ(*startTaskTemplate(*store, entryAt(4), {.viewingLegacy = true}),
              QStringLiteral("请先在资源范围中选择具体容器。仅选择主机不能定义容器验收目标。"));
}

TEST_F(TaskTemplates, TheRecoveryTemplatesMakeAConversationWhenNoneIsSelectedAndUseTheChosenLanguage)
{
    // The rest of the test needs a store without a selected conversation, because the template has
    // to create one.
    ASSERT_FALSE(store->selectedSessionID());
    setAppLanguage(QStringLiteral("en"));
    // The legacy view that stops a technical check does not stop a recovery entry. The
    // conversation and its draft are made in the language set just before.
    EXPECT_FALSE(startTaskTemplate(*store, entryAt(2), {.viewingLegacy = true}));
    ASSERT_TRUE(store->selectedSessionID());
    EXPECT_TRUE(store->selectedSession()->draft.startsWith(QStringLiteral("Investigate the disk space problem")));
    EXPECT_EQ(store->nextTaskKinds().at(*store->selectedSessionID()), K::diskPressure);
}

} // namespace
} // namespace tw::test
