/*
 * Turns user input into the bytes to send to the remote side. Backspace and typed text are built
 * directly, while other keys, paste markers, mouse and focus go through libvterm, whose bytes are
 * gathered in output_ and handed back by takeOutput(). Since output_ is shared by these encoders,
 * each one empties it before calling the library. An empty result means that there is nothing to
 * send.
 */
#include "terminal/TerminalScreen.h"

#include <QList>

#include <vterm.h>

#include <algorithm>
#include <optional>

// The keyboard, paste, mouse and focus reports the screen writes for the
// remote side, through libvterm's encoder.

namespace tw {

namespace {

VTermModifier toVTermModifier(int modifiers)
{
    // The flags are gathered in an int because combining enum values with | yields an int, which
    // is cast back at the end. Other modifier bits are ignored.
    int mod = VTERM_MOD_NONE;
    if (modifiers & TerminalModifier::shift)
        mod |= VTERM_MOD_SHIFT;
    if (modifiers & TerminalModifier::alt)
        mod |= VTERM_MOD_ALT;
    if (modifiers & TerminalModifier::control)
        mod |= VTERM_MOD_CTRL;
    return VTermModifier(mod);
}

std::optional<VTermKey> toVTermKey(TerminalKey key)
{
    switch (key) {
    case TerminalKey::enter: return VTERM_KEY_ENTER;
    case TerminalKey::tab: return VTERM_KEY_TAB;
    // encodeKey() handles backspace itself before it gets here.
    case TerminalKey::backspace: return std::nullopt;
    case TerminalKey::escape: return VTERM_KEY_ESCAPE;
    case TerminalKey::up: return VTERM_KEY_UP;
    case TerminalKey::down: return VTERM_KEY_DOWN;
    case TerminalKey::left: return VTERM_KEY_LEFT;
    case TerminalKey::right: return VTERM_KEY_RIGHT;
    case TerminalKey::insert: return VTERM_KEY_INS;
    case TerminalKey::deleteKey: return VTERM_KEY_DEL;
    case TerminalKey::home: return VTERM_KEY_HOME;
    case TerminalKey::end: return VTERM_KEY_END;
    case TerminalKey::pageUp: return VTERM_KEY_PAGEUP;
    case TerminalKey::pageDown: return VTERM_KEY_PAGEDOWN;
    case TerminalKey::keypadMultiply: return VTERM_KEY_KP_MULT;
    case TerminalKey::keypadPlus: return VTERM_KEY_KP_PLUS;
    case TerminalKey::keypadComma: return VTERM_KEY_KP_COMMA;
    case TerminalKey::keypadMinus: return VTERM_KEY_KP_MINUS;
    case TerminalKey::keypadPeriod: return VTERM_KEY_KP_PERIOD;
    case TerminalKey::keypadDivide: return VTERM_KEY_KP_DIVIDE;
    case TerminalKey::keypadEnter: return VTERM_KEY_KP_ENTER;
    case TerminalKey::keypadEqual: return VTERM_KEY_KP_EQUAL;
    default: break;
    }
    // Relies on f1 to f12 being consecutive: f5 gives 1 + 4 = 5, libvterm's function key 5. The
    // keypad digits below need the same order.
    if (key >= TerminalKey::f1 && key <= TerminalKey::f12)
        return VTermKey(VTERM_KEY_FUNCTION(1 + int(key) - int(TerminalKey::f1)));
    if (key >= TerminalKey::keypad0 && key <= TerminalKey::keypad9)
        return VTermKey(VTERM_KEY_KP_0 + (int(key) - int(TerminalKey::keypad0)));
    return std::nullopt;
}

// The control code that Control plus a character gives, as xterm sends it.
std::optional<char> controlCode(char32_t c)
{
    // Both cases give the same code: c and C become 3.
    if (c >= 'a' && c <= 'z')
        return char(c - 'a' + 1);
    if (c >= 'A' && c <= 'Z')
        return char(c - 'A' + 1);
    switch (c) {
    case '@': case ' ': case '2': return char(0x00);
    case '[': case '3': return char(0x1b);
    case '\\': case '4': return char(0x1c);
    case ']': case '5': return char(0x1d);
    case '^': case '6': case '~': return char(0x1e);
    case '_': case '7': case '/': return char(0x1f);
    case '8': case '?': return char(0x7f);
    // Without a code, encodeText() sends the character itself.
    default: return std::nullopt;
    }
}

} // namespace

// --- input encoding --------------------------------------------------------

QByteArray TerminalScreen::encodeKey(TerminalKey key, int modifiers, bool backspaceSendsDelete) const
{
    // The caller chooses between DEL and BS here, so libvterm is not asked. Alt puts an escape in
    // front; Shift and Control change nothing.
    if (key == TerminalKey::backspace) {
        QByteArray bytes;
        if (modifiers & TerminalModifier::alt)
            bytes.append('\x1b');
        bytes.append(backspaceSendsDelete ? '\x7f' : '\x08');
        return bytes;
    }
    const auto vtermKey = toVTermKey(key);
    if (!vtermKey)
        return {};
    // Emptied first so that the result holds this key's bytes alone.
    output_.clear();
    vterm_keyboard_key(vt_, *vtermKey, toVTermModifier(modifiers));
    return takeOutput();
}

QByteArray TerminalScreen::encodeText(const QString& text, int modifiers) const
{
    if (text.isEmpty())
        return {};
    QByteArray bytes;
    if (modifiers & TerminalModifier::alt)
        bytes.append('\x1b');
    // Counting code points rather than UTF-16 units lets a character outside the basic plane count
    // as one.
    const auto codePoints = text.toUcs4();
    // Control applies to a single character only; longer text goes out as UTF-8. With Alt and
    // Control, a becomes an escape followed by 0x01.
    if ((modifiers & TerminalModifier::control) && codePoints.size() == 1) {
        if (auto code = controlCode(char32_t(codePoints.front()))) {
            bytes.append(*code);
            return bytes;
        }
    }
    bytes.append(text.toUtf8());
    return bytes;
}

QByteArray TerminalScreen::encodePaste(const QString& text) const
{
    QString normalized = text;
    // The pairs must go first: replacing the line feeds alone would turn each CR LF into two
    // carriage returns.
    normalized.replace(QLatin1String("\r\n"), QLatin1String("\r"));
    normalized.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    // Pasted text cannot end the bracketed paste itself: what follows such a
    // marker would run as typed input instead of arriving as one paste.
    static const QString endMarker = QStringLiteral("\x1b[201~");
    // Repeated because removing one marker can join the text around it into another, as when a
    // whole marker sits between the two halves of a second one.
    while (normalized.contains(endMarker))
        normalized.remove(endMarker);
    output_.clear();
    // libvterm writes the markers only if the remote side has turned bracketed paste on; otherwise
    // the text goes out bare. It is appended between the two calls to land between the markers.
    vterm_keyboard_start_paste(vt_);
    output_.append(normalized.toUtf8());
    vterm_keyboard_end_paste(vt_);
    return takeOutput();
}

QByteArray TerminalScreen::encodeMouseMove(int row, int column, int modifiers) const
{
    if (mouseMode_ == TerminalMouseMode::off)
        return {};
    output_.clear();
    // Positions outside the screen are pulled to its edge: on 24 rows, row 30 becomes 23 and row
    // -3 becomes 0. libvterm writes a report only if the active mouse mode asks for this movement,
    // so the result can be empty.
    vterm_mouse_move(vt_, std::clamp(row, 0, rows_ - 1), std::clamp(column, 0, columns_ - 1),
                     toVTermModifier(modifiers));
    return takeOutput();
}

QByteArray TerminalScreen::encodeMouseButton(TerminalMouseButton button, bool pressed, int row, int column,
                                             int modifiers) const
{
    if (mouseMode_ == TerminalMouseMode::off)
        return {};
    int number = 0;
    switch (button) {
    case TerminalMouseButton::left: number = 1; break;
    case TerminalMouseButton::middle: number = 2; break;
    case TerminalMouseButton::right: number = 3; break;
    // libvterm takes the wheel directions as buttons 4 and 5.
    case TerminalMouseButton::wheelUp: number = 4; break;
    case TerminalMouseButton::wheelDown: number = 5; break;
    case TerminalMouseButton::none: return {};
    }
    output_.clear();
    const VTermModifier mod = toVTermModifier(modifiers);
    // vterm_mouse_button() takes no position and reports the last one set, so the pointer is moved
    // there first. That move can write a report of its own, which is then thrown away.
    vterm_mouse_move(vt_, std::clamp(row, 0, rows_ - 1), std::clamp(column, 0, columns_ - 1), mod);
    output_.clear(); // only the button report
    vterm_mouse_button(vt_, number, pressed, mod);
    return takeOutput();
}

QByteArray TerminalScreen::encodeFocus(bool focused) const
{
    // libvterm writes a focus report only when the remote side has asked for them, so this often
    // yields nothing.
    output_.clear();
    if (focused)
        vterm_state_focus_in(state_);
    else
        vterm_state_focus_out(state_);
    return takeOutput();
}

} // namespace tw
