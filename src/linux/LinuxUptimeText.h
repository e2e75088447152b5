#pragma once

// The running time of a host or a process as the pages show it.

#include <QString>

#include <cstdint>

namespace tw {

// "—" below 1 second; from one day on the whole days ("%lld 天"), otherwise
// the whole hours, at least 1 ("%lld 小时").
QString formatUptime(std::int64_t seconds);

} // namespace tw
