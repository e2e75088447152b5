/*
 * Keeps a mutex-guarded map from socket descriptor to runtime session, so that one session's
 * connections can be found and shut down together; each map method holds the lock for its whole
 * body.
 */
#include "ai/agent/AIOpsUnixReadToolService.h"

#include <sys/socket.h>

#include <vector>

namespace tw {

void AIOpsSocketConnections::add(int descriptor, const QString& runtimeSessionID)
{
    std::lock_guard guard(lock_);
    // The system reuses descriptor numbers, so a number added again takes the new session in place
    // of the old one.
    sessions_.insert_or_assign(descriptor, runtimeSessionID);
}

std::size_t AIOpsSocketConnections::count() const
{
    std::lock_guard guard(lock_);
    return sessions_.size();
}

std::optional<QString> AIOpsSocketConnections::sessionOf(int descriptor) const
{
    std::lock_guard guard(lock_);
    const auto found = sessions_.find(descriptor);
    if (found == sessions_.end())
        return std::nullopt;
    return found->second;
}

void AIOpsSocketConnections::shutdown(const QString& runtimeSessionID)
{
    std::lock_guard guard(lock_);
    for (const auto& [descriptor, session] : sessions_) {
        if (session == runtimeSessionID)
            ::shutdown(descriptor, SHUT_RDWR);
    }
}

AIOpsUnixReadToolService::AIOpsUnixReadToolService(const AIOpsReadToolGateway& gateway) : gateway_(gateway) {}

} // namespace tw
