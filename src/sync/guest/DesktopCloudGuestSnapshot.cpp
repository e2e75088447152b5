/*
 * Gives the guest snapshot's issues, summary and error their text form. The two rawValue switches
 * supply the case names that the issue's debug operator joins into one line. The snapshot's debug
 * operator prints description(), which reads just the sizes of the two lists, so payload contents
 * stay out of debug output.
 */
#include "sync/guest/DesktopCloudGuestSnapshot.h"

#include <QDebug>

namespace tw {

QString rawValue(DesktopCloudMigrationIssue::Source source)
{
    using Source = DesktopCloudMigrationIssue::Source;
    switch (source) {
    case Source::models: return QStringLiteral("models");
    case Source::servers: return QStringLiteral("servers");
    case Source::rdp: return QStringLiteral("rdp");
    case Source::operations: return QStringLiteral("operations");
    case Source::legacy: return QStringLiteral("legacy");
    }
    // Reached when the value matches no case above; with no default label, compilers that warn
    // about unhandled cases can point at a newly added one.
    return {};
}

QString rawValue(DesktopCloudMigrationIssue::Reason reason)
{
    using Reason = DesktopCloudMigrationIssue::Reason;
    switch (reason) {
    case Reason::invalidContainer: return QStringLiteral("invalidContainer");
    case Reason::invalidRecord: return QStringLiteral("invalidRecord");
    case Reason::unreadableSource: return QStringLiteral("unreadableSource");
    case Reason::credentialMetadataRequired: return QStringLiteral("credentialMetadataRequired");
    case Reason::missingRelation: return QStringLiteral("missingRelation");
    case Reason::liveSession: return QStringLiteral("liveSession");
    case Reason::localOnlyEvidence: return QStringLiteral("localOnlyEvidence");
    }
    return {};
}

QDebug operator<<(QDebug debug, const DesktopCloudMigrationIssue& issue)
{
    // Restores the caller's stream settings on return, so nospace and noquote do not affect what
    // is printed next.
    const QDebugStateSaver saver(debug);
    debug.nospace().noquote() << rawValue(issue.source);
    // Tests presence, not value, so the first record still prints its position: "models[0]:
    // invalidRecord".
    if (issue.recordIndex)
        debug << '[' << *issue.recordIndex << ']';
    debug << ": " << rawValue(issue.reason);
    return debug;
}

QString DesktopCloudGuestSnapshot::description() const
{
    return QStringLiteral("DesktopCloudGuestSnapshot(<redacted>, records: %1, issues: %2)")
        .arg(payloads.size())
        .arg(issues.size());
}

QDebug operator<<(QDebug debug, const DesktopCloudGuestSnapshot& snapshot)
{
    const QDebugStateSaver saver(debug);
    debug.noquote() << snapshot.description();
    return debug;
}

const char* DesktopCloudMigrationError::what() const noexcept
{
    switch (case_) {
    case Case::duplicateIdentity: return "duplicateIdentity";
    case Case::tooManyConversations: return "tooManyConversations";
    }
    return "DesktopCloudMigrationError";
}

} // namespace tw
