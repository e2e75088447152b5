#pragma once

#include "rdp/RDPCertificateChallenge.h"
#include "rdp/RDPFrameUpdate.h"
#include "rdp/RDPMetricsSnapshot.h"
#include "rdp/RemoteDesktopCapabilities.h"

#include <QString>
#include <optional>
#include <variant>

namespace tw {

// What an RDP backend reports, on the engine's threads.
struct RDPBackendEvent {
    struct Capabilities {
        RemoteDesktopCapabilities capabilities;
        friend bool operator==(const Capabilities&, const Capabilities&) = default;
    };
    struct CertificateVerificationRequired {
        RDPCertificateChallenge challenge;
        friend bool operator==(const CertificateVerificationRequired&, const CertificateVerificationRequired&) = default;
    };
    struct Metrics {
        RDPMetricsSnapshot snapshot;
        friend bool operator==(const Metrics&, const Metrics&) = default;
    };
    struct Frame {
        RDPFrameUpdate update;
        friend bool operator==(const Frame&, const Frame&) = default;
    };
    // No update: the remote asked for the default or a hidden pointer.
    struct Cursor {
        std::optional<RDPCursorUpdate> update;
        friend bool operator==(const Cursor&, const Cursor&) = default;
    };
    struct ClipboardText {
        QString text;
        friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
    };
    // code: the engine's error code, 0 for a failure of the bridge's own steps.
    struct Failed {
        quint32 code = 0;
        QString message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Negotiating {
        friend bool operator==(Negotiating, Negotiating) { return true; }
    };
    struct Connected {
        friend bool operator==(Connected, Connected) { return true; }
    };
    struct AuthenticationRequired {
        friend bool operator==(AuthenticationRequired, AuthenticationRequired) { return true; }
    };
    // The connection ended without a stop having been asked for.
    struct Disconnected {
        friend bool operator==(Disconnected, Disconnected) { return true; }
    };

    std::variant<Capabilities, CertificateVerificationRequired, Metrics, Frame, Cursor, ClipboardText, Failed,
                 Negotiating, Connected, AuthenticationRequired, Disconnected>
        value;

    template <class Case>
    const Case* as() const
    {
        return std::get_if<Case>(&value);
    }

    friend bool operator==(const RDPBackendEvent&, const RDPBackendEvent&) = default;
};

} // namespace tw
