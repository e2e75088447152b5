#pragma once

// The page of one saved Proxmox VE cluster: the runtime notice, the hero
// summary (nodes online, guests running, longest uptime, the running ring,
// Shell and refresh), the monitoring dashboard, one card per node and the
// table of every guest. Without a snapshot it shows the empty state (the
// last refresh succeeded but returned nothing) or the runtime state with its
// recovery. It keeps no data: every store signal for this cluster redraws
// it once per turn. Work it starts: a refresh each time it comes on screen
// (stopped when it leaves), refreshes from its buttons, and node shells.

#include "design/views/RouteToolbarContributor.h"
#include "design/views/TWSurfaces.h"
#include "foundation/KeyedListModel.h"
#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEResourcePresentation.h"
#include "runtime/ServerRuntimeStatus.h"

#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>

class QAction;
class QGridLayout;
class QLabel;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace tw {

class ContentUnavailableView;
class DesktopSectionHeader;
class PVEClusterMonitoringDashboard;
class PVEClusterStore;
class PVEInstanceTable;
class PVENodeCard;
class ServerAvailabilityDot;
class ServerDirectoryStore;
class ServerRuntimeNotice;
class StyledLabel;
class TerminalWorkspaceStore;
class TWFactGrid;
class TWHeroSurface;
class TWLiveDot;
class TWPillButton;
class TWSegmentRing;

// Where the page hands the operator on: the shell turns these into routes.
struct PVEClusterPageActions {
    std::function<void(const QString& instanceID)> openInstance;
    std::function<void(InfrastructureResource)> openResource;
    std::function<void()> askAssistant;
    std::function<void()> editCredentials;
    // A node shell was opened in the terminal workspace.
    std::function<void()> showTerminals;
};

class PVEClusterDetailView : public QWidget, public RouteToolbarContributor {
    Q_OBJECT
public:
    PVEClusterDetailView(ManagedServer server, ServerDirectoryStore& directory, PVEClusterStore& clusterStore,
                         TerminalWorkspaceStore* terminalWorkspace, PVEClusterPageActions actions,
                         QWidget* parent = nullptr);
    ~PVEClusterDetailView() override;

    // "分析资源压力" (when the assistant can be asked) and "连接配置".
    std::vector<RouteToolbarItem> toolbarItems() const override;

    const ManagedServer& server() const { return server_; }
    // The saved record of the same cluster (same identity) changed: its name
    // and reachability show in place.
    void setServer(const ManagedServer& server);
    // Reads the store and the runtime status again now (a store signal does
    // this once per turn).
    void reload();

    // The page operations.
    void performRecovery(const ServerRuntimeStatus& status);
    void openShell(const PVENodeSummary& node);
    void showSelectedInstance();
    void refresh(bool force = false);

    // What is shown (tests).
    enum class Shown { loaded, empty, runtime };
    Shown shown() const { return shown_; }
    PVEClusterMonitoringDashboard* dashboard() const { return dashboard_; }
    PVEInstanceTable* instanceTable() const { return table_; }
    const std::vector<PVENodeCard*>& nodeCards() const { return nodeCards_; }
    int nodeColumns() const { return nodeColumns_; }
    QAction* assistantAction() const { return assistantAction_; }
    QAction* credentialsAction() const { return credentialsAction_; }
    TWPillButton* shellButton() const { return shellButton_; }
    TWPillButton* detailButton() const { return detailButton_; }
    QString statusLineText() const;
    QStringList heroFactValues() const;
    TWSegmentRing* ring() const { return ring_; }
    // The running count in the ring's centre (none before it is made).
    StyledLabel* ringCount() const { return ringCount_; }
    QWidget* noNodesLabel() const;
    QWidget* noInstancesView() const;
    QString operationMessage() const;
    QMessageBox* shellAlert() const { return shellAlert_; }
    QWidget* runtimeStateView() const { return runtimeView_; }
    ContentUnavailableView* emptyView() const { return emptyView_; }
    bool isRefreshingOnScreen() const { return appearWork_.isRunning(); }
    // Whether every section of the loaded page is on screen (they come one
    // per frame after the first show). Until then the getters of a section
    // not made yet (dashboard, node cards, table) return null or nothing.
    bool allSectionsRevealed() const;
    // Makes every remaining section now (tests that do not show the page).
    void revealAllSections();
    // The steps of the reveal taken so far, in order, by name ("hero card",
    // "dashboard shown", "node card 2", ...; benchmarks name the steps a
    // stall held).
    const QStringList& revealLog() const { return revealLog_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* buildLoaded();
    QWidget* buildHero();
    void buildRingCenter();
    void buildNodeSection(QVBoxLayout* nodes);
    void buildInstanceSection(QVBoxLayout* instances);
    void fillInstances(const PVEClusterSnapshot& snapshot);
    void fillLoaded(std::shared_ptr<const PVEClusterSnapshot> snapshot, const ServerRuntimeStatus& status);
    void fillNodes(const PVEClusterSnapshot& snapshot);
    void showRuntimeState(const ServerRuntimeStatus& status);
    void selectionDidChange(const std::optional<QString>& instanceID);
    void revealNextSection();
    // Node cards the shown snapshot has and the page has not made yet.
    bool nodeCardsWaiting() const;
    ServerRuntimeStatus status() const;

    ManagedServer server_;
    ServerDirectoryStore& directory_;
    PVEClusterStore& clusterStore_;
    QPointer<TerminalWorkspaceStore> terminals_;
    PVEClusterPageActions actions_;
    std::optional<QString> selectedInstanceID_;
    Shown shown_ = Shown::runtime;

    QStackedLayout* stack_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    ContentUnavailableView* emptyView_ = nullptr;
    QWidget* runtimeHolder_ = nullptr;
    QWidget* runtimeView_ = nullptr;
    std::optional<ServerRuntimeStatus> runtimeShownFor_;
    // What the loaded page shows now.
    std::shared_ptr<const PVEClusterSnapshot> filledSnapshot_;
    std::optional<ServerRuntimeStatus> filledStatus_;
    // Whether the hero was last drawn from a current read (not the last
    // data kept while the cluster cannot be read).
    std::optional<bool> filledCurrent_;

    ServerRuntimeNotice* notice_ = nullptr;
    // The state the notice is to show, held while the pointer is on the
    // page and the notice would come or go (moving what lies below it).
    std::optional<ServerRuntimeStatus> heldNotice_;
    bool pointerOnPage_ = false;
    TWHeroSurface* hero_ = nullptr;
    QWidget* heroContent_ = nullptr;
    StyledLabel* updated_ = nullptr;
    StyledLabel* heroName_ = nullptr;
    ServerAvailabilityDot* dot_ = nullptr;
    TWLiveDot* liveDot_ = nullptr;
    StyledLabel* statusLine_ = nullptr;
    TWFactGrid* facts_ = nullptr;
    TWPillButton* shellButton_ = nullptr;
    QAction* assistantAction_ = nullptr;
    QAction* credentialsAction_ = nullptr;
    static constexpr int ringSide = 136;
    static constexpr int ringLineWidth = 12;
    void setRingCount(qint64 count);
    TWSegmentRing* ring_ = nullptr;
    QWidget* ringCenter_ = nullptr;
    StyledLabel* ringCount_ = nullptr;
    int runningCount_ = 0;
    double ringGap_ = 0;
    PVEClusterMonitoringDashboard* dashboard_ = nullptr;
    QWidget* nodeGrid_ = nullptr;
    QGridLayout* nodeLayout_ = nullptr;
    StyledLabel* noNodes_ = nullptr;
    std::vector<PVENodeCard*> nodeCards_;
    int nodeColumns_ = 0;
    DesktopSectionHeader* instanceHeader_ = nullptr;
    TWPillButton* detailButton_ = nullptr;
    PVEInstanceTable* table_ = nullptr;
    ContentUnavailableView* noInstances_ = nullptr;
    StyledLabel* operation_ = nullptr;

    // Everything below the hero is made and shown in steps, one per frame
    // once the page is shown (the ring's centre, the dashboard, its trend
    // cards two at a time, the nodes, the guests): building, measuring and
    // painting the whole page in one go would hold the UI thread for many
    // frames.
    struct RevealStep {
        QString name;
        std::function<void()> run;
    };
    std::vector<RevealStep> revealSteps_;
    QStringList revealLog_;
    // How many node cards may be made now: two more per step while the page
    // comes on screen, any number once it is.
    size_t nodeCardBudget_ = 0;
    size_t revealed_ = 0;
    QTimer* revealTimer_ = nullptr;

    TurnCoalescer redraw_;
    ScopedWork appearWork_;
    // Node shells: one request at a time per node.
    std::map<QString, std::unique_ptr<ScopedWork>> shellWork_;
    // The nodes whose shell is being asked for from this page.
    QSet<QString> openingShells_;
    void showShellProgress();
    QPointer<QMessageBox> shellAlert_;
    // The page's canvas, kept per size and appearance for every page of the
    // kind: copied, not painted, when another server's page is shown.
    SurfacePicture backdrop_{true};
};

} // namespace tw
