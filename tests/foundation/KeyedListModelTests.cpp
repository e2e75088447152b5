/*
 * Checks how KeyedListModel turns snapshots of rows into change signals, and how TurnCoalescer
 * gathers requests into few runs. ItemModel is a minimal model over Item, and Announcements writes
 * down its signals as text in the order they arrive. Changes are held back until the event loop
 * turns or flushPendingChanges() is called. The model tests therefore set the first rows, flush,
 * start listening and then make the change under test.
 */
#include "foundation/KeyedListModel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace tw;

namespace {

struct Item {
    int key = 0;
    QString text;
    // Compares the text as well as the key, so a row edited under the same key counts as
    // different.
    bool operator==(const Item&) const = default;
};

class ItemModel : public KeyedListModel<Item, int> {
public:
    QVariant data(const QModelIndex& index, int role) const override
    {
        return role == Qt::DisplayRole ? QVariant(rowAt(index.row()).text) : QVariant();
    }

protected:
    // The key finds a row again in the next snapshot and through rowOf(), so the lists in these
    // tests give each key once.
    int keyOf(const Item& item) const override { return item.key; }
};

QList<Item> items(std::initializer_list<int> keys, const QString& text = QStringLiteral("x"))
{
    QList<Item> out;
    for (int key : keys)
        out.append({key, text});
    return out;
}

// What the model announced: "changed a-b", "inserted a-b", "removed a-b", "reset".
struct Announcements {
    // The lambdas hold this object's address, so it must not be copied or moved, and has to live
    // as long as the model may still signal.
    explicit Announcements(ItemModel& model)
    {
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                         [this](const QModelIndex& a, const QModelIndex& b) { add("changed", a.row(), b.row()); });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model,
                         [this](const QModelIndex&, int a, int b) { add("inserted", a, b); });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &model,
                         [this](const QModelIndex&, int a, int b) { add("removed", a, b); });
        QObject::connect(&model, &QAbstractItemModel::modelReset, &model, [this] { list << QStringLiteral("reset"); });
    }
    // Rows count from zero and both ends are included: "changed 1-2" is two rows.
    void add(const char* what, int a, int b) { list << QStringLiteral("%1 %2-%3").arg(QLatin1String(what)).arg(a).arg(b); }
    QStringList list;
};

} // namespace

TEST(KeyedListModel, AnnouncesOnlyTheRowsThatChangedOncePerTurn)
{
    struct Case {
        const char* label;
        QList<Item> before;
        QList<Item> after;
        QStringList expected;
    };
    // Rows 1, 2 and 4 are edited, so neighbours join into one range and row 4 gets its own.
    QList<Item> edited = items({1, 2, 3, 4, 5});
    edited[1].text = QStringLiteral("y");
    edited[2].text = QStringLiteral("y");
    edited[4].text = QStringLiteral("y");
    QList<Item> long1, long2;
    for (int i = 0; i < 200; ++i) {
        long1.append({i, QStringLiteral("x")});
        long2.append({199 - i, QStringLiteral("x")});
    }
    // A move is told as a removal and an insertion: taking rows 1-2 from 1,2,3,4 leaves 1,4, and
    // 3,2 then go in at 1-2. Row numbers in a later signal refer to the list as the earlier one
    // left it. Reversing 200 rows gives a single reset.
    const Case cases[] = {
        {"values", items({1, 2, 3, 4, 5}), edited, {"changed 1-2", "changed 4-4"}},
        {"insert", items({1, 2, 4}), items({1, 2, 3, 4}), {"inserted 2-2"}},
        {"remove", items({1, 2, 3, 4}), items({1, 4}), {"removed 1-2"}},
        {"move", items({1, 2, 3, 4}), items({1, 3, 2, 4}), {"removed 1-2", "inserted 1-2"}},
        {"unchanged", items({1, 2}), items({1, 2}), {}},
        {"reversed long list", long1, long2, {"reset"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ItemModel model;
        model.setRows(c.before);
        model.flushPendingChanges();
        Announcements heard(model);
        model.setRows(c.after);
        EXPECT_TRUE(heard.list.isEmpty()); // nothing before the turn ends
        QCoreApplication::processEvents();
        EXPECT_EQ(heard.list, c.expected);
        EXPECT_EQ(model.rows(), c.after);
        // The lookup from key to row must match the new order too, not just the list.
        for (int i = 0; i < model.rowCount(); ++i)
            EXPECT_EQ(model.rowOf(c.after[i].key), i);
    }
}

TEST(KeyedListModel, ABurstInOneTurnIsOneUpdateAndKeysNameRows)
{
    ItemModel model;
    model.setRows(items({1, 2, 3, 4, 5, 6}));
    model.flushPendingChanges();
    Announcements heard(model);
    // Several snapshots and key notes in one turn: the last snapshot wins.
    model.setRows(items({1, 2, 3}));
    model.setRows(items({1, 2, 3, 4, 5, 6, 7}));
    // Keys 5, 4 and 1 are rows 4, 3 and 0 of the last snapshot; 42 has no row and is ignored.
    for (int key : {5, 4, 1, 42})
        model.noteKeyChanged(key);
    EXPECT_TRUE(model.hasPendingChanges());
    QCoreApplication::processEvents();
    // The insertion comes first, so the changed rows use the new numbering. They are sorted and
    // joined whatever the order of the notes, and the short snapshot in between causes no removal.
    EXPECT_EQ(heard.list, (QStringList{"inserted 6-6", "changed 0-0", "changed 3-4"}));
    EXPECT_FALSE(model.hasPendingChanges());
}

TEST(TurnCoalescer, WithAMinimumIntervalAStreamOfRequestsRunsOncePerInterval)
{
    QObject context;
    int runs = 0;
    TurnCoalescer coalescer(&context, [&] { ++runs; }, std::chrono::milliseconds(150));

    // The first request runs on the next turn, as without an interval.
    coalescer.request();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);

    // Requests soon after wait for the rest of the interval, together.
    QElapsedTimer clock;
    clock.start();
    coalescer.request();
    coalescer.request();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(coalescer.isPending());
    // The time limit ends the loop if the run never comes, so the checks below fail instead of the
    // test hanging.
    while (coalescer.isPending() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    EXPECT_EQ(runs, 2);
    // The clock started after the first run, so less than the full 150 ms may show on it; 100
    // leaves room for that.
    EXPECT_GE(clock.elapsed(), 100);

    // flushNow does not wait.
    coalescer.request();
    // Runs the pending request inside the call, with no event loop turn, and leaves nothing
    // pending.
    coalescer.flushNow();
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(coalescer.isPending());
}
