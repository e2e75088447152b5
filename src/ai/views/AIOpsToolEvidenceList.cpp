/*
 * Draws tool evidence as a column of cards, or a placeholder when there is none. layoutFor turns
 * the evidence into paint steps, click targets and a height for one width, and measuring, painting
 * and pointer handling all read that cached result. A repeating tick moves timelineDate_, the
 * moment from which freshness is judged, then drops the layout and asks the owner to redraw. A
 * source opens when press and release hit the same link.
 */
#include "ai/views/AIOpsToolEvidenceList.h"

#include "ai/history/AIOpsToolEvidenceTexts.h"
#include "ai/views/AIPaintedRowHost.h"
#include "ai/views/AIToolRecordLayout.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/Painting.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/BackgroundDocumentFile.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tw {
namespace {

using namespace toolrecord;

constexpr double cardSpacing = 12;
constexpr double cardPadding = 14;
constexpr double cardRadius = 12;
constexpr double cardSpacingInside = 10;
constexpr double assetSpacing = 6;
constexpr double placeholderSymbol = 40;

// The secondary tone leaves the switch and shares the final return, which also gives a value
// outside the enumeration a colour.
DynamicColor toneColor(AIOpsEvidenceTone tone)
{
    switch (tone) {
    case AIOpsEvidenceTone::positive: return TW::positive();
    case AIOpsEvidenceTone::caution: return TW::warning();
    case AIOpsEvidenceTone::critical: return TW::critical();
    case AIOpsEvidenceTone::secondary: break;
    }
    return TW::inkSecondary();
}

// A symbol of the caption's size and a line of text beside it; returns the
// height.
double addSymbolLine(AIToolRecordLayout& layout, double x, double top, double width, const QString& symbol,
                     const QString& text, const QFont& font, DynamicColor color)
{
    const double side = std::round(SymbolImage::boxSide(font.pointSizeF()));
    // The smaller of symbol and first line is centred on the larger. With a symbol of 20 and a
    // line of 16, the text starts 2 lower.
    const double h = std::max(side, lineHeight(font));
    addSymbol(layout, x, top + (h - side) / 2, side, symbol, color);
    const double textH = addWrapped(layout, x + side + 5, top + (h - lineHeight(font)) / 2,
                                    std::max(1.0, width - side - 5), text, font, color);
    // Wrapped text may outgrow the symbol: three lines of 16 starting 2 down give 50, not 20.
    return std::max(h, textH + (h - lineHeight(font)) / 2);
}

} // namespace

// The result of one layout pass. Paint steps, targets and height are produced together, so a link
// is clickable where it is drawn.
struct AIOpsToolEvidenceList::Layout {
    AIToolRecordLayout own;
    struct Card {
        QRectF rect;
    };
    std::vector<Card> cards;
};

AIOpsToolEvidenceList::AIOpsToolEvidenceList(std::vector<AIOpsToolEvidence> evidence, bool isHistorical,
                                             std::function<void(const AIAssetID&)> onOpenSource,
                                             AIOpsToolEvidenceClock clock)
    : evidence_(std::move(evidence)), isHistorical_(isHistorical), onOpenSource_(std::move(onOpenSource)),
      clock_(std::move(clock))
{
    // Either half of the clock may be left empty and gets a default. This has to come before the
    // lines below, which call both without checking.
    if (!clock_.now)
        clock_.now = [] { return Date::now(); };
    if (!clock_.schedule)
        clock_.schedule = BackgroundDocumentFile::timerScheduler();
    start_ = clock_.now();
    // The first layout judges freshness as of the moment of construction; later ones use the
    // latest tick.
    timelineDate_ = start_;
    scheduleTick();
}

AIOpsToolEvidenceList::~AIOpsToolEvidenceList()
{
    // The pending tick's callback holds a bare pointer to this object, so it is dropped first.
    pendingTick_.reset();
}

void AIOpsToolEvidenceList::setEvidence(std::vector<AIOpsToolEvidence> evidence, bool isHistorical)
{
    // Equal evidence keeps the cached layout. Otherwise the layout is dropped, but onRedraw_ is
    // not called: the caller has to have the row measured and painted again.
    if (evidence == evidence_ && isHistorical == isHistorical_)
        return;
    evidence_ = std::move(evidence);
    isHistorical_ = isHistorical;
    invalidate();
}

void AIOpsToolEvidenceList::setOnOpenSource(std::function<void(const AIAssetID&)> onOpenSource)
{
    // The callback has no influence on the layout, so nothing is invalidated. An empty one is
    // allowed; a click then opens nothing.
    onOpenSource_ = std::move(onOpenSource);
}

void AIOpsToolEvidenceList::setOnRedraw(std::function<void()> onRedraw)
{
    onRedraw_ = std::move(onRedraw);
}

void AIOpsToolEvidenceList::scheduleTick()
{
    // Counted from the start and not from the last tick, so small delays do not add up. If the
    // interval were 30 seconds, the tick after the second would be due at 90 seconds, however late
    // the second one ran.
    const Date next = start_.addingSeconds(double(redrawIntervalSeconds) * double(ticks_ + 1));
    const double wait = std::max(0.0, next.secondsSince(clock_.now()));
    // Rounding up keeps the timer from being set short of the moment: 0.8004 seconds becomes 801
    // ms. A moment already past gives a wait of 0.
    pendingTick_ = clock_.schedule(std::chrono::milliseconds(qint64(std::ceil(wait * 1000))), [this] { tick(); });
}

void AIOpsToolEvidenceList::tick()
{
    // A tick that comes late (the computer slept) lands on the latest
    // scheduled moment, not on the ones it missed.
    const double elapsed = clock_.now().secondsSince(start_);
    // With an interval of 30 seconds and a wake-up 200 seconds after the start, 6 moments are due,
    // so the time shown becomes 180 seconds and the next tick 210. An elapsed time that is
    // negative or not finite counts as 0.
    const long long due = std::isfinite(elapsed) && elapsed > 0 ? (long long)(elapsed / redrawIntervalSeconds) : 0;
    // The count goes up by at least one, so the shown time does not step back when the clock was
    // set back.
    ticks_ = std::max(ticks_ + 1, due);
    timelineDate_ = start_.addingSeconds(double(redrawIntervalSeconds) * double(ticks_));
    // The layout must be gone before the owner is told, or it would measure and paint the old
    // freshness. The callback comes last, after the next tick is set.
    invalidate();
    scheduleTick();
    if (onRedraw_)
        onRedraw_();
}

void AIOpsToolEvidenceList::invalidate()
{
    // References and target pointers obtained from layoutFor end here, so they must not be kept
    // across a change or a tick.
    layout_.reset();
    layoutWidth_ = -1;
}

const AIOpsToolEvidenceList::Layout& AIOpsToolEvidenceList::layoutFor(int width) const
{
    // One width is cached at a time. Asking for another width replaces the layout and ends
    // references into the former one.
    if (layout_ && layoutWidth_ == width)
        return *layout_;
    auto layout = std::make_unique<Layout>();
    AIToolRecordLayout& own = layout->own;
    // A width of zero or less is treated as 1, while the cache still remembers the width that was
    // asked for.
    const double w = std::max(width, 1);

    if (evidence_.empty()) {
        // The empty-content placeholder: symbol, title and description,
        // centred.
        double y = 24;
        const double symbolLeft = (w - placeholderSymbol) / 2;
        addSymbol(own, symbolLeft, y, placeholderSymbol, QStringLiteral("doc.text.magnifyingglass"), TW::inkSecondary());
        // The symbol starts at 24 and is 40 high, so the title begins at 76. In a width of 400 the
        // symbol's left edge is at 180.
        y += placeholderSymbol + 12;
        const QFont titleFont = TWFont::style(TextStyle::title3);
        const QString title = localized("暂无工具证据");
        const double titleWidth = std::min(textWidth(titleFont, title), w);
        y += addLine(own, (w - titleWidth) / 2, y, titleWidth + 1, title, titleFont, TW::ink());
        y += 6;
        const QFont descriptionFont = callout();
        const double textArea = std::max(1.0, w - 48);
        // The lines are centred one by one, which needs each line's own width and so the wrapping
        // is done here. At most 3 lines are drawn.
        for (const QString& line :
             wrappedLines(descriptionFont, localized("调查使用只读工具后，采集结果会显示在这里。"), textArea, 3)) {
            const double lineWidth = textWidth(descriptionFont, line);
            y += addLine(own, (w - lineWidth) / 2, y, lineWidth + 1, line, descriptionFont, TW::inkSecondary());
        }
        own.height = int(std::ceil(y + 24));
        layout_ = std::move(layout);
        layoutWidth_ = width;
        return *layout_;
    }

    double y = 0;
    for (size_t index = 0; index < evidence_.size(); ++index) {
        const AIOpsToolEvidence& item = evidence_[index];
        if (index > 0)
            y += cardSpacing;
        const double cardTop = y;
        // The card's surface goes under its contents: keep its place first.
        const size_t fillIndex = own.paints.size();
        // An empty paint step holds the place, since the card's height is not known until its
        // contents are laid out. It is found again by index, which stays right as later steps are
        // appended.
        own.add({});
        const double left = cardPadding;
        const double cw = std::max(1.0, w - 2 * cardPadding);
        y += cardPadding;

        // Header: title and wire name, the outcome word at the trailing edge.
        const QFont outcomeFont = caption(QFont::Medium);
        const QString outcome = AIOpsToolEvidenceTexts::outcomeWord(item.outcome);
        const double outcomeWidth = textWidth(outcomeFont, outcome) + 1;
        const bool rejected = item.outcome == AIOpsToolEvidence::Outcome::rejected;
        addLine(own, left + cw - outcomeWidth, y, outcomeWidth, outcome, outcomeFont,
                rejected ? TW::warning() : TW::inkSecondary());
        // The outcome word is measured first and keeps its full width; the title gets the rest.
        // With 272 inside the card and an outcome of 41 the title has 223, and 0 when nothing is
        // left.
        const double titleWidth = std::max(0.0, cw - outcomeWidth - 8);
        double headerH = addLine(own, left, y, titleWidth, AIOpsToolEvidenceTexts::toolTitle(item.tool), headline(),
                                 TW::ink());
        headerH += 3;
        // The wire name goes 3 below the title and is limited to the same width, so it also stays
        // clear of the outcome column.
        headerH += addLine(own, left, y + headerH, titleWidth, rawValue(item.tool), captionMono(), TW::inkSecondary());
        y += headerH + cardSpacingInside;

        // The time of the call.
        const QFont small = caption();
        const QString when = AIOpsToolEvidenceTexts::recordedTime(item.recordedAt);
        const double whenWidth = std::min(textWidth(small, when) + 1, cw);
        addLine(own, left, y, whenWidth, when, small, TW::inkSecondary());
        // The note on historical state shares the line with the time, so y moves on by one line
        // whether it is shown or not.
        if (isHistorical_)
            addLine(own, left + whenWidth + 8, y, std::max(0.0, cw - whenWidth - 8), localized("· 当时状态"), small,
                    TW::inkSecondary());
        y += lineHeight(small) + cardSpacingInside;

        if (rejected) {
            // A refused call shows no target and no collection result,
            // whatever the item holds.
            y += addSymbolLine(own, left, y, cw, QStringLiteral("lock.shield"),
                               localized("宿主已拒绝；请求目标不在证据中展示。"), callout(), TW::warning());
            y += cardSpacingInside;
            y += addLine(own, left, y, cw, localized("采集结果：未采集"), small, TW::inkSecondary());
        } else {
            y += addSymbolLine(own, left, y, cw, AIOpsToolEvidenceTexts::collectionSymbol(item.collection),
                               localized("采集结果：%@", {AIOpsToolEvidenceTexts::collectionTitle(item.collection)}),
                               small, TW::inkSecondary());
            // The sentence keeps an empty result from being read as a healthy one. The loop below
            // then has nothing to do.
            if (item.assets.empty()) {
                y += cardSpacingInside;
                y += addWrapped(own, left, y, cw, localized("本次没有可展示的资产；空结果不代表状态正常。"), callout(),
                                TW::inkSecondary());
            }
            for (size_t a = 0; a < item.assets.size(); ++a) {
                const AIOpsEvidenceAsset& asset = item.assets[a];
                // Judged from the tick's time and not from the current one, so the assets of one
                // layout are compared at the same moment, and a relayout for a new width does not
                // change their state between ticks.
                const AIFreshness freshness = asset.freshness(timelineDate_);
                y += cardSpacingInside;
                if (a > 0) {
                    addDivider(own, left, y, cw);
                    // The divider is 1 high with 10 on both sides, so neighbouring assets are 21
                    // apart.
                    y += 1 + cardSpacingInside;
                }
                y += addWrapped(own, left, y, cw, asset.displayName, callout(QFont::Medium), TW::ink(), 2);
                y += assetSpacing;
                // The text and its colour are derived from the same freshness and historical flag,
                // so they describe the same state.
                y += addLine(own, left, y, cw, AIOpsToolEvidenceTexts::statusLine(asset, freshness, isHistorical_),
                             caption(QFont::Medium),
                             toneColor(AIOpsToolEvidenceTexts::statusTone(asset, freshness, isHistorical_)));
                y += assetSpacing;
                y += addLine(own, left, y, cw,
                             localized("采集：%@", {AIOpsToolEvidenceTexts::collectionTitle(asset.collection)}), small,
                             TW::inkSecondary());
                y += assetSpacing;
                y += addLine(own, left, y, cw, localized("稳定 ID：%@", {asset.assetID.stableID()}), captionMono(),
                             TW::inkSecondary());
                y += assetSpacing;
                y += addLine(own, left, y, cw, AIOpsToolEvidenceTexts::sourceLine(asset), small, TW::inkSecondary());
                y += assetSpacing;
                const QFont linkFont = caption(QFont::Medium);
                const QString link = localized("查看来源");
                const double linkWidth = textWidth(linkFont, link) + 1;
                // The sample time stops 8 before the link, which is set against the right edge of
                // the same line.
                addLine(own, left, y, std::max(0.0, cw - linkWidth - 8),
                        AIOpsToolEvidenceTexts::sampleTimeLine(asset, freshness), small, TW::inkSecondary());
                addLine(own, left + cw - linkWidth, y, linkWidth, link, linkFont, TW::accent());
                // The clickable area follows the drawn link in whole pixels. It carries the
                // record's id and the asset's index instead of a pointer, so a press can be
                // matched after the layout was rebuilt.
                own.targets.push_back({AIToolRecordTarget::Kind::evidenceSource,
                                       QRect(int(left + cw - linkWidth), int(y), int(std::ceil(linkWidth)),
                                             int(lineHeight(linkFont))),
                                       item.id, {}, localized("按稳定 ID 在当前资产目录中查找来源"), int(a)});
                // Sample time and link stand side by side, so the taller of the two counts and not
                // their sum.
                y += std::max(lineHeight(small), lineHeight(linkFont));
            }
        }
        // Stands outside the branch above, so a refused call that is marked as truncated shows
        // this too.
        if (item.truncated) {
            y += cardSpacingInside;
            y += addSymbolLine(own, left, y, cw, QStringLiteral("ellipsis.circle"), localized("证据已截断"), small,
                               TW::warning());
        }
        y += cardPadding;
        const QRectF card(0, cardTop, w, y - cardTop);
        layout->cards.push_back({card});
        // Fills the reserved step now that the height is known. The rectangle is copied into the
        // step, and the colours are resolved at painting time, so a switch between light and dark
        // needs no new layout.
        own.paints[fillIndex] = [card](QPainter& painter, const AIPaintedRowContext& context) {
            const ColorScheme scheme = context.dark ? ColorScheme::dark : ColorScheme::light;
            TWSurface::paintCard(painter, card, cardRadius, TW::card().resolve(scheme), scheme);
        };
    }
    // Rounded up so the last card's lower edge is not cut: 211.4 becomes 212. No spacing follows
    // the last card.
    own.height = int(std::ceil(y));
    layout_ = std::move(layout);
    layoutWidth_ = width;
    return *layout_;
}

int AIOpsToolEvidenceList::heightForWidth(int width) const
{
    return layoutFor(width).own.height;
}

void AIOpsToolEvidenceList::paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const
{
    const Layout& layout = layoutFor(rect.width());
    painter.save();
    // Paint steps use the list's own coordinates, the same ones the pointer methods receive.
    painter.translate(rect.topLeft());
    painter.setRenderHint(QPainter::Antialiasing);
    layout.own.paint(painter, context);
    painter.restore();
}

std::vector<AIToolRecordTarget> AIOpsToolEvidenceList::targets(int width) const
{
    // Returns a copy, which stays usable after the layout is replaced.
    return layoutFor(width).own.targets;
}

AIPaintedRowResponse AIOpsToolEvidenceList::mousePress(QPoint position, int width, Qt::MouseButton button)
{
    // A new press forgets the former one first, so pressing another button in between cancels a
    // click.
    pressed_.reset();
    if (button != Qt::LeftButton)
        return {};
    if (const AIToolRecordTarget* target = layoutFor(width).own.targetAt(position)) {
        // The target is copied, because a tick before the release may rebuild the layout it points
        // into.
        pressed_ = *target;
        return {.accepted = true};
    }
    return {};
}

AIPaintedRowResponse AIOpsToolEvidenceList::mouseRelease(QPoint position, int width, Qt::MouseButton button)
{
    if (button != Qt::LeftButton || !pressed_)
        return {};
    const AIToolRecordTarget pressed = *pressed_;
    pressed_.reset();
    const AIToolRecordTarget* target = layoutFor(width).own.targetAt(position);
    // Compared by record and asset, not by rectangle, since the link may have moved in the
    // meantime. A release elsewhere is taken as the end of the press but opens nothing.
    if (!target || target->recordID != pressed.recordID || target->assetIndex != pressed.assetIndex)
        return {.accepted = true};
    // The evidence may have been replaced between press and release, so the record is looked up
    // again by id and the index checked against its present assets. If either is gone, nothing
    // opens.
    for (const AIOpsToolEvidence& item : evidence_) {
        if (item.id != pressed.recordID)
            continue;
        if (pressed.assetIndex >= 0 && size_t(pressed.assetIndex) < item.assets.size() && onOpenSource_)
            onOpenSource_(item.assets[size_t(pressed.assetIndex)].assetID);
        break;
    }
    return {.accepted = true};
}

Qt::CursorShape AIOpsToolEvidenceList::cursorAt(QPoint position, int width) const
{
    return layoutFor(width).own.targetAt(position) ? Qt::PointingHandCursor : Qt::ArrowCursor;
}

QString AIOpsToolEvidenceList::toolTipAt(QPoint position, int width) const
{
    const AIToolRecordTarget* target = layoutFor(width).own.targetAt(position);
    return target ? target->toolTip : QString();
}

QString AIOpsToolEvidenceList::accessibleText() const
{
    return evidence_.empty() ? localized("暂无工具证据") : QString();
}

AIPaintedRowHost* makeToolEvidenceListWidget(std::vector<AIOpsToolEvidence> evidence, bool isHistorical,
                                             std::function<void(const AIAssetID&)> onOpenSource,
                                             AIOpsToolEvidenceClock clock, QWidget* parent)
{
    auto list = std::make_unique<AIOpsToolEvidenceList>(std::move(evidence), isHistorical, std::move(onOpenSource),
                                                        std::move(clock));
    // Taken before the list is moved into the host, because the unique_ptr is empty afterwards and
    // the redraw callback needs both row and host.
    AIOpsToolEvidenceList* row = list.get();
    auto* host = new AIPaintedRowHost(std::move(list), {}, parent);
    host->setObjectName(QStringLiteral("ai-tool-evidence-list"));
    // The host owns the row, so the row's callback never outlives it.
    row->setOnRedraw([host] { host->rowChanged(); });
    return host;
}

} // namespace tw
