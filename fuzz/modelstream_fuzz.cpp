// A model provider's streamed reply, as the assistant reads it: the bytes
// of the event stream arrive in pieces wherever the network cuts them, are
// decoded into server-sent events, and each event goes to the parser of the
// conversation's interface style (plain replies) and to the parser of the
// tool-calling turn, whose calls become the commands shown for approval.
//
// Input: a byte choosing the interface style, a byte that counts the cut
// points, that many bytes each giving the length of the next piece, then
// the stream's bytes.
//
// The decoder comes to the same events, or the same error, read whole, in
// the pieces and a byte at a time (with feedUntilEvent, as the reader does).
// The parsers fail only with their own errors (and the tool-calling parser
// with the JSON reader's on data that is not JSON or holds a number past
// every double); a tool call is handed
// out complete and once, with an id, a name and JSON object arguments in
// their limits; the end is the last event, nothing follows it, and a
// finished parser says so.

#include "ai/llm/LLMError.h"
#include "ai/llm/LLMEventParser.h"
#include "ai/llm/LLMSSEDecoder.h"
#include "ai/ops/model/AIOpsModelStreamParser.h"
#include "foundation/Json.h"

#include "FuzzCheck.h"

#include <QSet>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

using namespace tw;

namespace {

struct Decoded {
    std::vector<LLMSSEEvent> events;
    std::optional<LLMError> error;
};

Decoded decodeInPieces(std::string_view bytes, const std::vector<std::size_t>& pieces)
{
    LLMSSEDecoder decoder;
    Decoded decoded;
    std::size_t at = 0;
    std::size_t next = 0;
    try {
        while (at < bytes.size()) {
            const std::size_t length =
                next < pieces.size() ? std::min(pieces[next++], bytes.size() - at) : bytes.size() - at;
            for (LLMSSEEvent& event : decoder.feed(bytes.substr(at, length)))
                decoded.events.push_back(std::move(event));
            at += length;
        }
    } catch (const LLMError& error) {
        decoded.error = error;
    }
    return decoded;
}

// A byte at a time, stopping at each event as the reader does.
Decoded decodeByEvents(std::string_view bytes)
{
    LLMSSEDecoder decoder;
    Decoded decoded;
    try {
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            std::optional<LLMSSEEvent> event;
            const qsizetype taken = decoder.feedUntilEvent(bytes.substr(at, 1), event);
            check(taken == 1);
            if (event)
                decoded.events.push_back(std::move(*event));
        }
    } catch (const LLMError& error) {
        decoded.error = error;
    }
    return decoded;
}

bool sameEnd(const Decoded& a, const Decoded& b)
{
    if (a.error || b.error)
        return a.error.has_value() == b.error.has_value() && *a.error == *b.error;
    return a.events == b.events;
}

void parsePlain(LLMProtocol protocol, const std::vector<LLMSSEEvent>& events)
{
    LLMEventParser parser(protocol);
    bool ended = false;
    try {
        for (const LLMSSEEvent& event : events) {
            const bool before = parser.finished();
            const std::vector<LLMStreamEvent> out = parser.parse(event.name, event.data);
            if (before)
                check(out.empty());
            for (std::size_t i = 0; i < out.size(); ++i) {
                check(!ended);
                if (out[i].kind() == LLMStreamEvent::Kind::finished) {
                    ended = true;
                    check(i + 1 == out.size());
                }
            }
            if (ended)
                check(parser.finished());
        }
    } catch (const LLMError&) {
    }
}

void parseTools(LLMProtocol protocol, const std::vector<LLMSSEEvent>& events)
{
    AIOpsModelStreamParser parser(protocol);
    QSet<QString> handedOut;
    bool ended = false;
    try {
        for (const LLMSSEEvent& event : events) {
            const bool before = parser.finished();
            const std::vector<AIOpsModelEvent> out = parser.consume(event);
            if (before)
                check(out.empty());
            for (std::size_t i = 0; i < out.size(); ++i) {
                check(!ended);
                if (out[i].as<AIOpsModelEvent::Finished>()) {
                    ended = true;
                    check(i + 1 == out.size());
                }
                if (const auto* ready = out[i].as<AIOpsModelEvent::ToolCallReady>()) {
                    const AIOpsToolCall& call = ready->call;
                    check(!call.id.isEmpty() && std::size_t(call.id.toUtf8().size()) <= AIOpsModelStreamParser::kMaximumCallIDBytes);
                    check(!call.name.isEmpty() &&
                          std::size_t(call.name.toUtf8().size()) <= AIOpsModelStreamParser::kMaximumCallNameBytes);
                    check(std::size_t(call.arguments.size()) <= AIOpsModelStreamParser::kMaximumArgumentsBytes);
                    const Json arguments = Json::parse(call.arguments.constData(),
                                                       call.arguments.constData() + call.arguments.size(), nullptr, false);
                    check(!arguments.is_discarded() && arguments.is_object());
                    check(!handedOut.contains(call.id));
                    handedOut.insert(call.id);
                }
            }
            check(parser.finished() == ended);
        }
        if (!ended) {
            try {
                parser.finish();
                check(false);
            } catch (const LLMError& error) {
                check(error == LLMError::incomplete());
            }
        }
    } catch (const LLMError&) {
    } catch (const Json::parse_error&) {
    } catch (const Json::out_of_range&) {
        // A number past every double: the reader's error too.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static constexpr LLMProtocol kProtocols[] = {LLMProtocol::chatCompletions, LLMProtocol::responses,
                                                 LLMProtocol::anthropicMessages};
    const LLMProtocol protocol = kProtocols[data[0] % 3];
    const std::size_t cuts = std::min<std::size_t>(data[1] % 32, size - 2);
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < cuts; ++i)
        pieces.push_back(std::size_t(data[2 + i]) + 1);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2 + cuts), size - 2 - cuts);

    const Decoded whole = decodeInPieces(bytes, {});
    const Decoded cut = decodeInPieces(bytes, pieces);
    check(sameEnd(cut, whole));
    if (bytes.size() <= 4096)
        check(sameEnd(decodeByEvents(bytes), whole));

    // The events the reader would have handed on before any error.
    parsePlain(protocol, cut.events);
    parseTools(protocol, cut.events);
    return 0;
}
