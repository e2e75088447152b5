/*
 * Maps the Docker enumerations to text and back through small constant tables, gives their display
 * titles and listing order, and computes the counts and sums of a server snapshot. One table
 * serves both directions: rawOf scans it by value and fromRaw by text, so a word written by one is
 * read back by the other. Titles go through localized at call time and stay separate from the raw
 * words. The snapshot figures are worked out anew from its containers and stats on each call, so
 * they follow any change to those members.
 */
#include "docker/DockerRecords.h"

#include "foundation/AppLanguage.h"

namespace tw {

namespace {

// One table row. The raw word is a pointer to a literal, which lets the tables be constexpr and
// need no set-up at run time.
template <typename E>
struct Entry {
    E value;
    const char* raw;
};

// The unknown state has a row too, so the text "unknown" reads back as a real value and not as an
// absent one.
constexpr Entry<DockerContainerState> kStates[] = {
    {DockerContainerState::running, "running"}, {DockerContainerState::exited, "exited"},
    {DockerContainerState::paused, "paused"},   {DockerContainerState::restarting, "restarting"},
    {DockerContainerState::created, "created"}, {DockerContainerState::dead, "dead"},
    {DockerContainerState::unknown, "unknown"},
};
constexpr Entry<DockerContainerFilter> kFilters[] = {
    {DockerContainerFilter::all, "all"},
    {DockerContainerFilter::running, "running"},
    {DockerContainerFilter::stopped, "stopped"},
    {DockerContainerFilter::paused, "paused"},
};
// These words are more than names for storage: dockerActionCommand places them right after "docker
// ", so changing one changes the command that is run.
constexpr Entry<DockerContainerAction> kActions[] = {
    {DockerContainerAction::start, "start"},     {DockerContainerAction::stop, "stop"},
    {DockerContainerAction::restart, "restart"}, {DockerContainerAction::pause, "pause"},
    {DockerContainerAction::unpause, "unpause"},
};

// Taking the table as an array reference lets the compiler deduce its length. A value without a
// row yields a null string and no error, so a new enumerator needs a row in its table as well.
template <typename E, std::size_t N>
QString rawOf(const Entry<E> (&table)[N], E value)
{
    for (const auto& entry : table) {
        if (entry.value == value)
            return QString::fromLatin1(entry.raw);
    }
    return {};
}

// The comparison is exact, including letter case and surrounding spaces: "paused" is found,
// "Paused" and " paused" are not.
template <typename E, std::size_t N>
std::optional<E> fromRaw(const Entry<E> (&table)[N], const QString& text)
{
    for (const auto& entry : table) {
        if (text == QLatin1String(entry.raw))
            return entry.value;
    }
    return std::nullopt;
}

} // namespace

QString rawValue(DockerContainerState state) { return rawOf(kStates, state); }

std::optional<DockerContainerState> dockerContainerStateFromRawValue(const QString& text)
{
    return fromRaw(kStates, text);
}

DockerContainerState dockerContainerStateFromWord(const QString& word)
{
    // Lower-casing first makes "Running" match the row "running"; a word without a row, such as
    // "removing", ends as unknown through value_or.
    return dockerContainerStateFromRawValue(word.toLower()).value_or(DockerContainerState::unknown);
}

QString title(DockerContainerState state)
{
    // With no default label, a compiler can warn when a new enumerator lacks a title. The empty
    // string after the switch is left for values outside the enumeration.
    switch (state) {
    case DockerContainerState::running: return localized("运行中");
    case DockerContainerState::exited: return localized("已停止");
    case DockerContainerState::paused: return localized("已暂停");
    case DockerContainerState::restarting: return localized("重启中");
    case DockerContainerState::created: return localized("已创建");
    case DockerContainerState::dead: return localized("异常");
    case DockerContainerState::unknown: return localized("未知");
    }
    return {};
}

const QList<DockerContainerState>& allDockerContainerStates()
{
    // Built once, on the first call, and kept until the program ends, so callers may hold the
    // returned reference. The order written here is the order callers iterate in.
    static const QList<DockerContainerState> all = {
        DockerContainerState::running, DockerContainerState::exited, DockerContainerState::paused,
        DockerContainerState::restarting, DockerContainerState::created, DockerContainerState::dead,
        DockerContainerState::unknown};
    return all;
}

QString rawValue(DockerContainerFilter filter) { return rawOf(kFilters, filter); }

std::optional<DockerContainerFilter> dockerContainerFilterFromRawValue(const QString& text)
{
    return fromRaw(kFilters, text);
}

QString title(DockerContainerFilter filter)
{
    switch (filter) {
    case DockerContainerFilter::all: return localized("全部");
    case DockerContainerFilter::running: return localized("运行中");
    case DockerContainerFilter::stopped: return localized("已停止");
    case DockerContainerFilter::paused: return localized("已暂停");
    }
    return {};
}

bool matches(DockerContainerFilter filter, DockerContainerState state)
{
    switch (filter) {
    case DockerContainerFilter::all:
        return true;
    case DockerContainerFilter::running:
        // Restarting passes this filter although runningContainerCount leaves it out: one running
        // and one restarting container give two list rows but a count of 1.
        return state == DockerContainerState::running || state == DockerContainerState::restarting;
    case DockerContainerFilter::stopped:
        // Dead is listed here but not included in stoppedContainerCount, so this list can be
        // longer than that count. Unknown belongs to no group and shows under all alone.
        return state == DockerContainerState::exited || state == DockerContainerState::created ||
               state == DockerContainerState::dead;
    case DockerContainerFilter::paused:
        return state == DockerContainerState::paused;
    }
    return false;
}

const QList<DockerContainerFilter>& allDockerContainerFilters()
{
    static const QList<DockerContainerFilter> all = {DockerContainerFilter::all, DockerContainerFilter::running,
                                                     DockerContainerFilter::stopped, DockerContainerFilter::paused};
    return all;
}

QString rawValue(DockerContainerAction action) { return rawOf(kActions, action); }

std::optional<DockerContainerAction> dockerContainerActionFromRawValue(const QString& text)
{
    return fromRaw(kActions, text);
}

QString title(DockerContainerAction action)
{
    switch (action) {
    case DockerContainerAction::start: return localized("启动");
    case DockerContainerAction::stop: return localized("停止");
    case DockerContainerAction::restart: return localized("重启");
    case DockerContainerAction::pause: return localized("暂停");
    case DockerContainerAction::unpause: return localized("继续");
    }
    return {};
}

std::optional<DockerRefreshInterval> dockerRefreshIntervalFromRawValue(int seconds)
{
    // Searching the list instead of casting the number keeps unlisted periods out: 10 gives ten,
    // while 7 gives no value.
    for (DockerRefreshInterval interval : allDockerRefreshIntervals()) {
        if (rawValue(interval) == seconds)
            return interval;
    }
    return std::nullopt;
}

const QList<DockerRefreshInterval>& allDockerRefreshIntervals()
{
    static const QList<DockerRefreshInterval> all = {DockerRefreshInterval::two, DockerRefreshInterval::five,
                                                     DockerRefreshInterval::ten, DockerRefreshInterval::thirty};
    return all;
}

std::optional<QString> DockerContainer::composeProject() const
{
    // A single lookup that tells a missing label from one with an empty value; the latter comes
    // back as a present, empty string.
    const auto found = labels.constFind(QStringLiteral("com.docker.compose.project"));
    if (found == labels.constEnd())
        return std::nullopt;
    return found.value();
}

namespace {

// Counts the containers whose state is among the given ones; an empty container list gives 0.
int countState(const QList<DockerContainer>& containers, std::initializer_list<DockerContainerState> states)
{
    int count = 0;
    for (const DockerContainer& container : containers) {
        for (DockerContainerState state : states) {
            if (container.state == state) {
                ++count;
                // Leaves the inner loop at the first match, so a container adds at most one even
                // if a state were listed twice.
                break;
            }
        }
    }
    return count;
}

// T cannot be deduced and must be named by the caller, since it sets both the type of the running
// total and that of the result. Iterating a QHash yields its values, so the keys play no part, and
// an empty hash gives 0.
template <typename T, typename F>
T sumStats(const QHash<QString, DockerContainerStats>& stats, F field)
{
    T total = 0;
    for (const DockerContainerStats& entry : stats)
        total += field(entry);
    return total;
}

} // namespace

int DockerServerSnapshot::runningContainerCount() const
{
    return countState(containers, {DockerContainerState::running});
}

int DockerServerSnapshot::stoppedContainerCount() const
{
    return countState(containers, {DockerContainerState::exited, DockerContainerState::created});
}

int DockerServerSnapshot::pausedContainerCount() const
{
    return countState(containers, {DockerContainerState::paused});
}

// The percentages are added without a cap, so 80 and 45 give 125. The sum is neither an average
// nor limited to 100.
double DockerServerSnapshot::totalCPUPercent() const
{
    return sumStats<double>(stats, [](const DockerContainerStats& s) { return s.cpuPercent; });
}

// The total is added in 64 bits because 2 GiB is already more than a 32-bit int can hold.
std::int64_t DockerServerSnapshot::totalMemoryUsage() const
{
    return sumStats<std::int64_t>(stats, [](const DockerContainerStats& s) { return s.memoryUsage; });
}

std::int64_t DockerServerSnapshot::totalNetworkRx() const
{
    return sumStats<std::int64_t>(stats, [](const DockerContainerStats& s) { return s.networkRx; });
}

std::int64_t DockerServerSnapshot::totalNetworkTx() const
{
    return sumStats<std::int64_t>(stats, [](const DockerContainerStats& s) { return s.networkTx; });
}

double DockerServerSnapshot::totalNetworkRxRate() const
{
    return sumStats<double>(stats, [](const DockerContainerStats& s) { return s.networkRxRate; });
}

double DockerServerSnapshot::totalNetworkTxRate() const
{
    return sumStats<double>(stats, [](const DockerContainerStats& s) { return s.networkTxRate; });
}

} // namespace tw
