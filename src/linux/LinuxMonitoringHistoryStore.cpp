#include "linux/LinuxMonitoringHistoryStore.h"

#include "ai/base/DeviceContextText.h"
#include "foundation/AppLanguage.h"
#include "foundation/AppPaths.h"
#include "foundation/Logging.h"
#include "foundation/SecureFile.h"
#include "foundation/Uuid.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

namespace {

const QString kFileName = QStringLiteral("linux-history-v1.json");

// The order of the ids' canonical texts: the fields compared as numbers in
// the order they are written, which is the order of their hexadecimal digits.
bool idTextLess(const QUuid& a, const QUuid& b)
{
    if (a.data1 != b.data1)
        return a.data1 < b.data1;
    if (a.data2 != b.data2)
        return a.data2 < b.data2;
    if (a.data3 != b.data3)
        return a.data3 < b.data3;
    return std::lexicographical_compare(std::begin(a.data4), std::end(a.data4), std::begin(b.data4),
                                        std::end(b.data4));
}

bool sampleLess(const LinuxMetricSample& a, const LinuxMetricSample& b)
{
    if (a.date != b.date)
        return a.date < b.date;
    return idTextLess(a.id, b.id);
}

bool isFraction(const std::optional<double>& value)
{
    return !value || (std::isfinite(*value) && *value >= 0 && *value <= 1);
}

bool isRate(const std::optional<double>& value)
{
    return !value || (std::isfinite(*value) && *value >= 0);
}

bool isHexFingerprint(const QString& text)
{
    if (text.size() != 64)
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

std::int64_t atLeastOne(std::int64_t value)
{
    return std::max<std::int64_t>(1, value);
}

// The list codec of a bucket's samples.
struct SampleListCodec {
    static QList<LinuxMetricSample> decode(const Json& j, const std::string& path)
    {
        const auto samples = json::Codec<std::vector<LinuxMetricSample>>::decode(j, path);
        return QList<LinuxMetricSample>(samples.begin(), samples.end());
    }
    static Json encode(const QList<LinuxMetricSample>& samples)
    {
        Json out = Json::array();
        for (const LinuxMetricSample& sample : samples)
            out.push_back(json::encode(sample));
        return out;
    }
};

enum class ReadOutcome { absent, read, failed };

// Reads at most `limit` bytes of a regular file, without following a
// symbolic link; a larger or empty file fails. The size is checked before
// the file is opened and the read is bounded again in case it grew.
ReadOutcome readBounded(const QString& path, std::int64_t limit, QByteArray& out, QString& reason)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0) {
        // Nothing there, also when a folder on the way is missing or a file.
        if (errno == ENOENT || errno == ENOTDIR)
            return ReadOutcome::absent;
        reason = QStringLiteral("attributes unreadable: ") + qt_error_string(errno);
        return ReadOutcome::failed;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = QStringLiteral("not a regular file");
        return ReadOutcome::failed;
    }
    if (info.st_size > limit) {
        reason = QStringLiteral("larger than %1 bytes").arg(limit);
        return ReadOutcome::failed;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reason = QStringLiteral("cannot open: ") + qt_error_string(errno);
        return ReadOutcome::failed;
    }
    ReadOutcome outcome = ReadOutcome::read;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        reason = QStringLiteral("not a regular file");
        outcome = ReadOutcome::failed;
    }
    out.clear();
    char buffer[65536];
    while (outcome == ReadOutcome::read && out.size() <= limit) {
        const auto wanted = static_cast<size_t>(std::min<std::int64_t>(sizeof buffer, limit + 1 - out.size()));
        const ssize_t count = ::read(fd, buffer, wanted);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            reason = QStringLiteral("read failed: ") + qt_error_string(errno);
            outcome = ReadOutcome::failed;
        } else if (count == 0) {
            break;
        } else {
            out.append(buffer, count);
        }
    }
    ::close(fd);
    if (outcome == ReadOutcome::read && (out.isEmpty() || out.size() > limit)) {
        reason = out.isEmpty() ? QStringLiteral("empty") : QStringLiteral("grew beyond the limit");
        outcome = ReadOutcome::failed;
    }
    return outcome;
}

} // namespace

bool isFixtureRun(const QProcessEnvironment& environment)
{
    return environment.value(QStringLiteral("TARNWICK_RC_BASELINE")) == u"1";
}

LinuxMonitoringHistoryStore::Scheduler LinuxMonitoringHistoryStore::timerScheduler()
{
    return [](std::chrono::milliseconds delay, std::function<void()> action) -> std::shared_ptr<void> {
        // Released from inside its own timeout: deleted once that has returned.
        std::shared_ptr<QTimer> timer(new QTimer, [](QTimer* t) {
            t->stop();
            t->deleteLater();
        });
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, std::move(action));
        timer->start(delay);
        return timer;
    };
}

QString LinuxMonitoringHistoryStore::defaultFilePath(const QProcessEnvironment& environment)
{
    if (isFixtureRun(environment)) {
        return QDir::tempPath() + QStringLiteral("/tarnwick-monitoring-fixture-") + uuidText(makeUuid()) + u'/'
            + kFileName;
    }
    return AppPaths::dataFile(QStringLiteral("monitoring/") + kFileName);
}

QString LinuxMonitoringHistoryStore::fingerprint(const QString& host, int port, const QString& username,
                                                 const std::optional<QString>& hostPublicKey)
{
    QByteArray joined;
    for (const QString& part : {QStringLiteral("ssh-v1"), host.toLower(), QString::number(port), username,
                                hostPublicKey.value_or(QString())}) {
        const QByteArray bytes = part.toUtf8();
        joined += QByteArray::number(bytes.size()) + ':' + bytes;
    }
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(joined.constData(), static_cast<size_t>(joined.size()),
                   reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(), nullptr) != 1) {
        // SHA-256 is built into every OpenSSL; this cannot happen short of a
        // broken library.
        qFatal("SHA-256 digest failed");
    }
    digest.resize(static_cast<qsizetype>(length));
    return sha256Hex(digest).join(QString());
}

bool LinuxMonitoringHistoryStore::isValid(const LinuxMetricSample& sample, const QString& fingerprint)
{
    if (!isHexFingerprint(fingerprint))
        return false;
    if (!sample.connectionFingerprint || *sample.connectionFingerprint != fingerprint)
        return false;
    if (!std::isfinite(sample.date.unixSeconds()))
        return false;
    if (!isFraction(sample.cpu) || !isFraction(sample.memory) || !isFraction(sample.disk))
        return false;
    if (!isRate(sample.download) || !isRate(sample.upload))
        return false;
    if (sample.source == LinuxMetricSample::Source::collectionFailure
        && (sample.cpu || sample.memory || sample.disk || sample.download || sample.upload))
        return false;
    return true;
}

QString LinuxMonitoringHistoryStore::loadFailureText()
{
    return localized("无法读取监控历史，原文件已保留；实时采集继续。");
}

QString LinuxMonitoringHistoryStore::invalidSampleText()
{
    return localized("监控历史样本无效，未保存；实时采集继续。");
}

QString LinuxMonitoringHistoryStore::saveFailureText()
{
    return localized("无法保存监控历史；实时采集继续，重启后可能丢失本次采样。");
}

QString LinuxMonitoringHistoryStore::bucketKey(const QUuid& serverID, const QString& fingerprint)
{
    return uuidText(serverID) + u':' + fingerprint;
}

// MARK: the file

std::optional<LinuxMonitoringHistoryStore::Buckets> LinuxMonitoringHistoryStore::readHistory(const QString& path,
                                                                                           std::int64_t limit)
{
    QByteArray bytes;
    QString reason;
    switch (readBounded(path, std::clamp<std::int64_t>(limit, 1, readLimit), bytes, reason)) {
    case ReadOutcome::absent:
        return Buckets{};
    case ReadOutcome::failed:
        qCWarning(lcLinux) << "metrics history kept unread:" << path << reason;
        return std::nullopt;
    case ReadOutcome::read:
        break;
    }
    try {
        const Json document = json::parse(bytes);
        const json::ObjectReader root(document);
        const auto version = root.required<std::int64_t>("schemaVersion");
        const auto found = document.find("buckets");
        if (found == document.end() || !found->is_array())
            throw DecodingError("buckets", "expected an array");
        const Json& list = *found;
        Buckets buckets;
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string at = json::indexPath("buckets", i);
            const json::ObjectReader reader(list[i], at);
            Bucket bucket;
            bucket.serverID = reader.required<QUuid>("serverID");
            bucket.fingerprint = reader.required<QString>("fingerprint");
            bucket.samples = reader.required<QList<LinuxMetricSample>, SampleListCodec>("samples");
            const QString key = bucketKey(bucket.serverID, bucket.fingerprint);
            if (buckets.contains(key))
                throw DecodingError(at, "a second bucket of the same server and fingerprint");
            std::set<QUuid> ids;
            for (const LinuxMetricSample& sample : std::as_const(bucket.samples)) {
                if (!isValid(sample, bucket.fingerprint))
                    throw DecodingError(at, "a sample fails its check");
                if (!ids.insert(sample.id).second)
                    throw DecodingError(at, "two samples with the same id");
            }
            buckets.insert(key, std::move(bucket));
        }
        if (version != schemaVersion)
            throw DecodingError("schemaVersion", "unsupported version " + std::to_string(version));
        return buckets;
    } catch (const DecodingError& error) {
        qCWarning(lcLinux) << "metrics history kept unread:" << path << error.what();
        return std::nullopt;
    }
}

bool LinuxMonitoringHistoryStore::writeHistory(const QString& path, const Buckets& buckets,
                                               std::int64_t maximumBytes)
{
    try {
        SecureFile::ensurePrivateDirectory(QFileInfo(path).absolutePath());
        Json list = Json::array();
        for (const Bucket& bucket : buckets) {
            list.push_back(json::ObjectWriter()
                               .set("serverID", bucket.serverID)
                               .set("fingerprint", bucket.fingerprint)
                               .set<QList<LinuxMetricSample>, SampleListCodec>("samples", bucket.samples)
                               .take());
        }
        const QByteArray bytes = json::serialize(
            json::ObjectWriter().set("schemaVersion", schemaVersion).setJson("buckets", std::move(list)).take());
        if (bytes.size() > atLeastOne(maximumBytes)) {
            qCWarning(lcLinux) << "metrics history not saved: the document has" << bytes.size() << "bytes";
            return false;
        }
        SecureFile::writeAtomically(path, bytes, 0600);
        return true;
    } catch (const FileSecurityError& error) {
        qCWarning(lcLinux) << "metrics history not saved:" << error.userMessage();
    } catch (const std::exception& error) {
        qCWarning(lcLinux) << "metrics history not saved:" << error.what();
    }
    return false;
}

// MARK: life

LinuxMonitoringHistoryStore::LinuxMonitoringHistoryStore(std::optional<QString> filePath, Policy policy, Clock now,
                                                         Scheduler scheduler, QObject* parent)
    : QObject(parent), filePath_(filePath ? *filePath : defaultFilePath()), policy_(policy), now_(std::move(now)),
      scheduler_(scheduler ? std::move(scheduler) : timerScheduler())
{
    worker_.setMaxThreadCount(1);
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &LinuxMonitoringHistoryStore::flush);

    auto job = std::make_shared<LoadJob>();
    loadJob_ = job;
    worker_.start([this, job, path = filePath_, limit = policy_.maximumFileBytes] {
        job->buckets = readHistory(path, limit);
        job->done = true;
        // Dropped if the store is gone; it waits for this thread first anyway.
        QMetaObject::invokeMethod(this, [this, job] { applyLoad(job); }, Qt::QueuedConnection);
    });
}

LinuxMonitoringHistoryStore::~LinuxMonitoringHistoryStore()
{
    flush();
}

void LinuxMonitoringHistoryStore::flush()
{
    // Saves are made here, on this thread, until the end of the flush.
    const bool wasFlushing = std::exchange(flushing_, true);
    worker_.waitForDone();
    // Copies: applying a job releases the member.
    if (auto load = loadJob_)
        applyLoad(load);
    if (auto saving = saveJob_)
        completeSave(saving);
    if (dirty_)
        startSave(true);
    flushing_ = wasFlushing;
}

void LinuxMonitoringHistoryStore::applyLoad(const std::shared_ptr<LoadJob>& job)
{
    if (job->applied || !job->done)
        return;
    job->applied = true;
    loadJob_.reset();
    loaded_ = true;
    auto operations = std::exchange(pendingOperations_, {});
    if (!job->buckets) {
        // What was appended meanwhile stays in memory; the file stays as it is.
        preservesUnreadableFile_ = true;
        dirty_ = false;
        setStorageError(loadFailureText());
        Q_EMIT loaded();
        return;
    }
    buckets_ = std::move(*job->buckets);
    const qsizetype bucketsBefore = buckets_.size();
    const qsizetype samplesBefore = totalSampleCount();
    prune();
    if (buckets_.size() != bucketsBefore || totalSampleCount() != samplesBefore)
        dirty_ = true;
    for (Operation& operation : operations) {
        if (auto* append = std::get_if<AppendOperation>(&operation)) {
            store(append->sample, append->serverID);
            prune();
        } else {
            drop(std::get<RemoveOperation>(operation).serverID);
        }
        dirty_ = true;
    }
    Q_EMIT loaded();
    startSaveIfAllowed();
}

// MARK: reading and changing

double LinuxMonitoringHistoryStore::retentionSeconds() const
{
    return policy_.retention > 0 ? policy_.retention : 0; // NaN too
}

QList<LinuxMetricSample> LinuxMonitoringHistoryStore::samples(const QUuid& serverID, const QString& fingerprint) const
{
    const auto it = buckets_.constFind(bucketKey(serverID, fingerprint));
    if (it == buckets_.constEnd())
        return {};
    const Date cutoff = now_().addingSeconds(-retentionSeconds());
    const QList<LinuxMetricSample>& all = it->samples;
    const auto first = std::partition_point(all.begin(), all.end(),
                                            [&](const LinuxMetricSample& sample) { return sample.date < cutoff; });
    if (first == all.begin())
        return all;
    return all.mid(first - all.begin());
}

qsizetype LinuxMonitoringHistoryStore::totalSampleCount() const
{
    qsizetype total = 0;
    for (const Bucket& bucket : buckets_)
        total += bucket.samples.size();
    return total;
}

void LinuxMonitoringHistoryStore::append(const LinuxMetricSample& sample, const QUuid& serverID)
{
    if (!sample.connectionFingerprint || !isValid(sample, *sample.connectionFingerprint)) {
        setStorageError(invalidSampleText());
        return;
    }
    if (!loaded_)
        pendingOperations_.push_back(AppendOperation{sample, serverID});
    store(sample, serverID);
    prune();
    requestSave();
}

void LinuxMonitoringHistoryStore::store(const LinuxMetricSample& sample, const QUuid& serverID)
{
    const QString& fingerprint = *sample.connectionFingerprint;
    auto it = buckets_.find(bucketKey(serverID, fingerprint));
    if (it == buckets_.end())
        it = buckets_.insert(bucketKey(serverID, fingerprint), Bucket{serverID, fingerprint, {}});
    it->samples.removeIf([&](const LinuxMetricSample& stored) { return stored.id == sample.id; });
    it->samples.append(sample);
}

void LinuxMonitoringHistoryStore::removeHistory(const QUuid& serverID)
{
    if (!loaded_)
        pendingOperations_.push_back(RemoveOperation{serverID});
    drop(serverID);
    requestSave();
}

void LinuxMonitoringHistoryStore::drop(const QUuid& serverID)
{
    buckets_.removeIf([&](const auto& entry) { return entry.value().serverID == serverID; });
}

void LinuxMonitoringHistoryStore::prune()
{
    const Date lower = now_().addingSeconds(-retentionSeconds());
    const Date upper = now_().addingSeconds(futureTolerance);
    const auto perConnection = static_cast<qsizetype>(atLeastOne(policy_.maximumSamplesPerConnection));

    // Each bucket: the window, date order, the newest samples only. A bucket
    // already in order is left untouched (and unshared with a running save).
    QList<QString> emptied;
    std::vector<std::pair<QString, QList<LinuxMetricSample>>> trimmed;
    for (auto it = buckets_.cbegin(); it != buckets_.cend(); ++it) {
        const QList<LinuxMetricSample>& samples = it->samples;
        bool clean = samples.size() <= perConnection;
        for (qsizetype i = 0; clean && i < samples.size(); ++i) {
            clean = samples[i].date >= lower && samples[i].date <= upper
                && (i == 0 || sampleLess(samples[i - 1], samples[i]));
        }
        if (clean && !samples.isEmpty())
            continue;
        QList<LinuxMetricSample> kept;
        kept.reserve(samples.size());
        for (const LinuxMetricSample& sample : samples) {
            if (sample.date >= lower && sample.date <= upper)
                kept.append(sample);
        }
        std::sort(kept.begin(), kept.end(), sampleLess);
        if (kept.size() > perConnection)
            kept.remove(0, kept.size() - perConnection);
        if (kept.isEmpty())
            emptied.append(it.key());
        else
            trimmed.emplace_back(it.key(), std::move(kept));
    }
    // Changed after the walk: writing may detach the map from a running save.
    for (auto& [key, samples] : trimmed)
        buckets_[key].samples = std::move(samples);
    for (const QString& key : std::as_const(emptied))
        buckets_.remove(key);

    // Connections: the buckets with the newest samples.
    const auto connections = static_cast<qsizetype>(atLeastOne(policy_.maximumConnections));
    if (buckets_.size() > connections) {
        std::vector<std::pair<Date, QString>> newest;
        newest.reserve(static_cast<size_t>(buckets_.size()));
        for (auto it = buckets_.cbegin(); it != buckets_.cend(); ++it)
            newest.emplace_back(it->samples.constLast().date, it.key());
        std::sort(newest.begin(), newest.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        for (size_t i = static_cast<size_t>(connections); i < newest.size(); ++i)
            buckets_.remove(newest[i].second);
    }

    // Total: the oldest samples of any bucket go.
    const qsizetype excess = totalSampleCount() - static_cast<qsizetype>(atLeastOne(policy_.maximumSamplesTotal));
    if (excess > 0) {
        struct Entry {
            Date date;
            QUuid id;
            QString key;
        };
        // Buckets are in this order already, so the oldest of all are among
        // the first `excess` of each bucket.
        std::vector<Entry> entries;
        for (auto it = buckets_.cbegin(); it != buckets_.cend(); ++it) {
            const qsizetype count = std::min(excess, it->samples.size());
            for (qsizetype i = 0; i < count; ++i)
                entries.push_back(Entry{it->samples[i].date, it->samples[i].id, it.key()});
        }
        const auto cut = entries.begin() + static_cast<std::ptrdiff_t>(excess);
        std::partial_sort(entries.begin(), cut, entries.end(), [](const Entry& a, const Entry& b) {
            return a.date != b.date ? a.date < b.date : idTextLess(a.id, b.id);
        });
        QMap<QString, std::set<QUuid>> removals;
        for (auto it = entries.begin(); it != cut; ++it)
            removals[it->key].insert(it->id);
        for (auto it = removals.cbegin(); it != removals.cend(); ++it) {
            QList<LinuxMetricSample>& samples = buckets_[it.key()].samples;
            samples.removeIf([&](const LinuxMetricSample& sample) { return it->count(sample.id) > 0; });
            if (samples.isEmpty())
                buckets_.remove(it.key());
        }
    }
}

// MARK: saving

void LinuxMonitoringHistoryStore::save()
{
    requestSave();
}

void LinuxMonitoringHistoryStore::requestSave()
{
    if (preservesUnreadableFile_)
        return;
    dirty_ = true;
    startSaveIfAllowed();
}

void LinuxMonitoringHistoryStore::startSaveIfAllowed()
{
    if (!dirty_ || !loaded_ || preservesUnreadableFile_ || flushing_ || cooldown_ || (saveJob_ && !saveJob_->applied))
        return;
    startSave(false);
}

void LinuxMonitoringHistoryStore::startSave(bool now)
{
    if (!loaded_ || preservesUnreadableFile_)
        return;
    dirty_ = false;
    auto job = std::make_shared<SaveJob>();
    job->snapshot = buckets_;
    saveJob_ = job;
    auto write = [job, path = filePath_, maximumBytes = policy_.maximumFileBytes] {
        job->failed = !writeHistory(path, job->snapshot, maximumBytes);
        // The snapshot goes with the thread that used it.
        job->snapshot = {};
        job->done = true;
    };
    if (now) {
        write();
        completeSave(job);
        return;
    }
    cooldown_ = scheduler_(saveInterval, [this] {
        cooldown_.reset();
        startSaveIfAllowed();
    });
    worker_.start([this, job, write] {
        write();
        QMetaObject::invokeMethod(this, [this, job] { completeSave(job); }, Qt::QueuedConnection);
    });
}

void LinuxMonitoringHistoryStore::completeSave(const std::shared_ptr<SaveJob>& job)
{
    if (job->applied || !job->done)
        return;
    job->applied = true;
    if (saveJob_ == job)
        saveJob_.reset();
    if (job->failed) {
        // Tried again with the next change (or the next interval).
        dirty_ = true;
        setStorageError(saveFailureText());
    } else {
        setStorageError(std::nullopt);
    }
    startSaveIfAllowed();
}

void LinuxMonitoringHistoryStore::setStorageError(std::optional<QString> text)
{
    if (storageError_ == text)
        return;
    storageError_ = std::move(text);
    Q_EMIT storageErrorChanged();
}

} // namespace tw
