#pragma once

// Who is signed in, as the account screens name the user: a display name
// taken from the sign-in service's user information (the preferred user
// name, else the full name, when either is fit to show), or "账号 " and the
// start of the account ID. The summary keeps the session it was made for;
// neither that nor the name ever shows in a description or a log.

#include "cloud/CloudAccountRecords.h"

#include <QByteArray>
#include <QString>

#include <iosfwd>
#include <optional>

class QDebug;

namespace tw {

class DesktopCloudIdentitySummary {
public:
    static constexpr qsizetype preferredUsernameLimit = 320;
    static constexpr qsizetype nameLimit = 512;
    // Characters of the account ID in the fallback name.
    static constexpr qsizetype accountPrefixLength = 8;

    DesktopCloudIdentitySummary(QString displayName, bool isFallback, TarnwickAccountSession boundSession)
        : displayName_(std::move(displayName)), isFallback_(isFallback), boundSession_(std::move(boundSession))
    {
    }

    // From the body of a user information answer for `session`. Throws the
    // DecodingError of a body that is no JSON object, lacks a text "sub" or
    // has a name member that is neither text nor null, and
    // CloudError::invalidIdentity when "sub" is not exactly the session's
    // subject.
    static DesktopCloudIdentitySummary fromUserinfo(const QByteArray& userinfo, const TarnwickAccountSession& session);
    // The fallback summary of a session: "账号 " and the first characters of
    // its account ID.
    static DesktopCloudIdentitySummary fallback(const TarnwickAccountSession& session);
    static QString fallbackDisplayName(const QString& accountID);

    // The name when it can be shown as it is: not empty, at most `limit`
    // UTF-8 bytes, no white space or line break at either end, no control
    // or format character anywhere.
    static std::optional<QString> usableName(const std::optional<QString>& name, qsizetype maximumUTF8Count);

    const QString& displayName() const { return displayName_; }
    bool isFallback() const { return isFallback_; }
    const TarnwickAccountSession& boundSession() const { return boundSession_; }

    friend bool operator==(const DesktopCloudIdentitySummary& a, const DesktopCloudIdentitySummary& b)
    {
        return a.displayName_ == b.displayName_ && a.isFallback_ == b.isFallback_ && a.boundSession_ == b.boundSession_;
    }

    // "DesktopCloudIdentitySummary(identity: <redacted>)".
    QString description() const;

private:
    QString displayName_;
    bool isFallback_;
    TarnwickAccountSession boundSession_;
};

QDebug operator<<(QDebug debug, const DesktopCloudIdentitySummary& summary);
std::ostream& operator<<(std::ostream& stream, const DesktopCloudIdentitySummary& summary);

} // namespace tw
