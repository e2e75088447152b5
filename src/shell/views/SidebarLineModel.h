#pragma once

// The sidebar's list as a model of keyed blocks. A block is one line and,
// for a group, its children, shown while the group is open. The sidebar
// hands over the blocks it wants shown, in order, each with its state (open,
// which of its lines is selected); the model compares them with the shown
// blocks by key and announces only what differs: blocks that left, moved or
// arrived as row ranges (a block that moved is moved, not removed and
// inserted again), lines that changed as dataChanged, a group's children
// taken away or added as it closes, opens or its children change. When most
// of a long list changes, one reset is cheaper for the view.
//
// A block that is handed over again unchanged (the same shared block, the
// same state) costs a comparison of two pointers, so a change of one server
// among thousands costs one pass over the keys, not a rebuild of the lines.
// Groups whose children change in number (clusters taking their guests) are
// brought up to date in one pass from the top, which moves every line below
// them once, however many groups change.

#include "shell/NavigationRoute.h"
#include "shell/SidebarPresentation.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <vector>

namespace tw {

// One line of the sidebar's list.
struct SidebarLine {
    enum class Kind {
        // The primary section's label "工作区".
        workspaceLabel,
        // The header of a server section: label, count, add button.
        sectionHeader,
        navigation,
        destination,
        action,
        informational,
        group,
    };
    Kind kind = Kind::navigation;
    // Unique within the list; the same line keeps its key between builds.
    QString key;
    SidebarPresentation::Row row;
    std::optional<SidebarDestination> destination;
    std::optional<SidebarAction> action;
    // A section header's title and number of items.
    QString title;
    int count = 0;
    // A group's identity, the server's name and the second line the sidebar
    // chose (its reachability is read from the runtime store when drawn).
    std::optional<SidebarPresentation::GroupID> group;
    QString serverName;
    std::optional<QString> subtitle;
    bool isExpanded = false;
    double indentation = 0;
    bool isSelected = false;

    friend bool operator==(const SidebarLine&, const SidebarLine&) = default;
};

class SidebarLineModel : public QAbstractListModel {
public:
    // A block's lines as built, without selection or expansion.
    struct Block {
        SidebarLine line;
        QList<SidebarLine> children;
    };

    // What identifies a block between two hand-overs: a fixed line of the
    // sidebar by its tag (id null), or a server's group by its id.
    struct Key {
        int tag = 0;
        QUuid id;
        friend bool operator==(const Key&, const Key&) = default;
    };

    // A block as it is to be shown.
    struct Slot {
        Key key;
        std::shared_ptr<const Block> block;
        // Whether the children are shown.
        bool expanded = false;
        // The selected line: 0 the block's own line, 1 + i its child i,
        // -1 none.
        int selected = -1;
    };

    // More blocks than this leaving, moving or arriving at once, when they
    // are also more than a quarter of the list, reset the model instead.
    static constexpr qsizetype resetThreshold = 64;

    explicit SidebarLineModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // All lines; not while the model is announcing a change (a receiver of
    // its signals reads rowAt).
    const QList<SidebarLine>& rows() const
    {
        Q_ASSERT(!split_);
        return rows_;
    }
    const SidebarLine& rowAt(int row) const
    {
        if (!split_)
            return rows_.at(row);
        return row < settled_.size() ? settled_.at(row) : rows_.at(row - settled_.size() + taken_);
    }
    // The row of the line with this key, or -1.
    int rowOf(const QString& key) const;
    // The row of the block's own line, or -1.
    int rowOfBlock(const Key& key) const;

    // Shows these blocks, in this order (keys unique), announcing the
    // differences from the shown ones.
    void setSlots(std::vector<Slot> slots);
    // The blocks' own lines draw differently now (data kept elsewhere).
    void noteBlocksChanged(const QList<Key>& keys);

    // Line `index` of a block with the slot's state: 0 its own line, 1 + i
    // its child i.
    static SidebarLine lineOf(const Slot& slot, qsizetype index);
    static qsizetype lineCount(const Slot& slot);

private:
    void reset(std::vector<Slot> slots);
    void updateInPlace(const Slot& shown, const Slot& next, int row, std::vector<int>& changed);
    void announceChangedRows(std::vector<int> rows);
    void invalidateIndexes();
    void buildBlockIndex() const;
    SidebarLine& mutableRowAt(qsizetype row);
    void splitAt(qsizetype row);
    void join();

    // The lines. While blocks change their number of lines in place, the
    // list is split at the block being changed, so that no change moves the
    // lines below it: the lines above are in settled_, the ones below are
    // rows_ from taken_ on (the lines of rows_ before taken_ are spent).
    QList<SidebarLine> rows_;
    QList<SidebarLine> settled_;
    qsizetype taken_ = 0;
    bool split_ = false;
    std::vector<Slot> slots_;
    // Built on demand after a change of the rows.
    mutable QHash<QString, int> rowByKey_;
    mutable bool rowByKeyValid_ = false;
    mutable QHash<Key, int> rowByBlock_;
    mutable bool rowByBlockValid_ = false;
};

size_t qHash(const SidebarLineModel::Key& key, size_t seed = 0) noexcept;

} // namespace tw
