#pragma once

#include <QImage>

#include "design/TW.h"
#include "design/views/GaugeGeometry.h"
#include "design/views/GaugeParts.h"
#include "design/views/RollingText.h"
#include "design/views/TWWidget.h"

namespace tw {

// How the dial is drawn (see TWArcGauge).
enum class TWArcGaugeStyle { ticks, solid };

struct TWArcGaugeOptions {
    TWArcGaugeStyle style = TWArcGaugeStyle::ticks;
    // The gauge sits on a hero card.
    bool onDark = false;
};

// The dial: a 270° arc open at the bottom, filled clockwise from its lower-left
// end in proportion to a fraction, in the metric's gradient that turns amber
// from 0.8 and red from 0.92, with a slot in its middle for content (in
// practice a TWGaugeReadout). Drawn as a ring of radial ticks or as a solid
// stroke with a bright dot at its end. The fill springs up from empty 0.05 s
// after the gauge first appears.
class TWArcGauge : public TWWidget {
    Q_OBJECT
public:
    TWArcGauge(std::optional<double> value, TW::Metric metric, double lineWidth, int tickCount,
               TWArcGaugeOptions options = {}, QWidget* parent = nullptr);

    void setValue(std::optional<double> value) { fill_.setValue(value); }
    std::optional<double> value() const { return fill_.value(); }
    // The centre content, placed at its size hint in the middle of the dial.
    void setCenter(QWidget* center) { center_.set(center); }
    QWidget* center() const { return center_.get(); }

    // The fraction the fill shows: 0 before the appearance step (unless reduce
    // motion is on) and without a value, else the clamped value.
    double shownFraction() const { return fill_.shownFraction(); }
    // The fraction drawn right now (moves toward the shown one).
    double drawnFraction() const { return fill_.drawnFraction(); }

    QSize sizeHint() const override { return {178, 178}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width; }

protected:
    void onFirstAppear() override { fill_.appear(); }
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent*) override { center_.place(); }

private:
    TW::Metric metric_;
    TWArcGaugeStyle style_;
    double lineWidth_;
    int tickCount_;
    bool onDark_;
    AppearingFill fill_;
    CenterSlot center_{this};
    // The ticks style painted once per size, scale, colours and number of lit
    // ticks: a row of separately capped ticks and the blurred glow behind
    // the lit ones are costly to fill, and a new sample seldom changes them.
    struct TickPicture {
        QSize size;
        double dpr = 0;
        std::size_t lit = 0;
        QRgb track = 0, start = 0, end = 0, glow = 0;
        QImage image;
    };
    TickPicture ticks_;
};

struct TWGaugeReadoutOptions {
    bool onDark = false;
    // A figure shown instead of the computed percentage.
    std::optional<QString> valueText;
};

// The centre text of a gauge: a large percentage with a small label under it.
class TWGaugeReadout : public TWWidget {
    Q_OBJECT
public:
    // `size` is the point size of the figure; the other measures follow from it.
    TWGaugeReadout(std::optional<double> value, QString label, double size, TWGaugeReadoutOptions options = {},
                   QWidget* parent = nullptr);

    void setValue(std::optional<double> value, std::optional<QString> valueText = std::nullopt);
    void setLabel(const QString& label);
    QString figureText() const { return readoutFigure(value_, valueText_); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont figureFont() const;
    QFont percentFont() const;
    QFont labelFont() const;

    std::optional<double> value_;
    QString label_;
    double size_;
    bool onDark_;
    std::optional<QString> valueText_;
    RollingText figure_;
};

} // namespace tw
