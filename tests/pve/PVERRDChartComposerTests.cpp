#include "pve/PVERRDChartComposer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace tw {
namespace {

using Figure = std::optional<double>;

RRDDataPoint disk(qint64 time, Figure read, Figure write)
{
    RRDDataPoint point;
    point.time = time;
    point.cpu = 0.5;
    point.diskread = read;
    point.diskwrite = write;
    return point;
}

// NaN never compares equal: compare the figures by their text.
std::string describe(const std::vector<RRDDataPoint>& points)
{
    const auto text = [](const Figure& f) { return f ? std::to_string(*f) : std::string("-"); };
    std::string out;
    for (const auto& p : points)
        out += std::to_string(p.time) + ":" + text(p.diskread) + "/" + text(p.diskwrite) + " ";
    return out;
}

TEST(PVERRDChartComposer, FillsNodeSamplesWithoutDiskFiguresFromTheGuests)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Figure none;
    struct Case {
        const char* name;
        std::vector<RRDDataPoint> node;
        std::vector<std::vector<RRDDataPoint>> guests;
        std::vector<RRDDataPoint> expected;
    };
    const Case cases[] = {
        {"no guest series", {disk(60, none, none)}, {}, {disk(60, none, none)}},
        {"two guests summed",
         {disk(60, none, none)},
         {{disk(60, 100, 10)}, {disk(60, 50, none)}},
         {disk(60, 150, 10)}},
        {"negative and NaN reads add nothing",
         {disk(60, none, none), disk(120, none, none)},
         {{disk(60, -5, 20), disk(120, nan, 20)}},
         {disk(60, 0, 20), disk(120, 0, 20)}},
        {"a guest sample without finite figures adds nothing",
         {disk(60, none, none), disk(120, none, none)},
         {{disk(60, none, none), disk(120, nan, inf)}},
         {disk(60, none, none), disk(120, none, none)}},
        {"a node sample with one figure is left alone",
         {disk(60, 7, none)},
         {{disk(60, 100, 10)}},
         {disk(60, 7, none)}},
        {"a node NaN figure is kept", {disk(60, nan, none)}, {{disk(60, 100, 10)}}, {disk(60, nan, none)}},
        {"two node samples at one time get the same totals",
         {disk(60, none, none), disk(60, none, none)},
         {{disk(60, 1, 2)}},
         {disk(60, 1, 2), disk(60, 1, 2)}},
        {"times must match exactly",
         {disk(60, none, none)},
         {{disk(61, 100, 10), disk(59, 100, 10)}},
         {disk(60, none, none)}},
        {"empty node series", {}, {{disk(60, 1, 1)}}, {}},
        {"node order is kept",
         {disk(120, none, none), disk(60, none, none)},
         {{disk(60, 1, 1), disk(120, 2, 2)}},
         {disk(120, 2, 2), disk(60, 1, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto composed = PVERRDChartComposer::compose(c.node, c.guests);
        EXPECT_EQ(describe(composed), describe(c.expected));
        ASSERT_EQ(composed.size(), c.expected.size());
        for (size_t i = 0; i < composed.size(); ++i)
            EXPECT_EQ(composed[i].cpu, c.expected[i].cpu) << "other fields are kept";
    }
}

TEST(PVERRDChartComposer, TotalsMarkEveryStoredTime)
{
    const auto totals = PVERRDChartComposer::diskTotals({{disk(60, 100, std::nullopt), disk(120, -1, 0)}});
    EXPECT_EQ(totals.value(60), (PVERRDChartComposer::DiskTotals{100, 0, true}));
    EXPECT_EQ(totals.value(120), (PVERRDChartComposer::DiskTotals{0, 0, true}));
    EXPECT_FALSE(totals.contains(180));
}

} // namespace
} // namespace tw
