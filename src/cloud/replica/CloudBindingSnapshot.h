#pragma once

// What the replica hands the credential binding planner: every live model
// profile, connection and credential of one vault scope with its current
// payload and the state of the object that payload is (the server's
// revision, or this computer's pending edit), and the IDs of credentials
// caught in an unresolved conflict. SQLiteCloudReplicaStore::bindingSnapshot()
// reads it; makePlan() (sync/CloudBindingPlanner.h, where CloudBindingPlan
// is declared) turns it into the plan of what may be bound.
//
// Inputs hold decrypted payloads, credential secrets among them: the values
// move, never copy, and print redacted.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "foundation/Logging.h"

#include <QString>

#include <cstdint>
#include <iosfwd>
#include <set>
#include <vector>

namespace tw {

struct CloudBindingPlan;

// Which state of a synced object a payload is: the server's revision, or
// the local version of a pending edit. Equal when case and number are.
class CloudBindingVersion {
public:
    enum class Case { server, local };

    static CloudBindingVersion server(std::uint64_t revision) { return {Case::server, revision, 0}; }
    static CloudBindingVersion local(std::int64_t localVersion) { return {Case::local, 0, localVersion}; }

    Case versionCase() const { return case_; }
    bool isServer() const { return case_ == Case::server; }
    std::uint64_t revision() const { return revision_; }
    std::int64_t localVersion() const { return localVersion_; }
    // The number read as a signed 64-bit integer (a revision of 2^63 or
    // more is negative here).
    std::int64_t signedNumber() const
    {
        return case_ == Case::server ? static_cast<std::int64_t>(revision_) : localVersion_;
    }

    // "s" and the revision, or "l" and the local version, in decimal: part
    // of the keys under which staged credentials are stored.
    QString token() const;

    friend bool operator==(const CloudBindingVersion&, const CloudBindingVersion&) = default;

private:
    CloudBindingVersion(Case value, std::uint64_t revision, std::int64_t localVersion)
        : case_(value), revision_(revision), localVersion_(localVersion)
    {
    }
    Case case_;
    std::uint64_t revision_;
    std::int64_t localVersion_;
};

std::ostream& operator<<(std::ostream& stream, const CloudBindingVersion& version);

// One synced object offered to the planner.
struct CloudBindingInput {
    VaultScope scope;
    VaultPayload payload;
    CloudBindingVersion version;
};

struct CloudBindingSnapshot {
    VaultScope scope;
    // In the order the replica read them (kind, then ID).
    std::vector<CloudBindingInput> inputs;
    // For each unresolved credential conflict, the credential's ID and its
    // copy's ID, as the replica stores them.
    std::set<QString> blockedCredentials;

    // The planner: which model profiles and connections are complete and
    // consistent, with which credentials, and one issue for every object
    // that cannot be bound. Pure; defined in sync/CloudBindingPlanner.cpp.
    CloudBindingPlan makePlan(const std::set<VaultModelProtocol>& supportedProtocols) const;
};

} // namespace tw

TW_REDACTED_DEBUG(tw::CloudBindingInput)
TW_REDACTED_DEBUG(tw::CloudBindingSnapshot)
