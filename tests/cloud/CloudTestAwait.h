#pragma once

// Runs an operation of the account code on the test's event loop and keeps
// how it ended, so a test can start several, act while they wait, and wait
// for each within a generous limit without a timer of its own.

#include "cloud/CloudError.h"
#include "foundation/Error.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace tw::test {

struct Nothing {};

template <class T>
struct Ended {
    std::optional<T> value;
    std::optional<CloudError> error;
    bool cancelled = false;
    bool done = false;
    std::string failure() const
    {
        if (error)
            return error->caseName().toStdString();
        return cancelled ? "cancelled" : (done ? "a value" : "still running");
    }
};

template <class T>
QCoro::Task<void> collectOutcome(QCoro::Task<T> task, std::shared_ptr<Ended<T>> ended)
{
    try {
        ended->value.emplace(co_await std::move(task));
    } catch (const CloudError& error) {
        ended->error = error;
    } catch (const CancellationError&) {
        ended->cancelled = true;
    }
    ended->done = true;
}

inline QCoro::Task<Nothing> asValue(QCoro::Task<void> task)
{
    co_await std::move(task);
    co_return Nothing{};
}

// The running operations of one test; cleared when it ends.
class Operations {
public:
    template <class T>
    std::shared_ptr<Ended<T>> start(QCoro::Task<T> task)
    {
        auto ended = std::make_shared<Ended<T>>();
        running_.push_back(collectOutcome(std::move(task), ended));
        return ended;
    }
    std::shared_ptr<Ended<Nothing>> start(QCoro::Task<void> task) { return start(asValue(std::move(task))); }
    void clear() { running_.clear(); }

private:
    std::vector<QCoro::Task<void>> running_;
};

// Turns the event loop until the operation ended, for at most `limitMs`.
template <class T>
bool waitUntilDone(const std::shared_ptr<Ended<T>>& ended, int limitMs = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!ended->done && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return ended->done;
}

inline void turnEventLoop(int turns = 5)
{
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents();
}

} // namespace tw::test
