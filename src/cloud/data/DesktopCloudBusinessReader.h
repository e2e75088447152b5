#pragma once

// The business reader: the synced business objects of one account replica
// (conversations, connections, model profiles, task receipts, preferences;
// never credentials) read as one consistent snapshot, page by page, each
// object opened from its sealed form within byte budgets the caller picks.
//
// A read is three steps: makeSnapshot() fixes the list of objects and a
// total byte budget; page() delivers the decoded objects from the read
// position without moving it; commit() moves the position past a page. Any
// change of the replica between the steps, or an invalidate() by the owner,
// makes the next step fail with snapshotChanged and the caller starts over.
//
// Every step lists the whole replica again (256 entries per store call,
// `check` after each call) and compares the listing with the one the
// snapshot was made from, so a page is never cut from a replica that moved.
// The limits of a listing: 8,192 entries (credentials included), 1 MiB of
// metadata JSON, 1,000 conversations, 2,048 business objects.
//
// UI thread only. The store steps run on the replica's own thread
// (CloudReplicaActor::run); the reader keeps its state in a block the
// running steps hold, so dropping the reader while a step is in flight is
// safe (the step then fails at its next check).

#include "cloud/VaultScope.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replica/CloudReplicaTypes.h"
#include "cloud/replica/SQLiteCloudReplicaStore.h"
#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultPayloadRecords.h"

#include <QCoroTask>
#include <QDebug>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace tw {

// Without user texts; the screens map the cases to their own messages.
class DesktopCloudBusinessReadError : public std::exception {
public:
    enum class Case {
        // Business reads are not offered by the session at hand (the
        // reader itself never raises it).
        unavailable,
        // An argument outside its range.
        invalidRequest,
        // The replica holds more than a listing may.
        limitExceeded,
        // The snapshot is not (or no longer) current, the replica changed,
        // or an object does not match its entry.
        snapshotChanged,
        // The next object alone does not fit into the page budget.
        objectExceedsPageBudget,
        // The next object alone does not fit into what is left of the
        // snapshot budget.
        snapshotBudgetExceeded,
    };

    explicit DesktopCloudBusinessReadError(Case value) : case_(value) {}
    static DesktopCloudBusinessReadError unavailable() { return DesktopCloudBusinessReadError(Case::unavailable); }
    static DesktopCloudBusinessReadError invalidRequest() { return DesktopCloudBusinessReadError(Case::invalidRequest); }
    static DesktopCloudBusinessReadError limitExceeded() { return DesktopCloudBusinessReadError(Case::limitExceeded); }
    static DesktopCloudBusinessReadError snapshotChanged() { return DesktopCloudBusinessReadError(Case::snapshotChanged); }
    static DesktopCloudBusinessReadError objectExceedsPageBudget()
    {
        return DesktopCloudBusinessReadError(Case::objectExceedsPageBudget);
    }
    static DesktopCloudBusinessReadError snapshotBudgetExceeded()
    {
        return DesktopCloudBusinessReadError(Case::snapshotBudgetExceeded);
    }

    Case value() const { return case_; }
    const char* caseName() const noexcept
    {
        switch (case_) {
        case Case::unavailable: return "unavailable";
        case Case::invalidRequest: return "invalidRequest";
        case Case::limitExceeded: return "limitExceeded";
        case Case::snapshotChanged: return "snapshotChanged";
        case Case::objectExceedsPageBudget: return "objectExceedsPageBudget";
        case Case::snapshotBudgetExceeded: return "snapshotBudgetExceeded";
        }
        return "DesktopCloudBusinessReadError";
    }
    const char* what() const noexcept override { return caseName(); }
    friend bool operator==(const DesktopCloudBusinessReadError& a, const DesktopCloudBusinessReadError& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

inline std::size_t qHash(const DesktopCloudBusinessReadError& error, std::size_t seed = 0) noexcept
{
    return ::qHash(int(error.value()), seed);
}

// One opened business object: one of the five business records, never a
// credential. Immutable and cheap to copy (the record is shared). Its
// description is "kind: <case>, body: <redacted>" and nothing else.
class DesktopCloudBusinessPayload {
public:
    // The cases in this order.
    using Record = std::variant<VaultConversationPayload, VaultConnectionPayload, VaultModelProfilePayload,
                                VaultTaskReceiptPayload, VaultPreferencesPayload>;

    // Each measures the record's canonical JSON (VaultPayload::canonicalJSON;
    // its VaultError when the record breaks its kind's rules).
    explicit DesktopCloudBusinessPayload(VaultConversationPayload record);
    explicit DesktopCloudBusinessPayload(VaultConnectionPayload record);
    explicit DesktopCloudBusinessPayload(VaultModelProfilePayload record);
    explicit DesktopCloudBusinessPayload(VaultTaskReceiptPayload record);
    explicit DesktopCloudBusinessPayload(VaultPreferencesPayload record);

    // The business case of an opened payload; none for a credential. The
    // payload is consumed (its record moves over).
    static std::optional<DesktopCloudBusinessPayload> fromVaultPayload(VaultPayload payload);

    // The carried record's `id`, as written.
    QString id() const;
    VaultObjectKind kind() const;
    // "conversation", "connection", "modelProfile", "taskReceipt",
    // "preferences".
    const char* caseName() const;
    // The length of the record's canonical JSON (members sorted, "/" not
    // escaped, no case wrapper).
    std::int64_t byteCount() const { return byteCount_; }

    const Record& record() const { return *record_; }
    template <typename T> const T* get() const { return std::get_if<T>(record_.get()); }

    // "kind: <case>, body: <redacted>".
    QString description() const;

    friend bool operator==(const DesktopCloudBusinessPayload& a, const DesktopCloudBusinessPayload& b)
    {
        return a.byteCount_ == b.byteCount_ && (a.record_ == b.record_ || *a.record_ == *b.record_);
    }

private:
    DesktopCloudBusinessPayload(std::shared_ptr<const Record> record, std::int64_t byteCount)
        : record_(std::move(record)), byteCount_(byteCount)
    {
    }
    std::shared_ptr<const Record> record_;
    std::int64_t byteCount_ = 0;
};

QDebug operator<<(QDebug debug, const DesktopCloudBusinessPayload& payload);

struct DesktopCloudBusinessSnapshot {
    // Random, new for every snapshot.
    QUuid id;
    VaultScope scope;
    // The replica's entries in its order (kind text, then id), credentials
    // left out.
    std::vector<CloudReplicaEntry> entries;
    // The size of the JSON array of every entry's metadata, credentials
    // included.
    std::int64_t metadataBytes = 0;
    // The total payload budget the snapshot was made with.
    std::int64_t maximumTotalBytes = 0;

    friend bool operator==(const DesktopCloudBusinessSnapshot& a, const DesktopCloudBusinessSnapshot& b)
    {
        return a.id == b.id && a.scope.canonicalParts() == b.scope.canonicalParts() && a.entries == b.entries
            && a.metadataBytes == b.metadataBytes && a.maximumTotalBytes == b.maximumTotalBytes;
    }
};

struct DesktopCloudBusinessRecord {
    CloudReplicaEntry entry;
    // None for a deleted object (a server deletion or a pending local one).
    std::optional<DesktopCloudBusinessPayload> payload;
    friend bool operator==(const DesktopCloudBusinessRecord&, const DesktopCloudBusinessRecord&) = default;
};

struct DesktopCloudBusinessPage {
    QUuid snapshotID;
    // Index into the snapshot's entries of the first record.
    std::int64_t startIndex = 0;
    // startIndex plus the number of records.
    std::int64_t endIndex = 0;
    std::vector<DesktopCloudBusinessRecord> records;
    // The payload byte counts of the records.
    std::int64_t encodedBytes = 0;
    // The bytes of every committed page of the snapshot plus encodedBytes.
    std::int64_t cumulativeBytes = 0;
    // endIndex is below the number of snapshot entries.
    bool hasMore = false;
    friend bool operator==(const DesktopCloudBusinessPage&, const DesktopCloudBusinessPage&) = default;
};

class DesktopCloudBusinessReader {
public:
    static constexpr std::int64_t maximumPageRecords = 64;
    static constexpr std::int64_t maximumPageBytes = 16 * 1024 * 1024;
    static constexpr std::int64_t maximumSnapshotBytes = 32 * 1024 * 1024;
    static constexpr int listingPageSize = 256;
    static constexpr std::size_t maximumEntries = 8192;
    static constexpr std::int64_t maximumMetadataBytes = 1024 * 1024;
    static constexpr std::int64_t maximumConversations = 1000;
    static constexpr std::int64_t maximumBusinessObjects = 2048;

    // `check` throws when the owner is no longer active (or the task is
    // cancelled); its error passes through every operation unchanged.
    DesktopCloudBusinessReader(std::shared_ptr<CloudReplicaActor> store, VaultScope scope,
                               std::function<void()> check);
    ~DesktopCloudBusinessReader();
    DesktopCloudBusinessReader(const DesktopCloudBusinessReader&) = delete;
    DesktopCloudBusinessReader& operator=(const DesktopCloudBusinessReader&) = delete;

    const VaultScope& scope() const;

    // A new snapshot with a total budget of 1 to 32 MiB (else
    // invalidRequest); replaces any earlier one. Two listings that differ,
    // or an invalidation meanwhile, fail with snapshotChanged and leave the
    // current snapshot as it was.
    QCoro::Task<DesktopCloudBusinessSnapshot> makeSnapshot(std::int64_t maximumTotalBytes);

    // The next page from the read position, at most `maximumRecords`
    // (1 to 64) records and `maximumBytes` (1 to 16 MiB) payload bytes,
    // sealed objects opened with `roots`. Does not move the position.
    QCoro::Task<DesktopCloudBusinessPage> page(QUuid snapshotID, std::int64_t maximumRecords,
                                              std::int64_t maximumBytes, std::shared_ptr<const VaultRootKeys> roots);

    // Moves the read position past `page`, which must continue it exactly
    // (else snapshotChanged).
    void commit(const DesktopCloudBusinessPage& page);

    // Succeeds only while `snapshotID` is the current snapshot and the
    // owner is active.
    void validate(const QUuid& snapshotID) const;

    // Ends the current snapshot: generation + 1, state emptied. The owner
    // calls it before every operation that may change the replica and when
    // it is deactivated.
    void invalidate();
    std::int64_t generation() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace tw
