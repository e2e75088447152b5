/*
 * Keeps sets of identifiers in the settings as sorted text lists and moves the writing to a worker
 * thread. A save passes from pending_ to writing_ to the settings, and load() searches these
 * places in the same order, newest first. mutex_ guards both maps and scheduled_, which tells
 * whether a worker run is already under way.
 */
#include "shell/SidebarExpansionStore.h"

#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <algorithm>
#include <utility>

namespace tw {

namespace {
QSet<QUuid> parsed(const QStringList& texts)
{
    QSet<QUuid> ids;
    for (const QString& text : texts)
        if (const std::optional<QUuid> id = parseUuid(text))
            ids.insert(*id);
    return ids;
}
} // namespace

UserDefaultsSidebarExpansionStore::UserDefaultsSidebarExpansionStore(SettingsStore& defaults) : defaults_(defaults)
{
    // A single thread keeps the batches in order, so an older list can't overwrite a newer one.
    writer_.setMaxThreadCount(1);
    if (auto* app = QCoreApplication::instance())
        quit_ = QObject::connect(app, &QCoreApplication::aboutToQuit, [this] { flush(); });
}

UserDefaultsSidebarExpansionStore::~UserDefaultsSidebarExpansionStore()
{
    // The connection has no receiver object to end it, and its lambda would otherwise call flush()
    // on a destroyed store.
    QObject::disconnect(quit_);
    flush();
}

QSet<QUuid> UserDefaultsSidebarExpansionStore::load(const QString& key)
{
    {
        QMutexLocker lock(&mutex_);
        if (const auto waiting = pending_.constFind(key); waiting != pending_.cend())
            return parsed(*waiting);
        if (const auto written = writing_.constFind(key); written != writing_.cend())
            return parsed(*written);
    }
    const std::optional<QStringList> stored = defaults_.stringList(key);
    return stored ? parsed(*stored) : QSet<QUuid>();
}

void UserDefaultsSidebarExpansionStore::save(const QSet<QUuid>& ids, const QString& key)
{
    QStringList texts;
    texts.reserve(ids.size());
    for (const QUuid& id : ids)
        texts.append(uuidText(id));
    // A QSet has no fixed order; without sorting, equal sets could compare as different and be
    // written again.
    std::sort(texts.begin(), texts.end());
    if (const auto last = saved_.constFind(key); last != saved_.cend() && *last == texts)
        return;
    saved_.insert(key, texts);

    QMutexLocker lock(&mutex_);
    pending_.insert(key, std::move(texts));
    // A run already scheduled will find the new entry, as it loops until pending_ is empty.
    if (std::exchange(scheduled_, true))
        return;
    writer_.start([this] { writePending(); });
}

void UserDefaultsSidebarExpansionStore::writePending()
{
    for (;;) {
        QHash<QString, QStringList> batch;
        {
            QMutexLocker lock(&mutex_);
            // Cleared only after the batch has reached the settings, so load() never falls back to
            // an outdated value. Resetting scheduled_ under the same lock as the emptiness check
            // means no save slips in between and stays unwritten.
            writing_.clear();
            if (pending_.isEmpty()) {
                scheduled_ = false;
                return;
            }
            batch = std::exchange(pending_, {});
            writing_ = batch;
        }
        for (auto it = batch.cbegin(); it != batch.cend(); ++it)
            defaults_.setStringList(it.key(), it.value());
    }
}

void UserDefaultsSidebarExpansionStore::flush()
{
    writer_.waitForDone();
    // The worker writes until nothing is pending; this only catches a save
    // made by another thread meanwhile.
    bool left = false;
    {
        QMutexLocker lock(&mutex_);
        left = !pending_.isEmpty();
        if (left)
            scheduled_ = true;
    }
    if (left)
        writePending();
}

} // namespace tw
