/*
 * Checks sidebar navigation from its value types up to the coordinator that holds the current
 * route and the sets of open groups. The first tests turn destinations, resource texts and
 * workspace destinations into routes without any storage. The store tests save sets of ids to
 * temporary settings, where a save may stay pending until flush() or the store's destruction. The
 * coordinator tests use either that store or an in-memory recorder, then compare route, open
 * groups, saves and Qt signals after selecting, toggling or reconciling. A store is declared
 * before the coordinator that uses it, so that it outlives it.
 */
#include "shell/NavigationCoordinator.h"
#include "shell/SidebarExpansionStore.h"

#include "foundation/Uuid.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace tw;

namespace {

const QUuid s1 = *parseUuid(u"5C0D1A5E-0000-4000-8000-000000000001");
// The text of s2 sorts before that of s1 (0A before 5C), so a sorted list reads s2, s1 even when
// s1 was added first. The expected lists below rely on this.
const QUuid s2 = *parseUuid(u"0A0D1A5E-0000-4000-8000-000000000002");
const QUuid k1 = *parseUuid(u"ABCD0000-0000-4000-8000-000000000003");

const QString pveKey = QString::fromLatin1(expandedPVEClustersKey);
const QString linuxKey = QString::fromLatin1(expandedLinuxServersKey);

// Counts the saves per key and keeps what was saved.
class RecordingExpansionStore : public SidebarExpansionPersisting {
public:
    // value() gives an empty set for a key with nothing stored and adds no entry, so loading
    // leaves no trace in either table.
    QSet<QUuid> load(const QString& key) override { return stored.value(key); }
    void save(const QSet<QUuid>& ids, const QString& key) override
    {
        // The set replaces the earlier one instead of merging with it. An empty set keeps its key.
        stored[key] = ids;
        // operator[] starts a missing count at 0, so the first save makes it 1. A save of an equal
        // set counts too, which is how the tests notice a needless one.
        saves[key] += 1;
    }

    // Tests fill this directly to play groups left by an earlier session; doing so does not raise
    // the counts in saves.
    QHash<QString, QSet<QUuid>> stored;
    QHash<QString, int> saves;
};

} // namespace

TEST(NavigationRoute, DestinationsAndRoutesMapBothWays)
{
    using R = NavigationRoute;
    using D = SidebarDestination;
    // Each destination opens a route, and the route reads back as the same
    // destination.
    const D destinations[] = {D::overview(),       D::assistant(),          D::terminalWorkspace(),
                              D::remoteDesktop(),  D::pveCluster(k1),       D::pveInstance(k1, "qemu/100"),
                              D::linuxServer(s1),  D::linuxDocker(s1),      D::linuxProcesses(s1),
                              D::linuxServices(s1), D::linuxFiles(s1),      D::linuxSystem(s1)};
    // The cases carry no label, so a failure prints the number of the destination's kind.
    for (const D& destination : destinations)
        EXPECT_EQ(D::of(destination.route()), destination) << static_cast<int>(destination.kind());

    EXPECT_EQ(D::assistant().route(), R::assistant(std::nullopt));
    EXPECT_EQ(D::linuxFiles(s1).route(), R::linuxFiles(s1));

    // Routes without a row of their own are held by the row around them.
    const struct {
        R route;
        D destination;
    } held[] = {
        {R::assistant(s1), D::assistant()},
        {R::linuxResource(s1, InfrastructureResource::memory), D::linuxServer(s1)},
        {R::pveResource(k1, InfrastructureResource::cpu), D::pveCluster(k1)},
    };
    // This direction loses detail: linuxResource(s1, memory) reads back as linuxServer(s1), so a
    // trip through the destination drops the resource.
    for (const auto& c : held)
        EXPECT_EQ(D::of(c.route), c.destination);

    // A route's identity includes what it carries: the assistant's server, the page of a server
    // and the id of a guest.
    EXPECT_NE(R::assistant(s1), R::assistant());
    EXPECT_NE(R::linuxDocker(s1), R::linuxFiles(s1));
    EXPECT_NE(R::pveInstance(k1, "a"), R::pveInstance(k1, "b"));
    // Equal routes must hash alike, or a lookup in a hash would miss a route that it holds.
    EXPECT_EQ(qHash(R::pveInstance(k1, "a")), qHash(R::pveInstance(k1, "a")));
}

TEST(NavigationRoute, ResourceTextsAreExact)
{
    // Goes to the raw text and back, so two resources sharing one text would fail here.
    for (const InfrastructureResource resource : allInfrastructureResources)
        EXPECT_EQ(infrastructureResource(rawValue(resource)), resource);
    // The lookup does not fold letter case, and an empty text gives no value instead of a default
    // one.
    EXPECT_EQ(infrastructureResource(u"CPU"), std::nullopt);
    EXPECT_EQ(infrastructureResource(u""), std::nullopt);
}

TEST(NavigationRoute, WorkspaceDestinationsBecomeRoutes)
{
    using R = NavigationRoute;
    using SD = ServerDestination;
    using M = LinuxServerModule;
    // Answers what kind of server an id belongs to: true for a Proxmox cluster, false for a Linux
    // server, nullopt for an id it does not know. The lookup is needed because
    // ServerDestination::server() takes only an id.
    const auto kindOf = [](const QUuid& id) -> std::optional<bool> {
        if (id == k1)
            return true;
        if (id == s1)
            return false;
        return std::nullopt;
    };
    // The plain server destination depends on kindOf: k1 becomes a cluster route, s1 a Linux
    // route, and the unknown s2 falls back to the overview. The network module maps to a resource
    // route, and the terminal module drops the server, since terminalWorkspace() takes no id.
    const struct {
        SD destination;
        R route;
    } cases[] = {
        {SD::overview(), R::overview()},
        {SD::instances(), R::overview()},
        {SD::terminal(), R::terminalWorkspace()},
        {SD::server(k1), R::pveCluster(k1)},
        {SD::server(s1), R::linuxServer(s1)},
        {SD::server(s2), R::overview()},
        {SD::linuxServer(s1, M::overview), R::linuxServer(s1)},
        {SD::linuxServer(s1, M::network), R::linuxResource(s1, InfrastructureResource::network)},
        {SD::linuxServer(s1, M::terminal), R::terminalWorkspace()},
        {SD::linuxServer(s1, M::services), R::linuxServices(s1)},
        {SD::linuxServer(s1, M::system), R::linuxSystem(s1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(navigationRoute(c.destination, kindOf), c.route) << static_cast<int>(c.destination.kind());
}

TEST(SidebarExpansionStore, StoresSortedUpperCaseTextsAndReadsLeniently)
{
    const auto defaults = test::makeTemporarySettings();
    UserDefaultsSidebarExpansionStore store(*defaults);

    store.save({s1, s2}, linuxKey);
    // The next line reads the settings directly, so the pending save has to be written first.
    store.flush();
    EXPECT_EQ(defaults->stringList(linuxKey),
              QStringList({"0A0D1A5E-0000-4000-8000-000000000002", "5C0D1A5E-0000-4000-8000-000000000001"}));
    EXPECT_EQ(store.load(linuxKey), QSet<QUuid>({s1, s2}));

    store.save({}, pveKey);
    store.flush();
    // This also demands that the key is there: stringList() gives an optional, and an absent value
    // does not equal an empty list.
    EXPECT_EQ(defaults->stringList(pveKey), QStringList());
    EXPECT_EQ(store.load(pveKey), QSet<QUuid>());
    // Reopened from the file, the empty array is still an empty array.
    SettingsStore reopened(defaults->filePath());
    EXPECT_EQ(reopened.stringList(pveKey), QStringList());

    // Each write goes past the store, so load() has to read the settings again instead of
    // answering with the {s1, s2} flushed above. A value of the wrong type gives an empty set, a
    // bad entry is dropped alone, and two spellings of s2 become one id.
    const struct {
        const char* label;
        std::function<void()> write;
        QSet<QUuid> expected;
    } cases[] = {
        {"absent", [&] { defaults->remove(linuxKey); }, {}},
        {"number", [&] { defaults->setNumber(linuxKey, 3); }, {}},
        {"single string", [&] { defaults->setString(linuxKey, uuidText(s1)); }, {}},
        {"junk and lower case",
         [&] { defaults->setStringList(linuxKey, {"not-a-uuid", uuidText(s1).toLower()}); }, {s1}},
        {"duplicates", [&] { defaults->setStringList(linuxKey, {uuidText(s2), uuidText(s2).toLower()}); }, {s2}},
    };
    for (const auto& c : cases) {
        c.write();
        EXPECT_EQ(store.load(linuxKey), c.expected) << c.label;
    }
}

TEST(NavigationCoordinator, StartsWithStoredGroupsAndRevealsTheInitialRoute)
{
    using R = NavigationRoute;
    // A guest opens its cluster, and the docker and system pages open their server. The cluster,
    // server and resource routes open nothing.
    const struct {
        const char* label;
        R route;
        QSet<QUuid> clusters;
        QSet<QUuid> servers;
    } cases[] = {
        {"guest", R::pveInstance(k1, "lxc/101"), {k1}, {}},
        {"docker", R::linuxDocker(s1), {}, {s1}},
        {"system", R::linuxSystem(s1), {}, {s1}},
        {"overview", R::overview(), {}, {}},
        {"assistant", R::assistant(), {}, {}},
        {"cluster", R::pveCluster(k1), {}, {}},
        {"server", R::linuxServer(s1), {}, {}},
        {"resource", R::linuxResource(s1, InfrastructureResource::cpu), {}, {}},
    };
    for (const auto& c : cases) {
        // Fresh settings for each case; otherwise the group saved by "guest" would be loaded by
        // the cases after it and spoil their expected sets.
        const auto defaults = test::makeTemporarySettings();
        UserDefaultsSidebarExpansionStore store(*defaults);
        NavigationCoordinator coordinator(c.route, store);
        store.flush();
        EXPECT_EQ(coordinator.route(), c.route) << c.label;
        EXPECT_EQ(coordinator.expandedPVEClusters(), c.clusters) << c.label;
        EXPECT_EQ(coordinator.expandedLinuxServers(), c.servers) << c.label;
        // The key exists only if the initial route opened a group, so starting up must not write
        // an empty set for a group it left alone.
        EXPECT_EQ(defaults->contains(pveKey), !c.clusters.isEmpty()) << c.label;
        EXPECT_EQ(defaults->contains(linuxKey), !c.servers.isEmpty()) << c.label;
    }

    RecordingExpansionStore stored;
    // Filled without save(), so a count in saves could only come from the constructor. The
    // overview route reveals nothing, hence none is expected.
    stored.stored[linuxKey] = {s2};
    NavigationCoordinator coordinator(R::overview(), stored);
    EXPECT_EQ(coordinator.expandedLinuxServers(), QSet<QUuid>({s2}));
    EXPECT_TRUE(stored.saves.isEmpty());
}

TEST(NavigationCoordinator, SelectRevealsModulePagesOnlyAndSavesWhenAGroupGrows)
{
    RecordingExpansionStore store;
    NavigationCoordinator coordinator(NavigationRoute::overview(), store);
    // The spies are attached after construction, so they count only what the calls below emit.
    QSignalSpy routeSpy(&coordinator, &NavigationCoordinator::routeChanged);
    QSignalSpy serversSpy(&coordinator, &NavigationCoordinator::expandedLinuxServersChanged);

    coordinator.select(SidebarDestination::linuxFiles(s1));
    EXPECT_EQ(coordinator.route(), NavigationRoute::linuxFiles(s1));
    EXPECT_EQ(coordinator.expandedLinuxServers(), QSet<QUuid>({s1}));
    EXPECT_EQ(store.saves.value(linuxKey), 1);
    EXPECT_EQ(routeSpy.count(), 1);

    // Again: the group is already open, nothing is saved, the route is equal.
    coordinator.select(SidebarDestination::linuxFiles(s1));
    EXPECT_EQ(store.saves.value(linuxKey), 1);
    EXPECT_EQ(routeSpy.count(), 1);
    // Two signals against one save: the second select() signals although the set is still {s1}. A
    // listener cannot take this signal as proof of a change.
    EXPECT_EQ(serversSpy.count(), 2);

    coordinator.select(SidebarDestination::pveCluster(k1));
    // Selecting the cluster's own row leaves its group closed; it takes a guest route, as below,
    // to open it.
    EXPECT_TRUE(coordinator.expandedPVEClusters().isEmpty());
    EXPECT_EQ(coordinator.selectedDestination(), SidebarDestination::pveCluster(k1));

    coordinator.navigate(NavigationRoute::pveInstance(k1, "qemu/100"));
    EXPECT_EQ(coordinator.expandedPVEClusters(), QSet<QUuid>({k1}));
    EXPECT_EQ(store.saves.value(pveKey), 1);

    // The route is already this one, so no signal is added. The three counted are linuxFiles,
    // pveCluster and the guest.
    coordinator.setRoute(NavigationRoute::pveInstance(k1, "qemu/100"));
    EXPECT_EQ(routeSpy.count(), 3);
}

TEST(NavigationCoordinator, ToggleSavesEveryTime)
{
    const auto defaults = test::makeTemporarySettings();
    UserDefaultsSidebarExpansionStore store(*defaults);
    NavigationCoordinator coordinator(NavigationRoute::overview(), store);
    QSignalSpy spy(&coordinator, &NavigationCoordinator::expandedLinuxServersChanged);
    QSignalSpy writes(defaults.get(), &SettingsStore::valueChanged);

    coordinator.toggleExpansionOfLinuxServer(s1);
    coordinator.toggleExpansionOfLinuxServer(s2);
    store.flush();
    EXPECT_EQ(defaults->stringList(linuxKey), QStringList({uuidText(s2), uuidText(s1)}));
    // Closing and reopening s1 ends at {s1, s2} again, so the stored list is the same as before,
    // yet each toggle still signals and brings the count to 4.
    coordinator.toggleExpansionOfLinuxServer(s1);
    coordinator.toggleExpansionOfLinuxServer(s1);
    store.flush();
    EXPECT_EQ(coordinator.expandedLinuxServers(), QSet<QUuid>({s1, s2}));
    EXPECT_EQ(defaults->stringList(linuxKey), QStringList({uuidText(s2), uuidText(s1)}));
    EXPECT_EQ(spy.count(), 4);
    // The toggles of a moment are written together; the file follows.
    QCoreApplication::processEvents();
    // How four toggles fall into writes depends on timing. At least one is needed because the key
    // started absent, and there can be no more than one for each toggle.
    EXPECT_GE(writes.count(), 1);
    EXPECT_LE(writes.count(), 4);

    coordinator.toggleExpansionOfPVECluster(k1);
    store.flush();
    EXPECT_EQ(defaults->stringList(pveKey), QStringList({uuidText(k1)}));
}

TEST(NavigationCoordinator, ReconcileRepairsTheRouteAgainstTheInventory)
{
    using R = NavigationRoute;
    // full knows the cluster and the server but has no guest list for k1; loaded adds that list.
    // The gap between "no list" and "not in the list" decides whether a guest route is kept.
    NavigationInventory full;
    full.pveClusterIDs = {k1};
    full.linuxServerIDs = {s1};
    NavigationInventory loaded = full;
    loaded.pveInstanceIDsByCluster[k1] = {"qemu/100"};
    const NavigationInventory empty;

    // Take a route to qemu/200 on k1: with full it stays, because nothing is known about the
    // guests. With loaded the list lacks it, so the route falls back to the cluster. Once the
    // cluster itself is gone, a guest route falls back to the overview.
    const struct {
        const char* label;
        R route;
        NavigationInventory inventory;
        R expected;
    } cases[] = {
        {"overview", R::overview(), empty, R::overview()},
        {"assistant's server is not checked", R::assistant(s2), empty, R::assistant(s2)},
        {"terminal", R::terminalWorkspace(), empty, R::terminalWorkspace()},
        {"remote desktop", R::remoteDesktop(), empty, R::remoteDesktop()},
        {"cluster present", R::pveCluster(k1), full, R::pveCluster(k1)},
        {"cluster gone", R::pveCluster(k1), empty, R::overview()},
        {"cluster resource gone", R::pveResource(k1, InfrastructureResource::storage), empty, R::overview()},
        {"guest, list not loaded", R::pveInstance(k1, "qemu/200"), full, R::pveInstance(k1, "qemu/200")},
        {"guest listed", R::pveInstance(k1, "qemu/100"), loaded, R::pveInstance(k1, "qemu/100")},
        {"guest gone", R::pveInstance(k1, "qemu/200"), loaded, R::pveCluster(k1)},
        {"guest's cluster gone", R::pveInstance(k1, "qemu/100"), empty, R::overview()},
        {"server present", R::linuxDocker(s1), full, R::linuxDocker(s1)},
        {"server gone", R::linuxServices(s1), empty, R::overview()},
        {"server resource gone", R::linuxResource(s1, InfrastructureResource::network), empty, R::overview()},
    };
    for (const auto& c : cases) {
        // A new store and coordinator for each case, so that no open group or route carries over.
        RecordingExpansionStore store;
        NavigationCoordinator coordinator(c.route, store);
        coordinator.reconcile(c.inventory);
        EXPECT_EQ(coordinator.route(), c.expected) << c.label;
    }
}

TEST(NavigationCoordinator, ReconcilePrunesGroupsAndReopensTheCurrentOne)
{
    RecordingExpansionStore store;
    store.stored[linuxKey] = {s1, s2};
    store.stored[pveKey] = {k1};
    // s1 is already in the stored set, so revealing this route adds nothing and the constructor
    // saves nothing.
    NavigationCoordinator coordinator(NavigationRoute::linuxProcesses(s1), store);
    NavigationInventory inventory;
    inventory.pveClusterIDs = {k1};
    inventory.linuxServerIDs = {s1, s2};

    // Nothing changes: nothing is saved, nothing is signalled but the reveal.
    QSignalSpy clustersSpy(&coordinator, &NavigationCoordinator::expandedPVEClustersChanged);
    QSignalSpy routeSpy(&coordinator, &NavigationCoordinator::routeChanged);
    coordinator.reconcile(inventory);
    EXPECT_TRUE(store.saves.isEmpty());
    EXPECT_EQ(clustersSpy.count(), 0);
    EXPECT_EQ(routeSpy.count(), 0);

    // The user closed the current route's group: reconcile opens it again.
    coordinator.toggleExpansionOfLinuxServer(s1);
    coordinator.reconcile(inventory);
    EXPECT_EQ(coordinator.expandedLinuxServers(), QSet<QUuid>({s1, s2}));
    // The toggle saved {s2}, then reconcile() saved {s1, s2}.
    EXPECT_EQ(store.saves.value(linuxKey), 2);

    // Shrinking inventory: s2 goes, then every Linux server and the cluster.
    inventory.linuxServerIDs = {s1};
    // s1 is still in the inventory, so only s2 is pruned and the route stands.
    coordinator.reconcile(inventory);
    EXPECT_EQ(store.stored.value(linuxKey), QSet<QUuid>({s1}));
    EXPECT_EQ(coordinator.route(), NavigationRoute::linuxProcesses(s1));

    // The route falls back to the overview, which belongs to no group, so nothing is reopened and
    // both sets stay empty.
    coordinator.reconcile(NavigationInventory{});
    EXPECT_TRUE(coordinator.expandedLinuxServers().isEmpty());
    EXPECT_TRUE(coordinator.expandedPVEClusters().isEmpty());
    EXPECT_EQ(store.stored.value(linuxKey), QSet<QUuid>());
    // value() alone would also give an empty set for a missing key, so the key's presence is
    // checked separately.
    EXPECT_TRUE(store.stored.contains(pveKey));
    EXPECT_EQ(store.stored.value(pveKey), QSet<QUuid>());
    EXPECT_EQ(coordinator.route(), NavigationRoute::overview());
    // Only the last reconcile() moved the route.
    EXPECT_EQ(routeSpy.count(), 1);
}

// Saving never writes the settings file on the caller's thread: equal sets
// write nothing, the latest set of a key wins, load() answers with a set not
// yet written, and destroying the store leaves the last state in the file.
TEST(SidebarExpansionStore, WritesOnlyChangedSetsOffTheCallerAndKeepsTheLastOnDestruction)
{
    const auto defaults = test::makeTemporarySettings();
    const struct {
        const char* label;
        // A list of pairs instead of a hash, because the order counts and one key may be saved
        // several times.
        std::vector<std::pair<QString, QSet<QUuid>>> saves;
        // The stored lists once written, and how many keys were written.
        QStringList linux;
        QStringList clusters;
        // -1 leaves the count unchecked: when a key gets several different sets, the number of
        // writes depends on when a pending one is picked up.
        int writes;
    } cases[] = {
        {"one set", {{linuxKey, {s1}}}, {uuidText(s1)}, {}, 1},
        {"equal set again", {{linuxKey, {s1}}, {linuxKey, {s1}}}, {uuidText(s1)}, {}, 1},
        {"the latest wins", {{linuxKey, {s1}}, {linuxKey, {s1, s2}}, {linuxKey, {s2}}}, {uuidText(s2)}, {}, -1},
        {"emptied", {{linuxKey, {s1}}, {linuxKey, {}}}, {}, {}, -1},
        {"both keys", {{linuxKey, {s2}}, {pveKey, {k1}}}, {uuidText(s2)}, {uuidText(k1)}, 2},
    };
    for (const auto& c : cases) {
        // The second case saves the same set that the first one left behind. Without the removal
        // it would start from an equal stored set, and its expected single write could not be told
        // from none.
        defaults->remove(linuxKey);
        defaults->remove(pveKey);
        // Lets notifications of the removals arrive before the spy exists, so that they are not
        // counted.
        QCoreApplication::processEvents();
        QSignalSpy writes(defaults.get(), &SettingsStore::valueChanged);
        {
            UserDefaultsSidebarExpansionStore store(*defaults);
            for (const auto& [key, ids] : c.saves) {
                store.save(ids, key);
                // Asked before flush(), so the answer has to include a set that is still pending.
                EXPECT_EQ(store.load(key), ids) << c.label;
            }
            store.flush();
            QCoreApplication::processEvents();
            if (c.writes >= 0) {
                EXPECT_EQ(writes.count(), c.writes) << c.label;
            }
            // Equal to what was saved last: nothing more is written.
            QHash<QString, QSet<QUuid>> last;
            // insert() replaces, so in "the latest wins" only {s2} is left for the key. Saving
            // this final state again, and then destroying the store at the end of the block, must
            // add no write.
            for (const auto& [key, ids] : c.saves)
                last.insert(key, ids);
            for (auto it = last.cbegin(); it != last.cend(); ++it)
                store.save(it.value(), it.key());
        }
        QCoreApplication::processEvents();
        if (c.writes >= 0) {
            EXPECT_EQ(writes.count(), c.writes) << c.label;
        }
        // A second store on the same path shows what reached the file, not what the first one
        // holds in memory.
        SettingsStore reopened(defaults->filePath());
        // linuxKey must hold a list even when it was emptied, while pveKey is absent in the cases
        // that never save it; hence value_or() on the next line only.
        EXPECT_EQ(reopened.stringList(linuxKey), std::optional(c.linux)) << c.label;
        EXPECT_EQ(reopened.stringList(pveKey).value_or(QStringList()), c.clusters) << c.label;
    }

    // A store that goes away right after a save leaves that save in the file.
    {
        UserDefaultsSidebarExpansionStore store(*defaults);
        // No flush() here. The last case left {k1} under this key, so the two ids expected below
        // can only come from this save.
        store.save({s1, s2}, pveKey);
    }
    EXPECT_EQ(SettingsStore(defaults->filePath()).stringList(pveKey), QStringList({uuidText(s2), uuidText(s1)}));
}
