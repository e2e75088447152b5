#pragma once

// The body of a chart card: a header row (title, caption, legends and an
// accessory such as a range picker), an optional legend row, and the chart
// of the chart engine, or the card's empty state in its place while there
// is nothing to draw. The card that frames it (DesktopCard, a surface, a
// larger card) stays with its owner; the pages keep their own metrics in
// TWChartCardOptions.

#include "design/TW.h"
#include "design/TWFont.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QHBoxLayout;
class QStackedLayout;
class QVBoxLayout;

namespace tw {

class StyledLabel;
class TWChart;
class TWSymbolLabel;

enum class TWChartCardCaption {
    none,
    beside,   // right after the title
    below,    // under the title
    trailing, // at the header's trailing end
};

struct TWChartLegendEntry {
    QString title;
    DynamicColor color;
};

struct TWChartCardOptions {
    // The title's symbol before it; a plain text title when absent.
    std::optional<QString> symbol;
    QFont titleFont = TWFont::style(TextStyle::headline);
    // The title's colour; the palette's text colour when absent.
    std::optional<DynamicColor> titleColor = TW::ink();
    TWChartCardCaption caption = TWChartCardCaption::none;
    DynamicColor captionColor = TW::inkSecondary();
    // Below the title: the gap between them.
    int captionGap = 3;
    // Between header, legend row and body.
    int spacing = 10;
    // Between the header's parts; the style's spacing when negative.
    int headerSpacing = -1;
    // Legends in the header follow the title (else they go to the trailing
    // end, before the accessory), with this much more room between two.
    bool leadingLegends = false;
    int headerLegendGap = 0;
    // A legend row between the header and the body, hidden with the chart.
    bool legendRow = false;
    // The chart's height; no chart at 0 (a body of the owner's instead).
    double chartHeight = 180;
    bool fixedChartHeight = false;
    // The empty state and the chart share one place as tall as the taller,
    // so the card keeps its height when the state changes.
    bool keepsHeight = false;
};

class TWChartCard : public QWidget {
    Q_OBJECT
public:
    explicit TWChartCard(QString title, TWChartCardOptions options = {}, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    // (A title made with a symbol.)
    void setSymbol(const QString& symbol);
    QString title() const;
    // The caption's text (empty without a caption).
    void setCaption(const QString& caption);
    QString caption() const;
    StyledLabel* captionLabel() const { return caption_; }

    // A legend mark in the header.
    void addHeaderLegend(const QString& title, const DynamicColor& color);
    // The legend row's marks anew, `spacing` apart (needs `legendRow`).
    void setLegends(const std::vector<TWChartLegendEntry>& entries, int spacing);
    QWidget* legendRow() const { return legendRow_; }
    // A control at the header's trailing end.
    void setAccessory(QWidget* accessory);

    TWChart* chart() const { return chart_; }
    // What shows in the chart's place besides or instead of the chart; a
    // new one replaces (deletes) the one before.
    void setBodyContent(QWidget* content);
    QWidget* bodyContent() const { return bodyContent_; }
    // What shows while the card is empty; a new one replaces (deletes) the
    // one before.
    void setEmptyState(QWidget* emptyState);
    QWidget* emptyState() const { return emptyState_; }

    // Shows the empty state (and hides the chart, the body content and the
    // legend row) while `empty`.
    void setEmpty(bool empty);
    bool isEmpty() const { return empty_; }

private:
    void applyEmpty();
    void placeInBody(QWidget* widget, bool front);

    TWChartCardOptions options_;
    QHBoxLayout* header_ = nullptr;
    QWidget* title_ = nullptr;
    StyledLabel* caption_ = nullptr;
    // Where the next leading legend goes in the header row.
    int leadingInsert_ = 0;
    int headerLegends_ = 0;
    QPointer<QWidget> accessory_;
    QWidget* legendRow_ = nullptr;
    QVBoxLayout* bodyColumn_ = nullptr;
    QStackedLayout* bodyStack_ = nullptr;
    TWChart* chart_ = nullptr;
    QPointer<QWidget> bodyContent_;
    QPointer<QWidget> emptyState_;
    bool empty_ = false;
};

} // namespace tw
