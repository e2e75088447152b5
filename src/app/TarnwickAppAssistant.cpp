// The composition root's wiring of the assistant: the read source and the
// device catalog over the stores, the device read service, the action
// repository with its executor, re-check and approvals, the turn coordinator
// and the tool gateways, the conversation store, the agent workspace and the
// older chat history, and the assistant's page and sheets over the main
// window.

#include "app/TarnwickApp.h"

#include "account/DesktopPersonalAccountStore.h"
#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionReconciler.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/actions/AIActionRunners.h"
#include "ai/actions/AIApprovalClock.h"
#include "ai/actions/AIBootTimer.h"
#include "ai/actions/AIRememberedElevation.h"
#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/agent/AIOpsBundledRuntimeProvider.h"
#include "ai/agent/AIOpsUnixReadToolService.h"
#include "ai/approvals/AIRepositoryApprovalDecisions.h"
#include "ai/context/AIDeviceContextBuilder.h"
#include "ai/context/AIDeviceReadContext.h"
#include "ai/context/AILiveCatalogEntries.h"
#include "ai/context/AILiveDeviceContext.h"
#include "ai/context/AIOpsStoreReadSource.h"
#include "ai/conversations/AIConversationStore.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/gateway/AIOpsActionTools.h"
#include "ai/gateway/AIOpsReadToolGateway.h"
#include "ai/gateway/AIOpsToolGateway.h"
#include "ai/history/AIOpsInvestigationRepository.h"
#include "ai/history/AIOpsTaskArchiveRepository.h"
#include "ai/models/AIModelProbes.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/ops/model/AIOpsModelClient.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/reads/AIDeviceReadService.h"
#include "ai/reads/AIDockerLiveSample.h"
#include "ai/reads/AIPVEReads.h"
#include "ai/reads/AISSHCommandRunner.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIReadGrant.h"
#include "ai/scope/AIResourceAssociationStore.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "ai/views/AIResourceAssociationView.h"
#include "ai/views/CommandAssistantView.h"
#include "foundation/Error.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "pve/PVEClusterStore.h"
#include "shell/AssistantTaskLaunches.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SettingsRouter.h"
#include "shell/views/MainWindow.h"

#include <QPointer>

namespace tw {

namespace {

// One read over the assistant's read runner, which the read holds for as
// long as it runs.
QCoro::Task<AIRemoteReadOutput> readOverRunner(std::shared_ptr<const AISSHCommandRunner> runner, QString command,
                                               AIDeviceOwner owner, double seconds, qint64 maxBytes,
                                               std::stop_token stop)
{
    QCoro::Task<AIRemoteReadOutput> reading =
        runner->readRemote(std::move(command), std::move(owner), seconds, maxBytes, stop);
    co_return co_await std::move(reading);
}

// The raw answer of one of the assistant's Proxmox reads through the
// cluster store's signed-in client.
QCoro::Task<QByteArray> fetchForAssistant(QPointer<PVEClusterStore> clusters, ManagedServer server,
                                          PVEEndpoint endpoint, std::stop_token stop)
{
    if (!clusters)
        throw CancellationError();
    QCoro::Task<QByteArray> reading = clusters->readForAssistant(std::move(server), std::move(endpoint), stop);
    co_return co_await std::move(reading);
}

// One approved run on the executor's queue; the executor stores its receipt,
// which the approval views show, and the receipt goes to the conversation
// that proposed the action. The typed sudo password goes to the executor
// and the secret it came in is wiped here. The task is let go: it runs on
// by itself.
QCoro::Task<> awaitApprovedAction(AIActionExecutor& executor, AIActionExecutionTicket ticket,
                                  std::optional<QString> password, bool remember,
                                  QPointer<AIOpsConversationStore> conversations)
{
    const AIActionReceipt receipt = co_await executor.execute(std::move(ticket), std::move(password), remember);
    if (conversations)
        conversations->deliverActionReceipts(receipt);
}

void runApprovedAction(AIActionExecutor& executor, AIActionExecutionTicket ticket,
                       std::optional<WipeableSecret> secret, bool remember,
                       QPointer<AIOpsConversationStore> conversations)
{
    std::optional<QString> password;
    if (secret) {
        password = QString::fromUtf8(secret->c_str());
        secret->wipe();
    }
    awaitApprovedAction(executor, std::move(ticket), std::move(password), remember, std::move(conversations));
}

// The secrets the program holds for a turn on these devices: the
// conversation's remembered sudo password of each selected server, and the
// password of a server whose login the broker holds now (none is fetched for
// this). Nothing is kept after the turn's redactor took them.
QCoro::Task<QStringList> heldTurnSecrets(AIRememberedElevationStore* remembered, LinuxCredentialBroker* broker,
                                         ServerDirectoryStore* directory, QUuid sessionID,
                                         std::vector<AIDeviceCatalogEntry> entries, QString modelFingerprint)
{
    QStringList secrets;
    QSet<QUuid> servers;
    for (const AIDeviceCatalogEntry& entry : entries) {
        const AIActionAuthenticationScope scope{sessionID, entry.ownerServerID, entry.connectionFingerprint,
                                                modelFingerprint};
        if (std::optional<WipeableSecret> password = remembered->password(scope))
            secrets.append(QString::fromUtf8(password->c_str()));
        servers.insert(entry.ownerServerID);
    }
    for (const QUuid& id : servers) {
        const std::optional<ManagedServer> server = directory->server(id);
        if (!server || !broker->hasCachedConnection(id))
            continue;
        try {
            QCoro::Task<LinuxCommandConnection> cached = broker->connection(*server);
            const LinuxCommandConnection connection = co_await std::move(cached);
            secrets.append(connection.password);
        } catch (const std::exception&) {
            // A login that went meanwhile holds no secret for the turn.
        }
    }
    co_return secrets;
}

} // namespace

void TarnwickApp::wireAssistant()
{
    // One read source over the stores made above, one catalog whose loader
    // lists what they hold (it fails while the directory is not
    // authoritative), one store of each conversation's read grant.
    aiReadSource_ = std::make_unique<AIOpsStoreReadSource>(AIOpsStoreReadSource::Stores{
        .directory = *directory_,
        .pve = *pveClusters_,
        .docker = *docker_,
        .linuxWorkspace = *linuxWorkspace_,
        .pins = services_.pvePins(),
        .revisions = services_.keychain().revisionStore(),
    });
    aiCatalog_ = std::make_unique<AIDeviceCatalog>(
        [source = aiReadSource_.get()] { return makeAIOpsCachedReadBridge(*source); });
    aiReadGrants_ = std::make_unique<AIReadGrantStore>();
    // The user's explicit guest-to-SSH links, read from their file now.
    aiAssociations_ = std::make_unique<AIResourceAssociationStore>(options_.associationsFile);
    // Docker samples: taken over the Docker store's connection, checked
    // against the directory, with the active model's key removed from them.
    aiDockerSampler_ = std::make_unique<AIDockerSampler>(
        *directory_, *docker_, [settings = &services_.modelSettings()] { return settings->activeCredentials(); });
    aiContextBuilder_ =
        std::make_unique<AIDeviceContextBuilder>(*aiCatalog_, AILiveDeviceContextMaker(*aiReadSource_));

    // The device read service: owners from the directory's records, the
    // cached context of one asset through the envelope builder, remote reads
    // over the broker's login of the server (the one monitoring uses: the
    // stored credential and the approved host key only, checked again by
    // the session pool before every command) on the shared session, and the
    // Proxmox reads through the cluster store's signed-in client.
    ServerDirectoryStore* directory = directory_.get();
    auto lookup = [directory](const QUuid& id) { return directory->server(id); };
    aiCommandRunner_ = std::make_shared<AISSHCommandRunner>(
        lookup, AISSHCommandRunner::brokerGate(services_.linuxBroker()), services_.sshSessions());
    AIDeviceReadService::Operations reads;
    reads.server = [lookup](const QUuid& id) { return deviceOwner(id, lookup); };
    reads.context = [builder = aiContextBuilder_.get()](const AIDeviceCatalogEntry& entry) {
        return deviceReadContext(*builder, entry);
    };
    reads.remote = [runner = std::shared_ptr<const AISSHCommandRunner>(aiCommandRunner_)](
                       QString command, AIDeviceOwner owner, double seconds, qint64 maxBytes, std::stop_token stop) {
        return readOverRunner(runner, std::move(command), std::move(owner), seconds, maxBytes, stop);
    };
    reads.pve = [lookup, source = aiReadSource_.get(), clusters = QPointer<PVEClusterStore>(pveClusters_.get())](
                    AIDeviceCatalogEntry entry, AIDeviceReadTool tool, std::stop_token stop) {
        const std::optional<ManagedServer> server = lookup(entry.ownerServerID);
        if (!server)
            throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);
        AIPVEFetch fetch = [clusters](ManagedServer owner, PVEEndpoint endpoint, std::stop_token token) {
            return fetchForAssistant(clusters, std::move(owner), std::move(endpoint), token);
        };
        return readPVEForAssistant(std::move(fetch), std::move(entry), *server,
                                   source->connectionFingerprint(*server), tool, stop);
    };
    aiReadService_ = std::make_unique<AIDeviceReadService>(*aiCatalog_, std::move(reads));

    // The one action repository over that catalog and grant store; its
    // store (every history page is checked) is read on a worker. A change
    // of a conversation's tier or the end of its pending work forgets the
    // conversation's remembered sudo passwords.
    aiRememberedElevation_ = std::make_unique<AIRememberedElevationStore>();
    aiActions_ = std::make_unique<AIActionRepository>(AIActionRepository::Deferred{}, options_.actionsFile, *aiCatalog_,
                                                      *aiReadGrants_);
    aiActions_->onInvalidateLocalAuthentication = [remembered = aiRememberedElevation_.get()](const QUuid& session) {
        remembered->forgetSession(session);
    };
    aiActions_->startLoading();

    // The one action executor: the target's state read through the device
    // read service (before a command, on the command's own channel, in the
    // same remote invocation), commands through the same runner (the login's own
    // rights, `sudo -n`, or a typed sudo password on sudo's standard input),
    // owners from the directory; its runs are queued one after another.
    // Each command's run is bracketed by the executor's check on the UI
    // thread: before anything is sent, and again once the run completed
    // (then a failed check withholds the result; the command has run).
    AIActionExecutor::Collaborators actions;
    actions.server = [lookup](const QUuid& id) { return deviceOwner(id, lookup); };
    actions.read = actionTargetRead(*aiReadService_);
    actions.prepareRead = actionTargetPreparedRead(*aiReadService_);
    actions.remote = checkedActionRemote(actionRemote(aiCommandRunner_));
    actions.elevatedRemote = checkedElevatedActionRemote(elevatedActionRemote(aiCommandRunner_));
    actions.checksBeforeCommand = checkedSSHRunnerChecksBeforeCommand;
    aiActionExecutor_ = std::make_unique<AIActionExecutor>(*aiActions_, *aiRememberedElevation_, std::move(actions));
    // The one coordinator of model turns; each turn checks its grant against
    // the grant store above.
    aiConversationCoordinator_ = std::make_unique<AIOpsConversationCoordinator>(*aiReadGrants_);
    // The one tool gateway of model turns: read tools through the device
    // read service, the action tools over the repository; an action that the
    // turn's own tier approves runs through the executor.
    aiActionTools_ = std::make_unique<AIOpsActionTools>(
        *aiCatalog_, *aiReadService_, *aiActions_,
        [executor = aiActionExecutor_.get()](AIActionExecutionTicket ticket) { return executor->execute(std::move(ticket)); });
    aiToolGateway_ = std::make_shared<AIOpsToolGateway>(*aiCatalog_, *aiReadService_);
    aiToolGateway_->setActionTools(aiActionTools_.get());
    // The read-only re-check of an unknown outcome, through the executor's
    // verification.
    aiReconciler_ = std::make_unique<AIActionReconciler>(
        *aiActions_, *aiCatalog_,
        [executor = aiActionExecutor_.get()](AIActionProposal proposal, AIReadGrant grant, bool reconciling) {
            return executor->verifyRunningState(std::move(proposal), std::move(grant), reconciling);
        });
    // What the approval views decide with: the repository's records, its
    // approvals and rejections; an approved ticket runs on the executor's
    // queue (its receipt is stored there), a recheck through the reconciler.
    aiApprovals_ = std::make_unique<AIRepositoryApprovalDecisions>(*aiActions_, *aiRememberedElevation_);
    aiApprovals_->setRun([this](AIActionExecutionTicket ticket, std::optional<WipeableSecret> password,
                                bool remember) {
        runApprovedAction(*aiActionExecutor_, std::move(ticket), std::move(password), remember,
                          QPointer<AIOpsConversationStore>(aiConversations_.get()));
    });
    aiApprovals_->setReconcile(
        [reconciler = aiReconciler_.get()](QUuid proposalID) { return reconciler->reconcile(proposalID); });
    // One notice of wall-clock changes for every approval clock.
    aiWallClock_ = std::make_unique<AIWallClockWatcher>();

    // The conversation store over all of the above.
    wireConversations();

    // The bounded read access of the agent runtime path: reads answered from
    // the stores through a bridge over the same read source, 4,096 bytes a
    // request and 32,768 a result. It is made here, after the turn's
    // gateway, where the conversation stack will come before it.
    aiReadToolGateway_ = std::make_unique<AIOpsReadToolGateway>(
        AIOpsCachedReadBridge(*aiReadSource_), AIOpsReadToolGateway::defaultMaximumRequestBytes,
        AIOpsReadToolGateway::defaultMaximumResultBytes);
    // The agent workspace's read service over it, then the packaged agent
    // runtime's availability: the bundle check runs here, once per process
    // (without a runtime packaged in this build it reads nothing).
    aiAgentReadService_ = std::make_unique<AIOpsUnixReadToolService>(*aiReadToolGateway_);
    aiAgentRuntimeAvailable_ = AIOpsBundledRuntimeProvider::isOfficialRuntimeAvailable();

    // The investigation records beside the agent session journals; nothing
    // touches the disk until it is used.
    aiInvestigations_ = std::make_unique<AIOpsInvestigationRepository>(
        options_.investigationsDirectory.value_or(AIOpsInvestigationRepository::defaultDirectory()));
    // The agent workspace over the investigations' folder (records and
    // session journals side by side). No agent runtime is started by the
    // program: the store lists and opens earlier agent investigations
    // read-only.
    aiAgentWorkspace_ = std::make_unique<AIOpsAgentWorkspaceStore>(aiAgentRuntimeAvailable_, aiInvestigations_->directory(),
                                                                   aiAgentReadService_.get());

    // The older chat history: read once (at most 8 MiB) on the store's own
    // worker, which the store starts here, kept for the workspace, written
    // only when one of its conversations is renamed or deleted.
    aiLegacyConversations_ = std::make_unique<AIConversationStore>(
        std::make_shared<FileAIConversationPersistence>(options_.legacyConversationsFile));
}

void TarnwickApp::wireConversations()
{
    // The one conversation store over the history file (its read starts
    // here, on the store's writer thread), the
    // coordinator, the turn's tool gateway, the grants and the action
    // repository; the model, its key and its tool probe from the model
    // settings; a selection's device context through the envelope builder
    // (without observations). A turn's redactor also knows the secrets the
    // program holds for it: the conversation's remembered sudo passwords on
    // the selected servers and the cached login of those servers.
    AIModelSettingsStore* settings = &services_.modelSettings();
    AIOpsConversationStore::Collaborators store;
    // The archive of the operations tasks that left a conversation's saved
    // list, beside the history file: one object, used through the
    // repository, which serialises every use of it.
    aiTaskArchive_ = std::make_shared<AIOpsTaskArchiveRepository>(AIOpsTaskArchiveRepository::directoryForHistoryFile(
        options_.conversationHistoryFile.value_or(AIOpsConversationRepository::defaultFilePath())));
    store.repository = std::make_shared<AIOpsConversationRepository>(options_.conversationHistoryFile, aiTaskArchive_);
    store.catalog = aiCatalog_.get();
    store.grants = aiReadGrants_.get();
    store.coordinator = aiConversationCoordinator_.get();
    store.actions = aiActions_.get();
    store.gateway = aiToolGateway_;
    store.profile = [settings] { return settings->activeConfiguration(); };
    store.key = [settings](AIModelConfiguration profile) { return settings->apiKey(std::move(profile)); };
    store.heldSecrets = [remembered = aiRememberedElevation_.get(), broker = &services_.linuxBroker(),
                         directory = directory_.get()](QUuid sessionID, std::vector<AIDeviceCatalogEntry> entries,
                                                       QString modelFingerprint) {
        return heldTurnSecrets(remembered, broker, directory, sessionID, std::move(entries),
                               std::move(modelFingerprint));
    };
    store.context = [builder = aiContextBuilder_.get()](const AIDeviceSelection& selection) {
        return QString::fromUtf8(
            builder->makeEnvelope(selection, AIDeviceContextBuilder::selectionContextBudget, false).encodedJSON());
    };
    store.automaticReads = [settings] { return settings->automaticDeviceReads(); };
    store.verifyTools = [](AIModelConfiguration profile, QString key, std::shared_ptr<AIOpsModelServing> client) {
        return verifyModelToolCalling(std::move(profile), std::move(key), std::move(client));
    };
    store.recordVerification = [settings](const AIModelToolVerification& verification, const QUuid& profileID) {
        settings->recordToolVerification(verification, profileID);
    };
    store.client = [](const AIModelConfiguration& profile) { return std::make_shared<AIOpsModelClient>(profile); };
    aiConversations_ = std::make_unique<AIOpsConversationStore>(std::move(store));
    // The tasks follow the action records whenever they change; a recheck's
    // receipt goes to the conversation that owns the action.
    AIOpsConversationStore* conversations = aiConversations_.get();
    aiApprovals_->setDeliverReceipt(
        [conversations](const AIActionReceipt& receipt) { conversations->deliverActionReceipts(receipt); });
    // The approval history names the conversation each record came from.
    aiApprovals_->setSessionTitle([conversations](const QUuid& sessionID) -> std::optional<QString> {
        if (const AIOpsConversationSession* session = conversations->session(sessionID))
            return session->title;
        return std::nullopt;
    });
    connect(aiActions_.get(), &AIActionRepository::activeRecordsChanged, conversations,
            [conversations] { conversations->syncActionRecords(true); });
    connect(aiActions_.get(), &AIActionRepository::recentHistoryChanged, conversations,
            [conversations] { conversations->syncActionRecords(true); });
}

std::unique_ptr<AIApprovalTimeSource> TarnwickApp::makeApprovalTimeSource() const
{
    return std::make_unique<AISystemApprovalTimeSource>(*aiWallClock_);
}

AIAssistantWorkspaceView* TarnwickApp::makeAssistantWorkspace(QWidget* parent)
{
    AIAssistantWorkspaceInputs in;
    in.conversation = aiLegacyConversations_.get();
    in.agentWorkspace = aiAgentWorkspace_.get();
    in.operations = aiConversations_.get();
    in.catalog = aiCatalog_.get();
    in.actions = aiActions_.get();
    in.actionExecutor = aiActionExecutor_.get();
    in.modelSettings = &services_.modelSettings();
    in.stores = aiReadSource_.get();
    in.defaults = &services_.defaults();
    NavigationCoordinator* navigation = &services_.navigation();
    in.onOpenSource = [navigation](const AIOpsAssetRoute& route) {
        switch (route.page) {
        case AIOpsAssetRoute::Page::linuxServer:
            navigation->navigate(NavigationRoute::linuxServer(route.serverID));
            break;
        case AIOpsAssetRoute::Page::linuxServices:
            navigation->navigate(NavigationRoute::linuxServices(route.serverID));
            break;
        case AIOpsAssetRoute::Page::linuxDocker:
            navigation->navigate(NavigationRoute::linuxDocker(route.serverID));
            break;
        case AIOpsAssetRoute::Page::pveCluster:
            navigation->navigate(NavigationRoute::pveCluster(route.serverID));
            break;
        }
    };
    in.onResourceSearch = [this] {
        if (mainWindow_)
            mainWindow_->openGlobalSearch();
    };
    in.onManageAssociations = [this] { openResourceAssociations(); };
    in.onOpenSettings = [this] {
        settingsRouter_->select(DesktopSettingsDestination::models);
        showSettingsWindow();
    };
    // The official model asks for the personal account: signed in and
    // unlocked.
    in.officialAccountReady = [this] {
        return personalAccount_
            && personalAccount_->authentication().phase() == DesktopAccountPhase::authenticatedLocked;
    };
    AIAssistantWorkspaceView::Services services;
    services.decisions = aiApprovals_.get();
    services.timeSources = [this] { return makeApprovalTimeSource(); };
    // The official model's sign-in: the sheet over this workspace.
    auto host = std::make_shared<QPointer<QWidget>>();
    services.onOfficialSignIn = [this, host] { openOfficialSignIn(*host); };
    auto* view = new AIAssistantWorkspaceView(std::move(in), std::move(services), parent);
    *host = view;
    return view;
}

SheetDialog* TarnwickApp::openResourceAssociations()
{
    // A catalog of its own over the live stores, made as the sheet opens.
    auto makeCatalog = [source = aiReadSource_.get()] {
        const AIDeviceCatalog catalog([source] { return makeAIOpsCachedReadBridge(*source); });
        return catalog.snapshot();
    };
    // The assistant opens on the chosen server with the check of that
    // connection as its task, whose reads are checked with that server's
    // own scope and credential.
    auto onChooseSSH = [window = QPointer<MainWindow>(mainWindow_.get())](const AIDeviceCatalogEntry& entry) {
        if (window)
            window->startAssistantTask(entry.ownerServerID, guestSSHCheckLaunch(entry.assetID().stableID()));
    };
    return openResourceAssociationSheet(*aiAssociations_, makeCatalog, onChooseSSH, mainWindow_.get());
}

CommandAssistantView* TarnwickApp::openCommandAssistant(std::optional<AITerminalContext> context)
{
    auto* sheet = new CommandAssistantView(*directory_, *pveClusters_, std::move(context), mainWindow_.get());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    return sheet;
}

} // namespace tw
