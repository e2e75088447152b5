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
};

} // namespace tw
