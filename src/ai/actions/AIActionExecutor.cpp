/*
 * Takes one approved action from its single-use ticket to a recorded receipt. Runs pass through a
 * queue; each then picks its password, redeems the ticket, checks grant, target and current state,
 * sends the command and classifies the output. The helpers at the top judge command output and
 * read payloads and keep no state. A restart that returns success is followed by spaced reads
 * until the target is seen running or the time budget ends. The ticket must be spent before
 * anything is sent, and a failed run is reported, not repeated.
 */
#include "ai/actions/AIActionExecutor.h"

#include "ai/actions/AIActionCommand.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/actions/AIActionTimeLimit.h"
#include "ai/reads/AIDataRedactor.h"
#include "ai/reads/AIRemoteReadCommand.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/StoppableSleep.h"
#include "ssh/SSHChannelCommand.h"
#include "ssh/SSHMarkerProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

namespace tw {

namespace {

using ScopeCase = AIDeviceScopeError::Case;
using SteadyClock = std::chrono::steady_clock;

// The fixed texts of a run (looked up in the application language).
constexpr const char* kNotSent = TW_TEXT("身份、授权或执行前状态已变化，未发送命令。");
// The cautious text for a run in which at least one pre-send check passed; from then on the
// command may have reached the host.
constexpr const char* kMaybeSent = TW_TEXT("连接中断或超时，命令结果未知；禁止自动重试，请只读复核。");
// Replaces the text above when too few checks passed for the runner to have got as far as the
// command. The state stays outcomeUnknown all the same.
constexpr const char* kNeverReachedHost =
    TW_TEXT("连接或登录未完成，命令没有到达主机；记录仍按结果未知保存，请只读复核后再决定。");
// For a command that ran to its end but whose result was refused by the check made afterwards.
constexpr const char* kResultWithheld =
    TW_TEXT("命令已在主机上执行，但执行后的授权复核未通过，结果不予采用；禁止自动重试，请只读复核。");
constexpr const char* kReceiptNotSaved = TW_TEXT("操作回执保存失败，禁止重试写操作。");
// Used when a restart returned 0 but the repository reports a storage error; the state returned
// with it is outcomeUnknown, not success.
constexpr const char* kSucceededNotSaved = TW_TEXT("命令成功，但回执保存失败。");
constexpr const char* kCommandIncomplete = TW_TEXT("输出不完整，命令可能已部分生效；没有自动重试。");
constexpr const char* kCommandNeedsSudo = TW_TEXT(
    "服务器 sudo 要求交互认证。请在本地确认后输入 sudo 密码；整个原始命令会以 root 执行一次，可能已部分生效，请先核对。");
constexpr const char* kCommandCompleted = TW_TEXT("命令返回成功；请根据输出继续检查并验证原始问题。");
constexpr const char* kCommandFailed = TW_TEXT("命令返回非零退出码，可能已部分生效；没有自动重试或提升权限。");
constexpr const char* kRestartIncomplete = TW_TEXT("命令可能已提交，输出不完整；禁止自动重试，请只读复核。");
constexpr const char* kRestartRefused = TW_TEXT("普通权限明确拒绝了操作，未生效。需要在本地单独确认提升权限。");
// The placeholder takes a long long, which is why classify casts the exit code before passing it.
constexpr const char* kRestartFailed = TW_TEXT("重启命令失败（退出码 %lld），没有自动重试。");
constexpr const char* kRestartSucceeded = TW_TEXT("命令返回成功，正在重新读取运行状态。");
constexpr const char* kVerified = TW_TEXT("命令成功，目标运行状态已复核；应用健康需进一步检查。");
// The text of a recheck that finds the target running. It does not credit the original command,
// since the target may be running for another reason.
constexpr const char* kRecheckRunning = TW_TEXT("只读复核：目标当前运行正常，原命令是否生效仍无法确认。");
constexpr const char* kNotConfirmed = TW_TEXT("未确认目标恢复运行；没有自动重试重启。");

// Compared with text already in lower case, so new phrases must be written in lower case. They
// count only when the word "sudo" also appears in the output.
const std::array<QLatin1StringView, 5> kInteractiveSudo{
    QLatin1StringView("interactive authentication is required"), QLatin1StringView("a password is required"),
    QLatin1StringView("no tty present"), QLatin1StringView("a terminal is required"),
    QLatin1StringView("authentication failure")};
// These count without the word "sudo" nearby. They show that a password or an account was turned
// down, not merely that a password was asked for.
const std::array<QLatin1StringView, 5> kSudoRejection{
    QLatin1StringView("not in the sudoers"), QLatin1StringView("not allowed to execute"),
    QLatin1StringView("sorry, try again"), QLatin1StringView("incorrect password"),
    QLatin1StringView("incorrect authentication")};

// Separates the two actions that have a target state to verify from the free SSH command, which is
// judged by its exit code and output alone.
bool isRestart(AIAction action)
{
    return action == AIAction::restartSystemdService || action == AIAction::restartDockerContainer;
}

template <size_t N>
bool containsAny(const QString& text, const std::array<QLatin1StringView, N>& phrases)
{
    return std::any_of(phrases.begin(), phrases.end(), [&](QLatin1StringView phrase) { return text.contains(phrase); });
}

bool isLineBreak(QChar c)
{
    // Covers the Unicode line and paragraph separators and NEL besides the ASCII breaks, so a
    // marker or state line is found whichever break precedes it.
    switch (c.unicode()) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029: return true;
    default: return false;
    }
}

// Lines at every line break character, empty ones dropped ("\r\n" gives no
// empty line because empty lines are dropped anyway).
QStringList splitNonEmptyLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    // The loop runs one step past the last character so that a final line without a break is kept.
    // For "a\r\n\nb" it emits "a" at index 1, nothing at 2 and 3, and "b" at index 5.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isLineBreak(text.at(i))) {
            if (i > start)
                lines << text.mid(start, i - start);
            start = i + 1;
        }
    }
    return lines;
}

// The first `count` user-perceived characters.
QString firstCharacters(const QString& text, qsizetype count)
{
    // A text never has more user-perceived characters than UTF-16 units, so a text of at most
    // `count` units needs no boundary search.
    if (text.size() <= count)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype seen = 0;
    qsizetype position = 0;
    while (seen < count) {
        const qsizetype next = finder.toNextBoundary();
        // No further boundary: the text has more units than `count` but fewer perceived
        // characters, as with combining accents or emoji, so it is returned whole.
        if (next < 0)
            return text;
        position = next;
        ++seen;
    }
    // The cut falls on a character boundary, so surrogate pairs and combined characters are not
    // split.
    return text.left(position);
}

bool isDecimalInteger(QStringView text)
{
    // One leading sign is allowed: "-1" and "+0" pass, while "", "-" and "--1" do not.
    if (text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-')))
        text = text.mid(1);
    return !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

// Judges the compact form of a container's state, four fields separated by "|". "running|0|a|b"
// counts as running; "exited|0|a|b", "running||a|b" and a line with three fields do not.
bool containerLineRunning(const QString& text)
{
    QString trimmed = text;
    while (!trimmed.isEmpty() && (trimmed.front().isSpace() || isLineBreak(trimmed.front())))
        trimmed.remove(0, 1);
    while (!trimmed.isEmpty() && (trimmed.back().isSpace() || isLineBreak(trimmed.back())))
        trimmed.chop(1);
    // Empty fields are kept so that the count of four stays reliable: "running|0||" still has
    // four.
    const QStringList fields = trimmed.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    return fields.size() == 4 && fields.at(0) == QLatin1String("running") && isDecimalInteger(fields.at(1));
}

// Accepts a JSON object, or an array whose first element is an object, and falls back to the
// compact line when there is no State object in it.
bool containerRunning(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    QJsonObject object;
    bool haveObject = false;
    if (error.error == QJsonParseError::NoError) {
        if (document.isArray() && !document.array().isEmpty() && document.array().first().isObject()) {
            object = document.array().first().toObject();
            haveObject = true;
        } else if (document.isObject()) {
            object = document.object();
            haveObject = true;
        }
    }
    if (!haveObject || !object.value(QLatin1String("State")).isObject())
        return containerLineRunning(text);
    const QJsonObject state = object.value(QLatin1String("State")).toObject();
    const QJsonValue running = state.value(QLatin1String("Running"));
    // A missing or non-boolean value counts as not running; only a positive statement is accepted.
    if (!running.isBool() || !running.toBool())
        return false;
    const QJsonValue status = state.value(QLatin1String("Status"));
    if (!status.isString() || status.toString() != QLatin1String("running"))
        return false;
    // A container with a health check must report "healthy", so "starting" does not confirm it
    // yet. Without a health status, the running state alone is enough.
    const QJsonValue health = state.value(QLatin1String("Health"));
    if (health.isObject() && health.toObject().value(QLatin1String("Status")).isString())
        return health.toObject().value(QLatin1String("Status")).toString() == QLatin1String("healthy");
    return true;
}

AIActionReceipt bareReceipt(const QUuid& proposalID, AIActionState state, const QString& detail, Date at)
{
    // Sets only identity, state, time and text. Exit code and output keep their defaults, which is
    // all that a restart or a failure receipt carries.
    AIActionReceipt receipt;
    receipt.proposalID = proposalID;
    receipt.state = state;
    receipt.recordedAt = at;
    receipt.detail = detail;
    return receipt;
}

} // namespace

// ---------------------------------------------------------------------------
// Fixed rules

bool AIActionExecutor::sudoNeedsInteractiveAuthentication(const QString& output, const QString& errorOutput)
{
    // Both streams are searched, and the line break keeps the end of one from joining the start of
    // the other into a phrase.
    const QString text = (errorOutput + QLatin1Char('\n') + output).toLower();
    return text.contains(QLatin1String("sudo")) && containsAny(text, kInteractiveSudo);
}

bool AIActionExecutor::sudoAuthenticationRejected(const QString& output, const QString& errorOutput)
{
    // An interactive prompt counts as a rejection too: if sudo still asks after a password was
    // given, that password did not serve.
    if (sudoNeedsInteractiveAuthentication(output, errorOutput))
        return true;
    return containsAny((errorOutput + QLatin1Char('\n') + output).toLower(), kSudoRejection);
}

bool AIActionExecutor::restartNeedsElevation(const QString& output, const QString& errorOutput)
{
    if (sudoNeedsInteractiveAuthentication(output, errorOutput))
        return true;
    const QString text = errorOutput.toLower() + output.toLower();
    // Wordings of systemctl and of the docker client when the login lacks the rights. "access
    // denied" alone is too general, so it counts only together with "failed to restart".
    return text.contains(QLatin1String("interactive authentication required"))
        || (text.contains(QLatin1String("failed to restart")) && text.contains(QLatin1String("access denied")))
        || text.contains(QLatin1String("permission denied while trying to connect to the docker daemon socket"));
}

bool AIActionExecutor::targetIsRunning(const AIJSONValue& payload, AIAction action)
{
    const std::optional<QString> text = payload.asString();
    // An SSH command has no running state, so it is never confirmed here; a payload that is not a
    // text cannot be judged either.
    if (action == AIAction::executeSSHCommand || !text)
        return false;
    if (action == AIAction::restartSystemdService) {
        const QStringList lines = splitNonEmptyLines(*text);
        // The whole line must match, so "ActiveState=activating" is not taken for active and a
        // later read can decide.
        return lines.contains(QStringLiteral("ActiveState=active"));
    }
    return containerRunning(*text);
}

AIActionReceipt AIActionExecutor::classify(const AIActionProposal& proposal, Privilege privilege,
                                           const AIRemoteReadOutput& output, const std::optional<QString>& password,
                                           Date recordedAt)
{
    // The exit code travels in the error output on a marker line. No value means the end of the
    // command was not seen.
    const std::optional<qint64> exitCode = AIRemoteReadOutput::parse(output.errorOutput);
    const bool standard = privilege == Privilege::standard;
    if (isRestart(proposal.action)) {
        // Truncated output is inconclusive even when an exit code was found, so this test comes
        // before any look at the code.
        if (output.truncated || !exitCode)
            return bareReceipt(proposal.id, AIActionState::outcomeUnknown, localized(kRestartIncomplete), recordedAt);
        // Elevation is offered only for a failed run with the login's own rights. An elevated run
        // that fails in the same way falls through to commandFailed, so the user is not asked in a
        // circle.
        if (*exitCode != 0 && standard && restartNeedsElevation(output.output, output.errorOutput))
            return bareReceipt(proposal.id, AIActionState::requiresLocalElevation, localized(kRestartRefused),
                               recordedAt);
        if (*exitCode != 0)
            return bareReceipt(proposal.id, AIActionState::commandFailed,
                               localized(kRestartFailed, {static_cast<long long>(*exitCode)}), recordedAt);
        // Not final: runTicket records this state and then verifies the target.
        return bareReceipt(proposal.id, AIActionState::commandSucceeded, localized(kRestartSucceeded), recordedAt);
    }

    AIActionReceipt receipt;
    // Must stay first in this chain, because the branches below dereference exitCode.
    if (output.truncated || !exitCode)
        receipt = bareReceipt(proposal.id, AIActionState::outcomeUnknown, localized(kCommandIncomplete), recordedAt);
    else if (standard && sudoNeedsInteractiveAuthentication(output.output, output.errorOutput))
        receipt = bareReceipt(proposal.id, AIActionState::requiresLocalElevation, localized(kCommandNeedsSudo),
                              recordedAt);
    else if (*exitCode == 0)
        receipt = bareReceipt(proposal.id, AIActionState::commandCompleted, localized(kCommandCompleted), recordedAt);
    else
        receipt = bareReceipt(proposal.id, AIActionState::commandFailed, localized(kCommandFailed), recordedAt);

    // The password of this run joins the secrets reported with the output, so that the redactor
    // also covers a command that echoes it.
    QStringList secrets = output.secrets;
    if (password)
        secrets << *password;
    const AIDataRedactor redactor(AIDataRedactor::nonEmptySorted(secrets));
    QStringList kept;
    const QString marker = remoteExitMarker();
    for (const QString& line : splitNonEmptyLines(output.errorOutput)) {
        // The marker line belongs to the transport, not to the command, so it is left out of the
        // stored text. Blank lines of the error output are dropped along with it.
        if (!line.startsWith(marker))
            kept << line;
    }
    receipt.exitCode = exitCode;
    // Only SSH commands reach this point, so only their receipts carry an exit code and output.
    receipt.standardOutput = redactor.redact(firstCharacters(output.output, kStoredOutputCharacters));
    receipt.errorOutput = redactor.redact(firstCharacters(kept.join(QLatin1Char('\n')), kStoredOutputCharacters));
    receipt.outputTruncated = output.truncated;
    return receipt;
}

// ---------------------------------------------------------------------------
// The queue

struct AIActionExecutor::Queue {
    // Gives out turns, so that one run at a time works on tickets and passwords.
    SerialExecutor serial;
    // Runs waiting for their turn plus the one in progress.
    int pending = 0;
};

AIActionExecutor::AIActionExecutor(AIActionRepository& repository, AIRememberedElevationStore& elevation,
                                   Collaborators collaborators)
    : repository_(repository),
      elevation_(elevation),
      collaborators_(std::move(collaborators)),
      queue_(std::make_shared<Queue>())
{
}

AIActionExecutor::~AIActionExecutor() = default;

Date AIActionExecutor::now() const
{
    // Expiry checks and receipt times share this clock, so a supplied one governs both.
    return collaborators_.now ? collaborators_.now() : Date::now();
}

int AIActionExecutor::pendingRuns() const
{
    return queue_->pending;
}

std::optional<WipeableSecret> AIActionExecutor::rememberedAuthentication(const AIActionProposal& proposal)
{
    // Passwords are looked up by the scope derived from the proposal, the same key under which
    // runTicket stores and forgets them.
    return elevation_.password(AIActionAuthenticationScope::of(proposal));
}

void AIActionExecutor::forgetAuthentication(const QUuid& sessionID)
{
    elevation_.forgetSession(sessionID);
}

QCoro::Task<AIActionReceipt> AIActionExecutor::execute(AIActionExecutionTicket ticket, std::optional<QString> password,
                                                       bool remember)
{
    // Read before the run queues. If the session's generation changes while the run waits or
    // works, the later comparisons fail and the run no longer touches the remembered password.
    const std::uint64_t generation = elevation_.generation(ticket.proposal.sessionID);
    ++queue_->pending;
    // The run is a task of its own: when the caller stops waiting, the run
    // still ends in its receipt.
    QCoro::Task<AIActionReceipt> run = runQueued(std::move(ticket), std::move(password), remember, generation);
    co_return co_await std::move(run);
}

QCoro::Task<AIActionReceipt> AIActionExecutor::runQueued(AIActionExecutionTicket ticket,
                                                         std::optional<QString> password, bool remember,
                                                         std::uint64_t generation)
{
    // This share keeps the queue alive for as long as the coroutine holds its turn.
    std::shared_ptr<Queue> queue = queue_;
    // The turn is held until the receipt is ready, so a second ticket does not start between a
    // restart and its verification.
    SerialExecutor::Turn turn = co_await queue->serial.acquire();
    QCoro::Task<AIActionReceipt> running = runTicket(std::move(ticket), std::move(password), remember, generation);
    AIActionReceipt receipt = co_await std::move(running);
    --queue->pending;
    co_return receipt;
}

AIActionReceipt AIActionExecutor::failureReceipt(const AIActionProposal& proposal, bool sent) const
{
    // The cautious choice: a command that may have been sent is outcomeUnknown and can still take
    // a receipt from a recheck, while one that was surely not sent is a plain, settled failure.
    return bareReceipt(proposal.id, sent ? AIActionState::outcomeUnknown : AIActionState::commandFailed,
                       localized(sent ? kMaybeSent : kNotSent), now());
}

// ---------------------------------------------------------------------------
// One run

QCoro::Task<AIActionReceipt> AIActionExecutor::runTicket(AIActionExecutionTicket ticket,
                                                         std::optional<QString> password, bool remember,
                                                         std::uint64_t generation)
{
    // The approved content is fixed here. Only `working` may change, when a remembered password
    // raises its privilege.
    const AIActionProposal proposal = ticket.proposal;
    const AIActionAuthenticationScope scope = AIActionAuthenticationScope::of(proposal);
    AIActionExecutionTicket working = ticket;
    // Checks passed so far; the first passed one means "possibly sent".
    auto checksPassed = std::make_shared<int>(0);
    // The read on the command's channel refused it: nothing ran.
    auto refusedAtGate = std::make_shared<bool>(false);
    // Tells the failure path whether this run spent the ticket and so has a receipt to record.
    bool redeemed = false;
    std::optional<QString> usedPassword;
    // A password that came from the store need not be stored again after the run.
    bool passwordFromStore = false;
    AIReadGrant grant;
    AIRemoteReadOutput output;

    try {
        // 1. Password and privilege.
        if (working.privilege == Privilege::standard) {
            std::optional<WipeableSecret> remembered = elevation_.password(scope);
            // A stored password is not enough by itself: the repository must still allow its use
            // for this proposal, otherwise the run keeps the login's own rights.
            if (remembered && repository_.allowsRememberedElevation(proposal)) {
                // Elevation happens before redeeming, so the ticket that is spent and checked
                // later is the elevated one.
                working = repository_.elevate(working);
                usedPassword = remembered->text();
                passwordFromStore = true;
            } else {
                usedPassword = password;
            }
        } else if (!password) {
            // An elevated ticket without a typed password falls back to the remembered one. If
            // there is none, step 3 refuses an SSH command, while a restart may go on without a
            // password.
            if (std::optional<WipeableSecret> remembered = elevation_.password(scope)) {
                usedPassword = remembered->text();
                passwordFromStore = true;
            }
        } else {
            usedPassword = password;
        }

        // 2. Redeeming: the ticket is spent here, whatever follows.
        repository_.redeem(working, now());
        // Set only after redeem returned; when redeem throws, the failure is returned but no
        // receipt is recorded for the ticket.
        redeemed = true;

        const bool elevated = working.privilege == Privilege::elevated;
        // 3. An elevated SSH command needs its password.
        if (elevated && proposal.action == AIAction::executeSSHCommand && !usedPassword)
            throw AIDeviceScopeError(ScopeCase::revoked);

        // 4. First validation.
        grant = repository_.authorizedGrant(proposal);
        repository_.validateTarget(proposal);
        // The lookup by target takes precedence, and the lookup by server identifier serves when
        // it is not supplied. With neither, there is no owner and the run is refused.
        const std::optional<AIDeviceOwner> owner = collaborators_.ownerForTarget
            ? collaborators_.ownerForTarget(proposal.target)
            : (collaborators_.server ? collaborators_.server(proposal.ownerServerID) : std::nullopt);
        if (!owner || owner->kind == AIDeviceOwner::Kind::pve)
            throw AIDeviceScopeError(ScopeCase::unavailableTarget);

        AIActionRepository* repository = &repository_;
        const double readLimit = collaborators_.limits.preSendReadTimeout;
        // The state must come from the same target, over SSH, freshly observed and complete. A
        // restart also needs the payload the user approved, unchanged; for an SSH command the
        // payload is not compared, only its origin and completeness.
        const auto stateAsApproved = [proposal](const AIDeviceReadResult& current) {
            const bool sameTarget = current.assetID && *current.assetID == proposal.target;
            if (!sameTarget || current.source != AIReadSource::ssh
                || current.collection != AIReadCollection::observed || current.truncated
                || (isRestart(proposal.action) && !(current.payload == proposal.precheck.payload)))
                throw AIDeviceScopeError(ScopeCase::unavailableTarget);
        };
        // Holds `working` by value, after any elevation, so it checks the ticket that is really in
        // use.
        const auto validateAgain = [repository, proposal, working] {
            repository->validateTarget(proposal);
            repository->authorizedGrant(proposal);
            repository->verifyCurrent(working);
        };
        PreSendCheck confirmBeforeSend = [validateAgain, checksPassed] {
            validateAgain();
            // Counted only after the validation passed, so a refusal at the very first check
            // leaves 0 and the run is reported as not sent.
            ++*checksPassed;
        };
        std::optional<SendGate> gate;
        // Two ways to make the last read: on the command's own channel, or as a separate read
        // beforehand. Only the first leaves no gap between the read and the command.
        if (collaborators_.prepareRead) {
            // 5 and 6 on the command's own channel: the read runs first in
            // the same remote invocation, and the command starts only once
            // its result, the second validation and the pre-send check have
            // passed here. A refusal there sent nothing.
            const PreparedRead prepared = collaborators_.prepareRead(proposal, grant);
            gate.emplace();
            gate->readCommand = prepared.command;
            gate->maxBytes = prepared.maxBytes;
            gate->seconds = readLimit;
            // The check copies confirmBeforeSend as it stands now, before the wrappers below are
            // added, so the gate does not ask for the read's authorization again.
            gate->check = [result = prepared.result, stateAsApproved, validateAgain, confirmBeforeSend,
                           refusedAtGate](const AIRemoteReadOutput& read) {
                try {
                    stateAsApproved(result(read));
                    // The grant or the ticket may have been withdrawn while the read ran, so both
                    // are checked again once its result is in.
                    validateAgain();
                    confirmBeforeSend();
                } catch (...) {
                    *refusedAtGate = true;
                    // Thrown on so that the runner stops; the flag remembers the refusal even if
                    // the runner reports it as another kind of error.
                    throw;
                }
            };
            // The read's own check before its command is sent comes first.
            confirmBeforeSend = [authorize = prepared.authorize, confirm = confirmBeforeSend] {
                // The authorization is optional; without one, the ordinary check stands alone.
                if (authorize)
                    authorize();
                confirm();
            };
        } else {
            // 5. The target's state, read once more.
            std::function<QCoro::Task<AIDeviceReadResult>(std::stop_token)> readNow =
                [read = collaborators_.read, proposal, grant, readLimit](std::stop_token stop) {
                    return read(proposal, grant, readLimit, stop);
                };
            QCoro::Task<AIDeviceReadResult> reading = withTimeout<AIDeviceReadResult>(readLimit, readNow);
            // Throws when the state no longer matches the approval. No check has been counted at
            // that point, so the run ends as "not sent".
            stateAsApproved(co_await std::move(reading));

            // 6. Second validation.
            validateAgain();
        }
        // The check of a result: a stop of the turn while the command ran
        // leaves the result standing (the host did what it did); any other
        // withdrawal, or a changed target or store, withholds it.
        confirmBeforeSend = [confirm = std::move(confirmBeforeSend), repository, proposal, working] {
            // Both conditions are needed: the check must be made after the run, and the repository
            // must say the ticket outlived the stop. Target and store are still verified, but the
            // grant is not, and checksPassed stays as it was.
            if (AfterRunCheck::active() && repository->survivedStop(working)) {
                repository->validateTarget(proposal);
                repository->verifyStoreIntact();
                return;
            }
            confirm();
        };
        // The command text.
        const QString command = shellCommand(proposal);

        // 7. The password itself.
        if (elevated && usedPassword && (usedPassword->isEmpty() || containsControlCharacter(*usedPassword)))
            throw AIDeviceScopeError(ScopeCase::invalidSelection);

        // 8. Sending.
        const bool restart = isRestart(proposal.action);
        // Restarts and free commands have separate time and size limits. The time limit covers the
        // whole sending, including a gate read on the same channel.
        const double timeout = restart ? collaborators_.limits.restartTimeout : collaborators_.limits.commandTimeout;
        const qint64 maxBytes = restart ? kRestartMaxBytes : kCommandMaxBytes;
        std::function<QCoro::Task<AIRemoteReadOutput>(std::stop_token)> send;
        // The password goes only to the runner made for it. An elevated run without a password,
        // which after step 3 can only be a restart, uses the ordinary runner with its privilege
        // passed along.
        if (elevated && usedPassword) {
            send = [remote = collaborators_.elevatedRemote, command, owner = *owner, password = *usedPassword, timeout,
                    maxBytes, confirmBeforeSend, gate](std::stop_token stop) {
                return remote(command, owner, password, timeout, maxBytes, confirmBeforeSend, gate, stop);
            };
        } else {
            send = [remote = collaborators_.remote, command, owner = *owner, privilege = working.privilege, timeout,
                    maxBytes, confirmBeforeSend, gate](std::stop_token stop) {
                return remote(command, owner, privilege, timeout, maxBytes, confirmBeforeSend, gate, stop);
            };
        }
        QCoro::Task<AIRemoteReadOutput> sending = withTimeout<AIRemoteReadOutput>(timeout, send);
        // A throw from here also covers timeouts; whether the host was reached is then worked out
        // from the counters, not from the error text.
        output = co_await std::move(sending);
    } catch (...) {
        // The failure path: nothing more is tried. A run that its channel's
        // read refused (or whose read did not end in time) never gave the
        // host the word to start the command.
        bool gateRefused = *refusedAtGate;
        bool withheld = false;
        try {
            // Rethrown only to sort the failure by type; nothing leaves this inner block.
            throw;
        } catch (const SSHGateRefused&) {
            gateRefused = true;
        } catch (const ResultWithheld&) {
            withheld = true;
        } catch (...) {
        }
        // With 0 checks passed nothing was sent. With 1 passed and the gate refusing, the command
        // was still held back. With 1 passed and no refusal it may have run, and a withheld result
        // means that it did.
        const bool sent = withheld || (*checksPassed > 0 && !gateRefused);
        // After any failure of an elevated run the remembered password is dropped, so the next
        // elevation needs it typed again. A changed generation means the entry is no longer this
        // run's to remove.
        if (working.privilege == Privilege::elevated && elevation_.generation(proposal.sessionID) == generation)
            elevation_.forget(scope);
        AIActionReceipt receipt = failureReceipt(proposal, sent);
        // Refines only the text; state and time stay as failureReceipt set them. With
        // checksBeforeCommand at 3, for example, a run that passed 1 check is told that its
        // command did not reach the host.
        if (withheld) {
            // The command ran to its end; only its result is not taken.
            receipt.detail = localized(kResultWithheld);
        } else if (sent && *checksPassed < collaborators_.checksBeforeCommand) {
            // A run whose runner never got through to the command tells so,
            // while its state stays "outcome unknown".
            receipt.detail = localized(kNeverReachedHost);
        }
        if (usedPassword)
            wipeText(*usedPassword);
        if (redeemed) {
            // A failed save does not hide the outcome: the caller gets the receipt either way.
            try {
                repository_.recordReceipt(receipt);
            } catch (...) {
            }
        }
        co_return receipt;
    }

    // 9. Remembered password.
    if (working.privilege == Privilege::elevated && usedPassword
        && elevation_.generation(proposal.sessionID) == generation) {
        // Without a complete result and an exit code there is no sign that sudo accepted the
        // password, so it is forgotten rather than offered to the next run.
        if (sudoAuthenticationRejected(output.output, output.errorOutput) || output.truncated
            || !AIRemoteReadOutput::parse(output.errorOutput)) {
            elevation_.forget(scope);
        } else if (remember && !passwordFromStore) {
            // The grant or the target may have changed while the command ran. The password is kept
            // only if both still hold now.
            bool stillValid = true;
            try {
                repository_.validateTarget(proposal);
                repository_.authorizedGrant(proposal);
            } catch (...) {
                stillValid = false;
            }
            if (stillValid)
                elevation_.remember(scope, WipeableSecret(*usedPassword));
        }
    }

    // 10. Classification and the receipt.
    AIActionReceipt receipt = classify(proposal, working.privilege, output, usedPassword, now());
    // Wiped only after classify, which needs the password to redact the output.
    if (usedPassword)
        wipeText(*usedPassword);
    if (password)
        wipeText(*password);
    // Only a restart can be in this state; a successful SSH command is commandCompleted and takes
    // the plain path below.
    if (receipt.state == AIActionState::commandSucceeded) {
        try {
            repository_.recordReceipt(receipt);
        } catch (...) {
        }
        // The stored receipt must be in place before verification begins. If the repository
        // reports an error, the run ends as outcomeUnknown and the target is not read.
        if (repository_.lastError()) {
            co_return bareReceipt(proposal.id, AIActionState::outcomeUnknown, localized(kSucceededNotSaved), now());
        }
        QCoro::Task<AIActionReceipt> verifying = verifyRunningState(proposal, grant, false);
        co_return co_await std::move(verifying);
    }
    try {
        repository_.recordReceipt(receipt);
    } catch (...) {
        // The command has run but no record of it was kept, so the caller is told that the outcome
        // is unknown instead of being given a result that storage does not confirm.
        co_return bareReceipt(proposal.id, AIActionState::outcomeUnknown, localized(kReceiptNotSaved), now());
    }
    co_return receipt;
}

// ---------------------------------------------------------------------------
// Verification after a restart

namespace {
// One flag for each thread: the guard works only for checks called on the same thread while it is
// alive.
thread_local bool afterRunCheck = false;
} // namespace

AIActionExecutor::AfterRunCheck::AfterRunCheck() : outer_(!afterRunCheck)
{
    // outer_ was set from the old value, so a nested guard has it false and leaves the flag raised
    // when it ends. Only the outermost guard lowers it.
    afterRunCheck = true;
}

AIActionExecutor::AfterRunCheck::~AfterRunCheck()
{
    if (outer_)
        afterRunCheck = false;
}

bool AIActionExecutor::AfterRunCheck::active()
{
    return afterRunCheck;
}

// Serves both the check after a restart and a later recheck of an unknown outcome; `reconciling`
// selects the recheck, with its own texts and result states.
QCoro::Task<AIActionReceipt> AIActionExecutor::verifyRunningState(AIActionProposal proposal, AIReadGrant grant,
                                                                  bool reconciling)
{
    const Limits& limits = collaborators_.limits;
    const auto span = [](double seconds) {
        return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    };
    // A steady clock, so a change of the system time neither shortens nor stretches the budget.
    const SteadyClock::time_point start = SteadyClock::now();
    const SteadyClock::time_point deadline = start + span(limits.verificationBudget);
    // One start time for each read, counted from the beginning. If kVerificationReads grows, add
    // entries here: missing ones would be zero and those reads would follow without a pause.
    const std::array<SteadyClock::duration, kVerificationReads> readStarts{
        SteadyClock::duration::zero(), span(limits.secondReadAfter), span(limits.thirdReadAfter)};
    std::optional<AIDeviceReadResult> last;
    bool confirmed = false;

    for (int attempt = 0; attempt < kVerificationReads; ++attempt) {
        // Reads are spaced over the budget: a unit that needs a moment to
        // start is not judged by three reads in the same instant.
        const SteadyClock::time_point earliest = std::min(deadline, start + readStarts[attempt]);
        // A slow read uses up the pause. If the second read is due at 5 s and the first ended at 3
        // s, the wait is 2 s; if it ended at 6 s, there is none.
        if (SteadyClock::now() < earliest) {
            QCoro::Task<> pause = sleepUnlessStopped(earliest - SteadyClock::now(), {});
            co_await std::move(pause);
        }
        // A start time at or beyond the budget was capped to the deadline above, so that read is
        // skipped rather than made late.
        if (SteadyClock::now() >= deadline)
            break;
        try {
            repository_.validateTarget(proposal);
            // A recheck does not ask for the grant again; it reads with the one the caller passed
            // in.
            if (!reconciling)
                repository_.authorizedGrant(proposal);
        } catch (...) {
            break;
        }
        const double left = std::chrono::duration<double>(deadline - SteadyClock::now()).count();
        // No read may outlive the budget: with 4 s left and a read limit of 10 s, it gets 4 s.
        const double seconds = std::min(left, limits.verificationReadTimeout);
        std::function<QCoro::Task<AIDeviceReadResult>(std::stop_token)> readNow =
            [read = collaborators_.read, proposal, grant, seconds](std::stop_token stop) {
                return read(proposal, grant, seconds, stop);
            };
        std::optional<AIDeviceReadResult> result;
        try {
            QCoro::Task<AIDeviceReadResult> reading = withTimeout<AIDeviceReadResult>(seconds, readNow);
            result = co_await std::move(reading);
        } catch (...) {
            // A failed or timed-out read ends the verification, while a read that shows the target
            // not yet running leads to the next attempt.
            break;
        }
        try {
            repository_.validateTarget(proposal);
            // The target is validated again before the result is kept. The test below judges this
            // shortened form, the same one that the receipt stores.
            last = result->modelJSON(kVerificationJSONBudget, {});
        } catch (...) {
            break;
        }
        // A result for another target, a cached one or an incomplete one does not confirm
        // anything, even if its text says running.
        if (last->assetID && *last->assetID == proposal.target && last->collection == AIReadCollection::observed
            && !last->truncated && targetIsRunning(last->payload, proposal.action)) {
            confirmed = true;
            break;
        }
    }

    AIActionReceipt receipt;
    // Without confirmation a recheck leaves the outcome unknown, since it proves nothing about the
    // original command, whereas the check after a restart becomes verificationFailed.
    if (confirmed)
        receipt = bareReceipt(proposal.id, AIActionState::verified, localized(reconciling ? kRecheckRunning : kVerified),
                              now());
    else
        receipt = bareReceipt(proposal.id,
                              reconciling ? AIActionState::outcomeUnknown : AIActionState::verificationFailed,
                              localized(kNotConfirmed), now());
    // The last kept read goes along even when it did not confirm, so the user can see what was
    // found; it is empty if no read was kept.
    receipt.verification = last;
    try {
        repository_.recordReceipt(receipt);
    } catch (...) {
        // The reading is still handed back, but the state drops to outcomeUnknown because no
        // record holds the verified result.
        AIActionReceipt unsaved =
            bareReceipt(proposal.id, AIActionState::outcomeUnknown, localized(kReceiptNotSaved), now());
        unsaved.verification = last;
        co_return unsaved;
    }
    co_return receipt;
}

} // namespace tw
