#include "shell/SidebarPresentation.h"

#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"

#include <algorithm>
#include <variant>

namespace tw {

namespace {

using Row = SidebarPresentation::Row;
using Item = SidebarPresentation::Item;
using Group = SidebarPresentation::Group;
using Status = SidebarPresentation::Status;

struct DestinationPayload {
    Row row;
    SidebarDestination destination;
    friend bool operator==(const DestinationPayload&, const DestinationPayload&) = default;
};

struct ActionPayload {
    Row row;
    SidebarAction action;
    friend bool operator==(const ActionPayload&, const ActionPayload&) = default;
};

struct InformationalPayload {
    Row row;
    SidebarPresentation::InformationalID id;
    friend bool operator==(const InformationalPayload&, const InformationalPayload&) = default;
};

Row plainRow(QString title, QString systemImage)
{
    return Row{std::move(title), std::nullopt, std::move(systemImage), std::nullopt};
}

// A group's own row: the server's name and address, the symbol of its kind.
Row groupRow(const ManagedServer& server)
{
    return Row{server.name, server.endpointSummary(),
               server.kind == ServerKind::pve ? QStringLiteral("square.stack.3d.up") : QStringLiteral("terminal"),
               std::nullopt};
}

Status guestStatus(const QString& status)
{
    const QString lower = status.toLower();
    if (lower == QLatin1String("running"))
        return Status::running;
    if (lower == QLatin1String("stopped"))
        return Status::stopped;
    return Status::unknown;
}

Item guestItem(const QUuid& clusterID, const PVEInstanceSummary& guest)
{
    const bool container = guest.kind == PVEGuestKind::lxc;
    const QString label = (container ? QStringLiteral("CT ") : QStringLiteral("VM ")) + QString::number(guest.vmid);
    Row row{guest.name.isEmpty() ? label : guest.name, label,
            container ? QStringLiteral("shippingbox") : QStringLiteral("display"), guestStatus(guest.status)};
    return Item::destination(std::move(row), SidebarDestination::pveInstance(clusterID, guest.id));
}

} // namespace

struct SidebarPresentation::Item::Payload {
    std::variant<DestinationPayload, ActionPayload, Group, InformationalPayload> value;
};

Item Item::destination(Row row, SidebarDestination destination)
{
    return Item(std::make_shared<const Payload>(Payload{DestinationPayload{std::move(row), std::move(destination)}}));
}

Item Item::action(Row row, SidebarAction action)
{
    return Item(std::make_shared<const Payload>(Payload{ActionPayload{std::move(row), action}}));
}

Item Item::group(Group group)
{
    return Item(std::make_shared<const Payload>(Payload{std::move(group)}));
}

Item Item::informational(Row row, InformationalID id)
{
    return Item(std::make_shared<const Payload>(Payload{InformationalPayload{std::move(row), id}}));
}

Item::Kind Item::kind() const
{
    return static_cast<Kind>(payload_->value.index());
}

const Row& Item::row() const
{
    return std::visit(
        [](const auto& payload) -> const Row& {
            if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, Group>)
                return payload.presentation;
            else
                return payload.row;
        },
        payload_->value);
}

const SidebarDestination& Item::destination() const
{
    return std::get<DestinationPayload>(payload_->value).destination;
}

const SidebarAction& Item::action() const
{
    return std::get<ActionPayload>(payload_->value).action;
}

const Group& Item::group() const
{
    return std::get<Group>(payload_->value);
}

const SidebarPresentation::InformationalID& Item::informationalID() const
{
    return std::get<InformationalPayload>(payload_->value).id;
}

SidebarPresentation::ItemID Item::id() const
{
    ItemID id;
    switch (kind()) {
    case Kind::destination:
        id.kind = ItemID::Kind::destination;
        id.destination = destination();
        break;
    case Kind::action:
        id.kind = ItemID::Kind::action;
        id.action = action();
        break;
    case Kind::group:
        id.kind = group().id.kind == GroupID::Kind::pveCluster ? ItemID::Kind::pveCluster : ItemID::Kind::linuxServer;
        id.serverID = group().id.serverID;
        break;
    case Kind::informational:
        id.kind = ItemID::Kind::informational;
        id.serverID = informationalID().pveSnapshot;
        break;
    }
    return id;
}

bool operator==(const Item& a, const Item& b)
{
    return a.payload_ == b.payload_ || a.payload_->value == b.payload_->value;
}

QList<SidebarPresentation::Section> SidebarPresentation::sections(const QList<ManagedServer>& servers,
                                                                  const QHash<QUuid, PVEClusterSnapshot>& snapshots,
                                                                  const Section* linuxServers)
{
    QList<Section> out;
    out.append(Section{
        SectionID::primary,
        std::nullopt,
        {
            Item::destination(plainRow(localized("概览"), QStringLiteral("gauge.with.dots.needle.67percent")),
                              SidebarDestination::overview()),
            Item::destination(plainRow(localized("AI 运维"), QStringLiteral("sparkles")),
                              SidebarDestination::assistant()),
            Item::destination(plainRow(localized("终端工作台"), QStringLiteral("terminal")),
                              SidebarDestination::terminalWorkspace()),
            Item::destination(plainRow(localized("远程桌面"), QStringLiteral("display.2")),
                              SidebarDestination::remoteDesktop()),
        }});

    QList<Item> clusters;
    QList<Item> linux;
    for (const ManagedServer& server : servers) {
        if (server.kind == ServerKind::pve) {
            const auto snapshot = snapshots.constFind(server.id);
            clusters.append(Item::group(clusterGroup(server, snapshot == snapshots.cend() ? nullptr : &*snapshot)));
        } else if (!linuxServers) {
            linux.append(Item::group(linuxServerGroup(server)));
        }
    }
    if (!clusters.isEmpty())
        out.append(Section{SectionID::pveClusters, sectionTitle(SectionID::pveClusters), std::move(clusters)});
    if (linuxServers)
        out.append(*linuxServers);
    else if (!linux.isEmpty())
        out.append(Section{SectionID::linuxServers, sectionTitle(SectionID::linuxServers), std::move(linux)});
    return out;
}

QString SidebarPresentation::sectionTitle(SectionID id)
{
    switch (id) {
    case SectionID::primary:
        break;
    case SectionID::pveClusters:
        return localized("PVE 集群");
    case SectionID::linuxServers:
        return localized("Linux 服务器");
    }
    return {};
}

SidebarPresentation::Group SidebarPresentation::clusterGroup(const ManagedServer& server,
                                                             const PVEClusterSnapshot* snapshot)
{
    Group group{GroupID::pveCluster(server.id), server, SidebarDestination::pveCluster(server.id), groupRow(server),
                {}};
    if (!snapshot) {
        group.children.append(Item::informational(plainRow(localized("暂无集群数据"), QStringLiteral("icloud.slash")),
                                                  InformationalID{server.id}));
    } else if (snapshot->instances.empty()) {
        group.children.append(Item::informational(plainRow(localized("暂无实例"), QStringLiteral("rectangle.stack")),
                                                  InformationalID{server.id}));
    } else {
        std::vector<PVEInstanceSummary> guests = snapshot->instances;
        std::sort(guests.begin(), guests.end(), &SidebarPresentation::instanceOrder);
        group.children.reserve(guests.size());
        for (const PVEInstanceSummary& guest : guests)
            group.children.append(guestItem(server.id, guest));
    }
    return group;
}

SidebarPresentation::Group SidebarPresentation::linuxServerGroup(const ManagedServer& server)
{
    const QUuid& id = server.id;
    return Group{GroupID::linuxServer(id),
                 server,
                 SidebarDestination::linuxServer(id),
                 groupRow(server),
                 {
                     Item::action(plainRow(localized("终端"), QStringLiteral("terminal")),
                                  SidebarAction::openLinuxTerminal(id)),
                     Item::destination(plainRow(QStringLiteral("Docker"), QStringLiteral("shippingbox")),
                                       SidebarDestination::linuxDocker(id)),
                     Item::destination(plainRow(localized("进程"), QStringLiteral("square.stack.3d.up")),
                                       SidebarDestination::linuxProcesses(id)),
                     Item::destination(plainRow(localized("服务"), QStringLiteral("gearshape.2")),
                                       SidebarDestination::linuxServices(id)),
                     Item::destination(plainRow(localized("文件"), QStringLiteral("folder")),
                                       SidebarDestination::linuxFiles(id)),
                     Item::destination(plainRow(localized("系统"), QStringLiteral("stethoscope")),
                                       SidebarDestination::linuxSystem(id)),
                 }};
}

bool SidebarPresentation::instanceOrder(const PVEInstanceSummary& a, const PVEInstanceSummary& b)
{
    if (a.vmid != b.vmid)
        return a.vmid < b.vmid;
    if (a.kind == b.kind)
        return localizedStandardCompare(a.id, b.id) < 0;
    return pveGuestKindRawValue(a.kind) < pveGuestKindRawValue(b.kind);
}

size_t qHash(const SidebarPresentation::ItemID& id, size_t seed) noexcept
{
    return qHashMulti(seed, static_cast<int>(id.kind), id.destination, id.action, id.serverID);
}

} // namespace tw
