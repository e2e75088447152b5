/*
 * Keeps the desktop picture in one image and copies changed rectangles into it row by row; the
 * factory answers null when the image could not be made.
 */
#include "rdp/views/RDPImageTextureSurface.h"

#include <cstring>

namespace tw {

RDPImageTextureSurface::RDPImageTextureSurface(qint64 width, qint64 height)
    : image_(int(width), int(height), QImage::Format_RGB32)
{
    if (!image_.isNull())
        image_.fill(Qt::black);
}

void RDPImageTextureSurface::replace(const QRect& region, const uchar* bytes, qint64 bytesPerRow)
{
    const QRect clipped = region & image_.rect();
    if (clipped.isEmpty())
        return;
    const qint64 rowBytes = qint64(clipped.width()) * 4;
    // Skips the rows and pixels cut off by clipping: a region at x = -10 starts 10 pixels, or 40
    // bytes, into each source row. Source rows may be longer than the copied part.
    const uchar* source = bytes + qint64(clipped.y() - region.y()) * bytesPerRow + qint64(clipped.x() - region.x()) * 4;
    // scanLine() of a non-const image detaches only when shared; the canvas
    // never keeps a copy, so this writes in place.
    for (int row = 0; row < clipped.height(); ++row)
        std::memcpy(image_.scanLine(clipped.y() + row) + qint64(clipped.x()) * 4, source + row * bytesPerRow,
                    size_t(rowBytes));
}

std::unique_ptr<RDPTextureSurface> RDPImageTextureFactory::makeSurface(qint64 width, qint64 height)
{
    auto surface = std::make_unique<RDPImageTextureSurface>(width, height);
    if (surface->isNull())
        return nullptr;
    return surface;
}

} // namespace tw
