/*
 * Hosts one Linux server's page: the module's view on the left of a splitter, an inspector column
 * on the right, and a storage warning above both. The context's module decides which view is
 * built, and changing it replaces that view and then re-evaluates the inspector. Inspector state
 * lives in the workspace's store rather than here: user actions write to the store, and its change
 * signal leads back to one update method that creates, replaces or removes the pane. The terminal
 * is never a page here, so requests for it go to the shell's callback.
 */
#include "linux/views/LinuxServerWorkspaceView.h"

#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/SingleAlert.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxWorkspaceModuleRules.h"
#include "linux/views/LinuxInspectorView.h"
#include "linux/views/LinuxServerOverviewView.h"
#include "linux/views/LinuxTextLabel.h"
#include "ssh/SSHServices.h"
#include "ssh/views/SSHLoginSheet.h"

#include <QAction>
#include <QHBoxLayout>
#include <QSplitter>
#include <QVBoxLayout>

namespace tw {

// Builds the fixed frame first, then connects the stores, then fills in the warning and the module
// view, because those updates use widgets made above them. The inspector is left out: its
// selection is restored on the first show.
LinuxServerWorkspaceView::LinuxServerWorkspaceView(LinuxServerWorkspaceContext context, QWidget* parent)
    : QWidget(parent), context_(std::move(context))
{
    // The terminal is not shown here: a page asked for it shows the overview
    // and opens the terminal (below).
    const bool terminalAsked = context_.module == LinuxServerModule::terminal;
    // Changed before showModule() runs, whose terminal case builds no view and would end in the
    // placeholder.
    if (terminalAsked)
        context_.module = LinuxServerModule::overview;
    setObjectName(QStringLiteral("linuxWorkspace"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The problem with the history file, over the whole page.
    storageWarning_ = new LinuxTextLabel(QString(), TWFont::style(TextStyle::caption), TW::warning(),
                                         {.symbol = QStringLiteral("externaldrive.badge.exclamationmark")}, this);
    storageWarning_->setObjectName(QStringLiteral("storageWarning"));
    storageWarning_->setContentsMargins(8, 8, 8, 8);
    auto* warningBox = new QWidget(this);
    auto* warningLayout = new QHBoxLayout(warningBox);
    warningLayout->setContentsMargins(8, 8, 8, 8);
    warningLayout->addWidget(storageWarning_);
    layout->addWidget(warningBox);
    // The label remembers its surrounding box, since the box with its margins is what gets shown
    // or hidden; updateStorageWarning() and isStorageWarningShown() both read this property. It is
    // stored as a QObject pointer and cast back there.
    storageWarning_->setProperty("box", QVariant::fromValue<QObject*>(warningBox));

    // The window's toolbar shows the assistant's item while the page is shown.
    assistantAction_ = new QAction(this);
    assistantAction_->setObjectName(QStringLiteral("askAssistant"));
    connect(assistantAction_, &QAction::triggered, this, [this] {
        if (context_.askAssistant)
            context_.askAssistant();
    });

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName(QStringLiteral("inspectorSplit"));
    splitter_->setHandleWidth(1);
    moduleHost_ = new QWidget(splitter_);
    auto* moduleLayout = new QVBoxLayout(moduleHost_);
    moduleLayout->setContentsMargins(0, 0, 0, 0);
    inspectorHost_ = new QWidget(splitter_);
    inspectorHost_->setObjectName(QStringLiteral("inspectorColumn"));
    inspectorHost_->setMinimumWidth(inspectorMinimumWidth);
    inspectorHost_->setMaximumWidth(inspectorMaximumWidth);
    auto* inspectorLayout = new QVBoxLayout(inspectorHost_);
    inspectorLayout->setContentsMargins(0, 0, 0, 0);
    // Closed until a selection asks for it: the page is laid out once, at
    // its width, rather than first beside an empty column.
    inspectorHost_->hide();
    // Fixes the order the index-based calls below and the sizes rely on: 0 is the module page, 1
    // the inspector.
    splitter_->addWidget(moduleHost_);
    splitter_->addWidget(inspectorHost_);
    // Extra window width goes to the module page, while the inspector keeps its own.
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    splitter_->setCollapsible(0, false);
    splitter_->setCollapsible(1, true);
    layout->addWidget(splitter_, 1);
    // Dragging the column shut closes the pane; the selection stays.
    connect(splitter_, &QSplitter::splitterMoved, this, [this] {
        const QList<int> sizes = splitter_->sizes();
        // A hidden column also reports a size of 0, so the store must still count the pane as
        // shown before this is taken as the user closing it.
        if (sizes.size() == 2 && sizes[1] == 0 && isInspectorShown())
            context_.workspace.inspectorStore().setInspectorPresented(false, context_.server.id);
    });

    // Every field of the inspector's store concerns the pane.
    connect(&context_.workspace.inspectorStore(), &LinuxInspectorSelectionStore::fieldChanged, this,
            [this] { updateInspector(); });
    // A workspace may have no monitoring store; the warning then stays hidden.
    if (LinuxMonitoringStore* monitoring = context_.workspace.monitoring())
        connect(monitoring, &LinuxMonitoringStore::storageErrorChanged, this,
                &LinuxServerWorkspaceView::updateStorageWarning);

    updateStorageWarning();
    showModule();
    if (terminalAsked)
        openTerminal();
}

LinuxServerWorkspaceView::~LinuxServerWorkspaceView() = default;

// Assembled from context_ on each call, so a view built after setServer() starts with the new
// record.
LinuxModuleViewContext LinuxServerWorkspaceView::moduleContext() const
{
    return {context_.server, context_.directory, context_.workspace, context_.coordinator};
}

void LinuxServerWorkspaceView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    // Done on the first show only. Hiding the page and showing it again leaves the selection as
    // the store has it.
    context_.workspace.inspectorStore().restoreInspectorSelection(context_.module, context_.server.id);
    updateInspector();
}

// Passes a changed record to the current view instead of rebuilding it, so the view keeps its
// state. A view that does not implement LinuxServerRecordView is passed over.
void LinuxServerWorkspaceView::setServer(const ManagedServer& server)
{
    if (server == context_.server)
        return;
    context_.server = server;
    if (auto* view = dynamic_cast<LinuxServerRecordView*>(moduleView_.data()))
        view->setServer(server);
}

// Only asks for a move. For cpu, say, it calls navigate(cpu) and the current page stays until
// setModule(cpu) is called; without a navigate callback nothing happens.
void LinuxServerWorkspaceView::openModule(LinuxServerModule module)
{
    if (module == LinuxServerModule::terminal)
        openTerminal();
    else if (context_.navigate)
        context_.navigate(module);
}

void LinuxServerWorkspaceView::setModule(LinuxServerModule module)
{
    if (module == LinuxServerModule::terminal) {
        openTerminal();
        return;
    }
    if (module == context_.module)
        return;
    // Must be set before the calls below: showModule(), isInspectorShown() and
    // canToggleInspector() all read the module from context_.
    context_.module = module;
    showModule();
    context_.workspace.inspectorStore().restoreInspectorSelection(module, context_.server.id);
    // Called explicitly because the pane's visibility depends on the module too, and may change
    // even if the restore reports no change.
    updateInspector();
    // Sent on every module change, since search and refresh also depend on the module;
    // updateInspector() signals only a change in whether the inspector can be toggled.
    Q_EMIT commandsChanged();
}

void LinuxServerWorkspaceView::showModule()
{
    if (moduleView_) {
        // Hidden at once so that it takes no room beside its successor, but deleted later: the
        // switch may have been started by a handler of this very view, which still has to return.
        moduleView_->hide();
        moduleView_->deleteLater();
    }
    const LinuxServerModule module = context_.module;
    const LinuxModuleViewContext ctx = moduleContext();
    const LinuxWorkspaceModuleViews& views = context_.views;
    QWidget* view = nullptr;
    switch (module) {
    case LinuxServerModule::overview: {
        LinuxServerOverviewContext overview{context_.server, context_.directory, context_.workspace,
                                            context_.coordinator};
        overview.terminals = context_.terminals;
        overview.activity = context_.activity;
        if (context_.dockerAvailable) {
            // The id and the function are copied into the closure, so it does not reach back into
            // this page. With no source the overview's function stays empty, which it reads as not
            // yet known.
            const QUuid id = context_.server.id;
            auto available = context_.dockerAvailable;
            overview.dockerAvailable = [available, id] { return available(id); };
        }
        overview.ssh = context_.ssh;
        overview.openModule = [this](LinuxServerModule chosen) { openModule(chosen); };
        overview.openTerminal = context_.openTerminal;
        overview.makeSFTPBrowserService = context_.makeSFTPBrowserService;
        view = new LinuxServerOverviewView(std::move(overview), moduleHost_);
        break;
    }
    case LinuxServerModule::cpu:
    case LinuxServerModule::memory:
    case LinuxServerModule::storage:
    case LinuxServerModule::network:
        // One factory serves all four resource pages and is told by the module which one to build.
        if (views.resource)
            view = views.resource(ctx, module, [this](LinuxServerModule chosen) { openModule(chosen); },
                                  moduleHost_);
        break;
    case LinuxServerModule::docker:
        if (views.docker)
            view = views.docker(ctx, [this] { showDockerSSHConfiguration(); }, moduleHost_);
        break;
    case LinuxServerModule::processes:
        if (views.processes)
            view = views.processes(ctx, moduleHost_);
        break;
    case LinuxServerModule::services:
        if (views.services)
            view = views.services(ctx, moduleHost_);
        break;
    case LinuxServerModule::files:
        if (views.files)
            view = views.files(ctx, moduleHost_);
        break;
    case LinuxServerModule::system:
        if (views.system)
            view = views.system(ctx, moduleHost_);
        break;
    case LinuxServerModule::terminal:
        // Never the page's module: choosing it opens the terminal.
        break;
    }
    // Reached when the module's factory is empty, or when it returned null.
    if (!view) {
        // Not built yet: a state that names the page.
        view = new ContentUnavailableView(localized("%@ 尚未提供", {title(module)}), systemImage(module), QString(),
                                          moduleHost_);
        view->setObjectName(QStringLiteral("moduleUnavailable"));
    }
    moduleHost_->layout()->addWidget(view);
    moduleView_ = view;
    updateAssistant();
}

// The item is returned even without an assistant; updateAssistant() hides it through the action's
// visibility.
std::vector<RouteToolbarItem> LinuxServerWorkspaceView::toolbarItems() const
{
    return {{assistantAction_, QStringLiteral("sparkles")}};
}

void LinuxServerWorkspaceView::updateAssistant()
{
    assistantAction_->setVisible(static_cast<bool>(context_.askAssistant));
    assistantAction_->setText(assistantPrompt(context_.module));
}

// Answers from the store and the module, not from the widget, so it can already be true while the
// column is still hidden. updateInspector() brings the two into line.
bool LinuxServerWorkspaceView::isInspectorShown() const
{
    return inspectorPaneShown(context_.module,
                              context_.workspace.inspectorStore().inspectorSelection(context_.server.id),
                              context_.workspace.inspectorStore().presentedInspectorServerIDs(), context_.server.id);
}

void LinuxServerWorkspaceView::updateInspector()
{
    const auto selection = context_.workspace.inspectorStore().inspectorSelection(context_.server.id);
    const bool shown = isInspectorShown();
    // The view is rebuilt only for a different selection. Other store changes also arrive here,
    // and rebuilding on each would throw away what the pane currently shows.
    if (shown && selection && (!inspector_ || !(inspector_->selection() == *selection))) {
        if (inspector_) {
            inspector_->hide();
            inspector_->deleteLater();
        }
        inspector_ = new LinuxInspectorView(moduleContext(), context_.views, *selection, inspectorHost_);
        inspectorHost_->layout()->addWidget(inspector_);
    } else if (!shown && inspector_) {
        inspector_->hide();
        inspector_->deleteLater();
        // Cleared at once because deleteLater() leaves the object alive for a while, and the next
        // pass must not compare its selection with a view about to go.
        inspector_ = nullptr;
    }
    // isHidden() tells whether the column itself was hidden, even while the whole page is off
    // screen; isVisible() would be false then and the widths would be reset.
    const bool wasShown = !inspectorHost_->isHidden();
    inspectorHost_->setVisible(shown);
    if (shown && !wasShown) {
        // Widths are set only when the column opens, so a width the user dragged survives a change
        // of selection. The lower bound covers a splitter not yet laid out: if the ideal were 300
        // and the splitter 100 wide, total would be 900 and the sizes 600 and 300, which QSplitter
        // scales to the real width.
        const int total = std::max(splitter_->width(), inspectorIdealWidth * 3);
        splitter_->setSizes({total - inspectorIdealWidth, inspectorIdealWidth});
    }
    const bool canToggle = canToggleInspector();
    // Signals only a real change, as this method runs for every field change of the store.
    if (lastCanToggle_ != canToggle) {
        lastCanToggle_ = canToggle;
        Q_EMIT commandsChanged();
    }
}

// The box is hidden in three cases: no monitoring store, no error, or an error with empty text.
void LinuxServerWorkspaceView::updateStorageWarning()
{
    LinuxMonitoringStore* monitoring = context_.workspace.monitoring();
    const std::optional<QString> text = monitoring ? monitoring->storageError() : std::nullopt;
    storageWarning_->setText(text.value_or(QString()));
    auto* box = qobject_cast<QWidget*>(storageWarning_->property("box").value<QObject*>());
    box->setVisible(text.has_value() && !text->isEmpty());
}

bool LinuxServerWorkspaceView::isStorageWarningShown() const
{
    auto* box = qobject_cast<QWidget*>(storageWarning_->property("box").value<QObject*>());
    return !box->isHidden();
}

QString LinuxServerWorkspaceView::storageWarningText() const
{
    return isStorageWarningShown() ? storageWarning_->text() : QString();
}

// The module's refresh plan picks the target, so processes, services and files reload their own
// lists and the remaining pages share the host refresh.
void LinuxServerWorkspaceView::refresh()
{
    // Not kept: the coordinator drops a host refresh while one runs.
    const LinuxModuleRefresh plan = moduleRefresh(context_.module);
    switch (plan.kind) {
    case LinuxModuleRefresh::Kind::processes:
        context_.coordinator.refreshProcesses(context_.server);
        break;
    case LinuxModuleRefresh::Kind::services:
        context_.coordinator.refreshServices(context_.server);
        break;
    case LinuxModuleRefresh::Kind::files:
        context_.workspace.fileStore().refreshFiles(context_.server);
        break;
    case LinuxModuleRefresh::Kind::host:
        context_.coordinator.refreshHost(context_.server, plan.activity, true);
        break;
    }
}

void LinuxServerWorkspaceView::focusSearch()
{
    if (!moduleHasSearch(context_.module))
        return;
    // Counts requests on modules that have a search, even when the view shown, such as the
    // placeholder, cannot take the focus.
    ++searchRequests_;
    if (auto* searchable = dynamic_cast<LinuxSearchableModuleView*>(moduleView_.data()))
        searchable->focusSearch();
}

void LinuxServerWorkspaceView::openTerminal()
{
    if (context_.openTerminal)
        context_.openTerminal();
}

// Changes only the store; the pane follows through the fieldChanged connection made in the
// constructor.
void LinuxServerWorkspaceView::toggleInspector()
{
    context_.workspace.inspectorStore().toggleInspector(context_.module, context_.server.id);
}

bool LinuxServerWorkspaceView::canToggleInspector() const
{
    return context_.workspace.inspectorStore().canToggleInspector(context_.module, context_.server.id);
}

void LinuxServerWorkspaceView::showDockerSSHConfiguration()
{
    if (!context_.ssh) {
        openInformationBox(this, localized("SSH 配置"), localized("%@ 尚未提供", {localized("SSH 配置")}));
        return;
    }
    QPointer<ServerDirectoryStore> directory = &context_.directory;
    const QUuid id = context_.server.id;
    auto restart = context_.restartDockerPolling;
    // The sheet proves the login before it keeps the password; once it is
    // kept, polling starts again with the record as now saved (the
    // credential itself is not needed here).
    auto* sheet = new SSHLoginSheet(context_.server, context_.directory, true, SSHLoginSheet::loginTest(),
                                    *context_.ssh, this);
    // Looks the record up again by id, because the copy held here may predate what the sheet
    // saved. Nothing restarts if the directory is gone, the record was removed or no restart
    // callback was given.
    sheet->setConnectedHandler([directory, id, restart](const KeychainManager::SSHCredentialInfo&) {
        if (directory && restart)
            if (const auto saved = directory->server(id))
                restart(*saved);
    });
    // open() returns at once, so the sheet outlives this call and frees itself when closed.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

} // namespace tw
