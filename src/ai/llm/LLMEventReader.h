#pragma once

// Reads one streamed model reply: checks the response head (a 2xx status and
// the media type "text/event-stream", judged before ";" in any letter case),
// feeds the body to an SSE decoder, parses each event for the interface style
// and hands out one stream event per next() call. Ends (closed, the
// transport cancelled, the operation told once) at the end of the reply, on
// any failure, and when the reader is destroyed.

#include "ai/llm/LLMEventParser.h"
#include "ai/llm/LLMSSEDecoder.h"
#include "ai/llm/LLMStreamEvent.h"
#include "ai/llm/LLMStreamTransport.h"

#include <QByteArray>
#include <QMutex>
#include <QCoroTask>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

// Passes 200 to 299; 300 to 399 throws LLMError::redirectRejected; any other
// status throws LLMError::http with it.
void checkHTTPStatus(int statusCode);

// As checkHTTPStatus, and for a failure status reads what the transport
// still has of the error body (at most kErrorBodyLimit bytes) so that the
// http error carries the provider's own message (providerErrorMessage,
// `apiKey` redacted from it). A body that cannot be read leaves the error
// without a message; a stop request still ends it as cancelled.
inline constexpr qsizetype kErrorBodyLimit = 16 * 1024;
QCoro::Task<void> checkHTTPResponse(LLMStreamTransport& transport, int statusCode, std::stop_token stop,
                                    QString apiKey = {});

class LLMEventReader {
public:
    static constexpr qsizetype kPendingLimit = 4096;

    // `finishOperation`, when given, is called once when the reader ends
    // (the operation control's finish()).
    // `apiKey`: the key the request carries, kept out of error texts.
    LLMEventReader(std::shared_ptr<LLMStreamTransport> transport, LLMProtocol apiProtocol,
                   std::function<void()> finishOperation = {}, QString apiKey = {});
    ~LLMEventReader();
    LLMEventReader(const LLMEventReader&) = delete;
    LLMEventReader& operator=(const LLMEventReader&) = delete;

    // The next event, none after the end of the reply. A stop request
    // cancels the transport and ends the reader with CancellationError.
    // Failures arrive through normalizeLLMError(); a second call while one
    // runs throws LLMError::invalidResponse.
    QCoro::Task<std::optional<LLMStreamEvent>> next(std::stop_token stop = {});

    // Idempotent teardown: cancels the transport and tells the operation.
    void close();
    bool isEnded() const;

private:
    QCoro::Task<std::optional<LLMStreamEvent>> readNext(std::stop_token stop);

    std::shared_ptr<LLMStreamTransport> transport_;
    std::function<void()> finishOperation_;
    QString apiKey_;
    mutable QMutex lock_;
    bool reading_ = false;
    bool ended_ = false;
    bool opened_ = false;
    LLMSSEDecoder decoder_;
    LLMEventParser parser_;
    std::deque<LLMStreamEvent> pending_;
    QByteArray chunk_;
    qsizetype offset_ = 0;
};

} // namespace tw
