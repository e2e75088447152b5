// What a verified upload asks of the server, as the server receives it:
// the SFTP subsystem of the loopback sshd is OpenSSH's sftp-server behind
// `tee`, which keeps every byte each channel's client sent (one capture per
// channel, the companion connection's included). The checks of single
// entries never list a folder, so a folder of thousands of entries costs
// the same requests as an empty one, and a large upload is written in
// writes as large as the server takes and read back once, whole.

#include "foundation/Async.h"
#include "linux/files/LinuxFileReplacementEngine.h"
#include "linux/files/LinuxFileService.h"
#include "linux/files/LinuxSFTPChannel.h"
#include "linux/files/LinuxSFTPPacket.h"
#include "ssh/SSHHostKeyPins.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"
#include "linux/integration/SafeTransferSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tw::test {
namespace {

// Request types of version 3 that the packet coder has no names for.
constexpr int lstatRequest = 7;
constexpr int opendirRequest = 11;
constexpr int readdirRequest = 12;
constexpr int statRequest = 17;
constexpr int readRequest = int(LinuxSFTPType::read);
constexpr int writeRequest = int(LinuxSFTPType::write);

struct Requests {
    std::map<int, int> byType;
    // Bytes the READ requests asked for.
    std::uint64_t asked = 0;
    // Bytes the WRITE requests carried, and the most one carried.
    std::uint64_t written = 0;
    std::uint64_t largestWrite = 0;

    int count(int type) const
    {
        const auto found = byType.find(type);
        return found == byType.end() ? 0 : found->second;
    }
    void add(const Requests& other)
    {
        for (const auto& [type, count] : other.byType)
            byType[type] += count;
        asked += other.asked;
        written += other.written;
        largestWrite = std::max(largestWrite, other.largestWrite);
    }
};

// The requests of one client-to-server stream: a 32-bit length, a type
// byte, then the fields; READ is a 32-bit id, the handle (a string) and a
// 64-bit offset before its 32-bit length; WRITE has the same fields before
// its data (a string).
Requests requestsIn(const QByteArray& stream)
{
    Requests found;
    const auto u32 = [&stream](qsizetype at) { return qFromBigEndian<quint32>(stream.constData() + at); };
    qsizetype at = 0;
    while (at + 5 <= stream.size()) {
        const qsizetype length = qsizetype(u32(at));
        if (length < 1 || at + 4 + length > stream.size())
            break;
        const int type = int(quint8(stream.at(at + 4)));
        ++found.byType[type];
        if (type == readRequest && length >= 1 + 4 + 4) {
            const qsizetype handle = qsizetype(u32(at + 9));
            if (1 + 4 + 4 + handle + 8 + 4 <= length)
                found.asked += u32(at + 13 + handle + 8);
        }
        if (type == writeRequest && length >= 1 + 4 + 4) {
            const qsizetype handle = qsizetype(u32(at + 9));
            if (1 + 4 + 4 + handle + 8 + 4 <= length) {
                const std::uint64_t carried = u32(at + 13 + handle + 8);
                found.written += carried;
                found.largestWrite = std::max(found.largestWrite, carried);
            }
        }
        at += 4 + length;
    }
    return found;
}

class UploadRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SshdFixture::runningAsRoot())
            TW_SKIP_MISSING_PEER("the throwaway login user needs root");
        ASSERT_TRUE(captures_.isValid());
        ASSERT_TRUE(local_.isValid());
        ASSERT_TRUE(runtime_.isValid());
        // The login user writes the captures and runs the wrapper.
        QFile::setPermissions(captures_.path(), QFileDevice::Permissions(0x7777));
        const QString wrapper = captures_.filePath(QStringLiteral("sftp-capture"));
        {
            QFile script(wrapper);
            ASSERT_TRUE(script.open(QIODevice::WriteOnly));
            script.write(QStringLiteral("#!/bin/sh\n"
                                        "tee '%1/capture-'$$ | /usr/lib/openssh/sftp-server\n"
                                        "touch '%1/ended-'$$\n")
                             .arg(captures_.path())
                             .toUtf8());
        }
        QFile::setPermissions(wrapper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                           | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                           | QFileDevice::ExeOther);
        SshdFixture::Options options;
        options.sftpSubsystem = wrapper;
        try {
            sshd_ = std::make_unique<SshdFixture>(options);
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
        const QString host = sshd_->host();
        const int port = sshd_->port();
        const QString key = sshd_->hostKey();
        setHostKeyPinLookup([host, port, key](const QString& h, qint64 p) -> std::optional<QString> {
            if (h == host && p == port)
                return key;
            return std::nullopt;
        });
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    }
    void TearDown() override
    {
        if (service_)
            waitFor(service_->disconnect(std::nullopt));
        for (const QString& folder : folders_)
            QDir(folder).removeRecursively();
        setHostKeyPinLookup({});
    }

    // A folder of the login user's with `entries` empty files in it.
    QString folderWith(int entries)
    {
        const QString folder =
            sshd_->homeDirectory() + QStringLiteral("/requests-%1").arg(QRandomGenerator::global()->generate());
        EXPECT_TRUE(QDir().mkpath(folder));
        for (int i = 0; i < entries; ++i) {
            QFile entry(folder + QStringLiteral("/entry-%1").arg(i));
            entry.open(QIODevice::WriteOnly);
        }
        QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), sshd_->username() + QLatin1Char(':'), folder});
        folders_ << folder;
        return folder;
    }

    QString localFile(const QByteArray& bytes)
    {
        const QString path = local_.filePath(QStringLiteral("candidate-%1").arg(QRandomGenerator::global()->generate()));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    // Runs `work` on a fresh session and returns the requests every channel
    // sent meanwhile, read once every channel's server has ended.
    Requests requestsOf(const std::function<void(LinuxFileReplacement&)>& work)
    {
        for (const QString& name : QDir(captures_.path()).entryList({QStringLiteral("capture-*"), QStringLiteral("ended-*")}))
            QFile::remove(captures_.filePath(name));
        const std::shared_ptr<LinuxFileReplacement> engine = connectSafeTransfer(*sshd_, service_);
        work(*engine);
        waitFor(service_->disconnect(std::nullopt));
        service_.reset();
        QDir dir(captures_.path());
        QElapsedTimer clock;
        clock.start();
        while (dir.entryList({QStringLiteral("ended-*")}).size() < dir.entryList({QStringLiteral("capture-*")}).size()
               && clock.elapsed() < 10000)
            QThread::msleep(20);
        Requests all;
        for (const QString& name : dir.entryList({QStringLiteral("capture-*")})) {
            EXPECT_TRUE(QFile::exists(captures_.filePath(QStringLiteral("ended-") + name.mid(8)))) << name.toStdString();
            QFile capture(captures_.filePath(name));
            EXPECT_TRUE(capture.open(QIODevice::ReadOnly));
            all.add(requestsIn(capture.readAll()));
        }
        return all;
    }

    std::unique_ptr<SshdFixture> sshd_;
    QTemporaryDir captures_;
    QTemporaryDir local_;
    QTemporaryDir runtime_;
    QStringList folders_;
    std::shared_ptr<LinuxFileService> service_;
};

TEST_F(UploadRequests, ChecksLookUpSingleEntriesWhateverTheFolderHolds)
{
    const QByteArray small("listen 8080\n");
    // A new file, then a replacement of it (a preview and its approval).
    const auto uploadAndReplace = [&](const QString& folder) {
        return requestsOf([&](LinuxFileReplacement& engine) {
            const QString target = folder + QStringLiteral("/site.conf");
            waitFor(engine.uploadNew(localFile(small), target));
            const LinuxFileUploadPreview preview = waitFor(engine.preparePreview(localFile("listen 9090\n"), target));
            ASSERT_TRUE(preview.original);
            EXPECT_EQ(waitFor(engine.applyPreview(preview)).state, LinuxFileWriteReceipt::State::saved);
        });
    };
    const Requests empty = uploadAndReplace(folderWith(0));
    const Requests crowded = uploadAndReplace(folderWith(2000));
    for (const Requests* requests : {&empty, &crowded}) {
        EXPECT_EQ(requests->count(opendirRequest), 0);
        EXPECT_EQ(requests->count(readdirRequest), 0);
        EXPECT_GT(requests->count(lstatRequest), 0);
    }
    // The same lookups, one request each, however many entries the folder has.
    EXPECT_EQ(crowded.count(lstatRequest), empty.count(lstatRequest));
    EXPECT_EQ(crowded.count(statRequest), empty.count(statRequest));
}

TEST_F(UploadRequests, ALargeUploadIsWrittenInLargeWritesAndReadBackOnceAndWhole)
{
    // Above the size from which uploads are read back while they are written.
    const qsizetype size = 24 * 1024 * 1024 + 123;
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(7);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    const QString folder = folderWith(0);
    const QString target = folder + QStringLiteral("/large.bin");
    const QString source = localFile(bytes);
    const Requests requests = requestsOf([&](LinuxFileReplacement& engine) { waitFor(engine.uploadNew(source, target)); });
    QFile arrived(target);
    ASSERT_TRUE(arrived.open(QIODevice::ReadOnly));
    EXPECT_TRUE(arrived.readAll() == bytes);
    // Every byte is read back, and no more than once (the probes past the
    // end of the file ask for a byte or two).
    EXPECT_GE(requests.asked, std::uint64_t(size));
    EXPECT_LT(requests.asked, std::uint64_t(size) + 1024 * 1024);
    // Every byte is written once, in writes as large as the server's limit
    // allows (sftp-server tells one of nearly 256 KiB): a quarter of the
    // requests, answers and file writes that 64 KiB blocks would cost it.
    EXPECT_EQ(requests.written, std::uint64_t(size));
    EXPECT_GT(requests.largestWrite, std::uint64_t(LinuxSFTPChannel::blockSize));
    EXPECT_LE(requests.largestWrite, std::uint64_t(LinuxSFTPChannel::largeReadSize));
    const std::uint64_t fewest = (std::uint64_t(size) + requests.largestWrite - 1) / requests.largestWrite;
    EXPECT_EQ(requests.count(writeRequest), int(fewest));
}

} // namespace
} // namespace tw::test
