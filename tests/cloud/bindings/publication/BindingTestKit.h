#pragma once

// Plans of synced model profiles and connections for the binding tests:
// objects are numbered, a number's UUID carries it in its last group, and
// each credential fits the object it belongs to (its binding fingerprint)
// with a secret that names it.

#include "cloud/VaultScope.h"
#include "cloud/replication/CloudBindingPlanner.h"
#include "cloud/vault/VaultPayloadRecords.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tw::test::bindings {

// "00000000-0000-4000-8000-" and `n` in 12 hexadecimal digits.
inline std::string uuid(unsigned long long n)
{
    char tail[17];
    std::snprintf(tail, sizeof tail, "%012llx", n & 0xffffffffffffull);
    return std::string("00000000-0000-4000-8000-") + tail;
}

inline VaultScope scope(const char* vault = "0b7b7f0e-2a55-4d0c-9f3e-5d9b1a4c7e10")
{
    return VaultScope::validated(QStringLiteral("https://id.example/realms/tw"), QStringLiteral("subject-1"),
                                 QStringLiteral("6f1c1f44-8d53-4b36-9d2e-3a1f0c55e001"), QString::fromLatin1(vault));
}

inline QString deviceID()
{
    return QStringLiteral("device-1");
}

inline QByteArray secretOf(const std::string& id, const char* salt = "")
{
    return QByteArray("secret of ") + QByteArray::fromStdString(id) + salt;
}

// Model profile `n` and, when `withCredential`, its API key numbered
// 100000 + n.
inline VaultModelProfilePayload modelConfig(unsigned long long n, bool withCredential)
{
    VaultModelProfilePayload m;
    m.id = uuid(n);
    m.name = "model " + std::to_string(n);
    m.provider = "openai";
    m.endpoint = "https://api.example/v1";
    m.model = "gpt";
    m.protocolName = "openAIResponses";
    if (withCredential)
        m.credentialID = uuid(100000 + n);
    return m;
}

inline CloudBindingCredential credential(const std::string& id, const std::string& owner, VaultCredentialType type,
                                         QByteArray fingerprint, QByteArray secret,
                                         CloudBindingVersion version = CloudBindingVersion::server(5))
{
    return CloudBindingCredential{VaultCredentialPayload::make(id, owner, type, std::move(fingerprint),
                                                               VaultSecretBytes::copyOf(secret)),
                                  version};
}

inline CloudEligibleModel eligibleModel(unsigned long long n, bool withCredential = true,
                                        CloudBindingVersion version = CloudBindingVersion::server(3))
{
    CloudEligibleModel eligible{modelConfig(n, withCredential), version, std::nullopt};
    if (withCredential) {
        const std::string id = *eligible.config.credentialID;
        eligible.credential = credential(id, eligible.config.id, VaultCredentialType::apiKey,
                                         eligible.config.bindingFingerprint(), secretOf(id));
    }
    return eligible;
}

// An SSH connection `n` signing in with a key and its passphrase
// (credentials 200000 + 2n and 200000 + 2n + 1), or with a password
// (200000 + 2n) when `keyPair` is false.
inline CloudEligibleConnection eligibleConnection(unsigned long long n, bool keyPair = true,
                                                  CloudBindingVersion version = CloudBindingVersion::server(4))
{
    VaultConnectionPayload c;
    c.id = uuid(n);
    c.type = VaultConnectionType::ssh;
    c.displayName = "web " + std::to_string(n);
    c.host = "web-" + std::to_string(n) + ".example";
    c.port = 22;
    c.username = "ops";
    c.authMethod = keyPair ? VaultConnectionAuthMethod::sshPrivateKey : VaultConnectionAuthMethod::password;
    std::vector<VaultCredentialType> types;
    if (keyPair)
        types = {VaultCredentialType::sshPrivateKey, VaultCredentialType::sshKeyPassphrase};
    else
        types = {VaultCredentialType::password};
    for (std::size_t i = 0; i < types.size(); ++i)
        c.credentialIDs.push_back(uuid(200000 + 2 * n + i));
    CloudEligibleConnection eligible{c, version, {}};
    for (std::size_t i = 0; i < types.size(); ++i) {
        const std::string id = c.credentialIDs[i];
        eligible.credentials.push_back(credential(id, c.id, types[i], c.bindingFingerprint(types[i]), secretOf(id)));
    }
    return eligible;
}

inline CloudBindingPlan plan(std::vector<CloudEligibleModel> models, std::vector<CloudEligibleConnection> connections,
                             const VaultScope& planScope = scope())
{
    CloudBindingPlan out;
    out.scope = planScope;
    out.models = std::move(models);
    out.connections = std::move(connections);
    return out;
}

// `models` model profiles with a key each and `connections` key-pair
// connections.
inline CloudBindingPlan planOf(std::size_t models, std::size_t connections, const VaultScope& planScope = scope())
{
    std::vector<CloudEligibleModel> m;
    for (std::size_t i = 0; i < models; ++i)
        m.push_back(eligibleModel(1 + i));
    std::vector<CloudEligibleConnection> c;
    for (std::size_t i = 0; i < connections; ++i)
        c.push_back(eligibleConnection(50000 + i));
    return plan(std::move(m), std::move(c), planScope);
}

} // namespace tw::test::bindings
