/*
 * Builds the alert threshold sliders and the button that asks for notification permission. The
 * alert center holds the values: a slider writes to it, and its change signal brings the stored
 * value back to the slider and the percentage. The CPU and memory rows share one builder and
 * differ only in the member pointers they pass. The page keeps no copy of a threshold.
 */
#include "shell/views/settings/NotificationSettingsPage.h"

#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "shell/DesktopAlertCenter.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/SettingsPageContext.h"

#include <QHBoxLayout>
#include <QLocale>

#include <cmath>

namespace tw {

namespace {

// One threshold: the slider (50 % to 100 % in steps of 5 %) and the value as
// a percentage beside it. `read` and `write` reach the alert center's value.
QWidget* thresholdRow(const QString& label, DesktopAlertCenter& alerts, double (DesktopAlertCenter::*read)() const,
                      void (DesktopAlertCenter::*write)(double), void (DesktopAlertCenter::*changed)())
{
    // Made without a parent; the section's addRow takes the row over.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* slider = new TWSlider(0.5, 1.0, 0.05, row);
    slider->setFixedWidth(200);
    // addRow names only the outer row widget, so the slider inside it needs an accessible name of
    // its own.
    slider->setAccessibleName(localized("%@告警阈值", {label}));
    auto* text = new StyledLabel(QString(), TWFont::style(TextStyle::body, QFont::Normal, FontDesign::monospaced),
                                 TW::inkSecondary(), row);
    // A fixed width keeps the slider and the number in place when the text goes from "95%" to
    // "100%".
    text->setFixedWidth(40);
    text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(slider, 0, Qt::AlignVCenter);
    layout->addWidget(text, 0, Qt::AlignVCenter);
    layout->addStretch();

    DesktopAlertCenter* center = &alerts;
    // Reads the value afresh on each call, so the slider and the text show the same stored number.
    // The slider and the label are captured as pointers and both belong to the row.
    const auto show = [slider, text, center, read] {
        const double value = (center->*read)();
        slider->setValue(value);
        text->setText(alertThresholdText(value));
    };
    show();
    QObject::connect(center, changed, slider, show);
    // The handler leaves the percentage alone: the text is rewritten only by `show`, when the
    // center emits `changed`.
    QObject::connect(slider, &TWSlider::valueChosen, slider, [center, write](double value) { (center->*write)(value); });
    return row;
}

} // namespace

QString alertThresholdText(double ratio)
{
    const QLocale locale;
    // Rounded, not truncated, because a ratio is rarely exact in binary: 0.58 * 100 comes out just
    // below 58 and would otherwise read "57%".
    return locale.toString(std::lround(ratio * 100)) + locale.percent();
}

void buildNotificationsPage(SettingsFormPage& page, const SettingsPageContext& context)
{
    // A window without the program's alert center (a test of the frame alone)
    // shows the page's header only.
    if (!context.alerts)
        return;
    DesktopAlertCenter& alerts = *context.alerts;
    SettingsFormSection* thresholds =
        page.addSection(localized("告警阈值"), localized("超过阈值时，每台服务器最多每 5 分钟发送一次系统通知。"));
    // "CPU" reads the same in every language.
    const QString cpu = QStringLiteral("CPU");
    QWidget* cpuRow = thresholdRow(cpu, alerts, &DesktopAlertCenter::cpuThreshold, &DesktopAlertCenter::setCpuThreshold,
                                   &DesktopAlertCenter::cpuThresholdChanged);
    cpuRow->setObjectName(QStringLiteral("cpuThresholdRow"));
    thresholds->addRow(cpu, cpuRow);
    const QString memory = localized("内存");
    QWidget* memoryRow = thresholdRow(memory, alerts, &DesktopAlertCenter::memoryThreshold,
                                      &DesktopAlertCenter::setMemoryThreshold, &DesktopAlertCenter::memoryThresholdChanged);
    memoryRow->setObjectName(QStringLiteral("memoryThresholdRow"));
    thresholds->addRow(memory, memoryRow);

    SettingsFormSection* permission = page.addSection();
    // The click connection below has the alert center as its context, so it ends with whichever of
    // the button and the center goes first.
    auto* allow = new TWPillButton(localized("允许通知"), {.role = TWPillRole::secondary, .compact = true});
    allow->setObjectName(QStringLiteral("allowNotificationsButton"));
    // The answer changes nothing on the page: it shows no permission state.
    QObject::connect(allow, &QAbstractButton::clicked, &alerts,
                     [center = &alerts] { center->requestNotificationPermission(); });
    permission->addRow(localized("系统通知权限"), allow);
}

} // namespace tw
