#pragma once

// The SFTP file service: one SFTP session (protocol version 3 over libssh)
// to one server at a time, for the workspace store's file browser. The
// session's SSH connection and its SFTP channel live on a worker thread of
// their own; every request runs there, one after another, and the calling
// coroutine resumes on its own thread.
//
// - Opening: the credential source gives the server's connection (endpoint,
//   user, password and the approved host key, confirmed by the connect
//   gate); the worker then checks that key against the pin store before
//   anything is sent and accepts only that key in the handshake, so the
//   password never reaches another host.
// - Every request has a deadline. A request that passes it revokes the
//   session (the socket is shut down from the watchdog thread, which ends
//   whatever the worker waits for) and fails; the next file operation finds
//   no usable session, so a stalled server never holds the others up.
//   cancel() does the same at once, from any thread.
// - Listings skip entries whose name would not address the entry itself
//   inside the listed folder ("/", "..", invalid UTF-8, blanks that the path
//   rules would trim), so a later rename or delete never acts elsewhere.
// - Downloads keep several read requests in flight (on the session's own
//   SFTP channel, LinuxSFTPChannel) and write into
//   "<destination>.part" (created exclusively, mode 0600, never through a
//   link), which replaces the destination only once the whole file has
//   arrived; a failed download leaves the destination as it was.
//
// - Each session has its verified-replacement engine (safeTransfer), bound
//   to that session: closing or replacing the session, or a change of the
//   endpoint's pinned key, makes its checks fail. The pin is held in memory
//   (read when the session opens, updated by approvals in this process),
//   never read from the keyring per chunk.
// - A large verified upload or read also uses a second connection to the
//   same server (opened at the first one with the login and pinned key the
//   session holds in memory, kept while the session lives): the server runs
//   each connection in one process, so writing and reading back no longer
//   share one processor. A failure on it fails that transfer as a whole;
//   a server that refuses it leaves the session working alone.

#include "linux/LinuxCommandConnection.h"
#include "linux/LinuxFileServicing.h"
#include "linux/files/LinuxDownloadFile.h"
#include "ssh/SSHHostKeyPins.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tw {

// The name of a listed entry as the browser may use it: none when the raw
// name is not UTF-8, is "." or "..", fails isValidRemoteFileName, or would
// not stay the last component of its path once joined with the folder.
std::optional<QString> acceptedRemoteEntryName(const QByteArray& rawName);

struct LinuxFileSessionWorker;
struct SessionPinBoard;

class LinuxFileService final : public LinuxFileServicing, public LinuxFileReplacementServicing {
public:
    // The connection of a server, with its approved host key (the credential
    // broker in the application).
    using ConnectionSource =
        std::function<QCoro::Task<LinuxCommandConnection>(ManagedServer server, std::stop_token stop)>;

    struct Options {
        // Opening the SSH connection and the SFTP channel.
        std::chrono::milliseconds connectTimeout{std::chrono::seconds(15)};
        // One listing, rename, delete or new folder.
        std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
        // A download: no block may take longer than this to arrive.
        std::chrono::milliseconds transferStallTimeout{std::chrono::seconds(30)};
        // A download stops before the destination's file system has less
        // than this free (the server decides how much it sends).
        std::int64_t downloadFreeSpaceMargin = LinuxDownloadFile::defaultFreeSpaceMargin;
        // Reads the pin of an endpoint (empty: the process's pin reader).
        HostKeyPinLookup pins;
    };

    explicit LinuxFileService(ConnectionSource source) : LinuxFileService(std::move(source), Options{}) {}
    LinuxFileService(ConnectionSource source, Options options);
    // Revokes the session; its worker frees it in the background.
    ~LinuxFileService() override;
    LinuxFileService(const LinuxFileService&) = delete;
    LinuxFileService& operator=(const LinuxFileService&) = delete;

    QCoro::Task<> connect(ManagedServer server) override;
    QCoro::Task<> disconnect(std::optional<QUuid> serverID) override;
    QCoro::Task<QList<LinuxRemoteFile>> listDirectory(QString path) override;
    // Plain version 3 RENAME: the server refuses an existing target.
    QCoro::Task<> rename(QString from, QString to) override;
    QCoro::Task<> remove(QString path, bool isDirectory) override;
    QCoro::Task<> createDirectory(QString path) override;
    QCoro::Task<> download(QString remotePath, QString localPath) override;
    QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requireSafeTransfer() override;
    QCoro::Task<std::shared_ptr<LinuxFileReplacement>> safeTransfer() override;

    // Told the name of each step of a download as it ends (where its time
    // goes): "size", "open", "transfer", "disk catch-up", "disk flush".
    // None by default; set it between downloads. Called on the caller's or
    // a connection's thread, one step after the other.
    void observeDownloadSteps(LinuxDownloadFile::StepObserver observer) { downloadSteps_ = std::move(observer); }

    // Ends the open session and any attempt now (any thread): the running
    // request fails with CancellationError, later ones find no session.
    void cancel();

    // The identity of the open session (a new one per connection); empty
    // when none is open.
    QString identity() const;
    bool isUsable() const;

    // A key this process approved for an endpoint; sessions to it check
    // against it from now on (the pin store announces its own writes).
    void notePinnedHostKey(const QString& host, qint64 port, const QString& key);

    struct Attempt;

private:
    std::shared_ptr<LinuxFileSessionWorker> requireWorker() const;
    std::shared_ptr<LinuxFileSessionWorker> detachSession();

    ConnectionSource source_;
    Options options_;
    LinuxDownloadFile::StepObserver downloadSteps_;
    // Guards the two pointers for cancel() from other threads; they change
    // only on the caller's thread.
    mutable std::mutex mutex_;
    std::shared_ptr<Attempt> pending_;
    std::shared_ptr<Attempt> active_;
    std::shared_ptr<SessionPinBoard> pins_;
    std::shared_ptr<void> pinObservation_;
};

} // namespace tw
