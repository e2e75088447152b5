#pragma once

// How the painted tables share a row's width among their columns. Each
// column has a minimum and an ideal width (a column whose two are equal
// keeps its width). A row as wide as the ideals or wider gives every column
// its ideal and the surplus to the filling column; a narrower row shrinks
// every column from its ideal towards its minimum by the same share of
// their difference; a row at or below the minimums gives the minimums.

#include <QRectF>

#include <array>
#include <cstddef>
#include <span>

namespace tw {

struct TWColumnWidth {
    double minimum = 0;
    double ideal = 0;
};

// The sums of the columns' minimum and ideal widths.
double minimumColumnsWidth(std::span<const TWColumnWidth> columns);
double idealColumnsWidth(std::span<const TWColumnWidth> columns);

// Fills `widths` (one per column) for a row of `width`; the column at
// `filling` takes the surplus beyond the ideals.
void distributeColumnWidths(std::span<const TWColumnWidth> columns, double width, std::span<double> widths,
                            std::size_t filling = 0);

// The columns' rectangles side by side in a row of `width` × `height`.
template <std::size_t N>
std::array<QRectF, N> columnRects(const std::array<TWColumnWidth, N>& columns, double width, double height,
                                  std::size_t filling = 0)
{
    std::array<double, N> widths{};
    distributeColumnWidths(columns, width, widths, filling);
    std::array<QRectF, N> rects;
    double x = 0;
    for (std::size_t i = 0; i < N; ++i) {
        rects[i] = QRectF(x, 0, widths[i], height);
        x += widths[i];
    }
    return rects;
}

} // namespace tw
