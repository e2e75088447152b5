#pragma once

// One running copy of the program per user. Two copies would each save their
// own server list, and the last one to write would lose the other's servers
// (their keyring secrets left without a record).
//
// The first copy takes an exclusive lock (flock) on "instance.lock" in the
// runtime folder and holds it until the process ends; the kernel lets go of
// it when the process dies, so a lock file left by a crash blocks nothing.
// While it holds the lock it listens on the local socket "instance.socket"
// beside it. A later copy finds the lock taken, asks the first one over that
// socket to raise its window, and ends.

#include <QObject>
#include <QString>

class QLocalServer;

namespace tw {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        // This copy holds the lock and answers later copies.
        primary,
        // Another running copy holds the lock.
        secondary,
        // The lock could not be set up (no usable runtime folder): the
        // program runs, unguarded.
        unguarded,
    };

    static inline const QString lockFileName = QStringLiteral("instance.lock");
    static inline const QString socketFileName = QStringLiteral("instance.socket");

    // Takes the lock in `folder` (by default the application's runtime
    // folder, created private when missing) and, when it is ours, starts
    // listening. Never throws; see role().
    explicit SingleInstance(const QString& folder = QString(), QObject* parent = nullptr);
    ~SingleInstance() override;

    Role role() const { return role_; }

    // In a secondary copy: asks the running copy to raise its main window.
    // Waits at most `timeoutMs` for its socket (it may still be starting).
    // True when the request was handed over.
    bool askPrimaryToRaise(int timeoutMs = 3000) const;

Q_SIGNALS:
    // A later copy asked this one to bring its main window forward.
    void raiseRequested();

private:
    void listen();
    void acceptConnections();

    QString folder_;
    Role role_ = Role::unguarded;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
};

} // namespace tw
