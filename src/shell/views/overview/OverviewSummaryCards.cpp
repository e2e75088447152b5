/*
 * Lays out the fleet overview's cards and fills the Proxmox and Linux summary cards. Both grids
 * take their columns from gridColumns(), answer heightForWidth() for the layout around them and
 * position children in place(), which invalidate() requests through a TurnCoalescer.
 * OverviewFlowGrid keeps the widgets it is given, while OverviewCardGrid keeps an item count and
 * has its callbacks measure, make or reuse cards near the visible part of the scroll area. Clicks
 * inside a card leave it as navigate or action signals. A Proxmox card gets its content in the
 * constructor; a Linux card can also take another server's through setCard().
 */
#include "shell/views/overview/OverviewSummaryCards.h"

#include "design/SymbolImage.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "design/views/SheetControls.h"
#include "design/views/TWEffect.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxUptimeText.h"
#include "shell/overview/OverviewLabels.h"
#include "shell/views/overview/OverviewComponents.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QElapsedTimer>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tw {

// --- OverviewFlowGrid

namespace {

// How a grid of these options fills a width: the column count, the width of
// a column and the left edge of the (centred) first column.
struct GridColumns {
    int count = 1;
    double cell = 0;
    double left = 0;
};

// With a minimum of 300, a spacing of 16 and a width of 1000, floor(1016 / 316) gives 3 columns of
// (1000 - 32) / 3 = 322.67. If the maximum width is 310, the columns use 3 * 310 + 32 = 962 and
// the first one starts at 19.
GridColumns gridColumns(const OverviewFlowGrid::Options& options, double width)
{
    // n columns have only n - 1 gaps between them, so one spacing is added to the width before
    // dividing. A fixed count skips this calculation, and with it the minimum width.
    int columns = options.fixedColumns.value_or(
        int(std::floor((width + options.columnSpacing) / (options.minimumWidth + options.columnSpacing))));
    // The maximum also caps a fixed count.
    if (options.maximumColumns)
        columns = std::min(columns, *options.maximumColumns);
    // The callers step through their items by this count, so a zero from a very narrow width would
    // keep their loops from ending.
    columns = std::max(1, columns);
    double cell = (width - options.columnSpacing * (columns - 1)) / columns;
    if (options.maximumWidth)
        cell = std::min(cell, *options.maximumWidth);
    const double used = cell * columns + options.columnSpacing * (columns - 1);
    return {columns, cell, std::max(0.0, (width - used) / 2)};
}

} // namespace

// The coalescer calls place() for the requests that invalidate() makes, so several changes in a
// row can share one placement.
OverviewFlowGrid::OverviewFlowGrid(Options options, QWidget* parent)
    : QWidget(parent), options_(options), placement_(std::make_unique<TurnCoalescer>(this, [this] { place(); }))
{
    // The height depends on how many columns fit, so the surrounding layout has to ask
    // heightForWidth() instead of relying on the size hint alone.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The grid becomes the widget's parent and so its owner. setParent() leaves a widget hidden, which
// is why show() has to follow it.
void OverviewFlowGrid::addWidget(QWidget* widget)
{
    widget->setParent(this);
    widgets_.append(widget);
    widget->show();
    invalidate();
}

// Both caches must go together: a stale measured_ would report the old height to the parent
// layout, and a stale placedWidth_ would make place() return without moving anything.
void OverviewFlowGrid::invalidate()
{
    measured_.reset();
    placedWidth_.reset();
    updateGeometry();
    placement_->request();
}

// The index must be that of an existing widget. The old widget is deleted at once, so pointers to
// it are dead after the call, and it must not be made from one of that widget's own handlers.
void OverviewFlowGrid::replaceWidget(int index, QWidget* widget)
{
    widget->setParent(this);
    delete widgets_[index];
    widgets_[index] = widget;
    widget->show();
    invalidate();
}

void OverviewFlowGrid::setFixedColumns(std::optional<int> columns)
{
    if (options_.fixedColumns == columns)
        return;
    options_.fixedColumns = columns;
    invalidate();
}

int OverviewFlowGrid::columnCount(double width) const
{
    return gridColumns(options_, width).count;
}

// Children whose height follows their width are measured at the column width; for the others the
// height of their size hint counts.
int OverviewFlowGrid::childHeight(QWidget* child, int width)
{
    return child->hasHeightForWidth() ? child->heightForWidth(width) : child->sizeHint().height();
}

// Adds up the tallest child of each row, with the row spacing between rows. Heights of 80, 100 and
// 90 in two columns with a spacing of 4 give 100 + 4 + 90 = 194. Only the last width asked for is
// remembered, until invalidate() clears it.
int OverviewFlowGrid::heightForWidth(int width) const
{
    if (widgets_.isEmpty())
        return 0;
    if (measured_ && measured_->first == width)
        return measured_->second;
    const GridColumns grid = gridColumns(options_, width);
    const int columns = grid.count;
    const double cell = grid.cell;
    double height = 0;
    for (int start = 0; start < widgets_.size(); start += columns) {
        int row = 0;
        // Children are measured at the truncated column width here and in place(), so that the
        // height reported and the rows laid out agree.
        for (int i = start; i < std::min<int>(start + columns, widgets_.size()); ++i)
            row = std::max(row, childHeight(widgets_[i], int(cell)));
        height += row + (start > 0 ? options_.rowSpacing : 0);
    }
    measured_ = std::pair{width, int(std::ceil(height))};
    return measured_->second;
}

QSize OverviewFlowGrid::sizeHint() const
{
    // Before the first layout the widget's width says little, so the hint is worked out for at
    // least 400.
    const int w = std::max(width(), 400);
    return {w, heightForWidth(w)};
}

// A zero minimum lets the surrounding layout make the grid narrower, which then drops columns
// instead of forcing its parent wider.
QSize OverviewFlowGrid::minimumSizeHint() const
{
    return {0, 0};
}

void OverviewFlowGrid::resizeEvent(QResizeEvent*)
{
    placement_->flushNow();
    // Returns at once if the children already stand at this width, so it costs nothing after a
    // placement that has just been made.
    place();
}

void OverviewFlowGrid::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    paintChildShadows(this, painter, event->rect());
}

bool OverviewFlowGrid::event(QEvent* event)
{
    // There is no QLayout here, so the grid itself has to react when a child's updateGeometry()
    // posts a LayoutRequest to it. Without this a child that grew would keep its old height.
    if (event->type() == QEvent::LayoutRequest)
        invalidate();
    return QWidget::event(event);
}

void OverviewFlowGrid::place()
{
    // Repeated calls at one width do nothing. A change in the children therefore has to pass
    // through invalidate(), which clears placedWidth_.
    if (widgets_.isEmpty() || placedWidth_ == width())
        return;
    placedWidth_ = width();
    const GridColumns grid = gridColumns(options_, width());
    const int columns = grid.count;
    const double cell = grid.cell;
    const double left = grid.left;
    double y = 0;
    for (int start = 0; start < widgets_.size(); start += columns) {
        const int end = std::min<int>(start + columns, widgets_.size());
        int row = 0;
        for (int i = start; i < end; ++i)
            row = std::max(row, childHeight(widgets_[i], int(cell)));
        for (int i = start; i < end; ++i) {
            const double x = left + (i - start) * (cell + options_.columnSpacing);
            // With several fixed columns each child keeps its own height, otherwise it is
            // stretched to the tallest in its row. In a row of 80 and 100 the first child is 80
            // high in the fixed case and 100 in the other; the next row starts below 100 either
            // way.
            const int h = options_.fixedColumns && columns > 1 ? childHeight(widgets_[i], int(cell)) : row;
            widgets_[i]->setGeometry(int(std::round(x)), int(y), int(std::round(cell)), h);
        }
        y += row + options_.rowSpacing;
    }
}

// --- OverviewCardGrid

OverviewCardGrid::OverviewCardGrid(OverviewFlowGrid::Options options, Cards cards, QWidget* parent)
    : QWidget(parent), options_(options), cards_(std::move(cards)),
      placement_(std::make_unique<TurnCoalescer>(this, [this] { place(); }))
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Call this whenever the items change, even if their number does not: it is also what refreshes
// the cards in view. A negative count is taken as zero.
void OverviewCardGrid::setCount(int count)
{
    count_ = std::max(0, count);
    // Cards of items that are gone wait for the next item that comes into view.
    for (auto it = live_.begin(); it != live_.end();) {
        // live_ is keyed by item index, so each key from the new count on belongs to an item that
        // no longer exists.
        if (it.key() >= count_) {
            it.value()->hide();
            spare_.append(it.value());
            it = live_.erase(it);
        } else {
            ++it;
        }
    }
    // The cards that exist show their item's new value now, so that what
    // is in view never shows an older list than the page was given.
    for (auto it = live_.begin(); it != live_.end(); ++it) {
        // reuse() puts an item's content into an existing card and returns false if that card
        // cannot take it. A new card then replaces it under the same index; it gets its geometry
        // and is shown in the next place().
        if (!cards_.reuse(it.value(), it.key())) {
            delete it.value();
            it.value() = cards_.make(it.key());
            it.value()->setParent(this);
        }
    }
    // Needed even for an unchanged count, because the new items may have other heights and so move
    // the rows below them.
    invalidate();
}

// Returns the cards that exist, in index order, which are those near the view and not one for each
// item. An outstanding or partial placement is completed first, without the time budget, so that
// the caller sees a settled state.
QList<QWidget*> OverviewCardGrid::cards()
{
    if (placement_->isPending() || incomplete_)
        place(true);
    return live_.values();
}

QList<int> OverviewCardGrid::cardIndexes()
{
    if (placement_->isPending() || incomplete_)
        place(true);
    return live_.keys();
}

// Null for an item that is too far from the view to have a card, as well as for an index out of
// range.
QWidget* OverviewCardGrid::cardAt(int index)
{
    if (placement_->isPending() || incomplete_)
        place(true);
    return live_.value(index);
}

void OverviewCardGrid::setFixedColumns(std::optional<int> columns)
{
    if (options_.fixedColumns == columns)
        return;
    options_.fixedColumns = columns;
    invalidate();
}

int OverviewCardGrid::columnCount(double width) const
{
    return gridColumns(options_, width).count;
}

// Measures all items through cards_.height(), without needing a card for them, and keeps the
// result for one width. The reference returned is to that cache, so a later call with another
// width changes what an earlier caller still holds.
const OverviewCardGrid::Rows& OverviewCardGrid::rows(int width) const
{
    if (rows_.width == width)
        return rows_;
    const GridColumns grid = gridColumns(options_, width);
    rows_ = {width, grid.count, grid.cell, grid.left, {}};
    rows_.tops.reserve(std::size_t(count_ / grid.count + 2));
    double y = 0;
    for (int start = 0; start < count_; start += grid.count) {
        // tops holds the top of each row and, as one more entry, the bottom of the last row
        // without a trailing gap. Five items of height 100 in two columns with a spacing of 10
        // give 0, 110, 220 and 320.
        rows_.tops.push_back(int(y));
        int row = 0;
        for (int i = start; i < std::min(start + grid.count, count_); ++i)
            row = std::max(row, cards_.height(i, int(grid.cell)));
        y += row + options_.rowSpacing;
    }
    rows_.tops.push_back(int(std::ceil(count_ > 0 ? y - options_.rowSpacing : 0)));
    return rows_;
}

// Finds an item's place from the row tops alone, so it also works for items without a card. An
// index out of range gives an empty rectangle.
QRect OverviewCardGrid::itemRect(int index) const
{
    if (index < 0 || index >= count_)
        return {};
    const Rows& r = rows(width());
    const int row = index / r.columns;
    const int column = index % r.columns;
    const double x = r.left + column * (r.cell + options_.columnSpacing);
    // The distance between two tops includes the gap, except for the last row, whose next entry is
    // already the bottom. With tops 0, 110, 220, 320 and a spacing of 10, row 1 gives 220 - 110 -
    // 10 = 100 and row 2 gives 320 - 220 = 100.
    const int rowHeight = r.tops[std::size_t(row) + 1] - r.tops[std::size_t(row)] -
                          (std::size_t(row) + 2 < r.tops.size() ? int(options_.rowSpacing) : 0);
    // As in OverviewFlowGrid::place(), cards in several fixed columns keep their own height and
    // others fill their row.
    const int h = options_.fixedColumns && r.columns > 1 ? cards_.height(index, int(r.cell)) : rowHeight;
    return {int(std::round(x)), r.tops[std::size_t(row)], int(std::round(r.cell)), h};
}

int OverviewCardGrid::heightForWidth(int width) const
{
    return count_ > 0 ? rows(width).tops.back() : 0;
}

QSize OverviewCardGrid::sizeHint() const
{
    const int w = std::max(width(), 400);
    return {w, heightForWidth(w)};
}

QSize OverviewCardGrid::minimumSizeHint() const
{
    return {0, 0};
}

void OverviewCardGrid::invalidate()
{
    // No real width is -1, so the next rows() call measures everything again.
    rows_.width = -1;
    updateGeometry();
    placement_->request();
}

void OverviewCardGrid::resizeEvent(QResizeEvent*)
{
    placement_->flushNow();
    place();
}

void OverviewCardGrid::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // An ancestor may have been put into a scroll area since the last look, and such a change
    // sends this widget no ParentChange of its own.
    trackViewport();
    place();
}

bool OverviewCardGrid::event(QEvent* event)
{
    if (event->type() == QEvent::ParentChange)
        trackViewport();
    return QWidget::event(event);
}

// The grid follows the scroll area it sits in: the widget the area scrolls
// moves, and its viewport resizes.
void OverviewCardGrid::trackViewport()
{
    QWidget* scrolled = this;
    QWidget* viewport = nullptr;
    // Climbs until the parent is the viewport of a scroll area; w is then the widget that the area
    // moves. Comparing with viewport() is necessary because scroll bars and corner widgets sit
    // below the area too.
    for (QWidget* w = this; w && w->parentWidget(); w = w->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(w->parentWidget()->parentWidget());
        if (area && area->viewport() == w->parentWidget()) {
            scrolled = w;
            viewport = w->parentWidget();
            break;
        }
    }
    // Leaves early when nothing changed; otherwise the filters come off the old widgets before
    // they go onto the new ones, so that a former scroll area no longer triggers placements.
    if (viewport == viewport_ && scrolled == scrolled_)
        return;
    if (viewport_)
        viewport_->removeEventFilter(this);
    if (scrolled_)
        scrolled_->removeEventFilter(this);
    viewport_ = viewport;
    scrolled_ = viewport ? scrolled : nullptr;
    if (viewport_)
        viewport_->installEventFilter(this);
    if (scrolled_ && scrolled_ != this)
        scrolled_->installEventFilter(this);
}

bool OverviewCardGrid::eventFilter(QObject* watched, QEvent* event)
{
    // Scrolling and viewport resizes change which items are in view without resizing the grid, so
    // resizeEvent() would not notice them. The event itself is passed on.
    if ((watched == viewport_ && event->type() == QEvent::Resize) ||
        (watched == scrolled_ && event->type() == QEvent::Move))
        place();
    return QWidget::eventFilter(watched, event);
}

// The vertical range, in the grid's coordinates, for which cards should exist. A viewport 800 high
// and scrolled down by 1000 gives 600 to 2200.
std::pair<int, int> OverviewCardGrid::window() const
{
    // Before the grid is in a scroll area (or shown), the first screenful.
    int top = 0;
    int height = 1080;
    // mapFrom() requires the viewport to be an ancestor, which may have stopped being true since
    // trackViewport() last ran.
    if (viewport_ && viewport_->height() > 0 && viewport_->isAncestorOf(this)) {
        top = mapFrom(viewport_.data(), QPoint(0, 0)).y();
        height = viewport_->height();
    }
    return {top - height / 2, top + height + height / 2};
}

// Gives the items in the window a card and takes the cards of all others away. With `complete`
// set, every wanted card is made in this pass; otherwise cards outside the view may wait for a
// later one.
void OverviewCardGrid::place(bool complete)
{
    placement_->flushNow();
    // A grid squeezed to no width keeps the cards it has instead of arranging them for a width
    // nobody sees.
    if (width() <= 0 && !live_.isEmpty())
        return;
    // A grid placed before its first show (a resize on the way) already
    // sits in its scroll area: what is in view comes from there.
    if (!viewport_)
        trackViewport();
    QElapsedTimer clock;
    clock.start();
    const Rows& r = rows(std::max(width(), 1));
    QList<int> wanted;
    // The part of the window in view (the window is the view and half a
    // view above and below it).
    int viewFrom = 0;
    int viewTo = 0;
    if (count_ > 0) {
        const auto [from, to] = window();
        // The window is twice as high as the view, so a quarter of it comes off at each end: 600
        // to 2200 becomes 1000 to 1800.
        viewFrom = from + (to - from) / 4;
        viewTo = to - (to - from) / 4;
        // The rows that reach into the window.
        const auto first = std::upper_bound(r.tops.begin(), r.tops.end() - 1, from);
        // The first top beyond `from` belongs to the row after the one that contains it, hence the
        // step back; a `from` above the grid is held at row 0. With tops 0, 110, 220 and 330, a
        // window from 150 to 300 gives firstRow 1 and endRow 3, so rows 1 and 2. The closing
        // bottom entry is left out of both searches because it starts no row.
        const int firstRow = int(std::max<std::ptrdiff_t>(0, (first - r.tops.begin()) - 1));
        const auto last = std::lower_bound(r.tops.begin(), r.tops.end() - 1, to);
        const int endRow = int(last - r.tops.begin());
        for (int i = firstRow * r.columns; i < std::min(count_, endRow * r.columns); ++i)
            wanted.append(i);
    }
    // Cards that left the window become spares.
    for (auto it = live_.begin(); it != live_.end();) {
        // The binary search relies on `wanted` being in ascending order, as the loop above builds
        // it. Retiring cards before filling gaps lets the loop below reuse them in the same pass.
        if (!std::binary_search(wanted.begin(), wanted.end(), it.key())) {
            it.value()->hide();
            spare_.append(it.value());
            it = live_.erase(it);
        } else {
            ++it;
        }
    }
    // Time after which missing cards outside the view are put off, so that fast scrolling is not
    // held up by them. The clock also covers measuring the rows. Cards in view are made however
    // long it takes.
    constexpr qint64 marginBudgetMs = 8;
    bool deferred = false;
    for (const int index : wanted) {
        QWidget* card = live_.value(index);
        if (!card && !complete && clock.elapsed() >= marginBudgetMs) {
            const QRect rect = itemRect(index);
            if (rect.bottom() < viewFrom || rect.top() > viewTo) {
                deferred = true;
                continue;
            }
        }
        if (!card) {
            // Spares are tried from the last one added. One that refuses the item is deleted and
            // not put back, so the loop ends with a usable card or with no spares left.
            while (!card && !spare_.isEmpty()) {
                QWidget* spare = spare_.takeLast();
                if (cards_.reuse(spare, index))
                    card = spare;
                else
                    delete spare;
            }
            if (!card) {
                card = cards_.make(index);
                card->setParent(this);
            }
            live_.insert(index, card);
        }
        // Cards that were already live are positioned too, since a new width or changed heights
        // above them may have moved their row.
        card->setGeometry(itemRect(index));
        card->show();
    }
    // A few spares are kept for scrolling; more would only hold memory.
    while (spare_.size() > std::max<qsizetype>(8, live_.size() / 2))
        delete spare_.takeLast();
    // Remembered so that cards(), cardIndexes() and cardAt() know to finish the work. The request
    // brings another pass with a fresh budget, and the margin fills over several passes.
    incomplete_ = deferred;
    if (deferred)
        placement_->request();
}

void OverviewCardGrid::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    paintChildShadows(this, painter, event->rect());
}

// --- Proxmox card

namespace {

// The column of a summary card's parts, 12 points apart; the card's shadow
// is painted by the grid below it.
QVBoxLayout* cardColumn(DesktopCard* card, QWidget* body)
{
    card->setShadowsPaintedBelow(true);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    return column;
}

using State = InfrastructureOverviewCollectionState;

// The two member pointers select which pair of figures to divide. 16 used of 64 gives 0.25 and 80
// of 64 is held at 1.0; without metrics, without either figure or with a total of zero or less
// there is no fraction.
std::optional<double> clampedFraction(const std::optional<PVEResourceSnapshot>& metrics,
                                      std::optional<qint64> PVEResourceSnapshot::*used,
                                      std::optional<qint64> PVEResourceSnapshot::*total)
{
    if (!metrics || !((*metrics).*used) || !((*metrics).*total) || *((*metrics).*total) <= 0)
        return std::nullopt;
    return std::clamp(double(*((*metrics).*used)) / double(*((*metrics).*total)), 0.0, 1.0);
}

// A plain link-style button ("查看全部").
class LinkButton : public OverviewButton {
public:
    explicit LinkButton(QString title) : title_(std::move(title))
    {
        // QAbstractButton paints no text of its own; setting it gives the button a name for
        // assistive technology, while paintEvent() draws title_.
        setText(title_);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override
    {
        const QFont f = TWFont::style(TextStyle::caption, QFont::DemiBold);
        return {int(std::ceil(textWidth(f, title_))) + 2, int(std::ceil(QFontMetricsF(f).height()))};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setFont(TWFont::style(TextStyle::caption, QFont::DemiBold));
        painter.setPen(color(TW::accent()));
        painter.drawText(rect(), Qt::AlignCenter, title_);
    }

private:
    QString title_;
};

// A centred caption line in an inset box (no guests, not loaded).
QWidget* guestPlaceholderBox(const QString& text, const QString& symbol)
{
    auto* box = new DesktopInsetSurface(8);
    auto* body = new QWidget;
    body->setMinimumHeight(48);
    auto* row = new QHBoxLayout(body);
    row->setAlignment(Qt::AlignCenter);
    row->setSpacing(6);
    if (!symbol.isEmpty()) {
        row->addWidget(new OverviewSymbolView(symbol, 13, TW::inkSecondary()));
    }
    auto* label = new StyledLabel(text, TextStyle::caption, TW::inkSecondary());
    label->setObjectName(QStringLiteral("guestPlaceholder"));
    row->addWidget(label);
    box->setContent(body);
    return box;
}

} // namespace

// No `instances` means that the guests have not been loaded, while an empty list means that there
// are none; the two lead to different placeholders.
PVEOverviewSummaryCard::PVEOverviewSummaryCard(const PVEOverviewCardModel& card,
                                               std::optional<std::vector<PVEInstanceSummary>> instances,
                                               QWidget* parent)
    : DesktopCard(16, 22, parent), card_(card)
{
    const auto presentation = navigation();
    const NavigationRoute home = presentation.route;
    const QUuid id = card_.serverID;
    auto* body = new QWidget;
    QVBoxLayout* column = cardColumn(this, body);

    header_ = new SummaryCardHeader(QStringLiteral("square.stack.3d.up"), card_.sourceName,
                                    QStringLiteral("Proxmox VE"), card_.runtime, presentation.accessibilityLabel);
    // The route is copied when the card is built, so it stays that of the model passed in here.
    connect(header_, &QAbstractButton::clicked, this, [this, home] { Q_EMIT navigate(home); });
    column->addWidget(header_);

    // Five tiles: one row when they fit, else columns of at least 130.
    const InfrastructureOverviewCoverage cov = coverage();
    // The two counts are drawn as positive only while their data is current, so that old or
    // missing figures do not look like good news.
    const DynamicColor countTint = cov.collectionState() == State::current ? TW::positive() : TW::inkTertiary();
    const auto& m = card_.metrics;
    // CPU usage already is a fraction and is passed on as it stands, while memory and storage are
    // computed from used and total.
    const std::optional<double> cpu = m ? m->cpuUsage : std::nullopt;
    const auto memory = memoryFraction();
    const auto storage = storageFraction();
    const QString cpuDetail = m && m->cpuCores ? localized("%lld 个核心", {static_cast<long long>(*m->cpuCores)})
                                               : localized("等待指标");
    struct Tile {
        QString label, value, detail;
        DynamicColor tint;
        std::optional<ClusterMetricButton::Meter> meter;
        NavigationRoute route;
    };
    const auto optionalCount = [](std::optional<int> value) -> std::optional<std::int64_t> {
        return value ? std::optional<std::int64_t>(*value) : std::nullopt;
    };
    // In the order shown. The two counts have no meter and lead to the cluster's own route; the
    // other three show a meter and lead to the page of their resource.
    const Tile tiles[] = {
        {localized("节点在线"), overviewRatioText(optionalCount(card_.onlineNodeCount), optionalCount(card_.totalNodeCount)),
         cov.statusText(), countTint, std::nullopt, home},
        {localized("运行实例"),
         overviewRatioText(optionalCount(card_.runningInstanceCount), optionalCount(card_.totalInstanceCount)),
         localized("虚拟机与容器"), countTint, std::nullopt, home},
        {QStringLiteral("CPU"), overviewPercentText(cpu), cpuDetail, TW::inkTertiary(),
         ClusterMetricButton::Meter{cpu, TW::Metric::cpu}, NavigationRoute::pveResource(id, InfrastructureResource::cpu)},
        {localized("内存"), overviewPercentText(memory),
         overviewCapacityText(m ? m->memoryUsed : std::nullopt, m ? m->memoryTotal : std::nullopt), TW::inkTertiary(),
         ClusterMetricButton::Meter{memory, TW::Metric::memory},
         NavigationRoute::pveResource(id, InfrastructureResource::memory)},
        {localized("存储"), overviewPercentText(storage),
         overviewCapacityText(m ? m->storageUsed : std::nullopt, m ? m->storageTotal : std::nullopt), TW::inkTertiary(),
         ClusterMetricButton::Meter{storage, TW::Metric::disk},
         NavigationRoute::pveResource(id, InfrastructureResource::storage)},
    };
    // At a width of 400 three columns fit, so the five tiles wrap into rows of three and two.
    strip_ = new OverviewFlowGrid({std::nullopt, 130, std::nullopt, 5, 0, 4});
    for (const Tile& tile : tiles) {
        auto* button = new ClusterMetricButton(tile.label, tile.value, tile.detail, tile.tint, tile.meter);
        // `tile` refers to an array that ends with the constructor, so the click handler needs its
        // own copy of the route.
        const NavigationRoute route = tile.route;
        connect(button, &QAbstractButton::clicked, this, [this, route] { Q_EMIT navigate(route); });
        strip_->addWidget(button);
        tiles_.append(button);
    }
    auto* inset = new TWInsetSurface(14, {false, 0});
    auto* stripBody = new QWidget;
    auto* stripLayout = new QVBoxLayout(stripBody);
    stripLayout->setContentsMargins(0, 2, 0, 2);
    stripLayout->addWidget(strip_);
    inset->setContent(stripBody);
    column->addWidget(inset);

    // Guest heading and list.
    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(new StyledLabel(localized("实例"), TWFont::style(TextStyle::subheadline, QFont::DemiBold),
                                       TW::ink()));
    // Shows the cluster's total, which can be higher than the number of rows listed below.
    auto* count = new StyledLabel(card_.totalInstanceCount ? plainDecimal(*card_.totalInstanceCount)
                                                           : overviewAbsentText(),
                                  TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                  TW::inkTertiary());
    count->setObjectName(QStringLiteral("guestCount"));
    heading->addWidget(count);
    heading->addStretch(1);
    showAll_ = new LinkButton(localized("查看全部"));
    connect(showAll_, &QAbstractButton::clicked, this, [this, home] { Q_EMIT navigate(home); });
    heading->addWidget(showAll_);
    column->addLayout(heading);

    if (!instances) {
        guestPlaceholder_ = localized("实例数据尚未加载");
        column->addWidget(guestPlaceholderBox(guestPlaceholder_, QStringLiteral("rectangle.stack.badge.clock")));
    } else if (instances->empty()) {
        guestPlaceholder_ = localized("暂无实例");
        column->addWidget(guestPlaceholderBox(guestPlaceholder_, {}));
    } else {
        auto* guests = new QVBoxLayout;
        guests->setSpacing(5);
        // At most guestLimit guests get a row, taken from the front of the list in the order
        // given; the button in the heading leads to the rest.
        const int shown = std::min<int>(guestLimit, int(instances->size()));
        for (int i = 0; i < shown; ++i) {
            auto* row = new PVEInstanceOverviewRow((*instances)[std::size_t(i)]);
            const NavigationRoute route = NavigationRoute::pveInstance(id, (*instances)[std::size_t(i)].id);
            connect(row, &QAbstractButton::clicked, this, [this, route] { Q_EMIT navigate(route); });
            guests->addWidget(row);
            guestRows_.append(row);
        }
        column->addLayout(guests);
    }
    // Takes up the extra height when the grid stretches the card to the tallest in its row, so
    // that the parts stay together at the top.
    column->addStretch(1);
    setContent(body);
}

InfrastructureOverviewCardNavigationPresentation PVEOverviewSummaryCard::navigation() const
{
    return InfrastructureOverviewCardNavigationPresentation::of(card_);
}

InfrastructureOverviewCoverage PVEOverviewSummaryCard::coverage() const
{
    // A coverage of just this one source. Whether its data was collected is judged by the instance
    // total being known.
    return InfrastructureOverviewCoverage({collectionState(card_.runtime, card_.totalInstanceCount.has_value())});
}

std::optional<double> PVEOverviewSummaryCard::memoryFraction() const
{
    return clampedFraction(card_.metrics, &PVEResourceSnapshot::memoryUsed, &PVEResourceSnapshot::memoryTotal);
}

std::optional<double> PVEOverviewSummaryCard::storageFraction() const
{
    return clampedFraction(card_.metrics, &PVEResourceSnapshot::storageUsed, &PVEResourceSnapshot::storageTotal);
}

// --- Linux card

namespace {

// One ring with its label under it, the whole column one button.
class RingButton : public OverviewButton {
public:
    RingButton(const QString& label, std::optional<double> fraction, TW::Metric metric)
    {
        setToolTip(localized("查看%@详情", {label}));
        setAccessibleName(label);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->setAlignment(Qt::AlignHCenter);
        ring_ = new DesktopMetricRing(fraction, TW::color(metric), 56, {metric});
        // The ring and its caption lie on top of the button and would otherwise take the clicks
        // meant for it.
        ring_->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(ring_, 0, Qt::AlignHCenter);
        auto* caption = new StyledLabel(label, TWFont::style(TextStyle::caption2, QFont::Medium), TW::inkSecondary());
        caption->setAlignment(Qt::AlignCenter);
        caption->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(caption);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    void setFraction(std::optional<double> fraction) { ring_->setValue(fraction); }

protected:
    // QAbstractButton leaves paintEvent() pure virtual, so it must be defined even though the
    // child widgets do all the drawing.
    void paintEvent(QPaintEvent*) override {}

private:
    DesktopMetricRing* ring_ = nullptr;
};

// Download and upload rates on an inset strip, 30 points high.
class ThroughputButton : public OverviewButton {
public:
    ThroughputButton(QString down, QString up) : down_(std::move(down)), up_(std::move(up))
    {
        setToolTip(localized("网络吞吐"));
        setAccessibleName(localized("网络吞吐"));
        setFixedHeight(30);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {240, 30}; }
    void setRates(QString down, QString up)
    {
        // Refreshes that bring the same texts cause no repaint.
        if (down == down_ && up == up_)
            return;
        down_ = std::move(down);
        up_ = std::move(up);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color(TW::insetFill()));
        painter.drawPath(roundedRectPath(rect(), 10));
        const QFont f = TWFont::style(TextStyle::caption, QFont::DemiBold, FontDesign::monospaced);
        double x = 10;
        const double mid = height() / 2.0;
        // Each call draws a symbol and its text at x and then moves x on, so the order of the
        // calls is the order on screen. The first symbol starts at 10 and its text at 23; with a
        // text width w of 50 the next symbol starts at 23 + 50 + 14 = 87.
        const auto rate = [&](const QString& symbol, TW::Metric metric, const QString& text) {
            SymbolImage::paint(painter, QRectF(x, mid - 4.5, 9, 9), symbol, TW::color(metric).resolve(this));
            x += 9 + 4;
            painter.setFont(f);
            painter.setPen(color(TW::ink()));
            const double w = textWidth(f, text) + 1;
            painter.drawText(QRectF(x, 0, w, height()), Qt::AlignLeft | Qt::AlignVCenter, text);
            x += w + 14;
        };
        rate(QStringLiteral("arrow.down"), TW::Metric::networkDown, down_);
        rate(QStringLiteral("arrow.up"), TW::Metric::networkUp, up_);
        SymbolImage::paint(painter, QRectF(width() - 10 - 9, mid - 4.5, 9, 9), QStringLiteral("chevron.right"),
                           color(TW::inkTertiary()));
    }

private:
    QString down_;
    QString up_;
};

// Hands the text label back through `label`, so that the card can change the text later without
// rebuilding the footer. The tip is set on the host and so covers the symbol as well.
QWidget* footerLabel(const QString& symbol, const QString& text, const QString& help, StyledLabel*& label)
{
    auto* host = new QWidget;
    host->setToolTip(help);
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    const QFont f = TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced);
    row->addWidget(new OverviewSymbolView(symbol, 12, TW::inkSecondary()));
    label = new StyledLabel(text, f, TW::inkSecondary());
    label->setObjectName(symbol);
    row->addWidget(label);
    return host;
}

} // namespace

LinuxOverviewSummaryCard::LinuxOverviewSummaryCard(const LinuxOverviewCardModel& card, QWidget* parent)
    : DesktopCard(16, 22, parent), card_(card)
{
    // Clicks read the server the card shows when they happen: the card may
    // have been handed to another server since it was made.
    const auto presentation = navigation();
    auto* body = new QWidget;
    QVBoxLayout* column = cardColumn(this, body);

    header_ = new SummaryCardHeader(QStringLiteral("terminal"), card_.sourceName,
                                    card_.operatingSystem.value_or(QStringLiteral("Linux")), card_.runtime,
                                    presentation.accessibilityLabel);
    connect(header_, &QAbstractButton::clicked, this, [this] { Q_EMIT navigate(navigation().route); });
    column->addWidget(header_);

    auto* rings = new QHBoxLayout;
    rings->setSpacing(0);
    const struct {
        QString label;
        std::optional<double> fraction;
        TW::Metric metric;
        InfrastructureResource resource;
    } ringSpecs[] = {
        {QStringLiteral("CPU"), card_.cpuUsage, TW::Metric::cpu, InfrastructureResource::cpu},
        {localized("内存"), card_.memoryUsage, TW::Metric::memory, InfrastructureResource::memory},
        {localized("存储"), card_.storageUsage, TW::Metric::disk, InfrastructureResource::storage},
    };
    // rings_ is filled in the order CPU, memory, storage, and setCard() assigns its fractions by
    // position, so both places must change together.
    for (const auto& spec : ringSpecs) {
        auto* ring = new RingButton(spec.label, spec.fraction, spec.metric);
        // The resource is copied because ringSpecs ends with the constructor, whereas the server
        // is read from card_ at the time of the click.
        connect(ring, &QAbstractButton::clicked, this, [this, resource = spec.resource] {
            Q_EMIT navigate(NavigationRoute::linuxResource(card_.serverID, resource));
        });
        rings->addWidget(ring, 1);
        rings_.append(ring);
    }
    column->addLayout(rings);

    throughput_ = new ThroughputButton(overviewRateText(card_.networkDownload), overviewRateText(card_.networkUpload));
    connect(throughput_, &QAbstractButton::clicked, this, [this] {
        Q_EMIT navigate(NavigationRoute::linuxResource(card_.serverID, InfrastructureResource::network));
    });
    column->addWidget(throughput_);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footer->addWidget(
        footerLabel(QStringLiteral("shippingbox"), dockerText(), localized("Docker 运行中 / 总数"), dockerLabel_));
    footer->addWidget(footerLabel(QStringLiteral("clock"), uptimeText(), localized("运行时长"), uptimeLabel_));
    footer->addStretch(1);
    terminal_ = new TWPillButton(localized("终端"), {TWPillRole::secondary, true, QStringLiteral("terminal")});
    terminal_->setToolTip(localized("打开终端"));
    connect(terminal_, &QAbstractButton::clicked, this,
            [this] { Q_EMIT action(SidebarAction::openLinuxTerminal(card_.serverID)); });
    footer->addWidget(terminal_);
    column->addLayout(footer);
    column->addStretch(1);
    setContent(body);
}

InfrastructureOverviewCardNavigationPresentation LinuxOverviewSummaryCard::navigation() const
{
    return InfrastructureOverviewCardNavigationPresentation::of(card_);
}

// Puts new figures, or a different server, into the existing widgets. The click handlers need no
// reconnecting because they read card_ when they run. An equal model changes nothing.
void LinuxOverviewSummaryCard::setCard(const LinuxOverviewCardModel& card)
{
    if (card == card_)
        return;
    // Has to come first, since navigation(), dockerText() and uptimeText() below all read card_.
    card_ = card;
    header_->setContent(card_.sourceName, card_.operatingSystem.value_or(QStringLiteral("Linux")), card_.runtime,
                        navigation().accessibilityLabel);
    // In the order in which the constructor added the rings.
    const std::optional<double> fractions[] = {card_.cpuUsage, card_.memoryUsage, card_.storageUsage};
    for (int i = 0; i < rings_.size(); ++i)
        static_cast<RingButton*>(rings_[i])->setFraction(fractions[i]);
    static_cast<ThroughputButton*>(throughput_)
        ->setRates(overviewRateText(card_.networkDownload), overviewRateText(card_.networkUpload));
    dockerLabel_->setText(dockerText());
    uptimeLabel_->setText(uptimeText());
}

QString LinuxOverviewSummaryCard::dockerText() const
{
    const auto count = [](std::optional<int> value) -> std::optional<std::int64_t> {
        return value ? std::optional<std::int64_t>(*value) : std::nullopt;
    };
    return overviewRatioText(count(card_.runningDockerContainerCount), count(card_.dockerContainerCount));
}

QString LinuxOverviewSummaryCard::uptimeText() const
{
    return card_.uptime ? formatUptime(*card_.uptime) : overviewAbsentText();
}

} // namespace tw
