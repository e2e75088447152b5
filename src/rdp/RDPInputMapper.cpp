/*
 * Turns canvas positions, button changes, wheel turns and key codes into lists of RDP input
 * events. The mapper keeps the last desktop pixel the pointer reached, and button and wheel events
 * are stamped with that pixel, so the layout has to be set before positions can map. It also
 * remembers held buttons in press order, as the key tracker does for keys, so that everything
 * still down can be released in reverse. An empty list means there is nothing to send.
 */
#include "rdp/RDPInputMapper.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tw {

quint16 rdpButtonFlag(RDPPointerButton button)
{
    switch (button) {
    case RDPPointerButton::primary:
        return RDPInputEvent::pointerButton1;
    case RDPPointerButton::secondary:
        return RDPInputEvent::pointerButton2;
    case RDPPointerButton::middle:
        return RDPInputEvent::pointerButton3;
    }
    // Reached only by a value outside the enum; 0 adds no button bit to the flags word.
    return 0;
}

// A vertical delta of -1 gives n = 120 and is negative: 256 - 120 = 0x88, and with 0x0200 and
// 0x0100 the word is 0x0388. A horizontal delta of 0.5 gives n = 60, also negative: 0xC4 with
// 0x0400 and 0x0100, so 0x05C4.
quint16 rdpWheelFlags(bool horizontal, double delta)
{
    const double rounded = std::round(std::abs(delta) * 120); // halves away from zero
    // Infinity and NaN are replaced before the conversion to int, which is undefined for them. The
    // lower bound of 1 keeps a very small turn from vanishing.
    const int n = int(std::clamp(std::isfinite(rounded) ? rounded : 255.0, 1.0, 255.0));
    const bool negative = horizontal ? delta > 0 : delta < 0;
    // As n is 1 to 255, 256 - n is also 1 to 255: the rotation stays in the low byte and can't
    // spill into the negative flag at 0x0100.
    quint16 flags = quint16(negative ? 256 - n : n);
    flags |= horizontal ? RDPInputEvent::pointerHorizontalWheel : RDPInputEvent::pointerWheel;
    if (negative)
        flags |= RDPInputEvent::pointerWheelNegative;
    return flags;
}

namespace {

// evdev key code → set-1 scan code (0 = not mapped).
constexpr std::array<quint16, 128> scancodeTable = [] {
    // Value-initialised to 0, so each code not assigned below, such as 55, counts as not mapped.
    std::array<quint16, 128> table{};
    // Escape, the digit row, Backspace, Tab, the letter rows, Return, the
    // left Control, Shift keys and Alt, Space and Caps Lock sit at their
    // set-1 codes; evdev numbers them the same way.
    for (quint16 code = 1; code <= 54; ++code)
        table[code] = code;
    table[56] = 0x38;                    // left Alt
    table[57] = 0x39;                    // Space
    table[58] = 0x3A;                    // Caps Lock
    for (quint16 code = 59; code <= 68; ++code)
        table[code] = code;              // F1 to F10
    table[87] = 0x57;                    // F11
    table[88] = 0x58;                    // F12
    // From here on the codes carry the extended flag: 0x11D is 0x100 + 0x1D, the left Control's
    // code with the flag that tells the right key apart.
    table[97] = 0x11D;                   // right Control
    table[100] = 0x138;                  // right Alt
    table[102] = 0x147;                  // Home
    table[103] = 0x148;                  // Up
    table[104] = 0x149;                  // Page Up
    table[105] = 0x14B;                  // Left
    table[106] = 0x14D;                  // Right
    table[107] = 0x14F;                  // End
    table[108] = 0x150;                  // Down
    table[109] = 0x151;                  // Page Down
    table[111] = 0x153;                  // Delete
    table[125] = 0x15B;                  // left Super: the Windows key
    table[126] = 0x15C;                  // right Super
    return table;
}();

} // namespace

std::optional<quint16> rdpScancode(quint32 evdevKeyCode)
{
    // The range test must come first, as it guards the table access beside it.
    if (evdevKeyCode >= scancodeTable.size() || scancodeTable[evdevKeyCode] == 0)
        return std::nullopt;
    return scancodeTable[evdevKeyCode];
}

void RDPInputMapper::setLayout(RDPDesktopSize remoteSize, QRectF contentRect)
{
    remoteSize_ = remoteSize;
    contentRect_ = contentRect;
    // The remembered pixel may lie outside a smaller desktop. A pointer at (1000, 700) becomes
    // (799, 599) when the size changes to 800 × 600, so a later click without a move still lands
    // on the desktop.
    remotePointer_ = clampToDesktop(remotePointer_);
}

std::optional<QPointF> RDPInputMapper::remotePoint(QPointF p) const
{
    const QRectF& r = contentRect_;
    // An empty picture, as before the first layout, maps nothing; this also keeps the divisions
    // below from dividing by zero.
    if (r.width() <= 0 || r.height() <= 0)
        return std::nullopt;
    if (p.x() < r.left() || p.y() < r.top() || p.x() >= r.left() + r.width() || p.y() >= r.top() + r.height())
        return std::nullopt;
    // With the picture at left 100 and 800 wide, and a desktop 1600 wide, x = 500 gives 400 / 800
    // * 1600 = pixel 800.
    const double x = std::floor((p.x() - r.left()) / r.width() * double(remoteSize_.width));
    const double y = std::floor(double(remoteSize_.height) * ((p.y() - r.top()) / r.height()));
    // The clamp catches a product that floating-point rounding lifts to the full width or height,
    // one past the last pixel.
    return clampToDesktop({x, y});
}

QPointF RDPInputMapper::clampToDesktop(QPointF point) const
{
    const auto clamp = [](double v, qint64 size) {
        // A desktop without pixels has no last pixel, and size - 1 would be negative, so the
        // coordinate becomes 0.
        if (size < 1)
            return 0.0;
        return std::min(std::max(v, 0.0), double(size - 1));
    };
    return {clamp(point.x(), remoteSize_.width), clamp(point.y(), remoteSize_.height)};
}

RDPInputEvent RDPInputMapper::mouseAtPointer(quint16 flags) const
{
    const auto coordinate = [](double v) {
        // Clamped before the cast, since converting a double outside the range of quint16 is
        // undefined.
        return quint16(std::clamp(v, 0.0, double(std::numeric_limits<quint16>::max())));
    };
    return RDPInputEvent::mouse(coordinate(remotePointer_.x()), coordinate(remotePointer_.y()), flags);
}

QList<RDPInputEvent> RDPInputMapper::pointerMoved(QPointF viewPoint)
{
    const auto mapped = remotePoint(viewPoint);
    // Outside the picture the remembered pixel stays as it was, and later button or wheel events
    // still use it.
    if (!mapped)
        return {};
    remotePointer_ = *mapped;
    return {mouseAtPointer(RDPInputEvent::pointerMove)};
}

QList<RDPInputEvent> RDPInputMapper::button(RDPPointerButton button, bool isPressed, std::optional<QPointF> viewPoint)
{
    const bool held = pressedButtons_.contains(button);
    // A second press of a held button, or a release of one that isn't held, sends nothing, which
    // keeps each button in the list at most once.
    if (isPressed == held)
        return {};
    QList<RDPInputEvent> events;
    if (viewPoint) {
        events = pointerMoved(*viewPoint);
        // Only a press is given up here. A release outside the picture goes on and is sent at the
        // last mapped pixel, so a drag that ends outside doesn't leave the button down on the
        // remote side.
        if (events.isEmpty() && isPressed)
            return {}; // a press outside the picture is not recorded
    }
    quint16 flags = rdpButtonFlag(button);
    if (isPressed) {
        pressedButtons_.append(button);
        flags |= RDPInputEvent::pointerDown;
    } else {
        pressedButtons_.removeAll(button);
    }
    events.append(mouseAtPointer(flags));
    return events;
}

QList<RDPInputEvent> RDPInputMapper::releaseAllButtons()
{
    QList<RDPInputEvent> events;
    for (auto it = pressedButtons_.crbegin(); it != pressedButtons_.crend(); ++it)
        events.append(mouseAtPointer(rdpButtonFlag(*it)));
    pressedButtons_.clear();
    return events;
}

QList<RDPInputEvent> RDPInputMapper::wheel(double deltaX, double deltaY) const
{
    // An axis that didn't turn has to be skipped here, because rdpWheelFlags would raise its 0 to
    // a rotation of 1.
    constexpr double epsilon = std::numeric_limits<double>::epsilon();
    QList<RDPInputEvent> events;
    if (std::abs(deltaY) > epsilon)
        events.append(mouseAtPointer(rdpWheelFlags(false, deltaY)));
    if (std::abs(deltaX) > epsilon)
        events.append(mouseAtPointer(rdpWheelFlags(true, deltaX)));
    return events;
}

QList<RDPInputEvent> RDPPressedKeyTracker::press(quint16 scanCode)
{
    // A repeated press keeps the key's first place in the order, so one release is enough to
    // forget it.
    if (!pressedOrder_.contains(scanCode))
        pressedOrder_.append(scanCode);
    return {RDPInputEvent::key(scanCode, true)};
}

QList<RDPInputEvent> RDPPressedKeyTracker::release(quint16 scanCode)
{
    if (!pressedOrder_.removeOne(scanCode))
        return {};
    return {RDPInputEvent::key(scanCode, false)};
}

QList<RDPInputEvent> RDPPressedKeyTracker::releaseAll()
{
    QList<RDPInputEvent> events;
    for (auto it = pressedOrder_.crbegin(); it != pressedOrder_.crend(); ++it)
        events.append(RDPInputEvent::key(*it, false));
    pressedOrder_.clear();
    return events;
}

} // namespace tw
