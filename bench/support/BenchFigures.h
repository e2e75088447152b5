#pragma once

// The figures of a benchmark's turns: each turn adds one value, and the
// report takes the median with the spread around it.

#include <algorithm>
#include <vector>

namespace tw::bench {

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The value below which `fraction` of the values lie (the upper one at a
// boundary); 0 for none.
inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * double(values.size())));
    return values[index];
}

struct Figures {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    double median() const { return bench::median(values); }
    double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

} // namespace tw::bench
