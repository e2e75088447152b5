/*
 * Shows a list of archived tasks whose rows open in place into a painted card. Pages arrive
 * through loadMore and applyPage, which adds the new tasks to tasks_ and rebuilds the model's
 * rows. A click on a label goes through setExpanded, which changes both expanded_ and the model.
 * The delegate measures and paints a row, and the list view sends pointer events to the card under
 * them; both reach the same card object through cardFor. refreshChrome must follow a change to the
 * tasks, the error or the loading state, because it decides which parts are visible.
 */
#include "ai/views/AIOpsTaskHistoryView.h"

#include "ai/views/AIApprovalViewParts.h"
#include "ai/views/AIOpsTaskCard.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/Painting.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/KeyedListModel.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>

#include <set>

namespace tw {

namespace {

// These distances enter the measuring, the painting and the hit test. With a label 56 high, an
// open card 200 high takes a row of 56 + 8 + 200 + 12 = 276.
constexpr int labelPaddingY = 8;
constexpr int rowSpacing = 12;
constexpr int cardGap = 8;

// The open flag is part of the row, so the defaulted comparison tells an open row from the same
// task closed. setExpanded and applyPage keep it equal to the membership in expanded_.
struct HistoryRow {
    AIOpsTask task;
    bool expanded = false;
    friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// Measuring and painting both take the font from here. A different font in one of them would make
// wrapped lines miss the height reserved for them.
QFont goalFont()
{
    return TWFont::style(TextStyle::body);
}

// paint places the status with the goal font's ascent and line height, which fits because both
// fonts are the body style. Changing one style means reworking the status baseline.
QFont statusFont()
{
    return TWFont::style(TextStyle::body);
}

} // namespace

// The model holds copies of the tasks beside the view's tasks_, keyed by task id, so rowOf can
// find a row again after pages were added.
class AIOpsTaskHistoryView::Model : public KeyedListModel<HistoryRow, QUuid> {
public:
    using KeyedListModel::KeyedListModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const HistoryRow& row = rowAt(index.row());
        // The delegate paints from the row itself, so this text serves readers of the roles, such
        // as assistive technology: the goal, a dot and the status title.
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return QString(row.task.goal + QStringLiteral(" · ") + title(row.task.status));
        return {};
    }

protected:
    QUuid keyOf(const HistoryRow& row) const override { return row.task.id; }
};

// A row: the disclosure label (chevron, goal in at most 2 lines, status on
// the right), and under it, when open, the archived card.
class AIOpsTaskHistoryView::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(AIOpsTaskHistoryView* view) : QStyledItemDelegate(view), view_(view) {}

    struct Geometry {
        QStringList goalLines;
        double statusWidth = 0;
        int labelHeight = 0;
    };

    // Splits the label's width between goal and status. sizeHint, paint and the list's hit test
    // call this one function, so they agree on where the label ends and the card begins.
    static Geometry geometry(const HistoryRow& row, int width)
    {
        Geometry g;
        const QString status = title(row.task.status);
        // A long status gets at most a third of the row: at width 300 it stops at 100, and paint
        // elides the rest.
        g.statusWidth = std::min(textWidth(statusFont(), status), width / 3.0);
        // 16 is the chevron's column and 12 the gap before the status. At width 560 with a status
        // of 48 the goal gets 484; in a very narrow row it keeps 40.
        const double goalWidth = std::max(40.0, width - 16 - g.statusWidth - 12);
        g.goalLines = wrappedLines(goalFont(), row.task.goal, goalWidth, 2);
        // An empty goal still counts as one line, so the row keeps a height that can be seen and
        // clicked.
        if (g.goalLines.isEmpty())
            g.goalLines << QString();
        const double line = std::ceil(QFontMetricsF(goalFont()).height());
        // Two lines of 20 give 40 + 16 = 56. The line height is rounded up first, and paint
        // advances by the same rounded value.
        g.labelHeight = int(line * g.goalLines.size()) + 2 * labelPaddingY;
        return g;
    }

    int rowHeight(const HistoryRow& row, int width) const
    {
        // The spacing is added below the content as part of the row itself. Measuring an open row
        // creates its card if there is none yet.
        int height = geometry(row, width).labelHeight;
        if (row.expanded)
            height += cardGap + view_->cardFor(row.task).heightForWidth(width);
        return height + rowSpacing;
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const HistoryRow& row = view_->model_->rowAt(index.row());
        // The height is worked out for the viewport's width, while paint lays out for the width of
        // the rectangle it receives. The two agree as long as rows span the viewport.
        return {option.rect.width(), rowHeight(row, view_->listWidth())};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const HistoryRow& row = view_->model_->rowAt(index.row());
        const ColorScheme scheme = colorSchemeOf(view_);
        const QRect rect = option.rect;
        const Geometry g = geometry(row, rect.width());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The chevron is 10 wide and the goal starts at 16, which leaves 6 between them.
        const QRectF chevron(rect.left(), rect.top() + labelPaddingY + 3, 10, 10);
        SymbolImage::paint(*painter, chevron,
                           row.expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                           TW::inkSecondary().resolve(scheme));
        const QFontMetricsF metrics(goalFont());
        double baseline = rect.top() + labelPaddingY + metrics.ascent();
        const double line = std::ceil(metrics.height());
        // The status sits at the label's vertical centre.
        const double statusBaseline =
            rect.top() + labelPaddingY + (line * g.goalLines.size() - line) / 2 + metrics.ascent();
        for (const QString& text : g.goalLines) {
            drawTextAt(*painter, rect.left() + 16, baseline, text, goalFont(), TW::ink().resolve(scheme));
            baseline += line;
        }
        // The elision uses the capped width from geometry, so a long status title cannot run back
        // into the goal.
        drawTextAt(*painter, rect.right() - g.statusWidth, statusBaseline,
                   elided(statusFont(), title(row.task.status), g.statusWidth), statusFont(),
                   TW::inkSecondary().resolve(scheme));
        if (row.expanded) {
            const AIOpsTaskCardRow& card = view_->cardFor(row.task);
            AIPaintedRowContext context;
            context.dark = scheme == ColorScheme::dark;
            context.reduceMotion = TWWidget::reduceMotion();
            // The card's top must match the one computed in cardAt, or clicks would land beside
            // the controls that were painted.
            const QRect cardRect(rect.left(), rect.top() + g.labelHeight + cardGap, rect.width(),
                                 card.heightForWidth(rect.width()));
            card.paint(*painter, cardRect, context);
        }
        painter->restore();
    }

private:
    AIOpsTaskHistoryView* view_;
};

// The list: a click on a label opens or closes the row; the pointer inside
// an open card goes to the card.
class AIOpsTaskHistoryView::ListView : public QListView {
public:
    explicit ListView(AIOpsTaskHistoryView* view) : QListView(view), view_(view)
    {
        // Open and closed rows differ in height, so each row has to be measured on its own.
        setUniformItemSizes(false);
        setResizeMode(QListView::Adjust);
        setSelectionMode(QAbstractItemView::NoSelection);
        setFrameShape(QFrame::NoFrame);
        // An open card can be taller than the list; scrolling by whole items would make its lower
        // part hard to reach.
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        viewport()->setAutoFillBackground(false);
        // Without tracking, move events come only while a button is held, and the hover state and
        // cursor would not follow the pointer.
        viewport()->setMouseTracking(true);
        setMouseTracking(true);
    }

    // The card under the point, with the point in card coordinates.
    AIOpsTaskCardRow* cardAt(QPoint point, QPoint& local) const
    {
        const QModelIndex index = indexAt(point);
        if (!index.isValid())
            return nullptr;
        const HistoryRow& row = view_->model_->rowAt(index.row());
        if (!row.expanded)
            return nullptr;
        const QRect rect = visualRect(index);
        // With a row at 100 and a label of 56 the card starts at 164. A point at 170 becomes 6 in
        // the card; one at 160 becomes -4 and counts as the label. The spacing below the card
        // still belongs to it, with a position past its height.
        const int top = rect.top() + Delegate::geometry(row, rect.width()).labelHeight + cardGap;
        local = QPoint(point.x() - rect.left(), point.y() - top);
        if (local.y() < 0)
            return nullptr;
        return &view_->cardFor(row.task);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        const QPoint point = event->position().toPoint();
        QPoint local;
        // A press inside a card stops here, so using a control of the card does not close the row.
        if (AIOpsTaskCardRow* card = cardAt(point, local)) {
            respond(card->mousePress(local, viewport()->width(), event->button()));
            return;
        }
        const QModelIndex index = indexAt(point);
        if (index.isValid() && event->button() == Qt::LeftButton) {
            const HistoryRow& row = view_->model_->rowAt(index.row());
            // The id passed here may refer into the model's row, which setExpanded replaces; it
            // has to finish reading the id before that.
            view_->setExpanded(row.task.id, !row.expanded);
        }
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        QPoint local;
        if (AIOpsTaskCardRow* card = cardAt(event->position().toPoint(), local))
            respond(card->mouseRelease(local, viewport()->width(), event->button()));
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        QPoint local;
        AIOpsTaskCardRow* card = cardAt(event->position().toPoint(), local);
        // The card being left gets a position outside itself, so that it can drop its hover state.
        // This comes before the new card's move, as the pointer may go straight from one open card
        // to another.
        if (card != hoveredCard_ && hoveredCard_)
            respond(hoveredCard_->mouseMove(QPoint(-1, -1), viewport()->width()));
        hoveredCard_ = card;
        if (card) {
            respond(card->mouseMove(local, viewport()->width()));
            // The cursor is asked for after the move was handled. Outside a card, a label shows
            // the hand because it can be clicked, and the empty area shows the arrow.
            viewport()->setCursor(card->cursorAt(local, viewport()->width()));
        } else {
            viewport()->setCursor(indexAt(event->position().toPoint()).isValid() ? Qt::PointingHandCursor
                                                                                 : Qt::ArrowCursor);
        }
    }

    bool viewportEvent(QEvent* event) override
    {
        if (event->type() == QEvent::ToolTip) {
            auto* help = static_cast<QHelpEvent*>(event);
            QPoint local;
            AIOpsTaskCardRow* card = cardAt(help->pos(), local);
            // Labels have no tooltip: without a card the text is empty, which also hides a tooltip
            // left over from a card.
            const QString tip = card ? card->toolTipAt(local, viewport()->width()) : QString();
            if (tip.isEmpty())
                QToolTip::hideText();
            else
                QToolTip::showText(help->globalPos(), tip, viewport());
            return true;
        }
        // No move event arrives once the pointer is outside the viewport, so the last card is told
        // here. The event then still goes to the base class.
        if (event->type() == QEvent::Leave && hoveredCard_) {
            respond(hoveredCard_->mouseMove(QPoint(-1, -1), viewport()->width()));
            hoveredCard_ = nullptr;
        }
        return QListView::viewportEvent(event);
    }

    void resizeEvent(QResizeEvent* event) override
    {
        QListView::resizeEvent(event);
        // Goals wrap and cards reflow with the width, so row heights measured before the resize no
        // longer hold.
        scheduleDelayedItemsLayout();
    }

private:
    void respond(const AIPaintedRowResponse& response)
    {
        // A changed card height moves the rows below it, so a relayout also repaints even when the
        // response did not ask for that.
        if (response.relayout)
            scheduleDelayedItemsLayout();
        if (response.repaint || response.relayout)
            viewport()->update();
    }

    AIOpsTaskHistoryView* view_;
    // Borrowed from the view's cards_. Entries there are not removed while the list is in use, and
    // the card sits behind a unique_ptr, so adding further cards does not move it.
    AIOpsTaskCardRow* hoveredCard_ = nullptr;
};

AIOpsTaskHistoryView::AIOpsTaskHistoryView(Loader load, std::function<void(const AIAssetID&)> onOpenSource,
                                           std::function<void()> dismiss, QWidget* parent)
    : TWWidget(parent), load_(std::move(load)), onOpenSource_(std::move(onOpenSource)), dismiss_(std::move(dismiss))
{
    setObjectName(QStringLiteral("ai-task-history"));
    resize(600, 580);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    auto* header = new QHBoxLayout();
    header->addWidget(aiTextLabel(localized("任务历史"), TextStyle::headline, {.weight = QFont::DemiBold}, this));
    header->addStretch(1);
    auto* close = new TWPillButton(localized("关闭"), {.role = TWPillRole::secondary, .compact = true}, this);
    close_ = close;
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (dismiss_)
            dismiss_();
    });
    header->addWidget(close);
    layout->addLayout(header);
    layout->addWidget(
        aiTextLabel(localized("保存目标、证据与实际回执，不恢复执行权限。资源面板反映当前连接，可能与历史采集时不同。"),
                    TextStyle::caption, {.color = TW::inkSecondary()}, this));

    empty_ = new ContentUnavailableView(localized("暂无任务历史"), QStringLiteral("checklist"), QString(), this);
    // The empty state and the list have the same stretch and are shown in turn, so whichever is
    // visible fills the middle of the view.
    layout->addWidget(empty_, 1);

    model_ = new Model(this);
    list_ = new ListView(this);
    list_->setModel(model_);
    list_->setItemDelegate(new Delegate(this));
    layout->addWidget(list_, 1);

    auto* more = new TWPillButton(localized("载入更多任务"), {.role = TWPillRole::secondary, .compact = true}, this);
    more_ = more;
    connect(more, &QAbstractButton::clicked, this, [this] { loadMore(); });
    layout->addWidget(more, 0, Qt::AlignLeft);

    errorLabel_ = aiTextLabel(QString(), TextStyle::caption, {.color = TW::warning()}, this);
    layout->addWidget(errorLabel_);
    // Comes last because it touches the list, the empty state, the button and the error label,
    // which must exist by then.
    refreshChrome();
}

// Defined here rather than in the header because destroying cards_ needs the complete
// AIOpsTaskCardRow, which the header merely declares.
AIOpsTaskHistoryView::~AIOpsTaskHistoryView() = default;

QAbstractButton* AIOpsTaskHistoryView::closeButton() const
{
    return close_;
}

QAbstractButton* AIOpsTaskHistoryView::loadMoreButton() const
{
    return more_;
}

QListView* AIOpsTaskHistoryView::listView() const
{
    return list_;
}

ContentUnavailableView* AIOpsTaskHistoryView::emptyState() const
{
    return empty_;
}

int AIOpsTaskHistoryView::listWidth() const
{
    // The floor gives rows a usable width to be measured with while the viewport is still tiny or
    // not laid out.
    return std::max(100, list_->viewport()->width());
}

AIOpsTaskCardRow& AIOpsTaskHistoryView::cardFor(const AIOpsTask& task)
{
    auto it = cards_.find(task.id);
    // The card is made on first use as an archived one: not working, with a re-check that does
    // nothing. A card already there is returned as it is and ignores the task passed in, which
    // fits because applyPage keeps the first copy of a task.
    if (it == cards_.end())
        it = cards_.emplace(task.id, std::make_unique<AIOpsTaskCardRow>(task, false, [] {}, onOpenSource_, true)).first;
    return *it->second;
}

void AIOpsTaskHistoryView::onFirstAppear()
{
    // A caller may have started loading before the view appeared; these checks keep that from
    // leading to a second request.
    if (tasks_.empty() && !isLoading() && hasMore_)
        loadMore();
}

void AIOpsTaskHistoryView::loadMore()
{
    if (!hasMore_ || isLoading() || !load_)
        return;
    // The offset is the number of tasks held: 0 for the first page, 32 after a first full page of
    // distinct tasks.
    const qint64 offset = qint64(tasks_.size());
    // The work gets its own copy of the loader and so does not read the member while it runs.
    Loader load = load_;
    work_.start(
        [load, offset](std::stop_token stop) { return load(offset, std::move(stop)); },
        [this](std::vector<AIOpsTask> page) { applyPage(std::move(page)); },
        [this](const std::exception&) { applyFailure(); });
    // Called after the start, because the button is disabled according to isLoading.
    refreshChrome();
}

void AIOpsTaskHistoryView::applyPage(std::vector<AIOpsTask> page)
{
    // Fullness is judged by what the loader returned, before repeats are dropped. A full page
    // means there may be more: with exactly 64 tasks, the pages are 32, 32 and then an empty one
    // that ends the paging.
    const bool full = qint64(page.size()) == pageSize;
    std::set<QUuid> shown;
    for (const AIOpsTask& task : tasks_)
        shown.insert(task.id);
    for (AIOpsTask& task : page) {
        // The insertion both tests and records the id, so a task repeated within the page is
        // dropped as well as one from an earlier page.
        if (shown.insert(task.id).second)
            tasks_.push_back(std::move(task));
    }
    hasMore_ = full;
    error_.reset();
    QList<HistoryRow> rows;
    rows.reserve(qsizetype(tasks_.size()));
    // The open state is taken from expanded_, so rows opened earlier stay open when a page is
    // added.
    for (const AIOpsTask& task : tasks_)
        rows.append(HistoryRow{task, expanded_.contains(task.id)});
    model_->setRows(std::move(rows));
    // Applies the new rows at once, so the model is up to date when refreshChrome shows the list.
    model_->flushPendingChanges();
    refreshChrome();
}

void AIOpsTaskHistoryView::applyFailure()
{
    error_ = localized("任务历史读取失败，原文件已保留；不会恢复任何旧审批。");
    // Hides the button and makes loadMore return early from now on.
    hasMore_ = false;
    refreshChrome();
}

void AIOpsTaskHistoryView::setExpanded(const QUuid& taskID, bool expanded)
{
    const int row = model_->rowOf(taskID);
    // An unknown task, or a row already in the wanted state, leaves everything as it was. The set
    // and the model row change together below this point.
    if (row < 0 || expanded_.contains(taskID) == expanded)
        return;
    if (expanded)
        expanded_.insert(taskID);
    else
        expanded_.erase(taskID);
    QList<HistoryRow> rows = model_->rows();
    rows[row].expanded = expanded;
    model_->setRows(std::move(rows));
    model_->flushPendingChanges();
    // The row's height has just changed, so the list is laid out now and not at the next event
    // loop pass; callers can read the new positions straight away.
    list_->doItemsLayout();
    list_->viewport()->update();
}

bool AIOpsTaskHistoryView::isExpanded(const QUuid& taskID) const
{
    return expanded_.contains(taskID);
}

void AIOpsTaskHistoryView::refreshChrome()
{
    // The conditions for the empty state and the list are exact opposites. After a failed first
    // page the empty state stays hidden, so a read error is not presented as an absence of
    // history.
    empty_->setVisible(tasks_.empty() && !error_);
    list_->setVisible(!tasks_.empty() || error_);
    more_->setVisible(hasMore_);
    more_->setEnabled(!isLoading());
    errorLabel_->setVisible(error_.has_value());
    errorLabel_->setText(error_.value_or(QString()));
}

void AIOpsTaskHistoryView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), TW::surface().resolve(scheme()));
}

} // namespace tw
