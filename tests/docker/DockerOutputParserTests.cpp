// The parsers over output captured from a real Docker Engine 20.10 and the
// edge cases of sections, JSON lines, sizes, pairs, lists and labels.

#include "docker/DockerOutputParser.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>

using namespace tw;
namespace P = tw::DockerOutputParser;

namespace {

QString fixture(const char* name)
{
    QFile file(QStringLiteral(TW_DOCKER_FIXTURES "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

QString parseFailure(const std::function<void()>& parse)
{
    try {
        parse();
    } catch (const DockerError& error) {
        EXPECT_EQ(error.value(), DockerError::Case::parseFailed);
        return error.text();
    }
    ADD_FAILURE() << "no parse failure";
    return {};
}

TEST(DockerOutputParserTests, RealSnapshotReadsContainersAndShortStatisticsIDs)
{
    const P::Snapshot snapshot = P::snapshot(fixture("snapshot.txt"));
    ASSERT_EQ(snapshot.containers.size(), 4);
    ASSERT_EQ(snapshot.stats.size(), 3);
    const DockerContainer& paused = snapshot.containers.at(0);
    EXPECT_EQ(paused.name, "tw-pause");
    EXPECT_EQ(paused.state, DockerContainerState::paused);
    EXPECT_EQ(paused.id.size(), 64);
    EXPECT_EQ(paused.networks, QStringList{"none"});
    EXPECT_FALSE(paused.imageID.has_value());
    EXPECT_EQ(snapshot.containers.at(1).state, DockerContainerState::exited);
    EXPECT_EQ(snapshot.containers.at(1).statusText, "Exited (3) 4 seconds ago");
    const DockerContainer& logger = snapshot.containers.at(2);
    EXPECT_EQ(logger.composeProject(), std::optional<QString>("demo"));
    EXPECT_EQ(logger.labels.value("empty", "absent"), QString());
    EXPECT_EQ(snapshot.containers.at(3).composeProject(), std::nullopt);

    const DockerContainerStats& stats = snapshot.stats.at(1);
    EXPECT_EQ(stats.containerID, "afb7c3839cf8");
    EXPECT_EQ(stats.name, "tw-log");
    EXPECT_DOUBLE_EQ(stats.cpuPercent, 1.02);
    EXPECT_EQ(stats.memoryUsage, std::llround(1.117 * 1048576));
    EXPECT_EQ(stats.memoryLimit, std::llround(23.54 * 1073741824.0));
    EXPECT_EQ(stats.pids, 2);
    EXPECT_EQ(stats.networkRxRate, 0);
}

TEST(DockerOutputParserTests, RealEngineFactsWithVolumeCount)
{
    const DockerEngineInfo info = P::engineInfo(fixture("engine-facts.txt"));
    EXPECT_EQ(info.serverVersion, "20.10.24+dfsg1");
    EXPECT_EQ(info.storageDriver, "vfs");
    EXPECT_EQ(info.cpuCount, 8);
    EXPECT_EQ(info.totalMemory, 25274486784LL);
    EXPECT_EQ(info.volumes, 0);
    EXPECT_FALSE(info.dockerRootDirectory.isEmpty());

    // Warnings before the JSON line are skipped; the volume line's number is
    // trimmed; the marker alone gives 0.
    const QString json = QStringLiteral(R"({"ServerVersion":"24.0","Containers":"5","NCPU":2.0,"MemTotal":"-3"})");
    EXPECT_EQ(P::engineInfo("WARNING: no swap\n" + json + "\n__TARNWICK_VOLUMES__=   7\n").volumes, 7);
    EXPECT_EQ(P::engineInfo(json + "\n__TARNWICK_VOLUMES__=\n").volumes, 0);
    const DockerEngineInfo odd = P::engineInfo(json);
    EXPECT_EQ(odd.containers, 5);
    EXPECT_EQ(odd.cpuCount, 2);
    EXPECT_EQ(odd.totalMemory, -3);
    EXPECT_EQ(parseFailure([] { P::engineInfo("WARNING only\n"); }), "缺少 Docker Engine JSON");
}

TEST(DockerOutputParserTests, SectionsAndLines)
{
    const QString noStats = "__TARNWICK_CONTAINERS__\n";
    const QString reversed = "__TARNWICK_STATS__\n__TARNWICK_CONTAINERS__\n";
    EXPECT_EQ(parseFailure([&] { P::snapshot(noStats); }), "实时快照缺少分段标记");
    EXPECT_EQ(parseFailure([&] { P::snapshot(reversed); }), "实时快照缺少分段标记");

    const P::Snapshot empty = P::snapshot("__TARNWICK_CONTAINERS__\n__TARNWICK_STATS__\n");
    EXPECT_TRUE(empty.containers.isEmpty());
    EXPECT_TRUE(empty.stats.isEmpty());

    const P::Snapshot crlf = P::snapshot(
        "__TARNWICK_CONTAINERS__\r\n   \r\n{\"ID\":\"abcdef0123456789\",\"State\":\"Running\"}\r\n__TARNWICK_STATS__\r\n"
        "{\"ID\":\"abcdef012345\",\"PIDs\":17}\r\n{\"ID\":\"x\",\"PIDs\":\"17\",\"CPUPerc\":\"--\"}\r\n");
    ASSERT_EQ(crlf.containers.size(), 1);
    const DockerContainer& c = crlf.containers.at(0);
    EXPECT_EQ(c.name, "abcdef012345");
    EXPECT_EQ(c.image, "未知镜像");
    EXPECT_EQ(c.state, DockerContainerState::running);
    EXPECT_EQ(crlf.stats.at(0).pids, 17);
    EXPECT_EQ(crlf.stats.at(0).memoryLimit, 0);
    EXPECT_EQ(crlf.stats.at(1).pids, 17);
    EXPECT_EQ(crlf.stats.at(1).cpuPercent, 0);

    EXPECT_EQ(parseFailure([] { P::container(P::jsonObject(R"({"ID":""})")); }), "容器数据缺少 ID");
    EXPECT_EQ(parseFailure([] { P::containerStats(P::jsonObject(R"({"Name":"a"})")); }), "统计数据缺少容器 ID");
    EXPECT_EQ(parseFailure([] { P::jsonObject("[1,2]"); }), "返回值不是 JSON Object");
    EXPECT_FALSE(parseFailure([] { P::jsonObject("{not json"); }).isEmpty());
    EXPECT_EQ(P::container(P::jsonObject(R"({"ID":"a","State":"removing","ImageID":"   "})")).state,
              DockerContainerState::unknown);
    EXPECT_FALSE(P::container(P::jsonObject(R"({"ID":"a","ImageID":"   "})")).imageID.has_value());
    // One bad statistics line fails the whole snapshot.
    EXPECT_EQ(parseFailure([] {
                  P::snapshot("__TARNWICK_CONTAINERS__\n__TARNWICK_STATS__\n{\"ID\":\"a\",\"MemUsage\":\"-- / --\"}\n");
              }),
              "无法解析字节数：-- ");
}

TEST(DockerOutputParserTests, ByteCountsAndPairs)
{
    struct Case {
        const char* text;
        std::int64_t bytes;
    };
    const Case good[] = {
        {"0B", 0},          {"512", 512},        {"1.5 kB", 1500},
        {"2KiB", 2048},     {"3.2MB", 3200000},  {"1.944GiB", std::llround(1.944 * 1073741824.0)},
        {"  7 bytes ", 7},  {"", 0},             {"1TiB", 1099511627776LL},
    };
    for (const Case& c : good)
        EXPECT_EQ(P::byteCount(QString::fromUtf8(c.text)), c.bytes) << c.text;
    EXPECT_EQ(parseFailure([] { P::byteCount("1e3B"); }), "无法解析字节数：1e3B");
    EXPECT_EQ(parseFailure([] { P::byteCount("5PB"); }), "不支持的字节单位：pb");
    // Far beyond any real size: a failure, never a crash or a wrapped value.
    EXPECT_EQ(parseFailure([] { P::byteCount("99999999999TiB"); }), "无法解析字节数：99999999999TiB");

    EXPECT_EQ(P::ioPair("1.5MiB / 1.944GiB"),
              std::make_pair(std::int64_t(1572864), std::int64_t(std::llround(1.944 * 1073741824.0))));
    EXPECT_EQ(P::ioPair("1kB/2kB"), std::make_pair(std::int64_t(1000), std::int64_t(2000)));
    EXPECT_EQ(parseFailure([] { P::ioPair("1kB"); }), "无法解析 I/O 数据：1kB");
}

TEST(DockerOutputParserTests, ListsAndLabels)
{
    EXPECT_EQ(P::list("bridge, host ,,"), (QStringList{"bridge", "host"}));
    EXPECT_TRUE(P::list("").isEmpty());
    const QMap<QString, QString> labels = P::labels("a=1,b=,=c,d,a=2");
    EXPECT_EQ(labels, (QMap<QString, QString>{{"a", "2"}, {"b", ""}, {"c", ""}, {"d", ""}}));
    EXPECT_TRUE(P::labels("").isEmpty());
    EXPECT_EQ(P::labels("url=http://x/?q=1").value("url"), "http://x/?q=1");
}

TEST(DockerOutputParserTests, RecordsCountsAndFilters)
{
    EXPECT_EQ(dockerContainerStateFromWord("Running"), DockerContainerState::running);
    EXPECT_EQ(dockerContainerStateFromWord("removing"), DockerContainerState::unknown);
    EXPECT_EQ(dockerContainerStateFromRawValue("Running"), std::nullopt);

    const DockerServerSnapshot empty = DockerServerSnapshot::empty();
    EXPECT_EQ(empty.runningContainerCount() + empty.stoppedContainerCount() + empty.pausedContainerCount(), 0);
    EXPECT_EQ(empty.totalCPUPercent(), 0);
    EXPECT_EQ(empty.totalMemoryUsage(), 0);

    DockerServerSnapshot three;
    for (auto state : {DockerContainerState::running, DockerContainerState::restarting, DockerContainerState::dead}) {
        DockerContainer c;
        c.id = rawValue(state);
        c.state = state;
        three.containers.append(c);
    }
    EXPECT_EQ(three.runningContainerCount(), 1);
    EXPECT_EQ(three.stoppedContainerCount(), 0);
    EXPECT_EQ(three.pausedContainerCount(), 0);
    auto admitted = [&](DockerContainerFilter filter) {
        int n = 0;
        for (const DockerContainer& c : three.containers)
            n += matches(filter, c.state) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(admitted(DockerContainerFilter::running), 2);
    EXPECT_EQ(admitted(DockerContainerFilter::stopped), 1);
    EXPECT_EQ(dockerRefreshIntervalFromRawValue(10), DockerRefreshInterval::ten);
    EXPECT_EQ(dockerRefreshIntervalFromRawValue(3), std::nullopt);
}

} // namespace
