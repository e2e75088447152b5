// The appearance layer against a desktop portal: a private D-Bus session bus
// (dbus-daemon) with a stand-in for org.freedesktop.portal.Desktop that
// answers Settings.Read and emits SettingChanged like the real portal.
#include "design/DesktopAppearance.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace tw;

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

class FakeSettingsPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    std::map<std::pair<QString, QString>, QVariant> values;
    int reads = 0;

public Q_SLOTS:
    QDBusVariant Read(const QString& group, const QString& key)
    {
        ++reads;
        const auto it = values.find({group, key});
        if (it == values.end()) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such setting"));
            return {};
        }
        // The portal's Read answers a variant holding a variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(it->second)));
    }
};

// One private bus for the whole executable, set up before anything in the
// process opens the session bus.
class PrivateBus {
public:
    PrivateBus()
    {
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        daemon_.start();
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000))
            return;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
    }
    ~PrivateBus()
    {
        daemon_.terminate();
        if (!daemon_.waitForFinished(3000))
            daemon_.kill();
    }
    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

PrivateBus& privateBus()
{
    static PrivateBus bus;
    return bus;
}

class PortalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (privateBus().address().isEmpty())
            TW_SKIP_MISSING_PEER("dbus-daemon did not start");
        portalBus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(privateBus().address(), QStringLiteral("fake-portal")));
        ASSERT_TRUE(portalBus_->isConnected());
        ASSERT_TRUE(portalBus_->registerObject(kPath, &portal_, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(portalBus_->registerService(kService));
        settings_ = test::makeTemporarySettings();
    }
    void TearDown() override
    {
        // SetUp may have stopped before the bus (no dbus-daemon).
        if (portalBus_) {
            portalBus_->unregisterObject(kPath);
            portalBus_->unregisterService(kService);
        }
        DesktopAppearance::setCurrent(nullptr);
    }
    void emitChange(const QString& group, const QString& key, const QVariant& value)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
        signal << group << key << QVariant::fromValue(QDBusVariant(value));
        ASSERT_TRUE(portalBus_->send(signal));
    }

    FakeSettingsPortal portal_;
    std::unique_ptr<QDBusConnection> portalBus_;
    std::shared_ptr<SettingsStore> settings_;
};

} // namespace

TEST_F(PortalTest, FollowsTheDesktopsColorSchemeAndItsChanges)
{
    portal_.values[{QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme")}] = QVariant(1u);
    portal_.values[{QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations")}] = QVariant(false);
    DesktopAppearance appearance(*settings_, {.usePortal = true, .applyApplicationPalette = false});
    DesktopAppearance::setCurrent(&appearance);
    QSignalSpy changed(&appearance, &DesktopAppearance::changed);

    // The answers arrive asynchronously; the constructor never waits.
    EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.systemColorScheme() == ColorScheme::dark; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.reduceMotion(); }, 5000));
    EXPECT_EQ(DesktopAppearance::effectiveColorScheme(), ColorScheme::dark);
    EXPECT_GE(portal_.reads, 2);

    // The desktop switches to light: the application follows at once.
    emitChange(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(2u));
    EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.colorScheme() == ColorScheme::light; }, 5000));
    EXPECT_GE(changed.count(), 1);

    // A forced choice wins over the desktop until "system" is chosen again.
    appearance.setMode(AppearanceMode::dark);
    emitChange(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(2u));
    EXPECT_TRUE(test::holdsFor([&] { return appearance.colorScheme() == ColorScheme::dark; }, 50));
    appearance.setMode(AppearanceMode::system);
    EXPECT_EQ(appearance.colorScheme(), ColorScheme::light);

    // Animations back on, high contrast on.
    emitChange(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), QVariant(true));
    emitChange(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("contrast"), QVariant(1u));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !appearance.reduceMotion() && appearance.reduceTransparency(); }, 5000));
}

TEST_F(PortalTest, WithoutAnAnswerTheFallbacksHold)
{
    // The portal knows none of the keys: scheme from the palette, motion and
    // transparency on.
    DesktopAppearance appearance(*settings_, {.usePortal = true, .applyApplicationPalette = false});
    EXPECT_TRUE(QTest::qWaitFor([&] { return portal_.reads >= 3; }, 5000));
    // The answers (errors) arrive after the reads: the fallbacks must hold.
    EXPECT_TRUE(test::holdsFor([&] { return !appearance.reduceMotion() && !appearance.reduceTransparency(); }, 50));
    EXPECT_FALSE(appearance.reduceMotion());
    EXPECT_FALSE(appearance.reduceTransparency());
    const ColorScheme paletteScheme =
        QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? ColorScheme::dark : ColorScheme::light;
    EXPECT_EQ(appearance.systemColorScheme(), paletteScheme);
}

#include "PortalIntegrationTests.moc"
