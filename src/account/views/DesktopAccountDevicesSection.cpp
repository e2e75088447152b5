/*
 * Lists the account's devices as hand-painted rows and keeps that list in step with the account
 * store. refresh() compares the store's devices and the session's device ID with what was last
 * shown, then either just switches the rows' menus or throws the rows away and builds new ones. A
 * row holds its own copy of a device and of the "now" it was built with, and its menu actions
 * travel as signals through the section to whoever listens. Reloading goes the other way: the
 * button starts a task on the store's coordinator and doesn't wait for it. The section makes no
 * connection to the store's signals, so after construction a caller has to run refresh() when the
 * store changes.
 */
#include "account/views/DesktopAccountDevicesSection.h"

#include "account/DesktopPersonalAccountStore.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "foundation/AppLanguage.h"

#include <QAction>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

// Row metrics shared by sizeHint() and paintEvent(). The text column starts at symbolFrame +
// rowSpacing, 22 + 10 = 32 from the left edge.
constexpr double symbolFrame = 22;
constexpr double symbolFont = 15;
constexpr int rowSpacing = 10;
constexpr int rowVerticalPadding = 2;
constexpr double badgeHorizontalPadding = 5;
constexpr double badgeVerticalPadding = 1;
constexpr double dotSide = 6;

// The row is measured and painted through these same font functions; a font changed in just one of
// the two places would clip the text or put it off centre.
QFont nameFont()
{
    return TWFont::style(TextStyle::body);
}

QFont badgeFont()
{
    return TWFont::style(TextStyle::caption2, QFont::DemiBold);
}

QFont statusFont()
{
    return TWFont::style(TextStyle::caption);
}

} // namespace

// Units are cut down, not rounded: 59 s gives "刚刚", 119 s gives 1 minute, 7199 s gives 1 hour and
// 86400 s gives 1 day.
QString deviceLastSeenText(const QDateTime& then, const QDateTime& now)
{
    // A `then` later than `now`, as when two clocks disagree, would give negative seconds; it
    // counts as 0 and reads "刚刚".
    const qint64 seconds = std::max<qint64>(0, then.secsTo(now));
    if (seconds < 60)
        return localized("刚刚");
    if (seconds < 3600)
        return localized("%lld 分钟前", {static_cast<long long>(seconds / 60)});
    if (seconds < 86400)
        return localized("%lld 小时前", {static_cast<long long>(seconds / 3600)});
    return localized("%lld 天前", {static_cast<long long>(seconds / 86400)});
}

// --- Symbol button -----------------------------------------------------------------------------------

DesktopAccountSymbolButton::DesktopAccountSymbolButton(QString symbol, double fontSize, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), fontSize_(fontSize)
{
    setCursor(Qt::PointingHandCursor);
    // Focus comes by the Tab key and not by a click, so the ring drawn in paintEvent() doesn't
    // appear after a mouse press.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize DesktopAccountSymbolButton::sizeHint() const
{
    // The symbol's box is rounded up to whole pixels before 8 is added, which leaves at least 4 on
    // each side. With the Fixed policy a layout gives the button exactly this size.
    const int side = int(std::ceil(SymbolImage::boxSide(fontSize_))) + 8;
    return QSize(side, side);
}

void DesktopAccountSymbolButton::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void DesktopAccountSymbolButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void DesktopAccountSymbolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = colorSchemeOf(this);
    // hovered_ can stay true while the button is disabled under the pointer, so the enabled state
    // is checked again at paint time.
    if (hovered_ && isEnabled()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(TW::ink().withOpacity(0.08).resolve(scheme));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    const double side = SymbolImage::boxSide(fontSize_);
    const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
    const QColor color = isEnabled() ? TW::inkSecondary().resolve(scheme) : TW::inkTertiary().resolve(scheme);
    SymbolImage::paint(painter, box, symbol_, color);
    if (hasFocus()) {
        painter.setPen(QPen(TW::accent().resolve(scheme), 1.5));
        painter.setBrush(Qt::NoBrush);
        // The 1.5 wide pen is centred on the outline and reaches 0.75 outwards; the inset of 1
        // keeps the ring from being cut off at the widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
}

// --- Row ---------------------------------------------------------------------------------------------

DesktopAccountDeviceRow::DesktopAccountDeviceRow(CloudDevice device, bool isThisDevice, QDateTime now, QWidget* parent)
    : TWWidget(parent), device_(std::move(device)), thisDevice_(isThisDevice), now_(std::move(now))
{
    setObjectName(QStringLiteral("account.device.") + device_.id);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    menuButton_ = new DesktopAccountSymbolButton(QStringLiteral("ellipsis.circle"), 15, this);
    menuButton_->setObjectName(QStringLiteral("account.deviceMenu"));
    // The prefix as it stands, in every language.
    menuButton_->setAccessibleName(QStringLiteral("管理设备：") + shownName());
    menu_ = new QMenu(this);
    rename_ = menu_->addAction(localized("重命名…"));
    revoke_ = menu_->addAction(localized("撤销访问…"));
    // popup() returns at once, so no nested event loop keeps this lambda on the stack while the
    // menu is open. The menu hangs from the button's lower left corner.
    connect(menuButton_, &QAbstractButton::clicked, this, [this] {
        menu_->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
    });
    // Renaming passes on the row's whole copy of the device, revoking just its ID.
    connect(rename_, &QAction::triggered, this, [this] { Q_EMIT renameRequested(device_); });
    connect(revoke_, &QAction::triggered, this, [this] { Q_EMIT revokeRequested(device_.id); });
    setAccessibleName(shownName());
    // The text is fixed here because device_ and now_ don't change after construction; newer data
    // arrives as a new row.
    setAccessibleDescription(statusText());
}

QString DesktopAccountDeviceRow::shownName() const
{
    return device_.displayName.isEmpty() ? localized("未命名设备") : device_.displayName;
}

QString DesktopAccountDeviceRow::platformSymbol() const
{
    return device_.platform == QStringLiteral("ios") ? QStringLiteral("iphone") : QStringLiteral("desktopcomputer");
}

QString DesktopAccountDeviceRow::statusText() const
{
    QString text = device_.online ? localized("在线") : localized("离线");
    // Seen 300 s before now_, an online device reads "在线 · 5 分钟前"; without a last-seen time the
    // word stands alone.
    if (device_.lastSeenAt)
        text += QStringLiteral(" · ") + deviceLastSeenText(*device_.lastSeenAt, now_);
    return text;
}

QColor DesktopAccountDeviceRow::dotColor() const
{
    if (device_.online)
        return resolve(TW::positive());
    return resolve(TW::inkSecondary().withOpacity(0.4));
}

void DesktopAccountDeviceRow::setMenuEnabled(bool enabled)
{
    // The actions are disabled along with the button, because a menu that is already open could
    // otherwise still trigger them.
    menuButton_->setEnabled(enabled);
    rename_->setEnabled(enabled);
    revoke_->setEnabled(enabled);
}

QSize DesktopAccountDeviceRow::sizeHint() const
{
    const QFontMetricsF name(nameFont());
    const QFontMetricsF status(statusFont());
    const double text = name.height() + 2 + status.height();
    // The tallest of the two text lines, the symbol and the button decides. If the text needs 36.4
    // and is the tallest, the row is 37 + 2 * 2 = 41 high.
    const double height = std::max({text, symbolFrame, double(menuButton_->sizeHint().height())});
    return QSize(320, int(std::ceil(height)) + 2 * rowVerticalPadding);
}

QSize DesktopAccountDeviceRow::minimumSizeHint() const
{
    return QSize(160, sizeHint().height());
}

void DesktopAccountDeviceRow::resizeEvent(QResizeEvent* event)
{
    TWWidget::resizeEvent(event);
    // The button is in no layout, so it is placed by hand at the right edge. paintEvent() takes
    // the same hinted width off the text's room, which keeps the two from overlapping.
    const QSize button = menuButton_->sizeHint();
    menuButton_->setGeometry(width() - button.width(), (height() - button.height()) / 2, button.width(),
                             button.height());
}

void DesktopAccountDeviceRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QColor secondary = resolve(TW::inkSecondary());

    const double symbolSide = SymbolImage::boxSide(symbolFont);
    SymbolImage::paint(painter,
                       QRectF((symbolFrame - symbolSide) / 2, (height() - symbolSide) / 2, symbolSide, symbolSide),
                       platformSymbol(), secondary);

    const double left = symbolFrame + rowSpacing;
    const double right = width() - menuButton_->sizeHint().width() - rowSpacing;
    const QFontMetricsF nameMetrics(nameFont());
    const QFontMetricsF statusMetrics(statusFont());
    const QFontMetricsF badgeMetrics(badgeFont());
    const double block = nameMetrics.height() + 2 + statusMetrics.height();
    // y is the top of the two-line block, centred in the row; further down it moves on to the
    // status line.
    double y = (height() - block) / 2;

    // Name line: the name, then the badge 6 after it.
    const QString badge = localized("此设备");
    const double badgeWidth = thisDevice_ ? badgeMetrics.horizontalAdvance(badge) + 2 * badgeHorizontalPadding : 0;
    // The badge's room is set aside first, so a long name is elided instead of pushing the badge
    // under the button. With left 32, right 280 and a badge 50 wide, the name gets 280 - 32 - 56 =
    // 192. A very narrow row gives 0, not a negative width.
    const double nameRoom = std::max(0.0, right - left - (thisDevice_ ? badgeWidth + 6 : 0));
    const QString name = nameMetrics.elidedText(shownName(), Qt::ElideRight, nameRoom);
    painter.setFont(nameFont());
    painter.setPen(resolve(TW::ink()));
    // drawText() with a point takes the baseline, hence the ascent added to the line's top.
    painter.drawText(QPointF(left, y + nameMetrics.ascent()), name);
    if (thisDevice_) {
        // Measured from the elided name, so the badge follows the text that was really drawn.
        const double x = left + nameMetrics.horizontalAdvance(name) + 6;
        const double badgeHeight = badgeMetrics.height() + 2 * badgeVerticalPadding;
        const QRectF plate(x, y + (nameMetrics.height() - badgeHeight) / 2, badgeWidth, badgeHeight);
        QPainterPath capsule;
        // A radius of half the height turns the plate into a capsule.
        capsule.addRoundedRect(plate, badgeHeight / 2, badgeHeight / 2);
        painter.fillPath(capsule, resolve(TW::accent().withOpacity(0.12)));
        painter.setFont(badgeFont());
        painter.setPen(resolve(TW::accent()));
        painter.drawText(plate, Qt::AlignCenter, badge);
    }

    // Status line: the dot, the word and the last-seen time, 6 apart.
    y += nameMetrics.height() + 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(dotColor());
    painter.drawEllipse(QRectF(left, y + (statusMetrics.height() - dotSide) / 2, dotSide, dotSide));
    painter.setFont(statusFont());
    painter.setPen(secondary);
    const double textLeft = left + dotSide + 6;
    painter.drawText(QPointF(textLeft, y + statusMetrics.ascent()),
                     statusMetrics.elidedText(statusText(), Qt::ElideRight, std::max(0.0, right - textLeft)));
}

// --- Section -----------------------------------------------------------------------------------------

DesktopAccountDevicesSection::DesktopAccountDevicesSection(DesktopPersonalAccountStore& store, Clock clock,
                                                           QWidget* parent)
    : TWWidget(parent), store_(store), clock_(std::move(clock))
{
    setObjectName(QStringLiteral("account.devices"));
    // Has to be settled before refresh() runs at the end of this constructor: calling an empty
    // std::function throws.
    if (!clock_)
        clock_ = [] { return QDateTime::currentDateTimeUtc(); };

    header_ = new QWidget(this);
    header_->setObjectName(QStringLiteral("account.devicesHeader"));
    auto* headerLayout = new QHBoxLayout(header_);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    auto* title = new StyledLabel(localized("已登录设备"), TWFont::system(12, QFont::DemiBold), TW::inkSecondary(),
                                  header_);
    title->setTextFormat(Qt::PlainText);
    headerLayout->addWidget(title);
    headerLayout->addStretch(1);
    reload_ = new DesktopAccountSymbolButton(QStringLiteral("arrow.clockwise"), 12, header_);
    reload_->setObjectName(QStringLiteral("account.refreshDevices"));
    reload_->setToolTip(localized("刷新设备列表"));
    reload_->setAccessibleName(localized("刷新设备列表"));
    headerLayout->addWidget(reload_);
    // The click handler holds a QPointer, which turns null when the store is destroyed, and not a
    // reference that could dangle.
    QPointer<DesktopPersonalAccountStore> watched(&store_);
    connect(reload_, &QAbstractButton::clicked, this, [watched] {
        if (!watched)
            return;
        // Not tied to the page: the store's coordinator finishes it.
        auto reload = [](QPointer<DesktopPersonalAccountStore> target) -> QCoro::Task<void> {
            // The target is a parameter and not a capture: parameters are copied into the
            // coroutine's frame, while captures would die with the lambda object when the click
            // handler returns.
            if (target)
                co_await target->authentication().refreshDevices();
        };
        reload(watched);
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    empty_ = new StyledLabel(localized("暂无设备记录"), TextStyle::body, TW::inkSecondary(), this);
    empty_->setObjectName(QStringLiteral("account.noDevices"));
    empty_->setTextFormat(Qt::PlainText);
    layout->addWidget(empty_);
    // Holds just the rows, so that a rebuild can empty it without touching the two labels around
    // it.
    list_ = new QVBoxLayout;
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(6);
    layout->addLayout(list_);
    owed_ = new StyledLabel(QString(), TextStyle::footnote, TW::warning(), this);
    owed_->setObjectName(QStringLiteral("account.owedRevocations"));
    owed_->setTextFormat(Qt::PlainText);
    owed_->setWordWrap(true);
    owed_->setVisible(false);
    layout->addSpacing(6);
    layout->addWidget(owed_);
    refresh();
}

void DesktopAccountDevicesSection::refresh()
{
    const DesktopAccountCoordinator& account = store_.authentication();
    const QList<CloudDevice>& devices = account.devices();
    std::optional<QString> deviceID;
    if (account.session())
        deviceID = account.session()->deviceID;
    // These flags can change while the devices stay the same, so they are compared apart from the
    // list below.
    const bool menus = !store_.isMutatingAccount() && !store_.deletionOutcomeUnknown();
    const std::optional<QString> owed = store_.owedVaultRevocationsText();
    if (owed_->text() != owed.value_or(QString()))
        owed_->setText(owed.value_or(QString()));
    owed_->setVisible(owed.has_value());
    // Equal data keeps the rows, and with them the last-seen texts of the last rebuild. On a first
    // call with neither devices nor a session both sides are empty too, and empty_ stays visible
    // as it was built.
    if (devices == shownDevices_ && deviceID == shownDeviceID_) {
        if (menus != menusEnabled_) {
            menusEnabled_ = menus;
            for (DesktopAccountDeviceRow* row : std::as_const(rows_))
                row->setMenuEnabled(menus);
        }
        return;
    }
    shownDevices_ = devices;
    shownDeviceID_ = deviceID;
    menusEnabled_ = menus;
    for (DesktopAccountDeviceRow* row : std::as_const(rows_)) {
        list_->removeWidget(row);
        // A refresh may run inside a signal sent by one of these rows; deleteLater() keeps the
        // sender alive until control is back in the event loop.
        row->deleteLater();
    }
    rows_.clear();
    // Read once, so that the rows of one rebuild measure against the same moment.
    const QDateTime now = clock_();
    for (const CloudDevice& device : devices) {
        // Without a session deviceID is empty and no row gets the badge.
        auto* row = new DesktopAccountDeviceRow(device, deviceID && *deviceID == device.id, now, this);
        // A new row starts with its menu enabled, so the current state has to be handed over here;
        // the early return above would not catch up on it later.
        row->setMenuEnabled(menus);
        connect(row, &DesktopAccountDeviceRow::renameRequested, this, &DesktopAccountDevicesSection::renameRequested);
        connect(row, &DesktopAccountDeviceRow::revokeRequested, this, &DesktopAccountDevicesSection::revokeRequested);
        list_->addWidget(row);
        rows_.append(row);
    }
    empty_->setVisible(devices.isEmpty());
}

} // namespace tw
