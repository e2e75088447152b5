#pragma once

// The metrics history file: the host metric samples of every Linux server,
// grouped per server and connection fingerprint, so that the charts survive
// a restart and samples taken under another host, port, user name or host
// key are never shown as the history of the current connection.
//
// The file is "linux-history-v1.json" in the data folder's "monitoring/"
// (folder 0700, file 0600): one compact JSON document with sorted keys and
// dates in milliseconds since 1970. The history is bounded by age (the
// retention), by samples per connection, by connections, by samples in all
// and by file size; it is pruned after loading and after every append.
//
// The file is never touched on the calling thread. The store reads it on a
// worker of its own when it is created and answers from memory meanwhile;
// what is appended or removed before the file has been read is applied
// again on top of the stored history once it has (loaded() then tells the
// owner to read its samples anew). Saves run on the same worker, at most one
// per saveInterval: the first change after a quiet period is written at
// once, later ones together when the interval has passed. flush() writes
// what is pending and waits for it; the store flushes when the application
// is about to quit and when it is destroyed.
//
// A file that exists but cannot be read (not a regular file, too large, not
// the expected document, a sample failing its check) is kept exactly as it
// is: the store goes on in memory, never writes the file during this run and
// reports the load text. Storage problems never stop live monitoring; they
// show only in storageError. Main thread only.

#include "foundation/AppPaths.h"
#include "foundation/BackgroundDocumentFile.h"
#include "foundation/Date.h"
#include "linux/LinuxMetricSample.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace tw {

// The limits of the history. Values out of range are tolerated: a
// negative (or NaN) retention acts as 0, counts and the byte limit below
// 1 act as 1.
struct LinuxMonitoringHistoryPolicy {
    double retention = 604800;                   // seconds: 7 days
    std::int64_t maximumSamplesPerConnection = 720;
    std::int64_t maximumConnections = 128;
    std::int64_t maximumSamplesTotal = 20000;
    std::int64_t maximumFileBytes = 33554432;    // 32 MiB, the largest document written
};

class LinuxMonitoringHistoryStore : public QObject {
    Q_OBJECT

public:
    using Policy = LinuxMonitoringHistoryPolicy;

    using Clock = std::function<Date()>;
    // Runs the action after the delay on the calling thread; releasing the
    // returned handle first cancels it.
    using Scheduler = BackgroundDocumentFile::Scheduler;

    static constexpr int schemaVersion = 1;
    // No file larger than this is ever read, whatever the policy says.
    static constexpr std::int64_t readLimit = 33554432;
    // Samples dated up to this far ahead of the clock are kept.
    static constexpr double futureTolerance = 300;
    static constexpr std::chrono::milliseconds saveInterval{30000};

    // Qt timers on the calling thread.
    static Scheduler timerScheduler() { return BackgroundDocumentFile::timerScheduler(); }

    // Starts reading `filePath` (defaultFilePath() when none) on the store's
    // worker and returns at once.
    explicit LinuxMonitoringHistoryStore(std::optional<QString> filePath = std::nullopt, Policy policy = {},
                                         Clock now = &Date::now, Scheduler scheduler = timerScheduler(),
                                         QObject* parent = nullptr);
    ~LinuxMonitoringHistoryStore() override;

    // "monitoring/linux-history-v1.json" in the application's data folder; in
    // a fixture run the same name in a new folder
    // "tarnwick-monitoring-fixture-<UUID>" in the temporary folder.
    static QString defaultFilePath(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

    // The connection fingerprint: 64 lower-case hexadecimal digits of the
    // SHA-256 digest of "ssh-v1", the host in lower case, the port, the user
    // name and the host key (empty when none), each written as its length in
    // UTF-8 bytes, ":" and itself.
    static QString fingerprint(const QString& host, int port, const QString& username,
                               const std::optional<QString>& hostPublicKey);

    // Whether a sample may be stored in the bucket of `fingerprint`.
    static bool isValid(const LinuxMetricSample& sample, const QString& fingerprint);

    // The user texts of storageError.
    static QString loadFailureText();
    static QString invalidSampleText();
    static QString saveFailureText();

    const QString& filePath() const { return filePath_; }
    const Policy& policy() const { return policy_; }
    // Whether reading the file has ended (with the history, an empty one, or
    // a file kept unread).
    bool isLoaded() const { return file_.isLoaded(); }
    bool preservesUnreadableFile() const { return file_.preservesUnreadableFile(); }
    const std::optional<QString>& storageError() const { return storageError_; }
    // Whether a change waits for its save or a save is running.
    bool hasPendingSave() const { return file_.hasPendingSave(); }

    // The samples of one server and fingerprint not older than the
    // retention, oldest first.
    QList<LinuxMetricSample> samples(const QUuid& serverID, const QString& fingerprint) const;
    qsizetype totalSampleCount() const;

    // Stores the sample in the bucket of its connectionFingerprint (a sample
    // with a known id replaces the stored one), prunes and saves. A sample
    // without a fingerprint or failing isValid is dropped with the
    // invalid-sample text.
    void append(const LinuxMetricSample& sample, const QUuid& serverID);
    // Drops every bucket of the server, whatever its fingerprint, and saves.
    void removeHistory(const QUuid& serverID);
    // Asks for a save of the current history (coalesced like any other).
    void save();
    // Waits for the file to be read and writes any pending change now.
    // Blocks: for the application's quit and the store's end.
    void flush();

Q_SIGNALS:
    // Reading the file has ended; samples() now include the stored history.
    void loaded();
    void storageErrorChanged();

private:
    struct Bucket {
        QUuid serverID;
        QString fingerprint;
        QList<LinuxMetricSample> samples;
    };
    using Buckets = QMap<QString, Bucket>;

    static QString bucketKey(const QUuid& serverID, const QString& fingerprint);
    static Buckets decodeHistory(const QByteArray& bytes);
    static std::optional<QByteArray> encodeHistory(const Buckets& buckets, std::int64_t maximumBytes);

    bool install(std::any* document);
    void store(const LinuxMetricSample& sample, const QUuid& serverID);
    void drop(const QUuid& serverID);
    void prune();
    void setStorageError(std::optional<QString> text);
    double retentionSeconds() const;

    QString filePath_;
    Policy policy_;
    Clock now_;
    Buckets buckets_;
    std::optional<QString> storageError_;
    // Last: its callbacks use the members above.
    BackgroundDocumentFile file_;
};

} // namespace tw
