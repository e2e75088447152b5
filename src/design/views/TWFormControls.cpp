/*
 * Paints three form controls over Qt's abstract button and slider and keeps the user's changes
 * apart from values set by the caller. The switch passes on the button's clicked signal, which
 * setting the state in code does not emit. In the slider, keys, wheel and drags meet in the base
 * class's integer position, which sliderChange turns into a decimal value and announces unless
 * syncing_ is set. The picker stores a tag and derives index, title and check marks from it and
 * the menu's actions.
 */
#include "design/views/TWFormControls.h"

#include "design/SymbolImage.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"

#include <QAction>
#include <QActionGroup>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

// Decides whether focus earns a ring in the switch and the picker. Other reasons, such as a mouse
// click or the window becoming active again, give false, so focus that comes back that way shows
// no ring.
bool isKeyboardReason(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

// --- Switch ------------------------------------------------------------------------

TWSwitch::TWSwitch(const QString& accessibleTitle, QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setText(accessibleTitle);
    setAccessibleName(accessibleTitle);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&knob_, &AnimatedValue::valueChanged, this, [this] { update(); });
    // A click, the space key or accessibility's press: the user's change.
    connect(this, &QAbstractButton::clicked, this, [this](bool on) { Q_EMIT switched(on); });
}

void TWSwitch::setOn(bool on)
{
    // Holds back toggled; clicked does not come from setChecked, so switched stays quiet as well.
    // The blocker covers this object alone, so knob_ can still report its value.
    const QSignalBlocker blocker(this);
    setChecked(on);
    update();
}

void TWSwitch::checkStateSet()
{
    QAbstractButton::checkStateSet();
    // The user's turn slides the knob; a state set from outside jumps.
    if (turning_)
        knob_.animateTo(isChecked() ? 1 : 0, Motion::springUnlessReduced(TW::selectionSpring, TWWidget::reduceMotion()));
    else
        knob_.setValue(isChecked() ? 1 : 0);
}

void TWSwitch::nextCheckState()
{
    turning_ = true;
    QAbstractButton::nextCheckState();
    turning_ = false;
}

QSize TWSwitch::sizeHint() const { return {38, 22}; }

void TWSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = colorSchemeOf(this);
    if (!isEnabled())
        painter.setOpacity(0.45);
    const QSizeF size = sizeHint();
    const QRectF track(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    // A spring may run past its ends; the clamp keeps the knob inside the track and the blend
    // between the two colours.
    const double t = std::clamp(knob_.value(), 0.0, 1.0);

    // The track: the faint track colour, blending into the accent as it turns on.
    const QColor off = TW::track().resolve(s);
    const QColor on = TW::accent().resolve(s);
    const QColor fill = QColor::fromRgbF(float(off.redF() + (on.redF() - off.redF()) * t),
                                         float(off.greenF() + (on.greenF() - off.greenF()) * t),
                                         float(off.blueF() + (on.blueF() - off.blueF()) * t),
                                         float(off.alphaF() + (on.alphaF() - off.alphaF()) * t));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(capsulePath(track));
    strokeInsideCapsule(painter, track, 0.75, TW::border().resolve(s));
    if (hasFocus() && keyboardFocus_)
        strokeInsideCapsule(painter, track.adjusted(-3, -3, 3, 3), 2, withAlpha(TW::accent().resolve(s), 0.55));

    // The knob: white with a soft shadow, sliding from the leading end.
    const double inset = 2;
    // On the 38 × 22 track the knob is 18 across and travels 38 - 18 - 4 = 16 points, so x goes
    // from 2 to 18.
    const double side = track.height() - 2 * inset;
    const double x = track.left() + inset + t * (track.width() - side - 2 * inset);
    const QRectF knob(x, track.top() + inset, side, side);
    paintRoundedShadow(painter, knob, side / 2, QColor(0, 0, 0, 60), 3, QPointF(0, 1));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(Qt::white));
    painter.drawEllipse(knob);
}

void TWSwitch::focusInEvent(QFocusEvent* event)
{
    keyboardFocus_ = isKeyboardReason(event->reason());
    QAbstractButton::focusInEvent(event);
}

void TWSwitch::focusOutEvent(QFocusEvent* event)
{
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(event);
}

// --- Slider ------------------------------------------------------------------------

TWSlider::TWSlider(double minimum, double maximum, double step, QWidget* parent)
    : QAbstractSlider(parent), minimum_(minimum), maximum_(std::max(minimum, maximum)),
      step_(step > 0 ? step : 1), value_(minimum)
{
    setOrientation(Qt::Horizontal);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    const QSignalBlocker blocker(this);
    // Rounded, not cut, because a quotient of decimals can fall just under a whole number: 0.5 to
    // 2 by 0.05 gives positions 0 to 30. The initialisers rule out a negative span and a step of
    // zero.
    QAbstractSlider::setRange(0, int(std::lround((maximum_ - minimum_) / step_)));
    setSingleStep(1);
    setPageStep(std::max(1, QAbstractSlider::maximum() / 10));
}

double TWSlider::valueAt(int position) const
{
    // Rounded back onto the step grid: 0.5 + 7 * 0.05 is 0.85, not
    // 0.8500000000000001, so a stored value reads as the label shows it.
    const double raw = minimum_ + position * step_;
    // The clamp matters when the step does not divide the range: 0 to 1 by 0.35 rounds to 3 steps,
    // and position 3 would be 1.05 but answers 1.
    return std::clamp(std::round(raw * 1e9) / 1e9, minimum_, maximum_);
}

// Hides the base class's setValue(int). The value is kept as given and just the position is
// fitted: with minimum 0.5 and step 0.05, 0.87 is 7.4 steps, so the knob stands at position 7
// while value() answers 0.87. NaN and infinities show at the lowest position.
void TWSlider::setValue(double value)
{
    value_ = value;
    const int position = std::isfinite(value)
        ? std::clamp(int(std::lround((value - minimum_) / step_)), minimum(), maximum())
        : minimum();
    // The base setValue calls sliderChange before it returns. Without the flag, value_ would be
    // overwritten by the grid value and valueChosen emitted. The base class's own
    // valueChanged(int) still goes out when the position moves.
    syncing_ = true;
    QAbstractSlider::setValue(position);
    syncing_ = false;
    update();
}

// The one place that emits valueChosen. A press on the position already shown does not get here,
// so a value off the grid survives it.
void TWSlider::sliderChange(SliderChange change)
{
    QAbstractSlider::sliderChange(change);
    if (change != SliderValueChange || syncing_)
        return;
    // The keys, the wheel, a drag or accessibility moved it.
    const double chosen = valueAt(QAbstractSlider::value());
    if (chosen == value_)
        return;
    value_ = chosen;
    update();
    Q_EMIT valueChosen(chosen);
}

QSize TWSlider::sizeHint() const { return {160, 22}; }

QSize TWSlider::minimumSizeHint() const { return {60, 22}; }

QRectF TWSlider::trackRect() const
{
    // Inset by half a knob at both ends, so the knob stays inside the widget when its centre
    // reaches an end: at width 160 the track runs from 10 to 150.
    const double knob = 20;
    return QRectF(knob / 2, height() / 2.0 - 2, std::max(0.0, width() - knob), 4);
}

int TWSlider::positionAt(double x) const
{
    const QRectF track = trackRect();
    if (track.width() <= 0 || maximum() == minimum())
        return minimum();
    // At width 160 with 30 steps, x = 43 is 33 / 140 = 0.236 of the track, or 7.07 steps, so
    // position 7. A pointer beyond an end counts as that end.
    const double fraction = std::clamp((x - track.left()) / track.width(), 0.0, 1.0);
    return minimum() + int(std::lround(fraction * (maximum() - minimum())));
}

void TWSlider::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    dragging_ = true;
    // With the base class's tracking on, its default, a new slider position changes the value at
    // once, so valueChosen is emitted during the drag and not just at release.
    setSliderDown(true);
    setSliderPosition(positionAt(event->position().x()));
    event->accept();
}

void TWSlider::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_) {
        event->ignore();
        return;
    }
    setSliderPosition(positionAt(event->position().x()));
    event->accept();
}

void TWSlider::mouseReleaseEvent(QMouseEvent* event)
{
    if (!dragging_) {
        event->ignore();
        return;
    }
    dragging_ = false;
    setSliderPosition(positionAt(event->position().x()));
    setSliderDown(false);
    event->accept();
}

void TWSlider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = colorSchemeOf(this);
    if (!isEnabled())
        painter.setOpacity(0.45);
    const QRectF track = trackRect();
    // The knob follows the integer position, not value_. A range of one position gets a span of 1,
    // which avoids dividing by zero and leaves the knob at the start.
    const double span = std::max(1, maximum() - minimum());
    const double fraction = double(QAbstractSlider::value() - minimum()) / span;
    painter.setPen(Qt::NoPen);
    painter.setBrush(TW::track().resolve(s));
    painter.drawPath(capsulePath(track));
    QRectF filled = track;
    filled.setWidth(track.width() * fraction);
    if (filled.width() > 0) {
        painter.setBrush(TW::accent().resolve(s));
        painter.drawPath(capsulePath(filled));
    }

    const double side = 20;
    const QRectF knob(track.left() + track.width() * fraction - side / 2, height() / 2.0 - side / 2, side, side);
    paintRoundedShadow(painter, knob, side / 2, QColor(0, 0, 0, 60), 3, QPointF(0, 1));
    painter.setBrush(QColor(Qt::white));
    painter.drawEllipse(knob);
    strokeInside(painter, knob, side / 2, 0.5, TW::border().resolve(s));
    if (hasFocus())
        strokeInside(painter, knob.adjusted(-2, -2, 2, 2), side / 2 + 2, 2, withAlpha(TW::accent().resolve(s), 0.55));
}

// --- Picker ------------------------------------------------------------------------

TWPicker::TWPicker(const QString& accessibleTitle, QWidget* parent) : QAbstractButton(parent), menu_(new QMenu(this))
{
    setAccessibleName(accessibleTitle);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        refreshChecks();
        menu_->popup(menuPosition());
    });
}

QAction* TWPicker::addRow(const QString& title, const QVariant& tag)
{
    QAction* row = menu_->addAction(title);
    row->setCheckable(true);
    row->setData(tag);
    // Triggering a checkable action flips its own mark, so choosing the row already chosen would
    // uncheck it; setCurrentTag restores the marks from tag_. It runs before the signal, so slots
    // see the new tag.
    connect(row, &QAction::triggered, this, [this, row] {
        const QVariant chosen = row->data();
        setCurrentTag(chosen);
        Q_EMIT rowChosen(chosen);
    });
    refreshChecks();
    updateGeometry();
    update();
    return row;
}

QList<QAction*> TWPicker::rows() const { return menu_->actions(); }

void TWPicker::setCurrentTag(const QVariant& tag)
{
    tag_ = tag;
    refreshChecks();
    setText(currentTitle());
    update();
}

std::optional<int> TWPicker::currentIndex() const
{
    // An invalid tag means no choice, even where a row's data is invalid too, since two invalid
    // variants compare equal. With duplicate tags the first row wins.
    const QList<QAction*> all = rows();
    for (int i = 0; i < all.size(); ++i)
        if (tag_.isValid() && all[i]->data() == tag_)
            return i;
    return std::nullopt;
}

QString TWPicker::currentTitle() const
{
    const auto index = currentIndex();
    return index ? rows().at(*index)->text() : QString();
}

void TWPicker::refreshChecks()
{
    const auto index = currentIndex();
    const QList<QAction*> all = rows();
    for (int i = 0; i < all.size(); ++i)
        all[i]->setChecked(index && *index == i);
}

QPoint TWPicker::menuPosition() const { return mapToGlobal(QPoint(0, height() + 4)); }

namespace {

// The field's parts across: the leading padding, the title, a gap, the
// chevrons and the trailing padding, inside the half-point border inset on
// each side that the outline is drawn on.
constexpr double pickerBorderInset = 0.5;
constexpr double pickerLeading = 12;
constexpr double pickerGap = 8;
constexpr double pickerChevron = 10;
constexpr double pickerTrailing = 12;
// 1 + 12 + 8 + 10 + 12 = 43 points beside the title. sizeHint adds this sum and displayedTitle
// takes it off; if they differed, titles could be cut at the hinted width.
constexpr double pickerChrome = 2 * pickerBorderInset + pickerLeading + pickerGap + pickerChevron + pickerTrailing;

} // namespace

QString TWPicker::displayedTitle() const
{
    return elided(TWFont::style(TextStyle::body), currentTitle(), std::max(0.0, width() - pickerChrome));
}

QSize TWPicker::sizeHint() const
{
    // Measured over all rows, so the width does not change with the choice. A widest title of
    // 100.4 gives 143.4, rounded up to 144; a text height of 16 gives 26, so the minimum of 28
    // applies.
    const QFontMetricsF metrics(TWFont::style(TextStyle::body));
    double widest = 0;
    for (QAction* row : rows())
        widest = std::max(widest, metrics.horizontalAdvance(row->text()));
    return {int(std::ceil(widest + pickerChrome)), std::max(28, int(std::ceil(metrics.height())) + 10)};
}

QSize TWPicker::minimumSizeHint() const { return {80, sizeHint().height()}; }

void TWPicker::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = colorSchemeOf(this);
    if (!isEnabled())
        painter.setOpacity(0.45);
    const QRectF r = QRectF(rect()).adjusted(pickerBorderInset, pickerBorderInset, -pickerBorderInset, -pickerBorderInset);
    const double radius = 7;
    painter.setPen(Qt::NoPen);
    painter.setBrush(TW::insetFill().resolve(s));
    painter.drawPath(roundedRectPath(r, radius));
    strokeInside(painter, r, radius, 0.75, TW::border().resolve(s));
    if (isDown())
        painter.fillPath(roundedRectPath(r, radius), withAlpha(TW::ink().resolve(s), 0.06));
    if (hasFocus() && keyboardFocus_)
        strokeInside(painter, r, radius, 2, withAlpha(TW::accent().resolve(s), 0.55));

    const QFont font = TWFont::style(TextStyle::body);
    const QFontMetricsF metrics(font);
    const double chevron = pickerChevron;
    // Centres the line's full height: centre 14, height 16 and ascent 12 put the baseline at 14 -
    // 8 + 12 = 18.
    const double baseline = r.center().y() - metrics.height() / 2 + metrics.ascent();
    drawTextAt(painter, r.left() + pickerLeading, baseline, displayedTitle(), font, TW::ink().resolve(s));
    SymbolImage::paint(painter, QRectF(r.right() - pickerTrailing - chevron, r.center().y() - chevron / 2 - 1, chevron, chevron + 2),
                       QStringLiteral("chevron.up.chevron.down"), TW::inkSecondary().resolve(s));
}

void TWPicker::focusInEvent(QFocusEvent* event)
{
    keyboardFocus_ = isKeyboardReason(event->reason());
    QAbstractButton::focusInEvent(event);
}

void TWPicker::focusOutEvent(QFocusEvent* event)
{
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(event);
}

} // namespace tw
