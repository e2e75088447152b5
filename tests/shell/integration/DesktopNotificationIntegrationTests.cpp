// Notifications reach an org.freedesktop.Notifications service on a private
// session bus that the test starts (dbus-daemon) and stops.

#include "shell/DesktopAlertCenter.h"
#include "shell/DesktopNotifications.h"

#include "foundation/Uuid.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>
#include <vector>

using namespace tw;

namespace {

// The notification service: records every Notify call and answers with a
// fresh id, as a desktop's notification daemon does.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // What Notify was given, less the icon, the actions and the timeout, which no test looks at.
    struct Call {
        QString appName;
        uint replacesID;
        QString summary;
        QString body;
        QVariantMap hints;
    };
    std::vector<Call> calls;

public Q_SLOTS:
    // Qt derives the D-Bus signature from these parameter types, here susssasa{sv}i. Changing a
    // type, even of an unnamed parameter, would make incoming Notify calls miss this slot.
    uint Notify(const QString& appName, uint replacesID, const QString& /*icon*/, const QString& summary,
                const QString& body, const QStringList& /*actions*/, const QVariantMap& hints, int /*timeout*/)
    {
        calls.push_back(Call{appName, replacesID, summary, body, hints});
        // The id is the number of calls including this one, so the first answer is 1. Zero is
        // never given out, since a replacesID of 0 means that nothing is replaced.
        return static_cast<uint>(calls.size());
    }
    // Qt sends the return value first and then the non-const reference parameters, so the reply
    // holds four strings: the server's name, vendor, version and specification version.
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion)
    {
        ++informationRequests;
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake-notifications");
    }

public:
    // Counts GetServerInformation calls, the only trace that a permission request leaves on this
    // side.
    int informationRequests = 0;
};

// Owns one dbus-daemon process and the temporary directory with its configuration and socket.
// Members are destroyed in reverse order, so the process ends before its directory is removed.
class PrivateSessionBus {
public:
    ~PrivateSessionBus()
    {
        // Connection names are shared by the whole process, and both tests use these two. Without
        // the disconnects, connectToBus in the next test would hand back the connection to the bus
        // that has just ended.
        QDBusConnection::disconnectFromBus(QStringLiteral("tw-notifications-service"));
        QDBusConnection::disconnectFromBus(QStringLiteral("tw-notifications-client"));
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.terminate();
            // Waits up to five seconds for a clean exit. A daemon that is still running then is
            // killed by the destructor of QProcess.
            daemon_.waitForFinished(5000);
        }
    }

    // The bus address, or none when dbus-daemon could not start.
    std::optional<QString> start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty() || !dir_.isValid())
            return std::nullopt;
        // The %1 in the configuration becomes the temporary directory, and unix:dir lets the
        // daemon choose a socket name inside it, so parallel runs do not meet on one address.
        QFile config(dir_.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return std::nullopt;
        // No activatable services: nothing but the test answers on this bus.
        // The eavesdrop rule lets replies through (as the keyring fixture's bus).
        config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                    "<auth>EXTERNAL</auth><policy context=\"default\">"
                                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                    "<allow own=\"*\"/></policy></busconfig>\n")
                         .arg(dir_.path())
                         .toUtf8());
        // Closing writes out the buffered text, which has to be on disk before the daemon reads
        // the file.
        config.close();
        // Runs in the child between fork and exec. The kernel then sends SIGTERM to the daemon
        // when its parent dies, so a crashed test, whose destructors do not run, leaves no bus
        // behind.
        daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // The address goes to standard output, where QProcess collects it. With --nofork the
        // daemon stays the direct child, so the state checks here and terminate() in the
        // destructor act on the daemon itself.
        daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                                      QStringLiteral("--print-address=1"), QStringLiteral("--nofork")});
        if (!daemon_.waitForStarted(10000))
            return std::nullopt;
        // Waits in steps of 100 ms until a whole line has arrived, so a partly written address is
        // not taken. A daemon that exits early also ends the loop; its empty line then gives no
        // address.
        while (!daemon_.canReadLine() && daemon_.state() == QProcess::Running)
            daemon_.waitForReadyRead(100);
        const QString address = QString::fromUtf8(daemon_.readLine()).trimmed();
        if (address.isEmpty())
            return std::nullopt;
        return address;
    }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
};

} // namespace

// Follows two readings of one server from the alert center through the poster and over the bus to
// the fake service, then checks what arrived there.
TEST(DesktopNotifications, AlertsReachTheNotificationServiceEachWithItsOwnIdentifier)
{
    PrivateSessionBus bus;
    // The bus is declared before the connections, the service and the poster, so it is destroyed
    // after them, when nothing uses the daemon any more.
    const std::optional<QString> address = bus.start();
    if (!address)
        TW_SKIP_MISSING_PEER("dbus-daemon");

    QDBusConnection serviceBus = QDBusConnection::connectToBus(*address, QStringLiteral("tw-notifications-service"));
    ASSERT_TRUE(serviceBus.isConnected());
    FakeNotificationService service;
    // The object is registered before the service name, so a client that sees the name also finds
    // something to answer it.
    ASSERT_TRUE(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                          QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    QDBusConnection clientBus = QDBusConnection::connectToBus(*address, QStringLiteral("tw-notifications-client"));
    ASSERT_TRUE(clientBus.isConnected());
    FreedesktopNotificationPoster poster(clientBus);
    const auto defaults = test::makeTemporarySettings();
    double clock = 0;
    // The center reads its time through this function. Assigning to clock moves it forward without
    // waiting.
    DesktopAlertCenter center(*defaults, poster, [&clock] { return Date::fromReferenceSeconds(clock); });

    const QUuid server = makeUuid();
    // The third value is the CPU share and the fourth the memory share, with nullopt for a metric
    // that was not read. Here 0.97 is reported as 97% against the 90% threshold, and the second
    // reading's 0.95 as 95% memory.
    center.evaluate(ResourceAlertReading{server, QStringLiteral("web-01"), 0.97, std::nullopt});
    clock = 301;
    center.evaluate(ResourceAlertReading{server, QStringLiteral("web-01"), std::nullopt, 0.95});
    // The calls cross the bus and arrive through the event loop, so they have to be waited for.
    // The assertion also guards the indexing below.
    ASSERT_TRUE(test::waitUntil([&] { return service.calls.size() == 2; }));

    const auto& first = service.calls[0];
    EXPECT_EQ(first.appName, QStringLiteral("Tarnwick"));
    // Zero asks for a new notification, so this alert does not overwrite one already on the
    // screen.
    EXPECT_EQ(first.replacesID, 0u);
    EXPECT_EQ(first.summary, QStringLiteral("Tarnwick · web-01"));
    EXPECT_EQ(first.body, QStringLiteral("CPU 使用率 97% 超过阈值 90%。"));
    EXPECT_EQ(service.calls[1].body, QStringLiteral("内存使用率 95% 超过阈值 90%。"));
    // The poster's own identifier travels as a hint. It begins with the server's id, and the rest
    // keeps two alerts for the same server apart.
    const QString id1 = first.hints.value("x-tarnwick-identifier").toString();
    const QString id2 = service.calls[1].hints.value("x-tarnwick-identifier").toString();
    EXPECT_TRUE(id1.startsWith("metric-" + uuidText(server) + "-"));
    EXPECT_NE(id1, id2);
}

// Freedesktop notifications have no permission to grant: the request asks
// the service for its information (which starts a bus-activated one) and
// drops the answer. Each press asks again; a bus without the service costs
// nothing but the error reply nobody reads.
TEST(DesktopNotifications, APermissionRequestAsksTheServiceEachTime)
{
    PrivateSessionBus bus;
    const std::optional<QString> address = bus.start();
    if (!address)
        TW_SKIP_MISSING_PEER("dbus-daemon");

    QDBusConnection clientBus = QDBusConnection::connectToBus(*address, QStringLiteral("tw-notifications-client"));
    ASSERT_TRUE(clientBus.isConnected());
    FreedesktopNotificationPoster poster(clientBus);
    const auto defaults = test::makeTemporarySettings();
    DesktopAlertCenter center(*defaults, poster);
    // No service yet: the request goes unanswered and nothing fails.
    center.requestNotificationPermission();

    // The service joins after the first request, which the bus has nobody to deliver to. The count
    // below therefore starts with the second request.
    QDBusConnection serviceBus = QDBusConnection::connectToBus(*address, QStringLiteral("tw-notifications-service"));
    ASSERT_TRUE(serviceBus.isConnected());
    FakeNotificationService service;
    ASSERT_TRUE(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                          QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    center.requestNotificationPermission();
    ASSERT_TRUE(test::waitUntil([&] { return service.informationRequests == 1; }));
    center.requestNotificationPermission();
    // A second press raises the count from 1 to 2, so the first answer is not kept and reused.
    ASSERT_TRUE(test::waitUntil([&] { return service.informationRequests == 2; }));
    // Asking for permission must not show a notification.
    EXPECT_TRUE(service.calls.empty());
}

#include "DesktopNotificationIntegrationTests.moc"
