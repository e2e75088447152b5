/*
 * Fixes how strictly server answers are read and what is built from them. JSON snippets are
 * decoded into records, with tables pairing odd inputs with the expected value or failure. Later
 * tests go a step further: resource rows become a cluster snapshot, a snapshot becomes the figures
 * of a scope, and the series of several nodes become one. How forgiving the decoding is differs by
 * record, so a rule seen in one test need not hold in the next. The last test runs two decoders
 * over the same bodies and demands that they agree.
 */
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVEGuestAddressCandidate.h"
#include "pve/PVERecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tw;
using Validation = PVEConnectionValidationError::Case;

namespace {
// Callers give just the value of data as JSON text, and the envelope is added here. The text goes
// in unchecked, so a broken snippet shows up as a decoding failure.
template <class T>
T decodeData(const char* dataJson)
{
    return decodePVEResponse<T>(QByteArray("{\"data\":") + dataJson + "}");
}

// True only for the parsingFailed case. Another case of the same error gives false, and an
// exception of another type leaves the helper and fails the test.
template <class T>
bool failsToParse(const char* dataJson)
{
    try {
        decodeData<T>(dataJson);
        return false;
    } catch (const PVEConnectionValidationError& error) {
        return error.value() == Validation::parsingFailed;
    }
}
} // namespace

TEST(PVERecords, ClusterResourcesAreStrictButTakeWhatProxmoxWrites)
{
    // Whole numbers may be written with a fraction of zero, so 1024.0 fits an integer field while
    // 1024.5 does not. Quoted numbers are refused, unknown keys are ignored, and an id of null is
    // as bad as none.
    struct Row {
        const char* row;
        bool decodes;
    } rows[] = {
        {R"({"type":"node","id":"node/a","cpu":0.5})", true},
        {R"({"type":"node","id":"node/a","cpu":"0.5"})", false},
        {R"({"type":"qemu","node":"a","name":"x"})", false},  // no id
        {R"({"type":"qemu","id":"qemu/100"})", true},         // no node, no name
        {R"({"type":"lxc","id":"lxc/101","cpu":0,"maxcpu":2})", true},  // a stopped guest's integer load
        {R"({"type":"node","id":"node/a","maxcpu":2.0,"mem":1024.0,"uptime":12.0})", true},
        {R"({"type":"node","id":"node/a","mem":1024.5})", false},
        {R"({"type":"node","id":"node/a","mem":"1024"})", false},
        {R"({"type":"qemu","id":"qemu/100","tags":"a;b","extra":{"x":1}})", true},
        {R"({"type":"node","id":null})", false},
    };
    for (const auto& row : rows) {
        const std::string body = std::string("[") + row.row + "]";
        EXPECT_EQ(!failsToParse<std::vector<ClusterResource>>(body.c_str()), row.decodes) << row.row;
    }
    const auto resources = decodeData<std::vector<ClusterResource>>(
        R"([{"type":"node","id":"node/a","cpu":0.5,"maxcpu":4.0,"mem":1024.0}])");
    EXPECT_EQ(resources[0].cpu, 0.5);
    EXPECT_EQ(resources[0].maxcpu, 4.0);
    EXPECT_EQ(resources[0].mem, 1024);
    // The node field stays empty even though the id names the node. The name is worked out later,
    // when the snapshot is made.
    EXPECT_EQ(resources[0].node, std::nullopt);
}

TEST(PVERecords, EnvelopeNeedsData)
{
    EXPECT_TRUE(failsToParse<QString>("null"));
    EXPECT_TRUE(failsToParse<QString>("12"));
    EXPECT_THROW(decodePVEResponse<QString>("{}"), PVEConnectionValidationError);
    EXPECT_THROW(decodePVEResponse<QString>("not json"), PVEConnectionValidationError);
    EXPECT_EQ(decodeData<QString>("\"UPID:x\""), QStringLiteral("UPID:x"));
}

TEST(PVERecords, GuestConfigurationIsLenient)
{
    // Text fields accept numbers and booleans and keep them as text, and integer fields accept
    // digits in quotes. Values that cannot be read this way, here null and a list, leave the field
    // empty instead of failing the whole record.
    const auto config = decodeData<VMConfig>(
        R"({"memory":"4096","cores":"2","sockets":1,"agent":1,"name":100,"description":true,"boot":2.5,"ostype":4096.0,"net0":null,"tags":["x"]})");
    EXPECT_EQ(config.memory, 4096);
    EXPECT_EQ(config.cores, 2);
    EXPECT_EQ(config.sockets, 1);
    EXPECT_EQ(config.agent, QStringLiteral("1"));
    EXPECT_EQ(config.name, QStringLiteral("100"));
    EXPECT_EQ(config.description, QStringLiteral("true"));
    EXPECT_EQ(config.boot, QStringLiteral("2.5"));
    EXPECT_EQ(config.ostype, QStringLiteral("4096.0"));
    EXPECT_EQ(config.net0, std::nullopt);
    EXPECT_EQ(config.tags, std::nullopt);
    EXPECT_EQ(decodeData<VMConfig>("{}"), VMConfig{});

    // A quoted integer may have one sign and then needs digits: +2 gives 2 and -3 gives -3, but a
    // lone +, a leading space or 2.0 gives nothing. The long run of nines exceeds 64 bits and
    // gives no value instead of a capped one.
    struct Row {
        const char* cores;
        std::optional<qint64> expected;
    } rows[] = {
        {"\" 2\"", std::nullopt}, {"\"2.0\"", std::nullopt}, {"2.5", std::nullopt}, {"\"\"", std::nullopt},
        {"\"+\"", std::nullopt},  {"\"+2\"", 2},             {"\"-3\"", -3},        {"2", 2},
        {"\"99999999999999999999\"", std::nullopt}, {"[2]", std::nullopt},
    };
    for (const auto& row : rows) {
        const std::string body = std::string(R"({"cores":)") + row.cores + "}";
        EXPECT_EQ(decodeData<VMConfig>(body.c_str()).cores, row.expected) << row.cores;
    }
}

TEST(PVERecords, SamplesHaveAStrictTimeAndLenientValues)
{
    // Quoted figures are parsed, so "0.25" gives 0.25 and "1e3" gives 1000. Text for NaN or
    // infinity is dropped, as is a number with a leading space: the field stays empty and the
    // sample is kept.
    const auto points = decodeData<std::vector<RRDDataPoint>>(
        R"([{"time":1700000000,"cpu":"0.25","maxcpu":4,"mem":1024,"netin":null,"maxmem":"abc","netout":"NaN","diskread":"inf","diskwrite":"1e3","memused":" 5"}])");
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].time, 1700000000);
    EXPECT_EQ(points[0].cpu, 0.25);
    EXPECT_EQ(points[0].maxcpu, 4.0);
    EXPECT_EQ(points[0].mem, 1024.0);
    EXPECT_EQ(points[0].netin, std::nullopt);
    EXPECT_EQ(points[0].maxmem, std::nullopt);
    EXPECT_EQ(points[0].netout, std::nullopt);
    EXPECT_EQ(points[0].diskread, std::nullopt);
    EXPECT_EQ(points[0].diskwrite, 1000.0);
    EXPECT_EQ(points[0].memused, std::nullopt);

    // One sample without a proper time fails the whole list, and a quoted time counts as improper
    // although quoted figures are fine.
    EXPECT_TRUE(failsToParse<std::vector<RRDDataPoint>>(R"([{"time":60},{"cpu":0.1}])"));
    EXPECT_TRUE(failsToParse<std::vector<RRDDataPoint>>(R"([{"time":"60"}])"));

    // The gaps are between neighbours: 60 - 0 and 180 - 60. A single sample has no neighbour and
    // gives an empty list.
    std::vector<RRDDataPoint> series{{.time = 0}, {.time = 60}, {.time = 180}};
    EXPECT_EQ(timeIntervals(series), (std::vector<double>{60, 120}));
    EXPECT_TRUE(timeIntervals({{.time = 5}}).empty());
    // A sample holding NaN is not even equal to itself, so comparing whole samples needs care
    // where NaN may occur.
    RRDDataPoint nan{.time = 1, .cpu = std::nan("")};
    EXPECT_FALSE(nan == nan);
}

TEST(PVERecords, ConsolePortIsAnIntegerOrADigitString)
{
    // A port must lie within 1 to 65535, so 0 and 65536 fail. In quotes it must be digits alone,
    // which rules out signs and spaces, while the bare number 5900.0 passes because it is whole.
    struct Row {
        const char* port;
        std::optional<qint64> expected;  // none: the answer fails
    } rows[] = {
        {"5900", 5900}, {"\"5900\"", 5900}, {"5900.0", 5900}, {"\"59a0\"", std::nullopt},
        {"\"-1\"", std::nullopt}, {"\"+5900\"", std::nullopt}, {"\" 5900\"", std::nullopt}, {"0", std::nullopt},
        {"\"65536\"", std::nullopt}, {"true", std::nullopt}, {"5900.5", std::nullopt}, {"\"\"", std::nullopt},
    };
    for (const auto& row : rows) {
        const std::string body = std::string(R"({"ticket":"PVEVNC:x","port":)") + row.port + "}";
        if (row.expected)
            EXPECT_EQ(decodeData<VNCProxyInfo>(body.c_str()).port, row.expected) << row.port;
        else
            EXPECT_TRUE(failsToParse<VNCProxyInfo>(body.c_str())) << row.port;
    }
    const auto info = decodeData<VNCProxyInfo>(R"({"ticket":"t","port":"5901","user":"root@pam"})");
    EXPECT_EQ(info.upid, std::nullopt);
    EXPECT_EQ(info.user, QStringLiteral("root@pam"));
}

TEST(PVERecords, LoginAnswerAndTaskAnswer)
{
    const auto ticket = decodeData<PVEAuthenticationTicket>(
        R"({"ticket":"PVE:root@pam:1","CSRFPreventionToken":"c","username":"root@pam","cap":{}})");
    EXPECT_EQ(ticket.csrfPreventionToken, QStringLiteral("c"));
    EXPECT_TRUE(failsToParse<PVEAuthenticationTicket>(R"({"ticket":"t","CSRFPreventionToken":"c"})"));
    EXPECT_TRUE(failsToParse<PVEAuthenticationTicket>(R"({"ticket":"t","username":"u"})"));
    // The task answer has data as a field of its own type and is decoded without the envelope
    // step, so a null here surfaces as DecodingError.
    EXPECT_EQ(json::decodeBytes<TaskResponse>(R"({"data":"UPID:1"})").data, QStringLiteral("UPID:1"));
    EXPECT_THROW(json::decodeBytes<TaskResponse>(R"({"data":null})"), DecodingError);
}

TEST(PVERecords, GuestAgentInterfacesNeedTheirAddresses)
{
    const auto result = decodeData<QEMUGuestAgentNetworkResult>(
        R"({"result":[{"name":"eth0","hardware-address":null,"ip-addresses":[{"ip-address":"10.0.0.5","ip-address-type":"ipv4","prefix":24}]}]})");
    ASSERT_EQ(result.result.size(), 1u);
    EXPECT_EQ(result.result[0].ipAddresses[0].prefix, 24);
    // A missing address list fails the answer, whereas a null hardware address is accepted. The
    // prefix must be a real number, not a quoted one.
    EXPECT_TRUE(failsToParse<QEMUGuestAgentNetworkResult>(R"({"result":[{"name":"lo"}]})"));
    EXPECT_TRUE(failsToParse<QEMUGuestAgentNetworkResult>(
        R"({"result":[{"name":"lo","ip-addresses":[{"ip-address":"::1","ip-address-type":"ipv6","prefix":"128"}]}]})"));
}

TEST(PVEGuestAddressCandidate, FiltersDeduplicatesAndOrders)
{
    using F = PVEGuestAddressCandidate::Family;
    auto nic = [](QString name, std::vector<std::pair<QString, QString>> addresses) {
        QEMUGuestNetworkInterface out{std::move(name), std::nullopt, {}};
        for (auto& [address, family] : addresses)
            out.ipAddresses.push_back({address, family, std::nullopt});
        return out;
    };
    struct Row {
        std::vector<QEMUGuestNetworkInterface> interfaces;
        std::vector<PVEGuestAddressCandidate> expected;
    } rows[] = {
        {{nic("lo", {{"127.0.0.1", "ipv4"}, {"::1", "ipv6"}}),
          nic("eth0", {{"10.0.0.5", "ipv4"}, {"fe80::1", "ipv6"}, {"fd00::5", "ipv6"}})},
         {{"10.0.0.5", "eth0", F::ipv4}, {"fd00::5", "eth0", F::ipv6}}},
        {{nic("ens19", {{"192.168.1.9", "ipv4"}}), nic("ens18", {{"10.1.1.1", "ipv4"}, {"2001:db8::1", "ipv6"}})},
         {{"10.1.1.1", "ens18", F::ipv4}, {"192.168.1.9", "ens19", F::ipv4}, {"2001:db8::1", "ens18", F::ipv6}}},
        {{nic("eth2", {{"10.0.0.9", "ipv4"}}), nic("eth10", {{" 10.0.0.9 ", "ipv4"}, {"10.0.0.8", "IPv4"}})},
         {{"10.0.0.8", "eth10", F::ipv4}, {"10.0.0.9", "eth2", F::ipv4}}},
        {{nic("e", {{"169.254.10.2", "ipv4"}, {"0.0.0.0", "ipv4"}, {"10.0.0", "ipv4"}, {"", "ipv4"}, {"  ", "ipv6"},
                    {"1..2.3.4", "ipv4"}, {"::", "ipv6"}, {"FE80::2", "weird"}, {"2001:DB8::1", "weird"},
                    {"2001:db8::1", "ipv6"}})},
         {{"1..2.3.4", "e", F::ipv4}, {"2001:DB8::1", "e", F::ipv6}, {"2001:db8::1", "e", F::ipv6}}},
        {{}, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PVEGuestAddressCandidate::candidates(row.interfaces), row.expected);
}

TEST(PVEClusterSnapshot, NodesAndGuestsFromResourceRows)
{
    const auto rows = decodeData<std::vector<ClusterResource>>(R"([
        {"type":"node","id":"node/b","status":"online"},
        {"type":"node","id":"node/a","status":"offline"},
        {"type":"qemu","id":"qemu/105","node":"a","name":"web","status":"running"},
        {"type":"lxc","id":"lxc/101","status":"running"},
        {"type":"qemu","id":"qemu/100","node":"b","status":"Running","template":1},
        {"type":"storage","id":"storage/a/local","node":"a"},
        {"type":"qemu","id":"qemu/abc"}])");
    const auto snapshot = PVEClusterSnapshot::make(rows);
    ASSERT_EQ(snapshot.nodes.size(), 2u);
    // Nodes are sorted by name, so a comes first although b is listed first. Neither row has a
    // node field, so the name comes from the id.
    EXPECT_EQ(snapshot.nodes[0].name, QStringLiteral("a"));
    EXPECT_FALSE(snapshot.nodes[0].isOnline);
    EXPECT_EQ(snapshot.onlineNodeCount(), 1);
    // The storage row is no guest, and qemu/abc has no numeric id, so three guests remain. They
    // are ordered by number across both kinds: 100, 101, 105.
    ASSERT_EQ(snapshot.instances.size(), 3u);
    EXPECT_EQ(snapshot.instances[0].id, QStringLiteral("qemu/100"));
    EXPECT_EQ(snapshot.instances[1].id, QStringLiteral("lxc/101"));
    EXPECT_EQ(snapshot.instances[2].id, QStringLiteral("qemu/105"));
    EXPECT_EQ(snapshot.instances[1].name, QStringLiteral("实例 101"));
    EXPECT_EQ(snapshot.instances[1].node, QStringLiteral("—"));
    // Counts 101 and 105. The template qemu/100 with status Running is not among them.
    EXPECT_EQ(snapshot.runningInstanceCount(), 2);
    EXPECT_EQ(snapshot.runningInstances("a").size(), 1u);
    // Path parts are percent-encoded, so the dash placeholder appears as its three UTF-8 bytes.
    EXPECT_EQ(pvePowerActionEndpoint(PVEInstancePowerAction::shutdown, snapshot.instances[1]).path(),
              QStringLiteral("/nodes/%E2%80%94/lxc/101/status/shutdown"));
}

TEST(PVEClusterSnapshot, ResourceFiguresOfAScope)
{
    PVEClusterSnapshot snapshot;
    snapshot.nodes = {{.id = "node/a", .name = "a", .isOnline = true, .cpuUsage = 0.5, .cpuCores = 2,
                       .memoryUsed = 1, .memoryTotal = 4, .diskUsed = 1, .diskTotal = 10},
                      {.id = "node/b", .name = "b", .isOnline = true, .cpuUsage = 1.0, .cpuCores = 6,
                       .memoryUsed = 2, .diskUsed = 2, .diskTotal = 10},
                      {.id = "node/c", .name = "c", .isOnline = false, .cpuUsage = 0.9, .cpuCores = 4}};
    // The mean load is weighed by cores: (0.5 * 2 + 1.0 * 6) / 8 = 0.875. Node c is offline and
    // adds nothing to the aggregate.
    const auto all = PVEResourceSnapshot::make(snapshot, PVEResourceScope::aggregate());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->contributingNodeCount, 2);
    EXPECT_DOUBLE_EQ(*all->cpuUsage, 0.875);
    EXPECT_EQ(all->cpuCores, 8);
    EXPECT_EQ(all->memoryUsed, std::nullopt);  // b lacks its total
    EXPECT_EQ(all->storageUsed, 3);
    EXPECT_EQ(all->storageTotal, 20);
    // Asking for a node by name gives its figures even when it is offline, and an unknown name
    // gives no snapshot.
    const auto offline = PVEResourceSnapshot::make(snapshot, PVEResourceScope::node("c"));
    ASSERT_TRUE(offline);
    EXPECT_DOUBLE_EQ(*offline->cpuUsage, 0.9);
    EXPECT_FALSE(PVEResourceSnapshot::make(snapshot, PVEResourceScope::node("z")));
}

TEST(PVEClusterSnapshot, ResourceSumsOfHugeReportsHoldAtTheLargestValue)
{
    // The signed 64-bit limit is about 9.22e18 and 9e18 + 9e18 is 1.8e19. An unchecked sum would
    // overflow, which is undefined behaviour for signed integers.
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    // Two nodes reporting 9e18 of everything: each fits, their sum does not.
    const auto rows = decodeData<std::vector<ClusterResource>>(R"([
        {"type":"node","id":"node/a","status":"online","cpu":0.5,"maxcpu":9e18,
         "mem":9000000000000000000,"maxmem":9000000000000000000,"disk":1,"maxdisk":9000000000000000000},
        {"type":"node","id":"node/b","status":"online","cpu":0.5,"maxcpu":9e18,
         "mem":9000000000000000000,"maxmem":9000000000000000000,"disk":2,"maxdisk":9000000000000000000},
        {"type":"node","id":"node/c","status":"offline","maxcpu":1e300}])");
    const auto snapshot = PVEClusterSnapshot::make(rows);
    ASSERT_EQ(snapshot.nodes.size(), 3u);
    // A single reported figure beyond the range, here 1e300, is already capped when the snapshot
    // is made, before any summing.
    EXPECT_EQ(snapshot.nodes[2].cpuCores, kMax);

    const auto all = PVEResourceSnapshot::make(snapshot, PVEResourceScope::aggregate());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->cpuCores, kMax);
    // Dividing by the capped core count would give 0.5 * 1.8e19 / 9.22e18, about 0.98, instead of
    // 0.5.
    EXPECT_DOUBLE_EQ(*all->cpuUsage, 0.5);
    EXPECT_EQ(all->memoryUsed, kMax);
    EXPECT_EQ(all->memoryTotal, kMax);
    EXPECT_EQ(all->storageUsed, 3);
    EXPECT_EQ(all->storageTotal, kMax);

    // One node alone keeps its exact figures.
    const auto a = PVEResourceSnapshot::make(snapshot, PVEResourceScope::node("a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cpuCores, 9'000'000'000'000'000'000);
    EXPECT_EQ(a->memoryTotal, 9'000'000'000'000'000'000);
}

TEST(PVEClusterSnapshot, MergedSeriesWeighsCpuByCoresAndSumsTheRest)
{
    // The later time is given first, to show that the result is sorted by time. Node b reports
    // memused and memtotal, node a reports mem and maxmem, and both pairs must land in the same
    // merged fields.
    std::vector<PVENodeResourceSeries> series{
        {"b", 6, {{.time = 120, .cpu = 1.5, .memused = 10, .memtotal = 100}}},
        {"a", 2, {{.time = 60, .cpu = 0.5, .mem = 5, .maxmem = 50}, {.time = 120, .cpu = 0.5, .mem = 7, .netin = 3}}},
    };
    const auto merged = aggregateSeries(series);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].time, 60);
    EXPECT_EQ(merged[0].memused, 5.0);
    EXPECT_EQ(merged[0].maxcpu, 2.0);
    EXPECT_EQ(merged[1].memused, 17.0);
    // Node a gives no total at this time, so the sum is b's 100 alone. A missing total does not
    // clear the field.
    EXPECT_EQ(merged[1].memtotal, 100.0);
    EXPECT_DOUBLE_EQ(*merged[1].cpu, (1.5 * 6 + 0.5 * 2) / 8);  // above 1, not clamped
    EXPECT_EQ(merged[1].netin, 3.0);
    EXPECT_EQ(merged[1].netout, std::nullopt);
    // Memory is carried by memused in the merged series, so mem stays empty.
    EXPECT_EQ(merged[1].mem, std::nullopt);
}

TEST(PVEOSType, KnownCodesAndFallback)
{
    // Codes are matched with case: L26 is not l26 and falls back to text that begins with the code
    // itself.
    EXPECT_EQ(pveOSTypeDisplayName("l26"), QStringLiteral("Linux（2.6 及更新内核，发行版未知）"));
    EXPECT_TRUE(pveOSTypeDisplayName("win7").startsWith("win7"));
    EXPECT_TRUE(pveOSTypeDisplayName("L26").startsWith("L26（"));
}

TEST(PVERecords, StreamedResourceListAgreesWithTheDocumentReading)
{
    // The table holds no expected results, as the two readings are the check on each other. It
    // covers numbers at and past the 64-bit limits, wrong types, missing keys, nested values in
    // ignored fields, repeated keys at both levels, and bodies that are cut short or empty.
    const char* bodies[] = {
        R"({"data":[]})",
        R"({"data":[{"type":"node","id":"node/a","cpu":0.5,"maxcpu":4,"mem":1024.0,"uptime":null}]})",
        R"({"x":{"data":[1]},"data":[{"type":"qemu","id":"qemu/1","extra":{"type":5,"id":[{}]},"name":"v\u00e9\"1"}],"y":[[{}]]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","tags":"a;b","lock":["x",{"y":null}],"template":1}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","mem":18446744073709551615}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","mem":9223372036854775807,"disk":-5,"netin":1e3}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","mem":1.5}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","cpu":"0.5"}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","cpu":true}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","name":7}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","node":{}}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","node":[]}]})",
        R"({"data":[{"type":"qemu"}]})",
        R"({"data":[{"id":"qemu/1"}]})",
        R"({"data":[{"type":null,"id":"qemu/1"}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","type":"lxc","name":"a","name":null}]})",
        R"({"data":[1]})",
        R"({"data":[null]})",
        R"({"data":{}})",
        R"({"data":null})",
        R"({"data":"x"})",
        R"({})",
        R"([{"type":"qemu","id":"qemu/1"}])",
        R"({"data":[],"data":[{"type":"node","id":"node/z"}]})",
        // A key given twice counts with its last value, whatever the first held.
        R"({"data":[{"type":"qemu","id":"qemu/1","disk":"","disk":1}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","disk":1,"disk":"x"}]})",
        R"({"data":[{"type":null,"type":"qemu","id":"qemu/1"}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","id":null}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","node":[1],"node":{"a":2},"node":"pve1"}]})",
        R"({"data":[{"type":"qemu","id":"qemu/1","mem":1.5,"mem":null}]})",
        R"({"data":5,"data":[{"type":"node","id":"node/z"}]})",
        R"({"data":{"a":[]},"data":[]})",
        R"({"data":[1,{"type":"x"}],"data":[{"type":"node","id":"node/z"}]})",
        R"({"data":[[{}],2],"data":[]})",
        R"({"data":[{"type":"qemu"},{"type":"lxc","id":"lxc/2"}],"data":[{"type":"node","id":"node/z"}]})",
        R"({"data":[{"type":"node","id":"node/z"}],"data":null})",
        R"({"data":[{"type":"node","id":"node/z","cpu":"x"}],"other":1})",
        R"({"data":[{"type":"qemu","id":"qemu/1"}])",
        R"(null)",
        "",
    };
    for (const char* body : bodies) {
        const QByteArray bytes(body);
        // An empty optional records that a decoder threw the validation error. Another exception
        // type is not caught and fails the test.
        std::optional<std::vector<ClusterResource>> streamed;
        std::optional<std::vector<ClusterResource>> document;
        try {
            streamed = decodePVEResponse<std::vector<ClusterResource>>(bytes);
        } catch (const PVEConnectionValidationError&) {
        }
        try {
            document = decodeClusterResourcesThroughDocument(bytes);
        } catch (const PVEConnectionValidationError&) {
        }
        EXPECT_EQ(streamed.has_value(), document.has_value()) << body;
        if (streamed && document) {
            EXPECT_EQ(*streamed, *document) << body;
        }
    }
}
