#pragma once

#include "rdp/RDPFrameUpdate.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tw {

// Carries the frames of one connection attempt from the engine thread to the
// UI thread: any number of frames that arrive before a drain cost one UI
// task, and they are delivered in order. The bytes waiting are bounded: when
// a frame would pass the limit, the waiting frames are dropped, the backend is
// asked for a whole-desktop frame, and frames are refused until one covering
// the whole desktop arrives (so the picture is never patched onto a stale
// base). A waiting frame whose rectangle a newer one covers in full (or any
// waiting frame, when the newer one covers the whole desktop) is superseded:
// it leaves the queue, so a UI thread that falls behind copies only what it
// will show. Once cancelled nothing is queued or delivered.
class PendingRDPFrameMailbox : public std::enable_shared_from_this<PendingRDPFrameMailbox> {
public:
    using Delivery = std::function<void(const RDPFrameUpdate&)>;     // UI thread
    using Poster = std::function<void(std::function<void()> task)>; // posts a task to the UI thread
    using FullFrameRequest = std::function<void()>;                 // engine thread

    PendingRDPFrameMailbox(Delivery delivery, Poster poster, FullFrameRequest requestFullFrame, qint64 byteLimit);

    // Engine thread.
    void enqueue(RDPFrameUpdate frame);
    // UI thread: delivers everything taken, oldest first, outside the lock.
    void drain();
    void cancel();

    qint64 pendingBytes() const;
    quint64 droppedFrameCount() const;
    quint64 supersededFrameCount() const;

private:
    const Delivery delivery_;
    const Poster poster_;
    const FullFrameRequest requestFullFrame_;
    const qint64 byteLimit_;

    mutable std::mutex lock_;
    std::vector<RDPFrameUpdate> pendingFrames_;
    qint64 pendingBytes_ = 0;
    bool deliveryScheduled_ = false;
    bool isCancelled_ = false;
    bool awaitingFullFrame_ = false;
    quint64 droppedFrames_ = 0;
    quint64 supersededFrames_ = 0;
};

} // namespace tw
