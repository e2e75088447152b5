#include "foundation/ScopedWork.h"

#include "foundation/Logging.h"

namespace tw {

namespace detail {

void logUnexpectedWorkFailure(const QObject* owner, std::exception_ptr error)
{
    const char* const ownerType = owner ? owner->metaObject()->className() : "(gone)";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        qCWarning(lcFoundation).noquote() << "Unexpected failure of work owned by" << ownerType << ":"
                                          << userMessageOf(failure);
    } catch (...) {
        qCWarning(lcFoundation).noquote() << "Unexpected failure of work owned by" << ownerType
                                          << ": an exception of unknown type";
    }
}

bool finishScopedRun(const std::shared_ptr<ScopedRun>& run, const QPointer<QObject>& owner)
{
    ScopedWork* const scope = run->scope;
    if (!scope || run->stop.stop_requested() || !owner)
        return false;
    run->scope = nullptr;
    if (scope->current_ == run)
        scope->current_.reset();
    return true;
}

} // namespace detail

ScopedWork::ScopedWork(QObject* owner) : owner_(owner) {}

ScopedWork::~ScopedWork()
{
    cancel();
}

void ScopedWork::cancel()
{
    // Marked before the stop is requested: a stop request may resume the
    // work at once, and it must then find itself cancelled.
    if (auto run = std::exchange(current_, nullptr)) {
        run->scope = nullptr;
        run->stop.request_stop();
    }
}

} // namespace tw
