// A recovery file saved by a process that is killed at a random point: the
// old file stays whole or the new one is complete, and whatever exists in
// the folder (the file or a left-over temporary) is never readable by
// anyone but the owner. The writer is this executable run again as a child
// with one test selected.

#include "cloud/vault/recovery/RecoveryTestKit.h"

#include "cloud/vault/VaultRecoveryFile.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <sys/stat.h>
#include <sys/types.h>

namespace tw {
namespace {

using namespace test::recovery;

constexpr const char* childFolderVariable = "TW_RECOVERY_KILL_CHILD_FOLDER";
constexpr const char* targetName = "recovery.json";

// The two documents the writer alternates between: the golden file, and
// the same padded with trailing spaces to about 60 KB (still a valid file,
// and slow enough to write that kills land in the middle).
QByteArray smallDocument()
{
    return goldenRecoveryFile();
}

QByteArray largeDocument()
{
    QByteArray file = goldenRecoveryFile();
    file.append(QByteArray(60'000, ' '));
    return file;
}

struct Entry {
    QString name;
    mode_t mode = 0;
    bool regular = false;
};

QList<Entry> entriesOf(const QString& folder)
{
    QList<Entry> entries;
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                     | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        struct stat info {};
        if (::lstat(QFile::encodeName(folder + u'/' + name).constData(), &info) != 0)
            continue; // renamed away between the listing and the look
        entries.append({name, info.st_mode & 07777, S_ISREG(info.st_mode)});
    }
    return entries;
}

// Child: saves the two documents in turn until it is killed; "ready" before
// the first save, "saved" after it.
TEST(RecoveryFileKillChild, SavesUntilKilled)
{
    const QString folder = qEnvironmentVariable(childFolderVariable);
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the writer of the killed-save test";
    const DesktopVaultRecoveryDocument documents[] = {DesktopVaultRecoveryDocument(largeDocument()),
                                                      DesktopVaultRecoveryDocument(smallDocument())};
    const QString target = folder + u'/' + QLatin1StringView(targetName);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (int save = 0;; ++save) {
        documents[save % 2].write(target);
        if (save == 0) {
            std::fputs("saved\n", stdout);
            std::fflush(stdout);
        }
    }
}

TEST(RecoveryFileKillTest, AKilledSaveLeavesTheOldFileOrTheNewOneAndNothingReadable)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    const QString target = folder.filePath(QLatin1StringView(targetName));
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(0, 40);

    int roundsWithNewContent = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        // Odd rounds start without the file (the first save creates it).
        const bool fromAbsent = round % 2 == 1;
        for (const Entry& entry : entriesOf(folder.path()))
            QFile::remove(folder.filePath(entry.name));
        if (!fromAbsent)
            DesktopVaultRecoveryDocument(smallDocument()).write(target);

        QProcess writer;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childFolderVariable), folder.path());
        writer.setProcessEnvironment(environment);
        writer.setProcessChannelMode(QProcess::SeparateChannels);
        writer.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=RecoveryFileKillChild.SavesUntilKilled")});
        ASSERT_TRUE(writer.waitForStarted(30000));
        // Every fourth round kills only after a first complete save.
        const QByteArray awaited = round % 4 == 3 ? "saved" : "ready";
        QByteArray output;
        while (!output.contains(awaited)) {
            ASSERT_TRUE(writer.waitForReadyRead(30000))
                << "the writer did not start: " << writer.readAllStandardError().toStdString();
            output += writer.readAllStandardOutput();
        }

        // While it writes, whatever is in the folder is owner-only.
        const QDeadlineTimer killAt(delayMs(random));
        do {
            for (const Entry& entry : entriesOf(folder.path())) {
                ASSERT_TRUE(entry.regular) << entry.name.toStdString();
                ASSERT_EQ(entry.mode, 0600u) << entry.name.toStdString();
            }
        } while (!killAt.hasExpired());
        ASSERT_EQ(writer.state(), QProcess::Running) << writer.readAllStandardError().toStdString();
        ::kill(pid_t(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished(30000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);

        for (const Entry& entry : entriesOf(folder.path())) {
            EXPECT_TRUE(entry.regular) << entry.name.toStdString();
            EXPECT_EQ(entry.mode, 0600u) << entry.name.toStdString();
        }
        if (!QFile::exists(target)) {
            EXPECT_TRUE(fromAbsent) << "the old file is gone";
            EXPECT_NE(awaited, "saved") << "a completed save is gone";
        } else {
            const QByteArray content = readRecoveryFile(target);
            EXPECT_TRUE(content == smallDocument() || content == largeDocument())
                << "a torn file of " << content.size() << " bytes";
            EXPECT_NO_THROW(decodeRecoveryFile(content));
            if (content == largeDocument() || fromAbsent)
                ++roundsWithNewContent;
        }

        // The next save clears what a killed one left beside the target (a
        // temporary copy holds the secret too): only the file remains.
        DesktopVaultRecoveryDocument(smallDocument()).write(target);
        const QList<Entry> after = entriesOf(folder.path());
        ASSERT_EQ(after.size(), 1) << after.back().name.toStdString();
        EXPECT_EQ(after.front().name, QLatin1StringView(targetName));
    }
    RecordProperty("roundsWithNewContent", roundsWithNewContent);
    EXPECT_GT(roundsWithNewContent, 0) << "no round found a file the writer saved";
}

} // namespace
} // namespace tw
