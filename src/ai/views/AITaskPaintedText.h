#pragma once

// A column of painted text for the task views: paragraphs wrapped to a
// width (line feeds kept), symbol labels, a disclosure line, a divider and
// a row of pill buttons, laid out once for a width and painted in either
// appearance. The layout keeps every shown text in order, so tests and
// screen readers can read what the card shows.

#include "design/ColorScheme.h"
#include "design/DynamicColor.h"

#include <QFont>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <vector>

class QPainter;

namespace tw {

class AITaskPaintedText {
public:
    void begin(int x, int y, int width);
    // Returns the y below the last part.
    int end() const { return y_; }

    void gap(int points) { y_ += points; }
    // The text wrapped to the width; at most maxLines lines (0: no bound).
    // An empty text takes no room unless keepEmpty.
    void paragraph(const QString& text, const QFont& font, const DynamicColor& color, int maxLines = 0,
                   bool keepEmpty = false);
    // A symbol and a text on one line.
    void labelled(const QString& symbol, const QString& text, const QFont& font, const DynamicColor& color);
    // A symbol and a label on the left, a text on the right, on one line.
    void headerRow(const QString& symbol, const QString& left, const QFont& leftFont, const DynamicColor& leftColor,
                   const QString& right, const QFont& rightFont, const DynamicColor& rightColor);
    // A chevron and a label; returns the clickable line.
    QRect disclosure(const QString& text, const QFont& font, const DynamicColor& color, bool expanded);
    void divider(const DynamicColor& color);

    // A row of controls, ended by endRow(): a button at the trailing edge, a
    // button at the leading edge and a text between them.
    QRect trailingButton(const QString& symbol, const QString& text, const QFont& font, bool enabled = true);
    QRect leadingButton(const QString& symbol, const QString& text, const QFont& font, bool enabled = true);
    void rowText(const QString& text, const QFont& font, const DynamicColor& color, int reservedTrailing);
    void endRow();

    void paint(QPainter& painter, ColorScheme scheme, const QRect& hovered, const QRect& pressed) const;
    const QStringList& texts() const { return texts_; }

private:
    struct Item {
        enum class Kind { text, symbol, divider, button, chevron } kind = Kind::text;
        QRectF rect;
        QString text;
        QFont font;
        DynamicColor color = DynamicColor::fixed(Qt::black);
        double baseline = 0;
        bool enabled = true;
        bool expanded = false;
        bool inButton = false; // the pill of a button, its symbol or label
    };
    QRect button(const QString& symbol, const QString& text, const QFont& font, bool enabled, bool trailing);

    int x_ = 0;
    int y_ = 0;
    int width_ = 0;
    std::vector<Item> items_;
    QStringList texts_;
    // The open row of controls.
    size_t rowStart_ = 0;
    int rowLeading_ = 0;
    int rowTrailing_ = 0;
    bool inRow_ = false;
};

} // namespace tw
