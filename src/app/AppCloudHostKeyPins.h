#pragma once

// The SSH pin store as the account's data session checks a consumer's host
// key before it hands out a synced connection's password. The key is
// compared the way the SSH gate compares it (both normalised, the pin read
// from the store); the generation of an endpoint's pin starts at 1 and
// grows with every pin written for that endpoint in this process, so a key
// read before a replacement no longer passes once the pin moved on, even
// when it was replaced by the same key again.

#include "cloud/data/DesktopCloudHostKeyPins.h"
#include "ssh/SSHHostKeyPins.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tw {

class AppCloudHostKeyPins final : public DesktopCloudHostKeyPins {
public:
    // `lookup` reads a pin from the store (blocking).
    explicit AppCloudHostKeyPins(HostKeyPinLookup lookup);

    std::optional<Pin> pinnedHostKey(const QString& host, std::int64_t port) override;
    bool isPinned(const QString& host, std::int64_t port, const QString& publicKey, std::int64_t generation) override;

private:
    struct Generations {
        std::mutex mutex;
        std::map<std::pair<QString, std::int64_t>, std::int64_t> written;
        std::int64_t of(const QString& host, std::int64_t port);
    };

    // The normalised key pinned now and the generation it was read under;
    // throws like the lookup.
    std::optional<Pin> readPin(const QString& host, std::int64_t port);

    HostKeyPinLookup lookup_;
    std::shared_ptr<Generations> generations_;
    std::shared_ptr<void> observer_;
};

} // namespace tw
