#pragma once

// A grid whose number of columns follows its width: as many columns of at
// least a minimum width as fit, sharing the width equally, the items placed
// row by row in order; each row is as tall as its tallest item.

#include <QLayout>
#include <QList>

namespace tw {

// How many columns of at least `minimum` with `spacing` between them fit in
// `width`; at least one.
int adaptiveColumnCount(double width, double minimum, double spacing);

class TWAdaptiveGridLayout : public QLayout {
public:
    TWAdaptiveGridLayout(double minimumColumnWidth, int columnSpacing, int rowSpacing, QWidget* parent = nullptr);
    ~TWAdaptiveGridLayout() override;

    // The columns the items take at a width of the layout's contents.
    int columnCount(int width) const;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Lays the items out in `rect` (the contents); returns the height used.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    double minimumColumnWidth_;
    int columnSpacing_;
    int rowSpacing_;
};

} // namespace tw
