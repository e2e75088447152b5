/*
 * Checks a store that keeps metric samples per server and connection fingerprint, in memory and in
 * one JSON file. Samples go in through append, are pruned by age and count, and reach the file at
 * once, after an interval or on flush; the tests then read them back through a store or by parsing
 * the file. A shared fixture supplies a temporary folder, a clock that tests can move and timers
 * that run when a test fires them. A file that a store is meant to find has to be written before
 * that store is opened, because reading starts with its construction.
 */
#include "linux/LinuxMonitoringHistoryStore.h"

#include "foundation/AppLanguage.h"
#include "foundation/AppPaths.h"
#include "foundation/Uuid.h"
#include "support/ManualTimers.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace tw {
namespace {

using Store = LinuxMonitoringHistoryStore;
using Policy = LinuxMonitoringHistoryPolicy;

// Sample times are offsets from this moment and the fixture's clock starts here, so a negative
// offset lies in the past and a positive one ahead of now.
const double kStart = 1765843200; // 2025-12-16T00:00:00Z
// Fingerprints have the shape of a SHA-256 in hex, 64 digits. The a's sort before the b's, and
// server 1 before server 2; the checks on bucket order rely on both.
const QString kFingerprintA = QString(64, u'a');
const QString kFingerprintB = QString(64, u'b');
const QUuid kServer1 = *parseUuid(u"11111111-1111-1111-1111-111111111111");
const QUuid kServer2 = *parseUuid(u"22222222-2222-2222-2222-222222222222");

using test::ManualTimers;

// The default id is made anew on each call, so two calls never describe the same sample. To test a
// repeated id, copy a sample or pass the id. Disk 1 and download 0 sit on the edge of what the
// store accepts.
LinuxMetricSample sampleAt(double seconds, const QString& fingerprint = kFingerprintA, QUuid id = makeUuid())
{
    LinuxMetricSample sample;
    sample.id = id;
    sample.date = Date::fromUnixSeconds(kStart + seconds);
    sample.cpu = 0.5;
    sample.memory = 0.25;
    sample.disk = 1;
    sample.download = 0;
    sample.upload = 1e12;
    sample.connectionFingerprint = fingerprint;
    return sample;
}

// A history document with one bucket per (server, fingerprint, samples).
struct BucketText {
    QUuid server;
    QString fingerprint;
    QList<LinuxMetricSample> samples;
};

// Nothing is validated here: a bucket may disagree with its samples, appear twice or be empty,
// which is how the loading tests get their malformed documents.
QByteArray documentText(const std::vector<BucketText>& buckets, int version = 1)
{
    Json list = Json::array();
    for (const BucketText& bucket : buckets) {
        Json samples = Json::array();
        for (const LinuxMetricSample& sample : bucket.samples)
            samples.push_back(json::encode(sample));
        list.push_back(Json{{"serverID", uuidText(bucket.server).toStdString()},
                            {"fingerprint", bucket.fingerprint.toStdString()},
                            {"samples", samples}});
    }
    return json::serialize(Json{{"schemaVersion", version}, {"buckets", list}});
}

// The members have to stay public: case tables call them through a HistoryStoreTest&, and the
// class that TEST_F derives could not reach protected members that way.
class HistoryStoreTest : public ::testing::Test {
public:
    // Neither of the two levels below the temporary directory exists at first, so a test can see
    // whether and with which mode the store creates them.
    QString folder() const { return dir.path() + QStringLiteral("/Tarnwick/monitoring"); }
    QString path() const { return folder() + QStringLiteral("/linux-history-v1.json"); }

    // The clock callback reads `now` at each call, so assigning to it moves the time of a store
    // that is already open. The store refers to the fixture's clock and timers and must not
    // outlive the fixture.
    std::unique_ptr<Store> open(Policy policy = {})
    {
        return std::make_unique<Store>(path(), policy, [this] { return now; }, timers.scheduler());
    }
    // An ASSERT cannot be used in a function that returns a value, so after a timeout the test is
    // marked failed but goes on with a store that is not loaded.
    std::unique_ptr<Store> openLoaded(Policy policy = {})
    {
        auto store = open(policy);
        EXPECT_TRUE(test::waitUntil([&] { return store->isLoaded(); }));
        return store;
    }
    // Fits a save that is already on its way. One that waits for the interval stays pending until
    // the test calls timers.fire() or flush(), and this would time out.
    void waitForSaves(const Store& store)
    {
        EXPECT_TRUE(test::waitUntil([&] { return !store.hasPendingSave(); }));
    }

    // A failing ASSERT leaves this helper but not the calling test.
    void writeFile(const QByteArray& bytes)
    {
        QDir().mkpath(folder());
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    // Gives empty bytes for a missing file and for a directory, and reads through a symbolic link.
    // Comparing bytes alone therefore says little in those cases; inode() covers them.
    QByteArray fileBytes() const
    {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    Json storedDocument() const { return json::parse(fileBytes()); }
    // Samples per bucket key in the file.
    std::map<std::string, size_t> storedCounts() const
    {
        // A bucket without samples still gets an entry, with count 0, so comparing the whole map
        // also shows that no empty bucket was left in the file.
        std::map<std::string, size_t> counts;
        const Json document = storedDocument();
        for (const Json& bucket : document["buckets"])
            counts[bucket["serverID"].get<std::string>() + ":" + bucket["fingerprint"].get<std::string>()] =
                bucket["samples"].size();
        return counts;
    }
    static std::string key(const QUuid& server, const QString& fingerprint)
    {
        return QString(uuidText(server) + u':' + fingerprint).toStdString();
    }
    // Tells whether the file was replaced: a save puts a new file in place, which changes the
    // number even if the content is equal. lstat looks at a link itself, not its target. 0 means
    // there is nothing at the path.
    static ino_t inode(const QString& file)
    {
        struct stat info {};
        return ::lstat(QFile::encodeName(file).constData(), &info) == 0 ? info.st_ino : 0;
    }
    // Masks off the file type but keeps the setuid, setgid and sticky bits, so a match with 0700
    // also rules those out.
    static mode_t mode(const QString& file)
    {
        struct stat info {};
        return ::lstat(QFile::encodeName(file).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    // Stores made in a test body are destroyed before these members, so a last write in a store's
    // destructor still finds the folder, the clock and the timers.
    QTemporaryDir dir;
    Date now = Date::fromUnixSeconds(kStart);
    ManualTimers timers;
};

TEST(LinuxMonitoringFingerprint, HashesTheLengthPrefixedParts)
{
    const auto digestOf = [](const char* joined) {
        return QString::fromLatin1(QCryptographicHash::hash(joined, QCryptographicHash::Sha256).toHex());
    };
    // Each part is written as its length, a colon and its text: 6:ssh-v1, 6:node-7, 2:22, 5:admin,
    // and 0: for the missing key. The host is lowered before hashing.
    EXPECT_EQ(Store::fingerprint(QStringLiteral("Node-7"), 22, QStringLiteral("admin"), std::nullopt),
              digestOf("6:ssh-v16:node-72:225:admin0:"));
    // Lengths count UTF-8 bytes: the two characters of the user name take 6. The expected literal
    // is split before 16: because a hex escape would otherwise swallow the digits after it.
    EXPECT_EQ(Store::fingerprint(QStringLiteral("h"), 2222, QStringLiteral("运维"), QStringLiteral("ssh-ed25519 AAAA")),
              digestOf("6:ssh-v11:h4:22226:\xe8\xbf\x90\xe7\xbb\xb4" "16:ssh-ed25519 AAAA"));

    struct Case {
        const char* name;
        QString host;
        int port;
        QString user;
        std::optional<QString> key;
        bool sameAsBase;
    };
    const QString host = QStringLiteral("node-7");
    const QString user = QStringLiteral("admin");
    // For the moved character, the user and key parts become 4:admi1:n against 5:admin0: in the
    // base. Without lengths both would read "admin" and two different connections would share one
    // history.
    const Case cases[] = {
        {"host letter case", QStringLiteral("NODE-7"), 22, user, std::nullopt, true},
        {"an empty key is no key", host, 22, user, QString(), true},
        {"user letter case", host, 22, QStringLiteral("Admin"), std::nullopt, false},
        {"port", host, 2222, user, std::nullopt, false},
        {"a key", host, 22, user, QStringLiteral("ssh-ed25519 AAAA"), false},
        // The length prefixes keep parts from running into each other.
        {"a character moved between user and key", host, 22, QStringLiteral("admi"), QStringLiteral("n"), false},
    };
    const QString base = Store::fingerprint(host, 22, user, std::nullopt);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(base).hasMatch()) << base.toStdString();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Store::fingerprint(c.host, c.port, c.user, c.key) == base, c.sameAsBase);
    }
}

TEST(LinuxMonitoringFixtureRun, ComesFromTheBaselineVariableOnly)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> variables;
        bool fixture;
    };
    // The value has to be exactly "1"; other texts, even "true", leave the run an ordinary one.
    const Case cases[] = {
        {"nothing set", {}, false},
        {"baseline 1", {{"TARNWICK_RC_BASELINE", "1"}}, true},
        {"baseline true", {{"TARNWICK_RC_BASELINE", "true"}}, false},
        {"baseline empty", {{"TARNWICK_RC_BASELINE", ""}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A default-constructed environment is empty, so variables set on the machine that runs
        // the tests have no influence.
        QProcessEnvironment environment;
        for (const auto& [name, value] : c.variables)
            environment.insert(QString::fromLatin1(name), QString::fromLatin1(value));
        EXPECT_EQ(isFixtureRun(environment), c.fixture);
    }

    EXPECT_EQ(Store::defaultFilePath(QProcessEnvironment()),
              AppPaths::dataDirectory() + QStringLiteral("/monitoring/linux-history-v1.json"));
    QProcessEnvironment fixture;
    fixture.insert(QStringLiteral("TARNWICK_RC_BASELINE"), QStringLiteral("1"));
    const QString first = Store::defaultFilePath(fixture);
    EXPECT_TRUE(first.startsWith(QDir::tempPath() + QStringLiteral("/tarnwick-monitoring-fixture-")));
    EXPECT_TRUE(first.endsWith(u"/linux-history-v1.json"));
    // The result changes from call to call for a fixture run, so code that needs the path twice
    // must keep the first answer.
    EXPECT_NE(QFileInfo(first).path(), QFileInfo(Store::defaultFilePath(fixture)).path())
        << "every store of a fixture run starts in a folder of its own";
}

TEST_F(HistoryStoreTest, FirstStartCreatesAPrivateFolderAndFileThatReadsBack)
{
    auto store = openLoaded();
    EXPECT_EQ(store->totalSampleCount(), 0);
    EXPECT_EQ(store->storageError(), std::nullopt);
    // A missing file counts as an empty history: loading reports no error and leaves the disk
    // alone.
    EXPECT_FALSE(QFileInfo::exists(folder())) << "nothing is written before there is something to keep";

    LinuxMetricSample failure = LinuxMetricSample::failure(kFingerprintB, Date::fromUnixSeconds(kStart - 10));
    // The order differs on purpose from the expected one in the file: server 2 comes first and
    // server 1's samples are split around it. The indices are used again below to compare what is
    // read back.
    const std::vector<std::pair<QUuid, LinuxMetricSample>> appended = {
        {kServer2, sampleAt(-20)}, {kServer1, sampleAt(-30)}, {kServer1, sampleAt(-5)}, {kServer1, failure}};
    for (const auto& [server, sample] : appended)
        store->append(sample, server);
    // The first append may be written at once, but the later ones wait for an interval that no one
    // fires here. Without the flush the file could lack them.
    store->flush();
    EXPECT_EQ(mode(folder()), 0700u);
    EXPECT_EQ(mode(path()), 0600u);
    EXPECT_EQ(store->storageError(), std::nullopt);

    // Compact, sorted keys, buckets in key order, dates in milliseconds.
    const QByteArray bytes = fileBytes();
    EXPECT_EQ(json::serialize(json::parse(bytes)), bytes);
    const Json document = json::parse(bytes);
    EXPECT_EQ(document["schemaVersion"], 1);
    // Three buckets come from four samples: server 1 with A holds two, server 1 with B the
    // failure, server 2 with A one. The server is compared first, then the fingerprint.
    ASSERT_EQ(document["buckets"].size(), 3u);
    EXPECT_EQ(document["buckets"][0]["fingerprint"], kFingerprintA.toStdString());
    EXPECT_EQ(document["buckets"][0]["serverID"], uuidText(kServer1).toStdString());
    EXPECT_EQ(document["buckets"][1]["fingerprint"], kFingerprintB.toStdString());
    EXPECT_EQ(document["buckets"][2]["serverID"], uuidText(kServer2).toStdString());
    // The sample at -30 was appended before the one at -5 and is also the oldest, so it leads its
    // bucket: (1765843200 - 30) * 1000 = 1765843170000.
    EXPECT_DOUBLE_EQ(document["buckets"][0]["samples"][0]["date"].get<double>(), (kStart - 30) * 1000);

    auto reopened = openLoaded();
    EXPECT_EQ(reopened->samples(kServer1, kFingerprintA), (QList{appended[1].second, appended[2].second}));
    EXPECT_EQ(reopened->samples(kServer1, kFingerprintB), QList{failure});
    EXPECT_EQ(reopened->samples(kServer2, kFingerprintA), QList{appended[0].second});
    EXPECT_EQ(reopened->storageError(), std::nullopt);
}

TEST_F(HistoryStoreTest, AnExistingFolderIsMadePrivate)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    // The mode that mkpath gives depends on the umask, so 0755 is set explicitly to be sure that
    // the folder starts out open to others.
    ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 0755), 0);
    auto store = openLoaded();
    store->append(sampleAt(0), kServer1);
    store->flush();
    EXPECT_EQ(mode(folder()), 0700u);
    EXPECT_EQ(mode(path()), 0600u);
}

TEST_F(HistoryStoreTest, UnreadableFilesAreKeptByteForByteAndNeverWritten)
{
    // Readable as it stands. The cases that use it are refused for their size limit or for being a
    // link, not for their content.
    const QByteArray valid = documentText({{kServer1, kFingerprintA, {sampleAt(-5)}}});
    LinuxMetricSample tooBusy = sampleAt(-5);
    tooBusy.cpu = 1.5;
    const LinuxMetricSample twice = sampleAt(-5);
    struct Case {
        const char* name;
        // Takes the fixture as an argument, so the table can be built once and each case puts its
        // own thing at the path later.
        std::function<void(HistoryStoreTest&)> make;
        Policy policy = {};
    };
    const auto bytes = [](QByteArray content) {
        // The content is captured by value, as the byte arrays passed in are temporaries that are
        // gone before the case runs.
        return [content](HistoryStoreTest& t) { t.writeFile(content); };
    };
    const Case cases[] = {
        {"an empty file", bytes(QByteArray())},
        {"not JSON", bytes("{\"schemaVersion\":1,\"buckets\":[")},
        {"schema version 2", bytes(documentText({{kServer1, kFingerprintA, {sampleAt(-5)}}}, 2))},
        {"no buckets key", bytes(R"({"schemaVersion":1})")},
        {"a bucket without its fingerprint", bytes(R"({"schemaVersion":1,"buckets":[{"serverID":")"
                                                   + uuidText(kServer1).toUtf8() + R"(","samples":[]}]})")},
        {"a cpu of 1.5", bytes(documentText({{kServer1, kFingerprintA, {tooBusy}}}))},
        {"a sample of another fingerprint", bytes(documentText({{kServer1, kFingerprintB, {sampleAt(-5)}}}))},
        {"two buckets of one server and fingerprint",
         bytes(documentText({{kServer1, kFingerprintA, {sampleAt(-5)}}, {kServer1, kFingerprintA, {sampleAt(-6)}}}))},
        {"one id twice in a bucket", bytes(documentText({{kServer1, kFingerprintA, {twice, twice}}}))},
        {"a file one byte above 32 MiB", bytes(QByteArray(Store::readLimit + 1, ' '))},
        {"a file above the policy's limit", bytes(valid), Policy{.maximumFileBytes = valid.size() - 1}},
        {"a directory", [](HistoryStoreTest& t) { ASSERT_TRUE(QDir().mkpath(t.path())); }},
        {"a symbolic link to a valid file",
         [valid](HistoryStoreTest& t) {
             // The target lies outside the monitoring folder, so clearing that folder removes the
             // link but not the target, which the loop deletes separately.
             const QString target = t.dir.path() + QStringLiteral("/elsewhere.json");
             QFile file(target);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write(valid);
             file.close();
             QDir().mkpath(t.folder());
             ASSERT_TRUE(QFile::link(target, t.path()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing. A directory or link left at the path by an earlier case
        // would get in the way of the next one.
        QDir(folder()).removeRecursively();
        QFile::remove(dir.path() + QStringLiteral("/elsewhere.json"));
        c.make(*this);
        // Taken before the store exists, so a write during loading would show up as well.
        const QByteArray before = fileBytes();
        const ino_t inodeBefore = inode(path());

        auto store = open(c.policy);
        // The result of the read arrives through the event loop, so a spy attached right after
        // construction cannot miss it. A failed read emits loaded too, once.
        QSignalSpy loaded(store.get(), &Store::loaded);
        ASSERT_TRUE(test::waitUntil([&] { return store->isLoaded(); }));
        EXPECT_EQ(loaded.count(), 1);
        EXPECT_TRUE(store->preservesUnreadableFile());
        EXPECT_EQ(store->storageError(), Store::loadFailureText());
        EXPECT_EQ(store->totalSampleCount(), 0);

        // Live samples still work from memory; nothing reaches the disk.
        for (int i = 0; i < 5; ++i)
            store->append(sampleAt(i), kServer1);
        // Every route to a save is tried in turn: the interval timer, an explicit save, flush and
        // finally destruction, which otherwise writes waiting changes. The file is compared after
        // the last of them.
        timers.fire();
        store->save();
        EXPECT_EQ(store->samples(kServer1, kFingerprintA).size(), 5);
        EXPECT_FALSE(store->hasPendingSave());
        store->flush();
        store.reset();
        EXPECT_EQ(fileBytes(), before);
        // Catches a rewrite with equal bytes, and is the check that counts for the directory,
        // whose bytes read as empty before and after.
        EXPECT_EQ(inode(path()), inodeBefore);
    }
}

TEST_F(HistoryStoreTest, LoadingAcceptsWhatPruningCleansUp)
{
    // The same id in two buckets is fine; an empty bucket passes whatever its
    // fingerprint and the prune drops it, which rewrites the file.
    const LinuxMetricSample shared = sampleAt(-5);
    // Ids have to be unique within a bucket, not across buckets: the copy keeps its id and moves
    // to the other fingerprint.
    LinuxMetricSample sharedB = shared;
    sharedB.connectionFingerprint = kFingerprintB;
    writeFile(documentText({{kServer1, kFingerprintA, {shared}},
                            {kServer1, kFingerprintB, {sharedB}},
                            {kServer2, QStringLiteral("not hex"), {}}}));
    auto store = openLoaded();
    EXPECT_FALSE(store->preservesUnreadableFile());
    EXPECT_EQ(store->samples(kServer1, kFingerprintA), QList{shared});
    EXPECT_EQ(store->samples(kServer1, kFingerprintB), QList{sharedB});
    // No sample was appended, so the save awaited here comes from loading itself, because pruning
    // changed what was read.
    waitForSaves(*store);
    EXPECT_EQ(storedCounts(), (std::map<std::string, size_t>{{key(kServer1, kFingerprintA), 1},
                                                              {key(kServer1, kFingerprintB), 1}}));
    EXPECT_EQ(store->storageError(), std::nullopt);
}

TEST_F(HistoryStoreTest, AFileOfOnlyOldSamplesIsRewrittenEmpty)
{
    // Both samples are past the retention of 604800 seconds, the second by a single one: -7 *
    // 86400 - 1 = -604801.
    writeFile(documentText({{kServer1, kFingerprintA, {sampleAt(-8 * 86400), sampleAt(-7 * 86400 - 1)}}}));
    auto store = openLoaded();
    waitForSaves(*store);
    // With nothing left, the file is kept and holds a valid document without buckets, which the
    // next start can read.
    EXPECT_EQ(fileBytes(), QByteArray(R"({"buckets":[],"schemaVersion":1})"));
}

TEST_F(HistoryStoreTest, AFileThatNeedsNoPruneIsNotRewritten)
{
    writeFile(documentText({{kServer1, kFingerprintA, {sampleAt(-10), sampleAt(-5)}}}));
    const ino_t before = inode(path());
    auto store = openLoaded();
    EXPECT_FALSE(store->hasPendingSave());
    // Destruction is part of the check, since a store writes waiting changes as it goes.
    store.reset();
    EXPECT_EQ(inode(path()), before);
}

TEST_F(HistoryStoreTest, AppendReplacesAKnownIdAndRefusesInvalidSamples)
{
    auto store = openLoaded();
    const LinuxMetricSample first = sampleAt(-5);
    store->append(first, kServer1);
    // Same id, other value: the new sample takes the place of the old one, so the list still has
    // one entry, now with a cpu of 0.9.
    LinuxMetricSample again = first;
    again.cpu = 0.9;
    store->append(again, kServer1);
    EXPECT_EQ(store->samples(kServer1, kFingerprintA), QList{again});

    // Takes a pointer to a member, so each refused case differs from a valid sample in exactly one
    // field.
    const auto withValue = [](auto member, double value) {
        LinuxMetricSample sample = sampleAt(0);
        sample.*member = value;
        return sample;
    };
    LinuxMetricSample noFingerprint = sampleAt(0);
    noFingerprint.connectionFingerprint.reset();
    // A failure sample stands for a collection that yielded nothing, so a single metric value on
    // it makes it invalid.
    LinuxMetricSample failureWithValue = LinuxMetricSample::failure(kFingerprintA, now);
    failureWithValue.cpu = 0.1;
    const double infinity = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<const char*, LinuxMetricSample> refused[] = {
        {"no fingerprint", noFingerprint},
        {"a short fingerprint", sampleAt(0, QString(63, u'a'))},
        {"a fingerprint that is no hex", sampleAt(0, QString(64, u'g'))},
        {"cpu above 1", withValue(&LinuxMetricSample::cpu, 1.5)},
        {"memory below 0", withValue(&LinuxMetricSample::memory, -0.1)},
        {"disk NaN", withValue(&LinuxMetricSample::disk, nan)},
        {"a negative rate", withValue(&LinuxMetricSample::download, -1)},
        {"an infinite rate", withValue(&LinuxMetricSample::upload, infinity)},
        {"a failure with a value", failureWithValue},
    };
    for (const auto& [name, sample] : refused) {
        SCOPED_TRACE(name);
        store->append(sample, kServer1);
        EXPECT_EQ(store->storageError(), Store::invalidSampleText());
        // The one sample is the replaced one from above; a refused sample neither adds to the
        // history nor disturbs it.
        EXPECT_EQ(store->totalSampleCount(), 1);
    }

    // An upper-case fingerprint and a failure without values are fine, and
    // the next save that succeeds clears the text.
    store->append(sampleAt(1, kFingerprintA.toUpper()), kServer1);
    store->append(LinuxMetricSample::failure(kFingerprintA, now), kServer1);
    // One sample from the start plus the two accepted just now.
    EXPECT_EQ(store->totalSampleCount(), 3);
    store->flush();
    EXPECT_EQ(store->storageError(), std::nullopt);
}

TEST_F(HistoryStoreTest, PruneEdges)
{
    struct Appended {
        QUuid server;
        LinuxMetricSample sample;
    };
    // The ids decide ties between equal dates. Digits sort before letters in the text, so of these
    // four only idHigh, which starts with A, sorts after the three that start with 0.
    const QUuid idLow = *parseUuid(u"0AAAAAAA-0000-4000-8000-000000000000");
    const QUuid idHigh = *parseUuid(u"A0000000-0000-4000-8000-000000000000");
    const QUuid idTextLow = *parseUuid(u"00000000-0000-4000-8000-00000000000A");
    const QUuid idTextHigh = *parseUuid(u"00000000-0000-4000-8000-0000000000A0");
    struct Case {
        const char* name;
        Policy policy;
        std::vector<Appended> appended;
        // What remains, per bucket: the dates (offsets) in stored order.
        std::map<std::string, std::vector<double>> expected;
    };
    const std::string a1 = key(kServer1, kFingerprintA);
    const std::string b1 = key(kServer1, kFingerprintB);
    const std::string a2 = key(kServer2, kFingerprintA);
    // For the connection limit the newest sample of a bucket counts: B has one at -9 but also one
    // at -2, so it outlives server 2, whose newest is -3. For the total limit of 3, the fourth
    // sample makes the one at -5 go, and server 2's bucket with it. A limit of 0 acts as 1, and a
    // negative retention as 0.
    const Case cases[] = {
        {"301 s ahead goes, 299 s ahead stays", {}, {{kServer1, sampleAt(301)}, {kServer1, sampleAt(299)}},
         {{a1, {299}}}},
        {"exactly the retention stays, a second more goes", {},
         {{kServer1, sampleAt(-604800)}, {kServer1, sampleAt(-604801)}}, {{a1, {-604800}}}},
        {"a negative retention keeps only now and ahead", Policy{.retention = -5},
         {{kServer1, sampleAt(-1)}, {kServer1, sampleAt(0)}, {kServer1, sampleAt(10)}}, {{a1, {0, 10}}}},
        {"out of order appends are sorted", {},
         {{kServer1, sampleAt(-1)}, {kServer1, sampleAt(-3)}, {kServer1, sampleAt(-2)}}, {{a1, {-3, -2, -1}}}},
        {"the oldest of a full connection goes", Policy{.maximumSamplesPerConnection = 3},
         {{kServer1, sampleAt(-4)}, {kServer1, sampleAt(-3)}, {kServer1, sampleAt(-2)}, {kServer1, sampleAt(-1)}},
         {{a1, {-3, -2, -1}}}},
        {"a limit of 0 keeps one per connection", Policy{.maximumSamplesPerConnection = 0},
         {{kServer1, sampleAt(-2)}, {kServer1, sampleAt(-1)}, {kServer2, sampleAt(-3)}},
         {{a1, {-1}}, {a2, {-3}}}},
        {"the connection with the oldest newest sample goes", Policy{.maximumConnections = 2},
         {{kServer1, sampleAt(-1)}, {kServer1, sampleAt(-9, kFingerprintB)}, {kServer1, sampleAt(-2, kFingerprintB)},
          {kServer2, sampleAt(-3)}},
         {{a1, {-1}}, {b1, {-9, -2}}}},
        {"equal newest dates: the greater key goes", Policy{.maximumConnections = 1},
         {{kServer2, sampleAt(-1)}, {kServer1, sampleAt(-1)}}, {{a1, {-1}}}},
        {"the single oldest sample of any bucket goes, and its empty bucket",
         Policy{.maximumSamplesTotal = 3},
         {{kServer1, sampleAt(-2)}, {kServer1, sampleAt(-1)}, {kServer2, sampleAt(-5)}, {kServer1, sampleAt(-4, kFingerprintB)}},
         {{a1, {-2, -1}}, {b1, {-4}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's store is gone by now, so it cannot write again after the folder is
        // cleared; its file would otherwise be loaded into this case.
        QDir(folder()).removeRecursively();
        auto store = openLoaded(c.policy);
        for (const Appended& entry : c.appended)
            store->append(entry.sample, entry.server);
        EXPECT_EQ(store->storageError(), std::nullopt) << "a pruned sample is no error";
        store->flush();
        std::map<std::string, std::vector<double>> remaining;
        const Json document = storedDocument();
        for (const Json& bucket : document["buckets"]) {
            // Turns stored milliseconds back into an offset: (kStart - 3) * 1000 becomes -3 again.
            // The values are whole numbers small enough for a double to hold exactly, so comparing
            // with == is fine.
            auto& dates = remaining[bucket["serverID"].get<std::string>() + ":" + bucket["fingerprint"].get<std::string>()];
            for (const Json& sample : bucket["samples"])
                dates.push_back(sample["date"].get<double>() / 1000 - kStart);
        }
        EXPECT_EQ(remaining, c.expected);
    }

    // Equal dates: the sample whose id text sorts first goes, per connection
    // and in all (upper-case text order, not Qt's own order of variants).
    for (const auto& [policy, what] : {std::pair{Policy{.maximumSamplesPerConnection = 1}, "per connection"},
                                       std::pair{Policy{.maximumSamplesTotal = 1}, "in all"}}) {
        SCOPED_TRACE(what);
        QDir(folder()).removeRecursively();
        auto store = openLoaded(policy);
        store->append(sampleAt(-1, kFingerprintA, idHigh), kServer1);
        store->append(sampleAt(-1, kFingerprintA, idLow), kServer1);
        // value(0) gives a default sample for an empty list, so losing both samples would show as
        // a wrong id and not as an access out of range.
        EXPECT_EQ(store->samples(kServer1, kFingerprintA).value(0).id, idHigh);
        store->append(sampleAt(-1, kFingerprintA, idTextHigh), kServer1);
        store->append(sampleAt(-1, kFingerprintA, idTextLow), kServer1);
        // Each of the two later ids starts with 0 and loses against A0000000, whatever its last
        // digits and although it was appended later.
        EXPECT_EQ(store->samples(kServer1, kFingerprintA).value(0).id, idHigh) << "A... sorts after 0...";
    }
}

TEST_F(HistoryStoreTest, SamplesFollowTheFingerprintAndRemovalTakesEveryBucket)
{
    auto store = openLoaded();
    store->append(sampleAt(-20, kFingerprintA), kServer1);
    store->append(sampleAt(-10, kFingerprintB), kServer1);
    store->append(sampleAt(-10, kFingerprintA), kServer2);
    EXPECT_EQ(store->samples(kServer1, kFingerprintB).size(), 1);
    EXPECT_TRUE(store->samples(kServer1, QString(64, u'c')).isEmpty());

    // The retention applies to reading too, also before any prune.
    now = now.addingSeconds(604800 - 15);
    // The clock now stands at +604785, so the oldest date still shown is -15: the sample at -20 is
    // hidden and the one at -10 stays.
    EXPECT_TRUE(store->samples(kServer1, kFingerprintA).isEmpty());
    EXPECT_EQ(store->samples(kServer1, kFingerprintB).size(), 1);
    // With the clock left ahead, the first bucket would read as empty from age alone, and the
    // check after the removal would prove nothing.
    now = Date::fromUnixSeconds(kStart);

    // Removal goes by server, so it takes the buckets of both fingerprints while server 2, with
    // the same fingerprint A, keeps its own.
    store->removeHistory(kServer1);
    EXPECT_TRUE(store->samples(kServer1, kFingerprintA).isEmpty());
    EXPECT_TRUE(store->samples(kServer1, kFingerprintB).isEmpty());
    store->flush();
    EXPECT_EQ(storedCounts(), (std::map<std::string, size_t>{{key(kServer2, kFingerprintA), 1}}));
}

TEST_F(HistoryStoreTest, SavesAreCoalescedToOnePerInterval)
{
    auto store = openLoaded();
    // Loading without a file changes nothing, so no interval is running and the next change need
    // not wait.
    EXPECT_EQ(timers.armed(), 0);

    // The first change after a quiet time is written at once.
    store->append(sampleAt(-3), kServer1);
    waitForSaves(*store);
    EXPECT_EQ(storedCounts()[key(kServer1, kFingerprintA)], 1u);
    // The write at once also starts the interval, which holds back the changes that follow.
    EXPECT_EQ(timers.lastDelay(), Store::saveInterval);
    EXPECT_EQ(Store::saveInterval, std::chrono::seconds(30));
    const ino_t firstWrite = inode(path());

    // Later ones wait for the interval and go out together.
    store->append(sampleAt(-2), kServer1);
    store->append(sampleAt(-1), kServer1);
    store->removeHistory(kServer2);
    EXPECT_TRUE(test::holdsFor([&] { return inode(path()) == firstWrite; }, 100));
    EXPECT_TRUE(store->hasPendingSave());
    // Three changes share one timer, so they lead to one write.
    EXPECT_EQ(timers.fire(), 1);
    waitForSaves(*store);
    EXPECT_NE(inode(path()), firstWrite);
    EXPECT_EQ(storedCounts()[key(kServer1, kFingerprintA)], 3u);

    // Nothing changed since: the next interval writes nothing.
    const ino_t secondWrite = inode(path());
    // The second write started another interval. It ends with nothing to save and arms no further
    // timer, which brings the store back to its quiet state.
    EXPECT_EQ(timers.fire(), 1);
    EXPECT_FALSE(store->hasPendingSave());
    EXPECT_TRUE(test::holdsFor([&] { return inode(path()) == secondWrite; }, 50));
    EXPECT_EQ(timers.armed(), 0);

    // Quiet again: the next change is written at once.
    store->append(sampleAt(0), kServer1);
    waitForSaves(*store);
    EXPECT_EQ(storedCounts()[key(kServer1, kFingerprintA)], 4u);
}

TEST_F(HistoryStoreTest, FlushAndTheEndWriteWhatWaits)
{
    auto store = openLoaded();
    store->append(sampleAt(-2), kServer1);
    waitForSaves(*store);
    store->append(sampleAt(-1), kServer1);
    // The interval begun by the first save is still running, as this test never fires a timer;
    // flush has to write without waiting for it.
    EXPECT_TRUE(store->hasPendingSave());
    store->flush();
    EXPECT_FALSE(store->hasPendingSave());
    EXPECT_EQ(storedCounts()[key(kServer1, kFingerprintA)], 2u);

    store->append(sampleAt(0), kServer1);
    // The destructor writes the waiting sample, so the file grows from two to three.
    store.reset();
    EXPECT_EQ(storedCounts()[key(kServer1, kFingerprintA)], 3u);

    // The application's quit flushes too.
    auto quitting = openLoaded();
    // A newly opened store has no interval running: this sample is written at once and the next
    // one waits. With the three already in the file that makes five.
    quitting->append(sampleAt(1), kServer1);
    waitForSaves(*quitting);
    quitting->append(sampleAt(2), kServer1);
    // The braces fill the signal's private parameter, whose type cannot be named here. Emitting it
    // does not end the application, and the flush has finished by the time the emit returns.
    Q_EMIT QCoreApplication::instance()->aboutToQuit({});
    EXPECT_FALSE(quitting->hasPendingSave());
    EXPECT_EQ(storedCounts()[key(kServer1, kFingerprintA)], 5u);
}

TEST_F(HistoryStoreTest, ChangesBeforeTheFileIsReadApplyOnTopOfIt)
{
    const LinuxMetricSample stored1 = sampleAt(-20);
    const LinuxMetricSample stored2 = sampleAt(-10);
    writeFile(documentText({{kServer1, kFingerprintA, {stored1, stored2}}, {kServer2, kFingerprintA, {sampleAt(-5)}}}));

    auto store = open();
    QSignalSpy loaded(store.get(), &Store::loaded);
    // The file is read on the store's worker: nothing of it is known yet.
    EXPECT_FALSE(store->isLoaded());
    const LinuxMetricSample live = sampleAt(-1);
    store->append(live, kServer1);
    // The bucket to remove is still unread, so the store has to remember the removal and apply it
    // when the file comes in; otherwise server 2's sample would come back.
    store->removeHistory(kServer2);
    EXPECT_EQ(store->samples(kServer1, kFingerprintA), QList{live});

    ASSERT_TRUE(test::waitUntil([&] { return store->isLoaded(); }));
    EXPECT_EQ(loaded.count(), 1);
    // The stored samples are merged in front of the live one by date.
    EXPECT_EQ(store->samples(kServer1, kFingerprintA), (QList{stored1, stored2, live}));
    EXPECT_TRUE(store->samples(kServer2, kFingerprintA).isEmpty());
    store->flush();
    EXPECT_EQ(storedCounts(), (std::map<std::string, size_t>{{key(kServer1, kFingerprintA), 3}}));
}

TEST_F(HistoryStoreTest, FlushWaitsForTheFileToBeRead)
{
    writeFile(documentText({{kServer1, kFingerprintA, {sampleAt(-20)}}}));
    auto store = open();
    store->append(sampleAt(-1), kServer1);
    // Has to wait for the read and merge it before writing. Writing memory alone would leave one
    // sample in the file instead of two.
    store->flush();
    EXPECT_TRUE(store->isLoaded());
    EXPECT_EQ(storedCounts()[key(kServer1, kFingerprintA)], 2u) << "the stored sample is not overwritten";
}

TEST_F(HistoryStoreTest, SaveFailuresKeepTheHistoryInMemory)
{
    // Too large for the policy: the file stays as it was.
    {
        // Large enough for a document with one sample but not for one with three, so the first
        // save succeeds and the flush below fails.
        auto store = openLoaded(Policy{.maximumFileBytes = 600});
        QSignalSpy changed(store.get(), &Store::storageErrorChanged);
        store->append(sampleAt(-3), kServer1);
        waitForSaves(*store);
        EXPECT_EQ(store->storageError(), std::nullopt);
        const QByteArray small = fileBytes();
        store->append(sampleAt(-2), kServer1);
        store->append(sampleAt(-1), kServer1);
        store->flush();
        EXPECT_EQ(store->storageError(), Store::saveFailureText());
        // One notification for the whole block: the successful save left the error unset, and the
        // failed flush set it once.
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(fileBytes(), small);
        EXPECT_EQ(store->samples(kServer1, kFingerprintA).size(), 3);
    }
    // A folder that cannot be made.
    const QString blocked = dir.path() + QStringLiteral("/blocked");
    // An ordinary file stands where a parent folder is needed. That stops the folder from being
    // made even for root, which a folder without write permission would not.
    QFile blocker(blocked);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Store store(blocked + QStringLiteral("/monitoring/linux-history-v1.json"), {}, [this] { return now; },
                timers.scheduler());
    ASSERT_TRUE(test::waitUntil([&] { return store.isLoaded(); }));
    store.append(sampleAt(-1), kServer1);
    // The first change is saved at once, so the failure arrives without a timer being fired. The
    // text is the one for saving: finding no file under the blocked path did not count as
    // unreadable.
    ASSERT_TRUE(test::waitUntil([&] { return store.storageError().has_value(); }));
    EXPECT_EQ(store.storageError(), Store::saveFailureText());
    EXPECT_EQ(store.samples(kServer1, kFingerprintA).size(), 1);
}

} // namespace
} // namespace tw
