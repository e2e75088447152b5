#pragma once

// The only component that talks to a host's Docker Engine: each request is
// one fixed `docker` command line run over the host's SSH command channel,
// its output read by the Docker parsers. A command refused for lack of
// permission runs once more through `sudo -S` with the login password, after
// the run's elevation consent said yes (the Linux command layer's
// runWithElevation); a connection that needed sudo keeps using it until a
// sudo run fails. Values enter commands only through shellQuoted.

#include "docker/AIDockerSample.h"
#include "docker/DockerOutputParser.h"
#include "docker/DockerRecords.h"
#include "foundation/Date.h"
#include "foundation/ShellQuoting.h"
#include "linux/LinuxCommandConnection.h"
#include "ssh/NativeSSHClient.h"

#include <QCoroTask>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class LinuxCommandExecuting;
class LinuxElevationConsenting;

// Where and as whom a Docker command runs: the Linux command connection.
using DockerConnection = LinuxCommandConnection;

// The fixed command texts.
QString dockerAvailabilityProbeCommand();
QString dockerEngineFactsCommand();
QString dockerSnapshotCommand();
QString dockerActionCommand(DockerContainerAction action, const QString& containerID);
// What a container terminal's opening runs first: the container's state,
// through the same elevation as every other command.
QString dockerExecAccessCommand(const QString& containerID);
// The tail is clamped to 1...5000.
QString dockerLogsCommand(const QString& containerID, int tail);
int clampedDockerLogTail(int tail);
// Seconds an action may take: 45 for restart, 30 for the others.
double dockerActionTimeout(DockerContainerAction action);

// The server errors `docker info` reported in its JSON line, if any.
std::optional<QString> dockerServerErrors(const QString& output);

// The assistant's log sample: the state line of a container, and the log
// script that passes at most 16385 bytes through `head` and reports the
// exit status of `docker logs` as "<marker>:<status>" on standard error.
QString dockerAISampleStateCommand(const QString& containerID);
QString makeDockerLogSampleCommand(const QString& containerID, const QString& exitMarker);
// "__TARNWICK_DOCKER_EXIT_" + 32 upper-case hexadecimal digits + "__", new each call.
QString makeDockerSampleExitMarker();

// user@host:port; the sudo memory is kept per key.
QString dockerConnectionKey(const DockerConnection& connection);

class DockerService {
public:
    // One bounded run of a command (standard output and error apart, cut at
    // a byte limit): the SSH layer's NativeSSHClient::stream.
    using BoundedRun = std::function<QCoro::Task<NativeSSHClient::BoundedOutput>(
        QString command, DockerConnection connection, double timeoutSeconds, qint64 maxBytes, std::stop_token stop)>;
    static BoundedRun nativeBoundedRun();

    // The consent may be null: then no command is ever elevated. A refusal
    // whose sudo retry was not allowed fails with permissionDeniedWithoutSudo;
    // permissionDenied means sudo ran and was refused too.
    DockerService(std::shared_ptr<LinuxCommandExecuting> executor,
                  std::shared_ptr<LinuxElevationConsenting> consent, BoundedRun boundedRun = nativeBoundedRun());

    // False when the host has no `docker` command. A host whose user cannot
    // reach the daemon fails with permissionDenied (sudo refused) or
    // permissionDeniedWithoutSudo (sudo not allowed). `action` names the
    // user's action that reads (the sudo question may come up for it);
    // without one the read is background work, which never asks and
    // elevates only on a yes given before.
    QCoro::Task<bool> isDockerAvailable(DockerConnection connection, std::stop_token stop = {},
                                        std::optional<QString> action = {});
    QCoro::Task<DockerEngineInfo> engineInfo(DockerConnection connection, std::stop_token stop = {},
                                             std::optional<QString> action = {});
    QCoro::Task<DockerOutputParser::Snapshot> snapshot(DockerConnection connection, std::stop_token stop = {},
                                                       std::optional<QString> action = {});
    QCoro::Task<void> perform(DockerContainerAction action, QString containerID, DockerConnection connection,
                              std::stop_token stop = {});
    QCoro::Task<QString> logs(QString containerID, int tail, DockerConnection connection,
                              std::stop_token stop = {});
    // Before a container terminal opens, for the user's own click: whether
    // the login reaches the daemon only through sudo. It reads the
    // container's state as every command runs, so a login the daemon
    // refuses meets the elevation consent's question (once per server in a
    // run) and then sudo; true when that path is the one that worked. A
    // refusal without sudo allowed fails with permissionDeniedWithoutSudo,
    // one sudo refused too with permissionDenied.
    QCoro::Task<bool> execNeedsSudo(QString containerID, QString containerName, DockerConnection connection,
                                    std::stop_token stop = {});

    // A container's state and its log of the last 15 minutes (at most 200
    // lines, 16384 bytes), for the assistant. Never elevated; no command
    // starts after the deadline. Errors: DockerAISampleError, or
    // CancellationError.
    QCoro::Task<DockerAISampleOutput> sampleForAI(QString containerID, DockerConnection connection, Date deadline,
                                                  std::stop_token stop = {});

    bool usesSudo(const DockerConnection& connection) const;

    // Errors of every operation: CancellationError, or a DockerError. With
    // `judgeServerErrors`, output whose JSON names server errors (what
    // `docker info` prints, with status 0, when it cannot reach the daemon)
    // counts as a failed command with those texts.
    QCoro::Task<QString> run(QString command, DockerConnection connection, double timeoutSeconds,
                             std::stop_token stop = {}, bool judgeServerErrors = false,
                             std::optional<QString> action = {});

private:
    // State shared with running commands, so a service that goes away while
    // a command is under way is never touched afterwards.
    struct State {
        QSet<QString> sudoConnections;
    };

    static void checkContainerID(const QString& containerID);

    std::shared_ptr<LinuxCommandExecuting> executor_;
    std::shared_ptr<LinuxElevationConsenting> consent_;
    std::shared_ptr<State> state_;
    BoundedRun boundedRun_;
};

} // namespace tw
