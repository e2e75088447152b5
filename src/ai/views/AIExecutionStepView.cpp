#include "ai/views/AIExecutionStepView.h"

#include "ai/views/AIMarkdownBlockViews.h"
#include "ai/views/AIToolRecordLayout.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/Painting.h"
#include "foundation/AppLanguage.h"

#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace tw {
namespace {

using namespace toolrecord;

constexpr double chevronSide = 10;
constexpr double lineInset = 4;     // above and below the closed line
constexpr double contentLeading = 8;
constexpr double contentVertical = 6;
constexpr double contentSpacing = 8;
constexpr double receiptPadding = 10;
constexpr double copySide = 16;
constexpr double scrollBar = 3;     // thickness of a scroll indicator
constexpr int wheelStep = 40;       // points per wheel notch

const QString stepIdentifier = QStringLiteral("ai-tool-record-step");
const QString detailsIdentifier = QStringLiteral("ai-tool-record-details");
const QString receiptIdentifier = QStringLiteral("ai-tool-record-receipt");

bool isScroll(AIToolRecordTarget::Kind kind)
{
    return kind == AIToolRecordTarget::Kind::commandScroll || kind == AIToolRecordTarget::Kind::bodyScroll;
}

bool sameTarget(const AIToolRecordTarget& a, const AIToolRecordTarget& b)
{
    return a.kind == b.kind && a.recordID == b.recordID && a.rect == b.rect;
}

// A thin rounded indicator along an area's edge for the visible share of
// content longer than the area.
void paintIndicator(QPainter& painter, const QRectF& track, double offset, double content, double visible,
                    bool horizontal, const QColor& color)
{
    if (content <= visible || visible <= 0)
        return;
    const double length = horizontal ? track.width() : track.height();
    const double thumb = std::max(16.0, length * visible / content);
    const double position = (length - thumb) * offset / (content - visible);
    const QRectF bar = horizontal ? QRectF(track.left() + position, track.top(), thumb, track.height())
                                  : QRectF(track.left(), track.top() + position, track.width(), thumb);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(bar, scrollBar / 2, scrollBar / 2);
    painter.restore();
}

// A selectable text laid out on lines: wrapped to `width`, or one line per
// source line when `width` is none.
std::shared_ptr<QTextLayout> selectableText(const QString& text, const QFont& font, std::optional<double> width)
{
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    auto layout = std::make_shared<QTextLayout>(shown, font);
    QTextOption option;
    option.setWrapMode(width ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    double y = 0;
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(width ? std::max(1.0, *width) : 1e6);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();
    return layout;
}

double textHeight(const QTextLayout& layout)
{
    if (layout.lineCount() == 0)
        return 0;
    const QTextLine last = layout.lineAt(layout.lineCount() - 1);
    return std::ceil(last.y() + last.height());
}

void addCopyButton(AIToolRecordLayout& layout, const QRectF& rect)
{
    layout.add([rect](QPainter& painter, const AIPaintedRowContext& context) {
        if (context.hovered && rect.adjusted(-3, -3, 3, 3).contains(context.hoverPosition)) {
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(resolved(TW::track(), context));
            painter.drawRoundedRect(rect.adjusted(-3, -3, 3, 3), 5, 5);
            painter.restore();
        }
        SymbolImage::paint(painter, rect.adjusted(1, 1, -1, -1), QStringLiteral("doc.on.doc"),
                           resolved(TW::inkSecondary(), context));
    });
}

} // namespace

AIExecutionStepView::AIExecutionStepView(AIOpsReadEvidence row, AIToolRecordActions actions)
    : row_(std::move(row)), actions_(std::move(actions))
{
}

AIExecutionStepView::~AIExecutionStepView() = default;

void AIExecutionStepView::setRow(AIOpsReadEvidence row)
{
    if (row == row_)
        return;
    row_ = std::move(row);
    invalidate();
}

void AIExecutionStepView::setActions(AIToolRecordActions actions)
{
    actions_ = std::move(actions);
    invalidate();
}

QString AIExecutionStepView::toolLabel() const
{
    return AIToolRecordLabels::toolLabel(row_.tool);
}

QString AIExecutionStepView::stateLabel() const
{
    return AIToolRecordLabels::stateLabel(row_.result);
}

AIExecutionStepContent AIExecutionStepView::content() const
{
    return AIExecutionStepContent::make(row_, actions_.targetTitle);
}

void AIExecutionStepView::copyToPasteboard(const QString& text)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}

void AIExecutionStepView::invalidate()
{
    layout_.reset();
    layoutWidth_ = -1;
}

const AIToolRecordLayout& AIExecutionStepView::layoutFor(int width) const
{
    if (layout_ && layoutWidth_ == width)
        return *layout_;
    auto layout = std::make_unique<AIToolRecordLayout>();
    const AIExecutionStepContent text = content();
    const double w = std::max(width, 1);

    // The closed line: chevron, tool symbol, tool label, "· " and the state.
    const QFont lineFont = callout();
    const double lineH = lineHeight(lineFont);
    const double symbol = std::round(SymbolImage::boxSide(lineFont.pointSizeF()));
    const double rowH = std::max(lineH, symbol) + 2 * lineInset;
    double x = 0;
    addChevron(*layout, x, (rowH - chevronSide) / 2, chevronSide, expanded_, TW::inkTertiary());
    x += chevronSide + 6;
    addSymbol(*layout, x, (rowH - symbol) / 2, symbol, text.symbol, TW::inkSecondary());
    x += symbol + 6;
    const double toolWidth = std::min(textWidth(lineFont, text.toolLabel), std::max(0.0, w - x));
    addLine(*layout, x, (rowH - lineH) / 2, toolWidth + 1, text.toolLabel, lineFont, TW::ink());
    x += toolWidth + 6;
    addLine(*layout, x, (rowH - lineH) / 2, w - x, QStringLiteral("· ") + text.stateLabel, lineFont,
            TW::inkSecondary());
    layout->targets.push_back({AIToolRecordTarget::Kind::step, QRect(0, 0, width, int(rowH)), row_.id,
                               stepIdentifier, {}});
    double y = rowH;

    // A selectable text: painted from its laid-out lines with the selection
    // over it, moved by its area's scroll offset and clipped to the area.
    const auto addSelectable = [&](std::shared_ptr<QTextLayout> laid, QPointF origin, AIToolRecordScroll scroll,
                                   QRect area, DynamicColor color) {
        const int index = int(layout->selectables.size());
        layout->selectables.push_back({laid, origin, scroll, area});
        layout->add([this, laid, origin, scroll, area, color, index](QPainter& painter,
                                                                     const AIPaintedRowContext& context) {
            QPointF at = origin;
            if (scroll == AIToolRecordScroll::command)
                at.rx() -= commandOffset_;
            else if (scroll == AIToolRecordScroll::body)
                at -= QPointF(bodyOffset_);
            // Lines scrolled out of their area are not drawn.
            if (scroll != AIToolRecordScroll::none
                && (at.y() > area.bottom() || at.y() + laid->boundingRect().height() < area.top()))
                return;
            painter.save();
            if (scroll != AIToolRecordScroll::none)
                painter.setClipRect(area, Qt::IntersectClip);
            painter.setPen(resolved(color, context));
            QList<QTextLayout::FormatRange> ranges;
            const auto [start, selectedEnd] = selectionIn(index);
            const int end = std::min(selectedEnd, int(laid->text().size()));
            if (end > start) {
                const AIRowColors colors = AIRowColors::make(context.dark);
                QTextLayout::FormatRange range;
                range.start = start;
                range.length = end - start;
                range.format.setBackground(colors.selection);
                range.format.setForeground(colors.selectedText);
                ranges.append(range);
            }
            laid->draw(&painter, at, ranges);
            painter.restore();
        });
    };

    if (expanded_) {
        const QFont small = caption();
        const double left = contentLeading;
        const double cw = std::max(1.0, w - left);
        y += contentVertical;
        {
            auto target = selectableText(text.target, small, cw);
            const double height = std::max(textHeight(*target), lineHeight(small));
            addSelectable(target, QPointF(left, y), AIToolRecordScroll::none,
                          QRect(int(left), int(y), int(std::ceil(cw)), int(std::ceil(height))), TW::inkSecondary());
            y += height;
        }
        y += contentSpacing;

        const double sourceWidth = textWidth(small, text.sourceLine);
        addLine(*layout, left, y, std::min(sourceWidth + 1, cw), text.sourceLine, small, TW::inkSecondary());
        y += addLine(*layout, left + sourceWidth + 8, y, std::max(0.0, cw - sourceWidth - 8), text.sampleTime, small,
                     TW::inkSecondary());
        y += contentSpacing;

        if (text.truncationNote) {
            y += addWrapped(*layout, left, y, cw, *text.truncationNote, small, TW::warning());
            y += contentSpacing;
        }

        // The details group's line.
        const QFont detailsFont = caption(QFont::Medium);
        const double detailsH = lineHeight(detailsFont) + 4;
        addChevron(*layout, left, y + (detailsH - 8) / 2, 8, detailsExpanded_, TW::inkTertiary());
        const double labelWidth = textWidth(detailsFont, text.detailsLabel) + 1;
        addLine(*layout, left + 14, y + 2, labelWidth, text.detailsLabel, detailsFont, TW::inkSecondary());
        layout->targets.push_back({AIToolRecordTarget::Kind::details,
                                   QRect(int(left), int(y), int(std::ceil(14 + labelWidth + 8)), int(detailsH)),
                                   row_.id, detailsIdentifier, {}});
        y += detailsH;

        if (detailsExpanded_) {
            y += 6;
            const double boxTop = y;
            const double boxLeft = left;
            const double boxWidth = cw;
            const double boxRight = boxLeft + boxWidth;
            // The box's fill goes under its contents: keep its place first.
            const size_t fillIndex = layout->paints.size();
            layout->add({});
            const QFont mono = captionMono();
            const QFontMetricsF monoMetrics(mono);
            const double monoH = lineHeight(mono);

            if (text.command) {
                const double rowHeight = std::max(monoH, copySide) + 2 * receiptPadding;
                const double side = std::round(SymbolImage::boxSide(mono.pointSizeF()));
                addSymbol(*layout, boxLeft + receiptPadding, y + (rowHeight - side) / 2, side,
                          QStringLiteral("terminal"), TW::ink());
                const double areaLeft = boxLeft + receiptPadding + side + 8;
                const double areaRight = boxRight - receiptPadding - copySide - 8;
                const QRect area(int(areaLeft), int(y + receiptPadding - 2), int(std::max(0.0, areaRight - areaLeft)),
                                 int(rowHeight - 2 * receiptPadding + 4));
                const QString command = *text.command;
                const int contentWidth = int(std::ceil(monoMetrics.horizontalAdvance(command)));
                layout->commandViewport = area;
                layout->commandContentWidth = contentWidth;
                auto laid = selectableText(command, mono, std::nullopt);
                addSelectable(laid, QPointF(area.left(), y + (rowHeight - monoH) / 2), AIToolRecordScroll::command,
                              area, TW::ink());
                layout->add([this, area, contentWidth](QPainter& painter, const AIPaintedRowContext& context) {
                    paintIndicator(painter, QRectF(area.left(), area.bottom() + 2, area.width(), scrollBar),
                                   commandOffset_, contentWidth, area.width(), true,
                                   resolved(TW::inkTertiary(), context));
                });
                layout->targets.push_back({AIToolRecordTarget::Kind::commandScroll, area, row_.id, receiptIdentifier, {}});
                const QRectF copy(boxRight - receiptPadding - copySide, y + (rowHeight - copySide) / 2, copySide, copySide);
                addCopyButton(*layout, copy);
                layout->targets.push_back({AIToolRecordTarget::Kind::copyCommand, copy.toAlignedRect(), row_.id,
                                           receiptIdentifier, localized("复制命令")});
                y += rowHeight;
                addDivider(*layout, boxLeft, y, boxWidth);
                y += 1;
            }

            if (text.compactResult) {
                const QFont headerFont = caption();
                const double headerH = std::max(lineHeight(headerFont), copySide);
                y += 8;
                addLine(*layout, boxLeft + receiptPadding, y + (headerH - lineHeight(headerFont)) / 2,
                        std::max(0.0, boxWidth - 2 * receiptPadding - copySide - 8), text.receiptHeader, headerFont,
                        TW::ink());
                const QRectF copy(boxRight - receiptPadding - copySide, y, copySide, copySide);
                addCopyButton(*layout, copy);
                layout->targets.push_back({AIToolRecordTarget::Kind::copyReceipt, copy.toAlignedRect(), row_.id,
                                           receiptIdentifier, localized("复制工具回执")});
                y += headerH;

                // The body: every text on unwrapped lines, scrolled both ways.
                struct Line {
                    QString text;
                    bool secondary;
                    double top;
                };
                std::vector<Line> lines;
                double contentH = 0;
                double contentW = 0;
                const double spacing = monoMetrics.lineSpacing();
                for (size_t i = 0; i < text.body.size(); ++i) {
                    if (i > 0)
                        contentH += contentSpacing;
                    const QStringList parts = text.body[i].text.split(QLatin1Char('\n'));
                    for (int k = 0; k < parts.size(); ++k) {
                        lines.push_back({parts[k], text.body[i].secondary, contentH});
                        contentW = std::max(contentW, monoMetrics.horizontalAdvance(parts[k]));
                        contentH += k + 1 < parts.size() ? spacing : monoMetrics.height();
                    }
                }
                const QSize content(int(std::ceil(contentW + 2 * receiptPadding)),
                                    int(std::ceil(contentH + 2 * receiptPadding)));
                const int areaH = std::clamp(content.height(), bodyMinimumHeight, bodyMaximumHeight);
                const QRect area(int(boxLeft), int(std::ceil(y)), int(boxWidth), areaH);
                layout->bodyViewport = area;
                layout->bodyContent = content;
                for (const Line& line : lines)
                    addSelectable(selectableText(line.text, mono, std::nullopt),
                                  QPointF(area.left() + receiptPadding, area.top() + receiptPadding + line.top),
                                  AIToolRecordScroll::body, area, line.secondary ? TW::inkSecondary() : TW::ink());
                layout->add([this, area, content](QPainter& painter, const AIPaintedRowContext& context) {
                    const QColor bar = resolved(TW::inkTertiary(), context);
                    paintIndicator(painter, QRectF(area.left() + 4, area.bottom() - scrollBar - 1, area.width() - 12, scrollBar),
                                   bodyOffset_.x(), content.width(), area.width(), true, bar);
                    paintIndicator(painter, QRectF(area.right() - scrollBar - 1, area.top() + 4, scrollBar, area.height() - 12),
                                   bodyOffset_.y(), content.height(), area.height(), false, bar);
                });
                layout->targets.push_back({AIToolRecordTarget::Kind::bodyScroll, area, row_.id, receiptIdentifier, {}});
                y = area.bottom() + 1;
            }

            const QRectF box(boxLeft, boxTop, boxWidth, y - boxTop);
            layout->receipt = box.toAlignedRect();
            layout->paints[fillIndex] = [box](QPainter& painter, const AIPaintedRowContext& context) {
                painter.save();
                painter.setRenderHint(QPainter::Antialiasing);
                painter.fillPath(roundedRectPath(box, 10), resolved(TW::insetFill(), context));
                painter.restore();
            };
        }

        if (text.assetID) {
            y += contentSpacing;
            const QFont linkFont = caption(QFont::Medium);
            const QString title = localized("打开设备来源");
            const double linkWidth = textWidth(linkFont, title) + 1;
            addLine(*layout, left, y, linkWidth, title, linkFont, TW::accent());
            layout->targets.push_back({AIToolRecordTarget::Kind::openSource,
                                       QRect(int(left), int(y), int(std::ceil(linkWidth)), int(lineHeight(linkFont))),
                                       row_.id, {}, localized("浏览来源，不改变正在执行的目标")});
            y += lineHeight(linkFont);
        }
        y += contentVertical;
    }

    layout->height = int(std::ceil(y));
    layout_ = std::move(layout);
    layoutWidth_ = width;
    // Offsets stay inside what the areas can show at this width.
    const int maxCommand = std::max(0, layout_->commandContentWidth - layout_->commandViewport.width());
    commandOffset_ = std::clamp(commandOffset_, 0, maxCommand);
    const QPoint maxBody(std::max(0, layout_->bodyContent.width() - layout_->bodyViewport.width()),
                         std::max(0, layout_->bodyContent.height() - layout_->bodyViewport.height()));
    bodyOffset_ = QPoint(std::clamp(bodyOffset_.x(), 0, maxBody.x()),
                                                                 std::clamp(bodyOffset_.y(), 0, maxBody.y()));
    return *layout_;
}

int AIExecutionStepView::heightForWidth(int width) const
{
    return animation_.height(layoutFor(width).height);
}

void AIExecutionStepView::paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const
{
    const AIToolRecordLayout& current = layoutFor(rect.width());
    const AIToolRecordLayout* shown = &current;
    painter.save();
    painter.translate(rect.topLeft());
    if (animation_.isRunning()) {
        if (previous_ && previous_->height > current.height)
            shown = previous_.get();
        painter.setClipRect(QRect(0, 0, rect.width(), heightForWidth(rect.width())), Qt::IntersectClip);
    }
    shown->paint(painter, context);
    painter.restore();
}

void AIExecutionStepView::toggle(bool& state, int width)
{
    const int from = heightForWidth(width);
    previous_ = std::move(layout_);
    layoutWidth_ = -1;
    state = !state;
    // What was selected may no longer be shown.
    clearSelection();
    animation_.start(from);
}

bool AIExecutionStepView::animationFrame(bool finish)
{
    const bool running = animation_.advance(finish);
    if (!animation_.isActive())
        previous_.reset();
    return running;
}

std::vector<AIToolRecordTarget> AIExecutionStepView::targets(int width) const
{
    return layoutFor(width).targets;
}

std::optional<QRect> AIExecutionStepView::receiptRect(int width) const
{
    const AIToolRecordLayout& layout = layoutFor(width);
    if (layout.receipt.isNull())
        return std::nullopt;
    return layout.receipt;
}

std::vector<QString> AIExecutionStepView::selectableTexts() const
{
    std::vector<QString> texts;
    if (!expanded_)
        return texts;
    const AIExecutionStepContent text = content();
    texts.push_back(text.target);
    if (!detailsExpanded_)
        return texts;
    if (text.command)
        texts.push_back(*text.command);
    if (text.compactResult)
        for (const auto& part : text.body)
            for (const QString& line : part.text.split(QLatin1Char('\n')))
                texts.push_back(line);
    return texts;
}

std::optional<AIExecutionStepView::TextPosition> AIExecutionStepView::textPositionAt(QPoint position, int width,
                                                                                     bool onCharacter) const
{
    const AIToolRecordLayout& layout = layoutFor(width);
    std::optional<TextPosition> best;
    double bestDistance = 0;
    for (size_t i = 0; i < layout.selectables.size(); ++i) {
        const AIToolRecordSelectable& s = layout.selectables[i];
        QPointF at = s.origin;
        if (s.scroll == AIToolRecordScroll::command)
            at.rx() -= commandOffset_;
        else if (s.scroll == AIToolRecordScroll::body)
            at -= QPointF(bodyOffset_);
        if (onCharacter && !s.area.contains(position))
            continue;
        for (int k = 0; k < s.text->lineCount(); ++k) {
            const QTextLine line = s.text->lineAt(k);
            const QRectF box(at.x() + line.x(), at.y() + line.y(), std::max(1.0, line.naturalTextWidth()), line.height());
            if (onCharacter && !box.contains(position))
                continue;
            const double distance = position.y() < box.top() ? box.top() - position.y()
                                    : position.y() >= box.bottom() ? position.y() - box.bottom() + 0.5
                                                                    : 0;
            if (best && distance >= bestDistance)
                continue;
            best = TextPosition{int(i), line.xToCursor(position.x() - at.x())};
            bestDistance = distance;
        }
    }
    return best;
}

void AIExecutionStepView::select(TextPosition anchor, TextPosition focus)
{
    anchor_ = anchor;
    focus_ = focus;
}

bool AIExecutionStepView::hasSelection() const
{
    return anchor_ && focus_ && *anchor_ != *focus_;
}

std::pair<int, int> AIExecutionStepView::selectionIn(int segment) const
{
    if (!hasSelection())
        return {0, 0};
    const TextPosition from = std::min(*anchor_, *focus_);
    const TextPosition to = std::max(*anchor_, *focus_);
    if (segment < from.segment || segment > to.segment)
        return {0, 0};
    return {segment == from.segment ? from.cursor : 0, segment == to.segment ? to.cursor : 1 << 30};
}

QString AIExecutionStepView::selectedText() const
{
    if (!hasSelection())
        return {};
    const std::vector<QString> texts = selectableTexts();
    QString selected;
    const TextPosition from = std::min(*anchor_, *focus_);
    const int last = std::min(std::max(*anchor_, *focus_).segment, int(texts.size()) - 1);
    for (int i = from.segment; i <= last; ++i) {
        const QString& own = texts[size_t(i)];
        const auto [start, end] = selectionIn(i);
        const int a = std::clamp(start, 0, int(own.size()));
        const int b = std::clamp(end, 0, int(own.size()));
        if (i > from.segment)
            selected += QLatin1Char('\n');
        selected += own.mid(a, std::max(0, b - a));
    }
    return selected;
}

void AIExecutionStepView::clearSelection()
{
    anchor_.reset();
    focus_.reset();
    selecting_ = false;
}

bool AIExecutionStepView::selectAll()
{
    const std::vector<QString> texts = selectableTexts();
    if (texts.empty())
        return false;
    anchor_ = TextPosition{0, 0};
    focus_ = TextPosition{int(texts.size()) - 1, int(texts.back().size())};
    return hasSelection();
}

AIPaintedRowResponse AIExecutionStepView::mousePress(QPoint position, int width, Qt::MouseButton button)
{
    pressed_.reset();
    selecting_ = false;
    if (button != Qt::LeftButton)
        return {};
    const AIToolRecordLayout& layout = layoutFor(width);
    const AIToolRecordTarget* target = layout.targetAt(position);
    if (target && !isScroll(target->kind)) {
        pressed_ = *target;
        return {.accepted = true};
    }
    // A press on selectable text (or anywhere in a scroll area) starts a
    // selection and drops the one before.
    const bool had = hasSelection();
    anchor_.reset();
    focus_.reset();
    for (const AIToolRecordSelectable& s : layout.selectables) {
        if (!s.area.contains(position))
            continue;
        if (const std::optional<TextPosition> at = textPositionAt(position, width)) {
            anchor_ = focus_ = at;
            selecting_ = true;
            selectingIn_ = s.scroll;
            return {.accepted = true, .repaint = had};
        }
    }
    return {.repaint = had};
}

AIPaintedRowResponse AIExecutionStepView::mouseMove(QPoint position, int width)
{
    if (!selecting_)
        return pressed_ ? AIPaintedRowResponse{.accepted = true} : AIPaintedRowResponse{};
    const AIToolRecordLayout& layout = layoutFor(width);
    // Past a scroll area's edge the area follows the pointer, so a drag
    // reaches what it does not show.
    bool scrolled = false;
    const auto overshoot = [](int p, int low, int high) {
        return p < low ? std::max(-20, p - low) : p > high ? std::min(20, p - high) : 0;
    };
    if (selectingIn_ == AIToolRecordScroll::command) {
        const QRect area = layout.commandViewport;
        const int max = std::max(0, layout.commandContentWidth - area.width());
        const int next = std::clamp(commandOffset_ + overshoot(position.x(), area.left(), area.right()), 0, max);
        scrolled = next != commandOffset_;
        commandOffset_ = next;
    } else if (selectingIn_ == AIToolRecordScroll::body) {
        const QRect area = layout.bodyViewport;
        const QPoint max(std::max(0, layout.bodyContent.width() - area.width()),
                         std::max(0, layout.bodyContent.height() - area.height()));
        const QPoint next(std::clamp(bodyOffset_.x() + overshoot(position.x(), area.left(), area.right()), 0, max.x()),
                          std::clamp(bodyOffset_.y() + overshoot(position.y(), area.top(), area.bottom()), 0, max.y()));
        scrolled = next != bodyOffset_;
        bodyOffset_ = next;
    }
    const std::optional<TextPosition> at = textPositionAt(position, width);
    if ((!at || at == focus_) && !scrolled)
        return {.accepted = true};
    if (at)
        focus_ = at;
    return {.accepted = true, .repaint = true};
}

AIPaintedRowResponse AIExecutionStepView::mouseDoubleClick(QPoint position, int width, Qt::MouseButton button)
{
    if (button != Qt::LeftButton)
        return {};
    // The first press of the pair already acted on a button or a line.
    if (const AIToolRecordTarget* target = layoutFor(width).targetAt(position); target && !isScroll(target->kind))
        return {.accepted = true};
    const std::optional<TextPosition> at = textPositionAt(position, width, true);
    if (!at)
        return {};
    const std::vector<QString> texts = selectableTexts();
    if (size_t(at->segment) >= texts.size())
        return {};
    const QString& text = texts[size_t(at->segment)];
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(std::clamp(at->cursor, 0, int(text.size())));
    int start = finder.isAtBoundary() && (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                    ? finder.position()
                    : finder.toPreviousBoundary();
    finder.setPosition(std::max(0, start));
    int end = finder.toNextBoundary();
    if (start < 0)
        start = 0;
    if (end < 0)
        end = int(text.size());
    selecting_ = false;
    anchor_ = TextPosition{at->segment, start};
    focus_ = TextPosition{at->segment, end};
    return {.accepted = true, .repaint = true};
}

AIPaintedRowResponse AIExecutionStepView::mouseRelease(QPoint position, int width, Qt::MouseButton button)
{
    if (button != Qt::LeftButton)
        return {};
    if (selecting_) {
        selecting_ = false;
        return {.accepted = true};
    }
    if (!pressed_)
        return {};
    const AIToolRecordTarget pressed = *pressed_;
    pressed_.reset();
    const AIToolRecordTarget* target = layoutFor(width).targetAt(position);
    if (!target || !sameTarget(*target, pressed))
        return {.accepted = true};

    switch (pressed.kind) {
    case AIToolRecordTarget::Kind::step:
        if (!expanded_ && actions_.onInspect)
            actions_.onInspect();
        toggle(expanded_, width);
        return {.accepted = true, .repaint = true, .relayout = true, .stopFollowing = expanded_, .animating = true};
    case AIToolRecordTarget::Kind::details:
        if (!detailsExpanded_ && actions_.onInspect)
            actions_.onInspect();
        toggle(detailsExpanded_, width);
        return {.accepted = true, .repaint = true, .relayout = true, .stopFollowing = detailsExpanded_,
                .animating = true};
    case AIToolRecordTarget::Kind::copyCommand: {
        if (const std::optional<QString> command = content().command)
            copyToPasteboard(*command);
        return {.accepted = true};
    }
    case AIToolRecordTarget::Kind::copyReceipt: {
        if (const std::optional<QString> compact = content().compactResult)
            copyToPasteboard(*compact);
        return {.accepted = true};
    }
    case AIToolRecordTarget::Kind::openSource:
        if (row_.result.assetID && actions_.onOpenSource)
            actions_.onOpenSource(*row_.result.assetID);
        return {.accepted = true};
    default: return {.accepted = true};
    }
}

AIPaintedRowResponse AIExecutionStepView::wheel(QPoint position, int width, QPoint angleDelta)
{
    const AIToolRecordLayout& layout = layoutFor(width);
    const auto step = [](int angle) { return angle * wheelStep / 120; };
    if (layout.bodyViewport.contains(position)) {
        const QPoint max(std::max(0, layout.bodyContent.width() - layout.bodyViewport.width()),
                         std::max(0, layout.bodyContent.height() - layout.bodyViewport.height()));
        const QPoint next(std::clamp(bodyOffset_.x() - step(angleDelta.x()), 0, max.x()),
                          std::clamp(bodyOffset_.y() - step(angleDelta.y()), 0, max.y()));
        if (next == bodyOffset_)
            return {};
        bodyOffset_ = next;
        return {.accepted = true, .repaint = true};
    }
    if (layout.commandViewport.contains(position)) {
        const int max = std::max(0, layout.commandContentWidth - layout.commandViewport.width());
        const int angle = angleDelta.x() != 0 ? angleDelta.x() : angleDelta.y();
        const int next = std::clamp(commandOffset_ - step(angle), 0, max);
        if (next == commandOffset_)
            return {};
        commandOffset_ = next;
        return {.accepted = true, .repaint = true};
    }
    return {};
}

Qt::CursorShape AIExecutionStepView::cursorAt(QPoint position, int width) const
{
    const AIToolRecordLayout& layout = layoutFor(width);
    const AIToolRecordTarget* target = layout.targetAt(position);
    if (target && !isScroll(target->kind))
        return Qt::PointingHandCursor;
    for (const AIToolRecordSelectable& s : layout.selectables)
        if (s.area.contains(position))
            return Qt::IBeamCursor;
    return Qt::ArrowCursor;
}

QString AIExecutionStepView::toolTipAt(QPoint position, int width) const
{
    const AIToolRecordTarget* target = layoutFor(width).targetAt(position);
    return target ? target->toolTip : QString();
}

QString AIExecutionStepView::accessibleText() const
{
    return toolLabel() + QStringLiteral(" · ") + stateLabel();
}

QString AIExecutionStepView::accessibleIdentifier() const
{
    return stepIdentifier;
}

QString AIExecutionStepView::accessibleIdentifierAt(QPoint position, int width) const
{
    const AIToolRecordLayout& layout = layoutFor(width);
    if (const AIToolRecordTarget* target = layout.targetAt(position); target && !target->identifier.isEmpty())
        return target->identifier;
    if (layout.receipt.contains(position))
        return receiptIdentifier;
    return stepIdentifier;
}

} // namespace tw
