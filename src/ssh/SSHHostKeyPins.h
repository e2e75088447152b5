#pragma once

// How the SSH command paths read a pin and turn it into the validator of a
// connection. The composition root installs the reader of the application's
// pin store (DesktopSSHHostKeyStore on "com.tarnwick.macos.ssh.host-pins.v1");
// tests install their own.

#include "ssh/TrustedHostKeyValidator.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tw {

class DesktopSSHHostKeyStore;

// Reads the pin of an endpoint (normalised key, or none). Blocking; throws
// DesktopSSHHostTrustError (invalidEndpoint, invalidPublicKey,
// storageUnavailable).
using HostKeyPinLookup = std::function<std::optional<QString>(const QString& host, qint64 port)>;

// Installs the pin reader of the process; an empty function removes it.
void setHostKeyPinLookup(HostKeyPinLookup lookup);

// The reader of a pin store (its blocking lookup), which it keeps alive.
HostKeyPinLookup hostKeyPinLookup(std::shared_ptr<const DesktopSSHHostKeyStore> store);

// Reads a pin with the installed reader; without one every read fails with
// storageUnavailable, so nothing connects. Blocking: call it off the UI
// thread.
std::optional<QString> lookupPinnedHostKey(const QString& host, qint64 port);

// The pinned-key check before any connection: no expected key, or no pin,
// is `unapproved`; an expected key that does not parse is `invalidPublicKey`;
// one that differs from the pin (both normalised) is `changed`; the store's
// own errors pass through. Returns the validator that accepts exactly that
// key. Blocking.
std::shared_ptr<const TrustedHostKeyValidator> verifyPinnedHostKey(const QString& host, qint64 port,
                                                                   const std::optional<QString>& expectedKey);

// The same check with the pin read by `pins` (empty: the installed reader).
std::shared_ptr<const TrustedHostKeyValidator> verifyPinnedHostKey(const HostKeyPinLookup& pins, const QString& host,
                                                                   qint64 port,
                                                                   const std::optional<QString>& expectedKey);

// Pin changes made in this process (an approval written to the pin store),
// for holders of a pin in memory that must not read the store on every
// check. The observer runs on the thread that wrote the pin; drop the
// returned handle to stop observing.
using HostKeyPinObserver = std::function<void(const QString& host, qint64 port, const QString& key)>;
std::shared_ptr<void> observeHostKeyPins(HostKeyPinObserver observer);
void announceHostKeyPin(const QString& host, qint64 port, const QString& key);

} // namespace tw
