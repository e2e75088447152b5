#include "design/views/TWTintedSymbol.h"

#include "design/SymbolImage.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tw {

TWTintedSymbol::TWTintedSymbol(std::function<QString()> symbol, std::function<QColor()> color, Options options,
                               QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), color_(std::move(color)), options_(options)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (options_.symbolSide > 0) {
        const int side = int(std::ceil(options_.symbolSide));
        setMinimumSize(side, side);
    }
}

TWTintedSymbol::TWTintedSymbol(const QString& symbol, const DynamicColor& color, Options options, QWidget* parent)
    : TWTintedSymbol([symbol] { return symbol; }, {}, options, parent)
{
    color_ = [this, color] { return color.resolve(this); };
}

void TWTintedSymbol::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = color_();
    const QRectF box(rect());
    if (options_.boxRadius > 0) {
        QPainterPath shape;
        shape.addRoundedRect(box, options_.boxRadius, options_.boxRadius);
        painter.fillPath(shape, withOpacity(color, boxOpacity));
    }
    if (options_.symbolSide <= 0) {
        SymbolImage::paint(painter, box, symbol_(), color);
        return;
    }
    const double side = options_.symbolSide;
    SymbolImage::paint(painter, QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side),
                       symbol_(), color);
}

} // namespace tw
