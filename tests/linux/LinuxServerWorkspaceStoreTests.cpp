#include "linux/LinuxServerWorkspaceStore.h"

#include "linux/WorkspaceStoreTestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tw {
namespace {

using Field = LinuxServerWorkspaceStore::Field;
using Selection = LinuxInspectorSelection;
using Store = LinuxServerWorkspaceStore;

const QUuid serverA = QUuid::fromString(QStringLiteral("{6c1f8a7e-3b0d-4c55-8e2a-5d9b7f3a1c01}"));
const QUuid serverB = QUuid::fromString(QStringLiteral("{6c1f8a7e-3b0d-4c55-8e2a-5d9b7f3a1c02}"));

QList<Field> signalledFields(const QSignalSpy& spy)
{
    QList<Field> fields;
    for (const QList<QVariant>& arguments : spy)
        fields << arguments.at(0).value<Field>();
    return fields;
}

TEST(LinuxServerWorkspaceStore, NeedsItsServicesAndDefaults)
{
    test::WorkspaceFixture fixture;
    LinuxServerWorkspaceCollaborators missingFiles{
        .processService = fixture.processes,
        .systemdService = fixture.systemd,
        .fileDefaults = test::makeTemporarySettings(),
    };
    EXPECT_THROW(Store{missingFiles}, std::invalid_argument);
}

TEST(LinuxServerWorkspaceStore, EqualAssignmentIsSilentAndInPlaceChangesAlwaysSignal)
{
    test::WorkspaceFixture fixture;
    Store& store = fixture.store;
    QSignalSpy spy(&store, &Store::fieldChanged);

    LinuxProcess process;
    process.pid = 7;
    store.setProcesses({{serverA, {process}}});
    store.setProcesses({{serverA, {process}}});
    store.setSystemdStatuses({{serverA, LinuxCapabilityStatus::unavailable(QStringLiteral("x"))}});
    store.setSystemdStatuses({{serverA, LinuxCapabilityStatus::unavailable(QStringLiteral("x"))}});
    // Same text, other case: a change.
    store.setSystemdStatuses({{serverA, LinuxCapabilityStatus::permissionDenied(QStringLiteral("x"))}});
    store.setProcessDetailErrors({{Selection::process(serverA, 7), LinuxManagementError::processNotFound(7)}});
    store.setProcessDetailErrors({{Selection::process(serverA, 7), LinuxManagementError::processNotFound(7)}});
    EXPECT_EQ(signalledFields(spy), (QList<Field>{Field::processes, Field::systemdStatus, Field::systemdStatus,
                                                  Field::processDetailErrors}));

    // Hiding a pane that is not shown removes nothing, yet it is a change in
    // place of the presented set.
    spy.clear();
    store.setInspectorPresented(false, serverB);
    EXPECT_EQ(signalledFields(spy), QList<Field>{Field::presentedInspectorServerIDs});
}

TEST(LinuxServerWorkspaceStore, SystemdStatusOfAServerWithoutEntryIsUnknown)
{
    test::WorkspaceFixture fixture;
    EXPECT_EQ(fixture.store.systemdStatus(serverA), LinuxCapabilityStatus::unknown());
    EXPECT_NE(LinuxCapabilityStatus::unavailable(QStringLiteral("t")),
              LinuxCapabilityStatus::permissionDenied(QStringLiteral("t")));
    for (const QUuid& id : {serverA, serverB}) {
        EXPECT_FALSE(fixture.store.processes().contains(id));
        EXPECT_FALSE(fixture.store.serviceUpdatedAt().contains(id));
        EXPECT_EQ(fixture.store.processError(id), std::nullopt);
    }
}

// Reads a field, adds one entry and assigns it back.
template <class Map, class Key, class Value>
void addEntry(Store& store, const Map& (Store::*read)() const, void (Store::*write)(Map), const Key& key,
              const Value& value)
{
    Map copy = (store.*read)();
    copy.insert(key, value);
    (store.*write)(std::move(copy));
}

template <class Set, class Key>
void addMember(Store& store, const Set& (Store::*read)() const, void (Store::*write)(Set), const Key& key)
{
    Set copy = (store.*read)();
    copy.insert(key);
    (store.*write)(std::move(copy));
}

// Fills every map and set of the store with entries of both servers; the
// selection-keyed ones under a selection that is not the current one.
void fillBothServers(Store& store)
{
    const Date when = Date::fromUnixSeconds(1700000000);
    const auto error = LinuxManagementError::commandFailed(QStringLiteral("step"), QStringLiteral("detail"));
    const LinuxServiceJournal journal{QStringLiteral("a.service"), QStringLiteral("log"), when};
    for (const QUuid& id : {serverA, serverB}) {
        const Selection process = Selection::process(id, 1);
        const Selection unit = Selection::service(id, QStringLiteral("a.service"));
        store.setInspectorSelection(Selection::file(id, QStringLiteral("/current")), id);
        addEntry(store, &Store::processes, &Store::setProcesses, id, QList<LinuxProcess>{LinuxProcess{}});
        addEntry(store, &Store::services, &Store::setServices, id, QList<LinuxServiceUnit>{});
        addEntry(store, &Store::processErrors, &Store::setProcessErrors, id, QStringLiteral("e"));
        addEntry(store, &Store::serviceErrors, &Store::setServiceErrors, id, QStringLiteral("e"));
        addEntry(store, &Store::serviceManagementErrors, &Store::setServiceManagementErrors, id, error);
        addEntry(store, &Store::processUpdatedAt, &Store::setProcessUpdatedAt, id, when);
        addEntry(store, &Store::serviceUpdatedAt, &Store::setServiceUpdatedAt, id, when);
        addEntry(store, &Store::systemdStatuses, &Store::setSystemdStatuses, id, LinuxCapabilityStatus::available());
        addMember(store, &Store::refreshingProcesses, &Store::setRefreshingProcesses, id);
        addMember(store, &Store::refreshingServices, &Store::setRefreshingServices, id);
        addEntry(store, &Store::processDetails, &Store::setProcessDetails, process, LinuxProcessDetail{});
        addEntry(store, &Store::processDetailErrors, &Store::setProcessDetailErrors, process, error);
        addMember(store, &Store::loadingProcessDetails, &Store::setLoadingProcessDetails, process);
        addMember(store, &Store::performingProcessActions, &Store::setPerformingProcessActions, process);
        addEntry(store, &Store::serviceDetails, &Store::setServiceDetails, unit, LinuxServiceUnit{});
        addEntry(store, &Store::serviceDetailErrors, &Store::setServiceDetailErrors, unit, error);
        addMember(store, &Store::loadingServiceDetails, &Store::setLoadingServiceDetails, unit);
        addMember(store, &Store::performingServiceActions, &Store::setPerformingServiceActions, unit);
        addEntry(store, &Store::serviceJournals, &Store::setServiceJournals, unit, journal);
        addEntry(store, &Store::serviceJournalErrors, &Store::setServiceJournalErrors, unit, error);
        addMember(store, &Store::loadingServiceJournals, &Store::setLoadingServiceJournals, unit);
        addEntry(store, &Store::files, &Store::setFiles, id, QList<LinuxRemoteFile>{});
        addEntry(store, &Store::fileCurrentPaths, &Store::setFileCurrentPaths, id, QStringLiteral("/srv"));
        addEntry(store, &Store::fileConnectionStatus, &Store::setFileConnectionStatus, id,
                 LinuxFileConnectionStatus::connected());
        addEntry(store, &Store::fileErrors, &Store::setFileErrors, id, error);
        addEntry(store, &Store::fileUpdatedAt, &Store::setFileUpdatedAt, id, when);
        addEntry(store, &Store::recentFilePaths, &Store::setRecentFilePaths, id,
                 QList<LinuxRecentPath>{{QStringLiteral("/srv"), when}});
        addMember(store, &Store::loadingFiles, &Store::setLoadingFiles, id);
        addMember(store, &Store::performingFileOperations, &Store::setPerformingFileOperations, id);
        Store::UploadPreviews previews = store.fileUploadPreviews();
        previews.insert(id, {LinuxFileUploadPreview{.id = QUuid::createUuid()}});
        store.setFileUploadPreviews(std::move(previews));
        Store::WriteReceipts receipts = store.fileWriteReceipts();
        receipts.insert(id, {LinuxFileWriteReceipt{.id = QUuid::createUuid()}});
        store.setFileWriteReceipts(std::move(receipts));
        store.fileConfiguredIdentities().insert(id, QStringLiteral("identity"));
        store.fileSessionIdentities().insert(id, QStringLiteral("identity"));
        store.fileConnectionTokens().insert(id, QUuid::createUuid());
        store.fileNavigationHistory().insert(id, {QStringLiteral("/")});
        store.fileNavigationIndex().insert(id, 0);
    }
}

template <class Map>
QSet<QUuid> serversOfMap(const Map& map)
{
    QSet<QUuid> ids;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if constexpr (std::is_same_v<typename Map::key_type, QUuid>)
            ids.insert(it.key());
        else
            ids.insert(it.key().serverID());
    }
    return ids;
}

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
    return {
        {"processes", serversOfMap(store.processes())},
        {"services", serversOfMap(store.services())},
        {"processErrors", serversOfMap(store.processErrors())},
        {"serviceErrors", serversOfMap(store.serviceErrors())},
        {"serviceManagementErrors", serversOfMap(store.serviceManagementErrors())},
        {"processUpdatedAt", serversOfMap(store.processUpdatedAt())},
        {"serviceUpdatedAt", serversOfMap(store.serviceUpdatedAt())},
        {"systemdStatus", serversOfMap(store.systemdStatuses())},
        {"refreshingProcesses", serversOfSet(store.refreshingProcesses())},
        {"refreshingServices", serversOfSet(store.refreshingServices())},
        {"inspectorSelections", serversOfMap(store.inspectorSelections())},
        {"inspectorSelectionHistory", serversOfMap(store.inspectorSelectionHistory())},
        {"presentedInspectorServerIDs", serversOfSet(store.presentedInspectorServerIDs())},
        {"processDetails", serversOfMap(store.processDetails())},
        {"processDetailErrors", serversOfMap(store.processDetailErrors())},
        {"loadingProcessDetails", serversOfSet(store.loadingProcessDetails())},
        {"performingProcessActions", serversOfSet(store.performingProcessActions())},
        {"serviceDetails", serversOfMap(store.serviceDetails())},
        {"serviceDetailErrors", serversOfMap(store.serviceDetailErrors())},
        {"loadingServiceDetails", serversOfSet(store.loadingServiceDetails())},
        {"performingServiceActions", serversOfSet(store.performingServiceActions())},
        {"serviceJournals", serversOfMap(store.serviceJournals())},
        {"serviceJournalErrors", serversOfMap(store.serviceJournalErrors())},
        {"loadingServiceJournals", serversOfSet(store.loadingServiceJournals())},
        {"files", serversOfMap(store.files())},
        {"fileCurrentPaths", serversOfMap(store.fileCurrentPaths())},
        {"fileConnectionStatus", serversOfMap(store.fileConnectionStatus())},
        {"fileErrors", serversOfMap(store.fileErrors())},
        {"fileUpdatedAt", serversOfMap(store.fileUpdatedAt())},
        {"recentFilePaths", serversOfMap(store.recentFilePaths())},
        {"loadingFiles", serversOfSet(store.loadingFiles())},
        {"performingFileOperations", serversOfSet(store.performingFileOperations())},
        {"fileUploadPreviews", serversOfMap(store.fileUploadPreviews())},
        {"fileWriteReceipts", serversOfMap(store.fileWriteReceipts())},
        {"fileConfiguredIdentities", serversOfMap(store.fileConfiguredIdentities())},
        {"fileSessionIdentities", serversOfMap(store.fileSessionIdentities())},
        {"fileConnectionTokens", serversOfMap(store.fileConnectionTokens())},
        {"fileNavigationHistory", serversOfMap(store.fileNavigationHistory())},
        {"fileNavigationIndex", serversOfMap(store.fileNavigationIndex())},
    };
}

TEST(LinuxServerWorkspaceStore, PruneDropsEveryEntryOfServersNoLongerKept)
{
    test::WorkspaceFixture fixture;
    Store& store = fixture.store;
    fillBothServers(store);
    for (const auto& [field, servers] : serversPerField(store))
        ASSERT_EQ(servers, (QSet<QUuid>{serverA, serverB})) << field;

    QSignalSpy spy(&store, &Store::fieldChanged);
    store.prune({serverA});
    for (const auto& [field, servers] : serversPerField(store))
        EXPECT_EQ(servers, QSet<QUuid>{serverA}) << field;
    // The kept server's selection-keyed entries stay although their
    // selection is no longer the current one.
    EXPECT_TRUE(store.processDetail(Selection::process(serverA, 1)).has_value());
    EXPECT_EQ(spy.count(), 34) << "each observed field lost an entry and signals once";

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
    store.activeFileServerID() = serverA;

    QSignalSpy spy(&store, &Store::fieldChanged);
    store.prune({serverA, serverB, QUuid::createUuid()});
    EXPECT_EQ(signalledFields(spy), (QList<Field>{Field::fileUploadPreviews, Field::fileWriteReceipts}));
    for (const auto& [field, servers] : serversPerField(store))
        EXPECT_EQ(servers, (QSet<QUuid>{serverA, serverB})) << field;
    EXPECT_EQ(store.activeFileServerID(), serverA);
    QCoreApplication::processEvents();
    EXPECT_TRUE(fixture.files->disconnected.empty());
}

TEST(LinuxServerWorkspaceStore, PruneClosesTheSessionOfADroppedActiveServerAfterReturning)
{
    test::WorkspaceFixture fixture;
    fixture.store.activeFileServerID() = serverB;

    fixture.store.prune({serverA});
    EXPECT_EQ(fixture.store.activeFileServerID(), std::nullopt);
    EXPECT_TRUE(fixture.files->disconnected.empty()) << "prune does not wait for the session";
    ASSERT_TRUE(test::waitUntil([&] { return !fixture.files->disconnected.empty(); }));
    EXPECT_EQ(fixture.files->disconnected, (std::vector<std::optional<QUuid>>{serverB}));

    // Without an active server nothing is closed.
    fixture.store.prune({});
    EXPECT_TRUE(test::holdsFor([&] { return fixture.files->disconnected.size() == 1; }, 50));
}

} // namespace
} // namespace tw
