#pragma once

#include "pve/PVERecords.h"

#include <QString>

#include <vector>

namespace tw {

// An address a virtual machine's guest agent reported, worth offering as the
// host of a remote desktop bound to that machine.
struct PVEGuestAddressCandidate {
    enum class Family { ipv4, ipv6 };

    // As the agent wrote it, trimmed; letter case kept.
    QString address;
    QString interfaceName;
    Family family = Family::ipv4;

    QString id() const { return interfaceName + u':' + address; }

    // Loopback, link-local and unspecified addresses dropped, each address
    // once (the first interface that reported it), IPv4 before IPv6, then by
    // interface name and address. Never fails.
    static std::vector<PVEGuestAddressCandidate> candidates(const std::vector<QEMUGuestNetworkInterface>& interfaces);

    friend bool operator==(const PVEGuestAddressCandidate&, const PVEGuestAddressCandidate&) = default;
};

} // namespace tw
