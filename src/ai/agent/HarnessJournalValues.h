#pragma once

// The values of the agent session journal: what the user may see of an agent
// session's turns (a turn began, the runtime ran or idled, the assistant
// replied, the turn ended or its end is unknown), the stored row behind each
// visible event, the handle of a new turn and the journal's errors.

#include "foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace tw {

// The kind of a visible event; its text is the case name, as stored.
enum class HarnessVisibleEventKind {
    turnStarted,
    runtimeRunning,
    runtimeIdle,
    assistantText,
    turnEnded,
    outcomeUnknown,
};

QString harnessVisibleEventKindText(HarnessVisibleEventKind kind);
std::optional<HarnessVisibleEventKind> harnessVisibleEventKindFromText(QStringView text);
// turnEnded and outcomeUnknown end a turn.
bool harnessEventKindEndsTurn(HarnessVisibleEventKind kind);

// One stored row of a session's journal file, one line of the file.
struct HarnessStoredEvent {
    std::int64_t version = 1;
    QUuid sessionID;
    std::uint64_t cursor = 0;
    QUuid turnID;
    QString runtimeSessionID;
    HarnessVisibleEventKind kind = HarnessVisibleEventKind::turnStarted;
    std::optional<QString> text;
    std::optional<std::int64_t> sourceSequence;

    friend bool operator==(const HarnessStoredEvent&, const HarnessStoredEvent&) = default;
};

// A visible event: a stored row without its bookkeeping fields.
struct HarnessVisibleEvent {
    std::uint64_t cursor = 0;
    QUuid turnID;
    HarnessVisibleEventKind kind = HarnessVisibleEventKind::turnStarted;
    std::optional<QString> text;

    friend bool operator==(const HarnessVisibleEvent&, const HarnessVisibleEvent&) = default;
};

// A turn begun by the journal: the runtime is addressed with
// `runtimeSessionID` for this turn, and its notifications carry it back.
struct HarnessTurnHandle {
    QUuid id;
    QUuid tarnwickSessionID;
    QString runtimeSessionID;

    friend bool operator==(const HarnessTurnHandle&, const HarnessTurnHandle&) = default;
};

// The journal's own failures. It has no user message of its own: callers
// show their own text (userMessage() gives the generic journal message).
class HarnessJournalError : public Error {
public:
    enum class Kind {
        cursorExpired,         // rows after the asked cursor were trimmed; oldestCursor says where they begin
        corruptJournal,        // a session file that is no journal, or a link, or an exhausted cursor
        activeTurnExists,      // a turn of the session is still open
        invalidRetentionLimit, // a retention limit outside 4...512
    };

    explicit HarnessJournalError(Kind kind, std::uint64_t oldestCursor = 0) : kind_(kind), oldestCursor_(oldestCursor) {}

    Kind kind() const { return kind_; }
    // The oldest retained cursor of a cursorExpired (0 otherwise).
    std::uint64_t oldestCursor() const { return oldestCursor_; }
    QString userMessage() const override;

    friend bool operator==(const HarnessJournalError& a, const HarnessJournalError& b)
    {
        return a.kind_ == b.kind_ && a.oldestCursor_ == b.oldestCursor_;
    }

private:
    Kind kind_;
    std::uint64_t oldestCursor_;
};

// The limits of a session's journal file.
inline constexpr qsizetype kHarnessJournalLineLimit = 32768;      // a line, with (written) or without (read) its line feed
inline constexpr qint64 kHarnessJournalFileLimit = 20 * 1024 * 1024; // a whole file
inline constexpr qsizetype kHarnessJournalTextLimit = 4096;      // an assistant text, in UTF-8 bytes
inline constexpr std::uint64_t kHarnessJournalLastCursor = UINT64_MAX - 1; // the last cursor that may be used

// One row as its line: compact JSON and a line feed. UUIDs upper case;
// "text" and "sourceSequence" left out when absent.
QByteArray encodeHarnessStoredEvent(const HarnessStoredEvent& row);

// One line (without its line feed) as a row, or none when it is no valid row:
// not an object, a key of the wrong type, a kind outside the six, version
// other than 1, cursor 0 or 2^64 - 1, a negative source sequence, a text over
// 4096 bytes. JSON null reads as absent for the optional keys; other keys are
// ignored. The session is not checked here.
std::optional<HarnessStoredEvent> decodeHarnessStoredEvent(QByteArrayView line);

// `text` cut to at most 4096 UTF-8 bytes: unchanged when it fits, else its
// longest prefix of whole code points within 4093 bytes followed by "…".
QString limitHarnessText(const QString& text);

} // namespace tw
