/*
 * Builds and fills one clickable resource card: processor, memory, root storage or network. The
 * constructor picks the layout from the module it is given, making either a ring with three fact
 * rows or two rates with two counters, and adds a footer chart below. After that setData() routes
 * each reading by the same module, so a setter only touches widgets that its own body builder
 * made. The setters write the row texts into factValues_, and setData() then copies them to the
 * legend rows in facts_, paired by index. The card itself paints nothing; its child widgets draw
 * everything and let mouse events through to the button.
 */
#include "linux/views/LinuxResourceCard.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "design/views/TWDataViews.h"
#include "design/views/TWEffect.h"
#include "design/views/TWRing.h"
#include "design/views/TWSparkline.h"
#include "design/views/TWTextControls.h"
#include "linux/views/LinuxResourcePresentation.h"
#include "design/views/TWWidget.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxMetricText.h"
#include "linux/views/LinuxTextLabel.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace {

const QString kDash = QStringLiteral("\u2014");

QString binaryBytes(std::int64_t bytes)
{
    return TW::formatBytes(bytes, TW::ByteCountStyle::binary);
}

QFont smallMono()
{
    return TWFont::system(10, QFont::Medium, FontDesign::monospaced);
}

// The label belongs to `parent`, so callers keep the pointer only where the text changes later, as
// with the peak and time labels.
LinuxTextLabel* tertiary(const QString& text, QWidget* parent, QFont font = smallMono())
{
    return new LinuxTextLabel(text, std::move(font), TW::inkTertiary(), {}, parent);
}

// The header of a card: symbol, title, chevron.
class CardHeader : public TWWidget {
public:
    CardHeader(QString symbol, DynamicColor tint, QString title, QWidget* parent)
        : TWWidget(parent), symbol_(std::move(symbol)), tint_(std::move(tint)), title_(std::move(title))
    {
        // The width stretches with the card while the height stays at the 20 of sizeHint(), so
        // spare height never spreads the header.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {160, 20}; }

protected:
    // Lays the row out by hand. The symbol takes x 0 to 13, the title starts at 19, and the
    // chevron takes the last 10. Eliding at width - 40 keeps the title off the chevron: at a width
    // of 160 the title ends by 139 and the chevron starts at 150.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double ratio = devicePixelRatioF();
        const QPixmap symbol = SymbolImage::pixmap(symbol_, 13, resolve(tint_), ratio);
        // The target is in logical units and the source is the whole pixmap at its own pixel size,
        // so a pixmap rendered for a dense screen still fills exactly 13 by 13.
        painter.drawPixmap(QRectF(0, (height() - 13) / 2.0, 13, 13), symbol, QRectF(QPointF(), symbol.size()));
        const QFont font = TWFont::style(TextStyle::subheadline, QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(resolve(TW::ink()));
        const QFontMetricsF metrics(font);
        // drawText() takes the baseline, not the top, so the ascent is added to the offset that
        // centres the line vertically.
        painter.drawText(QPointF(19, (height() - metrics.height()) / 2 + metrics.ascent()),
                         elided(font, title_, width() - 40));
        const QPixmap chevron =
            SymbolImage::pixmap(QStringLiteral("chevron.right"), 10, resolve(TW::inkTertiary()), ratio);
        painter.drawPixmap(QRectF(width() - 10, (height() - 10) / 2.0, 10, 10), chevron,
                           QRectF(QPointF(), chevron.size()));
    }

private:
    QString symbol_;
    DynamicColor tint_;
    QString title_;
};

} // namespace

// The ring's centre: the figure, "%" when there is a value, the subtitle.
class RingCentre : public TWWidget {
public:
    explicit RingCentre(QWidget* parent) : TWWidget(parent)
    {
        // The rolling figure is not a widget and appears only when paintEvent() paints it, so each
        // of its changes has to ask for a repaint or the roll would not show.
        connect(&figure_, &RollingText::changed, this, [this] { update(); });
    }
    // The figure rolls on `key`, the value it shows (0 when missing).
    void set(const QString& text, bool percent, const QString& subtitle, double key)
    {
        text_ = text;
        percent_ = percent;
        subtitle_ = subtitle;
        figure_.setText(text, key, Motion::springUnlessReduced(TW::valueSpring, reduceMotion()));
        // The sign is painted apart from the figure and is not part of `text`, so it is added back
        // here. "42" with percent set and the subtitle "/ 8 GB" reads as "42% / 8 GB".
        setAccessibleName(text + (percent ? QStringLiteral("%") : QString()) + QLatin1Char(' ') + subtitle);
        update();
    }
    bool isRolling() const { return figure_.isRolling(); }
    const QString& text() const { return text_; }
    QSize sizeHint() const override { return {72, 44}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QFont figure = TWFont::system(22, QFont::DemiBold, FontDesign::monospaced);
        const QFont unit = TWFont::style(TextStyle::caption2, QFont::DemiBold);
        const double figureWidth = textWidth(figure, text_);
        // The extra 1 is the gap between figure and sign. It must match the + 1 where the sign is
        // drawn, or the pair would sit off centre.
        const double unitWidth = percent_ ? textWidth(unit, QStringLiteral("%")) + 1 : 0;
        const QFontMetricsF figureMetrics(figure);
        const double baseline = figureMetrics.ascent();
        // Figure and sign are centred as one group. With a width of 72, a figure of 40 and a sign
        // of 9 plus 1, left is 11 and the sign starts at 52.
        double left = (width() - figureWidth - unitWidth) / 2;
        // The clip holds the rolling figure inside its own line so that it cannot paint over the
        // subtitle. It has to be undone before the subtitle is drawn, because that lies wholly
        // below the clipped area.
        painter.save();
        painter.setClipRect(QRectF(0, 0, width(), figureMetrics.height()));
        figure_.paint(painter, left, baseline, figure, resolve(TW::ink()));
        painter.restore();
        if (percent_) {
            painter.setFont(unit);
            painter.setPen(resolve(TW::inkSecondary()));
            painter.drawText(QPointF(left + figureWidth + 1, baseline), QStringLiteral("%"));
        }
        const QFont sub = fittedFont(TWFont::system(10, QFont::Medium), subtitle_, width() - 4, 0.7);
        painter.setFont(sub);
        painter.setPen(resolve(TW::inkTertiary()));
        // Elided after fitting and with the fitted font, so the cut is measured in the size that
        // is really drawn.
        const QString shown = elided(sub, subtitle_, width() - 4);
        painter.drawText(QPointF((width() - textWidth(sub, shown)) / 2, figureMetrics.height() + QFontMetricsF(sub).ascent()),
                         shown);
    }

private:
    // The full text last set. It gives the width used for centring and the answer of text(),
    // neither of which depends on how far the roll has got.
    QString text_;
    bool percent_ = false;
    QString subtitle_;
    RollingText figure_;
};

LinuxResourceCard::LinuxResourceCard(LinuxServerModule module, QWidget* parent)
    : QAbstractButton(parent), module_(module)
{
    setObjectName(QStringLiteral("resourceCard-") + rawValue(module));
    setToolTip(localized("打开详细仪表、实时趋势和历史数据"));
    // Reads back the tooltip, so it has to come after setToolTip().
    setAccessibleDescription(toolTip());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    applyPressFeedback(this, pressStyle(0.985));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(14);
    const TW::Metric metric = LinuxResourcePresentation::metric(module);
    QString symbol;
    QString title;
    switch (module) {
    case LinuxServerModule::memory:
        symbol = QStringLiteral("memorychip");
        title = localized("内存");
        break;
    case LinuxServerModule::storage:
        symbol = QStringLiteral("internaldrive");
        title = localized("根存储");
        break;
    case LinuxServerModule::network:
        symbol = QStringLiteral("network");
        title = localized("网络");
        break;
    default:
        symbol = QStringLiteral("cpu");
        title = localized("处理器");
        break;
    }
    layout->addWidget(new CardHeader(symbol, TW::color(metric), title, this));
    auto* body = new QWidget(this);
    // The body joins the layout before its builder runs, because the builder appends the footer to
    // this same layout and the footer must land underneath.
    layout->addWidget(body);
    if (module == LinuxServerModule::network)
        buildNetworkBody(body);
    else
        buildRingBody(body);
    // Takes up spare height at the bottom, so header, body and footer stay together at the top of
    // a tall card.
    layout->addStretch(1);
    // Every child passes the mouse to the card.
    for (QWidget* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Makes the ring with its three fact rows, then the footer: a trend strip for the processor,
// otherwise a meter above a 0% to 100% scale. The order of the labels is a contract with setCpu()
// and setCapacity(), which fill the rows by index.
void LinuxResourceCard::buildRingBody(QWidget* body)
{
    const TW::Metric metric = LinuxResourcePresentation::metric(module_);
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    ring_ = new TWRing(std::nullopt, metric, 9, {}, body);
    ring_->setFixedSize(92, 92);
    centre_ = new RingCentre(ring_);
    ring_->setCenter(centre_);
    row->addWidget(ring_, 0, Qt::AlignVCenter);
    auto* facts = new QVBoxLayout;
    facts->setSpacing(6);
    QStringList labels;
    if (module_ == LinuxServerModule::cpu)
        labels = {localized("使用率"), localized("负载 1m"), localized("型号")};
    else if (module_ == LinuxServerModule::memory)
        labels = {localized("已用"), localized("可用"), localized("总量")};
    else
        labels = {localized("已用"), localized("可用"), localized("挂载点")};
    for (int i = 0; i < labels.size(); ++i) {
        // Only the first row gets a swatch. It has the ring's colour because it states the
        // quantity the ring shows.
        const std::optional<DynamicColor> swatch = i == 0 ? std::optional(TW::color(metric)) : std::nullopt;
        auto* legend = new TWLegendRow(swatch, labels[i], kDash, {.onDark = false, .emphasized = i == 0}, body);
        facts->addWidget(legend);
        // facts_ and factValues_ must grow together, since setData() indexes both with the same
        // row number.
        facts_.append(legend);
        factValues_.append(kDash);
    }
    facts->addStretch(1);
    row->addLayout(facts, 1);

    // The footer.
    auto* footer = new QWidget(this);
    footer_ = footer;
    static_cast<QVBoxLayout*>(layout())->addWidget(footer);
    auto* column = new QVBoxLayout(footer);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    if (module_ == LinuxServerModule::cpu) {
        strip_ = new TWTrendStrip({}, TW::Metric::cpu, 54, {.domain = ValueRange{0, 0.1}}, footer);
        // Records the upper bound the strip was made with. setCpu() compares against it to decide
        // whether the strip must be replaced, so it has to change together with strip_.
        stripUpper_ = 0.1;
        column->addWidget(strip_);
        // The processor card needs no scale row: setCpu() hands its time labels and its peak to
        // the strip itself.
        return;
    }
    auto* box = new QWidget(footer);
    // The same 54 as the trend strip and the histogram, so the chart area is equally tall on every
    // card. The stretches on either side centre the thinner meter in it.
    box->setFixedHeight(54);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    boxLayout->addStretch(1);
    if (module_ == LinuxServerModule::memory) {
        capsule_ = new TWCapsuleMeter(std::nullopt, TW::Metric::memory, 10, {}, box);
        boxLayout->addWidget(capsule_);
    } else {
        ticks_ = new TWTickMeter(std::nullopt, TW::Metric::disk, 18, 2.5, 2.5, {}, box);
        boxLayout->addWidget(ticks_);
    }
    boxLayout->addStretch(1);
    column->addWidget(box);
    auto* scale = new QHBoxLayout;
    scale->addWidget(tertiary(QStringLiteral("0%"), footer));
    scale->addStretch(1);
    // Empty until setCapacity() finds a peak for memory. Storage never writes to it.
    scalePeak_ = tertiary(QString(), footer);
    scale->addWidget(scalePeak_);
    scale->addStretch(1);
    scale->addWidget(tertiary(QStringLiteral("100%"), footer));
    column->addLayout(scale);
}

// Makes the body without a ring: two live rates, two running counters, and a footer that shows
// either the histogram or a waiting text. setNetwork() relies on download coming before upload in
// both rates_ and facts_.
void LinuxResourceCard::buildNetworkBody(QWidget* body)
{
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    auto* rates = new QWidget(body);
    rates->setFixedHeight(50);
    auto* rateRow = new QHBoxLayout(rates);
    rateRow->setContentsMargins(0, 0, 0, 0);
    rateRow->setSpacing(18);
    const struct {
        const char* symbol;
        TW::Metric metric;
        const char* label;
    } columns[] = {{"arrow.down", TW::Metric::networkDown, TW_TEXT("下行")}, {"arrow.up", TW::Metric::networkUp, TW_TEXT("上行")}};
    for (const auto& c : columns) {
        auto* rateColumn = new QVBoxLayout;
        rateColumn->setSpacing(3);
        rateColumn->addWidget(new LinuxTextLabel(localized(c.label), TWFont::style(TextStyle::caption2, QFont::Medium),
                                                 TW::inkSecondary(), {.symbol = QString::fromLatin1(c.symbol)}, rates));
        auto* value = new LinuxTextLabel(localized("未采集"), TWFont::tracked(TWFont::system(19, QFont::DemiBold,
                                                                                            FontDesign::monospaced), -0.3),
                                         TW::ink(), {.minimumScale = 0.7}, rates);
        rates_.append(value);
        rateColumn->addWidget(value);
        rateColumn->addStretch(1);
        rateRow->addLayout(rateColumn);
    }
    rateRow->addStretch(1);
    column->addWidget(rates);
    const struct {
        TW::Metric metric;
        const char* label;
    } counters[] = {{TW::Metric::networkDown, TW_TEXT("累计接收")}, {TW::Metric::networkUp, TW_TEXT("累计发送")}};
    auto* legends = new QVBoxLayout;
    legends->setSpacing(6);
    for (const auto& c : counters) {
        auto* legend = new TWLegendRow(TW::color(c.metric), localized(c.label), QStringLiteral("0 B"), {}, body);
        facts_.append(legend);
        factValues_.append(QStringLiteral("0 B"));
        legends->addWidget(legend);
    }
    column->addLayout(legends);

    auto* footer = new QWidget(this);
    footer_ = footer;
    static_cast<QVBoxLayout*>(layout())->addWidget(footer);
    auto* footerColumn = new QVBoxLayout(footer);
    footerColumn->setContentsMargins(0, 0, 0, 0);
    footerColumn->setSpacing(4);
    histogram_ = new TWMirrorHistogram({}, {}, 54, 2, 5,
                                       {.slots = networkHistogramSlots, .scale = HistogramScale::compressed}, footer);
    footerColumn->addWidget(histogram_);
    waiting_ = new LinuxTextLabel(localized("等待真实采样"), TWFont::style(TextStyle::caption2), TW::inkTertiary(),
                                  {.alignment = Qt::AlignCenter}, footer);
    // As tall as the histogram it alternates with, so swapping the two does not change the
    // footer's height. The card starts with the waiting text because there are no samples yet.
    waiting_->setFixedHeight(54);
    footerColumn->addWidget(waiting_);
    histogram_->hide();
    auto* labels = new QHBoxLayout;
    startLabel_ = tertiary(QString(), footer);
    peakLabel_ = tertiary(QString(), footer);
    endLabel_ = tertiary(QString(), footer);
    labels->addWidget(startLabel_);
    labels->addStretch(1);
    labels->addWidget(peakLabel_);
    labels->addStretch(1);
    labels->addWidget(endLabel_);
    footerColumn->addLayout(labels);
}

// The setters fill factValues_ and leave the rows alone, so the copy into the legend rows has to
// follow the switch. Memory and storage share the default branch.
void LinuxResourceCard::setData(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& window)
{
    switch (module_) {
    case LinuxServerModule::cpu:
        setCpu(metrics, window);
        break;
    case LinuxServerModule::network:
        setNetwork(metrics, window);
        break;
    default:
        setCapacity(metrics, window);
        break;
    }
    for (int i = 0; i < facts_.size(); ++i)
        facts_[i]->setValue(factValues_[i]);
}

// A missing value drops the percent sign and gives the figure a roll key of 0. The processor card
// without a reading therefore shows a bare dash.
void LinuxResourceCard::setRing(std::optional<double> value, const QString& text, const QString& subtitle)
{
    ring_->setValue(value);
    centre_->set(text, value.has_value(), subtitle, value.value_or(0));
}

void LinuxResourceCard::setCpu(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& window)
{
    const auto value = cpuValue(metrics);
    // percentText() is used here without a sign because the ring's centre paints its own, while
    // the fact row and the peak below append "%" themselves.
    setRing(value, value ? percentText(*value) : kDash, coresSubtitle(metrics.cpuCores));
    factValues_[0] = value ? percentText(*value) + QStringLiteral("%") : localized("未采集");
    factValues_[1] = oneMinuteLoadText(metrics);
    factValues_[2] = metrics.cpuModel.value_or(kDash);

    series_ = cardSeries(window, [](const LinuxMetricSample& s) { return s.cpu; });
    const auto peak = seriesPeak(series_);
    const double upper = cpuStripUpperBound(peak);
    // An unchanged bound keeps the current strip; any difference, however small, makes a new one.
    if (stripUpper_ != upper) {
        // The scale is fixed when the strip is made.
        auto* replacement = new TWTrendStrip({}, TW::Metric::cpu, 54, {.domain = ValueRange{0, upper}}, footer_);
        // The constructor's pass over the children is long over, so a strip made later must be set
        // to ignore the mouse here, or it would take clicks meant for the card.
        replacement->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The new strip takes the old one's place in the layout before the old one is deleted,
        // which keeps it above anything else in the footer. A child added to a parent already on
        // screen starts hidden, hence the show() below.
        footer_->layout()->replaceWidget(strip_, replacement);
        delete strip_;
        strip_ = replacement;
        strip_->show();
        stripUpper_ = upper;
    }
    const LinuxCardSeries values = cpuStripValues(series_);
    // Values and labels are set after the possible swap, because a new strip starts empty and has
    // to be filled in the same call.
    strip_->setValues(Samples(values.begin(), values.end()));
    const auto labels = windowTimeLabels(window);
    const std::optional<QString> peakText =
        peak ? std::optional(localized("峰值 %@", {percentText(*peak) + QStringLiteral("%")})) : std::nullopt;
    strip_->setLabels(labels ? std::optional(labels->start) : std::nullopt,
                      labels ? std::optional(labels->end) : std::nullopt, peakText);
}

void LinuxResourceCard::setCapacity(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& window)
{
    const bool memory = module_ == LinuxServerModule::memory;
    const LinuxCapacityReading reading = memory ? memoryReading(metrics) : storageReading(metrics);
    // With no known total the subtitle falls back to the resource's name, since there is nothing
    // to put after the slash.
    const QString subtitle = !reading.totalKnown ? (memory ? localized("内存") : localized("存储"))
                                                 : QStringLiteral("/ ") + binaryBytes(reading.total);
    setRing(reading.fraction, wholePercentText(reading.fraction), subtitle);
    // The used and available rows need both a total and a fraction, while the ring needs only the
    // fraction. If the total is known but the fraction is missing, the subtitle still gives the
    // total and these two rows say that nothing was collected.
    const bool delivered = reading.totalKnown && reading.fraction.has_value();
    factValues_[0] = delivered ? binaryBytes(reading.used) : localized("未采集");
    factValues_[1] = delivered ? binaryBytes(reading.available) : localized("未采集");
    // The third row differs by module: memory shows its total, even when the two rows above have
    // no figures, and storage shows the mount point, which is fixed to the root.
    if (memory)
        factValues_[2] = reading.totalKnown ? binaryBytes(reading.total) : kDash;
    else
        factValues_[2] = QStringLiteral("/");

    series_ = cardSeries(window, [memory](const LinuxMetricSample& s) { return memory ? s.memory : s.disk; });
    // Only memory marks a peak, on the capsule and in the middle of the scale. The tick meter
    // takes just the current fraction.
    if (memory) {
        const auto peak = seriesPeak(series_);
        capsule_->setValue(reading.fraction, peak);
        scalePeak_->setText(peak ? localized("峰值 %@", {wholePercentText(peak) + QStringLiteral("%")}) : QString());
    } else {
        ticks_->setValue(reading.fraction);
    }
}

void LinuxResourceCard::setNetwork(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& window)
{
    const bool parsed = metrics.parsedFields.contains(LinuxMetricField::network);
    // A rate counts only if the network field was parsed and the number is finite. A parsed 0 is
    // thus a real rate of zero, while a 0 from an unparsed reading is treated as missing.
    const auto rate = [parsed](double value) {
        return parsed && std::isfinite(value) ? std::optional(value) : std::nullopt;
    };
    // The figures roll on their rate (0 when missing).
    const std::optional<double> downloadRate = rate(metrics.networkDownload);
    const std::optional<double> uploadRate = rate(metrics.networkUpload);
    rates_[0]->setNumericText(byteRateText(downloadRate), downloadRate.value_or(0));
    rates_[1]->setNumericText(byteRateText(uploadRate), uploadRate.value_or(0));
    factValues_[0] = binaryBytes(metrics.networkReceived);
    factValues_[1] = binaryBytes(metrics.networkSent);

    series_ = cardSeries(window, [](const LinuxMetricSample& s) { return s.download; });
    const LinuxCardSeries upload = cardSeries(window, [](const LinuxMetricSample& s) { return s.upload; });
    // Download alone decides between histogram and waiting text; a window with only upload entries
    // still shows the waiting text.
    const bool hasDownload = hasPresentEntry(series_);
    if (hasDownload) {
        // Both directions are cut to the slot count the histogram was built with, and both come
        // from the same window.
        const LinuxCardSeries down = lastEntries(series_, networkHistogramSlots);
        const LinuxCardSeries up = lastEntries(upload, networkHistogramSlots);
        histogram_->setSamples(Samples(down.begin(), down.end()), Samples(up.begin(), up.end()));
    }
    histogram_->setVisible(hasDownload);
    waiting_->setVisible(!hasDownload);
    const auto labels = windowTimeLabels(window);
    startLabel_->setText(labels ? labels->start : QString());
    endLabel_->setText(labels ? labels->end : QString());
    // Taken from the whole download series, not the trimmed copy, so the peak can belong to a
    // sample older than the bars on show. Upload does not count towards it.
    const auto peak = seriesPeak(series_);
    peakLabel_->setText(peak ? localized("峰值 %@", {byteRateText(peak)}) : QString());
}

// Empty on the network card, which has no ring, as well as when the ring has no value.
std::optional<double> LinuxResourceCard::ringValue() const
{
    return ring_ ? ring_->value() : std::nullopt;
}

QString LinuxResourceCard::ringText() const
{
    return centre_ ? centre_->text() : QString();
}

// Answers from the stored texts rather than the legend rows. An index outside the rows gives an
// empty string.
QString LinuxResourceCard::factValue(int row) const
{
    return row >= 0 && row < factValues_.size() ? factValues_[row] : QString();
}

// The network label is tried first, then the scale label of memory and storage. The processor card
// has neither and returns an empty string, because its peak is held by the strip.
QString LinuxResourceCard::peakText() const
{
    if (peakLabel_)
        return peakLabel_->text();
    if (scalePeak_)
        return scalePeak_->text();
    return {};
}

bool LinuxResourceCard::figuresRolling() const
{
    if (centre_ && centre_->isRolling())
        return true;
    // Ring cards have no rates, and any_of over an empty list is false, so the centre alone
    // decides for them.
    return std::any_of(rates_.begin(), rates_.end(), [](const LinuxTextLabel* rate) { return rate->isRolling(); });
}

QStringList LinuxResourceCard::rateTexts() const
{
    QStringList texts;
    for (const LinuxTextLabel* rate : rates_)
        texts.append(rate->text());
    return texts;
}

bool LinuxResourceCard::showsWaitingText() const
{
    if (strip_)
        return strip_->showsWaitingText();
    // isHidden() reports the label's own state. isVisible() would also be false whenever the card
    // or a parent is not on screen, so the answer would depend on where the card is.
    return waiting_ && !waiting_->isHidden();
}

// Uses the layout's size, as the card has no text or icon of its own to measure. The fixed size
// serves only when there is no layout.
QSize LinuxResourceCard::sizeHint() const
{
    return layout() ? layout()->sizeHint() : QSize(240, 260);
}

QSize LinuxResourceCard::minimumSizeHint() const
{
    return layout() ? layout()->minimumSize() : QSize(200, 200);
}

// QAbstractButton leaves this pure virtual, so it must be defined even though the children do all
// the drawing.
void LinuxResourceCard::paintEvent(QPaintEvent*) {}

} // namespace tw
