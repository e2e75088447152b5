#pragma once

// The one time limit of the executor's reads and runs: the operation races a
// timer on the monotonic clock. The first to finish decides: the operation's
// value or error, or AIReadTimeout when the timer ran out first. The other
// side is then stopped (the operation through its stop token) and awaited, so
// an operation that ignores its token delays the return until it ends by
// itself. Main thread (the timer lives in the awaiting thread's event loop).

#include "ai/reads/AIDeviceOwner.h"
#include "foundation/Async.h"
#include "foundation/Error.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

template <class T>
QCoro::Task<T> withTimeout(double seconds, std::function<QCoro::Task<T>(std::stop_token)> operation,
                           std::stop_token outer = {})
{
    std::stop_source stop;
    std::stop_callback forward(outer, [&stop] { stop.request_stop(); });
    auto timedOut = std::make_shared<bool>(false);
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [timedOut, &stop] {
        *timedOut = true;
        stop.request_stop();
    });
    const double bounded = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
    timer.start(std::chrono::milliseconds(qint64(std::ceil(bounded * 1000))));
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        QCoro::Task<T> running = operation(stop.get_token());
        value.emplace(co_await std::move(running));
    } catch (...) {
        failure = std::current_exception();
    }
    timer.stop();
    // The timer ran out while the operation was still running: whatever the
    // operation did after being stopped, the limit decides.
    if (*timedOut)
        throw AIReadTimeout();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*value);
}

} // namespace tw
