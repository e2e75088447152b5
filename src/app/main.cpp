#include "app/StallProbe.h"
#include "app/TarnwickApp.h"
#include "design/TWFont.h"
#include "foundation/AppLanguage.h"
#include "foundation/SettingsStore.h"
#include "inventory/KeychainManager.h"
#include "shell/views/MainWindow.h"

#include <QApplication>
#include <QFont>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    QApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QApplication::setDesktopFileName(QStringLiteral("tarnwick"));
    QApplication::setFont(tw::TWFont::style(tw::TextStyle::body));
    tw::applyAppLanguageAtStartup();

    std::shared_ptr<tw::SettingsStore> defaults(&tw::SettingsStore::standard(), [](tw::SettingsStore*) {});
    tw::TarnwickApp tarnwick(defaults, tw::KeychainManager::shared(), {});
    tarnwick.showMainWindow();
    tw::StallProbe::installFromEnvironment(tarnwick.mainWindow().windowHandle());
    return app.exec();
}
