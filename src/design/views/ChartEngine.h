#pragma once

// The application's one chart engine: pure geometry (value and time ticks,
// time-axis labels, segments broken at holes, smooth curves that never leave
// their domain) and the painted TWChart built on it. Every history chart
// (Linux resources, Docker CPU, Proxmox guests and clusters) draws with it.

#include "design/views/ChartGeometry.h"
#include "foundation/Date.h"

#include <QLineF>
#include <QLocale>
#include <QPainterPath>
#include <QPolygonF>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTimeZone>

#include <optional>
#include <vector>

namespace tw {

// --- Value ticks -----------------------------------------------------------

// The "nice" step for a span cut into about `desired` parts: 1, 2, 2.5 or 5
// times a power of ten.
double niceStep(double span, int desired);
// Tick values at a nice step covering lower…upper, both ends rounded outward
// to whole steps. A flat or empty span gives the single value (or 0…1).
std::vector<double> niceValueTicks(double lower, double upper, int desired);
// `count` evenly spaced values from the domain's lower to its upper end.
std::vector<double> evenValueTicks(ValueRange domain, int count);

// --- Time axis -------------------------------------------------------------

// How much of a date a time-axis label carries.
enum class ChartTimeAxisStyle { hourMinuteSecond, hourMinute, monthDayHourMinute, monthDay, yearMonthDayHourMinute };

// The style for a chart whose samples carry these dates (any order), read in
// `zone`: the year when the span crosses a new year, seconds for under five
// minutes of one day, minutes for a longer day, month and day with the time
// for under two days, month and day alone beyond.
ChartTimeAxisStyle chartTimeAxisStyle(const std::vector<Date>& dates, const QTimeZone& zone);
// The label of one axis date in `zone`; `locale` decides the order of the
// fields and the separators (and a 12-hour clock's marker).
QString chartTimeAxisLabel(Date date, const QTimeZone& zone, const QLocale& locale, ChartTimeAxisStyle style);
// The date-time pattern chartTimeAxisLabel formats with.
QString chartTimeAxisPattern(const QLocale& locale, ChartTimeAxisStyle style);

struct TimeTicks {
    double start = 0; // the axis span, reference seconds
    double end = 0;
    double step = 0;
    std::vector<double> ticks;
    friend bool operator==(const TimeTicks&, const TimeTicks&) = default;
};
// Ticks at a calendar step (seconds, minutes, hours, days, weeks) with about
// `desired` marks between start and end, aligned to whole steps of the local
// time in `zone`. With `roundEnds` the span widens outward to whole steps;
// otherwise it stays and only ticks inside it are kept.
TimeTicks chartTimeTicks(double start, double end, int desired, bool roundEnds, const QTimeZone& zone);

// --- Series geometry -------------------------------------------------------

// One datum of a series: x (for time series reference seconds), y, and the
// number of the unbroken run it belongs to.
struct ChartDatum {
    double x = 0;
    double y = 0;
    int segment = 0;
    friend bool operator==(const ChartDatum&, const ChartDatum&) = default;
};

// The runs of a series in order: a new run starts where the segment number
// changes; a datum whose x or y is not finite is a hole and ends the run.
std::vector<std::vector<ChartDatum>> chartRuns(const std::vector<ChartDatum>& data);

// Maps data to a plot rectangle: x domain to left…right, y domain to
// bottom…top. Values outside a domain are held at its edge.
struct ChartFrame {
    QRectF plot;
    ValueRange x;
    ValueRange y;
    double mapX(double value) const;
    double mapY(double value) const;
    QPointF map(const ChartDatum& datum) const { return {mapX(datum.x), mapY(datum.y)}; }
};

enum class ChartInterpolation {
    linear,
    // Monotone cubic (Fritsch–Carlson): passes through every point and never
    // rises above or falls below its neighbours, so it stays in the domain.
    monotone,
    // Catmull-Rom through every point, its control points held inside the
    // band given to chartCurve.
    catmullRom,
};

// The tangents (dy/dx) of the monotone cubic at each point; x must rise.
std::vector<double> monotoneTangents(const std::vector<QPointF>& points);
// The curve through the points (screen coordinates, x rising). For
// Catmull-Rom, `band` (top, bottom in screen y) holds the control points.
QPainterPath chartCurve(const std::vector<QPointF>& points, ChartInterpolation interpolation,
                        std::optional<std::pair<double, double>> band = std::nullopt);
// The area between that curve and the baseline (a screen y), closed.
QPainterPath chartArea(const std::vector<QPointF>& points, ChartInterpolation interpolation, double baseline,
                       std::optional<std::pair<double, double>> band = std::nullopt);
// The same curve as chartCurve, flattened to a polyline that strays from it
// by at most `tolerance` (screen units). It keeps every datum, so lines drawn
// from it meet the data exactly.
std::vector<QPointF> chartPolyline(const std::vector<QPointF>& points, ChartInterpolation interpolation,
                                   std::optional<std::pair<double, double>> band = std::nullopt,
                                   double tolerance = 0.1);
// Points in x order with more than one per column of `columnWidth` (a
// device pixel) cut down to each column's first, lowest, highest and last
// point, in order: what is drawn looks the same, spikes included, with at
// most four points a column.
std::vector<QPointF> chartColumnExtremes(const std::vector<QPointF>& points, double columnWidth);
// The area under a flattened curve (a chartPolyline) down to the baseline, as
// a polygon: down from the last point, along the baseline and up to the first.
// Empty for fewer than two points.
QPolygonF chartAreaPolygon(const std::vector<QPointF>& line, double baseline);
// The straight bridges from the last point of each run to the first of the next.
std::vector<QLineF> chartBridges(const std::vector<std::vector<QPointF>>& runs);

} // namespace tw
