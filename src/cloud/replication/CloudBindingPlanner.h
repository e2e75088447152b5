#pragma once

// The plan of which synced model profiles and connections may be bound to
// this computer's credentials, and with which synced credentials. Synced
// profiles and connections carry no secrets; they name credentials by ID,
// and each credential names the object it belongs to and carries that
// object's binding fingerprint. CloudBindingSnapshot::makePlan() pairs them
// and reports every object that cannot be bound as an issue instead; an
// object with an issue is never bound.
//
// The planner is pure over its snapshot and may run on any thread. Its
// output order comes from sorted keys only (kind's raw value, "/" and the
// lower-cased ID), so one snapshot always gives one plan.
//
// The plan holds credential secrets: it moves, never copies, and prints
// redacted.

#include "cloud/VaultScope.h"
#include "cloud/replica/CloudBindingSnapshot.h"
#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "foundation/Logging.h"

#include <QString>

#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

namespace tw {

// A synced credential as the plan hands it out.
struct CloudBindingCredential {
    VaultCredentialPayload payload;
    CloudBindingVersion version;

    // A second owner of the same credential.
    CloudBindingCredential duplicate() const;
};

struct CloudEligibleModel {
    VaultModelProfilePayload config;
    CloudBindingVersion configVersion;
    // Absent when the profile names no credential.
    std::optional<CloudBindingCredential> credential;
};

struct CloudEligibleConnection {
    VaultConnectionPayload config;
    CloudBindingVersion configVersion;
    // In the order of the connection's credentialIDs; empty for a
    // connection without authentication.
    std::vector<CloudBindingCredential> credentials;
};

// Why an object cannot be bound; each raw text is the case name.
enum class CloudBindingIssueReason {
    missingCredential,
    credentialMismatch,
    unsupportedProtocol,
    missingRelation,
    duplicateObject,
    unboundCredential,
    credentialConflict,
};

std::string_view rawValue(CloudBindingIssueReason reason);
// Exactly the seven raw texts, case-sensitive; none for any other text.
std::optional<CloudBindingIssueReason> cloudBindingIssueReason(std::string_view raw);
std::ostream& operator<<(std::ostream& stream, CloudBindingIssueReason reason);

struct CloudBindingIssue {
    VaultObjectKind kind = VaultObjectKind::connection;
    // The object's ID, lower-cased.
    QString id;
    CloudBindingIssueReason reason = CloudBindingIssueReason::missingCredential;
    friend bool operator==(const CloudBindingIssue&, const CloudBindingIssue&) = default;
};

std::ostream& operator<<(std::ostream& stream, const CloudBindingIssue& issue);

struct CloudBindingPlan {
    VaultScope scope;
    std::vector<CloudEligibleModel> models;
    std::vector<CloudEligibleConnection> connections;
    std::vector<CloudBindingIssue> issues;
};

} // namespace tw

TW_REDACTED_DEBUG(tw::CloudBindingCredential)
TW_REDACTED_DEBUG(tw::CloudEligibleModel)
TW_REDACTED_DEBUG(tw::CloudEligibleConnection)
TW_REDACTED_DEBUG(tw::CloudBindingPlan)
