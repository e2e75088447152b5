// The older chat history as the composition root reads it at start (off the
// main thread): newest first, the newest selected, a rename written back through the guarded
// writer, and a file it cannot read left exactly as it was.

#include "ai/conversations/AIConversationStore.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tw;

namespace {

std::unique_ptr<TarnwickApp> program(const std::shared_ptr<SettingsStore>& settings, const QString& legacyFile,
                                     const QString& folder)
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.actionsFile = folder + QStringLiteral("/ai-operations-v2/actions.json");
    options.conversationHistoryFile = folder + QStringLiteral("/ai-operations-v2/history.json");
    options.legacyConversationsFile = legacyFile;
    return std::make_unique<TarnwickApp>(settings, std::make_shared<MemorySecretStore>(), options);
}

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void plant(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

const QByteArray kLegacy = R"([
 {"id":"6F1C6B0E-0000-4000-8000-000000000001","title":"older","createdAt":10,"updatedAt":10,
  "messages":[{"id":"m1","role":"user","text":"df -h","reasoning":""}]},
 {"id":"6f1c6b0e-0000-4000-8000-000000000002","title":"newest","createdAt":20,"updatedAt":30,
  "asset":{"kind":"linuxHost","stableID":"linux:web-1","displayName":"web-1"},
  "messages":[],"draft":null,"liveSamplePending":true}
])";

TEST(AssistantLegacyConversationsAppTest, ReadsTheOlderHistoryAtStartAndWritesRenames)
{
    const auto settings = test::installPrivateLanguageSettings();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString file = root.path() + QStringLiteral("/Tarnwick/ai-conversations-v1.json");
    QDir().mkpath(root.path() + QStringLiteral("/Tarnwick"));
    plant(file, kLegacy);

    auto app = program(settings, file, root.path());
    AIConversationStore& legacy = app->aiLegacyConversations();
    // The program is made without reading the file on the main thread: the
    // read ends later, through the event loop.
    EXPECT_FALSE(legacy.isLoaded());
    EXPECT_FALSE(app->aiConversations().isLoaded());
    ASSERT_TRUE(test::waitUntilLoaded(legacy));
    EXPECT_FALSE(legacy.persistenceError().has_value());
    ASSERT_EQ(legacy.sessions().size(), 2u);
    EXPECT_EQ(legacy.sessions()[0].title, QStringLiteral("newest"));
    EXPECT_EQ(legacy.sessions()[0].resources.size(), 1u);
    EXPECT_TRUE(legacy.sessions()[0].liveSamplePending);
    EXPECT_EQ(legacy.selectedSession()->title, QStringLiteral("newest"));

    const QUuid older = legacy.sessions()[1].id;
    // The program quits at once: the write handed to the worker is not lost.
    legacy.rename(older, QStringLiteral("  renamed  "));
    app.reset();

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = program(settings, file, root.path());
    ASSERT_TRUE(test::waitUntilLoaded(again->aiLegacyConversations()));
    const auto& sessions = again->aiLegacyConversations().sessions();
    ASSERT_EQ(sessions.size(), 2u);
    const auto renamed = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.id == older; });
    ASSERT_NE(renamed, sessions.end());
    EXPECT_EQ(renamed->title, QStringLiteral("renamed"));
    EXPECT_TRUE(renamed->isTitleManuallyEdited);
}

TEST(AssistantLegacyConversationsAppTest, AnUnreadableFileIsReportedAndKept)
{
    const auto settings = test::installPrivateLanguageSettings();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString file = root.path() + QStringLiteral("/ai-conversations-v1.json");
    const QByteArray damaged = kLegacy.left(kLegacy.size() / 2);
    plant(file, damaged);

    auto app = program(settings, file, root.path());
    ASSERT_TRUE(test::waitUntilLoaded(app->aiLegacyConversations()));
    const auto& error = app->aiLegacyConversations().persistenceError();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->startsWith(QStringLiteral("无法读取本机对话记录：")));
    EXPECT_TRUE(app->aiLegacyConversations().sessions().empty());
    app.reset();
    EXPECT_EQ(bytesOf(file), damaged);
}

} // namespace
