#pragma once

// The pinned host keys the monitoring shows metrics under, as views read them
// while they paint. Pins live in the Secret Service, whose reads block, so a
// read never happens on the caller's thread: the cache answers from memory
// and reads the pin store on a worker.
//
// An entry is fresh for 3 s after its read. A fresh entry answers as it is (a
// pin that is absent counts). An older entry still answers with its value
// while a new read runs; an endpoint never read answers `unknown` until its
// first read lands. Each endpoint has at most one read in flight. A read that
// fails counts as "no pin". When a read lands with a value other than the one
// the cache held (or the first one), pinsChanged() tells the owner so that
// views ask again.
//
// reading() may be called from any thread; reads start, land and signal on
// the cache's own thread.

#include "foundation/WeakFactory.h"
#include "ssh/SSHHostKeyPins.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace tw {

class HostPinReadCache : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds lifetime{3000};

    struct Reading {
        // False while the endpoint's first read has not landed.
        bool known = false;
        // The pinned key (when known).
        std::optional<QString> key;

        friend bool operator==(const Reading&, const Reading&) = default;
    };

    // `lookup` is the blocking read of the pin store (hostKeyPinLookup of the
    // application's pin store); it runs on worker threads only.
    explicit HostPinReadCache(HostKeyPinLookup lookup, Clock now = {}, QObject* parent = nullptr);

    // Never blocks. Starts a read when the endpoint has no fresh entry.
    Reading reading(const QString& host, qint64 port);
    // Whether a read of the endpoint has started and not yet landed.
    bool isReading(const QString& host, qint64 port) const;

    // "host:port", the host lower-cased.
    static QString keyFor(const QString& host, qint64 port);

Q_SIGNALS:
    // A read landed with a value the cache did not hold before.
    void pinsChanged();

private:
    struct Entry {
        std::optional<QString> value;
        std::chrono::steady_clock::time_point at;
    };

    void startRead(const QString& key, const QString& host, qint64 port);
    void land(const QString& key, const std::optional<QString>& value);

    HostKeyPinLookup lookup_;
    Clock now_;
    mutable std::mutex lock_;
    QHash<QString, Entry> entries_;
    QSet<QString> reading_;
    WeakFactory<HostPinReadCache> weak_{this};  // last: empty before the other members go
};

} // namespace tw
