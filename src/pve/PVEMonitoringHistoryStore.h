#pragma once

// The Proxmox VE series history: the performance series fetched from
// Proxmox servers (a node or the whole cluster, per timeframe), kept across
// restarts so that charts still have their curves.
//
// The file is "pve-rrd-history-v1.json" in the data folder's "monitoring/"
// (folder 0700, file 0600, replaced whole): one compact JSON document with
// sorted keys, {"records": [...], "schemaVersion": 1}. A record holds the
// series of one server, connection fingerprint, scope and timeframe; its
// storage key is serverID ":" fingerprint ":" scope ":" timeframe, and
// records sharing serverID ":" fingerprint belong to one connection. Records
// are written newest first (fetchedAt descending, then storage key).
//
// The history is bounded by age (retention), points per series, series per
// connection, connections, points in all and file size; it is pruned after
// loading, before every restore and after every recorded series.
//
// The file is read and written on a worker of its own (BackgroundDocumentFile):
// the store answers from memory while the file is read, replays what was
// recorded or removed meanwhile, and writes changes together, at most one
// save per saveInterval; it flushes at quit and when it ends. A file that
// exists but cannot be read is kept byte for byte and never written during
// this run. No operation fails towards its caller; problems show only in
// storageError. Main thread only.

#include "foundation/BackgroundDocumentFile.h"
#include "foundation/Date.h"
#include "pve/PVEResourceSeries.h"
#include "inventory/PVEConnectionIdentity.h"

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tw {

class ManagedServer;
class PVECertificateTrustStore;
class PVECredentialRevisionStore;

// The limits of the history. A count or size below 1 acts as 1; a negative
// or NaN retention acts as 0.
struct PVEMonitoringHistoryPolicy {
    double retention = 604800;                 // seconds: 7 days
    std::int64_t maximumConnections = 32;
    std::int64_t maximumSeriesPerConnection = 16;
    std::int64_t maximumPointsPerSeries = 2048;
    std::int64_t maximumPointsTotal = 20000;
    std::int64_t maximumFileBytes = 8388608;   // 8 MiB, read and written
};

class PVEMonitoringHistoryStore : public QObject {
    Q_OBJECT
public:
    using Policy = PVEMonitoringHistoryPolicy;
    using Clock = std::function<Date()>;
    using Scheduler = BackgroundDocumentFile::Scheduler;

    static constexpr int schemaVersion = 1;
    // Points and records dated up to this far ahead of the clock are kept.
    static constexpr double futureTolerance = 300;
    static constexpr std::chrono::milliseconds saveInterval{5000};

    // One stored series, as the file holds it.
    struct Record {
        QUuid serverID;
        QString fingerprint;
        QString scope;
        QString timeframe;
        Date fetchedAt;
        std::vector<RRDDataPoint> points;

        QString storageKey() const;
        QString connectionKey() const;
        friend bool operator==(const Record&, const Record&) = default;
    };

    // Starts reading `filePath` (defaultFilePath() when none) on the store's
    // worker and returns at once.
    explicit PVEMonitoringHistoryStore(std::optional<QString> filePath = std::nullopt, Policy policy = {},
                                       Clock now = &Date::now,
                                       Scheduler scheduler = BackgroundDocumentFile::timerScheduler(),
                                       QObject* parent = nullptr);
    ~PVEMonitoringHistoryStore() override;

    // "monitoring/pve-rrd-history-v1.json" in the application's data
    // folder; in a fixture run the same name in a new folder
    // "tarnwick-pve-history-fixture-<UUID>" in the temporary folder.
    static QString defaultFilePath(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

    // The connection fingerprint: 64 lower-case hexadecimal digits of the
    // SHA-256 digest of the compact, key-sorted JSON object
    // {"connection": <identity>, "revision": <upper-case UUID, left out when none>}.
    static QString fingerprint(const PVEConnectionIdentity& connection, const std::optional<QUuid>& revision);
    static QString fingerprint(const ManagedServer& server, const PVECertificateTrustStore& pins,
                               const PVECredentialRevisionStore& revisions);

    // "aggregate" or "node:" and the name; back: exactly "aggregate", or
    // "node:" with at least one more character.
    static QString scopeText(const PVEResourceScope& scope);
    static std::optional<PVEResourceScope> scopeFromText(const QString& text);

    // Whether a record may be stored: a 64-digit hexadecimal fingerprint (either
    // case), a scope and timeframe that read back, a finite fetch time, no
    // negative sample time and no metric that is not finite.
    static bool isValid(const Record& record);

    // The user texts of storageError.
    static QString loadFailureText();
    static QString saveFailureText();
    static QString invalidSeriesText();

    const QString& filePath() const { return filePath_; }
    const Policy& policy() const { return policy_; }
    bool isLoaded() const { return file_.isLoaded(); }
    bool preservesUnreadableFile() const { return file_.preservesUnreadableFile(); }
    bool hasPendingSave() const { return file_.hasPendingSave(); }
    const std::optional<QString>& storageError() const { return storageError_; }
    const std::map<QString, Record>& records() const { return records_; }

    // Stores the series under its storage key, replacing a stored record
    // whole, prunes and saves. An invalid series is dropped with the
    // invalid-series text.
    void record(const PVEResourceSeries& series, const QUuid& serverID, const QString& fingerprint);
    // The server's series under exactly this fingerprint, in storage key
    // order, marked restoredFromDisk (pruned first, in memory only).
    std::vector<PVEResourceSeries> restoredSeries(const QUuid& serverID, const QString& fingerprint);
    // Drops every record of the server, whatever its fingerprint, and saves.
    void removeRecords(const QUuid& serverID);
    // After an unreadable history file (kept untouched, nothing saved): the
    // user's choice to start a new history. The kept file moves aside to
    // "<file>.unreadable-<UTC time>" unchanged, the message goes and what
    // is recorded from now on is saved again. False when there was no kept
    // file or it could not be moved (the message then stays).
    bool resetUnreadableHistory();
    // Waits for the file to be read and writes any pending change now.
    void flush();

    // The document text of these records (newest first), as written.
    static QByteArray encodeDocument(const std::map<QString, Record>& records);
    // Reads a document; throws DecodingError for an unreadable one.
    static std::map<QString, Record> decodeDocument(const QByteArray& bytes);

Q_SIGNALS:
    // Reading the file has ended; restoredSeries() now includes the history.
    void loaded();
    void storageErrorChanged();

private:
    bool install(std::any* document);
    void store(Record record);
    void prune();
    void setStorageError(std::optional<QString> text);

    QString filePath_;
    Policy policy_;
    Clock now_;
    std::map<QString, Record> records_;
    std::optional<QString> storageError_;
    // Last: its callbacks use the members above.
    BackgroundDocumentFile file_;
};

} // namespace tw
