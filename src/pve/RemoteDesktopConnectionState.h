#pragma once

#include "pve/RemoteDesktopError.h"

#include <QString>
#include <type_traits>
#include <variant>

namespace tw {

// The state of one remote-desktop session. Sessions start in idle; a Proxmox
// console goes ticketing → connecting → negotiating → streaming (its single
// retry is reconnecting with attempt 1), an RDP session connecting →
// negotiating → streaming; any state may end in failed or closed.
class RemoteDesktopConnectionState {
public:
    struct Idle {
        friend bool operator==(Idle, Idle) { return true; }
    };
    struct Ticketing {
        friend bool operator==(Ticketing, Ticketing) { return true; }
    };
    struct Connecting {
        friend bool operator==(Connecting, Connecting) { return true; }
    };
    struct Negotiating {
        friend bool operator==(Negotiating, Negotiating) { return true; }
    };
    struct Streaming {
        friend bool operator==(Streaming, Streaming) { return true; }
    };
    struct Reconnecting {
        qint64 attempt = 1;
        friend bool operator==(Reconnecting, Reconnecting) = default;
    };
    struct Failed {
        RemoteDesktopError error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Closed {
        friend bool operator==(Closed, Closed) { return true; }
    };
    using Value = std::variant<Idle, Ticketing, Connecting, Negotiating, Streaming, Reconnecting, Failed, Closed>;

    enum class Kind { idle, ticketing, connecting, negotiating, streaming, reconnecting, failed, closed };

    RemoteDesktopConnectionState() = default;
    template <class Case>
        requires std::is_constructible_v<Value, Case>
    RemoteDesktopConnectionState(Case value) : value_(std::move(value))
    {
    }

    static RemoteDesktopConnectionState idle() { return Idle{}; }
    static RemoteDesktopConnectionState ticketing() { return Ticketing{}; }
    static RemoteDesktopConnectionState connecting() { return Connecting{}; }
    static RemoteDesktopConnectionState negotiating() { return Negotiating{}; }
    static RemoteDesktopConnectionState streaming() { return Streaming{}; }
    static RemoteDesktopConnectionState reconnecting(qint64 attempt) { return Reconnecting{attempt}; }
    static RemoteDesktopConnectionState failed(RemoteDesktopError error) { return Failed{std::move(error)}; }
    static RemoteDesktopConnectionState closed() { return Closed{}; }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool is(Kind kind) const { return this->kind() == kind; }
    const Value& value() const { return value_; }
    // The error of a failed state, else null.
    const RemoteDesktopError* error() const;
    // The attempt of a reconnecting state, else 0.
    qint64 attempt() const;

    friend bool operator==(const RemoteDesktopConnectionState&, const RemoteDesktopConnectionState&) = default;

private:
    Value value_ = Idle{};
};

} // namespace tw
