#pragma once

// A symbol in one colour, optionally on a rounded square of the same colour
// at 13 % opacity (a session kind's badge, a card's icon box). Symbol and
// colour are read at every paint, so the mark follows the appearance and any
// state they depend on; the owner calls update() when that state changes.
// Mouse events pass through to the widget underneath.

#include "design/DynamicColor.h"

#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>

class QPainter;

namespace tw {

class TWTintedSymbol : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // The symbol's side in points, centred in the widget (and its minimum
        // size); 0 lets the symbol fill the widget.
        double symbolSide = 0;
        // The corner radius of the tinted square behind the symbol, which
        // fills the widget; 0 draws no square.
        double boxRadius = 0;
    };
    // The share of the colour's opacity the square is drawn with.
    static constexpr double boxOpacity = 0.13;

    TWTintedSymbol(std::function<QString()> symbol, std::function<QColor()> color, Options options,
                   QWidget* parent = nullptr);
    // A fixed symbol in a palette colour, resolved for the widget's appearance.
    TWTintedSymbol(const QString& symbol, const DynamicColor& color, Options options, QWidget* parent = nullptr);

    const Options& options() const { return options_; }

    // Paints the mark into `box` with a painter set up for antialiasing: the
    // same drawing as the widget, for delegates that paint their rows.
    static void paint(QPainter& painter, const QRectF& box, const QString& symbol, const QColor& color,
                      const Options& options);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<QString()> symbol_;
    std::function<QColor()> color_;
    Options options_;
};

} // namespace tw
