// The exec transport types one line, once, after its base connected; never
// when the base fails; forwards output, sizes and the end of the session;
// drops output that arrives after it is gone. Through sudo, the password is
// typed once and only in answer to the prompt sudo prints.

#include "docker/DockerExecTerminalTransport.h"
#include "foundation/Async.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The sudo line and its prompt: the mark is new for each terminal, and the
// line's echo (which repeats the prompt with every "%" doubled) is never
// taken for the prompt; the password answers the printed prompt once, also
// when it arrives in pieces, and never anything else.
TEST(DockerExecTerminalTransportTests, ThroughSudoThePasswordAnswersOnlySudosPrompt)
{
    EXPECT_EQ(dockerSudoExecCommandLine(QStringLiteral("a'b"), QStringLiteral("f00d")),
              QByteArray(R"(sudo -p '[sudo] password (Tarnwick %%f00d): ' -- docker exec -it 'a'"'"'b' )"
                         R"(sh -lc 'exec "${SHELL:-/bin/sh}"')")
                  + '\r');
    EXPECT_EQ(dockerSudoExecPrompt(QStringLiteral("f00d")), QByteArray("[sudo] password (Tarnwick %f00d): "));

    struct Case {
        const char* name;
        // Output after the line was typed, chunk by chunk; "<prompt>" stands
        // for what sudo prints, "<echo>" for the typed line coming back.
        std::vector<const char*> chunks;
        int answers;
    };
    const Case cases[] = {
        {"the prompt", {"<echo>", "\r\n", "<prompt>"}, 1},
        {"the prompt in pieces", {"<echo>\r\n[sudo] pass", "word (Tarn", "wick %", "<mark>): "}, 1},
        {"asked twice (a refused password)", {"<prompt>", "\r\nSorry, try again.\r\n", "<prompt>"}, 1},
        {"the echo alone", {"<echo>", "\r\n/ # "}, 0},
        {"sudo did not ask, the container printed much", {"<echo>", "<lots>", "<prompt>"}, 0},
        {"another mark", {"[sudo] password (Tarnwick %0000): "}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto base = std::make_shared<BaseTransport>();
        DockerExecTerminalTransport transport(base, QStringLiteral("web"), QStringLiteral("pa ss"));
        EXPECT_TRUE(transport.runsThroughSudo());
        QByteArray shown;
        transport.setOnBytes([&](const QByteArray& bytes) { shown += bytes; });
        waitFor(transport.connect({80, 24}));
        ASSERT_EQ(base->sent.size(), 1u);
        const QByteArray line = base->sent.front();
        ASSERT_TRUE(line.startsWith("sudo -p '[sudo] password (Tarnwick %%")) << line.constData();
        const qsizetype markAt = line.indexOf("%%") + 2;
        const QByteArray mark = line.mid(markAt, line.indexOf(')', markAt) - markAt);
        EXPECT_FALSE(mark.isEmpty());
        const QByteArray prompt = dockerSudoExecPrompt(QString::fromLatin1(mark));
        for (const char* chunk : c.chunks) {
            QByteArray bytes(chunk);
            bytes.replace("<prompt>", prompt).replace("<echo>", line).replace("<mark>", mark);
            bytes.replace("<lots>", QByteArray(17000, 'x'));
            base->speak(bytes);
        }
        const auto answers = std::count(base->sent.begin(), base->sent.end(), QByteArray("pa ss\n"));
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(base->sent.size(), std::size_t(1 + c.answers));
        // Whatever came is shown; the password never is.
        EXPECT_FALSE(shown.contains("pa ss"));
    }

    // A second terminal has a mark of its own.
    auto one = std::make_shared<BaseTransport>();
    auto two = std::make_shared<BaseTransport>();
    DockerExecTerminalTransport first(one, QStringLiteral("web"), QStringLiteral("x"));
    DockerExecTerminalTransport second(two, QStringLiteral("web"), QStringLiteral("x"));
    waitFor(first.connect({80, 24}));
    waitFor(second.connect({80, 24}));
    EXPECT_NE(one->sent.front(), two->sent.front());
    EXPECT_FALSE(DockerExecTerminalTransport(one, QStringLiteral("web")).runsThroughSudo());
}

} // namespace
