#pragma once

// Why an RDP connection failed, in the program's own words. The engine
// reports a last-error code (class in the upper 16 bits: 0 base, 1 the
// server's reason for ending the session, 2 the connection steps) and an
// English description; the user sees only the text chosen here, the
// engine's description goes to the log. One table maps every code.

#include "pve/RemoteDesktopError.h"

#include <QString>

namespace tw {

class RDPConnectionFailure {
public:
    enum class Kind {
        // The bridge could not start the attempt (code 0 without a question).
        startFailed,
        // The server offers neither TLS nor NLA: only the legacy RDP
        // security layer, which the program refuses.
        legacySecurityOnly,
        // The server's certificate was refused: not pinned yet, or other
        // than the pinned one.
        certificateNotTrusted,
        certificateChanged,
        hostNotFound,
        serverUnreachable,
        tlsFailed,
        logonFailed,
        accountRefused,
        passwordExpired,
        cancelled,
        serverEndedSession,
        sessionTakenOver,
        sessionTimedOut,
        serverDenied,
        licensing,
        protocolError,
        connectionLost,
        unknown,
    };

    // The question the engine raised earlier in the same attempt, if any: a
    // failure that follows a refused certificate is that refusal, one that
    // follows a request for credentials is a failed logon.
    enum class Question { none, unknownCertificate, changedCertificate, credentials };

    static RDPConnectionFailure fromEngine(quint32 code, Question question = Question::none);
    // The connection ended without an error from the engine.
    static RDPConnectionFailure connectionLost();

    Kind kind() const { return kind_; }
    quint32 code() const { return code_; }
    RemoteDesktopError::Code errorCode() const;
    // The text shown to the user, in the application's language.
    QString userMessage() const;
    RemoteDesktopError error() const;

    friend bool operator==(const RDPConnectionFailure&, const RDPConnectionFailure&) = default;

private:
    RDPConnectionFailure(Kind kind, quint32 code) : kind_(kind), code_(code) {}

    Kind kind_;
    quint32 code_;
};

} // namespace tw
