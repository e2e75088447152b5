#pragma once

// The body of one guest's detail: the header (name, "VM · 101 · pve1", the
// state), the action bar (the console launcher and, for virtual machines,
// the remote-desktop menu; the four power actions, each asked first; the
// detail refresh), the section switch and the chosen section (overview,
// hardware editor, snapshots, backup, CPU chart). It reads the guest's
// cached detail from the cluster store on every redraw and acts only through
// the store, the directory, the remote-desktop windows and the RDP editor.
// Below the action bar it lists the guest's failed actions (a refused
// request or a server task that failed), each with the server's words,
// until the user closes it.
// Shown by the guest page and,
// inset, as the cluster page's inspector (`PVEInstanceInspector`).

#include "foundation/ScopedWork.h"
#include "inventory/ManagedRDPConnection.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVEGuestAddressCandidate.h"
#include "pve/views/PVEInstancePresentation.h"
#include "pve/views/PVERDPEditorPresenting.h"
#include "pve/RemoteDesktopWindowRoute.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QGridLayout;
class QLabel;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace tw {

class PVEClusterStore;
class ServerDirectoryStore;
class TWChart;
class TWSegmented;
class ContentUnavailableView;

// What the guest views work with. The window opener and the RDP editor may
// be absent while they are not part of the program: the launchers then say
// so instead of opening anything.
struct PVEInstanceViewContext {
    ServerDirectoryStore& directory;
    PVEClusterStore& monitoring;
    RemoteDesktopWindowOpening* windows = nullptr;
    PVERDPEditorPresenting* rdpEditor = nullptr;
};

class PVEInstanceDetailContent : public QWidget {
    Q_OBJECT
public:
    PVEInstanceDetailContent(PVEInstanceSummary instance, ManagedServer server, PVEInstanceViewContext context,
                             QWidget* parent = nullptr);
    ~PVEInstanceDetailContent() override;

    // The same guest with new figures redraws; another guest (another id)
    // also starts its detail load, cancelling the one still running.
    void setInstance(PVEInstanceSummary instance, ManagedServer server);
    const PVEInstanceSummary& instance() const { return instance_; }
    const ManagedServer& server() const { return server_; }

    PVEInstanceDetailSection section() const { return section_; }
    void setSection(PVEInstanceDetailSection section);
    QWidget* sectionView() const { return sectionView_; }

    // Power actions: a press only asks; confirming submits through the store.
    void requestPowerAction(PVEInstancePowerAction action);
    const std::optional<PVEInstancePowerAction>& pendingPowerAction() const { return pendingPowerAction_; }
    QMessageBox* powerConfirmation() const { return powerConfirmation_; }
    // A new detail load (each press its own, not tied to the view).
    void refreshDetail();

    // The console and remote-desktop launchers.
    void openPVEConsole();
    void openRDPDesktop();
    void presentRDPConfiguration();
    void rdpConnectionSaved(const ManagedRDPConnection& connection);
    bool isShowingRDPConfiguration() const { return showRDPConfiguration_; }
    const std::vector<PVEGuestAddressCandidate>& rdpAddressCandidates() const { return rdpAddressCandidates_; }
    // The remote-desktop menu as built now (virtual machines only).
    QMenu* remoteDesktopMenu() const { return rdpMenu_; }
    QToolButton* consoleButton() const { return consoleButton_; }
    QToolButton* remoteDesktopButton() const { return rdpButton_; }
    QToolButton* powerButton(PVEInstancePowerAction action) const;
    QToolButton* refreshButton() const { return refreshButton_; }
    TWSegmented* sectionPicker() const { return picker_; }
    QLabel* captionLabel() const { return caption_; }
    // The chart of the charts section, or its "没有图表数据" placeholder.
    TWChart* cpuChart() const { return chart_; }
    ContentUnavailableView* chartPlaceholder() const { return chartPlaceholder_; }
    // The overview's rows as shown (label, value).
    std::vector<PVEOverviewRow> shownOverviewRows() const;
    // The failed actions as shown, oldest first: what failed and why.
    struct ShownActionFailure {
        QString title;
        QString message;
        QToolButton* dismissButton = nullptr;
    };
    std::vector<ShownActionFailure> shownActionFailures() const;
    // The confirmation of the guest's last action that got through, as
    // shown (with its dismiss button); none while there is none.
    std::optional<ShownActionFailure> shownActionCompletion() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildActionBar(QVBoxLayout* column);
    void rebuildRemoteDesktopMenu();
    void startLoad();
    void redrawHeader();
    void redrawSection();
    QWidget* makeSection(PVEInstanceDetailSection section);
    QWidget* makeOverview();
    QWidget* makeCharts();
    void fillOverview();
    void fillChart();
    void redrawActionFailures();
    void setRDPAddressCandidates(std::vector<PVEGuestAddressCandidate> candidates);
    void openWindow(const RemoteDesktopWindowRoute& route);
    void unavailable(const QString& what);
    std::optional<PVEInstanceDetail> detail() const;

    PVEInstanceSummary instance_;
    ManagedServer server_;
    PVEInstanceViewContext context_;
    PVEInstanceDetailSection section_ = PVEInstanceDetailSection::overview;
    std::optional<PVEInstancePowerAction> pendingPowerAction_;
    bool showRDPConfiguration_ = false;
    std::vector<PVEGuestAddressCandidate> rdpAddressCandidates_;
    std::shared_ptr<PVERDPEditorHandle> rdpEditor_;
    std::optional<QString> loadedInstanceID_;

    QLabel* name_ = nullptr;
    QLabel* caption_ = nullptr;
    QWidget* state_ = nullptr;
    QToolButton* consoleButton_ = nullptr;
    QToolButton* rdpButton_ = nullptr;
    QMenu* rdpMenu_ = nullptr;
    std::vector<QToolButton*> powerButtons_;
    QToolButton* refreshButton_ = nullptr;
    TWSegmented* picker_ = nullptr;
    QVBoxLayout* failureArea_ = nullptr;
    std::vector<ShownActionFailure> failureRows_;
    std::optional<ShownActionFailure> completionRow_;
    QVBoxLayout* sectionArea_ = nullptr;
    QWidget* sectionView_ = nullptr;
    QGridLayout* overviewGrid_ = nullptr;
    TWChart* chart_ = nullptr;
    ContentUnavailableView* chartPlaceholder_ = nullptr;
    QPointer<QMessageBox> powerConfirmation_;
    QPointer<QMessageBox> launcherAlert_;
    ScopedWork load_{this};
};

// The content inset by 18 points, beside the cluster page's guest table.
class PVEInstanceInspector : public QWidget {
    Q_OBJECT
public:
    PVEInstanceInspector(PVEInstanceSummary instance, ManagedServer server, PVEInstanceViewContext context,
                         QWidget* parent = nullptr);
    PVEInstanceDetailContent* content() const { return content_; }

private:
    PVEInstanceDetailContent* content_;
};

} // namespace tw
