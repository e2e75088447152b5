#pragma once

// Synced records of the assistant back into the program: a model-profile
// record into a model configuration (the record itself always kept), the
// checks that a set of downloaded credential records completes a profile or
// a connection, and the opening of one sealed record. Pure functions of their
// arguments, safe on any thread.

#include "ai/models/AIModelConfiguration.h"
#include "cloud/VaultScope.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "cloud/vault/VaultRootKey.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tw {

struct AICloudModelImport {
    // The record as received.
    VaultModelProfilePayload metadata;
    // Absent when the record cannot be used here (an interface this program
    // does not speak, an endpoint the model settings refuse).
    std::optional<AIModelConfiguration> native;
};

namespace AICloudImporter {

// Credential records as the caller holds them (none null).
using CredentialList = std::vector<const VaultCredentialPayload*>;

// The configuration of a profile record: none when its id is no UUID, its
// endpoint no URL, its interface googleGenerateContent or unknown, or the
// built configuration fails the model settings' check (https only, so an
// "http" record never imports). Tool capability and verification unset.
// Never throws.
AICloudModelImport modelImport(const VaultModelProfilePayload& record);

// The credentials by lower-cased identifier; AICloudExportError::
// duplicateIdentity when two identifiers are equal up to letter case.
std::unordered_map<std::string, const VaultCredentialPayload*> credentialIndex(const CredentialList& credentials);

// Whether the profile imports and one of `credentials` is its API key: named
// by the profile, of type apiKey, bound to the profile's id and carrying the
// profile's binding fingerprint. Fails only with the credential index's error
// and the vault's error of the profile's fingerprint.
bool hasVerifiedCredential(const VaultModelProfilePayload& profile, const CredentialList& credentials);

// Whether `credentials` hold every credential the connection lists, each
// bound to it with its fingerprint and of a type not seen before, and the
// types fit the connection's sign-in method. Fails only with the credential
// index's error.
bool hasCompleteCredentials(const VaultConnectionPayload& connection, const CredentialList& credentials);

// The payload of one sealed record, through the vault's own opening
// (VaultCrypto::openPayload); its errors unchanged.
VaultPayload openRecord(const VaultEnvelope& envelope, const VaultRootKey& root, const VaultScope& scope);

} // namespace AICloudImporter

} // namespace tw
