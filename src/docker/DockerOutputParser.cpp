#include "docker/DockerOutputParser.h"

#include "foundation/AppLanguage.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace tw::DockerOutputParser {

namespace {

const QLatin1String kContainersMarker("__TARNWICK_CONTAINERS__");
const QLatin1String kStatsMarker("__TARNWICK_STATS__");
const QLatin1String kVolumesMarker("__TARNWICK_VOLUMES__=");

// Line feed, carriage return and the other Unicode line separators.
bool isLineBreak(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == 0x000B || c == 0x000C || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

// The lines between breaks, empty ones left out. A plain scan: this runs
// over every refresh's output on the UI thread.
QStringList splitLines(const QString& text)
{
    QStringList lines;
    const char16_t* data = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype size = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i <= size; ++i) {
        if (i < size && !isLineBreak(data[i]))
            continue;
        if (i > start)
            lines.append(text.mid(start, i - start));
        start = i + 1;
    }
    return lines;
}

bool isAsciiDigit(QChar c)
{
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

// An optional sign and one or more ASCII digits, nothing else.
bool isWholeNumber(QStringView text)
{
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i)
        if (!isAsciiDigit(text[i]))
            return false;
    return true;
}

QString numberText(double value)
{
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15)
        return QString::number(static_cast<qint64>(value));
    return QString::number(value, 'g', 15);
}

QString string(const QJsonObject& object, const char* key, const QString& fallback)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return numberText(value.toDouble());
    if (value.isBool())
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    return fallback;
}

std::int64_t integer(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isDouble()) {
        const double number = std::trunc(value.toDouble());
        if (!std::isfinite(number) || number >= 9.2e18 || number <= -9.2e18)
            return 0;
        return static_cast<std::int64_t>(number);
    }
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    const QString text = string(object, key, {});
    if (!isWholeNumber(text))
        return 0;
    bool ok = false;
    const qlonglong parsed = text.toLongLong(&ok);
    return ok ? parsed : 0;
}

std::optional<QString> trimmedString(const QJsonObject& object, const char* key)
{
    const QString text = string(object, key, {}).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

double percent(const QJsonObject& object, const char* key)
{
    QString text = string(object, key, {});
    text.remove(QLatin1Char('%'));
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    return ok ? value : 0;
}

QString firstCharacters(const QString& text, int count) { return text.left(count); }

} // namespace

Snapshot snapshot(const QString& output)
{
    const qsizetype containersAt = output.indexOf(kContainersMarker);
    const qsizetype statsAt = output.indexOf(kStatsMarker);
    if (containersAt < 0 || statsAt < 0 || statsAt < containersAt + kContainersMarker.size())
        throw DockerError::parseFailed(localized("实时快照缺少分段标记"));
    const qsizetype containersEnd = containersAt + kContainersMarker.size();
    Snapshot result;
    result.containers = containers(output.mid(containersEnd, statsAt - containersEnd));
    result.stats = stats(output.mid(statsAt + kStatsMarker.size()));
    return result;
}

QList<QJsonObject> jsonObjects(const QString& text)
{
    QList<QJsonObject> objects;
    for (const QString& segment : splitLines(text)) {
        const QString trimmed = segment.trimmed();
        if (trimmed.isEmpty())
            continue;
        objects.append(jsonObject(trimmed));
    }
    return objects;
}

QJsonObject jsonObject(const QString& line)
{
    // QString always encodes to UTF-8 (unpaired surrogates excepted).
    for (const QChar c : line) {
        if (c.isSurrogate()) {
            // A lone half cannot be written as UTF-8.
            const qsizetype at = &c - line.constData();
            const bool paired = c.isHighSurrogate() ? at + 1 < line.size() && line.at(at + 1).isLowSurrogate()
                                                    : at > 0 && line.at(at - 1).isHighSurrogate();
            if (!paired)
                throw DockerError::parseFailed(localized("非 UTF-8 Docker JSON"));
        }
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw DockerError::parseFailed(error.errorString());
    if (!document.isObject())
        throw DockerError::parseFailed(localized("返回值不是 JSON Object"));
    return document.object();
}

QList<DockerContainer> containers(const QString& section)
{
    QList<DockerContainer> result;
    for (const QJsonObject& object : jsonObjects(section))
        result.append(container(object));
    return result;
}

QList<DockerContainerStats> stats(const QString& section)
{
    QList<DockerContainerStats> result;
    for (const QJsonObject& object : jsonObjects(section))
        result.append(containerStats(object));
    return result;
}

DockerContainer container(const QJsonObject& object)
{
    DockerContainer c;
    c.id = string(object, "ID", {});
    if (c.id.isEmpty())
        throw DockerError::parseFailed(localized("容器数据缺少 ID"));
    c.name = string(object, "Names", firstCharacters(c.id, 12));
    c.image = string(object, "Image", localized("未知镜像"));
    c.imageID = trimmedString(object, "ImageID");
    c.command = string(object, "Command", {});
    c.state = dockerContainerStateFromWord(string(object, "State", {}));
    c.statusText = string(object, "Status", {});
    c.createdAtText = string(object, "CreatedAt", {});
    c.ports = string(object, "Ports", {});
    c.networks = list(string(object, "Networks", {}));
    c.mounts = list(string(object, "Mounts", {}));
    c.runningFor = string(object, "RunningFor", {});
    c.labels = labels(string(object, "Labels", {}));
    return c;
}

DockerContainerStats containerStats(const QJsonObject& object)
{
    DockerContainerStats s;
    s.containerID = string(object, "ID", {});
    if (s.containerID.isEmpty())
        throw DockerError::parseFailed(localized("统计数据缺少容器 ID"));
    const QString zeroPair = QStringLiteral("0B / 0B");
    std::tie(s.memoryUsage, s.memoryLimit) = ioPair(string(object, "MemUsage", zeroPair));
    std::tie(s.networkRx, s.networkTx) = ioPair(string(object, "NetIO", zeroPair));
    std::tie(s.blockRead, s.blockWrite) = ioPair(string(object, "BlockIO", zeroPair));
    s.name = string(object, "Name", firstCharacters(s.containerID, 12));
    s.cpuPercent = percent(object, "CPUPerc");
    s.memoryPercent = percent(object, "MemPerc");
    s.pids = static_cast<int>(integer(object, "PIDs"));
    return s;
}

DockerEngineInfo engineInfo(const QString& output)
{
    const QStringList lines = splitLines(output);
    const QString* jsonLine = nullptr;
    for (const QString& line : lines) {
        if (line.trimmed().startsWith(QLatin1Char('{'))) {
            jsonLine = &line;
            break;
        }
    }
    if (!jsonLine)
        throw DockerError::parseFailed(localized("缺少 Docker Engine JSON"));
    const QJsonObject object = jsonObject(*jsonLine);

    int volumes = 0;
    for (const QString& line : lines) {
        if (line.startsWith(kVolumesMarker)) {
            bool ok = false;
            const int count = line.mid(kVolumesMarker.size()).trimmed().toInt(&ok);
            volumes = ok ? count : 0;
            break;
        }
    }

    DockerEngineInfo info;
    info.serverVersion = string(object, "ServerVersion", {});
    info.containers = static_cast<int>(integer(object, "Containers"));
    info.running = static_cast<int>(integer(object, "ContainersRunning"));
    info.paused = static_cast<int>(integer(object, "ContainersPaused"));
    info.stopped = static_cast<int>(integer(object, "ContainersStopped"));
    info.images = static_cast<int>(integer(object, "Images"));
    info.volumes = volumes;
    info.storageDriver = string(object, "Driver", {});
    info.loggingDriver = string(object, "LoggingDriver", {});
    info.cgroupDriver = string(object, "CgroupDriver", {});
    info.cgroupVersion = string(object, "CgroupVersion", {});
    info.kernelVersion = string(object, "KernelVersion", {});
    info.operatingSystem = string(object, "OperatingSystem", {});
    info.architecture = string(object, "Architecture", {});
    info.cpuCount = static_cast<int>(integer(object, "NCPU"));
    info.totalMemory = integer(object, "MemTotal");
    info.dockerRootDirectory = string(object, "DockerRootDir", {});
    return info;
}

std::int64_t byteCount(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return 0;
    // Digits with an optional fraction, optional blanks, an optional unit
    // of ASCII letters, and nothing else.
    const qsizetype size = trimmed.size();
    qsizetype i = 0;
    while (i < size && isAsciiDigit(trimmed[i]))
        ++i;
    bool valid = i > 0;
    if (valid && i < size && trimmed[i] == u'.') {
        qsizetype fraction = i + 1;
        while (fraction < size && isAsciiDigit(trimmed[fraction]))
            ++fraction;
        valid = fraction > i + 1;
        i = fraction;
    }
    const qsizetype numberEnd = i;
    while (valid && i < size && trimmed[i].isSpace())
        ++i;
    const qsizetype unitStart = i;
    while (valid && i < size && isAsciiLetter(trimmed[i]))
        ++i;
    valid = valid && i == size;
    bool ok = false;
    const double number = valid ? QStringView(trimmed).left(numberEnd).toDouble(&ok) : 0;
    if (!valid || !ok)
        throw DockerError::parseFailed(localized("无法解析字节数：") + text);
    const QString unit = unitStart < size ? trimmed.mid(unitStart).toLower() : QStringLiteral("b");
    double multiplier = 0;
    if (unit == QLatin1String("b") || unit == QLatin1String("bytes"))
        multiplier = 1;
    else if (unit == QLatin1String("kb"))
        multiplier = 1e3;
    else if (unit == QLatin1String("mb"))
        multiplier = 1e6;
    else if (unit == QLatin1String("gb"))
        multiplier = 1e9;
    else if (unit == QLatin1String("tb"))
        multiplier = 1e12;
    else if (unit == QLatin1String("kib"))
        multiplier = 1024.0;
    else if (unit == QLatin1String("mib"))
        multiplier = 1048576.0;
    else if (unit == QLatin1String("gib"))
        multiplier = 1073741824.0;
    else if (unit == QLatin1String("tib"))
        multiplier = 1099511627776.0;
    else
        throw DockerError::parseFailed(localized("不支持的字节单位：") + unit);
    const double bytes = std::round(number * multiplier);
    // Beyond the signed 64-bit range (about 8 EiB) no real size exists.
    if (!std::isfinite(bytes) || bytes >= 9.2e18)
        throw DockerError::parseFailed(localized("无法解析字节数：") + text);
    return static_cast<std::int64_t>(bytes);
}

std::pair<std::int64_t, std::int64_t> ioPair(const QString& text)
{
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    QStringList parts;
    if (slash < 0) {
        if (!text.isEmpty())
            parts.append(text);
    } else {
        if (slash > 0)
            parts.append(text.left(slash));
        if (slash + 1 < text.size())
            parts.append(text.mid(slash + 1));
    }
    if (parts.size() != 2)
        throw DockerError::parseFailed(localized("无法解析 I/O 数据：") + text);
    return {byteCount(parts.at(0)), byteCount(parts.at(1))};
}

QStringList list(const QString& text)
{
    QStringList result;
    for (const QString& segment : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // Blanks only: spaces and tabs, not line breaks.
        qsizetype start = 0;
        qsizetype end = segment.size();
        auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
        while (start < end && blank(segment.at(start)))
            ++start;
        while (end > start && blank(segment.at(end - 1)))
            --end;
        if (end > start)
            result.append(segment.mid(start, end - start));
    }
    return result;
}

QMap<QString, QString> labels(const QString& text)
{
    QMap<QString, QString> result;
    for (const QString& segment : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const qsizetype equals = segment.indexOf(QLatin1Char('='));
        QStringList parts;
        if (equals < 0) {
            parts.append(segment);
        } else {
            if (equals > 0)
                parts.append(segment.left(equals));
            if (equals + 1 < segment.size())
                parts.append(segment.mid(equals + 1));
        }
        if (parts.isEmpty())
            continue;
        result.insert(parts.at(0), parts.size() > 1 ? parts.at(1) : QString());
    }
    return result;
}

} // namespace tw::DockerOutputParser
