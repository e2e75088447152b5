// A systemd unit list of 1,000 service units: what parsing the list
// script's output costs, and what the UI thread pays when the services page
// takes a refreshed list (filter, search and sort applied again, the table
// model updated in place, the visible rows repainted) with a row selected.
// Targets: parsing at most 20 ms (median of 15 runs); no refresh stalls the
// UI thread for more than 16 ms (median of the largest stalls of five runs
// of 20 refreshes). Exits with status 1 when a target is missed.

#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxProcessServicing.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxServiceUnit.h"
#include "linux/LinuxSystemdServicing.h"
#include "linux/LinuxUnavailableServices.h"
#include "linux/views/LinuxServicesView.h"
#include "linux/views/LinuxServiceTable.h"
#include "foundation/SettingsStore.h"
#include "runtime/ServerRuntimeStore.h"
#include "../support/UIStallProbe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QListView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tw {
namespace {

constexpr int unitCount = 1000;
constexpr double parseTarget = 20;
constexpr double stallTarget = 16;

// A unit's state indexes both this row and subStates, so the two must stay in step: index 2 gives
// failed/failed, index 3 activating/start. fileStates is indexed apart from them, by the unit's
// number alone, so it never changes between revisions.
const char* const activeStates[] = {"active", "inactive", "failed", "activating"};
const char* const subStates[] = {"running", "dead", "failed", "start"};
const char* const fileStates[] = {"enabled", "disabled", "static", "masked"};

// The list script's output: one block per unit, each ended by 0x1E.
QString listOutput(int revision)
{
    QString out;
    for (int i = 0; i < unitCount; ++i) {
        // Only multiples of 20 depend on the revision, so 50 of the 1,000 units change between
        // neighbouring lists. For them i * 7 divides by 4, which leaves revision % 4: unit 500 is
        // active in revision 0, inactive in 1, failed in 2. Unit 3 is always 21 % 4 = 1, inactive.
        const int state = (i * 7 + (i % 20 == 0 ? revision : 0)) % 4;
        // Each arg call fills the lowest-numbered places left, so the calls must follow the
        // numbering: the first fills both %1, the one with three strings fills %2 to %4. Unit 500
        // in revision 0 becomes unit-0500.service, PID 1500, started at 08:20; a unit that isn't
        // active gets PID 0.
        out += QStringLiteral("Id=unit-%1.service\nDescription=Benchmark unit %1 of the fleet\nLoadState=loaded\n"
                              "ActiveState=%2\nSubState=%3\nUnitFileState=%4\nMainPID=%5\n"
                              "ActiveEnterTimestamp=Tue 2026-12-15 08:%6:00 UTC\n")
                   .arg(i, 4, 10, QLatin1Char('0'))
                   .arg(QLatin1String(activeStates[state]), QLatin1String(subStates[state]),
                        QLatin1String(fileStates[i % 4]))
                   .arg(state == 0 ? 1000 + i : 0)
                   .arg(i % 60, 2, 10, QLatin1Char('0'));
        out += QChar(0x1E);
    }
    return out;
}

// Takes a copy, so sorting leaves the caller's values in run order. With 15 values it returns the
// eighth smallest, with 5 the third; an even count gives the upper of the middle two, an empty
// list 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

class NoProcesses final : public LinuxProcessServicing {
public:
    QCoro::Task<QList<LinuxProcess>> listProcesses(LinuxCommandConnection, std::stop_token) override { co_return {}; }
    QCoro::Task<LinuxProcessDetail> processDetail(std::int32_t, LinuxCommandConnection, std::stop_token) override
    {
        co_return LinuxProcessDetail{};
    }
    QCoro::Task<> signal(std::int32_t, bool, std::optional<QString>, LinuxCommandConnection, std::stop_token) override
    {
        co_return;
    }
};

// Hands out the list it holds.
class ListedUnits final : public LinuxSystemdServicing {
public:
    QCoro::Task<QList<LinuxServiceUnit>> listServices(LinuxCommandConnection, std::stop_token) override
    {
        // Copies the list rather than moving it out, so units stays filled for another read. The
        // coroutine never suspends, so the answer is ready as soon as the call returns.
        co_return QList<LinuxServiceUnit>(units);
    }
    QCoro::Task<LinuxServiceUnit> serviceDetail(QString, LinuxCommandConnection, std::stop_token) override
    {
        co_return LinuxServiceUnit{};
    }
    QCoro::Task<> perform(LinuxServiceAction, QString, LinuxCommandConnection, std::stop_token) override { co_return; }
    QCoro::Task<LinuxServiceJournal> journal(QString unit, int, LinuxCommandConnection, std::stop_token) override
    {
        co_return LinuxServiceJournal{unit, {}, Date::now()};
    }
    QList<LinuxServiceUnit> units;
};

// Every refresh the coordinator asks for through this ends at once without touching the workspace
// store, so it adds no list changes to those the benchmark makes itself.
class NoRefreshes final : public LinuxRefreshTargets {
public:
    QCoro::Task<> collectMetrics(ManagedServer, LinuxCommandConnection, std::stop_token) override { co_return; }
    bool hasMetrics(const ManagedServer&) const override { return false; }
    QCoro::Task<> refreshProcesses(QUuid, LinuxCommandConnection, std::stop_token) override { co_return; }
    QCoro::Task<> refreshServices(QUuid, LinuxCommandConnection, std::stop_token) override { co_return; }
    void recordConnectionFailure(const std::exception&, const QUuid&) override {}
    void prune(const QSet<QUuid>&) override {}
};

// A value equal to the target meets it. The comparison uses the unrounded value, so 16.004 prints
// as 16.00 and still counts as missed.
bool report(const char* what, double value, double target)
{
    const bool met = value <= target;
    std::printf("%s: %.2f ms (target %.0f ms) %s\n", what, value, target, met ? "met" : "MISSED");
    return met;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    using namespace tw;
    QApplication app(argc, argv);
    // Declared before everything that uses the settings file in it, so the folder is removed last,
    // when main returns.
    QTemporaryDir folder;
    auto settings = std::make_shared<SettingsStore>(folder.filePath(QStringLiteral("settings.ini")));
    setAppLanguageSettings(settings);

    // Parsing.
    std::vector<double> parses;
    QList<LinuxServiceUnit> parsed;
    for (int run = 0; run < 15; ++run) {
        // Built before the clock starts, so formatting the text isn't counted as parsing.
        const QString output = listOutput(run);
        QElapsedTimer clock;
        clock.start();
        // From the second run on, the assignment also frees the previous run's list, and that time
        // is part of the measurement.
        parsed = parseSystemdUnitList(output);
        parses.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    if (parsed.size() != unitCount) {
        std::printf("parsed %lld units, expected %d\n", static_cast<long long>(parsed.size()), unitCount);
        return 1;
    }
    bool met = report("parse 1000 units (median of 15)", median(parses), parseTarget);

    // The page over the application's store and coordinator.
    auto systemd = std::make_shared<ListedUnits>();
    LinuxServerWorkspaceStore workspace(LinuxServerWorkspaceCollaborators{
        .monitoring = nullptr,
        .processService = std::make_shared<NoProcesses>(),
        .systemdService = systemd,
        .fileService = std::make_shared<UnavailableLinuxFileService>(),
        .fileDefaults = settings,
        .activityRecorder = nullptr,
        .now = {},
    });
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory(*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; });
    LinuxCredentialBroker broker(
        [](ManagedServer, std::stop_token) -> QCoro::Task<SSHCredentialInfo> { co_return SSHCredentialInfo{}; });
    NoRefreshes targets;
    // The coordinator gets plain pointers to broker, directory and targets; they are declared
    // before it and so outlive it.
    LinuxMonitoringCoordinator::Collaborators collaborators;
    collaborators.broker = &broker;
    collaborators.directory = &directory;
    collaborators.targets = &targets;
    LinuxMonitoringCoordinator coordinator(std::move(collaborators));
    ManagedServer server;
    server.id = QUuid::createUuid();
    server.name = QStringLiteral("bench");
    server.kind = ServerKind::linux;

    LinuxServicesView page(server, workspace, coordinator);
    page.resize(1280, 900);
    page.show();
    // The lists the host would return, parsed before the clock runs (the
    // systemd service parses them, not the page).
    std::vector<QList<LinuxServiceUnit>> lists;
    // 101 lists: revision 0 fills the page unmeasured, and 1 to 100 serve the five runs of 20.
    for (int revision = 0; revision <= 100; ++revision)
        lists.push_back(parseSystemdUnitList(listOutput(revision)));
    const auto load = [&](int revision) {
        systemd->units = lists.at(size_t(revision));
        // A QCoro task starts running when it is called and isn't cancelled when its Task object
        // goes away, so the result can be dropped here.
        QCoro::Task<> reading = workspace.serviceStore().refreshServices(server.id, LinuxCommandConnection{});
        (void)reading;
    };
    load(0);
    page.flushUpdates();
    QApplication::processEvents();
    // Needs the rows of revision 0. Unit 500 is a multiple of 20, so the selected unit itself
    // changes state in every refresh, and with the active state as first sort key its row has to
    // move.
    page.setTableSelection(QStringLiteral("unit-0500.service"));
    page.setSortOrder({{LinuxServiceSortColumn::activeState, true}, {LinuxServiceSortColumn::name, true}});
    page.flushUpdates();

    std::vector<double> largest;
    bool selectionKept = true;
    for (int run = 0; run < 5; ++run) {
        UIStallProbe probe;
        probe.start();
        for (int refresh = 1; refresh <= 20; ++refresh) {
            QElapsedTimer apply;
            apply.start();
            // Run 0 takes revisions 1 to 20, run 4 takes 81 to 100. Neighbouring revisions never
            // share a remainder by 4, so no refresh delivers an unchanged list.
            load(run * 20 + refresh);
            const double stored = double(apply.nsecsElapsed()) / 1e6;
            page.flushUpdates();
            const double flushed = double(apply.nsecsElapsed()) / 1e6;
            QApplication::processEvents();
            const double painted = double(apply.nsecsElapsed()) / 1e6;
            // The clock runs on through all three steps, so the differences give each step's own
            // share.
            if (qEnvironmentVariableIsSet("TW_BENCH_DETAIL"))
                std::printf("store %.2f flush %.2f paint %.2f\n", stored, flushed - stored, painted - flushed);
            QElapsedTimer settle;
            settle.start();
            // Keeps the event loop turning for 30 ms, so work the refresh put off to later turns
            // still falls within this probe's run.
            while (settle.elapsed() < 30)
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            const QModelIndexList selected = page.table()->selectionModel()->selectedRows();
            // Checks the page's selected name as well as the table's row count, so a lost or
            // doubled selection shows; one failure holds for the rest of the benchmark.
            selectionKept = selectionKept && page.tableSelection() == QStringLiteral("unit-0500.service")
                && selected.size() == 1;
        }
        largest.push_back(probe.stop());
    }
    std::printf("largest stalls per run:");
    for (double stall : largest)
        std::printf(" %.2f", stall);
    std::printf(" ms\n");
    // report stands before && so that it prints its line even when parsing has already missed its
    // target.
    met = report("largest UI stall of a 1000-unit refresh (median of 5 runs)", median(largest), stallTarget) && met;
    std::printf("selection kept through every refresh: %s\n", selectionKept ? "met" : "MISSED");
    directory.flushWrites();
    // A selection lost in any refresh fails the benchmark too, even with both times met.
    return met && selectionKept ? 0 : 1;
}
