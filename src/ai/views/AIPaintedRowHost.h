#pragma once

// A widget that shows one painted row of the assistant's lists on its own
// (in a sheet, a card, a test): it measures the row for its width, paints it
// in the widget's appearance, hands it the pointer and the wheel, shows its
// tool tips and cursor, measures it again when the row asks, and runs its
// animations (none with reduce motion).

#include "ai/views/AIPaintedRow.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace tw {

class AIPaintedRowHost : public QWidget {
    Q_OBJECT
public:
    // The wheel handler of the row; none: the row's own `wheel`. What it
    // does not take goes to the parent.
    using Wheel = std::function<AIPaintedRowResponse(QPoint position, int width, QPoint angleDelta)>;

    explicit AIPaintedRowHost(std::unique_ptr<AIPaintedRow> row, Wheel wheel = {}, QWidget* parent = nullptr);
    ~AIPaintedRowHost() override;

    AIPaintedRow* row() const { return row_.get(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The row's content changed (new inputs, a timeline tick): measure and
    // paint it again.
    void rowChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void apply(const AIPaintedRowResponse& response);

    std::unique_ptr<AIPaintedRow> row_;
    Wheel wheel_;
    // Frames of the row's animation while one runs.
    QTimer frames_;
    bool hovered_ = false;
    QPoint hoverPosition_;
};

} // namespace tw
