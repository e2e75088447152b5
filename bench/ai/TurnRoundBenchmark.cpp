// The program's own work in one tool round of a model turn: the model's
// streamed reply with three tool calls (Chat-Completions server-sent events
// from memory, in socket-sized blocks) decoded and parsed by the model
// client's reader, the three calls dispatched through the turn coordinator to
// an executor that answers at once with 32 KiB results, the results redacted
// and fitted to the model's budget, and the next request's body built with
// the tool messages by the client's own request builder. No network and no
// device: what is measured is what the program itself does per round.
//
// Each turn is run to its end (the second round is a short answer); the
// figures are medians of 21 turns with the smallest and largest, after two
// warm-ups: the whole round's wall time, and the share of it the UI thread
// spent working (its processor time over the same span, waiting in its event
// loop included). Targets: at most 5 ms per round, and the UI thread's share
// at most 0.5 ms (the parsing, the fitting, the measuring and the body run on
// workers; the UI thread only resumes the turn and takes its events). Exits
// with status 1 on a miss.

#include "ai/llm/LLMStreamTransport.h"
#include "ai/ops/model/AIOpsModelClient.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "foundation/Async.h"
#include "foundation/Json.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

using namespace tw;

double threadCPUms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Figures {
    std::vector<double> values;
    double median() const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double min() const { return *std::min_element(values.begin(), values.end()); }
    double max() const { return *std::max_element(values.begin(), values.end()); }
};

QByteArray chatChunk(const Json& delta, const char* finish = nullptr)
{
    Json chunk{{"id", "chatcmpl-1"},
               {"object", "chat.completion.chunk"},
               {"created", 1766000000},
               {"model", "fake"},
               {"choices", Json::array({Json{{"index", 0},
                                             {"delta", delta},
                                             {"logprobs", nullptr},
                                             {"finish_reason", finish ? Json(finish) : Json(nullptr)}}})}};
    return "data: " + QByteArray::fromStdString(chunk.dump()) + "\n\n";
}

// One reply with a sentence and three calls whose arguments come in pieces.
QByteArray toolRoundStream()
{
    QByteArray out = chatChunk(Json{{"role", "assistant"}, {"content", "Reading the three hosts."}});
    for (int i = 0; i < 3; ++i) {
        const std::string args = R"({"assetID":{"kind":"linuxHost","stableID":"h)" + std::to_string(i) + R"("}})";
        out += chatChunk(Json{{"tool_calls",
                               Json::array({Json{{"index", i},
                                                 {"id", "call_" + std::to_string(i)},
                                                 {"type", "function"},
                                                 {"function", Json{{"name", "get_system_journal"}, {"arguments", ""}}}}})}});
        for (std::size_t at = 0; at < args.size(); at += 5)
            out += chatChunk(Json{{"tool_calls", Json::array({Json{{"index", i},
                                                                   {"function", Json{{"arguments", args.substr(at, 5)}}}}})}});
    }
    out += chatChunk(Json::object(), "tool_calls");
    out += "data: [DONE]\n\n";
    return out;
}

QByteArray answerStream()
{
    return chatChunk(Json{{"role", "assistant"}, {"content", "All three are fine."}}) + chatChunk(Json::object(), "stop")
         + "data: [DONE]\n\n";
}

// The body of a reply from memory, in blocks as a socket hands them over.
class RecordedTransport final : public LLMStreamTransport {
public:
    explicit RecordedTransport(QByteArray body) : body_(std::move(body)) {}

    QCoro::Task<LLMResponseHead> response(std::stop_token) override
    {
        co_return LLMResponseHead{200, QByteArrayLiteral("text/event-stream")};
    }
    QCoro::Task<std::optional<QByteArray>> nextChunk(std::stop_token) override
    {
        if (at_ >= body_.size())
            co_return std::nullopt;
        const QByteArray block = body_.mid(at_, blockSize);
        at_ += block.size();
        co_return block;
    }
    void deliver(const std::function<void()>& step, const std::stop_token&) override { step(); }
    void cancel() override {}

private:
    static constexpr qsizetype blockSize = 16384;
    QByteArray body_;
    qsizetype at_ = 0;
};

// The model client's own reader and request building (the body encoded and
// the reply decoded and parsed where the client does it), with the recorded
// bytes of each round in place of the network.
class RecordedModel final : public AIOpsModelServing {
public:
    QByteArray rounds[2] = {toolRoundStream(), answerStream()};
    int served = 0;
    std::shared_ptr<std::atomic<qsizetype>> lastBodyBytes = std::make_shared<std::atomic<qsizetype>>(0);

    AIOpsModelEventStream stream(const AIOpsModelRequest& request, const QString& apiKey) override
    {
        const QByteArray bytes = rounds[std::min(served++, 1)];
        AIOpsHTTPEventReader::RequestBuild build = [request, apiKey] {
            return AIOpsModelClient::makeURLRequest(request, apiKey);
        };
        AIOpsHTTPEventReader::TransportStart start = [bytes, sizes = lastBodyBytes](LLMRequest built) {
            sizes->store(built.body.size());
            return std::shared_ptr<LLMStreamTransport>(std::make_shared<RecordedTransport>(bytes));
        };
        return AIOpsModelEventStream(std::make_shared<AIOpsHTTPEventReader>(std::move(build), std::move(start),
                                                                           request.profile.effectiveProtocol()));
    }
};

class InstantExecutor final : public AIOpsToolExecuting {
public:
    InstantExecutor()
    {
        // 32 KiB of journal lines as the gateway hands them over (already
        // within the budget), so that the turn's redaction has real work.
        // Made once: the device's side of a read is not the round's work.
        for (int i = 0; lines.size() < 32400; ++i)
            lines += QStringLiteral("Dec 18 10:%1:00 host app[%2]: request served in %3 ms\n").arg(i % 60).arg(i).arg(i % 97);
    }

    QCoro::Task<AIOpsToolResult> execute(AIOpsToolCall call, AIOpsToolContext, std::stop_token) override
    {
        AIDeviceReadResult result;
        result.assetID = AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("h0"));
        result.source = AIReadSource::ssh;
        result.sampledAt = Date::now();
        result.collection = AIReadCollection::observed;
        result.payload = AIJSONValue::string(lines);
        co_return AIOpsToolResult{call.id, result, result.assetID};
    }

private:
    QString lines;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    AIReadGrantStore grants;
    AIOpsConversationCoordinator coordinator(grants);
    auto executor = std::make_shared<InstantExecutor>();

    AIOpsTurnSnapshot base;
    base.profile.id = QUuid::createUuid();
    base.profile.provider = QStringLiteral("custom");
    base.profile.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://models.example.test/v1"));
    base.profile.model = QStringLiteral("m");
    base.apiKey = QStringLiteral("sk-bench-0123456789");
    base.instructions = QStringLiteral("Check the hosts.");
    base.messages = {AIWireMessage{AIWireMessage::Role::user, QStringLiteral("Why are the hosts slow?"), {}, {}, {}}};
    base.readsEnabled = true;
    base.actionsEnabled = false;

    Figures wall, uiCPU;
    qsizetype lastBodyBytes = 0;
    for (int run = 0; run < 23; ++run) {
        AIOpsTurnSnapshot s = base;
        s.turnID = QUuid::createUuid();
        s.grant.id = QUuid::createUuid();
        s.grant.sessionID = QUuid::createUuid();
        s.grant.modelFingerprint = s.profile.fingerprint();
        s.grant.categories = {AIReadCategory::logs};
        grants.store(s.grant);
        s.deadline = Date::now().addingSeconds(60);
        auto model = std::make_shared<RecordedModel>();
        QElapsedTimer timer;
        const double cpu0 = threadCPUms();
        timer.start();
        AIOpsTurnEventStream stream = coordinator.run(s, model, executor);
        auto consume = [](AIOpsTurnEventStream& events) -> QCoro::Task<int> {
            int finished = 0;
            while (auto event = co_await events.next())
                finished += event->kind() == AIOpsConversationEvent::Kind::readFinished;
            co_return finished;
        };
        QCoro::Task<int> consuming = consume(stream);
        const int results = waitFor(std::move(consuming));
        const double elapsed = double(timer.nsecsElapsed()) / 1e6;
        const double cpu = threadCPUms() - cpu0;
        lastBodyBytes = model->lastBodyBytes->load();
        if (results != 3 || model->served != 2) {
            std::fprintf(stderr, "turn did not run its round (results %d, requests %d)\n", results, model->served);
            return 1;
        }
        if (run >= 2) {
            wall.values.push_back(elapsed);
            uiCPU.values.push_back(cpu);
        }
    }
    const double target = 5.0;
    const double uiTarget = 0.5;
    const bool met = wall.median() <= target && uiCPU.median() <= uiTarget;
    std::printf("tool round (parse, dispatch 3 calls, fit 3 x 32 KiB results, next request of %lld bytes): median "
                "%.2f ms (min %.2f, max %.2f), target %.1f ms: %s\n",
                static_cast<long long>(lastBodyBytes), wall.median(), wall.min(), wall.max(), target,
                wall.median() <= target ? "met" : "MISSED");
    std::printf("  UI thread processor time in that span: median %.2f ms (min %.2f, max %.2f), %.0f%% of the round, "
                "target %.1f ms: %s\n",
                uiCPU.median(), uiCPU.min(), uiCPU.max(), 100.0 * uiCPU.median() / std::max(1e-9, wall.median()),
                uiTarget, uiCPU.median() <= uiTarget ? "met" : "MISSED");
    return met ? 0 : 1;
}
