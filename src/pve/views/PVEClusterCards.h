#pragma once

// The cards of a cluster page: a node's card with its three metric tiles,
// and the dashboard's instrument card (a resource as it is now; the whole
// card opens the resource's page) and trend card (the resource over the
// chosen timeframe). Each is filled from a value record and updated in
// place when the record changes; none reads a store.

#include "design/views/DesktopChrome.h"
#include "design/views/TWChartCard.h"
#include "design/views/TWSurfaces.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVEEndpoint.h"
#include "pve/PVEResourcePresentation.h"
#include "pve/views/PVEClusterPresentation.h"

#include <QAbstractButton>

#include <functional>
#include <optional>
#include <vector>

class QLabel;

namespace tw {

class StyledLabel;
class TWChart;
class TWChartCard;
class TWSparkline;
class TWStatusPill;
class TWSymbolLabel;
class TWTickMeter;
class TWPillButton;

// One metric of a node: title and percentage, a tick meter, the detail.
class PVENodeMetricTile : public DesktopInsetSurface {
    Q_OBJECT
public:
    explicit PVENodeMetricTile(const PVEClusterPresentation::NodeTile& tile, QWidget* parent = nullptr);
    void setTile(const PVEClusterPresentation::NodeTile& tile);
    const PVEClusterPresentation::NodeTile& tile() const { return tile_; }

private:
    PVEClusterPresentation::NodeTile tile_;
    StyledLabel* title_ = nullptr;
    StyledLabel* value_ = nullptr;
    TWTickMeter* meter_ = nullptr;
    StyledLabel* detail_ = nullptr;
};

class PVENodeCard : public DesktopCard {
    Q_OBJECT
public:
    PVENodeCard(const PVENodeSummary& node, std::function<void()> openShell, QWidget* parent = nullptr);
    void setNode(const PVENodeSummary& node);
    const PVENodeSummary& node() const { return node_; }
    // While the node's shell is being asked for: the button says so and
    // waits, disabled, until the answer came.
    void setOpeningShell(bool opening);
    bool isOpeningShell() const { return openingShell_; }
    TWPillButton* shellButton() const { return shell_; }
    TWStatusPill* statusPill() const { return pill_; }
    const std::vector<PVENodeMetricTile*>& tiles() const { return tiles_; }

private:
    PVENodeSummary node_;
    StyledLabel* name_ = nullptr;
    StyledLabel* uptime_ = nullptr;
    TWStatusPill* pill_ = nullptr;
    std::vector<PVENodeMetricTile*> tiles_;
    TWPillButton* shell_ = nullptr;
    bool shellEnabled_ = false;
    bool openingShell_ = false;
};

// The indicator at the instrument card's top right: the usage ring, the
// inbound sparkline, the radio symbol or the empty ring.
class PVEInstrumentIndicator : public TWWidget {
    Q_OBJECT
public:
    explicit PVEInstrumentIndicator(QWidget* parent = nullptr);
    void setIndicator(const PVEClusterPresentation::Indicator& indicator, InfrastructureResource resource);
    const PVEClusterPresentation::Indicator& indicator() const { return indicator_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PVEClusterPresentation::Indicator indicator_;
    InfrastructureResource resource_ = InfrastructureResource::cpu;
    DesktopMetricRing* ring_ = nullptr;
    TWSparkline* sparkline_ = nullptr;
};

class PVEClusterInstrumentCard : public QAbstractButton {
    Q_OBJECT
public:
    PVEClusterInstrumentCard(const PVEResourcePresentation& presentation, std::function<void()> action,
                             QWidget* parent = nullptr);
    void setPresentation(const PVEResourcePresentation& presentation);
    const PVEResourcePresentation& presentation() const { return presentation_; }
    PVEInstrumentIndicator* indicator() const { return indicator_; }
    // The facts shown: the first two of the presentation's.
    QStringList shownFactTitles() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    PVEResourcePresentation presentation_;
    DesktopCard* card_ = nullptr;
    TWSymbolLabel* name_ = nullptr;
    PVEInstrumentIndicator* indicator_ = nullptr;
    StyledLabel* value_ = nullptr;
    StyledLabel* subtitle_ = nullptr;
    std::vector<std::pair<StyledLabel*, StyledLabel*>> facts_;
};

class PVEClusterTrendCard : public DesktopCard {
    Q_OBJECT
public:
    PVEClusterTrendCard(const PVEResourcePresentation& presentation, RRDTimeframe timeframe,
                        std::optional<QString> errorMessage, QWidget* parent = nullptr);
    void setContent(const PVEResourcePresentation& presentation, RRDTimeframe timeframe,
                    std::optional<QString> errorMessage);

    QString caption() const;
    bool showsPlaceholder() const;
    QString placeholderMessage() const;
    TWChart* chart() const;
    QWidget* legend() const;

private:
    PVEResourcePresentation presentation_;
    RRDTimeframe timeframe_ = RRDTimeframe::hour;
    std::optional<QString> errorMessage_;
    TWChartCard* card_ = nullptr;
    StyledLabel* placeholderMessage_ = nullptr;
    TWSymbolLabel* placeholderSymbol_ = nullptr;
};

// The legend marks of a presentation's series: per series its title in its
// colour.
std::vector<TWChartLegendEntry> pveChartLegends(const PVEResourcePresentation& presentation);

} // namespace tw
