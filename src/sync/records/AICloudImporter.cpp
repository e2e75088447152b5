/*
 * Turns downloaded records into a local model configuration and decides whether the credentials
 * beside them fit. configurationOf is the gate for a model profile: modelImport stores its result
 * next to the record, and hasVerifiedCredential refuses a profile that does not pass it. Both
 * credential checks build credentialIndex first, so a duplicate identifier throws before either
 * gives an answer; they then match on identifier, owner and binding fingerprint. openRecord stands
 * apart and only hands its arguments to VaultCrypto.
 */
#include "sync/records/AICloudImporter.h"

#include "ai/models/AIModelConnectionError.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Uuid.h"
#include "sync/records/AICloudExportError.h"
#include "sync/records/CloudSyncIdentifiers.h"

#include <set>

namespace tw::AICloudImporter {

namespace {

QString text(const std::string& utf8Text)
{
    return QString::fromStdString(utf8Text);
}

std::string lowered(const std::string& utf8Text)
{
    return lowerCasedIdentifier(text(utf8Text)).toStdString();
}

// Empty for two different reasons: a name vaultModelProtocol does not recognise, and
// googleGenerateContent, which it does recognise but which has no counterpart here.
std::optional<LLMProtocol> nativeProtocol(const std::string& recordName)
{
    const std::optional<VaultModelProtocol> protocol = vaultModelProtocol(recordName);
    if (!protocol)
        return std::nullopt;
    switch (*protocol) {
    case VaultModelProtocol::openAIChatCompletions: return LLMProtocol::chatCompletions;
    case VaultModelProtocol::openAIResponses: return LLMProtocol::responses;
    case VaultModelProtocol::anthropicMessages: return LLMProtocol::anthropicMessages;
    case VaultModelProtocol::googleGenerateContent: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<AIModelConfiguration> configurationOf(const VaultModelProfilePayload& record)
{
    const std::optional<QUuid> id = parseUuid(text(record.id));
    std::optional<AIModelEndpoint> endpoint = AIModelEndpoint::fromText(text(record.endpoint));
    const std::optional<LLMProtocol> protocol = nativeProtocol(record.protocolName);
    if (!id || !endpoint || !protocol)
        return std::nullopt;

    AIModelConfiguration configuration;
    configuration.id = *id;
    configuration.provider = text(record.provider);
    configuration.endpoint = std::move(*endpoint);
    configuration.model = text(record.model);
    // Any route other than direct becomes system.
    configuration.networkRoute = record.networkRoute == VaultNetworkRoute::direct ? AIModelNetworkRoute::direct
                                                                                  : AIModelNetworkRoute::system;
    configuration.name = text(record.name);
    configuration.apiProtocol = *protocol;
    // Has to run after the last field is set, since it judges the whole configuration. A refusal
    // arrives as an exception and becomes "no configuration", which keeps modelImport from failing
    // on it.
    try {
        configuration.validate();
    } catch (const AIModelConnectionError&) {
        return std::nullopt;
    }
    return configuration;
}

} // namespace

AICloudModelImport modelImport(const VaultModelProfilePayload& record)
{
    return AICloudModelImport{record, configurationOf(record)};
}

// The values are the caller's own pointers, so the index must not outlive the records behind the
// list. Each entry is dereferenced without a null test.
std::unordered_map<std::string, const VaultCredentialPayload*> credentialIndex(const CredentialList& credentials)
{
    std::unordered_map<std::string, const VaultCredentialPayload*> index;
    index.reserve(credentials.size());
    // emplace leaves an existing entry alone and reports false, so "AB12" followed by "ab12"
    // throws instead of silently picking one of the two.
    for (const VaultCredentialPayload* credential : credentials)
        if (!index.emplace(lowered(credential->id()), credential).second)
            throw AICloudExportError::duplicateIdentity();
    return index;
}

bool hasVerifiedCredential(const VaultModelProfilePayload& profile, const CredentialList& credentials)
{
    // Built before the profile is looked at: duplicates throw even when the profile names no
    // credential or does not import.
    const auto index = credentialIndex(credentials);
    if (!configurationOf(profile) || !profile.credentialID)
        return false;
    const auto found = index.find(lowered(*profile.credentialID));
    if (found == index.end())
        return false;
    const VaultCredentialPayload& credential = *found->second;
    if (credential.credentialType() != VaultCredentialType::apiKey)
        return false;
    if (lowered(credential.bindingID()) != lowered(profile.id))
        return false;
    return profile.bindingFingerprint() == credential.bindingFingerprint();
}

bool hasCompleteCredentials(const VaultConnectionPayload& connection, const CredentialList& credentials)
{
    const auto index = credentialIndex(credentials);
    // Without sign-in the connection must list nothing; credentials that were merely passed in do
    // not count against it.
    if (connection.authMethod == VaultConnectionAuthMethod::none)
        return connection.credentialIDs.empty();

    std::set<VaultCredentialType> types;
    const std::string connectionID = lowered(connection.id);
    for (const std::string& id : connection.credentialIDs) {
        const auto found = index.find(lowered(id));
        if (found == index.end())
            return false;
        const VaultCredentialPayload& credential = *found->second;
        if (lowered(credential.bindingID()) != connectionID)
            return false;
        // Asking the connection for its fingerprint can throw a VaultError; that counts as an
        // unfit credential, so the caller gets false and no exception.
        try {
            if (connection.bindingFingerprint(credential.credentialType()) != credential.bindingFingerprint())
                return false;
        } catch (const VaultError&) {
            return false;
        }
        // An identifier listed twice also ends here, because its type is already in the set.
        if (!types.insert(credential.credentialType()).second)
            return false;
    }

    using Type = VaultCredentialType;
    // Whole sets are compared, so a missing type and an extra one both fail: for password, {} and
    // {password, pveToken} are false. A private key may come with or without its passphrase, but a
    // passphrase alone is not enough.
    switch (connection.authMethod) {
    case VaultConnectionAuthMethod::password: return types == std::set<Type>{Type::password};
    case VaultConnectionAuthMethod::pveToken: return types == std::set<Type>{Type::pveToken};
    case VaultConnectionAuthMethod::sshPrivateKey:
        return types == std::set<Type>{Type::sshPrivateKey}
               || types == std::set<Type>{Type::sshPrivateKey, Type::sshKeyPassphrase};
    case VaultConnectionAuthMethod::none: return false;
    }
    return false;
}

VaultPayload openRecord(const VaultEnvelope& envelope, const VaultRootKey& root, const VaultScope& scope)
{
    return VaultCrypto::openPayload(envelope, root, scope);
}

} // namespace tw::AICloudImporter
