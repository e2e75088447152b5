/*
 * Draws a glowing dot and, when asked, a ring that grows out of it in a loop. LiveDotRipple holds
 * the endless animation and has its view repaint at each step; painting hands the current value to
 * the static paintDot. The ring needs appear() to have run with pulsing on and reduce motion off.
 */
#include "design/views/TWLiveDot.h"

#include "design/DesktopAppearance.h"
#include "design/views/Painting.h"

#include <QPainter>

#include <cmath>

namespace tw {

LiveDotRipple::LiveDotRipple(QWidget* view, bool pulses) : view_(view), pulses_(pulses)
{
    animation_.setStartValue(0.0);
    animation_.setEndValue(1.0);
    animation_.setDuration(1800);
    animation_.setLoopCount(-1);
    animation_.setEasingCurve(QEasingCurve::OutQuad);
    QObject::connect(&animation_, &QVariantAnimation::valueChanged, view_, [view] { view->update(); });
}

void LiveDotRipple::setPulses(bool pulses)
{
    if (pulses == pulses_)
        return;
    pulses_ = pulses;
    // started_ stays set after a stop, which lets a later true start the animation again from 0.
    // Before appear() has set it, nothing starts here.
    if (!pulses_)
        animation_.stop();
    else if (started_ && animation_.state() != QAbstractAnimation::Running)
        animation_.start();
    view_->update();
}

void LiveDotRipple::appear()
{
    if (pulses_ && !DesktopAppearance::reduceMotionEnabled()) {
        started_ = true;
        animation_.start();
    }
}

void LiveDotRipple::paint(QPainter& painter, QPointF center, double size, const QColor& color) const
{
    // Reduce motion is asked again at each paint, so the ring is left out even if the animation is
    // already running.
    const bool ring = pulses_ && started_ && !DesktopAppearance::reduceMotionEnabled();
    TWLiveDot::paintDot(painter, center, size, color, ring, ring ? animation_.currentValue().toDouble() : 0.0);
}

TWLiveDot::TWLiveDot(DynamicColor color, double size, TWLiveDotOptions options, QWidget* parent)
    : TWWidget(parent), color_(color), size_(size), ripple_(this, options.pulses)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The widget leaves room around the dot for the ring and the glow.
    setFixedSize(sizeHint());
}

void TWLiveDot::setColor(DynamicColor color)
{
    color_ = color;
    update();
}

QSize TWLiveDot::sizeHint() const
{
    // 2.6 is the ring's largest scale in paintDot, 1 + 1.6, so the two must change together. A dot
    // of 8 needs 20.8, so 21.
    const int side = static_cast<int>(std::ceil(size_ * 2.6));
    return {side, side};
}

void TWLiveDot::paintDot(QPainter& painter, QPointF center, double size, const QColor& color, bool ring,
                         double rippleProgress)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF dot(center.x() - size / 2, center.y() - size / 2, size, size);
    if (ring) {
        // The easing makes the ring quick at first: halfway through a loop progress is 0.75, the
        // scale 2.2 and the opacity 0.225.
        const double scale = 1 + 1.6 * rippleProgress;
        const double opacity = 0.9 * (1 - rippleProgress);
        const QRectF ringRect(center.x() - size * scale / 2, center.y() - size * scale / 2, size * scale,
                              size * scale);
        painter.save();
        // setOpacity replaces the painter's opacity, so the caller's is multiplied in. The inner
        // restore keeps the fade off the glow and the dot.
        painter.setOpacity(painter.opacity() * opacity);
        // The ring is a stroked circle of the dot's size, scaled (stroke too).
        painter.setPen(QPen(withOpacity(color, 0.7), 1.2 * scale));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ringRect.adjusted(0.6 * scale, 0.6 * scale, -0.6 * scale, -0.6 * scale));
        painter.restore();
    }
    QPainterPath circle;
    circle.addEllipse(dot);
    paintGlow(painter, circle, withOpacity(color, 0.65), size * 0.45);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(dot);
    painter.restore();
}

void TWLiveDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    ripple_.paint(painter, QRectF(rect()).center(), size_, resolve(color_));
}

} // namespace tw
