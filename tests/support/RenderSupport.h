#pragma once

// Checks on rendered pictures, so that a render test asserts what a fault
// would change (nothing painted, the wrong appearance, a missing part) and
// does not only write a file for people to look at.

#include <QColor>
#include <QHash>
#include <QImage>
#include <QRect>

#include <cstdlib>

namespace tw::test {

// Whether two colours are within `tolerance` in each of red, green and blue.
inline bool colorsClose(QRgb a, QRgb b, int tolerance = 8)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
        && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The share (0...1) of the pixels in `area` (the whole picture when empty)
// that are not close to `background`.
inline double paintedShare(const QImage& picture, QRgb background, QRect area = {}, int tolerance = 8)
{
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    const QRect box = area.isNull() ? image.rect() : area.intersected(image.rect());
    if (box.isEmpty())
        return 0;
    qint64 painted = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            painted += !colorsClose(image.pixel(x, y), background, tolerance);
    return double(painted) / double(qint64(box.width()) * box.height());
}

// The colour most pixels have (opaque RGB).
inline QRgb dominantColor(const QImage& picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    QRgb best = 0;
    int bestCount = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int count = ++counts[image.pixel(x, y)];
            if (count > bestCount) {
                bestCount = count;
                best = image.pixel(x, y);
            }
        }
    return best;
}

// How many different colours the picture holds (opaque RGB).
inline int distinctColors(const QImage& picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, bool> seen;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            seen.insert(image.pixel(x, y), true);
    return int(seen.size());
}

} // namespace tw::test
