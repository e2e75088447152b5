// One sync pass of 100 uploads and 200 downloads against the fake cloud
// service on loopback (a real sign-in at its OpenID peer; two computers of
// one account, the sync test kit's), beside what such a pass cannot do
// without: raw sqlite3 running the pass's write transactions on a database
// with the replica's pragmas (WAL, synchronous=FULL, secure_delete=ON), and
// curl sending the same requests (the pass's control-state reads, 100 PUTs
// of frozen uploads, the feed pages, 200 object reads) over one kept
// connection. Each turn the second computer sends 200 new objects and the
// first prepares 200 uploads (untimed); the measured pass sends 100 of them
// from the outbox and applies the other's 200 changes, then curl sends the
// other 100 uploads and reads the same objects. The fake checks no proofs
// in the timed parts (curl cannot sign; its verification is the fake's cost,
// not ours), but curl's requests carry the proof headers as ours do (of
// the same sizes), so that the service reads as much of either. Beside the
// ratio: how long the service took answering and how long it waited for the
// next request on the connection (the client's turn), for the pass and for
// curl. Beside them, the vault object client's reads alone, in memory
// and with the session in a GNOME keyring (support/KeyringFixture). Target: the pass at most 1.3x the sum of the two references,
// medians of 5 turns. Each turn also prints the processor time of the pass
// and of the client's reads by thread (the caller's, the transport's, Qt's
// network thread, the replica and workers), how long runnable threads
// waited for a processor, and the service's own processor time for the
// pass and for curl's requests, so that a slip shows whether it is this
// process's work, the service's or a loaded machine's, and raw sqlite3's
// upload transactions once more, each after a wait as long as one of the
// pass's requests (what a commit that follows a round trip costs the disk
// by itself). Prints every figure
// with met or MISSED; exits with status 1 when one is missed.

#include "cloud/integration/SyncCloudKit.h"

#include "cloud/DesktopCloudSession.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replication/CloudSyncEngine.h"
#include "cloud/vault/CloudVaultClient.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/SecretServiceStore.h"
#include "support/KeyringFixture.h"
#include "../support/ProcessCPU.h"
#include "../support/ThreadTimes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tw;
using test::SyncCloud;
using test::SyncDevice;

constexpr int turns = 5;
constexpr int uploads = 100;
constexpr int downloads = 200;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Failure {
    std::string what;
};

// The processor time of every thread of this process so far; milliseconds.
double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// This process's processor time over a span, by the threads that spent it:
// the caller's (the UI thread in the program), the cloud transport's own,
// the thread Qt's network access runs its HTTP on, the pool threads (the
// replica's thread and the workers) and the rest; and how long runnable
// threads waited for a processor (what a loaded machine adds to the wall
// time). Milliseconds.
struct ThreadSplit {
    double caller = 0, transport = 0, network = 0, pooled = 0, other = 0, waited = 0;

    explicit ThreadSplit(const std::map<std::string, bench::ThreadTime>& spent)
    {
        // Thread names as the kernel keeps them (15 bytes at most).
        const std::string callerName = QCoreApplication::applicationName().left(15).toStdString();
        for (const auto& [name, time] : spent) {
            waited += time.waitMs;
            if (name == callerName)
                caller += time.cpuMs;
            else if (name.rfind("tarnwick-cloud", 0) == 0)
                transport += time.cpuMs;
            else if (name.rfind("QNetworkAccess", 0) == 0)
                network += time.cpuMs;
            else if (name == "Thread (pooled)")
                pooled += time.cpuMs;
            else
                other += time.cpuMs;
        }
    }

    std::string text() const
    {
        char line[256];
        std::snprintf(line, sizeof line,
                      "caller %.0f, transport %.0f, Qt network %.0f, replica and workers %.0f, other %.0f; "
                      "waited for a processor %.0f",
                      caller, transport, network, pooled, other, waited);
        return line;
    }
};

// The key manager's refresh of the control state alone (the pass's step
// before its uploads); milliseconds.
QCoro::Task<double> refreshAlone(std::shared_ptr<VaultKeyManager> keys, std::shared_ptr<CloudReplicaLease> lease)
{
    QElapsedTimer clock;
    clock.start();
    co_await keys->refresh(lease);
    co_return double(clock.nsecsElapsed()) / 1e6;
}

// The pass's write transactions on a database of the replica's shape and
// pragmas: `uploads` settled uploads (the server copy written, the edit and
// the outbox row gone), `downloads` applied changes (the server copy and
// the cursor), and the retry reset; milliseconds. With `waitMs`, each
// upload's transaction begins after a wait that long (as the pass's begins
// after its upload's round trip) and the upload transactions' own time
// goes to `uploadsMs`.
double rawSQLiteTransactions(const QString& path, const std::vector<QByteArray>& records, double waitMs = 0,
                             double* uploadsMs = nullptr)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        throw Failure{"sqlite3_open failed"};
    auto exec = [&](const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = message ? message : "?";
            sqlite3_free(message);
            throw Failure{"sqlite: " + text};
        }
    };
    for (const char* pragma : {"PRAGMA trusted_schema=OFF", "PRAGMA foreign_keys=ON", "PRAGMA temp_store=MEMORY",
                               "PRAGMA secure_delete=ON", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"})
        exec(pragma);
    exec("CREATE TABLE meta(id INTEGER PRIMARY KEY,cursor INTEGER NOT NULL,retry_attempt INTEGER NOT NULL,"
         "retry_not_before INTEGER NOT NULL)");
    exec("INSERT INTO meta VALUES(1,0,0,0)");
    exec("CREATE TABLE objects(kind TEXT NOT NULL,id TEXT NOT NULL,server_revision INTEGER,server_record BLOB,"
         "local_version INTEGER NOT NULL DEFAULT 0,local_snapshot BLOB,PRIMARY KEY(kind,id))");
    exec("CREATE TABLE outbox(kind TEXT NOT NULL,id TEXT NOT NULL,body BLOB NOT NULL,local_version INTEGER NOT NULL,"
         "mutation_id TEXT NOT NULL UNIQUE,PRIMARY KEY(kind,id),FOREIGN KEY(kind,id) REFERENCES objects(kind,id))");
    auto prepare = [&](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw Failure{"sqlite prepare failed"};
        return statement;
    };
    auto step = [&](sqlite3_stmt* statement) {
        if (sqlite3_step(statement) != SQLITE_DONE)
            throw Failure{"sqlite step failed"};
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    };
    auto idOf = [](const char* prefix, int n) { return QString::asprintf("%s%08d-0000-4000-8000-000000000000", prefix, n).toStdString(); };
    // The pending edits and their frozen uploads, as the outbox holds them.
    {
        exec("BEGIN");
        sqlite3_stmt* object = prepare("INSERT INTO objects(kind,id,server_revision,local_version,local_snapshot) "
                                       "VALUES('taskReceipt',?,0,1,?)");
        sqlite3_stmt* row = prepare("INSERT INTO outbox VALUES('taskReceipt',?,?,1,?)");
        for (int i = 0; i < uploads; ++i) {
            const std::string id = idOf("a", i);
            const QByteArray& bytes = records[std::size_t(i) % records.size()];
            sqlite3_bind_text(object, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(object, 2, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
            step(object);
            sqlite3_bind_text(row, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(row, 2, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(row, 3, (id + "m").c_str(), -1, SQLITE_TRANSIENT);
            step(row);
        }
        sqlite3_finalize(object);
        sqlite3_finalize(row);
        exec("COMMIT");
    }
    sqlite3_stmt* settle = prepare("UPDATE objects SET server_revision=1,server_record=?,local_snapshot=NULL "
                                   "WHERE kind='taskReceipt' AND id=?");
    sqlite3_stmt* drop = prepare("DELETE FROM outbox WHERE kind='taskReceipt' AND id=?");
    sqlite3_stmt* apply = prepare("INSERT INTO objects(kind,id,server_revision,server_record) VALUES"
                                  "('taskReceipt',?,1,?) ON CONFLICT(kind,id) DO UPDATE SET "
                                  "server_revision=excluded.server_revision,server_record=excluded.server_record");
    sqlite3_stmt* cursor = prepare("UPDATE meta SET cursor=? WHERE id=1");
    QElapsedTimer clock;
    clock.start();
    std::int64_t uploadNs = 0;
    for (int i = 0; i < uploads; ++i) {
        const std::string id = idOf("a", i);
        const QByteArray& bytes = records[std::size_t(i) % records.size()];
        if (waitMs > 0) {
            const timespec wait{0, long(waitMs * 1e6)};
            nanosleep(&wait, nullptr);
        }
        QElapsedTimer transaction;
        transaction.start();
        exec("BEGIN IMMEDIATE");
        sqlite3_bind_blob(settle, 1, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(settle, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        step(settle);
        sqlite3_bind_text(drop, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        step(drop);
        exec("COMMIT");
        uploadNs += transaction.nsecsElapsed();
    }
    if (uploadsMs)
        *uploadsMs = double(uploadNs) / 1e6;
    for (int i = 0; i < downloads; ++i) {
        const std::string id = idOf("b", i);
        const QByteArray& bytes = records[std::size_t(i) % records.size()];
        exec("BEGIN IMMEDIATE");
        sqlite3_bind_text(apply, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(apply, 2, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        step(apply);
        sqlite3_bind_int64(cursor, 1, i + 1);
        step(cursor);
        exec("COMMIT");
    }
    exec("BEGIN IMMEDIATE");
    exec("UPDATE meta SET retry_attempt=0,retry_not_before=0 WHERE id=1");
    exec("COMMIT");
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    for (sqlite3_stmt* statement : {settle, drop, apply, cursor})
        sqlite3_finalize(statement);
    sqlite3_close(db);
    return elapsed;
}

// The vault object client alone reading `ids` one after another (signing,
// the stored credentials and installation, the transport, the answer's
// checks); milliseconds.
QCoro::Task<double> clientReads(std::shared_ptr<CloudVaultClient> client, std::vector<QString> ids)
{
    QElapsedTimer clock;
    clock.start();
    for (const QString& id : ids) {
        const CloudVaultLookup found = co_await client->lookup(VaultObjectKind::taskReceipt, id);
        (void)found;
    }
    co_return double(clock.nsecsElapsed()) / 1e6;
}

// Round trips to the replica's thread with a read that touches nothing
// much (the status), one after another; milliseconds.
QCoro::Task<double> replicaRoundTrips(std::shared_ptr<CloudReplicaActor> replica, int count)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        (void)co_await replica->run([](SQLiteCloudReplicaStore& store) { return store.status(); });
    co_return double(clock.nsecsElapsed()) / 1e6;
}

struct CurlRequest {
    QString method;
    QString path;
    QString bodyFile; // empty for none
};

// curl sending `requests` in one run (one kept connection); the sum of the
// transfers' times in milliseconds. Every answer must be 2xx.
double curlRequests(const QString& curl, const QString& authority, const QString& origin, const QString& token,
                    const QString& deviceID, const std::vector<CurlRequest>& requests)
{
    // The proof headers of a signed request, of their real sizes (a 32-byte
    // nonce and a 64-byte signature, unpadded base64url); unchecked here.
    const QString sentAt = QString::number(QDateTime::currentSecsSinceEpoch());
    const QString nonce = QString::fromLatin1(QByteArray(32, 'n').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const QString signature =
        QString::fromLatin1(QByteArray(64, 's').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    QStringList arguments;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const CurlRequest& request = requests[i];
        if (i > 0)
            arguments << QStringLiteral("--next");
        arguments << "--http1.1" << "-s" << "--cacert" << authority << "-X" << request.method << "-H"
                  << "Authorization: Bearer " + token << "-H" << "X-Tarnwick-Device: " + deviceID << "-H"
                  << "X-Tarnwick-Sent-At: " + sentAt << "-H" << "X-Tarnwick-Nonce: " + nonce << "-H"
                  << "X-Tarnwick-Signature: " + signature << "-H" << "Accept: application/json" << "-o" << "/dev/null" << "-w" << "%{http_code} %{time_total}\\n";
        if (!request.bodyFile.isEmpty())
            arguments << "-H" << "Content-Type: application/json" << "--data-binary" << "@" + request.bodyFile;
        arguments << origin + request.path;
    }
    QProcess process;
    process.start(curl, arguments);
    if (!process.waitForFinished(300000) || process.exitCode() != 0)
        throw Failure{"curl failed"};
    double total = 0;
    int answers = 0;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() != 2)
            continue;
        if (!parts[0].startsWith('2'))
            throw Failure{"curl got status " + parts[0].toStdString()};
        total += parts[1].toDouble() * 1000.0;
        ++answers;
    }
    if (answers != int(requests.size()))
        throw Failure{"curl answered " + std::to_string(answers) + " of " + std::to_string(requests.size())};
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        std::printf("curl not installed: MISSED\n");
        return 1;
    }
    SyncCloud kit;
    if (auto missing = kit.start()) {
        std::printf("fake cloud service unavailable: %s: MISSED\n", qPrintable(*missing));
        return 1;
    }
    QTemporaryDir folder;
    const QString authorityPath = folder.filePath(QStringLiteral("authority.pem"));
    {
        QFile file(authorityPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(kit.authorityPem()) < 0) {
            std::printf("authority not written: MISSED\n");
            return 1;
        }
    }

    // A third computer whose account service keeps its session in a GNOME
    // keyring (the program's store) on a private bus, as the program does.
    test::KeyringFixture keyring;
    const std::optional<QString> keyringMissing = keyring.start();
    std::vector<double> passTimes, sqliteTimes, curlTimes, clientTimes, keyringClientTimes, roundTripTimes, transportPerRequest;
    std::vector<double> passAnswering, passWaiting, curlAnswering, curlWaiting;
    std::vector<double> rawUploadTimes, rawWaitedUploadTimes;
    int requestsPerPass = 0;
    try {
        SyncDevice& a = kit.install();
        const VaultScope scope = kit.newScope(a);
        kit.create(a, scope);
        SyncDevice& b = kit.install();
        kit.unlock(b, a, scope);
        kit.openSync(a, scope);
        kit.openSync(b, scope);
        kit.syncUntilSettled(a);
        kit.syncUntilSettled(b);
        SyncDevice* c = nullptr;
        if (!keyringMissing) {
            test::SyncDeviceOptions options;
            options.secrets = std::make_shared<SecretServiceStore>();
            c = &kit.install(options);
            kit.unlock(*c, a, scope);
            kit.openSync(*c, scope);
        }
        const QString token = kit.value(a.service->officialAIAccessToken(
            QUrl(kit.origin() + QStringLiteral("/v1/ai/openai/chat/completions"))));
        test::FakeCloudFixture& cloud = kit.cloud();

        int next = 0;
        for (int turn = 0; turn < turns; ++turn) {
            // The other computer's 200 new objects.
            std::vector<QString> theirs;
            for (int i = 0; i < downloads; ++i) {
                theirs.push_back(test::syncObjectID(0x100000 + next++));
                kit.put(b, test::taskReceipt(theirs.back(), "from the other computer, turn " + std::to_string(turn)));
            }
            if (kit.syncUntilSettled(b).phase != CloudSyncPhase::synced)
                throw Failure{"the other computer did not settle"};
            // This computer's 200 frozen uploads: the pass sends the first
            // 100 (object-key order), curl the other 100.
            auto root = std::make_shared<VaultRootKey>(a.keys->currentRootKey());
            auto first = next;
            next += 2 * uploads;
            const std::vector<QByteArray> bodies = kit.onReplica(a, [first, root](SQLiteCloudReplicaStore& store) {
                for (int i = 0; i < 2 * uploads; ++i) {
                    const QString id = test::syncObjectID(first + i);
                    store.apply(CloudLocalEdit::put(test::taskReceipt(id, "from this computer " + std::to_string(i)),
                                                    root->duplicate()));
                    store.markRemoteMissing(VaultObjectKind::taskReceipt, id);
                    if (!store.prepareMutation(VaultObjectKind::taskReceipt, id, *root))
                        throw Failure{"no upload prepared"};
                }
                std::vector<QByteArray> out;
                for (const CloudPreparedMutation& mutation : store.outboxPage(std::nullopt, 2 * uploads))
                    out.push_back(mutation.body());
                return out;
            });
            std::vector<QString> curlIDs;
            for (int i = uploads; i < 2 * uploads; ++i)
                curlIDs.push_back(test::syncObjectID(first + i));

            cloud.setProofChecks(false);
            cloud.resetCounts();
            QElapsedTimer clock;
            const double cpuBefore = processCpuMs();
            const bench::ThreadSample ownBefore = bench::ThreadSample::of();
            const double serviceBefore = bench::processCPUMs(cloud.processID());
            clock.start();
            const CloudSyncReport report = kit.sync(a);
            const double passMs = double(clock.nsecsElapsed()) / 1e6;
            const double passCpuMs = processCpuMs() - cpuBefore;
            const ThreadSplit passSplit(bench::ThreadSample::of().since(ownBefore));
            const double passServiceMs = bench::processCPUMs(cloud.processID()) - serviceBefore;
            if (report.uploaded != uploads || report.downloaded != downloads)
                throw Failure{"the pass was " + test::describe(report)};
            const int feedPages = cloud.requestCount(QStringLiteral("GET"), QStringLiteral("/v1/vault/changes*"));
            const int objectReads = cloud.requestCount(QStringLiteral("GET"), QStringLiteral("/v1/vault/objects/*"));
            const int puts = cloud.requestCount(QStringLiteral("PUT"), QStringLiteral("/v1/vault/objects/*"));
            const int vaultGets = cloud.requestCount(QStringLiteral("GET"), QStringLiteral("/v1/vault/*"));
            const int otherReads = vaultGets - feedPages - objectReads;
            const int posts = cloud.requestCount(QStringLiteral("POST"), QStringLiteral("/v1/*"));
            // Everything the service answered meanwhile, whoever asked.
            const int seenInPass = cloud.requestCount(QStringLiteral("*"), QStringLiteral("/*"));
            const test::FakeCloudFixture::Timing passTiming = cloud.timing();
            requestsPerPass = vaultGets + puts;

            // curl: the same kinds of requests, as many.
            std::vector<CurlRequest> requests;
            for (int i = 0; i < otherReads; ++i)
                requests.push_back({QStringLiteral("GET"), QStringLiteral("/v1/vault/state"), {}});
            for (int i = 0; i < puts && i < int(curlIDs.size()); ++i) {
                const QString file = folder.filePath(QStringLiteral("body-%1.json").arg(i));
                QFile out(file);
                if (!out.open(QIODevice::WriteOnly) || out.write(bodies[std::size_t(uploads + i)]) < 0)
                    throw Failure{"body not written"};
                requests.push_back({QStringLiteral("PUT"), QStringLiteral("/v1/vault/objects/taskReceipt/") + curlIDs[std::size_t(i)], file});
            }
            const std::int64_t before = report.cursor - downloads;
            for (int i = 0; i < feedPages; ++i)
                requests.push_back({QStringLiteral("GET"),
                                    QStringLiteral("/v1/vault/changes?cursor=%1&limit=100").arg(before + 100 * i), {}});
            for (int i = 0; i < objectReads; ++i)
                requests.push_back({QStringLiteral("GET"),
                                    QStringLiteral("/v1/vault/objects/taskReceipt/") + theirs[std::size_t(i) % theirs.size()], {}});
            cloud.resetCounts();
            const double serviceBeforeCurl = bench::processCPUMs(cloud.processID());
            const double curlCpuBefore = bench::childrenCPUSeconds();
            const double curlMs = curlRequests(curl, authorityPath, kit.origin(), token, a.session.deviceID, requests);
            const double curlCpuMs = (bench::childrenCPUSeconds() - curlCpuBefore) * 1e3;
            const double curlServiceMs = bench::processCPUMs(cloud.processID()) - serviceBeforeCurl;
            const int seenForCurl = cloud.requestCount(QStringLiteral("*"), QStringLiteral("/*"));
            const test::FakeCloudFixture::Timing curlTiming = cloud.timing();

            const double refreshMs = kit.value(refreshAlone(a.keys, a.lease));
            const bench::ThreadSample readsBefore = bench::ThreadSample::of();
            const double clientMs = kit.value(clientReads(a.client, theirs));
            const ThreadSplit readsSplit(bench::ThreadSample::of().since(readsBefore));
            clientTimes.push_back(clientMs);
            roundTripTimes.push_back(kit.value(replicaRoundTrips(a.replica, uploads + downloads)));
            if (c)
                keyringClientTimes.push_back(kit.value(clientReads(c->client, theirs)));

            std::vector<QByteArray> records(bodies.begin(), bodies.end());
            double rawUploadsMs = 0, rawWaitedUploadsMs = 0;
            const double sqliteMs = rawSQLiteTransactions(folder.filePath(QStringLiteral("raw-%1.sqlite").arg(turn)),
                                                          records, 0, &rawUploadsMs);
            // The same upload transactions, each after a wait as long as
            // one of the pass's requests took on average: a commit that
            // follows a round trip finds the disk idle.
            const double requestMs = passMs / std::max(requestsPerPass, 1);
            rawSQLiteTransactions(folder.filePath(QStringLiteral("raw-waited-%1.sqlite").arg(turn)), records, requestMs,
                                  &rawWaitedUploadsMs);
            rawUploadTimes.push_back(rawUploadsMs);
            rawWaitedUploadTimes.push_back(rawWaitedUploadsMs);
            cloud.setProofChecks(true);

            // The transport's own processor time: its thread and any network
            // thread it hands work to.
            transportPerRequest.push_back((passSplit.transport + passSplit.network) * 1e3 / std::max(1, requestsPerPass));
            passTimes.push_back(passMs);
            curlTimes.push_back(curlMs);
            sqliteTimes.push_back(sqliteMs);
            std::printf("  turn %d: pass %.0f ms (this process's processor time %.0f ms; %d requests: %d feed pages, "
                        "%d object reads, %d uploads, %d other reads, %d posts), sqlite3 %.0f ms, curl %.0f ms; steps "
                        "alone: the control state's refresh %.1f ms, the object client's %d reads %.0f ms\n",
                        turn, passMs, passCpuMs, requestsPerPass, feedPages, objectReads, puts, otherReads, posts,
                        sqliteMs, curlMs, refreshMs, downloads, clientMs);
            std::printf("    processor time (ms) of the pass: %s; the service %.0f for the %d requests it answered "
                        "(for curl's %d: the service %.0f, curl %.0f); of the object client's reads: %s\n",
                        passSplit.text().c_str(), passServiceMs, seenInPass, seenForCurl, curlServiceMs, curlCpuMs,
                        readsSplit.text().c_str());
            std::printf("    raw sqlite3's %d upload transactions: %.0f ms back to back (%.2f ms each), %.0f ms when each "
                        "follows a wait of %.2f ms (%.2f ms each)\n",
                        uploads, rawUploadsMs, rawUploadsMs / uploads, rawWaitedUploadsMs, requestMs,
                        rawWaitedUploadsMs / uploads);
            std::printf("    the service answering: the pass's %d requests %.0f ms, curl's %d %.0f ms; the service waiting "
                        "for the next request on a connection (the client's turn): the pass %.0f ms (%.2f ms a "
                        "request), curl %.0f ms (%.2f ms a request)\n",
                        passTiming.requests, passTiming.answeringMs, curlTiming.requests, curlTiming.answeringMs,
                        passTiming.waitingMs, passTiming.waits > 0 ? passTiming.waitingMs / passTiming.waits : 0.0,
                        curlTiming.waitingMs, curlTiming.waits > 0 ? curlTiming.waitingMs / curlTiming.waits : 0.0);
            passAnswering.push_back(passTiming.answeringMs);
            passWaiting.push_back(passTiming.waitingMs);
            curlAnswering.push_back(curlTiming.answeringMs);
            curlWaiting.push_back(curlTiming.waitingMs);
            // What the pass left (its echoes, the uploads curl made) settles
            // before the next turn.
            if (kit.syncUntilSettled(a, 12).phase != CloudSyncPhase::synced)
                throw Failure{"this computer did not settle"};
        }
    } catch (const Failure& failure) {
        std::printf("%s: MISSED\n", failure.what.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::printf("%s: MISSED\n", error.what());
        return 1;
    }

    const double pass = median(passTimes);
    const double sqlite = median(sqliteTimes);
    const double curlMs = median(curlTimes);
    const double ratio = pass / (sqlite + curlMs);
    const bool met = ratio <= 1.3;
    std::printf("sync pass of %d uploads and %d downloads: %.0f ms; raw sqlite3 doing its transactions %.0f ms "
                "+ curl sending its %d requests on one kept connection %.0f ms = %.0f ms: %.2fx, target 1.3x: %s "
                "(median of %d turns); the transport's own processor time %.0f us a request\n",
                uploads, downloads, pass, sqlite, requestsPerPass, curlMs, sqlite + curlMs, ratio,
                met ? "met" : "MISSED", turns, median(transportPerRequest));
    std::printf("  steps: the service answering the pass %.0f ms and waiting for its next requests %.0f ms; answering "
                "curl %.0f ms and waiting for its next requests %.0f ms (medians; no target)\n",
                median(passAnswering), median(passWaiting), median(curlAnswering), median(curlWaiting));
    std::printf("  raw sqlite3's %d upload transactions back to back %.0f ms (%.2f ms each), each after a wait as long "
                "as one of the pass's requests %.0f ms (%.2f ms each) (medians; no target)\n",
                uploads, median(rawUploadTimes), median(rawUploadTimes) / uploads, median(rawWaitedUploadTimes),
                median(rawWaitedUploadTimes) / uploads);
    std::printf("  the vault object client alone reading the %d downloaded objects one after another: %.0f ms "
                "(%.2f ms a read; no target)\n",
                downloads, median(clientTimes), median(clientTimes) / downloads);
    std::printf("  %d round trips to the replica's thread with a status read: %.0f ms (no target)\n",
                uploads + downloads, median(roundTripTimes));
    if (!keyringClientTimes.empty())
        std::printf("  the same reads by a computer whose session is in a GNOME keyring (every signed request reads "
                    "its credentials and installation there): %.0f ms (%.2f ms a read; no target)\n",
                    median(keyringClientTimes), median(keyringClientTimes) / downloads);
    else
        std::printf("  the keyring computer not measured (%s)\n", qPrintable(*keyringMissing));
    return met ? 0 : 1;
}
