#pragma once

#include <QString>

namespace tw {

// A server certificate the engine did not accept and the user must judge.
// isChanged: a fingerprint was pinned and the presented one differs, or the
// engine reports the host's certificate as changed.
struct RDPCertificateChallenge {
    QString host;
    quint16 port = 0;
    QString commonName;
    QString fingerprint;
    bool isChanged = false;

    friend bool operator==(const RDPCertificateChallenge&, const RDPCertificateChallenge&) = default;
};

// A question an RDP session waits on the user for: a certificate to judge,
// or credentials the engine does not have.
class RDPPendingInteraction {
public:
    enum class Kind { certificate, authentication };

    static RDPPendingInteraction certificate(RDPCertificateChallenge challenge)
    {
        return RDPPendingInteraction(Kind::certificate, std::move(challenge));
    }
    static RDPPendingInteraction authentication() { return RDPPendingInteraction(Kind::authentication, {}); }

    Kind kind() const { return kind_; }
    // The challenge of a certificate question, else null.
    const RDPCertificateChallenge* challenge() const { return kind_ == Kind::certificate ? &challenge_ : nullptr; }

    friend bool operator==(const RDPPendingInteraction& a, const RDPPendingInteraction& b)
    {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::certificate || a.challenge_ == b.challenge_);
    }

private:
    RDPPendingInteraction(Kind kind, RDPCertificateChallenge challenge) : kind_(kind), challenge_(std::move(challenge))
    {
    }

    Kind kind_;
    RDPCertificateChallenge challenge_;
};

} // namespace tw
