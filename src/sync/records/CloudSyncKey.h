#pragma once

// The key of one synced record within a sync pass: its kind and identifier
// (the coordinator lower-cases identifiers before it builds keys). Its text
// form "kind/id" keys the sync ledger.

#include "cloud/vault/VaultObjectKind.h"

#include <QHashFunctions>
#include <QString>

#include <cstddef>
#include <functional>

namespace tw {

struct CloudSyncKey {
    VaultObjectKind kind = VaultObjectKind::connection;
    QString id;

    // The kind's raw text, "/", then the id unchanged: "connection/abc".
    QString description() const;

    // Ids compare exactly: keys that differ only in letter case differ.
    friend bool operator==(const CloudSyncKey&, const CloudSyncKey&) = default;
};

size_t qHash(const CloudSyncKey& key, size_t seed = 0) noexcept;

} // namespace tw

template <>
struct std::hash<tw::CloudSyncKey> {
    size_t operator()(const tw::CloudSyncKey& key) const noexcept { return tw::qHash(key); }
};
