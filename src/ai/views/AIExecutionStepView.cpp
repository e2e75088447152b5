#include "ai/views/AIExecutionStepView.h"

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

    if (expanded_) {
        const QFont small = caption();
        const double left = contentLeading;
        const double cw = std::max(1.0, w - left);
        y += contentVertical;
        y += addWrapped(*layout, left, y, cw, text.target, small, TW::inkSecondary());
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
                const double baseline = y + (rowHeight - monoH) / 2 + monoMetrics.ascent();
                layout->add([this, area, command, mono, baseline, contentWidth](QPainter& painter,
                                                                                   const AIPaintedRowContext& context) {
                    painter.save();
                    painter.setClipRect(area);
                    drawTextAt(painter, area.left() - commandOffset_, baseline, command, mono, resolved(TW::ink(), context));
                    painter.restore();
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
                const double ascent = monoMetrics.ascent();
                layout->add([this, area, lines, mono, ascent, content](QPainter& painter,
                                                                        const AIPaintedRowContext& context) {
                    const QColor ink = resolved(TW::ink(), context);
                    const QColor secondary = resolved(TW::inkSecondary(), context);
                    painter.save();
                    painter.setClipRect(area);
                    const double originX = area.left() + receiptPadding - bodyOffset_.x();
                    const double originY = area.top() + receiptPadding - bodyOffset_.y();
                    for (const Line& line : lines) {
                        const double top = originY + line.top;
                        if (top > area.bottom() || top + 40 < area.top())
                            continue;
                        drawTextAt(painter, originX, top + ascent, line.text, mono, line.secondary ? secondary : ink);
                    }
                    painter.restore();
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

AIPaintedRowResponse AIExecutionStepView::mousePress(QPoint position, int width, Qt::MouseButton button)
{
    if (button != Qt::LeftButton)
        return {};
    const AIToolRecordTarget* target = layoutFor(width).targetAt(position);
    if (!target)
        return {};
    pressed_ = *target;
    pressPosition_ = position;
    pressOffset_ = target->kind == AIToolRecordTarget::Kind::commandScroll ? QPoint(commandOffset_, 0) : bodyOffset_;
    dragged_ = false;
    return {.accepted = true};
}

AIPaintedRowResponse AIExecutionStepView::mouseMove(QPoint position, int width)
{
    if (!pressed_ || !isScroll(pressed_->kind))
        return {};
    const AIToolRecordLayout& layout = layoutFor(width);
    const QPoint delta = position - pressPosition_;
    if (!dragged_ && delta.manhattanLength() < 3)
        return {.accepted = true};
    dragged_ = true;
    if (pressed_->kind == AIToolRecordTarget::Kind::commandScroll) {
        const int max = std::max(0, layout.commandContentWidth - layout.commandViewport.width());
        commandOffset_ = std::clamp(pressOffset_.x() - delta.x(), 0, max);
    } else {
        const QPoint max(std::max(0, layout.bodyContent.width() - layout.bodyViewport.width()),
                         std::max(0, layout.bodyContent.height() - layout.bodyViewport.height()));
        bodyOffset_ = QPoint(std::clamp(pressOffset_.x() - delta.x(), 0, max.x()),
                             std::clamp(pressOffset_.y() - delta.y(), 0, max.y()));
    }
    return {.accepted = true, .repaint = true};
}

AIPaintedRowResponse AIExecutionStepView::mouseRelease(QPoint position, int width, Qt::MouseButton button)
{
    if (button != Qt::LeftButton || !pressed_)
        return {};
    const AIToolRecordTarget pressed = *pressed_;
    pressed_.reset();
    const AIToolRecordTarget* target = layoutFor(width).targetAt(position);
    if (!target || !sameTarget(*target, pressed) || isScroll(pressed.kind))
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
    const AIToolRecordTarget* target = layoutFor(width).targetAt(position);
    if (!target)
        return Qt::ArrowCursor;
    return isScroll(target->kind) ? Qt::ArrowCursor : Qt::PointingHandCursor;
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
