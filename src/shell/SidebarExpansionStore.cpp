#include "shell/SidebarExpansionStore.h"

#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"

#include <algorithm>

namespace tw {

QSet<QUuid> UserDefaultsSidebarExpansionStore::load(const QString& key)
{
    QSet<QUuid> ids;
    const std::optional<QStringList> stored = defaults_.stringList(key);
    if (!stored)
        return ids;
    for (const QString& text : *stored)
        if (const std::optional<QUuid> id = parseUuid(text))
            ids.insert(*id);
    return ids;
}

void UserDefaultsSidebarExpansionStore::save(const QSet<QUuid>& ids, const QString& key)
{
    QStringList texts;
    texts.reserve(ids.size());
    for (const QUuid& id : ids)
        texts.append(uuidText(id));
    std::sort(texts.begin(), texts.end());
    defaults_.setStringList(key, texts);
}

} // namespace tw
