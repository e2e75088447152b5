#pragma once

// The one rule by which the program writes a count of bytes: what every page
// shows of a size, a memory figure or a rate goes through it, so a figure
// counted in powers of 1024 is always named as such (KiB, MiB, GiB ...) and
// one counted in powers of 1000 as KB, MB, GB ... Views reach it through
// `TW::formatBytes` (whose memory and binary styles count in 1024s); the
// cores that write texts (rates, Proxmox figures) call it here.

#include <QString>

#include <cstdint>

namespace tw {

// With `powersOf1024` the figure is counted in steps of 1024 and named so
// (KiB, MiB, GiB, TiB, PiB, EiB); otherwise in steps of 1000 (KB, MB ...).
// Counts up to 999 are "<n> B", negatives "0 B"; larger counts take the
// largest unit that keeps the number below 1000, with no fraction digits in
// the first unit, one in the second and two from the third on (trailing
// zeros dropped), in the user's locale without grouping. A count that
// rounds up to 1000 of a unit is written in the next one.
QString byteCountText(std::int64_t bytes, bool powersOf1024);

// A rate: the byte-count text of the rate (rounded to a whole byte, a
// negative or non-finite rate as 0) followed by "/s".
QString byteRateCountText(double bytesPerSecond, bool powersOf1024);

} // namespace tw
