// The settings window as the program opens it over an already shown main
// window (font faces and translation table in use): the time from making
// the window to its first painted frame (target 150 ms), then switching
// between its pages, each switch timed until the window has repainted,
// four rounds over the seven pages (target 16 ms for the median and the
// largest). Exits with status 1 when a target is missed.

#include "design/DesktopAppearance.h"
#include "design/TWFont.h"
#include "foundation/AppLanguage.h"
#include "foundation/SettingsStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/DesktopAlertCenter.h"
#include "shell/DesktopNotifications.h"
#include "account/DesktopPersonalAccountStore.h"
#include "shell/SettingsRouter.h"
#include "shell/views/settings/TarnwickSettingsView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tw {
namespace {

constexpr double openTargetMilliseconds = 150;
constexpr double switchTargetMilliseconds = 16;

double elapsedMs(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Text in the design's faces, as the main window draws it before the
// settings window opens.
class WarmUpWindow : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QString text = localized("刷新") + QStringLiteral(" Tarnwick 192.168.1.10");
        int y = 20;
        for (QFont::Weight weight : {QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold}) {
            painter.setFont(TWFont::style(TextStyle::body, weight));
            painter.drawText(10, y, text);
            y += 24;
        }
    }
};

class DroppedNotifications : public DesktopNotificationPosting {
public:
    void post(const DesktopNotification&) override {}
    void requestPermission() override {}
};

void waitUntilExposed(QWidget& window)
{
    QElapsedTimer waited;
    waited.start();
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

bool report(const char* what, double value, double target)
{
    const bool met = value <= target;
    std::printf("%-44s %8.2f ms  (target %.0f ms)  %s\n", what, value, target, met ? "met" : "MISSED");
    return met;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    using namespace tw;
    QTemporaryDir dir;
    auto settings = std::make_shared<SettingsStore>(dir.path() + QStringLiteral("/settings.ini"));
    setAppLanguageSettings(settings);
    QApplication::setFont(TWFont::style(TextStyle::body));
    DesktopAppearance appearance(*settings, DesktopAppearance::Options{.usePortal = false});
    DesktopAppearance::setCurrent(&appearance);
    ServerDirectoryStore directory(*settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return false; });
    DroppedNotifications notifications;
    DesktopAlertCenter alerts(*settings, notifications);
    DesktopAccountWorkspaceCoordinator accountWorkspace{DesktopAccountLifecycleHooks{}};
    DesktopPersonalAccountStore account(accountWorkspace, DesktopPersonalAccountStore::Options{});
    DesktopSettingsRouter router;

    WarmUpWindow main;
    main.resize(1200, 800);
    main.show();
    waitUntilExposed(main);
    main.repaint();

    QElapsedTimer clock;
    clock.start();
    SettingsPageContext context;
    context.defaults = settings;
    context.appearance = &appearance;
    context.alerts = &alerts;
    context.account = &account;
    context.directory = &directory;
    TarnwickSettingsView window(std::move(context), router);
    window.show();
    waitUntilExposed(window);
    window.repaint();
    const double opened = elapsedMs(clock);

    std::vector<double> switches;
    for (int round = 0; round < 4; ++round) {
        for (const DesktopSettingsDestination destination : allSettingsDestinations()) {
            clock.restart();
            window.select(destination);
            QApplication::processEvents();
            window.repaint();
            switches.push_back(elapsedMs(clock));
        }
    }
    std::sort(switches.begin(), switches.end());

    bool met = true;
    met &= report("opening the settings window to first paint", opened, openTargetMilliseconds);
    met &= report("switching pages, median of 28", switches[switches.size() / 2], switchTargetMilliseconds);
    met &= report("switching pages, largest of 28", switches.back(), switchTargetMilliseconds);
    DesktopAppearance::setCurrent(nullptr);
    setAppLanguageSettings(nullptr);
    return met ? 0 : 1;
}
