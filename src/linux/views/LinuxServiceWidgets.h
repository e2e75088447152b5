#pragma once

// Small pieces the services page, the service inspector and the journal
// sheet share: a capsule label (badges, counts), a symbol with a text in
// one tint, symbol icons for buttons, the time-of-day text and the
// confirmation question of an action.

#include "design/DynamicColor.h"
#include "design/TWFont.h"
#include "design/views/TWWidget.h"
#include "foundation/Date.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxServiceUnit.h"

#include <QIcon>
#include <QPointer>
#include <QString>

#include <functional>

class QAbstractButton;
class QMessageBox;
class QTimer;

namespace tw {

class LinuxMonitoringCoordinator;
class LinuxServerWorkspaceStore;

// Runs an action on a unit through the coordinator and the store, in a task
// that no view owns (it runs to its end when the view closes). A failure
// reaches `failed` as the alert's text while `owner` exists.
void startServiceAction(LinuxMonitoringCoordinator& coordinator, LinuxServerWorkspaceStore& workspace,
                        ManagedServer server, LinuxServiceAction action, QString unit, QObject* owner,
                        std::function<void(QString)> failed);

// hours, minutes and seconds in the user's locale.
QString serviceTimeOfDay(Date date);

// A symbol icon in a palette colour for the widget's appearance.
QIcon serviceSymbolIcon(const QString& symbol, const QWidget* widget, const DynamicColor& color, double side = 14);

enum class ServiceCapsuleMark { none, dot, spinner };

struct ServiceCapsuleOptions {
    ServiceCapsuleMark mark = ServiceCapsuleMark::none;
    // The fill's opacity of the colour; the quaternary fill when absent.
    std::optional<double> tintedFill;
    QFont font = TWFont::style(TextStyle::caption, QFont::Medium);
    double horizontalPadding = 9;
    double verticalPadding = 5;
    // The text in the secondary colour (the fill stays neutral).
    bool neutralText = false;
};

// Text (and a dot or a small spinner) on a capsule.
class ServiceCapsule : public TWWidget {
    Q_OBJECT
public:
    ServiceCapsule(QString text, DynamicColor color, ServiceCapsuleOptions options = {}, QWidget* parent = nullptr);

    void setContent(QString text, DynamicColor color, ServiceCapsuleMark mark);
    void setText(QString text);
    const QString& text() const { return text_; }
    const DynamicColor& color() const { return color_; }
    ServiceCapsuleMark mark() const { return options_.mark; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateSpinner();

    QString text_;
    DynamicColor color_;
    ServiceCapsuleOptions options_;
    QTimer* spin_ = nullptr;
    int phase_ = 0;
};

// A state symbol followed by its text, both in the state's tint.
class ServiceStateLabel : public TWWidget {
    Q_OBJECT
public:
    explicit ServiceStateLabel(QFont font, QWidget* parent = nullptr);

    void setState(LinuxServiceRuntimeState state);
    const QString& text() const { return text_; }
    const QString& symbol() const { return symbol_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont font_;
    QString text_;
    QString symbol_;
    DynamicColor tint_;
};

// The window-modal question before an action that asks first: title
// "<action> <unit>？", the action's message, a destructive button with the
// action's title and Cancel. `confirmed` runs for the action's button,
// `closed` once the question is gone however it ends.
QMessageBox* askServiceConfirmation(QWidget* parent, LinuxServiceAction action, const QString& unit,
                                    std::function<void()> confirmed, std::function<void()> closed);

} // namespace tw
