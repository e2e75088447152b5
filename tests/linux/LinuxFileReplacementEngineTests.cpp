// The verified replacement engine over an in-memory host: what each outcome
// leaves where, the receipts' texts, the limits on previews and recovery
// records, and restore.

#include "linux/FakeSafeFileSession.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "linux/LinuxFileWriteError.h"
#include "linux/LinuxManagementError.h"
#include "linux/files/LinuxFileReplacementEngine.h"
#include "linux/files/LinuxLocalCandidate.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw::test {
namespace {

const QString target = QStringLiteral("/srv/app.conf");

// Runs the task and gives the kind of write error it ended with. Success or an exception of
// another type is recorded as a test failure and gives nullopt, which equals none of the expected
// cases, so the caller's comparison fails too.
template <class T>
std::optional<LinuxFileWriteError::Case> writeErrorOf(QCoro::Task<T> task)
{
    try {
        waitFor(std::move(task));
    } catch (const LinuxFileWriteError& error) {
        return error.value();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "nothing was thrown";
    return std::nullopt;
}

// Staging and backup files carry a generated part in their names, so tests look for them by prefix
// and count what was left behind.
QStringList namesStartingWith(const FakeSafeFileSession& host, const QString& prefix)
{
    QStringList names;
    for (auto it = host.files.constBegin(); it != host.files.constEnd(); ++it) {
        if (it.key().startsWith(prefix))
            names << it.key();
    }
    return names;
}

// The host and engine are new for each test, and several tests call SetUp() again inside a loop to
// start each case fresh. The two directories are not renewed by that, so local files written
// earlier are still there.
class ReplacementEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(local.isValid());
        // Frozen copies then land in this test's own directory, where they can be counted. It has
        // to be set before a preview is made, and it holds for the whole process.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        host = std::make_shared<FakeSafeFileSession>();
        FakeRemoteFile original;
        original.bytes = "listen 80\n";
        // 0100000 marks a regular file and 0664 gives its permissions. The type bits matter, as
        // the engine refuses other kinds of file.
        original.mode = 0100664;
        host->files.insert(target, original);
        // On a repeated SetUp() the assignment lets go of the previous engine, and with it the
        // frozen copies of its pending previews.
        engine = std::make_shared<LinuxFileReplacementEngine>(host);
    }

    // The default name is the same on each call, so a second call overwrites the source of an
    // earlier preview. Some tests use this to change the file after the preview; those needing
    // several sources pass names.
    QString localFile(const QByteArray& bytes, const QString& name = QStringLiteral("app.conf"))
    {
        const QString path = local.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    LinuxFileUploadPreview prepare(const QByteArray& bytes = "listen 8080\n", const QString& to = target)
    {
        return waitFor(engine->preparePreview(localFile(bytes), to));
    }

    // Each pending preview owns one directory of this pattern, so the count shows whether refused,
    // applied and discarded previews were cleaned up.
    int frozenCopies() const
    {
        return int(QDir(runtime.path()).entryList({QStringLiteral("tarnwick-file-preview-*")}, QDir::Dirs).size());
    }

    // Members are destroyed in reverse order: the engine goes first and drops its frozen copies
    // while their directory still exists.
    QTemporaryDir local;
    QTemporaryDir runtime;
    std::shared_ptr<FakeSafeFileSession> host;
    std::shared_ptr<LinuxFileReplacementEngine> engine;
};

TEST_F(ReplacementEngine, ReplacingKeepsTheOriginalAsBackupAndRestoreUndoesItBothWays)
{
    const LinuxFileUploadPreview preview = prepare();
    ASSERT_TRUE(preview.original);
    EXPECT_EQ(preview.original->textBytes, QByteArray("listen 80\n"));
    EXPECT_EQ(preview.identity, host->sessionIdentity);
    // Eleven characters and the newline of "listen 8080".
    EXPECT_EQ(preview.candidateSize, 12u);
    EXPECT_EQ(preview.difference, QStringLiteral("--- 远程原文件\n+++ 本地冻结候选\n-1 listen 80\n+1 listen 8080\n"));
    EXPECT_EQ(frozenCopies(), 1);

    const LinuxFileWriteReceipt saved = waitFor(engine->applyPreview(preview));
    // Fatal, because the checks below dereference the backup path. The receipt's text is printed
    // since it says how far the write got.
    ASSERT_EQ(saved.state, LinuxFileWriteReceipt::State::saved) << saved.detail.toStdString();
    ASSERT_TRUE(saved.backupPath);
    EXPECT_TRUE(saved.backupPath->startsWith(QStringLiteral("/srv/.tarnwick-backup-")));
    EXPECT_EQ(saved.backupPath->size(), QStringLiteral("/srv/.tarnwick-backup-").size() + 36);
    EXPECT_FALSE(saved.stagingPath);
    EXPECT_EQ(saved.detail, QStringLiteral("已核验并保存；原文件保留在 ") + *saved.backupPath + QStringLiteral("。"));
    EXPECT_EQ(host->files.value(target).bytes, QByteArray("listen 8080\n"));
    // The replacement takes the replaced file's permission bits.
    EXPECT_EQ(host->files.value(target).mode, 0100664u);
    // The old bytes are found under the backup name and no staging file remains: both steps of the
    // swap are renames, the target to the backup and the staging file to the target.
    EXPECT_EQ(host->files.value(*saved.backupPath).bytes, QByteArray("listen 80\n"));
    EXPECT_TRUE(namesStartingWith(*host, QStringLiteral("/srv/.tarnwick-upload-")).isEmpty());
    EXPECT_EQ(frozenCopies(), 0);

    // The restore swaps in the other direction: the current file is moved aside under a
    // before-restore name and the backup takes the target's place.
    const LinuxFileWriteReceipt restored = waitFor(engine->restore(saved));
    ASSERT_EQ(restored.state, LinuxFileWriteReceipt::State::restored) << restored.detail.toStdString();
    ASSERT_TRUE(restored.backupPath);
    EXPECT_TRUE(restored.backupPath->startsWith(QStringLiteral("/srv/.tarnwick-before-restore-")));
    EXPECT_EQ(restored.detail, QStringLiteral("已核验并恢复 ") + *saved.backupPath + QStringLiteral("。恢复前文件保留在 ")
                                   + *restored.backupPath + QStringLiteral("。"));
    EXPECT_EQ(host->files.value(target).bytes, QByteArray("listen 80\n"));
    // The backup was renamed and not copied, so its old name is free again.
    EXPECT_FALSE(host->files.contains(*saved.backupPath));
    EXPECT_EQ(host->files.value(*restored.backupPath).bytes, QByteArray("listen 8080\n"));

    // The same receipt twice: its record is used up.
    EXPECT_EQ(writeErrorOf(engine->restore(saved)), LinuxFileWriteError::Case::staleApproval);
    // The restore's own receipt brings the replacement back.
    const LinuxFileWriteReceipt again = waitFor(engine->restore(restored));
    // A restore leaves a recovery record of its own, pointing at the file it moved aside. Undoing
    // the undo thus brings back "listen 8080".
    ASSERT_EQ(again.state, LinuxFileWriteReceipt::State::restored) << again.detail.toStdString();
    EXPECT_EQ(host->files.value(target).bytes, QByteArray("listen 8080\n"));
}

// A new remote file takes the local file's permission bits, as `put` does
// (a replaced one keeps its own, above).
TEST_F(ReplacementEngine, ANewFileTakesTheLocalModeAndHasNothingToRestore)
{
    const QString fresh = QStringLiteral("/srv/new.txt");
    // An empty source also checks that a file of zero bytes goes through freezing, upload and
    // verification.
    const QString source = localFile("");
    // Owner read and write plus group read is 0640, seen on the host as 0100640 with the
    // regular-file bits.
    ASSERT_TRUE(QFile::setPermissions(source, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const LinuxFileUploadPreview preview = waitFor(engine->preparePreview(source, fresh));
    EXPECT_FALSE(preview.original);
    const LinuxFileWriteReceipt saved = waitFor(engine->applyPreview(preview));
    ASSERT_EQ(saved.state, LinuxFileWriteReceipt::State::saved);
    EXPECT_EQ(saved.detail, QStringLiteral("已核验并保存为新文件。"));
    EXPECT_FALSE(saved.backupPath);
    EXPECT_EQ(host->files.value(fresh).mode, 0100640u);
    EXPECT_EQ(host->files.value(fresh).bytes, QByteArray());
    // Nothing was replaced, so there is no backup and no record to restore from. The receipt is
    // refused as one already used would be.
    EXPECT_EQ(writeErrorOf(engine->restore(saved)), LinuxFileWriteError::Case::staleApproval);

    // uploadNew refuses an existing name before anything is frozen.
    EXPECT_EQ(writeErrorOf(engine->uploadNew(localFile("x"), target)), LinuxFileWriteError::Case::conflict);
    EXPECT_EQ(frozenCopies(), 0);
}

TEST_F(ReplacementEngine, PreviewsAndApprovalsAreRefusedWhenStale)
{
    // The list order matters below: the previews at indexes 0 to 3 each serve one step, and the
    // remaining ones stay pending until the engine is released.
    QList<LinuxFileUploadPreview> previews;
    for (int i = 0; i < 8; ++i)
        previews << waitFor(engine->preparePreview(localFile("v", QStringLiteral("f%1").arg(i)), target));
    // The ninth waits until one is discarded.
    EXPECT_EQ(writeErrorOf(engine->preparePreview(localFile("v9"), target)), LinuxFileWriteError::Case::staleApproval);
    // Discarding frees a place at once: takeLast() removes f7, and the new preview takes index 7,
    // which brings the count back to eight.
    waitFor(engine->discardPreview(previews.takeLast()));
    previews << waitFor(engine->preparePreview(localFile("v9"), target));
    EXPECT_EQ(frozenCopies(), 8);

    // Applying twice: the second finds the preview used up.
    const LinuxFileWriteReceipt saved = waitFor(engine->applyPreview(previews.at(0)));
    ASSERT_EQ(saved.state, LinuxFileWriteReceipt::State::saved);
    EXPECT_EQ(writeErrorOf(engine->applyPreview(previews.at(0))), LinuxFileWriteError::Case::staleApproval);
    // Preview 1 was made against the file before that write.
    EXPECT_EQ(writeErrorOf(engine->applyPreview(previews.at(1))), LinuxFileWriteError::Case::targetChanged);

    // Applying while a restore runs is refused and keeps the preview.
    std::optional<LinuxFileWriteError::Case> refused;
    const LinuxFileUploadPreview waiting = previews.at(2);
    // The log still holds the earlier steps, so the hook is placed relative to its length: with 40
    // entries it would run at step 43, the third of the restore and well inside it.
    host->hookAt = int(host->log.size()) + 3;
    // The approval is tried from inside the running restore. It has to be refused there without
    // using up the preview, since the same one is applied below.
    host->hook = [&](FakeSafeFileSession&) { refused = writeErrorOf(engine->applyPreview(waiting)); };
    const LinuxFileWriteReceipt restored = waitFor(engine->restore(saved));
    EXPECT_EQ(restored.state, LinuxFileWriteReceipt::State::restored);
    EXPECT_EQ(refused, LinuxFileWriteError::Case::staleApproval);
    // The hook refers to local variables and would start another approval, so it is removed before
    // the engine is used again.
    host->hook = nullptr;
    // Still pending, and the restore put back the very file it was made
    // against: it applies.
    EXPECT_EQ(waitFor(engine->applyPreview(waiting)).state, LinuxFileWriteReceipt::State::saved);

    // A new session: previews of the old one are stale.
    const LinuxFileUploadPreview old = previews.at(3);
    host->sessionIdentity = QStringLiteral("6F1B3C2A-0000-4000-8000-000000000002");
    EXPECT_EQ(writeErrorOf(engine->applyPreview(old)), LinuxFileWriteError::Case::staleApproval);

    // Releasing the engine drops the frozen copies of pending previews.
    engine.reset();
    EXPECT_EQ(frozenCopies(), 0);
}

TEST_F(ReplacementEngine, TheThirtyThirdRecoveryRecordPushesOutTheFirst)
{
    QList<LinuxFileWriteReceipt> receipts;
    // Each round replaces the file written by the one before, so the backup of receipt i holds
    // "version i-1" and that of receipt 0 the original text.
    for (int i = 0; i < 33; ++i) {
        const LinuxFileUploadPreview preview = prepare(QByteArray("version ") + QByteArray::number(i));
        receipts << waitFor(engine->applyPreview(preview));
        ASSERT_EQ(receipts.last().state, LinuxFileWriteReceipt::State::saved);
    }
    // The engine keeps 32 records and the first is pushed out by the 33rd. The others must all
    // survive, so the oldest goes and not an arbitrary one.
    EXPECT_FALSE(engine->hasRecovery(receipts.first().id));
    for (int i = 1; i < 33; ++i)
        EXPECT_TRUE(engine->hasRecovery(receipts.at(i).id)) << i;
    EXPECT_EQ(writeErrorOf(engine->restore(receipts.first())), LinuxFileWriteError::Case::staleApproval);
    const LinuxFileWriteReceipt restored = waitFor(engine->restore(receipts.last()));
    EXPECT_EQ(restored.state, LinuxFileWriteReceipt::State::restored);
    // The last receipt wrote version 32 over version 31, and version 31 is what its backup gives
    // back.
    EXPECT_EQ(host->files.value(target).bytes, QByteArray("version 31"));
}

TEST_F(ReplacementEngine, UnsafeTargetsAndChangesAreRefusedBeforeTheHostIsTouched)
{
    struct Case {
        const char* name;
        std::uint32_t mode;
    };
    // The leading digits give the type (0100000 regular, 0120000 link, 0010000 fifo), the next one
    // the special bits. 0104755 is a regular file with setuid (04000) and 0755; only the special
    // bit makes it refused.
    for (const Case& c : {Case{"setuid", 0104755}, Case{"setgid", 0102755}, Case{"sticky", 0101777},
                          Case{"link", 0120777}, Case{"fifo", 0010644}}) {
        host->files[target].mode = c.mode;
        EXPECT_EQ(writeErrorOf(engine->preparePreview(localFile("x"), target)), LinuxFileWriteError::Case::unsafeFile)
            << c.name;
    }
    // Back to a plain file, or the previews below would be refused for the mode before reaching
    // the checks they are meant for.
    host->files[target].mode = 0100644;
    EXPECT_EQ(frozenCopies(), 0);

    // The local file changed after the preview: nothing uploaded, preview gone.
    LinuxFileUploadPreview preview = prepare("one\n");
    // Overwrites the same app.conf that the preview was made from, with five bytes in place of
    // four.
    localFile("two!\n");
    EXPECT_EQ(writeErrorOf(engine->applyPreview(preview)), LinuxFileWriteError::Case::localChanged);
    EXPECT_EQ(writeErrorOf(engine->applyPreview(preview)), LinuxFileWriteError::Case::staleApproval);
    // The common prefix covers staging files, backups and files moved aside by a restore.
    EXPECT_TRUE(namesStartingWith(*host, QStringLiteral("/srv/.tarnwick-")).isEmpty());

    // Someone else wrote the target meanwhile.
    preview = prepare("three\n");
    // Another writer's change on the host. The preview recorded the target as it was, so the
    // approval must not overwrite these bytes.
    host->touch(target, "edited elsewhere\n");
    EXPECT_EQ(writeErrorOf(engine->applyPreview(preview)), LinuxFileWriteError::Case::targetChanged);

    // A name the preview found free was taken meanwhile.
    const QString fresh = QStringLiteral("/srv/fresh.txt");
    preview = prepare("four\n", fresh);
    host->touch(fresh, "someone\n");
    // The preview expected no file under this name, so its appearance is a conflict and not a
    // changed target. The stranger's bytes are kept.
    EXPECT_EQ(writeErrorOf(engine->applyPreview(preview)), LinuxFileWriteError::Case::conflict);
    EXPECT_EQ(host->files.value(fresh).bytes, QByteArray("someone\n"));
    EXPECT_EQ(frozenCopies(), 0);
}

// The approval digests the local source while it reads the target again;
// a local change or a local file gone is still judged first, and no
// outcome touches the host.
TEST_F(ReplacementEngine, ALocalChangeIsJudgedBeforeTheTargetReadBesideIt)
{
    enum class Local { same, changed, removed };
    const struct {
        const char* name;
        Local local;
        bool targetChanges;
        // None: the local file's own error (not a write error).
        std::optional<LinuxFileWriteError::Case> expected;
    } cases[] = {
        {"local", Local::changed, false, LinuxFileWriteError::Case::localChanged},
        {"both", Local::changed, true, LinuxFileWriteError::Case::localChanged},
        {"removed and target", Local::removed, true, std::nullopt},
        {"target", Local::same, true, LinuxFileWriteError::Case::targetChanged},
    };
    for (const auto& c : cases) {
        // A new host and engine for each case, as the previous one left the target changed and its
        // preview used up.
        SetUp();
        const LinuxFileUploadPreview preview = prepare("one\n");
        if (c.local == Local::changed)
            localFile("two!\n");
        if (c.local == Local::removed)
            QFile::remove(local.filePath(QStringLiteral("app.conf")));
        if (c.targetChanges)
            host->touch(target, "edited elsewhere\n");
        // A source that is gone gives the local file's own LinuxManagementError, which
        // writeErrorOf would count as a wrong type, so that case is checked directly. It wins over
        // the changed target just as localChanged does in "both".
        if (c.expected)
            EXPECT_EQ(writeErrorOf(engine->applyPreview(preview)), *c.expected) << c.name;
        else
            EXPECT_THROW(waitFor(engine->applyPreview(preview)), LinuxManagementError) << c.name;
        // A refused approval uses up its preview whatever the reason, so trying again needs a new
        // one.
        EXPECT_EQ(writeErrorOf(engine->applyPreview(preview)), LinuxFileWriteError::Case::staleApproval) << c.name;
        EXPECT_TRUE(namesStartingWith(*host, QStringLiteral("/srv/.tarnwick-")).isEmpty()) << c.name;
        // Steps are logged by name, so without a "create" no staging file was even begun. Looking
        // at the files alone would miss one created and removed again.
        EXPECT_FALSE(host->log.join(QLatin1Char('\n')).contains(QStringLiteral("create"))) << c.name;
        EXPECT_EQ(frozenCopies(), 0) << c.name;
        // The writing flag has to be cleared on the exception paths too, or later writes would
        // find the engine busy for good.
        EXPECT_FALSE(engine->isWriting()) << c.name;
    }
}

TEST_F(ReplacementEngine, AStagedFileTheServerMadeDifferentIsNotSwappedIn)
{
    const QByteArray unsafeText = localized("只能安全替换可完整读取、带大小与修改时间的普通文件；符号链接及特殊权限文件不支持。").toUtf8();
    struct Case {
        const char* name;
        std::function<void(FakeSafeFileSession&)> arrange;
    } cases[] = {
        // The server's umask narrows 0664 to 0644 and the mode is not set
        // on the handle.
        {"umask", [](FakeSafeFileSession& h) { h.honoursModeOnHandle = false; }},
        {"other owner", [](FakeSafeFileSession& h) { h.newOwner = 0; }},
        {"other group", [](FakeSafeFileSession& h) { h.newGroup = 0; }},
    };
    for (const Case& c : cases) {
        SetUp();
        // Set after SetUp(), which replaces the host and would lose the arrangement.
        c.arrange(*host);
        const LinuxFileWriteReceipt receipt = waitFor(engine->applyPreview(prepare()));
        EXPECT_EQ(receipt.state, LinuxFileWriteReceipt::State::notApplied) << c.name;
        // The upload finished but its entry does not match what was wanted, so the engine stops
        // before the first rename: the staging file stays and is named, and there is no backup to
        // name.
        ASSERT_TRUE(receipt.stagingPath) << c.name;
        EXPECT_FALSE(receipt.backupPath) << c.name;
        EXPECT_TRUE(receipt.detail.toUtf8().endsWith(unsafeText)) << c.name;
        EXPECT_TRUE(receipt.detail.startsWith(QStringLiteral("未替换目标。临时文件可能保留在 ") + *receipt.stagingPath
                                              + QStringLiteral("。")));
        EXPECT_EQ(host->files.value(target).bytes, QByteArray("listen 80\n")) << c.name;
        EXPECT_TRUE(host->files.contains(*receipt.stagingPath)) << c.name;
    }
}


// The k-th step of the host whose label starts with `prefix`.
int stepOf(const QStringList& log, const QString& prefix, int occurrence = 1)
{
    // Steps count from 1, so the index is raised by one. The occurrence goes down only on a
    // matching label: for "check", "open", "check" and occurrence 2 the result is 3.
    for (int i = 0; i < log.size(); ++i) {
        if (log.at(i).startsWith(prefix) && --occurrence == 0)
            return i + 1;
    }
    // 0 is no valid step, so a fault placed there would not fire. The recorded failure makes sure
    // that a renamed label does not turn into a case that tests nothing.
    ADD_FAILURE() << "no step " << prefix.toStdString();
    return 0;
}

TEST_F(ReplacementEngine, EveryApprovalStepThatFailsLeavesWhatItsReceiptSays)
{
    using Fault = FakeSafeFileSession::Fault;
    using State = LinuxFileWriteReceipt::State;
    const QByteArray original("listen 80\n");
    const QByteArray candidate("listen 8080\n");
    const QString stale = localized("预览已失效、已消费或服务器连接已变化，请重新预览。");
    struct Row {
        const char* step;
        // Counts from the start of a sound approval: "read /srv/app.conf" 3 is the third read of
        // the target during it, not counting reads made for the preview.
        int occurrence;
        Fault fault;
        std::function<void(FakeSafeFileSession&)> hook;
        // Thrown before the host was touched, or the receipt's state.
        std::optional<State> state;
        std::optional<QByteArray> targetBytes; // none: no file at the target
        bool backupKept;
        bool stagingLeft;
        // Left empty when the end of the text is not checked for that row.
        QString detailEnd;
    };
    const auto changeTarget = [](FakeSafeFileSession& h) { h.touch(target, "edited elsewhere\n"); };
    // The host then reports its session as changed from this step on, without any operation
    // failing.
    const auto changePin = [](FakeSafeFileSession& h) { h.pinChanged = true; };
    const QString unsafe = localized("只能安全替换可完整读取、带大小与修改时间的普通文件；符号链接及特殊权限文件不支持。");
    // In the order of an approval. Before the staging file is created a failure throws and leaves
    // nothing. From there to the first rename the receipt says notApplied. From that rename on it
    // says unknown, even when the rename failed and the original is still in place. In the last
    // row both renames succeeded, so the target has the candidate's bytes, yet the closing lookup
    // failed and the result is still unknown.
    const Row rows[] = {
        {"check", 1, Fault::revoke, {}, std::nullopt, original, false, false, {}},
        {"open /srv/app.conf", 1, Fault::fail, {}, std::nullopt, original, false, false, {}},
        {"read /srv/app.conf", 1, Fault::none, changeTarget, std::nullopt, "edited elsewhere\n", false, false, {}},
        {"create /srv/.tarnwick-upload-", 1, Fault::fail, {}, State::notApplied, original, false, false, {}},
        {"write /srv/.tarnwick-upload-", 1, Fault::revoke, {}, State::notApplied, original, false, true, stale},
        {"close /srv/.tarnwick-upload-", 1, Fault::cancel, {}, State::notApplied, original, false, true, {}},
        {"read /srv/.tarnwick-upload-", 1, Fault::fail, {}, State::notApplied, original, false, true, {}},
        {"read /srv/app.conf", 3, Fault::none, changeTarget, State::notApplied, "edited elsewhere\n", false, true,
         localized("远程文件、属性或备份已经变化，请重新预览；未继续替换。")},
        {"rename /srv/app.conf -> ", 1, Fault::fail, {}, State::unknown, original, false, true, {}},
        {"rename /srv/app.conf -> ", 1, Fault::none, changePin, State::unknown, std::nullopt, true, true, {}},
        {"metadata /srv/.tarnwick-backup-", 1, Fault::cancel, {}, State::unknown, std::nullopt, true, true, {}},
        {"rename /srv/.tarnwick-upload-", 1, Fault::fail, {}, State::unknown, std::nullopt, true, true, {}},
        {"rename /srv/.tarnwick-upload-", 1, Fault::revoke, {}, State::unknown, std::nullopt, true, true, {}},
        {"metadata /srv/app.conf", 6, Fault::fail, {}, State::unknown, candidate, true, false, {}},
    };
    for (const Row& row : rows) {
        SetUp();
        const LinuxFileUploadPreview preview = prepare(candidate);
        // A dry run on a copy of the host finds the step's number.
        {
            // Copied after the preview was prepared, so the trial starts from the same files and
            // the real host is not touched. Writing the local file again with equal bytes changes
            // its times but not its content, which the real approval still accepts.
            auto dry = std::make_shared<FakeSafeFileSession>(*host);
            LinuxFileReplacementEngine probe(dry);
            const LinuxFileUploadPreview probePreview = waitFor(probe.preparePreview(localFile(candidate), target));
            dry->log.clear();
            waitFor(probe.applyPreview(probePreview));
            // Both logs are cleared just before the approval, so a number found in the trial names
            // the same step in the real run.
            host->faultAt = stepOf(dry->log, QString::fromUtf8(row.step), row.occurrence);
            // 0 means no hook. Otherwise the hook runs at the same step as the fault; rows with a
            // hook have Fault::none, so the change alone decides the outcome.
            host->hookAt = row.hook ? host->faultAt : 0;
        }
        const std::string name = std::string(row.step) + " #" + std::to_string(row.occurrence);
        host->log.clear();
        host->fault = row.fault;
        host->hook = row.hook;

        std::optional<LinuxFileWriteReceipt> receipt;
        // Any exception counts as "no receipt" here. Whether that was right is decided by the
        // comparison with row.state below.
        try {
            receipt = waitFor(engine->applyPreview(preview));
        } catch (...) {
        }
        ASSERT_EQ(receipt.has_value(), row.state.has_value()) << name << "\n" << host->numberedLog().toStdString();
        EXPECT_EQ(frozenCopies(), 0) << name;
        if (row.targetBytes)
            EXPECT_EQ(host->files.value(target).bytes, *row.targetBytes) << name;
        else
            EXPECT_FALSE(host->files.contains(target)) << name;
        const QStringList backups = namesStartingWith(*host, QStringLiteral("/srv/.tarnwick-backup-"));
        const QStringList staging = namesStartingWith(*host, QStringLiteral("/srv/.tarnwick-upload-"));
        EXPECT_EQ(backups.size(), row.backupKept ? 1 : 0) << name;
        EXPECT_EQ(staging.size(), row.stagingLeft ? 1 : 0) << name;
        if (row.backupKept) {
            EXPECT_EQ(host->files.value(backups.first()).bytes, original) << name;
        }
        // An approval that throws promises an untouched host, so neither kind of file may exist.
        // The checks after this one need a receipt.
        if (!receipt) {
            EXPECT_TRUE(staging.isEmpty() && backups.isEmpty()) << name;
            continue;
        }
        EXPECT_EQ(receipt->state, *row.state) << name;
        EXPECT_EQ(receipt->targetPath, target);
        // The receipt names the staging path even when creating the file failed, which is why its
        // text says "may remain". The file itself is therefore compared only if it exists.
        ASSERT_TRUE(receipt->stagingPath) << name;
        EXPECT_TRUE(receipt->stagingPath->startsWith(QStringLiteral("/srv/.tarnwick-upload-"))) << name;
        EXPECT_TRUE(receipt->stagingPath->endsWith(QStringLiteral(".tmp"))) << name;
        if (!staging.isEmpty()) {
            EXPECT_EQ(staging.first(), *receipt->stagingPath) << name;
        }
        if (*row.state == State::notApplied) {
            EXPECT_FALSE(receipt->backupPath) << name;
            EXPECT_TRUE(receipt->detail.startsWith(QStringLiteral("未替换目标。临时文件可能保留在 ") + *receipt->stagingPath
                                                   + QStringLiteral("。")))
                << name;
            if (!row.detailEnd.isEmpty()) {
                EXPECT_TRUE(receipt->detail.endsWith(row.detailEnd)) << name << " " << receipt->detail.toStdString();
            }
            // The target was not moved, so there is nothing to recover and no record is kept.
            EXPECT_FALSE(engine->hasRecovery(receipt->id)) << name;
            continue;
        }
        // An unknown result names the backup location even if the first rename failed and no file
        // is there, as it cannot rule out that the rename took effect.
        ASSERT_TRUE(receipt->backupPath) << name;
        if (row.backupKept) {
            EXPECT_EQ(backups.first(), *receipt->backupPath) << name;
        }
        EXPECT_EQ(receipt->detail, QStringLiteral("替换结果未知，未自动重写或恢复。目标：") + target
                                       + QStringLiteral("；备份位置：") + *receipt->backupPath + QStringLiteral("；临时文件：")
                                       + *receipt->stagingPath + QStringLiteral("。请核对后明确恢复。"))
            << name;

        // A half-done replacement can be undone once the session is sound.
        host->fault = Fault::none;
        // A revoked session and a changed pin stay set on the host after the step that caused
        // them, so they are reset along with the fault and the hook.
        host->hook = nullptr;
        host->revoked = false;
        host->pinChanged = false;
        // With a backup the restore works both where the target name is empty and, as in the last
        // row, where it already holds the candidate.
        if (row.backupKept) {
            const LinuxFileWriteReceipt restored = waitFor(engine->restore(*receipt));
            EXPECT_EQ(restored.state, State::restored) << name << " " << restored.detail.toStdString();
            EXPECT_EQ(host->files.value(target).bytes, original) << name;
        } else {
            // Nothing was moved: the restore finds no backup and stops.
            EXPECT_EQ(writeErrorOf(engine->restore(*receipt)), LinuxFileWriteError::Case::targetChanged) << name;
            EXPECT_EQ(host->files.value(target).bytes, original) << name;
        }
    }
}

// The source was digested while it was frozen. An approval that finds it
// as it was then (the same file, size, and modification and change times,
// settled) does not read it again; one written since, even with its size
// and modification time put back, is digested again and judged by its bytes.
TEST_F(ReplacementEngine, TheApprovalReadsTheSourceAgainOnlyWhenItWasWrittenSince)
{
    using State = LinuxFileWriteReceipt::State;
    enum class Change { none, touched, rewrittenWithItsTimeBack };
    // The two changes cover opposite sides: "touched" has the same bytes with a new time and must
    // still be saved, the rewritten file has other bytes with its old time and must be refused.
    const struct {
        const char* name;
        Change change;
        bool readAgain;
        std::optional<State> state; // none: localChanged is thrown
    } cases[] = {
        {"untouched", Change::none, false, State::saved},
        {"touched", Change::touched, true, State::saved},
        {"rewritten, time put back", Change::rewrittenWithItsTimeBack, true, std::nullopt},
    };
    // All sources are written before the one pause, so the test waits once and not for each case.
    // SetUp() in the loop leaves them in place.
    QStringList sources;
    for (const auto& c : cases)
        sources << localFile("listen 8080\n", QString::fromLatin1(c.name));
    // Settled: the last change lies far enough back to vouch for the bytes.
    QThread::msleep(std::uint64_t(settledStampSeconds) * 1000 + 200);
    for (qsizetype i = 0; i < sources.size(); ++i) {
        const auto& c = cases[i];
        SetUp();
        const QString source = sources.at(i);
        const LinuxFileUploadPreview preview = waitFor(engine->preparePreview(source, target));
        const QByteArray encoded = QFile::encodeName(source);
        struct stat before {};
        ASSERT_EQ(::stat(encoded.constData(), &before), 0);
        if (c.change == Change::touched) {
            // UTIME_OMIT leaves the access time alone. The modification time moves 60 seconds
            // ahead while the bytes stay the same, so the new digest has to agree with the frozen
            // one.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 60, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, encoded.constData(), times, 0), 0);
        } else if (c.change == Change::rewrittenWithItsTimeBack) {
            // As long as the first text, twelve bytes, so the size gives nothing away.
            localFile("listen 9090\n", QString::fromLatin1(c.name));
            // The modification time can be set back, but the change time cannot: the system renews
            // it on the write and on this very call, and that is what reveals the rewrite.
            const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, encoded.constData(), times, 0), 0);
        }
        // The watch starts after the preview and after the test's own changes, so it sees only
        // what the approval opens. Looking at the file's times does not open it and raises no
        // event.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, encoded.constData(), IN_OPEN), 0);
        std::optional<LinuxFileWriteReceipt> receipt;
        if (c.state)
            receipt = waitFor(engine->applyPreview(preview));
        else
            EXPECT_EQ(writeErrorOf(engine->applyPreview(preview)), LinuxFileWriteError::Case::localChanged) << c.name;
        char events[4096];
        // The descriptor does not block: with no event queued read() returns -1 at once and the
        // source counts as not opened. The events are not decoded, one is enough.
        const bool opened = ::read(watch, events, sizeof events) > 0;
        ::close(watch);
        EXPECT_EQ(opened, c.readAgain) << c.name;
        if (c.state) {
            ASSERT_TRUE(receipt) << c.name;
            EXPECT_EQ(receipt->state, *c.state) << c.name;
            EXPECT_EQ(host->files.value(target).bytes, QByteArray("listen 8080\n")) << c.name;
        } else {
            EXPECT_EQ(host->files.value(target).bytes, QByteArray("listen 80\n")) << c.name;
        }
    }
}

// A session that reads a large upload back as it writes it: the bytes read
// back are the verification, so neither the staging file nor the renamed
// target is read whole again; their entries must still match, and bytes the
// server kept other than sent are caught.
TEST_F(ReplacementEngine, AnUploadReadBackWhileWrittenIsVerifiedByThatReadAlone)
{
    using State = LinuxFileWriteReceipt::State;
    // 4,096 bytes more than fileTextBudget, so the candidate counts as large.
    QByteArray candidate(int(fileTextBudget) + 4096, Qt::Uninitialized);
    // The i / 251 term shifts the pattern, so it does not simply repeat every 256 bytes and a
    // block put in the wrong place shows. Byte 251, for example, is (1757 + 1) & 0xff = 222.
    for (qsizetype i = 0; i < candidate.size(); ++i)
        candidate[i] = char((i * 7 + i / 251) & 0xff);
    // Inverts one byte in the middle of what is written. The length stays right, so only a
    // comparison of the bytes read back can notice.
    const auto alterOneByte = [](FakeSafeFileSession& h) {
        h.alterWrites = [](QByteArray& bytes) { bytes[bytes.size() / 2] = char(~bytes.at(bytes.size() / 2)); };
    };
    // The intruding file has the candidate's size and differs in its first byte. As the target is
    // not read whole again, its entry has to give the change away.
    const auto replaceTarget = [candidate](FakeSafeFileSession& h) {
        QByteArray other = candidate;
        other[0] = char(~other.at(0));
        h.touch(target, other);
    };
    const struct {
        const char* name;
        std::function<void(FakeSafeFileSession&)> arrange;
        // The step before which `hook` runs (its occurrence in a sound run).
        const char* hookStep;
        int hookOccurrence;
        std::function<void(FakeSafeFileSession&)> hook;
        State state;
        QString detailEnd;
    } cases[] = {
        {"sound", {}, nullptr, 0, {}, State::saved, {}},
        {"server kept other bytes", alterOneByte, nullptr, 0, {}, State::notApplied,
         localized("本地候选内容已变化，请重新选择文件并预览。")},
        // The fifth lookup of the target is the first after the rename.
        {"target replaced once renamed", {}, "metadata /srv/app.conf", 5, replaceTarget, State::unknown, {}},
    };
    for (const auto& c : cases) {
        SetUp();
        // Set before the trial copy is made, so that the trial takes the same path and its step
        // numbers hold for the real run.
        host->readsBackWhileWriting = true;
        if (c.hookStep) {
            auto dry = std::make_shared<FakeSafeFileSession>(*host);
            LinuxFileReplacementEngine probe(dry);
            const LinuxFileUploadPreview probePreview = waitFor(probe.preparePreview(localFile(candidate), target));
            dry->log.clear();
            ASSERT_EQ(waitFor(probe.applyPreview(probePreview)).state, State::saved) << c.name;
            host->hookAt = stepOf(dry->log, QString::fromUtf8(c.hookStep), c.hookOccurrence);
            // Makes sure that the chosen lookup really comes after the staging file was renamed to
            // the target. If the engine looked at the target less often, the fifth lookup would
            // otherwise quietly test another moment.
            ASSERT_GT(host->hookAt, stepOf(dry->log, QStringLiteral("rename /srv/.tarnwick-upload-"))) << c.name;
            host->hook = c.hook;
        }
        if (c.arrange)
            c.arrange(*host);
        const LinuxFileUploadPreview preview = prepare(candidate);
        // The preview's steps are dropped, so the numbering matches the trial and the counts below
        // cover the approval only.
        host->log.clear();
        const LinuxFileWriteReceipt receipt = waitFor(engine->applyPreview(preview));
        EXPECT_EQ(receipt.state, c.state) << c.name << " " << receipt.detail.toStdString();
        if (!c.detailEnd.isEmpty()) {
            EXPECT_TRUE(receipt.detail.endsWith(c.detailEnd)) << c.name << " " << receipt.detail.toStdString();
        }
        if (c.state == State::saved) {
            EXPECT_EQ(host->files.value(target).bytes, candidate) << c.name;
            // Read back once, while written: afterwards only the probe past
            // the end of each file.
            const auto from = [&](const QString& prefix) {
                return std::find_if(host->log.cbegin(), host->log.cend(),
                                    [&prefix](const QString& label) { return label.startsWith(prefix); });
            };
            // "read back ..." does not begin with "read /srv/", so the verifying read is not
            // counted among the ordinary ones.
            const auto readsAfter = [&](QStringList::const_iterator start, const QString& file) {
                return std::count_if(start, host->log.cend(), [&file](const QString& label) {
                    return label.startsWith(QStringLiteral("read ") + file);
                });
            };
            const auto readBack = from(QStringLiteral("read back /srv/.tarnwick-upload-"));
            const auto renamed = from(QStringLiteral("rename /srv/.tarnwick-upload-"));
            // Fatal, because the counts below start one entry further on, which is not allowed
            // from the end of the log.
            ASSERT_NE(readBack, host->log.cend()) << c.name;
            ASSERT_NE(renamed, host->log.cend()) << c.name;
            // Exactly one read: a second would mean that the content was fetched again, none that
            // the probe past the end was skipped.
            EXPECT_EQ(readsAfter(readBack + 1, QStringLiteral("/srv/.tarnwick-upload-")), 1)
                << host->numberedLog().toStdString();
            EXPECT_EQ(readsAfter(renamed + 1, target), 1) << host->numberedLog().toStdString();
        }
    }
}

TEST_F(ReplacementEngine, AHalfDoneRestoreNamesBothFilesAndCanBeTriedAgain)
{
    using Fault = FakeSafeFileSession::Fault;
    using State = LinuxFileWriteReceipt::State;
    struct Row {
        const char* step;
        // Where the unknown receipt points: the backup that was to be put
        // back, or the file moved aside before the restore.
        bool pointsAtBeforeRestore;
        // If the first rename failed, the target still has 8080 and the receipt points at the
        // original backup, so trying again finishes the restore with 80. In the other two rows the
        // target was already moved aside and the receipt points at that file, so trying again
        // brings 8080 back.
        QByteArray targetAfterRetry;
    } rows[] = {
        {"rename /srv/app.conf -> /srv/.tarnwick-before-restore-", false, "listen 80\n"},   // kind A
        {"metadata /srv/.tarnwick-before-restore-", true, "listen 8080\n"},                  // kind B
        {"rename /srv/.tarnwick-backup-", true, "listen 8080\n"},                            // kind C
    };
    for (const Row& row : rows) {
        const QString label = QString::fromUtf8(row.step);
        // Fail step k of a restore, for growing k, until that step is the
        // labelled one (restores are short).
        bool failed = false;
        LinuxFileWriteReceipt first;
        // Each attempt starts from a new host and a complete replacement, because a failed restore
        // leaves files moved. The bound ends the search if no step has the label.
        for (int k = 1; k < 100 && !failed; ++k) {
            SetUp();
            const LinuxFileWriteReceipt saved = waitFor(engine->applyPreview(prepare()));
            ASSERT_EQ(saved.state, State::saved);
            host->log.clear();
            host->fault = Fault::fail;
            host->faultAt = k;
            // Steps before the first rename may make the restore throw without a receipt. Those
            // attempts are passed over and the next step is tried.
            try {
                first = waitFor(engine->restore(saved));
                // Steps count from 1, so step k is entry k - 1 of the log. The length is checked
                // first because a restore may end before reaching step k.
                failed = host->log.size() >= k && host->log.at(k - 1).startsWith(label);
            } catch (...) {
            }
        }
        ASSERT_TRUE(failed) << row.step;
        EXPECT_EQ(first.state, State::unknown) << row.step;
        ASSERT_TRUE(first.backupPath) << row.step;
        // Tells whether the target had already been moved when the restore stopped, and so which
        // file the next restore will put back.
        EXPECT_EQ(first.backupPath->startsWith(QStringLiteral("/srv/.tarnwick-before-restore-")), row.pointsAtBeforeRestore)
            << row.step;
        EXPECT_TRUE(first.detail.startsWith(QStringLiteral("恢复结果未知，未自动继续写入。原备份：/srv/.tarnwick-backup-")))
            << first.detail.toStdString();
        EXPECT_FALSE(first.stagingPath);

        // The loop ended on the attempt that failed at the labelled step, so the host and engine
        // are still those that issued this receipt. Only the fault is lifted.
        host->fault = Fault::none;
        const LinuxFileWriteReceipt retried = waitFor(engine->restore(first));
        EXPECT_EQ(retried.state, State::restored) << row.step << " " << retried.detail.toStdString();
        EXPECT_EQ(host->files.value(target).bytes, row.targetAfterRetry) << row.step;
    }
}

} // namespace
} // namespace tw::test
