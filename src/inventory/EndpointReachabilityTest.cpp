#include "inventory/EndpointReachabilityTest.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <memory>

namespace tw {

namespace {

// The outcome of one test: the first call of finish() decides and resumes
// the waiting coroutine from the event loop (never from inside the socket's
// own signal emission, so the socket may be closed and deleted after it).
struct Outcome {
    bool finished = false;
    bool value = false;
    std::coroutine_handle<> waiter;
    QObject* context = nullptr;

    void finish(bool result)
    {
        if (finished)
            return;
        finished = true;
        value = result;
        if (waiter) {
            QMetaObject::invokeMethod(
                context, [handle = waiter] { handle.resume(); }, Qt::QueuedConnection);
        }
    }
};

struct OutcomeAwaiter {
    std::shared_ptr<Outcome> outcome;
    bool await_ready() const noexcept { return outcome->finished; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { outcome->waiter = handle; }
    bool await_resume() const noexcept { return outcome->value; }
};

} // namespace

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

    // Receives the socket's and the timer's signals and the queued resume;
    // it lives in the coroutine frame, so nothing is delivered after the
    // call has ended.
    QObject context;
    auto outcome = std::make_shared<Outcome>();
    outcome->context = &context;

    QObject::connect(socket.get(), &QTcpSocket::connected, &context, [outcome] { outcome->finish(true); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, &context, [outcome] { outcome->finish(false); });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &context, [outcome] { outcome->finish(false); });

    socket->connectToHost(endpoint.host, static_cast<quint16>(port));
    timer.start(timeout);

    // A named awaiter: GCC 12 may destroy a temporary in a co_await
    // expression twice.
    OutcomeAwaiter awaiter{outcome};
    const bool reachable = co_await awaiter;
    timer.stop();
    co_return reachable;
}

} // namespace tw
