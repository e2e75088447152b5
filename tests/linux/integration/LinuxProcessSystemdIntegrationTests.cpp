// The process, systemd and inspection services against real hosts: the
// loopback sshd (this machine's own processes and ps, a host without
// systemd) and the systemd peer (a booted Debian 12 with its units, journal,
// sudo rule, crontab and tools), each reached over SSH with its pinned key.

#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxProcessService.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxSystemInspectionService.h"
#include "linux/LinuxSystemdService.h"
#include "linux/LinuxUnavailableServices.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"
#include "support/SshdFixture.h"
#include "support/SystemdPeerFixture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <iostream>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using Case = LinuxManagementError::Case;

// Gives one fixed answer to each question about elevation and counts the questions, so a test can
// tell "asked and refused" from "not asked at all".
class CountingConsent final : public LinuxElevationConsenting {
public:
    explicit CountingConsent(bool answer) : answer_(answer) {}
    QCoro::Task<bool> mayElevate(LinuxCommandConnection, QString) override
    {
        ++questions;
        co_return answer_;
    }
    int questions = 0;

private:
    bool answer_;
};

// Runs the call and returns the LinuxManagementError it threw, by value, so that callers can
// compare it or look at its parts. An exception of another type passes through to the test.
LinuxManagementError errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const LinuxManagementError& error) {
        return error;
    }
    // ADD_FAILURE rather than FAIL, because FAIL returns without a value and this function has to
    // return one. The error returned next only fills that place; the test has failed already.
    ADD_FAILURE() << "no LinuxManagementError";
    return LinuxManagementError::commandUnavailable(QStringLiteral("none"));
}

// Looks for the PID's directory under /proc. A process that has ended keeps that directory as a
// zombie until its parent reaps it, so false means ended and reaped.
bool processRuns(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1").arg(pid)).exists();
}

// Pins of the process for the given endpoints.
class PinnedEndpoints {
public:
    void add(const QString& host, int port, const QString& key) { keys_[host + QLatin1Char(':') + QString::number(port)] = key; }
    void install()
    {
        // The lookup owns a copy of the map and does not point back into this object. An endpoint
        // added after install() is therefore unknown to it until install() runs again.
        const auto keys = keys_;
        setHostKeyPinLookup([keys](const QString& host, qint64 port) -> std::optional<QString> {
            const auto found = keys.find(host + QLatin1Char(':') + QString::number(port));
            if (found == keys.end())
                return std::nullopt;
            return found->second;
        });
    }
    // The lookup is one for the whole process, so it is replaced by an empty one here; otherwise
    // this test's pins would still apply in the next test.
    ~PinnedEndpoints() { setHostKeyPinLookup({}); }

private:
    std::map<QString, QString> keys_;
};

// --- The loopback sshd: this machine

class ProcessesOverSshd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        sshd_ = SshdFixture::shared();
        pins_.add(sshd_->host(), sshd_->port(), sshd_->hostKey());
        pins_.install();
        // The sshd is shared between tests. The mark limits what TearDown prints to the log lines
        // written since this test began.
        logMark_ = sshd_->logMark();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown also after a SetUp that skipped, and sshd_ is still null then.
        // That is why the log below is printed only when sshd_ is set, while the pool exists from
        // construction on.
        sessions_->closeAll();
        // A failure on this machine is read beside what the server saw.
        if (HasFailure() && sshd_)
            std::cerr << "sshd log of the test:\n" << sshd_->logSince(logMark_).toStdString() << std::endl;
    }

    LinuxCommandConnection connection() const
    {
        return {{sshd_->host(), sshd_->port()}, sshd_->username(), sshd_->password(), sshd_->hostKey()};
    }
    QString run(const QString& script)
    {
        return waitFor(executor_->run(script, connection(), 15));
    }
    // Returns a copy, so callers may pass a temporary list, as listed(listAll(probe), pid) does. A
    // PID that is not in the list records a failure and gives a default process, on which the
    // caller's next comparisons then run.
    LinuxProcess listed(const QList<LinuxProcess>& processes, qint64 pid)
    {
        for (const LinuxProcess& process : processes) {
            if (process.pid == pid)
                return process;
        }
        ADD_FAILURE() << "PID " << pid << " not listed";
        return {};
    }

    // The processes of this machine; a failure is told with its details.
    QList<LinuxProcess> listAll(LinuxProcessService& service)
    {
        try {
            return waitFor(service.listProcesses(connection(), {}));
        } catch (const LinuxManagementError& error) {
            ADD_FAILURE() << "listing failed: " << error.userMessage().toStdString() << " | "
                          << error.detail().value_or(QString()).toStdString();
            // There is no list to return, so the exception goes on and ends the test at this
            // point, with its details recorded before.
            throw;
        }
    }

    SshdFixture* sshd_ = nullptr;
    qint64 logMark_ = 0;
    // Declared before the sessions and the executor, and so destroyed after them: the pins stay
    // installed until the fixture has let go of both.
    PinnedEndpoints pins_;
    std::shared_ptr<SSHSessionPool> sessions_ = std::make_shared<SSHSessionPool>();
    std::shared_ptr<LinuxCommandExecuting> executor_ = std::make_shared<NativeLinuxCommandExecutor>(sessions_);
};

// A copy of sleep whose name holds a blank, run by this (root) process: a
// process of another user for the login user.
struct RootSleeper {
    // The folder is declared before the process and so removed after it. The destructor body has
    // ended the program by then.
    QTemporaryDir folder;
    QProcess process;
    RootSleeper()
    {
        // Linux names a process after the file it runs, up to 15 characters, so the copy shows up
        // as "tw sleep". It is started by its path without a shell, and the blank needs no
        // quoting.
        const QString program = folder.filePath(QStringLiteral("tw sleep"));
        QFile::copy(QStringLiteral("/bin/sleep"), program);
        QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        process.start(program, {QStringLiteral("300")});
        // processId() is 0 until the program has started, and the tests read it straight after
        // constructing the sleeper.
        process.waitForStarted();
    }
    ~RootSleeper()
    {
        // Killing and then waiting also reaps the child. A test may have ended the process
        // already; then both calls find nothing to do.
        process.kill();
        process.waitForFinished();
    }
};

TEST_F(ProcessesOverSshd, ListReadsThisMachineWithBlanksInNamesAndLongUserNames)
{
    RootSleeper sleeper;
    // The background sleep gives up all three standard streams; if it kept them, the SSH channel
    // could stay open as long as it runs. The shell prints the PID of the job, and text that is no
    // number becomes 0, which the next line catches.
    const qint64 own = run(QStringLiteral("sleep 300 >/dev/null 2>&1 </dev/null & echo $!")).trimmed().toLongLong();
    ASSERT_GT(own, 0);
    LinuxProcessService service(executor_);
    const QList<LinuxProcess> processes = listAll(service);
    EXPECT_GT(processes.size(), 3);

    // A blank inside the name is the hard case for reading ps output: splitting the line at blanks
    // would give the name "tw" and shift what follows.
    const LinuxProcess spaced = listed(processes, sleeper.process.processId());
    EXPECT_EQ(spaced.name, QStringLiteral("tw sleep"));
    EXPECT_EQ(spaced.user, QStringLiteral("root"));

    // The listing also supplies startTime, which signal() takes beside the PID. A PID alone does
    // not identify a process for good, since Linux gives it to a new one later.
    const LinuxProcess mine = listed(processes, own);
    EXPECT_EQ(mine.name, QStringLiteral("sleep"));
    // A precondition of the next check: with a name of eight characters or fewer, a listing that
    // cuts or replaces long names would pass as well.
    ASSERT_GT(sshd_->username().size(), 8) << "the login user's name is longer than ps's default column";
    EXPECT_EQ(mine.user, sshd_->username());
    EXPECT_EQ(mine.command, QStringLiteral("sleep 300"));

    // SIGTERM to the user's own sleep.
    waitFor(service.signal(std::int32_t(own), false, mine.startTime, connection(), {}));
    // Sending the signal does not wait for the process to end, and its /proc entry stays until it
    // is reaped, so the check polls.
    EXPECT_TRUE(waitUntil([&] { return !processRuns(own); }));
    // Gone now: the next signal finds no process.
    EXPECT_EQ(errorOf([&] { waitFor(service.signal(std::int32_t(own), false, mine.startTime, connection(), {})); }),
              LinuxManagementError::processNotFound(std::int32_t(own)));

    // The details of another user's process.
    const LinuxProcessDetail detail = waitFor(service.processDetail(std::int32_t(sleeper.process.processId()), connection(), {}));
    // Only the end is compared, because the program's path begins with the random name of the
    // temporary folder.
    EXPECT_TRUE(detail.commandLine.value_or(QString()).endsWith(QStringLiteral("tw sleep 300")));
}

TEST_F(ProcessesOverSshd, AnotherUsersProcessNeedsConsentThenSudo)
{
    RootSleeper sleeper;
    // Linux keeps PIDs at or below 4194304 (2 to the power of 22), so narrowing to 32 bits loses
    // nothing.
    const auto pid = std::int32_t(sleeper.process.processId());
    LinuxProcessService probe(executor_);
    const LinuxProcess process = listed(listAll(probe), pid);

    auto refusing = std::make_shared<CountingConsent>(false);
    LinuxProcessService withoutConsent(executor_, refusing);
    // With elevation declined, the error carries the system's own words for the signal that was
    // not permitted, and the question came up exactly once.
    const LinuxManagementError refused =
        errorOf([&] { waitFor(withoutConsent.signal(pid, false, process.startTime, connection(), {})); });
    EXPECT_EQ(refused.value(), Case::permissionDenied);
    EXPECT_TRUE(refused.text().contains(QStringLiteral("Operation not permitted"))) << refused.text().toStdString();
    EXPECT_EQ(refusing->questions, 1);
    EXPECT_TRUE(processRuns(pid));

    auto consenting = std::make_shared<CountingConsent>(true);
    LinuxProcessService withConsent(executor_, consenting);
    const qint64 mark = sshd_->logMark();
    waitFor(withConsent.signal(pid, true, process.startTime, connection(), {}));
    EXPECT_EQ(consenting->questions, 1);
    // Asks QProcess instead of /proc: the sleeper is a child of this very process and would keep
    // its /proc entry as a zombie until Qt has reaped it.
    EXPECT_TRUE(waitUntil([&] { return sleeper.process.state() == QProcess::NotRunning; }));
    EXPECT_FALSE(sshd_->logSince(mark).contains(sshd_->password())) << "the password stays out of the server's log";
}

// The session stays logged in while the account's password changes: sudo
// then gets a wrong password, which is reported, and the process lives on.
TEST_F(ProcessesOverSshd, AWrongSudoPasswordIsReported)
{
    RootSleeper sleeper;
    const auto pid = std::int32_t(sleeper.process.processId());
    LinuxProcessService service(executor_, std::make_shared<CountingConsent>(true));
    // This listing has to come before the password changes. It logs in with the right password and
    // leaves the connection in the pool; connection() keeps handing out the old password, with
    // which a new login would be refused afterwards.
    const LinuxProcess process = listed(listAll(service), pid);

    // Writes "user:password" and a newline to chpasswd. Closing the channel gives it the end of
    // input it waits for. The result is true only when it finished within ten seconds with exit
    // code 0.
    const auto setPassword = [this](const QString& password) {
        QProcess chpasswd;
        chpasswd.start(QStringLiteral("/usr/sbin/chpasswd"));
        chpasswd.write((sshd_->username() + QLatin1Char(':') + password + QLatin1Char('\n')).toUtf8());
        chpasswd.closeWriteChannel();
        return chpasswd.waitForFinished(10000) && chpasswd.exitCode() == 0;
    };
    ASSERT_TRUE(setPassword(QStringLiteral("Another-Password-123")));
    // The account belongs to the shared sshd, so the later tests need the original password back.
    // The guard runs on every way out of the test, an exception included.
    const auto restore = qScopeGuard([&] { setPassword(sshd_->password()); });

    const LinuxManagementError error =
        errorOf([&] { waitFor(service.signal(pid, false, process.startTime, connection(), {})); });
    // A wrong password counts as a failed command, not as a missing right: text() names the action
    // and secondText() holds what sudo said. sudo's wording varies, so either of two phrases is
    // accepted.
    EXPECT_EQ(error.value(), Case::commandFailed);
    EXPECT_EQ(error.text(), QStringLiteral("终止进程"));
    EXPECT_TRUE(error.secondText().contains(QStringLiteral("incorrect password"))
                || error.secondText().contains(QStringLiteral("Sorry, try again")))
        << error.secondText().toStdString();
    EXPECT_TRUE(processRuns(pid));
}

TEST_F(ProcessesOverSshd, AHostWithoutSystemdSaysSo)
{
    // The workspace store over the real services shows the host's verdict.
    const QUuid server = makeUuid();
    LinuxServerWorkspaceStore workspace({.processService = std::make_shared<LinuxProcessService>(executor_),
                                         .systemdService = std::make_shared<LinuxSystemdService>(executor_),
                                         .fileService = std::make_shared<UnavailableLinuxFileService>(),
                                         .fileDefaults = makeTemporarySettings()});
    // The store does not throw for a host without systemd but keeps the verdict as the status of
    // this server id. The service called directly below throws systemdUnavailable instead.
    waitFor(workspace.serviceStore().refreshServices(server, connection()));
    EXPECT_EQ(workspace.serviceStore().systemdStatus(server),
              LinuxCapabilityStatus::unavailable(QStringLiteral("当前服务器未运行 systemd。")));

    LinuxSystemdService service(executor_);
    EXPECT_EQ(errorOf([&] { waitFor(service.listServices(connection(), {})); }),
              LinuxManagementError::systemdUnavailable());
    EXPECT_EQ(errorOf([&] { waitFor(service.journal(QStringLiteral("ssh.service"), 10, connection(), {})); }),
              LinuxManagementError::systemdUnavailable());
}

// --- The systemd peer

class SystemdPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = SystemdPeerFixture::sharedMissingReason(); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        peer_ = SystemdPeerFixture::shared();
        pins_.add(peer_->host(), peer_->port(), peer_->hostKey());
        pins_.install();
    }
    void TearDown() override { sessions_->closeAll(); }

    // The account whose sudo rule lets it act on units and which may read the journal. plain()
    // below logs in to the same host with neither right.
    LinuxCommandConnection admin() const
    {
        return {{peer_->host(), peer_->port()}, peer_->adminUser(), peer_->adminPassword(), peer_->hostKey()};
    }
    LinuxCommandConnection plain() const
    {
        return {{peer_->host(), peer_->port()}, peer_->plainUser(), peer_->plainPassword(), peer_->hostKey()};
    }
    // Asks the host anew through a service of its own without a consent object. The tests thus
    // compare what systemd reports after an action, and reading adds no question to their counts.
    LinuxServiceUnit detail(const QString& unit)
    {
        LinuxSystemdService reader(executor_);
        return waitFor(reader.serviceDetail(unit, admin(), {}));
    }

    SystemdPeerFixture* peer_ = nullptr;
    PinnedEndpoints pins_;
    std::shared_ptr<SSHSessionPool> sessions_ = std::make_shared<SSHSessionPool>();
    std::shared_ptr<LinuxCommandExecuting> executor_ = std::make_shared<NativeLinuxCommandExecutor>(sessions_);
};

TEST_F(SystemdPeer, ListsAndReadsUnits)
{
    LinuxSystemdService service(executor_);
    // Listing is done as the user without rights, so it must work without elevation.
    const QList<LinuxServiceUnit> units = waitFor(service.listServices(plain(), {}));
    QHash<QString, LinuxServiceUnit> byName;
    for (const LinuxServiceUnit& unit : units)
        byName.insert(unit.name, unit);
    // value() on a missing name would return a default unit without a word, so the presence of
    // each unit is asserted before it is read.
    ASSERT_TRUE(byName.contains(QStringLiteral("tw-sleep.service")));
    EXPECT_EQ(byName.value(QStringLiteral("tw-sleep.service")).description, QStringLiteral("Tarnwick test sleeper"));
    ASSERT_TRUE(byName.contains(QStringLiteral("tw-masked.service")));
    EXPECT_EQ(linuxUnitFileCategory(byName.value(QStringLiteral("tw-masked.service")).unitFileState),
              LinuxUnitFileCategory::masked);
    EXPECT_FALSE(byName.contains(QStringLiteral("tw-echo@.service"))) << "template units are no instances";
    EXPECT_TRUE(byName.contains(QStringLiteral("ssh.service")));

    // An instance of the template reads like any unit.
    const LinuxServiceUnit instance = detail(QStringLiteral("tw-echo@one.service"));
    EXPECT_EQ(instance.name, QStringLiteral("tw-echo@one.service"));
    EXPECT_EQ(instance.description, QStringLiteral("Tarnwick test template one"));
    // An alias resolves to another unit: the mismatch error.
    EXPECT_EQ(errorOf([&] { detail(QStringLiteral("sshd.service")); }).value(), Case::parseFailed);
}

TEST_F(SystemdPeer, ActionsGoThroughSudoAfterConsent)
{
    const QString unit = QStringLiteral("tw-sleep.service");
    // The real consent object instead of the counting one, because its remembering of a given
    // answer is part of what is tested.
    LinuxElevationConsent consent;
    int asked = 0;
    consent.setPrompt([&asked](LinuxCommandConnection, QString) -> QCoro::Task<bool> {
        ++asked;
        co_return true;
    });
    // The consent lives on the stack, so the shared pointer gets a deleter that does nothing; the
    // default one would delete a local object. The service is declared later and is gone before
    // the consent.
    auto shared = std::shared_ptr<LinuxElevationConsenting>(&consent, [](LinuxElevationConsenting*) {});
    LinuxSystemdService service(executor_, shared);

    waitFor(service.perform(LinuxServiceAction::start, unit, admin(), {}));
    const LinuxServiceUnit started = detail(unit);
    EXPECT_EQ(linuxServiceRuntimeState(started), LinuxServiceRuntimeState::running);
    // Without a first PID the comparison after the restart would prove nothing.
    ASSERT_TRUE(started.mainPID.has_value());

    waitFor(service.perform(LinuxServiceAction::restart, unit, admin(), {}));
    // A different main PID shows that the process was replaced and did not merely go on running.
    EXPECT_NE(detail(unit).mainPID, started.mainPID);
    waitFor(service.perform(LinuxServiceAction::disable, unit, admin(), {}));
    EXPECT_EQ(detail(unit).unitFileState, QStringLiteral("disabled"));
    waitFor(service.perform(LinuxServiceAction::enable, unit, admin(), {}));
    EXPECT_EQ(detail(unit).unitFileState, QStringLiteral("enabled"));
    // Stopping comes last, and after enabling again, so the unit on the shared peer is left
    // enabled and stopped. The test of the user without rights expects to find it stopped.
    waitFor(service.perform(LinuxServiceAction::stop, unit, admin(), {}));
    EXPECT_EQ(linuxServiceRuntimeState(detail(unit)), LinuxServiceRuntimeState::stopped);
    // Five actions went through sudo, and the prompt came up for the first of them.
    EXPECT_EQ(asked, 1) << "asked once for the server, kept for the run";

    // A masked unit refuses even with the rights.
    const LinuxManagementError masked =
        errorOf([&] { waitFor(service.perform(LinuxServiceAction::start, QStringLiteral("tw-masked.service"), admin(), {})); });
    // With sudo granted, the refusal is systemctl's own. It is reported as a failed command with
    // the tool's words in secondText(), unlike a missing right.
    EXPECT_EQ(masked.value(), Case::commandFailed);
    EXPECT_TRUE(masked.secondText().contains(QStringLiteral("masked"))) << masked.secondText().toStdString();
}

TEST_F(SystemdPeer, AUserWithoutRightsIsRefused)
{
    const QString unit = QStringLiteral("tw-sleep.service");
    auto refusing = std::make_shared<CountingConsent>(false);
    LinuxSystemdService asking(executor_, refusing);
    EXPECT_EQ(errorOf([&] { waitFor(asking.perform(LinuxServiceAction::start, unit, plain(), {})); }).value(),
              Case::permissionDenied);
    EXPECT_EQ(refusing->questions, 1);

    // With consent the sudo run is refused too: no sudoers rule.
    LinuxSystemdService trusting(executor_, std::make_shared<CountingConsent>(true));
    const LinuxManagementError notSudoer =
        errorOf([&] { waitFor(trusting.perform(LinuxServiceAction::start, unit, plain(), {})); });
    // The same case as the declined question above; the text naming sudoers is what tells the two
    // apart.
    EXPECT_EQ(notSudoer.value(), Case::permissionDenied);
    EXPECT_TRUE(notSudoer.text().contains(QStringLiteral("sudoers"))) << notSudoer.text().toStdString();
    EXPECT_EQ(linuxServiceRuntimeState(detail(unit)), LinuxServiceRuntimeState::stopped);
}

TEST_F(SystemdPeer, JournalReadsAndItsPermissionHint)
{
    const QString unit = QStringLiteral("tw-sleep.service");
    // Starting and stopping as root puts entries for the unit into the journal, so this test does
    // not depend on others having run before it.
    peer_->runAsRoot(QStringLiteral("systemctl start tw-sleep.service; systemctl stop tw-sleep.service"));
    LinuxSystemdService service(executor_);
    const LinuxServiceJournal journal = waitFor(service.journal(unit, 50, admin(), {}));
    EXPECT_EQ(journal.unit, unit);
    EXPECT_TRUE(journal.content.contains(QStringLiteral("Tarnwick test sleeper"))) << journal.content.toStdString();

    // A user who may not read the journal has to get an error; an empty journal would look as if
    // the unit had logged nothing.
    EXPECT_EQ(errorOf([&] { waitFor(service.journal(unit, 50, plain(), {})); }).value(), Case::permissionDenied);
}

TEST_F(SystemdPeer, InspectionReadsTheRealTools)
{
    LinuxSystemInspectionService service(executor_);
    const LinuxSystemInspection inspection = waitFor(service.inspect(admin()));
    // Each part of the inspection is optional, and an absent value differs from an empty list. The
    // asserts stand before the parts are dereferenced.
    ASSERT_TRUE(inspection.ports.has_value());
    // The port through which this very inspection is connected is sure to be listening, which
    // makes it a known entry to look for.
    EXPECT_TRUE(std::any_of(inspection.ports->cbegin(), inspection.ports->cend(), [&](const LinuxListeningPort& port) {
        return port.proto == LinuxListeningPort::Proto::tcp && port.port == peer_->port()
            && port.address == QStringLiteral("127.0.0.1");
    }));
    ASSERT_TRUE(inspection.mounts.has_value());
    EXPECT_FALSE(inspection.mounts->isEmpty());
    ASSERT_TRUE(inspection.timers.has_value());
    EXPECT_FALSE(inspection.timers->isEmpty());
    ASSERT_TRUE(inspection.cronJobs.has_value());
    EXPECT_EQ(*inspection.cronJobs,
              (QList<LinuxCronEntry>{{0, QStringLiteral("*/15 * * * *"), QStringLiteral("/bin/true tab separated")},
                                     {1, QStringLiteral("@reboot"), QStringLiteral("/bin/true")}}));
    EXPECT_TRUE(inspection.sessions.has_value());

    // A user without a crontab: present and empty.
    EXPECT_EQ(waitFor(service.inspect(plain())).cronJobs, QList<LinuxCronEntry>());
}

} // namespace
} // namespace tw::test
