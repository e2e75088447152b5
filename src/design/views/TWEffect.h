#pragma once

#include "design/AnimatedValue.h"

#include <QColor>
#include <QGraphicsEffect>
#include <QPixmap>
#include <QPointF>

#include <vector>

class QAbstractButton;

namespace tw {

// What the design system draws around and over a widget beyond its own
// painting: drop shadows of its rounded shape (which fall outside the widget),
// the staggered fade-in of dashboard tiles and the press feedback of buttons
// (scale about the centre, dimming, lowered brightness). One effect per
// widget carries all of them.
class TWEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    struct Shadow {
        QColor color;
        double blur = 0;
        QPointF offset;
    };

    explicit TWEffect(QObject* parent = nullptr);

    // The effect of the widget, created (and installed) on first use.
    static TWEffect* of(QWidget* widget);

    void setShadows(std::vector<Shadow> shadows, double cornerRadius, QMarginsF shapeInsets = {});
    void setOpacity(double opacity);
    void setOffsetY(double offset);
    void setScale(double scale);
    void setDarken(double amount);
    // Room around the widget that every repaint of the effect covers as well:
    // shadows painted by the widget below (TWContainer::setShadowsPaintedBelow)
    // follow a fade or slide this way instead of leaving a trail.
    void setRepaintMargins(QMarginsF margins);

    double opacity() const { return opacity_; }
    bool hasShadows() const { return !shadows_.empty(); }
    double offsetY() const { return offsetY_; }
    double scale() const { return scale_; }
    double darken() const { return darken_; }

    // How often the source was rendered into a picture (the transformed
    // path): an appearance renders it once, not once per frame.
    int sourceRenderCount() const { return sourceRenders_; }

protected:
    QRectF boundingRectFor(const QRectF& rect) const override;
    void draw(QPainter* painter) override;
    void sourceChanged(ChangeFlags flags) override;

private:
    std::vector<Shadow> shadows_;
    double radius_ = 0;
    QMarginsF shapeInsets_;
    QMarginsF repaintMargins_;
    double opacity_ = 1;
    double offsetY_ = 0;
    // How far (in whole points, up or down) the widget has slid: the bounds
    // cover the whole way at once. A change of the bounds repaints the whole
    // widget below, so bounds that followed every frame of a slide repainted
    // the page (and every card on it) for each frame of an appearance; within
    // the covered way a frame repaints only the effect's own area.
    double slideReach_ = 0;
    double scale_ = 1;
    double darken_ = 0;
    // While the widget only fades and slides (an appearance), the picture of
    // its content is rendered once and moved: rendering a page of cards and
    // charts for every frame of the motion kept the window busy. The picture
    // goes when the source's size changes or the motion ends; the widget
    // paints itself again once settled.
    QPixmap moving_;
    QPoint movingOffset_;
    int sourceRenders_ = 0;
};

// The staggered appearance of the element at a position of its group: it
// fades in from 10 points below when it first comes on screen, with the
// appear spring delayed by min(index, 8) × 0.045 s; with reduce motion it is
// in place at once. Later appearances change nothing.
void twAppear(QWidget* widget, int index);
// The delay of the appearance at a position, in seconds.
double appearDelay(int index);

// Press feedback of a button as its design's style gives it.
struct PressFeedback {
    double pressedScale = 0.96;
    double pressedOpacity = 1;
    double pressedDarken = 0;
    Spring spring = {0.26, 0.72};
    double reducedDuration = 0.1;
    bool scaleWithReduceMotion = false;
};
// TWPressStyle: scale while pressed (the overview cards pass 0.985), brightness
// lowered by 0.025; the press spring, or 0.1 s linear with reduce motion (no
// scaling then). The whole frame of the button reacts to the mouse.
PressFeedback pressStyle(double scale);
void applyPressFeedback(QAbstractButton* button, PressFeedback feedback);

} // namespace tw
