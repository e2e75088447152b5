#include "cloud/data/CloudMetadataJSON.h"

#include "foundation/StrictJson.h"

#include <array>
#include <charconv>
#include <optional>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw::cloudmetadata {

namespace {

// One string token as a default encoder writes it: "/" escaped.
void appendEscaped(QByteArray& out, const char* data, qsizetype size)
{
    sjson::appendString(out, std::string_view(data, static_cast<std::size_t>(size)), sjson::Slash::escaped);
}

template <class Integer>
void appendNumber(QByteArray& out, Integer value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr - buffer);
}

// The bytes each ASCII character takes inside a JSON string as appendString
// writes it.
struct EscapedSizes {
    std::uint8_t bytes[128];
    constexpr EscapedSizes() : bytes()
    {
        for (int c = 0; c < 128; ++c)
            bytes[c] = c < 0x20 ? 6 : 1;
        for (const char c : {'"', '\\', '/', '\b', '\f', '\n', '\r', '\t'})
            bytes[static_cast<unsigned char>(c)] = 2;
    }
};
constexpr EscapedSizes escapedSizes;

// The bytes of `text` as a JSON string, quotes included, when it is ASCII.
template <class Text>
std::optional<std::int64_t> asciiStringBytes(const Text& text)
{
    std::int64_t bytes = 2;
    unsigned above = 0;
    auto rest = text;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<Text, QStringView>) {
        // Eight units at a time while no control shows (those are left to
        // the table): '"', '\\' and '/' take one byte more; a unit of 0x80
        // or above leaves the text to the writer.
        const __m128i quote = _mm_set1_epi16('"');
        const __m128i backslash = _mm_set1_epi16('\\');
        const __m128i slash = _mm_set1_epi16('/');
        const __m128i space = _mm_set1_epi16(0x20);
        __m128i high = _mm_setzero_si128();
        qsizetype index = 0;
        for (; rest.size() - index >= 8; index += 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rest.utf16() + index));
            // Signed: units of 0x8000 and above stop here too; the table
            // refuses them.
            if (_mm_movemask_epi8(_mm_cmplt_epi16(units, space)) != 0)
                break;
            high = _mm_or_si128(high, units);
            const __m128i escaped = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(units, quote), _mm_cmpeq_epi16(units, backslash)),
                                                 _mm_cmpeq_epi16(units, slash));
            // Two mask bits a unit; escapes are rare, so counted bit by bit.
            unsigned bits = 0;
            for (unsigned mask = unsigned(_mm_movemask_epi8(escaped)); mask != 0; mask &= mask - 1)
                ++bits;
            bytes += 8 + bits / 2;
        }
        // Any unit of 0x80 or above shows in the bits above the low seven.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(high, _mm_set1_epi16(std::int16_t(0xFF80))),
                                              _mm_setzero_si128()))
            != 0xFFFF)
            above = 0x80;
        rest = rest.sliced(index);
    }
#endif
    for (const auto c : rest) {
        unsigned unit = 0;
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, QChar>)
            unit = c.unicode();
        else
            unit = static_cast<unsigned char>(c);
        above |= unit;
        bytes += escapedSizes.bytes[unit & 0x7F];
    }
    if (above >= 0x80)
        return std::nullopt;
    return bytes;
}

template <class Integer>
std::int64_t digitsOf(Integer value)
{
    // The sign, then the decimal digits of the magnitude.
    std::int64_t digits = 1;
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if constexpr (std::is_signed_v<Integer>) {
        if (value < 0) {
            ++digits;
            magnitude = std::uint64_t(0) - magnitude;
        }
    }
    for (; magnitude >= 10; magnitude /= 10)
        ++digits;
    return digits;
}

// The bytes of each kind's raw value as a JSON string.
std::optional<std::int64_t> kindStringBytes(VaultObjectKind kind)
{
    static const auto table = [] {
        std::array<std::optional<std::int64_t>, allVaultObjectKinds.size()> bytes;
        for (const VaultObjectKind each : allVaultObjectKinds)
            bytes[std::size_t(each)] = asciiStringBytes(rawValue(each));
        return bytes;
    }();
    const auto index = std::size_t(kind);
    return index < table.size() ? table[index] : asciiStringBytes(rawValue(kind));
}

} // namespace

void appendString(QByteArray& out, QStringView text)
{
    const QByteArray utf8 = text.toUtf8();
    appendEscaped(out, utf8.constData(), utf8.size());
}

void appendString(QByteArray& out, std::string_view utf8)
{
    appendEscaped(out, utf8.data(), qsizetype(utf8.size()));
}

void appendName(QByteArray& out, std::string_view name)
{
    appendEscaped(out, name.data(), qsizetype(name.size()));
    out.append(':');
}

void appendInteger(QByteArray& out, std::int64_t value)
{
    appendNumber(out, value);
}

void appendUnsigned(QByteArray& out, std::uint64_t value)
{
    appendNumber(out, value);
}

void appendBool(QByteArray& out, bool value)
{
    if (value)
        out.append("true", 4);
    else
        out.append("false", 5);
}

QByteArray entryMetadata(const CloudReplicaEntry& entry)
{
    QByteArray out;
    out.reserve(160);
    out.append('{');
    appendName(out, "kind");
    appendString(out, rawValue(entry.kind));
    out.append(',');
    appendName(out, "id");
    appendString(out, entry.id);
    out.append(',');
    appendName(out, "localVersion");
    appendInteger(out, entry.localVersion);
    if (entry.serverRevision) {
        out.append(',');
        appendName(out, "serverRevision");
        appendUnsigned(out, *entry.serverRevision);
    }
    out.append(',');
    appendName(out, "hasLocalEdit");
    appendBool(out, entry.hasLocalEdit);
    out.append(',');
    appendName(out, "isDeleted");
    appendBool(out, entry.isDeleted);
    out.append('}');
    return out;
}

std::int64_t entryMetadataBytes(const CloudReplicaEntry& entry)
{
    const std::optional<std::int64_t> kindBytes = kindStringBytes(entry.kind);
    const std::optional<std::int64_t> idBytes = asciiStringBytes(QStringView(entry.id));
    if (!kindBytes || !idBytes)
        return entryMetadata(entry).size();
    // {"kind":K,"id":I,"localVersion":N[,"serverRevision":R],"hasLocalEdit":B,"isDeleted":B}
    std::int64_t bytes = std::int64_t(sizeof R"({"kind":,"id":,"localVersion":,"hasLocalEdit":,"isDeleted":})") - 1;
    bytes += *kindBytes + *idBytes + digitsOf(entry.localVersion);
    if (entry.serverRevision)
        bytes += std::int64_t(sizeof R"(,"serverRevision":)") - 1 + digitsOf(*entry.serverRevision);
    bytes += entry.hasLocalEdit ? 4 : 5;
    bytes += entry.isDeleted ? 4 : 5;
    return bytes;
}

} // namespace tw::cloudmetadata
