#pragma once

#include "design/AnimatedValue.h"
#include "design/TW.h"
#include "design/views/ChartGeometry.h"
#include "design/views/TWWidget.h"

namespace tw {

struct TWSparklineOptions {
    // The value range mapped to the chart's height; from the samples when absent.
    std::optional<ValueRange> domain;
    // A soft area under the line.
    bool showsArea = false;
    // A glowing dot on the last sample.
    bool showsEndpoint = false;
    bool onDark = false;
};

// A compact line chart of samples with gaps, in a metric's colour, with an
// optional soft area under the line and a glowing dot on the last sample. It
// draws itself in from left to right the first time it appears (0.9 s, ease
// out); later changes of the values are not animated.
class TWSparkline : public TWWidget {
    Q_OBJECT
public:
    TWSparkline(Samples values, TW::Metric metric, double lineWidth, TWSparklineOptions options = {},
                QWidget* parent = nullptr);

    void setValues(Samples values);
    const Samples& values() const { return values_; }
    bool showsArea() const { return showsArea_; }

    QSize sizeHint() const override { return {92, 40}; }

    // The part of a line path from its start up to a fraction of its length.
    static QPainterPath trimmed(const QPainterPath& path, double fraction);

protected:
    void onFirstAppear() override;
    void paintEvent(QPaintEvent* event) override;

private:
    Samples values_;
    TW::Metric metric_;
    std::optional<ValueRange> domain_;
    double lineWidth_;
    bool showsArea_;
    bool showsEndpoint_;
    bool onDark_;
    AnimatedValue reveal_{0};
};

struct TWTrendStripOptions {
    // The value range mapped to the chart's height; from the samples when absent.
    std::optional<ValueRange> domain;
    std::optional<QString> startLabel;
    std::optional<QString> endLabel;
    std::optional<QString> peakLabel;
};

// A sparkline of fixed height over a dashed baseline with up to three small
// labels underneath (start, peak, end); a waiting text while fewer than two
// samples are present.
class TWTrendStrip : public TWWidget {
    Q_OBJECT
public:
    // `height` is the chart area's height (the labels go below it).
    TWTrendStrip(Samples values, TW::Metric metric, double height, TWTrendStripOptions options = {},
                 QWidget* parent = nullptr);

    void setValues(Samples values);
    void setLabels(std::optional<QString> startLabel, std::optional<QString> endLabel,
                   std::optional<QString> peakLabel);
    // The sparkline shown, or null while the waiting text stands.
    TWSparkline* sparkline() const { return sparkline_; }
    bool showsWaitingText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    double labelRowHeight() const;

    Samples values_;
    TW::Metric metric_;
    std::optional<ValueRange> domain_;
    std::optional<QString> startLabel_;
    std::optional<QString> endLabel_;
    std::optional<QString> peakLabel_;
    double chartHeight_;
    TWSparkline* sparkline_ = nullptr;
};

} // namespace tw
