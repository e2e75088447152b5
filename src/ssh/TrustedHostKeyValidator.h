#pragma once

// The host-key check of every in-process SSH connection: it accepts the
// server's host key only when it is exactly the pinned key it was built with
// (same algorithm, same key material; comments and spacing play no part) and
// refuses every other key with TerminalHostKeyError::mismatch. It holds no
// mutable state, so one validator may serve any number of connections on any
// thread.

#include "foundation/Error.h"

#include <QString>

namespace tw {

// Failures of the host-key check of SSH terminals: no pin saved, a pin that
// does not parse, a presented key other than the pin.
class TerminalHostKeyError : public Error {
public:
    enum class Kind { missingKnownHost, invalidKnownHost, mismatch };

    explicit TerminalHostKeyError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }

    QString userMessage() const override;

private:
    Kind kind_;
};

class TrustedHostKeyValidator {
public:
    // Parses the expected key (OpenSSH text, optional comment). Throws
    // DesktopSSHHostTrustError(invalidPublicKey) when it does not parse, so no
    // validator exists for an unusable pin.
    explicit TrustedHostKeyValidator(const QString& expectedKeyText);

    // The expected key, normalised ("<algorithm> <base64>").
    const QString& expected() const { return expected_; }
    // Its key type ("ssh-ed25519", "ssh-rsa", ...).
    const QString& keyType() const { return keyType_; }

    // True when the presented key (any OpenSSH form) is the expected key.
    bool accepts(const QString& presentedKeyText) const;
    // Throws TerminalHostKeyError(mismatch) unless accepts().
    void validate(const QString& presentedKeyText) const;

private:
    QString expected_;
    QString keyType_;
};

} // namespace tw
