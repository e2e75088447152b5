#include "ssh/SSHHostKeyPins.h"

#include "ssh/DesktopSSHHostKeyStore.h"
#include "ssh/SSHHostKey.h"

#include <mutex>

namespace tw {

namespace {

std::mutex& lookupMutex()
{
    static std::mutex mutex;
    return mutex;
}

HostKeyPinLookup& installedLookup()
{
    static HostKeyPinLookup lookup;
    return lookup;
}

} // namespace

void setHostKeyPinLookup(HostKeyPinLookup lookup)
{
    std::lock_guard guard(lookupMutex());
    installedLookup() = std::move(lookup);
}

std::optional<QString> lookupPinnedHostKey(const QString& host, qint64 port)
{
    HostKeyPinLookup lookup;
    {
        std::lock_guard guard(lookupMutex());
        lookup = installedLookup();
    }
    if (!lookup)
        throw DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::storageUnavailable);
    return lookup(host, port);
}

HostKeyPinLookup hostKeyPinLookup(std::shared_ptr<const DesktopSSHHostKeyStore> store)
{
    return [store = std::move(store)](const QString& host, qint64 port) {
        return store->lookupApprovedHostKeySync(host, port);
    };
}

std::shared_ptr<const TrustedHostKeyValidator> verifyPinnedHostKey(const QString& host, qint64 port,
                                                                   const std::optional<QString>& expectedKey)
{
    return verifyPinnedHostKey(HostKeyPinLookup(), host, port, expectedKey);
}

std::shared_ptr<const TrustedHostKeyValidator> verifyPinnedHostKey(const HostKeyPinLookup& pins, const QString& host,
                                                                   qint64 port,
                                                                   const std::optional<QString>& expectedKey)
{
    using Case = DesktopSSHHostTrustError::Case;
    if (!expectedKey)
        throw DesktopSSHHostTrustError(Case::unapproved);
    const std::optional<QString> pinned = pins ? pins(host, port) : lookupPinnedHostKey(host, port);
    if (!pinned)
        throw DesktopSSHHostTrustError(Case::unapproved);
    const QString expected = normalizedHostKey(*expectedKey);
    if (expected != normalizedHostKey(*pinned))
        throw DesktopSSHHostTrustError(Case::changed);
    return std::make_shared<const TrustedHostKeyValidator>(expected);
}

} // namespace tw
