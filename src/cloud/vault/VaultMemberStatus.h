#pragma once

// A device's standing in the vault's membership, written in JSON as its
// raw text: "pending", "approved" or "revoked" (case-sensitive). The root
// keys of new epochs go only to approved members.

#include <optional>
#include <string_view>

namespace tw {

enum class VaultMemberStatus { pending, approved, revoked };

constexpr std::string_view rawValue(VaultMemberStatus status)
{
    switch (status) {
    case VaultMemberStatus::pending: return "pending";
    case VaultMemberStatus::approved: return "approved";
    case VaultMemberStatus::revoked: return "revoked";
    }
    return {};
}

// Exactly the three raw texts; none for any other, also one that differs
// only in letter case.
constexpr std::optional<VaultMemberStatus> vaultMemberStatus(std::string_view raw)
{
    for (VaultMemberStatus status : {VaultMemberStatus::pending, VaultMemberStatus::approved, VaultMemberStatus::revoked})
        if (rawValue(status) == raw)
            return status;
    return std::nullopt;
}

} // namespace tw
