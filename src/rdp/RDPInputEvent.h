#pragma once

#include <QtGlobal>
#include <variant>

namespace tw {

// One input event for the RDP engine.
struct RDPInputEvent {
    // A PC set-1 scan code; extended keys carry 0x100.
    struct Key {
        quint16 scanCode = 0;
        bool isPressed = false;
        friend bool operator==(const Key&, const Key&) = default;
    };
    // A UTF-16 code unit typed as a Unicode keyboard event.
    struct Unicode {
        quint16 codeUnit = 0;
        bool isPressed = false;
        friend bool operator==(const Unicode&, const Unicode&) = default;
    };
    // A pointer event at a desktop pixel; buttons is the RDP pointer-flags word.
    struct Mouse {
        quint16 x = 0;
        quint16 y = 0;
        quint16 buttons = 0;
        friend bool operator==(const Mouse&, const Mouse&) = default;
    };
    // Made by no producer; the session forwards nothing for it (scrolling
    // travels as Mouse events with wheel flags).
    struct Wheel {
        qint16 deltaX = 0;
        qint16 deltaY = 0;
        friend bool operator==(const Wheel&, const Wheel&) = default;
    };

    // The RDP pointer flags of Mouse::buttons.
    static constexpr quint16 pointerMove = 0x0800;
    static constexpr quint16 pointerButton1 = 0x1000;
    static constexpr quint16 pointerButton2 = 0x2000;
    static constexpr quint16 pointerButton3 = 0x4000;
    static constexpr quint16 pointerDown = 0x8000;
    static constexpr quint16 pointerWheel = 0x0200;
    static constexpr quint16 pointerHorizontalWheel = 0x0400;
    static constexpr quint16 pointerWheelNegative = 0x0100;
    static constexpr quint16 extendedKey = 0x100;

    std::variant<Key, Unicode, Mouse, Wheel> value;

    static RDPInputEvent key(quint16 scanCode, bool isPressed) { return {Key{scanCode, isPressed}}; }
    static RDPInputEvent unicode(quint16 codeUnit, bool isPressed) { return {Unicode{codeUnit, isPressed}}; }
    static RDPInputEvent mouse(quint16 x, quint16 y, quint16 buttons) { return {Mouse{x, y, buttons}}; }
    static RDPInputEvent wheel(qint16 deltaX, qint16 deltaY) { return {Wheel{deltaX, deltaY}}; }

    friend bool operator==(const RDPInputEvent&, const RDPInputEvent&) = default;
};

} // namespace tw
