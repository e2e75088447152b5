#include "linux/views/LinuxSystemInspectionPresentation.h"

#include "design/TW.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxMetrics.h"

#include <QLocale>

#include <algorithm>

#include <cmath>

namespace tw {

const std::vector<LinuxInspectionTab>& allLinuxInspectionTabs()
{
    static const std::vector<LinuxInspectionTab> tabs{LinuxInspectionTab::ports, LinuxInspectionTab::mounts,
                                                      LinuxInspectionTab::schedules, LinuxInspectionTab::sessions};
    return tabs;
}

QString linuxInspectionTabRawValue(LinuxInspectionTab tab)
{
    switch (tab) {
    case LinuxInspectionTab::ports: return QStringLiteral("ports");
    case LinuxInspectionTab::mounts: return QStringLiteral("mounts");
    case LinuxInspectionTab::schedules: return QStringLiteral("schedules");
    case LinuxInspectionTab::sessions: return QStringLiteral("sessions");
    }
    return {};
}

QString linuxInspectionTabTitle(LinuxInspectionTab tab)
{
    switch (tab) {
    case LinuxInspectionTab::ports: return localized("监听端口");
    case LinuxInspectionTab::mounts: return localized("文件系统");
    case LinuxInspectionTab::schedules: return localized("定时任务");
    case LinuxInspectionTab::sessions: return localized("登录会话");
    }
    return {};
}

namespace {

long long roundedPercent(double percent)
{
    percent = std::clamp(percent, -1'000'000.0, 1'000'000.0);
    return static_cast<long long>(std::round(percent));
}

} // namespace

std::optional<QString> linuxFullestMountText(double ratio)
{
    const double percent = ratio * 100;
    if (!std::isfinite(percent))
        return std::nullopt;
    return localized("最满 %lld%", {roundedPercent(percent)});
}

std::array<LinuxInspectionSummaryCard, 4> linuxInspectionSummary(const std::optional<LinuxSystemInspection>& inspection)
{
    const QString dash = QStringLiteral("—");
    const QString waiting = localized("等待读取");
    std::array<LinuxInspectionSummaryCard, 4> cards{
        LinuxInspectionSummaryCard{localized("对外监听"), dash, waiting, TW::color(TW::Metric::networkDown), {}},
        LinuxInspectionSummaryCard{localized("文件系统"), dash, waiting, TW::color(TW::Metric::disk), {}},
        LinuxInspectionSummaryCard{localized("定时任务"), dash, waiting, TW::color(TW::Metric::load), {}},
        LinuxInspectionSummaryCard{localized("登录会话"), dash, localized("当前在线"), TW::color(TW::Metric::cpu),
                                   {}},
    };
    if (!inspection)
        return cards;
    if (inspection->ports) {
        const QList<LinuxListeningPortGroup> groups = LinuxSystemInspectionParser::groupPorts(*inspection->ports);
        long long exposed = 0;
        long long risky = 0;
        for (const LinuxListeningPortGroup& group : groups) {
            if (group.isLoopbackOnly)
                continue;
            ++exposed;
            if (LinuxSystemInspectionParser::riskLabel(group.port))
                ++risky;
        }
        cards[0].value = QString::number(exposed);
        if (risky > 0) {
            cards[0].detail = localized("%lld 个高风险端口", {risky});
            cards[0].emphasis = TW::critical();
        } else {
            cards[0].detail = localized("共 %lld 个端口", {static_cast<long long>(groups.size())});
        }
    }
    if (inspection->mounts) {
        cards[1].value = QString::number(inspection->mounts->size());
        std::optional<double> fullest;
        for (const LinuxMountUsage& mount : *inspection->mounts) {
            if (!diskUsedShare(mount.usedBytes, mount.availableBytes))
                continue;
            const double ratio = mount.usageRatio();
            if (!fullest || ratio > *fullest)
                fullest = ratio;
        }
        if (fullest) {
            if (const std::optional<QString> text = linuxFullestMountText(*fullest)) {
                cards[1].detail = *text;
                if (*fullest >= 0.92)
                    cards[1].emphasis = TW::critical();
                else if (*fullest >= 0.8)
                    cards[1].emphasis = TW::warning();
            }
        }
    }
    const long long timers = inspection->timers ? inspection->timers->size() : 0;
    const long long cron = inspection->cronJobs ? inspection->cronJobs->size() : 0;
    cards[2].value = QString::number(timers + cron);
    cards[2].detail = localized("%lld 个 timer · %lld 条 cron", {timers, cron});
    if (inspection->sessions)
        cards[3].value = QString::number(inspection->sessions->size());
    return cards;
}

QString linuxInspectionSubtitle(const std::optional<LinuxSystemInspection>& inspection, bool isLoading,
                                const std::optional<QString>& errorMessage, const QString& serverName)
{
    if (errorMessage)
        return *errorMessage;
    if (!inspection)
        return isLoading ? localized("正在通过 SSH 读取…") : localized("尚未读取");
    const QTime time = inspection->collectedAt.toDateTime().toLocalTime().time();
    return serverName + localized(" · 读取于 ") + QLocale().toString(time, QLocale().timeFormat(QLocale::LongFormat).remove(QLatin1Char('t')).trimmed());
}

LinuxInspectionContent linuxInspectionContent(bool hasInspection, bool hasError)
{
    if (hasInspection)
        return LinuxInspectionContent::list;
    return hasError ? LinuxInspectionContent::error : LinuxInspectionContent::placeholder;
}

QString linuxInspectionSearchTerm(const QString& searchText)
{
    qsizetype start = 0;
    qsizetype end = searchText.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(searchText.at(start)))
        ++start;
    while (end > start && blank(searchText.at(end - 1)))
        --end;
    return searchText.mid(start, end - start);
}

namespace {

bool anyContains(const QString& term, std::initializer_list<std::optional<QString>> fields)
{
    if (term.isEmpty())
        return true;
    for (const std::optional<QString>& field : fields)
        if (field && field->contains(term, Qt::CaseInsensitive))
            return true;
    return false;
}

template <class T, class Fields>
QList<T> filtered(const QList<T>& items, const QString& searchText, Fields fields)
{
    const QString term = linuxInspectionSearchTerm(searchText);
    if (term.isEmpty())
        return items;
    QList<T> kept;
    for (const T& item : items)
        if (fields(term, item))
            kept.append(item);
    return kept;
}

} // namespace

QList<LinuxListeningPortGroup> linuxVisiblePortGroups(const QList<LinuxListeningPort>& ports,
                                                      const QString& searchText, bool showsLoopback)
{
    QList<LinuxListeningPortGroup> groups;
    for (const LinuxListeningPortGroup& group : LinuxSystemInspectionParser::groupPorts(ports))
        if (showsLoopback || !group.isLoopbackOnly)
            groups.append(group);
    return filtered(groups, searchText, [](const QString& term, const LinuxListeningPortGroup& group) {
        std::optional<QString> risk;
        if (!group.isLoopbackOnly)
            risk = LinuxSystemInspectionParser::riskLabel(group.port);
        return anyContains(term, {QString::number(group.port), group.addresses.join(QLatin1Char(' ')), group.process,
                                  risk});
    });
}

QList<LinuxMountUsage> linuxVisibleMounts(const QList<LinuxMountUsage>& mounts, const QString& searchText)
{
    return filtered(mounts, searchText, [](const QString& term, const LinuxMountUsage& mount) {
        return anyContains(term, {mount.mountPoint, mount.filesystem, mount.type});
    });
}

QList<LinuxTimerEntry> linuxVisibleTimers(const QList<LinuxTimerEntry>& timers, const QString& searchText)
{
    return filtered(timers, searchText, [](const QString& term, const LinuxTimerEntry& timer) {
        return anyContains(term, {timer.unit, timer.activates, timer.description});
    });
}

QList<LinuxCronEntry> linuxVisibleCronJobs(const QList<LinuxCronEntry>& cronJobs, const QString& searchText)
{
    return filtered(cronJobs, searchText, [](const QString& term, const LinuxCronEntry& entry) {
        return anyContains(term, {entry.schedule, entry.command});
    });
}

QList<LinuxLoginSession> linuxVisibleSessions(const QList<LinuxLoginSession>& sessions, const QString& searchText)
{
    return filtered(sessions, searchText, [](const QString& term, const LinuxLoginSession& session) {
        return anyContains(term, {session.user, session.terminal, session.origin});
    });
}

QString linuxPortProtocolText(LinuxListeningPort::Proto proto)
{
    return proto == LinuxListeningPort::Proto::tcp ? QStringLiteral("TCP") : QStringLiteral("UDP");
}

QString linuxPortAddressesText(const LinuxListeningPortGroup& group)
{
    return group.addresses.join(QStringLiteral("  ·  "));
}

std::optional<QString> linuxPortProcessText(const LinuxListeningPortGroup& group)
{
    if (!group.process)
        return std::nullopt;
    if (!group.pid)
        return *group.process;
    return *group.process + QStringLiteral(" · PID ") + QString::number(*group.pid);
}

LinuxPortExposure linuxPortExposure(const LinuxListeningPortGroup& group)
{
    if (group.isLoopbackOnly)
        return {localized("仅本机"), TW::neutral(), std::nullopt};
    const std::optional<QString> risk = LinuxSystemInspectionParser::riskLabel(group.port);
    return {localized("对外"), risk ? TW::critical() : TW::accent(), risk};
}

LinuxMountUsageText linuxMountUsage(const LinuxMountUsage& mount)
{
    const std::optional<double> share = diskUsedShare(mount.usedBytes, mount.availableBytes);
    if (mount.totalBytes < 1 || !share)
        return {std::nullopt, localized("—"), TW::inkTertiary()};
    const double fraction = *share;
    const QString percent = localized("%lld%", {roundedPercent(fraction * 100)});
    const DynamicColor& color = fraction >= 0.92 ? TW::critical() : fraction >= 0.8 ? TW::warning() : TW::ink();
    return {fraction, percent, color};
}

QString linuxMountSizesText(const LinuxMountUsage& mount)
{
    return localized("%@ / %@", {TW::formatBytes(mount.usedBytes, TW::ByteCountStyle::binary),
                                 TW::formatBytes(mount.totalBytes, TW::ByteCountStyle::binary)});
}

QString linuxInspectionUnavailableText(LinuxInspectionTab tab, bool crontab)
{
    switch (tab) {
    case LinuxInspectionTab::ports: return localized("服务器上没有 ss 命令，无法列出监听端口。");
    case LinuxInspectionTab::mounts: return localized("无法读取文件系统信息。");
    case LinuxInspectionTab::schedules:
        return crontab ? localized("服务器上没有 crontab 命令。") : localized("此服务器不使用 systemd。");
    case LinuxInspectionTab::sessions: return localized("无法读取登录会话。");
    }
    return {};
}

QString linuxInspectionEmptyText(LinuxInspectionTab tab, bool crontab)
{
    if (tab == LinuxInspectionTab::schedules && crontab)
        return localized("当前用户没有 crontab 任务");
    if (tab == LinuxInspectionTab::sessions)
        return localized("当前没有登录会话");
    return localized("没有匹配的条目");
}

} // namespace tw
