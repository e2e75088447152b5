#pragma once

// The console and shell sessions of the saved Proxmox servers, opened in
// their signed-in client: a node's shell, a virtual machine's direct
// console and the server's own console page, and the addresses a guest
// agent reports. Holds no state of its own.
//
// Main thread only.

#include "inventory/ManagedServer.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVEConsoleSession.h"
#include "pve/PVEGuestAddressCandidate.h"
#include "pve/PVERecords.h"
#include "terminal/TerminalSessionRecords.h"

#include <QCoroTask>
#include <QString>

#include <stop_token>
#include <vector>

namespace tw {

class PVEConnectionRegistry;

class PVEConsoleSessions {
public:
    explicit PVEConsoleSessions(PVEConnectionRegistry& connections) : connections_(connections) {}

    QCoro::Task<PVEShellConnectionInfo> makeShellConnection(QString node, ManagedServer server);
    // The addresses the guest agent of a virtual machine reports, worth
    // offering as a remote desktop's host. Throws unsupportedGuestAgent for
    // a container (nothing sent), the client's errors otherwise.
    QCoro::Task<std::vector<PVEGuestAddressCandidate>> guestAgentAddresses(PVEInstanceSummary instance,
                                                                           ManagedServer server);
    // A one-time direct console session of a virtual machine (its VNC
    // websocket and ticket). Throws unsupportedConsoleType for a container
    // (nothing sent), the client's errors otherwise.
    QCoro::Task<PVEDirectConsoleSession> makeDirectConsoleSession(PVEInstanceSummary instance, ManagedServer server,
                                                                  std::stop_token stop = {});
    // The server's own console page for a guest, in the signed-in session.
    QCoro::Task<PVEWebConsoleSession> makeWebConsoleSession(PVEInstanceSummary instance, ManagedServer server,
                                                            std::stop_token stop = {});

private:
    PVEConnectionRegistry& connections_;
};

} // namespace tw
