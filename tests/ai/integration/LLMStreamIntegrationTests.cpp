// The model client and its HTTP stream against the fake model provider
// (HTTPS on loopback, tests/support/fake_model_provider.py): the three
// interface styles end to end, errors and their texts, redirects, the
// stream's buffering and cancellation, the operation control, the model list.

#include "ai/llm/LLMClient.h"
#include "ai/llm/LLMError.h"
#include "ai/llm/LLMHTTPStream.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "support/FakeModelProvider.h"
#include "support/TestSupport.h"

#include <QAbstractEventDispatcher>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

namespace tw {
namespace {

// The same characters are written out again in kStyles as the expected header values, so the key
// and that table must change together.
constexpr auto kKey = "sk-test-0123456789";

// The id is the text of a UUID, and profileFor() uses the same id and the model name is shared
// too. A client with an operation policy accepts the connection only when these agree with the
// profile, so change both helpers together.
LLMConnection connectionFor(LLMProtocol style, const QString& baseURL, LLMProvider provider = LLMProvider::custom)
{
    LLMConnection connection;
    connection.id = QStringLiteral("6F0B4D0E-8C7A-4C55-9B8E-3D2A1F0E9C11");
    connection.name = QStringLiteral("fake");
    connection.provider = provider;
    connection.baseURL = baseURL;
    connection.model = QStringLiteral("fake-model");
    connection.apiProtocol = style;
    return connection;
}

// The text is not ASCII, so it has to be encoded on its way into a request body.
std::vector<LLMMessage> conversation()
{
    return {LLMMessage{QStringLiteral("m1"), LLMRole::user, QStringLiteral("磁盘还剩多少？"), QString()}};
}

// The LLMError kind a call ends with; none when it succeeds or fails otherwise.
template <class F>
std::optional<LLMError> llmErrorOf(F&& call)
{
    // The error is returned as a copy, so it outlives the exception. An empty result covers
    // success and every other exception alike, which is why callers check it before they
    // dereference it.
    try {
        call();
    } catch (const LLMError& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

template <class F>
bool isCancelled(F&& call)
{
    // False means either that the call returned or that it threw something else; a test that has
    // to tell these apart needs llmErrorOf() as well.
    try {
        call();
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Usage is kept as a list because a reply may report it more than once. The end is counted, not
// flagged, so that a doubled end shows as 2.
struct Reply {
    QString text;
    QString reasoning;
    std::vector<LLMUsage> usages;
    int finished = 0;
};

// Deltas are appended in the order they came, so a reordered stream gives a different text. Text
// and reasoning are gathered apart, and how they were interleaved is lost.
Reply joined(const std::vector<LLMStreamEvent>& events)
{
    Reply reply;
    for (const LLMStreamEvent& event : events) {
        switch (event.kind()) {
        case LLMStreamEvent::Kind::textDelta: reply.text += event.text(); break;
        case LLMStreamEvent::Kind::reasoningDelta: reply.reasoning += event.text(); break;
        // The usage value is optional and is dereferenced under this kind alone.
        case LLMStreamEvent::Kind::usage: reply.usages.push_back(*event.usageValue()); break;
        case LLMStreamEvent::Kind::finished: ++reply.finished; break;
        }
    }
    return reply;
}

class LLMClientAgainstFake : public test::FakeModelProviderSuite {
protected:
    // gtest does not run a test's body after a skip or a fatal failure in SetUp(), so the bodies
    // use the provider without checking again that it started.
    void SetUp() override
    {
        if (!providerReady())
            TW_SKIP_MISSING_PEER(providerStartFailure.toStdString());
    }

    // Reads the reply to its end and rethrows whatever ended it early. Events that came before an
    // error are lost with the exception, so tests of faults see the error alone. Client and stream
    // are locals that live until the wait is over.
    std::vector<LLMStreamEvent> streamReply(LLMProtocol style, const QString& systemPrompt = {})
    {
        LLMClient client(connectionFor(style, provider->baseURL()), QString::fromLatin1(kKey));
        LLMEventStream events = client.stream(conversation(), systemPrompt);
        return waitFor(events.collect());
    }
};

// The header name is in lower case, the form in which the tests look up the headers the provider
// recorded.
struct StyleCase {
    LLMProtocol style;
    const char* path;
    const char* authHeader;
    const char* authValue;
};

// The paths hold the /v1 with which the provider's base URL already ends: base plus "/messages" is
// requested as /v1/messages. Two styles send the key behind "Bearer ", the third sends it bare in
// a header of its own.
const StyleCase kStyles[] = {
    {LLMProtocol::chatCompletions, "/v1/chat/completions", "authorization", "Bearer sk-test-0123456789"},
    {LLMProtocol::responses, "/v1/responses", "authorization", "Bearer sk-test-0123456789"},
    {LLMProtocol::anthropicMessages, "/v1/messages", "x-api-key", "sk-test-0123456789"},
};

TEST_F(LLMClientAgainstFake, EveryStyleStreamsTextReasoningUsageAndItsEnd)
{
    for (const StyleCase& style : kStyles) {
        SCOPED_TRACE(style.path);
        // A small piece size splits the text over several deltas, so the comparison below holds
        // only if the pieces are joined without loss or change of order.
        provider->setTurns({Json{{"text", "根分区还剩 12 GB，约 38%。"},
                                 {"reasoning", "先看 df 的输出"},
                                 {"pieceSize", 3},
                                 {"usage", {{"input", 31}, {"output", 9}}}}});
        // Without this the second style would also find the first one's request, and the count of
        // one below would fail.
        provider->clearRequests();

        const Reply reply = joined(streamReply(style.style, QStringLiteral("你是运维助手")));

        EXPECT_EQ(reply.text, QStringLiteral("根分区还剩 12 GB，约 38%。"));
        EXPECT_EQ(reply.reasoning, QStringLiteral("先看 df 的输出"));
        ASSERT_FALSE(reply.usages.empty());
        // The third number is the total, 31 + 9 = 40. Only the last report is compared, because a
        // style may send earlier, partial ones.
        EXPECT_EQ(reply.usages.back(), (LLMUsage{31, 9, 40}));
        EXPECT_EQ(reply.finished, 1);

        const std::vector<Json> requests = provider->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["method"], "POST");
        EXPECT_EQ(requests[0]["path"], style.path);
        EXPECT_EQ(requests[0]["headers"][style.authHeader], style.authValue);
        EXPECT_EQ(requests[0]["headers"]["accept"], "text/event-stream");
        // The provider records the body as a string, so it is parsed a second time here before its
        // fields can be read.
        const Json body = json::parse(requests[0]["body"].get<std::string>());
        EXPECT_EQ(body["model"], "fake-model");
        EXPECT_EQ(body["stream"], true);
    }
}

TEST_F(LLMClientAgainstFake, AReplyBeyondEveryBufferLimitArrivesWhole)
{
    // 17 MiB of reply text: more than the stream's buffer may hold at once,
    // so it only arrives because the reader drains what it is handed.
    constexpr int padding = 17 * 1024 * 1024;
    provider->setTurns({Json{{"text", "开头"}, {"paddingBytes", padding}}});
    const Reply reply = joined(streamReply(LLMProtocol::chatCompletions));
    // The two Chinese characters count as one UTF-16 unit each and every padding byte becomes one
    // more, so the size is 2 + 17825792 = 17825794.
    EXPECT_EQ(reply.text.size(), 2 + padding);
    EXPECT_TRUE(reply.text.startsWith(QStringLiteral("开头xxx")));
    EXPECT_EQ(reply.finished, 1);
}

TEST_F(LLMClientAgainstFake, FaultsOfTheProviderEndTheReplyWithTheirError)
{
    // Each case names its interface style, since most of the faults are shaped by the events of
    // one style.
    struct Case {
        const char* name;
        Json turn;
        LLMProtocol style;
        LLMError expected;
    };
    // Neighbouring cases differ in small ways that must stay apart. A body that ends properly but
    // without its end marker is an unexpected EOF, while a cut connection is a network error. A
    // reply stopped by the token limit is incomplete even though its stream closed in order.
    const Case cases[] = {
        {"401", test::FakeModelProvider::statusTurn(401), LLMProtocol::chatCompletions, LLMError::http(401)},
        {"429", test::FakeModelProvider::statusTurn(429), LLMProtocol::anthropicMessages, LLMError::http(429)},
        {"500", test::FakeModelProvider::statusTurn(500), LLMProtocol::responses, LLMError::http(500)},
        {"redirect", Json{{"redirect", {{"status", 307}, {"location", "/v1/elsewhere/"}}}},
         LLMProtocol::chatCompletions, LLMError::redirectRejected()},
        {"json instead of events", Json{{"text", "hi"}, {"contentType", "application/json"}},
         LLMProtocol::chatCompletions, LLMError::invalidResponse()},
        {"no end marker", Json{{"text", "hi"}, {"noEnd", true}}, LLMProtocol::anthropicMessages,
         LLMError::unexpectedEOF()},
        {"connection cut", Json{{"text", "hello there"}, {"pieceSize", 1}, {"cut", true}}, LLMProtocol::responses,
         LLMError::network()},
        {"error event", Json{{"text", "hello"}, {"streamError", true}}, LLMProtocol::anthropicMessages,
         LLMError::providerError()},
        {"error chunk", Json{{"text", "hello"}, {"streamError", true}}, LLMProtocol::chatCompletions,
         LLMError::providerError()},
        {"incomplete", Json{{"text", "hello"}, {"incomplete", true}}, LLMProtocol::responses,
         LLMError::incomplete()},
        {"failed", Json{{"text", "hello"}, {"failed", true}}, LLMProtocol::responses, LLMError::providerError()},
        {"stopped at the token limit", Json{{"text", "hello"}, {"finishReason", "length"}},
         LLMProtocol::chatCompletions, LLMError::incomplete()},
        {"tool call", test::FakeModelProvider::toolTurn({{"call_1", "read_file", R"({"path":"/etc/hosts"})"}}),
         LLMProtocol::anthropicMessages, LLMError::unsupportedTools()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider->setTurns({c.turn});
        const auto error = llmErrorOf([&] { streamReply(c.style); });
        // ASSERT leaves the whole test, so the dereference after it is reached with a value, and a
        // case that gives no error also stops the cases behind it.
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected);
    }
}

TEST_F(LLMClientAgainstFake, StatusErrorsCarryTheirUserTexts)
{
    provider->setTurns({test::FakeModelProvider::statusTurn(401)});
    auto error = llmErrorOf([&] { streamReply(LLMProtocol::chatCompletions); });
    ASSERT_TRUE(error);
    // The status's own text, then what the provider's error body said.
    EXPECT_EQ(error->errorDescription(),
              QStringLiteral("模型服务拒绝了认证。请检查 API Key；使用 Tarnwick 官方模型时请重新登录账号。"
                             " 服务说明：Incorrect API key provided."));

    // This status has a text that names its number, where the one for 401 speaks of the key
    // instead. Both end with the message from the provider's error body, here read through another
    // interface style.
    provider->setTurns({test::FakeModelProvider::statusTurn(404)});
    error = llmErrorOf([&] { streamReply(LLMProtocol::responses); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorDescription(), QStringLiteral("模型服务返回 HTTP 404。请检查 API Key、模型和服务状态。"
                                                        " 服务说明：The model does not exist or you do not have access to it."));
}

TEST_F(LLMClientAgainstFake, ARedirectIsNotFollowedSoTheKeyGoesNowhereElse)
{
    // The location is relative and so points back to this same provider, which records what it
    // receives. A redirect that was followed would show up as a second entry in the requests.
    provider->setTurns({Json{{"redirect", {{"status", 307}, {"location", "/v1/elsewhere/"}}}}});
    const auto error = llmErrorOf([&] { streamReply(LLMProtocol::chatCompletions); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, LLMError::redirectRejected());
    const std::vector<Json> requests = provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
}

TEST_F(LLMClientAgainstFake, StoppingMidStreamCancelsAndAbortsTheRequest)
{
    // The body drips; the consumer takes the first event and stops.
    provider->setTurns({Json{{"text", "一个很长很长的回答，一点一点地到来"}, {"pieceSize", 1}, {"drip", true},
                             {"dripDelay", 0.002}}});
    LLMClient client(connectionFor(LLMProtocol::anthropicMessages, provider->baseURL()), QString::fromLatin1(kKey));
    LLMEventStream events = client.stream(conversation(), {});
    std::stop_source stop;
    // Waiting for one event first makes sure that the reply is under way, so the stop below meets
    // a running body and not a request still being set up.
    const std::optional<LLMStreamEvent> first = waitFor(events.next(stop.get_token()));
    ASSERT_TRUE(first);
    // The call is made with the token before the stop is requested, so the stop has to reach a
    // call that was already made.
    auto pending = events.next(stop.get_token());
    stop.request_stop();
    EXPECT_TRUE(isCancelled([&] { waitFor(std::move(pending)); }));
    // The sequence has ended; the provider saw its client go mid-body.
    EXPECT_FALSE(waitFor(events.next()));
    // The client and the stream still exist here, so it is the stop that ended the request and not
    // a destructor. The next test covers the destructors.
    EXPECT_TRUE(test::waitUntil([] { return !provider->abandonedStreams().empty(); }, 10000));
}

TEST_F(LLMClientAgainstFake, DroppingAStreamAfterItsFirstEventAbortsTheRequest)
{
    // The slow drip leaves most of the body unsent when the block below closes. A reply that had
    // already been sent would not count as abandoned.
    provider->setTurns({Json{{"text", "一点一点地到来的回答"}, {"pieceSize", 1}, {"drip", true}, {"dripDelay", 0.002}}});
    {
        LLMClient client(connectionFor(LLMProtocol::chatCompletions, provider->baseURL()), QString::fromLatin1(kKey));
        LLMEventStream events = client.stream(conversation(), {});
        // The block's end destroys the stream and then the client with no stop requested. The
        // check on the provider stands outside it because it needs both to be gone.
        ASSERT_TRUE(waitFor(events.next()));
    }
    EXPECT_TRUE(test::waitUntil([] { return !provider->abandonedStreams().empty(); }, 10000));
}

// --- The HTTP stream on its own -----------------------------------------

class LLMHTTPStreamAgainstFake : public LLMClientAgainstFake {
protected:
    // Builds the request that a client would send but hands it to the test, so that the stream can
    // be driven without LLMClient. The default style is the one whose events are numbered.
    LLMRequest streamRequest(LLMProtocol style = LLMProtocol::responses)
    {
        LLMRequestBuilder builder{connectionFor(style, provider->baseURL()), QString::fromLatin1(kKey)};
        return builder.makeStreamRequest(conversation(), {});
    }
};

TEST_F(LLMHTTPStreamAgainstFake, AFastBodyIsHeldBackAtTheMarkAndArrivesWholeAndInOrder)
{
    // Responses events carry a sequence number: a lost or reordered block
    // breaks the count or the JSON of an event. A body of a few times the
    // mark is held back and let go many times; one barely past the mark
    // has mostly come when nobody reads, and what Qt still holds for the
    // reply when the transfer ends must wait for room like the rest.
    for (const int padding : {3 * 1024 * 1024, 640 * 1024}) {
        SCOPED_TRACE(padding);
        provider->setTurns({Json{{"text", "a"}, {"paddingBytes", padding}}});
        auto stream = LLMHTTPStream::make(streamRequest(), {});
        // The head has to be awaited before the first block, or the read is refused. Waiting for
        // it takes nothing out of the buffer.
        const LLMResponseHead head = waitFor(stream->response());
        EXPECT_EQ(head.statusCode, 200);
        // Nobody reads: the stream stops taking data at the pause mark.
        ASSERT_TRUE(test::waitUntil([&] { return stream->isPaused(); }, 10000));
        // The buffer may pass the mark by the block that reaches it, hence a bound of twice the
        // mark. Holding it for a while shows that nothing more is added once the stream has
        // paused.
        EXPECT_TRUE(test::holdsFor(
            [&] { return stream->statistics().peakBufferedBytes < 2 * LLMHTTPBuffer::kPauseThreshold; }, 300));
        EXPECT_GE(stream->statistics().peakBufferedBytes, LLMHTTPBuffer::kPauseThreshold);

        // Each read makes room, which lets a paused transfer go on until the mark is reached
        // again. An empty optional is the end of the body.
        QByteArray body;
        while (std::optional<QByteArray> block = waitFor(stream->nextChunk()))
            body += *block;
        const LLMHTTPStream::Statistics statistics = stream->statistics();
        EXPECT_GE(statistics.resumptions, 1);
        // Every pause is let go, but one that the body's last bytes made:
        // nothing is left to start again for.
        EXPECT_GE(statistics.resumptions, statistics.suspensions - 1);
        // Together with the check above this allows a difference of at most one: after five
        // suspensions there must be four or five resumptions.
        EXPECT_LE(statistics.resumptions, statistics.suspensions);
        // Checked again after the drain, since the buffer also fills up while the reader is at
        // work.
        EXPECT_LT(statistics.peakBufferedBytes, 2 * LLMHTTPBuffer::kPauseThreshold);

        // The first event has the number 0, and each data line must carry the next one. A gap, a
        // repeat or a swap fails at the first line concerned.
        qint64 nextSequence = 0;
        qint64 deltaBytes = 0;
        bool completed = false;
        // The body is split only once it is whole, because a block may end in the middle of a
        // line. Event names and blank lines are passed over, and the 6 skipped below is the length
        // of "data: ".
        for (const QByteArray& line : body.split('\n')) {
            if (!line.startsWith("data: "))
                continue;
            const Json event = json::parse(line.mid(6));
            ASSERT_EQ(event["sequence_number"].get<qint64>(), nextSequence++);
            if (event["type"] == "response.output_text.delta")
                deltaBytes += static_cast<qint64>(event["delta"].get<std::string>().size());
            completed = completed || event["type"] == "response.completed";
        }
        // The "a" is one byte and so is each padding character: 3145729 bytes for the body of 3
        // MiB, 655361 for the one of 640 KiB.
        EXPECT_EQ(deltaBytes, 1 + padding);
        EXPECT_TRUE(completed);
    }
}

TEST_F(LLMHTTPStreamAgainstFake, StreamsOfOneThreadShareNeitherAConnectionNorACookie)
{
    // The first answer sets a cookie; then two streams run at once, and one
    // more after them. Each comes on a connection of its own (the peer's
    // port tells), and none sends the cookie back. The thread's event
    // dispatcher, which keeps the shared manager, has other children too,
    // as in the application.
    const std::unique_ptr<QObject> stranger = std::make_unique<QObject>(QAbstractEventDispatcher::instance());
    // With the path "/" the cookie would apply to every later request to this host, so its absence
    // below is no matter of paths. The stalls keep the second and third streams open long enough
    // to overlap.
    provider->setTurns({Json{{"text", "a"}, {"headers", {{"Set-Cookie", "session=first; Path=/"}}}},
                        Json{{"text", "b"}, {"stallSeconds", 0.3}}, Json{{"text", "c"}, {"stallSeconds", 0.3}},
                        Json{{"text", "d"}}});
    // Reads a stream to its end. The head must have been awaited before, as each caller does.
    const auto drain = [](const std::shared_ptr<LLMHTTPStream>& stream) {
        QByteArray body;
        while (std::optional<QByteArray> block = waitFor(stream->nextChunk()))
            body += *block;
        return body;
    };
    auto first = LLMHTTPStream::make(streamRequest(), {});
    EXPECT_EQ(waitFor(first->response()).statusCode, 200);
    EXPECT_TRUE(drain(first).contains("response.completed"));

    auto second = LLMHTTPStream::make(streamRequest(), {});
    auto third = LLMHTTPStream::make(streamRequest(), {});
    // Both heads are asked for before either is awaited, so neither stream gets the chance to
    // finish before the other has begun.
    auto secondHead = second->response();
    auto thirdHead = third->response();
    EXPECT_EQ(waitFor(std::move(secondHead)).statusCode, 200);
    EXPECT_EQ(waitFor(std::move(thirdHead)).statusCode, 200);
    EXPECT_TRUE(drain(second).contains("response.completed"));
    EXPECT_TRUE(drain(third).contains("response.completed"));

    auto fourth = LLMHTTPStream::make(streamRequest(), {});
    EXPECT_EQ(waitFor(fourth->response()).statusCode, 200);
    EXPECT_TRUE(drain(fourth).contains("response.completed"));

    const std::vector<Json> requests = provider->requests();
    ASSERT_EQ(requests.size(), 4u);
    // The set keeps each port once. Four requests over three connections would leave three
    // entries, and the size check at the end would fail.
    std::set<int> peers;
    for (const Json& request : requests) {
        peers.insert(request["peer"].get<int>());
        EXPECT_FALSE(request["headers"].contains("cookie")) << request["headers"].dump();
    }
    EXPECT_EQ(peers.size(), 4u);
}

TEST_F(LLMHTTPStreamAgainstFake, CallsOutOfOrderAreRefused)
{
    provider->setTurns({Json{{"text", "hello"}, {"stallSeconds", 0.5}}});
    auto stream = LLMHTTPStream::make(streamRequest(), {});
    // The body before the head.
    auto early = llmErrorOf([&] { waitFor(stream->nextChunk()); });
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, LLMError::invalidResponse());

    waitFor(stream->response());
    // Two reads at once: the second is refused, the first is unaffected.
    auto first = stream->nextChunk();
    auto second = llmErrorOf([&] { waitFor(stream->nextChunk()); });
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, LLMError::invalidResponse());
    // The first read is awaited only after the second was refused, so a refusal that disturbed the
    // pending read would show here.
    const std::optional<QByteArray> block = waitFor(std::move(first));
    ASSERT_TRUE(block);
    // This is the very beginning of the body, so neither of the refused reads took any bytes with
    // it.
    EXPECT_TRUE(block->startsWith("event: response.created"));
}

TEST_F(LLMHTTPStreamAgainstFake, AnErrorStatusIsAHeadWithAReadableBody)
{
    provider->setTurns({test::FakeModelProvider::statusTurn(404)});
    auto stream = LLMHTTPStream::make(streamRequest(LLMProtocol::chatCompletions), {});
    // The stream reports the status as it came and throws nothing. It is LLMClient that turns such
    // a status into LLMError::http, as the tests of the provider's faults show.
    EXPECT_EQ(waitFor(stream->response()).statusCode, 404);
    QByteArray body;
    while (std::optional<QByteArray> block = waitFor(stream->nextChunk()))
        body += *block;
    EXPECT_EQ(json::parse(body)["error"]["code"], "model_not_found");
}

TEST_F(LLMHTTPStreamAgainstFake, ARedirectIsTheFinalHeadAndNoSecondRequestGoesOut)
{
    provider->setTurns({Json{{"redirect", {{"status", 302}, {"location", "/v1/elsewhere/"}}}}});
    auto stream = LLMHTTPStream::make(streamRequest(), {});
    EXPECT_EQ(waitFor(stream->response()).statusCode, 302);
    // Reading to the end makes sure that the reply to the redirect is over before the requests are
    // counted.
    while (waitFor(stream->nextChunk())) {
    }
    // A followed redirect would send its request somewhat later, so the count is watched for a
    // time and not just read once.
    EXPECT_TRUE(test::holdsFor([] { return provider->requests().size() == 1; }, 200));
}

TEST_F(LLMHTTPStreamAgainstFake, CancelAfterACleanEndDropsWhatWasNotRead)
{
    provider->setTurns({Json{{"text", "short"}}});
    auto stream = LLMHTTPStream::make(streamRequest(), {});
    waitFor(stream->response());
    // Let the whole body arrive unread.
    ASSERT_TRUE(test::waitUntil([&] { return stream->statistics().bytesReceived > 0; }));
    // The condition is constantly true, so this is nothing but a wait, and its result carries no
    // information.
    test::holdsFor([] { return true; }, 200);
    stream->cancel();
    // Bytes that had already arrived are not handed out after the cancel. The head fails as well,
    // although it was given out before, and so does a hand-over.
    EXPECT_TRUE(isCancelled([&] { waitFor(stream->nextChunk()); }));
    EXPECT_TRUE(isCancelled([&] { waitFor(stream->response()); }));
    EXPECT_TRUE(isCancelled([&] { stream->deliver([] {}, {}); }));
}

TEST_F(LLMHTTPStreamAgainstFake, ATransportFailureEmptiesTheBufferAndEveryLaterCallFails)
{
    // The connection is cut in the middle of the reply, so there are received bytes that nobody
    // has read when the failure comes.
    provider->setTurns({Json{{"text", "abcdefgh"}, {"pieceSize", 1}, {"cut", true}}});
    auto stream = LLMHTTPStream::make(streamRequest(), {});
    waitFor(stream->response());
    // An empty hand-over serves as the probe: it passes while the stream is sound and throws once
    // the failure is known. It reads nothing, so what had arrived is still unread at that moment.
    ASSERT_TRUE(test::waitUntil([&] {
        return llmErrorOf([&] { stream->deliver([] {}, {}); }).has_value();
    }, 10000));
    // The read gives the failure and not the bytes received before it, so a caller cannot take a
    // torn body for a whole one.
    const auto next = llmErrorOf([&] { waitFor(stream->nextChunk()); });
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, LLMError::network());
    bool ran = false;
    // The step must not run at all after a failure; throwing once it had run would be too late for
    // whatever it hands over.
    const auto delivered = llmErrorOf([&] { stream->deliver([&] { ran = true; }, {}); });
    ASSERT_TRUE(delivered);
    EXPECT_EQ(*delivered, LLMError::network());
    EXPECT_FALSE(ran);
}

TEST_F(LLMHTTPStreamAgainstFake, SilenceBeyondTheIdleLimitIsANetworkFailure)
{
    provider->setTurns({Json{{"text", "late"}, {"stallSeconds", 3}}});
    LLMRequest request = streamRequest();
    // The limit of one second is well below the stall of three, so the silence is cut off long
    // before the provider goes on.
    request.timeout = std::chrono::seconds(1);
    auto stream = LLMHTTPStream::make(request, {});
    // Head and body are read within one lambda, since it does not matter to the test during which
    // of the two the limit is reached.
    const auto error = llmErrorOf([&] {
        waitFor(stream->response());
        while (waitFor(stream->nextChunk())) {
        }
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, LLMError::network());
}

TEST_F(LLMHTTPStreamAgainstFake, TheWholeRequestIsBoundedByTheResourceLimit)
{
    // Data keeps coming at short intervals, so the stream is not silent for long. What runs into
    // the limit of 700 ms is the length of the whole request.
    provider->setTurns({Json{{"text", "dripping slowly past the limit"}, {"drip", true}, {"dripDelay", 0.05}}});
    LLMSessionConfiguration configuration;
    configuration.resourceTimeout = std::chrono::milliseconds(700);
    auto stream = LLMHTTPStream::make(streamRequest(), configuration);
    const auto error = llmErrorOf([&] {
        waitFor(stream->response());
        while (waitFor(stream->nextChunk())) {
        }
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, LLMError::network());
}

TEST_F(LLMHTTPStreamAgainstFake, ADirectProxyGoesStraightAndAnUnreachableProxyFails)
{
    provider->setTurns({Json{{"text", "ok"}}});
    LLMSessionConfiguration direct;
    // An explicit NoProxy rules out a proxy set for the system or the application, so this half
    // does not depend on the machine it runs on.
    direct.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    auto stream = LLMHTTPStream::make(streamRequest(), direct);
    EXPECT_EQ(waitFor(stream->response()).statusCode, 200);

    // A proxy on a closed loopback port: the request goes nowhere else.
    LLMSessionConfiguration proxied;
    proxied.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9);
    auto refused = LLMHTTPStream::make(streamRequest(), proxied);
    // The provider is up and has just answered a direct request. An error here therefore means
    // that the stream did not fall back to a direct connection when its proxy was unreachable.
    const auto error = llmErrorOf([&] { waitFor(refused->response()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, LLMError::network());
}

TEST_F(LLMHTTPStreamAgainstFake, TheSystemsProxyCarriesTheRequestsOfAnOriginFirstAskedAboutUnderIt)
{
    // The system's proxy here is the environment's, on a closed loopback
    // port. The streams of this thread keep one answer per origin for a
    // while, so the origin is one no earlier test asked about (the
    // provider's certificate names localhost too); the answer serves its
    // requests whatever their path.
    struct Environment {
        // An empty optional stands for a variable that was not set, which is not the same as one
        // set to an empty value; the destructor restores the difference.
        std::vector<std::pair<const char*, std::optional<QByteArray>>> saved;
        Environment()
        {
            for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
                saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
            // All six are removed first, because a no_proxy naming localhost, or another spelling
            // with another value, could decide the route in place of the one set below.
            for (const auto& [name, value] : saved)
                qunsetenv(name);
            qputenv("https_proxy", "http://127.0.0.1:9");
        }
        // Runs also when an ASSERT leaves the test early, so later tests find the environment as
        // it was. A variable that was not set before is removed again, https_proxy included.
        ~Environment()
        {
            for (const auto& [name, value] : saved) {
                if (value)
                    qputenv(name, *value);
                else
                    qunsetenv(name);
            }
        }
    } environment;
    provider->setTurns({Json{{"text", "ok"}}});
    const size_t seenBefore = provider->requests().size();
    // Only the host changes and the port stays, so the address still leads to the running
    // provider. A request that went past the proxy would arrive there and be counted.
    QString base = provider->baseURL();
    base.replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost"));
    const LLMRequestBuilder builder{connectionFor(LLMProtocol::chatCompletions, base), QString::fromLatin1(kKey)};
    // The two requests share an origin but not a path. The second one shows that the answer found
    // for the first holds for it too.
    for (const LLMRequest& request : {builder.makeRequest(QStringLiteral("models")),
                                      builder.makeStreamRequest(conversation(), {})}) {
        SCOPED_TRACE(request.url.path().toStdString());
        auto stream = LLMHTTPStream::make(request, {});
        const auto error = llmErrorOf([&] { waitFor(stream->response()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, LLMError::network());
        EXPECT_EQ(provider->requests().size(), seenBefore) << "nothing reached the provider past the proxy";
    }
}

TEST(LLMHTTPStream, ItsDebugDescriptionShowsNothingOfTheRequest)
{
    LLMRequestBuilder builder{connectionFor(LLMProtocol::responses, QStringLiteral("https://127.0.0.1:9/v1")),
                              QString::fromLatin1(kKey)};
    auto stream = LLMHTTPStream::make(builder.makeRequest(QStringLiteral("models")), {});
    QString text;
    // The temporary QDebug writes into the string and is gone at the end of the statement, so the
    // text is complete on the next line. It leaves a space at the end, which trimmed() removes.
    QDebug(&text) << *stream;
    EXPECT_EQ(text.trimmed(), QStringLiteral("LLMHTTPStream(transport: <redacted>)"));
}

// --- The operation control ----------------------------------------------

class RecordingControl final : public LLMOperationControl {
public:
    // How start() treats the request: submit runs the given function, skip returns without running
    // it, and fail throws. A stream has to take the last two as a refusal.
    enum class Start { submit, skip, fail };
    explicit RecordingControl(Start start = Start::submit, bool refuseSteps = false)
        : start_(start), refuseSteps_(refuseSteps)
    {
    }

    // The stream passes in its way of being cancelled, and cancelStream() calls it. Calling that
    // before a stream has set the handler would throw, since an empty std::function cannot be
    // called.
    void setCancellationHandler(std::function<void()> cancel) override { cancel_ = std::move(cancel); }
    // Counted before the outcome is chosen, so an attempt that is skipped or that throws is
    // counted too.
    void start(const std::function<void()>& submit) override
    {
        ++starts;
        if (start_ == Start::fail)
            throw std::runtime_error("not now");
        if (start_ == Start::submit)
            submit();
    }
    // A refusal throws before the step is called, so a refused hand-over is counted but has no
    // effect.
    void perform(const std::function<void()>& step) override
    {
        ++performs;
        if (refuseSteps_)
            throw std::runtime_error("refused");
        step();
    }
    void finish() override { ++finishes; }
    void cancelStream() const { cancel_(); }

    int starts = 0;
    int performs = 0;
    int finishes = 0;

private:
    Start start_;
    bool refuseSteps_;
    std::function<void()> cancel_;
};

TEST_F(LLMHTTPStreamAgainstFake, AControlThatDoesNotSubmitCancelsTheStreamAndNothingIsSent)
{
    // Returning without submitting and throwing look the same from outside: both end in a
    // cancellation, and the text of the exception does not reach the caller.
    for (const auto start : {RecordingControl::Start::skip, RecordingControl::Start::fail}) {
        auto control = std::make_shared<RecordingControl>(start);
        auto stream = LLMHTTPStream::make(streamRequest(), {}, control);
        EXPECT_TRUE(isCancelled([&] { waitFor(stream->response()); }));
        EXPECT_EQ(control->starts, 1);
    }
    // No turns are set, since no request is expected. The wait catches one that would go out late.
    EXPECT_TRUE(test::holdsFor([] { return provider->requests().empty(); }, 300));
}

TEST_F(LLMHTTPStreamAgainstFake, TheControlSubmitsHandsOverAndCanCancel)
{
    // The drip keeps the body coming, so the stream is still at work when the control cancels it.
    provider->setTurns({Json{{"text", "hello"}, {"drip", true}, {"dripDelay", 0.002}}});
    auto control = std::make_shared<RecordingControl>();
    auto stream = LLMHTTPStream::make(streamRequest(), {}, control);
    EXPECT_EQ(waitFor(stream->response()).statusCode, 200);
    EXPECT_EQ(control->starts, 1);
    bool ran = false;
    // The step runs inside the control's perform() and is done when deliver() returns, so the flag
    // can be read straight away.
    stream->deliver([&] { ran = true; }, {});
    EXPECT_TRUE(ran);
    EXPECT_EQ(control->performs, 1);

    // The read is made before the cancel and may be settled either way. Any exception other than a
    // cancellation leaves the try block and fails the test.
    auto pending = stream->nextChunk();
    control->cancelStream();
    // The block may already have come; the call after it cannot.
    try {
        waitFor(std::move(pending));
    } catch (const CancellationError&) {
    }
    EXPECT_TRUE(isCancelled([&] { waitFor(stream->nextChunk()); }));
    EXPECT_EQ(control->finishes, 0); // the owner of the operation ends it
}

TEST_F(LLMHTTPStreamAgainstFake, AControlRefusingAHandOverCancelsOnlyThatHandOver)
{
    provider->setTurns({Json{{"text", "hello"}}});
    auto control = std::make_shared<RecordingControl>(RecordingControl::Start::submit, true);
    auto stream = LLMHTTPStream::make(streamRequest(), {}, control);
    waitFor(stream->response());
    bool ran = false;
    // The control throws a runtime_error, but the caller gets a cancellation. The step is not run.
    EXPECT_TRUE(isCancelled([&] { stream->deliver([&] { ran = true; }, {}); }));
    EXPECT_FALSE(ran);
    // The stream itself goes on.
    EXPECT_TRUE(waitFor(stream->nextChunk()).has_value());
}

AIModelConfiguration profileFor(const QString& provider, const QString& endpoint, const QString& model,
                                std::optional<LLMProtocol> apiProtocol = std::nullopt,
                                std::optional<AIModelNetworkRoute> route = std::nullopt)
{
    // The id repeats the one in connectionFor(). Both the UUID and the endpoint are parsed into
    // optionals and dereferenced unchecked, so callers must pass an endpoint text that can be
    // parsed. A protocol left out means the provider's default, which for "anthropic" is its
    // messages style.
    AIModelConfiguration profile;
    profile.id = *parseUuid(QStringLiteral("6F0B4D0E-8C7A-4C55-9B8E-3D2A1F0E9C11"));
    profile.provider = provider;
    profile.endpoint = *AIModelEndpoint::fromText(endpoint);
    profile.model = model;
    profile.apiProtocol = apiProtocol;
    profile.networkRoute = route;
    return profile;
}

TEST_F(LLMClientAgainstFake, WithAPolicyEachOperationIsDescribedAndEndedOnce)
{
    provider->setTurns({Json{{"text", "好的"}}});
    // Both lists are captured by reference in the policy's hook. They are declared before the
    // policy and the client and so outlive them.
    std::vector<LLMOperationDescriptor> described;
    std::vector<std::shared_ptr<RecordingControl>> controls;
    LLMOperationPolicy policy{profileFor("custom", provider->baseURL(), "fake-model", LLMProtocol::anthropicMessages,
                                         AIModelNetworkRoute::direct),
                              [&](const LLMOperationDescriptor& descriptor) {
                                  // Each operation gets a control of its own. Keeping a second
                                  // pointer to it here lets the counts be read once the operation
                                  // has let go of it.
                                  described.push_back(descriptor);
                                  controls.push_back(std::make_shared<RecordingControl>());
                                  return controls.back();
                              }};
    LLMClient client(connectionFor(LLMProtocol::anthropicMessages, provider->baseURL()), QString::fromLatin1(kKey), {},
                     policy);
    // The client was given a default configuration, so the direct route of the profile is what put
    // NoProxy here.
    EXPECT_EQ(client.configuration().proxy, QNetworkProxy(QNetworkProxy::NoProxy));

    const Reply reply = joined(waitFor(client.stream(conversation(), {}).collect()));
    EXPECT_EQ(reply.text, QStringLiteral("好的"));
    const std::vector<QString> models = waitFor(client.models());
    EXPECT_EQ(models, (std::vector<QString>{"fake-chat-large", "fake-chat-small"}));

    // Two operations in the order they were called: the reply, then the model list. A hook called
    // twice for one operation would make the list longer.
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[0].kind, LLMOperationKind::text);
    EXPECT_EQ(described[0].httpMethod, "POST");
    EXPECT_EQ(described[0].requestURL, QUrl(provider->baseURL() + "/messages"));
    EXPECT_EQ(described[0].networkRoute, AIModelNetworkRoute::direct);
    EXPECT_EQ(described[0].apiProtocol, LLMProtocol::anthropicMessages);
    EXPECT_EQ(described[1].kind, LLMOperationKind::models);
    EXPECT_EQ(described[1].httpMethod, "GET");
    EXPECT_EQ(described[1].requestURL, QUrl(provider->baseURL() + "/models"));
    // Used through the client, each operation is finished exactly once. With a bare stream the
    // count stays at 0, because there the client is not present to end it.
    for (const auto& control : controls) {
        EXPECT_EQ(control->starts, 1);
        EXPECT_EQ(control->finishes, 1);
    }
}

TEST_F(LLMClientAgainstFake, APolicyHookThatThrowsCancelsTheOperationBeforeAnythingIsSent)
{
    // The hook's own exception and its text are not passed on. Callers see a cancellation, the
    // same as when a control refuses to start.
    LLMOperationPolicy policy{profileFor("custom", provider->baseURL(), "fake-model", LLMProtocol::chatCompletions),
                              [](const LLMOperationDescriptor&) -> std::shared_ptr<LLMOperationControl> {
                                  throw std::runtime_error("quota of the day used up");
                              }};
    LLMClient client(connectionFor(LLMProtocol::chatCompletions, provider->baseURL()), QString::fromLatin1(kKey), {},
                     policy);
    EXPECT_TRUE(isCancelled([&] { waitFor(client.models()); }));
    // Asking for the stream does not throw. The refusal comes from the first next(), and the one
    // after it reports a plain end, so a reading loop stops.
    LLMEventStream events = client.stream(conversation(), {});
    EXPECT_TRUE(isCancelled([&] { waitFor(events.next()); }));
    EXPECT_FALSE(waitFor(events.next()));
    EXPECT_TRUE(provider->requests().empty());
}

TEST_F(LLMClientAgainstFake, AStreamThatCannotBeBuiltFailsFirstThenEndsWithoutAnOperation)
{
    int begun = 0;
    LLMOperationPolicy policy{profileFor("custom", provider->baseURL(), "fake-model", LLMProtocol::responses),
                              [&](const LLMOperationDescriptor&) {
                                  ++begun;
                                  return std::make_shared<RecordingControl>();
                              }};
    LLMClient client(connectionFor(LLMProtocol::responses, provider->baseURL()), QString::fromLatin1(kKey), {},
                     policy);
    // One character above the limit, the smallest text that is refused.
    const std::vector<LLMMessage> huge{
        LLMMessage{QStringLiteral("m1"), LLMRole::user, QString(kLLMMessageTextLimit + 1, QLatin1Char('x')), {}}};
    LLMEventStream events = client.stream(huge, {});
    // An empty optional is unequal to any error, so this also fails when nothing is thrown.
    EXPECT_EQ(llmErrorOf([&] { waitFor(events.next()); }), LLMError::oversizedResponse());
    EXPECT_FALSE(waitFor(events.next()));
    // The request is built before the hook is asked. A failure in building therefore leaves no
    // control behind that would still have to be finished.
    EXPECT_EQ(begun, 0);
    EXPECT_TRUE(provider->requests().empty());
}

TEST(LLMClient, APolicyProfileMustBeTheConnectionsOwn)
{
    const QString endpoint = QStringLiteral("https://api.example.test/v1");
    struct Case {
        const char* name;
        AIModelConfiguration profile;
        LLMConnection connection;
        bool accepted;
    };
    LLMConnection custom = connectionFor(LLMProtocol::chatCompletions, endpoint, LLMProvider::custom);
    LLMConnection openAI = connectionFor(LLMProtocol::chatCompletions, endpoint, LLMProvider::openAI);
    // This and the later copies change a single field of an accepted connection, so a refusal can
    // be put down to that field.
    LLMConnection notUuid = custom;
    notUuid.id = QStringLiteral("profile-1");
    LLMConnection anthropic = connectionFor(LLMProtocol::anthropicMessages, endpoint, LLMProvider::anthropic);
    LLMConnection anthropicChat = connectionFor(LLMProtocol::chatCompletions, endpoint, LLMProvider::anthropic);
    LLMConnection otherModel = custom;
    otherModel.model = QStringLiteral("fake-model-2");
    LLMConnection otherURL = custom;
    otherURL.baseURL = endpoint + "/";
    // The endpoint is compared as text: the same address with a slash at its end is already
    // another one. A "gemini" profile belongs to the custom provider, and one for "anthropic"
    // without a protocol matches the messages style and not chat.
    const Case cases[] = {
        {"gemini maps to custom", profileFor("gemini", endpoint, "fake-model"), custom, true},
        {"gemini is not openAI", profileFor("gemini", endpoint, "fake-model"), openAI, false},
        {"id not a UUID", profileFor("custom", endpoint, "fake-model"), notUuid, false},
        {"anthropic defaults to its messages", profileFor("anthropic", endpoint, "fake-model"), anthropic, true},
        {"anthropic is not chat by default", profileFor("anthropic", endpoint, "fake-model"), anthropicChat, false},
        {"another model", profileFor("custom", endpoint, "fake-model"), otherModel, false},
        {"another endpoint text", profileFor("custom", endpoint, "fake-model"), otherURL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook returns no control, which does not matter here: the client is constructed and
        // no operation is started.
        LLMOperationPolicy policy{c.profile, [](const LLMOperationDescriptor&) { return nullptr; }};
        // The comparison of profile and connection is made in the constructor, so building a
        // temporary client is the whole test.
        const auto error = llmErrorOf([&] { LLMClient(c.connection, QString::fromLatin1(kKey), {}, policy); });
        if (c.accepted)
            EXPECT_FALSE(error);
        else
            EXPECT_EQ(error, LLMError::invalidConnection());
    }
    // Without a policy the id is not checked; a system route keeps the proxy given.
    LLMSessionConfiguration configuration;
    configuration.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example.test"), 3128);
    // The very connection that was refused above for its id is accepted here, as there is no
    // profile to compare it with.
    LLMClient plain(notUuid, QString::fromLatin1(kKey), configuration);
    EXPECT_EQ(plain.configuration().proxy, configuration.proxy);
    // The configuration sets only the proxy, so this is the default limit for a whole request:
    // 600000 ms, or ten minutes.
    EXPECT_EQ(plain.configuration().resourceTimeout, std::chrono::milliseconds(600000));
    LLMOperationPolicy system{profileFor("custom", endpoint, "fake-model", std::nullopt, AIModelNetworkRoute::system),
                              [](const LLMOperationDescriptor&) { return nullptr; }};
    EXPECT_EQ(LLMClient(custom, QString::fromLatin1(kKey), configuration, system).configuration().proxy,
              configuration.proxy);
    // Unusable settings fail at construction.
    EXPECT_EQ(llmErrorOf([&] { LLMClient(custom, QStringLiteral("  ")); }), LLMError::invalidKey());
}

// --- The model list -----------------------------------------------------

TEST_F(LLMClientAgainstFake, TheModelListIsDeduplicatedSortedAndChecked)
{
    // Each case sets exactly one of ids and error, and the loop picks its check by whether ids is
    // present.
    struct Case {
        const char* name;
        Json answer; // a fixed answer for GET /v1/models
        std::optional<std::vector<QString>> ids;
        std::optional<LLMError> error;
    };
    const std::string big(static_cast<size_t>(LLMClient::kModelsBodyLimit), ' ');
    // The JSON text with the id "z" is 21 characters long. Cutting 21 spaces from a filler as long
    // as the limit gives a body of exactly the limit, which passes; cutting 20 gives one byte
    // more, which is refused. Trailing spaces are valid in JSON, so size alone decides. In the
    // first case a repeated, an empty and a missing id are dropped, leaving a and b.
    const Case cases[] = {
        {"duplicates and gaps",
         Json{{"body", R"({"object":"list","data":[{"id":"b"},{"id":"a"},{"id":"b"},{"id":""},{"object":"model"}]})"}},
         std::vector<QString>{"a", "b"}, std::nullopt},
        {"empty list", Json{{"body", R"({"data":[]})"}}, std::vector<QString>{}, std::nullopt},
        {"error inside 200", Json{{"body", R"({"error":{"message":"no"}})"}}, std::nullopt, LLMError::providerError()},
        {"empty object", Json{{"body", "{}"}}, std::nullopt, LLMError::invalidResponse()},
        {"data not a list", Json{{"body", R"({"data":{"id":"a"}})"}}, std::nullopt, LLMError::invalidResponse()},
        {"401 unread", Json{{"status", 401}, {"body", "not json at all"}}, std::nullopt, LLMError::http(401)},
        {"307", Json{{"status", 307}, {"headers", {{"Location", "/v2/models"}}}}, std::nullopt,
         LLMError::redirectRejected()},
        {"exactly 4 MiB", Json{{"body", R"({"data":[{"id":"z"}]})" + big.substr(21)}}, std::vector<QString>{"z"},
         std::nullopt},
        {"one byte over", Json{{"body", R"({"data":[{"id":"z"}]})" + big.substr(20)}}, std::nullopt,
         LLMError::oversizedResponse()},
    };
    // One client serves all cases, so a list that failed must not spoil the next one.
    LLMClient client(connectionFor(LLMProtocol::responses, provider->baseURL()), QString::fromLatin1(kKey));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider->setControl(Json{{"responses", {{"GET /v1/models", c.answer}}}});
        if (c.ids) {
            EXPECT_EQ(waitFor(client.models()), *c.ids);
        } else {
            EXPECT_EQ(llmErrorOf([&] { waitFor(client.models()); }), c.error);
        }
    }
}

TEST_F(LLMClientAgainstFake, BothProvidersModelListsAreRead)
{
    // Given in reverse order, so that the expected result shows the sorting.
    provider->setControl(Json{{"models", {"model-b", "model-a"}}});
    for (const LLMProtocol style : {LLMProtocol::chatCompletions, LLMProtocol::anthropicMessages}) {
        LLMClient client(connectionFor(style, provider->baseURL()), QString::fromLatin1(kKey));
        EXPECT_EQ(waitFor(client.models()), (std::vector<QString>{"model-a", "model-b"}));
    }
    const std::vector<Json> requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request is the one of the messages style, after the order of the loop above. It
    // sends the bare key and a version header for the model list too.
    EXPECT_EQ(requests[1]["headers"]["x-api-key"], kKey);
    EXPECT_EQ(requests[1]["headers"]["anthropic-version"], "2023-06-01");
}

TEST_F(LLMClientAgainstFake, StoppingTheModelListCancelsIt)
{
    // The answer is held back for five seconds, far longer than the 100 ms after which the stop is
    // requested, so the list is still being waited for at that moment.
    provider->setControl(Json{{"responses", {{"GET /v1/models", {{"body", R"({"data":[]})"}, {"stallSeconds", 5}}}}}});
    LLMClient client(connectionFor(LLMProtocol::responses, provider->baseURL()), QString::fromLatin1(kKey));
    std::stop_source stop;
    auto pending = client.models(stop.get_token());
    const QObject frame; // the timer ends with this frame, whenever the list ends
    // The timer fires from the event loop while the wait below is running. Its lambda refers to
    // the stop source, which is declared before the frame and so is still there until the timer is
    // gone.
    QTimer::singleShot(100, &frame, [&] { stop.request_stop(); });
    EXPECT_TRUE(isCancelled([&] { waitFor(std::move(pending)); }));
}

} // namespace
} // namespace tw
