#pragma once

// Painting helpers shared by the design system's views: rounded shapes (plain
// rounded rectangles stand in for continuous corners), inside borders, soft
// shadows and glows, and text that shrinks to fit.

#include <QBrush>
#include <QCache>
#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPixmap>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>

class QPainter;
class QWidget;

namespace tw {

// The pixel ratio of what `painter` paints on (a rendered picture may have
// another than the window `widget` sits in), so that kept pictures are
// copied at their own scale, never scaled.
qreal targetPixelRatio(const QPainter& painter, const QWidget* widget);

// A picture of `size` points at `ratio`, transparent where `paint` (with
// antialiasing on) leaves it, kept in the pixmap cache under `key`: the
// same look drawn in many places is painted once and copied.
QPixmap keptPicture(const QString& key, QSizeF size, qreal ratio, const std::function<void(QPainter&)>& paint);

// A cache of pictures costed in KiB of pixels, emptied when the application
// goes (its pixmaps must not outlive it). Made once by each owner and kept.
QCache<QString, QPixmap>* applicationPictureCache(qsizetype kib);

QPainterPath roundedRectPath(const QRectF& rect, double radius);
QPainterPath capsulePath(const QRectF& rect);

// Strokes a rounded rectangle so that the whole line lies inside it.
void strokeInside(QPainter& painter, const QRectF& rect, double radius, double lineWidth, const QBrush& brush);
void strokeInsideCapsule(QPainter& painter, const QRectF& rect, double lineWidth, const QBrush& brush);

// A soft shadow of a rounded rectangle (blur radius in points), drawn beneath
// whatever is painted next. Drawn from a cached nine-patch per radius, blur,
// colour and scale, so a tall card costs no more than a short one.
void paintRoundedShadow(QPainter& painter, const QRectF& rect, double radius, const QColor& color, double blur,
                        QPointF offset);
// While one lives (on the stack of a paint), a long shadow drawn a second
// time at the same size, scale 1 and position within a pixel is composed
// whole once and copied from then on: for hosts whose pages are built anew
// for each server with the same layout (the Linux overview's column).
// Elsewhere shadows are drawn from their pieces and keep no picture.
class ComposedShadowScope {
public:
    ComposedShadowScope();
    ~ComposedShadowScope();
    ComposedShadowScope(const ComposedShadowScope&) = delete;
    ComposedShadowScope& operator=(const ComposedShadowScope&) = delete;
};

// What the shadows painted so far have cost: the blurred images built (each
// is cached and reused) and the largest of them, in device pixels.
struct ShadowImageStatistics {
    int imagesBuilt = 0;
    QSize largestImage;
};
ShadowImageStatistics shadowImageStatistics();

// A soft glow of any shape (small shapes: dots, ticks, line ends).
void paintGlow(QPainter& painter, const QPainterPath& shape, const QColor& color, double blur,
               QPointF offset = {});
// The same for a stroked path.
void paintStrokeGlow(QPainter& painter, const QPainterPath& path, double lineWidth, Qt::PenCapStyle cap,
                     const QColor& color, double blur);

// The font scaled down (to at least minimumScale of its size) until the text
// fits the width.
QFont fittedFont(const QFont& font, const QString& text, double width, double minimumScale);
// The width of a text in a font.
double textWidth(const QFont& font, const QString& text);
// Text elided at the end to fit a width.
QString elided(const QFont& font, const QString& text, double width);

// The text broken into lines of at most the width, at most maxLines of them
// (the last elided when the text is longer).
QStringList wrappedLines(const QFont& font, const QString& text, double width, int maxLines);

// Draws one line of text with its baseline at y, starting at x.
void drawTextAt(QPainter& painter, double x, double baseline, const QString& text, const QFont& font,
                const QColor& color);

} // namespace tw
