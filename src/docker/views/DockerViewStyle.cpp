#include "docker/views/DockerViewStyle.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPixmapCache>

#include <algorithm>
#include <cmath>

namespace tw {

DynamicColor dockerToneColor(DockerTone tone)
{
    switch (tone) {
    case DockerTone::success: return TW::positive();
    case DockerTone::warning: return TW::warning();
    case DockerTone::critical: return TW::critical();
    case DockerTone::neutral: return TW::neutral();
    case DockerTone::muted: return TW::inkTertiaryOnDark();
    case DockerTone::secondary: return TW::systemSecondary();
    }
    return TW::systemSecondary();
}

namespace {

const QFont& pillFont()
{
    static const QFont font = TWFont::style(TextStyle::caption, QFont::Medium);
    return font;
}

const QFont& meterFont()
{
    static const QFont font = TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced);
    return font;
}

// Widths of the meter's figures: a table repaint draws the same few texts
// again and again, and measuring shapes the text each time.
double meterTextWidth(const QString& text)
{
    static const QFontMetricsF metrics(meterFont());
    static QHash<QString, double> widths;
    if (const auto it = widths.constFind(text); it != widths.constEnd())
        return *it;
    if (widths.size() > 4096)
        widths.clear();
    return *widths.insert(text, metrics.horizontalAdvance(text));
}

// The baseline that centres a line of `font` vertically in `rect`.
double centredBaseline(const QFont& font, const QRectF& rect)
{
    const QFontMetricsF metrics(font);
    return rect.top() + (rect.height() - metrics.height()) / 2 + metrics.ascent();
}

} // namespace

QSizeF DockerStatePill::size(DockerContainerState state)
{
    const QFontMetricsF metrics(pillFont());
    return {metrics.horizontalAdvance(title(state)) + 14, metrics.height() + 6};
}

void DockerStatePill::paint(QPainter& painter, const QRectF& rect, DockerContainerState state, ColorScheme scheme)
{
    const QSizeF pill = size(state);
    const QRectF box(rect.left(), rect.center().y() - pill.height() / 2, std::min(pill.width(), rect.width()),
                     pill.height());
    const QColor color = dockerToneColor(dockerStateTone(state)).resolve(scheme);
    const auto draw = [&](QPainter& p, const QRectF& target) {
        QColor fill = color;
        fill.setAlphaF(color.alphaF() * 0.12);
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(capsulePath(target), fill);
        p.setPen(color);
        p.setFont(pillFont());
        p.drawText(target, Qt::AlignCenter, title(state));
        p.restore();
    };
    if (box.width() < pill.width()) { // squeezed: drawn as it is cut
        draw(painter, box);
        return;
    }
    // A table draws the same few pills in every row: each is drawn once per
    // state, colour and scale and then copied.
    const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QString key = QStringLiteral("tw.docker.pill/%1/%2/%3")
                            .arg(int(state))
                            .arg(color.rgba(), 8, 16)
                            .arg(dpr, 0, 'f', 2);
    QPixmap picture;
    if (!QPixmapCache::find(key, &picture)) {
        QImage image(QSize(int(std::ceil(pill.width() * dpr)), int(std::ceil(pill.height() * dpr))),
                     QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            draw(p, QRectF(QPointF(0, 0), pill));
        }
        picture = QPixmap::fromImage(std::move(image));
        QPixmapCache::insert(key, picture);
    }
    painter.drawPixmap(box.topLeft(), picture);
}

double DockerTableMeter::fillWidth(double value, double trackWidth)
{
    const double fraction = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
    return std::max(3.0, trackWidth * fraction);
}

void DockerTableMeter::paint(QPainter& painter, const QRectF& rect, double value, const QString& text,
                             const DynamicColor& color, ColorScheme scheme)
{
    const QFont& font = meterFont();
    const double textWidth = meterTextWidth(text);
    painter.save();
    painter.setFont(font);
    painter.setPen(TW::ink().resolve(scheme));
    painter.drawText(QPointF(rect.left(), centredBaseline(font, rect)), text);
    const double trackWidth = std::clamp(rect.width() - textWidth - 6, 18.0, 44.0);
    const QRectF track(rect.left() + textWidth + 6, rect.center().y() - 2, trackWidth, 4);
    painter.fillPath(capsulePath(track), TW::track().resolve(scheme));
    const QRectF fill(track.left(), track.top(), std::min(trackWidth, fillWidth(value, trackWidth)), 4);
    painter.fillPath(capsulePath(fill), color.resolve(scheme));
    painter.restore();
}

DockerStatePillView::DockerStatePillView(DockerContainerState state, QWidget* parent) : QWidget(parent), state_(state)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void DockerStatePillView::setState(DockerContainerState state)
{
    if (state_ == state)
        return;
    state_ = state;
    updateGeometry();
    update();
}

QSize DockerStatePillView::sizeHint() const
{
    return DockerStatePill::size(state_).toSize() + QSize(1, 1);
}

void DockerStatePillView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    DockerStatePill::paint(painter, rect(), state_, colorSchemeOf(this));
}

DockerCardTitle::DockerCardTitle(QString title, QString symbol, DynamicColor color, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), symbol_(std::move(symbol)), color_(std::move(color))
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(title_);
}

QSize DockerCardTitle::sizeHint() const
{
    const QFont font = TWFont::style(TextStyle::headline);
    const QFontMetricsF metrics(font);
    const double side = SymbolImage::boxSide(font.pointSizeF());
    return QSizeF(side + 6 + metrics.horizontalAdvance(title_), std::max(side, metrics.height())).toSize() + QSize(1, 1);
}

void DockerCardTitle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont font = TWFont::style(TextStyle::headline);
    const QColor color = color_.resolve(colorSchemeOf(this));
    const double side = SymbolImage::boxSide(font.pointSizeF());
    SymbolImage::paint(painter, QRectF(0, (height() - side) / 2, side, side), symbol_, color);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRectF(side + 6, 0, width() - side - 6, height()), Qt::AlignVCenter | Qt::AlignLeft, title_);
}

} // namespace tw
