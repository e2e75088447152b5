#include "sync/preview/DesktopCloudDataCoordinator.h"

#include "cloud/CloudError.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Completion.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "sync/guest/DesktopCloudGuestSnapshot.h"

#include <set>
#include <utility>

namespace tw {

namespace {

constexpr const char* kBudgetNotice =
    TW_TEXT("内容超过本次读取预算，差异尚未比较完整。下方仅显示目录记录，本机资料未改变。");
constexpr const char* kUnavailableNotice = TW_TEXT("官方加密同步尚未开放，本机资料未上传。");
constexpr const char* kLockedNotice = TW_TEXT("保险库尚未解锁，请先在“管理加密资料”中解锁，再预览。");
constexpr const char* kRulesNotice = TW_TEXT("资料发生变化、无效或超过预览范围，请刷新后重试。本机资料未改变。");
constexpr const char* kGeneralNotice =
    TW_TEXT("暂时无法预览加密资料。请确认账号与保险库状态后重试，本机资料未改变。");

bool isBudgetFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopCloudBusinessReadError& error) {
        return error.value() == DesktopCloudBusinessReadError::Case::objectExceedsPageBudget
            || error.value() == DesktopCloudBusinessReadError::Case::snapshotBudgetExceeded;
    } catch (...) {
    }
    return false;
}

bool isUnavailableFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopCloudFeatureUnavailable&) {
        return true;
    } catch (const DesktopCloudBusinessReadError& error) {
        return error.value() == DesktopCloudBusinessReadError::Case::unavailable;
    } catch (...) {
    }
    return false;
}

// Waits for a page request still in flight whose answer is of no use any
// more.
QCoro::Task<void> abandon(std::optional<QCoro::Task<Settled<DesktopCloudBusinessPage>>>& request)
{
    if (!request)
        co_return;
    QCoro::Task<Settled<DesktopCloudBusinessPage>> asked = std::move(*request);
    request.reset();
    co_await std::move(asked);
}

bool isPageBudgetFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopCloudBusinessReadError& error) {
        return error.value() == DesktopCloudBusinessReadError::Case::objectExceedsPageBudget;
    } catch (...) {
    }
    return false;
}

} // namespace

struct DesktopCloudDataCoordinator::Work {
    std::stop_source stop;
    std::shared_ptr<Completion<void>> done = Completion<void>::make();
};

DesktopCloudDataCoordinator::DesktopCloudDataCoordinator(Prepare prepare, Guest guest, IsCurrent isCurrent,
                                                         QObject* parent)
    : QObject(parent),
      prepare_(std::move(prepare)),
      guest_(std::move(guest)),
      isCurrent_(std::move(isCurrent)),
      generation_(makeUuid())
{
}

DesktopCloudDataCoordinator::~DesktopCloudDataCoordinator()
{
    weak_.invalidate();
    if (work_)
        work_->stop.request_stop();
}

QString DesktopCloudDataCoordinator::noticeFor(const std::exception_ptr& failure)
{
    if (isBudgetFailure(failure))
        return localized(kBudgetNotice);
    if (isUnavailableFailure(failure))
        return localized(kUnavailableNotice);
    try {
        std::rethrow_exception(failure);
    } catch (const VaultKeyError& error) {
        if (error.value() == VaultKeyError::Case::locked)
            return localized(kLockedNotice);
    } catch (const DesktopCloudPreviewError&) {
        return localized(kRulesNotice);
    } catch (...) {
    }
    return localized(kGeneralNotice);
}

// --- operations ----------------------------------------------------------

void DesktopCloudDataCoordinator::reset()
{
    generation_ = makeUuid();
    if (std::shared_ptr<Work> work = std::exchange(work_, nullptr))
        work->stop.request_stop();
    if (std::shared_ptr<DesktopCloudDataSessionServing> session = std::exchange(access_, nullptr))
        session->deactivate();
    setSummary(std::nullopt);
    setBusy(false);
    setNotice(std::nullopt);
    setUnavailable(false);
}

QCoro::Task<void> DesktopCloudDataCoordinator::refresh(bool comparingContent, std::stop_token stop)
{
    if (busy_ || !isCurrent_ || !isCurrent_() || stop.stop_requested())
        co_return;
    const QUuid generation = generation_;
    setSummary(std::nullopt);
    setNotice(std::nullopt);
    setUnavailable(false);
    setBusy(true);

    auto work = std::make_shared<Work>();
    work_ = work;
    const std::shared_ptr<Completion<void>> done = work->done;
    // The caller's cancellation while it waits cancels the run; the run's
    // own failure path then settles the state.
    std::stop_callback forward(stop, [work] { work->stop.request_stop(); });
    QCoro::Task<void> performing = perform(generation, comparingContent, work);
    Q_UNUSED(performing); // runs on its own; its end is `done`
    Completion<void>::Awaiter waiting{done};
    co_await waiting;
}

void DesktopCloudDataCoordinator::check(QUuid generation, const Work& work,
                                        const DesktopCloudDataSessionServing& session) const
{
    if (work.stop.stop_requested())
        throw CancellationError();
    if (generation != generation_ || !isCurrent_ || !isCurrent_() || !session.isActive())
        throw CloudError::sessionChanged();
}

QCoro::Task<void> DesktopCloudDataCoordinator::perform(QUuid generation, bool comparingContent,
                                                       std::shared_ptr<Work> work)
{
    const WeakRef<DesktopCloudDataCoordinator> self = weak_.ref();
    // Whatever happens below, the waiter in refresh() is let go at the end.
    struct Done {
        std::shared_ptr<Completion<void>> done;
        ~Done() { done->finish(); }
    } finished{work->done};
    const std::stop_token stop = work->stop.get_token();
    // After every wait: the owner first, then the run's own checks.
    const auto checked = [&self, generation, &work](const DesktopCloudDataSessionServing& session) {
        self.throwIfGone().check(generation, *work, session);
    };

    // A data session prepare() handed out and the run has not adopted.
    std::shared_ptr<DesktopCloudDataSessionServing> fresh;
    // Formed once the snapshot passed its checks: what a budget failure
    // still shows.
    std::optional<DesktopCloudPreviewSummary> catalogue;
    std::exception_ptr failure;
    try {
        // 1-2. The data session: the one held while it is active, else a
        // new one.
        std::shared_ptr<DesktopCloudDataSessionServing> session = access_;
        if (session && session->isActive()) {
            checked(*session);
        } else {
            const Prepare prepare = prepare_;
            QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> preparing = prepare();
            fresh = co_await std::move(preparing);
            if (!fresh)
                throw CloudError::sessionChanged();
            checked(*fresh);
            self->access_ = fresh;
            session = std::exchange(fresh, nullptr);
        }

        // 3-4. The account's catalogue.
        QCoro::Task<DesktopCloudBusinessSnapshot> opening = session->openBusinessSnapshot(maximumTotalBytes, stop);
        const DesktopCloudBusinessSnapshot snapshot = co_await std::move(opening);
        checked(*session);
        validateSnapshot(snapshot, maximumTotalBytes);
        catalogue = catalogueSummary(snapshot);
        if (!comparingContent) {
            self->setSummary(catalogue);
            self->finish(generation);
            co_return;
        }

        // 5. The guest data, indexed on a worker.
        const Guest guest = self->guest_;
        if (!guest)
            throw CloudError::sessionChanged();
        QCoro::Task<DesktopCloudGuestSnapshot> reading = guest(stop);
        DesktopCloudGuestSnapshot guestData = co_await std::move(reading);
        checked(*session);
        const std::map<VaultObjectKind, int> guestCounts = countsByKind(guestData.payloads);
        const int issueCount = int(guestData.issues.size());
        const int excludedEvidenceCount = int(guestData.excludedEvidenceCount);
        auto payloads = std::make_shared<const std::vector<VaultPayload>>(std::move(guestData.payloads));
        auto indexing = [payloads, stop] { return guestIndex(payloads, stop); };
        QCoro::Task<GuestIndex> indexed = runOnWorker(std::move(indexing));

        // The pages are asked for one ahead: the first while the guest data
        // are indexed, each next one while the current one is compared on
        // the workers. An answer is taken only once everything before it
        // has passed (the index, the comparison and the folding of the
        // page before), so every failure ends the run where one step after
        // the other would end it. A request in flight is always awaited
        // before the run ends: it works on the data session.
        std::optional<QCoro::Task<Settled<DesktopCloudBusinessPage>>> nextPage;
        const auto askForPage = [&session, &snapshot, stop](std::int64_t bytes) {
            QCoro::Task<DesktopCloudBusinessPage> paging = session->businessPage(snapshot.id, pageRecords, bytes, stop);
            return settled(std::move(paging));
        };
        nextPage.emplace(askForPage(pageBytes));

        Settled<GuestIndex> built = co_await settled(std::move(indexed));
        std::exception_ptr unindexed = built.failure;
        if (!unindexed) {
            try {
                checked(*session);
            } catch (...) {
                unindexed = std::current_exception();
            }
        }
        if (unindexed) {
            QCoro::Task<void> abandoning = abandon(nextPage);
            co_await std::move(abandoning);
            std::rethrow_exception(unindexed);
        }
        auto guests = std::make_shared<const GuestIndex>(std::move(*built.value));

        // 6-9. The account's objects page by page, each compared on a
        // worker with the guest records it names.
        std::set<QString> conversations;
        for (const GuestIndex::Entry& entry : guests->byPath) {
            const VaultPayload& payload = (*guests->payloads)[entry.position];
            if (payload.kind() == VaultObjectKind::conversation)
                conversations.insert(payload.id().toLower());
        }
        std::map<VaultObjectKind, int> accountCounts;
        int identical = 0;
        int conflicts = 0;
        std::int64_t expectedStart = 0;
        std::int64_t previousCumulativeBytes = 0;
        for (;;) {
            std::optional<DesktopCloudBusinessPage> read;
            {
                QCoro::Task<Settled<DesktopCloudBusinessPage>> asked = std::move(*nextPage);
                nextPage.reset();
                Settled<DesktopCloudBusinessPage> first = co_await std::move(asked);
                if (first.failure && !isPageBudgetFailure(first.failure))
                    std::rethrow_exception(first.failure);
                if (!first.failure) {
                    read = std::move(first.value);
                } else {
                    // A first object larger than a page: once more with the
                    // largest page; no third request.
                    checked(*session);
                    QCoro::Task<DesktopCloudBusinessPage> retrying =
                        session->businessPage(snapshot.id, pageRecords, retryPageBytes, stop);
                    read = co_await std::move(retrying);
                }
            }
            checked(*session);
            validatePage(*read, snapshot, expectedStart, previousCumulativeBytes);
            auto page = std::make_shared<const DesktopCloudBusinessPage>(std::move(*read));
            auto comparing = [page, guests, stop] { return pageDelta(*page, *guests, stop); };
            QCoro::Task<Delta> compared = runOnWorker(std::move(comparing));
            if (page->hasMore)
                nextPage.emplace(askForPage(pageBytes));
            Settled<Delta> delta = co_await settled(std::move(compared));

            std::exception_ptr failed = delta.failure;
            if (!failed) {
                try {
                    checked(*session);
                    conversations.insert(delta.value->conversations.begin(), delta.value->conversations.end());
                    if (conversations.size() > maximumConversations)
                        throw DesktopCloudPreviewError::oversized();
                } catch (...) {
                    failed = std::current_exception();
                }
            }
            if (failed) {
                QCoro::Task<void> abandoning = abandon(nextPage);
                co_await std::move(abandoning);
                std::rethrow_exception(failed);
            }
            identical += delta.value->identical;
            conflicts += delta.value->conflicts;
            for (const auto& [kind, count] : delta.value->counts)
                accountCounts[kind] += count;
            if (!page->hasMore)
                break;
            expectedStart = page->endIndex;
            previousCumulativeBytes = page->cumulativeBytes;
        }
        checked(*session);
        const int guestTotal = int(guests->size());
        // The guest data and their index are freed on a worker: megabytes
        // of text in many small blocks would hold the UI thread up.
        auto release = [index = std::move(guests), records = std::move(payloads)]() mutable {
            index.reset();
            records.reset();
        };
        workerPool()->start(std::move(release));

        DesktopCloudPreviewSummary summary;
        summary.guestCounts = guestCounts;
        summary.accountCounts = std::move(accountCounts);
        summary.newCount = guestTotal - identical - conflicts;
        summary.identicalCount = identical;
        summary.conflictCount = conflicts;
        summary.contentCompared = true;
        summary.issueCount = issueCount;
        summary.excludedEvidenceCount = excludedEvidenceCount;
        self->setSummary(std::move(summary));
        self->finish(generation);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    // The failure path. A data session handed out but not adopted never
    // stays active, stale run or not.
    if (fresh && (!self || fresh != self->access_))
        fresh->deactivate();
    if (!self)
        co_return;
    self->fail(generation, failure, std::move(catalogue));
    self->finish(generation);
}

void DesktopCloudDataCoordinator::fail(QUuid generation, const std::exception_ptr& failure,
                                       std::optional<DesktopCloudPreviewSummary> catalogue)
{
    // A stale run: reset() has cleared everything already.
    if (generation != generation_)
        return;
    // A failed run does not keep its data session, except one that only
    // refused because a sync pass was using it: deactivating it would stop
    // that pass for nothing.
    if (!VaultKeyError::isOperationInProgress(failure)) {
        if (std::shared_ptr<DesktopCloudDataSessionServing> session = std::exchange(access_, nullptr))
            session->deactivate();
    }
    setSummary(std::nullopt);
    if (isCancellation(failure) || !isCurrent_ || !isCurrent_())
        return;
    if (isBudgetFailure(failure)) {
        if (catalogue)
            setSummary(std::move(catalogue));
        setNotice(noticeFor(failure));
        return;
    }
    setUnavailable(isUnavailableFailure(failure));
    setNotice(noticeFor(failure));
}

void DesktopCloudDataCoordinator::finish(QUuid generation)
{
    if (generation != generation_)
        return;
    setBusy(false);
    work_.reset();
}

// --- state ---------------------------------------------------------------

void DesktopCloudDataCoordinator::setSummary(std::optional<DesktopCloudPreviewSummary> summary)
{
    summary_ = std::move(summary);
    Q_EMIT changed();
}

void DesktopCloudDataCoordinator::setBusy(bool value)
{
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT changed();
}

void DesktopCloudDataCoordinator::setUnavailable(bool value)
{
    if (unavailable_ == value)
        return;
    unavailable_ = value;
    Q_EMIT changed();
}

void DesktopCloudDataCoordinator::setNotice(std::optional<QString> notice)
{
    if (notice_ == notice)
        return;
    notice_ = std::move(notice);
    Q_EMIT changed();
}

} // namespace tw
