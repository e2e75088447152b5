/*
 * Paints and lays out the widgets of the overview screen, mostly by hand with QPainter instead of
 * child widgets. Each hand-painted size hint repeats the paddings and font heights its paintEvent
 * uses, so a spacing changed in one has to be changed in the other. Colours stay DynamicColor
 * until paint time and are resolved there against the widget or its scheme. For the feed,
 * OverviewFeedRow's factories turn domain items into display rows, the panel hands them to its
 * model, and the delegate paints them from one shared geometry function. Clicks and key presses
 * come back through activate, which emits rowActivated with the row's target.
 */
#include "shell/views/overview/OverviewComponents.h"

#include "design/ServerAccessBlocked.h"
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
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QStyledItemDelegate>
#include <QPaintEvent>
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

// The text is cut to the rectangle's width with the same font it is painted in, so a long server
// or guest name cannot run into its neighbour. Callers must therefore pass the real space
// available as the rectangle's width.
void drawText(QPainter& painter, const QRectF& rect, const QFont& f, const QColor& color, const QString& text,
              Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter)
{
    painter.setFont(f);
    painter.setPen(color);
    painter.drawText(rect, int(alignment) | Qt::TextSingleLine, elided(f, text, rect.width()));
}

// The height is fractional. Layout code adds these values up unrounded and rounds up once at the
// end, so a size hint does not fall short of what the painting needs.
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

// Below 0.8 the ink colour is used, from 0.8 up to but not including 0.92 the warning colour, and
// from 0.92 the critical one: 0.79 is ink, 0.85 warning, 0.92 critical. A missing, NaN or infinite
// fraction also gives ink, so absent data does not look like an alarm.
DynamicColor overviewUsageTint(std::optional<double> fraction)
{
    if (!fraction || !std::isfinite(*fraction) || *fraction < 0.8)
        return TW::ink();
    return *fraction < 0.92 ? TW::warning() : TW::critical();
}

QString overviewRateText(std::optional<double> bytesPerSecond)
{
    // NaN has to be turned away before the clamp, because std::clamp does not bring it into range
    // and converting it to an integer is undefined.
    if (!bytesPerSecond || !std::isfinite(*bytesPerSecond))
        return overviewAbsentText();
    // A negative rate becomes 0, and the ceiling of 1e15 lies well inside the range of a 64-bit
    // integer, so the cast below is defined for every finite input.
    const double clamped = std::clamp(*bytesPerSecond, 0.0, 1e15);
    return TW::formatBytes(static_cast<std::int64_t>(clamped), TW::ByteCountStyle::file) + QStringLiteral("/s");
}

// Both figures are required. With just one of them the waiting text is returned, not half of a
// pair.
QString overviewCapacityText(std::optional<std::int64_t> used, std::optional<std::int64_t> total)
{
    if (!used || !total)
        return localized("等待指标");
    return TW::formatBytes(*used, TW::ByteCountStyle::memory) + QStringLiteral(" / ") +
           TW::formatBytes(*total, TW::ByteCountStyle::memory);
}

// A child widget cannot paint outside its own rectangle, so the parent paints the shadows of its
// surfaces, beneath them. Direct children alone are searched: a surface nested deeper needs a host
// of its own. A null exposed rectangle means that no surface is skipped for distance.
void paintChildShadows(QWidget* widget, QPainter& painter, const QRect& exposed)
{
    // Shadows reach this far beyond their surface at most (blur and offset).
    constexpr int reach = 80;
    for (QObject* child : widget->children()) {
        auto* surface = qobject_cast<TWContainer*>(child);
        if (!surface || !surface->shadowsPaintedBelow() || !surface->isVisible())
            continue;
        // A repaint of one part (a gauge, a row) leaves the shadows far from it alone.
        if (!exposed.isNull() && !surface->geometry().adjusted(-reach, -reach, reach, reach).intersects(exposed))
            continue;
        surface->paintShadows(painter, QRectF(surface->geometry()));
    }
}

// The scroll area and its viewport are separate widgets, each with its own background fill, so
// both must be cleared for the parent's painting to show through.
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

void OverviewShadowHost::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    paintChildShadows(this, painter, event->rect());
}

OverviewButton::OverviewButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    // Tab can focus the button but a mouse click does not, so clicking leaves the keyboard focus
    // where it was.
    setFocusPolicy(Qt::TabFocus);
    applyPressFeedback(this, desktopPressFeedback());
}

// --- RuntimeStatusPill

namespace {

// The order of the tests decides the label. Unknown reachability comes first, then offline, then
// blocked access, so a server that is both unreachable and blocked reads as offline. Online is
// what remains when none of the others applies.
std::pair<QString, DynamicColor> pillLook(const ServerRuntimeStatus& runtime)
{
    const std::optional<bool> unreachable = runtime.isUnreachable(std::nullopt);
    if (!unreachable)
        return {localized("尚未检测"), TW::neutral()};
    if (*unreachable)
        return {localized("离线"), TW::critical()};
    if (isServerAccessBlocked(runtime))
        return {blockedAccessLabel(), TW::warning()};
    return {localized("在线"), TW::positive()};
}

} // namespace

// The base class is initialised before runtime_, so the look is taken from the constructor
// parameter; reading the member there would read it before it exists.
RuntimeStatusPill::RuntimeStatusPill(const ServerRuntimeStatus& runtime, QWidget* parent)
    : TWStatePill(pillLook(runtime).first, pillLook(runtime).second, TWStatePillStyle::summary(), parent),
      runtime_(runtime)
{
}

QSizeF RuntimeStatusPill::size(const ServerRuntimeStatus& runtime)
{
    return TWStatePill::size(pillLook(runtime).first, TWStatePillStyle::summary());
}

QSize RuntimeStatusPill::sizeHint() const
{
    // toSize rounds to the nearest integer and may round down, so one pixel is added: a pill 41.4
    // wide would otherwise get 41 and lose its edge, but now gets 42.
    return size(runtime_).toSize() + QSize(1, 1);
}

// Static so that SummaryCardHeader can paint a pill inside itself without a child widget. It goes
// through pillLook just as size does, so the measured text and the painted text agree for the same
// status.
void RuntimeStatusPill::paint(QPainter& painter, const QRectF& rect, const ServerRuntimeStatus& runtime,
                              ColorScheme scheme)
{
    const auto [text, tint] = pillLook(runtime);
    TWStatePill::paint(painter, rect, text, tint.resolve(scheme), TWStatePillStyle::summary());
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

// The icon is kept from construction. A repaint is enough after a change, since the size hint
// depends on fonts and fixed numbers and not on these texts.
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
    // The icon tile is 30 high, so the header does not shrink below that even when the two text
    // lines need less.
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

    // The right side is placed first, from the edge inwards, and the texts get what is left. In a
    // header 260 wide with a pill of 50, the chevron covers 250 to 260, the pill 190 to 240, and
    // the texts run from 40 to 180, which is 140 wide.
    const QSizeF pill = RuntimeStatusPill::size(runtime_);
    const QRectF chevron(r.right() - 10, midY - 5, 10, 10);
    const QRectF pillRect(chevron.left() - 10 - pill.width(), midY - pill.height() / 2, pill.width(), pill.height());
    RuntimeStatusPill::paint(painter, pillRect, runtime_, colorSchemeOf(this));
    paintChevron(painter, chevron, color(TW::inkTertiary()));

    const QFont titleFont = TWFont::style(TextStyle::headline);
    const QFont subtitleFont = styleFont(TextStyle::caption);
    const double textLeft = tile.right() + 10;
    // In a very narrow header the pill can reach into the text area, and the lower bound keeps the
    // width from turning negative.
    const double textWidth = std::max(0.0, pillRect.left() - 10 - textLeft);
    const double total = lineHeight(titleFont) + 2 + lineHeight(subtitleFont);
    // The title, a gap of 2 and the subtitle are centred as one block on the same middle line as
    // the tile, the pill and the chevron.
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
    // The tile may have to shorten the detail when painting it, so the tool tip carries the full
    // text.
    setToolTip(detail_);
    setAccessibleName(label_ + QLatin1Char(' ') + value_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The meter is the one part of the tile that is a child widget. It exists only if a meter was
    // passed to the constructor, so the other methods must check meter_ or meterView_ before
    // making room for it. The tile is its parent and deletes it.
    if (meter_)
        meterView_ = new TWCapsuleMeter(meter_->fraction, meter_->metric, 3, {}, this);
}

// Without a meter there is no fraction, and overviewUsageTint answers that with plain ink.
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
    // Top padding of 9, label, value, an optional meter band, detail, and 9 again, with 4 between
    // the parts. paintEvent walks through the same sequence in y, and resizeEvent repeats its
    // first half to find the meter.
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
    // The meter is 3 high and sits 1 below the top of a band of 5, the height that sizeHint and
    // paintEvent both reserve for it.
    const double top = 9 + lineHeight(styleFont(TextStyle::caption2, QFont::Medium)) + kTileSpacing +
                       lineHeight(tileValueFont()) + kTileSpacing + 1;
    // The side insets of 12 match those of the texts. Below a width of 24 the meter gets zero
    // width, not a negative one.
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
    // Steps over the band filled by the child meter, which paints itself; without this step the
    // detail text would land on top of it.
    if (meter_)
        y += 5 + kTileSpacing;
    const QFont detailFont = fittedFont(styleFont(TextStyle::caption2), detail_, w, 0.75);
    drawText(painter, QRectF(12, y, w, lineHeight(detailFont)), detailFont, color(detailTint_), detail_);
}

// --- PVEInstanceOverviewRow

namespace {

// A missing figure or a total of zero or less gives no ratio, which avoids a division by zero and
// leaves the tint at ink. With 3 used of 4 the result is 0.75. The value is not capped, so more
// used than the total gives a ratio above 1.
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

// The running state is worded here, and every other status goes to pveGuestStatusText. statusTint
// tests the same string, so the word and its colour change together.
QString PVEInstanceOverviewRow::statusText() const
{
    return instance_.status == QLatin1String("running") ? localized("运行中") : pveGuestStatusText(instance_.status);
}

DynamicColor PVEInstanceOverviewRow::statusTint() const
{
    return instance_.status == QLatin1String("running") ? TW::positive() : TW::inkTertiary();
}

// The order matters: the compact layout of paintEvent shows the first entry alone and relies on it
// being the CPU figure. The wide layout reserves room for exactly four entries, so adding one here
// also means changing the arithmetic there.
QList<PVEInstanceOverviewRow::Column> PVEInstanceOverviewRow::columns() const
{
    // Each ratio is computed once and feeds both the text and the tint, so the colour matches the
    // percentage beside it.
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

// The preferred width is the wide layout's, but a parent layout may squeeze the row down to 200.
// The height is the same in both cases, because the compact form still has the name above the
// subtitle.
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
    // Marks the right end of the space left for the name and status. Each part placed from the
    // right moves it further left, so the figures have to be placed before the texts.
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
        // Four columns of 78 with three gaps of 10 take 342, so the first column starts 342 left
        // of identityRight and the last ends exactly on it. With identityRight at 600 the columns
        // start at 258, 346, 434 and 522.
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
    // The status may take at most half the space, so a long status cannot push the name out. With
    // 200 available, a status text of 40 and a name of 300, the status gets 41 and the name 200 -
    // 41 - 6 = 153.
    const double statusWidth = std::min(available / 2, textWidth(statusFont, status) + 1);
    // This can drop below zero when almost no space is available, which is why it is bounded at 0
    // wherever it is used below.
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

// --- OverviewFeedRow

namespace {

QFont badgeFont()
{
    return styleFont(TextStyle::caption, QFont::DemiBold, FontDesign::monospaced);
}

QString unavailableText()
{
    return localized("目标不可用");
}

// Reduces a recovery target to text for use in a row key: the hash for a route, the server ID for
// a sidebar action, and an empty string for a target that is neither. Two actions on the same
// server give the same text.
QString targetKey(const InfrastructureRecoveryTarget& target)
{
    if (const NavigationRoute* route = target.routeValue())
        return QString::number(qHash(*route));
    if (const SidebarAction* action = target.actionValue())
        return action->serverID.toString();
    return {};
}

} // namespace

OverviewFeedRow OverviewFeedRow::attention(const InfrastructureAttentionItem& item)
{
    const bool critical = item.severity == InfrastructureAttentionSeverity::critical;
    OverviewFeedRow row;
    // An attention item gets its key from its contents, so the same problem reported again keeps
    // the same key while a changed message or severity makes a new one. The control character
    // between the parts keeps neighbours from running together: "ab" and "c" differ from "a" and
    // "bc".
    row.key = QStringList{QString::number(int(item.kind)), QString::number(int(item.severity)), item.sourceName,
                          item.message, targetKey(item.recoveryTarget)}
                  .join(QChar(0x1f));
    row.symbol = critical ? QStringLiteral("exclamationmark") : QStringLiteral("exclamationmark.triangle");
    row.tint = critical ? TW::critical() : TW::warning();
    row.title = item.message;
    row.caption = item.sourceName;
    row.trailingWord = critical ? localized("严重") : localized("警示");
    row.trailingTint = row.tint;
    row.toolTip = item.message;
    row.accessibleName = item.message + QStringLiteral(", ") + item.sourceName;
    row.target = item.recoveryTarget;
    return row;
}

// Builds the row for a run of equal activities, described by the group's activity and its count.
// The relative time in the caption is worked out from the given moment and stored as text, so it
// ages until the rows are built again.
OverviewFeedRow OverviewFeedRow::activity(const InfrastructureActivityGrouping::Group& group,
                                          const QString& sourceName, const std::optional<NavigationRoute>& route,
                                          Date now)
{
    OverviewFeedRow row;
    // Unlike an attention item, an activity has an identifier of its own, so the key does not
    // change when its texts do.
    row.key = group.activity.id.toString();
    // An operation that failed on the server reads as a failure, with the
    // server's words.
    const std::optional<QString>& failure = group.activity.failure;
    row.symbol = failure ? QStringLiteral("xmark") : QStringLiteral("checkmark");
    row.tint = failure ? TW::critical() : TW::positive();
    row.title = failure ? localized("%@：%@", {group.activity.summary, *failure}) : group.activity.summary;
    row.caption =
        localized("%@ · %@", {sourceName, InfrastructureActivityTimeText::relative(group.activity.timestamp, now)});
    // A row without a route still says why it leads nowhere. Its target stays unset, and activate
    // then emits nothing for it.
    if (!route) {
        row.trailingWord = unavailableText();
        row.trailingTint = TW::inkTertiary();
    }
    // A single occurrence gets no badge. The empty badge text tells feedRowGeometry to reserve no
    // space for one.
    if (group.count >= 2) {
        row.repeatBadge = localized("×%lld", {static_cast<long long>(group.count)});
        row.badgeToolTip = localized("连续 %lld 次", {static_cast<long long>(group.count)});
    }
    // The moment itself is stored, not its text, and toolTipText formats it when the tip is asked
    // for.
    row.toolTipTime = group.activity.timestamp;
    row.accessibleName = row.title;
    if (route)
        row.target = InfrastructureRecoveryTarget::route(*route);
    return row;
}

// A stored time takes precedence over the plain text. Activity rows set the time and attention
// rows set the text.
QString OverviewFeedRow::toolTipText() const
{
    return toolTipTime ? InfrastructureActivityTimeText::absolute(*toolTipTime) : toolTip;
}

// Serves the texts that the view and accessibility tools ask for by role. The delegate needs
// tints, symbols and badges as well and reads the row directly through rowAt, so a new visual
// field needs no role here.
QVariant OverviewFeedModel::data(const QModelIndex& index, int role) const
{
    // rowAt is called only after this check, so an index beyond the current rows yields an empty
    // value.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const OverviewFeedRow& row = rowAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return row.title;
    case Qt::ToolTipRole:
        return row.toolTipText();
    case Qt::AccessibleTextRole:
        return row.accessibleName;
    default:
        return {};
    }
}

namespace {

// Where the parts of a feed row go, for painting and for hit tests.
struct FeedRowGeometry {
    // This is the round symbol at the left; the counter for repeats is a separate rectangle
    // further down. A chevron, word or repeat rectangle left null means the row has no such part,
    // and the painting and tool tip code test for exactly that.
    QRectF badge;
    QRectF title;
    QRectF caption;
    QRectF word;
    QRectF chevron;
    QRectF repeat;
};

QFont feedTitleFont()
{
    return styleFont(TextStyle::subheadline, QFont::Medium);
}

QFont feedWordFont(const OverviewFeedRow& row)
{
    // The severity word is set in semibold; the unavailable note is plain.
    return row.isInteractive() ? semibold(TextStyle::caption2) : styleFont(TextStyle::caption2);
}

// Works from the right edge inwards: trailing counts the width used so far, gaps included, and the
// title and caption share what remains. Painting and tool tips both call this with the same row
// and rectangle, so a hit test matches what is on screen.
FeedRowGeometry feedRowGeometry(const OverviewFeedRow& row, const QRectF& r)
{
    FeedRowGeometry g;
    const double midY = r.center().y();
    const double right = r.right() - 14;
    g.badge = QRectF(r.left() + 14, midY - 10, 20, 20);
    double trailing = 0;
    if (row.isInteractive()) {
        g.chevron = QRectF(right - 8, midY - 4, 8, 8);
        trailing = 8;
        // An interactive row may have no word, and then neither the word nor its gap of 12 takes
        // any space beside the chevron.
        if (!row.trailingWord.isEmpty()) {
            const double w = textWidth(feedWordFont(row), row.trailingWord) + 1;
            g.word = QRectF(right - 8 - 12 - w, r.top(), w, r.height());
            trailing += 12 + w;
        }
    } else {
        const double w = textWidth(feedWordFont(row), row.trailingWord) + 1;
        g.word = QRectF(right - w, r.top(), w, r.height());
        trailing = w;
    }
    // The badge is 12 wider than its text, 6 on each side, and stands 12 left of whatever trailing
    // part came before it.
    if (!row.repeatBadge.isEmpty()) {
        const double w = textWidth(badgeFont(), row.repeatBadge) + 12;
        const double h = lineHeight(badgeFont()) + 3;
        g.repeat = QRectF(right - trailing - 12 - w, midY - h / 2, w, h);
        trailing += 12 + w;
    }
    const QFont titleFont = feedTitleFont();
    const QFont captionFont = styleFont(TextStyle::caption);
    const double left = g.badge.right() + 12;
    // The last 6 is the gap between the texts and the trailing parts. In a row 400 wide with a
    // chevron and a repeat badge of 24, trailing is 8 + 12 + 24 = 44, so the texts start at 46 and
    // are 400 - 14 - 44 - 6 - 46 = 290 wide. They end at 336, and the badge starts at 342.
    const double width = std::max(0.0, r.right() - 14 - trailing - 6 - left);
    const double top = midY - (lineHeight(titleFont) + 2 + lineHeight(captionFont)) / 2;
    g.title = QRectF(left, top, width, lineHeight(titleFont));
    g.caption = QRectF(left, top + lineHeight(titleFont) + 2, width, lineHeight(captionFont));
    return g;
}

// Paints the feed's rows: each row's badge, texts and trailing parts, a
// hairline inset under the badge above every row but the first, and the
// pressed row's highlight.
class FeedRowDelegate : public QStyledItemDelegate {
public:
    // The list is the delegate's parent and deletes it. The model is merely referenced and has to
    // stay alive for as long as the list can paint.
    FeedRowDelegate(const OverviewFeedModel* model, QListView* list) : QStyledItemDelegate(list), model_(model), list_(list)
    {
    }

    // The row under a pressed mouse button, drawn pressed; -1 for none.
    int pressedRow = -1;

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // The same height for every row, which the list depends on because it is set to uniform
        // item sizes. A row of a different height would be laid out wrongly.
        return {320, OverviewFeedPanel::rowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The base class paint is not called, so the style draws no selection, hover or focus
        // marks; whatever a row shows comes from the code below.
        const OverviewFeedRow& row = model_->rowAt(index.row());
        const QWidget* widget = list_;
        const QRectF r = option.rect;
        const FeedRowGeometry g = feedRowGeometry(row, r);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The inset of 46 is the left margin of 14, the badge of 20 and the gap of 12, so the line
        // begins where the title does.
        if (index.row() > 0)
            painter->fillRect(QRectF(r.left() + 46, r.top(), r.width() - 46, 0.75), TW::hairline().resolve(widget));
        // The highlight starts 1 below the top of the row so that it does not cover the hairline
        // just drawn, and it comes before the badge and texts because they belong on top of it.
        if (row.isInteractive() && index.row() == pressedRow)
            painter->fillRect(r.adjusted(0, 1, 0, 0), TW::insetFill().resolve(widget));
        const QColor tint = row.tint.resolve(widget);
        painter->setPen(Qt::NoPen);
        painter->setBrush(withOpacity(tint, 0.12));
        painter->drawEllipse(g.badge);
        SymbolImage::paint(*painter, g.badge.adjusted(5, 5, -5, -5), row.symbol, tint);
        const QFont titleFont = feedTitleFont();
        painter->setFont(titleFont);
        painter->setPen(TW::ink().resolve(widget));
        // The title is shortened in the middle, so both its beginning and its end stay readable,
        // for instance the failure text that follows an activity's summary.
        painter->drawText(g.title, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetricsF(titleFont).elidedText(row.title, Qt::ElideMiddle, g.title.width()));
        drawText(*painter, g.caption, styleFont(TextStyle::caption), TW::inkTertiary().resolve(widget), row.caption);
        if (!g.chevron.isNull())
            paintChevron(*painter, g.chevron, TW::inkTertiary().resolve(widget));
        if (!g.word.isNull())
            drawText(*painter, g.word, feedWordFont(row), row.trailingTint.resolve(widget), row.trailingWord);
        if (!g.repeat.isNull()) {
            paintCapsule(*painter, g.repeat, TW::insetFill().resolve(widget));
            drawText(*painter, g.repeat, badgeFont(), TW::inkSecondary().resolve(widget), row.repeatBadge,
                     Qt::AlignCenter);
        }
        painter->restore();
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        if (!index.isValid() || event->type() != QEvent::ToolTip)
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const OverviewFeedRow& row = model_->rowAt(index.row());
        const FeedRowGeometry g = feedRowGeometry(row, option.rect);
        // The geometry is recomputed from the row's rectangle, because nothing is kept from
        // painting. Over the repeat badge the tip explains the count, and anywhere else in the row
        // it is the row's own tip.
        const QString tip = !g.repeat.isNull() && g.repeat.contains(event->pos()) ? row.badgeToolTip : row.toolTipText();
        QToolTip::showText(event->globalPos(), tip, view->viewport(), option.rect);
        return true;
    }

private:
    const OverviewFeedModel* model_;
    QListView* list_;
};

// The list of a feed panel: uniform rows, no selection, transparent.
class FeedListView : public QListView {
public:
    explicit FeedListView(QWidget* parent = nullptr) : QListView(parent)
    {
        // Lets the view measure one item and use that size for the rest, so it need not ask the
        // delegate about every row.
        setUniformItemSizes(true);
        setSelectionMode(QAbstractItemView::NoSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setFrameShape(QFrame::NoFrame);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Move events are needed even with no button held, because the panel's event filter picks
        // the cursor shape from them.
        setMouseTracking(true);
        setFocusPolicy(Qt::TabFocus);
        setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
        QPalette palette = this->palette();
        palette.setBrush(QPalette::Base, Qt::transparent);
        palette.setBrush(QPalette::Window, Qt::transparent);
        setPalette(palette);
    }
};

} // namespace

// --- OverviewFeedEmpty

OverviewFeedEmpty::OverviewFeedEmpty(InfrastructureOverviewEmptyPresentation presentation, QWidget* parent)
    : TWWidget(parent), presentation_(std::move(presentation))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

namespace {
QStringList emptyMessageLines(const QString& message, double width)
{
    // The lower bound of 1 keeps a very narrow widget from asking for lines of zero or negative
    // width. Measuring and painting both wrap through this function, so they get the same number
    // of lines.
    return wrappedLines(styleFont(TextStyle::caption), message, std::max(1.0, width), 100);
}
} // namespace

void OverviewFeedEmpty::setPresentation(InfrastructureOverviewEmptyPresentation presentation)
{
    if (presentation == presentation_)
        return;
    presentation_ = std::move(presentation);
    // A different message may wrap to another number of lines, so the layout must ask for the
    // height again; a repaint alone would keep the old one.
    updateGeometry();
    update();
}

int OverviewFeedEmpty::heightForWidth(int width) const
{
    // Left margin, symbol, gap and right margin, 66 in all. paintEvent arrives at the same width,
    // so at 320 both wrap the message at 254. If the two drifted apart, the last line could be cut
    // off.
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
// The panel paints its own header in this strip, while the list and the empty state live in a body
// that begins below it.
constexpr double kPanelHeader = 50;
} // namespace

// Puts a list and an empty state into the same body, of which setRows and setEmptyState show one
// at a time. The list is on view at first, without rows.
OverviewFeedPanel::OverviewFeedPanel(QString title, std::optional<QString> badge, DynamicColor badgeTint,
                                     std::optional<QString> subtitle, QWidget* parent)
    : TWSurface(22, TW::card(), {}, parent), title_(std::move(title)), badge_(std::move(badge)),
      badgeTint_(std::move(badgeTint)), subtitle_(std::move(subtitle))
{
    setAccessibleName(title_);
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    // The extra 1 leaves room for the hairline under the header, which would otherwise be covered
    // by the first row.
    layout->setContentsMargins(0, int(kPanelHeader) + 1, 0, 0);
    layout->setSpacing(0);
    model_ = new OverviewFeedModel(this);
    list_ = new FeedListView;
    list_->setModel(model_);
    list_->setItemDelegate(new FeedRowDelegate(model_, list_));
    // Mouse events arrive at the viewport and key events at the list itself, so the panel has to
    // filter both objects.
    list_->viewport()->installEventFilter(this);
    list_->installEventFilter(this);
    connect(list_, &QAbstractItemView::clicked, this, &OverviewFeedPanel::activate);
    layout->addWidget(list_);
    empty_ = new OverviewFeedEmpty({});
    empty_->hide();
    layout->addWidget(empty_);
    layout->addStretch(0);
    setContent(body);
    setShadowsPaintedBelow(true);
}

void OverviewFeedPanel::setHeader(std::optional<QString> badge, DynamicColor badgeTint, std::optional<QString> subtitle)
{
    // Unchanged values return early, so a periodic refresh with the same header causes no repaint.
    if (badge == badge_ && badgeTint == badgeTint_ && subtitle == subtitle_)
        return;
    badge_ = std::move(badge);
    badgeTint_ = std::move(badgeTint);
    subtitle_ = std::move(subtitle);
    // Repaints just the header strip and its hairline, since the rows do not depend on these
    // values.
    update(QRect(0, 0, width(), int(kPanelHeader) + 1));
}

void OverviewFeedPanel::setRows(QList<OverviewFeedRow> rows)
{
    empty_->hide();
    list_->show();
    model_->setRows(std::move(rows));
}

void OverviewFeedPanel::setEmptyState(const InfrastructureOverviewEmptyPresentation& presentation)
{
    // The rows are cleared as well as hidden, so rows() does not go on reporting old entries while
    // the empty state is shown.
    model_->setRows({});
    list_->hide();
    empty_->setPresentation(presentation);
    empty_->show();
}

QList<OverviewFeedRow> OverviewFeedPanel::rows() const
{
    // The model can hold changes back, so they are applied first; without this the caller might
    // get the list from before the latest setRows.
    model_->flushPendingChanges();
    return model_->rows();
}

// Both the list's clicked signal and the key handling in eventFilter end up here. The index may be
// invalid, for example when a key is pressed while no row is current, and a row without a target
// is ignored.
void OverviewFeedPanel::activate(const QModelIndex& index)
{
    if (!index.isValid() || index.row() >= model_->rowCount())
        return;
    const OverviewFeedRow& row = model_->rowAt(index.row());
    if (row.target)
        Q_EMIT rowActivated(*row.target);
}

// Adds the pressed look, the cursor shape and keyboard activation to the list. Mouse events are
// observed and passed on, so the list still turns them into clicks; the activation keys are
// consumed.
bool OverviewFeedPanel::eventFilter(QObject* watched, QEvent* event)
{
    const auto setPressed = [this](int row) {
        // The cast relies on the constructor having installed a FeedRowDelegate; installing
        // another kind of delegate on this list would break it.
        auto* delegate = static_cast<FeedRowDelegate*>(list_->itemDelegate());
        // Both the row that loses the highlight and the one that gains it are repainted, and -1
        // stands for no row. Without the first, the old highlight would stay on screen.
        for (const int shown : {delegate->pressedRow, row})
            if (shown >= 0)
                list_->viewport()->update(list_->visualRect(model_->index(shown, 0)));
        delegate->pressedRow = row;
    };
    if (watched == list_->viewport() && event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // Over empty space indexAt returns an invalid index whose row is -1, which clears the
        // highlight just as a press with another button does.
        setPressed(mouse->button() == Qt::LeftButton ? list_->indexAt(mouse->position().toPoint()).row() : -1);
    } else if (watched == list_->viewport() &&
               (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::Leave)) {
        setPressed(-1);
    }
    if (watched == list_->viewport() && event->type() == QEvent::MouseMove) {
        // The pointing hand over rows that lead somewhere only.
        const QModelIndex index = list_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        const bool interactive = index.isValid() && index.row() < model_->rowCount() &&
                                 model_->rowAt(index.row()).isInteractive();
        list_->viewport()->setCursor(interactive ? Qt::PointingHandCursor : Qt::ArrowCursor);
    } else if (watched == list_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            activate(list_->currentIndex());
            // Consumed even if the current row leads nowhere, so the list does not also react to
            // the key.
            return true;
        }
    }
    return TWSurface::eventFilter(watched, event);
}

void OverviewFeedPanel::paintEvent(QPaintEvent* event)
{
    // The surface goes first, since the header is painted over its fill.
    TWSurface::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont titleFont = TWFont::style(TextStyle::headline);
    const double midY = kPanelHeader / 2;
    double x = 16;
    // The title has first claim on the header and is cut only when it exceeds the width less both
    // margins of 16. Badge and subtitle follow in what is left.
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
        // The subtitle is aligned right and takes the rest, less a further gap of 8. In a panel
        // 400 wide with x at 142 after the badge, it gets 400 - 16 - 142 - 8 = 234 and starts at
        // 150. With no room left the width is 0.
        const double w = std::max(0.0, width() - 16 - x - 8);
        drawText(painter, QRectF(width() - 16 - w, 0, w, kPanelHeader), f, resolve(TW::inkTertiary()), *subtitle_,
                 Qt::AlignRight | Qt::AlignVCenter);
    }
    painter.fillRect(QRectF(0, kPanelHeader, width(), 0.75), resolve(TW::hairline()));
}

// --- FleetStripCell

FleetStripCell::FleetStripCell(Model model, bool leadingHairline, QWidget* parent)
    : TWWidget(parent), hairline_(leadingHairline)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Going through the setter fills in the tool tip and the accessible name too, so construction
    // and later updates behave alike.
    setModel(std::move(model));
}

void FleetStripCell::setModel(Model model)
{
    model_ = std::move(model);
    setToolTip(model_.detail);
    setAccessibleName(model_.title + QLatin1Char(' ') + model_.value + QLatin1Char(' ') + model_.detail);
    update();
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
    // Padding of 14, the icon row of 20, the value, the detail and 14 again, with gaps of 6.
    // paintEvent steps through the same numbers.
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
    // Only the painted font is fitted to the width. The line's height still comes from the
    // unfitted font, so the detail keeps its position and lines up across cells whatever the
    // length of their values.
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
    // Clicks pass through the symbol to the widget beneath it, so it leaves no dead spot on a
    // clickable parent.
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
    // A button needs both a title and a callable action. Calling an empty std::function throws, so
    // a title on its own produces no button.
    if (actionTitle && action) {
        button_ = new TWPillButton(*actionTitle, {TWPillRole::primary, false, {}});
        // The lambda keeps its own copy of the action, because the constructor's parameter is gone
        // by the time the button is clicked. With this object as context, the connection ends when
        // it is destroyed.
        connect(button_, &QAbstractButton::clicked, this, [action] { action(); });
        column->addWidget(button_, 0, Qt::AlignHCenter);
    }
    setContent(body);
}

} // namespace tw
