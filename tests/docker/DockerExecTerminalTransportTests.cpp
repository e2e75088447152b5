// The exec transport types one line, once, after its base connected; never
// when the base fails; forwards output, sizes and the end of the session;
// drops output that arrives after it is gone.

#include "docker/DockerExecTerminalTransport.h"
#include "foundation/Async.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tw;

namespace {

class BaseTransport final : public TerminalTransport {
public:
    QCoro::Task<void> connect(TerminalGridSize size) override
    {
        connectedWith = size;
        if (failure)
            throw std::runtime_error("refused");
        connected = true;
        co_return;
    }
    void send(const QByteArray& bytes) override
    {
        // Nothing may be typed before the shell is there.
        EXPECT_TRUE(connected);
        sent.push_back(bytes);
    }
    void resize(TerminalGridSize size) override { resizes.push_back(size); }
    void speak(const QByteArray& bytes) { reportBytes(bytes); }
    void end(const TerminalTermination& termination) { reportTermination(termination); }

    bool failure = false;
    bool connected = false;
    TerminalGridSize connectedWith{};
    std::vector<QByteArray> sent;
    std::vector<TerminalGridSize> resizes;
    int closed = 0;

protected:
    void closeTransport() override { ++closed; }
};

TEST(DockerExecTerminalTransportTests, TypesOneExecLineAfterTheBaseConnected)
{
    auto base = std::make_shared<BaseTransport>();
    DockerExecTerminalTransport transport(base, QStringLiteral("a'b"));
    transport.resize({100, 30});
    waitFor(transport.connect({80, 24}));
    EXPECT_EQ(base->connectedWith.columns, 80);
    ASSERT_EQ(base->sent.size(), 1u);
    EXPECT_EQ(base->sent.front(), QByteArray(R"(docker exec -it 'a'"'"'b' sh -lc 'exec "${SHELL:-/bin/sh}"')") + '\r');
    transport.send("ls\r");
    transport.resize({120, 40});
    EXPECT_EQ(base->sent.size(), 2u);
    ASSERT_EQ(base->resizes.size(), 2u);
    EXPECT_EQ(base->resizes.back().rows, 40);

    QByteArray seen;
    std::optional<TerminalTermination> ended;
    transport.setOnBytes([&](const QByteArray& bytes) { seen += bytes; });
    transport.setOnTermination([&](const TerminalTermination& t) { ended = t; });
    base->speak("/ # ");
    EXPECT_EQ(seen, "/ # ");
    base->end(TerminalTermination{});
    EXPECT_TRUE(ended.has_value());
}

TEST(DockerExecTerminalTransportTests, FailedBaseTypesNothingAndLateOutputIsDropped)
{
    auto failing = std::make_shared<BaseTransport>();
    failing->failure = true;
    DockerExecTerminalTransport refused(failing, QStringLiteral("web"));
    EXPECT_THROW(waitFor(refused.connect({80, 24})), std::runtime_error);
    EXPECT_TRUE(failing->sent.empty());

    auto base = std::make_shared<BaseTransport>();
    {
        auto transport = std::make_shared<DockerExecTerminalTransport>(base, QStringLiteral("web"));
        waitFor(transport->connect({80, 24}));
        transport->setOnBytes([](const QByteArray&) { ADD_FAILURE() << "delivered after release"; });
    }
    base->speak("late");
    EXPECT_EQ(base->closed, 1);
}

} // namespace
