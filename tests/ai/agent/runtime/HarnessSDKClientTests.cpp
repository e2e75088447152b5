// The runtime client against a fake runtime child (fake_agent_runtime.py),
// started over real pipes with an environment of its own.

#include "ai/agent/HarnessSDKClient.h"
#include "foundation/Async.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <system_error>

namespace tw {

// Readable failures.
void PrintTo(const HarnessSDKError& error, std::ostream* out) { *out << error.what(); }

namespace {

const QString runtimeName = QStringLiteral("deepseek-harness-sdk-runtime");

// Owns the temporary folder in which the fake child leaves its request log and a record of its
// environment. The tests declare it before the client, so the folder is removed only after the
// client is gone.
class FakeRuntime {
public:
    QString logPath() const { return dir_.filePath(QStringLiteral("requests.log")); }
    QString envPath() const { return dir_.filePath(QStringLiteral("env.json")); }
    QString directory() const { return dir_.path(); }

    // Extra arguments follow the fixed ones and switch on special behaviour in the child. The
    // timeout applies to each request of the client.
    HarnessSDKConfiguration configuration(QStringList extra = {}, double timeout = 10) const
    {
        HarnessSDKConfiguration config;
        // The system interpreter itself: a wrapper on PATH (a version
        // manager's shim) would add variables of its own to the child.
        const QString system = QStringLiteral("/usr/bin/python3");
        config.executableURL = QUrl::fromLocalFile(
            QFileInfo(system).isExecutable() ? system : QStandardPaths::findExecutable(QStringLiteral("python3")));
        config.arguments = QStringList{QStringLiteral(TW_FAKE_AGENT_RUNTIME), QStringLiteral("--log"), logPath(),
                                       QStringLiteral("--env"), envPath()}
                           + extra;
        config.workingDirectory = QUrl::fromLocalFile(dir_.path());
        // These two variables are the whole environment intended for the child; the handshake test
        // compares against exactly this pair.
        config.environment = {{QStringLiteral("LANG"), QStringLiteral("C.UTF-8")},
                              {QStringLiteral("TW_MARK"), QStringLiteral("agent")}};
        config.provider = QStringLiteral("deepseek");
        config.model = QStringLiteral("deepseek-chat");
        config.requestTimeout = timeout;
        return config;
    }

    // Every line the child received, each with its line feed.
    QList<QByteArray> requests() const
    {
        QFile file(logPath());
        // No log yet means the child has received nothing, which reads as an empty list.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines;
        QByteArray all = file.readAll();
        qsizetype start = 0;
        // Only lines that end in a line feed are returned. A log of "a\nb\nc" gives "a\n" and
        // "b\n", and the unfinished "c" is left out.
        for (qsizetype end = all.indexOf('\n'); end >= 0; end = all.indexOf('\n', start)) {
            lines.append(all.mid(start, end - start + 1));
            start = end + 1;
        }
        return lines;
    }

    QJsonObject request(int index) const
    {
        // An index past the end gives an empty object rather than a crash, so a missing request
        // fails the test's comparison instead.
        return QJsonDocument::fromJson(requests().value(index)).object();
    }

private:
    QTemporaryDir dir_;
};

// Waits for a task and returns the client error it ended with, or an empty value on success. Other
// exceptions, such as EncodingError or CancellationError, pass through, so tests expecting those
// use EXPECT_THROW.
template <class T>
std::optional<HarnessSDKError> failureOf(QCoro::Task<T> task)
{
    try {
        waitFor(std::move(task));
    } catch (const HarnessSDKError& error) {
        return error;
    }
    return std::nullopt;
}

HarnessSDKError invalid(const char* text) { return HarnessSDKError::invalidResponse(QString::fromLatin1(text)); }

// A prompt whose text starts with "script:" tells the fake child which steps to carry out instead
// of answering normally. Steps put %ID% where the answer needs the id of the prompt being served.
QString script(const char* steps) { return QStringLiteral("script:") + QString::fromUtf8(steps); }

// Collects the stream until it ends.
QCoro::Task<std::vector<HarnessSDKNotification>> drain(HarnessSDKNotificationStream stream)
{
    // The stream is taken by value, so the suspended coroutine has its own handle and does not
    // depend on a caller's temporary.
    std::vector<HarnessSDKNotification> all;
    while (auto next = co_await stream.next())
        all.push_back(std::move(*next));
    co_return all;
}

// A second stop: it returns only after the first has finished.
QCoro::Task<void> stopAndNote(HarnessSDKClient* client, bool* returned)
{
    // The call to stop() is made at once and only its end is awaited, so this second stop overlaps
    // the first.
    auto stopping = client->stop();
    co_await std::move(stopping);
    EXPECT_TRUE(client->isStopFinished());
    *returned = true;
}

bool processGone(qint64 pid)
{
    // Reaped by the client, or at most a zombie.
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = status.readAll();
    // The state letter follows the program name in parentheses, and that name may itself contain a
    // parenthesis, so the last one is searched for. In "123 (python3) Z 1" the letter is two
    // places after it.
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) == "Z";
}

TEST(HarnessSDKClient, HandshakeRunsTheChildWithOnlyItsOwnEnvironmentAndIsNotRepeated)
{
    FakeRuntime fake;
    HarnessSDKClient client(fake.configuration());
    const HarnessSDKServerInfo info = waitFor(client.start());
    EXPECT_EQ(info, (HarnessSDKServerInfo{runtimeName, QStringLiteral("0.1.5-rc.2")}));
    EXPECT_TRUE(client.isRunning());

    QFile envFile(fake.envPath());
    ASSERT_TRUE(envFile.open(QIODevice::ReadOnly));
    const QByteArray envText = envFile.readAll();
    const QJsonObject seen = QJsonDocument::fromJson(envText).object();
    SCOPED_TRACE(envText.toStdString());
    // The whole object is compared, so a single variable inherited from the test's own environment
    // would fail this.
    EXPECT_EQ(seen.value(QStringLiteral("env")).toObject(),
              (QJsonObject{{QStringLiteral("LANG"), QStringLiteral("C.UTF-8")},
                           {QStringLiteral("TW_MARK"), QStringLiteral("agent")}}));
    // Both sides are resolved first, because the temporary folder may be reached through a
    // symbolic link.
    EXPECT_EQ(QDir(seen.value(QStringLiteral("cwd")).toString()).canonicalPath(), QDir(fake.directory()).canonicalPath());

    const QJsonObject initialize = fake.request(0);
    EXPECT_EQ(initialize.value(QStringLiteral("id")).toInt(), 1);
    EXPECT_EQ(initialize.value(QStringLiteral("method")).toString(), QStringLiteral("initialize"));
    EXPECT_EQ(initialize.value(QStringLiteral("params")).toObject(),
              (QJsonObject{{QStringLiteral("cwd"), fake.directory()},
                           {QStringLiteral("provider"), QStringLiteral("deepseek")},
                           {QStringLiteral("model"), QStringLiteral("deepseek-chat")}}));

    // A repeated start returns the stored identity and sends nothing. The log proves it: one
    // initialize with id 1 and one echo with id 2, so two lines.
    EXPECT_EQ(waitFor(client.start()), info);
    const JSONValue echoed = waitFor(client.request(QStringLiteral("echo"), JSONValue::object()));
    EXPECT_TRUE(echoed == JSONValue::object());
    ASSERT_EQ(fake.requests().size(), 2);
    EXPECT_EQ(fake.request(1).value(QStringLiteral("id")).toInt(), 2);

    // Unlike stop(), which the other tests use, shutdown() is seen here sending the child a
    // request of its own, the third line of the log.
    waitFor(client.shutdown());
    EXPECT_EQ(fake.request(2).value(QStringLiteral("method")).toString(), QStringLiteral("shutdown"));
    EXPECT_FALSE(client.isRunning());
    EXPECT_TRUE(client.isStopFinished());
    // A stopped client keeps the identity it had and sends nothing more.
    EXPECT_EQ(waitFor(client.start()), info);
    EXPECT_EQ(failureOf(client.request(QStringLiteral("echo"), JSONValue::object())), HarnessSDKError::closed());
}

TEST(HarnessSDKClient, IdentityIsCheckedExactlyAndARefusalStopsTheChild)
{
    struct Case {
        const char* result;
        bool accepted;
    };
    // Only the name has to match, letter for letter; the version must be text but may be empty,
    // and further members are ignored.
    const Case cases[] = {
        {R"({"serverInfo":{"name":"deepseek-harness-sdk-runtime","version":""},"other":1})", true},
        {R"({"serverInfo":{"name":"DeepSeek-Harness-SDK-Runtime","version":"1"}})", false},
        {R"({"serverInfo":{"name":"deepseek-harness-sdk-runtime","version":1}})", false},
        {R"({"serverInfo":"deepseek-harness-sdk-runtime"})", false},
        {R"({})", false},
    };
    for (const Case& c : cases) {
        FakeRuntime fake;
        // The child answers initialize with this result instead of its usual one.
        HarnessSDKClient client(fake.configuration({QStringLiteral("--init-result"), QString::fromUtf8(c.result)}));
        const auto failure = failureOf(client.start());
        if (c.accepted) {
            EXPECT_FALSE(failure) << c.result;
            EXPECT_EQ(client.serverInfo()->version, QString());
            waitFor(client.stop());
            // Accepted identities end here; everything below is about a refusal.
            continue;
        }
        EXPECT_EQ(failure, invalid(HarnessSDKError::initializeServerIdentity)) << c.result;
        // By the time start() reports the refusal the child has already been stopped, so no
        // waiting is needed before looking at the process.
        EXPECT_TRUE(client.isStopFinished());
        EXPECT_FALSE(client.isRunning());
        // The process id remains known after the stop, which is what makes the next check
        // possible.
        ASSERT_TRUE(client.processID());
        EXPECT_TRUE(processGone(*client.processID()));
        EXPECT_FALSE(waitFor(client.stream().next()));
    }
}

TEST(HarnessSDKClient, RefusesToStartWithATimeoutThatIsNotPositiveOrAProgramThatCannotRun)
{
    // NaN is neither above nor below zero, so a check written as "zero or less" would let it
    // through; the rule is "must be positive".
    for (const double timeout : {0.0, -1.0, std::nan("")}) {
        FakeRuntime fake;
        HarnessSDKClient client(fake.configuration({}, timeout));
        EXPECT_EQ(failureOf(client.start()), invalid(HarnessSDKError::requestTimeoutMustBePositive)) << timeout;
        // The timeout is judged before anything is launched: there is no process id, and the child
        // never wrote its environment file.
        EXPECT_FALSE(client.processID());
        EXPECT_FALSE(QFile::exists(fake.envPath()));
    }

    FakeRuntime fake;
    HarnessSDKConfiguration config = fake.configuration();
    config.executableURL = QUrl::fromLocalFile(fake.directory() + QStringLiteral("/missing-runtime"));
    HarnessSDKClient client(config);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A failed launch keeps nothing, so a second start tries again.
        EXPECT_THROW(waitFor(client.start()), std::system_error);
        EXPECT_FALSE(client.processID());
        EXPECT_FALSE(client.isClosed());
    }
}

TEST(HarnessSDKClient, SecondStartDuringTheHandshakeFailsClosedWhileTheFirstCompletes)
{
    FakeRuntime fake;
    HarnessSDKClient client(fake.configuration());
    // A QCoro task begins running when it is called, so the first start is already in its
    // handshake when the second is made. The second fails without disturbing it.
    auto first = client.start();
    EXPECT_EQ(failureOf(client.start()), HarnessSDKError::closed());
    EXPECT_EQ(waitFor(std::move(first)).name, runtimeName);
    waitFor(client.stop());
}

TEST(HarnessSDKClient, RequestsNumberTheirFramesAndWriteOneCompactLineEach)
{
    FakeRuntime fake;
    HarnessSDKClient client(fake.configuration());
    // Before the start, requests are refused without using up a number, so the next id is still 1.
    EXPECT_EQ(failureOf(client.prompt(QStringLiteral("s"), QStringLiteral("t"))), HarnessSDKError::closed());
    EXPECT_EQ(failureOf(client.request(QStringLiteral("echo"), JSONValue::object())), HarnessSDKError::closed());
    EXPECT_EQ(client.nextRequestID(), 1);
    waitFor(client.start());

    // The handshake took id 1, so this prompt has id 2, which the child repeats in its message id.
    EXPECT_EQ(waitFor(client.prompt(QStringLiteral("session-1"), QStringLiteral("look at /var/log\nnow"))),
              QStringLiteral("msg-2"));
    const QByteArray line = fake.requests().value(1);
    EXPECT_TRUE(line.endsWith("}\n"));
    // The prompt's text contains a line feed, but a frame ends at the first one. It must therefore
    // be escaped inside the JSON, leaving only the final feed. Slashes stay unescaped.
    EXPECT_EQ(line.count('\n'), 1);
    EXPECT_TRUE(line.contains("\"session/prompt\""));
    EXPECT_TRUE(line.contains("look at /var/log\\nnow"));
    const QJsonObject prompt = QJsonDocument::fromJson(line).object();
    EXPECT_EQ(prompt.value(QStringLiteral("params")).toObject(),
              (QJsonObject{{QStringLiteral("sessionId"), QStringLiteral("session-1")},
                           {QStringLiteral("contentBlocks"),
                            QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                   {QStringLiteral("text"), QStringLiteral("look at /var/log\nnow")}}}}}));

    // Params that cannot be written use up their id; nothing is sent.
    EXPECT_THROW(waitFor(client.request(QStringLiteral("echo"),
                                        JSONValue::object({{QStringLiteral("x"), JSONValue::number(INFINITY)}}))),
                 EncodingError);
    const JSONValue params = JSONValue::object({{QStringLiteral("n"), JSONValue::integer(-5)},
                                                {QStringLiteral("d"), JSONValue::number(0.25)}});
    EXPECT_TRUE(waitFor(client.request(QStringLiteral("echo"), params)) == params);
    // Ids so far: 1 for initialize, 2 for the prompt, 3 lost on the params that could not be
    // written, 4 for this echo. The log holds only three lines, so index 2 carries id 4.
    EXPECT_EQ(fake.request(2).value(QStringLiteral("id")).toInt(), 4);
    EXPECT_FALSE(client.isClosed());
    waitFor(client.stop());
    EXPECT_EQ(failureOf(client.request(QStringLiteral("echo"), JSONValue::object())), HarnessSDKError::closed());
    // The request refused after the stop took no number either.
    EXPECT_EQ(client.nextRequestID(), 5);
}

TEST(HarnessSDKClient, AnswersAreTakenFromAnyChunkingAndJudgedByTheirMembers)
{
    struct Case {
        const char* name;
        const char* steps;
        // No value means the prompt succeeds.
        std::optional<HarnessSDKError> failure;
        // Tells whether the failure ends the whole client or only the one request.
        bool stopsClient;
    };
    // A well-formed answer that reports an error or has a null result fails only its own request.
    // A line that is not a valid frame, or a prompt result without a text message id, closes the
    // client. Empty lines and answers to unknown ids are skipped, though a line of spaces counts
    // as a broken frame.
    const Case cases[] = {
        {"split over writes",
         R"([{"write":"{\"jsonrpc\":\"2.0\",\"id\":%ID%,"},{"sleep":0.05},{"write":"\"result\":{\"messageId\":\"m\"}}\n"}])",
         std::nullopt, false},
        {"empty lines, a stray answer and a notification in one write",
         R"([{"write":"\n\n{\"jsonrpc\":\"2.0\",\"id\":999,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"method\":\"session.event\",\"params\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"messageId\":\"\"}}\n"}])",
         std::nullopt, false},
        {"error takes precedence over result",
         R"([{"write":"{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"messageId\":\"m\"},\"error\":{\"code\":-32000,\"message\":\"busy\",\"data\":[1]}}\n"}])",
         HarnessSDKError::remote(-32000, QStringLiteral("busy")), false},
        {"null result is missing",
         R"([{"write":"{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":null}\n"}])", invalid(HarnessSDKError::missingResult),
         false},
        {"result without a message id",
         R"([{"write":"{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"messageId\":7}}\n"}])",
         invalid(HarnessSDKError::promptMessageID), true},
        {"a line of spaces", R"([{"write":"   \n"}])", invalid(HarnessSDKError::invalidFrame), true},
        {"a string id", R"([{"write":"{\"jsonrpc\":\"2.0\",\"id\":\"%ID%\",\"result\":{}}\n"}])",
         invalid(HarnessSDKError::invalidFrame), true},
        {"an error without message",
         R"([{"write":"{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"error\":{\"code\":1}}\n"}])",
         invalid(HarnessSDKError::invalidFrame), true},
        {"another protocol version", R"([{"write":"{\"jsonrpc\":\"1.0\",\"id\":%ID%,\"result\":{}}\n"}])",
         invalid(HarnessSDKError::invalidFrame), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRuntime fake;
        HarnessSDKClient client(fake.configuration());
        waitFor(client.start());
        EXPECT_EQ(failureOf(client.prompt(QStringLiteral("s"), script(c.steps))), c.failure);
        EXPECT_EQ(client.isClosed(), c.stopsClient);
        if (!c.stopsClient) {
            // A client that survived must still be in step with the child, so one more request has
            // to get its own answer.
            EXPECT_TRUE(waitFor(client.request(QStringLiteral("echo"), JSONValue::array())) == JSONValue::array());
        }
        waitFor(client.stop());
    }
}

TEST(HarnessSDKClient, FramesAreLimitedToOneMebibyte)
{
    {
        FakeRuntime fake;
        HarnessSDKClient client(fake.configuration());
        waitFor(client.start());
        // Exactly 1048576 bytes, the largest frame allowed, still passes.
        EXPECT_EQ(waitFor(client.prompt(QStringLiteral("s"), script(R"([{"pad":1048576}])"))), QStringLiteral("padded"));
        EXPECT_FALSE(client.isClosed());
        waitFor(client.stop());
    }
    // One byte more is refused. The second form never ends its line, so the limit must also hold
    // for bytes still being collected; waiting for a line feed would let them grow without end.
    for (const char* steps : {R"([{"pad":1048577}])", R"([{"raw_unterminated":1048577}])"}) {
        FakeRuntime fake;
        HarnessSDKClient client(fake.configuration());
        waitFor(client.start());
        // Left waiting on purpose: a frame error must fail each waiting request with that same
        // error, not only the prompt that provoked it.
        auto slow = client.request(QStringLiteral("silent"), JSONValue::object());
        EXPECT_EQ(failureOf(client.prompt(QStringLiteral("s"), script(steps))), invalid(HarnessSDKError::frameTooLarge))
            << steps;
        EXPECT_EQ(failureOf(std::move(slow)), invalid(HarnessSDKError::frameTooLarge));
        // The requests fail before the child has been fully stopped, so the end of the stop has to
        // be waited for.
        ASSERT_TRUE(test::waitUntil([&] { return client.isStopFinished(); }));
        EXPECT_FALSE(client.isRunning());
    }
}

TEST(HarnessSDKClient, NotificationsReachTheConsumerInOrderAndAnUnreadStreamStopsTheClientAt257)
{
    // In a raw string the backslashes are literal. The text is placed inside a JSON string in the
    // script, so the child decodes it once and then writes a plain notification line.
    const char* notification
        = R"({\"jsonrpc\":\"2.0\",\"method\":\"session.event\",\"params\":{\"sessionId\":\"rs\",\"status\":\"running\",\"event\":{\"type\":\"text\"}}}\n)";
    {
        // A consumer keeps up with 600 notifications sent in one burst.
        FakeRuntime fake;
        HarnessSDKClient client(fake.configuration());
        waitFor(client.start());
        // Started before the prompt, so it is already reading when the burst arrives. Without a
        // reader, 600 would far exceed the 256 that may wait.
        auto collected = drain(client.stream());
        const QString steps = QStringLiteral(R"([{"repeat":600,"write":"%1"},{"write":"{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"messageId\":\"m\"}}\n"}])")
                                  .arg(QString::fromUtf8(notification));
        EXPECT_EQ(waitFor(client.prompt(QStringLiteral("s"), QStringLiteral("script:") + steps)), QStringLiteral("m"));
        // Ending the client ends the stream, without which the collecting task would never return.
        waitFor(client.stop());
        const auto all = waitFor(std::move(collected));
        ASSERT_EQ(all.size(), 600u);
        EXPECT_EQ(all.front(),
                  (HarnessSDKNotification{QStringLiteral("session.event"), QStringLiteral("rs"), QStringLiteral("running"),
                                          JSONValue::object({{QStringLiteral("type"), JSONValue::string(QStringLiteral("text"))}})}));
    }
    {
        // Nobody reads: the 256th waits, the 257th stops the client.
        FakeRuntime fake;
        HarnessSDKClient client(fake.configuration());
        waitFor(client.start());
        const QString fill = QStringLiteral(R"([{"repeat":256,"write":"%1"},{"write":"{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"messageId\":\"m\"}}\n"}])")
                                 .arg(QString::fromUtf8(notification));
        // The answer comes after the 256 notifications, so its arrival proves that all of them
        // were taken in and the client is exactly full.
        EXPECT_EQ(waitFor(client.prompt(QStringLiteral("s"), QStringLiteral("script:") + fill)), QStringLiteral("m"));
        EXPECT_FALSE(client.isClosed());
        // This script sends one notification and no answer, so the prompt can end only through the
        // overflow, the 257th unread one.
        const QString overflow = QStringLiteral(R"([{"write":"%1"}])").arg(QString::fromUtf8(notification));
        EXPECT_EQ(failureOf(client.prompt(QStringLiteral("s"), QStringLiteral("script:") + overflow)),
                  invalid(HarnessSDKError::notificationBufferOverflow));
        ASSERT_TRUE(test::waitUntil([&] { return client.isStopFinished(); }));
        // Stopping does not throw away what was already waiting: the 256 can still be read, and
        // then the stream ends.
        EXPECT_EQ(waitFor(drain(client.stream())).size(), 256u);
    }
}

TEST(HarnessSDKClient, NotificationParamsAreReadByType)
{
    FakeRuntime fake;
    HarnessSDKClient client(fake.configuration());
    waitFor(client.start());
    HarnessSDKNotificationStream stream = client.stream();
    const char* steps = R"([
        {"write":"{\"jsonrpc\":\"2.0\",\"method\":\"session.status\",\"params\":[1,2]}\n"},
        {"write":"{\"jsonrpc\":\"2.0\",\"method\":\"session.status\",\"params\":null}\n"},
        {"write":"{\"jsonrpc\":\"2.0\",\"method\":\"session.other\",\"params\":{}}\n"},
        {"write":"{\"jsonrpc\":\"2.0\",\"params\":{}}\n"},
        {"write":"{\"jsonrpc\":\"2.0\",\"method\":\"session.status\",\"params\":{\"sessionId\":\"a\",\"status\":3,\"event\":null}}\n"},
        {"write":"{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"messageId\":\"m\"}}\n"}])";
    // The last step answers this prompt, so its success shows that none of the odd notifications
    // before it closed the client.
    waitFor(client.prompt(QStringLiteral("s"), script(steps)));
    waitFor(client.stop());
    const auto all = waitFor(drain(stream));
    const HarnessSDKNotification bare{QStringLiteral("session.status"), std::nullopt, std::nullopt, std::nullopt};
    // A status of 3 is not text and reads as absent, while an event of null is kept as a JSON
    // null, which differs from having no event.
    const HarnessSDKNotification typed{QStringLiteral("session.status"), QStringLiteral("a"), std::nullopt,
                                       JSONValue::null()};
    // Five notifications were sent and two come through. The one without a method and the one with
    // the method session.other are among those dropped, quietly.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], bare);
    EXPECT_EQ(all[1], typed);
}

TEST(HarnessSDKClient, ATimeoutEndsTheConnectionAfterFailingTheOthersClosed)
{
    FakeRuntime fake;
    // Long enough for the child to start on a loaded machine; the second
    // request is made well after the first, so the first expires first.
    HarnessSDKClient client(fake.configuration({}, 6));
    waitFor(client.start());
    HarnessSDKNotificationStream stream = client.stream();
    auto first = client.request(QStringLiteral("silent-first"), JSONValue::object());
    // A condition that never holds makes this a plain pause that still lets the client work. It
    // separates the two deadlines.
    test::waitUntil([] { return false; }, 300);
    auto second = client.request(QStringLiteral("silent-second"), JSONValue::object());
    // Both requests have been running since they were made, so awaiting the second one first does
    // not change the order. It fails as closed because the first one's deadline ended the
    // connection, not because of its own.
    EXPECT_EQ(failureOf(std::move(second)), HarnessSDKError::closed());
    EXPECT_EQ(failureOf(std::move(first)), HarnessSDKError::timedOut(QStringLiteral("silent-first")));
    // The timeout is reported only after the stop is complete, so this holds at once.
    EXPECT_TRUE(client.isStopFinished());
    EXPECT_FALSE(waitFor(stream.next()));
}

TEST(HarnessSDKClient, CancellingOneRequestStopsTheClient)
{
    FakeRuntime fake;
    HarnessSDKClient client(fake.configuration());
    waitFor(client.start());
    std::stop_source stop;
    auto cancelled = client.request(QStringLiteral("silent"), JSONValue::object(), stop.get_token());
    auto other = client.request(QStringLiteral("silent-too"), JSONValue::object());
    // Cancelling one request ends the shared connection. The cancelled request reports the
    // cancellation itself, while the other one is merely told that the client is closed.
    stop.request_stop();
    EXPECT_THROW(waitFor(std::move(cancelled)), CancellationError);
    EXPECT_EQ(failureOf(std::move(other)), HarnessSDKError::closed());
    EXPECT_TRUE(client.isStopFinished());
    EXPECT_TRUE(processGone(*client.processID()));
}

TEST(HarnessSDKClient, AChildThatIgnoresTerminationIsKilledThroughItsHandle)
{
    FakeRuntime fake;
    // The child ignores both polite ways to end it: the termination signal and the closing of its
    // input. Only a kill is left.
    HarnessSDKClient client(fake.configuration({QStringLiteral("--ignore-term"), QStringLiteral("--hold-on-eof")}));
    waitFor(client.start());
    const qint64 pid = *client.processID();
    QElapsedTimer clock;
    clock.start();
    auto first = client.stop();
    bool secondReturned = false;
    auto second = stopAndNote(&client, &secondReturned);
    // The first stop is still waiting for the child, so the second must be waiting as well rather
    // than returning early.
    EXPECT_FALSE(secondReturned);
    waitFor(std::move(first));
    waitFor(std::move(second));
    EXPECT_TRUE(secondReturned);
    // A lower bound: the child was given time to leave by itself before it was killed.
    EXPECT_GE(clock.elapsed(), 180);
    EXPECT_TRUE(processGone(pid));
    QElapsedTimer again;
    again.start();
    waitFor(client.stop());
    // A stop after the finished one returns without going through those waits again.
    EXPECT_LT(again.elapsed(), 50);
}

TEST(HarnessSDKClient, TheChildEndingItsOutputFailsWhatWaitsAndEndsTheStream)
{
    FakeRuntime fake;
    HarnessSDKClient client(fake.configuration({QStringLiteral("--exit-after-init")}));
    waitFor(client.start());
    // The child leaves by itself after the handshake. The client has to notice the end of its
    // output and finish the stop without anyone calling stop().
    ASSERT_TRUE(test::waitUntil([&] { return client.isStopFinished(); }));
    EXPECT_FALSE(client.isRunning());
    EXPECT_FALSE(waitFor(client.stream().next()));
    EXPECT_EQ(failureOf(client.prompt(QStringLiteral("s"), QStringLiteral("t"))), HarnessSDKError::closed());
}

TEST(HarnessSDKClient, ShutdownOfAClientNeverStartedOnlyEndsTheStream)
{
    FakeRuntime fake;
    HarnessSDKClient client(fake.configuration());
    // Taken before the shutdown, to show that a handle already given out also sees the end of the
    // stream.
    HarnessSDKNotificationStream stream = client.stream();
    waitFor(client.shutdown());
    EXPECT_TRUE(client.isStopFinished());
    EXPECT_FALSE(waitFor(stream.next()));
    // Nothing was ever launched: there is no process id and no environment file, so shutdown() did
    // not start a child just to end it.
    EXPECT_FALSE(client.processID());
    EXPECT_FALSE(QFile::exists(fake.envPath()));
}

} // namespace
} // namespace tw
