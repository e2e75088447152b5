/*
 * Turns the addresses a guest agent reported into a filtered, duplicate-free, sorted list. One
 * pass filters the entries and a final sort orders what is left, with no state kept between calls.
 */
#include "pve/PVEGuestAddressCandidate.h"

#include <QSet>

#include <algorithm>

namespace tw {

std::vector<PVEGuestAddressCandidate>
PVEGuestAddressCandidate::candidates(const std::vector<QEMUGuestNetworkInterface>& interfaces)
{
    QSet<QString> seen;
    std::vector<PVEGuestAddressCandidate> out;
    for (const auto& interface : interfaces) {
        for (const auto& entry : interface.ipAddresses) {
            const QString address = entry.address.trimmed();
            if (address.isEmpty())
                continue;
            const QString lower = address.toLower();
            // A family other than "ipv4", in whatever letter case, takes the IPv6 branch below and
            // is labelled IPv6.
            const bool isIPv4 = entry.family.toLower() == QLatin1String("ipv4");
            if (isIPv4) {
                if (lower.startsWith(QLatin1String("127.")) || lower.startsWith(QLatin1String("169.254."))
                    || lower.startsWith(QLatin1String("0.")))
                    continue;
                // Only the number of parts is checked: "10.0.0" gives three and is dropped.
                if (lower.split(u'.', Qt::SkipEmptyParts).size() != 4)
                    continue;
            } else if (lower == QLatin1String("::1") || lower == QLatin1String("::")
                       || lower.startsWith(QLatin1String("fe80:"))) {
                continue;
            }
            if (seen.contains(address))
                continue;
            seen.insert(address);
            out.push_back({address, interface.name, isIPv4 ? Family::ipv4 : Family::ipv6});
        }
    }
    // Addresses are unique by now, so the last comparison settles every tie and the order is fully
    // determined.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.family != b.family)
            return a.family == Family::ipv4;
        if (a.interfaceName != b.interfaceName)
            return a.interfaceName < b.interfaceName;
        return a.address < b.address;
    });
    return out;
}

} // namespace tw
