// The settings pages over the program's own objects: a threshold moved on the
// notification page is the one the alert center judges samples by, and a
// language chosen on the general page is the language of the window after
// the real program starts again.
#include "app/TarnwickApp.h"
#include "design/DesktopAppearance.h"
#include "design/views/TWFormControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "shell/DesktopAlertCenter.h"
#include "shell/views/settings/GeneralSettingsPage.h"
#include "shell/views/settings/NotificationSettingsPage.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/SettingsRouter.h"
#include "shell/views/settings/SettingsPageContext.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "support/FreeXDisplay.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>

using namespace tw;

namespace {

// The page as the program's settings window shows it.
SettingsFormPage* openSettingsPage(TarnwickApp& app, DesktopSettingsDestination destination)
{
    TarnwickSettingsView& window = app.showSettingsWindow();
    app.settingsRouter().select(destination);
    SettingsFormPage* page = nullptr;
    test::waitUntil([&] {
        page = qobject_cast<SettingsFormPage*>(window.currentPage());
        return page && page->destination() == destination;
    });
    return page;
}

TarnwickApp::Options offline()
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = false;
    return options;
}

} // namespace

// The alert center judges a sample by the threshold set on the page from
// then on, and the program starts with it next time.
TEST(SettingsPagesApp, AThresholdSetOnThePageDecidesTheNextAlert)
{
    const auto defaults = test::makeTemporarySettings();
    const QUuid server = makeUuid();
    const ResourceAlertReading busy{server, QStringLiteral("web-01"), 0.62, 0.4};
    {
        TarnwickApp app(defaults, std::make_shared<MemorySecretStore>(), offline());
        DesktopAlertCenter& alerts = app.services().alertCenter();
        alerts.evaluate(busy);
        EXPECT_FALSE(alerts.lastNotification().contains(server)) << "62 % is below the default 90 %";

        SettingsFormPage* page = openSettingsPage(app, DesktopSettingsDestination::notifications);
        ASSERT_TRUE(page);
        auto* row = page->findChild<QWidget*>(QStringLiteral("cpuThresholdRow"));
        ASSERT_TRUE(row);
        auto* slider = row->findChild<TWSlider*>();
        ASSERT_TRUE(slider);
        QTest::keyClick(slider, Qt::Key_Home);
        EXPECT_EQ(alerts.cpuThreshold(), 0.5);

        alerts.evaluate(busy);
        EXPECT_TRUE(alerts.lastNotification().contains(server));
    }
    TarnwickApp again(defaults, std::make_shared<MemorySecretStore>(), offline());
    EXPECT_EQ(again.services().alertCenter().cpuThreshold(), 0.5);
    EXPECT_EQ(again.services().alertCenter().memoryThreshold(), 0.9);
}

namespace {

// The program under an X server of its own, with private XDG folders; the
// main window's title (the shown page's title and "Tarnwick") is read from
// the X server as any window manager reads it.
class ProgramUnderX {
public:
    ~ProgramUnderX()
    {
        stop();
        if (xvfb_.state() != QProcess::NotRunning)
            test::stopProcess(xvfb_);
    }

    // Empty when it could start, else what was missing.
    QString start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
            return QStringLiteral("Xvfb, xprop and xwininfo");
        xvfb_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        const auto display = test::startOnFreeDisplay(
            xvfb_, QStringLiteral("Xvfb"),
            // No reset when the first program's connection ends: the second
            // start would otherwise meet the server while it starts again.
            [](const QString& name) {
                return QStringList{name, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1440x900x24"),
                                   QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")};
            },
            140);
        if (!display)
            return QStringLiteral("a free X display");
        display_ = *display;
        for (const char* sub : {"/config/Tarnwick", "/data", "/run", "/cache"})
            QDir().mkpath(home_.path() + QString::fromLatin1(sub));
        QFile::setPermissions(home_.path() + QStringLiteral("/run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return {};
    }

    QString settingsFile() const { return home_.path() + QStringLiteral("/config/Tarnwick/Tarnwick.ini"); }

    // Starts the program in a desktop whose languages are `desktopLanguage`.
    void launch(const QString& desktopLanguage)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home_.path() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.path() + QStringLiteral("/run"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + home_.path() + QStringLiteral("/no-bus"));
        env.insert(QStringLiteral("LANGUAGE"), desktopLanguage);
        env.insert(QStringLiteral("LANG"), desktopLanguage + QStringLiteral(".UTF-8"));
        env.remove(QStringLiteral("LC_ALL"));
        env.remove(QStringLiteral("LC_MESSAGES"));
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::MergedChannels);
        program_.start(QStringLiteral(TW_PROGRAM_PATH), {});
    }

    // The main window's title once it is mapped, empty when none shows.
    QString mainWindowTitle()
    {
        QString title;
        test::waitUntil(
            [&] {
                title = readMainWindowTitle();
                return !title.isEmpty();
            },
            30000);
        return title;
    }

    // Ends the program as the desktop does (it writes its settings).
    void stop()
    {
        if (program_.state() == QProcess::NotRunning)
            return;
        program_.terminate();
        if (!program_.waitForFinished(15000)) {
            program_.kill();
            program_.waitForFinished();
        }
    }

    QByteArray output() { return program_.readAll(); }

private:
    QString readMainWindowTitle()
    {
        QProcess tree;
        tree.start(QStringLiteral("xwininfo"),
                   {QStringLiteral("-display"), display_, QStringLiteral("-root"), QStringLiteral("-tree")});
        if (!tree.waitForFinished(5000))
            return {};
        QByteArray id;
        for (const QByteArray& line : tree.readAllStandardOutput().split('\n'))
            if (line.contains("(\"tarnwick\" \"Tarnwick\")") && line.contains("Tarnwick\":")) {
                id = line.trimmed().split(' ').value(0);
                break;
            }
        if (id.isEmpty())
            return {};
        QProcess name;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        name.setProcessEnvironment(env);
        name.start(QStringLiteral("xprop"), {QStringLiteral("-display"), display_, QStringLiteral("-id"),
                                             QString::fromLatin1(id), QStringLiteral("_NET_WM_NAME")});
        if (!name.waitForFinished(5000))
            return {};
        // _NET_WM_NAME(UTF8_STRING) = "…"
        static const QRegularExpression quoted(QStringLiteral("= \"(.*)\"\\s*$"));
        const auto match = quoted.match(QString::fromUtf8(name.readAllStandardOutput()).trimmed());
        return match.hasMatch() ? match.captured(1) : QString();
    }

    QTemporaryDir home_;
    QProcess xvfb_;
    QString display_;
    QProcess program_;
};

} // namespace

// The desktop speaks Chinese; "English" chosen on the general page (over the
// program's own settings file, as its settings window writes it) makes the
// next start of the program show its window in English.
TEST(SettingsPagesApp, TheLanguageChosenOnThePageIsTheWindowsLanguageAfterARestart)
{
    ProgramUnderX program;
    if (const QString missing = program.start(); !missing.isEmpty())
        TW_SKIP_MISSING_PEER(missing.toStdString());

    program.launch(QStringLiteral("zh_CN"));
    const QString before = program.mainWindowTitle();
    program.stop();
    ASSERT_FALSE(before.isEmpty()) << program.output().toStdString();
    EXPECT_EQ(before, QStringLiteral("概览 — Tarnwick"));

    {
        const auto settings = std::make_shared<SettingsStore>(program.settingsFile());
        setAppLanguageSettings(settings);
        DesktopAppearance appearance(*settings, {.usePortal = false, .applyApplicationPalette = false});
        SettingsPageContext context;
        context.defaults = settings;
        context.appearance = &appearance;
        SettingsFormPage page(DesktopSettingsDestination::general);
        buildGeneralPage(page, context);
        auto* picker = page.findChild<TWPicker*>(QStringLiteral("languagePicker"));
        ASSERT_TRUE(picker);
        for (QAction* row : picker->rows())
            if (row->data().toString() == QStringLiteral("en"))
                row->trigger();
        settings->sync();
        test::installPrivateLanguageSettings();
    }

    program.launch(QStringLiteral("zh_CN"));
    const QString after = program.mainWindowTitle();
    program.stop();
    EXPECT_EQ(after, QStringLiteral("Overview — Tarnwick")) << program.output().toStdString();
}
