#pragma once

// The six kinds of synced object, written in JSON as their raw texts, with
// the largest plaintext each may seal (its largest ciphertext is 16 bytes
// more, the tag), and the release's envelope constants.

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tw {

enum class VaultObjectKind { conversation, connection, modelProfile, taskReceipt, preferences, credential };

inline constexpr std::array<VaultObjectKind, 6> allVaultObjectKinds{
    VaultObjectKind::conversation, VaultObjectKind::connection, VaultObjectKind::modelProfile,
    VaultObjectKind::taskReceipt,  VaultObjectKind::preferences, VaultObjectKind::credential};

constexpr std::string_view rawValue(VaultObjectKind kind)
{
    switch (kind) {
    case VaultObjectKind::conversation: return "conversation";
    case VaultObjectKind::connection: return "connection";
    case VaultObjectKind::modelProfile: return "modelProfile";
    case VaultObjectKind::taskReceipt: return "taskReceipt";
    case VaultObjectKind::preferences: return "preferences";
    case VaultObjectKind::credential: return "credential";
    }
    return {};
}

// Exactly the six raw texts, case-sensitive.
constexpr std::optional<VaultObjectKind> vaultObjectKind(std::string_view raw)
{
    for (VaultObjectKind kind : allVaultObjectKinds)
        if (rawValue(kind) == raw)
            return kind;
    return std::nullopt;
}

constexpr std::uint64_t maximumPlaintextBytes(VaultObjectKind kind)
{
    switch (kind) {
    case VaultObjectKind::conversation: return 16u * 1024 * 1024;
    case VaultObjectKind::credential: return 64u * 1024;
    default: return 256u * 1024;
    }
}

constexpr std::uint64_t maximumCiphertextBytes(VaultObjectKind kind)
{
    return maximumPlaintextBytes(kind) + 16;
}

// What this release speaks.
namespace CloudReleaseCapabilities {
inline constexpr std::uint64_t envelopeCryptoVersion = 1;
inline constexpr std::uint32_t payloadSchemaVersion = 2;
inline constexpr std::uint64_t maximumEnvelopeDocumentBytes = 25'165'824; // 24 MiB
} // namespace CloudReleaseCapabilities

} // namespace tw
