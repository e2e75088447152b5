#pragma once

// The six records a vault payload can hold (payload schema version 2): a
// conversation with its messages, a task receipt, a connection, a model
// profile, the preferences and a credential, with the enumerations whose raw
// texts they carry. Texts are UTF-8 as they travel. Records are plain values
// built memberwise without checks; the strict decoder and canonicalJSON()
// (VaultPayload.h) apply the rules. The credential alone is built checked,
// holds its secret in owned, cleansed bytes, cannot be copied or compared,
// and prints redacted.

#include "cloud/CloudSyncRecords.h"
#include "cloud/vault/VaultSecretBytes.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QDebug;

namespace tw {

// Enumerations; each raw text is the case name.
enum class VaultMessageTimeSource { provided, legacyUnknown };
enum class VaultConnectionType { ssh, pve, rdp, vnc, docker };
enum class VaultConnectionAuthMethod { password, pveToken, sshPrivateKey, none };
enum class VaultGuestKind { qemu, lxc };
enum class VaultModelProtocol { openAIChatCompletions, openAIResponses, anthropicMessages, googleGenerateContent };
enum class VaultNetworkRoute { direct, systemProxy };
enum class VaultCredentialType { apiKey, password, pveToken, sshPrivateKey, sshKeyPassphrase };

inline constexpr std::array<VaultModelProtocol, 4> allVaultModelProtocols{
    VaultModelProtocol::openAIChatCompletions, VaultModelProtocol::openAIResponses,
    VaultModelProtocol::anthropicMessages, VaultModelProtocol::googleGenerateContent};

std::string_view rawValue(VaultMessageTimeSource value);
std::string_view rawValue(VaultConnectionType value);
std::string_view rawValue(VaultConnectionAuthMethod value);
std::string_view rawValue(VaultGuestKind value);
std::string_view rawValue(VaultModelProtocol value);
std::string_view rawValue(VaultNetworkRoute value);
std::string_view rawValue(VaultCredentialType value);

// Exact, case-sensitive matches of the raw texts; none for any other text.
std::optional<VaultMessageTimeSource> vaultMessageTimeSource(std::string_view raw);
std::optional<VaultConnectionType> vaultConnectionType(std::string_view raw);
std::optional<VaultConnectionAuthMethod> vaultConnectionAuthMethod(std::string_view raw);
std::optional<VaultGuestKind> vaultGuestKind(std::string_view raw);
std::optional<VaultModelProtocol> vaultModelProtocol(std::string_view raw);
std::optional<VaultNetworkRoute> vaultNetworkRoute(std::string_view raw);
std::optional<VaultCredentialType> vaultCredentialType(std::string_view raw);

// The program's own names of the model interfaces ("chatCompletions",
// "responses", "anthropicMessages", "googleGenerateContent") and network
// routes ("direct", "system"); exact match, none for any other text.
std::optional<VaultModelProtocol> vaultModelProtocolFromNativeName(std::string_view nativeProtocolName);
std::optional<VaultNetworkRoute> vaultNetworkRouteFromNativeName(std::string_view nativeRouteName);

struct VaultMessagePayload {
    std::string id;
    std::string role;
    std::string text;
    std::optional<std::string> createdAt; // present exactly when timeSource is provided
    VaultMessageTimeSource timeSource = VaultMessageTimeSource::provided;
    std::string status;
    std::optional<CloudReplyModel> model;
    std::optional<std::vector<CloudEvidence>> evidence; // an empty list is a value
    std::optional<std::vector<CloudAudit>> audits;
    friend bool operator==(const VaultMessagePayload&, const VaultMessagePayload&) = default;
};

struct VaultConversationPayload {
    std::string id;
    std::string title;
    bool titleManuallyEdited = false;
    std::string updatedAt;
    std::vector<VaultMessagePayload> messages;
    std::vector<CloudResource> resources;
    friend bool operator==(const VaultConversationPayload&, const VaultConversationPayload&) = default;
};

struct VaultTaskReceiptPayload {
    std::string id;
    std::string source;
    std::string status;
    std::string summary;
    std::string recordedAt;
    friend bool operator==(const VaultTaskReceiptPayload&, const VaultTaskReceiptPayload&) = default;
};

struct VaultConnectionPayload {
    std::string id;
    VaultConnectionType type = VaultConnectionType::ssh;
    std::string displayName;
    std::string host;
    std::int64_t port = 0;
    std::string username;
    VaultConnectionAuthMethod authMethod = VaultConnectionAuthMethod::password;
    std::optional<std::string> pveRealm;
    std::optional<std::string> pveTokenID;
    std::optional<std::string> rdpDomain;
    std::optional<std::string> parentConnectionID;
    std::optional<std::string> nodeID;
    std::optional<std::int64_t> guestID;
    std::optional<VaultGuestKind> guestKind;
    std::vector<std::string> credentialIDs;
    std::vector<CloudResource> relations;

    // The connection's field rules (type, auth method, host, port, parent);
    // VaultError::invalidPayload on the first broken one.
    void validate() const;
    // SHA-256 over the fields that decide where a credential of `type` may
    // be used; VaultError::invalidPayload when the connection breaks its
    // rules or does not take that credential type.
    QByteArray bindingFingerprint(VaultCredentialType type) const;

    friend bool operator==(const VaultConnectionPayload&, const VaultConnectionPayload&) = default;
};

struct VaultModelProfilePayload {
    std::string id;
    std::string name;
    std::string provider;
    std::string endpoint;
    std::string model;
    std::string protocolName; // JSON key "protocol"; normally a VaultModelProtocol raw text
    VaultNetworkRoute networkRoute = VaultNetworkRoute::direct;
    std::optional<std::string> credentialID;

    // The profile's field rules; VaultError::invalidPayload on the first
    // broken one.
    void validate() const;
    // Whether protocolName is exactly the raw text of one of `protocols`.
    bool usesProtocol(std::initializer_list<VaultModelProtocol> protocols) const;
    // SHA-256 over the kind, identity, provider and normalised endpoint, for
    // an API key; VaultError::invalidPayload when the profile breaks its rules.
    QByteArray bindingFingerprint() const;

    friend bool operator==(const VaultModelProfilePayload&, const VaultModelProfilePayload&) = default;
};

struct VaultPreferencesPayload {
    std::string id;
    std::string language;
    std::string appearance;
    std::optional<double> alertThreshold;
    std::optional<std::string> defaultModelID;
    friend bool operator==(const VaultPreferencesPayload&, const VaultPreferencesPayload&) = default;
};

class VaultCredentialPayload {
public:
    // The JSON form, its five fields unchecked. Holds the secret too, so it
    // is not copyable and prints redacted.
    struct Wire {
        std::string id;
        std::string bindingID;
        VaultCredentialType credentialType = VaultCredentialType::password;
        QByteArray bindingFingerprint;
        VaultSecretBytes secret;
    };

    // Checked construction: both identifiers UUIDs, a 32-byte fingerprint,
    // a secret of 1 to 65,536 bytes; VaultError::invalidPayload otherwise.
    static VaultCredentialPayload make(std::string id, std::string bindingID, VaultCredentialType credentialType,
                                       QByteArray bindingFingerprint, VaultSecretBytes secret);
    static VaultCredentialPayload fromWire(Wire wire);
    // A second owner of the secret, for the JSON writer.
    Wire wire() const;

    VaultCredentialPayload(VaultCredentialPayload&&) noexcept = default;
    VaultCredentialPayload& operator=(VaultCredentialPayload&&) noexcept = default;
    VaultCredentialPayload(const VaultCredentialPayload&) = delete;
    VaultCredentialPayload& operator=(const VaultCredentialPayload&) = delete;

    const std::string& id() const { return id_; }
    const std::string& bindingID() const { return bindingID_; }
    VaultCredentialType credentialType() const { return credentialType_; }
    const QByteArray& bindingFingerprint() const { return bindingFingerprint_; }

    // Hands the secret to `operation` and returns its result; the view must
    // not outlive the call.
    template <typename Operation>
    decltype(auto) withSecret(Operation&& operation) const
    {
        return operation(secret_.view());
    }

private:
    VaultCredentialPayload() = default;
    std::string id_;
    std::string bindingID_;
    VaultCredentialType credentialType_ = VaultCredentialType::password;
    QByteArray bindingFingerprint_;
    VaultSecretBytes secret_;
};

// "VaultCredentialPayload(<redacted>)" and "VaultCredentialPayload::Wire(<redacted>)".
QDebug operator<<(QDebug debug, const VaultCredentialPayload&);
QDebug operator<<(QDebug debug, const VaultCredentialPayload::Wire&);

} // namespace tw
