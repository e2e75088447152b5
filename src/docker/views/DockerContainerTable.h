#pragma once

// The container list of the Docker page: a toolbar (title, row count, state
// filter, search field) over a sortable table of the containers the page
// passes in, with live CPU and memory meters, network rates, a busy mark on
// containers with an action under way, single selection and a menu per row
// with the actions the container's state allows. It neither filters nor
// searches (the page does); it only sorts, and reports every request upwards.

#include "docker/DockerRecords.h"
#include "docker/views/DockerPageModel.h"
#include "foundation/KeyedListModel.h"

#include <QSet>
#include <QWidget>

#include <optional>

class QGridLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QTableView;

namespace tw {

class TWSegmented;

struct DockerContainerRow {
    DockerContainer container;
    std::optional<DockerContainerStats> stats;
    bool performing = false;
    friend bool operator==(const DockerContainerRow&, const DockerContainerRow&) = default;
};

// The table's columns, in order.
enum class DockerTableColumn { container, state, image, cpu, memory, network, ports, runningFor };

class DockerContainerTableModel : public KeyedListModel<DockerContainerRow, QString> {
    Q_OBJECT
public:
    static constexpr int columns = 8;
    using KeyedListModel::KeyedListModel;

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;

    // The sort key of a column; none for the columns that do not sort.
    static std::optional<DockerSortKey> sortKey(int column);

protected:
    QString keyOf(const DockerContainerRow& row) const override { return row.container.id; }
};

class DockerContainerTable : public QWidget {
    Q_OBJECT
public:
    explicit DockerContainerTable(QWidget* parent = nullptr);

    // The rows the page shows (filtered), their statistics and the
    // containers with an action under way.
    void setContents(const QList<DockerContainer>& containers, const QHash<QString, DockerContainerStats>& stats,
                     const QSet<QString>& performing);
    void setSearchText(const QString& text);
    void setFilter(DockerContainerFilter filter);
    void setSelection(const std::optional<QString>& id);

    const DockerSortOrder& sortOrder() const { return sortOrder_; }
    // A click on a column header.
    void clickHeader(int column);
    // The menu for the rows a context click applies to (none: empty space or
    // a container that is gone). The caller owns the menu.
    QMenu* menuFor(const QStringList& rowIDs, QWidget* parent);
    // The rows in their shown order.
    QList<DockerContainer> shownContainers() const;
    int countBadge() const { return int(containers_.size()); }

    QTableView* tableView() const { return table_; }
    QLineEdit* searchField() const { return search_; }
    TWSegmented* filterControl() const { return filter_; }
    DockerContainerTableModel* model() const { return model_; }

Q_SIGNALS:
    void searchTextEdited(const QString& text);
    void filterChosen(DockerContainerFilter filter);
    void selectionChosen(std::optional<QString> id);
    void actionRequested(DockerContainerAction action, const DockerContainer& container);
    void logsRequested(const DockerContainer& container);
    void terminalRequested(const DockerContainer& container);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuildRows();
    void arrangeToolbar();

    QList<DockerContainer> containers_;
    QHash<QString, DockerContainerStats> stats_;
    QSet<QString> performing_;
    std::optional<QString> selection_;
    DockerSortOrder sortOrder_ = dockerDefaultSortOrder();
    DockerContainerTableModel* model_;
    QTableView* table_;
    QLineEdit* search_;
    TWSegmented* filter_;
    QWidget* titleGroup_;
    QWidget* controls_;
    QLabel* count_;
    QGridLayout* toolbar_;
    bool toolbarWide_ = true;
    bool applyingSelection_ = false;
};

} // namespace tw
