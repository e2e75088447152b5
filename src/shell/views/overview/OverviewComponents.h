#pragma once

// The small painted views of the fleet overview: the summary cards' header
// and availability pill, the Proxmox metric tile and guest row, the
// attention and activity rows, the feed panel with its empty state, the
// fleet strip cell and the inline placeholder. They show what they are given
// and report clicks through their signals; none navigates by itself.

#include "design/TW.h"
#include "design/views/TWStatePill.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWWidget.h"
#include "foundation/KeyedListModel.h"
#include "pve/PVEClusterSnapshot.h"
#include "shell/InfrastructureActivityStore.h"
#include "shell/overview/InfrastructureOverviewPresentation.h"

#include <QAbstractButton>

#include <optional>

class QLabel;
class QListView;
class QScrollArea;
class QVBoxLayout;

namespace tw {

class TWCapsuleMeter;
class TWPillButton;

// The colour of a usage fraction: ink below 0.8 (or without a finite
// fraction), warning from 0.8, critical from 0.92.
DynamicColor overviewUsageTint(std::optional<double> fraction);

// A rate written in powers of 1000 with "/s"; "—" when absent or not finite.
QString overviewRateText(std::optional<double> bytesPerSecond);
// "<used> / <total>" in powers of 1024; "等待指标" when either is absent.
QString overviewCapacityText(std::optional<std::int64_t> used, std::optional<std::int64_t> total);

// Paints the drop shadows of the widget's direct child surfaces that leave
// them to the widget below (TWContainer::setShadowsPaintedBelow): a surface
// whose content repaints often then does not re-render itself through a
// graphics effect on every change. Only shadows that reach into `exposed`
// (the area being repainted; all when null) are painted.
void paintChildShadows(QWidget* widget, QPainter& painter, const QRect& exposed = {});

// A scroll area that lets what lies below show through (no style sheet: one
// on a container restyles every widget put into it).
void makeTransparent(QScrollArea* scroll);

// A plain widget that paints its child surfaces' shadows.
class OverviewShadowHost : public QWidget {
    Q_OBJECT
public:
    explicit OverviewShadowHost(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A symbol on its own, in a colour of the appearance it is drawn in.
class OverviewSymbolView : public TWWidget {
    Q_OBJECT
public:
    OverviewSymbolView(QString name, double side, DynamicColor tint, QWidget* parent = nullptr);
    void setTint(DynamicColor tint);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    DynamicColor tint_;
};

// A button that paints its own content, with the press feedback of rows.
class OverviewButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit OverviewButton(QWidget* parent = nullptr);

protected:
    QColor color(const DynamicColor& color) const { return color.resolve(this); }
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// "在线", "离线" or "尚未检测" on the design system's state pill.
class RuntimeStatusPill : public TWStatePill {
    Q_OBJECT
public:
    explicit RuntimeStatusPill(const ServerRuntimeStatus& runtime, QWidget* parent = nullptr);
    DynamicColor tint() const { return color(); }
    QSize sizeHint() const override;
    // Paints a pill for the status into a rectangle of its size hint.
    static void paint(QPainter& painter, const QRectF& rect, const ServerRuntimeStatus& runtime, ColorScheme scheme);
    static QSizeF size(const ServerRuntimeStatus& runtime);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ServerRuntimeStatus runtime_;
};

// The first row of a summary card: icon tile, name, subtitle, pill, chevron.
class SummaryCardHeader : public OverviewButton {
    Q_OBJECT
public:
    SummaryCardHeader(QString icon, QString title, QString subtitle, ServerRuntimeStatus runtime,
                      QString accessibilityLabel, QWidget* parent = nullptr);
    const QString& title() const { return title_; }
    const QString& subtitle() const { return subtitle_; }
    void setContent(QString title, QString subtitle, ServerRuntimeStatus runtime, const QString& accessibilityLabel);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString icon_;
    QString title_;
    QString subtitle_;
    ServerRuntimeStatus runtime_;
};

// A tappable metric tile: label, large value, optional meter, detail line.
class ClusterMetricButton : public OverviewButton {
    Q_OBJECT
public:
    struct Meter {
        std::optional<double> fraction;
        TW::Metric metric;
    };
    ClusterMetricButton(QString label, QString value, QString detail, DynamicColor detailTint,
                        std::optional<Meter> meter, QWidget* parent = nullptr);
    const QString& value() const { return value_; }
    const QString& detail() const { return detail_; }
    DynamicColor detailTint() const { return detailTint_; }
    // The value's colour: the usage tint of the meter's fraction.
    DynamicColor valueTint() const;
    bool hasMeter() const { return meter_.has_value(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString label_;
    QString value_;
    QString detail_;
    DynamicColor detailTint_;
    std::optional<Meter> meter_;
    TWCapsuleMeter* meterView_ = nullptr;
};

// One guest of a cluster: identity and four figures when they fit, else the
// identity and the CPU figure.
class PVEInstanceOverviewRow : public OverviewButton {
    Q_OBJECT
public:
    explicit PVEInstanceOverviewRow(PVEInstanceSummary instance, QWidget* parent = nullptr);
    const PVEInstanceSummary& instance() const { return instance_; }
    // The width the wide layout needs.
    static constexpr double wideWidth = 10 + 190 + 10 + 4 * (78 + 10) + 10 + 10;
    bool isCompact() const { return width() < wideWidth; }
    QString statusText() const;
    DynamicColor statusTint() const;
    // The four columns: value, label and value colour.
    struct Column {
        QString value;
        QString label;
        DynamicColor tint;
    };
    QList<Column> columns() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PVEInstanceSummary instance_;
};

// One row of a feed panel as the panel paints it: a badge, a title over a
// caption, then trailing texts. Rows are values: the panel's model compares
// them, so a redraw repaints only the rows that changed.
struct OverviewFeedRow {
    // Stays the same while the row shows the same thing.
    QString key;
    QString symbol;
    DynamicColor tint;
    QString title;
    QString caption;
    // A word before the chevron (the severity), or, on a row that leads
    // nowhere, the text in its place ("目标不可用").
    QString trailingWord;
    DynamicColor trailingTint;
    // "×3" from two repeats on; empty otherwise.
    QString repeatBadge;
    QString badgeToolTip;
    // The tip: this text, or the absolute time of `toolTipTime` (made when
    // asked, not for every row of every redraw).
    QString toolTip;
    std::optional<Date> toolTipTime;
    QString accessibleName;
    // Where a click leads; none on a row that leads nowhere.
    std::optional<InfrastructureRecoveryTarget> target;

    bool isInteractive() const { return target.has_value(); }
    QString toolTipText() const;

    // An attention item: severity badge, message over source, severity word.
    static OverviewFeedRow attention(const InfrastructureAttentionItem& item);
    // One group of the activity feed, its source named and, while its target
    // still exists, its route.
    static OverviewFeedRow activity(const InfrastructureActivityGrouping::Group& group, const QString& sourceName,
                                    const std::optional<NavigationRoute>& route, Date now);

    friend bool operator==(const OverviewFeedRow&, const OverviewFeedRow&) = default;
};

// The rows of one feed panel.
class OverviewFeedModel : public KeyedListModel<OverviewFeedRow, QString> {
    Q_OBJECT
public:
    using KeyedListModel::KeyedListModel;
    QVariant data(const QModelIndex& index, int role) const override;

protected:
    QString keyOf(const OverviewFeedRow& row) const override { return row.key; }
};

// The empty state inside a feed panel.
class OverviewFeedEmpty : public TWWidget {
    Q_OBJECT
public:
    explicit OverviewFeedEmpty(InfrastructureOverviewEmptyPresentation presentation, QWidget* parent = nullptr);
    const InfrastructureOverviewEmptyPresentation& presentation() const { return presentation_; }
    void setPresentation(InfrastructureOverviewEmptyPresentation presentation);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    InfrastructureOverviewEmptyPresentation presentation_;
};

// A titled panel of rows: header with badge and subtitle, a hairline, then
// the rows in a scrolling list painted by a delegate (no widget per row),
// separated by inset hairlines; or, without rows, an empty state. The panel
// stays across redraws and takes new rows in place.
class OverviewFeedPanel : public TWSurface {
    Q_OBJECT
public:
    static constexpr int rowHeight = 54;
    OverviewFeedPanel(QString title, std::optional<QString> badge, DynamicColor badgeTint,
                      std::optional<QString> subtitle, QWidget* parent = nullptr);
    void setHeader(std::optional<QString> badge, DynamicColor badgeTint, std::optional<QString> subtitle);
    // The rows to show; applied once per turn, only changed rows repaint.
    void setRows(QList<OverviewFeedRow> rows);
    // The empty state in place of the rows.
    void setEmptyState(const InfrastructureOverviewEmptyPresentation& presentation);

    OverviewFeedModel* model() const { return model_; }
    QListView* listView() const { return list_; }
    OverviewFeedEmpty* emptyState() const { return empty_; }
    // The rows as shown (pending changes applied first).
    QList<OverviewFeedRow> rows() const;
    const std::optional<QString>& badge() const { return badge_; }
    const std::optional<QString>& subtitle() const { return subtitle_; }
    DynamicColor badgeTint() const { return badgeTint_; }

Q_SIGNALS:
    // An interactive row was clicked (or activated from the keyboard).
    void rowActivated(const InfrastructureRecoveryTarget& target);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void activate(const QModelIndex& index);

    QString title_;
    std::optional<QString> badge_;
    DynamicColor badgeTint_;
    std::optional<QString> subtitle_;
    OverviewFeedModel* model_ = nullptr;
    QListView* list_ = nullptr;
    OverviewFeedEmpty* empty_ = nullptr;
};

// One figure of the fleet strip.
class FleetStripCell : public TWWidget {
    Q_OBJECT
public:
    struct Model {
        QString title;
        QString symbol;
        DynamicColor tint;
        QString value;
        QString detail;
        std::optional<DynamicColor> valueTint;
    };
    explicit FleetStripCell(Model model, bool leadingHairline, QWidget* parent = nullptr);
    const Model& model() const { return model_; }
    // New figures in place: the cell's size does not depend on them.
    void setModel(Model model);
    void setLeadingHairline(bool shown);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Model model_;
    bool hairline_;
};

// The page's inline placeholder: symbol, title, message and an optional
// button (only with both a title and an action).
class InfrastructureInlineState : public TWSurface {
    Q_OBJECT
public:
    InfrastructureInlineState(const InfrastructureOverviewEmptyPresentation& presentation,
                              std::optional<QString> actionTitle, std::function<void()> action,
                              QWidget* parent = nullptr);
    TWPillButton* button() const { return button_; }
    const InfrastructureOverviewEmptyPresentation& presentation() const { return presentation_; }

private:
    InfrastructureOverviewEmptyPresentation presentation_;
    TWPillButton* button_ = nullptr;
};

} // namespace tw
