/*
 * Judges payload texts, identifiers, timestamps and JSON key sets without changing them. The
 * checks on text answer with a bool and leave the reaction to the caller, while requireVaultKeys
 * throws. Lengths are tested before bytes are indexed, because a string_view does not check its
 * index, so the order of the conditions matters.
 */
#include "cloud/vault/VaultPayloadRules.h"

#include "cloud/vault/VaultErrors.h"
#include "foundation/UnicodeText.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tw {

namespace {

// The scalar at `i` and its width; an ill-formed sequence reads as one
// byte standing for itself (never white space), so a text built in memory
// with broken UTF-8 is judged without reading past its end.
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t i)
{
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80)
        return {byte, 1};
    // The lead byte gives the width: 0xE2 means 3 and 0xC2 means 2, while a stray continuation
    // byte such as 0xA0 gives 0 and is read alone.
    std::size_t width = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    if (width == 0 || i + width > text.size())
        return {0xFFFD, 1};
    // The shift leaves only the payload bits of the lead byte. For C2 A0 the mask is 0x1F, so the
    // value starts as 2 and becomes (2 << 6) | 0x20 = 0xA0, the no-break space.
    char32_t value = byte & (0x7F >> width);
    for (std::size_t k = 1; k < width; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return {0xFFFD, 1};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, width};
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A range that runs past the end gives false, so callers may probe a position without testing the
// length first.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count)
{
    if (at + count > text.size())
        return false;
    for (std::size_t i = at; i < at + count; ++i)
        if (!isDigit(text[i]))
            return false;
    return true;
}

} // namespace

bool containsForbiddenControlCharacter(std::string_view utf8)
{
    // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so the
    // controls below U+0020 are exactly the bytes below 0x20.
    for (const char c : utf8) {
        // Where char is signed, bytes from 0x80 up are negative and would count as controls below
        // 0x20 without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != 0x09 && byte != 0x0A && byte != 0x0D)
            return true;
    }
    return false;
}

bool isValidVaultText(std::string_view utf8, std::size_t maxUTF8Bytes, bool nonBlank)
{
    if (utf8.size() > maxUTF8Bytes || containsForbiddenControlCharacter(utf8))
        return false;
    if (!nonBlank)
        return true;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            if (!isUnicodeWhiteSpace(byte))
                return true;
            ++i;
            continue;
        }
        const auto [scalar, width] = scalarAt(utf8, i);
        if (!isUnicodeWhiteSpace(scalar))
            return true;
        i += width;
    }
    // Reached with white space alone or with an empty text, so an empty text passes only when
    // nonBlank is false.
    return false;
}

bool isVaultIdentifier(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHexDigit(text[i]))
            return false;
    }
    return true;
}

bool isVaultTimestamp(std::string_view text)
{
    // The form first: digits are ASCII digits, the separators exact.
    if (!digitsAt(text, 0, 4) || text.size() < 20 || text[4] != '-' || !digitsAt(text, 5, 2) || text[7] != '-'
        || !digitsAt(text, 8, 2) || text[10] != 'T' || !digitsAt(text, 11, 2) || text[13] != ':'
        || !digitsAt(text, 14, 2) || text[16] != ':' || !digitsAt(text, 17, 2))
        return false;
    // The length test above guarantees index 19: the shortest form, 2024-01-02T03:04:05Z, has 20
    // characters.
    std::size_t at = 19;
    if (text[at] == '.') {
        const std::size_t start = ++at;
        while (at < text.size() && isDigit(text[at]))
            ++at;
        if (at == start)
            return false;
    }
    // A fraction may have used up the text, as in a value that ends in .25 with no zone.
    if (at >= text.size())
        return false;
    if (text[at] == 'Z') {
        if (at + 1 != text.size())
            return false;
    } else if (text[at] == '+' || text[at] == '-') {
        // The offset must be the last six characters, as in +02:00.
        if (at + 6 != text.size() || !digitsAt(text, at + 1, 2) || text[at + 3] != ':' || !digitsAt(text, at + 4, 2))
            return false;
    } else {
        return false;
    }
    // Then the calendar: month 13, day 32 or hour 25 fit the form but not
    // the date-time reader.
    return parseInternetDateTime(text).has_value();
}

void requireVaultKeys(const sjson::Object& object, std::initializer_list<std::string_view> mandatory,
                      std::initializer_list<std::string_view> optional)
{
    for (const std::string_view key : mandatory) {
        const bool present =
            std::any_of(object.begin(), object.end(), [&](const sjson::Member& member) { return member.first == key; });
        if (!present)
            throw VaultError::invalidPayload();
    }
    for (const sjson::Member& member : object) {
        const auto known = [&](std::initializer_list<std::string_view> keys) {
            return std::find(keys.begin(), keys.end(), std::string_view(member.first)) != keys.end();
        };
        // Keys are matched byte for byte, letter case included, and values are not looked at.
        if (!known(mandatory) && !known(optional))
            throw VaultError::invalidPayload();
    }
}

} // namespace tw
