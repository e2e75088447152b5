#include "ai/llm/LLMError.h"
#include "ai/llm/LLMEventReader.h"
#include "foundation/Async.h"
#include "foundation/Completion.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <deque>

namespace tw {
namespace {

// A response whose head and body blocks are scripted; it can stall after its
// blocks until cancelled, or fail there.
class ScriptedTransport : public LLMStreamTransport {
public:
    LLMResponseHead head{200, "text/event-stream; charset=utf-8"};
    std::deque<QByteArray> blocks;
    bool stallAfterBlocks = false;
    std::exception_ptr failureAfterBlocks;
    int cancels = 0;
    int blocksRead = 0;

    QCoro::Task<LLMResponseHead> response(std::stop_token) override
    {
        if (cancelled_)
            throw CancellationError();
        co_return head;
    }

    QCoro::Task<std::optional<QByteArray>> nextChunk(std::stop_token) override
    {
        if (cancelled_)
            throw CancellationError();
        if (!blocks.empty()) {
            QByteArray block = blocks.front();
            blocks.pop_front();
            ++blocksRead;
            co_return block;
        }
        if (failureAfterBlocks)
            std::rethrow_exception(failureAfterBlocks);
        if (stallAfterBlocks) {
            const auto cancelled = cancelledSignal_;
            Completion<void>::Awaiter waiting{cancelled};
            co_await waiting;
            throw CancellationError();
        }
        co_return std::nullopt;
    }

    void deliver(const std::function<void()>& step, const std::stop_token& stop) override
    {
        if (cancelled_ || stop.stop_requested())
            throw CancellationError();
        step();
    }

    void cancel() override
    {
        ++cancels;
        cancelled_ = true;
        cancelledSignal_->finish();
    }

private:
    bool cancelled_ = false;
    std::shared_ptr<Completion<void>> cancelledSignal_ = Completion<void>::make();
};

struct ReaderFixture {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    int finishes = 0;
    std::unique_ptr<LLMEventReader> reader;

    explicit ReaderFixture(LLMProtocol style = LLMProtocol::chatCompletions)
    {
        reader = std::make_unique<LLMEventReader>(transport, style, [this] { ++finishes; });
    }

    void setBody(const QByteArray& body, qsizetype blockSize)
    {
        for (qsizetype at = 0; at < body.size(); at += blockSize)
            transport->blocks.push_back(body.mid(at, blockSize));
    }

    // Reads to the end; the error kind when it fails ("cancelled" for a
    // cancellation).
    std::vector<LLMStreamEvent> readAll(std::string* failure = nullptr)
    {
        std::vector<LLMStreamEvent> events;
        try {
            while (auto event = waitFor(reader->next()))
                events.push_back(*event);
        } catch (const LLMError& error) {
            if (failure)
                *failure = error.errorDescription().toStdString();
        } catch (const CancellationError&) {
            if (failure)
                *failure = "cancelled";
        }
        return events;
    }
};

QByteArray chatChunk(const char* content)
{
    return QByteArray(R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":")") +
           content + R"("},"logprobs":null,"finish_reason":null}]})" "\n\n";
}

const QByteArray kChatBody = chatChunk("Hel") + chatChunk("lo") +
                             R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})" "\n\n"
                             "data: [DONE]\n\n";

std::string describe(const LLMError& error) { return error.errorDescription().toStdString(); }

TEST(LLMEventReader, ReadsAWholeReplyInAnyBlocksThenEnds)
{
    for (const qsizetype blockSize : {kChatBody.size(), qsizetype(1), qsizetype(7)}) {
        SCOPED_TRACE(blockSize);
        ReaderFixture fixture;
        fixture.setBody(kChatBody, blockSize);
        std::string failure;
        const auto events = fixture.readAll(&failure);
        EXPECT_EQ(failure, "");
        EXPECT_EQ(events, (std::vector<LLMStreamEvent>{LLMStreamEvent::textDelta("Hel"), LLMStreamEvent::textDelta("lo"),
                                                       LLMStreamEvent::usage({5, 2, 7}), LLMStreamEvent::finished()}));
        EXPECT_TRUE(fixture.reader->isEnded());
        EXPECT_EQ(fixture.finishes, 1) << "the operation learns of the end once";
        EXPECT_EQ(fixture.transport->cancels, 1);
        EXPECT_EQ(waitFor(fixture.reader->next()), std::nullopt) << "an ended reader stays ended";
        fixture.reader.reset();
        EXPECT_EQ(fixture.finishes, 1);
    }
}

TEST(LLMEventReader, JudgesTheResponseHead)
{
    struct Case {
        int status;
        QByteArray contentType;
        std::optional<LLMError> error;
    };
    const Case cases[] = {
        {200, "text/event-stream", std::nullopt},
        {200, "Text/Event-Stream; charset=UTF-8", std::nullopt},
        {204, " text/event-stream ;charset=utf-8", std::nullopt},
        {200, "application/json", LLMError::invalidResponse()},
        {200, "text/event-streams", LLMError::invalidResponse()},
        {200, "", LLMError::invalidResponse()},
        {302, "text/event-stream", LLMError::redirectRejected()},
        {399, "text/event-stream", LLMError::redirectRejected()},
        {429, "text/event-stream", LLMError::http(429)},
        {401, "application/json", LLMError::http(401)},
        {199, "text/event-stream", LLMError::http(199)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.contentType.toStdString());
        ReaderFixture fixture;
        fixture.transport->head = {c.status, c.contentType};
        fixture.setBody("data: [DONE]\n\n", 100);
        try {
            const auto event = waitFor(fixture.reader->next());
            EXPECT_FALSE(c.error);
            EXPECT_EQ(event, LLMStreamEvent::finished());
        } catch (const LLMError& error) {
            ASSERT_TRUE(c.error) << describe(error);
            EXPECT_EQ(error, *c.error);
            // An error status's body is read for the provider's own words
            // (it is not an event stream: "[DONE]" here gives none); the body
            // of any other refused response is not read.
            if (error.kind() == LLMError::Kind::http)
                EXPECT_TRUE(error.providerMessage().isEmpty());
            else
                EXPECT_EQ(fixture.transport->blocksRead, 0) << "the body of a refused response is not read";
        }
        EXPECT_EQ(fixture.finishes, 1);
        EXPECT_EQ(fixture.transport->cancels, 1);
    }
}

TEST(LLMEventReader, FailuresEndTheReaderAfterWhatWasHandedOut)
{
    struct Case {
        const char* label;
        QByteArray body;
        std::exception_ptr transportFailure;
        size_t eventsBefore;
        std::string failure;
    };
    std::string bigChunk = R"(data: {"choices":[)";
    for (int i = 0; i < 4097; ++i)
        bigChunk += std::string(i ? "," : "") + R"({"delta":{"content":"x"}})";
    bigChunk += "]}\n\n";
    const Case cases[] = {
        {"body ends before the end marker", chatChunk("a") + R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" "\n\n",
         nullptr, 1, describe(LLMError::unexpectedEOF())},
        {"an event's bytes are dropped at the end", chatChunk("a") + "data: [DONE]", nullptr, 1,
         describe(LLMError::unexpectedEOF())},
        {"empty body", "", nullptr, 0, describe(LLMError::unexpectedEOF())},
        {"transport failure becomes network", chatChunk("a"), std::make_exception_ptr(std::runtime_error("reset")), 1,
         describe(LLMError::network())},
        {"transport LLMError passes", chatChunk("a"), std::make_exception_ptr(LLMError::oversizedResponse()), 1,
         describe(LLMError::oversizedResponse())},
        {"transport cancellation stays one", chatChunk("a"), std::make_exception_ptr(CancellationError()), 1,
         "cancelled"},
        {"provider error event", chatChunk("a") + "event: error\ndata: {}\n\n", nullptr, 1,
         describe(LLMError::providerError())},
        {"decoder limit", chatChunk("a") + "data: " + QByteArray(LLMSSEDecoder::kEventLimit, 'x'), nullptr, 1,
         describe(LLMError::oversizedResponse())},
        {"more than 4096 waiting events", chatChunk("a") + QByteArray::fromStdString(bigChunk), nullptr, 1,
         describe(LLMError::oversizedResponse())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ReaderFixture fixture;
        fixture.setBody(c.body, 4096);
        fixture.transport->failureAfterBlocks = c.transportFailure;
        std::string failure;
        const auto events = fixture.readAll(&failure);
        EXPECT_EQ(events.size(), c.eventsBefore);
        EXPECT_EQ(failure, c.failure);
        EXPECT_TRUE(fixture.reader->isEnded());
        EXPECT_EQ(fixture.finishes, 1);
        EXPECT_GE(fixture.transport->cancels, 1);
        EXPECT_EQ(waitFor(fixture.reader->next()), std::nullopt);
    }
}

TEST(LLMEventReader, HandsOutEachEventBeforeReadingFurther)
{
    // One block: a good event, then a malformed one. The first call returns
    // the good event; only the next call reaches the malformed bytes.
    ReaderFixture fixture;
    fixture.setBody(chatChunk("first") + "data: {broken\n\n", 1 << 20);
    EXPECT_EQ(waitFor(fixture.reader->next()), LLMStreamEvent::textDelta("first"));
    EXPECT_FALSE(fixture.reader->isEnded());
    EXPECT_EQ(fixture.finishes, 0);
    try {
        waitFor(fixture.reader->next());
        ADD_FAILURE() << "the malformed event was accepted";
    } catch (const LLMError& error) {
        EXPECT_EQ(error, LLMError::invalidResponse());
    }
    EXPECT_EQ(fixture.finishes, 1);
}

TEST(LLMEventReader, AStopWhileWaitingCancelsTheTransport)
{
    ReaderFixture fixture;
    fixture.setBody(chatChunk("a"), 100);
    fixture.transport->stallAfterBlocks = true;
    std::stop_source stop;
    EXPECT_EQ(waitFor(fixture.reader->next(stop.get_token())), LLMStreamEvent::textDelta("a"));
    const QObject frame; // the timer ends with this frame, whenever the read ends
    QTimer::singleShot(10, &frame, [&] { stop.request_stop(); });
    EXPECT_THROW(waitFor(fixture.reader->next(stop.get_token())), CancellationError);
    EXPECT_GE(fixture.transport->cancels, 1);
    EXPECT_EQ(fixture.finishes, 1);
    EXPECT_TRUE(fixture.reader->isEnded());

    // A token stopped before the call: nothing is read.
    ReaderFixture early;
    early.setBody(kChatBody, 100);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(waitFor(early.reader->next(stopped.get_token())), CancellationError);
    EXPECT_EQ(early.transport->blocksRead, 0);
    EXPECT_EQ(early.finishes, 1);
}

TEST(LLMEventReader, OneCallAtATime)
{
    ReaderFixture fixture;
    fixture.transport->stallAfterBlocks = true;
    std::stop_source stop;
    auto first = fixture.reader->next(stop.get_token()); // waits for a block
    try {
        waitFor(fixture.reader->next());
        ADD_FAILURE() << "a second call was accepted";
    } catch (const LLMError& error) {
        EXPECT_EQ(error, LLMError::invalidResponse());
    }
    EXPECT_FALSE(fixture.reader->isEnded()) << "the refused call leaves the running one alone";
    stop.request_stop();
    EXPECT_THROW(waitFor(first), CancellationError);
}

TEST(LLMEventReader, AbandoningTheReaderCancelsAndFinishesOnce)
{
    ReaderFixture fixture;
    fixture.setBody(kChatBody, 8);
    EXPECT_EQ(waitFor(fixture.reader->next()), LLMStreamEvent::textDelta("Hel"));
    EXPECT_EQ(fixture.transport->cancels, 0);
    fixture.reader->close();
    fixture.reader->close();
    fixture.reader.reset();
    EXPECT_EQ(fixture.transport->cancels, 1);
    EXPECT_EQ(fixture.finishes, 1);
}

} // namespace
} // namespace tw
