#pragma once

// The cluster page's guest table: the snapshot's guests in snapshot order
// (by VMID), one painted row each, eight columns (name with kind symbol and
// VMID, type, node, state, CPU, memory, disk, uptime), single selection,
// no sorting. The model takes each new snapshot's list once per turn and
// announces only the rows that changed; the delegate paints rows from the
// records; the header paints the titles over the same column geometry.

#include "design/views/TWWidget.h"
#include "foundation/KeyedListModel.h"
#include "pve/PVEClusterSnapshot.h"

#include <QListView>
#include <QStyledItemDelegate>

#include <array>
#include <optional>

namespace tw {

struct PVEInstanceTableColumn {
    const char* title;  // the lookup key; "CPU" and the kind column are not looked up
    bool localizedTitle = true;
    double minimumWidth = 0;
    double idealWidth = 0;
};
const std::array<PVEInstanceTableColumn, 8>& pveInstanceTableColumns();
// The columns' rectangles in a row of this width: fixed columns keep their
// width, the others grow from their minimum towards their ideal, and the
// name takes what is left beyond that.
std::array<QRectF, 8> pveInstanceTableColumnRects(double width, double height);
double pveInstanceTableMinimumWidth();

class PVEInstanceListModel final : public KeyedListModel<PVEInstanceSummary, QString> {
public:
    using KeyedListModel::KeyedListModel;
    QVariant data(const QModelIndex& index, int role) const override;

protected:
    QString keyOf(const PVEInstanceSummary& instance) const override { return instance.id; }
};

class PVEInstanceRowDelegate final : public QStyledItemDelegate {
public:
    PVEInstanceRowDelegate(const PVEInstanceListModel& model, QWidget* view);
    static constexpr int rowHeight = 44;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    const PVEInstanceListModel& model_;
    QWidget* view_;
};

class PVEInstanceTableHeader final : public TWWidget {
    Q_OBJECT
public:
    explicit PVEInstanceTableHeader(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {int(pveInstanceTableMinimumWidth()), 30}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Header and list in a rounded, outlined frame.
class PVEInstanceTable final : public TWWidget {
    Q_OBJECT
public:
    explicit PVEInstanceTable(QWidget* parent = nullptr);

    void setInstances(const std::vector<PVEInstanceSummary>& instances);
    PVEInstanceListModel* model() const { return model_; }
    QListView* list() const { return list_; }
    std::optional<QString> selectedInstanceID() const;
    void selectInstance(const QString& id);

Q_SIGNALS:
    // The selection changed (none: cleared).
    void selectionChanged(const std::optional<QString>& instanceID);
    // A row was double-clicked.
    void instanceActivated(const QString& instanceID);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateHeight();

    PVEInstanceListModel* model_ = nullptr;
    PVEInstanceTableHeader* header_ = nullptr;
    QListView* list_ = nullptr;
};

} // namespace tw
