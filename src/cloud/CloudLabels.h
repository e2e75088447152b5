#pragma once

// The fixed labels that open what this computer signs with its device key.
// Each is versioned ASCII, the same on every device and on the cloud
// service, and no two are alike, so a signature made for one purpose is
// never valid for another. A label changes only with its version.

#include <QByteArrayView>

namespace tw::cloudlabels {

// Opens every device-action proof message; a zero byte follows it there.
inline constexpr char deviceActionProof[] = "tarnwick-device-action-proof-v1";

// Opens every enrolment challenge the service issues, line feed included.
// During enrolment the installation key signs nothing else.
inline constexpr char deviceEnrollment[] = "tarnwick-device-enrolment-challenge-v1\n";

inline constexpr QByteArrayView deviceActionProofBytes{deviceActionProof, sizeof(deviceActionProof) - 1};
inline constexpr QByteArrayView deviceEnrollmentBytes{deviceEnrollment, sizeof(deviceEnrollment) - 1};

// Opens every signed cloud-data request (the vault's change feed, objects,
// keys and control); a zero byte follows it there.
inline constexpr char cloudDataProof[] = "tarnwick-cloud-data-proof-v1";
inline constexpr QByteArrayView cloudDataProofBytes{cloudDataProof, sizeof(cloudDataProof) - 1};

// The local replica's sealed edits (replica/CloudLocalSnapshot): the
// causal base's framing, the additional data and the per-object key.
namespace replica {
inline constexpr QByteArrayView snapshotBase{"tarnwick-replica-snapshot-base-v1"};
inline constexpr QByteArrayView snapshotAdditionalData{"tarnwick-replica-snapshot-aad-v1"};
inline constexpr QByteArrayView snapshotObjectKey{"tarnwick-replica-snapshot-object-key-v1"};
} // namespace replica

// The account vault's labels, each the first framed part of labelledParts():
// one per purpose, the same on every device and on the cloud service.
namespace vault {
inline constexpr QByteArrayView objectAAD{"tarnwick-vault-object-aad-v1"};
inline constexpr QByteArrayView objectKey{"tarnwick-vault-object-key-v1"};
inline constexpr QByteArrayView scopeDigest{"tarnwick-vault-scope-v1"};
inline constexpr QByteArrayView authorizationKey{"tarnwick-vault-authorization-key-v1"};
inline constexpr QByteArrayView memberContext{"tarnwick-vault-member-context-v1"};
inline constexpr QByteArrayView pairingVerification{"tarnwick-vault-pairing-verification-v1"};
// A request the new computer committed to (verification version 3): its
// member context, the commitment to its own value, and the code over both
// computers' values.
inline constexpr QByteArrayView committedMemberContext{"tarnwick-vault-member-context-v2"};
inline constexpr QByteArrayView unlockCommitment{"tarnwick-vault-unlock-commitment-v1"};
inline constexpr QByteArrayView committedPairingVerification{"tarnwick-vault-pairing-verification-v2"};
inline constexpr QByteArrayView memberHPKE{"tarnwick-vault-member-hpke-v1"};
inline constexpr QByteArrayView memberSignature{"tarnwick-vault-member-signature-v1"};
inline constexpr QByteArrayView recoveryChecksum{"tarnwick-vault-recovery-checksum-v1"};
inline constexpr QByteArrayView recoveryKey{"tarnwick-vault-recovery-key-v1"};
inline constexpr QByteArrayView recoveryAuthorizationKey{"tarnwick-vault-recovery-authorization-key-v1"};
inline constexpr QByteArrayView recoveryAdditionalData{"tarnwick-vault-recovery-aad-v1"};
inline constexpr QByteArrayView recoverySignature{"tarnwick-vault-recovery-signature-v1"};
inline constexpr QByteArrayView recoverMember{"tarnwick-vault-recover-member-v1"};
// The log head a recovery file names.
inline constexpr QByteArrayView recoveryHead{"tarnwick-vault-recovery-head-v1"};
inline constexpr QByteArrayView epochSignature{"tarnwick-vault-epoch-signature-v1"};
// The message of a plan that names the log head it was made under.
inline constexpr QByteArrayView epochSignatureWithHead{"tarnwick-vault-epoch-signature-v2"};
inline constexpr QByteArrayView epochPackages{"tarnwick-vault-epoch-packages-v1"};
inline constexpr QByteArrayView epochRecipient{"tarnwick-vault-epoch-recipient-v1"};
inline constexpr QByteArrayView credentialBinding{"tarnwick-vault-credential-binding-v1"};
inline constexpr QByteArrayView epochCompletion{"tarnwick-vault-epoch-completion-v1"};
inline constexpr QByteArrayView memberStatement{"tarnwick-vault-member-statement-v1"};
inline constexpr QByteArrayView memberConfirmation{"tarnwick-vault-member-confirmation-v1"};
inline constexpr QByteArrayView memberFingerprint{"tarnwick-vault-member-fingerprint-v1"};
inline constexpr QByteArrayView memberRecord{"tarnwick-vault-member-record-v1"};
// The code two computers compare over the log head each holds.
inline constexpr QByteArrayView historyCode{"tarnwick-vault-history-code-v1"};
inline constexpr QByteArrayView memberRecordDigest{"tarnwick-vault-member-record-digest-v1"};
} // namespace vault

// The local replica's labels, each the first framed part of labelledParts():
// `path` names a scope's replica directory (its SHA-256 in hex), `scope` is
// the stored scope blob the replica checks at every opening. Changing either
// orphans every replica on disk.
namespace replica {
inline constexpr QByteArrayView path{"tarnwick-cloud-replica-path-v1"};
inline constexpr QByteArrayView scope{"tarnwick-cloud-replica-scope-v1"};
static_assert(path.size() == 30);
static_assert(scope.size() == 31);
} // namespace replica

} // namespace tw::cloudlabels
