#pragma once

// Helpers of the Proxmox client's tests: a Proxmox server record, and the
// failure a task ends with.

#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEError.h"

#include <QCoroTask>

#include <exception>
#include <string>

namespace tw::test {

inline ManagedServer pveServer(QString host, qint64 port, bool allowInsecureTLS = true,
                               QString username = QStringLiteral("root@pam"))
{
    ManagedServer server;
    server.id = makeUuid();
    server.name = QStringLiteral("lab");
    server.kind = ServerKind::pve;
    server.host = std::move(host);
    server.port = port;
    server.username = std::move(username);
    server.allowInsecureTLS = allowInsecureTLS;
    return server;
}

// The failure the task ends with; none when it succeeds.
template <class T>
std::exception_ptr failureOf(QCoro::Task<T>&& task)
{
    try {
        tw::waitFor(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A readable name of a failure, for assertions.
inline std::string describe(const std::exception_ptr& failure)
{
    if (!failure)
        return "no failure";
    try {
        std::rethrow_exception(failure);
    } catch (const PVEError& error) {
        return "PVEError(" + std::to_string(static_cast<int>(error.value())) + ", " + error.text().toStdString() + ")";
    } catch (const PVEConnectionValidationError& error) {
        return "PVEConnectionValidationError(" + std::to_string(static_cast<int>(error.value())) + ")";
    } catch (const CancellationError&) {
        return "CancellationError";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

} // namespace tw::test
