/*
 * Paints an attachment chip and turns a left click on its cross into a call of the remove
 * callback. The size hint, the remove square, the text area and the painting share the same
 * spacing constants, so the drawn chip and its hit area line up. Text room is measured back from
 * removeRect(), which itself depends on the size hint, and so on the attachment's name and detail.
 * A new attachment therefore needs its accessible texts, geometry and pixels refreshed together,
 * which setAttachment() does.
 */
#include "ai/views/AIAttachmentChip.h"

#include "ai/views/AIImageTextRecognizer.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "foundation/AppLanguage.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

namespace tw {

namespace {

constexpr double kLeadingMargin = 6;
constexpr double kTile = 34;
constexpr double kSpacing = 10;
constexpr double kMinimumGap = 4;
constexpr double kRemoveCircle = 22;

QFont nameFont()
{
    return TWFont::style(TextStyle::footnote, QFont::DemiBold);
}

QFont detailFont()
{
    return TWFont::style(TextStyle::caption2);
}

} // namespace

AIAttachmentChip::AIAttachmentChip(AIAttachment attachment, std::function<void()> remove, QWidget* parent)
    : TWWidget(parent), attachment_(std::move(attachment)), remove_(std::move(remove))
{
    setObjectName(QStringLiteral("ai.native.attachment"));
    showRecognitionNote();
    setAccessibleDescription(localized("移除附件"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMaximumWidth(maximumWidth);
    setFixedHeight(removeHitSide);
}

void AIAttachmentChip::setAttachment(AIAttachment attachment)
{
    if (attachment == attachment_)
        return;
    attachment_ = std::move(attachment);
    // Reads attachment_, so it has to follow the assignment.
    showRecognitionNote();
    // The hint depends on the name and detail, so the layout must ask for it again; update() alone
    // would only repaint at the old size.
    updateGeometry();
    update();
}

void AIAttachmentChip::showRecognitionNote()
{
    // A picture read without some of the recognition languages says so.
    QString note;
    // The note stays empty for other kinds, and for a photo while the installed languages are not
    // known (a null pointer).
    if (attachment_.kind == AIAttachment::Kind::photo)
        if (const AIImageTextRecognizer::Languages* languages = AIImageTextRecognizer::knownInstalledLanguages())
            note = AIImageTextRecognizer::missingLanguagesNote(languages->missing);
    setAccessibleName(attachment_.name + QLatin1Char(' ') + attachment_.detailText()
                      + (note.isEmpty() ? QString() : QLatin1Char(' ') + note));
    // An empty note also clears the tooltip left by an earlier photo.
    setToolTip(note);
}

void AIAttachmentChip::setOpacity(double opacity)
{
    // Clamping before the comparison means a request for 1.5 on a fully opaque chip causes no
    // repaint.
    opacity = std::clamp(opacity, 0.0, 1.0);
    if (opacity == opacity_)
        return;
    opacity_ = opacity;
    update();
}

QString AIAttachmentChip::symbolName(AIAttachment::Kind kind)
{
    return kind == AIAttachment::Kind::photo ? QStringLiteral("text.viewfinder") : QStringLiteral("doc.text");
}

QSize AIAttachmentChip::sizeHint() const
{
    const double text = std::max(textWidth(nameFont(), attachment_.name),
                                 textWidth(detailFont(), attachment_.detailText()));
    // The fixed parts add up to 108, so a text 100 wide asks for 208. From a text width of 192 on,
    // the 300 cap applies and the name or detail may be cut.
    const double width = kLeadingMargin + kTile + kSpacing + text + kSpacing + kMinimumGap + removeHitSide;
    return {std::min(maximumWidth, int(std::ceil(width))), removeHitSide};
}

QSize AIAttachmentChip::minimumSizeHint() const
{
    // The same fixed parts plus 24 for text: 132 in all.
    return {int(kLeadingMargin + kTile + kSpacing * 2 + kMinimumGap + removeHitSide + 24), removeHitSide};
}

// The square ends at the content's width, not the widget's: with a hint of 208 in a widget 280
// wide it spans 164 to 208. A widget narrower than that pulls it in to its own right edge.
QRect AIAttachmentChip::removeRect() const
{
    // The content is aligned leading inside at most 300 points.
    const int right = std::min(width(), std::max(sizeHint().width(), minimumSizeHint().width()));
    return QRect(right - removeHitSide, (height() - removeHitSide) / 2, removeHitSide, removeHitSide);
}

QRectF AIAttachmentChip::nameRect() const
{
    const double left = kLeadingMargin + kTile + kSpacing;
    // With the square at 164 the text runs from 50 to 160, which leaves 10 spare beyond the
    // measured 100. The width is floored at zero for a very narrow chip.
    const double right = removeRect().left() - kMinimumGap;
    return QRectF(left, 0, std::max(0.0, right - left), height());
}

QString AIAttachmentChip::shownName() const
{
    return QFontMetricsF(nameFont()).elidedText(attachment_.name, Qt::ElideMiddle, nameRect().width());
}

void AIAttachmentChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity_);
    const ColorScheme s = scheme();
    const QRect remove = removeRect();
    // QRect::right() is the last column inside the rectangle, hence the 1. The fill stops with the
    // remove square, and any widget width beyond it stays unpainted.
    const QRectF chip(0, 0, remove.right() + 1, height());

    QColor fill = TW::insetFill().resolve(s);
    fill.setAlphaF(fill.alphaF() * 0.6);
    painter.fillPath(roundedRectPath(chip, 14), fill);

    const QRectF tile(kLeadingMargin, (height() - kTile) / 2.0, kTile, kTile);
    QColor tileFill = TW::accent().resolve(s);
    tileFill.setAlphaF(0.12);
    painter.fillPath(roundedRectPath(tile, 10), tileFill);
    const double side = SymbolImage::boxSide(15);
    SymbolImage::paint(painter, QRectF(tile.center().x() - side / 2, tile.center().y() - side / 2, side, side),
                       symbolName(attachment_.kind), TW::accent().resolve(s));

    const QRectF text = nameRect();
    const QFont name = nameFont();
    const QFont detail = detailFont();
    const QFontMetricsF nameMetrics(name);
    const QFontMetricsF detailMetrics(detail);
    const double block = nameMetrics.height() + 1 + detailMetrics.height();
    // Both lines and the 1 between them are centred as one block; adding each font's ascent then
    // gives the baselines.
    const double top = (height() - block) / 2;
    drawTextAt(painter, text.left(), top + nameMetrics.ascent(), shownName(), name, TW::ink().resolve(s));
    drawTextAt(painter, text.left(), top + nameMetrics.height() + 1 + detailMetrics.ascent(),
               detailMetrics.elidedText(attachment_.detailText(), Qt::ElideRight, text.width()), detail,
               TW::inkTertiary().resolve(s));

    const QRectF circle(remove.center().x() + 0.5 - kRemoveCircle / 2, remove.center().y() + 0.5 - kRemoveCircle / 2,
                        kRemoveCircle, kRemoveCircle);
    painter.setPen(Qt::NoPen);
    painter.setBrush(TW::insetFill().resolve(s));
    painter.drawEllipse(circle);
    const double cross = SymbolImage::boxSide(10);
    SymbolImage::paint(painter,
                       QRectF(circle.center().x() - cross / 2, circle.center().y() - cross / 2, cross, cross),
                       QStringLiteral("xmark"), TW::inkSecondary().resolve(s));
}

void AIAttachmentChip::mousePressEvent(QMouseEvent* event)
{
    pressedRemove_ = event->button() == Qt::LeftButton && removeRect().contains(event->position().toPoint());
    event->accept();
}

void AIAttachmentChip::mouseReleaseEvent(QMouseEvent* event)
{
    // A click counts only if press and release are both the left button inside the square, so
    // dragging off it cancels.
    const bool hit = pressedRemove_ && event->button() == Qt::LeftButton
        && removeRect().contains(event->position().toPoint());
    pressedRemove_ = false;
    event->accept();
    // The callback runs last, after the pressed state is reset, and may be empty.
    if (hit && remove_)
        remove_();
}

} // namespace tw
