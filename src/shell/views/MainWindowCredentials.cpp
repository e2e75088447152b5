// The main window's keyring banner: the silent probe of the saved
// credentials behind it, a locked keyring met while the program runs, the
// banner's unlock, and its credential check (the recovery sheet).

#include "shell/views/MainWindow.h"

#include "foundation/Logging.h"
#include "foundation/ScopedWork.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/CredentialAuthorizationProbe.h"
#include "shell/views/CredentialAuthorizationBanner.h"
#include "shell/views/CredentialRecoveryView.h"

namespace tw {

void MainWindow::runCredentialProbe(std::function<void()> then)
{
    if (!context_.keychain) {
        if (then)
            then();
        return;
    }
    auto keychain = context_.keychain;
    const QList<ManagedServer> servers = context_.directory->servers();
    const bool allowed = options_.workspaceAllowed;
    probeWork_->start(
        [keychain, servers, allowed](std::stop_token stop) {
            return tw::credentialAuthorizationNeeded(servers, keychain, allowed, stop);
        },
        [this, then = std::move(then)](bool needed) {
            credentialAuthorizationNeeded_ = needed;
            banner_->setVisible(needed);
            Q_EMIT credentialAuthorizationChanged(needed);
            if (then)
                then();
        });
}

void MainWindow::noteKeyringLocked()
{
    if (!options_.workspaceAllowed || !context_.keychain || credentialAuthorizationNeeded_)
        return;
    credentialAuthorizationNeeded_ = true;
    banner_->setVisible(true);
    Q_EMIT credentialAuthorizationChanged(true);
}

void MainWindow::unlockKeyring()
{
    if (!context_.keychain || banner_->isUnlocking())
        return;
    // The keyring's own prompt asks the user; the window waits for its
    // answer off the UI thread, then checks again and refreshes all
    // servers, whatever the answer was.
    banner_->setUnlocking(true);
    auto keychain = context_.keychain;
    const auto finish = [this] {
        banner_->setUnlocking(false);
        runCredentialProbe([this] { refreshAllServers(); });
    };
    unlockWork_->start(
        [keychain](std::stop_token stop) -> QCoro::Task<void> { co_await keychain->unlockKeyring(stop); },
        [finish] { finish(); },
        [finish](const std::exception& error) {
            qCWarning(lcApp) << "Unlocking the keyring failed:" << userMessageOf(error);
            finish();
        });
}

void MainWindow::keyringUnlocked()
{
    runCredentialProbe([this] { refreshAllServers(); });
}

DesktopCredentialRecoveryView* MainWindow::credentialRecovery() const
{
    return recovery_;
}

void MainWindow::openCredentialRecovery()
{
    if (recovery_) {
        recovery_->raise();
        return;
    }
    CredentialRecoveryStores stores = context_.credentialRecovery;
    if (!stores.keychain)
        stores.keychain = context_.keychain;
    if (!stores.rdpCredentials)
        stores.rdpCredentials = context_.rdpCredentials;
    const PVECertificateTrustStore* pins = stores.pvePins;
    ServerDirectoryStore* directory = context_.directory;
    auto* sheet = new DesktopCredentialRecoveryView(credentialRecoveryTargets(*directory, pins), stores, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // The records as they are now, each time they change while it is open.
    const auto follow = [sheet, directory, pins] { sheet->setTargets(credentialRecoveryTargets(*directory, pins)); };
    connect(directory, &ServerDirectoryStore::serversChanged, sheet, follow);
    connect(directory, &ServerDirectoryStore::rdpConnectionsChanged, sheet, follow);
    connect(sheet, &QDialog::finished, this, [this] { runCredentialProbe([this] { refreshAllServers(); }); });
    recovery_ = sheet;
    sheet->open();
}

} // namespace tw
