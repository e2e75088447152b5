// The server sidebar with 1000 saved Linux servers (50 of their groups open)
// and 20 Proxmox clusters: the time from building it to its first paint,
// the time of selecting a row until the list has repainted (twenty rows
// across the list, each timed on its own), and of a burst of runtime status
// changes for every server. Target: every selection and the burst within
// 16 ms (one frame); the first paint is reported. Exits with status 1 when
// a target is missed.

#include "foundation/SettingsStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SidebarExpansionStore.h"
#include "shell/base/ServerRuntimeStore.h"
#include "shell/views/ServerSidebar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tw {
namespace {

constexpr double targetMilliseconds = 16;

class MemoryExpansion : public SidebarExpansionPersisting {
public:
    QSet<QUuid> load(const QString& key) override { return sets.value(key); }
    void save(const QSet<QUuid>& ids, const QString& key) override { sets.insert(key, ids); }
    QHash<QString, QSet<QUuid>> sets;
};

double elapsedMs(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Lets the list take its rows and repaint what changed.
void settle(ServerSidebar& sidebar)
{
    sidebar.flushPendingChanges();
    QApplication::processEvents();
    sidebar.list()->viewport()->repaint();
}

bool report(const char* what, double value, double target)
{
    const bool met = value <= target;
    std::printf("%-44s %8.2f ms  (target %.0f ms)  %s\n", what, value, target, met ? "met" : "MISSED");
    return met;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    using namespace tw;
    QTemporaryDir dir;
    SettingsStore settings(dir.path() + QStringLiteral("/settings.ini"));
    ServerDirectoryStore directory(settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return false; });
    MemoryExpansion expansion;
    QList<QUuid> linux;
    for (int i = 0; i < 1020; ++i) {
        ManagedServer server;
        server.id = QUuid::createUuid();
        server.kind = i < 20 ? ServerKind::pve : ServerKind::linux;
        server.name = QStringLiteral("server-%1").arg(i, 4, 10, QLatin1Char('0'));
        server.host = QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256);
        server.port = server.kind == ServerKind::pve ? 8006 : 22;
        server.username = QStringLiteral("ops");
        directory.updateServer(server);
        if (server.kind == ServerKind::linux)
            linux.append(server.id);
    }
    QSet<QUuid> open;
    for (int i = 0; i < 50; ++i)
        open.insert(linux[i * 20]);
    expansion.sets.insert(QString::fromLatin1(expandedLinuxServersKey), open);
    NavigationCoordinator navigation(NavigationRoute::overview(), expansion);

    QElapsedTimer clock;
    clock.start();
    ServerSidebar sidebar(navigation, directory);
    sidebar.resize(280, 900);
    sidebar.show();
    settle(sidebar);
    const double firstPaint = elapsedMs(clock);
    std::printf("sidebar: %lld lines\n", static_cast<long long>(sidebar.lines().size()));

    std::vector<double> selections;
    for (int i = 0; i < 20; ++i) {
        const QUuid id = linux[(i * 97) % linux.size()];
        clock.restart();
        navigation.select(i % 2 ? SidebarDestination::linuxServer(id) : SidebarDestination::linuxProcesses(id));
        settle(sidebar);
        selections.push_back(elapsedMs(clock));
    }
    std::sort(selections.begin(), selections.end());

    clock.restart();
    directory.runtime().updateEach(linux, [](const QUuid&, ServerRuntimeStatus& status) {
        status.recordTransport(true, Date::now());
    });
    settle(sidebar);
    const double burst = elapsedMs(clock);

    std::printf("first paint with 1020 servers: %.2f ms\n", firstPaint);
    bool met = true;
    met &= report("selecting a row, median of 20", selections[selections.size() / 2], targetMilliseconds);
    met &= report("selecting a row, largest of 20", selections.back(), targetMilliseconds);
    met &= report("status of 1000 servers changing at once", burst, targetMilliseconds);
    return met ? 0 : 1;
}
