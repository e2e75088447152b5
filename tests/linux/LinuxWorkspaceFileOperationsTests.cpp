/*
 * Checks the operations that change or copy remote files through the store: rename, delete,
 * create, download, upload, approval of overwrites and restore of backups. An operation first
 * validates its input, then marks the server busy, calls the file service or the replacement
 * engine, reloads the directory where something changed and clears the mark; a failure is both
 * recorded and thrown. An upload first gets a preview from the engine: a new target is written at
 * once, while an existing one waits for approval, and each write leaves a receipt from which a
 * backup can be restored. The tests depend on the browser being open with a matching session,
 * which the fixture sets up.
 */
#include "linux/LinuxServerWorkspaceStore.h"

#include "linux/WorkspaceFileTestSupport.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxStepLabel.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace tw {
namespace {

using test::fail;
using test::linuxServer;
using test::listing;
using test::remoteEntry;
using test::ReplyGate;
using test::succeed;
using test::thrownBy;
using Case = LinuxManagementError::Case;
using Kind = InfrastructureActivityKind;
using Selection = LinuxInspectorSelection;
using State = LinuxFileWriteReceipt::State;
using Status = LinuxFileConnectionStatus;
using WriteCase = LinuxFileWriteError::Case;

const QUuid serverA = QUuid::fromString(QStringLiteral("{8e4a6f21-7c3d-4b92-a5e0-1f6d9c2b3a01}"));

std::shared_ptr<ReplyGate> gate()
{
    return std::make_shared<ReplyGate>();
}

// Detects text that slipped through untranslated. While the application language is Chinese, a
// message with Latin letters would contain a raw server text or an untranslated label.
bool hasLatinLetters(const QString& text)
{
    return text.contains(QRegularExpression(QStringLiteral("[A-Za-z]")));
}

// A server whose browser is open at /srv, with a verified-replacement
// session "session-1".
class WorkspaceFileOperations : public ::testing::Test {
protected:
    // The open takes the fake's default reply for the root, and the listing is queued only
    // afterwards. Queued earlier, it would be used up by the open instead of the navigation to
    // /srv.
    void SetUp() override
    {
        waitFor(store.fileStore().openFiles(server));
        files.lists.push_back(succeed(listing({"/srv/a.txt", "/srv/b.txt"})));
        waitFor(store.fileStore().navigateFiles(QStringLiteral("/srv"), server));
        // Fatal checks, because a test that starts from another state would fail later in ways
        // that say little about the cause.
        ASSERT_EQ(store.fileStore().fileConnectionStatus(serverA), Status::connected());
        ASSERT_EQ(store.fileStore().currentFilePath(serverA), QStringLiteral("/srv"));
        // Forgets the listings of the setup, so tests can compare against just the reloads they
        // cause.
        files.listed.clear();
    }

    // Queues an overwrite preview for /srv/<name> through an upload.
    LinuxFileUploadPreview queuePreview(const QString& name)
    {
        // Marking the target as existing is what makes the upload stop at a preview instead of
        // writing. New previews are appended, so the last one is the one just made.
        engine.existingTargets.insert(QStringLiteral("/srv/") + name);
        waitFor(store.fileStore().uploadFiles({QStringLiteral("/home/me/") + name}, server));
        return store.fileStore().fileUploadPreviews().value(serverA).last();
    }

    // Also checks the source and route of the entries on the way, so tests that compare kinds
    // cover those as well.
    std::vector<Kind> loggedKinds() const
    {
        std::vector<Kind> kinds;
        for (const auto& entry : fixture.activity.entries) {
            EXPECT_EQ(entry.sourceID, serverA);
            EXPECT_EQ(entry.route, InfrastructureActivityRoute::linuxFiles(serverA));
            kinds.push_back(entry.kind);
        }
        return kinds;
    }

    // Declared first because the references after it point into it. The engine reference also
    // needs a fixture that offers verified replacement, as the default one does.
    test::WorkspaceFixture fixture;
    LinuxServerWorkspaceStore& store = fixture.store;
    test::FakeFileService& files = *fixture.files;
    test::FakeFileReplacement& engine = *fixture.replacing->engine;
    const ManagedServer server = linuxServer(serverA);
};

// --- Rename, delete, create, download

TEST_F(WorkspaceFileOperations, NamesThatWouldLeaveTheDirectoryAreRefusedBeforeAnythingRuns)
{
    // Logs the store's field changes. An empty log at the end proves that no busy mark was set,
    // not even briefly, which a look at the final state could not show.
    test::WorkspaceFieldLog changes(store);
    // Appended as a QChar so that the string really contains the NUL character.
    const QString nul = QStringLiteral("a") + QChar(u'\0');
    // " .. " and the blank name show that the check is made on the trimmed name: without trimming,
    // " .. " would pass as an ordinary name.
    for (const QString& name : {QStringLiteral("x/y"), QStringLiteral("."), QStringLiteral(" .. "), QStringLiteral("  "),
                                QString(), nul}) {
        SCOPED_TRACE(name.toStdString());
        const auto renamed = thrownBy<LinuxManagementError>(
            store.fileStore().renameFile(remoteEntry(QStringLiteral("/srv/a.txt")), name, server));
        ASSERT_TRUE(renamed);
        EXPECT_EQ(*renamed, LinuxManagementError::invalidIdentifier(name)) << "the name as typed";
        const auto created = thrownBy<LinuxManagementError>(store.fileStore().createDirectory(name, server));
        ASSERT_TRUE(created);
        EXPECT_EQ(created->value(), Case::invalidIdentifier);
    }
    EXPECT_EQ(changes.fields.size(), 0) << "never busy, no error recorded";
    EXPECT_TRUE(files.renamed.empty());
    EXPECT_TRUE(files.created.isEmpty());
}

TEST_F(WorkspaceFileOperations, RenameTrimsTheNameStaysInTheDirectoryAndReloads)
{
    // Taken by the reload after the rename, not by the rename itself.
    files.lists.push_back(succeed(listing({"/srv/b.txt", "/srv/c.txt"})));
    waitFor(
        store.fileStore().renameFile(remoteEntry(QStringLiteral("/srv/a.txt")), QStringLiteral(" c.txt \n"), server));
    EXPECT_EQ(files.renamed, (std::vector<std::pair<QString, QString>>{{"/srv/a.txt", "/srv/c.txt"}}));
    EXPECT_EQ(files.listed, QStringList{QStringLiteral("/srv")});
    EXPECT_EQ(store.fileStore().files().value(serverA), listing({"/srv/b.txt", "/srv/c.txt"}));
    EXPECT_EQ(loggedKinds(), std::vector<Kind>{Kind::linuxFileRename});
    EXPECT_TRUE(store.fileStore().performingFileOperations().isEmpty());
    EXPECT_EQ(store.fileStore().fileNavigationHistory().value(serverA).size(), 2) << "a reload adds no history step";
}

TEST_F(WorkspaceFileOperations, TheInspectorFollowsARenamedEntry)
{
    const Selection old = Selection::file(serverA, QStringLiteral("/srv/a.txt"));
    store.inspectorStore().setInspectorSelection(old, serverA);

    // Another entry renamed: the selection stays.
    files.lists.push_back(succeed(listing({"/srv/a.txt", "/srv/z.txt"})));
    waitFor(store.fileStore().renameFile(remoteEntry(QStringLiteral("/srv/b.txt")), QStringLiteral("z.txt"), server));
    EXPECT_EQ(store.inspectorStore().inspectorSelection(serverA), old);

    files.lists.push_back(succeed(listing({"/srv/c.txt", "/srv/z.txt"})));
    // The selection has to move to the new path along with the rename. The reloaded listing no
    // longer has /srv/a.txt, and a selection left on it would close the pane.
    waitFor(store.fileStore().renameFile(remoteEntry(QStringLiteral("/srv/a.txt")), QStringLiteral("c.txt"), server));
    EXPECT_EQ(store.inspectorStore().inspectorSelection(serverA),
              Selection::file(serverA, QStringLiteral("/srv/c.txt")));
    EXPECT_TRUE(store.inspectorStore().presentedInspectorServerIDs().contains(serverA));
}

TEST_F(WorkspaceFileOperations, DeleteRemovesDirectoriesAsDirectoriesAndClearsTheSelection)
{
    // Selects the entry that is about to be deleted. A delete clears the selection itself, whereas
    // a refresh that misses the file just closes the pane.
    store.inspectorStore().setInspectorSelection(Selection::file(serverA, QStringLiteral("/srv/logs")), serverA);
    waitFor(
        store.fileStore().deleteFile(remoteEntry(QStringLiteral("/srv/logs"), LinuxRemoteFileKind::directory), server));
    waitFor(store.fileStore().deleteFile(remoteEntry(QStringLiteral("/srv/a.txt")), server));
    // The second value says whether the entry is removed as a directory. It is taken from the kind
    // of the listed entry.
    EXPECT_EQ(files.removed, (std::vector<std::pair<QString, bool>>{{"/srv/logs", true}, {"/srv/a.txt", false}}));
    EXPECT_EQ(store.inspectorStore().inspectorSelection(serverA), std::nullopt);
    // Each delete reloads on its own, so two deletes give two listings.
    EXPECT_EQ(files.listed.size(), 2);
    EXPECT_EQ(loggedKinds(), (std::vector<Kind>{Kind::linuxFileDelete, Kind::linuxFileDelete}));
}

// The target is built from the browser's current directory and the trimmed name, here /srv and
// "releases". The caller passes no path, so the result depends on where the browser stands.
TEST_F(WorkspaceFileOperations, CreateDirectoryGoesIntoTheCurrentDirectory)
{
    waitFor(store.fileStore().createDirectory(QStringLiteral(" releases "), server));
    EXPECT_EQ(files.created, QStringList{QStringLiteral("/srv/releases")});
    EXPECT_EQ(files.listed, QStringList{QStringLiteral("/srv")});
    EXPECT_EQ(loggedKinds(), std::vector<Kind>{Kind::linuxFileCreateDirectory});
}

TEST_F(WorkspaceFileOperations, DownloadTakesSingleFilesOnlyAndDoesNotReload)
{
    test::WorkspaceFieldLog changes(store);
    // A directory is refused before the server is marked busy, which the empty change log below
    // confirms.
    const auto refused = thrownBy<LinuxManagementError>(store.fileStore().downloadFile(
        remoteEntry(QStringLiteral("/srv/logs"), LinuxRemoteFileKind::directory), QStringLiteral("/tmp/x"), server));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, LinuxManagementError::sftpFailed(QStringLiteral("当前版本请选择单个文件下载。")));
    EXPECT_EQ(changes.fields.size(), 0);

    waitFor(store.fileStore().downloadFile(remoteEntry(QStringLiteral("/srv/a.txt")), QStringLiteral("/tmp/a.txt"),
                                           server));
    EXPECT_EQ(files.downloaded, (std::vector<std::pair<QString, QString>>{{"/srv/a.txt", "/tmp/a.txt"}}));
    // A download changes nothing on the server, so there is neither a reload nor an activity
    // entry.
    EXPECT_TRUE(files.listed.isEmpty());
    EXPECT_TRUE(fixture.activity.entries.empty());
}

// --- Busy and failures

// A second operation while one runs gets a refusal of its own, not the text
// of a stale preview; the first operation's state is left alone.
TEST_F(WorkspaceFileOperations, ASecondOperationOnABusyServerIsRefusedAsBusy)
{
    // Has to be prepared before the held operation starts, because it runs an upload of its own,
    // which would be refused as busy.
    const LinuxFileUploadPreview pending = queuePreview(QStringLiteral("b.txt"));
    // A receipt that could be restored if the server were idle, so that the restore below is
    // refused for being busy and not for its receipt.
    const LinuxFileWriteReceipt receipt = engine.receipt(QStringLiteral("/srv/a.txt"), State::saved);
    store.fileStore().setFileWriteReceipts({{serverA, {receipt}}});
    const auto earlier = LinuxManagementError::sftpFailed(QStringLiteral("earlier"));

    auto held = gate();
    files.changes.push_back(succeed(test::Done{}, held));
    // The busy mark is set inside this call, before the held reply is waited for. It stays set
    // until the gate opens.
    QCoro::Task<> running = store.fileStore().createDirectory(QStringLiteral("first"), server);
    ASSERT_TRUE(store.fileStore().performingFileOperations().contains(serverA));
    store.fileStore().setFileErrors({{serverA, earlier}});

    const LinuxRemoteFile file = remoteEntry(QStringLiteral("/srv/a.txt"));
    // Wrapped in callables so that each operation starts inside the loop, when its exception can
    // be caught and checked on its own.
    const std::pair<const char*, std::function<QCoro::Task<>()>> second[] = {
        {"rename", [&] { return store.fileStore().renameFile(file, QStringLiteral("c.txt"), server); }},
        {"delete", [&] { return store.fileStore().deleteFile(file, server); }},
        {"create", [&] { return store.fileStore().createDirectory(QStringLiteral("second"), server); }},
        {"download", [&] { return store.fileStore().downloadFile(file, QStringLiteral("/tmp/a"), server); }},
        {"upload", [&] { return store.fileStore().uploadFiles({QStringLiteral("/home/me/new.txt")}, server); }},
        {"approve", [&] { return store.fileStore().approveUpload(pending, server); }},
        {"restore", [&] { return store.fileStore().restoreBackup(receipt, server); }},
    };
    for (const auto& [name, start] : second) {
        SCOPED_TRACE(name);
        const auto refused = thrownBy<LinuxFileWriteError>(start());
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->value(), WriteCase::busy);
        // The refusal goes to the caller alone. Recording it would overwrite the error that
        // belongs to other work on this server.
        EXPECT_EQ(store.fileStore().fileError(serverA), earlier);
    }
    EXPECT_EQ(store.fileStore().fileUploadPreviews().value(serverA).size(), 1)
        << "a refused approval keeps its preview";
    EXPECT_TRUE(files.renamed.empty());
    EXPECT_TRUE(engine.applied.empty());

    held->open();
    waitFor(std::move(running));
    EXPECT_TRUE(store.fileStore().performingFileOperations().isEmpty());
    // The same preview is accepted once the server is idle, which shows that the refused approval
    // did not use it up.
    waitFor(store.fileStore().approveUpload(pending, server));
    EXPECT_EQ(engine.applied, std::vector<QUuid>{pending.id});

    const QString busy = LinuxFileWriteError::busy().userMessage();
    EXPECT_NE(busy, LinuxFileWriteError::staleApproval().userMessage());
    EXPECT_FALSE(hasLatinLetters(busy));
    setAppLanguage(QStringLiteral("en"));
    EXPECT_NE(LinuxFileWriteError::busy().userMessage(), busy) << "looked up in the application language";
    // The language is set for the whole process, and other tests expect Chinese messages, so it
    // has to be put back. The check above does not abort the test, so this line is reached even
    // when it fails.
    setAppLanguage(QStringLiteral("zh-Hans"));
}

// A failure is classified under the operation's step, whose label is
// translated like every other user text.
TEST_F(WorkspaceFileOperations, FailuresAreKeptAndThrownUnderTheOperationsStep)
{
    const LinuxRemoteFile file = remoteEntry(QStringLiteral("/srv/a.txt"));
    const auto failure = std::runtime_error("sftp: No such file");
    // Each case has two parts: script queues the failing reply, and start runs the operation. Both
    // take the fixture as an argument because the loop builds a new one for each case.
    const struct {
        const char* name;
        LinuxStep step;
        std::function<QCoro::Task<>(test::WorkspaceFixture&, const ManagedServer&)> start;
        std::function<void(test::WorkspaceFixture&)> script;
    } cases[] = {
        {"rename", LinuxStep::rename,
         [&](auto& f, auto& s) { return f.store.fileStore().renameFile(file, QStringLiteral("c.txt"), s); },
         [&](auto& f) { f.files->changes.push_back(fail<test::Done>(failure)); }},
        {"delete", LinuxStep::deleteItem, [&](auto& f, auto& s) { return f.store.fileStore().deleteFile(file, s); },
         [&](auto& f) { f.files->changes.push_back(fail<test::Done>(failure)); }},
        {"create", LinuxStep::createDirectory,
         [&](auto& f, auto& s) { return f.store.fileStore().createDirectory(QStringLiteral("d"), s); },
         [&](auto& f) { f.files->changes.push_back(fail<test::Done>(failure)); }},
        {"download", LinuxStep::download,
         [&](auto& f, auto& s) { return f.store.fileStore().downloadFile(file, QStringLiteral("/tmp/a"), s); },
         [&](auto& f) { f.files->changes.push_back(fail<test::Done>(failure)); }},
        {"upload", LinuxStep::upload,
         [&](auto& f, auto& s) { return f.store.fileStore().uploadFiles({QStringLiteral("/home/me/n.txt")}, s); },
         [&](auto& f) { f.replacing->engine->previews.push_back(fail<LinuxFileUploadPreview>(failure)); }},
        {"reload after a rename", LinuxStep::rename,
         [&](auto& f, auto& s) { return f.store.fileStore().renameFile(file, QStringLiteral("c.txt"), s); },
         [&](auto& f) { f.files->lists.push_back(fail<QList<LinuxRemoteFile>>(failure)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WorkspaceFixture fresh;
        const ManagedServer s = linuxServer(serverA);
        // The open must be finished before the script runs. The last case queues a failing
        // listing, which the open would otherwise take, and the rename would then succeed.
        waitFor(fresh.store.fileStore().openFiles(s));
        c.script(fresh);
        const auto thrown = thrownBy<LinuxManagementError>(c.start(fresh, s));
        ASSERT_TRUE(thrown);
        // A rename that worked but whose reload failed is reported under the rename step too, so
        // the caller sees one operation and not its inner steps.
        const auto expected =
            LinuxManagementError::commandFailed(linuxStepLabel(c.step), QStringLiteral("sftp: No such file"));
        EXPECT_EQ(*thrown, expected);
        EXPECT_EQ(fresh.store.fileStore().fileError(serverA), expected);
        // The raw server text is kept inside the error but must not appear in the message shown to
        // the user.
        EXPECT_FALSE(hasLatinLetters(thrown->userMessage())) << thrown->userMessage().toStdString();
        // The busy mark has to be cleared on the failure path as well, or later operations on this
        // server would be refused as busy.
        EXPECT_TRUE(fresh.store.fileStore().performingFileOperations().isEmpty());
    }
}

TEST_F(WorkspaceFileOperations, AWriteErrorIsThrownAsItIsAndKeptAsAnSFTPFailure)
{
    engine.applies.push_back(fail<LinuxFileWriteReceipt>(LinuxFileWriteError::targetChanged()));
    // The caller gets the original type, so it can react to the exact case. The store's error
    // field holds LinuxManagementError, so there the same failure is kept as an SFTP failure with
    // the write error's user message.
    const auto thrown =
        thrownBy<LinuxFileWriteError>(store.fileStore().uploadFiles({QStringLiteral("/home/me/n.txt")}, server));
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->value(), WriteCase::targetChanged);
    EXPECT_EQ(store.fileStore().fileError(serverA),
              LinuxManagementError::sftpFailed(LinuxFileWriteError::targetChanged().userMessage()));
    EXPECT_TRUE(store.fileStore().performingFileOperations().isEmpty());
}

TEST_F(WorkspaceFileOperations, ACancelledOperationIsThrownAndRecordedNowhere)
{
    // Cancellation is not a failure: it passes through to the caller, clears the busy mark and
    // leaves neither an error nor an activity entry.
    files.changes.push_back(fail<test::Done>(CancellationError()));
    EXPECT_THROW(waitFor(store.fileStore().createDirectory(QStringLiteral("d"), server)), CancellationError);
    EXPECT_EQ(store.fileStore().fileError(serverA), std::nullopt);
    EXPECT_TRUE(store.fileStore().performingFileOperations().isEmpty());
    EXPECT_TRUE(fixture.activity.entries.empty());
}

// --- Uploads, approval, receipts and restore

TEST_F(WorkspaceFileOperations, UploadWritesNewFilesAtOnceAndQueuesOverwrites)
{
    // One of the three targets exists. All three are prepared in order, a.txt and "c d.txt" are
    // applied at once, and b.txt stays behind as a preview without stopping the files after it.
    engine.existingTargets.insert(QStringLiteral("/srv/b.txt"));
    waitFor(store.fileStore().uploadFiles(
        {QStringLiteral("/home/me/a.txt"), QStringLiteral("/home/me/b.txt"), QStringLiteral("/tmp/c d.txt")}, server));
    EXPECT_EQ(engine.prepared, (std::vector<std::pair<QString, QString>>{{"/home/me/a.txt", "/srv/a.txt"},
                                                                        {"/home/me/b.txt", "/srv/b.txt"},
                                                                        {"/tmp/c d.txt", "/srv/c d.txt"}}));
    EXPECT_EQ(engine.applied.size(), 2u);
    const QList<LinuxFileUploadPreview> waiting = store.fileStore().fileUploadPreviews().value(serverA);
    ASSERT_EQ(waiting.size(), 1);
    EXPECT_EQ(waiting.first().targetPath, QStringLiteral("/srv/b.txt"));
    // Receipts are kept in the order of writing, oldest first.
    const QList<LinuxFileWriteReceipt> receipts = store.fileStore().fileWriteReceipts().value(serverA);
    ASSERT_EQ(receipts.size(), 2);
    EXPECT_EQ(receipts.first().targetPath, QStringLiteral("/srv/a.txt"));
    EXPECT_EQ(receipts.last().targetPath, QStringLiteral("/srv/c d.txt"));
    // The store puts a line with the server's endpoint in front of the engine's own detail text,
    // so a receipt still says where it was written.
    EXPECT_EQ(receipts.first().detail,
              QStringLiteral("服务器：") + server.endpointSummary() + QStringLiteral("\ndone"));
    EXPECT_EQ(files.listed, QStringList{QStringLiteral("/srv")}) << "one reload at the end";
    // One entry for each file written. The waiting overwrite has changed nothing yet and is not
    // logged.
    EXPECT_EQ(loggedKinds(), (std::vector<Kind>{Kind::linuxFileUpload, Kind::linuxFileUpload}));
}

TEST_F(WorkspaceFileOperations, UploadsAreRefusedBeforeAnythingRuns)
{
    test::WorkspaceFieldLog changes(store);
    // An empty selection is a quiet no-op: no exception, no busy mark and no reload.
    waitFor(store.fileStore().uploadFiles({}, server));

    // A local name that would not stay one entry of the directory.
    for (const QString& path : {QStringLiteral("/home/me/.."), QStringLiteral("/home/me/"),
                                QStringLiteral("/home/me/trailing ")}) {
        SCOPED_TRACE(path.toStdString());
        // A good path comes first on purpose. Nothing is prepared for it either, so all names are
        // checked before the first file is touched.
        const auto refused = thrownBy<LinuxManagementError>(
            store.fileStore().uploadFiles({QStringLiteral("/home/me/ok.txt"), path}, server));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->value(), Case::invalidIdentifier);
    }

    // The record was edited since the browser was opened.
    const auto stale = thrownBy<LinuxFileWriteError>(store.fileStore().uploadFiles(
        {QStringLiteral("/home/me/ok.txt")}, linuxServer(serverA, QStringLiteral("192.0.2.99"))));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->value(), WriteCase::staleApproval);

    EXPECT_EQ(changes.fields.size(), 0);
    EXPECT_TRUE(engine.prepared.empty());

    // A service without verified replacement.
    test::WorkspaceFixture plain(false);
    // The browser opens normally without verified replacement; uploading is what the service
    // cannot offer, and it is refused instead of falling back to a plain write.
    waitFor(plain.store.fileStore().openFiles(server));
    const auto unsupported =
        thrownBy<LinuxFileWriteError>(plain.store.fileStore().uploadFiles({QStringLiteral("/a")}, server));
    ASSERT_TRUE(unsupported);
    EXPECT_EQ(unsupported->value(), WriteCase::unsupported);
}

// The session is compared again after the wait for the preview, because a reconnect in the
// meantime would leave a preview that belongs to the old session.
TEST_F(WorkspaceFileOperations, ASessionThatChangedDuringThePreviewDiscardsIt)
{
    auto held = gate();
    LinuxFileUploadPreview prepared{.id = QUuid::createUuid(), .identity = QStringLiteral("session-1"),
                                    .targetPath = QStringLiteral("/srv/n.txt")};
    engine.previews.push_back(succeed(prepared, held));
    QCoro::Task<> uploading = store.fileStore().uploadFiles({QStringLiteral("/home/me/n.txt")}, server);
    // Stands in for such a change while the preview is pending; the preview itself still carries
    // "session-1".
    store.fileStore().fileSessionIdentities()[serverA] = QStringLiteral("session-2");
    held->open();
    const auto thrown = thrownBy<LinuxFileWriteError>(std::move(uploading));
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->value(), WriteCase::staleApproval);
    // The preview was neither applied nor queued, so nobody else could release it. The upload has
    // to discard it before it throws.
    EXPECT_EQ(engine.discarded, std::vector<QUuid>{prepared.id});
    EXPECT_TRUE(engine.applied.empty());
    EXPECT_FALSE(store.fileStore().fileUploadPreviews().contains(serverA));
}

TEST_F(WorkspaceFileOperations, ANewFileWhoseReceiptIsNotSavedEndsTheBatch)
{
    // The engine answers normally, but with a receipt that says the file was not applied and has
    // no backup.
    engine.applies.push_back(succeed(engine.receipt(QStringLiteral("/srv/a.txt"), State::notApplied, std::nullopt)));
    waitFor(store.fileStore().uploadFiles({QStringLiteral("/l/a.txt"), QStringLiteral("/l/b.txt")}, server));
    // The second file is not even prepared. The batch ends without an exception, and the receipt
    // is what tells the user about the outcome.
    EXPECT_EQ(engine.prepared.size(), 1u);
    EXPECT_EQ(store.fileStore().fileWriteReceipts().value(serverA).size(), 1);
    EXPECT_EQ(store.fileStore().fileError(serverA), std::nullopt);
    EXPECT_TRUE(fixture.activity.entries.empty()) << "only saved receipts are logged";
}

TEST_F(WorkspaceFileOperations, AnApprovedPreviewIsAppliedOnce)
{
    const LinuxFileUploadPreview pending = queuePreview(QStringLiteral("a.txt"));
    waitFor(store.fileStore().approveUpload(pending, server));
    EXPECT_EQ(engine.applied, std::vector<QUuid>{pending.id});
    EXPECT_TRUE(store.fileStore().fileUploadPreviews().value(serverA).isEmpty());
    EXPECT_EQ(store.fileStore().fileWriteReceipts().value(serverA).size(), 1);

    // The preview left the list when it was approved, and a preview that is not in the list counts
    // as stale. This is what keeps a repeated approval from writing twice.
    const auto again = thrownBy<LinuxFileWriteError>(store.fileStore().approveUpload(pending, server));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value(), WriteCase::staleApproval);

    // A preview of another session is refused and stays.
    LinuxFileUploadPreview other = queuePreview(QStringLiteral("b.txt"));
    // The preview is still in the list, but it was made under "session-1", so the comparison of
    // sessions refuses it. It is not removed, and the applied count stays at 1 from the first
    // approval.
    store.fileStore().fileSessionIdentities()[serverA] = QStringLiteral("session-2");
    const auto foreign = thrownBy<LinuxFileWriteError>(store.fileStore().approveUpload(other, server));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->value(), WriteCase::staleApproval);
    EXPECT_EQ(store.fileStore().fileUploadPreviews().value(serverA).size(), 1);
    EXPECT_EQ(engine.applied.size(), 1u);
}

// Cancelling needs the preview and the server's id but no record. It has to do both halves: take
// the entry out of the list and tell the engine to drop the copy.
TEST_F(WorkspaceFileOperations, CancellingAPreviewDropsItAndItsFrozenCopy)
{
    const LinuxFileUploadPreview first = queuePreview(QStringLiteral("a.txt"));
    const LinuxFileUploadPreview second = queuePreview(QStringLiteral("b.txt"));
    waitFor(store.fileStore().cancelUploadPreview(first, serverA));
    ASSERT_EQ(store.fileStore().fileUploadPreviews().value(serverA).size(), 1);
    EXPECT_EQ(store.fileStore().fileUploadPreviews().value(serverA).first().id, second.id);
    EXPECT_EQ(engine.discarded, std::vector<QUuid>{first.id});
}

TEST_F(WorkspaceFileOperations, AtMostTwentyReceiptsAreKept)
{
    QStringList paths;
    // One more file than there is room for. None of the targets exists, so all 21 are written at
    // once and give a receipt each.
    for (int i = 1; i <= 21; ++i)
        paths << QStringLiteral("/l/f%1").arg(i);
    waitFor(store.fileStore().uploadFiles(paths, server));
    const QList<LinuxFileWriteReceipt> receipts = store.fileStore().fileWriteReceipts().value(serverA);
    ASSERT_EQ(receipts.size(), 20);
    // The oldest receipt, the one for f1, has been dropped, which leaves f2 to f21.
    EXPECT_EQ(receipts.first().targetPath, QStringLiteral("/srv/f2"));
    EXPECT_EQ(receipts.last().targetPath, QStringLiteral("/srv/f21"));
}

TEST_F(WorkspaceFileOperations, WhenABackupCanBeRestored)
{
    const LinuxFileWriteReceipt saved = engine.receipt(QStringLiteral("/srv/a.txt"), State::saved);
    EXPECT_TRUE(store.fileStore().canRestoreBackup(saved, server));
    // The unknown state counts as restorable too: the write may have gone through, and the backup
    // is there.
    for (const State state : {State::restored, State::unknown})
        EXPECT_TRUE(store.fileStore().canRestoreBackup(engine.receipt(QStringLiteral("/a"), state), server));

    LinuxFileWriteReceipt otherSession = saved;
    otherSession.identity = QStringLiteral("session-0");
    // Each case takes away one condition: the backup, a state in which something may have been
    // written, the matching session, or the matching connection details. The shorter path makes no
    // difference, as the accepted receipts above use it too.
    const struct {
        const char* name;
        LinuxFileWriteReceipt receipt;
        ManagedServer record;
    } refused[] = {
        {"no backup", engine.receipt(QStringLiteral("/a"), State::saved, std::nullopt), server},
        {"not applied", engine.receipt(QStringLiteral("/a"), State::notApplied), server},
        {"another session", otherSession, server},
        {"record edited", saved, linuxServer(serverA, QStringLiteral("192.0.2.10"), 22, QStringLiteral("root"))},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(store.fileStore().canRestoreBackup(c.receipt, c.record)) << c.name;

    // A backup can be restored only over a connected session; a connection still being made does
    // not count.
    for (const Status& status : {Status::connecting(), Status::disconnected(), Status::failed(QStringLiteral("x"))}) {
        store.fileStore().setFileConnectionStatus({{serverA, status}});
        EXPECT_FALSE(store.fileStore().canRestoreBackup(saved, server));
    }
    // Put back before the next part, so that the refusal there can come only from the running
    // operation.
    store.fileStore().setFileConnectionStatus({{serverA, Status::connected()}});

    auto held = gate();
    files.changes.push_back(succeed(test::Done{}, held));
    QCoro::Task<> running = store.fileStore().createDirectory(QStringLiteral("d"), server);
    EXPECT_FALSE(store.fileStore().canRestoreBackup(saved, server)) << "while a file operation runs";
    held->open();
    waitFor(std::move(running));
    // The same receipt is accepted again once the operation has ended, so the refusal was not
    // remembered.
    EXPECT_TRUE(store.fileStore().canRestoreBackup(saved, server));
}

TEST_F(WorkspaceFileOperations, ARestoreReplacesItsReceipt)
{
    waitFor(store.fileStore().uploadFiles({QStringLiteral("/l/a.txt"), QStringLiteral("/l/b.txt")}, server));
    const QList<LinuxFileWriteReceipt> before = store.fileStore().fileWriteReceipts().value(serverA);
    ASSERT_EQ(before.size(), 2);
    // Drops the reload made by the upload, leaving just the one that the restore causes.
    files.listed.clear();

    waitFor(store.fileStore().restoreBackup(before.first(), server));
    EXPECT_EQ(engine.restored, std::vector<QUuid>{before.first().id});
    const QList<LinuxFileWriteReceipt> after = store.fileStore().fileWriteReceipts().value(serverA);
    // The restored receipt is removed and the new one appended, so the receipts for a and b become
    // b and the restored a. The count stays at two, and the old backup is not offered a second
    // time under its old receipt.
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after.first().id, before.last().id);
    EXPECT_EQ(after.last().state, State::restored);
    EXPECT_EQ(files.listed, QStringList{QStringLiteral("/srv")});
    EXPECT_EQ(loggedKinds(), (std::vector<Kind>{Kind::linuxFileUpload, Kind::linuxFileUpload}))
        << "a restore is not logged as an upload";

    // Not restorable: refused before anything runs.
    const auto refused = thrownBy<LinuxFileWriteError>(
        store.fileStore().restoreBackup(engine.receipt(QStringLiteral("/a"), State::saved, std::nullopt), server));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value(), WriteCase::staleApproval);
    EXPECT_EQ(engine.restored.size(), 1u);
}

} // namespace
} // namespace tw
