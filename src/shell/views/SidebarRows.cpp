/*
 * Works out where the parts of each sidebar row go and paints them through a caller's QPainter,
 * keeping no state of its own apart from focus ring pictures in QPixmapCache. The paint functions
 * take their rectangles from the matching geometry functions, so hit testing against the same
 * geometry agrees with what is drawn. Destination, action and informational rows all end in
 * paintChildLabel(), and differ in selection, indentation and opacity. A selection plate has to be
 * painted before the row's content, since it would cover anything drawn earlier.
 */
#include "shell/views/SidebarRows.h"

#include "design/DesktopAppearance.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "foundation/AppLanguage.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPixmapCache>

#include <algorithm>
#include <cmath>

namespace tw::SidebarRows {

namespace {

QFont eyebrowFont()
{
    return TWFont::tracked(TWFont::system(10.5, QFont::Medium, FontDesign::monospaced), 1.1);
}

QFont countFont()
{
    return TWFont::system(10.5, QFont::Medium, FontDesign::monospaced);
}

QFont navigationTitleFont(bool selected)
{
    return TWFont::system(13, selected ? QFont::DemiBold : QFont::Normal);
}

QFont childTitleFont(bool selected)
{
    return TWFont::system(12.5, selected ? QFont::DemiBold : QFont::Normal);
}

QFont childSubtitleFont()
{
    return TWFont::system(10.5);
}

// The height of one line of text in a two-line label: tighter than the
// font's own line height (the CJK face's is generous), so that title and
// subtitle fit a sidebar row.
double lineBox(const QFont& font)
{
    // Dividing by 0.75 turns points into pixels at 96 dpi, and 1.25 is the line's share of that: 9
    // points give 12 pixels and a box of 15. The font has to be sized in points, because
    // pointSizeF() returns -1 for one sized in pixels and the box would come out negative.
    return font.pointSizeF() / 0.75 * 1.25;
}

// Draws one line, vertically centred and shortened with an ellipsis to fit. It leaves its font and
// pen set on the painter, so callers can't count on the earlier ones afterwards.
void drawLine(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font, const QColor& color,
              Qt::TextElideMode mode = Qt::ElideRight)
{
    if (rect.width() <= 0)
        return;
    painter.setFont(font);
    painter.setPen(color);
    // The width is rounded down because QFontMetrics elides to whole pixels: a rectangle 80.7 wide
    // gives the text 80. Callers that size a rectangle to its text add 1 to the width, so that
    // this rounding does not cut the text short.
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font).elidedText(text, mode, int(std::floor(rect.width()))));
}

} // namespace

QRectF selectionPlateRect(const QRectF& row)
{
    // A row of 240 by 32 at the origin gives a plate at (6, 1) of 228 by 30. The focus ring uses
    // the same rectangle and so follows the plate's edge.
    return row.adjusted(6, 1, -6, -1);
}

void paintSelectionBackground(QPainter& painter, const QRectF& row, bool isSelected, const QWidget* view)
{
    if (!isSelected)
        return;
    const QRectF plate = selectionPlateRect(row);
    const bool dark = colorSchemeOf(view) == ColorScheme::dark;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The shadow comes first so that the opaque white plate covers its inner part. The dark plate
    // is translucent, and a shadow would show through it; it gets none.
    if (!dark)
        paintRoundedShadow(painter, plate, 8, QColor(0, 0, 0, int(std::round(0.07 * 255))), 3, QPointF(0, 1));
    painter.setPen(Qt::NoPen);
    painter.setBrush(dark ? QColor(255, 255, 255, int(std::round(0.09 * 255))) : QColor(Qt::white));
    painter.drawPath(roundedRectPath(plate, 8));
    // The border goes on last, inside the plate's edge, where the fill can't cover it.
    strokeInside(painter, plate, 8, 1, TW::hairline().resolve(view));
    painter.restore();
}

void paintFocusRing(QPainter& painter, const QRectF& row, const QWidget* view)
{
    const QRectF plate = selectionPlateRect(row);
    const QColor colour = withOpacity(TW::accent().resolve(view), 0.7);
    // Draws the ring on whichever painter it is given. The direct path and the kept picture share
    // it, so both give the same ring.
    const auto stroke = [&](QPainter& on, const QRectF& rect) {
        on.save();
        on.setRenderHint(QPainter::Antialiasing);
        strokeInside(on, rect, 8, 1.5, colour);
        on.restore();
    };
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The kept picture is valid for a painter that is at most translated. Under scaling or
    // rotation its pixels would be resampled, so the ring is stroked directly there, as it is for
    // an empty plate or an unusable ratio.
    if (plate.isEmpty() || painter.worldTransform().type() > QTransform::TxTranslate || ratio <= 0) {
        stroke(painter, plate);
        return;
    }
    // The picture lies on whole device pixels; the ring keeps its place
    // within the pixel it starts in, so the copy covers the pixels the
    // stroke would, by the same amounts.
    const QPointF device = painter.worldTransform().map(plate.topLeft()) * ratio;
    // At a ratio of 1.5 a plate at (6, 41) starts at device point (9, 61.5). That splits into the
    // whole pixel (9, 61) and an offset of (0, 0.5), which is drawn into the picture.
    const QPointF whole(std::floor(device.x()), std::floor(device.y()));
    const QPointF offset = device - whole;
    // The offset counts towards the size, or the last row or column would be cut off: 30 points at
    // 1.5 are 45 pixels, and with an offset of 0.5 the picture needs 46.
    const QSize pixels(int(std::ceil(plate.width() * ratio + offset.x())),
                       int(std::ceil(plate.height() * ratio + offset.y())));
    // Whatever changes from call to call and alters the picture belongs in this key: size, ratio,
    // offset and colour. With the colour in it, a change of accent or appearance finds no old
    // picture and makes a new one.
    const QString key = QStringLiteral("tw.sidebar.focus-ring/%1x%2/%3/%4,%5/%6")
                            .arg(pixels.width())
                            .arg(pixels.height())
                            .arg(ratio, 0, 'f', 3)
                            .arg(offset.x(), 0, 'f', 3)
                            .arg(offset.y(), 0, 'f', 3)
                            .arg(colour.rgba(), 8, 16);
    QPixmap ring;
    if (!QPixmapCache::find(key, &ring)) {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so it must be cleared before anything is drawn on
        // it.
        image.fill(Qt::transparent);
        {
            // The inner block ends the painter before the image is moved into a pixmap; an image
            // must not be converted while a painter is still active on it.
            QPainter on(&image);
            // The offset is in device pixels, so it is applied before the scaling. In the reverse
            // order it would be multiplied by the ratio.
            on.translate(offset);
            on.scale(ratio, ratio);
            stroke(on, QRectF(QPointF(0, 0), plate.size()));
        }
        ring = QPixmap::fromImage(std::move(image));
        // With the ratio set, Qt draws the pixmap at its pixel size divided by the ratio, one
        // picture pixel to one device pixel.
        ring.setDevicePixelRatio(ratio);
        QPixmapCache::insert(key, ring);
    }
    // Stepping back by the offset, turned into points, puts the picture on the whole pixel: 41 -
    // 0.5 / 1.5 is 40.667, which is device row 61. The local pixmap is drawn, so the ring appears
    // even if the cache did not keep it.
    painter.drawPixmap(plate.topLeft() - offset / ratio, ring);
}

QString eyebrowText(const QString& text)
{
    return text.toUpper();
}

double paintEyebrow(QPainter& painter, const QRectF& rect, const QString& text, const QWidget* view)
{
    const QFont font = eyebrowFont();
    const QString shown = eyebrowText(text);
    drawLine(painter, rect, shown, font, TW::inkTertiary().resolve(view));
    // Text that had to be shortened reports the rectangle's width, not its own full length.
    return std::min(rect.width(), textWidth(font, shown));
}

SectionHeaderGeometry sectionHeaderGeometry(const QRectF& row, const QString& title, int count, bool hasAdd)
{
    SectionHeaderGeometry g;
    // The header's content lines up with the rows' icons.
    const double left = row.left() + 12;
    // Works inwards from the trailing edge. In a row from 0 to 240 the content ends at 230; with
    // an add button that takes 212 to 230, and the label and count have to end by 206.
    double right = row.right() - 8 - 2;
    if (hasAdd) {
        g.addButton = QRectF(right - 18, row.center().y() - 9, 18, 18);
        right = g.addButton.left() - 6;
    }
    // The 24 kept back is the 6-point gap plus 18 points for the count, so a long title can't push
    // the count out. With the content ending at 206, the label is at most 170 wide and ends at
    // 182, leaving 188 to 206 for the count.
    const double labelWidth = std::min(textWidth(eyebrowFont(), eyebrowText(title)) + 1,
                                       std::max(0.0, right - left - 24));
    g.label = QRectF(left, row.top(), labelWidth, row.height());
    const double countWidth = textWidth(countFont(), QString::number(count)) + 1;
    // A count too wide for the space left is narrowed and then elided by drawLine(). In a very
    // narrow row the width becomes 0 and the count is not drawn.
    g.count = QRectF(g.label.right() + 6, row.top(), std::max(0.0, std::min(countWidth, right - g.label.right() - 6)),
                     row.height());
    return g;
}

void paintSectionHeader(QPainter& painter, const QRectF& row, const QString& title, int count, bool hasAdd,
                        bool addHovered, const QWidget* view)
{
    const SectionHeaderGeometry g = sectionHeaderGeometry(row, title, count, hasAdd);
    paintEyebrow(painter, g.label, title, view);
    drawLine(painter, g.count, QString::number(count), countFont(), TW::inkTertiary().resolve(view));
    // The empty rectangle is what says there is no button, so painting and hit testing need no
    // separate flag.
    if (!g.addButton.isEmpty()) {
        const QColor ink = addHovered ? TW::ink().resolve(view) : TW::systemSecondary().resolve(view);
        SymbolImage::paint(painter, QRectF(g.addButton.center() - QPointF(5.25, 5.25), QSizeF(10.5, 10.5)),
                           QStringLiteral("plus"), ink);
    }
}

QString addServerText()
{
    return localized("添加服务器");
}

NavigationRowGeometry navigationRowGeometry(const QRectF& row)
{
    NavigationRowGeometry g;
    // In a row 240 wide the icon takes 12 to 30 and the title 40 to 228. A row too narrow for both
    // gives the title a width of 0, and drawLine() then skips it.
    const QRectF content = row.adjusted(12, 4, -12, -4);
    g.icon = QRectF(content.left(), content.top(), 18, content.height());
    g.title = QRectF(g.icon.right() + 10, content.top(), std::max(0.0, content.right() - g.icon.right() - 10),
                     content.height());
    return g;
}

void paintNavigationRow(QPainter& painter, const QRectF& row, const SidebarPresentation::Row& presentation,
                        bool isSelected, const QWidget* view)
{
    // Selection shows in four ways: the plate, the accent on the icon, a heavier title and the
    // title's full ink instead of 85 %.
    paintSelectionBackground(painter, row, isSelected, view);
    const NavigationRowGeometry g = navigationRowGeometry(row);
    const QColor iconColor = (isSelected ? TW::accent() : TW::inkSecondary()).resolve(view);
    SymbolImage::paint(painter, QRectF(g.icon.center() - QPointF(6.5, 6.5), QSizeF(13, 13)),
                       presentation.systemImage, iconColor);
    const QColor ink = TW::ink().resolve(view);
    drawLine(painter, g.title, presentation.title, navigationTitleFont(isSelected),
             isSelected ? ink : withOpacity(ink, 0.85));
}

bool showsSubtitle(const SidebarPresentation::Row& presentation)
{
    // A row without a subtitle, or whose subtitle repeats the title, gets a single line. The
    // geometry relies on this answer, and through it the painting does too.
    return presentation.subtitle && *presentation.subtitle != presentation.title;
}

ChildLabelGeometry childLabelGeometry(const QRectF& row, const SidebarPresentation::Row& presentation,
                                      double indentation)
{
    ChildLabelGeometry g;
    // The row's content starts where a plate's inset ends.
    const double left = row.left() + 6;
    // With an indentation of 22 in a row from 0, the guide is at 19, the icon takes 32 to 48 and
    // the text starts at 56. Indentations below 9 keep the guide at 6 instead of moving it further
    // left.
    g.guide = QRectF(left + std::max(indentation - 9, 0.0), row.top(), 1, row.height());
    g.icon = QRectF(g.guide.right() + 4 + 8, row.top(), 16, row.height());
    const double textLeft = g.icon.right() + 8;
    double right = row.right() - 12;
    // The dot takes its room from the text: in a row 240 wide it sits at 222 to 228 and the text
    // ends at 218 instead of 228.
    if (presentation.status) {
        g.statusDot = QRectF(right - 6, row.center().y() - 3, 6, 6);
        right = g.statusDot.left() - 4;
    }
    const double width = std::max(0.0, right - textLeft);
    if (showsSubtitle(presentation)) {
        // The box depends on the point size alone, and the selected font is asked for in the same
        // size. The unselected font therefore serves for both, and selecting a row does not move
        // its text.
        const double titleHeight = lineBox(childTitleFont(false));
        const double subtitleHeight = lineBox(childSubtitleFont());
        // Centres both lines and the 1-point gap between them as one block. Boxes of 15 and 13 in
        // a row 44 high make a block of 29, which starts at 7.5.
        const double top = row.center().y() - (titleHeight + 1 + subtitleHeight) / 2;
        g.title = QRectF(textLeft, top, width, titleHeight);
        g.subtitle = QRectF(textLeft, g.title.bottom() + 1, width, subtitleHeight);
    } else {
        g.title = QRectF(textLeft, row.top(), width, row.height());
    }
    return g;
}

void paintChildLabel(QPainter& painter, const QRectF& row, const SidebarPresentation::Row& presentation,
                     bool isSelected, double indentation, double opacity, const QWidget* view)
{
    const ChildLabelGeometry g = childLabelGeometry(row, presentation, indentation);
    painter.save();
    // Multiplies rather than replaces, so that a painter that is already faded stays faded. The
    // save and restore around the drawing undo it.
    painter.setOpacity(painter.opacity() * opacity);
    painter.fillRect(g.guide, withOpacity(TW::ink().resolve(view), 0.1));
    const QColor iconColor = (isSelected ? TW::accent() : TW::systemSecondary()).resolve(view);
    SymbolImage::paint(painter, QRectF(g.icon.center() - QPointF(6, 6), QSizeF(12, 12)), presentation.systemImage,
                       iconColor);
    const QColor ink = TW::ink().resolve(view);
    drawLine(painter, g.title, presentation.title, childTitleFont(isSelected),
             isSelected ? ink : withOpacity(ink, 0.86));
    // The geometry fills this rectangle only if showsSubtitle() held, which means the optional has
    // a value and can be dereferenced. A zero width also counts as empty.
    if (!g.subtitle.isEmpty())
        drawLine(painter, g.subtitle, *presentation.subtitle, childSubtitleFont(), TW::inkTertiary().resolve(view));
    if (presentation.status) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(statusDotColor(*presentation.status, view));
        painter.drawEllipse(g.statusDot);
    }
    painter.restore();
}

void paintDestinationRow(QPainter& painter, const QRectF& row, const SidebarPresentation::Row& presentation,
                         bool isSelected, double indentation, const QWidget* view)
{
    paintSelectionBackground(painter, row, isSelected, view);
    paintChildLabel(painter, row, presentation, isSelected, indentation, 1, view);
}

void paintActionRow(QPainter& painter, const QRectF& row, const SidebarPresentation::Row& presentation,
                    double indentation, const QWidget* view)
{
    paintChildLabel(painter, row, presentation, false, indentation, 1, view);
}

void paintInformationalRow(QPainter& painter, const QRectF& row, const SidebarPresentation::Row& presentation,
                           const QWidget* view)
{
    paintChildLabel(painter, row, presentation, false, childIndentation, 0.6, view);
}

QString actionRowAccessibleText(const QString& title)
{
    return localized("执行操作“%@”", {title});
}

QColor statusDotColor(SidebarPresentation::Status status, const QWidget* view)
{
    // There is no default label, so a compiler can warn here when an enumerator is added. Unknown,
    // like any value without a case, leaves the switch and takes the warning colour.
    switch (status) {
    case SidebarPresentation::Status::running:
        return TW::positive().resolve(view);
    case SidebarPresentation::Status::stopped:
        return withOpacity(TW::systemSecondary().resolve(view), 0.45);
    case SidebarPresentation::Status::unknown:
        break;
    }
    return TW::warning().resolve(view);
}

QString statusDotLabel(SidebarPresentation::Status status)
{
    // Has the same shape as statusDotColor(): a status without its own case reads as unknown. Keep
    // the two in step so that colour and label agree.
    switch (status) {
    case SidebarPresentation::Status::running:
        return localized("运行中");
    case SidebarPresentation::Status::stopped:
        return localized("已停止");
    case SidebarPresentation::Status::unknown:
        break;
    }
    return localized("状态未知");
}

} // namespace tw::SidebarRows
