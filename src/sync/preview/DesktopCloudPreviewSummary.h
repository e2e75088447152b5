#pragma once

// The one result of a data preview. A catalogue preview fills only
// accountCounts (every entry of the account's catalogue by kind, deleted
// and locally edited ones included); a content comparison also counts the
// guest records (this computer's data without an account) that are new to
// the account, identical to an account record or in conflict with one, the
// guest records that cannot move as they stand and the evidence that stays
// on this computer. Kinds that do not occur are absent from the maps.

#include "cloud/vault/VaultObjectKind.h"

#include <map>

namespace tw {

struct DesktopCloudPreviewSummary {
    std::map<VaultObjectKind, int> guestCounts;
    std::map<VaultObjectKind, int> accountCounts;
    int newCount = 0;
    int identicalCount = 0;
    int conflictCount = 0;
    // True only for the result of a finished content comparison.
    bool contentCompared = false;
    int issueCount = 0;
    int excludedEvidenceCount = 0;

    // The account count of `kind`, 0 when absent.
    int accountCount(VaultObjectKind kind) const
    {
        const auto found = accountCounts.find(kind);
        return found == accountCounts.end() ? 0 : found->second;
    }

    friend bool operator==(const DesktopCloudPreviewSummary&, const DesktopCloudPreviewSummary&) = default;
};

} // namespace tw
