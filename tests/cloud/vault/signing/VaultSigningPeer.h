#pragma once

// The second implementation of vault request signing
// (tests/support/vaultpeer/signing.py) as a child process of the test: one
// JSON command a line in, one JSON answer a line out. Started by Debian's
// /usr/bin/python3; stopped when the object goes.

#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <optional>

namespace tw::test {

class VaultSigningPeer {
public:
    VaultSigningPeer() = default;
    ~VaultSigningPeer();
    VaultSigningPeer(const VaultSigningPeer&) = delete;
    VaultSigningPeer& operator=(const VaultSigningPeer&) = delete;

    // The reason it could not start, or none.
    std::optional<QString> start();
    // The peer's answer; an object with "error" when it gave none in time.
    QJsonObject ask(const QJsonObject& command);

    // The canonical text the peer gives for a vault request, or none when
    // it refuses it.
    std::optional<QString> classify(const QString& method, const QString& url);
    std::optional<QString> target(const QString& url, bool allowingQuery);

private:
    QProcess process_;
};

} // namespace tw::test
