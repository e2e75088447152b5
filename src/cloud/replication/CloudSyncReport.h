#pragma once

// How one sync pass ended, and the two judgements every failure path of a
// pass makes of an error: whether it is a transient network failure (the
// pass then records a retry with back-off) and which short code the report
// carries for it.

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

namespace tw {

enum class CloudSyncPhase { idle, inProgress, synced, paused, retryRequired, conflicts, continuation };

// The case's own name ("inProgress").
std::string_view rawValue(CloudSyncPhase phase);
// Exactly the seven names, case-sensitive; none for anything else.
std::optional<CloudSyncPhase> cloudSyncPhase(std::string_view raw);

struct CloudSyncReport {
    CloudSyncPhase phase = CloudSyncPhase::idle;
    std::int64_t cursor = 0;
    int uploaded = 0;
    int downloaded = 0;
    QStringList conflictIDs;
    std::optional<QString> errorCode;
    // Only with retryRequired: the earliest next attempt.
    std::optional<std::chrono::system_clock::time_point> retryAfter;

    // The report code of a failure (named apart from the field it fills): "mutation_conflict", "account_quota",
    // "rotation_required" (an epoch conflict), "missing_root",
    // "reauthentication_required", "forbidden" (HTTP 403), "cancelled", and
    // "validation_or_storage" for everything else.
    static QString errorCodeFor(const std::exception& error);
    static QString errorCodeFor(const std::exception_ptr& error);

    friend bool operator==(const CloudSyncReport&, const CloudSyncReport&) = default;
};

// True for CloudError identityUnavailable and networkUnavailable (the
// transport's word for every connection failure: refused, timed out, lost,
// no route, name lookup) and for HTTP 429 and 500 to 599; false for all
// else.
bool isTransientNetworkError(const std::exception& error);
bool isTransientNetworkError(const std::exception_ptr& error);

} // namespace tw
