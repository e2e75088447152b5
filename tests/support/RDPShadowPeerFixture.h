#pragma once

// An RDP server for the RDP engine's integration tests and benchmark:
// FreeRDP's shadow server (freerdp-shadow-cli, package freerdp2-shadow-x11)
// sharing an Xvfb display that the fixture starts on a free display number,
// listening on a free loopback port. Both run with a private configuration
// folder (the server's certificate lives there), so nothing of the user's is
// read or written. Without NLA the server asks for no credentials; with
// `Options::requireAuthentication` it accepts only NLA with the user and
// password of a SAM file the fixture writes. A small X client
// (tw_rdp_x11_probe) draws a known pattern or a full-screen animation on the
// display and reports the keys it receives.

#include "support/X11ProbeProcess.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace tw::test {

class RDPShadowPeerFixture {
public:
    struct Options {
        int width = 1024;
        int height = 768;
        bool requireAuthentication = false;
        QString user = QStringLiteral("alice");
        QString password = QStringLiteral("Secr3t-pass");
    };

    RDPShadowPeerFixture();
    explicit RDPShadowPeerFixture(Options options);
    ~RDPShadowPeerFixture();
    RDPShadowPeerFixture(const RDPShadowPeerFixture&) = delete;
    RDPShadowPeerFixture& operator=(const RDPShadowPeerFixture&) = delete;

    // Starts Xvfb and the server; the reason it could not, otherwise none.
    std::optional<QString> start();
    void stop();
    // The server again on the same port with a new certificate.
    std::optional<QString> restartWithNewCertificate();
    // Stops only the server (the port then refuses connections).
    void stopServer();

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return port_; }
    QString display() const { return display_; }
    const Options& options() const { return options_; }

    // The X client: "pattern" (quadrants red, green, blue, white; key log) or
    // "animate" (a new full-screen colour every 16 ms). Waits until it drew.
    bool startProbe(const QString& mode);
    void stopProbe();
    // The key lines the pattern probe printed so far ("key <code> <keysym>").
    QStringList probeKeys();

    // A loopback port on which nothing listens.
    static quint16 freePort();

private:
    std::optional<QString> startServer();

    Options options_;
    QTemporaryDir folder_;
    QProcess xvfb_;
    QProcess server_;
    X11ProbeProcess probe_;
    QString display_;
    quint16 port_ = 0;
    int certificateGeneration_ = 0;
};

} // namespace tw::test
