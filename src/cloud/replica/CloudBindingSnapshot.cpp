/*
 * Turns a binding version into text, such as s7 for server revision 7 and l7 for local version 7,
 * keeping equal numbers apart.
 */
#include "cloud/replica/CloudBindingSnapshot.h"

#include <ostream>

namespace tw {

QString CloudBindingVersion::token() const
{
    return case_ == Case::server ? QStringLiteral("s") + QString::number(revision_)
                                 : QStringLiteral("l") + QString::number(localVersion_);
}

std::ostream& operator<<(std::ostream& stream, const CloudBindingVersion& version)
{
    return stream << version.token().toStdString();
}

} // namespace tw
