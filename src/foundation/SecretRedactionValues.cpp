// Where a value ends in each syntax, the values that are no secret, and the
// shape of a random token.

#include "foundation/SecretRedactionParts.h"
#include "foundation/StrictJson.h"

#include <QString>

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>

namespace tw::redaction {

namespace {

// The end of a quoted part that starts at `from` (its opening quote), one
// past its closing quote, or the end of the line when it does not close.
std::size_t quotedEnd(std::string_view line, std::size_t from)
{
    const char quote = line[from];
    const std::size_t close = line.find(quote, from + 1);
    return close == std::string_view::npos ? line.size() : close + 1;
}

// What a byte is to the readers of values, as bits: these are asked of
// every byte of a value, so a table answers.
enum ByteKind : std::uint8_t {
    // Ends a bare value: white space, a comma, a semicolon.
    bareStop = 1,
    // Ends a bare value in a URL's query besides: "&", "#".
    queryStop = 2,
    // Of a token's run: base64 and base64url, the signs of percent-encoding
    // and the dots of dotted tokens ("=" only as padding).
    runCharacter = 4,
    // Leads a character of Chinese punctuation or blanks (U+2xxx, U+3xxx,
    // U+FFxx).
    wideLead = 8,
};

constexpr std::array<std::uint8_t, 256> byteKinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (const char c : {' ', '\t', '\r', '\n', '\f', '\v', '\0', ',', ';'})
        kinds[std::uint8_t(c)] |= bareStop;
    for (const char c : {'&', '#'})
        kinds[std::uint8_t(c)] |= queryStop;
    for (int c = 0; c < 256; ++c)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
            || c == '_' || c == '-' || c == '.' || c == '~' || c == '%')
            kinds[std::size_t(c)] |= runCharacter;
    for (const int c : {0xE2, 0xE3, 0xEF})
        kinds[std::size_t(c)] |= wideLead;
    return kinds;
}();

// The Chinese punctuation that ends a clause, and the ideographic space.
constexpr std::string_view wideBareStops[] = {"，", "；", "、", "。", "“", "”", "「", "」", "\u3000"};

bool isWideBareStop(std::string_view line, std::size_t i)
{
    for (std::string_view w : wideBareStops)
        if (startsWith(line, i, w))
            return true;
    return false;
}

// A bare credential value stops at a comma, a semicolon or the Chinese
// punctuation that ends a clause, besides white space; in a URL's query at
// "&" and "#" too.
bool isBareStop(std::string_view line, std::size_t i, bool query)
{
    const std::uint8_t kind = byteKinds[std::uint8_t(line[i])];
    return (kind & (query ? bareStop | queryStop : bareStop)) || ((kind & wideLead) && isWideBareStop(line, i));
}

std::size_t bareWordEnd(std::string_view line, std::size_t from, bool stopAtBrackets, bool glued, bool query)
{
    const std::uint8_t stops = query ? bareStop | queryStop : bareStop;
    std::size_t i = from;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '\'' || c == '"') {
            i = quotedEnd(line, i);
            continue;
        }
        // (isBareStop, with the stops looked up once.)
        const std::uint8_t kind = byteKinds[std::uint8_t(c)];
        if ((kind & stops) || ((kind & wideLead) && isWideBareStop(line, i)))
            break;
        // A JSON member's value ends at its object's "}"; after a closing
        // quote "]", ")" and ">" close what the quoted value stood in.
        if (stopAtBrackets && (c == '}' || (glued && (c == ']' || c == ')' || c == '>' || c == '/'))))
            break;
        ++i;
    }
    return i;
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The characters of a token's run.
bool isRunCharacter(char c) { return byteKinds[std::uint8_t(c)] & runCharacter; }

bool isUuid(std::string_view t)
{
    if (t.size() != 36)
        return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !isHexDigit(t[i]))
            return false;
    }
    return true;
}

// The bytes of a name before `end` (the separator's place): letters,
// digits, "_", "-", "." and whatever is not ASCII.
std::string_view nameBefore(std::string_view line, std::size_t end)
{
    std::size_t start = end;
    while (start > 0) {
        const char c = line[start - 1];
        if (isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '-' || c == '.' || std::uint8_t(c) >= 0x80)
            --start;
        else
            break;
    }
    return line.substr(start, end - start);
}

bool isLineBlank(char c) { return c == ' ' || c == '\t' || c == '\0'; }

// The full-width separators, quotes and blanks that stand around a value.
constexpr std::string_view widePunctuation[] = {"：", "＝", "“", "”", "「", "」", "『", "』", "，", "；", "。",
                                                "、", "\u3000", "（", "）"};

bool endsWithWidePunctuation(std::string_view line, std::size_t at)
{
    for (std::string_view w : widePunctuation)
        if (at >= w.size() && startsWith(line, at - w.size(), w))
            return true;
    return false;
}

bool startsWithWidePunctuation(std::string_view line, std::size_t at)
{
    for (std::string_view w : widePunctuation)
        if (startsWith(line, at, w))
            return true;
    return false;
}

// Whether the run at [start, end) stands where a value stands, and the name
// before it when there is one.
bool inValuePosition(std::string_view line, std::size_t start, std::size_t end, std::string_view* name)
{
    *name = {};
    std::size_t p = start;
    if (p > 0 && (line[p - 1] == '"' || line[p - 1] == '\'' || line[p - 1] == '`')) {
        --p;
        if (p > 0 && line[p - 1] == '\\')
            --p;
    }
    std::size_t q = p;
    while (q > 0 && isLineBlank(line[q - 1]))
        --q;
    const bool blanks = q < p;
    if (q == 0)
        return false;
    const char c = line[q - 1];
    const auto named = [&](std::size_t separator) {
        std::size_t n = separator;
        while (n > 0 && isLineBlank(line[n - 1]))
            --n;
        if (n > 0 && (line[n - 1] == '"' || line[n - 1] == '\'')) {
            --n;
            if (n > 0 && line[n - 1] == '\\')
                --n;
        }
        *name = nameBefore(line, n);
        return true;
    };
    if (c == '=' || c == ':')
        return named(q - 1);
    if (q >= 3 && (line.substr(q - 3, 3) == "：" || line.substr(q - 3, 3) == "＝"))
        return named(q - 3);
    // An XML element's content.
    if (c == '>' && !blanks && end < line.size() && line[end] == '<')
        return named(q - 1);
    // An option's argument: the word before starts with "-".
    if (blanks) {
        std::size_t w = q;
        while (w > 0 && !isLineBlank(line[w - 1]))
            --w;
        return line[w] == '-' && q - w >= 2;
    }
    return false;
}

// Whether the run that ends at `end` stands where a name stands: a quote,
// blanks and then a separator after it. A name is no value, and masking it
// would leave the value after it without the name that judged it.
bool inNamePosition(std::string_view line, std::size_t end)
{
    std::size_t i = end;
    if (i < line.size() && line[i] == '\\')
        ++i;
    if (i < line.size() && (line[i] == '"' || line[i] == '\''))
        ++i;
    while (i < line.size() && isLineBlank(line[i]))
        ++i;
    if (i >= line.size())
        return false;
    return line[i] == '=' || line[i] == ':' || line.substr(i, 3) == "：" || line.substr(i, 3) == "＝";
}

} // namespace

bool isShellBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == '\0';
}

std::size_t shellWordEnd(std::string_view line, std::size_t from, std::string_view stops)
{
    std::size_t i = from;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '\'' || c == '"') {
            i = quotedEnd(line, i);
            continue;
        }
        if (isShellBlank(c) || stops.find(c) != std::string_view::npos)
            break;
        ++i;
    }
    return i;
}

Value valueAt(std::string_view line, std::size_t from, ValueShape shape, bool json, bool query,
              std::string_view enclosing)
{
    Value value;
    value.end = from;
    if (from >= line.size())
        return value;
    const char first = line[from];
    switch (shape) {
    case ValueShape::inPattern:
        return value;
    case ValueShape::shellWordNoDash:
        if (first == '-')
            return value;
        [[fallthrough]];
    case ValueShape::shellWord:
        value.end = shellWordEnd(line, from);
        break;
    case ValueShape::tokenCharacters: {
        std::size_t i = from;
        while (i < line.size()) {
            const char c = line[i];
            const bool token = isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == '_' || c == '~' || c == '+'
                || c == '/' || c == '=' || c == '-';
            // U+212A and U+017F are letters to a caseless reader.
            if (!token && !startsWith(line, i, "\xE2\x84\xAA") && !startsWith(line, i, "\xC5\xBF"))
                break;
            i += token ? 1 : (std::uint8_t(c) == 0xE2 ? 3 : 2);
        }
        value.end = i;
        break;
    }
    case ValueShape::queryValue: {
        std::size_t i = from;
        while (i < line.size()) {
            const char c = line[i];
            if (c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || isShellBlank(c))
                break;
            ++i;
        }
        value.end = i;
        break;
    }
    case ValueShape::elementContent: {
        const std::size_t close = line.find('<', from);
        std::size_t end = close == std::string_view::npos ? line.size() : close;
        if (end > from && line[end - 1] == '\r')
            --end;
        value.end = end;
        break;
    }
    case ValueShape::restOfLine: {
        // Inside quotes (-H "Cookie: …", "Cookie": "…") the value ends at
        // the quote that closes them; otherwise it is the rest of the line,
        // quotes in it among the values ("a=x\"y", "O'Brien").
        const bool escapedClose = enclosing.size() == 2;
        const char close = enclosing.empty() ? '\0' : enclosing.back();
        std::size_t i = from;
        std::size_t last = from; // one past the last character that is no blank
        while (i < line.size()) {
            const char c = line[i];
            if (escapedClose && c == '\\' && i + 1 < line.size() && line[i + 1] == close)
                break;
            // A cookie's value in quotes ("theme=\"dark\"; sid=…") is part of
            // the header's value, not its end.
            if (c == close && !escapedClose && i > from && line[i - 1] == '=') {
                const std::size_t closing = line.find(c, i + 1);
                if (closing == std::string_view::npos)
                    break;
                i = closing + 1;
                last = i;
                continue;
            }
            if (c == close && !escapedClose)
                break;
            if (c == '\\') {
                if (i + 1 >= line.size() || line[i + 1] == '\r')
                    break;
                i += 2;
                last = i;
                continue;
            }
            ++i;
            if (!isShellBlank(c))
                last = i;
        }
        value.end = last;
        break;
    }
    case ValueShape::credential: {
        // The glued tail after a closing quote ends where a bare value
        // would, and before a closing bracket (the end of a JSON object).
        const auto glued = [&](std::size_t at) { return bareWordEnd(line, at, true, true, query); };
        if (first == '"' || first == '\'') {
            std::size_t i = from + 1;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i];
                if (c == first) {
                    closed = true;
                    break;
                }
                if (c == '\r')
                    break;
                // In double quotes a backslash escapes the next character.
                i += (first == '"' && c == '\\' && i + 1 < line.size() && line[i + 1] != '\r') ? 2 : 1;
            }
            value.open = line.substr(from, 1);
            if (!closed) {
                value.end = i;
            } else {
                value.close = line.substr(i, 1);
                value.end = glued(i + 1);
            }
            value.empty = false;
            return value;
        }
        if (startsWith(line, from, "\\\"")) {
            std::size_t i = from + 2;
            bool closed = false;
            while (i < line.size() && line[i] != '\r') {
                if (startsWith(line, i, "\\\"")) {
                    closed = true;
                    break;
                }
                i += line[i] == '\\' && i + 1 < line.size() ? 2 : 1;
            }
            value.open = line.substr(from, 2);
            value.close = closed ? line.substr(i, 2) : std::string_view();
            value.end = closed ? i + 2 : i;
            value.empty = false;
            return value;
        }
        for (const auto& [opening, closing] : {std::pair<std::string_view, std::string_view>{"“", "”"},
                                               {"「", "」"}, {"『", "』"}}) {
            if (!startsWith(line, from, opening))
                continue;
            const std::size_t close = line.find(closing, from + opening.size());
            value.open = line.substr(from, opening.size());
            if (close == std::string_view::npos) {
                std::size_t end = line.size();
                if (end > from && line[end - 1] == '\r')
                    --end;
                value.end = end;
            } else {
                value.close = line.substr(close, closing.size());
                value.end = close + closing.size();
            }
            value.empty = false;
            return value;
        }
        value.end = bareWordEnd(line, from, json, false, query);
        break;
    }
    }
    value.empty = value.end == from;
    return value;
}

std::optional<std::string> decodedJSONString(std::string_view text)
{
    // The strict reader takes an array at the top level: the string alone
    // in one.
    QByteArray document;
    document.reserve(qsizetype(text.size()) + 4);
    document.append("[\"");
    document.append(text.data(), qsizetype(text.size()));
    document.append("\"]");
    try {
        sjson::Value value = sjson::parse(document);
        if (sjson::Array* items = value.mutableArray(); items && items->size() == 1 && items->front().isString())
            return items->front().takeString();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool isPlainValue(std::string_view value, std::string_view after, bool pathsArePlain)
{
    // (An empty value in quotes is masked too: what was there is not said.)
    if (value.empty())
        return false;
    if (value == markerUTF8())
        return true;
    // A row of mask characters.
    {
        std::size_t i = 0;
        static const std::string_view masks[] = {"*", "\u2022", "\u25CF", "\u00B7", "\u2219", "\uFF0A", "\u2217"};
        while (i < value.size()) {
            bool one = false;
            for (std::string_view m : masks)
                if (startsWith(value, i, m)) {
                    i += m.size();
                    one = true;
                    break;
                }
            if (!one)
                break;
        }
        if (i == value.size())
            return true;
    }
    // A word in brackets that says the value is absent or hidden.
    {
        static const std::pair<std::string_view, std::string_view> brackets[] = {
            {"(", ")"}, {"<", ">"}, {"[", "]"}, {"\uFF08", "\uFF09"}, {"\u3010", "\u3011"}};
        static const std::array<std::string_view, 24> words{
            "none", "null", "nil", "empty", "hidden", "not set", "unset", "redacted", "masked", "omitted", "filtered",
            "sensitive", "secret", "encrypted", "removed", "无", "空", "已隐藏", "隐藏", "未设置", "已设置", "已屏蔽",
            "已脱敏", "なし"};
        for (const auto& [open, close] : brackets) {
            if (value.size() <= open.size() + close.size() || !startsWith(value, 0, open)
                || value.substr(value.size() - close.size()) != close)
                continue;
            const QString inner = QString::fromUtf8(value.data() + open.size(),
                                                    qsizetype(value.size() - open.size() - close.size()))
                                      .trimmed()
                                      .toLower();
            for (std::string_view word : words)
                if (inner == QString::fromUtf8(word.data(), qsizetype(word.size())))
                    return true;
        }
    }
    // A size: a number and its unit ("16 bytes").
    {
        std::size_t i = 0;
        while (i < value.size() && (isAsciiDigit(value[i]) || value[i] == '.'))
            ++i;
        if (i == value.size() && isAsciiDigit(value[0])) {
            std::size_t j = 0;
            while (j < after.size() && isLineBlank(after[j]))
                ++j;
            if (j > 0) {
                std::size_t k = j;
                while (k < after.size() && (isAsciiLetter(after[k]) || std::uint8_t(after[k]) >= 0x80)
                       && !isBareStop(after, k, false))
                    ++k;
                const QString unit =
                    QString::fromUtf8(after.data() + j, qsizetype(k - j)).toLower();
                static const QStringList units{QStringLiteral("bytes"), QStringLiteral("byte"), QStringLiteral("b"),
                                               QStringLiteral("kb"), QStringLiteral("kib"), QStringLiteral("chars"),
                                               QStringLiteral("characters"), QStringLiteral("character"),
                                               QStringLiteral("digits"), QStringLiteral("bits"), QStringLiteral("字节"),
                                               QStringLiteral("字符"), QStringLiteral("位"), QStringLiteral("个字符"),
                                               QStringLiteral("文字"), QStringLiteral("자")};
                if (units.contains(unit))
                    return true;
            }
        }
    }
    // A path: "/", "~/", "./" or "../" first, no blank, and no part of the
    // shape of a random token (base64 may start with "/" too).
    if (pathsArePlain && (startsWith(value, 0, "/") || startsWith(value, 0, "~/") || startsWith(value, 0, "./")
                          || startsWith(value, 0, "../")))
        return value.find(' ') == std::string_view::npos && value.find('+') == std::string_view::npos
            && value.back() != '=' && !looksLikeRandomToken(value);
    return false;
}

bool looksLikeRandomToken(std::string_view text)
{
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    const std::size_t n = text.size();
    if (n < 20)
        return false;
    const char first = text.front();
    // Options and dotted names; a path, unless one of its parts is a token
    // (base64 may start with "/").
    if (first == '.' || first == '-')
        return false;
    if (first == '/' || first == '~') {
        std::size_t at = 0;
        while (at < n) {
            std::size_t next = text.find('/', at);
            if (next == std::string_view::npos)
                next = n;
            const std::string_view part = text.substr(at, next - at);
            if (!part.empty() && part.front() != '/' && part.front() != '~' && looksLikeRandomToken(part))
                return true;
            at = next + 1;
        }
        return false;
    }
    if (isUuid(text))
        return false;
    // An SSH public key's blob: the length of its key type first.
    if (text.substr(0, 4) == "AAAA" && text[4] >= 'B' && text[4] <= 'E')
        return false;
    std::size_t upper = 0;
    std::size_t lower = 0;
    std::size_t digits = 0;
    std::size_t hex = 0;
    std::size_t longestSegment = 0;
    std::size_t segment = 0;
    std::size_t wordy = 0; // letters in runs of four lower-case letters and more
    std::size_t lowerRun = 0;
    std::size_t transitions = 0;
    int previousKind = -1;
    // (Counts of a whole line of one run do not wrap.)
    std::array<std::uint32_t, 256> counts{};
    for (const char c : text) {
        ++counts[std::uint8_t(c)];
        int kind = 3;
        if (c >= 'A' && c <= 'Z') {
            ++upper;
            kind = 0;
        } else if (c >= 'a' && c <= 'z') {
            ++lower;
            kind = 1;
        } else if (isAsciiDigit(c)) {
            ++digits;
            kind = 2;
        }
        hex += isHexDigit(c);
        if (kind == 1) {
            ++lowerRun;
        } else {
            if (lowerRun >= 4)
                wordy += lowerRun;
            lowerRun = 0;
        }
        if (c == '-' || c == '_' || c == '.' || c == '/') {
            segment = 0;
        } else {
            longestSegment = std::max(longestSegment, ++segment);
        }
        if (previousKind >= 0 && kind != previousKind)
            ++transitions;
        previousKind = kind;
    }
    if (lowerRun >= 4)
        wordy += lowerRun;
    if (upper + lower == 0)
        return false; // a number, a date, a version
    if (longestSegment < 12)
        return false; // names of parts, dotted names, paths
    double entropy = 0;
    for (const std::uint32_t count : counts)
        if (count) {
            const double p = double(count) / double(n);
            entropy -= p * std::log2(p);
        }
    if (entropy < 3.0)
        return false;
    const auto share = [n](std::size_t part) { return double(part) / double(n); };
    if (hex == n) {
        // Digests of the common sizes are no secret.
        if (n == 32 || n == 40 || n == 64 || n == 128)
            return false;
        return share(digits) >= 0.2 && share(upper + lower) >= 0.2;
    }
    const int classes = int(upper > 0) + int(lower > 0) + int(digits > 0);
    if (classes == 3)
        return share(wordy) < 0.4;
    if (lower && digits)
        return n >= 24 && share(digits) >= 0.2 && share(lower) >= 0.2 && share(wordy) < 0.3;
    if (upper && digits)
        return share(digits) >= 0.2 && share(upper) >= 0.2;
    if (upper && lower)
        return n >= 24 && share(wordy) < 0.2 && share(transitions) >= 0.35;
    return false;
}

bool maskTokenShapedValues(std::string_view line, std::string& out)
{
    bool any = false;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (!isRunCharacter(line[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < line.size() && isRunCharacter(line[i]))
            ++i;
        // "=" after a run is its padding when the run ends there.
        std::size_t end = i;
        std::size_t padded = i;
        while (padded < line.size() && line[padded] == '=')
            ++padded;
        // (What follows padding ends a value: the line's end, a blank, a
        // quote or a closing sign; "=[" is a name's separator before a mask.)
        const auto endsValue = [&](std::size_t at) {
            if (at >= line.size())
                return true;
            const char c = line[at];
            return isLineBlank(c) || c == '\r' || c == '"' || c == '\'' || c == '`' || c == ',' || c == ';' || c == '&'
                || c == ')' || c == '}' || c == ']' || c == '>' || c == '<' || c == '\\' || c == '#';
        };
        if (padded > i && endsValue(padded))
            end = padded;
        // A run glued to letters outside ASCII is part of a word.
        const bool glued = (start > 0 && std::uint8_t(line[start - 1]) >= 0x80 && !endsWithWidePunctuation(line, start))
            || (end < line.size() && std::uint8_t(line[end]) >= 0x80 && !startsWithWidePunctuation(line, end));
        std::string_view name;
        // The cheap looks at the place first, the token's shape and its
        // name's words last.
        if (end - start >= 20 && !glued && !inNamePosition(line, end) && inValuePosition(line, start, end, &name)
            && looksLikeRandomToken(line.substr(start, end - start)) && !namesPublicValue(name)) {
            if (!any)
                out.clear();
            any = true;
            out.append(line.substr(copied, start - copied));
            out += markerUTF8();
            copied = end;
        }
        i = std::max(end, i);
        if (i == end && end < line.size() && line[end] == '=')
            ++i;
    }
    if (any)
        out.append(line.substr(copied));
    return any;
}

} // namespace tw::redaction
