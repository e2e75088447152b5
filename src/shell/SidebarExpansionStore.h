#pragma once

// Where the open sidebar groups (Proxmox clusters, Linux servers) are kept
// between launches.

#include <QSet>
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
class UserDefaultsSidebarExpansionStore : public SidebarExpansionPersisting {
public:
    explicit UserDefaultsSidebarExpansionStore(SettingsStore& defaults) : defaults_(defaults) {}

    QSet<QUuid> load(const QString& key) override;
    void save(const QSet<QUuid>& ids, const QString& key) override;

private:
    SettingsStore& defaults_;
};

} // namespace tw
