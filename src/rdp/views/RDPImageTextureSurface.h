#pragma once

#include "rdp/RDPTextureSurface.h"

#include <QImage>

namespace tw {

// A desktop picture held in a QImage (32-bit, blue first in memory, so frame
// bytes are copied without conversion). New images are black.
class RDPImageTextureSurface : public RDPTextureSurface {
public:
    RDPImageTextureSurface(qint64 width, qint64 height);

    qint64 width() const override { return image_.width(); }
    qint64 height() const override { return image_.height(); }
    void replace(const QRect& region, const uchar* bytes, qint64 bytesPerRow) override;

    const QImage& image() const { return image_; }
    bool isNull() const { return image_.isNull(); }

private:
    QImage image_;
};

// Makes image surfaces; none when the image cannot be allocated.
class RDPImageTextureFactory : public RDPTextureSurfaceFactory {
public:
    std::unique_ptr<RDPTextureSurface> makeSurface(qint64 width, qint64 height) override;
};

} // namespace tw
