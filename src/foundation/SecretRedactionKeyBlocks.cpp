// Private-key blocks across lines, of every armour: PEM (any key type,
// OpenSSH and PGP among them, in any letter case), SSH2, PuTTY key files
// and OpenVPN static keys.

#include "foundation/SecretRedactionParts.h"

#include <algorithm>
#include <cstring>

namespace tw::redaction {

namespace {

#define TW_H TW_REDACTION_BLANK

const RE2& pemBegin()
{
    static const std::unique_ptr<RE2> expression = compile(std::string_view(
        "(?i)----*" TW_H "*BEGIN" TW_H "+(?:[A-Z0-9]+" TW_H "+)*(?:PRIVATE" TW_H "+KEY(?:" TW_H "+BLOCK)?|STATIC" TW_H
        "+KEY" TW_H "+V[0-9]+)" TW_H "*-{3,}"));
    return *expression;
}

const RE2& pemEnd()
{
    static const std::unique_ptr<RE2> expression = compile(std::string_view(
        "(?i)----*" TW_H "*END" TW_H "+(?:[A-Z0-9]+" TW_H "+)*(?:PRIVATE" TW_H "+KEY(?:" TW_H "+BLOCK)?|STATIC" TW_H
        "+KEY" TW_H "+V[0-9]+)" TW_H "*-{3,}"));
    return *expression;
}

const RE2& puttyBegin()
{
    static const std::unique_ptr<RE2> expression = compile("PuTTY-User-Key-File-[0-9]+:");
    return *expression;
}

const RE2& puttyEnd()
{
    static const std::unique_ptr<RE2> expression = compile("Private-(?:MAC|Hash):[^\\r\\n]*");
    return *expression;
}

std::optional<std::pair<std::size_t, std::size_t>> find(const RE2& expression, std::string_view text, std::size_t from,
                                                        std::size_t to)
{
    re2::StringPiece match;
    if (from > to || !expression.Match(re2::StringPiece(text.data(), text.size()), from, to, RE2::UNANCHORED, &match, 1))
        return std::nullopt;
    const std::size_t start = std::size_t(match.data() - text.data());
    return std::make_pair(start, start + match.size());
}

// A line of a key's body: base64 alone (blanks around it and a CR aside),
// no longer than a key file's lines are.
bool isKeyBodyLine(std::string_view line)
{
    if (line.size() > 256)
        return false;
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && (line[begin] == ' ' || line[begin] == '\t'))
        ++begin;
    while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
        --end;
    if (begin == end)
        return false;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = line[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
              || c == '='))
            return false;
    }
    return true;
}

// A key body line long enough, in both letter cases, not to be a word or
// a hexadecimal digest.
bool isFullKeyBodyLine(std::string_view line)
{
    if (!isKeyBodyLine(line))
        return false;
    std::size_t letters = 0;
    bool upper = false;
    bool lower = false;
    for (const char c : line) {
        upper |= c >= 'A' && c <= 'Z';
        lower |= c >= 'a' && c <= 'z';
        letters += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    }
    return letters >= 40 && upper && lower;
}

// The header lines inside a key file (PEM's and PuTTY's).
bool isKeyHeaderLine(std::string_view line)
{
    std::size_t begin = 0;
    while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t'))
        ++begin;
    line.remove_prefix(begin);
    for (std::string_view header : {"Proc-Type:", "DEK-Info:", "Comment:", "Private-Lines:", "Public-Lines:",
                                    "Encryption:", "Key-Derivation:", "Argon2-Memory:", "Argon2-Passes:",
                                    "Argon2-Parallelism:", "Argon2-Salt:"})
        if (line.substr(0, header.size()) == header)
            return true;
    return false;
}

// Where the key material before an END with no BEGIN starts: the start
// of the key-body and header lines right before it, up to `floor` (the
// end of the block before it, or the start of the text).
std::size_t keyBodyStart(std::string_view text, std::size_t endMarker, std::size_t floor)
{
    // The line feed before `at`, looked for no further back than `floor`
    // (a text of many END lines on one line is read once).
    const auto feedBefore = [&](std::size_t at) -> std::size_t {
        const std::size_t found = at > floor ? text.substr(floor, at - floor).rfind('\n') : std::string_view::npos;
        return found == std::string_view::npos ? std::string_view::npos : floor + found;
    };
    const std::size_t lineFeed = feedBefore(endMarker);
    const std::size_t lineStart = lineFeed == std::string_view::npos ? floor : lineFeed + 1;
    if (lineStart < endMarker && !isKeyBodyLine(text.substr(lineStart, endMarker - lineStart)))
        return endMarker;
    std::size_t start = lineStart;
    while (start > floor) {
        const std::size_t previousEnd = start - 1; // the line feed
        const std::size_t feed = feedBefore(previousEnd);
        const std::size_t previousStart = feed == std::string_view::npos ? floor : feed + 1;
        const std::string_view previous = text.substr(previousStart, previousEnd - previousStart);
        if (!isKeyBodyLine(previous) && !isKeyHeaderLine(previous))
            break;
        start = previousStart;
    }
    return start;
}

// One kind of block over the text: every BEGIN to the nearest END after
// it, a BEGIN with no END to the end of the text, and an END with no BEGIN
// since the block before it (a log tail that starts inside a key, or the
// rest of a key after another one) back over the key lines before it.
// `find` looks for an expression's first match in [from, to) of the text.
template <class Find>
void findBlocks(const RE2& begin, const RE2& end, std::string_view text, std::vector<Range>& blocks, const Find& find)
{
    std::size_t at = 0;
    // The next BEGIN at or after `at`, looked for again only once `at`
    // has passed it (a text of many ENDs and no BEGIN is read once).
    std::optional<Range> opening = find(begin, 0, text.size());
    const auto nextOpening = [&] {
        if (opening && opening->first < at)
            opening = find(begin, at, text.size());
    };
    while (at <= text.size()) {
        nextOpening();
        if (const auto closing = find(end, at, opening ? opening->first : text.size())) {
            blocks.emplace_back(keyBodyStart(text, closing->first, at), closing->second);
            at = closing->second;
            continue;
        }
        if (!opening)
            break;
        const auto closing = find(end, opening->second, text.size());
        if (!closing) {
            blocks.emplace_back(opening->first, text.size());
            break;
        }
        blocks.emplace_back(opening->first, closing->second);
        at = closing->second;
    }
}

// A text that starts with key-body lines (a window of output that opens
// inside a key): those lines, when one of them has a key line's length.
std::optional<Range> leadingKeyBody(std::string_view text)
{
    std::size_t at = 0;
    std::size_t runEnd = 0;
    bool full = false;
    while (at < text.size()) {
        std::size_t lineEnd = text.find('\n', at);
        if (lineEnd == std::string_view::npos)
            lineEnd = text.size();
        const std::string_view line = text.substr(at, lineEnd - at);
        if (!isKeyBodyLine(line))
            break;
        full |= isFullKeyBodyLine(line);
        runEnd = line.back() == '\r' ? lineEnd - 1 : lineEnd;
        at = lineEnd + 1;
    }
    if (!full)
        return std::nullopt;
    return Range{0, runEnd};
}

// With `markerLines`, none of the expressions' matches holds a line feed,
// and every one is on a line that keyMarkerLines() gives.
} // namespace

std::vector<Range> keyBlocks(std::string_view text, const std::vector<Range>* markerLines)
{
    std::vector<Range> blocks;
    const auto inWhole = [&](const RE2& expression, std::size_t from, std::size_t to) {
        return find(expression, text, from, to);
    };
    const auto onLines = [&](const RE2& expression, std::size_t from, std::size_t to) -> std::optional<Range> {
        auto line = std::lower_bound(markerLines->begin(), markerLines->end(), from,
                                     [](const Range& r, std::size_t at) { return r.second < at; });
        for (; line != markerLines->end() && line->first < to; ++line)
            if (const auto match = find(expression, text, std::max(from, line->first), std::min(to, line->second)))
                return match;
        return std::nullopt;
    };
    if (markerLines) {
        findBlocks(pemBegin(), pemEnd(), text, blocks, onLines);
        findBlocks(puttyBegin(), puttyEnd(), text, blocks, onLines);
    } else {
        findBlocks(pemBegin(), pemEnd(), text, blocks, inWhole);
        findBlocks(puttyBegin(), puttyEnd(), text, blocks, inWhole);
    }
    if (const std::optional<Range> leading = leadingKeyBody(text))
        blocks.push_back(*leading);
    std::sort(blocks.begin(), blocks.end());
    std::vector<Range> joined;
    for (const Range& block : blocks) {
        if (!joined.empty() && block.first <= joined.back().second)
            joined.back().second = std::max(joined.back().second, block.second);
        else
            joined.push_back(block);
    }
    return joined;
}


// Every match of the block expressions holds "private" or "openvpn" in
// some letter case (the PEM ones read case-insensitively, PuTTY's
// "Private-MAC:"), or "PuTTY-User-Key-File-".
void keyMarkerLines(std::string_view text, std::size_t from, std::size_t to, std::vector<Range>& lines)
{
    static constexpr std::string_view putty = "PuTTY-User-Key-File-";
    const auto addLineOf = [&](std::size_t at) {
        if (!lines.empty() && lines.back().second >= at)
            return;
        const std::size_t feed = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
        const std::size_t start = feed == std::string_view::npos || feed < from ? from : feed + 1;
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        lines.emplace_back(start, end);
    };
    const auto isWord = [&](std::size_t at, std::string_view word) {
        if (at + word.size() > text.size())
            return false;
        for (std::size_t j = 0; j < word.size(); ++j)
            if ((text[at + j] | 0x20) != word[j])
                return false;
        return true;
    };
    // The "v" of "private" and "openvpn", in either case, found a block of
    // bytes at a time.
    std::size_t nextLower = from;
    std::size_t nextUpper = from;
    std::size_t nextPutty = from;
    const auto next = [&](std::size_t& at, char c) {
        const void* found = at < to ? std::memchr(text.data() + at, c, to - at) : nullptr;
        at = found ? std::size_t(static_cast<const char*>(found) - text.data()) : to;
    };
    next(nextLower, 'v');
    next(nextUpper, 'V');
    nextPutty = text.substr(0, to).find(putty, from);
    if (nextPutty == std::string_view::npos)
        nextPutty = to;
    while (nextLower < to || nextUpper < to || nextPutty < to) {
        const std::size_t at = std::min({nextLower, nextUpper, nextPutty});
        if (at == nextPutty) {
            addLineOf(at);
            nextPutty = text.substr(0, to).find(putty, at + 1);
            if (nextPutty == std::string_view::npos)
                nextPutty = to;
            continue;
        }
        if (at >= from + 3 && isWord(at - 3, "private"))
            addLineOf(at - 3);
        else if (at >= from + 4 && isWord(at - 4, "openvpn"))
            addLineOf(at - 4);
        const bool lower = at == nextLower;
        std::size_t& which = lower ? nextLower : nextUpper;
        ++which;
        next(which, lower ? 'v' : 'V');
    }
}

std::optional<std::size_t> unterminatedKeyStart(std::string_view whole)
{
    // The first BEGIN with no END after it; every later one has none either.
    std::optional<std::size_t> cut;
    for (const auto& [begin, end] : {std::pair<const RE2*, const RE2*>{&pemBegin(), &pemEnd()},
                                     {&puttyBegin(), &puttyEnd()}}) {
        auto opening = find(*begin, whole, 0, whole.size());
        while (opening) {
            const auto closing = find(*end, whole, opening->second, whole.size());
            if (!closing) {
                cut = std::min(cut.value_or(opening->first), opening->first);
                break;
            }
            opening = find(*begin, whole, closing->second, whole.size());
        }
    }
    return cut;
}

#undef TW_H

} // namespace tw::redaction
