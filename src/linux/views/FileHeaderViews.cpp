/*
 * Draws the two header views from values pushed in by their owner. The pill derives its text and
 * colour from the connection status and leaves the painting to its base class, while the metric
 * measures and paints its own two lines of text. Both setters return early when nothing has
 * changed.
 */
#include "linux/views/FileHeaderViews.h"

#include "design/TW.h"
#include "design/TWFont.h"
#include "linux/views/LinuxFileTexts.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

QFont metricValueFont()
{
    return TWFont::style(TextStyle::headline);
}

} // namespace

// The base class is built first, so the text and colour are read from the status before it is
// moved into the member.
FileConnectionPill::FileConnectionPill(LinuxFileConnectionStatus status, QWidget* parent)
    : TWStatePill(textFor(status), colorFor(status), TWStatePillStyle::connection(), parent), status_(std::move(status))
{
}

void FileConnectionPill::setStatus(LinuxFileConnectionStatus status)
{
    if (status == status_)
        return;
    status_ = std::move(status);
    setState(textFor(status_), colorFor(status_));
}

QString FileConnectionPill::textFor(const LinuxFileConnectionStatus& status)
{
    return LinuxFileTexts::connectionText(status.value());
}

DynamicColor FileConnectionPill::colorFor(const LinuxFileConnectionStatus& status)
{
    switch (status.value()) {
    case LinuxFileConnectionStatus::Case::disconnected:
        return TW::systemSecondary();
    case LinuxFileConnectionStatus::Case::connecting:
        return TW::accent();
    case LinuxFileConnectionStatus::Case::connected:
        return TW::positive();
    case LinuxFileConnectionStatus::Case::failed:
        // Leaves the switch for the critical colour below, which also serves as the function's
        // final return.
        break;
    }
    return TW::critical();
}

FileHeaderMetric::FileHeaderMetric(QString title, QString value, DynamicColor tint, QWidget* parent)
    : TWWidget(parent), title_(std::move(title)), value_(std::move(value)), tint_(std::move(tint))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(title_ + QLatin1Char(' ') + value_);
}

void FileHeaderMetric::setValue(const QString& value)
{
    if (value == value_)
        return;
    value_ = value;
    // The accessible name contains the value, so it has to follow each change; the new text may
    // also need another width, hence the geometry update.
    setAccessibleName(title_ + QLatin1Char(' ') + value_);
    updateGeometry();
    update();
}

QSize FileHeaderMetric::sizeHint() const
{
    const QFontMetricsF value(metricValueFont());
    const QFontMetricsF caption(TWFont::style(TextStyle::caption));
    // The widest of the three wins, rounded up so that text is not cut: a value 63.4 wide over a
    // caption 41.2 wide gives 64, while two short texts give 58.
    const double width = std::max({double(minimumWidth), value.horizontalAdvance(value_), caption.horizontalAdvance(title_)});
    return {int(std::ceil(width)), int(std::ceil(value.height() + 2 + caption.height()))};
}

void FileHeaderMetric::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QFontMetricsF value(metricValueFont());
    painter.setFont(metricValueFont());
    painter.setPen(resolve(tint_));
    painter.drawText(QRectF(0, 0, width(), value.height()), Qt::AlignLeft | Qt::AlignVCenter, value_);
    painter.setFont(TWFont::style(TextStyle::caption));
    painter.setPen(resolve(TW::systemSecondary()));
    // The caption starts 2 below the value line, the same gap that sizeHint() adds; change both
    // together.
    painter.drawText(QRectF(0, value.height() + 2, width(), height() - value.height() - 2),
                     Qt::AlignLeft | Qt::AlignTop, title_);
}

} // namespace tw
