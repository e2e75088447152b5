#pragma once

// The page of one resource (CPU, memory, storage, network) of a Proxmox VE
// cluster, for all nodes or one: the header (back, title, scope picker,
// server, freshness), the runtime notice, the history storage warning (with
// the way to start a new history after an unreadable file), then either the
// empty or runtime state (with the history card under it when there is
// chart data) or the headline card with its usage ring, the history card,
// the facts and two actions. Everything shown comes from
// PVEResourcePresentation over the cluster store, read again once per turn
// after the store signals for this cluster.
//
// Work: one load per (scope, timeframe, whether a snapshot exists) while
// shown: the snapshot first when there is none, then the series. Retry,
// history refresh and sign-in refreshes are not bound to the page.

#include "design/views/TWSurfaces.h"
#include "foundation/KeyedListModel.h"
#include "foundation/KeyedTask.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVEResourcePresentation.h"
#include "runtime/ServerRuntimeStatus.h"

#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>


class QStackedLayout;
class QVBoxLayout;

namespace tw {

class DesktopCard;
class PVEClusterStore;
class ServerDirectoryStore;
class ServerRuntimeNotice;
class StyledLabel;
class TWChart;
class TWChartCard;
class TWMenuButton;
class TWPillButton;
class TWSegmented;
class TWSymbolLabel;

// The history card: chart title and source caption, the timeframe picker
// (never a year), then the legend and chart or the placeholder.
class PVEResourceHistoryCard : public QWidget {
    Q_OBJECT
public:
    explicit PVEResourceHistoryCard(QWidget* parent = nullptr);
    void setContent(const PVEResourcePresentation& presentation, RRDTimeframe timeframe, QString sourceCaption,
                    std::optional<QString> errorMessage);

    TWSegmented* picker() const { return picker_; }
    TWChart* chart() const;
    QString sourceCaption() const;
    bool showsPlaceholder() const;
    QString placeholderMessage() const;

Q_SIGNALS:
    void timeframeChosen(RRDTimeframe timeframe);

private:
    PVEResourcePresentation presentation_;
    RRDTimeframe timeframe_ = RRDTimeframe::hour;
    bool filled_ = false;
    TWChartCard* card_ = nullptr;
    TWSegmented* picker_ = nullptr;
    TWSymbolLabel* placeholderSymbol_ = nullptr;
    StyledLabel* placeholderMessage_ = nullptr;
};

// The usage ring of the headline card: a faint full circle, the arc of the
// percentage held to 0…1 (none without one), the resource's symbol.
class PVEResourceUsageRing : public QWidget {
    Q_OBJECT
public:
    explicit PVEResourceUsageRing(QWidget* parent = nullptr);
    void setContent(InfrastructureResource resource, QString symbol, std::optional<double> percentage);
    // The arc's share of the circle; none when no arc is drawn.
    std::optional<double> arcFraction() const;
    QSize sizeHint() const override { return {84, 84}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    InfrastructureResource resource_ = InfrastructureResource::cpu;
    QString symbol_;
    std::optional<double> percentage_;
};

struct PVEResourcePageActions {
    std::function<void()> backToOverview;
    std::function<void()> openCluster;
    std::function<void()> editCredentials;
};

class PVEResourceDetailView : public QWidget {
    Q_OBJECT
public:
    PVEResourceDetailView(ManagedServer server, InfrastructureResource resource, ServerDirectoryStore& directory,
                          PVEClusterStore& clusterStore, PVEResourcePageActions actions, QWidget* parent = nullptr);
    ~PVEResourceDetailView() override;

    const ManagedServer& server() const { return server_; }
    // The saved record of the same cluster (same identity) changed: its name
    // shows in place.
    void setServer(const ManagedServer& server);
    InfrastructureResource resource() const { return resource_; }
    const PVEResourceScope& scope() const { return scope_; }
    RRDTimeframe timeframe() const { return timeframe_; }
    void setScope(const PVEResourceScope& scope);
    void setTimeframe(RRDTimeframe timeframe);
    // Reads the store and the runtime status again now.
    void reload();
    PVEResourcePresentation presentation() const;
    // "<title> · <server name>".
    QString pageTitle() const;

    // The retry of the notice and the state view: the sign-in sheet when the
    // issue calls for credentials, else a refresh and then the series.
    void retry();
    // "刷新历史数据": the series again.
    void refreshHistory();

    // What is shown (tests).
    enum class Shown { full, empty, runtime };
    Shown shown() const { return shown_; }
    TWMenuButton* scopePicker() const { return scopePicker_; }
    QString freshnessCaption() const;
    QWidget* historyWarning() const { return warning_; }
    QString historyWarningText() const;
    TWPillButton* resetHistoryButton() const { return resetHistory_; }
    PVEResourceHistoryCard* historyCard() const { return history_; }
    PVEResourceUsageRing* usageRing() const { return ring_; }
    QStringList factRows() const;
    int factDividers() const { return factDividers_; }
    std::optional<PVEResourceDetailRequest> loadKey() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void buildHeader(QVBoxLayout* column);
    void fillFacts(const PVEResourcePresentation& presentation);
    void fillScopePicker();
    void updateLoadKey();
    ServerRuntimeStatus status() const;

    ManagedServer server_;
    InfrastructureResource resource_;
    ServerDirectoryStore& directory_;
    PVEClusterStore& clusterStore_;
    PVEResourcePageActions actions_;
    PVEResourceScope scope_ = PVEResourceScope::aggregate();
    RRDTimeframe timeframe_ = RRDTimeframe::hour;
    QSet<QString> onlineNodes_;
    Shown shown_ = Shown::runtime;

    TWSymbolLabel* title_ = nullptr;
    StyledLabel* serverName_ = nullptr;
    TWMenuButton* scopePicker_ = nullptr;
    QStringList scopeEntries_;
    TWSymbolLabel* freshness_ = nullptr;
    ServerRuntimeNotice* notice_ = nullptr;
    QWidget* warning_ = nullptr;
    TWSymbolLabel* warningText_ = nullptr;
    TWPillButton* resetHistory_ = nullptr;
    // The empty or runtime state.
    DesktopCard* stateCard_ = nullptr;
    QWidget* stateView_ = nullptr;
    std::optional<std::pair<Shown, ServerRuntimeStatus>> stateShownFor_;
    // The full page.
    DesktopCard* headline_ = nullptr;
    PVEResourceUsageRing* ring_ = nullptr;
    StyledLabel* value_ = nullptr;
    StyledLabel* subtitle_ = nullptr;
    DesktopCard* historyCard_ = nullptr;
    PVEResourceHistoryCard* history_ = nullptr;
    DesktopCard* factsCard_ = nullptr;
    QVBoxLayout* factRows_ = nullptr;
    std::vector<PVEResourceFact> shownFacts_;
    int factDividers_ = 0;
    QWidget* actionRow_ = nullptr;

    TurnCoalescer redraw_;
    std::unique_ptr<KeyedTask<PVEResourceDetailRequest>> load_;
    PVEShownSeries shownSeries_;
    // The page's canvas, kept per size and appearance for every page of the
    // kind: copied, not painted, when another server's page is shown.
    SurfacePicture backdrop_{true};
};

} // namespace tw
