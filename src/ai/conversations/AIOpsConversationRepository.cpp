#include "ai/conversations/AIOpsConversationRepository.h"

#include "ai/history/AIOpsTaskArchiveRepository.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "ai/storage/AIOpsFiles.h"

#include <set>

namespace tw {

namespace {

[[noreturn]] void refuse()
{
    throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
}

} // namespace

QString AIOpsConversationRepository::defaultFilePath()
{
    return aiOperationsBaseDirectory(QStringLiteral("ai-operations-v2/history.json"));
}

QString AIOpsConversationRepository::taskArchiveDirectory(const QString& historyFilePath)
{
    return AIOpsTaskArchiveRepository::directoryForHistoryFile(historyFilePath);
}

QByteArray AIOpsConversationRepository::encodeHistory(const std::vector<AIOpsConversationSession>& sessions)
{
    const Json envelope = json::ObjectWriter().set("version", currentVersion).set("sessions", sessions).take();
    return json::serialize(envelope);
}

AIOpsConversationRepository::Envelope AIOpsConversationRepository::decodeHistory(const QByteArray& bytes)
{
    const Json document = json::parse(bytes);
    const json::ObjectReader reader(document);
    Envelope envelope;
    envelope.version = reader.required<qint64>("version");
    envelope.sessions = reader.required<std::vector<AIOpsConversationSession>>("sessions");
    return envelope;
}

AIOpsConversationRepository::AIOpsConversationRepository(std::optional<QString> filePath,
                                                         std::shared_ptr<AIOpsTaskArchiveRepository> taskArchive)
    : filePath_(filePath ? std::move(*filePath) : defaultFilePath()),
      taskArchive_(taskArchive ? std::move(taskArchive)
                               : std::make_shared<AIOpsTaskArchiveRepository>(taskArchiveDirectory(filePath_)))
{
}

AIOpsConversationRepository::~AIOpsConversationRepository() = default;

bool AIOpsConversationRepository::blocked() const
{
    const std::lock_guard lock(mutex_);
    return blocked_;
}

std::vector<AIOpsConversationSession> AIOpsConversationRepository::load()
{
    const std::lock_guard lock(mutex_);
    return loadLocked();
}

std::vector<AIOpsConversationSession> AIOpsConversationRepository::loadLocked()
{
    try {
        const auto bytes = readBoundedFile(filePath_);
        if (!bytes)
            return {};
        Envelope envelope = decodeHistory(*bytes);
        if (envelope.version != currentVersion || envelope.sessions.size() > maximumSessions)
            refuse();
        std::set<QUuid> ids;
        for (const auto& session : envelope.sessions) {
            if (!ids.insert(session.id).second)
                refuse();
        }
        validateTasksLocked(envelope.sessions);
        for (const auto& session : envelope.sessions) {
            if (validatedTaskArchives_.contains(session.id))
                continue;
            taskArchive_->verify(session.id);
            validatedTaskArchives_.insert(session.id);
        }
        return std::move(envelope.sessions);
    } catch (...) {
        blocked_ = true;
        throw;
    }
}

void AIOpsConversationRepository::validateTasks(const std::vector<AIOpsConversationSession>& sessions)
{
    const std::lock_guard lock(mutex_);
    validateTasksLocked(sessions);
}

void AIOpsConversationRepository::validateTasksLocked(const std::vector<AIOpsConversationSession>& sessions)
{
    std::set<QUuid> seen;
    for (const auto& session : sessions) {
        if (!session.tasks)
            continue;
        for (const auto& task : *session.tasks) {
            if (task.sessionID != session.id || !seen.insert(task.id).second)
                refuse();
            taskArchive_->checkTask(task);
        }
    }
}

std::vector<AIOpsConversationSession> AIOpsConversationRepository::save(
    const std::vector<AIOpsConversationSession>& sessions, const AIDataRedactor& redactor)
{
    const std::lock_guard lock(mutex_);
    if (blocked_ || sessions.size() > maximumSessions)
        refuse();
    validateTasksLocked(sessions);
    loadLocked();
    for (const auto& session : sessions) {
        try {
            taskArchive_->manifest(session.id);
        } catch (...) {
            taskArchive_->setBlocked(true);
            throw;
        }
    }
    std::vector<AIOpsConversationSession> sanitized;
    sanitized.reserve(sessions.size());
    for (const auto& session : sessions)
        sanitized.push_back(sanitizeLocked(session, redactor));
    writeFileAtomically(encodeHistory(sanitized), filePath_);
    return sanitized;
}

AIOpsConversationSession AIOpsConversationRepository::sanitize(const AIOpsConversationSession& session,
                                                               const AIDataRedactor& redactor)
{
    const std::lock_guard lock(mutex_);
    return sanitizeLocked(session, redactor);
}

AIOpsConversationSession AIOpsConversationRepository::sanitizeLocked(const AIOpsConversationSession& session,
                                                                     const AIDataRedactor& redactor)
{
    auto& archive = *taskArchive_;
    return sanitizeAIOpsConversation(session, redactor,
                                     [&archive](const AIOpsTask& task, const QUuid&) { archive.archive(task); });
}

std::vector<AIOpsTask> AIOpsConversationRepository::archivedTasks(
    const QUuid& sessionID, qint64 offset, qint64 limit, const std::optional<std::vector<AIOpsTask>>& inMemoryTasks)
{
    if (offset < 0 || limit < 1 || limit > maximumPageLimit)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidCursor);
    const std::lock_guard lock(mutex_);

    std::vector<AIOpsTask> memory;
    if (inMemoryTasks) {
        memory = *inMemoryTasks;
    } else {
        for (auto& session : loadLocked()) {
            if (session.id == sessionID && session.tasks) {
                memory = std::move(*session.tasks);
                break;
            }
        }
    }

    std::vector<AIOpsTask> page;
    std::set<QUuid> memoryIDs;
    for (const auto& task : memory)
        memoryIDs.insert(task.id);
    const auto size = static_cast<qint64>(memory.size());
    for (qint64 index = size - 1 - offset; index >= 0 && static_cast<qint64>(page.size()) < limit; --index)
        page.push_back(memory[static_cast<size_t>(index)]);

    if (static_cast<qint64>(page.size()) < limit) {
        qint64 archiveOffset = std::max<qint64>(offset - size, 0);
        qint64 position = 0;
        while (static_cast<qint64>(page.size()) < limit) {
            const auto batch = taskArchive_->tasks(sessionID, position, AIOpsTaskArchiveRepository::maximumLimit);
            if (batch.empty())
                break;
            position += static_cast<qint64>(batch.size());
            for (const auto& task : batch) {
                if (memoryIDs.contains(task.id))
                    continue;
                if (archiveOffset > 0) {
                    --archiveOffset;
                    continue;
                }
                page.push_back(task);
                if (static_cast<qint64>(page.size()) >= limit)
                    break;
            }
        }
    }
    return page;
}

} // namespace tw
