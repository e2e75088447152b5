// A business snapshot and all its pages over 1,000 sealed conversations
// (about 32 MiB of payload, the largest snapshot budget) through the
// business reader on the replica's thread, beside raw sqlite3 reading the
// same rows in the same order and raw AES-256-GCM (OpenSSL EVP) opening
// ciphertexts of the same sizes with the same additional data, in the same
// run and over the same database file.
//
// Each turn measures both modes, in alternating order, and a snapshot
// alone (two listings of the replica, no payload), which tells how much of
// the read is listing. Target: 1.3x the raw figure. Prints both figures with met or MISSED; exits with status 1
// when the target is missed.
//
// Beside them, the steps of ours, each in turns of its own: the replica's
// reads and openings of the same objects in steps of a page's most
// records without the reader (SQLiteCloudReplicaStore::currentPayloads,
// over its opening threads), and the decoding of the 1,000 plaintexts alone on one thread
// (VaultPayload::validating, the strict reading every opening ends with).

#include "cloud/CloudReplicaLease.h"
#include "cloud/VaultScope.h"
#include "cloud/data/DesktopCloudBusinessReader.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replica/SQLiteCloudReplicaStore.h"
#include "cloud/vault/CloudVaultRecords.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultRootKey.h"
#include "foundation/Async.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/BenchFigures.h"
#include "../support/ConversationReplica.h"

namespace {

using namespace tw;

constexpr int turns = 5;
constexpr int conversations = bench::replicaConversations;
volatile std::size_t sink = 0;

struct Gcm {
    static QByteArray seal(const unsigned char* key, const QByteArray& plaintext, const QByteArray& aad)
    {
        QByteArray out(12 + plaintext.size() + 16, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), 12);
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int length = 0;
        EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<unsigned char*>(out.data()));
        EVP_EncryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size()));
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()) + 12, &length,
                          reinterpret_cast<const unsigned char*>(plaintext.data()), int(plaintext.size()));
        EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + 12 + length, &length);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size());
        EVP_CIPHER_CTX_free(context);
        return out;
    }
    static QByteArray open(const unsigned char* key, const QByteArray& sealed, const QByteArray& aad)
    {
        const qsizetype body = sealed.size() - 12 - 16;
        QByteArray plaintext(body, '\0');
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int length = 0;
        EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<const unsigned char*>(sealed.data()));
        EVP_DecryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size()));
        EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plaintext.data()), &length,
                          reinterpret_cast<const unsigned char*>(sealed.data()) + 12, int(body));
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(sealed.data()) + 12 + body);
        sink = sink + std::size_t(EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(plaintext.data()) + length, &length));
        EVP_CIPHER_CTX_free(context);
        return plaintext;
    }
};

// What the raw side opens: per row, a ciphertext of the envelope's size
// under a key of its own and the envelope's additional data.
struct RawEnvelope {
    QByteArray sealed;
    QByteArray additionalData;
};

struct Fixture {
    QString base;
    std::vector<QByteArray> plaintexts;
    VaultScope scope = bench::replicaScope();
    VaultRootKey root{1};
    std::shared_ptr<CloudReplicaActor> actor;
    std::vector<RawEnvelope> raw;
    unsigned char rawKey[32] = {};
    std::int64_t payloadBytes = 0;
};

void fill(Fixture& fixture)
{
    RAND_bytes(fixture.rawKey, sizeof fixture.rawKey);
    auto keep = [&](const VaultConversationPayload& conversation, const VaultSealContext& context) {
        const QByteArray plaintext = VaultPayload(conversation).canonicalJSON();
        fixture.payloadBytes += plaintext.size();
        fixture.plaintexts.push_back(plaintext);
        fixture.raw.push_back(RawEnvelope{Gcm::seal(fixture.rawKey, plaintext, context.additionalData()),
                                          context.additionalData()});
    };
    fixture.actor = bench::fillConversationReplica(fixture.scope, fixture.base, fixture.root, keep);
}

double millisecondsOf(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

QCoro::Task<std::int64_t> readEverything(DesktopCloudBusinessReader& reader, std::shared_ptr<const VaultRootKeys> roots)
{
    const DesktopCloudBusinessSnapshot snapshot =
        co_await reader.makeSnapshot(DesktopCloudBusinessReader::maximumSnapshotBytes);
    std::int64_t records = 0;
    for (;;) {
        const DesktopCloudBusinessPage page = co_await reader.page(
            snapshot.id, DesktopCloudBusinessReader::maximumPageRecords, DesktopCloudBusinessReader::maximumPageBytes,
            roots);
        reader.commit(page);
        records += std::int64_t(page.records.size());
        if (!page.hasMore)
            break;
    }
    co_return records;
}

double ours(const Fixture& fixture)
{
    auto roots = std::make_shared<VaultRootKeys>();
    roots->push_back(fixture.root.duplicate());
    DesktopCloudBusinessReader reader(fixture.actor, fixture.scope, [] {});
    std::int64_t records = 0;
    const double ms = millisecondsOf([&] { records = waitFor(readEverything(reader, roots)); });
    if (records != conversations) {
        std::fprintf(stderr, "read %lld records\n", static_cast<long long>(records));
        std::exit(1);
    }
    return ms;
}

// Two listings: what every snapshot and every page pays besides payloads.
double listingsOnly(const Fixture& fixture)
{
    DesktopCloudBusinessReader reader(fixture.actor, fixture.scope, [] {});
    return millisecondsOf([&] {
        waitFor(reader.makeSnapshot(DesktopCloudBusinessReader::maximumSnapshotBytes));
    });
}

// The conversations' ids in the replica's order.
std::vector<QString> conversationIDs(const QString& databasePath)
{
    sqlite3* handle = nullptr;
    sqlite3_open_v2(databasePath.toUtf8().constData(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(handle, "SELECT id FROM replica_objects WHERE kind='conversation' ORDER BY kind,id", -1,
                       &select, nullptr);
    std::vector<QString> ids;
    while (sqlite3_step(select) == SQLITE_ROW)
        ids.push_back(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                                        sqlite3_column_bytes(select, 0)));
    sqlite3_finalize(select);
    sqlite3_close_v2(handle);
    return ids;
}

// The replica reading and opening the objects, a page's most records
// (64) a store step, as the reader's pages ask for them, without the
// reader around it.
double replicaAlone(const Fixture& fixture, const std::vector<QString>& ids)
{
    auto roots = std::make_shared<VaultRootKeys>();
    roots->push_back(fixture.root.duplicate());
    std::size_t opened = 0;
    const double ms = millisecondsOf([&] {
        const std::size_t step = std::size_t(DesktopCloudBusinessReader::maximumPageRecords);
        for (std::size_t from = 0; from < ids.size(); from += step) {
            std::vector<std::pair<VaultObjectKind, QString>> objects;
            for (std::size_t i = from; i < std::min(ids.size(), from + step); ++i)
                objects.emplace_back(VaultObjectKind::conversation, ids[i]);
            opened += waitFor(fixture.actor->run([objects = std::move(objects), roots](SQLiteCloudReplicaStore& replica) {
                std::size_t count = 0;
                for (SQLiteCloudReplicaStore::OpenedPayload& one : replica.currentPayloads(objects, *roots))
                    count += one.take() ? 1 : 0;
                return count;
            }));
        }
    });
    if (opened != std::size_t(conversations)) {
        std::fprintf(stderr, "the replica opened %zu objects\n", opened);
        std::exit(1);
    }
    return ms;
}

// The plaintexts decoded as an opening decodes them, on this thread.
double decodingAlone(const Fixture& fixture)
{
    return millisecondsOf([&] {
        for (const QByteArray& plaintext : fixture.plaintexts)
            sink = sink + std::size_t(VaultPayload::validating(plaintext, VaultObjectKind::conversation).kind() ==
                                      VaultObjectKind::conversation);
    });
}

// The same rows in the same order, 256 at a time, each row's record copied
// out and a ciphertext of its envelope's size opened.
double raw(const Fixture& fixture, const QString& databasePath)
{
    sqlite3* handle = nullptr;
    sqlite3_open_v2(databasePath.toUtf8().constData(), &handle, SQLITE_OPEN_READONLY, nullptr);
    const double ms = millisecondsOf([&] {
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(handle,
                           "SELECT kind,id,server_record FROM replica_objects JOIN replica_records USING(record_row) "
                           "WHERE (kind||'/'||id)>? "
                           "ORDER BY kind,id LIMIT 256",
                           -1, &select, nullptr);
        QByteArray cursor;
        std::size_t row = 0;
        for (;;) {
            sqlite3_bind_text(select, 1, cursor.constData(), int(cursor.size()), SQLITE_TRANSIENT);
            int count = 0;
            while (sqlite3_step(select) == SQLITE_ROW) {
                ++count;
                const QByteArray kind(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                                      sqlite3_column_bytes(select, 0));
                const QByteArray id(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                                    sqlite3_column_bytes(select, 1));
                const QByteArray record(static_cast<const char*>(sqlite3_column_blob(select, 2)),
                                        sqlite3_column_bytes(select, 2));
                sink = sink + std::size_t(record.size());
                const RawEnvelope& envelope = fixture.raw[row++];
                sink = sink + std::size_t(Gcm::open(fixture.rawKey, envelope.sealed, envelope.additionalData).size());
                cursor = kind + '/' + id;
            }
            sqlite3_reset(select);
            if (count < 256)
                break;
        }
        sqlite3_finalize(select);
        if (row != fixture.raw.size())
            std::exit(1);
    });
    sqlite3_close_v2(handle);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    Fixture fixture;
    fixture.base = folder.path() + QStringLiteral("/replicas");
    fill(fixture);
    QString databasePath;
    for (const QString& entry : QDir(fixture.base).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        databasePath = fixture.base + u'/' + entry + QStringLiteral("/replica.sqlite");
    std::printf("%d conversations, %.1f MiB of payload\n", conversations, double(fixture.payloadBytes) / 1048576.0);

    bench::Figures ourFigures, rawFigures, listingFigures;
    const QByteArray only = qgetenv("TW_BENCH_ONLY");
    for (int turn = 0; turn < turns; ++turn) {
        if (only != "ours" && turn % 2 == 0)
            rawFigures.add(raw(fixture, databasePath));
        if (only != "raw") {
            ourFigures.add(ours(fixture));
            listingFigures.add(listingsOnly(fixture));
        }
        if (only != "ours" && turn % 2 == 1)
            rawFigures.add(raw(fixture, databasePath));
    }
    bench::Figures replicaFigures, decodingFigures;
    if (only.isEmpty()) {
        const std::vector<QString> ids = conversationIDs(databasePath);
        for (int turn = 0; turn < turns; ++turn) {
            replicaFigures.add(replicaAlone(fixture, ids));
            decodingFigures.add(decodingAlone(fixture));
        }
    }
    waitFor(fixture.actor->close());

    const double ratio = rawFigures.median() > 0 ? ourFigures.median() / rawFigures.median() : 0;
    const bool met = ratio <= 1.3;
    std::printf("%-44s %9.1f ms  raw %9.1f ms  %.2fx (target <= 1.3x) %s\n", "business snapshot, 1,000 conversations",
                ourFigures.median(), rawFigures.median(), ratio, met ? "met" : "MISSED");
    std::printf("  ours %.1f to %.1f ms, raw %.1f to %.1f ms over %d turns; a snapshot alone (two listings) %.1f ms\n",
                ourFigures.min(), ourFigures.max(), rawFigures.min(), rawFigures.max(), turns,
                listingFigures.median());
    if (only.isEmpty())
        std::printf("  its steps, in turns of their own: the replica reading and opening the objects (64 a step, "
                    "over its opening threads) %.1f ms; decoding the %d plaintexts alone, one thread, %.1f ms\n",
                    replicaFigures.median(), conversations, decodingFigures.median());
    return met || !only.isEmpty() ? 0 : 1;
}
