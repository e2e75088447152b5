#pragma once

// The standard presentation of content that cannot be shown: a large symbol,
// a title below it and a description below that, centred in the view (the
// title wraps onto up to three lines, the description onto four). Window contents use it when what they would show is
// gone, for example a terminal window whose session was closed.

#include "design/views/TWWidget.h"

#include <QAbstractButton>
#include <QPointer>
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

    // A button centred below the description (the view takes it over), for
    // the one way out of the state; none by default.
    void setAction(QAbstractButton* button);
    QAbstractButton* action() const { return action_; }

    // The symbol's side in points.
    static double symbolSide();

    // Where the symbol is drawn at the view's current size.
    QRectF symbolRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The height of the action below the description, with its gap.
    double actionHeight() const;
    // The block of symbol, title, description and action.
    double contentHeight() const;
    void placeAction();

    QString title_;
    QString symbol_;
    QString description_;
    QPointer<QAbstractButton> action_;
};

} // namespace tw
