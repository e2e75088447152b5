#pragma once

#include <QRect>
#include <QtGlobal>
#include <memory>

namespace tw {

// One picture of a remote desktop in 32-bit BGRA pixels, as the canvas draws
// it. A new surface is black.
class RDPTextureSurface {
public:
    virtual ~RDPTextureSurface() = default;
    virtual qint64 width() const = 0;
    virtual qint64 height() const = 0;
    // Overwrites the region (pixels) from rows bytesPerRow bytes apart.
    virtual void replace(const QRect& region, const uchar* bytes, qint64 bytesPerRow) = 0;
};

// Makes surfaces; none when one of that size cannot be made.
class RDPTextureSurfaceFactory {
public:
    virtual ~RDPTextureSurfaceFactory() = default;
    virtual std::unique_ptr<RDPTextureSurface> makeSurface(qint64 width, qint64 height) = 0;
};

} // namespace tw
