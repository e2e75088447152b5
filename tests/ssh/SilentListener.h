#pragma once

// A TCP listener on loopback that accepts connections (the kernel completes
// the handshake) but never speaks: an SSH client connected to it waits for a
// banner that never comes.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw::test {

class SilentListener {
public:
    SilentListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(fd_, 4) == 0;
        socklen_t length = sizeof address;
        if (listening_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // Bound to loopback and listening.
    bool isListening() const { return listening_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    bool listening_ = false;
    int port_ = 0;
};

} // namespace tw::test
