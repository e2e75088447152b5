#pragma once

// Desktop notifications: what the alert center posts, and the one way it
// reaches the desktop (org.freedesktop.Notifications on the session bus).

#include <QDBusConnection>
#include <QString>

namespace tw {

struct DesktopNotification {
    // Unique per notification ("metric-<server>-<random UUID>"): a new one
    // never replaces an earlier one.
    QString identifier;
    QString title;
    QString body;
};

class DesktopNotificationPosting {
public:
    virtual ~DesktopNotificationPosting() = default;

    // Hands the notification to the desktop and returns at once; the outcome
    // is not examined (a desktop without a notification service drops it).
    virtual void post(const DesktopNotification& notification) = 0;
    // Asks the desktop to let the program show notifications and returns at
    // once; the answer is not examined.
    virtual void requestPermission() = 0;
};

// Posts through org.freedesktop.Notifications: an asynchronous Notify call
// that replaces nothing, with the default sound, the application's name and
// the notification's identifier as the hint "x-tarnwick-identifier".
// Freedesktop notifications know no permission: a request for one asks the
// notification service for its server information, asynchronously, which
// starts a bus-activated service that is not running yet; the reply is
// dropped.
class FreedesktopNotificationPoster : public DesktopNotificationPosting {
public:
    // The session bus of the process, or the one given (tests).
    explicit FreedesktopNotificationPoster(QDBusConnection bus = QDBusConnection::sessionBus());

    void post(const DesktopNotification& notification) override;
    void requestPermission() override;

private:
    QDBusConnection bus_;
};

} // namespace tw
