#pragma once

// A terminal transport that logs in with a password says whether its last
// connect failed because the server refused that password, so that whoever
// opened it can ask for another password instead of reporting a failure.
// Header-only: the terminal views ask it of the transport they hold.

namespace tw {

class SSHPasswordRefusal {
public:
    virtual bool passwordRefused() const = 0;

protected:
    SSHPasswordRefusal() = default;
    SSHPasswordRefusal(const SSHPasswordRefusal&) = default;
    SSHPasswordRefusal& operator=(const SSHPasswordRefusal&) = default;
    ~SSHPasswordRefusal() = default;
};

} // namespace tw
