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

    // Parses one complete OSC payload (without ESC ] and terminator).
    static std::optional<TerminalStreamEvent> parseOSC(const QByteArray& payload);

private:
    enum class State : unsigned char {
        ground,
        escape,             // after ESC
        escapeIntermediate, // ESC followed by 0x20-0x2F
        csi,                // ESC [ ... up to the final byte
        osc,                // collecting an OSC payload
        oscEscape,          // ESC inside an OSC (ST or abort)
        oscOverflow,        // over-long OSC: dropping up to its end
        oscOverflowEscape,
        dcs,                // passed through up to ST
        dcsEscape,
        ignoredString,      // SOS / PM / APC: dropped up to ST
        ignoredStringEscape,
    };

    std::optional<TerminalStreamEvent> csiEvent(char final) const;

    State state_ = State::ground;
    // An ESC at the end of a chunk, held back until the next byte shows
    // whether it starts a string that the engine must not see.
    bool heldEscape_ = false;
    QByteArray oscPayload_;
    // The parameter and intermediate bytes of the CSI being passed through,
    // kept while short enough to matter (mode and erase requests).
    char csiParams_[32] = {};
    int csiLength_ = 0;
    bool csiTooLong_ = false;
};

} // namespace tw
