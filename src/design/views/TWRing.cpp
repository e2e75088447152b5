/*
 * Draws ring and bar meters: a ring with a gradient fill, nested rings made of such rings, a ring
 * of coloured segments, a row of ticks and a capsule. The painters lay down a track first and then
 * a fill whose length follows an animated fraction, while colours are resolved at paint time.
 * Shapes that are costly to fill are kept as pictures, so a frame of the animation mostly copies:
 * ring tracks by key, tick masks in a shared cache, and coloured tick rows in the meter itself.
 */
#include "design/views/TWRing.h"

#include "design/views/Painting.h"
#include "design/views/TWEffect.h"

#include <QCache>
#include <QConicalGradient>
#include <QLinearGradient>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmap>

#include <cmath>
#include <optional>

namespace tw {

namespace {

// The circle of a ring drawn in a square, inset by half the line width.
QRectF ringCircle(const QRectF& square, double lineWidth)
{
    // A pen lies half on each side of its path, so the inset brings the outer edge of the stroke
    // onto the square. A square of 100 with a line of 10 gives a circle from 5 to 95.
    const double half = lineWidth / 2;
    return square.adjusted(half, half, -half, -half);
}

// An arc of a circle from a start to an end fraction, clockwise from the top.
QPainterPath circleArc(const QRectF& circle, double start, double end)
{
    QPainterPath path;
    // Qt counts degrees counter-clockwise from three o'clock, so 90 is the top and a negative
    // sweep runs clockwise. From 0.25 to 0.5 the arc starts at 0 degrees, on the right, and sweeps
    // -90 to the bottom.
    path.arcMoveTo(circle, 90 - start * 360);
    path.arcTo(circle, 90 - start * 360, -(end - start) * 360);
    return path;
}

// Strokes the full circle under a ring's fill. A circle stroked with a wide
// pen costs the raster engine far more than copying a picture of it, and a
// ring repaints every frame while its fill moves: the track is kept as a
// picture per size, line width, colour, scale and sub-pixel position, and
// copied to whole device pixels, so it lands where the stroke would.
void drawRingTrack(QPainter& painter, const QRectF& circle, double lineWidth, const QColor& color)
{
    const auto stroke = [&](QPainter& p) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(color, lineWidth, Qt::SolidLine, Qt::FlatCap));
        p.drawEllipse(circle);
    };
    const QPaintDevice* device = painter.paintEngine() ? painter.paintEngine()->paintDevice() : nullptr;
    const double ratio = device ? device->devicePixelRatioF() : 1;
    // Half the pen lies outside the circle, and one more unit leaves room for its antialiased
    // edge.
    const double reach = lineWidth / 2 + 1;
    const QRectF bounds = circle.adjusted(-reach, -reach, reach, reach);
    const QTransform m = painter.deviceTransform();
    std::optional<QPointF> at; // where the bounds' top left falls, in device pixels
    // A picture can stand in for the stroke only under a plain shift or an even scale and with
    // normal blending. In other cases `at` stays empty and the circle is stroked directly.
    if (m.type() <= QTransform::TxScale && m.m11() == m.m22() &&
        painter.compositionMode() == QPainter::CompositionMode_SourceOver) {
        // The transform may already include the device ratio or leave it out. At ratio 2, a corner
        // at 3.25 maps to 6.5 in the first case; in the second it maps to 3.25 and the factor
        // brings it to the same 6.5. Another scale would need a picture of another size, so it
        // gets none.
        if (std::abs(m.m11() - ratio) < 1e-9)
            at = m.map(bounds.topLeft());
        else if (std::abs(m.m11() - 1) < 1e-9)
            at = m.map(bounds.topLeft()) * ratio;
    }
    if (!at) {
        stroke(painter);
        return;
    }
    // Only the part below one pixel matters for the look of the edges. Rounding it to four places
    // keeps floating-point noise from making a new picture for what is the same position.
    const double fx = std::round((at->x() - std::floor(at->x())) * 1e4) / 1e4;
    const double fy = std::round((at->y() - std::floor(at->y())) * 1e4) / 1e4;
    const QSize pixels(static_cast<int>(std::ceil(bounds.width() * ratio + fx)) + 1,
                       static_cast<int>(std::ceil(bounds.height() * ratio + fy)) + 1);
    // The key must name everything that changes the pixels; a missing part would hand one ring the
    // track of another. The whole-pixel position is left out, so equal rings in different places
    // share a picture.
    const QString key = QStringLiteral("tw.ringtrack/%1x%2/%3/%4/%5/%6,%7")
                            .arg(circle.width(), 0, 'f', 4)
                            .arg(circle.height(), 0, 'f', 4)
                            .arg(lineWidth, 0, 'f', 3)
                            .arg(color.rgba(), 8, 16)
                            .arg(ratio, 0, 'f', 3)
                            .arg(fx, 0, 'f', 4)
                            .arg(fy, 0, 'f', 4);
    // Inside the picture the bounds start at the sub-pixel offset, and the picture is drawn that
    // much further up and left. With a corner at 3.25, ratio 2 and fx 0.5, the shift is 0.25 and
    // the picture lands at 3, which is device pixel 6 exactly, so copying does not blur it.
    const QPointF shift = QPointF(fx, fy) / ratio;
    const QPixmap picture = keptPicture(key, QSizeF(pixels) / ratio, ratio, [&](QPainter& p) {
        p.translate(shift - bounds.topLeft());
        stroke(p);
    });
    painter.drawPixmap(bounds.topLeft() - shift, picture);
}

// The row of ticks as coverage (opaque black where a tick is), shared by
// every meter of the same size and spacing: filling the many small rounded
// ticks is the costly part, colouring the row after it is cheap.
QImage tickRowMask(const QSize& pixels, double dpr, const QRectF& row, double tickWidth, double gap)
{
    // Holds up to 64 masks at the default cost of 1 each and drops the least recently used beyond
    // that. Callers get a QImage by value, which shares the pixels and stays valid after its entry
    // is dropped.
    static QCache<QString, QImage> masks(64);
    const QString key = QStringLiteral("%1x%2@%3 %4,%5,%6,%7 %8/%9")
                            .arg(pixels.width())
                            .arg(pixels.height())
                            .arg(dpr)
                            .arg(row.x())
                            .arg(row.y())
                            .arg(row.width())
                            .arg(row.height())
                            .arg(tickWidth)
                            .arg(gap);
    if (const QImage* cached = masks.object(key))
        return *cached;
    QImage mask(pixels, QImage::Format_ARGB32_Premultiplied);
    mask.setDevicePixelRatio(dpr);
    mask.fill(Qt::transparent);
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing);
    // The mask covers the whole row, since both the track and the fill are coloured from it.
    p.fillPath(TWTickRowShape{1, tickWidth, gap, false}.path(row), Qt::black);
    // Copying an image while a painter is active on it makes a deep copy, so painting ends before
    // the mask goes into the cache.
    p.end();
    masks.insert(key, new QImage(mask));
    return mask;
}

} // namespace

void TWRing::paintRing(QPainter& painter, const QRectF& square, double lineWidth, const QColor& track,
                       const QColor& stop0, const QColor& stop1, double fraction, bool showsFill)
{
    const QRectF circle = ringCircle(square, lineWidth);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    drawRingTrack(painter, circle, lineWidth, track);
    const double f = unitClamp(fraction);
    // A missing value and a zero fraction both leave the bare track.
    if (showsFill && f > 0) {
        // Start stop at the top, end stop where the fill ends, clockwise. Qt's
        // conical gradient runs counter-clockwise from the top.
        const double span = std::max(0.001, f);
        QConicalGradient gradient(circle.center(), 90);
        gradient.setColorAt(0, stop0);
        // Positions run counter-clockwise, so the end of the fill lies at 1 - f. For a quarter,
        // stop1 sits at 0.75, three o'clock, and the colours run from there to stop0 at 1, the
        // top. The stop0 at position 0 colours the round cap that reaches back past the top. The
        // upper clamp keeps a tiny fill from replacing the stop at 1; a full ring puts stop1 at 0
        // in place of stop0.
        gradient.setColorAt(std::clamp(1 - span, 0.0, 0.999), stop1);
        gradient.setColorAt(1, stop0);
        QPen pen(QBrush(gradient), lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.drawPath(circleArc(circle, 0, f));
    }
    painter.restore();
}

TWRing::TWRing(std::optional<double> value, TW::Metric metric, double lineWidth, TWRingOptions options,
               QWidget* parent)
    : TWWidget(parent), metric_(metric), lineWidth_(lineWidth), onDark_(options.onDark), fill_(this, value)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void TWRing::setLayerOpacity(double opacity)
{
    if (layerOpacity_ == opacity)
        return;
    layerOpacity_ = opacity;
    update();
}

void TWRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const auto [s0, s1] = TW::gradientStops(metric_, fill_.value());
    const auto paint = [&](QPainter& p) {
        paintRing(p, centredSquare(this), lineWidth_, resolve(onDark_ ? TW::trackOnDark() : TW::track()), resolve(s0),
                  resolve(s1), fill_.drawnFraction(), fill_.value().has_value());
    };
    if (layerOpacity_ >= 1) {
        paint(painter);
        return;
    }
    if (layerOpacity_ <= 0)
        return;
    // A small layer, so that the fill hides the track beneath it.
    const double dpr = devicePixelRatioF();
    // Sizes round up to whole pixels, so a width of 33 at ratio 1.5 gets 50. At least one pixel is
    // kept, because an image without size is null and cannot be painted on.
    QImage layer(QSize(std::max(1, int(std::ceil(width() * dpr))), std::max(1, int(std::ceil(height() * dpr)))),
                 QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the layer is drawn onto the widget.
        QPainter p(&layer);
        paint(p);
    }
    painter.setOpacity(layerOpacity_);
    painter.drawImage(QPointF(0, 0), layer);
}

TWConcentricRings::TWConcentricRings(std::vector<Ring> rings, double lineWidth, double gap,
                                     TWConcentricRingsOptions options, QWidget* parent)
    : TWWidget(parent), lineWidth_(lineWidth), gap_(gap), onDark_(options.onDark)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setRings(std::move(rings));
}

void TWConcentricRings::setRings(std::vector<Ring> rings)
{
    // Rings keep their identity (and so their fill) by id.
    std::vector<TWRing*> next;
    for (size_t i = 0; i < rings.size(); ++i) {
        TWRing* view = nullptr;
        for (size_t j = 0; j < rings_.size() && j < views_.size(); ++j) {
            // A view that is taken over is cleared from views_, so a repeated id cannot claim it
            // twice, and what remains afterwards is surplus. Going from a, b to b, c moves the
            // view of b to the front, creates one for c and deletes that of a. rings_ must still
            // hold the old list here, as its indices match those of views_.
            if (rings_[j].id == rings[i].id && views_[j]) {
                view = views_[j];
                views_[j] = nullptr;
                break;
            }
        }
        if (!view) {
            view = new TWRing(rings[i].value, rings[i].metric, lineWidth_, {.onDark = onDark_}, this);
            // A child created after its parent was shown stays hidden until it is shown itself.
            if (isVisible())
                view->show();
        } else {
            view->setValue(rings[i].value);
        }
        next.push_back(view);
    }
    for (TWRing* left : views_)
        delete left;
    views_ = std::move(next);
    rings_ = std::move(rings);
    layoutRings();
}

void TWConcentricRings::resizeEvent(QResizeEvent*)
{
    layoutRings();
}

void TWConcentricRings::layoutRings()
{
    const QRectF square = centredSquare(this);
    for (size_t i = 0; i < views_.size(); ++i) {
        const double inset = concentricInset(static_cast<int>(i), lineWidth_, gap_);
        // Each ring sits further in than the one before. If the inset passes half the side, the
        // width turns negative: a square of 40 with an inset of 22 gives -4, and the ring is
        // hidden below.
        const QRectF r = square.adjusted(inset, inset, -inset, -inset);
        views_[i]->setGeometry(r.toAlignedRect());
        // Raising in list order leaves later, inner rings on top of the outer ones, whose square
        // widgets cover the same area.
        views_[i]->raise();
        const double opacity = concentricOpacity(static_cast<int>(i));
        views_[i]->setVisible(opacity > 0 && r.width() > 0);
        views_[i]->setLayerOpacity(opacity);
    }
}

TWSegmentRing::TWSegmentRing(std::vector<TWRingSegment> segments, double lineWidth, double gapDegrees,
                             TWSegmentRingOptions options, QWidget* parent)
    : TWWidget(parent), segments_(std::move(segments)), lineWidth_(lineWidth), gapDegrees_(gapDegrees),
      onDark_(options.onDark)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(&progress_, &AnimatedValue::valueChanged, this, [this] { update(); });
    // Before it appears every arc is an empty stroke at its start.
    progress_.setValue(reduceMotion() ? 1 : 0);
}

void TWSegmentRing::setSegments(std::vector<TWRingSegment> segments)
{
    std::vector<double> before, after;
    for (const auto& s : segments_)
        before.push_back(s.fraction);
    for (const auto& s : segments)
        after.push_back(s.fraction);
    // Only the fractions decide whether to animate; when they are equal, new colours or ids just
    // cause a repaint.
    if (before == after) {
        segments_ = std::move(segments);
        update();
        return;
    }
    // Slide from the arcs on screen to the new ones.
    std::vector<SegmentArc> current;
    const double p = progress_.value();
    // arcs() must be read before segments_ is replaced, since it supplies the targets of the
    // movement still under way. Each is blended with its starting arc: an end going from 0.2 to
    // 0.4 stands at 0.3 when p is 0.5. Starting the next slide from these positions avoids a jump
    // when values change in mid-movement.
    for (const SegmentArc& arc : arcs()) {
        SegmentArc shown = arc;
        const auto old = std::find_if(fromArcs_.begin(), fromArcs_.end(), [&](const auto& a) { return a.id == arc.id; });
        if (old != fromArcs_.end()) {
            shown.start = old->start + (arc.start - old->start) * p;
            shown.end = old->end + (arc.end - old->end) * p;
        } else {
            // An arc without a predecessor was growing from its own start, so only its end is
            // scaled.
            shown.end = arc.start + (arc.end - arc.start) * p;
        }
        current.push_back(shown);
    }
    fromArcs_ = std::move(current);
    segments_ = std::move(segments);
    if (hasAppeared() && !reduceMotion()) {
        progress_.setValue(0);
        progress_.animateTo(1, Motion::springy(TW::fillSpring));
    } else {
        // Before the first appearance the progress waits at 0 for onFirstAppear to start it; with
        // reduced motion it goes straight to 1.
        progress_.setValue(hasAppeared() || reduceMotion() ? 1 : 0);
    }
    update();
}

void TWSegmentRing::onFirstAppear()
{
    // With no starting arcs left, every segment grows from its own start at the first appearance,
    // even if setSegments ran before it.
    fromArcs_.clear();
    progress_.animateTo(1, Motion::springUnlessReduced(TW::fillSpring, reduceMotion()));
}

void TWSegmentRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = ringCircle(centredSquare(this), lineWidth_);
    painter.setBrush(Qt::NoBrush);
    drawRingTrack(painter, circle, lineWidth_, resolve(onDark_ ? TW::trackOnDark() : TW::track()));
    const double p = reduceMotion() ? 1.0 : progress_.value();
    for (const SegmentArc& arc : arcs()) {
        double start = arc.start;
        double end = arc.start + (arc.end - arc.start) * p;
        // This is the same blend as in setSegments, and the two must agree or an interrupted slide
        // would jump. An id that is gone from the segments is not drawn any more, while a new one
        // grows from its start.
        const auto old = std::find_if(fromArcs_.begin(), fromArcs_.end(), [&](const auto& a) { return a.id == arc.id; });
        if (old != fromArcs_.end() && p < 1) {
            start = old->start + (arc.start - old->start) * p;
            end = old->end + (arc.end - old->end) * p;
        }
        if (end <= start)
            continue;
        // Flat caps end exactly at the arc's angles; round ones would reach into the gaps between
        // segments.
        painter.setPen(QPen(resolve(arc.color), lineWidth_, Qt::SolidLine, Qt::FlatCap));
        painter.drawPath(circleArc(circle, start, end));
    }
}

TWTickMeter::TWTickMeter(std::optional<double> value, TW::Metric metric, double height, double tickWidth,
                         double gap, TWTickMeterOptions options, QWidget* parent)
    : TWWidget(parent), metric_(metric), height_(height), tickWidth_(tickWidth), gap_(gap), onDark_(options.onDark),
      fill_(this, value)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize TWTickMeter::sizeHint() const
{
    return {160, static_cast<int>(std::ceil(height_))};
}

QSize TWTickMeter::minimumSizeHint() const
{
    return {static_cast<int>(std::ceil(tickWidth_)), static_cast<int>(std::ceil(height_))};
}

void TWTickMeter::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF row(0, (height() - height_) / 2, width(), height_);
    const double f = fill_.drawnFraction();
    const auto [s0, s1] = TW::gradientStops(metric_, fill_.value());
    const QColor track = resolve(onDark_ ? TW::trackOnDark() : TW::track());
    const QColor start = resolve(s0), end = resolve(s1);
    const double dpr = painter.device()->devicePixelRatioF();
    // The images depend on size, ratio and colours but not on the fraction, so a moving fill
    // reuses them. A new value rebuilds them only if it changes the gradient's colours.
    if (cache_.size != size() || cache_.dpr != dpr || cache_.track != track.rgba() || cache_.start != start.rgba() ||
        cache_.end != end.rgba()) {
        const QSize pixels(std::max(1, int(std::ceil(width() * dpr))), std::max(1, int(std::ceil(height() * dpr))));
        const QImage mask = tickRowMask(pixels, dpr, row, tickWidth_, gap_);
        auto paintRow = [&](const QBrush& brush) {
            // The mask shares its pixels with the cache, so each colouring works on a copy.
            // SourceIn then replaces the black with the brush and keeps the mask's alpha, which
            // preserves the smooth tick edges.
            QImage image = mask.copy();
            image.setDevicePixelRatio(dpr);
            QPainter p(&image);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(QRectF(QPointF(0, 0), QSizeF(pixels) / dpr), brush);
            return image;
        };
        // The gradient spans the whole row, so a tick has the colour of its place in the row
        // however many are lit.
        QLinearGradient gradient(row.topLeft(), row.topRight());
        gradient.setColorAt(0, start);
        gradient.setColorAt(1, end);
        cache_ = {size(), dpr, track.rgba(), start.rgba(), end.rgba(), paintRow(track), paintRow(gradient)};
    }
    painter.drawImage(QPointF(0, 0), cache_.trackImage);
    const TWTickRowShape active{f, tickWidth_, gap_, true};
    const int drawn = active.drawnCount(row.width());
    if (drawn <= 0)
        return;
    // Up to halfway into the gap after the last drawn tick.
    const double right = std::min(width() * 1.0, row.left() + (drawn - 1) * active.step(row.width()) + tickWidth_ +
                                                     std::max(0.0, active.step(row.width()) - tickWidth_) / 2);
    // With 5 ticks drawn, a tick width of 2 and a step of 5 from the left edge, right is 4 * 5 + 2
    // + 1.5 = 23.5, while the next tick starts at 25. The cut thus falls in the gap and slices no
    // tick. The source rectangle counts image pixels, hence the factor dpr.
    const QRectF target(0, 0, right, height());
    painter.drawImage(target, cache_.fillImage, QRectF(0, 0, right * dpr, height() * dpr));
}

TWCapsuleMeter::TWCapsuleMeter(std::optional<double> value, TW::Metric metric, double height,
                               TWCapsuleMeterOptions options, QWidget* parent)
    : TWWidget(parent), value_(value), metric_(metric), height_(height), onDark_(options.onDark), peak_(options.peak)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&fill_, &AnimatedValue::valueChanged, this, [this] { update(); });
    // The first value is set without animation.
    fill_.setValue(value_ ? unitClamp(*value_) : 0);
}

void TWCapsuleMeter::setValue(std::optional<double> value, std::optional<double> peak)
{
    value_ = value;
    peak_ = peak;
    fill_.animateTo(value_ ? unitClamp(*value_) : 0, Motion::springUnlessReduced(TW::fillSpring, reduceMotion()));
    // The peak is not animated, so a repaint is asked for even when the fraction stays the same.
    update();
}

QSize TWCapsuleMeter::sizeHint() const
{
    // Room for the peak marker's overhang above and below.
    return {160, static_cast<int>(std::ceil(height_ + 6))};
}

QSize TWCapsuleMeter::minimumSizeHint() const
{
    // The width never asks for less than the height, at which the capsule is a full circle.
    return {static_cast<int>(std::ceil(height_)), static_cast<int>(std::ceil(height_ + 6))};
}

void TWCapsuleMeter::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF bar(0, (height() - height_) / 2, width(), height_);
    // The drawn fill follows the animated fraction; the layout decides the
    // minimum dot and the marker.
    const double animated = reduceMotion() ? (value_ ? unitClamp(*value_) : 0) : fill_.value();
    paintMeter(painter, bar, value_, metric_, this, {.onDark = onDark_, .peak = peak_}, animated);
}

void TWCapsuleMeter::paintMeter(QPainter& painter, const QRectF& bar, std::optional<double> value, TW::Metric metric,
                                const QWidget* widget, TWCapsuleMeterOptions options, std::optional<double> drawn)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush((options.onDark ? TW::trackOnDark() : TW::track()).resolve(widget));
    painter.drawPath(capsulePath(bar));
    const double w = bar.width();
    const double h = bar.height();
    // Without a value there is no fraction, even if a drawn one is passed; with a value but no
    // drawn fraction, the clamped value is used.
    const std::optional<double> fraction =
        value ? std::optional<double>(drawn.value_or(unitClamp(*value))) : std::nullopt;
    const auto layout = capsuleMeterLayout(fraction, options.peak, w, h);
    // The marker is placed by the final value and the fill by the animated fraction, so the marker
    // does not move along with the fill.
    const auto target = capsuleMeterLayout(value, options.peak, w, h);
    if (layout.fillWidth > 0) {
        const QRectF fill(bar.left(), bar.top(), layout.fillWidth, h);
        const auto [s0, s1] = TW::gradientStops(metric, value);
        // Unlike the tick row, the gradient spans only the filled part, so its end colour sits at
        // the tip of the fill.
        QLinearGradient gradient(fill.topLeft(), fill.topRight());
        gradient.setColorAt(0, s0.resolve(widget));
        gradient.setColorAt(1, s1.resolve(widget));
        painter.setBrush(gradient);
        painter.drawPath(capsulePath(fill));
    }
    if (target.peakOffset) {
        // The marker is 2 wide and stands out by 3 above and below, the 6 that the size hints add
        // to the height.
        const QRectF marker(bar.left() + *target.peakOffset, bar.top() - 3, 2, h + 6);
        painter.setBrush(withOpacity(TW::color(metric).resolve(widget), 0.6));
        painter.drawPath(capsulePath(marker));
    }
    painter.restore();
}

} // namespace tw
