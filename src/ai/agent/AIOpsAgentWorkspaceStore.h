#pragma once

// The state behind the agent workspace: the list of earlier agent
// investigations and the read-only view of one of them (its conversation,
// its visible journal events, its tool evidence, the assets it saw, its
// outcome). Its data come from one folder that holds, per agent session,
// the investigation record "<id>.history.json" (AIOpsInvestigationRepository)
// and the session journal "<id>.jsonl" (HarnessSessionJournal); the store
// writes neither itself.
//
// Main thread only; every change is one signal, and assigning an equal
// value emits nothing. The disk work (listing, records, journals of up to
// 20 MiB) runs on a worker, one job at a time: two journals over the same
// folder never read or repair one file at once. The store also keeps the
// slots of a live agent session, which reset() tears down; nothing in the
// program opens one, so they keep their initial values.

// moc reads no further than the class: the record headers hold enumerators
// (`linux`) that its predefined macros would turn into numbers.
#ifndef Q_MOC_RUN
#include "ai/agent/AIOpsAgentMessage.h"
#include "ai/agent/HarnessJournalValues.h"
#include "ai/history/AIOpsInvestigationRecord.h"
#include "ai/history/AIOpsInvestigationRepository.h"
#endif
#include "foundation/Async.h"
#include "foundation/WeakFactory.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw {

class AIOpsAgentSessionCoordinator;
class AIOpsUnixReadToolService;
class HarnessSessionJournal;

class AIOpsAgentWorkspaceStore : public QObject {
    Q_OBJECT

public:
    // The retained-event limit of the journals the store opens.
    static constexpr int kRetainedEventLimit = 512;
    // A history title made from a prompt or a server name keeps this many
    // user-perceived characters.
    static constexpr qsizetype kTitleCharacters = 60;

    // `journalDirectory` none: the repository's default folder (the data
    // folder's "ai-agent-events-v1", or a fresh temporary folder when
    // TARNWICK_RC_BASELINE is "1"). Touches nothing on disk.
    // With a read service, the store becomes its receipt handler (replacing
    // any handler set before); the handler holds the store weakly and does
    // nothing once the store is gone. The service must call it on the main
    // thread.
    AIOpsAgentWorkspaceStore(bool runtimeAvailable, std::optional<QString> journalDirectory,
                             AIOpsUnixReadToolService* readService = nullptr, QObject* parent = nullptr);
    ~AIOpsAgentWorkspaceStore() override;

    const std::vector<AIOpsAgentMessage>& messages() const { return messages_; }
    const std::vector<HarnessVisibleEvent>& events() const { return events_; }
    const std::vector<AIOpsToolEvidence>& evidence() const { return evidence_; }
    const std::vector<AIOpsInvestigationSummary>& history() const { return history_; }
    const std::optional<QUuid>& selectedSessionID() const { return selectedSessionID_; }
    AIOpsInvestigationOutcome selectedOutcome() const { return selectedOutcome_; }
    const std::vector<AIOpsEvidenceAsset>& savedScope() const { return savedScope_; }
    bool isViewingHistory() const { return isViewingHistory_; }
    const std::optional<QString>& historyWarning() const { return historyWarning_; }
    bool contentTruncated() const { return contentTruncated_; }
    const std::optional<QUuid>& activeSessionID() const { return activeSessionID_; }
    bool isWorking() const { return isWorking_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    bool runtimeAvailable() const { return runtimeAvailable_; }
    const QString& journalDirectory() const { return journalDirectory_; }
    std::int64_t generation() const { return generation_; }

    // Lists up to 100 readable investigations, newest first, each with the
    // outcome of its journal. Never fails: problems become historyWarning,
    // and `history` keeps its old rows when the folder cannot be listed.
    QCoro::Task<> reloadHistory();

    // Shows one investigation read-only with its journal events, then
    // reloads the history. Nothing while the live session works or exists;
    // a failure becomes lastError and leaves the shown investigation; an
    // open overtaken by a later open or a reset changes nothing.
    QCoro::Task<> openRecord(QUuid sessionID);

    // Adds one host read of the live session to its record as evidence and
    // shows it. Without a live session of that id, or while a stored
    // investigation is shown, nothing happens. A failure sets lastError and
    // is thrown, so the read's result is kept from the model.
    void recordReadResult(const AIOpsHostReadReceipt& receipt);

    // Tears the live-session slots down (cancelling the event polling and
    // awaiting the coordinator's stop, then refreshing the live session's
    // events), marks a shown investigation read-only and reloads the
    // history. The shown investigation stays.
    QCoro::Task<> reset();

    // The live session's coordinator and event polling. The program opens no
    // live session, so nothing sets them outside tests; reset() tears them
    // down.
    const std::shared_ptr<AIOpsAgentSessionCoordinator>& coordinator() const { return coordinator_; }
    void setLiveSessionSlots(std::shared_ptr<AIOpsAgentSessionCoordinator> coordinator,
                             std::optional<std::stop_source> eventPoller);

Q_SIGNALS:
    void historyChanged();
    void historyWarningChanged();
    void selectionChanged();
    void shownChanged();
    void lastErrorChanged();

private:
    struct LoadedHistory;
    struct OpenedRecord;

    // The reload, reading the journals through `reading` when given (an
    // open hands over the journal it just read, so the shown session's file
    // is not parsed a second time).
    QCoro::Task<> reloadHistoryUsing(std::shared_ptr<HarnessSessionJournal> reading);
    void applyRecord(const QUuid& sessionID, const std::optional<AIOpsInvestigationRecord>& record);
    QCoro::Task<> refreshActiveSession();
    void setLastError(std::optional<QString> text);
    void setHistoryWarning(std::optional<QString> text);

    // Shown investigation.
    std::vector<AIOpsAgentMessage> messages_;
    std::vector<HarnessVisibleEvent> events_;
    std::vector<AIOpsToolEvidence> evidence_;
    std::vector<AIOpsInvestigationSummary> history_;
    std::optional<QUuid> selectedSessionID_;
    AIOpsInvestigationOutcome selectedOutcome_ = AIOpsInvestigationOutcome::notStarted;
    std::vector<AIOpsEvidenceAsset> savedScope_;
    bool isViewingHistory_ = false;
    std::optional<QString> historyWarning_;
    bool contentTruncated_ = false;
    // Live session slots.
    std::optional<QUuid> activeSessionID_;
    std::optional<QUuid> activeServerID_;
    bool isWorking_ = false;
    std::optional<QString> lastError_;
    bool runtimeAvailable_ = false;
    QString journalDirectory_;
    std::shared_ptr<AIOpsInvestigationRepository> repository_;
    std::shared_ptr<HarnessSessionJournal> journal_;
    std::shared_ptr<AIOpsAgentSessionCoordinator> coordinator_;
    std::optional<std::stop_source> eventPoller_;
    std::optional<QUuid> pendingPromptID_;
    AIOpsInvestigationRepository::AssetNames assetNames_;
    AIOpsInvestigationRepository::Redactor liveRedactor_;
    std::int64_t generation_ = 0;

    // One disk job at a time.
    SerialExecutor diskWork_;
    WeakFactory<AIOpsAgentWorkspaceStore> weak_{this};
};

} // namespace tw
