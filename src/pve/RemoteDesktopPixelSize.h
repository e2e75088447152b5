#pragma once

#include "foundation/Json.h"

#include <QHashFunctions>

namespace tw {

// A size of a remote screen in device pixels: the fixed resolution, a resize
// target, a size the remote reported. JSON: {"width", "height"}, both
// integers and required; other keys are ignored.
struct RemoteDesktopPixelSize {
    qint64 width = 0;
    qint64 height = 0;

    friend bool operator==(const RemoteDesktopPixelSize&, const RemoteDesktopPixelSize&) = default;
};

inline size_t qHash(const RemoteDesktopPixelSize& size, size_t seed = 0) noexcept
{
    return qHashMulti(seed, size.width, size.height);
}

namespace json {
template <>
struct Codec<RemoteDesktopPixelSize> : RecordCodec<RemoteDesktopPixelSize> {
    static auto fields()
    {
        return std::tuple{field("width", &RemoteDesktopPixelSize::width),
                          field("height", &RemoteDesktopPixelSize::height)};
    }
};
} // namespace json

} // namespace tw
