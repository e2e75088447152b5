#pragma once

// The heights a wrapped text gave for the last few widths. A layout asks for
// the same widths many times while it settles, and each answer wraps the
// whole text anew; its owner keeps the answers here and forgets them when
// anything they depend on changes.

#include <array>
#include <cstddef>
#include <optional>

namespace tw {

class WrappedHeights {
public:
    std::optional<int> find(int width) const
    {
        for (const Slot& slot : slots_)
            if (slot.filled && slot.width == width)
                return slot.height;
        return std::nullopt;
    }

    // Takes the place of the oldest answer.
    void keep(int width, int height)
    {
        slots_[next_] = {true, width, height};
        next_ = (next_ + 1) % slots_.size();
    }

    void clear() { slots_.fill({}); }

private:
    struct Slot {
        bool filled = false;
        int width = 0;
        int height = 0;
    };
    std::array<Slot, 4> slots_{};
    std::size_t next_ = 0;
};

} // namespace tw
