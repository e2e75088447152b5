/*
 * Pairs each pinned SSH host key with a generation, a counter per host and port that rises
 * whenever a pin is reported written. The observer counts, readPin() reads key and counter as one,
 * and isPinned() checks later that both still hold.
 */
#include "app/AppCloudHostKeyPins.h"

#include "ssh/SSHHostKey.h"

namespace tw {

std::int64_t AppCloudHostKeyPins::Generations::of(const QString& host, std::int64_t port)
{
    std::lock_guard guard(mutex);
    const auto found = written.find({host, port});
    // An endpoint with no write seen is at 1. The observer inserts 1 and then increments, so the
    // first write gives 2.
    return found == written.end() ? 1 : found->second;
}

AppCloudHostKeyPins::AppCloudHostKeyPins(HostKeyPinLookup lookup)
    : lookup_(std::move(lookup)), generations_(std::make_shared<Generations>())
{
    // The callback holds the counters weakly, so a notice arriving after this object is gone does
    // nothing.
    std::weak_ptr<Generations> weak = generations_;
    observer_ = observeHostKeyPins([weak](const QString& host, qint64 port, const QString&) {
        const auto generations = weak.lock();
        if (!generations)
            return;
        std::lock_guard guard(generations->mutex);
        auto [entry, added] = generations->written.try_emplace({host, port}, 1);
        ++entry->second;
    });
}

std::optional<DesktopCloudHostKeyPins::Pin> AppCloudHostKeyPins::readPin(const QString& host, std::int64_t port)
{
    if (!lookup_)
        throw DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::storageUnavailable);
    const ServerEndpoint endpoint = validateSSHEndpoint(host, port);
    // A pin written while the store was read would leave the key and the
    // generation of two different pins; read until both belong to one.
    for (int round = 0; round < 8; ++round) {
        const std::int64_t before = generations_->of(endpoint.host, endpoint.port);
        const std::optional<QString> pinned = lookup_(endpoint.host, endpoint.port);
        if (generations_->of(endpoint.host, endpoint.port) != before)
            continue;
        if (!pinned)
            return std::nullopt;
        return Pin{normalizedHostKey(*pinned), before};
    }
    // Eight disturbed reads in a row end in the same error as a missing lookup.
    throw DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::storageUnavailable);
}

std::optional<DesktopCloudHostKeyPins::Pin> AppCloudHostKeyPins::pinnedHostKey(const QString& host,
                                                                                std::int64_t port)
{
    return readPin(host, port);
}

bool AppCloudHostKeyPins::isPinned(const QString& host, std::int64_t port, const QString& publicKey,
                                   std::int64_t generation)
{
    try {
        const std::optional<Pin> pin = readPin(host, port);
        // The key alone is not enough: if the same key is written again after a read at generation
        // 2, the counter is 3 and the answer is false.
        return pin && pin->generation == generation && pin->publicKey == normalizedHostKey(publicKey);
    } catch (...) {
        // An invalid endpoint, an unreadable store or a malformed key all count as not pinned.
        return false;
    }
}

} // namespace tw
