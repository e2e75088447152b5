#include "inventory/ServerDirectoryStore.h"

#include "foundation/AppLanguage.h"
#include "foundation/Logging.h"

#include <QCollator>
#include <QLocale>
#include <QPointer>

#include <algorithm>

namespace tw {

namespace {

QCollator makeNameCollator()
{
    QLocale locale;
    // The C locale has no linguistic order; fall back to a neutral one.
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setIgnorePunctuation(false);
    return collator;
}

template <class Record, class Name>
QList<Record> sortedByName(QList<Record> records, Name name)
{
    const QCollator collator = makeNameCollator();
    std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
        return collator.compare(name(a), name(b)) < 0;
    });
    return records;
}

QList<ManagedServer> sortedServers(QList<ManagedServer> servers)
{
    return sortedByName(std::move(servers), [](const ManagedServer& s) -> const QString& { return s.name; });
}

QList<ManagedRDPConnection> sortedConnections(QList<ManagedRDPConnection> connections)
{
    return sortedByName(std::move(connections),
                        [](const ManagedRDPConnection& c) -> const QString& { return c.displayName; });
}

// One stored directory as read: the records that read, the raw form of those
// that did not (with a label for the user), or a value that is no array.
template <class Record>
struct LoadedDirectory {
    bool present = false;
    bool wholeValueUnreadable = false;
    QList<Record> records;
    std::vector<Json> unreadable;
    QStringList unreadableLabels;
};

// A record that did not read is named by its display name, else its id, else
// its position in the stored list.
QString labelOf(const Json& raw, const char* nameKey, size_t position)
{
    if (raw.is_object()) {
        for (const char* key : {nameKey, "id"}) {
            const auto it = raw.find(key);
            if (it != raw.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                return QString::fromStdString(it->get_ref<const std::string&>());
        }
    }
    return localized("第 %lld 条", {static_cast<long long>(position + 1)});
}

template <class Record>
LoadedDirectory<Record> readDirectory(const std::optional<QByteArray>& bytes, const char* nameKey)
{
    LoadedDirectory<Record> out;
    if (!bytes)
        return out;
    out.present = true;
    Json array;
    try {
        array = json::parse(*bytes);
    } catch (const DecodingError&) {
        out.wholeValueUnreadable = true;
        return out;
    }
    if (!array.is_array()) {
        out.wholeValueUnreadable = true;
        return out;
    }
    for (size_t i = 0; i < array.size(); ++i) {
        try {
            out.records.append(json::decode<Record>(array[i], json::indexPath({}, i)));
        } catch (const DecodingError& error) {
            qCWarning(lcInventory) << "stored record" << i << "does not read:" << error.what();
            out.unreadable.push_back(array[i]);
            out.unreadableLabels.append(labelOf(array[i], nameKey, i));
        }
    }
    return out;
}

std::optional<QUuid> idOfRaw(const Json& raw)
{
    if (!raw.is_object())
        return std::nullopt;
    const auto it = raw.find("id");
    if (it == raw.end() || !it->is_string())
        return std::nullopt;
    return parseUuid(QString::fromStdString(it->get_ref<const std::string&>()));
}

void dropRawWithId(std::vector<Json>& raws, const QUuid& id)
{
    std::erase_if(raws, [&](const Json& raw) { return idOfRaw(raw) == id; });
}

template <class Record>
QByteArray encodeDirectory(const QList<Record>& records, const std::vector<Json>& unreadable)
{
    Json array = Json::array();
    for (const auto& record : records)
        array.push_back(json::encode(record));
    for (const auto& raw : unreadable)
        array.push_back(raw);
    return json::serialize(array);
}

// Runs one probe; a probe that fails against its contract counts as "not reachable".
QCoro::Task<bool> runProbe(ServerDirectoryStore::TransportProbe probe, ManagedServer server)
{
    try {
        co_return co_await probe(std::move(server));
    } catch (const std::exception& error) {
        qCWarning(lcInventory) << "reachability probe failed:" << error.what();
        co_return false;
    }
}

QCoro::Task<void> runRefreshProbe(ServerDirectoryStore::TransportProbe probe, ManagedServer server,
                                  std::shared_ptr<std::vector<std::pair<ManagedServer, bool>>> finished)
{
    const bool reachable = co_await runProbe(std::move(probe), server);
    finished->emplace_back(std::move(server), reachable);
}

} // namespace

int localizedStandardCompare(const QString& a, const QString& b)
{
    return makeNameCollator().compare(a, b);
}

ServerDirectoryStore::ServerDirectoryStore(SettingsStore& defaults, ServerRuntimeStore* runtime,
                                           TransportProbe transportProbe, QObject* parent)
    : QObject(parent), defaults_(defaults), transportProbe_(std::move(transportProbe))
{
    if (!runtime) {
        ownedRuntime_ = std::make_unique<ServerRuntimeStore>();
        runtime = ownedRuntime_.get();
    }
    runtime_ = runtime;
    loadDirectories();
}

ServerDirectoryStore::~ServerDirectoryStore() = default;

// MARK: reading

QList<ManagedServer> ServerDirectoryStore::pveServers() const
{
    QList<ManagedServer> out;
    std::copy_if(servers_.cbegin(), servers_.cend(), std::back_inserter(out),
                 [](const ManagedServer& s) { return s.kind == ServerKind::pve; });
    return out;
}

QList<ManagedServer> ServerDirectoryStore::linuxServers() const
{
    QList<ManagedServer> out;
    std::copy_if(servers_.cbegin(), servers_.cend(), std::back_inserter(out),
                 [](const ManagedServer& s) { return s.kind == ServerKind::linux; });
    return out;
}

QList<ManagedServer> ServerDirectoryStore::reachableServers() const
{
    QList<ManagedServer> out;
    std::copy_if(servers_.cbegin(), servers_.cend(), std::back_inserter(out),
                 [](const ManagedServer& s) { return s.lastReachable == true; });
    return out;
}

std::optional<ManagedServer> ServerDirectoryStore::server(const QUuid& id) const
{
    const auto index = indexOfServer(id);
    if (index < 0)
        return std::nullopt;
    return servers_[index];
}

bool ServerDirectoryStore::isCurrent(const ManagedServer& server) const
{
    const auto index = indexOfServer(server.id);
    if (index < 0)
        return false;
    const ManagedServer& saved = servers_[index];
    return saved.kind == server.kind && saved.connectionIdentity() == server.connectionIdentity();
}

std::optional<ManagedRDPConnection> ServerDirectoryStore::rdpConnection(const PVERDPConnectionBinding& binding) const
{
    for (const auto& connection : rdpConnections_) {
        if (connection.pveBinding && *connection.pveBinding == binding)
            return connection;
    }
    return std::nullopt;
}

qsizetype ServerDirectoryStore::indexOfServer(const QUuid& id) const
{
    for (qsizetype i = 0; i < servers_.size(); ++i) {
        if (servers_[i].id == id)
            return i;
    }
    return -1;
}

// MARK: loading and saving

void ServerDirectoryStore::loadDirectories()
{
    QStringList problems;

    const auto storedServers = defaults_.data(serverDirectoryKey);
    auto loadedServers = readDirectory<ManagedServer>(storedServers, "name");
    if (loadedServers.wholeValueUnreadable) {
        // The next save replaces the value; keep the original where it can
        // be recovered.
        if (defaults_.data(serverDirectoryBackupKey) != storedServers)
            defaults_.setData(serverDirectoryBackupKey, *storedServers);
        setAuthoritative(false);
        problems.append(localized("已保存的服务器目录无法读取，原内容已另存备份。"));
    } else {
        unreadableServers_ = std::move(loadedServers.unreadable);
        setServers(sortedServers(std::move(loadedServers.records)));
        setAuthoritative(unreadableServers_.empty());
        if (!unreadableServers_.empty()) {
            problems.append(localized("有 %lld 个服务器记录无法读取，已原样保留：%@",
                                      {static_cast<long long>(unreadableServers_.size()),
                                       localizedList(loadedServers.unreadableLabels)}));
        }
    }

    const auto storedConnections = defaults_.data(rdpDirectoryKey);
    auto loadedConnections = readDirectory<ManagedRDPConnection>(storedConnections, "displayName");
    if (loadedConnections.wholeValueUnreadable) {
        if (defaults_.data(rdpDirectoryBackupKey) != storedConnections)
            defaults_.setData(rdpDirectoryBackupKey, *storedConnections);
        problems.append(localized("已保存的 RDP 连接目录无法读取，原内容已另存备份。"));
    } else {
        unreadableRDPConnections_ = std::move(loadedConnections.unreadable);
        setRDPConnections(sortedConnections(std::move(loadedConnections.records)));
        if (!unreadableRDPConnections_.empty()) {
            problems.append(localized("有 %lld 个 RDP 连接记录无法读取，已原样保留：%@",
                                      {static_cast<long long>(unreadableRDPConnections_.size()),
                                       localizedList(loadedConnections.unreadableLabels)}));
        }
    }

    if (!problems.isEmpty())
        setLastError(problems.join(u'\n'));
}

void ServerDirectoryStore::saveServers()
{
    QByteArray bytes;
    try {
        bytes = encodeDirectory(servers_, unreadableServers_);
    } catch (const std::exception& error) {
        setLastError(localized("无法保存服务器目录：%@", {QString::fromUtf8(error.what())}));
        return;
    }
    defaults_.setData(serverDirectoryKey, bytes);
    updateAuthoritativeAfterSave();
}

void ServerDirectoryStore::saveRDPConnections()
{
    QByteArray bytes;
    try {
        bytes = encodeDirectory(rdpConnections_, unreadableRDPConnections_);
    } catch (const std::exception& error) {
        setLastError(localized("无法保存 RDP 连接目录：%@", {QString::fromUtf8(error.what())}));
        return;
    }
    defaults_.setData(rdpDirectoryKey, bytes);
}

void ServerDirectoryStore::updateAuthoritativeAfterSave()
{
    setAuthoritative(unreadableServers_.empty());
}

// MARK: changing

void ServerDirectoryStore::callConnectionChangeHandlers(const QUuid& id)
{
    // A handler may register further handlers; call the ones registered now.
    const auto handlers = connectionChangeHandlers_;
    for (const auto& [listener, handler] : handlers) {
        if (handler)
            handler(id);
    }
}

void ServerDirectoryStore::dropUnreadableServers(const QUuid& id)
{
    dropRawWithId(unreadableServers_, id);
}

void ServerDirectoryStore::dropUnreadableRDPConnections(const QUuid& id)
{
    dropRawWithId(unreadableRDPConnections_, id);
}

void ServerDirectoryStore::updateServer(const ManagedServer& server)
{
    auto index = indexOfServer(server.id);
    QList<ManagedServer> next = servers_;
    if (index < 0) {
        next.append(server);
    } else {
        const ManagedServer& saved = servers_[index];
        if (saved.kind == server.kind && saved.connectionIdentity() == server.connectionIdentity()) {
            next[index] = server;
        } else {
            callConnectionChangeHandlers(server.id);
            transportProbeTokens_.remove(server.id);
            runtime_->removeStatus(server.id);
            ManagedServer changed = server;
            changed.lastCheck.reset();
            changed.lastReachable.reset();
            // A listener may have changed the list; replace the record where it is now.
            next = servers_;
            index = indexOfServer(server.id);
            if (index < 0)
                next.append(changed);
            else
                next[index] = changed;
        }
    }
    // A record saved under the id of one that could not be read supersedes it.
    dropUnreadableServers(server.id);
    setServers(sortedServers(std::move(next)));
    saveServers();
}

void ServerDirectoryStore::removeServer(const QUuid& id)
{
    callConnectionChangeHandlers(id);
    QList<ManagedServer> next = servers_;
    next.removeIf([&](const ManagedServer& s) { return s.id == id; });
    dropUnreadableServers(id);
    setServers(std::move(next));
    transportProbeTokens_.remove(id);
    runtime_->removeStatus(id);
    saveServers();
    if (serverRemovalHandler_)
        serverRemovalHandler_(id);
}

void ServerDirectoryStore::upsertRDPConnection(const ManagedRDPConnection& connection)
{
    QList<ManagedRDPConnection> next = rdpConnections_;
    const auto it = std::find_if(next.begin(), next.end(),
                                 [&](const ManagedRDPConnection& c) { return c.id == connection.id; });
    if (it == next.end())
        next.append(connection);
    else
        *it = connection;
    dropUnreadableRDPConnections(connection.id);
    setRDPConnections(sortedConnections(std::move(next)));
    saveRDPConnections();
}

void ServerDirectoryStore::removeRDPConnection(const QUuid& id)
{
    QList<ManagedRDPConnection> next = rdpConnections_;
    next.removeIf([&](const ManagedRDPConnection& c) { return c.id == id; });
    dropUnreadableRDPConnections(id);
    setRDPConnections(std::move(next));
    saveRDPConnections();
}

void ServerDirectoryStore::discardUnreadableRecords()
{
    const bool hadServers = !unreadableServers_.empty();
    const bool hadConnections = !unreadableRDPConnections_.empty();
    unreadableServers_.clear();
    unreadableRDPConnections_.clear();
    if (hadServers)
        saveServers();
    if (hadConnections)
        saveRDPConnections();
}

void ServerDirectoryStore::addConnectionChangeHandler(const QUuid& listenerID, ConnectionChangeHandler handler)
{
    connectionChangeHandlers_[listenerID] = std::move(handler);
}

void ServerDirectoryStore::setServerRemovalHandler(ServerRemovalHandler handler)
{
    serverRemovalHandler_ = std::move(handler);
}

// MARK: reachability

bool ServerDirectoryStore::applyOutcome(qsizetype index, bool reachable)
{
    const QUuid id = servers_[index].id;
    const Date now = Date::now();
    runtime_->update(id, [&](ServerRuntimeStatus& status) { status.recordTransport(reachable, now); });
    // The runtime observers may have touched the list; find the record again.
    index = indexOfServer(id);
    if (index < 0)
        return false;
    QList<ManagedServer> next = servers_;
    const auto previous = next[index].lastReachable;
    next[index].lastReachable = reachable;
    next[index].lastCheck = now;
    setServers(std::move(next));
    return !previous || *previous != reachable;
}

void ServerDirectoryStore::recordReachability(bool reachable, const QUuid& id)
{
    const auto index = indexOfServer(id);
    if (index < 0)
        return;
    if (applyOutcome(index, reachable))
        saveServers();
}

ServerDirectoryStore::ProbeStart ServerDirectoryStore::beginTransportProbe(const ManagedServer& server)
{
    ProbeStart start{makeUuid(), server.kind, server.endpoint()};
    transportProbeTokens_.insert(server.id, start.token);
    const Date now = Date::now();
    runtime_->update(server.id, [&](ServerRuntimeStatus& status) { status.markTransportChecking(now); });
    return start;
}

bool ServerDirectoryStore::probeStillCurrent(const QUuid& id, const ProbeStart& start) const
{
    const auto token = transportProbeTokens_.constFind(id);
    if (token == transportProbeTokens_.cend() || *token != start.token)
        return false;
    const auto index = indexOfServer(id);
    if (index < 0)
        return false;
    const ManagedServer& saved = servers_[index];
    return saved.kind == start.kind && saved.endpoint() == start.endpoint;
}

QCoro::Task<void> ServerDirectoryStore::probeReachability(ManagedServer server)
{
    const auto index = indexOfServer(server.id);
    if (index < 0)
        co_return;
    const ManagedServer saved = servers_[index];
    if (saved.kind != server.kind || saved.endpoint() != server.endpoint())
        co_return;
    const ProbeStart start = beginTransportProbe(saved);

    QPointer<ServerDirectoryStore> self(this);
    const bool reachable = co_await runProbe(transportProbe_, saved);
    if (!self || !probeStillCurrent(saved.id, start))
        co_return;
    const auto current = indexOfServer(saved.id);
    if (applyOutcome(current, reachable))
        saveServers();
}

QCoro::Task<void> ServerDirectoryStore::refresh()
{
    if (isRefreshing_)
        co_return;
    setRefreshing(true);

    const QList<ManagedServer> snapshot = servers_;
    QHash<QUuid, ProbeStart> starts;
    for (const auto& server : snapshot)
        starts.insert(server.id, beginTransportProbe(server));

    // Every probe starts now; each records its outcome when it finishes, so
    // the list is in the order of finishing.
    auto finished = std::make_shared<std::vector<std::pair<ManagedServer, bool>>>();
    std::vector<QCoro::Task<void>> probes;
    probes.reserve(static_cast<size_t>(snapshot.size()));
    for (const auto& server : snapshot)
        probes.push_back(runRefreshProbe(transportProbe_, server, finished));

    QPointer<ServerDirectoryStore> self(this);
    for (auto& probe : probes)
        co_await probe;
    if (!self)
        co_return;

    bool changed = false;
    for (const auto& [server, reachable] : *finished) {
        const auto start = starts.constFind(server.id);
        if (start == starts.cend() || !probeStillCurrent(server.id, *start))
            continue;
        const auto index = indexOfServer(server.id);
        if (applyOutcome(index, reachable))
            changed = true;
    }
    if (changed)
        saveServers();
    setRefreshing(false);
}

// MARK: observed fields

void ServerDirectoryStore::setServers(QList<ManagedServer> servers)
{
    if (servers == servers_)
        return;
    servers_ = std::move(servers);
    Q_EMIT serversChanged();
}

void ServerDirectoryStore::setRDPConnections(QList<ManagedRDPConnection> connections)
{
    if (connections == rdpConnections_)
        return;
    rdpConnections_ = std::move(connections);
    Q_EMIT rdpConnectionsChanged();
}

void ServerDirectoryStore::setAuthoritative(bool value)
{
    if (value == isServerDirectoryAuthoritative_)
        return;
    isServerDirectoryAuthoritative_ = value;
    Q_EMIT authoritativeChanged();
}

void ServerDirectoryStore::setRefreshing(bool value)
{
    if (value == isRefreshing_)
        return;
    isRefreshing_ = value;
    Q_EMIT refreshingChanged();
}

void ServerDirectoryStore::setLastError(std::optional<QString> value)
{
    if (value == lastError_)
        return;
    lastError_ = std::move(value);
    Q_EMIT lastErrorChanged();
}

} // namespace tw
