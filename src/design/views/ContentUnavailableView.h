#pragma once

// The standard presentation of content that cannot be shown: a large symbol,
// a title below it and a description below that, centred in the view (the
// description wraps). Window contents use it when what they would show is
// gone, for example a terminal window whose session was closed.

#include "design/views/TWWidget.h"

#include <QString>

namespace tw {

class ContentUnavailableView : public TWWidget {
    Q_OBJECT
public:
    ContentUnavailableView(QString title, QString symbol, QString description, QWidget* parent = nullptr);

    const QString& title() const { return title_; }
    const QString& symbol() const { return symbol_; }
    const QString& description() const { return description_; }
    void setDescription(QString description);

    // The symbol's side in points.
    static double symbolSide();

    // Where the symbol is drawn at the view's current size.
    QRectF symbolRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QString symbol_;
    QString description_;
};

} // namespace tw
