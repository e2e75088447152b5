#pragma once

// The row of one server group in the sidebar, a Linux server or a Proxmox
// cluster, painted by the sidebar's delegate: the open button (icon tile,
// title, optional subtitle cut in the middle, availability dot) and the
// expansion chevron, which keeps its slot while invisible. The context menu
// (edit, check, remove) belongs to the open button; the sidebar shows it.
// Also the availability of a server (StatusDot): online, offline or not yet
// checked, from its runtime status and the record's stored reachability.

#include "shell/SidebarPresentation.h"
#include "runtime/ServerRuntimeStatus.h"

#include <QColor>
#include <QRectF>
#include <QString>

#include <optional>

class QPainter;
class QWidget;

namespace tw {

// `blocked`: the host answers, but its access waits for the user (see
// isServerAccessBlocked).
enum class ServerAvailability { online, offline, notYetProbed, blocked };

// Without a runtime status the stored reachability decides (absent: not yet
// checked); with one, the shared unreachability rule with the stored value
// as its fallback.
ServerAvailability serverAvailability(const std::optional<ServerRuntimeStatus>& status,
                                      std::optional<bool> legacyReachable);
QString availabilityLabel(ServerAvailability availability);
QColor availabilityColor(ServerAvailability availability, const QWidget* view);

struct ServerGroupRowState {
    // The group's own row (title, symbol) and the server's name, by which the
    // accessible texts name it.
    SidebarPresentation::Row presentation;
    QString serverName;
    std::optional<QString> subtitle;
    ServerRuntimeStatus runtimeStatus;
    std::optional<bool> lastReachable;
    bool isSelected = false;
    bool isExpanded = false;
    bool hovering = false;
};

namespace ServerGroupRow {

struct Geometry {
    // The open button: everything up to the chevron.
    QRectF openButton;
    QRectF tile;
    QRectF title;
    // Empty without a subtitle.
    QRectF subtitle;
    QRectF statusDot;
    // The expansion control's 16 x 22 slot.
    QRectF chevron;
};
Geometry geometry(const QRectF& row, bool hasSubtitle);
void paint(QPainter& painter, const QRectF& row, const ServerGroupRowState& state, const QWidget* view);

// The chevron shows while the group is expanded, hovered or selected.
double chevronOpacity(bool isExpanded, bool hovering, bool isSelected);
// The chevron's turn in degrees: 90 (pointing down) while expanded.
double chevronRotation(bool isExpanded);

// "打开 <name> 概览".
QString openAccessibleText(const QString& serverName);
// "收起 <name> 子项" / "展开 <name> 子项".
QString expansionAccessibleText(const QString& serverName, bool isExpanded);
// "已展开" / "已收起".
QString expansionAccessibleValue(bool isExpanded);
// "收起" / "展开".
QString expansionTooltip(bool isExpanded);

} // namespace ServerGroupRow

} // namespace tw
