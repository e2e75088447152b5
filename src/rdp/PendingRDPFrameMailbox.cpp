#include "rdp/PendingRDPFrameMailbox.h"

namespace tw {

namespace {

// True when `later`, applied after `earlier`, rewrites every pixel `earlier`
// changed: then `earlier` need not reach the UI thread at all.
bool supersedes(const RDPFrameUpdate& later, const RDPFrameUpdate& earlier)
{
    if (later.coversWholeDesktop())
        return true;
    return later.desktopSize == earlier.desktopSize && later.dirtyX <= earlier.dirtyX && later.dirtyY <= earlier.dirtyY
        && later.dirtyX + later.dirtyWidth >= earlier.dirtyX + earlier.dirtyWidth
        && later.dirtyY + later.dirtyHeight >= earlier.dirtyY + earlier.dirtyHeight;
}

} // namespace

PendingRDPFrameMailbox::PendingRDPFrameMailbox(Delivery delivery, Poster poster, FullFrameRequest requestFullFrame,
                                               qint64 byteLimit)
    : delivery_(std::move(delivery)), poster_(std::move(poster)), requestFullFrame_(std::move(requestFullFrame)),
      byteLimit_(byteLimit)
{
}

void PendingRDPFrameMailbox::enqueue(RDPFrameUpdate frame)
{
    bool askForFullFrame = false;
    bool post = false;
    {
        std::lock_guard lock(lock_);
        if (isCancelled_)
            return;
        const qint64 bytes = frame.pixels.size();
        if (awaitingFullFrame_ && !frame.coversWholeDesktop()) {
            ++droppedFrames_;
            return;
        }
        if (!pendingFrames_.empty() && pendingBytes_ + bytes > byteLimit_) {
            // The UI thread is behind: what waits is stale anyway.
            droppedFrames_ += pendingFrames_.size();
            pendingFrames_.clear();
            pendingBytes_ = 0;
            if (!frame.coversWholeDesktop()) {
                ++droppedFrames_;
                awaitingFullFrame_ = true;
                askForFullFrame = true;
            }
        }
        if (!askForFullFrame) {
            if (frame.coversWholeDesktop())
                awaitingFullFrame_ = false;
            // Waiting frames this one paints over in full would only cost the
            // UI thread a copy it overwrites at once.
            std::erase_if(pendingFrames_, [&](const RDPFrameUpdate& waiting) {
                if (!supersedes(frame, waiting))
                    return false;
                pendingBytes_ -= waiting.pixels.size();
                ++supersededFrames_;
                return true;
            });
            pendingBytes_ += bytes;
            pendingFrames_.push_back(std::move(frame));
            if (!deliveryScheduled_) {
                deliveryScheduled_ = true;
                post = true;
            }
        }
    }
    if (askForFullFrame && requestFullFrame_)
        requestFullFrame_();
    if (post)
        poster_([weak = weak_from_this()] {
            if (auto mailbox = weak.lock())
                mailbox->drain();
        });
}

void PendingRDPFrameMailbox::drain()
{
    std::vector<RDPFrameUpdate> taken;
    {
        std::lock_guard lock(lock_);
        if (!isCancelled_)
            taken.swap(pendingFrames_);
        pendingFrames_.clear();
        pendingBytes_ = 0;
        deliveryScheduled_ = false;
    }
    for (const RDPFrameUpdate& frame : taken) {
        {
            // A delivery may end the attempt (the owner disconnects): the
            // rest of the batch is then stale.
            std::lock_guard lock(lock_);
            if (isCancelled_)
                return;
        }
        delivery_(frame);
    }
}

void PendingRDPFrameMailbox::cancel()
{
    std::lock_guard lock(lock_);
    isCancelled_ = true;
    pendingFrames_.clear();
    pendingBytes_ = 0;
    deliveryScheduled_ = false;
}

qint64 PendingRDPFrameMailbox::pendingBytes() const
{
    std::lock_guard lock(lock_);
    return pendingBytes_;
}

quint64 PendingRDPFrameMailbox::droppedFrameCount() const
{
    std::lock_guard lock(lock_);
    return droppedFrames_;
}

quint64 PendingRDPFrameMailbox::supersededFrameCount() const
{
    std::lock_guard lock(lock_);
    return supersededFrames_;
}

} // namespace tw
