#pragma once

// Four small views of measured data: label/value facts in equal columns, a
// whole divided into coloured parts with a legend, two series of rates
// mirrored about a centre line, and the headline block of a detail page.

#include "design/AnimatedValue.h"
#include "design/TW.h"
#include "design/views/ChartGeometry.h"
#include "design/views/TWLiveDot.h"
#include "design/views/TWWidget.h"

#include <optional>
#include <vector>

class QGridLayout;

namespace tw {

class TWLegendRow;

struct TWFactGridOptions {
    bool onDark = false;
};

// Label/value facts in equal columns.
class TWFactGrid : public TWWidget {
    Q_OBJECT
public:
    struct Fact {
        QString label;
        QString value;
        std::optional<DynamicColor> tint;
    };

    TWFactGrid(std::vector<Fact> facts, int columns, TWFactGridOptions options = {}, QWidget* parent = nullptr);

    void setFacts(std::vector<Fact> facts);
    // The rectangle of each fact's cell for a width.
    std::vector<QRectF> cellRects(double width) const;
    // The colour a fact's value is drawn in.
    DynamicColor valueColor(const Fact& fact) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double cellHeight() const;

    std::vector<Fact> facts_;
    int columns_;
    bool onDark_;
};

// A bar of coloured parts of a whole followed by their legend.
class TWStackedBar : public TWWidget {
    Q_OBJECT
public:
    struct Segment {
        QString label;
        double fraction = 0;
        QString value;
        DynamicColor color;
    };
    struct Remainder {
        QString label;
        QString value;
    };

    TWStackedBar(std::vector<Segment> segments, std::optional<Remainder> remainder, double height,
                 QWidget* parent = nullptr);

    void setSegments(std::vector<Segment> segments, std::optional<Remainder> remainder);
    // The segment capsules' widths and the track's, for a bar width, at the
    // grow factor drawn now.
    std::vector<double> segmentWidths(double width) const;
    double trackWidth(double width) const;
    int legendRowCount() const;

protected:
    void onFirstAppear() override;

private:
    void rebuildLegend();
    double growFactor() const;

    std::vector<Segment> segments_;
    std::vector<double> fromFractions_;
    std::optional<Remainder> remainder_;
    double barHeight_;
    AnimatedValue grow_{0};
    AnimatedValue slide_{1};
    QWidget* bar_ = nullptr;
    QWidget* legend_ = nullptr;
    QGridLayout* legendLayout_ = nullptr;
};

struct TWMirrorHistogramOptions {
    // The number of bar positions laid out even when fewer samples exist.
    std::optional<int> slots;
    HistogramScale scale = HistogramScale::linear;
};

// Two series of rates, download above and upload below a centre line, as thin
// bars that age from faint to full colour.
class TWMirrorHistogram : public TWWidget {
    Q_OBJECT
public:
    // `spacing` is the gap between bars, `maxBarWidth` the widest a bar may become.
    TWMirrorHistogram(Samples down, Samples up, double height, double spacing, double maxBarWidth,
                      TWMirrorHistogramOptions options = {}, QWidget* parent = nullptr);

    void setSamples(Samples down, Samples up);
    HistogramLayout layout() const;
    // The vertical scale drawn now (0.04 before the grow-in, 1 after).
    double verticalScale() const;

    QSize sizeHint() const override;

protected:
    void onFirstAppear() override;
    void paintEvent(QPaintEvent* event) override;

private:
    Samples down_;
    Samples up_;
    double height_;
    double spacing_;
    std::optional<int> slots_;
    HistogramScale scale_;
    double maxBarWidth_;
    AnimatedValue grow_{0.04};
};

struct TWStatusHeadlineOptions {
    // A note at the right end of the eyebrow line.
    std::optional<QString> trailing;
    // A line under the title.
    std::optional<QString> detail;
    bool onDark = false;
    // Whether the status dot pulses.
    bool pulses = false;
};

// The headline of a detail page: eyebrow line with an optional trailing note,
// the title with a live status dot, and an optional detail line.
class TWStatusHeadline : public TWWidget {
    Q_OBJECT
public:
    // `tone` is the colour of the status dot.
    TWStatusHeadline(QString eyebrow, QString title, DynamicColor tone, TWStatusHeadlineOptions options = {},
                     QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setDetail(std::optional<QString> detail);
    void setTone(DynamicColor tone, bool pulses);

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void onFirstAppear() override { ripple_.appear(); }
    void paintEvent(QPaintEvent* event) override;

private:
    struct Lines {
        QFont titleFont;
        QStringList title;
        QStringList detail;
    };
    Lines layoutLines(double width) const;
    double heightFor(const Lines& lines) const;
    void updateAccessibleName();

    QString eyebrow_;
    std::optional<QString> trailing_;
    QString title_;
    std::optional<QString> detail_;
    DynamicColor tone_;
    bool onDark_;
    LiveDotRipple ripple_;
};

} // namespace tw
