#pragma once

// Text selection over painted texts: a place is a segment (one laid-out
// text, in reading order, see AITextSegment) and a cursor in it, so a
// selection keeps its characters when the texts are laid out again. Used by
// every painted view whose text can be selected and copied.

#include "ai/views/AIMarkdownBlockViews.h"

#include <QPointF>
#include <QString>

#include <compare>
#include <optional>
#include <utility>
#include <vector>

namespace tw {

struct AITextPosition {
    int segment = 0;
    int cursor = 0;
    friend auto operator<=>(const AITextPosition&, const AITextPosition&) = default;
};

// The place nearest to a point (in the segments' coordinates): of the
// segments whose lines span the point's height, the last that starts at or
// before it across (a table row's cells, a list item's marker and text);
// between texts the start of the next one, past the last its end. None
// without segments. `onCharacter`: the character under the point rather
// than the gap nearest to it.
std::optional<AITextPosition> aiTextPositionAt(const std::vector<AITextSegment>& segments, QPointF point,
                                               bool onCharacter = false);

// The text from one place to the other (either order), each segment after
// the first preceded by its separator. Places beyond the segments end the
// text at the last one.
QString aiSelectedText(const std::vector<AITextSegment>& segments, AITextPosition anchor, AITextPosition focus);

// The word of `text` around `cursor`: [start, end).
std::pair<int, int> aiWordAround(const QString& text, int cursor);

} // namespace tw
