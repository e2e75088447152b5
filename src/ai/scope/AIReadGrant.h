#pragma once

// The user's read permission for one conversation session and one model
// configuration over the catalog entries of one device selection, and the
// store of each session's current grant. Grants live in memory only.
//
// Two checks guard every read and action: coverage (permits: does the grant
// cover this entry for this category) and currency (AIReadGrantStore::
// validate: is it still the session's current grant, issued for the model
// configuration now in use). Coverage never looks at the store, so callers
// validate first.

#include "ai/scope/AIDeviceCatalogEntry.h"

#include <QString>
#include <QUuid>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tw {

enum class AIReadCategory {
    context, // the device listing, cached connection data and observations
    metrics, // resource metrics and system information
    processes,
    services, // systemd services
    docker, // Docker containers
    logs, // system, service and container journals and logs
    pve, // Proxmox VE status and tasks
};

inline constexpr json::EnumTable<AIReadCategory, 7> aiReadCategoryTable{{
    {AIReadCategory::context, "context"},
    {AIReadCategory::metrics, "metrics"},
    {AIReadCategory::processes, "processes"},
    {AIReadCategory::services, "services"},
    {AIReadCategory::docker, "docker"},
    {AIReadCategory::logs, "logs"},
    {AIReadCategory::pve, "pve"},
}};

QString rawValue(AIReadCategory category);
std::optional<AIReadCategory> aiReadCategoryFromRawValue(QStringView text);
// The seven categories in their fixed order.
const std::array<AIReadCategory, 7>& allAIReadCategories();

struct AIReadGrant {
    // A new grant (a new random id) over the entries a selection resolved
    // to, in the catalog's order; the catalog's issueGrant resolves the
    // selection and passes its revision. Throws AIDeviceScopeError
    // (invalidSelection) when nothing was resolved. Never consults the store.
    static AIReadGrant issue(const QUuid& sessionID, QString revision, std::vector<AIDeviceCatalogEntry> resolved,
                             QString modelFingerprint, std::set<AIReadCategory> categories);

    QUuid id; // new for every grant issued; grants are told apart by it only
    QUuid sessionID;
    QString revision; // the selection's catalog revision, copied
    std::vector<AIDeviceCatalogEntry> entries; // as the catalog resolved them
    QString modelFingerprint; // opaque; compared for exact text equality
    std::set<AIReadCategory> categories;

    // Whether the grant covers `entry` for `category`: the category is
    // granted, and a granted entry has the same identity, owner server and
    // connection fingerprint; or the entry is a systemd unit (context,
    // services, logs; "services" granted) or Docker container (context,
    // docker, logs; "docker" granted) whose parent is a granted Linux host of
    // the same owner server and connection fingerprint.
    bool permits(const AIDeviceCatalogEntry& entry, AIReadCategory category) const;

    friend bool operator==(const AIReadGrant&, const AIReadGrant&) = default;
};

// Each session's current grant. One per application, owned by the
// composition root; main thread only, never saved.
class AIReadGrantStore {
public:
    AIReadGrantStore() = default;
    AIReadGrantStore(const AIReadGrantStore&) = delete;
    AIReadGrantStore& operator=(const AIReadGrantStore&) = delete;

    // Makes `grant` the current grant of its session, replacing any other.
    void store(AIReadGrant grant);
    // Ends the session's permission; nothing happens without a grant.
    void revoke(const QUuid& sessionID);
    // Throws AIDeviceScopeError(revoked) unless `grant` is its session's
    // current grant (same id) and was issued for exactly `modelFingerprint`.
    void validate(const AIReadGrant& grant, const QString& modelFingerprint) const;

    std::optional<AIReadGrant> current(const QUuid& sessionID) const;

private:
    // By the identifier's bytes: checked at every step of a model turn, where
    // QUuid's own ordering (variant first) costs several times as much.
    struct ByBytes {
        bool operator()(const QUuid& a, const QUuid& b) const { return std::memcmp(&a, &b, sizeof(QUuid)) < 0; }
    };
    std::map<QUuid, AIReadGrant, ByBytes> grants_;
};

namespace json {
template <>
struct Codec<AIReadCategory> : EnumCodec<AIReadCategory> {
    static constexpr const char* noun = "read category";
    static constexpr auto& cases = aiReadCategoryTable;
};
} // namespace json

} // namespace tw
