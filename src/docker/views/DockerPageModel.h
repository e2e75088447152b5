#pragma once

// What the Docker page shows, computed from a server's snapshot without any
// widget: the texts of rates, percentages and errors, the header's status
// and ring, the card figures, the table's filter, search and sort, the row
// menu and the inspector's buttons and rows, the CPU history's choice of
// containers, and the confirmation texts. The widgets draw these values;
// tests check them as tables.

#include "docker/DockerError.h"
#include "docker/DockerRecords.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace tw {

// "—": a value that is missing.
QString dockerMissingText();
// A byte rate: raised to 0 when negative, cut to whole bytes, the 1024-based
// byte text and "/s". Not a finite number, or 2^63 bytes per second or more:
// "—".
QString dockerRateText(double bytesPerSecond);
// The 1024-based byte text ("0 B" for negative counts).
QString dockerBytesText(std::int64_t bytes);
// "%.1f%%"; "—" for a value that is not finite.
QString dockerPercentText(double percent);
// The send and receive rate texts of a container; "—" without statistics.
QString networkTxRateText(const std::optional<DockerContainerStats>& stats);
QString networkRxRateText(const std::optional<DockerContainerStats>& stats);
// What the user should do about a Docker error (the connection issue view).
QString dockerErrorGuidance(const DockerError& error);
// Why a container terminal did not open, after "无法打开容器终端：": for a
// login the daemon refuses, what happened and the ways to allow it (the
// docker group, or sudo through the consent's question); otherwise the
// error's own words.
QString dockerExecFailureText(const std::exception& error);
// The whole notice: "无法打开容器终端：" and the text above.
QString dockerExecFailureNotice(const std::exception& error);

// The tones the Docker views colour their parts with.
enum class DockerTone { success, warning, critical, neutral, muted, secondary };

// --- header ---------------------------------------------------------------

struct DockerRingPart {
    QString id;
    double fraction = 0;
    DockerTone tone = DockerTone::neutral;
    friend bool operator==(const DockerRingPart&, const DockerRingPart&) = default;
};

struct DockerHeaderModel {
    bool hasSample = false;
    int total = 0;
    int running = 0;
    int stopped = 0;
    int other = 0;
    QString title;
    QString detail;
    DockerTone tone = DockerTone::neutral;
    // "采样于 <time>"; empty before the first sample.
    QString sampledAtText;
    QList<DockerRingPart> ring;

    bool pulses() const { return tone == DockerTone::success; }
    // A count as shown in the facts and the ring centre: "—" before the first sample.
    QString countText(int count) const;

    static DockerHeaderModel make(const QString& serverName, const DockerServerSnapshot& snapshot);
};

// --- metric cards -----------------------------------------------------------

struct DockerMetricCardsModel {
    int total = 0;
    int running = 0;
    int stopped = 0;
    int paused = 0;
    // The capacity gauge: running of `gaugeRange` (1 without containers).
    double gaugeRange = 1;
    double cpuBarValue = 0;
    QString cpuText;
    double memoryBarValue = 0;
    QString memoryText;
    QString limitsText;
    QString networkTotalsText;
    QString receiveRateText;
    QString sendRateText;
    QString images;
    QString volumes;
    QString storageDriver;
    QString rootDirectory;

    static DockerMetricCardsModel make(const DockerServerSnapshot& snapshot);
};

// --- container table --------------------------------------------------------

enum class DockerSortKey { name, statusText, image, runningFor };

struct DockerSortComparator {
    DockerSortKey key = DockerSortKey::name;
    bool ascending = true;
    friend bool operator==(const DockerSortComparator&, const DockerSortComparator&) = default;
};
using DockerSortOrder = QList<DockerSortComparator>;

// One comparator: the name, ascending.
DockerSortOrder dockerDefaultSortOrder();
// The order after a click on a sortable column's header: the same key
// reverses its direction, another key sorts ascending by it.
DockerSortOrder dockerSortOrderAfterClick(const DockerSortOrder& order, DockerSortKey key);
// Texts by their Unicode scalar values (case-sensitive): <0, 0, >0.
int compareByScalarValues(const QString& a, const QString& b);
// The containers in the order (stable: equal keys keep their order).
QList<DockerContainer> sortedContainers(QList<DockerContainer> containers, const DockerSortOrder& order);

// The containers that pass the state filter and the search text (name,
// image or ports containing it, letter case ignored), in their order.
QList<DockerContainer> visibleDockerContainers(const QList<DockerContainer>& containers,
                                               DockerContainerFilter filter, const QString& searchText);
// The first container with the ID, whatever the filter.
std::optional<DockerContainer> dockerContainerWithID(const QList<DockerContainer>& containers,
                                                     const std::optional<QString>& id);

// The table's height for the height of the page's visible area.
int dockerTableHeight(int visibleHeight);

// The first 12 characters of a container ID.
QString dockerShortID(const QString& id);
// The "运行时间" column: runningFor, or the status text when it is empty, in
// the program's language (dockerTimeText).
QString dockerRunningForText(const DockerContainer& container);
DockerTone dockerStateTone(DockerContainerState state);

// An entry of the row menu or a button of the inspector.
struct DockerCommandEntry {
    enum class Kind { terminal, logs, action, divider };
    Kind kind = Kind::action;
    QString title;
    QString symbol;
    std::optional<DockerContainerAction> action;
    bool destructive = false;
    friend bool operator==(const DockerCommandEntry&, const DockerCommandEntry&) = default;
};

// The row menu of a container in a state.
QList<DockerCommandEntry> dockerContainerMenu(DockerContainerState state);
// The inspector's action buttons in a state (they differ from the menu).
QList<DockerCommandEntry> dockerInspectorButtons(DockerContainerState state);

// --- inspector -------------------------------------------------------------

struct DockerInspectorLine {
    QString label;
    QString value;
    // A detail (label above a monospaced value) rather than a row.
    bool detail = false;
    friend bool operator==(const DockerInspectorLine&, const DockerInspectorLine&) = default;
};

// "实时资源": CPU, memory, receive, send, processes ("—" without statistics).
QList<DockerInspectorLine> dockerLiveResourceLines(const std::optional<DockerContainerStats>& stats);
// "容器信息": status, ports, networks, volumes, restart policy, Compose.
QList<DockerInspectorLine> dockerContainerInfoLines(const DockerContainer& container);

// --- CPU history -------------------------------------------------------------

// The IDs of the (at most) five containers with the highest CPU use now.
QStringList dockerTopContainerIDs(const DockerServerSnapshot& snapshot);
// Their samples, container after container.
QList<DockerMetricSample> dockerPlottedSamples(const DockerServerSnapshot& snapshot);

// --- confirmation -------------------------------------------------------------

// Stop and restart ask first; the others run at once.
bool dockerActionNeedsConfirmation(DockerContainerAction action);
QString dockerConfirmationTitle(DockerContainerAction action);
QString dockerConfirmationMessage(const DockerContainer& container);

} // namespace tw
