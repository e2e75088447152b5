/*
 * Runs the folder operations of the SFTP sheet as coroutines over the file service and turns each
 * outcome into observable state. An operation awaits the service, keeps a failure as an exception
 * pointer, and checks a weak reference before it touches the store again. Connecting, creating a
 * folder and uploading all finish in reportOrReload(), which either sets the error text or calls
 * load(); navigation sets the path first and then calls load() directly. The private setters at
 * the end are where state changes and changed() is emitted.
 */
#include "linux/files/SFTPBrowserStore.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "linux/LinuxFileWriteError.h"
#include "linux/LinuxRemotePath.h"

#include <QFileInfo>
#include <QPointer>

namespace tw {

namespace {

// The localized description of a failure, after the operation's text.
QString failureText(const char* key, const std::exception_ptr& failure)
{
    // Stays empty when the failure is not a std::exception, so the localized text then has nothing
    // after its colon. The failure must not be null, because it is rethrown here to read its type.
    QString description;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        description = userMessageOf(error);
    } catch (...) {
    }
    return localized(key, {description});
}

// Closes the service's session; nobody waits for it.
QCoro::Task<> closeService(std::shared_ptr<LinuxFileServicing> service)
{
    // The service pointer is a by-value parameter, so the coroutine frame keeps the service alive
    // until the disconnect ends, even after the store has gone. Failures are swallowed since no
    // one is left to show them.
    try {
        QCoro::Task<> closing = service->disconnect(std::nullopt);
        co_await std::move(closing);
    } catch (...) {
    }
}

} // namespace

SFTPBrowserStore::SFTPBrowserStore(std::shared_ptr<LinuxFileServicing> service,
                                               std::shared_ptr<LinuxFileReplacementServicing> transfers,
                                               QObject* parent)
    : QObject(parent), service_(std::move(service)), transfers_(std::move(transfers))
{
}

SFTPBrowserStore::~SFTPBrowserStore()
{
    // The task starts running at once, and dropping the handle does not stop it.
    QCoro::Task<> closing = closeService(service_);
    (void)closing;
}

void SFTPBrowserStore::dismissError()
{
    setErrorMessage(std::nullopt);
}

QCoro::Task<> SFTPBrowserStore::connect(ManagedServer server)
{
    const WeakRef<SFTPBrowserStore> self = weak_.ref();
    // A local copy keeps the service alive across the await, when the store and its own pointer
    // may already be gone.
    const std::shared_ptr<LinuxFileServicing> service = service_;
    setLoading(true);
    std::exception_ptr failure;
    try {
        QCoro::Task<> connecting = service->connect(std::move(server));
        co_await std::move(connecting);
    } catch (...) {
        // A catch handler may not contain co_await, so the failure is stored and dealt with after
        // the block.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    QCoro::Task<> finishing = reportOrReload(failure, TW_TEXT("SFTP 连接失败：%@"));
    co_await std::move(finishing);
    // The reload can suspend too, so the store may have gone since the last check. After a
    // successful load() the flag is already false and this does nothing; after a failed connect it
    // is what ends the loading state.
    if (self)
        setLoading(false);
}

QCoro::Task<> SFTPBrowserStore::load()
{
    const WeakRef<SFTPBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileServicing> service = service_;
    setLoading(true);
    std::optional<QList<LinuxRemoteFile>> listed;
    std::exception_ptr failure;
    try {
        QCoro::Task<QList<LinuxRemoteFile>> listing = service->listDirectory(currentPath_);
        listed = co_await std::move(listing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // A failure leaves the previous items in place, and a cancelled listing sets no error.
    if (listed)
        setItems(std::move(*listed));
    else if (!isCancellation(failure))
        setErrorMessage(failureText(TW_TEXT("无法读取目录：%@"), failure));
    setLoading(false);
}

QCoro::Task<> SFTPBrowserStore::createFolder(QString name)
{
    if (!isValidRemoteFileName(name)) {
        setErrorMessage(localized("文件夹名称无效"));
        co_return;
    }
    const WeakRef<SFTPBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileServicing> service = service_;
    // Built before the await, so the folder is made where the user asked for it even if the path
    // changes meanwhile.
    const QString target = joinRemotePath(currentPath_, name);
    std::exception_ptr failure;
    try {
        QCoro::Task<> creating = service->createDirectory(target);
        co_await std::move(creating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    QCoro::Task<> finishing = reportOrReload(failure, TW_TEXT("创建文件夹失败：%@"));
    co_await std::move(finishing);
}

QCoro::Task<> SFTPBrowserStore::upload(QString localPath)
{
    const WeakRef<SFTPBrowserStore> self = weak_.ref();
    const std::shared_ptr<LinuxFileReplacementServicing> transfers = transfers_;
    setLoading(true);
    std::exception_ptr failure;
    try {
        const QString name = QFileInfo(localPath).fileName();
        // The checks throw inside the try, so a bad name or missing transfer support takes the
        // same route to the error text as a failed write. For /tmp/a.log the name checked is
        // a.log.
        if (!isValidRemoteFileName(name))
            throw LinuxFileWriteError::unsafeFile();
        const QString target = joinRemotePath(currentPath_, name);
        if (!transfers)
            throw LinuxFileWriteError::unsupported();
        QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requiring = transfers->requireSafeTransfer();
        const std::shared_ptr<LinuxFileReplacement> replacement = co_await std::move(requiring);
        if (!replacement)
            throw LinuxFileWriteError::unsupported();
        QCoro::Task<> writing = replacement->uploadNew(localPath, target);
        co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    QCoro::Task<> finishing = reportOrReload(failure, TW_TEXT("上传失败：%@"));
    co_await std::move(finishing);
    if (self)
        setLoading(false);
}

// Called only after the caller has found the store alive. Callers that touch the store afterwards
// must check again, because load() suspends.
QCoro::Task<> SFTPBrowserStore::reportOrReload(std::exception_ptr failure, const char* failedKey)
{
    // A failed operation says why (a cancelled one says nothing); a done
    // one shows the folder as it now is.
    if (failure) {
        if (!isCancellation(failure))
            setErrorMessage(failureText(failedKey, failure));
        co_return;
    }
    QCoro::Task<> loading = load();
    co_await std::move(loading);
}

QCoro::Task<> SFTPBrowserStore::goUp()
{
    setCurrentPath(parentRemotePath(currentPath_));
    QCoro::Task<> loading = load();
    co_await std::move(loading);
}

QCoro::Task<> SFTPBrowserStore::open(const LinuxRemoteFile& entry)
{
    // The entry is read only before the first suspension, so it may refer to an element of
    // items(), which the load replaces.
    if (entry.kind != LinuxRemoteFileKind::directory)
        co_return;
    setCurrentPath(entry.path);
    QCoro::Task<> loading = load();
    co_await std::move(loading);
}

void SFTPBrowserStore::setItems(QList<LinuxRemoteFile> items)
{
    // Equal values emit nothing; otherwise the member is assigned before changed(), so that slots
    // read the new state.
    if (items == items_)
        return;
    items_ = std::move(items);
    Q_EMIT changed();
}

void SFTPBrowserStore::setCurrentPath(QString path)
{
    if (path == currentPath_)
        return;
    currentPath_ = std::move(path);
    Q_EMIT changed();
}

void SFTPBrowserStore::setLoading(bool loading)
{
    if (loading == isLoading_)
        return;
    isLoading_ = loading;
    Q_EMIT changed();
}

void SFTPBrowserStore::setErrorMessage(std::optional<QString> message)
{
    if (message == errorMessage_)
        return;
    errorMessage_ = std::move(message);
    Q_EMIT changed();
}

} // namespace tw
