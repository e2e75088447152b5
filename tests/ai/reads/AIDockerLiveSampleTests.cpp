// The assistant's Docker sample over a scripted bounded run: target
// resolution against the directory and the Docker snapshots, the capture's
// re-check and the currency of a stored sample, the deadline, the state
// line's limits, the log script's exit marker (cut logs, failed reads,
// permission), the text budget with its note, the header, the redaction of
// keys, passwords, cookies, URL credentials and credential-looking values in
// the logs, and the stored form.

#include "ai/reads/AIDockerLiveSample.h"
#include "docker/DockerStore.h"
#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "linux/ScriptedExecutor.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <deque>

using namespace tw;
using Case = DockerAISampleError::Case;

namespace {

const QString kID = QStringLiteral("8d0e5c022d0bb1ac66ab1fbe096898cd5080a9532e0263efc066c6c0e5a29e4d");
const QString kStableID =
    QStringLiteral("docker:6b1c4e0a-1d2e-4f3a-9b8c-7d6e5f4a3b2c:8d0e5c022d0bb1ac66ab1fbe096898cd5080a9532e0263efc066c6c0e5a29e4d");

AIAssetReference containerAsset(const QString& stableID = kStableID)
{
    return *AIAssetReference::make(AIAssetKind::dockerContainer, stableID, QStringLiteral("box / web"));
}

// The Docker store's listing of one server: these containers, by ID.
QString listing(const QStringList& ids)
{
    QString out = QStringLiteral("__TARNWICK_CONTAINERS__\n");
    for (const QString& id : ids)
        out += QStringLiteral(R"({"ID":"%1","Names":"web","State":"running"})").arg(id) + QLatin1Char('\n');
    return out + QStringLiteral("__TARNWICK_STATS__\n");
}
const QByteArray kState = "exited|137|2026-12-16T16:33:53.123456789Z|2026-12-16T17:00:00Z\n";

// A log reply: standard output, and the status the script reports (none:
// no marker line at all).
struct LogReply {
    QByteArray out;
    std::optional<QString> status;
    QByteArray extraErrors;
};

struct SampleFixture {
    std::vector<QString> commands;
    // Runs as the log command starts (the stores may change meanwhile).
    std::function<void()> whileLogging;
    std::shared_ptr<test::ScriptedExecutor> executor = std::make_shared<test::ScriptedExecutor>();
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    ServerDirectoryStore directory{*settings, nullptr, nullptr};
    std::unique_ptr<AIDockerSampler> sampler;
    std::optional<QString> activeKey;
    std::deque<NativeSSHClient::BoundedOutput> stateReplies;
    std::deque<LogReply> logReplies;
    std::unique_ptr<DockerStore> store;
    std::shared_ptr<DockerService> service;
    ManagedServer server;

    SampleFixture()
    {
        server.id = QUuid::fromString(QStringLiteral("{6B1C4E0A-1D2E-4F3A-9B8C-7D6E5F4A3B2C}"));
        server.name = QStringLiteral("box");
        server.kind = ServerKind::linux;
        server.host = QStringLiteral("10.0.0.5");
        server.port = 22;
        server.username = QStringLiteral("ops");
        auto run = [this](QString command, DockerConnection, double, qint64,
                          std::stop_token) -> QCoro::Task<NativeSSHClient::BoundedOutput> {
            commands.push_back(command);
            if (command.contains(QStringLiteral("docker inspect"))) {
                NativeSSHClient::BoundedOutput reply = stateReplies.front();
                stateReplies.pop_front();
                co_return reply;
            }
            static const QRegularExpression markerPattern(QStringLiteral("__TARNWICK_DOCKER_EXIT_[0-9A-F]{32}__"));
            const QString marker = markerPattern.match(command).captured(0);
            if (whileLogging)
                whileLogging();
            LogReply reply = logReplies.front();
            logReplies.pop_front();
            NativeSSHClient::BoundedOutput output;
            output.standardOutput = reply.out;
            output.errorOutput = QByteArray(reply.extraErrors).replace("{marker}", marker.toUtf8());
            if (reply.status)
                output.errorOutput += ("\n" + marker + ":" + *reply.status + "\n").toUtf8();
            co_return output;
        };
        service = std::make_shared<DockerService>(executor, nullptr, run);
        store = std::make_unique<DockerStore>(
            service, [](ManagedServer, std::stop_token) -> QCoro::Task<DockerConnection> {
                DockerConnection connection = test::testConnection();
                connection.password = QStringLiteral("hunter2-login");
                co_return connection;
            });
        directory.updateServer(server);
        list({kID});
        sampler = std::make_unique<AIDockerSampler>(directory, *store,
                                                    [this]() -> QCoro::Task<std::optional<QString>> {
                                                        co_return activeKey;
                                                    });
    }

    // The Docker store's snapshot of the server now lists these containers.
    void list(const QStringList& ids)
    {
        const QString engine = QStringLiteral(R"({"ServerVersion":"24.0"})") + "\n__TARNWICK_VOLUMES__=0\n";
        if (store->snapshots().contains(server.id)) {
            executor->answer(listing(ids));
        } else {
            executor->answer(engine);
            executor->answer(engine);
            executor->answer(listing(ids));
        }
        waitFor(store->refresh(server, {}));
        ASSERT_EQ(store->snapshot(server.id).containers.size(), ids.size());
    }

    AIDockerTarget target() const
    {
        return AIDockerTarget{server, store->snapshot(server.id).containers.value(0), containerAsset()};
    }

    void answerState(QByteArray state = kState, bool truncated = false)
    {
        NativeSSHClient::BoundedOutput output;
        output.standardOutput = std::move(state);
        output.truncated = truncated;
        stateReplies.push_back(output);
    }

    AIDockerLiveSample capture(const QString& apiKey = {}, double secondsLeft = 5)
    {
        return waitFor(AIDockerLiveSample::take(*store, target(), apiKey, Date::now().addingSeconds(secondsLeft)));
    }

    Case failure(const QString& apiKey = {}, double secondsLeft = 5)
    {
        return failureOf([&] { capture(apiKey, secondsLeft); });
    }

    Case failureOf(const std::function<void()>& work)
    {
        try {
            work();
        } catch (const DockerAISampleError& error) {
            return error.value();
        }
        ADD_FAILURE() << "the sample did not fail";
        return Case::targetChanged;
    }
};

QByteArray lines(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += "2026-12-16T16:40:00Z line " + QByteArray::number(i) + "\n";
    return out;
}

} // namespace

TEST(DockerAISampleTests, CommandsAreTheFixedTexts)
{
    EXPECT_EQ(dockerAISampleStateCommand("a'b"),
              "LC_ALL=C docker inspect --format "
              "'{{.State.Status}}|{{.State.ExitCode}}|{{.State.StartedAt}}|{{.State.FinishedAt}}' -- 'a'\"'\"'b'");
    EXPECT_EQ(makeDockerLogSampleCommand("abc", "__M__"),
              "LC_ALL=C sh -c '{ docker logs --since 15m --tail 200 --timestamps -- '\"'\"'abc'\"'\"' 2>&1; rc=$?; "
              "printf '\"'\"'\\n__M__:%s\\n'\"'\"' \"$rc\" >&2; } | head -c 16385'");
    const QString marker = makeDockerSampleExitMarker();
    EXPECT_TRUE(QRegularExpression("^__TARNWICK_DOCKER_EXIT_[0-9A-F]{32}__$").match(marker).hasMatch());
    EXPECT_NE(marker, makeDockerSampleExitMarker());
}

TEST(DockerAISampleTests, CompleteLogWithHeaderAndLowerCaseServerID)
{
    SampleFixture f;
    f.answerState();
    f.logReplies.push_back({lines(100), QStringLiteral("0"), {}});
    const AIDockerLiveSample sample = f.capture();
    EXPECT_FALSE(sample.truncated);
    EXPECT_FALSE(sample.text.contains("采样输出已截断"));
    EXPECT_EQ(sample.assetID.stableID(), "docker:6b1c4e0a-1d2e-4f3a-9b8c-7d6e5f4a3b2c:" + kID);
    EXPECT_EQ(sample.serverID, f.server.id);
    const QStringList textLines = sample.text.split('\n');
    EXPECT_TRUE(textLines.at(0).startsWith("Docker 容器 " + kID + " · 发送前采样于 "));
    EXPECT_TRUE(QRegularExpression("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(textLines.at(0)).hasMatch());
    EXPECT_EQ(textLines.at(1), "状态：exited；退出码：137");
    EXPECT_EQ(textLines.at(2), "启动：2026-12-16T16:33:53.123456789Z；结束：2026-12-16T17:00:00Z");
    EXPECT_EQ(textLines.at(3), "最近 15 分钟、最多 200 行日志：");
    EXPECT_TRUE(sample.text.endsWith("line 99\n"));
}

TEST(DockerAISampleTests, StatusAndCutTable)
{
    QByteArray flood(16385, 'x');
    struct Row {
        const char* what;
        LogReply reply;
        std::optional<Case> failure;
        bool truncated;
    };
    const Row rows[] = {
        {"flooded pipe", {flood, QStringLiteral("141"), {}}, std::nullopt, true},
        {"141 with a short log", {lines(3), QStringLiteral("141"), {}}, Case::readFailed, false},
        {"permission denied",
         {"Got permission denied while trying to connect to the Docker daemon socket\n", QStringLiteral("1"), {}},
         Case::permissionDenied, false},
        {"other failure", {"Error: No such container\n", QStringLiteral("1"), {}}, Case::readFailed, false},
        {"marker missing", {lines(3), std::nullopt, {}}, Case::readFailed, false},
        {"marker without number", {lines(3), QStringLiteral(""), {}}, Case::readFailed, false},
        {"marker twice, last counts", {lines(3), QStringLiteral("0"), "{marker}:1\n"}, std::nullopt, false},
        {"standard error not UTF-8", {lines(3), QStringLiteral("0"), "\xff\xfe\n"}, Case::readFailed, false},
    };
    for (const Row& row : rows) {
        SampleFixture f;
        f.answerState();
        f.logReplies.push_back(row.reply);
        if (row.failure) {
            EXPECT_EQ(f.failure(), *row.failure) << row.what;
            continue;
        }
        const AIDockerLiveSample sample = f.capture();
        EXPECT_EQ(sample.truncated, row.truncated) << row.what;
        EXPECT_LE(sample.text.size(), AIDockerLiveSample::textLimit) << row.what;
        if (row.truncated) {
            EXPECT_TRUE(sample.text.endsWith("[采样输出已截断；Docker 日志命令最终状态未确认]")) << row.what;
        }
    }
    // The output the service keeps of a flood: exactly 16384 bytes.
    SampleFixture f;
    f.answerState();
    f.logReplies.push_back({flood, QStringLiteral("141"), {}});
    const DockerAISampleOutput output =
        waitFor(f.service->sampleForAI(kID, test::testConnection(), Date::now().addingSeconds(5)));
    EXPECT_EQ(output.logs.size(), 16384);
    EXPECT_TRUE(output.logsTruncated);
}

TEST(DockerAISampleTests, DeadlineAndStateLimits)
{
    SampleFixture past;
    EXPECT_EQ(past.failure({}, -1), Case::timeout);
    EXPECT_TRUE(past.commands.empty());

    struct Row {
        const char* what;
        QByteArray state;
        bool truncated;
    };
    const Row rows[] = {
        {"cut at 2048 bytes", QByteArray(3000, 'a'), true},
        {"three fields", "running|0|2026-12-16T16:33:53Z\n", false},
        {"unknown word", "sleeping|0|2026-12-16T16:33:53Z|2026-12-16T16:33:53Z\n", false},
        {"exit code not a number", "running|x|2026-12-16T16:33:53Z|2026-12-16T16:33:53Z\n", false},
        {"time without zone", "running|0|2026-12-16T16:33:53|2026-12-16T16:33:53Z\n", false},
    };
    for (const Row& row : rows) {
        SampleFixture f;
        f.answerState(row.state, row.truncated);
        EXPECT_EQ(f.failure(), Case::invalidState) << row.what;
        EXPECT_EQ(f.commands.size(), 1u) << row.what;
    }
}

TEST(DockerAISampleTests, LogsAreRedactedBeforeTheyLeave)
{
    SampleFixture f;
    f.answerState();
    const QByteArray logs = "key sk-live-0123456789abcdef in a line\n"
                            "login hunter2-login echoed\n"
                            "GET /api Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig\n"
                            "db password=s3cr3t-value token=tok-123456 secret=shh-9999\n"
                            "{\"token\":\"json-token-value\",\"user\":\"ops\"}\n"
                            "fetch https://admin:pa55@registry.example.net/v2\n";
    f.logReplies.push_back({logs, QStringLiteral("0"), {}});
    const AIDockerLiveSample sample = f.capture(QStringLiteral("sk-live-0123456789abcdef"));
    for (const char* secret : {"sk-live-0123456789abcdef", "hunter2-login", "eyJhbGciOiJIUzI1NiJ9", "s3cr3t-value",
                               "tok-123456", "shh-9999", "json-token-value", "pa55"})
        EXPECT_FALSE(sample.text.contains(QLatin1String(secret))) << secret;
    EXPECT_TRUE(sample.text.contains("[REDACTED]"));
    EXPECT_TRUE(sample.text.contains("\"user\":\"ops\""));
}

TEST(DockerAISampleTests, LongLogsFillTheBudgetAndKeepRoomForTheNote)
{
    SampleFixture f;
    f.answerState();
    f.logReplies.push_back({QByteArray(10000, 'y'), QStringLiteral("0"), {}});
    const AIDockerLiveSample sample = f.capture();
    EXPECT_TRUE(sample.truncated);
    EXPECT_EQ(sample.text.size(), AIDockerLiveSample::textLimit);
    EXPECT_TRUE(sample.text.endsWith("[采样输出已截断；Docker 日志命令最终状态未确认]"));

}

TEST(DockerAISampleTests, TheServerFingerprintPinsEveryEditableField)
{
    ManagedServer server;
    server.id = QUuid::fromString(QStringLiteral("{6B1C4E0A-1D2E-4F3A-9B8C-7D6E5F4A3B2C}"));
    server.name = QStringLiteral("box");
    server.kind = ServerKind::linux;
    server.host = QStringLiteral("10.0.0.5");
    server.port = 22;
    server.username = QStringLiteral("ops");
    EXPECT_EQ(AIDockerTarget::serverFingerprint(server),
              QString::fromLatin1(QCryptographicHash::hash(
                                      "6B1C4E0A-1D2E-4F3A-9B8C-7D6E5F4A3B2C|box|linux|10.0.0.5|22|ops|false",
                                      QCryptographicHash::Sha256)
                                      .toHex()));
    const QString before = AIDockerTarget::serverFingerprint(server);
    for (const auto& edit : std::vector<std::function<void(ManagedServer&)>>{
             [](ManagedServer& s) { s.name = QStringLiteral("renamed"); },
             [](ManagedServer& s) { s.port = 2222; },
             [](ManagedServer& s) { s.allowInsecureTLS = true; },
             [](ManagedServer& s) { s.kind = ServerKind::pve; }}) {
        ManagedServer edited = server;
        edit(edited);
        EXPECT_NE(AIDockerTarget::serverFingerprint(edited), before);
    }
}

TEST(DockerAISampleTests, TargetResolutionTable)
{
    const QString full = kID;
    const QString upper = full.toUpper();
    ManagedServer first;
    first.id = QUuid::fromString(QStringLiteral("{6B1C4E0A-1D2E-4F3A-9B8C-7D6E5F4A3B2C}"));
    first.name = QStringLiteral("first");
    first.kind = ServerKind::linux;
    ManagedServer second = first;
    second.id = makeUuid();
    second.name = QStringLiteral("second");
    ManagedServer proxmox = first;
    proxmox.id = makeUuid();
    proxmox.kind = ServerKind::pve;

    const auto snapshotOf = [](const QStringList& ids) {
        DockerServerSnapshot snapshot;
        for (const QString& id : ids) {
            DockerContainer container;
            container.id = id;
            snapshot.containers.append(container);
        }
        return snapshot;
    };
    const auto stableFor = [](const ManagedServer& server, const QString& id) -> QString {
        return QStringLiteral("docker:") + uuidText(server.id).toLower() + QLatin1Char(':') + id;
    };

    struct Row {
        const char* what;
        QString stableID;
        AIAssetKind kind;
        bool authoritative;
        QList<ManagedServer> servers;
        QHash<QUuid, DockerServerSnapshot> snapshots;
        std::optional<QString> serverName; // none: targetUnavailable
    };
    const QHash<QUuid, DockerServerSnapshot> both{{first.id, snapshotOf({full})}, {second.id, snapshotOf({full})}};
    const Row rows[] = {
        {"full ID", stableFor(first, full), AIAssetKind::dockerContainer, true, {first}, both, "first"},
        {"short ID in the snapshot", stableFor(first, full.left(12)), AIAssetKind::dockerContainer, true, {first},
         {{first.id, snapshotOf({full.left(12)})}}, std::nullopt},
        {"server UUID in upper case",
         QStringLiteral("docker:") + uuidText(first.id) + QLatin1Char(':') + full, AIAssetKind::dockerContainer,
         true, {first}, both, std::nullopt},
        {"container letter case differs", stableFor(first, upper), AIAssetKind::dockerContainer, true, {first}, both,
         std::nullopt},
        {"stored in upper case, asked in upper case", stableFor(first, upper), AIAssetKind::dockerContainer, true,
         {first}, {{first.id, snapshotOf({upper})}}, std::nullopt},
        {"first server in directory order wins", stableFor(first, full), AIAssetKind::dockerContainer, true,
         {second, first}, {{first.id, snapshotOf({full})}, {second.id, snapshotOf({full})}}, "first"},
        {"server without a snapshot", stableFor(first, full), AIAssetKind::dockerContainer, true, {first},
         {{second.id, snapshotOf({full})}}, std::nullopt},
        {"Proxmox server skipped", stableFor(proxmox, full), AIAssetKind::dockerContainer, true, {proxmox},
         {{proxmox.id, snapshotOf({full})}}, std::nullopt},
        {"directory not authoritative", stableFor(first, full), AIAssetKind::dockerContainer, false, {first}, both,
         std::nullopt},
        {"not a container asset", stableFor(first, full), AIAssetKind::systemdUnit, true, {first}, both,
         std::nullopt},
    };
    for (const Row& row : rows) {
        const AIAssetReference asset = *AIAssetReference::make(row.kind, row.stableID, QStringLiteral("x"));
        if (!row.serverName) {
            try {
                AIDockerTarget::resolve(asset, row.authoritative, row.servers, row.snapshots);
                ADD_FAILURE() << row.what;
            } catch (const DockerAISampleError& error) {
                EXPECT_EQ(error.value(), Case::targetUnavailable) << row.what;
            }
            continue;
        }
        const AIDockerTarget target = AIDockerTarget::resolve(asset, row.authoritative, row.servers, row.snapshots);
        EXPECT_EQ(target.server.name, *row.serverName) << row.what;
        EXPECT_EQ(target.asset, asset) << row.what;
    }
}

TEST(DockerAISampleTests, CaptureRechecksTheTargetAndSamplesStayCurrentUntilTheServerChanges)
{
    SampleFixture f;
    f.activeKey = QStringLiteral("sk-model-key-0123456789");
    f.answerState();
    f.logReplies.push_back({"started with sk-model-key-0123456789\n", QStringLiteral("0"), {}});
    const AIDockerLiveSample sample = waitFor(f.sampler->capture(containerAsset()));
    EXPECT_EQ(sample.assetID, containerAsset().assetID());
    EXPECT_EQ(sample.containerID, kID);
    EXPECT_EQ(sample.serverFingerprint, AIDockerTarget::serverFingerprint(f.server));
    EXPECT_FALSE(sample.text.contains(QStringLiteral("sk-model-key")));
    EXPECT_TRUE(f.sampler->current(sample));

    // A renamed server or another port: the sample no longer fits; undoing
    // the edit makes it current again (no age limit).
    ManagedServer renamed = f.server;
    renamed.name = QStringLiteral("box-2");
    f.directory.updateServer(renamed);
    EXPECT_FALSE(f.sampler->current(sample));
    f.directory.updateServer(f.server);
    EXPECT_TRUE(f.sampler->current(sample));
    ManagedServer otherPort = f.server;
    otherPort.port = 2222;
    f.directory.updateServer(otherPort);
    EXPECT_FALSE(f.sampler->current(sample));
    f.directory.updateServer(f.server);
    AIDockerLiveSample otherContainer = sample;
    otherContainer.containerID = QString(64, QLatin1Char('f'));
    EXPECT_FALSE(f.sampler->current(otherContainer));

    // Edited or removed while the commands ran: no sample.
    f.answerState();
    f.logReplies.push_back({lines(2), QStringLiteral("0"), {}});
    f.whileLogging = [&f, renamed] { f.directory.updateServer(renamed); };
    EXPECT_EQ(f.failureOf([&] { waitFor(f.sampler->capture(containerAsset())); }), Case::targetChanged);
    f.directory.updateServer(f.server);
    f.answerState();
    f.logReplies.push_back({lines(2), QStringLiteral("0"), {}});
    f.whileLogging = [&f] { f.directory.removeServer(f.server.id); };
    EXPECT_EQ(f.failureOf([&] { waitFor(f.sampler->capture(containerAsset())); }), Case::targetUnavailable);
    EXPECT_FALSE(f.sampler->current(sample));
}

TEST(DockerAISampleTests, NothingRunsForAnUnknownContainerOrAFailedKeyLookup)
{
    SampleFixture f;
    const std::size_t before = f.commands.size();
    EXPECT_EQ(f.failureOf([&] { waitFor(f.sampler->capture(containerAsset(kStableID.left(kStableID.size() - 1) + "0"))); }),
              Case::targetUnavailable);
    f.sampler = std::make_unique<AIDockerSampler>(f.directory, *f.store, []() -> QCoro::Task<std::optional<QString>> {
        throw TarnwickOfficialModel::AccessError::signedOut();
        co_return std::nullopt;
    });
    EXPECT_THROW(waitFor(f.sampler->capture(containerAsset())), TarnwickOfficialModel::AccessError);
    EXPECT_EQ(f.commands.size(), before);

    // No active profile: the capture runs without a key.
    f.sampler = std::make_unique<AIDockerSampler>(f.directory, *f.store, []() -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    });
    f.answerState();
    f.logReplies.push_back({lines(1), QStringLiteral("0"), {}});
    EXPECT_FALSE(waitFor(f.sampler->capture(containerAsset())).truncated);
}

TEST(DockerAISampleTests, StateLinesThatParse)
{
    struct Row {
        QByteArray line;
        DockerAISampleOutput::State state;
    };
    const Row rows[] = {
        {" \r\n running|0|2026-12-16T16:33:53.123456789Z|0001-01-01T00:00:00Z \n\n",
         {QStringLiteral("running"), 0, QStringLiteral("2026-12-16T16:33:53.123456789Z"),
          QStringLiteral("0001-01-01T00:00:00Z")}},
        {"exited|-1|2026-12-16T16:33:53+02:00|2026-12-16T16:33:54.5-05:30",
         {QStringLiteral("exited"), -1, QStringLiteral("2026-12-16T16:33:53+02:00"),
          QStringLiteral("2026-12-16T16:33:54.5-05:30")}},
        {"dead|+3|2026-12-16T16:33:53Z|2026-12-16T16:33:53Z",
         {QStringLiteral("dead"), 3, QStringLiteral("2026-12-16T16:33:53Z"), QStringLiteral("2026-12-16T16:33:53Z")}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(DockerAISampleOutput::parse(row.line), row.state) << row.line.toStdString();

    const QByteArray failing[] = {
        "Running|0|2026-12-16T16:33:53Z|2026-12-16T16:33:53Z",
        "running||2026-12-16T16:33:53Z|2026-12-16T16:33:53Z",
        "running|0|2026-12-16T16:33:53.1234567890Z|2026-12-16T16:33:53Z",
        "running|0|2026-12-16T16:33:53Z|2026-12-16T16:33:53Z|extra",
        "running|99999999999999999999|2026-12-16T16:33:53Z|2026-12-16T16:33:53Z",
        "running|0|2026-12-16T16:33:53Z|" + QByteArray(44, '1') + "2026-12-16T16:33:53Z",
        "running|0 |2026-12-16T16:33:53Z|2026-12-16T16:33:53Z",
        "running|0|2026-12-16T16:33:53Z|\xff",
    };
    for (const QByteArray& line : failing) {
        try {
            DockerAISampleOutput::parse(line);
            ADD_FAILURE() << line.toStdString();
        } catch (const DockerAISampleError& error) {
            EXPECT_EQ(error.value(), Case::invalidState) << line.toStdString();
        }
    }
}

TEST(DockerAISampleTests, RedactionKeepsKeysAndLinksAndDropsValuesAndCredentials)
{
    struct Row {
        const char* what;
        QString text;
        QStringList secrets;
        QString expected;
    };
    const Row rows[] = {
        {"assignments keep their key", "PASSWORD=abc api-key: k1 Cookie=sid42; next", {},
         "PASSWORD=[REDACTED] api-key: [REDACTED] Cookie=[REDACTED]; next"},
        {"JSON member with escaped quotes", R"({"cookie":"a\"b c","name":"web"})", {},
         R"({"cookie":"[REDACTED]","name":"web"})"},
        {"URL credentials go, the rest stays", "pull https://bot:pw9@registry.test/v2/x?y=1 done", {},
         "pull https://[REDACTED]@registry.test/v2/x?y=1 done"},
        {"a user name alone goes too", "clone ssh://deploy@git.test/repo.git", {},
         "clone ssh://[REDACTED]@git.test/repo.git"},
        {"links without credentials stay", "see https://docs.test/a?b=c#d and http://x.test", {},
         "see https://docs.test/a?b=c#d and http://x.test"},
        {"private key in any letter case", "a\n-----begin rsa private key-----\nMIIE\nxyz\n-----End RSA Private Key-----\nb",
         {}, "a\n[REDACTED]\nb"},
        {"a secret containing another goes whole", "x hunter2hunter3 y hunter2", {"hunter2", "hunter2hunter3"},
         "x [REDACTED] y [REDACTED]"},
        {"bearer header", "Authorization: Bearer abc.def", {}, "Authorization: Bearer [REDACTED]"},
        {"empty secrets are ignored", "plain text", {"", ""}, "plain text"},
        {"a link's user becomes the marker and spells no secret", "at https://u@vault.test/k%20ey",
         {"https://vault.test/k ey", "https://vault.test/k%20ey"}, "at https://[REDACTED]@vault.test/k%20ey"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(DockerAISampleOutput::redacted(row.text, row.secrets), row.expected) << row.what;
}

TEST(DockerAISampleTests, TextBudgetEdges)
{
    DockerAISampleOutput output;
    output.state = {QStringLiteral("running"), 0, QStringLiteral("2026-12-16T16:33:53Z"),
                    QStringLiteral("0001-01-01T00:00:00Z")};
    const Date at = Date::now();
    const auto [head, headCut] = AIDockerLiveSample::sampleText(kID, at, output, QString());
    EXPECT_FALSE(headCut);
    EXPECT_FALSE(head.contains(QStringLiteral("采样输出已截断")));
    const QString note = QStringLiteral("\n[采样输出已截断；Docker 日志命令最终状态未确认]");
    const qsizetype budget = AIDockerLiveSample::textLimit - head.size() - note.size();

    const auto [exact, exactCut] = AIDockerLiveSample::sampleText(kID, at, output, QString(budget, QLatin1Char('y')));
    EXPECT_FALSE(exactCut);
    EXPECT_EQ(exact, head + QString(budget, QLatin1Char('y')));
    const auto [over, overCut] =
        AIDockerLiveSample::sampleText(kID, at, output, QString(budget + 1, QLatin1Char('y')));
    EXPECT_TRUE(overCut);
    EXPECT_EQ(over, head + QString(budget, QLatin1Char('y')) + note);

    output.logsTruncated = true;
    const auto [shortCut, flagged] = AIDockerLiveSample::sampleText(kID, at, output, QStringLiteral("z"));
    EXPECT_TRUE(flagged);
    EXPECT_EQ(shortCut, head + QStringLiteral("z") + note);

    // A character split by the host's cut ends the kept logs as U+FFFD.
    SampleFixture f;
    f.answerState();
    QByteArray split(16383, 'a');
    split += "\xe4\xb8\xad"; // 中, its first byte the last kept one
    f.logReplies.push_back({split, QStringLiteral("141"), {}});
    const DockerAISampleOutput cut =
        waitFor(f.service->sampleForAI(kID, test::testConnection(), Date::now().addingSeconds(5)));
    EXPECT_TRUE(cut.logsTruncated);
    EXPECT_TRUE(cut.logs.endsWith(QChar(0xFFFD)));
}

TEST(DockerAISampleTests, StoredFormNeedsAllEightKeys)
{
    const AIDockerLiveSample sample{QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}")),
                                    containerAsset().assetID(),
                                    QUuid::fromString(QStringLiteral("{6B1C4E0A-1D2E-4F3A-9B8C-7D6E5F4A3B2C}")),
                                    kID,
                                    QString(64, QLatin1Char('c')),
                                    Date::fromReferenceSeconds(800000000),
                                    QStringLiteral("text"),
                                    true};
    Json encoded = json::Codec<AIDockerLiveSample>::encode(sample);
    EXPECT_EQ(encoded["id"], "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(json::Codec<AIDockerLiveSample>::decode(encoded, ""), sample);
    encoded["later"] = "ignored";
    EXPECT_EQ(json::Codec<AIDockerLiveSample>::decode(encoded, ""), sample);
    for (const char* key : {"truncated", "text", "serverFingerprint", "assetID"}) {
        Json missing = encoded;
        missing.erase(key);
        EXPECT_THROW(json::Codec<AIDockerLiveSample>::decode(missing, ""), DecodingError) << key;
    }
}
