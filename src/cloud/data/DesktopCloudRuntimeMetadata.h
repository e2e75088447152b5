#pragma once

// One consistent view of the replica's metadata for runtime bindings: the
// replica's status, every object's kind, id and version state (none of its
// content) and every unresolved conflict copy. The data session reads it
// before it turns an entry of the published runtime index into a runtime
// binding, to tell whether the bound objects are still current and whether
// one of them is in a conflict.
//
// snapshot() reads the status, then the entries and the conflicts 256 at a
// time, then the status again, running `check` after every store call; a
// status that moved in between is publicationChanged (never a torn view).
// Each list is capped at 8,192 elements and at 1 MiB as the JSON array of
// its mirror records (Entry, Conflict below): limitExceeded.
//
// snapshotWithPayload() makes the same read, and then reads one object's
// payload, all in one step on the replica's thread: the replica runs one
// step at a time, so the lists, both statuses and the payload are of one
// moment and no edit, sync or upload can fall between them.
//
// UI thread only; the store calls run on the replica's thread.

#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replica/CloudReplicaTypes.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultObjectKind.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

class DesktopCloudRuntimeMetadata {
public:
    static constexpr int pageSize = 256;
    static constexpr std::size_t maximumElements = 8192;
    static constexpr std::int64_t maximumListBytes = 1024 * 1024;

    // The measured form of one replica entry: an object with "kind" (the
    // kind's raw text), "id", "localVersion", "serverRevision" (left out
    // when absent), "hasLocalEdit", "isDeleted". Only ever encoded to be
    // measured; never stored or sent.
    struct Entry {
        VaultObjectKind kind = VaultObjectKind::conversation;
        QString id;
        std::int64_t localVersion = 0;
        std::optional<std::uint64_t> serverRevision;
        bool hasLocalEdit = false;
        bool isDeleted = false;

        static Entry of(const CloudReplicaEntry& entry);
        // Compact JSON, "/" written as "\/".
        QByteArray encoded() const;
    };

    // The measured form of one conflict copy: "kind", "originalID",
    // "copyID", "localVersion", "reason", "intent" (kind, reason and intent
    // as their raw texts).
    struct Conflict {
        VaultObjectKind kind = VaultObjectKind::conversation;
        QString originalID;
        QString copyID;
        std::int64_t localVersion = 0;
        CloudConflictReason reason = CloudConflictReason::concurrentChange;
        CloudConflictIntent intent = CloudConflictIntent::preservedValue;

        static Conflict of(const CloudConflictCopy& copy);
        QByteArray encoded() const;
    };

    // What a read returns: the status before (and after) the read, every
    // entry and every unresolved conflict copy in the store's paging order.
    struct Snapshot {
        CloudReplicaStatus status;
        std::vector<CloudReplicaEntry> entries;
        std::vector<CloudConflictCopy> conflicts;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    // `check` throws when the owner is no longer active or the task is
    // cancelled; its error passes through unchanged.
    DesktopCloudRuntimeMetadata(std::shared_ptr<CloudReplicaActor> store, std::function<void()> check);

    // Throws what `check` or the store throws, DesktopCloudRuntimeError
    // limitExceeded over a budget and publicationChanged when the replica
    // changed during the read. The object may go away during the read.
    QCoro::Task<Snapshot> snapshot() const;

    // A snapshot and, read right after it in the same replica step, the
    // current payload of (kind, id) opened with `roots`.
    struct SnapshotAndPayload {
        Snapshot snapshot;
        std::optional<VaultPayload> payload;
        // What the payload's read threw (none when it succeeded), for the
        // caller to raise where its own steps come to the payload.
        std::exception_ptr payloadFailure;
    };
    // `check` runs before and after the step. Throws what snapshot() throws
    // for the lists (the payload is then not read). Without `roots` (the
    // caller could not take them, and raises why itself) only the snapshot
    // is read.
    QCoro::Task<SnapshotAndPayload> snapshotWithPayload(VaultObjectKind kind, QString id,
                                                        std::shared_ptr<const VaultRootKeys> roots) const;

private:
    std::shared_ptr<CloudReplicaActor> store_;
    std::function<void()> check_;
};

} // namespace tw
