#pragma once

#include "inventory/RDPDesktopSize.h"

#include <QByteArray>

namespace tw {

// One painted region of the remote desktop: the dirty rectangle's rows, top
// row first, tightly packed (stride = dirtyWidth × 4), BGRA. The backend
// guarantees that the rectangle lies inside the desktop and that pixels holds
// stride × dirtyHeight bytes (at most 256 MiB). Updates carry only their own
// rectangle, so a presenter needs them all, in order; the first update of a
// session and the first after the desktop changed size cover the whole
// desktop.
struct RDPFrameUpdate {
    QByteArray pixels;
    qint64 stride = 0;
    RDPDesktopSize desktopSize;
    qint64 dirtyX = 0;
    qint64 dirtyY = 0;
    qint64 dirtyWidth = 0;
    qint64 dirtyHeight = 0;

    bool coversWholeDesktop() const
    {
        return dirtyX == 0 && dirtyY == 0 && dirtyWidth == desktopSize.width && dirtyHeight == desktopSize.height;
    }

    friend bool operator==(const RDPFrameUpdate&, const RDPFrameUpdate&) = default;
};

// The remote pointer image: width × height pixels, BGRA, rows of width × 4
// bytes; at most 16 MiB.
struct RDPCursorUpdate {
    QByteArray pixels;
    qint64 width = 0;
    qint64 height = 0;
    qint64 hotspotX = 0;
    qint64 hotspotY = 0;

    friend bool operator==(const RDPCursorUpdate&, const RDPCursorUpdate&) = default;
};

} // namespace tw
