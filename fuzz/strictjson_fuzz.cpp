// The strict JSON reader and writer, strict Base64 and the internet
// date-time reader on any bytes. The checking reader and the tree reader
// accept exactly the same inputs; what either accepts, nlohmann's lenient
// reader accepts too; the canonical writing of an accepted tree reads back
// to a tree that writes the same bytes, in either slash form, and the two
// forms hold the same tree. A Base64 text that decodes is the one encoding
// of its bytes. A date-time read is at most 64 bytes with its offset within
// a day.

#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tw;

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
