// One sync pass of 100 uploads and 200 downloads against the fake cloud
// service on loopback (a real sign-in at its OpenID peer; two computers of
// one account, the sync test kit's), beside the program a user could write
// instead (tw_sync_pass_reference, SyncPassReference.cpp): one thread,
// libcurl, sqlite3 and OpenSSL, no waits, doing the pass's work in the
// pass's order against the same service with the same signed requests
// (the control-state reads; each upload sent and its receipt committed in
// its own transaction before the next; the feed pages fetched and each
// change's object read and its row applied in its own transaction; the
// retry state reset), on a database with the replica's pragmas (WAL,
// synchronous=FULL, secure_delete=ON). Each turn the second computer sends 200 new objects
// and the first prepares 500 uploads (untimed); the measured pass sends 100
// of them from the outbox and applies the other's 200 changes, then the
// reference sends the next 100 and reads the same objects.
//
// Like for like. The protocol signs every vault request with the device's
// key and the service verifies each proof (its Ed25519 check and its
// single-use nonce), so in the measured turns the service checks the
// pass's proofs, and the reference sends real ones: each signed as it goes
// out (a fresh nonce and time, OpenSSL's Ed25519 with this computer's
// installation key), over the same method, target and body, as every
// client of the protocol must. The pass's other cryptography, opening and
// checking each upload before it goes and each downloaded object before it
// is applied, the reference does not do; it is printed alone beside the
// figure (the proofs alone too).
//
// Target: the pass at most 1.3x the reference, on disk and on tmpfs,
// medians of 5 turns each. For information only (no target): the reference
// with its proofs made before its clock starts (as this benchmark judged
// by before, which left the signing of every request out of the
// reference's time but not out of the pass's), and, as it judged before: raw
// sqlite3 running the pass's transactions plus curl sending the same
// requests on one kept connection, back to back, and each spaced (sqlite3
// after a wait as long as one of curl's requests, curl at a rate of one
// transaction apart), and the turns with the service checking no proof
// (stand-in proof headers for curl and the reference that does not sign).
// The whole run again, judged alike, with the replicas and the reference's
// database on tmpfs (TMPDIR=/dev/shm), so that the disk's share of both
// sides is out of the figure. Beside the ratio: how long the service took
// answering (and its processor time for that and for reading the requests)
// and how long it waited for the next request on the connection (the
// client's turn), for the pass and for curl; the vault object client's
// reads alone, in memory and with the session in a GNOME keyring
// (support/KeyringFixture). Each turn also prints the processor time of the
// pass by thread (the caller's, the transport's, the replica and workers),
// how long runnable threads waited for a processor, and the service's own
// processor time, so that a slip shows whether it is this process's work,
// the service's or a loaded machine's. Prints every figure with met or
// MISSED; exits with status 1 when one is missed. Figures on a loaded
// machine are provisional.

#include "cloud/integration/SyncCloudKit.h"

#include "cloud/CloudDeviceAuthorization.h"
#include "cloud/CloudVaultProof.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/TarnwickAccountClient.h"
#include "cloud/TarnwickDeviceClient.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replication/CloudSyncEngine.h"
#include "cloud/vault/CloudVaultClient.h"
#include "cloud/vault/VaultKeyManager.h"
#include "cloud/CloudCrypto.h"
#include "foundation/SecretServiceStore.h"
#include "support/KeyringFixture.h"
#include "../support/ProcessCPU.h"
#include "../support/ThreadTimes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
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
// the cursor), and the retry reset. With `waitMs`, each transaction begins
// after a wait that long (as each of the pass's begins after a request's
// round trip). The transactions' own time, waits left out; milliseconds.
struct RawTransactions {
    double totalMs = 0;
    double uploadsMs = 0;
};

RawTransactions rawSQLiteTransactions(const QString& path, const std::vector<QByteArray>& records, double waitMs)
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
    std::int64_t totalNs = 0;
    // One transaction after the wait; its own time.
    auto timed = [&](auto&& body) {
        if (waitMs > 0) {
            const timespec wait{0, long(waitMs * 1e6)};
            nanosleep(&wait, nullptr);
        }
        QElapsedTimer transaction;
        transaction.start();
        exec("BEGIN IMMEDIATE");
        body();
        exec("COMMIT");
        const std::int64_t ns = transaction.nsecsElapsed();
        totalNs += ns;
        return ns;
    };
    RawTransactions result;
    std::int64_t uploadNs = 0;
    for (int i = 0; i < uploads; ++i) {
        const std::string id = idOf("a", i);
        const QByteArray& bytes = records[std::size_t(i) % records.size()];
        uploadNs += timed([&] {
            sqlite3_bind_blob(settle, 1, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(settle, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            step(settle);
            sqlite3_bind_text(drop, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            step(drop);
        });
    }
    result.uploadsMs = double(uploadNs) / 1e6;
    for (int i = 0; i < downloads; ++i) {
        const std::string id = idOf("b", i);
        const QByteArray& bytes = records[std::size_t(i) % records.size()];
        timed([&] {
            sqlite3_bind_text(apply, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(apply, 2, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
            step(apply);
            sqlite3_bind_int64(cursor, 1, i + 1);
            step(cursor);
        });
    }
    timed([&] { exec("UPDATE meta SET retry_attempt=0,retry_not_before=0 WHERE id=1"); });
    result.totalMs = double(totalNs) / 1e6;
    for (sqlite3_stmt* statement : {settle, drop, apply, cursor})
        sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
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
    QByteArray body;
    // "X-Tarnwick-..." headers, as curl sends them.
    QStringList proof;
};

// The proof headers of a request signed as the program signs it: the
// device, the time, a fresh nonce of the client's size and the Ed25519
// signature of the cloud-data proof over the method, target and body.
QStringList signedProof(const CloudDeviceAuthorization& authorization, const CurlRequest& request)
{
    const TarnwickAccountSession& session = authorization.session();
    const QByteArray nonce = secureRandomBytes(TarnwickDeviceClient::proofNonceBytes);
    const qint64 sentAt = QDateTime::currentSecsSinceEpoch();
    const QByteArray message = CloudVaultProof::message(session.accountID, session.deviceID, request.method,
                                                        request.path, nonce, sentAt, request.body);
    return {"X-Tarnwick-Device: " + session.deviceID, "X-Tarnwick-Sent-At: " + QString::number(sentAt),
            "X-Tarnwick-Nonce: " + base64URLEncode(nonce),
            "X-Tarnwick-Signature: " + base64URLEncode(authorization.installation().sign(message))};
}

// The pass's own cryptography alone, on this thread: `proofs` request
// proofs made as the pass makes one for each request (a fresh nonce, the
// cloud-data proof message and its Ed25519 signature with the
// installation's key), and `mutations` opened and checked as the pass checks
// each upload before it goes and each downloaded object (of these sizes)
// before it is applied; milliseconds.
struct CryptoAlone {
    double signingMs = 0;
    double openingMs = 0;
};

CryptoAlone cryptoAlone(const CloudDeviceAuthorization& authorization, int proofs,
                        const std::vector<CloudPreparedMutation>& mutations, const VaultRootKeys& roots,
                        const VaultScope& scope)
{
    CryptoAlone result;
    const CurlRequest lookup{QStringLiteral("GET"),
                             QStringLiteral("/v1/vault/objects/taskReceipt/") + test::syncObjectID(0), {}, {}, {}};
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < proofs; ++i)
        (void)signedProof(authorization, lookup);
    result.signingMs = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    for (const CloudPreparedMutation& mutation : mutations)
        CloudSyncEngine::verifyPreparedUpload(mutation, roots, scope);
    result.openingMs = double(clock.nsecsElapsed()) / 1e6;
    return result;
}

// Stand-ins of the same sizes for a service that checks no proof.
QStringList standInProof(const QString& deviceID)
{
    return {"X-Tarnwick-Device: " + deviceID,
            "X-Tarnwick-Sent-At: " + QString::number(QDateTime::currentSecsSinceEpoch()),
            "X-Tarnwick-Nonce: " + base64URLEncode(QByteArray(TarnwickDeviceClient::proofNonceBytes, 'n')),
            "X-Tarnwick-Signature: " + base64URLEncode(QByteArray(64, 's'))};
}

// curl sending `requests` in one run (one kept connection), with `rate` at
// most that many a second (curl waits before a transfer that would start
// sooner); the sum of the transfers' times in milliseconds, waits left out.
// Every answer must be 2xx.
double curlRequests(const QString& curl, const QString& authority, const QString& origin, const QString& token,
                    const std::vector<CurlRequest>& requests, int rate = 0)
{
    QStringList arguments;
    if (rate > 0)
        arguments << QStringLiteral("--rate") << QStringLiteral("%1/s").arg(rate);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const CurlRequest& request = requests[i];
        if (i > 0)
            arguments << QStringLiteral("--next");
        arguments << "--http1.1" << "-s" << "--cacert" << authority << "-X" << request.method << "-H"
                  << "Authorization: Bearer " + token;
        for (const QString& header : request.proof)
            arguments << "-H" << header;
        arguments << "-H" << "Accept: application/json" << "-o" << "/dev/null" << "-w" << "%{http_code} %{time_total}\\n";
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

// The reference program running `requests` in order (see
// SyncPassReference.cpp); its time from the first request to the last
// commit, milliseconds.
double referenceRun(const QString& program, const QString& planPath, const QString& origin, const QString& authority,
                    const QString& token, const QString& database, const std::vector<CurlRequest>& requests,
                    const std::vector<QString>& then, const std::vector<QString>& ids,
                    const std::optional<QJsonObject>& signing)
{
    QJsonArray list;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const CurlRequest& request = requests[i];
        QJsonObject item{{"method", request.method}, {"path", request.path},
                         {"headers", QJsonArray::fromStringList(request.proof)}, {"then", then[i]}, {"id", ids[i]}};
        if (!request.body.isEmpty())
            item.insert("body", QString::fromUtf8(request.body));
        list.append(item);
    }
    QJsonObject plan{{"origin", origin}, {"authority", authority}, {"token", token}, {"database", database},
                     {"requests", list}};
    if (signing)
        plan.insert("signing", *signing);
    QFile file(planPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(plan).toJson(QJsonDocument::Compact)) < 0)
        throw Failure{"plan not written"};
    file.close();
    QProcess process;
    process.start(program, {planPath});
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw Failure{"the reference failed: " + process.readAllStandardError().toStdString()};
    const QList<QByteArray> parts = process.readAllStandardOutput().trimmed().split(' ');
    if (parts.size() != 3 || parts[0] != "reference" || parts[2].toULongLong() != requests.size())
        throw Failure{"the reference said something else"};
    return parts[1].toDouble();
}

// The figures of one kind of turn: the service checking every proof (the
// pass's, and curl's signed ones) or none (curl's stand-ins).
// Of curl: spaced (curl, curlAnswering...) and back to back.
struct Figures {
    std::vector<double> reference, preSignedReference;
    std::vector<double> pass, curl, curlBackToBack, sqlite, sqliteBackToBack, transportPerRequest, rates;
    std::vector<double> passAnswering, passAnsweringCpu, passReadingCpu, passWaiting;
    std::vector<double> curlAnswering, curlAnsweringCpu, curlReadingCpu, curlWaiting;
    std::vector<double> backToBackAnswering, backToBackAnsweringCpu, backToBackReadingCpu, backToBackWaiting;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // The run again on tmpfs is this program once more with TMPDIR there.
    const bool onTmpfs = qEnvironmentVariable("TW_SYNC_PASS_ON_TMPFS") == QLatin1String("1");
    const QString referenceProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/tw_sync_pass_reference");
    if (!QFile::exists(referenceProgram)) {
        std::printf("the reference program is not built: MISSED\n");
        return 1;
    }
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
    Figures checked, unchecked;
    std::vector<double> clientTimes, keyringClientTimes, roundTripTimes, signingTimes, openingTimes;
    std::vector<double> rawUploadTimes, rawWaitedUploadTimes, rawWaits;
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
        test::FakeCloudFixture& cloud = kit.cloud();

        int next = 0;
        // Turns alternate: the service checking every proof, then checking
        // none; `turns` of each.
        for (int turn = 0; turn < 2 * turns; ++turn) {
            const bool checking = turn % 2 == 0;
            Figures& figures = checking ? checked : unchecked;
            // The other computer's 200 new objects.
            std::vector<QString> theirs;
            for (int i = 0; i < downloads; ++i) {
                theirs.push_back(test::syncObjectID(0x100000 + next++));
                kit.put(b, test::taskReceipt(theirs.back(), "from the other computer, turn " + std::to_string(turn)));
            }
            if (kit.syncUntilSettled(b).phase != CloudSyncPhase::synced)
                throw Failure{"the other computer did not settle"};
            // This computer's 500 frozen uploads: the pass sends the first
            // 100 (object-key order), the reference the next 100, curl the
            // next 100 back to back and the 100 after spaced, the reference
            // with proofs made before its clock the last 100.
            auto root = std::make_shared<VaultRootKey>(a.keys->currentRootKey());
            auto first = next;
            next += 5 * uploads;
            const std::vector<QByteArray> bodies = kit.onReplica(a, [first, root](SQLiteCloudReplicaStore& store) {
                for (int i = 0; i < 5 * uploads; ++i) {
                    const QString id = test::syncObjectID(first + i);
                    store.apply(CloudLocalEdit::put(test::taskReceipt(id, "from this computer " + std::to_string(i)),
                                                    root->duplicate()));
                    store.markRemoteMissing(VaultObjectKind::taskReceipt, id);
                    if (!store.prepareMutation(VaultObjectKind::taskReceipt, id, *root))
                        throw Failure{"no upload prepared"};
                }
                std::vector<QByteArray> out;
                for (const CloudPreparedMutation& mutation : store.outboxPage(std::nullopt, 5 * uploads))
                    out.push_back(mutation.body());
                return out;
            });
            // The session, installation and token the pass signs with.
            const CloudDeviceAuthorization authorization = kit.value(a.account->deviceAuthorization());

            cloud.setProofChecks(checking);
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

            // curl: the same kinds of requests, as many, with the uploads of
            // `set` (1 or 2) and their proofs made before the clock starts;
            // with `rate`, at most that many requests a second.
            const std::int64_t before = report.cursor - downloads;
            struct CurlRun {
                double ms = 0, cpuMs = 0, serviceMs = 0;
                int seen = 0;
                std::size_t requests = 0;
                test::FakeCloudFixture::Timing timing;
            };
            auto curlRun = [&](int set, int rate) {
                std::vector<CurlRequest> requests;
                for (int i = 0; i < otherReads; ++i)
                    requests.push_back({QStringLiteral("GET"), QStringLiteral("/v1/vault/state"), {}, {}, {}});
                for (int i = 0; i < puts && i < uploads; ++i) {
                    const int index = set * uploads + i;
                    const QString file = folder.filePath(QStringLiteral("body-%1.json").arg(index));
                    const QByteArray& body = bodies[std::size_t(index)];
                    QFile out(file);
                    if (!out.open(QIODevice::WriteOnly) || out.write(body) < 0)
                        throw Failure{"body not written"};
                    requests.push_back({QStringLiteral("PUT"),
                                        QStringLiteral("/v1/vault/objects/taskReceipt/") + test::syncObjectID(first + index),
                                        file, body, {}});
                }
                for (int i = 0; i < feedPages; ++i)
                    requests.push_back({QStringLiteral("GET"),
                                        QStringLiteral("/v1/vault/changes?cursor=%1&limit=100").arg(before + 100 * i),
                                        {}, {}, {}});
                for (int i = 0; i < objectReads; ++i)
                    requests.push_back({QStringLiteral("GET"),
                                        QStringLiteral("/v1/vault/objects/taskReceipt/") + theirs[std::size_t(i) % theirs.size()],
                                        {}, {}, {}});
                for (CurlRequest& request : requests)
                    request.proof = checking ? signedProof(authorization, request)
                                             : standInProof(authorization.session().deviceID);
                CurlRun run;
                run.requests = requests.size();
                cloud.setProofChecks(checking);
                cloud.resetCounts();
                const double serviceBeforeCurl = bench::processCPUMs(cloud.processID());
                const double curlCpuBefore = bench::childrenCPUSeconds();
                run.ms = curlRequests(curl, authorityPath, kit.origin(), authorization.accessToken(), requests, rate);
                run.cpuMs = (bench::childrenCPUSeconds() - curlCpuBefore) * 1e3;
                run.serviceMs = bench::processCPUMs(cloud.processID()) - serviceBeforeCurl;
                run.seen = cloud.requestCount(QStringLiteral("*"), QStringLiteral("/*"));
                run.timing = cloud.timing();
                cloud.setProofChecks(true);
                return run;
            };
            // The reference: the pass's requests in its order with the
            // uploads of `set`, each followed by its transaction; signing
            // each request as it goes out, or (`signsItself` false) with the
            // proofs made before its clock starts.
            const auto referenceTurn = [&](int set, bool signsItself) {
                std::vector<CurlRequest> requests;
                std::vector<QString> then, ids;
                const auto add = [&](CurlRequest request, const QString& step, const QString& id) {
                    if (!signsItself)
                        request.proof = checking ? signedProof(authorization, request)
                                                 : standInProof(authorization.session().deviceID);
                    requests.push_back(std::move(request));
                    then.push_back(step);
                    ids.push_back(id);
                };
                for (int i = 0; i < otherReads; ++i)
                    add({QStringLiteral("GET"), QStringLiteral("/v1/vault/state"), {}, {}, {}}, {}, {});
                for (int i = 0; i < puts && i < uploads; ++i) {
                    const int index = set * uploads + i;
                    const QString id = test::syncObjectID(first + index);
                    add({QStringLiteral("PUT"), QStringLiteral("/v1/vault/objects/taskReceipt/") + id, {},
                         bodies[std::size_t(index)], {}},
                        QStringLiteral("settle"), id);
                }
                int read = 0;
                for (int page = 0; page < feedPages; ++page) {
                    add({QStringLiteral("GET"),
                         QStringLiteral("/v1/vault/changes?cursor=%1&limit=100").arg(before + 100 * page), {}, {}, {}},
                        {}, {});
                    for (int i = 0; i < 100 && read < objectReads; ++i, ++read) {
                        const QString id = theirs[std::size_t(read) % theirs.size()];
                        add({QStringLiteral("GET"), QStringLiteral("/v1/vault/objects/taskReceipt/") + id, {}, {}, {}},
                            QStringLiteral("apply"), id);
                    }
                }
                std::optional<QJsonObject> signing;
                if (signsItself) {
                    const TarnwickAccountSession& session = authorization.session();
                    signing = QJsonObject{
                        {"key", QString::fromLatin1(authorization.installation().privateKey().toHex())},
                        {"account", session.accountID},
                        {"device", session.deviceID}};
                }
                cloud.setProofChecks(checking);
                const QString name = QStringLiteral("%1-%2").arg(turn).arg(set);
                const double ms = referenceRun(referenceProgram, folder.filePath(QStringLiteral("plan-%1.json").arg(name)),
                                               kit.origin(), authorityPath, authorization.accessToken(),
                                               folder.filePath(QStringLiteral("reference-%1.sqlite").arg(name)),
                                               requests, then, ids, signing);
                cloud.setProofChecks(true);
                return ms;
            };
            const double referenceMs = referenceTurn(1, true);
            const double preSignedReferenceMs = referenceTurn(4, false);
            figures.reference.push_back(referenceMs);
            figures.preSignedReference.push_back(preSignedReferenceMs);

            const CurlRun backToBackCurl = curlRun(2, 0);
            const double curlMs = backToBackCurl.ms;
            const double curlCpuMs = backToBackCurl.cpuMs;
            const double curlServiceMs = backToBackCurl.serviceMs;
            const int seenForCurl = backToBackCurl.seen;
            const test::FakeCloudFixture::Timing curlTiming = backToBackCurl.timing;

            // The steps alone, as the program meets them (every proof
            // checked): in the checking turns.
            double refreshMs = 0, clientMs = 0;
            std::optional<ThreadSplit> readsSplit;
            CryptoAlone crypto;
            if (checking) {
                std::vector<CloudPreparedMutation> mutations;
                for (int i = 0; i < uploads + downloads; ++i)
                    mutations.push_back(CloudPreparedMutation::make(scope, VaultObjectKind::taskReceipt,
                                                                    test::syncObjectID(first + i), QStringLiteral("PUT"),
                                                                    bodies[std::size_t(i)]));
                VaultRootKeys roots;
                for (const std::uint64_t epoch : a.keys->rootKeyEpochs())
                    roots.push_back(a.keys->rootKey(epoch));
                crypto = cryptoAlone(authorization, requestsPerPass, mutations, roots, scope);
                signingTimes.push_back(crypto.signingMs);
                openingTimes.push_back(crypto.openingMs);
                refreshMs = kit.value(refreshAlone(a.keys, a.lease));
                const bench::ThreadSample readsBefore = bench::ThreadSample::of();
                clientMs = kit.value(clientReads(a.client, theirs));
                readsSplit.emplace(bench::ThreadSample::of().since(readsBefore));
                clientTimes.push_back(clientMs);
                roundTripTimes.push_back(kit.value(replicaRoundTrips(a.replica, uploads + downloads)));
                if (c)
                    keyringClientTimes.push_back(kit.value(clientReads(c->client, theirs)));
            }

            // raw sqlite3: back to back, and each transaction after a wait
            // as long as one of curl's requests took.
            std::vector<QByteArray> records(bodies.begin(), bodies.end());
            const RawTransactions backToBack =
                rawSQLiteTransactions(folder.filePath(QStringLiteral("raw-%1.sqlite").arg(turn)), records, 0);
            const double requestMs = curlMs / double(std::max<std::size_t>(backToBackCurl.requests, 1));
            const RawTransactions waited = rawSQLiteTransactions(
                folder.filePath(QStringLiteral("raw-waited-%1.sqlite").arg(turn)), records, requestMs);
            rawUploadTimes.push_back(backToBack.uploadsMs);
            rawWaitedUploadTimes.push_back(waited.uploadsMs);
            rawWaits.push_back(requestMs);
            // curl once more, with the third 100 uploads, each request
            // starting one raw sqlite3 transaction after the one before:
            // the service meets them spaced as a program that commits
            // between its requests spaces them.
            const double transactionMs = waited.totalMs / (uploads + downloads + 1);
            const int rate = std::max(1, int(1000.0 / (requestMs + transactionMs)));
            const CurlRun spacedCurl = curlRun(3, rate);

            // The transport's own processor time: its thread and any network
            // thread it hands work to.
            figures.transportPerRequest.push_back((passSplit.transport + passSplit.network) * 1e3
                                                  / std::max(1, requestsPerPass));
            figures.pass.push_back(passMs);
            figures.curl.push_back(spacedCurl.ms);
            figures.curlBackToBack.push_back(curlMs);
            figures.sqlite.push_back(waited.totalMs);
            figures.sqliteBackToBack.push_back(backToBack.totalMs);
            figures.passAnswering.push_back(passTiming.answeringMs);
            figures.passAnsweringCpu.push_back(passTiming.answeringCpuMs);
            figures.passReadingCpu.push_back(passTiming.readingCpuMs);
            figures.passWaiting.push_back(passTiming.waitingMs);
            figures.curlAnswering.push_back(spacedCurl.timing.answeringMs);
            figures.curlAnsweringCpu.push_back(spacedCurl.timing.answeringCpuMs);
            figures.curlReadingCpu.push_back(spacedCurl.timing.readingCpuMs);
            figures.curlWaiting.push_back(spacedCurl.timing.waitingMs);
            figures.backToBackAnswering.push_back(curlTiming.answeringMs);
            figures.backToBackAnsweringCpu.push_back(curlTiming.answeringCpuMs);
            figures.backToBackReadingCpu.push_back(curlTiming.readingCpuMs);
            figures.backToBackWaiting.push_back(curlTiming.waitingMs);
            figures.rates.push_back(rate);

            std::printf("  turn %d, %s: pass %.0f ms (this process's processor time %.0f ms; %d requests: %d feed "
                        "pages, %d object reads, %d uploads, %d other reads, %d posts), the reference %.0f ms (with "
                        "its proofs made before its clock %.0f ms); sqlite3 %.0f ms (back to back %.0f ms), curl "
                        "%.0f ms at %d requests a second (back to back %.0f ms)\n",
                        turn, checking ? "the service checking every proof" : "the service checking no proof",
                        passMs, passCpuMs, requestsPerPass, feedPages, objectReads, puts, otherReads, posts,
                        referenceMs, preSignedReferenceMs, waited.totalMs, backToBack.totalMs, spacedCurl.ms, rate,
                        curlMs);
            if (readsSplit)
                std::printf("    steps alone: the control state's refresh %.1f ms, the object client's %d reads %.0f ms "
                            "(processor time: %s); the pass's own cryptography: its %d request proofs made %.1f ms, "
                            "%d envelopes of its sizes opened and checked %.1f ms\n",
                            refreshMs, downloads, clientMs, readsSplit->text().c_str(), requestsPerPass,
                            crypto.signingMs, uploads + downloads, crypto.openingMs);
            std::printf("    processor time (ms) of the pass: %s; the service %.0f for the %d requests it answered "
                        "(for curl's %d: the service %.0f, curl %.0f)\n",
                        passSplit.text().c_str(), passServiceMs, seenInPass, seenForCurl, curlServiceMs, curlCpuMs);
            std::printf("    raw sqlite3's %d upload transactions: %.0f ms back to back (%.2f ms each), %.0f ms when each "
                        "follows a wait of %.2f ms (%.2f ms each)\n",
                        uploads, backToBack.uploadsMs, backToBack.uploadsMs / uploads, waited.uploadsMs, requestMs,
                        waited.uploadsMs / uploads);
            const auto perWait = [](const test::FakeCloudFixture::Timing& t) {
                return t.waits > 0 ? t.waitingMs / t.waits : 0.0;
            };
            std::printf("    the service answering (processor time, reading the requests): the pass's %d requests "
                        "%.0f ms (%.0f, %.0f), curl's %d spaced %.0f ms (%.0f, %.0f), back to back %.0f ms (%.0f, "
                        "%.0f); waiting for the next request on a connection (the client's turn): the pass %.0f ms "
                        "(%.2f ms a request), curl spaced %.0f ms (%.2f), back to back %.0f ms (%.2f)\n",
                        passTiming.requests, passTiming.answeringMs, passTiming.answeringCpuMs,
                        passTiming.readingCpuMs, spacedCurl.timing.requests, spacedCurl.timing.answeringMs,
                        spacedCurl.timing.answeringCpuMs, spacedCurl.timing.readingCpuMs, curlTiming.answeringMs,
                        curlTiming.answeringCpuMs, curlTiming.readingCpuMs, passTiming.waitingMs, perWait(passTiming),
                        spacedCurl.timing.waitingMs, perWait(spacedCurl.timing), curlTiming.waitingMs,
                        perWait(curlTiming));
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

    const char* where = onTmpfs ? " (on tmpfs)" : "";
    const double pass = median(checked.pass);
    const double reference = median(checked.reference);
    const double ratio = pass / reference;
    const bool met = ratio <= 1.3;
    std::printf("sync pass%s of %d uploads and %d downloads, the service checking every proof: %.0f ms; the "
                "reference (libcurl, sqlite3 and OpenSSL on one thread, the pass's %d requests, each signed as it "
                "goes, and its transactions in its order, no waits) %.0f ms: %.2fx, %s (median of %d turns; "
                "provisional on a loaded machine); the transport's own processor time %.0f us a request\n",
                where, uploads, downloads, pass, requestsPerPass, reference, ratio,
                met ? "target 1.3x: met" : "target 1.3x: MISSED", turns,
                median(checked.transportPerRequest));
    const double preSigned = median(checked.preSignedReference);
    std::printf("  for information (no target): the reference with its proofs made before its clock starts, as this "
                "benchmark judged before, %.0f ms: %.2fx; the pass's own cryptography alone: its %d request proofs "
                "made %.1f ms, %d envelopes of its sizes opened and checked %.1f ms (the reference signs each request "
                "too and opens no envelope)\n",
                preSigned, pass / preSigned, requestsPerPass, median(signingTimes), uploads + downloads,
                median(openingTimes));
    const double sqlite = median(checked.sqlite);
    const double curlMs = median(checked.curl);
    std::printf("  for information, the references this benchmark judged by before (no target): raw sqlite3 doing "
                "its transactions, each after a wait as long as one of curl's requests, %.0f ms + curl sending the "
                "same requests on one kept connection, each one raw transaction after the one before (%.0f a "
                "second), %.0f ms = %.0f ms: %.2fx\n",
                sqlite, median(checked.rates), curlMs, sqlite + curlMs, pass / (sqlite + curlMs));
    std::printf("  steps: the service answering the pass %.0f ms (processor %.0f ms; reading its requests %.0f ms) and "
                "waiting for its next requests %.0f ms; answering curl spaced %.0f ms (processor %.0f ms; reading "
                "%.0f ms), back to back %.0f ms (processor %.0f ms; reading %.0f ms) (medians; no target)\n",
                median(checked.passAnswering), median(checked.passAnsweringCpu), median(checked.passReadingCpu),
                median(checked.passWaiting), median(checked.curlAnswering), median(checked.curlAnsweringCpu),
                median(checked.curlReadingCpu), median(checked.backToBackAnswering),
                median(checked.backToBackAnsweringCpu), median(checked.backToBackReadingCpu));
    const double backToBackSQLite = median(checked.sqliteBackToBack);
    const double backToBackCurl = median(checked.curlBackToBack);
    std::printf("  the same, both references back to back (no target): raw sqlite3 %.0f ms + curl %.0f ms = %.0f ms: "
                "%.2fx\n",
                backToBackSQLite, backToBackCurl, backToBackSQLite + backToBackCurl,
                pass / (backToBackSQLite + backToBackCurl));
    std::printf("  the pass with the service checking no proof %.0f ms; the reference %.0f ms: %.2fx, with stand-in "
                "proof headers made before its clock %.0f ms: %.2fx (no target)\n",
                median(unchecked.pass), median(unchecked.reference), median(unchecked.pass) / median(unchecked.reference),
                median(unchecked.preSignedReference), median(unchecked.pass) / median(unchecked.preSignedReference));
    const double earlierPass = median(unchecked.pass);
    const double earlierSQLite = median(unchecked.sqliteBackToBack);
    const double earlierCurl = median(unchecked.curlBackToBack);
    std::printf("  for information, as this benchmark measured before (no target): the pass with the service checking "
                "no proof %.0f ms; raw sqlite3 back to back %.0f ms + curl back to back with stand-in proof headers "
                "%.0f ms = %.0f ms: %.2fx; the service answering the pass %.0f ms (processor %.0f ms) and curl %.0f "
                "ms (processor %.0f ms)\n",
                earlierPass, earlierSQLite, earlierCurl, earlierSQLite + earlierCurl,
                earlierPass / (earlierSQLite + earlierCurl), median(unchecked.passAnswering),
                median(unchecked.passAnsweringCpu), median(unchecked.backToBackAnswering),
                median(unchecked.backToBackAnsweringCpu));
    std::printf("  raw sqlite3's %d upload transactions back to back %.0f ms (%.2f ms each), each after a wait of "
                "%.2f ms %.0f ms (%.2f ms each) (medians; no target)\n",
                uploads, median(rawUploadTimes), median(rawUploadTimes) / uploads, median(rawWaits),
                median(rawWaitedUploadTimes), median(rawWaitedUploadTimes) / uploads);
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
    std::fflush(stdout);
    bool metOnTmpfs = true;
    if (!onTmpfs) {
        // The same with every database on tmpfs, judged the same way.
        QProcess again;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), QStringLiteral("/dev/shm"));
        environment.insert(QStringLiteral("TW_SYNC_PASS_ON_TMPFS"), QStringLiteral("1"));
        again.setProcessEnvironment(environment);
        again.setProcessChannelMode(QProcess::ForwardedChannels);
        std::printf("the same on tmpfs (TMPDIR=/dev/shm):\n");
        std::fflush(stdout);
        again.start(QCoreApplication::applicationFilePath(), {});
        metOnTmpfs = again.waitForFinished(-1) && again.exitStatus() == QProcess::NormalExit && again.exitCode() == 0;
    }
    return met && metOnTmpfs ? 0 : 1;
}
