/*
 * Maps points on laid-out texts to places in them, and places to the characters between them. A
 * place found from a point can serve as either end of a selection, whose text is then gathered
 * across segments, and a cursor can be widened to the word around it. Nothing is kept between
 * calls: each one reads the segments' layouts as they stand, so a text must have its lines laid
 * out before a point can fall on it.
 */
#include "ai/views/AITextSelection.h"

#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>

namespace tw {

std::optional<AITextPosition> aiTextPositionAt(const std::vector<AITextSegment>& segments, QPointF point,
                                               bool onCharacter)
{
    if (segments.empty())
        return std::nullopt;
    // Top and bottom in the coordinates of the point. A layout without lines gets an empty range,
    // 40 to 40 for an origin at 40, so no height falls inside it.
    const auto verticalRange = [](const AITextSegment& segment) {
        const QTextLayout& layout = *segment.layout;
        if (layout.lineCount() == 0)
            return std::pair<qreal, qreal>(segment.origin.y(), segment.origin.y());
        const QTextLine first = layout.lineAt(0);
        const QTextLine last = layout.lineAt(layout.lineCount() - 1);
        return std::pair<qreal, qreal>(segment.origin.y() + first.y(), segment.origin.y() + last.y() + last.height());
    };
    int first = -1;
    int before = -1;
    for (int i = 0; i < int(segments.size()); ++i) {
        const auto [top, bottom] = verticalRange(segments[size_t(i)]);
        if (point.y() < top || point.y() >= bottom)
            continue;
        if (first < 0)
            first = i;
        // Later segments overwrite earlier ones: with cells starting at 0, 100 and 200, a point at
        // 150 ends on the second. Left of them all, the first one found is used.
        if (segments[size_t(i)].origin.x() <= point.x())
            before = i;
    }
    const int chosen = before >= 0 ? before : first;
    if (chosen < 0) {
        // Relies on reading order: with texts at 0–20 and 30–50, a height of 25 gives the start of
        // the second and 60 gives its end.
        for (int i = 0; i < int(segments.size()); ++i)
            if (verticalRange(segments[size_t(i)]).first > point.y())
                return AITextPosition{i, 0};
        const int last = int(segments.size()) - 1;
        return AITextPosition{last, int(segments.back().layout->text().size())};
    }
    const AITextSegment& segment = segments[size_t(chosen)];
    const QTextLayout& layout = *segment.layout;
    const QPointF local = point - segment.origin;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // The last line takes whatever the earlier ones did not.
        if (local.y() < line.y() + line.height() || i == layout.lineCount() - 1) {
            const int cursor = line.xToCursor(local.x(), onCharacter ? QTextLine::CursorOnCharacter
                                                                      : QTextLine::CursorBetweenCharacters);
            return AITextPosition{chosen, std::clamp(cursor, 0, int(layout.text().size()))};
        }
    }
    return AITextPosition{chosen, 0};
}

QString aiSelectedText(const std::vector<AITextSegment>& segments, AITextPosition anchor, AITextPosition focus)
{
    if (segments.empty() || anchor == focus)
        return {};
    const AITextPosition from = std::min(anchor, focus);
    AITextPosition to = std::max(anchor, focus);
    const int last = int(segments.size()) - 1;
    if (from.segment > last)
        return {};
    if (to.segment > last)
        to = AITextPosition{last, int(segments.back().layout->text().size())};
    QString text;
    for (int i = from.segment; i <= to.segment; ++i) {
        const QString own = segments[size_t(i)].layout->text();
        // From {0, 3} to {2, 4} takes the first text from 3 on, the second whole and four
        // characters of the third. Clamping covers a text that has become shorter than the cursor.
        const int start = i == from.segment ? std::clamp(from.cursor, 0, int(own.size())) : 0;
        const int end = i == to.segment ? std::clamp(to.cursor, 0, int(own.size())) : int(own.size());
        if (i > from.segment)
            text += segments[size_t(i)].separator;
        text += own.mid(start, std::max(0, end - start));
    }
    // A line break is laid out as a line separator; it is copied as written.
    text.replace(QChar::LineSeparator, u'\n');
    return text;
}

std::pair<int, int> aiWordAround(const QString& text, int cursor)
{
    if (text.isEmpty())
        return {0, 0};
    // A cursor behind the last character counts as on it, so the end of a text still yields its
    // last word.
    cursor = std::clamp(cursor, 0, int(text.size()) - 1);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(cursor);
    // Searching backwards moves the finder, so it is set again before the end is sought. In "foo
    // bar", cursors 4 and 5 both give [4, 7).
    const qsizetype start = finder.isAtBoundary() ? cursor : finder.toPreviousBoundary();
    finder.setPosition(cursor);
    const qsizetype end = finder.toNextBoundary();
    return {int(std::max<qsizetype>(0, start)), int(end < 0 ? text.size() : end)};
}

} // namespace tw
