#pragma once

// The endpoint rule and the textual forms of SSH host keys shared by every SSH
// feature: a host and port are validated (and the host lower-cased) before any
// host-key or credential work; host keys are compared only in their normalised
// OpenSSH form ("<algorithm> <base64 blob>", no comment); fingerprints are shown
// as "SHA256:" followed by unpadded base64, the form OpenSSH prints.
//
// All functions are pure and may be called from any thread.

#include "foundation/Error.h"
#include "inventory/ServerEndpoint.h"

#include <QByteArray>
#include <QString>

namespace tw {

// The failures of host-key trust. Its user text reaches the user from every
// SSH feature of the application.
class DesktopSSHHostTrustError : public Error {
public:
    enum class Case {
        unapproved,
        changed,
        expired,
        invalidEndpoint,
        invalidPublicKey,
        credentialMismatch,
        storageUnavailable,
    };

    explicit DesktopSSHHostTrustError(Case value) : case_(value) {}

    Case value() const { return case_; }
    QString userMessage() const override;
    // The Simplified Chinese text of a case (the lookup key of its translation).
    static const char* sourceText(Case value);

    friend bool operator==(const DesktopSSHHostTrustError& a, const DesktopSSHHostTrustError& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// Returns the normalised endpoint (host lower-cased, port unchanged). Throws
// DesktopSSHHostTrustError(invalidEndpoint) when the host is empty, longer than
// 512 UTF-8 bytes, contains a control, format, white-space or line-break
// character or one of "/@?#", or when the port is outside 1-65535. The host is
// not trimmed.
ServerEndpoint validateSSHEndpoint(const QString& host, qint64 port);

// Whether `c` may not appear in a host name: one of "/@?#", a control,
// format, white-space or line-break character (the rule of
// validateSSHEndpoint, for every endpoint a host name reaches).
bool isForbiddenHostCharacter(char32_t c);

// Parses an OpenSSH public-key line ("<algorithm> <base64> [comment]") and
// writes it back as "<algorithm> <base64>". Throws
// DesktopSSHHostTrustError(invalidPublicKey) when the line does not parse, the
// key algorithm is unknown, or the algorithm named on the line disagrees with
// the one inside the key blob.
QString normalizedHostKey(const QString& line);

// "SHA256:" + unpadded base64 of the SHA-256 digest of the key blob. Throws
// DesktopSSHHostTrustError(invalidPublicKey) like normalizedHostKey.
QString hostKeyFingerprint(const QString& line);

// The wire-format blob of a key line (after normalisation). Throws like
// normalizedHostKey.
QByteArray hostKeyBlob(const QString& line);

// The algorithm name of a key line (after normalisation), e.g. "ssh-ed25519".
QString hostKeyAlgorithm(const QString& line);

} // namespace tw
