#pragma once

// Shared pieces of the keychain store's tests.

#include "foundation/Async.h"
#include "inventory/KeychainError.h"

#include <QCoroTask>

#include <optional>

namespace tw::test {

// The KeychainError a task ends with; none when it succeeds. Any other error
// propagates.
template <class T>
std::optional<KeychainError> keychainErrorOf(QCoro::Task<T>&& task)
{
    try {
        tw::waitFor(std::move(task));
    } catch (const KeychainError& error) {
        return error;
    }
    return std::nullopt;
}

} // namespace tw::test
