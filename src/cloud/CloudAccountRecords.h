#pragma once

// The plain values every part of the account code shares: who is signed in
// on this computer, whose account a stored secret belongs to, a verified
// token grant, what a pending sign-out clean-up must still remove, the
// outcome of a deletion whose answer was lost, and this computer's device
// installation. Values are copied, never shared; nothing here stores,
// sends or logs anything. Whatever holds a token or key prints redacted.

#include "cloud/CloudCredentials.h"
#include "cloud/CloudCrypto.h"
#include "cloud/CloudRedactedDebug.h"
#include "foundation/Json.h"
#include "foundation/Logging.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <memory>
#include <optional>

namespace tw {

// The signed-in account on this computer.
struct TarnwickAccountSession {
    // The OpenID Connect issuer that signed the user in.
    QUrl issuer;
    // The user's subject at that issuer.
    QString subject;
    // The cloud account's identifier (UUID text as the service returned it).
    QString accountID;
    // This installation's device identifier.
    QString deviceID;

    // The issuer compared as a URL, then the three texts exactly.
    friend bool operator==(const TarnwickAccountSession& a, const TarnwickAccountSession& b)
    {
        return a.issuer == b.issuer && a.subject == b.subject && a.accountID == b.accountID
            && a.deviceID == b.deviceID;
    }
};

// The account a stored secret belongs to, whatever the device.
struct CloudAccountIdentity {
    QUrl issuer;
    QString subject;

    // Compared by the issuer's absolute text, then the subject.
    friend bool operator==(const CloudAccountIdentity& a, const CloudAccountIdentity& b)
    {
        return a.issuer.toString() == b.issuer.toString() && a.subject == b.subject;
    }
};
size_t qHash(const CloudAccountIdentity& identity, size_t seed = 0);

// The key under which one session's tokens on one device are stored.
struct CloudCredentialScope {
    CloudAccountIdentity identity;
    QString deviceID;

    // The scope of a session: its issuer, subject and device; the account ID
    // takes no part.
    static CloudCredentialScope of(const TarnwickAccountSession& session);

    friend bool operator==(const CloudCredentialScope& a, const CloudCredentialScope& b)
    {
        return a.identity == b.identity && a.deviceID == b.deviceID;
    }
};
size_t qHash(const CloudCredentialScope& scope, size_t seed = 0);

// A token answer whose ID token the identity provider verified.
struct VerifiedOIDCGrant {
    CloudAccountIdentity identity;
    QString clientID;
    // The audience of the access token.
    QString audience;
    // The nonce the ID token carried (present after an interactive sign-in).
    std::optional<QString> nonce;
    CloudCredentials credentials;
};

// What a pending clean-up of a remembered session must still remove.
enum class CloudSessionRemoval {
    // The session's tokens.
    credentials,
    // The tokens and this device's installation key.
    installation,
};

// A deletion was sent, but whether the service carried it out is not known.
class CloudAccountDeletionError : public std::exception {
public:
    enum class Case { outcomeUnknown };
    explicit CloudAccountDeletionError(Case value = Case::outcomeUnknown) : case_(value) {}
    static CloudAccountDeletionError outcomeUnknown() { return CloudAccountDeletionError(); }
    Case value() const { return case_; }
    const char* what() const noexcept override { return "outcomeUnknown"; }
    friend bool operator==(const CloudAccountDeletionError& a, const CloudAccountDeletionError& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// A valid cloud identifier: 1 to 128 bytes of ASCII letters, digits, "-",
// "." and "_", and neither "." nor "..". No case folding.
bool isValidCloudIdentifier(const QString& text);

// This installation's device identity: its identifier and the 32 raw bytes
// of its Ed25519 signing key, which never leaves this computer.
class DeviceInstallation {
public:
    // Throws CloudError::invalidRequest for an identifier that is not a
    // valid cloud identifier (whatever the key bytes), and Ed25519KeyError
    // for key bytes that are not a raw Ed25519 private key, so that a
    // damaged stored installation is told from a bad identifier. Without key
    // bytes a new key is generated. The key kept is the one restored, in
    // its own raw form.
    DeviceInstallation(const QString& deviceID, const std::optional<QByteArray>& privateKey = std::nullopt);

    const QString& deviceID() const { return deviceID_; }
    const QByteArray& privateKey() const { return privateKey_; }
    // The 32 raw bytes of the public key.
    QByteArray publicKeyRepresentation() const;
    // The 64-byte Ed25519 signature of `message` by this installation's key.
    QByteArray sign(QByteArrayView message) const;

private:
    QString deviceID_;
    QByteArray privateKey_;
    // The key restored once, shared by copies (it is immutable).
    std::shared_ptr<const Ed25519PrivateKey> key_;
};

namespace json {

template <>
struct Codec<TarnwickAccountSession> {
    // Types only: the checks of a remembered session belong to the restore.
    static TarnwickAccountSession decode(const Json& j, const std::string& path);
    // The issuer as its absolute URL text.
    static Json encode(const TarnwickAccountSession& session);
};

template <>
struct Codec<CloudSessionRemoval> : EnumCodec<CloudSessionRemoval> {
    static constexpr const char* noun = "session removal";
    static constexpr EnumTable<CloudSessionRemoval, 2> cases{{
        {CloudSessionRemoval::credentials, "credentials"},
        {CloudSessionRemoval::installation, "installation"},
    }};
};

} // namespace json

} // namespace tw

TW_CLOUD_REDACTED_DEBUG(tw::VerifiedOIDCGrant)
TW_CLOUD_REDACTED_DEBUG(tw::DeviceInstallation)
