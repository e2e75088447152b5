#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tw {

// Follows what the user types into a terminal to find the last command line
// submitted (Return or Enter), ignoring escape sequences (arrow keys, pasted
// markers) and leaving secret input out. A value held by each terminal
// session controller; it sees only the bytes sent towards the remote shell,
// never the remote output.
struct AICommandCandidateTracker {
    // The longest line kept while typing: 64 KiB. A line that grows past it
    // (a long paste) is dropped whole and nothing of it is submitted, so the
    // buffer never grows without end and no cut-off line passes for the
    // command that was run.
    static constexpr qsizetype maximumPendingBytes = 64 * 1024;

    enum class EscapeState {
        normal,
        escape,
        controlSequence,
        operatingSystemCommand,
        operatingSystemCommandEscape,
    };

    QByteArray pendingBytes;
    std::optional<QString> lastSubmittedCommand;
    EscapeState escapeState = EscapeState::normal;
    // The line being typed outgrew maximumPendingBytes: the rest of it up to
    // the next Return is skipped.
    bool pendingOverflowed = false;

    // Reads one chunk of typed bytes. While secureInputActive is set (a
    // password prompt is open) the pending line is discarded instead and the
    // chunk is not looked at: secret input never becomes a command. An empty
    // chunk changes nothing.
    void consume(const QByteArray& bytes, bool secureInputActive);

    // Discards the pending line; the last command stays.
    void reset();

    friend bool operator==(const AICommandCandidateTracker&, const AICommandCandidateTracker&) = default;

private:
    void submit();
    void removeLastCharacter();
};

// What the assistant is told about one terminal.
struct AITerminalContext {
    QString serverDisplayName;
    std::optional<QString> currentDirectory;
    std::optional<QString> lastSubmittedCommand;
    std::optional<qint64> lastExitCode;
    std::optional<QString> selectedText;

    friend bool operator==(const AITerminalContext&, const AITerminalContext&) = default;
};

} // namespace tw
