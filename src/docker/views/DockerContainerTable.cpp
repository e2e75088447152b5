/*
 * Shows containers in a sortable table and turns clicks on it into signals. setContents stores the
 * containers, statistics and busy ids; rebuildRows sorts and joins them into rows for the model,
 * and a header click changes the sort order and runs the same rebuild. The model answers text,
 * tooltip and accessibility requests, while the delegate paints straight from the model's rows, so
 * a change to what a cell says has to be made in both. The selection is kept as a container id
 * rather than a row number, and applyingSelection_ separates changes made by the code from those
 * made by the user.
 */
#include "docker/views/DockerContainerTable.h"

#include "docker/views/DockerViewStyle.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/Painting.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

namespace {

// Shared by the delegate's size hint and the fixed vertical header. The two-line cells split this
// height: at 40 the first line gets 18 pixels starting at 3, the second 16 starting at 21, so a
// smaller value squeezes both.
constexpr int kRowHeight = 40;

struct ColumnSpec {
    const char* title;
    int minimum;
    // The width a column starts with and the one the delegate gives as its size hint.
    int ideal;
};

// Indexed by column number, so the entries must stay in the order of DockerTableColumn and match
// DockerContainerTableModel::columns in number. The titles are source texts; columnTitle looks up
// the translation.
const ColumnSpec kColumns[] = {
    {TW_TEXT("容器"), 150, 190}, {TW_TEXT("状态"), 76, 90},    {TW_TEXT("镜像"), 130, 190}, {"CPU", 96, 120},
    {TW_TEXT("内存"), 128, 150}, {TW_TEXT("网络"), 100, 120}, {TW_TEXT("端口"), 92, 130},  {TW_TEXT("运行时间"), 90, 120},
};

// Translates at each call, so the table above never holds text in a fixed language. The column
// must be in range, as nothing is checked here; headerData checks it first.
QString columnTitle(int column)
{
    return localized(kColumns[column].title);
}

// A plain cast without a range check: a number outside the enum gives a value that matches no
// named column, which sortKey and data answer with an empty result.
DockerTableColumn columnOf(int column)
{
    return static_cast<DockerTableColumn>(column);
}

} // namespace

int DockerContainerTableModel::columnCount(const QModelIndex& parent) const
{
    // Rows have no children, so any valid parent has no columns.
    return parent.isValid() ? 0 : columns;
}

QModelIndex DockerContainerTableModel::index(int row, int column, const QModelIndex& parent) const
{
    // hasIndex tests the position against rowCount and columnCount, so a row or column out of
    // range gives an invalid index. The index carries no pointer: row and column are all that data
    // needs.
    return hasIndex(row, column, parent) ? createIndex(row, column) : QModelIndex();
}

std::optional<DockerSortKey> DockerContainerTableModel::sortKey(int column)
{
    switch (columnOf(column)) {
    case DockerTableColumn::container: return DockerSortKey::name;
    // The state column shows the state's title but sorts by the status text.
    case DockerTableColumn::state: return DockerSortKey::statusText;
    case DockerTableColumn::image: return DockerSortKey::image;
    case DockerTableColumn::runningFor: return DockerSortKey::runningFor;
    // CPU, memory, network and ports do not sort; clickHeader relies on the empty result to leave
    // the order alone.
    default: return std::nullopt;
    }
}

QVariant DockerContainerTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columns)
        return {};
    if (role == Qt::DisplayRole)
        return columnTitle(section);
    return {};
}

QVariant DockerContainerTableModel::data(const QModelIndex& index, int role) const
{
    // The row is tested again because an index may be older than the current rows; rowAt is
    // reached only with a row that exists.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const DockerContainerRow& row = rowAt(index.row());
    const DockerContainer& container = row.container;
    // Image and port texts can be cut with an ellipsis when painted, so the tooltip gives them
    // whole. Other columns have no tooltip.
    if (role == Qt::ToolTipRole) {
        if (columnOf(index.column()) == DockerTableColumn::image)
            return container.image;
        if (columnOf(index.column()) == DockerTableColumn::ports)
            return container.ports;
        return {};
    }
    // The same text serves display and accessibility. The delegate does not read it, so this is
    // where assistive tools get the cells' words.
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    switch (columnOf(index.column())) {
    case DockerTableColumn::container: return container.name;
    case DockerTableColumn::state: return title(container.state);
    case DockerTableColumn::image: return container.image;
    // Without statistics the cell gives the missing mark instead of a zero, so an unmeasured
    // container does not look idle.
    case DockerTableColumn::cpu: return row.stats ? dockerPercentText(row.stats->cpuPercent) : dockerMissingText();
    case DockerTableColumn::memory: return row.stats ? dockerBytesText(row.stats->memoryUsage) : dockerMissingText();
    case DockerTableColumn::network:
        // Both rates go into one text, split by a line break, as the delegate paints them on two
        // lines. The rate helpers take the optional statistics as they are, so no test is needed
        // here.
        return QString(QStringLiteral("↓ ") + networkRxRateText(row.stats) + QLatin1Char('\n') +
                       QStringLiteral("↑ ") + networkTxRateText(row.stats));
    case DockerTableColumn::ports: return container.ports.isEmpty() ? dockerMissingText() : container.ports;
    case DockerTableColumn::runningFor: return dockerRunningForText(container);
    }
    return {};
}

namespace {

// One font of the table's cells with what painting asks of it again and
// again: its metrics and the widths of the texts it has drawn (names, images
// and ports repeat from repaint to repaint; measuring shapes them anew).
class CellFont {
public:
    explicit CellFont(QFont font) : font_(std::move(font)), metrics_(font_) {}
    const QFont& font() const { return font_; }
    double width(const QString& text) const
    {
        // A hit returns the stored width without measuring. The cache holds for this font alone,
        // which is why each CellFont has its own.
        if (const auto it = widths_.constFind(text); it != widths_.constEnd())
            return *it;
        // Keeps the cache bounded as names and running times change. It is emptied whole before
        // the insert, so the new width is always in it when it is read back.
        if (widths_.size() > 4096)
            widths_.clear();
        return *widths_.insert(text, metrics_.horizontalAdvance(text));
    }
    // The text as it fits in `room`, cut with an ellipsis when it does not.
    QString fitted(const QString& text, double room) const
    {
        // The width test comes first so that a text that fits, the usual case in a wide column,
        // skips the eliding and comes back unchanged.
        return width(text) <= room ? text : metrics_.elidedText(text, Qt::ElideRight, room);
    }
    // One line, vertically centred in `rect`, cut to its width.
    void draw(QPainter& painter, const QRectF& rect, const QString& text, const QColor& color) const
    {
        painter.setFont(font_);
        painter.setPen(color);
        // drawText with a point places the baseline, not the top, so the ascent is added to the
        // centred top edge. With a rect 18 high and a font 14 high with an ascent of 11, the
        // baseline lies 2 + 11 = 13 below the top.
        const double baseline = rect.top() + (rect.height() - metrics_.height()) / 2 + metrics_.ascent();
        painter.drawText(QPointF(rect.left(), baseline), fitted(text, rect.width()));
    }

private:
    // Must stay declared before metrics_: members are initialised in this order, and metrics_ is
    // built from font_ after the argument has been moved into it.
    QFont font_;
    QFontMetricsF metrics_;
    // Mutable because the delegate's paint is const and still has to fill the cache.
    mutable QHash<QString, double> widths_;
};

// Paints the cells of the container table in the design system's look.
class DockerContainerDelegate : public QStyledItemDelegate {
public:
    DockerContainerDelegate(DockerContainerTableModel* model, QObject* parent)
        : QStyledItemDelegate(parent), model_(model), caption_(TWFont::style(TextStyle::caption)),
          mono_(TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced)),
          name_(TWFont::style(TextStyle::body, QFont::Medium)), body_(TWFont::style(TextStyle::body)),
          caption2Mono_(TWFont::style(TextStyle::caption2, QFont::Normal, FontDesign::monospaced))
    {
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        // The column is clamped to the table's eight entries, so an invalid index, whose column is
        // -1, gives the first column's width instead of reading outside the array.
        return {kColumns[std::clamp(index.column(), 0, 7)].ideal, kRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Returns before painter->save(), so save and restore stay paired on both ways out.
        if (!index.isValid() || index.row() >= model_->rowCount())
            return;
        const ColorScheme scheme = colorSchemeOf(qobject_cast<const QWidget*>(option.widget));
        // The view hands the same painter to cell after cell. Restoring it at the end keeps this
        // cell's clip, font, pen and render hint out of the next one.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Selection goes before striping: a selected odd row gets the accent tint alone, not both
        // fills. Rows 1, 3, 5 and so on are striped, counted by shown position, so the stripes
        // stay regular after a sort.
        if (option.state & QStyle::State_Selected) {
            QColor fill = TW::accent().resolve(scheme);
            fill.setAlphaF(0.16);
            painter->fillRect(option.rect, fill);
        } else if (index.row() % 2 == 1) {
            painter->fillRect(option.rect, TW::insetFill().resolve(scheme));
        }
        // Set after the background fills and before the contents, so pills, meters and symbols
        // cannot spill into the neighbouring cells.
        painter->setClipRect(option.rect);
        const DockerContainerRow& row = model_->rowAt(index.row());
        // Leaves 8 pixels free on each side: a column 190 wide has 174 for its contents.
        const QRectF cell = QRectF(option.rect).adjusted(8, 0, -8, 0);
        const QColor ink = TW::ink().resolve(scheme);
        const QColor secondary = TW::systemSecondary().resolve(scheme);
        const CellFont& caption = caption_;
        const CellFont& mono = mono_;
        const auto drawLine = [&](const QRectF& rect, const QString& text, const CellFont& font, const QColor& color) {
            font.draw(*painter, rect, text, color);
        };
        switch (columnOf(index.column())) {
        case DockerTableColumn::container: {
            const QColor tint =
                row.container.state == DockerContainerState::running ? TW::positive().resolve(scheme) : secondary;
            SymbolImage::paint(*painter, QRectF(cell.left(), cell.center().y() - 8, 16, 16),
                               QStringLiteral("shippingbox.fill"), tint);
            // The symbol takes 16 pixels and 8 more keep the text off it, hence the 24 taken from
            // both the left edge and the width.
            const QRectF text(cell.left() + 24, cell.top(), cell.width() - 24, cell.height());
            drawLine(QRectF(text.left(), text.top() + 3, text.width(), text.height() / 2 - 2), row.container.name,
                     name_, ink);
            // The short id on the second line tells containers with similar names apart.
            drawLine(QRectF(text.left(), text.center().y() + 1, text.width(), text.height() / 2 - 4),
                     dockerShortID(row.container.id), caption2Mono_, secondary);
            break;
        }
        case DockerTableColumn::state:
            DockerStatePill::paint(*painter, cell, row.container.state, scheme);
            break;
        case DockerTableColumn::image:
            drawLine(cell, row.container.image, body_, ink);
            break;
        case DockerTableColumn::cpu:
            // The bar is capped at full while the text keeps the real figure: 250 percent,
            // possible when several cores are busy, fills the bar and still reads as 250 percent.
            if (row.stats)
                DockerTableMeter::paint(*painter, cell, std::min(1.0, row.stats->cpuPercent / 100),
                                        dockerPercentText(row.stats->cpuPercent), TW::color(TW::Metric::cpu), scheme);
            else
                drawLine(cell, dockerMissingText(), caption, secondary);
            break;
        case DockerTableColumn::memory:
            // Here the bar and the text come from different values: the bar shows the percentage,
            // the text the bytes in use.
            if (row.stats)
                DockerTableMeter::paint(*painter, cell, std::min(1.0, row.stats->memoryPercent / 100),
                                        dockerBytesText(row.stats->memoryUsage), TW::color(TW::Metric::memory), scheme);
            else
                drawLine(cell, dockerMissingText(), caption, secondary);
            break;
        case DockerTableColumn::network: {
            const CellFont& font = caption2Mono_;
            drawLine(QRectF(cell.left(), cell.top() + 3, cell.width(), cell.height() / 2 - 2),
                     QStringLiteral("↓ ") + networkRxRateText(row.stats), font, secondary);
            drawLine(QRectF(cell.left(), cell.center().y() + 1, cell.width(), cell.height() / 2 - 4),
                     QStringLiteral("↑ ") + networkTxRateText(row.stats), font, secondary);
            break;
        }
        case DockerTableColumn::ports:
            drawLine(cell, row.container.ports.isEmpty() ? dockerMissingText() : row.container.ports, mono, ink);
            break;
        case DockerTableColumn::runningFor: {
            const QString text = dockerRunningForText(row.container);
            // A busy row gives up 18 pixels for the mark: a gap of 4, the symbol of 12 and 2 to
            // spare. With a cell 104 wide the text has 86, so the symbol ends at 102 at the
            // latest.
            const double room = row.performing ? cell.width() - 18 : cell.width();
            // The text is cut here, ahead of drawing, because the mark is placed after the width
            // of what is really shown, not of the full text.
            const QString shown = caption.fitted(text, room);
            drawLine(QRectF(cell.left(), cell.top(), room, cell.height()), shown, caption, ink);
            if (row.performing)
                SymbolImage::paint(*painter,
                                   QRectF(cell.left() + caption.width(shown) + 4, cell.center().y() - 6, 12, 12),
                                   QStringLiteral("ellipsis"), secondary);
            break;
        }
        }
        painter->restore();
    }

private:
    // Not owned. The table widget is the model's parent, and the model must outlive any painting.
    DockerContainerTableModel* model_;
    const CellFont caption_;
    const CellFont mono_;
    const CellFont name_;
    const CellFont body_;
    const CellFont caption2Mono_;
};

} // namespace

DockerContainerTable::DockerContainerTable(QWidget* parent) : QWidget(parent)
{
    model_ = new DockerContainerTableModel(this);

    titleGroup_ = new QWidget;
    auto* titleRow = new QHBoxLayout(titleGroup_);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(8);
    titleRow->addWidget(new StyledLabel(localized("Docker 容器列表"), TextStyle::headline));
    count_ = new StyledLabel(QStringLiteral("0"), TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                             TW::systemSecondary());
    count_->setObjectName(QStringLiteral("dockerCountBadge"));
    count_->setContentsMargins(7, 3, 7, 3);
    titleRow->addWidget(count_);
    // A fixed size keeps the group at its size hint, the same value arrangeToolbar uses to judge
    // whether one row is enough.
    titleGroup_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    controls_ = new QWidget;
    auto* controlsRow = new QHBoxLayout(controls_);
    controlsRow->setContentsMargins(0, 0, 0, 0);
    controlsRow->setSpacing(10);
    QVariantList filters;
    for (DockerContainerFilter filter : allDockerContainerFilters())
        filters.append(rawValue(filter));
    // Segments carry raw values in a QVariant, so the label callback turns each back into a
    // filter; a value that does not convert is labelled as the "all" filter.
    filter_ = new TWSegmented(filters, [](const QVariant& option) {
        return title(dockerContainerFilterFromRawValue(option.toString()).value_or(DockerContainerFilter::all));
    }, TWSegmentedOptions{true});
    filter_->setAccessibleName(localized("筛选容器"));
    filter_->setFixedWidth(270);
    filter_->setSelection(rawValue(DockerContainerFilter::all));
    connect(filter_, &TWSegmented::selectionChosen, this, [this](const QVariant& option) {
        // A value that is no known filter changes nothing and is not reported.
        if (const auto filter = dockerContainerFilterFromRawValue(option.toString())) {
            filter_->setSelection(option);
            Q_EMIT filterChosen(*filter);
        }
    });
    search_ = new QLineEdit;
    search_->setPlaceholderText(localized("搜索容器、镜像或端口"));
    search_->setClearButtonEnabled(true);
    search_->setMinimumWidth(120);
    search_->setMaximumWidth(230);
    // textEdited is sent for the user's edits but not for setText, so setSearchText does not echo
    // back to the page as a new search.
    connect(search_, &QLineEdit::textEdited, this, &DockerContainerTable::searchTextEdited);
    controlsRow->addWidget(filter_);
    controlsRow->addWidget(search_, 1);

    table_ = new QTableView;
    // Has to come before the connection to selectionModel() below, since setting a model gives the
    // view a new selection model.
    table_->setModel(model_);
    // A view does not take ownership of its delegate, so the table is passed as its parent to have
    // it deleted.
    table_->setItemDelegate(new DockerContainerDelegate(model_, table_));
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setShowGrid(false);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setWordWrap(false);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The delegate draws the selected row's tint; the style draws none.
    QPalette palette = table_->palette();
    palette.setColor(QPalette::Highlight, Qt::transparent);
    palette.setColor(QPalette::Base, Qt::transparent);
    table_->setPalette(palette);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(kRowHeight);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Sorting is not enabled on the view itself: clicks go to clickHeader, rebuildRows orders the
    // rows, and the indicator is just a drawing of sortOrder_.
    table_->horizontalHeader()->setSectionsClickable(true);
    table_->horizontalHeader()->setSortIndicatorShown(true);
    table_->horizontalHeader()->setHighlightSections(false);
    // The starting widths add up to 1110; in a wider view the running time column takes what is
    // left.
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->horizontalHeader()->setMinimumSectionSize(60);
    for (int column = 0; column < DockerContainerTableModel::columns; ++column)
        table_->setColumnWidth(column, kColumns[column].ideal);
    table_->horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
    // Redraw whole rows: a changed row's meters and rates sit in every column.
    connect(model_, &QAbstractItemModel::dataChanged, table_->viewport(), qOverload<>(&QWidget::update));
    connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this, &DockerContainerTable::clickHeader);
    connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                // Changes under applyingSelection_ come from setSelection or rebuildRows, and
                // reporting them would hand the page its own choice back. An invalid current index
                // leaves selection_ alone, so the container can be selected again if it returns.
                if (applyingSelection_ || !current.isValid())
                    return;
                selection_ = model_->rowAt(current.row()).container.id;
                Q_EMIT selectionChosen(selection_);
            });
    // Activating the row that is already current causes no currentRowChanged, so this reports the
    // choice once more.
    connect(table_, &QTableView::activated, this, [this](const QModelIndex& index) {
        if (!index.isValid())
            return;
        selection_ = model_->rowAt(index.row()).container.id;
        Q_EMIT selectionChosen(selection_);
    });
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
        const QModelIndex index = table_->indexAt(point);
        QStringList ids;
        // A click on empty space leaves the list empty, for which menuFor returns no menu.
        if (index.isValid())
            ids.append(model_->rowAt(index.row()).container.id);
        QMenu* menu = menuFor(ids, this);
        if (!menu)
            return;
        // popup returns at once, so the menu cannot be deleted here; it deletes itself when it
        // closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // The requested point is in the viewport's coordinates, not the table's; mapping it from
        // the table would shift the menu by the header's height.
        menu->popup(table_->viewport()->mapToGlobal(point));
    });

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    toolbar_ = new QGridLayout;
    toolbar_->setContentsMargins(0, 0, 0, 0);
    toolbar_->setHorizontalSpacing(10);
    toolbar_->setVerticalSpacing(10);
    column->addLayout(toolbar_);
    column->addWidget(table_, 1);
    toolbarWide_ = false;
    // Run once the toolbar layout sits in the content's layout, so the groups get a parent when
    // they are added. The empty toolbar makes this first call go through whatever toolbarWide_
    // says.
    arrangeToolbar();

    auto* surface = new TWSurface(22, TW::card(), TWSurfaceOptions{12});
    surface->setContent(content);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(surface);
}

void DockerContainerTable::arrangeToolbar()
{
    // The 270 and 230 repeat the filter's fixed width and the search field's maximum set in the
    // constructor, and must change with them. With a title group 160 wide this gives 704: at 704
    // the toolbar is one row, at 703 it is two.
    const int needed = titleGroup_->sizeHint().width() + 10 + 270 + 10 + 230 + 24;
    const bool wide = width() >= needed;
    // Runs on every resize, so it leaves the layout alone until the threshold is crossed.
    if (wide == toolbarWide_ && toolbar_->count() > 0)
        return;
    toolbarWide_ = wide;
    toolbar_->removeWidget(titleGroup_);
    toolbar_->removeWidget(controls_);
    if (wide) {
        toolbar_->addWidget(titleGroup_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
        toolbar_->addWidget(controls_, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
        toolbar_->setColumnStretch(1, 1);
    } else {
        toolbar_->addWidget(titleGroup_, 0, 0, Qt::AlignLeft);
        toolbar_->addWidget(controls_, 1, 0, Qt::AlignLeft);
        // The grid remembers a column's stretch after its widgets are gone, so the wide layout's
        // value has to be reset.
        toolbar_->setColumnStretch(1, 0);
    }
}

void DockerContainerTable::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrangeToolbar();
}

// Replaces all three inputs together and rebuilds once, so rows never mix new containers with old
// statistics. The badge counts the containers passed in, which are already filtered.
void DockerContainerTable::setContents(const QList<DockerContainer>& containers,
                                       const QHash<QString, DockerContainerStats>& stats, const QSet<QString>& performing)
{
    containers_ = containers;
    stats_ = stats;
    performing_ = performing;
    count_->setText(QString::number(containers_.size()));
    rebuildRows();
}

void DockerContainerTable::rebuildRows()
{
    QList<DockerContainerRow> rows;
    const QList<DockerContainer> sorted = sortedContainers(containers_, sortOrder_);
    rows.reserve(sorted.size());
    for (const DockerContainer& container : sorted) {
        DockerContainerRow row{container, std::nullopt, performing_.contains(container.id)};
        const auto found = stats_.constFind(container.id);
        // A container without statistics keeps an empty optional, which the cells turn into the
        // missing mark.
        if (found != stats_.constEnd())
            row.stats = *found;
        rows.append(std::move(row));
    }
    // Rows that move or go take the view's current index with them: that is
    // not the user's choice, so it is not reported.
    applyingSelection_ = true;
    model_->setRows(std::move(rows));
    // Called while applyingSelection_ is still set, so view changes it brings about are covered by
    // the guard too.
    model_->flushPendingChanges();
    applyingSelection_ = false;
    // Looks the chosen id up again after a sort or refresh, since its row may have moved. For
    // example, a container that goes from row 2 to row 5 stays selected.
    setSelection(selection_);
}

QList<DockerContainer> DockerContainerTable::shownContainers() const
{
    // Read from the model rather than containers_, which keeps the order in which the page passed
    // them.
    QList<DockerContainer> shown;
    for (const DockerContainerRow& row : model_->rows())
        shown.append(row.container);
    return shown;
}

void DockerContainerTable::setSearchText(const QString& text)
{
    // setText moves the cursor to the end and drops the undo history, so an equal text is left
    // alone while the user types.
    if (search_->text() != text)
        search_->setText(text);
}

void DockerContainerTable::setFilter(DockerContainerFilter filter)
{
    filter_->setSelection(rawValue(filter));
}

// Never emits selectionChosen. An id that is not among the rows clears the highlight but stays in
// selection_, so a later rebuildRows selects it if it appears.
void DockerContainerTable::setSelection(const std::optional<QString>& id)
{
    selection_ = id;
    applyingSelection_ = true;
    const int row = id ? model_->rowOf(*id) : -1;
    if (row >= 0) {
        // Clearing a selection leaves the current index in place, so the right row may be current
        // and yet not highlighted; both are tested before the call is skipped.
        if (table_->selectionModel()->currentIndex().row() != row || !table_->selectionModel()->hasSelection())
            table_->selectionModel()->setCurrentIndex(model_->index(row, 0),
                                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    } else {
        table_->selectionModel()->clearSelection();
    }
    applyingSelection_ = false;
}

void DockerContainerTable::clickHeader(int column)
{
    // Both paths below read sortOrder_.first(), so the order must hold at least one key. That
    // first key alone decides the arrow.
    const std::optional<DockerSortKey> key = DockerContainerTableModel::sortKey(column);
    if (!key) {
        // A column that does not sort keeps the indicator where it was.
        for (int c = 0; c < DockerContainerTableModel::columns; ++c)
            if (DockerContainerTableModel::sortKey(c) == sortOrder_.first().key)
                table_->horizontalHeader()->setSortIndicator(
                    c, sortOrder_.first().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
        return;
    }
    sortOrder_ = dockerSortOrderAfterClick(sortOrder_, *key);
    // On a mouse click the header view flips the arrow by itself, which need not match the new
    // order, so it is set from sortOrder_.
    table_->horizontalHeader()->setSortIndicator(column,
                                                 sortOrder_.first().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    rebuildRows();
}

QMenu* DockerContainerTable::menuFor(const QStringList& rowIDs, QWidget* parent)
{
    if (rowIDs.isEmpty())
        return nullptr;
    // Only the first id counts, as the table selects single rows. It is looked up among the latest
    // containers, so the entries follow the current state.
    const std::optional<DockerContainer> container = dockerContainerWithID(containers_, rowIDs.first());
    if (!container)
        return nullptr;
    auto* menu = new QMenu(parent);
    const double ratio = devicePixelRatioF();
    const QColor ink = TW::ink().resolve(colorSchemeOf(this));
    for (const DockerCommandEntry& entry : dockerContainerMenu(container->state)) {
        if (entry.kind == DockerCommandEntry::Kind::divider) {
            menu->addSeparator();
            continue;
        }
        // Colours are resolved when the menu is built, so it follows the colour scheme in force at
        // that time.
        const QColor tint = entry.destructive ? TW::critical().resolve(colorSchemeOf(this)) : ink;
        QAction* action = menu->addAction(QIcon(SymbolImage::pixmap(entry.symbol, 16, tint, ratio)), entry.title);
        // The signal is sent later, when containers_ may have been replaced, so the handler keeps
        // its own copies of the container and the entry.
        const DockerContainer target = *container;
        connect(action, &QAction::triggered, this, [this, entry, target] {
            switch (entry.kind) {
            case DockerCommandEntry::Kind::terminal: Q_EMIT terminalRequested(target); break;
            case DockerCommandEntry::Kind::logs: Q_EMIT logsRequested(target); break;
            // Dereferences entry.action, so an entry of this kind must carry an action.
            case DockerCommandEntry::Kind::action: Q_EMIT actionRequested(*entry.action, target); break;
            case DockerCommandEntry::Kind::divider: break;
            }
        });
    }
    return menu;
}

} // namespace tw
