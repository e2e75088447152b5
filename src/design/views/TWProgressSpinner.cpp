/*
 * Draws a ring of fading spokes and moves the brightest one on by a step at each timer tick.
 * Showing the widget starts the timer unless motion is reduced, in which case the spokes stand
 * still; hiding it stops the timer, and step_ keeps its place for the next showing.
 */
#include "design/views/TWProgressSpinner.h"

#include "design/TW.h"

#include <QPainter>
#include <QTimerEvent>

#include <cmath>

namespace tw {

namespace {

constexpr int spokes = 12;
// Twelve steps of 80 ms make one turn in 960 ms.
constexpr int stepMilliseconds = 80;

} // namespace

TWProgressSpinner::TWProgressSpinner(int side, QWidget* parent) : TWWidget(parent), side_(side)
{
    setObjectName(QStringLiteral("progressSpinner"));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QStringLiteral("progress"));
}

QSize TWProgressSpinner::sizeHint() const
{
    return {side_, side_};
}

void TWProgressSpinner::showEvent(QShowEvent* event)
{
    TWWidget::showEvent(event);
    if (!reduceMotion())
        timer_.start(stepMilliseconds, this);
}

void TWProgressSpinner::hideEvent(QHideEvent* event)
{
    timer_.stop();
    TWWidget::hideEvent(event);
}

void TWProgressSpinner::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != timer_.timerId()) {
        TWWidget::timerEvent(event);
        return;
    }
    step_ = (step_ + 1) % spokes;
    update();
}

void TWProgressSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    const QPointF centre(width() / 2.0, height() / 2.0);
    const double outer = side / 2.0;
    const double inner = outer * 0.45;
    const double thickness = std::max(1.5, side / 9.0);
    const QColor ink = resolve(TW::inkSecondary());
    for (int spoke = 0; spoke < spokes; ++spoke) {
        // The brightest spoke is the current step; the others fade behind it.
        const int age = (step_ - spoke + spokes) % spokes;
        QColor colour = ink;
        // Age 0 keeps the full alpha of the ink, and the oldest spoke, age 11, keeps 1 - 0.75 * 11
        // / 12, about 0.31 of it.
        colour.setAlphaF(ink.alphaF() * (1.0 - 0.75 * double(age) / spokes));
        QPen pen(colour, thickness, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // The quarter turn back puts spoke 0 at the top; y grows downwards, so higher spokes
        // follow clockwise.
        const double angle = 2 * M_PI * spoke / spokes - M_PI / 2;
        const QPointF direction(std::cos(angle), std::sin(angle));
        // The round cap adds half the thickness, so the line ends that much earlier to stay inside
        // the square.
        painter.drawLine(centre + direction * inner, centre + direction * (outer - thickness / 2));
    }
}

} // namespace tw
