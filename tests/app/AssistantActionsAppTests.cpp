// The assistant's action repository as the composition root makes it: over
// the program's own catalog and grant store, its store read on a worker,
// approvals giving single-use tickets, a lowered tier forgetting the
// conversation's remembered sudo passwords, and nothing approved surviving
// a restart of the program.

#include "ai/actions/AIActionRepository.h"
#include "ai/actions/AIApprovalClock.h"
#include "ai/actions/AIRememberedElevation.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "ai/scope/AIDeviceSelection.h"
#include "ai/scope/AIReadGrant.h"
#include "app/AssistantProposalSupport.h"
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tw;

namespace {

const QString kModel = QStringLiteral("model-fingerprint");

struct Program {
    std::shared_ptr<SettingsStore> defaults;
    std::unique_ptr<TarnwickApp> app;

    Program(std::shared_ptr<SettingsStore> settings, const QString& actionsFile) : defaults(std::move(settings))
    {
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.actionsFile = actionsFile;
        app = std::make_unique<TarnwickApp>(defaults, std::make_shared<MemorySecretStore>(), options);
    }

    AIActionRepository& actions() const { return app->aiActions(); }
};

struct Conversation {
    QUuid session = makeUuid();
    AIReadGrant grant;
    AIDeviceCatalogEntry host;

    explicit Conversation(TarnwickApp& app)
        : grant([&] {
              const auto snapshot = app.aiCatalog().snapshot();
              const auto selection = AIDeviceSelection::make(AIDeviceSelection::Kind::all, {}, snapshot.revision(),
                                                             snapshot.entries());
              return app.aiCatalog().issueGrant(session, selection, kModel,
                                                {AIReadCategory::context, AIReadCategory::metrics});
          }())
        , host(grant.entries.front())
    {
        app.aiReadGrants().store(grant);
    }

    AIActionProposal command(const QString& text, const QUuid& turn, Date now) const
    {
        return test::commandProposal(grant, host, turn,
                                     {.command = text, .impact = QStringLiteral("reads only"),
                                      .reason = QStringLiteral("check the load")},
                                     now);
    }
};

TEST(AssistantActionsApp, ApprovalsTicketsAndTiersThroughTheProgramsRepository)
{
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/ai-operations-v2/actions.json");
    auto defaults = test::makeTemporarySettings();
    defaults->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray(test::webServerDirectory));
    QUuid runningID;
    std::optional<AIActionExecutionTicket> staleTicket;
    {
        Program program(defaults, file);
        AIActionRepository& actions = program.actions();
        ASSERT_TRUE(test::waitUntil([&] { return actions.isReady(); }));
        ASSERT_FALSE(actions.isBlocked());

        Conversation conversation(*program.app);
        const QUuid turn = makeUuid();
        actions.setGrant(AIOperationPermission::full, turn, conversation.grant);

        // The user approves a proposal waiting for them; the ticket runs once.
        const auto asked = conversation.command(QStringLiteral("cat /etc/os-release"), turn, Date::now());
        actions.registerProposal(asked, conversation.grant, conversation.host);
        EXPECT_FALSE(actions.submit(asked));
        const AIActionExecutionTicket ticket = actions.approveProposal(asked);
        EXPECT_NO_THROW(actions.redeem(ticket, Date::now()));
        EXPECT_THROW(actions.redeem(ticket, Date::now()), AIDeviceScopeError);
        EXPECT_TRUE(QFile::exists(file));

        // Under full, a package-index update is approved without a click and
        // may reuse a remembered sudo password.
        const auto update = conversation.command(QStringLiteral("sudo -n apt-get update"), turn, Date::now());
        actions.registerProposal(update, conversation.grant, conversation.host);
        const auto automatic = actions.submit(update);
        ASSERT_TRUE(automatic);
        EXPECT_TRUE(actions.allowsRememberedElevation(update));
        AIRememberedElevationStore& remembered = program.app->aiRememberedElevation();
        const auto scope = AIActionAuthenticationScope::of(update);
        ASSERT_TRUE(remembered.remember(scope, WipeableSecret(QStringLiteral("sudo-pw"))));

        // The user lowers the conversation's tier: the unredeemed ticket is
        // gone, the record waits again, the password is forgotten.
        actions.setPermission(conversation.session, AIOperationPermission::ask);
        EXPECT_FALSE(remembered.contains(scope));
        EXPECT_EQ(remembered.generation(conversation.session), 1u);
        EXPECT_EQ(actions.activeRecord(update.id)->state, AIActionState::proposed);
        EXPECT_THROW(actions.redeem(*automatic, Date::now()), AIDeviceScopeError);

        // One more run is under way when the program ends.
        runningID = asked.id;
        staleTicket = actions.approveProposal(update);
    }

    // The next start reads the store on a worker and repairs it: the runs
    // under way have an unknown outcome; no ticket of the last run counts.
    Program program(defaults, file);
    AIActionRepository& actions = program.actions();
    ASSERT_TRUE(test::waitUntil([&] { return actions.isReady(); }));
    EXPECT_FALSE(actions.isBlocked());
    EXPECT_EQ(actions.activeRecord(runningID)->state, AIActionState::outcomeUnknown);
    EXPECT_EQ(actions.activeRecord(staleTicket->proposal.id)->state, AIActionState::outcomeUnknown);
    EXPECT_THROW(actions.redeem(*staleTicket, Date::now()), AIDeviceScopeError);
}

TEST(AssistantActionsApp, AnApprovalClockWakesAtTheDeadlineOnTheProgramsTimeSource)
{
    auto defaults = test::makeTemporarySettings();
    defaults->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray(test::webServerDirectory));
    QTemporaryDir dir;
    Program program(defaults, dir.path() + QStringLiteral("/actions.json"));
    Conversation conversation(*program.app);
    const Date start = Date::now();
    AIActionRecord record{conversation.command(QStringLiteral("uptime"), makeUuid(), start), AIActionState::proposed,
                          std::nullopt};
    record.proposal.expiresAt = start.addingSeconds(0.2);
    AIApprovalClock clock({record}, program.app->makeApprovalTimeSource());
    EXPECT_FALSE(clock.status(record).isExpired);
    // No periodic timer: the one wait ends at the deadline and the record lapses.
    ASSERT_TRUE(test::waitUntil([&] { return clock.status(record).isExpired; }, 5000));
    EXPECT_GE(clock.now(), record.proposal.expiresAt);
    EXPECT_FALSE(clock.isWaiting());
}

} // namespace
