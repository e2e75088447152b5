// The strict payload decoder and the canonical JSON of a 16 MiB
// conversation against nlohmann's plain parse and dump of the same
// document: about 20,000 messages with realistic texts, evidence and
// audits, and a variant where a few messages carry texts of the largest
// size. Turns alternate (ours, then nlohmann's), 15 turns; each figure is
// the median with its min and max. Targets: validating at most 1.3x
// nlohmann's parse, canonicalJSON (its read-back included) at most 1.3x
// nlohmann's dump. Prints every figure beside its target with met or
// MISSED; exits with status 1 when one is missed.

#include "cloud/vault/VaultPayload.h"
#include "foundation/StrictJson.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../support/BenchFigures.h"

namespace {

using namespace tw;
using sjson::Value;

using bench::median;

// Builds a repeatable ID from a counter, so each run measures identical bytes. The last group is n
// itself, which keeps IDs distinct for distinct n; the first group only scatters the leading
// digits. For n = 2 the product 5308871522 leaves 1013904227, giving
// 3c6ef363-8b86-4011-b42d-000000000002.
std::string uuid(std::uint64_t n)
{
    // The result takes 36 characters plus the terminator as long as n fits 12 hex digits; snprintf
    // would cut a longer one to the buffer.
    char text[40];
    std::snprintf(text, sizeof text, "%08llx-8b86-4011-b42d-%012llx", static_cast<unsigned long long>(n * 2654435761u % 0xffffffffu),
                  static_cast<unsigned long long>(n));
    return text;
}

Value str(std::string text)
{
    return Value::string(std::move(text));
}

// The mix matters to the figures: multi-byte characters exercise UTF-8 handling, while the quotes,
// backslashes, newlines and tab must be escaped on writing and unescaped on reading.
const char* const phrases[] = {
    "检查 web-01 的磁盘使用情况，/var/log 占用了 83%。",
    "The nginx worker restarted after the config reload; upstream latency is back to 12 ms.",
    "```bash\njournalctl -u nginx --since \"10 min ago\" | grep -i \"error\"\n```\n",
    "负载平均值在过去 15 分钟内为 0.42、0.57、0.61，内存剩余 2.1 GiB。",
    "Path C:\\Program Files\\Agent\\agent.exe returned \"access denied\" (0x5).\n",
    "| 容器 | 状态 | CPU |\n|---|---|---|\n| api | running | 3.2% |\n| db | running | 11.0% |\n",
    "Next I will read /etc/systemd/system/backup.service and the timer that drives it.\t",
};

// Repeats the phrases from position `seed` until `bytes` is reached, then trims. The result is at
// most `bytes` long and up to three bytes shorter when the limit falls inside a character; 0 gives
// an empty string.
std::string text(std::size_t seed, std::size_t bytes)
{
    std::string out;
    for (std::size_t i = seed; out.size() < bytes; ++i)
        out += phrases[i % std::size(phrases)];
    // Cut at a character boundary.
    std::size_t cut = std::min(out.size(), bytes);
    // A byte of the form 10xxxxxx continues a character, so the cut moves back to that character's
    // first byte. With seed 0 and 4 bytes, the cut lands inside the second three-byte character
    // and returns to 3. When nothing was cut off, out[size()] is the terminating zero and the loop
    // stops at once.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
        --cut;
    out.resize(cut);
    return out;
}

// Odd positions are replies and carry a model and two pieces of evidence; even ones are user
// messages with the base members alone. `textBytes` sizes only the message's own text: summaries
// keep fixed limits, so the rest of the document does not grow with it.
Value message(std::size_t i, std::size_t textBytes)
{
    const bool reply = i % 2 == 1;
    // The seconds run from 10 to 59, so they have two digits without padding. The ID bases 100000,
    // 500000 and 900000 keep messages, evidence and audits apart for the 20,000 messages used
    // here.
    sjson::Object members{{"id", str(uuid(100000 + i))},
                          {"role", str(reply ? "assistant" : "user")},
                          {"text", str(text(i, textBytes))},
                          {"createdAt", str("2026-03-01T09:15:" + std::to_string(10 + i % 50) + ".250+08:00")},
                          {"timeSource", str("provided")},
                          {"status", str("completed")}};
    if (reply) {
        members.emplace_back("model", Value::object({{"profileID", str(uuid(7))},
                                                     {"provider", str("OpenAI")},
                                                     {"model", str("gpt-4.1")},
                                                     {"endpointHost", str("api.openai.example")}}));
        sjson::Array evidence;
        for (int k = 0; k < 2; ++k)
            evidence.push_back(Value::object({{"id", str(uuid(500000 + i * 2 + k))},
                                              {"source", str("linux.metrics")},
                                              {"summary", str(text(i + k, 120))},
                                              {"outcome", str("ok")}}));
        members.emplace_back("evidence", Value::array(std::move(evidence)));
        // Holds for i = 1, 5, 9 and so on: every second reply.
        if (i % 4 == 1)
            members.emplace_back("audits", Value::array({Value::object({{"id", str(uuid(900000 + i))},
                                                                         {"action", str("systemctl restart")},
                                                                         {"summary", str(text(i, 80))},
                                                                         {"outcome", str("succeeded")}})}));
    }
    return Value::object(std::move(members));
}

// A conversation of `count` messages whose texts are `textBytes` long,
// except every `longEvery`-th, which is `longBytes` long.
QByteArray conversation(std::size_t count, std::size_t textBytes, std::size_t longEvery, std::size_t longBytes)
{
    sjson::Array messages;
    messages.reserve(count);
    // A `longEvery` of 0 means no long texts, and testing it first also avoids a remainder by
    // zero. Position 0 counts as a long one, so 20,000 messages with 1000 give 20 long texts, at
    // 0, 1000, up to 19000.
    for (std::size_t i = 0; i < count; ++i)
        messages.push_back(message(i, longEvery && i % longEvery == 0 ? longBytes : textBytes));
    sjson::Array resources;
    for (int r = 0; r < 20; ++r)
        resources.push_back(Value::object({{"connectionID", str(uuid(r))},
                                           {"kind", str("linuxHost")},
                                           {"resourceID", str("host/web-" + std::to_string(r))},
                                           {"displayName", str("web-" + std::to_string(r))}}));
    const Value doc = Value::object({{"id", str(uuid(1))},
                                     {"title", str("web 集群巡检")},
                                     {"titleManuallyEdited", Value::boolean(true)},
                                     {"updatedAt", str("2026-03-01T09:16:30Z")},
                                     {"messages", Value::array(std::move(messages))},
                                     {"resources", Value::array(std::move(resources))}});
    return sjson::writeCanonical(doc, sjson::Slash::raw);
}

double millisecondsOf(const auto& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Milliseconds, one entry per turn in each list.
struct Figures {
    std::vector<double> ours, theirs;
};

// Compares the two medians and clears `allMet` on a miss; it never sets it back to true, so one
// flag can gather several figures.
void print(const char* what, const char* baseline, const Figures& f, double target, bool& allMet)
{
    const double ratio = median(f.ours) / median(f.theirs);
    const bool met = ratio <= target;
    allMet = allMet && met;
    // The verdict uses the unrounded ratio: 1.304 against 1.3 prints as 1.30x and still counts as
    // MISSED.
    std::printf("%s: %.1f ms (min %.1f, max %.1f) beside %s %.1f ms (min %.1f, max %.1f): %.2fx, target %.1fx: %s\n",
                what, median(f.ours), *std::min_element(f.ours.begin(), f.ours.end()),
                *std::max_element(f.ours.begin(), f.ours.end()), baseline, median(f.theirs),
                *std::min_element(f.theirs.begin(), f.theirs.end()), *std::max_element(f.theirs.begin(), f.theirs.end()),
                ratio, target, met ? "met" : "MISSED");
}

bool measure(const char* name, const QByteArray& document)
{
    constexpr int turns = 15;
    std::printf("%s: %lld bytes, median of %d alternating turns\n", name, static_cast<long long>(document.size()),
                turns);
    // Both trees are built once, outside the timing, so the write figures contain no parsing of
    // the input document by either side.
    const VaultPayload payload = VaultPayload::validating(document, VaultObjectKind::conversation);
    const nlohmann::json tree = nlohmann::json::parse(document.begin(), document.end());
    Figures read, write;
    // Every timed result feeds this sum, which is read at the end, so the compiler cannot drop the
    // work as unused.
    std::size_t sink = 0;
    // Taking both sides in each turn spreads slow drift of the machine over both lists instead of
    // loading it on one.
    for (int turn = 0; turn < turns; ++turn) {
        // The temporary payload is destroyed inside the lambda, so freeing it is part of the time,
        // as it is for nlohmann's tree below.
        read.ours.push_back(millisecondsOf([&] {
            sink += VaultPayload::validating(document, VaultObjectKind::conversation).id().size();
        }));
        read.theirs.push_back(millisecondsOf([&] { sink += nlohmann::json::parse(document.begin(), document.end()).size(); }));
        write.ours.push_back(millisecondsOf([&] { sink += static_cast<std::size_t>(payload.canonicalJSON().size()); }));
        write.theirs.push_back(millisecondsOf([&] { sink += tree.dump().size(); }));
    }
    bool met = true;
    print("  validating", "nlohmann parse", read, 1.3, met);
    print("  canonicalJSON", "nlohmann dump", write, 1.3, met);
    if (sink == 0)
        std::printf("  (nothing measured)\n");
    return met;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // 20,000 messages, evidence on every reply and an audit on every other
    // reply, the texts as long as fits in about 16 MB (of the 16 MiB limit).
    constexpr qsizetype wanted = 16'400'000;
    // Measures the document with empty message texts; what remains up to `wanted` is then shared
    // equally among the messages. Text lengths count bytes before JSON escaping, so escapes come
    // on top, and the 377,216 bytes between `wanted` and 16 MiB leave room for them.
    const qsizetype bare = conversation(20'000, 0, 0, 0).size();
    QByteArray realistic = conversation(20'000, static_cast<std::size_t>((wanted - bare) / 20'000), 0, 0);
    // Twenty messages at the largest text (256 KiB), the rest shorter.
    const qsizetype longBare = conversation(20'000, 0, 1000, 262'144).size();
    // The 20 long texts are already in `longBare`, so the remainder is divided among the other
    // 19,980 messages.
    QByteArray longTexts =
        conversation(20'000, static_cast<std::size_t>((wanted - longBare) / 19'980), 1000, 262'144);
    bool met = measure("conversation, realistic texts", realistic);
    // The call stands before `&& met` so that the second document is measured and printed even
    // after the first has missed.
    met = measure("conversation, a few very long texts", longTexts) && met;
    return met ? 0 : 1;
}
