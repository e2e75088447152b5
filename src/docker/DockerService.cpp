/*
 * Builds the shell commands for Docker, runs them on the connected server and turns their output
 * into records or errors. The ordinary operations hand a command to run, which may elevate with
 * sudo and remembers per connection that this worked; their failures are then rethrown as a
 * cancellation or a classified DockerError. Operations on one container check its identifier
 * before any command is built. sampleForAI takes another path: it calls boundedRun_ directly with
 * byte limits and one shared deadline, does not elevate, and reports its failures as
 * DockerAISampleError.
 */
#include "docker/DockerService.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxElevation.h"
#include "linux/LinuxElevationConsent.h"
#include "ssh/NativeSSHClient.h"
#include "terminal/TerminalTransportFactory.h"

#include <QJsonArray>
#include <QStringDecoder>
#include <QUuid>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>

namespace tw {

namespace {

// Limits in seconds. The probe limit also serves the inspect command of execNeedsSudo.
constexpr double kProbeTimeout = 15;
constexpr double kEngineTimeout = 20;
constexpr double kSnapshotTimeout = 30;
constexpr double kLogsTimeout = 25;

// Turns any failure into the caller's error: a cancellation stays one.
[[noreturn]] void rethrowJudged(const std::exception_ptr& failure)
{
    // Tested first, because classify makes a DockerError of what it is given and a cancelled task
    // would then look like a failed one.
    if (isCancellation(failure))
        throw CancellationError();
    throw DockerError::classify(failure);
}

} // namespace

QString dockerAvailabilityProbeCommand()
{
    // A missing docker program prints a marker and exits 0, so it arrives as an ordinary answer
    // and not as a failed command. isDockerAvailable searches for the same marker text, so both
    // must change together. LC_ALL=C keeps messages untranslated for matching.
    return QStringLiteral(
        R"(LC_ALL=C sh -c 'if ! command -v docker >/dev/null 2>&1; then printf "__TARNWICK_DOCKER_NOT_INSTALLED__\n"; exit 0; fi; docker info --format "{{json .}}"')");
}

QString dockerEngineFactsCommand()
{
    // The newline before the marker puts it on its own line even if the JSON did not end with one.
    // The volume count is the number of names listed by docker volume ls -q, one per line, and
    // follows the equals sign.
    return QStringLiteral(
        R"(LC_ALL=C sh -c 'docker info --format "{{json .}}"; printf "\n__TARNWICK_VOLUMES__="; docker volume ls -q | wc -l')");
}

QString dockerSnapshotCommand()
{
    // Two sections, each opened by a marker line. The option -a includes containers that are not
    // running, --no-trunc keeps full identifiers, and --no-stream takes one reading; without it
    // docker stats would run on until the timeout.
    return QStringLiteral(
        R"(LC_ALL=C sh -c 'printf "__TARNWICK_CONTAINERS__\n"; docker ps -a --no-trunc --format "{{json .}}"; printf "__TARNWICK_STATS__\n"; docker stats --no-stream --format "{{json .}}"')");
}

QString dockerActionCommand(DockerContainerAction action, const QString& containerID)
{
    // The "--" ends the options, so an identifier starting with a dash is not read as one, and the
    // quoting keeps it a single shell word.
    return QStringLiteral("docker ") + rawValue(action) + QStringLiteral(" -- ") + shellQuoted(containerID);
}

// Changes nothing on the server. Its use lies in whether it succeeds, and in whether it needed
// sudo to do so.
QString dockerExecAccessCommand(const QString& containerID)
{
    return QStringLiteral("docker inspect --format '{{.State.Status}}' -- ") + shellQuoted(containerID);
}

// Out-of-range requests are moved to the nearest bound and not refused: 0 becomes 1, and 9000
// becomes 5000.
int clampedDockerLogTail(int tail) { return std::clamp(tail, 1, 5000); }

QString dockerLogsCommand(const QString& containerID, int tail)
{
    // docker logs replays the container's error stream on its own error stream; 2>&1 joins both,
    // so the returned text holds the two together.
    return QStringLiteral("docker logs --tail ") + QString::number(clampedDockerLogTail(tail)) +
           QStringLiteral(" --timestamps ") + shellQuoted(containerID) + QStringLiteral(" 2>&1");
}

double dockerActionTimeout(DockerContainerAction action)
{
    // A restart stops and then starts the container within one command, so it is given longer.
    return action == DockerContainerAction::restart ? 45 : 30;
}

QString dockerConnectionKey(const DockerConnection& connection)
{
    // Has the form user@host:22. The password is not part of it, so a changed password keeps what
    // was remembered about sudo, while another user on the same host has a separate entry.
    return connection.username + QLatin1Char('@') + connection.endpoint.host + QLatin1Char(':') +
           QString::number(connection.endpoint.port);
}

DockerService::DockerService(std::shared_ptr<LinuxCommandExecuting> executor,
                             std::shared_ptr<LinuxElevationConsenting> consent, BoundedRun boundedRun)
    : executor_(std::move(executor)), consent_(std::move(consent)), state_(std::make_shared<State>()),
      boundedRun_(std::move(boundedRun))
{
}

bool DockerService::usesSudo(const DockerConnection& connection) const
{
    return state_->sudoConnections.contains(dockerConnectionKey(connection));
}

void DockerService::checkContainerID(const QString& containerID)
{
    // Quoted anyway; an identifier Docker could never have made does not
    // reach a command at all.
    if (!isValidContainerID(containerID))
        throw DockerError::containerNotFound();
}

// Joins the daemon errors that docker info reports inside its JSON, one per line; no value means
// none were found. The first line that starts with a brace decides, and later lines are not looked
// at. For example, {"ServerErrors":["a"," b "]} gives "a" and "b" on two lines.
std::optional<QString> dockerServerErrors(const QString& output)
{
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (!line.trimmed().startsWith(QLatin1Char('{')))
            continue;
        QJsonObject object;
        try {
            object = DockerOutputParser::jsonObject(line.trimmed());
        } catch (const DockerError&) {
            // Unreadable JSON is not a daemon error. The output counts as a success here, and the
            // later engineInfo parse reports the problem.
            return std::nullopt;
        }
        // toArray gives an empty array when the key is absent or holds something else, so a
        // healthy answer ends in the empty check below.
        const QJsonArray errors = object.value(QLatin1String("ServerErrors")).toArray();
        QStringList texts;
        for (const QJsonValue& error : errors) {
            if (error.isString() && !error.toString().trimmed().isEmpty())
                texts.append(error.toString().trimmed());
        }
        if (texts.isEmpty())
            return std::nullopt;
        return texts.join(QLatin1Char('\n'));
    }
    return std::nullopt;
}

// The parameters are taken by value because the coroutine may be suspended while the caller's own
// objects go away.
QCoro::Task<QString> DockerService::run(QString command, DockerConnection connection, double timeoutSeconds,
                                        std::stop_token stop, bool judgeServerErrors, std::optional<QString> action)
{
    // A local share of the state. After the co_await the code uses this copy and no member, so
    // recording the sudo result does not depend on the service still existing.
    const std::shared_ptr<State> state = state_;
    // Must be computed before the connection is moved into the request below.
    const QString key = dockerConnectionKey(connection);

    LinuxElevationRequest request;
    request.script = std::move(command);
    request.connection = std::move(connection);
    request.timeoutSeconds = timeoutSeconds;
    request.action = std::move(action);
    // Tells a refusal for lack of permission from other failures, such as a missing container,
    // which sudo would not cure.
    request.isPermissionRefusal = [](const std::exception_ptr& failure) {
        return DockerError::classify(failure).value() == DockerError::Case::permissionDenied;
    };
    if (judgeServerErrors) {
        // `docker info` that could not reach the daemon still exits 0.
        request.failureInOutput = [](const QString& output) -> std::exception_ptr {
            // Wrapped as a failed command, so errors hidden in a successful output are classified
            // in the same way as a real command failure.
            if (const std::optional<QString> refusal = dockerServerErrors(output))
                return std::make_exception_ptr(NativeSSHClient::Error::commandFailed(*refusal));
            return nullptr;
        };
    }
    // Set once an elevated run on this connection has succeeded, so later commands need not be
    // refused first.
    request.elevateAtOnce = state->sudoConnections.contains(key);
    QCoro::Task<LinuxElevatedRun> running = runWithElevation(executor_, consent_, std::move(request), stop);
    LinuxElevatedRun ran = co_await std::move(running);
    switch (ran.path) {
    case LinuxElevatedRun::Path::plain:
        if (ran.outcome.failure)
            throw DockerError::classify(ran.outcome.failure);
        break;
    case LinuxElevatedRun::Path::declined:
        // The remembered sudo connections stay untouched, so declining once does not change how
        // the next command starts.
        throw DockerError::permissionDeniedWithoutSudo();
    case LinuxElevatedRun::Path::elevated:
        // A connection that needed sudo keeps using it until a sudo run fails.
        if (ran.outcome.failure) {
            // Any failure of an elevated run removes the entry, not just a refused permission. The
            // next command on this connection then starts without elevateAtOnce.
            state->sudoConnections.remove(key);
            throw DockerError::classify(ran.outcome.failure);
        }
        state->sudoConnections.insert(key);
        break;
    }
    // The failing paths have thrown by now, so the outcome holds a value.
    co_return std::move(*ran.outcome.value);
}

// Has three results: false when the docker program was not found, true when its facts could be
// read, and an exception otherwise. A daemon that cannot be reached therefore throws and does not
// give false.
QCoro::Task<bool> DockerService::isDockerAvailable(DockerConnection connection, std::stop_token stop,
                                                   std::optional<QString> action)
{
    QCoro::Task<Settled<QString>> running =
        settled(run(dockerAvailabilityProbeCommand(), connection, kProbeTimeout, stop, true, std::move(action)));
    Settled<QString> outcome = co_await std::move(running);
    if (outcome.failure)
        rethrowJudged(outcome.failure);
    // Looked for before parsing, because this output holds no engine facts.
    if (outcome.value->contains(QLatin1String("__TARNWICK_DOCKER_NOT_INSTALLED__")))
        co_return false;
    // Only proves that `docker info` answered with its facts.
    try {
        (void)DockerOutputParser::engineInfo(*outcome.value);
    } catch (...) {
        rethrowJudged(std::current_exception());
    }
    co_return true;
}

QCoro::Task<DockerEngineInfo> DockerService::engineInfo(DockerConnection connection, std::stop_token stop,
                                                        std::optional<QString> action)
{
    QCoro::Task<Settled<QString>> running =
        settled(run(dockerEngineFactsCommand(), connection, kEngineTimeout, stop, true, std::move(action)));
    Settled<QString> outcome = co_await std::move(running);
    if (outcome.failure)
        rethrowJudged(outcome.failure);
    // The parse and its co_return sit inside the try, so a parse failure leaves through the same
    // judgement as a failed command.
    try {
        co_return DockerOutputParser::engineInfo(*outcome.value);
    } catch (...) {
        rethrowJudged(std::current_exception());
    }
}

QCoro::Task<DockerOutputParser::Snapshot> DockerService::snapshot(DockerConnection connection, std::stop_token stop,
                                                                  std::optional<QString> action)
{
    // Server errors are not judged here: the output lists containers and statistics and has no
    // docker info object to look in.
    QCoro::Task<Settled<QString>> running =
        settled(run(dockerSnapshotCommand(), connection, kSnapshotTimeout, stop, false, std::move(action)));
    Settled<QString> outcome = co_await std::move(running);
    if (outcome.failure)
        rethrowJudged(outcome.failure);
    try {
        co_return DockerOutputParser::snapshot(*outcome.value);
    } catch (...) {
        rethrowJudged(std::current_exception());
    }
}

QCoro::Task<void> DockerService::perform(DockerContainerAction action, QString containerID,
                                         DockerConnection connection, std::stop_token stop)
{
    checkContainerID(containerID);
    // The last argument describes the action in readable form, with the identifier cut to 12
    // characters, the length of Docker's own short identifiers.
    QCoro::Task<Settled<QString>> running = settled(
        run(dockerActionCommand(action, containerID), connection, dockerActionTimeout(action), stop, false,
            localized("%@容器 %@", {title(action), containerID.left(12)})));
    Settled<QString> outcome = co_await std::move(running);
    if (outcome.failure)
        rethrowJudged(outcome.failure);
}

QCoro::Task<bool> DockerService::execNeedsSudo(QString containerID, QString containerName,
                                               DockerConnection connection, std::stop_token stop)
{
    checkContainerID(containerID);
    QCoro::Task<Settled<QString>> running =
        settled(run(dockerExecAccessCommand(containerID), connection, kProbeTimeout, stop, false,
                    localized("打开容器 %@ 的终端", {containerName.isEmpty() ? containerID.left(12) : containerName})));
    Settled<QString> outcome = co_await std::move(running);
    if (outcome.failure)
        rethrowJudged(outcome.failure);
    // The answer is a by-product of the run above, which adds the connection to the sudo set or
    // removes it. Asked any earlier, it would reflect previous commands alone.
    co_return usesSudo(connection);
}

// The tail may be any number, since it is clamped while the command is built; 0 still asks for one
// line.
QCoro::Task<QString> DockerService::logs(QString containerID, int tail, DockerConnection connection,
                                         std::stop_token stop)
{
    checkContainerID(containerID);
    QCoro::Task<Settled<QString>> running =
        settled(run(dockerLogsCommand(containerID, tail), connection, kLogsTimeout, stop));
    Settled<QString> outcome = co_await std::move(running);
    if (outcome.failure)
        rethrowJudged(outcome.failure);
    co_return std::move(*outcome.value);
}

} // namespace tw

namespace tw {

// Prints four fields in one line, separated by bars. A container that ended with code 1 gives
// "exited|1|" followed by its start and finish times. The order must match what
// DockerAISampleOutput::parse expects.
QString dockerAISampleStateCommand(const QString& containerID)
{
    return QStringLiteral("LC_ALL=C docker inspect --format "
                          "'{{.State.Status}}|{{.State.ExitCode}}|{{.State.StartedAt}}|{{.State.FinishedAt}}' -- ") +
           shellQuoted(containerID);
}

// The log text goes through head, while the exit status of docker logs is printed to the error
// stream, which bypasses the pipe; otherwise the pipeline would report just the status of head.
// The leading newline puts the marker at the start of a line. The identifier is quoted for the
// inner script, and the whole script again for sh -c. The marker becomes part of a printf format,
// so it must contain no percent sign or quote.
QString makeDockerLogSampleCommand(const QString& containerID, const QString& exitMarker)
{
    const QString script = QStringLiteral("{ docker logs --since 15m --tail 200 --timestamps -- ") +
                           shellQuoted(containerID) + QStringLiteral(" 2>&1; rc=$?; printf '\\n") + exitMarker +
                           QStringLiteral(":%s\\n' \"$rc\" >&2; } | head -c 16385");
    return QStringLiteral("LC_ALL=C sh -c ") + shellQuoted(script);
}

// A fresh UUID for each sample keeps other text on the error stream from being taken for the
// status line. It consists of letters, digits and underscores, which suits its place in the printf
// format.
QString makeDockerSampleExitMarker()
{
    return QStringLiteral("__TARNWICK_DOCKER_EXIT_") +
           QUuid::createUuid().toString(QUuid::WithoutBraces).remove(QLatin1Char('-')).toUpper() + QStringLiteral("__");
}

DockerService::BoundedRun DockerService::nativeBoundedRun()
{
    // The lambda captures nothing, so the coroutine depends on its own parameters and not on the
    // lambda object staying alive.
    return [](QString command, DockerConnection connection, double timeoutSeconds, qint64 maxBytes,
              std::stop_token stop) -> QCoro::Task<NativeSSHClient::BoundedOutput> {
        NativeSSHClient::Credentials credentials{connection.username, connection.password, connection.hostPublicKey};
        QCoro::Task<NativeSSHClient::BoundedOutput> running = NativeSSHClient::stream(
            std::move(command), connection.endpoint, std::move(credentials), timeoutSeconds, maxBytes, {}, stop);
        co_return co_await std::move(running);
    };
}

namespace {

using SampleCase = DockerAISampleError::Case;

constexpr qint64 kStateByteLimit = 2048;
// Lies 639 bytes above the 16385 that head lets through, so a long log is normally cut by head and
// not by this limit.
constexpr qint64 kLogByteLimit = 17024;
// One less than the count given to head in makeDockerLogSampleCommand. The extra byte reveals that
// there was more, so the two numbers must change together.
constexpr qsizetype kLogBytesKept = 16384;

// Every failure of a sample as the assistant reads it.
[[noreturn]] void rethrowAsSampleError(std::exception_ptr error)
{
    // Rethrown so that the catch clauses can choose by type. Cancellations and finished sample
    // errors pass unchanged, and the general std::exception clause has to stay last.
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        throw;
    } catch (const DockerAISampleError&) {
        throw;
    } catch (const NativeSSHClient::Error& ssh) {
        // A timeout keeps its own case; the other SSH failures become either permissionDenied or
        // readFailed.
        if (ssh.value() == NativeSSHClient::Error::Case::timeout)
            throw DockerAISampleError(SampleCase::timeout);
        if (DockerError::classify(ssh).value() == DockerError::Case::permissionDenied)
            throw DockerAISampleError(SampleCase::permissionDenied);
        throw DockerAISampleError(SampleCase::readFailed);
    } catch (const std::exception& other) {
        if (DockerError::classify(other).value() == DockerError::Case::permissionDenied)
            throw DockerAISampleError(SampleCase::permissionDenied);
        throw DockerAISampleError(SampleCase::readFailed);
    }
}

double secondsUntil(const Date& deadline)
{
    // Negative once the deadline has passed. It is evaluated anew for each command, so both share
    // one budget: with 20 seconds in all and 5 spent on the state, 15 remain for the logs.
    return deadline.secondsSince(Date::now());
}

} // namespace

QCoro::Task<DockerAISampleOutput> DockerService::sampleForAI(QString containerID, DockerConnection connection,
                                                             Date deadline, std::stop_token stop)
{
    // Copied before the first co_await, so the second command does not have to read the member
    // after a suspension.
    const BoundedRun run = boundedRun_;
    std::exception_ptr failure;
    DockerAISampleOutput output;
    try {
        if (secondsUntil(deadline) <= 0)
            throw DockerAISampleError(SampleCase::timeout);
        checkContainerID(containerID);
        QCoro::Task<NativeSSHClient::BoundedOutput> stating =
            run(dockerAISampleStateCommand(containerID), connection, secondsUntil(deadline), kStateByteLimit, stop);
        const NativeSSHClient::BoundedOutput state = co_await std::move(stating);
        // A cut answer may have lost part of a field, so it is refused before parsing.
        if (state.truncated)
            throw DockerAISampleError(SampleCase::invalidState);
        output.state = DockerAISampleOutput::parse(state.standardOutput);
        // Checked between the two commands so that a cancelled sample does not start reading logs.
        throwIfCancelled(stop);

        const QString marker = makeDockerSampleExitMarker();
        if (secondsUntil(deadline) <= 0)
            throw DockerAISampleError(SampleCase::timeout);
        QCoro::Task<NativeSSHClient::BoundedOutput> reading = run(makeDockerLogSampleCommand(containerID, marker),
                                                                  connection, secondsUntil(deadline), kLogByteLimit, stop);
        const NativeSSHClient::BoundedOutput logs = co_await std::move(reading);
        throwIfCancelled(stop);
        // This cut comes from the client's limit and may have removed the status line, so it is a
        // failure. A cut made by head is a normal result and is handled further down.
        if (logs.truncated)
            throw DockerAISampleError(SampleCase::readFailed);

        // Decoding is strict for the error stream, because the status is read from it; invalid
        // UTF-8 there ends the sample.
        QStringDecoder strict(QStringDecoder::Utf8);
        const QString errors = strict(logs.errorOutput);
        if (strict.hasError())
            throw DockerAISampleError(SampleCase::readFailed);
        const QString prefix = marker + QLatin1Char(':');
        std::optional<QString> status;
        // The loop does not stop at a match, so the last status line wins.
        for (const QString& line : errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (line.startsWith(prefix))
                status = line.mid(prefix.size());
        if (!status)
            throw DockerAISampleError(SampleCase::readFailed);
        // Accepts digits with an optional leading sign: "0", "141" and "-1" pass, while an empty
        // text, a lone "+" and "1a" do not. toLongLong then has just overflow left to report.
        bool numeric = !status->isEmpty();
        for (qsizetype i = 0; i < status->size() && numeric; ++i) {
            const QChar c = status->at(i);
            numeric = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                      (i == 0 && status->size() > 1 && (c == QLatin1Char('+') || c == QLatin1Char('-')));
        }
        bool ok = false;
        const qint64 rc = numeric ? status->toLongLong(&ok) : 0;
        if (!numeric || !ok)
            throw DockerAISampleError(SampleCase::readFailed);

        const bool big = logs.standardOutput.size() >= kLogBytesKept + 1;
        // When head has its bytes it closes the pipe, and docker logs may then die of SIGPIPE,
        // which the shell reports as 128 + 13 = 141. That is accepted only if the extra byte
        // arrived; with a shorter output, 141 is a failure like any other.
        if (rc == 0 || (big && rc == 141)) {
            // The cut is made in bytes and may split the last character; fromUtf8 then puts a
            // replacement character there and does not fail.
            output.logs = QString::fromUtf8(logs.standardOutput.left(kLogBytesKept));
            // The search is in the standard output because the command sends docker's own error
            // messages there together with the log.
            output.logsTruncated = big;
        } else if (QString::fromUtf8(logs.standardOutput).contains(QLatin1String("permission denied"),
                                                                   Qt::CaseInsensitive)) {
            throw DockerAISampleError(SampleCase::permissionDenied);
        } else {
            throw DockerAISampleError(SampleCase::readFailed);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        rethrowAsSampleError(failure);
    co_return output;
}

} // namespace tw
