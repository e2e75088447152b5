// The rules of the data preview: what a snapshot and a page of the
// account's business objects must satisfy before they are believed, the
// guest index, and the comparison of one page with it.

#include "sync/preview/DesktopCloudDataCoordinator.h"

#include "cloud/vault/VaultErrors.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "sync/preview/AICloudMergePreview.h"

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
// record's canonical JSON, the same as when it was sealed.
QByteArray businessDigest(const DesktopCloudBusinessPayload& payload)
{
    return std::visit(
        [](const auto& record) {
            using T = std::decay_t<decltype(record)>;
            return AICloudImporter::comparisonDigest(VaultPayload(T(record)));
        },
        payload.record());
}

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
    std::vector<QByteArray> digests(list.size());
    std::vector<AICloudImporter::MergeRecord> incoming;
    incoming.reserve(list.size());
    for (std::size_t at = 0; at < list.size(); ++at) {
        const VaultPayload& payload = list[at];
        QByteArray* digest = &digests[at];
        incoming.push_back(AICloudImporter::MergeRecord{payload.kind(), payload.id(), [&payload, digest] {
                                                            *digest = AICloudImporter::comparisonDigest(payload);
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
    std::vector<AICloudImporter::MergeRecord> account;
    account.reserve(page.records.size());
    for (const DesktopCloudBusinessRecord& record : page.records) {
        if (!record.payload)
            continue;
        const DesktopCloudBusinessPayload& payload = *record.payload;
        account.push_back(
            AICloudImporter::MergeRecord{payload.kind(), payload.id(), [&payload] { return businessDigest(payload); }});
    }
    throwIfStopped(stop);

    // The guest records this page names, and nothing else of the guest data.
    std::vector<AICloudImporter::MergeRecord> matches;
    for (const AICloudImporter::MergeRecord& record : account) {
        const auto found = guests.byPath.constFind(AICloudImporter::recordPath(record.kind, record.id));
        if (found == guests.byPath.cend())
            continue;
        const VaultPayload& guest = (*guests.payloads)[found->position];
        const QByteArray digest = found->digest;
        matches.push_back(AICloudImporter::MergeRecord{guest.kind(), guest.id(), [digest] { return digest; }});
    }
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
