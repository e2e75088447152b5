/*
 * Pins the exact bytes that CloudDataProof::message builds for a request, and the inputs that
 * verifiedMessage and canonicalTarget accept or refuse. An Input carries one request and feeds it
 * both to the C++ code, through message(), and to a second implementation, through command(), so
 * the two answers can be compared. The golden vectors give the expected bytes and also the base
 * request that other tests copy and alter. The target tests run one shared table through both
 * implementations. A change to the layout therefore has to reach the vectors and the peer as well.
 */
#include "cloud/CloudDataProof.h"
#include "cloud/CloudError.h"
#include "cloud/CloudLabels.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DeviceActionProof.h"
#include "cloud/vault/signing/VaultSigningPeer.h"
#include "support/TestSupport.h"

#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace tw {
namespace {

// Gives the bytes 0, 1, 2 and so on, so counting(24) ends in 0x17. Distinct bytes make a dropped
// or swapped nonce byte visible, which a constant fill would hide. The sizes used here stay far
// below 128, so the cast to char keeps every value.
QByteArray counting(int size)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(static_cast<char>(i));
    return bytes;
}

// The tests fill this aggregate by position, so the order of the fields matters: swapping two
// QString members would still compile and would silently change what the vectors mean.
struct Input {
    QString accountID;
    QString deviceID;
    QString method;
    QString path;
    QByteArray nonce;
    std::int64_t sentAt = 0;
    QByteArray body;

    QByteArray message() const
    {
        return CloudDataProof::message(accountID, deviceID, method, path, nonce, sentAt, body);
    }
    // The nonce and body travel as hex because JSON strings hold text, not raw bytes. The time
    // travels as decimal text because a reader that keeps JSON numbers as doubles would round
    // 9223372036854775807 up to 9223372036854775808.
    QJsonObject command() const
    {
        return {{"do", "message"},
                {"accountID", accountID},
                {"deviceID", deviceID},
                {"method", method},
                {"path", path},
                {"nonce", QString::fromLatin1(nonce.toHex())},
                {"sentAt", QString::number(sentAt)},
                {"body", QString::fromLatin1(body.toHex())}};
    }
};

// Fixed inputs and the bytes they give, computed once and kept here.
struct Golden {
    Input input;
    const char* hex;
};

const std::vector<Golden>& goldenVectors()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The GET request has to stay first, because other tests take front() as their valid
    // base request.
    static const std::vector<Golden> vectors{
        // A change-feed read: upper-case account ID as the session holds
        // it, the query signed, the digest of no bytes at the end.
        {{QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"), QStringLiteral("device-1"), QStringLiteral("GET"),
          QStringLiteral("/v1/vault/changes?cursor=5&limit=50"), counting(24), 1700000000, {}},
         "7461726e7769636b2d636c6f75642d646174612d70726f6f662d76310000000024304638464144"
         "35422d443943422d343639462d413136352d373038363737323839353045000000086465766963"
         "652d3100000003474554000000232f76312f7661756c742f6368616e6765733f637572736f723d"
         "35266c696d69743d353000000018000102030405060708090a0b0c0d0e0f101112131415161700"
         "0000006553f100e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // An object upload: a 32-byte nonce, a sent-at before 1970 (eight
        // FF bytes), a body with a multi-byte character and a slash.
        {{QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), QStringLiteral("device-1"), QStringLiteral("PUT"),
          QStringLiteral("/v1/vault/objects/conversation/0f8fad5b-d9cb-469f-a165-70867728950e"),
          QByteArray(32, '\xff'), -1, QByteArrayLiteral("{\"a\":\"\xc3\xa9/\"}")},
         "7461726e7769636b2d636c6f75642d646174612d70726f6f662d76310000000024306638666164"
         "35622d643963622d343639662d613136352d373038363737323839353065000000086465766963"
         "652d3100000003505554000000432f76312f7661756c742f6f626a656374732f636f6e76657273"
         "6174696f6e2f30663866616435622d643963622d343639662d613136352d373038363737323839"
         "35306500000020ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
         "ffffffffffffffff781dd7f77a5acc663dd55874638df31313d063b6e913c82a5dc9846f12be63ac"},
    };
    return vectors;
}

TEST(CloudDataProof, MessagesMatchTheirGoldenVectors)
{
    for (const Golden& golden : goldenVectors()) {
        SCOPED_TRACE(golden.input.method.toStdString() + " " + golden.input.path.toStdString());
        EXPECT_EQ(golden.input.message().toHex(), QByteArray(golden.hex));
    }
    // The label opens the message, one zero byte after it.
    const QByteArray message = goldenVectors().front().input.message();
    // Adding the char '\0' appends one real byte. Adding the string "\0" would append nothing,
    // since a C string ends at its first zero, and the separator would go unchecked.
    EXPECT_TRUE(message.startsWith(QByteArray(cloudlabels::cloudDataProofBytes.toByteArray() + '\0')));
}

TEST(CloudDataProof, TheSecondImplementationBuildsTheSameBytes)
{
    test::VaultSigningPeer peer;
    // The peer is started before the first question. A value returned here holds the text that is
    // passed to the skip macro.
    if (auto missing = peer.start())
        TW_SKIP_MISSING_PEER(missing->toStdString());
    std::vector<Input> inputs;
    for (const Golden& golden : goldenVectors())
        inputs.push_back(golden.input);
    // Multi-byte identifiers, an empty method, the extreme times, a large body.
    inputs.push_back({QStringLiteral("账户"), QStringLiteral("设备"), QString(), QStringLiteral("/é"), counting(16),
                      std::numeric_limits<std::int64_t>::min(), QByteArray(70000, 'b')});
    inputs.push_back({QStringLiteral("a"), QStringLiteral("d"), QStringLiteral("DELETE"), QStringLiteral("/"),
                      counting(32), std::numeric_limits<std::int64_t>::max(), "x"});
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.path.toStdString());
        const QJsonObject answer = peer.ask(input.command());
        // An answer without a "hex" string reads as empty text and fails here, because the message
        // holds at least its label.
        EXPECT_EQ(answer.value(QStringLiteral("hex")).toString().toLatin1(), input.message().toHex());
    }
}

TEST(CloudDataProof, EveryFieldReachesTheBytes)
{
    const Input base = goldenVectors().front().input;
    // Most changes keep the field's length (GET to GEU, the nonce's first byte from 0 to 1), so
    // the difference must come from the content and not from a length alone.
    std::vector<std::function<void(Input&)>> changes{
        [](Input& in) { in.accountID[0] = u'1'; },
        [](Input& in) { in.deviceID[0] = u'e'; },
        [](Input& in) { in.method = QStringLiteral("GEU"); },
        [](Input& in) { in.path[1] = u'w'; },
        [](Input& in) { in.nonce[0] = '\x01'; },
        [](Input& in) { in.sentAt += 1; },
        [](Input& in) { in.body = "x"; },
        // Moving a byte from one field to the next is not the same message.
        [](Input& in) {
            // The account ID ends in E, so moving that letter leaves the joined text of the two
            // fields as it was: "...950E" + "device-1" and "...950" + "Edevice-1" read the same.
            // The messages differ only if the boundary between fields is part of the bytes.
            in.accountID.chop(1);
            in.deviceID.prepend(u'E');
        },
    };
    QSet<QByteArray> seen{base.message()};
    // Has to hold before the loop means anything: if equal inputs gave varying bytes, every change
    // below would look effective.
    EXPECT_EQ(base.message(), base.message()) << "the same inputs give the same bytes";
    for (const auto& change : changes) {
        Input changed = base;
        change(changed);
        // Compared with the base and with every earlier change, so two different changes that lead
        // to the same bytes fail as well.
        EXPECT_FALSE(seen.contains(changed.message()));
        seen.insert(changed.message());
    }
}

TEST(CloudDataProof, TheDeviceActionProofSharesTheLayoutUnderItsOwnLabel)
{
    const Input in = goldenVectors().front().input;
    // This call takes the time before the nonce, while CloudDataProof::message takes the nonce
    // first. The bytes after the label still have to agree.
    const QByteArray action =
        DeviceActionProof::message(in.accountID, in.deviceID, in.method, in.path, in.sentAt, in.nonce, in.body);
    const QByteArray data = in.message();
    const QByteArray actionLabel = cloudlabels::deviceActionProofBytes.toByteArray();
    const QByteArray dataLabel = cloudlabels::cloudDataProofBytes.toByteArray();
    ASSERT_TRUE(action.startsWith(QByteArray(actionLabel + '\0')));
    // Each message is cut at the length of its own label, so the labels may differ in length. The
    // zero byte after the label stays in the comparison.
    EXPECT_EQ(action.mid(actionLabel.size()), data.mid(dataLabel.size()));
}

// --- The verifying form ----------------------------------------------------------

TEST(CloudDataProof, VerifiedMessageChecksEachLimit)
{
    // 42 three-byte characters and two letters: 128 UTF-8 bytes.
    const QString longest = QString(42, QChar(0x8D26)) + QStringLiteral("ab");
    struct Case {
        const char* what;
        std::function<void(Input&)> change;
        bool refused;
    };
    // Limits are tested in pairs, the last accepted value beside the first refused one: 16 and 15
    // bytes for the shortest nonce, 32 and 33 for the longest. The body limit is 16,777,216 +
    // 4,096 = 16,781,312 bytes. The IDs of 129 bytes have just 45 UTF-16 units, so a limit of 128
    // measured with QString::size() would wrongly let them through.
    const std::vector<Case> cases{
        {"the base request", [](Input&) {}, false},
        {"an account ID of 128 UTF-8 bytes", [&](Input& in) { in.accountID = longest; }, false},
        {"an account ID of 129 UTF-8 bytes", [&](Input& in) { in.accountID = longest + u'c'; }, true},
        {"a device ID of 128 UTF-8 bytes", [&](Input& in) { in.deviceID = longest; }, false},
        {"a device ID of 129 UTF-8 bytes", [&](Input& in) { in.deviceID = longest + u'c'; }, true},
        {"an empty account ID", [](Input& in) { in.accountID.clear(); }, true},
        {"an empty device ID", [](Input& in) { in.deviceID.clear(); }, true},
        {"PUT", [](Input& in) { in.method = QStringLiteral("PUT"); }, false},
        {"DELETE", [](Input& in) { in.method = QStringLiteral("DELETE"); }, false},
        {"POST", [](Input& in) { in.method = QStringLiteral("POST"); }, true},
        {"a lower-case method", [](Input& in) { in.method = QStringLiteral("get"); }, true},
        {"a path without its slash", [](Input& in) { in.path = QStringLiteral("v1/vault/changes"); }, true},
        {"a path of 4096 bytes", [](Input& in) { in.path = u'/' + QString(4095, u'p'); }, false},
        {"a path of 4097 bytes", [](Input& in) { in.path = u'/' + QString(4096, u'p'); }, true},
        {"a 16-byte nonce", [](Input& in) { in.nonce.resize(16); }, false},
        {"a 32-byte nonce", [](Input& in) { in.nonce = counting(32); }, false},
        {"a 15-byte nonce", [](Input& in) { in.nonce.resize(15); }, true},
        {"a 33-byte nonce", [](Input& in) { in.nonce = counting(33); }, true},
        {"a body of 16 MiB and 4 KiB", [](Input& in) { in.body = QByteArray(16'781'312, 'b'); }, false},
        {"a body one byte longer", [](Input& in) { in.body = QByteArray(16'781'313, 'b'); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so one case's change can't decide the result of the next.
        Input in = goldenVectors().front().input;
        c.change(in);
        try {
            const QByteArray message =
                CloudDataProof::verifiedMessage(in.accountID, in.deviceID, in.method, in.path, in.nonce, in.sentAt,
                                                in.body);
            // Reached when nothing was thrown, so a case marked as refused fails here instead of
            // passing unnoticed.
            EXPECT_FALSE(c.refused);
            // The verifying form may add checks but no bytes: what it accepts must equal the plain
            // message.
            EXPECT_EQ(message, in.message());
        } catch (const CloudError& error) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(error, CloudError::invalidRequest());
        }
    }
}

// --- Canonical targets -------------------------------------------------------------

struct TargetCase {
    QString url;
    bool allowingQuery;
    // Empty when the URL must be refused; otherwise the path with its query, if any, in sorted
    // order.
    std::optional<QString> canonical;
};

std::vector<TargetCase> targetCases()
{
    const QString base = QStringLiteral("https://cloud.example.test/v1/vault/changes");
    const QString path = QStringLiteral("/v1/vault/changes");
    // The accepted queries reach both ends of each range: limit 1 and 100, cursor 0 and
    // 9223372036854775807, the largest signed 64-bit value. Input "?limit=100&cursor=5" comes back
    // as "?cursor=5&limit=100".
    std::vector<TargetCase> cases{
        {base + "?limit=100&cursor=5", true, path + "?cursor=5&limit=100"},
        {base + "?cursor=5&limit=100", true, path + "?cursor=5&limit=100"},
        {base + "?cursor=0", true, path + "?cursor=0"},
        {base + "?limit=1", true, path + "?limit=1"},
        {base + "?cursor=9223372036854775807", true, path + "?cursor=9223372036854775807"},
        {base, false, path},
        {base, true, path},
        // Scheme, user, host and port are not part of the target.
        {QStringLiteral("http://user@other.example:8443/v1/vault/objects/x"), false,
         QStringLiteral("/v1/vault/objects/x")},
        {QStringLiteral("/v1/relative"), false, QStringLiteral("/v1/relative")},
    };
    // Each number has one accepted spelling, so 007, +7, 1e3 and 1.0 are refused although they
    // could be read as numbers. The empty entry gives a URL ending in a bare "?", which is
    // refused, while the same URL without it is accepted above.
    for (const char* query :
         {"limit=0", "limit=101", "cursor=-1", "cursor=007", "cursor=+7", "cursor", "cursor=", "cursor=1&cursor=2",
          "page=1", "cursor=%35", "cursor=1;limit=2", "cursor=1+2", "", "cursor=9223372036854775808", "cursor=1e3",
          "cursor=1.0", "cursor=1&", "limit=1&limit=1"})
        cases.push_back({base + u'?' + QLatin1StringView(query), true, std::nullopt});
    // The same query is valid where queries are allowed; here the flag alone causes the refusal.
    cases.push_back({base + "?cursor=1", false, std::nullopt});
    cases.push_back({base + "?", false, std::nullopt});
    cases.push_back({QStringLiteral("https://cloud.example.test/v1/vault/objects/conversation/a%20b"), false,
                     std::nullopt});
    // Decoded, %63 is "c" and the path would be the accepted one. The refusal shows that the URL
    // is judged as written.
    cases.push_back({QStringLiteral("https://cloud.example.test/v1/vault/%63hanges"), true, std::nullopt});
    cases.push_back({base + "#", true, std::nullopt});
    cases.push_back({base + "?cursor=1#top", true, std::nullopt});
    cases.push_back({QStringLiteral("https://cloud.example.test"), false, std::nullopt});
    cases.push_back({QStringLiteral("mailto:someone"), false, std::nullopt});
    cases.push_back({QStringLiteral("https://cloud.example.test/v1/a b"), false, std::nullopt});
    return cases;
}

// Turns a refusal into an empty optional, so accepted and refused rows go through one comparison.
// An exception of another type is not caught and fails the test.
std::optional<QString> canonicalTargetOf(const TargetCase& c)
{
    try {
        return CloudDataProof::canonicalTarget(c.url, c.allowingQuery);
    } catch (const CloudError& error) {
        // Checked here because the empty result no longer tells which error was thrown.
        EXPECT_EQ(error, CloudError::invalidRequest());
        return std::nullopt;
    }
}

TEST(CloudDataProof, CanonicalTargetsSortAndRefuse)
{
    for (const TargetCase& c : targetCases()) {
        SCOPED_TRACE(c.url.toStdString() + (c.allowingQuery ? " (queries allowed)" : ""));
        EXPECT_EQ(canonicalTargetOf(c), c.canonical);
    }
}

TEST(CloudDataProof, TheSecondImplementationFindsTheSameTargets)
{
    test::VaultSigningPeer peer;
    if (auto missing = peer.start())
        TW_SKIP_MISSING_PEER(missing->toStdString());
    for (const TargetCase& c : targetCases()) {
        SCOPED_TRACE(c.url.toStdString());
        // Compared with the table and not with the C++ result, so a mistake shared by both
        // implementations still shows.
        EXPECT_EQ(peer.target(c.url, c.allowingQuery), c.canonical);
    }
}

} // namespace
} // namespace tw
