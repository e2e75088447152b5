#pragma once

// The small spinning progress indicator: twelve spokes around a centre, the
// brightest one turning while the indicator is shown. Its timer runs only
// while it is visible, and ends with it.

#include "design/views/TWWidget.h"

#include <QBasicTimer>

namespace tw {

class TWProgressSpinner : public TWWidget {
    Q_OBJECT
public:
    // `side` is the edge of its square (16 is the small size).
    explicit TWProgressSpinner(int side = 16, QWidget* parent = nullptr);
    bool isSpinning() const { return timer_.isActive(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    int side_;
    int step_ = 0;
    QBasicTimer timer_;
};

} // namespace tw
