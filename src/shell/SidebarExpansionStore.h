#pragma once

// Where the open sidebar groups (Proxmox clusters, Linux servers) are kept
// between launches.

#include <QHash>
#include <QMetaObject>
#include <QMutex>
#include <QSet>
#include <QStringList>
#include <QThreadPool>
#include <QString>
#include <QUuid>

namespace tw {

class SettingsStore;

inline constexpr auto expandedPVEClustersKey = "tarnwick.navigation.v2.expandedPVEClusters";
inline constexpr auto expandedLinuxServersKey = "tarnwick.navigation.v2.expandedLinuxServers";

// The contract of an expansion store: a set of identifiers under a key.
// Neither call fails.
class SidebarExpansionPersisting {
public:
    virtual ~SidebarExpansionPersisting() = default;

    virtual QSet<QUuid> load(const QString& key) = 0;
    virtual void save(const QSet<QUuid>& ids, const QString& key) = 0;
};

// The sets in the user defaults: an array of upper-case UUID texts, sorted in
// ascending order (an empty set is an empty array; the key is never
// removed). Reading skips texts that are no UUID (either case) and reads any
// other kind of value as the empty set.
//
// Writing the settings file rewrites all of it (the server directory too), so
// a save never writes on the calling thread: a set equal to the one last
// saved under its key writes nothing, and the others are written on a worker
// thread of the store's own, the latest set per key, several saves of a
// moment in one write. load() answers with a set not yet written. flush()
// waits for the worker and writes what is left; it runs when the application
// is about to quit and when the store is destroyed, so the last state is
// never lost.
class UserDefaultsSidebarExpansionStore : public SidebarExpansionPersisting {
public:
    explicit UserDefaultsSidebarExpansionStore(SettingsStore& defaults);
    ~UserDefaultsSidebarExpansionStore() override;

    QSet<QUuid> load(const QString& key) override;
    void save(const QSet<QUuid>& ids, const QString& key) override;
    void flush();

private:
    void writePending();

    SettingsStore& defaults_;
    // Owner thread: the texts last saved per key.
    QHash<QString, QStringList> saved_;
    QMutex mutex_;
    // Guarded by mutex_: saved but not yet taken by the worker, and taken
    // but not yet written.
    QHash<QString, QStringList> pending_;
    QHash<QString, QStringList> writing_;
    bool scheduled_ = false;
    QMetaObject::Connection quit_;
    // Last, so that it is waited for before the members it uses go.
    QThreadPool writer_;
};

} // namespace tw
