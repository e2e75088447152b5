#pragma once

#include "foundation/Json.h"

#include <QString>

#include <iosfwd>
#include <optional>

class QDebug;

namespace tw {

// The Windows logon of one remote desktop, kept as one keyring item of the
// RDP credential store (never in the desktop's directory record).
struct RDPSavedCredential {
    QString username;
    QString password;
    std::optional<QString> domain;

    // Trims the user name and the domain (an empty domain becomes none); the
    // password is kept exactly as typed.
    static RDPSavedCredential make(const QString& username, const QString& password,
                                   const std::optional<QString>& domain);

    // "RDPSavedCredential(username: …, password: <redacted>, domain: …|<none>)".
    QString description() const;

    friend bool operator==(const RDPSavedCredential&, const RDPSavedCredential&) = default;
};

// Both print description(): the password never shows.
QDebug operator<<(QDebug debug, const RDPSavedCredential& credential);
std::ostream& operator<<(std::ostream& stream, const RDPSavedCredential& credential);

namespace json {
// {"username", "password", optional "domain"}.
template <>
struct Codec<RDPSavedCredential> : RecordCodec<RDPSavedCredential> {
    static auto fields()
    {
        using R = RDPSavedCredential;
        return std::tuple{field("username", &R::username), field("password", &R::password),
                          field("domain", &R::domain)};
    }
};
} // namespace json

// What a read of a desktop's credential found.
struct RDPCredentialAccess {
    enum class Kind { available, missing, authorizationRequired, invalidData, failed };

    Kind kind = Kind::missing;
    // Present for available only.
    std::optional<RDPSavedCredential> credential;

    static RDPCredentialAccess available(RDPSavedCredential value) { return {Kind::available, std::move(value)}; }
    static RDPCredentialAccess missing() { return {Kind::missing, std::nullopt}; }
    static RDPCredentialAccess authorizationRequired() { return {Kind::authorizationRequired, std::nullopt}; }
    static RDPCredentialAccess invalidData() { return {Kind::invalidData, std::nullopt}; }
    static RDPCredentialAccess failed() { return {Kind::failed, std::nullopt}; }

    friend bool operator==(const RDPCredentialAccess&, const RDPCredentialAccess&) = default;
};

std::ostream& operator<<(std::ostream& stream, const RDPCredentialAccess& access);

} // namespace tw
