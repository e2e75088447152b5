#include "foundation/WorkerJob.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tw;
using namespace std::chrono_literals;

namespace {

QThread* mainThread()
{
    return QCoreApplication::instance()->thread();
}

// Records the thread that destroys it: what a job captured must end on the
// main thread even when the job held its last reference.
struct DestroyedOn {
    std::shared_ptr<std::vector<QThread*>> seen;
    explicit DestroyedOn(std::shared_ptr<std::vector<QThread*>> log) : seen(std::move(log)) {}
    DestroyedOn(const DestroyedOn&) = delete;
    DestroyedOn& operator=(const DestroyedOn&) = delete;
    ~DestroyedOn() { seen->push_back(QThread::currentThread()); }
};

QCoro::Task<std::vector<QThread*>> threadsOfOneJob()
{
    auto work = [] { return QThread::currentThread(); };
    QCoro::Task<QThread*> job = runWorkerJob(std::move(work));
    QThread* worker = co_await std::move(job);
    co_return std::vector<QThread*>{worker, QThread::currentThread()};
}

QCoro::Task<std::string> failureOfOneJob()
{
    auto work = []() -> int { throw std::runtime_error("read failed"); };
    QCoro::Task<int> job = runWorkerJob(std::move(work));
    try {
        co_await std::move(job);
    } catch (const std::runtime_error& error) {
        co_return std::string(error.what());
    }
    co_return std::string();
}

} // namespace

TEST(WorkerJobTest, RunsOnAWorkerAndResumesOnTheMainThread)
{
    const std::vector<QThread*> threads = waitFor(threadsOfOneJob());
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], mainThread());
    EXPECT_EQ(threads[1], mainThread());
    EXPECT_EQ(waitFor(failureOfOneJob()), "read failed");

    auto unique = [] { return std::make_unique<int>(7); };
    EXPECT_EQ(*waitFor(runWorkerJob(std::move(unique))), 7);
    int touched = 0;
    auto touch = [&touched] { touched = 1; };
    waitFor(runWorkerJob(std::move(touch)));
    EXPECT_EQ(touched, 1);
}

// Many jobs, each ending at its own time: the results come back in the order
// of the jobs, the first failure in that order is the one rethrown.
TEST(WorkerJobTest, JobsRunTogetherAndKeepTheirOrder)
{
    std::vector<std::function<int()>> jobs;
    for (int i = 0; i < 6; ++i)
        jobs.emplace_back([i] {
            std::this_thread::sleep_for(std::chrono::milliseconds((6 - i) * 3));
            return i * 10;
        });
    const std::vector<int> results = waitFor(runWorkerJobs(std::move(jobs)));
    EXPECT_EQ(results, (std::vector<int>{0, 10, 20, 30, 40, 50}));

    std::vector<std::function<int()>> failing;
    failing.emplace_back([] { return 1; });
    failing.emplace_back([]() -> int {
        std::this_thread::sleep_for(5ms);
        throw std::runtime_error("second");
    });
    failing.emplace_back([]() -> int { throw std::runtime_error("third"); });
    try {
        waitFor(runWorkerJobs(std::move(failing)));
        ADD_FAILURE() << "no failure rethrown";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "second");
    }
    EXPECT_TRUE(waitFor(runWorkerJobs(std::vector<std::function<int()>>{})).empty());
}

// The jobs of a batch run at the same time, the later ones started by the
// first from its worker: three jobs that each wait until all three began.
TEST(WorkerJobTest, TheJobsOfABatchRunAtOnce)
{
    auto begun = std::make_shared<std::atomic<int>>(0);
    std::vector<std::function<int()>> jobs;
    for (int i = 0; i < 3; ++i)
        jobs.emplace_back([begun] {
            ++*begun;
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (begun->load() < 3 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            return begun->load();
        });
    EXPECT_EQ(waitFor(runWorkerJobs(std::move(jobs))), (std::vector<int>{3, 3, 3}));
}

// A job that holds the last reference to what it captured: the waiting side
// has no copy of its own, so whoever lets go of the job last frees the
// capture. Repeated, because the order in which the main thread and the
// workers let go depends on timing.
TEST(WorkerJobTest, WhatAJobHeldIsFreedOnTheMainThread)
{
    auto seen = std::make_shared<std::vector<QThread*>>();
    for (int round = 0; round < 20; ++round) {
        auto held = std::make_shared<DestroyedOn>(seen);
        auto one = [held = std::move(held)] { return held->seen->size(); };
        waitFor(runWorkerJob(std::move(one)));

        std::vector<std::function<int()>> jobs;
        for (int i = 0; i < 3; ++i) {
            auto capture = std::make_shared<DestroyedOn>(seen);
            jobs.emplace_back([capture, i] {
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (2 - i)));
                return i;
            });
        }
        waitFor(runWorkerJobs(std::move(jobs)));
    }
    // Nothing should be left to free; the loop only keeps a failure from
    // hanging on an event still to come.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (seen->size() < 80u && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(seen->size(), 20u * 4u);
    for (QThread* thread : *seen)
        EXPECT_EQ(thread, mainThread());
}
