#include "linux/views/LinuxServicePresentation.h"

#include "design/TW.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxServerWorkspaceStore.h"

#include <algorithm>

namespace tw {

namespace {

// The code point at `i` and the number of UTF-16 units it takes.
char32_t codePointAt(const QString& text, qsizetype i, qsizetype& width)
{
    const char16_t unit = text.at(i).unicode();
    if (QChar::isHighSurrogate(unit) && i + 1 < text.size()) {
        const char16_t low = text.at(i + 1).unicode();
        if (QChar::isLowSurrogate(low)) {
            width = 2;
            return QChar::surrogateToUcs4(unit, low);
        }
    }
    width = 1;
    return unit;
}

const QString& sortField(const LinuxServiceUnit& unit, LinuxServiceSortColumn column)
{
    switch (column) {
    case LinuxServiceSortColumn::activeState:
        return unit.activeState;
    case LinuxServiceSortColumn::subState:
        return unit.subState;
    case LinuxServiceSortColumn::unitFileState:
        return unit.unitFileState;
    case LinuxServiceSortColumn::name:
        break;
    }
    return unit.name;
}

} // namespace

int compareByCodePoints(const QString& a, const QString& b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        const char16_t x = a.at(i).unicode();
        const char16_t y = b.at(j).unicode();
        // Outside the surrogate range UTF-16 units are the code points.
        if (!QChar::isSurrogate(x) && !QChar::isSurrogate(y)) {
            if (x != y)
                return x < y ? -1 : 1;
            ++i;
            ++j;
            continue;
        }
        qsizetype wa = 1;
        qsizetype wb = 1;
        const char32_t p = codePointAt(a, i, wa);
        const char32_t q = codePointAt(b, j, wb);
        if (p != q)
            return p < q ? -1 : 1;
        i += wa;
        j += wb;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

QList<LinuxServiceUnit> linuxVisibleServices(const QList<LinuxServiceUnit>& services, LinuxServiceFilter filter,
                                             const QString& searchText, const QList<LinuxServiceSortKey>& sortOrder)
{
    QList<LinuxServiceUnit> rows;
    rows.reserve(services.size());
    for (const LinuxServiceUnit& unit : services) {
        if (!linuxServiceFilterMatches(filter, unit))
            continue;
        if (!searchText.isEmpty() && !unit.name.contains(searchText, Qt::CaseInsensitive)
            && !unit.description.contains(searchText, Qt::CaseInsensitive))
            continue;
        rows.push_back(unit);
    }
    if (sortOrder.isEmpty())
        return rows;
    std::stable_sort(rows.begin(), rows.end(), [&](const LinuxServiceUnit& a, const LinuxServiceUnit& b) {
        for (const LinuxServiceSortKey& key : sortOrder) {
            const int order = compareByCodePoints(sortField(a, key.column), sortField(b, key.column));
            if (order != 0)
                return key.ascending ? order < 0 : order > 0;
        }
        return false;
    });
    return rows;
}

ServiceListSummary linuxServiceSummary(const LinuxServerWorkspaceStore& workspace, const QUuid& serverID)
{
    std::optional<QList<LinuxServiceUnit>> services;
    const auto found = workspace.serviceStore().services().constFind(serverID);
    if (found != workspace.serviceStore().services().constEnd())
        services = found.value();
    return ServiceListSummary::make(workspace.serviceStore().systemdStatus(serverID), services,
                                    workspace.serviceStore().refreshingServices().contains(serverID),
                                    workspace.serviceStore().serviceError(serverID).has_value());
}

QList<ServiceHeaderMetric> serviceHeaderMetrics(const ServiceListSummary& summary)
{
    const auto value = [&](int count) {
        return summary.isPlaceholder ? QStringLiteral("—") : QString::number(count);
    };
    const auto tint = [&](const DynamicColor& color) { return summary.isPlaceholder ? TW::systemSecondary() : color; };
    return {
        {localized("总计"), value(summary.total), TW::ink()},
        {localized("运行中"), value(summary.running), tint(TW::positive())},
        {localized("失败"), value(summary.failed), tint(TW::critical())},
        {localized("已启用"), value(summary.enabled), tint(TW::accent())},
    };
}

ServiceCapabilityBadge serviceCapabilityBadge(ServiceListSummary::Phase phase)
{
    using Phase = ServiceListSummary::Phase;
    switch (phase) {
    case Phase::loading:
        return {localized("正在读取"), TW::accent(), true};
    case Phase::ready:
        return {localized("可管理"), TW::positive(), false};
    case Phase::failed:
        return {localized("读取失败"), TW::warning(), false};
    case Phase::unsupported:
        return {localized("不支持"), TW::systemSecondary(), false};
    case Phase::permissionDenied:
        return {localized("权限不足"), TW::warning(), false};
    case Phase::notChecked:
        break;
    }
    return {localized("尚未检测"), TW::systemSecondary(), false};
}

ServiceStateLook serviceStateLook(LinuxServiceRuntimeState state)
{
    switch (state) {
    case LinuxServiceRuntimeState::running:
        return {QStringLiteral("play.circle.fill"), TW::positive()};
    case LinuxServiceRuntimeState::stopped:
        return {QStringLiteral("stop.circle"), TW::systemSecondary()};
    case LinuxServiceRuntimeState::failed:
        return {QStringLiteral("exclamationmark.triangle.fill"), TW::critical()};
    case LinuxServiceRuntimeState::activating:
    case LinuxServiceRuntimeState::reloading:
        return {QStringLiteral("arrow.triangle.2.circlepath"), TW::accent()};
    case LinuxServiceRuntimeState::deactivating:
        return {QStringLiteral("arrow.triangle.2.circlepath"), TW::warning()};
    case LinuxServiceRuntimeState::unknown:
        break;
    }
    return {QStringLiteral("questionmark.circle"), TW::systemSecondary()};
}

QString serviceDisplayName(const QString& unit)
{
    static const QString suffix = QStringLiteral(".service");
    if (unit.size() > suffix.size() && unit.endsWith(suffix))
        return unit.chopped(suffix.size());
    return unit;
}

ServiceContentState serviceContentState(const QList<LinuxServiceUnit>& services, qsizetype visibleCount,
                                        const ServiceListSummary& summary, const LinuxCapabilityStatus& status,
                                        const std::optional<QString>& error, std::optional<bool> lastReachable)
{
    using Kind = ServiceContentState::Kind;
    using Style = LinuxWorkspaceStateStyle;
    const bool empty = services.isEmpty();
    const auto block = [](Style style, QString title, QString detail, std::optional<QString> action = std::nullopt) {
        return ServiceContentState{Kind::block, style, std::move(title), std::move(detail), std::move(action)};
    };
    if (empty && summary.phase == ServiceListSummary::Phase::loading)
        return block(Style::loading, localized("正在读取服务"), localized("读取服务状态、启动策略和主进程。"));
    if (status.value() == LinuxCapabilityStatus::Case::permissionDenied)
        return block(Style::permissionDenied, localized("没有 systemd 读取权限"), status.text(), localized("重新检测"));
    if (status.value() == LinuxCapabilityStatus::Case::unavailable)
        return block(Style::unsupported, localized("systemd 不可用"), status.text());
    if (lastReachable == false && empty)
        return block(Style::disconnected, localized("Linux 服务器已断开"),
                     error.value_or(localized("请检查 SSH 连接后重试。")), localized("重新连接"));
    if (error && empty)
        return block(Style::failure, localized("无法读取服务"), *error, localized("重试"));
    if (!empty && visibleCount > 0)
        return {};
    if (!empty)
        return ServiceContentState{Kind::noResults, Style::empty, {}, {}, std::nullopt};
    if (summary.phase != ServiceListSummary::Phase::notChecked)
        return block(Style::empty, localized("没有服务数据"),
                     localized("本次成功读取未返回可显示的 systemd service 单元。"), localized("刷新"));
    return block(Style::empty, localized("尚未读取服务"), localized("刷新后查看此服务器的 systemd 服务。"),
                 localized("读取服务"));
}

ServiceActionAvailability serviceActionAvailability(const LinuxServiceUnit& unit, bool isBusy)
{
    const LinuxServiceRuntimeState state = linuxServiceRuntimeState(unit);
    const bool enabled = linuxUnitFileCategory(unit.unitFileState) == LinuxUnitFileCategory::enabled;
    ServiceActionAvailability offered;
    offered.start = !isBusy && state != LinuxServiceRuntimeState::running;
    offered.restart = !isBusy && state == LinuxServiceRuntimeState::running;
    offered.stop = !isBusy && state != LinuxServiceRuntimeState::stopped;
    offered.bootMenu = !isBusy;
    offered.enable = !enabled;
    offered.disable = enabled;
    return offered;
}

QString serviceConfirmationTitle(LinuxServiceAction action, const QString& unit)
{
    return localized("%@ %@？", {linuxServiceActionTitle(action), unit});
}

QString serviceActionErrorText(const LinuxManagementError& error)
{
    QStringList parts;
    const QString description = error.userMessage();
    if (!description.isEmpty())
        parts << description;
    if (const std::optional<QString> detail = error.detail())
        parts << *detail;
    return parts.join(QLatin1Char('\n'));
}

QList<ServiceJournalLine> serviceJournalVisibleLines(const std::optional<LinuxServiceJournal>& journal,
                                                     const QString& searchText)
{
    QList<ServiceJournalLine> visible;
    if (!journal)
        return visible;
    QString content = journal->content;
    content.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList lines = content.split(QLatin1Char('\n'));
    visible.reserve(lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (searchText.isEmpty() || lines.at(i).contains(searchText, Qt::CaseInsensitive))
            visible.push_back({int(i), lines.at(i)});
    }
    return visible;
}

QString serviceJournalCopyText(const QList<ServiceJournalLine>& lines)
{
    QStringList texts;
    texts.reserve(lines.size());
    for (const ServiceJournalLine& line : lines)
        texts << line.text;
    return texts.join(QLatin1Char('\n'));
}

ServiceJournalContent serviceJournalContent(bool loading, bool hasJournal, const std::optional<LinuxManagementError>& error,
                                            qsizetype visibleCount, const QString& searchText)
{
    using Kind = ServiceJournalContent::Kind;
    if (loading && !hasJournal)
        return {Kind::loading, localized("正在后台读取 journal"), localized("数据会在后台自动更新，无需停留等待。"),
                QStringLiteral("doc.text.magnifyingglass"), false};
    if (error) {
        const QString message = error->userMessage();
        return {Kind::failure, localized("无法读取服务日志"), message.isEmpty() ? localized("无法读取服务日志") : message,
                QStringLiteral("doc.badge.exclamationmark"),
                error->value() == LinuxManagementError::Case::permissionDenied};
    }
    if (visibleCount > 0)
        return {Kind::lines, {}, {}, {}, false};
    if (searchText.isEmpty())
        return {Kind::empty, localized("最近没有日志"), localized("journalctl 没有返回该服务最近 200 行记录。"),
                QStringLiteral("doc.text.magnifyingglass"), false};
    return {Kind::empty, localized("没有匹配日志"), localized("尝试更换搜索关键词。"),
            QStringLiteral("doc.text.magnifyingglass"), false};
}

QString servicePermissionHint()
{
    return localized("请在服务器上为此 SSH 用户配置所需 systemctl / journalctl 权限后重试。");
}

} // namespace tw
