#pragma once

// A byte-stream scanner that runs ahead of the terminal engine. It passes the
// stream through unchanged except for the requests the engine does not know
// (or must not see), which it takes out and reports as events, in stream
// order:
//  - OSC 0/2 window title, OSC 7 working directory, OSC 8 hyperlinks,
//    OSC 52 clipboard writes, OSC 133 shell prompt marks; every other OSC is
//    dropped (queries get no answer);
//  - SOS, PM and APC strings are dropped;
//  - CSI ? 2026 h/l (synchronized output) and CSI 3 J (erase saved lines) are
//    passed through and also reported;
//  - ESC c (full reset) is passed through and also reported as the end of
//    synchronized output and of any open hyperlink.
// Sequences may be split across chunks at any byte. An OSC longer than
// maximumOSCBytes is dropped whole; nothing of it reaches the engine.
//
// It tracks the engine's parser byte for byte (escape, CSI, DCS and string
// states as libvterm enters and leaves them), so that it sees every string
// the engine would start, and it keeps shapes from the engine that older
// engines mishandled: a CSI with more than maximumCSIArguments arguments or
// an argument longer than maximumCSIDigits significant digits (leading
// zeros do not count; all but one of them are left out) is dropped whole, and REP
// (CSI b) is dropped unless a character was printed since the last reset. A dropped CSI reaches the engine as its start
// followed by CAN, which cancels it. NUL and DEL, which the engine skips,
// are kept from it inside sequences and strings.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <variant>

namespace tw {

struct TerminalTitleEvent {
    QString title;
    friend bool operator==(const TerminalTitleEvent&, const TerminalTitleEvent&) = default;
};

// OSC 7. The path of a file URL (percent-decoded), the text itself when it
// is not a file URL, none when the payload is empty.
struct TerminalWorkingDirectoryEvent {
    std::optional<QString> directory;
    friend bool operator==(const TerminalWorkingDirectoryEvent&, const TerminalWorkingDirectoryEvent&) = default;
};

// OSC 8. An empty uri ends the current link.
struct TerminalHyperlinkEvent {
    QString uri;
    QString id;
    friend bool operator==(const TerminalHyperlinkEvent&, const TerminalHyperlinkEvent&) = default;
};

// OSC 52 with a payload (queries are dropped): the decoded bytes.
struct TerminalClipboardWriteEvent {
    QByteArray data;
    friend bool operator==(const TerminalClipboardWriteEvent&, const TerminalClipboardWriteEvent&) = default;
};

// OSC 133: 'A' prompt start, 'B' command start, 'C' command executed,
// 'D' command finished (with its exit code when given).
struct TerminalPromptMarkEvent {
    char mark = 'A';
    std::optional<int> exitCode;
    friend bool operator==(const TerminalPromptMarkEvent&, const TerminalPromptMarkEvent&) = default;
};

struct TerminalSynchronizedOutputEvent {
    bool active = false;
    friend bool operator==(const TerminalSynchronizedOutputEvent&, const TerminalSynchronizedOutputEvent&) = default;
};

// CSI 3 J: the remote side asked to erase the saved lines.
struct TerminalEraseScrollbackEvent {
    friend bool operator==(const TerminalEraseScrollbackEvent&, const TerminalEraseScrollbackEvent&) = default;
};

using TerminalStreamEvent = std::variant<TerminalTitleEvent, TerminalWorkingDirectoryEvent,
                                         TerminalHyperlinkEvent, TerminalClipboardWriteEvent,
                                         TerminalPromptMarkEvent, TerminalSynchronizedOutputEvent,
                                         TerminalEraseScrollbackEvent>;

class TerminalStreamScanner {
public:
    // Long enough for a 64 KiB clipboard write in base64 with room to spare.
    static constexpr std::size_t maximumOSCBytes = 1024 * 1024;
    static constexpr int maximumCSIArguments = 16;
    static constexpr int maximumCSIDigits = 9;

    class Sink {
    public:
        virtual ~Sink() = default;
        // Bytes for the engine, in order.
        virtual void passthrough(const char* data, std::size_t length) = 0;
        // An event at this point of the stream.
        virtual void event(const TerminalStreamEvent& event) = 0;
    };

    void feed(const char* data, std::size_t length, Sink& sink);
    void feed(const QByteArray& bytes, Sink& sink) { feed(bytes.constData(), size_t(bytes.size()), sink); }

    // Forgets any partial sequence.
    void reset();

    // Whether nothing is pending: the engine's parser, fed what was passed
    // so far, is at rest too.
    bool idle() const { return state_ == State::ground; }
    // Whether a scrolling region was set (CSI top;bottom r) since the last
    // reset or region reset.
    bool scrollingRegionSet() const { return scrollingRegionSet_; }

    // Parses one complete OSC payload (without ESC ] and terminator).
    static std::optional<TerminalStreamEvent> parseOSC(const QByteArray& payload);

private:
    enum class State : unsigned char {
        ground,
        escape,             // after ESC, no intermediate yet
        escapeIntermediate, // ESC followed by 0x20-0x2F
        csiLeader,          // ESC [ and its private leader bytes
        csiArguments,
        csiIntermediate,
        dcsCommand,         // ESC P up to the command's final byte
        dcs,                // passed through up to its end
        dcsEscape,          // ESC inside a DCS
        osc,                // collecting an OSC payload
        oscEscape,          // ESC inside an OSC (ST or abort)
        oscOverflow,        // over-long OSC: dropping up to its end
        oscOverflowEscape,
        ignoredString,      // SOS / PM / APC: dropped up to ST
        ignoredStringEscape,
    };

    std::optional<TerminalStreamEvent> csiEvent(char final) const;
    // Whether the CSI just ended is a DEC private mode list ("?…") naming
    // the mode.
    bool decPrivateModeListed(int mode) const;
    void startCSI();

    State state_ = State::ground;
    // In the escape state: whether the ESC is still held back (the engine
    // has not seen it; it is passed once the next byte shows that it does not
    // start a string the engine must not see) or already with the engine.
    bool escapeHeld_ = false;
    QByteArray oscPayload_;
    // The parameter and intermediate bytes of the CSI being passed through,
    // kept while short enough to matter (mode and erase requests).
    char csiParams_[32] = {};
    int csiLength_ = 0;
    bool csiTooLong_ = false;
    int csiArguments_ = 0;
    int csiDigits_ = 0;
    bool csiLeadingZero_ = false;
    bool csiLeader_ = false;
    bool csiIntermediate_ = false;
    bool csiDropped_ = false;
    // The last printed character since the last reset was printable ASCII.
    bool printedCharacter_ = false;
    bool scrollingRegionSet_ = false;
};

} // namespace tw
