/*
 * Builds the services page and keeps it in step with the stores. Store changes are gathered by a
 * coalescer into applyStore, which refreshes the header, then the rows, the selection and finally
 * the state block over the table. Search, filter and sorting skip the header and go straight to
 * the rows. The selected unit is remembered by name, not by row, and is shared with the inspector
 * store in both directions, with a flag separating the user's selection changes from the page's
 * own. Actions and refreshes run in tasks whose results come back through the stores or an alert.
 */
#include "linux/views/LinuxServicesView.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/ServerStateViews.h"
#include "design/views/SheetControls.h"
#include "design/views/SingleAlert.h"
#include "design/views/TWModuleHeader.h"
#include "design/views/TWSearchField.h"
#include "design/views/TWTextControls.h"
#include "design/views/TWTintedSymbol.h"
#include "foundation/AppLanguage.h"
#include "inventory/LinuxServerModule.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxServiceLogsView.h"
#include "linux/views/LinuxServiceTable.h"
#include "linux/views/LinuxServiceWidgets.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace tw {

namespace {

// The card-coloured veil behind a state block drawn over the table.
class StateVeil : public TWWidget {
public:
    using TWWidget::TWWidget;

protected:
    // The fill is slightly translucent, so the table still shows faintly behind the message.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QColor fill = resolve(TW::card());
        fill.setAlphaF(0.94);
        painter.fillRect(rect(), fill);
    }
};

// The rows list: Return opens the current row like a double-click.
class ServiceRowsView : public QListView {
public:
    using QListView::QListView;
    std::function<void()> onReturn;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // Return and the keypad's Enter are different keys in Qt. Without a handler both fall
        // through to the list's own behaviour.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && onReturn) {
            onReturn();
            return;
        }
        QListView::keyPressEvent(event);
    }
};

// The button comes without an icon. updateIcons supplies it, since the picture depends on the
// current palette.
QToolButton* symbolButton(const QString& tooltip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setToolTip(tooltip);
    button->setIconSize(QSize(15, 15));
    button->setAutoRaise(false);
    return button;
}

// The order here is the order on screen. The values travel as plain integers, and the title
// function and the selection handler cast them back to the enum.
QVariantList filterOptions()
{
    QVariantList options;
    for (LinuxServiceFilter filter : {LinuxServiceFilter::all, LinuxServiceFilter::running, LinuxServiceFilter::stopped,
                                      LinuxServiceFilter::failed, LinuxServiceFilter::enabled})
        options << int(filter);
    return options;
}

} // namespace

// The header and the list must be built before updateIcons and applyStore, which use their widgets
// without checking for null. The workspace and the coordinator are kept as references and must
// outlive the page.
LinuxServicesView::LinuxServicesView(ManagedServer server, LinuxServerWorkspaceStore& workspace,
                                     LinuxMonitoringCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), server_(std::move(server)), workspace_(workspace), coordinator_(coordinator),
      updates_(std::make_unique<TurnCoalescer>(this, [this] { applyStore(); }))
{
    setObjectName(QStringLiteral("servicesPage"));
    setWindowTitle(localized("服务"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(14);

    auto* headerCard = new DesktopCard(16, 22, this);
    buildHeader(headerCard);
    column->addWidget(headerCard);
    auto* listCard = new DesktopCard(12, 22, this);
    buildList(listCard);
    column->addWidget(listCard, 1);
    for (DesktopCard* card : {headerCard, listCard}) {
        card->setShadowsPaintedBelow(true);
        cards_ << card;
    }

    // Reachability affects only the state block, so it skips the full update.
    connect(&coordinator_.directory().runtime(), &ServerRuntimeStore::reachabilityChanged, this,
            &LinuxServicesView::applyContentState);
    connect(&workspace_.serviceStore(), &LinuxServiceWorkspaceStore::fieldChanged, this,
            [this](LinuxServiceWorkspaceStore::Field field) {
                using Field = LinuxServiceWorkspaceStore::Field;
                // Only the fields this page displays request an update. Several of them may change
                // in one refresh, and the coalescer turns those requests into fewer passes.
                switch (field) {
                case Field::services:
                case Field::serviceErrors:
                case Field::serviceUpdatedAt:
                case Field::systemdStatus:
                case Field::refreshingServices:
                    scheduleUpdate();
                    break;
                default:
                    break;
                }
            });
    connect(&workspace_.inspectorStore(), &LinuxInspectorSelectionStore::fieldChanged, this,
            [this](LinuxInspectorSelectionStore::Field field) {
                using Field = LinuxInspectorSelectionStore::Field;
                // The inspector's selection can be changed elsewhere, and its history may affect
                // whether the inspector button is enabled, so both lead to a new pass.
                if (field == Field::inspectorSelections || field == Field::inspectorSelectionHistory)
                    scheduleUpdate();
            });
    updateIcons();
    applyStore();
}

// The journal sheet is closed along with the page. Deletion is deferred, so events still being
// delivered to the sheet do not meet a destroyed object.
LinuxServicesView::~LinuxServicesView()
{
    if (logsSheet_)
        logsSheet_->deleteLater();
}

// Creates the header's parts with placeholder content. applyStore fills in the badge, the figures
// and the sample time, and TWModuleHeader receives the finished blocks and arranges them.
void LinuxServicesView::buildHeader(QWidget* card)
{
    titleBlock_ = new QWidget(card);
    auto* titles = new QVBoxLayout(titleBlock_);
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(5);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(9);
    titleRow->addWidget(
        new StyledLabel(localized("systemd 服务"), TWFont::style(TextStyle::title2, QFont::Bold), TW::ink(), titleBlock_));
    badge_ = new ServiceCapsule(QString(), TW::systemSecondary(),
                                {.mark = ServiceCapsuleMark::dot, .tintedFill = 0.10}, titleBlock_);
    titleRow->addWidget(badge_, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    titles->addLayout(titleRow);
    subtitle_ = new StyledLabel(subtitleText(), TextStyle::callout, TW::systemSecondary(), titleBlock_);
    // The subtitle's natural width is ignored, so a long server name does not widen the page. It
    // wraps instead, down to the minimum of 260.
    subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    subtitle_->setMinimumWidth(260);
    // Wrapped rather than cut off mid-word when the header is narrow.
    subtitle_->setWordWrap(true);
    titles->addWidget(subtitle_);

    metricsRow_ = new QWidget(card);
    auto* metrics = new QHBoxLayout(metricsRow_);
    metrics->setContentsMargins(0, 0, 0, 0);
    metrics->setSpacing(16);
    // The order must match that of serviceHeaderMetrics, because applyStore pairs titles and
    // values by position only.
    for (const QString& title : {localized("总计"), localized("运行中"), localized("失败"), localized("已启用")}) {
        auto* metric = new QWidget(metricsRow_);
        metric->setMinimumWidth(68);
        auto* stack = new QVBoxLayout(metric);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(2);
        // The figure counts to each new value.
        auto* value = new TWValueText(QStringLiteral("—"), TWFont::size(TextStyle::title3), QFont::DemiBold, {},
                                      metric);
        stack->addWidget(value, 0, Qt::AlignLeft);
        stack->addWidget(new StyledLabel(title, TextStyle::caption, TW::systemSecondary(), metric));
        metrics->addWidget(metric);
        metricValues_ << value;
    }

    sampleBlock_ = new QWidget(card);
    auto* sample = new QVBoxLayout(sampleBlock_);
    sample->setContentsMargins(0, 0, 0, 0);
    sample->setSpacing(3);
    lastSampleTitle_ = new StyledLabel(localized("上次成功采样"), TextStyle::caption2, TW::systemSecondary(), sampleBlock_);
    lastSample_ = new StyledLabel(QString(), TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                  TW::systemSecondary(), sampleBlock_);
    lastSampleTitle_->setAlignment(Qt::AlignRight);
    lastSample_->setAlignment(Qt::AlignRight);
    sample->addWidget(lastSampleTitle_);
    sample->addWidget(lastSample_);

    buttons_ = new QWidget(card);
    auto* buttons = new QHBoxLayout(buttons_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(6);
    refreshButton_ = symbolButton(localized("刷新服务"), buttons_);
    journalButton_ = symbolButton(localized("查看所选服务日志"), buttons_);
    inspectorButton_ = symbolButton(localized("显示或隐藏检查器 (Ctrl+Alt+I)"), buttons_);
    buttons->addWidget(refreshButton_);
    buttons->addWidget(journalButton_);
    buttons->addWidget(inspectorButton_);
    connect(refreshButton_, &QToolButton::clicked, this, &LinuxServicesView::refresh);
    connect(journalButton_, &QToolButton::clicked, this, &LinuxServicesView::showJournalOfSelection);
    connect(inspectorButton_, &QToolButton::clicked, this, &LinuxServicesView::toggleInspector);

    pageHeader_ = new TWModuleHeader(titleBlock_, metricsRow_, {sampleBlock_, buttons_}, {}, card);
    static_cast<TWContainer*>(card)->setContent(pageHeader_);
}

// Does nothing when the arrangement is already right, which matters because it is called on each
// resize. Otherwise the layout is activated at once, so the new arrangement does not wait for a
// later event.
void LinuxServicesView::arrangeHeader(bool wide)
{
    if (pageHeader_->isWide() == wide)
        return;
    pageHeader_->setWide(wide);
    if (layout())
        layout()->activate();
}

void LinuxServicesView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The fixed allowances for margins and gaps add up to 88 + 32 + 44 + 40 = 204. If the parts
    // need 900, the wide arrangement starts at a page width of 1104. A change to the page margins
    // or the header spacing has to be followed here.
    const int needed = pageHeader_->partsWidth(/*titleMinimum=*/true) + 4 * 22 + 2 * 16 + 2 * 22 + 40;
    arrangeHeader(width() >= needed);
}

void LinuxServicesView::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter painter(this);
    // The page draws the shadows because they extend beyond the cards, where a card cannot paint.
    // Card geometry is already in page coordinates. The guarded pointers skip a card that has been
    // destroyed.
    for (const QPointer<TWContainer>& card : cards_)
        if (card)
            card->paintShadows(painter, QRectF(card->geometry()));
}

// Creates the scope note, the stale banner, the toolbar and the table. The model, the header and
// the state holder created here are used by applyRows and applyContentState, so neither may run
// earlier.
void LinuxServicesView::buildList(QWidget* card)
{
    auto* content = new QWidget(card);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* scope = new StyledLabel(localized("查询范围：systemd 系统级 service 单元（--all），不是用户级单元。筛选与搜索只作用于本次已采集列表；空结果不代表系统没有服务。"),
                                  TextStyle::caption, TW::systemSecondary(), content);
    scope->setWordWrap(true);
    column->addWidget(scope);

    banner_ = new StyledLabel(QString(), TextStyle::callout, TW::warning(), content);
    banner_->setWordWrap(true);
    banner_->setObjectName(QStringLiteral("staleBanner"));
    column->addWidget(banner_);

    auto* toolbar = new QHBoxLayout;
    toolbar->setSpacing(10);
    // Whole on one line: the filters beside it may not squeeze it apart.
    auto* listTitle = new StyledLabel(localized("全部服务"), TextStyle::headline, TW::ink(), content);
    listTitle->setWordWrap(false);
    listTitle->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    toolbar->addWidget(listTitle);
    count_ = new ServiceCapsule(QStringLiteral("—"), TW::systemSecondary(),
                                {.font = TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                 .horizontalPadding = 7,
                                 .verticalPadding = 3,
                                 .neutralText = true},
                                content);
    toolbar->addWidget(count_);
    toolbar->addStretch(1);

    auto* box = new TWSearchField(localized("搜索服务名称或描述"), QSize(230, 30), {}, content);
    search_ = box->lineEdit();
    connect(box, &TWSearchField::textChanged, this, [this](const QString& text) {
        // The rows depend on searchText_, not on the field itself, so an unchanged text costs no
        // new filtering. The content state comes after the rows because it reads their count from
        // the model.
        if (text == searchText_)
            return;
        searchText_ = text;
        applyRows();
        applyContentState();
    });
    toolbar->addWidget(box);

    filterControl_ = new TWSegmented(
        filterOptions(), [](const QVariant& option) { return linuxServiceFilterTitle(LinuxServiceFilter(option.toInt())); },
        {.compact = true}, content);
    filterControl_->setAccessibleName(localized("筛选服务"));
    filterControl_->setFixedWidth(390);
    // The control shows the current filter before the signal is connected, so this first setting
    // does not reach setFilter.
    filterControl_->setSelection(int(filter_));
    connect(filterControl_, &TWSegmented::selectionChosen, this,
            [this](const QVariant& option) { setFilter(LinuxServiceFilter(option.toInt())); });
    toolbar->addWidget(filterControl_);
    column->addLayout(toolbar);

    tableArea_ = new QWidget(content);
    // The table and the state block share the grid's single cell, so the block covers the header
    // and the rows at the same size.
    auto* overlay = new QGridLayout(tableArea_);
    overlay->setContentsMargins(0, 0, 0, 0);
    auto* tableColumn = new QWidget(tableArea_);
    auto* tableLayout = new QVBoxLayout(tableColumn);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    tableLayout->setSpacing(0);
    header_ = new LinuxServiceTableHeader(tableColumn);
    header_->setSortOrder(sortOrder_);
    tableLayout->addWidget(header_);
    auto* rows = new ServiceRowsView(tableColumn);
    table_ = rows;
    table_->setObjectName(QStringLiteral("servicesTable"));
    model_ = new LinuxServiceListModel(table_);
    table_->setModel(model_);
    table_->setItemDelegate(new LinuxServiceRowDelegate(*model_, table_));
    // Lets the view measure one row and reuse the result. This holds only while the delegate
    // returns the same height for each row.
    table_->setUniformItemSizes(true);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->viewport()->setAutoFillBackground(false);
    tableLayout->addWidget(table_, 1);
    overlay->addWidget(tableColumn, 0, 0);
    stateHolder_ = new StateVeil(tableArea_);
    stateHolder_->setObjectName(QStringLiteral("servicesContentState"));
    auto* stateLayout = new QVBoxLayout(stateHolder_);
    stateLayout->setContentsMargins(12, 12, 12, 12);
    overlay->addWidget(stateHolder_, 0, 0);
    stateHolder_->hide();
    column->addWidget(tableArea_, 1);

    connect(header_, &LinuxServiceTableHeader::sortClicked, this, [this](LinuxServiceSortColumn sortColumn) {
        setSortOrder(serviceSortOrderAfterClick(sortOrder_, sortColumn));
    });
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Changes made by applyRows or applySelectionToTable arrive here too. Passing them on
        // would treat a row that was merely filtered out as deselected by the user.
        if (syncingSelection_)
            return;
        const QModelIndexList selected = table_->selectionModel()->selectedRows();
        if (selected.isEmpty())
            setTableSelection(std::nullopt);
        else
            setTableSelection(model_->rowAt(selected.first().row()).name);
    });
    connect(table_, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
        openRows({model_->rowAt(index.row()).name});
    });
    rows->onReturn = [this] {
        const QModelIndex current = table_->currentIndex();
        // With no current row an empty list is passed, which clears the selection and still opens
        // the inspector.
        openRows(current.isValid() ? QStringList{model_->rowAt(current.row()).name} : QStringList{});
    };
    connect(table_, &QListView::customContextMenuRequested, this, &LinuxServicesView::showContextMenu);

    static_cast<TWContainer*>(card)->setContent(content);
}

void LinuxServicesView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The icons are finished pixmaps in a resolved colour, so a switch between light and dark
    // needs them drawn again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        updateIcons();
}

void LinuxServicesView::updateIcons()
{
    refreshButton_->setIcon(serviceSymbolIcon(QStringLiteral("arrow.clockwise"), this, TW::inkSecondary(), 15));
    journalButton_->setIcon(serviceSymbolIcon(QStringLiteral("doc.text.magnifyingglass"), this, TW::inkSecondary(), 15));
    inspectorButton_->setIcon(serviceSymbolIcon(QStringLiteral("sidebar.trailing"), this, TW::inkSecondary(), 15));
}

QString LinuxServicesView::subtitleText() const
{
    return server_.name + localized(" · 每 15 秒刷新 · 操作使用当前 SSH 用户权限");
}

std::optional<bool> LinuxServicesView::lastReachable() const
{
    return coordinator_.directory().runtime().status(server_.id).reachability.lastReachable;
}

// Takes over an edited server record. The subtitle and the state block follow at once, while the
// rows and figures are not read again here.
void LinuxServicesView::setServer(const ManagedServer& server)
{
    server_ = server;
    subtitle_->setText(subtitleText());
    applyContentState();
}

void LinuxServicesView::focusSearch()
{
    search_->setFocus(Qt::ShortcutFocusReason);
    search_->selectAll();
}

// A server without an entry in the store gives an empty list, so callers need no separate check
// for a server that has not been sampled.
QList<LinuxServiceUnit> LinuxServicesView::services() const
{
    return workspace_.serviceStore().services().value(server_.id);
}

QList<LinuxServiceUnit> LinuxServicesView::visibleServices() const
{
    return linuxVisibleServices(services(), filter_, searchText_, sortOrder_);
}

// Searches the full list, not the visible rows, so a selected unit hidden by the filter or the
// search still counts and its journal stays available. A name that is no longer listed gives no
// unit.
std::optional<LinuxServiceUnit> LinuxServicesView::selectedService() const
{
    if (!tableSelection_)
        return std::nullopt;
    for (const LinuxServiceUnit& unit : workspace_.serviceStore().services().value(server_.id))
        if (unit.name == *tableSelection_)
            return unit;
    return std::nullopt;
}

ServiceListSummary LinuxServicesView::summary() const
{
    return linuxServiceSummary(workspace_, server_.id);
}

// Computes the state afresh from the store. applyContentState uses the rows already shown instead,
// so the two can differ while an update is pending.
ServiceContentState LinuxServicesView::contentState() const
{
    const QList<LinuxServiceUnit> all = services();
    return serviceContentState(all, visibleServices().size(), summary(),
                               workspace_.serviceStore().systemdStatus(server_.id),
                               workspace_.serviceStore().serviceError(server_.id), lastReachable());
}

QStringList LinuxServicesView::headerValues() const
{
    QStringList values;
    for (const TWValueText* figure : metricValues_)
        values << figure->value();
    return values;
}

void LinuxServicesView::setSearchText(const QString& text)
{
    search_->setText(text);
}

// Serves both the control and outside callers. Returning early for the same value also ends the
// round trip if setting the control reports its selection back.
void LinuxServicesView::setFilter(LinuxServiceFilter filter)
{
    if (filter == filter_)
        return;
    filter_ = filter;
    filterControl_->setSelection(int(filter));
    applyRows();
    applyContentState();
}

void LinuxServicesView::setSortOrder(QList<LinuxServiceSortKey> order)
{
    if (order == sortOrder_)
        return;
    sortOrder_ = std::move(order);
    // The header only displays the order, so it is told here before the rows are sorted again.
    header_->setSortOrder(sortOrder_);
    applyRows();
}

// The single entry for selections made by the user or by the page's commands. The name is stored
// first because the steps after it read tableSelection_. An equal name returns early, so callers
// that need the inspector updated regardless must do that themselves, as showDetails does.
void LinuxServicesView::setTableSelection(std::optional<QString> name)
{
    if (name == tableSelection_)
        return;
    tableSelection_ = std::move(name);
    onTableSelectionChanged();
    applySelectionToTable();
    journalButton_->setEnabled(selectedService().has_value());
}

// Passes a selection on to the inspector. Deselecting leaves the inspector on its last unit, and a
// name missing from the current list is not passed on.
void LinuxServicesView::onTableSelectionChanged()
{
    if (!tableSelection_)
        return;
    const QString name = *tableSelection_;
    const QList<LinuxServiceUnit> all = services();
    const bool listed = std::any_of(all.begin(), all.end(), [&](const LinuxServiceUnit& unit) { return unit.name == name; });
    if (listed)
        workspace_.inspectorStore().setInspectorSelection(LinuxInspectorSelection::service(server_.id, name),
                                                          server_.id);
}

// Reconciles the selection with a new list. A selected unit that has disappeared is dropped here
// and in the inspector store. With nothing selected, the page takes over the inspector's unit if
// it belongs to this server and is listed.
void LinuxServicesView::onServicesChanged()
{
    const QList<LinuxServiceUnit> all = services();
    const auto listed = [&](const QString& name) {
        return std::any_of(all.begin(), all.end(), [&](const LinuxServiceUnit& unit) { return unit.name == name; });
    };
    if (tableSelection_ && !listed(*tableSelection_)) {
        tableSelection_.reset();
        workspace_.inspectorStore().clearServiceSelection(server_.id);
        applySelectionToTable();
        return;
    }
    if (!tableSelection_) {
        const std::optional<LinuxInspectorSelection> current =
            workspace_.inspectorStore().inspectorSelection(server_.id);
        if (current && current->kind() == LinuxInspectorSelection::Kind::service && current->serverID() == server_.id
            && listed(current->text())) {
            // Assigned directly instead of through setTableSelection, because the name came from
            // the inspector and need not be written back to it.
            tableSelection_ = current->text();
            applySelectionToTable();
        }
    }
}

void LinuxServicesView::applySelectionToTable()
{
    // The previous value is saved and put back instead of simply clearing the flag, so a call made
    // while syncing is already on does not end it early.
    const bool syncing = syncingSelection_;
    syncingSelection_ = true;
    // A unit hidden by the filter or the search has no row, so the view's highlight is cleared
    // while tableSelection_ keeps the name. Once the unit is visible again, the next pass
    // highlights it.
    const int row = tableSelection_ ? model_->rowOf(*tableSelection_) : -1;
    if (row >= 0) {
        const QModelIndex index = model_->index(row);
        table_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else {
        table_->selectionModel()->clearSelection();
    }
    syncingSelection_ = syncing;
}

void LinuxServicesView::scheduleUpdate()
{
    updates_->request();
}

// The pending store pass runs first because it may give the model new rows. Only then are the
// model's own pending changes flushed.
void LinuxServicesView::flushUpdates()
{
    updates_->flushNow();
    model_->flushPendingChanges();
}

// Brings the whole page up to date with the stores. The rows come before onServicesChanged, which
// looks up the selection's row in the model, and the content state comes last because it depends
// on the row count.
void LinuxServicesView::applyStore()
{
    const QList<LinuxServiceUnit> all = services();
    // Lists that share storage are equal without looking at their elements, so the full comparison
    // runs only when the storage differs. The first pass counts as a change even for an empty
    // list, which lets the inspector's selection be taken over at the start.
    const bool servicesChanged =
        !hasShownServices_ || (!all.isSharedWith(shownServices_) && all != shownServices_);
    shownServices_ = all;
    hasShownServices_ = true;

    const ServiceListSummary shown = summary();
    const ServiceCapabilityBadge badge = serviceCapabilityBadge(shown.phase);
    badge_->setContent(badge.text, badge.color,
                       badge.spinner ? ServiceCapsuleMark::spinner : ServiceCapsuleMark::dot);
    const QList<ServiceHeaderMetric> metrics = serviceHeaderMetrics(shown);
    for (qsizetype i = 0; i < metrics.size() && i < metricValues_.size(); ++i) {
        bool isNumber = false;
        const int number = metrics[i].value.toInt(&isNumber);
        // An unchanged figure is not set again, so its counting does not restart. "12" is passed
        // with the number 12 to count to, while a dash has no number. The tint is applied either
        // way, since it can change while the text stays the same.
        if (metricValues_[i]->value() != metrics[i].value)
            metricValues_[i]->setValue(metrics[i].value, isNumber ? std::optional<double>(number) : std::nullopt);
        metricValues_[i]->setTint(metrics[i].tint);
    }
    const auto updatedAt = workspace_.serviceStore().serviceUpdatedAt().constFind(server_.id);
    const bool hasSample = updatedAt != workspace_.serviceStore().serviceUpdatedAt().constEnd();
    // The block appears only once there is a sample time. The title above the time is shown only
    // for stale data, so a current sample shows just the time.
    sampleBlock_->setVisible(hasSample);
    lastSampleTitle_->setVisible(shown.isStale);
    lastSample_->setText(hasSample ? serviceTimeOfDay(updatedAt.value()) : QString());

    const std::optional<QString> error = workspace_.serviceStore().serviceError(server_.id);
    // The banner quotes the error, so stale data without an error text shows no banner.
    const bool stale = shown.isStale && error.has_value();
    banner_->setVisible(stale);
    if (stale)
        banner_->setText(localized("刷新失败，以下保留上次结果。") + *error);

    refreshButton_->setEnabled(!workspace_.serviceStore().refreshingServices().contains(server_.id));
    inspectorButton_->setEnabled(
        workspace_.inspectorStore().canToggleInspector(LinuxServerModule::services, server_.id));

    applyRows();
    if (servicesChanged)
        onServicesChanged();
    journalButton_->setEnabled(selectedService().has_value());
    applyContentState();
}

// Filters, searches and sorts the stored list, gives it to the model and then restores the
// highlight. Run after anything that changes which rows are visible or their order.
void LinuxServicesView::applyRows()
{
    const QList<LinuxServiceUnit> visible = visibleServices();
    // The rows change at once, and the selection the view loses while rows
    // move is the model's doing, not the user's: it is put back by name.
    const bool syncing = syncingSelection_;
    syncingSelection_ = true;
    model_->setRows(visible);
    // The model may hold changes back. Flushing them now makes rowOf and rowCount correct for the
    // selection and the content state that follow.
    model_->flushPendingChanges();
    syncingSelection_ = syncing;
    applySelectionToTable();
    // Counts the visible rows, not all services. While the summary is only a placeholder a dash is
    // shown, so that missing data does not read as zero.
    count_->setText(summary().isPlaceholder ? QStringLiteral("—") : QString::number(visible.size()));
}

// Rebuilds the block over the table when its state changes. Unchanged states return early, which
// keeps the existing widgets instead of recreating them on each store pass.
void LinuxServicesView::applyContentState()
{
    // From the rows just applied, not a second pass over the list.
    const ServiceContentState state = serviceContentState(
        shownServices_, model_->rowCount(), summary(), workspace_.serviceStore().systemdStatus(server_.id),
        workspace_.serviceStore().serviceError(server_.id), lastReachable());
    // The no-results title quotes the search text, which is not part of the state. Going from "ab"
    // to "abc" with no match both times gives equal states, so the text stored on the holder is
    // compared as well.
    const bool same = hasShownState_ && state == shownState_
        && (state.kind != ServiceContentState::Kind::noResults || stateHolder_->property("search").toString() == searchText_);
    if (same)
        return;
    hasShownState_ = true;
    shownState_ = state;
    QLayout* layout = stateHolder_->layout();
    // takeAt only detaches an item from the layout. The widget and the item are separate objects
    // here, and both must be deleted, the widget first because it is reached through the item.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    switch (state.kind) {
    case ServiceContentState::Kind::rows:
        // Returns before the show() at the end, leaving the table uncovered.
        stateHolder_->hide();
        return;
    case ServiceContentState::Kind::noResults: {
        stateHolder_->setProperty("search", searchText_);
        const QString title =
            searchText_.isEmpty() ? localized("无结果") : localized("无“%@”的结果", {searchText_});
        layout->addWidget(new ContentUnavailableView(title, QStringLiteral("magnifyingglass"),
                                                     localized("请检查拼写或尝试新的搜索。"), stateHolder_));
        break;
    }
    case ServiceContentState::Kind::block: {
        DesktopStateBlockOptions options;
        if (state.actionTitle) {
            options.actionTitle = state.actionTitle;
            options.action = [this] { refresh(); };
        }
        layout->addWidget(new LinuxWorkspaceStateView(state.style, state.title, state.detail, options, stateHolder_));
        break;
    }
    }
    stateHolder_->show();
    // The holder shares its grid cell with the table, so it is raised to be certain of lying on
    // top.
    stateHolder_->raise();
}

// Builds the menu for the first name only. With no name, or a unit that has left the list, the
// menu comes back empty, and showContextMenu uses that to show nothing. The menu belongs to the
// given parent, or to the page when there is none.
QMenu* LinuxServicesView::rowMenu(const QStringList& names, QWidget* parent)
{
    auto* menu = new QMenu(parent ? parent : this);
    if (names.isEmpty())
        return menu;
    const QString name = names.first();
    std::optional<LinuxServiceUnit> found;
    for (const LinuxServiceUnit& unit : services())
        if (unit.name == name) {
            found = unit;
            break;
        }
    if (!found)
        return menu;
    // The handlers capture this copy by value, so an open menu keeps working on the unit it was
    // opened for even if a refresh replaces the list.
    const LinuxServiceUnit unit = *found;
    const ServiceActionAvailability offered = serviceActionAvailability(unit);
    connect(menu->addAction(localized("查看详情")), &QAction::triggered, this, [this, unit] { showDetails(unit); });
    connect(menu->addAction(localized("查看最近日志…")), &QAction::triggered, this, [this, unit] { showJournal(unit); });
    menu->addSeparator();
    const auto item = [&](const QString& title, LinuxServiceAction action, bool enabled) {
        QAction* added = menu->addAction(title);
        added->setEnabled(enabled);
        // The raw action value is stored on the entry, so an entry can be identified without
        // relying on its translated title.
        added->setData(linuxServiceActionRawValue(action));
        connect(added, &QAction::triggered, this, [this, unit, action] { request(action, unit); });
    };
    item(localized("启动"), LinuxServiceAction::start, offered.start);
    item(localized("重启…"), LinuxServiceAction::restart, offered.restart);
    item(localized("停止…"), LinuxServiceAction::stop, offered.stop);
    menu->addSeparator();
    item(localized("启用开机启动"), LinuxServiceAction::enable, offered.enable);
    item(localized("禁用开机启动…"), LinuxServiceAction::disable, offered.disable);
    return menu;
}

void LinuxServicesView::showContextMenu(const QPoint& at)
{
    // The view reports the position in viewport coordinates, which is what indexAt expects. The
    // same viewport is used below to turn the point into a screen position.
    const QModelIndex index = table_->indexAt(at);
    const QStringList names = index.isValid() ? QStringList{model_->rowAt(index.row()).name} : QStringList{};
    QMenu* menu = rowMenu(names, this);
    // popup() returns at once, so the menu has to delete itself when closed. An empty menu is
    // never shown and is deleted directly.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->popup(table_->viewport()->mapToGlobal(at));
}

void LinuxServicesView::openRows(const QStringList& names)
{
    // The selection is set first, so the inspector is already on the opened unit when it is
    // presented.
    setTableSelection(names.isEmpty() ? std::nullopt : std::optional<QString>(names.first()));
    workspace_.inspectorStore().setInspectorPresented(true, server_.id);
}

// Runs an action directly or asks first, depending on the action. Only one question is kept at a
// time, and a new request closes the one still open.
void LinuxServicesView::request(LinuxServiceAction action, const LinuxServiceUnit& unit)
{
    if (!linuxServiceActionRequiresConfirmation(action)) {
        perform({unit, action});
        return;
    }
    ServiceActionRequest waiting{unit, action};
    if (confirmation_)
        confirmation_->close();
    // Set only after the earlier question has been closed, so that question's closing handler
    // cannot take this request for its own.
    pendingAction_ = waiting;
    const QString id = waiting.id();
    confirmation_ = askServiceConfirmation(
        this, action, unit.name, [this, waiting] { perform(waiting); },
        [this, id] {
            // The id is compared so that a late closing of an earlier question does not clear a
            // different request made since.
            if (pendingAction_ && pendingAction_->id() == id)
                pendingAction_.reset();
        });
}

// The page is passed as the owner, so the error handler, which captures this page, is skipped once
// the page is gone. The action itself still runs to its end.
void LinuxServicesView::perform(const ServiceActionRequest& request)
{
    startServiceAction(coordinator_, workspace_, server_, request.action, request.service.name, this,
                       [this](QString text) { showActionError(std::move(text)); });
}

void LinuxServicesView::showActionError(QString text)
{
    // The original text is kept until the alert is dismissed, even when it is empty and the alert
    // shows the general wording instead.
    actionError_ = text;
    presentSingleAlert(this, errorAlert_, this, localized("服务操作失败"),
                       text.isEmpty() ? localized("未知错误") : text, QMessageBox::RejectRole,
                       [this] { actionError_.reset(); });
}

void LinuxServicesView::refresh()
{
    // Not bound to the page: the outcome shows through the store.
    QCoro::Task<> reading = coordinator_.refreshServices(server_);
    (void)reading;
}

void LinuxServicesView::showDetails(const LinuxServiceUnit& unit)
{
    setTableSelection(unit.name);
    // Repeated on purpose: setTableSelection returns early when the unit is already selected, yet
    // the inspector may have moved on to something else since.
    workspace_.inspectorStore().setInspectorSelection(LinuxInspectorSelection::service(server_.id, unit.name),
                                                      server_.id);
}

// Selects the unit and opens its journal in a sheet. A sheet that is already open is scheduled for
// deletion first, and logsSheet_ then refers to the new one. The closing callback clears both the
// request and the pointer.
void LinuxServicesView::showJournal(const LinuxServiceUnit& unit)
{
    setTableSelection(unit.name);
    logsRequest_ = unit.name;
    if (logsSheet_)
        logsSheet_->deleteLater();
    logsSheet_ = presentServiceLogsSheet(this, server_, unit.name, workspace_, coordinator_, [this] {
        logsRequest_.reset();
        logsSheet_.clear();
    });
}

void LinuxServicesView::showJournalOfSelection()
{
    // The selection is looked up again at the time of the click, so nothing opens if the unit has
    // left the list.
    if (const std::optional<LinuxServiceUnit> unit = selectedService())
        showJournal(*unit);
}

void LinuxServicesView::toggleInspector()
{
    workspace_.inspectorStore().toggleInspector(LinuxServerModule::services, server_.id);
}

void LinuxServicesView::clearSearch()
{
    // Clearing the field goes through its text change handler, which updates searchText_, the rows
    // and the content state just as typing does.
    search_->clear();
}

} // namespace tw
