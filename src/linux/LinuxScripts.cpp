#include "linux/LinuxScripts.h"

#include "foundation/AppLanguage.h"
#include "linux/LinuxManagementError.h"

namespace tw {

namespace {

// Everything after "pid=<number>".
constexpr const char* kProcessDetailHead = R"TWSCRIPT(LC_ALL=C; export LC_ALL
pid=)TWSCRIPT";
constexpr const char* kProcessDetailBody = R"TWSCRIPT(
if [ ! -d "/proc/$pid" ]; then
  printf '\n__TARNWICK_PROCESS_%s__\n' 'NOT_FOUND'
  exit 0
fi
cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null || true)
command=$(tr '\000' ' ' < "/proc/$pid/cmdline" 2>/dev/null || true)
parent=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null | head -1)
parent_name=''
if [ -n "$parent" ] && [ -r "/proc/$parent/comm" ]; then parent_name=$(cat "/proc/$parent/comm" 2>/dev/null || true); fi
open_files=''
if [ -r "/proc/$pid/fd" ]; then open_files=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l | tr -d ' '); fi
printf '%s\037%s\037%s\037%s\037%s' "$pid" "$command" "$cwd" "$open_files" "$parent_name")TWSCRIPT";

constexpr const char* kKillCommandHead = "LC_ALL=C; export LC_ALL; kill -";

// The unit (quoted) goes between the head and the tail.
constexpr const char* kSystemdShowHead = R"TWSCRIPT(LC_ALL=C; export LC_ALL
if ! command -v systemctl >/dev/null 2>&1; then
  printf '\n__TARNWICK_%s_UNAVAILABLE__\n' 'SYSTEMD'
  exit 0
fi
if [ ! -d /run/systemd/system ]; then
  printf '\n__TARNWICK_%s_UNAVAILABLE__\n' 'SYSTEMD'
  exit 0
fi
details=$(systemctl show )TWSCRIPT";
constexpr const char* kSystemdShowTail = R"TWSCRIPT( --no-pager --property=Id,Description,LoadState,ActiveState,SubState,UnitFileState,MainPID,ActiveEnterTimestamp)
status=$?
if [ "$status" -ne 0 ]; then exit "$status"; fi
printf '%s\n' "$details" | awk 'BEGIN { RS=""; ORS="\036" } NF { print $0 }')TWSCRIPT";

void requirePositivePid(std::int32_t pid)
{
    if (pid <= 0)
        throw LinuxManagementError::invalidIdentifier(localized("PID 必须是正整数。"));
}

bool isUnitNameCharacter(char32_t scalar)
{
    switch (scalar) {
    case U'.':
    case U'_':
    case U'@':
    case U':':
    case U'-':
    case U'\\':
        return true;
    default:
        break;
    }
    switch (QChar::category(scalar)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

} // namespace

QString shellSingleQuoted(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\"'\"'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString processDetailScript(std::int32_t pid)
{
    requirePositivePid(pid);
    return QString::fromUtf8(kProcessDetailHead) + QString::number(pid) + QString::fromUtf8(kProcessDetailBody);
}

QString killCommand(std::int32_t pid, bool force)
{
    requirePositivePid(pid);
    return QString::fromUtf8(kKillCommandHead) + (force ? QLatin1String("KILL") : QLatin1String("TERM"))
        + QLatin1Char(' ') + QString::number(pid);
}

bool isValidSystemdUnitName(const QString& name)
{
    if (!name.endsWith(QLatin1String(".service")))
        return false;
    for (const char32_t scalar : name.toUcs4()) {
        if (!isUnitNameCharacter(scalar))
            return false;
    }
    return true;
}

void validatedSystemdUnitName(const QString& name)
{
    if (!isValidSystemdUnitName(name))
        throw LinuxManagementError::invalidIdentifier(localized("systemd unit 名称不受支持：%@", {name}));
}

QString systemdShowScript(const QString& unit)
{
    validatedSystemdUnitName(unit);
    return QString::fromUtf8(kSystemdShowHead) + shellSingleQuoted(unit) + QString::fromUtf8(kSystemdShowTail);
}

} // namespace tw
