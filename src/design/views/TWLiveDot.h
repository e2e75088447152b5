#pragma once

#include "design/views/TWWidget.h"

#include <QVariantAnimation>

namespace tw {

// The ring that pulses out of a live dot: it grows to 2.6 times the dot and
// fades out every 1.8 s. It starts on its view's first appearance when the dot
// pulses and reduce motion is off, and never later; turning pulsing off stops
// it and turning it on again resumes it. The view repaints on every step.
class LiveDotRipple {
public:
    LiveDotRipple(QWidget* view, bool pulses);

    bool pulses() const { return pulses_; }
    void setPulses(bool pulses);
    // Called from the view's first appearance.
    void appear();
    // Whether the ring animation was started.
    bool isRippling() const { return started_; }

    // Paints the dot centred at a point, with the ring while it ripples.
    void paint(QPainter& painter, QPointF center, double size, const QColor& color) const;

private:
    QWidget* view_;
    bool pulses_;
    bool started_ = false;
    QVariantAnimation animation_;
};

struct TWLiveDotOptions {
    bool pulses = false;
};

// A small coloured dot with a soft glow that can pulse with an expanding ring:
// the sign of something live. The ring grows to 2.6 times the dot and fades
// out every 1.8 s; with reduce motion the dot is still.
class TWLiveDot : public TWWidget {
    Q_OBJECT
public:
    // `size` is the dot's diameter.
    TWLiveDot(DynamicColor color, double size, TWLiveDotOptions options = {}, QWidget* parent = nullptr);

    void setColor(DynamicColor color);
    void setPulses(bool pulses) { ripple_.setPulses(pulses); }
    bool pulses() const { return ripple_.pulses(); }
    double dotSize() const { return size_; }
    // Whether the ring animation runs (it starts on the first appearance of a
    // pulsing dot with reduce motion off, and never later).
    bool isRippling() const { return ripple_.isRippling(); }

    QSize sizeHint() const override;

    // Paints the dot (and the ring at the given ripple progress) centred at a
    // point; other views draw the dot inline with this.
    static void paintDot(QPainter& painter, QPointF center, double size, const QColor& color, bool ring,
                         double rippleProgress);

protected:
    void onFirstAppear() override { ripple_.appear(); }
    void paintEvent(QPaintEvent* event) override;

private:
    DynamicColor color_;
    double size_;
    LiveDotRipple ripple_;
};

} // namespace tw
