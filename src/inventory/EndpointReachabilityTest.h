#pragma once

#include "inventory/ManagedServer.h"

#include <QCoroTask>

#include <chrono>

namespace tw {

// Does a saved server's endpoint accept a TCP connection? The default
// transport probe of the server directory.
class EndpointReachabilityTest {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{8000};

    // Parses the server's host with its port as default port, limits the port
    // to 0–65535 and opens a plain TCP connection (no proxy; nothing is sent).
    // True as soon as the connection is established; false when it fails or
    // when `timeout` passes first. The first decisive outcome counts and the
    // connection is closed at once. A host or port that cannot be connected to
    // at all (empty host, port 0) gives false without a connection. Never
    // fails; each call has its own socket and timer and runs on the calling
    // thread's event loop without blocking it.
    static QCoro::Task<bool> test(ManagedServer server, std::chrono::milliseconds timeout = defaultTimeout);
};

} // namespace tw
