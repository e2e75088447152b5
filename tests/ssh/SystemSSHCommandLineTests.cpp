#include "foundation/Uuid.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SystemSSHCommandLine.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace tw {
namespace {

const QString edKey = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5");

mode_t modeOf(const QString& path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

TEST(SystemSSHCommandLineTest, ArgumentVector)
{
    const QStringList arguments = makeSystemSSHArguments(QStringLiteral("host.example"), 2222, QStringLiteral("root"),
                                                         QStringLiteral("/run/x/known_hosts"));
    ASSERT_EQ(arguments.size(), 33);
    EXPECT_EQ(arguments.first(), QStringLiteral("-tt"));
    EXPECT_EQ(arguments.mid(13, 2), (QStringList{QStringLiteral("-F"), QStringLiteral("/dev/null")}));
    EXPECT_TRUE(arguments.contains(QStringLiteral("UserKnownHostsFile=/run/x/known_hosts")));
    EXPECT_TRUE(arguments.contains(QStringLiteral("HostKeyAlias=tarnwick-pinned")));
    EXPECT_TRUE(arguments.contains(QStringLiteral("NumberOfPasswordPrompts=1")));
    EXPECT_EQ(arguments.mid(29), (QStringList{QStringLiteral("-p"), QStringLiteral("2222"), QStringLiteral("--"),
                                              QStringLiteral("root@host.example")}));
    // Every option is given with "-o" before it.
    for (int i = 1; i < 29; i += 2)
        EXPECT_TRUE(arguments.at(i) == QLatin1String("-o") || arguments.at(i) == QLatin1String("-F")) << i;
}

TEST(SystemSSHCommandLineTest, EnvironmentRules)
{
    struct Row {
        std::optional<QString> lang;
        std::optional<QString> ctype;
        QString expectedLang;
        QString expectedCtype;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, QStringLiteral("en_US.UTF-8"), QStringLiteral("en_US.UTF-8")},
        {QStringLiteral("C"), std::nullopt, QStringLiteral("en_US.UTF-8"), QStringLiteral("en_US.UTF-8")},
        {QStringLiteral("en_US.utf8"), std::nullopt, QStringLiteral("en_US.utf8"), QStringLiteral("en_US.utf8")},
        {QStringLiteral("ja_JP.UTF_8"), QStringLiteral("C"), QStringLiteral("ja_JP.UTF_8"), QStringLiteral("ja_JP.UTF_8")},
        {QStringLiteral("C"), QStringLiteral("UTF-8"), QStringLiteral("en_US.UTF-8"), QStringLiteral("UTF-8")},
    };
    for (const Row& row : rows) {
        QProcessEnvironment base;
        base.insert(QStringLiteral("HOME"), QStringLiteral("/home/x"));
        base.insert(QStringLiteral("TERM"), QStringLiteral("dumb"));
        base.insert(QStringLiteral("SSH_ASKPASS"), QStringLiteral("/usr/bin/other"));
        base.insert(QStringLiteral("TARNWICK_SSH_PASSWORD"), QStringLiteral("leaked"));
        if (row.lang)
            base.insert(QStringLiteral("LANG"), *row.lang);
        if (row.ctype)
            base.insert(QStringLiteral("LC_CTYPE"), *row.ctype);
        const QProcessEnvironment environment = makeSystemSSHEnvironment(QStringLiteral("/run/x/askpass"), base);
        EXPECT_EQ(environment.value(QStringLiteral("LANG")), row.expectedLang);
        EXPECT_EQ(environment.value(QStringLiteral("LC_CTYPE")), row.expectedCtype);
        EXPECT_EQ(environment.value(QStringLiteral("SSH_ASKPASS")), QStringLiteral("/run/x/askpass"));
        EXPECT_EQ(environment.value(QStringLiteral("SSH_ASKPASS_REQUIRE")), QStringLiteral("force"));
        EXPECT_EQ(environment.value(QStringLiteral("DISPLAY")), QStringLiteral("tarnwick:0"));
        EXPECT_EQ(environment.value(QStringLiteral("TERM")), QStringLiteral("xterm-256color"));
        EXPECT_EQ(environment.value(QStringLiteral("COLORTERM")), QStringLiteral("truecolor"));
        EXPECT_EQ(environment.value(QStringLiteral("HOME")), QStringLiteral("/home/x"));
        EXPECT_FALSE(environment.contains(QStringLiteral("TARNWICK_SSH_PASSWORD")));
    }
    QProcessEnvironment withDisplay;
    withDisplay.insert(QStringLiteral("DISPLAY"), QStringLiteral(":1"));
    EXPECT_EQ(makeSystemSSHEnvironment(QStringLiteral("/a"), withDisplay).value(QStringLiteral("DISPLAY")),
              QStringLiteral(":1"));
}

TEST(SystemSSHCommandLineTest, HelperFilesArePrivateAndGoAway)
{
    const QString parent = test::scratchDirectory() + QStringLiteral("/runtime");
    QString folderPath;
    {
        SystemSSHHelperFolder folder(parent);
        folderPath = folder.path();
        EXPECT_EQ(modeOf(folderPath), 0700u);

        const QString knownHosts = writePinnedKnownHostsFile(
            folder, NativeSSHClient::Credentials{QStringLiteral("u"), QStringLiteral("p"), edKey + QStringLiteral(" comment")});
        EXPECT_EQ(modeOf(knownHosts), 0600u);
        QFile file(knownHosts);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), (QStringLiteral("tarnwick-pinned ") + edKey + QStringLiteral("\n")).toUtf8());

        // A second file of the same name is never written over (nor through
        // a link).
        EXPECT_THROW(writePinnedKnownHostsFile(folder, NativeSSHClient::Credentials{QStringLiteral("u"), QStringLiteral("p"), edKey}),
                     DesktopSSHHostTrustError);

        const QString secret = QStringLiteral("pa$$ 'word\" `x`");
        const QString askPass = writeAskPassHelper(folder, secret);
        EXPECT_EQ(modeOf(askPass), 0700u);
        EXPECT_EQ(modeOf(folderPath + QStringLiteral("/password")), 0600u);
        QFile script(askPass);
        ASSERT_TRUE(script.open(QIODevice::ReadOnly));
        EXPECT_FALSE(script.readAll().contains(secret.toUtf8()));
        // The helper prints the password once, then nothing.
        QProcess helper;
        helper.start(askPass, {QStringLiteral("Password:")});
        ASSERT_TRUE(helper.waitForFinished(10000));
        EXPECT_EQ(helper.readAllStandardOutput(), (secret + QStringLiteral("\n")).toUtf8());
        EXPECT_FALSE(QFileInfo::exists(folderPath + QStringLiteral("/password")));
        helper.start(askPass, {QStringLiteral("Password:")});
        ASSERT_TRUE(helper.waitForFinished(10000));
        EXPECT_NE(helper.exitCode(), 0);
        EXPECT_TRUE(helper.readAllStandardOutput().isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(folderPath));
}


void makeFile(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("secret\n");
}

TEST(SystemSSHCommandLineTest, FoldersOfEndedProcessesAreRemovedAtStart)
{
    const QString parent = test::scratchDirectory() + QStringLiteral("/stale-runtime");
    const QString outside = test::scratchDirectory() + QStringLiteral("/stale-outside");
    ASSERT_TRUE(QDir().mkpath(parent));
    ASSERT_TRUE(QDir().mkpath(outside));
    makeFile(outside + QStringLiteral("/password"));
    const QString dead = QString::number(test::endedProcessId());
    const auto named = [&](const QString& pid) -> QString {
        return parent + QStringLiteral("/tarnwick-ssh-") + pid + u'-' + uuidText(QUuid::createUuid());
    };

    // Left by a crash while ssh waited for its password; one entry is a link
    // out of the folder, which goes as a link only.
    const QString stale = named(dead);
    ASSERT_EQ(::mkdir(QFile::encodeName(stale).constData(), 0700), 0);
    makeFile(stale + QStringLiteral("/password"));
    makeFile(stale + QStringLiteral("/askpass"));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/password"), stale + QStringLiteral("/known_hosts")));

    // Kept: our own live folder, another live process's, a link named like
    // a stale folder, and names that are not quite ours.
    SystemSSHHelperFolder live(parent);
    EXPECT_TRUE(QFileInfo(live.path()).fileName().startsWith(
        QStringLiteral("tarnwick-ssh-%1-").arg(::getpid())));
    const QString otherLive = named(QString::number(::getppid()));
    const QString link = named(dead);
    ASSERT_TRUE(QFile::link(outside, link));
    const QString kept[] = {
        otherLive,
        parent + QStringLiteral("/tarnwick-ssh-") + uuidText(QUuid::createUuid()),
        parent + QStringLiteral("/tarnwick-ssh-") + dead + QStringLiteral("-not-a-uuid"),
        parent + QStringLiteral("/tarnwick-sshx-") + dead + u'-' + uuidText(QUuid::createUuid()),
    };
    for (const QString& path : kept)
        ASSERT_EQ(::mkdir(QFile::encodeName(path).constData(), 0700), 0);
    // A plain file with a stale name is not a folder of ours either.
    const QString file = named(dead);
    makeFile(file);

    EXPECT_EQ(SystemSSHHelperFolder::removeStaleFolders(parent), 1);

    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/password")));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(live.path()).isDir());
    for (const QString& path : kept) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(QFileInfo(path).isDir());
    }
    EXPECT_TRUE(QFileInfo(file).isFile());
    // A folder that does not exist yet is no failure.
    EXPECT_EQ(SystemSSHHelperFolder::removeStaleFolders(parent + QStringLiteral("/missing")), 0);
}

TEST(SystemSSHCommandLineTest, KeyProblemsWriteNoFile)
{
    const QString parent = test::scratchDirectory() + QStringLiteral("/runtime");
    SystemSSHHelperFolder folder(parent);
    using Case = DesktopSSHHostTrustError::Case;
    for (const auto& [key, expected] : {std::pair{std::optional<QString>(), Case::unapproved},
                                        std::pair{std::optional<QString>(QStringLiteral("ssh-ed25519 AAAA")), Case::invalidPublicKey}}) {
        try {
            writePinnedKnownHostsFile(folder, NativeSSHClient::Credentials{QStringLiteral("u"), QStringLiteral("p"), key});
            ADD_FAILURE();
        } catch (const DesktopSSHHostTrustError& error) {
            EXPECT_EQ(error.value(), expected);
        }
    }
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
}

TEST(SystemSSHCommandLineTest, EraseCharacterOnATerminal)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    for (const unsigned char erase : {(unsigned char)0x08, (unsigned char)0x7f}) {
        setTerminalEraseCharacter(slave, erase);
        termios attributes {};
        ASSERT_EQ(tcgetattr(slave, &attributes), 0);
        EXPECT_EQ(attributes.c_cc[VERASE], erase);
    }
    close(master);
    close(slave);
    // Not a terminal: the system's text.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_THROW(setTerminalEraseCharacter(pipeFds[0], 0x08), NativeSSHClient::Error);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

} // namespace
} // namespace tw
