/*
 * Tests a store that is split into process, service, inspector and file feature stores, and checks
 * which field changes signal, on which store, and what pruning leaves behind. The tests build a
 * WorkspaceFixture, and those that look at signals attach a WorkspaceFieldLog afterwards, so only
 * later changes are recorded. For pruning, fillBothServers puts entries of two servers into the
 * maps and sets, and serversPerField reduces every listed field to the server ids found in it, so
 * one loop can check them all. Closing the file session is asynchronous, so those tests must let
 * events run before they look at the fixture's list of disconnected servers.
 */
#include "linux/LinuxServerWorkspaceStore.h"

#include "linux/WorkspaceFileTestSupport.h"
#include "linux/WorkspaceStoreTestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tw {
namespace {

using Selection = LinuxInspectorSelection;
using Store = LinuxServerWorkspaceStore;

// Two fixed ids that differ only in their last digit. Fixed values keep failure output comparable
// between runs, and the near match means that a comparison of part of the id would mix the servers
// up.
const QUuid serverA = QUuid::fromString(QStringLiteral("{6c1f8a7e-3b0d-4c55-8e2a-5d9b7f3a1c01}"));
const QUuid serverB = QUuid::fromString(QStringLiteral("{6c1f8a7e-3b0d-4c55-8e2a-5d9b7f3a1c02}"));

// The constructor must reject an incomplete set of collaborators by throwing, so a store that
// exists can rely on having them.
TEST(LinuxServerWorkspaceStore, NeedsItsServicesAndDefaults)
{
    test::WorkspaceFixture fixture;
    // Designated initializers leave every member not named here at its default value, which is how
    // the incomplete set is made. The names must keep the order in which the struct declares its
    // members.
    LinuxServerWorkspaceCollaborators missingFiles{
        .processService = fixture.processes,
        .systemdService = fixture.systemd,
        .fileDefaults = test::makeTemporarySettings(),
    };
    EXPECT_THROW(Store{missingFiles}, std::invalid_argument);
}

// Covers both kinds of change: assigning a whole value compares old and new and stays quiet when
// they are equal, while an in-place change signals without such a comparison.
TEST(LinuxServerWorkspaceStore, EqualAssignmentIsSilentAndInPlaceChangesAlwaysSignal)
{
    test::WorkspaceFixture fixture;
    Store& store = fixture.store;
    // Attached after the fixture has built the store, so anything signalled during construction
    // does not appear in the log.
    test::WorkspaceFieldLog log(store);

    // One process value is used in both assignments below, so the two maps are equal in content
    // although they are separate objects.
    LinuxProcess process;
    process.pid = 7;
    store.processStore().setProcesses({{serverA, {process}}});
    // Equal to the map already stored, so this must add nothing to the log.
    store.processStore().setProcesses({{serverA, {process}}});
    store.serviceStore().setSystemdStatuses({{serverA, LinuxCapabilityStatus::unavailable(QStringLiteral("x"))}});
    store.serviceStore().setSystemdStatuses({{serverA, LinuxCapabilityStatus::unavailable(QStringLiteral("x"))}});
    // Same text, other case: a change.
    store.serviceStore().setSystemdStatuses({{serverA, LinuxCapabilityStatus::permissionDenied(QStringLiteral("x"))}});
    // The detail errors are keyed by a selection rather than by a server id. The second call
    // builds a new key and a new error, so silence depends on both types comparing by value.
    store.processStore().setProcessDetailErrors(
        {{Selection::process(serverA, 7), LinuxManagementError::processNotFound(7)}});
    store.processStore().setProcessDetailErrors(
        {{Selection::process(serverA, 7), LinuxManagementError::processNotFound(7)}});
    // Seven assignments leave four entries: one of two for processes, two of three for
    // systemdStatus since the second repeats the first, and one of two for processDetailErrors.
    // The list also fixes the order, so signals arrive in the order of the assignments.
    EXPECT_EQ(log.fields, (QStringList{"processes", "systemdStatus", "systemdStatus", "processDetailErrors"}));

    // Hiding a pane that is not shown removes nothing, yet it is a change in
    // place of the presented set.
    log.fields.clear();
    // serverB was never presented in this fixture, so the set is the same before and after the
    // call.
    store.inspectorStore().setInspectorPresented(false, serverB);
    EXPECT_EQ(log.fields, QStringList{"presentedInspectorServerIDs"});
}

// Each feature signals on its own store only, so a view of one feature is
// never woken by another; a connection failure concerns both lists.
TEST(LinuxServerWorkspaceStore, EachFeatureSignalsOnItsOwnStore)
{
    // The lambdas that need it capture it by reference, so it has to be declared before the table
    // and outlive the loop that runs the cases.
    LinuxCommandConnection connection;
    struct Case {
        const char* name;
        std::function<void(test::WorkspaceFixture&)> act;
        // A set, so a case states which stores signal but not how often or in what order.
        // Refreshing may signal several fields of one store and still match a single name.
        QSet<QString> stores;
    };
    const std::vector<Case> cases = {
        {"process list",
         [&](test::WorkspaceFixture& f) { waitFor(f.store.processStore().refreshProcesses(serverA, connection)); },
         {QStringLiteral("processes")}},
        {"unit list",
         [&](test::WorkspaceFixture& f) { waitFor(f.store.serviceStore().refreshServices(serverA, connection)); },
         {QStringLiteral("services")}},
        {"journal",
         [&](test::WorkspaceFixture& f) {
             // Waits for the load to finish, so signals sent at the start and at the end of it
             // both fall within the case.
             waitFor(f.store.serviceStore().loadServiceJournal(serverA, QStringLiteral("a.service"), connection));
         },
         {QStringLiteral("services")}},
        {"selection",
         [](test::WorkspaceFixture& f) {
             f.store.inspectorStore().setInspectorSelection(Selection::process(serverA, 1), serverA);
         },
         {QStringLiteral("inspector")}},
        {"file browser",
         [](test::WorkspaceFixture& f) { waitFor(f.store.fileStore().openFiles(test::linuxServer(serverA))); },
         {QStringLiteral("files")}},
        {"connection failure",
         [](test::WorkspaceFixture& f) {
             // The failure is recorded on the outer store and not on a feature store, which is why
             // two names are expected here.
             f.store.recordConnectionFailure(std::runtime_error("Connection refused"), serverA);
         },
         {QStringLiteral("processes"), QStringLiteral("services")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so entries and signals of one case cannot leak into the
        // next. The log is declared after the fixture and is therefore destroyed before the store
        // it observes.
        test::WorkspaceFixture fixture;
        test::WorkspaceFieldLog log(fixture.store);
        c.act(fixture);
        EXPECT_EQ(log.stores, c.stores);
    }
}

// A server the store has not heard of must read as a neutral value: unknown for the capability,
// nullopt for the error, and no key in the maps.
TEST(LinuxServerWorkspaceStore, SystemdStatusOfAServerWithoutEntryIsUnknown)
{
    test::WorkspaceFixture fixture;
    EXPECT_EQ(fixture.store.serviceStore().systemdStatus(serverA), LinuxCapabilityStatus::unknown());
    // The case of a status takes part in its equality, not just its text. The silent-assignment
    // rule depends on this: if these two were equal, a switch from unavailable to permission
    // denied would not signal.
    EXPECT_NE(LinuxCapabilityStatus::unavailable(QStringLiteral("t")),
              LinuxCapabilityStatus::permissionDenied(QStringLiteral("t")));
    for (const QUuid& id : {serverA, serverB}) {
        EXPECT_FALSE(fixture.store.processStore().processes().contains(id));
        EXPECT_FALSE(fixture.store.serviceStore().serviceUpdatedAt().contains(id));
        EXPECT_EQ(fixture.store.processStore().processError(id), std::nullopt);
    }
}

// Reads a field of a feature store, adds one entry and assigns it back.
template <class S, class Map, class Key, class Value>
void addEntry(S& store, const Map& (S::*read)() const, void (S::*write)(Map), const Key& key, const Value& value)
{
    // Works on a copy and hands it to the setter, so the store sees one whole assignment and can
    // compare it with the old value. Map is deduced from the getter and the setter alike, so
    // passing a pair that belongs to fields of different types does not compile.
    Map copy = (store.*read)();
    // Replaces the value if the key is already there; entries under other keys are kept, which
    // lets the second server be added beside the first.
    copy.insert(key, value);
    (store.*write)(std::move(copy));
}

// The counterpart of addEntry for the fields that are sets. Adding a member that is already
// present leaves the copy equal to the stored set.
template <class S, class Set, class Key>
void addMember(S& store, const Set& (S::*read)() const, void (S::*write)(Set), const Key& key)
{
    Set copy = (store.*read)();
    copy.insert(key);
    (store.*write)(std::move(copy));
}

// Fills every map and set of the store with entries of both servers; the
// selection-keyed ones under a selection that is not the current one.
void fillBothServers(Store& store)
{
    // One fixed moment serves all the time fields, so the contents do not depend on the clock.
    const Date when = Date::fromUnixSeconds(1700000000);
    const auto error = LinuxManagementError::commandFailed(QStringLiteral("step"), QStringLiteral("detail"));
    const LinuxServiceJournal journal{QStringLiteral("a.service"), QStringLiteral("log"), when};
    // Both servers receive the same kinds of entries, so after a prune any difference between them
    // comes from the prune alone.
    for (const QUuid& id : {serverA, serverB}) {
        // These selections carry the server id inside the key. Pruning has to look into the key to
        // find the owner, unlike the maps keyed directly by the id.
        const Selection process = Selection::process(id, 1);
        const Selection unit = Selection::service(id, QStringLiteral("a.service"));
        // This single call is what fills the inspector's selections, history and presented set. It
        // selects a file, so the process and unit keys used below are not the current selection,
        // and a prune that kept only entries of the current selection would be noticed.
        store.inspectorStore().setInspectorSelection(Selection::file(id, QStringLiteral("/current")), id);
        addEntry(store.processStore(), &LinuxProcessWorkspaceStore::processes,
                 &LinuxProcessWorkspaceStore::setProcesses, id, QList<LinuxProcess>{LinuxProcess{}});
        // An empty list still counts as an entry, because the checks look at keys and not at
        // values.
        addEntry(store.serviceStore(), &LinuxServiceWorkspaceStore::services, &LinuxServiceWorkspaceStore::setServices,
                 id, QList<LinuxServiceUnit>{});
        addEntry(store.processStore(), &LinuxProcessWorkspaceStore::processErrors,
                 &LinuxProcessWorkspaceStore::setProcessErrors, id, QStringLiteral("e"));
        addEntry(store.serviceStore(), &LinuxServiceWorkspaceStore::serviceErrors,
                 &LinuxServiceWorkspaceStore::setServiceErrors, id, QStringLiteral("e"));
        addEntry(store.serviceStore(), &LinuxServiceWorkspaceStore::serviceManagementErrors,
                 &LinuxServiceWorkspaceStore::setServiceManagementErrors, id, error);
        addEntry(store.processStore(), &LinuxProcessWorkspaceStore::processUpdatedAt,
                 &LinuxProcessWorkspaceStore::setProcessUpdatedAt, id, when);
        addEntry(store.serviceStore(), &LinuxServiceWorkspaceStore::serviceUpdatedAt,
                 &LinuxServiceWorkspaceStore::setServiceUpdatedAt, id, when);
        addEntry(store.serviceStore(), &LinuxServiceWorkspaceStore::systemdStatuses,
                 &LinuxServiceWorkspaceStore::setSystemdStatuses, id, LinuxCapabilityStatus::available());
        addMember(store.processStore(), &LinuxProcessWorkspaceStore::refreshingProcesses,
                  &LinuxProcessWorkspaceStore::setRefreshingProcesses, id);
        addMember(store.serviceStore(), &LinuxServiceWorkspaceStore::refreshingServices,
                  &LinuxServiceWorkspaceStore::setRefreshingServices, id);
        addEntry(store.processStore(), &LinuxProcessWorkspaceStore::processDetails,
                 &LinuxProcessWorkspaceStore::setProcessDetails, process, LinuxProcessDetail{});
        addEntry(store.processStore(), &LinuxProcessWorkspaceStore::processDetailErrors,
                 &LinuxProcessWorkspaceStore::setProcessDetailErrors, process, error);
        addMember(store.processStore(), &LinuxProcessWorkspaceStore::loadingProcessDetails,
                  &LinuxProcessWorkspaceStore::setLoadingProcessDetails, process);
        addMember(store.processStore(), &LinuxProcessWorkspaceStore::performingProcessActions,
                  &LinuxProcessWorkspaceStore::setPerformingProcessActions, process);
        addEntry(store.serviceStore(), &LinuxServiceWorkspaceStore::serviceDetails,
                 &LinuxServiceWorkspaceStore::setServiceDetails, unit, LinuxServiceUnit{});
        addEntry(store.serviceStore(), &LinuxServiceWorkspaceStore::serviceDetailErrors,
                 &LinuxServiceWorkspaceStore::setServiceDetailErrors, unit, error);
        addMember(store.serviceStore(), &LinuxServiceWorkspaceStore::loadingServiceDetails,
                  &LinuxServiceWorkspaceStore::setLoadingServiceDetails, unit);
        addMember(store.serviceStore(), &LinuxServiceWorkspaceStore::performingServiceActions,
                  &LinuxServiceWorkspaceStore::setPerformingServiceActions, unit);
        addEntry(store.serviceStore(), &LinuxServiceWorkspaceStore::serviceJournals,
                 &LinuxServiceWorkspaceStore::setServiceJournals, unit, journal);
        addEntry(store.serviceStore(), &LinuxServiceWorkspaceStore::serviceJournalErrors,
                 &LinuxServiceWorkspaceStore::setServiceJournalErrors, unit, error);
        addMember(store.serviceStore(), &LinuxServiceWorkspaceStore::loadingServiceJournals,
                  &LinuxServiceWorkspaceStore::setLoadingServiceJournals, unit);
        addEntry(store.fileStore(), &LinuxFileBrowserStore::files, &LinuxFileBrowserStore::setFiles, id,
                 QList<LinuxRemoteFile>{});
        addEntry(store.fileStore(), &LinuxFileBrowserStore::fileCurrentPaths,
                 &LinuxFileBrowserStore::setFileCurrentPaths, id, QStringLiteral("/srv"));
        addEntry(store.fileStore(), &LinuxFileBrowserStore::fileConnectionStatus,
                 &LinuxFileBrowserStore::setFileConnectionStatus, id, LinuxFileConnectionStatus::connected());
        addEntry(store.fileStore(), &LinuxFileBrowserStore::fileErrors, &LinuxFileBrowserStore::setFileErrors, id,
                 error);
        addEntry(store.fileStore(), &LinuxFileBrowserStore::fileUpdatedAt, &LinuxFileBrowserStore::setFileUpdatedAt, id,
                 when);
        addEntry(store.fileStore(), &LinuxFileBrowserStore::recentFilePaths, &LinuxFileBrowserStore::setRecentFilePaths,
                 id, QList<LinuxRecentPath>{{QStringLiteral("/srv"), when}});
        addMember(store.fileStore(), &LinuxFileBrowserStore::loadingFiles, &LinuxFileBrowserStore::setLoadingFiles, id);
        addMember(store.fileStore(), &LinuxFileBrowserStore::performingFileOperations,
                  &LinuxFileBrowserStore::setPerformingFileOperations, id);
        // Written out because a braced list gives addEntry nothing from which to deduce its Value
        // type. The copy, insert and assign steps are the same as there.
        LinuxFileBrowserStore::UploadPreviews previews = store.fileStore().fileUploadPreviews();
        // Only the id is set; the other members keep their defaults, which is enough since the
        // checks read the map's keys.
        previews.insert(id, {LinuxFileUploadPreview{.id = QUuid::createUuid()}});
        store.fileStore().setFileUploadPreviews(std::move(previews));
        LinuxFileBrowserStore::WriteReceipts receipts = store.fileStore().fileWriteReceipts();
        receipts.insert(id, {LinuxFileWriteReceipt{.id = QUuid::createUuid()}});
        store.fileStore().setFileWriteReceipts(std::move(receipts));
        // This map and the four after it have no setter here: the accessor returns a reference and
        // the entry is inserted straight into the store. They are also the fields left out of the
        // signal count in the prune test.
        store.fileStore().fileConfiguredIdentities().insert(id, QStringLiteral("identity"));
        store.fileStore().fileSessionIdentities().insert(id, QStringLiteral("identity"));
        store.fileStore().fileConnectionTokens().insert(id, QUuid::createUuid());
        store.fileStore().fileNavigationHistory().insert(id, {QStringLiteral("/")});
        store.fileStore().fileNavigationIndex().insert(id, 0);
    }
}

// Collects the owning servers of a map's keys, whether the key is the id itself or a selection
// that holds one. Several selections of one server give a single id, and an empty map gives an
// empty set.
template <class Map>
QSet<QUuid> serversOfMap(const Map& map)
{
    QSet<QUuid> ids;
    // Uses iterators because a range-for over a Qt map yields the values, while the keys are
    // needed here.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // The branch must be chosen at compile time: QUuid has no serverID(), so with a plain if
        // the other branch would not compile for maps keyed by the id.
        if constexpr (std::is_same_v<typename Map::key_type, QUuid>)
            ids.insert(it.key());
        else
            ids.insert(it.key().serverID());
    }
    return ids;
}

// The same reduction for sets, where the element itself is the id or the selection.
template <class T>
QSet<QUuid> serversOfSet(const QSet<T>& set)
{
    QSet<QUuid> ids;
    for (const T& entry : set) {
        if constexpr (std::is_same_v<T, QUuid>)
            ids.insert(entry);
        else
            ids.insert(entry.serverID());
    }
    return ids;
}

// The servers found in each map and set of the store.
std::vector<std::pair<const char*, QSet<QUuid>>> serversPerField(Store& store)
{
    // A field that is missing here is not checked by the prune tests. A new per-server field
    // therefore needs a row in this table and an entry in fillBothServers, and if it signals, the
    // expected count of 34 changes too.
    return {
        {"processes", serversOfMap(store.processStore().processes())},
        {"services", serversOfMap(store.serviceStore().services())},
        {"processErrors", serversOfMap(store.processStore().processErrors())},
        {"serviceErrors", serversOfMap(store.serviceStore().serviceErrors())},
        {"serviceManagementErrors", serversOfMap(store.serviceStore().serviceManagementErrors())},
        {"processUpdatedAt", serversOfMap(store.processStore().processUpdatedAt())},
        {"serviceUpdatedAt", serversOfMap(store.serviceStore().serviceUpdatedAt())},
        {"systemdStatus", serversOfMap(store.serviceStore().systemdStatuses())},
        {"refreshingProcesses", serversOfSet(store.processStore().refreshingProcesses())},
        {"refreshingServices", serversOfSet(store.serviceStore().refreshingServices())},
        {"inspectorSelections", serversOfMap(store.inspectorStore().inspectorSelections())},
        {"inspectorSelectionHistory", serversOfMap(store.inspectorStore().inspectorSelectionHistory())},
        {"presentedInspectorServerIDs", serversOfSet(store.inspectorStore().presentedInspectorServerIDs())},
        {"processDetails", serversOfMap(store.processStore().processDetails())},
        {"processDetailErrors", serversOfMap(store.processStore().processDetailErrors())},
        {"loadingProcessDetails", serversOfSet(store.processStore().loadingProcessDetails())},
        {"performingProcessActions", serversOfSet(store.processStore().performingProcessActions())},
        {"serviceDetails", serversOfMap(store.serviceStore().serviceDetails())},
        {"serviceDetailErrors", serversOfMap(store.serviceStore().serviceDetailErrors())},
        {"loadingServiceDetails", serversOfSet(store.serviceStore().loadingServiceDetails())},
        {"performingServiceActions", serversOfSet(store.serviceStore().performingServiceActions())},
        {"serviceJournals", serversOfMap(store.serviceStore().serviceJournals())},
        {"serviceJournalErrors", serversOfMap(store.serviceStore().serviceJournalErrors())},
        {"loadingServiceJournals", serversOfSet(store.serviceStore().loadingServiceJournals())},
        {"files", serversOfMap(store.fileStore().files())},
        {"fileCurrentPaths", serversOfMap(store.fileStore().fileCurrentPaths())},
        {"fileConnectionStatus", serversOfMap(store.fileStore().fileConnectionStatus())},
        {"fileErrors", serversOfMap(store.fileStore().fileErrors())},
        {"fileUpdatedAt", serversOfMap(store.fileStore().fileUpdatedAt())},
        {"recentFilePaths", serversOfMap(store.fileStore().recentFilePaths())},
        {"loadingFiles", serversOfSet(store.fileStore().loadingFiles())},
        {"performingFileOperations", serversOfSet(store.fileStore().performingFileOperations())},
        {"fileUploadPreviews", serversOfMap(store.fileStore().fileUploadPreviews())},
        {"fileWriteReceipts", serversOfMap(store.fileStore().fileWriteReceipts())},
        {"fileConfiguredIdentities", serversOfMap(store.fileStore().fileConfiguredIdentities())},
        {"fileSessionIdentities", serversOfMap(store.fileStore().fileSessionIdentities())},
        {"fileConnectionTokens", serversOfMap(store.fileStore().fileConnectionTokens())},
        {"fileNavigationHistory", serversOfMap(store.fileStore().fileNavigationHistory())},
        {"fileNavigationIndex", serversOfMap(store.fileStore().fileNavigationIndex())},
    };
}

// Prunes twice, first down to one server and then to none, on a store in which each listed field
// starts with both.
TEST(LinuxServerWorkspaceStore, PruneDropsEveryEntryOfServersNoLongerKept)
{
    test::WorkspaceFixture fixture;
    Store& store = fixture.store;
    fillBothServers(store);
    // Checks the starting point with ASSERT. Without it, a field that never held serverB would
    // pass the first prune and an unfilled one would pass the second, and neither would prove
    // anything.
    for (const auto& [field, servers] : serversPerField(store))
        ASSERT_EQ(servers, (QSet<QUuid>{serverA, serverB})) << field;

    // Created only after the filling, whose many signals would otherwise be counted below.
    test::WorkspaceFieldLog log(store);
    store.prune({serverA});
    for (const auto& [field, servers] : serversPerField(store))
        EXPECT_EQ(servers, QSet<QUuid>{serverA}) << field;
    // The kept server's selection-keyed entries stay although their
    // selection is no longer the current one.
    EXPECT_TRUE(store.processStore().processDetail(Selection::process(serverA, 1)).has_value());
    // serversPerField lists 39 fields. Five of them, the configured and session identities, the
    // connection tokens, and the navigation history and index, are written through references and
    // do not signal, which leaves 34.
    EXPECT_EQ(log.fields.size(), 34) << "each observed field lost an entry and signals once";
    // Putting the names into a set removes repeats, so equal sizes mean that no field signalled
    // twice. Together with the count above, this gives 34 different fields.
    EXPECT_EQ(log.fields.size(), QSet<QString>(log.fields.cbegin(), log.fields.cend()).size());

    // An empty keep set means that no server is kept; it is not treated as a request to leave
    // everything alone.
    store.prune({});
    for (const auto& [field, servers] : serversPerField(store))
        EXPECT_TRUE(servers.isEmpty()) << field;
}

// Previews and receipts have no equality: only they signal.
TEST(LinuxServerWorkspaceStore, PruneKeepingEveryServerSignalsOnlyPreviewsAndReceipts)
{
    test::WorkspaceFixture fixture;
    Store& store = fixture.store;
    fillBothServers(store);
    // Makes serverA the active file server by writing through the returned reference, so the test
    // can also show that a kept active server is left alone.
    store.fileStore().activeFileServerID() = serverA;

    test::WorkspaceFieldLog log(store);
    // The third id belongs to no entry. Keeping an unknown server must neither create an entry for
    // it nor count as a change, which the loop below confirms by expecting exactly two servers.
    store.prune({serverA, serverB, QUuid::createUuid()});
    EXPECT_EQ(log.fields, (QStringList{"fileUploadPreviews", "fileWriteReceipts"}));
    for (const auto& [field, servers] : serversPerField(store))
        EXPECT_EQ(servers, (QSet<QUuid>{serverA, serverB})) << field;
    EXPECT_EQ(store.fileStore().activeFileServerID(), serverA);
    // A disconnect would be carried out later from the event loop. Running the pending events
    // first gives a wrongly scheduled one the chance to show up before the list is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(fixture.files->disconnected.empty());
}

// The active id is cleared before prune returns, while the disconnect follows later, so a caller
// must not assume that the session is already closed.
TEST(LinuxServerWorkspaceStore, PruneClosesTheSessionOfADroppedActiveServerAfterReturning)
{
    test::WorkspaceFixture fixture;
    // No other entry exists for serverB, so being the active server is enough for the session to
    // be closed.
    fixture.store.fileStore().activeFileServerID() = serverB;

    fixture.store.prune({serverA});
    EXPECT_EQ(fixture.store.fileStore().activeFileServerID(), std::nullopt);
    EXPECT_TRUE(fixture.files->disconnected.empty()) << "prune does not wait for the session";
    // ASSERT stops the test if the disconnect never arrives, since the comparison after it would
    // have nothing to look at.
    ASSERT_TRUE(test::waitUntil([&] { return !fixture.files->disconnected.empty(); }));
    // Compares the whole list, so the session is closed exactly once and for serverB, the id that
    // was active before the field was cleared.
    EXPECT_EQ(fixture.files->disconnected, (std::vector<std::optional<QUuid>>{serverB}));

    // Without an active server nothing is closed.
    fixture.store.prune({});
    // The first prune already cleared the active id, so this one finds no session to close
    // although it keeps no server. Watching for a while is needed because a second disconnect
    // would also arrive late.
    EXPECT_TRUE(test::holdsFor([&] { return fixture.files->disconnected.size() == 1; }, 50));
}

} // namespace
} // namespace tw
