/*
 * Checks which vault requests CloudVaultProof agrees to sign, and how large their bodies may be.
 * Two tables of method and target, one accepted and one refused, drive canonicalRequest, first
 * against the expected result and then against a second implementation. A further table starts
 * from one valid MessageInput and changes it case by case to test the limits of message(), whose
 * accepted output must equal that of CloudDataProof::message. Helpers turn the thrown CloudError
 * into a plain value, so that a refusal can be listed in a table like any other result.
 */
#include "cloud/CloudDataProof.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudVaultProof.h"
#include "cloud/vault/VaultObjectKind.h"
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

// The ID holds letters in lower case, which the tests need: toUpper() must give a different text
// for the letter-case rows to mean anything.
const QString kObjectID = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// Has no slash at the end, because the targets bring their own. With one, "/v1/vault/state" would
// become "//v1/vault/state", which is a refused row.
const QString kBase = QStringLiteral("https://cloud.example.test");

// Puts both parts in unchecked, so the refused table can also build paths with an unknown kind or
// a malformed ID.
QString objectPath(const char* kind, const QString& id = kObjectID)
{
    return QStringLiteral("/v1/vault/objects/") + QLatin1StringView(kind) + u'/' + id;
}

// An empty result stands for a refusal. The kind of error is checked here, because callers see
// just the empty optional; other exceptions pass through and fail the test.
std::optional<QString> classified(const QString& method, const QString& url)
{
    try {
        return CloudVaultProof::canonicalRequest(method, url);
    } catch (const CloudError& error) {
        EXPECT_EQ(error, CloudError::invalidRequest()) << url.toStdString();
        return std::nullopt;
    }
}

struct Shape {
    const char* method;
    // Path and query without the origin. In the accepted table it is both the input and the
    // expected result, since a valid target comes back unchanged.
    QString target;
};

// Every row of the table, each method it allows, queries at their bounds.
std::vector<Shape> acceptedShapes()
{
    std::vector<Shape> shapes{
        {"GET", QStringLiteral("/v1/vault/changes")},
        {"GET", QStringLiteral("/v1/vault/changes?cursor=0&limit=100")},
        {"GET", QStringLiteral("/v1/vault/changes?cursor=5&limit=50")},
        {"GET", QStringLiteral("/v1/vault/changes?cursor=9223372036854775807")},
        {"GET", QStringLiteral("/v1/vault/changes?limit=1")},
        {"GET", QStringLiteral("/v1/vault/epochs")},
        {"POST", QStringLiteral("/v1/vault/epochs")},
        {"GET", QStringLiteral("/v1/vault/epochs?afterEpoch=0")},
        {"GET", QStringLiteral("/v1/vault/epochs?afterEpoch=9223372036854775807")},
        {"POST", QStringLiteral("/v1/vault/epochs/complete")},
        {"GET", QStringLiteral("/v1/vault/state")},
        {"POST", QStringLiteral("/v1/vault/state")},
        {"PUT", QStringLiteral("/v1/vault/devices/self/key")},
        {"GET", QStringLiteral("/v1/vault/devices/self/key-package")},
        {"GET", QStringLiteral("/v1/vault/unlock-requests")},
        {"POST", QStringLiteral("/v1/vault/unlock-requests")},
        {"GET", QStringLiteral("/v1/vault/recovery-package")},
        {"PUT", QStringLiteral("/v1/vault/recovery-package")},
        {"POST", QStringLiteral("/v1/vault/members/self/recover")},
        {"POST", QStringLiteral("/v1/vault/unlock-requests/") + kObjectID + QStringLiteral("/approve")},
        // Either letter case for an unlock request's ID.
        {"POST", QStringLiteral("/v1/vault/unlock-requests/") + kObjectID.toUpper() + QStringLiteral("/approve")},
    };
    // Built from the list of kinds, so a new kind is covered without an edit here. objectPath
    // reads the kind up to a zero byte, so the text behind rawValue must end in one.
    for (const VaultObjectKind kind : allVaultObjectKinds)
        for (const char* method : {"GET", "PUT", "DELETE"})
            shapes.push_back({method, objectPath(rawValue(kind).data())});
    return shapes;
}

std::vector<Shape> refusedShapes()
{
    // Ends in "?", so the row that uses it alone tests a query that is present but empty.
    const QString changes = QStringLiteral("/v1/vault/changes?");
    // Most rows are one small step away from an accepted one, so that each rule is tested by
    // itself. The cursor 9223372036854775808 is one above the signed 64-bit range, and
    // 18446744073709551616 is 2^64, which would wrap to 0 in unchecked 64-bit arithmetic.
    // "limit=50&cursor=5" is refused for its order alone: canonicalTarget sorts a query, but here
    // it must arrive sorted. An object ID in upper case is refused too, although an unlock
    // request's ID may have it.
    return {
        // Queries of the change feed.
        {"GET", changes + "limit=0"},
        {"GET", changes + "limit=101"},
        {"GET", changes + "limit=+5"},
        {"GET", changes + "cursor=-1"},
        {"GET", changes + "cursor=05"},
        {"GET", changes + "cursor=9223372036854775808"},
        {"GET", changes + "cursor=18446744073709551616"},
        {"GET", changes + "cursor=1e3"},
        {"GET", changes + "cursor=1.0"},
        {"GET", changes + "cursor=1&cursor=2"},
        {"GET", changes + "page=1"},
        {"GET", changes + "cursor=%35"},
        {"GET", changes + "cursor=5;limit=1"},
        {"GET", changes + "limit=50&cursor=5"},
        {"GET", changes},
        {"GET", changes + "cursor"},
        {"GET", changes + "cursor="},
        {"GET", changes + "cursor=0&"},
        {"GET", changes + "cursor=0&&limit=1"},
        {"GET", changes + "afterEpoch=1"},
        // Queries elsewhere.
        {"POST", QStringLiteral("/v1/vault/epochs?afterEpoch=0")},
        {"GET", QStringLiteral("/v1/vault/epochs?afterEpoch=00")},
        {"GET", QStringLiteral("/v1/vault/epochs?cursor=1")},
        {"GET", QStringLiteral("/v1/vault/state?x=1")},
        {"GET", QStringLiteral("/v1/vault/state?")},
        {"GET", objectPath("conversation") + QStringLiteral("?cursor=1")},
        // Methods outside a row.
        {"DELETE", QStringLiteral("/v1/vault/state")},
        {"PUT", QStringLiteral("/v1/vault/changes")},
        {"GET", QStringLiteral("/v1/vault/epochs/complete")},
        {"POST", objectPath("conversation")},
        {"GET", QStringLiteral("/v1/vault/unlock-requests/") + kObjectID + QStringLiteral("/approve")},
        {"get", QStringLiteral("/v1/vault/state")},
        {"PATCH", QStringLiteral("/v1/vault/state")},
        // Object paths.
        {"GET", objectPath("conversation", kObjectID.toUpper())},
        {"DELETE", objectPath("conversation", QStringLiteral("0F8fad5b-d9cb-469f-a165-70867728950e"))},
        {"GET", objectPath("note")},
        {"GET", objectPath("Conversation")},
        {"GET", objectPath("conversation", QStringLiteral("0f8fad5bd9cb469fa16570867728950e"))},
        {"GET", objectPath("conversation", QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"))},
        {"GET", objectPath("conversation") + u'/'},
        {"GET", QStringLiteral("/v1/vault/objects/conversation/")},
        {"GET", QStringLiteral("/v1/vault/unlock-requests/not-a-uuid/approve")},
        {"POST", QStringLiteral("/v1/vault/unlock-requests/") + kObjectID + QStringLiteral("/approve/")},
        // Escapes, dot segments, fragments, slashes and case.
        {"GET", QStringLiteral("/v1/vault/%73tate")},
        {"GET", objectPath("conversation", QStringLiteral("0f8fad5b%2Dd9cb-469f-a165-70867728950e"))},
        {"GET", QStringLiteral("/v1/vault/objects/../state")},
        {"GET", QStringLiteral("/v1/vault/./state")},
        {"GET", QStringLiteral("/v1/vault/state#")},
        {"GET", QStringLiteral("/v1/vault/state#top")},
        {"GET", QStringLiteral("/v1/vault/state/")},
        {"GET", QStringLiteral("//v1/vault/state")},
        {"GET", QStringLiteral("/V1/vault/state")},
        {"GET", QStringLiteral("/v1/vault")},
        {"GET", QStringLiteral("/v1/vault/")},
        {"GET", QStringLiteral("/v1/vault/st ate")},
        {"GET", QStringLiteral("/v1/vault/stäte")},
    };
}

TEST(CloudVaultProof, EveryShapeOfTheTableIsSignedAsWritten)
{
    for (const Shape& shape : acceptedShapes()) {
        SCOPED_TRACE(std::string(shape.method) + " " + shape.target.toStdString());
        // Comparing with the input itself shows that nothing was sorted, decoded or changed in
        // letter case on the way.
        EXPECT_EQ(classified(QString::fromLatin1(shape.method), kBase + shape.target), shape.target);
    }
}

TEST(CloudVaultProof, NearMissesAreRefused)
{
    for (const Shape& shape : refusedShapes()) {
        SCOPED_TRACE(std::string(shape.method) + " " + shape.target.toStdString());
        // A refusal with the wrong error also fails, inside classified().
        EXPECT_EQ(classified(QString::fromLatin1(shape.method), kBase + shape.target), std::nullopt);
    }
}

TEST(CloudVaultProof, TheURLsOriginIsNotLookedAt)
{
    // The signed send checks scheme, host and port itself.
    EXPECT_EQ(classified(QStringLiteral("GET"), QStringLiteral("http://other.example:8080/v1/vault/state")),
              QStringLiteral("/v1/vault/state"));
    // Without an origin in front, the text still has to be a known path; free text and an empty
    // string are refused with the same error as a bad target.
    EXPECT_EQ(classified(QStringLiteral("GET"), QStringLiteral("not a url")), std::nullopt);
    EXPECT_EQ(classified(QStringLiteral("GET"), QString()), std::nullopt);
}

TEST(CloudVaultProof, TheSecondImplementationClassifiesAlike)
{
    test::VaultSigningPeer peer;
    if (auto missing = peer.start())
        TW_SKIP_MISSING_PEER(missing->toStdString());
    std::vector<Shape> shapes = acceptedShapes();
    const std::vector<Shape> refused = refusedShapes();
    shapes.insert(shapes.end(), refused.begin(), refused.end());
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::string(shape.method) + " " + shape.target.toStdString());
        const QString method = QString::fromLatin1(shape.method);
        // Both sides are computed here, so this test shows agreement and nothing more. That the
        // shared answer is also the right one rests on the two table tests above.
        EXPECT_EQ(peer.classify(method, kBase + shape.target), classified(method, kBase + shape.target));
    }
}

// --- The checked message -------------------------------------------------------

QByteArray filled(qsizetype size)
{
    // The content is not JSON, and the case of exactly 24 MiB is still accepted: message() limits
    // the size of a body and does not parse it.
    return QByteArray(size, 'x');
}

// The defaults form a valid request, so a case names just what it changes and a refusal can be
// traced to that change. The base case in the table confirms that the defaults pass.
struct MessageInput {
    // Upper case on purpose: unlike the ID in an object path, the account ID may have either
    // letter case, and the table tests the lower-case form too.
    QString accountID = kObjectID.toUpper();
    QString deviceID = QStringLiteral("device-1");
    QString method = QStringLiteral("GET");
    QString path = QStringLiteral("/v1/vault/changes?cursor=5&limit=50");
    QByteArray nonce = QByteArray(24, '\x07');
    std::int64_t sentAt = 1700000000;
    QByteArray body;
};

// Gives the verdict as a bool and checks the details on the way: the bytes when the input is
// accepted, the error when it is refused.
bool messageRefused(const MessageInput& in)
{
    try {
        const QByteArray message =
            CloudVaultProof::message(in.accountID, in.deviceID, in.method, in.path, in.nonce, in.sentAt, in.body);
        // CloudVaultProof may refuse more than CloudDataProof, but what it accepts must be the
        // same bytes, or a signature over one would not match the other.
        EXPECT_EQ(message,
                  CloudDataProof::message(in.accountID, in.deviceID, in.method, in.path, in.nonce, in.sentAt, in.body));
        return false;
    } catch (const CloudError& error) {
        EXPECT_EQ(error, CloudError::invalidRequest());
        return true;
    }
}

TEST(CloudVaultProof, MessageChecksItsInputsAtTheirBounds)
{
    const QString object = objectPath("conversation");
    struct Case {
        const char* what;
        std::function<void(MessageInput&)> change;
        bool refused;
    };
    // The numbers are 24 x 1,048,576 = 25,165,824 bytes for an object upload and 128 x 1,024 =
    // 131,072 for other bodies, each tested at the limit and one byte above it. The long path is
    // 16 + 4,081 = 4,097 bytes.
    const std::vector<Case> cases{
        {"the base request", [](MessageInput&) {}, false},
        {"a lower-case account UUID", [](MessageInput& in) { in.accountID = kObjectID; }, false},
        {"an account ID that is no UUID", [](MessageInput& in) { in.accountID = QStringLiteral("account-1"); }, true},
        {"a device ID of 128 bytes", [](MessageInput& in) { in.deviceID = QString(128, u'd'); }, false},
        {"a device ID of 129 bytes", [](MessageInput& in) { in.deviceID = QString(129, u'd'); }, true},
        {"an empty device ID", [](MessageInput& in) { in.deviceID.clear(); }, true},
        {"the device ID \"..\"", [](MessageInput& in) { in.deviceID = QStringLiteral(".."); }, true},
        {"a device ID with a space", [](MessageInput& in) { in.deviceID = QStringLiteral("device 1"); }, true},
        {"a 16-byte nonce", [](MessageInput& in) { in.nonce.resize(16); }, false},
        {"a 32-byte nonce", [](MessageInput& in) { in.nonce.resize(32); }, false},
        {"a 15-byte nonce", [](MessageInput& in) { in.nonce.resize(15); }, true},
        {"a 33-byte nonce", [](MessageInput& in) { in.nonce.resize(33); }, true},
        {"an object upload of 24 MiB",
         [&](MessageInput& in) {
             // All three fields change together: the base is a GET, which may not have a body, and
             // the larger limit needs both the PUT and the object path.
             in.method = QStringLiteral("PUT");
             in.path = object;
             in.body = filled(25'165'824);
         },
         false},
        {"an object upload of 24 MiB and one byte",
         [&](MessageInput& in) {
             in.method = QStringLiteral("PUT");
             in.path = object;
             in.body = filled(25'165'825);
         },
         true},
        {"a control body of 128 KiB",
         [](MessageInput& in) {
             // The path is in the table for POST, so the size of the body is all that separates
             // this case from the next.
             in.method = QStringLiteral("POST");
             in.path = QStringLiteral("/v1/vault/unlock-requests");
             in.body = filled(131'072);
         },
         false},
        {"a control body of 128 KiB and one byte",
         [](MessageInput& in) {
             in.method = QStringLiteral("POST");
             in.path = QStringLiteral("/v1/vault/unlock-requests");
             in.body = filled(131'073);
         },
         true},
        {"a PUT outside the objects with more than 128 KiB",
         [](MessageInput& in) {
             // A PUT by itself does not earn the larger limit. The same 131,073 bytes would be
             // fine for an object.
             in.method = QStringLiteral("PUT");
             in.path = QStringLiteral("/v1/vault/recovery-package");
             in.body = filled(131'073);
         },
         true},
        {"a GET with a body", [](MessageInput& in) { in.body = "{}"; }, true},
        {"a path of 4097 bytes",
         [](MessageInput& in) { in.path = QStringLiteral("/v1/vault/state/") + QString(4081, u'a'); }, true},
        {"an unsorted query", [](MessageInput& in) { in.path = QStringLiteral("/v1/vault/changes?limit=50&cursor=5"); },
         true},
        {"a path without its leading slash", [](MessageInput& in) { in.path = QStringLiteral("v1/vault/state"); }, true},
        {"a path naming another host",
         [](MessageInput& in) { in.path = QStringLiteral("//evil.example/v1/vault/state"); }, true},
        {"a path with a fragment", [](MessageInput& in) { in.path = QStringLiteral("/v1/vault/state#"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so changes don't add up.
        MessageInput in;
        c.change(in);
        EXPECT_EQ(messageRefused(in), c.refused);
    }
}

// The large cap follows the direction of the object: the request of a PUT and the response to a
// GET. The other combinations tested here get 131,072 bytes, even on the same object path, which
// bounds how much a control answer may take up.
TEST(CloudVaultProof, BodyCapsFollowMethodAndPath)
{
    const QString object = objectPath("credential");
    EXPECT_EQ(CloudVaultProof::requestBodyCap(QStringLiteral("PUT"), object), 25'165'824);
    EXPECT_EQ(CloudVaultProof::requestBodyCap(QStringLiteral("DELETE"), object), 131'072);
    // The same method as the first check on a path that is not an object, so the method alone
    // can't select the large cap.
    EXPECT_EQ(CloudVaultProof::requestBodyCap(QStringLiteral("PUT"), QStringLiteral("/v1/vault/devices/self/key")),
              131'072);
    EXPECT_EQ(CloudVaultProof::responseBodyCap(QStringLiteral("GET"), object), 25'165'824);
    EXPECT_EQ(CloudVaultProof::responseBodyCap(QStringLiteral("PUT"), object), 131'072);
    EXPECT_EQ(CloudVaultProof::responseBodyCap(QStringLiteral("GET"), QStringLiteral("/v1/vault/changes")), 131'072);
}

} // namespace
} // namespace tw
