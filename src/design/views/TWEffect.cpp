#include "design/views/TWEffect.h"

#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "design/views/Painting.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tw {

TWEffect::TWEffect(QObject* parent) : QGraphicsEffect(parent) {}

TWEffect* TWEffect::of(QWidget* widget)
{
    if (auto* existing = qobject_cast<TWEffect*>(widget->graphicsEffect()))
        return existing;
    auto* effect = new TWEffect(widget);
    widget->setGraphicsEffect(effect);
    return effect;
}

void TWEffect::setShadows(std::vector<Shadow> shadows, double cornerRadius, QMarginsF shapeInsets)
{
    shadows_ = std::move(shadows);
    radius_ = cornerRadius;
    shapeInsets_ = shapeInsets;
    updateBoundingRect();
    update();
}

void TWEffect::setOpacity(double opacity)
{
    if (opacity_ == opacity)
        return;
    opacity_ = opacity;
    update();
}

void TWEffect::setOffsetY(double offset)
{
    if (offsetY_ == offset)
        return;
    offsetY_ = offset;
    if (std::abs(offset) > slideReach_) {
        slideReach_ = std::ceil(std::abs(offset));
        updateBoundingRect();
    }
    update();
}

void TWEffect::setScale(double scale)
{
    if (scale_ == scale)
        return;
    // Growing past the widget's own rectangle needs a larger area repainted.
    const bool boundsChange = scale_ > 1 || scale > 1;
    scale_ = scale;
    if (boundsChange)
        updateBoundingRect();
    update();
}

void TWEffect::setDarken(double amount)
{
    if (darken_ == amount)
        return;
    darken_ = amount;
    update();
}

void TWEffect::setRepaintMargins(QMarginsF margins)
{
    if (repaintMargins_ == margins)
        return;
    repaintMargins_ = margins;
    updateBoundingRect();
    update();
}

QRectF TWEffect::boundingRectFor(const QRectF& rect) const
{
    QRectF out = rect;
    // Wherever the slide has taken the widget, or may take it on its way
    // back (up to the same distance either side of its place).
    const QRectF slid = rect.adjusted(0, -slideReach_, 0, slideReach_);
    if (!repaintMargins_.isNull())
        out |= slid.marginsAdded(repaintMargins_);
    for (const Shadow& s : shadows_) {
        const double m = std::ceil(s.blur * 1.5) + 2;
        out |= slid.translated(s.offset).adjusted(-m, -m, m, m);
    }
    if (slideReach_ > 0)
        out |= slid;
    if (scale_ > 1) {
        const double dx = std::ceil(rect.width() * (scale_ - 1) / 2) + 1;
        const double dy = std::ceil(rect.height() * (scale_ - 1) / 2) + 1;
        out |= rect.adjusted(-dx, -dy, dx, dy);
    }
    return out;
}

void TWEffect::draw(QPainter* painter)
{
    const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
    const bool transformed = opacity_ < 1 || offsetY_ != 0 || scale_ != 1 || darken_ > 0;
    if (opacity_ <= 0)
        return;

    // Fading and sliding reuse the picture of the last frame and move it by
    // whole pixels (a plain blend, no filtering of the whole picture per
    // frame); pressing (scale, darken) follows the button's own look as it
    // changes.
    const bool movesOnly = scale_ == 1 && darken_ <= 0;
    painter->save();
    if (transformed) {
        painter->setOpacity(painter->opacity() * opacity_);
        painter->translate(0, movesOnly ? std::round(offsetY_) : offsetY_);
        if (!movesOnly) {
            const QPointF c = source.center();
            painter->translate(c);
            painter->scale(scale_, scale_);
            painter->translate(-c);
        }
    }
    const QRectF shape = source.marginsRemoved(shapeInsets_);
    for (const Shadow& s : shadows_)
        paintRoundedShadow(*painter, shape, radius_, s.color, s.blur, s.offset);

    if (!transformed) {
        moving_ = QPixmap();
        painter->restore();
        drawSource(painter);
        return;
    }
    QPoint offset;
    QPixmap pixmap;
    if (movesOnly && !moving_.isNull() && moving_.deviceIndependentSize().toSize() == source.size().toSize()) {
        pixmap = moving_;
        offset = movingOffset_;
    } else {
        pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        ++sourceRenders_;
        moving_ = movesOnly ? pixmap : QPixmap();
        movingOffset_ = offset;
    }
    if (darken_ > 0 && !pixmap.isNull()) {
        // Lower the brightness of what the source drew, keeping its alpha.
        QPainter p(&pixmap);
        p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        p.fillRect(pixmap.rect(), QColor::fromRgbF(0, 0, 0, static_cast<float>(std::min(1.0, darken_))));
    }
    if (!movesOnly)
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawPixmap(offset, pixmap);
    painter->restore();
}

void TWEffect::sourceChanged(ChangeFlags flags)
{
    moving_ = QPixmap();
    QGraphicsEffect::sourceChanged(flags);
}

double appearDelay(int index)
{
    return std::min(std::max(index, 0), 8) * 0.045;
}

namespace {

// Starts the appearance when the widget is first shown.
class AppearWatcher : public QObject {
public:
    AppearWatcher(QWidget* widget, int index) : QObject(widget), widget_(widget), index_(index)
    {
        if (DesktopAppearance::reduceMotionEnabled()) {
            done_ = true;
            return;
        }
        apply(0);
        connect(&progress_, &AnimatedValue::valueChanged, this, [this](double v) { apply(v); });
        connect(&progress_, &AnimatedValue::finished, this, [this] { settle(); });
        widget->installEventFilter(this);
        if (widget->isVisible())
            awaitScreen();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget_ && event->type() == QEvent::Show && !done_) {
            awaitScreen();
        } else if (watched == below_ && event->type() == QEvent::Paint && widget_ && !started_
                   && static_cast<QPaintEvent*>(event)->region().intersects(widget_->geometry())) {
            // Painted where the widget sits: it is drawn on screen in this
            // paint. Started after it, not inside it (settling may remove
            // the effect).
            below_->removeEventFilter(this);
            below_ = nullptr;
            QMetaObject::invokeMethod(this, [this] { start(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    // Shown, the widget comes on screen with the paint that follows, once
    // its page is laid out and painted: the motion's clock starts there.
    // Started at the show, it ran while the page was still being built, so
    // that its first frame came due in the very turn that builds and paints
    // the page (and, on a busy machine, further along the motion than its
    // first step). The widget's own paint cannot tell (it is not painted
    // while fully faded); the widget below it is painted where it sits.
    void awaitScreen()
    {
        done_ = true;
        QWidget* below = widget_ ? widget_->parentWidget() : nullptr;
        if (!below) {
            start();
            return;
        }
        below_ = below;
        below->installEventFilter(this);
    }

    void start()
    {
        done_ = true;
        if (started_)
            return;
        started_ = true;
        if (DesktopAppearance::reduceMotionEnabled()) {
            // A jump sends no finished(): settle here, or the effect would
            // stay on the widget for good.
            progress_.setValue(1);
            settle();
            return;
        }
        progress_.animateTo(1, Motion::springy(TW::appearSpring), appearDelay(index_));
    }

    // In place for good: an effect that only served the appearance goes, so
    // that the widget's later repaints take the plain path again.
    void settle()
    {
        apply(1);
        if (!widget_)
            return;
        auto* effect = qobject_cast<TWEffect*>(widget_->graphicsEffect());
        if (effect && !effect->hasShadows() && effect->scale() == 1 && effect->darken() == 0)
            widget_->setGraphicsEffect(nullptr);
    }

    void apply(double v)
    {
        if (!widget_)
            return;
        auto* effect = TWEffect::of(widget_);
        effect->setOpacity(std::clamp(v, 0.0, 1.0));
        effect->setOffsetY(10 * (1 - v));
    }

    QPointer<QWidget> widget_;
    int index_;
    bool done_ = false;
    bool started_ = false;
    QPointer<QWidget> below_;
    AnimatedValue progress_{0};
};

} // namespace

void twAppear(QWidget* widget, int index)
{
    if (widget)
        new AppearWatcher(widget, index);
}

PressFeedback pressStyle(double scale)
{
    PressFeedback feedback;
    feedback.pressedScale = scale;
    feedback.pressedDarken = 0.025;
    feedback.spring = TW::pressSpring;
    feedback.reducedDuration = 0.1;
    return feedback;
}

void applyPressFeedback(QAbstractButton* button, PressFeedback feedback)
{
    if (!button)
        return;
    auto* press = new AnimatedValue(0, button);
    QPointer<QAbstractButton> guard(button);
    QObject::connect(press, &AnimatedValue::valueChanged, button, [guard, feedback](double p) {
        if (!guard)
            return;
        const bool reduce = DesktopAppearance::reduceMotionEnabled();
        auto* effect = TWEffect::of(guard);
        effect->setScale(reduce && !feedback.scaleWithReduceMotion ? 1.0 : 1 + (feedback.pressedScale - 1) * p);
        effect->setOpacity(1 + (feedback.pressedOpacity - 1) * p);
        effect->setDarken(feedback.pressedDarken * p);
    });
    const auto animate = [press, feedback](double target) {
        const bool reduce = DesktopAppearance::reduceMotionEnabled();
        press->animateTo(target, reduce ? Motion::linearly(feedback.reducedDuration) : Motion::springy(feedback.spring));
    };
    QObject::connect(button, &QAbstractButton::pressed, press, [animate] { animate(1); });
    QObject::connect(button, &QAbstractButton::released, press, [animate] { animate(0); });
}

} // namespace tw
