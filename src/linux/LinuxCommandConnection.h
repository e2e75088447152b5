#pragma once

// Where, as whom and against which host key a Linux command runs. The
// credential broker makes these from a saved server, its stored credential
// and the approved host key; the executors only read them. Printing one never
// shows the password.

#include "inventory/ServerEndpoint.h"

#include <QString>

#include <optional>

class QDebug;

namespace tw {

struct LinuxCommandConnection {
    ServerEndpoint endpoint;
    QString username;
    // Password authentication; also the sudo password of privileged paths.
    QString password;
    // The host key the server must present, as the pin store keeps it.
    std::optional<QString> hostPublicKey;

    // Texts compare by canonical equivalence; an absent key equals only an
    // absent key.
    friend bool operator==(const LinuxCommandConnection& a, const LinuxCommandConnection& b);
};

// Feeds host, port, user name, password, then 0 for an absent key or 1 and
// the key. Equal connections hash equally.
size_t qHash(const LinuxCommandConnection& connection, size_t seed = 0) noexcept;

QDebug operator<<(QDebug debug, const LinuxCommandConnection& connection);

} // namespace tw
