/*
 * Small text controls that mostly measure and paint themselves: their setters store a value, ask
 * for a new layout where the size may change and repaint, while the size hints and paint events
 * add up the same paddings and gaps separately. A number changed in one place must therefore
 * change in the other, or text is elided or misplaced. The segmented picker derives painting, hit
 * testing and its sliding indicator from one list of rectangles. The elided label differs: it
 * leaves painting to QLabel and hands it a shortened copy of the full text.
 */
#include "design/views/TWTextControls.h"

#include "design/SymbolImage.h"
#include "design/views/Painting.h"
#include "design/views/TWProminent.h"

#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <cmath>

namespace tw {

namespace {

int ceilInt(double v) { return static_cast<int>(std::ceil(v)); }

// Between a segment's symbol and its title.
constexpr double symbolGap = 5;

} // namespace

// --- Section header ----------------------------------------------------------

TWSectionHeader::TWSectionHeader(QString title, TWSectionHeaderOptions options, QWidget* parent)
    : TWWidget(parent), title_(std::move(title)), count_(options.count)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(title_);
    setTrailing(options.trailing);
}

void TWSectionHeader::setTitle(const QString& title)
{
    title_ = title;
    setAccessibleName(title_);
    updateGeometry();
    update();
}

void TWSectionHeader::setCount(std::optional<long long> count)
{
    count_ = count;
    updateGeometry();
    update();
}

void TWSectionHeader::setTrailing(QWidget* trailing)
{
    // The header owns its trailing widget: a replaced one is deleted later, from the event loop,
    // while passing the same widget again keeps it. Null just removes the present one.
    if (trailing_ && trailing_ != trailing)
        trailing_->deleteLater();
    trailing_ = trailing;
    if (trailing_) {
        trailing_->setParent(this);
        // Changing a widget's parent hides it, so it must be shown again explicitly.
        trailing_->show();
    }
    updateGeometry();
    // The header's own size may stay as it is, and then no resize event would come to place the
    // new widget. The handler ignores its argument, so null will do.
    resizeEvent(nullptr);
}

QString TWSectionHeader::countText() const
{
    return count_ ? QString::number(*count_) : QString();
}

QFont TWSectionHeader::titleFont() const
{
    return TWFont::tracked(TWFont::style(TextStyle::title3, QFont::DemiBold), -0.3);
}

QFont TWSectionHeader::countFont() const
{
    return TWFont::style(TextStyle::caption, QFont::DemiBold);
}

QSize TWSectionHeader::sizeHint() const
{
    const QFontMetricsF title(titleFont());
    double w = title.horizontalAdvance(title_);
    double h = title.height();
    if (count_) {
        const QFontMetricsF count(countFont());
        // A gap of 8 before the capsule, then 7 of padding on both sides of the digits: a count 20
        // wide adds 42. paintEvent() builds the capsule from the same numbers.
        w += 8 + count.horizontalAdvance(countText()) + 14;
        h = std::max(h, count.height() + 4);
    }
    if (trailing_) {
        const QSize t = trailing_->sizeHint();
        w += 8 + t.width();
        h = std::max<double>(h, t.height());
    }
    return {ceilInt(w), ceilInt(h)};
}

QSize TWSectionHeader::minimumSizeHint() const
{
    // The width may fall well below the hint because paintEvent() elides the title; the height may
    // not.
    return {60, sizeHint().height()};
}

void TWSectionHeader::resizeEvent(QResizeEvent*)
{
    if (!trailing_)
        return;
    const QSize t = trailing_->sizeHint();
    // Right-aligned and vertically centred at its hinted height, and cut to the header's width
    // when that is smaller. In a header 200 wide, a widget 60 wide starts at 140.
    const int w = std::min(t.width(), width());
    trailing_->setGeometry(width() - w, (height() - t.height()) / 2, w, t.height());
}

void TWSectionHeader::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont title = titleFont();
    const QFontMetricsF metrics(title);
    const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    // The trailing widget and the count take their room first and the title is elided into the
    // rest. With a width of 200, a trailing widget of 60 and a count 20 wide, the title gets 200 -
    // 68 - 42 = 90.
    const double available = width() - (trailing_ ? trailing_->width() + 8 : 0);
    double countWidth = 0;
    if (count_)
        countWidth = 8 + QFontMetricsF(countFont()).horizontalAdvance(countText()) + 14;
    const QString shown = elided(title, title_, std::max(0.0, available - countWidth));
    drawTextAt(painter, 0, baseline, shown, title, resolve(TW::ink()));
    if (count_) {
        const QFont countF = countFont();
        const QFontMetricsF cm(countF);
        // Measured from the elided title, so the capsule follows the text that is actually drawn.
        const double x = metrics.horizontalAdvance(shown) + 8;
        // The capsule sits on the title's baseline, text aligned with it.
        const QRectF capsule(x, baseline - cm.ascent() - 2, cm.horizontalAdvance(countText()) + 14, cm.height() + 4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(resolve(TW::track()));
        painter.drawPath(capsulePath(capsule));
        drawTextAt(painter, x + 7, baseline, countText(), countF, resolve(TW::inkSecondary()));
    }
}

// --- Eyebrow -------------------------------------------------------------------

TWEyebrow::TWEyebrow(QString text, TWEyebrowOptions options, QWidget* parent)
    : TWWidget(parent), text_(std::move(text)), symbol_(std::move(options.symbol)), tint_(options.tint),
      onDark_(options.onDark)
{
    // Clicks pass through to the widget below, so an eyebrow on a tappable card does not block it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(text_);
}

void TWEyebrow::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    setAccessibleName(text_);
    updateGeometry();
    update();
}

DynamicColor TWEyebrow::symbolColor() const
{
    // The tint colours the symbol alone; paintEvent() gives the text the secondary ink whether or
    // not there is a tint.
    return tint_.value_or(onDark_ ? TW::inkSecondaryOnDark() : TW::inkSecondary());
}

QSize TWEyebrow::sizeHint() const
{
    const QFontMetricsF metrics(TW::eyebrowFont());
    double w = metrics.horizontalAdvance(text_);
    if (symbol_)
        w += SymbolImage::boxSide(10) + 5;
    return {ceilInt(w), ceilInt(std::max(metrics.height(), SymbolImage::boxSide(10)))};
}

void TWEyebrow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont font = TW::eyebrowFont();
    const QFontMetricsF metrics(font);
    double x = 0;
    const double mid = height() / 2.0;
    if (symbol_) {
        const double side = SymbolImage::boxSide(10);
        SymbolImage::paint(painter, QRectF(0, mid - side / 2, side, side), *symbol_, resolve(symbolColor()));
        // Without a symbol the text starts at 0, which matches sizeHint() adding the box and its
        // gap of 5 only when there is one.
        x = side + 5;
    }
    const double baseline = mid - metrics.height() / 2 + metrics.ascent();
    drawTextAt(painter, x, baseline, elided(font, text_, width() - x), font,
               resolve(onDark_ ? TW::inkSecondaryOnDark() : TW::inkSecondary()));
}

// --- Value text ------------------------------------------------------------------

TWValueText::TWValueText(QString value, double size, QFont::Weight weight, TWValueTextOptions options,
                         QWidget* parent)
    : TWWidget(parent), unit_(std::move(options.unit)), size_(size), weight_(weight), onDark_(options.onDark),
      tint_(std::move(options.tint))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The first value is set without motion, since there is no earlier figure to roll from. A
    // missing numeric value counts as 0.
    figure_.setText(value, options.numeric.value_or(0), Motion::none());
    // The rolling figure is not a widget and cannot repaint itself; its change signal drives the
    // repaints while it rolls.
    connect(&figure_, &RollingText::changed, this, [this] { update(); });
    setAccessibleName(showsUnit() ? value + *unit_ : value);
}

void TWValueText::setValue(const QString& value, std::optional<double> numeric)
{
    // The text alone decides: the same text with another numeric value changes nothing.
    if (value == figure_.text())
        return;
    // Must be taken before setText() replaces the old text. It compares the number of characters,
    // not measured widths: "12" to "13" keeps the layout, "99" to "100" asks for a new one.
    const bool widthMayChange = value.size() != figure_.text().size();
    // A figure not on screen yet takes its value at once; only what the
    // user sees rolls.
    figure_.setText(value, numeric.value_or(0),
                    hasAppeared() && isVisible() ? Motion::springUnlessReduced(TW::valueSpring, reduceMotion())
                                                 : Motion::none());
    setAccessibleName(showsUnit() ? value + *unit_ : value);
    if (widthMayChange)
        updateGeometry();
    update();
}

void TWValueText::setTint(std::optional<DynamicColor> tint)
{
    tint_ = std::move(tint);
    update();
}

void TWValueText::setUnit(std::optional<QString> unit)
{
    unit_ = std::move(unit);
    updateGeometry();
    update();
}

QFont TWValueText::figureFont() const
{
    return TWFont::tracked(TWFont::system(size_, weight_), tracking());
}

QFont TWValueText::unitFont() const
{
    return TWFont::system(unitSize(), QFont::DemiBold);
}

QSize TWValueText::sizeHint() const
{
    const QFontMetricsF figure(figureFont());
    double w = figure.horizontalAdvance(figure_.text());
    // The unit is dereferenced wherever showsUnit() is true, so that test must hold only when a
    // unit is set.
    if (showsUnit())
        w += 3 + QFontMetricsF(unitFont()).horizontalAdvance(*unit_);
    // The extra pixel leaves some headroom before paintEvent() finds the text too wide and shrinks
    // it.
    return {ceilInt(w) + 1, ceilInt(figure.height())};
}

void TWValueText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont figure = figureFont();
    QFont unit = unitFont();
    double figureWidth = textWidth(figure, figure_.text());
    double unitWidth = showsUnit() ? 3 + textWidth(unit, *unit_) : 0;
    // One line, shrinking down to 0.6 of its size to fit.
    if (figureWidth + unitWidth > width() && figureWidth + unitWidth > 0) {
        const double scale = std::max(0.6, width() / (figureWidth + unitWidth));
        figure = TWFont::tracked(TWFont::system(size_ * scale, weight_), tracking() * scale);
        unit = TWFont::system(unitSize() * scale, QFont::DemiBold);
        // Measured again with the smaller fonts, because the unit's position below depends on the
        // widths really drawn.
        figureWidth = textWidth(figure, figure_.text());
        unitWidth = showsUnit() ? 3 * scale + textWidth(unit, *unit_) : 0;
    }
    const QFontMetricsF metrics(figure);
    const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    figure_.paint(painter, 0, baseline, figure, resolve(tint_.value_or(onDark_ ? TW::inkOnDark() : TW::ink())));
    // unitWidth includes the gap, so subtracting the bare text width leaves the gap, scaled or
    // not. The unit shares the figure's baseline and does not take its tint.
    if (showsUnit())
        drawTextAt(painter, figureWidth + (unitWidth - textWidth(unit, *unit_)), baseline, *unit_, unit,
                   resolve(onDark_ ? TW::inkSecondaryOnDark() : TW::inkSecondary()));
}

// --- Status pill -----------------------------------------------------------------

TWStatusPill::TWStatusPill(QString text, DynamicColor color, TWStatusPillOptions options, QWidget* parent)
    : TWWidget(parent), text_(std::move(text)), color_(color), onDark_(options.onDark), ripple_(this, options.pulses)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text_);
}

void TWStatusPill::setText(const QString& text)
{
    // The same text asks for no new layout or paint of what is around.
    if (text == text_)
        return;
    // Compared before the text is replaced. A change that keeps the width, such as between words
    // that measure the same, repaints the pill without disturbing the layout around it.
    const bool widthChanges = pillWidth(text) != pillWidth(text_);
    text_ = text;
    setAccessibleName(text_);
    if (widthChanges)
        updateGeometry();
    update();
}

void TWStatusPill::setColor(DynamicColor color)
{
    if (color == color_)
        return;
    color_ = color;
    update();
}

QSize TWStatusPill::sizeHint() const
{
    const QFontMetricsF metrics(TWFont::style(TextStyle::caption, QFont::DemiBold));
    return {ceilInt(pillWidth(text_)), ceilInt(5 + metrics.height() + 5)};
}

double TWStatusPill::pillWidth(const QString& text)
{
    const QFontMetricsF metrics(TWFont::style(TextStyle::caption, QFont::DemiBold));
    // Left padding 9, dot 7, gap 6, text, right padding 9: 31 besides the text. paintPillBody()
    // subtracts the same 31 when it elides.
    return 9 + 7 + 6 + metrics.horizontalAdvance(text) + 9;
}

void TWStatusPill::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The body leaves the dot's place empty; the ripple then paints the dot there, centred 12.5
    // from the left edge, which is the padding of 9 plus half the dot's 7.
    paintPillBody(painter, QRectF(rect()), text_, resolve(color_), onDark_, this);
    ripple_.paint(painter, QPointF(9 + 3.5, height() / 2.0), 7, resolve(color_));
}

void TWStatusPill::paintPill(QPainter& painter, const QRectF& rect, const QString& text, const QColor& tone,
                             bool onDark, const QWidget* widget)
{
    // Paints a pill into any rectangle with a dot drawn directly instead of by a widget's ripple.
    // The body restores the painter when it is done, so antialiasing has to be switched on again
    // for the dot.
    paintPillBody(painter, rect, text, tone, onDark, widget);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    TWLiveDot::paintDot(painter, QPointF(rect.left() + 9 + 3.5, rect.center().y()), 7, tone, false, 0.0);
    painter.restore();
}

void TWStatusPill::paintPillBody(QPainter& painter, const QRectF& rect, const QString& text, const QColor& tone,
                                 bool onDark, const QWidget* widget)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // On a dark card the fill and the text use fixed palette colours and the tone is left to the
    // dot. Elsewhere the tone colours the text as well, and at a tenth of its opacity the fill.
    painter.setBrush(onDark ? TW::insetFillOnDark().resolve(widget) : withOpacity(tone, 0.1));
    painter.drawPath(capsulePath(rect));
    const QFont font = TWFont::style(TextStyle::caption, QFont::DemiBold);
    const QFontMetricsF metrics(font);
    const double baseline = rect.top() + (rect.height() - metrics.height()) / 2 + metrics.ascent();
    drawTextAt(painter, rect.left() + 9 + 7 + 6, baseline, elided(font, text, rect.width() - 31), font,
               onDark ? TW::inkOnDark().resolve(widget) : tone);
    painter.restore();
}

// --- Legend row -------------------------------------------------------------------

TWLegendRow::TWLegendRow(std::optional<DynamicColor> color, QString label, QString value,
                         TWLegendRowOptions options, QWidget* parent)
    : TWWidget(parent), color_(color), label_(std::move(label)), value_(std::move(value)), onDark_(options.onDark),
      emphasized_(options.emphasized)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(label_ + QLatin1Char(' ') + value_);
}

void TWLegendRow::setValue(const QString& value)
{
    if (value == value_)
        return;
    value_ = value;
    setAccessibleName(label_ + QLatin1Char(' ') + value_);
    updateGeometry();
    update();
}

QSize TWLegendRow::sizeHint() const
{
    const QFontMetricsF label(TWFont::style(TextStyle::caption));
    const QFontMetricsF value(TWFont::style(TextStyle::caption, emphasized_ ? QFont::DemiBold : QFont::Medium));
    // Swatch 8, gap 6, label, gap of at least 6, value. In a wider row the extra room falls
    // between label and value, as paintEvent() aligns the value to the right edge.
    return {ceilInt(8 + 6 + label.horizontalAdvance(label_) + 6 + value.horizontalAdvance(value_)),
            ceilInt(std::max(label.height(), value.height()))};
}

QSize TWLegendRow::minimumSizeHint() const
{
    // Narrow rows are allowed since the label can be elided.
    return {40, sizeHint().height()};
}

void TWLegendRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double mid = height() / 2.0;
    const QRectF swatch(0, mid - 4, 8, 8);
    if (color_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(resolve(*color_));
        painter.drawPath(roundedRectPath(swatch, 2));
    } else {
        // A row without a colour gets an outlined swatch of the same size, so its label still
        // lines up with those of coloured rows.
        strokeInside(painter, swatch, 2, 1, resolve(onDark_ ? TW::inkTertiaryOnDark() : TW::inkTertiary()));
    }
    const QFont labelFont = TWFont::style(TextStyle::caption);
    const QFont valueFont = TWFont::style(TextStyle::caption, emphasized_ ? QFont::DemiBold : QFont::Medium);
    const QFontMetricsF lm(labelFont);
    // Label and value share this baseline, taken from the label's font, so a bolder value does not
    // sit higher or lower.
    const double baseline = mid - lm.height() / 2 + lm.ascent();
    const double valueWidth = textWidth(valueFont, value_);
    // The value is drawn whole and the label gives way: in a row 120 wide with a value of 40, the
    // label has 120 - 14 - 6 - 40 = 60. When nothing is left the room is 0, not negative.
    const double labelRoom = std::max(0.0, width() - 14 - 6 - valueWidth);
    drawTextAt(painter, 14, baseline, elided(labelFont, label_, labelRoom), labelFont,
               resolve(onDark_ ? TW::inkSecondaryOnDark() : TW::inkSecondary()));
    drawTextAt(painter, width() - valueWidth, baseline, value_, valueFont,
               resolve(onDark_ ? TW::inkOnDark() : TW::ink()));
}

// --- Segmented picker ---------------------------------------------------------------

TWSegmented::TWSegmented(QVariantList options, TitleFunction title, TWSegmentedOptions settings, QWidget* parent)
    : TWWidget(parent), options_(std::move(options)), title_(std::move(title)), compact_(settings.compact)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    connect(&slide_, &AnimatedValue::valueChanged, this, [this] { update(); });
}

void TWSegmented::setSymbols(SymbolFunction symbol)
{
    symbol_ = std::move(symbol);
    // Symbols widen the segments, so the layout has to be asked again and not just the paint.
    updateGeometry();
    update();
}

void TWSegmented::setOptions(QVariantList options)
{
    // The selection is kept by value, not by index: it follows its option to a new position, and
    // if the new options lack it, no segment is shown as selected.
    options_ = std::move(options);
    updateGeometry();
    update();
}

void TWSegmented::setSelection(const QVariant& selection)
{
    // Sets the selection without emitting selectionChosen(); that signal comes from choose(), so a
    // caller can sync the picker from its model without hearing an echo.
    if (selection == selection_)
        return;
    // Must be read before selection_ changes, because indicatorRect() looks up the current
    // selection.
    const QRectF from = indicatorRect();
    selection_ = selection;
    // The indicator slides only between two real places: with no earlier selection, or a new one
    // that is not among the options, it jumps. It also jumps with reduce motion on or while the
    // picker is hidden.
    const bool animate = !from.isEmpty() && selectedIndex().has_value() && !reduceMotion() && isVisible();
    indicatorFrom_ = from;
    if (animate) {
        // Back to the start first, since the previous slide left the value at or near 1.
        slide_.setValue(0);
        slide_.animateTo(1, Motion::springy(TW::selectionSpring));
    } else {
        // At 1 paintEvent() ignores indicatorFrom_ and draws the indicator at its target.
        slide_.setValue(1);
    }
    update();
}

std::optional<int> TWSegmented::selectedIndex() const
{
    // With equal options in the list, the first one counts as selected.
    for (int i = 0; i < options_.size(); ++i) {
        if (options_[i] == selection_)
            return i;
    }
    return std::nullopt;
}

void TWSegmented::setAccessibilityTextSize(bool on)
{
    accessibilitySize_ = on;
    // The scroll offset has meaning only at accessibility sizes, where segments keep their natural
    // width; a switch of mode starts again at the left end.
    scroll_ = 0;
    updateGeometry();
    update();
}

QFont TWSegmented::segmentFont(bool selected) const
{
    return TWFont::style(compact_ ? TextStyle::caption : TextStyle::footnote,
                         selected ? QFont::DemiBold : QFont::Medium);
}

double TWSegmented::naturalWidth(int index) const
{
    // The wider (semibold) weight, so a segment does not change size when chosen.
    double w = textWidth(segmentFont(true), title_(options_[index])) + 2 * (compact_ ? 10 : 12);
    // At the regular size, a title 40 wide needs 40 + 24 = 64; a symbol with a side of 16 adds 16
    // + 5, making 85.
    if (!symbol(options_[index]).isEmpty())
        w += symbolSide() + symbolGap;
    return w;
}

double TWSegmented::symbolSide() const
{
    return SymbolImage::boxSide(TWFont::size(compact_ ? TextStyle::caption : TextStyle::footnote));
}

double TWSegmented::trackNaturalWidth() const
{
    // An inset of 3 at both ends of the track and 2 between neighbours: three segments of 50 give
    // 6 + 150 + 4 = 160.
    double w = 6;
    for (int i = 0; i < options_.size(); ++i)
        w += naturalWidth(i) + (i > 0 ? 2 : 0);
    return w;
}

std::vector<QRectF> TWSegmented::segmentRects() const
{
    // One rectangle per option, in the same order, so an index into options_ is also one into this
    // list. Painting, hit testing and the indicator all use it and therefore agree, also when
    // scrolled.
    std::vector<QRectF> out;
    const int n = static_cast<int>(options_.size());
    // Also keeps the division by n below from dividing by zero.
    if (n == 0)
        return out;
    const double segmentHeight = height() - 6;
    if (accessibilitySize_) {
        // Natural widths laid end to end and shifted left by the scroll offset; segments may lie
        // partly or wholly outside the widget.
        double x = 3 - scroll_;
        for (int i = 0; i < n; ++i) {
            const double w = naturalWidth(i);
            out.emplace_back(x, 3, w, segmentHeight);
            x += w + 2;
        }
        return out;
    }
    // Equal shares of what the insets and gaps leave: a width of 160 with three segments gives
    // (160 - 6 - 4) / 3 = 50, placed at 3, 55 and 107, with the last ending 3 before the edge.
    const double share = (width() - 6 - 2.0 * (n - 1)) / n;
    for (int i = 0; i < n; ++i)
        out.emplace_back(3 + i * (share + 2), 3, std::max(0.0, share), segmentHeight);
    return out;
}

QRectF TWSegmented::indicatorRect() const
{
    const auto index = selectedIndex();
    // The empty rectangle tells setSelection() that there is no place to slide from.
    if (!index)
        return {};
    const auto rects = segmentRects();
    return rects[*index];
}

QSize TWSegmented::sizeHint() const
{
    const double minHeight = compact_ ? 28 : 32;
    const double text = QFontMetricsF(segmentFont(true)).height();
    // The 6 is the inset of 3 above and below that segmentRects() takes off again. For text 16
    // high at the regular size: max(32, 24) + 6 = 38, leaving segments 32 high.
    const double h = std::max(minHeight, text + 8) + 6;
    // At accessibility sizes the width asked for stops at 320, and the wheel reaches the segments
    // beyond it.
    if (accessibilitySize_)
        return {ceilInt(std::min(trackNaturalWidth(), 320.0)), ceilInt(h)};
    double widest = 0;
    for (int i = 0; i < options_.size(); ++i)
        widest = std::max(widest, naturalWidth(i));
    const int n = static_cast<int>(options_.size());
    // Segments share the width equally, so every one must be as wide as the widest for that title
    // to fit.
    return {ceilInt(6 + n * widest + 2.0 * std::max(0, n - 1)), ceilInt(h)};
}

QSize TWSegmented::minimumSizeHint() const
{
    if (accessibilitySize_)
        return {60, sizeHint().height()};
    // Without scrolling there is no other way to reach a hidden title, so the layout may not
    // squeeze the picker below its hint.
    return sizeHint();
}

void TWSegmented::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // With natural widths the segments may end before the widget does, and the track then ends
    // with them.
    const QRectF track = accessibilitySize_ ? QRectF(0, 0, std::min<double>(width(), trackNaturalWidth()), height())
                                            : QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(resolve(TWProminent::segmentTrack()));
    painter.drawPath(capsulePath(track));
    // Keeps scrolled segments and the indicator's glow inside the track's rounded ends.
    painter.setClipPath(capsulePath(track));

    const auto rects = segmentRects();
    const auto selected = selectedIndex();
    if (selected) {
        QRectF target = rects[*selected];
        const double t = slide_.value();
        // The target comes from the current rectangles at each paint, so a resize during the slide
        // still ends in the right place. Going from x 3 to 55, a value of 0.5 draws at 29. Values
        // above 1 draw at the target itself, so a spring's overshoot does not carry the indicator
        // past it.
        if (t < 1 && !indicatorFrom_.isEmpty()) {
            target = QRectF(indicatorFrom_.x() + (target.x() - indicatorFrom_.x()) * t,
                            indicatorFrom_.y() + (target.y() - indicatorFrom_.y()) * t,
                            indicatorFrom_.width() + (target.width() - indicatorFrom_.width()) * t,
                            indicatorFrom_.height() + (target.height() - indicatorFrom_.height()) * t);
        }
        // The selected segment is filled in the prominent accent, which
        // stands out from the track in both appearances.
        QPainterPath indicator = capsulePath(target);
        paintGlow(painter, indicator, QColor(0, 0, 0, 20), 3, QPointF(0, 1));
        painter.setBrush(resolve(TWProminent::fill()));
        painter.drawPath(indicator);
    }
    // Titles come after the indicator so that they lie on top of it. Their font and ink follow the
    // selection at once, not the slide.
    for (int i = 0; i < static_cast<int>(rects.size()); ++i) {
        const bool isSelected = selected && *selected == i;
        const QFont font = segmentFont(isSelected);
        const QString title = title_(options_[i]);
        const QString symbolName = symbol(options_[i]);
        const double pad = compact_ ? 10 : 12;
        const double side = symbolName.isEmpty() ? 0 : symbolSide();
        const double lead = symbolName.isEmpty() ? 0 : side + symbolGap;
        // What the paddings and the symbol leave: a segment 85 wide with a symbol of 16 has 85 -
        // 24 - 21 = 40 for its title, the reverse of naturalWidth().
        const QString shown = elided(font, title, std::max(0.0, rects[i].width() - 2 * pad - lead));
        const QFontMetricsF metrics(font);
        const QColor ink = resolve(isSelected ? TWProminent::ink() : TW::inkSecondary());
        // Symbol and title together are centred in the segment.
        const double x = rects[i].center().x() - (lead + metrics.horizontalAdvance(shown)) / 2;
        if (!symbolName.isEmpty())
            SymbolImage::paint(painter, QRectF(x, rects[i].center().y() - side / 2, side, side), symbolName, ink);
        const double baseline = rects[i].center().y() - metrics.height() / 2 + metrics.ascent();
        drawTextAt(painter, x + lead, baseline, shown, font, ink);
    }
}

void TWSegmented::mousePressEvent(QMouseEvent* event)
{
    // A press in a gap or outside a segment's rounded ends leaves -1, and the release then chooses
    // nothing.
    pressed_ = -1;
    const auto rects = segmentRects();
    for (int i = 0; i < static_cast<int>(rects.size()); ++i) {
        if (capsulePath(rects[i]).contains(event->position())) {
            pressed_ = i;
            break;
        }
    }
    event->accept();
}

void TWSegmented::mouseReleaseEvent(QMouseEvent* event)
{
    // Cleared whatever follows, so one press leads to one choice at most.
    const int pressed = std::exchange(pressed_, -1);
    if (pressed < 0)
        return;
    const auto rects = segmentRects();
    // Releasing outside the pressed segment cancels. The bounds test covers options replaced by a
    // shorter list between press and release.
    if (pressed < static_cast<int>(rects.size()) && capsulePath(rects[pressed]).contains(event->position()))
        choose(pressed);
    event->accept();
}

void TWSegmented::wheelEvent(QWheelEvent* event)
{
    if (!accessibilitySize_) {
        // Left unhandled, so a scroll view around the picker still scrolls when the pointer is
        // over it.
        event->ignore();
        return;
    }
    // The furthest useful offset: segments of 500 in a widget of 320 can scroll by 180, and a
    // track that fits cannot scroll.
    const double overflow = std::max(0.0, trackNaturalWidth() - width());
    const QPoint delta = event->angleDelta();
    // A horizontal movement wins over a vertical one. A wheel notch of 120 units moves the
    // segments by 30.
    scroll_ = std::clamp(scroll_ - (delta.x() != 0 ? delta.x() : delta.y()) / 4.0, 0.0, overflow);
    update();
    event->accept();
}

void TWSegmented::choose(int index)
{
    // A copy, so it stays valid if a slot replaces the options. The selection is set before the
    // signal, so slots already see the new one; the signal is also sent when the segment was
    // selected before.
    const QVariant option = options_[index];
    // Choosing the selected segment again sets the same value: no motion.
    setSelection(option);
    Q_EMIT selectionChosen(option);
}

// --- Elided label --------------------------------------------------------------

TWElidedLabel::TWElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), mode_(mode)
{
    // Plain text, because eliding cuts the string by characters and would break markup apart.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFullText(text);
}

void TWElidedLabel::setFullText(const QString& text)
{
    // The whole text is kept here; QLabel's own text() holds just the part that fits.
    fullText_ = text;
    updateShownText();
    updateGeometry();
}

QSize TWElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    // Measured on the full text, not the shown one: otherwise a label once shortened would ask for
    // its shortened width and not grow back.
    return {metrics.horizontalAdvance(fullText_) + margins.left() + margins.right() + 2 * margin(),
            metrics.height() + margins.top() + margins.bottom() + 2 * margin()};
}

QSize TWElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    // Room for an ellipsis is enough to show that text is there; an empty label needs none.
    const int ellipsis = fullText_.isEmpty() ? 0 : metrics.horizontalAdvance(QChar(0x2026));
    return {ellipsis + margins.left() + margins.right() + 2 * margin(), sizeHint().height()};
}

void TWElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    updateShownText();
}

void TWElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    // A new font changes both what fits in the present width and the width asked for.
    if (event->type() == QEvent::FontChange) {
        updateShownText();
        updateGeometry();
    }
}

void TWElidedLabel::updateShownText()
{
    // The inverse of the additions in sizeHint(): a contents rectangle 100 wide with a margin of 2
    // leaves 96 for the text.
    const int available = std::max(0, contentsRect().width() - 2 * margin());
    const QString shown = QFontMetrics(font()).elidedText(fullText_, mode_, available);
    // Most resizes of a label that fits change nothing, and the text is then left alone.
    if (shown != text())
        QLabel::setText(shown);
}

} // namespace tw
