#include "linux/LinuxCommandConnection.h"

#include "foundation/Logging.h"

#include <QDebug>
#include <QHashFunctions>

namespace tw {

namespace {

QString canonical(const QString& text)
{
    return text.normalized(QString::NormalizationForm_C);
}

bool sameText(const QString& a, const QString& b)
{
    return a == b || canonical(a) == canonical(b);
}

} // namespace

bool operator==(const LinuxCommandConnection& a, const LinuxCommandConnection& b)
{
    if (a.endpoint.port != b.endpoint.port || !sameText(a.endpoint.host, b.endpoint.host)
        || !sameText(a.username, b.username) || !sameText(a.password, b.password))
        return false;
    if (a.hostPublicKey.has_value() != b.hostPublicKey.has_value())
        return false;
    return !a.hostPublicKey || sameText(*a.hostPublicKey, *b.hostPublicKey);
}

size_t qHash(const LinuxCommandConnection& connection, size_t seed) noexcept
{
    seed = qHashMulti(seed, canonical(connection.endpoint.host), connection.endpoint.port,
                      canonical(connection.username), canonical(connection.password));
    if (!connection.hostPublicKey)
        return qHashMulti(seed, 0);
    return qHashMulti(seed, 1, canonical(*connection.hostPublicKey));
}

QDebug operator<<(QDebug debug, const LinuxCommandConnection&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << redactedDescription("LinuxCommandConnection");
    return debug;
}

} // namespace tw
