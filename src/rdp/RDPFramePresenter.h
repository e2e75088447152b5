#pragma once

#include "rdp/RDPFrameUpdate.h"
#include "rdp/RDPTextureSurface.h"

#include <QRectF>
#include <QSizeF>
#include <functional>
#include <memory>
#include <optional>

namespace tw {

// Where the desktop picture lies in a view: centred, aspect kept, touching
// two opposite edges (magnified when the view is larger than the desktop).
struct RDPCanvasLayout {
    RDPDesktopSize remoteSize;
    QSizeF viewSize;
    double backingScale = 1;
    QRectF contentRect;
    friend bool operator==(const RDPCanvasLayout&, const RDPCanvasLayout&) = default;
};

// Which bytes of a frame go to which rectangle of the surface, or none when
// the frame is to be dropped: the desktop is 1 to 8192 a side, the stride is
// positive, the dirty rectangle clipped to the desktop is not empty, and the
// buffer holds either the whole desktop (stride ≥ 4 × width and at least
// height whole rows) or exactly the dirty rectangle (wholly inside the
// desktop), with every byte the upload reads inside the buffer.
struct RDPFrameUpload {
    QRect region;
    qint64 byteOffset = 0;
    qint64 stride = 0;
    bool wholeDesktop = false;

    static std::optional<RDPFrameUpload> of(const RDPFrameUpdate& frame);
    friend bool operator==(const RDPFrameUpload&, const RDPFrameUpload&) = default;
};

// Keeps the picture of one remote desktop in one surface and the last remote
// pointer image. A frame of the known size rewrites its dirty rectangle; a
// frame of a new size makes a new (black) surface first, so the first picture
// and the one after a resize always show, also when their frame carries only
// a part of the desktop. Main thread only.
class RDPFramePresenter {
public:
    explicit RDPFramePresenter(std::shared_ptr<RDPTextureSurfaceFactory> factory);

    // True when the frame reached the surface; a dropped frame changes nothing.
    bool present(const RDPFrameUpdate& frame);
    void updateCursor(std::optional<RDPCursorUpdate> cursor);
    // Drops the picture (the session it came from is over): no desktop size
    // until the next frame, and the canvas draws black meanwhile.
    void clear();
    std::optional<RDPCanvasLayout> layout(QSizeF viewSize, double backingScale) const;

    RDPTextureSurface* surface() const { return surface_.get(); }
    const std::optional<RDPDesktopSize>& desktopSize() const { return desktopSize_; }
    const std::optional<RDPCursorUpdate>& cursor() const { return cursor_; }
    quint64 presentationRevision() const { return presentationRevision_; }
    quint64 cursorRevision() const { return cursorRevision_; }
    quint64 textureGeneration() const { return textureGeneration_; }

    // Desktop pixels changed since the canvas last took them (empty when
    // nothing is waiting); the canvas repaints only these.
    QRect takeDamage();
    bool hasPendingPresentation() const { return !damage_.isEmpty(); }

    std::function<void()> onFrameAvailable;
    std::function<void()> onCursorAvailable;

private:
    std::shared_ptr<RDPTextureSurfaceFactory> factory_;
    std::unique_ptr<RDPTextureSurface> surface_;
    std::optional<RDPDesktopSize> desktopSize_;
    std::optional<RDPCursorUpdate> cursor_;
    quint64 presentationRevision_ = 0;
    quint64 cursorRevision_ = 0;
    quint64 textureGeneration_ = 0;
    QRect damage_;
};

} // namespace tw
