#include "inventory/EndpointReachabilityTest.h"

#include "foundation/Completion.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace tw {

QCoro::Task<bool> EndpointReachabilityTest::test(ManagedServer server, std::chrono::milliseconds timeout)
{
    const ServerEndpoint endpoint = server.endpoint();
    const qint64 port = std::clamp<qint64>(endpoint.port, 0, 65535);
    if (port == 0 || endpoint.host.isEmpty())
        co_return false;

    // The socket's parent-less lifetime ends with this call; deleteLater keeps
    // it alive until any signal still being delivered has returned.
    auto socket = std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)>(new QTcpSocket, [](QTcpSocket* s) {
        s->disconnect();
        s->abort();
        s->deleteLater();
    });
    socket->setProxy(QNetworkProxy::NoProxy);

    // Receives the socket's and the timer's signals; it lives in the
    // coroutine frame, so nothing is delivered after the call has ended. The
    // first signal decides, and the call resumes from the event loop (never
    // inside the socket's own signal, so the socket may be closed after it).
    QObject context;
    auto outcome = Completion<bool>::make();

    QObject::connect(socket.get(), &QTcpSocket::connected, &context, [outcome] { outcome->finish(true); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, &context, [outcome] { outcome->finish(false); });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &context, [outcome] { outcome->finish(false); });

    socket->connectToHost(endpoint.host, static_cast<quint16>(port));
    timer.start(timeout);

    // A named awaiter: GCC 12 may destroy a temporary in a co_await
    // expression twice.
    Completion<bool>::Awaiter awaiter{outcome};
    const bool reachable = co_await awaiter;
    timer.stop();
    co_return reachable;
}

} // namespace tw
