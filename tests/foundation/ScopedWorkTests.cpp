#include "foundation/ScopedWork.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <QString>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace tw;

namespace {

// A value the test hands to waiting work when it chooses.
class Gate {
public:
    Gate()
    {
        future_ = promise_.future();
        promise_.start();
    }
    ~Gate()
    {
        if (!opened_)
            open(0);
    }
    QFuture<int> future() const { return future_; }
    void open(int value)
    {
        opened_ = true;
        promise_.addResult(value);
        promise_.finish();
    }

private:
    QPromise<int> promise_;
    QFuture<int> future_;
    bool opened_ = false;
};

void drainEvents(const std::function<bool()>& done)
{
    for (int i = 0; i < 1000 && !done(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// What the work and the callbacks saw.
struct Trace {
    std::vector<QString> events;
    bool workEnded = false;
    bool stopSeen = false;
};

class Owner : public QObject {
public:
    ScopedWork work{this};
    Trace* trace = nullptr;

    // Waits for the gate, then yields its value plus the length of a
    // captured text that lives only in the closure.
    void startWaiting(Gate& gate, const QString& label)
    {
        const QFuture<int> future = gate.future();
        auto shared = std::make_shared<QString>(label);
        Trace* const t = trace;
        work.start(
            [future, shared, t](std::stop_token stop) -> QCoro::Task<int> {
                const int value = co_await future;
                t->workEnded = true;
                t->stopSeen = stop.stop_requested();
                if (value < 0)
                    throw std::runtime_error("gate failed");
                if (value == 0)
                    throw CancellationError();
                co_return value + static_cast<int>(shared->size());
            },
            [this, label](int value) {
                trace->events.push_back(label + QStringLiteral(" done ") + QString::number(value) +
                                        (work.isRunning() ? QStringLiteral(" running") : QString()));
            },
            [this, label](const std::exception& error) {
                trace->events.push_back(label + QStringLiteral(" failed ") + QString::fromUtf8(error.what()));
            });
    }
};

} // namespace

TEST(ScopedWork, DeliversTheResultToALivingOwnerAndIsNoLongerRunningThen)
{
    Trace trace;
    Owner owner;
    owner.trace = &trace;
    Gate gate;
    owner.startWaiting(gate, QStringLiteral("abc"));
    EXPECT_TRUE(owner.work.isRunning());
    gate.open(10);
    drainEvents([&] { return !trace.events.empty(); });
    ASSERT_EQ(trace.events, std::vector<QString>{QStringLiteral("abc done 13")});
    EXPECT_FALSE(trace.stopSeen);
    EXPECT_FALSE(owner.work.isRunning());
}

TEST(ScopedWork, OwnerDestroyedMidWorkStopsTheWorkAndNoCallbackRuns)
{
    Trace trace;
    Gate gate;
    auto* owner = new Owner;
    owner->trace = &trace;
    owner->startWaiting(gate, QStringLiteral("abc"));
    delete owner;
    gate.open(10);
    drainEvents([&] { return trace.workEnded; });
    EXPECT_TRUE(trace.workEnded);
    EXPECT_TRUE(trace.stopSeen);
    EXPECT_TRUE(trace.events.empty());
}

TEST(ScopedWork, RestartCancelsThePreviousWorkAndOnlyTheLatestReports)
{
    Trace first;
    Trace second;
    Owner owner;
    Gate gateA;
    Gate gateB;
    owner.trace = &first;
    owner.startWaiting(gateA, QStringLiteral("a"));
    owner.trace = &second;
    owner.startWaiting(gateB, QStringLiteral("b"));
    EXPECT_TRUE(owner.work.isRunning());

    gateA.open(1);
    drainEvents([&] { return first.workEnded; });
    EXPECT_TRUE(first.stopSeen);
    EXPECT_TRUE(first.events.empty());
    EXPECT_TRUE(second.events.empty());
    EXPECT_TRUE(owner.work.isRunning()) << "the superseded run must not end the current one";

    gateB.open(2);
    drainEvents([&] { return !second.events.empty(); });
    EXPECT_EQ(second.events, std::vector<QString>{QStringLiteral("b done 3")});
    EXPECT_TRUE(first.events.empty());
}

TEST(ScopedWork, CancelDropsTheOutcome)
{
    Trace trace;
    Owner owner;
    owner.trace = &trace;
    Gate gate;
    owner.startWaiting(gate, QStringLiteral("a"));
    owner.work.cancel();
    EXPECT_FALSE(owner.work.isRunning());
    gate.open(5);
    drainEvents([&] { return trace.workEnded; });
    EXPECT_TRUE(trace.stopSeen);
    EXPECT_TRUE(trace.events.empty());
}

namespace {
std::vector<QString>* capturedWarnings = nullptr;
void captureWarning(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtWarningMsg && capturedWarnings)
        capturedWarnings->push_back(message);
}
} // namespace

TEST(ScopedWork, FailuresGoToTheFailureCallbackCancellationIsSilentAndTheRestIsLogged)
{
    Trace trace;
    Owner owner;
    owner.trace = &trace;
    {
        Gate gate;
        owner.startWaiting(gate, QStringLiteral("a"));
        gate.open(-1);
        drainEvents([&] { return !trace.events.empty(); });
        EXPECT_EQ(trace.events, std::vector<QString>{QStringLiteral("a failed gate failed")});
    }
    {
        trace = {};
        Gate gate;
        owner.startWaiting(gate, QStringLiteral("b"));
        gate.open(0); // the work throws CancellationError itself
        drainEvents([&] { return trace.workEnded; });
        QCoreApplication::processEvents();
        EXPECT_TRUE(trace.events.empty());
        EXPECT_FALSE(owner.work.isRunning());
    }

    std::vector<QString> warnings;
    capturedWarnings = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler(captureWarning);
    bool called = false;
    owner.work.start([](std::stop_token) -> QCoro::Task<void> { throw std::runtime_error("disk on fire"); co_return; },
                     [&called] { called = true; });
    // A callback that throws is logged as well, and does not escape.
    owner.work.start([](std::stop_token) -> QCoro::Task<int> { co_return 1; },
                     [](int) { throw std::logic_error("callback broke"); });
    qInstallMessageHandler(previous);
    capturedWarnings = nullptr;
    EXPECT_FALSE(called);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("disk on fire"))) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[1].contains(QStringLiteral("callback broke"))) << warnings[1].toStdString();
}

TEST(ScopedWork, ACallbackMayStartTheNextWork)
{
    Owner owner;
    std::vector<int> seen;
    owner.work.start([](std::stop_token) -> QCoro::Task<int> { co_return 1; },
                     [&](int first) {
                         seen.push_back(first);
                         owner.work.start([](std::stop_token) -> QCoro::Task<int> { co_return 2; },
                                          [&](int second) { seen.push_back(second); });
                     });
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_FALSE(owner.work.isRunning());
}
