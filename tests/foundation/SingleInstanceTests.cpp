#include "foundation/SingleInstance.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tw;

namespace {

QString freshFolder(const char* name)
{
    const QString path = test::scratchDirectory() + u'/' + QString::fromUtf8(name);
    QDir(path).removeRecursively();
    return path;
}

} // namespace

TEST(SingleInstance, ASecondCopyIsRefusedAndAsksTheFirstToRaise)
{
    const QString folder = freshFolder("instance-two-copies");
    SingleInstance first(folder);
    ASSERT_EQ(first.role(), SingleInstance::Role::primary);
    int raises = 0;
    QObject::connect(&first, &SingleInstance::raiseRequested, [&] { ++raises; });

    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder + u'/' + SingleInstance::lockFileName).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    {
        // flock locks belong to the open file, so a second opening in this
        // process is refused just as another process would be.
        SingleInstance second(folder);
        EXPECT_EQ(second.role(), SingleInstance::Role::secondary);
        EXPECT_TRUE(second.askPrimaryToRaise());
        EXPECT_TRUE(test::waitUntil([&] { return raises == 1; }));
        // Each later start asks again.
        SingleInstance third(folder);
        EXPECT_EQ(third.role(), SingleInstance::Role::secondary);
        EXPECT_TRUE(third.askPrimaryToRaise());
        EXPECT_TRUE(test::waitUntil([&] { return raises == 2; }));
    }
    // A refused copy takes nothing with it: the first still holds the lock.
    EXPECT_EQ(SingleInstance(folder).role(), SingleInstance::Role::secondary);
}

TEST(SingleInstance, ALockLeftByAnEndedProcessDoesNotBlockAStart)
{
    const QString folder = freshFolder("instance-ended");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    const QString lockPath = folder + u'/' + SingleInstance::lockFileName;

    // Another process holds the lock, then dies without cleaning up: its lock
    // file and its socket file stay behind.
    QProcess holder;
    holder.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                        QStringLiteral("exec 9>>\"$1\" && flock -x 9 && echo locked && exec sleep 60"),
                                        QStringLiteral("sh"), lockPath});
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    EXPECT_EQ(SingleInstance(folder).role(), SingleInstance::Role::secondary);
    QFile leftover(folder + u'/' + SingleInstance::socketFileName);
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished());
    ASSERT_TRUE(QFileInfo::exists(lockPath));

    SingleInstance started(folder);
    ASSERT_EQ(started.role(), SingleInstance::Role::primary);
    int raises = 0;
    QObject::connect(&started, &SingleInstance::raiseRequested, [&] { ++raises; });
    SingleInstance later(folder);
    EXPECT_EQ(later.role(), SingleInstance::Role::secondary);
    EXPECT_TRUE(later.askPrimaryToRaise());
    EXPECT_TRUE(test::waitUntil([&] { return raises == 1; }));
}
