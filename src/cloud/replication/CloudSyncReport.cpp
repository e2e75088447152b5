/*
 * Turns a failure into the two facts a report needs, a short code and whether a retry is
 * worthwhile, and converts phases to and from their names. Both judgements work on the dynamic
 * type of the exception, tested by casts. The overloads taking an exception_ptr go through
 * judge(), which rethrows the stored exception to get at a reference and then calls the plain
 * overload. Nothing here keeps state, so the calls may come in any order.
 */
#include "cloud/replication/CloudSyncReport.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/CloudSyncMutationError.h"
#include "foundation/Error.h"

#include <array>
#include <utility>

namespace tw {

namespace {

// Both lookups read this one table, so a new phase needs a row here and a larger array size;
// without the row rawValue() gives an empty view for it.
constexpr std::array<std::pair<CloudSyncPhase, std::string_view>, 7> phaseNames{{
    {CloudSyncPhase::idle, "idle"},
    {CloudSyncPhase::inProgress, "inProgress"},
    {CloudSyncPhase::synced, "synced"},
    {CloudSyncPhase::paused, "paused"},
    {CloudSyncPhase::retryRequired, "retryRequired"},
    {CloudSyncPhase::conflicts, "conflicts"},
    {CloudSyncPhase::continuation, "continuation"},
}};

// The type of `other` is taken from the judge's own result, so all returns deduce the same type. A
// null pointer, or a thrown value not derived from std::exception, gives `other`.
template <class Judge>
auto judge(const std::exception_ptr& error, Judge judgeOne, decltype(judgeOne(std::declval<std::exception&>())) other)
{
    if (!error)
        return other;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        // Caught by reference, so the exception keeps its full type and the judge's dynamic_cast
        // still finds it.
        return judgeOne(failure);
    } catch (...) {
        return other;
    }
}

} // namespace

std::string_view rawValue(CloudSyncPhase phase)
{
    for (const auto& [value, name] : phaseNames)
        if (value == phase)
            return name;
    return {};
}

std::optional<CloudSyncPhase> cloudSyncPhase(std::string_view raw)
{
    for (const auto& [value, name] : phaseNames)
        if (name == raw)
            return value;
    return std::nullopt;
}

QString CloudSyncReport::errorCodeFor(const std::exception& error)
{
    // A revision conflict has no code of its own: it breaks out of the switch and takes the
    // general code at the end.
    if (const auto* mutation = dynamic_cast<const CloudSyncMutationError*>(&error)) {
        switch (mutation->value()) {
        case CloudSyncMutationError::Case::mutationConflict: return QStringLiteral("mutation_conflict");
        case CloudSyncMutationError::Case::quota: return QStringLiteral("account_quota");
        case CloudSyncMutationError::Case::epochConflict: return QStringLiteral("rotation_required");
        case CloudSyncMutationError::Case::revisionConflict: break;
        }
    } else if (const auto* replica = dynamic_cast<const CloudReplicaError*>(&error)) {
        if (replica->value() == CloudReplicaError::Case::missingRoot)
            return QStringLiteral("missing_root");
    } else if (const auto* cloud = dynamic_cast<const CloudError*>(&error)) {
        if (cloud->value() == CloudError::Case::notAuthenticated
            || cloud->value() == CloudError::Case::reauthenticationRequired
            || cloud->value() == CloudError::Case::accountDeleted)
            return QStringLiteral("reauthentication_required");
        // The status counts only for the httpStatus case: 403 gives "forbidden", while 410 or 503
        // falls through to the general code.
        if (cloud->value() == CloudError::Case::httpStatus && cloud->statusCode() == 403)
            return QStringLiteral("forbidden");
    } else if (dynamic_cast<const CancellationError*>(&error)) {
        return QStringLiteral("cancelled");
    }
    return QStringLiteral("validation_or_storage");
}

QString CloudSyncReport::errorCodeFor(const std::exception_ptr& error)
{
    return judge(error, [](const std::exception& failure) { return errorCodeFor(failure); },
                 QStringLiteral("validation_or_storage"));
}

bool isTransientNetworkError(const std::exception& error)
{
    const auto* cloud = dynamic_cast<const CloudError*>(&error);
    if (!cloud)
        return false;
    switch (cloud->value()) {
    case CloudError::Case::httpStatus: {
        const int status = cloud->statusCode();
        // For example 429 and 503 are transient, 404 and 600 are not.
        return status == 429 || (status >= 500 && status <= 599);
    }
    case CloudError::Case::identityUnavailable:
    case CloudError::Case::networkUnavailable: return true;
    default: return false;
    }
}

bool isTransientNetworkError(const std::exception_ptr& error)
{
    return judge(error, [](const std::exception& failure) { return isTransientNetworkError(failure); }, false);
}

} // namespace tw
