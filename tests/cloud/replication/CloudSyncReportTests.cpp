/*
 * Checks how sync failures are sorted into codes and how the report type compares. A table pairs
 * each failure with the transience and the error code expected of it, and one test sends every row
 * through isTransientNetworkError and CloudSyncReport::errorCodeFor. The other two tests hold the
 * phase names in both directions and show that a report differs from a copy after one field
 * changes. The tests share no state, so they can run in any order.
 */
#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/CloudSyncMutationError.h"
#include "cloud/replication/CloudSyncReport.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Error.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

using namespace tw;

namespace {

// One row of the table. `make` builds the exception when the loop calls it, and `name` goes into
// the trace, which is how a failing row is told from its neighbours.
struct ErrorCase {
    std::string name;
    std::function<std::exception_ptr()> make;
    bool transient;
    QString code;
};

// Captures a copy of the value and wraps it under its static type E. Pass the concrete type: a
// value handed over as its base class would be sliced, and the functions under test would see the
// base.
template <class E>
std::function<std::exception_ptr()> error(E value)
{
    return [value] { return std::make_exception_ptr(value); };
}

// The status rows sit on the edges of the transient range: 499 is not transient, 500 and 599 are,
// 600 is not. Below 500 the table expects only 429 to be transient; 401, 403, 408 and 410 are not.
std::vector<ErrorCase> errorCases()
{
    using M = CloudSyncMutationError::Case;
    using R = CloudReplicaError::Case;
    // The code of failures that have none of their own. Transient ones carry it too: status 429
    // expects true together with this code, so the code alone does not say whether a retry makes
    // sense.
    const QString other = QStringLiteral("validation_or_storage");
    return {
        {"status 429", error(CloudError::httpStatus(429)), true, other},
        {"status 500", error(CloudError::httpStatus(500)), true, other},
        {"status 599", error(CloudError::httpStatus(599)), true, other},
        {"status 499", error(CloudError::httpStatus(499)), false, other},
        {"status 600", error(CloudError::httpStatus(600)), false, other},
        {"status 408", error(CloudError::httpStatus(408)), false, other},
        {"status 410", error(CloudError::httpStatus(410)), false, other},
        {"status 401", error(CloudError::httpStatus(401)), false, other},
        {"status 403", error(CloudError::httpStatus(403)), false, QStringLiteral("forbidden")},
        {"network unavailable", error(CloudError::networkUnavailable()), true, other},
        {"identity unavailable", error(CloudError::identityUnavailable()), true, other},
        {"vault unavailable", error(CloudError::vaultUnavailable()), false, other},
        {"invalid response", error(CloudError::invalidResponse()), false, other},
        {"not authenticated", error(CloudError::notAuthenticated()), false,
         QStringLiteral("reauthentication_required")},
        {"reauthentication required", error(CloudError::reauthenticationRequired()), false,
         QStringLiteral("reauthentication_required")},
        {"session changed", error(CloudError::sessionChanged()), false, other},
        {"revision conflict", error(CloudSyncMutationError(M::revisionConflict)), false, other},
        {"mutation conflict", error(CloudSyncMutationError(M::mutationConflict)), false,
         QStringLiteral("mutation_conflict")},
        {"quota", error(CloudSyncMutationError(M::quota)), false, QStringLiteral("account_quota")},
        {"epoch conflict", error(CloudSyncMutationError(M::epochConflict)), false,
         QStringLiteral("rotation_required")},
        {"missing root", error(CloudReplicaError(R::missingRoot)), false, QStringLiteral("missing_root")},
        {"replica stopped", error(CloudReplicaError::stopped()), false, other},
        {"replica conflict", error(CloudReplicaError(R::conflict)), false, other},
        {"vault payload", error(VaultError::invalidPayload()), false, other},
        {"vault keys locked", error(VaultKeyError::locked()), false, other},
        {"cancelled", error(CancellationError()), false, QStringLiteral("cancelled")},
        {"other std exception", error(std::runtime_error("x")), false, other},
        {"not an std exception", [] { return std::make_exception_ptr(42); }, false, other},
    };
}

TEST(CloudSyncReportTests, EveryErrorHasItsTransienceAndCode)
{
    for (const ErrorCase& c : errorCases()) {
        SCOPED_TRACE(c.name);
        // One exception_ptr serves both checks, so neither function may use up or alter the
        // exception it looks at.
        const std::exception_ptr failure = c.make();
        EXPECT_EQ(isTransientNetworkError(failure), c.transient);
        EXPECT_EQ(CloudSyncReport::errorCodeFor(failure), c.code);
    }
    // A null pointer holds nothing to rethrow, and std::rethrow_exception must not be given one.
    // Both functions therefore need an answer of their own for it: not transient, and the fallback
    // code.
    EXPECT_FALSE(isTransientNetworkError(std::exception_ptr()));
    EXPECT_EQ(CloudSyncReport::errorCodeFor(std::exception_ptr()), QStringLiteral("validation_or_storage"));
}

TEST(CloudSyncReportTests, PhaseRawValuesAreTheCaseNamesExactly)
{
    // The raw text is spelled out here a second time on purpose: renaming a phase's text has to
    // break this table, since both reading and writing depend on it.
    const std::vector<std::pair<CloudSyncPhase, std::string_view>> phases{
        {CloudSyncPhase::idle, "idle"},       {CloudSyncPhase::inProgress, "inProgress"},
        {CloudSyncPhase::synced, "synced"},   {CloudSyncPhase::paused, "paused"},
        {CloudSyncPhase::retryRequired, "retryRequired"}, {CloudSyncPhase::conflicts, "conflicts"},
        {CloudSyncPhase::continuation, "continuation"},
    };
    // Each pair is checked in both directions, so a name that is written but not read back, or
    // read as another phase, fails.
    for (const auto& [phase, raw] : phases) {
        SCOPED_TRACE(std::string(raw));
        EXPECT_EQ(rawValue(phase), raw);
        EXPECT_EQ(cloudSyncPhase(raw), phase);
    }
    // Near misses that must give no phase: other letter case, the empty text, a trailing space and
    // an underscore spelling. Matching neither trims nor folds case.
    for (std::string_view raw : {"InProgress", "inprogress", "SYNCED", "", "synced ", "retry_required"}) {
        SCOPED_TRACE(std::string(raw));
        EXPECT_FALSE(cloudSyncPhase(raw).has_value());
    }
}

TEST(CloudSyncReportTests, ReportsCompareEveryField)
{
    CloudSyncReport base;
    // Every field set here has a value that one of the changes below can move away from;
    // retryAfter stays unset for the check that follows.
    base.phase = CloudSyncPhase::retryRequired;
    base.cursor = 7;
    base.uploaded = 2;
    base.downloaded = 3;
    base.conflictIDs = {QStringLiteral("a")};
    base.errorCode = QStringLiteral("transport");
    EXPECT_EQ(base, base);

    // The base has no retryAfter, so this compares an absent time with a present one, even one
    // only a millisecond after the epoch.
    CloudSyncReport withRetry = base;
    withRetry.retryAfter = std::chrono::system_clock::time_point(std::chrono::milliseconds(1));
    EXPECT_NE(base, withRetry);

    // Each entry touches a single field. The index in the trace names it: 0 is the phase, 3 the
    // downloaded count, 5 the error code, which is removed and not replaced.
    const std::vector<std::function<void(CloudSyncReport&)>> changes{
        [](CloudSyncReport& r) { r.phase = CloudSyncPhase::paused; },
        [](CloudSyncReport& r) { r.cursor = 8; },
        [](CloudSyncReport& r) { r.uploaded = 1; },
        [](CloudSyncReport& r) { r.downloaded = 4; },
        [](CloudSyncReport& r) { r.conflictIDs.append(QStringLiteral("b")); },
        [](CloudSyncReport& r) { r.errorCode.reset(); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        // A fresh copy for each change. If the changes piled up on one report, the first
        // difference would hide a later field that equality leaves out.
        CloudSyncReport changed = base;
        changes[i](changed);
        EXPECT_NE(base, changed);
    }
}

} // namespace
