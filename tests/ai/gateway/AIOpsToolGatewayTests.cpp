// The tool gateway over a catalog of fixture entries and a scripted reader:
// the device listing's pages and cursors, the scope checks that fail a call,
// device reads fitted and attributed to the selected device, and failed
// reads answered as error results.

#include "ai/gateway/AIOpsToolGateway.h"

#include "ai/reads/AIDeviceOwner.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "ai/scope/CatalogTestSupport.h"
#include "foundation/Async.h"
#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <functional>

namespace tw {
namespace {

using test::catalogEntry;
using test::fixedUuid;

// Stands in for the device reads: a test sets what a read answers and afterwards inspects what was
// asked. The grant and stop token are ignored, so scope checks seen in these tests come from the
// gateway.
class ScriptedReader final : public AIDeviceReadServing {
public:
    // Must be set before a test lets a read through, as calling an empty std::function throws
    // std::bad_function_call. The listing test leaves it empty because it expects no read.
    std::function<AIDeviceReadResult(const AIDeviceReadRequest&)> answer;
    std::vector<AIDeviceReadRequest> requests;

    // An exception thrown by answer is captured by the coroutine and rethrown to whoever awaits
    // it, so a throwing script behaves like a failed read.
    QCoro::Task<AIDeviceReadResult> read(AIDeviceReadRequest request, AIReadGrant, std::stop_token) override
    {
        // Recorded before answering, so a request leaves its trace even when the script throws.
        // The check that no read took place relies on this.
        requests.push_back(request);
        co_return answer(request);
    }
};

// Runs the call and returns the case of the scope error it throws. Other exceptions pass through
// and fail the test on their own.
AIDeviceScopeError::Case scopeCaseOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const AIDeviceScopeError& error) {
        return error.errorCase();
    }
    // ADD_FAILURE is used because gtest's fatal assertions need a void function. The value
    // returned after it matches no case expected in this file, so the caller's comparison fails
    // too.
    ADD_FAILURE() << "no scope error";
    return AIDeviceScopeError::Case::directoryUnavailable;
}

// Members are initialised in the order declared, and that order matters: the gateway is built from
// the catalog and reader, and the container entry takes its parent's ID from host.
class AIOpsToolGatewayTest : public ::testing::Test {
protected:
    QList<AIDeviceCatalogEntry> entries;
    // The callback reads entries when it is called, so a test can change the list between two
    // calls and the catalog sees the change.
    AIDeviceCatalog catalog{[this] { return entries; }};
    ScriptedReader reader;
    AIOpsToolGateway gateway{catalog, reader};

    AIDeviceCatalogEntry host = catalogEntry(AIAssetKind::linuxHost, QStringLiteral("host-1"), QStringLiteral("web"),
                                             fixedUuid(1));
    AIDeviceCatalogEntry container =
        catalogEntry(AIAssetKind::dockerContainer, QStringLiteral("host-1/abc"), QStringLiteral("nginx"), fixedUuid(1),
                     QStringLiteral("server"), QStringLiteral("c1"), host.assetID());

    // Gives every grant a fresh random ID while session and fingerprint stay fixed. Two grants
    // made from the same arguments therefore differ by ID, which the cursor test depends on.
    AIReadGrant grantOf(std::vector<AIDeviceCatalogEntry> granted, std::set<AIReadCategory> categories)
    {
        AIReadGrant grant;
        grant.id = QUuid::createUuid();
        grant.sessionID = fixedUuid(99);
        grant.entries = std::move(granted);
        grant.modelFingerprint = QStringLiteral("fp");
        grant.categories = std::move(categories);
        return grant;
    }

    // Waits for the task and lets its exception out to the test, which is what scopeCaseOf and
    // EXPECT_THROW need.
    AIOpsToolResult call(const QString& name, const QByteArray& arguments, const AIReadGrant& grant)
    {
        return waitFor(gateway.execute(AIOpsToolCall{QStringLiteral("call_1"), name, arguments, std::nullopt},
                                       AIOpsToolContext{grant, fixedUuid(7)}));
    }

    static QByteArray assetArguments(const AIAssetID& id)
    {
        // Both values go into one arg call, so a percent sign in the first is not taken for a
        // placeholder. They are not JSON-escaped: use IDs without quotes or backslashes.
        return QStringLiteral(R"({"assetID":{"kind":"%1","stableID":"%2"}})")
            .arg(rawValue(id.kind()), id.stableID())
            .toUtf8();
    }
};

// Follows one cursor from its issue to the ways it stops being valid. The steps build on each
// other, as later ones change the entries that earlier ones listed.
TEST_F(AIOpsToolGatewayTest, ListsPermittedDevicesTwentyFivePerPage)
{
    const AIReadGrant none = grantOf({}, {AIReadCategory::context});
    const AIOpsToolResult empty = call(QStringLiteral("list_devices"), "{}", none);
    // An empty listing still has all three members, with nextCursor as an explicit null.
    EXPECT_EQ(empty.result.payload.serialized(), QByteArray(R"({"devices":[],"nextCursor":null,"total":0})"));
    EXPECT_FALSE(empty.deviceID);
    EXPECT_EQ(empty.callID, QStringLiteral("call_1"));

    std::vector<AIDeviceCatalogEntry> hosts;
    // 26 hosts are one more than a page holds. Padded IDs keep h02 before h10 in text order; the
    // names are not padded, so plain text order of names would end with host 9, not host 25.
    for (int i = 0; i < 26; ++i)
        hosts.push_back(catalogEntry(AIAssetKind::linuxHost, QStringLiteral("h%1").arg(i, 2, 10, QLatin1Char('0')),
                                     QStringLiteral("host %1").arg(i), fixedUuid(100 + i)));
    for (const auto& h : hosts)
        entries.push_back(h);
    // A device the grant does not name is not listed.
    entries.push_back(catalogEntry(AIAssetKind::linuxHost, QStringLiteral("zz"), QStringLiteral("other"), fixedUuid(3)));
    const AIReadGrant grant = grantOf(hosts, {AIReadCategory::context});

    const AIOpsToolResult first = call(QStringLiteral("list_devices"), "{}", grant);
    EXPECT_EQ(first.result.payload.member(QStringLiteral("devices"))->asArray()->size(), 25u);
    // The total counts the permitted devices, not the 25 on this page nor the 27 in the catalog.
    EXPECT_EQ(first.result.payload.member(QStringLiteral("total"))->asNumber(), 26);
    const auto cursor = first.result.payload.member(QStringLiteral("nextCursor"))->asString();
    // Fatal, because the cursor is dereferenced to build the next request.
    ASSERT_TRUE(cursor);
    EXPECT_EQ(first.result.source, AIReadSource::local);
    EXPECT_EQ(first.result.collection, AIReadCollection::observed);

    const QByteArray next = QStringLiteral(R"({"cursor":"%1"})").arg(*cursor).toUtf8();
    const AIOpsToolResult second = call(QStringLiteral("list_devices"), next, grant);
    // Points into second, which must outlive it.
    const auto* devices = second.result.payload.member(QStringLiteral("devices"))->asArray();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().member(QStringLiteral("name"))->asString(), QStringLiteral("host 25"));
    EXPECT_EQ(devices->front().member(QStringLiteral("assetID"))->serialized(),
              QByteArray(R"({"kind":"linuxHost","stableID":"h25"})"));
    EXPECT_TRUE(second.result.payload.member(QStringLiteral("nextCursor"))->isNull());
    EXPECT_EQ(second.result.payload.member(QStringLiteral("total"))->asNumber(), 26);

    // The cursor of another grant, after the list changed, or unknown.
    const AIReadGrant regranted = grantOf(hosts, {AIReadCategory::context});
    // This grant has the same hosts and categories but another ID, so a cursor must belong to the
    // grant it was issued under.
    EXPECT_EQ(scopeCaseOf([&] { call(QStringLiteral("list_devices"), next, regranted); }),
              AIDeviceScopeError::Case::invalidCursor);
    // Takes away the ungranted device, which was added last; the permitted list is still unchanged
    // after this line.
    entries.removeLast();
    entries.removeLast(); // host 25 leaves the permitted list
    EXPECT_EQ(scopeCaseOf([&] { call(QStringLiteral("list_devices"), next, grant); }),
              AIDeviceScopeError::Case::invalidCursor);
    const AIOpsToolResult restarted = call(QStringLiteral("list_devices"), "{}", grant);
    // The grant still names 26 hosts but the catalog has lost one, so 25 are listed: a device must
    // be in both.
    EXPECT_EQ(restarted.result.payload.member(QStringLiteral("total"))->asNumber(), 25);
    EXPECT_EQ(scopeCaseOf([&] {
                  call(QStringLiteral("list_devices"), R"({"cursor":"8A4F0C52-0000-4000-8000-000000000000"})", grant);
              }),
              AIDeviceScopeError::Case::invalidCursor);
}

// Each row must be refused with the same case and before the reader is asked.
TEST_F(AIOpsToolGatewayTest, FailsCallsOutsideTheScope)
{
    entries = {host, container};
    // The return type has to be written out: the body only throws, so it would be deduced as void,
    // which this std::function does not accept.
    reader.answer = [](const AIDeviceReadRequest&) -> AIDeviceReadResult { throw std::logic_error("not read"); };
    const AIReadGrant logsOnly = grantOf({host}, {AIReadCategory::logs});
    const AIReadGrant dockerGrant = grantOf({host}, {AIReadCategory::docker});
    const auto unknownHost = *AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("nope"));

    struct Row {
        const char* name;
        QString tool;
        QByteArray arguments;
        AIReadGrant grant;
    };
    // In the last row the arguments come to 11 + 4,100 + 2 = 4,113 bytes, just over 4,096. It
    // expects invalidSelection, not invalidCursor, so the size has to be refused before the cursor
    // is looked up.
    const std::vector<Row> rows{
        {"category not granted", QStringLiteral("get_docker_status"), assetArguments(container.assetID()), logsOnly},
        {"asset not in the catalog", QStringLiteral("get_device_metrics"), assetArguments(unknownHost), dockerGrant},
        {"wire name in another letter case", QStringLiteral("Get_Docker_Status"), assetArguments(container.assetID()),
         dockerGrant},
        {"action tool without action tools", QStringLiteral("ssh_exec"), "{}", dockerGrant},
        {"arguments over 4,096 bytes", QStringLiteral("list_devices"),
         QByteArray(R"({"cursor":")") + QByteArray(4100, 'a') + "\"}", dockerGrant},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scopeCaseOf([&] { call(row.tool, row.arguments, row.grant); }),
                  AIDeviceScopeError::Case::invalidSelection);
    }
    EXPECT_TRUE(reader.requests.empty());
}

TEST_F(AIOpsToolGatewayTest, AnswersReadsFittedAndAttributedAndTurnsFailuresIntoErrorResults)
{
    entries = {host, container};
    // The grant names the host alone; the container is reached through its parent. Both categories
    // are needed, one for each tool called below.
    const AIReadGrant grant = grantOf({host}, {AIReadCategory::docker, AIReadCategory::metrics});
    reader.answer = [](const AIDeviceReadRequest& request) {
        AIDeviceReadResult result;
        result.assetID = request.assetID;
        result.source = AIReadSource::ssh;
        result.sampledAt = Date::now();
        result.collection = AIReadCollection::observed;
        // 40,000 ASCII characters take as many bytes in UTF-8, so the payload alone exceeds the
        // 32,768 byte limit and has to be cut.
        result.payload = AIJSONValue::object({{QStringLiteral("log"), AIJSONValue::string(QString(40000, u'x'))}});
        return result;
    };
    const AIOpsToolResult containerRead =
        call(QStringLiteral("get_docker_status"), assetArguments(container.assetID()), grant);
    EXPECT_EQ(containerRead.deviceID, host.assetID()) << "a container under the selected host counts for the host";
    // The limit applies to the whole encoded result, including asset ID, source and time, not to
    // the payload alone.
    EXPECT_LE(containerRead.result.encodedJSON().size(), 32768);
    EXPECT_TRUE(containerRead.result.truncated);
    const AIOpsToolResult hostRead = call(QStringLiteral("get_device_metrics"), assetArguments(host.assetID()), grant);
    EXPECT_EQ(hostRead.deviceID, host.assetID());

    reader.answer = [](const AIDeviceReadRequest&) -> AIDeviceReadResult { throw AIReadTimeout(); };
    const AIOpsToolResult timedOut = call(QStringLiteral("get_device_metrics"), assetArguments(host.assetID()), grant);
    EXPECT_EQ(timedOut.result.payload.serialized(), QByteArray(R"({"error":"connection_or_read_timeout"})"));
    // The source is local, not ssh, because the gateway made this result itself. The reader threw
    // and returned nothing, so the asset ID checked below must come from the call.
    EXPECT_EQ(timedOut.result.source, AIReadSource::local);
    EXPECT_EQ(timedOut.result.collection, AIReadCollection::unreachable);
    EXPECT_EQ(timedOut.result.assetID, host.assetID());
    EXPECT_EQ(timedOut.deviceID, host.assetID());

    reader.answer = [](const AIDeviceReadRequest&) -> AIDeviceReadResult { throw CancellationError(); };
    // Cancellation must leave the gateway as an exception. errorCode would map it to read_failed,
    // and a cancelled call would then look like a failed read.
    EXPECT_THROW(call(QStringLiteral("get_device_metrics"), assetArguments(host.assetID()), grant), CancellationError);
}

} // namespace
} // namespace tw
