#pragma once

// The painted buttons of the composer's bar and card (round buttons, pills,
// capsules): the look is a paint function, the hit area the button's shape
// (a circle or capsule answers only inside itself), and a pressed button is
// drawn at 0.82 opacity and 0.985 of its size unless motion is reduced.

#include "design/ColorScheme.h"

#include <QAbstractButton>

#include <functional>

namespace tw {

class AIComposerPaintedButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Shape { rectangle, capsule, circle };

    struct PaintState {
        ColorScheme scheme = ColorScheme::light;
        bool enabled = true;
        bool hovered = false;
        bool pressed = false;
    };
    using Paint = std::function<void(QPainter&, const QRectF&, const PaintState&)>;

    AIComposerPaintedButton(Shape shape, QSize size, Paint paint, QWidget* parent = nullptr);

    void setPaint(Paint paint);
    void setFixedButtonSize(QSize size);
    // Scale of the label drawn about its centre (the send button's hover).
    void setContentScale(double scale);
    double contentScale() const { return scale_; }
    bool isHovered() const { return hovered_; }

    QSize sizeHint() const override { return size_; }

Q_SIGNALS:
    void hoverChanged(bool hovered);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Shape shape_;
    QSize size_;
    Paint paint_;
    double scale_ = 1;
    bool hovered_ = false;
};

} // namespace tw
