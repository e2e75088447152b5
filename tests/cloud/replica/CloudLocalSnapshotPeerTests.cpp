// The sealed snapshot's format against its second implementation
// (tests/support/vaultpeer/snapshot.py, Python's cryptography): the peer
// opens what the program sealed, and the program opens what the peer sealed
// with headers of its choosing, so one misreading of the key derivation,
// the additional data or the stored form has two chances to show.

#include "cloud/replica/ReplicaEditsTestKit.h"

#include "cloud/replica/CloudLocalSnapshot.h"
#include "support/TestSupport.h"
#include "support/VaultPeerProcess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// Both tests collect their cases into one request array, hand it to a single peer run through
// runPeer, and pair results with requests by position. In the first the program seals and the peer
// answers with the plaintext in hex or an error; in the second the peer seals under given headers
// and the program decodes and opens. The sides can agree only because each request carries the
// same scope, root epoch 5 and fixedMaterial() that the C++ side uses.
constexpr int peerLimit = 120000;

QByteArray fixedMaterial()
{
    QByteArray material(32, '\0');
    // Byte i is 0xa0 + i, so the 32 bytes run from 0xa0 to 0xbf (i = 31) with no two alike; a side
    // that shifted or reversed them would work from a different key.
    for (int i = 0; i < 32; ++i)
        material[i] = char(0xa0 + i);
    return material;
}

QJsonObject scopeJSON(const VaultScope& scope)
{
    // The issuer goes over as absoluteIssuerText(), the other three as the scope holds them. The
    // peer has to bind the same four texts, or nothing opens across the two sides.
    return {{"issuer", scope.absoluteIssuerText()},
            {"subject", scope.subject},
            {"accountID", scope.accountID},
            {"vaultID", scope.vaultID}};
}

QJsonObject rootJSON(std::uint64_t epoch)
{
    // The epoch travels as decimal text ("5"), which keeps all 64 bits whatever number type a JSON
    // reader uses.
    return {{"keyEpoch", QString::number(epoch)}, {"material", hexOf(fixedMaterial())}};
}

std::optional<QJsonArray> runPeer(const QJsonArray& requests)
{
    const std::optional<QByteArray> answer = runVaultPeerOnce(
        QStringLiteral(TW_SOURCE_DIR "/tests/support/vaultpeer/snapshot.py"), {},
        QJsonDocument(QJsonObject{{"requests", requests}}).toJson(QJsonDocument::Compact), peerLimit, "snapshot");
    // No failure is recorded here; the caller's ASSERT_TRUE on the result ends the test.
    if (!answer)
        return std::nullopt;
    // An answer that is not JSON, or that has no "results" array, becomes an empty array here, and
    // the size check then reports it as 0 answers.
    QJsonArray results = QJsonDocument::fromJson(*answer).object().value("results").toArray();
    // The tests index the results by request position, so a short answer has to stop here, before
    // QJsonArray::at is given an index past the end.
    if (results.size() != requests.size()) {
        ADD_FAILURE() << "the snapshot peer answered " << results.size() << " of " << requests.size();
        return std::nullopt;
    }
    return results;
}

TEST(CloudLocalSnapshotPeer, PeerOpensWhatTheProgramSealed)
{
    if (const auto missing = vaultPeerMissing())
        TW_SKIP_MISSING_PEER(missing->toStdString());
    const VaultRootKey root(5, fixedMaterial());
    const QString id = editsUUID(0xc0de, 1);
    const VaultScope scope = replicaScope();

    struct Case {
        const char* name;
        CloudLocalSnapshot snapshot;
        VaultObjectKind kind;
        QByteArray plaintext;
    };
    std::vector<Case> cases;
    const QByteArray payloadJSON = receiptPayload(id, "sealed here").canonicalJSON();
    cases.push_back({"put without base", CloudLocalSnapshot::seal(putEdit(id, "sealed here", root), scope, 1,
                                                                  std::nullopt),
                     VaultObjectKind::taskReceipt, payloadJSON});
    cases.push_back({"put on base 0",
                     CloudLocalSnapshot::seal(putEdit(id, "sealed here", root), scope, 3, 0),
                     VaultObjectKind::taskReceipt, payloadJSON});
    // Both numbers need more than 32 bits: local version 2^40, and 2^63 - 1, the largest causal
    // base that sealing accepts.
    cases.push_back({"deletion on base 2^63 - 1",
                     CloudLocalSnapshot::seal(deleteEdit(id, root, VaultObjectKind::credential), scope,
                                              std::int64_t{1} << 40, (std::uint64_t{1} << 63) - 1),
                     VaultObjectKind::credential, QByteArray()});

    QJsonArray requests;
    for (const Case& c : cases)
        requests.append(QJsonObject{{"op", "open"},
                                    {"scope", scopeJSON(scope)},
                                    {"root", rootJSON(5)},
                                    {"kind", QString::fromLatin1(rawValue(c.kind).data())},
                                    {"id", id},
                                    {"snapshot", QString::fromUtf8(c.snapshot.encoded())}});
    // The base's presence is bound apart from its value, on the peer too.
    CloudLocalSnapshot baseRemoved = cases[1].snapshot;
    // Only the header member goes; nonce and ciphertext stay as they were sealed on base 0. A form
    // that bound a missing base as 0 would authenticate both alike.
    baseRemoved.causalBase.reset();
    requests.append(QJsonObject{{"op", "open"},
                                {"scope", scopeJSON(scope)},
                                {"root", rootJSON(5)},
                                {"kind", "taskReceipt"},
                                {"id", id},
                                {"snapshot", QString::fromUtf8(baseRemoved.encoded())}});

    const std::optional<QJsonArray> results = runPeer(requests);
    ASSERT_TRUE(results.has_value());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(results->at(qsizetype(i)).toObject().value("plaintext").toString() == hexOf(cases[i].plaintext))
            << cases[i].name;
    // Index 3 is baseRemoved, appended after the three cases at 0 to 2.
    EXPECT_EQ(results->at(3).toObject().value("error").toString(), QStringLiteral("corrupt"));
}

TEST(CloudLocalSnapshotPeer, ProgramOpensWhatThePeerSealed)
{
    if (const auto missing = vaultPeerMissing())
        TW_SKIP_MISSING_PEER(missing->toStdString());
    const VaultRootKey root(5, fixedMaterial());
    const QString id = editsUUID(0xbeef, 2);
    const VaultScope scope = replicaScope();
    const QByteArray payloadJSON = receiptPayload(id, "sealed by the peer").canonicalJSON();

    struct Case {
        const char* name;
        QJsonObject header;
        QByteArray plaintext;
        std::string expected; // the summary, "<none>" for a deletion, or an outcome
    };
    const QString editID = editsUUID(0xed17, 3);
    // The last row is authentic: the peer really seals the one byte "x" under DELETE. Its refusal
    // therefore has to come from the program's own rule that a deletion carries no plaintext, not
    // from a failed authentication.
    const std::vector<Case> cases = {
        {"put without base",
         {{"formatVersion", "1"}, {"editID", editID}, {"keyEpoch", "5"}, {"localVersion", "1"}, {"action", "PUT"}},
         payloadJSON, "sealed by the peer"},
        {"put on base 0",
         {{"formatVersion", "1"}, {"editID", editID}, {"keyEpoch", "5"}, {"localVersion", "9"}, {"action", "PUT"},
          {"causalBase", "0"}},
         payloadJSON, "sealed by the peer"},
        {"deletion on base 12",
         {{"formatVersion", "1"}, {"editID", editID}, {"keyEpoch", "5"}, {"localVersion", "2"}, {"action", "DELETE"},
          {"causalBase", "12"}},
         QByteArray(), "<none>"},
        {"deletion with a plaintext",
         {{"formatVersion", "1"}, {"editID", editID}, {"keyEpoch", "5"}, {"localVersion", "2"}, {"action", "DELETE"}},
         QByteArray("x"), "CloudReplicaError.corrupt"},
    };
    QJsonArray requests;
    for (const Case& c : cases)
        requests.append(QJsonObject{{"op", "seal"},
                                    {"scope", scopeJSON(scope)},
                                    {"root", rootJSON(5)},
                                    {"kind", "taskReceipt"},
                                    {"id", id},
                                    {"header", c.header},
                                    {"nonce", QStringLiteral("0102030405060708090a0b0c")},
                                    {"plaintext", hexOf(c.plaintext)}});
    const std::optional<QJsonArray> results = runPeer(requests);
    ASSERT_TRUE(results.has_value());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const QByteArray stored = results->at(qsizetype(i)).toObject().value("snapshot").toString().toUtf8();
        std::string summary;
        // The lambda fills summary only when both decode and open return; if either throws, the
        // outcome names the error and summary stays empty.
        const std::string outcome = outcomeOf([&] {
            const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(stored);
            EXPECT_EQ(snapshot.editID, editID) << cases[i].name;
            summary = summaryOf(snapshot.open(scope, VaultObjectKind::taskReceipt, id, root));
        });
        // One text column serves both kinds of row: the summary counts when nothing was thrown,
        // otherwise the error's name does.
        EXPECT_EQ(outcome == "ok" ? summary : outcome, cases[i].expected) << cases[i].name;
    }
}

} // namespace
} // namespace tw::test
