// The parsers of the process scripts' output, apart from the service's
// coroutines so that they build on their own (the fuzz targets compile them
// with clang and the sanitizers).

#include "linux/LinuxProcessService.h"

#include "foundation/AppLanguage.h"
#include "linux/LinuxManagementError.h"

#include <QHash>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace tw {

namespace {


constexpr char16_t kRecordSeparator = 0x1E;
constexpr char16_t kUnitSeparator = 0x1F;
constexpr int kQuotedLimit = 240;

bool isLineEnd(QChar c)
{
    switch (c.unicode()) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

QString trimmedLineEnds(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isLineEnd(text.at(begin)))
        ++begin;
    while (end > begin && isLineEnd(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// An optional sign and decimal digits only, within [minimum, maximum].
std::optional<qint64> decimalInteger(QStringView text, qint64 minimum, qint64 maximum)
{
    QStringView digits = text;
    bool negative = false;
    if (digits.startsWith(u'+') || digits.startsWith(u'-')) {
        negative = digits.front() == u'-';
        digits = digits.mid(1);
    }
    if (digits.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative)
        value = -value;
    if (value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

// What a C-locale decimal conversion takes as a whole, no leading blank;
// finite and 0 or greater.
std::optional<double> nonNegativeDecimal(QStringView text)
{
    // Short figures are read from a buffer on the stack (no allocation per field).
    std::array<char, 64> buffer{};
    QByteArray bytes;
    const char* begin = nullptr;
    const char* end = nullptr;
    if (text.isEmpty())
        return std::nullopt;
    if (text.size() < qsizetype(buffer.size())) {
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t c = text.at(i).unicode();
            if (c > 0xFF)
                return std::nullopt;
            buffer[std::size_t(i)] = char(c);
        }
        begin = buffer.data();
        end = begin + text.size();
    } else {
        for (const QChar c : text)
            if (c.unicode() > 0xFF)
                return std::nullopt;
        bytes = text.toLatin1();
        begin = bytes.constData();
        end = begin + bytes.size();
    }
    if (*begin == '+')
        ++begin;
    double value = 0;
    const std::from_chars_result result = std::from_chars(begin, end, value);
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

std::optional<QString> trimmedOrAbsent(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QString processListContext()
{
    return localized("进程列表");
}

// Whether `text` contains `part`: candidates are found by the vectorised
// search for the part's first character, which is far cheaper over a long
// output than a substring search that compares at every position.
bool containsText(QStringView text, QStringView part)
{
    if (part.isEmpty())
        return true;
    const QChar first = part.front();
    for (qsizetype at = text.indexOf(first); at >= 0 && text.size() - at >= part.size();
         at = text.indexOf(first, at + 1)) {
        if (text.mid(at, part.size()) == part)
            return true;
    }
    return false;
}

// Shares one string between the rows that repeat a text.
class RecordTextPool {
public:
    QString text(QStringView view)
    {
        if (view.isEmpty())
            return {};
        const auto found = texts_.constFind(view);
        if (found != texts_.constEnd())
            return *found;
        QString owned = view.toString();
        // The key views the pooled string itself, which lives as long as the pool.
        texts_.insert(QStringView(owned), owned);
        return owned;
    }

private:
    QHash<QStringView, QString> texts_;
};

// One record of the list output, or nothing when its fields do not read.
std::optional<LinuxProcess> readProcessRecord(QStringView record, RecordTextPool& pool)
{
    constexpr qsizetype fieldCount = 13;
    // One pass over the record's characters (a record is short: a search
    // call per field costs more than looking at each character).
    std::array<QStringView, fieldCount> fields;
    qsizetype count = 0;
    qsizetype start = 0;
    const QChar* const data = record.data();
    const qsizetype size = record.size();
    for (qsizetype i = 0; i <= size; ++i) {
        if (i < size && data[i].unicode() != kUnitSeparator)
            continue;
        if (count == fieldCount)
            return std::nullopt;
        fields[std::size_t(count++)] = QStringView(data + start, i - start);
        start = i + 1;
    }
    if (count != fieldCount)
        return std::nullopt;
    constexpr qint64 int32Max = std::numeric_limits<std::int32_t>::max();
    constexpr qint64 int32Min = std::numeric_limits<std::int32_t>::min();
    // The PID is the last word of the first field (a regular expression per
    // record would cost more than the rest of the record together).
    const QStringView first = fields[0].trimmed();
    qsizetype wordStart = first.size();
    while (wordStart > 0 && !first.at(wordStart - 1).isSpace())
        --wordStart;
    const QStringView pidWord = first.mid(wordStart);
    const std::optional<qint64> pid = pidWord.isEmpty() ? std::nullopt : decimalInteger(pidWord, 1, int32Max);
    const std::optional<qint64> ppid = decimalInteger(fields[1], 0, int32Max);
    const std::optional<double> cpu = nonNegativeDecimal(fields[4]);
    const std::optional<double> memory = nonNegativeDecimal(fields[5]);
    const std::optional<qint64> rss = decimalInteger(fields[6], 0, (qint64(1) << 53) - 1);
    const std::optional<double> elapsed = nonNegativeDecimal(fields[9]);
    const std::optional<qint64> nice = decimalInteger(fields[10], int32Min, int32Max);
    const std::optional<qint64> threads = decimalInteger(fields[11], 0, int32Max);
    if (!pid || !ppid || !cpu || !memory || !rss || !elapsed || !nice || !threads)
        return std::nullopt;
    LinuxProcess process;
    process.pid = std::int32_t(*pid);
    process.ppid = std::int32_t(*ppid);
    process.user = pool.text(fields[2]);
    process.name = fields[3].toString();
    process.cpuPercent = *cpu;
    process.memoryPercent = *memory;
    process.memoryBytes = *rss * 1024;
    process.rawState = pool.text(fields[7]);
    process.state = linuxProcessState(process.rawState);
    if (!fields[8].isEmpty())
        process.startTime = pool.text(fields[8]);
    process.elapsedTime = *elapsed;
    process.nice = int(*nice);
    process.threads = int(*threads);
    process.command = fields[12].toString();
    return process;
}

} // namespace

bool hasMarkerLine(const QString& output, const QString& marker)
{
    // A marker can only stand where its text does: most outputs (a long
    // process list) never contain it and are not walked line by line.
    if (!containsText(output, marker))
        return false;
    const QStringView text(output);
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineEnd(text.at(i)))
            continue;
        if (text.mid(start, i - start).trimmed() == marker)
            return true;
        start = i + 1;
    }
    return false;
}

QList<LinuxProcess> LinuxProcessService::parseProcessList(const QString& output)
{
    if (hasMarkerLine(output, QStringLiteral("__TARNWICK_PS_UNAVAILABLE__")))
        throw LinuxManagementError::commandUnavailable(QStringLiteral("ps"));
    const QStringView text(output);
    if (text.trimmed().isEmpty())
        return {};
    // Records are read as views into the output; only the fields a process
    // keeps become strings, and the texts most rows repeat (user, state,
    // start time) are shared between the rows that have them.
    RecordTextPool pool;
    QList<LinuxProcess> processes;
    // About a hundred characters a record; the list grows past a guess too low.
    processes.reserve(text.size() / 100 + 1);
    bool anyRecord = false;
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = text.indexOf(QChar(kRecordSeparator), start);
        if (end < 0)
            end = text.size();
        if (end > start) {
            anyRecord = true;
            if (std::optional<LinuxProcess> process = readProcessRecord(text.mid(start, end - start), pool))
                processes.append(std::move(*process));
            // A record that does not read is left out; the others stay.
        }
        start = end + 1;
    }
    if (!anyRecord)
        throw LinuxManagementError::parseFailed(processListContext(), localized("输出不包含记录分隔符。"));
    if (processes.isEmpty())
        throw LinuxManagementError::parseFailed(processListContext(),
                                                localized("没有找到有效的进程记录：") + output.left(kQuotedLimit));
    return processes;
}

LinuxProcess LinuxProcessService::parseProcessRecord(const QString& record)
{
    RecordTextPool pool;
    if (std::optional<LinuxProcess> process = readProcessRecord(record, pool))
        return std::move(*process);
    throw LinuxManagementError::parseFailed(processListContext(),
                                            localized("字段数量或数值无效：") + record.left(kQuotedLimit));
}

LinuxProcessDetail LinuxProcessService::parseProcessDetail(const QString& output, std::int32_t pid)
{
    if (hasMarkerLine(output, QStringLiteral("__TARNWICK_PROCESS_NOT_FOUND__")))
        throw LinuxManagementError::processNotFound(pid);
    const QStringList fields = trimmedLineEnds(output).split(QChar(kUnitSeparator), Qt::KeepEmptyParts);
    const std::optional<qint64> echoed =
        fields.size() == 5 ? decimalInteger(fields.at(0), std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max())
                           : std::nullopt;
    if (!echoed || *echoed != pid)
        throw LinuxManagementError::parseFailed(localized("进程详情"), localized("PID 或字段数量无效。"));
    LinuxProcessDetail detail;
    detail.pid = pid;
    detail.commandLine = trimmedOrAbsent(fields.at(1));
    detail.workingDirectory = trimmedOrAbsent(fields.at(2));
    if (const std::optional<qint64> count =
            decimalInteger(fields.at(3), std::numeric_limits<int>::min(), std::numeric_limits<int>::max())) {
        detail.openFileCount = int(*count);
    }
    detail.parentProcessName = trimmedOrAbsent(fields.at(4));
    return detail;
}

} // namespace tw
