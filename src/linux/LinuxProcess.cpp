#include "linux/LinuxProcess.h"

#include "foundation/AppLanguage.h"

#include <QTextBoundaryFinder>

#include <array>
#include <utility>

namespace tw {

namespace {

constexpr std::array<std::pair<LinuxProcessState, const char*>, 8> kRawValues = {{
    {LinuxProcessState::running, "running"},
    {LinuxProcessState::sleeping, "sleeping"},
    {LinuxProcessState::uninterruptibleSleep, "uninterruptibleSleep"},
    {LinuxProcessState::stopped, "stopped"},
    {LinuxProcessState::zombie, "zombie"},
    {LinuxProcessState::idle, "idle"},
    {LinuxProcessState::dead, "dead"},
    {LinuxProcessState::unknown, "unknown"},
}};

} // namespace

LinuxProcessState linuxProcessState(const QString& psState)
{
    if (psState.isEmpty())
        return LinuxProcessState::unknown;
    // The first user-perceived character: a letter followed by a combining
    // mark is not the bare letter. A letter followed by ASCII (the flags
    // "s", "+", "<", ...) always ends there; only other text needs the
    // grapheme rules.
    qsizetype end = 1;
    if (psState.size() > 1 && (psState.at(1).unicode() >= 0x80 || psState.at(0).unicode() >= 0x80)) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, psState);
        end = finder.toNextBoundary();
    }
    const QStringView first = QStringView(psState).left(end > 0 ? end : psState.size());
    if (first.size() != 1)
        return LinuxProcessState::unknown;
    switch (first.front().unicode()) {
    case u'R':
        return LinuxProcessState::running;
    case u'S':
        return LinuxProcessState::sleeping;
    case u'D':
        return LinuxProcessState::uninterruptibleSleep;
    case u'T':
    case u't':
        return LinuxProcessState::stopped;
    case u'Z':
        return LinuxProcessState::zombie;
    case u'I':
        return LinuxProcessState::idle;
    case u'X':
    case u'x':
        return LinuxProcessState::dead;
    default:
        return LinuxProcessState::unknown;
    }
}

QString linuxProcessStateTitle(LinuxProcessState state)
{
    switch (state) {
    case LinuxProcessState::running:
        return localized("运行中");
    case LinuxProcessState::sleeping:
        return localized("休眠");
    case LinuxProcessState::uninterruptibleSleep:
        return localized("I/O 等待");
    case LinuxProcessState::stopped:
        return localized("已停止");
    case LinuxProcessState::zombie:
        return localized("僵尸");
    case LinuxProcessState::idle:
        return localized("空闲");
    case LinuxProcessState::dead:
        return localized("已退出");
    case LinuxProcessState::unknown:
        break;
    }
    return localized("未知");
}

QString linuxProcessStateRawValue(LinuxProcessState state)
{
    for (const auto& [value, raw] : kRawValues) {
        if (value == state)
            return QString::fromLatin1(raw);
    }
    return QStringLiteral("unknown");
}

std::optional<LinuxProcessState> linuxProcessStateFromRawValue(const QString& rawValue)
{
    for (const auto& [value, raw] : kRawValues) {
        if (rawValue == QLatin1String(raw))
            return value;
    }
    return std::nullopt;
}

} // namespace tw
