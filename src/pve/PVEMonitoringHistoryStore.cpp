/*
 * Keeps fetched monitoring series in memory, mirrors them to one JSON document and hands them back
 * for a given server and connection fingerprint. A loaded document passes through decodeDocument
 * and install into records_, and a new series through record and store; both ways end in prune,
 * which applies the policy's limits. Saving goes the other way: file_ asks for an encoder, which
 * carries its own copy of records_ and turns it into bytes with encodeDocument. Load, save and
 * validation problems end as one storage error text, while the series in memory stay usable.
 */
#include "pve/PVEMonitoringHistoryStore.h"

#include "foundation/AppLanguage.h"
#include "foundation/AppPaths.h"
#include "foundation/Json.h"
#include "foundation/Logging.h"
#include "foundation/Uuid.h"
#include "inventory/ManagedServer.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVECredentialRevisionStore.h"

#include <QDateTime>
#include <QCryptographicHash>
#include <QDir>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

const QString kFileName = QStringLiteral("pve-rrd-history-v1.json");
const QString kNodePrefix = QStringLiteral("node:");
// decodeDocument refuses a record whose source differs from this text.
const char* const kSource = "serverRRD";

// Policy limits pass through here before they are cast to size_t. A limit of -5 becomes 1; cast
// directly it would turn into a huge number and switch the limit off.
std::int64_t atLeastOne(std::int64_t value)
{
    return std::max<std::int64_t>(1, value);
}

bool isHexFingerprint(const QString& text)
{
    // 64 digits is the length of a SHA-256 hash in hex, the form fingerprint() produces.
    if (text.size() != 64)
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

// The document text as the file holds it: compact, keys sorted, and a
// solidus written as "\/" (the escape is only legal inside strings, where
// every "/" of compact JSON stands).
QByteArray fileText(const Json& document)
{
    // The fingerprint hashes this text too, so a change to the escaping or layout also changes
    // fingerprints, and series stored under the old ones no longer match in restoredSeries.
    QByteArray bytes = json::serialize(document);
    bytes.replace("/", "\\/");
    return bytes;
}

// The ten metrics of a point with their keys.
template <class Point, class F>
void forEachMetric(Point& point, F f)
{
    // Decoding, encoding and isValid all go through this list, so a metric added here is read,
    // written and checked together. The keys are part of the file format.
    f("cpu", point.cpu);
    f("maxcpu", point.maxcpu);
    f("mem", point.mem);
    f("maxmem", point.maxmem);
    f("memused", point.memused);
    f("memtotal", point.memtotal);
    f("netin", point.netin);
    f("netout", point.netout);
    f("diskread", point.diskread);
    f("diskwrite", point.diskwrite);
}

// A point of the file: "time" a whole number, every metric an optional
// number (null reads as absent).
struct HistoryPointCodec {
    static RRDDataPoint decode(const Json& j, const std::string& path)
    {
        const json::ObjectReader reader(j, path);
        RRDDataPoint point;
        point.time = reader.required<qint64>("time");
        forEachMetric(point, [&](const char* key, std::optional<double>& value) {
            value = reader.optional<double>(key);
        });
        return point;
    }
    static Json encode(const RRDDataPoint& point)
    {
        json::ObjectWriter writer;
        writer.set("time", point.time);
        forEachMetric(point, [&](const char* key, const auto& value) { writer.setOptional(key, value); });
        return writer.take();
    }
};

// Newest first: fetchedAt descending, then storage key ascending.
bool newerFirst(const PVEMonitoringHistoryStore::Record* a, const QString& keyA,
                const PVEMonitoringHistoryStore::Record* b, const QString& keyB)
{
    // The key breaks ties between equal times, so the order never depends on chance and the cuts
    // in prune give the same result for the same records.
    if (a->fetchedAt != b->fetchedAt)
        return a->fetchedAt > b->fetchedAt;
    return keyA < keyB;
}

} // namespace

// MARK: texts and rules

QString PVEMonitoringHistoryStore::Record::storageKey() const
{
    // Built from the record's own fields, so these must not change while the record sits in the
    // map; prune replaces only the points. For node "pve1" the middle part reads "node:pve1".
    return connectionKey() + u':' + scope + u':' + timeframe;
}

QString PVEMonitoringHistoryStore::Record::connectionKey() const
{
    // The fingerprint is part of the key, so one server whose connection identity changed counts
    // as two connections in prune.
    return uuidText(serverID) + u':' + fingerprint;
}

QString PVEMonitoringHistoryStore::defaultFilePath(const QProcessEnvironment& environment)
{
    // Each call of a fixture run gives a new random folder, so the path must be taken once and
    // kept, as the constructor does in filePath_.
    if (isFixtureRun(environment)) {
        return QDir::tempPath() + QStringLiteral("/tarnwick-pve-history-fixture-") + uuidText(makeUuid()) + u'/'
            + kFileName;
    }
    return AppPaths::dataFile(QStringLiteral("monitoring/") + kFileName);
}

QString PVEMonitoringHistoryStore::fingerprint(const PVEConnectionIdentity& connection,
                                               const std::optional<QUuid>& revision)
{
    QByteArray bytes;
    try {
        Json identity = Json::object();
        // Identity and revision are hashed together, so a change in either gives a new fingerprint
        // and the series stored under the former one are no longer restored.
        identity["connection"] = json::encode(connection);
        if (revision)
            identity["revision"] = uuidText(*revision).toStdString();
        bytes = fileText(identity);
    } catch (const std::exception& error) {
        // A failed encoding is logged and hashed as no bytes, so the caller still gets 64 hex
        // digits, a form isValid accepts.
        qCWarning(lcPve) << "connection identity not encoded:" << error.what();
        bytes.clear();
    }
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString PVEMonitoringHistoryStore::fingerprint(const ManagedServer& server, const PVECertificateTrustStore& pins,
                                               const PVECredentialRevisionStore& revisions)
{
    return fingerprint(server.connectionIdentity(pins), revisions.revision(server.id));
}

QString PVEMonitoringHistoryStore::scopeText(const PVEResourceScope& scope)
{
    // The prefix keeps node names apart from the fixed word: a node called "aggregate" is stored
    // as "node:aggregate". scopeFromText reverses this.
    return scope.nodeName ? kNodePrefix + *scope.nodeName : QStringLiteral("aggregate");
}

std::optional<PVEResourceScope> PVEMonitoringHistoryStore::scopeFromText(const QString& text)
{
    if (text == u"aggregate")
        return PVEResourceScope::aggregate();
    // A bare "node:" has no name and is refused, which makes isValid reject the record.
    if (text.startsWith(kNodePrefix) && text.size() > kNodePrefix.size())
        return PVEResourceScope::node(text.mid(kNodePrefix.size()));
    return std::nullopt;
}

bool PVEMonitoringHistoryStore::isValid(const Record& record)
{
    // The same check guards both new series and records read from the file. A time that is not
    // finite must be kept out because the sorts compare fetchedAt, and NaN has no place in an
    // order. A record without points passes here; prune removes it.
    if (!isHexFingerprint(record.fingerprint) || !scopeFromText(record.scope)
        || !rrdTimeframeFromRawValue(record.timeframe) || !std::isfinite(record.fetchedAt.unixSeconds()))
        return false;
    for (const RRDDataPoint& point : record.points) {
        if (point.time < 0)
            return false;
        bool finite = true;
        forEachMetric(point, [&](const char*, const auto& value) {
            // An absent metric is fine; only a present one must be finite.
            finite = finite && (!value || std::isfinite(*value));
        });
        if (!finite)
            return false;
    }
    return true;
}

QString PVEMonitoringHistoryStore::loadFailureText()
{
    return localized("无法读取 PVE 历史缓存，原文件已保留；实时读取继续。");
}

QString PVEMonitoringHistoryStore::saveFailureText()
{
    return localized("无法保存 PVE 历史缓存；实时读取继续，重启后可能丢失本次曲线。");
}

QString PVEMonitoringHistoryStore::invalidSeriesText()
{
    return localized("PVE 历史数据无效，未写入；实时读取继续。");
}

// MARK: the document

QByteArray PVEMonitoringHistoryStore::encodeDocument(const std::map<QString, Record>& records)
{
    // Sorts pointers instead of copying records with all their points; they stay valid because the
    // map is not changed here.
    std::vector<std::pair<const QString*, const Record*>> order;
    order.reserve(records.size());
    for (const auto& [key, record] : records)
        order.emplace_back(&key, &record);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return newerFirst(a.second, *a.first, b.second, *b.first); });
    Json list = Json::array();
    for (const auto& [key, record] : order) {
        Json points = Json::array();
        for (const RRDDataPoint& point : record->points)
            points.push_back(HistoryPointCodec::encode(point));
        // The storage key is not written: decodeDocument builds it again from these fields.
        list.push_back(json::ObjectWriter()
                           .set("serverID", record->serverID)
                           .set("fingerprint", record->fingerprint)
                           .set("scope", record->scope)
                           .set("timeframe", record->timeframe)
                           .set<std::string>("source", kSource)
                           .set<Date, json::UnixMillisecondsCodec>("fetchedAt", record->fetchedAt)
                           .setJson("points", std::move(points))
                           .take());
    }
    return fileText(json::ObjectWriter().set("schemaVersion", schemaVersion).setJson("records", std::move(list)).take());
}

std::map<QString, PVEMonitoringHistoryStore::Record> PVEMonitoringHistoryStore::decodeDocument(const QByteArray& bytes)
{
    const Json document = json::parse(bytes);
    const json::ObjectReader root(document);
    const auto version = root.required<std::int64_t>("schemaVersion");
    const auto found = document.find("records");
    if (found == document.end() || !found->is_array())
        throw DecodingError("records", "expected an array");
    // The document is accepted as a whole or not at all: another version, like one bad record
    // further down, throws and no part of it is returned.
    if (version != schemaVersion)
        throw DecodingError("schemaVersion", "unsupported version " + std::to_string(version));
    std::map<QString, Record> records;
    for (size_t i = 0; i < found->size(); ++i) {
        const std::string at = json::indexPath("records", i);
        const json::ObjectReader reader((*found)[i], at);
        Record record;
        record.serverID = reader.required<QUuid>("serverID");
        record.fingerprint = reader.required<QString>("fingerprint");
        record.scope = reader.required<QString>("scope");
        record.timeframe = reader.required<QString>("timeframe");
        if (reader.required<std::string>("source") != kSource)
            throw DecodingError(reader.pathOf("source"), "unknown series source");
        record.fetchedAt = reader.required<Date, json::UnixMillisecondsCodec>("fetchedAt");
        const auto points = reader.object().find("points");
        if (points == reader.object().end() || !points->is_array())
            throw DecodingError(reader.pathOf("points"), "expected an array");
        record.points.reserve(points->size());
        for (size_t p = 0; p < points->size(); ++p)
            record.points.push_back(HistoryPointCodec::decode((*points)[p], json::indexPath(reader.pathOf("points"), p)));
        if (!isValid(record))
            throw DecodingError(at, "the record fails its check");
        // Taken before the record is moved into the map, since it is computed from the record's
        // fields.
        QString key = record.storageKey();
        // emplace leaves an existing entry alone and reports it, so a duplicate key is an error
        // here, whereas store() replaces the earlier record.
        if (!records.emplace(std::move(key), std::move(record)).second)
            throw DecodingError(at, "a second record with the same storage key");
    }
    return records;
}

// MARK: life

PVEMonitoringHistoryStore::PVEMonitoringHistoryStore(std::optional<QString> filePath, Policy policy, Clock now,
                                                     Scheduler scheduler, QObject* parent)
    : QObject(parent),
      filePath_(filePath ? *filePath : defaultFilePath()),
      policy_(policy),
      now_(now ? std::move(now) : Clock(&Date::now)),
      file_(filePath_, atLeastOne(policy_.maximumFileBytes), saveInterval,
            {[](const QByteArray& bytes) { return std::any(decodeDocument(bytes)); },
             [this](std::any* document) { return install(document); },
             [this] {
                 // The encoder takes copies of the records and the limit, so running it later
                 // needs neither this object nor its live map.
                 return BackgroundDocumentFile::Encoder(
                     [snapshot = records_, maximumBytes = atLeastOne(policy_.maximumFileBytes)]()
                         -> std::optional<QByteArray> {
                         QByteArray bytes = encodeDocument(snapshot);
                         // Measured on the finished text, after the added backslashes; a document
                         // one byte over the limit yields no bytes at all.
                         if (bytes.size() > maximumBytes)
                             return std::nullopt;
                         return bytes;
                     });
             }},
            std::move(scheduler))
{
    file_.reportStorageTexts(
        this, [this](std::optional<QString> text) { setStorageError(std::move(text)); }, &loadFailureText,
        &saveFailureText, [this] { Q_EMIT loaded(); });
    // Comes after the reporting is set up, so the outcome of the load finds its handlers in place.
    file_.start();
}

PVEMonitoringHistoryStore::~PVEMonitoringHistoryStore()
{
    // Runs while the members still exist: the callbacks given to file_ use this object and read
    // records_.
    flush();
}

void PVEMonitoringHistoryStore::flush()
{
    file_.flush();
}

bool PVEMonitoringHistoryStore::install(std::any* document)
{
    // The cast must name exactly the type the decode callback put into the std::any, or it throws.
    // The map is moved out, not copied. A null document leaves records_ as it is.
    if (document)
        records_ = std::any_cast<std::map<QString, Record>>(std::move(*document));
    // Time has passed since the file was written and the policy may differ, so loaded records must
    // meet the limits again.
    prune();
    // Pruning alone does not rewrite the file.
    return false;
}

// MARK: changes

void PVEMonitoringHistoryStore::record(const PVEResourceSeries& series, const QUuid& serverID,
                                       const QString& fingerprint)
{
    Record record{serverID, fingerprint, scopeText(series.scope), rrdTimeframeRawValue(series.timeframe),
                  series.fetchedAt, series.points};
    // Checked before anything is stored, because a single invalid record in the file would make
    // decodeDocument reject the entire history at the next load. The series already held stay
    // untouched.
    if (!isValid(record)) {
        setStorageError(invalidSeriesText());
        return;
    }
    // Pruning follows the insertion within the same change, so the new series counts towards the
    // limits and may push out older ones.
    file_.change([this, record = std::move(record)] {
        store(record);
        prune();
    });
}

void PVEMonitoringHistoryStore::store(Record record)
{
    QString key = record.storageKey();
    // A series replaces the earlier one with the same key as a whole; points are not merged. If 60
    // points were held and 10 arrive, 10 remain.
    records_.insert_or_assign(std::move(key), std::move(record));
}

std::vector<PVEResourceSeries> PVEMonitoringHistoryStore::restoredSeries(const QUuid& serverID,
                                                                         const QString& fingerprint)
{
    // The time window moves with the clock, so records that were fine when stored may have expired
    // by now. This changes memory only and asks for no save.
    prune();
    std::vector<PVEResourceSeries> series;
    for (const auto& [key, record] : records_) {
        if (record.serverID != serverID || record.fingerprint != fingerprint)
            continue;
        const auto scope = scopeFromText(record.scope);
        const auto timeframe = rrdTimeframeFromRawValue(record.timeframe);
        if (!scope || !timeframe)
            continue;
        series.push_back(PVEResourceSeries{*scope, *timeframe, record.points, record.fetchedAt, true});
    }
    return series;
}

void PVEMonitoringHistoryStore::removeRecords(const QUuid& serverID)
{
    // Matches on the server alone, so the series of all its fingerprints go.
    const auto holds = [&](const auto& entry) { return entry.second.serverID == serverID; };
    // Nothing to remove once the file is read: no save either.
    if (isLoaded() && std::none_of(records_.begin(), records_.end(), holds))
        return;
    // Before the load, records_ cannot tell what the file holds, so the removal is handed over
    // even if nothing matches yet. The ID is captured by value, so the closure does not depend on
    // the caller's reference.
    file_.change([this, serverID] {
        std::erase_if(records_, [serverID](const auto& entry) { return entry.second.serverID == serverID; });
    });
}

void PVEMonitoringHistoryStore::prune()
{
    const double retention = policy_.retention > 0 ? policy_.retention : 0; // NaN too
    // With the clock at 1000 and a retention of 600, points from 400 on stay. The upper bound lets
    // in times slightly ahead of this clock, as from a server whose clock runs fast.
    const double lower = now_().unixSeconds() - retention;
    const double upper = now_().unixSeconds() + futureTolerance;
    const auto perSeries = static_cast<size_t>(atLeastOne(policy_.maximumPointsPerSeries));

    // Each record: the window, one point per time (the later one wins), time
    // order, the newest points only. A record already in shape is left alone.
    for (auto it = records_.begin(); it != records_.end();) {
        Record& record = it->second;
        const double fetched = record.fetchedAt.unixSeconds();
        bool clean = record.points.size() <= perSeries;
        for (size_t i = 0; clean && i < record.points.size(); ++i) {
            const auto time = static_cast<double>(record.points[i].time);
            // Times must rise strictly: 100, 160, 160 is not in shape and is rebuilt below, which
            // drops the repeated time.
            clean = time >= lower && time <= upper && (i == 0 || record.points[i - 1].time < record.points[i].time);
        }
        if (!clean) {
            // The map does the sorting and the removal of duplicates in one go: its keys are the
            // times, and a later point overwrites an earlier one with the same key.
            std::map<qint64, RRDDataPoint> kept;
            for (const RRDDataPoint& point : record.points) {
                const auto time = static_cast<double>(point.time);
                if (time >= lower && time <= upper)
                    kept.insert_or_assign(point.time, point);
            }
            std::vector<RRDDataPoint> points;
            points.reserve(kept.size());
            for (auto& entry : kept)
                points.push_back(std::move(entry.second));
            // Points are in time order here, so the surplus is cut from the front: five points
            // with a limit of three lose the first two.
            if (points.size() > perSeries)
                points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(perSeries));
            record.points = std::move(points);
        }
        // A record also goes when its fetch time lies outside the window, even if some points are
        // inside. The iterator returned by erase continues the loop, as the old one is no longer
        // valid.
        if (record.points.empty() || !(fetched >= lower && fetched <= upper))
            it = records_.erase(it);
        else
            ++it;
    }

    using Entry = std::pair<const QString*, const Record*>;
    const auto newest = [](const Entry& a, const Entry& b) { return newerFirst(a.second, *a.first, b.second, *b.first); };

    // Series per connection.
    std::map<QString, std::vector<Entry>> connections;
    // These entries point into records_, so nothing may be erased until both limits below are
    // worked out. The keys to remove are gathered as copies and erased afterwards.
    for (const auto& [key, record] : records_)
        connections[record.connectionKey()].emplace_back(&key, &record);
    const auto perConnection = static_cast<size_t>(atLeastOne(policy_.maximumSeriesPerConnection));
    std::vector<QString> removals;
    for (auto& [connection, entries] : connections) {
        if (entries.size() <= perConnection)
            continue;
        std::sort(entries.begin(), entries.end(), newest);
        for (size_t i = perConnection; i < entries.size(); ++i)
            removals.push_back(*entries[i].first);
        // Leaves just the series that stay, so the connection limit below does not list the
        // removed ones a second time.
        entries.resize(perConnection);
    }

    // Connections: the ones with the newest series.
    const auto connectionLimit = static_cast<size_t>(atLeastOne(policy_.maximumConnections));
    if (connections.size() > connectionLimit) {
        std::vector<std::pair<Date, const QString*>> byNewest;
        for (const auto& [connection, entries] : connections) {
            // The entries were sorted only where the series limit was exceeded, so the newest time
            // has to be searched for. Each connection has at least one entry, which makes front()
            // valid.
            Date latest = entries.front().second->fetchedAt;
            for (const Entry& entry : entries)
                latest = std::max(latest, entry.second->fetchedAt);
            byNewest.emplace_back(latest, &connection);
        }
        // With a limit of two and newest times of 300, 200 and 100, the third connection loses all
        // its series. Equal times are decided by the connection key.
        std::sort(byNewest.begin(), byNewest.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : *a.second < *b.second;
        });
        for (size_t i = connectionLimit; i < byNewest.size(); ++i)
            for (const Entry& entry : connections[*byNewest[i].second])
                removals.push_back(*entry.first);
    }
    for (const QString& key : removals)
        records_.erase(key);

    // Points in all: whole records go, oldest first.
    size_t total = 0;
    // Counted after the removals above, so series already dropped do not cost others their place.
    for (const auto& [key, record] : records_)
        total += record.points.size();
    const auto totalLimit = static_cast<size_t>(atLeastOne(policy_.maximumPointsTotal));
    if (total > totalLimit) {
        std::vector<Entry> order;
        for (const auto& [key, record] : records_)
            order.emplace_back(&key, &record);
        // Swapping the arguments reverses the order and puts the oldest first.
        std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) { return newest(b, a); });
        std::vector<QString> oldest;
        for (const Entry& entry : order) {
            // With a limit of 100 and series of 60, 30 and 40 points from oldest to newest, the
            // total of 130 falls to 70 after the first and the loop stops. A newest series that
            // exceeds the limit by itself goes too.
            if (total <= totalLimit)
                break;
            total -= entry.second->points.size();
            oldest.push_back(*entry.first);
        }
        for (const QString& key : oldest)
            records_.erase(key);
    }
}

bool PVEMonitoringHistoryStore::resetUnreadableHistory()
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // When the file cannot be set aside, the error text stays and the caller gets false; it is
    // cleared only after success.
    if (!file_.setAsideUnreadableFile(filePath_ + QStringLiteral(".unreadable-") + stamp))
        return false;
    setStorageError(std::nullopt);
    return true;
}

void PVEMonitoringHistoryStore::setStorageError(std::optional<QString> text)
{
    // Repeated reports of the same text emit nothing. The new text is in place before the signal
    // goes out, so a slot reading it sees the current state.
    if (storageError_ == text)
        return;
    storageError_ = std::move(text);
    Q_EMIT storageErrorChanged();
}

} // namespace tw
