// The replica's directory walk, lock and file checks: base paths that are
// refused, directories and files that fail the owner, type, link and mode
// rules at opening, and a second opener in this process and in another.

#include "cloud/replica/ReplicaTestKit.h"

#include "cloud/replica/SQLiteReplicaConnection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {
namespace {

using test::ReplicaFolder;
using test::replicaScope;

// Set only in the environment of the child that openInChild starts; without it the child test
// skips itself, so a normal run of the whole suite is not affected.
constexpr char childBaseVariable[] = "TW_REPLICA_SECOND_OPENER_BASE";

// The count includes the descriptor that listing the directory itself needs, so only the
// difference between two counts means something. QDir::System is needed because the entries for
// sockets and pipes are links whose targets do not exist as files, and Qt leaves such links out
// otherwise.
int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

// The umask cuts the mode that mkpath gives, so chmod sets the exact one afterwards. Only the last
// directory gets `mode`; parents made on the way keep what the umask left them.
void makePrivateDirectory(const QString& path, mode_t mode = 0700)
{
    ASSERT_TRUE(QDir().mkpath(path));
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

void writeFile(const QString& path, mode_t mode)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The mode passed to open() is cut by the umask and is ignored for a file that exists already;
    // chmod makes it exact, which the 0644 cases rely on.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

TEST(ReplicaFiles, BasePathsThatAreRefusedBeforeAnythingIsMade)
{
    ReplicaFolder folder;
    struct Case {
        const char* name;
        QString base;
    };
    // None of these needs a look at the disk to be refused. The NUL case matters because a C call
    // would end the path there and work on "/a" instead of the path that was asked for.
    const Case cases[] = {
        {"relative", QStringLiteral("replicas")},
        {"empty", QString()},
        {"dot-dot segment", folder.base() + QStringLiteral("/a/../b")},
        {"NUL", folder.base() + QStringLiteral("/a") + QChar(u'\0') + QStringLiteral("b")},
    };
    const int descriptors = openDescriptorCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_REPLICA_ERROR(SQLiteReplicaFiles(c.base, replicaScope()), unsafeFile);
        EXPECT_REPLICA_ERROR(SQLiteReplicaFiles::normalizedBasePath(c.base), unsafeFile);
    }
    // The base does not exist before the first successful opening, so its absence shows that all
    // four refusals came before any directory was made.
    EXPECT_FALSE(QFileInfo::exists(folder.base()));
    EXPECT_EQ(openDescriptorCount(), descriptors);
    // Doubled and trailing slashes are accepted, and the path comes back exactly as given.
    EXPECT_EQ(SQLiteReplicaFiles::normalizedBasePath(folder.base() + QStringLiteral("//x/")),
              folder.base() + QStringLiteral("//x/"));
}

TEST(ReplicaFiles, ADotSegmentIsRefusedWhenTheWalkReachesIt)
{
    ReplicaFolder folder;
    const int descriptors = openDescriptorCount();
    const QString base = folder.base() + QStringLiteral("/a/./b");
    EXPECT_REPLICA_ERROR(SQLiteReplicaFiles(base, replicaScope()), unsafeFile);
    // Unlike "..", a "." segment passes the check of the text and is met only during the walk. By
    // then "a" has been made and stays behind, while "b" has not; the descriptors opened on the
    // way are closed again.
    EXPECT_TRUE(QFileInfo(folder.base() + QStringLiteral("/a")).isDir());
    EXPECT_FALSE(QFileInfo::exists(folder.base() + QStringLiteral("/a/b")));
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST(ReplicaFiles, DirectoriesThatFailTheWalksRules)
{
    struct Case {
        const char* name;
        std::function<void(const ReplicaFolder&)> prepare;
    };
    // Each case breaks one rule and keeps the others. The link, for example, points to a real
    // directory of mode 0700, so only its being a link can be the reason. For the scope directory
    // both directions count: 0750 lets the group in, and 0500 takes the owner's write permission
    // away.
    const Case cases[] = {
        {"base is a symbolic link",
         [](const ReplicaFolder& folder) {
             makePrivateDirectory(folder.base() + QStringLiteral("-real"));
             ASSERT_EQ(::symlink(QFile::encodeName(folder.base() + QStringLiteral("-real")).constData(),
                                 QFile::encodeName(folder.base()).constData()),
                       0);
         }},
        {"base writable by the group", [](const ReplicaFolder& folder) { makePrivateDirectory(folder.base(), 0770); }},
        {"scope directory 0750",
         [](const ReplicaFolder& folder) { makePrivateDirectory(folder.scopeDirectory(), 0750); }},
        {"scope directory 0500",
         [](const ReplicaFolder& folder) { makePrivateDirectory(folder.scopeDirectory(), 0500); }},
        {"scope directory is a file",
         [](const ReplicaFolder& folder) {
             makePrivateDirectory(folder.base());
             writeFile(folder.scopeDirectory(), 0600);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplicaFolder folder;
        c.prepare(folder);
        // Counted after the preparation and before the opening, so that a descriptor left open by
        // the failed walk shows as a difference.
        const int descriptors = openDescriptorCount();
        EXPECT_REPLICA_ERROR(folder.open(), unsafeFile);
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
    // The same scope directory at 0700 is used as it is.
    ReplicaFolder folder;
    makePrivateDirectory(folder.scopeDirectory(), 0700);
    writeFile(folder.scopeDirectory() + QStringLiteral("/kept"), 0600);
    EXPECT_NO_THROW(folder.open());
    // The file put there beforehand survives, so an existing scope directory is neither emptied
    // nor replaced.
    EXPECT_TRUE(QFileInfo::exists(folder.scopeDirectory() + QStringLiteral("/kept")));
}

// A replica file that fails the check at opening: a symbolic link, mode
// 0644, a second hard link, something other than a regular file, another
// owner (where this process may give a file away); the lock file and the
// database as well as the write-ahead log.
TEST(ReplicaFiles, ReplicaFilesThatFailTheCheckAtOpening)
{
    struct Case {
        const char* name;
        const char* file;
        std::function<void(const QString& path, const QString& directory)> prepare;
    };
    // Mode 0600 is what the regular files have too, so the type is the only thing wrong with this
    // entry.
    const auto aDirectory = [](const QString& path, const QString&) { makePrivateDirectory(path, 0600); };
    // Opening a pipe for reading normally waits until a writer comes, so this case also shows that
    // the check refuses the pipe instead of hanging on it.
    const auto pipe = [](const QString& path, const QString&) {
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    };
    const auto otherOwner = [](const QString& path, const QString&) {
        writeFile(path, 0600);
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    };
    // The link text is relative and resolves within the scope directory, to a regular file of mode
    // 0600. A check that followed the link would find nothing to object to.
    const auto symbolicLink = [](const QString& path, const QString& directory) {
        writeFile(directory + QStringLiteral("/target"), 0600);
        ASSERT_EQ(::symlink("target", QFile::encodeName(path).constData()), 0);
    };
    const auto openMode = [](const QString& path, const QString&) { writeFile(path, 0644); };
    // The file itself has the right type and mode; the extra name only raises its link count to 2.
    const auto secondLink = [](const QString& path, const QString& directory) {
        writeFile(path, 0600);
        ASSERT_EQ(::link(QFile::encodeName(path).constData(),
                         QFile::encodeName(directory + QStringLiteral("/second")).constData()),
                  0);
    };
    // The directory is new in each case, so the named file is the only replica file in it. A log,
    // journal or shared memory file must therefore be refused even where no database exists beside
    // it.
    const Case cases[] = {
        {"wal symbolic link", "replica.sqlite-wal", symbolicLink},
        {"wal mode 0644", "replica.sqlite-wal", openMode},
        {"wal second link", "replica.sqlite-wal", secondLink},
        {"journal mode 0644", "replica.sqlite-journal", openMode},
        {"lock symbolic link", "replica.lock", symbolicLink},
        {"lock mode 0644", "replica.lock", openMode},
        {"database second link", "replica.sqlite", secondLink},
        {"database symbolic link", "replica.sqlite", symbolicLink},
        {"journal directory", "replica.sqlite-journal", aDirectory},
        {"shared memory pipe", "replica.sqlite-shm", pipe},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (::geteuid() == 0)
        all.push_back({"wal of another owner", "replica.sqlite-wal", otherOwner});
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        ReplicaFolder folder;
        makePrivateDirectory(folder.scopeDirectory());
        const QString path = folder.file(c.file);
        c.prepare(path, folder.scopeDirectory());
        const int descriptors = openDescriptorCount();
        EXPECT_REPLICA_ERROR(folder.open(), unsafeFile);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        // Once the file is gone the replica opens.
        ASSERT_EQ(::remove(QFile::encodeName(path).constData()), 0);
        // The "target" or "second" file of the link cases is still in the directory here and does
        // not hinder the opening. The store is closed at once.
        EXPECT_NO_THROW(folder.open()->close());
    }
}

TEST(ReplicaFiles, ASecondOpenerInThisProcessIsRefusedUntilTheFirstCloses)
{
    ReplicaFolder folder;
    auto first = folder.open();
    const int descriptors = openDescriptorCount();
    EXPECT_REPLICA_ERROR(folder.open(), alreadyOpen);
    // The files object alone, without a store around it, is refused as well, so the exclusion
    // belongs to this layer.
    EXPECT_REPLICA_ERROR(SQLiteReplicaFiles(folder.base(), replicaScope()), alreadyOpen);
    EXPECT_EQ(openDescriptorCount(), descriptors);
    // Another scope under the same base is not affected.
    EXPECT_NO_THROW(folder.open(replicaScope(1)));
    // The object `first` lives on until the end of the test, so it is close() and not the
    // destructor that lets the next opener in.
    first->close();
    EXPECT_NO_THROW(folder.open());
}

// Child: opens the scope under the given base and prints the outcome.
TEST(ReplicaFilesChild, OpensOnce)
{
    const QString base = qEnvironmentVariable(childBaseVariable);
    if (base.isEmpty())
        GTEST_SKIP() << "runs only as the second opener of the lock test";
    const char* outcome = "opened";
    try {
        SQLiteCloudReplicaStore store(replicaScope(), base, std::make_shared<CloudReplicaLease>(replicaScope()));
    } catch (const CloudReplicaError& error) {
        // Only replica errors become an outcome. Any other exception leaves the test body before
        // the line is printed, and the parent then reports "no outcome" with the child's error
        // output.
        outcome = error.caseName();
    }
    // The gtest runner writes to the same stream, so the result carries a marker the parent can
    // search for.
    std::printf("outcome:%s\n", outcome);
    std::fflush(stdout);
}

QString openInChild(const ReplicaFolder& folder)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childBaseVariable), folder.base());
    child.setProcessEnvironment(environment);
    // Runs this same executable with a filter that selects the child test alone; the base path
    // travels in the environment because gtest owns the command line.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ReplicaFilesChild.OpensOnce")});
    if (!child.waitForFinished(120000))
        return QStringLiteral("child did not finish");
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    const qsizetype at = output.indexOf(QStringLiteral("outcome:"));
    // The marker "outcome:" is 8 characters long. From "outcome:alreadyOpen" followed by a line
    // break and more gtest output, mid() drops the marker and section() keeps "alreadyOpen".
    return at < 0 ? QStringLiteral("no outcome: ") + QString::fromUtf8(child.readAllStandardError())
                  : output.mid(at + 8).section(u'\n', 0, 0);
}

// Some kinds of file lock exclude other processes but not a second opener in the same one, and a
// table kept in memory does the opposite, so this case is tested apart from the one within a
// process.
TEST(ReplicaFiles, AnOpenerInAnotherProcessIsRefusedUntilTheFirstCloses)
{
    ReplicaFolder folder;
    auto first = folder.open();
    EXPECT_EQ(openInChild(folder), QStringLiteral("alreadyOpen"));
    first->close();
    EXPECT_EQ(openInChild(folder), QStringLiteral("opened"));
}

} // namespace
} // namespace tw
