#pragma once

// The rows of the server sidebar, painted by its list's delegate (there is
// no widget per row): the selection plate, the section label and header, the
// navigation row of a fixed destination, and the child rows (destination,
// action, informational) with the label they share and their run-state dot.
// The group row of a server is ServerGroupRow. Each row has a geometry
// function (where its parts go, for painting, hit testing and tests) and a
// paint function; colours are read from the design tokens when painted.

#include "shell/SidebarPresentation.h"

#include <QColor>
#include <QRectF>
#include <QString>

#include <optional>

class QPainter;
class QWidget;

namespace tw {

namespace SidebarRows {

// The plate behind a selected row: a rounded rectangle (radius 8) inset 6
// from the row's sides and 1 from its top and bottom; white with a soft
// shadow in the light appearance, white at 9 % in the dark, a hairline
// border; nothing at all for an unselected row.
QRectF selectionPlateRect(const QRectF& row);
void paintSelectionBackground(QPainter& painter, const QRectF& row, bool isSelected, const QWidget* view);
// The ring around the keyboard's current row while the list has the focus:
// 1.5 points wide inside the plate's shape, the accent at 70 %. It is
// copied from a kept picture of the ring: the ring's smoothed edges stroked
// straight onto the list make a blend the raster engine splits over its
// pool's threads, and the UI thread would wait for the slowest of them at
// every repaint of that row.
void paintFocusRing(QPainter& painter, const QRectF& row, const QWidget* view);

// A section label: the text in upper case, in the eyebrow font tracked by
// 1.1 points, tertiary ink. Returns the width drawn.
QString eyebrowText(const QString& text);
double paintEyebrow(QPainter& painter, const QRectF& rect, const QString& text, const QWidget* view);

// A section header: the label, the count (neither tracked nor upper-cased),
// and, when the header has one, the add button (an 18-point square at the
// trailing end, 2 points in).
struct SectionHeaderGeometry {
    QRectF label;
    QRectF count;
    // Empty without an add button.
    QRectF addButton;
};
SectionHeaderGeometry sectionHeaderGeometry(const QRectF& row, const QString& title, int count, bool hasAdd);
void paintSectionHeader(QPainter& painter, const QRectF& row, const QString& title, int count, bool hasAdd,
                        bool addHovered, const QWidget* view);
// The add button's tooltip and accessible name.
QString addServerText();

// A fixed destination's row: icon and title only (never a subtitle or a dot).
struct NavigationRowGeometry {
    QRectF icon;
    QRectF title;
};
NavigationRowGeometry navigationRowGeometry(const QRectF& row);
void paintNavigationRow(QPainter& painter, const QRectF& row, const SidebarPresentation::Row& presentation,
                        bool isSelected, const QWidget* view);

// The label every child row shares: the guide line (1 point wide, at
// max(indentation - 9, 0) from the leading edge), the icon, the title and,
// when present and different from the title, the subtitle below it, and the
// run-state dot at the trailing end when the row has a status.
struct ChildLabelGeometry {
    QRectF guide;
    QRectF icon;
    QRectF title;
    // Empty when the subtitle is not shown.
    QRectF subtitle;
    // Empty without a status.
    QRectF statusDot;
};
// The indentation of a group's children, and of an informational line.
inline constexpr double childIndentation = 22;
bool showsSubtitle(const SidebarPresentation::Row& presentation);
ChildLabelGeometry childLabelGeometry(const QRectF& row, const SidebarPresentation::Row& presentation,
                                      double indentation);
// opacity: 0.6 for an informational line, 1 otherwise.
void paintChildLabel(QPainter& painter, const QRectF& row, const SidebarPresentation::Row& presentation,
                     bool isSelected, double indentation, double opacity, const QWidget* view);

// The destination child row (with its selection plate), the action row (never
// a plate) and the informational line (always indentation 22, at 0.6).
void paintDestinationRow(QPainter& painter, const QRectF& row, const SidebarPresentation::Row& presentation,
                         bool isSelected, double indentation, const QWidget* view);
void paintActionRow(QPainter& painter, const QRectF& row, const SidebarPresentation::Row& presentation,
                    double indentation, const QWidget* view);
void paintInformationalRow(QPainter& painter, const QRectF& row, const SidebarPresentation::Row& presentation,
                           const QWidget* view);
// The accessible name of an action row: "执行操作“<title>”".
QString actionRowAccessibleText(const QString& title);

// The 6-point run-state dot of a guest and its accessible label.
QColor statusDotColor(SidebarPresentation::Status status, const QWidget* view);
QString statusDotLabel(SidebarPresentation::Status status);

} // namespace SidebarRows

} // namespace tw
