#pragma once

#include "rdp/RDPInputEvent.h"
#include "inventory/RDPDesktopSize.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <optional>

namespace tw {

// The pointer buttons an RDP session knows, with their pointer flags.
enum class RDPPointerButton { primary, secondary, middle };

quint16 rdpButtonFlag(RDPPointerButton button);

// The pointer-flags word of one wheel event: the rotation (|delta| × 120,
// 1 to 255) in the low byte, negative rotations as 256 − n with the
// negative flag, and the vertical or horizontal wheel flag. A vertical delta
// below 0 and a horizontal delta above 0 are negative.
quint16 rdpWheelFlags(bool horizontal, double delta);

// The PC set-1 scan code (0x100 added for extended keys) of a Linux key
// code (evdev; X11 key codes are evdev + 8), for the keys of the US layout
// the console maps: letters, digits, punctuation, Tab, Space, Return,
// Backspace, Escape, the modifiers (Super becomes the Windows key), Caps
// Lock, F1 to F12, the arrows, Home, End, Page Up, Page Down and Delete.
// None for every other key (the keypad, Insert, F13 and above, media keys),
// which the canvas leaves to the platform.
std::optional<quint16> rdpScancode(quint32 evdevKeyCode);

// Turns pointer positions, buttons and wheel turns over the canvas into RDP
// pointer events at desktop pixels. A point maps only inside the picture
// (its left and top edges inside, right and bottom outside).
class RDPInputMapper {
public:
    RDPInputMapper() = default;

    void setLayout(RDPDesktopSize remoteSize, QRectF contentRect);
    const RDPDesktopSize& remoteSize() const { return remoteSize_; }
    const QRectF& contentRect() const { return contentRect_; }
    const QPointF& remotePointer() const { return remotePointer_; }
    const QList<RDPPointerButton>& pressedButtons() const { return pressedButtons_; }

    std::optional<QPointF> remotePoint(QPointF viewPoint) const;
    QPointF clampToDesktop(QPointF point) const;

    QList<RDPInputEvent> pointerMoved(QPointF viewPoint);
    QList<RDPInputEvent> button(RDPPointerButton button, bool isPressed, std::optional<QPointF> viewPoint);
    QList<RDPInputEvent> releaseAllButtons();
    QList<RDPInputEvent> wheel(double deltaX, double deltaY) const;

private:
    RDPInputEvent mouseAtPointer(quint16 flags) const;

    RDPDesktopSize remoteSize_{1024, 768};
    QRectF contentRect_;
    QPointF remotePointer_{512, 384};
    QList<RDPPointerButton> pressedButtons_;
};

// The keys held down, in press order, each once.
class RDPPressedKeyTracker {
public:
    // Always one key-down (a repeat sends another).
    QList<RDPInputEvent> press(quint16 scanCode);
    // A key-up when the key is held, else nothing.
    QList<RDPInputEvent> release(quint16 scanCode);
    // Key-ups for every held key, last pressed first.
    QList<RDPInputEvent> releaseAll();
    const QList<quint16>& pressedOrder() const { return pressedOrder_; }

private:
    QList<quint16> pressedOrder_;
};

} // namespace tw
