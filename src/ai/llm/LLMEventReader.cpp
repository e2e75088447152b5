#include "ai/llm/LLMEventReader.h"

#include "ai/llm/LLMError.h"

#include <QMutexLocker>

namespace tw {

QByteArray LLMResponseHead::mimeType() const
{
    const qsizetype semicolon = contentType.indexOf(';');
    return (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower();
}

void checkHTTPStatus(int statusCode)
{
    if (statusCode >= 300 && statusCode <= 399)
        throw LLMError::redirectRejected();
    if (statusCode < 200 || statusCode > 299)
        throw LLMError::http(statusCode);
}

QCoro::Task<void> checkHTTPResponse(LLMStreamTransport& transport, int statusCode, std::stop_token stop,
                                    QString apiKey)
{
    if (statusCode >= 200 && statusCode <= 399) {
        checkHTTPStatus(statusCode);
        co_return;
    }
    QByteArray body;
    try {
        while (body.size() < kErrorBodyLimit) {
            std::optional<QByteArray> chunk = co_await transport.nextChunk(stop);
            if (!chunk)
                break;
            body.append(chunk->left(kErrorBodyLimit - body.size()));
        }
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        body.clear(); // the error stays without the provider's words
    }
    throwIfCancelled(stop);
    throw LLMError::http(statusCode, body.size() < kErrorBodyLimit ? providerErrorMessage(body, apiKey) : QString());
}

LLMEventReader::LLMEventReader(std::shared_ptr<LLMStreamTransport> transport, LLMProtocol apiProtocol,
                               std::function<void()> finishOperation, QString apiKey)
    : transport_(std::move(transport)), finishOperation_(std::move(finishOperation)), apiKey_(std::move(apiKey)),
      parser_(apiProtocol)
{
}

LLMEventReader::~LLMEventReader() { close(); }

bool LLMEventReader::isEnded() const
{
    QMutexLocker locker(&lock_);
    return ended_;
}

void LLMEventReader::close()
{
    {
        QMutexLocker locker(&lock_);
        if (ended_)
            return;
        ended_ = true;
    }
    transport_->cancel();
    if (finishOperation_)
        finishOperation_();
}

QCoro::Task<std::optional<LLMStreamEvent>> LLMEventReader::next(std::stop_token stop)
{
    {
        QMutexLocker locker(&lock_);
        if (reading_)
            throw LLMError::invalidResponse();
        reading_ = true;
    }
    struct ReadingMark {
        LLMEventReader* reader;
        ~ReadingMark()
        {
            QMutexLocker locker(&reader->lock_);
            reader->reading_ = false;
        }
    } mark{this};
    // A stop request cancels the transport, which fails whatever it awaits.
    std::stop_callback onStop(stop, [transport = transport_] { transport->cancel(); });
    co_return co_await readNext(stop);
}

QCoro::Task<std::optional<LLMStreamEvent>> LLMEventReader::readNext(std::stop_token stop)
{
    std::exception_ptr failure;
    try {
        throwIfCancelled(stop);
        if (isEnded())
            co_return std::nullopt;
        if (!opened_) {
            const LLMResponseHead head = co_await transport_->response(stop);
            co_await checkHTTPResponse(*transport_, head.statusCode, stop, apiKey_);
            if (head.mimeType() != "text/event-stream")
                throw LLMError::invalidResponse();
            opened_ = true;
        }
        while (pending_.empty()) {
            if (parser_.finished()) {
                close();
                co_return std::nullopt;
            }
            if (offset_ >= chunk_.size()) {
                std::optional<QByteArray> next = co_await transport_->nextChunk(stop);
                if (!next) {
                    if (parser_.finished()) {
                        close();
                        co_return std::nullopt;
                    }
                    throw LLMError::unexpectedEOF();
                }
                chunk_ = std::move(*next);
                offset_ = 0;
                continue;
            }
            throwIfCancelled(stop);
            // The decoder stops right after the byte that completes an event;
            // the rest of the block waits for the following calls.
            std::optional<LLMSSERawEvent> event;
            offset_ += decoder_.feedUntilEvent(
                std::string_view(chunk_.constData() + offset_, static_cast<size_t>(chunk_.size() - offset_)), event);
            if (!event)
                continue;
            auto parsed = parser_.parse(std::string_view(event->name.constData(), size_t(event->name.size())),
                                        std::string_view(event->data.constData(), size_t(event->data.size())));
            if (pending_.size() + parsed.size() > static_cast<size_t>(kPendingLimit))
                throw LLMError::oversizedResponse();
            for (auto& item : parsed)
                pending_.push_back(std::move(item));
        }
        throwIfCancelled(stop);
        std::optional<LLMStreamEvent> taken;
        transport_->deliver(
            [&] {
                if (!stop.stop_requested()) {
                    taken = std::move(pending_.front());
                    pending_.pop_front();
                }
            },
            stop);
        if (!taken)
            throw CancellationError();
        if (pending_.empty() && parser_.finished())
            close();
        co_return taken;
    } catch (...) {
        failure = std::current_exception();
    }
    pending_.clear();
    chunk_.clear();
    offset_ = 0;
    close();
    std::rethrow_exception(normalizeLLMError(failure));
}

} // namespace tw
