#pragma once

#include "foundation/Error.h"
#include "ssh/TerminalTransport.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QObject>

#include <memory>
#include <optional>
#include <vector>

namespace tw::test {

// Opens when the test says so; connect() waits for it.
class Gate : public QObject {
    Q_OBJECT
public:
    // Opens and lets the waiting coroutines run on.
    void open()
    {
        isOpen = true;
        Q_EMIT opened();
        settle();
    }
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    bool isOpen = false;
Q_SIGNALS:
    void opened();
};

class FakeError : public Error {
public:
    explicit FakeError(QString message) : message_(std::move(message)) {}
    QString userMessage() const override { return message_; }

private:
    QString message_;
};

// A transport whose connect waits for its gate and then succeeds or throws,
// and which records what its driver asked of it.
class FakeTerminalTransport : public TerminalTransport {
public:
    FakeTerminalTransport() : gate(std::make_shared<Gate>()) {}

    QCoro::Task<void> connect(TerminalGridSize initialSize) override
    {
        ++connectCount;
        connectedWith = initialSize;
        auto keep = gate;
        if (!keep->isOpen)
            co_await qCoro(keep.get(), &Gate::opened);
        if (failure)
            throw FakeError(*failure);
    }

    void send(const QByteArray& bytes) override
    {
        if (sendFailure)
            throw FakeError(*sendFailure);
        sent.push_back(bytes);
    }

    void resize(TerminalGridSize size) override { resizes.push_back(size); }

    // The remote side speaks.
    void emitBytes(const QByteArray& bytes) { reportBytes(bytes); }
    void emitTermination(const TerminalTermination& termination) { reportTermination(termination); }
    // Calls the installed callbacks directly, as a transport that ignores
    // the contract's guard would.
    void emitRawBytes(const QByteArray& bytes)
    {
        if (onBytes())
            onBytes()(bytes);
    }

    std::shared_ptr<Gate> gate;
    std::optional<QString> failure;
    std::optional<QString> sendFailure;
    int connectCount = 0;
    int closeCount = 0;
    std::optional<TerminalGridSize> connectedWith;
    std::vector<QByteArray> sent;
    std::vector<TerminalGridSize> resizes;

protected:
    void closeTransport() override { ++closeCount; }
};

} // namespace tw::test
