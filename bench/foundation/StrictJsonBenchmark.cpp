// The strict JSON reader and canonical writer (foundation/StrictJson) beside
// nlohmann's plain json::parse and dump of the same bytes, in one run, on
// two documents of 16 MiB: a conversation of 20,000 messages (texts in
// Chinese and English with line breaks, quotes and slashes; identifiers,
// times, a model object and evidence on some) and one object holding a
// single 16 MiB text. Per document: sjson::parse against json::parse of the
// bytes, sjson::validate beside them, and sjson::writeCanonical (raw slash)
// of the read tree against dump() of nlohmann's tree. Turns alternate the
// order of the two programs; figures are medians of 9 turns with min/max.
// Targets: reading and writing each at most 0.6x nlohmann's. Beside them,
// strict Base64 of a 16 MiB ciphertext against Qt's encoder and decoder
// (target: no slower). Prints every
// figure beside its target with met or MISSED; exits with status 1 when one
// is missed.

#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../support/BenchFigures.h"

namespace tw {
namespace {

constexpr int turns = 9;
constexpr qsizetype targetBytes = 16 * 1024 * 1024;

using bench::Figures;

QByteArray uuidText(int seed)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012x", seed * 2654435761u, seed & 0xffff, seed & 0xfff,
                  (seed * 7) & 0xfff, seed * 40503u);
    return text;
}

// A conversation-like payload of about 16 MiB with 20,000 messages.
QByteArray conversationDocument()
{
    const std::string english = "The service restarted at 09:41 after the health check failed; see /var/log/app/error.log "
                                "and the \"retry\" policy. ";
    const std::string chinese = "\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x9C\xA8\xE5\x81\xA5\xE5\xBA\xB7\xE6\xA3\x80\xE6\x9F\xA5"
                                "\xE5\xA4\xB1\xE8\xB4\xA5\xE5\x90\x8E\xE9\x87\x8D\xE5\x90\xAF\xEF\xBC\x8C"
                                "\xE8\xAF\xB7\xE6\x9F\xA5\xE7\x9C\x8B\xE6\x97\xA5\xE5\xBF\x97\xE3\x80\x82";
    const int messages = 20000;
    // Texts sized so that the whole comes to about 16 MiB.
    const qsizetype perMessage = targetBytes / messages - 252;
    sjson::Object payload;
    payload.emplace_back("id", sjson::Value::string(uuidText(1).toStdString()));
    payload.emplace_back("title", sjson::Value::string("Disk pressure on web-01 / \xE7\xA3\x81\xE7\x9B\x98"));
    payload.emplace_back("titleManuallyEdited", sjson::Value::boolean(false));
    payload.emplace_back("updatedAt", sjson::Value::string("2025-03-01T08:15:30.123+08:00"));
    payload.emplace_back("resources", sjson::Value::array());
    sjson::Array list;
    list.reserve(messages);
    for (int i = 0; i < messages; ++i) {
        std::string text;
        while (static_cast<qsizetype>(text.size()) < perMessage) {
            text += (i + static_cast<int>(text.size())) % 3 == 0 ? chinese : english;
            if (text.size() % 5 == 0)
                text += "\n\n";
        }
        // Cut to the size, at a character boundary.
        size_t cut = static_cast<size_t>(perMessage);
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
        sjson::Object message;
        message.emplace_back("id", sjson::Value::string(uuidText(i + 100).toStdString()));
        message.emplace_back("role", sjson::Value::string(i % 2 ? "assistant" : "user"));
        message.emplace_back("text", sjson::Value::string(std::move(text)));
        message.emplace_back("timeSource", sjson::Value::string("provided"));
        message.emplace_back("status", sjson::Value::string("completed"));
        message.emplace_back("createdAt", sjson::Value::string("2025-03-01T08:15:30Z"));
        if (i % 2) {
            message.emplace_back("model", sjson::Value::object({
                                              {"profileID", sjson::Value::string(uuidText(7).toStdString())},
                                              {"provider", sjson::Value::string("openai-compatible")},
                                              {"model", sjson::Value::string("gpt-4.1-mini")},
                                              {"endpointHost", sjson::Value::string("api.example.com")},
                                          }));
        }
        if (i % 10 == 0) {
            message.emplace_back("evidence", sjson::Value::array({sjson::Value::object({
                                                 {"id", sjson::Value::string(uuidText(i).toStdString())},
                                                 {"source", sjson::Value::string("linux.metrics")},
                                                 {"summary", sjson::Value::string("load 3.2, 91% disk on /")},
                                                 {"outcome", sjson::Value::string("ok")},
                                             })}));
        }
        list.push_back(sjson::Value::object(std::move(message)));
    }
    payload.emplace_back("messages", sjson::Value::array(std::move(list)));
    return sjson::writeCanonical(sjson::Value::object(std::move(payload)), sjson::Slash::raw);
}

QByteArray oneTextDocument()
{
    std::string text;
    text.reserve(targetBytes);
    const std::string line = "2025-03-01 08:15:30 GET /api/v1/items?id=42 200 \xE6\x88\x90\xE5\x8A\x9F \"ok\"\n";
    while (static_cast<qsizetype>(text.size()) + static_cast<qsizetype>(line.size()) < targetBytes / 100 * 95)
        text += line;
    return sjson::writeCanonical(sjson::Value::object({{"text", sjson::Value::string(std::move(text))}}),
                                 sjson::Slash::raw);
}

struct Document {
    const char* name;
    QByteArray bytes;
    Figures ourRead, theirRead, ourValidate, ourWrite, theirWrite;
};

std::vector<Document> documents;

double timed(const std::function<void()>& work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

void measure(benchmark::State& state, Document& document)
{
    const std::string_view text(document.bytes.constData(), static_cast<size_t>(document.bytes.size()));
    // Trees kept from a warm-up read: the writers write the same tree each turn.
    const sjson::Value ourTree = sjson::parse(document.bytes);
    const Json theirTree = Json::parse(text.begin(), text.end());
    int turn = 0;
    for (auto _ : state) {
        double ours = 0;
        for (int step = 0; step < 2; ++step) {
            if ((turn + step) % 2 == 0) {
                ours = timed([&] { benchmark::DoNotOptimize(sjson::parse(document.bytes)); });
                document.ourRead.add(ours);
            } else {
                document.theirRead.add(timed([&] { benchmark::DoNotOptimize(Json::parse(text.begin(), text.end())); }));
            }
        }
        document.ourValidate.add(timed([&] { sjson::validate(document.bytes); }));
        for (int step = 0; step < 2; ++step) {
            if ((turn + step) % 2 == 0)
                document.ourWrite.add(timed([&] { benchmark::DoNotOptimize(sjson::writeCanonical(ourTree, sjson::Slash::raw)); }));
            else
                document.theirWrite.add(timed([&] { benchmark::DoNotOptimize(theirTree.dump()); }));
        }
        state.SetIterationTime(ours);
        ++turn;
    }
}

void ReadConversation(benchmark::State& state) { measure(state, documents[0]); }
void ReadOneText(benchmark::State& state) { measure(state, documents[1]); }

BENCHMARK(ReadConversation)->Iterations(turns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadOneText)->Iterations(turns)->UseManualTime()->Unit(benchmark::kMillisecond);

// Standard Base64 of a 16 MiB ciphertext (an envelope's largest), encoded
// and decoded strictly beside Qt's encoder and its aborting decoder.
QByteArray ciphertext;
Figures ourEncode, theirEncode, ourDecode, theirDecode;

void Base64Ciphertext(benchmark::State& state)
{
    const QByteArray text = ciphertext.toBase64();
    const std::string_view view(text.constData(), static_cast<size_t>(text.size()));
    int turn = 0;
    for (auto _ : state) {
        double ours = 0;
        for (int step = 0; step < 2; ++step) {
            if ((turn + step) % 2 == 0) {
                ourEncode.add(timed([&] { benchmark::DoNotOptimize(sjson::encodeBase64(ciphertext)); }));
                std::optional<QByteArray> decoded;
                ours = timed([&] { decoded = sjson::decodeBase64(view); });
                ourDecode.add(ours);
                if (decoded != ciphertext)
                    state.SkipWithError("the strict decoder lost bytes");
            } else {
                theirEncode.add(timed([&] { benchmark::DoNotOptimize(ciphertext.toBase64()); }));
                theirDecode.add(timed([&] {
                    benchmark::DoNotOptimize(QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors));
                }));
            }
        }
        state.SetIterationTime(ours);
        ++turn;
    }
}

BENCHMARK(Base64Ciphertext)->Iterations(turns)->UseManualTime()->Unit(benchmark::kMillisecond);

void printMs(const char* label, const Figures& f)
{
    std::printf("    %-36s median %7.1f ms  (min %7.1f, max %7.1f)\n", label, f.median() * 1000, f.min() * 1000,
                f.max() * 1000);
}

bool judge(const char* what, const Figures& ours, const Figures& theirs, double target)
{
    const double ratio = ours.median() / theirs.median();
    const bool ok = ratio <= target;
    std::printf("    %s: %.1f / %.1f ms = %.2fx (target at most %.2fx) %s\n", what, ours.median() * 1000,
                theirs.median() * 1000, ratio, target, ok ? "met" : "MISSED");
    return ok;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    using namespace tw;
    // Large buffers from the heap and kept there, for every program alike:
    // otherwise each turn's figures depend on whether glibc's adaptive mmap
    // threshold handed that allocation fresh pages (the kernel zeroing
    // them) or recycled ones.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    benchmark::Initialize(&argc, argv);
    documents.push_back({"conversation of 20,000 messages", conversationDocument()});
    documents.push_back({"one 16 MiB text", oneTextDocument()});
    ciphertext.resize(16 * 1024 * 1024 + 16);
    for (qsizetype i = 0; i < ciphertext.size(); ++i)
        ciphertext[i] = static_cast<char>((i * 2654435761u) >> 13);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool met = true;
    for (const Document& document : documents) {
        if (document.ourRead.values.empty())
            continue;
        std::printf("\n%s (%lld bytes, %zu turns):\n", document.name, static_cast<long long>(document.bytes.size()),
                    document.ourRead.values.size());
        printMs("sjson::parse", document.ourRead);
        printMs("nlohmann json::parse", document.theirRead);
        printMs("sjson::validate", document.ourValidate);
        printMs("sjson::writeCanonical (raw slash)", document.ourWrite);
        printMs("nlohmann dump()", document.theirWrite);
        met = judge("read, sjson::parse / json::parse", document.ourRead, document.theirRead, 0.6) && met;
        met = judge("write, sjson::writeCanonical / dump()", document.ourWrite, document.theirWrite, 0.6) && met;
    }
    if (!ourDecode.values.empty()) {
        std::printf("\nBase64 of a 16 MiB ciphertext (%zu turns):\n", ourDecode.values.size());
        printMs("sjson::encodeBase64", ourEncode);
        printMs("QByteArray::toBase64", theirEncode);
        printMs("sjson::decodeBase64 (strict)", ourDecode);
        printMs("QByteArray::fromBase64Encoding", theirDecode);
        met = judge("encode, sjson / Qt", ourEncode, theirEncode, 1.0) && met;
        met = judge("decode, sjson / Qt", ourDecode, theirDecode, 1.0) && met;
    }
    return met ? 0 : 1;
}
