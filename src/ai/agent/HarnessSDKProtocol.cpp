/*
 * Builds the client's errors through one factory per kind and composes the log text once, in the
 * constructor, so that what() can return it without allocating or throwing.
 */
#include "ai/agent/HarnessSDKProtocol.h"

namespace tw {

HarnessSDKError::HarnessSDKError(Kind kind, QString text, std::int64_t code)
    : kind_(kind), text_(std::move(text)), code_(code)
{
    // The members are read here because the parameter text has already been moved from. A remote
    // error with code 5 and message "busy" gives "remote(5, busy)".
    switch (kind_) {
    case Kind::timedOut:
        what_ = "timedOut(" + text_.toStdString() + ")";
        break;
    case Kind::invalidResponse:
        what_ = "invalidResponse(" + text_.toStdString() + ")";
        break;
    case Kind::remote:
        what_ = "remote(" + std::to_string(code_) + ", " + text_.toStdString() + ")";
        break;
    case Kind::closed:
        what_ = "closed";
        break;
    }
}

HarnessSDKError HarnessSDKError::timedOut(QString method) { return {Kind::timedOut, std::move(method), 0}; }
HarnessSDKError HarnessSDKError::invalidResponse(QString text) { return {Kind::invalidResponse, std::move(text), 0}; }
HarnessSDKError HarnessSDKError::remote(std::int64_t code, QString message) { return {Kind::remote, std::move(message), code}; }
HarnessSDKError HarnessSDKError::closed() { return {Kind::closed, {}, 0}; }

const char* HarnessSDKError::what() const noexcept { return what_.c_str(); }

} // namespace tw
