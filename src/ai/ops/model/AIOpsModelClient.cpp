/*
 * Sends one tool-calling request and hands the streamed reply out as a pulled sequence of events.
 * The client checks the request and packs its building and its sending into two closures, which
 * the reader runs at the first read: the building on a worker, the sending on its own thread. Each
 * read then takes from a queue of decoded events and fetches another chunk only while that queue
 * is empty. The read claim keeps decoder, parser and queue to one read at a time, while a mutex
 * guards the transport and the end flag, which a stop or close from elsewhere may touch.
 */
#include "ai/ops/model/AIOpsModelClient.h"

#include "ai/llm/LLMError.h"
#include "ai/llm/LLMEventReader.h"
#include "ai/ops/model/AIModelWireBuilder.h"
#include "foundation/Async.h"
#include "foundation/WorkerJob.h"

#include <QNetworkProxy>

#include <algorithm>
#include <stop_token>
#include <string_view>

namespace tw {

// Rethrowing is how the type behind the pointer is found; the original pointer is returned, so a
// passed error keeps its own details.
std::exception_ptr mapAIOpsModelFailure(std::exception_ptr failure)
{
    // std::rethrow_exception must not be given null, so null goes straight back.
    if (!failure)
        return failure;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return failure;
    } catch (const AIOpsResponseLimitError&) {
        return failure;
    } catch (const LLMError&) {
        return failure;
    } catch (...) {
        // A std::bad_alloc, for example, ends here and reaches the consumer as a network error.
        return std::make_exception_ptr(LLMError::network());
    }
}

// --- reader -----------------------------------------------------------------

AIOpsHTTPEventReader::AIOpsHTTPEventReader(std::shared_ptr<LLMStreamTransport> transport, LLMProtocol apiProtocol,
                                           std::shared_ptr<LLMOperationControl> control)
    : control_(std::move(control)), transport_(std::move(transport)), parser_(apiProtocol)
{
}

// transport_ stays null until startTransport() has run both closures, so a close() before that has
// nothing to cancel but still finishes the control.
AIOpsHTTPEventReader::AIOpsHTTPEventReader(RequestBuild build, TransportStart start, LLMProtocol apiProtocol,
                                           std::shared_ptr<LLMOperationControl> control)
    : control_(std::move(control)), build_(std::move(build)), start_(std::move(start)), parser_(apiProtocol)
{
}

// Hands out a copy made under the lock, so callers can cancel the transport without holding lock_
// and a stop callback may ask from another thread.
std::shared_ptr<LLMStreamTransport> AIOpsHTTPEventReader::transport() const
{
    QMutexLocker locker(&lock_);
    return transport_;
}

AIOpsHTTPEventReader::~AIOpsHTTPEventReader()
{
    close();
}

bool AIOpsHTTPEventReader::isEnded() const
{
    QMutexLocker locker(&lock_);
    return ended_;
}

// Reads pending_ and aheadFailure_ without the lock, which is why it belongs on the reading thread
// between reads.
bool AIOpsHTTPEventReader::hasReadyEvent() const
{
    if (!pending_.empty() || aheadFailure_)
        return true;
    return isEnded();
}

void AIOpsHTTPEventReader::close()
{
    {
        QMutexLocker locker(&lock_);
        if (ended_)
            return;
        // Set under the lock before anything is cancelled, so of several callers just one goes on
        // to cancel and finish.
        ended_ = true;
    }
    // transport() takes lock_ again and QMutex is not recursive, so the block above has to end
    // first.
    if (const auto transport = this->transport())
        transport->cancel();
    if (control_)
        control_->finish();
}

QCoro::Task<std::optional<AIOpsModelEvent>> AIOpsHTTPEventReader::next(std::stop_token stop)
{
    // Keeps the reader alive while this coroutine is suspended, even when the stream that owned it
    // is dropped.
    const auto self = shared_from_this();
    {
        QMutexLocker locker(&lock_);
        // Thrown outside the try below, so a refused second call neither closes the reader nor
        // disturbs the read in progress.
        if (reading_)
            throw LLMError::invalidResponse();
        reading_ = true;
    }
    std::exception_ptr failure;
    std::optional<AIOpsModelEvent> event;
    {
        const std::weak_ptr<AIOpsHTTPEventReader> reader = self;
        // Runs on the thread that requests the stop, or right here if the stop has already been
        // requested. With no transport yet it does nothing; the throwIfCancelled() calls in step()
        // and startTransport() catch that case.
        std::stop_callback onStop(stop, [reader] {
            if (const auto live = reader.lock())
                if (const auto transport = live->transport())
                    transport->cancel();
        });
        try {
            event = co_await step(stop);
        } catch (...) {
            // Kept for later, so the stop callback is unregistered and the claim given back before
            // the reader is closed.
            failure = std::current_exception();
        }
    }
    {
        QMutexLocker locker(&lock_);
        reading_ = false;
    }
    if (failure) {
        // Decoded events not yet handed out are dropped. close() then sets ended_, so the failure
        // is thrown once and later calls return none.
        pending_.clear();
        aheadFailure_ = nullptr;
        close();
        std::rethrow_exception(mapAIOpsModelFailure(failure));
    }
    co_return event;
}

QCoro::Task<void> AIOpsHTTPEventReader::startTransport(std::stop_token stop)
{
    // The body (the whole conversation, tool results included) is encoded
    // on a worker; only the transport is made here.
    RequestBuild build = std::exchange(build_, {});
    QCoro::Task<LLMRequest> building = runWorkerJob(std::move(build));
    LLMRequest request = co_await std::move(building);
    // A stop during the build found no transport to cancel, so it has to be noticed here, before
    // anything is sent.
    throwIfCancelled(stop);
    // The key the request carries, kept out of an error's text.
    if (const auto key = request.header("x-api-key"))
        requestKey_ = QString::fromUtf8(*key);
    else if (const auto authorization = request.header("Authorization"); authorization && authorization->startsWith("Bearer "))
        requestKey_ = QString::fromUtf8(authorization->mid(7));
    // Held across both the check and the assignment: a close() either comes first and is seen in
    // ended_, or comes later and finds the transport to cancel. The start closure therefore must
    // not call back into anything that takes lock_.
    QMutexLocker locker(&lock_);
    if (ended_)
        throw CancellationError();
    transport_ = std::exchange(start_, {})(std::move(request));
}

namespace {

// What one block of the body became: the events in order, the bytes taken,
// and the failure that stopped the block (after those events).
struct DecodedBlock {
    std::deque<AIOpsModelEvent> events;
    // May be less than the block's size, when the reply ended or failed partway through it.
    qsizetype taken = 0;
    std::exception_ptr failure;
};

// Decodes and parses a block up to its end or the event that ends the reply;
// the decoder and the parser belong to the claim that runs it.
DecodedBlock decodeBlock(const QByteArray& block, LLMSSEDecoder& decoder, AIOpsModelStreamParser& parser,
                         qsizetype totalBytes, std::size_t pendingBefore)
{
    DecodedBlock out;
    qsizetype offset = 0;
    try {
        while (offset < block.size() && !parser.finished()) {
            // With 16,777,000 bytes already taken and a 1,000-byte block, room is 216. Those bytes
            // are still decoded; if they do not end the reply, the next pass finds room 0 and
            // throws. A reply of exactly the limit passes.
            const qsizetype room = AIOpsHTTPEventReader::kBodyLimit - (totalBytes + out.taken);
            if (room <= 0)
                throw LLMError::oversizedResponse();
            const qsizetype slice = std::min(block.size() - offset, room);
            std::optional<LLMSSEEvent> sse;
            // The decoder belongs to the reader and outlives the block, so an event split across
            // two chunks can be completed by the next one.
            const qsizetype taken =
                decoder.feedUntilEvent(std::string_view(block.constData() + offset, static_cast<std::size_t>(slice)), sse);
            offset += taken;
            out.taken += taken;
            if (!sse)
                continue;
            std::vector<AIOpsModelEvent> events = parser.consume(*sse);
            // Counted before the events are added: 4,090 waiting plus 7 new makes 4,097 and fails,
            // leaving the 4,090 in the result.
            if (pendingBefore + out.events.size() + events.size() > AIOpsHTTPEventReader::kPendingLimit)
                throw LLMError::oversizedResponse();
            for (AIOpsModelEvent& event : events)
                out.events.push_back(std::move(event));
        }
    } catch (...) {
        // Returned with the result instead of thrown, since a throw would lose the events decoded
        // before it.
        out.failure = std::current_exception();
    }
    return out;
}

} // namespace

QCoro::Task<std::optional<AIOpsModelEvent>> AIOpsHTTPEventReader::step(std::stop_token stop)
{
    throwIfCancelled(stop);
    // Tested ahead of the queue, so after a close() events still waiting are not handed out.
    if (isEnded())
        co_return std::nullopt;

    if (!opened_) {
        if (build_)
            co_await startTransport(stop);
        const std::shared_ptr<LLMStreamTransport> transport = this->transport();
        if (!transport)
            throw CancellationError();
        const LLMResponseHead head = co_await transport->response(stop);
        co_await checkHTTPResponse(*transport, head.statusCode, stop, requestKey_);
        // A reply of another type, such as plain JSON, is refused even when its status passed the
        // check above.
        if (head.mimeType() != "text/event-stream")
            throw LLMError::invalidResponse();
        opened_ = true;
    }
    const std::shared_ptr<LLMStreamTransport> transport = this->transport();

    // A chunk that completes no event leaves the queue empty and the loop fetches another. Waiting
    // events stop the fetching, so decoding runs at most one chunk ahead.
    while (pending_.empty()) {
        // Reached with the queue empty, so the events decoded before the failure have already gone
        // out.
        if (aheadFailure_)
            std::rethrow_exception(std::exchange(aheadFailure_, nullptr));
        if (parser_.finished()) {
            close();
            co_return std::nullopt;
        }
        std::optional<QByteArray> block = co_await transport->nextChunk(stop);
        if (!block) {
            if (parser_.finished()) {
                close();
                co_return std::nullopt;
            }
            parser_.finish(); // throws incomplete
            // Whatever finish() does, a missing block never reaches the dereference below.
            throw LLMError::incomplete();
        }
        throwIfCancelled(stop);
        if (block->isEmpty())
            continue;
        // Decoding stops at the event that ends the reply, so nothing after
        // it is parsed; a failure waits until the events before it are out.
        // The job holds a reference to this reader (and so to its transport,
        // a network reply with timers): runWorkerJob frees what a job held on
        // the main thread, whoever lets go last.
        auto decode = [self = shared_from_this(), bytes = std::move(*block), total = totalBytes_, before = pending_.size()]() {
            // Uses the decoder and parser without a lock: step() is suspended until the job is
            // done, and reading_ keeps other reads out.
            return decodeBlock(bytes, self->decoder_, self->parser_, total, before);
        };
        QCoro::Task<DecodedBlock> decoding = runWorkerJob(std::move(decode));
        DecodedBlock decoded = co_await std::move(decoding);
        // Adds the bytes decoded, not the chunk's size, so bytes after the reply's last event do
        // not count towards the limit.
        totalBytes_ += decoded.taken;
        for (AIOpsModelEvent& event : decoded.events)
            pending_.push_back(std::move(event));
        aheadFailure_ = std::move(decoded.failure);
    }

    throwIfCancelled(stop);
    std::optional<AIOpsModelEvent> removed;
    // The event leaves the queue only inside this closure, which looks at the stop token once
    // more. If a stop wins, removed stays empty and the read ends as a cancellation. The closure
    // holds locals by reference, so it must run before deliver() returns.
    transport->deliver(
        [this, &removed, &stop] {
            if (stop.stop_requested() || pending_.empty())
                return;
            removed = std::move(pending_.front());
            pending_.pop_front();
        },
        stop);
    if (!removed)
        throw CancellationError();
    // Ends the exchange together with the last event, without waiting for another read;
    // hasReadyEvent() is then true and the next read returns none.
    if (pending_.empty() && parser_.finished())
        close();
    co_return removed;
}

// --- stream -----------------------------------------------------------------

AIOpsModelEventStream::AIOpsModelEventStream(std::shared_ptr<AIOpsHTTPEventReader> reader) : reader_(std::move(reader))
{
}

AIOpsModelEventStream AIOpsModelEventStream::failed(std::exception_ptr failure)
{
    AIOpsModelEventStream stream;
    stream.failure_ = std::move(failure);
    return stream;
}

AIOpsModelEventStream AIOpsModelEventStream::fromSource(Source source)
{
    AIOpsModelEventStream stream;
    stream.source_ = std::move(source);
    return stream;
}

// A stream that was moved from has a null reader_, so it closes nothing.
AIOpsModelEventStream::~AIOpsModelEventStream()
{
    if (reader_)
        reader_->close();
}

AIOpsModelEventStream& AIOpsModelEventStream::operator=(AIOpsModelEventStream&& other) noexcept
{
    // Without this test, assigning a stream to itself would close its own reader.
    if (this != &other) {
        // Dropping the pointer would not be enough: a read in progress holds its own reference and
        // would keep the exchange open.
        if (reader_)
            reader_->close();
        reader_ = std::move(other.reader_);
        failure_ = std::move(other.failure_);
        source_ = std::move(other.source_);
    }
    return *this;
}

QCoro::Task<std::optional<AIOpsModelEvent>> AIOpsModelEventStream::next(std::stop_token stop)
{
    // The exchange clears failure_, so a failed stream throws once and then, having neither source
    // nor reader, returns none.
    if (failure_)
        std::rethrow_exception(std::exchange(failure_, nullptr));
    if (source_) {
        // Copied into the coroutine, as the reader is below, so the stream may be moved or
        // destroyed while the read is suspended.
        const Source source = source_;
        co_return co_await source(stop);
    }
    if (!reader_)
        co_return std::nullopt;
    const auto reader = reader_;
    co_return co_await reader->next(stop);
}

bool AIOpsModelEventStream::hasReadyEvent() const
{
    if (failure_)
        return true;
    if (source_)
        return false;
    return !reader_ || reader_->hasReadyEvent();
}

// Goes back to this object after each event, so the stream must stay alive and in place until the
// task is done. If a read throws, the events gathered so far are lost.
QCoro::Task<std::vector<AIOpsModelEvent>> AIOpsModelEventStream::collect(std::stop_token stop)
{
    std::vector<AIOpsModelEvent> events;
    while (true) {
        std::optional<AIOpsModelEvent> event = co_await next(stop);
        if (!event)
            break;
        events.push_back(std::move(*event));
    }
    co_return events;
}

// --- client -----------------------------------------------------------------

namespace {

// Empty, or holding a control character (Cc) or a format character (Cf).
bool isUnusableKey(const QString& key)
{
    if (key.isEmpty())
        return true;
    // Goes by whole code points, since a format character beyond U+FFFF is a surrogate pair in a
    // QString and its halves would not show that category. A trailing newline in a pasted key is
    // refused as a control character.
    for (const char32_t codePoint : key.toUcs4()) {
        const auto category = QChar::category(codePoint);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return true;
    }
    return false;
}

QString pathFor(LLMProtocol apiProtocol)
{
    switch (apiProtocol) {
    case LLMProtocol::responses: return QStringLiteral("responses");
    case LLMProtocol::chatCompletions: return QStringLiteral("chat/completions");
    case LLMProtocol::anthropicMessages: return QStringLiteral("messages");
    }
    return {};
}

// The paths "/v1" and "/v1/" both give "/v1/messages", and an empty path gives "/messages". The
// rest of the URL is kept.
QUrl appendingPath(QUrl url, const QString& path)
{
    QString joined = url.path();
    if (!joined.endsWith(QLatin1Char('/')))
        joined += QLatin1Char('/');
    url.setPath(joined + path);
    return url;
}

void goDirect(LLMSessionConfiguration& configuration)
{
    configuration.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
}

} // namespace

AIOpsModelClient::AIOpsModelClient(const std::optional<AIModelConfiguration>& profile,
                                   std::optional<LLMSessionConfiguration> configuration,
                                   std::optional<LLMOperationPolicy> operationPolicy)
    : configuration_(std::move(configuration)), operationPolicy_(std::move(operationPolicy))
{
    // Without a profile the fingerprint stays unset and stream() skips that comparison.
    if (profile)
        expectedFingerprint_ = profile->fingerprint();
}

LLMSessionConfiguration AIOpsModelClient::transportConfiguration(const AIModelConfiguration& profile)
{
    LLMSessionConfiguration configuration;
    if (profile.networkRoute == AIModelNetworkRoute::direct)
        goDirect(configuration);
    return configuration;
}

namespace {

void checkRequest(const AIOpsModelRequest& request, const QString& apiKey)
{
    request.profile.validate();
    const int outputLimit = request.profile.provider == QLatin1String("deepseek")
        ? AIOpsModelClient::kMaximumDeepseekOutputTokens
        : AIOpsModelClient::kMaximumOutputTokens;
    // The bounds are inclusive: 8,192 tokens and 20 tools pass, while 0 or 8,193 tokens or 21
    // tools are refused.
    if (isUnusableKey(apiKey) || request.maximumOutputTokens < 1 || request.maximumOutputTokens > outputLimit
        || request.tools.size() > static_cast<std::size_t>(AIOpsModelClient::kMaximumTools))
        throw LLMError::invalidConnection();
}

} // namespace

LLMRequest AIOpsModelClient::makeURLRequest(const AIOpsModelRequest& request, const QString& apiKey)
{
    checkRequest(request, apiKey);
    const LLMProtocol apiProtocol = request.profile.effectiveProtocol();
    const Json body = AIModelWireBuilder::makeRequestBody(request);

    LLMRequest urlRequest;
    urlRequest.url = appendingPath(request.profile.endpoint.url(), pathFor(apiProtocol));
    urlRequest.method = "POST";
    urlRequest.timeout = kRequestTimeout;
    urlRequest.headers.emplace_back("Content-Type", "application/json");
    urlRequest.headers.emplace_back("Accept", "text/event-stream");
    if (apiProtocol == LLMProtocol::anthropicMessages) {
        urlRequest.headers.emplace_back("x-api-key", apiKey.toUtf8());
        urlRequest.headers.emplace_back("anthropic-version", "2023-06-01");
    } else {
        // startTransport() reads the key back by cutting off this 7-character prefix, so the two
        // have to change together.
        urlRequest.headers.emplace_back("Authorization", "Bearer " + apiKey.toUtf8());
    }
    QByteArray text = AIModelWireBuilder::encodeBody(body);
    // Measures the encoded UTF-8 bytes, not characters; exactly 1,048,576 still passes.
    if (text.size() > kMaximumBodyBytes)
        throw LLMError::oversizedResponse();
    urlRequest.body = std::move(text);
    return urlRequest;
}

AIOpsModelEventStream AIOpsModelClient::stream(const AIOpsModelRequest& request, const QString& apiKey)
{
    // Declared outside the try so that the handler below can still finish it.
    std::shared_ptr<LLMOperationControl> control;
    try {
        if (expectedFingerprint_ && *expectedFingerprint_ != request.profile.fingerprint())
            throw LLMError::invalidConnection();
        if (operationPolicy_ && !(operationPolicy_->profile == request.profile))
            throw LLMError::invalidConnection();

        // The cheap checks here; the body is built at the first next(), on
        // a worker (makeURLRequest checks again there).
        checkRequest(request, apiKey);
        const LLMProtocol apiProtocol = request.profile.effectiveProtocol();
        // Not the request that is sent: it supplies the URL and method for the descriptor, so both
        // must match what makeURLRequest() sets.
        LLMRequest urlRequest;
        urlRequest.url = appendingPath(request.profile.endpoint.url(), pathFor(apiProtocol));
        urlRequest.method = "POST";

        LLMSessionConfiguration configuration =
            configuration_ ? *configuration_ : transportConfiguration(request.profile);
        // A configuration given to the constructor bypasses the profile's route, so a policy with
        // the direct route removes the proxy here as well.
        if (operationPolicy_ && operationPolicy_->profile.networkRoute == AIModelNetworkRoute::direct)
            goDirect(configuration);
        // Replaces whatever total time limit a given configuration carried.
        configuration.resourceTimeout = kResourceTimeout;

        // Without a policy there is no control, and the reader's close() then skips finish().
        if (operationPolicy_ && urlRequest.url.isValid()) {
            LLMOperationDescriptor descriptor;
            descriptor.kind = request.isCapabilityProbe ? LLMOperationKind::capabilityProbe : LLMOperationKind::tools;
            descriptor.configurationID = request.profile.id;
            descriptor.provider = request.profile.provider;
            descriptor.model = request.profile.model;
            descriptor.apiProtocol = apiProtocol;
            descriptor.baseURL = request.profile.endpoint.url();
            descriptor.requestURL = urlRequest.url;
            descriptor.httpMethod = urlRequest.method.isEmpty() ? QStringLiteral("POST") : QString::fromLatin1(urlRequest.method);
            descriptor.networkRoute = request.profile.networkRoute.value_or(AIModelNetworkRoute::system);
            descriptor.usesCustomURLProtocol = static_cast<bool>(configuration.makeManager);
            control = operationPolicy_->makeControl(descriptor);
        }

        // Captures copies, because this runs at the first read, when the caller's request and key
        // may be gone.
        AIOpsHTTPEventReader::RequestBuild build = [request, apiKey] { return makeURLRequest(request, apiKey); };
        AIOpsHTTPEventReader::TransportStart start = [configuration, control](LLMRequest built) {
            return std::shared_ptr<LLMStreamTransport>(LLMHTTPStream::make(built, configuration, control));
        };
        return AIOpsModelEventStream(
            std::make_shared<AIOpsHTTPEventReader>(std::move(build), std::move(start), apiProtocol, control));
    } catch (...) {
        // Normally the reader's close() finishes the control; if no reader came to own it, that
        // has to happen here.
        if (control)
            control->finish();
        return AIOpsModelEventStream::failed(mapAIOpsModelFailure(std::current_exception()));
    }
}

} // namespace tw
