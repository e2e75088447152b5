#pragma once

#include "design/AnimatedValue.h"
#include "design/TW.h"
#include "design/views/GaugeGeometry.h"
#include "design/views/GaugeParts.h"
#include "design/views/TWWidget.h"

#include <QImage>

namespace tw {

struct TWRingOptions {
    // The ring sits on a hero card.
    bool onDark = false;
};

// A full circle that fills clockwise from the top in the metric's gradient,
// with a slot for centre content. The fill springs up from empty 0.05 s after
// the ring first appears; an absent value shows only the track.
class TWRing : public TWWidget {
    Q_OBJECT
public:
    TWRing(std::optional<double> value, TW::Metric metric, double lineWidth, TWRingOptions options = {},
           QWidget* parent = nullptr);

    void setValue(std::optional<double> value) { fill_.setValue(value); }
    std::optional<double> value() const { return fill_.value(); }
    void setCenter(QWidget* center) { center_.set(center); }
    double shownFraction() const { return fill_.shownFraction(); }
    // The ring as a whole drawn at this opacity (the fill covering the track
    // as at full opacity).
    void setLayerOpacity(double opacity);
    double layerOpacity() const { return layerOpacity_; }

    QSize sizeHint() const override { return {80, 80}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width; }

    // Paints a ring in a square (the track, then the fill of a fraction).
    static void paintRing(QPainter& painter, const QRectF& square, double lineWidth, const QColor& track,
                          const QColor& stop0, const QColor& stop1, double fraction, bool showsFill);

protected:
    void onFirstAppear() override { fill_.appear(); }
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent*) override { center_.place(); }

private:
    TW::Metric metric_;
    double lineWidth_;
    bool onDark_;
    AppearingFill fill_;
    CenterSlot center_{this};
    double layerOpacity_ = 1;
};

struct TWConcentricRingsOptions {
    bool onDark = false;
};

// Several rings nested inside one another, each further in and fainter.
class TWConcentricRings : public TWWidget {
    Q_OBJECT
public:
    struct Ring {
        int id = 0;
        std::optional<double> value;
        TW::Metric metric = TW::Metric::cpu;
    };

    TWConcentricRings(std::vector<Ring> rings, double lineWidth, double gap, TWConcentricRingsOptions options = {},
                      QWidget* parent = nullptr);

    void setRings(std::vector<Ring> rings);
    const std::vector<TWRing*>& ringViews() const { return views_; }

    QSize sizeHint() const override { return {120, 120}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutRings();

    std::vector<Ring> rings_;
    double lineWidth_;
    double gap_;
    bool onDark_;
    std::vector<TWRing*> views_;
};

struct TWSegmentRingOptions {
    bool onDark = false;
};

// A circle divided into coloured segments with small gaps between them and a
// slot for centre content; each arc grows from its start when the ring appears.
class TWSegmentRing : public TWWidget {
    Q_OBJECT
public:
    TWSegmentRing(std::vector<TWRingSegment> segments, double lineWidth, double gapDegrees,
                  TWSegmentRingOptions options = {}, QWidget* parent = nullptr);

    void setSegments(std::vector<TWRingSegment> segments);
    void setCenter(QWidget* center) { center_.set(center); }
    std::vector<SegmentArc> arcs() const { return segmentArcs(segments_, gapDegrees_); }

    QSize sizeHint() const override { return {128, 128}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width; }

protected:
    void onFirstAppear() override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent*) override { center_.place(); }

private:
    std::vector<TWRingSegment> segments_;
    std::vector<SegmentArc> fromArcs_;
    double lineWidth_;
    double gapDegrees_;
    bool onDark_;
    AnimatedValue progress_{1};
    CenterSlot center_{this};
};

struct TWTickMeterOptions {
    bool onDark = false;
};

// A row of thin vertical ticks of which the first light up in proportion to
// the fraction, coloured along the whole row by the metric's gradient.
class TWTickMeter : public TWWidget {
    Q_OBJECT
public:
    // `gap` is the smallest space between ticks.
    TWTickMeter(std::optional<double> value, TW::Metric metric, double height, double tickWidth, double gap,
                TWTickMeterOptions options = {}, QWidget* parent = nullptr);

    void setValue(std::optional<double> value) { fill_.setValue(value); }
    double shownFraction() const { return fill_.shownFraction(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void onFirstAppear() override { fill_.appear(); }
    void paintEvent(QPaintEvent* event) override;

private:
    TW::Metric metric_;
    double height_;
    double tickWidth_;
    double gap_;
    bool onDark_;
    AppearingFill fill_;
    // The row of ticks painted once per size, scale and colours: the track in
    // its colour and every tick in the gradient, of which a value shows the
    // leading part. Many small rounded ticks cost far more to fill each time.
    struct Cache {
        QSize size;
        double dpr = 0;
        QRgb track = 0, start = 0, end = 0;
        QImage trackImage, fillImage;
    };
    Cache cache_;
};

struct TWCapsuleMeterOptions {
    bool onDark = false;
    // A fraction to mark, such as the highest value seen.
    std::optional<double> peak;
};

// A capsule bar that fills from the left, with an optional peak marker. The
// fill shows at once; only later changes animate.
class TWCapsuleMeter : public TWWidget {
    Q_OBJECT
public:
    TWCapsuleMeter(std::optional<double> value, TW::Metric metric, double height, TWCapsuleMeterOptions options = {},
                   QWidget* parent = nullptr);

    void setValue(std::optional<double> value, std::optional<double> peak);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Paints a meter at rest into `bar` (the capsule itself, its height the
    // meter's), for item delegates that draw many rows; `drawn` is the
    // fraction filled now when it differs from `value` (an animation).
    static void paintMeter(QPainter& painter, const QRectF& bar, std::optional<double> value, TW::Metric metric,
                           const QWidget* widget, TWCapsuleMeterOptions options = {},
                           std::optional<double> drawn = std::nullopt);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<double> value_;
    TW::Metric metric_;
    double height_;
    bool onDark_;
    std::optional<double> peak_;
    AnimatedValue fill_{0};
};

} // namespace tw
