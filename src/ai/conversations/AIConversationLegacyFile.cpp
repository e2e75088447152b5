#include "ai/conversations/AIConversationLegacyFile.h"

#include "ai/storage/AIOpsFiles.h"
#include "foundation/AppPaths.h"

#include <QProcessEnvironment>

namespace tw {

QString FileAIConversationPersistence::defaultFilePath()
{
    // The assistant's base folder already picks a new temporary folder for
    // every call in a baseline run.
    if (isFixtureRun(QProcessEnvironment::systemEnvironment()))
        return aiOperationsBaseDirectory(QStringLiteral("history.json"));
    return aiOperationsBaseDirectory(QStringLiteral("ai-conversations-v1.json"));
}

QByteArray FileAIConversationPersistence::encode(const std::vector<AIConversationSession>& sessions)
{
    return json::encodeBytes(sessions);
}

std::vector<AIConversationSession> FileAIConversationPersistence::decode(const QByteArray& bytes)
{
    return json::decodeBytes<std::vector<AIConversationSession>>(bytes);
}

FileAIConversationPersistence::FileAIConversationPersistence(std::optional<QString> filePath)
    : filePath_(filePath ? std::move(*filePath) : defaultFilePath())
{
}

std::vector<AIConversationSession> FileAIConversationPersistence::load()
{
    const auto bytes = readBoundedFile(filePath_);
    if (!bytes)
        return {};
    return decode(*bytes);
}

void FileAIConversationPersistence::save(const std::vector<AIConversationSession>& sessions)
{
    writeFileAtomically(encode(sessions), filePath_);
}

namespace json {

AIConversationSession Codec<AIConversationSession>::decode(const Json& j, const std::string& path)
{
    const ObjectReader reader(j, path);
    AIConversationSession session;
    session.deviceSelection = reader.optional<AIDeviceSelection>("deviceSelection");
    session.id = reader.required<QUuid>("id");
    if (reader.has("resources"))
        session.resources = reader.required<std::vector<AIAssetReference>>("resources");
    else if (reader.has("asset"))
        session.resources.push_back(reader.required<AIAssetReference>("asset"));
    session.title = reader.required<QString>("title");
    session.createdAt = reader.required<Date>("createdAt");
    session.updatedAt = reader.required<Date>("updatedAt");
    session.messages = reader.required<std::vector<LLMMessage>>("messages");
    session.draft = reader.optional<QString>("draft").value_or(QString());
    session.selectedExcerpt = reader.optional<QString>("selectedExcerpt").value_or(QString());
    session.lastLiveSample = reader.optional<AIDockerLiveSample>("lastLiveSample");
    session.liveSamplePending = reader.optional<bool>("liveSamplePending").value_or(false);
    session.isTitleManuallyEdited = reader.optional<bool>("isTitleManuallyEdited").value_or(false);
    return session;
}

Json Codec<AIConversationSession>::encode(const AIConversationSession& session)
{
    ObjectWriter writer;
    writer.set("id", session.id);
    if (!session.resources.empty())
        writer.set("asset", session.resources.front());
    writer.set("resources", session.resources)
        .setOptional("deviceSelection", session.deviceSelection)
        .set("title", session.title)
        .set("createdAt", session.createdAt)
        .set("updatedAt", session.updatedAt)
        .set("messages", session.messages)
        .set("draft", session.draft)
        .set("selectedExcerpt", session.selectedExcerpt)
        .setOptional("lastLiveSample", session.lastLiveSample)
        .set("liveSamplePending", session.liveSamplePending)
        .set("isTitleManuallyEdited", session.isTitleManuallyEdited);
    return writer.take();
}

} // namespace json
} // namespace tw
