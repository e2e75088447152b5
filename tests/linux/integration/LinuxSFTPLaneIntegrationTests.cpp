// Transfers spread over several SFTP channels of one connection against
// OpenSSH's in-process SFTP server on loopback: every range of the file
// arrives, the bytes read come back in file order, a failure on one channel
// fails the whole transfer and leaves the channels usable, and large files
// go through the verified upload and replacement whole.

#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "linux/LinuxFileWriteError.h"
#include "linux/LinuxManagementError.h"
#include "linux/files/LinuxFileReplacementEngine.h"
#include "linux/files/LinuxFileService.h"
#include "linux/files/LinuxSFTPChannel.h"
#include "ssh/SSHClientConnection.h"
#include "ssh/SSHHostKeyPins.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"
#include "linux/integration/SafeTransferSupport.h"

#include <libssh/libssh.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tw::test {
namespace {

// The same seed gives the same bytes on every run, and the tests use different seeds for contents
// that must not be taken for each other. Whole 32-bit words are filled first, then the tail: of
// 4321 bytes, 1080 words cover 4320 and the loop sets the last one.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(random.generate() & 0xff);
    return bytes;
}

// Reads straight from the disk, without SFTP, so a fault in the channels cannot hide itself in the
// check. A file that cannot be opened gives "<missing>", which differs from an empty file.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every test has its own sshd and its own folder in the login user's home. The server runs on this
// machine, so the tests reach the same files both over SFTP and directly on the disk as root.
class LanesOverSshd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SshdFixture::runningAsRoot())
            TW_SKIP_MISSING_PEER("the throwaway login user needs root");
        SshdFixture::Options options;
        options.sftpSubsystem = QStringLiteral("internal-sftp");
        // The fixture's constructor throws when the server cannot be started. FAIL turns that into
        // a failed SetUp, after which the test body is left out but TearDown still runs.
        try {
            sshd_ = std::make_unique<SshdFixture>(options);
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
        const QString host = sshd_->host();
        const int port = sshd_->port();
        const QString key = sshd_->hostKey();
        // Holds copies of host, port and key. The same function serves as the process-wide lookup
        // and, in connection(), for the check of a single connection.
        pins_ = [host, port, key](const QString& h, qint64 p) -> std::optional<QString> {
            if (h == host && p == port)
                return key;
            return std::nullopt;
        };
        setHostKeyPinLookup(pins_);
        folder_ = sshd_->homeDirectory() + QStringLiteral("/lanes-%1").arg(QRandomGenerator::global()->generate());
        ASSERT_TRUE(QDir().mkpath(folder_));
        // Root has created the folder, so the login user could not create files in it yet. The
        // colon after the name also sets the group to that user's login group.
        QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), sshd_->username() + QLatin1Char(':'), folder_});
        ASSERT_TRUE(local_.isValid());
        ASSERT_TRUE(runtime_.isValid());
        // Has to be set before engine() is used: the private copies made for previews go below
        // this directory, and the last test looks for them there.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    }
    void TearDown() override
    {
        // The session ends before its files and its pin go away. service_ is still null in the
        // tests that work on raw connections.
        if (service_)
            waitFor(service_->disconnect(std::nullopt));
        // An empty path means the current directory to QDir, so without this check a SetUp that
        // stopped early would have the working directory deleted here.
        if (!folder_.isEmpty())
            QDir(folder_).removeRecursively();
        setHostKeyPinLookup({});
    }

    // A bare connection for tests that drive the channels themselves. The channels use its raw
    // session, so the tests declare the connection first, which destroys it last.
    std::unique_ptr<SSHClientConnection> connection()
    {
        SSHClientConnection::Settings settings;
        settings.host = sshd_->host();
        settings.port = quint16(sshd_->port());
        settings.username = sshd_->username();
        settings.password = sshd_->password();
        settings.validator = verifyPinnedHostKey(pins_, sshd_->host(), sshd_->port(), sshd_->hostKey());
        auto made = std::make_unique<SSHClientConnection>(std::move(settings));
        // The deadline is a point in time, 15 seconds from now.
        made->start(SSHClock::now() + std::chrono::seconds(15));
        return made;
    }

    // Connects a session and leaves it in service_, where TearDown and the download test find it.
    // A further call puts a new session there, which is how that test goes on after a connection
    // was killed.
    std::shared_ptr<LinuxFileReplacement> engine()
    {
        return test::connectSafeTransfer(*sshd_, service_);
    }

    QString localFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = local_.filePath(name);
        QFile file(path);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. The bytes are on
        // disk when the QFile leaves its scope at the return.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    // Good for both ways to the file: as the path sent to the server and as a path on this
    // machine.
    QString remote(const QString& name) const { return folder_ + QLatin1Char('/') + name; }

    std::unique_ptr<SshdFixture> sshd_;
    HostKeyPinLookup pins_;
    QString folder_;
    QTemporaryDir local_;
    QTemporaryDir runtime_;
    std::shared_ptr<LinuxFileService> service_;
};

// The returned source keeps a reference, so the array must outlive it and must not be a temporary.
// It has no position of its own, and the ranges may be asked for in any order. An offset equal to
// the size gives 0 bytes; a larger one is not allowed.
LinuxSFTPChannel::Source sourceOf(const QByteArray& bytes)
{
    return [&bytes](char* into, qsizetype room, std::uint64_t offset) {
        const qsizetype count = std::min(room, bytes.size() - qsizetype(offset));
        std::memcpy(into, bytes.constData() + offset, std::size_t(count));
        return count;
    };
}

TEST_F(LanesOverSshd, EveryRangeArrivesAndReadsComeBackInFileOrder)
{
    const std::unique_ptr<SSHClientConnection> ssh = connection();
    // Three SFTP channels inside one SSH session, each with file handles of its own.
    LinuxSFTPChannel first(ssh->rawSession());
    LinuxSFTPChannel second(ssh->rawSession());
    LinuxSFTPChannel third(ssh->rawSession());
    // Not a whole number of blocks, and more blocks than fit in flight.
    const QByteArray bytes = randomBytes(qsizetype(LinuxSFTPChannel::blockSize) * 150 + 4321, 7);
    const QString path = remote(QStringLiteral("spread"));
    LinuxSFTPAttributes mode;
    mode.permissions = 0600;
    // The first channel creates the file, and it has to do so before the others open it, as they
    // ask for writing without creating. With the exclusive flag the open fails if the file is
    // there already.
    const LinuxSFTPFile created = first.open(
        path, LinuxSFTPOpenFlag::write | LinuxSFTPOpenFlag::create | LinuxSFTPOpenFlag::exclusive, mode);
    const std::vector<LinuxSFTPLane> writers{{&first, created},
                                             {&second, second.open(path, LinuxSFTPOpenFlag::write)},
                                             {&third, third.open(path, LinuxSFTPOpenFlag::write)}};
    EXPECT_EQ(LinuxSFTPChannel::write(writers, 0, sourceOf(bytes)), std::uint64_t(bytes.size()));
    for (const LinuxSFTPLane& lane : writers)
        lane.channel->close(lane.file);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both arrays of several megabytes
    // on a mismatch.
    EXPECT_TRUE(contentOf(path) == bytes);

    // Two lanes read what three have written: how the blocks were shared out while writing leaves
    // no trace in the file.
    const std::vector<LinuxSFTPLane> readers{{&first, first.open(path, LinuxSFTPOpenFlag::read)},
                                             {&third, third.open(path, LinuxSFTPOpenFlag::read)}};
    // The sink appends in the order in which it is called and gets no offset. Equal bytes at the
    // end therefore prove that the pieces were handed over in file order, although two channels
    // fetched them.
    QByteArray read;
    // Asking past the end stops at the end of the file.
    EXPECT_EQ(LinuxSFTPChannel::read(readers, 0, std::uint64_t(bytes.size()) * 2,
                                     [&read](const char* data, qsizetype count) { read.append(data, count); }),
              std::uint64_t(bytes.size()));
    EXPECT_TRUE(read == bytes);
    for (const LinuxSFTPLane& lane : readers)
        lane.channel->close(lane.file);
}

// Handles opened one after another by a path are of one file only while
// nothing replaced it between the opens; reading (which moves the access
// time) and growth do not part them.
TEST_F(LanesOverSshd, HandlesOfAPathAgreeOnTheFileUnlessItWasReplacedBetweenTheOpens)
{
    const std::unique_ptr<SSHClientConnection> ssh = connection();
    LinuxSFTPChannel first(ssh->rawSession());
    LinuxSFTPChannel second(ssh->rawSession());
    const QString path = remote(QStringLiteral("version"));
    // Writes directly on the disk and past the channels, as another program on the server would.
    // An ASSERT in here leaves only the lambda, not the test.
    const auto write = [](const QString& where, const QByteArray& bytes, QIODevice::OpenMode mode) {
        QFile file(where);
        ASSERT_TRUE(file.open(mode));
        file.write(bytes);
    };
    write(path, randomBytes(1024 * 1024, 61), QIODevice::WriteOnly);
    // Stays open through the replacement below. An open handle goes on referring to the old file
    // even when the path names another one.
    const LinuxSFTPLane before{&first, first.open(path, LinuxSFTPOpenFlag::read)};
    (void)first.read(before.file, 0, 4096);
    const LinuxSFTPLane same{&second, second.open(path, LinuxSFTPOpenFlag::read)};
    // The result holds the attributes the handles agree on and is empty when they differ.
    const std::optional<LinuxSFTPAttributes> agreed = LinuxSFTPChannel::sameVersion({before, same});
    ASSERT_TRUE(agreed.has_value());
    EXPECT_EQ(agreed->size, std::optional<std::uint64_t>(1024 * 1024));

    // Replaced by a file of the same size, owner and mode, written an hour
    // earlier by its times.
    const QString other = remote(QStringLiteral("version.new"));
    write(other, randomBytes(1024 * 1024, 62), QIODevice::WriteOnly);
    // Size, owner and mode are alike, and SFTP version 3 attributes carry no inode number and
    // times in whole seconds. Two files written within the same second could not be told apart, so
    // the time is moved clearly away.
    ASSERT_EQ(QProcess::execute(QStringLiteral("touch"), {QStringLiteral("-m"), QStringLiteral("-d"),
                                                          QStringLiteral("1 hour ago"), other}),
              0);
    ASSERT_TRUE(QFile::setPermissions(other, QFileInfo(path).permissions()));
    // The system's rename, since QFile::rename refuses a target that exists. It switches the path
    // to the new file in one step.
    ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
    const LinuxSFTPLane replaced{&second, second.open(path, LinuxSFTPOpenFlag::read)};
    EXPECT_FALSE(LinuxSFTPChannel::sameVersion({before, replaced}).has_value());

    // Handles of one file still agree once it grew: they report its
    // attributes as they are now.
    const LinuxSFTPLane shorter{&first, first.open(path, LinuxSFTPOpenFlag::read)};
    write(path, QByteArray("appended"), QIODevice::WriteOnly | QIODevice::Append);
    const LinuxSFTPLane longer{&second, second.open(path, LinuxSFTPOpenFlag::read)};
    const std::optional<LinuxSFTPAttributes> grown = LinuxSFTPChannel::sameVersion({shorter, longer});
    ASSERT_TRUE(grown.has_value());
    // 1048576 bytes plus the 8 letters of "appended" make 1048584. The handle opened before the
    // growth reports this size too, as both describe the one file.
    EXPECT_EQ(grown->size, std::optional<std::uint64_t>(1024 * 1024 + 8));
    for (const LinuxSFTPLane& lane : {before, same, replaced, shorter, longer})
        lane.channel->close(lane.file);
}

TEST_F(LanesOverSshd, AReadOfManyPacketsWidensTheServersWindowOnlyNowAndThen)
{
    const std::unique_ptr<SSHClientConnection> ssh = connection();
    LinuxSFTPChannel channel(ssh->rawSession());
    const QByteArray bytes = randomBytes(24 * 1024 * 1024 + 777, 5);
    const QString path = remote(QStringLiteral("window"));
    {
        // The inner scope closes the file, and so flushes it, before the channel opens it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    const LinuxSFTPFile file = channel.open(path, LinuxSFTPOpenFlag::read);
    ssh_counter_struct sent{};
    // Counting starts after the open, so just the traffic of the read is measured. The second
    // argument counts what passes through the socket, encryption and packet overhead included.
    ssh_set_counters(ssh->rawSession(), &sent, nullptr);
    QByteArray read;
    EXPECT_EQ(channel.read(file, 0, std::uint64_t(bytes.size()),
                           [&read](const char* data, qsizetype count) { read.append(data, count); }),
              std::uint64_t(bytes.size()));
    // The session keeps the pointer to the counters. It is taken back before the local struct goes
    // away, as the connection lives longer, and before the close adds its own bytes.
    ssh_set_counters(ssh->rawSession(), nullptr, nullptr);
    EXPECT_TRUE(read == bytes);
    // What went out: the read requests (about 70 bytes each on the wire)
    // and a widening of the window (about 36) every couple of MiB. Widening
    // it after every packet received, as a read of the whole buffer each
    // time does, sent some 27 KB more.
    const std::uint64_t requests = std::uint64_t(bytes.size()) / channel.readLength() + 1;
    // An example with a read length of 262144: 25166601 bytes need 96 + 1 = 97 requests, so the
    // limit is 97 * 80 + 2000 = 9760 bytes. A dozen window messages of some 36 bytes fit in; the
    // 27 KB of one after every packet would not.
    EXPECT_LT(sent.out_bytes, requests * 80 + 2000) << sent.out_bytes << " bytes sent for " << requests << " reads";
    channel.close(file);
}

TEST_F(LanesOverSshd, AFailureOnOneChannelFailsTheWholeTransferAndLeavesTheChannelsUsable)
{
    const std::unique_ptr<SSHClientConnection> ssh = connection();
    LinuxSFTPChannel first(ssh->rawSession());
    LinuxSFTPChannel second(ssh->rawSession());
    const QByteArray bytes = randomBytes(qsizetype(LinuxSFTPChannel::blockSize) * 80, 11);
    const QString path = remote(QStringLiteral("refused"));
    LinuxSFTPAttributes mode;
    mode.permissions = 0600;

    struct Case {
        const char* name;
        // The second channel's file opened for reading only: its writes fail.
        bool secondReadOnly;
        // The local source fails at the first read from this block of
        // blockSize on (none: never); writes may carry several blocks.
        std::optional<int> failingBlock;
    };
    const Case cases[] = {
        {"the server refuses the writes of one channel", true, std::nullopt},
        {"the local file fails half-way", false, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The exclusive open below fails on a file left by the case before. In the first case
        // there is nothing to remove, which does no harm.
        QFile::remove(path);
        const LinuxSFTPFile created = first.open(
            path, LinuxSFTPOpenFlag::write | LinuxSFTPOpenFlag::create | LinuxSFTPOpenFlag::exclusive, mode);
        // In the first case the second handle is valid but opened for reading, so the server
        // accepts the open and then refuses each write on it.
        const std::vector<LinuxSFTPLane> lanes{
            {&first, created},
            {&second, second.open(path, c.secondReadOnly ? LinuxSFTPOpenFlag::read : LinuxSFTPOpenFlag::write)}};
        const LinuxSFTPChannel::Source plain = sourceOf(bytes);
        const LinuxSFTPChannel::Source source = [&](char* into, qsizetype room, std::uint64_t offset) {
            // With the failure at block 40 of 80, blocks before it have been sent, and some may
            // still be unanswered when the exception is thrown.
            if (c.failingBlock && offset >= std::uint64_t(*c.failingBlock) * LinuxSFTPChannel::blockSize)
                throw LinuxManagementError::sftpFailed(QStringLiteral("local read failed"));
            return plain(into, room, offset);
        };
        EXPECT_THROW(LinuxSFTPChannel::write(lanes, 0, source), LinuxManagementError);
        // A refused write is a proper answer from the server, and a failing source does not touch
        // the protocol. Neither may mark a channel as broken.
        EXPECT_FALSE(first.isBroken());
        EXPECT_FALSE(second.isBroken());
        // Every write in flight was answered: the channels take requests
        // again.
        for (const LinuxSFTPLane& lane : lanes)
            EXPECT_NO_THROW(lane.channel->close(lane.file));
        // Either the second channel's ranges or those from the failing block on are missing, so
        // the file cannot be equal to the source.
        EXPECT_FALSE(contentOf(path) == bytes);
    }
}

TEST_F(LanesOverSshd, WritesAreReadBackInFileOrderWhileLaterOnesAreInFlight)
{
    const std::unique_ptr<SSHClientConnection> ssh = connection();
    LinuxSFTPChannel first(ssh->rawSession());
    LinuxSFTPChannel second(ssh->rawSession());
    const QByteArray bytes = randomBytes(qsizetype(LinuxSFTPChannel::blockSize) * 120 + 99, 21);
    // Its own seed and half the length: the reading side reaches the end of this file while the
    // writing side still goes on.
    const QByteArray shorter = randomBytes(bytes.size() / 2, 22);
    const QByteArray sameSize = randomBytes(bytes.size(), 23);
    LinuxSFTPAttributes mode;
    mode.permissions = 0600;

    struct Case {
        const char* name;
        // What the reading side opens instead of the written file.
        std::optional<QByteArray> other;
        bool fails;
    };
    const Case cases[] = {
        {"the written file itself", std::nullopt, false},
        {"a shorter file: fewer bytes come back than were written", shorter, true},
        {"another file of the same size: its bytes come back, not the written ones", sameSize, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A number for each case gives a fresh path, which the exclusive creation needs.
        const QString path = remote(QStringLiteral("written-%1").arg(++round));
        QString readPath = path;
        if (c.other) {
            readPath = remote(QStringLiteral("other-%1").arg(round));
            const LinuxSFTPFile other = first.open(readPath, LinuxSFTPOpenFlag::write | LinuxSFTPOpenFlag::create, mode);
            first.write(other, 0, QByteArrayView(*c.other));
            first.close(other);
        }
        const LinuxSFTPFile created = first.open(
            path, LinuxSFTPOpenFlag::write | LinuxSFTPOpenFlag::create | LinuxSFTPOpenFlag::exclusive, mode);
        // The write handles and the read handles are open at the same time on the same two
        // channels, so answers to writes and to reads arrive mixed on each of them.
        const std::vector<LinuxSFTPLane> writers{{&first, created},
                                                 {&second, second.open(path, LinuxSFTPOpenFlag::write)}};
        const std::vector<LinuxSFTPLane> readers{{&first, first.open(readPath, LinuxSFTPOpenFlag::read)},
                                                 {&second, second.open(readPath, LinuxSFTPOpenFlag::read)}};
        QByteArray read;
        const LinuxSFTPChannel::Sink sink = [&read](const char* data, qsizetype count) { read.append(data, count); };
        if (c.fails) {
            EXPECT_THROW(LinuxSFTPChannel::writeAndReadBack(writers, readers, 0, sourceOf(bytes), sink), LinuxManagementError);
        } else {
            EXPECT_EQ(LinuxSFTPChannel::writeAndReadBack(writers, readers, 0, sourceOf(bytes), sink),
                      std::uint64_t(bytes.size()));
            // Other bytes of the right length are no error for writeAndReadBack: it passes on what
            // it read, and comparing is left to whoever owns the sink.
            EXPECT_TRUE(read == (c.other ? *c.other : bytes));
        }
        for (const std::vector<LinuxSFTPLane>* lanes : {&writers, &readers}) {
            for (const LinuxSFTPLane& lane : *lanes)
                EXPECT_NO_THROW(lane.channel->close(lane.file));
        }
        // Holds in the failing case as well: reading back too little throws, but the written file
        // is complete by then.
        EXPECT_TRUE(contentOf(path) == bytes);
    }
}

TEST_F(LanesOverSshd, WritesOnOneConnectionAreReadBackOnAnotherAsTheyAreAnswered)
{
    // One connection for each thread. A libssh session must not be used by two threads at once, so
    // the writer's channels lie on one and the reader's on the other.
    const std::unique_ptr<SSHClientConnection> writing = connection();
    const std::unique_ptr<SSHClientConnection> reading = connection();
    LinuxSFTPChannel writer(writing->rawSession());
    LinuxSFTPChannel otherWriter(writing->rawSession());
    LinuxSFTPChannel reader(reading->rawSession());
    LinuxSFTPChannel otherReader(reading->rawSession());
    // The file must be longer than the point where the writer waits in the third case, 20 + 2 *
    // requestsInFlight + 16 blocks. With more than 62 requests in flight that point would lie
    // beyond block 160, and the writer could be done before the reader fails.
    const QByteArray bytes = randomBytes(qsizetype(LinuxSFTPChannel::blockSize) * 160 + 123, 31);
    LinuxSFTPAttributes mode;
    mode.permissions = 0600;

    struct Case {
        const char* name;
        // The writer's local source fails from this block of blockSize on
        // (writes may carry several blocks).
        std::optional<int> failingSourceBlock;
        // The reading side's sink fails at this block.
        std::optional<int> failingSinkBlock;
    };
    const Case cases[] = {
        {"both sides run to the end", std::nullopt, std::nullopt},
        {"the writer fails: the reader stops and reports it", 60, std::nullopt},
        {"the reader fails: the writer stops and reports it", std::nullopt, 20},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = remote(QStringLiteral("alongside-%1").arg(++round));
        const LinuxSFTPFile created = writer.open(
            path, LinuxSFTPOpenFlag::write | LinuxSFTPOpenFlag::create | LinuxSFTPOpenFlag::exclusive, mode);
        const std::vector<LinuxSFTPLane> writers{{&writer, created},
                                                 {&otherWriter, otherWriter.open(path, LinuxSFTPOpenFlag::write)}};
        const std::vector<LinuxSFTPLane> readers{{&reader, reader.open(path, LinuxSFTPOpenFlag::read)},
                                                 {&otherReader, otherReader.open(path, LinuxSFTPOpenFlag::read)}};
        // The link between the two threads: write() reports its progress here and readBehind()
        // follows it, and a failure on one side reaches the other through it. Each case begins
        // with a new one.
        LinuxSFTPWriteFront front;
        const LinuxSFTPChannel::Source plain = sourceOf(bytes);
        // Converts before multiplying, so the product is computed in 64 bits.
        const auto block = [](int count) { return std::uint64_t(count) * LinuxSFTPChannel::blockSize; };
        // Runs on the writing side. The position it waits for in the third case is the largest
        // 64-bit number, which no write reaches, so the wait is one for the reader's failure and
        // is limited to five seconds.
        const LinuxSFTPChannel::Source source = [&](char* into, qsizetype room, std::uint64_t offset) {
            if (c.failingSourceBlock && offset >= block(*c.failingSourceBlock))
                throw LinuxManagementError::sftpFailed(QStringLiteral("local read failed"));
            // When the reader is to fail, the writer is still at work then:
            // well past the reader's failing block (and more than the
            // bytes in flight) it waits for the failure.
            if (c.failingSinkBlock && offset >= block(*c.failingSinkBlock + 2 * LinuxSFTPChannel::requestsInFlight + 16))
                front.waitBeyond(~std::uint64_t(0), std::chrono::seconds(5));
            return plain(into, room, offset);
        };
        QByteArray read;
        // Reads may ask for more than a block: the sink fails once it has
        // taken that many blocks' worth.
        const LinuxSFTPChannel::Sink sink = [&](const char* data, qsizetype count) {
            if (c.failingSinkBlock && read.size() >= qsizetype(*c.failingSinkBlock) * LinuxSFTPChannel::blockSize)
                throw LinuxManagementError::sftpFailed(QStringLiteral("digest refused"));
            read.append(data, count);
        };
        // The reading thread fills this, readFailure and read without a lock; the test looks at
        // them after the join.
        std::optional<std::uint64_t> readCount;
        QString readFailure;
        // An exception that leaves a thread's function ends the whole program, so the error is
        // caught inside and kept as text.
        std::thread readBack([&] {
            try {
                readCount = LinuxSFTPChannel::readBehind(readers, front, 0, sink);
            } catch (const LinuxManagementError& error) {
                readFailure = error.displayMessage();
            }
        });
        std::optional<std::uint64_t> written;
        QString writeFailure;
        // Caught here too, because leaving the scope with the thread still running and not joined
        // would also end the program.
        try {
            written = LinuxSFTPChannel::write(writers, 0, source, front);
        } catch (const LinuxManagementError& error) {
            writeFailure = error.displayMessage();
        }
        // The join comes before the results are compared and before the handles are closed, as the
        // reader uses both until it returns.
        readBack.join();
        if (!c.failingSourceBlock && !c.failingSinkBlock) {
            EXPECT_EQ(written, std::uint64_t(bytes.size()));
            EXPECT_EQ(readCount, std::uint64_t(bytes.size()));
            EXPECT_TRUE(read == bytes);
        } else {
            // One failure, reported by both sides; the other side stopped
            // short of the end.
            const QString expected = c.failingSourceBlock ? QStringLiteral("local read failed")
                                                          : QStringLiteral("digest refused");
            // The side that did not fail itself has to name the cause given by the other, not just
            // some general abort.
            EXPECT_TRUE(writeFailure.contains(expected)) << writeFailure.toStdString();
            EXPECT_TRUE(readFailure.contains(expected)) << readFailure.toStdString();
            // The writer stopped at its own failure or at the reader's, so the file ends before
            // the last block.
            EXPECT_LT(contentOf(path).size(), bytes.size());
        }
        // Everything in flight was answered on both connections.
        for (const std::vector<LinuxSFTPLane>* lanes : {&writers, &readers}) {
            for (const LinuxSFTPLane& lane : *lanes)
                EXPECT_NO_THROW(lane.channel->close(lane.file));
        }
    }
}

TEST_F(LanesOverSshd, AFileReadInStripesOverTwoConnectionsComesBackWholeAndInOrder)
{
    const std::unique_ptr<SSHClientConnection> one = connection();
    const std::unique_ptr<SSHClientConnection> two = connection();
    // One half of the stripes is read by a single channel on the first connection, the other half
    // by two channels on the second.
    LinuxSFTPChannel first(one->rawSession());
    LinuxSFTPChannel second(two->rawSession());
    LinuxSFTPChannel third(two->rawSession());
    const QByteArray bytes = randomBytes(qsizetype(LinuxSFTPChannel::blockSize) * 100 + 4567, 51);
    const QString path = remote(QStringLiteral("striped"));
    {
        LinuxSFTPAttributes mode;
        mode.permissions = 0600;
        const LinuxSFTPFile created = first.open(path, LinuxSFTPOpenFlag::write | LinuxSFTPOpenFlag::create, mode);
        first.write(created, 0, QByteArrayView(bytes));
        first.close(created);
    }
    // The server tells its read limit, and the stripes' reads ask for as
    // much: no answer comes short where the file goes on.
    EXPECT_GT(first.readLength(), LinuxSFTPChannel::blockSize);
    // The server's announced limit may be higher than what the client is willing to ask for at
    // once; the read length stays within that bound.
    EXPECT_LE(first.readLength(), LinuxSFTPChannel::largeReadSize);
    // One and a half blocks, so every other stripe border falls into the middle of a block.
    const std::uint64_t narrow = 3 * LinuxSFTPChannel::blockSize / 2;
    // Two full reads and 3000 bytes more: a stripe cannot be covered by full reads alone and ends
    // with a short one.
    const std::uint64_t wide = 2 * std::uint64_t(first.readLength()) + 3000;

    struct Case {
        const char* name;
        std::uint64_t stripe;
        // How much the reads ask for.
        std::uint64_t length;
        // The sink fails at this block.
        std::optional<int> failingBlock;
        // What the sink must have taken (without a failure).
        qsizetype taken;
    };
    // In the cases past the end, twice the file's length is asked for and the sink must still get
    // exactly the file. The 0 in the last case is not looked at, since that case fails.
    const Case cases[] = {
        {"the whole file", narrow, std::uint64_t(bytes.size()), std::nullopt, bytes.size()},
        {"stripes of several large reads", wide, std::uint64_t(bytes.size()), std::nullopt, bytes.size()},
        {"past the end: the file ends where the server says", narrow, std::uint64_t(bytes.size()) * 2, std::nullopt,
         bytes.size()},
        {"past the end in large reads", wide, std::uint64_t(bytes.size()) * 2, std::nullopt, bytes.size()},
        {"the sink fails: both halves stop with its failure", narrow, std::uint64_t(bytes.size()), 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<LinuxSFTPLane> mine{{&first, first.open(path, LinuxSFTPOpenFlag::read)}};
        const std::vector<LinuxSFTPLane> theirs{{&second, second.open(path, LinuxSFTPOpenFlag::read)},
                                                {&third, third.open(path, LinuxSFTPOpenFlag::read)}};
        QByteArray read;
        int blocks = 0;
        // A window of a few stripes: the half that runs ahead waits.
        LinuxSFTPInOrder merged(
            0,
            [&](const char* data, qsizetype count) {
                // The count goes up only in the failing case, because the left side of the
                // condition is tested first. It counts calls of the sink: the 31st call throws,
                // with 30 pieces taken before it.
                if (c.failingBlock && blocks++ == *c.failingBlock)
                    throw LinuxManagementError::sftpFailed(QStringLiteral("digest refused"));
                read.append(data, count);
            },
            4 * c.stripe);
        QString otherFailure;
        // This thread reads part 1 of 2 on its own connection while the test's thread reads part
        // 0. Both deliver into merged, which brings the stripes into file order for the sink.
        std::thread other([&] {
            try {
                LinuxSFTPChannel::readStripes(theirs, 0, c.length, c.stripe, 1, 2, merged);
            } catch (const LinuxManagementError& error) {
                otherFailure = error.displayMessage();
            }
        });
        QString ownFailure;
        try {
            LinuxSFTPChannel::readStripes(mine, 0, c.length, c.stripe, 0, 2, merged);
        } catch (const LinuxManagementError& error) {
            ownFailure = error.displayMessage();
        }
        // Has to come before otherFailure is read and before the second connection's handles are
        // closed.
        other.join();
        if (c.failingBlock) {
            // The sink throws in one of the threads, yet both halves must end with that same
            // message; a half that went on waiting for room in the window would hang the join.
            EXPECT_TRUE(ownFailure.contains(QStringLiteral("digest refused"))) << ownFailure.toStdString();
            EXPECT_TRUE(otherFailure.contains(QStringLiteral("digest refused"))) << otherFailure.toStdString();
            EXPECT_LT(merged.taken(), std::uint64_t(bytes.size()));
        } else {
            EXPECT_TRUE(ownFailure.isEmpty()) << ownFailure.toStdString();
            EXPECT_TRUE(otherFailure.isEmpty()) << otherFailure.toStdString();
            EXPECT_EQ(merged.taken(), std::uint64_t(c.taken));
            EXPECT_TRUE(read == bytes.left(c.taken));
        }
        for (const std::vector<LinuxSFTPLane>* lanes : {&mine, &theirs}) {
            for (const LinuxSFTPLane& lane : *lanes)
                EXPECT_NO_THROW(lane.channel->close(lane.file));
        }
    }
}

// The processes of the sshd that serve the login user's authenticated
// connections ("sshd: user@notty"), oldest first.
std::vector<int> connectionProcesses(const QString& username)
{
    // Start time first and PID second, so that sorting the pairs orders by age, with the PID
    // deciding between equal times. The tests rely on this: front() is the session's own
    // connection and back() the one opened later.
    std::vector<std::pair<qint64, int>> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isNumber = false;
        const int pid = entry.toInt(&isNumber);
        // Directories such as /proc/sys are no processes; their names do not convert to a number.
        if (!isNumber)
            continue;
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process may end between the listing and these opens. It is left out then, without an
        // error.
        if (!command.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        if (!command.readAll().startsWith(QStringLiteral("sshd: %1@notty").arg(username).toUtf8()))
            continue;
        const QByteArray line = stat.readAll();
        // The name in parentheses may itself hold blanks or brackets, so the line is cut after its
        // last ")" and the blank behind it. In "1234 (sshd) S 1 ..." the first field left is "S",
        // the third of the line, so index 19 is the 22nd: the start time in clock ticks since
        // boot.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 19)
            found.emplace_back(fields[19].toLongLong(), pid);
    }
    std::sort(found.begin(), found.end());
    std::vector<int> pids;
    for (const auto& [started, pid] : found)
        pids.push_back(pid);
    return pids;
}

TEST_F(LanesOverSshd, ALargeUploadIsReadBackOverASecondConnectionWhoseLossFailsItWhole)
{
    const std::shared_ptr<LinuxFileReplacement> replacement = engine();
    const QByteArray first = randomBytes(12 * 1024 * 1024, 41);
    waitFor(replacement->uploadNew(localFile(QStringLiteral("first"), first), remote(QStringLiteral("first.bin"))));
    EXPECT_TRUE(contentOf(remote(QStringLiteral("first.bin"))) == first);
    // The session's connection and the one that read the upload back.
    const std::vector<int> serving = connectionProcesses(sshd_->username());
    // Both connections stay open after the upload. The kill below takes the last one, so there
    // must be exactly these two.
    ASSERT_EQ(serving.size(), 2u);

    // The second connection's server process ends while a larger upload is
    // half-way: the upload fails as a whole, and the target never appears.
    const QByteArray second = randomBytes(128 * 1024 * 1024, 42);
    const QString target = remote(QStringLiteral("second.bin"));
    std::atomic<bool> stop{false};
    std::atomic<bool> killed{false};
    // Watches the server's folder for the staging file, whose name begins with a dot and is listed
    // only with QDir::Hidden. Once more than 4 MiB have arrived, the transfer is surely under way
    // and far from its 128 MiB.
    std::thread killer([&] {
        while (!stop && !killed) {
            for (const QFileInfo& staging : QDir(folder_).entryInfoList({QStringLiteral(".tarnwick-upload-*.tmp")},
                                                                        QDir::Files | QDir::Hidden)) {
                if (staging.size() > 4 * 1024 * 1024) {
                    ::kill(serving.back(), SIGKILL);
                    killed = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const QString local = localFile(QStringLiteral("second"), second);
    // EXPECT_THROW takes the exception in, so the test goes on to stop and join the killer.
    EXPECT_THROW(waitFor(replacement->uploadNew(local, target)), LinuxManagementError);
    stop = true;
    killer.join();
    // Without this, an upload that failed for quite another reason would pass as the expected one.
    ASSERT_TRUE(killed);
    EXPECT_FALSE(QFile::exists(target));
    const QStringList left = QDir(folder_).entryList(QDir::Files | QDir::Hidden);
    // A staging file may stay behind, since the upload broke off, but nothing else may have
    // appeared beside the first file.
    for (const QString& name : left)
        EXPECT_TRUE(name == QStringLiteral("first.bin") || name.startsWith(QStringLiteral(".tarnwick-upload-")))
            << name.toStdString();

    // The session goes on, and the next large upload opens another second
    // connection.
    waitFor(replacement->uploadNew(local, target));
    EXPECT_TRUE(contentOf(target) == second);
    const std::vector<int> now = connectionProcesses(sshd_->username());
    ASSERT_EQ(now.size(), 2u);
    // The same process at the front shows that the session's connection outlived the loss; a
    // different one at the back shows that the second connection was opened anew.
    EXPECT_EQ(now.front(), serving.front());
    EXPECT_NE(now.back(), serving.back());
}

TEST_F(LanesOverSshd, ALargeDownloadIsReadOverBothConnectionsAndTheLossOfEitherFailsItWhole)
{
    // The returned replacement is not needed here; the call is made for the session it leaves in
    // service_.
    engine();
    // Not a whole number of stripes.
    const QByteArray first = randomBytes(24 * 1024 * 1024 + 4321, 51);
    {
        QFile file(remote(QStringLiteral("first.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(first);
    }
    const QString target = local_.filePath(QStringLiteral("first.bin"));
    // The steps in order, with whether the destination was there yet.
    QStringList steps;
    service_->observeDownloadSteps([&](const char* step) {
        // Adds "=named" to a step when the destination exists under its final name at that moment.
        steps << QString::fromLatin1(step) + (QFile::exists(target) ? QStringLiteral("=named") : QString());
    });
    waitFor(service_->download(remote(QStringLiteral("first.bin")), target));
    // The observer refers to locals of this test and would also record the downloads below, so it
    // is removed once its download is done.
    service_->observeDownloadSteps({});
    // The destination is not there through size, open, transfer and catch-up, and has its name at
    // the last flush. An unfinished file is thus not seen under the final name.
    EXPECT_EQ(steps, (QStringList{QStringLiteral("size"), QStringLiteral("open"), QStringLiteral("transfer"),
                                  QStringLiteral("disk catch-up"), QStringLiteral("disk flush=named")}));
    EXPECT_TRUE(contentOf(target) == first);
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));
    // The session's connection and the second one that read half the file.
    const std::vector<int> serving = connectionProcesses(sshd_->username());
    ASSERT_EQ(serving.size(), 2u);

    const QByteArray second = randomBytes(128 * 1024 * 1024, 52);
    {
        QFile file(remote(QStringLiteral("second.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(second);
    }
    struct Case {
        const char* name;
        // Which connection's server process ends half-way.
        bool companion;
    };
    const Case cases[] = {{"the second connection ends", true}, {"the session's own connection ends", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // After the first case the session may still be usable, as it lost just its companion; a
        // new one is connected only when needed.
        if (!service_->isUsable())
            engine();
        // Looked up again in each case, because the kill of the case before has made the earlier
        // list stale.
        const std::vector<int> now = connectionProcesses(sshd_->username());
        const QString kept = local_.filePath(QStringLiteral("kept"));
        {
            // The destination exists beforehand with other content, so the test can see whether a
            // failed download touches it.
            QFile file(kept);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("the user's file");
        }
        std::atomic<bool> stop{false};
        std::atomic<bool> killed{false};
        std::thread killer([&] {
            while (!stop && !killed) {
                // The QFileInfo is made anew in each round, so the size is not a cached one, and a
                // file that does not exist yet counts as 0. Above 4 MiB of 128 the download is in
                // full swing.
                if (QFileInfo(kept + QStringLiteral(".part")).size() > 4 * 1024 * 1024 && !now.empty()) {
                    ::kill(c.companion ? now.back() : now.front(), SIGKILL);
                    killed = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        EXPECT_THROW(waitFor(service_->download(remote(QStringLiteral("second.bin")), kept)), LinuxManagementError);
        stop = true;
        killer.join();
        ASSERT_TRUE(killed);
        // The old file is unchanged and the partial one beside it is gone, whichever connection
        // was lost.
        EXPECT_EQ(contentOf(kept), "the user's file");
        EXPECT_FALSE(QFile::exists(kept + QStringLiteral(".part")));
    }

    // A new session downloads it whole again, over two connections.
    engine();
    const QString again = local_.filePath(QStringLiteral("second.bin"));
    waitFor(service_->download(remote(QStringLiteral("second.bin")), again));
    EXPECT_TRUE(contentOf(again) == second);
    EXPECT_EQ(connectionProcesses(sshd_->username()).size(), 2u);
}

TEST_F(LanesOverSshd, LargeFilesAreUploadedAndReplacedWholeThroughTheVerifiedPath)
{
    const std::shared_ptr<LinuxFileReplacement> replacement = engine();
    // Above the size from which transfers spread over several channels.
    const QByteArray first = randomBytes(12 * 1024 * 1024 + 777, 3);
    const QString target = remote(QStringLiteral("large.bin"));
    waitFor(replacement->uploadNew(localFile(QStringLiteral("first"), first), target));
    EXPECT_TRUE(contentOf(target) == first);

    // Shorter than the first file, so a tail of old bytes left in place would show in the
    // comparison.
    const QByteArray second = randomBytes(9 * 1024 * 1024 + 5, 4);
    const LinuxFileUploadPreview preview =
        waitFor(replacement->preparePreview(localFile(QStringLiteral("second"), second), target));
    // The preview found a file at the target and recorded it. Its size there is that of the first
    // upload, 12583689 bytes.
    ASSERT_TRUE(preview.original);
    EXPECT_EQ(preview.original->metadata.size, std::uint64_t(first.size()));
    const LinuxFileWriteReceipt receipt = waitFor(replacement->applyPreview(preview));
    // applyPreview reports how it ended in the receipt. The state is asserted first, and the
    // detail is printed if it is another one.
    ASSERT_EQ(receipt.state, LinuxFileWriteReceipt::State::saved) << receipt.detail.toStdString();
    EXPECT_TRUE(contentOf(target) == second);
    // The replaced content is kept in a file of its own, whose path the receipt names.
    ASSERT_TRUE(receipt.backupPath);
    EXPECT_TRUE(contentOf(*receipt.backupPath) == first);
}

TEST_F(LanesOverSshd, ALargeReadOnlyFileIsReplacedWhole)
{
    // The staging copy takes the target's mode (no writing) on its open
    // handle, so no other channel can open it for writing by its path: the
    // handle's own channel writes it all, and the replacement is whole.
    const std::shared_ptr<LinuxFileReplacement> replacement = engine();
    const QByteArray first = randomBytes(10 * 1024 * 1024 + 3, 21);
    const QString target = remote(QStringLiteral("read-only.bin"));
    waitFor(replacement->uploadNew(localFile(QStringLiteral("first"), first), target));
    // Done directly on the disk by root: the target may now be read by owner, group and others and
    // written by none of them.
    ASSERT_TRUE(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));

    const QByteArray second = randomBytes(11 * 1024 * 1024 + 9, 22);
    const LinuxFileUploadPreview preview =
        waitFor(replacement->preparePreview(localFile(QStringLiteral("second"), second), target));
    const LinuxFileWriteReceipt receipt = waitFor(replacement->applyPreview(preview));
    ASSERT_EQ(receipt.state, LinuxFileWriteReceipt::State::saved) << receipt.detail.toStdString();
    EXPECT_TRUE(contentOf(target) == second);
    const QFileDevice::Permissions ownerGroupOther = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                     | QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                     | QFileDevice::ReadOther | QFileDevice::WriteOther;
    // QFileInfo also reports what the current user may do, and that user is root here. The mask
    // leaves these flags out but keeps the write flags, so a write permission added by the
    // replacement would be noticed.
    EXPECT_EQ(QFileInfo(target).permissions() & ownerGroupOther,
              QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

TEST_F(LanesOverSshd, ALargeUploadWhoseBytesComeBackOtherThanPreviewedIsRefused)
{
    const std::shared_ptr<LinuxFileReplacement> replacement = engine();
    const QByteArray before = randomBytes(64, 5);
    const QString target = remote(QStringLiteral("kept.bin"));
    waitFor(replacement->uploadNew(localFile(QStringLiteral("before"), before), target));

    const QByteArray candidate = randomBytes(10 * 1024 * 1024, 6);
    const LinuxFileUploadPreview preview =
        waitFor(replacement->preparePreview(localFile(QStringLiteral("candidate"), candidate), target));
    // The private copy that is sent changes after the preview (one byte
    // half-way); the chosen file stays as previewed.
    const QStringList frozen = QDir(runtime_.path())
                                   .entryList({QStringLiteral("tarnwick-file-preview-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    // Exactly one preview exists, which makes first() below valid and sure to be the one just
    // prepared.
    ASSERT_EQ(frozen.size(), 1);
    QFile copy(runtime_.filePath(frozen.first() + QStringLiteral("/candidate")));
    // ReadWrite does not cut the file, so its length stays the same and the change is one of
    // content alone.
    ASSERT_TRUE(copy.open(QIODevice::ReadWrite));
    ASSERT_TRUE(copy.seek(candidate.size() / 2));
    // Inverting all bits gives a different value for every byte, for example 0xa5 for 0x5a; a
    // fixed value could happen to be the one already there.
    copy.write(QByteArray(1, char(~candidate.at(candidate.size() / 2))));
    // Closing writes the changed byte out before applyPreview reads the copy.
    copy.close();

    const LinuxFileWriteReceipt receipt = waitFor(replacement->applyPreview(preview));
    EXPECT_EQ(receipt.state, LinuxFileWriteReceipt::State::notApplied) << receipt.detail.toStdString();
    EXPECT_TRUE(receipt.detail.endsWith(LinuxFileWriteError::localChanged().userMessage()))
        << receipt.detail.toStdString();
    // The target still has its 64 old bytes: the mismatch was found before anything was put in its
    // place.
    EXPECT_TRUE(contentOf(target) == before);
    ASSERT_TRUE(receipt.stagingPath);
    // The staging file has the full 10 MiB, so the refusal came after the whole transfer and not
    // from a broken one. It stays on the server, and the receipt tells where.
    EXPECT_EQ(contentOf(*receipt.stagingPath).size(), candidate.size());
}

} // namespace
} // namespace tw::test
