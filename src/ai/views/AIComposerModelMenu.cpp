/*
 * Draws a capsule button titled with the active model and pops up a menu for choosing another or
 * opening the settings. The settings store holds the selection: its two signals run refresh, which
 * renews the tooltip, the width and the menu, while painting reads the title straight from the
 * store. Choosing an item only calls the store, so the capsule changes when the store signals and
 * not at the click. The width computed in sizeHint and the drawing in paintEvent add up the same
 * parts and must be changed together.
 */
#include "ai/views/AIComposerModelMenu.h"

#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "foundation/AppLanguage.h"
#include "foundation/Logging.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace tw {

namespace {

constexpr double kInset = 10;
constexpr double kSpacing = 5;

QFont titleFont()
{
    return TWFont::system(12, QFont::Medium);
}

QIcon symbolIcon(const QString& name, const QColor& color)
{
    return QIcon(SymbolImage::pixmap(name, 16, color, 2));
}

} // namespace

AIComposerModelMenu::AIComposerModelMenu(AIModelSettingsStore* settings, QWidget* parent)
    : TWWidget(parent), settings_(settings), menu_(new QMenu(this))
{
    setObjectName(QStringLiteral("ai-model-menu"));
    setAccessibleName(localized("选择模型"));
    setCursor(Qt::PointingHandCursor);
    // Focus comes by Tab only, so a click opens the menu without taking the keyboard from the
    // widget that has it.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setFixedHeight(capsuleHeight);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Without a store the capsule still works: it shows the title for no active model, and the
    // menu holds just the settings item.
    if (settings_) {
        connect(settings_, &AIModelSettingsStore::profilesChanged, this, &AIComposerModelMenu::refresh);
        connect(settings_, &AIModelSettingsStore::activeIDChanged, this, &AIComposerModelMenu::refresh);
    }
    // Filling again right before each showing picks up the colour scheme of that moment, for which
    // no signal is connected here.
    connect(menu_, &QMenu::aboutToShow, this, &AIComposerModelMenu::fillMenu);
    refresh();
}

// A profile with no name, or with an empty one, goes by its model: name "" and model "m-1" give
// "m-1".
QString AIComposerModelMenu::displayName(const AIModelConfiguration& profile)
{
    if (profile.name && !profile.name->isEmpty())
        return *profile.name;
    return profile.model;
}

QString AIComposerModelMenu::menuTitle(const std::optional<AIModelConfiguration>& active)
{
    if (!active)
        return localized("配置模型");
    // Tested before the name, so an official endpoint gets this fixed label even if its profile is
    // named. The menu's items use displayName for it all the same.
    if (TarnwickOfficialModel::isOfficialEndpoint(*active))
        return localized("官方");
    return displayName(*active);
}

QString AIComposerModelMenu::helpText(const std::optional<AIModelConfiguration>& active)
{
    if (!active)
        return localized("在偏好设置中配置模型和 API Key");
    if (TarnwickOfficialModel::isOfficialEndpoint(*active))
        return localized("当前模型：") + TarnwickOfficialModel::profileName();
    return localized("当前模型：%@；仅使用所选配置", {active->model});
}

void AIComposerModelMenu::setWorking(bool working)
{
    if (working_ == working)
        return;
    working_ = working;
    fillMenu();
}

QString AIComposerModelMenu::title() const
{
    return menuTitle(settings_ ? settings_->activeConfiguration() : std::nullopt);
}

QString AIComposerModelMenu::shownTitle() const
{
    return QFontMetricsF(titleFont()).elidedText(title(), Qt::ElideMiddle, maximumTitleWidth);
}

QSize AIComposerModelMenu::sizeHint() const
{
    const double width = kInset + SymbolImage::boxSide(10) + kSpacing
        + std::min<double>(maximumTitleWidth, std::ceil(textWidth(titleFont(), shownTitle()))) + kSpacing
        + SymbolImage::boxSide(8) + kInset;
    return {int(std::ceil(width)), capsuleHeight};
}

void AIComposerModelMenu::refresh()
{
    const auto active = settings_ ? settings_->activeConfiguration() : std::nullopt;
    setToolTip(helpText(active));
    // The fixed width overrides the size hint, so a new title needs it set again or the capsule
    // would keep its old width.
    setFixedWidth(sizeHint().width());
    updateGeometry();
    update();
    fillMenu();
}

void AIComposerModelMenu::fillMenu()
{
    // Clearing deletes the actions the menu owns, and their connections with them, so no item
    // pointer may be kept across a call.
    menu_->clear();
    const ColorScheme s = scheme();
    const QColor ink = TW::ink().resolve(s);
    if (settings_) {
        const std::optional<QUuid> activeID = settings_->activeID();
        for (const AIModelConfiguration& profile : settings_->choosableProfiles()) {
            QAction* item = menu_->addAction(displayName(profile));
            item->setData(profile.id);
            const bool active = activeID && *activeID == profile.id;
            // Qt toggles a checkable item by itself when clicked. The check mark is set from the
            // store again at the next fill.
            item->setCheckable(true);
            item->setChecked(active);
            if (active)
                item->setIcon(symbolIcon(QStringLiteral("checkmark"), ink));
            item->setEnabled(!working_);
            // Copied because the loop's reference is gone by the time the item is triggered.
            const QUuid id = profile.id;
            connect(item, &QAction::triggered, this, [this, id] {
                if (!settings_ || working_)
                    return;
                // A selection the settings could not store keeps the active
                // profile as it was; the menu then still shows that one.
                try {
                    settings_->selectProfile(id);
                } catch (const AIModelSettingsSaveError& error) {
                    qCWarning(lcAi) << "model selection not stored:" << error.userMessage();
                }
            });
        }
    }
    // With no profiles above it, Qt collapses this leading separator by default.
    menu_->addSeparator();
    QAction* settingsItem = menu_->addAction(symbolIcon(QStringLiteral("gearshape"), ink), localized("模型设置…"));
    settingsItem->setObjectName(QStringLiteral("ai-model-settings"));
    connect(settingsItem, &QAction::triggered, this, [this] {
        if (onOpenSettings_)
            onOpenSettings_();
    });
}

QMenu* AIComposerModelMenu::menu()
{
    // Showing the menu fills it through aboutToShow, but a caller that only inspects it would
    // otherwise get an older list.
    fillMenu();
    return menu_;
}

void AIComposerModelMenu::openMenu()
{
    setForcedColorScheme(menu_, scheme());
    // popup returns at once, so the choice arrives later through the items' triggered signals.
    menu_->popup(mapToGlobal(QPoint(0, height() + 4)));
}

void AIComposerModelMenu::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = scheme();
    const QRectF box = rect();
    painter.fillPath(capsulePath(box), TW::insetFill().resolve(s));
    const QColor secondary = TW::inkSecondary().resolve(s);
    double x = kInset;
    const double sparkle = SymbolImage::boxSide(10);
    SymbolImage::paint(painter, QRectF(x, box.center().y() - sparkle / 2, sparkle, sparkle), QStringLiteral("sparkle"),
                       TW::violet().resolve(s));
    x += sparkle + kSpacing;
    const QFont font = titleFont();
    const QFontMetricsF metrics(font);
    const QString shown = shownTitle();
    // Text is placed by its baseline: with the centre at 14, a height of 16 and an ascent of 12,
    // it is 14 - 8 + 12 = 18.
    drawTextAt(painter, x, box.center().y() - metrics.height() / 2 + metrics.ascent(), shown, font, secondary);
    x += std::min<double>(maximumTitleWidth, std::ceil(textWidth(font, shown))) + kSpacing;
    const double chevron = SymbolImage::boxSide(8);
    // The opacity holds for everything painted after it, so the chevron comes last.
    painter.setOpacity(0.7);
    SymbolImage::paint(painter, QRectF(x, box.center().y() - chevron / 2, chevron, chevron),
                       QStringLiteral("chevron.down"), secondary);
}

void AIComposerModelMenu::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return TWWidget::mousePressEvent(event);
    // The capsule is the hit area.
    if (!capsulePath(rect()).contains(event->position()))
        return;
    event->accept();
    openMenu();
}

void AIComposerModelMenu::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Down) {
        event->accept();
        openMenu();
        return;
    }
    TWWidget::keyPressEvent(event);
}

void AIComposerModelMenu::enterEvent(QEnterEvent* event)
{
    TWWidget::enterEvent(event);
    hovered_ = true;
}

void AIComposerModelMenu::leaveEvent(QEvent* event)
{
    TWWidget::leaveEvent(event);
    hovered_ = false;
}

} // namespace tw
