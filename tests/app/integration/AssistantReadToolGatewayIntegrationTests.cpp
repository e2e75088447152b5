// The bounded read-tool gateway the composition root makes, against the
// loopback sshd: a saved Linux server whose host key the user approved is
// read through the gateway before and after monitoring collected it over
// the server's login. The gateway answers from the program's own stores
// only: before the first sample the host is not observed, afterwards its
// observation carries the monitoring store's sample time, and no read of
// the gateway opens a connection.
#include "ssh/integration/SshdTestSupport.h"

#include "app/integration/AppIntegrationSupport.h"

#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/gateway/AIOpsReadToolGateway.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMonitoringStore.h"
#include "ssh/SSHSessionPool.h"

namespace tw::test {
namespace {

QByteArray request(const char* tool, const std::optional<AIAssetID>& id)
{
    Json object = Json::object();
    object["tool"] = tool;
    if (id)
        object["assetID"] = json::encode(*id);
    return json::canonicalSerialize(object);
}

TEST(AssistantReadToolGatewayIntegration, ReadsTheStoresThatMonitoringFilledOverTheServersLogin)
{
    TW_REQUIRE_SSHD(true);
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
    const ManagedServer server = saveLoopbackLinuxServer(app, *sshd);
    const AIOpsReadToolGateway& gateway = app.aiReadToolGateway();
    EXPECT_EQ(gateway.maximumRequestBytes(), 4096);
    EXPECT_EQ(gateway.maximumResultBytes(), 32768);

    const AIAssetID host = *AIAssetID::make(AIAssetKind::linuxHost, aiServerStableID(server));
    const AIReadScope scope{makeUuid(), {host}};
    const QUuid turn = makeUuid();

    // Not collected yet: listed, but not observed, and nothing was asked of
    // the host.
    const AIOpsReadToolResult before = gateway.read(request("get_asset_status", host), scope, turn);
    EXPECT_EQ(before.collection, AICollectionResult::sourceError) << before.encodedJSON().toStdString();
    ASSERT_TRUE(before.observation);
    EXPECT_FALSE(before.observation->observedAt());
    EXPECT_EQ(app.services().sshSessions()->connectionsStarted(), 0u);

    // Monitoring collects the server once over the broker's login.
    const LinuxCommandConnection login = waitFor(app.services().linuxBroker().connection(server));
    waitFor(app.linuxMonitoring().refresh(server, login, app.directory()));
    const std::optional<LinuxMetrics> monitored = app.linuxMonitoring().metrics(server);
    ASSERT_TRUE(monitored && !monitored->parsedFields.isEmpty())
        << app.linuxMonitoring().errors().value(server.id).toStdString();
    const std::uint64_t sessions = app.services().sshSessions()->connectionsStarted();

    const AIOpsReadToolResult status = gateway.read(request("get_asset_status", host), scope, turn);
    ASSERT_EQ(status.collection, AICollectionResult::observed) << status.encodedJSON().toStdString();
    EXPECT_EQ(status.sessionID, scope.sessionID);
    EXPECT_EQ(status.turnID, turn);
    ASSERT_TRUE(status.observation);
    EXPECT_EQ(status.observation->assetID(), host);
    EXPECT_EQ(status.observation->status(), AIObservationStatus::ok);
    ASSERT_TRUE(status.observation->observedAt());
    EXPECT_EQ(internetDateTimeText(*status.observation->observedAt()), internetDateTimeText(monitored->updatedAt));

    const AIOpsReadToolResult listing = gateway.read(request("list_assets", std::nullopt), scope, turn);
    ASSERT_TRUE(listing.assets);
    ASSERT_EQ(listing.assets->size(), 1u) << listing.encodedJSON().toStdString();
    EXPECT_EQ(listing.assets->front().assetID, host);
    EXPECT_EQ(listing.assets->front().displayName, server.name);
    EXPECT_EQ(listing.assets->front().sampledAt, internetDateTimeText(monitored->updatedAt));
    EXPECT_LE(listing.encodedJSON().size(), gateway.maximumResultBytes());
    EXPECT_FALSE(listing.encodedJSON().contains(sshd->password().toUtf8()));

    // The same host is refused to a session whose scope does not hold it;
    // the reads opened no connection of their own.
    const AIReadScope otherSession{makeUuid(), {}};
    EXPECT_THROW(gateway.read(request("get_asset_status", host), otherSession, turn), AIDeviceScopeError);
    EXPECT_EQ(app.services().sshSessions()->connectionsStarted(), sessions);
}

} // namespace
} // namespace tw::test
