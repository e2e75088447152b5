#pragma once

// The pins of the endpoints with an open file session, kept in memory: read
// once when the session opens (the open checks the key against the pin
// store), updated when this process approves another key. A session check
// reads only this, never the keyring, so a locked keyring cannot stop a
// write half-way. Any thread.

#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

namespace tw {

struct SessionPinBoard {
    std::mutex mutex;
    QHash<QString, QString> pins;

    static QString keyOf(const QString& host, qint64 port);
    // A key in the pin store's form; the key as it is when it cannot be
    // read.
    static QString normalized(const QString& key);

    void set(const QString& host, qint64 port, const QString& key);
    // Changes only an endpoint already on the board.
    void update(const QString& host, qint64 port, const QString& key);
    std::optional<QString> pin(const QString& host, qint64 port);
};

} // namespace tw
