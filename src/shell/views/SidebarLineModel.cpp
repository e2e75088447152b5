#include "shell/views/SidebarLineModel.h"

#include "shell/views/ServerGroupRow.h"
#include "shell/views/SidebarRows.h"

#include <QSet>

#include <algorithm>

namespace tw {

namespace {

using Line = SidebarLine;
using Kind = SidebarLine::Kind;
using Slot = SidebarLineModel::Slot;
using Key = SidebarLineModel::Key;

// The positions, in `sequence`, of one longest strictly increasing
// subsequence of it.
std::vector<qsizetype> longestIncreasing(const std::vector<qsizetype>& sequence)
{
    std::vector<qsizetype> tails;   // index into sequence of the smallest tail per length
    std::vector<qsizetype> previous(sequence.size(), -1);
    for (qsizetype i = 0; i < qsizetype(sequence.size()); ++i) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), sequence[size_t(i)],
                                         [&](qsizetype tail, qsizetype value) { return sequence[size_t(tail)] < value; });
        if (at != tails.begin())
            previous[size_t(i)] = *(at - 1);
        if (at == tails.end())
            tails.push_back(i);
        else
            *at = i;
    }
    std::vector<qsizetype> out(tails.size());
    qsizetype i = tails.empty() ? -1 : tails.back();
    for (qsizetype n = qsizetype(tails.size()) - 1; n >= 0; --n) {
        out[size_t(n)] = i;
        i = previous[size_t(i)];
    }
    return out;
}

} // namespace

size_t qHash(const SidebarLineModel::Key& key, size_t seed) noexcept
{
    return qHashMulti(seed, key.tag, key.id);
}

SidebarLineModel::SidebarLineModel(QObject* parent) : QAbstractListModel(parent) {}

int SidebarLineModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return int(split_ ? settled_.size() + rows_.size() - taken_ : rows_.size());
}

QVariant SidebarLineModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Line& line = rowAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return line.kind == Kind::sectionHeader || line.kind == Kind::workspaceLabel ? line.title : line.row.title;
    case Qt::AccessibleTextRole:
        switch (line.kind) {
        case Kind::action:
            return SidebarRows::actionRowAccessibleText(line.row.title);
        case Kind::group:
            return ServerGroupRow::openAccessibleText(line.serverName);
        case Kind::sectionHeader:
        case Kind::workspaceLabel:
            return line.title;
        case Kind::navigation:
        case Kind::destination:
        case Kind::informational:
            break;
        }
        return line.row.title;
    case Qt::AccessibleDescriptionRole:
        if (line.kind == Kind::group)
            return ServerGroupRow::expansionAccessibleValue(line.isExpanded);
        if (line.row.status)
            return SidebarRows::statusDotLabel(*line.row.status);
        return {};
    default:
        return {};
    }
}

int SidebarLineModel::rowOf(const QString& key) const
{
    if (!rowByKeyValid_) {
        rowByKey_.clear();
        const int count = rowCount();
        rowByKey_.reserve(count);
        for (int i = 0; i < count; ++i)
            rowByKey_.insert(rowAt(i).key, i);
        rowByKeyValid_ = true;
    }
    return rowByKey_.value(key, -1);
}

void SidebarLineModel::buildBlockIndex() const
{
    rowByBlock_.clear();
    rowByBlock_.reserve(qsizetype(slots_.size()));
    int row = 0;
    for (const Slot& slot : slots_) {
        rowByBlock_.insert(slot.key, row);
        row += int(lineCount(slot));
    }
    rowByBlockValid_ = true;
}

int SidebarLineModel::rowOfBlock(const Key& key) const
{
    if (!rowByBlockValid_)
        buildBlockIndex();
    return rowByBlock_.value(key, -1);
}

void SidebarLineModel::invalidateIndexes()
{
    rowByKeyValid_ = false;
    rowByBlockValid_ = false;
}

qsizetype SidebarLineModel::lineCount(const Slot& slot)
{
    return 1 + (slot.expanded ? slot.block->children.size() : 0);
}

SidebarLine SidebarLineModel::lineOf(const Slot& slot, qsizetype index)
{
    Line line = index == 0 ? slot.block->line : slot.block->children[index - 1];
    line.isSelected = slot.selected == index;
    if (index == 0 && line.kind == Kind::group)
        line.isExpanded = slot.expanded;
    return line;
}

void SidebarLineModel::noteBlocksChanged(const QList<Key>& keys)
{
    std::vector<int> rows;
    rows.reserve(size_t(keys.size()));
    for (const Key& key : keys) {
        const int row = rowOfBlock(key);
        if (row >= 0)
            rows.push_back(row);
    }
    announceChangedRows(std::move(rows));
}

void SidebarLineModel::announceChangedRows(std::vector<int> rows)
{
    if (rows.empty())
        return;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // A view repaints all it shows for a range of rows but only the row for
    // a single one: a short run is told row by row.
    constexpr size_t shortRun = 8;
    size_t start = 0;
    for (size_t i = 1; i <= rows.size(); ++i) {
        if (i == rows.size() || rows[i] != rows[i - 1] + 1) {
            if (i - start <= shortRun) {
                for (size_t row = start; row < i; ++row)
                    Q_EMIT dataChanged(index(rows[row]), index(rows[row]));
            } else {
                Q_EMIT dataChanged(index(rows[start]), index(rows[i - 1]));
            }
            start = i;
        }
    }
}

void SidebarLineModel::reset(std::vector<Slot> slots)
{
    beginResetModel();
    slots_ = std::move(slots);
    qsizetype count = 0;
    for (const Slot& slot : slots_)
        count += lineCount(slot);
    QList<Line> rows;
    rows.reserve(count);
    for (const Slot& slot : slots_)
        for (qsizetype i = 0; i < lineCount(slot); ++i)
            rows.append(lineOf(slot, i));
    rows_ = std::move(rows);
    invalidateIndexes();
    endResetModel();
}

void SidebarLineModel::setSlots(std::vector<Slot> next)
{
    const qsizetype oldCount = qsizetype(slots_.size());
    const qsizetype newCount = qsizetype(next.size());
    qsizetype head = 0;
    while (head < oldCount && head < newCount && slots_[size_t(head)].key == next[size_t(head)].key)
        ++head;
    qsizetype tail = 0;
    while (tail < oldCount - head && tail < newCount - head &&
           slots_[size_t(oldCount - 1 - tail)].key == next[size_t(newCount - 1 - tail)].key)
        ++tail;

    // The blocks between the common head and tail: which left, which came,
    // and which of the kept ones stay where they are (the longest run that
    // kept its order); the others move.
    QHash<Key, qsizetype> oldPosition;
    QSet<Key> nextKeys;
    oldPosition.reserve(oldCount - head - tail);
    nextKeys.reserve(newCount - head - tail);
    for (qsizetype i = head; i < oldCount - tail; ++i)
        oldPosition.insert(slots_[size_t(i)].key, i);
    for (qsizetype i = head; i < newCount - tail; ++i)
        nextKeys.insert(next[size_t(i)].key);
    qsizetype removedCount = 0;
    for (qsizetype i = head; i < oldCount - tail; ++i)
        if (!nextKeys.contains(slots_[size_t(i)].key))
            ++removedCount;
    std::vector<qsizetype> keptOldPositions;
    std::vector<qsizetype> keptNewPositions;
    for (qsizetype i = head; i < newCount - tail; ++i) {
        const auto found = oldPosition.constFind(next[size_t(i)].key);
        if (found != oldPosition.cend()) {
            keptOldPositions.push_back(*found);
            keptNewPositions.push_back(i);
        }
    }
    // Whether the block at a new position stays in place (is not placed).
    std::vector<bool> stays(size_t(newCount), true);
    for (qsizetype i = head; i < newCount - tail; ++i)
        stays[size_t(i)] = false;
    for (const qsizetype at : longestIncreasing(keptOldPositions))
        stays[size_t(keptNewPositions[size_t(at)])] = true;
    const qsizetype insertedCount = newCount - head - tail - qsizetype(keptNewPositions.size());
    const qsizetype movedCount = qsizetype(keptNewPositions.size()) -
                                 std::count(stays.begin() + head, stays.begin() + (newCount - tail), true);
    const qsizetype operations = removedCount + insertedCount + movedCount;
    if (operations > resetThreshold && operations * 4 > std::max(oldCount, newCount)) {
        reset(std::move(next));
        return;
    }

    std::vector<Slot> shown = std::move(slots_);
    slots_.clear();
    const auto rowStart = [&shown](qsizetype index) {
        qsizetype row = 0;
        for (qsizetype i = 0; i < index; ++i)
            row += lineCount(shown[size_t(i)]);
        return row;
    };
    const bool structural = operations > 0;
    if (structural)
        invalidateIndexes();

    // Blocks that left, from the last up, a run of neighbours at a time.
    if (removedCount > 0) {
        qsizetype row = rowStart(oldCount - tail);
        qsizetype runEnd = -1;     // one past the run's last row
        qsizetype runFrom = -1;    // the run's first slot
        qsizetype runTo = -1;      // one past the run's last slot
        const auto closeRun = [&] {
            if (runFrom < 0)
                return;
            const qsizetype first = row;
            beginRemoveRows(QModelIndex(), int(first), int(runEnd - 1));
            rows_.remove(first, runEnd - first);
            shown.erase(shown.begin() + runFrom, shown.begin() + runTo);
            endRemoveRows();
            runFrom = runTo = runEnd = -1;
        };
        for (qsizetype i = oldCount - tail - 1; i >= head; --i) {
            const qsizetype count = lineCount(shown[size_t(i)]);
            if (nextKeys.contains(shown[size_t(i)].key)) {
                closeRun();
                row -= count;
                continue;
            }
            if (runFrom < 0) {
                runEnd = row;
                runTo = i + 1;
            }
            runFrom = i;
            row -= count;
        }
        closeRun();
    }

    // Blocks that came or moved, each placed after the block that precedes
    // it in the new order (which by then is where it belongs).
    const auto indexOf = [&shown](const Key& key, qsizetype from) {
        for (qsizetype i = from; i < qsizetype(shown.size()); ++i)
            if (shown[size_t(i)].key == key)
                return i;
        return qsizetype(-1);
    };
    for (qsizetype i = head; i < newCount - tail; ++i) {
        if (stays[size_t(i)])
            continue;
        const qsizetype target = i == head ? head : indexOf(next[size_t(i - 1)].key, head) + 1;
        const qsizetype targetRow = rowStart(target);
        if (!oldPosition.contains(next[size_t(i)].key)) {
            // A run of new blocks goes in at once.
            qsizetype end = i + 1;
            while (end < newCount - tail && !oldPosition.contains(next[size_t(end)].key))
                ++end;
            QList<Line> lines;
            for (qsizetype j = i; j < end; ++j)
                for (qsizetype n = 0; n < lineCount(next[size_t(j)]); ++n)
                    lines.append(lineOf(next[size_t(j)], n));
            beginInsertRows(QModelIndex(), int(targetRow), int(targetRow + lines.size() - 1));
            rows_.insert(targetRow, lines.size(), Line());
            std::move(lines.begin(), lines.end(), rows_.begin() + targetRow);
            shown.insert(shown.begin() + target, next.begin() + i, next.begin() + end);
            endInsertRows();
            i = end - 1;
            continue;
        }
        const qsizetype from = indexOf(next[size_t(i)].key, head);
        if (from == target)
            continue;
        const qsizetype fromRow = rowStart(from);
        const qsizetype count = lineCount(shown[size_t(from)]);
        beginMoveRows(QModelIndex(), int(fromRow), int(fromRow + count - 1), QModelIndex(), int(targetRow));
        QList<Line> moving(rows_.begin() + fromRow, rows_.begin() + fromRow + count);
        rows_.remove(fromRow, count);
        const qsizetype insertRow = targetRow > fromRow ? targetRow - count : targetRow;
        rows_.insert(insertRow, count, Line());
        std::move(moving.begin(), moving.end(), rows_.begin() + insertRow);
        Slot slot = std::move(shown[size_t(from)]);
        shown.erase(shown.begin() + from);
        shown.insert(shown.begin() + (target > from ? target - 1 : target), std::move(slot));
        endMoveRows();
    }

    // Every block is where it belongs: bring each one's lines up to date,
    // from the top down (a block that gains or loses lines splits the list
    // there, see splitAt).
    std::vector<int> changed;
    qsizetype row = 0;
    for (qsizetype i = 0; i < newCount; ++i) {
        const Slot& before = shown[size_t(i)];
        const Slot& after = next[size_t(i)];
        if (!(before.block == after.block && before.expanded == after.expanded && before.selected == after.selected))
            updateInPlace(before, after, int(row), changed);
        row += lineCount(after);
    }
    join();
    slots_ = std::move(next);
    announceChangedRows(std::move(changed));
}

SidebarLine& SidebarLineModel::mutableRowAt(qsizetype row)
{
    if (!split_)
        return rows_[row];
    return row < settled_.size() ? settled_[row] : rows_[row - settled_.size() + taken_];
}

// Moves the lines above `row` that are not settled yet to the settled part,
// so that lines can be taken away or added at `row` by moving nothing below
// it. The blocks are brought up to date from the top down, so each line
// moves once however many blocks change.
void SidebarLineModel::splitAt(qsizetype row)
{
    if (!split_) {
        settled_.clear();
        settled_.reserve(rows_.size());
        taken_ = 0;
        split_ = true;
    }
    while (settled_.size() < row)
        settled_.append(std::move(rows_[taken_++]));
}

void SidebarLineModel::join()
{
    if (!split_)
        return;
    settled_.reserve(settled_.size() + rows_.size() - taken_);
    while (taken_ < rows_.size())
        settled_.append(std::move(rows_[taken_++]));
    rows_ = std::move(settled_);
    settled_ = QList<Line>();
    taken_ = 0;
    split_ = false;
}

void SidebarLineModel::updateInPlace(const Slot& shown, const Slot& next, int row, std::vector<int>& changed)
{
    Line own = lineOf(next, 0);
    if (Line& shownLine = mutableRowAt(row); !(shownLine == own)) {
        shownLine = std::move(own);
        changed.push_back(row);
    }
    // The children shown before and now: the common head and tail stay (the
    // ones among them that differ change), the stretch between is replaced.
    const qsizetype oldCount = lineCount(shown) - 1;
    const qsizetype newCount = lineCount(next) - 1;
    const auto oldKey = [&](qsizetype i) -> const QString& { return shown.block->children[i].key; };
    const auto newKey = [&](qsizetype i) -> const QString& { return next.block->children[i].key; };
    qsizetype head = 0;
    while (head < oldCount && head < newCount && oldKey(head) == newKey(head))
        ++head;
    qsizetype tail = 0;
    while (tail < oldCount - head && tail < newCount - head && oldKey(oldCount - 1 - tail) == newKey(newCount - 1 - tail))
        ++tail;
    const auto refresh = [&](qsizetype child) {
        Line line = lineOf(next, child + 1);
        const qsizetype at = row + 1 + child;
        if (Line& shownLine = mutableRowAt(at); !(shownLine == line)) {
            shownLine = std::move(line);
            changed.push_back(int(at));
        }
    };
    for (qsizetype i = 0; i < head; ++i)
        refresh(i);
    const qsizetype removed = oldCount - head - tail;
    const qsizetype inserted = newCount - head - tail;
    if (removed > 0 || inserted > 0) {
        invalidateIndexes();
        splitAt(row + 1 + head);
    }
    if (removed > 0) {
        beginRemoveRows(QModelIndex(), int(row + 1 + head), int(row + head + removed));
        taken_ += removed;
        endRemoveRows();
    }
    if (inserted > 0) {
        beginInsertRows(QModelIndex(), int(row + 1 + head), int(row + head + inserted));
        for (qsizetype i = 0; i < inserted; ++i)
            settled_.append(lineOf(next, head + i + 1));
        endInsertRows();
    }
    for (qsizetype i = newCount - tail; i < newCount; ++i)
        refresh(i);
    // A change of the selection or of a line's text leaves the key index as
    // it was; a changed block id behind the same key too.
}

} // namespace tw
