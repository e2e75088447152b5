#pragma once

// The fixed description of the account's session, sign-in and device
// records that hold a token or key: "TypeName([redacted])", never their
// contents. Use at namespace scope beside the type:
//     TW_CLOUD_REDACTED_DEBUG(tw::CloudCredentials)

#include <QDebug>
#include <QString>

namespace tw {

// "TypeName([redacted])" of a type name, qualified or not.
inline QString cloudRedactedDescription(const char* typeName)
{
    QString name = QString::fromUtf8(typeName);
    const qsizetype scope = name.lastIndexOf(QStringLiteral("::"));
    if (scope >= 0)
        name = name.mid(scope + 2);
    return name + QStringLiteral("([redacted])");
}

} // namespace tw

#define TW_CLOUD_REDACTED_DEBUG(Type)                                           \
    inline QDebug operator<<(QDebug debug, const Type&)                         \
    {                                                                           \
        QDebugStateSaver saver(debug);                                          \
        debug.noquote().nospace() << ::tw::cloudRedactedDescription(#Type);     \
        return debug;                                                           \
    }
