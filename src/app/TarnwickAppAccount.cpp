// The composition root's wiring of the personal account: the account
// service and the personal account store over it, the account views (the
// workspace gates, the sidebar's account card), the sync coordinator and the
// account phase it follows, the official AI's sign-in sheet, and the
// personal-account and vault windows.

#include "app/TarnwickApp.h"

#include "app/AppCloudHostKeyPins.h"
#include "app/AppGuestSnapshot.h"
#include "app/TarnwickAppWindows.h"

#include "account/DesktopAccountLifecycleHooks.h"
#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountWorkspaceGate.h"
#include "account/views/DesktopOfficialAISignInSheet.h"
#include "ai/conversations/AIConversationStore.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "cloud/CloudError.h"
#include "cloud/DesktopCloudSession.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Logging.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVECredentialBroker.h"
#include "rdp/views/RemoteDesktopWindowController.h"
#include "shell/SettingsRouter.h"
#include "shell/views/DesktopSidebarAccountCard.h"
#include "shell/views/DesktopVaultWindow.h"
#include "shell/views/MainWindow.h"
#include "shell/views/MenuBarStatusTray.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/TarnwickCommands.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "sync/source/DesktopCloudSyncSource.h"
#include "terminal/views/TerminalWindowController.h"

#include <QAction>
#include <QGuiApplication>
#include <QPointer>
#include <QToolBar>

namespace tw {

void TarnwickApp::wireAccount()
{
    // The account service's factory, before the personal account store that
    // calls it. Nothing is made or sent here: the launch task (at the main
    // window's first show) prepares the service and restores a remembered
    // session; the keyring is read on workers and the requests are Qt's.
    account_ = std::make_unique<AppAccountService>(services_.secrets(), options_.account,
                                                   services_.cloudHostKeyPins());
    // Without an account service the official model cannot be used: the
    // assistant never starts on it.
    try {
        services_.modelSettings().setOfficialModelUsable(account_->isAvailable());
    } catch (const std::exception& error) {
        qCWarning(lcApp) << "the model choice could not be kept:" << error.what();
    }
}

QCoro::Task<bool> TarnwickApp::hasRememberedAccountSession()
{
    return account_->hasRememberedAccountSession();
}

DesktopCloudSession* TarnwickApp::accountSession() const
{
    return dynamic_cast<DesktopCloudSession*>(personalAccount_->sessionService().get());
}

void TarnwickApp::wireAccountViews()
{
    // The main window's content behind the workspace gate, with the account
    // column; the account card at the foot of the sidebar; the terminal and
    // remote-desktop windows each behind a gate of their own (no column).
    const auto openAccountSettings = [this] {
        settingsRouter_->select(DesktopSettingsDestination::account);
        showPersonalAccountWindow();
    };
    const auto makeCard = [this](QWidget* parent) -> QWidget* {
        return new DesktopSidebarAccountCard(*personalAccount_, *settingsRouter_,
                                             [this] { showPersonalAccountWindow(); }, parent);
    };
    mainWindow_->sidebar()->setAccountCard(makeCard(nullptr));
    QWidget* content = mainWindow_->takeCentralWidget();
    mainWindowGate_ = new DesktopAccountWorkspaceGate(*personalAccount_, content, {makeCard, openAccountSettings});
    mainWindow_->setCentralWidget(mainWindowGate_);
    // The toolbar's commands act on the workspace: they rest with it. A
    // window not on screen (the restore at launch runs before the first
    // show) takes the toolbar's state when it is shown: greying a whole
    // toolbar out and in again costs every button a change of state, and
    // nobody sees a hidden one.
    if (auto* toolbar = mainWindow_->findChild<QToolBar*>(QStringLiteral("mainToolbar"))) {
        mainToolbar_ = toolbar;
        toolbar->setEnabled(mainWindowGate_->showsContent());
        connect(mainWindowGate_, &DesktopAccountWorkspaceGate::contentShownChanged, toolbar, [this](bool shown) {
            if (mainWindow_->isVisible())
                mainToolbar_->setEnabled(shown);
        });
    }
    const auto frame = [this, openAccountSettings](QWidget* window) -> QWidget* {
        return new DesktopAccountWorkspaceGate(*personalAccount_, window, {{}, openAccountSettings});
    };
    terminalWindows_->setWindowFrame(frame);
    remoteDesktopWindows_->setWindowFrame(frame);

    // The launch task and the foreground follow the main window's first
    // show.
    mainWindow_->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        personalAccount_->setForeground(state == Qt::ApplicationActive);
    });
}

void TarnwickApp::followApplicationState()
{
    personalAccount_->setForeground(QGuiApplication::applicationState() == Qt::ApplicationActive);
}

QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> TarnwickApp::makeAccountService()
{
    // Making the service opens its loopback listener and starts the
    // transport's thread and the first requests, with their work on workers
    // and in the service's peers; none of it is in the window's first frame,
    // which says the service is being connected, and all of it would compete
    // with that frame for the processor.
    if (const std::shared_ptr<Completion<>> frame = pendingFirstFrame()) {
        const QPointer<TarnwickApp> self(this);
        Completion<>::Awaiter waiting{frame};
        co_await waiting;
        if (!self)
            throw CancellationError();
    }
    QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> making = account_->makeService();
    co_return co_await std::move(making);
}

void TarnwickApp::wireSettings()
{
    // The settings window's router and the account state it reads; the
    // window itself is made when first opened ("设置…" in the main window's
    // menu, Ctrl+, or the tray's "个人账户") and reopened after that.
    settingsRouter_ = std::make_unique<DesktopSettingsRouter>();
    // The one guard of the local workspace around account changes, after
    // every store its hooks reach: a suspension stops the assistant's turn,
    // terminal connections, Docker polling, the conversations' grants,
    // pending proposals and remembered sudo passwords and resets the agent
    // workspace; reopening the guest workspace allows terminals again.
    accountWorkspace_ = std::make_unique<DesktopAccountWorkspaceCoordinator>(makeDesktopAccountLifecycleHooks({
        .conversations = *aiLegacyConversations_,
        .assistant = *aiConversations_,
        .terminals = *terminalWorkspace_,
        .directory = *directory_,
        .docker = *docker_,
        .grants = *aiReadGrants_,
        .actions = *aiActions_,
        .executor = *aiActionExecutor_,
        .agentWorkspace = *aiAgentWorkspace_,
    }));
    // The store's account service is made on demand by the account
    // service's factory (none without a deployment: the account then reads
    // as unavailable), and the launch asks the keyring whether a session is
    // remembered.
    DesktopPersonalAccountStore::Options accountOptions;
    if (account_->isAvailable()) {
        accountOptions.makeService = [this] { return makeAccountService(); };
        accountOptions.hasRememberedAccountSession = [this] { return account_->hasRememberedAccountSession(); };
    }
    // The vault window's session: the one the signed-in account's
    // coordinator hands out (tests may put their own in its place).
    accountOptions.vaultSession = options_.vaultSession
        ? options_.vaultSession
        : [](DesktopAccountCoordinator& coordinator) { return coordinator.vaultSession(); };
    // The data preview's guest data: this computer's settings values and
    // history files as they would move into the account, read only while
    // the workspace is suspended for the comparison.
    accountOptions.guestSnapshot = makeAppGuestSnapshot({
        .legacy = aiLegacyConversations_->persistence(),
        .operationsFile = options_.conversationHistoryFile.value_or(AIOpsConversationRepository::defaultFilePath()),
        .workspace = accountWorkspace_.get(),
        .catalog = aiCatalog_.get(),
        .assistant = aiConversations_.get(),
        .defaults = &services_.defaults(),
        .directory = directory_.get(),
    });
    // Revocations this computer still owes the vault are kept in the
    // program's settings (device IDs and names only).
    accountOptions.settings = &services_.defaults();
    personalAccount_ = std::make_unique<DesktopPersonalAccountStore>(*accountWorkspace_, std::move(accountOptions));
    settingsAction_ = installSettingsMenuAction(*mainWindow_);
    connect(settingsAction_, &QAction::triggered, this, [this] { showSettingsWindow(); });

    // The menus follow whether the local workspace is open.
    auto followWorkspace = [this] {
        const bool open = personalAccount_->workspaceOpen();
        mainWindow_->commands()->setWorkspaceAllowed(open);
        if (tray_)
            tray_->setWorkspaceAllowed(open);
    };
    connect(personalAccount_.get(), &DesktopPersonalAccountStore::changed, this, followWorkspace);
}

void TarnwickApp::wireSync()
{
    // The one sync coordinator, held by the personal account store: each
    // pass takes the store's data session for sync (through the account
    // service, never the session boundary) and the signed-in account's ID,
    // and works on the directory with the keyring, the model settings and
    // the conversation store; the texts that leave this computer pass the
    // shared redaction rules (no secrets of a turn are known here). The
    // ledger and its key live in the program's settings and keyring.
    const QPointer<DesktopPersonalAccountStore> store(personalAccount_.get());
    CloudSyncRemotePreparation prepare =
        makeSyncRemote([store]() -> QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> {
            if (!store)
                throw CloudError::notAuthenticated();
            co_return co_await store->dataSessionForSync();
        });
    CloudSyncCoordinator::AccountID accountID = [store]() -> std::optional<QString> {
        return store ? store->syncAccountID() : std::nullopt;
    };
    auto source = std::make_shared<DesktopCloudSyncSource>(*directory_, services_.sharedKeychain(),
                                                           services_.pvePins(), services_.modelSettings(),
                                                           *aiConversations_, AIDataRedactor());
    // A Proxmox credential refused earlier is tried again once a synced one
    // replaced it.
    source->setSecretStoredHandler([broker = pveBroker_.get(), alive = std::weak_ptr<int>(pveBrokerAlive_)](
                                       const QUuid& serverID) {
        if (!alive.expired())
            broker->forget(serverID);
    });
    personalAccount_->setCloudSync(std::make_shared<CloudSyncCoordinator>(
        std::move(prepare), std::move(accountID), std::move(source), services_.sharedDefaults(),
        services_.secrets()));
    // The sync section's unlock: the keyring's prompt, then the main
    // window's credential check and server refresh, so that its pages
    // recover as after the window's own unlock.
    personalAccount_->setKeyringUnlock(
        [keychain = services_.sharedKeychain(), self = QPointer<TarnwickApp>(this)]() -> QCoro::Task<void> {
            const std::shared_ptr<KeychainManager> held = keychain;
            const QPointer<TarnwickApp> app = self;
            co_await held->unlockKeyring();
            if (app && app->mainWindow_)
                app->mainWindow_->keyringUnlocked();
        });
    connect(personalAccount_.get(), &DesktopPersonalAccountStore::changed, this,
            &TarnwickApp::followAccountPhaseForSync);
    followAccountPhaseForSync();
}

void TarnwickApp::followAccountPhaseForSync()
{
    if (shutDown_ || !personalAccount_ || !personalAccount_->cloudSync())
        return;
    CloudSyncCoordinator& coordinator = *personalAccount_->cloudSync();
    if (personalAccount_->authentication().phase() != DesktopAccountPhase::authenticatedLocked) {
        if (syncAllowed_ != false) {
            coordinator.stop();
            personalAccount_->releaseSyncData();
        }
        syncAllowed_ = false;
        return;
    }
    syncAllowed_ = true;
    // The loop's first pass runs at once: it waits until the sign-in has
    // given the workspace back, which a pass needs. A workspace paused later
    // (a data comparison) leaves a running loop alone.
    if (!coordinator.isLooping() && personalAccount_->workspaceOpen())
        coordinator.start(std::chrono::seconds(60));
}

CloudSyncCoordinator& TarnwickApp::cloudSync() const
{
    return *personalAccount_->cloudSync();
}

void TarnwickApp::openOfficialSignIn(QWidget* over)
{
    if (!personalAccount_)
        return;
    if (officialSignInSheet_) {
        officialSignInSheet_->raise();
        officialSignInSheet_->activateWindow();
        return;
    }
    auto* sheet = new DesktopOfficialAISignInSheet(
        *personalAccount_,
        [this] {
            settingsRouter_->select(DesktopSettingsDestination::models);
            showPersonalAccountWindow();
        },
        over);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    officialSignInSheet_ = sheet;
    sheet->open();
}

TarnwickSettingsView& TarnwickApp::showPersonalAccountWindow()
{
    // The window "personal-account": an instance of the settings pages of
    // its own (its search and sheets apart from the settings window's), on
    // the page the router chose.
    if (!personalAccountWindow_) {
        personalAccountWindow_ = makeSettingsView();
        personalAccountWindow_->setObjectName(QStringLiteral("personal-account"));
        personalAccountWindow_->setWindowTitle(localized("设置"));
        personalAccountWindow_->resize(960, 720);
    }
    appwindows::bringForward(*personalAccountWindow_);
    followApplicationState();
    return *personalAccountWindow_;
}

DesktopVaultWindow& TarnwickApp::showVaultWindow()
{
    if (!vaultWindow_)
        vaultWindow_ = std::make_unique<DesktopVaultWindow>(*personalAccount_);
    appwindows::bringForward(*vaultWindow_);
    followApplicationState();
    return *vaultWindow_;
}

} // namespace tw
