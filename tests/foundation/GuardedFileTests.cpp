/*
 * Runs the guarded file layer against real files, links, pipes and modes in a temporary folder.
 * Each test builds a state with plain Qt or POSIX calls, then reads, writes, inspects or lists
 * through the layer and looks at the result with plain calls again, so the layer is not its own
 * witness. Refusals are compared by their kind through failureOf. Some tests change settings of
 * the whole process, such as the umask or the file size limit, and have to put them back before
 * going on.
 */
#include "foundation/GuardedFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tw;
using Kind = FileSecurityError::Kind;

namespace {

// Gives each test its own empty folder and the unguarded helpers to fill and examine it.
class GuardedFileTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a usable folder.
    void SetUp() override { ASSERT_TRUE(root_.isValid()); }

    QString path(const QString& name) const { return root_.path() + u'/' + name; }
    static QByteArray native(const QString& path) { return QFile::encodeName(path); }

    static mode_t modeOf(const QString& path)
    {
        // lstat describes a link itself and not its target. The mask drops the file type and keeps
        // the permission, set-id and sticky bits, so a regular private file gives 0600.
        struct stat info {};
        // Must be EXPECT: the ASSERT macros return without a value and do not compile in a
        // function that has one.
        EXPECT_EQ(::lstat(native(path).constData(), &info), 0);
        return info.st_mode & 07777;
    }

    // Creates the file or empties an existing one, with none of the layer's checks. The bytes are
    // flushed when the file object closes at the end. A failed ASSERT leaves only this helper, not
    // the calling test.
    static void plant(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Follows links, unlike the layer, so it can show what a target holds.
    static QByteArray contentOf(const QString& path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    // Turns a refusal into its kind and success into nullopt, so one comparison covers both.
    // Exceptions of other types are not caught and fail the test.
    template <class F>
    static std::optional<Kind> failureOf(F fn)
    {
        try {
            fn();
        } catch (const FileSecurityError& error) {
            // Each refusal met on the way must also carry a text for the user.
            EXPECT_FALSE(error.userMessage().isEmpty());
            return error.kind();
        }
        return std::nullopt;
    }

    static QStringList entries(const QString& folder)
    {
        // Hidden is needed to see leftover temporary files, whose names start with a dot; System
        // adds pipes and broken links. Sorting by name makes whole lists comparable.
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    }

    // Removes the folder and what is in it when the fixture is destroyed.
    QTemporaryDir root_;
};

TEST_F(GuardedFileTest, AbsentFolderOrFileReadsAsNothing)
{
    // Here the folder is missing too, in the next line only the file; both are nullopt and not an
    // error.
    EXPECT_EQ(GuardedFile::readBounded(path(QStringLiteral("missing/actions.json"))), std::nullopt);
    EXPECT_EQ(GuardedFile::readBounded(path(QStringLiteral("actions.json"))), std::nullopt);
    // Reading creates nothing.
    EXPECT_TRUE(entries(root_.path()).isEmpty());
}

TEST_F(GuardedFileTest, SizeLimitHoldsAtOneByteEitherSide)
{
    const QString file = path(QStringLiteral("f.json"));
    constexpr qint64 limit = 64;

    plant(file, QByteArray(limit, 'a'));
    // The limit is inclusive: 64 bytes pass, and the 65 planted next are refused.
    EXPECT_EQ(GuardedFile::readBounded(file, limit), QByteArray(limit, 'a'));
    plant(file, QByteArray(limit + 1, 'b'));
    EXPECT_EQ(failureOf([&] { GuardedFile::readBounded(file, limit); }), Kind::tooLarge);

    // A write of the limit passes; one byte more is refused before anything
    // is touched (the oversized file already there is not even looked at).
    const QString other = path(QStringLiteral("g.json"));
    GuardedFile::writeAtomically(other, QByteArray(limit, 'c'), limit);
    EXPECT_EQ(contentOf(other), QByteArray(limit, 'c'));
    EXPECT_EQ(failureOf([&] { GuardedFile::writeAtomically(other, QByteArray(limit + 1, 'd'), limit); }),
              Kind::tooLarge);
    // The refused 65 bytes left the earlier 64 in place.
    EXPECT_EQ(contentOf(other), QByteArray(limit, 'c'));
    // Writing over a file that is already too large is refused as well.
    EXPECT_EQ(failureOf([&] { GuardedFile::writeAtomically(file, "x", limit); }), Kind::tooLarge);
    // Still the 65 planted bytes, so the refusal did not cut or replace the file.
    EXPECT_EQ(contentOf(file).size(), limit + 1);
}

// Every shape the layer refuses, for reading and for writing; what a link
// points to is never read or changed.
TEST_F(GuardedFileTest, RefusesLinksAndStrangeFilesForReadAndWrite)
{
    // Target of the link case, checked after every case to show that neither operation went
    // through to it.
    const QString outside = path(QStringLiteral("outside.txt"));
    plant(outside, "precious");

    // setUp builds the state for a folder and file path that do not exist yet; both reading and
    // writing must then fail with the expected kind.
    struct Case {
        const char* name;
        std::function<void(const QString& folder, const QString& file)> setUp;
        Kind expected;
    };
    const std::vector<Case> cases{
        {"file is a symbolic link",
         [&](const QString& folder, const QString& file) {
             QDir().mkpath(folder);
             // A failed ASSERT inside a lambda ends the lambda only; the loop still goes on to its
             // checks.
             ASSERT_EQ(::symlink(native(outside).constData(), native(file).constData()), 0);
         },
         Kind::symbolicLink},
        {"file has a second hard link",
         [&](const QString& folder, const QString& file) {
             QDir().mkpath(folder);
             plant(file, "linked");
             // The second name raises the file's link count to 2, which is what gets refused.
             ASSERT_EQ(::link(native(file).constData(), native(folder + QStringLiteral("/second")).constData()), 0);
         },
         Kind::multipleLinks},
        {"file is a pipe",
         [&](const QString& folder, const QString& file) {
             QDir().mkpath(folder);
             // Opening a pipe for reading normally blocks until a writer comes, so a layer that
             // opened it that way would hang here and not fail.
             ASSERT_EQ(::mkfifo(native(file).constData(), 0600), 0);
         },
         Kind::notRegularFile},
        {"file is a folder",
         [&](const QString&, const QString& file) { QDir().mkpath(file); },
         Kind::notRegularFile},
        {"file of another user",
         [&](const QString& folder, const QString& file) {
             QDir().mkpath(folder);
             plant(file, "theirs");
             // Without root the chown is left out; the loop below skips the case then.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(native(file).constData(), 65534, 65534), 0);
             }
         },
         Kind::notOwned},
        {"folder is a symbolic link",
         [&](const QString& folder, const QString&) {
             // The real folder and file exist behind the link, so the refusal cannot be mistaken
             // for an absent file.
             const QString real = folder + QStringLiteral("-real");
             QDir().mkpath(real);
             plant(real + QStringLiteral("/actions.json"), "real");
             ASSERT_EQ(::symlink(native(real).constData(), native(folder).constData()), 0);
         },
         Kind::symbolicLink},
        {"folder is a file",
         [&](const QString& folder, const QString&) { plant(folder, "not a folder"); },
         Kind::notDirectory},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected == Kind::notOwned && ::geteuid() != 0)
            continue; // only root can give a file away
        // Each case gets its own folder name, so nothing left by one case affects the next.
        const QString folder = path(QStringLiteral("case%1").arg(index++));
        const QString file = folder + QStringLiteral("/actions.json");
        c.setUp(folder, file);
        // Reading comes first, while the state is as setUp left it.
        EXPECT_EQ(failureOf([&] { GuardedFile::readBounded(file); }), c.expected);
        EXPECT_EQ(failureOf([&] { GuardedFile::writeAtomically(file, "new"); }), c.expected);
        EXPECT_EQ(contentOf(outside), QByteArray("precious"));
        // No temporary file stays behind in a real folder.
        if (QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink()) {
            // Looked at only for real folders: for a linked one the listing would show the target,
            // and for a file there is none.
            for (const QString& entry : entries(folder))
                EXPECT_FALSE(entry.endsWith(QLatin1String(".tmp"))) << entry.toStdString();
        }
    }
}

TEST_F(GuardedFileTest, WriteMakesPrivateFolderAndFileWhateverTheUmaskOrFormerModes)
{
    // A folder that existed wider (0755) and a file that existed wider (0644).
    const QString folder = path(QStringLiteral("ai-operations-v2"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(native(folder).constData(), 0755), 0);
    const QString file = folder + QStringLiteral("/actions.json");
    plant(file, "old");
    ASSERT_EQ(::chmod(native(file).constData(), 0644), 0);

    // With an empty umask new files get exactly the mode asked for, so private modes below can
    // only come from the layer. The umask belongs to the whole process and is restored before the
    // checks.
    const mode_t previous = ::umask(0);
    GuardedFile::writeAtomically(file, "new");
    // Missing folders are created 0700 along the way.
    const QString nested = path(QStringLiteral("a/b/c/page.json"));
    // None of the three folders a, b and c exists yet.
    GuardedFile::writeAtomically(nested, "page");
    ::umask(previous);

    // The folder went from 0755 to 0700 and the file from 0644 to 0600, though both existed before
    // the write.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(GuardedFile::readBounded(file), QByteArray("new"));
    for (const char* created : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(modeOf(path(QString::fromLatin1(created))), 0700u) << created;
    EXPECT_EQ(modeOf(nested), 0600u);
    // The target is the only entry, so the temporary file of the write is gone.
    EXPECT_EQ(entries(folder), QStringList{QStringLiteral("actions.json")});
}

// The file is swapped between two operations: each operation judges what
// it opened, so the swap is refused and the link's target stays as it was.
TEST_F(GuardedFileTest, FileSwappedBetweenOperationsIsRefused)
{
    const QString folder = path(QStringLiteral("store"));
    const QString file = folder + QStringLiteral("/actions.json");
    const QString outside = path(QStringLiteral("elsewhere.json"));
    plant(outside, "someone else's");

    // Also creates the missing store folder.
    GuardedFile::writeAtomically(file, "first");
    ASSERT_EQ(GuardedFile::readBounded(file), QByteArray("first"));

    // The path stays the same while the thing behind it turns into a link; a verdict remembered
    // from the first read would miss that.
    ASSERT_EQ(::unlink(native(file).constData()), 0);
    ASSERT_EQ(::symlink(native(outside).constData(), native(file).constData()), 0);
    EXPECT_EQ(failureOf([&] { GuardedFile::readBounded(file); }), Kind::symbolicLink);
    EXPECT_EQ(failureOf([&] { GuardedFile::writeAtomically(file, "second"); }), Kind::symbolicLink);
    EXPECT_EQ(contentOf(outside), QByteArray("someone else's"));

    // Put back as a regular file, then hard-linked from elsewhere.
    ASSERT_EQ(::unlink(native(file).constData()), 0);
    // Works again once the link is gone: the refusal concerns what is there now, not the path.
    GuardedFile::writeAtomically(file, "third");
    const QString alias = path(QStringLiteral("alias.json"));
    ASSERT_EQ(::link(native(file).constData(), native(alias).constData()), 0);
    EXPECT_EQ(failureOf([&] { GuardedFile::readBounded(file); }), Kind::multipleLinks);
    EXPECT_EQ(failureOf([&] { GuardedFile::writeAtomically(file, "fourth"); }), Kind::multipleLinks);
    // Both names share one file, so its old content shows that the refused write did not reach it.
    EXPECT_EQ(contentOf(alias), QByteArray("third"));
}

TEST_F(GuardedFileTest, FailedWriteLeavesTargetAndNoTemporaryFile)
{
    const QString folder = path(QStringLiteral("store"));
    const QString file = folder + QStringLiteral("/actions.json");
    GuardedFile::writeAtomically(file, "old content");
    // A temporary file of an interrupted earlier write keeps its own name
    // and disturbs nothing.
    const QString stale = folder + QStringLiteral("/.0E2C0D5B-6D7E-4F4B-9C1D-2B7E5B8F9A10.tmp");
    plant(stale, "interrupted");

    // The file size limit makes the write fail part way (for root too).
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    // Lowers only the soft limit; the hard one stays, so the process may raise it again. The 64
    // KiB written below cross the 4096 bytes part way. Ignoring SIGXFSZ matters because its
    // default action ends the process, whereas ignored it leaves the write to fail with an error.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // Keeps the outcome for later, so that no check runs while the limit also applies to other
    // output of the process.
    const auto failure = failureOf([&] { GuardedFile::writeAtomically(file, QByteArray(64 * 1024, 'n')); });
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(failure, Kind::writeFailed);
    EXPECT_EQ(GuardedFile::readBounded(file), QByteArray("old content"));
    // Exactly the planted leftover and the target: the failed write removed its own temporary
    // file.
    EXPECT_EQ(entries(folder), (QStringList{QStringLiteral(".0E2C0D5B-6D7E-4F4B-9C1D-2B7E5B8F9A10.tmp"),
                                            QStringLiteral("actions.json")}));

    // With the limit lifted the same path can be written again, and the stale file is neither used
    // nor removed.
    GuardedFile::writeAtomically(file, "new content");
    EXPECT_EQ(GuardedFile::readBounded(file), QByteArray("new content"));
    EXPECT_EQ(contentOf(stale), QByteArray("interrupted"));
}

} // namespace

namespace {

// The checks without reading, the folder checks and the bounded listing: the
// same refusals as the reader, by descriptor, never through a link.
TEST_F(GuardedFileTest, InspectFolderChecksAndBoundedListing)
{
    const QString folder = path(QStringLiteral("store"));
    // A missing folder is an answer here, false or nullopt, and not a refusal.
    EXPECT_FALSE(GuardedFile::folderExists(folder));
    EXPECT_FALSE(GuardedFile::listFolder(folder, 10).has_value());
    EXPECT_FALSE(GuardedFile::inspect(folder + QStringLiteral("/a.json"), 10).has_value());

    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(native(folder).constData(), 0755), 0);
    // The trailing slash must not matter, and an existing folder is narrowed from 0755 to 0700.
    GuardedFile::ensurePrivateFolder(folder + u'/');
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_TRUE(GuardedFile::folderExists(folder));

    plant(folder + QStringLiteral("/a.json"), "12345");
    plant(folder + QStringLiteral("/.hidden"), "x");
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub")));
    // Lies one level down and must not turn up in the listing, which does not descend.
    plant(folder + QStringLiteral("/sub/inner"), "x");
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/a.json"), folder + QStringLiteral("/link.json")));
    // Gives the size, 5 bytes, with the limit inclusive as for reading; a limit of 4 is refused
    // next.
    EXPECT_EQ(GuardedFile::inspect(folder + QStringLiteral("/a.json"), 5), 5);
    EXPECT_EQ(failureOf([&] { GuardedFile::inspect(folder + QStringLiteral("/a.json"), 4); }), Kind::tooLarge);
    EXPECT_EQ(failureOf([&] { GuardedFile::inspect(folder + QStringLiteral("/link.json"), 10); }), Kind::symbolicLink);
    EXPECT_EQ(failureOf([&] { GuardedFile::inspect(folder + QStringLiteral("/sub"), 10); }), Kind::notRegularFile);

    // Listing names the link as an entry and does not refuse it, although inspecting the same link
    // does.
    const auto all = GuardedFile::listFolder(folder, 10);
    ASSERT_TRUE(all);
    QStringList names;
    for (const auto& entry : all->entries) {
        names << entry.name;
        EXPECT_TRUE(entry.modified.has_value()) << entry.name.toStdString();
    }
    // Sorted here, so the test does not depend on the order in which the folder gives its entries.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("a.json"), QStringLiteral("link.json"), QStringLiteral("sub")}));
    EXPECT_TRUE(all->complete);
    // Three visible entries against a limit of 2: the list is cut and marked incomplete. A limit
    // of exactly 3 counts as complete.
    const auto cut = GuardedFile::listFolder(folder, 2);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->entries.size(), 2u);
    EXPECT_FALSE(cut->complete);
    EXPECT_TRUE(GuardedFile::listFolder(folder, 3)->complete) << "hidden entries are not counted";

    // A folder reached through a link, or a file where the folder should be.
    const QString linked = path(QStringLiteral("linked"));
    ASSERT_TRUE(QFile::link(folder, linked));
    // The folder behind the link is real and private, so the link itself is the only ground for
    // refusing.
    EXPECT_EQ(failureOf([&] { GuardedFile::listFolder(linked, 10); }), Kind::symbolicLink);
    EXPECT_EQ(failureOf([&] { GuardedFile::folderExists(linked); }), Kind::symbolicLink);
    EXPECT_EQ(failureOf([&] { GuardedFile::ensurePrivateFolder(linked); }), Kind::symbolicLink);
    EXPECT_EQ(failureOf([&] { GuardedFile::folderExists(folder + QStringLiteral("/a.json")); }), Kind::notDirectory);
}

} // namespace
