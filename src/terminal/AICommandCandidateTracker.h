#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tw {

// Follows what the user types into a terminal to find the last command line
// submitted (Return or Enter), ignoring escape sequences (arrow keys, pasted
// markers) and leaving secret input out. A value held by each terminal
// session controller.
struct AICommandCandidateTracker {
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

    // Reads typed bytes. With secure set the pending line is discarded
    // instead: secret input never becomes a command.
    void consume(const QByteArray& bytes, bool secure);

    // Discards the pending line; the last command stays.
    void reset();

    friend bool operator==(const AICommandCandidateTracker&, const AICommandCandidateTracker&) = default;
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
