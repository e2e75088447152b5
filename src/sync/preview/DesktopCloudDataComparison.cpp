// The rules of the data preview: what a snapshot and a page of the
// account's business objects must satisfy before they are believed, the
// guest index, and the comparison of one page with it.

#include "sync/preview/DesktopCloudDataCoordinator.h"

#include "cloud/vault/VaultErrors.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/Sha256Hash.h"
#include "foundation/Uuid.h"
#include "sync/preview/AICloudMergePreview.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tw {

namespace {

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw CancellationError();
}

QString pathAsStored(const CloudReplicaEntry& entry)
{
    const std::string_view name = rawValue(entry.kind);
    return QString::fromLatin1(name.data(), qsizetype(name.size())) + QLatin1Char('/') + entry.id;
}

// The digest of an account record as the merge preview makes it: the
// record's canonical JSON, the same as when it was sealed. A business
// payload is only ever made of a record that was judged in full (by the
// strict decoder when it was opened, or by the canonical writer when it was
// made) and its record cannot change since, so its JSON is written without
// reading it back, and without copying the record; the size is judged as
// the merge preview judges it.
QByteArray businessDigest(const DesktopCloudBusinessPayload& payload)
{
    const QByteArray json =
        std::visit([](const auto& record) { return encodedVaultRecord(record); }, payload.record());
    if (static_cast<std::uint64_t>(json.size()) > maximumPlaintextBytes(payload.kind()))
        throw VaultError::oversized();
    return Sha256Hash::hash(json);
}

// The threads that compute one side's digests, the caller's among them.
int digestThreads()
{
    return std::clamp(QThread::idealThreadCount(), 1, 8);
}

// The threads besides the caller's that compute digests. Their own pool,
// so that a comparison never waits behind unrelated work queued on the
// workers (the caller computes what no helper has taken).
QThreadPool* digestPool()
{
    static QThreadPool* pool = makeProcessPool(std::max(1, digestThreads() - 1));
    return pool;
}

// The records' digests, computed on several threads at once the first time
// one is asked for: the merge preview asks for them one after the other,
// in its own order and only once its cheap checks have passed. Each slot
// keeps its digest or the failure computing it gave, so the merge preview
// meets the same digest or failure as if it had computed it there; a slot
// after one that failed is not computed (the merge preview ends at the
// first failure in its order) and is computed when asked all the same.
// Not thread-safe itself: one merge preview asks for the digests.
class DigestsAhead {
public:
    // `compute(at)` gives the digest of slot `at`; `stop` ends the
    // computing ahead (the slots not yet computed fail with
    // CancellationError).
    DigestsAhead(std::size_t count, std::function<QByteArray(std::size_t)> compute, std::stop_token stop)
        : compute_(std::move(compute)), stop_(std::move(stop)), slots_(count), wanted_(count, false)
    {
    }

    // The slots computed ahead (none unless said).
    void want(std::vector<bool> wanted) { wanted_ = std::move(wanted); }

    QByteArray digest(std::size_t at)
    {
        if (!computed_) {
            computed_ = true;
            computeAll();
        }
        Slot& slot = slots_[at];
        if (slot.failure)
            std::rethrow_exception(slot.failure);
        if (slot.digest.isEmpty())
            slot.digest = compute_(at);
        return slot.digest;
    }

private:
    struct Slot {
        QByteArray digest;
        std::exception_ptr failure;
    };

    void computeAll()
    {
        std::vector<std::size_t> order;
        order.reserve(slots_.size());
        for (std::size_t at = 0; at < slots_.size(); ++at) {
            if (wanted_[at])
                order.push_back(at);
        }
        if (order.empty())
            return;

        // What the threads share. A helper that starts after every slot was
        // taken finds nothing to take and touches nothing else.
        struct Shared {
            std::atomic<std::size_t> next{0};
            std::atomic<std::size_t> failedAt{std::numeric_limits<std::size_t>::max()};
            std::mutex mutex;
            std::condition_variable finished;
            std::size_t done = 0;
            std::size_t total = 0;
            std::function<void(std::size_t)> work;
        };
        auto shared = std::make_shared<Shared>();
        shared->total = order.size();
        shared->work = [this, &order, shared = shared.get()](std::size_t taken) {
            const std::size_t at = order[taken];
            if (at > shared->failedAt.load(std::memory_order_acquire))
                return;
            Slot& slot = slots_[at];
            try {
                if (stop_.stop_requested())
                    throw CancellationError();
                slot.digest = compute_(at);
            } catch (...) {
                slot.failure = std::current_exception();
                std::size_t seen = shared->failedAt.load(std::memory_order_acquire);
                while (at < seen && !shared->failedAt.compare_exchange_weak(seen, at, std::memory_order_acq_rel)) {
                }
            }
        };
        auto run = [shared] {
            for (;;) {
                const std::size_t taken = shared->next.fetch_add(1, std::memory_order_acq_rel);
                if (taken >= shared->total)
                    return;
                shared->work(taken);
                const std::lock_guard<std::mutex> lock(shared->mutex);
                if (++shared->done == shared->total)
                    shared->finished.notify_one();
            }
        };
        const int helpers = std::min<int>(digestThreads() - 1, int(order.size()) - 1);
        for (int n = 0; n < helpers; ++n)
            digestPool()->start(run);
        run();
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->finished.wait(lock, [&] { return shared->done == shared->total; });
    }

    std::function<QByteArray(std::size_t)> compute_;
    std::stop_token stop_;
    std::vector<Slot> slots_;
    std::vector<bool> wanted_;
    bool computed_ = false;
};

} // namespace

const char* DesktopCloudPreviewError::what() const noexcept
{
    switch (case_) {
    case Case::changed: return "changed";
    case Case::invalid: return "invalid";
    case Case::oversized: return "oversized";
    }
    return "DesktopCloudPreviewError";
}

void DesktopCloudDataCoordinator::validateSnapshot(const DesktopCloudBusinessSnapshot& snapshot, std::int64_t budget)
{
    if (budget < 1 || budget > maximumTotalBytes)
        throw DesktopCloudPreviewError::oversized();
    if (snapshot.maximumTotalBytes != budget)
        throw DesktopCloudPreviewError::oversized();
    if (snapshot.metadataBytes < 2 || snapshot.metadataBytes > maximumMetadataBytes)
        throw DesktopCloudPreviewError::oversized();
    if (snapshot.entries.size() > maximumEntries)
        throw DesktopCloudPreviewError::oversized();
    std::size_t conversations = 0;
    for (const CloudReplicaEntry& entry : snapshot.entries)
        conversations += entry.kind == VaultObjectKind::conversation ? 1 : 0;
    if (conversations > maximumConversations)
        throw DesktopCloudPreviewError::oversized();

    QString previous;
    for (const CloudReplicaEntry& entry : snapshot.entries) {
        if (entry.kind == VaultObjectKind::credential)
            throw DesktopCloudPreviewError::invalid();
        if (!isUuidText(entry.id))
            throw DesktopCloudPreviewError::invalid();
        // Sorted by kind name, then identifier as stored, without repeats.
        // The identifiers are ASCII by now, so the comparison of UTF-16
        // units is the comparison of code points.
        QString path = pathAsStored(entry);
        if (!previous.isNull() && !(QStringView(previous) < QStringView(path)))
            throw DesktopCloudPreviewError::invalid();
        previous = std::move(path);
    }
}

void DesktopCloudDataCoordinator::validatePage(const DesktopCloudBusinessPage& page,
                                               const DesktopCloudBusinessSnapshot& snapshot,
                                               std::int64_t expectedStart, std::int64_t previousCumulativeBytes)
{
    const auto entries = std::int64_t(snapshot.entries.size());
    const auto records = std::int64_t(page.records.size());
    // Form.
    if (page.snapshotID != snapshot.id || page.startIndex != expectedStart || records > pageRecords
        || page.endIndex < expectedStart || page.endIndex > entries || page.endIndex - page.startIndex != records
        || (records == 0 && expectedStart != entries) || page.hasMore != (page.endIndex < entries)
        || page.encodedBytes > retryPageBytes || page.cumulativeBytes < previousCumulativeBytes
        || page.cumulativeBytes > snapshot.maximumTotalBytes
        || page.cumulativeBytes - previousCumulativeBytes != page.encodedBytes)
        throw DesktopCloudPreviewError::invalid();

    // Content, against the snapshot's entry at the same place.
    for (std::int64_t at = 0; at < records; ++at) {
        const DesktopCloudBusinessRecord& record = page.records[std::size_t(at)];
        const CloudReplicaEntry& entry = snapshot.entries[std::size_t(page.startIndex + at)];
        if (record.entry != entry)
            throw DesktopCloudPreviewError::changed();
        if (!record.payload) {
            if (!entry.hasLocalEdit && !entry.isDeleted)
                throw DesktopCloudPreviewError::changed();
            continue;
        }
        if (record.payload->kind() != entry.kind)
            throw DesktopCloudPreviewError::changed();
        if (record.payload->id().toLower() != entry.id.toLower())
            throw DesktopCloudPreviewError::changed();
    }
}

DesktopCloudDataCoordinator::GuestIndex
DesktopCloudDataCoordinator::guestIndex(std::shared_ptr<const std::vector<VaultPayload>> payloads, std::stop_token stop)
{
    const std::vector<VaultPayload>& list = *payloads;
    for (const VaultPayload& payload : list) {
        if (payload.kind() == VaultObjectKind::credential)
            throw DesktopCloudPreviewError::invalid();
    }

    // The merge preview against nothing: it refuses what could never move
    // (identifiers, duplicates, more than 1,000 conversations, sizes) and
    // encodes every record once; the digests are kept for the pages.
    // The digests are computed on several threads at once when the merge
    // preview first asks for one.
    std::vector<QByteArray> digests(list.size());
    DigestsAhead ahead(
        list.size(), [&list](std::size_t at) { return AICloudImporter::comparisonDigest(list[at]); }, stop);
    ahead.want(std::vector<bool>(list.size(), true));
    std::vector<AICloudImporter::MergeRecord> incoming;
    incoming.reserve(list.size());
    for (std::size_t at = 0; at < list.size(); ++at) {
        const VaultPayload& payload = list[at];
        QByteArray* digest = &digests[at];
        incoming.push_back(AICloudImporter::MergeRecord{payload.kind(), payload.id(), [&ahead, at, digest] {
                                                            *digest = ahead.digest(at);
                                                            return *digest;
                                                        }});
    }
    const auto checkStop = [&stop] { throwIfStopped(stop); };
    AICloudImporter::mergePreview(std::span<const AICloudImporter::MergeRecord>(incoming), {}, checkStop);
    throwIfStopped(stop);

    GuestIndex index;
    index.byPath.reserve(list.size());
    for (std::size_t at = 0; at < list.size(); ++at)
        index.byPath.insert(AICloudImporter::recordPath(list[at]), GuestIndex::Entry{at, std::move(digests[at])});
    index.payloads = std::move(payloads);
    return index;
}

DesktopCloudDataCoordinator::Delta DesktopCloudDataCoordinator::pageDelta(const DesktopCloudBusinessPage& page,
                                                                           const GuestIndex& guests,
                                                                           std::stop_token stop)
{
    // The account side: the records that carry a payload, in page order.
    std::vector<const DesktopCloudBusinessPayload*> payloads;
    payloads.reserve(page.records.size());
    for (const DesktopCloudBusinessRecord& record : page.records) {
        if (record.payload)
            payloads.push_back(&*record.payload);
    }
    // Only the account records a guest record names are ever encoded; they
    // are computed on several threads at once when the merge preview first
    // asks for one.
    std::vector<bool> named(payloads.size(), false);
    DigestsAhead ahead(
        payloads.size(), [&payloads](std::size_t at) { return businessDigest(*payloads[at]); }, stop);
    std::vector<AICloudImporter::MergeRecord> account;
    account.reserve(payloads.size());
    for (std::size_t at = 0; at < payloads.size(); ++at) {
        const DesktopCloudBusinessPayload& payload = *payloads[at];
        account.push_back(
            AICloudImporter::MergeRecord{payload.kind(), payload.id(), [&ahead, at] { return ahead.digest(at); }});
    }
    throwIfStopped(stop);

    // The guest records this page names, and nothing else of the guest data.
    std::vector<AICloudImporter::MergeRecord> matches;
    for (std::size_t at = 0; at < account.size(); ++at) {
        const AICloudImporter::MergeRecord& record = account[at];
        const auto found = guests.byPath.constFind(AICloudImporter::recordPath(record.kind, record.id));
        if (found == guests.byPath.cend())
            continue;
        named[at] = true;
        const VaultPayload& guest = (*guests.payloads)[found->position];
        const QByteArray digest = found->digest;
        matches.push_back(AICloudImporter::MergeRecord{guest.kind(), guest.id(), [digest] { return digest; }});
    }
    ahead.want(std::move(named));
    const auto checkStop = [&stop] { throwIfStopped(stop); };
    const AICloudMergePreview preview = AICloudImporter::mergePreview(
        std::span<const AICloudImporter::MergeRecord>(matches), std::span<const AICloudImporter::MergeRecord>(account),
        checkStop);
    throwIfStopped(stop);

    Delta delta;
    for (const AICloudImporter::MergeRecord& record : account) {
        ++delta.counts[record.kind];
        if (record.kind == VaultObjectKind::conversation)
            delta.conversations.insert(record.id.toLower());
    }
    delta.identical = preview.count(AICloudMergeDisposition::identical);
    delta.conflicts = preview.count(AICloudMergeDisposition::conflict);
    return delta;
}

std::map<VaultObjectKind, int> DesktopCloudDataCoordinator::countsByKind(const std::vector<VaultPayload>& payloads)
{
    std::map<VaultObjectKind, int> counts;
    for (const VaultPayload& payload : payloads)
        ++counts[payload.kind()];
    return counts;
}

DesktopCloudPreviewSummary DesktopCloudDataCoordinator::catalogueSummary(const DesktopCloudBusinessSnapshot& snapshot)
{
    DesktopCloudPreviewSummary summary;
    for (const CloudReplicaEntry& entry : snapshot.entries)
        ++summary.accountCounts[entry.kind];
    return summary;
}

} // namespace tw
