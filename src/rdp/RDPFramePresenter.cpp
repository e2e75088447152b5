/*
 * Validates remote frames, writes them to one surface and computes where the picture lies in a
 * view. present() asks RDPFrameUpload::of for the region and byte offset before it touches any
 * state, then records the damage that takeDamage() hands over and resets. Revisions are raised
 * before the callbacks run, so a callback reads the new values.
 */
#include "rdp/RDPFramePresenter.h"

#include <algorithm>
#include <cmath>

namespace tw {

std::optional<RDPFrameUpload> RDPFrameUpload::of(const RDPFrameUpdate& frame)
{
    const qint64 W = frame.desktopSize.width;
    const qint64 H = frame.desktopSize.height;
    if (W < 1 || W > 8192 || H < 1 || H > 8192)
        return std::nullopt;
    const qint64 stride = frame.stride;
    if (stride <= 0)
        return std::nullopt;
    // Far-out rectangles are clipped in 64 bits; no sum below can overflow
    // for values a frame can carry, and a negative size clips to empty.
    const qint64 x0 = std::max<qint64>(frame.dirtyX, 0);
    const qint64 y0 = std::max<qint64>(frame.dirtyY, 0);
    // Clips to the desktop: dirtyX -10 with width 50 gives x0 = 0 and x1 = 40.
    const qint64 x1 = std::min<qint64>(frame.dirtyX + frame.dirtyWidth, W);
    const qint64 y1 = std::min<qint64>(frame.dirtyY + frame.dirtyHeight, H);
    if (!(x0 < x1 && y0 < y1))
        return std::nullopt;
    const qint64 length = frame.pixels.size();
    RDPFrameUpload upload;
    upload.stride = stride;
    // Dividing avoids the overflow that stride × H could cause. With a 100×50 desktop, stride 400
    // and 20000 bytes, 20000 / 400 = 50 rows qualifies as whole; a region at (10, 5) starts at 5 ×
    // 400 + 4 × 10 = 2040.
    if (stride >= 4 * W && length / stride >= H) {
        upload.wholeDesktop = true;
        upload.byteOffset = y0 * stride + 4 * x0;
    } else if (frame.dirtyX >= 0 && frame.dirtyY >= 0 && frame.dirtyX + frame.dirtyWidth <= W
               && frame.dirtyY + frame.dirtyHeight <= H && stride >= 4 * frame.dirtyWidth
               && length / stride >= frame.dirtyHeight) {
        upload.byteOffset = 0;
    } else {
        return std::nullopt;
    }
    // The last row counts just its own pixels, not a full stride: a 40×20 region at offset 2040
    // with stride 400 ends at 2040 + 19 × 400 + 160 = 9800.
    if (upload.byteOffset + (y1 - y0 - 1) * stride + 4 * (x1 - x0) > length)
        return std::nullopt;
    upload.region = QRect(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
    return upload;
}

RDPFramePresenter::RDPFramePresenter(std::shared_ptr<RDPTextureSurfaceFactory> factory) : factory_(std::move(factory))
{
}

void RDPFramePresenter::clear()
{
    if (!surface_ && !desktopSize_)
        return;
    surface_.reset();
    desktopSize_.reset();
    damage_ = QRect();
    ++textureGeneration_;
    ++presentationRevision_;
    if (onFrameAvailable)
        onFrameAvailable();
}

bool RDPFramePresenter::present(const RDPFrameUpdate& frame)
{
    const auto upload = RDPFrameUpload::of(frame);
    if (!upload)
        return false;
    const auto* bytes = reinterpret_cast<const uchar*>(frame.pixels.constData());
    const qint64 W = frame.desktopSize.width;
    const qint64 H = frame.desktopSize.height;
    if (surface_ && surface_->width() == W && surface_->height() == H) {
        surface_->replace(upload->region, bytes + upload->byteOffset, upload->stride);
        damage_ |= upload->region;
    } else {
        auto surface = factory_ ? factory_->makeSurface(W, H) : nullptr;
        // Without a new surface the old picture, its size and the damage stay as they were.
        if (!surface)
            return false;
        surface_ = std::move(surface);
        ++textureGeneration_;
        // A new surface starts black: a whole-desktop buffer fills all of it,
        // a partial frame shows its part until the rest arrives.
        if (upload->wholeDesktop)
            surface_->replace(QRect(0, 0, int(W), int(H)), bytes, upload->stride);
        else
            surface_->replace(upload->region, bytes + upload->byteOffset, upload->stride);
        // The entire new surface replaces the old picture, so even a partial frame damages the
        // whole desktop.
        damage_ = QRect(0, 0, int(W), int(H));
    }
    desktopSize_ = frame.desktopSize;
    ++presentationRevision_;
    if (onFrameAvailable)
        onFrameAvailable();
    return true;
}

void RDPFramePresenter::updateCursor(std::optional<RDPCursorUpdate> cursor)
{
    cursor_ = std::move(cursor);
    ++cursorRevision_;
    if (onCursorAvailable)
        onCursorAvailable();
}

QRect RDPFramePresenter::takeDamage()
{
    return std::exchange(damage_, QRect());
}

std::optional<RDPCanvasLayout> RDPFramePresenter::layout(QSizeF viewSize, double backingScale) const
{
    const double Wv = viewSize.width();
    const double Hv = viewSize.height();
    if (!desktopSize_ || !std::isfinite(Wv) || !std::isfinite(Hv) || Wv <= 0 || Hv <= 0)
        return std::nullopt;
    const double s = std::isfinite(backingScale) && backingScale > 0 ? backingScale : 1;
    const double dw = double(desktopSize_->width);
    const double dh = double(desktopSize_->height);
    // The smaller ratio fits both sides. An 800×600 view at scale 2 with a 1920×1080 desktop gives
    // min(1200 / 1080, 1600 / 1920) = 0.833, so the content is 800×450 at (0, 75). The stored
    // sides are at least 1, so neither division is by zero.
    const double fit = std::min(Hv * s / dh, Wv * s / dw);
    const QRectF content((Wv * s - dw * fit) / (2 * s), (Hv * s - dh * fit) / (2 * s), dw * fit / s, dh * fit / s);
    return RDPCanvasLayout{*desktopSize_, viewSize, s, content};
}

} // namespace tw
