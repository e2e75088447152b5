/*
 * Draws the presenter's picture into a letterboxed rectangle and turns local mouse, wheel and key
 * events into batches for the input handler. Presenter callbacks drive the output side: a new
 * frame refreshes the layout, and the changed desktop area becomes a view repaint. The same layout
 * feeds the pointer mapper, so drawing and clicking share one rectangle. Input passes through the
 * mapper or the key tracker before it is sent; both remember what is down, so that a loss of focus
 * can release it. The presenter is held as a plain pointer and must exist for as long as it is
 * attached.
 */
#include "rdp/views/RDPCanvasView.h"

#include "rdp/RDPFramePresenter.h"
#include "rdp/views/RDPImageTextureSurface.h"

#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QWheelEvent>

#include <cmath>

namespace tw {

namespace {

// Buttons such as back and forward give no value, and the press and release handlers hand those
// events to QWidget.
std::optional<RDPPointerButton> pointerButton(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton:
        return RDPPointerButton::primary;
    case Qt::RightButton:
        return RDPPointerButton::secondary;
    case Qt::MiddleButton:
        return RDPPointerButton::middle;
    default:
        return std::nullopt;
    }
}

// X11 key codes (what xcb and Wayland report as the native scan code) are the
// Linux evdev codes + 8.
constexpr quint32 x11KeyCodeOffset = 8;

} // namespace

RDPCanvasView::RDPCanvasView(RDPFramePresenter* presenter, InputHandler onInput, QWidget* parent)
    : QWidget(parent), onInput_(std::move(onInput))
{
    // The paint handler fills the exposed area itself, so Qt need not clear it first; a paint path
    // that left pixels out would show stale content.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    // Without tracking, moves would arrive only while a button is down, and the remote pointer
    // would not follow a hover.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(false);
    setPresenter(presenter);
}

RDPCanvasView::~RDPCanvasView()
{
    // The presenter's callbacks capture this view, so they are cleared before it goes; the
    // presenter must still exist here.
    detach();
}

void RDPCanvasView::setPresenter(RDPFramePresenter* presenter)
{
    // Setting the same presenter again changes nothing, so held keys stay down. Otherwise
    // detaching comes first, while the old pointer is still set and its callbacks can be cleared.
    if (presenter == presenter_)
        return;
    detach();
    presenter_ = presenter;
    attach();
    update();
}

void RDPCanvasView::attach()
{
    if (!presenter_)
        return;
    presenter_->onFrameAvailable = [this] { frameAvailable(); };
    presenter_->onCursorAvailable = [this] { updateCursor(); };
    // The presenter may already hold a picture and a cursor, so both are taken over now rather
    // than at the next callback.
    refreshLayout();
    updateCursor();
}

void RDPCanvasView::detach()
{
    releaseEverything();
    if (presenter_) {
        presenter_->onFrameAvailable = nullptr;
        presenter_->onCursorAvailable = nullptr;
    }
    presenter_ = nullptr;
}

void RDPCanvasView::refreshLayout()
{
    if (!presenter_)
        return;
    // When the presenter has no layout to offer, the last mapping and rectangle stay in use.
    if (const auto layout = presenter_->layout(QSizeF(size()), devicePixelRatioF())) {
        mapper_.setLayout(layout->remoteSize, layout->contentRect);
        contentRect_ = layout->contentRect;
    }
}

void RDPCanvasView::frameAvailable()
{
    // A picture that moved or changed size needs the whole view repainted, bars included;
    // otherwise the damaged area is enough.
    const QRectF before = contentRect_;
    refreshLayout();
    const QRect damage = presenter_->takeDamage();
    if (contentRect_ != before || !presenter_->desktopSize()) {
        update();
        return;
    }
    // Desktop pixels to view points, widened by a point so smoothing at the
    // edges of the damaged area is redrawn too.
    const auto desktop = *presenter_->desktopSize();
    // With a 1920 × 1080 desktop shown at 960 × 540 from (0, 30), both factors are 0.5: damage at
    // (100, 200) sized 50 × 20 becomes (50, 130) sized 25 × 10, and the repaint covers (49, 129)
    // sized 27 × 12.
    const double sx = contentRect_.width() / double(desktop.width);
    const double sy = contentRect_.height() / double(desktop.height);
    const QRectF area(contentRect_.x() + damage.x() * sx, contentRect_.y() + damage.y() * sy, damage.width() * sx,
                      damage.height() * sy);
    update(area.toAlignedRect().adjusted(-1, -1, 1, 1));
}

void RDPCanvasView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRect exposed = event->rect();
    painter.fillRect(exposed, Qt::black);
    const auto* surface = presenter_ ? dynamic_cast<const RDPImageTextureSurface*>(presenter_->surface()) : nullptr;
    if (!surface || !presenter_->desktopSize() || contentRect_.isEmpty())
        return;
    const QRectF target = contentRect_ & QRectF(exposed);
    if (target.isEmpty())
        return;
    const QImage& image = surface->image();
    // The inverse of the damage mapping: an image 1920 wide shown in 960 points gives 2, so an
    // exposed strip 10 points wide, 100 points into the picture, reads 20 pixels from pixel 200.
    const double sx = double(image.width()) / contentRect_.width();
    const double sy = double(image.height()) / contentRect_.height();
    const QRectF source((target.x() - contentRect_.x()) * sx, (target.y() - contentRect_.y()) * sy, target.width() * sx,
                        target.height() * sy);
    // Smoothing is off when one image pixel covers one device pixel: 960 points at a ratio of 2
    // match an image 1920 wide.
    painter.setRenderHint(QPainter::SmoothPixmapTransform,
                          !qFuzzyCompare(contentRect_.width() * devicePixelRatioF(), double(image.width())));
    painter.drawImage(target, image, source);
}

void RDPCanvasView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    refreshLayout();
}

void RDPCanvasView::updateCursor()
{
    const auto& cursor = presenter_ ? presenter_->cursor() : std::nullopt;
    // The limits bound the image to 512 × 512 × 4 = 1048576 bytes, and the pixel data must be long
    // enough for its stated size. A cursor that fails a check gives the default pointer.
    if (cursor && cursor->width > 0 && cursor->height > 0 && cursor->width <= 512 && cursor->height <= 512
        && cursor->pixels.size() >= cursor->width * cursor->height * 4) {
        // Blue, green, red, alpha in memory with premultiplied alpha.
        const QImage image(reinterpret_cast<const uchar*>(cursor->pixels.constData()), int(cursor->width),
                           int(cursor->height), int(cursor->width * 4), QImage::Format_ARGB32_Premultiplied);
        // The image above borrows the cursor's bytes; the copy has its own, so the pixmap does not
        // depend on them.
        QPixmap pixmap = QPixmap::fromImage(image.copy());
        setCursor(QCursor(pixmap, int(cursor->hotspotX), int(cursor->hotspotY)));
        return;
    }
    unsetCursor();
}

void RDPCanvasView::send(const QList<RDPInputEvent>& events)
{
    if (!events.isEmpty() && onInput_)
        onInput_(events);
}

void RDPCanvasView::releaseEverything()
{
    auto events = keys_.releaseAll();
    events.append(mapper_.releaseAllButtons());
    send(events);
}

void RDPCanvasView::mouseMoveEvent(QMouseEvent* event)
{
    send(mapper_.pointerMoved(event->position()));
}

void RDPCanvasView::mousePressEvent(QMouseEvent* event)
{
    const auto button = pointerButton(event->button());
    if (!button) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Focus is taken first, so that keys typed after the click arrive here.
    setFocus(Qt::MouseFocusReason);
    send(mapper_.button(*button, true, event->position()));
}

void RDPCanvasView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The remote side sees two presses and makes its own double click.
    mousePressEvent(event);
}

void RDPCanvasView::mouseReleaseEvent(QMouseEvent* event)
{
    const auto button = pointerButton(event->button());
    if (!button) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    send(mapper_.button(*button, false, event->position()));
}

void RDPCanvasView::wheelEvent(QWheelEvent* event)
{
    // One notch is 120 eighths of a degree, one line of the wheel flags.
    const QPoint angle = event->angleDelta();
    send(mapper_.wheel(angle.x() / 120.0, angle.y() / 120.0));
    event->accept();
}

std::optional<quint16> RDPCanvasView::scancode(const QKeyEvent* event) const
{
    const quint32 native = event->nativeScanCode();
    // Codes below 8 would wrap around in the unsigned subtraction, and 8 itself would give the
    // reserved code 0. Code 38 gives 30, which the table then looks up.
    if (native <= x11KeyCodeOffset)
        return std::nullopt;
    return rdpScancode(native - x11KeyCodeOffset);
}

void RDPCanvasView::keyPressEvent(QKeyEvent* event)
{
    const auto code = scancode(event);
    if (!code) {
        QWidget::keyPressEvent(event);
        return;
    }
    send(keys_.press(*code));
}

void RDPCanvasView::keyReleaseEvent(QKeyEvent* event)
{
    const auto code = scancode(event);
    if (!code) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    // X11 reports an auto-repeat as release and press pairs: only the final
    // release lets the key go.
    if (event->isAutoRepeat())
        return;
    send(keys_.release(*code));
}

bool RDPCanvasView::event(QEvent* event)
{
    // Mapped keys belong to the remote desktop, not to the window's shortcuts.
    if (event->type() == QEvent::ShortcutOverride && scancode(static_cast<QKeyEvent*>(event))) {
        // Accepting the override makes Qt deliver the key as an ordinary press instead of
        // triggering a shortcut.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

bool RDPCanvasView::focusNextPrevChild(bool)
{
    return false; // Tab goes to the remote desktop
}

void RDPCanvasView::focusOutEvent(QFocusEvent* event)
{
    // From here on key releases go to another widget, so whatever is held would stay down on the
    // remote side.
    releaseEverything();
    QWidget::focusOutEvent(event);
}

void RDPCanvasView::hideEvent(QHideEvent* event)
{
    releaseEverything();
    QWidget::hideEvent(event);
}

void RDPCanvasView::changeEvent(QEvent* event)
{
    // This event comes on activation as well as deactivation; only the latter releases input.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow())
        releaseEverything();
    QWidget::changeEvent(event);
}

} // namespace tw
