#pragma once

#include <QString>
#include <QUrl>

namespace tw {

// What the system's proxy choice is asked about for a request: its origin
// alone (scheme, host and port, as browsers ask a PAC script about an https
// URL), so that no path or query reaches a proxy script, and one answer
// serves every request to that origin.
inline QUrl proxyQueryOrigin(const QUrl& url)
{
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(url.port());
    origin.setPath(QStringLiteral("/"));
    return origin;
}

} // namespace tw
