/*
 * Runs one browser authorization at a time over a loopback listener. authorize() claims a flight,
 * attaches a flow to the listener, opens the page and waits on a completion. A redirect, a stop, a
 * cancel or a failed opening all end in finish(), which clears the shared flight state, stops the
 * listener and wakes the waiter.
 */
#include "cloud/DesktopOIDCBrowser.h"

#include "cloud/CloudError.h"
#include "foundation/Completion.h"
#include "foundation/Error.h"

#include <QPointer>

namespace tw {

// Shared between the waiting coroutine and finish(), so the completion outlives the member that
// points to it.
struct LoopbackDesktopOIDCBrowser::Pending {
    std::shared_ptr<Completion<RawLoopbackFlow::Result>> done = Completion<RawLoopbackFlow::Result>::make();
};

LoopbackDesktopOIDCBrowser::LoopbackDesktopOIDCBrowser(OpenURL open) : open_(std::move(open))
{
    // Port 0 lets the system choose a free port; the URL with that port is then kept for later
    // restarts.
    const auto base = listener_.start(0);
    if (!base)
        throw CloudError::identityUnavailable();
    callbackURL_ = *base;
}

LoopbackDesktopOIDCBrowser::~LoopbackDesktopOIDCBrowser()
{
    // A waiting authorize() is ended with a cancellation. After its wait it reads only its own
    // frame, not this object.
    if (flight_)
        finish(*flight_, std::make_exception_ptr(CancellationError()));
    listener_.detach();
    listener_.cancel();
}

QCoro::Task<QUrl> LoopbackDesktopOIDCBrowser::authorize(QUrl url, QUrl callbackURL, OIDCRedirectMatch match,
                                                        std::stop_token stop)
{
    // These checks come before any change of state, so a refused call leaves a running
    // authorization untouched.
    if (stop.stop_requested())
        throw CancellationError();
    if (match.state.isEmpty())
        throw CloudError::invalidRequest();
    if (flight_)
        throw CloudError::operationInProgress();
    if (callbackURL != callbackURL_)
        throw CloudError::invalidConfiguration();
    if (!listening_) {
        const auto base = listener_.start(static_cast<quint16>(callbackURL_.port()));
        // If the old port cannot be bound again, listening_ stays false and the next call makes a
        // new attempt.
        if (!base || *base != callbackURL_) {
            listener_.cancel();
            throw CloudError::identityUnavailable();
        }
        listening_ = true;
    }
    const QUuid flight = QUuid::createUuid();
    flight_ = flight;
    auto pending = std::make_shared<Pending>();
    pending_ = pending;

    // Results and stops may come from any thread: each is carried to this
    // thread and matched to its authorization by the flight.
    QObject* const receiver = alive_.get();
    const std::weak_ptr<QObject> alive = alive_;
    const auto onThisThread = [receiver, alive](std::function<void()> step) {
        if (alive.expired())
            return;
        // Queued even when already on this thread, so finish() does not run inside the listener's
        // or the stop source's own call.
        QMetaObject::invokeMethod(
            receiver,
            [alive, step = std::move(step)] {
                if (!alive.expired())
                    step();
            },
            Qt::QueuedConnection);
    };
    auto flow = std::make_shared<RawLoopbackFlow>(callbackURL_, std::move(match), [this, flight, onThisThread](RawLoopbackFlow::Result result) {
        onThisThread([this, flight, result = std::move(result)] { finish(flight, result); });
    });
    flow_ = flow;
    listener_.attach(flow);
    // A step still queued when its authorization ends finds another flight, or none, and does
    // nothing.
    std::stop_callback onStop(stop, [this, flight, onThisThread] {
        onThisThread([this, flight] {
            if (flight_ == flight)
                cancel();
        });
    });
    // A stop that came during the setup ends the flight here, before a page is opened.
    if (stop.stop_requested()) {
        cancel();
    } else if (!open_ || !open_(url)) {
        // Finished rather than thrown, so the listener and the flight are cleared as on any other
        // ending; the wait below then throws the error.
        finish(flight, std::make_exception_ptr(CloudError::identityUnavailable()));
    }

    // Taken from the local pointer, because finish() may already have emptied pending_.
    const auto done = pending->done;
    Completion<RawLoopbackFlow::Result>::Awaiter waiting{done};
    const RawLoopbackFlow::Result result = co_await waiting;
    if (const auto* failure = std::get_if<std::exception_ptr>(&result))
        std::rethrow_exception(*failure);
    co_return std::get<QUrl>(result);
}

void LoopbackDesktopOIDCBrowser::finish(const QUuid& flight, RawLoopbackFlow::Result result)
{
    if (flight_ != flight)
        return;
    // The members are cleared before the waiter is woken, so it can start another authorization at
    // once. The flight argument may refer to flight_ itself and must not be read after the reset.
    const auto pending = std::exchange(pending_, {});
    flight_.reset();
    flow_.reset();
    // Detached first, so the listener reports nothing to the old flow.
    listener_.detach();
    listener_.cancel();
    listening_ = false;
    if (pending)
        pending->done->finish(std::move(result));
}

void LoopbackDesktopOIDCBrowser::cancel()
{
    if (!flight_) {
        listener_.cancel();
        listening_ = false;
        return;
    }
    finish(*flight_, std::make_exception_ptr(CancellationError()));
}

} // namespace tw
