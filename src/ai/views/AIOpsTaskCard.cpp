/*
 * Paints an operations task as a rounded card with up to three controls, and wraps that row in a
 * widget. layoutFor runs down the card once, adding each part to an AITaskPaintedText and noting
 * the control rectangles; painting, hit tests, cursor and tooltip share that result. The row's
 * setters drop the cached layout when a value really changes, and the next call to layoutFor
 * rebuilds it. A click takes two steps: the press remembers a control, and the release acts if it
 * is still over the same one. The widget passes changes to its row and then calls rowChanged.
 */
#include "ai/views/AIOpsTaskCard.h"

#include "ai/views/AITaskPaintedText.h"
#include "ai/scope/AIOpsTaskTexts.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "foundation/AppLanguage.h"

#include <QEvent>
#include <QHelpEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

namespace tw {

namespace {

constexpr int padding = 16;
constexpr int partSpacing = 14;
constexpr double cornerRadius = 16;
// The evidence part shows at most this many facts, taken from the end of the list.
constexpr size_t shownFacts = 8;

// These values index Layout::controls and are what hovered_ and pressed_ hold, with -1 for none. A
// further control also needs a larger array and new bounds in the loops that count to 3.
enum Control { toggleControl = 0, recheckControl = 1, openControl = 2 };

QString recordedTimeText(const Date& date, bool withDate)
{
    const QLocale locale;
    const QDateTime local = date.toDateTime().toLocalTime();
    const bool cjk = locale.language() == QLocale::Chinese || locale.language() == QLocale::Japanese
                     || locale.language() == QLocale::Korean;
    // The locale's short time format tells the clock style: a pattern with an AM/PM marker
    // contains an "a" in either case, as "h:mm AP" does, while "HH:mm" does not.
    const bool twelveHour = locale.timeFormat(QLocale::ShortFormat).contains(QLatin1Char('a'), Qt::CaseInsensitive);
    // Chinese, Japanese and Korean put the day-period marker before the time. 15:04:05 becomes
    // "3:04:05 PM" in English and has the marker in front in those three; on a 24-hour clock it
    // stays "15:04:05".
    const QString time = twelveHour ? (cjk ? QStringLiteral("AP h:mm:ss") : QStringLiteral("h:mm:ss AP"))
                                    : QStringLiteral("HH:mm:ss");
    if (!withDate)
        return locale.toString(local, time);
    const QString day = cjk ? QStringLiteral("yyyy年M月d日 ") : QStringLiteral("MMM d, yyyy, ");
    return locale.toString(local, day + time);
}

QString shortProposalID(const QUuid& id)
{
    // Keeps the first group of the UUID, the eight hex digits before the first dash: 3f2a9c10-...
    // is shown as "3F2A9C10". It is for display and does not identify a proposal uniquely.
    return id.toString(QUuid::WithoutBraces).toUpper().left(8);
}

} // namespace

// The card laid out for one width: its painted lines and its controls.
struct AIOpsTaskCardRow::Layout {
    int width = 0;
    int height = 0;
    AITaskPaintedText text;
    // A control that is not on the card keeps a null rectangle, which contains no point, so the
    // hit tests need no separate check for it.
    QRect controls[3];
    // Stored with the rectangles so that the press, the release and the cursor follow the same
    // state the button was laid out with.
    bool recheckEnabled = false;
};

AIOpsTaskCardRow::AIOpsTaskCardRow(AIOpsTask task, bool isWorking, std::function<void()> onRecheck,
                                   std::function<void(const AIAssetID&)> onOpenSource, bool isHistorical)
    : task_(std::move(task)),
      working_(isWorking),
      onRecheck_(std::move(onRecheck)),
      onOpenSource_(std::move(onOpenSource)),
      historical_(isHistorical)
{
}

AIOpsTaskCardRow::~AIOpsTaskCardRow() = default;

void AIOpsTaskCardRow::invalidate()
{
    layout_.reset();
}

void AIOpsTaskCardRow::setTask(AIOpsTask task)
{
    // An equal task keeps the cached layout, so setting the same task again costs a comparison and
    // no new text layout.
    if (task == task_)
        return;
    task_ = std::move(task);
    invalidate();
}

void AIOpsTaskCardRow::setWorking(bool working)
{
    if (working == working_)
        return;
    working_ = working;
    invalidate();
}

void AIOpsTaskCardRow::setShowsEvidence(bool shows)
{
    if (shows == showEvidence_)
        return;
    showEvidence_ = shows;
    invalidate();
}

const AIOpsTaskCardRow::Layout& AIOpsTaskCardRow::layoutFor(int width) const
{
    // The cache holds one width. The returned reference ends with the next invalidate or with a
    // call for a different width.
    if (layout_ && layout_->width == width)
        return *layout_;
    auto layout = std::make_unique<Layout>();
    layout->width = width;
    AITaskPaintedText& t = layout->text;
    // The text column is inset by 16 on both sides and is at least 40 wide: a width of 300 gives
    // 268, a width of 50 gives 40 instead of 18.
    t.begin(padding, padding, std::max(40, width - 2 * padding));
    using S = TextStyle;
    const DynamicColor& secondary = TW::inkSecondary();
    const DynamicColor& caution = TW::warning();

    // 1. Header: the label on the left, the status on the right.
    const bool cautionStatus =
        task_.status == AIOpsTaskStatus::failed || task_.status == AIOpsTaskStatus::outcomeUnknown;
    t.headerRow(QStringLiteral("checklist"), localized("运维任务"), TWFont::style(S::headline), TW::ink(),
                title(task_.status), TWFont::style(S::caption, QFont::Medium), cautionStatus ? caution : secondary);
    // 2. The goal.
    t.gap(partSpacing);
    t.paragraph(task_.goal, TWFont::style(S::callout, QFont::Medium), TW::ink());
    // 3. The scope, one stable ID a line.
    if (!task_.scope.empty()) {
        // The gap belongs to the part, so a task without a scope leaves no double spacing between
        // goal and time.
        t.gap(partSpacing);
        for (size_t i = 0; i < task_.scope.size(); ++i) {
            if (i > 0)
                t.gap(2);
            t.paragraph(task_.scope[i].assetID.stableID(), TWFont::style(S::caption, QFont::Normal, FontDesign::monospaced),
                        secondary, 1);
        }
    }
    // 4. When it last changed, 5. what the verification refers to.
    t.gap(partSpacing);
    t.paragraph(recordedTimeText(task_.updatedAt, true), TWFont::style(S::caption), secondary);
    t.gap(partSpacing);
    t.paragraph(localized("验证针对以下采样时刻；当前连接可达不代表这份历史报告已更新。"), TWFont::style(S::caption),
                secondary);
    // 6. Conclusion.
    t.gap(partSpacing);
    t.paragraph(localized("结论"), TWFont::style(S::subheadline, QFont::DemiBold), TW::ink());
    t.gap(6);
    // A recorded reason for being incomplete replaces the standard sentence; the two are not shown
    // together.
    t.paragraph(task_.incompleteReason ? *task_.incompleteReason
                                       : localized("以下为本机记录的事实；模型回复中的成功描述不替代验收。"),
                TWFont::style(S::callout), secondary, 0, true);
    // 7. Key evidence, a disclosure.
    t.gap(partSpacing);
    // The count covers all facts, including those the open list leaves out. The cast matches the
    // %lld placeholder.
    QString evidenceLabel = localized("关键证据 · %lld 项", {qint64(task_.facts.size())});
    if (task_.evidenceTruncated)
        evidenceLabel += localized(" · 有截断");
    layout->controls[toggleControl] =
        t.disclosure(evidenceLabel, TWFont::style(S::subheadline), TW::ink(), showEvidence_);
    if (showEvidence_) {
        t.gap(8);
        // Skips to the last eight facts: with 11 facts, first is 3 and entries 3 to 10 are shown.
        // The size is compared before subtracting because 5 - 8 in size_t would wrap to a huge
        // index.
        const size_t first = task_.facts.size() > shownFacts ? task_.facts.size() - shownFacts : 0;
        for (size_t i = first; i < task_.facts.size(); ++i) {
            const AIOpsTaskFact& fact = task_.facts[i];
            // Compares with first, not 0, because the list may start in the middle and its top
            // entry already has the gap of 8 above it.
            if (i > first)
                t.gap(10);
            t.paragraph(fact.tool + QStringLiteral(" · ") + fact.source + QStringLiteral(" · ") + fact.collection,
                        TWFont::style(S::caption, QFont::Medium), TW::ink());
            if (fact.sampledAt) {
                t.gap(4);
                // A sample shows the time of day alone; the full date appears in the card's
                // last-changed line.
                t.paragraph(recordedTimeText(*fact.sampledAt, false), TWFont::style(S::caption), secondary);
            }
            t.gap(4);
            t.paragraph(fact.summary, TWFont::style(S::caption, QFont::Normal, FontDesign::monospaced), TW::ink(), 12);
            if (fact.truncated) {
                t.gap(4);
                t.paragraph(localized("证据被截断，不能作为完整检查。"), TWFont::style(S::caption), caution);
            }
        }
    }
    // 8. Commands and receipts.
    t.gap(partSpacing);
    t.paragraph(localized("操作与回执"), TWFont::style(S::subheadline, QFont::DemiBold), TW::ink());
    if (task_.commandResults.empty()) {
        t.gap(6);
        t.paragraph(localized("尚无执行回执。"), TWFont::style(S::callout), secondary);
    }
    for (const AIOpsTaskCommandResult& result : task_.commandResults) {
        QString line = shortProposalID(result.proposalID) + QStringLiteral(" · ") + title(result.state);
        // Tests whether a code was recorded, not its value, so a command that ended with 0 still
        // shows "exit 0".
        if (result.exitCode)
            line += QStringLiteral(" · exit ") + QString::number(*result.exitCode);
        t.gap(6);
        t.paragraph(line, TWFont::style(S::caption, QFont::Normal, FontDesign::monospaced), TW::ink());
    }
    // 9. Verification.
    t.gap(partSpacing);
    t.paragraph(localized("验证结果"), TWFont::style(S::subheadline, QFont::DemiBold), TW::ink());
    for (const AIOpsTaskCriterion& criterion : task_.criteria) {
        // The dashed circle and secondary colour stand for criteria without a result, pending or
        // unconfigured. A pass is drawn in ordinary ink, and a failure is the one state that takes
        // the warning colour.
        QString symbol = QStringLiteral("circle.dashed");
        const DynamicColor* color = &secondary;
        switch (criterion.state) {
        case AIOpsCriterionState::pending:
        case AIOpsCriterionState::unconfigured: break;
        case AIOpsCriterionState::passed:
            symbol = QStringLiteral("checkmark.circle");
            color = &TW::ink();
            break;
        case AIOpsCriterionState::failed:
            symbol = QStringLiteral("xmark.circle");
            color = &caution;
            break;
        }
        t.gap(6);
        t.labelled(symbol, criterion.title + QStringLiteral(" · ") + title(criterion.state), TWFont::style(S::callout),
                   *color);
    }
    // 10. Divider, 11. actions.
    t.gap(partSpacing);
    t.divider(TW::hairline());
    t.gap(partSpacing);
    const QFont actionFont = TWFont::style(S::callout);
    // The trailing button is laid out before the left side because the archive text has to leave
    // room for it: a button 120 wide reserves 128. Without a scope there is no button, open stays
    // null and nothing is reserved.
    QRect open;
    if (!task_.scope.empty())
        open = t.trailingButton(QStringLiteral("arrow.up.forward.app"),
                                historical_ ? localized("打开当前资源面板") : localized("打开原生面板"), actionFont);
    // An archived card gets a sentence in place of the recheck button, so its recheck rectangle
    // stays null and recheckEnabled stays false.
    if (historical_) {
        t.rowText(localized("归档仅供阅读，继续排查需重新选择并授权设备。"), TWFont::style(S::caption), secondary,
                  open.isEmpty() ? 0 : open.width() + 8);
    } else {
        layout->controls[recheckControl] =
            t.leadingButton(QStringLiteral("arrow.clockwise"), localized("重新采集并诊断"), actionFont, !working_);
        // While work is running the button keeps its place and rectangle but is disabled, which
        // lets a press on it be recognised and ignored.
        layout->recheckEnabled = !working_;
    }
    layout->controls[openControl] = open;
    t.endRow();
    // 12. The footnote on what the archive does not restore.
    if (task_.requiresFreshAuthorization) {
        t.gap(partSpacing);
        t.paragraph(localized("历史仅恢复事实；审批、sudo 和执行票据未恢复。"), TWFont::style(S::caption), secondary);
    }
    // Adds the bottom inset to match the one that begin put at the top: content ending at 400
    // makes a card 416 high.
    layout->height = t.end() + padding;
    layout_ = std::move(layout);
    return *layout_;
}

int AIOpsTaskCardRow::heightForWidth(int width) const
{
    return layoutFor(width).height;
}

void AIOpsTaskCardRow::paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const
{
    const Layout& layout = layoutFor(rect.width());
    // Colours are resolved on each paint, so switching between light and dark needs a repaint and
    // no new layout.
    const ColorScheme scheme = context.dark ? ColorScheme::dark : ColorScheme::light;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect.topLeft());
    const QRectF card(0, 0, rect.width(), layout.height);
    painter.fillPath(roundedRectPath(card, cornerRadius), TW::surfaceRaised().resolve(scheme));
    strokeInside(painter, card, cornerRadius, 1, TW::hairline().resolve(scheme));
    // The index -1 means no control and must not reach the array, so an empty rectangle is passed
    // instead.
    layout.text.paint(painter, scheme, hovered_ >= 0 ? layout.controls[hovered_] : QRect(),
                      pressed_ >= 0 ? layout.controls[pressed_] : QRect());
    painter.restore();
}

// This and the two getters below give rectangles in row coordinates. The recheck one is null on an
// archived card, and the open one is null when the scope is empty.
QRect AIOpsTaskCardRow::evidenceToggleRect(int width) const
{
    return layoutFor(width).controls[toggleControl];
}

QRect AIOpsTaskCardRow::recheckButtonRect(int width) const
{
    return layoutFor(width).controls[recheckControl];
}

QRect AIOpsTaskCardRow::openSourceButtonRect(int width) const
{
    return layoutFor(width).controls[openControl];
}

QStringList AIOpsTaskCardRow::shownTexts(int width) const
{
    return layoutFor(width).text.texts();
}

AIPaintedRowResponse AIOpsTaskCardRow::mousePress(QPoint position, int width, Qt::MouseButton button)
{
    if (button != Qt::LeftButton)
        return {};
    const Layout& layout = layoutFor(width);
    for (int i = 0; i < 3; ++i) {
        if (layout.controls[i].contains(position)) {
            // A disabled recheck button swallows the press without setting pressed_, so the
            // release that follows does nothing.
            if (i == recheckControl && !layout.recheckEnabled)
                return {.accepted = true};
            pressed_ = i;
            return {.accepted = true, .repaint = true};
        }
    }
    return {};
}

AIPaintedRowResponse AIOpsTaskCardRow::mouseRelease(QPoint position, int width, Qt::MouseButton button)
{
    if (button != Qt::LeftButton || pressed_ < 0)
        return {};
    const int control = pressed_;
    // Cleared before any callback runs, so the press is over whatever the callback does to the
    // card.
    pressed_ = -1;
    const Layout& layout = layoutFor(width);
    // Moving off the control before letting go cancels the click; the repaint removes its pressed
    // look.
    if (!layout.controls[control].contains(position))
        return {.accepted = true, .repaint = true};
    switch (control) {
    case toggleControl:
        // This drops the cached layout, so the layout reference above is dead from here on and the
        // branch returns without reading it. showEvidence_ has flipped by the next line, which
        // makes stopFollowing true on opening.
        setShowsEvidence(!showEvidence_);
        return {.accepted = true, .repaint = true, .relayout = true, .stopFollowing = showEvidence_};
    case recheckControl:
        // Checked again because setWorking may have disabled the button between press and release;
        // layoutFor above has then already built the new state.
        if (layout.recheckEnabled && onRecheck_)
            onRecheck_();
        break;
    case openControl:
        // The card lists the whole scope, but the button opens its first asset.
        if (!task_.scope.empty() && onOpenSource_)
            onOpenSource_(task_.scope.front().assetID);
        break;
    default: break;
    }
    return {.accepted = true, .repaint = true};
}

AIPaintedRowResponse AIOpsTaskCardRow::mouseMove(QPoint position, int width)
{
    const Layout& layout = layoutFor(width);
    int over = -1;
    for (int i = 0; i < 3; ++i)
        if (layout.controls[i].contains(position))
            over = i;
    // Moves within the same control, or outside all of them, change nothing and ask for no
    // repaint.
    if (over == hovered_)
        return {};
    hovered_ = over;
    return {.accepted = true, .repaint = true};
}

Qt::CursorShape AIOpsTaskCardRow::cursorAt(QPoint position, int width) const
{
    const Layout& layout = layoutFor(width);
    // A disabled recheck button keeps the arrow cursor, although its tooltip still appears.
    for (int i = 0; i < 3; ++i)
        if (layout.controls[i].contains(position) && (i != recheckControl || layout.recheckEnabled))
            return Qt::PointingHandCursor;
    return Qt::ArrowCursor;
}

QString AIOpsTaskCardRow::toolTipAt(QPoint position, int width) const
{
    if (recheckButtonRect(width).contains(position))
        return localized("新建只读检查；不重试历史操作，仍核对当前目标与授权");
    return {};
}

QString AIOpsTaskCardRow::accessibleText() const
{
    return localized("运维任务，") + title(task_.status);
}

// ---- The card as a widget ----

AIOpsTaskCard::AIOpsTaskCard(AIOpsTask task, bool isWorking, std::function<void()> onRecheck,
                             std::function<void(const AIAssetID&)> onOpenSource, bool isHistorical, QWidget* parent)
    : AIPaintedRowHost(std::make_unique<AIOpsTaskCardRow>(std::move(task), isWorking, std::move(onRecheck),
                                                          std::move(onOpenSource), isHistorical),
                       {}, parent)
{
    setAccessibleName(row().accessibleText());
}

AIOpsTaskCard::~AIOpsTaskCard() = default;

void AIOpsTaskCard::setTask(AIOpsTask task)
{
    // The row takes the task first, because the accessible name is read back from its new status;
    // rowChanged comes last, when both are up to date.
    row().setTask(std::move(task));
    setAccessibleName(row().accessibleText());
    rowChanged();
}

void AIOpsTaskCard::setWorking(bool working)
{
    // The accessible name is left alone here, since it depends on the task's status and not on
    // whether work is running.
    row().setWorking(working);
    rowChanged();
}

} // namespace tw
