#pragma once

// Runs one approved remote action exactly once on the Linux host that owns
// its target, and always ends in one receipt.
//
// The executor takes an execution ticket that the action repository issued,
// checks again that nothing the approval rested on has changed (grant,
// catalog entry, owner, the target's state read once more), sends the
// command under a deadline, classifies what came back into one action state
// with a fixed text, records that receipt through the repository and, after
// a restart, reads the target again until it is seen running. Nothing is
// retried and no command is sent twice: a run that failed before the
// pre-send check first passed ends `commandFailed` ("nothing was sent"),
// one that failed after it `outcomeUnknown`.
//
// One executor per application (the composition root makes it). Runs are
// strictly sequential application-wide, whatever their conversation or
// host: execute() queues behind every earlier execute(). A caller that stops
// waiting does not stop its run.
//
// It also keeps the sudo passwords the user asked to remember (in the
// remembered-elevation store, never on disk) and offers the post-restart
// verification to the read-only re-check.
//
// Main thread only; the remote work runs on the SSH layer's threads.

#include "ai/actions/AIActionExecutionTicket.h"
#include "ai/actions/AIActionRecord.h"
#include "ai/actions/AIRememberedElevation.h"
#include "ai/reads/AIDeviceOwner.h"
#include "ai/reads/AIDeviceReadResult.h"
#include "ai/reads/AIRemoteReadOutput.h"
#include "ai/scope/AIReadGrant.h"
#include "foundation/AIJSONValue.h"
#include "foundation/Date.h"

#include <QCoroTask>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class AIActionRepository;

class AIActionExecutor {
public:
    using Privilege = AIActionExecutionTicket::Privilege;
    // Called by the runners before anything can reach the host (after the
    // owner check, after the preflight, before connecting, on the open
    // connection right before the command starts); throwing stops the run
    // before sending. The first call that passes marks the run as possibly
    // sent.
    using PreSendCheck = std::function<void()>;

    // Thrown by a run that completed on the host but whose pre-send check
    // failed right after it: the command ran, its output is withheld. The
    // receipt says so (outcome unknown), never that the run failed.
    class ResultWithheld : public std::exception {
    public:
        explicit ResultWithheld(std::exception_ptr guardFailure) : guardFailure_(std::move(guardFailure)) {}
        const char* what() const noexcept override { return "result withheld after the run"; }
        const std::exception_ptr& guardFailure() const { return guardFailure_; }

    private:
        std::exception_ptr guardFailure_;
    };

    // Held by a checked runner around its check once the command has ended
    // on the host (on the UI thread, for the call it makes): that call
    // judges the result, the calls before the command judge whether it may
    // start. A run whose turn was only stopped meanwhile keeps its result:
    // a stop changes no remote action under way.
    class AfterRunCheck {
    public:
        AfterRunCheck();
        ~AfterRunCheck();
        AfterRunCheck(const AfterRunCheck&) = delete;
        AfterRunCheck& operator=(const AfterRunCheck&) = delete;
        static bool active();

    private:
        bool outer_;
    };

    // The device owner of a server id (a Linux server or a Proxmox
    // cluster), or none.
    using ServerLookup = std::function<std::optional<AIDeviceOwner>(const QUuid& serverID)>;
    // The owner of a target directly; when absent, `server` is asked with the
    // proposal's owner server.
    using OwnerForTarget = std::function<std::optional<AIDeviceOwner>(const AIAssetID& target)>;
    // Reads the target's state with the action's state-reading tool. The
    // executor's time limit bounds every read through the stop token.
    using Read = std::function<QCoro::Task<AIDeviceReadResult>(AIActionProposal proposal, AIReadGrant grant,
                                                               double seconds, std::stop_token stop)>;
    // The state read of a run made ready to travel with its command: the
    // read tool's fixed command, its output bound, the read's own check
    // before it is sent, and the result of its output (throwing like the
    // read).
    struct PreparedRead {
        QString command;
        qint64 maxBytes = 0;
        std::function<void()> authorize;
        std::function<AIDeviceReadResult(const AIRemoteReadOutput& output)> result;
    };
    using PrepareRead = std::function<PreparedRead(const AIActionProposal& proposal, const AIReadGrant& grant)>;
    // A read the runner sends first, in the same remote invocation as the
    // command: the host runs `readCommand`, then waits for the runner's
    // word before the command starts. `check` judges the read's output on
    // the main thread; the runner gives the word only after it returned,
    // and the read must end within `seconds` and `maxBytes`. A refusal
    // fails the run with SSHGateRefused, the command never started.
    struct SendGate {
        QString readCommand;
        qint64 maxBytes = 0;
        double seconds = 0;
        std::function<void(const AIRemoteReadOutput& read)> check;
    };
    // Runs one command with the login's own rights (standard) or elevated
    // without a password (`sudo -n`, never a prompt), after the gate's read
    // when there is one.
    using Remote = std::function<QCoro::Task<AIRemoteReadOutput>(QString command, AIDeviceOwner owner,
                                                                 Privilege privilege, double timeoutSeconds,
                                                                 qint64 maxBytes, PreSendCheck preSend,
                                                                 std::optional<SendGate> gate,
                                                                 std::stop_token stop)>;
    // Runs one command through sudo with the password on sudo's standard
    // input (`sudo -S -p ''`); the password leaves only after the gate.
    using ElevatedRemote = std::function<QCoro::Task<AIRemoteReadOutput>(QString command, AIDeviceOwner owner,
                                                                         QString password, double timeoutSeconds,
                                                                         qint64 maxBytes, PreSendCheck preSend,
                                                                         std::optional<SendGate> gate,
                                                                         std::stop_token stop)>;
    // The current date (receipts, ticket redemption).
    using Clock = std::function<Date()>;

    // The time limits of a run (the values below; tests shorten them).
    struct Limits {
        double commandTimeout = 120;
        double restartTimeout = 30;
        double preSendReadTimeout = 5;
        double verificationBudget = 15;
        double verificationReadTimeout = 5;
        // Earliest start of the second and third verification read after the
        // restart's receipt: the reads are spaced over the budget, so a unit
        // that takes a moment to start is seen running.
        double secondReadAfter = 2;
        double thirdReadAfter = 6;
    };

    struct Collaborators {
        ServerLookup server;
        OwnerForTarget ownerForTarget; // optional
        Read read;
        // Optional: when present, the pre-send state read runs on the
        // command's own channel, checked there before the command may start
        // (one remote invocation); `read` still serves the verification.
        PrepareRead prepareRead;
        Remote remote;
        ElevatedRemote elevatedRemote;
        Clock now; // optional: the system clock
        Limits limits;
        // How often a run's remote calls the pre-send check before its
        // command can start on the host: the SSH runner's four, one more
        // under the checked runners (their check before the run). A run
        // that failed with fewer passed checks never reached the host.
        int checksBeforeCommand = 4;
    };

    // Output limits (bytes, characters) and verification reads.
    static constexpr qint64 kCommandMaxBytes = 65536;
    static constexpr qint64 kRestartMaxBytes = 8192;
    static constexpr qsizetype kStoredOutputCharacters = 65536;
    static constexpr int kVerificationReads = 3;
    static constexpr qint64 kVerificationJSONBudget = 32768;

    // The repository and the remembered-elevation store outlive the executor.
    AIActionExecutor(AIActionRepository& repository, AIRememberedElevationStore& elevation,
                     Collaborators collaborators);
    ~AIActionExecutor();
    AIActionExecutor(const AIActionExecutor&) = delete;
    AIActionExecutor& operator=(const AIActionExecutor&) = delete;

    // The only way to run an action: queues the ticket behind every earlier
    // execution and returns its receipt. `password` is the sudo password the
    // user typed in the elevation sheet (elevated tickets only; none uses the
    // remembered one), `remember` the sheet's "remember for 15 minutes".
    // Never fails: every failure is a receipt. The automatic runner of the
    // permission tier calls it with the ticket alone.
    QCoro::Task<AIActionReceipt> execute(AIActionExecutionTicket ticket, std::optional<QString> password = {},
                                         bool remember = false);

    // The post-restart verification: up to 3 reads within 15 s, spaced over
    // the budget, until the target is seen running; records one receipt
    // (`verified`, else `verificationFailed`, or `outcomeUnknown` when
    // re-checking) and returns it. Never fails.
    QCoro::Task<AIActionReceipt> verifyRunningState(AIActionProposal proposal, AIReadGrant grant, bool reconciling);

    // The remembered password for the proposal's scope (expired entries
    // dropped first), for the elevation sheet's "use remembered" choice.
    std::optional<WipeableSecret> rememberedAuthentication(const AIActionProposal& proposal);
    // Raises the conversation's generation and forgets its passwords; the
    // target of the repository's onInvalidateLocalAuthentication.
    void forgetAuthentication(const QUuid& sessionID);

    // Runs queued or running; for tests and the benchmark.
    int pendingRuns() const;

    // --- Fixed rules of a run's output (pure) ---

    // Sudo asked for a password or a terminal: the joined, lower-cased
    // "<errorOutput>\n<output>" contains "sudo" and one of the interactive
    // phrases.
    static bool sudoNeedsInteractiveAuthentication(const QString& output, const QString& errorOutput);
    // Interactive sudo, or a rejection phrase ("sorry, try again", "not in
    // the sudoers", ...), with or without "sudo".
    static bool sudoAuthenticationRejected(const QString& output, const QString& errorOutput);
    // A restart refused for want of privileges.
    static bool restartNeedsElevation(const QString& output, const QString& errorOutput);
    // Whether a status read's payload shows the target running for the action
    // ("ActiveState=active" for a unit; State.Running/Status/Health or the
    // four-field line for a container; never for an SSH command).
    static bool targetIsRunning(const AIJSONValue& payload, AIAction action);

    // The receipt of a run's output as the executor classifies it (without
    // recording it): state, detail, and for an SSH command the exit code and
    // the kept, redacted outputs. `password` joins the output's secrets.
    static AIActionReceipt classify(const AIActionProposal& proposal, Privilege privilege,
                                    const AIRemoteReadOutput& output, const std::optional<QString>& password,
                                    Date recordedAt);

private:
    struct Run;
    struct Queue;

    QCoro::Task<AIActionReceipt> runQueued(AIActionExecutionTicket ticket, std::optional<QString> password,
                                           bool remember, std::uint64_t generation);
    QCoro::Task<AIActionReceipt> runTicket(AIActionExecutionTicket ticket, std::optional<QString> password,
                                           bool remember, std::uint64_t generation);
    AIActionReceipt failureReceipt(const AIActionProposal& proposal, bool sent) const;
    AIActionReceipt store(AIActionReceipt receipt, const std::optional<AIDeviceReadResult>& verification);
    Date now() const;

    AIActionRepository& repository_;
    AIRememberedElevationStore& elevation_;
    Collaborators collaborators_;
    std::shared_ptr<Queue> queue_;
};

} // namespace tw
