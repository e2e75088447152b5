#include "ai/llm/LLMClient.h"

#include "ai/llm/LLMError.h"
#include "ai/llm/LLMEventReader.h"
#include "foundation/Error.h"
#include "foundation/Json.h"
#include "foundation/Uuid.h"

#include <QDebug>
#include <QNetworkProxy>

#include <algorithm>
#include <set>

namespace tw {

// --- LLMEventStream ------------------------------------------------------

struct LLMEventStream::State {
    std::shared_ptr<LLMEventReader> reader;
    std::exception_ptr initialFailure;
    bool ended = false;

    ~State()
    {
        if (reader)
            reader->close();
    }
};

LLMEventStream::LLMEventStream(std::shared_ptr<LLMEventReader> reader) : state_(std::make_shared<State>())
{
    state_->reader = std::move(reader);
}

LLMEventStream LLMEventStream::failed(std::exception_ptr failure)
{
    LLMEventStream stream;
    stream.state_ = std::make_shared<State>();
    stream.state_->initialFailure = std::move(failure);
    return stream;
}

LLMEventStream::~LLMEventStream() = default;
LLMEventStream::LLMEventStream(LLMEventStream&&) noexcept = default;
LLMEventStream& LLMEventStream::operator=(LLMEventStream&&) noexcept = default;

QCoro::Task<std::optional<LLMStreamEvent>> LLMEventStream::next(std::stop_token stop)
{
    return nextOf(state_, std::move(stop));
}

QCoro::Task<std::optional<LLMStreamEvent>> LLMEventStream::nextOf(std::shared_ptr<State> state, std::stop_token stop)
{
    if (!state || state->ended)
        co_return std::nullopt;
    if (state->initialFailure) {
        state->ended = true;
        std::rethrow_exception(std::exchange(state->initialFailure, nullptr));
    }
    try {
        std::optional<LLMStreamEvent> event = co_await state->reader->next(stop);
        if (!event)
            state->ended = true;
        co_return event;
    } catch (...) {
        state->ended = true;
        throw;
    }
}

QCoro::Task<std::vector<LLMStreamEvent>> LLMEventStream::collect(std::stop_token stop)
{
    return collectAll(state_, std::move(stop));
}

QCoro::Task<std::vector<LLMStreamEvent>> LLMEventStream::collectAll(std::shared_ptr<State> state, std::stop_token stop)
{
    std::vector<LLMStreamEvent> events;
    for (;;) {
        auto step = nextOf(state, stop);
        std::optional<LLMStreamEvent> event = co_await std::move(step);
        if (!event)
            break;
        events.push_back(std::move(*event));
    }
    co_return events;
}

// --- LLMClient -----------------------------------------------------------

namespace {

void checkAgainstProfile(const LLMConnection& connection, const AIModelConfiguration& profile)
{
    profile.validate();
    const std::optional<QUuid> id = parseUuid(connection.id);
    if (!id || *id != profile.id)
        throw LLMError::invalidConnection();
    const std::optional<AIModelProvider> provider = aiModelProvider(profile.provider);
    if (!provider || llmProvider(*provider) != connection.provider)
        throw LLMError::invalidConnection();
    if (connection.baseURL != profile.endpoint.text())
        throw LLMError::invalidConnection();
    if (connection.model != profile.model)
        throw LLMError::invalidConnection();
    if (connection.apiProtocol != profile.effectiveProtocol())
        throw LLMError::invalidConnection();
}

} // namespace

LLMClient::LLMClient(const LLMConnection& connection, const QString& apiKey, LLMSessionConfiguration configuration,
                     std::optional<LLMOperationPolicy> operationPolicy)
    : builder_{connection, apiKey}, configuration_(std::move(configuration)), operationPolicy_(std::move(operationPolicy))
{
    // A trial of the connection and the key; the request itself is dropped.
    (void)builder_.makeRequest(QStringLiteral("models"));
    if (operationPolicy_)
        checkAgainstProfile(connection, operationPolicy_->profile);
    configuration_.resourceTimeout = kResourceTimeout;
    if (operationPolicy_ && operationPolicy_->profile.networkRoute == AIModelNetworkRoute::direct)
        configuration_.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
}

std::shared_ptr<LLMOperationControl> LLMClient::beginOperation(LLMOperationKind kind, const LLMRequest& request) const
{
    if (!operationPolicy_)
        return nullptr;
    if (!request.url.isValid() || request.url.isEmpty())
        throw LLMError::invalidConnection();
    const AIModelConfiguration& profile = operationPolicy_->profile;
    LLMOperationDescriptor descriptor;
    descriptor.kind = kind;
    descriptor.configurationID = profile.id;
    descriptor.provider = profile.provider;
    descriptor.model = profile.model;
    descriptor.apiProtocol = profile.effectiveProtocol();
    descriptor.baseURL = profile.endpoint.url();
    descriptor.requestURL = request.url;
    descriptor.httpMethod = request.method.isEmpty() ? QStringLiteral("GET") : QString::fromLatin1(request.method);
    descriptor.networkRoute = profile.networkRoute.value_or(AIModelNetworkRoute::system);
    descriptor.usesCustomURLProtocol = static_cast<bool>(configuration_.makeManager);
    return operationPolicy_->makeControl(descriptor);
}

LLMEventStream LLMClient::stream(const std::vector<LLMMessage>& messages, const QString& systemPrompt)
{
    std::shared_ptr<LLMOperationControl> control;
    try {
        const LLMRequest request = builder_.makeStreamRequest(messages, systemPrompt);
        control = beginOperation(LLMOperationKind::text, request);
        auto transport = LLMHTTPStream::make(request, configuration_, control);
        std::function<void()> finish;
        if (control)
            finish = [control] { control->finish(); };
        return LLMEventStream(
            std::make_shared<LLMEventReader>(std::move(transport), builder_.connection.apiProtocol, std::move(finish),
                                             builder_.apiKey));
    } catch (...) {
        if (control)
            control->finish();
        return LLMEventStream::failed(normalizeLLMError(std::current_exception()));
    }
}

QCoro::Task<std::vector<QString>> LLMClient::models(std::stop_token stop)
{
    throwIfCancelled(stop);
    const LLMRequest request = builder_.makeRequest(QStringLiteral("models"));
    std::shared_ptr<LLMOperationControl> control;
    std::shared_ptr<LLMHTTPStream> transport;
    try {
        control = beginOperation(LLMOperationKind::models, request);
        transport = LLMHTTPStream::make(request, configuration_, control);
    } catch (...) {
        if (control)
            control->finish();
        std::rethrow_exception(normalizeLLMError(std::current_exception()));
    }

    std::exception_ptr failure;
    std::vector<QString> result;
    try {
        // A stop request cancels the stream through the waiting calls.
        const LLMResponseHead head = co_await transport->response(stop);
        co_await checkHTTPResponse(*transport, head.statusCode, stop, builder_.apiKey);
        QByteArray body;
        while (true) {
            std::optional<QByteArray> chunk = co_await transport->nextChunk(stop);
            if (!chunk)
                break;
            throwIfCancelled(stop);
            if (body.size() + chunk->size() > kModelsBodyLimit)
                throw LLMError::oversizedResponse();
            body.append(*chunk);
        }
        std::vector<QString> ids = parseModelList(body);
        throwIfCancelled(stop);
        bool delivered = false;
        transport->deliver([&] { delivered = !stop.stop_requested(); }, stop);
        if (!delivered)
            throw CancellationError();
        result = std::move(ids);
    } catch (...) {
        failure = normalizeLLMError(std::current_exception());
    }
    // Whatever the outcome: the stream lets its connection go, the
    // operation ends once.
    transport->cancel();
    if (control)
        control->finish();
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

std::vector<QString> parseModelList(const QByteArray& body)
{
    Json document;
    try {
        document = json::parse(body);
    } catch (...) {
        throw LLMError::invalidResponse();
    }
    if (!document.is_object() || document.empty())
        throw LLMError::invalidResponse();
    if (document.contains("error"))
        throw LLMError::providerError();
    const auto data = document.find("data");
    if (data == document.end() || !data->is_array())
        throw LLMError::invalidResponse();
    std::set<QString> ids;
    for (const Json& entry : *data) {
        if (!entry.is_object())
            throw LLMError::invalidResponse();
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_string())
            continue;
        QString text = QString::fromStdString(id->get<std::string>());
        if (!text.isEmpty())
            ids.insert(std::move(text));
    }
    // QString orders by UTF-16 code units; sort by code points instead so
    // that characters beyond the basic plane order as their values do.
    std::vector<QString> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        const QList<uint> ca = a.toUcs4();
        const QList<uint> cb = b.toUcs4();
        return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
    });
    return sorted;
}

QDebug operator<<(QDebug debug, const LLMClient&)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "LLMClient(<redacted>)";
    return debug;
}

} // namespace tw
