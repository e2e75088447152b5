/*
 * Keeps the list of terminal tabs, which of them is selected and the recent connections in step
 * with their stored form. The constructor fills all three from the settings without signals; later
 * changes go through setters that signal real changes, and a separate step writes them back. An
 * opener checks its lease, asks tabToConnect() for a session and connects it, where a null session
 * means there is nothing left to do. Closing runs the other way: reset the connection, drop the
 * tab, stamp its recent entry, then save once.
 */
#include "terminal/TerminalWorkspaceStore.h"

#include "foundation/Logging.h"


#include <algorithm>

namespace tw {

namespace {

// The list is decoded as a whole, so a decoding failure gives up all of it, unlike restoreTabs(),
// which reads record by record. A missing key and unreadable data look the same to the caller.
template <class T>
std::optional<std::vector<T>> readList(const SettingsStore& defaults, const QString& key)
{
    const auto data = defaults.data(key);
    if (!data)
        return std::nullopt;
    try {
        return json::decodeBytes<std::vector<T>>(*data);
    } catch (const std::exception&) {
        return std::nullopt; // unreadable stored data starts an empty list
    }
}

// A tab record that did not read is named by its title, else its id, else
// its position in the stored list.
QString labelOfTabRecord(const QByteArray& text, size_t position)
{
    // Runs on text that has already failed to decode, so nothing about its shape is assumed.
    // {"title":"","id":"a1"} gives "a1", since an empty title is passed over; a first record that
    // is no object gives "#1".
    try {
        const Json raw = json::parse(text);
        if (raw.is_object()) {
            for (const char* key : {"title", "id"}) {
                const auto it = raw.find(key);
                if (it != raw.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                    return QString::fromStdString(it->get_ref<const std::string&>());
            }
        }
    } catch (const DecodingError&) {
    }
    return QStringLiteral("#%1").arg(position + 1);
}

} // namespace

TerminalWorkspaceStore::TerminalWorkspaceStore(SettingsStore& defaults, TerminalTransportFactory factory,
                                               QObject* parent)
    : QObject(parent), defaults_(defaults), factory_(std::move(factory))
{
    if (auto recents = readList<RecentTerminalConnection>(defaults_, recentConnectionsKey))
        recentConnections_ = std::move(*recents);
    // Must come before the selection is read: session() searches the restored tabs, and a stored
    // id without a tab leaves nothing selected.
    restoreTabs();
    if (auto stored = defaults_.string(selectedTabKey)) {
        if (auto id = parseUuid(*stored); id && session(*id))
            selectedSessionID_ = *id;
    }
}

TerminalWorkspaceStore::~TerminalWorkspaceStore() = default;

void TerminalWorkspaceStore::restoreTabs()
{
    // Each record is decoded on its own, so one that fails costs no other tab. Stored records A,
    // bad, B give the tabs A and B, and the next saveTabs() writes A, B, bad.
    const auto stored = defaults_.data(restoredTabsKey);
    if (!stored)
        return;
    const auto elements = json::arrayElementTexts(*stored);
    if (!elements) {
        // The next save replaces the value; keep the original where it can
        // be recovered.
        qCWarning(lcTerminal) << "Stored terminal tabs are no JSON array; a copy is kept under"
                              << restoredTabsBackupKey;
        // Skips the write when the backup already holds the same bytes, as on a second start with
        // the value still unreplaced.
        if (defaults_.data(restoredTabsBackupKey) != stored)
            defaults_.setData(restoredTabsBackupKey, *stored);
        return;
    }
    for (size_t i = 0; i < elements->size(); ++i) {
        const QByteArray& text = (*elements)[i];
        try {
            const auto tab = json::decode<PersistedTerminalTab>(json::parse(text), json::indexPath({}, i));
            // The stored id is passed on rather than a new one, because the stored selection
            // refers to the tab by it. Nothing is connected here.
            appendSession(makeSession(tab.id, tab.serverID, tab.nodeName, tab.title, tab.subtitle, tab.kind,
                                      tab.workingDirectory));
        } catch (const DecodingError& error) {
            qCWarning(lcTerminal).noquote() << "Stored terminal tab" << labelOfTabRecord(text, i)
                                            << "does not read and is kept as stored:" << error.what();
            unreadableTabs_.push_back(text);
        }
    }
}

std::shared_ptr<TerminalSession> TerminalWorkspaceStore::makeSession(QUuid id, QUuid serverID,
                                                                     std::optional<QString> nodeName, QString title,
                                                                     QString subtitle, TerminalSessionKind kind,
                                                                     std::optional<QString> workingDirectory)
{
    // Restored and newly opened tabs are both built here, so both get the same transport factory
    // and settings.
    return std::make_shared<TerminalSession>(id, serverID, std::move(nodeName), std::move(title), std::move(subtitle),
                                             kind, std::move(workingDirectory), factory_, defaults_);
}

void TerminalWorkspaceStore::appendSession(std::shared_ptr<TerminalSession> session)
{
    // The id is read before the pointer is moved away below. The lambda holds this id and not the
    // session, since a shared pointer in the session's own connection would keep the session alive
    // for good. sessionsChanged is left to the caller, so restoring tabs stays silent.
    const QUuid id = session->id();
    QObject::connect(session.get(), &TerminalSession::stateChanged, this,
                     [this, id] { Q_EMIT sessionStateChanged(id); });
    sessions_.push_back(std::move(session));
}

// --- observable setters -----------------------------------------------------

void TerminalWorkspaceStore::setSelectedSessionID(std::optional<QUuid> id)
{
    // Changes the selection in memory only. select(), deselect() and saveTabs() are what store it,
    // so a caller that uses this setter alone leaves the old value in the settings.
    if (id == selectedSessionID_)
        return;
    selectedSessionID_ = id;
    Q_EMIT selectedSessionIDChanged();
}

void TerminalWorkspaceStore::setConnectionGeneration(QUuid generation)
{
    if (generation == connectionGeneration_)
        return;
    connectionGeneration_ = generation;
    Q_EMIT connectionGenerationChanged();
}

void TerminalWorkspaceStore::setConnectionsAllowed(bool allowed)
{
    if (allowed == connectionsAllowed_)
        return;
    connectionsAllowed_ = allowed;
    Q_EMIT connectionsAllowedChanged(allowed);
}

void TerminalWorkspaceStore::setRecents(std::vector<RecentTerminalConnection> recents)
{
    // Compared by value, so callers may pass an edited copy of the whole list without causing a
    // signal when nothing differs. Saving is a separate call to saveRecents().
    if (recents == recentConnections_)
        return;
    recentConnections_ = std::move(recents);
    Q_EMIT recentConnectionsChanged();
}

std::shared_ptr<TerminalSession> TerminalWorkspaceStore::session(const QUuid& id) const
{
    // Returns null for an unknown id. The result shares ownership, so it outlives the removal of
    // its tab for as long as the caller holds it.
    for (const auto& session : sessions_) {
        if (session->id() == id)
            return session;
    }
    return nullptr;
}

std::shared_ptr<TerminalSession> TerminalWorkspaceStore::firstSession(const QUuid& serverID,
                                                                      const std::optional<QString>& nodeName) const
{
    // An empty node name equals only another empty one, so a search for an SSH login passes over
    // tabs that have a node or container name.
    for (const auto& session : sessions_) {
        if (session->serverID() == serverID && session->nodeName() == nodeName)
            return session;
    }
    return nullptr;
}

// --- leases -------------------------------------------------------------------

std::optional<TerminalConnectionLease> TerminalWorkspaceStore::takeLease() const
{
    // A lease is a plain copy of the generation. Nothing is registered, so it needs no giving back
    // and simply stops matching once the generation changes.
    if (!connectionsAllowed_)
        return std::nullopt;
    return TerminalConnectionLease{connectionGeneration_};
}

bool TerminalWorkspaceStore::isLeaseCurrent(const std::optional<TerminalConnectionLease>& lease) const
{
    // All three conditions must hold. A lease taken under generation G1 fails once the generation
    // is G2, even with connections allowed, and an empty lease fails under any generation.
    return connectionsAllowed_ && lease && lease->generation == connectionGeneration_;
}

// --- openers ------------------------------------------------------------------

QCoro::Task<void> TerminalWorkspaceStore::openSSHSession(const ManagedServer& server,
                                                         const KeychainManager::SSHCredentialInfo& credential,
                                                         std::optional<TerminalConnectionLease> lease,
                                                         std::stop_token stop)
{
    // Checked before a tab is looked up or made, so a stale lease or an early stop changes neither
    // the tabs nor the recents. Server and credential are references used up to the end of the
    // connection attempt, so the caller must keep both alive until the task finishes.
    if (!isLeaseCurrent(lease) || stop.stop_requested())
        co_return;
    const ServerEndpoint endpoint = server.endpoint();
    const QString subtitle = credential.username + QLatin1Char('@') + endpoint.host + QLatin1Char(':')
                             + QString::number(endpoint.port) + QStringLiteral(" · SSH");
    // The local shared pointer keeps the session alive across the co_await below, even if its tab
    // is closed in the meantime.
    const auto session = tabToConnect(server.id, std::nullopt, server.name, subtitle, TerminalSessionKind::ssh);
    if (!session)
        co_return;
    co_await session->connectSSH(server, credential, stop);
}

void TerminalWorkspaceStore::openPVEShell(const ManagedServer& server, const QString& nodeName,
                                          const PVEShellConnectionInfo& info,
                                          std::optional<TerminalConnectionLease> lease)
{
    if (!isLeaseCurrent(lease))
        return;
    // The node name is part of the lookup, so two nodes of one server get separate tabs. With
    // server "alpha" and node "n1" the title is "alpha / n1".
    const auto session = tabToConnect(server.id, nodeName, server.name + QStringLiteral(" / ") + nodeName,
                                      QStringLiteral("PVE · Shell"), TerminalSessionKind::pveShell);
    if (!session)
        return;
    session->connectPVEShell(info);
}

QCoro::Task<void> TerminalWorkspaceStore::openDockerExec(const ManagedServer& server, const QString& containerID,
                                                         const QString& title,
                                                         const KeychainManager::SSHCredentialInfo& credential,
                                                         std::optional<TerminalConnectionLease> lease,
                                                         bool throughSudo)
{
    // As with the SSH opener, the lease is tested once, before the tab changes, and the referenced
    // arguments must live until the task ends.
    if (!isLeaseCurrent(lease))
        co_return;
    // The container id takes the place of the node name, which gives each container of a server
    // its own tab and its own match in the recents.
    const auto session = tabToConnect(server.id, containerID, title,
                                      server.name + QStringLiteral(" · ") + QStringLiteral("Docker · Exec"),
                                      TerminalSessionKind::dockerExec);
    if (!session)
        co_return;
    co_await session->connectDockerExec(server, credential, containerID, throughSudo);
}

std::shared_ptr<TerminalSession> TerminalWorkspaceStore::tabToConnect(const QUuid& serverID,
                                                                      const std::optional<QString>& nodeName,
                                                                      const QString& title, const QString& subtitle,
                                                                      TerminalSessionKind kind)
{
    // A reused tab keeps its id, title and subtitle; the labels passed in count only for a new
    // one. The tab list does not change on this path, so saveTabs() is not needed and select()
    // stores the selection itself.
    if (std::shared_ptr<TerminalSession> session = firstSession(serverID, nodeName)) {
        select(*session);
        recordRecent(*session);
        return isLive(session->state()) ? nullptr : session;
    }
    auto session = makeSession(QUuid::createUuid(), serverID, nodeName, title, subtitle, kind, std::nullopt);
    appendSession(session);
    // Signalled before the selection moves, so a listener has heard of the new tab by the time its
    // id becomes the selected one.
    Q_EMIT sessionsChanged();
    // The plain setter is enough here, because saveTabs() below also writes the selected id.
    setSelectedSessionID(session->id());
    recordRecent(*session);
    saveTabs();
    return session;
}

// --- tabs -----------------------------------------------------------------------

void TerminalWorkspaceStore::select(const TerminalSession& session)
{
    setSelectedSessionID(session.id());
    defaults_.setString(selectedTabKey, uuidText(session.id()));
}

void TerminalWorkspaceStore::deselect()
{
    setSelectedSessionID(std::nullopt);
    defaults_.remove(selectedTabKey);
}

void TerminalWorkspaceStore::recordRecent(const TerminalSession& session)
{
    // Built anew on each opening, so the closing time, duration and exit status of an earlier run
    // do not carry over to the reopened connection.
    RecentTerminalConnection entry;
    entry.serverID = session.serverID();
    entry.nodeName = session.nodeName();
    entry.title = session.title();
    entry.subtitle = session.subtitle();
    entry.kind = session.kind();
    entry.lastOpenedAt = Date::now();
    entry.workingDirectory = session.workingDirectory();

    std::vector<RecentTerminalConnection> recents = recentConnections_;
    const QString identity = entry.id();
    // Removing the entry with the same identity first keeps the list free of duplicates. With
    // eight entries, reopening the third moves it to the front and the count stays eight; a new
    // ninth goes in front and the last one is cut off.
    std::erase_if(recents, [&](const RecentTerminalConnection& r) { return r.id() == identity; });
    recents.insert(recents.begin(), std::move(entry));
    if (recents.size() > std::size_t(maximumRecentConnections))
        recents.resize(std::size_t(maximumRecentConnections));
    setRecents(std::move(recents));
    saveRecents();
}

bool TerminalWorkspaceStore::markRecentClosed(const TerminalSession& session)
{
    // The list runs from newest to oldest, so the first match is the latest opening. An entry that
    // has already been pushed out of the list is not brought back.
    auto it = std::find_if(recentConnections_.begin(), recentConnections_.end(), [&](const RecentTerminalConnection& r) {
        return r.serverID == session.serverID() && r.nodeName == session.nodeName() && r.kind == session.kind();
    });
    if (it == recentConnections_.end())
        return false;
    std::vector<RecentTerminalConnection> recents = recentConnections_;
    // The iterator belongs to the member list, so its offset is used to reach the same entry in
    // the copy. Editing the copy lets setRecents() see a difference and signal it.
    auto& entry = recents[std::size_t(it - recentConnections_.begin())];
    const Date now = Date::now();
    entry.closedAt = now;
    entry.duration = now.secondsSince(session.openedAt());
    entry.workingDirectory = session.workingDirectory();
    entry.exitStatus = session.exitStatus();
    setRecents(std::move(recents));
    return true;
}

void TerminalWorkspaceStore::saveRecents()
{
    // A failure is logged and goes no further: the list in memory stays as it is, and so does the
    // stored one if the encoding threw.
    try {
        defaults_.setData(recentConnectionsKey, json::encodeBytes(recentConnections_));
    } catch (const std::exception& error) {
        qCWarning(lcTerminal) << "Recent terminal connections not saved:" << error.what();
    }
}

void TerminalWorkspaceStore::saveTabs()
{
    // The open tabs in order, then the records that did not read, untouched.
    std::vector<QByteArray> elements;
    elements.reserve(sessions_.size() + unreadableTabs_.size());
    // Every tab is encoded before setData() is reached, so an exception while encoding leaves the
    // previously stored tabs whole instead of writing half a list. The selection below is written
    // either way.
    try {
        for (const auto& session : sessions_) {
            elements.push_back(json::encodeBytes(PersistedTerminalTab{
                session->id(), session->serverID(), session->nodeName(), session->title(), session->subtitle(),
                session->kind(), session->workingDirectory()}));
        }
        elements.insert(elements.end(), unreadableTabs_.begin(), unreadableTabs_.end());
        defaults_.setData(restoredTabsKey, json::joinArrayElementTexts(elements));
    } catch (const std::exception& error) {
        qCWarning(lcTerminal) << "Terminal tabs not saved:" << error.what();
    }
    if (selectedSessionID_)
        defaults_.setString(selectedTabKey, uuidText(*selectedSessionID_));
    else
        defaults_.remove(selectedTabKey);
}

void TerminalWorkspaceStore::close(TerminalSession& session)
{
    // Keep the session alive while it is being closed.
    const std::shared_ptr<TerminalSession> closing = this->session(session.id());
    const QUuid id = session.id();
    auto found = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s->id() == id; });
    const bool wasFound = found != sessions_.end();
    // Position and selection are noted before anything is removed, because the choice of the next
    // tab depends on where this one stood.
    const std::size_t index = wasFound ? std::size_t(found - sessions_.begin()) : 0;
    const bool wasSelected = selectedSessionID_ == id;

    // Reset while the tab is still listed, so a state change signalled from here names an id that
    // session() can find.
    session.resetConnection();
    const auto before = sessions_.size();
    std::erase_if(sessions_, [&](const auto& s) { return s->id() == id; });
    if (sessions_.size() != before)
        Q_EMIT sessionsChanged();
    if (markRecentClosed(session))
        saveRecents();

    if (wasSelected) {
        // The tab that moves into the gap is selected, or the new last one. Closing B of A, B, C
        // gives index 1, which is now C; closing C gives min(2, 1) = 1, which is B. If another tab
        // was selected, the selection stays.
        if (wasFound && !sessions_.empty())
            setSelectedSessionID(sessions_[std::min(index, sessions_.size() - 1)]->id());
        else
            setSelectedSessionID(std::nullopt);
    }
    // Once, with the selection that follows: every settings write is a
    // write of the settings file.
    saveTabs();
}

void TerminalWorkspaceStore::closeOthers(TerminalSession& keeping)
{
    const std::shared_ptr<TerminalSession> kept = session(keeping.id());
    // The copy keeps the loop valid if a listener changes the list during a reset, and keeps the
    // closed sessions alive until this method returns.
    const auto others = sessions_;
    bool recentsChanged = false;
    for (const auto& other : others) {
        if (other->id() == keeping.id())
            continue;
        other->resetConnection();
        // The call stands on the left of || on purpose: the other way round, the first success
        // would skip the stamping of every later tab.
        recentsChanged = markRecentClosed(*other) || recentsChanged;
    }
    if (recentsChanged)
        saveRecents();
    sessions_.clear();
    if (kept)
        sessions_.push_back(kept);
    Q_EMIT sessionsChanged();
    select(keeping);
    saveTabs();
}

void TerminalWorkspaceStore::revokeConnections()
{
    // The generation changes before the first reset, so code that reacts to a disconnect cannot
    // reopen a tab with an old lease. The on/off switch and the recents are left as they are.
    setConnectionGeneration(QUuid::createUuid());
    const auto all = sessions_;
    for (const auto& session : all)
        session->resetConnection();
}

void TerminalWorkspaceStore::allowConnections()
{
    // This order matters: were connections allowed first, a listener of that signal could still
    // find an old lease current.
    setConnectionGeneration(QUuid::createUuid());
    setConnectionsAllowed(true);
}

int TerminalWorkspaceStore::onlineSessionCount() const
{
    // Counted afresh on each call with nothing cached, so a displayed number has to be asked for
    // again after sessionsChanged or sessionStateChanged.
    return int(std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return isLive(s->state()); }));
}

int TerminalWorkspaceStore::activeSessionCount() const
{
    // Counts the running and waiting states alone, whereas onlineSessionCount() goes by isLive().
    return int(std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) {
        return s->state() == TerminalSessionState::running || s->state() == TerminalSessionState::waiting;
    }));
}

} // namespace tw
