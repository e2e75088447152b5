#pragma once

#include <memory>

class QThreadPool;

namespace tw::test {

// Takes every thread of a pool until opened, so that work started meanwhile
// waits in the pool's queue (a read that would otherwise end before the call
// that started it returns). The held tasks share their state with the gate
// alone, never with the test's frame; the gate's end opens it and waits
// until every held task has returned, however the test leaves, so none
// wakes later on a frame already left or holds a worker into the next test.
class WorkerGate {
public:
    explicit WorkerGate(QThreadPool* pool);
    ~WorkerGate();
    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;

    // Lets the held tasks return; the work queued behind them runs.
    void open();
    // Opens and runs this thread's events until every held task returned.
    void openAndWait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tw::test
