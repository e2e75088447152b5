/*
 * Drives the store's file browser against a scripted file service and checks the state it
 * publishes: connection status, current directory, listings, errors, history and recent
 * directories. A test queues replies on the fake service, starts a store coroutine and reads the
 * result through the store's accessors. A reply queued with a gate stays pending until the gate is
 * opened, so a test can change the store in between and see what the late reply does. Queue order
 * matters, because a reply goes to the next call of its kind, even when that call is part of the
 * setup. The recent directories also go through the settings store, which outlives the in-memory
 * state.
 */
#include "linux/LinuxServerWorkspaceStore.h"

#include "linux/WorkspaceFileTestSupport.h"
#include "foundation/Json.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "linux/LinuxStepLabel.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tw {
namespace {

using test::fail;
using test::linuxServer;
using test::listing;
using test::ReplyGate;
using test::succeed;
using Case = LinuxManagementError::Case;
using Selection = LinuxInspectorSelection;
using Status = LinuxFileConnectionStatus;
using Store = LinuxServerWorkspaceStore;

const QUuid serverA = QUuid::fromString(QStringLiteral("{5b7d2c10-4e8f-4a3b-9c61-0d2e8f7a6b01}"));
const QUuid serverB = QUuid::fromString(QStringLiteral("{5b7d2c10-4e8f-4a3b-9c61-0d2e8f7a6b02}"));

// Shared ownership lets the test keep a handle to the gate after the queued reply has taken its
// own.
std::shared_ptr<ReplyGate> gate()
{
    return std::make_shared<ReplyGate>();
}

// Settings key under which one server's recent directories are stored. The tests build it by hand,
// so a change of prefix or of the UUID text form in the store shows up here as lost data.
QString recentKey(const QUuid& id)
{
    return QStringLiteral("tarnwick.linux.recent-paths.") + uuidText(id);
}

// Drops the visit times but keeps the order, so a test can check newest-first order without
// spelling out the dates.
QStringList recentTexts(const QList<LinuxRecentPath>& recent)
{
    QStringList paths;
    for (const LinuxRecentPath& entry : recent)
        paths << entry.path;
    return paths;
}

// Both servers live in one store, so a test can check that state kept by server id does not leak
// from one to the other. The helpers run a coroutine to its end; tests that need the middle of an
// operation call the store directly and hold the task.
class WorkspaceFileBrowser : public ::testing::Test {
protected:
    void open(const ManagedServer& server) { waitFor(store.fileStore().openFiles(server)); }
    void navigate(const QString& path, const ManagedServer& server)
    {
        waitFor(store.fileStore().navigateFiles(path, server));
    }
    QStringList history(const QUuid& id) { return store.fileStore().fileNavigationHistory().value(id); }
    // Reads as -1 when the server has no history entry, which keeps "no history" apart from index
    // 0, the first entry.
    int historyIndex(const QUuid& id) { return store.fileStore().fileNavigationIndex().value(id, -1); }

    // Must stay the first member: the references below bind to objects it owns, and members are
    // initialised in declaration order.
    test::WorkspaceFixture fixture;
    Store& store = fixture.store;
    test::FakeFileService& files = *fixture.files;
    const ManagedServer a = linuxServer(serverA);
    const ManagedServer b = linuxServer(serverB, QStringLiteral("192.0.2.11"));
};

// --- Identity

TEST(LinuxFileConnectionIdentity, NamesRecordEndpointAndUser)
{
    // An identity is the record's id, host, port and user, each written as its length, a colon and
    // the text, with nothing in between. For "web1:222" and user "ops" the part after the id is
    // 4:web1, 3:222, 3:ops, joined to "4:web13:2223:ops"; the port field's 22 is ignored. Brackets
    // around an IPv6 host are dropped, and the two characters of 运维 count as 6 because they take
    // three UTF-8 bytes each. Without lengths, the last pair of this test would both end in
    // "h122x".
    const QString u = uuidText(serverA);
    const struct {
        const char* name;
        QString host;
        qint64 port;
        QString user;
        QString expected;
    } cases[] = {
        {"plain", QStringLiteral("10.0.0.5"), 22, QStringLiteral("root"),
         QStringLiteral("36:") + u + QStringLiteral("8:10.0.0.52:224:root")},
        {"port in the host field wins", QStringLiteral("web1:222"), 22, QStringLiteral("ops"),
         QStringLiteral("36:") + u + QStringLiteral("4:web13:2223:ops")},
        {"host in lower case", QStringLiteral("WEB1.Example.COM"), 2222, QStringLiteral("ops"),
         QStringLiteral("36:") + u + QStringLiteral("16:web1.example.com4:22223:ops")},
        {"lengths in UTF-8 bytes", QStringLiteral("[fe80::1]:2200"), 22, QStringLiteral("运维"),
         QStringLiteral("36:") + u + QStringLiteral("7:fe80::14:22006:运维")},
        {"user as stored", QStringLiteral("h"), 22, QStringLiteral("Admin"),
         QStringLiteral("36:") + u + QStringLiteral("1:h2:225:Admin")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinuxFileBrowserStore::fileConnectionIdentity(linuxServer(serverA, c.host, c.port, c.user)), c.expected) << c.name;
    // The length prefixes keep parts from running into each other.
    EXPECT_NE(LinuxFileBrowserStore::fileConnectionIdentity(linuxServer(serverA, QStringLiteral("h1"), 22, QStringLiteral("x"))),
              LinuxFileBrowserStore::fileConnectionIdentity(linuxServer(serverA, QStringLiteral("h"), 122, QStringLiteral("x"))));
}

// --- Opening and closing

TEST_F(WorkspaceFileBrowser, ANeverOpenedServerReadsAsClosedAtTheRoot)
{
    // None of these reads needs an earlier open: a missing entry gives the root, a disconnected
    // status, no error and an empty list.
    EXPECT_EQ(store.fileStore().currentFilePath(serverA), QStringLiteral("/"));
    EXPECT_EQ(store.fileStore().fileConnectionStatus(serverA), Status::disconnected());
    EXPECT_EQ(store.fileStore().fileError(serverA), std::nullopt);
    EXPECT_TRUE(store.fileStore().recentPaths(serverA).isEmpty());
    EXPECT_FALSE(store.fileStore().canGoBack(serverA));
    EXPECT_FALSE(store.fileStore().canGoForward(serverA));
}

// The first open picks the directory itself: with visits at 1000 and 2000 it lists /var/log,
// although that entry is stored second. That directory then becomes history entry 0.
TEST_F(WorkspaceFileBrowser, TheFirstOpenListsTheNewestRecentDirectoryOrTheRoot)
{
    // Stored out of order: the newest visit wins.
    const QByteArray stored = json::encodeBytes(std::vector<LinuxRecentPath>{
        {QStringLiteral("/srv"), Date::fromUnixSeconds(1000)},
        {QStringLiteral("/var/log"), Date::fromUnixSeconds(2000)},
    });
    // The store already exists at this point, so the list has to be read from the settings when it
    // is first needed, not when the store is built.
    fixture.defaults->setData(recentKey(serverA), stored);
    files.lists.push_back(succeed(listing({"/var/log/syslog"})));
    open(a);
    EXPECT_EQ(files.listed, QStringList{QStringLiteral("/var/log")});
    EXPECT_EQ(store.fileStore().currentFilePath(serverA), QStringLiteral("/var/log"));
    EXPECT_EQ(store.fileStore().files().value(serverA), listing({"/var/log/syslog"}));
    EXPECT_EQ(store.fileStore().fileConnectionStatus(serverA), Status::connected());
    EXPECT_EQ(store.fileStore().activeFileServerID(), serverA);
    // The fixture supplies the clock, which allows an exact comparison of the update time.
    EXPECT_EQ(store.fileStore().fileUpdatedAt().value(serverA), fixture.now);
    EXPECT_EQ(history(serverA), QStringList{QStringLiteral("/var/log")});
    EXPECT_EQ(historyIndex(serverA), 0);
    // The identity comes from the replacement session. Uploads and restores compare against it
    // later to notice that the session has changed.
    EXPECT_EQ(store.fileStore().fileSessionIdentities().value(serverA), QStringLiteral("session-1"));

    open(b);
    EXPECT_EQ(files.listed.last(), QStringLiteral("/")) << "no stored directories: the root";
}

// A second open lists again, but from the current directory instead of the root, and adds no
// history entry because /etc is already the current one.
TEST_F(WorkspaceFileBrowser, OpeningAgainKeepsTheDirectoryAndHistory)
{
    open(a);
    navigate(QStringLiteral("/etc"), a);
    open(a);
    EXPECT_EQ(files.listed, (QStringList{QStringLiteral("/"), QStringLiteral("/etc"), QStringLiteral("/etc")}));
    EXPECT_EQ(history(serverA), (QStringList{QStringLiteral("/"), QStringLiteral("/etc")}));
    EXPECT_EQ(historyIndex(serverA), 1);
    EXPECT_TRUE(files.disconnected.empty()) << "the same server's session is not closed";
}

TEST_F(WorkspaceFileBrowser, OpeningAnotherServerClosesTheActiveSessionFirst)
{
    open(a);
    auto& engine = *fixture.replacing->engine;
    const LinuxFileUploadPreview pending{.id = QUuid::createUuid(), .identity = QStringLiteral("session-1")};
    // Planted directly instead of through an upload. The setter takes the whole map, so previews
    // of other servers would be replaced too.
    store.fileStore().setFileUploadPreviews({{serverA, {pending}}});

    // Holding the connect of the second server makes the state between the two sessions visible.
    // The coroutine runs up to that pending reply inside the call itself, so the checks below need
    // no wait.
    auto held = gate();
    files.connects.push_back(succeed(test::Done{}, held));
    QCoro::Task<> opening = store.fileStore().openFiles(b);
    EXPECT_EQ(files.disconnected, (std::vector<std::optional<QUuid>>{serverA}));
    EXPECT_EQ(store.fileStore().fileConnectionStatus(serverA), Status::disconnected());
    EXPECT_FALSE(store.fileStore().fileUploadPreviews().contains(serverA));
    // At this moment the first server is still the active id but has no session identity and is
    // disconnected. Being active is therefore not enough to count as having a usable session.
    EXPECT_FALSE(store.fileStore().fileSessionIdentities().contains(serverA));
    EXPECT_EQ(store.fileStore().fileConnectionStatus(serverB), Status::connecting());
    EXPECT_EQ(store.fileStore().activeFileServerID(), serverA) << "B is active only once connected";

    held->open();
    waitFor(std::move(opening));
    EXPECT_EQ(store.fileStore().activeFileServerID(), serverB);
    EXPECT_EQ(store.fileStore().fileConnectionStatus(serverB), Status::connected());
    // Switching servers drops the previews without a discard call for each one, unlike an explicit
    // close, which does discard them.
    EXPECT_TRUE(engine.discarded.empty()) << "the closed session took its frozen copies with it";
}

// Closing separates what belongs to the session from what belongs to the browser. The session
// identity, the connection token and the pending previews go; the directory, the history and the
// configured identity stay.
TEST_F(WorkspaceFileBrowser, ClosingDropsTheSessionAndPreviewsAndKeepsTheRest)
{
    open(a);
    navigate(QStringLiteral("/etc"), a);
    const LinuxFileUploadPreview pending{.id = QUuid::createUuid(), .identity = QStringLiteral("session-1")};
    store.fileStore().setFileUploadPreviews({{serverA, {pending}}});

    waitFor(store.fileStore().closeFiles(a));
    EXPECT_EQ(files.disconnected, (std::vector<std::optional<QUuid>>{serverA}));
    EXPECT_EQ(store.fileStore().activeFileServerID(), std::nullopt);
    EXPECT_EQ(store.fileStore().fileConnectionStatus(serverA), Status::disconnected());
    EXPECT_FALSE(store.fileStore().fileUploadPreviews().contains(serverA));
    // The explicit close hands the pending preview back to the engine by id, so its frozen copy is
    // not left behind.
    EXPECT_EQ(fixture.replacing->engine->discarded, std::vector<QUuid>{pending.id});
    EXPECT_FALSE(store.fileStore().fileSessionIdentities().contains(serverA));
    EXPECT_FALSE(store.fileStore().fileConnectionTokens().contains(serverA));
    EXPECT_EQ(store.fileStore().currentFilePath(serverA), QStringLiteral("/etc"));
    EXPECT_EQ(history(serverA), (QStringList{QStringLiteral("/"), QStringLiteral("/etc")}));
    EXPECT_TRUE(store.fileStore().fileConfiguredIdentities().contains(serverA));
}

// The session of a record edited while its browser was open is closed too:
// nothing else would ever close it.
TEST_F(WorkspaceFileBrowser, ClosingAfterTheRecordWasEditedStillClosesTheSession)
{
    open(a);
    // Only the id still matches the open session. A close that compared hosts first would return
    // without disconnecting.
    waitFor(store.fileStore().closeFiles(linuxServer(serverA, QStringLiteral("192.0.2.99"))));
    EXPECT_EQ(files.disconnected, (std::vector<std::optional<QUuid>>{serverA}));
    EXPECT_EQ(store.fileStore().activeFileServerID(), std::nullopt);
    EXPECT_EQ(store.fileStore().fileConnectionStatus(serverA), Status::disconnected());
}

// An open has to check, after waiting for its connect, that it is still the latest request for the
// server. Otherwise a slow reply would bring back a browser that the user has already closed.
TEST_F(WorkspaceFileBrowser, AnOpenOvertakenByACloseOrANewerOpenChangesNothingMore)
{
    auto held = gate();
    files.connects.push_back(succeed(test::Done{}, held));
    QCoro::Task<> opening = store.fileStore().openFiles(a);
    waitFor(store.fileStore().closeFiles(a));
    // The late connect succeeds, yet it neither lists a directory nor makes the server active.
    held->open();
    waitFor(std::move(opening));
    EXPECT_EQ(store.fileStore().fileConnectionStatus(serverA), Status::disconnected());
    EXPECT_EQ(store.fileStore().activeFileServerID(), std::nullopt);
    EXPECT_TRUE(files.listed.isEmpty());

    // A newer open of the same server: only it lists.
    auto first = gate();
    // Queued first, so the older open takes this failing reply. The newer one finds the queue
    // empty and gets the fake's default success.
    files.connects.push_back(fail<test::Done>(std::runtime_error("connection reset by peer"), first));
    QCoro::Task<> older = store.fileStore().openFiles(a);
    open(a);
    first->open();
    waitFor(std::move(older));
    // Counts both halves of the test: the overtaken open of the first half listed nothing, so this
    // single entry belongs to the newer open.
    EXPECT_EQ(files.listed, QStringList{QStringLiteral("/")});
    EXPECT_EQ(store.fileStore().fileError(serverA), std::nullopt) << "the stale open's failure is dropped";
    EXPECT_EQ(store.fileStore().fileConnectionStatus(serverA), Status::connected());
}

TEST_F(WorkspaceFileBrowser, OpenFailuresAreRecordedUnderConnectingSFTP)
{
    // Each failure is recorded as an error, but not each one fails the status. A lost connection
    // and an SFTP failure do; "Permission denied", recognised from the text of a plain exception,
    // leaves the status at connecting.
    const struct {
        const char* name;
        std::exception_ptr failure;
        Case expected;
        bool failsStatus;
    } cases[] = {
        {"permission", std::make_exception_ptr(std::runtime_error("Permission denied")), Case::permissionDenied,
         false},
        {"lost connection", std::make_exception_ptr(LinuxManagementError::sshDisconnected(QStringLiteral("gone"))),
         Case::sshDisconnected, true},
        {"sftp", std::make_exception_ptr(LinuxManagementError::sftpFailed(QStringLiteral("no subsystem"))),
         Case::sftpFailed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so no status, error or queued reply carries over from the
        // one before.
        test::WorkspaceFixture fresh;
        // The three parts of a scripted reply: no value, the exception to throw, and no gate.
        fresh.files->connects.push_back({std::nullopt, c.failure, nullptr});
        waitFor(fresh.store.fileStore().openFiles(a));
        const std::optional<LinuxManagementError> error = fresh.store.fileStore().fileError(serverA);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->value(), c.expected);
        EXPECT_EQ(fresh.store.fileStore().fileConnectionStatus(serverA),
                  c.failsStatus ? Status::failed(error->userMessage()) : Status::connecting());
        EXPECT_EQ(fresh.store.fileStore().activeFileServerID(), std::nullopt);
    }

    // The step label reaches the message of a failure judged by its text.
    test::WorkspaceFixture fresh;
    // This text matches no known kind of failure, so it becomes a commandFailed that carries the
    // step label and the original text.
    fresh.files->connects.push_back(fail<test::Done>(std::runtime_error("handshake exploded")));
    waitFor(fresh.store.fileStore().openFiles(a));
    EXPECT_EQ(fresh.store.fileStore().fileError(serverA),
              LinuxManagementError::commandFailed(linuxStepLabel(LinuxStep::connectSFTP),
                                                  QStringLiteral("handshake exploded")));
}

// When the service offers verified replacement, opening also checks the replacement session, and
// that check comes before the first listing. A failure there ends the open like a failed connect:
// an error is recorded and the server does not become active.
TEST_F(WorkspaceFileBrowser, OpenChecksTheReplacementSessionWhenTheServiceOffersOne)
{
    // No engine for this host: verified replacement is unsupported.
    test::WorkspaceFixture noEngine;
    noEngine.replacing->engine.reset();
    waitFor(noEngine.store.fileStore().openFiles(a));
    EXPECT_EQ(noEngine.store.fileStore().fileError(serverA)->value(), Case::commandFailed);
    // A commandFailed error does not fail the status, so it stays where the open had put it.
    EXPECT_EQ(noEngine.store.fileStore().fileConnectionStatus(serverA), Status::connecting());
    EXPECT_TRUE(noEngine.files->listed.isEmpty());

    // A session that is no longer current.
    test::WorkspaceFixture stale;
    // The connect itself succeeds here; the failure comes from the engine's own session check.
    stale.replacing->engine->checks.push_back(fail<test::Done>(LinuxFileWriteError::staleApproval()));
    waitFor(stale.store.fileStore().openFiles(a));
    EXPECT_TRUE(stale.store.fileStore().fileError(serverA).has_value());
    EXPECT_EQ(stale.store.fileStore().activeFileServerID(), std::nullopt);

    // Without verified replacement there is no session identity.
    test::WorkspaceFixture plain(false);
    waitFor(plain.store.fileStore().openFiles(a));
    EXPECT_EQ(plain.store.fileStore().fileConnectionStatus(serverA), Status::connected());
    EXPECT_FALSE(plain.store.fileStore().fileSessionIdentities().contains(serverA));
}

// --- Listing

TEST_F(WorkspaceFileBrowser, NavigatingNormalisesThePathAndRecordsIt)
{
    open(a);
    // The path is trimmed, made absolute and resolved as text: "var/log/../tmp/./" loses "log" to
    // the "..", then the "." and the trailing slash, which leaves /var/tmp. The service, the
    // current path, the recent list and the history all get this form, so one directory does not
    // appear under several spellings.
    navigate(QStringLiteral("  var/log/../tmp/./ "), a);
    EXPECT_EQ(files.listed.last(), QStringLiteral("/var/tmp"));
    EXPECT_EQ(store.fileStore().currentFilePath(serverA), QStringLiteral("/var/tmp"));
    EXPECT_EQ(recentTexts(store.fileStore().recentPaths(serverA)).first(), QStringLiteral("/var/tmp"));
    EXPECT_EQ(history(serverA), (QStringList{QStringLiteral("/"), QStringLiteral("/var/tmp")}));
}

// One listing per server runs at a time. Later requests are dropped, not queued, so a double click
// cannot leave the browser in a directory whose reply happened to come last.
TEST_F(WorkspaceFileBrowser, ASecondListingWhileOneRunsReturnsAtOnce)
{
    open(a);
    // An old error is planted to show that starting a listing clears it, before any reply has
    // arrived.
    store.fileStore().setFileErrors({{serverA, LinuxManagementError::sftpFailed(QStringLiteral("old"))}});
    auto held = gate();
    files.lists.push_back(succeed(listing({"/etc/hosts"}), held));
    QCoro::Task<> first = store.fileStore().navigateFiles(QStringLiteral("/etc"), a);
    EXPECT_TRUE(store.fileStore().loadingFiles().contains(serverA));
    EXPECT_EQ(store.fileStore().fileError(serverA), std::nullopt);

    // The gate is still closed, so these waits would not end if the calls waited for the running
    // listing.
    waitFor(store.fileStore().navigateFiles(QStringLiteral("/usr"), a));
    waitFor(store.fileStore().refreshFiles(a));
    EXPECT_EQ(files.listed.size(), 2) << "only the open's and the first navigation's listings";

    held->open();
    waitFor(std::move(first));
    EXPECT_EQ(store.fileStore().currentFilePath(serverA), QStringLiteral("/etc"));
    EXPECT_FALSE(store.fileStore().loadingFiles().contains(serverA));
}

// A listing result may be used only if the server's session is the one it was requested for and no
// stop was asked for. The four cases each break that in one way while the reply is pending, and
// the result must vanish without an error.
TEST_F(WorkspaceFileBrowser, StaleListingsAreDropped)
{
    enum class Meanwhile { close, reopen, editRecord, stop };
    const struct {
        const char* name;
        Meanwhile meanwhile;
    } cases[] = {
        {"closed", Meanwhile::close},
        {"opened again", Meanwhile::reopen},
        {"record edited", Meanwhile::editRecord},
        {"stopped", Meanwhile::stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WorkspaceFixture fresh;
        waitFor(fresh.store.fileStore().openFiles(a));
        auto held = gate();
        fresh.files->lists.push_back(succeed(listing({"/etc/hosts"}), held));
        std::stop_source stop;
        // Same id but different connection details. In this case the mismatch exists from the
        // moment the navigation starts, because the store was opened with the other record.
        const ManagedServer record = c.meanwhile == Meanwhile::editRecord
                                         ? linuxServer(serverA, QStringLiteral("192.0.2.10"), 22, QStringLiteral("root"))
                                         : a;
        // This local name hides the listing helper for the rest of the loop body, so replies have
        // to be built before it.
        QCoro::Task<> listing = fresh.store.fileStore().navigateFiles(QStringLiteral("/etc"), record, stop.get_token());
        if (c.meanwhile == Meanwhile::close)
            waitFor(fresh.store.fileStore().closeFiles(a));
        // A new token is how a later open shows itself to a waiting listing. Writing it directly
        // tests that comparison alone, without a second connect and listing.
        if (c.meanwhile == Meanwhile::reopen)
            fresh.store.fileStore().fileConnectionTokens()[serverA] = QUuid::createUuid();
        if (c.meanwhile == Meanwhile::stop)
            stop.request_stop();
        // Taken after the interference and before the reply, because closing changes the status
        // while the other cases do not. What counts is that the late reply leaves it as it is.
        const Status expectedStatus = fresh.store.fileStore().fileConnectionStatus(serverA);
        held->open();
        waitFor(std::move(listing));
        // The root and its single recent entry come from the open. Nothing of /etc may show,
        // neither in the path nor in the recent list.
        EXPECT_EQ(fresh.store.fileStore().currentFilePath(serverA), QStringLiteral("/"));
        EXPECT_TRUE(fresh.store.fileStore().files().value(serverA).isEmpty());
        EXPECT_EQ(recentTexts(fresh.store.fileStore().recentPaths(serverA)), QStringList{QStringLiteral("/")});
        // The loading mark has to go even when the result is dropped. If it stayed, later listings
        // of this server would be turned away as if one were still running.
        EXPECT_FALSE(fresh.store.fileStore().loadingFiles().contains(serverA));
        EXPECT_EQ(fresh.store.fileStore().fileError(serverA), std::nullopt);
        EXPECT_EQ(fresh.store.fileStore().fileConnectionStatus(serverA), expectedStatus);
    }
}

// The check passes for a record when its server is active, its status is connected and its
// connection details are those the browser was opened with. Each refusal below breaks one of
// these.
TEST_F(WorkspaceFileBrowser, AnEditedRecordNoLongerHasTheCurrentSession)
{
    open(a);
    EXPECT_NO_THROW(store.fileStore().requireCurrentFileSession(a));
    const ManagedServer edited = linuxServer(serverA, QStringLiteral("192.0.2.10"), 2222);
    EXPECT_THROW(store.fileStore().requireCurrentFileSession(edited), LinuxFileWriteError);
    EXPECT_THROW(store.fileStore().requireCurrentFileSession(b), LinuxFileWriteError) << "not the active server";
    // Opening with the edited record makes its details the current ones, so the record that was
    // valid before is refused from here on.
    open(edited);
    EXPECT_NO_THROW(store.fileStore().requireCurrentFileSession(edited));
    EXPECT_THROW(store.fileStore().requireCurrentFileSession(a), LinuxFileWriteError);

    // Connected is required too.
    store.fileStore().setFileConnectionStatus({{serverA, Status::connecting()}});
    EXPECT_THROW(store.fileStore().requireCurrentFileSession(edited), LinuxFileWriteError);
}

// The same failure gets the label of the action that started the listing, so the four ways into a
// listing must each pass their own step.
TEST_F(WorkspaceFileBrowser, ListingFailuresAreRecordedUnderTheirStep)
{
    open(a);
    navigate(QStringLiteral("/a"), a);
    navigate(QStringLiteral("/b"), a);
    const struct {
        const char* name;
        // Stored as callables because a store coroutine starts as soon as it is called. Building
        // the tasks in the table would run all four listings at once.
        std::function<QCoro::Task<>()> act;
        LinuxStep step;
    } cases[] = {
        {"navigate", [&] { return store.fileStore().navigateFiles(QStringLiteral("/c"), a); },
         LinuxStep::openDirectory},
        {"refresh", [&] { return store.fileStore().refreshFiles(a); }, LinuxStep::refreshDirectory},
        {"back", [&] { return store.fileStore().goBack(a); }, LinuxStep::goBack},
        {"forward", [&] { return store.fileStore().goForward(a); }, LinuxStep::goForward},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The failed back step before this left the index at the newest entry, 2, where forward
        // has nothing to do. One successful step back to 1 gives it a target. It has to run before
        // the failing reply is queued, or it would take that reply itself.
        if (std::string_view(c.name) == "forward")
            waitFor(store.fileStore().goBack(a));
        const int index = historyIndex(serverA);
        files.lists.push_back(fail<QList<LinuxRemoteFile>>(std::runtime_error("ls: exploded")));
        waitFor(c.act());
        EXPECT_EQ(store.fileStore().fileError(serverA),
                  LinuxManagementError::commandFailed(linuxStepLabel(c.step), QStringLiteral("ls: exploded")));
        EXPECT_EQ(store.fileStore().fileConnectionStatus(serverA), Status::connected())
            << "this case leaves the status";
        // The index is moved after the listing has succeeded, so a failure leaves path and history
        // in agreement.
        EXPECT_EQ(historyIndex(serverA), index) << "a failed step does not move";
    }

    // Without an open session the service's SFTP failure fails the status.
    const auto notConnected = LinuxManagementError::sftpFailed(QStringLiteral("SFTP 会话未连接。"));
    files.lists.push_back(fail<QList<LinuxRemoteFile>>(notConnected));
    waitFor(store.fileStore().refreshFiles(a));
    // An error that is already a LinuxManagementError keeps its kind and text and gets no step
    // label. Being an SFTP failure, it also fails the status.
    EXPECT_EQ(store.fileStore().fileError(serverA), notConnected);
    EXPECT_EQ(store.fileStore().fileConnectionStatus(serverA), Status::failed(notConnected.userMessage()));
}

TEST_F(WorkspaceFileBrowser, ARefreshThatNoLongerListsTheInspectedFileClosesThePane)
{
    files.lists.push_back(succeed(listing({"/notes.txt", "/todo.txt"})));
    open(a);
    // Selecting a file also presents the inspector pane for that server, which the later checks
    // rely on.
    store.inspectorStore().setInspectorSelection(Selection::file(serverA, QStringLiteral("/notes.txt")), serverA);
    ASSERT_TRUE(store.fileStore().remoteFile(Selection::file(serverA, QStringLiteral("/notes.txt"))));

    // Still listed, although the other file has gone: a refresh alone does not close the pane.
    files.lists.push_back(succeed(listing({"/notes.txt"})));
    waitFor(store.fileStore().refreshFiles(a));
    EXPECT_TRUE(store.inspectorStore().presentedInspectorServerIDs().contains(serverA));

    files.lists.push_back(succeed(listing({"/todo.txt"})));
    waitFor(store.fileStore().refreshFiles(a));
    EXPECT_FALSE(store.inspectorStore().presentedInspectorServerIDs().contains(serverA));
    // Closing the pane keeps the selection. Just the lookup of the file behind it comes back
    // empty, so callers must expect a selection without a file.
    EXPECT_EQ(store.inspectorStore().inspectorSelection(serverA),
              Selection::file(serverA, QStringLiteral("/notes.txt")));
    EXPECT_EQ(store.fileStore().remoteFile(Selection::file(serverA, QStringLiteral("/notes.txt"))), std::nullopt);
    EXPECT_EQ(store.fileStore().remoteFile(Selection::file(serverA, QStringLiteral("/todo.txt"))),
              test::remoteEntry(QStringLiteral("/todo.txt")));
    // A selection of another type gives no file instead of an error.
    EXPECT_EQ(store.fileStore().remoteFile(Selection::process(serverA, 1)), std::nullopt);
}

// --- History

TEST_F(WorkspaceFileBrowser, BackForwardAndNavigationMoveThroughTheHistory)
{
    // The history is a list with an index. Back and forward move the index and list the directory
    // found there, while a navigation cuts off what lies ahead and appends.
    open(a);
    navigate(QStringLiteral("/a"), a);
    navigate(QStringLiteral("/b"), a);
    EXPECT_EQ(history(serverA), (QStringList{QStringLiteral("/"), QStringLiteral("/a"), QStringLiteral("/b")}));
    EXPECT_TRUE(store.fileStore().canGoBack(serverA));
    EXPECT_FALSE(store.fileStore().canGoForward(serverA));

    waitFor(store.fileStore().goBack(a));
    EXPECT_EQ(files.listed.last(), QStringLiteral("/a"));
    EXPECT_EQ(historyIndex(serverA), 1);
    EXPECT_TRUE(store.fileStore().canGoForward(serverA));
    EXPECT_EQ(history(serverA).size(), 3) << "going back keeps the entries ahead";

    waitFor(store.fileStore().goForward(a));
    EXPECT_EQ(files.listed.last(), QStringLiteral("/b"));
    EXPECT_EQ(historyIndex(serverA), 2);

    // Back from 2 to 1 stands on /a; navigating to /c then removes /b and appends, so the index is
    // 2 again with nothing ahead.
    waitFor(store.fileStore().goBack(a));
    navigate(QStringLiteral("/c"), a);
    EXPECT_EQ(history(serverA), (QStringList{QStringLiteral("/"), QStringLiteral("/a"), QStringLiteral("/c")}));
    EXPECT_EQ(historyIndex(serverA), 2);
    EXPECT_FALSE(store.fileStore().canGoForward(serverA));

    // The same directory again adds nothing.
    navigate(QStringLiteral("/c/"), a);
    // "/c/" is normalised to /c before it is compared with the current entry, so the count stays
    // at 3.
    EXPECT_EQ(history(serverA).size(), 3);
}

TEST_F(WorkspaceFileBrowser, BackAndForwardStopAtTheEnds)
{
    open(a);
    // Counted instead of cleared, so the same number also serves the checks for the second server
    // below.
    const qsizetype listings = files.listed.size();
    waitFor(store.fileStore().goBack(a));
    waitFor(store.fileStore().goForward(a));
    EXPECT_EQ(files.listed.size(), listings);
    EXPECT_EQ(historyIndex(serverA), 0);

    // Without any history nothing moves either.
    waitFor(store.fileStore().goBack(b));
    waitFor(store.fileStore().goForward(b));
    EXPECT_EQ(files.listed.size(), listings);

    // A step whose listing is refused because another runs still moves.
    navigate(QStringLiteral("/a"), a);
    // The history is / and /a with the index at 1. The held refresh makes the listing of the back
    // step return at once without an error, and the index still goes to 0. A listing that fails,
    // by contrast, keeps the index where it was.
    auto held = gate();
    files.lists.push_back(succeed(QList<LinuxRemoteFile>(), held));
    QCoro::Task<> refreshing = store.fileStore().refreshFiles(a);
    waitFor(store.fileStore().goBack(a));
    EXPECT_EQ(historyIndex(serverA), 0);
    held->open();
    waitFor(std::move(refreshing));
}

// --- Recent directories

TEST_F(WorkspaceFileBrowser, RecentDirectoriesAreNewestFirstUniqueAndAtMostTwelve)
{
    open(a);
    for (int i = 1; i <= 13; ++i) {
        // The clock moves on by one second per visit, which gives each entry its own time to sort
        // by.
        fixture.now = Date::fromUnixSeconds(1700000000 + i);
        navigate(QStringLiteral("/d%1").arg(i), a);
    }
    // Fourteen directories have been visited, the root and /d1 to /d13. With room for twelve, /d13
    // down to /d2 remain.
    QStringList expected;
    for (int i = 13; i >= 2; --i)
        expected << QStringLiteral("/d%1").arg(i);
    EXPECT_EQ(recentTexts(store.fileStore().recentPaths(serverA)), expected) << "the root and /d1 fell off";

    // A visit again moves the directory to the front with its new time.
    fixture.now = Date::fromUnixSeconds(1700000100);
    // A history step counts as a visit as well: going back from /d13 lists /d12, which moves from
    // second place to first. It replaces its old entry, so the size stays at twelve.
    waitFor(store.fileStore().goBack(a));
    const QList<LinuxRecentPath> recent = store.fileStore().recentPaths(serverA);
    EXPECT_EQ(recent.first(), (LinuxRecentPath{QStringLiteral("/d12"), fixture.now}));
    EXPECT_EQ(recent.size(), 12);
    EXPECT_EQ(recentTexts(recent).count(QStringLiteral("/d12")), 1);

    // Stored under the server's key; another server has its own list, and
    // a new store reads them back.
    open(b);
    const auto stored = fixture.defaults->data(recentKey(serverA));
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::decodeBytes<std::vector<LinuxRecentPath>>(*stored).front().path, QStringLiteral("/d12"));
    // Shares the settings with the first store but none of its memory, so what it returns must
    // have come from the stored data.
    Store reread(LinuxServerWorkspaceCollaborators{.processService = fixture.processes,
                                                   .systemdService = fixture.systemd,
                                                   .fileService = fixture.files,
                                                   .fileDefaults = fixture.defaults});
    // Compares whole entries, so the visit times have to survive the encoding too, not just the
    // paths.
    EXPECT_EQ(reread.fileStore().recentPaths(serverA), recent);
    EXPECT_EQ(recentTexts(reread.fileStore().recentPaths(serverB)), QStringList{QStringLiteral("/")});
}

TEST_F(WorkspaceFileBrowser, AnUnreadableStoredListReadsAsEmptyAndIsReplaced)
{
    // Four ways to be unreadable: not JSON, an object where a list is expected, an entry without
    // its visit time, and a path of the wrong type. One bad entry makes the whole list read as
    // empty.
    for (const QByteArray& stored : {QByteArray("not json"), QByteArray(R"({"path":"/x"})"),
                                     QByteArray(R"([{"path":"/x"}])"), QByteArray(R"([{"path":1,"visitedAt":2}])")}) {
        SCOPED_TRACE(stored.toStdString());
        test::WorkspaceFixture fresh;
        fresh.defaults->setData(recentKey(serverA), stored);
        EXPECT_TRUE(fresh.store.fileStore().recentPaths(serverA).isEmpty());
        waitFor(fresh.store.fileStore().openFiles(a));
        EXPECT_EQ(fresh.files->listed, QStringList{QStringLiteral("/")});
        // The first successful open writes a new list over the unreadable data, so the problem
        // does not come back at the next start.
        EXPECT_EQ(json::decodeBytes<std::vector<LinuxRecentPath>>(*fresh.defaults->data(recentKey(serverA))),
                  (std::vector<LinuxRecentPath>{{QStringLiteral("/"), fresh.now}}));
    }
}

TEST_F(WorkspaceFileBrowser, PruneForgetsRecentDirectoriesOnlyInMemory)
{
    open(a);
    // An empty argument means that no server is kept.
    store.prune({});
    EXPECT_FALSE(store.fileStore().recentFilePaths().contains(serverA));
    EXPECT_TRUE(fixture.defaults->data(recentKey(serverA)).has_value());
    // With the memory entry gone, this read goes back to the settings, so a server that returns
    // under the same id finds its directories again.
    EXPECT_EQ(recentTexts(store.fileStore().recentPaths(serverA)), QStringList{QStringLiteral("/")});
}

} // namespace
} // namespace tw
