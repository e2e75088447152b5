// The assistant's memory on disk as the composition root makes it: the
// investigation records in the folder it was given (the data folder's by
// default), evidence recorded and listed through the program's repository,
// and the task archive beside the conversation history file, surviving a
// restart of the program.

#include "ai/history/AIOpsInvestigationRepository.h"
#include "ai/history/AIOpsTaskArchiveRepository.h"
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tw;

namespace {

struct Program {
    std::unique_ptr<TarnwickApp> app;

    Program(std::shared_ptr<SettingsStore> defaults, const QString& folder)
    {
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.actionsFile = folder + QStringLiteral("/ai-operations-v2/actions.json");
        options.investigationsDirectory = folder + QStringLiteral("/ai-agent-events-v1");
        options.conversationHistoryFile = folder + QStringLiteral("/ai-operations-v2/history.json");
        app = std::make_unique<TarnwickApp>(std::move(defaults), std::make_shared<MemorySecretStore>(), options);
    }
};

AIOpsTask task(const QUuid& session, int n)
{
    const auto host = *AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("linux:web"));
    return AIOpsTask::make(makeUuid(), session, makeUuid(), QStringLiteral("检查 %1").arg(n), AIOpsTaskKind::investigation,
                           {AIOpsTaskScope{host, QStringLiteral("fp")}}, AIOpsTaskAcceptancePolicy::technicalStateOnly,
                           Date::fromReferenceSeconds(1000 + n));
}

TEST(AssistantHistoryApp, InvestigationsAndTaskArchiveThroughTheProgramsRepositories)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto defaults = test::makeTemporarySettings();
    const auto host = *AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("linux:web"));
    const QUuid investigation = makeUuid();
    const QUuid session = makeUuid();
    std::vector<AIOpsTask> archived;
    {
        Program program(defaults, dir.path());
        AIOpsInvestigationRepository& investigations = program.app->aiInvestigations();
        EXPECT_EQ(investigations.directory(), dir.path() + QStringLiteral("/ai-agent-events-v1"));
        EXPECT_FALSE(QFileInfo::exists(investigations.directory())) << "nothing is made before it is used";

        AIOpsInvestigationRecord record;
        record.id = investigation;
        record.serverID = makeUuid();
        record.serverName = QStringLiteral("web");
        record.assets.push_back(AIOpsEvidenceAsset{host, QStringLiteral("web"), std::nullopt, std::nullopt,
                                                   std::nullopt, AICollectionResult::observed});
        investigations.save(record);
        AIOpsReadToolResult result;
        result.sessionID = investigation;
        result.turnID = makeUuid();
        result.tool = AIReadToolName::listAssets;
        result.assets = {{host, QStringLiteral("web token=abc"), *AIObservationSource::make(AIObservationSourceKind::linux, u"web"),
                          std::nullopt}};
        const auto redact = [](const QString& text) { return QString(text).replace(QStringLiteral("abc"), QStringLiteral("[REDACTED]")); };
        investigations.recordEvidence({investigation, result.turnID, result.tool, result}, {}, redact);

        AIOpsTaskArchiveRepository& archive = program.app->aiTaskArchive();
        EXPECT_EQ(archive.directory(), dir.path() + QStringLiteral("/ai-operations-v2/history-task-audit-v1"));
        for (int n = 0; n < 130; ++n) {
            archived.push_back(task(session, n));
            archive.archive(archived.back());
        }
    }

    Program restarted(defaults, dir.path());
    const AIOpsInvestigationListing listing = restarted.app->aiInvestigations().summaries();
    EXPECT_EQ(listing.ids, std::vector<QUuid>{investigation});
    const auto stored = restarted.app->aiInvestigations().load(investigation);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->evidence.size(), 1u);
    EXPECT_EQ(stored->evidence[0].assets[0].displayName, QStringLiteral("web token=[REDACTED]"));

    AIOpsTaskArchiveRepository& archive = restarted.app->aiTaskArchive();
    archive.verify(session);
    const auto newest = archive.tasks(session, 0, 128);
    ASSERT_EQ(newest.size(), 128u);
    EXPECT_EQ(newest.front(), archived.back());
    EXPECT_EQ(archive.tasks(session, 128, 128).back(), archived.front());
}

} // namespace
