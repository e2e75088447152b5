#pragma once

// The store of the small SFTP browser sheet: one remote folder at a time,
// up and into folders, new folders and uploads of new files. It talks to a
// file service of its own (the sheet's own SSH connection and session,
// never the files page's), closed when the store goes. Main thread only.
//
// Every operation ends in the store's state and never throws: a failure
// leaves its text in errorMessage(), which stays until dismissError(). An
// operation still running when the store goes changes nothing.

#include "foundation/WeakFactory.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxFileServicing.h"
#include "linux/LinuxRemoteFile.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

namespace tw {

class SFTPBrowserStore : public QObject {
    Q_OBJECT
public:
    // `transfers` is the verified-replacement side of the same service;
    // none: uploads fail as unsupported.
    SFTPBrowserStore(std::shared_ptr<LinuxFileServicing> service,
                           std::shared_ptr<LinuxFileReplacementServicing> transfers, QObject* parent = nullptr);
    // Closes whatever session the service holds, without waiting.
    ~SFTPBrowserStore() override;

    const QList<LinuxRemoteFile>& items() const { return items_; }
    const QString& currentPath() const { return currentPath_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    void dismissError();

    QCoro::Task<> connect(ManagedServer server);
    QCoro::Task<> load();
    // Checks the name, then makes the folder in the current folder (by the
    // path rules) and lists again.
    QCoro::Task<> createFolder(QString name);
    // Writes a local file as a new file of the current folder under its
    // own name; an existing name is refused and left alone.
    QCoro::Task<> upload(QString localPath);
    // Navigation: the path changes at once, the listing follows.
    QCoro::Task<> goUp();
    QCoro::Task<> open(const LinuxRemoteFile& entry);

Q_SIGNALS:
    void changed();

private:
    // Shows the failure of an operation, or reads the folder again after it.
    QCoro::Task<> reportOrReload(std::exception_ptr failure, const char* failedKey);
    void setItems(QList<LinuxRemoteFile> items);
    void setCurrentPath(QString path);
    void setLoading(bool loading);
    void setErrorMessage(std::optional<QString> message);

    std::shared_ptr<LinuxFileServicing> service_;
    std::shared_ptr<LinuxFileReplacementServicing> transfers_;
    QList<LinuxRemoteFile> items_;
    QString currentPath_ = QStringLiteral("/");
    bool isLoading_ = false;
    std::optional<QString> errorMessage_;
    // Last: empty once the destruction begins, before any other member goes.
    WeakFactory<SFTPBrowserStore> weak_{this};
};

} // namespace tw
