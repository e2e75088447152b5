/*
 * Builds the four summary cards from one Docker snapshot and keeps them current without rebuilding
 * them. The constructor creates the widgets once, names the labels whose text will change and
 * places the cards in the grid; apply() then finds those labels by name and writes the texts of
 * the model into them. A later snapshot takes the same way through setSnapshot(), so the bars move
 * on from where they were. Width is handled apart from the data: a resize picks one to four
 * columns, and the cards move only when that number changes.
 */
#include "docker/views/DockerMetricCards.h"

#include "docker/views/DockerViewStyle.h"

#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "design/views/SheetControls.h"
#include "design/views/TWRing.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tw {

DockerProgressMetric::DockerProgressMetric(QString label, DynamicColor color, QWidget* parent)
    : QWidget(parent), label_(std::move(label)), color_(std::move(color))
{
    // The height stays at that of the size hint; only the width follows the card.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(label_);
    // Each step of the bar or the figure schedules a repaint of the whole metric, so paintEvent()
    // just draws the values of the moment. qOverload<>() is needed because QWidget::update() has
    // several overloads.
    connect(&bar_, &AnimatedValue::valueChanged, this, qOverload<>(&QWidget::update));
    connect(&figure_, &RollingText::changed, this, qOverload<>(&QWidget::update));
}

// One motion serves both the bar and the figure, so they run over the same time on the same curve.
Motion DockerProgressMetric::motion(bool reduceMotion)
{
    return reduceMotion ? Motion::none() : Motion::timed({0.23, 1, 0.32, 1}, 0.45);
}

// Takes a fraction, not a percentage: 0.375 fills three eighths of the bar. The text is passed
// separately and may say more than the bar can show.
void DockerProgressMetric::set(double value, const QString& text)
{
    // NaN and infinity empty the bar, other values are held within 0 to 1. The finite check comes
    // first because std::clamp would let NaN through.
    const double v = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
    const Motion m = motion(DesktopAppearance::reduceMotionEnabled());
    // Compares with the last target, not with the fraction shown now, so setting the same value
    // again during a motion does not start it anew.
    if (v != target_) {
        target_ = v;
        if (m.kind == Motion::Kind::none)
            bar_.setValue(v);
        else
            bar_.animateTo(v, m);
    }
    // The text is set even when the bar stays put: CPU totals of 130% and 180% both give a bar of
    // 1.0 but read differently.
    figure_.setText(text, v, m);
    setAccessibleDescription(text);
    update();
}

namespace {

QFont metricLabelFont()
{
    return TWFont::style(TextStyle::caption);
}

QFont metricFigureFont()
{
    return TWFont::style(TextStyle::caption, QFont::DemiBold, FontDesign::monospaced);
}

} // namespace

// Room for the label, a 12-point gap and the current figure side by side, and below the text line
// a 4-point gap and the 6-point bar row. Fonts must be the ones paintEvent() uses, hence the two
// shared font functions.
QSize DockerProgressMetric::sizeHint() const
{
    const QFontMetricsF label(metricLabelFont());
    const QFontMetricsF figure(metricFigureFont());
    const double line = std::max(label.height(), figure.height());
    return {int(std::ceil(label.horizontalAdvance(label_) + 12 + figure.horizontalAdvance(figure_.text()))),
            int(std::ceil(line + 4 + 6))};
}

// Lets the metric shrink to 60 points in a narrow card while keeping its full height.
QSize DockerProgressMetric::minimumSizeHint() const
{
    return {60, sizeHint().height()};
}

void DockerProgressMetric::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = colorSchemeOf(this);
    const QFont labelFont = metricLabelFont();
    const QFont figureFont = metricFigureFont();
    const QFontMetricsF label(labelFont);
    const QFontMetricsF figure(figureFont);
    const double line = std::max(label.height(), figure.height());
    // Centres the label in the taller of the two fonts' heights: with a line of 16, a label height
    // of 14 and an ascent of 11, the baseline lies at 1 + 11 = 12.
    const double baseline = (line - label.height()) / 2 + label.ascent();
    painter.setFont(labelFont);
    painter.setPen(TW::systemSecondary().resolve(scheme));
    painter.drawText(QPointF(0, baseline), label_);
    painter.save();
    // Keeps whatever the figure draws while rolling inside the text line, off the bar below. The
    // save and restore around it end the clip before the track is painted.
    painter.setClipRect(QRectF(0, 0, width(), line));
    const double figureBaseline = (line - figure.height()) / 2 + figure.ascent();
    // Right-aligned by the width of the current text.
    figure_.paint(painter, width() - figure.horizontalAdvance(figure_.text()), figureBaseline, figureFont,
                  TW::ink().resolve(scheme));
    painter.restore();
    // The bar: a 4-point track in a 6-point row, filled up to the value.
    const QRectF track(0, line + 4 + 1, width(), 4);
    painter.fillPath(capsulePath(track), TW::track().resolve(scheme));
    const double shown = std::clamp(bar_.value(), 0.0, 1.0);
    // At zero nothing is filled. Any larger value gets at least 4 points, the height of the track,
    // so the capsule keeps its round ends: 1% of 200 points would be 2 and is drawn as 4.
    if (shown > 0)
        painter.fillPath(capsulePath(QRectF(track.left(), track.top(), std::max(4.0, width() * shown), 4)),
                         color_.resolve(scheme));
}

// The circular capacity gauge of running containers, with the total inside.
class DockerMetricCards::Gauge : public QWidget {
public:
    explicit Gauge(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(78, 78); }
    // Sets the filled share of the ring: 3 running out of a range of 12 gives 0.25. A range of
    // zero or less leaves the ring empty instead of dividing by it.
    void set(int running, double range)
    {
        fraction_ = range > 0 ? std::clamp(running / range, 0.0, 1.0) : 0;
        // Only a provisional text. No containers and a single stopped one both arrive as running
        // 0, range 1, and both give "0" here; setTotal() must follow with the real count.
        total_ = QString::number(int(range == 1 && running == 0 ? 0 : range));
        update();
    }
    // Asks for no repaint itself. It relies on set() having just called update(), which only
    // queues the painting, so the text replaced here is the one drawn.
    void setTotal(int total) { total_ = QString::number(total); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        const QColor green = TW::positive().resolve(scheme);
        // The coordinates here and below are fixed and fit only the 78-point square set in the
        // constructor.
        TWRing::paintRing(painter, QRectF(4, 4, 70, 70), 6, TW::track().resolve(scheme), green, green, fraction_,
                          true);
        painter.setPen(TW::ink().resolve(scheme));
        painter.setFont(TWFont::style(TextStyle::title3, QFont::Bold, FontDesign::monospaced));
        painter.drawText(QRectF(0, 18, 78, 26), Qt::AlignCenter, total_);
        painter.setPen(TW::systemSecondary().resolve(scheme));
        painter.setFont(TWFont::style(TextStyle::caption2));
        painter.drawText(QRectF(0, 44, 78, 16), Qt::AlignCenter, localized("总数"));
    }

private:
    double fraction_ = 0;
    QString total_ = QStringLiteral("0");
};

namespace {

StyledLabel* caption(const QString& text, QFont::Weight weight = QFont::Normal,
                     std::optional<DynamicColor> color = TW::systemSecondary(), bool mono = false)
{
    return new StyledLabel(text,
                           TWFont::style(TextStyle::caption, weight, mono ? FontDesign::monospaced : FontDesign::standard),
                           color);
}

// The 8-point square of a legend row.
class Swatch : public QWidget {
public:
    explicit Swatch(DynamicColor color) : color_(std::move(color)) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(roundedRectPath(QRectF(rect()), 2), color_.resolve(colorSchemeOf(this)));
    }

private:
    DynamicColor color_;
};

// Hands the still empty figure label back through value, so the caller can name it; the row itself
// goes to the layout that takes it.
QWidget* legendRow(const DynamicColor& color, const QString& label, StyledLabel*& value)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);
    auto* swatch = new Swatch(color);
    layout->addWidget(swatch);
    layout->addWidget(caption(label));
    layout->addStretch(1);
    value = caption(QString(), QFont::DemiBold, std::nullopt, true);
    layout->addWidget(value);
    return row;
}

QWidget* keyValue(const QString& label, StyledLabel*& value)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(caption(label));
    layout->addStretch(1);
    value = caption(QString(), QFont::Medium, std::nullopt, true);
    layout->addWidget(value);
    return row;
}

TWSurface* card(QWidget* content)
{
    auto* surface = new TWSurface(22, TW::card(), TWSurfaceOptions{14});
    surface->setContent(content);
    surface->setMinimumHeight(142);
    return surface;
}

} // namespace

// The variable label is reused for one value label after another. Each must get its object name
// before the next row overwrites the pointer, as the name is the only way apply() reaches it
// later.
DockerMetricCards::DockerMetricCards(const DockerServerSnapshot& snapshot, QWidget* parent)
    : QWidget(parent), model_(DockerMetricCardsModel::make(snapshot))
{
    StyledLabel* label = nullptr;

    // Containers.
    auto* containers = new QWidget;
    auto* containersRow = new QHBoxLayout(containers);
    containersRow->setContentsMargins(0, 0, 0, 0);
    containersRow->setSpacing(16);
    gauge_ = new Gauge;
    containersRow->addWidget(gauge_, 0, Qt::AlignVCenter);
    auto* legend = new QVBoxLayout;
    legend->setSpacing(9);
    legend->addWidget(new DockerCardTitle(localized("容器"), QStringLiteral("shippingbox"), TW::accent()));
    legend->addWidget(legendRow(TW::positive(), localized("运行中"), label));
    label->setObjectName(QStringLiteral("running"));
    legend->addWidget(legendRow(TW::systemSecondary(), localized("已停止"), label));
    label->setObjectName(QStringLiteral("stopped"));
    legend->addWidget(legendRow(TW::warning(), localized("已暂停"), label));
    label->setObjectName(QStringLiteral("paused"));
    containersRow->addLayout(legend, 1);

    // Resources.
    auto* resources = new QWidget;
    auto* resourcesColumn = new QVBoxLayout(resources);
    resourcesColumn->setContentsMargins(0, 0, 0, 0);
    resourcesColumn->setSpacing(12);
    resourcesColumn->addWidget(new DockerCardTitle(localized("资源"), QStringLiteral("cpu"), TW::color(TW::Metric::cpu)));
    cpuMetric_ = new DockerProgressMetric(localized("CPU 使用率"), TW::color(TW::Metric::cpu));
    memoryMetric_ = new DockerProgressMetric(localized("内存使用率"), TW::color(TW::Metric::memory));
    resourcesColumn->addWidget(cpuMetric_);
    resourcesColumn->addWidget(memoryMetric_);
    label = new StyledLabel(QString(), TextStyle::caption2, TW::systemSecondary());
    label->setObjectName(QStringLiteral("limits"));
    resourcesColumn->addWidget(label);
    resourcesColumn->addStretch(1);

    // Network.
    auto* network = new QWidget;
    auto* networkColumn = new QVBoxLayout(network);
    networkColumn->setContentsMargins(0, 0, 0, 0);
    networkColumn->setSpacing(8);
    networkColumn->addWidget(new DockerCardTitle(localized("网络"), QStringLiteral("point.3.connected.trianglepath.dotted"),
                                                 TW::color(TW::Metric::networkDown)));
    auto* totals = new QVBoxLayout;
    totals->setSpacing(2);
    totals->addWidget(new StyledLabel(localized("总接收 / 发送"), TextStyle::caption2, TW::systemSecondary()));
    label = new StyledLabel(QString(), TWFont::style(TextStyle::subheadline, QFont::DemiBold, FontDesign::monospaced));
    label->setObjectName(QStringLiteral("networkTotals"));
    totals->addWidget(label);
    networkColumn->addLayout(totals);
    networkColumn->addSpacing(2);
    networkColumn->addStretch(1);
    auto* rates = new QHBoxLayout;
    rates->setSpacing(16);
    label = caption(QString(), QFont::Medium, TW::color(TW::Metric::networkDown), true);
    label->setObjectName(QStringLiteral("receiveRate"));
    rates->addWidget(label);
    label = caption(QString(), QFont::Medium, TW::color(TW::Metric::networkUp), true);
    label->setObjectName(QStringLiteral("sendRate"));
    rates->addWidget(label);
    rates->addStretch(1);
    networkColumn->addLayout(rates);

    // Storage.
    auto* storage = new QWidget;
    auto* storageColumn = new QVBoxLayout(storage);
    storageColumn->setContentsMargins(0, 0, 0, 0);
    storageColumn->setSpacing(10);
    storageColumn->addWidget(
        new DockerCardTitle(localized("存储"), QStringLiteral("externaldrive"), TW::color(TW::Metric::disk)));
    storageColumn->addWidget(keyValue(localized("镜像数量"), label));
    label->setObjectName(QStringLiteral("images"));
    storageColumn->addWidget(keyValue(localized("数据卷"), label));
    label->setObjectName(QStringLiteral("volumes"));
    storageColumn->addWidget(keyValue(localized("驱动"), label));
    label->setObjectName(QStringLiteral("driver"));
    label = new StyledLabel(QString(), TWFont::style(TextStyle::caption2, QFont::Normal, FontDesign::monospaced),
                            TW::systemSecondary());
    label->setObjectName(QStringLiteral("rootDirectory"));
    storageColumn->addWidget(label);
    storageColumn->addStretch(1);

    // This order is the reading order in the grid: containers, resources, network, storage.
    for (QWidget* content : {containers, resources, network, storage})
        cards_.push_back(card(content));
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(10);
    grid_->setVerticalSpacing(10);
    // Must come before apply(): adding the cards to the grid makes them children of this widget,
    // and value() searches only its descendants. Two columns are a start until the first resize.
    arrange(2);
    apply();
}

// Searches the whole tree below this widget, so the object names must be unique across all four
// cards.
QLabel* DockerMetricCards::value(const QString& name)
{
    return findChild<QLabel*>(name);
}

void DockerMetricCards::setSnapshot(const DockerServerSnapshot& snapshot)
{
    model_ = DockerMetricCardsModel::make(snapshot);
    apply();
}

// Copies the model into the widgets. The names must match those given in the constructor letter
// for letter, since findChild() yields null for an unknown name and the result is used directly.
void DockerMetricCards::apply()
{
    gauge_->set(model_.running, model_.gaugeRange);
    gauge_->setTotal(model_.total);
    value(QStringLiteral("running"))->setText(QString::number(model_.running));
    value(QStringLiteral("stopped"))->setText(QString::number(model_.stopped));
    value(QStringLiteral("paused"))->setText(QString::number(model_.paused));
    cpuMetric_->set(model_.cpuBarValue, model_.cpuText);
    memoryMetric_->set(model_.memoryBarValue, model_.memoryText);
    value(QStringLiteral("limits"))->setText(model_.limitsText);
    value(QStringLiteral("networkTotals"))->setText(model_.networkTotalsText);
    value(QStringLiteral("receiveRate"))->setText(QStringLiteral("↓ ") + model_.receiveRateText);
    value(QStringLiteral("sendRate"))->setText(QStringLiteral("↑ ") + model_.sendRateText);
    value(QStringLiteral("images"))->setText(model_.images);
    value(QStringLiteral("volumes"))->setText(model_.volumes);
    value(QStringLiteral("driver"))->setText(model_.storageDriver);
    value(QStringLiteral("rootDirectory"))->setText(model_.rootDirectory);
}

// n columns of 230 points with gaps of 10 need 240n - 10 points; adding one gap to the width turns
// that into a plain division. At 709 points 719 / 240 gives 2, at 710 it gives 3. The clamp keeps
// one column for tiny widths and four from 950 up.
int DockerMetricCards::columnCount(int width)
{
    return std::clamp((width + 10) / (230 + 10), 1, 4);
}

void DockerMetricCards::arrange(int columns)
{
    // columns_ starts at 0, so the call in the constructor always lays the cards out; later calls
    // with the same count cost nothing.
    if (columns == columns_)
        return;
    columns_ = columns;
    // Takes the cards out of their old cells first; they stay alive as children of this widget and
    // are added again below.
    for (TWSurface* card : cards_)
        grid_->removeWidget(card);
    for (int i = 0; i < int(cards_.size()); ++i)
        grid_->addWidget(cards_[size_t(i)], i / columns, i % columns);
    // Runs over all four possible columns because the grid remembers stretch factors. Going from 4
    // columns to 2 would otherwise leave columns 2 and 3 claiming half the width.
    for (int c = 0; c < 4; ++c)
        grid_->setColumnStretch(c, c < columns ? 1 : 0);
}

void DockerMetricCards::resizeEvent(QResizeEvent* event)
{
    arrange(columnCount(width()));
    QWidget::resizeEvent(event);
}

// An estimate from 170 points a row plus the 10-point gaps, with the 4 cards rounded up to full
// rows: 3 columns give (4 + 2) / 3 = 2 rows and 350 points. A fifth card would need the 4 changed
// here and in arrange().
int DockerMetricCards::heightForWidth(int width) const
{
    const int columns = columnCount(width);
    const int rows = (4 + columns - 1) / columns;
    return rows * 170 + (rows - 1) * 10;
}

QSize DockerMetricCards::sizeHint() const
{
    return {980, heightForWidth(980)};
}

} // namespace tw
