#pragma once

// The prominent, filled look of the design system: the selected segment of a
// segmented picker and a filled button (such as "新建终端") sit on the accent
// fill and draw their text and symbol in the ink made for it. The pair keeps
// at least 4.5:1 between ink and fill and 3:1 between fill and the inset
// track or page behind it, in both appearances: white on a deeper blue in
// the light appearance, a near-black ink on the light blue of the dark one.

#include "design/DynamicColor.h"

#include <QString>

class QToolButton;

namespace tw {

struct TWProminent {
    TWProminent() = delete;

    static const DynamicColor& fill();
    static const DynamicColor& ink();
    // The fill while pressed.
    static const DynamicColor& pressedFill();
    // The track of a segmented picker: dark enough in the dark appearance
    // that the other titles keep 4.5:1 and the fill 3:1 over the page's glow.
    static const DynamicColor& segmentTrack();
};

// Gives a tool button the filled look: the fill with rounded corners, the
// ink for its text and for its symbol (when `symbol` is not empty), the
// pressed fill while held, no menu arrow. It follows every change of the
// appearance the button is drawn in.
void applyProminentButtonStyle(QToolButton* button, const QString& symbol);

} // namespace tw
