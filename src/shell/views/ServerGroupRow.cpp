/*
 * Works out the availability of a server and lays out and paints one group row of the sidebar. The
 * geometry function is the one source of the row's rectangles: paint draws with it, and the
 * sidebar uses it again for chevron clicks and tooltips, so what is seen and what reacts stay in
 * step. Nothing is kept between calls; selection, hover and expansion arrive in the row state each
 * time.
 */
#include "shell/views/ServerGroupRow.h"

#include "design/ServerAccessBlocked.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "foundation/AppLanguage.h"
#include "shell/views/SidebarRows.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

QFont titleFont(bool selected)
{
    return TWFont::system(13, selected ? QFont::DemiBold : QFont::Medium);
}

QFont subtitleFont()
{
    return TWFont::system(11);
}

// The height of one line of text in the two-line label (see SidebarRows).
double lineBox(const QFont& font)
{
    // Needs a font sized in points, since pointSizeF is -1 for one sized in pixels. A 9.75 point
    // font gives 9.75 / 0.75 = 13, times 1.25 = 16.25. Weight plays no part, so a selected title
    // has the same box as an unselected one.
    return font.pointSizeF() / 0.75 * 1.25;
}

void drawLine(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font, const QColor& color,
              Qt::TextElideMode mode)
{
    // A narrow row leaves the text a width of 0; nothing is drawn then, not even an ellipsis.
    if (rect.width() <= 0)
        return;
    painter.setFont(font);
    painter.setPen(color);
    // The width is rounded down before eliding, so the shortened text is not fitted to a fraction
    // of a pixel more than the rectangle has.
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font).elidedText(text, mode, int(std::floor(rect.width()))));
}

} // namespace

ServerAvailability serverAvailability(const std::optional<ServerRuntimeStatus>& status,
                                      std::optional<bool> legacyReachable)
{
    // Three outcomes: true for unreachable, false for reachable, empty for unknown. With no status
    // and a stored value of true this becomes false, and the result is online.
    const std::optional<bool> unreachable =
        status ? status->isUnreachable(legacyReachable)
               : (legacyReachable ? std::optional<bool>(!*legacyReachable) : std::nullopt);
    if (!unreachable)
        return ServerAvailability::notYetProbed;
    if (*unreachable)
        return ServerAvailability::offline;
    // Blocked is a refinement of a reachable server, so it is tested after offline and needs a
    // runtime status; the stored value alone can't lead to it.
    return status && isServerAccessBlocked(*status) ? ServerAvailability::blocked : ServerAvailability::online;
}

QString availabilityLabel(ServerAvailability availability)
{
    switch (availability) {
    case ServerAvailability::online:
        return localized("在线");
    case ServerAvailability::offline:
        return localized("离线");
    case ServerAvailability::blocked:
        return blockedAccessLabel();
    case ServerAvailability::notYetProbed:
        break;
    }
    return localized("尚未检测");
}

QColor availabilityColor(ServerAvailability availability, const QWidget* view)
{
    switch (availability) {
    case ServerAvailability::online:
        return TW::positive().resolve(view);
    case ServerAvailability::offline:
        return TW::critical().resolve(view);
    case ServerAvailability::blocked:
        return TW::warning().resolve(view);
    case ServerAvailability::notYetProbed:
        break;
    }
    return withOpacity(TW::systemSecondary().resolve(view), 0.45);
}

namespace ServerGroupRow {

Geometry geometry(const QRectF& row, bool hasSubtitle)
{
    Geometry g;
    // The row's content between the plate's insets, 2 points in at top and
    // bottom.
    const QRectF content = row.adjusted(12, 2, -10, -2);
    // Slots are taken from the right edge inwards. For a 240 wide row at x 0 the chevron spans 214
    // to 230, the open button 12 to 205, the dot 198 to 205, the tile 12 to 38 and the text 47 to
    // 194.
    g.chevron = QRectF(content.right() - 16, row.center().y() - 11, 16, 22);
    g.openButton = QRectF(content.left(), content.top(), std::max(0.0, g.chevron.left() - 9 - content.left()),
                          content.height());
    g.tile = QRectF(content.left(), row.center().y() - 13, 26, 26);
    g.statusDot = QRectF(g.openButton.right() - 7, row.center().y() - 3.5, 7, 7);
    const double textLeft = g.tile.right() + 9;
    const double width = std::max(0.0, g.statusDot.left() - 4 - textLeft);
    const double titleHeight = lineBox(titleFont(false));
    if (hasSubtitle) {
        const double subtitleHeight = lineBox(subtitleFont());
        // The title, a gap of 1 and the subtitle are centred as one block on the row's middle.
        const double top = row.center().y() - (titleHeight + 1 + subtitleHeight) / 2;
        g.title = QRectF(textLeft, top, width, titleHeight);
        g.subtitle = QRectF(textLeft, g.title.bottom() + 1, width, subtitleHeight);
    } else {
        g.title = QRectF(textLeft, row.center().y() - titleHeight / 2, width, titleHeight);
    }
    return g;
}

void paint(QPainter& painter, const QRectF& row, const ServerGroupRowState& state, const QWidget* view)
{
    SidebarRows::paintSelectionBackground(painter, row, state.isSelected, view);
    const Geometry g = geometry(row, state.subtitle.has_value());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    // The icon tile keeps its fill and border; only the symbol follows the
    // selection.
    painter.setPen(Qt::NoPen);
    painter.setBrush(TW::insetFill().resolve(view));
    painter.drawPath(roundedRectPath(g.tile, 7));
    strokeInside(painter, g.tile, 7, 1, TW::hairline().resolve(view));
    SymbolImage::paint(painter, QRectF(g.tile.center() - QPointF(6, 6), QSizeF(12, 12)),
                       state.presentation.systemImage,
                       (state.isSelected ? TW::accent() : TW::inkSecondary()).resolve(view));

    drawLine(painter, g.title, state.presentation.title, titleFont(state.isSelected), TW::ink().resolve(view),
             Qt::ElideRight);
    if (state.subtitle)
        drawLine(painter, g.subtitle, *state.subtitle, subtitleFont(), TW::inkTertiary().resolve(view),
                 Qt::ElideMiddle);

    painter.setPen(Qt::NoPen);
    // The row state holds a plain status, not an optional one, so the runtime rule decides here
    // and lastReachable is just its fallback.
    painter.setBrush(availabilityColor(serverAvailability(state.runtimeStatus, state.lastReachable), view));
    painter.drawEllipse(g.statusDot);

    const double opacity = chevronOpacity(state.isExpanded, state.hovering, state.isSelected);
    if (opacity > 0) {
        painter.setOpacity(painter.opacity() * opacity);
        // The origin moves to the chevron's centre so that it turns in place. Row coordinates no
        // longer apply from here to the restore, which is why the chevron is painted last.
        painter.translate(g.chevron.center());
        painter.rotate(chevronRotation(state.isExpanded));
        SymbolImage::paint(painter, QRectF(-4.75, -4.75, 9.5, 9.5), QStringLiteral("chevron.right"),
                           TW::systemSecondary().resolve(view));
    }
    painter.restore();
}

double chevronOpacity(bool isExpanded, bool hovering, bool isSelected)
{
    return isExpanded || hovering || isSelected ? 1.0 : 0.0;
}

double chevronRotation(bool isExpanded)
{
    return isExpanded ? 90.0 : 0.0;
}

QString openAccessibleText(const QString& serverName)
{
    return localized("打开 %@ 概览", {serverName});
}

// Names what a press would do, while expansionAccessibleValue names the present state: an expanded
// group offers to collapse and reports itself expanded.
QString expansionAccessibleText(const QString& serverName, bool isExpanded)
{
    return isExpanded ? localized("收起 %@ 子项", {serverName}) : localized("展开 %@ 子项", {serverName});
}

QString expansionAccessibleValue(bool isExpanded)
{
    return isExpanded ? localized("已展开") : localized("已收起");
}

QString expansionTooltip(bool isExpanded)
{
    return isExpanded ? localized("收起") : localized("展开");
}

} // namespace ServerGroupRow

} // namespace tw
