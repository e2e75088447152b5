// The driver of the redaction: the literal prefilter, the rules on each
// line, the states carried from line to line, long texts in pieces, and
// the known secrets.

#include "foundation/SecretRedactionParts.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QStringMatcher>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>


namespace tw {
namespace redaction {

namespace {

const QString& marker()
{
    static const QString text = redactionMarker();
    return text;
}

} // namespace

std::unique_ptr<RE2> compile(std::string_view pattern)
{
    if (pattern.empty())
        return nullptr;
    RE2::Options options;
    options.set_log_errors(false);
    // Room for the automata of the larger caseless expressions, so that
    // matching keeps to the DFA.
    options.set_max_mem(int64_t(32) << 20);
    auto expression = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!expression->ok())
        return nullptr;
    return expression;
}

const std::string& markerUTF8()
{
    static const std::string text = redactionMarker().toStdString();
    return text;
}

namespace {

struct CompiledRule {
    std::unique_ptr<RE2> expression;
    std::unique_ptr<RE2> unless;
    NameCheck name = NameCheck::none;
    bool keepsPlainValues = false;
    // The credential pairs' rule (its name read by hand).
    bool pairs = false;
    // The bytes of needsOneOf, as a set.
    std::array<bool, 256> needs{};
    bool needsAny = false;
    Reader reader = Reader::expression;
    // The rule's own bit, and whether its literals are the credential
    // names' (a match whose name holds none of them names none).
    std::uint64_t bit = 0;
    bool namesHoldLiterals = false;
    // Pieces of the replacement: text, or a group (>= 0).
    std::vector<std::pair<int, std::string>> replacement;
    ValueShape value = ValueShape::inPattern;
    int colonFields = 0;
    bool caseless = false;
};

std::vector<std::pair<int, std::string>> parsedReplacement(const QString& replacement)
{
    std::vector<std::pair<int, std::string>> pieces;
    const std::string text = replacement.toStdString();
    std::string literal;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            if (!literal.empty())
                pieces.emplace_back(-1, std::exchange(literal, std::string()));
            pieces.emplace_back(text[i + 1] - '0', std::string());
            ++i;
            continue;
        }
        literal += text[i];
    }
    if (!literal.empty())
        pieces.emplace_back(-1, literal);
    return pieces;
}

const std::vector<CompiledRule>& compiledRules()
{
    static const std::vector<CompiledRule> rules = [] {
        std::vector<CompiledRule> all;
        for (const TableEntry& entry : table()) {
            CompiledRule rule;
            rule.expression = compile(entry.rule.pattern.toStdString());
            rule.unless = compile(entry.rule.unless.toStdString());
            rule.name = entry.name;
            rule.keepsPlainValues = entry.keepsPlainValues;
            rule.pairs = entry.rule.literalPlace == SecretRedactionRule::Place::beforeSeparator
                && entry.name == NameCheck::credential;
            rule.bit = std::uint64_t(1) << all.size();
            rule.namesHoldLiterals = entry.namesHoldLiterals;
            for (const char c : entry.needsOneOf)
                rule.needs[std::uint8_t(c)] = true;
            rule.needsAny = !entry.needsOneOf.empty();
            rule.reader = entry.reader;
            rule.replacement = parsedReplacement(entry.rule.replacement);
            rule.value = entry.value;
            rule.colonFields = entry.rule.colonFields;
            rule.caseless = entry.rule.caseless;
            all.push_back(std::move(rule));
        }
        return all;
    }();
    return rules;
}



using Mask = std::uint64_t;

// The rules' literals by their first two bytes (ASCII folded), so that one
// pass over a line tells which rules can match it (running an expression
// costs far more than looking for the few texts its matches contain).
class LiteralScan {
public:
    LiteralScan()
    {
        for (int c = 0; c < 256; ++c)
            lower_[std::size_t(c)] = std::uint8_t(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const std::vector<TableEntry>& entries = table();
        Mask caseless = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Mask bit = Mask(1) << i;
            const SecretRedactionRule& rule = entries[i].rule;
            if (rule.caseless)
                caseless |= bit;
            if (rule.colonFields > 0) {
                colonRules_.emplace_back(rule.colonFields, bit);
                fewestColonFields_ = std::min(fewestColonFields_, std::size_t(rule.colonFields));
                continue;
            }
            for (const QString& literal : rule.literals) {
                const QByteArray bytes = literal.toUtf8();
                Q_ASSERT(bytes.size() >= 2);
                add(std::string(bytes.constData(), std::size_t(bytes.size())), bit, rule.caseless, rule.literalPlace);
            }
        }
        // U+017F LONG S and U+212A KELVIN SIGN stand for s and k in a
        // caseless rule.
        add("\xC5\xBF", caseless, false);
        add("\xE2\x84\xAA", caseless, false);
        // U+1C80 to U+1C88, old forms of Cyrillic letters, for the Russian
        // words.
        for (unsigned last = 0x80; last <= 0x88; ++last)
            add(std::string("\xE1\xB2") + char(last), caseless, false);
    }

    // The rules that may match the line.
    Mask mayMatch(std::string_view line) const
    {
        Mask found = 0;
        scan(line, 0, [&](const Candidate& candidate) {
            found |= candidate.rules;
            return false;
        }, [&](const Candidate& candidate) { return (candidate.rules & ~found) != 0; });
        if (!colonRules_.empty())
            found |= colonMatches(line);
        return found;
    }

    // Where the next literal of the rules of `rules` stands in its place,
    // at or after `from`; npos when none does.
    std::size_t nextHit(std::string_view line, Mask rules, std::size_t from) const
    {
        return scan(line, from, [](const Candidate&) { return true; },
                    [&](const Candidate& candidate) { return (candidate.rules & rules) != 0; });
    }

private:
    using Place = SecretRedactionRule::Place;

    struct Candidate {
        std::string text; // folded when caseless
        Mask rules = 0;
        bool caseless = false;
        Place place = Place::anywhere;

        // Whether the literal stands at `i` of the line, in its place.
        bool at(std::string_view line, std::size_t i, std::size_t lineStart,
                const std::array<std::uint8_t, 256>& lower) const
        {
            if (text.size() > line.size() - i)
                return false;
            const auto* data = reinterpret_cast<const std::uint8_t*>(line.data()) + i;
            for (std::size_t j = 0; j < text.size(); ++j) {
                const std::uint8_t c = caseless ? lower[data[j]] : data[j];
                if (c != std::uint8_t(text[j]))
                    return false;
            }
            switch (place) {
            case Place::anywhere:
                return true;
            case Place::beforeSeparator:
                return separatorFollows(line, i + text.size());
            case Place::lineStart:
                return lineStart == i;
            case Place::lineStartBeforeBlank:
                return lineStart == i && blanksEnd(line, i + text.size()) > i + text.size();
            case Place::beforeUserInfo:
                return userInfoFollows(line, i + text.size());
            }
            return true;
        }
    };

    // The one pass over the line from `from`: every literal that stands in
    // its place and that `wanted` asks for goes to `found`, which ends the
    // pass by returning true; the pass returns where that literal stands, or
    // npos.
    template <typename Found, typename Wanted>
    std::size_t scan(std::string_view line, std::size_t from, Found&& found, Wanted&& wanted) const
    {
        const std::size_t lineStart = blanksEnd(line, 0);
        const auto* data = reinterpret_cast<const std::uint8_t*>(line.data());
        const std::size_t size = line.size();
        for (std::size_t i = from; i + 1 < size; ++i) {
            // The two bytes as they are first (every case of a caseless
            // literal is there), folded only for the few that may start one.
            const unsigned raw = unsigned(data[i]) | unsigned(data[i + 1]) << 8;
            if (!((rawPairs_[raw >> 6] >> (raw & 63)) & 1))
                continue;
            // The common pairs of letters ("re", "to") mostly go on with a
            // third that no literal has.
            if (i + 2 < size) {
                const unsigned third = tripleIndex(raw | unsigned(data[i + 2]) << 16);
                if (!((rawTriples_[third >> 6] >> (third & 63)) & 1))
                    continue;
            }
            const unsigned key = unsigned(lower_[data[i]]) << 8 | lower_[data[i + 1]];
            for (const Candidate& candidate : candidates_[index_[key]])
                if (wanted(candidate) && candidate.at(line, i, lineStart, lower_) && found(candidate))
                    return i;
        }
        return std::string_view::npos;
    }

    // The first byte at or after `from` that is no blank.
    static std::size_t blanksEnd(std::string_view line, std::size_t from)
    {
        static const std::string_view wide[] = {"\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                                "\xE3\x80\x80"};
        std::size_t i = from;
        while (i < line.size()) {
            const std::uint8_t c = std::uint8_t(line[i]);
            if (c == ' ' || c == '\t' || c == '\0') {
                ++i;
                continue;
            }
            if (c < 0x80)
                break;
            if (c == 0xE2 && i + 2 < line.size() && std::uint8_t(line[i + 1]) == 0x80
                && std::uint8_t(line[i + 2]) >= 0x80 && std::uint8_t(line[i + 2]) <= 0x8A) {
                i += 3; // U+2000 to U+200A
                continue;
            }
            bool blank = false;
            for (std::string_view w : wide)
                if (startsWith(line, i, w)) {
                    i += w.size();
                    blank = true;
                    break;
                }
            if (!blank)
                break;
        }
        return i;
    }

    // After the rest of a name's word (ASCII letters, digits, "_", "-", "."
    // and every character outside ASCII that is no blank or separator): its
    // closing quote, blanks, then a separator; or up to three more words
    // of its label first ("Ключ API:", "clé d'API :", "Passwort für root=").
    static bool separatorFollows(std::string_view line, std::size_t from)
    {
        static const std::string_view separators[] = {"：", "＝", "为", "是", "為"};
        const auto wideSeparatorAt = [&](std::size_t at) {
            for (std::string_view separator : separators)
                if (startsWith(line, at, separator))
                    return true;
            return false;
        };
        const auto wordByte = [](std::uint8_t c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
                || c == '.';
        };
        std::size_t i = from;
        for (int word = 0;; ++word) {
            while (i < line.size()) {
                const std::uint8_t c = std::uint8_t(line[i]);
                if (wordByte(c)) {
                    ++i;
                } else if (c >= 0x80) {
                    if (wideSeparatorAt(i))
                        return true;
                    if (blanksEnd(line, i) > i)
                        break;
                    ++i;
                    while (i < line.size() && (std::uint8_t(line[i]) & 0xC0) == 0x80)
                        ++i;
                } else if (c == '\'' && word > 0 && i + 1 < line.size() && wordByte(std::uint8_t(line[i + 1]))) {
                    ++i; // an elision: "d'API"
                } else {
                    break;
                }
            }
            const std::size_t wordEnd = i;
            if (i < line.size() && line[i] == '\\')
                ++i;
            if (i < line.size() && (line[i] == '"' || line[i] == '\''))
                ++i;
            i = blanksEnd(line, i);
            if (i >= line.size())
                return false;
            if (line[i] == '=' || line[i] == ':')
                return true;
            if (std::uint8_t(line[i]) >= 0x80 && wideSeparatorAt(i))
                return true;
            // Another word of the label, after blanks.
            const std::size_t next = blanksEnd(line, wordEnd);
            if (word == 3 || next == wordEnd || next >= line.size()
                || !(wordByte(std::uint8_t(line[next])) || std::uint8_t(line[next]) >= 0x80))
                return false;
            i = next;
        }
    }

    // An "@" before the end of a URL's authority.
    static bool userInfoFollows(std::string_view line, std::size_t from)
    {
        for (std::size_t i = from; i < line.size(); ++i) {
            switch (line[i]) {
            case '@':
                return true;
            case '/': case '?': case '#': case '"': case '\'': case '<': case '>': case '`':
            case ' ': case '\t': case '\r': case '\n': case '\f': case '\v': case '\0':
                return false;
            default:
                break;
            }
        }
        return false;
    }

    void add(std::string text, Mask rules, bool caseless, Place place = Place::anywhere)
    {
        if (caseless)
            for (char& c : text)
                c = char(lower_[std::uint8_t(c)]);
        const unsigned key = unsigned(lower_[std::uint8_t(text[0])]) << 8 | lower_[std::uint8_t(text[1])];
        // The bytes each of the first three may be: either case of a
        // caseless literal's letters, the byte itself otherwise; any byte
        // after a literal of two.
        const auto variants = [&](std::size_t j) {
            std::vector<unsigned> bytes;
            for (unsigned x = 0; x < 256; ++x)
                if (j >= text.size() || (caseless ? lower_[x] == std::uint8_t(text[j]) : x == std::uint8_t(text[j])))
                    bytes.push_back(x);
            return bytes;
        };
        const std::vector<unsigned> firsts = variants(0);
        const std::vector<unsigned> seconds = variants(1);
        const std::vector<unsigned> thirds = variants(2);
        for (const unsigned x : firsts)
            for (const unsigned y : seconds) {
                const unsigned raw = x | y << 8;
                rawPairs_[raw >> 6] |= std::uint64_t(1) << (raw & 63);
                for (const unsigned z : thirds) {
                    const unsigned third = tripleIndex(raw | z << 16);
                    rawTriples_[third >> 6] |= std::uint64_t(1) << (third & 63);
                }
            }
        if (!((pairs_[key >> 6] >> (key & 63)) & 1)) {
            pairs_[key >> 6] |= std::uint64_t(1) << (key & 63);
            index_[key] = std::uint16_t(candidates_.size());
            candidates_.emplace_back();
        }
        std::vector<Candidate>& list = candidates_[index_[key]];
        const auto same = std::find_if(list.begin(), list.end(), [&](const Candidate& c) {
            return c.text == text && c.caseless == caseless && c.place == place;
        });
        if (same != list.end())
            same->rules |= rules;
        else
            list.push_back(Candidate{std::move(text), rules, caseless, place});
    }

    // The rules of the numbers of ':'-separated fields ("\:" does not
    // separate) that a word of the line (between white space) has.
    Mask colonMatches(std::string_view line) const
    {
        Mask found = 0;
        const auto wordHas = [&](int colons) {
            for (const auto& [fields, bit] : colonRules_)
                if (colons + 1 == fields)
                    found |= bit;
        };
        const auto* data = reinterpret_cast<const std::uint8_t*>(line.data());
        // Most lines have fewer colons than the fewest fields a rule wants
        // (a count the compiler does many bytes at a time).
        std::size_t all = 0;
        for (std::size_t i = 0; i < line.size(); ++i)
            all += data[i] == ':';
        if (all + 1 < fewestColonFields_)
            return 0;
        if (std::memchr(data, '\\', line.size())) {
            int colons = 0;
            for (std::size_t i = 0; i < line.size(); ++i) {
                const char c = line[i];
                if (c == '\\') {
                    ++i;
                } else if (c == ':') {
                    ++colons;
                } else if (byteKinds_[std::uint8_t(c)] == 2) {
                    wordHas(colons);
                    colons = 0;
                }
            }
            wordHas(colons);
            return found;
        }
        // Without escapes, one pass with no branch on the bytes: the counts
        // of colons that the words of the line end with, as bits.
        std::uint32_t seen = 0;
        std::uint32_t colons = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const std::uint8_t kind = byteKinds_[data[i]];
            const std::uint32_t blank = kind >> 1;
            seen |= blank << std::min<std::uint32_t>(colons, 31);
            colons = (colons + (kind & 1)) * (blank ^ 1);
        }
        seen |= 1u << std::min<std::uint32_t>(colons, 31);
        for (const auto& [fields, bit] : colonRules_)
            if (fields - 1 < 31 && (seen >> (fields - 1) & 1))
                found |= bit;
        return found;
    }

    // 1 for a colon, 2 for white space.
    std::array<std::uint8_t, 256> byteKinds_ = [] {
        std::array<std::uint8_t, 256> kinds{};
        kinds[':'] = 1;
        for (const char c : {' ', '\t', '\r', '\n', '\f', '\v', '\0'})
            kinds[std::uint8_t(c)] = 2;
        return kinds;
    }();

    std::array<std::uint8_t, 256> lower_{};
    // The first three bytes as they are, hashed into 2^17 bits (a table
    // that stays in the first-level cache).
    static unsigned tripleIndex(unsigned bytes) { return (bytes * 0x9E3779B1u) >> 15; }

    // The first two bytes of the literals, folded; and as they may stand
    // in a line (both cases of a caseless literal's letters), with the
    // first three.
    std::array<std::uint64_t, 1024> pairs_{};
    std::array<std::uint64_t, 1024> rawPairs_{};
    std::vector<std::uint64_t> rawTriples_ = std::vector<std::uint64_t>(std::size_t(1) << 11);
    std::array<std::uint16_t, 65536> index_{};
    std::vector<std::vector<Candidate>> candidates_;
    std::vector<std::pair<int, Mask>> colonRules_;
    std::size_t fewestColonFields_ = std::size_t(-1);
};

const LiteralScan& literalScan()
{
    static const LiteralScan scan;
    return scan;
}


// What a line's rules leave open for the lines after it.
struct RuleNotes {
    // A credential value in quotes that the line ends before it closes.
    char openQuote = 0;
    // A credential's name or option whose value follows on the next line
    // (the line ends with "\").
    bool continued = false;
    // A credential pair at the start of the line (after its indentation),
    // whose value more indented lines may go on.
    int pairIndentation = -1;
};

// Whether `text` equals `lower` (ASCII, lower case) without ASCII letter
// case.
bool equalsFolded(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] + 32) : text[i];
        if (c != lower[i])
            return false;
    }
    return true;
}

// The length of the blank `text` ends with (NUL, tab, space, the Unicode
// space separators), or 0.
std::size_t trailingBlank(std::string_view text)
{
    if (text.empty())
        return 0;
    const char last = text.back();
    if (last == ' ' || last == '\t' || last == '\0')
        return 1;
    static const std::string_view wide[] = {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                            "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F",
                                            "\u205F", "\u3000"};
    if (std::uint8_t(last) >= 0x80)
        for (std::string_view w : wide)
            if (text.size() >= w.size() && text.substr(text.size() - w.size()) == w)
                return w.size();
    return 0;
}

std::string_view withoutTrailingBlanks(std::string_view text)
{
    for (std::size_t blank = trailingBlank(text); blank > 0; blank = trailingBlank(text))
        text.remove_suffix(blank);
    return text;
}

// The name of a pair's match (its name, the quote that may close it,
// blanks, the separator, blanks), read from its end.
std::string_view pairName(std::string_view match)
{
    match = withoutTrailingBlanks(match);
    for (std::string_view separator : {std::string_view("=>"), std::string_view(":="), std::string_view("="),
                                       std::string_view(":"), std::string_view("："), std::string_view("＝"),
                                       std::string_view("为"), std::string_view("是"), std::string_view("為")})
        if (match.size() > separator.size() && match.substr(match.size() - separator.size()) == separator) {
            match.remove_suffix(separator.size());
            break;
        }
    match = withoutTrailingBlanks(match);
    if (!match.empty() && (match.back() == '"' || match.back() == '\'')) {
        match.remove_suffix(1);
        if (!match.empty() && match.back() == '\\')
            match.remove_suffix(1);
    }
    return match;
}

// Where the label of a name that starts at `start` starts: up to three
// words before it, each after blanks or an elision's apostrophe ("Ключ
// API", "clé d'API"), whose credential word may make the name a
// credential's (labelStrength).
std::size_t labelStart(std::string_view line, std::size_t start)
{
    const auto wordByte = [](char c) {
        return std::uint8_t(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '_' || c == '.' || c == '-';
    };
    std::size_t labelFrom = start;
    for (int words = 0; words < 3; ++words) {
        std::size_t i = labelFrom;
        if (i > 0 && line[i - 1] == '\'') {
            --i;
        } else {
            while (i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t' || line[i - 1] == '\0') && labelFrom - i < 64)
                --i;
            if (i == labelFrom)
                break;
        }
        const std::size_t wordEnd = i;
        while (i > 0 && wordByte(line[i - 1]) && wordEnd - i < 64)
            --i;
        if (i == wordEnd)
            break;
        labelFrom = i;
    }
    return labelFrom;
}

// The name of an option's match (a blank or the line's start, "-", the
// name, blanks): the name after its first "-".
std::string_view optionName(std::string_view match)
{
    const std::size_t dash = match.find('-');
    if (dash == std::string_view::npos)
        return {};
    return withoutTrailingBlanks(match.substr(dash + 1));
}

// The strengths of the last names judged on this thread: hostile output
// repeats one name many times.
CredentialStrength cachedStrength(std::string_view name, std::string_view before)
{
    // Only a blank or an elision's apostrophe right before the name lets
    // the words before it count (for a label's words, "Secret Access Key"
    // and "parola d'ordine" alike); without one a name's strength is its
    // own. With one, what the judgement reads of the text before is the
    // run of a label's words, blanks and apostrophes that ends it (a byte
    // outside ASCII counts as a word's): the name is kept with that run,
    // when it is short.
    const bool wordBefore = !before.empty()
        && (before.back() == ' ' || before.back() == '\t' || before.back() == '\0' || before.back() == '\''
            || before.ends_with("\xE2\x80\x99"));
    std::string_view context;
    if (wordBefore) {
        const auto ofLabel = [](char c) {
            return std::uint8_t(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '_' || c == '.' || c == '-' || c == ' ' || c == '\t' || c == '\0' || c == '\'';
        };
        std::size_t start = before.size();
        while (start > 0 && before.size() - start <= 256 && ofLabel(before[start - 1]))
            --start;
        if (start > 0 && ofLabel(before[start - 1]))
            return credentialStrength(name, before);
        context = before.substr(start);
    }
    if (name.size() > 64)
        return credentialStrength(name, before);
    struct Entry {
        std::string name;
        std::string context;
        CredentialStrength strength = CredentialStrength::none;
    };
    thread_local std::array<Entry, 8> entries;
    thread_local std::size_t next = 0;
    for (const Entry& entry : entries)
        if (!entry.name.empty() && entry.name == name && entry.context == context)
            return entry.strength;
    Entry& entry = entries[next++ % entries.size()];
    entry.name.assign(name);
    entry.context.assign(context);
    entry.strength = credentialStrength(name, before);
    return entry.strength;
}

// The strength of the name a rule's match [start, end) of the line holds,
// or nothing when it names no credential; `nameEnd` gets where the name
// ends.
std::optional<CredentialStrength> nameOf(const CompiledRule& rule, std::string_view line, std::size_t start,
                                         std::size_t end, std::size_t* nameEnd,
                                         std::size_t readNameEnd = std::string_view::npos)
{
    *nameEnd = start + 1;
    const std::string_view match = line.substr(start, end - start);
    std::string_view name;
    // The pairs, options and XML elements, the common matches, are read by
    // hand; the other rules' names are their group 2.
    if (rule.name == NameCheck::credential && rule.value == ValueShape::credential && rule.pairs) {
        // (Where the reader saw the name end, when it says.)
        name = readNameEnd != std::string_view::npos ? line.substr(start, readNameEnd - start) : pairName(match);
    } else if (rule.name == NameCheck::option) {
        name = optionName(match);
    } else if (rule.reader == Reader::element) {
        // The match is the element's start tag: its name follows the "<".
        const std::optional<std::array<std::size_t, 3>> element = elementMatchAt(line, start);
        if (!element || (*element)[0] != start)
            return std::nullopt;
        name = line.substr(start + 1, (*element)[1] - start - 1);
    } else {
        re2::StringPiece groups[3];
        if (!rule.expression->Match(re2::StringPiece(line.data(), line.size()), start, end, RE2::ANCHOR_BOTH, groups, 3)
            || !groups[2].data())
            return std::nullopt;
        name = std::string_view(groups[2].data(), groups[2].size());
    }
    if (name.empty())
        return std::nullopt;
    const std::size_t nameStart = std::size_t(name.data() - line.data());
    *nameEnd = std::max(*nameEnd, nameStart + name.size());
    const std::string_view before = line.substr(0, nameStart);
    if (rule.name == NameCheck::option && name.front() != '-'
        && !std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == '_'; }))
        return std::nullopt;
    if (rule.name == NameCheck::credentialJSON) {
        // A name the strict reader refuses holds escapes no reader takes
        // for a name: it is masked as if it named a credential.
        const std::optional<std::string> decoded = decodedJSONString(name);
        if (!decoded)
            return CredentialStrength::strong;
        const CredentialStrength strength = credentialStrength(*decoded, before);
        return strength == CredentialStrength::none ? std::nullopt : std::optional(strength);
    }
    // An Authorization header's value is its own rule's (a scheme stays),
    // and so is a Cookie header's (every cookie goes, quoted ones too).
    if (rule.value == ValueShape::credential) {
        if (name.size() >= 13 && equalsFolded(name.substr(name.size() - 13), "authorization"))
            return std::nullopt;
        // The header's rule takes "cookie" at the start of a word before a
        // colon.
        const std::string_view separated = withoutTrailingBlanks(match);
        const bool colon = !separated.empty() && separated.back() == ':';
        for (std::string_view header : {std::string_view("cookie"), std::string_view("cookie2")})
            if (colon && name.size() >= header.size() && equalsFolded(name.substr(name.size() - header.size()), header)) {
                const std::size_t at = name.size() - header.size();
                const char c = at > 0 ? name[at - 1] : ' ';
                if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
                    return std::nullopt;
            }
    }
    const CredentialStrength strength = cachedStrength(name, before);
    return strength == CredentialStrength::none ? std::nullopt : std::optional(strength);
}

// The quote a header's match [start, end) opens at its end ("Cookie": ")
// or stands right after (-H "Cookie: ), with the "\\" of an escaped
// text; empty when there is none.
std::string_view enclosingQuote(std::string_view line, std::size_t start, std::size_t end)
{
    const auto isQuote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    const std::string_view match = withoutTrailingBlanks(line.substr(start, end - start));
    std::size_t at = std::string_view::npos;
    if (!match.empty() && isQuote(match.back()))
        at = start + match.size() - 1;
    else if (start > 0 && isQuote(line[start - 1]))
        at = start - 1;
    if (at == std::string_view::npos)
        return {};
    if (at > 0 && line[at - 1] == '\\')
        return line.substr(at - 1, 2);
    return line.substr(at, 1);
}

// The rule's next match at or after `from`: `groups` pieces of it (the
// whole match first), by its reader; `nameEnd` gets where the pairs'
// reader saw the name end.
bool nextMatch(const CompiledRule& rule, std::string_view line, std::size_t from, re2::StringPiece* match, int groups,
               std::size_t* nameEnd)
{
    const auto piece = [&](std::size_t start, std::size_t end) {
        return re2::StringPiece(line.data() + start, end - start);
    };
    // The whole match, its groups unset until a reader sets them.
    const auto whole = [&](std::size_t start, std::size_t end) {
        match[0] = piece(start, end);
        for (int group = 1; group < groups; ++group)
            match[group] = re2::StringPiece();
    };
    switch (rule.reader) {
    case Reader::expression:
        return rule.expression->Match(re2::StringPiece(line.data(), line.size()), from, line.size(), RE2::UNANCHORED,
                                      match, groups);
    case Reader::pair:
    case Reader::queryName:
    case Reader::option: {
        const std::optional<Range> found = rule.reader == Reader::pair ? pairMatchAt(line, from, nameEnd)
            : rule.reader == Reader::option                           ? optionMatchAt(line, from)
                                                                       : queryNameMatchAt(line, from);
        if (!found)
            return false;
        whole(found->first, found->second);
        return true;
    }
    case Reader::userInfo: {
        const std::optional<std::array<std::size_t, 3>> found = userInfoMatchAt(line, from);
        if (!found)
            return false;
        whole((*found)[0], (*found)[2]);
        if (groups > 1)
            match[1] = piece((*found)[0], (*found)[1]);
        return true;
    }
    case Reader::standardInput: {
        // What stays before the value, the value, the pipe and its command.
        const std::optional<std::array<std::size_t, 4>> found = standardInputMatchAt(line, from);
        if (!found)
            return false;
        const auto& [start, valueStart, valueEnd, end] = *found;
        whole(start, end);
        if (groups > 3) {
            match[1] = piece(start, valueStart);
            match[2] = piece(valueStart, valueEnd);
            match[3] = piece(valueEnd, end);
        }
        return true;
    }
    case Reader::element: {
        // The start tag, and its name after the "<".
        const std::optional<std::array<std::size_t, 3>> found = elementMatchAt(line, from);
        if (!found)
            return false;
        whole((*found)[0], (*found)[2]);
        if (groups > 2) {
            match[1] = match[0];
            match[2] = piece((*found)[0] + 1, (*found)[1]);
        }
        return true;
    }
    case Reader::passwordHash: {
        // Groups 1 and 2 stay together: what stands before the name and
        // the name with its colon.
        const std::optional<std::array<std::size_t, 3>> found = passwordHashMatchAt(line, from);
        if (!found)
            return false;
        whole((*found)[0], (*found)[2]);
        if (groups > 2) {
            match[1] = piece((*found)[0], (*found)[0]);
            match[2] = piece((*found)[0], (*found)[1]);
        }
        return true;
    }
    }
    return false;
}

// Every match of the rule in the line replaced; false when there was none.
// With `byLiterals`, a rule whose names hold its literals is looked for only
// around them (redactSecretValuesOnEveryLine looks everywhere).
bool applyRule(const CompiledRule& rule, std::string_view line, std::string& out, RuleNotes& notes, bool byLiterals)
{
    const RE2& expression = *rule.expression;
    // A rule whose value is read by hand keeps its whole match: the
    // automaton alone finds it, no groups needed; the name, when the rule
    // checks one, is read by matching the match alone again.
    const bool wholeMatch = rule.value != ValueShape::inPattern;
    const int groups = wholeMatch ? 1 : std::min(1 + expression.NumberOfCapturingGroups(), 10);
    re2::StringPiece match[10];
    const re2::StringPiece text(line.data(), line.size());
    std::size_t lineEnd = line.size();
    if (lineEnd > 0 && line[lineEnd - 1] == '\r')
        --lineEnd;
    std::size_t from = 0;
    std::size_t copied = 0;
    bool any = false;
    // Where a match's line part stands after its indentation and a list's
    // "- ", for a pair at the start of a line.
    const auto pairStart = [&](std::size_t start) -> std::optional<int> {
        std::size_t indentation = 0;
        while (indentation < start && (line[indentation] == ' ' || line[indentation] == '\t'))
            ++indentation;
        if (indentation + 2 <= start && line[indentation] == '-' && line[indentation + 1] == ' ')
            indentation += 2;
        if (start == indentation || (start == indentation + 1 && (line[indentation] == '"' || line[indentation] == '\'')))
            return int(indentation);
        return std::nullopt;
    };
    // Where the literal the search last started from stands.
    std::size_t hit = std::string_view::npos;
    for (;;) {
        // A rule whose names hold its literals is looked for from the name
        // around its next literal only (and the character before it, the
        // blank before an option): the pairs of a line that name no
        // credential cost no search.
        if (byLiterals && rule.namesHoldLiterals && from < line.size()) {
            hit = literalScan().nextHit(line, rule.bit, from);
            if (hit == std::string_view::npos)
                break;
            std::size_t nameStart = hit;
            while (nameStart > from && nameStart + 256 > hit) {
                const char c = line[nameStart - 1];
                if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'
                      || c == '-' || c == ':' || std::uint8_t(c) >= 0x80))
                    break;
                --nameStart;
            }
            if (nameStart > from) {
                --nameStart;
                while (nameStart > from && (std::uint8_t(line[nameStart]) & 0xC0) == 0x80)
                    --nameStart;
            }
            from = nameStart;
        }
        // Where the pairs' reader saw the name end.
        std::size_t readNameEnd = std::string_view::npos;
        if (from > line.size() || !nextMatch(rule, line, from, match, groups, &readNameEnd))
            break;
        const std::size_t start = std::size_t(match[0].data() - line.data());
        const std::size_t end = start + match[0].size();
        from = end > start ? end : end + 1;
        // A match whose name stays is looked for again after the name (an
        // option's blank may start another; a part of the name may not).
        std::size_t retry = from;
        Value value;
        std::optional<CredentialStrength> named;
        if (rule.name != NameCheck::none) {
            // A name holds a literal of the credential names: a match that
            // holds none (most pairs of a line) is no credential's.
            // (A pair whose match holds the literal it was looked for
            // from holds it in its name, before the separator.)
            const bool holdsHit = rule.pairs && hit != std::string_view::npos && hit >= start && hit < end;
            if (byLiterals && rule.namesHoldLiterals && !holdsHit
                && literalScan().nextHit(line.substr(labelStart(line, start), end - labelStart(line, start)), rule.bit, 0)
                    == std::string_view::npos) {
                const std::string_view name = !rule.pairs ? std::string_view()
                    : readNameEnd != std::string_view::npos ? line.substr(start, readNameEnd - start)
                                                            : pairName(line.substr(start, end - start));
                from = name.empty() ? start + 1 : std::size_t(name.data() - line.data()) + name.size();
                continue;
            }
            named = nameOf(rule, line, start, end, &retry, readNameEnd);
            if (!named) {
                from = retry;
                continue;
            }
        }
        if (rule.value != ValueShape::inPattern) {
            const bool query = start > 0 && (line[start - 1] == '?' || line[start - 1] == '&');
            const bool json = rule.name == NameCheck::credentialJSON || (start > 0 && line[start - 1] == '"');
            value = valueAt(line, end, rule.value, json, query,
                            rule.value == ValueShape::restOfLine ? enclosingQuote(line, start, end) : std::string_view());
            // A lone "\" at the end of the line continues the command on
            // the next one: the value is there.
            const bool continuation = !value.empty && value.open.empty() && value.end - end == 1 && line[end] == '\\'
                && value.end >= lineEnd;
            if (continuation)
                value.empty = true;
            if (value.empty) {
                if (named && (continuation || (end >= lineEnd && end >= 1 && line[end - 1] == '\\')))
                    notes.continued = true;
                else if (named && rule.value == ValueShape::credential && end >= lineEnd)
                    if (const std::optional<int> indentation = pairStart(start))
                        notes.pairIndentation = *indentation;
                from = retry;
                continue;
            }
            from = std::max(from, value.end);
        }
        const std::string_view whole = line.substr(start, (rule.value == ValueShape::inPattern ? end : value.end) - start);
        // The exceptions are short lines of configuration. A pair's value
        // that is a block scalar's header ("|", ">-") is the block's, read
        // by hand; its other exception is "passwd:" of nsswitch.conf.
        if (rule.pairs && value.open.empty()) {
            const std::string_view bare = line.substr(end, value.end - end);
            if (!bare.empty() && (bare.front() == '|' || bare.front() == '>')
                && bare.find_first_not_of("0123456789+-", 1) == std::string_view::npos)
                continue;
        }
        if (rule.unless && whole.size() <= 4096 && (!rule.pairs || equalsFolded(whole.substr(0, 7), "passwd:"))
            && RE2::FullMatch(re2::StringPiece(whole.data(), whole.size()), *rule.unless))
            continue;
        const CredentialStrength strength = named.value_or(CredentialStrength::strong);
        if (rule.keepsPlainValues && rule.value != ValueShape::inPattern) {
            const std::size_t contentStart = end + value.open.size();
            const std::size_t contentEnd = value.end - (value.close.empty() ? 0 : value.close.size());
            const std::string_view content =
                contentEnd >= contentStart ? line.substr(contentStart, contentEnd - contentStart) : std::string_view();
            if (isPlainValue(content, line.substr(value.end), strength == CredentialStrength::key))
                continue;
        }
        if (!any)
            out.clear();
        any = true;
        out.append(line.substr(copied, start - copied));
        if (rule.value == ValueShape::inPattern) {
            for (const auto& [group, literal] : rule.replacement) {
                if (group < 0)
                    out += literal;
                else if (group < groups && match[group].data())
                    out.append(match[group].data(), match[group].size());
            }
            copied = end;
        } else {
            out.append(line.substr(start, end - start));
            out += value.open;
            out += markerUTF8();
            out += value.close;
            copied = value.end;
            if (!value.open.empty() && value.close.empty() && value.end >= lineEnd && value.open.size() == 1)
                notes.openQuote = value.open.front();
            if (rule.value == ValueShape::credential && value.open.empty())
                if (const std::optional<int> indentation = pairStart(start))
                    notes.pairIndentation = *indentation;
        }
    }
    if (any)
        out.append(line.substr(copied));
    return any;
}

// The indentation of a line in spaces, or -1 for a blank line.
int indentationOf(std::string_view line)
{
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ')
        ++i;
    for (std::size_t j = i; j < line.size(); ++j)
        if (!isShellBlank(line[j]))
            return int(i);
    return -1;
}

std::string_view viewOf(const QByteArray& bytes) { return std::string_view(bytes.constData(), std::size_t(bytes.size())); }

// The UTF-16 code units of UTF-8 text (valid, as QString::toUtf8 makes
// it): how far the same text reaches in the QString it was converted from.
// One unit for every byte that starts a character, two for those of four
// bytes.
qsizetype utf16Units(std::string_view bytes)
{
    qsizetype units = 0;
    for (const char c : bytes) {
        const std::uint8_t b = std::uint8_t(c);
        units += qsizetype((b & 0xC0) != 0x80) + qsizetype(b >= 0xF0);
    }
    return units;
}

// A change of the UTF-8 text: [start, end) becomes `text`.
struct Change {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
};

// The original text with the changes made: the unchanged parts copied as
// they were (lone surrogates among them), the changed ones converted.
QString withChanges(const QString& original, std::string_view bytes, const std::vector<Change>& changes)
{
    // Made once, at most as long as the unchanged parts and the changes'
    // texts as UTF-16 could be, each text decoded into its place (Qt's
    // decoder, invalid bytes as U+FFFD), then cut to what was written.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    qsizetype bound = original.size();
    for (const Change& change : changes)
        bound += decoder.requiredSpace(qsizetype(change.text.size()));
    QString out(bound, Qt::Uninitialized);
    QChar* const begin = out.data();
    QChar* at = begin;
    const QChar* source = original.constData();
    std::size_t byteAt = 0;
    qsizetype unitAt = 0;
    for (const Change& change : changes) {
        const qsizetype start = unitAt + utf16Units(bytes.substr(byteAt, change.start - byteAt));
        at = std::copy(source + unitAt, source + start, at);
        at = decoder.appendToBuffer(at, QByteArrayView(change.text.data(), qsizetype(change.text.size())));
        unitAt = start + utf16Units(bytes.substr(change.start, change.end - change.start));
        byteAt = change.end;
    }
    at = std::copy(source + unitAt, source + original.size(), at);
    out.truncate(qsizetype(at - begin));
    return out;
}

// The lines of `whole` that start in [from, to), with the key blocks
// (sorted, none across the line feed before `from`) each becoming the
// marker within its line. `carry` is what the lines before left open (a
// YAML block scalar of a credential, a Kubernetes Secret's data, a vault's
// encrypted body, a credential value that goes on below) on entry and on
// return. With `calmFrom` set, the run stops at the first line start after
// `from`, not past *calmFrom, where nothing is open, and returns that start
// (`to` when it ran through). `firstHeader` gets the start of the first
// line that opened something.
struct Carry {
    enum class Kind : std::uint8_t {
        none,
        // The lines more indented than `indentation` lose their content.
        blockScalar,
        // The members more indented than `indentation` lose their values.
        secretData,
        // The members of a JSON object lose their string values, up to its
        // closing bracket.
        secretDataJSON,
        // The lines of hexadecimal digits lose their content.
        vaultBody,
        // The first shell word of the next line goes.
        continuation,
        // The next lines up to `quote` go (at most `linesLeft` of them).
        openQuote,
        // The lines more indented than `indentation` go on the value before.
        plainContinuation,
    };
    Kind kind = Kind::none;
    int indentation = -1;
    char quote = 0;
    int linesLeft = 0;
    bool open() const { return kind != Kind::none; }
};

struct LineRun {
    std::vector<Change> changes;
    Carry carry;
    std::size_t firstHeader = std::string_view::npos;
};

// A multi-line quoted value runs this many lines at most.
constexpr int quotedValueLines = 16;

bool isHexLine(std::string_view content)
{
    if (content.empty())
        return false;
    for (const char c : content)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// The line without its indentation and CR.
std::string_view contentOf(std::string_view line, int indentation)
{
    std::string_view content = line.substr(std::size_t(std::max(indentation, 0)));
    if (!content.empty() && content.back() == '\r')
        content.remove_suffix(1);
    while (!content.empty() && (content.back() == ' ' || content.back() == '\t'))
        content.remove_suffix(1);
    return content;
}

// `line` with [at, at + size) the marker.
std::string masked(std::string_view line, std::size_t at, std::size_t size)
{
    std::string out;
    out.reserve(line.size() + 10);
    out.append(line.substr(0, at));
    out += markerUTF8();
    out.append(line.substr(at + size));
    return out;
}

// What the carried state does with a line (its content when `line` is set);
// false when the state closes and the line is read as any other.
bool carriedLine(Carry& carry, std::string_view view, std::string& line)
{
    const int indentation = indentationOf(view);
    switch (carry.kind) {
    case Carry::Kind::none:
        return false;
    case Carry::Kind::blockScalar:
    case Carry::Kind::plainContinuation:
        if (indentation < 0) {
            line.assign(view);
            return true;
        }
        if (indentation > carry.indentation) {
            const std::string_view content = contentOf(view, indentation);
            line = content.empty() ? std::string(view) : masked(view, std::size_t(indentation), content.size());
            return true;
        }
        break;
    case Carry::Kind::vaultBody:
        if (indentation < 0) {
            line.assign(view);
            return true;
        }
        if (isHexLine(contentOf(view, indentation))) {
            line = masked(view, std::size_t(indentation), contentOf(view, indentation).size());
            return true;
        }
        break;
    case Carry::Kind::secretData:
        if (indentation < 0) {
            line.assign(view);
            return true;
        }
        if (indentation > carry.indentation) {
            const std::string_view content = contentOf(view, indentation);
            // "name: value" keeps its name; a line of a block scalar goes.
            std::size_t colon = content.find(": ");
            if (colon == std::string_view::npos && !content.empty() && content.back() == ':')
                colon = content.size() - 1;
            if (colon == std::string_view::npos) {
                line = masked(view, std::size_t(indentation), content.size());
                return true;
            }
            std::size_t value = colon + 1;
            while (value < content.size() && content[value] == ' ')
                ++value;
            const std::string_view rest = content.substr(value);
            if (rest.empty() || rest.front() == '|' || rest.front() == '>' || rest == markerUTF8()) {
                line.assign(view);
                return true;
            }
            std::size_t open = 0;
            std::size_t close = 0;
            if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') && rest.back() == rest.front())
                open = close = 1;
            if (rest.substr(open, rest.size() - open - close) == markerUTF8()) {
                line.assign(view);
                return true;
            }
            line = masked(view, std::size_t(indentation) + value + open, rest.size() - open - close);
            return true;
        }
        break;
    case Carry::Kind::secretDataJSON: {
        const std::string_view content = contentOf(view, std::max(indentation, 0));
        if (indentation >= 0 && !content.empty() && content.front() == '}')
            break;
        // "name": "value" keeps its name and quotes.
        const std::size_t colon = content.find("\":");
        if (colon != std::string_view::npos) {
            std::size_t value = colon + 2;
            while (value < content.size() && content[value] == ' ')
                ++value;
            if (value < content.size() && content[value] == '"') {
                const std::size_t close = content.find('"', value + 1);
                const std::size_t stop = close == std::string_view::npos ? content.size() : close;
                const std::string_view inner = content.substr(value + 1, stop - value - 1);
                if (!inner.empty() && inner != markerUTF8()) {
                    line = masked(view, std::size_t(std::max(indentation, 0)) + value + 1, inner.size());
                    return true;
                }
                line.assign(view);
                return true;
            }
        }
        // A line that is no member of the object ends it.
        break;
    }
    case Carry::Kind::continuation:
        // The line is read as any other first; its first word then goes
        // (continuedWordMasked).
        return false;
    case Carry::Kind::openQuote: {
        const std::size_t close = view.find(carry.quote);
        // A line that assigns before the quote starts a value of its own:
        // the quote before did not go on here.
        const std::string_view before = view.substr(0, close == std::string_view::npos ? view.size() : close);
        if (before.find('=') != std::string_view::npos || before.find(':') != std::string_view::npos
            || before.find("：") != std::string_view::npos) {
            carry = Carry{};
            return false;
        }
        if (close == std::string_view::npos) {
            std::string_view content = view;
            if (!content.empty() && content.back() == '\r')
                content.remove_suffix(1);
            line = content.empty() ? std::string(view) : masked(view, 0, content.size());
            if (--carry.linesLeft <= 0)
                carry = Carry{};
            return true;
        }
        carry = Carry{};
        line = close == 0 ? std::string(view) : masked(view, 0, close);
        // The rest of the line after the closing quote is read as any other.
        return false;
    }
    }
    carry = Carry{};
    return false;
}

// The line with its first shell word the marker (the value a line ending
// in "\\" left to it); false when it has none.
bool continuedWordMasked(std::string_view view, std::string& line)
{
    std::size_t start = 0;
    while (start < view.size() && (view[start] == ' ' || view[start] == '\t' || view[start] == '\0'))
        ++start;
    const std::size_t end = shellWordEnd(view, start);
    if (end == start)
        return false;
    line = masked(view, start, end - start);
    return true;
}

// The header of a YAML block scalar ("name: |", "- name: >-", "name:
// !vault |", a comment after it), read by hand: what stands before the
// name (its indentation, a list's "- "), the name and the tag.
struct BlockHeader {
    int indentation = 0;
    std::string_view name;
    std::string_view tag;
};

std::optional<BlockHeader> blockHeader(std::string_view v)
{
    const std::size_t n = v.size();
    const auto blank = [&](std::size_t at) { return at < n && (v[at] == ' ' || v[at] == '\t' || v[at] == '\0'); };
    std::size_t i = 0;
    while (blank(i))
        ++i;
    if (i < n && v[i] == '-' && blank(i + 1)) {
        ++i;
        while (blank(i))
            ++i;
    }
    BlockHeader header;
    header.indentation = int(i);
    if (i < n && (v[i] == '"' || v[i] == '\''))
        ++i;
    const std::size_t nameStart = i;
    while (i < n) {
        const char c = v[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-'
            || std::uint8_t(c) >= 0x80)
            ++i;
        else
            break;
    }
    if (i == nameStart)
        return std::nullopt;
    header.name = v.substr(nameStart, i - nameStart);
    if (i < n && (v[i] == '"' || v[i] == '\''))
        ++i;
    while (blank(i))
        ++i;
    if (i >= n || v[i] != ':')
        return std::nullopt;
    ++i;
    while (blank(i))
        ++i;
    if (i < n && v[i] == '!') {
        const std::size_t tagStart = i;
        while (i < n && !blank(i) && v[i] != '\r')
            ++i;
        header.tag = v.substr(tagStart, i - tagStart);
        if (!blank(i))
            return std::nullopt;
        while (blank(i))
            ++i;
    }
    if (i >= n || (v[i] != '|' && v[i] != '>'))
        return std::nullopt;
    ++i;
    while (i < n && ((v[i] >= '0' && v[i] <= '9') || v[i] == '+' || v[i] == '-'))
        ++i;
    while (blank(i))
        ++i;
    if (i < n && v[i] == '#')
        return header;
    if (i < n && v[i] == '\r')
        ++i;
    if (i != n)
        return std::nullopt;
    return header;
}

// The headers that open a state: a Kubernetes Secret's "data:" or
// "stringData:" (YAML, or a JSON member opening an object), a vault's
// "$ANSIBLE_VAULT;" line.
std::optional<Carry> openedBy(std::string_view view)
{
    const int indentation = indentationOf(view);
    if (indentation < 0)
        return std::nullopt;
    const std::string_view content = contentOf(view, indentation);
    if (content.substr(0, 15) == "$ANSIBLE_VAULT;")
        return Carry{Carry::Kind::vaultBody, indentation, 0, 0};
    for (const std::string_view header : {std::string_view("data:"), std::string_view("stringData:")})
        if (content == header)
            return Carry{Carry::Kind::secretData, indentation, 0, 0};
    for (const std::string_view header : {std::string_view("\"data\": {"), std::string_view("\"stringData\": {"),
                                          std::string_view("\"data\":{"), std::string_view("\"stringData\":{")})
        if (content == header)
            return Carry{Carry::Kind::secretDataJSON, indentation, 0, 0};
    return std::nullopt;
}

// How many times the rules run over one line that they keep changing; a
// round masks at least one more value, so a line settles well before.
constexpr int maximumRuleRounds = 8;

std::size_t redactLines(std::string_view whole, const std::vector<Range>& blocks, std::size_t from, std::size_t to,
                        bool everyLine, LineRun& run, std::optional<std::size_t> calmFrom = std::nullopt)
{
    const std::vector<CompiledRule>& rules = compiledRules();
    const Mask everyRule = rules.size() >= 64 ? ~Mask(0) : (Mask(1) << rules.size()) - 1;
    // The credential pairs hold every name a block scalar's header holds.
    Mask pairRule = 0;
    for (std::size_t i = 0; i < rules.size(); ++i)
        if (rules[i].value == ValueShape::credential && rules[i].name == NameCheck::credential)
            pairRule |= Mask(1) << i;
    const LiteralScan& scan = literalScan();
    std::vector<Change>& changes = run.changes;
    Carry& carry = run.carry;
    std::size_t nextBlock = std::size_t(
        std::lower_bound(blocks.begin(), blocks.end(), from, [](const Range& r, std::size_t at) { return r.first < at; })
        - blocks.begin());
    std::string line;
    std::string joined;
    std::string replaced;
    const auto opened = [&](std::size_t start, Carry state) {
        carry = state;
        if (run.firstHeader == std::string_view::npos)
            run.firstHeader = start;
    };
    for (std::size_t start = from; start < to;) {
        if (calmFrom && start > from && start <= *calmFrom && !carry.open())
            return start;
        std::size_t end = whole.find('\n', start);
        if (end == std::string_view::npos)
            end = whole.size();
        std::string_view view = whole.substr(start, end - start);
        bool lineChanged = false;
        // A line with key blocks in it: the blocks become the marker, and
        // the line runs on to the line feed after the last of them.
        if (nextBlock < blocks.size() && blocks[nextBlock].first <= end) {
            joined.clear();
            std::size_t at = start;
            while (nextBlock < blocks.size() && blocks[nextBlock].first <= end) {
                joined.append(whole.substr(at, blocks[nextBlock].first - at));
                joined += markerUTF8();
                at = blocks[nextBlock].second;
                ++nextBlock;
                // The line runs on only when the block ends past its line
                // feed: many blocks on one line look for it once.
                if (at > end) {
                    end = at >= whole.size() ? whole.size() : whole.find('\n', at);
                    if (end == std::string_view::npos)
                        end = whole.size();
                }
            }
            joined.append(whole.substr(at, end - at));
            line = joined;
            view = joined;
            lineChanged = true;
        }
        const bool continued = carry.kind == Carry::Kind::continuation;
        if (continued)
            carry = Carry{};
        // (A line a key block was cut out of is read as it is now.)
        if (carry.open()) {
            const Carry::Kind kind = carry.kind;
            // (The view is the text's or the joined line's, never `line`.)
            line.assign(view);
            if (carriedLine(carry, view, line)) {
                if (lineChanged || line != view)
                    changes.push_back(Change{start, end, line});
                start = end + 1;
                continue;
            }
            // A quoted value closed on this line: the rest is read as any
            // other line.
            if (kind == Carry::Kind::openQuote && line != view) {
                joined = line;
                view = joined;
                lineChanged = true;
            }
        }
        const Mask candidates = view.empty() ? 0 : everyLine ? everyRule : scan.mayMatch(view);
        // A block scalar of a credential's name, or of an encrypted value
        // whatever its name ("!vault |").
        std::optional<Carry> opening;
        if ((view.find('|') != std::string_view::npos || view.find('>') != std::string_view::npos)
            && ((candidates & pairRule) || view.find("!vault") != std::string_view::npos)) {
            if (const std::optional<BlockHeader> header = blockHeader(view)) {
                if (header->tag == "!vault"
                    || ((candidates & pairRule) && cachedStrength(header->name, {}) != CredentialStrength::none))
                    opening = Carry{Carry::Kind::blockScalar, header->indentation, 0, 0};
            }
        }
        if (!opening)
            opening = openedBy(view);
        RuleNotes notes;
        // The rules, then values of a random token's shape whatever their
        // name, again on what they left for as long as a round masks
        // something: a mask may make a new name ("[REDACTED]pass" from a
        // token glued to "pass") whose value the next round takes, so the
        // line leaves as a second pass would leave it. Only the first
        // round's notes open a state for the lines after.
        Mask roundCandidates = candidates;
        for (int round = 0; round < maximumRuleRounds; ++round) {
            RuleNotes laterNotes;
            RuleNotes& roundNotes = round == 0 ? notes : laterNotes;
            bool roundChanged = false;
            // The candidates' bits in table order.
            for (Mask left = roundCandidates & everyRule; left; left &= left - 1) {
                const std::size_t index = std::size_t(std::countr_zero(left));
                if (!rules[index].expression)
                    continue;
                const std::string_view current = lineChanged ? std::string_view(line) : view;
                if (rules[index].needsAny
                    && std::none_of(current.begin(), current.end(),
                                    [&](char c) { return rules[index].needs[std::uint8_t(c)]; }))
                    continue;
                // A match replaced by what it was (a URL's user information
                // that is the marker already) masks nothing more.
                if (applyRule(rules[index], current, replaced, roundNotes, !everyLine) && replaced != current) {
                    line.swap(replaced);
                    lineChanged = roundChanged = true;
                }
            }
            if (const std::string_view current = lineChanged ? std::string_view(line) : view;
                maskTokenShapedValues(current, replaced) && replaced != current) {
                line.swap(replaced);
                lineChanged = roundChanged = true;
            }
            if (!roundChanged)
                break;
            roundCandidates = everyLine ? everyRule : scan.mayMatch(line);
        }
        // The value the line before left to this one.
        if (continued && continuedWordMasked(lineChanged ? std::string_view(line) : view, replaced)) {
            line.swap(replaced);
            lineChanged = true;
        }
        if (opening)
            opened(start, *opening);
        else if (notes.openQuote)
            opened(start, Carry{Carry::Kind::openQuote, -1, notes.openQuote, quotedValueLines});
        else if (notes.continued)
            opened(start, Carry{Carry::Kind::continuation, -1, 0, 0});
        else if (notes.pairIndentation >= 0)
            opened(start, Carry{Carry::Kind::plainContinuation, notes.pairIndentation, 0, 0});
        if (lineChanged)
            changes.push_back(Change{start, end, line});
        start = end + 1;
    }
    return to;
}

QString redacted(const QString& text, bool everyLine)
{
    if (text.isEmpty())
        return text;
    const QByteArray current = text.toUtf8();
    const std::string_view whole = viewOf(current);

    // The blocks across lines, on the whole text; each becomes the marker
    // within its line, and the line rules see the line as it is then.
    const std::vector<Range> blocks = keyBlocks(whole);

    // The rest line by line: no match of theirs holds a line feed. Only the
    // lines that change are copied.
    LineRun run;
    redactLines(whole, blocks, 0, whole.size() + 1, everyLine, run);
    if (run.changes.empty())
        return text;
    return withChanges(text, whole, run.changes);
}

// Long texts ---------------------------------------------------------------
//
// A long text is worked in pieces of whole lines on a few threads: its
// UTF-8, the line rules and the result. The key blocks are found on the
// whole text first, as above, and no piece starts inside one (nor inside the
// line a block runs on to). A piece's lines run as if no YAML block scalar
// were open at its start; the pieces after one that ends inside a block
// scalar run again, in order, from the true state, up to the first line
// where both runs agree that none is open.

// Runs work(i) for every i in [0, count) on the calling thread and up to
// `threads` - 1 others.
template <class Work>
void inParallel(std::size_t count, int threads, const Work& work)
{
    std::atomic<std::size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;
    const auto drain = [&] {
        try {
            for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
                work(i);
        } catch (...) {
            next.store(count);
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure)
                failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t extra = count == 0 ? 0 : std::min(std::size_t(std::max(threads, 1) - 1), count - 1);
    try {
        for (std::size_t i = 0; i < extra; ++i)
            helpers.emplace_back(drain);
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread does the rest.
    }
    drain();
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

// Where a piece starts: in the UTF-16 text and in its UTF-8.
struct PieceStart {
    qsizetype unit = 0;
    std::size_t byte = 0;
};

// A change with the text it puts in, as UTF-16, and where it stands in the
// original text.
struct UnitChange {
    qsizetype start = 0;
    qsizetype end = 0;
    QString text;
};

QString redactedInPieces(const QString& text, qsizetype pieceUnits, int threads)
{
    if (text.isEmpty())
        return text;
    const QStringView source(text);
    pieceUnits = std::max<qsizetype>(pieceUnits, 1);

    // Pieces of whole lines, each at least pieceUnits long but the last.
    std::vector<PieceStart> starts{PieceStart{}};
    for (qsizetype at = pieceUnits; at < source.size();) {
        const qsizetype feed = source.indexOf(QLatin1Char('\n'), at - 1);
        if (feed < 0 || feed + 1 >= source.size())
            break;
        starts.push_back(PieceStart{feed + 1, 0});
        at = feed + 1 + pieceUnits;
    }
    const auto unitEnd = [&](std::size_t piece) {
        return piece + 1 < starts.size() ? starts[piece + 1].unit : source.size();
    };

    // The UTF-8, made by the pieces (whole lines, so no character is cut)
    // and copied into one buffer.
    std::vector<QByteArray> encoded(starts.size());
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        encoded[piece] = source.mid(starts[piece].unit, unitEnd(piece) - starts[piece].unit).toUtf8();
    });
    std::size_t total = 0;
    for (std::size_t piece = 0; piece < starts.size(); ++piece) {
        starts[piece].byte = total;
        total += std::size_t(encoded[piece].size());
    }
    std::unique_ptr<char[]> bytes(new char[std::max<std::size_t>(total, 1)]);
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        std::memcpy(bytes.get() + starts[piece].byte, encoded[piece].constData(), std::size_t(encoded[piece].size()));
        encoded[piece] = QByteArray();
    });
    const std::string_view whole(bytes.get(), total);

    // The lines that may hold a block's BEGIN or END line, looked for by
    // the pieces; the blocks themselves in order on those lines alone.
    std::vector<std::vector<Range>> markerLinesOf(starts.size());
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        const std::size_t to = piece + 1 < starts.size() ? starts[piece + 1].byte : whole.size();
        keyMarkerLines(whole, starts[piece].byte, to, markerLinesOf[piece]);
    });
    std::vector<Range> markerLines;
    for (const std::vector<Range>& lines : markerLinesOf)
        markerLines.insert(markerLines.end(), lines.begin(), lines.end());
    const std::vector<Range> blocks = keyBlocks(whole, &markerLines);
    // No piece starts inside a block: a line feed in one ends no line.
    {
        std::vector<PieceStart> kept{starts.front()};
        std::size_t block = 0;
        for (std::size_t piece = 1; piece < starts.size(); ++piece) {
            const std::size_t feed = starts[piece].byte - 1;
            while (block < blocks.size() && blocks[block].second <= feed)
                ++block;
            if (block < blocks.size() && blocks[block].first <= feed)
                continue;
            kept.push_back(starts[piece]);
        }
        starts.swap(kept);
    }
    const auto byteEnd = [&](std::size_t piece) {
        return piece + 1 < starts.size() ? starts[piece + 1].byte : whole.size() + 1;
    };

    // The lines of every piece as if no block scalar were open at its start.
    std::vector<LineRun> runs(starts.size());
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        redactLines(whole, blocks, starts[piece].byte, byteEnd(piece), false, runs[piece]);
    });
    // Then, in order, the pieces that start inside one again.
    for (std::size_t piece = 1; piece < starts.size(); ++piece) {
        if (!runs[piece - 1].carry.open())
            continue;
        LineRun again;
        again.carry = runs[piece - 1].carry;
        const std::size_t calm = std::min(runs[piece].firstHeader, byteEnd(piece));
        const std::size_t agreed = redactLines(whole, blocks, starts[piece].byte, byteEnd(piece), false, again, calm);
        if (agreed < byteEnd(piece)) {
            for (const Change& change : runs[piece].changes)
                if (change.start >= agreed)
                    again.changes.push_back(change);
            again.carry = runs[piece].carry;
        }
        again.firstHeader = runs[piece].firstHeader;
        runs[piece] = std::move(again);
    }

    // The result: what did not change copied from the original (lone
    // surrogates among it), the changed lines converted.
    std::vector<std::vector<UnitChange>> converted(starts.size());
    std::vector<qsizetype> lengths(starts.size());
    bool any = false;
    for (const LineRun& run : runs)
        any = any || !run.changes.empty();
    if (!any)
        return text;
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        std::size_t byteAt = starts[piece].byte;
        qsizetype unitAt = starts[piece].unit;
        qsizetype length = (piece + 1 < starts.size() ? starts[piece + 1].unit : source.size()) - unitAt;
        for (const Change& change : runs[piece].changes) {
            UnitChange unitChange;
            unitChange.start = unitAt + utf16Units(whole.substr(byteAt, change.start - byteAt));
            unitChange.end = unitChange.start + utf16Units(whole.substr(change.start, change.end - change.start));
            unitChange.text = QString::fromUtf8(change.text.data(), qsizetype(change.text.size()));
            length += unitChange.text.size() - (unitChange.end - unitChange.start);
            byteAt = change.end;
            unitAt = unitChange.end;
            converted[piece].push_back(std::move(unitChange));
        }
        lengths[piece] = length;
    });
    std::vector<qsizetype> offsets(starts.size());
    qsizetype size = 0;
    for (std::size_t piece = 0; piece < starts.size(); ++piece) {
        offsets[piece] = size;
        size += lengths[piece];
    }
    QString out(size, Qt::Uninitialized);
    QChar* target = out.data();
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        QChar* at = target + offsets[piece];
        qsizetype unitAt = starts[piece].unit;
        const auto copy = [&](qsizetype to) {
            std::copy(source.data() + unitAt, source.data() + to, at);
            at += to - unitAt;
        };
        for (const UnitChange& change : converted[piece]) {
            copy(change.start);
            at = std::copy(change.text.constData(), change.text.constData() + change.text.size(), at);
            unitAt = change.end;
        }
        copy(unitEnd(piece));
    });
    return out;
}

// Texts longer than this go in pieces of this many UTF-16 units, on this
// many threads at most.
constexpr qsizetype longTextUnits = qsizetype(4) << 20;
constexpr qsizetype textPieceUnits = qsizetype(1) << 20;
constexpr int textThreads = 4;

int threadsForText()
{
    static const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(textThreads)));
    return threads;
}

// `text` with `secret` at each of `hits` (in order, none overlapping)
// replaced by the marker, built by pieces on a few threads.
QString withHitsMasked(QStringView text, qsizetype secretSize, const std::vector<qsizetype>& hits, int threads)
{
    const qsizetype markerSize = marker().size();
    const qsizetype size = text.size() + qsizetype(hits.size()) * (markerSize - secretSize);
    // Where each piece starts in the text, none inside a hit, and the
    // first hit at or after it.
    const std::size_t pieces = std::size_t(std::max<qsizetype>(1, text.size() / textPieceUnits));
    std::vector<std::pair<qsizetype, std::size_t>> starts;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
        qsizetype at = qsizetype(double(text.size()) * double(piece) / double(pieces));
        std::size_t hit = std::size_t(std::lower_bound(hits.begin(), hits.end(), at) - hits.begin());
        if (hit > 0 && hits[hit - 1] + secretSize > at)
            at = hits[hit - 1] + secretSize;
        if (!starts.empty() && at <= starts.back().first)
            continue;
        starts.emplace_back(at, hit);
    }
    QString out(size, Qt::Uninitialized);
    QChar* const target = out.data();
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        const auto [from, firstHit] = starts[piece];
        const qsizetype to = piece + 1 < starts.size() ? starts[piece + 1].first : text.size();
        const std::size_t endHit = piece + 1 < starts.size() ? starts[piece + 1].second : hits.size();
        QChar* write = target + from + qsizetype(firstHit) * (markerSize - secretSize);
        qsizetype read = from;
        for (std::size_t hit = firstHit; hit < endHit; ++hit) {
            write = std::copy(text.data() + read, text.data() + hits[hit], write);
            write = std::copy(marker().constData(), marker().constData() + markerSize, write);
            read = hits[hit] + secretSize;
        }
        std::copy(text.data() + read, text.data() + to, write);
    });
    return out;
}

} // namespace
} // namespace redaction

using namespace redaction;

const QList<SecretRedactionRule>& secretRedactionRules()
{
    static const QList<SecretRedactionRule> rules = [] {
        QList<SecretRedactionRule> all;
        for (const TableEntry& entry : table())
            all.append(entry.rule);
        return all;
    }();
    return rules;
}

QString redactSecretValues(const QString& text)
{
    if (text.size() > longTextUnits)
        return redactedInPieces(text, textPieceUnits, threadsForText());
    return redacted(text, false);
}

QString withSecretsMasked(const QString& text, const QStringList& secrets)
{
    // One copy per secret that occurs (QString::replace moves the rest of
    // the text again for every thousand hits, far too slow for long output
    // with many), built by pieces on a few threads when the text is long;
    // once this call owns its copy, a secret no shorter than the marker
    // shrinks it in place behind the search (no fresh memory to fault in).
    QString result = text;
    bool owned = false;
    const QString& replacement = marker();
    for (const QString& secret : secrets) {
        if (secret.isEmpty())
            continue;
        // Qt's searcher (Boyer-Moore over the secret's units).
        const QStringMatcher matcher(secret);
        const auto indexOfSecret = [&matcher](const QString& within, const QString&, qsizetype from) {
            return matcher.indexIn(within, from);
        };
        qsizetype at = indexOfSecret(result, secret, 0);
        if (at < 0)
            continue;
        const bool shrinksInPlace = owned && secret.size() >= replacement.size();
        if (result.size() > longTextUnits && !shrinksInPlace) {
            std::vector<qsizetype> hits;
            for (; at >= 0; at = indexOfSecret(result, secret, at + secret.size()))
                hits.push_back(at);
            result = withHitsMasked(result, secret.size(), hits, threadsForText());
            owned = true;
            continue;
        }
        if (shrinksInPlace) {
            // The text only shrinks.
            QChar* data = result.data();
            qsizetype read = 0;
            qsizetype write = 0;
            while (at >= 0) {
                std::copy(data + read, data + at, data + write);
                write += at - read;
                std::copy(replacement.constData(), replacement.constData() + replacement.size(), data + write);
                write += replacement.size();
                read = at + secret.size();
                at = indexOfSecret(result, secret, read);
            }
            std::copy(data + read, data + result.size(), data + write);
            result.truncate(write + (result.size() - read));
            continue;
        }
        QString out;
        out.reserve(result.size() + (secret.size() >= replacement.size() ? 0 : result.size() / 8));
        qsizetype copied = 0;
        while (at >= 0) {
            out += QStringView(result).mid(copied, at - copied);
            out += replacement;
            copied = at + secret.size();
            at = indexOfSecret(result, secret, copied);
        }
        out += QStringView(result).mid(copied);
        result = std::move(out);
        owned = true;
    }
    return result;
}

QString redactSecretValuesInPieces(const QString& text, qsizetype pieceUnits, int threads)
{
    return redactedInPieces(text, pieceUnits, threads);
}

QString redactSecretValuesOnEveryLine(const QString& text) { return redacted(text, true); }

void loadRedactionRules()
{
    // A text that runs the line rules, a key block and the token shapes
    // through their engines once.
    redactSecretValues(QStringLiteral("password=x token: y\n-----BEGIN PRIVATE KEY-----\nAAAA\n"
                                      "-----END PRIVATE KEY-----\nv=Xk29dQ7pLmZ3vB8nRt5Y"));
}

bool isCredentialName(QStringView name)
{
    return redaction::isCredentialName(name.toUtf8().toStdString());
}

QString withoutUnterminatedPrivateKey(const QString& text)
{
    const QByteArray current = text.toUtf8();
    const std::string_view whole = viewOf(current);
    const std::optional<std::size_t> cut = redaction::unterminatedKeyStart(whole);
    if (!cut)
        return text;
    return text.left(utf16Units(whole.substr(0, *cut))) + marker();
}

} // namespace tw