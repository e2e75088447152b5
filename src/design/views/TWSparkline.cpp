/*
 * Draws a line chart that reveals itself, and a strip that sets such a chart over a dashed
 * baseline with labels. The sparkline derives its geometry from the samples on each paint, while
 * one animated value from 0 to 1 drives line length, area opacity and dot opacity together. The
 * strip owns its sparkline as a child widget, and rebuild() creates, updates, replaces or deletes
 * it to match the samples. The strip paints the baseline, waiting text and labels itself, so they
 * lie beneath the child.
 */
#include "design/views/TWSparkline.h"

#include "design/views/Painting.h"
#include "foundation/AppLanguage.h"

#include <QPainter>

#include <cmath>

namespace tw {

TWSparkline::TWSparkline(Samples values, TW::Metric metric, double lineWidth, TWSparklineOptions options,
                         QWidget* parent)
    : TWWidget(parent), values_(std::move(values)), metric_(metric), domain_(options.domain), lineWidth_(lineWidth),
      showsArea_(options.showsArea), showsEndpoint_(options.showsEndpoint), onDark_(options.onDark)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&reveal_, &AnimatedValue::valueChanged, this, [this] { update(); });
}

void TWSparkline::setValues(Samples values)
{
    // The reveal is left alone: one still running carries on with the new samples, and a finished
    // one does not start again.
    values_ = std::move(values);
    update();
}

void TWSparkline::onFirstAppear()
{
    reveal_.animateTo(1, reduceMotion() ? Motion::none() : Motion::easingOut(0.9));
}

// Measures the path in a first pass, then copies elements until the wanted length is used up. It
// expects moves and straight lines; the jump across a gap adds no length. With pieces of 30 and 10
// and a fraction of 0.5, the budget is 20: the first piece is cut at two thirds and the second
// never starts.
QPainterPath TWSparkline::trimmed(const QPainterPath& path, double fraction)
{
    if (fraction >= 1)
        return path;
    QPainterPath out;
    if (fraction <= 0)
        return out;
    double total = 0;
    for (int i = 1; i < path.elementCount(); ++i) {
        const auto e = path.elementAt(i);
        if (e.isLineTo()) {
            const auto prev = path.elementAt(i - 1);
            total += std::hypot(e.x - prev.x, e.y - prev.y);
        }
    }
    double remaining = total * fraction;
    for (int i = 0; i < path.elementCount(); ++i) {
        const auto e = path.elementAt(i);
        if (e.isMoveTo()) {
            // With the budget spent exactly at the end of a piece, the next piece must not leave a
            // stray starting point. A path without any length has no budget to spend, so its moves
            // are all kept.
            if (remaining <= 0 && total > 0)
                break;
            out.moveTo(e.x, e.y);
            continue;
        }
        const auto prev = path.elementAt(i - 1);
        const double length = std::hypot(e.x - prev.x, e.y - prev.y);
        if (length <= remaining) {
            out.lineTo(e.x, e.y);
            remaining -= length;
        } else {
            // The last segment is cut in proportion: with 4 left of a segment of 10, t is 0.4 and
            // the line ends there.
            const double t = length > 0 ? remaining / length : 0;
            out.lineTo(prev.x + (e.x - prev.x) * t, prev.y + (e.y - prev.y) * t);
            break;
        }
    }
    return out;
}

void TWSparkline::paintEvent(QPaintEvent*)
{
    const double w = width();
    const double h = height();
    const auto domain = sparklineDomain(values_, domain_);
    const auto points = sparklinePoints(values_, domain, w, h, lineWidth_);
    // The reveal stays at 0 until the first appearance.
    const double progress = reduceMotion() ? 1.0 : reveal_.value();
    const QColor c = resolve(TW::color(metric_));

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (showsArea_) {
        const QPainterPath area = sparklineAreaPath(points, h);
        QLinearGradient gradient(0, 0, 0, h);
        gradient.setColorAt(0, withOpacity(c, onDark_ ? 0.42 : 0.26));
        gradient.setColorAt(1, withOpacity(c, 0));
        // The area fades in at full width while the line grows in length. Saving the state keeps
        // this opacity off the line drawn next.
        painter.save();
        painter.setOpacity(progress);
        painter.fillPath(area, gradient);
        painter.restore();
    }
    const QPainterPath line = trimmed(sparklineLinePath(points), progress);
    QPen pen(c, lineWidth_, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(line);

    // Points can be absent. When the last sample is missing there is no dot, rather than one on an
    // older sample.
    if (showsEndpoint_ && !points.empty() && points.back()) {
        const QPointF end = *points.back();
        // The dot scales with the line: a width of 1.4 gives a diameter of 4.48 and a rim of 1.26.
        const double d = 3.2 * lineWidth_;
        const QRectF circle(end.x() - d / 2, end.y() - d / 2, d, d);
        painter.save();
        painter.setOpacity(progress);
        QPainterPath dot;
        dot.addEllipse(circle);
        // The glow goes first so that the dot and its rim cover its middle.
        paintGlow(painter, dot, withOpacity(c, 0.6), 4);
        painter.setPen(QPen(resolve(onDark_ ? TW::heroTop() : TW::card()), 0.9 * lineWidth_));
        painter.setBrush(c);
        painter.drawEllipse(circle);
        painter.restore();
    }
}

TWTrendStrip::TWTrendStrip(Samples values, TW::Metric metric, double height, TWTrendStripOptions options,
                           QWidget* parent)
    : TWWidget(parent), values_(std::move(values)), metric_(metric), domain_(options.domain),
      startLabel_(std::move(options.startLabel)), endLabel_(std::move(options.endLabel)),
      peakLabel_(std::move(options.peakLabel)),
      chartHeight_(height)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    rebuild();
}

bool TWTrendStrip::showsWaitingText() const
{
    return presentCount(values_) < 2;
}

void TWTrendStrip::setValues(Samples values)
{
    values_ = std::move(values);
    rebuild();
    update();
}

void TWTrendStrip::setLabels(std::optional<QString> startLabel, std::optional<QString> endLabel,
                             std::optional<QString> peakLabel)
{
    // The height depends on whether there is a label at all, not on its text, so the layout is
    // told just when the row comes or goes. This must be read before the members are overwritten.
    const bool rowBefore = startLabel_ || endLabel_ || peakLabel_;
    startLabel_ = std::move(startLabel);
    endLabel_ = std::move(endLabel);
    peakLabel_ = std::move(peakLabel);
    if (rowBefore != (startLabel_ || endLabel_ || peakLabel_))
        updateGeometry();
    update();
}

// Brings the child in line with values_, so it must run after each change of them. Fewer than two
// present samples remove the child; otherwise an existing one is kept where possible, because a
// replacement plays its reveal again.
void TWTrendStrip::rebuild()
{
    if (showsWaitingText()) {
        delete sparkline_;
        sparkline_ = nullptr;
        return;
    }
    // One absent entry is enough to turn the area off: 9 present out of 10 gives a bare line.
    const bool area = presentCount(values_) == static_cast<int>(values_.size());
    if (sparkline_) {
        sparkline_->setValues(values_);
        // The area shows only while no entry is absent: rebuild when that flips.
        if (sparkline_->showsArea() == area)
            return;
        delete sparkline_;
    }
    // A new sparkline draws itself in.
    sparkline_ = new TWSparkline(values_, metric_, 1.4,
                                 {.domain = domain_, .showsArea = area, .showsEndpoint = true, .onDark = false}, this);
    // The width may not be final yet during construction; resizeEvent() sets it again.
    sparkline_->setGeometry(0, 0, width(), static_cast<int>(chartHeight_));
    // Qt does not show a child added to a parent that is already visible. During construction the
    // strip is still hidden, and the child appears along with it.
    if (isVisible())
        sparkline_->show();
}

double TWTrendStrip::labelRowHeight() const
{
    // Presence counts, not length: a label set to an empty string still reserves the row.
    if (!startLabel_ && !endLabel_ && !peakLabel_)
        return 0;
    return 4 + QFontMetricsF(TWFont::system(10, QFont::Medium)).height();
}

QSize TWTrendStrip::sizeHint() const
{
    return {240, static_cast<int>(std::ceil(chartHeight_ + labelRowHeight()))};
}

QSize TWTrendStrip::minimumSizeHint() const
{
    // The height is the same as in sizeHint(), so narrowing the strip never squeezes the chart or
    // labels.
    return {40, sizeHint().height()};
}

void TWTrendStrip::resizeEvent(QResizeEvent*)
{
    if (sparkline_)
        sparkline_->setGeometry(0, 0, width(), static_cast<int>(chartHeight_));
}

void TWTrendStrip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    // The dashed baseline along the bottom edge of the chart area.
    QPen dash(resolve(TW::hairline()), 0.75, Qt::CustomDashLine, Qt::FlatCap);
    // Qt measures dashes in pen widths, so dividing by 0.75 gives dashes of 2 and gaps of 3 in
    // painter units.
    dash.setDashPattern({2 / 0.75, 3 / 0.75});
    painter.setPen(dash);
    painter.drawLine(QPointF(0, chartHeight_ - 0.5), QPointF(w, chartHeight_ - 0.5));

    if (showsWaitingText()) {
        painter.setFont(TWFont::style(TextStyle::caption2));
        painter.setPen(resolve(TW::inkTertiary()));
        painter.drawText(QRectF(0, 0, w, chartHeight_), Qt::AlignCenter, localized("等待真实采样"));
    }

    if (labelRowHeight() > 0) {
        const QFont font = TWFont::system(10, QFont::Medium);
        const QFontMetricsF metrics(font);
        // drawText() at a point takes the baseline, so the ascent is added below the same gap of 4
        // that labelRowHeight() reserves.
        const double baseline = chartHeight_ + 4 + metrics.ascent();
        painter.setFont(font);
        painter.setPen(resolve(TW::inkTertiary()));
        if (startLabel_)
            painter.drawText(QPointF(0, baseline), *startLabel_);
        if (endLabel_)
            painter.drawText(QPointF(w - metrics.horizontalAdvance(*endLabel_), baseline), *endLabel_);
        if (peakLabel_) {
            // Centred between the start and end texts.
            const double left = startLabel_ ? metrics.horizontalAdvance(*startLabel_) : 0;
            const double right = w - (endLabel_ ? metrics.horizontalAdvance(*endLabel_) : 0);
            // For a width of 240, a start text of 40, an end text of 30 and a peak text of 50,
            // left is 40 and right is 210, so the peak starts at 100 with 60 free on both sides.
            const double pw = metrics.horizontalAdvance(*peakLabel_);
            painter.drawText(QPointF(left + (right - left - pw) / 2, baseline), *peakLabel_);
        }
    }
}

} // namespace tw
