#pragma once

// The fleet overview page: the hero (headline, reachable sources, refresh,
// total CPU gauge, memory and guest meters), the fleet strip, the attention
// and recent-activity feeds (or the add-server invitation), then one summary
// card per Proxmox cluster and per Linux server. It only displays what it is
// given; every action leaves through a signal. Layouts that depend on the
// width (hero in one row or two, strip of five or three, feeds side by side
// or stacked, one or two cluster columns) follow the page's width.

#include "design/views/TWSurfaces.h"
#include "shell/views/overview/OverviewComponents.h"
#include "shell/NavigationRoute.h"
#include "shell/overview/InfrastructureOverviewPresentation.h"

#include <QHash>
#include <QPointer>
#include <QTimer>

#include <optional>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace tw {

class FleetStripCell;
class LinuxOverviewSummaryCard;
class DesktopSectionHeader;
class OverviewCardGrid;
class OverviewFeedPanel;
class OverviewFlowGrid;
class PVEOverviewSummaryCard;
class StyledLabel;
class TWArcGauge;
class TWGaugeReadout;
class TWStatusPill;
class TWTickMeter;
class TWValueText;
class TWPillButton;

struct InfrastructureOverviewPageInput {
    InfrastructureOverviewSnapshot snapshot;
    // The guests of each cluster as last loaded; a cluster may be missing.
    QHash<QUuid, std::vector<PVEInstanceSummary>> pveInstancesByServerID;
    // The activity log, newest first.
    QList<InfrastructureActivity> activities;
    bool isRefreshing = false;
    // The time the relative activity texts are measured against.
    Date now = Date::now();
};

class InfrastructureOverviewPage : public TWCanvas {
    Q_OBJECT
public:
    explicit InfrastructureOverviewPage(QWidget* parent = nullptr);
    ~InfrastructureOverviewPage() override;

    void setInput(InfrastructureOverviewPageInput input);
    const InfrastructureOverviewPageInput& input() const { return input_; }
    const InfrastructureOverviewPresentationModel& presentation() const { return presentation_; }
    InfrastructureOverviewLayoutMetrics layoutMetrics() const;

    // What is on screen, for tests and the window.
    QString headlineTitle() const;
    QString reachableText() const;
    TWPillButton* refreshButton() const { return refreshButton_; }
    QAbstractButton* scopeButton() const { return scopeButton_; }
    QWidget* scopeNote() const { return scopeNote_; }
    bool showsScopeNote() const { return scopeNote_ && scopeNote_->isVisible(); }
    bool heroIsOneRow() const { return heroOneRow_; }
    QList<FleetStripCell*> stripCells() const { return stripCells_; }
    OverviewFlowGrid* strip() const { return strip_; }
    OverviewFeedPanel* attentionPanel() const { return attentionPanel_; }
    OverviewFeedPanel* activityPanel() const { return activityPanel_; }
    bool feedsSideBySide() const { return feedsSideBySide_; }
    QWidget* inlineState() const { return inlineState_; }
    // The cards that exist: those in or near the part of the page in view.
    QList<PVEOverviewSummaryCard*> pveCards() const;
    QList<LinuxOverviewSummaryCard*> linuxCards() const;
    OverviewCardGrid* pveGrid() const { return pveGrid_; }
    OverviewCardGrid* linuxGrid() const { return linuxGrid_; }
    QScrollArea* scrollArea() const { return scroll_; }

    // With steps, the page's first showing paints its backdrop alone; its
    // sections (hero, strip, feeds, cluster cards, server cards) then
    // appear one per turn of the event loop, each after the one above it
    // was painted, in the place they keep meanwhile: no one turn lays out
    // and paints the whole page. A page hidden meanwhile shows them all.
    void setRevealsInSteps(bool steps);
    // Sections still waiting for their turn.
    bool isRevealing() const { return revealed_ < sectionCount; }
    // The sections in their order on the page (those not made: null).
    QList<QWidget*> sections() const;

    // The hero's one-row layout needs this much content width.
    static constexpr double heroOneRowWidth = 24 + 320 + 28 + 138 + 28 + 250 + 24;

Q_SIGNALS:
    void refreshRequested();
    void addServerRequested();
    void actionRequested(const SidebarAction& action);
    void navigateRequested(const NavigationRoute& route);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Shape {
        bool heroOneRow = false;
        bool wide = false;
        int pveColumns = 1;
        friend bool operator==(const Shape&, const Shape&) = default;
    };
    Shape shapeFor(double width) const;
    void rebuild();
    void rebuildTop(bool force);
    QString heroKey() const;
    void replaceSlot(QWidget*& slot, QWidget* fresh, int index);
    QWidget* makeHero();
    void updateHero();
    struct HeroMeter {
        QWidget* host = nullptr;
        QString title;
        StyledLabel* value = nullptr;
        TWTickMeter* meter = nullptr;
        StyledLabel* caption = nullptr;
        void set(const QString& text, std::optional<double> fraction, const QString& captionText);
    };
    static QWidget* heroMeter(const QString& title, TW::Metric metric, HeroMeter& parts);
    QList<FleetStripCell::Model> stripModels() const;
    QWidget* makeStrip(const QList<FleetStripCell::Model>& models);
    QWidget* makeFeeds();
    void updateFeeds();
    QWidget* makeInlineAdd();
    void rebuildCards();
    QWidget* makePVECard(int index);
    bool pveCardShows(PVEOverviewSummaryCard* card, int index) const;
    int pveCardHeight(int index, int width);
    QWidget* makeLinuxCard(int index);
    int linuxCardHeight(int index, int width);
    void openRecoveryTarget(const InfrastructureRecoveryTarget& target);
    void toggleScopeNote();
    // Hides the sections not yet revealed (keeping their place).
    void holdUnrevealed();
    void revealNext();
    void revealAll();

    InfrastructureOverviewPageInput input_;
    InfrastructureOverviewPresentationModel presentation_;
    Shape shape_;

    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* heroSlot_ = nullptr;
    QWidget* stripSlot_ = nullptr;
    QWidget* feedsSlot_ = nullptr;
    struct HeroParts {
        TWHeroSurface* surface = nullptr;
        TWStatusPill* pill = nullptr;
        TWValueText* reachable = nullptr;
        StyledLabel* sources = nullptr;
        StyledLabel* message = nullptr;
        StyledLabel* updated = nullptr;
        TWArcGauge* gauge = nullptr;
        TWGaugeReadout* readout = nullptr;
        HeroMeter memory;
        HeroMeter guests;
    } hero_;
    QString heroKey_;
    QString stripKey_;
    bool stripWide_ = false;
    QString feedsKey_;

    QWidget* pveSection_ = nullptr;
    QWidget* linuxSection_ = nullptr;

    bool heroOneRow_ = false;
    bool feedsSideBySide_ = false;
    QString headlineTitle_;
    QString reachableText_;
    TWPillButton* refreshButton_ = nullptr;
    QAbstractButton* scopeButton_ = nullptr;
    QPointer<QWidget> scopeNote_;
    OverviewFlowGrid* strip_ = nullptr;
    QList<FleetStripCell*> stripCells_;
    OverviewFeedPanel* attentionPanel_ = nullptr;
    OverviewFeedPanel* activityPanel_ = nullptr;
    // The items the attention panel's rows were made from.
    std::optional<QList<InfrastructureAttentionItem>> shownAttention_;
    QWidget* inlineState_ = nullptr;
    DesktopSectionHeader* pveHeader_ = nullptr;
    DesktopSectionHeader* linuxHeader_ = nullptr;
    OverviewCardGrid* pveGrid_ = nullptr;
    OverviewCardGrid* linuxGrid_ = nullptr;
    // Measured card heights by shape (a cluster's guest rows; `linuxShape`
    // for Linux cards) and width.
    static constexpr int linuxShape = -100;
    QHash<std::pair<int, int>, int> cardHeights_;

    static constexpr int sectionCount = 5;
    // Whether the next first showing reveals in steps; how many sections
    // are revealed (all of them unless a stepped showing is under way).
    bool stepsOnShow_ = false;
    int revealed_ = sectionCount;
    // The next step: at once after a paint of the page, or a moment later
    // when no paint comes.
    QTimer revealTimer_;
};

} // namespace tw
