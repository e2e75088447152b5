#pragma once

// Contrast checks of rendered controls: the WCAG contrast ratio of two
// colours, and the pixel of an area that stands out most from a background
// (the core of a glyph's stroke when the area holds text).

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tw::test {

inline double relativeLuminance(const QColor& color)
{
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// The WCAG contrast ratio of two opaque colours, 1 to 21.
inline double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The widget painted at twice its size (so that glyph stems are more than a
// pixel wide); points of the widget are doubled to look them up.
inline QImage renderAtDoubleSize(QWidget* widget)
{
    QPixmap pixmap(widget->size() * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    widget->render(&pixmap);
    return pixmap.toImage();
}

inline QColor pixelAt(const QImage& image, QPointF point)
{
    return image.pixelColor(int(point.x() * 2), int(point.y() * 2));
}

// The highest contrast of any pixel of `area` (widget points) against the
// background colour.
inline double strongestContrastIn(const QImage& image, const QRectF& area, const QColor& background)
{
    double best = 1;
    const QRect pixels = QRectF(area.x() * 2, area.y() * 2, area.width() * 2, area.height() * 2).toAlignedRect()
                             .intersected(image.rect());
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            best = std::max(best, contrastRatio(image.pixelColor(x, y), background));
    return best;
}

} // namespace tw::test
