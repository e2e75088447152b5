#include "ai/reads/AIDockerLiveSample.h"

#include "ai/reads/AIRemoteReadCommand.h"
#include "docker/DockerStore.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Sha256Hash.h"
#include "foundation/UnicodeText.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"

namespace tw {

namespace {

using SampleCase = DockerAISampleError::Case;

} // namespace

AIDockerTarget AIDockerTarget::resolve(const AIAssetReference& asset, bool isServerDirectoryAuthoritative,
                                       const QList<ManagedServer>& servers,
                                       const QHash<QUuid, DockerServerSnapshot>& snapshots)
{
    if (!isServerDirectoryAuthoritative || asset.assetID().kind() != AIAssetKind::dockerContainer)
        throw DockerAISampleError(SampleCase::targetUnavailable);
    const QString& wanted = asset.assetID().stableID();
    // Docker writes full IDs as 64 lower-case hexadecimal digits; nothing
    // else is a container of a sample (short or upper-case IDs never match).
    for (const ManagedServer& server : servers) {
        if (server.kind != ServerKind::linux)
            continue;
        const auto snapshot = snapshots.constFind(server.id);
        if (snapshot == snapshots.constEnd())
            continue;
        for (const DockerContainer& container : snapshot->containers)
            if (isFullContainerIdentifier(container.id) && stableIDOf(server.id, container.id) == wanted)
                return AIDockerTarget{server, container, asset};
    }
    throw DockerAISampleError(SampleCase::targetUnavailable);
}

QString AIDockerTarget::serverFingerprint(const ManagedServer& server)
{
    const QString identity = QStringList{uuidText(server.id),
                                         server.name,
                                         server.kind == ServerKind::linux ? QStringLiteral("linux")
                                                                          : QStringLiteral("pve"),
                                         server.host,
                                         QString::number(server.port),
                                         server.username,
                                         server.allowInsecureTLS ? QStringLiteral("true") : QStringLiteral("false")}
                                 .join(QLatin1Char('|'));
    return sha256HexOfText(identity);
}

QString AIDockerTarget::stableIDOf(const QUuid& serverID, const QString& containerID)
{
    return QStringLiteral("docker:") + uuidText(serverID).toLower() + QLatin1Char(':') + containerID;
}

bool AIDockerTarget::isSameTarget(const AIDockerTarget& other) const
{
    return serverFingerprint(server) == serverFingerprint(other.server) && container.id == other.container.id
        && asset.assetID() == other.asset.assetID();
}

std::pair<QString, bool> AIDockerLiveSample::sampleText(const QString& containerID, const Date& sampledAt,
                                                        const DockerAISampleOutput& output,
                                                        const QString& redactedLogs)
{
    const QString head =
        localized("Docker 容器 %@ · 发送前采样于 %@", {containerID, internetDateTimeText(sampledAt)});
    const QString block = localized("%@\n状态：%@；退出码：%@\n启动：%@；结束：%@\n最近 15 分钟、最多 200 行日志：\n",
                                    {head, output.state.status, QString::number(output.state.exitCode),
                                     output.state.startedAt, output.state.finishedAt});
    const QString note = localized("\n[采样输出已截断；Docker 日志命令最终状态未确认]");
    const qsizetype keep = std::max<qsizetype>(0, textLimit - graphemeCount(block) - graphemeCount(note));
    const bool cut = keep < graphemeCount(redactedLogs) || output.logsTruncated;
    QString text = block + firstGraphemes(redactedLogs, keep);
    if (cut)
        text += note;
    return {text, cut};
}

QCoro::Task<AIDockerLiveSample> AIDockerLiveSample::take(DockerStore& store, AIDockerTarget target, QString apiKey,
                                                         Date deadline, std::stop_token stop)
{
    const ManagedServer& server = target.server;
    const QString containerID = target.container.id;
    QCoro::Task<DockerAISampleTaken> taking = store.takeAISample(server, containerID, deadline, stop);
    const DockerAISampleTaken taken = co_await std::move(taking);
    throwIfCancelled(stop);

    const std::optional<AIAssetReference> reference =
        AIAssetReference::make(AIAssetKind::dockerContainer, AIDockerTarget::stableIDOf(server.id, containerID),
                               QString(server.name + QStringLiteral(" / ") + containerID));
    if (!reference)
        throw DockerAISampleError(SampleCase::targetUnavailable);

    QString logs = taken.output.logs;
    if (!apiKey.isEmpty())
        logs.replace(apiKey, QStringLiteral("[REDACTED]"));
    logs = DockerAISampleOutput::redacted(logs, {taken.sshPassword, apiKey});

    AIDockerLiveSample sample{QUuid::createUuid(), reference->assetID(), server.id, containerID,
                              AIDockerTarget::serverFingerprint(server), Date::now(), {}, false};
    const auto [text, cut] = sampleText(containerID, sample.sampledAt, taken.output, logs);
    sample.text = text;
    sample.truncated = cut;
    co_return sample;
}

AIDockerSampler::AIDockerSampler(const ServerDirectoryStore& directory, DockerStore& docker, APIKeyLookup apiKey)
    : directory_(directory), docker_(docker), apiKey_(std::move(apiKey))
{
}

AIDockerTarget AIDockerSampler::resolve(const AIAssetReference& asset) const
{
    return AIDockerTarget::resolve(asset, directory_.isServerDirectoryAuthoritative(), directory_.servers(),
                                   docker_.snapshots());
}

QCoro::Task<AIDockerLiveSample> AIDockerSampler::capture(AIAssetReference asset, std::stop_token stop)
{
    const Date deadline = Date::now().addingSeconds(AIDockerLiveSample::captureSeconds);
    const AIDockerTarget before = resolve(asset);
    std::optional<QString> key;
    if (apiKey_) {
        QCoro::Task<std::optional<QString>> lookingUp = apiKey_();
        key = co_await std::move(lookingUp);
    }
    throwIfCancelled(stop);
    QCoro::Task<AIDockerLiveSample> taking =
        AIDockerLiveSample::take(docker_, before, key.value_or(QString()), deadline, stop);
    AIDockerLiveSample sample = co_await std::move(taking);
    throwIfCancelled(stop);
    // The stores may have changed while the commands ran.
    const AIDockerTarget after = resolve(asset);
    if (!after.isSameTarget(before))
        throw DockerAISampleError(SampleCase::targetChanged);
    co_return sample;
}

bool AIDockerSampler::current(const AIDockerLiveSample& sample) const
{
    const std::optional<AIAssetReference> reference =
        AIAssetReference::make(AIAssetKind::dockerContainer, sample.assetID.stableID(), sample.containerID);
    if (!reference)
        return false;
    try {
        const AIDockerTarget target = resolve(*reference);
        return target.server.id == sample.serverID && target.container.id == sample.containerID
            && AIDockerTarget::serverFingerprint(target.server) == sample.serverFingerprint;
    } catch (const DockerAISampleError&) {
        return false;
    }
}

namespace json {

AIDockerLiveSample Codec<AIDockerLiveSample>::decode(const Json& j, const std::string& path)
{
    const ObjectReader reader(j, path);
    return AIDockerLiveSample{reader.required<QUuid>("id"),
                              reader.required<AIAssetID>("assetID"),
                              reader.required<QUuid>("serverID"),
                              reader.required<QString>("containerID"),
                              reader.required<QString>("serverFingerprint"),
                              reader.required<Date>("sampledAt"),
                              reader.required<QString>("text"),
                              reader.required<bool>("truncated")};
}

Json Codec<AIDockerLiveSample>::encode(const AIDockerLiveSample& sample)
{
    return ObjectWriter()
        .set("id", sample.id)
        .set("assetID", sample.assetID)
        .set("serverID", sample.serverID)
        .set("containerID", sample.containerID)
        .set("serverFingerprint", sample.serverFingerprint)
        .set("sampledAt", sample.sampledAt)
        .set("text", sample.text)
        .set("truncated", sample.truncated)
        .take();
}

} // namespace json
} // namespace tw
