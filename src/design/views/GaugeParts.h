#pragma once

// Parts the dial, the rings and the tick meter share: the fill that springs
// up once the view has appeared, and the slot that holds centre content.

#include "design/AnimatedValue.h"

#include <QPointer>
#include <QRectF>

#include <memory>
#include <optional>

class QWidget;

namespace tw {

// The fill of a gauge, ring or meter: empty without a value and, unless
// reduce motion is on, until 0.05 s after its view first appears; then the
// clamped value, reached with the fill spring. The view repaints on every step.
class AppearingFill {
public:
    AppearingFill(QWidget* view, std::optional<double> value);

    std::optional<double> value() const { return value_; }
    void setValue(std::optional<double> value);
    // The fraction the fill shows once it settles.
    double shownFraction() const;
    // The fraction to paint now (the settled one with reduce motion on).
    double drawnFraction() const;
    // Called from the view's first appearance.
    void appear();

private:
    void retarget();

    QWidget* view_;
    std::optional<double> value_;
    bool appeared_ = false;
    AnimatedValue fill_{0};
};

// The square a round view draws in: the largest one centred in the widget.
QRectF centredSquare(const QWidget* widget);

// Centre content of a round view, placed at its size hint (at most the
// square) in the middle of the view's square, and placed again when the view
// is resized or the content asks for another size (updateGeometry(), as a
// readout whose figure grows from "5%" to "100%").
class CenterSlot {
public:
    explicit CenterSlot(QWidget* view);
    ~CenterSlot();
    CenterSlot(const CenterSlot&) = delete;
    CenterSlot& operator=(const CenterSlot&) = delete;

    QWidget* get() const { return center_; }
    // Takes the content over; a previous one is deleted.
    void set(QWidget* center);
    // Places the content again (after the view's size changed).
    void place();

private:
    QWidget* view_;
    QPointer<QWidget> center_;
    // Watches the view for the layout requests its content posts.
    std::unique_ptr<QObject> watcher_;
};

} // namespace tw
