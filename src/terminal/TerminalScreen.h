#pragma once

// The terminal engine without a display: libvterm parses the stream and
// interprets it (its state layer: cursor, modes, pen, scroll regions, replies);
// this class keeps the screen cells itself, runs the byte scanner ahead of
// libvterm, keeps the scroll-back compactly, tracks damage, hyperlinks and
// prompt marks, extracts text for selections, searches, and encodes keys,
// pastes and mouse events for the remote side. The terminal widget draws from
// it.
//
// Lines are addressed by absolute numbers that stay stable while output
// scrolls: the oldest kept scroll-back line is firstLine(), the top screen row
// is screenTopLine(), the bottom row is endLine() - 1. While the alternate
// screen is active its rows take the screen's line numbers.

#include "terminal/TerminalStreamScanner.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

struct VTerm;
struct VTermState;

namespace tw {

// A cell colour as the stream set it, so that a theme change recolours old
// output too: default, an index into the 256-colour palette, or direct RGB.
// Bits 24-25 hold the kind, bits 0-23 the index or the RGB value.
namespace TerminalColor {
constexpr std::uint32_t kindMask = 0x3u << 24;
constexpr std::uint32_t defaultColor = 0;
constexpr std::uint32_t indexedKind = 0x1u << 24;
constexpr std::uint32_t rgbKind = 0x2u << 24;
constexpr std::uint32_t indexed(int index) { return indexedKind | std::uint32_t(index & 0xff); }
constexpr std::uint32_t rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return rgbKind | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b;
}
} // namespace TerminalColor

// Colours handed to the screen and resolved by it: 0xAARRGGBB.
using TerminalArgb = std::uint32_t;
constexpr TerminalArgb terminalArgb(int r, int g, int b)
{
    return 0xff000000u | (std::uint32_t(r & 0xff) << 16) | (std::uint32_t(g & 0xff) << 8) | std::uint32_t(b & 0xff);
}

namespace TerminalAttribute {
constexpr std::uint16_t bold = 1 << 0;
constexpr std::uint16_t italic = 1 << 1;
constexpr std::uint16_t blink = 1 << 2;
constexpr std::uint16_t reverse = 1 << 3;
constexpr std::uint16_t strike = 1 << 4;
constexpr std::uint16_t underlineShift = 5; // 2 bits: 0 none, 1 single, 2 double, 3 curly
constexpr std::uint16_t underlineMask = 0x3 << underlineShift;
// SGR 8: the text is there (copied, searched) but not drawn.
constexpr std::uint16_t conceal = 1 << 7;
} // namespace TerminalAttribute

struct TerminalCell {
    static constexpr int maximumCharacters = 6;
    std::array<char32_t, maximumCharacters> characters{};
    std::uint8_t characterCount = 0; // 0: blank
    // 2: the left half of a wide character; 0: its right half; 1 otherwise.
    std::uint8_t width = 1;
    std::uint16_t attributes = 0;
    std::uint32_t foreground = TerminalColor::defaultColor;
    std::uint32_t background = TerminalColor::defaultColor;
    std::uint32_t link = 0; // hyperlink number, 0 for none

    bool isBlank() const { return characterCount == 0 || (characterCount == 1 && characters[0] == U' '); }
    int underline() const { return (attributes & TerminalAttribute::underlineMask) >> TerminalAttribute::underlineShift; }
};

struct TerminalPoint {
    qint64 line = 0;
    int column = 0;
    friend bool operator==(const TerminalPoint&, const TerminalPoint&) = default;
    friend auto operator<=>(const TerminalPoint&, const TerminalPoint&) = default;
};

// A range of text: from start up to end, end not included.
struct TerminalRange {
    TerminalPoint start;
    TerminalPoint end;
    friend bool operator==(const TerminalRange&, const TerminalRange&) = default;
};

struct TerminalCursor {
    qint64 line = 0;
    int column = 0;
    bool visible = true;
    bool blinking = true;
    enum class Shape { block, underline, bar } shape = Shape::block;
};

// What changed since the last takeDamage(): screen rows (relative to the
// top screen row) and how many lines were pushed into the scroll-back.
struct TerminalDamage {
    bool everything = false;
    std::vector<bool> rows;
    qint64 linesScrolledIntoHistory = 0;
    bool cursorMoved = false;
    bool any() const;
};

enum class TerminalMouseMode { off, click, drag, move };

enum class TerminalKey {
    enter, tab, backspace, escape, up, down, left, right, insert, deleteKey, home, end,
    pageUp, pageDown,
    f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
    keypad0, keypad1, keypad2, keypad3, keypad4, keypad5, keypad6, keypad7, keypad8, keypad9,
    keypadMultiply, keypadPlus, keypadComma, keypadMinus, keypadPeriod, keypadDivide,
    keypadEnter, keypadEqual,
};

namespace TerminalModifier {
constexpr int none = 0;
constexpr int shift = 1;
constexpr int alt = 2;
constexpr int control = 4;
} // namespace TerminalModifier

enum class TerminalMouseButton { none, left, middle, right, wheelUp, wheelDown };

class TerminalScreen : private TerminalStreamScanner::Sink {
public:
    static constexpr int defaultScrollbackLimit = 20000;

    explicit TerminalScreen(int rows = 24, int columns = 80, int scrollbackLimit = defaultScrollbackLimit);
    ~TerminalScreen() override;
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

    // --- stream -----------------------------------------------------------
    void feed(const char* data, std::size_t length);
    void feed(const QByteArray& bytes) { feed(bytes.constData(), std::size_t(bytes.size())); }

    // What the remote side asked for; each handler may be left empty.
    std::function<void(const QString&)> onTitle;
    std::function<void(const std::optional<QString>&)> onWorkingDirectory;
    std::function<void()> onBell;
    std::function<void(const QByteArray&)> onClipboardWrite;
    // Answers of the engine to the remote side's queries (device attributes,
    // cursor position, ...): to be sent to the remote side.
    std::function<void(const QByteArray&)> onReply;

    // --- size -------------------------------------------------------------
    int rows() const { return rows_; }
    int columns() const { return columns_; }
    void resize(int rows, int columns);
    int scrollbackLimit() const { return scrollbackLimit_; }

    // --- content ----------------------------------------------------------
    qint64 firstLine() const { return droppedLines_; }
    qint64 scrollbackCount() const { return qint64(historyCount_); }
    qint64 screenTopLine() const { return droppedLines_ + qint64(historyCount_); }
    qint64 endLine() const { return screenTopLine() + rows_; }
    bool containsLine(qint64 line) const { return line >= firstLine() && line < endLine(); }

    // The cells of a line, always columns() of them (a history line written
    // at another width is cut or padded with blanks).
    void readLine(qint64 line, std::vector<TerminalCell>& cells) const;
    // The text of a line without trailing blanks.
    QString lineText(qint64 line) const;
    // Whether the line ran on into the next one (its last cell is used).
    bool lineWraps(qint64 line) const;

    // The whole active buffer as text: history and screen, or the alternate
    // screen alone while it is active; trailing blanks and trailing empty
    // lines removed.
    QString bufferText() const;
    // The same buffer as output that draws it again in another screen: its
    // text with the colours and attributes of the cells, wrapped lines running
    // on (so that they wrap anew at another width), written up to the
    // cursor. Links and modes are not carried.
    QByteArray styledBufferBytes() const;

    // Clears the screen and the history locally, as a clear-screen command.
    void clearScreenAndHistory();
    void clearHistory();

    // The cursor, always on the screen (its column in 0..columns() - 1).
    TerminalCursor cursor() const;
    QString title() const { return title_; }

    // --- modes ------------------------------------------------------------
    TerminalMouseMode mouseMode() const { return mouseMode_; }
    bool mouseReportingActive() const { return mouseMode_ != TerminalMouseMode::off; }
    bool synchronizedOutputActive() const { return synchronizedOutput_; }
    bool alternateScreenActive() const { return alternateScreen_; }
    bool reverseVideo() const { return reverseVideo_; }
    // The start line of the current shell prompt (OSC 133;A), while it is
    // still in the buffer.
    std::optional<qint64> promptStartLine() const;

    // --- damage -----------------------------------------------------------
    TerminalDamage takeDamage();

    // --- colours ----------------------------------------------------------
    void setDefaultColors(TerminalArgb foreground, TerminalArgb background);
    // Entries 0-15; the rest of the 256 colours are the standard cube and grey ramp.
    void setPalette(const std::array<TerminalArgb, 16>& palette);
    TerminalArgb resolveColor(std::uint32_t color, bool foreground) const;
    TerminalArgb defaultForeground() const { return defaultForeground_; }
    TerminalArgb defaultBackground() const { return defaultBackground_; }

    // --- links ------------------------------------------------------------
    // The hyperlink (OSC 8) under a cell, when it is still shown there.
    std::optional<QString> hyperlinkAt(TerminalPoint point) const;
    // The link under a cell: a hyperlink, else an http(s) address written in
    // the line's text.
    std::optional<QString> linkAt(TerminalPoint point) const;
    std::optional<QString> hyperlinkURI(std::uint32_t link) const;

    // --- selection and search --------------------------------------------
    QString text(const TerminalRange& range, bool rectangular = false) const;
    TerminalRange wordAt(TerminalPoint point) const;
    TerminalRange lineAt(TerminalPoint point) const;
    // The next match of needle after (or before) from, wrapping around the
    // buffer once; none when there is none.
    std::optional<TerminalRange> find(const QString& needle, TerminalPoint from, bool backwards,
                                      bool caseSensitive = false) const;
    std::vector<TerminalRange> findAll(const QString& needle, bool caseSensitive = false,
                                       std::size_t limit = 10000) const;

    // --- input encoding ---------------------------------------------------
    // backspaceSendsDelete: DEL (0x7F) for Backspace, else Control-H (0x08).
    QByteArray encodeKey(TerminalKey key, int modifiers, bool backspaceSendsDelete) const;
    // Typed text with its modifiers: Control maps letters and the usual
    // symbols to control codes, Alt (Meta) prefixes ESC.
    QByteArray encodeText(const QString& text, int modifiers) const;
    // Pasted text: line breaks become carriage returns, wrapped in the
    // bracketed-paste markers when the remote program asked for them; an end
    // marker inside the text is taken out.
    QByteArray encodePaste(const QString& text) const;
    // A mouse event at a screen cell (row relative to the top screen row);
    // empty unless the remote program asked for mouse reports.
    QByteArray encodeMouseMove(int row, int column, int modifiers) const;
    QByteArray encodeMouseButton(TerminalMouseButton button, bool pressed, int row, int column,
                                 int modifiers) const;
    QByteArray encodeFocus(bool focused) const;

    // Heap bytes held by the history (for tests and diagnostics).
    std::size_t historyMemoryBytes() const;

private:
    // A cell of the visible screen.
    struct ScreenCell {
        char32_t character = 0; // 0: blank; continuationCharacter: right half of a wide one
        std::uint32_t foreground = TerminalColor::defaultColor;
        std::uint32_t background = TerminalColor::defaultColor;
        std::uint32_t link = 0;
        std::uint16_t attributes = 0;
        std::uint8_t width = 1;
        std::uint8_t flags = 0; // protectedFlag, combiningFlag
    };
    static constexpr char32_t continuationCharacter = 0xffffffffu;
    static constexpr std::uint8_t protectedFlag = 1;
    static constexpr std::uint8_t combiningFlag = 2; // more code points in the row's combining list

    struct ScreenRow {
        std::vector<ScreenCell> cells;
        // The code points after the first of cells with combiningFlag.
        std::vector<std::pair<std::uint16_t, std::u32string>> combining;
        void clear(int columns, const ScreenCell& blank);
        const std::u32string* marks(int column) const;
        void setMarks(int column, std::u32string marks);
        void dropMarks(int column);
    };

    // The style of the cells from start up to the next run (or the end of
    // the line's characters).
    struct StyleRun {
        std::uint16_t start;
        std::uint16_t attributes;
        std::uint32_t foreground;
        std::uint32_t background;
    };
    struct LinkSpan {
        std::uint16_t start;
        std::uint16_t end; // not included
        std::uint32_t link;
    };
    // What few lines need: cells of several code points (or outside the
    // basic plane) and hyperlinks.
    struct LineExtras {
        // For each marked cell in column order: the count, then the code points.
        std::u32string characters;
        std::vector<LinkSpan> links;
    };
    struct StoredLine {
        // One entry per cell up to the last used one: a BMP code point, 0 for
        // a blank, continuationMark for the right half of a wide character,
        // extraMark for a cell whose code points are in extras.
        std::vector<char16_t> characters;
        std::vector<StyleRun> runs;
        std::unique_ptr<LineExtras> extras;
        std::uint16_t columns = 0;
    };
    static constexpr char16_t continuationMark = 0xffff;
    static constexpr char16_t extraMark = 0xd800;

    // Sink
    void passthrough(const char* data, std::size_t length) override;
    void event(const TerminalStreamEvent& event) override;

    // The libvterm state callbacks, defined beside the implementation.
    friend struct TerminalScreenCallbacks;

    std::vector<ScreenRow>& activeRows() { return alternateScreen_ ? alternate_ : primary_; }
    const std::vector<ScreenRow>& activeRows() const { return alternateScreen_ ? alternate_ : primary_; }
    ScreenCell erasedCell() const;
    void markRows(int startRow, int endRow);
    void eraseRect(int startRow, int endRow, int startColumn, int endColumn, bool selective);
    void scrollRect(int startRow, int endRow, int startColumn, int endColumn, int downward, int rightward);
    void resizeBuffers(int rows, int columns, int* cursorRowDelta);
    void storeLine(const ScreenRow& row);
    bool restoreLine(ScreenRow& row);
    StoredLine& historyAt(std::size_t index);
    const StoredLine& historyAt(std::size_t index) const;
    void readStoredLine(const StoredLine& stored, std::vector<TerminalCell>& cells) const;
    void readScreenRow(int row, std::vector<TerminalCell>& cells) const;
    QString cellsText(const std::vector<TerminalCell>& cells, int from, int to, std::vector<int>* columnOfIndex) const;
    std::uint32_t registerLink(const QString& uri, const QString& id);
    QByteArray takeOutput() const;

    // The cursor when a resize started, for the resize handler.
    int resizeCursorRow_ = 0;
    int resizeCursorColumn_ = 0;

    VTerm* vt_ = nullptr;
    VTermState* state_ = nullptr;
    TerminalStreamScanner scanner_;

    int rows_;
    int columns_;
    int scrollbackLimit_;

    std::vector<ScreenRow> primary_;
    std::vector<ScreenRow> alternate_;
    ScreenCell pen_;

    std::vector<StoredLine> history_; // ring buffer
    std::size_t historyStart_ = 0;
    std::size_t historyCount_ = 0;
    qint64 droppedLines_ = 0;

    std::uint32_t currentLink_ = 0;
    std::uint32_t nextLinkNumber_ = 1;
    std::map<std::uint32_t, QString> links_;
    std::map<QString, std::uint32_t> linkNumbers_;
    std::vector<StyleRun> runScratch_;

    // damage
    bool everythingDirty_ = true;
    std::vector<bool> dirtyRows_;
    qint64 linesScrolled_ = 0;
    bool cursorMoved_ = true;

    // modes
    QString title_;
    TerminalMouseMode mouseMode_ = TerminalMouseMode::off;
    bool synchronizedOutput_ = false;
    bool alternateScreen_ = false;
    bool reverseVideo_ = false;
    bool cursorVisible_ = true;
    bool cursorBlink_ = true;
    TerminalCursor::Shape cursorShape_ = TerminalCursor::Shape::block;
    std::optional<qint64> promptStart_;

    // colours
    TerminalArgb defaultForeground_;
    TerminalArgb defaultBackground_;
    std::array<TerminalArgb, 256> palette_;

    // output of libvterm (replies, encoded input); mutable so that the
    // encoders, which do not change the screen, can be const
    mutable QByteArray output_;
};

} // namespace tw
