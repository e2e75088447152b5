#include "design/views/Painting.h"

#include <QCache>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QHash>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QSet>
#include <QTextLayout>
#include <QTransform>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace tw {

qreal targetPixelRatio(const QPainter& painter, const QWidget* widget)
{
    const QPaintDevice* target = painter.paintEngine() ? painter.paintEngine()->paintDevice() : nullptr;
    return target ? target->devicePixelRatioF() : widget->devicePixelRatioF();
}

QPixmap keptPicture(const QString& key, QSizeF size, qreal ratio, const std::function<void(QPainter&)>& paint)
{
    QPixmap picture;
    if (QPixmapCache::find(key, &picture))
        return picture;
    picture = QPixmap((size * ratio).toSize());
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    {
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        paint(painter);
    }
    QPixmapCache::insert(key, picture);
    return picture;
}

QCache<QString, QPixmap>* applicationPictureCache(qsizetype kib)
{
    auto* pictures = new QCache<QString, QPixmap>(kib);
    if (QCoreApplication* app = QCoreApplication::instance())
        QObject::connect(app, &QObject::destroyed, [pictures] { pictures->clear(); });
    return pictures;
}

QPainterPath roundedRectPath(const QRectF& rect, double radius)
{
    QPainterPath path;
    const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
    return path;
}

QPainterPath capsulePath(const QRectF& rect)
{
    return roundedRectPath(rect, std::min(rect.width(), rect.height()) / 2);
}

void strokeInside(QPainter& painter, const QRectF& rect, double radius, double lineWidth, const QBrush& brush)
{
    if (lineWidth <= 0 || rect.isEmpty())
        return;
    const double half = lineWidth / 2;
    const QRectF inner = rect.adjusted(half, half, -half, -half);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(brush, lineWidth));
    painter.drawPath(roundedRectPath(inner, std::max(0.0, radius - half)));
    painter.restore();
}

void strokeInsideCapsule(QPainter& painter, const QRectF& rect, double lineWidth, const QBrush& brush)
{
    strokeInside(painter, rect, std::min(rect.width(), rect.height()) / 2, lineWidth, brush);
}

namespace {

// Three box blurs of the alpha channel approximate a Gaussian of the radius.
void blurAlpha(QImage& image, int radius)
{
    if (radius < 1)
        return;
    const int w = image.width();
    const int h = image.height();
    // Bytes, not ints: every value is an alpha (a mean of alphas), and a
    // blur's buffers are fresh memory, paid for a page at a time.
    std::vector<uchar> alpha(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            alpha[static_cast<size_t>(y) * w + x] = qAlpha(line[x]);
    }
    std::vector<uchar> buffer(alpha.size());
    const int box = std::max(1, radius / 2);
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            int sum = 0;
            const size_t row = static_cast<size_t>(y) * w;
            for (int x = -box; x <= box; ++x)
                sum += alpha[row + std::clamp(x, 0, w - 1)];
            for (int x = 0; x < w; ++x) {
                buffer[row + x] = static_cast<uchar>(sum / (2 * box + 1));
                sum += alpha[row + std::clamp(x + box + 1, 0, w - 1)] - alpha[row + std::clamp(x - box, 0, w - 1)];
            }
        }
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int y = -box; y <= box; ++y)
                sum += buffer[static_cast<size_t>(std::clamp(y, 0, h - 1)) * w + x];
            for (int y = 0; y < h; ++y) {
                alpha[static_cast<size_t>(y) * w + x] = static_cast<uchar>(sum / (2 * box + 1));
                sum += buffer[static_cast<size_t>(std::clamp(y + box + 1, 0, h - 1)) * w + x]
                    - buffer[static_cast<size_t>(std::clamp(y - box, 0, h - 1)) * w + x];
            }
        }
    }
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgba(255, 255, 255, alpha[static_cast<size_t>(y) * w + x]);
    }
}

// The blurred silhouette of a shape in white, with a margin for the blur.
QImage blurredSilhouette(const QPainterPath& shape, double blur, double dpr, QPointF* origin,
                         double strokeWidth = 0, Qt::PenCapStyle cap = Qt::RoundCap)
{
    const double margin = std::ceil(blur * 1.5) + strokeWidth + 2;
    const QRectF bounds = shape.boundingRect().adjusted(-margin, -margin, margin, margin);
    QImage image(std::max(1, static_cast<int>(std::ceil(bounds.width() * dpr))),
                 std::max(1, static_cast<int>(std::ceil(bounds.height() * dpr))), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.translate(-bounds.topLeft());
        if (strokeWidth > 0) {
            p.setPen(QPen(Qt::white, strokeWidth, Qt::SolidLine, cap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
        } else {
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
        }
        p.drawPath(shape);
    }
    blurAlpha(image, static_cast<int>(std::lround(blur * dpr)));
    *origin = bounds.topLeft();
    return image;
}

void drawTinted(QPainter& painter, QImage silhouette, QPointF origin, const QColor& color, double dpr)
{
    {
        QPainter p(&silhouette);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(silhouette.rect(), color);
    }
    silhouette.setDevicePixelRatio(dpr);
    painter.drawImage(origin, silhouette);
}

double deviceRatio(QPainter& painter)
{
    return painter.device() ? std::max(1.0, painter.device()->devicePixelRatioF()) : 1.0;
}

} // namespace

namespace {

ShadowImageStatistics shadowStatistics;

// The length of a side of the shape the shadow image is blurred from: the
// full length when it is short, else just long enough that the middle of the
// blurred image (beyond the corners and the reach of the blur) has a run of
// identical rows or columns. The difference to the full length is a whole
// number of device pixels, so the far edge falls on the same sub-pixel
// position as in a full-size image.
double patchLength(double length, double reach, double dpr, qint64* removedPixels)
{
    const double shortest = 2 * reach + 4;
    *removedPixels = 0;
    if (length <= shortest)
        return length;
    *removedPixels = static_cast<qint64>(std::floor((length - shortest) * dpr));
    return length - double(*removedPixels) / dpr;
}

} // namespace

namespace {

// Long shadows composed whole, costed in KiB of pixels: about 16 MiB, the
// cards of a few pages.
QCache<QString, QPixmap>& composedShadows()
{
    static QCache<QString, QPixmap>* const pictures = applicationPictureCache(16 * 1024);
    return *pictures;
}

int composedShadowScopes = 0;

} // namespace

ComposedShadowScope::ComposedShadowScope() { ++composedShadowScopes; }

ComposedShadowScope::~ComposedShadowScope() { --composedShadowScopes; }

void paintRoundedShadow(QPainter& painter, const QRectF& rect, double radius, const QColor& color, double blur,
                        QPointF offset)
{
    if (color.alpha() == 0 || rect.isEmpty())
        return;
    const double dpr = deviceRatio(painter);
    const double margin = std::ceil(blur * 1.5) + 2;
    // The shadow is a nine-patch: an image of a short card's shadow, blurred
    // once per radius, blur, colour and scale, whose corners are drawn as
    // they are and whose middle row and column are stretched. The blur of a
    // straight edge is the same all along it, so this draws what blurring
    // the whole card would, at a cost that does not grow with its size.
    const double cornerRadius = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    const double reach = std::ceil(cornerRadius + blur * 1.5) + 2;
    qint64 removedX = 0;
    qint64 removedY = 0;
    const double patchWidth = patchLength(rect.width(), reach, dpr, &removedX);
    const double patchHeight = patchLength(rect.height(), reach, dpr, &removedY);
    const QString key = QStringLiteral("tw.shadow/%1x%2/%3/%4/%5/%6")
                            .arg(patchWidth, 0, 'f', 3)
                            .arg(patchHeight, 0, 'f', 3)
                            .arg(cornerRadius, 0, 'f', 2)
                            .arg(blur, 0, 'f', 2)
                            .arg(color.rgba(), 8, 16)
                            .arg(dpr, 0, 'f', 2);
    // The middle of the nine-patch is one colour (rows and columns repeat
    // there): it is filled with that colour rather than stretched.
    static QHash<QString, QRgb> middles;
    QPixmap cached;
    if (!QPixmapCache::find(key, &cached)) {
        QPointF origin;
        QImage silhouette = blurredSilhouette(
            roundedRectPath(QRectF(0, 0, patchWidth, patchHeight), cornerRadius), blur, dpr, &origin);
        {
            QPainter p(&silhouette);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(silhouette.rect(), color);
        }
        if (middles.size() > 512)
            middles.clear();
        middles.insert(key, silhouette.pixel(silhouette.width() / 2, silhouette.height() / 2));
        ++shadowStatistics.imagesBuilt;
        shadowStatistics.largestImage = shadowStatistics.largestImage.expandedTo(silhouette.size());
        // Converted in place, not copied.
        cached = QPixmap::fromImage(std::move(silhouette));
        QPixmapCache::insert(key, cached);
    }

    // Cuts in device pixels: the corners keep `edge` pixels on each side, the
    // stretched middle is what lies between.
    const int edge = static_cast<int>(std::floor((margin + reach) * dpr));
    const auto cuts = [&](int size, qint64 removed, int* sourceCuts, double* targetCuts) {
        if (removed == 0) {
            sourceCuts[0] = sourceCuts[1] = 0;
            sourceCuts[2] = sourceCuts[3] = size;
        } else {
            sourceCuts[0] = 0;
            sourceCuts[1] = edge;
            sourceCuts[2] = size - edge;
            sourceCuts[3] = size;
        }
        targetCuts[0] = 0;
        targetCuts[1] = sourceCuts[1] / dpr;
        targetCuts[2] = (double(sourceCuts[2]) + double(removed)) / dpr;
        targetCuts[3] = (double(size) + double(removed)) / dpr;
    };
    int sx[4];
    int sy[4];
    double tx[4];
    double ty[4];
    cuts(cached.width(), removedX, sx, tx);
    cuts(cached.height(), removedY, sy, ty);
    const auto drawPieces = [&](QPainter& into, QPointF origin) {
        for (int row = 0; row < 3; ++row) {
            if (sy[row + 1] <= sy[row])
                continue;
            for (int column = 0; column < 3; ++column) {
                if (sx[column + 1] <= sx[column])
                    continue;
                const QRectF target(origin.x() + tx[column], origin.y() + ty[row], tx[column + 1] - tx[column],
                                    ty[row + 1] - ty[row]);
                const QRectF source(sx[column], sy[row], sx[column + 1] - sx[column], sy[row + 1] - sy[row]);
                const auto middle = middles.constFind(key);
                if (row == 1 && column == 1 && removedX > 0 && removedY > 0 && middle != middles.constEnd()) {
                    if (qAlpha(*middle) > 0) {
                        // Covering the same pixels as the stretched image would.
                        const bool smooth = into.testRenderHint(QPainter::Antialiasing);
                        into.setRenderHint(QPainter::Antialiasing, false);
                        into.fillRect(target, QColor::fromRgba(*middle));
                        into.setRenderHint(QPainter::Antialiasing, smooth);
                    }
                    continue;
                }
                // A stretched piece is drawn as a row of copies of a short strip
                // (its rows or columns are all alike): a scaled blit goes through
                // the raster engine's slow path, and one small strip serves
                // every card of the shadow, whatever its length. A short strip:
                // its pixels are fresh memory when made, paid for a page at a
                // time, while a few more copies cost next to nothing.
                const int targetWidth = static_cast<int>(std::lround(target.width() * dpr));
                const int targetHeight = static_cast<int>(std::lround(target.height() * dpr));
                const int sourceWidth = static_cast<int>(source.width());
                const int sourceHeight = static_cast<int>(source.height());
                const bool alongX = targetWidth != sourceWidth;
                const bool alongY = targetHeight != sourceHeight;
                if (!alongX && !alongY) {
                    into.drawPixmap(target, cached, source);
                    continue;
                }
                constexpr int kStripLength = 64;
                const int stripWidth = alongX ? kStripLength : sourceWidth;
                const int stripHeight = alongY ? kStripLength : sourceHeight;
                const QString stripKey = key + QStringLiteral("/%1.%2").arg(row).arg(column);
                QPixmap strip;
                if (!QPixmapCache::find(stripKey, &strip)) {
                    strip = QPixmap(stripWidth, stripHeight);
                    strip.fill(Qt::transparent);
                    {
                        QPainter p(&strip);
                        p.setCompositionMode(QPainter::CompositionMode_Source);
                        p.drawPixmap(QRect(0, 0, stripWidth, stripHeight), cached, source.toRect());
                    }
                    QPixmapCache::insert(stripKey, strip);
                }
                strip.setDevicePixelRatio(dpr);
                const int length = alongX ? targetWidth : targetHeight;
                for (int done = 0; done < length; done += kStripLength) {
                    const int part = std::min(kStripLength, length - done);
                    const QPointF at = target.topLeft() + (alongX ? QPointF(done / dpr, 0) : QPointF(0, done / dpr));
                    into.drawPixmap(at, strip,
                                       alongX ? QRectF(0, 0, part, targetHeight) : QRectF(0, 0, targetWidth, part));
                }
            }
        }
    };

    // Within a ComposedShadowScope, a long shadow drawn again at the same
    // size (the same card on another server's page) is one picture,
    // composed from the pieces once per size and position within a pixel,
    // and copied: drawing its edges strip by strip costs a few dozen blits
    // each time.
    const QPointF origin = rect.topLeft() + offset - QPointF(margin, margin);
    const QTransform& world = painter.worldTransform();
    if (composedShadowScopes == 0 || dpr != 1 || (removedX == 0 && removedY == 0)
        || world.type() > QTransform::TxTranslate) {
        drawPieces(painter, origin);
        return;
    }
    const QPointF at = world.map(origin);
    const QPointF whole(std::floor(at.x()), std::floor(at.y()));
    const QPointF fraction = at - whole;
    const QString composedKey = key + QStringLiteral("/%1x%2/%3,%4")
                                          .arg(rect.width(), 0, 'f', 3)
                                          .arg(rect.height(), 0, 'f', 3)
                                          .arg(fraction.x(), 0, 'f', 3)
                                          .arg(fraction.y(), 0, 'f', 3);
    QCache<QString, QPixmap>& composed = composedShadows();
    QPixmap* picture = composed.object(composedKey);
    // Composed the second time it is drawn: a shadow drawn once (the first
    // window's cards at start-up) costs no more than its pieces.
    static QSet<QString> drawnOnce;
    if (!picture && !drawnOnce.contains(composedKey)) {
        if (drawnOnce.size() > 512)
            drawnOnce.clear();
        drawnOnce.insert(composedKey);
        drawPieces(painter, origin);
        return;
    }
    if (!picture) {
        drawnOnce.remove(composedKey);
        const QSize size(static_cast<int>(std::ceil(fraction.x() + tx[3])),
                         static_cast<int>(std::ceil(fraction.y() + ty[3])));
        if (size.isEmpty() || qint64(size.width()) * size.height() > 4096 * 4096) {
            drawPieces(painter, origin);
            return;
        }
        picture = new QPixmap(size);
        picture->fill(Qt::transparent);
        {
            QPainter p(picture);
            drawPieces(p, fraction);
        }
        composed.insert(composedKey, picture, std::max(1, size.width() * size.height() / 256));
        picture = composed.object(composedKey);
        if (!picture) {
            drawPieces(painter, origin);
            return;
        }
    }
    // At whole device pixels: a plain copy. The middle of a long shadow is
    // one colour (the pieces fill it so): the pixels wholly inside it are
    // filled with that colour rather than blended from the picture, which
    // for a large card is most of its pixels at a fraction of the cost.
    const QPointF topLeft = whole - QPointF(world.dx(), world.dy());
    const auto middle = middles.constFind(key);
    const QRect inner(QPoint(static_cast<int>(std::ceil(fraction.x() + tx[1])),
                             static_cast<int>(std::ceil(fraction.y() + ty[1]))),
                      QPoint(static_cast<int>(std::floor(fraction.x() + tx[2])) - 1,
                             static_cast<int>(std::floor(fraction.y() + ty[2])) - 1));
    if (middle == middles.constEnd() || inner.width() < 64 || inner.height() < 64
        || !picture->rect().contains(inner)) {
        painter.drawPixmap(topLeft, *picture);
        return;
    }
    const QRect all = picture->rect();
    const QRect bands[] = {
        QRect(QPoint(0, 0), QPoint(all.right(), inner.top() - 1)),
        QRect(QPoint(0, inner.bottom() + 1), all.bottomRight()),
        QRect(QPoint(0, inner.top()), QPoint(inner.left() - 1, inner.bottom())),
        QRect(QPoint(inner.right() + 1, inner.top()), QPoint(all.right(), inner.bottom())),
    };
    for (const QRect& band : bands) {
        if (!band.isEmpty())
            painter.drawPixmap(topLeft + QPointF(band.topLeft()), *picture, QRectF(band));
    }
    if (qAlpha(*middle) > 0) {
        const bool smooth = painter.testRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.fillRect(QRectF(inner).translated(topLeft), QColor::fromRgba(*middle));
        painter.setRenderHint(QPainter::Antialiasing, smooth);
    }
}

ShadowImageStatistics shadowImageStatistics()
{
    return shadowStatistics;
}

namespace {

// Glows of small shapes (live dots, gauge tips, badges) are drawn on every
// frame of an animation and for every row of a list: their tinted images
// are kept, keyed by the shape relative to its bounds (the image does not
// depend on where it is drawn), the blur, the colour and the scale.
constexpr double kCachedGlowPixels = 96.0 * 96.0;
constexpr int kCachedGlowElements = 64;

std::optional<QString> glowKey(const QPainterPath& shape, const QRectF& bounds, const QColor& color, double blur,
                               double dpr)
{
    if (shape.elementCount() > kCachedGlowElements)
        return std::nullopt;
    const double margin = std::ceil(blur * 1.5) + 2;
    if ((bounds.width() + 2 * margin) * (bounds.height() + 2 * margin) * dpr * dpr > kCachedGlowPixels)
        return std::nullopt;
    QString key = QStringLiteral("tw.glow/%1/%2/%3/%4:")
                      .arg(blur, 0, 'f', 3)
                      .arg(color.rgba(), 8, 16)
                      .arg(dpr, 0, 'f', 2)
                      .arg(int(shape.fillRule()));
    key.reserve(key.size() + shape.elementCount() * 16);
    for (int i = 0; i < shape.elementCount(); ++i) {
        const QPainterPath::Element element = shape.elementAt(i);
        // Positions to 1/256 of a point: finer than anything a pixel shows.
        key += QString::number(int(element.type));
        key += u',';
        key += QString::number(std::lround((element.x - bounds.left()) * 256));
        key += u',';
        key += QString::number(std::lround((element.y - bounds.top()) * 256));
        key += u';';
    }
    return key;
}

} // namespace

void paintGlow(QPainter& painter, const QPainterPath& shape, const QColor& color, double blur, QPointF offset)
{
    if (color.alpha() == 0 || shape.isEmpty())
        return;
    const double dpr = deviceRatio(painter);
    const QRectF bounds = shape.boundingRect();
    const std::optional<QString> key = glowKey(shape, bounds, color, blur, dpr);
    if (!key) {
        QPointF origin;
        QImage silhouette = blurredSilhouette(shape, blur, dpr, &origin);
        drawTinted(painter, std::move(silhouette), origin + offset, color, dpr);
        return;
    }
    const double margin = std::ceil(blur * 1.5) + 2;
    QPixmap cached;
    if (!QPixmapCache::find(*key, &cached)) {
        QPointF origin;
        QImage silhouette = blurredSilhouette(shape, blur, dpr, &origin);
        {
            QPainter p(&silhouette);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(silhouette.rect(), color);
        }
        cached = QPixmap::fromImage(silhouette);
        cached.setDevicePixelRatio(dpr);
        QPixmapCache::insert(*key, cached);
    }
    painter.drawPixmap(bounds.topLeft() - QPointF(margin, margin) + offset, cached);
}

void paintStrokeGlow(QPainter& painter, const QPainterPath& path, double lineWidth, Qt::PenCapStyle cap,
                     const QColor& color, double blur)
{
    if (color.alpha() == 0 || path.isEmpty())
        return;
    const double dpr = deviceRatio(painter);
    QPointF origin;
    QImage silhouette = blurredSilhouette(path, blur, dpr, &origin, lineWidth, cap);
    drawTinted(painter, std::move(silhouette), origin, color, dpr);
}

QFont fittedFont(const QFont& font, const QString& text, double width, double minimumScale)
{
    const double natural = textWidth(font, text);
    if (natural <= width || natural <= 0)
        return font;
    const double scale = std::max(minimumScale, width / natural);
    QFont out = font;
    out.setPointSizeF(font.pointSizeF() * scale);
    if (font.letterSpacingType() == QFont::AbsoluteSpacing)
        out.setLetterSpacing(QFont::AbsoluteSpacing, font.letterSpacing() * scale);
    return out;
}

double textWidth(const QFont& font, const QString& text)
{
    return QFontMetricsF(font).horizontalAdvance(text);
}

QString elided(const QFont& font, const QString& text, double width)
{
    // Text that fits stays whole (the eliding measure and the advance can
    // differ by a fraction with letter spacing).
    if (textWidth(font, text) <= width + 0.5)
        return text;
    return QFontMetricsF(font).elidedText(text, Qt::ElideRight, width);
}

QStringList wrappedLines(const QFont& font, const QString& text, double width, int maxLines)
{
    QStringList lines;
    if (text.isEmpty() || maxLines <= 0)
        return lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(std::max(1.0, width));
        if (lines.size() == maxLines - 1) {
            // The last allowed line takes the rest, elided.
            lines << elided(font, text.mid(line.textStart()).simplified(), width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

void drawTextAt(QPainter& painter, double x, double baseline, const QString& text, const QFont& font,
                const QColor& color)
{
    painter.save();
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QPointF(x, baseline), text);
    painter.restore();
}

} // namespace tw
