// The read runner and the fixed read commands against a private OpenSSH
// server on loopback. The real probe script and process listing run on this
// host and must report its own figures; journalctl, systemctl and docker are
// stubs first on the login user's PATH (sshd SetEnv) that print permission
// texts, exact byte counts, "●" unit lines and short container ids. A
// command that outlives its time limit must be gone from the host, and an
// unknown host key or a credential of another user sends no login.

#include "ai/reads/AIRemoteReadCommand.h"
#include "ai/reads/AIRemoteReadOutput.h"
#include "ai/reads/AILinuxProbeMetrics.h"
#include "ai/reads/AISSHCommandRunner.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHConnectGate.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>

namespace tw::test {
namespace {

// The full 64-digit form; its first 12 digits serve below as the short id that the container
// parser must drop.
const QString kContainer = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// A loopback sshd whose login user finds the stub folder first on its PATH.
struct StubbedHost {
    // Declared before sshd so that it is destroyed after it: the folder on the login user's PATH
    // outlives the server.
    QTemporaryDir stubs{QStringLiteral("/tmp/tw-ai-stubs-XXXXXX")};
    std::unique_ptr<SshdFixture> sshd;

    StubbedHost()
    {
        // QTemporaryDir creates its folder for the owner alone. The login user may be another
        // account and needs to read and enter it to run the stubs.
        QFile::setPermissions(stubs.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                | QFileDevice::ReadOther | QFileDevice::ExeOther);
        SshdFixture::Options options;
        // The stub folder comes first, so a stub hides the real program of that name, while
        // commands without a stub still resolve to the system's own.
        options.extraConfig = {QStringLiteral("SetEnv PATH=%1:/usr/local/bin:/usr/bin:/bin").arg(stubs.path())};
        sshd = std::make_unique<SshdFixture>(options);
    }

    // Returns void because ASSERT_TRUE can only be used in such a function. Writing the same name
    // again replaces the earlier stub.
    void stub(const QString& name, const QString& body) const
    {
        const QString path = stubs.path() + QLatin1Char('/') + name;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
        // Closed before anyone runs it: this flushes the text, and Linux refuses to execute a file
        // that is still open for writing.
        file.close();
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                        | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                        | QFileDevice::ExeOther);
    }
    void removeStub(const QString& name) const { QFile::remove(stubs.path() + QLatin1Char('/') + name); }
};

// Pins and credentials in one in-memory keyring, the gate over them, the
// session pool and a runner that finds the one saved server.
struct Reader {
    // The order of these members matters. The key store and the keychain are built over this one
    // store, and the runner's callbacks reach server, trust and keychain through this, so all of
    // them are declared before the runner and outlive it.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SettingsStore> settings = makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    std::shared_ptr<DesktopSSHHostKeyStore> pins =
        std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets);
    DesktopSSHHostTrust trust{pins, DesktopSSHHostTrust::sshProbe()};
    std::shared_ptr<SSHSessionPool> pool = std::make_shared<SSHSessionPool>();
    ManagedServer server;
    int lookups = 0;
    // Finds the saved server by id and returns a copy, or nothing for an unknown id.
    AISSHCommandRunner runner{[this](const QUuid& id) -> std::optional<ManagedServer> {
                                  ++lookups;
                                  if (id == server.id)
                                      return server;
                                  return std::nullopt;
                              },
                              [this](ManagedServer record, std::stop_token stop) {
                                  return trustedSSHCredential(std::move(record), false, trust, keychain, stop);
                              },
                              pool};

    // Passing false for approve leaves the host key unknown, and storedUser saves the credential
    // under another user name than the server record's. The defaults set up a login that works.
    Reader(const SshdFixture& sshd, bool approve = true, std::optional<QString> storedUser = std::nullopt)
    {
        // Set through a free function and not per Reader, so the tests keep a single Reader alive
        // at a time. The destructor clears it again, which keeps these pins from reaching a later
        // test.
        setHostKeyPinLookup(hostKeyPinLookup(pins));
        server.id = makeUuid();
        server.name = QStringLiteral("loopback");
        server.kind = ServerKind::linux;
        server.host = sshd.host();
        server.port = sshd.port();
        server.username = sshd.username();
        if (approve) {
            // A challenge is what there is to approve; when none comes back, the pinning step is
            // skipped.
            const auto challenge = waitFor(trust.evaluateHostKey(sshd.host(), sshd.port()));
            if (challenge)
                waitFor(trust.approve(*challenge, false, std::nullopt));
        }
        // Host, port and password are the real ones in either case, so a refusal with storedUser
        // set can only come from the user name.
        KeychainManager::SSHCredentialInfo stored{sshd.host(), sshd.port(), storedUser.value_or(sshd.username()),
                                                  sshd.password(), std::nullopt, Date::now()};
        waitFor(keychain.saveSSHCredential(stored, uuidText(server.id)));
    }
    ~Reader() { setHostKeyPinLookup({}); }

    // The default byte limit, 24576, lies above both caps of the fixed commands, 16385 and 20481.
    // For those commands head makes the cut, and the runner's own limit is not reached.
    AIRemoteReadOutput read(const QString& command, double timeout = 15, qint64 maxBytes = 24576)
    {
        return waitFor(runner.readRemote(command, AIDeviceOwner::fromServer(server), timeout, maxBytes));
    }
    // Builds the command as the product does and runs it over SSH. A non-fatal check is used
    // because the function returns a value; without a command, an empty text is run instead of
    // dereferencing an empty optional.
    AIRemoteReadOutput tool(AIDeviceReadTool tool, AIRemoteReadTargetKind kind = AIRemoteReadTargetKind::linuxHost,
                            const QString& displayName = QStringLiteral("host"), const QString& stableID = {})
    {
        // The target takes its stable identifier before its display name, the reverse of this
        // function's parameters.
        const auto command = remoteReadCommand(tool, {kind, stableID, displayName});
        EXPECT_TRUE(command);
        return read(command.value_or(QString()));
    }
};

// A macro, so that the skip acts in the test body itself. It stands first in each test because
// Reader and StubbedHost need a server that can start.
#define TW_REQUIRE_LOGIN_SSHD()                                                      \
    if (const std::string missing = SshdFixture::sharedMissingReason(true);         \
        !missing.empty())                                                            \
        TW_SKIP_MISSING_PEER(missing);

// -f matches against whole command lines, so a shell whose script contains the pattern counts too.
// pgrep does not report itself, although the pattern is among its own arguments.
bool processRuns(const QString& pattern)
{
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), pattern});
    pgrep.waitForFinished(5000);
    return pgrep.exitCode() == 0;
}

// Polls every 100 ms and looks once more at the end. Only the sleeps count towards the limit, not
// the time pgrep takes, so the real wait can be somewhat longer.
bool goneWithin(const QString& pattern, int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 100) {
        if (!processRuns(pattern))
            return true;
        QThread::msleep(100);
    }
    return !processRuns(pattern);
}

// The key includes its colon. From a line such as "MemTotal:  2048 kB" the key is cut off, the
// padding trimmed and the first word, 2048, returned. A key that is not there gives -1.
qint64 meminfoKiB(const char* key)
{
    QFile file(QStringLiteral("/proc/meminfo"));
    file.open(QIODevice::ReadOnly);
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').front().toLongLong();
    return -1;
}

// A process as this machine's /proc shows it.
struct ProcEntry {
    QString parent;
    QString name;
    QByteArray started; // clock ticks after boot
    char state = 0;
    // A PID can be reused, so equal PIDs do not prove the same process; the start time settles it.
    // The state is left out because it changes while a process runs.
    bool sameProcess(const ProcEntry& other) const
    {
        return parent == other.parent && name == other.name && started == other.started;
    }
};

// Every process /proc lists now, by PID.
std::map<QString, ProcEntry> procTable()
{
    std::map<QString, ProcEntry> table;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool number = false;
        // /proc also holds folders that are not processes, such as sys; only names that are
        // numbers are PIDs.
        pid.toLongLong(&number);
        if (!number)
            continue;
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process may end between the folder listing and this open. It is then left out of the
        // table and is no failure.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ..." where the name may hold blanks and
        // parentheses; the start time is the 22nd field.
        const QByteArray stat = file.readAll();
        const qsizetype open = stat.indexOf('(');
        // The last parenthesis closes the name, since the name may contain some itself: "42 (a) b)
        // S 1" gives the name "a) b".
        const qsizetype close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // Skipping the parenthesis and the blank makes rest[0] the third field, the state. So
        // rest[1] is the fourth, the parent, and rest[19] the 22nd, the start time, which is why
        // at least 20 entries are required.
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        if (rest.size() < 20 || rest[0].isEmpty())
            continue;
        table[pid] = {QString::fromLatin1(rest[1]), QString::fromUtf8(stat.mid(open + 1, close - open - 1)), rest[19],
                      rest[0][0]};
    }
    return table;
}

TEST(AIReadRunnerIntegration, probeAndProcessListReportThisHostsFigures)
{
    TW_REQUIRE_LOGIN_SSHD();
    SshdFixture* sshd = SshdFixture::shared();
    Reader reader(*sshd);

    const AIRemoteReadOutput probe = reader.tool(AIDeviceReadTool::getDeviceMetrics);
    const AIRemoteReadJudgement judged = judgeRemoteRead(AIDeviceReadTool::getDeviceMetrics, probe);
    ASSERT_EQ(judged.outcome, AIRemoteReadOutcome::observed) << probe.errorOutput.toStdString();
    // The output carries the password used for this login along with the text.
    EXPECT_EQ(probe.secrets, QStringList{sshd->password()});

    const AILinuxProbeMetrics metrics(probe.output);
    struct utsname names {};
    uname(&names);
    struct statvfs root {};
    statvfs("/", &root);
    EXPECT_EQ(metrics.hostname, QSysInfo::machineHostName());
    EXPECT_EQ(metrics.kernelText(), QStringLiteral("%1 %2").arg(names.sysname, names.release));
    EXPECT_EQ(metrics.cpuCores, sysconf(_SC_NPROCESSORS_ONLN));
    // /proc/meminfo counts in KiB while the metric is in bytes.
    EXPECT_EQ(metrics.memoryTotal, meminfoKiB("MemTotal:") * 1024);
    // f_blocks is counted in units of f_frsize, not of f_bsize, so this product is the size in
    // bytes.
    EXPECT_EQ(metrics.diskTotal, qint64(root.f_blocks) * qint64(root.f_frsize));
    EXPECT_TRUE(metrics.parsedFields.contains(AILinuxMetricField::cpu));
    EXPECT_TRUE(metrics.parsedFields.contains(AILinuxMetricField::uptime));
    // Counters are demanded only where the kernel offers the file they come from.
    EXPECT_TRUE(metrics.networkCountersAvailable || !QFile::exists(QStringLiteral("/proc/net/dev")));

    // The rows are this machine's processes with their PID, parent and
    // command: each row of a process that ran through the whole listing
    // says what /proc says of it. Processes this test starts, under a name
    // of their own, kept busy, are among the busiest rows the listing sends
    // unless fifty others are busier (a busy machine). Every process of the
    // machine is counted.
    QTemporaryDir bin;
    const QString probeName = QStringLiteral("twreadprobe");
    const QString program = bin.filePath(probeName);
    // Linux takes a process's command name from the path it was started by, so the link makes a
    // shell appear as twreadprobe. The name has 11 characters and fits the kernel's limit of 15.
    ASSERT_TRUE(QFile::link(QStringLiteral("/bin/sh"), program));
    std::vector<std::unique_ptr<QProcess>> started;
    for (int i = 0; i < 3; ++i) {
        auto process = std::make_unique<QProcess>();
        // An endless loop without sleeping keeps its CPU share high, and the listing is sorted by
        // that share.
        process->start(program, {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
        ASSERT_TRUE(process->waitForStarted());
        started.push_back(std::move(process));
    }
    // Gives the loops time to gather CPU time before ps ranks them.
    QThread::msleep(300);
    AIRemoteReadOutput processes;
    // One snapshot before the listing and one after: a row can be held to /proc only if its
    // process is the same in both.
    const std::map<QString, ProcEntry> before = procTable();
    const test::ProcessCountRange running =
        test::processCountAround([&] { processes = reader.tool(AIDeviceReadTool::listProcesses); });
    const std::map<QString, ProcEntry> after = procTable();
    ASSERT_EQ(judgeRemoteRead(AIDeviceReadTool::listProcesses, processes).outcome, AIRemoteReadOutcome::observed);
    const auto rows = parseRemoteProcessRows(processes.output);
    const QStringList lines = nonEmptyLines(processes.output);
    // Equality means that no received line was dropped for having too few fields.
    EXPECT_EQ(rows.size(), std::min<qsizetype>(lines.size(), 50));
    EXPECT_LE(lines.size(), kRemoteProcessRows);
    const std::optional<qint64> counted = parseRemoteProcessCount(processes.errorOutput);
    ASSERT_TRUE(counted) << processes.errorOutput.toStdString();
    // Processes come and go during the listing, so the host's count is compared with a range
    // measured around the call, with a tolerance of 25.
    EXPECT_TRUE(running.contains(qsizetype(*counted), 25))
        << *counted << " counted, " << running.low << " to " << running.high << " running here";
    qsizetype checked = 0;
    for (const QString& line : lines) {
        const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
        if (fields.size() < 7)
            continue;
        const auto was = before.find(fields[0]);
        const auto is = after.find(fields[0]);
        // Gone, new, moved to another parent or a zombie: nothing to hold
        // the row to.
        if (was == before.end() || is == after.end() || !was->second.sameProcess(is->second) || was->second.state == 'Z'
            || is->second.state == 'Z')
            continue;
        EXPECT_EQ(fields[1], was->second.parent) << line.toStdString();
        // Compares the end of the line and not the last field, because a command name may contain
        // blanks.
        EXPECT_TRUE(line.endsWith(u' ' + was->second.name)) << line.toStdString();
        ++checked;
    }
    // The loop above skips rows it cannot judge. With 50 rows at least 25 must have been compared,
    // or the test could pass without checking anything.
    EXPECT_GE(checked, rows.size() / 2) << "too few rows were processes that ran through the listing";
    const QString parent = QString::number(QCoreApplication::applicationPid());
    for (const auto& process : started) {
        const QString pid = QString::number(process->processId());
        bool listed = false;
        for (const QString& line : lines) {
            const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
            if (fields.size() >= 7 && fields[0] == pid) {
                EXPECT_EQ(fields[1], parent) << line.toStdString();
                EXPECT_EQ(fields.last(), probeName) << line.toStdString();
                listed = true;
            }
        }
        // Absence is excused only when the list is full, since then busier processes may have
        // taken the places.
        EXPECT_TRUE(listed || lines.size() == kRemoteProcessRows)
            << "process " << pid.toStdString() << " is not in the list";
    }
    for (const auto& process : started) {
        process->kill();
        process->waitForFinished();
    }
    // Reads of one server reuse its logged-in session.
    EXPECT_EQ(reader.pool->connectionsStarted(), 1u);
}

TEST(AIReadRunnerIntegration, stubbedHostOutputsAreJudgedAsTheToolsPromise)
{
    TW_REQUIRE_LOGIN_SSHD();
    StubbedHost host;
    Reader reader(*host.sshd);
    using O = AIRemoteReadOutcome;
    using T = AIDeviceReadTool;
    // The host part is a mere "x" here; the container id in the docker command comes from the end
    // of the second identifier, as the display name is "db".
    const QString unitID = QStringLiteral("linux:x:nginx.service");
    const QString containerID = QStringLiteral("docker:x:") + kContainer;

    struct Case {
        const char* name;
        const char* stubName;
        QString body;
        T tool;
        AIRemoteReadTargetKind kind;
        QString displayName;
        QString stableID;
        O outcome;
        bool truncated;
        qsizetype outputBytes;
    };
    const auto bytesOf = [](int count) {
        return QStringLiteral("head -c %1 /dev/zero | tr '\\\\0' x").arg(count);
    };
    const auto H = AIRemoteReadTargetKind::linuxHost;
    const auto U = AIRemoteReadTargetKind::systemdUnit;
    const auto C = AIRemoteReadTargetKind::dockerContainer;
    // The byte counts include the line break that echo adds: "line" makes 5. The systemctl refusal
    // leaves 0 bytes because it stays on standard error, whereas the docker message, 69 characters
    // and a line break, arrives in the output through the command's 2>&1. For the 100 KiB journal
    // 16385 bytes arrive, the cap and not the size written.
    const Case cases[] = {
        {"journal of exactly 16384 bytes", "journalctl", bytesOf(16384), T::getSystemJournal, H, {}, {}, O::observed,
         false, 16384},
        {"journal of 16385 bytes", "journalctl", bytesOf(16385), T::getSystemJournal, H, {}, {}, O::observed, true,
         16385},
        // 100 KiB: head -c stops reading and the writer dies of SIGPIPE (141).
        {"journal of 100 KiB", "journalctl", bytesOf(102400), T::getSystemJournal, H, {}, {}, O::observed, true,
         16385},
        {"service listing of 20481 bytes", "systemctl", bytesOf(20481), T::listServices, H, {}, {}, O::observed, true,
         20481},
        {"journal note on standard error", "journalctl",
         QStringLiteral("echo line; echo 'Hint: You are currently not seeing messages from other users.' >&2"),
         T::getSystemJournal, H, {}, {}, O::permissionDenied, false, 5},
        {"a failing service logs permission denied", "journalctl",
         QStringLiteral("echo 'nginx: open() \"/srv/x\" failed (13: Permission denied)'"), T::getServiceJournal, U,
         QStringLiteral("nginx.service"), unitID, O::observed, false, 54},
        {"systemctl refused on standard error", "systemctl",
         QStringLiteral("echo 'Failed to connect to bus: Permission denied' >&2; exit 1"), T::getServiceStatus, U,
         QStringLiteral("nginx.service"), unitID, O::permissionDenied, false, 0},
        {"docker daemon refused, merged into output", "docker",
         QStringLiteral("echo 'permission denied while trying to connect to the Docker daemon socket' >&2; exit 1"),
         T::getDockerLogs, C, QStringLiteral("db"), containerID, O::permissionDenied, false, 70},
        // The wrapper shell dies before it writes the marker.
        {"missing marker", "ps", QStringLiteral("kill -9 $PPID"), T::listProcesses, H, {}, {}, O::sourceError, false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Put in place for one case and removed right after its read, so that no later case runs a
        // leftover stub.
        host.stub(QString::fromLatin1(c.stubName), c.body);
        const AIRemoteReadOutput output = reader.tool(c.tool, c.kind, c.displayName, c.stableID);
        host.removeStub(QString::fromLatin1(c.stubName));
        const AIRemoteReadJudgement judged = judgeRemoteRead(c.tool, output);
        EXPECT_EQ(judged.outcome, c.outcome) << output.errorOutput.toStdString();
        EXPECT_EQ(judged.truncated, c.truncated);
        // Measured in UTF-8 bytes, the unit in which head -c counts, not in QString units.
        EXPECT_EQ(output.output.toUtf8().size(), c.outputBytes);
        // Other tools and outcomes are passed over: the kept text is of interest only for a
        // journal that was really read.
        if (c.tool == T::getSystemJournal && c.outcome == O::observed) {
            EXPECT_LE(keptLogText(output.output).toUtf8().size(), 16384);
        }
    }
}

TEST(AIReadRunnerIntegration, stubbedListingsGiveUnitAndContainerRows)
{
    TW_REQUIRE_LOGIN_SSHD();
    StubbedHost host;
    Reader reader(*host.sshd);
    // The stub quotes its lines singly, so $(id) is printed as plain text and not run. That unit
    // name is then refused by the row parser, and two of the three lines become rows.
    host.stub(QStringLiteral("systemctl"),
              QStringLiteral("printf '%s\\n' '\u25CF nginx.service loaded failed failed web server' "
                             "'ssh.service loaded active running OpenSSH' 'bad$(id).service loaded active running x'"));
    const auto services = reader.tool(AIDeviceReadTool::listServices);
    EXPECT_EQ(judgeRemoteRead(AIDeviceReadTool::listServices, services).outcome, AIRemoteReadOutcome::observed);
    EXPECT_EQ(parseRemoteServiceRows(services.output),
              (QList<AIRemoteServiceRow>{{"nginx.service", "loaded", "failed", "failed"},
                                         {"ssh.service", "loaded", "active", "running"}}));

    host.stub(QStringLiteral("docker"),
              QStringLiteral("printf '%s\\n' '") + kContainer + QStringLiteral("|web|running' '")
                  + kContainer.left(12) + QStringLiteral("|short|exited'"));
    const auto containers = reader.tool(AIDeviceReadTool::listDockerContainers);
    // The line with the 12-digit id is dropped, which leaves one row of two.
    EXPECT_EQ(parseRemoteContainerRows(containers.output),
              (QList<AIRemoteContainerRow>{{kContainer, "web", "running"}}));
    const AIRemoteReadJudgement judged = judgeRemoteRead(AIDeviceReadTool::listDockerContainers, containers);
    // Complete speaks of the output being uncut; a line that the parser dropped does not change
    // it.
    EXPECT_TRUE(judged.complete);
    // Both reads went through one connection, although each ran a different command.
    EXPECT_EQ(reader.pool->connectionsStarted(), 1u);
}

TEST(AIReadRunnerIntegration, aCommandPastItsTimeLimitOrCutAtTheByteLimitIsGoneFromTheHost)
{
    TW_REQUIRE_LOGIN_SSHD();
    SshdFixture* sshd = SshdFixture::shared();
    Reader reader(*sshd);

    // An odd duration makes the command line easy to tell from other sleeps on the machine, as
    // pgrep matches by text.
    const QString slow = QStringLiteral("sleep 37.25");
    // A leftover from an earlier run would make the later check meaningless, so the test stops
    // here if one exists.
    ASSERT_FALSE(processRuns(slow));
    // The limit of 1.5 seconds strikes long before the sleep ends. Both the sh and its sleep
    // contain the pattern, so the check below passes only once both are gone.
    EXPECT_THROW(reader.read(QStringLiteral("sh -c 'sleep 37.25; echo done'"), 1.5), NativeSSHClient::Error);
    EXPECT_TRUE(goneWithin(slow, 5000)) << "the command still runs on the host after its time limit";

    const QString endless = QStringLiteral("sleep 38.25");
    // Four of the seven bytes of "started" fit the limit, hence "star". The sleep keeps the
    // command alive at the moment of the cut, so there is something left to end.
    const AIRemoteReadOutput cut = reader.read(QStringLiteral("printf started; sleep 38.25"), 15, 4);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.output, QStringLiteral("star"));
    EXPECT_TRUE(goneWithin(endless, 5000)) << "the command still runs on the host after the cut";

    // The session is usable again, and a finished command leaves nothing.
    const AIRemoteReadOutput ok = reader.read(QStringLiteral("echo fine; sleep 0.2"));
    EXPECT_EQ(ok.output, QStringLiteral("fine\n"));
}

TEST(AIReadRunnerIntegration, unknownHostKeyOrAnotherUsersCredentialSendsNoLogin)
{
    TW_REQUIRE_LOGIN_SSHD();
    SshdFixture* sshd = SshdFixture::shared();
    {
        // Nothing is pinned, so the read must fail on trust, before the valid password comes into
        // use.
        Reader reader(*sshd, false);
        const qint64 mark = sshd->logMark();
        EXPECT_THROW(reader.read(QStringLiteral("echo hi")), DesktopSSHHostTrustError);
        // Leaves sshd time to write its log; reading it at once could miss a login attempt that
        // was made.
        QThread::msleep(300);
        // sshd writes "password for" for accepted and failed password logins alike, so either kind
        // would be noticed.
        EXPECT_FALSE(sshd->logSince(mark).contains(QLatin1String("password for"))) << "a login was attempted";
    }
    {
        // The host key is approved here, so it is the user name of the stored credential that has
        // to stop the login.
        Reader reader(*sshd, true, QStringLiteral("someone-else"));
        const qint64 mark = sshd->logMark();
        EXPECT_ANY_THROW(reader.read(QStringLiteral("echo hi")));
        QThread::msleep(300);
        EXPECT_FALSE(sshd->logSince(mark).contains(QLatin1String("password for"))) << "a login was attempted";
    }
    {
        // An owner that no longer matches the directory: refused before any
        // network activity.
        Reader reader(*sshd);
        // Marked after the Reader is built, because approving the host key contacts the server
        // itself and must not count.
        const qint64 mark = sshd->logMark();
        AIDeviceOwner owner = AIDeviceOwner::fromServer(reader.server);
        // fromServer describes the plain server; adding an asset identifier makes the owner differ
        // from it in that one point.
        owner.assetID = AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("linux:x"));
        // Written out instead of EXPECT_THROW because the case inside the exception is checked as
        // well.
        try {
            waitFor(reader.runner.readRemote(QStringLiteral("echo hi"), owner, 5, 100));
            ADD_FAILURE() << "an owner with an asset binding was accepted";
        } catch (const AIDeviceScopeError& error) {
            EXPECT_EQ(error.errorCase(), AIDeviceScopeError::Case::unavailableTarget);
        }
        // Starts again from a matching owner, so the changed user name is the only difference this
        // time.
        owner = AIDeviceOwner::fromServer(reader.server);
        owner.username = QStringLiteral("renamed");
        EXPECT_THROW(waitFor(reader.runner.readRemote(QStringLiteral("echo hi"), owner, 5, 100)), AIDeviceScopeError);
        QThread::msleep(300);
        // Stricter than the two checks above: not even a connection may appear, let alone a login.
        EXPECT_FALSE(sshd->logSince(mark).contains(QLatin1String("Connection from")));
    }
}

TEST(AIReadRunnerIntegration, actionWrapperReportsTheStatusAndKeepsQuotes)
{
    TW_REQUIRE_LOGIN_SSHD();
    SshdFixture* sshd = SshdFixture::shared();
    Reader reader(*sshd);
    int checks = 0;
    // The quotes must reach the remote shell intact: with them echo gets two arguments and prints
    // "a b c". The exit 3 may end only the action and not the wrapper around it, or no marker
    // would follow.
    const AIRemoteReadOutput output = waitFor(reader.runner.actionRemote(
        QStringLiteral("echo 'a' 'b c'; exit 3"), AIDeviceOwner::fromServer(reader.server),
        AISSHCommandRunner::Privilege::standard, 15, 4096, [&] { ++checks; }));
    EXPECT_EQ(output.output, QStringLiteral("a b c\n"));
    EXPECT_EQ(AIRemoteReadOutput::parse(output.errorOutput), 3);
    EXPECT_TRUE(output.errorOutput.endsWith(QStringLiteral("__TW_AI_EXIT__:3\n")));
    // The caller's check runs exactly four times in a successful run; adding or removing a check
    // point in the runner changes this number.
    EXPECT_EQ(checks, 4);

    // A check that fails ends the run before anything is sent.
    const qint64 mark = sshd->logMark();
    // The exception thrown by the check has to reach the caller with its own type, so that a
    // cancellation is not mistaken for a failed command.
    EXPECT_THROW(waitFor(reader.runner.actionRemote(QStringLiteral("touch /tmp/never"),
                                                    AIDeviceOwner::fromServer(reader.server),
                                                    AISSHCommandRunner::Privilege::standard, 15, 4096,
                                                    [] { throw CancellationError(); })),
                 CancellationError);
    QThread::msleep(300);
    EXPECT_FALSE(sshd->logSince(mark).contains(QLatin1String("Connection from")));
}

} // namespace
} // namespace tw::test
