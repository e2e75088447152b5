// The message list's rows: made and kept by key, measured and laid out
// (a row far from the visible area keeps an estimate), scrolled, animated
// and painted. Its input is in AIMessageListViewInput.cpp and what it tells a
// screen reader in AIMessageListAccessibility.cpp.

#include "ai/views/AIMessageListView.h"

#include "ai/views/AIAssistantMessageList.h"
#include "ai/views/AIConversationMessageView.h"
#include "design/ColorScheme.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "foundation/AppLanguage.h"
#include "ai/views/AIMarkdownBlockViews.h"
#include "ai/views/AIMessageListAccessibility.h"

#include <QAccessible>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>
#include <QTextLine>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

// How long after the last wheel step or key the user still counts as
// scrolling: wheels report no end of their own.
constexpr int kScrollSettleMilliseconds = 180;

// The empty state of a new conversation: a title and one line of guidance.
class EmptyStateRow final : public AIPaintedRow {
public:
    static constexpr int topInset = 52;
    static constexpr int bottomInset = 24;
    static constexpr int spacing = 10;

    int heightForWidth(int width) const override
    {
        // Measuring and painting share one cached layout, so whichever comes first for a width
        // does the work and the other reuses it.
        layoutFor(width);
        return height_;
    }

    void paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const override
    {
        layoutFor(rect.width());
        const AIRowColors colors = AIRowColors::make(context.dark);
        painter.save();
        painter.setPen(colors.ink);
        title_->draw(&painter, QPointF(rect.left(), rect.top() + topInset));
        painter.setPen(colors.secondary);
        detail_->draw(&painter, QPointF(rect.left(), rect.top() + topInset + titleHeight_ + spacing));
        painter.restore();
    }

    QString accessibleText() const override { return title() + QLatin1Char('\n') + detail(); }

    static QString title() { return localized("开始一段对话"); }
    static QString detail()
    {
        return localized("可以直接提问，也可以选择设备进行检查。设备只读检查默认由本机执行；变更操作需要逐项确认。");
    }

private:
    // Stacks lines of the given width from y = 0 until the text is used up, and returns the total
    // height rounded up so that the next text starts on a whole pixel.
    static qreal layoutText(QTextLayout& layout, int width)
    {
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        return std::ceil(y);
    }

    void layoutFor(int width) const
    {
        // The width starts at -1, so the first call lays out. The title is checked too, because a
        // matching width alone does not prove that the layouts exist.
        if (width == width_ && title_)
            return;
        width_ = width;
        title_ = std::make_unique<QTextLayout>(title(), TWFont::style(TextStyle::title2, QFont::DemiBold));
        detail_ = std::make_unique<QTextLayout>(detail(), TWFont::style(TextStyle::body));
        titleHeight_ = layoutText(*title_, width);
        const qreal detailHeight = layoutText(*detail_, width);
        // The parts add up as paint() places them: 52 above the title, 10 between the texts and 24
        // below, so 86 plus the two text heights.
        height_ = int(topInset + titleHeight_ + spacing + detailHeight + bottomInset);
    }

    mutable int width_ = -1;
    mutable int height_ = 0;
    mutable qreal titleHeight_ = 0;
    mutable std::unique_ptr<QTextLayout> title_;
    mutable std::unique_ptr<QTextLayout> detail_;
};

} // namespace

AIMessageListView::AIMessageListView(QWidget* parent)
    : QAbstractScrollArea(parent), model_(std::make_unique<AIMessageListModel>())
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Without tracking, the viewport would get move events only while a button is down, and
    // hovering could not be followed.
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
    verticalScrollBar()->setSingleStep(24);
    emptyState_ = std::make_unique<EmptyStateRow>();

    // A single-shot timer that is started again by further scrolling fires only once the input has
    // paused. A held slider may rest longer than that, so the timeout leaves the state alone until
    // the slider is released.
    scrollEnd_.setSingleShot(true);
    scrollEnd_.setInterval(kScrollSettleMilliseconds);
    connect(&scrollEnd_, &QTimer::timeout, this, [this] {
        if (!sliderHeld_)
            setUserScrolling(false);
    });
    connect(verticalScrollBar(), &QScrollBar::sliderPressed, this, [this] {
        sliderHeld_ = true;
        setUserScrolling(true);
    });
    connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, [this] {
        sliderHeld_ = false;
        setUserScrolling(false);
    });
    // Clicks on the scroll bar's track and arrows are the user's scrolling too.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this](int action) {
        // Dragging reports SliderMove as well, but the pressed and released handlers already cover
        // a drag, so it is left out here.
        if (action != QAbstractSlider::SliderMove && action != QAbstractSlider::SliderNoAction)
            noteUserScroll();
    });

    // Indicators turn 20 times a second, while row movements get a frame about every 16 ms,
    // roughly 60 a second. Neither timer starts here; each runs only while something needs it.
    spinner_.setInterval(50);
    connect(&spinner_, &QTimer::timeout, this, [this] { animateIndicators(); });
    frames_.setInterval(16);
    connect(&frames_, &QTimer::timeout, this, [this] { animationFrame(); });
    dragScroll_.setInterval(30);
    connect(&dragScroll_, &QTimer::timeout, this, [this] { dragScrollStep(); });
    installMessageListAccessibility();

    // The entries mirror the model's rows index by index, and these four signals keep them in
    // step. Code that reads both by one index relies on that.
    AIMessageListModel* model = model_.get();
    connect(model, &QAbstractItemModel::modelReset, this, [this] { syncAll(); });
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { insertRows(first, last); });
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { removeRows(first, last); });
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) { syncRows(from.row(), to.row()); });
}

AIMessageListView::~AIMessageListView()
{
    // Rows first: their preparation work reports to this view.
    rows_.clear();
}

void AIMessageListView::setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

void AIMessageListView::setReduceMotion(bool reduceMotion)
{
    reduceMotion_ = reduceMotion;
    // Rows caught in mid-movement are told to finish, then marked unmeasured because their final
    // height may differ from the last frame's. The keys are needed for that marking, so the list
    // is cleared only afterwards.
    if (reduceMotion && !animating_.empty()) {
        // What is moving now ends where it was going.
        for (const QString& key : animating_)
            if (AIPaintedRow* row = rowForKey(key))
                row->animationFrame(true);
        for (Entry& entry : entries_)
            if (std::find(animating_.begin(), animating_.end(), entry.key) != animating_.end()) {
                entry.measured = false;
                entry.dirty = true;
            }
        animating_.clear();
        frames_.stop();
        relayout();
    }
}

std::vector<AIMessageListView::VisibleRow> AIMessageListView::visibleRows() const
{
    // The search starts at the last row whose top is at or above the scroll position. Empty rows,
    // rows ending exactly at the top edge, hidden slots and keys without a painted row are
    // skipped, so each result has either a widget or a row. Rectangles are in viewport
    // coordinates.
    std::vector<VisibleRow> shown;
    const int scroll = verticalScrollBar()->value();
    const int visible = viewport()->height();
    for (int i = std::max(0, indexAt(scroll)); i < int(entries_.size()); ++i) {
        const Entry& entry = entries_[size_t(i)];
        if (entry.top > scroll + visible)
            break;
        if (entry.height == 0 || entry.top + entry.height <= scroll)
            continue;
        VisibleRow row{entry.key, QRect(contentX(), entry.top - scroll, columnWidth(), entry.height)};
        if (entry.kind == AIMessageListRow::Kind::leading || entry.kind == AIMessageListRow::Kind::footer) {
            row.widget = entry.kind == AIMessageListRow::Kind::leading ? leading_.data() : footer_.data();
            if (!row.widget || row.widget->isHidden())
                continue;
        } else {
            row.row = rowForKey(entry.key);
            if (!row.row)
                continue;
        }
        shown.push_back(std::move(row));
    }
    return shown;
}

QString AIMessageListView::selectedText() const
{
    // At most one row holds the selection, named by its key, so the text comes from that row
    // alone. A key whose row has gone gives an empty string.
    AIPaintedRow* row = selectionKey_.isEmpty() ? nullptr : rowForKey(selectionKey_);
    return row ? row->selectedText() : QString();
}

void AIMessageListView::takeSelection(const QString& key)
{
    if (selectionKey_ == key)
        return;
    // The previous row must drop its selection before the key changes, since the key is the only
    // record of which row holds it. The repainted area is widened by the side padding, matching
    // the area a row may paint in.
    if (AIPaintedRow* previous = selectionKey_.isEmpty() ? nullptr : rowForKey(selectionKey_)) {
        if (previous->hasSelection()) {
            previous->clearSelection();
            viewport()->update(rowRect(selectionKey_).adjusted(-sidePadding, 0, sidePadding, 0));
        }
    }
    selectionKey_ = key;
}

void AIMessageListView::startAnimation(int index)
{
    // The key is copied because animations outlive index changes: rows inserted or removed above
    // would make a stored index point at another row.
    const QString key = entries_[size_t(index)].key;
    AIPaintedRow* row = rowForKey(key);
    if (!row)
        return;
    // With reduced motion the row jumps to its end state and is laid out at once; it never enters
    // the animating list.
    if (reduceMotion_) {
        row->animationFrame(true);
        entries_[size_t(index)].measured = false;
        entries_[size_t(index)].dirty = true;
        relayout();
        return;
    }
    // The first frame starts the movement from where the row was.
    if (!row->animationFrame(false))
        return;
    entries_[size_t(index)].measured = false;
    entries_[size_t(index)].dirty = true;
    // A row whose animation is started again while running is not listed twice, which would
    // advance it twice per tick.
    if (std::find(animating_.begin(), animating_.end(), key) == animating_.end())
        animating_.push_back(key);
    if (!frames_.isActive())
        frames_.start();
}

void AIMessageListView::animationFrame()
{
    for (auto it = animating_.begin(); it != animating_.end();) {
        AIPaintedRow* row = rowForKey(*it);
        // A row that has been removed counts as finished. Its entry is marked for measuring even
        // on the last frame, so the final height reaches the layout before the key is dropped.
        const bool running = row && row->animationFrame(false);
        for (Entry& entry : entries_)
            if (entry.key == *it) {
                entry.measured = false;
                entry.dirty = true;
            }
        it = running ? std::next(it) : animating_.erase(it);
    }
    if (animating_.empty())
        frames_.stop();
    // One layout serves all rows that moved in this tick.
    relayout();
}

void AIMessageListView::noteAccessibleChange()
{
    if (!QAccessible::isActive())
        return;
    // Building the key list costs a walk over the visible rows, so it is done only while assistive
    // technology is active. Only a change in which rows show, or in their order, is announced;
    // scrolling within the same rows is not.
    QStringList keys;
    for (const VisibleRow& row : visibleRows())
        keys.push_back(row.key);
    if (keys == accessibleKeys_)
        return;
    accessibleKeys_ = keys;
    QAccessibleEvent event(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
}

void AIMessageListView::setEvidenceRowFactory(const AIMessageListEvidenceRowFactory& factory)
{
    makeEvidence_ = factory.make;
    updateEvidence_ = factory.update;
    // Rows made by another factory go; the current groups get new ones.
    for (Entry& entry : entries_)
        if (entry.kind == AIMessageListRow::Kind::evidence) {
            // The old row has to go before syncRow() runs: ensureRow() would otherwise find it and
            // hand it to the new factory's update function, which did not make it.
            rows_.erase(entry.key);
            entry.measured = false;
            entry.dirty = true;
        }
    for (int i = 0; i < int(entries_.size()); ++i)
        if (entries_[size_t(i)].kind == AIMessageListRow::Kind::evidence)
            syncRow(i);
    scheduleRelayout();
}

void AIMessageListView::setSlotWidgets(QWidget* leading, QWidget* footer)
{
    // Both slots go through the same steps. The list owns the widgets it is given: a replaced one
    // is deleted, and passing null just empties the slot. Passing the current widget again changes
    // nothing.
    for (auto [current, next] : {std::pair{&leading_, leading}, std::pair{&footer_, footer}}) {
        if (*current == next)
            continue;
        if (*current) {
            (*current)->removeEventFilter(this);
            delete current->data();
        }
        *current = next;
        if (next) {
            next->setParent(viewport());
            // Events of the slot's widget also reach this view through the filter, which is
            // removed again before a replaced widget is deleted.
            next->installEventFilter(this);
            next->show();
        }
    }
    for (Entry& entry : entries_)
        if (entry.kind == AIMessageListRow::Kind::leading || entry.kind == AIMessageListRow::Kind::footer) {
            entry.measured = false;
            entry.dirty = true;
        }
    scheduleRelayout();
}

AIPaintedRow* AIMessageListView::rowForKey(const QString& key) const
{
    // The empty state is a permanent member outside the row map, so erasing rows never touches it.
    if (key == AIMessageListRow::emptyStateKey())
        return emptyState_.get();
    const auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : it->second.get();
}

AIConversationMessageView* AIMessageListView::messageView(const QString& messageID) const
{
    // Null both when there is no such row and when the row under the key is of another type.
    return dynamic_cast<AIConversationMessageView*>(rowForKey(AIMessageListRow::messageKey(messageID)));
}

int AIMessageListView::columnWidth() const
{
    // The column fills the viewport less its side padding up to the maximum, and never falls below
    // 1, so a tiny viewport does not produce a zero or negative layout width.
    return std::max(1, std::min(viewport()->width() - 2 * sidePadding, maximumColumnWidth));
}

int AIMessageListView::contentX() const
{
    return (viewport()->width() - columnWidth()) / 2;
}

QRect AIMessageListView::rowRect(const QString& key) const
{
    // Gives viewport coordinates for rows off screen too, where y may be negative or beyond the
    // bottom. An unknown key gives an empty rectangle.
    for (const Entry& entry : entries_)
        if (entry.key == key)
            return QRect(contentX(), entry.top - verticalScrollBar()->value(), columnWidth(), entry.height);
    return {};
}

int AIMessageListView::measuredHeight(const QString& key) const
{
    // -1 stands for both an unknown key and a row whose height is still only an estimate, keeping
    // estimates from passing as real heights.
    for (const Entry& entry : entries_)
        if (entry.key == key)
            return entry.measured ? entry.height : -1;
    return -1;
}

AIReadPosition AIMessageListView::readPosition() const
{
    const double offset = verticalScrollBar()->value();
    const double visible = viewport()->height();
    // The first value is the distance left to the end: with content 2000 high, scrolled to 900 in
    // a viewport of 600, it is 500. It is held at 0 when the content is shorter than the viewport.
    return {std::max(0.0, contentHeight_ - offset - visible), double(contentHeight_)};
}

// MARK: rows

AIPaintedRow* AIMessageListView::ensureRow(const AIMessageListRow& row)
{
    using Kind = AIMessageListRow::Kind;
    // Creates the painted row for a model row or brings the existing one up to date. Null means
    // that nothing is painted: slots are widgets, and evidence rows need both a factory and a hook
    // for their inputs.
    switch (row.kind) {
    case Kind::emptyState:
        return emptyState_.get();
    case Kind::leading:
    case Kind::footer:
        return nullptr;
    case Kind::message: {
        AIConversationMessageInputs inputs{row.message, row.isStreaming, row.maximumBubbleWidth, row.modelBinding};
        auto it = rows_.find(row.key);
        if (it != rows_.end()) {
            // An existing view takes the new inputs instead of being replaced, so the state it
            // holds survives updates. The static cast relies on message keys being used for
            // message views only.
            static_cast<AIConversationMessageView*>(it->second.get())->setInputs(std::move(inputs));
            return it->second.get();
        }
        // The callback below outlives this call, so it captures its own copy of the key rather
        // than the model row.
        const QString key = row.key;
        AIConversationMessageActions actions{
            .copyText = [this](const QString& text) {
                // Hooks are looked up when the action runs, so replacing them later also affects
                // rows already made.
                if (hooks_.copyText)
                    hooks_.copyText(text);
            },
            .openLink = [this](const QString& target) {
                if (hooks_.openLink)
                    hooks_.openLink(target);
            },
            .changed = [this, key] {
                // The entry is found by key because its index may have shifted since the row was
                // made. Layout is queued rather than run here, so several changes in a row cost
                // one layout.
                for (Entry& entry : entries_)
                    if (entry.key == key) {
                        entry.measured = false;
                        entry.dirty = true;
                    }
                scheduleRelayout();
            },
        };
        auto view = std::make_unique<AIConversationMessageView>(this, std::move(inputs), std::move(actions));
        AIPaintedRow* raw = view.get();
        rows_.emplace(row.key, std::move(view));
        return raw;
    }
    case Kind::evidence: {
        if (!makeEvidence_ || !hooks_.evidenceInputs)
            return nullptr;
        // An existing evidence row is updated in place when the factory can do so; otherwise it is
        // dropped and made afresh, losing whatever state it had.
        const AIMessageListEvidenceInputs inputs = hooks_.evidenceInputs(row);
        auto it = rows_.find(row.key);
        if (it != rows_.end()) {
            if (updateEvidence_) {
                updateEvidence_(*it->second, inputs);
                return it->second.get();
            }
            rows_.erase(it);
        }
        std::unique_ptr<AIPaintedRow> made = makeEvidence_(inputs);
        if (!made)
            return nullptr;
        AIPaintedRow* raw = made.get();
        rows_.emplace(row.key, std::move(made));
        return raw;
    }
    }
    return nullptr;
}

void AIMessageListView::syncAll()
{
    // Keys that survive the reset keep their row objects. Only rows whose key is no longer in the
    // model are destroyed.
    QHash<QString, bool> keep;
    entries_.clear();
    entries_.reserve(size_t(model_->rowCount()));
    for (const AIMessageListRow& row : model_->rows()) {
        keep.insert(row.key, true);
        entries_.push_back({row.key, row.kind, 0, false, 0, true});
    }
    for (auto it = rows_.begin(); it != rows_.end();)
        it = keep.contains(it->first) ? std::next(it) : rows_.erase(it);
    for (int i = 0; i < int(entries_.size()); ++i) {
        ensureRow(model_->rowAt(i));
        // Each row gets an estimate first, so that a long conversation has a plausible total
        // height before relayout() measures the few rows near the visible area.
        entries_[size_t(i)].height = estimateHeight(model_->rowAt(i), columnWidth());
    }
    // Both are row indexes, which mean nothing after the rows have been rebuilt; -1 stands for no
    // row.
    hovered_ = pressed_ = -1;
    relayout();
}

void AIMessageListView::syncRow(int index)
{
    if (index < 0 || index >= int(entries_.size()))
        return;
    const AIMessageListRow& row = model_->rowAt(index);
    ensureRow(row);
    // The old height stays in place as the estimate until the row is measured again. Laying out is
    // left to the caller, so a range of rows needs only one pass.
    entries_[size_t(index)].measured = false;
    entries_[size_t(index)].dirty = true;
}

void AIMessageListView::syncRows(int first, int last)
{
    for (int i = first; i <= last; ++i)
        syncRow(i);
    relayout();
}

void AIMessageListView::removeRows(int first, int last)
{
    // Row objects are erased while the entries still hold their keys; after the entries are gone
    // there would be no way to find them. An end past the last entry is cut off.
    for (int i = first; i <= last && i < int(entries_.size()); ++i)
        rows_.erase(entries_[size_t(i)].key);
    entries_.erase(entries_.begin() + first, entries_.begin() + std::min(last + 1, int(entries_.size())));
    hovered_ = pressed_ = -1;
    relayout();
}

void AIMessageListView::insertRows(int first, int last)
{
    std::vector<Entry> added;
    for (int i = first; i <= last; ++i) {
        const AIMessageListRow& row = model_->rowAt(i);
        ensureRow(row);
        // Estimates are taken at the current column width and replaced once the row comes near the
        // visible area.
        added.push_back({row.key, row.kind, estimateHeight(row, columnWidth()), false, 0, true});
    }
    // The new entries go in at the model's own index, keeping both sequences aligned.
    entries_.insert(entries_.begin() + first, added.begin(), added.end());
    hovered_ = pressed_ = -1;
    relayout();
}

int AIMessageListView::estimateHeight(const AIMessageListRow& row, int width) const
{
    using Kind = AIMessageListRow::Kind;
    // Only messages get an estimate; other kinds count as empty until they are measured.
    if (row.kind != Kind::message)
        return 0;
    // A rough figure from the text's length; the row is measured exactly
    // when it comes near the visible area.
    const qreal charactersPerLine = std::max<qreal>(10, width / 8.0);
    // At a width of 720 a line is taken to hold 90 characters, so 450 characters with two line
    // breaks count as 5 + 1 = 6 lines. That gives 142 for a user message and 184 for a reply.
    const qreal lines = std::ceil(row.message.text.size() / charactersPerLine) + row.message.text.count(u'\n') / 2.0;
    if (row.message.role == LLMRole::user)
        return int(22 + 20 * std::max<qreal>(1, lines));
    return int(18 + 12 + 21 * std::max<qreal>(1, lines) + 12 + 16);
}

int AIMessageListView::measure(Entry& entry, int width)
{
    using Kind = AIMessageListRow::Kind;
    int height = 0;
    switch (entry.kind) {
    case Kind::leading:
    case Kind::footer: {
        QWidget* widget = entry.kind == Kind::leading ? leading_.data() : footer_.data();
        // A missing or hidden slot takes no height. Others are asked for their height at this
        // width if they support it, else for their size hint, which can be -1 and is therefore
        // held at 0 below.
        if (widget && !widget->isHidden())
            height = widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
        height = std::max(0, height);
        break;
    }
    default:
        if (AIPaintedRow* row = rowForKey(entry.key)) {
            // Measured first, so that the reply's first preparation lays its
            // blocks out for this width on the worker.
            height = row->heightForWidth(width);
            if (auto* message = dynamic_cast<AIConversationMessageView*>(row)) {
                // Appearing may change what the reply shows, so its height is asked for a second
                // time and that answer counts.
                message->appear();
                height = row->heightForWidth(width);
            }
        }
        break;
    }
    entry.height = height;
    entry.measured = true;
    return height;
}

void AIMessageListView::recomputeTops()
{
    // Tops must never decrease from one entry to the next, because indexAt() searches them by
    // halves.
    int y = topPadding;
    bool any = false;
    for (Entry& entry : entries_) {
        if (entry.kind == AIMessageListRow::Kind::footer) {
            entry.top = y + footerSpacing;
            y = entry.top + entry.height;
            continue;
        }
        // An empty row sits at the current position and adds no spacing, so hidden rows leave no
        // double gap. The spacing goes before each further row with a height, never before the
        // first; the footer has its own spacing instead.
        if (entry.height == 0) {
            entry.top = y;
            continue;
        }
        if (any)
            y += rowSpacing;
        entry.top = y;
        y += entry.height;
        any = true;
    }
    contentHeight_ = y + endStripHeight + bottomPadding;
}

int AIMessageListView::indexAt(int contentY) const
{
    // The last row whose top is at or above the point.
    auto it = std::upper_bound(entries_.begin(), entries_.end(), contentY,
                               [](int y, const Entry& entry) { return y < entry.top; });
    // With tops 10, 60 and 130, a point at 100 gives index 1, even if it lies in the gap below
    // that row. A point above the first row gives 0, and an empty list gives -1, which callers
    // raise to 0 before looping.
    if (it == entries_.begin())
        return entries_.empty() ? -1 : 0;
    return int(std::distance(entries_.begin(), it)) - 1;
}

void AIMessageListView::scheduleRelayout()
{
    // Requests made before the queued call runs collapse into one. A direct relayout() in between
    // clears the flag, and the queued call then does nothing.
    if (relayoutPending_)
        return;
    relayoutPending_ = true;
    QMetaObject::invokeMethod(this, [this] {
        if (relayoutPending_)
            relayout();
    }, Qt::QueuedConnection);
}

void AIMessageListView::relayoutNow()
{
    // Changes the model is still holding back come in first, so the layout covers them.
    model_->flushPendingChanges();
    relayout();
}

void AIMessageListView::updateScrollRange()
{
    QScrollBar* bar = verticalScrollBar();
    // Content shorter than the viewport gives a maximum of 0. Narrowing the range can move the
    // bar's value and so call scrollContentsBy(), which is why this runs while inRelayout_ is set.
    const int maximum = std::max(0, contentHeight_ - viewport()->height());
    bar->setRange(0, maximum);
    bar->setPageStep(std::max(1, viewport()->height()));
}

void AIMessageListView::relayout()
{
    // Setting the range or measuring a row can lead back here; a nested run would change tops and
    // heights under the loops below.
    if (inRelayout_)
        return;
    inRelayout_ = true;
    relayoutPending_ = false;
    const int width = columnWidth();
    // Measured heights hold for one width only, so a new column width makes them all estimates
    // again.
    if (width != laidWidth_) {
        for (Entry& entry : entries_) {
            entry.measured = false;
            entry.dirty = true;
        }
        laidWidth_ = width;
    }
    QScrollBar* bar = verticalScrollBar();
    const int visible = viewport()->height();
    // Without a hook the view behaves as if it were following the end.
    const bool atEnd = hooks_.anchorsAtEnd ? hooks_.anchorsAtEnd() : true;
    const int before = bar->value();
    const bool widthChanged = width != shownWidth_;
    shownWidth_ = width;
    // Taken before the tops are recomputed, since repaintChanged() compares it with the rows' new
    // places.
    const std::vector<ShownRow> shownBefore = shownRows();
    // When following the end, this distance is what stays fixed. At 1300 in content 2000 high with
    // 600 visible it is 100; if the content grows to 2300, the new position is 2300 - 600 - 100 =
    // 1600.
    const int distanceFromEnd = std::max(0, contentHeight_ - before - visible);
    QString anchorKey;
    int anchorOffset = 0;
    // Otherwise the row at the top edge stays put. If its top is 500 and the scroll position 530,
    // the offset is 30; when rows above grow by 200, the position becomes 730 and the reader sees
    // the same text.
    if (!atEnd && !entries_.empty()) {
        const int index = indexAt(before);
        if (index >= 0) {
            anchorKey = entries_[size_t(index)].key;
            anchorOffset = before - entries_[size_t(index)].top;
        }
    }
    // Measure what is near the visible area, place the anchor again, and
    // repeat while measuring changed what is visible.
    for (int pass = 0; pass < 6; ++pass) {
        recomputeTops();
        int target = 0;
        if (atEnd) {
            target = contentHeight_ - visible - (pass == 0 ? distanceFromEnd : distanceFromEnd);
        } else {
            // Used as it is when the anchor row has been removed.
            target = before;
            for (const Entry& entry : entries_)
                if (entry.key == anchorKey) {
                    target = entry.top + anchorOffset;
                    break;
                }
        }
        target = std::clamp(target, 0, std::max(0, contentHeight_ - visible));
        updateScrollRange();
        {
            // With signals blocked, setting the value does not reach scrollContentsBy(), which
            // would repaint the whole viewport; slots and repainting are handled once after the
            // loop.
            const QSignalBlocker blocker(bar);
            bar->setValue(target);
        }
        bool changed = false;
        // Rows within one viewport above and below the visible area are measured as well: at 1000
        // with 600 visible, from 400 to 2200. Short scrolls then meet rows with exact heights.
        const int from = target - visible;
        const int to = target + 2 * visible;
        for (int i = std::max(0, indexAt(from)); i < int(entries_.size()); ++i) {
            Entry& entry = entries_[size_t(i)];
            if (entry.top > to)
                break;
            if (!entry.measured) {
                const int old = entry.height;
                // Only a height that differs from the estimate shifts other rows and calls for
                // another pass. The fixed number of passes keeps the loop finite even if heights
                // never settle.
                if (measure(entry, width) != old)
                    changed = true;
            }
        }
        if (!changed)
            break;
    }
    placeSlots();
    repaintChanged(widthChanged || bar->value() != before, shownBefore);
    // Cleared before anyone is told, so that a listener reacting to the new position can cause a
    // layout without being turned away by the guard.
    inRelayout_ = false;
    animateIndicators();
    emitPosition();
    noteAccessibleChange();
}

std::vector<AIMessageListView::ShownRow> AIMessageListView::shownRows() const
{
    // A plain record of places for comparison. Unlike visibleRows() it includes slots and empty
    // rows, and needs neither a widget nor a row object.
    std::vector<ShownRow> shown;
    const int scroll = verticalScrollBar()->value();
    const int visible = viewport()->height();
    for (int i = std::max(0, indexAt(scroll)); i < int(entries_.size()); ++i) {
        const Entry& entry = entries_[size_t(i)];
        if (entry.top > scroll + visible)
            break;
        if (entry.top + entry.height >= scroll)
            shown.push_back({entry.key, entry.top - scroll, entry.height});
    }
    return shown;
}

void AIMessageListView::repaintChanged(bool everything, const std::vector<ShownRow>& shownBefore)
{
    // What kept its place on screen is not painted again: from the first
    // shown row that moved, came, went or changed its height down to the
    // bottom, and inside the rows above only what changed (a streaming
    // reply's new tail, or nothing while its new text is being prepared).
    const int scroll = verticalScrollBar()->value();
    const int visible = viewport()->height();
    const int x = contentX() - sidePadding;
    const int width = columnWidth();
    // Starting at the viewport's bottom means that nothing moved; the comparison below can only
    // raise the line.
    int movedFrom = visible;
    if (!everything) {
        const std::vector<ShownRow> shownNow = shownRows();
        const size_t common = std::min(shownBefore.size(), shownNow.size());
        size_t i = 0;
        while (i < common && shownBefore[i] == shownNow[i])
            ++i;
        // The same row at the same top has only changed its height. If it starts at 300 and grows
        // from 100 to 140, everything from 400 down is repainted, and what changed above that line
        // is left to the loop over dirty entries.
        if (i < common && shownBefore[i].key == shownNow[i].key && shownBefore[i].top == shownNow[i].top)
            movedFrom = shownNow[i].top + std::min(shownBefore[i].height, shownNow[i].height);
        else if (i < common)
            movedFrom = std::min(shownBefore[i].top, shownNow[i].top);
        else if (i < shownBefore.size())
            movedFrom = shownBefore[i].top;
        else if (i < shownNow.size())
            movedFrom = shownNow[i].top;
        // The row that changed may start above the viewport.
        movedFrom = std::max(0, movedFrom);
    } else {
        movedFrom = 0;
    }
    if (movedFrom < visible)
        viewport()->update(QRect(0, movedFrom, viewport()->width(), visible - movedFrom));
    for (Entry& entry : entries_) {
        if (!entry.dirty)
            continue;
        // Cleared for off-screen rows too, since scrolling repaints the whole viewport and so
        // paints them in full.
        entry.dirty = false;
        auto* message = dynamic_cast<AIConversationMessageView*>(rowForKey(entry.key));
        const int rowTop = entry.top - scroll;
        // Anything below movedFrom has been queued already, so the row's own update stops there.
        const int bottom = std::min(rowTop + entry.height, movedFrom);
        if (bottom <= 0 || rowTop >= bottom) {
            // Painted whole when it comes into view, or painted already.
            if (message)
                message->forgetChanges();
            continue;
        }
        // A message says from which y inside it the picture changed, with a negative value for no
        // change; other rows are repainted whole. For a row at 300 that changed from 80 on, the
        // update starts at 380.
        const int from = message ? message->takeChangedFrom(width) : 0;
        if (from < 0)
            continue;
        const int top = rowTop + from;
        if (top < bottom)
            viewport()->update(QRect(x, top, width + 2 * sidePadding, bottom - top));
    }
}

void AIMessageListView::placeSlots()
{
    // Slot widgets do not move with the painted rows, so they are placed again after each layout
    // and each scroll step.
    const int x = contentX();
    const int width = columnWidth();
    const int scroll = verticalScrollBar()->value();
    for (const Entry& entry : entries_) {
        QWidget* widget = entry.kind == AIMessageListRow::Kind::leading ? leading_.data()
            : entry.kind == AIMessageListRow::Kind::footer            ? footer_.data()
                                                                      : nullptr;
        if (widget)
            widget->setGeometry(x, entry.top - scroll, width, entry.height);
    }
}

void AIMessageListView::animateIndicators()
{
    // Only what is on screen turns; the timer stops when nothing does.
    bool any = false;
    // Reduced motion or a hidden view leaves nothing turning, so the timer stops. It is started
    // again by the next relayout() that finds an animating row on screen.
    if (!reduceMotion_ && isVisible()) {
        const int scroll = verticalScrollBar()->value();
        const int visible = viewport()->height();
        for (int i = std::max(0, indexAt(scroll)); i < int(entries_.size()); ++i) {
            const Entry& entry = entries_[size_t(i)];
            if (entry.top > scroll + visible)
                break;
            auto* message = dynamic_cast<AIConversationMessageView*>(rowForKey(entry.key));
            if (message && message->isAnimating()) {
                any = true;
                // Only the row's own rectangle is queued, so a turning indicator does not repaint
                // its neighbours.
                viewport()->update(QRect(contentX(), entry.top - scroll, columnWidth(), entry.height));
            }
        }
    }
    if (any && !spinner_.isActive())
        spinner_.start();
    else if (!any)
        spinner_.stop();
}

void AIMessageListView::emitPosition()
{
    const AIReadPosition position = readPosition();
    if (position == lastPosition_)
        return;
    // Stored before the signal goes out, so a listener that causes another call at the same
    // position does not get a second signal.
    lastPosition_ = position;
    Q_EMIT positionChanged(position);
}

void AIMessageListView::scrollToEnd()
{
    // The maximum is right only after pending changes are laid out. Setting it then goes through
    // scrollContentsBy(), which measures rows near the end that still hold estimates.
    relayoutNow();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void AIMessageListView::scrollContentsBy(int, int)
{
    // The painted rows are not shifted as pixels; the slots are moved and the viewport is painted
    // anew at the new offset.
    placeSlots();
    viewport()->update();
    // During relayout() the rows are being measured and the position is reported at its end, so
    // both are skipped here.
    if (!inRelayout_) {
        // Rows that came into view are measured (and, for replies, prepared).
        const int scroll = verticalScrollBar()->value();
        const int visible = viewport()->height();
        for (int i = std::max(0, indexAt(scroll - visible)); i < int(entries_.size()); ++i) {
            if (entries_[size_t(i)].top > scroll + 2 * visible)
                break;
            if (!entries_[size_t(i)].measured) {
                // One unmeasured row within a viewport of the visible area is enough, as
                // relayout() measures the others there too and reports the position and the
                // accessible rows itself.
                relayout();
                return;
            }
        }
        emitPosition();
        noteAccessibleChange();
    }
}

void AIMessageListView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // A new height alone also matters: it changes the scroll range and which rows are near enough
    // to be measured.
    relayout();
}

// MARK: painting

AIPaintedRowContext AIMessageListView::contextFor(int index) const
{
    AIPaintedRowContext context;
    context.dark = colorSchemeOf(this) == ColorScheme::dark;
    context.reduceMotion = reduceMotion_;
    // The hover position is passed to every row, so a row has to check the hovered flag before
    // using it.
    context.hovered = index == hovered_;
    context.hoverPosition = hoverPosition_;
    return context;
}

void AIMessageListView::paintEvent(QPaintEvent* event)
{
    QPainter painter(viewport());
    painter.setClipRegion(event->region());
    const QRect exposed = event->rect();
    const int scroll = verticalScrollBar()->value();
    const int x = contentX();
    const int width = columnWidth();
    // Starts at the row covering the top of the exposed area rather than of the viewport, so a
    // small update touches few rows.
    for (int i = std::max(0, indexAt(scroll + exposed.top())); i < int(entries_.size()); ++i) {
        const Entry& entry = entries_[size_t(i)];
        const int top = entry.top - scroll;
        if (top > exposed.bottom())
            break;
        if (entry.height == 0 || top + entry.height < exposed.top())
            continue;
        // Slot widgets paint themselves as children of the viewport.
        if (entry.kind == AIMessageListRow::Kind::leading || entry.kind == AIMessageListRow::Kind::footer)
            continue;
        AIPaintedRow* row = rowForKey(entry.key);
        if (!row)
            continue;
        painter.save();
        // This replaces the clip set above until restore(). It keeps a row within its own height
        // while letting it draw into the side padding.
        painter.setClipRect(QRect(x - sidePadding, top, width + 2 * sidePadding, entry.height).intersected(exposed));
        row->paint(painter, QRect(x, top, width, entry.height), contextFor(i));
        painter.restore();
    }
}

} // namespace tw
