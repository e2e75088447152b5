#pragma once

// The sidebar's value model: from the saved servers and the latest Proxmox
// cluster snapshots, the ordered sections the sidebar draws. The fixed
// destinations first, then one group per Proxmox server (its guests), then
// one group per Linux server (its six module rows). It keeps no state; the
// sidebar builds a server's group anew when its record or its snapshot
// changes. Texts are looked up in the application language when the
// sections are built.

#include "inventory/ManagedServer.h"
#include "pve/PVEClusterSnapshot.h"
#include "shell/NavigationRoute.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace tw {

struct SidebarPresentation {
    SidebarPresentation() = delete;

    enum class SectionID { primary, pveClusters, linuxServers };

    // The run state shown beside a guest.
    enum class Status { running, stopped, unknown };

    struct Row {
        QString title;
        std::optional<QString> subtitle;
        // The name of the row's symbol.
        QString systemImage;
        std::optional<Status> status;

        friend bool operator==(const Row&, const Row&) = default;
    };

    // The empty state of one cluster's group (no snapshot, or no guests).
    struct InformationalID {
        QUuid pveSnapshot;

        friend bool operator==(const InformationalID&, const InformationalID&) = default;
    };

    struct GroupID {
        enum class Kind { pveCluster, linuxServer };
        Kind kind = Kind::linuxServer;
        QUuid serverID;

        static GroupID pveCluster(const QUuid& id) { return {Kind::pveCluster, id}; }
        static GroupID linuxServer(const QUuid& id) { return {Kind::linuxServer, id}; }

        friend bool operator==(const GroupID&, const GroupID&) = default;
    };

    // The identity of an item, by which two builds are matched: the row plays
    // no part in it.
    struct ItemID {
        enum class Kind { destination, action, pveCluster, linuxServer, informational };
        Kind kind = Kind::destination;
        SidebarDestination destination;
        SidebarAction action;
        // The server of a group, or of an informational line.
        QUuid serverID;

        friend bool operator==(const ItemID&, const ItemID&) = default;
    };

    struct Group;

    // One entry: a row that navigates, a row that acts, a group with its own
    // row and children, or a line that does neither. Immutable; copies share
    // their payload.
    class Item {
    public:
        enum class Kind { destination, action, group, informational };

        static Item destination(Row row, SidebarDestination destination);
        static Item action(Row row, SidebarAction action);
        static Item group(Group group);
        static Item informational(Row row, InformationalID id);

        Kind kind() const;
        // The item's row; a group's own row for a group.
        const Row& row() const;
        // The payload of the matching kind (undefined for another kind).
        const SidebarDestination& destination() const;
        const SidebarAction& action() const;
        const Group& group() const;
        const InformationalID& informationalID() const;

        ItemID id() const;

        friend bool operator==(const Item& a, const Item& b);

    private:
        struct Payload;
        explicit Item(std::shared_ptr<const Payload> payload) : payload_(std::move(payload)) {}
        std::shared_ptr<const Payload> payload_;
    };

    struct Group {
        GroupID id;
        // A copy of the server's record.
        ManagedServer server;
        // Where the group's own row leads.
        SidebarDestination destination;
        Row presentation;
        QList<Item> children;

        friend bool operator==(const Group&, const Group&) = default;
    };

    struct Section {
        SectionID id = SectionID::primary;
        // Absent for the primary section.
        std::optional<QString> title;
        QList<Item> items;

        friend bool operator==(const Section&, const Section&) = default;
    };

    // One to three sections, always in the order primary, clusters, Linux
    // servers; a kind of server without a saved server has no section.
    // Servers keep the given (directory) order.
    // `linuxServers`, when given, is the Linux servers' section of an earlier
    // build from the same servers in the same language, taken over as it is
    // (a cluster's refresh then builds only the clusters' section).
    static QList<Section> sections(const QList<ManagedServer>& servers,
                                   const QHash<QUuid, PVEClusterSnapshot>& snapshots,
                                   const Section* linuxServers = nullptr);
    // A server section's title ("PVE 集群", "Linux 服务器"); none for the
    // primary section.
    static QString sectionTitle(SectionID id);
    static Group clusterGroup(const ManagedServer& server, const PVEClusterSnapshot* snapshot);
    static Group linuxServerGroup(const ManagedServer& server);
    // Whether guest a is listed before guest b: by VMID, then (same kind) by
    // identifier in the file manager's order, then the container first.
    static bool instanceOrder(const PVEInstanceSummary& a, const PVEInstanceSummary& b);
};

size_t qHash(const SidebarPresentation::ItemID& id, size_t seed = 0) noexcept;

} // namespace tw
