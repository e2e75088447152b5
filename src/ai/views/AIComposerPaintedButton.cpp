/*
 * Draws a button by calling a stored paint function and takes clicks just inside the button's
 * shape. The scheme and the enabled, hovered and pressed states reach that function as a
 * PaintState at each paint, so a new look needs no more than a repaint. Scaling applies to what is
 * drawn; the widget's size and hit area stay as they are.
 */
#include "ai/views/AIComposerPaintedButton.h"

#include "design/views/TWWidget.h"

#include <QEnterEvent>
#include <QPainter>

#include <cmath>

namespace tw {

AIComposerPaintedButton::AIComposerPaintedButton(Shape shape, QSize size, Paint paint, QWidget* parent)
    : QAbstractButton(parent), shape_(shape), size_(size), paint_(std::move(paint))
{
    setFixedSize(size_);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

void AIComposerPaintedButton::setPaint(Paint paint)
{
    paint_ = std::move(paint);
    update();
}

void AIComposerPaintedButton::setFixedButtonSize(QSize size)
{
    if (size == size_)
        return;
    // sizeHint reports size_, so it has to change together with the fixed size.
    size_ = size;
    setFixedSize(size_);
    updateGeometry();
    update();
}

void AIComposerPaintedButton::setContentScale(double scale)
{
    if (std::abs(scale - scale_) < 1e-6)
        return;
    scale_ = scale;
    update();
}

void AIComposerPaintedButton::paintEvent(QPaintEvent*)
{
    if (!paint_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const bool pressed = isDown();
    double scale = scale_;
    if (pressed) {
        painter.setOpacity(0.82);
        // The press factor multiplies the content scale: 1.04 held down is drawn at about 1.024.
        // With reduced motion the lower opacity alone shows the press.
        if (!TWWidget::reduceMotion())
            scale *= 0.985;
    }
    const QRectF box = rect();
    if (std::abs(scale - 1) > 1e-6) {
        painter.translate(box.center());
        painter.scale(scale, scale);
        painter.translate(-box.center());
    }
    paint_(painter, box, PaintState{colorSchemeOf(this), isEnabled(), hovered_, pressed});
}

bool AIComposerPaintedButton::hitButton(const QPoint& position) const
{
    const QRectF box = rect();
    // Tests the middle of the pixel, not its top left corner, so the shape answers evenly on
    // opposite sides.
    const QPointF p = QPointF(position) + QPointF(0.5, 0.5);
    switch (shape_) {
    case Shape::rectangle: return box.contains(p);
    case Shape::circle: {
        const QPointF d = p - box.center();
        const double r = std::min(box.width(), box.height()) / 2;
        return d.x() * d.x() + d.y() * d.y() <= r * r;
    }
    case Shape::capsule: {
        const double r = std::min(box.width(), box.height()) / 2;
        if (!box.contains(p))
            return false;
        // Nearest point on the capsule's middle line. In a 100 by 30 box r is 15 and cx stays
        // within 15 to 85. Pixel (5, 2) is tested at (5.5, 2.5), which is 9.5 and 12.5 from (15,
        // 15); 246.5 exceeds 225, so it misses.
        const double cx = std::clamp(p.x(), box.left() + r, box.right() - r);
        const double cy = std::clamp(p.y(), box.top() + r, box.bottom() - r);
        const double dx = p.x() - cx;
        const double dy = p.y() - cy;
        return dx * dx + dy * dy <= r * r;
    }
    }
    return false;
}

void AIComposerPaintedButton::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    hovered_ = true;
    update();
    Q_EMIT hoverChanged(true);
}

void AIComposerPaintedButton::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    hovered_ = false;
    update();
    Q_EMIT hoverChanged(false);
}

} // namespace tw
