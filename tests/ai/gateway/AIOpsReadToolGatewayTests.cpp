// The bounded read-tool gateway over a fixture read source: the written form
// of its results, what each tool answers from the stores' last samples, the
// requests it refuses, and the result limit at its exact boundary.

#include "ai/gateway/AIOpsReadToolGateway.h"

#include "ai/context/FakeReadSource.h"
#include "ai/scope/AIDeviceScopeError.h"

#include <gtest/gtest.h>

#include <set>

namespace tw {
namespace {

using test::FakeReadSource;
using test::lowerID;

const QUuid kSession(QStringLiteral("5E55104D-0000-4000-8000-000000000001"));
const QUuid kTurn(QStringLiteral("7C4A0000-0000-4000-8000-000000000002"));

std::set<std::string> keysOf(const Json& object)
{
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.insert(key);
    return keys;
}

AIAssetID asset(AIAssetKind kind, const QString& stableID)
{
    return *AIAssetID::make(kind, stableID);
}

LinuxServiceUnit unit(const QString& name, const QString& active, const QString& sub)
{
    LinuxServiceUnit u;
    u.name = name;
    u.activeState = active;
    u.subState = sub;
    return u;
}

TEST(AIOpsReadToolResultTest, AbsentMembersAreLeftOut)
{
    AIOpsReadToolResult bare{kSession, kTurn, AIReadToolName::getDockerLogs, AICollectionResult::unreachable,
                             std::nullopt, std::nullopt, false, std::nullopt};
    const Json encoded = json::parse(bare.encodedJSON());
    EXPECT_EQ(keysOf(encoded), (std::set<std::string>{"sessionID", "turnID", "tool", "collection", "truncated"}));
    EXPECT_EQ(encoded["sessionID"], "5E55104D-0000-4000-8000-000000000001");
    EXPECT_EQ(encoded["tool"], "get_docker_logs");
    EXPECT_EQ(encoded["collection"], "unreachable");
    EXPECT_EQ(encoded["truncated"], false);

    const AIAssetID id = asset(AIAssetKind::linuxHost, QStringLiteral("linux:a"));
    const AIObservationSource source = *AIObservationSource::make(AIObservationSourceKind::linux, id.stableID());
    AIOpsReadToolResult listed = bare;
    listed.assets = std::vector<AIOpsReadToolResult::ListedAsset>{
        {id, QStringLiteral("web"), source, std::nullopt},
        {id, QStringLiteral("web"), source, QStringLiteral("2025-03-01T08:15:30Z")}};
    listed.catalogReadAt = QStringLiteral("2025-03-01T08:16:00Z");
    EXPECT_EQ(listed.encodedJSON(),
              QByteArray(R"({"assets":[)"
                         R"({"assetID":{"kind":"linuxHost","stableID":"linux:a"},"displayName":"web",)"
                         R"("source":{"key":"linux:a","kind":"linux"}},)"
                         R"({"assetID":{"kind":"linuxHost","stableID":"linux:a"},"displayName":"web",)"
                         R"("sampledAt":"2025-03-01T08:15:30Z","source":{"key":"linux:a","kind":"linux"}}],)"
                         R"("catalogReadAt":"2025-03-01T08:16:00Z","collection":"unreachable",)"
                         R"("sessionID":"5E55104D-0000-4000-8000-000000000001","tool":"get_docker_logs",)"
                         R"("truncated":false,"turnID":"7C4A0000-0000-4000-8000-000000000002"})"));
}

// A fleet: "web" sampled (metrics, units, one container), "down" offline
// and never sampled, "nokey" without credentials, "fresh" never sampled and
// without any recorded problem.
struct Fleet {
    FakeReadSource source;
    ManagedServer web = test::server(1, ServerKind::linux, QStringLiteral("web"));
    ManagedServer down = test::server(2, ServerKind::linux, QStringLiteral("down"));
    ManagedServer nokey = test::server(3, ServerKind::linux, QStringLiteral("nokey"));
    ManagedServer fresh = test::server(4, ServerKind::linux, QStringLiteral("fresh"));
    const Date measured = Date::fromReferenceSeconds(800000000);
    const Date unitsRead = Date::fromReferenceSeconds(800000010);
    const Date dockerRead = Date::fromReferenceSeconds(800000020);
    const Date now = Date::fromReferenceSeconds(800000030);

    Fleet()
    {
        source.serverList = {web, down, nokey, fresh};
        LinuxMetrics metrics;
        metrics.updatedAt = measured;
        metrics.parsedFields = {LinuxMetricField::cpu};
        source.metricsByServer.insert(web.id, metrics);
        source.units.insert(web.id, {unit("nginx.service", "active", "running"), unit("cron.service", "failed", "failed")});
        source.unitsUpdatedAt.insert(web.id, unitsRead);
        DockerServerSnapshot docker;
        docker.lastUpdated = dockerRead;
        DockerContainer api;
        api.id = QStringLiteral("c1");
        api.name = QStringLiteral("api");
        api.state = DockerContainerState::running;
        docker.containers = {api};
        source.docker.insert(web.id, docker);
        ServerRuntimeStatus offline;
        offline.issue = ServerRuntimeIssue{ServerRuntimeIssueKind::offline, QStringLiteral("offline"), std::nullopt,
                                           ServerRuntimeRecovery::retry};
        source.runtime.insert(down.id, offline);
        ServerRuntimeStatus missing;
        missing.issue = ServerRuntimeIssue{ServerRuntimeIssueKind::credentialsMissing, QStringLiteral("no key"),
                                           std::nullopt, ServerRuntimeRecovery::configureCredentials};
        source.runtime.insert(nokey.id, missing);
    }

    AIAssetID host(const ManagedServer& s) const { return asset(AIAssetKind::linuxHost, "linux:" + lowerID(s)); }
    AIAssetID service(const QString& name) const
    {
        return asset(AIAssetKind::systemdUnit, "linux:" + lowerID(web) + u':' + name);
    }
    AIAssetID container() const { return asset(AIAssetKind::dockerContainer, "docker:" + lowerID(web) + ":c1"); }

    AIOpsReadToolGateway gateway(qint64 resultBytes = AIOpsReadToolGateway::defaultMaximumResultBytes) const
    {
        return AIOpsReadToolGateway(AIOpsCachedReadBridge(source), AIOpsReadToolGateway::defaultMaximumRequestBytes,
                                    resultBytes, [now = now] { return now; });
    }
};

QByteArray requestFor(const QString& tool, const std::optional<AIAssetID>& id, std::optional<int> limit = {})
{
    Json request = Json::object();
    request["tool"] = tool.toStdString();
    if (id)
        request["assetID"] = json::encode(*id);
    if (limit)
        request["limit"] = *limit;
    return json::canonicalSerialize(request);
}

AIReadScope scopeOf(std::vector<AIAssetID> ids)
{
    return AIReadScope{kSession, {ids.begin(), ids.end()}};
}

TEST(AIOpsReadToolGatewayTest, EachToolAnswersFromTheStoresLastSample)
{
    Fleet f;
    const AIAssetID endpoint = asset(AIAssetKind::configuredEndpoint, QStringLiteral("endpoint:x"));
    const AIAssetID unknownHost = asset(AIAssetKind::linuxHost, QStringLiteral("linux:gone"));
    const AIReadScope scope = scopeOf({f.host(f.web), f.host(f.down), f.host(f.nokey), f.host(f.fresh),
                                       f.service("nginx.service"), f.service("cron.service"), f.container(), endpoint,
                                       unknownHost});
    struct Case {
        const char* name;
        QString tool;
        AIAssetID target;
        std::optional<int> limit;
        AICollectionResult collection;
        bool hasObservation;
        std::optional<Date> observedAt;
        AIObservationStatus status;
    };
    using C = AICollectionResult;
    using S = AIObservationStatus;
    const Case cases[] = {
        {"sampled host", "get_asset_status", f.host(f.web), {}, C::observed, true, f.measured, S::ok},
        {"running unit", "get_systemd_status", f.service("nginx.service"), {}, C::observed, true, f.unitsRead, S::ok},
        {"failed unit", "get_systemd_status", f.service("cron.service"), {}, C::observed, true, f.unitsRead, S::failed},
        {"container", "get_docker_status", f.container(), {}, C::observed, true, f.dockerRead, S::ok},
        {"container as asset", "get_asset_status", f.container(), {}, C::observed, true, f.dockerRead, S::ok},
        {"offline host", "get_asset_status", f.host(f.down), {}, C::unreachable, true, {}, S::unknown},
        {"host without key", "get_asset_status", f.host(f.nokey), {}, C::notConfigured, true, {}, S::unknown},
        {"never sampled", "get_asset_status", f.host(f.fresh), {}, C::sourceError, true, {}, S::unknown},
        {"journal", "get_systemd_journal", f.service("nginx.service"), 20, C::notConfigured, true, {}, S::unknown},
        {"logs", "get_docker_logs", f.container(), 50, C::notConfigured, true, {}, S::unknown},
        {"unknown asset", "get_asset_status", unknownHost, {}, C::notConfigured, false, {}, S::unknown},
        {"endpoint", "probe_endpoint", endpoint, {}, C::notConfigured, false, {}, S::unknown},
    };
    const AIOpsReadToolGateway gateway = f.gateway();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AIOpsReadToolResult result = gateway.read(requestFor(c.tool, c.target, c.limit), scope, kTurn);
        EXPECT_EQ(rawValue(result.tool), c.tool);
        EXPECT_EQ(result.sessionID, kSession);
        EXPECT_EQ(result.turnID, kTurn);
        EXPECT_EQ(result.collection, c.collection);
        EXPECT_FALSE(result.assets);
        EXPECT_FALSE(result.truncated);
        EXPECT_EQ(result.catalogReadAt, internetDateTimeText(f.now));
        ASSERT_EQ(result.observation.has_value(), c.hasObservation);
        if (!result.observation)
            continue;
        EXPECT_EQ(result.observation->assetID(), c.target);
        EXPECT_EQ(result.observation->source().key(), c.target.stableID());
        EXPECT_EQ(result.observation->collection(), c.collection);
        EXPECT_EQ(result.observation->observedAt(), c.observedAt);
        EXPECT_EQ(result.observation->status(), c.status);
        EXPECT_EQ(result.observation->sessionID(), kSession);
        EXPECT_EQ(result.observation->turnID(), kTurn);
    }

    // Without a directory it can trust, nothing is "not configured": the
    // source failed, and no catalog was read.
    f.source.authoritative = false;
    const AIOpsReadToolResult blind = f.gateway().read(requestFor("get_asset_status", f.host(f.web)), scope, kTurn);
    EXPECT_EQ(blind.collection, C::sourceError);
    EXPECT_FALSE(blind.observation);
    EXPECT_FALSE(blind.catalogReadAt);
}

TEST(AIOpsReadToolGatewayTest, AListingHoldsTheScopesKnownAssetsInBridgeOrder)
{
    Fleet f;
    const AIReadScope scope = scopeOf({f.container(), f.host(f.web), f.service("cron.service"),
                                       asset(AIAssetKind::linuxHost, QStringLiteral("linux:gone"))});
    const AIOpsReadToolResult result = f.gateway().read(requestFor("list_assets", std::nullopt), scope, kTurn);
    EXPECT_EQ(result.collection, AICollectionResult::observed);
    EXPECT_FALSE(result.observation);
    EXPECT_FALSE(result.truncated);
    EXPECT_EQ(result.catalogReadAt, internetDateTimeText(f.now));
    ASSERT_TRUE(result.assets);
    std::vector<QString> lines;
    for (const auto& a : *result.assets)
        lines.push_back(a.assetID.stableID() + u' ' + a.displayName + u' ' + rawValue(a.source.kind()) + u' '
                        + a.sampledAt.value_or(QStringLiteral("-")));
    const QString w = lowerID(f.web);
    EXPECT_EQ(lines, (std::vector<QString>{
                         "linux:" + w + " web linux " + internetDateTimeText(f.measured),
                         "linux:" + w + ":cron.service cron.service linux " + internetDateTimeText(f.unitsRead),
                         "docker:" + w + ":c1 api docker " + internetDateTimeText(f.dockerRead),
                     }));

    // An empty scope lists nothing, and says so as an empty list.
    const AIOpsReadToolResult none = f.gateway().read(requestFor("list_assets", std::nullopt), scopeOf({}), kTurn);
    ASSERT_TRUE(none.assets);
    EXPECT_TRUE(none.assets->empty());
}

TEST(AIOpsReadToolGatewayTest, AListingStopsAtOneHundredAssetsAndAtTheResultLimit)
{
    Fleet f;
    QList<LinuxServiceUnit> many;
    std::vector<AIAssetID> ids;
    for (int i = 0; i < 120; ++i) {
        const QString name = QStringLiteral("u%1.service").arg(i, 3, 10, QLatin1Char('0'));
        many.append(unit(name, "active", "running"));
        ids.push_back(f.service(name));
    }
    f.source.units.insert(f.web.id, many);
    const AIOpsReadToolResult capped = f.gateway().read(requestFor("list_assets", std::nullopt), scopeOf(ids), kTurn);
    ASSERT_EQ(capped.assets->size(), 100u);
    EXPECT_TRUE(capped.truncated);
    EXPECT_EQ(capped.assets->back().displayName, QStringLiteral("u099.service"));

    // Long names: the same hundred no longer fit 32,768 bytes; the listing
    // ends where they stop fitting and never passes the limit.
    many.clear();
    ids.clear();
    for (int i = 0; i < 100; ++i) {
        const QString name = QStringLiteral("%1-%2.service").arg(QString(200, u'n')).arg(i, 3, 10, QLatin1Char('0'));
        many.append(unit(name, "active", "running"));
        ids.push_back(f.service(name));
    }
    f.source.units.insert(f.web.id, many);
    const AIOpsReadToolResult fitted = f.gateway().read(requestFor("list_assets", std::nullopt), scopeOf(ids), kTurn);
    EXPECT_TRUE(fitted.truncated);
    EXPECT_LE(fitted.encodedJSON().size(), 32768);
    ASSERT_GT(fitted.assets->size(), 10u);
    ASSERT_LT(fitted.assets->size(), 100u);
    AIOpsReadToolResult oneMore = fitted;
    oneMore.assets->push_back({ids[fitted.assets->size()], many[qsizetype(fitted.assets->size())].name,
                               fitted.assets->front().source, fitted.assets->front().sampledAt});
    EXPECT_GT(oneMore.encodedJSON().size(), 32768) << "the listing stopped before it had to";
}

TEST(AIOpsReadToolGatewayTest, TheResultLimitHoldsAtItsExactBoundary)
{
    const AIAssetID id = asset(AIAssetKind::linuxHost, QStringLiteral("linux:a"));
    const AIObservationSource source = *AIObservationSource::make(AIObservationSourceKind::linux, id.stableID());
    AIOpsReadToolResult result{kSession, kTurn, AIReadToolName::listAssets, AICollectionResult::observed,
                               std::vector<AIOpsReadToolResult::ListedAsset>{{id, QStringLiteral("first"), source, {}},
                                                                             {id, QString(), source, {}}},
                               std::nullopt, false, QStringLiteral("2025-03-01T08:16:00Z")};
    // A two-byte character in the name: the limit counts bytes, not characters.
    const qint64 base = result.encodedJSON().size();
    const qint64 limit = AIOpsReadToolGateway::defaultMaximumResultBytes;
    result.assets->back().displayName = QString(qsizetype((limit - base) / 2), QChar(0x00E9));
    if ((limit - base) % 2)
        result.assets->back().displayName += u'x';
    ASSERT_EQ(result.encodedJSON().size(), limit);

    EXPECT_EQ(AIOpsReadToolGateway::fitted(result, limit), result);

    AIOpsReadToolResult over = result;
    over.assets->back().displayName += u'x';
    const AIOpsReadToolResult cut = AIOpsReadToolGateway::fitted(over, limit);
    ASSERT_EQ(cut.assets->size(), 1u);
    EXPECT_EQ(cut.assets->front().displayName, QStringLiteral("first"));
    EXPECT_TRUE(cut.truncated);

    // Nothing left to drop: the result cannot be sent.
    AIOpsReadToolResult bare = cut;
    bare.assets.reset();
    try {
        AIOpsReadToolGateway::fitted(bare, bare.encodedJSON().size() - 1);
        ADD_FAILURE() << "an over-limit result was accepted";
    } catch (const AIDeviceScopeError& error) {
        EXPECT_EQ(error.errorCase(), AIDeviceScopeError::Case::invalidSelection);
    }
}

TEST(AIOpsReadToolGatewayTest, RefusesRequestsOutsideItsShapeOrScope)
{
    Fleet f;
    const AIOpsReadToolGateway gateway = f.gateway();
    const AIReadScope scope = scopeOf({f.host(f.web)});
    const QByteArray hostRequest = requestFor("get_asset_status", f.host(f.web));
    // Padding with white space keeps the request valid and counts against
    // the limit all the same.
    const QByteArray atLimit = hostRequest + QByteArray(4096 - hostRequest.size(), ' ');
    const QByteArray overLimit = atLimit + ' ';
    ASSERT_EQ(atLimit.size(), 4096);
    EXPECT_EQ(gateway.read(atLimit, scope, kTurn).collection, AICollectionResult::observed);

    enum class Fails { scopeError, decoding };
    struct Case {
        const char* name;
        QByteArray request;
        AIReadScope scope;
        QUuid turn;
        Fails fails;
    };
    const Case cases[] = {
        {"over 4,096 bytes", overLimit, scope, kTurn, Fails::scopeError},
        {"asset outside the scope", requestFor("get_asset_status", f.host(f.down)), scope, kTurn, Fails::scopeError},
        {"no session", hostRequest, AIReadScope{QUuid(), scope.allowedAssetIDs}, kTurn, Fails::scopeError},
        {"no turn", hostRequest, scope, QUuid(), Fails::scopeError},
        {"not JSON", QByteArray("{\"tool\":"), scope, kTurn, Fails::decoding},
        {"not an object", QByteArray("[\"list_assets\"]"), scope, kTurn, Fails::decoding},
        {"unknown member", QByteArray(R"({"tool":"list_assets","cursor":"x"})"), scope, kTurn, Fails::decoding},
        {"repeated member", QByteArray(R"({"tool":"list_assets","tool":"list_assets"})"), scope, kTurn,
         Fails::decoding},
        {"unknown tool", QByteArray(R"({"tool":"List_Assets"})"), scope, kTurn, Fails::decoding},
        {"listing with an asset", requestFor("list_assets", f.host(f.web)), scope, kTurn, Fails::decoding},
        {"status of the wrong kind", requestFor("get_systemd_status", f.host(f.web)), scope, kTurn, Fails::decoding},
        {"journal without a limit", requestFor("get_systemd_journal", f.service("nginx.service")), scope, kTurn,
         Fails::decoding},
        {"journal over 200 lines", requestFor("get_systemd_journal", f.service("nginx.service"), 201), scope, kTurn,
         Fails::decoding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            gateway.read(c.request, c.scope, c.turn);
            ADD_FAILURE() << "accepted";
        } catch (const AIDeviceScopeError& error) {
            EXPECT_EQ(c.fails, Fails::scopeError);
            EXPECT_EQ(error.errorCase(), AIDeviceScopeError::Case::invalidSelection);
        } catch (const DecodingError&) {
            EXPECT_EQ(c.fails, Fails::decoding);
        }
    }
}

} // namespace
} // namespace tw
