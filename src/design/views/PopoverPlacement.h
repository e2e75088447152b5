#pragma once

// Where a popover opens: below the control that opened it, or above it when
// the room below the control is too small and above is larger, and always
// within the available area of the control's screen (moved sideways, and
// shortened when it is taller than the larger side allows). Every popover
// of the program is placed through here.

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace tw {

enum class PopoverAlignment {
    // Centred on the control.
    centre,
    // Its right edge at the control's right edge.
    trailing,
};

struct PopoverPlacement {
    QRect geometry;
    // Opened above the control (an arrow or shadow points down).
    bool above = false;
};

// `anchor` and `available` in one coordinate system (the screen's);
// `gap` is the space between control and popover.
PopoverPlacement placePopover(const QRect& anchor, const QSize& size, const QRect& available, int gap,
                              PopoverAlignment alignment);

// Places the popover window at its current size for the control, on the
// control's screen; it is resized only when it does not fit.
PopoverPlacement placePopover(QWidget* popover, const QWidget* anchor, int gap,
                              PopoverAlignment alignment = PopoverAlignment::centre);

} // namespace tw
