// The message list's input: a press, double click, drag and release
// handed to the row under the pointer (a selection dragged past an edge
// scrolls the list on), hover and tool tips, the wheel (the row under the
// pointer first, sideways to a wide block), the keys that copy, select all
// and scroll, and whether the user is scrolling now.

#include "ai/views/AIMessageListView.h"

#include "ai/views/AIConversationMessageView.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cstdlib>

namespace tw {

// Carries out what a row asked for after an input event: stop following, start animating, lay out
// again or just repaint. The input handlers in this file pass their row responses through here, so
// rows never touch the list themselves.
void AIMessageListView::handleResponse(int index, const AIPaintedRowResponse& response)
{
    // Comes before the bounds check and before any relayout, so the owner has heard the request by
    // the time heights change, and hears it even when the index no longer names an entry.
    if (response.stopFollowing && hooks_.stopFollowing)
        hooks_.stopFollowing();
    if (index < 0 || index >= int(entries_.size()))
        return;
    if (response.animating)
        startAnimation(index);
    // A relayout takes precedence over a plain repaint. Dropping the measured flag makes the
    // stored height stale, and the dirty flag marks the content as changed since its last paint.
    if (response.relayout) {
        entries_[size_t(index)].measured = false;
        entries_[size_t(index)].dirty = true;
        relayout();
    } else if (response.repaint) {
        // The area is widened by the side padding on both sides, so what a row paints just outside
        // its column is refreshed too. A row at x 100 and 600 wide repaints from x 76 over a width
        // of 648.
        viewport()->update(rowRect(entries_[size_t(index)].key).adjusted(-sidePadding, 0, sidePadding, 0));
    }
}

void AIMessageListView::mousePressEvent(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    // Row lookup works in content coordinates, so the scroll offset is added: a press at y 50 with
    // the bar at 300 looks up 350. Rectangles from rowRect are in viewport coordinates and take
    // the pointer position as it is.
    const int index = indexAt(position.y() + verticalScrollBar()->value());
    // Cleared first, so a press that no row accepts leaves no row capturing the moves that follow.
    pressed_ = -1;
    // Copy, select all and the scroll keys arrive in keyPressEvent only while the list has the
    // focus.
    setFocus(Qt::MouseFocusReason);
    if (index >= 0) {
        const Entry& entry = entries_[size_t(index)];
        const QRect rect = rowRect(entry.key);
        // A press anywhere else drops the selection of the row that had it.
        takeSelection(rect.contains(position) && rowForKey(entry.key) ? entry.key : QString());
        // The index was found from y alone, so the rectangle still has to rule out a press beside
        // the column. A slot entry has no painted row and falls through to the base class.
        if (AIPaintedRow* row = rowForKey(entry.key); row && rect.contains(position)) {
            const AIPaintedRowResponse response = row->mousePress(position - rect.topLeft(), rect.width(), event->button());
            // An accepted press captures the mouse: until the release, moves go to this row even
            // when the pointer is over another one.
            if (response.accepted)
                pressed_ = index;
            handleResponse(index, response);
            if (response.accepted) {
                event->accept();
                return;
            }
        }
    } else {
        takeSelection({});
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void AIMessageListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The pair's first press went to the row already; the second one is the
    // row's double click (a word), never a second press on a button.
    const QPoint position = event->position().toPoint();
    const int index = indexAt(position.y() + verticalScrollBar()->value());
    if (index >= 0) {
        const Entry& entry = entries_[size_t(index)];
        const QRect rect = rowRect(entry.key);
        if (AIPaintedRow* row = rowForKey(entry.key); row && rect.contains(position)) {
            // The selection moves here before the row handles the click, so another row's
            // selection is cleared before this one selects its word.
            takeSelection(entry.key);
            const AIPaintedRowResponse response
                = row->mouseDoubleClick(position - rect.topLeft(), rect.width(), event->button());
            handleResponse(index, response);
            if (response.accepted) {
                // Captures the mouse as a press does, so a drag after the double click stays with
                // this row.
                pressed_ = index;
                event->accept();
                return;
            }
        }
    }
    // A double click that no row accepts is treated as an ordinary press.
    mousePressEvent(event);
}

void AIMessageListView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    // While a press is held its row stays the target; otherwise the row at the pointer's height is
    // looked up.
    const int target = pressed_ >= 0 ? pressed_ : indexAt(position.y() + verticalScrollBar()->value());
    int hovered = -1;
    if (target >= 0 && target < int(entries_.size())) {
        const Entry& entry = entries_[size_t(target)];
        const QRect rect = rowRect(entry.key);
        // The containment test is skipped during a press, so the row can receive positions outside
        // its own rectangle, negative ones included.
        if (AIPaintedRow* row = rowForKey(entry.key); row && (pressed_ >= 0 || rect.contains(position))) {
            hovered = target;
            hoverPosition_ = position - rect.topLeft();
            viewport()->setCursor(row->cursorAt(hoverPosition_, rect.width()));
            handleResponse(target, row->mouseMove(hoverPosition_, rect.width()));
        }
    }
    // A selection dragged past the top or bottom edge scrolls the list on.
    const auto* selecting = pressed_ >= 0 && pressed_ < int(entries_.size())
        ? dynamic_cast<const AIConversationMessageView*>(rowForKey(entries_[size_t(pressed_)].key))
        : nullptr;
    // Rows 0 to height - 1 are inside the viewport, so y equal to the height already counts as
    // past the bottom edge.
    if (selecting && selecting->isSelecting() && (position.y() < 0 || position.y() >= viewport()->height())) {
        // Kept for dragScrollStep, which goes on scrolling while the mouse itself is still and
        // sends no moves.
        dragPointer_ = position;
        if (!dragScroll_.isActive())
            dragScroll_.start();
    } else {
        dragScroll_.stop();
    }
    // Only the row that was left is repainted here; the row that was entered repaints when its own
    // mouseMove response asks for it.
    if (hovered != hovered_) {
        const int old = hovered_;
        hovered_ = hovered;
        if (old >= 0 && old < int(entries_.size())) {
            viewport()->update(rowRect(entries_[size_t(old)].key).adjusted(-sidePadding, 0, sidePadding, 0));
        }
        if (hovered < 0)
            viewport()->unsetCursor();
    }
    QAbstractScrollArea::mouseMoveEvent(event);
}

void AIMessageListView::dragScrollStep()
{
    // Looked up again at every step, because the entries can change between two steps while the
    // button is held.
    auto* row = pressed_ >= 0 && pressed_ < int(entries_.size())
        ? dynamic_cast<AIConversationMessageView*>(rowForKey(entries_[size_t(pressed_)].key))
        : nullptr;
    if (!row || !row->isSelecting()) {
        dragScroll_.stop();
        return;
    }
    // Faster the farther past the edge, as text views do.
    const int beyond = dragPointer_.y() < 0 ? dragPointer_.y() : dragPointer_.y() - viewport()->height() + 1;
    // Half the distance past the edge, limited to 60, plus 4 so that even one pixel moves the
    // list. At 10 above the top the step is -5 - 4 = -9; on the first pixel below the bottom it is
    // 0 + 4 = 4; from 120 below it stays at 64.
    const int step = std::clamp(beyond / 2, -60, 60) + (beyond < 0 ? -4 : 4);
    QScrollBar* bar = verticalScrollBar();
    const int before = bar->value();
    noteUserScroll();
    bar->setValue(before + step);
    // At the end of the scroll range nothing moved, so the selection needs no update. The timer
    // keeps running until the release or until the pointer comes back inside.
    if (bar->value() == before)
        return;
    // The rectangle is read after the scroll, since the row has moved in the viewport. The resting
    // pointer now lies over other text, and the synthetic move extends the selection to it.
    const Entry& entry = entries_[size_t(pressed_)];
    const QRect rect = rowRect(entry.key);
    handleResponse(pressed_, row->mouseMove(dragPointer_ - rect.topLeft(), rect.width()));
}

void AIMessageListView::mouseReleaseEvent(QMouseEvent* event)
{
    dragScroll_.stop();
    const int index = pressed_;
    // The capture ends before the row sees the release, whatever the row answers. The row gets the
    // release wherever the pointer is, so it can finish its press or drag.
    pressed_ = -1;
    if (index >= 0 && index < int(entries_.size())) {
        const Entry& entry = entries_[size_t(index)];
        const QRect rect = rowRect(entry.key);
        if (AIPaintedRow* row = rowForKey(entry.key)) {
            const QPoint position = event->position().toPoint() - rect.topLeft();
            handleResponse(index, row->mouseRelease(position, rect.width(), event->button()));
            event->accept();
            return;
        }
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void AIMessageListView::leaveEvent(QEvent* event)
{
    if (hovered_ >= 0 && hovered_ < int(entries_.size()))
        viewport()->update(rowRect(entries_[size_t(hovered_)].key).adjusted(-sidePadding, 0, sidePadding, 0));
    hovered_ = -1;
    QAbstractScrollArea::leaveEvent(event);
}

bool AIMessageListView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int index = indexAt(help->pos().y() + verticalScrollBar()->value());
        if (index >= 0) {
            const Entry& entry = entries_[size_t(index)];
            const QRect rect = rowRect(entry.key);
            if (AIPaintedRow* row = rowForKey(entry.key); row && rect.contains(help->pos())) {
                const QString tip = row->toolTipAt(help->pos() - rect.topLeft(), rect.width());
                if (!tip.isEmpty()) {
                    QToolTip::showText(help->globalPos(), tip, viewport());
                    return true;
                }
            }
        }
        // With no tip under the pointer, one still showing from another place is taken down.
        // Returning true keeps the base class from handling the event as well.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    // The pointer leaves the viewport, a child widget, so the event arrives here and is passed on
    // to clear the hover.
    if (event->type() == QEvent::Leave) {
        leaveEvent(event);
    }
    return QAbstractScrollArea::viewportEvent(event);
}

bool AIMessageListView::eventFilter(QObject* watched, QEvent* event)
{
    // A slot's widget sets its own height, so a change of its layout or visibility makes the
    // entry's stored height stale. The event is only observed and still reaches the widget.
    if ((watched == leading_ || watched == footer_)
        && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        const auto kind = watched == leading_ ? AIMessageListRow::Kind::leading : AIMessageListRow::Kind::footer;
        for (Entry& entry : entries_)
            if (entry.kind == kind) {
                entry.measured = false;
                entry.dirty = true;
            }
        // Scheduled rather than run at once, so the list is not laid out in the middle of the
        // widget's own event.
        scheduleRelayout();
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

void AIMessageListView::setUserScrolling(bool scrolling)
{
    // The signal goes out only on a real change, however often scrolling is noted.
    if (scrolling == userScrolling_)
        return;
    userScrolling_ = scrolling;
    Q_EMIT userScrollingChanged(scrolling);
}

void AIMessageListView::noteUserScroll()
{
    setUserScrolling(true);
    // Starting a running timer begins its interval anew, so each further wheel tick, key press or
    // drag step puts off its timeout.
    scrollEnd_.start();
}

void AIMessageListView::wheelEvent(QWheelEvent* event)
{
    const QPoint angle = event->angleDelta();
    const QPoint pixels = event->pixelDelta();
    // A tie between both axes counts as vertical. Shift makes any wheel movement sideways.
    const bool sideways = std::abs(angle.x()) > std::abs(angle.y()) || (event->modifiers() & Qt::ShiftModifier);
    const QPoint position = event->position().toPoint();
    {
        // The row under the pointer first (a tool record's receipt scrolls
        // inside itself); what it does not take scrolls the list.
        const int index = indexAt(position.y() + verticalScrollBar()->value());
        if (index >= 0 && index < int(entries_.size())) {
            const QRect rect = rowRect(entries_[size_t(index)].key);
            if (AIPaintedRow* row = rowForKey(entries_[size_t(index)].key); row && rect.contains(position)) {
                const AIPaintedRowResponse response = row->wheel(position - rect.topLeft(), rect.width(), angle);
                handleResponse(index, response);
                if (response.accepted) {
                    event->accept();
                    return;
                }
            }
        }
    }
    if (sideways) {
        // A wide code block or table under the pointer moves on its own.
        const int index = indexAt(position.y() + verticalScrollBar()->value());
        if (index >= 0) {
            const QRect rect = rowRect(entries_[size_t(index)].key);
            if (auto* message = dynamic_cast<AIConversationMessageView*>(rowForKey(entries_[size_t(index)].key))) {
                // Pixel deltas are preferred where the device supplies them; otherwise the angle
                // is divided by 3, so a notch of 120 becomes 40 and the block is asked to scroll
                // by -40. With no x part, as with Shift and a plain wheel, y is used.
                const int raw = !pixels.isNull() ? (pixels.x() != 0 ? pixels.x() : pixels.y())
                                                 : (angle.x() != 0 ? angle.x() : angle.y()) / 3;
                if (message->scrollHorizontally(position - rect.topLeft(), rect.width(), -raw))
                    viewport()->update(rect);
            }
        }
        // A sideways wheel is consumed even when no block moved, so it never scrolls the list
        // vertically.
        event->accept();
        return;
    }
    // The user's own scroll: the follow rules see positions while it lasts.
    noteUserScroll();
    QAbstractScrollArea::wheelEvent(event);
}

void AIMessageListView::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        const QString text = selectedText();
        if (!text.isEmpty() && hooks_.copyText)
            hooks_.copyText(text);
        // Accepted even without a selection; the copy hook is then not called.
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        // All the text of the row the user last pressed in.
        if (AIPaintedRow* row = selectionKey_.isEmpty() ? nullptr : rowForKey(selectionKey_); row && row->selectAll())
            viewport()->update(rowRect(selectionKey_).adjusted(-sidePadding, 0, sidePadding, 0));
        event->accept();
        return;
    }
    // Each scroll key notes the user's scroll before the bar moves, so the positions reported by
    // that move already count as the user's.
    QScrollBar* bar = verticalScrollBar();
    switch (event->key()) {
    case Qt::Key_PageUp:
        noteUserScroll();
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        return;
    case Qt::Key_PageDown:
        noteUserScroll();
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        return;
    case Qt::Key_Up:
        noteUserScroll();
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        return;
    case Qt::Key_Down:
        noteUserScroll();
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        return;
    case Qt::Key_Home:
        noteUserScroll();
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
        return;
    case Qt::Key_End:
        noteUserScroll();
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        return;
    default:
        break;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

} // namespace tw
