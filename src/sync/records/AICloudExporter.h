#pragma once

// The assistant's records as the account's vault keeps them: a conversation,
// a model profile, and the credential record bound to a model profile or a
// connection. Pure functions of their arguments: no state, no I/O, safe on
// any thread.

#include "ai/models/AIModelConfiguration.h"
#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "cloud/vault/VaultSecretBytes.h"
#include "foundation/Date.h"
#include "sync/records/AICloudConversationSource.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace tw::AICloudExporter {

// The most messages a conversation record holds, and the largest redacted
// message text in UTF-8 bytes.
inline constexpr std::size_t maximumMessages = 20'000;
inline constexpr std::size_t maximumMessageTextBytes = 262'144;
// The largest redacted evidence or audit summary in UTF-8 bytes.
inline constexpr std::size_t maximumSummaryBytes = 65'536;

// The largest encoded size of a record of `kind`: 16 MiB for conversations,
// 64 KiB for credentials, 256 KiB for the others.
std::uint64_t encodedSizeLimit(VaultObjectKind kind);

// The record's size as the vault judges it: the byte count of its JSON with
// members sorted and "/" unescaped. VaultError::oversized above the limit of
// `kind` (equal passes). The record's other rules are not judged here.
void checkEncodedSize(const VaultConversationPayload& record, VaultObjectKind kind);
void checkEncodedSize(const VaultConnectionPayload& record, VaultObjectKind kind);
void checkEncodedSize(const VaultModelProfilePayload& record, VaultObjectKind kind);
void checkEncodedSize(const VaultTaskReceiptPayload& record, VaultObjectKind kind);
void checkEncodedSize(const VaultPreferencesPayload& record, VaultObjectKind kind);

// An internet date-time in UTC: "2025-03-01T08:15:30Z", with ".123" before
// the "Z" when the date has a fractional second. AICloudExportError::
// invalidProjection for a date that is not a finite number.
std::string cloudTimestamp(const Date& date);

// One conversation as a record. Fails with AICloudExportError::
// invalidProjection (identifier not a UUID, more than 20,000 messages,
// message identifiers equal up to letter case, a message identifier not a
// UUID, a status other than completed, interrupted, cancelled, unknown,
// failed or rejected, a reply model on a message that is not the
// assistant's, a date that is not finite), AICloudExportError::
// duplicateIdentity (evidence or audit identifiers equal up to letter case)
// or VaultError::oversized (a redacted text or summary over its limit, an
// evidence or audit identifier not a UUID, the record over 16 MiB). Nothing
// is returned on failure.
AICloudConversationExport exportConversations(const AICloudConversationSource& source,
                                              const AICloudRedaction& redact);

// One model profile as a record naming `credentialID` (lower-cased) when
// given; the key itself never goes into it. Fails with the configuration's
// own AIModelConnectionError::invalidConfiguration, AICloudExportError::
// invalidProjection (a credential identifier that is no UUID),
// VaultError::invalidPayload (the record's rules) or VaultError::oversized.
VaultModelProfilePayload exportModelProfile(const AIModelConfiguration& configuration,
                                            const std::optional<QString>& credentialID);

// The credential record of a model profile's API key, after checking that
// the profile names `credentialID` (compared lower-cased) and that its
// binding fingerprint is `fingerprint`; AICloudExportError::
// credentialBindingMismatch otherwise, the vault's errors of the fingerprint
// and of the record's construction unchanged.
VaultCredentialPayload verifiedBinding(const VaultModelProfilePayload& profile, const QString& credentialID,
                                       VaultSecretBytes secret, const QByteArray& fingerprint);

// The same for a connection's credential of `type`: the connection must list
// `credentialID` among its credentialIDs (compared lower-cased) and its
// fingerprint for `type` must be `fingerprint`.
VaultCredentialPayload verifiedBinding(const VaultConnectionPayload& connection, const QString& credentialID,
                                       VaultSecretBytes secret, const QByteArray& fingerprint,
                                       VaultCredentialType type);

} // namespace tw::AICloudExporter
