#pragma once

// The values that cross the replica store's boundary: a local edit handed
// in by the app, the replica's status and entries as the sync engine and the
// data session list them, the object key every paged listing continues
// after, and the stored retry state of the sync pass.

#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultRootKey.h"

#include <QDebug>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace tw {

// A change made on this computer. Never printed: the payload and the root
// key stay out of logs, assertion texts and debugger output (description()
// is the fixed "CloudLocalEdit(<redacted>)").
class CloudLocalEdit {
public:
    struct Put {
        VaultPayload payload;
        VaultRootKey root;
    };
    struct Delete {
        VaultObjectKind kind;
        QString id;
        VaultRootKey root;
    };

    static CloudLocalEdit put(VaultPayload payload, VaultRootKey root);
    static CloudLocalEdit remove(VaultObjectKind kind, QString id, VaultRootKey root);

    bool isPut() const { return std::holds_alternative<Put>(value_); }
    const Put* asPut() const { return std::get_if<Put>(&value_); }
    const Delete* asDelete() const { return std::get_if<Delete>(&value_); }

    VaultObjectKind kind() const;
    // The payload's id for a put, the given id for a delete, lower-cased.
    QString objectID() const;
    const VaultRootKey& root() const;

    static constexpr const char* description() { return "CloudLocalEdit(<redacted>)"; }

private:
    explicit CloudLocalEdit(std::variant<Put, Delete> value) : value_(std::move(value)) {}
    std::variant<Put, Delete> value_;
};

inline QDebug operator<<(QDebug debug, const CloudLocalEdit&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << CloudLocalEdit::description();
    return debug;
}

struct CloudReplicaStatus {
    std::int64_t cursor = 0;
    std::int64_t pendingLocalEdits = 0;
    std::int64_t preparedMutations = 0;
    friend bool operator==(const CloudReplicaStatus&, const CloudReplicaStatus&) = default;
};

struct CloudReplicaEntry {
    VaultObjectKind kind = VaultObjectKind::conversation;
    QString id;
    std::optional<std::uint64_t> serverRevision;
    std::int64_t localVersion = 0;
    bool hasLocalEdit = false;
    bool isDeleted = false;
    friend bool operator==(const CloudReplicaEntry&, const CloudReplicaEntry&) = default;
};

// The kind's raw value, "/" and the object id: the order and continuation
// key of every paged listing and the key of a downloaded batch's objects.
QString cloudObjectKey(VaultObjectKind kind, const QString& id);

// The sync pass's back-off as the replica stores it: attempt 0 to 9 and the
// earliest next attempt in whole milliseconds since 1970 (both 0: none).
struct CloudSyncRetry {
    int attempt = 0;
    std::chrono::system_clock::time_point notBefore{};
    friend bool operator==(const CloudSyncRetry&, const CloudSyncRetry&) = default;
};

} // namespace tw
