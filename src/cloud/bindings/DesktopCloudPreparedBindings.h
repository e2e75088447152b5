#pragma once

// What a binding plan becomes on its way into this computer's keyring:
//
// - DesktopCloudBindingEligibility: the plan as the screens show it, the
//   eligible model profiles and connections in plan order and the plan's
//   issues; no credential, no secret.
// - DesktopCloudPreparedBindings: the plan fixed for one device: the scope
//   key naming every keyring item of this account vault on this computer,
//   the credentials in publication order (by lower-cased ID) and one digest
//   over the whole content. The digest does not depend on the order of the
//   plan's lists; it changes with the scope key, any eligible configuration
//   or its version, the set of eligible entries, or any credential's
//   identifiers, type, fingerprint, version or secret. Holds the secrets,
//   so it moves, never copies, and prints redacted.
// - DesktopCloudPublishedBindings: what a committed publication reports.
//
// Plain values and pure functions: no state, no lock, no keyring call.

#include "cloud/VaultScope.h"
#include "cloud/replication/CloudBindingPlanner.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "foundation/Logging.h"

#include <QString>
#include <QUuid>

#include <cstddef>
#include <vector>

namespace tw {

class DesktopCloudPreparedBindings;

class DesktopCloudBindingEligibility {
public:
    explicit DesktopCloudBindingEligibility(const CloudBindingPlan& plan);

    const VaultScope& scope() const { return scope_; }
    // The configuration of every eligible model profile, in plan order.
    const std::vector<VaultModelProfilePayload>& models() const { return models_; }
    // The configuration of every eligible connection, in plan order.
    const std::vector<VaultConnectionPayload>& connections() const { return connections_; }
    const std::vector<CloudBindingIssue>& issues() const { return issues_; }

private:
    VaultScope scope_;
    std::vector<VaultModelProfilePayload> models_;
    std::vector<VaultConnectionPayload> connections_;
    std::vector<CloudBindingIssue> issues_;
};

class DesktopCloudPreparedBindings {
public:
    // At most this many credentials over all eligible entries.
    static constexpr std::size_t maximumCredentials = 4096;

    // DesktopCloudPublicationError: storageUnavailable when `deviceID` is no
    // valid scope component (isValidScopeComponent),
    // limitExceeded for more than 4096 credentials (counted before any is
    // hashed), bindingChanged for two credentials whose IDs are equal when
    // lower-cased. A configuration that cannot be encoded passes its
    // VaultError on.
    static DesktopCloudPreparedBindings make(CloudBindingPlan plan, QString deviceID);

    DesktopCloudPreparedBindings(DesktopCloudPreparedBindings&&) noexcept = default;
    DesktopCloudPreparedBindings& operator=(DesktopCloudPreparedBindings&&) noexcept = default;
    DesktopCloudPreparedBindings(const DesktopCloudPreparedBindings&) = delete;
    DesktopCloudPreparedBindings& operator=(const DesktopCloudPreparedBindings&) = delete;

    // The plan as given, in its own order.
    const CloudBindingPlan& plan() const { return plan_; }
    // 64 lowercase hexadecimal characters (cloudBindingScopeKey).
    const QString& scopeKey() const { return scopeKey_; }
    // 64 lowercase hexadecimal characters over the whole prepared content.
    const QString& digest() const { return digest_; }
    // Every credential of the eligible entries, ordered by lower-cased ID:
    // position i is the i-th staged item of a batch.
    const std::vector<CloudBindingCredential>& credentials() const { return credentials_; }
    const QString& deviceID() const { return deviceID_; }

    // The keyring account of credential `index`'s staged item in `batch`:
    // the scope key, ":stage:", the batch in lower-case UUID text, ":" and
    // the digest of the credential's six parts (lower-cased ID and binding
    // ID, type name, Base64 fingerprint, version token, Base64 SHA-256 of
    // the secret). `index` lies inside credentials() (std::out_of_range
    // otherwise).
    QString stagedCredentialAccount(std::size_t index, const QUuid& batch) const;

private:
    DesktopCloudPreparedBindings() = default;

    CloudBindingPlan plan_;
    QString scopeKey_;
    QString digest_;
    std::vector<CloudBindingCredential> credentials_;
    // The digest of each credential's six parts, beside credentials_.
    std::vector<QString> credentialDigests_;
    QString deviceID_;
};

class DesktopCloudPublishedBindings {
public:
    // `id` is the committed batch's identifier; scope, models and
    // connections are taken from the prepared plan in plan order.
    DesktopCloudPublishedBindings(QUuid id, const DesktopCloudPreparedBindings& prepared);

    const QUuid& id() const { return id_; }
    const VaultScope& scope() const { return scope_; }
    const std::vector<VaultModelProfilePayload>& models() const { return models_; }
    const std::vector<VaultConnectionPayload>& connections() const { return connections_; }

private:
    QUuid id_;
    VaultScope scope_;
    std::vector<VaultModelProfilePayload> models_;
    std::vector<VaultConnectionPayload> connections_;
};

// The credential type's name in staged account names: "apiKey",
// "password", "pveToken", "sshPrivateKey" or "sshKeyPassphrase".
QString bindingCredentialTypeName(VaultCredentialType type);

// keychainAccountDigest of one credential's six parts: the two IDs as
// given (the callers lower-case them), the type's name, the fingerprint in
// standard Base64, the version token and the standard Base64 of the
// secret's SHA-256.
QString bindingCredentialDigest(const QString& id, const QString& bindingID, VaultCredentialType type,
                                const QByteArray& fingerprint, const QString& versionToken,
                                QByteArrayView secret);

} // namespace tw

TW_REDACTED_DEBUG(tw::DesktopCloudPreparedBindings)
