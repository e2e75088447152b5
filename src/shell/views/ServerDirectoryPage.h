#pragma once

// The saved servers and remote desktops of the directory with the
// reachability of each server: the main window's content until the full
// desktop view with its sidebar takes its place.
//
// Both lists are list views over keyed list models (no widget per row): a
// change of the directory or of a server's runtime status updates only the
// rows it touched, once per event-loop turn. A row's actions (open a
// terminal, edit, probe, remove) are buttons painted on the hovered row and
// the row's context menu; a double click edits. With the Linux monitoring
// store, a Linux server's row also shows its latest CPU, memory and disk use.

#include "design/views/TWSurfaces.h"

#include <QUuid>
#include <QVariantAnimation>
#include <QWidget>

#include <vector>

class QAbstractItemModel;
class QLabel;
class QListView;
class QModelIndex;

namespace tw {

class LinuxMonitoringStore;
class ServerDirectoryStore;
class TWPillButton;
class TWSectionHeader;
struct ManagedServer;
struct ManagedRDPConnection;
struct ServerRuntimeStatus;

class ServerDirectoryPage : public TWCanvas {
    Q_OBJECT
public:
    // `monitoring` (optional) must outlive the page.
    explicit ServerDirectoryPage(ServerDirectoryStore& directory, const LinuxMonitoringStore* monitoring = nullptr,
                                 QWidget* parent = nullptr);

    // The figures a Linux server's row shows ("CPU 12% · 内存 40% · 磁盘 55%"),
    // only those that were measured; empty without metrics.
    static QString metricsSummary(const ManagedServer& server, const LinuxMonitoringStore* monitoring);

    // The reachability text and tone of one server, from its runtime status
    // and the record's older check.
    enum class ReachabilityTone { positive, critical, checking, unknown };
    struct Reachability {
        QString text;
        ReachabilityTone tone;
    };
    static Reachability reachability(const ServerRuntimeStatus* status);

    // Number of rows shown (tests).
    int serverRowCount() const;
    int desktopRowCount() const;

    // The hover buttons of a server row, in the order they are painted.
    enum class RowAction { openTerminal, edit, probe, remove };
    // The lists (tests find rows through them).
    QListView* serverList() const { return serverList_; }
    QListView* desktopList() const { return desktopList_; }
    // The row of a server in the server list, or -1.
    int serverRow(const QUuid& serverID) const;
    // Where the row's hover button for the action is, in the list's viewport
    // coordinates (empty when the row has no such action).
    QRect actionRect(int row, RowAction action) const;

Q_SIGNALS:
    void addServerRequested();
    void editServerRequested(const QUuid& serverID);
    void openTerminalRequested(const QUuid& serverID);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    class ServerModel;
    class DesktopModel;

    void updateServerSection();
    void updateDesktopSection();
    void updateRefreshButton();
    void updateBanner();
    void updatePulse();
    void triggerAction(const QUuid& serverID, RowAction action);
    void showServerMenu(const QUuid& serverID, const QPoint& globalPosition);
    void confirmRemoval(const QUuid& serverID);

    ServerDirectoryStore& directory_;
    const LinuxMonitoringStore* monitoring_;
    ServerModel* serverModel_ = nullptr;
    DesktopModel* desktopModel_ = nullptr;
    TWPillButton* refreshButton_ = nullptr;
    TWSectionHeader* serversHeader_ = nullptr;
    TWSectionHeader* desktopsHeader_ = nullptr;
    QLabel* banner_ = nullptr;
    QListView* serverList_ = nullptr;
    QListView* desktopList_ = nullptr;
    QLabel* serversEmpty_ = nullptr;
    QLabel* desktopsEmpty_ = nullptr;
    // The ripple of the "checking" pills: one animation for the whole list.
    QVariantAnimation pulse_;
    // The list cards, whose shadows the page paints.
    std::vector<TWSurface*> cards_;
};

} // namespace tw
