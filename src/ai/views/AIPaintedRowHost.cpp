/*
 * Lends one painted row the services of a real widget. Pointer and wheel events become calls on
 * the row, and each response goes through apply, which measures again, repaints or starts the
 * frame timer as the row asked. The timer then steps the animation until the row reports its end.
 * The host owns the row, which may be null: it then measures 0 high and paints nothing.
 */
#include "ai/views/AIPaintedRowHost.h"

#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

namespace tw {

AIPaintedRowHost::AIPaintedRowHost(std::unique_ptr<AIPaintedRow> row, Wheel wheel, QWidget* parent)
    : QWidget(parent), row_(std::move(row)), wheel_(std::move(wheel))
{
    // Without tracking, moves arrive only while a button is held, and hover and cursor would not
    // follow the pointer.
    setMouseTracking(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    if (row_)
        setObjectName(row_->accessibleIdentifier());
    frames_.setInterval(16);
    connect(&frames_, &QTimer::timeout, this, [this] {
        if (!row_ || !row_->animationFrame(false))
            frames_.stop();
        // Runs after the last frame too: animationFrame may just have put the row in its final
        // state, which still has to be measured and painted.
        updateGeometry();
        update();
    });
}

AIPaintedRowHost::~AIPaintedRowHost() = default;

int AIPaintedRowHost::heightForWidth(int width) const
{
    return row_ ? row_->heightForWidth(width) : 0;
}

QSize AIPaintedRowHost::sizeHint() const
{
    const int w = width() > 0 ? width() : 480;
    return {w, heightForWidth(w)};
}

QSize AIPaintedRowHost::minimumSizeHint() const
{
    return {120, 0};
}

void AIPaintedRowHost::rowChanged()
{
    updateGeometry();
    update();
}

void AIPaintedRowHost::apply(const AIPaintedRowResponse& response)
{
    // The first frame is taken at once, not 16 ms later, and the timer starts only if the row
    // still runs after it. With reduced motion this one call takes the row to its end.
    if (response.animating && row_) {
        // Opening and closing move unless the desktop asks for no motion.
        if (DesktopAppearance::reduceMotionEnabled())
            row_->animationFrame(true);
        else if (row_->animationFrame(false))
            frames_.start();
    }
    if (response.relayout || response.animating)
        updateGeometry();
    if (response.repaint || response.relayout)
        update();
}

void AIPaintedRowHost::paintEvent(QPaintEvent*)
{
    if (!row_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    AIPaintedRowContext context;
    context.dark = colorSchemeOf(this) == ColorScheme::dark;
    context.reduceMotion = DesktopAppearance::reduceMotionEnabled();
    context.hovered = hovered_;
    context.hoverPosition = hoverPosition_;
    row_->paint(painter, QRect(0, 0, width(), heightForWidth(width())), context);
}

void AIPaintedRowHost::mousePressEvent(QMouseEvent* event)
{
    if (!row_)
        return;
    const AIPaintedRowResponse response = row_->mousePress(event->position().toPoint(), width(), event->button());
    event->setAccepted(response.accepted);
    apply(response);
}

void AIPaintedRowHost::mouseReleaseEvent(QMouseEvent* event)
{
    if (!row_)
        return;
    const AIPaintedRowResponse response = row_->mouseRelease(event->position().toPoint(), width(), event->button());
    event->setAccepted(response.accepted);
    apply(response);
}

void AIPaintedRowHost::mouseMoveEvent(QMouseEvent* event)
{
    if (!row_)
        return;
    const QPoint position = event->position().toPoint();
    hovered_ = true;
    // Compared before hoverPosition_ is overwritten. Paint receives the position, so a real move
    // repaints even when the response asks for nothing.
    const bool moved = hoverPosition_ != position;
    hoverPosition_ = position;
    const AIPaintedRowResponse response = row_->mouseMove(position, width());
    setCursor(row_->cursorAt(position, width()));
    apply(response);
    if (moved)
        update();
}

void AIPaintedRowHost::wheelEvent(QWheelEvent* event)
{
    if (!row_) {
        event->ignore();
        return;
    }
    // A handler given at construction replaces the row's own wheel: the row is not asked even when
    // the handler declines.
    const AIPaintedRowResponse response = wheel_ ? wheel_(event->position().toPoint(), width(), event->angleDelta())
                                                 : row_->wheel(event->position().toPoint(), width(), event->angleDelta());
    event->setAccepted(response.accepted);
    apply(response);
}

void AIPaintedRowHost::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

bool AIPaintedRowHost::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip && row_) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = row_->toolTipAt(help->pos(), width());
        // With no text the old tip is taken down and the event stays ignored, so Qt offers it to
        // the parent widget although this returns true.
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        return true;
    }
    return QWidget::event(event);
}

} // namespace tw
