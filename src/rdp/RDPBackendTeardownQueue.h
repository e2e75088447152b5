#pragma once

#include "rdp/RDPBackend.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tw {

// The serial thread on which released RDP backends are stopped and destroyed
// (destroying one waits for its engine thread, which must never happen on the
// UI thread). Jobs run one at a time in the order scheduled; the destructor
// runs what is still queued and then joins the thread. The composition root
// makes one and hands it to every session controller.
class RDPBackendTeardownQueue {
public:
    RDPBackendTeardownQueue();
    ~RDPBackendTeardownQueue();
    RDPBackendTeardownQueue(const RDPBackendTeardownQueue&) = delete;
    RDPBackendTeardownQueue& operator=(const RDPBackendTeardownQueue&) = delete;

    // Calls disconnect() and then shutdown() on the queue's thread and
    // releases the backend there.
    void schedule(std::shared_ptr<RDPBackend> backend);
    // Waits until every job scheduled so far has run (tests, quitting).
    void waitUntilIdle();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<RDPBackend>> jobs_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tw
