/*
 * Paints the application's window icon into a square widget of fixed size that lets mouse events
 * through, and draws an accent tile with a terminal symbol when no window icon is set.
 */
#include "account/views/DesktopBrandMark.h"

#include "design/SymbolImage.h"
#include "design/TW.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tw {

DesktopBrandMark::DesktopBrandMark(double size, QWidget* parent) : TWWidget(parent), size_(size)
{
    setObjectName(QStringLiteral("brandMark"));
    const int edge = int(std::lround(size));
    setFixedSize(edge, edge);
    setAccessibleName({});
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DesktopBrandMark::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Read at each paint, so an icon set after construction appears with the next repaint.
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull()) {
        icon.paint(&painter, rect());
        return;
    }
    // A build run without its icon installed: the accent tile with the
    // terminal symbol.
    const QRectF square = QRectF(rect()).adjusted(size_ / 28, size_ / 28, -size_ / 28, -size_ / 28);
    // For a size of 56 the tile is inset by 2, its corner radius is 12.32 and the symbol is inset
    // by 14.
    QPainterPath tile;
    tile.addRoundedRect(square, size_ * 0.22, size_ * 0.22);
    painter.fillPath(tile, resolve(TW::accent()));
    const double inset = size_ / 4;
    SymbolImage::paint(painter, QRectF(rect()).adjusted(inset, inset, -inset, -inset), QStringLiteral("terminal"),
                       QColor(Qt::white));
}

} // namespace tw
