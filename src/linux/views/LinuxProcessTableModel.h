#pragma once

// The processes table: the server's list after the filter, the search and
// the sort, one row per PID. A new list, filter, search or order is applied
// once per turn of the event loop and in place: rows of processes that went
// away are removed, new ones inserted, and the rest move by a layout change,
// so selections and other persistent indexes follow their process.

#include "foundation/KeyedListModel.h"
#include "linux/views/LinuxProcessPresentation.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QSet>

namespace tw {

class LinuxProcessTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role {
        processRole = Qt::UserRole + 1,
        pidRole,
        symbolRole,
        // The LinuxProcessState as an int (the delegate picks its colour).
        stateRole,
        // The fill of the CPU meter (0...1).
        machineShareRole,
        // Secondary line of a cell (the command, the memory percentage).
        secondaryTextRole,
        // True for a row kept in place while held whose process is no longer
        // in the server's list: it shows as ended, without figures.
        goneRole,
    };

    explicit LinuxProcessTableModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void setProcesses(QList<LinuxProcess> processes);
    void setFilter(LinuxProcessFilter filter);
    void setSearchText(const QString& text);
    void setSortOrder(std::vector<LinuxProcessSortKey> sort);
    void setCoreCount(int cores);
    // While held (the pointer is over the table) a new sample moves no row:
    // rows keep their places and take the sample's figures, processes that
    // appeared join at the end, and rows of processes that are gone stay in
    // their places until the hold ends, marked as ended (state "已结束", no
    // figures) rather than showing their last sample. A change of filter,
    // search or sort applies whole, held or not. Releasing applies the
    // latest sample whole.
    void setOrderHeld(bool held);
    bool isOrderHeld() const { return held_; }

    LinuxProcessFilter filter() const { return filter_; }
    const QString& searchText() const { return searchText_; }
    const std::vector<LinuxProcessSortKey>& sortOrder() const { return sort_; }
    const QList<LinuxProcess>& processes() const { return source_; }

    // The visible rows as they are now.
    const std::vector<LinuxProcess>& visibleRows() const { return rows_; }
    int rowOfPid(std::int32_t pid) const { return rowByPid_.value(pid, -1); }
    std::optional<LinuxProcess> processAt(int row) const;
    // Whether the row's process is gone from the latest list (held rows).
    bool isGone(int row) const;
    // The rows of processes that still run (the page's count).
    int liveRowCount() const { return int(rows_.size()) - int(gone_.size()); }

    // Applies what is pending now (tests, benchmarks).
    void flushPendingChanges() { coalescer_.flushNow(); }
    bool hasPendingChanges() const { return coalescer_.isPending(); }
    // True while a change is being applied (views moved by it are not the
    // user's choice).
    bool isApplying() const { return applying_; }

Q_SIGNALS:
    // A change has been applied completely.
    void changesApplied();

private:
    void apply();
    void applyChanges();
    void reindex();
    void applyHeld(const std::vector<int>& order);

    TurnCoalescer coalescer_;
    QList<LinuxProcess> source_;
    LinuxProcessFilter filter_ = LinuxProcessFilter::all;
    QString searchText_;
    std::vector<LinuxProcessSortKey> sort_{{LinuxProcessColumn::cpu, true}};
    int cores_ = 1;
    std::vector<LinuxProcess> rows_;
    QHash<std::int32_t, int> rowByPid_;
    // PIDs of held rows whose process the latest list no longer has.
    QSet<std::int32_t> gone_;
    bool applying_ = false;
    bool held_ = false;
    // A change the user made: applied whole even while held.
    bool wholeRequested_ = false;
};

} // namespace tw
