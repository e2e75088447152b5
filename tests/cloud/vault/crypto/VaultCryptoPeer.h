#pragma once

// A second implementation run as a child process that answers one JSON
// line per JSON request line: the vault peer's Python modules
// (support/vaultpeer) and the HPKE peer on node (support/oidc-peer). Used
// by the tests and the HPKE benchmark; everything waits with generous
// limits, since the peers start slowly on a busy machine.

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

namespace tw::test {

class VaultCryptoPeer {
public:
    VaultCryptoPeer() = default;
    ~VaultCryptoPeer();
    VaultCryptoPeer(const VaultCryptoPeer&) = delete;
    VaultCryptoPeer& operator=(const VaultCryptoPeer&) = delete;

    // The reason the peer cannot run on this machine (a missing program or
    // package), or none when it can.
    static std::optional<QString> missingPythonPeer();
    static std::optional<QString> missingNodePeer();

    // Starts support/vaultpeer/<module>.py under Debian's python3.
    std::optional<QString> startPython(const QString& module);
    // Starts support/oidc-peer/hpke-peer.mjs under node and waits for its
    // "ready" line (it checks the published HPKE vector before that).
    std::optional<QString> startNodeHPKE();

    // One request and its answer; throws std::runtime_error when the peer
    // ended or did not answer within the limit.
    QJsonObject request(const QJsonObject& request);

private:
    std::optional<QString> start(const QString& program, const QStringList& arguments,
                                 const QString& workingDirectory, const QByteArray& readyLine);
    void stop();
    QByteArray readLine();

    QProcess process_;
};

QString hexText(QByteArrayView bytes);
QByteArray fromHexText(const QJsonValue& value);

} // namespace tw::test
