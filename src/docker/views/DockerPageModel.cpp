/*
 * Turns Docker records into what the page shows: texts, header and card models, the sorted and
 * filtered container list, menus, inspector rows and confirmation wording. It keeps no state and
 * touches no widget; each function works from its arguments, so a view calls it again after a new
 * snapshot. Small text functions for bytes, rates and percentages come first, and the models and
 * inspector rows are built from them, which keeps the same value written the same way everywhere.
 * A dash stands for a value that is not known, as opposed to a zero.
 */
#include "docker/views/DockerPageModel.h"

#include "docker/DockerTimeText.h"

#include "design/TW.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace tw {

QString dockerMissingText()
{
    return QStringLiteral("—");
}

QString dockerBytesText(std::int64_t bytes)
{
    return TW::formatBytes(bytes, TW::ByteCountStyle::memory);
}

// A negative rate counts as 0, and fractions are dropped: 1536.9 is formatted as 1536 bytes.
QString dockerRateText(double bytesPerSecond)
{
    // Has to precede the cast: the limit is 2^63, one more than the largest int64, and converting
    // such a value, NaN or infinity to an integer is undefined.
    if (!std::isfinite(bytesPerSecond) || bytesPerSecond >= 9223372036854775808.0)
        return dockerMissingText();
    const double whole = std::floor(std::max(0.0, bytesPerSecond));
    return dockerBytesText(std::int64_t(whole)) + QStringLiteral("/s");
}

// Takes a percentage, not a fraction, and sets no upper bound: 12.34 becomes "12.3%" and 250
// becomes "250.0%".
QString dockerPercentText(double percent)
{
    if (!std::isfinite(percent))
        return dockerMissingText();
    return QString::asprintf("%.1f%%", percent);
}

// No stats at all gives the dash, while a container that sends nothing shows a rate of zero.
QString networkTxRateText(const std::optional<DockerContainerStats>& stats)
{
    return stats ? dockerRateText(stats->networkTxRate) : dockerMissingText();
}

QString networkRxRateText(const std::optional<DockerContainerStats>& stats)
{
    return stats ? dockerRateText(stats->networkRxRate) : dockerMissingText();
}

// Wording for a terminal that did not open. Two permission cases get their own advice, depending
// on whether sudo was left untried or was refused as well; other Docker errors use their display
// message, and errors of another type go to userMessageOf().
QString dockerExecFailureText(const std::exception& error)
{
    // The pointer form of dynamic_cast gives null for other exception types, where the reference
    // form would throw.
    if (const auto* docker = dynamic_cast<const DockerError*>(&error)) {
        using Case = DockerError::Case;
        if (docker->value() == Case::permissionDeniedWithoutSudo)
            return localized("当前 SSH 用户无法直接访问 Docker daemon（通常是该账户不在 docker 组），Tarnwick 没有运行 sudo，容器终端未打开。允许的方法：由管理员将该账户加入 docker 组（重新登录后生效）；或再点「终端」，在询问时选择“重试”，允许用当前 SSH 登录密码通过 sudo 打开（每台服务器每次运行只询问一次；本次运行中已选择“取消”时，需重新启动 Tarnwick）。");
        if (docker->value() == Case::permissionDenied)
            return localized("当前 SSH 用户无法直接访问 Docker daemon，通过 sudo 也被拒绝，容器终端未打开。请由管理员将该账户加入 docker 组，或允许该账户通过 sudo 运行 docker。");
        return docker->displayMessage();
    }
    return userMessageOf(error);
}

QString dockerExecFailureNotice(const std::exception& error)
{
    return localized("无法打开容器终端：") + dockerExecFailureText(error);
}

// Wording for failed reads of the Docker state, so its permission texts differ from those for the
// terminal. The switch has no default, which lets a compiler warn when a new case is added without
// a text.
QString dockerErrorGuidance(const DockerError& error)
{
    using Case = DockerError::Case;
    switch (error.value()) {
    case Case::credentialsUnavailable:
        return localized("为持续监控，请在 SSH 配置中核对主机身份，并将此设备的登录凭据记住在本机钥匙串中。不会将凭据发送给 AI。");
    case Case::sshDisconnected:
    case Case::commandFailed:
    case Case::parseFailed:
        // These three show the text the error itself carries.
        return error.text();
    case Case::dockerNotInstalled:
        return localized("未在该 Linux 服务器上检测到 Docker。Tarnwick 不会自动安装软件；请先由管理员安装 Docker Engine。");
    case Case::permissionDenied:
        return localized("SSH 已连接。Tarnwick 已先尝试普通 Docker 权限，并使用当前 SSH 登录密码安全尝试 sudo；两种方式均被拒绝。请核对该账户的 sudo 策略，Tarnwick 不会自动修改用户组。");
    case Case::permissionDeniedWithoutSudo:
        return localized("SSH 已连接，但当前 SSH 用户无法直接访问 Docker daemon，读取需要管理员权限。Tarnwick 没有运行 sudo，也不会在后台询问：点「重新检测」后会询问是否使用当前 SSH 登录密码通过 sudo 读取（每台服务器每次运行只询问一次；本次运行中已选择“取消”时，需重新启动 Tarnwick）。也可由管理员将该账户加入 docker 组；Tarnwick 不会自动修改用户组。");
    case Case::daemonUnavailable:
        return localized("Docker 命令存在，但 daemon 当前不可用。请在服务器上检查 Docker 服务状态。");
    case Case::containerNotFound:
    case Case::unsupportedVersion:
        return localized("请检查服务器连接后重试。");
    }
    return {};
}

// --- header -------------------------------------------------------------------

QString DockerHeaderModel::countText(int count) const
{
    return hasSample ? QString::number(count) : dockerMissingText();
}

// Chooses the headline from two facts, whether there is an error and whether a sample was ever
// taken. Counts, time and ring come from the snapshot in every case, so after a failed refresh
// they still describe the last sample.
DockerHeaderModel DockerHeaderModel::make(const QString& serverName, const DockerServerSnapshot& snapshot)
{
    DockerHeaderModel model;
    model.hasSample = snapshot.lastUpdated.has_value();
    model.total = int(snapshot.containers.size());
    model.running = snapshot.runningContainerCount();
    model.stopped = snapshot.stoppedContainerCount();
    // What is neither running nor stopped: 10 containers with 6 running and 3 stopped leave 1.
    // Never negative, even if the counts do not add up.
    model.other = std::max(0, model.total - model.running - model.stopped);

    // The order matters: the errors come first, and the second branch may assume a sample exists
    // because the first has taken the case without one. The last two branches are reached only
    // with a sample and no error.
    if (snapshot.error && !model.hasSample) {
        model.title = localized("Docker 读取失败");
        model.detail = serverName;
        model.tone = DockerTone::warning;
    } else if (snapshot.error) {
        model.title = localized("刷新失败，保留上次结果");
        model.detail = serverName;
        model.tone = DockerTone::warning;
    } else if (!model.hasSample) {
        model.title = localized("Docker 等待采样");
        model.detail = serverName;
        model.tone = DockerTone::neutral;
    } else if (model.total > 0) {
        model.title = localized("%lld 个容器运行中", {qint64(model.running)});
        model.detail = localized("%@ · 共 %lld 个，%lld 个已停止", {serverName, qint64(model.total), qint64(model.stopped)});
        model.tone = DockerTone::success;
    } else {
        model.title = localized("没有容器");
        model.detail = localized("%@ · Docker Engine 可用", {serverName});
        model.tone = DockerTone::neutral;
    }

    // The time of the sample in the local time zone, not the time of the refresh that may have
    // failed since.
    if (snapshot.lastUpdated)
        model.sampledAtText =
            localized("采样于 %@", {QLocale().toString(snapshot.lastUpdated->toDateTime().toLocalTime().time(),
                                                      QStringLiteral("HH:mm:ss"))});

    // Needs a nonzero total as the divisor. The example of 10, 6 and 3 gives shares of 0.6, 0.3
    // and about 0.1.
    if (model.hasSample && model.total > 0) {
        const double total = model.total;
        const double running = model.running / total;
        const double stopped = model.stopped / total;
        model.ring = {
            {QStringLiteral("running"), running, DockerTone::success},
            {QStringLiteral("stopped"), stopped, DockerTone::muted},
            {QStringLiteral("other"), std::max(0.0, 1 - running - stopped), DockerTone::warning},
        };
    }
    return model;
}

// --- metric cards ---------------------------------------------------------------

DockerMetricCardsModel DockerMetricCardsModel::make(const DockerServerSnapshot& snapshot)
{
    DockerMetricCardsModel model;
    model.total = int(snapshot.containers.size());
    model.running = snapshot.runningContainerCount();
    model.stopped = snapshot.stoppedContainerCount();
    model.paused = snapshot.pausedContainerCount();
    // At least 1, since the gauge divides by it; an empty server then shows 0 of 1, an empty ring.
    model.gaugeRange = model.total > 0 ? model.total : 1;

    const double cpu = snapshot.totalCPUPercent();
    // The bar stops at full while the text goes on: a total of 250% gives 1.0 and "250.0%". A
    // total that is not finite gives an empty bar and the dash.
    model.cpuBarValue = std::isfinite(cpu) ? std::clamp(cpu / 100, 0.0, 1.0) : 0;
    model.cpuText = dockerPercentText(cpu);

    const std::optional<DockerEngineInfo>& engine = snapshot.engineInfo;
    // An engine that reports no memory is treated like a missing one, which avoids dividing by
    // zero.
    if (engine && engine->totalMemory > 0) {
        // Both sides become double first, as integer division would cut the share to 0. With 2 GiB
        // used of 8 GiB it is 0.25, shown as "25.0%".
        const double share = double(snapshot.totalMemoryUsage()) / double(engine->totalMemory);
        model.memoryBarValue = std::clamp(share, 0.0, 1.0);
        model.memoryText = dockerPercentText(share * 100);
    } else {
        model.memoryBarValue = 0;
        model.memoryText = dockerPercentText(0);
    }
    model.limitsText = localized("限制：CPU %lld 核 · 内存 %@",
                                 {qint64(engine ? engine->cpuCount : 0), dockerBytesText(engine ? engine->totalMemory : 0)});
    model.networkTotalsText =
        dockerBytesText(snapshot.totalNetworkRx()) + QStringLiteral(" / ") + dockerBytesText(snapshot.totalNetworkTx());
    model.receiveRateText = dockerRateText(snapshot.totalNetworkRxRate());
    model.sendRateText = dockerRateText(snapshot.totalNetworkTxRate());
    model.images = QString::number(engine ? engine->images : 0);
    model.volumes = QString::number(engine ? engine->volumes : 0);
    model.storageDriver = engine ? engine->storageDriver : dockerMissingText();
    // Without engine info this falls back to Docker's default data folder on Linux, while the
    // driver above shows the dash.
    model.rootDirectory = engine ? engine->dockerRootDirectory : QStringLiteral("/var/lib/docker");
    return model;
}

// --- container table ---------------------------------------------------------------

DockerSortOrder dockerDefaultSortOrder()
{
    return {DockerSortComparator{DockerSortKey::name, true}};
}

// Clicking the leading column flips its direction; another column starts ascending. The result
// holds a single key, so earlier ones are forgotten: name ascending, a click on name gives name
// descending, a click on image gives image ascending.
DockerSortOrder dockerSortOrderAfterClick(const DockerSortOrder& order, DockerSortKey key)
{
    if (!order.isEmpty() && order.first().key == key)
        return {DockerSortComparator{key, !order.first().ascending}};
    return {DockerSortComparator{key, true}};
}

// Returns -1, 0 or 1 from the code values alone, independent of the locale and sensitive to case:
// "Zoo" sorts before "app".
int compareByScalarValues(const QString& a, const QString& b)
{
    // UTF-16 units compare like scalar values except that the surrogates
    // (U+D800...U+DFFF, which encode everything above U+FFFF) sort below
    // U+E000...U+FFFF; lift them above at the first difference.
    const qsizetype length = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < length; ++i) {
        char16_t x = a.at(i).unicode();
        char16_t y = b.at(i).unicode();
        if (x == y)
            continue;
        // Surrogates move to 0xF800...0xFFFF and the units from 0xE000 up move down to
        // 0xD800...0xF7FF, so no two units share a rank. U+1F600 begins with 0xD83D, rank 0xF83D,
        // and sorts after U+FF21 with rank 0xF721.
        const auto rank = [](char16_t unit) -> int { return unit >= 0xD800 && unit <= 0xDFFF ? unit + 0x2000 : (unit >= 0xE000 ? unit - 0x800 : unit); };
        return rank(x) < rank(y) ? -1 : 1;
    }
    // With no difference in the common part the shorter text comes first: "web" before "web1".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

namespace {

// Returns a reference into the container, valid only as long as that container is.
const QString& sortKeyText(const DockerContainer& container, DockerSortKey key)
{
    switch (key) {
    case DockerSortKey::name: return container.name;
    case DockerSortKey::statusText: return container.statusText;
    case DockerSortKey::image: return container.image;
    case DockerSortKey::runningFor: return container.runningFor;
    }
    return container.name;
}

// Running times sort by the age Docker wrote ("2 hours ago" after "47
// minutes ago"), not by its words; texts that carry no age come after the
// ones that do, in text order.
int compareRunningFor(const QString& a, const QString& b)
{
    const std::optional<std::int64_t> ageA = dockerAgeSeconds(a);
    const std::optional<std::int64_t> ageB = dockerAgeSeconds(b);
    // Both ages known: "47 minutes ago" is 2820 seconds and "2 hours ago" 7200, so the first is
    // smaller.
    if (ageA && ageB)
        return *ageA == *ageB ? 0 : (*ageA < *ageB ? -1 : 1);
    // Exactly one age is known here, and that one goes first. A descending sort reverses this too
    // and puts texts without an age at the top.
    if (ageA || ageB)
        return ageA ? -1 : 1;
    return compareByScalarValues(a, b);
}

int compareBy(const DockerContainer& a, const DockerContainer& b, DockerSortKey key)
{
    if (key == DockerSortKey::runningFor)
        return compareRunningFor(a.runningFor, b.runningFor);
    return compareByScalarValues(sortKeyText(a, key), sortKeyText(b, key));
}

} // namespace

// Works on its own copy of the list, so the caller's order is untouched. The stable sort leaves
// rows that are equal under every comparator in the order they came in; an empty order changes
// nothing.
QList<DockerContainer> sortedContainers(QList<DockerContainer> containers, const DockerSortOrder& order)
{
    if (order.isEmpty())
        return containers;
    std::stable_sort(containers.begin(), containers.end(), [&order](const DockerContainer& a, const DockerContainer& b) {
        // The first comparator that tells the two apart decides; later ones only break ties.
        for (const DockerSortComparator& comparator : order) {
            const int result = compareBy(a, b, comparator.key);
            if (result != 0)
                return comparator.ascending ? result < 0 : result > 0;
        }
        return false;
    });
    return containers;
}

// Keeps the incoming order. A container must pass the state filter and, unless the search is
// empty, contain the text in its name, image or ports regardless of case, so "8080" finds a
// container by its port.
QList<DockerContainer> visibleDockerContainers(const QList<DockerContainer>& containers,
                                               DockerContainerFilter filter, const QString& searchText)
{
    QList<DockerContainer> visible;
    for (const DockerContainer& container : containers) {
        if (!matches(filter, container.state))
            continue;
        // Spaces are not trimmed, so a search of one blank is a real search.
        if (!searchText.isEmpty() && !container.name.contains(searchText, Qt::CaseInsensitive) &&
            !container.image.contains(searchText, Qt::CaseInsensitive) &&
            !container.ports.contains(searchText, Qt::CaseInsensitive))
            continue;
        visible.append(container);
    }
    return visible;
}

// Gives a copy that does not depend on the list. The result is empty both when no ID is given and
// when that container is no longer listed; the IDs must be equal in full, so a shortened one finds
// nothing.
std::optional<DockerContainer> dockerContainerWithID(const QList<DockerContainer>& containers,
                                                     const std::optional<QString>& id)
{
    if (!id)
        return std::nullopt;
    for (const DockerContainer& container : containers)
        if (container.id == *id)
            return container;
    return std::nullopt;
}

// Leaves 180 points of the visible height to the rest of the page but never goes below 320: 800
// gives 620, and everything up to 500 gives 320.
int dockerTableHeight(int visibleHeight)
{
    return std::max(320, visibleHeight - 180);
}

// The 12 characters Docker itself uses for short IDs; a shorter ID is returned whole.
QString dockerShortID(const QString& id)
{
    return id.left(12);
}

// Falls back to the status text when no running time was recorded.
QString dockerRunningForText(const DockerContainer& container)
{
    return dockerTimeText(container.runningFor.isEmpty() ? container.statusText : container.runningFor);
}

// A container that has merely exited stays quiet; only a dead one is critical.
DockerTone dockerStateTone(DockerContainerState state)
{
    switch (state) {
    case DockerContainerState::running: return DockerTone::success;
    case DockerContainerState::paused:
    case DockerContainerState::restarting: return DockerTone::warning;
    case DockerContainerState::dead: return DockerTone::critical;
    case DockerContainerState::exited:
    case DockerContainerState::created:
    case DockerContainerState::unknown: return DockerTone::secondary;
    }
    return DockerTone::secondary;
}

namespace {

using Kind = DockerCommandEntry::Kind;

// For entries that run no container action: the action stays empty and the entry is not
// destructive. Dividers use it with empty texts.
DockerCommandEntry entry(Kind kind, QString title, QString symbol)
{
    return {kind, std::move(title), std::move(symbol), std::nullopt, false};
}

// The wording comes from title(action), so an action reads the same in the menu and in the
// inspector.
DockerCommandEntry actionEntry(DockerContainerAction action, QString symbol, bool destructive = false)
{
    return {Kind::action, title(action), std::move(symbol), action, destructive};
}

} // namespace

// Offers the commands for one state, in display order. Stop is marked destructive wherever it
// appears.
QList<DockerCommandEntry> dockerContainerMenu(DockerContainerState state)
{
    switch (state) {
    case DockerContainerState::running:
        return {entry(Kind::terminal, localized("进入终端"), QStringLiteral("terminal")),
                entry(Kind::logs, localized("查看日志"), QStringLiteral("doc.text.magnifyingglass")),
                entry(Kind::divider, {}, {}),
                actionEntry(DockerContainerAction::restart, QStringLiteral("arrow.clockwise")),
                actionEntry(DockerContainerAction::pause, QStringLiteral("pause")),
                actionEntry(DockerContainerAction::stop, QStringLiteral("stop.fill"), true)};
    case DockerContainerState::paused:
        return {actionEntry(DockerContainerAction::unpause, QStringLiteral("play.fill")),
                actionEntry(DockerContainerAction::stop, QStringLiteral("stop.fill"), true)};
    // Covers every state other than running and paused, including unknown, with start and logs.
    default:
        return {actionEntry(DockerContainerAction::start, QStringLiteral("play.fill")),
                entry(Kind::logs, localized("查看日志"), QStringLiteral("doc.text.magnifyingglass"))};
    }
}

// A shorter set than the menu for running containers: no pause and no divider. Terminal, restart
// and stop appear only while the state is running.
QList<DockerCommandEntry> dockerInspectorButtons(DockerContainerState state)
{
    if (state == DockerContainerState::running)
        return {entry(Kind::logs, localized("日志"), QStringLiteral("doc.text")),
                entry(Kind::terminal, localized("终端"), QStringLiteral("terminal")),
                actionEntry(DockerContainerAction::restart, QStringLiteral("arrow.clockwise")),
                actionEntry(DockerContainerAction::stop, QStringLiteral("stop.fill"), true)};
    return {actionEntry(DockerContainerAction::start, QStringLiteral("play.fill")),
            entry(Kind::logs, localized("日志"), QStringLiteral("doc.text"))};
}

// --- inspector -----------------------------------------------------------------

QList<DockerInspectorLine> dockerLiveResourceLines(const std::optional<DockerContainerStats>& stats)
{
    const QString none = dockerMissingText();
    return {
        {localized("CPU"), stats ? dockerPercentText(stats->cpuPercent) : none, false},
        {localized("内存"),
         stats ? dockerBytesText(stats->memoryUsage) + QStringLiteral(" / ") + dockerBytesText(stats->memoryLimit) : none,
         false},
        {localized("下行"), networkRxRateText(stats), false},
        {localized("上行"), networkTxRateText(stats), false},
        {localized("进程数"), stats ? QString::number(stats->pids) : none, false},
    };
}

QList<DockerInspectorLine> dockerContainerInfoLines(const DockerContainer& container)
{
    const QString none = dockerMissingText();
    // The iterator equals constEnd() when the label is absent and may be read only after that
    // check; the row then shows the dash.
    const auto label = container.labels.constFind(QStringLiteral("com.docker.compose.restart"));
    const std::optional<QString> project = container.composeProject();
    return {
        {localized("状态"), dockerTimeText(container.statusText), false},
        {localized("端口"), container.ports.isEmpty() ? none : container.ports, true},
        {localized("网络"), container.networks.isEmpty() ? none : container.networks.join(QStringLiteral(", ")), true},
        {localized("卷"), container.mounts.isEmpty() ? none : container.mounts.join(QLatin1Char('\n')), true},
        {localized("重启策略"), label != container.labels.constEnd() ? *label : none, false},
        {localized("Compose"), project ? *project : none, false},
    };
}

// --- CPU history -------------------------------------------------------------------

QStringList dockerTopContainerIDs(const DockerServerSnapshot& snapshot)
{
    // Sorts pointers to avoid copying the stats; they point into the snapshot, which outlives this
    // function.
    QList<const DockerContainerStats*> ranked;
    ranked.reserve(snapshot.stats.size());
    for (const DockerContainerStats& stats : snapshot.stats)
        ranked.append(&stats);
    // Equal CPU use: the container ID decides, so the choice is stable.
    std::sort(ranked.begin(), ranked.end(), [](const DockerContainerStats* a, const DockerContainerStats* b) {
        if (a->cpuPercent != b->cpuPercent)
            return a->cpuPercent > b->cpuPercent;
        return a->containerID < b->containerID;
    });
    QStringList ids;
    for (qsizetype i = 0; i < ranked.size() && i < 5; ++i)
        ids.append(ranked.at(i)->containerID);
    return ids;
}

// Joins the histories one container after another in rank order, so the list as a whole is not in
// time order. An ID without history adds nothing.
QList<DockerMetricSample> dockerPlottedSamples(const DockerServerSnapshot& snapshot)
{
    QList<DockerMetricSample> samples;
    for (const QString& id : dockerTopContainerIDs(snapshot))
        samples.append(snapshot.samples.value(id));
    return samples;
}

// --- confirmation ---------------------------------------------------------------------

bool dockerActionNeedsConfirmation(DockerContainerAction action)
{
    return action == DockerContainerAction::stop || action == DockerContainerAction::restart;
}

// Every action other than restart gets the stop wording, so call this only for actions that
// dockerActionNeedsConfirmation() accepts.
QString dockerConfirmationTitle(DockerContainerAction action)
{
    return action == DockerContainerAction::restart ? localized("重启容器？") : localized("停止容器？");
}

QString dockerConfirmationMessage(const DockerContainer& container)
{
    return localized("将对容器 %@ 执行此操作。", {container.name});
}

} // namespace tw
