/*
 * Maps each endpoint to one key string, with the mutex held for every read and write of the map,
 * and hands pins out as copies.
 */
#include "linux/files/SessionPinBoard.h"

#include "ssh/SSHHostKey.h"

namespace tw {

QString SessionPinBoard::keyOf(const QString& host, qint64 port)
{
    // Host case is ignored: Example.COM with port 22 becomes example.com:22, so both spellings
    // share one pin.
    return host.toLower() + QLatin1Char(':') + QString::number(port);
}

QString SessionPinBoard::normalized(const QString& key)
{
    try {
        return normalizedHostKey(key);
    } catch (...) {
        return key;
    }
}

void SessionPinBoard::set(const QString& host, qint64 port, const QString& key)
{
    std::lock_guard guard(mutex);
    pins.insert(keyOf(host, port), key);
}

void SessionPinBoard::update(const QString& host, qint64 port, const QString& key)
{
    std::lock_guard guard(mutex);
    const auto found = pins.find(keyOf(host, port));
    // An absent endpoint stays absent; only set() adds one.
    if (found != pins.end())
        *found = key;
}

std::optional<QString> SessionPinBoard::pin(const QString& host, qint64 port)
{
    std::lock_guard guard(mutex);
    const auto found = pins.constFind(keyOf(host, port));
    return found == pins.constEnd() ? std::nullopt : std::optional(*found);
}

} // namespace tw
