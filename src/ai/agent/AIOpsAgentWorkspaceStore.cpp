/*
 * Fills the list of investigations and the one being shown from records and journals on disk.
 * Blocking reads of the coroutines run as worker jobs that capture copies and return plain values;
 * the members are updated after the wait, once the weak reference shows that the store still
 * exists. Reloads and openings take turns through diskWork_, and generation_ tells an opening that
 * it was overtaken. Whoever loads events puts them in events_ before calling applyRecord, which
 * derives messages and outcome from them. A reset stops the live session, reads its last events,
 * drops the live state and reloads the list.
 */
#include "ai/agent/AIOpsAgentWorkspaceStore.h"

#include "ai/agent/AIOpsAgentSessionCoordinator.h"
#include "ai/agent/AIOpsUnixReadToolService.h"
#include "ai/agent/HarnessSessionJournal.h"
#include "foundation/AppLanguage.h"
#include "foundation/UnicodeText.h"
#include "foundation/Uuid.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

namespace tw {

namespace {

// The redactor that changes nothing, for journals opened to read and for the time without a live
// session.
QString identity(const QString& text)
{
    return text;
}

std::shared_ptr<HarnessSessionJournal> openReadingJournal(const QString& directory)
{
    return HarnessSessionJournal::create(directory, identity, AIOpsAgentWorkspaceStore::kRetainedEventLimit);
}

// The earliest date the date type holds: the update time of a row without
// a record, so such rows sort after every recorded investigation.
Date mostDistantPast()
{
    return Date::fromReferenceSeconds(std::numeric_limits<double>::lowest());
}

QString unreadableMessage(int count)
{
    return localized("%lld 份记录无法读取；原文件已保留。", {qint64(count)});
}

// Answers whether the value changed, so that callers emit a signal only for a real change.
template <class T>
bool assign(T& field, T value)
{
    if (field == value)
        return false;
    field = std::move(value);
    return true;
}

} // namespace

// What a worker found for one listed session.
struct AIOpsAgentWorkspaceStore::LoadedHistory {
    // A row without a record is a listed session for which the repository found no saved record;
    // it still has an outcome from its journal.
    struct Row {
        QUuid id;
        std::optional<AIOpsInvestigationRecord> record;
        AIOpsInvestigationOutcome outcome = AIOpsInvestigationOutcome::notStarted;
    };
    bool listed = false; // false: the folder could not be listed or the journal not made
    std::vector<Row> rows;
    int unreadable = 0;
    bool limited = false;
};

// The journal is set only when a record is opened, so that the reload that follows can use it
// again; a refresh of the active session leaves it null.
struct AIOpsAgentWorkspaceStore::OpenedRecord {
    std::optional<AIOpsInvestigationRecord> record;
    std::vector<HarnessVisibleEvent> events;
    std::shared_ptr<HarnessSessionJournal> journal;
};

AIOpsAgentWorkspaceStore::AIOpsAgentWorkspaceStore(bool runtimeAvailable, std::optional<QString> journalDirectory,
                                                   AIOpsUnixReadToolService* readService, QObject* parent)
    : QObject(parent),
      runtimeAvailable_(runtimeAvailable),
      journalDirectory_(journalDirectory ? *journalDirectory : AIOpsInvestigationRepository::defaultDirectory()),
      repository_(std::make_shared<AIOpsInvestigationRepository>(journalDirectory_)),
      liveRedactor_(identity)
{
    // The service may hold this handler longer than the store lives, so it goes through a weak
    // reference and drops receipts that come too late.
    if (readService) {
        readService->receiptHandler = [self = weak_.ref()](const AIOpsHostReadReceipt& receipt) {
            if (AIOpsAgentWorkspaceStore* store = self.get())
                store->recordReadResult(receipt);
        };
    }
}

void AIOpsAgentWorkspaceStore::setLiveSessionSlots(std::shared_ptr<AIOpsAgentSessionCoordinator> coordinator,
                                                   std::optional<std::stop_source> eventPoller)
{
    coordinator_ = std::move(coordinator);
    eventPoller_ = std::move(eventPoller);
}

AIOpsAgentWorkspaceStore::~AIOpsAgentWorkspaceStore()
{
    // Done before any member is destroyed, so the handler and suspended coroutines find no store
    // instead of a half-destroyed one.
    weak_.invalidate();
}

void AIOpsAgentWorkspaceStore::setLastError(std::optional<QString> text)
{
    if (assign(lastError_, std::move(text)))
        Q_EMIT lastErrorChanged();
}

void AIOpsAgentWorkspaceStore::setHistoryWarning(std::optional<QString> text)
{
    if (assign(historyWarning_, std::move(text)))
        Q_EMIT historyWarningChanged();
}

QCoro::Task<> AIOpsAgentWorkspaceStore::reloadHistory()
{
    return reloadHistoryUsing(nullptr);
}

QCoro::Task<> AIOpsAgentWorkspaceStore::reloadHistoryUsing(std::shared_ptr<HarnessSessionJournal> reading)
{
    const WeakRef<AIOpsAgentWorkspaceStore> self = weak_.ref();
    LoadedHistory loaded;
    {
        auto turn = co_await diskWork_.acquire();
        if (!self)
            co_return;
        // Read after the wait for the turn, together with journal_ below, so that the session id
        // and the live journal belong to the same moment.
        const std::optional<QUuid> active = activeSessionID_;
        auto job = [repository = repository_, directory = journalDirectory_, live = journal_, active,
                    reading = std::move(reading)]() mutable {
            LoadedHistory out;
            AIOpsInvestigationListing listing;
            try {
                listing = repository->summaries();
                // An empty folder needs no journal, and one handed in by openRecord is used as it
                // is.
                if (!listing.ids.empty() && !reading)
                    reading = openReadingJournal(directory);
            } catch (...) {
                // Returned with listed still false, which the caller reports as an unreadable
                // folder.
                return out;
            }
            out.listed = true;
            out.unreadable = listing.unreadableCount;
            out.limited = listing.isLimited;
            for (const QUuid& id : listing.ids) {
                // Each session fails by itself: with five ids of which one cannot be read, four
                // rows remain and the unreadable count rises by one. The row is added last, so a
                // failure leaves no half-filled row.
                try {
                    LoadedHistory::Row row{id, repository->load(id), AIOpsInvestigationOutcome::notStarted};
                    HarnessSessionJournal& journal = (live && active == id) ? *live : *reading;
                    row.outcome = investigationOutcome(journal.events(id));
                    out.rows.push_back(std::move(row));
                } catch (...) {
                    ++out.unreadable;
                }
            }
            return out;
        };
        loaded = co_await runOnWorker(std::move(job));
    }
    if (!self)
        co_return;

    // The rows of the previous load stay in place; only the warning changes.
    if (!loaded.listed) {
        setHistoryWarning(localized("无法读取本机 Agent 历史目录。"));
        co_return;
    }
    std::vector<AIOpsInvestigationSummary> rows;
    rows.reserve(loaded.rows.size());
    for (const LoadedHistory::Row& each : loaded.rows) {
        AIOpsInvestigationSummary row;
        row.id = each.id;
        row.outcome = each.outcome;
        if (const auto& record = each.record) {
            // A custom title is taken whole. Otherwise the first prompt, or the server name when
            // there are no prompts, is cut to kTitleCharacters.
            if (record->customTitle)
                row.title = *record->customTitle;
            else
                row.title = firstGraphemes(record->prompts.empty() ? record->serverName : record->prompts.front().text,
                                           kTitleCharacters);
            row.serverName = record->serverName;
            row.updatedAt = record->updatedAt;
            row.assetCount = static_cast<qsizetype>(record->assets.size());
        } else {
            row.title = localized("旧 Agent 调查记录");
            row.serverName = localized("旧记录未保存服务器范围");
            row.updatedAt = mostDistantPast();
            row.assetCount = 0;
        }
        rows.push_back(std::move(row));
    }
    if (assign(history_, std::move(rows)))
        Q_EMIT historyChanged();

    // Both warnings can apply and are then joined with a space; with neither, an earlier warning
    // is cleared.
    QStringList warnings;
    if (loaded.unreadable > 0)
        warnings.push_back(unreadableMessage(loaded.unreadable));
    if (loaded.limited)
        warnings.push_back(localized("仅显示最近可读取的 100 份调查记录。"));
    setHistoryWarning(warnings.isEmpty() ? std::nullopt : std::optional<QString>(warnings.join(u' ')));
}

QCoro::Task<> AIOpsAgentWorkspaceStore::openRecord(QUuid sessionID)
{
    if (isWorking_ || activeSessionID_)
        co_return;
    // Numbers this opening. If A takes 4 and B then takes 5, A's result finds 5 at its return and
    // is dropped; a reset raises the number too.
    const std::int64_t generation = ++generation_;
    const WeakRef<AIOpsAgentWorkspaceStore> self = weak_.ref();

    Settled<OpenedRecord> opened;
    {
        // Held only for the block around the worker job. It must be released before the reload at
        // the end, which acquires a turn of its own and would otherwise wait for this one.
        auto turn = co_await diskWork_.acquire();
        if (!self)
            co_return;
        auto job = [repository = repository_, directory = journalDirectory_, sessionID] {
            OpenedRecord out;
            repository->validateJournal(sessionID);
            out.record = repository->load(sessionID);
            const AIOpsInvestigationListing listing = repository->summaries();
            // No record alone is no failure: a listed session without one still opens from its
            // journal. Only a session that is also absent from the listing is missing.
            if (!out.record && std::find(listing.ids.begin(), listing.ids.end(), sessionID) == listing.ids.end())
                throw AIOpsInvestigationStorageError(AIOpsInvestigationStorageError::Case::missingRecord);
            out.journal = openReadingJournal(directory);
            out.events = out.journal->events(sessionID);
            return out;
        };
        // An exception from any step of the job arrives here as a failure, which becomes the error
        // text below.
        opened = co_await settled(runOnWorker(std::move(job)));
    }
    if (!self)
        co_return;
    if (opened.failure) {
        setLastError(localized("这份调查记录无法读取，其他历史记录仍可查看。"));
        co_return;
    }
    // A session may also have become active during the wait, and then the opened record must not
    // replace what is shown.
    if (generation != generation_ || activeSessionID_)
        co_return;

    bool selection = assign(selectedSessionID_, std::optional<QUuid>(sessionID));
    // The call stands left of the || so that it runs even when the selection has already changed;
    // the other way round the history flag could stay unset.
    selection = assign(isViewingHistory_, true) || selection;
    if (selection)
        Q_EMIT selectionChanged();
    // Set before applyRecord, which reads the events from this member.
    events_ = std::move(opened.value->events);
    setLastError(std::nullopt);
    try {
        applyRecord(sessionID, opened.value->record);
    } catch (...) {
        setLastError(localized("这份调查记录无法读取，其他历史记录仍可查看。"));
        co_return;
    }
    co_await reloadHistoryUsing(std::move(opened.value->journal));
}

void AIOpsAgentWorkspaceStore::applyRecord(const QUuid& sessionID, const std::optional<AIOpsInvestigationRecord>& record)
{
    std::vector<AIOpsToolEvidence> evidence = record ? record->evidence : std::vector<AIOpsToolEvidence>{};
    std::vector<AIOpsEvidenceAsset> scope = record ? record->assets : std::vector<AIOpsEvidenceAsset>{};
    bool truncated = false;
    // Without a flag in the record, the first event decides: a list starting at cursor 41 counts
    // as cut off at the front, one starting at cursor 1 as whole.
    if (record && (record->evidenceTruncated || record->promptsTruncated))
        truncated = true;
    else
        truncated = !events_.empty() && events_.front().cursor >= 2;

    // The prompts in stored order, each followed by the replies of its
    // turn; replies of turns no prompt names come last.
    std::vector<AIOpsAgentMessage> messages;
    // Example: prompts P1 with turn A and P2 without a turn, and replies in turns A and B, give
    // P1, the replies of A, P2, then the replies of B.
    std::unordered_set<QUuid> promptedTurns;
    if (record) {
        for (const AIOpsHistoryPrompt& prompt : record->prompts) {
            messages.push_back(AIOpsAgentMessage{uuidText(prompt.id), prompt.turnID, AIOpsAgentMessage::Role::user,
                                                 prompt.text});
            if (!prompt.turnID)
                continue;
            promptedTurns.insert(*prompt.turnID);
            std::vector<HarnessVisibleEvent> ofTurn;
            std::copy_if(events_.begin(), events_.end(), std::back_inserter(ofTurn),
                         [&](const HarnessVisibleEvent& event) { return event.turnID == *prompt.turnID; });
            for (AIOpsAgentMessage& reply : assistantMessages(ofTurn, sessionID))
                messages.push_back(std::move(reply));
        }
    }
    std::vector<HarnessVisibleEvent> unprompted;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(unprompted),
                 [&](const HarnessVisibleEvent& event) { return !promptedTurns.contains(event.turnID); });
    for (AIOpsAgentMessage& reply : assistantMessages(unprompted, sessionID))
        messages.push_back(std::move(reply));

    // The members change only after everything has been built, and the signal comes last, so its
    // listeners see evidence, outcome and messages that belong together.
    evidence_ = std::move(evidence);
    savedScope_ = std::move(scope);
    contentTruncated_ = truncated;
    selectedOutcome_ = investigationOutcome(events_);
    messages_ = std::move(messages);
    Q_EMIT shownChanged();
}

void AIOpsAgentWorkspaceStore::recordReadResult(const AIOpsHostReadReceipt& receipt)
{
    // Receipts of another session are ignored, as are those that arrive while history is being
    // viewed; neither is stored here.
    if (!activeSessionID_ || *activeSessionID_ != receipt.sessionID)
        return;
    if (isViewingHistory_)
        return;
    try {
        // Stored first and then loaded again, so the evidence shown is what the repository holds.
        // The events are not read anew here.
        repository_->recordEvidence(receipt, assetNames_, liveRedactor_);
        applyRecord(receipt.sessionID, repository_->load(receipt.sessionID));
    } catch (...) {
        setLastError(localized("无法保存工具证据，本次工具结果不会交给模型。"));
        // Passed on through the receipt handler, so its caller learns that the evidence was not
        // stored.
        throw;
    }
}

QCoro::Task<> AIOpsAgentWorkspaceStore::refreshActiveSession()
{
    if (!activeSessionID_ || !journal_)
        co_return;
    const QUuid sessionID = *activeSessionID_;
    const WeakRef<AIOpsAgentWorkspaceStore> self = weak_.ref();
    auto job = [journal = journal_, repository = repository_, sessionID] {
        OpenedRecord out;
        out.events = journal->events(sessionID);
        out.record = repository->load(sessionID);
        return out;
    };
    Settled<OpenedRecord> read = co_await settled(runOnWorker(std::move(job)));
    if (!self)
        co_return;
    if (read.failure) {
        setLastError(localized("无法读取本机 Agent 会话记录。"));
        co_return;
    }
    // The active session may have changed or ended during the read, and its events must not appear
    // under another one.
    if (activeSessionID_ != sessionID)
        co_return;
    events_ = std::move(read.value->events);
    applyRecord(sessionID, read.value->record);
}

QCoro::Task<> AIOpsAgentWorkspaceStore::reset()
{
    // Makes an opening still in flight drop its result.
    ++generation_;
    const WeakRef<AIOpsAgentWorkspaceStore> self = weak_.ref();
    if (eventPoller_) {
        eventPoller_->request_stop();
        eventPoller_.reset();
    }
    // The local reference keeps the coordinator alive through the wait, even if the member is
    // replaced meanwhile.
    if (std::shared_ptr<AIOpsAgentSessionCoordinator> coordinator = coordinator_) {
        co_await coordinator->stop();
        if (!self)
            co_return;
    }
    // Comes after the stop, which closes the journal's open turns, so those closing events are
    // read too. It needs the active id and the journal, so it must run before they are cleared
    // below.
    co_await refreshActiveSession();
    if (!self)
        co_return;
    coordinator_.reset();
    journal_.reset();
    pendingPromptID_.reset();
    activeSessionID_.reset();
    activeServerID_.reset();
    assetNames_.clear();
    liveRedactor_ = identity;
    // The investigation that was shown stays selected, now as history.
    if (selectedSessionID_ && assign(isViewingHistory_, true))
        Q_EMIT selectionChanged();
    // With no active session left, every row is read through a reading journal.
    co_await reloadHistory();
}

} // namespace tw
