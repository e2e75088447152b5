#pragma once

// The text protocol that carries one command's standard input line, standard
// error and exit status through a plain shell channel: the wrapper script,
// its markers, the remote quoting rule, and the incremental collectors that
// watch the channel's output for the markers. Pure code, no I/O; the
// collectors are fed chunk by chunk and never rescan what they have seen.

#include "foundation/ShellQuoting.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <cstdint>
#include <optional>

namespace tw {

// The remote quoting rule is the foundation's shellQuoted.

// 32 upper-case hexadecimal digits of a fresh random UUID.
QString makeRunIdentifier();

struct CommandMarkers {
    QString ready;
    QString standardError;
    QString exit;

    // "__TARNWICK_READY_<id>__", "__TARNWICK_STDERR_<id>__", "__TARNWICK_EXIT_<id>__"
    static CommandMarkers make(const QString& identifier);
};

// The wrapper script: switches echo off, prints the ready line, reads one
// input line and pipes it into the command, then prints the command's
// standard error after its marker (when a standard-error marker is given)
// and the exit line "<exit marker>:<status>".
QString wrapScriptWithStdinLine(const QString& command, const QString& readyMarker, const QString& exitMarker,
                                const std::optional<QString>& standardErrorMarker);

// "sh -c " + Q(script) + "\n"
QByteArray launchLine(const QString& script);

// Parses an exit status: optional sign, then one or more decimal digits, in
// the signed 32-bit range.
std::optional<std::int32_t> parseExitStatus(QStringView text);

// The input line of the marker path: one trailing line feed removed; throws
// NativeSSHClient::Error(invalidEndpoint) when what remains holds a control or
// format character (so "\r\n" at the end is refused).
QString prepareInputLine(const QString& input);

// True when the text holds a Unicode Cc or Cf character.
bool containsControlCharacter(const QString& text);

// The reader of the one-shot marker path. Output before the ready line is
// dropped once the ready line arrives; after it, the collector looks at each
// complete line once for the exit line. More than `limit` bytes in all make
// feed() throw NativeSSHClient::Error(commandFailed) with a clear message.
class MarkedShellCollector {
public:
    enum class Step { waiting, writeInput, finished };

    MarkedShellCollector(CommandMarkers markers, qint64 limit);

    // Takes the next chunk. writeInput: the ready line just arrived (the
    // exit line may have been found too: check isFinished()).
    Step feed(const QByteArray& chunk);
    // The channel ended.
    void finish();

    bool isFinished() const { return finished_; }
    bool sawReady() const { return sawReady_; }
    // The output after the ready line (everything when it never came), with
    // carriage returns removed.
    QString text() const;

private:
    bool scanForReady();
    bool scanForExit();

    CommandMarkers markers_;
    qint64 limit_;
    qint64 received_ = 0;
    QStringDecoder decoder_{QStringDecoder::Utf8};
    QString text_;
    qsizetype readyScanFrom_ = 0;
    qsizetype lineStart_ = 0;
    bool sawReady_ = false;
    bool finished_ = false;
};

// Turns the collected text into the command's standard output, or throws
// NativeSSHClient::Error(commandFailed) with the trimmed standard error when
// the exit status is not 0, or with the incomplete-result message when the
// markers are missing or misplaced. The input line is redacted from both
// outputs.
QString parseMarkedCommandOutput(const QString& text, const CommandMarkers& markers, const QString& inputLine);

// The reader of the assistant's sudo runs: bounded by maxBytes (counting
// from the start until the ready line, from the ready line on afterwards).
class AssistantShellCollector {
public:
    enum class Step { waiting, writePassword, finished };

    AssistantShellCollector(QString readyMarker, QString doneMarker, qint64 maxBytes);

    Step feed(const QByteArray& chunk);
    void finish();

    bool isFinished() const { return finished_; }
    bool truncated() const { return truncated_; }
    std::optional<std::int32_t> exitStatus() const { return exitStatus_; }
    // The bytes kept: those after the ready line (before it, all bytes).
    const QByteArray& buffer() const { return buffer_; }

private:
    void scanText(bool beforeReady);

    QString readyMarker_;
    QString doneMarker_;
    qint64 maxBytes_;
    QByteArray buffer_;
    QStringDecoder decoder_{QStringDecoder::Utf8};
    QString text_;
    qsizetype lineStart_ = 0;
    bool sawReady_ = false;
    bool doneLineExamined_ = false;
    bool finished_ = false;
    bool truncated_ = false;
    std::optional<std::int32_t> exitStatus_;
};

} // namespace tw
