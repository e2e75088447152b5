// The local side of a download: the destination changes only on commit, a
// part file that was not committed goes, nothing planted under the part
// name is written through, the free-space margin stops a download
// before the disk fills, and the writer thread keeps the blocks in order and
// reports a failed write.

#include "foundation/AppLanguage.h"
#include "linux/LinuxManagementError.h"
#include "linux/files/LinuxDownloadFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>

namespace tw::test {
namespace {

// Returns void because ASSERT_TRUE can only leave a void function. A failed open therefore ends
// this helper alone, and the calling test carries on. The bytes reach the disk when the QFile is
// destroyed on return.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The marker keeps a file that cannot be opened apart from an empty one: a plain empty result
// would make both look the same in a comparison.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Turns a thrown LinuxManagementError into a value the test can examine. An action that completes
// gives nullopt, and an exception of another type passes through and fails the test by itself.
template <class Action>
std::optional<LinuxManagementError> failureOf(Action action)
{
    try {
        action();
    } catch (const LinuxManagementError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(LinuxDownloadFile, TheDestinationChangesOnlyOnCommit)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("report.log"));
    writeFile(target, "older and longer than the new content");
    const QByteArray block(100'000, 'x');
    {
        // The inner scope ends the object's life before the checks that follow, so they see the
        // directory as the destructor leaves it. A margin of 0 asks for no reserve on the disk.
        LinuxDownloadFile file(target, 0);
        file.append(block.constData(), block.size());
        file.append("end", 3);
        EXPECT_EQ(readFile(target), "older and longer than the new content");
        EXPECT_TRUE(QFile::exists(target + QStringLiteral(".part")));
        file.commit();
    }
    EXPECT_EQ(readFile(target), block + "end");
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
    // The mask drops the file-type bits. The mode is that of the new file: the permissions the
    // earlier target was created with are not carried over.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("report.log")});

    // Given up half-way: the part file goes, the destination stays.
    {
        // Leaving the scope without commit() is the abandoned download, so the clean-up checked
        // below is the destructor's work.
        LinuxDownloadFile file(target, 0);
        file.append("new", 3);
    }
    EXPECT_EQ(readFile(target), block + "end");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("report.log")});
}

// More than the writer's queue holds, in blocks of changing sizes: every
// byte arrives once, in order.
TEST(LinuxDownloadFile, ManyBlocksArriveWholeAndInOrder)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("large.bin"));
    QByteArray expected;
    expected.reserve(LinuxDownloadFile::queueLimit * 2);
    {
        LinuxDownloadFile file(target, 0);
        // Running to twice queueLimit means the blocks cannot all wait in the queue at once, so
        // append() has to get along with a writer that is still behind.
        for (int block = 0; expected.size() < LinuxDownloadFile::queueLimit * 2; ++block) {
            // Sizes run from 1 to 300,000 bytes: block 0 has 1 byte, block 1 has 7,920, and block
            // 38 wraps round to 923 (300,922 % 300,000 + 1).
            QByteArray bytes(1 + (block * 7919) % 300'000, char('a' + block % 26));
            // The fill letter repeats after 26 blocks, so blocks 1 and 27 would both be all 'b'.
            // The block number in the first byte tells them apart when they are swapped or
            // doubled.
            bytes[0] = char(block);
            // The buffer dies at the end of each turn while earlier blocks may still be waiting
            // for the writer thread, so the queue cannot lean on the caller's memory.
            file.append(bytes.constData(), bytes.size());
            expected += bytes;
        }
        file.commit();
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(readFile(target) == expected);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("large.bin")});
}

// A write refused on the writer thread (here by a file size limit) fails the
// download at the next block or at the commit, and the destination stays.
TEST(LinuxDownloadFile, AWriteRefusedBehindTheCallerFailsTheDownload)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("kept.txt"));
    writeFile(target, "the user's file");
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the oversized write return EFBIG,
    // which is the error this test wants to see reported.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit narrow = before;
    // Only the soft limit is lowered, so the process may raise it again without privileges. Four
    // blocks of 64 KiB fill the 256 KiB and the fifth cannot be written, out of 64 offered.
    narrow.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &narrow), 0);
    const QByteArray block(64 * 1024, 'x');
    std::optional<LinuxManagementError> failure = failureOf([&] {
        LinuxDownloadFile file(target, 0);
        for (int i = 0; i < 64; ++i)
            file.append(block.constData(), block.size());
        file.commit();
    });
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The limit and the handler belong to the whole process, so both are put back before the first
    // assertion that can leave the test early.
    std::signal(SIGXFSZ, previousHandler);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->value(), LinuxManagementError::Case::sftpFailed);
    // The text comes from the errno of the write on the writer thread, carried over to the caller
    // together with the path.
    EXPECT_EQ(failure->detail(), target + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(EFBIG)));
    EXPECT_EQ(readFile(target), "the user's file");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("kept.txt")});
}

TEST(LinuxDownloadFile, StopsWhileTheMarginIsStillFree)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("disk.img"));
    writeFile(target, "the user's file");
    // The largest value would overflow if anything were added to it in the free-space comparison.
    // 2^60 leaves room for such a sum and is still far more than an ordinary disk has free.
    const std::int64_t margins[] = {std::numeric_limits<std::int64_t>::max(), std::int64_t(1) << 60};
    for (const std::int64_t margin : margins) {
        std::optional<LinuxManagementError> failure = failureOf([&] {
            LinuxDownloadFile file(target, margin);
            file.append("block", 5);
            file.commit();
        });
        ASSERT_TRUE(failure) << margin;
        EXPECT_EQ(failure->value(), LinuxManagementError::Case::sftpFailed);
        // The message gives the margin in whole MiB: 2^60 bytes become 1099511627776, and the
        // maximum is rounded down to 8796093022207.
        EXPECT_EQ(failure->detail(),
                  target + QStringLiteral(": ")
                      + localized("本地磁盘剩余空间不足 %lld MiB，已停止下载。",
                                  {static_cast<long long>(margin / (1024 * 1024))}));
        EXPECT_EQ(readFile(target), "the user's file");
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("disk.img")});
    }
}

TEST(LinuxDownloadFile, NothingPlantedUnderThePartNameIsWrittenThrough)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("notes"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    writeFile(elsewhere, "not yours");
    struct Planted {
        const char* name;
        std::function<void(const QString&)> plant;
    } cases[] = {
        {"link", [&](const QString& part) { ASSERT_TRUE(QFile::link(elsewhere, part)); }},
        {"dangling link", [&](const QString& part) { ASSERT_TRUE(QFile::link(dir.filePath("none"), part)); }},
        {"file", [&](const QString& part) { writeFile(part, "left over"); }},
    };
    for (const Planted& c : cases) {
        const QString part = target + QStringLiteral(".part");
        c.plant(part);
        // Only the constructor runs, so the refusal has to come when the part file is opened,
        // before a single block is accepted.
        const auto failure = failureOf([&] { LinuxDownloadFile file(target, 0); });
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->value(), LinuxManagementError::Case::sftpFailed) << c.name;
        EXPECT_EQ(readFile(elsewhere), "not yours") << c.name;
        // Opening the part name for creation through the dangling link would bring this file into
        // being.
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("none"))) << c.name;
        EXPECT_FALSE(QFileInfo::exists(target)) << c.name;
        // What was planted is left to its owner.
        EXPECT_TRUE(QFileInfo(part).isSymLink() || QFileInfo::exists(part)) << c.name;
        // Frees the name for the next case. For a link this removes the link itself and leaves the
        // file it points to, which the following cases still compare.
        QFile::remove(part);
    }
}

} // namespace
} // namespace tw::test
