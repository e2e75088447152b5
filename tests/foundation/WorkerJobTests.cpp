#include "foundation/WorkerJob.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

struct Seen {
    QThread* worker = nullptr;
    QThread* resumed = nullptr;
};

QCoro::Task<std::unique_ptr<int>> oneJob(Seen* seen)
{
    auto job = [seen] {
        seen->worker = QThread::currentThread();
        return std::make_unique<int>(7);
    };
    QCoro::Task<std::unique_ptr<int>> running = runWorkerJob(std::move(job));
    std::unique_ptr<int> value = co_await std::move(running);
    seen->resumed = QThread::currentThread();
    co_return value;
}

QCoro::Task<QThread*> failingJob(std::string* message)
{
    auto job = []() -> int { throw std::runtime_error("disk unreadable"); };
    try {
        QCoro::Task<int> running = runWorkerJob(std::move(job));
        co_await std::move(running);
    } catch (const std::runtime_error& error) {
        *message = error.what();
    }
    co_return QThread::currentThread();
}

// Jobs that each wait until all of them have started (so they can only end
// when they run at once), then end in the reverse of their order.
QCoro::Task<std::vector<int>> joinedJobs(int count, std::shared_ptr<std::atomic<int>> started, int failing = -1)
{
    auto make = [count, started, failing](int index) {
        return [count, started, failing, index]() -> int {
            started->fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (started->load() < count && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * (count - index)));
            if (index == failing || (failing >= 0 && index == failing + 1))
                throw std::runtime_error("job " + std::to_string(index));
            return index * 10;
        };
    };
    std::vector<decltype(make(0))> jobs;
    for (int i = 0; i < count; ++i)
        jobs.push_back(make(i));
    QCoro::Task<std::vector<int>> running = runWorkerJobs(std::move(jobs));
    co_return co_await std::move(running);
}

// Records the thread that destroys it: a job's captures may hold the last
// reference to an object of the main thread.
struct DestroyedOn {
    explicit DestroyedOn(std::shared_ptr<std::vector<QThread*>> seen) : threads(std::move(seen)) {}
    std::shared_ptr<std::vector<QThread*>> threads;
    ~DestroyedOn() { threads->push_back(QThread::currentThread()); }
};

// Jobs whose captures are the only owners of their objects once the jobs
// start; each job sleeps so the awaiting side is long ready when it ends.
QCoro::Task<void> jobsHoldingTheLastReference(std::shared_ptr<std::vector<QThread*>> threads)
{
    {
        auto held = std::make_shared<DestroyedOn>(threads);
        auto job = [held = std::move(held)] { std::this_thread::sleep_for(20ms); };
        QCoro::Task<void> running = runWorkerJob(std::move(job));
        co_await std::move(running);
    }
    auto make = [&threads](int index) {
        return [held = std::make_shared<DestroyedOn>(threads), index] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * (index + 1)));
            return index;
        };
    };
    std::vector<decltype(make(0))> jobs;
    for (int i = 0; i < 3; ++i)
        jobs.push_back(make(i));
    QCoro::Task<std::vector<int>> running = runWorkerJobs(std::move(jobs));
    co_await std::move(running);
}

} // namespace

TEST(WorkerJob, RunsOnAWorkerAndResumesOnTheMainThreadWithItsResultOrFailure)
{
    Seen seen;
    const std::unique_ptr<int> value = waitFor(oneJob(&seen));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);
    EXPECT_NE(seen.worker, mainThread());
    EXPECT_EQ(seen.resumed, mainThread());

    std::string message;
    EXPECT_EQ(waitFor(failingJob(&message)), mainThread());
    EXPECT_EQ(message, "disk unreadable");
}

TEST(WorkerJob, JobsRunAtOnceAndComeBackInTheirOrder)
{
    auto started = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(waitFor(joinedJobs(3, started)), (std::vector<int>{0, 10, 20}));
    EXPECT_EQ(started->load(), 3);
    // Nothing to run: an empty list at once.
    EXPECT_TRUE(waitFor(joinedJobs(0, std::make_shared<std::atomic<int>>(0))).empty());
}

TEST(WorkerJob, TheFirstFailureInTheJobsOrderIsRethrownAfterAllEnded)
{
    auto started = std::make_shared<std::atomic<int>>(0);
    // Jobs 1 and 2 fail; job 2 ends first, job 1's failure is the one seen.
    try {
        waitFor(joinedJobs(3, started, 1));
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "job 1");
    }
    EXPECT_EQ(started->load(), 3);
}

TEST(WorkerJob, WhatAJobCapturedIsDestroyedOnTheMainThread)
{
    auto threads = std::make_shared<std::vector<QThread*>>();
    waitFor(jobsHoldingTheLastReference(threads));
    // The last job's function comes back with the resumption; the others'
    // follow it through the event loop.
    QCoreApplication::processEvents();
    ASSERT_EQ(threads->size(), 4u);
    for (QThread* thread : *threads)
        EXPECT_EQ(thread, mainThread());
}
