// The strict JSON reader and writer, strict Base64 and the internet
// date-time reader on any bytes. The checking reader and the tree reader
// accept exactly the same inputs; what either accepts, nlohmann's lenient
// reader accepts too; the canonical writing of an accepted tree reads back
// to a tree that writes the same bytes, in either slash form, and the two
// forms hold the same tree. A Base64 text that decodes is the one encoding
// of its bytes. A date-time read is at most 64 bytes with its offset within
// a day. The program's own readers (json::parse, json::parseStrict) read
// what nlohmann's reader reads, as the same tree, unless it nests more than
// json::maximumDepth levels deep; the strict one differs only by refusing a
// member named twice.

#include "foundation/Json.h"
#include "foundation/JsonReading.h"
#include "foundation/StrictJson.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tw;

namespace {

// The deepest nesting of arrays and objects in valid JSON text.
int nestingOf(std::string_view text)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

void checkProgramReaders(std::string_view text)
{
    std::optional<Json> lenient;
    try {
        lenient = Json::parse(text.begin(), text.end());
    } catch (const Json::exception&) {
    }
    const bool withinBound = lenient && nestingOf(text) <= json::maximumDepth;
    std::optional<Json> plain;
    try {
        plain = json::parse(text);
    } catch (const DecodingError&) {
    }
    if (plain.has_value() != withinBound || (plain && *plain != *lenient))
        std::abort();
    std::optional<Json> strict;
    std::string problem;
    try {
        strict = json::parseStrict(text);
    } catch (const DecodingError& error) {
        problem = error.problem();
    }
    if (strict ? !plain || *strict != *plain : plain && problem.rfind("duplicate key \"", 0) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    bool validated = true;
    try {
        sjson::validate(bytes);
    } catch (const StrictJsonError&) {
        validated = false;
    }
    std::optional<sjson::Value> tree;
    try {
        tree = sjson::parse(bytes);
    } catch (const StrictJsonError&) {
    }
    if (validated != tree.has_value())
        std::abort();
    if (tree) {
        if (!Json::accept(bytes.begin(), bytes.end()))
            std::abort();
        const QByteArray raw = sjson::writeCanonical(*tree, sjson::Slash::raw);
        const QByteArray escaped = sjson::writeCanonical(*tree, sjson::Slash::escaped);
        const sjson::Value fromRaw = sjson::parse(raw);
        const sjson::Value fromEscaped = sjson::parse(escaped);
        if (sjson::writeCanonical(fromRaw, sjson::Slash::raw) != raw
            || sjson::writeCanonical(fromEscaped, sjson::Slash::escaped) != escaped
            || sjson::writeCanonical(fromEscaped, sjson::Slash::raw) != raw)
            std::abort();
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkProgramReaders(text);
    if (const auto decoded = sjson::decodeBase64(text)) {
        if (sjson::encodeBase64(*decoded) != QByteArray(text.data(), qsizetype(text.size())))
            std::abort();
    }
    const QByteArray encoded = sjson::encodeBase64(bytes);
    const auto again = sjson::decodeBase64(std::string_view(encoded.constData(), size_t(encoded.size())));
    if (!again || *again != bytes)
        std::abort();

    if (const auto instant = parseInternetDateTime(text)) {
        if (size > 64 || instant->offsetMinutes < -1439 || instant->offsetMinutes > 1439)
            std::abort();
    }
    return 0;
}
