#pragma once

// A real VNC server for the console tests and benchmark: TigerVNC's Xvnc on
// a display of its own, loopback only, VNC authentication with a given
// password (stored with x11vnc -storepasswd). Stopped when destroyed.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace tw::test {

class VNCPeerFixture {
public:
    VNCPeerFixture() = default;
    ~VNCPeerFixture();
    VNCPeerFixture(const VNCPeerFixture&) = delete;
    VNCPeerFixture& operator=(const VNCPeerFixture&) = delete;

    // Starts the server; the reason it could not, otherwise none.
    std::optional<QString> start(const QString& password, int width = 1024, int height = 768);

    quint16 port() const { return port_; }
    // ":<n>", for X clients drawing on the server's screen.
    QString display() const { return QStringLiteral(":%1").arg(display_); }

private:
    QTemporaryDir folder_;
    QProcess process_;
    quint16 port_ = 0;
    int display_ = 0;
};

} // namespace tw::test
