#pragma once

// A symbol before a text in one font and colour (card titles, rate labels).

#include "design/DynamicColor.h"
#include "design/views/TWWidget.h"

#include <QFont>
#include <QString>

namespace tw {

class TWSymbolLabel : public TWWidget {
public:
    TWSymbolLabel(QString symbol, QString text, QFont font, DynamicColor color, QWidget* parent = nullptr);
    void setText(QString text);
    void setSymbol(QString symbol);
    void setColor(DynamicColor color);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    QString text_;
    QFont font_;
    DynamicColor color_;
};

} // namespace tw
