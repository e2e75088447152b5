/*
 * Turns systemd property text, one `Key=value` per line, into LinuxServiceUnit values and derives
 * what the service list shows from them: states, categories, filter matches, counts and localized
 * labels. Text enters through parseSystemdUnitList, which looks for the marker of a host without
 * systemd, cuts the output into blocks and has parseSystemdShowBlock read each one;
 * checkedSystemdDetail adds a name check for a single unit. A unit keeps systemd's own state
 * words, and the filters and the summary classify them through the same functions, so a count and
 * its filter agree. Nothing is cached here, and unusable output is thrown as a
 * LinuxManagementError.
 */
#include "linux/LinuxServiceUnit.h"

#include "foundation/AppLanguage.h"
#include "linux/LinuxManagementError.h"

#include <QHash>
#include <QSet>

#include <array>
#include <utility>

namespace tw {

namespace {

// Read in both directions, so an action's text converts back to the same action. A new action
// needs an entry here, or it turns into an empty string and cannot be read back.
constexpr std::array<std::pair<LinuxServiceAction, const char*>, 5> kActionRawValues = {{
    {LinuxServiceAction::start, "start"},
    {LinuxServiceAction::restart, "restart"},
    {LinuxServiceAction::stop, "stop"},
    {LinuxServiceAction::enable, "enable"},
    {LinuxServiceAction::disable, "disable"},
}};

// `unknown` has its own entry: the text "unknown" reads back as a state, while a text outside the
// table gives no value.
constexpr std::array<std::pair<LinuxServiceRuntimeState, const char*>, 7> kRuntimeRawValues = {{
    {LinuxServiceRuntimeState::running, "running"},
    {LinuxServiceRuntimeState::stopped, "stopped"},
    {LinuxServiceRuntimeState::failed, "failed"},
    {LinuxServiceRuntimeState::activating, "activating"},
    {LinuxServiceRuntimeState::deactivating, "deactivating"},
    {LinuxServiceRuntimeState::reloading, "reloading"},
    {LinuxServiceRuntimeState::unknown, "unknown"},
}};

// Stands alone on a line, surrounding whitespace aside, when the host has no systemd.
const QString kUnavailableMarker = QStringLiteral("__TARNWICK_SYSTEMD_UNAVAILABLE__");

// Covers vertical tab, form feed, next line and the Unicode line and paragraph separators besides
// LF and CR. The block separator 0x1E is not among them. A property value holding one of these
// characters is cut there, and the rest is read as a line of its own.
bool isLineBreak(QChar c)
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

// Non-empty lines; a carriage return and line feed count as one break
// (the empty piece between them is dropped anyway).
QStringList nonEmptyLines(const QString& text)
{
    QStringList lines;
    QString current;
    for (const QChar c : text) {
        if (isLineBreak(c)) {
            if (!current.isEmpty())
                lines.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    // Text need not end in a line break; this keeps its last line.
    if (!current.isEmpty())
        lines.append(current);
    return lines;
}

// Accepts an optional sign and ASCII digits, nothing else, and returns only values above zero:
// "812" and "+812" give 812, while "", "0", "-5" and "12a" give nothing. systemd reports a MainPID
// of 0 for a unit without a main process, so that case ends up as no PID.
std::optional<std::int32_t> positivePid(const QString& text)
{
    QStringView digits(text);
    if (digits.startsWith(u'+') || digits.startsWith(u'-'))
        digits = digits.mid(1);
    if (digits.isEmpty())
        return std::nullopt;
    // Checked before the conversion because toInt would also accept surrounding whitespace.
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    bool ok = false;
    // Converts the whole text, sign included, so "-5" is turned away as negative rather than read
    // as 5. A number too large for 32 bits, such as 2147483648, clears `ok`.
    const std::int32_t value = text.toInt(&ok, 10);
    if (!ok || value <= 0)
        return std::nullopt;
    return value;
}

} // namespace

// Reads one unit. Lines without "=" are ignored, a repeated key keeps its last value, and only the
// Id is trimmed.
LinuxServiceUnit parseSystemdShowBlock(const QString& block)
{
    QHash<QString, QString> values;
    for (const QString& line : nonEmptyLines(block)) {
        // The first "=" splits the line, so "Description=a=b" keeps "a=b" as its value.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        values.insert(line.left(equals), line.mid(equals + 1));
    }
    const QString id = values.value(QStringLiteral("Id")).trimmed();
    // The Id must have text, but the three state keys need only be present: "SubState=" passes
    // with an empty value.
    if (id.isEmpty() || !values.contains(QStringLiteral("LoadState")) || !values.contains(QStringLiteral("ActiveState"))
        || !values.contains(QStringLiteral("SubState"))) {
        throw LinuxManagementError::parseFailed(QStringLiteral("systemd 服务"),
                                                localized("缺少 Id、LoadState、ActiveState 或 SubState。"));
    }
    LinuxServiceUnit unit;
    unit.name = id;
    // The fallback applies when the key is missing; an empty "Description=" stays empty.
    unit.description = values.contains(QStringLiteral("Description")) ? values.value(QStringLiteral("Description")) : id;
    unit.loadState = values.value(QStringLiteral("LoadState"));
    unit.activeState = values.value(QStringLiteral("ActiveState"));
    unit.subState = values.value(QStringLiteral("SubState"));
    // "unknown" is no category's word, so linuxUnitFileCategory files it under `other`, as it does
    // an empty value.
    unit.unitFileState = values.contains(QStringLiteral("UnitFileState")) ? values.value(QStringLiteral("UnitFileState"))
                                                                           : QStringLiteral("unknown");
    unit.mainPID = positivePid(values.value(QStringLiteral("MainPID")));
    // Kept as the text systemd printed, not parsed into a date.
    const QString since = values.value(QStringLiteral("ActiveEnterTimestamp"));
    if (!since.isEmpty())
        unit.activeSince = since;
    return unit;
}

// Returns the units in output order. One block that cannot be read fails the whole list, since the
// error of parseSystemdShowBlock is passed on.
QList<LinuxServiceUnit> parseSystemdUnitList(const QString& output)
{
    // Has to come before the parsing: the marker line holds no "=", so on its own it would be
    // reported as a block with missing keys instead of as a host without systemd.
    for (const QString& line : nonEmptyLines(output)) {
        if (line.trimmed() == kUnavailableMarker)
            throw LinuxManagementError::systemdUnavailable();
    }
    // Blank output means no units. Without this it would be taken as one block and fail for its
    // missing Id.
    if (output.trimmed().isEmpty())
        return {};
    QStringList blocks;
    // 0x1E, the ASCII record separator, stands between units; output without one is a single
    // block. Empty parts, as after a trailing separator, are skipped.
    if (output.contains(QChar(0x1E)))
        blocks = output.split(QChar(0x1E), Qt::SkipEmptyParts);
    else
        blocks.append(output);
    QList<LinuxServiceUnit> units;
    QSet<QString> seen;
    for (const QString& block : blocks) {
        LinuxServiceUnit unit = parseSystemdShowBlock(block);
        // The first block with a given Id wins, so names in the result are unique.
        if (seen.contains(unit.name))
            continue;
        seen.insert(unit.name);
        units.append(std::move(unit));
    }
    return units;
}

// Reads the answer to a request for one unit. The first unit's Id must equal the requested name
// exactly, including case; blank output fails the same way, and units after the first are ignored.
LinuxServiceUnit checkedSystemdDetail(const QString& output, const QString& unit)
{
    const QList<LinuxServiceUnit> units = parseSystemdUnitList(output);
    if (units.isEmpty() || units.first().name != unit)
        throw LinuxManagementError::parseFailed(localized("服务详情"), localized("返回的 unit 与请求不匹配。"));
    return units.first();
}

QString linuxServiceActionRawValue(LinuxServiceAction action)
{
    for (const auto& [value, raw] : kActionRawValues) {
        if (value == action)
            return QString::fromLatin1(raw);
    }
    return {};
}

// Matches exactly, case included: "stop" is found, "Stop" is not.
std::optional<LinuxServiceAction> linuxServiceActionFromRawValue(const QString& rawValue)
{
    for (const auto& [value, raw] : kActionRawValues) {
        if (rawValue == QLatin1String(raw))
            return value;
    }
    return std::nullopt;
}

QString linuxServiceActionTitle(LinuxServiceAction action)
{
    // Without a default label, compilers that check enum switches can point out a missing action;
    // the return below serves values outside the enum.
    switch (action) {
    case LinuxServiceAction::start:
        return localized("启动");
    case LinuxServiceAction::restart:
        return localized("重启");
    case LinuxServiceAction::stop:
        return localized("停止");
    case LinuxServiceAction::enable:
        return localized("启用开机启动");
    case LinuxServiceAction::disable:
        return localized("禁用开机启动");
    }
    return {};
}

// Names the same three actions for which linuxServiceActionConfirmationMessage has a text; change
// both together, or a confirmation appears without its message.
bool linuxServiceActionRequiresConfirmation(LinuxServiceAction action)
{
    return action == LinuxServiceAction::restart || action == LinuxServiceAction::stop
        || action == LinuxServiceAction::disable;
}

std::optional<QString> linuxServiceActionConfirmationMessage(LinuxServiceAction action)
{
    switch (action) {
    case LinuxServiceAction::restart:
        return localized("服务会短暂中断，成功后将自动刷新状态。");
    case LinuxServiceAction::stop:
        return localized("依赖此服务的应用可能会立即不可用。");
    case LinuxServiceAction::disable:
        return localized("这不会停止当前服务，但下次启动系统时不会自动运行。");
    case LinuxServiceAction::start:
    case LinuxServiceAction::enable:
        break;
    }
    return std::nullopt;
}

// Falls back to "unknown", unlike the action's counterpart, which falls back to an empty string.
QString linuxServiceRuntimeStateRawValue(LinuxServiceRuntimeState state)
{
    for (const auto& [value, raw] : kRuntimeRawValues) {
        if (value == state)
            return QString::fromLatin1(raw);
    }
    return QStringLiteral("unknown");
}

// Does not fall back to `unknown`, so a caller can tell an unlisted text from that state.
std::optional<LinuxServiceRuntimeState> linuxServiceRuntimeStateFromRawValue(const QString& rawValue)
{
    for (const auto& [value, raw] : kRuntimeRawValues) {
        if (rawValue == QLatin1String(raw))
            return value;
    }
    return std::nullopt;
}

QString linuxServiceRuntimeStateDisplayName(LinuxServiceRuntimeState state)
{
    switch (state) {
    case LinuxServiceRuntimeState::running:
        return localized("运行中");
    case LinuxServiceRuntimeState::stopped:
        return localized("已停止");
    case LinuxServiceRuntimeState::failed:
        return localized("失败");
    case LinuxServiceRuntimeState::activating:
        return localized("启动中");
    case LinuxServiceRuntimeState::deactivating:
        return localized("停止中");
    case LinuxServiceRuntimeState::reloading:
        return localized("重载中");
    case LinuxServiceRuntimeState::unknown:
        break;
    }
    return localized("未知");
}

// Ignores case and folds the "-runtime" variants into their base category: "enabled-runtime"
// counts as enabled. Words not listed here, and an empty text, become `other`.
LinuxUnitFileCategory linuxUnitFileCategory(const QString& unitFileState)
{
    const QString state = unitFileState.toLower();
    if (state == u"enabled" || state == u"enabled-runtime")
        return LinuxUnitFileCategory::enabled;
    if (state == u"disabled")
        return LinuxUnitFileCategory::disabled;
    if (state == u"static")
        return LinuxUnitFileCategory::static_;
    if (state == u"masked" || state == u"masked-runtime")
        return LinuxUnitFileCategory::masked;
    if (state == u"indirect")
        return LinuxUnitFileCategory::indirect;
    if (state == u"generated")
        return LinuxUnitFileCategory::generated;
    if (state == u"alias")
        return LinuxUnitFileCategory::alias;
    if (state == u"transient")
        return LinuxUnitFileCategory::transient;
    return LinuxUnitFileCategory::other;
}

QString linuxUnitFileCategoryDisplayName(LinuxUnitFileCategory category)
{
    switch (category) {
    case LinuxUnitFileCategory::enabled:
        return localized("已启用");
    case LinuxUnitFileCategory::disabled:
        return localized("已禁用");
    case LinuxUnitFileCategory::static_:
        return localized("静态");
    case LinuxUnitFileCategory::masked:
        return localized("已屏蔽");
    case LinuxUnitFileCategory::indirect:
        return localized("间接");
    case LinuxUnitFileCategory::generated:
        return localized("生成");
    case LinuxUnitFileCategory::alias:
        return localized("别名");
    case LinuxUnitFileCategory::transient:
        return localized("临时");
    case LinuxUnitFileCategory::other:
        break;
    }
    return localized("未知");
}

QString linuxServiceFilterTitle(LinuxServiceFilter filter)
{
    switch (filter) {
    case LinuxServiceFilter::all:
        return localized("全部");
    case LinuxServiceFilter::running:
        return localized("运行中");
    case LinuxServiceFilter::stopped:
        return localized("已停止");
    case LinuxServiceFilter::failed:
        return localized("失败");
    case LinuxServiceFilter::enabled:
        return localized("已启用");
    }
    return {};
}

// The runtime filters and `enabled` look at different properties, so a running unit that is
// enabled matches both. Activating, deactivating, reloading and unknown units match none of the
// runtime filters.
bool linuxServiceFilterMatches(LinuxServiceFilter filter, const LinuxServiceUnit& unit)
{
    switch (filter) {
    case LinuxServiceFilter::all:
        return true;
    case LinuxServiceFilter::running:
        return linuxServiceRuntimeState(unit) == LinuxServiceRuntimeState::running;
    case LinuxServiceFilter::stopped:
        return linuxServiceRuntimeState(unit) == LinuxServiceRuntimeState::stopped;
    case LinuxServiceFilter::failed:
        return linuxServiceRuntimeState(unit) == LinuxServiceRuntimeState::failed;
    case LinuxServiceFilter::enabled:
        return linuxUnitFileCategory(unit.unitFileState) == LinuxUnitFileCategory::enabled;
    }
    return false;
}

// Counts and phase are worked out separately: a refresh or an error changes the phase but leaves
// the counts of the list at hand in place.
ServiceListSummary ServiceListSummary::make(const LinuxCapabilityStatus& capability,
                                            const std::optional<QList<LinuxServiceUnit>>& services, bool isRefreshing,
                                            bool hasError)
{
    ServiceListSummary summary;
    const bool counted = capability.value() == LinuxCapabilityStatus::Case::available && services.has_value();
    // Counts need both an available systemd and a list; an empty list still counts, with a total
    // of 0. For an active enabled unit, a failed disabled one and an inactive static one the
    // result is total 3, running 1, failed 1, enabled 1. Units in other states are found only in
    // the total.
    if (counted) {
        summary.isPlaceholder = false;
        summary.total = int(services->size());
        for (const LinuxServiceUnit& unit : *services) {
            const LinuxServiceRuntimeState state = linuxServiceRuntimeState(unit);
            if (state == LinuxServiceRuntimeState::running)
                ++summary.running;
            else if (state == LinuxServiceRuntimeState::failed)
                ++summary.failed;
            if (linuxUnitFileCategory(unit.unitFileState) == LinuxUnitFileCategory::enabled)
                ++summary.enabled;
        }
    }
    // The order sets the priority. A running refresh hides everything else, and a capability
    // problem outranks a plain error, so a refused read shows as permission denied even with
    // `hasError` set. An available systemd without a list, error or refresh ends as not checked.
    if (isRefreshing)
        summary.phase = Phase::loading;
    else if (capability.value() == LinuxCapabilityStatus::Case::permissionDenied)
        summary.phase = Phase::permissionDenied;
    else if (capability.value() == LinuxCapabilityStatus::Case::unavailable)
        summary.phase = Phase::unsupported;
    else if (hasError)
        summary.phase = Phase::failed;
    else if (counted)
        summary.phase = Phase::ready;
    else
        summary.phase = Phase::notChecked;
    // A list next to an error is an earlier result. This holds during a refresh too, when the
    // phase says loading.
    summary.isStale = services.has_value() && hasError;
    return summary;
}

// Gives the text before localization; linuxServiceActionStepLabel passes it through localized().
const char* linuxServiceActionStepSourceText(LinuxServiceAction action)
{
    switch (action) {
    case LinuxServiceAction::start:
        return TW_TEXT("启动服务");
    case LinuxServiceAction::restart:
        return TW_TEXT("重启服务");
    case LinuxServiceAction::stop:
        return TW_TEXT("停止服务");
    case LinuxServiceAction::enable:
        return TW_TEXT("启用开机启动服务");
    case LinuxServiceAction::disable:
        return TW_TEXT("禁用开机启动服务");
    }
    return "";
}

QString linuxServiceActionStepLabel(LinuxServiceAction action)
{
    return localized(linuxServiceActionStepSourceText(action));
}

// The active state decides whenever it is a known word, and the sub state is consulted only
// otherwise. "failed" with "dead" is therefore failed, while an unrecognized active state with
// "dead" is stopped. Case is ignored.
LinuxServiceRuntimeState linuxServiceRuntimeState(const QString& activeState, const QString& subState)
{
    const QString active = activeState.toLower();
    if (active == u"active")
        return LinuxServiceRuntimeState::running;
    if (active == u"inactive")
        return LinuxServiceRuntimeState::stopped;
    if (active == u"failed")
        return LinuxServiceRuntimeState::failed;
    if (active == u"activating")
        return LinuxServiceRuntimeState::activating;
    if (active == u"deactivating")
        return LinuxServiceRuntimeState::deactivating;
    if (active == u"reloading")
        return LinuxServiceRuntimeState::reloading;
    const QString sub = subState.toLower();
    // "exited" counts as running, matching the first rule, where an active unit is running
    // whatever its sub state, such as a one-shot service that has finished.
    if (sub == u"running" || sub == u"exited")
        return LinuxServiceRuntimeState::running;
    if (sub == u"dead")
        return LinuxServiceRuntimeState::stopped;
    if (sub == u"failed")
        return LinuxServiceRuntimeState::failed;
    return LinuxServiceRuntimeState::unknown;
}

} // namespace tw
