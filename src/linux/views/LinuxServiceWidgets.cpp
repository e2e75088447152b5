/*
 * Provides the shared service widgets and the launcher for service actions. An action runs in a
 * detached coroutine that reports a failure as ready-made alert text through a callback, provided
 * the owner object still exists. The capsule and the state label cache their text and colours, and
 * each setter asks for a repaint and, where the size may differ, a new layout. In both widgets the
 * size hint and the painting repeat the same offsets. The confirmation box is asynchronous and
 * answers through callbacks.
 */
#include "linux/views/LinuxServiceWidgets.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "foundation/Error.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxServicePresentation.h"

#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>

namespace tw {

namespace {

// The server, the unit and the callback are taken by value because the coroutine outlives the call
// that started it. The coordinator and the workspace are references and must outlive the action.
// The owner is a guarded pointer, which becomes null when the object is destroyed.
QCoro::Task<> runServiceAction(LinuxMonitoringCoordinator& coordinator, LinuxServerWorkspaceStore& workspace,
                               ManagedServer server, LinuxServiceAction action, QString unit,
                               QPointer<QObject> owner, std::function<void(QString)> failed)
{
    std::exception_ptr failure;
    try {
        QCoro::Task<> acting = coordinator.performServiceAction(action, std::move(unit), std::move(server), workspace);
        co_await std::move(acting);
    } catch (...) {
        failure = std::current_exception();
    }
    // Success and cancellation end silently. The owner is tested after the await, since it may
    // have been destroyed meanwhile, and the callback may capture it.
    if (!failure || isCancellation(failure) || !owner || !failed)
        co_return;
    const LinuxManagementError error = LinuxManagementError::classify(failure, linuxServiceActionStepLabel(action));
    failed(serviceActionErrorText(error));
}

} // namespace

void startServiceAction(LinuxMonitoringCoordinator& coordinator, LinuxServerWorkspaceStore& workspace,
                        ManagedServer server, LinuxServiceAction action, QString unit, QObject* owner,
                        std::function<void(QString)> failed)
{
    // The coroutine starts running at the call, and dropping the task object does not stop it.
    QCoro::Task<> running =
        runServiceAction(coordinator, workspace, std::move(server), action, std::move(unit), owner, std::move(failed));
    (void)running;
}

QString serviceTimeOfDay(Date date)
{
    const QLocale locale;
    QString format = locale.timeFormat(QLocale::LongFormat);
    // Time zone names are not part of a time of day.
    format.remove(QLatin1Char('t'));
    // Removing the zone letter can leave a space at the end: "HH:mm:ss t" becomes "HH:mm:ss " and
    // is trimmed before use.
    return locale.toString(date.toDateTime().toLocalTime().time(), format.trimmed());
}

// The colour and pixel ratio are resolved now and baked into the pixmap, so the icon must be made
// again when the widget's appearance changes.
QIcon serviceSymbolIcon(const QString& symbol, const QWidget* widget, const DynamicColor& color, double side)
{
    return QIcon(SymbolImage::pixmap(symbol, side, color.resolve(colorSchemeOf(widget)), widget->devicePixelRatioF()));
}

ServiceCapsule::ServiceCapsule(QString text, DynamicColor color, ServiceCapsuleOptions options, QWidget* parent)
    : TWWidget(parent), text_(std::move(text)), color_(std::move(color)), options_(std::move(options))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateSpinner();
}

void ServiceCapsule::setContent(QString text, DynamicColor color, ServiceCapsuleMark mark)
{
    // Compared before the members are overwritten. A change of colour alone needs a repaint but no
    // new layout.
    const bool resized = text != text_ || mark != options_.mark;
    text_ = std::move(text);
    color_ = std::move(color);
    options_.mark = mark;
    updateSpinner();
    if (resized)
        updateGeometry();
    update();
}

void ServiceCapsule::setText(QString text)
{
    if (text == text_)
        return;
    text_ = std::move(text);
    updateGeometry();
    update();
}

// Brings the timer in line with the current mark. It is created the first time a spinner is
// needed, then stopped and reused. With reduced motion it is not started, and the arc is drawn
// standing still.
void ServiceCapsule::updateSpinner()
{
    if (options_.mark != ServiceCapsuleMark::spinner) {
        if (spin_)
            spin_->stop();
        return;
    }
    if (!spin_) {
        spin_ = new QTimer(this);
        spin_->setInterval(90);
        connect(spin_, &QTimer::timeout, this, [this] {
            // Twelve steps of 30 degrees make a full turn, at 90 ms each about 1.1 seconds.
            phase_ = (phase_ + 1) % 12;
            update();
        });
    }
    if (!reduceMotion())
        spin_->start();
}

QSize ServiceCapsule::sizeHint() const
{
    const QFontMetricsF metrics(options_.font);
    // The mark widths must match how far paintEvent advances x: 12 for a dot, 16 for a spinner. A
    // 40 pixel text with a dot and the default padding of 9 needs 40 + 18 + 12 = 70.
    double width = metrics.horizontalAdvance(text_) + 2 * options_.horizontalPadding;
    if (options_.mark == ServiceCapsuleMark::dot)
        width += 6 + 6;
    else if (options_.mark == ServiceCapsuleMark::spinner)
        width += 10 + 6;
    return {int(std::ceil(width)), int(std::ceil(metrics.height() + 2 * options_.verticalPadding))};
}

void ServiceCapsule::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill;
    if (options_.tintedFill) {
        fill = resolve(color_);
        // The option scales the colour's own alpha instead of replacing it, so a translucent
        // colour stays proportionally lighter.
        fill.setAlphaF(fill.alphaF() * *options_.tintedFill);
    } else {
        fill = resolve(TW::insetFill());
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);

    const QColor ink = resolve(options_.neutralText ? TW::systemSecondary() : color_);
    double x = options_.horizontalPadding;
    const double middle = box.center().y();
    if (options_.mark == ServiceCapsuleMark::dot) {
        painter.setBrush(ink);
        painter.drawEllipse(QRectF(x, middle - 3, 6, 6));
        x += 12;
    } else if (options_.mark == ServiceCapsuleMark::spinner) {
        QPen pen(ink, 1.6);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // Angles are in sixteenths of a degree, and negative values turn clockwise. Phase 3 starts
        // the arc at -90 degrees, and the 270 degree span leaves a quarter open so that the
        // turning is visible.
        painter.drawArc(QRectF(x + 1, middle - 4, 8, 8), -phase_ * 30 * 16, 270 * 16);
        x += 16;
    }
    painter.setPen(ink);
    painter.setFont(options_.font);
    painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

ServiceStateLabel::ServiceStateLabel(QFont font, QWidget* parent)
    : TWWidget(parent), font_(std::move(font)), tint_(TW::systemSecondary())
{
    setState(LinuxServiceRuntimeState::unknown);
}

void ServiceStateLabel::setState(LinuxServiceRuntimeState state)
{
    const ServiceStateLook look = serviceStateLook(state);
    text_ = linuxServiceRuntimeStateDisplayName(state);
    symbol_ = look.symbol;
    tint_ = look.tint;
    updateGeometry();
    update();
}

QSize ServiceStateLabel::sizeHint() const
{
    const QFontMetricsF metrics(font_);
    // A font sized in pixels reports a point size of -1, so its pixel size is used instead.
    // paintEvent repeats this choice.
    const double side = SymbolImage::boxSide(font_.pointSizeF() > 0 ? font_.pointSizeF() : font_.pixelSize());
    return {int(std::ceil(side + 5 + metrics.horizontalAdvance(text_))), int(std::ceil(std::max(side, metrics.height())))};
}

void ServiceStateLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = resolve(tint_);
    const double side = SymbolImage::boxSide(font_.pointSizeF() > 0 ? font_.pointSizeF() : font_.pixelSize());
    SymbolImage::paint(painter, QRectF(0, (height() - side) / 2, side, side), symbol_, color);
    painter.setPen(color);
    painter.setFont(font_);
    painter.drawText(QRectF(side + 5, 0, width() - side - 5, height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

QMessageBox* askServiceConfirmation(QWidget* parent, LinuxServiceAction action, const QString& unit,
                                    std::function<void()> confirmed, std::function<void()> closed)
{
    auto* box = new QMessageBox(parent);
    // The box deletes itself once closed, so a caller that keeps the returned pointer needs a
    // guarded one.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("serviceConfirmation"));
    box->setIcon(QMessageBox::Warning);
    const QString title = serviceConfirmationTitle(action, unit);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(linuxServiceActionConfirmationMessage(action).value_or(QString()));
    QPushButton* act = box->addButton(linuxServiceActionTitle(action), QMessageBox::DestructiveRole);
    act->setObjectName(QStringLiteral("confirmAction"));
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    // Cancel is both the default and the escape button, so a stray Return or Escape does not run
    // the action.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [act, confirmed](QAbstractButton* clicked) {
        if (clicked == act && confirmed)
            confirmed();
    });
    // This also fires when the action was confirmed, so `closed` is for tidying up and does not
    // mean the question was declined.
    QObject::connect(box, &QMessageBox::finished, box, [closed] {
        if (closed)
            closed();
    });
    box->open();
    return box;
}

} // namespace tw
