/*
 * Splits a row's width in two steps: both totals are summed over the columns first, then every
 * column is placed by the same comparison against them. Nothing is kept between calls.
 */
#include "design/views/TWColumnWidths.h"

#include <cassert>

namespace tw {

double minimumColumnsWidth(std::span<const TWColumnWidth> columns)
{
    double sum = 0;
    for (const TWColumnWidth& column : columns)
        sum += column.minimum;
    return sum;
}

double idealColumnsWidth(std::span<const TWColumnWidth> columns)
{
    double sum = 0;
    for (const TWColumnWidth& column : columns)
        sum += column.ideal;
    return sum;
}

void distributeColumnWidths(std::span<const TWColumnWidth> columns, double width, std::span<double> widths,
                            std::size_t filling)
{
    assert(widths.size() == columns.size());
    const double minimum = minimumColumnsWidth(columns);
    const double ideal = idealColumnsWidth(columns);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const TWColumnWidth& column = columns[i];
        // The division is reached only when the width lies strictly between the sums, so its
        // divisor is positive. Minimums 40 and 60, ideals 80 and 100, width 140: 40 + 40 * 40 / 80
        // = 60, and likewise 80.
        if (width >= ideal)
            widths[i] = column.ideal;
        else if (width <= minimum)
            widths[i] = column.minimum;
        else
            // Multiplied before dividing: with whole-point widths the result
            // rounds down to what whole-number arithmetic gives.
            widths[i] = column.minimum + (column.ideal - column.minimum) * (width - minimum) / (ideal - minimum);
    }
    if (width > ideal && filling < widths.size())
        widths[filling] += width - ideal;
}

} // namespace tw
