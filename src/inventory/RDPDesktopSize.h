#pragma once

#include "foundation/Json.h"

#include <QHashFunctions>

namespace tw {

// A remote desktop size in pixels. The type accepts any values; the range a
// connection may ask for (200 to 8192 per side) is checked where a connection
// profile is made.
struct RDPDesktopSize {
    qint64 width = 0;
    qint64 height = 0;

    friend bool operator==(const RDPDesktopSize&, const RDPDesktopSize&) = default;
};

inline size_t qHash(const RDPDesktopSize& size, size_t seed = 0) noexcept
{
    return qHashMulti(seed, size.width, size.height);
}

namespace json {
template <>
struct Codec<RDPDesktopSize> : RecordCodec<RDPDesktopSize> {
    static auto fields()
    {
        return std::tuple{field("width", &RDPDesktopSize::width), field("height", &RDPDesktopSize::height)};
    }
};
} // namespace json

} // namespace tw
