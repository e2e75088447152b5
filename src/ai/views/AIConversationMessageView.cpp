/*
 * Paints one message of a conversation as a row and answers the mouse, selection and accessibility
 * calls for it, without being a widget. A user message is one text layout in a right-aligned
 * bubble; a reply is a header, a column of Markdown block views and a copy button. New reply text
 * goes from setInputs to prepare, which extends the shown blocks at once or parses on a worker;
 * adoptPrepared then swaps the views in and the changed action is called. After that
 * takeChangedFrom tells where the row differs, and layoutFor works out the geometry that
 * measuring, painting and hit testing share. Reply text is not parsed before appear, and layouts
 * and views are created and changed on the UI thread.
 */
#include "ai/views/AIConversationMessageView.h"

#include "ai/views/AITextSelection.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/ColorScheme.h"
#include "foundation/Async.h"
#include "foundation/AppLanguage.h"

#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QTextLine>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

constexpr int kColumnSpacing = 12;   // between the reply's header, body and button
// Padding on either side of the bubble's text. layoutFor takes it off twice to get the wrap width,
// and paint and textSegments add it once to place the text, so drawing and hit testing agree.
constexpr int kBubbleHorizontal = 16;
constexpr int kBubbleVertical = 11;
// Used both for the body height in layoutFor and for the square drawn in paint, so the indicator
// fills exactly the space measured for it.
constexpr int kIndicatorSide = 16;

QFont headerFont() { return TWFont::style(TextStyle::callout); }
QFont captionFont() { return TWFont::style(TextStyle::caption); }

// A label with a symbol before its text, as the header and the copy button draw it.
qreal labelWidth(const QFont& font, const QString& text)
{
    // The 5 is the gap between symbol and text. paintLabel uses the same gap; if the two differ,
    // the measured box no longer fits the drawn text.
    return SymbolImage::boxSide(font.pointSizeF()) + 5 + QFontMetricsF(font).horizontalAdvance(text);
}

void paintLabel(QPainter& painter, const QRectF& box, const QFont& font, const QString& symbol, const QString& text,
                const QColor& color)
{
    // The symbol is a square sized from the font and centred on the box's middle, so it lines up
    // with the vertically centred text even when the box is taller than either.
    const qreal side = SymbolImage::boxSide(font.pointSizeF());
    SymbolImage::paint(painter, QRectF(box.left(), box.center().y() - side / 2, side, side), symbol, color);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(box.adjusted(side + 5, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
}

// A small indeterminate indicator: a ring with a brighter arc that turns
// with the clock (the list repaints it while shown), still with reduce motion.
void paintProgress(QPainter& painter, const QRectF& box, const QColor& color, bool reduceMotion)
{
    // One clock is shared by the indicators of all messages, so those on screen together turn in
    // step. It starts at the first paint of an indicator.
    static const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    // Degrees turned so far, one full turn a second: at 250 ms it is 250 * 360 / 1000 = 90, and at
    // 1250 ms it is 90 again.
    const int turn = reduceMotion ? 0 : int((clock.elapsed() % 1000) * 360 / 1000);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor track = color;
    track.setAlphaF(0.25f);
    painter.setPen(QPen(track, 2));
    // The pen is 2 wide and half of it falls outside the path, so the inset of 1 keeps the ring
    // inside the box.
    painter.drawEllipse(box.adjusted(1, 1, -1, -1));
    painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree, from three o'clock and counterclockwise. Starting
    // at 90 - turn puts the arc's start at the top and moves it clockwise as turn grows; the
    // negative span makes the arc 110 degrees long in the clockwise direction.
    painter.drawArc(box.adjusted(1, 1, -1, -1), (90 - turn) * 16, -110 * 16);
    painter.restore();
}

} // namespace

// The geometry of the row for one width, kept until the content or the width changes. Rectangles
// are relative to the row's top left corner; paint translates to it first.
struct AIConversationMessageView::Layout {
    // No laid-out row has width -1, so a fresh Layout does not match a requested width before
    // layoutFor has filled it.
    int width = -1;
    int height = 0;
    // user
    std::unique_ptr<QTextLayout> bubbleText;
    QRect bubble;
    // reply
    int headerHeight = 0;
    QRect headerLabel;
    QRect modelTitle;
    QString modelTitleText; // elided in the middle to fit
    int bodyTop = 0;
    int bodyHeight = 0;
    // Relative to bodyTop, one entry per block view, and ascending. The binary search in paint
    // depends on that order. Empty unless the body shows blocks.
    std::vector<int> blockTops;
    // Stays empty when there is no copy button, so contains() fails for it and paint skips it.
    QRect copyReply;
};

AIConversationMessageView::AIConversationMessageView(QObject* owner, AIConversationMessageInputs inputs,
                                                     AIConversationMessageActions actions)
    : inputs_(std::move(inputs)), actions_(std::move(actions)), preparation_(owner), overlapping_(owner)
{
    // An owner that is not a widget gives null here and starts the message in the light scheme.
    // paint later replaces the value with the appearance it is given.
    const auto* widget = qobject_cast<const QWidget*>(owner);
    dark_ = widget && colorSchemeOf(widget) == ColorScheme::dark;
}

void AIConversationMessageView::appear()
{
    // The first call starts the preparation and later calls do nothing. From then on setInputs
    // prepares whenever the text or the role changes.
    if (appeared_)
        return;
    appeared_ = true;
    prepare();
}

AIConversationMessageView::~AIConversationMessageView()
{
    // The completion handlers of both slots capture this, so the work is cancelled before the
    // members they use go away.
    preparation_.cancel();
    overlapping_.cancel();
}

void AIConversationMessageView::setInputs(AIConversationMessageInputs inputs)
{
    // Equal inputs keep the layout and set no change mark, so handing over the same message again
    // costs no new layout.
    if (inputs == inputs_)
        return;
    const bool textChanged = inputs.message.text != inputs_.message.text || inputs.message.role != inputs_.message.role;
    // True when a reply merely got other text. A stream that appends words to blocks already shown
    // passes this test, so the whole row is not marked and the repaint can start at the first
    // block that changed.
    const bool onlyText = textChanged && inputs.message.role == inputs_.message.role
        && inputs.isStreaming == inputs_.isStreaming && inputs.maximumBubbleWidth == inputs_.maximumBubbleWidth
        && inputs.modelBinding == inputs_.modelBinding && inputs.message.reasoning == inputs_.message.reasoning;
    // body() and showsCopyButton() read inputs_, so both are taken before the new inputs replace
    // the old ones. The first text of a streamed reply, for example, moves the body from
    // generating to typesetting and brings the button, which marks the whole row.
    const Body bodyBefore = body();
    const bool copyBefore = showsCopyButton();
    inputs_ = std::move(inputs);
    // This also drops the bubble's text layout, which layoutFor creates just once from the message
    // text and would otherwise go on showing the old text.
    layout_.reset();
    // A reply's new text shows once prepared; until then only a change of
    // state (indicator, button) or of anything else shows at once.
    if (!onlyText || inputs_.message.role == LLMRole::user || body() != bodyBefore || showsCopyButton() != copyBefore)
        changedAll_ = true;
    // Before appear the new text is only stored; appear then prepares whatever text is current.
    if (textChanged && appeared_)
        prepare();
}

// The presentation of a text (parsed on a worker) and a view for every
// block that differs from the one shown at its position. The views are made
// and laid out on the UI thread only: a text layout keeps the font engines
// of the thread that shaped it, and a worker's engines and font faces are
// freed when its thread ends (the pool lets idle threads go), so a layout
// shaped on a worker and painted later would draw with freed fonts.
struct AIConversationMessageView::Prepared {
    AIMessagePresentation presentation;
    // The value of blocksGeneration_ when the comparison was made. If it still matches at
    // adoption, positions without a new view are kept without comparing them again.
    quint64 generation = 0;
    // Null where the shown block at that position stays.
    std::vector<std::unique_ptr<AIMarkdownBlockView>> views;
    // Set (on the worker) where a new view is to be made.
    std::vector<bool> fresh;
    // The first shown view that took its new block in place (-1: none).
    int changedInPlace = -1;
};

namespace {

// Any thread: touches only its arguments, and no fonts. Marks the blocks
// that differ from the ones shown at their positions.
std::vector<bool> changedBlocks(const QList<MarkdownBlock>& blocks, const QList<MarkdownBlock>& shown,
                                qsizetype unchanged)
{
    std::vector<bool> fresh(size_t(blocks.size()), false);
    // The first `unchanged` blocks are known to be the same and are not compared. With unchanged
    // 3, 4 shown and 5 new blocks, block 3 is compared and block 4 is marked because nothing
    // stands at its position.
    for (qsizetype i = unchanged; i < blocks.size(); ++i)
        fresh[size_t(i)] = !(i < shown.size() && shown[i] == blocks[i]);
    return fresh;
}

} // namespace

bool AIConversationMessageView::extendShown()
{
    // A reply that grows at its end (a stream) is extended here at once when
    // its new part is small: only the text after the last restart is parsed
    // again and only the blocks that changed are made or take their new
    // block, so the new text is on screen with the next paint instead of
    // after a round trip through a worker.
    constexpr qsizetype kParsedAtMost = 16 * 1024;
    // Above either limit the text goes to the worker path. The first limit bounds the parsing done
    // here, the second the text that has to be laid out again.
    constexpr qsizetype kLaidOutAtMost = 8 * 1024;
    const QString& text = inputs_.message.text;
    // The shortcut needs a text that continues the one shown, and a shown presentation whose
    // visible text is its source unaltered. Edited or shortened text goes to the worker.
    if (!presentation_ || presentation_->visibleText != presentation_->source
        || !text.startsWith(presentation_->source))
        return false;
    // Parsing can begin again at the last restart, so the distance from there to the end is what
    // counts. A reply of 41000 characters with its last restart at 39000 costs 2000 and passes;
    // without restarts the whole text counts.
    const qsizetype restart = presentation_->restarts.isEmpty() ? 0 : presentation_->restarts.last().offset;
    if (text.size() - restart > kParsedAtMost)
        return false;
    qsizetype unchanged = 0;
    // Builds on the shown presentation and reports how many leading blocks stayed the same. The
    // two loops below begin after those.
    AIMessagePresentation next = AIMessagePresentation::make(text, *presentation_, &unchanged);
    const QList<MarkdownBlock>& blocks = next.blocks;
    // What laying out the changed blocks would cost, in characters.
    qsizetype cost = 0;
    for (qsizetype i = unchanged; i < blocks.size(); ++i) {
        const MarkdownBlock& block = blocks[i];
        // Null for a position past the end of what is shown, which is where a growing reply adds
        // its new blocks.
        const AIMarkdownBlockView* shown = size_t(i) < blocks_.size() ? blocks_[size_t(i)].get() : nullptr;
        if (shown && shown->block() == block)
            continue;
        // A code block growing from 7000 to 7200 characters costs 200, since it keeps its laid-out
        // lines. A paragraph growing the same way costs all 7200. The max keeps a code block that
        // became shorter from lowering the sum.
        if (block.kind == MarkdownBlock::Kind::code && shown && shown->block().kind == MarkdownBlock::Kind::code)
            cost += std::max<qsizetype>(0, block.text.size() - shown->block().text.size()); // keeps its lines
        else
            cost += block.text.size();
        // Cell text is held apart from block.text, so it is added here; without it a large table
        // would count as nearly free.
        for (const QStringList& row : block.rows)
            for (const QString& cell : row)
                cost += cell.size();
    }
    // The decision falls before any view is touched. Returning false therefore leaves the shown
    // blocks as they were, and prepare can hand the same text to a worker.
    if (cost > kLaidOutAtMost)
        return false;
    Prepared prepared;
    // The comparison is made against the current views, so adoptPrepared may keep every position
    // whose entry in views stays null.
    prepared.generation = blocksGeneration_;
    prepared.views.resize(size_t(blocks.size()));
    for (qsizetype i = unchanged; i < blocks.size(); ++i) {
        AIMarkdownBlockView* shown = size_t(i) < blocks_.size() ? blocks_[size_t(i)].get() : nullptr;
        if (shown && shown->block() == blocks[i])
            continue;
        if (shown && shown->block().kind == blocks[i].kind) {
            // The view already holds the new block when adoptPrepared runs and looks like a kept
            // one there. changedInPlace carries the position over, otherwise this change would not
            // be repainted. The first index is enough, since a repaint covers everything below it.
            shown->setBlock(blocks[i]);
            if (prepared.changedInPlace < 0)
                prepared.changedInPlace = int(i);
            continue;
        }
        // The view it replaces remains in blocks_ until adoptPrepared has taken over its offset
        // and cleared the pointers to it.
        prepared.views[size_t(i)] = std::make_unique<AIMarkdownBlockView>(blocks[i], dark_);
    }
    prepared.presentation = std::move(next);
    // Raising both numbers makes this text the newest stored one. Workers still running have lower
    // numbers, so their results are dropped when they land.
    storedSequence_ = ++startedSequence_;
    // A text waiting for a free slot is the current text or one before it, and this call has just
    // shown the current one.
    preparePending_ = false;
    adoptPrepared(std::move(prepared));
    // Called after the adoption, so a listener that measures the row or asks takeChangedFrom
    // already sees the new blocks.
    if (actions_.changed)
        actions_.changed();
    return true;
}

void AIConversationMessageView::prepare()
{
    // A user message is laid out straight from its text in layoutFor and needs no presentation.
    if (inputs_.message.role != LLMRole::assistant)
        return;
    if (extendShown())
        return;
    // Two preparations may run at once, so that a new text need not wait
    // for the one before to end; with both busy the newest text waits for
    // the first to end. A result older than the one stored is dropped.
    ScopedWork* slot = !preparation_.isRunning() ? &preparation_ : !overlapping_.isRunning() ? &overlapping_ : nullptr;
    if (!slot) {
        // Just the wish is remembered, not the text. The next completion calls prepare again,
        // which reads the text current by then, so texts that came in between are skipped.
        preparePending_ = true;
        return;
    }
    preparePending_ = false;
    // The worker gets copies of the text, the presentation and the generation. It does not touch
    // this object, whose members may change while it runs.
    const QString text = inputs_.message.text;
    const std::optional<AIMessagePresentation> shown = presentation_;
    const quint64 generation = blocksGeneration_;
    // Numbers follow the order in which preparations start, which need not be the order in which
    // they end.
    const quint64 sequence = ++startedSequence_;
    // The first function produces the result by way of a worker; the second takes it and is the
    // one that changes this object.
    slot->start(
        [text, shown, generation](std::stop_token) -> QCoro::Task<std::unique_ptr<Prepared>> {
            auto job = [text, shown, generation] {
                auto prepared = std::make_unique<Prepared>();
                qsizetype unchanged = 0;
                // With a shown presentation the parse builds on it and sets `unchanged`. Without
                // one everything is parsed, `unchanged` stays 0, and each block is marked as fresh
                // below.
                prepared->presentation
                    = shown ? AIMessagePresentation::make(text, *shown, &unchanged) : AIMessagePresentation::make(text);
                prepared->generation = generation;
                prepared->fresh = changedBlocks(prepared->presentation.blocks,
                                                shown ? shown->blocks : QList<MarkdownBlock>(), unchanged);
                return prepared;
            };
            co_return co_await runOnWorker(std::move(job));
        },
        [this, sequence](std::unique_ptr<Prepared> prepared) {
            // If preparations 4 and 5 run together and 5 lands first, storedSequence_ becomes 5.
            // When 4 lands it is not newer and is dropped, so an older text does not replace a
            // newer one.
            const bool newer = sequence > storedSequence_;
            if (newer) {
                storedSequence_ = sequence;
                // This has to come before the adoption, which reads prepared.views at every block
                // position; the worker leaves that vector empty.
                makeFreshViews(*prepared);
                adoptPrepared(std::move(*prepared));
                if (actions_.changed)
                    actions_.changed();
            }
            // The text that waited (it may extend what just landed at once).
            if (preparePending_)
                prepare();
        });
}

void AIConversationMessageView::makeFreshViews(Prepared& prepared)
{
    // As a text extended here: a changed block whose shown view is of its
    // kind takes it in place (a grown code block keeps its laid-out lines);
    // only the others get a view of their own. The views are laid out when
    // the list measures the row.
    const QList<MarkdownBlock>& blocks = prepared.presentation.blocks;
    // False when other blocks were adopted while the worker ran. The marks in fresh then describe
    // views that may no longer be the ones in blocks_.
    const bool compared = prepared.generation == blocksGeneration_;
    // Creates one null entry per block. A null entry tells adoptPrepared to keep or update the
    // view at that position.
    prepared.views.resize(size_t(blocks.size()));
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        if (size_t(i) >= prepared.fresh.size() || !prepared.fresh[size_t(i)])
            continue;
        AIMarkdownBlockView* shown = size_t(i) < blocks_.size() ? blocks_[size_t(i)].get() : nullptr;
        if (shown && shown->block().kind == blocks[i].kind) {
            // Without a comparison against these views the adoption takes
            // the block in place itself.
            if (compared) {
                shown->setBlock(blocks[i]);
                if (prepared.changedInPlace < 0)
                    prepared.changedInPlace = int(i);
            }
            continue;
        }
        // Made when the position is new or its block changed kind, as when a paragraph becomes a
        // list item. A view keeps its kind for life here; setBlock is called just for a block of
        // the same kind.
        prepared.views[size_t(i)] = std::make_unique<AIMarkdownBlockView>(blocks[i], dark_);
    }
}

// Clears the plain pointers that a mouse press keeps to a block view. It must run before the view
// is destroyed, or the next move or release would use a dangling pointer. A press on the copy
// button of a released block then copies nothing.
void AIConversationMessageView::releaseBlock(const AIMarkdownBlockView* block)
{
    if (dragging_ == block)
        dragging_ = nullptr;
    if (pressedCopyCode_ == block)
        pressedCopyCode_ = nullptr;
}

// Builds the new list of views position by position, from views made beforehand, kept ones and
// ones updated in place, and notes the first position that changed. Both preparation paths end
// here; prepared.views must have one entry per block.
void AIConversationMessageView::adoptPrepared(Prepared prepared)
{
    const QList<MarkdownBlock>& blocks = prepared.presentation.blocks;
    // The preparation compared against the blocks shown when it started;
    // when they changed since, every kept position is checked again.
    const bool compared = prepared.generation == blocksGeneration_;
    std::vector<std::unique_ptr<AIMarkdownBlockView>> next;
    next.reserve(size_t(blocks.size()));
    int firstChanged = -1;
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        std::unique_ptr<AIMarkdownBlockView>* old = size_t(i) < blocks_.size() ? &blocks_[size_t(i)] : nullptr;
        std::unique_ptr<AIMarkdownBlockView>& made = prepared.views[size_t(i)];
        if (made) {
            if (old) {
                // Done while the old view still exists. It stays in blocks_ until the assignment
                // after the loops destroys it.
                made->keepOffsetOf(**old);
                releaseBlock(old->get());
            }
            next.push_back(std::move(made));
        } else if (old && (compared || (*old)->block() == blocks[i])) {
            // A kept view skips the change mark below, so an unchanged start of the reply is not
            // repainted.
            next.push_back(std::move(*old));
            continue;
        } else if (old && (*old)->block().kind == blocks[i].kind) {
            (*old)->setBlock(blocks[i]);
            next.push_back(std::move(*old));
        } else {
            if (old)
                releaseBlock(old->get());
            // Reached when no view was prepared and the one shown is absent or of another kind.
            // This can happen when the shown blocks changed while the worker ran.
            next.push_back(std::make_unique<AIMarkdownBlockView>(blocks[i], dark_));
        }
        if (firstChanged < 0)
            firstChanged = int(i);
    }
    // Views past the new end disappear. Going from 6 blocks to 4 with the rest equal sets
    // firstChanged to 4, which has no block; takeChangedFrom turns it into the end of the body.
    for (size_t i = size_t(blocks.size()); i < blocks_.size(); ++i) {
        releaseBlock(blocks_[i].get());
        if (firstChanged < 0)
            firstChanged = int(blocks.size());
    }
    // Destroys the old views that were not moved into next. The pointers to them were cleared
    // above.
    blocks_ = std::move(next);
    // Blocks updated before this call looked like kept ones in the loop, so their position is
    // merged in here.
    if (prepared.changedInPlace >= 0 && (firstChanged < 0 || prepared.changedInPlace < firstChanged))
        firstChanged = prepared.changedInPlace;
    // The first presentation replaces the progress indicator, so the whole row is new. Later ones
    // keep the smallest changed position until takeChangedFrom collects it: changes at 7 and then
    // at 5 give 5.
    if (!presentation_)
        changedAll_ = true;
    else if (firstChanged >= 0)
        changedBlock_ = changedBlock_ < 0 ? firstChanged : std::min(changedBlock_, firstChanged);
    presentation_ = std::move(prepared.presentation);
    // Preparations started before this point compared against the former views. The new number
    // makes them check the kept positions again when they land.
    ++blocksGeneration_;
    layout_.reset();
}

void AIConversationMessageView::setPresentation(AIMessagePresentation presentation)
{
    // Reads the blocks before the presentation is moved from on the next line.
    adoptBlocks(presentation.blocks);
    presentation_ = std::move(presentation);
    // Preparations under way compared against the former blocks, and the new number makes their
    // adoption check each kept position.
    ++blocksGeneration_;
    changedAll_ = true;
    layout_.reset();
}

void AIConversationMessageView::adoptBlocks(const QList<MarkdownBlock>& blocks)
{
    // The view at each position takes the block now at that position; equal
    // blocks keep their layouts, a grown code block keeps its lines.
    for (size_t i = size_t(blocks.size()); i < blocks_.size(); ++i)
        releaseBlock(blocks_[i].get());
    // The min lets this resize shrink the list but not grow it. Growing would add null views,
    // which the loop below would dereference; new positions are appended there instead.
    blocks_.resize(std::min(blocks_.size(), size_t(blocks.size())));
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        if (size_t(i) < blocks_.size()) {
            if (blocks_[size_t(i)]->block().kind == blocks[i].kind) {
                blocks_[size_t(i)]->setBlock(blocks[i]);
            } else {
                // The view is replaced on the next line, so a press or drag that points to it has
                // to be forgotten first.
                releaseBlock(blocks_[size_t(i)].get());
                blocks_[size_t(i)] = std::make_unique<AIMarkdownBlockView>(blocks[i], dark_);
            }
        } else {
            blocks_.push_back(std::make_unique<AIMarkdownBlockView>(blocks[i], dark_));
        }
    }
}

// Picks what stands below the header. Text without a presentation shows as typesetting, even when
// the stream has ended; once there is a presentation its blocks stay up while newer text is being
// prepared. Without text, the stream's state decides between generating and no reply.
AIConversationMessageView::Body AIConversationMessageView::body() const
{
    if (!inputs_.message.text.isEmpty())
        return presentation_ ? Body::blocks : Body::typesetting;
    return inputs_.isStreaming ? Body::generating : Body::noReply;
}

// Depends on the text alone, so the button is there while a reply is still streaming and before
// its first presentation.
bool AIConversationMessageView::showsCopyButton() const
{
    return inputs_.message.role == LLMRole::assistant && !inputs_.message.text.isEmpty();
}

QString AIConversationMessageView::headerTitle() const
{
    if (inputs_.modelBinding && inputs_.modelBinding->localConnectionInfo)
        return localized("客户端连接信息");
    return QStringLiteral("Tarnwick");
}

QString AIConversationMessageView::headerSymbol() const
{
    // The same condition as in headerTitle; the two must change together so that symbol and title
    // match.
    if (inputs_.modelBinding && inputs_.modelBinding->localConnectionInfo)
        return QStringLiteral("info.circle");
    return QStringLiteral("sparkles");
}

void AIConversationMessageView::copyReply()
{
    // Copies the text behind the blocks on screen, which can be a little shorter than the newest
    // text while a worker prepares that. Before the first presentation it does nothing.
    if (presentation_ && actions_.copyText)
        actions_.copyText(presentation_->visibleText);
}

// Returns the cached geometry, or computes it and lays out the blocks for this width. It is const
// but fills the cache. The reference holds until the inputs or blocks change, and a call with
// another width overwrites the same object.
const AIConversationMessageView::Layout& AIConversationMessageView::layoutFor(int width) const
{
    if (layout_ && layout_->width == width)
        return *layout_;
    // For a new width the existing Layout is filled again. The bubble keeps its text layout and
    // only its lines are broken anew.
    if (!layout_)
        layout_ = std::make_unique<Layout>();
    Layout& l = *layout_;
    l.width = width;
    if (inputs_.message.role == LLMRole::user) {
        // A maximum that is not finite means no limit of its own, so the row's width takes its
        // place.
        const double maximum = std::isfinite(inputs_.maximumBubbleWidth) ? inputs_.maximumBubbleWidth : width;
        // The lower bound of 33 (twice 16 plus 1) leaves a wrap width of at least 1 in a very
        // narrow row; the bubble may then be wider than the row.
        const qreal bubbleMaximum = std::max<qreal>(2 * kBubbleHorizontal + 1, std::min<qreal>(maximum, width));
        const qreal wrapWidth = bubbleMaximum - 2 * kBubbleHorizontal;
        if (!l.bubbleText) {
            l.bubbleText = std::make_unique<QTextLayout>(inputs_.message.text, AIMarkdownBlockView::bodyFont());
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            option.setUseDesignMetrics(true);
            l.bubbleText->setTextOption(option);
            l.bubbleText->setCacheEnabled(true);
        }
        l.bubbleText->beginLayout();
        qreal y = 0;
        qreal natural = 0;
        int lines = 0;
        for (;;) {
            QTextLine line = l.bubbleText->createLine();
            if (!line.isValid())
                break;
            // The width has to be set before the height and the natural width are read, since
            // setting it is what breaks the line.
            line.setLineWidth(wrapWidth);
            line.setPosition(QPointF(0, y));
            y += line.height();
            natural = std::max(natural, line.naturalTextWidth());
            ++lines;
        }
        l.bubbleText->endLayout();
        // Without any line the bubble still gets the height of one.
        if (lines == 0)
            y = QFontMetricsF(AIMarkdownBlockView::bodyFont()).height();
        // A wrapped text fills the bubble's whole width; a short one only its own.
        const qreal bubbleWidth
            = lines > 1 ? bubbleMaximum : std::min(bubbleMaximum, std::ceil(natural) + 2 * kBubbleHorizontal);
        const int bubbleHeight = int(std::ceil(y)) + 2 * kBubbleVertical;
        l.bubble = QRect(int(std::round(width - bubbleWidth)), 0, int(std::round(bubbleWidth)), bubbleHeight);
        l.height = bubbleHeight;
        return l;
    }

    // Header.
    const QFont header = headerFont();
    const QFontMetricsF headerMetrics(header);
    l.headerHeight = int(std::ceil(std::max(headerMetrics.height(), SymbolImage::boxSide(header.pointSizeF()))));
    const int labelW = int(std::ceil(labelWidth(header, headerTitle())));
    l.headerLabel = QRect(0, 0, labelW, l.headerHeight);
    // The Layout may still hold values from another width, and the title is set again just when
    // there is a model binding.
    l.modelTitle = {};
    l.modelTitleText.clear();
    if (inputs_.modelBinding) {
        const QFont caption = captionFont();
        const QFontMetricsF metrics(caption);
        const int left = labelW + 8;
        // Zero when the header label alone fills the row. The title then gets an empty rectangle,
        // which paint skips and the tool tip does not match.
        const int available = std::max(0, width - left);
        l.modelTitleText = metrics.elidedText(inputs_.modelBinding->displayName(), Qt::ElideMiddle, available);
        const int titleWidth = int(std::ceil(metrics.horizontalAdvance(l.modelTitleText)));
        l.modelTitle = QRect(left, 0, std::min(titleWidth, available), l.headerHeight);
    }
    int y = l.headerHeight + kColumnSpacing;
    l.bodyTop = y;
    l.blockTops.clear();
    switch (body()) {
    case Body::blocks: {
        int blockY = 0;
        bool first = true;
        // The spacing goes between blocks, not before the first or after the last. Heights 40 and
        // 60 give tops 0 and 52 and a body height of 112.
        for (const auto& block : blocks_) {
            if (!first)
                blockY += kColumnSpacing;
            first = false;
            l.blockTops.push_back(blockY);
            blockY += block->heightForWidth(width);
        }
        l.bodyHeight = blockY;
        break;
    }
    case Body::typesetting:
    case Body::generating:
        l.bodyHeight = kIndicatorSide;
        break;
    case Body::noReply:
        // One line of body text, the height paint gives to the message that stands in for a
        // missing reply.
        l.bodyHeight = int(std::ceil(QFontMetricsF(AIMarkdownBlockView::bodyFont()).height()));
        break;
    }
    // A reply of white space only has no blocks: nothing stands between
    // the header and the button.
    const bool bodyShown = l.bodyHeight > 0;
    y = bodyShown ? l.bodyTop + l.bodyHeight : l.headerHeight;
    l.copyReply = {};
    if (showsCopyButton()) {
        const QFont caption = captionFont();
        const int h = int(std::ceil(std::max(QFontMetricsF(caption).height(), SymbolImage::boxSide(caption.pointSizeF()))));
        // Spacing goes above the button whether or not a body is shown. The added 4 is slack to
        // the right of the text.
        l.copyReply = QRect(0, y + kColumnSpacing, int(std::ceil(labelWidth(caption, localized("复制回复")))) + 4, h);
        // QRect::bottom() is the last pixel row inside the rectangle, so the row's height is one
        // more.
        y = l.copyReply.bottom() + 1;
    }
    l.height = y;
    return l;
}

int AIConversationMessageView::heightForWidth(int width) const
{
    measuredWidth_ = width;
    return layoutFor(width).height;
}

// Gives the y from which the row must be painted again, or -1 when nothing changed, and clears the
// marks. A second call in a row therefore returns -1.
int AIConversationMessageView::takeChangedFrom(int width)
{
    int from = -1;
    if (changedAll_) {
        from = 0;
    } else if (changedBlock_ >= 0) {
        // Lays the new blocks out if that has not happened yet, so the offsets belong to the
        // arrangement about to be painted.
        const Layout& l = layoutFor(width);
        from = size_t(changedBlock_) < l.blockTops.size() ? l.bodyTop + l.blockTops[size_t(changedBlock_)]
                                                          : l.bodyTop + l.bodyHeight;
        // The body's end and the copy button below it move with the tail.
        from = std::max(0, from - kColumnSpacing);
    }
    changedAll_ = false;
    changedBlock_ = -1;
    return from;
}

QRect AIConversationMessageView::bubbleRect(int width) const { return layoutFor(width).bubble; }
QRect AIConversationMessageView::copyReplyRect(int width) const { return layoutFor(width).copyReply; }
QRect AIConversationMessageView::modelTitleRect(int width) const { return layoutFor(width).modelTitle; }

// The views remain owned by this object, so the pointers last until the next text is adopted.
// Empty while an indicator or the missing-reply message is shown.
std::vector<AIConversationMessageView::PlacedBlock> AIConversationMessageView::placedBlocks(int width) const
{
    const Layout& l = layoutFor(width);
    std::vector<PlacedBlock> placed;
    if (body() != Body::blocks)
        return placed;
    for (size_t i = 0; i < blocks_.size() && i < l.blockTops.size(); ++i)
        placed.push_back({blocks_[i].get(), l.bodyTop + l.blockTops[i], blocks_[i]->heightForWidth(width)});
    return placed;
}

AIMarkdownBlockView* AIConversationMessageView::blockAt(QPoint position, int width, QPoint* local) const
{
    const Layout& l = layoutFor(width);
    if (body() != Body::blocks)
        return nullptr;
    for (size_t i = 0; i < blocks_.size() && i < l.blockTops.size(); ++i) {
        const int top = l.bodyTop + l.blockTops[i];
        const int height = blocks_[i]->heightForWidth(width);
        // The bottom edge is exclusive, so two blocks do not both claim a line of pixels. The gaps
        // between blocks belong to no block and give null. The x position is not checked.
        if (position.y() >= top && position.y() < top + height) {
            // Blocks start at the row's left edge, so just y is shifted. local is left unset when
            // null is returned.
            if (local)
                *local = QPoint(position.x(), position.y() - top);
            return blocks_[i].get();
        }
    }
    return nullptr;
}

bool AIConversationMessageView::scrollHorizontally(QPoint position, int width, qreal delta)
{
    QPoint local;
    AIMarkdownBlockView* block = blockAt(position, width, &local);
    // False over the header, in a gap or in a user bubble, where there is no block to scroll.
    return block && block->scrollHorizontally(delta, width);
}

void AIConversationMessageView::paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const
{
    const int width = rect.width();
    const Layout& l = layoutFor(width);
    const AIRowColors colors = AIRowColors::make(context.dark);
    // (-1, -1) lies outside every rectangle of the row, so no hover mark is drawn when the pointer
    // is elsewhere.
    const QPoint hover = context.hovered ? context.hoverPosition : QPoint(-1, -1);
    // Blocks made from now on lay in the colours of this appearance.
    dark_ = context.dark;
    painter.save();
    // From here on the coordinates are those of the Layout.
    painter.translate(rect.topLeft());
    if (inputs_.message.role == LLMRole::user) {
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = colors.accent;
        fill.setAlphaF(0.10f);
        aiFillRoundedInBands(painter, QRectF(l.bubble), 14, fill);
        painter.setPen(colors.ink);
        QList<QTextLayout::FormatRange> selections;
        // A user message has a single text segment, so the cursors alone describe the selection.
        // The ends are sorted first, because a drag may run backwards; from 3 to 8 gives start 3
        // and length 5.
        if (hasSelection()) {
            const TextPosition from = std::min(*anchor_, *focus_);
            const TextPosition to = std::max(*anchor_, *focus_);
            QTextCharFormat format;
            format.setBackground(colors.selection);
            format.setForeground(colors.selectedText);
            selections.push_back({from.cursor, to.cursor - from.cursor, format});
        }
        // The same offset as the origin in textSegments. If they differ, a click lands on another
        // character than the one drawn there.
        l.bubbleText->draw(&painter, QPointF(l.bubble.left() + kBubbleHorizontal, l.bubble.top() + kBubbleVertical),
                           selections);
        painter.restore();
        return;
    }
    paintLabel(painter, QRectF(l.headerLabel), headerFont(), headerSymbol(), headerTitle(), colors.secondary);
    if (!l.modelTitle.isEmpty()) {
        painter.setFont(captionFont());
        painter.setPen(colors.secondary);
        painter.drawText(QRectF(l.modelTitle), Qt::AlignLeft | Qt::AlignVCenter, l.modelTitleText);
    }
    switch (body()) {
    case Body::blocks: {
        const QRectF clip = painter.clipBoundingRect();
        const std::vector<std::vector<AITextSelectionRange>> selected = blockSelections();
        // Only the blocks inside the painted area: from the last one that
        // starts above it.
        size_t first = 0;
        // An empty rectangle is taken as no clip, and then the painting starts at the first block
        // and skips none.
        if (!clip.isEmpty()) {
            // Finds the first block that starts below the clip's top; the one before it may reach
            // into the clip. With tops 0, 52 and 124 and a clip top of 60 in the body, it finds
            // 124 and painting starts at index 1.
            const auto after = std::upper_bound(l.blockTops.begin(), l.blockTops.end(), int(clip.top()) - l.bodyTop);
            first = after == l.blockTops.begin() ? 0 : size_t(after - l.blockTops.begin()) - 1;
        }
        for (size_t i = first; i < blocks_.size() && i < l.blockTops.size(); ++i) {
            const int top = l.bodyTop + l.blockTops[i];
            // The tops ascend, so no later block can be inside the painted area either.
            if (!clip.isEmpty() && top > clip.bottom())
                break;
            const int height = blocks_[i]->heightForWidth(width);
            if (!clip.isEmpty() && (top > clip.bottom() || top + height < clip.top()))
                continue;
            // The pointer is moved into the block's coordinates, as blockAt does for hit tests.
            // The list of selections is empty when nothing is selected, hence the check of its
            // size.
            blocks_[i]->paint(painter, QPoint(0, top), width, colors, hover - QPoint(0, top),
                              i < selected.size() ? selected[i] : std::vector<AITextSelectionRange>());
        }
        break;
    }
    case Body::typesetting:
    case Body::generating:
        paintProgress(painter, QRectF(0, l.bodyTop, kIndicatorSide, kIndicatorSide), colors.secondary,
                      context.reduceMotion);
        break;
    case Body::noReply:
        painter.setFont(AIMarkdownBlockView::bodyFont());
        painter.setPen(colors.secondary);
        painter.drawText(QRectF(0, l.bodyTop, width, l.bodyHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         localized("本轮未收到回复"));
        break;
    }
    if (!l.copyReply.isEmpty()) {
        if (l.copyReply.contains(hover)) {
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath hoverShape;
            // The hover shape is a little larger than the rectangle that takes the clicks, so the
            // label does not touch its edge.
            hoverShape.addRoundedRect(QRectF(l.copyReply).adjusted(-4, -1, 2, 1), 5, 5);
            painter.fillPath(hoverShape, colors.buttonHover);
        }
        paintLabel(painter, QRectF(l.copyReply), captionFont(), QStringLiteral("doc.on.doc"), localized("复制回复"),
                   colors.secondary);
    }
    painter.restore();
}

// Decides what a press begins: a button, a link, a drag of the scroll indicator or a text
// selection. Buttons and links act in mouseRelease; here just the target is remembered. Presses on
// them leave an existing selection alone.
AIPaintedRowResponse AIConversationMessageView::mousePress(QPoint position, int width, Qt::MouseButton button)
{
    // Left over state from an earlier press is dropped for every mouse button, so a release that
    // did not arrive cannot act later.
    pressedLink_.clear();
    pressedCopyReply_ = false;
    pressedCopyCode_ = nullptr;
    dragging_ = nullptr;
    selecting_ = false;
    if (button != Qt::LeftButton)
        return {};
    // A press on text starts a selection (and drops the one before).
    const auto startSelection = [&]() -> AIPaintedRowResponse {
        // The row needs a repaint only if a visible selection disappears; the new one is still
        // empty.
        const bool had = hasSelection();
        anchor_.reset();
        focus_.reset();
        if (const std::optional<TextPosition> at = textPositionAt(position, width)) {
            // Both ends at the same place mean no selection yet. mouseMove moves the focus while
            // the anchor stays.
            anchor_ = focus_ = at;
            selecting_ = true;
            // Remembered for selectedText and selectAll, which get no width and may run after the
            // layout was dropped.
            selectionWidth_ = width;
            return {.accepted = true, .repaint = had};
        }
        return {.repaint = had};
    };
    if (inputs_.message.role != LLMRole::assistant)
        return startSelection();
    const Layout& l = layoutFor(width);
    if (l.copyReply.contains(position)) {
        pressedCopyReply_ = true;
        return {.accepted = true};
    }
    QPoint local;
    if (AIMarkdownBlockView* block = blockAt(position, width, &local)) {
        // A hit of none falls through to the selection below, so text that is neither link nor
        // control can be selected.
        const AIMarkdownBlockView::HitResult hit = block->hitTest(local, width);
        switch (hit.kind) {
        case AIMarkdownBlockView::Hit::copyCode:
            pressedCopyCode_ = block;
            return {.accepted = true};
        case AIMarkdownBlockView::Hit::link:
            pressedLink_ = hit.link;
            return {.accepted = true};
        case AIMarkdownBlockView::Hit::scrollIndicator:
            dragging_ = block;
            // Block and row share the same x, so mouseMove can compare this with the row position
            // it gets.
            dragX_ = local.x();
            return {.accepted = true};
        case AIMarkdownBlockView::Hit::none:
            break;
        }
    }
    return startSelection();
}

AIPaintedRowResponse AIConversationMessageView::mouseMove(QPoint position, int width)
{
    if (selecting_) {
        const std::optional<TextPosition> at = textPositionAt(position, width);
        // Off the text, or still at the same character, the selection stays as it is and no
        // repaint is asked for.
        if (!at || at == focus_)
            return {.accepted = true};
        focus_ = at;
        return {.accepted = true, .repaint = true};
    }
    if (dragging_) {
        // Passes the last and the new x, then stores the new one, so each move counts from the one
        // before: 100, 104, 110 moves by 4 and then by 6.
        const bool moved = dragging_->dragIndicator(dragX_, position.x(), width);
        dragX_ = position.x();
        return {.accepted = true, .repaint = moved};
    }
    // Hover marks on the buttons.
    return {.repaint = inputs_.message.role == LLMRole::assistant};
}

AIPaintedRowResponse AIConversationMessageView::mouseRelease(QPoint position, int width, Qt::MouseButton button)
{
    if (button != Qt::LeftButton)
        return {};
    // exchange reads the flag and clears it in one step, so moves after the release no longer
    // extend the selection.
    if (std::exchange(selecting_, false)) {
        // A click without a drag selects nothing.
        if (anchor_ == focus_) {
            anchor_.reset();
            focus_.reset();
        }
        return {.accepted = true, .repaint = true};
    }
    // The whole press state is taken and cleared before anything acts, so no branch that returns
    // early leaves a target pending.
    const QString link = std::exchange(pressedLink_, {});
    const bool copyReplyPressed = std::exchange(pressedCopyReply_, false);
    AIMarkdownBlockView* copyCode = std::exchange(pressedCopyCode_, nullptr);
    if (std::exchange(dragging_, nullptr))
        return {.accepted = true};
    const Layout& l = layoutFor(width);
    // The button acts only if the release is on it too; dragging off it cancels the copy.
    if (copyReplyPressed && l.copyReply.contains(position)) {
        copyReply();
        return {.accepted = true};
    }
    QPoint local;
    AIMarkdownBlockView* block = blockAt(position, width, &local);
    // Both ends of the click must be on the copy button of the same block view. If that view was
    // replaced in between, releaseBlock has set the pointer to null and nothing is copied.
    if (copyCode && block == copyCode && block->hitTest(local, width).kind == AIMarkdownBlockView::Hit::copyCode) {
        // The code exactly as the block holds it: no fences, language or note.
        if (actions_.copyText)
            actions_.copyText(block->block().text);
        return {.accepted = true};
    }
    // The press is kept as the link's target, not as a block, so it survives new text arriving in
    // between. A release on another link or on plain text of a block opens nothing but is still
    // accepted.
    if (!link.isEmpty() && block) {
        const AIMarkdownBlockView::HitResult hit = block->hitTest(local, width);
        if (hit.kind == AIMarkdownBlockView::Hit::link && hit.link == link && actions_.openLink)
            actions_.openLink(link);
        return {.accepted = true};
    }
    return {};
}

Qt::CursorShape AIConversationMessageView::cursorAt(QPoint position, int width) const
{
    // The whole bubble, padding included, shows the text cursor.
    if (inputs_.message.role != LLMRole::assistant)
        return bubbleRect(width).contains(position) ? Qt::IBeamCursor : Qt::ArrowCursor;
    const Layout& l = layoutFor(width);
    if (l.copyReply.contains(position))
        return Qt::PointingHandCursor;
    QPoint local;
    if (AIMarkdownBlockView* block = blockAt(position, width, &local)) {
        switch (block->hitTest(local, width).kind) {
        case AIMarkdownBlockView::Hit::copyCode:
        case AIMarkdownBlockView::Hit::link:
            return Qt::PointingHandCursor;
        case AIMarkdownBlockView::Hit::scrollIndicator:
            return Qt::SizeHorCursor;
        case AIMarkdownBlockView::Hit::none:
            break;
        }
        // Over a block's text: the text cursor.
        for (const AITextSegment& segment : block->textSegments()) {
            // The layout's rectangle is in its own coordinates, and the segment's origin moves it
            // into those of the block, which local uses.
            const QRectF box = QRectF(segment.layout->boundingRect()).translated(segment.origin);
            // maximumWidth() is the width the text needs without wrapping, so the text cursor
            // covers a wrapped paragraph's lines up to their ends.
            const qreal right = segment.origin.x() + segment.layout->maximumWidth();
            if (box.top() <= local.y() && local.y() < box.bottom() && segment.origin.x() <= local.x() && local.x() <= right)
                return Qt::IBeamCursor;
        }
    }
    return Qt::ArrowCursor;
}

QString AIConversationMessageView::toolTipAt(QPoint position, int width) const
{
    if (inputs_.message.role != LLMRole::assistant)
        return {};
    const Layout& l = layoutFor(width);
    if (l.copyReply.contains(position))
        return localized("复制这轮回复");
    // The title may be elided in the middle, so its tool tip is where the connection can be read
    // in full.
    if (inputs_.modelBinding && l.modelTitle.contains(position))
        return inputs_.modelBinding->connectionSummary();
    QPoint local;
    if (AIMarkdownBlockView* block = blockAt(position, width, &local)) {
        const AIMarkdownBlockView::HitResult hit = block->hitTest(local, width);
        if (hit.kind == AIMarkdownBlockView::Hit::copyCode)
            return localized("仅复制此代码块");
        if (hit.kind == AIMarkdownBlockView::Hit::link)
            return hit.link;
    }
    return {};
}

// MARK: selection

std::vector<std::vector<AITextSelectionRange>> AIConversationMessageView::blockSelections() const
{
    std::vector<std::vector<AITextSelectionRange>> ranges;
    if (!hasSelection() || inputs_.message.role != LLMRole::assistant)
        return ranges;
    const TextPosition from = std::min(*anchor_, *focus_);
    const TextPosition to = std::max(*anchor_, *focus_);
    ranges.resize(blocks_.size());
    // The number of the block's first segment. For blocks with 1, 3 and 1 segments, a selection
    // from segment 0 at 4 to segment 2 at 5 gives block 0 the range 4 to its end, and block 1 its
    // whole first segment and 0 to 5 of its second.
    int base = 0;
    for (size_t i = 0; i < blocks_.size() && base <= to.segment; ++i) {
        const std::vector<AITextSegment> segments = blocks_[i]->textSegments();
        for (int k = 0; k < int(segments.size()); ++k) {
            const int index = base + k;
            if (index < from.segment || index > to.segment)
                continue;
            const int length = int(segments[size_t(k)].layout->text().size());
            const int start = index == from.segment ? from.cursor : 0;
            const int end = index == to.segment ? to.cursor : length;
            // Leaves out empty ranges, such as when the selection starts at the very end of a
            // segment.
            if (end > start)
                ranges[i].push_back({k, start, end});
        }
        base += int(segments.size());
    }
    return ranges;
}

// Lists the row's texts in reading order with their places and the separators used for copying.
// The position in this list is the segment number that selections store, so blockSelections has to
// count the same way.
std::vector<AITextSegment> AIConversationMessageView::textSegments(int width) const
{
    const Layout& l = layoutFor(width);
    std::vector<AITextSegment> segments;
    if (inputs_.message.role == LLMRole::user) {
        // The pointer belongs to the cached layout and lasts until setInputs drops it.
        if (l.bubbleText)
            segments.push_back({l.bubbleText.get(),
                                QPointF(l.bubble.left() + kBubbleHorizontal, l.bubble.top() + kBubbleVertical), {}});
        return segments;
    }
    // Stands for no block before the first one. Any kind other than a list item would do, since it
    // is compared with that kind alone.
    const MarkdownBlock::Kind none = MarkdownBlock::Kind::divider;
    MarkdownBlock::Kind previous = none;
    for (const PlacedBlock& placed : placedBlocks(width)) {
        std::vector<AITextSegment> own = placed.view->textSegments();
        const MarkdownBlock::Kind kind = placed.view->block().kind;
        for (size_t k = 0; k < own.size(); ++k) {
            AITextSegment segment = own[k];
            // The block gives origins relative to its own top; this moves them into the row.
            segment.origin += QPointF(0, placed.top);
            // Blocks are copied as paragraphs: a blank line between them,
            // one line break between neighbouring list items.
            if (k == 0 && !segments.empty())
                segment.separator = kind == MarkdownBlock::Kind::listItem && previous == MarkdownBlock::Kind::listItem
                    ? QStringLiteral("\n")
                    : QStringLiteral("\n\n");
            segments.push_back(std::move(segment));
        }
        // A block without text does not count as a neighbour, so two list items with such a block
        // between them are still joined by one line break.
        if (!own.empty())
            previous = kind;
    }
    return segments;
}

std::optional<AIConversationMessageView::TextPosition>
AIConversationMessageView::textPositionAt(QPoint position, int width, bool onCharacter) const
{
    return aiTextPositionAt(textSegments(width), QPointF(position), onCharacter);
}

// Stores the ends as given, in either order, and asks for no repaint. The segment numbers are
// those of textSegments.
void AIConversationMessageView::select(TextPosition anchor, TextPosition focus)
{
    anchor_ = anchor;
    focus_ = focus;
}

bool AIConversationMessageView::hasSelection() const
{
    // The anchor may come after the focus; code that needs them in order sorts them first.
    return anchor_ && focus_ && *anchor_ != *focus_;
}

QString AIConversationMessageView::selectedText() const
{
    if (!hasSelection())
        return {};
    // The width of the current layout comes first, as it avoids breaking the lines again. After
    // the layout was dropped, the width of the last selection serves, then 600. Positions count
    // characters, so the width does not change which text is selected.
    const int width = layout_ ? layout_->width : selectionWidth_ > 0 ? selectionWidth_ : 600;
    return aiSelectedText(textSegments(width), *anchor_, *focus_);
}

void AIConversationMessageView::clearSelection()
{
    anchor_.reset();
    focus_.reset();
    selecting_ = false;
}

bool AIConversationMessageView::selectAll()
{
    const int width = layout_ ? layout_->width : selectionWidth_ > 0 ? selectionWidth_ : 600;
    const std::vector<AITextSegment> segments = textSegments(width);
    if (segments.empty())
        return false;
    // From the start of the first segment to the end of the last. Three segments with 12
    // characters in the last give (0, 0) to (2, 12). A single empty segment leaves both ends
    // equal, and the result is false.
    anchor_ = TextPosition{0, 0};
    focus_ = TextPosition{int(segments.size()) - 1, int(segments.back().layout->text().size())};
    return hasSelection();
}

AIPaintedRowResponse AIConversationMessageView::mouseDoubleClick(QPoint position, int width, Qt::MouseButton button)
{
    if (button != Qt::LeftButton)
        return {};
    // The first press of the pair already acted on a button or a link.
    if (inputs_.message.role == LLMRole::assistant) {
        if (copyReplyRect(width).contains(position))
            return {.accepted = true};
        QPoint local;
        // A fast double click on a link or a button must not also select a word below it.
        if (AIMarkdownBlockView* block = blockAt(position, width, &local);
            block && block->hitTest(local, width).kind != AIMarkdownBlockView::Hit::none)
            return {.accepted = true};
    }
    // Asks for the character under the pointer and not just the nearest place in the text. Without
    // one the click is left unaccepted.
    const std::optional<TextPosition> at = textPositionAt(position, width, true);
    if (!at)
        return {};
    // The number is valid for this list, as textPositionAt built its own from the same width.
    const QString text = textSegments(width)[size_t(at->segment)].layout->text();
    if (text.isEmpty())
        return {.accepted = true};
    const auto [start, end] = aiWordAround(text, at->cursor);
    anchor_ = TextPosition{at->segment, start};
    focus_ = TextPosition{at->segment, end};
    // The release that follows then leaves the word alone; with the flag set, moving the pointer
    // would drag the selection's end away from it.
    selecting_ = false;
    selectionWidth_ = width;
    return {.accepted = true, .repaint = true};
}

QString AIConversationMessageView::accessibleText() const
{
    if (inputs_.message.role == LLMRole::user)
        return inputs_.message.text;
    QString text = headerTitle();
    if (inputs_.modelBinding)
        text += QStringLiteral(" · ") + inputs_.modelBinding->connectionSummary();
    switch (body()) {
    case Body::blocks:
        // body() answers blocks only when there is a presentation, so the dereference holds. Like
        // the copy button, it uses the text on screen and not newer text still being prepared.
        return text + QLatin1Char('\n') + presentation_->visibleText;
    case Body::typesetting:
        return text + QLatin1Char('\n') + localized("正在排版回复");
    case Body::generating:
        return text + QLatin1Char('\n') + localized("正在生成回复");
    case Body::noReply:
        return text + QLatin1Char('\n') + localized("本轮未收到回复");
    }
    return text;
}

} // namespace tw
