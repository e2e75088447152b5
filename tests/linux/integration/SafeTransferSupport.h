#pragma once

// The file service connected to the test sshd as its user, with the safe
// transfer session the replacement engine works through.

#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "linux/files/LinuxFileReplacementEngine.h"
#include "linux/files/LinuxFileService.h"
#include "support/SshdFixture.h"

#include <memory>

namespace tw::test {

inline std::shared_ptr<LinuxFileReplacement> connectSafeTransfer(const SshdFixture& sshd,
                                                                 std::shared_ptr<LinuxFileService>& service)
{
    const LinuxCommandConnection target{{sshd.host(), sshd.port()}, sshd.username(), sshd.password(), sshd.hostKey()};
    service = std::make_shared<LinuxFileService>(
        [target](ManagedServer, std::stop_token) -> QCoro::Task<LinuxCommandConnection> { co_return target; });
    ManagedServer server;
    server.id = makeUuid();
    server.host = sshd.host();
    server.port = sshd.port();
    server.username = sshd.username();
    waitFor(service->connect(server));
    return waitFor(service->requireSafeTransfer());
}

} // namespace tw::test
