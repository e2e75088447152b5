/*
 * Builds credentials from typed input and prints them, and the results of credential reads, for
 * logs and test output. All printing of a credential goes through description(), which leaves the
 * password out, so a new output path should use it too.
 */
#include "rdp/RDPSavedCredential.h"

#include <QDebug>

#include <ostream>

namespace tw {

RDPSavedCredential RDPSavedCredential::make(const QString& username, const QString& password,
                                            const std::optional<QString>& domain)
{
    RDPSavedCredential credential;
    credential.username = username.trimmed();
    credential.password = password;
    if (domain) {
        const QString trimmedDomain = domain->trimmed();
        // A domain of blanks only, such as "  ", trims to empty and stays unset.
        if (!trimmedDomain.isEmpty())
            credential.domain = trimmedDomain;
    }
    return credential;
}

QString RDPSavedCredential::description() const
{
    // The two-argument arg() fills both places in one pass, so a user name containing "%2" is
    // printed as it is.
    return QStringLiteral("RDPSavedCredential(username: %1, password: <redacted>, domain: %2)")
        .arg(username, domain.value_or(QStringLiteral("<none>")));
}

QDebug operator<<(QDebug debug, const RDPSavedCredential& credential)
{
    // Restores the caller's quoting and spacing settings on return, as the next line changes them
    // on the shared stream.
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << credential.description();
    return debug;
}

std::ostream& operator<<(std::ostream& stream, const RDPSavedCredential& credential)
{
    return stream << credential.description().toStdString();
}

std::ostream& operator<<(std::ostream& stream, const RDPCredentialAccess& access)
{
    switch (access.kind) {
    case RDPCredentialAccess::Kind::available:
        stream << "available(";
        // The struct doesn't enforce a credential for this kind, so without one it prints
        // "available()".
        if (access.credential)
            stream << *access.credential;
        return stream << ")";
    case RDPCredentialAccess::Kind::missing:
        return stream << "missing";
    case RDPCredentialAccess::Kind::authorizationRequired:
        return stream << "authorizationRequired";
    case RDPCredentialAccess::Kind::invalidData:
        return stream << "invalidData";
    case RDPCredentialAccess::Kind::failed:
        return stream << "failed";
    }
    return stream;
}

} // namespace tw
