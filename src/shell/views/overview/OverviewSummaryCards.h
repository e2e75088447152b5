#pragma once

// The summary card of one Proxmox cluster and of one Linux server on the
// fleet overview, and the grid that lays cards and tiles out in as many
// columns as fit. Cards report where a click leads; they never navigate.

#include "design/views/DesktopChrome.h"
#include "design/views/TWWidget.h"
#include "foundation/KeyedListModel.h"
#include "shell/NavigationRoute.h"
#include "shell/overview/InfrastructureOverviewPresentation.h"

#include <QMap>
#include <QPointer>
#include <QWidget>

#include <functional>

#include <memory>

#include <optional>
#include <vector>

namespace tw {

class ClusterMetricButton;
class PVEInstanceOverviewRow;
class StyledLabel;
class SummaryCardHeader;
class TWPillButton;

// Children in equal columns: a fixed number, or as many of at least
// `minimumWidth` as fit (each at most `maximumWidth`, the row centred).
class OverviewFlowGrid : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::optional<int> fixedColumns;
        double minimumWidth = 0;
        std::optional<double> maximumWidth;
        std::optional<int> maximumColumns;
        double columnSpacing = 0;
        double rowSpacing = 0;
    };
    explicit OverviewFlowGrid(Options options, QWidget* parent = nullptr);
    void addWidget(QWidget* widget);
    // Puts a widget in the place of the one at `index`, which is deleted.
    void replaceWidget(int index, QWidget* widget);
    QList<QWidget*> widgets() const { return widgets_; }
    void setFixedColumns(std::optional<int> columns);
    int columnCount(double width) const;
    int columnCount() const { return columnCount(width()); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // A child's height at a width (its height for the width when it has one).
    static int childHeight(QWidget* child, int width);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void place();

    void invalidate();

    Options options_;
    QList<QWidget*> widgets_;
    // The last height asked for and the width the children were placed at;
    // a large grid measures its children once per change, not per request.
    mutable std::optional<std::pair<int, int>> measured_;
    std::optional<int> placedWidth_;
    // Additions and layout requests of one turn cost one placement.
    std::unique_ptr<TurnCoalescer> placement_;
};

// The cards of a list whose length the fleet decides (one per server), in
// equal columns laid out like OverviewFlowGrid's, of which only those in or
// near the part of the scroll area in view exist as widgets: the grid knows
// every card's height without building it, makes cards as they scroll into
// view, and hands a card that left the view to the next item that enters
// it. A change of the items updates the cards that exist, in place.
class OverviewCardGrid : public QWidget {
    Q_OBJECT
public:
    struct Cards {
        // A new card for the item.
        std::function<QWidget*(int index)> make;
        // Shows the item in a card made for another (or for an older value
        // of the same item); false when the card must be made anew.
        std::function<bool(QWidget* card, int index)> reuse;
        // The height of the item's card at a width.
        std::function<int(int index, int width)> height;
    };
    OverviewCardGrid(OverviewFlowGrid::Options options, Cards cards, QWidget* parent = nullptr);

    // The items changed (their number or any of them).
    void setCount(int count);
    int count() const { return count_; }
    // The cards that exist, in item order, and their items' indexes (a
    // placement still pending is done first).
    QList<QWidget*> cards();
    QList<int> cardIndexes();
    QWidget* cardAt(int index);
    void setFixedColumns(std::optional<int> columns);
    int columnCount(double width) const;
    int columnCount() const { return columnCount(width()); }
    // The rectangle of the item's card in the grid.
    QRect itemRect(int index) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Rows {
        int width = -1;
        int columns = 1;
        double cell = 0;
        double left = 0;
        std::vector<int> tops; // one per row, and the total height last
    };
    const Rows& rows(int width) const;
    void invalidate();
    // Places the cards of the window. The cards in view are always made;
    // those of the margins above and below it only while the call has
    // taken less than a few milliseconds, the rest on the next turns, so
    // that the first showing of a page of cards does not hold up the event
    // loop. `complete` makes them all now.
    void place(bool complete = false);
    void trackViewport();
    // The part of the grid to keep cards for: what is in view and half a
    // view above and below it.
    std::pair<int, int> window() const;

    OverviewFlowGrid::Options options_;
    Cards cards_;
    int count_ = 0;
    mutable Rows rows_;
    QMap<int, QWidget*> live_;
    QList<QWidget*> spare_;
    QPointer<QWidget> viewport_;
    QPointer<QWidget> scrolled_;
    std::unique_ptr<TurnCoalescer> placement_;
    // Margin cards were left for a later turn.
    bool incomplete_ = false;
};

class PVEOverviewSummaryCard : public DesktopCard {
    Q_OBJECT
public:
    static constexpr int guestLimit = 5;
    // instances: the cluster's guests; none while no snapshot was loaded.
    PVEOverviewSummaryCard(const PVEOverviewCardModel& card,
                           std::optional<std::vector<PVEInstanceSummary>> instances, QWidget* parent = nullptr);

    const PVEOverviewCardModel& card() const { return card_; }
    InfrastructureOverviewCardNavigationPresentation navigation() const;
    InfrastructureOverviewCoverage coverage() const;
    std::optional<double> memoryFraction() const;
    std::optional<double> storageFraction() const;

    SummaryCardHeader* header() const { return header_; }
    QList<ClusterMetricButton*> tiles() const { return tiles_; }
    QList<PVEInstanceOverviewRow*> guestRows() const { return guestRows_; }
    QAbstractButton* showAllButton() const { return showAll_; }
    // The placeholder line under the heading; empty with guest rows.
    QString guestPlaceholder() const { return guestPlaceholder_; }
    OverviewFlowGrid* metricStrip() const { return strip_; }

Q_SIGNALS:
    void navigate(const NavigationRoute& route);

private:
    PVEOverviewCardModel card_;
    SummaryCardHeader* header_ = nullptr;
    OverviewFlowGrid* strip_ = nullptr;
    QList<ClusterMetricButton*> tiles_;
    QList<PVEInstanceOverviewRow*> guestRows_;
    QAbstractButton* showAll_ = nullptr;
    QString guestPlaceholder_;
};

class LinuxOverviewSummaryCard : public DesktopCard {
    Q_OBJECT
public:
    explicit LinuxOverviewSummaryCard(const LinuxOverviewCardModel& card, QWidget* parent = nullptr);

    const LinuxOverviewCardModel& card() const { return card_; }
    // Shows another model of the same server, in place.
    void setCard(const LinuxOverviewCardModel& card);
    InfrastructureOverviewCardNavigationPresentation navigation() const;
    QString dockerText() const;
    QString uptimeText() const;

    SummaryCardHeader* header() const { return header_; }
    QList<QAbstractButton*> rings() const { return rings_; }
    QAbstractButton* throughput() const { return throughput_; }
    TWPillButton* terminalButton() const { return terminal_; }

Q_SIGNALS:
    void navigate(const NavigationRoute& route);
    void action(const SidebarAction& action);

private:
    LinuxOverviewCardModel card_;
    SummaryCardHeader* header_ = nullptr;
    QList<QAbstractButton*> rings_;
    QAbstractButton* throughput_ = nullptr;
    StyledLabel* dockerLabel_ = nullptr;
    StyledLabel* uptimeLabel_ = nullptr;
    TWPillButton* terminal_ = nullptr;
};

} // namespace tw
