#pragma once

// The assistant's tool-calling model client. One client serves one model
// profile; stream() sends one AIOpsModelRequest with an API key and hands out
// the reply as AIOpsModelEvent values, pulled one at a time: nothing is sent
// before the first next(), and the body is read only as far as the next
// event needs.
//
// A request goes to <endpoint>/responses, /chat/completions or /messages by
// the profile's interface, POST, 120 s without data, 600 s in all, JSON in
// and "text/event-stream" out, with "x-api-key" and "anthropic-version:
// 2023-06-01" (Anthropic-Messages style) or "Authorization: Bearer <key>".
// It runs on the same LLMHTTPStream, SSE decoder and errors as the plain
// streaming client. Refused before anything is sent: a profile changed since
// the client was made, or not the operation policy's (invalidConnection); a
// profile that fails validation; an empty key or one with a control or
// format character, an output limit outside 1 to 8,192 (393,216 for
// "deepseek"), more than 20 tools (invalidConnection); a body over 1 MiB
// (oversizedResponse).
//
// What the consumer sees of a failure: a cancellation stays a cancellation,
// LLMError and AIOpsResponseLimitError pass unchanged, anything else is
// LLMError::network. The reply's body is bounded (16 MiB, 1 MiB per event,
// 4096 events waiting).

#include "ai/llm/LLMHTTPStream.h"
#include "ai/llm/LLMOperation.h"
#include "ai/llm/LLMRequestBuilder.h"
#include "ai/llm/LLMSSEDecoder.h"
#include "ai/llm/LLMStreamTransport.h"
#include "ai/ops/model/AIOpsModelStreamParser.h"
#include "ai/ops/model/AIOpsModelValues.h"

#include <QCoroTask>
#include <QMutex>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw {

// Reads one reply: checks the response head, cuts the body into server-sent
// events and hands the parser's events out one at a time. Each block of the
// body is decoded and parsed on a worker thread (up to the event that ends
// the reply); the events are handed out on the reader's thread. One consumer at a
// time (a second concurrent next() throws LLMError::invalidResponse).
// close() ends the exchange once: it cancels the transport and finishes the
// operation control; it runs at the normal end, on every failure and when the
// reader is released.
class AIOpsHTTPEventReader : public std::enable_shared_from_this<AIOpsHTTPEventReader> {
public:
    static constexpr qsizetype kBodyLimit = 16777216;
    static constexpr std::size_t kPendingLimit = 4096;

    AIOpsHTTPEventReader(std::shared_ptr<LLMStreamTransport> transport, LLMProtocol apiProtocol,
                         std::shared_ptr<LLMOperationControl> control = {});

    // Builds the complete request (body included); runs on a worker thread,
    // may throw (the first next() rethrows it).
    using RequestBuild = std::function<LLMRequest()>;
    // Makes the transport of the built request on the reader's thread.
    using TransportStart = std::function<std::shared_ptr<LLMStreamTransport>(LLMRequest)>;
    // A reader whose request is built at the first next(), off the calling
    // thread, and only then handed to `start`; a reader closed before that
    // starts nothing.
    AIOpsHTTPEventReader(RequestBuild build, TransportStart start, LLMProtocol apiProtocol,
                         std::shared_ptr<LLMOperationControl> control = {});
    ~AIOpsHTTPEventReader();
    AIOpsHTTPEventReader(const AIOpsHTTPEventReader&) = delete;
    AIOpsHTTPEventReader& operator=(const AIOpsHTTPEventReader&) = delete;

    // The next event, none at the end. Failures are mapped as the client's.
    QCoro::Task<std::optional<AIOpsModelEvent>> next(std::stop_token stop = {});
    // True when next() answers without waiting for the transport or a
    // worker: an event already decoded, a failure held back until the events
    // before it were out, or the end. On the reading thread, between calls
    // of next().
    bool hasReadyEvent() const;
    void close();

private:
    QCoro::Task<std::optional<AIOpsModelEvent>> step(std::stop_token stop);
    QCoro::Task<void> startTransport(std::stop_token stop);
    std::shared_ptr<LLMStreamTransport> transport() const;
    bool isEnded() const;

    const std::shared_ptr<LLMOperationControl> control_;
    mutable QMutex lock_;
    std::shared_ptr<LLMStreamTransport> transport_; // guarded by lock_
    bool reading_ = false; // guarded by lock_
    bool ended_ = false;   // guarded by lock_
    // Touched only inside a claim:
    RequestBuild build_;
    TransportStart start_;
    QString requestKey_;
    bool opened_ = false;
    LLMSSEDecoder decoder_;
    AIOpsModelStreamParser parser_;
    std::deque<AIOpsModelEvent> pending_;
    // A failure met while a block was decoded ahead, thrown once the events
    // before it have been handed out.
    std::exception_ptr aheadFailure_;
    qsizetype totalBytes_ = 0;
};

// One streamed reply. next() gives the events in order and none after
// `finished`; a failure is thrown by next() and ends the sequence. Dropping
// the sequence ends the exchange.
class AIOpsModelEventStream {
public:
    AIOpsModelEventStream() = default;
    explicit AIOpsModelEventStream(std::shared_ptr<AIOpsHTTPEventReader> reader);
    // A sequence whose first next() throws `failure`, then ends.
    static AIOpsModelEventStream failed(std::exception_ptr failure);
    // A sequence pulled from `source` (none ends it), for model services
    // that do not stream over HTTP, such as the scripted models of tests.
    using Source = std::function<QCoro::Task<std::optional<AIOpsModelEvent>>(std::stop_token)>;
    static AIOpsModelEventStream fromSource(Source source);
    ~AIOpsModelEventStream();
    AIOpsModelEventStream(AIOpsModelEventStream&&) noexcept = default;
    AIOpsModelEventStream& operator=(AIOpsModelEventStream&& other) noexcept;
    AIOpsModelEventStream(const AIOpsModelEventStream&) = delete;
    AIOpsModelEventStream& operator=(const AIOpsModelEventStream&) = delete;

    QCoro::Task<std::optional<AIOpsModelEvent>> next(std::stop_token stop = {});
    // True when next() answers at once (the reader's hasReadyEvent; a failed
    // or empty sequence always, one pulled from a source never).
    bool hasReadyEvent() const;
    // Reads to the end: every event in order.
    QCoro::Task<std::vector<AIOpsModelEvent>> collect(std::stop_token stop = {});

private:
    std::shared_ptr<AIOpsHTTPEventReader> reader_;
    std::exception_ptr failure_;
    Source source_;
};

// The contract of a tool-calling model service.
class AIOpsModelServing {
public:
    virtual ~AIOpsModelServing() = default;
    // Returns at once; every failure, also one before anything is sent,
    // arrives through the sequence.
    virtual AIOpsModelEventStream stream(const AIOpsModelRequest& request, const QString& apiKey) = 0;
};

class AIOpsModelClient final : public AIOpsModelServing {
public:
    static constexpr int kMaximumTools = 20;
    static constexpr int kMaximumOutputTokens = 8192;
    static constexpr int kMaximumDeepseekOutputTokens = 393216;
    static constexpr qsizetype kMaximumBodyBytes = 1048576;
    static constexpr std::chrono::seconds kRequestTimeout{120};
    static constexpr std::chrono::seconds kResourceTimeout{600};

    // `profile`: the profile the client is made for (its fingerprint then
    // binds every request); `configuration`: the network settings of every
    // stream (else fresh ones per stream, by the profile's route).
    explicit AIOpsModelClient(const std::optional<AIModelConfiguration>& profile = std::nullopt,
                              std::optional<LLMSessionConfiguration> configuration = std::nullopt,
                              std::optional<LLMOperationPolicy> operationPolicy = std::nullopt);

    AIOpsModelEventStream stream(const AIOpsModelRequest& request, const QString& apiKey) override;

    // The complete HTTP request; throws as listed above.
    static LLMRequest makeURLRequest(const AIOpsModelRequest& request, const QString& apiKey);
    // Fresh network settings for the profile's route: no proxy at all on the
    // route direct, the system's proxy otherwise.
    static LLMSessionConfiguration transportConfiguration(const AIModelConfiguration& profile);
    static LLMSessionConfiguration urlConfiguration(const AIModelConfiguration& profile)
    {
        return transportConfiguration(profile);
    }

    const std::optional<QString>& expectedFingerprint() const { return expectedFingerprint_; }

private:
    std::optional<LLMSessionConfiguration> configuration_;
    std::optional<QString> expectedFingerprint_;
    std::optional<LLMOperationPolicy> operationPolicy_;
};

// What a consumer sees of a failure: cancellation stays cancellation,
// LLMError and AIOpsResponseLimitError pass, anything else becomes
// LLMError::network.
std::exception_ptr mapAIOpsModelFailure(std::exception_ptr failure);

} // namespace tw
