#include "app/FixtureIsolation.h"
#include "app/StallProbe.h"
#include "app/TarnwickApp.h"
#include "design/TWFont.h"
#include "foundation/AppLanguage.h"
#include "foundation/AppPaths.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/SingleInstance.h"
#include "shell/views/MainWindow.h"
#include "ssh/SystemSSHCommandLine.h"

#include <QApplication>
#include <QFont>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

namespace {

int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(terminationPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop like "退出", so that the stores
// flush and a fixture run removes its folders.
void quitOnTerminationSignals(QObject* owner)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, terminationPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(terminationPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    QApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QApplication::setDesktopFileName(QStringLiteral("tarnwick"));

    // The fixture decision comes first: a fixture run keeps everything in
    // folders of its own and touches none of the user's files.
    tw::FixtureIsolation isolation(tw::FixtureDecision::fromEnvironment(QProcessEnvironment::systemEnvironment()));
    std::shared_ptr<tw::SettingsStore> defaults;
    QString instanceFolder;
    std::optional<tw::FixtureIsolation::HistoryFiles> historyFiles;
    QString assistantFolder;
    try {
        if (isolation.isFixtureRun()) {
            instanceFolder = isolation.makeFolder(QStringLiteral("tarnwick-runtime-baseline-"));
            historyFiles = isolation.makeHistoryFiles();
            assistantFolder = isolation.makeFolder(QStringLiteral("tarnwick-ai-baseline-"));
        }
        defaults = isolation.makeDefaults();
    } catch (const tw::FixtureIsolationError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    // One running copy per user: a second start brings the first one's
    // window forward and ends, before it reads or writes anything. A
    // fixture run is a copy of its own.
    tw::SingleInstance instance(instanceFolder);
    if (instance.role() == tw::SingleInstance::Role::secondary) {
        instance.askPrimaryToRaise();
        return 0;
    }
    quitOnTerminationSignals(&app);
    // Helper folders of system-ssh sessions whose process crashed (they may
    // still hold a password file).
    if (!isolation.isFixtureRun())
        tw::SystemSSHHelperFolder::removeStaleFolders();
    // The settings (servers, certificate and host pins) and the stored
    // files are the user's alone, also when an earlier run left them wider.
    if (!isolation.isFixtureRun())
        tw::AppPaths::makeDirectoriesPrivate();

    // The user defaults (QSettings in the XDG config folder, or the fixture
    // run's own file) hold the language choice, read from here on by every
    // user text.
    tw::setAppLanguageSettings(defaults);
    QApplication::setFont(tw::TWFont::style(tw::TextStyle::body));
    tw::applyAppLanguageAtStartup();

    // A fixture run keeps its secrets in memory: the user's keyring (their
    // credentials and approved host keys) is neither read nor written.
    std::shared_ptr<tw::SecretStore> secrets;
    if (isolation.isFixtureRun())
        secrets = std::make_shared<tw::MemorySecretStore>();
    else
        secrets = std::make_shared<tw::SecretServiceStore>();

    tw::TarnwickApp::Options options;
    options.fixture = isolation.decision();
    if (historyFiles) {
        options.monitoringHistoryFile = historyFiles->linuxHistory;
        options.pveHistoryFile = historyFiles->pveHistory;
    }
    // A fixture run keeps every file of the assistant in one folder of its
    // own, laid out as the data folder would be, and removed with the run.
    if (!assistantFolder.isEmpty()) {
        options.actionsFile = assistantFolder + QStringLiteral("/ai-operations-v2/actions.json");
        options.associationsFile = assistantFolder + QStringLiteral("/ai-operations-v2/resource-associations.json");
        options.conversationHistoryFile = assistantFolder + QStringLiteral("/ai-operations-v2/history.json");
        options.legacyConversationsFile = assistantFolder + QStringLiteral("/ai-conversations-v1.json");
        options.investigationsDirectory = assistantFolder + QStringLiteral("/ai-agent-events-v1");
    }
    options.trayIcon = true;
    tw::TarnwickApp tarnwick(defaults, secrets, options);
    QObject::connect(&instance, &tw::SingleInstance::raiseRequested, &tarnwick, &tw::TarnwickApp::raiseMainWindow);
    tarnwick.showMainWindow();
    tw::StallProbe::installFromEnvironment(tarnwick.mainWindow().windowHandle());
    const int status = app.exec();
    // The settings are written before the fixture folders go (the language
    // helper would otherwise hold them until the process ends).
    defaults->sync();
    tw::setAppLanguageSettings(nullptr);
    return status;
}
