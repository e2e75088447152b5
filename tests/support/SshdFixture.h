#pragma once

// A private OpenSSH server on 127.0.0.1 for integration tests. It runs as a
// child of the test process (/usr/sbin/sshd -D) with its own configuration,
// host keys, pid file and log in a temporary folder, listening on a free port.
//
// When the tests run as root (as CI does) the fixture also creates a login
// user with a random name and password, a home folder and a sudoers entry
// (by default one rule that asks for the password; Options::sudoRules); both are removed when the fixture stops. Users
// and sudoers entries left behind by a test process that crashed are removed
// the next time a fixture starts. Without root no login user exists:
// hasLoginUser() is false and tests that need one skip.
//
// sshd gets SIGTERM when the test process dies, so a crash leaves no server
// running.

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

namespace tw::test {

class SshdFixture {
public:
    struct Options {
        bool createLoginUser = true;
        // Extra lines appended to sshd_config.
        QStringList extraConfig;
        // The login user's sudoers lines, "%u" standing for its name; empty:
        // one rule that allows everything with the password
        // ("%u ALL=(ALL:ALL) ALL").
        QStringList sudoRules;
        // The command of the "sftp" subsystem ("internal-sftp -u 002" for
        // the in-process server with a umask of its own).
        QString sftpSubsystem = QStringLiteral("/usr/lib/openssh/sftp-server");
    };

    // Starts a server; throws std::runtime_error with the reason when it
    // cannot (no sshd, no free port, server exits at once).
    explicit SshdFixture(Options options);
    SshdFixture() : SshdFixture(Options{}) {}
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    // One server per test process, started on first use and stopped when the
    // process exits. Returns nullptr when it cannot start; the reason is then
    // in sharedUnavailableReason() (tests GTEST_SKIP with it).
    static SshdFixture* shared();
    static QString sharedUnavailableReason();
    // Why the shared server cannot serve a test (it did not start or, with
    // needsLoginUser, it has no login user because the tests do not run as
    // root); empty when it can. Tests skip with it through
    // TW_SKIP_MISSING_PEER (support/TestSupport.h).
    static std::string sharedMissingReason(bool needsLoginUser);

    static bool runningAsRoot();

    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const { return port_; }
    // The listening server's process; each connection it accepts runs as a
    // child of it until the connection ends.
    int serverProcessID() const { return pid_; }

    // The server's public host key of an algorithm ("ssh-ed25519",
    // "ecdsa-sha2-nistp256", "ssh-rsa") as "<algorithm> <base64>".
    QString hostKey(const QString& algorithm = QStringLiteral("ssh-ed25519")) const;
    // The .pub file of that key (for ssh-keygen -lf).
    QString hostKeyPublicFile(const QString& algorithm = QStringLiteral("ssh-ed25519")) const;

    bool hasLoginUser() const { return !username_.isEmpty(); }
    QString username() const { return username_; }
    QString password() const { return password_; }
    QString homeDirectory() const;
    // Gives the login user a new random password on the host (sessions that
    // are logged in stay open, as on a real host) and returns it; password()
    // gives it from then on. Throws when there is no login user or chpasswd
    // fails.
    QString changePassword();

    // The server's log so far (LogLevel DEBUG1). logMark() and logSince(mark)
    // read what a single test caused.
    QString logText() const;
    qint64 logMark() const;
    QString logSince(qint64 mark) const;

    // New host keys of every algorithm; the server restarts on the same port.
    void regenerateHostKeys();

    QString directory() const { return directory_; }

private:
    void generateHostKeys();
    void writeConfig();
    void startServer();
    // Starts sshd on port_; true once it answers, false when it exits.
    bool launch();
    void stopServer();
    void createLoginUser();
    void removeLoginUser();

    Options options_;
    QString directory_;
    int port_ = 0;
    QString username_;
    QString password_;
    int pid_ = 0;
};

// Removes login users, their home folders and sudoers entries left by test
// processes that no longer run (a crash, a kill on time-out): a user is stale
// when the process named in its name and comment has ended or its pid now
// belongs to a process started at another time. Called by every fixture
// start and by the shared test main before any test, so that a crashed run
// leaves nothing behind beyond the next run of any test executable.
void removeStaleSshdTestUsers();

// The start time of a process (clock ticks since boot, /proc/<pid>/stat);
// empty when it does not run.
QString processStartTime(qint64 pid);

} // namespace tw::test
