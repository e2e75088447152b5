// The binding fingerprints that tie a synced credential to the connection
// or model profile it serves: SHA-256 over the credential-binding label and
// the fields that decide where the secret may be used. A credential pairs
// with a record only while these bytes are equal, so the parts, their order
// and their normalisation are fixed for every device.

#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultPayloadEndpoint.h"
#include "cloud/vault/VaultPayloadRecords.h"

#include <QString>

namespace tw {

namespace {

QByteArrayView bytesOf(std::string_view text)
{
    return {text.data(), static_cast<qsizetype>(text.size())};
}

QByteArray lowerCased(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toUtf8();
}

} // namespace

QByteArray VaultModelProfilePayload::bindingFingerprint() const
{
    validate();
    const auto components = vaultendpoint::parse(endpoint);
    if (!components)
        throw VaultError::invalidPayload();
    const auto endpointText = vaultendpoint::normalised(*components);
    if (!endpointText)
        throw VaultError::invalidPayload();
    const QByteArray input =
        labelledParts(cloudlabels::vault::credentialBinding,
                      {QByteArrayView("modelProfile"), lowerCased(id), bytesOf(provider), bytesOf(*endpointText),
                       QByteArrayView("apiKey")});
    return vaultcrypto::sha256(input);
}

QByteArray VaultConnectionPayload::bindingFingerprint(VaultCredentialType credential) const
{
    validate();
    using Auth = VaultConnectionAuthMethod;
    bool suits = false;
    switch (credential) {
    case VaultCredentialType::apiKey: suits = false; break;
    case VaultCredentialType::password: suits = authMethod == Auth::password; break;
    case VaultCredentialType::pveToken:
        suits = type == VaultConnectionType::pve && authMethod == Auth::pveToken;
        break;
    case VaultCredentialType::sshPrivateKey:
    case VaultCredentialType::sshKeyPassphrase:
        suits = type == VaultConnectionType::ssh && authMethod == Auth::sshPrivateKey;
        break;
    }
    if (!suits)
        throw VaultError::invalidPayload();
    const std::string portText = std::to_string(port);
    const QByteArray input = labelledParts(
        cloudlabels::vault::credentialBinding,
        {QByteArrayView("connection"), lowerCased(id), bytesOf(rawValue(type)), lowerCased(host), bytesOf(portText),
         bytesOf(username), bytesOf(rawValue(authMethod)), bytesOf(pveRealm.value_or(std::string())),
         bytesOf(pveTokenID.value_or(std::string())), bytesOf(rdpDomain.value_or(std::string())),
         bytesOf(rawValue(credential))});
    return vaultcrypto::sha256(input);
}

} // namespace tw
