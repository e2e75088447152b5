#include "docker/views/DockerDashboardView.h"

#include "docker/DockerExecTerminalOpening.h"
#include "docker/DockerStore.h"
#include "docker/views/DockerCPUHistoryCard.h"
#include "docker/views/DockerContainerInspector.h"
#include "docker/views/DockerContainerTable.h"
#include "docker/views/DockerDashboardHeader.h"
#include "docker/views/DockerLogsView.h"
#include "docker/views/DockerMetricCards.h"
#include "runtime/ServerRuntimeStore.h"
#include "terminal/TerminalWorkspaceStore.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/Painting.h"
#include "design/views/ServerStateViews.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace tw {

namespace {

// The loading panel's backdrop: a rounded, nearly opaque fill.
class LoadingPanel : public QWidget {
public:
    explicit LoadingPanel(QWidget* parent) : QWidget(parent)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(18, 18, 18, 18);
        layout->addWidget(new DesktopBackgroundLoadingView(localized("正在后台检测 Docker Engine"),
                                                           localized("容器、镜像与实时资源将自动出现。"),
                                                           QStringLiteral("shippingbox")));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = TW::surface().resolve(colorSchemeOf(this));
        fill.setAlphaF(0.92);
        painter.fillPath(roundedRectPath(QRectF(rect()).adjusted(8, 8, -8, -8), 14), fill);
    }
};

} // namespace

DockerDashboardView::DockerDashboardView(ManagedServer server, DockerPageContext context, QWidget* parent)
    : QWidget(parent), server_(std::move(server)), context_(std::move(context))
{
    setWindowTitle(QStringLiteral("Docker"));
    const DockerServerSnapshot current = snapshot();

    // Main column: the connection issue, or the scrolling page.
    auto* main = new QWidget;
    mainStack_ = new QStackedLayout(main);
    mainStack_->setStackingMode(QStackedLayout::StackOne);
    issueHolder_ = new QWidget;
    new QVBoxLayout(issueHolder_);
    issueHolder_->layout()->setContentsMargins(0, 0, 0, 0);

    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(14);
    header_ = new DockerDashboardHeader(server_.name, current);
    column->addWidget(header_);
    warning_ = new StyledLabel(QString(), TextStyle::callout, TW::warning());
    warning_->setObjectName(QStringLiteral("dockerWarning"));
    warning_->setWordWrap(true);
    warning_->setContentsMargins(12, 0, 12, 0);
    column->addWidget(warning_);
    table_ = new DockerContainerTable;
    column->addWidget(table_);
    disclosure_ = new QToolButton;
    disclosure_->setText(localized("资源统计与 CPU 历史"));
    disclosure_->setFont(TWFont::style(TextStyle::callout));
    disclosure_->setCheckable(true);
    disclosure_->setChecked(false);
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setArrowType(Qt::RightArrow);
    disclosure_->setAutoRaise(true);
    column->addWidget(disclosure_);
    resources_ = new QWidget;
    auto* resourcesColumn = new QVBoxLayout(resources_);
    resourcesColumn->setContentsMargins(0, 0, 0, 0);
    resourcesColumn->setSpacing(14);
    cards_ = new DockerMetricCards(current);
    history_ = new DockerCPUHistoryCard(current);
    resourcesColumn->addWidget(cards_);
    resourcesColumn->addWidget(history_);
    resources_->setVisible(false);
    connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
        disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        resources_->setVisible(open);
    });
    column->addWidget(resources_);
    column->addStretch(1);
    page->setMaximumWidth(1420);
    auto* pageHolder = new QWidget;
    auto* pageRow = new QHBoxLayout(pageHolder);
    pageRow->setContentsMargins(0, 0, 0, 0);
    pageRow->addWidget(page, 1);
    pageRow->addStretch(0);
    scroll_->setWidget(pageHolder);
    loadingPanel_ = new LoadingPanel(scroll_);
    loadingPanel_->hide();
    scroll_->viewport()->installEventFilter(this);
    table_->setFixedHeight(tableHeight());

    mainStack_->addWidget(scroll_);
    mainStack_->addWidget(issueHolder_);

    // Inspector column.
    inspectorColumn_ = new QWidget;
    inspectorColumn_->setFixedWidth(340);
    auto* inspectorLayout = new QVBoxLayout(inspectorColumn_);
    inspectorLayout->setContentsMargins(0, 0, 0, 0);
    inspectorLayout->setSpacing(0);
    auto* inspectorHeader = new QHBoxLayout;
    inspectorHeader->setContentsMargins(14, 14, 14, 14);
    inspectorHeader->addWidget(new StyledLabel(localized("容器详情"), TextStyle::headline));
    inspectorHeader->addStretch(1);
    auto* close = new QToolButton;
    close->setAutoRaise(true);
    close->setIcon(QIcon(SymbolImage::pixmap(QStringLiteral("xmark"), 14, TW::systemSecondary().resolve(ColorScheme::light),
                                             devicePixelRatioF())));
    close->setAccessibleName(localized("关闭容器详情"));
    close->setToolTip(localized("关闭容器详情"));
    connect(close, &QToolButton::clicked, this, [this] { setSelectedContainerID(std::nullopt); });
    inspectorHeader->addWidget(close);
    inspectorLayout->addLayout(inspectorHeader);
    inspectorLayout->addWidget(new SheetDivider);
    inspectorHolder_ = new QWidget;
    new QVBoxLayout(inspectorHolder_);
    inspectorHolder_->layout()->setContentsMargins(0, 0, 0, 0);
    inspectorLayout->addWidget(inspectorHolder_, 1);
    inspectorColumn_->hide();

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(main, 1);
    row->addWidget(inspectorColumn_);

    // Requests from the table.
    connect(table_, &DockerContainerTable::searchTextEdited, this, &DockerDashboardView::setSearchText);
    connect(table_, &DockerContainerTable::filterChosen, this, &DockerDashboardView::setFilter);
    connect(table_, &DockerContainerTable::selectionChosen, this, &DockerDashboardView::setSelectedContainerID);
    connect(table_, &DockerContainerTable::actionRequested, this, &DockerDashboardView::requestAction);
    connect(table_, &DockerContainerTable::logsRequested, this, &DockerDashboardView::showLogs);
    connect(table_, &DockerContainerTable::terminalRequested, this, &DockerDashboardView::openTerminal);

    // The store: this server's snapshot, and the containers with an action under way.
    connect(&context_.store, &DockerStore::snapshotChanged, this, [this](const QUuid& serverID) {
        if (serverID == server_.id)
            refreshFromStore();
    });
    connect(&context_.store, &DockerStore::performingChanged, this, &DockerDashboardView::refreshFromStore);
    refreshFromStore();
}

DockerDashboardView::~DockerDashboardView()
{
    if (polling_)
        context_.store.stopPolling(server_.id);
}

void DockerDashboardView::setServer(const ManagedServer& server)
{
    server_ = server;
    header_->setServerName(server_.name);
    refreshFromStore();
}

DockerServerSnapshot DockerDashboardView::snapshot() const
{
    return context_.store.snapshot(server_.id);
}

void DockerDashboardView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!polling_) {
        polling_ = true;
        context_.store.startPolling(server_);
    }
}

void DockerDashboardView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A hide of the whole window (minimised) keeps polling at the inactive
    // pace; leaving the page stops it.
    if (polling_ && !event->spontaneous()) {
        polling_ = false;
        context_.store.stopPolling(server_.id);
    }
}

void DockerDashboardView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeLoadingPanel();
}

bool DockerDashboardView::eventFilter(QObject* watched, QEvent* event)
{
    // The table follows the height of the visible area.
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
        table_->setFixedHeight(tableHeight());
        placeLoadingPanel();
    }
    return QWidget::eventFilter(watched, event);
}

int DockerDashboardView::tableHeight() const
{
    return dockerTableHeight(scroll_->viewport()->height());
}

void DockerDashboardView::placeLoadingPanel()
{
    loadingPanel_->setGeometry(scroll_->rect());
    loadingPanel_->raise();
}

void DockerDashboardView::refreshFromStore()
{
    const DockerServerSnapshot current = snapshot();
    const bool issue = current.error && !current.engineInfo && current.containers.isEmpty();
    if (issue) {
        if (!shownIssue_ || !(*shownIssue_ == *current.error)) {
            shownIssue_ = *current.error;
            QLayoutItem* old = issueHolder_->layout()->takeAt(0);
            if (old) {
                delete old->widget();
                delete old;
            }
            auto* view = new DockerConnectionIssueView(*current.error, context_.configureSSH, [this] { retry(); });
            view->setObjectName(QStringLiteral("dockerConnectionIssue"));
            issueHolder_->layout()->addWidget(view);
            view->show();
        }
        mainStack_->setCurrentWidget(issueHolder_);
    } else {
        shownIssue_.reset();
        mainStack_->setCurrentWidget(scroll_);
    }
    header_->setSnapshot(current);
    warning_->setVisible(current.error.has_value());
    if (current.error)
        warning_->setText(QStringLiteral("⚠ ") + current.error->displayMessage());
    cards_->setSnapshot(current);
    history_->setSnapshot(current);
    loadingPanel_->setVisible(current.isLoading && !current.engineInfo && !issue);
    if (loadingPanel_->isVisible())
        placeLoadingPanel();
    refreshTable();
    refreshInspector();
}

void DockerDashboardView::refreshTable()
{
    const DockerServerSnapshot current = snapshot();
    table_->setContents(visibleDockerContainers(current.containers, filter_, searchText_), current.stats,
                        context_.store.performingContainerIDs());
    table_->setSelection(selectedContainerID_);
}

void DockerDashboardView::refreshInspector()
{
    const DockerServerSnapshot current = snapshot();
    const std::optional<DockerContainer> selected = dockerContainerWithID(current.containers, selectedContainerID_);
    if (inspector_) {
        inspector_->deleteLater();
        inspectorHolder_->layout()->removeWidget(inspector_);
        inspector_ = nullptr;
    }
    inspectorColumn_->setVisible(selected.has_value());
    if (!selected)
        return;
    std::optional<DockerContainerStats> stats;
    if (const auto found = current.stats.constFind(selected->id); found != current.stats.constEnd())
        stats = *found;
    inspector_ = new DockerContainerInspector(*selected, stats,
                                              context_.store.performingContainerIDs().contains(selected->id));
    const DockerContainer container = *selected;
    connect(inspector_, &DockerContainerInspector::actionRequested, this, &DockerDashboardView::requestAction);
    connect(inspector_, &DockerContainerInspector::logsRequested, this, [this, container] { showLogs(container); });
    connect(inspector_, &DockerContainerInspector::terminalRequested, this,
            [this, container] { openTerminal(container); });
    inspectorHolder_->layout()->addWidget(inspector_);
    inspector_->show();
}

void DockerDashboardView::setSearchText(const QString& text)
{
    if (searchText_ == text)
        return;
    searchText_ = text;
    table_->setSearchText(text);
    refreshTable();
}

void DockerDashboardView::setFilter(DockerContainerFilter filter)
{
    if (filter_ == filter)
        return;
    filter_ = filter;
    table_->setFilter(filter);
    refreshTable();
}

void DockerDashboardView::setSelectedContainerID(std::optional<QString> id)
{
    if (selectedContainerID_ == id)
        return;
    selectedContainerID_ = std::move(id);
    table_->setSelection(selectedContainerID_);
    refreshInspector();
}

QList<DockerContainer> DockerDashboardView::visibleContainers() const
{
    return visibleDockerContainers(snapshot().containers, filter_, searchText_);
}

std::optional<DockerContainer> DockerDashboardView::selectedContainer() const
{
    return dockerContainerWithID(snapshot().containers, selectedContainerID_);
}

bool DockerDashboardView::showsConnectionIssue() const
{
    return mainStack_->currentWidget() == issueHolder_;
}

bool DockerDashboardView::showsLoadingPanel() const
{
    return !loadingPanel_->isHidden();
}

bool DockerDashboardView::showsWarning() const
{
    return !warning_->isHidden();
}

QWidget* DockerDashboardView::confirmationDialog() const
{
    return confirmation_;
}

QWidget* DockerDashboardView::errorDialog() const
{
    return errorBox_;
}

void DockerDashboardView::requestAction(DockerContainerAction action, const DockerContainer& container)
{
    if (dockerActionNeedsConfirmation(action)) {
        pendingAction_ = PendingAction{QUuid::createUuid(), action, container};
        presentConfirmation();
        return;
    }
    perform(action, container);
}

void DockerDashboardView::presentConfirmation()
{
    if (confirmation_) {
        confirmation_->disconnect(this);
        confirmation_->deleteLater();
        confirmation_ = nullptr;
    }
    if (!pendingAction_)
        return;
    const QUuid id = pendingAction_->id;
    confirmation_ = new QMessageBox(QMessageBox::Warning, dockerConfirmationTitle(pendingAction_->action),
                                    dockerConfirmationMessage(pendingAction_->container), QMessageBox::NoButton, this);
    confirmation_->setWindowModality(Qt::WindowModal);
    QPushButton* confirm = confirmation_->addButton(title(pendingAction_->action), QMessageBox::DestructiveRole);
    confirmation_->addButton(localized("取消"), QMessageBox::RejectRole);
    confirmation_->setObjectName(QStringLiteral("dockerConfirmation"));
    connect(confirmation_, &QMessageBox::finished, this, [this, id, confirm] {
        const bool confirmed = confirmation_ && confirmation_->clickedButton() == confirm;
        answerConfirmation(id, confirmed);
    });
    confirmation_->open();
}

void DockerDashboardView::answerConfirmation(const QUuid& id, bool confirmed)
{
    if (!pendingAction_ || pendingAction_->id != id)
        return;
    const PendingAction pending = *pendingAction_;
    pendingAction_.reset();
    if (confirmation_) {
        confirmation_->disconnect(this);
        confirmation_->hide();
        confirmation_->deleteLater();
        confirmation_ = nullptr;
    }
    if (confirmed)
        perform(pending.action, pending.container);
}

void DockerDashboardView::perform(DockerContainerAction action, const DockerContainer& container)
{
    std::unique_ptr<ScopedWork>& work = actionWork_[container.id];
    if (!work)
        work = std::make_unique<ScopedWork>(this);
    // The store ignores a second action on a container with one under way;
    // this run then ends at once and must not cancel the running one.
    if (work->isRunning())
        return;
    DockerStore* store = &context_.store;
    const ManagedServer server = server_;
    work->start(
        // The action is not tied to this page: leaving it lets the command
        // finish and the store record it.
        uncancellable([store, action, container, server]() -> QCoro::Task<void> {
            QCoro::Task<void> running = store->perform(action, container, server);
            co_await std::move(running);
        }),
        [] {},
        [this](const std::exception& error) {
            operationError_ = DockerError::classify(error).displayMessage();
            presentError();
        });
}

void DockerDashboardView::presentError()
{
    if (errorBox_) {
        errorBox_->disconnect(this);
        errorBox_->deleteLater();
        errorBox_ = nullptr;
    }
    if (!operationError_)
        return;
    errorBox_ = new QMessageBox(QMessageBox::Warning, localized("Docker 操作失败"),
                                operationError_.value_or(localized("未知错误")), QMessageBox::NoButton, this);
    errorBox_->setObjectName(QStringLiteral("dockerOperationError"));
    errorBox_->addButton(localized("好"), QMessageBox::RejectRole);
    errorBox_->setWindowModality(Qt::WindowModal);
    connect(errorBox_, &QMessageBox::finished, this, &DockerDashboardView::dismissOperationError);
    errorBox_->open();
}

void DockerDashboardView::dismissOperationError()
{
    operationError_.reset();
    if (errorBox_) {
        errorBox_->disconnect(this);
        errorBox_->hide();
        errorBox_->deleteLater();
        errorBox_ = nullptr;
    }
}

void DockerDashboardView::showLogs(const DockerContainer& container)
{
    if (logs_) {
        logs_->disconnect(this);
        logs_->close();
        logs_->deleteLater();
    }
    logs_ = new DockerLogsView(server_, container, context_.store, this);
    logs_->setAttribute(Qt::WA_DeleteOnClose);
    connect(logs_, &QObject::destroyed, this, [this](QObject* gone) {
        if (logs_ == gone)
            logs_ = nullptr;
    });
    logs_->setWindowModality(Qt::WindowModal);
    logs_->open();
}

void DockerDashboardView::openTerminal(const DockerContainer& container)
{
    TerminalWorkspaceStore& terminals = context_.terminals;
    if (!terminals.connectionsAllowed())
        return;
    const std::optional<TerminalConnectionLease> lease = terminals.takeLease();
    auto credential = context_.terminalCredential;
    TerminalWorkspaceStore* workspace = &terminals;
    DockerStore* store = &context_.store;
    const ManagedServer server = server_;
    terminalWork_.start(
        [credential, workspace, store, server, container, lease](std::stop_token stop) {
            return openDockerExecTerminal(store, workspace, credential, server, container.id, container.name, lease,
                                          std::move(stop));
        },
        [this, workspace, lease, id = server.id, containerID = container.id] {
            // The tab is in the terminal workspace: the user is taken there.
            if (context_.showTerminals && workspace->isLeaseCurrent(lease) && workspace->firstSession(id, containerID))
                context_.showTerminals();
        },
        [this](const std::exception& error) {
            operationError_ = dockerExecFailureNotice(error);
            presentError();
        });
}

void DockerDashboardView::retry()
{
    if (context_.runtime)
        context_.runtime->noteUserAction(server_.id);
    DockerStore* store = &context_.store;
    const ManagedServer server = server_;
    retryWork_.start(
        [store, server](std::stop_token stop) -> QCoro::Task<void> {
            QCoro::Task<> refreshing = store->refresh(server, stop, localized("读取 Docker 容器"));
            co_await std::move(refreshing);
        },
        [] {});
}

} // namespace tw
