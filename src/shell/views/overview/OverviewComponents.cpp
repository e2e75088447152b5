#include "shell/views/overview/OverviewComponents.h"

#include "design/SymbolImage.h"
#include "design/TWFont.h"
#include "design/views/DesktopChrome.h"
#include "design/views/Painting.h"
#include "design/views/SheetControls.h"
#include "design/views/TWEffect.h"
#include "design/views/TWRing.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxUptimeText.h"
#include "shell/overview/OverviewLabels.h"

#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

QFont styleFont(TextStyle style, QFont::Weight weight = QFont::Normal, FontDesign design = FontDesign::standard)
{
    return TWFont::style(style, weight, design);
}

QFont semibold(TextStyle style)
{
    return styleFont(style, QFont::DemiBold);
}

void drawText(QPainter& painter, const QRectF& rect, const QFont& f, const QColor& color, const QString& text,
              Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter)
{
    painter.setFont(f);
    painter.setPen(color);
    painter.drawText(rect, int(alignment) | Qt::TextSingleLine, elided(f, text, rect.width()));
}

double lineHeight(const QFont& f)
{
    return QFontMetricsF(f).height();
}

void paintCapsule(QPainter& painter, const QRectF& rect, const QColor& fill)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(capsulePath(rect));
}

void paintChevron(QPainter& painter, const QRectF& rect, const QColor& color)
{
    SymbolImage::paint(painter, rect, QStringLiteral("chevron.right"), color);
}

} // namespace

DynamicColor overviewUsageTint(std::optional<double> fraction)
{
    if (!fraction || !std::isfinite(*fraction) || *fraction < 0.8)
        return TW::ink();
    return *fraction < 0.92 ? TW::warning() : TW::critical();
}

QString overviewRateText(std::optional<double> bytesPerSecond)
{
    if (!bytesPerSecond || !std::isfinite(*bytesPerSecond))
        return overviewAbsentText();
    const double clamped = std::clamp(*bytesPerSecond, 0.0, 1e15);
    return TW::formatBytes(static_cast<std::int64_t>(clamped), TW::ByteCountStyle::file) + QStringLiteral("/s");
}

QString overviewCapacityText(std::optional<std::int64_t> used, std::optional<std::int64_t> total)
{
    if (!used || !total)
        return localized("等待指标");
    return TW::formatBytes(*used, TW::ByteCountStyle::memory) + QStringLiteral(" / ") +
           TW::formatBytes(*total, TW::ByteCountStyle::memory);
}

void paintChildShadows(QWidget* widget, QPainter& painter)
{
    for (QObject* child : widget->children()) {
        auto* surface = qobject_cast<TWContainer*>(child);
        if (surface && surface->shadowsPaintedBelow() && surface->isVisible())
            surface->paintShadows(painter, QRectF(surface->geometry()));
    }
}

void makeTransparent(QScrollArea* scroll)
{
    for (QWidget* widget : {static_cast<QWidget*>(scroll), scroll->viewport()}) {
        widget->setAutoFillBackground(false);
        QPalette palette = widget->palette();
        palette.setBrush(QPalette::Window, Qt::transparent);
        palette.setBrush(QPalette::Base, Qt::transparent);
        widget->setPalette(palette);
    }
}

void OverviewShadowHost::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintChildShadows(this, painter);
}

OverviewButton::OverviewButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    applyPressFeedback(this, desktopPressFeedback());
}

// --- RuntimeStatusPill

namespace {

std::pair<QString, DynamicColor> pillLook(const ServerRuntimeStatus& runtime)
{
    const std::optional<bool> unreachable = runtime.isUnreachable(std::nullopt);
    if (!unreachable)
        return {localized("尚未检测"), TW::neutral()};
    return *unreachable ? std::pair{localized("离线"), TW::critical()} : std::pair{localized("在线"), TW::positive()};
}

QFont pillFont()
{
    return styleFont(TextStyle::caption2, QFont::Medium);
}

} // namespace

RuntimeStatusPill::RuntimeStatusPill(const ServerRuntimeStatus& runtime, QWidget* parent)
    : TWWidget(parent), runtime_(runtime)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString RuntimeStatusPill::text() const
{
    return pillLook(runtime_).first;
}

DynamicColor RuntimeStatusPill::tint() const
{
    return pillLook(runtime_).second;
}

QSizeF RuntimeStatusPill::size(const ServerRuntimeStatus& runtime)
{
    const QFont f = pillFont();
    return {7 + 6 + 5 + textWidth(f, pillLook(runtime).first) + 7, lineHeight(f) + 8};
}

QSize RuntimeStatusPill::sizeHint() const
{
    return size(runtime_).toSize() + QSize(1, 1);
}

void RuntimeStatusPill::paint(QPainter& painter, const QRectF& rect, const ServerRuntimeStatus& runtime,
                              ColorScheme scheme)
{
    const auto [text, tint] = pillLook(runtime);
    const QColor color = tint.resolve(scheme);
    paintCapsule(painter, rect, withOpacity(color, 0.10));
    painter.setBrush(color);
    painter.drawEllipse(QRectF(rect.left() + 7, rect.center().y() - 3, 6, 6));
    drawText(painter, rect.adjusted(7 + 6 + 5, 0, -7, 0), pillFont(), color, text);
}

void RuntimeStatusPill::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter, QRectF(QPointF(0, 0), size(runtime_)), runtime_, scheme());
}

// --- SummaryCardHeader

SummaryCardHeader::SummaryCardHeader(QString icon, QString title, QString subtitle, ServerRuntimeStatus runtime,
                                     QString accessibilityLabel, QWidget* parent)
    : OverviewButton(parent), icon_(std::move(icon)), title_(std::move(title)), subtitle_(std::move(subtitle)),
      runtime_(std::move(runtime))
{
    setAccessibleName(accessibilityLabel);
    setAccessibleDescription(localized("打开该卡片的详细概览"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SummaryCardHeader::setContent(QString title, QString subtitle, ServerRuntimeStatus runtime,
                                   const QString& accessibilityLabel)
{
    title_ = std::move(title);
    subtitle_ = std::move(subtitle);
    runtime_ = std::move(runtime);
    setAccessibleName(accessibilityLabel);
    update();
}

QSize SummaryCardHeader::sizeHint() const
{
    const double text = lineHeight(TWFont::style(TextStyle::headline)) + 2 + lineHeight(styleFont(TextStyle::caption));
    return {260, int(std::ceil(std::max(30.0, text)))};
}

void SummaryCardHeader::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    const double midY = r.center().y();
    const QRectF tile(0, midY - 15, 30, 30);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(color(TW::accent()), 0.10));
    painter.drawPath(roundedRectPath(tile, 9));
    SymbolImage::paint(painter, tile.adjusted(8, 8, -8, -8), icon_, color(TW::accent()));

    const QSizeF pill = RuntimeStatusPill::size(runtime_);
    const QRectF chevron(r.right() - 10, midY - 5, 10, 10);
    const QRectF pillRect(chevron.left() - 10 - pill.width(), midY - pill.height() / 2, pill.width(), pill.height());
    RuntimeStatusPill::paint(painter, pillRect, runtime_, colorSchemeOf(this));
    paintChevron(painter, chevron, color(TW::inkTertiary()));

    const QFont titleFont = TWFont::style(TextStyle::headline);
    const QFont subtitleFont = styleFont(TextStyle::caption);
    const double textLeft = tile.right() + 10;
    const double textWidth = std::max(0.0, pillRect.left() - 10 - textLeft);
    const double total = lineHeight(titleFont) + 2 + lineHeight(subtitleFont);
    const double top = midY - total / 2;
    drawText(painter, QRectF(textLeft, top, textWidth, lineHeight(titleFont)), titleFont, color(TW::ink()), title_);
    drawText(painter, QRectF(textLeft, top + lineHeight(titleFont) + 2, textWidth, lineHeight(subtitleFont)),
             subtitleFont, color(TW::inkTertiary()), subtitle_);
}

// --- ClusterMetricButton

ClusterMetricButton::ClusterMetricButton(QString label, QString value, QString detail, DynamicColor detailTint,
                                         std::optional<Meter> meter, QWidget* parent)
    : OverviewButton(parent), label_(std::move(label)), value_(std::move(value)), detail_(std::move(detail)),
      detailTint_(std::move(detailTint)), meter_(meter)
{
    setToolTip(detail_);
    setAccessibleName(label_ + QLatin1Char(' ') + value_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (meter_)
        meterView_ = new TWCapsuleMeter(meter_->fraction, meter_->metric, 3, {}, this);
}

DynamicColor ClusterMetricButton::valueTint() const
{
    return overviewUsageTint(meter_ ? meter_->fraction : std::nullopt);
}

namespace {
const double kTileLabel = 0, kTileSpacing = 4;
QFont tileValueFont()
{
    return TWFont::system(17, QFont::DemiBold, FontDesign::monospaced);
}
} // namespace

QSize ClusterMetricButton::sizeHint() const
{
    double h = 9 + lineHeight(styleFont(TextStyle::caption2, QFont::Medium)) + kTileSpacing + lineHeight(tileValueFont());
    if (meter_)
        h += kTileSpacing + 5;
    h += kTileSpacing + lineHeight(styleFont(TextStyle::caption2)) + 9;
    return {130, int(std::ceil(h + kTileLabel))};
}

void ClusterMetricButton::resizeEvent(QResizeEvent*)
{
    if (!meterView_)
        return;
    const double top = 9 + lineHeight(styleFont(TextStyle::caption2, QFont::Medium)) + kTileSpacing +
                       lineHeight(tileValueFont()) + kTileSpacing + 1;
    meterView_->setGeometry(QRect(12, int(top), std::max(0, width() - 24), 3));
}

void ClusterMetricButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width() - 24;
    double y = 9;
    const QFont labelFont = styleFont(TextStyle::caption2, QFont::Medium);
    drawText(painter, QRectF(12, y, w, lineHeight(labelFont)), labelFont, color(TW::inkSecondary()), label_);
    y += lineHeight(labelFont) + kTileSpacing;
    drawText(painter, QRectF(12, y, w, lineHeight(tileValueFont())), tileValueFont(), color(valueTint()), value_);
    y += lineHeight(tileValueFont()) + kTileSpacing;
    if (meter_)
        y += 5 + kTileSpacing;
    const QFont detailFont = fittedFont(styleFont(TextStyle::caption2), detail_, w, 0.75);
    drawText(painter, QRectF(12, y, w, lineHeight(detailFont)), detailFont, color(detailTint_), detail_);
}

// --- PVEInstanceOverviewRow

namespace {

std::optional<double> ratio(std::optional<qint64> used, std::optional<qint64> total)
{
    if (!used || !total || *total <= 0)
        return std::nullopt;
    return double(*used) / double(*total);
}

} // namespace

PVEInstanceOverviewRow::PVEInstanceOverviewRow(PVEInstanceSummary instance, QWidget* parent)
    : OverviewButton(parent), instance_(std::move(instance))
{
    setAccessibleName(instance_.name);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString PVEInstanceOverviewRow::statusText() const
{
    return instance_.status == QLatin1String("running") ? localized("运行中") : pveGuestStatusText(instance_.status);
}

DynamicColor PVEInstanceOverviewRow::statusTint() const
{
    return instance_.status == QLatin1String("running") ? TW::positive() : TW::inkTertiary();
}

QList<PVEInstanceOverviewRow::Column> PVEInstanceOverviewRow::columns() const
{
    const auto memory = ratio(instance_.memoryUsed, instance_.memoryTotal);
    const auto disk = ratio(instance_.diskUsed, instance_.diskTotal);
    return {
        {formatUsagePercent(instance_.cpuUsage), QStringLiteral("CPU"), overviewUsageTint(instance_.cpuUsage)},
        {formatUsagePercent(memory), localized("内存"), overviewUsageTint(memory)},
        {formatUsagePercent(disk), localized("存储"), overviewUsageTint(disk)},
        {instance_.uptime ? formatUptime(*instance_.uptime) : localized("未知"), localized("运行时长"), TW::ink()},
    };
}

QSize PVEInstanceOverviewRow::sizeHint() const
{
    const double h = 8 + lineHeight(semibold(TextStyle::subheadline)) + 2 + lineHeight(styleFont(TextStyle::caption2)) + 8;
    return {int(wideWidth), int(std::ceil(h))};
}

QSize PVEInstanceOverviewRow::minimumSizeHint() const
{
    return {200, sizeHint().height()};
}

void PVEInstanceOverviewRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(TW::insetFill()));
    painter.drawPath(roundedRectPath(rect(), 8));

    const QRectF content = QRectF(rect()).adjusted(10, 8, -10, -8);
    const double midY = content.center().y();
    const bool lxc = instance_.kind == PVEGuestKind::lxc;
    const QRectF icon(content.left(), midY - 8, 22, 16);
    SymbolImage::paint(painter, icon, lxc ? QStringLiteral("shippingbox") : QStringLiteral("display"),
                       TW::color(lxc ? TW::Metric::networkDown : TW::Metric::cpu).resolve(this));

    const QRectF chevron(content.right() - 8, midY - 4, 8, 8);
    paintChevron(painter, chevron, color(TW::inkTertiary()));
    double identityRight = chevron.left() - 10;
    const QList<Column> figures = columns();
    if (isCompact()) {
        const QFont cpuFont = styleFont(TextStyle::caption, QFont::Normal, FontDesign::monospaced);
        const double w = textWidth(cpuFont, figures[0].value) + 1;
        drawText(painter, QRectF(identityRight - w, content.top(), w, content.height()), cpuFont,
                 color(TW::inkSecondary()), figures[0].value, Qt::AlignRight | Qt::AlignVCenter);
        identityRight -= w + 10;
    } else {
        const QFont valueFont = styleFont(TextStyle::caption, QFont::DemiBold, FontDesign::monospaced);
        const QFont labelFont = styleFont(TextStyle::caption2);
        double x = identityRight - 4 * (78 + 10) + 10;
        identityRight = x - 10;
        const double top = midY - (lineHeight(valueFont) + 2 + lineHeight(labelFont)) / 2;
        for (const Column& column : figures) {
            drawText(painter, QRectF(x, top, 78, lineHeight(valueFont)), valueFont, color(column.tint), column.value);
            drawText(painter, QRectF(x, top + lineHeight(valueFont) + 2, 78, lineHeight(labelFont)), labelFont,
                     color(TW::inkSecondary()), column.label);
            x += 78 + 10;
        }
    }

    const QFont nameFont = semibold(TextStyle::subheadline);
    const QFont statusFont = styleFont(TextStyle::caption2, QFont::Medium);
    const QFont subFont = styleFont(TextStyle::caption2);
    const double left = icon.right() + 9;
    const double available = std::max(0.0, identityRight - left);
    const double top = midY - (lineHeight(nameFont) + 2 + lineHeight(subFont)) / 2;
    const QString status = statusText();
    const double statusWidth = std::min(available / 2, textWidth(statusFont, status) + 1);
    const double nameWidth = std::min(textWidth(nameFont, instance_.name) + 1, available - statusWidth - 6);
    drawText(painter, QRectF(left, top, std::max(0.0, nameWidth), lineHeight(nameFont)), nameFont, color(TW::ink()),
             instance_.name);
    drawText(painter, QRectF(left + std::max(0.0, nameWidth) + 6, top, statusWidth, lineHeight(nameFont)), statusFont,
             color(statusTint()), status);
    const QString sub = localized("%@ · VMID %lld", {lxc ? QStringLiteral("CT") : QStringLiteral("VM"),
                                                     static_cast<long long>(instance_.vmid)});
    drawText(painter, QRectF(left, top + lineHeight(nameFont) + 2, available, lineHeight(subFont)), subFont,
             color(TW::inkSecondary()), sub);
}

// --- InfrastructureAttentionRow

InfrastructureAttentionRow::InfrastructureAttentionRow(InfrastructureAttentionItem item, QWidget* parent)
    : OverviewButton(parent), item_(std::move(item))
{
    setToolTip(item_.message);
    setAccessibleName(item_.message + QStringLiteral(", ") + item_.sourceName);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString InfrastructureAttentionRow::severityWord() const
{
    return item_.severity == InfrastructureAttentionSeverity::critical ? localized("严重") : localized("警示");
}

QString InfrastructureAttentionRow::severitySymbol() const
{
    return item_.severity == InfrastructureAttentionSeverity::critical ? QStringLiteral("exclamationmark")
                                                                       : QStringLiteral("exclamationmark.triangle");
}

DynamicColor InfrastructureAttentionRow::severityTint() const
{
    return item_.severity == InfrastructureAttentionSeverity::critical ? TW::critical() : TW::warning();
}

QSize InfrastructureAttentionRow::sizeHint() const
{
    return {320, 54};
}

namespace {

// The badge, the two lines and the trailing texts of a feed row.
void paintFeedRow(QPainter& painter, const QWidget* widget, const QString& symbol, const QColor& tint,
                  const QString& title, const QString& caption, double trailingWidth)
{
    const QRectF r = widget->rect();
    const double midY = r.center().y();
    const QRectF badge(14, midY - 10, 20, 20);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(tint, 0.12));
    painter.drawEllipse(badge);
    SymbolImage::paint(painter, badge.adjusted(5, 5, -5, -5), symbol, tint);
    const QFont titleFont = styleFont(TextStyle::subheadline, QFont::Medium);
    const QFont captionFont = styleFont(TextStyle::caption);
    const double left = badge.right() + 12;
    const double width = std::max(0.0, r.width() - 14 - trailingWidth - 6 - left);
    const double top = midY - (lineHeight(titleFont) + 2 + lineHeight(captionFont)) / 2;
    painter.setFont(titleFont);
    painter.setPen(TW::ink().resolve(widget));
    painter.drawText(QRectF(left, top, width, lineHeight(titleFont)), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(titleFont).elidedText(title, Qt::ElideMiddle, width));
    drawText(painter, QRectF(left, top + lineHeight(titleFont) + 2, width, lineHeight(captionFont)), captionFont,
             TW::inkTertiary().resolve(widget), caption);
}

} // namespace

void InfrastructureAttentionRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = color(severityTint());
    const QFont wordFont = semibold(TextStyle::caption2);
    const double wordWidth = textWidth(wordFont, severityWord()) + 1;
    const double trailing = wordWidth + 12 + 8;
    paintFeedRow(painter, this, severitySymbol(), tint, item_.message, item_.sourceName, trailing);
    const double right = width() - 14;
    const double midY = height() / 2.0;
    paintChevron(painter, QRectF(right - 8, midY - 4, 8, 8), color(TW::inkTertiary()));
    drawText(painter, QRectF(right - 8 - 12 - wordWidth, 0, wordWidth, height()), wordFont, tint, severityWord());
}

// --- InfrastructureActivityRow

InfrastructureActivityRow::InfrastructureActivityRow(InfrastructureActivity activity, QString sourceName,
                                                     bool interactive, qint64 repeatCount, Date now, QWidget* parent)
    : OverviewButton(parent), activity_(std::move(activity)), sourceName_(std::move(sourceName)),
      interactive_(interactive), repeatCount_(repeatCount), now_(now)
{
    setAccessibleName(activity_.summary);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setEnabled(interactive_);
    if (!interactive_)
        setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_AlwaysShowToolTips);
}

QString InfrastructureActivityRow::repeatBadge() const
{
    return repeatCount_ >= 2 ? localized("×%lld", {static_cast<long long>(repeatCount_)}) : QString();
}

QString InfrastructureActivityRow::caption() const
{
    return localized("%@ · %@", {sourceName_, InfrastructureActivityTimeText::relative(activity_.timestamp, now_)});
}

QSize InfrastructureActivityRow::sizeHint() const
{
    return {300, 54};
}

namespace {
QFont badgeFont()
{
    return styleFont(TextStyle::caption, QFont::DemiBold, FontDesign::monospaced);
}
QString unavailableText()
{
    return localized("目标不可用");
}
} // namespace

QRectF InfrastructureActivityRow::badgeRect() const
{
    const QString badge = repeatBadge();
    if (badge.isEmpty())
        return {};
    const double trailing = interactive_ ? 8 : textWidth(styleFont(TextStyle::caption2), unavailableText()) + 1;
    const double w = textWidth(badgeFont(), badge) + 12;
    const double h = lineHeight(badgeFont()) + 3;
    return {width() - 14 - trailing - 12 - w, height() / 2.0 - h / 2, w, h};
}

bool InfrastructureActivityRow::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QRectF badge = badgeRect();
        const QString tip = badge.contains(help->pos())
                                ? localized("连续 %lld 次", {static_cast<long long>(repeatCount_)})
                                : InfrastructureActivityTimeText::absolute(activity_.timestamp);
        QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return OverviewButton::event(event);
}

void InfrastructureActivityRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont trailingFont = styleFont(TextStyle::caption2);
    const double trailing = interactive_ ? 8 : textWidth(trailingFont, unavailableText()) + 1;
    const QRectF badge = badgeRect();
    const double trailingWidth = trailing + (badge.isNull() ? 0 : badge.width() + 12);
    paintFeedRow(painter, this, QStringLiteral("checkmark"), color(TW::positive()), activity_.summary, caption(),
                 trailingWidth);
    const double right = width() - 14;
    const double midY = height() / 2.0;
    if (interactive_)
        paintChevron(painter, QRectF(right - 8, midY - 4, 8, 8), color(TW::inkTertiary()));
    else
        drawText(painter, QRectF(right - trailing, 0, trailing, height()), trailingFont, color(TW::inkTertiary()),
                 unavailableText());
    if (!badge.isNull()) {
        paintCapsule(painter, badge, color(TW::insetFill()));
        drawText(painter, badge, badgeFont(), color(TW::inkSecondary()), repeatBadge(), Qt::AlignCenter);
    }
}

// --- OverviewFeedEmpty

OverviewFeedEmpty::OverviewFeedEmpty(InfrastructureOverviewEmptyPresentation presentation, QWidget* parent)
    : TWWidget(parent), presentation_(std::move(presentation))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

namespace {
QStringList emptyMessageLines(const QString& message, double width)
{
    return wrappedLines(styleFont(TextStyle::caption), message, std::max(1.0, width), 100);
}
} // namespace

int OverviewFeedEmpty::heightForWidth(int width) const
{
    const double textWidth = width - 16 - 22 - 12 - 16;
    const double h = 16 + lineHeight(semibold(TextStyle::subheadline)) + 3 +
                     emptyMessageLines(presentation_.message, textWidth).size() * lineHeight(styleFont(TextStyle::caption)) +
                     16;
    return int(std::ceil(h));
}

QSize OverviewFeedEmpty::sizeHint() const
{
    return {320, heightForWidth(320)};
}

void OverviewFeedEmpty::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont titleFont = semibold(TextStyle::subheadline);
    SymbolImage::paint(painter, QRectF(16, 16, 22, lineHeight(titleFont)), presentation_.systemImage,
                       resolve(TW::inkTertiary()));
    const double left = 16 + 22 + 12;
    const double w = width() - left - 16;
    drawText(painter, QRectF(left, 16, w, lineHeight(titleFont)), titleFont, resolve(TW::ink()), presentation_.title);
    double y = 16 + lineHeight(titleFont) + 3;
    const QFont messageFont = styleFont(TextStyle::caption);
    for (const QString& line : emptyMessageLines(presentation_.message, w)) {
        drawText(painter, QRectF(left, y, w, lineHeight(messageFont)), messageFont, resolve(TW::inkSecondary()), line);
        y += lineHeight(messageFont);
    }
}

// --- OverviewFeedPanel

namespace {

constexpr double kPanelHeader = 50;

class FeedDivider : public QWidget {
public:
    explicit FeedDivider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(QRectF(46, 0, width() - 46, 0.75), TW::hairline().resolve(this));
    }
};

} // namespace

OverviewFeedPanel::OverviewFeedPanel(QString title, std::optional<QString> badge, DynamicColor badgeTint,
                                     std::optional<QString> subtitle, QWidget* parent)
    : TWSurface(22, TW::card(), {}, parent), title_(std::move(title)), badge_(std::move(badge)),
      badgeTint_(std::move(badgeTint)), subtitle_(std::move(subtitle))
{
    setAccessibleName(title_);
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, int(kPanelHeader) + 1, 0, 0);
    layout->setSpacing(0);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    makeTransparent(scroll_);
    auto* rowsHost = new QWidget;
    rowsHost->setAutoFillBackground(false);
    column_ = new QVBoxLayout(rowsHost);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    column_->addStretch(1);
    scroll_->setWidget(rowsHost);
    layout->addWidget(scroll_);
    setContent(body);
    setShadowsPaintedBelow(true);
}

void OverviewFeedPanel::addRow(QWidget* row)
{
    const int at = column_->count() - 1;
    if (!rows_.isEmpty())
        column_->insertWidget(at, new FeedDivider(column_->parentWidget()));
    column_->insertWidget(column_->count() - 1, row);
    rows_.append(row);
}

void OverviewFeedPanel::paintEvent(QPaintEvent* event)
{
    TWSurface::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont titleFont = TWFont::style(TextStyle::headline);
    const double midY = kPanelHeader / 2;
    double x = 16;
    const double titleWidth = std::min(textWidth(titleFont, title_) + 1, width() - 32.0);
    drawText(painter, QRectF(x, 0, titleWidth, kPanelHeader), titleFont, resolve(TW::ink()), title_);
    x += titleWidth + 8;
    if (badge_) {
        const QFont f = styleFont(TextStyle::caption, QFont::Bold, FontDesign::monospaced);
        const QRectF pill(x, midY - (lineHeight(f) + 3) / 2, textWidth(f, *badge_) + 14, lineHeight(f) + 3);
        paintCapsule(painter, pill, withOpacity(resolve(badgeTint_), 0.12));
        drawText(painter, pill, f, resolve(badgeTint_), *badge_, Qt::AlignCenter);
        x = pill.right() + 8;
    }
    if (subtitle_) {
        const QFont f = styleFont(TextStyle::caption);
        const double w = std::max(0.0, width() - 16 - x - 8);
        drawText(painter, QRectF(width() - 16 - w, 0, w, kPanelHeader), f, resolve(TW::inkTertiary()), *subtitle_,
                 Qt::AlignRight | Qt::AlignVCenter);
    }
    painter.fillRect(QRectF(0, kPanelHeader, width(), 0.75), resolve(TW::hairline()));
}

// --- FleetStripCell

FleetStripCell::FleetStripCell(Model model, bool leadingHairline, QWidget* parent)
    : TWWidget(parent), model_(std::move(model)), hairline_(leadingHairline)
{
    setToolTip(model_.detail);
    setAccessibleName(model_.title + QLatin1Char(' ') + model_.value + QLatin1Char(' ') + model_.detail);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void FleetStripCell::setLeadingHairline(bool shown)
{
    hairline_ = shown;
    update();
}

namespace {
QFont stripValueFont()
{
    return TWFont::tracked(TWFont::system(24, QFont::DemiBold, FontDesign::monospaced), -0.5);
}
} // namespace

QSize FleetStripCell::sizeHint() const
{
    const double h = 14 + 20 + 6 + lineHeight(stripValueFont()) + 6 + lineHeight(styleFont(TextStyle::caption2)) + 14;
    return {150, int(std::ceil(h))};
}

void FleetStripCell::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hairline_)
        painter.fillRect(QRectF(0, 14, 0.75, height() - 28), resolve(TW::hairline()));
    const QColor tint = resolve(model_.tint);
    const QRectF icon(16, 14, 20, 20);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(tint, 0.12));
    painter.drawPath(roundedRectPath(icon, 6));
    SymbolImage::paint(painter, icon.adjusted(4.5, 4.5, -4.5, -4.5), model_.symbol, tint);
    const double w = width() - 32;
    drawText(painter, QRectF(icon.right() + 6, 14, std::max(0.0, w - 26), 20), styleFont(TextStyle::caption, QFont::Medium),
             resolve(TW::inkSecondary()), model_.title);
    const QFont valueFont = fittedFont(stripValueFont(), model_.value, w, 0.7);
    double y = 14 + 20 + 6;
    drawText(painter, QRectF(16, y, w, lineHeight(stripValueFont())), valueFont,
             resolve(model_.valueTint.value_or(TW::ink())), model_.value);
    y += lineHeight(stripValueFont()) + 6;
    drawText(painter, QRectF(16, y, w, lineHeight(styleFont(TextStyle::caption2))), styleFont(TextStyle::caption2),
             resolve(TW::inkTertiary()), model_.detail);
}

// --- InfrastructureInlineState

OverviewSymbolView::OverviewSymbolView(QString name, double side, DynamicColor tint, QWidget* parent)
    : TWWidget(parent), name_(std::move(name)), tint_(std::move(tint))
{
    setFixedSize(int(std::ceil(side)), int(std::ceil(side)));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void OverviewSymbolView::setTint(DynamicColor tint)
{
    tint_ = std::move(tint);
    update();
}

void OverviewSymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    SymbolImage::paint(painter, rect(), name_, resolve(tint_));
}

InfrastructureInlineState::InfrastructureInlineState(const InfrastructureOverviewEmptyPresentation& presentation,
                                                     std::optional<QString> actionTitle,
                                                     std::function<void()> action, QWidget* parent)
    : TWSurface(22, TW::card(), {16}, parent), presentation_(presentation)
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(9);
    body->setMinimumHeight(126 - 32);

    auto* symbol = new OverviewSymbolView(presentation.systemImage, 25, TW::inkSecondary());
    auto* title = new StyledLabel(presentation.title, TextStyle::headline, TW::ink());
    title->setAlignment(Qt::AlignCenter);
    title->setObjectName(QStringLiteral("title"));
    auto* message = new StyledLabel(presentation.message, TextStyle::callout, TW::inkSecondary());
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addWidget(title);
    // The message takes the whole width, its lines centred.
    column->addWidget(message);
    if (actionTitle && action) {
        button_ = new TWPillButton(*actionTitle, {TWPillRole::primary, false, {}});
        connect(button_, &QAbstractButton::clicked, this, [action] { action(); });
        column->addWidget(button_, 0, Qt::AlignHCenter);
    }
    setContent(body);
}

} // namespace tw
