// The local workspace brought to rest around an account change by the
// program's workspace coordinator, over the stores the composition root
// makes: a model turn streaming from
// the fake model provider (loopback HTTPS), command proposals waiting for
// approval on a saved server (the loopback sshd), that server's Docker
// polling and a terminal lease. Suspending cancels the turn, rejects
// the proposal, stops the polling, revokes the grants and refuses terminal
// connections; reopening the guest workspace allows terminals again under a
// new generation and restarts nothing else. An earlier failure of the
// action store does not hold the suspension back; one raised by the
// cleanup itself does.

#include "ssh/integration/SshdTestSupport.h"

#include "app/integration/AppIntegrationSupport.h"

#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/conversations/AIConversationStore.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceSelection.h"
#include "app/AppServices.h"
#include "app/TarnwickApp.h"
#include "cloud/DesktopAccountLifecycleError.h"
#include "docker/DockerStore.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "support/FakeModelProvider.h"
#include "terminal/TerminalWorkspaceStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace tw::test {
namespace {

const QString kModelKey = QStringLiteral("sk-hooks-T4q8Xv2Nc6Lm9Bz3");

bool waitUntil(const std::function<bool()>& done, int milliseconds = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < milliseconds)
        QTest::qWait(5);
    return done();
}

class AccountWorkspaceHooks : public FakeModelProviderSuite {
protected:
    void SetUp() override
    {
        setAppLanguage(QStringLiteral("zh-Hans"));
        if (!providerReady())
            TW_SKIP_MISSING_PEER("fake model provider: " + providerStartFailure.toStdString());
        if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        sshd = SshdFixture::shared();
        TarnwickApp::Options o;
        o.refreshAtLaunch = false;
        o.actionsFile = actionsPath();
        o.conversationHistoryFile = dir.path() + QStringLiteral("/ai-operations-v2/history.json");
        o.legacyConversationsFile = dir.path() + QStringLiteral("/ai-conversations-v1.json");
        app = std::make_unique<TarnwickApp>(settings, std::make_shared<MemorySecretStore>(), o);
        ASSERT_TRUE(waitUntil([&] { return app->aiActions().isReady(); }));
        ASSERT_TRUE(waitUntilLoaded(app->aiConversations()));
        ASSERT_TRUE(waitUntil([&] { return app->aiLegacyConversations().isLoaded(); }));
        configureModel();
    }

    void TearDown() override
    {
        if (app) {
            app->aiConversations().stop();
            app->aiConversations().flush();
        }
        app.reset();
    }

    QString actionsPath() const { return dir.path() + QStringLiteral("/ai-operations-v2/actions.json"); }

    void configureModel()
    {
        const AIModelConfiguration profile = saveVerifiedFakeModel(*app, provider->baseURL(), kModelKey);
        ASSERT_TRUE(app->services().modelSettings().activeConfiguration());
        fingerprint = profile.fingerprint();
    }

    AIOpsConversationStore& store() { return app->aiConversations(); }
    bool idle()
    {
        return waitUntil([&] { return !store().isWorking() && !store().isSaving(); });
    }

    // The loopback sshd as a saved server, as the server editor leaves it.
    void saveServer()
    {
        server = saveLoopbackLinuxServer(*app, *sshd);
        const AIDeviceCatalogSnapshot snapshot = app->aiCatalog().snapshot();
        const AIAssetID hostID = *AIAssetID::make(AIAssetKind::linuxHost, aiServerStableID(server));
        for (const AIDeviceCatalogEntry& entry : snapshot.entries())
            if (entry.assetID() == hostID)
                host = entry;
        ASSERT_TRUE(host);
    }

    // A read grant of the conversation over the host, and a command the
    // model proposed there under it, waiting for approval (registered as
    // the tool gateway registers it); the proposal's id.
    QUuid proposeCommand(const QUuid& session)
    {
        const AIDeviceCatalogSnapshot snapshot = app->aiCatalog().snapshot();
        for (const AIDeviceCatalogEntry& entry : snapshot.entries())
            if (entry.assetID() == host->assetID())
                host = entry;
        const AIDeviceSelection selection = AIDeviceSelection::make(
            AIDeviceSelection::Kind::single, {host->assetID()}, snapshot.revision(), snapshot.entries());
        const AIReadGrant grant = app->aiCatalog().issueGrant(
            session, selection, fingerprint,
            {AIReadCategory::context, AIReadCategory::metrics, AIReadCategory::services, AIReadCategory::docker});
        app->aiReadGrants().store(grant);
        const Date now = Date::now();
        const AIActionProposal proposal{
            .id = makeUuid(),
            .sessionID = session,
            .turnID = makeUuid(),
            .scopeRevision = grant.revision,
            .modelFingerprint = grant.modelFingerprint,
            .target = host->assetID(),
            .ownerServerID = host->ownerServerID,
            .targetName = host->reference.displayName(),
            .ownerName = host->ownerName,
            .connectionFingerprint = host->connectionFingerprint,
            .action = AIAction::executeSSHCommand,
            .reason = QStringLiteral("check the uptime"),
            .precheck = {},
            .createdAt = now,
            .expiresAt = now.addingSeconds(300),
            .command = QStringLiteral("uptime"),
            .commandImpact = QStringLiteral("prints a line"),
            .returnsToToolCall = std::nullopt,
        };
        app->aiActions().registerProposal(proposal, grant, *host);
        EXPECT_EQ(stateOf(proposal.id), AIActionState::proposed);
        return proposal.id;
    }

    // A reply in a new conversation, streaming one byte at a time: it
    // cannot end before the test stops it.
    void startStreamingTurn()
    {
        store().newSession();
        Json turn = FakeModelProvider::textTurn(QString(2000, QChar(u'长')));
        turn["drip"] = true;
        turn["dripDelay"] = 0.01;
        provider->setTurns({turn});
        store().send(QStringLiteral("写一段很长的说明"));
        ASSERT_TRUE(waitUntil([&] {
            const AIOpsConversationSession* s = store().selectedSession();
            return s && s->messages.size() == 2u && !s->messages[1].text.isEmpty();
        })) << "the reply never started";
        ASSERT_TRUE(store().isWorking());
    }

    AIActionState stateOf(const QUuid& proposal) { return app->aiActions().findRecord(proposal)->state; }

    // Every later save of the action store fails: a folder where its file was.
    void breakActionsFile()
    {
        ASSERT_TRUE(QFile::remove(actionsPath()));
        ASSERT_TRUE(QDir().mkpath(actionsPath() + QStringLiteral("/taken")));
    }

    // The program's workspace coordinator, with the hooks the composition
    // root gave it.
    DesktopAccountWorkspaceCoordinator& workspace() { return app->accountWorkspace(); }
    void suspend()
    {
        waitFor(workspace().suspendForAuthentication());
        EXPECT_EQ(workspace().access(), DesktopAccountStorageAccess::suspended);
    }
    std::optional<DesktopAccountLifecycleError> suspendFailure()
    {
        std::optional<DesktopAccountLifecycleError> failure;
        try {
            waitFor(workspace().suspendForAuthentication());
        } catch (const DesktopAccountLifecycleError& error) {
            failure = error;
        }
        return failure;
    }

    QTemporaryDir dir;
    std::shared_ptr<SettingsStore> settings = makeTemporarySettings();
    SshdFixture* sshd = nullptr;
    std::unique_ptr<TarnwickApp> app;
    ManagedServer server;
    std::optional<AIDeviceCatalogEntry> host;
    QString fingerprint;
};

TEST_F(AccountWorkspaceHooks, SuspendingStopsTheWorkspacesWorkAndResumingReopensOnlyTerminals)
{
    saveServer();
    app->docker().startPolling(server);
    ASSERT_TRUE(app->docker().isPolling(server.id));
    TerminalWorkspaceStore& terminals = app->terminalWorkspace();
    const std::optional<TerminalConnectionLease> lease = terminals.takeLease();
    ASSERT_TRUE(lease);
    const QUuid generationBefore = terminals.connectionGeneration();
    // An idle conversation of the assistant, and the conversation that streams.
    const QUuid idleSession = *store().newSession();
    startStreamingTurn();
    const QUuid streamingSession = *store().selectedSessionID();
    // Proposals waiting in the idle conversation and in one that only an
    // action record names.
    const QUuid idleProposal = proposeCommand(idleSession);
    const QUuid recordOnlySession = makeUuid();
    const QUuid recordOnlyProposal = proposeCommand(recordOnlySession);
    const std::uint64_t idleGeneration = app->aiActions().permissionGeneration(idleSession);

    suspend();

    // The turn is over, its stream abandoned at the provider.
    EXPECT_FALSE(store().isWorking());
    EXPECT_FALSE(store().task());
    EXPECT_TRUE(waitUntil([&] { return !provider->abandonedStreams().empty(); }));
    // The cancelled turn unwinds on the event loop.
    EXPECT_TRUE(waitUntil([&] { return app->aiConversationCoordinator().runningTurnCount() == 0u; }));
    EXPECT_EQ(stateOf(idleProposal), AIActionState::rejected);
    EXPECT_EQ(stateOf(recordOnlyProposal), AIActionState::rejected);
    for (const QUuid& session : {idleSession, streamingSession, recordOnlySession})
        EXPECT_FALSE(app->aiReadGrants().current(session));
    EXPECT_FALSE(app->docker().isPolling(server.id));
    EXPECT_FALSE(terminals.connectionsAllowed());
    EXPECT_FALSE(terminals.takeLease());
    EXPECT_FALSE(terminals.isLeaseCurrent(lease));
    // The idle conversation is in the assistant's list and in an action
    // record: cleaned once.
    EXPECT_EQ(app->aiActions().permissionGeneration(idleSession), idleGeneration + 1);
    EXPECT_FALSE(app->aiActions().lastError());

    ASSERT_TRUE(idle());
    const size_t requestsBefore = provider->requests().size();
    ASSERT_TRUE(workspace().resumeFromSuspension());
    EXPECT_EQ(workspace().access(), DesktopAccountStorageAccess::ready);

    EXPECT_TRUE(terminals.connectionsAllowed());
    EXPECT_NE(terminals.connectionGeneration(), generationBefore);
    EXPECT_TRUE(terminals.takeLease());
    EXPECT_FALSE(terminals.isLeaseCurrent(lease));
    // Nothing else starts again.
    QCoreApplication::processEvents();
    EXPECT_FALSE(app->docker().isPolling(server.id));
    EXPECT_FALSE(store().isWorking());
    EXPECT_EQ(app->aiConversationCoordinator().runningTurnCount(), 0u);
    EXPECT_EQ(stateOf(idleProposal), AIActionState::rejected);
    EXPECT_EQ(provider->requests().size(), requestsBefore);
}

TEST_F(AccountWorkspaceHooks, AnEarlierActionStoreFailureDoesNotHoldTheSuspensionBack)
{
    saveServer();
    const QUuid session = *store().newSession();
    const QUuid proposal = proposeCommand(session);
    app->docker().startPolling(server);
    // A save failed earlier in this run: the repository is blocked and says so.
    breakActionsFile();
    EXPECT_ANY_THROW(app->aiActions().save());
    ASSERT_TRUE(app->aiActions().isBlocked());
    ASSERT_TRUE(app->aiActions().lastError());

    EXPECT_FALSE(suspendFailure());
    EXPECT_EQ(workspace().access(), DesktopAccountStorageAccess::suspended);

    // The blocked repository approves nothing; the rest is cleaned all the same.
    EXPECT_ANY_THROW(app->aiActions().approveProposal(app->aiActions().findRecord(proposal)->proposal));
    EXPECT_FALSE(app->aiReadGrants().current(session));
    EXPECT_FALSE(app->docker().isPolling(server.id));
    EXPECT_FALSE(app->terminalWorkspace().connectionsAllowed());
}

TEST_F(AccountWorkspaceHooks, ARejectionThatCannotBeSavedFailsTheSuspensionAfterEveryStep)
{
    saveServer();
    const QUuid session = *store().newSession();
    app->docker().startPolling(server);
    startStreamingTurn();
    const QUuid proposal = proposeCommand(session);
    ASSERT_FALSE(app->aiActions().lastError());
    breakActionsFile();

    const std::optional<DesktopAccountLifecycleError> failure = suspendFailure();

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->value(), DesktopAccountLifecycleError::Case::localCleanupFailed);
    EXPECT_EQ(workspace().access(), DesktopAccountStorageAccess::blocked);
    EXPECT_TRUE(app->aiActions().lastError());
    // Every step ran before the failure was reported.
    EXPECT_FALSE(store().isWorking());
    EXPECT_FALSE(app->aiReadGrants().current(session));
    EXPECT_FALSE(app->docker().isPolling(server.id));
    EXPECT_FALSE(app->terminalWorkspace().connectionsAllowed());
    EXPECT_ANY_THROW(app->aiActions().approveProposal(app->aiActions().findRecord(proposal)->proposal));

    // The user's retry of the cleanup: the failure is an earlier one now,
    // and the workspace comes to rest.
    EXPECT_FALSE(suspendFailure());
    EXPECT_EQ(workspace().access(), DesktopAccountStorageAccess::suspended);
}

} // namespace
} // namespace tw::test
