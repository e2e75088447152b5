/*
 * Turns exceptions into text for the user and tells cancellations from failures by their dynamic
 * type.
 */
#include "foundation/Error.h"

#include "foundation/AppLanguage.h"

namespace tw {

const char* Error::what() const noexcept
{
    try {
        // Kept in a member because the returned pointer must outlive this call; the next what() on
        // the same object replaces the text.
        what_ = userMessage().toStdString();
    } catch (...) {
        what_ = "error";
    }
    return what_.c_str();
}

QString userMessageOf(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->userMessage();
    if (dynamic_cast<const CancellationError*>(&error))
        return localized("操作已取消。");
    return QString::fromUtf8(error.what());
}

bool isCancellation(const std::exception_ptr& failure)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace tw
