#pragma once

// A short, bounded and redacted text about one Docker container, made to
// go with a request to the assistant: the container's state and its most
// recent logs under a head line naming the container and the time of
// sampling, pinned to the server configuration it was taken from.
//
// AIDockerTarget finds the container of an asset in the live server
// directory and Docker snapshots; AIDockerSampler takes a sample of it (the
// Docker store runs the two commands, DockerStore::takeAISample), checks
// afterwards that the target did not change, and tells later whether a
// sample still describes a live target. Main thread only.

#include "ai/scope/AIAssetID.h"
#include "docker/AIDockerSample.h"
#include "docker/DockerRecords.h"
#include "foundation/Date.h"
#include "foundation/Json.h"
#include "inventory/ManagedServer.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

namespace tw {

class DockerStore;
class ServerDirectoryStore;

// One container on one saved Linux server, as the live stores list it.
struct AIDockerTarget {
    ManagedServer server;
    DockerContainer container;
    AIAssetReference asset;

    // The first container (servers in directory order, containers in
    // snapshot order) of a Linux server with a snapshot whose full ID (64
    // lower-case hexadecimal digits) gives the asset's stable identifier exactly ("docker:" + the lower
    // case server UUID + ":" + the ID as stored). Nothing resolves while the
    // directory is not authoritative or for another asset kind. Throws
    // DockerAISampleError::targetUnavailable.
    static AIDockerTarget resolve(const AIAssetReference& asset, bool isServerDirectoryAuthoritative,
                                  const QList<ManagedServer>& servers,
                                  const QHash<QUuid, DockerServerSnapshot>& snapshots);

    // The lower-case hexadecimal SHA-256 of the server's id (upper case),
    // name, kind, host, port, user name and TLS choice joined with "|": any
    // edit of the record changes it, a reachability check does not.
    static QString serverFingerprint(const ManagedServer& server);

    // "docker:<server uuid, lower case>:<container id as given>".
    static QString stableIDOf(const QUuid& serverID, const QString& containerID);

    // Same server fingerprint, same container ID, same asset identity.
    bool isSameTarget(const AIDockerTarget& other) const;
};

struct AIDockerLiveSample {
    QUuid id;
    AIAssetID assetID;
    QUuid serverID;
    QString containerID;
    QString serverFingerprint;
    Date sampledAt;
    QString text;
    bool truncated = false;

    static constexpr int textLimit = 4000;
    static constexpr double captureSeconds = 5;

    // Takes a sample of the target through the Docker store, redacting the
    // logs of the connection's password and of `apiKey` (the active
    // model's key, empty when none). Errors: DockerAISampleError,
    // CancellationError.
    static QCoro::Task<AIDockerLiveSample> take(DockerStore& store, AIDockerTarget target, QString apiKey,
                                                Date deadline, std::stop_token stop = {});

    // The head block, then as much of the (already redacted) logs as fits
    // in textLimit characters with room kept for the truncation note; the
    // flag says the logs are incomplete.
    static std::pair<QString, bool> sampleText(const QString& containerID, const Date& sampledAt,
                                               const DockerAISampleOutput& output, const QString& redactedLogs);

    friend bool operator==(const AIDockerLiveSample&, const AIDockerLiveSample&) = default;
};

// Takes and checks samples against the program's stores.
class AIDockerSampler {
public:
    // The active model's key, none when no profile is active; its failure
    // fails the capture unchanged.
    using APIKeyLookup = std::function<QCoro::Task<std::optional<QString>>()>;

    // The stores outlive the sampler.
    AIDockerSampler(const ServerDirectoryStore& directory, DockerStore& docker, APIKeyLookup apiKey);

    // Resolves the asset, looks the key up, takes the sample within 5
    // seconds and resolves the target again: gone is targetUnavailable,
    // another fingerprint, container or identity is targetChanged. Errors:
    // DockerAISampleError, CancellationError, the key lookup's failure.
    QCoro::Task<AIDockerLiveSample> capture(AIAssetReference asset, std::stop_token stop = {});

    // Whether the sample's container still resolves on the same server
    // with the same server fingerprint. No age limit.
    bool current(const AIDockerLiveSample& sample) const;

private:
    AIDockerTarget resolve(const AIAssetReference& asset) const;

    const ServerDirectoryStore& directory_;
    DockerStore& docker_;
    APIKeyLookup apiKey_;
};

namespace json {

// {"id", "assetID", "serverID", "containerID", "serverFingerprint",
// "sampledAt", "text", "truncated"}: all eight required, other keys ignored,
// the date in the document's date form.
template <>
struct Codec<AIDockerLiveSample> {
    static AIDockerLiveSample decode(const Json& j, const std::string& path);
    static Json encode(const AIDockerLiveSample& sample);
};

} // namespace json
} // namespace tw
