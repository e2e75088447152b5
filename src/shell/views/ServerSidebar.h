#pragma once

// The sidebar of the main window: the fixed destinations ("工作区"), the
// saved Proxmox clusters and Linux servers as expandable groups with their
// live availability, and, while no server is saved, a call to add the first
// one. It is drawn from the sidebar presentation of the saved servers and
// the clusters' snapshots, as one painted list (no widget per row), so a
// fleet of a thousand servers costs one list model of a thousand rows.
//
// Selecting a row selects its destination in the navigation coordinator;
// the highlighted row follows the coordinator's route, and the groups that
// are open follow its two expansion sets (toggled, and so persisted, through
// the coordinator). A group row's context menu edits (editServerRequested),
// checks the connection (the directory's probe) or removes the server after
// a confirmation (the directory's removal, which also deletes its secrets).
// A row action (opening a terminal) goes out as actionRequested for the
// shell to carry out. Main thread only.

#include "pve/PVEClusterSnapshot.h"
#include "shell/NavigationRoute.h"
#include "shell/SidebarPresentation.h"
#include "shell/views/SidebarLineModel.h"

#include <QHash>
#include <QSet>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QListView;
class QMenu;
class QModelIndex;

namespace tw {

class NavigationCoordinator;
class ServerDirectoryStore;
class TurnCoalescer;

class ServerSidebar : public QWidget {
    Q_OBJECT
public:
    // The height of every line of the list.
    static constexpr int lineHeight = 36;

    // Both must outlive the sidebar.
    ServerSidebar(NavigationCoordinator& navigation, ServerDirectoryStore& directory, QWidget* parent = nullptr);
    ~ServerSidebar() override;

    // The latest snapshot of each cluster, by its server's id (the clusters'
    // guests). Until a cluster's snapshot arrives its group says so.
    void setSnapshots(QHash<QUuid, PVEClusterSnapshot> snapshots);

    // The lines of the list, with the changes of this turn applied first
    // (they are applied at the end of the event-loop turn).
    const QList<SidebarLine>& lines() const;
    SidebarLineModel* lineModel() const { return model_; }
    // The row of the line with this key in the list, or -1 (after the model
    // took the lines; see flushPendingChanges).
    int rowOf(const QString& key) const;
    static QString groupKey(const QUuid& serverID);
    static QString destinationKey(const SidebarDestination& destination);
    static QString actionKey(const SidebarAction& action);
    // Applies the built lines to the list now (tests).
    void flushPendingChanges();

    QListView* list() const { return list_; }
    // Pins the account card to the sidebar's bottom edge, below the list
    // (the sidebar takes it over); it stays put while the list scrolls.
    void setAccountCard(QWidget* card);
    QWidget* accountCard() const { return accountCard_; }
    // Whether the call to add the first server is shown.
    bool showsFirstServerCall() const;
    QWidget* firstServerCall() const { return firstServerCall_; }

    // Where a line's parts are, in the list viewport's coordinates.
    QRect lineRect(int row) const;
    QRect chevronRect(int row) const;
    QRect addButtonRect(int row) const;

    // The context menu of a group's open button (edit, check, separator,
    // remove), built for the server (tests read and trigger it).
    QMenu* buildGroupMenu(const QUuid& serverID, QWidget* parent);
    // The removal confirmation while one is up.
    QMessageBox* removalConfirmation() const { return removal_; }
    const std::optional<QUuid>& serverToDelete() const { return serverToDelete_; }

Q_SIGNALS:
    void addServerRequested();
    void editServerRequested(const QUuid& serverID);
    void actionRequested(const tw::SidebarAction& action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class LineDelegate;

    // A server's block as last built, with the record and the language it
    // was built for; it is built again only when one of them changed (or,
    // for a cluster, its snapshot).
    struct BuiltBlock {
        ManagedServer server;
        QString language;
        std::shared_ptr<const SidebarLineModel::Block> block;
        quint64 generation = 0;
    };

    void serversChanged();
    void stateChanged();
    void applyChanges();
    // The blocks of the fixed lines, the section headers and the servers'
    // groups, in order, as the saved servers and snapshots give them.
    void rebuildBlocks();
    std::shared_ptr<const SidebarLineModel::Block> serverBlock(const ManagedServer& server, const QString& language);
    void applyLines();
    void activate(const QModelIndex& index, const QPoint& position);
    void showContextMenu(const QPoint& position);
    void probe(const QUuid& serverID);
    void confirmRemoval(const QUuid& serverID);
    void setHoveredRow(int row, const QPoint& position);

    NavigationCoordinator& navigation_;
    ServerDirectoryStore& directory_;
    QHash<QUuid, PVEClusterSnapshot> snapshots_;
    // Clusters whose snapshot changed since their block was built.
    QSet<QUuid> changedSnapshots_;
    QHash<QUuid, BuiltBlock> builtBlocks_;
    quint64 generation_ = 0;
    // The fixed lines in the language they were built in, and the headers.
    QString fixedLanguage_;
    std::vector<SidebarLineModel::Slot> fixedSlots_;
    QHash<int, std::shared_ptr<const SidebarLineModel::Block>> headers_;
    // The blocks in order without selection or expansion.
    std::vector<SidebarLineModel::Slot> blocks_;
    bool hasServers_ = false;
    bool blocksStale_ = false;
    bool stateStale_ = false;
    // Servers whose runtime status changed this turn.
    QList<QUuid> statusChanged_;
    // The changes of one turn (a batch of reachability outcomes, snapshots,
    // a reveal that changes route and expansion) cost one pass over the
    // blocks, applied at the end of the turn.
    std::unique_ptr<TurnCoalescer> changes_;
    SidebarLineModel* model_ = nullptr;
    LineDelegate* delegate_ = nullptr;
    QListView* list_ = nullptr;
    QWidget* firstServerCall_ = nullptr;
    QWidget* filler_ = nullptr;
    QWidget* accountCard_ = nullptr;
    std::optional<QUuid> serverToDelete_;
    QPointer<QMessageBox> removal_;
};

} // namespace tw
