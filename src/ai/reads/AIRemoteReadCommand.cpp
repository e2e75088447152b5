#include "ai/reads/AIRemoteReadCommand.h"

#include "ai/reads/AILinuxProbeMetrics.h"
#include "ai/reads/AIRemoteReadOutput.h"

#include "foundation/ShellQuoting.h"
#include "linux/LinuxScripts.h"

#include <QChar>
#include <QTextBoundaryFinder>

namespace tw {

namespace {

const QString kBaseJournal = QStringLiteral(
    "LC_ALL=C journalctl --no-pager --output=short-iso --since '-15 minutes' --lines 200");

std::optional<QString> baseCommand(AIDeviceReadTool tool, const AIRemoteReadTarget& target)
{
    const auto is = [&](AIRemoteReadTargetKind kind) { return target.kind == kind; };
    switch (tool) {
    case AIDeviceReadTool::getDeviceMetrics:
    case AIDeviceReadTool::getDeviceSystemInfo:
        if (!is(AIRemoteReadTargetKind::linuxHost))
            return std::nullopt;
        return linuxProbeScript();
    case AIDeviceReadTool::getSystemJournal:
        if (!is(AIRemoteReadTargetKind::linuxHost))
            return std::nullopt;
        return kBaseJournal;
    case AIDeviceReadTool::listProcesses:
        if (!is(AIRemoteReadTargetKind::linuxHost))
            return std::nullopt;
        // Only the rows a result keeps travel; the host counts them all on
        // standard error (before the exit marker), so whatever is left out
        // is counted however many processes run. The status is ps's own.
        return QStringLiteral("out=$(LC_ALL=C ps -eo pid,ppid,user,stat,pcpu,pmem,comm --sort=-pcpu --no-headers); "
                              "rc=$?; printf '%s\\n' \"$out\" | sed -n '1,%1p'; printf '\\n%2%s\\n' "
                              "\"$(printf '%s\\n' \"$out\" | grep -c .)\" >&2; (exit $rc)")
            .arg(kRemoteProcessRows)
            .arg(remoteProcessCountMarker());
    case AIDeviceReadTool::listServices:
        if (!is(AIRemoteReadTargetKind::linuxHost))
            return std::nullopt;
        return QStringLiteral("LC_ALL=C systemctl list-units --all --type=service --no-pager --no-legend --plain");
    case AIDeviceReadTool::getServiceStatus:
    case AIDeviceReadTool::getServiceJournal: {
        if (!is(AIRemoteReadTargetKind::systemdUnit) || !isValidSystemdUnitName(target.displayName))
            return std::nullopt;
        if (tool == AIDeviceReadTool::getServiceStatus)
            return QStringLiteral("LC_ALL=C systemctl show --no-pager "
                                  "--property=Id,LoadState,ActiveState,SubState,MainPID,ActiveEnterTimestamp -- ")
                + shellQuoted(target.displayName);
        return kBaseJournal + QStringLiteral(" --unit ") + shellQuoted(target.displayName);
    }
    case AIDeviceReadTool::listDockerContainers:
        if (!is(AIRemoteReadTargetKind::linuxHost))
            return std::nullopt;
        return QStringLiteral("LC_ALL=C docker ps -a --no-trunc --format '{{.ID}}|{{.Names}}|{{.State}}'");
    case AIDeviceReadTool::getDockerStatus:
    case AIDeviceReadTool::getDockerLogs: {
        if (!is(AIRemoteReadTargetKind::dockerContainer))
            return std::nullopt;
        const QStringList parts = target.stableID.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        const QString identifier = parts.isEmpty() ? QString() : parts.last();
        if (!isFullContainerIdentifier(identifier))
            return std::nullopt;
        if (tool == AIDeviceReadTool::getDockerStatus)
            return QStringLiteral("LC_ALL=C docker inspect --format "
                                  "'{\"State\":{{json .State}},\"RestartCount\":{{.RestartCount}},"
                                  "\"Id\":{{json .Id}},\"Name\":{{json .Name}}}' -- ")
                + shellQuoted(identifier);
        return QStringLiteral("LC_ALL=C docker logs --since 15m --tail 200 --timestamps -- ") + shellQuoted(identifier)
            + QStringLiteral(" 2>&1");
    }
    case AIDeviceReadTool::listDevices:
    case AIDeviceReadTool::getDeviceContext:
    case AIDeviceReadTool::getPVEStatus:
    case AIDeviceReadTool::getRecentPVETasks: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

QString remoteExitMarker()
{
    return QStringLiteral("__TW_AI_EXIT__:");
}

QString remoteProcessCountMarker()
{
    return QStringLiteral("__TW_AI_PROCESSES__:");
}

QString linuxProbeScript()
{
    static const QString script = QStringLiteral(
        "LC_ALL=C sh -c '\n"
        "printf \"HOST=\"; hostname\n"
        "printf \"OS=\"; (sed -n \"s/^PRETTY_NAME=//p\" /etc/os-release 2>/dev/null | head -1 | tr -d \\\"); "
        "printf \"\\n\"\n"
        "printf \"KERNEL=\"; uname -sr\n"
        "printf \"CORES=\"; getconf _NPROCESSORS_ONLN\n"
        "printf \"CPUINFO=\"; (lscpu 2>/dev/null | sed -n \"s/^Model name:[[:space:]]*//p\" | head -1)\n"
        "printf \"LOAD=\"; cut -d \" \" -f1-3 /proc/loadavg\n"
        "printf \"UPTIME=\"; cut -d. -f1 /proc/uptime\n"
        "printf \"MEMTOTAL=\"; awk \"/^MemTotal:/{print \\$2; exit}\" /proc/meminfo\n"
        "printf \"MEMAVAILABLE=\"; awk \"/^MemAvailable:/{print \\$2; exit}\" /proc/meminfo\n"
        "printf \"DISK=\"; df -B1 / | tail -1\n"
        "printf \"CPUSTAT_BEGIN=\"; head -1 /proc/stat\n"
        "sleep 0.25\n"
        "printf \"CPUSTAT=\"; head -1 /proc/stat\n"
        "printf \"NET=\"; cat /proc/net/dev\n"
        "printf \"INTERFACE=\"; ip route show default 2>/dev/null | awk \"NR==1 {print \\$5}\"\n"
        "printf \"IPV4=\"; ip -o -4 addr show scope global 2>/dev/null | awk \"NR==1 {print \\$4}\"\n"
        "printf \"IPV6=\"; ip -o -6 addr show scope global 2>/dev/null | awk \"NR==1 {print \\$4}\"\n"
        "'");
    return script;
}

std::optional<QString> remoteReadCommand(AIDeviceReadTool tool, const AIRemoteReadTarget& target)
{
    const std::optional<QString> base = baseCommand(tool, target);
    if (!base)
        return std::nullopt;
    const QString wrapper = QStringLiteral("{ ") + *base
        + QStringLiteral("; rc=$?; printf '\\n") + remoteExitMarker()
        + QStringLiteral("%s\\n' \"$rc\" >&2; } | head -c ") + QString::number(remoteOutputLimit(tool));
    return QStringLiteral("LC_ALL=C sh -c ") + shellQuoted(wrapper);
}

std::optional<qint64> parseRemoteExitStatus(const QString& errorOutput)
{
    const QString marker = remoteExitMarker();
    const qsizetype at = errorOutput.lastIndexOf(marker);
    if (at < 0)
        return std::nullopt;
    return parseLeadingInteger(errorOutput.mid(at + marker.size()).trimmed());
}

std::optional<qint64> parseRemoteProcessCount(const QString& errorOutput)
{
    const QString marker = remoteProcessCountMarker();
    const qsizetype at = errorOutput.lastIndexOf(marker);
    if (at < 0)
        return std::nullopt;
    const qsizetype from = at + marker.size();
    qsizetype end = errorOutput.indexOf(QLatin1Char('\n'), from);
    if (end < 0)
        end = errorOutput.size();
    const QString digits = errorOutput.mid(from, end - from).trimmed();
    // Digits only: no sign.
    if (digits.isEmpty() || !digits.front().isDigit())
        return std::nullopt;
    return parseLeadingInteger(digits);
}

QString prefixCharacters(qsizetype count, const QString& text)
{
    if (count <= 0)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype removed = 0;
    while (removed < count) {
        if (finder.toPreviousBoundary() <= 0)
            return QString();
        ++removed;
    }
    return text.left(finder.position());
}

bool isFullContainerIdentifier(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

} // namespace tw
