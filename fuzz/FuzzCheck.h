#pragma once

// A fuzz target's promise: when one breaks, the target stops at once and
// names the line of the promise, so that a finding says which it broke.

#include <cstdio>
#include <cstdlib>

namespace tw::fuzz {

inline void checkAt(bool holds, int line)
{
    if (holds)
        return;
    std::fprintf(stderr, "broken at line %d\n", line);
    std::abort();
}

} // namespace tw::fuzz

#define check(holds) ::tw::fuzz::checkAt((holds), __LINE__)
