// The tool-calling client's request (URL, headers, checks, size limit, route)
// and its reader over a scripted transport: the response head, bodies cut
// anywhere, the end of a reply, cancellation and release.

#include "ai/ops/model/AIOpsModelClient.h"

#include "ai/ops/model/AIOpsModelTestSupport.h"
#include "foundation/Completion.h"

#include <QNetworkProxy>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>

namespace tw {
namespace {

using test::aiOpsProfile;
using test::llmErrorKindOf;

// The defaults, one tool and 256 output tokens, lie inside the limits that the client checks, so a
// test that changes one argument sees the effect of that argument alone. The profile goes in as it
// is, valid or not.
AIOpsModelRequest request(const AIModelConfiguration& profile, int tools = 1, int outputTokens = 256)
{
    AIOpsModelRequest r;
    r.profile = profile;
    r.instructions = QStringLiteral("Be brief.");
    r.messages = {AIWireMessage{AIWireMessage::Role::user, QStringLiteral("hi"), {}, std::nullopt, std::nullopt}};
    std::vector<AIOpsToolSchema> schemas;
    // The tools are named t0, t1 and so on, so a request for twenty of them carries twenty
    // different names.
    for (int i = 0; i < tools; ++i)
        schemas.push_back(AIOpsToolSchema{QStringLiteral("t%1").arg(i), QStringLiteral("d"), AIJSONValue::object()});
    r.tools = std::move(schemas);
    r.maximumOutputTokens = outputTokens;
    return r;
}

TEST(AIOpsModelClientRequest, PathAndAuthenticationByInterface)
{
    struct Case {
        const char* provider;
        const char* endpoint;
        const char* url;
        bool anthropic;
    };
    // The two gemini rows differ only in the slash that ends the endpoint and expect the same URL,
    // so joining must neither double the slash nor lose the last path segment. The rest of the
    // path follows the interface: chat/completions, responses or messages.
    const Case cases[] = {
        {"gemini", "https://gw.example.test/api/v1", "https://gw.example.test/api/v1/chat/completions", false},
        {"gemini", "https://gw.example.test/api/v1/", "https://gw.example.test/api/v1/chat/completions", false},
        {"openai", "https://gw.example.test/v1", "https://gw.example.test/v1/responses", false},
        {"anthropic", "https://gw.example.test/v1", "https://gw.example.test/v1/messages", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.endpoint);
        const LLMRequest built = AIOpsModelClient::makeURLRequest(
            request(aiOpsProfile(QString::fromLatin1(c.provider), QString::fromLatin1(c.endpoint))), QStringLiteral("sk-1"));
        EXPECT_EQ(built.url.toString(), QString::fromLatin1(c.url));
        EXPECT_EQ(built.method, QByteArray("POST"));
        EXPECT_EQ(built.timeout, std::chrono::seconds(120));
        EXPECT_EQ(built.header("Content-Type"), QByteArray("application/json"));
        EXPECT_EQ(built.header("Accept"), QByteArray("text/event-stream"));
        // A header that was not set tests as false, so these branches check both that the key is
        // in the header its interface wants and that it is not sent a second time in the other
        // style's header.
        if (c.anthropic) {
            EXPECT_EQ(built.header("x-api-key"), QByteArray("sk-1"));
            EXPECT_EQ(built.header("anthropic-version"), QByteArray("2023-06-01"));
            EXPECT_FALSE(built.header("Authorization"));
        } else {
            EXPECT_EQ(built.header("Authorization"), QByteArray("Bearer sk-1"));
            EXPECT_FALSE(built.header("x-api-key"));
        }
        EXPECT_EQ(Json::parse(built.body.toStdString()).at("model"), "probe-model");
    }
}

TEST(AIOpsModelClientRequest, RefusesUnusableKeysLimitsAndToolCounts)
{
    struct Case {
        const char* label;
        const char* provider;
        QString key;
        int tools;
        int outputTokens;
        bool accepted;
    };
    // The upper limits are tested in pairs, the last accepted value and the first refused one,
    // such as 8192 and 8193 tokens. The ceiling depends on the provider: deepseek may ask for
    // 393216. The row with 0 tokens uses deepseek as well, so the lower bound holds even where the
    // ceiling is high.
    const Case cases[] = {
        {"line feed in the key", "openai", QStringLiteral("sk\n1"), 1, 256, false},
        {"tab in the key", "openai", QStringLiteral("sk\t1"), 1, 256, false},
        {"format character in the key", "openai", QStringLiteral(u"sk\u200B1"), 1, 256, false},
        {"empty key", "openai", QString(), 1, 256, false},
        {"8192 tokens", "openai", QStringLiteral("k"), 1, 8192, true},
        {"8193 tokens", "openai", QStringLiteral("k"), 1, 8193, false},
        {"deepseek 393216 tokens", "deepseek", QStringLiteral("k"), 1, 393216, true},
        {"deepseek 393217 tokens", "deepseek", QStringLiteral("k"), 1, 393217, false},
        {"0 tokens", "deepseek", QStringLiteral("k"), 1, 0, false},
        {"20 tools", "openai", QStringLiteral("k"), 20, 256, true},
        {"21 tools", "openai", QStringLiteral("k"), 21, 256, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto kind = llmErrorKindOf([&] {
            AIOpsModelClient::makeURLRequest(request(aiOpsProfile(QString::fromLatin1(c.provider)), c.tools, c.outputTokens), c.key);
        });
        // An accepted request must throw nothing, which llmErrorKindOf reports as nullopt. The
        // kind is wrapped in std::optional because the two branches of the conditional would
        // otherwise have no common type.
        EXPECT_EQ(kind, c.accepted ? std::nullopt : std::optional(LLMError::Kind::invalidConnection));
    }
}

TEST(AIOpsModelClientRequest, BodyOfExactlyOneMebibyteIsSentOneByteMoreIsNot)
{
    auto r = request(aiOpsProfile(QStringLiteral("openai")));
    r.instructions.clear();
    // With the instructions empty, this size is what the rest of the body costs: the JSON around
    // them, the message and the tool.
    const auto size = AIOpsModelClient::makeURLRequest(r, QStringLiteral("k")).body.size();
    // An x takes one byte in JSON and needs no escape, so characters and bytes count the same. If
    // the rest took 400 bytes, 1048576 - 400 = 1048176 of them would fill the body to the limit.
    r.instructions = QString(AIOpsModelClient::kMaximumBodyBytes - size, QLatin1Char('x'));
    EXPECT_EQ(AIOpsModelClient::makeURLRequest(r, QStringLiteral("k")).body.size(), AIOpsModelClient::kMaximumBodyBytes);
    r.instructions += QLatin1Char('x');
    // The kind says response, but it is also the one used for a request body over the limit, and
    // it is thrown while the request is being built.
    EXPECT_EQ(llmErrorKindOf([&] { AIOpsModelClient::makeURLRequest(r, QStringLiteral("k")); }),
              LLMError::Kind::oversizedResponse);
}

TEST(AIOpsModelClientRequest, RouteDecidesTheProxy)
{
    auto profile = aiOpsProfile();
    // A direct route sets an explicit NoProxy, while the system route and an unset route leave the
    // proxy value absent. The two outcomes must stay distinct: an absent proxy does not mean a
    // direct connection.
    profile.networkRoute = AIModelNetworkRoute::direct;
    const auto direct = AIOpsModelClient::transportConfiguration(profile);
    ASSERT_TRUE(direct.proxy);
    EXPECT_EQ(direct.proxy->type(), QNetworkProxy::NoProxy);
    profile.networkRoute = AIModelNetworkRoute::system;
    EXPECT_FALSE(AIOpsModelClient::transportConfiguration(profile).proxy);
    profile.networkRoute.reset();
    EXPECT_FALSE(AIOpsModelClient::transportConfiguration(profile).proxy);
}

// The first failure of a stream, as the consumer sees it.
std::exception_ptr firstFailure(AIOpsModelEventStream& stream)
{
    try {
        waitFor(stream.next());
    } catch (...) {
        // The exception is kept whole, whatever its type, so that a caller can tell a cancellation
        // from an LLMError afterwards.
        return std::current_exception();
    }
    return nullptr;
}

std::optional<LLMError::Kind> kindOf(const std::exception_ptr& failure)
{
    // Rethrowing a null exception_ptr is undefined behaviour, hence the check. A stream that did
    // not fail gives nullopt, which no expected kind equals.
    return llmErrorKindOf([&] {
        if (failure)
            std::rethrow_exception(failure);
    });
}

TEST(AIOpsModelClientStream, RefusesRequestsThatDoNotMatchTheClientsProfile)
{
    const auto profile = aiOpsProfile();
    AIOpsModelClient client(profile);
    auto edited = profile;
    edited.model = QStringLiteral("other-model");
    // stream() itself does not throw for a mismatch. The refusal is stored in the stream and comes
    // out of the first next(), which is why the call stands outside any try block.
    auto refused = client.stream(request(edited), QStringLiteral("k"));
    EXPECT_EQ(kindOf(firstFailure(refused)), LLMError::Kind::invalidConnection);

    // The unchanged profile gets past the check: it fails later, on the bad
    // key, without any request sent.
    auto accepted = client.stream(request(profile), QStringLiteral("bad\nkey"));
    EXPECT_EQ(kindOf(firstFailure(accepted)), LLMError::Kind::invalidConnection);
    auto invalid = aiOpsProfile(QStringLiteral("custom"), QStringLiteral("http://plain.example.test/v1"));
    // This client has no profile to compare with, so the request's own validation decides. The
    // temporary client is gone before the stream is read, so the stream must not depend on the
    // client's lifetime.
    auto unvalidated = AIOpsModelClient().stream(request(invalid), QStringLiteral("k"));
    EXPECT_EQ(kindOf(firstFailure(unvalidated)), LLMError::Kind::network) << "a profile that fails validation";
}

TEST(AIOpsModelClientStream, PolicyProfileMustMatchAndItsFailureIsACancellation)
{
    const auto profile = aiOpsProfile();
    int begun = 0;
    // The return type is written out because the body only throws; without it the lambda would
    // return void and not fit the policy. The counter shows whether a request got as far as the
    // policy.
    LLMOperationPolicy refusing{profile, [&begun](const LLMOperationDescriptor& descriptor) -> std::shared_ptr<LLMOperationControl> {
                                    ++begun;
                                    EXPECT_EQ(descriptor.kind, LLMOperationKind::capabilityProbe);
                                    EXPECT_EQ(descriptor.requestURL.toString(),
                                              QStringLiteral("https://models.example.test/v1/chat/completions"));
                                    // The policy throws an ordinary runtime_error, yet the
                                    // consumer must see a cancellation: a refusal by the policy is
                                    // not reported as a failure of the model.
                                    throw std::runtime_error("no");
                                }};
    AIOpsModelClient client(std::nullopt, std::nullopt, refusing);
    // The comparison with the policy's profile comes before the policy is asked, so begun is still
    // 0 after this request.
    auto other = profile;
    other.model = QStringLiteral("m2");
    auto mismatched = client.stream(request(other), QStringLiteral("k"));
    EXPECT_EQ(kindOf(firstFailure(mismatched)), LLMError::Kind::invalidConnection);
    EXPECT_EQ(begun, 0);

    auto probe = request(profile);
    // This flag is what turns the descriptor's kind into capabilityProbe, which the policy above
    // expects.
    probe.isCapabilityProbe = true;
    auto cancelled = client.stream(probe, QStringLiteral("k"));
    EXPECT_TRUE(isCancellation(firstFailure(cancelled)));
    EXPECT_EQ(begun, 1);
}

// A transport that plays a scripted response and counts what the reader did.
class ScriptedTransport final : public LLMStreamTransport {
public:
    // The default head passes the reader's checks, and its charset parameter shows that the
    // content type need not be the bare media type.
    LLMResponseHead head{200, "text/event-stream; charset=utf-8"};
    std::deque<QByteArray> chunks;
    // After the last chunk: wait until cancelled instead of ending the body.
    bool hangAtEnd = false;
    // Counts calls, not blocks: a call that throws or that reports the end of the body is
    // included.
    int chunkReads = 0;
    // Serves both as a counter for the tests and as the flag that the transfer is over; from the
    // first cancel on, the other methods throw.
    int cancels = 0;

    // The stop token is ignored here and in nextChunk, so a reader has to call cancel() to end a
    // wait. Relying on the token alone would leave the hanging read waiting.
    QCoro::Task<LLMResponseHead> response(std::stop_token) override
    {
        if (cancels)
            throw CancellationError();
        co_return head;
    }
    QCoro::Task<std::optional<QByteArray>> nextChunk(std::stop_token) override
    {
        ++chunkReads;
        if (cancels)
            throw CancellationError();
        if (!chunks.empty()) {
            // The block is copied out first, because pop_front destroys the element that front()
            // refers to.
            QByteArray block = chunks.front();
            chunks.pop_front();
            co_return block;
        }
        // The wait ends when cancel() finishes the completion, so waking up can only mean
        // cancellation and the read throws instead of returning a block.
        if (hangAtEnd) {
            Completion<>::Awaiter waiting{cancelled_};
            co_await waiting;
            throw CancellationError();
        }
        co_return std::nullopt;
    }
    // The step runs synchronously, and not at all once the transfer is cancelled or a stop is
    // requested, so nothing is delivered after that point.
    void deliver(const std::function<void()>& step, const std::stop_token& stop) override
    {
        if (cancels || stop.stop_requested())
            throw CancellationError();
        step();
    }
    void cancel() override
    {
        // The count goes up before the completion is finished, so a read resumed by it already
        // finds the transport cancelled.
        ++cancels;
        cancelled_->finish();
    }

private:
    std::shared_ptr<Completion<>> cancelled_ = Completion<>::make();
};

// Keeps the transport reachable beside the stream that reads from it. A test may still change head
// or hangAtEnd after construction, as long as it does so before the first next(), since building
// the reader does not read.
struct Scripted {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<AIOpsHTTPEventReader> reader;
    AIOpsModelEventStream stream;

    explicit Scripted(LLMProtocol protocol, std::vector<QByteArray> chunks = {})
    {
        transport->chunks.assign(chunks.begin(), chunks.end());
        reader = std::make_shared<AIOpsHTTPEventReader>(transport, protocol);
        stream = AIOpsModelEventStream(reader);
    }
};

const QByteArray kChatReply = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"O\"}}]}\n\n"
                              "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"K\"},\"finish_reason\":\"stop\"}]}\n\n"
                              "data: [DONE]\n\n";

// The last chunk holds what is left: 5 bytes split every 2 give 2, 2 and 1. The size must be above
// zero, or the loop would not advance.
std::vector<QByteArray> splitEvery(const QByteArray& body, qsizetype size)
{
    std::vector<QByteArray> chunks;
    for (qsizetype at = 0; at < body.size(); at += size)
        chunks.push_back(body.mid(at, size));
    return chunks;
}

TEST(AIOpsModelReader, SameEventsHoweverTheBodyIsCutAndWithCRLFOrBOM)
{
    Scripted plain(LLMProtocol::chatCompletions, {kChatReply});
    const auto expected = waitFor(plain.stream.collect());
    // The four events are the texts O and K, the wire state and the finish.
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(test::textOf(expected), QStringLiteral("OK"));

    QByteArray crlf = kChatReply;
    crlf.replace("\n", "\r\n");
    struct Case {
        const char* label;
        std::vector<QByteArray> chunks;
    };
    // The first line of the reply is 55 bytes long, so in the CR LF version the first CR is at
    // index 55 and a chunk size of 56 ends the first chunk between CR and LF. A decoder that took
    // the LF at the start of the next chunk for another line end would see a blank line and end
    // the event early.
    const Case cases[] = {
        {"one byte at a time", splitEvery(kChatReply, 1)},
        {"CR LF, split between CR and LF", splitEvery(crlf, crlf.indexOf('\r') + 1)},
        {"CR LF, byte by byte", splitEvery(crlf, 1)},
        {"byte-order mark first", {QByteArray("\xEF\xBB\xBF") + kChatReply}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Scripted scripted(LLMProtocol::chatCompletions, c.chunks);
        EXPECT_EQ(waitFor(scripted.stream.collect()), expected);
    }
}

TEST(AIOpsModelReader, ResponseHeadChecks)
{
    struct Case {
        int status;
        QByteArray contentType;
        LLMError expected;
    };
    // The first two rows have a good content type and the last two a good status, so each row
    // fails for one reason. A missing content type counts as a wrong one.
    const Case cases[] = {
        {302, "text/event-stream", LLMError::redirectRejected()},
        {404, "text/event-stream", LLMError::http(404)},
        {200, "application/json", LLMError::invalidResponse()},
        {200, "", LLMError::invalidResponse()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Scripted scripted(LLMProtocol::chatCompletions, {kChatReply});
        scripted.transport->head = LLMResponseHead{c.status, c.contentType};
        try {
            waitFor(scripted.stream.next());
            ADD_FAILURE() << "no failure";
        } catch (const LLMError& error) {
            EXPECT_EQ(error, c.expected);
            // An error status's body is read for the provider's words (an
            // event stream holds none).
            if (error.kind() == LLMError::Kind::http) {
                EXPECT_TRUE(error.providerMessage().isEmpty());
            }
        }
        if (c.expected.kind() != LLMError::Kind::http) {
            EXPECT_EQ(scripted.transport->chunkReads, 0) << "the body is not read";
        }
        // The transfer is released exactly once on each of these failures, also when the body of
        // an error status was read first.
        EXPECT_EQ(scripted.transport->cancels, 1);
    }
}

TEST(AIOpsModelReader, BodyEndingBeforeTheEndMarkerIsIncomplete)
{
    QByteArray cut = kChatReply;
    // This removes the 14 bytes of the end marker and leaves the finish reason in place, so the
    // reply looks complete except for [DONE].
    cut.chop(QByteArray("data: [DONE]\n\n").size());
    Scripted scripted(LLMProtocol::chatCompletions, {cut});
    std::vector<AIOpsModelEvent> received;
    try {
        while (auto event = waitFor(scripted.stream.next()))
            received.push_back(*event);
        ADD_FAILURE() << "no failure";
    } catch (const LLMError& error) {
        EXPECT_EQ(error.kind(), LLMError::Kind::incomplete);
    }
    EXPECT_EQ(test::textOf(received), QStringLiteral("OK")) << "events before the failure stay with the consumer";
    // The failure is reported once. A further next() gives the end of the sequence, not the same
    // error again.
    EXPECT_FALSE(waitFor(scripted.stream.next())) << "the sequence has ended";
}

TEST(AIOpsModelReader, StopsReadingAtTheEndOfTheReply)
{
    // One event follows [DONE] within the same chunk and another in a second chunk. The first must
    // be dropped and the second never fetched.
    Scripted scripted(LLMProtocol::chatCompletions, {kChatReply + "data: {\"choices\":[]}\n\n", "data: more\n\n"});
    scripted.transport->hangAtEnd = true;
    const auto events = waitFor(scripted.stream.collect());
    EXPECT_EQ(test::finishOf(events), AIOpsFinishReason::stop);
    EXPECT_EQ(scripted.transport->chunkReads, 1) << "the rest of the body is never asked for";
    EXPECT_EQ(scripted.transport->cancels, 1);
}

TEST(AIOpsModelReader, BodyLimitCountsEveryByte)
{
    // A comment line of 1 MiB is fine for the decoder; sixteen of them and
    // one byte more pass the body limit.
    const QByteArray comment = ":" + QByteArray(1048574, 'c') + "\n";
    // Each comment is 1 + 1048574 + 1 = 1048576 bytes, so sixteen make 16777216 and the single
    // line feed brings the body to 16777217.
    std::vector<QByteArray> chunks(16, comment);
    chunks.push_back("\n");
    Scripted scripted(LLMProtocol::chatCompletions, chunks);
    try {
        // Comments produce no event, so this one call keeps reading through the chunks until the
        // limit stops it.
        waitFor(scripted.stream.next());
        ADD_FAILURE() << "no failure";
    } catch (const LLMError& error) {
        EXPECT_EQ(error.kind(), LLMError::Kind::oversizedResponse);
    }
}

TEST(AIOpsModelReader, CancellingWhileWaitingForAChunkCancelsTheTransfer)
{
    Scripted scripted(LLMProtocol::chatCompletions, {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"O\"}}]}\n\n"});
    scripted.transport->hangAtEnd = true;
    // Taking the one available event first makes the next read go back to the transport, where it
    // hangs.
    ASSERT_TRUE(waitFor(scripted.stream.next()));
    std::stop_source stop;
    const QObject frame; // the timer ends with this frame, whenever the read ends
    // A zero timer fires from the event loop, so the stop arrives once next() is already under
    // way. The frame is declared after the stop source and destroyed before it, so the timer
    // cannot touch a dead object.
    QTimer::singleShot(0, &frame, [&stop] { stop.request_stop(); });
    try {
        waitFor(scripted.stream.next(stop.get_token()));
        ADD_FAILURE() << "no failure";
    } catch (const CancellationError&) {
    }
    EXPECT_GE(scripted.transport->cancels, 1);
}

TEST(AIOpsModelReader, ReleasingTheSequenceCancelsTheTransfer)
{
    auto scripted = std::make_unique<Scripted>(LLMProtocol::chatCompletions, std::vector<QByteArray>{kChatReply});
    // This extra reference keeps the transport alive after the reset, so that its count can still
    // be read.
    const auto transport = scripted->transport;
    ASSERT_TRUE(waitFor(scripted->stream.next()));
    EXPECT_EQ(transport->cancels, 0);
    scripted.reset();
    EXPECT_EQ(transport->cancels, 1);
}

TEST(AIOpsModelReader, ParserFailuresAreMappedForTheConsumer)
{
    struct Case {
        const char* label;
        QByteArray body;
        LLMError::Kind expected;
    };
    // Text that is no JSON makes the parser throw a JSON error, which the reader turns into a
    // network failure. In the second row the byte C3 opens a two-byte sequence that 28 cannot
    // continue, and the line is refused for its encoding.
    const Case cases[] = {
        {"data that is no JSON", "data: {oops\n\n", LLMError::Kind::network},
        {"a line that is not UTF-8", "data: \xC3\x28\n\n", LLMError::Kind::invalidResponse},
        {"a provider error", "event: error\ndata: {}\n\n", LLMError::Kind::providerError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Scripted scripted(LLMProtocol::responses, {c.body});
        try {
            waitFor(scripted.stream.next());
            ADD_FAILURE() << "no failure";
        } catch (const LLMError& error) {
            EXPECT_EQ(error.kind(), c.expected);
        }
    }
}

} // namespace
} // namespace tw
