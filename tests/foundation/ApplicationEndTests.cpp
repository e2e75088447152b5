// What the application object's end waits for. A child process of this
// executable starts a job on the worker pool that is still running when its
// main returns, and has an end step added; an exit handler registered during
// its test (so run first among them, once the application object is gone)
// reports through the exit status whether the job had ended and the steps
// had run by then.
#include "foundation/Async.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tw {
namespace {

constexpr const char* kRoleVariable = "TW_APPLICATION_END_ROLE";

std::atomic<bool> jobEnded{false};
std::string stepsRun;

// 0: all was over; 3: the job was still running; 4: the steps had not run
// (or not the later one first).
void judgeAtExit()
{
    if (!jobEnded.load())
        std::_Exit(3);
    if (stepsRun != "later,earlier")
        std::_Exit(4);
    std::_Exit(0);
}

TEST(ApplicationEndChild, EndsWithAJobRunning)
{
    if (qEnvironmentVariable(kRoleVariable) != QLatin1StringView("job"))
        GTEST_SKIP() << "runs only as a child of the application end test";
    std::atexit(judgeAtExit);
    whenApplicationEnds([] { stepsRun += stepsRun.empty() ? "earlier" : ",earlier"; });
    whenApplicationEnds([] { stepsRun += stepsRun.empty() ? "later" : ",later"; });
    workerPool()->start([] {
        QThread::msleep(400);
        jobEnded.store(true);
    });
}

TEST(ApplicationEnd, WorkerJobsAndEndStepsAreOverBeforeTheExitHandlers)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kRoleVariable), QStringLiteral("job"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ApplicationEndChild.EndsWithAJobRunning")});
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
}

} // namespace
} // namespace tw
