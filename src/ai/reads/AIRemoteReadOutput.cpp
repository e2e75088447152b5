#include "ai/reads/AIRemoteReadOutput.h"

#include "ai/reads/AILinuxProbeMetrics.h"
#include "ai/reads/AIRemoteReadCommand.h"
#include "linux/LinuxScripts.h"
#include "linux/LinuxOutputText.h"

#include <QStringDecoder>

#include <algorithm>

#include <cstdint>
#include <cstring>

namespace tw {

namespace {

bool mentionsPermissionDenied(const QString& text)
{
    return text.contains(QLatin1String("permission denied"), Qt::CaseInsensitive);
}

// A SIGPIPE death of the base command, reported by its shell.
constexpr qint64 kBrokenPipeStatus = 141;

// Calls `each` with the non-empty lines of the text (split at line feeds)
// until it returns false; no line is copied.
template <class Each>
void forEachNonEmptyLine(QStringView text, Each each)
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = text.indexOf(u'\n', start);
        const qsizetype stop = end < 0 ? text.size() : end;
        if (stop > start && !each(text.sliced(start, stop - start)))
            return;
        if (end < 0)
            return;
        start = end + 1;
    }
}

// The first `count` fields of a line separated by white space (empty ones
// dropped), as views into the line; returns how many there were, at most
// `count`.
qsizetype leadingWhitespaceFields(QStringView line, QStringView* fields, qsizetype count)
{
    qsizetype found = 0;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= line.size() && found < count; ++i) {
        const bool separator = i == line.size() || line.at(i).isSpace();
        if (!separator && start < 0) {
            start = i;
        } else if (separator && start >= 0) {
            fields[found++] = line.sliced(start, i - start);
            start = -1;
        }
    }
    return found;
}

} // namespace

qint64 utf8Size(QStringView text)
{
    const qsizetype size = text.size();
    const char16_t* units = text.utf16();
    // Without surrogates each unit is one character of one, two or three
    // bytes. Four units are looked at together: four ASCII ones (the usual
    // case for command output) are four bytes.
    qint64 bytes = 0;
    bool surrogates = false;
    const auto count = [&](char16_t unit) {
        bytes += 1 + qint64(unit >= 0x80) + qint64(unit >= 0x800);
        surrogates |= (unit & 0xF800) == 0xD800;
    };
    qsizetype at = 0;
    for (; at + 4 <= size; at += 4) {
        std::uint64_t four = 0;
        std::memcpy(&four, units + at, sizeof four);
        if ((four & 0xFF80FF80FF80FF80ull) == 0) {
            bytes += 4;
            continue;
        }
        for (qsizetype k = 0; k < 4; ++k)
            count(units[at + k]);
    }
    for (; at < size; ++at)
        count(units[at]);
    if (!surrogates)
        return bytes;
    bytes = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = units[i];
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(units[i + 1])) {
            bytes += 4;
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            // The encoder writes "?" for a surrogate without its pair.
            bytes += 1;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

qsizetype nonEmptyLineCount(QStringView text)
{
    qsizetype count = 0;
    forEachNonEmptyLine(text, [&](QStringView) {
        ++count;
        return true;
    });
    return count;
}

std::optional<qint64> AIRemoteReadOutput::parse(const QString& errorOutput)
{
    return parseRemoteExitStatus(errorOutput);
}

AIRemoteReadJudgement judgeRemoteRead(AIDeviceReadTool tool, const AIRemoteReadOutput& output)
{
    AIRemoteReadJudgement judgement;
    judgement.exitStatus = AIRemoteReadOutput::parse(output.errorOutput);
    const qint64 outputBytes = utf8Size(output.output);
    const qint64 limit = remoteOutputLimit(tool);
    // head -c stopped reading at its limit; the writer then died of SIGPIPE.
    const bool cutByHead = judgement.exitStatus == kBrokenPipeStatus && limit > 0 && outputBytes >= limit;
    const bool succeeded = judgement.exitStatus == 0 || cutByHead;

    if (mentionsPermissionDenied(output.errorOutput)) {
        judgement.outcome = AIRemoteReadOutcome::permissionDenied;
    } else {
        judgement.outcome = (output.truncated || !succeeded) ? AIRemoteReadOutcome::sourceError
                                                             : AIRemoteReadOutcome::observed;
        const bool printsHostText = isLogTool(tool) || isListingTool(tool);
        if ((!printsHostText || !succeeded) && mentionsPermissionDenied(output.output))
            judgement.outcome = AIRemoteReadOutcome::permissionDenied;
    }
    if (tool == AIDeviceReadTool::getSystemJournal
        && (output.errorOutput.contains(QLatin1String("not seeing messages"), Qt::CaseInsensitive)
            || output.errorOutput.contains(QLatin1String("insufficient permissions"), Qt::CaseInsensitive)))
        judgement.outcome = AIRemoteReadOutcome::permissionDenied;

    judgement.complete = !output.truncated && outputBytes < kRemoteListingCompleteBelow;
    const bool overListingLimit = outputBytes >= kRemoteListingCompleteBelow;
    judgement.truncated = output.truncated || overListingLimit || cutByHead;
    if (tool == AIDeviceReadTool::listProcesses) {
        // The host's count of every process it listed; without one, the
        // lines that arrived, which a cut output makes a lower bound.
        const qint64 lines = nonEmptyLineCount(output.output);
        const std::optional<qint64> counted = parseRemoteProcessCount(output.errorOutput);
        const qint64 listed = counted ? std::max(*counted, lines) : lines;
        judgement.omittedCount = listed > kRemoteProcessRows ? listed - kRemoteProcessRows : 0;
        judgement.omittedCountIsLowerBound = !counted && judgement.truncated;
        if (judgement.omittedCount > 0)
            judgement.truncated = true;
    }
    if (isLogTool(tool) && judgement.outcome == AIRemoteReadOutcome::observed && outputBytes > kRemoteLogKeptBytes)
        judgement.truncated = true;
    return judgement;
}

QString keptLogText(const QString& output)
{
    const QByteArray bytes = output.toUtf8().left(kRemoteLogKeptBytes);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return decoder(bytes);
}

QStringList nonEmptyLines(const QString& text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QList<AIRemoteProcessRow> parseRemoteProcessRows(const QString& output)
{
    QList<AIRemoteProcessRow> rows;
    qsizetype lines = 0;
    forEachNonEmptyLine(output, [&](QStringView line) {
        QStringView f[7];
        if (leadingWhitespaceFields(line, f, 7) == 7) {
            if (rows.isEmpty())
                rows.reserve(kRemoteProcessRows);
            rows.append({f[0].toString(), f[1].toString(), f[2].toString(), f[3].toString(), f[4].toString(),
                         f[5].toString(), f[6].toString()});
        }
        return ++lines < kRemoteProcessRows;
    });
    return rows;
}

QList<AIRemoteServiceRow> parseRemoteServiceRows(const QString& output)
{
    constexpr int unlimited = -1;
    QList<AIRemoteServiceRow> rows;
    for (const QString& line : nonEmptyLines(output)) {
        QStringList f = whitespaceFields(line, unlimited, true);
        if (!f.isEmpty() && f.front() == QStringLiteral("\u25CF"))
            f.removeFirst();
        if (f.size() < 4 || !isValidSystemdUnitName(f.at(0)))
            continue;
        rows.append({f.at(0), f.at(1), f.at(2), f.at(3)});
    }
    return rows;
}

QList<AIRemoteContainerRow> parseRemoteContainerRows(const QString& output)
{
    QList<AIRemoteContainerRow> rows;
    for (const QString& line : nonEmptyLines(output)) {
        const QStringList parts = line.split(QLatin1Char('|'), Qt::KeepEmptyParts);
        if (parts.size() != 3 || !isFullContainerIdentifier(parts.at(0)))
            continue;
        rows.append({parts.at(0), parts.at(1), parts.at(2)});
    }
    return rows;
}

} // namespace tw
