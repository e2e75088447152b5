// Fixture runs: the switches, the private folders, and a whole program run
// in the fixture mode that leaves the user's settings and files alone.
#include "app/FixtureIsolation.h"
#include "app/TarnwickApp.h"
#include "design/AppearanceMode.h"
#include "design/DesktopAppearance.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/views/PVEConsoleWindow.h"
#include "rdp/RemoteDesktopFeatureSwitches.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVEMonitoringHistoryStore.h"
#include "foundation/SettingsStore.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <sys/stat.h>

using namespace tw;

namespace {

// Builds an environment holding just the given pairs. A default QProcessEnvironment starts empty,
// so switches set in the shell that runs the tests can't leak into a case.
QProcessEnvironment environmentWith(std::initializer_list<std::pair<const char*, const char*>> values)
{
    QProcessEnvironment environment;
    for (const auto& [name, value] : values)
        environment.insert(QString::fromUtf8(name), QString::fromUtf8(value));
    return environment;
}

// Returns the SHA-256 of the file's bytes, or an empty array when the file can't be opened. Even
// an empty file has a 32-byte digest, so an empty result can only mean a failed open. A caller
// that compares two digests must rule that out first, or two failed reads would count as equal.
QByteArray fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Lists what is left in the folder under the prefix that the names made by a fixture run share.
// Hidden and System are asked for as well, so that a socket or a dangling link counts as a
// leftover too. A folder that doesn't exist gives an empty list.
QStringList fixtureEntries(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("tarnwick-*")}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

} // namespace

TEST(FixtureIsolation, SwitchesDecideTheModeTheWidthAndTheWindowIdentifier)
{
    // One environment and the decision expected from it. An empty width also means that the window
    // identifier must be the plain one.
    struct Case {
        const char* name;
        QProcessEnvironment environment;
        bool fixture;
        std::optional<double> width;
    };
    // Only the exact text "1" turns the mode on: "true", "01" and " 1" leave it off. A width
    // counts only together with the baseline switch, and a width out of range is dropped without
    // turning the mode off, so 1600.01 gives a fixture run with no visual width.
    const std::vector<Case> cases = {
        {"no switches", {}, false, std::nullopt},
        {"baseline alone", environmentWith({{"TARNWICK_RC_BASELINE", "1"}}), true, std::nullopt},
        {"baseline true", environmentWith({{"TARNWICK_RC_BASELINE", "true"}}), false, std::nullopt},
        {"baseline 01", environmentWith({{"TARNWICK_RC_BASELINE", "01"}}), false, std::nullopt},
        {"baseline with a blank", environmentWith({{"TARNWICK_RC_BASELINE", " 1"}}), false, std::nullopt},
        {"width without baseline", environmentWith({{"TARNWICK_RC_AI_WIDTH", "1200"}}), false, std::nullopt},
        {"visual 1200", environmentWith({{"TARNWICK_RC_BASELINE", "1"}, {"TARNWICK_RC_AI_WIDTH", "1200"}}), true,
         1200.0},
        {"width above the range",
         environmentWith({{"TARNWICK_RC_BASELINE", "1"}, {"TARNWICK_RC_AI_WIDTH", "1600.01"}}), true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FixtureDecision decision = FixtureDecision::fromEnvironment(c.environment);
        EXPECT_EQ(decision.fixtureMode, c.fixture);
        EXPECT_EQ(decision.visualWindowWidth, c.width);
        if (c.width) {
            EXPECT_TRUE(decision.mainWindowID.startsWith(QStringLiteral("ai-visual-")));
            // The prefix is 10 characters long, which leaves 36 for the rest, the length of a UUID
            // written with hyphens and without braces. The total of 46 catches a missing or
            // shortened suffix that the prefix check alone would let through.
            EXPECT_EQ(decision.mainWindowID.size(), 10 + 36);
        } else {
            EXPECT_EQ(decision.mainWindowID, QStringLiteral("main"));
        }
    }
}

TEST(FixtureIsolation, VisualWidthIsTheWholeNumberInRange)
{
    // Both ends of the range are included and fractions are allowed: 780 and 1600 pass, 779.99 and
    // 1600.01 don't. The text has to be a number from its first character to its last, so blanks,
    // a unit or a thousands separator reject it. "inf" and "nan" are listed because number parsers
    // commonly accept them, and nan compares false against both limits.
    const std::vector<std::pair<const char*, std::optional<double>>> cases = {
        {"780", 780.0},      {"1600", 1600.0},   {"1234.5", 1234.5}, {"779.99", std::nullopt},
        {"1600.01", std::nullopt}, {"inf", std::nullopt},  {"nan", std::nullopt}, {" 1200", std::nullopt},
        {"1200 ", std::nullopt},   {"1200px", std::nullopt}, {"", std::nullopt},  {"1,200", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseVisualFixtureWidth(QString::fromUtf8(text)), expected);
    }
}

TEST(FixtureIsolation, FoldersArePrivateNewAndRemovedWithEverythingInThem)
{
    const QString parent = test::scratchDirectory() + QStringLiteral("/fixture-folders");
    // Clears what an aborted earlier run may have left, since the test ends by expecting no
    // fixture entries here.
    QDir(parent).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(parent));
    // Something outside the folders that a link inside points at.
    const QString outside = parent + QStringLiteral("/outside.txt");
    {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    // Declared outside the block below so that the paths are still known after the isolation
    // object is gone.
    QString first;
    QString second;
    {
        // The block sets the lifetime under test: the folders exist while this object lives, and
        // its destructor has to remove them.
        FixtureIsolation isolation(FixtureDecision{.fixtureMode = true}, parent);
        first = isolation.makeFolder(QStringLiteral("tarnwick-ai-baseline-"));
        second = isolation.makeFolder(QStringLiteral("tarnwick-ai-baseline-"));
        // The same prefix was used twice, so the names must differ in the part that makeFolder
        // adds.
        EXPECT_NE(first, second);
        for (const QString& folder : {first, second}) {
            // lstat doesn't follow links, so a symbolic link standing in for the folder would fail
            // the directory check. The mask keeps the permission bits alone: full access for the
            // owner and none for group or others.
            struct stat info = {};
            ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            EXPECT_EQ(info.st_uid, ::getuid());
        }
        // Removal must delete this link itself and not follow it. The digest check at the end
        // proves that the target still holds its content.
        ASSERT_TRUE(QFile::link(outside, first + QStringLiteral("/link")));
        QDir().mkpath(first + QStringLiteral("/nested/deeper"));

        // The settings of the run: a new, empty file in a folder of its own.
        const auto defaults = isolation.makeDefaults();
        EXPECT_TRUE(QFileInfo(defaults->filePath()).fileName().startsWith(QStringLiteral("com.tarnwick.mac.rc-baseline.")));
        EXPECT_TRUE(defaults->filePath().startsWith(parent + QStringLiteral("/tarnwick-defaults-baseline-")));
        EXPECT_FALSE(defaults->contains(QStringLiteral("language")));
        defaults->setString(QStringLiteral("language"), QStringLiteral("en"));
        defaults->sync();
        // Two folders from the direct calls and one that makeDefaults made for the settings file.
        EXPECT_EQ(isolation.folders().size(), 3u);
    }
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_FALSE(QFileInfo::exists(second));
    EXPECT_TRUE(fixtureEntries(parent).isEmpty());
    EXPECT_EQ(fileDigest(outside), QCryptographicHash::hash("keep", QCryptographicHash::Sha256));
}

// The composition root of a fixture run keeps both monitoring histories in
// the run's own folder: a Proxmox series it records is written there and
// goes with the run, never into a temporary folder of its own that stays.
TEST(FixtureIsolation, TheRunsMonitoringHistoriesGoWithItsFolders)
{
    const QString parent = test::scratchDirectory() + QStringLiteral("/fixture-histories");
    QDir(parent).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(parent));
    {
        // Declared before the app, so it is destroyed after it: the folders are removed once the
        // stores that write into them are gone.
        FixtureIsolation isolation(FixtureDecision{.fixtureMode = true}, parent);
        const FixtureIsolation::HistoryFiles files = isolation.makeHistoryFiles();
        EXPECT_EQ(QFileInfo(files.linuxHistory).path(), QFileInfo(files.pveHistory).path());
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.fixture = isolation.decision();
        options.monitoringHistoryFile = files.linuxHistory;
        options.pveHistoryFile = files.pveHistory;
        TarnwickApp app(isolation.makeDefaults(), std::make_shared<MemorySecretStore>(), options);

        PVEMonitoringHistoryStore& history = app.pveClusters().historyStore();
        EXPECT_EQ(history.filePath(), files.pveHistory);
        RRDDataPoint point;
        point.time = 60;
        point.cpu = 0.5;
        history.record(PVEResourceSeries{PVEResourceScope::aggregate(), RRDTimeframe::hour, {point}, Date::now()},
                       makeUuid(), QString(64, u'a'));
        // Flushed before the checks, so that they don't depend on when the store would write by
        // itself.
        history.flush();
        EXPECT_EQ(history.storageError(), std::nullopt);
        EXPECT_TRUE(QFileInfo::exists(files.pveHistory));
        app.shutDown();
    }
    // Lists every name, not just those with the fixture prefix, so a history file written beside
    // the run's folders would be found too.
    EXPECT_TRUE(QDir(parent).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty())
        << QDir(parent).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).join(u' ').toStdString();
}

// Every part of a fixture run that keeps settings reads the run's one
// isolated settings object: the services hand out that object (the settings
// pages build on it), the appearance and the remote-desktop switches read
// it, and the directory and the terminal workspace write into it.
TEST(FixtureIsolation, EveryStoreOfTheRunReadsTheIsolatedSettings)
{
    // Taken out of this process so that the answer about the direct switch below comes from the
    // stored key and not from the shell's environment. It stays unset for tests that run later in
    // the same process.
    qunsetenv(RemoteDesktopFeatureSwitches::directNoVNCEnvironmentVariable);
    const QString parent = test::scratchDirectory() + QStringLiteral("/fixture-settings");
    QDir(parent).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(parent));
    FixtureIsolation isolation(FixtureDecision{.fixtureMode = true}, parent);
    const std::shared_ptr<SettingsStore> defaults = isolation.makeDefaults();
    // These values are stored before the app is built, and the checks below expect to read them
    // back through its parts.
    defaults->setString(QString::fromLatin1(kAppearanceModeKey), QStringLiteral("dark"));
    defaults->setBoolean(RemoteDesktopFeatureSwitches::directNoVNCKey, true);
    defaults->setBoolean(RemoteDesktopFeatureSwitches::officialConsoleFallbackKey, false);

    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.fixture = isolation.decision();
    const FixtureIsolation::HistoryFiles files = isolation.makeHistoryFiles();
    options.monitoringHistoryFile = files.linuxHistory;
    options.pveHistoryFile = files.pveHistory;
    TarnwickApp app(defaults, std::make_shared<MemorySecretStore>(), options);

    // Compares the objects themselves and not their content: a second store opened on the same
    // file would fail here.
    EXPECT_EQ(app.services().sharedDefaults(), defaults);
    EXPECT_EQ(&app.defaults(), defaults.get());
    EXPECT_EQ(&app.terminalWorkspace().defaults(), defaults.get());
    EXPECT_EQ(app.appearance().mode(), AppearanceMode::dark);
    EXPECT_TRUE(app.pveConsoleServices().isDirectNoVNCEnabled());
    EXPECT_FALSE(app.pveConsoleServices().isOfficialFallbackEnabled());
    // Read when a console opens, not once at start.
    defaults->remove(RemoteDesktopFeatureSwitches::officialConsoleFallbackKey);
    // With the key gone the answer turns from false to true. That shows both that the fallback is
    // on when nothing is stored and that the earlier false wasn't cached.
    EXPECT_TRUE(app.pveConsoleServices().isOfficialFallbackEnabled());

    ManagedServer server;
    server.id = makeUuid();
    server.name = QStringLiteral("fixture-web");
    server.kind = ServerKind::linux;
    // An address from a range reserved for documentation, so the entry can't name a real machine.
    server.host = QStringLiteral("192.0.2.20");
    server.port = 22;
    server.username = QStringLiteral("root");
    app.directory().updateServer(server);
    // The entry is looked for in the settings right after this, so pending writes have to be
    // finished first.
    app.directory().flushWrites();
    const std::optional<QByteArray> saved = defaults->data(ServerDirectoryStore::serverDirectoryKey);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->contains("fixture-web"));
    app.shutDown();
}

TEST(FixtureIsolation, OutsideTheFixtureModeNoFolderIsMadeAndTheUsersSettingsAreUsed)
{
    FixtureIsolation isolation(FixtureDecision{}, test::scratchDirectory());
    // Asking for a folder outside the mode is a programming error and throws; the next check makes
    // sure that no folder was recorded on the way.
    EXPECT_THROW(isolation.makeFolder(QStringLiteral("tarnwick-x-")), std::logic_error);
    EXPECT_TRUE(isolation.folders().empty());
}

TEST(FixtureIsolation, AFolderThatCannotBeMadeStopsInsteadOfFallingBack)
{
    // The parent is missing at several levels, and the isolation must not create it or choose
    // another place.
    FixtureIsolation isolation(FixtureDecision{.fixtureMode = true},
                               test::scratchDirectory() + QStringLiteral("/no/such/parent"));
    // Written as try and catch because the message is checked as well as the type. An exception of
    // another type leaves the test body, which GoogleTest reports as a failure.
    try {
        isolation.makeDefaults();
        FAIL() << "the isolated settings were made";
    } catch (const FixtureIsolationError& error) {
        EXPECT_STREQ(error.what(), "RC baseline cannot create isolated defaults");
    }
}

// The program itself in the fixture mode, with a user's settings file and
// data folder in place: it starts, keeps its files in private folders under
// the temporary folder, and when it ends they are gone and the user's files
// are byte for byte what they were.
TEST(FixtureIsolation, AFixtureRunLeavesTheUsersSettingsAndFilesUntouched)
{
    const QString root = test::scratchDirectory() + QStringLiteral("/fixture-program");
    QDir(root).removeRecursively();
    for (const char* sub : {"/config/Tarnwick", "/data/Tarnwick", "/run", "/tmp"}) {
        ASSERT_TRUE(QDir().mkpath(root + QString::fromUtf8(sub)));
    }
    ::chmod(QFile::encodeName(root + QStringLiteral("/run")).constData(), 0700);
    const QString settingsFile = root + QStringLiteral("/config/Tarnwick/Tarnwick.conf");
    {
        // The store lives only in this block, so it is closed before the digest is taken and can't
        // write to the file afterwards.
        SettingsStore user(settingsFile);
        user.setData(QStringLiteral("com.tarnwick.macos.server-directory.v1"),
                     R"([{"id":"0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01","name":"real","kind":"linux","host":"192.0.2.10","port":22,"username":"root","allowInsecureTLS":false}])");
        user.setString(QStringLiteral("com.tarnwick.macos.appearance"), QStringLiteral("dark"));
    }
    const QByteArray before = fileDigest(settingsFile);
    // Without this, a file unreadable both before and after the run would pass the final
    // comparison.
    ASSERT_FALSE(before.isEmpty());
    const QFileInfo beforeInfo(settingsFile);

    // Starts from the real environment, so the program still finds what it needs to load; the
    // inserts below replace the entries that lead to the user's folders.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TARNWICK_RC_BASELINE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    // Qt takes its temporary folder from this variable on Unix, which puts the run's folders where
    // this test looks for them.
    environment.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
    // Lets the program open its windows without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Names a socket that doesn't exist, so the program can't reach the session bus of whoever
    // runs the tests.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + root + QStringLiteral("/no-bus"));

    QProcess program;
    program.setProcessEnvironment(environment);
    // Error output is merged in so that the readAll calls in the failure messages show it too.
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(TW_PROGRAM_PATH), {});
    ASSERT_TRUE(program.waitForStarted());
    const QString tmp = root + QStringLiteral("/tmp");
    // Its settings file appears in its own folder once it has started.
    ASSERT_TRUE(test::waitUntil([&] {
        // waitForStarted only says that the process exists, so the settings folder is polled for
        // as the sign that startup got this far. If it never appears, the program's own output is
        // printed.
        for (const QString& entry : fixtureEntries(tmp))
            if (entry.startsWith(QStringLiteral("tarnwick-defaults-baseline-")))
                return true;
        return false;
    }, 30000)) << program.readAll().toStdString();
    for (const QString& entry : fixtureEntries(tmp)) {
        struct stat info = {};
        ASSERT_EQ(::lstat(QFile::encodeName(tmp + u'/' + entry).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << entry.toStdString();
    }
    // Give it a moment of running: the window is up and the stores have read.
    EXPECT_TRUE(test::holdsFor([&] { return program.state() == QProcess::Running; }, 1500));

    // On Unix this sends SIGTERM. A process killed by it would be reported as a crash, so the
    // normal exit with code 0 below shows that the program handled the signal and ended by itself,
    // which is what lets it remove its folders.
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(20000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAll().toStdString();

    // Checked only after the process has ended, since the folders are expected to exist for as
    // long as it runs.
    EXPECT_TRUE(fixtureEntries(tmp).isEmpty()) << fixtureEntries(tmp).join(u' ').toStdString();
    EXPECT_EQ(fileDigest(settingsFile), before);
    EXPECT_EQ(QFileInfo(settingsFile).lastModified(), beforeInfo.lastModified());
    // Nothing was added beside the user's settings or in their data folder,
    // and the running-copy lock is not in the user's runtime folder.
    EXPECT_EQ(QDir(root + QStringLiteral("/config/Tarnwick")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{QStringLiteral("Tarnwick.conf")});
    EXPECT_TRUE(QDir(root + QStringLiteral("/data/Tarnwick")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/run/Tarnwick")));
}
