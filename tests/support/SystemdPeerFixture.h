#pragma once

// A real systemd host for integration tests: a Debian 12 root file system
// booted by systemd-nspawn (scripts/systemd-peer.sh), sharing this machine's
// network, its sshd listening on a free loopback port. The root file system
// is built once and cached; each start unpacks a fresh copy, so nothing a
// test changes survives the process.
//
// Two login users with random passwords: `adminUser` (in adm and
// systemd-journal, with a sudoers rule that asks for the password) and
// `plainUser` (no rights). Units: tw-sleep.service (sleep infinity,
// enabled), tw-masked.service (masked), the template tw-echo@.service.
//
// Needs root, systemd-nspawn and, for the first build, debootstrap and the
// Debian mirror. The peer stops when the test process exits; one left by a
// crash is stopped by the next start (and by .ci/run).

#include <QString>

#include <memory>
#include <string>

namespace tw::test {

class SystemdPeerFixture {
public:
    // Starts the peer; throws std::runtime_error with the reason when it
    // cannot.
    SystemdPeerFixture();
    ~SystemdPeerFixture();
    SystemdPeerFixture(const SystemdPeerFixture&) = delete;
    SystemdPeerFixture& operator=(const SystemdPeerFixture&) = delete;

    // One peer per test process, started on first use, stopped at exit;
    // nullptr when it cannot start.
    static SystemdPeerFixture* shared();
    // Why the shared peer cannot serve a test; empty when it can. Tests
    // skip with it through TW_SKIP_MISSING_PEER.
    static std::string sharedMissingReason();

    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const { return port_; }
    // "ssh-ed25519 <base64>".
    QString hostKey() const;

    QString adminUser() const { return QStringLiteral("twpeer"); }
    QString adminPassword() const { return adminPassword_; }
    QString plainUser() const { return QStringLiteral("twplain"); }
    QString plainPassword() const { return plainPassword_; }

    // Runs a command as root inside the peer (for checks); its output.
    QString runAsRoot(const QString& command) const;

private:
    void stop();

    QString directory_;
    QString name_;
    int port_ = 0;
    QString adminPassword_;
    QString plainPassword_;
};

} // namespace tw::test
