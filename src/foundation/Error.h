#pragma once

#include <QString>
#include <exception>
#include <stop_token>
#include <string>

namespace tw {

// Base of every component's error set. Each component declares its own
// subclass with its cases and payloads (KeychainError, NativeSSHClient::Error,
// ...); userMessage() is the text shown to the user, already looked up in the
// application language.
class Error : public std::exception {
public:
    virtual QString userMessage() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string what_;
};

// A cancelled operation throws this; callers treat it as cancellation, never as
// a failure to report.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "operation cancelled"; }
};

// Whether a caught failure is a cancellation (false for none).
bool isCancellation(const std::exception_ptr& failure);

inline void throwIfCancelled(const std::stop_token& token)
{
    if (token.stop_requested())
        throw CancellationError();
}

// The user message of any exception: Error's own, "操作已取消。" for a
// cancellation, the text of anything else.
QString userMessageOf(const std::exception& error);

} // namespace tw
