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

constexpr double dotSide = 7;
constexpr double dotGap = 5;
constexpr double horizontalPadding = 8;
constexpr double verticalPadding = 4;

QFont pillFont()
{
    return TWFont::style(TextStyle::caption, QFont::DemiBold);
}

QFont metricValueFont()
{
    return TWFont::style(TextStyle::headline);
}

} // namespace

FileConnectionPill::FileConnectionPill(LinuxFileConnectionStatus status, QWidget* parent)
    : TWWidget(parent), status_(std::move(status))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text());
}

void FileConnectionPill::setStatus(LinuxFileConnectionStatus status)
{
    if (status == status_)
        return;
    status_ = std::move(status);
    setAccessibleName(text());
    updateGeometry();
    update();
}

QString FileConnectionPill::text() const
{
    return LinuxFileTexts::connectionText(status_.value());
}

DynamicColor FileConnectionPill::color() const
{
    switch (status_.value()) {
    case LinuxFileConnectionStatus::Case::disconnected:
        return TW::systemSecondary();
    case LinuxFileConnectionStatus::Case::connecting:
        return TW::accent();
    case LinuxFileConnectionStatus::Case::connected:
        return TW::positive();
    case LinuxFileConnectionStatus::Case::failed:
        break;
    }
    return TW::critical();
}

QSize FileConnectionPill::sizeHint() const
{
    const QFontMetricsF metrics(pillFont());
    const double width = horizontalPadding * 2 + dotSide + dotGap + metrics.horizontalAdvance(text());
    const double height = verticalPadding * 2 + std::max(dotSide, metrics.height());
    return {int(std::ceil(width)), int(std::ceil(height))};
}

void FileConnectionPill::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tone = resolve(color());
    QColor wash = tone;
    wash.setAlphaF(tone.alphaF() * 0.12);
    const QRectF box = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(wash);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setBrush(tone);
    painter.drawEllipse(QRectF(horizontalPadding, (box.height() - dotSide) / 2, dotSide, dotSide));
    painter.setFont(pillFont());
    painter.setPen(tone);
    const double textLeft = horizontalPadding + dotSide + dotGap;
    painter.drawText(QRectF(textLeft, 0, box.width() - textLeft, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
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
    setAccessibleName(title_ + QLatin1Char(' ') + value_);
    updateGeometry();
    update();
}

QSize FileHeaderMetric::sizeHint() const
{
    const QFontMetricsF value(metricValueFont());
    const QFontMetricsF caption(TWFont::style(TextStyle::caption));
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
    painter.drawText(QRectF(0, value.height() + 2, width(), height() - value.height() - 2),
                     Qt::AlignLeft | Qt::AlignTop, title_);
}

} // namespace tw
