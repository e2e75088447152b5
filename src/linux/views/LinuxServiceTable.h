#pragma once

// The services table: a keyed list model of the visible units (updated in
// place from each new snapshot), the delegate that paints a unit's six
// cells, and the header whose titles sort the table.

#include "design/views/TWWidget.h"
#include "foundation/KeyedListModel.h"
#include "linux/views/LinuxServicePresentation.h"

#include <QStyledItemDelegate>

#include <array>

namespace tw {

// The six columns: their titles, minimum and ideal widths, and where they
// sit in a row of a given width (each gets its ideal width when the row
// allows, the rest goes to the unit column; below that the columns shrink
// towards their minimums together).
struct ServiceTableColumn {
    // The title's Simplified Chinese text (the lookup key).
    const char* title;
    std::optional<LinuxServiceSortColumn> sortKey;
    double minimumWidth;
    double idealWidth;
};
const std::array<ServiceTableColumn, 6>& serviceTableColumns();
std::array<QRectF, 6> serviceTableColumnRects(double width, double height);
// The width at which every column has its minimum.
double serviceTableMinimumWidth();

class LinuxServiceListModel final : public KeyedListModel<LinuxServiceUnit, QString> {
public:
    using KeyedListModel::KeyedListModel;

    QVariant data(const QModelIndex& index, int role) const override;

protected:
    QString keyOf(const LinuxServiceUnit& unit) const override { return unit.name; }
};

class LinuxServiceRowDelegate final : public QStyledItemDelegate {
public:
    LinuxServiceRowDelegate(const LinuxServiceListModel& model, QWidget* view);

    static constexpr int rowHeight = 40;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    const LinuxServiceListModel& model_;
    QWidget* view_;
};

class LinuxServiceTableHeader final : public TWWidget {
    Q_OBJECT
public:
    explicit LinuxServiceTableHeader(QWidget* parent = nullptr);

    void setSortOrder(const QList<LinuxServiceSortKey>& order);
    // The horizontal scroll offset of the rows.
    void setOffset(int offset);

    QSize sizeHint() const override;

Q_SIGNALS:
    // A sortable title was clicked.
    void sortClicked(LinuxServiceSortColumn column);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    double rowWidth() const;

    QList<LinuxServiceSortKey> order_;
    int offset_ = 0;
};

// The sort order after a click on a column's title: the column first,
// ascending, or its direction turned when it was first already.
QList<LinuxServiceSortKey> serviceSortOrderAfterClick(const QList<LinuxServiceSortKey>& order,
                                                      LinuxServiceSortColumn column);

} // namespace tw
