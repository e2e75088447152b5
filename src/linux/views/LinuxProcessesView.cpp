/*
 * Builds the process page of one server: a header with totals, a card with search, filter and
 * table, and the dialogs that lead to a signal. Store signals arrive at listChanged or
 * processesChanged, which feed the table model and refresh header, content and buttons; the model
 * later answers with changesApplied, after which the selection is matched to the rows.
 * tableSelection_ holds the chosen PID, independent of row numbers, while the inspector store
 * carries the choice to the inspector. Signals and refreshes run detached, and their results come
 * back through the store or a guarded callback.
 */
#include "linux/views/LinuxProcessesView.h"

#include "design/ServerRuntimePresentation.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/ServerStateViews.h"
#include "design/views/TWModuleHeader.h"
#include "design/views/TWRing.h"
#include "design/views/TWSearchField.h"
#include "design/views/TWStatePill.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "linux/views/LinuxProcessInspectorView.h"
#include "foundation/Error.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxMetrics.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxProcessSignal.h"
#include "linux/views/LinuxProcessTableModel.h"
#include "linux/views/LinuxServiceWidgets.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

namespace {

QIcon symbolIcon(const QString& name, const QWidget* widget)
{
    // Tint and pixel ratio are fixed at this call for the given widget, so the icon does not
    // follow a later change of appearance by itself.
    return QIcon(SymbolImage::pixmap(name, 16, TW::inkSecondary().resolve(widget), widget->devicePixelRatioF()));
}

// Paints the rows: the state symbol and the command under the name, the
// state in its colour, the CPU figure with its meter, memory over its share.
class ProcessRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Columns with plain text, such as the user, go to the base class. The others are drawn in two
    // passes: the style paints the empty cell, then symbol, text and meter are painted over it.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        const QWidget* widget = option.widget;
        const auto column = static_cast<LinuxProcessColumn>(index.column());
        const bool figure = column == LinuxProcessColumn::pid || column == LinuxProcessColumn::threads;
        if (!figure && column != LinuxProcessColumn::name && column != LinuxProcessColumn::state
            && column != LinuxProcessColumn::cpu && column != LinuxProcessColumn::memory) {
            // The base class paints from this copy, so the fade of an ended row has to be set in
            // its palette before the call.
            QStyleOptionViewItem plain = option;
            if (index.data(LinuxProcessTableModel::goneRole).toBool())
                plain.palette.setColor(QPalette::Text, TW::inkTertiary().resolve(widget));
            QStyledItemDelegate::paint(painter, plain, index);
            return;
        }
        // Emptied so that the style draws background and selection without the text, which would
        // otherwise appear twice.
        base.text.clear();
        base.icon = QIcon();
        widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, widget);
        // Pairs with restore() at the end; fonts and pens set in the cases must not carry over
        // into the next cell.
        painter->save();
        // A cell of 290 by 38 leaves 278 by 34 for the content.
        const QRectF rect = QRectF(option.rect).adjusted(6, 2, -6, -2);
        const auto state = static_cast<LinuxProcessState>(index.data(LinuxProcessTableModel::stateRole).toInt());
        // A row kept in place for a process that ended is drawn faded.
        const bool gone = index.data(LinuxProcessTableModel::goneRole).toBool();
        // stateRole still gives an ended process its last state, so the symbol has to come from
        // the model, which answers with the ended mark.
        const QString symbol = gone ? index.data(LinuxProcessTableModel::symbolRole).toString()
                                    : linuxProcessStateSymbol(state);
        const QColor stateColor = (gone ? TW::inkTertiary() : linuxProcessStateColor(state)).resolve(widget);
        // On a selected row the highlight's text colour wins, even over the fade of an ended row,
        // and the secondary line then uses the same ink.
        const QColor ink = (option.state & QStyle::State_Selected) ? option.palette.highlightedText().color()
                                                                   : (gone ? TW::inkTertiary() : TW::ink()).resolve(widget);
        const QColor secondary = (option.state & QStyle::State_Selected) ? ink : TW::inkSecondary().resolve(widget);
        const QString text = index.data().toString();
        const QString second = index.data(LinuxProcessTableModel::secondaryTextRole).toString();
        QFont font = option.font;
        QFont small = font;
        // Two points under the table's font with a floor of 7: a 12 point font gives 10, an 8
        // point font gives 7. A font sized in pixels reports -1 and lands on 7 too.
        small.setPointSizeF(std::max(7.0, font.pointSizeF() - 2));
        switch (column) {
        case LinuxProcessColumn::name: {
            SymbolImage::paint(*painter, QRectF(rect.left(), rect.center().y() - 7, 14, 14), symbol, stateColor);
            // The text starts 22 from the left: 14 for the symbol and a gap of 8.
            const QRectF textRect = rect.adjusted(22, 0, 0, 0);
            QFont medium = font;
            medium.setWeight(QFont::Medium);
            painter->setFont(medium);
            painter->setPen(ink);
            // The name gets a little more than half: of a height of 34, 19 go to the name and 15
            // to the command.
            const QRectF top(textRect.left(), textRect.top(), textRect.width(), textRect.height() / 2 + 2);
            painter->drawText(top, Qt::AlignLeft | Qt::AlignBottom,
                              QFontMetrics(medium).elidedText(text, Qt::ElideRight, int(top.width())));
            QFont mono = TW::monoSmallFont();
            painter->setFont(mono);
            painter->setPen(secondary);
            const QRectF bottom(textRect.left(), top.bottom(), textRect.width(), textRect.height() - top.height());
            painter->drawText(bottom, Qt::AlignLeft | Qt::AlignTop,
                              QFontMetrics(mono).elidedText(second, Qt::ElideRight, int(bottom.width())));
            break;
        }
        case LinuxProcessColumn::state:
            SymbolImage::paint(*painter, QRectF(rect.left(), rect.center().y() - 6, 12, 12), symbol, stateColor);
            painter->setFont(small);
            painter->setPen(stateColor);
            painter->drawText(rect.adjusted(18, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
            break;
        case LinuxProcessColumn::cpu: {
            painter->setFont(small);
            painter->setPen(ink);
            // The figure has a fixed width of 48, so the meters line up at the same x from row to
            // row.
            painter->drawText(QRectF(rect.left(), rect.top(), 48, rect.height()), Qt::AlignLeft | Qt::AlignVCenter,
                              text);
            // The model gives an ended process no share, so the meter's track is left out as well.
            if (gone)
                break;
            const double share = index.data(LinuxProcessTableModel::machineShareRole).toDouble();
            // In a column 112 wide rect is 100 wide, so the meter gets 100 - 54 = 46, its largest
            // size. A narrower column shrinks it, and a rect under 54 gives 0 instead of a
            // negative width.
            const double width = std::min(46.0, std::max(0.0, rect.width() - 54));
            // An idle process shows the bare track, not the meter's minimum dot.
            TWCapsuleMeter::paintMeter(*painter, QRectF(rect.left() + 54, rect.center().y() - 2, width, 4),
                                       share > 0 ? std::optional<double>(share) : std::nullopt, TW::Metric::cpu,
                                       widget);
            break;
        }
        case LinuxProcessColumn::memory: {
            painter->setFont(font);
            painter->setPen(ink);
            // The same split as in the name column, so the two halves meet at the same height
            // across the row.
            const QRectF top(rect.left(), rect.top(), rect.width(), rect.height() / 2 + 2);
            painter->drawText(top, Qt::AlignLeft | Qt::AlignBottom, text);
            painter->setFont(small);
            painter->setPen(secondary);
            painter->drawText(QRectF(rect.left(), top.bottom(), rect.width(), rect.height() - top.height()),
                              Qt::AlignLeft | Qt::AlignTop, second);
            break;
        }
        case LinuxProcessColumn::pid:
        case LinuxProcessColumn::threads:
            // Figures end right, a gap before the next column's text begins
            // (the thread count would otherwise touch the running time).
            painter->setFont(font);
            painter->setPen(ink);
            // The elision width takes off the same 10 as the rectangle: a column 72 wide has 60
            // inside and 50 for the text.
            painter->drawText(rect.adjusted(0, 0, -10, 0), Qt::AlignRight | Qt::AlignVCenter,
                              QFontMetrics(font).elidedText(text, Qt::ElideRight, int(rect.width()) - 10));
            break;
        default: break;
        }
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Leaves room for the two-line cells and equals the row height set in ensureTable.
        size.setHeight(std::max(size.height(), 38));
        return size;
    }
};

// Starts a refresh that outlives the page; its outcome reaches the page
// through the store.
QCoro::Task<> refreshDetached(LinuxMonitoringCoordinator* coordinator, ManagedServer server)
{
    // Nobody awaits this task, so an exception would have no receiver and ends here, a
    // cancellation included. The server is held by value in the coroutine, but the coordinator is
    // a plain pointer and has to outlive the refresh.
    try {
        QCoro::Task<> refreshing = coordinator->refreshProcesses(std::move(server));
        co_await std::move(refreshing);
    } catch (...) {
    }
}

QToolButton* toolButton(const QString& symbol, const QString& help, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setIcon(symbolIcon(symbol, parent));
    button->setToolTip(help);
    button->setAutoRaise(true);
    button->setIconSize(QSize(16, 16));
    return button;
}

} // namespace

QString LinuxProcessesView::PendingAction::id() const
{
    // For PID 1234 the text is "1234-" followed by the kind's name. presentPending uses it as the
    // box's object name and to check that the pending question is still the one just answered.
    return QString::number(process.pid) + QLatin1Char('-') + linuxProcessActionKindName(kind);
}

// Widgets come first, then the connections, and the first fill last, because listChanged reaches
// into the header labels, the buttons and content_.
LinuxProcessesView::LinuxProcessesView(const LinuxModuleViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), model_(new LinuxProcessTableModel(this))
{
    setWindowTitle(localized("进程"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(22, 22, 22, 22);
    page->setSpacing(14);

    // Header: title block, metrics, update time and the toolbar; the
    // metrics go on a row of their own when one row does not fit.
    titleBlock_ = new QWidget(this);
    auto* titleBlock = new QVBoxLayout(titleBlock_);
    titleBlock->setContentsMargins(0, 0, 0, 0);
    titleBlock->setSpacing(5);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(9);
    auto* title = new QLabel(localized("进程管理"), titleBlock_);
    QFont titleFont = TWFont::style(TextStyle::title2);
    titleFont.setBold(true);
    title->setFont(titleFont);
    statusPill_ = new TWStatePill(localized("实时"), TW::positive(), {}, titleBlock_);
    titleRow->addWidget(title);
    titleRow->addWidget(statusPill_);
    titleRow->addStretch();
    subtitle_ = new QLabel(titleBlock_);
    subtitle_->setFont(TWFont::style(TextStyle::callout));
    titleBlock->addLayout(titleRow);
    titleBlock->addWidget(subtitle_);

    metricsRow_ = new QWidget(this);
    auto* metrics = new QHBoxLayout(metricsRow_);
    metrics->setContentsMargins(0, 0, 0, 0);
    metrics->setSpacing(18);
    // The order is a contract with updateHeader, which addresses the figures by position: total,
    // running, CPU, memory.
    const QStringList metricTitles{localized("总进程"), localized("运行中"), localized("CPU 生命周期平均"),
                                   localized("内存")};
    for (const QString& metricTitle : metricTitles) {
        auto* metric = new QWidget(metricsRow_);
        metric->setMinimumWidth(70);
        auto* box = new QVBoxLayout(metric);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(2);
        // The figure counts to each new value.
        auto* value = new TWValueText(QStringLiteral("—"), 20, QFont::DemiBold, {}, metric);
        auto* caption = new QLabel(metricTitle, metric);
        caption->setFont(TWFont::style(TextStyle::caption));
        box->addWidget(value, 0, Qt::AlignLeft);
        box->addWidget(caption);
        metrics->addWidget(metric, 0, Qt::AlignVCenter);
        metricValues_.append(value);
    }
    updatedAt_ = new QLabel(this);
    updatedAt_->setFont(TWFont::style(TextStyle::caption));
    toolbar_ = new QWidget(this);
    auto* toolbar = new QHBoxLayout(toolbar_);
    toolbar->setContentsMargins(0, 0, 0, 0);
    toolbar->setSpacing(2);
    refreshButton_ = toolButton(QStringLiteral("arrow.clockwise"), localized("刷新进程"), toolbar_);
    terminateButton_ = toolButton(QStringLiteral("stop.circle"), localized("终止所选进程"), toolbar_);
    inspectorButton_ = toolButton(QStringLiteral("sidebar.trailing"), localized("显示或隐藏检查器 (Ctrl+Alt+I)"), toolbar_);
    toolbar->addWidget(refreshButton_);
    toolbar->addWidget(terminateButton_);
    toolbar->addWidget(inspectorButton_);
    // While the metrics are below, the title row's parts keep the header
    // column's spacing.
    header_ = new TWModuleHeader(titleBlock_, metricsRow_, {updatedAt_, toolbar_},
                                 {.margins = QMargins(4, 0, 4, 0), .narrowSpacing = 12, .alignment = {}}, this);
    page->addWidget(header_);

    // The table card.
    auto* card = new DesktopCard(12, 22, this);
    // The table repaints often: no shadow effect over it (see Lists).
    card->setShadowsPaintedBelow(true);
    auto* cardBody = new QWidget(card);
    auto* cardLayout = new QVBoxLayout(cardBody);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(10);
    auto* controls = new QHBoxLayout();
    controls->setSpacing(10);
    auto* heading = new QLabel(localized("全部进程"), cardBody);
    heading->setFont(TWFont::style(TextStyle::headline));
    // The visible row count on a quiet capsule.
    countLabel_ = new ServiceCapsule(QStringLiteral("0"), TW::systemSecondary(),
                                     {.font = TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                      .horizontalPadding = 7,
                                      .verticalPadding = 3,
                                      .neutralText = true},
                                     cardBody);
    searchBox_ = new TWSearchField(localized("搜索进程、用户、命令或 PID"), QSize(250, 30), {}, cardBody);
    search_ = searchBox_->lineEdit();
    // The filters are held as ints. The title function and the selectionChosen handler cast them
    // back, so setSelection has to be given an int as well.
    QVariantList filters;
    for (LinuxProcessFilter filter : allLinuxProcessFilters())
        filters.append(int(filter));
    filterPicker_ = new TWSegmented(
        filters, [](const QVariant& option) { return linuxProcessFilterTitle(LinuxProcessFilter(option.toInt())); },
        {}, cardBody);
    filterPicker_->setSelection(int(LinuxProcessFilter::all));
    filterPicker_->setFixedWidth(330);
    filterPicker_->setAccessibleName(localized("筛选"));
    controls->addWidget(heading);
    controls->addWidget(countLabel_);
    controls->addStretch();
    controls->addWidget(searchBox_);
    controls->addWidget(filterPicker_);
    cardLayout->addLayout(controls);

    // The table is made when there are rows to show (see ensureTable):
    // until then the card holds the state view alone.
    content_ = new QStackedWidget(cardBody);
    cardLayout->addWidget(content_, 1);
    card->setContent(cardBody);
    page->addWidget(card, 1);

    connect(refreshButton_, &QToolButton::clicked, this, [this] { startRefresh(); });
    // The PID is looked up in the current list at the moment of the click; if it is no longer
    // there, no question is asked.
    connect(terminateButton_, &QToolButton::clicked, this, [this] {
        if (!tableSelection_)
            return;
        if (const std::optional<LinuxProcess> process = listedProcess(*tableSelection_))
            askFor(*process, LinuxProcessActionKind::terminate);
    });
    connect(inspectorButton_, &QToolButton::clicked, this,
            [this] { context_.workspace.inspectorStore().toggleInspector(LinuxServerModule::processes, serverID()); });
    // Typing and a call from code end in the same method, which stops the echo between field and
    // model.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { setSearchText(text); });
    connect(filterPicker_, &TWSegmented::selectionChosen, this,
            [this](const QVariant& option) { setFilter(LinuxProcessFilter(option.toInt())); });
    // The model applies its changes once per turn; the selection and the
    // content state follow right after.
    connect(model_, &LinuxProcessTableModel::changesApplied, this, [this] {
        // A selected process the rows no longer show (filtered out, or gone)
        // leaves the inspector with its signal buttons.
        if (tableSelection_ && model_->rowOfPid(*tableSelection_) < 0) {
            tableSelection_.reset();
            context_.workspace.inspectorStore().clearProcessSelection(serverID());
        }
        // Makes up for a sync that was skipped while changes were pending or being applied.
        syncTableSelection();
        updateContent();
        updateButtons();
    });

    // The field travels as an int and is turned back into the enum in processesChanged.
    connect(&context_.workspace.processStore(), &LinuxProcessWorkspaceStore::fieldChanged, this,
            [this](LinuxProcessWorkspaceStore::Field field) { processesChanged(int(field)); });
    // Every field of the inspector's store decides the inspector button.
    connect(&context_.workspace.inspectorStore(), &LinuxInspectorSelectionStore::fieldChanged, this,
            [this] { updateButtons(); });
    // The header shows name and reachability, and reachability also decides the content, so both
    // signals share one handler.
    const auto serverChanged = [this] {
        updateHeader();
        updateContent();
    };
    connect(&context_.directory, &ServerDirectoryStore::serversChanged, this, serverChanged);
    connect(&context_.directory.runtime(), &ServerRuntimeStore::reachabilityChanged, this, serverChanged);
    // Without a monitoring store there are no metrics to follow, and listChanged then works with 1
    // core.
    if (LinuxMonitoringStore* monitoring = context_.workspace.monitoring())
        connect(monitoring, &LinuxMonitoringStore::metricsChanged, this, [this](const QUuid& id) {
            // The signal carries a server's id; metrics of other servers are ignored.
            if (id == serverID())
                listChanged();
        });

    // listChanged queues the first rows and the flush applies them now instead of on the next
    // turn, so the page opens with its proper content and not with an interim state.
    listChanged();
    model_->flushPendingChanges();
    updateContent();
}

LinuxProcessesView::~LinuxProcessesView()
{
    // presentPending makes its box a child of this view. Deleting it here ends it while the view's
    // members still exist; the QWidget destructor would get to it after they are gone.
    if (alert_)
        delete alert_.data();
}

void LinuxProcessesView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Tints are resolved for the appearance drawn in.
    if (event->type() == QEvent::PaletteChange && statusPill_)
        updateHeader();
}

void LinuxProcessesView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The wide row when everything fits beside each other at its natural
    // width (page and header insets, the row's four gaps).
    const int needed = header_->partsWidth() + 4 * 22 + 2 * 22 + 2 * 4;
    arrangeHeader(width() >= needed);
}

bool LinuxProcessesView::headerIsWide() const
{
    return header_->isWide();
}

void LinuxProcessesView::arrangeHeader(bool wide)
{
    // This is reached on each resize; without the early return the header would be rearranged at
    // every step.
    if (header_->isWide() == wide)
        return;
    header_->setWide(wide);
    // Applies the new arrangement at once instead of waiting for the posted layout request.
    if (layout())
        layout()->activate();
}

void LinuxProcessesView::focusSearch()
{
    search_->setFocus(Qt::ShortcutFocusReason);
    // With the old text selected, the next key typed replaces it.
    search_->selectAll();
}

const QList<LinuxProcess>& LinuxProcessesView::serverProcesses() const
{
    // Returned when the store has no entry for this server. Being static it outlives the call, as
    // the returned reference requires.
    static const QList<LinuxProcess> none;
    const auto found = context_.workspace.processStore().processes().constFind(serverID());
    return found == context_.workspace.processStore().processes().constEnd() ? none : *found;
}

std::optional<LinuxProcess> LinuxProcessesView::listedProcess(std::int32_t pid) const
{
    // Searches the server's full list, so a process hidden by the filter or search is found too.
    // Callers use it to check that a PID is still listed before they act on it.
    for (const LinuxProcess& process : serverProcesses())
        if (process.pid == pid)
            return process;
    return std::nullopt;
}

std::optional<bool> LinuxProcessesView::lastReachable() const
{
    // Has three answers: reachable, not reachable, or empty when there is no result to go by.
    return context_.directory.runtime().status(serverID()).reachability.lastReachable;
}

void LinuxProcessesView::processesChanged(int field)
{
    using Field = LinuxProcessWorkspaceStore::Field;
    // A new list goes through listChanged, which also does the three updates below. Errors,
    // progress and the update time leave the rows alone, so the model is not involved.
    switch (Field(field)) {
    case Field::processes: listChanged(); break;
    case Field::processErrors:
    case Field::refreshingProcesses:
    case Field::processUpdatedAt:
        updateHeader();
        updateContent();
        updateButtons();
        break;
    default: break;
    }
}

void LinuxProcessesView::listChanged()
{
    const QList<LinuxProcess>& list = serverProcesses();
    // Stays at 1 when there is no monitoring store or it has no metrics for the server.
    int cores = 1;
    if (LinuxMonitoringStore* monitoring = context_.workspace.monitoring()) {
        // The directory's entry is preferred because it is current; the copy in the context steps
        // in when the directory has none.
        const ManagedServer server = context_.directory.server(serverID()).value_or(context_.server);
        if (const std::optional<LinuxMetrics> metrics = monitoring->metrics(server))
            cores = linuxEffectiveCoreCount(metrics->cpuCores);
    }
    model_->setCoreCount(cores);
    // Metrics lead here too, so an unchanged list is not sent again, which would filter and sort
    // it for nothing. While shownList_ is empty the call goes through regardless, so the selection
    // is reconciled even if the new list is empty as well.
    if (list != shownList_ || shownList_.isEmpty()) {
        shownList_ = list;
        model_->setProcesses(list);
        reconcileSelection();
    }
    updateHeader();
    updateContent();
    updateButtons();
}

// Settles table and inspector after a new list, in two directions: a selected PID that is no
// longer listed is dropped on both sides, and without a selection here the inspector's process is
// taken over if it is listed.
void LinuxProcessesView::reconcileSelection()
{
    const QList<LinuxProcess>& list = serverProcesses();
    auto listed = [&list](std::int32_t pid) {
        return std::any_of(list.begin(), list.end(), [pid](const LinuxProcess& p) { return p.pid == pid; });
    };
    if (tableSelection_ && !listed(*tableSelection_)) {
        tableSelection_.reset();
        context_.workspace.inspectorStore().clearProcessSelection(serverID());
        // If the new list is still pending in the model this does nothing, and the changesApplied
        // handler repeats it.
        syncTableSelection();
        return;
    }
    if (!tableSelection_) {
        const std::optional<LinuxInspectorSelection> selection =
            context_.workspace.inspectorStore().inspectorSelection(serverID());
        // The kind is tested before pid() is read, as the inspector may hold something other than
        // a process.
        if (selection && selection->kind() == LinuxInspectorSelection::Kind::process && listed(selection->pid()))
            selectProcess(selection->pid());
    }
}

// Serves clicks in the table and the takeover of the inspector's choice. An empty pid clears the
// table's selection but leaves the inspector store untouched, and so does a PID that is not
// listed.
void LinuxProcessesView::selectProcess(std::optional<std::int32_t> pid)
{
    if (tableSelection_ != pid) {
        tableSelection_ = pid;
        if (pid && listedProcess(*pid))
            context_.workspace.inspectorStore().setInspectorSelection(
                LinuxInspectorSelection::process(serverID(), *pid), serverID());
    }
    // Runs for an unchanged PID as well, so a highlight that got lost is put back.
    syncTableSelection();
    updateButtons();
}

bool LinuxProcessesView::eventFilter(QObject* watched, QEvent* event)
{
    // The pointer entering and leaving the viewport switches the model's hold. Hide counts as
    // leaving, because a table hidden under the pointer must not stay held. The event is passed
    // on, so the table still handles it.
    if (table_ && watched == table_->viewport()) {
        if (event->type() == QEvent::Enter)
            model_->setOrderHeld(true);
        else if (event->type() == QEvent::Leave || event->type() == QEvent::Hide)
            model_->setOrderHeld(false);
    }
    return QWidget::eventFilter(watched, event);
}

// Creates the table on the first call and returns the same one afterwards. Until then table_ is
// null, which eventFilter, syncTableSelection, stateView and sortByColumn check for.
QTableView* LinuxProcessesView::ensureTable()
{
    if (table_)
        return table_;
    table_ = new QTableView(content_);
    // Has to come before the connection to selectionModel() further down, because setModel gives
    // the view a new selection model.
    table_->setModel(model_);
    table_->setItemDelegate(new ProcessRowDelegate(table_));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setAlternatingRowColors(true);
    table_->setShowGrid(false);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(38);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Sorting is left to the model's own keys, set through sortByColumn. This call also hides the
    // sort indicator, so it has to stand before setSortIndicatorShown(true).
    table_->setSortingEnabled(false);
    QHeaderView* columns = table_->horizontalHeader();
    columns->setSectionsClickable(true);
    columns->setSortIndicatorShown(true);
    // The order may have been changed before the table existed, so the indicator is taken from the
    // model's first key. Without a key it shows CPU, descending.
    const std::vector<LinuxProcessSortKey> sort = model_->sortOrder();
    if (sort.empty())
        columns->setSortIndicator(int(LinuxProcessColumn::cpu), Qt::DescendingOrder);
    else
        columns->setSortIndicator(int(sort.front().column),
                                  sort.front().descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    // Widths go by column number. The loop runs up to linuxProcessColumnCount, so an added column
    // needs an entry here.
    const int widths[] = {290, 72, 110, 104, 112, 112, 76, 108};
    const int minimums[] = {190, 60, 82, 88, 92, 92, 64, 84};
    for (int column = 0; column < linuxProcessColumnCount; ++column)
        table_->setColumnWidth(column, widths[column]);
    // A header has one minimum for its sections; the smallest value here is 60.
    columns->setMinimumSectionSize(*std::min_element(std::begin(minimums), std::end(minimums)));
    columns->setStretchLastSection(true);
    content_->insertWidget(0, table_);
    // Rows stay where they are while the pointer is over them.
    table_->viewport()->installEventFilter(this);
    // The window styles the scroll views of a page as it switches to it; a
    // table made later gets the same look now.
    if (auto* bridge = window()->findChild<DesktopScrollAppearanceBridge*>(QString(), Qt::FindDirectChildrenOnly))
        bridge->styleNow(table_);

    connect(columns, &QHeaderView::sectionClicked, this,
            [this](int section) { sortByColumn(static_cast<LinuxProcessColumn>(section)); });
    connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                // The current row also changes when syncTableSelection sets it or the model
                // removes rows. Taking that for a click would change the selected PID without the
                // user.
                if (syncingSelection_ || model_->isApplying())
                    return;
                // An invalid current index has row -1, for which processAt returns nothing, so the
                // selection is cleared.
                const std::optional<LinuxProcess> process = model_->processAt(current.row());
                selectProcess(process ? std::optional<std::int32_t>(process->pid) : std::nullopt);
            });
    connect(table_, &QTableView::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = table_->indexAt(at);
        // Below the last row indexAt gives an invalid index, and the menu then falls back to the
        // selected process.
        std::optional<std::int32_t> pid;
        if (const std::optional<LinuxProcess> process = model_->processAt(index.row()))
            pid = process->pid;
        else
            pid = tableSelection_;
        if (!pid)
            return;
        QMenu* menu = makeContextMenu(*pid, this);
        // An empty menu is not shown, so closing it could not delete it and it is removed by hand.
        if (menu->isEmpty()) {
            menu->deleteLater();
            return;
        }
        // popup() returns at once, so the menu has to delete itself when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(table_->viewport()->mapToGlobal(at));
    });
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        const std::optional<LinuxProcess> process = model_->processAt(index.row());
        selectProcess(process ? std::optional<std::int32_t>(process->pid) : std::nullopt);
    });
    // A PID may have been chosen before the table existed; its row is highlighted now.
    syncTableSelection();
    return table_;
}

void LinuxProcessesView::syncTableSelection()
{
    // While changes are pending or being applied, a row number found here could be out of date a
    // moment later. The changesApplied handler calls again afterwards.
    if (!table_ || model_->hasPendingChanges() || model_->isApplying())
        return;
    // -1 stands both for no selection and for a PID without a row. An invalid current index has
    // row -1 too, so the two can be compared directly.
    const int row = tableSelection_ ? model_->rowOfPid(*tableSelection_) : -1;
    const int current = table_->selectionModel()->currentIndex().row();
    // Being current is not enough, since a row can be current without being highlighted; such a
    // row is selected again below.
    if (row == current && (row < 0 || table_->selectionModel()->isRowSelected(row)))
        return;
    // Keeps the currentRowChanged handler from taking this for the user's click. The flag has to
    // be lowered afterwards, or later clicks would be ignored.
    syncingSelection_ = true;
    if (row < 0)
        table_->selectionModel()->clear();
    else
        table_->selectionModel()->setCurrentIndex(model_->index(row, 0), QItemSelectionModel::ClearAndSelect
                                                                             | QItemSelectionModel::Rows);
    syncingSelection_ = false;
}

QStringList LinuxProcessesView::headerValues() const
{
    QStringList values;
    for (const TWValueText* figure : metricValues_)
        values.append(figure->value());
    return values;
}

void LinuxProcessesView::updateHeader()
{
    const std::optional<bool> reachable = lastReachable();
    // An empty optional does not equal false, so an unknown state is shown as live, and it takes a
    // failed result to show the connection error.
    if (reachable == false)
        statusPill_->setState(localized("连接异常"), TW::critical());
    else
        statusPill_->setState(localized("实时"), TW::positive());
    const QString name = context_.directory.server(serverID()).value_or(context_.server).name;
    subtitle_->setText(localized("%@ · 每 5 秒刷新 · 选择进程查看按需详情", {name}));
    // The totals cover the server's full list, whatever the filter and search leave visible.
    const LinuxProcessTotals totals = linuxProcessTotals(serverProcesses());
    const QStringList values{totals.total, totals.running, totals.cpu, totals.memory};
    // values, tints and numbers run in step with metricValues_; reordering one means reordering
    // the others and the titles in the constructor.
    const DynamicColor tints[] = {TW::ink(), TW::positive(), TW::color(TW::Metric::cpu),
                                  TW::color(TW::Metric::memory)};
    const std::optional<double> numbers[] = {totals.totalCount, totals.runningCount, totals.cpuSum,
                                             totals.memoryBytes};
    for (int i = 0; i < metricValues_.size(); ++i) {
        metricValues_[i]->setTint(tints[i]);
        // The text is compared first, so a figure that shows the same as before is left alone.
        if (metricValues_[i]->value() != values[i])
            metricValues_[i]->setValue(values[i], numbers[i]);
    }
    const auto updated = context_.workspace.processStore().processUpdatedAt().constFind(serverID());
    // Without a recorded update the label is emptied, so no earlier time stays behind.
    if (updated == context_.workspace.processStore().processUpdatedAt().constEnd()) {
        updatedAt_->clear();
    } else {
        updatedAt_->setText(QLocale().toString(updated->toDateTime().toLocalTime().time(), QStringLiteral("h:mm:ss AP")));
    }
}

LinuxProcessContentState LinuxProcessesView::contentState() const
{
    // Gathers the facts and leaves the choice among them to linuxProcessContentState.
    LinuxProcessContentInput input;
    input.lastReachable = lastReachable();
    input.listError = context_.workspace.processStore().processError(serverID());
    input.refreshing = context_.workspace.processStore().refreshingProcesses().contains(serverID());
    input.listCount = serverProcesses().size();
    // Before an apply the model's rows are outdated, so the matches are counted from the store's
    // list with the model's new filter and search. The sort keys are left empty, as order does not
    // change a count. Otherwise the live rows count: 20 rows of which 3 have ended give 17.
    input.visibleCount = model_->hasPendingChanges()
        ? qsizetype(linuxVisibleProcessOrder(serverProcesses(), model_->filter(), model_->searchText(), {}).size())
        : model_->liveRowCount();
    return linuxProcessContentState(input);
}

QWidget* LinuxProcessesView::stateView() const
{
    // Null while the table is in front, so a caller can tell that no state block is showing.
    return table_ && content_->currentWidget() == table_ ? nullptr : state_;
}

// Called after store, model and user changes alike, often without a change of state, so a block
// with fixed text is left in place.
void LinuxProcessesView::updateContent()
{
    // Rows kept in place for processes that ended are not counted.
    countLabel_->setText(QString::number(model_->liveRowCount()));
    const LinuxProcessContentState state = contentState();
    const std::optional<QString> error = context_.workspace.processStore().processError(serverID());
    // Rebuild the block only when what it says changed.
    const bool same = shownState_ == state && state_
        && (state == LinuxProcessContentState::table
            || (state != LinuxProcessContentState::noMatches && state != LinuxProcessContentState::failure
                && state != LinuxProcessContentState::disconnected));
    // The search text or the error can change while the state stays the same, so noMatches,
    // failure and disconnected are built anew on each call. Loading and empty have fixed texts and
    // are kept.
    if (same)
        return;
    shownState_ = state;
    if (state_) {
        content_->removeWidget(state_);
        // Deferred because this can run from within the block's own button action, where deleting
        // the block at once would pull the widget out from under its click.
        state_->deleteLater();
        state_ = nullptr;
    }
    // The buttons for reconnecting, retrying and refreshing start the same refresh.
    auto refresh = [this] { startRefresh(); };
    switch (state) {
    // Returns instead of breaking: state_ is null here, and the lines after the switch would add
    // it to the stack.
    case LinuxProcessContentState::table: content_->setCurrentWidget(ensureTable()); return;
    case LinuxProcessContentState::disconnected:
        state_ = new LinuxWorkspaceStateView(LinuxWorkspaceStateStyle::disconnected, localized("Linux 服务器已断开"),
                                             error.value_or(localized("请检查 SSH 连接后重试。")),
                                             {.actionTitle = localized("重新连接"), .action = refresh}, content_);
        break;
    case LinuxProcessContentState::failure:
        state_ = new LinuxWorkspaceStateView(LinuxWorkspaceStateStyle::failure, localized("无法读取进程"),
                                             error.value_or(QString()),
                                             {.actionTitle = localized("重试"), .action = refresh}, content_);
        break;
    case LinuxProcessContentState::loading:
        state_ = new LinuxWorkspaceStateView(LinuxWorkspaceStateStyle::loading, localized("正在读取进程"),
                                             localized("通过 SSH 获取当前进程和资源占用。"), {}, content_);
        break;
    case LinuxProcessContentState::noMatches:
        state_ = new ContentUnavailableView(localized("没有“%@”的结果", {model_->searchText()}),
                                            QStringLiteral("magnifyingglass"),
                                            localized("请检查拼写或尝试新的搜索。"), content_);
        break;
    case LinuxProcessContentState::empty:
        state_ = new LinuxWorkspaceStateView(LinuxWorkspaceStateStyle::empty, localized("没有进程数据"),
                                             localized("服务器尚未返回可显示的进程。"),
                                             {.actionTitle = localized("刷新"), .action = refresh}, content_);
        break;
    }
    content_->addWidget(state_);
    content_->setCurrentWidget(state_);
}

void LinuxProcessesView::updateButtons()
{
    // While a refresh runs for this server, the button cannot start another.
    refreshButton_->setEnabled(!context_.workspace.processStore().refreshingProcesses().contains(serverID()));
    // Three conditions have to hold: a PID is chosen, the server still lists it, and a row shows
    // it. A process hidden by the filter can thus not be stopped from the toolbar.
    terminateButton_->setEnabled(tableSelection_ && listedProcess(*tableSelection_)
                                 && model_->rowOfPid(*tableSelection_) >= 0);
    inspectorButton_->setEnabled(
        context_.workspace.inspectorStore().canToggleInspector(LinuxServerModule::processes, serverID()));
}

// Serves the picker and callers in code alike, hence the picker is set too. The model may apply
// the filter on a later turn, yet updateContent can already choose the right block, as
// contentState counts the matches itself while changes are pending.
void LinuxProcessesView::setFilter(LinuxProcessFilter filter)
{
    filterPicker_->setSelection(int(filter));
    model_->setFilter(filter);
    updateContent();
}

void LinuxProcessesView::setSearchText(const QString& text)
{
    // setText emits textChanged, which calls this method again with the same text. The inner call
    // finds the field equal and sets the model; back here, the model sees no difference and does
    // nothing more.
    if (search_->text() != text)
        search_->setText(text);
    model_->setSearchText(text);
    updateContent();
}

void LinuxProcessesView::sortByColumn(LinuxProcessColumn column)
{
    // The result has to hold at least one key, because front() is read below.
    const std::vector<LinuxProcessSortKey> sort = linuxProcessSortAfterClick(model_->sortOrder(), column);
    model_->setSortOrder(sort);
    // Without a table there is no indicator to set; ensureTable takes the order from the model
    // when it creates one.
    if (table_)
        table_->horizontalHeader()->setSortIndicator(int(sort.front().column),
                                                 sort.front().descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

// For a PID with no details to show, the menu comes back without actions, and the caller has to
// check for that. The actions capture the PID and not the process, because the list can be
// refreshed while the menu is open.
QMenu* LinuxProcessesView::makeContextMenu(std::int32_t pid, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    const LinuxProcessMenu items = linuxProcessMenu(serverProcesses(), pid);
    if (!items.showDetails)
        return menu;
    menu->addAction(localized("查看详情"), this, [this, pid] {
        // selectProcess would write nothing for a PID that is already selected. Setting the store
        // directly makes the inspector follow even when it holds another selection.
        tableSelection_ = pid;
        syncTableSelection();
        context_.workspace.inspectorStore().setInspectorSelection(LinuxInspectorSelection::process(serverID(), pid),
                                                                  serverID());
        updateButtons();
    });
    menu->addSeparator();
    menu->addAction(localized("终止进程…"), this, [this, pid] {
        // Looked up again when the action is chosen; a process that has left the list meanwhile
        // gets no question.
        if (const std::optional<LinuxProcess> process = listedProcess(pid))
            askFor(*process, LinuxProcessActionKind::terminate);
    });
    if (items.forceKill)
        menu->addAction(localized("强制终止…"), this, [this, pid] {
            if (const std::optional<LinuxProcess> process = listedProcess(pid))
                askFor(*process, LinuxProcessActionKind::forceWarning);
        });
    return menu;
}

void LinuxProcessesView::askFor(const LinuxProcess& process, LinuxProcessActionKind kind)
{
    // A forced stop is never offered for the init process.
    if (kind != LinuxProcessActionKind::terminate && !linuxProcessAllowsForcedKill(process.pid))
        return;
    // The question carries the process itself, so its texts and PID stay the same if the list
    // changes while the box is open.
    pendingAction_ = PendingAction{process, kind};
    presentPending();
}

void LinuxProcessesView::presentPending()
{
    if (!pendingAction_)
        return;
    retireProcessAlert(alert_, this);
    // A copy, because pendingAction_ can be replaced or reset before this box closes.
    const PendingAction action = *pendingAction_;
    const LinuxProcessConfirmation texts = linuxProcessesPageConfirmation(action.process, action.kind);
    auto* box = new QMessageBox(QMessageBox::Warning, texts.title, texts.message, QMessageBox::NoButton, this);
    box->setObjectName(action.id());
    box->setWindowModality(Qt::WindowModal);
    // The pointer is kept to tell afterwards whether this button closed the box; cancelling leaves
    // the process alone.
    QPushButton* confirm = box->addButton(texts.confirmTitle, QMessageBox::DestructiveRole);
    box->addButton(localized("取消"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    alert_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, confirm, action] {
        const bool confirmed = box->clickedButton() == confirm;
        // pendingAction_ may belong to a newer question by now, which must not be erased.
        if (pendingAction_ && pendingAction_->id() == action.id())
            pendingAction_.reset();
        if (confirmed)
            confirmPending(action);
    });
    // open() returns at once, so the answer arrives in the finished handler above.
    box->open();
}

void LinuxProcessesView::confirmPending(const PendingAction& action)
{
    // Routes a confirmed answer. A plain stop goes straight to the signal. A forced one takes two
    // boxes: forceWarning leads to forceFinal, whose confirmation comes back here and sends the
    // signal with force set.
    switch (action.kind) {
    case LinuxProcessActionKind::forceWarning:
        // The warning closes first; the final question comes on the next turn.
        QTimer::singleShot(0, this, [this, process = action.process] {
            pendingAction_ = PendingAction{process, LinuxProcessActionKind::forceFinal};
            presentPending();
        });
        return;
    case LinuxProcessActionKind::terminate:
    case LinuxProcessActionKind::forceFinal: {
        // The signal can finish after the page is closed, so the callback holds a pointer that
        // turns null with the view instead of capturing this.
        QPointer<LinuxProcessesView> self(this);
        const ManagedServer server = context_.directory.server(serverID()).value_or(context_.server);
        startLinuxProcessSignal(context_.coordinator, context_.workspace, server, action.process.pid,
                       action.kind == LinuxProcessActionKind::forceFinal, [self](QString text) {
                           if (!self)
                               return;
                           // Stored before presentError, which takes the text from actionError_.
                           self->actionError_ = std::move(text);
                           self->presentError();
                       });
        return;
    }
    }
}

void LinuxProcessesView::presentError()
{
    presentProcessActionError(this, alert_, actionError_);
}

void LinuxProcessesView::startRefresh()
{
    const ManagedServer server = context_.directory.server(serverID()).value_or(context_.server);
    // The buttons are not touched here; updateButtons takes their state from the store's set of
    // refreshing servers.
    refreshDetached(&context_.coordinator, server);
}

} // namespace tw
