#pragma once

// What the sidebar's view tests share: expansion sets kept in memory, saved
// servers, and a directory whose reachability probe answers at once.

#include "inventory/ManagedServer.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/SidebarExpansionStore.h"
#include "support/TestSupport.h"

#include <QHash>
#include <QSet>

#include <memory>

namespace tw::test {

class MemoryExpansion : public SidebarExpansionPersisting {
public:
    QSet<QUuid> load(const QString& key) override { return sets.value(key); }
    void save(const QSet<QUuid>& ids, const QString& key) override
    {
        sets.insert(key, ids);
        ++saves;
    }
    QHash<QString, QSet<QUuid>> sets;
    int saves = 0;
};

inline ManagedServer sidebarServer(const QString& name, ServerKind kind, const QString& host = QStringLiteral("10.0.0.7"))
{
    ManagedServer s;
    s.id = QUuid::createUuid();
    s.name = name;
    s.kind = kind;
    s.host = host;
    s.port = kind == ServerKind::pve ? 8006 : 22;
    s.username = QStringLiteral("ops");
    return s;
}

inline std::unique_ptr<ServerDirectoryStore> makeDirectory(SettingsStore& settings)
{
    return std::make_unique<ServerDirectoryStore>(settings, nullptr,
                                                  [](ManagedServer) -> QCoro::Task<bool> { co_return true; });
}

} // namespace tw::test
