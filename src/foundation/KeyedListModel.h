#pragma once

// Lists shown as models and views: the pattern every list of the program
// follows (saved servers, guests, processes, services, containers).
//
// A store changes; the list model takes the new rows (or the keys of rows
// whose drawn data changed elsewhere) and applies them once per turn of the
// event loop: a burst of changes in one turn costs one update of the view,
// and only the rows that changed are announced (dataChanged for changed
// rows, insert/remove for the changed stretch, a reset only when most of
// the list moved). Views draw rows with a delegate; there is no widget per
// row.

#include "foundation/WeakFactory.h"

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tw {

// Runs a function once on a later turn of an object's event loop, however
// often it was requested before that turn. With a minimum interval, a
// request within that time of the last run waits for the rest of it: a
// stream of changes then costs one run per interval, not one per turn.
class TurnCoalescer {
public:
    TurnCoalescer(QObject* context, std::function<void()> flush,
                  std::chrono::milliseconds minimumInterval = std::chrono::milliseconds(0));
    ~TurnCoalescer();
    TurnCoalescer(const TurnCoalescer&) = delete;
    TurnCoalescer& operator=(const TurnCoalescer&) = delete;

    // Asks for the flush; it runs once, queued behind the events posted so far.
    void request();
    bool isPending() const { return pending_; }
    // Runs a requested flush now (the queued one then does nothing).
    void flushNow();

private:
    QObject* context_;
    std::function<void()> flush_;
    std::chrono::milliseconds minimumInterval_;
    QElapsedTimer sinceFlush_;
    bool pending_ = false;
    WeakFactory<TurnCoalescer> weak_{this};
};

// The part of a keyed list model that does not depend on the row type: the
// changed rows collected during a turn and announced as contiguous runs.
class CoalescedListModel : public QAbstractListModel {
public:
    explicit CoalescedListModel(QObject* parent = nullptr);

    // Applies whatever is pending now (tests; before reading the rows at once).
    void flushPendingChanges() { coalescer_.flushNow(); }
    bool hasPendingChanges() const { return coalescer_.isPending(); }

protected:
    // Applies the pending rows and changes; called once per turn.
    virtual void applyPending() = 0;
    void requestFlush() { coalescer_.request(); }
    // Emits dataChanged for the rows, one signal per run of adjacent rows.
    void announceChangedRows(std::vector<int> rows);

private:
    TurnCoalescer coalescer_;
};

// A list model over a snapshot of records identified by a key. Subclasses
// give keyOf() and data(); stores push snapshots with setRows() and name rows
// whose drawn data changed outside the record (a runtime status) with
// noteKeyChanged(). Both take effect at the end of the turn.
template <class Row, class Key>
class KeyedListModel : public CoalescedListModel {
public:
    explicit KeyedListModel(QObject* parent = nullptr) : CoalescedListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : int(rows_.size());
    }

    const QList<Row>& rows() const { return rows_; }
    const Row& rowAt(int row) const { return rows_.at(row); }
    // The row shown for the key, or -1.
    int rowOf(const Key& key) const { return rowByKey_.value(key, -1); }

    // The list as it is now; the last snapshot of a turn wins.
    void setRows(QList<Row> rows)
    {
        pendingRows_ = std::move(rows);
        requestFlush();
    }

    // The row with this key draws differently now (data kept elsewhere).
    void noteKeyChanged(const Key& key)
    {
        changedKeys_.push_back(key);
        requestFlush();
    }

protected:
    virtual Key keyOf(const Row& row) const = 0;

    void applyPending() override
    {
        std::vector<int> changed;
        if (pendingRows_) {
            QList<Row> next = std::move(*pendingRows_);
            pendingRows_.reset();
            applyRows(std::move(next), changed);
        }
        for (const Key& key : changedKeys_) {
            const int row = rowOf(key);
            if (row >= 0)
                changed.push_back(row);
        }
        changedKeys_.clear();
        announceChangedRows(std::move(changed));
    }

private:
    // The new list against the shown one: the common head and tail stay (rows
    // among them that differ are changed), the stretch between is removed and
    // the new one inserted. When that stretch is most of a long list, a reset
    // is cheaper for the view.
    void applyRows(QList<Row> next, std::vector<int>& changed)
    {
        // Read through const views only: the new list often shares its data
        // with the caller's copy, and a non-const access would copy it whole.
        const QList<Row>& shown = std::as_const(rows_);
        const QList<Row>& incoming = std::as_const(next);
        const qsizetype oldCount = shown.size();
        const qsizetype newCount = incoming.size();
        qsizetype head = 0;
        while (head < oldCount && head < newCount && keyOf(shown[head]) == keyOf(incoming[head]))
            ++head;
        qsizetype tail = 0;
        while (tail < oldCount - head && tail < newCount - head &&
               keyOf(shown[oldCount - 1 - tail]) == keyOf(incoming[newCount - 1 - tail]))
            ++tail;
        const qsizetype removed = oldCount - head - tail;
        const qsizetype inserted = newCount - head - tail;

        if (removed + inserted > 64 && removed + inserted > std::max(oldCount, newCount) / 2) {
            beginResetModel();
            rows_ = std::move(next);
            reindex();
            endResetModel();
            return;
        }
        for (qsizetype i = 0; i < head; ++i)
            if (!(shown[i] == incoming[i]))
                changed.push_back(int(i));
        for (qsizetype i = 0; i < tail; ++i)
            if (!(shown[oldCount - 1 - i] == incoming[newCount - 1 - i]))
                changed.push_back(int(head + inserted + tail - 1 - i));
        if (removed > 0) {
            beginRemoveRows(QModelIndex(), int(head), int(head + removed - 1));
            rows_.remove(head, removed);
            endRemoveRows();
        }
        if (inserted > 0) {
            beginInsertRows(QModelIndex(), int(head), int(head + inserted - 1));
            rows_.insert(head, inserted, Row());
            for (qsizetype i = 0; i < inserted; ++i)
                rows_[head + i] = incoming[head + i];
            endInsertRows();
        }
        // The kept rows take their new values too (the changed ones are announced).
        rows_ = std::move(next);
        if (removed > 0 || inserted > 0)
            reindex();
    }

    void reindex()
    {
        rowByKey_.clear();
        rowByKey_.reserve(rows_.size());
        for (qsizetype i = 0; i < rows_.size(); ++i)
            rowByKey_.insert(keyOf(std::as_const(rows_)[i]), int(i));
    }

    QList<Row> rows_;
    QHash<Key, int> rowByKey_;
    std::optional<QList<Row>> pendingRows_;
    std::vector<Key> changedKeys_;
};

} // namespace tw
