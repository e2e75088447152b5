#pragma once

// The assistant's conversations while the program runs: the one store that
// holds them, selects one, takes the user's prompts, runs one model turn at a
// time over a bounded window of the conversation, applies what the turn
// reports, holds the read-access and device-selection requests a turn
// raises, writes the receipts of approved actions back into the
// conversation and hands them to the model in follow-up turns.
//
// Loading: the constructor returns at once; the history is read on the
// writer's thread (the same queue every later write goes through, so no
// write can overtake it). Until the read ends the store is empty and
// isLoaded() is false: every change or send is refused (newSession and send
// through creationError and lastError, the rest are no-ops as for an unknown
// conversation, receipts wait and are delivered after the load), so nothing
// overwrites the file with an empty list. loaded() tells when the read ended,
// success or failure.
//
// Threads: everything here runs on the main thread. The turn is a coroutine
// the store owns (`task`): it suspends only while the model key loads, while
// the model's tool connection is checked, and while it waits for the next
// event of the coordinator. Saving never blocks the main thread: persist()
// hands a copy of the sessions to one background writer that redacts,
// encodes and writes them (a newer request replaces one still waiting, so a
// streaming reply costs at most one write at a time); the store adopts what
// was written when nothing changed meanwhile. A failed write ends the turn
// and is shown in `lastError`.
//
// Observation: changed(field) tells the views which field changed. Lists,
// sets, optional values, texts and flags notify only when the new value
// differs; the tables notify on every change.

#include "ai/actions/AIActionRecord.h"
#include "ai/actions/AIOperationPermission.h"
#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/conversations/turn/AIOpsTurnRecords.h"
#include "ai/models/AIModelConfiguration.h"
#include "ai/ops/model/AIOpsModelValues.h"
#include "ai/reads/AIDataRedactor.h"
#include "ai/scope/AIDeviceCatalogEntry.h"
#include "ai/scope/AIDeviceSelection.h"
#include "ai/scope/AIOpsTask.h"
#include "ai/scope/AIReadGrant.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

namespace tw {

class AIActionRepository;
class AIDeviceCatalog;
class AIOpsConversationCoordinator;
class AIOpsConversationRepository;
class AIOpsConversationWriter;
class AIOpsDelayedSave;
class AIOpsModelServing;
class AIOpsToolExecuting;
class AIOpsTurnEventStream;
struct AIActionReceipt;
struct AIActionRecord;
struct AIConversationSession;
struct AIOpsTurnLaunch;

class AIOpsConversationStore : public QObject {
    Q_OBJECT

public:
    using AccessRequest = AIOpsAccessRequest;
    using ActionTurnContext = AIOpsActionTurnContext;
    using ActionFollowup = AIOpsActionFollowup;

    static constexpr size_t maximumSessions = 64;
    static constexpr qint64 historyBudgetBytes = 0x20000;
    static constexpr qint64 historyMessageOverheadBytes = 32;
    static constexpr qsizetype excerptBudgetCharacters = 4000;
    static constexpr qsizetype maximumEvidence = 128;
    static constexpr qint64 receiptExcerptBytes = 12288;
    static constexpr double turnDeadlineSeconds = 600;

    // The prompt the read-access approval held back for the next send.
    struct AuthorizedContinuation {
        QUuid sessionID;
        QString prompt;
        std::optional<QString> excerpt;
        AIOpsTaskKind taskKind = AIOpsTaskKind::investigation;
        AIOpsTaskAcceptancePolicy acceptancePolicy = AIOpsTaskAcceptancePolicy::applicationRecovery;
        std::optional<QUuid> readOnlyTaskID;
        friend bool operator==(const AuthorizedContinuation&, const AuthorizedContinuation&) = default;
    };

    // The running turn: its identity and the means to stop it.
    struct TurnTask {
        QUuid turnID;
        QString replyID; // the reply the turn writes
        std::stop_source stop;
        AIOpsTurnEventStream* stream = nullptr; // while the coordinator runs
        void cancel();
    };

    // What the store works with; given once by the composition root.
    struct Collaborators {
        std::shared_ptr<AIOpsConversationRepository> repository;
        AIDeviceCatalog* catalog = nullptr;
        AIReadGrantStore* grants = nullptr;
        AIOpsConversationCoordinator* coordinator = nullptr;
        // Absent means no action features.
        AIActionRepository* actions = nullptr;
        std::shared_ptr<AIOpsToolExecuting> gateway;
        // The active model profile, or none.
        std::function<std::optional<AIModelConfiguration>()> profile;
        // The stored key of a profile, or none (never prompts).
        std::function<QCoro::Task<std::optional<QString>>(AIModelConfiguration)> key;
        // The secrets the program holds for a turn besides the model key (the
        // conversation's remembered sudo passwords on the selected servers,
        // the cached login of those servers); they become literal secrets of
        // the turn's redactor. Optional.
        std::function<QCoro::Task<QStringList>(QUuid sessionID, std::vector<AIDeviceCatalogEntry> entries,
                                               QString modelFingerprint)>
            heldSecrets;
        // The device context text of a selection; may throw.
        std::function<QString(const AIDeviceSelection&)> context;
        std::function<bool()> automaticReads;
        std::function<QCoro::Task<AIModelToolVerification>(AIModelConfiguration, QString,
                                                           std::shared_ptr<AIOpsModelServing>)>
            verifyTools;
        // Records a verification on the profile in the model settings; throws.
        std::function<void(const AIModelToolVerification&, const QUuid& profileID)> recordVerification;
        // The model service of a profile; an AIOpsModelClient by default.
        std::function<std::shared_ptr<AIOpsModelServing>(const AIModelConfiguration&)> client;
        // How long a stop waits for a command of the stopped turn that is
        // running on its host before its task is judged without it (its
        // outcome then unknown).
        int stopCommandWaitMilliseconds = 5000;
    };

    // What lastError reports: a failure of a turn or a send, or one of the
    // history file or of moving an older conversation into it (the notices
    // show only the latter store-wide; a turn's failure has its own line).
    enum class ErrorKind { turn, history };

    enum class Field {
        sessions,
        selectedSessionID,
        activeSessionID,
        isWorking,
        lastError,
        creationError,
        pendingAccess,
        shortenedContextSessions,
        deviceRequiredSessionID,
        toolNotices,
        grant,
        automaticGrantID,
        task,
        turnID,
        activePrompt,
        authorizedContinuation,
        redactor,
        errors,
        permissions,
        nextTaskKinds,
        nextTaskAcceptancePolicies,
        readOnlyResumptions,
        actionTurns,
        actionFollowups,
        receivedActions,
    };
    Q_ENUM(Field)

    // Starts reading the history on the writer's thread and returns. When
    // the read ends: a failure is shown in lastError (the file stays as it
    // is); otherwise the sessions are ordered newest first, the first one is
    // selected, the tasks are restored after the restart and the action
    // records mirrored without saving. Then loaded() fires.
    explicit AIOpsConversationStore(Collaborators collaborators, QObject* parent = nullptr);
    ~AIOpsConversationStore() override;
    AIOpsConversationStore(const AIOpsConversationStore&) = delete;
    AIOpsConversationStore& operator=(const AIOpsConversationStore&) = delete;

    // ---- State ----
    // The history's read has ended (successfully or not).
    bool isLoaded() const { return isLoaded_; }
    const std::vector<AIOpsConversationSession>& sessions() const { return sessions_; }
    const std::optional<QUuid>& selectedSessionID() const { return selectedSessionID_; }
    const std::optional<QUuid>& activeSessionID() const { return activeSessionID_; }
    bool isWorking() const { return isWorking_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    ErrorKind lastErrorKind() const { return lastErrorKind_; }
    const std::optional<QString>& creationError() const { return creationError_; }
    const std::optional<AccessRequest>& pendingAccess() const { return pendingAccess_; }
    const std::set<QUuid>& shortenedContextSessions() const { return shortenedContextSessions_; }
    const std::optional<QUuid>& deviceRequiredSessionID() const { return deviceRequiredSessionID_; }
    const std::map<QUuid, QString>& toolNotices() const { return toolNotices_; }
    const std::optional<AIReadGrant>& grant() const { return grant_; }
    const std::optional<QUuid>& automaticGrantID() const { return automaticGrantID_; }
    const std::shared_ptr<TurnTask>& task() const { return task_; }
    const std::optional<QUuid>& turnID() const { return turnID_; }
    const std::optional<QString>& activePrompt() const { return activePrompt_; }
    const std::optional<AuthorizedContinuation>& authorizedContinuation() const { return authorizedContinuation_; }
    const AIDataRedactor& redactor() const { return redactor_; }
    const std::map<QUuid, QString>& errors() const { return errors_; }
    const std::map<QUuid, AIOperationPermission>& permissions() const { return permissions_; }
    const std::map<QUuid, AIOpsTaskKind>& nextTaskKinds() const { return nextTaskKinds_; }
    const std::map<QUuid, AIOpsTaskAcceptancePolicy>& nextTaskAcceptancePolicies() const
    {
        return nextTaskAcceptancePolicies_;
    }
    const std::map<QUuid, QUuid>& readOnlyResumptions() const { return readOnlyResumptions_; }
    const AIOpsActionTurns& actionTurns() const { return actionTurns_; }
    const std::vector<ActionFollowup>& actionFollowups() const { return actionFollowups_; }
    const std::set<QUuid>& receivedActions() const { return receivedActions_; }
    bool hasPendingCheckpoint() const;
    // A save is being written or waits to be written.
    bool isSaving() const;

    // The views write these back through their setters.
    void setLastError(std::optional<QString> value, ErrorKind kind = ErrorKind::turn);
    void setCreationError(std::optional<QString> value);
    void setPendingAccess(std::optional<AccessRequest> value);
    void setDeviceRequiredSessionID(std::optional<QUuid> value);
    void setShortenedContextSessions(std::set<QUuid> value);

    // ---- Sessions, selection and access ----
    const AIOpsConversationSession* selectedSession() const;
    const AIOpsConversationSession* session(const QUuid& id) const;
    void select(const QUuid& id);
    // The new session's id; none when 64 exist (creationError says why).
    // The session is first and selected at once; when its write fails it is
    // taken out again and the selection restored, with creationError set.
    std::optional<QUuid> newSession();
    void deleteSession(const QUuid& id);
    void updateSelectedSession(const std::function<void(AIOpsConversationSession&)>& change);
    void setDraft(const QString& text);
    void setSelectedExcerpt(const QString& text);
    void updateSelection(const AIDeviceSelection& selection, const std::vector<AIDeviceCatalogEntry>& entries);
    void prepareTask(AIOpsTaskKind kind, const QString& goal, AIOpsTaskAcceptancePolicy acceptancePolicy);
    AIOperationPermission permission() const;
    void setPermission(AIOperationPermission permission);
    bool hasLiveReadGrant() const;
    // Throws AIDeviceScopeError::revoked, LLMError::unsupportedTools or the
    // catalog's error; nothing changes then.
    void approveAccess(const std::optional<QUuid>& requestID);
    void stop();
    void releaseInactiveGrant();
    // One page of a session's task history, newest first; the repository
    // reads the archive on the writer's thread.
    QCoro::Task<std::vector<AIOpsTask>> archivedTasks(QUuid sessionID, qint64 offset, qint64 limit);
    std::optional<QString> toolNotice(const QUuid& sessionID) const;
    std::optional<QString> error(const QUuid& sessionID) const;

    // ---- Session changes and saving ----
    // Applies the change, stamps updatedAt and keeps at most 128 evidence
    // entries (the oldest goes, contentTruncated is set). No save.
    void updateSession(const QUuid& id, const std::function<void(AIOpsConversationSession&)>& change);
    void rename(const QUuid& id, const QString& title);
    // Saves every session on the writer; never throws. A failure is shown
    // in lastError and stops the running turn.
    void persist();
    // One delayed save (two seconds) unless one is pending.
    void schedulePersistenceCheckpoint();
    // Merges a session received from cloud sync and saves it; throws the
    // repository's error (a history over the file's 8 MiB among them) and
    // then changes nothing. Returns without a change for the session of the
    // running turn, and for a new session while 64 are held. A change made
    // to the list while the file was written is kept: the received session
    // is merged into the list as it is then, and the list written again.
    QCoro::Task<void> applySyncedSessions(AIOpsConversationSession incoming);
    // Waits until every requested save is on disk (quit, tests).
    void flush();
    // The store's writer, for tests that hold its queue with a job of their
    // own; the program never uses it.
    AIOpsConversationWriter& writerForTesting() { return *writer_; }

    // ---- Sending a prompt ----
    void send(const QString& prompt, const std::optional<QString>& excerpt = std::nullopt,
              const std::optional<ActionFollowup>& followup = std::nullopt);
    void sendNextFollowup();

    // ---- Receipts, re-checks and record sync ----
    void deliverActionReceipts(const AIActionReceipt& receipt);
    void recheckTask(const QUuid& taskID);
    void syncActionRecords(bool save);
    // Whether the legacy conversation is now in the history and selected;
    // only after its write succeeded.
    QCoro::Task<bool> importLegacySession(AIConversationSession legacy);

    // The messages of the turn's window, newest kept first within the
    // budget, as the model receives them; `shortened` tells whether some
    // were left out. Pure; used by send().
    struct HistoryWindow {
        std::vector<AIWireMessage> messages;
        bool shortened = false;
    };
    static HistoryWindow historyWindow(const std::vector<LLMMessage>& messages, const QString& contextText,
                                       const QString& prompt, const std::optional<QString>& excerpt,
                                       const std::optional<QString>& consumedPromptRedacted);

    // The prompt of the follow-up turn of a command's receipt: the receipt
    // redacted, its first 12,288 UTF-8 bytes (a character cut at the end
    // becomes U+FFFD), and the too-long note when the receipt itself was
    // longer.
    static QString receiptFollowupPrompt(const QString& receipt, const AIDataRedactor& redactor,
                                         const QString& targetStableID);

Q_SIGNALS:
    void changed(AIOpsConversationStore::Field field);
    // The history's read ended, successfully or not; fires once.
    void loaded();

private:
    friend struct AIOpsConversationTurnRun;

    void notify(Field field) { Q_EMIT changed(field); }
    template <class T>
    void assign(T& member, T value, Field field)
    {
        if (member == value)
            return;
        member = std::move(value);
        notify(field);
    }
    void setSessions(std::vector<AIOpsConversationSession> sessions);
    void setSelectedSessionID(std::optional<QUuid> id) { assign(selectedSessionID_, std::move(id), Field::selectedSessionID); }
    void setActiveSessionID(std::optional<QUuid> id) { assign(activeSessionID_, std::move(id), Field::activeSessionID); }
    void setIsWorking(bool working) { assign(isWorking_, working, Field::isWorking); }
    void setTurnID(std::optional<QUuid> id) { assign(turnID_, std::move(id), Field::turnID); }
    void setActivePrompt(std::optional<QString> text) { assign(activePrompt_, std::move(text), Field::activePrompt); }
    void setAutomaticGrantID(std::optional<QUuid> id) { assign(automaticGrantID_, std::move(id), Field::automaticGrantID); }
    void setTask(std::shared_ptr<TurnTask> task);
    void setGrant(std::optional<AIReadGrant> grant);
    void setAuthorizedContinuation(std::optional<AuthorizedContinuation> value);
    void setRedactor(AIDataRedactor redactor);
    void setError(const QUuid& sessionID, std::optional<QString> text);
    void setToolNotice(const QUuid& sessionID, std::optional<QString> text);
    AIOpsConversationSession* mutableSession(const QUuid& id);
    std::optional<QUuid> resolveTarget();
    // Revokes the conversation's grant and rejects its pending proposals;
    // a stop leaves a command already running its authority.
    void withdrawGrant(const QUuid& sessionID, bool stopping = false);
    void rejectPending(const QUuid& sessionID);
    void adoptWritten(quint64 revision, std::vector<AIOpsConversationSession> written);
    void persistFailed(const QString& message);
    void markSessionsChanged();
    void sendFailed(const QUuid& sessionID, const QString& message);
    bool actionTurnHasPending(const QUuid& turnID) const;
    void applyActionRecord(const AIActionRecord& record);
    // A stopped turn's task with a command still running: judged when the
    // command's receipt is back, or at the wait's end without it.
    void awaitCommandBeforeStop(const QUuid& sessionID, const QUuid& taskID);
    void judgeStopWithoutCommand(const QUuid& taskID, quint64 wait);
    static QCoro::Task<void> loadHistory(QPointer<AIOpsConversationStore> store);
    void finishLoading(std::vector<AIOpsConversationSession> history, std::exception_ptr failure);
    // Refuses a change before the history's read ended (true when refused).
    bool refuseWhileLoading();

    // The turn (AIOpsConversationStoreTurn.cpp).
    static QCoro::Task<void> runTurn(QPointer<AIOpsConversationStore> store, std::shared_ptr<TurnTask> handle,
                                     std::shared_ptr<AIOpsTurnLaunch> launch);

    Collaborators c_;
    std::unique_ptr<AIOpsConversationWriter> writer_;
    AIOpsDelayedSave* checkpoint_ = nullptr;
    quint64 sessionsRevision_ = 0;
    bool isLoaded_ = false;
    // Receipts that arrived before the history was read; delivered after.
    std::vector<AIActionReceipt> receiptsBeforeLoad_;

    std::vector<AIOpsConversationSession> sessions_;
    std::optional<QUuid> selectedSessionID_;
    std::optional<QUuid> activeSessionID_;
    bool isWorking_ = false;
    std::optional<QString> lastError_;
    ErrorKind lastErrorKind_ = ErrorKind::turn;
    std::optional<QString> creationError_;
    std::optional<AccessRequest> pendingAccess_;
    std::set<QUuid> shortenedContextSessions_;
    std::optional<QUuid> deviceRequiredSessionID_;
    std::map<QUuid, QString> toolNotices_;
    std::optional<AIReadGrant> grant_;
    std::optional<QUuid> automaticGrantID_;
    std::shared_ptr<TurnTask> task_;
    std::optional<QUuid> turnID_;
    std::optional<QString> activePrompt_;
    std::optional<AuthorizedContinuation> authorizedContinuation_;
    AIDataRedactor redactor_;
    std::map<QUuid, QString> errors_;
    std::map<QUuid, AIOperationPermission> permissions_;
    std::map<QUuid, AIOpsTaskKind> nextTaskKinds_;
    std::map<QUuid, AIOpsTaskAcceptancePolicy> nextTaskAcceptancePolicies_;
    std::map<QUuid, QUuid> readOnlyResumptions_;
    AIOpsActionTurns actionTurns_;
    std::vector<ActionFollowup> actionFollowups_;
    std::set<QUuid> receivedActions_;
    // Tasks whose stop waits for a running command: the task's session and
    // the wait that judges it at its end.
    struct StopAwaitingCommand {
        QUuid sessionID;
        quint64 wait = 0;
    };
    std::map<QUuid, StopAwaitingCommand> stopsAwaitingCommands_;
    quint64 stopWaits_ = 0;
};

} // namespace tw
