#pragma once

// The remote-desktop page of the main window: the saved RDP desktops as
// cards in a wrapping grid and, while Proxmox servers are saved, one row per
// guest of their latest snapshots. From here the operator adds, edits and
// deletes desktops (in the RDP connection editor) and opens a desktop, or
// the console of a running guest, each in a window of its own through the
// window opener (one window per route).
//
// The page only reads the stores and follows their signals; it never loads
// cluster data itself. Deleting a desktop deletes its keyring credential
// first, then its directory entry, even when the keyring refused (an alert
// then says so).
//
// Main thread only.

#include "foundation/KeyedListModel.h"
#include "foundation/ScopedWork.h"
#include "inventory/ManagedRDPConnection.h"
#include "rdp/RDPCredentialStore.h"
#include "rdp/RemoteDesktopConsoleTarget.h"
#include "rdp/views/AddRDPConnectionSheet.h"
#include "pve/RemoteDesktopWindowRoute.h"

#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QScrollArea;

namespace tw {

class PVEClusterStore;
class ServerDirectoryStore;
class StyledLabel;
class TWSectionHeader;
class TWSurface;

struct RemoteDesktopHubServices {
    ServerDirectoryStore* directory = nullptr;      // required
    std::shared_ptr<RDPCredentialStore> credentials; // required
    // None: no console rows (no cluster data).
    PVEClusterStore* clusters = nullptr;
    // None: opening a desktop says the windows are not available.
    RemoteDesktopWindowOpening* windows = nullptr;
};

// The saved desktops as the cards' rows.
class RemoteDesktopCardModel : public KeyedListModel<ManagedRDPConnection, QUuid> {
public:
    using KeyedListModel::KeyedListModel;
    QVariant data(const QModelIndex& index, int role) const override;

protected:
    QUuid keyOf(const ManagedRDPConnection& row) const override { return row.id; }
};

// The guests as console rows; a guest that is not running is disabled.
class RemoteDesktopConsoleModel : public KeyedListModel<RemoteDesktopConsoleTarget, QString> {
public:
    using KeyedListModel::KeyedListModel;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

protected:
    QString keyOf(const RemoteDesktopConsoleTarget& row) const override { return row.id(); }
};

// Texts of the cards and rows, as drawn.
struct RemoteDesktopCardTexts {
    QString symbol;   // "desktopcomputer", or "display" when bound to a guest
    QString badge;    // "RDP" or "PVE · RDP"
    QString endpoint; // "user@host:port"
    QString resolution; // "1920×1080"
    QString help;     // "在新窗口打开 <name>"
    static RemoteDesktopCardTexts of(const ManagedRDPConnection& desktop);
};
struct RemoteDesktopConsoleRowTexts {
    QString symbol;   // "shippingbox" for a container, "display" for a machine
    QString detail;   // "<server> · <node> · CT|VM <vmid>"
    // "运行中" or "已停止"; "上次读取时：" before it while the cluster's data
    // is not current.
    QString state;
    QString action;   // "终端" or "控制台"
    // "在新窗口打开 PVE 控制台", "实例未运行", or while the data is not
    // current "无法读取集群，状态未知".
    QString help;
    static RemoteDesktopConsoleRowTexts of(const RemoteDesktopConsoleTarget& target);
};

class RemoteDesktopHubView : public QWidget {
    Q_OBJECT
public:
    static constexpr int cardMinimumWidth = 260;
    static constexpr int cardMaximumWidth = 360;
    static constexpr int cardHeight = 150;
    static constexpr int gridSpacing = 14;
    static constexpr int consoleRowHeight = 52;

    explicit RemoteDesktopHubView(RemoteDesktopHubServices services, QWidget* parent = nullptr);
    ~RemoteDesktopHubView() override;

    // What the page shows now (read from the stores).
    QList<ManagedRDPConnection> desktops() const;
    std::vector<RemoteDesktopConsoleTarget> consoleTargets() const;
    bool showsConsoleSection() const;

    RemoteDesktopCardModel* desktopModel() const { return desktopModel_; }
    RemoteDesktopConsoleModel* consoleModel() const { return consoleModel_; }
    QListView* desktopList() const { return desktopList_; }
    QListView* consoleList() const { return consoleList_; }
    AddRDPConnectionSheet* editor() const { return editor_; }
    QMessageBox* deleteConfirmation() const { return deleteConfirmation_; }
    QMessageBox* errorAlert() const { return errorAlert_; }
    bool isDeleting() const { return deleteWork_.isRunning(); }

    // The page's actions.
    void addDesktop();
    void editDesktop(const ManagedRDPConnection& desktop);
    void openDesktop(const ManagedRDPConnection& desktop);
    void openConsole(const RemoteDesktopConsoleTarget& target);
    // Asks for the confirmation; its destructive button deletes.
    void confirmDeletion(const ManagedRDPConnection& desktop);
    void deleteDesktop(const ManagedRDPConnection& desktop);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void open(const RemoteDesktopWindowRoute& route);
    void showError(const QString& message);
    void reload();
    void layoutLists();
    void showDesktopMenu(const QPoint& position);

    RemoteDesktopHubServices services_;
    QPointer<ServerDirectoryStore> directory_;
    QPointer<PVEClusterStore> clusters_;
    RemoteDesktopCardModel* desktopModel_ = nullptr;
    RemoteDesktopConsoleModel* consoleModel_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    TWSectionHeader* desktopHeader_ = nullptr;
    QListView* desktopList_ = nullptr;
    QWidget* emptyCard_ = nullptr;
    QWidget* consoleSection_ = nullptr;
    TWSectionHeader* consoleHeader_ = nullptr;
    QListView* consoleList_ = nullptr;
    TWSurface* consoleCard_ = nullptr;
    TWSurface* loadingCard_ = nullptr;
    QPointer<AddRDPConnectionSheet> editor_;
    QPointer<QMessageBox> deleteConfirmation_;
    QPointer<QMessageBox> errorAlert_;
    ScopedWork deleteWork_{this};
    TurnCoalescer reloadSoon_;
};

} // namespace tw
