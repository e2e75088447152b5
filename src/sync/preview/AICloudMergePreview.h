#pragma once

// What moving local records into an account would do, record by record:
// add one the account lacks, meet one it holds with the same content, or
// meet one it holds with other content. Records meet under their record
// path (the kind's raw name, "/", the identifier in lower case) and compare
// by a SHA-256 digest of their canonical JSON; a credential compares by a
// digest of its identity, binding and secret, so the secret itself is never
// compared or kept. Nothing is read, written or uploaded here.
//
// Pure functions, any thread. Failures: AICloudExportError invalidProjection
// (an identifier that is not a UUID), duplicateIdentity (two records under
// one path), tooManyConversations (more than 1,000 distinct conversation
// paths on both sides together), VaultError oversized (a record above its
// kind's limit) or invalidPayload (a record that cannot be encoded).

#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayload.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <vector>

namespace tw {

enum class AICloudMergeDisposition { new_, identical, conflict };

// "new", "identical", "conflict".
std::string_view rawValue(AICloudMergeDisposition disposition);

struct AICloudMergeEntry {
    VaultObjectKind kind = VaultObjectKind::conversation;
    // The record's identifier in lower case.
    QString id;
    AICloudMergeDisposition disposition = AICloudMergeDisposition::new_;
    friend bool operator==(const AICloudMergeEntry&, const AICloudMergeEntry&) = default;
};

struct AICloudMergePreview {
    // One per incoming record, in the incoming order.
    std::vector<AICloudMergeEntry> entries;

    // Entries per kind, every disposition together; kinds without entries
    // are absent.
    std::map<VaultObjectKind, int> countsByKind() const;
    int count(AICloudMergeDisposition disposition) const;
    friend bool operator==(const AICloudMergePreview&, const AICloudMergePreview&) = default;
};

namespace AICloudImporter {

// The most conversations two sides may hold together.
inline constexpr std::size_t maximumConversations = 1000;

// The kind's raw name, "/", the identifier in lower case.
QString recordPath(VaultObjectKind kind, const QString& id);
QString recordPath(const VaultPayload& payload);

// Record path -> position in `payloads`, in list order: invalidProjection
// for an identifier that is not a UUID, duplicateIdentity for a path met
// twice.
QHash<QString, std::size_t> indexByPath(const std::vector<VaultPayload>& payloads);

// 32 bytes. Every kind but credentials: SHA-256 of the canonical JSON
// (members sorted, "/" unescaped), which is also the size check against
// the kind's limit. A credential: SHA-256 of the JSON object {"bindingID",
// "fingerprint" (standard Base64), "id", "type"} (identifiers in lower
// case, same encoding) followed directly by the secret's bytes.
QByteArray comparisonDigest(const VaultPayload& payload);

AICloudMergePreview mergePreview(const std::vector<VaultPayload>& incoming, const std::vector<VaultPayload>& existing);

// One side's record as the preview sees it wherever the record is kept: its
// kind, its identifier as written, and how its digest is made (called at
// most once per preview, only where the preview needs it).
struct MergeRecord {
    VaultObjectKind kind = VaultObjectKind::conversation;
    QString id;
    std::function<QByteArray()> digest;
};
MergeRecord mergeRecord(const VaultPayload& payload);

// mergePreview() over records held elsewhere (the same steps, the same
// failures). `check` runs before every digest (a cancellation check that
// throws); none is allowed.
AICloudMergePreview mergePreview(std::span<const MergeRecord> incoming, std::span<const MergeRecord> existing,
                                 const std::function<void()>& check = {});

} // namespace AICloudImporter

} // namespace tw
