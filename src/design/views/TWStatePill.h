#pragma once

// The state capsule of page headers and summary rows: a dot and a short
// state text in the state's colour on a capsule of that colour at a low
// opacity ("实时", "已连接", "离线"). Unlike TWStatusPill it never pulses.
// Each place keeps its metrics in a TWStatePillStyle; which text and colour
// a state shows is decided by the area that owns the state.

#include "design/DynamicColor.h"
#include "design/TWFont.h"
#include "design/views/TWWidget.h"

#include <QFont>
#include <QString>

class QPainter;

namespace tw {

struct TWStatePillStyle {
    QFont font = TWFont::style(TextStyle::caption, QFont::Medium);
    double horizontalPadding = 9;
    double verticalPadding = 5;
    double dotSide = 7;
    double dotGap = 6;
    // The capsule's share of the colour's opacity.
    double fillOpacity = 0.12;

    // The pages' header pill (the default), the files page's connection pill
    // and the overview's runtime pill.
    static TWStatePillStyle header() { return {}; }
    static TWStatePillStyle connection();
    static TWStatePillStyle summary();
};

class TWStatePill : public TWWidget {
    Q_OBJECT
public:
    TWStatePill(QString text, DynamicColor color, TWStatePillStyle style = {}, QWidget* parent = nullptr);

    void setState(const QString& text, const DynamicColor& color);
    const QString& text() const { return text_; }
    const DynamicColor& color() const { return color_; }
    const TWStatePillStyle& style() const { return style_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The pill's size for a text, unrounded; it paints into a rectangle of
    // that size (item delegates draw it without a widget).
    static QSizeF size(const QString& text, const TWStatePillStyle& style);
    static void paint(QPainter& painter, const QRectF& rect, const QString& text, const QColor& color,
                      const TWStatePillStyle& style);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    DynamicColor color_;
    TWStatePillStyle style_;
};

} // namespace tw
