/*
 * Turns the server's process list into table rows that keep their identity by PID across updates.
 * The setters for list, filter, search and sort store their input and ask the coalescer for one
 * apply(), which works out the visible order and then either updates held rows in place or
 * removes, inserts and moves rows to match. rows_ is what the view reads, rowByPid_ maps PIDs back
 * into it and must be kept in step when rows shift, and gone_ marks held rows whose process has
 * ended. The core count takes a shorter path and repaints the CPU column directly.
 */
#include "linux/views/LinuxProcessTableModel.h"

#include "design/TW.h"
#include "foundation/AppLanguage.h"

#include <QSet>

#include <utility>

namespace tw {

LinuxProcessTableModel::LinuxProcessTableModel(QObject* parent)
    : QAbstractTableModel(parent), coalescer_(this, [this] { apply(); })
{
}

int LinuxProcessTableModel::rowCount(const QModelIndex& parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : int(rows_.size());
}

int LinuxProcessTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : linuxProcessColumnCount;
}

std::optional<LinuxProcess> LinuxProcessTableModel::processAt(int row) const
{
    if (row < 0 || row >= int(rows_.size()))
        return std::nullopt;
    return rows_[std::size_t(row)];
}

bool LinuxProcessTableModel::isGone(int row) const
{
    return row >= 0 && row < int(rows_.size()) && gone_.contains(rows_[std::size_t(row)].pid);
}

QVariant LinuxProcessTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const LinuxProcess& process = rows_[std::size_t(index.row())];
    const auto column = static_cast<LinuxProcessColumn>(index.column());
    // Ended rows answer here first. PID, state and alignment break out to the second switch and
    // get the same answer as live rows; a role not listed gives nothing, so the CPU meter has no
    // share to draw.
    if (gone_.contains(process.pid)) {
        // Its last figures are no longer true: only who it was stays.
        switch (role) {
        case goneRole: return true;
        case Qt::DisplayRole:
            switch (column) {
            case LinuxProcessColumn::name: return process.name;
            case LinuxProcessColumn::pid: return QString::number(process.pid);
            case LinuxProcessColumn::user: return process.user;
            case LinuxProcessColumn::state: return localized("已结束");
            default: return QStringLiteral("\u2014");
            }
        case secondaryTextRole: return column == LinuxProcessColumn::name ? QVariant(process.command) : QVariant();
        case symbolRole:
            if (column == LinuxProcessColumn::name || column == LinuxProcessColumn::state)
                return QStringLiteral("xmark.circle");
            return {};
        case Qt::ToolTipRole: return localized("此进程已不在最新的进程列表中；指针离开列表后移除此行。");
        case pidRole:
        case stateRole:
        case Qt::TextAlignmentRole: break;
        default: return {};
        }
    }
    switch (role) {
    case goneRole: return false;
    case pidRole: return process.pid;
    case Qt::DisplayRole:
        switch (column) {
        case LinuxProcessColumn::name: return process.name;
        case LinuxProcessColumn::pid: return QString::number(process.pid);
        case LinuxProcessColumn::user: return process.user;
        case LinuxProcessColumn::state: return linuxProcessStateTitle(process.state);
        case LinuxProcessColumn::cpu: return linuxPercentText(process.cpuPercent);
        case LinuxProcessColumn::memory: return linuxProcessMemoryText(process.memoryBytes);
        case LinuxProcessColumn::threads: return QString::number(process.threads);
        case LinuxProcessColumn::elapsed: return linuxProcessElapsedText(process.elapsedTime);
        }
        return {};
    case secondaryTextRole:
        if (column == LinuxProcessColumn::name)
            return process.command;
        if (column == LinuxProcessColumn::memory)
            return linuxPercentText(process.memoryPercent);
        return {};
    case symbolRole:
        if (column == LinuxProcessColumn::name || column == LinuxProcessColumn::state)
            return linuxProcessStateSymbol(process.state);
        return {};
    case stateRole: return static_cast<int>(process.state);
    case machineShareRole:
        if (column == LinuxProcessColumn::cpu)
            return linuxProcessMachineShare(process.cpuPercent, cores_);
        return {};
    case Qt::ToolTipRole:
        if (column == LinuxProcessColumn::cpu) {
            const QString help = linuxProcessCpuCellHelp(process.cpuPercent, cores_);
            const QString note = localized("ps 的进程生命周期平均 CPU；多核进程可超过 100%。");
            return help.isEmpty() ? note : help + QLatin1Char('\n') + note;
        }
        if (column == LinuxProcessColumn::name)
            return process.command;
        return {};
    case Qt::TextAlignmentRole:
        if (column == LinuxProcessColumn::pid || column == LinuxProcessColumn::threads)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    default: return {};
    }
}

QVariant LinuxProcessTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= linuxProcessColumnCount)
        return {};
    if (role == Qt::DisplayRole)
        return linuxProcessColumnTitle(static_cast<LinuxProcessColumn>(section));
    if (role == Qt::ToolTipRole && static_cast<LinuxProcessColumn>(section) == LinuxProcessColumn::cpu)
        return localized("ps 的进程生命周期平均 CPU；多核进程可超过 100%。");
    return {};
}

void LinuxProcessTableModel::setProcesses(QList<LinuxProcess> processes)
{
    // wholeRequested_ is left alone here: a new sample is what a hold keeps from moving rows. The
    // three setters that follow do set it, so that the user's change goes through.
    source_ = std::move(processes);
    coalescer_.request();
}

void LinuxProcessTableModel::setFilter(LinuxProcessFilter filter)
{
    if (filter_ == filter)
        return;
    filter_ = filter;
    wholeRequested_ = true;
    coalescer_.request();
}

void LinuxProcessTableModel::setSearchText(const QString& text)
{
    if (searchText_ == text)
        return;
    searchText_ = text;
    wholeRequested_ = true;
    coalescer_.request();
}

void LinuxProcessTableModel::setSortOrder(std::vector<LinuxProcessSortKey> sort)
{
    if (sort_ == sort)
        return;
    sort_ = std::move(sort);
    wholeRequested_ = true;
    coalescer_.request();
}

void LinuxProcessTableModel::setCoreCount(int cores)
{
    // A count of 0 or less becomes 1, so cores_ stays at least 1.
    cores = std::max(cores, 1);
    if (cores_ == cores)
        return;
    cores_ = cores;
    // The count moves no row and affects just the CPU meter and tooltip, so this column is
    // announced now without an apply().
    if (!rows_.empty())
        Q_EMIT dataChanged(index(0, int(LinuxProcessColumn::cpu)),
                           index(int(rows_.size()) - 1, int(LinuxProcessColumn::cpu)));
}

void LinuxProcessTableModel::setOrderHeld(bool held)
{
    if (held_ == held)
        return;
    held_ = held;
    // Taking hold changes nothing yet. Letting go asks for an apply, which drops ended rows and
    // restores the sort order.
    if (!held)
        coalescer_.request();
}

// Expects existing rows and an order without repeated PIDs, which applyChanges checks first. With
// rows 10, 20, 30 and the new order 30, 40, 10, rows 10 and 30 take new figures in their places,
// 20 is looked up in the full list, and 40 is appended, giving 10, 20, 30, 40.
void LinuxProcessTableModel::applyHeld(const std::vector<int>& order)
{
    std::vector<LinuxProcess> added;
    std::vector<bool> updated(rows_.size(), false);
    for (int i : order) {
        const LinuxProcess& process = source_.at(i);
        const int row = rowByPid_.value(process.pid, -1);
        if (row >= 0) {
            rows_[std::size_t(row)] = process;
            updated[std::size_t(row)] = true;
        } else {
            added.push_back(process);
        }
    }
    // Rows the visible list left: a process that still runs (it no longer
    // matches the filter) takes its figures; one the server no longer lists
    // is marked ended.
    QHash<std::int32_t, int> sourceByPid;
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (updated[row])
            continue;
        // The lookup over the full list is built on first need; when the visible processes stay
        // the same, no row gets this far.
        if (sourceByPid.isEmpty()) {
            sourceByPid.reserve(source_.size());
            for (int i = 0; i < int(source_.size()); ++i)
                sourceByPid.insert(source_.at(i).pid, i);
        }
        const int at = sourceByPid.value(rows_[row].pid, -1);
        if (at >= 0)
            rows_[row] = source_.at(at);
        else
            gone_.insert(rows_[row].pid);
    }
    // A PID that was marked ended and is visible again counts as a running row once more.
    for (std::size_t row = 0; row < rows_.size(); ++row)
        if (updated[row])
            gone_.remove(rows_[row].pid);
    if (!rows_.empty())
        Q_EMIT dataChanged(index(0, 0), index(int(rows_.size()) - 1, linuxProcessColumnCount - 1));
    if (added.empty())
        return;
    const int first = int(rows_.size());
    // The range is inclusive: 50 rows and 3 new ones give 50 to 52.
    beginInsertRows(QModelIndex(), first, first + int(added.size()) - 1);
    for (LinuxProcess& process : added) {
        rowByPid_.insert(process.pid, int(rows_.size()));
        rows_.push_back(std::move(process));
    }
    endInsertRows();
}

// When a PID is repeated the later row wins, since insert replaces the value.
void LinuxProcessTableModel::reindex()
{
    rowByPid_.clear();
    rowByPid_.reserve(qsizetype(rows_.size()));
    for (std::size_t i = 0; i < rows_.size(); ++i)
        rowByPid_.insert(rows_[i].pid, int(i));
}

void LinuxProcessTableModel::apply()
{
    applying_ = true;
    applyChanges();
    // Cleared before the signal, because the view's selection sync does nothing while isApplying()
    // is true.
    applying_ = false;
    Q_EMIT changesApplied();
}

void LinuxProcessTableModel::applyChanges()
{
    const std::vector<int> order = linuxVisibleProcessOrder(source_, filter_, searchText_, sort_);
    // The order of the tests matters: exchange uses up the user's request while held, and that
    // request sends this run past the held path. With no rows yet there is nothing to keep in
    // place, so the normal path fills the table.
    if (held_ && !std::exchange(wholeRequested_, false) && !rows_.empty()) {
        QSet<std::int32_t> pids;
        for (int i : order)
            pids.insert(source_.at(i).pid);
        // A list that repeats a PID is shown anew once the hold ends.
        if (pids.size() == qsizetype(order.size())) {
            applyHeld(order);
            return;
        }
    }
    wholeRequested_ = false;
    gone_.clear();
    std::vector<LinuxProcess> next;
    next.reserve(order.size());
    QSet<std::int32_t> nextPids;
    nextPids.reserve(qsizetype(order.size()));
    for (int i : order) {
        next.push_back(source_.at(i));
        nextPids.insert(source_.at(i).pid);
    }
    // PIDs are the rows' identity; a list that repeats one is shown anew.
    if (nextPids.size() != qsizetype(next.size())) {
        beginResetModel();
        rows_ = std::move(next);
        reindex();
        endResetModel();
        return;
    }

    // 1. Rows whose process is no longer visible go, in runs from the end.
    std::vector<std::pair<int, int>> runs;
    // Walking from the end joins neighbouring rows into inclusive ranges. If rows 2, 3 and 6 go,
    // runs becomes {6,6}, {2,3}.
    for (int row = int(rows_.size()) - 1; row >= 0; --row) {
        if (nextPids.contains(rows_[std::size_t(row)].pid))
            continue;
        if (!runs.empty() && runs.back().first == row + 1)
            runs.back().first = row;
        else
            runs.push_back({row, row});
    }
    if (runs.size() > 64) {
        // Too scattered to announce row by row: cheaper for the view anew.
        beginResetModel();
        rows_ = std::move(next);
        reindex();
        endResetModel();
        return;
    }
    // Later ranges go first, so the row numbers of the ranges still to come stay right.
    for (const auto& [first, last] : runs) {
        beginRemoveRows(QModelIndex(), first, last);
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
    }
    // Needed before the next step, which asks rowByPid_ which processes already have a row.
    reindex();

    // 2. Newly visible processes join at the end.
    std::vector<LinuxProcess> added;
    for (const LinuxProcess& process : next)
        if (!rowByPid_.contains(process.pid))
            added.push_back(process);
    if (!added.empty()) {
        const int first = int(rows_.size());
        beginInsertRows(QModelIndex(), first, first + int(added.size()) - 1);
        rows_.insert(rows_.end(), added.begin(), added.end());
        endInsertRows();
        reindex();
    }

    // 3. Every row moves to its place and takes its new values. A move
    // repaints through the layout change; otherwise only the rows whose
    // values changed are announced.
    bool moved = false;
    int firstChanged = -1;
    int lastChanged = -1;
    // The first PID out of place settles that a layout change is needed, so comparing stops there.
    // Otherwise the first and last differing rows become one range: changes in rows 2 and 7
    // announce 2 to 7.
    for (std::size_t i = 0; i < next.size(); ++i) {
        const LinuxProcess& old = rows_[i];
        if (old.pid != next[i].pid) {
            moved = true;
            break;
        }
        if (!(old == next[i])) {
            if (firstChanged < 0)
                firstChanged = int(i);
            lastChanged = int(i);
        }
    }
    if (moved) {
        Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        // Taken after the signal, since listeners may create persistent indexes while handling it,
        // and those have to be moved as well.
        const QModelIndexList persistent = persistentIndexList();
        QModelIndexList to;
        to.reserve(persistent.size());
        std::vector<LinuxProcess> previous = std::move(rows_);
        rows_ = std::move(next);
        reindex();
        for (const QModelIndex& from : persistent) {
            // Goes from old row to PID to new row: if PID 20 moves from row 5 to row 1, a
            // selection on row 5 now points to row 1.
            const int row = rowByPid_.value(previous[std::size_t(from.row())].pid, -1);
            to.append(row < 0 ? QModelIndex() : index(row, from.column()));
        }
        changePersistentIndexList(persistent, to);
        Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
        return;
    }
    // The new values are in place before dataChanged, because views answer it by reading data().
    rows_ = std::move(next);
    if (firstChanged >= 0)
        Q_EMIT dataChanged(index(firstChanged, 0), index(lastChanged, linuxProcessColumnCount - 1));
}

} // namespace tw
