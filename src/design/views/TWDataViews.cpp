/*
 * Measures and paints four data widgets, drawing text and shapes directly rather than through
 * labels, except for the stacked bar's legend rows. Sizing and painting take their numbers from
 * the same helpers or the same constants, so a gap or font changed in one place has to stay in
 * step with the other. Setters replace the stored data and then ask for a repaint, adding a
 * geometry update where the height can change. The bar and the histogram hold animated values
 * whose changes trigger repaints, and each paint reads the value of that moment. First appearance
 * starts those animations.
 */
#include "design/views/TWDataViews.h"

#include "design/views/Painting.h"
#include "design/views/TWTextControls.h"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace {

int ceilInt(double v) { return static_cast<int>(std::ceil(v)); }

// Both the measuring and the painting of the fact grid use these two fonts, so a change here moves
// the row height and the baselines together.
QFont factLabelFont() { return TWFont::style(TextStyle::caption, QFont::Medium); }
QFont factValueFont() { return TWFont::style(TextStyle::body, QFont::DemiBold); }

// A child that only paints through its owner.
class PaintThrough : public QWidget {
public:
    // The callback runs in every paint event, so whatever it captures has to live as long as this
    // widget can be painted.
    PaintThrough(std::function<void(QPainter&, const QRectF&)> paint, double height, QWidget* parent)
        : QWidget(parent), paint_(std::move(paint))
    {
        setFixedHeight(ceilInt(height));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paint_(painter, QRectF(rect()));
    }

private:
    std::function<void(QPainter&, const QRectF&)> paint_;
};

} // namespace

// --- Fact grid -----------------------------------------------------------------------

TWFactGrid::TWFactGrid(std::vector<Fact> facts, int columns, TWFactGridOptions options, QWidget* parent)
    : TWWidget(parent), facts_(std::move(facts)), columns_(std::max(0, columns)), onDark_(options.onDark)
{
    // The constructor has already raised a negative column count to 0, which the layout methods
    // treat as an empty grid.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TWFactGrid::setFacts(std::vector<Fact> facts)
{
    // Compared before the move, which replaces the old list. The height depends on the number of
    // facts and not on their text, so the same count needs only a repaint.
    const bool rowsChange = facts.size() != facts_.size();
    facts_ = std::move(facts);
    if (rowsChange)
        updateGeometry();
    update();
}

// One label line, a gap of 3 and one value line. The value is measured at its full size, so a
// value shrunk to fit leaves the row height unchanged.
double TWFactGrid::cellHeight() const
{
    return QFontMetricsF(factLabelFont()).height() + 3 + QFontMetricsF(factValueFont()).height();
}

// Fills the grid row by row, one rectangle per fact in the same order. With 3 columns and a width
// of 324, each column is (324 - 24) / 3 = 100 wide, and the fact at index 4 lands in row 1, column
// 1, at x = 112.
std::vector<QRectF> TWFactGrid::cellRects(double width) const
{
    std::vector<QRectF> out;
    if (columns_ <= 0)
        return out;
    // The floor of 10 keeps cells from vanishing or turning negative; below that width the grid
    // runs past its right edge.
    const double columnWidth = std::max(10.0, (width - 12.0 * (columns_ - 1)) / columns_);
    const double h = cellHeight();
    for (size_t i = 0; i < facts_.size(); ++i) {
        const int row = static_cast<int>(i) / columns_;
        const int column = static_cast<int>(i) % columns_;
        out.emplace_back(column * (columnWidth + 12), row * (h + 12), columnWidth, h);
    }
    return out;
}

DynamicColor TWFactGrid::valueColor(const Fact& fact) const
{
    return fact.tint.value_or(onDark_ ? TW::inkOnDark() : TW::ink());
}

// The width is ignored because text is shrunk or elided and never wrapped, which is why the size
// hints can pass 0.
int TWFactGrid::heightForWidth(int) const
{
    if (columns_ <= 0 || facts_.empty())
        return 0;
    // Rounds up to count a partly filled last row: 7 facts in 3 columns give (7 + 2) / 3 = 3 rows,
    // with 2 gaps between them.
    const int rows = static_cast<int>((facts_.size() + columns_ - 1) / columns_);
    return ceilInt(rows * cellHeight() + (rows - 1) * 12.0);
}

// Columns are equal, so the widest label or value sets the width of them all.
QSize TWFactGrid::sizeHint() const
{
    double widest = 0;
    for (const Fact& f : facts_)
        widest = std::max({widest, textWidth(factLabelFont(), f.label), textWidth(factValueFont(), f.value)});
    // At least one column, or the gap term below would be negative for a grid of none.
    const int columns = std::max(1, columns_);
    return {ceilInt(columns * std::max(widest, 10.0) + 12.0 * (columns - 1)), heightForWidth(0)};
}

QSize TWFactGrid::minimumSizeHint() const
{
    // Uses the same floor of 10 per column as cellRects(), so at this width the cells just fit.
    const int columns = std::max(1, columns_);
    return {ceilInt(columns * 10.0 + 12.0 * (columns - 1)), heightForWidth(0)};
}

void TWFactGrid::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The list is empty when there are no columns; otherwise it matches the facts index for index.
    const auto cells = cellRects(width());
    const QFont labelFont = factLabelFont();
    const QFontMetricsF lm(labelFont);
    const QColor labelColor = resolve(onDark_ ? TW::inkTertiaryOnDark() : TW::inkTertiary());
    for (size_t i = 0; i < cells.size(); ++i) {
        const Fact& fact = facts_[i];
        const QRectF& cell = cells[i];
        drawTextAt(painter, cell.left(), cell.top() + lm.ascent(), elided(labelFont, fact.label, cell.width()),
                   labelFont, labelColor);
        // Shrinking comes first, and eliding below uses the fitted font, so text is cut only if it
        // is still too wide.
        const QFont valueFont = fittedFont(factValueFont(), fact.value, cell.width(), 0.7);
        const QFontMetricsF vm(valueFont);
        const double valueTop = cell.top() + lm.height() + 3;
        // Centres a shrunken value in the full-size line. With a full height of 20, a fitted
        // height of 14 and an ascent of 11, the baseline is 3 + 11 = 14 below the top of the value
        // line.
        const double baseline = valueTop + (QFontMetricsF(factValueFont()).height() - vm.height()) / 2 + vm.ascent();
        drawTextAt(painter, cell.left(), baseline, elided(valueFont, fact.value, cell.width()), valueFont,
                   resolve(valueColor(fact)));
    }
}

// --- Stacked bar ------------------------------------------------------------------------

TWStackedBar::TWStackedBar(std::vector<Segment> segments, std::optional<Remainder> remainder, double height,
                           QWidget* parent)
    : TWWidget(parent), segments_(std::move(segments)), remainder_(std::move(remainder)), barHeight_(height)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    bar_ = new PaintThrough(
        [this](QPainter& painter, const QRectF& r) {
            // Worked out anew at each paint, which is how the running grow and slide animations
            // reach the screen.
            const auto widths = segmentWidths(r.width());
            double x = r.left();
            const double mid = r.center().y();
            for (size_t i = 0; i < widths.size(); ++i) {
                if (widths[i] > 0) {
                    painter.setPen(Qt::NoPen);
                    painter.setBrush(resolve(segments_[i].color));
                    painter.drawPath(capsulePath(QRectF(x, mid - barHeight_ / 2, widths[i], barHeight_)));
                }
                // The gap is added even after a segment too small to draw, in agreement with
                // trackWidth().
                x += widths[i] + 3;
            }
            // The track takes what is left after the last gap, and is left out when the segments
            // use up the bar.
            const double track = std::max(0.0, r.right() - x);
            if (track > 0) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(resolve(TW::track()));
                painter.drawPath(capsulePath(QRectF(x, mid - barHeight_ / 2, track, barHeight_)));
            }
        },
        barHeight_, this);
    layout->addWidget(bar_);
    legend_ = new QWidget(this);
    legendLayout_ = new QGridLayout(legend_);
    legendLayout_->setContentsMargins(0, 0, 0, 0);
    legendLayout_->setHorizontalSpacing(16);
    legendLayout_->setVerticalSpacing(8);
    legendLayout_->setColumnStretch(0, 1);
    legendLayout_->setColumnStretch(1, 1);
    layout->addWidget(legend_);
    // Only the bar is repainted on an animation step; the legend does not depend on either value.
    connect(&grow_, &AnimatedValue::valueChanged, bar_, [this] { bar_->update(); });
    connect(&slide_, &AnimatedValue::valueChanged, bar_, [this] { bar_->update(); });
    // At 0 the bar waits for its first appearance to grow; with reduced motion it starts at its
    // full extent.
    grow_.setValue(reduceMotion() ? 1 : 0);
    rebuildLegend();
}

double TWStackedBar::growFactor() const
{
    // Asked at each call, so a switch to reduced motion shows the full bar at the next paint, even
    // in the middle of the growth.
    if (reduceMotion())
        return 1;
    return grow_.value();
}

// Gives one width per segment, in order. While a slide runs, fractions are blended between the old
// and new values: from 0.2 to 0.6 at t = 0.5 gives 0.4.
std::vector<double> TWStackedBar::segmentWidths(double width) const
{
    std::vector<double> out;
    const double g = growFactor();
    const double t = reduceMotion() ? 1.0 : slide_.value();
    for (size_t i = 0; i < segments_.size(); ++i) {
        double f = segments_[i].fraction;
        // A segment with no predecessor at its index takes its new fraction at once. At 1 or
        // beyond, where a slide rests, the old fractions are no longer looked at.
        if (t < 1 && i < fromFractions_.size()) {
            // Fractions that are not finite count as 0 here, since a NaN would carry through the
            // blend.
            const double from = std::isfinite(fromFractions_[i]) ? std::clamp(fromFractions_[i], 0.0, 1.0) : 0.0;
            const double to = std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
            f = from + (to - from) * t;
        }
        out.push_back(stackedSegmentWidth(f, width, g));
    }
    return out;
}

// Counts a gap of 3 after every segment, including the one before the track: widths of 60 and 40
// in a bar of 200 leave 200 - 63 - 43 = 94.
double TWStackedBar::trackWidth(double width) const
{
    double used = 0;
    for (double w : segmentWidths(width))
        used += w + 3;
    return std::max(0.0, width - used);
}

// Counts entries, not lines of the grid: the legend sets two side by side, so 5 entries take 3
// lines.
int TWStackedBar::legendRowCount() const
{
    return static_cast<int>(segments_.size()) + (remainder_ ? 1 : 0);
}

void TWStackedBar::setSegments(std::vector<Segment> segments, std::optional<Remainder> remainder)
{
    // The old fractions have to be copied before the new segments are moved in, both for the
    // comparison and as the start of the slide.
    std::vector<double> before;
    for (const auto& s : segments_)
        before.push_back(s.fraction);
    std::vector<double> after;
    for (const auto& s : segments)
        after.push_back(s.fraction);
    segments_ = std::move(segments);
    remainder_ = std::move(remainder);
    // Changed labels, values or colours alone start no slide. Before the first appearance there is
    // none either, as the growth then shows the new fractions.
    if (before != after && hasAppeared() && !reduceMotion()) {
        fromFractions_ = before;
        // Set back to 0 so that the next paint still shows the old fractions; left at 1, the value
        // would have no distance to travel.
        slide_.setValue(0);
        slide_.animateTo(1, Motion::springy(TW::fillSpring));
    }
    rebuildLegend();
    bar_->update();
}

void TWStackedBar::rebuildLegend()
{
    // Deleting a layout item does not delete its widget, so both go, the widget first because it
    // is reached through the item.
    while (QLayoutItem* item = legendLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    int index = 0;
    for (const Segment& segment : segments_) {
        auto* row = new TWLegendRow(segment.color, segment.label, segment.value, {.emphasized = true}, legend_);
        legendLayout_->addWidget(row, index / 2, index % 2);
        ++index;
    }
    if (remainder_) {
        auto* row = new TWLegendRow(std::nullopt, remainder_->label, remainder_->value, {}, legend_);
        legendLayout_->addWidget(row, index / 2, index % 2);
    }
}

void TWStackedBar::onFirstAppear()
{
    grow_.animateTo(1, Motion::springUnlessReduced(TW::fillSpring, reduceMotion()));
}

// --- Mirror histogram -----------------------------------------------------------------------

TWMirrorHistogram::TWMirrorHistogram(Samples down, Samples up, double height, double spacing, double maxBarWidth,
                                     TWMirrorHistogramOptions options, QWidget* parent)
    : TWWidget(parent), down_(std::move(down)), up_(std::move(up)), height_(height), spacing_(spacing),
      slots_(options.slots), scale_(options.scale), maxBarWidth_(maxBarWidth)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(ceilInt(height_));
    // Unlike the stacked bar, this widget paints itself, so each step of the growth repaints all
    // of it.
    connect(&grow_, &AnimatedValue::valueChanged, this, [this] { update(); });
}

void TWMirrorHistogram::setSamples(Samples down, Samples up)
{
    down_ = std::move(down);
    up_ = std::move(up);
    update();
}

// Hides QWidget::layout(), which is not virtual: a call through this type returns the bars'
// geometry for the current width, not a Qt layout.
HistogramLayout TWMirrorHistogram::layout() const
{
    return mirrorHistogramLayout(down_, up_, slots_, scale_, width(), height_, spacing_, maxBarWidth_);
}

double TWMirrorHistogram::verticalScale() const
{
    if (reduceMotion())
        return 1;
    return grow_.value();
}

QSize TWMirrorHistogram::sizeHint() const
{
    return {240, ceilInt(height_)};
}

void TWMirrorHistogram::onFirstAppear()
{
    grow_.animateTo(1, Motion::springUnlessReduced(TW::appearSpring, reduceMotion()));
}

void TWMirrorHistogram::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = verticalScale();
    // Moving the centre line to the origin, scaling and moving back makes the bars grow out of
    // that line. With a height of 100 and a scale of 0.5, y = 10 is drawn at 30 while y = 50 stays
    // in place.
    painter.translate(0, height_ / 2);
    painter.scale(1, s);
    painter.translate(0, -height_ / 2);
    const QColor track = resolve(TW::track());
    const QColor downColor = resolve(TW::color(TW::Metric::networkDown));
    const QColor upColor = resolve(TW::color(TW::Metric::networkUp));
    painter.setPen(Qt::NoPen);
    const auto draw = [&painter](const HistogramBar& bar, const QColor& color) {
        painter.setBrush(color);
        painter.drawPath(roundedRectPath(bar.rect, bar.radius));
    };
    // Stubs are drawn before the bars so that bars lie on top; a position without a sample bar
    // shows its stubs alone.
    for (const HistogramPosition& item : layout().items) {
        draw(item.upperStub, track);
        draw(item.lowerStub, track);
        if (item.down)
            draw(*item.down, withOpacity(downColor, item.opacity));
        if (item.up)
            draw(*item.up, withOpacity(upColor, item.opacity));
    }
}

// --- Status headline ---------------------------------------------------------------------------

TWStatusHeadline::TWStatusHeadline(QString eyebrow, QString title, DynamicColor tone, TWStatusHeadlineOptions options,
                                   QWidget* parent)
    : TWWidget(parent), eyebrow_(std::move(eyebrow)), trailing_(std::move(options.trailing)), title_(std::move(title)),
      detail_(std::move(options.detail)), tone_(tone), onDark_(options.onDark), ripple_(this, options.pulses)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The text is painted and not held in child labels, so the accessible name is what a screen
    // reader has to go by.
    updateAccessibleName();
}

// Joins the parts in the order they are read on screen. It has to run after every change of text,
// as both text setters do.
void TWStatusHeadline::updateAccessibleName()
{
    QStringList parts{eyebrow_};
    if (trailing_)
        parts << *trailing_;
    parts << title_;
    if (detail_)
        parts << *detail_;
    setAccessibleName(parts.join(QLatin1Char(' ')));
}

void TWStatusHeadline::setTitle(const QString& title)
{
    title_ = title;
    updateAccessibleName();
    // A new title may wrap to a different number of lines, which changes the height.
    updateGeometry();
    update();
}

void TWStatusHeadline::setDetail(std::optional<QString> detail)
{
    detail_ = std::move(detail);
    updateAccessibleName();
    updateGeometry();
    update();
}

void TWStatusHeadline::setTone(DynamicColor tone, bool pulses)
{
    tone_ = tone;
    ripple_.setPulses(pulses);
}

// Chooses the title font and breaks the lines for a width. Measuring and painting both go through
// here, so the height reported matches the lines drawn.
TWStatusHeadline::Lines TWStatusHeadline::layoutLines(double width) const
{
    Lines lines;
    // Leaves room for the dot (9) and the gap after it (10); the detail below uses the full width.
    const double titleWidth = std::max(10.0, width - 9 - 10);
    // Up to two lines, shrinking to 0.8 of the size before truncating.
    for (double scale : {1.0, 0.9, 0.8}) {
        QFont f = TWFont::tracked(TWFont::system(TWFont::size(TextStyle::title2) * scale, QFont::Bold), -0.4 * scale);
        lines.titleFont = f;
        // Asks for up to three lines so that a title too long for two can be told apart from one
        // that fits; a limit of two would accept the first size every time.
        const QStringList wrapped = wrappedLines(f, title_, titleWidth, 3);
        if (wrapped.size() <= 2)
            break;
    }
    // If no size fitted, the font is the last one tried, at 0.8, and the title is held to two
    // lines.
    lines.title = wrappedLines(lines.titleFont, title_, titleWidth, 2);
    if (detail_)
        lines.detail = wrappedLines(TWFont::style(TextStyle::subheadline), *detail_, width, 2);
    return lines;
}

// Adds up the same blocks and gaps that paintEvent() steps through. An empty title still takes one
// line. An eyebrow of 16, two title lines of 24 and one detail line of 16 give 16 + 6 + 48 + 6 +
// 16 = 92.
double TWStatusHeadline::heightFor(const Lines& lines) const
{
    const QFontMetricsF eyebrow(TWFont::style(TextStyle::subheadline, QFont::DemiBold));
    const QFontMetricsF title(lines.titleFont);
    double h = eyebrow.height() + 6 + std::max<double>(9, title.lineSpacing() * std::max<qsizetype>(1, lines.title.size()));
    if (!lines.detail.isEmpty())
        h += 6 + QFontMetricsF(TWFont::style(TextStyle::subheadline)).lineSpacing() * lines.detail.size();
    return h;
}

int TWStatusHeadline::heightForWidth(int width) const
{
    return ceilInt(heightFor(layoutLines(width)));
}

QSize TWStatusHeadline::sizeHint() const
{
    const QFontMetricsF title(TWFont::tracked(TWFont::style(TextStyle::title2, QFont::Bold), -0.4));
    // Room for the title on one line at full size, kept between 200 and 560; a longer title wraps.
    // The eyebrow and the detail have no say in the width.
    const int w = ceilInt(std::max(9 + 10 + title.horizontalAdvance(title_), 200.0));
    return {std::min(w, 560), heightForWidth(std::min(w, 560))};
}

void TWStatusHeadline::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const Lines lines = layoutLines(w);

    // Eyebrow line, with the trailing note at its right end.
    const QFont eyebrowFont = TWFont::style(TextStyle::subheadline, QFont::DemiBold);
    const QFont trailingFont = TWFont::style(TextStyle::subheadline, QFont::Medium);
    const QFontMetricsF em(eyebrowFont);
    const double eyebrowBaseline = em.ascent();
    double trailingWidth = 0;
    if (trailing_) {
        // The note is placed first, in at most half the width, because the eyebrow gets what
        // remains: 300 wide with a note of 80 leaves 300 - 80 - 8 = 212.
        const QString shown = elided(trailingFont, *trailing_, std::max(0.0, w * 0.5));
        trailingWidth = textWidth(trailingFont, shown);
        drawTextAt(painter, w - trailingWidth, eyebrowBaseline, shown, trailingFont,
                   resolve(onDark_ ? TW::inkTertiaryOnDark() : TW::inkTertiary()));
    }
    drawTextAt(painter, 0, eyebrowBaseline, elided(eyebrowFont, eyebrow_, std::max(0.0, w - trailingWidth - 8)),
               eyebrowFont, resolve(onDark_ ? TW::inkSecondaryOnDark() : TW::inkSecondary()));

    // Title line: the status dot centred on the title's lines.
    const QFontMetricsF tm(lines.titleFont);
    const double titleTop = em.height() + 6;
    const double titleHeight = std::max<double>(9, tm.lineSpacing() * std::max<qsizetype>(1, lines.title.size()));
    // Half of 9 puts the dot's left edge at 0, and the title starts at 19, after the dot and its
    // gap of 10.
    ripple_.paint(painter, QPointF(4.5, titleTop + titleHeight / 2), 9, resolve(tone_));
    const QColor ink = resolve(onDark_ ? TW::inkOnDark() : TW::ink());
    for (int i = 0; i < lines.title.size(); ++i)
        drawTextAt(painter, 19, titleTop + i * tm.lineSpacing() + tm.ascent(), lines.title[i], lines.titleFont, ink);

    if (!lines.detail.isEmpty()) {
        const QFont detailFont = TWFont::style(TextStyle::subheadline);
        const QFontMetricsF dm(detailFont);
        // Starts below the title block's full height, which is never less than the dot's 9.
        const double top = titleTop + titleHeight + 6;
        for (int i = 0; i < lines.detail.size(); ++i)
            drawTextAt(painter, 0, top + i * dm.lineSpacing() + dm.ascent(), lines.detail[i], detailFont,
                       resolve(onDark_ ? TW::inkSecondaryOnDark() : TW::inkSecondary()));
    }
}

} // namespace tw
