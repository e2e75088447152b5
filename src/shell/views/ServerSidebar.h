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

#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <memory>
#include <optional>

class QListView;
class QMenu;
class QModelIndex;

namespace tw {

class NavigationCoordinator;
class ServerDirectoryStore;
class TurnCoalescer;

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
    // A group's identity, the server's name, the second line the sidebar
    // chose and the record's stored reachability.
    std::optional<SidebarPresentation::GroupID> group;
    QString serverName;
    std::optional<QString> subtitle;
    std::optional<bool> lastReachable;
    bool isExpanded = false;
    double indentation = 0;
    bool isSelected = false;

    friend bool operator==(const SidebarLine&, const SidebarLine&) = default;
};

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

    // The lines of the list as built from the current state (applied to the
    // list's model at the end of the event-loop turn).
    const QList<SidebarLine>& lines() const;
    // The row of the line with this key in the list, or -1 (after the model
    // took the lines; see flushPendingChanges).
    int rowOf(const QString& key) const;
    static QString groupKey(const QUuid& serverID);
    static QString destinationKey(const SidebarDestination& destination);
    static QString actionKey(const SidebarAction& action);
    // Applies the built lines to the list now (tests).
    void flushPendingChanges();

    QListView* list() const { return list_; }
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
    class LineModel;
    class LineDelegate;

    // One line of the sections with, for a group, its children's lines:
    // built when the servers or snapshots change; selection and expansion
    // are applied to copies of them.
    struct Block {
        SidebarLine line;
        QList<SidebarLine> children;
    };

    void rebuildSections();
    void buildSections();
    void rebuildLines();
    void applyLines();
    void activate(const QModelIndex& index, const QPoint& position);
    void showContextMenu(const QPoint& position);
    void probe(const QUuid& serverID);
    void confirmRemoval(const QUuid& serverID);
    void setHoveredRow(int row, const QPoint& position);

    NavigationCoordinator& navigation_;
    ServerDirectoryStore& directory_;
    QHash<QUuid, PVEClusterSnapshot> snapshots_;
    QList<SidebarPresentation::Section> sections_;
    // The servers and language the sections were built from.
    QList<ManagedServer> sectionsServers_;
    QString sectionsLanguage_;
    bool sectionsStale_ = false;
    QList<Block> blocks_;
    // The blocks of Linux servers as last built, with the record and the
    // language they were built for: a rebuild for new cluster snapshots
    // takes them as they are instead of making their lines again.
    struct LinuxBlock {
        ManagedServer server;
        QString language;
        Block block;
    };
    QHash<QUuid, LinuxBlock> linuxBlocks_;
    QList<SidebarLine> lines_;
    // Route and expansion changes of one turn (a reveal changes both) cost
    // one pass over the lines.
    std::unique_ptr<TurnCoalescer> relines_;
    LineModel* model_ = nullptr;
    LineDelegate* delegate_ = nullptr;
    QListView* list_ = nullptr;
    QWidget* firstServerCall_ = nullptr;
    QWidget* filler_ = nullptr;
    std::optional<QUuid> serverToDelete_;
    QPointer<QMessageBox> removal_;
};

} // namespace tw
