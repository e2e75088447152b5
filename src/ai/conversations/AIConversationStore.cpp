#include "ai/conversations/AIConversationStore.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/UnicodeText.h"

#include <QThreadPool>

#include <algorithm>

namespace tw {

namespace {

QString messageOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return userMessageOf(error);
    } catch (...) {
        return QString();
    }
}

} // namespace

// What the main thread shares with the worker's jobs; it outlives the store
// while a job still finishes.
struct AIConversationStore::Worker {
    std::shared_ptr<AIConversationPersisting> persistence;
    // One thread: the read, then the writes, one at a time in order.
    QThreadPool pool;
    // None once the store is gone.
    AIConversationStore* store = nullptr;
    // The newest list not yet handed to the thread.
    std::optional<std::vector<AIConversationSession>> waiting;
    // The read or a write runs.
    bool running = false;
};

AIConversationStore::AIConversationStore(std::shared_ptr<AIConversationPersisting> persistence, QObject* parent)
    : QObject(parent),
      persistence_(persistence ? std::move(persistence) : std::make_shared<FileAIConversationPersistence>()),
      worker_(std::make_shared<Worker>())
{
    worker_->persistence = persistence_;
    worker_->pool.setMaxThreadCount(1);
    worker_->store = this;
    load(worker_);
}

AIConversationStore::~AIConversationStore()
{
    // A job that runs finishes first; a list still waiting is written here,
    // so no change is lost at quit. A failure has nobody left to tell.
    worker_->store = nullptr;
    worker_->pool.waitForDone();
    if (worker_->waiting) {
        try {
            persistence_->save(*worker_->waiting);
        } catch (const std::exception&) {
        }
        worker_->waiting.reset();
    }
}

bool AIConversationStore::isSaving() const
{
    return worker_->waiting.has_value() || (isLoaded_ && worker_->running);
}

QCoro::Task<void> AIConversationStore::load(std::shared_ptr<Worker> worker)
{
    worker->running = true;
    std::vector<AIConversationSession> stored;
    std::exception_ptr failure;
    try {
        auto read = [persistence = worker->persistence] { return persistence->load(); };
        stored = co_await runOnWorker(std::move(read), &worker->pool);
    } catch (...) {
        failure = std::current_exception();
    }
    worker->running = false;
    if (worker->store)
        worker->store->finishLoading(std::move(stored), failure);
}

void AIConversationStore::finishLoading(std::vector<AIConversationSession> stored, std::exception_ptr failure)
{
    isLoaded_ = true;
    if (failure) {
        loadFailed_ = true;
        setPersistenceError(localized("无法读取本机对话记录：%@", {messageOf(failure)}));
        Q_EMIT loaded();
        return;
    }
    std::stable_sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
    setSessions(std::move(stored));
    if (!sessions_.empty())
        setSelectedSessionID(sessions_.front().id);
    Q_EMIT loaded();
}

QCoro::Task<void> AIConversationStore::drain(std::shared_ptr<Worker> worker)
{
    worker->running = true;
    while (worker->store && worker->waiting) {
        auto write = [persistence = worker->persistence, sessions = std::move(*worker->waiting)] {
            persistence->save(sessions);
        };
        worker->waiting.reset();
        std::exception_ptr failure;
        try {
            co_await runOnWorker(std::move(write), &worker->pool);
        } catch (...) {
            failure = std::current_exception();
        }
        // Only the outcome of the newest list is shown: an older one that
        // failed is replaced on disk by the one behind it.
        if (worker->store && !worker->waiting) {
            if (failure)
                worker->store->setPersistenceError(
                    localized("无法保存本机对话记录：%@", {messageOf(failure)}));
            else
                worker->store->setPersistenceError(std::nullopt);
        }
    }
    worker->running = false;
}

std::optional<AIConversationSession> AIConversationStore::selectedSession() const
{
    if (!selectedSessionID_)
        return std::nullopt;
    const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                 [&](const auto& session) { return session.id == *selectedSessionID_; });
    if (it == sessions_.end())
        return std::nullopt;
    return *it;
}

void AIConversationStore::select(const QUuid& id)
{
    if (std::none_of(sessions_.begin(), sessions_.end(), [&](const auto& session) { return session.id == id; }))
        return;
    setSelectedSessionID(id);
}

void AIConversationStore::rename(const QUuid& id, const QString& title)
{
    const QString cut = firstGraphemes(trimmedUnicodeWhiteSpace(title), titleCharacters);
    if (cut.isEmpty())
        return;
    auto sessions = sessions_;
    const auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& session) { return session.id == id; });
    if (it == sessions.end())
        return;
    it->title = cut;
    it->isTitleManuallyEdited = true;
    it->updatedAt = Date::now();
    setSessions(std::move(sessions));
    persist();
}

void AIConversationStore::remove(const QUuid& id)
{
    auto sessions = sessions_;
    if (std::erase_if(sessions, [&](const auto& session) { return session.id == id; }) == 0)
        return;
    setSessions(std::move(sessions));
    if (selectedSessionID_ == id)
        setSelectedSessionID(sessions_.empty() ? std::nullopt : std::optional<QUuid>(sessions_.front().id));
    persist();
}

void AIConversationStore::persist()
{
    // Before the read ended the list is empty, and after a failed read the
    // file is not ours to replace.
    if (!isLoaded_ || loadFailed_)
        return;
    worker_->waiting = sessions_;
    if (!worker_->running)
        drain(worker_);
}

void AIConversationStore::setSessions(std::vector<AIConversationSession> sessions)
{
    if (sessions == sessions_)
        return;
    sessions_ = std::move(sessions);
    Q_EMIT sessionsChanged();
}

void AIConversationStore::setSelectedSessionID(std::optional<QUuid> id)
{
    if (id == selectedSessionID_)
        return;
    selectedSessionID_ = std::move(id);
    Q_EMIT selectedSessionIDChanged();
}

void AIConversationStore::setPersistenceError(std::optional<QString> message)
{
    if (message == persistenceError_)
        return;
    persistenceError_ = std::move(message);
    Q_EMIT persistenceErrorChanged();
}

} // namespace tw
