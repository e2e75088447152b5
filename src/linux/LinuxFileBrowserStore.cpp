/*
 * Holds the browsing state of each server (listings, paths, history, pending uploads, write
 * receipts) and drives the SFTP service behind it. Opening a server stamps a token and an
 * identity, connects and lists a directory; a connect or listing that ends later is published only
 * if both still match. Operations on files pass through one wrapper that admits a single one per
 * server and records its failure. An upload onto an existing target waits as a preview until
 * approved. The store may be destroyed during an await, so coroutines hold the service by shared
 * pointer and test a weak reference before using members again.
 */
#include "linux/LinuxFileBrowserStore.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/Json.h"
#include "foundation/Logging.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "linux/LinuxFileServicing.h"
#include "linux/LinuxFileWriteError.h"
#include "linux/LinuxInspectorSelectionStore.h"
#include "linux/LinuxRemotePath.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace tw {

using namespace workspace_detail;

namespace {

// Closes the SFTP session of a server that is no longer configured; the
// outcome is of no interest to anyone.
QCoro::Task<> closeFileSession(std::shared_ptr<LinuxFileServicing> service, QUuid serverID)
{
    // The task is started from a timer callback and nobody awaits it, so an exception would have
    // no receiver; it ends here as a debug line.
    try {
        QCoro::Task<> closing = service->disconnect(serverID);
        co_await std::move(closing);
    } catch (...) {
        qCDebug(lcLinux) << "closing the SFTP session of a removed server failed";
    }
}

QString recentPathsKey(const QUuid& serverID)
{
    // One defaults entry per server. A changed prefix would leave the lists already saved
    // unreachable.
    return QStringLiteral("tarnwick.linux.recent-paths.") + uuidText(serverID);
}

void appendIdentityPart(QString& identity, const QString& part)
{
    // The length prefix, counted in UTF-8 bytes, keeps joined parts apart: "ab" and "c" give
    // 2:ab1:c, while "a" and "bc" give 1:a2:bc. Plain joining would give abc for both.
    identity += QString::number(part.toUtf8().size()) + QLatin1Char(':') + part;
}

// The name an uploaded file gets on the host: its own, provided that joining
// it to a directory keeps it a single entry of that directory under exactly
// that name ("..", a name with blanks at its ends or an empty name would
// not).
std::optional<QString> uploadName(const QString& localPath)
{
    // Takes what follows the last slash: "/tmp/a.txt" gives "a.txt", and a path that ends in a
    // slash gives an empty name.
    const QString name = QFileInfo(localPath).fileName();
    if (!isValidRemoteFileName(name) || name.trimmed() != name)
        return std::nullopt;
    return name;
}

// Asks the engine of the open session, if there still is one, to drop the
// previews and their frozen copies. Never fails.
QCoro::Task<> discardInEngine(LinuxFileReplacementServicing* replacing, QList<LinuxFileUploadPreview> previews)
{
    // A service without replacement support has no previews to drop, so it is treated like an
    // empty list and no engine is asked for.
    if (!replacing || previews.isEmpty())
        co_return;
    // A session without an engine ends the cleanup quietly and an exception ends it with a log
    // line, so that callers such as openFiles and closeFiles carry on either way.
    try {
        QCoro::Task<std::shared_ptr<LinuxFileReplacement>> finding = replacing->safeTransfer();
        const std::shared_ptr<LinuxFileReplacement> engine = co_await std::move(finding);
        if (!engine)
            co_return;
        for (const LinuxFileUploadPreview& preview : previews) {
            QCoro::Task<> discarding = engine->discardPreview(preview);
            co_await std::move(discarding);
        }
    } catch (...) {
        qCDebug(lcLinux) << "dropping the frozen copies of pending previews failed";
    }
}

// The engine of the open session for a write; a service that has none
// cannot write with verification.
QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requireEngine(LinuxFileReplacementServicing* replacing)
{
    // Unlike the cleanup above, a missing engine is an error here: callers dereference the
    // returned pointer without a check of their own.
    QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requiring = replacing->requireSafeTransfer();
    std::shared_ptr<LinuxFileReplacement> engine = co_await std::move(requiring);
    if (!engine)
        throw LinuxFileWriteError::unsupported();
    co_return engine;
}

} // namespace

// --- Identity and session

LinuxFileBrowserStore::LinuxFileBrowserStore(std::shared_ptr<LinuxFileServicing> service,
                                             std::shared_ptr<SettingsStore> defaults,
                                             LinuxInspectorSelectionStore& inspector, LinuxWorkspaceShared shared,
                                             QObject* parent)
    : QObject(parent), fileService_(std::move(service)), fileDefaults_(std::move(defaults)), inspector_(inspector),
      shared_(std::move(shared))
{
    // Later methods use both pointers unguarded, so a null one is refused once, at construction.
    if (!fileService_ || !fileDefaults_)
        throw std::invalid_argument("LinuxFileBrowserStore needs its file service and the user defaults");
    // A missing clock is filled in with the current time; one that was supplied is kept.
    if (!shared_.now)
        shared_.now = [] { return Date::now(); };
}

LinuxFileBrowserStore::~LinuxFileBrowserStore() = default;

void LinuxFileBrowserStore::setFiles(FileLists value)
{
    // This and the setters below hand the field's tag, the member and the new value to signals_
    // together. Code that writes such a member directly would bypass that.
    signals_.assign(Field::files, files_, std::move(value));
}
void LinuxFileBrowserStore::setFileCurrentPaths(ServerTexts value)
{
    signals_.assign(Field::fileCurrentPaths, fileCurrentPaths_, std::move(value));
}
void LinuxFileBrowserStore::setFileConnectionStatus(FileConnectionStatuses value)
{
    signals_.assign(Field::fileConnectionStatus, fileConnectionStatus_, std::move(value));
}
void LinuxFileBrowserStore::setFileErrors(ServerErrors value)
{
    signals_.assign(Field::fileErrors, fileErrors_, std::move(value));
}
void LinuxFileBrowserStore::setFileUpdatedAt(ServerDates value)
{
    signals_.assign(Field::fileUpdatedAt, fileUpdatedAt_, std::move(value));
}
void LinuxFileBrowserStore::setRecentFilePaths(RecentPaths value)
{
    signals_.assign(Field::recentFilePaths, recentFilePaths_, std::move(value));
}
void LinuxFileBrowserStore::setLoadingFiles(ServerSet value)
{
    signals_.assign(Field::loadingFiles, loadingFiles_, std::move(value));
}
void LinuxFileBrowserStore::setPerformingFileOperations(ServerSet value)
{
    signals_.assign(Field::performingFileOperations, performingFileOperations_, std::move(value));
}
void LinuxFileBrowserStore::setCompletedDownloads(Downloads value)
{
    signals_.assign(Field::completedDownloads, completedDownloads_, std::move(value));
}
void LinuxFileBrowserStore::setFileUploadPreviews(UploadPreviews value)
{
    signals_.replace(Field::fileUploadPreviews, fileUploadPreviews_, std::move(value));
}
void LinuxFileBrowserStore::setFileWriteReceipts(WriteReceipts value)
{
    signals_.replace(Field::fileWriteReceipts, fileWriteReceipts_, std::move(value));
}

void LinuxFileBrowserStore::prune(const QSet<QUuid>& keeping)
{
    // Forgets what is held for servers outside the set. The published fields go through their
    // setters, while identities, tokens and history are plain members and are reassigned directly.
    // A new map keyed by server needs a line here too, or its entries outlive the server.
    setFiles(keepingServers(files_, keeping));
    setFileCurrentPaths(keepingServers(fileCurrentPaths_, keeping));
    setFileConnectionStatus(keepingServers(fileConnectionStatus_, keeping));
    setFileErrors(keepingServers(fileErrors_, keeping));
    setFileUpdatedAt(keepingServers(fileUpdatedAt_, keeping));
    // Only the copy in memory: the recent directories stay in the defaults.
    setRecentFilePaths(keepingServers(recentFilePaths_, keeping));
    setFileUploadPreviews(keepingServers(fileUploadPreviews_, keeping));
    setFileWriteReceipts(keepingServers(fileWriteReceipts_, keeping));
    setCompletedDownloads(keepingServers(completedDownloads_, keeping));
    fileConfiguredIdentities_ = keepingServers(fileConfiguredIdentities_, keeping);
    fileSessionIdentities_ = keepingServers(fileSessionIdentities_, keeping);
    // Dropping the token also makes an open or a listing in flight stale: when it resumes, the
    // token it remembers is no longer found and its result is not published.
    fileConnectionTokens_ = keepingServers(fileConnectionTokens_, keeping);
    fileNavigationHistory_ = keepingServers(fileNavigationHistory_, keeping);
    fileNavigationIndex_ = keepingServers(fileNavigationIndex_, keeping);
    setLoadingFiles(keepingServers(loadingFiles_, keeping));
    setPerformingFileOperations(keepingServers(performingFileOperations_, keeping));

    // The active ID is cleared at once, so that requireCurrentFileSession refuses the server from
    // now on; the copy in dropped is what the delayed closing works with.
    if (activeFileServerID_ && !keeping.contains(*activeFileServerID_)) {
        const QUuid dropped = *activeFileServerID_;
        activeFileServerID_.reset();
        // The session is closed on a later turn of the event loop; it
        // outlives the store if need be.
        QTimer::singleShot(0, [service = fileService_, dropped] { closeFileSession(service, dropped); });
    }
}

QString LinuxFileBrowserStore::fileConnectionIdentity(const ManagedServer& server)
{
    // Editing the host, port or user name changes this text and thereby makes results for the old
    // record stale. The host is compared without regard to case, the user name with it: after the
    // ID, host "Web1", port 22 and user "root" become 4:web1, 2:22 and 4:root.
    const ServerEndpoint endpoint = server.endpoint();
    QString identity;
    appendIdentityPart(identity, uuidText(server.id));
    appendIdentityPart(identity, endpoint.host.toLower());
    appendIdentityPart(identity, QString::number(endpoint.port));
    appendIdentityPart(identity, server.username);
    return identity;
}

bool LinuxFileBrowserStore::hasConfiguredIdentity(const ManagedServer& server) const
{
    // Compares the identity stored by the last open with one computed from the record passed in; a
    // server that was never opened answers false. Closing leaves the stored identity in place, so
    // true does not mean that a session is open.
    const auto configured = fileConfiguredIdentities_.constFind(server.id);
    return configured != fileConfiguredIdentities_.constEnd() && configured.value() == fileConnectionIdentity(server);
}

LinuxFileReplacementServicing* LinuxFileBrowserStore::replacementService() const
{
    // Verified writing is an optional ability of the service; null means that it offers browsing
    // without it. The pointer is borrowed from fileService_, so a coroutine that uses it after an
    // await must also hold a copy of the shared pointer.
    return dynamic_cast<LinuxFileReplacementServicing*>(fileService_.get());
}

void LinuxFileBrowserStore::requireCurrentFileSession(const ManagedServer& server) const
{
    // The server must be the active one, its record unchanged since the open and its status
    // connected. An empty active ID equals no server, so nothing passes before the first
    // successful open.
    if (activeFileServerID_ != server.id || !hasConfiguredIdentity(server)
        || fileConnectionStatus(server.id) != LinuxFileConnectionStatus::connected())
        throw LinuxFileWriteError::staleApproval();
}

// --- Readers

QString LinuxFileBrowserStore::currentFilePath(const QUuid& serverID) const
{
    // The root directory stands in until a path is held for the server, so callers never handle a
    // missing one.
    return lookup(fileCurrentPaths_, serverID).value_or(QStringLiteral("/"));
}

LinuxFileConnectionStatus LinuxFileBrowserStore::fileConnectionStatus(const QUuid& serverID) const
{
    return lookup(fileConnectionStatus_, serverID).value_or(LinuxFileConnectionStatus::disconnected());
}

std::optional<LinuxManagementError> LinuxFileBrowserStore::fileError(const QUuid& serverID) const
{
    return lookup(fileErrors_, serverID);
}

QList<LinuxRecentPath> LinuxFileBrowserStore::recentPaths(const QUuid& serverID)
{
    // The copy in memory wins; otherwise the list is read from the defaults and kept, even when it
    // is empty. The first call for a server therefore changes the store, which is why this reader
    // is not const.
    if (const auto known = lookup(recentFilePaths_, serverID))
        return *known;
    QList<LinuxRecentPath> stored = loadRecentPaths(serverID);
    signals_.insertKey(Field::recentFilePaths, recentFilePaths_, serverID, stored);
    return stored;
}

bool LinuxFileBrowserStore::canGoBack(const QUuid& serverID) const
{
    // Index 0 is the oldest entry, so a step back needs at least 1. The default of -1 makes a
    // server without history answer false.
    return fileNavigationIndex_.value(serverID, -1) >= 1;
}

bool LinuxFileBrowserStore::canGoForward(const QUuid& serverID) const
{
    // Both maps must know the server. With three entries, index 1 allows a step forward (1 < 2)
    // and index 2 does not; goForward relies on this check before it reads the next entry.
    if (!fileNavigationHistory_.contains(serverID) || !fileNavigationIndex_.contains(serverID))
        return false;
    return fileNavigationIndex_.value(serverID) < fileNavigationHistory_.value(serverID).size() - 1;
}

std::optional<LinuxRemoteFile> LinuxFileBrowserStore::remoteFile(const Selection& selection) const
{
    if (selection.kind() != Kind::file)
        return std::nullopt;
    // Searches only the listing held now, by full path. An entry that was removed, or that lies in
    // a directory other than the listed one, gives no result even though the selection still names
    // it.
    const auto listed = files_.constFind(selection.serverID());
    if (listed == files_.constEnd())
        return std::nullopt;
    for (const LinuxRemoteFile& entry : listed.value()) {
        if (entry.path == selection.text())
            return entry;
    }
    return std::nullopt;
}

// --- Recent directories and history

QList<LinuxRecentPath> LinuxFileBrowserStore::loadRecentPaths(const QUuid& serverID) const
{
    // Nothing stored and bytes that cannot be decoded both give an empty list, so a damaged entry
    // costs the recent directories but does not stop an open.
    const std::optional<QByteArray> stored = fileDefaults_->data(recentPathsKey(serverID));
    if (!stored)
        return {};
    std::vector<LinuxRecentPath> decoded;
    try {
        decoded = json::decodeBytes<std::vector<LinuxRecentPath>>(*stored);
    } catch (const std::exception&) {
        return {};
    }
    // Newest first, whatever order was stored: openFiles takes the first entry as its start
    // directory. Entries with equal times keep their stored order.
    std::stable_sort(decoded.begin(), decoded.end(),
                     [](const LinuxRecentPath& a, const LinuxRecentPath& b) { return a.visitedAt > b.visitedAt; });
    return QList<LinuxRecentPath>(decoded.begin(), decoded.end());
}

void LinuxFileBrowserStore::recordRecentPath(const QString& path, const QUuid& serverID)
{
    // Without a copy in memory the saved list is the starting point. Beginning with an empty one
    // would overwrite the saved directories when the result is written back below.
    const auto known = recentFilePaths_.constFind(serverID);
    QList<LinuxRecentPath> recent = known != recentFilePaths_.constEnd() ? known.value() : loadRecentPaths(serverID);
    // A path visited again moves to the front and is not listed twice: visiting /etc with [/var,
    // /etc] gives [/etc, /var]. The oldest entries are at the end, which is where the limit cuts.
    recent.removeIf([&](const LinuxRecentPath& entry) { return entry.path == path; });
    recent.prepend(LinuxRecentPath{path, now()});
    if (recent.size() > recentPathLimit)
        recent.resize(recentPathLimit);
    signals_.insertKey(Field::recentFilePaths, recentFilePaths_, serverID, recent);
    QByteArray encoded;
    // The copy in memory is already updated at this point. If encoding fails, the defaults keep
    // their earlier list and the listing that led here still succeeds.
    try {
        encoded = json::encodeBytes(std::vector<LinuxRecentPath>(recent.cbegin(), recent.cend()));
    } catch (const std::exception&) {
        return;
    }
    fileDefaults_->setData(recentPathsKey(serverID), encoded);
}

void LinuxFileBrowserStore::recordNavigation(const QString& path, const QUuid& serverID)
{
    QStringList history = fileNavigationHistory_.value(serverID, QStringList{currentFilePath(serverID)});
    const qsizetype index = fileNavigationIndex_.value(serverID, static_cast<int>(std::max<qsizetype>(history.size() - 1, 0)));
    // Opening the directory the index already stands on adds nothing, so going back does not have
    // to pass the same place twice in a row.
    if (index >= 0 && index < history.size() && history.at(index) == path)
        return;
    // A new target after going back cuts off what lay ahead: with [/, /etc, /var] at index 0,
    // opening /home leaves [/, /home] and index 1.
    if (index >= 0 && index < history.size() - 1)
        history.resize(index + 1);
    history << path;
    // The index is computed first because the next line moves the list away.
    fileNavigationIndex_.insert(serverID, static_cast<int>(history.size() - 1));
    fileNavigationHistory_.insert(serverID, std::move(history));
}

void LinuxFileBrowserStore::recordFileFailure(const std::exception_ptr& failure, const QString& step,
                                                  const QUuid& serverID)
{
    // The error is stored whatever its kind, but only a lost SSH connection or a failed SFTP step
    // marks the connection as failed. Other errors leave the status alone, so the methods that
    // demand a connected session keep working.
    const LinuxManagementError error = LinuxManagementError::classify(failure, step);
    signals_.insertKey(Field::fileErrors, fileErrors_, serverID, error);
    if (error.value() == LinuxManagementError::Case::sshDisconnected
        || error.value() == LinuxManagementError::Case::sftpFailed)
        signals_.insertKey(Field::fileConnectionStatus, fileConnectionStatus_, serverID,
                           LinuxFileConnectionStatus::failed(error.userMessage()));
}

// --- Opening, closing and listing

QCoro::Task<> LinuxFileBrowserStore::discardUploadPreview(QUuid serverID)
{
    // The previews leave the map before the first await, so an approval that arrives during the
    // cleanup finds nothing pending and is refused.
    const QList<LinuxFileUploadPreview> removed = fileUploadPreviews_.value(serverID);
    signals_.removeKey(Field::fileUploadPreviews, fileUploadPreviews_, serverID);
    // Kept only for its lifetime: discardInEngine works through a raw pointer into this service,
    // which must stay valid even if the store is destroyed during the await.
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    QCoro::Task<> discarding = discardInEngine(replacementService(), removed);
    co_await std::move(discarding);
}

QCoro::Task<> LinuxFileBrowserStore::openFiles(ManagedServer server, std::stop_token stop)
{
    const QUuid id = server.id;
    // Each open has a token of its own. If another open or a close happens while this one waits,
    // the stored token differs from this copy, and this open must neither publish its session nor
    // record its failure.
    const QUuid token = QUuid::createUuid();
    fileConnectionTokens_.insert(id, token);
    // Stored before the first await, so that later checks compare against the record this open was
    // started with.
    fileConfiguredIdentities_.insert(id, fileConnectionIdentity(server));

    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    LinuxFileReplacementServicing* const replacing = replacementService();

    // Previews belong to the session they were made in, and approval demands that session's
    // identity, so they are dropped before a new session is opened.
    QCoro::Task<> discarding = discardUploadPreview(id);
    co_await std::move(discarding);
    if (!self)
        co_return;
    fileSessionIdentities_.remove(id);

    // One server is active at a time. The previous session is closed before the new connect, and
    // its status, previews and session identity are reset. Its path and history stay, so a later
    // open continues where it was.
    if (activeFileServerID_ && *activeFileServerID_ != id) {
        const QUuid previous = *activeFileServerID_;
        QCoro::Task<> closing = service->disconnect(previous);
        co_await std::move(closing);
        if (!self)
            co_return;
        signals_.insertKey(Field::fileConnectionStatus, fileConnectionStatus_, previous,
                           LinuxFileConnectionStatus::disconnected());
        signals_.removeKey(Field::fileUploadPreviews, fileUploadPreviews_, previous);
        fileSessionIdentities_.remove(previous);
    }

    signals_.insertKey(Field::fileConnectionStatus, fileConnectionStatus_, id,

                       LinuxFileConnectionStatus::connecting());
    signals_.removeKey(Field::fileErrors, fileErrors_, id);

    // Failures of connecting and of the first listing are both carried in this pointer, so that
    // the weak reference is tested before members are touched and both are judged in one place at
    // the end.
    std::exception_ptr failure;
    std::optional<QString> sessionIdentity;
    try {
        QCoro::Task<> connecting = service->connect(server);
        co_await std::move(connecting);
        // With a service that can replace files, the open succeeds only if an engine is available
        // and ensureCurrent does not throw. The identity read here is what previews and receipts
        // are compared with later.
        if (replacing) {
            QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requiring = requireEngine(replacing);
            const std::shared_ptr<LinuxFileReplacement> engine = co_await std::move(requiring);
            QCoro::Task<> checking = engine->session().ensureCurrent();
            co_await std::move(checking);
            sessionIdentity = engine->session().identity();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    if (!failure) {
        // A later open or a close of this server, or an edited record, has
        // made this open stale.
        if (fileConnectionTokens_.value(id) != token || !hasConfiguredIdentity(server))
            co_return;
        // A service without an engine leaves no session identity, and a missing one equals no
        // preview's or receipt's identity, so approvals and restores are refused.
        if (sessionIdentity)
            fileSessionIdentities_.insert(id, *sessionIdentity);
        else
            fileSessionIdentities_.remove(id);
        activeFileServerID_ = id;
        signals_.insertKey(Field::fileConnectionStatus, fileConnectionStatus_, id,
                           LinuxFileConnectionStatus::connected());

        // A path already held is kept on reopening. Otherwise browsing starts in the most recently
        // visited directory, or in the root if there is none.
        if (!fileCurrentPaths_.contains(id)) {
            const QList<LinuxRecentPath> recent = recentPaths(id);
            signals_.insertKey(Field::fileCurrentPaths, fileCurrentPaths_, id,
                               recent.isEmpty() ? QStringLiteral("/") : recent.first().path);
        }
        const QString start = currentFilePath(id);
        // The start directory becomes entry 0 of a new history. The listing that follows is told
        // not to record, as the history already stands on it.
        if (!fileNavigationHistory_.contains(id)) {
            fileNavigationHistory_.insert(id, {start});
            fileNavigationIndex_.insert(id, 0);
        }
        QCoro::Task<> listing = loadDirectory(start, server, false, stop);
        try {
            co_await std::move(listing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
    }
    // A cancelled open is not an error. A failure of an overtaken open is dropped as well:
    // recorded, it would put the old error on the newer connection.
    if (failure && !isCancellation(failure) && fileConnectionTokens_.value(id) == token)
        recordFileFailure(failure, linuxStepLabel(LinuxStep::connectSFTP), id);
}

QCoro::Task<> LinuxFileBrowserStore::closeFiles(ManagedServer server)
{
    // Whatever the identity the browser was opened with: a session left
    // open because its record was edited meanwhile would stay open for the
    // rest of the run.
    const QUuid serverID = server.id;
    // The token goes first, so that an open or a listing in flight sees the change when it resumes
    // and does not bring the closed browser back.
    fileConnectionTokens_.remove(serverID);
    fileSessionIdentities_.remove(serverID);

    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    // Dropped before the disconnect, because discarding previews needs the engine of the session
    // that is about to close.
    QCoro::Task<> discarding = discardUploadPreview(serverID);
    co_await std::move(discarding);
    if (!self)
        co_return;
    QCoro::Task<> closing = service->disconnect(serverID);
    co_await std::move(closing);
    if (!self)
        co_return;

    // Another server may have become active during the awaits; its ID must survive this close.
    if (activeFileServerID_ == serverID)
        activeFileServerID_.reset();
    signals_.insertKey(Field::fileConnectionStatus, fileConnectionStatus_, serverID,
                       LinuxFileConnectionStatus::disconnected());
    // Marks left by a listing or an operation still in flight would make a reopened browser skip
    // its first listing or answer busy, so they go with the session.
    signals_.removeKey(Field::loadingFiles, loadingFiles_, serverID);
    signals_.removeKey(Field::performingFileOperations, performingFileOperations_, serverID);
}

QCoro::Task<> LinuxFileBrowserStore::loadDirectory(QString path, ManagedServer server, bool recordHistory,
                                                      std::stop_token stop)
{
    const QUuid id = server.id;
    // One listing per server at a time. A request made meanwhile returns without an error and is
    // not queued.
    if (loadingFiles_.contains(id))
        co_return;
    signals_.insertMember(Field::loadingFiles, loadingFiles_, id);
    signals_.removeKey(Field::fileErrors, fileErrors_, id);
    // Kept as an optional, so that a close, which removes the token, is noticed just like a newer
    // open, which replaces it.
    const std::optional<QUuid> startToken = lookup(fileConnectionTokens_, id);
    // The normalised path is the one listed, shown and recorded, so the current path, the recent
    // directories and the history agree on the spelling.
    const QString directory = normalizeRemotePath(path);

    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    // The outcome arrives as a value, holding either the entries or the exception, so the weak
    // reference can be tested before either is handled. The entries may be read only when there is
    // no failure.
    QCoro::Task<Settled<QList<LinuxRemoteFile>>> listing = settled(service->listDirectory(directory));
    Settled<QList<LinuxRemoteFile>> outcome = co_await std::move(listing);
    auto& [entries, failure] = outcome;
    if (!self)
        co_return;

    if (failure) {
        // Cleared before the exception leaves: a mark left behind would make later listings of
        // this server return at once.
        signals_.removeKey(Field::loadingFiles, loadingFiles_, id);
        std::rethrow_exception(failure);
    }
    // A stopped listing, one overtaken by a newer open or a close, or one
    // for a record that has been edited since the browser was opened is
    // dropped.
    if (!stop.stop_requested() && lookup(fileConnectionTokens_, id) == startToken && hasConfiguredIdentity(server)) {
        // No await lies between these updates, so nothing else on the event loop sees the new
        // entries together with the old path.
        signals_.insertKey(Field::files, files_, id, *entries);
        signals_.insertKey(Field::fileCurrentPaths, fileCurrentPaths_, id, directory);
        signals_.insertKey(Field::fileConnectionStatus, fileConnectionStatus_, id,
                           LinuxFileConnectionStatus::connected());
        signals_.insertKey(Field::fileUpdatedAt, fileUpdatedAt_, id, now());
        recordRecentPath(directory, id);
        if (recordHistory)
            recordNavigation(directory, id);
        // The inspector shows a file that is no longer listed: its pane
        // closes, the selection stays.
        const std::optional<Selection> selected = inspector_.inspectorSelection(id);
        // The pane must be open and the selection must be a file of this server. Moving to another
        // directory closes it too, since the selected path is not among the new entries.
        if (selected && selected->kind() == Kind::file && selected->serverID() == id
            && inspector_.presentedInspectorServerIDs().contains(id)
            && std::none_of(entries->cbegin(), entries->cend(),
                            [&](const LinuxRemoteFile& entry) { return entry.path == selected->text(); }))
            inspector_.setInspectorPresented(false, id);
    }
    // Reached for a dropped result as well, so that the server can be listed again.
    signals_.removeKey(Field::loadingFiles, loadingFiles_, id);
}

QCoro::Task<bool> LinuxFileBrowserStore::listRecordingFailure(QString path, ManagedServer server,
                                                                 bool recordHistory, LinuxStep step,
                                                                 std::stop_token stop)
{
    // Copied because server is moved into loadDirectory below, while the ID is still needed to
    // record a failure.
    const QUuid id = server.id;
    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    std::exception_ptr failure;
    QCoro::Task<> listing = loadDirectory(std::move(path), std::move(server), recordHistory, stop);
    try {
        co_await std::move(listing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return false;
    // A cancelled listing answers false like a failed one but leaves no error behind.
    if (failure && !isCancellation(failure))
        recordFileFailure(failure, linuxStepLabel(step), id);
    co_return !failure;
}

QCoro::Task<> LinuxFileBrowserStore::navigateFiles(QString path, ManagedServer server, std::stop_token stop)
{
    // The only listing in this class that records history. Opening, refreshing, stepping through
    // the history and relisting after an operation pass false, because a recorded entry could cut
    // off the entries ahead.
    QCoro::Task<bool> listing =
        listRecordingFailure(normalizeRemotePath(path), std::move(server), true, LinuxStep::openDirectory, stop);
    co_await std::move(listing);
}

QCoro::Task<> LinuxFileBrowserStore::refreshFiles(ManagedServer server, std::stop_token stop)
{
    // Read in a statement of its own: within the call below, server is moved from, and the order
    // in which arguments are evaluated is not fixed.
    const QString current = currentFilePath(server.id);
    QCoro::Task<bool> listing =
        listRecordingFailure(current, std::move(server), false, LinuxStep::refreshDirectory, stop);
    co_await std::move(listing);
}

QCoro::Task<> LinuxFileBrowserStore::goBack(ManagedServer server, std::stop_token stop)
{
    const QUuid id = server.id;
    if (!fileNavigationIndex_.contains(id) || !fileNavigationHistory_.contains(id))
        co_return;
    const int index = fileNavigationIndex_.value(id);
    const QStringList history = fileNavigationHistory_.value(id);
    // Both bounds protect the access to index - 1: at index 0 there is nothing older, and an index
    // beyond the size would read outside the list.
    if (index <= 0 || index > history.size())
        co_return;
    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    QCoro::Task<bool> listing =
        listRecordingFailure(history.at(index - 1), std::move(server), false, LinuxStep::goBack, stop);
    // The index moves only after the listing ended without a failure. If the directory at index 1
    // cannot be opened from index 2, the position stays at 2 and matches the directory still
    // shown.
    const bool listed = co_await std::move(listing);
    if (listed && self)
        moveNavigationIndex(id, index - 1);
}

QCoro::Task<> LinuxFileBrowserStore::goForward(ManagedServer server, std::stop_token stop)
{
    const QUuid id = server.id;
    if (!canGoForward(id))
        co_return;
    // canGoForward has just established that index + 1 lies inside the history. Both values are
    // read before the await, since the history may change during it.
    const int index = fileNavigationIndex_.value(id);
    const QString target = fileNavigationHistory_.value(id).at(index + 1);
    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    QCoro::Task<bool> listing = listRecordingFailure(target, std::move(server), false, LinuxStep::goForward, stop);
    const bool listed = co_await std::move(listing);
    if (listed && self)
        moveNavigationIndex(id, index + 1);
}

void LinuxFileBrowserStore::moveNavigationIndex(const QUuid& serverID, int index)
{
    // The index always stays inside the history.
    const auto history = fileNavigationHistory_.constFind(serverID);
    // An empty history must not reach the clamp, whose upper bound would be -1 and thus below the
    // lower one, which std::clamp does not allow.
    if (history == fileNavigationHistory_.constEnd() || history->isEmpty())
        return;
    // The history may have been cut by another navigation while the caller waited: an index of 3
    // for a list that now has two entries becomes 1.
    fileNavigationIndex_.insert(serverID, std::clamp(index, 0, static_cast<int>(history->size()) - 1));
}

// --- File operations

void LinuxFileBrowserStore::logFileActivity(InfrastructureActivityKind kind, const QUuid& serverID)
{
    // The recorder is optional; without one the entry is dropped and the operation goes on as
    // usual.
    if (shared_.activityRecorder)
        shared_.activityRecorder->record(kind, serverID, InfrastructureActivityRoute::linuxFiles(serverID), now());
}

QCoro::Task<> LinuxFileBrowserStore::runFileOperation(LinuxStep step, ManagedServer server, bool reload,
                                                         std::function<QCoro::Task<>()> body)
{
    const QUuid id = server.id;
    // A second operation on the same server is refused with an exception, not queued. This happens
    // before the mark is set and the old error is cleared, so the refusal leaves the running
    // operation's state alone.
    if (performingFileOperations_.contains(id))
        throw LinuxFileWriteError::busy();
    signals_.insertMember(Field::performingFileOperations, performingFileOperations_, id);
    signals_.removeKey(Field::fileErrors, fileErrors_, id);

    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    std::exception_ptr failure;
    try {
        // The function object is a by-value parameter and so lives in this coroutine's frame. The
        // body is a coroutine lambda whose captures belong to that object, so they stay valid
        // until the task has ended; a temporary lambda would not ensure that.
        QCoro::Task<> running = body();
        co_await std::move(running);
        // The path is read after the body has ended, so the directory shown at that moment is
        // relisted. A failed relisting is handled like a failure of the body and reported under
        // the same step.
        if (reload && self) {
            QCoro::Task<> listing = loadDirectory(currentFilePath(id), server, false);
            co_await std::move(listing);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // With the store gone nothing can be recorded, but whoever awaits the operation still learns
    // of its failure.
    if (!self) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    if (!failure) {
        signals_.removeKey(Field::performingFileOperations, performingFileOperations_, id);
        co_return;
    }
    // A cancellation reaches the caller unchanged and leaves no error for the server.
    if (isCancellation(failure)) {
        signals_.removeKey(Field::performingFileOperations, performingFileOperations_, id);
        std::rethrow_exception(failure);
    }
    // Rethrown to learn its type. A write error keeps its own message in the stored error and
    // reaches the caller as it was thrown; other types fall through to the classification below.
    try {
        std::rethrow_exception(failure);
    } catch (const LinuxFileWriteError& error) {
        signals_.insertKey(Field::fileErrors, fileErrors_, id, LinuxManagementError::sftpFailed(error.userMessage()));
        signals_.removeKey(Field::performingFileOperations, performingFileOperations_, id);
        throw;
    } catch (...) {
    }
    // The caller receives the same classified error that is stored, not the original exception.
    // Since a failure leaves this method as an exception, the code callers place after their await
    // runs only after success.
    const LinuxManagementError error = LinuxManagementError::classify(failure, linuxStepLabel(step));
    signals_.insertKey(Field::fileErrors, fileErrors_, id, error);
    signals_.removeKey(Field::performingFileOperations, performingFileOperations_, id);
    throw error;
}

QCoro::Task<> LinuxFileBrowserStore::renameFile(LinuxRemoteFile file, QString newName, ManagedServer server)
{
    if (!isValidRemoteFileName(newName))
        throw LinuxManagementError::invalidIdentifier(newName);
    const QUuid id = server.id;
    // The entry stays in its own directory: /srv/a.txt renamed to " b.txt " targets /srv/b.txt.
    const QString target = joinRemotePath(parentRemotePath(file.path), newName.trimmed());

    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    // The body captures the service to keep it alive during the call, and both this and a weak
    // reference: after an await, this may be used only once self has been tested. The bodies of
    // the other operations that touch the store follow the same rule.
    std::function<QCoro::Task<>()> body = [this, self, service, from = file.path, target, id]() -> QCoro::Task<> {
        QCoro::Task<> renaming = service->rename(from, target);
        co_await std::move(renaming);
        if (self)
            logFileActivity(InfrastructureActivityKind::linuxFileRename, id);
    };
    QCoro::Task<> running = runFileOperation(LinuxStep::rename, server, true, std::move(body));
    co_await std::move(running);
    if (!self)
        co_return;

    // The inspector follows the renamed entry once the listing shows it.
    if (inspector_.inspectorSelection(id) != Selection::file(id, file.path))
        co_return;
    // The selection moves only if the new path is in the listing held now. If another directory
    // has been opened meanwhile, the selection is left as it is.
    for (const LinuxRemoteFile& entry : files_.value(id)) {
        if (entry.path == target) {
            inspector_.setInspectorSelection(Selection::file(id, entry.path), id);
            break;
        }
    }
}

QCoro::Task<> LinuxFileBrowserStore::deleteFile(LinuxRemoteFile file, ManagedServer server)
{
    const QUuid id = server.id;
    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    std::function<QCoro::Task<>()> body = [this, self, service, file, id]() -> QCoro::Task<> {
        // Whether a directory is to be removed is taken from the entry as it was listed, not asked
        // from the host again.
        QCoro::Task<> removing = service->remove(file.path, file.kind == LinuxRemoteFileKind::directory);
        co_await std::move(removing);
        if (self)
            logFileActivity(InfrastructureActivityKind::linuxFileDelete, id);
    };
    QCoro::Task<> running = runFileOperation(LinuxStep::deleteItem, server, true, std::move(body));
    co_await std::move(running);
    // Compared again after the operation, so that a selection made while the deletion ran is not
    // cleared.
    if (self && inspector_.inspectorSelection(id) == Selection::file(id, file.path))
        inspector_.clearFileSelection(id);
}

QCoro::Task<> LinuxFileBrowserStore::downloadFile(LinuxRemoteFile file, QString localPath, ManagedServer server)
{
    // Refused before the operation begins, so the message travels in the exception alone and no
    // error is stored for the server.
    if (file.kind == LinuxRemoteFileKind::directory)
        throw LinuxManagementError::sftpFailed(localized("当前版本请选择单个文件下载。"));
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    const QUuid id = server.id;
    std::function<QCoro::Task<>()> body = [service, from = file.path, localPath]() -> QCoro::Task<> {
        QCoro::Task<> downloading = service->download(from, localPath);
        co_await std::move(downloading);
    };
    // No relisting: a download leaves the remote directory as it was. The body needs nothing from
    // the store, so it captures only the service and the two paths.
    QCoro::Task<> running = runFileOperation(LinuxStep::download, std::move(server), false, std::move(body));
    co_await std::move(running);
    if (!self)
        co_return;
    Downloads downloads = completedDownloads_;
    // One entry per server, the latest download. The running number makes two downloads of the
    // same file to the same place differ.
    downloads.insert(id, LinuxFileDownload{file.name, localPath, ++downloadCount_});
    setCompletedDownloads(std::move(downloads));
}

QCoro::Task<> LinuxFileBrowserStore::createDirectory(QString name, ManagedServer server)
{
    if (!isValidRemoteFileName(name))
        throw LinuxManagementError::invalidIdentifier(name);
    const QUuid id = server.id;
    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    std::function<QCoro::Task<>()> body = [this, self, service, name = name.trimmed(), id]() -> QCoro::Task<> {
        // The directory is taken when the body starts, before its first await, so the new one is
        // created in the directory current at that moment.
        const QString path = joinRemotePath(currentFilePath(id), name);
        QCoro::Task<> creating = service->createDirectory(path);
        co_await std::move(creating);
        if (self)
            logFileActivity(InfrastructureActivityKind::linuxFileCreateDirectory, id);
    };
    QCoro::Task<> running = runFileOperation(LinuxStep::createDirectory, std::move(server), true, std::move(body));
    co_await std::move(running);
}

QCoro::Task<> LinuxFileBrowserStore::uploadFiles(QStringList localPaths, ManagedServer server)
{
    if (localPaths.isEmpty())
        co_return;
    // Uploading needs the replacement engine; a service without it is refused before any name is
    // looked at.
    LinuxFileReplacementServicing* const replacing = replacementService();
    if (!replacing)
        throw LinuxFileWriteError::unsupported();
    // Every name is checked before anything is sent: a local name that
    // would not stay one entry of the current directory is refused.
    QStringList names;
    for (const QString& localPath : localPaths) {
        const std::optional<QString> name = uploadName(localPath);
        if (!name)
            throw LinuxManagementError::invalidIdentifier(QFileInfo(localPath).fileName());
        names << *name;
    }
    requireCurrentFileSession(server);

    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    std::function<QCoro::Task<>()> body = [this, self, service, replacing, localPaths, names,
                                           server]() -> QCoro::Task<> {
        // Files are handled strictly in order: each is previewed, checked against the session and
        // then queued or written before the next one begins.
        for (qsizetype i = 0; i < localPaths.size(); ++i) {
            if (!self)
                co_return;
            const QString target = joinRemotePath(currentFilePath(server.id), names.at(i));
            QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requiring = requireEngine(replacing);
            const std::shared_ptr<LinuxFileReplacement> engine = co_await std::move(requiring);
            QCoro::Task<LinuxFileUploadPreview> preparing = engine->preparePreview(localPaths.at(i), target);
            const LinuxFileUploadPreview preview = co_await std::move(preparing);
            if (!self)
                co_return;

            // The session may have changed while the preview was made.
            std::exception_ptr stale;
            // The exception is carried out of the handler because dropping the preview needs an
            // await, and co_await is not allowed inside a catch block.
            try {
                requireCurrentFileSession(server);
                // The configured identity covers only the server's ID and address and the user, so
                // it can stay equal across a reconnect. The session identity ties the preview to
                // the session that made it.
                if (lookup(fileSessionIdentities_, server.id) != preview.identity)
                    throw LinuxFileWriteError::staleApproval();
            } catch (...) {
                stale = std::current_exception();
            }
            if (stale) {
                QCoro::Task<> discarding = discardInEngine(replacing, {preview});
                co_await std::move(discarding);
                std::rethrow_exception(stale);
            }

            if (preview.original) {
                // The target exists: the overwrite waits for the user.
                signals_.change(Field::fileUploadPreviews, fileUploadPreviews_,
                                [&](UploadPreviews& previews) { previews[server.id].append(preview); });
                // A queued preview does not hold up the batch: if the second of three files exists
                // on the host, the first and third are still written while the second waits for
                // approval.
                continue;
            }
            QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requiringAgain = requireEngine(replacing);
            const std::shared_ptr<LinuxFileReplacement> writer = co_await std::move(requiringAgain);
            QCoro::Task<LinuxFileWriteReceipt> applying = writer->applyPreview(preview);
            LinuxFileWriteReceipt receipt = co_await std::move(applying);
            if (!self)
                co_return;
            // The rest of the batch stops here; say how many files it left.
            const qsizetype skipped = localPaths.size() - i - 1;
            // Counts the files after the current one: in a batch of five, a write that is not
            // saved at i = 1 leaves 5 - 1 - 1 = 3. For the last file the note is left out.
            if (receipt.state != LinuxFileWriteReceipt::State::saved && skipped > 0)
                receipt.detail += QLatin1Char('\n') + localized("其余 %@ 个文件未上传。", {qlonglong(skipped)});
            // Recorded before the state is judged, so an unsaved write leaves its receipt too. The
            // return that follows is a normal end: the wrapper relists the directory and stores no
            // error.
            recordWriteReceipt(receipt, server);
            if (receipt.state != LinuxFileWriteReceipt::State::saved)
                co_return;
        }
    };
    QCoro::Task<> running = runFileOperation(LinuxStep::upload, std::move(server), true, std::move(body));
    co_await std::move(running);
}

QCoro::Task<> LinuxFileBrowserStore::approveUpload(LinuxFileUploadPreview preview, ManagedServer server)
{
    LinuxFileReplacementServicing* const replacing = replacementService();
    if (!replacing)
        throw LinuxFileWriteError::staleApproval();
    const QUuid id = server.id;
    // An approval counts only for a preview that is still pending under its ID and was made in the
    // session open now. One that was cancelled, already approved or made before a reconnect is
    // refused.
    const QList<LinuxFileUploadPreview> pending = fileUploadPreviews_.value(id);
    const bool isPending = std::any_of(pending.cbegin(), pending.cend(),
                                       [&](const LinuxFileUploadPreview& entry) { return entry.id == preview.id; });
    const auto sessionIdentity = lookup(fileSessionIdentities_, id);
    if (!isPending || sessionIdentity != preview.identity)
        throw LinuxFileWriteError::staleApproval();
    requireCurrentFileSession(server);
    // Refused before the preview is consumed, so that it can be approved
    // once the running operation is over.
    if (performingFileOperations_.contains(id))
        throw LinuxFileWriteError::busy();
    // Consumed before the write starts, so that a second approval of the same preview finds
    // nothing pending. If the write then fails, the file has to be uploaded again to get a new
    // preview.
    removePreview(preview.id, id);

    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    std::function<QCoro::Task<>()> body = [this, self, service, replacing, preview, server]() -> QCoro::Task<> {
        QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requiring = requireEngine(replacing);
        const std::shared_ptr<LinuxFileReplacement> engine = co_await std::move(requiring);
        QCoro::Task<LinuxFileWriteReceipt> applying = engine->applyPreview(preview);
        const LinuxFileWriteReceipt receipt = co_await std::move(applying);
        if (self)
            recordWriteReceipt(receipt, server);
    };
    QCoro::Task<> running = runFileOperation(LinuxStep::upload, std::move(server), true, std::move(body));
    co_await std::move(running);
}

QCoro::Task<> LinuxFileBrowserStore::cancelUploadPreview(LinuxFileUploadPreview preview, QUuid serverID)
{
    // Removed before the await, so that it can no longer be approved while the engine drops its
    // copy.
    removePreview(preview.id, serverID);
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    QCoro::Task<> discarding = discardInEngine(replacementService(), {preview});
    co_await std::move(discarding);
}

void LinuxFileBrowserStore::removePreview(const QUuid& previewID, const QUuid& serverID)
{
    signals_.change(Field::fileUploadPreviews, fileUploadPreviews_, [&](UploadPreviews& previews) {
        // Looked up with find because operator[] would create an empty list for an unknown server.
        // An unknown preview ID changes nothing.
        const auto list = previews.find(serverID);
        if (list != previews.end())
            list->removeIf([&](const LinuxFileUploadPreview& entry) { return entry.id == previewID; });
    });
}

void LinuxFileBrowserStore::recordWriteReceipt(const LinuxFileWriteReceipt& receipt, const ManagedServer& server)
{
    // The stored copy names the server in its detail text, in front of the engine's own. The
    // caller's receipt stays unchanged.
    LinuxFileWriteReceipt kept = receipt;
    kept.detail = localized("服务器：") + server.endpointSummary() + QLatin1Char('\n') + receipt.detail;
    signals_.change(Field::fileWriteReceipts, fileWriteReceipts_, [&](WriteReceipts& receipts) {
        QList<LinuxFileWriteReceipt>& list = receipts[server.id];
        list.append(std::move(kept));
        // Receipts are appended, so the oldest are at the front, and those beyond the limit are
        // removed there.
        if (list.size() > writeReceiptLimit)
            list.remove(0, list.size() - writeReceiptLimit);
    });
    // The receipt is kept in any case. The activity is logged only for a saved write whose session
    // is still the current one and whose server record has not been edited since the open.
    const auto sessionIdentity = lookup(fileSessionIdentities_, server.id);
    if (receipt.state == LinuxFileWriteReceipt::State::saved && sessionIdentity == receipt.identity
        && hasConfiguredIdentity(server))
        logFileActivity(InfrastructureActivityKind::linuxFileUpload, server.id);
}

bool LinuxFileBrowserStore::canRestoreBackup(const LinuxFileWriteReceipt& receipt,
                                                 const ManagedServer& server) const
{
    // A backup can be restored for each state except notApplied, so also after a write that did
    // not end as saved. The receipt must come from the session open now: after a reconnect with a
    // new identity, older receipts no longer qualify.
    const auto sessionIdentity = lookup(fileSessionIdentities_, server.id);
    return receipt.backupPath.has_value() && receipt.state != LinuxFileWriteReceipt::State::notApplied
           && sessionIdentity == receipt.identity && hasConfiguredIdentity(server)
           && fileConnectionStatus(server.id) == LinuxFileConnectionStatus::connected()
           && !performingFileOperations_.contains(server.id);
}

QCoro::Task<> LinuxFileBrowserStore::restoreBackup(LinuxFileWriteReceipt receipt, ManagedServer server)
{
    const QUuid id = server.id;
    // Tested first although canRestoreBackup looks at the same mark: there a running operation
    // would come out as a stale approval instead of busy.
    if (performingFileOperations_.contains(id))
        throw LinuxFileWriteError::busy();
    LinuxFileReplacementServicing* const replacing = replacementService();
    if (!canRestoreBackup(receipt, server) || !replacing)
        throw LinuxFileWriteError::staleApproval();
    // Adds what canRestoreBackup leaves out, namely that this server is the active one.
    requireCurrentFileSession(server);

    const WeakRef<LinuxFileBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileServicing> service = fileService_;
    std::function<QCoro::Task<>()> body = [this, self, service, replacing, receipt, server]() -> QCoro::Task<> {
        QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requiring = requireEngine(replacing);
        const std::shared_ptr<LinuxFileReplacement> engine = co_await std::move(requiring);
        QCoro::Task<LinuxFileWriteReceipt> restoring = engine->restore(receipt);
        const LinuxFileWriteReceipt restored = co_await std::move(restoring);
        if (!self)
            co_return;
        // The old receipt goes only after the restore has returned. If the restore throws, the
        // receipt stays and the backup can be tried again.
        signals_.change(Field::fileWriteReceipts, fileWriteReceipts_, [&](WriteReceipts& receipts) {
            const auto list = receipts.find(server.id);
            if (list != receipts.end())
                list->removeIf([&](const LinuxFileWriteReceipt& entry) { return entry.id == receipt.id; });
        });
        // The restore has a receipt of its own, which takes the place of the old one and is logged
        // under the same rule as an upload.
        recordWriteReceipt(restored, server);
    };
    QCoro::Task<> running = runFileOperation(LinuxStep::restoreBackup, std::move(server), true, std::move(body));
    co_await std::move(running);
}

} // namespace tw
