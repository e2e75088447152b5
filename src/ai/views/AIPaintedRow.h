#pragma once

// A row of the assistant's painted lists: the message list draws every
// message and every group of tool records through one of these, inside one
// list view (a KeyedListModel and a delegate), never with a widget per row.
//
// A row measures itself for a width, paints itself into the rectangle the
// list gives it and answers the pointer inside that rectangle. Positions
// handed to a row are in the row's own coordinates (0,0 is its top left).
// The list keeps one row object per key across updates, so what a row keeps
// for itself (expanded groups, cached text layout, hover) survives while its
// inputs change; the list hands new inputs to the row it already has.

#include <QPoint>
#include <QString>

#include <Qt>

class QPainter;
class QRect;

namespace tw {

// What the list tells a row about how to paint.
struct AIPaintedRowContext {
    bool dark = false;         // the appearance in force
    bool reduceMotion = false; // the system asks for no animation
    bool hovered = false;      // the pointer is over this row
    QPoint hoverPosition;      // where, in row coordinates, when hovered
};

// What a row asks of its list after it handled an event.
struct AIPaintedRowResponse {
    bool accepted = false;       // the event was the row's
    bool repaint = false;        // paint the row again
    bool relayout = false;       // its height may have changed: measure it again
    bool stopFollowing = false;  // the user opened something: stop following the newest output
    bool animating = false;      // an animation started: ask the row for frames (animationFrame) until it ends
};

class AIPaintedRow {
public:
    virtual ~AIPaintedRow() = default;

    // The row's height at this width; rows cache their layout per width.
    virtual int heightForWidth(int width) const = 0;
    // Paints the row with its top left at rect.topLeft(); rect.width() is the
    // width it was measured for.
    virtual void paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const = 0;

    virtual AIPaintedRowResponse mousePress(QPoint position, int width, Qt::MouseButton button)
    {
        (void)position, (void)width, (void)button;
        return {};
    }
    virtual AIPaintedRowResponse mouseRelease(QPoint position, int width, Qt::MouseButton button)
    {
        (void)position, (void)width, (void)button;
        return {};
    }
    virtual AIPaintedRowResponse mouseMove(QPoint position, int width)
    {
        (void)position, (void)width;
        return {};
    }
    // A second press in quick succession (after its first press and release).
    virtual AIPaintedRowResponse mouseDoubleClick(QPoint position, int width, Qt::MouseButton button)
    {
        (void)position, (void)width, (void)button;
        return {};
    }
    // The wheel over the row (angle in eighths of a degree, as QWheelEvent
    // gives it). A row that does not take it (not accepted) leaves it to the
    // list, which scrolls.
    virtual AIPaintedRowResponse wheel(QPoint position, int width, QPoint angleDelta)
    {
        (void)position, (void)width, (void)angleDelta;
        return {};
    }
    virtual Qt::CursorShape cursorAt(QPoint position, int width) const
    {
        (void)position, (void)width;
        return Qt::ArrowCursor;
    }
    virtual QString toolTipAt(QPoint position, int width) const
    {
        (void)position, (void)width;
        return {};
    }
    // What a screen reader says for the row, and the fixed identifier
    // interface automation finds it by ("" when it has none).
    virtual QString accessibleText() const { return {}; }
    virtual QString accessibleIdentifier() const { return {}; }
    // Whether the row opens and closes (a screen reader says so), and
    // whether it is open now.
    virtual bool accessibleExpandable() const { return false; }
    virtual bool accessibleExpanded() const { return false; }

    // Text selection inside the row. The list keeps one selection at a time:
    // it clears the row that had one when another row takes a press.
    virtual bool hasSelection() const { return false; }
    // The selected text as plain text ("" without a selection).
    virtual QString selectedText() const { return {}; }
    virtual void clearSelection() {}
    // Selects all of the row's text; false when the row has none.
    virtual bool selectAll() { return false; }

    // Advances a running animation to now, or to its end when `finish` is
    // true; answers whether it still runs. The list asks for frames after a
    // response with `animating` set and measures the row again after each.
    virtual bool animationFrame(bool finish)
    {
        (void)finish;
        return false;
    }
};

} // namespace tw
