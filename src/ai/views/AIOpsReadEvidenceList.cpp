/*
 * Lays out, paints and runs a collapsible group: a count line that opens into one step view per
 * record. layoutFor builds the geometry for a width and caches it; height, painting, hit tests and
 * targets all read that cache, so a change to records, actions or open state has to be followed by
 * invalidate. Pointer events are translated into the coordinates of the step they concern, and a
 * press decides where the following moves and release go. Toggling the line keeps the old layout
 * aside while the height animates, so the taller of the two can be painted.
 */
#include "ai/views/AIOpsReadEvidenceList.h"

#include "ai/views/AIToolRecordLayout.h"
#include "design/TW.h"
#include "design/views/Painting.h"

#include <QPainter>

#include <cmath>
#include <set>

namespace tw {
namespace {

using namespace toolrecord;

constexpr double groupInset = 6;   // above and below the group
constexpr double lineInset = 4;    // above and below the count line
constexpr double contentTop = 8;
constexpr double contentSpacing = 8;
constexpr double chevronSide = 10;

const QString summaryIdentifier = QStringLiteral("ai-tool-record-summary");

} // namespace

// Geometry for one width, in coordinates relative to the row's top left. The placements hold plain
// pointers to views owned by steps_, so a layout must be dropped before it is used again once a
// step has been erased.
struct AIOpsReadEvidenceList::Layout {
    AIToolRecordLayout own;
    QRect line;
    std::vector<Placement> steps;
};

AIOpsReadEvidenceList::AIOpsReadEvidenceList(std::vector<AIOpsReadEvidence> evidence, bool isUnassociatedHistory,
                                             AIToolRecordActions actions)
    : actions_(std::move(actions))
{
    // Runs after actions_ is initialised, because the steps it creates are constructed with
    // actions_.
    setEvidence(std::move(evidence), isUnassociatedHistory);
}

AIOpsReadEvidenceList::~AIOpsReadEvidenceList() = default;

AIOpsReadEvidenceGroups AIOpsReadEvidenceList::grouped(const std::vector<AIOpsReadEvidence>& evidence,
                                                       const std::vector<LLMMessage>& messages)
{
    return AIOpsReadEvidenceGroups::grouped(evidence, messages);
}

void AIOpsReadEvidenceList::update(AIPaintedRow& row, std::vector<AIOpsReadEvidence> evidence,
                                   bool isUnassociatedHistory, AIToolRecordActions actions)
{
    if (auto* summary = dynamic_cast<AIOpsReadEvidenceList*>(&row)) {
        // Actions go first: steps that setEvidence creates are built from actions_ and would
        // otherwise start with the old ones.
        summary->setActions(std::move(actions));
        summary->setEvidence(std::move(evidence), isUnassociatedHistory);
    }
}

void AIOpsReadEvidenceList::setEvidence(std::vector<AIOpsReadEvidence> evidence, bool isUnassociatedHistory)
{
    std::set<QUuid> present;
    for (const AIOpsReadEvidence& record : evidence) {
        // Records with the same id share one step, which is handed the data of the later record
        // last.
        present.insert(record.id);
        auto it = steps_.find(record.id);
        if (it == steps_.end())
            steps_.emplace(record.id, std::make_unique<AIExecutionStepView>(record, actions_));
        else
            it->second->setRow(record);
    }
    for (auto it = steps_.begin(); it != steps_.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        // Erasing destroys the view, so a press still held on it is forgotten first; otherwise the
        // next move or release would call through a dangling pointer.
        if (pressedStep_ == it->second.get())
            pressedStep_ = nullptr;
        it = steps_.erase(it);
    }
    evidence_ = std::move(evidence);
    isUnassociatedHistory_ = isUnassociatedHistory;
    // The layout kept for a closing movement names steps that may be gone.
    if (previous_) {
        previous_.reset();
        animation_.advance(true);
    }
    invalidate();
}

void AIOpsReadEvidenceList::setActions(AIToolRecordActions actions)
{
    actions_ = std::move(actions);
    // Existing steps were given the earlier actions, so each one has to be told; replacing
    // actions_ alone affects just the steps created later.
    for (auto& [id, step] : steps_)
        step->setActions(actions_);
    invalidate();
}

AIExecutionStepView* AIOpsReadEvidenceList::step(const QUuid& recordID) const
{
    const auto it = steps_.find(recordID);
    return it == steps_.end() ? nullptr : it->second.get();
}

QString AIOpsReadEvidenceList::countLine() const
{
    return AIOpsReadEvidenceGroups::countLine(qsizetype(evidence_.size()), isUnassociatedHistory_);
}

// Destroys the cached layout, so a reference obtained from layoutFor before this call must not be
// used after it.
void AIOpsReadEvidenceList::invalidate()
{
    layout_.reset();
    layoutWidth_ = -1;
}

const AIOpsReadEvidenceList::Layout& AIOpsReadEvidenceList::layoutFor(int width) const
{
    // One width is cached at a time. Asking for another width replaces the layout and ends the
    // life of the reference returned before.
    if (layout_ && layoutWidth_ == width)
        return *layout_;
    auto layout = std::make_unique<Layout>();
    // An empty group keeps a default layout: the null line rectangle contains no point and there
    // are no steps, so hit tests find nothing.
    if (!evidence_.empty()) {
        const QFont font = callout(QFont::Medium);
        const double lineH = lineHeight(font);
        double y = groupInset;
        const double rowH = lineH + 2 * lineInset;
        // Centres the chevron on the count line. With a line height of 16, rowH is 24 and the
        // chevron starts at 6 + (24 - 10) / 2 = 13, while the text starts at x = 16, y = 10.
        addChevron(layout->own, 0, y + (rowH - chevronSide) / 2, chevronSide, expanded_, TW::inkTertiary());
        addLine(layout->own, chevronSide + 6, y + lineInset, width - chevronSide - 6, countLine(), font,
                TW::inkSecondary());
        layout->line = QRect(0, int(y), width, int(rowH));
        layout->own.targets.push_back({AIToolRecordTarget::Kind::summary, layout->line, {}, summaryIdentifier,
                                       AIOpsReadEvidenceGroups::summaryHelp()});
        y += rowH;
        if (expanded_) {
            y += contentTop;
            bool first = true;
            // The note counts as the first item, so the first step below it gets contentSpacing;
            // without a note that step follows contentTop directly.
            if (isUnassociatedHistory_) {
                y += addWrapped(layout->own, 0, y, width, AIOpsReadEvidenceGroups::historyNote(), caption(),
                                TW::inkSecondary());
                first = false;
            }
            for (const AIOpsReadEvidence& record : evidence_) {
                AIExecutionStepView* view = step(record.id);
                if (!view)
                    continue;
                if (!first)
                    y += contentSpacing;
                first = false;
                const int h = view->heightForWidth(width);
                // Rounds up to whole pixels and carries the rounded value on, so neighbours cannot
                // overlap: y = 40.4 with h = 30 gives a rectangle at 41 and continues from 71.
                layout->steps.push_back({view, QRect(0, int(std::ceil(y)), width, h)});
                y = std::ceil(y) + h;
            }
        }
        y += groupInset;
        // The divider takes the last pixel row of the height. Closed, with a line height of 16,
        // that is 6 + 24 + 6 = 36 high and a divider at 35.
        layout->own.height = int(std::ceil(y));
        addDivider(layout->own, 0, layout->own.height - 1, width);
    }
    layout_ = std::move(layout);
    layoutWidth_ = width;
    return *layout_;
}

int AIOpsReadEvidenceList::heightForWidth(int width) const
{
    return animation_.height(layoutFor(width).own.height);
}

bool AIOpsReadEvidenceList::isAnimating() const
{
    if (animation_.isActive())
        return true;
    for (const auto& [id, step] : steps_)
        if (step->isAnimating())
            return true;
    return false;
}

bool AIOpsReadEvidenceList::animationFrame(bool finish)
{
    bool running = animation_.advance(finish);
    // The old layout is needed just while the summary's own height moves; a step that is still
    // animating does not keep it.
    if (!animation_.isActive())
        previous_.reset();
    bool stepMoved = false;
    for (auto& [id, step] : steps_)
        if (step->isAnimating()) {
            stepMoved = true;
            // The step's call stands on the left of the || on purpose: with running first,
            // short-circuiting would skip the frame of this step whenever something else is still
            // moving.
            running = step->animationFrame(finish) || running;
        }
    // The steps' heights changed: place them again.
    if (stepMoved)
        invalidate();
    return running;
}

void AIOpsReadEvidenceList::paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const
{
    const Layout& current = layoutFor(rect.width());
    if (evidence_.empty())
        return;
    const Layout* shown = &current;
    painter.save();
    painter.translate(rect.topLeft());
    const int height = heightForWidth(rect.width());
    if (animation_.isRunning()) {
        // Closing from 300 to 36, the old layout is the taller one and keeps the steps visible as
        // the edge rises. Opening, the current layout is already the taller. The clip below cuts
        // either one to the moving height.
        if (previous_ && previous_->own.height > current.own.height)
            shown = previous_.get();
        painter.setClipRect(QRect(0, 0, rect.width(), height), Qt::IntersectClip);
    }
    const Layout& layout = *shown;
    layout.own.paint(painter, context);
    for (const Placement& placement : layout.steps) {
        AIPaintedRowContext inner = context;
        // The context arrives in row coordinates. A step counts as hovered when the pointer is
        // inside its own rectangle, and it gets the position relative to its own corner.
        inner.hovered = context.hovered && placement.rect.contains(context.hoverPosition);
        inner.hoverPosition = context.hoverPosition - placement.rect.topLeft();
        placement.step->paint(painter, placement.rect, inner);
    }
    // The divider stays along the moving bottom edge.
    if (animation_.isRunning())
        painter.fillRect(QRect(0, height - 1, rect.width(), 1), resolved(TW::hairline(), context));
    painter.restore();
}

std::optional<AIOpsReadEvidenceList::Placement> AIOpsReadEvidenceList::stepAt(QPoint position, int width) const
{
    for (const Placement& placement : layoutFor(width).steps)
        if (placement.rect.contains(position))
            return placement;
    return std::nullopt;
}

AIPaintedRowResponse AIOpsReadEvidenceList::mousePress(QPoint position, int width, Qt::MouseButton button)
{
    // Clears what an earlier press left behind, in case its release never arrived here.
    pressedStep_ = nullptr;
    pressedLine_ = false;
    if (button != Qt::LeftButton)
        return {};
    const Layout& layout = layoutFor(width);
    if (layout.line.contains(position)) {
        pressedLine_ = true;
        return {.accepted = true};
    }
    if (const std::optional<Placement> placement = stepAt(position, width)) {
        pressedStep_ = placement->step;
        // The origin is kept because a drag may leave the step's rectangle, where a new hit test
        // would find another step or none.
        pressedOrigin_ = placement->rect.topLeft();
        return placement->step->mousePress(position - pressedOrigin_, width, button);
    }
    return {};
}

AIPaintedRowResponse AIOpsReadEvidenceList::mouseMove(QPoint position, int width)
{
    if (pressedStep_)
        return pressedStep_->mouseMove(position - pressedOrigin_, width);
    return {};
}

AIPaintedRowResponse AIOpsReadEvidenceList::mouseRelease(QPoint position, int width, Qt::MouseButton button)
{
    if (button != Qt::LeftButton)
        return {};
    if (pressedLine_) {
        pressedLine_ = false;
        // Letting go outside the line cancels the toggle, but the release still belongs to this
        // row and is accepted.
        if (!layoutFor(width).line.contains(position))
            return {.accepted = true};
        if (!expanded_ && actions_.onInspect)
            actions_.onInspect();
        // The order matters. The starting height is read while the old layout is in place, which
        // also makes sure layout_ exists; the layout is then moved to previous_, and expanded_
        // flips last so that the next layoutFor builds the new state.
        const int from = heightForWidth(width);
        previous_ = std::move(layout_);
        invalidate();
        expanded_ = !expanded_;
        animation_.start(from);
        // expanded_ already has its new value here, so stopFollowing is true on opening and false
        // on closing.
        return {.accepted = true, .repaint = true, .relayout = true, .stopFollowing = expanded_, .animating = true};
    }
    if (AIExecutionStepView* pressed = std::exchange(pressedStep_, nullptr)) {
        const AIPaintedRowResponse response = pressed->mouseRelease(position - pressedOrigin_, width, button);
        // A step that asks for relayout has made the cached placements stale, its own height and
        // the positions below it included.
        if (response.relayout)
            invalidate();
        return response;
    }
    return {};
}

AIPaintedRowResponse AIOpsReadEvidenceList::wheel(QPoint position, int width, QPoint angleDelta)
{
    if (const std::optional<Placement> placement = stepAt(position, width))
        return placement->step->wheel(position - placement->rect.topLeft(), width, angleDelta);
    return {};
}

Qt::CursorShape AIOpsReadEvidenceList::cursorAt(QPoint position, int width) const
{
    if (layoutFor(width).line.contains(position))
        return Qt::PointingHandCursor;
    if (const std::optional<Placement> placement = stepAt(position, width))
        return placement->step->cursorAt(position - placement->rect.topLeft(), width);
    return Qt::ArrowCursor;
}

QString AIOpsReadEvidenceList::toolTipAt(QPoint position, int width) const
{
    const Layout& layout = layoutFor(width);
    // A step under the pointer has the last word, even when its tip is empty; the summary's help
    // covers the rest of the row.
    if (const std::optional<Placement> placement = stepAt(position, width))
        return placement->step->toolTipAt(position - placement->rect.topLeft(), width);
    if (position.y() >= 0 && position.y() < layout.own.height && !evidence_.empty())
        return AIOpsReadEvidenceGroups::summaryHelp();
    return {};
}

QString AIOpsReadEvidenceList::accessibleText() const
{
    if (evidence_.empty())
        return {};
    // Open, the summary reads out what it shows: the note, then each step.
    QString text = countLine();
    if (!expanded_)
        return text;
    if (isUnassociatedHistory_)
        text += QLatin1Char('\n') + AIOpsReadEvidenceGroups::historyNote();
    // Follows evidence_, the order on screen, since steps_ is sorted by record id.
    for (const AIOpsReadEvidence& record : evidence_)
        if (const AIExecutionStepView* view = step(record.id))
            text += QLatin1Char('\n') + view->accessibleText();
    return text;
}

QString AIOpsReadEvidenceList::accessibleIdentifier() const
{
    return evidence_.empty() ? QString() : summaryIdentifier;
}

QString AIOpsReadEvidenceList::accessibleIdentifierAt(QPoint position, int width) const
{
    if (const std::optional<Placement> placement = stepAt(position, width))
        return placement->step->accessibleIdentifierAt(position - placement->rect.topLeft(), width);
    return accessibleIdentifier();
}

std::vector<AIToolRecordTarget> AIOpsReadEvidenceList::targets(int width) const
{
    const Layout& layout = layoutFor(width);
    // Works on a copy, so the cached targets stay as they are. The steps report targets in their
    // own coordinates, and each is shifted by its step's corner before it is added.
    std::vector<AIToolRecordTarget> all = layout.own.targets;
    for (const Placement& placement : layout.steps)
        for (AIToolRecordTarget target : placement.step->targets(width)) {
            target.rect.translate(placement.rect.topLeft());
            all.push_back(std::move(target));
        }
    return all;
}

} // namespace tw
