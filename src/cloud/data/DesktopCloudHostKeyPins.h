#pragma once

// The SSH host-key pins as the data session sees them before it hands a
// synced connection's secret to a consumer: the consumer's peer proof names
// the host key it was shown and the pin generation it read with that key,
// and the secret leaves the keyring only when exactly that key, with that
// generation, is the one pinned for the connection's host and port right
// now. The cloud core knows nothing of the SSH layer; the program's
// composition hands in an implementation over its pin store.
//
// Both calls may wait on the keyring: workers only, never the UI thread.
// Any thread.

#include <QString>

#include <cstdint>
#include <optional>

namespace tw {

class DesktopCloudHostKeyPins {
public:
    // A pinned key (normalised) and its generation: a number above zero
    // that changes whenever the endpoint's pin is written again.
    struct Pin {
        QString publicKey;
        std::int64_t generation = 0;
        friend bool operator==(const Pin&, const Pin&) = default;
    };

    virtual ~DesktopCloudHostKeyPins() = default;

    // The pin of host:port now, none without one. Throws when the endpoint
    // is not valid or the pins cannot be read.
    virtual std::optional<Pin> pinnedHostKey(const QString& host, std::int64_t port) = 0;

    // Whether `publicKey`, read with `generation`, is the key pinned for
    // host:port now. False for no pin, another key, another generation, an
    // invalid endpoint or key, and when the pins cannot be read; never
    // throws.
    virtual bool isPinned(const QString& host, std::int64_t port, const QString& publicKey,
                          std::int64_t generation) = 0;
};

} // namespace tw
