/*
 * Prepares what a console or an address lookup needs for one server. Each coroutine gets a
 * signed-in client from the shared connections object, registers the server there, and then lets
 * the client make the request or build the session. Guest kinds that an operation does not support
 * are refused before the sign-in wait. Failures of the client or the connections object pass
 * through to whoever awaits the task.
 */
#include "pve/PVEConsoleSessions.h"

#include "foundation/Date.h"
#include "pve/PVEClusterStoreError.h"
#include "pve/PVEConnectionRegistry.h"

#include <QUrl>

namespace tw {

// The arguments are taken by value because the coroutine outlives the call expression: copies live
// in its frame, while references could dangle after the first wait.
QCoro::Task<PVEShellConnectionInfo> PVEConsoleSessions::makeShellConnection(QString node, ManagedServer server)
{
    std::shared_ptr<PVEClient> client = co_await connections_.authenticatedClient(server, false);
    connections_.registerConnection(server);
    // Read before the wait: the store may be gone when the answer comes.
    const PVEConnectionIdentity identity = server.connectionIdentity(connections_.pins());
    const VNCProxyInfo proxy = co_await client->request<VNCProxyInfo>(PVEEndpoint::nodeTermProxy(node));
    // Both are needed to build the address, so an answer lacking either ends here, before the
    // optionals are dereferenced.
    if (!proxy.port || !proxy.ticket)
        throw PVEClusterStoreError(PVEClusterStoreError::Case::missingTerminalProxy);
    QUrl url;
    url.setScheme(QStringLiteral("wss"));
    url.setHost(identity.host);
    url.setPort(int(identity.port));
    // The node name is one segment; the ticket's "+", "/" and "=" are escaped.
    url.setPath(QStringLiteral("/api2/json/nodes/") + percentEncodedPathSegment(node) + QStringLiteral("/vncwebsocket"),
                QUrl::TolerantMode);
    // The query is already escaped. Tolerant mode keeps "%2B" as it is, whereas decoded mode would
    // escape the percent sign again and spoil the ticket.
    url.setQuery(encodedQuery({{QStringLiteral("port"), QString::number(*proxy.port)},
                               {QStringLiteral("vncticket"), *proxy.ticket}}),
                 QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty())
        throw PVEClusterStoreError(PVEClusterStoreError::Case::invalidTerminalURL);
    PVEShellConnectionInfo info;
    info.url = url;
    info.headers = client->websocketHeaders();
    info.allowInsecureTLS = server.allowInsecureTLS;
    // The name from the answer wins; the server's stored name is used only when there is none.
    info.user = proxy.user.value_or(server.username);
    info.ticket = *proxy.ticket;
    co_return info;
}

QCoro::Task<std::vector<PVEGuestAddressCandidate>> PVEConsoleSessions::guestAgentAddresses(PVEInstanceSummary instance,
                                                                                        ManagedServer server)
{
    // Checked first, so a container causes no sign-in or request.
    if (instance.kind != PVEGuestKind::qemu)
        throw PVEClusterStoreError(PVEClusterStoreError::Case::unsupportedGuestAgent);
    std::shared_ptr<PVEClient> client = co_await connections_.authenticatedClient(server, false);
    connections_.registerConnection(server);
    const QEMUGuestAgentNetworkResult answer = co_await client->request<QEMUGuestAgentNetworkResult>(
        PVEEndpoint::guest(PVEEndpoint::Case::vmAgentNetworkInterfaces, instance.kind, instance.node, instance.vmid));
    co_return PVEGuestAddressCandidate::candidates(answer.result);
}

// The stop token goes to both waits, the sign-in and the session request, so a stop can be seen in
// either. The issue time is taken after the sign-in, which therefore uses up none of the session's
// short lifetime.
QCoro::Task<PVEDirectConsoleSession> PVEConsoleSessions::makeDirectConsoleSession(PVEInstanceSummary instance,
                                                                               ManagedServer server,
                                                                               std::stop_token stop)
{
    if (instance.kind != PVEGuestKind::qemu)
        throw PVEClusterStoreError(PVEClusterStoreError::Case::unsupportedConsoleType);
    std::shared_ptr<PVEClient> client = co_await connections_.authenticatedClient(server, false, stop);
    connections_.registerConnection(server);
    co_return co_await client->makeDirectConsoleSession(instance.node, instance.vmid, server.allowInsecureTLS,
                                                        Date::now(), stop);
}

QCoro::Task<PVEWebConsoleSession> PVEConsoleSessions::makeWebConsoleSession(PVEInstanceSummary instance,
                                                                         ManagedServer server, std::stop_token stop)
{
    std::shared_ptr<PVEClient> client = co_await connections_.authenticatedClient(server, false, stop);
    connections_.registerConnection(server);
    // Nothing is awaited after the sign-in. Both guest kinds are accepted, and the comparison
    // tells the client whether this one is a virtual machine.
    co_return client->makeWebConsoleSession(instance.node, instance.vmid, instance.name,
                                            instance.kind == PVEGuestKind::qemu, server.allowInsecureTLS);
}

} // namespace tw
