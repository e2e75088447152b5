// Card shadows drawn from a cached nine-patch: the same picture as blurring
// the whole card, and no image as large as the card.

#include "design/views/Painting.h"

#include <QImage>
#include <QPainter>
#include <QPixmapCache>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace tw {
namespace {

struct ShadowCase {
    const char* name;
    QSizeF card;
    double radius;
    double blur;
    QPointF offset;
    double dpr;
};

QImage canvasFor(const ShadowCase& c)
{
    const double margin = 40;
    QImage image(int((c.card.width() + 2 * margin) * c.dpr), int((c.card.height() + 2 * margin) * c.dpr),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(c.dpr);
    image.fill(Qt::transparent);
    return image;
}

int largestChannelDifference(const QImage& a, const QImage& b, QPoint* where)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* left = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* right = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d = std::max({std::abs(qAlpha(left[x]) - qAlpha(right[x])),
                                    std::abs(qRed(left[x]) - qRed(right[x])),
                                    std::abs(qGreen(left[x]) - qGreen(right[x])),
                                    std::abs(qBlue(left[x]) - qBlue(right[x]))});
            if (d > worst) {
                worst = d;
                *where = QPoint(x, y);
            }
        }
    }
    return worst;
}

TEST(CardShadow, NinePatchMatchesTheFullBlur)
{
    const ShadowCase cases[] = {
        {"tall card", QSizeF(320, 5000), 18, 24, QPointF(0, 8), 1},
        {"wide card", QSizeF(1400, 180), 14, 12, QPointF(0, 4), 1},
        {"small card", QSizeF(60, 40), 10, 8, QPointF(0, 2), 1},
        {"tall card at 2x", QSizeF(280, 1600), 18, 16, QPointF(0, 6), 2},
        {"odd sizes", QSizeF(333.5, 777.25), 12.5, 10, QPointF(1, 3), 1},
        {"contact shadow", QSizeF(300, 900), 16, 1.5, QPointF(0, 1), 1},
    };
    const QColor color = QColor::fromRgbF(0.08f, 0.17f, 0.27f, 0.22f);
    for (const ShadowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QRectF card(QPointF(40, 40), c.card);
        QImage ours = canvasFor(c);
        {
            QPainter painter(&ours);
            paintRoundedShadow(painter, card, c.radius, color, c.blur, c.offset);
        }
        // The whole card blurred at once, as a glow of its shape is drawn.
        QImage full = canvasFor(c);
        {
            QPainter painter(&full);
            paintGlow(painter, roundedRectPath(card, c.radius), color, c.blur, c.offset);
        }
        QPoint where;
        EXPECT_LE(largestChannelDifference(ours, full, &where), 2) << "at " << where.x() << "," << where.y();
        // Not vacuous: the shadow is visible beside the middle of the card.
        const QPoint side(int((card.right() + c.offset.x() + c.blur / 2) * c.dpr),
                          int((card.center().y() + c.offset.y()) * c.dpr));
        EXPECT_GT(qAlpha(full.pixel(side)), 0);
    }
}

TEST(CardShadow, TallCardsReuseOneSmallImage)
{
    QPixmapCache::clear();
    const QColor color = QColor::fromRgbF(0.1f, 0.1f, 0.2f, 0.3f);
    QImage canvas(520, 6200, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    const int before = shadowImageStatistics().imagesBuilt;
    {
        QPainter painter(&canvas);
        paintRoundedShadow(painter, QRectF(40, 40, 420, 5000), 18, color, 24, QPointF(0, 8));
    }
    const ShadowImageStatistics first = shadowImageStatistics();
    EXPECT_EQ(first.imagesBuilt, before + 1);
    EXPECT_LT(first.largestImage.height(), 300);
    EXPECT_LT(first.largestImage.width(), 300);

    // Other heights and widths of the same shadow draw from the same image;
    // painting again builds nothing.
    for (const QSizeF size : {QSizeF(420, 6000), QSizeF(300, 2500), QSizeF(420, 5000)}) {
        QPainter painter(&canvas);
        paintRoundedShadow(painter, QRectF(QPointF(40, 40), size), 18, color, 24, QPointF(0, 8));
    }
    EXPECT_EQ(shadowImageStatistics().imagesBuilt, before + 1);
}

TEST(CardShadow, AShadowDrawnAgainIsTheSamePicture)
{
    // Drawn the first time from its pieces, then composed whole and copied:
    // every draw gives the same pixels, over an opaque page and through a
    // painter moved by part of a pixel or fading (a card's appearance), and
    // a new size draws its own.
    const struct {
        const char* name;
        QSizeF card;
        QSizeF then;
        QPointF shift;
        QPointF offset;
        double opacity;
    } cases[] = {
        {"wide card", QSizeF(1200, 220), QSizeF(900, 220), QPointF(0, 0), QPointF(0, 8), 1},
        {"tall card, moved by half a pixel", QSizeF(400, 1500), QSizeF(400, 1100), QPointF(0.5, 0.25), QPointF(0, 4), 1},
        {"odd sizes", QSizeF(333.5, 777.25), QSizeF(777.25, 333.5), QPointF(0.75, 0), QPointF(1, 3), 1},
        {"wide card fading in", QSizeF(1100, 260), QSizeF(1100, 300), QPointF(0, 0), QPointF(0, 12), 0.37},
        {"nearly clear", QSizeF(700, 400), QSizeF(600, 400), QPointF(0.5, 0), QPointF(0, 10), 0.02},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A colour of its own, so that no other draw composed it before.
        const QColor color = QColor::fromRgb(10 + ++round, 30, 60, 70);
        const auto draw = [&](QSizeF card) {
            QImage canvas(1400, 1700, QImage::Format_ARGB32_Premultiplied);
            canvas.fill(QColor(0xf4, 0xf1, 0xea));
            QPainter painter(&canvas);
            painter.translate(c.shift);
            painter.setOpacity(c.opacity);
            const ComposedShadowScope composed;
            paintRoundedShadow(painter, QRectF(QPointF(60, 60), card), 18, color, 20, c.offset);
            painter.end();
            return canvas;
        };
        const QImage first = draw(c.card);
        QPoint where;
        for (int again = 0; again < 2; ++again)
            EXPECT_LE(largestChannelDifference(draw(c.card), first, &where), 1) << "at " << where.x() << "," << where.y();
        const QImage other = draw(c.then);
        EXPECT_GT(largestChannelDifference(other, first, &where), 0);
        for (int again = 0; again < 2; ++again)
            EXPECT_LE(largestChannelDifference(draw(c.then), other, &where), 1) << "at " << where.x() << "," << where.y();
    }
}

} // namespace
} // namespace tw
