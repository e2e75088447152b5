#include "app/StallProbe.h"
#include "app/TarnwickApp.h"
#include "design/TWFont.h"
#include "foundation/AppLanguage.h"
#include "foundation/SettingsStore.h"
#include "foundation/SingleInstance.h"
#include "foundation/SecretServiceStore.h"
#include "shell/views/MainWindow.h"
#include "ssh/SystemSSHCommandLine.h"

#include <QApplication>
#include <QFont>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    QApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QApplication::setDesktopFileName(QStringLiteral("tarnwick"));

    // One running copy per user: a second start brings the first one's
    // window forward and ends, before it reads or writes anything.
    tw::SingleInstance instance;
    if (instance.role() == tw::SingleInstance::Role::secondary) {
        instance.askPrimaryToRaise();
        return 0;
    }
    // Helper folders of system-ssh sessions whose process crashed (they may
    // still hold a password file).
    tw::SystemSSHHelperFolder::removeStaleFolders();

    // The user defaults (QSettings in the XDG config folder) hold the
    // language choice, read from here on by every user text.
    const auto defaults = std::make_shared<tw::SettingsStore>();
    tw::setAppLanguageSettings(defaults);
    QApplication::setFont(tw::TWFont::style(tw::TextStyle::body));
    tw::applyAppLanguageAtStartup();

    tw::TarnwickApp tarnwick(defaults, std::make_shared<tw::SecretServiceStore>(), {});
    QObject::connect(&instance, &tw::SingleInstance::raiseRequested, &tarnwick, &tw::TarnwickApp::raiseMainWindow);
    tarnwick.showMainWindow();
    tw::StallProbe::installFromEnvironment(tarnwick.mainWindow().windowHandle());
    return app.exec();
}
