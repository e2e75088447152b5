// The agent workspace as the composition root makes it: one store over the
// data folder's "ai-agent-events-v1", listing an earlier investigation left
// there and opening it read-only with its journal events; and the choice of
// that folder by the environment.

#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/agent/HarnessJournalValues.h"
#include "ai/history/AIOpsInvestigationRepository.h"
#include "app/TarnwickApp.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tw;

namespace {

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<QByteArray>& value)
        : name_(name), old_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
    {
        value ? qputenv(name, *value) : qunsetenv(name);
    }
    ~ScopedVariable() { old_ ? qputenv(name_, *old_) : qunsetenv(name_); }

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

TarnwickApp::Options offline()
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    return options;
}

TEST(AgentWorkspaceApp, ListsAndOpensAnEarlierInvestigationFromTheDataFolder)
{
    QTemporaryDir home;
    const ScopedVariable data("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    const ScopedVariable baseline("TARNWICK_RC_BASELINE", std::nullopt);
    const QString folder = home.path() + QStringLiteral("/data/Tarnwick/ai-agent-events-v1");

    // An investigation an earlier run left: its record and its journal,
    // whose second turn never ended.
    const QUuid session = makeUuid(), first = makeUuid(), second = makeUuid();
    AIOpsInvestigationRecord record;
    record.id = session;
    record.serverID = makeUuid();
    record.serverName = QStringLiteral("web-01");
    record.createdAt = Date::now();
    record.updatedAt = record.createdAt;
    record.prompts = {AIOpsHistoryPrompt{makeUuid(), first, QStringLiteral("为什么 nginx 重启了？"), record.createdAt}};
    AIOpsInvestigationRepository(folder).save(record);
    const auto row = [&](std::uint64_t cursor, HarnessVisibleEventKind kind, const QUuid& turn,
                         std::optional<QString> text = std::nullopt) {
        return encodeHarnessStoredEvent({1, session, cursor, turn, QStringLiteral("R"), kind, std::move(text), std::nullopt});
    };
    QFile journal(folder + u'/' + uuidText(session).toLower() + QStringLiteral(".jsonl"));
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    journal.write(row(1, HarnessVisibleEventKind::turnStarted, first) +
                  row(2, HarnessVisibleEventKind::assistantText, first, QStringLiteral("内存不足被 OOM 终止。")) +
                  row(3, HarnessVisibleEventKind::turnEnded, first) + row(4, HarnessVisibleEventKind::turnStarted, second));
    journal.close();

    auto defaults = test::makeTemporarySettings();
    TarnwickApp app(defaults, std::make_shared<MemorySecretStore>(), offline());
    AIOpsAgentWorkspaceStore& workspace = app.aiAgentWorkspace();
    EXPECT_EQ(workspace.journalDirectory(), folder);
    EXPECT_FALSE(workspace.runtimeAvailable());

    waitFor(workspace.reloadHistory());
    ASSERT_EQ(workspace.history().size(), 1u);
    EXPECT_EQ(workspace.history()[0].title, QStringLiteral("为什么 nginx 重启了？"));
    EXPECT_EQ(workspace.history()[0].outcome, AIOpsInvestigationOutcome::unknown);

    waitFor(workspace.openRecord(session));
    EXPECT_FALSE(workspace.lastError().has_value());
    EXPECT_TRUE(workspace.isViewingHistory());
    ASSERT_EQ(workspace.messages().size(), 2u);
    EXPECT_EQ(workspace.messages()[1].text, QStringLiteral("内存不足被 OOM 终止。"));
    ASSERT_EQ(workspace.events().size(), 5u);
    EXPECT_EQ(workspace.events().back().kind, HarnessVisibleEventKind::outcomeUnknown);
}

TEST(AgentWorkspaceApp, OnlyABaselineOfExactlyOneMovesTheFolderToATemporaryOne)
{
    QTemporaryDir home;
    const ScopedVariable data("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    const QString dataFolder = home.path() + QStringLiteral("/data/Tarnwick/ai-agent-events-v1");
    for (const QByteArray& value : {QByteArray("0"), QByteArray("true"), QByteArray("")}) {
        const ScopedVariable baseline("TARNWICK_RC_BASELINE", value);
        EXPECT_EQ(AIOpsAgentWorkspaceStore(false, std::nullopt).journalDirectory(), dataFolder) << value.constData();
    }
    const ScopedVariable baseline("TARNWICK_RC_BASELINE", QByteArray("1"));
    const QString a = AIOpsAgentWorkspaceStore(false, std::nullopt).journalDirectory();
    const QString b = AIOpsAgentWorkspaceStore(false, std::nullopt).journalDirectory();
    EXPECT_TRUE(a.startsWith(QDir::tempPath() + QStringLiteral("/tarnwick-agent-baseline-"))) << a.toStdString();
    EXPECT_NE(a, b) << "each launch gets a fresh folder";
    EXPECT_EQ(AIOpsAgentWorkspaceStore(false, QStringLiteral("/given/folder")).journalDirectory(),
              QStringLiteral("/given/folder"));
}

} // namespace
