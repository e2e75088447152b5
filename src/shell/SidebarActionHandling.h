#pragma once

// What a sidebar action (opening a Linux server's terminal) yields, how it
// fails, and the contract of its handler. The sidebar, the overview and the
// Linux server page hand their actions to the main window, which runs them
// through a handler and then shows the terminal workspace.

#include "foundation/Error.h"
#include "shell/NavigationRoute.h"
#include "terminal/TerminalSessionRecords.h"

#include <QCoroTask>
#include <QUuid>

#include <optional>
#include <stop_token>

namespace tw {

// The outcome of opening a terminal: the server and the state of its SSH
// session (none when the workspace holds no such session).
struct TerminalOpenResult {
    QUuid serverID;
    std::optional<TerminalSessionState> sessionState;

    friend bool operator==(const TerminalOpenResult&, const TerminalOpenResult&) = default;
};

// Why a sidebar action failed. A host whose key is unknown or changed is its
// own case: the way out is approving the key, not saving the credential
// again.
class SidebarActionRoutingError : public Error {
public:
    enum class Case { linuxServerNotFound, sshCredentialUnavailable, hostKeyNotTrusted };

    static SidebarActionRoutingError linuxServerNotFound(const QUuid& id) { return {Case::linuxServerNotFound, id}; }
    static SidebarActionRoutingError sshCredentialUnavailable(const QUuid& id)
    {
        return {Case::sshCredentialUnavailable, id};
    }
    static SidebarActionRoutingError hostKeyNotTrusted(const QUuid& id) { return {Case::hostKeyNotTrusted, id}; }

    Case value() const { return case_; }
    const QUuid& serverID() const { return serverID_; }
    QString userMessage() const override;

    friend bool operator==(const SidebarActionRoutingError& a, const SidebarActionRoutingError& b)
    {
        return a.case_ == b.case_ && a.serverID_ == b.serverID_;
    }

private:
    SidebarActionRoutingError(Case value, const QUuid& id) : case_(value), serverID_(id) {}

    Case case_;
    QUuid serverID_;
};

class SidebarActionHandling {
public:
    virtual ~SidebarActionHandling() = default;
    // Carries the action out on the main thread. Fails with
    // SidebarActionRoutingError, or CancellationError when the action was
    // withdrawn or `stop` was requested (which callers report to nobody). A
    // stop also ends the connection attempt the action started.
    virtual QCoro::Task<TerminalOpenResult> handle(SidebarAction action, std::stop_token stop) = 0;
};

} // namespace tw
