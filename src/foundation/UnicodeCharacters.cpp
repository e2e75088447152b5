#include "foundation/UnicodeCharacters.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>

#include <QChar>
#include <QList>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

namespace {

std::string charName(char32_t c, UCharNameChoice choice)
{
    char buffer[128];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_charName(UChar32(c), choice, buffer, int32_t(sizeof buffer), &status);
    if (U_FAILURE(status) || length <= 0)
        return {};
    return std::string(buffer, std::size_t(std::min<int32_t>(length, int32_t(sizeof buffer))));
}

// A letter, mark or symbol that Unicode's name table calls a filler or a
// blank ("HANGUL FILLER", "BRAILLE PATTERN BLANK", "KHITAN SMALL SCRIPT
// FILLER"; "BLANK SYMBOL", which draws a mark, does not count), read from
// the character's own name: nothing is gathered ahead, so the first text
// with such characters costs no more than the next.
bool isNamedFiller(char32_t c)
{
    const std::string name = charName(c, U_UNICODE_CHAR_NAME);
    const std::string_view text(name);
    return text.rfind("BLANK", 0) != 0
        && (text.find("FILLER") != std::string_view::npos
            || (text.size() > 6 && text.substr(text.size() - 6) == " BLANK"));
}

// The code point in UTF-16.
std::u16string utf16Of(char32_t c)
{
    std::u16string one;
    if (c > 0xFFFF) {
        one.push_back(QChar::highSurrogate(c));
        one.push_back(QChar::lowSurrogate(c));
    } else {
        one.push_back(char16_t(c));
    }
    return one;
}

// The one spoof checker of the process: highly restrictive, mixed numbers,
// hidden overlays and stacked marks. Its checks are const and may run on
// any thread once it is built.
struct SpoofChecker {
    USpoofChecker* checker = nullptr;
    // The confusable skeletons of the printable ASCII characters, each with
    // the character that spells it (the one whose skeleton it is itself
    // when there is one: "l" for the skeleton of "1", "I" and "l").
    std::map<std::u16string, char16_t> asciiSkeletons;
    std::size_t longestAsciiSkeleton = 0;

    SpoofChecker()
    {
        UErrorCode status = U_ZERO_ERROR;
        checker = uspoof_open(&status);
        if (U_FAILURE(status)) {
            checker = nullptr;
            return;
        }
        uspoof_setChecks(checker, USPOOF_RESTRICTION_LEVEL | USPOOF_MIXED_NUMBERS | USPOOF_HIDDEN_OVERLAY
                                      | USPOOF_INVISIBLE,
                         &status);
        uspoof_setRestrictionLevel(checker, USPOOF_HIGHLY_RESTRICTIVE);
        for (char16_t c = 0x21; c < 0x7F; ++c) {
            const std::u16string skeleton = skeletonOf(std::u16string(1, c));
            longestAsciiSkeleton = std::max(longestAsciiSkeleton, skeleton.size());
            if (skeleton == std::u16string(1, c))
                asciiSkeletons[skeleton] = c;
            else
                asciiSkeletons.emplace(skeleton, c);
        }
    }
    ~SpoofChecker()
    {
        if (checker)
            uspoof_close(checker);
    }
    SpoofChecker(const SpoofChecker&) = delete;
    SpoofChecker& operator=(const SpoofChecker&) = delete;

    std::u16string skeletonOf(const std::u16string& text) const
    {
        if (!checker)
            return text;
        UErrorCode status = U_ZERO_ERROR;
        std::u16string out(text.size() * 4 + 8, u'\0');
        int32_t length = uspoof_getSkeleton(checker, 0, text.data(), int32_t(text.size()), out.data(),
                                            int32_t(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            status = U_ZERO_ERROR;
            out.assign(std::size_t(length), u'\0');
            length = uspoof_getSkeleton(checker, 0, text.data(), int32_t(text.size()), out.data(), length, &status);
        }
        if (U_FAILURE(status))
            return text;
        out.resize(std::size_t(length));
        return out;
    }

    // The run of printable ASCII characters whose skeleton is the
    // character's: what it reads as; none when there is no such run.
    std::optional<std::u16string> asciiSpelling(char32_t c) const
    {
        const std::u16string skeleton = skeletonOf(utf16Of(c));
        if (skeleton.empty())
            return std::nullopt;
        // from[i]: where the split of skeleton[0, i) into ASCII skeletons
        // takes its last piece from, and that piece's character.
        std::vector<std::optional<std::pair<std::size_t, char16_t>>> from(skeleton.size() + 1);
        from[0] = std::pair<std::size_t, char16_t>{0, 0};
        for (std::size_t i = 0; i < skeleton.size(); ++i) {
            if (!from[i])
                continue;
            for (std::size_t n = 1; n <= longestAsciiSkeleton && i + n <= skeleton.size(); ++n)
                if (!from[i + n])
                    if (const auto found = asciiSkeletons.find(skeleton.substr(i, n)); found != asciiSkeletons.end())
                        from[i + n] = std::pair<std::size_t, char16_t>{i, found->second};
        }
        if (!from[skeleton.size()])
            return std::nullopt;
        std::u16string spelled;
        for (std::size_t at = skeleton.size(); at > 0; at = from[at]->first)
            spelled.insert(spelled.begin(), from[at]->second);
        return spelled;
    }

    // Whether the character's skeleton is that of some run of printable
    // ASCII characters: it reads as ASCII.
    bool readsAsAscii(char32_t c) const { return asciiSpelling(c).has_value(); }

    int32_t check(const char16_t* text, int32_t length) const
    {
        if (!checker)
            return 0;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t result = uspoof_check(checker, text, length, nullptr, &status);
        return U_FAILURE(status) ? 0 : result;
    }
};

const SpoofChecker& spoofChecker()
{
    static const SpoofChecker checker;
    return checker;
}

struct CodePoint {
    char32_t value;
    qsizetype offset;
};

// A word ends at white space and at ASCII characters other than letters and
// digits.
bool separatesWords(char32_t c)
{
    if (c < 0x80)
        return !((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'));
    return u_isUWhiteSpace(UChar32(c));
}

// The script a character counts for: its one script extension, or none
// (Common, Inherited, or shared by several scripts).
UScriptCode ownScript(char32_t c)
{
    UErrorCode status = U_ZERO_ERROR;
    std::array<UScriptCode, 8> scripts{};
    const int32_t count = uscript_getScriptExtensions(UChar32(c), scripts.data(), int32_t(scripts.size()), &status);
    if (U_FAILURE(status) || count != 1)
        return USCRIPT_INVALID_CODE;
    if (scripts[0] == USCRIPT_COMMON || scripts[0] == USCRIPT_INHERITED)
        return USCRIPT_INVALID_CODE;
    return scripts[0];
}

bool goesWithLatin(UScriptCode script)
{
    switch (script) {
    case USCRIPT_LATIN:
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO:
        return true;
    default:
        return false;
    }
}

void addOnce(std::vector<char32_t>& list, char32_t c)
{
    if (std::find(list.begin(), list.end(), c) == list.end())
        list.push_back(c);
}

// The characters of a word outside its one script, or outside the family
// of Latin and the East Asian scripts when the word's most frequent script
// belongs to it; the word's non-ASCII letters when that names none.
std::vector<char32_t> outsideMainScript(const std::vector<CodePoint>& word)
{
    std::map<UScriptCode, int> counts;
    for (const CodePoint& p : word)
        if (const UScriptCode script = ownScript(p.value); script != USCRIPT_INVALID_CODE)
            ++counts[script];
    UScriptCode main = USCRIPT_INVALID_CODE;
    int most = 0;
    for (const auto& [script, count] : counts)
        if (count > most) {
            main = script;
            most = count;
        }
    std::vector<char32_t> out;
    for (const CodePoint& p : word) {
        if (p.value < 0x80)
            continue;
        const UScriptCode script = ownScript(p.value);
        if (script == USCRIPT_INVALID_CODE || script == main)
            continue;
        if (goesWithLatin(main) && goesWithLatin(script))
            continue;
        addOnce(out, p.value);
    }
    if (out.empty())
        for (const CodePoint& p : word)
            if (p.value >= 0x80 && ownScript(p.value) != USCRIPT_INVALID_CODE)
                addOnce(out, p.value);
    return out;
}

std::optional<UnicodeSuspectWord> suspectWord(QStringView text, const std::vector<CodePoint>& word, qsizetype end)
{
    const bool ascii = std::all_of(word.begin(), word.end(), [](const CodePoint& p) { return p.value < 0x80; });
    if (ascii)
        return std::nullopt;
    const SpoofChecker& spoof = spoofChecker();
    UnicodeSuspectWord found;
    found.start = word.front().offset;
    found.length = end - found.start;
    const int32_t failed = spoof.check(reinterpret_cast<const char16_t*>(text.utf16()) + found.start,
                                       int32_t(found.length));
    if (failed & USPOOF_RESTRICTION_LEVEL) {
        found.reasons |= UnicodeSuspectWord::mixedScripts;
        for (const char32_t c : outsideMainScript(word))
            addOnce(found.suspects, c);
    }
    if (failed & USPOOF_MIXED_NUMBERS) {
        found.reasons |= UnicodeSuspectWord::mixedNumbers;
        for (const CodePoint& p : word)
            if (p.value >= 0x80 && u_charType(UChar32(p.value)) == U_DECIMAL_DIGIT_NUMBER)
                addOnce(found.suspects, p.value);
    }
    if (failed & (USPOOF_HIDDEN_OVERLAY | USPOOF_INVISIBLE)) {
        found.reasons |= UnicodeSuspectWord::hiddenMarks;
        for (const CodePoint& p : word)
            if (u_charType(UChar32(p.value)) == U_NON_SPACING_MARK)
                addOnce(found.suspects, p.value);
    }
    // Every character beyond ASCII reads as ASCII: the word passes for an
    // ASCII word that it is not.
    std::vector<char32_t> lookalikes;
    bool allReadAsAscii = true;
    for (const CodePoint& p : word) {
        if (p.value < 0x80)
            continue;
        if (!spoof.readsAsAscii(p.value)) {
            allReadAsAscii = false;
            break;
        }
        addOnce(lookalikes, p.value);
    }
    if (allReadAsAscii && !lookalikes.empty()) {
        found.reasons |= UnicodeSuspectWord::asciiLookalike;
        for (const char32_t c : lookalikes)
            addOnce(found.suspects, c);
    }
    if (found.reasons == 0)
        return std::nullopt;
    // In the order they first appear.
    std::vector<char32_t> ordered;
    for (const CodePoint& p : word)
        if (std::find(found.suspects.begin(), found.suspects.end(), p.value) != found.suspects.end())
            addOnce(ordered, p.value);
    found.suspects = std::move(ordered);
    return found;
}

} // namespace

UnicodeCharacterKind unicodeCharacterKind(char32_t c)
{
    if (c >= 0x20 && c < 0x7F)
        return c == 0x20 ? UnicodeCharacterKind::whiteSpace : UnicodeCharacterKind::visible;
    if (c > 0x10FFFF)
        return UnicodeCharacterKind::unassigned;
    const UChar32 point = UChar32(c);
    switch (u_charType(point)) {
    case U_SURROGATE:
        return UnicodeCharacterKind::surrogate;
    case U_CONTROL_CHAR:
        // Tab, line feed and the other controls that are white space are
        // still controls: the shell reads them as such.
        return UnicodeCharacterKind::control;
    case U_FORMAT_CHAR:
        return u_hasBinaryProperty(point, UCHAR_BIDI_CONTROL) ? UnicodeCharacterKind::bidiControl
                                                               : UnicodeCharacterKind::format;
    case U_PRIVATE_USE_CHAR:
        return UnicodeCharacterKind::privateUse;
    case U_UNASSIGNED:
        return UnicodeCharacterKind::unassigned;
    default:
        break;
    }
    if (u_hasBinaryProperty(point, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
        return UnicodeCharacterKind::defaultIgnorable;
    if (u_isUWhiteSpace(point))
        return UnicodeCharacterKind::whiteSpace;
    if (isNamedFiller(c))
        return UnicodeCharacterKind::filler;
    return UnicodeCharacterKind::visible;
}

bool isInvisibleKind(UnicodeCharacterKind kind)
{
    switch (kind) {
    case UnicodeCharacterKind::visible:
    case UnicodeCharacterKind::whiteSpace:
    case UnicodeCharacterKind::filler:
        return false;
    default:
        return true;
    }
}

QString unicodeCodePointText(char32_t c)
{
    return QStringLiteral("U+") + QStringLiteral("%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
}

QString unicodeCharacterName(char32_t c)
{
    std::string name = charName(c, U_UNICODE_CHAR_NAME);
    if (name.empty())
        name = charName(c, U_CHAR_NAME_ALIAS);
    if (name.empty())
        name = charName(c, U_EXTENDED_CHAR_NAME);
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

QString unicodeCharacterTitle(char32_t c)
{
    const QString name = unicodeCharacterName(c);
    return name.isEmpty() ? unicodeCodePointText(c) : unicodeCodePointText(c) + QLatin1Char(' ') + name;
}

QString unicodeAsciiLookalike(char32_t c)
{
    if ((c >= 0x20 && c < 0x7F) || c > 0x10FFFF)
        return {};
    const auto printable = [](const std::u16string& text) {
        return !text.empty()
            && std::all_of(text.begin(), text.end(), [](char16_t u) { return u >= 0x20 && u < 0x7F; });
    };
    const std::u16string one = utf16Of(c);
    UErrorCode status = U_ZERO_ERROR;
    if (const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status); U_SUCCESS(status)) {
        std::u16string normal(32, u'\0');
        const int32_t length =
            unorm2_normalize(nfkc, one.data(), int32_t(one.size()), normal.data(), int32_t(normal.size()), &status);
        if (U_SUCCESS(status)) {
            normal.resize(std::size_t(length));
            if (printable(normal))
                return QString::fromUtf16(normal.data(), qsizetype(normal.size()));
        }
    }
    if (const std::optional<std::u16string> spelled = spoofChecker().asciiSpelling(c))
        return QString::fromUtf16(spelled->data(), qsizetype(spelled->size()));
    return {};
}

bool isEastAsianLetter(char32_t c)
{
    if (c > 0x10FFFF || !(U_GET_GC_MASK(UChar32(c)) & U_GC_L_MASK))
        return false;
    UErrorCode status = U_ZERO_ERROR;
    std::array<UScriptCode, 16> scripts{};
    const int32_t count = uscript_getScriptExtensions(UChar32(c), scripts.data(), int32_t(scripts.size()), &status);
    if (U_FAILURE(status) || count <= 0)
        return false;
    return std::all_of(scripts.begin(), scripts.begin() + count, [](UScriptCode script) {
        return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA
            || script == USCRIPT_HANGUL;
    });
}

bool isCombiningMark(char32_t c)
{
    return c <= 0x10FFFF && (U_GET_GC_MASK(UChar32(c)) & U_GC_M_MASK) != 0;
}

bool markFitsBase(char32_t mark, char32_t base)
{
    if (base > 0x10FFFF || !(U_GET_GC_MASK(UChar32(base)) & U_GC_L_MASK))
        return false;
    const auto scriptsOf = [](char32_t c, std::array<UScriptCode, 32>& into) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t count = uscript_getScriptExtensions(UChar32(c), into.data(), int32_t(into.size()), &status);
        return U_FAILURE(status) ? 0 : count;
    };
    std::array<UScriptCode, 32> markScripts{};
    const int32_t markCount = scriptsOf(mark, markScripts);
    if (markCount <= 0)
        return false;
    if (markCount == 1 && (markScripts[0] == USCRIPT_INHERITED || markScripts[0] == USCRIPT_COMMON))
        return true;
    std::array<UScriptCode, 32> baseScripts{};
    const int32_t baseCount = scriptsOf(base, baseScripts);
    for (int32_t i = 0; i < markCount; ++i)
        for (int32_t j = 0; j < baseCount; ++j)
            if (markScripts[std::size_t(i)] == baseScripts[std::size_t(j)])
                return true;
    return false;
}

std::vector<UnicodeSuspectWord> unicodeSuspectWords(QStringView text)
{
    std::vector<UnicodeSuspectWord> out;
    std::vector<CodePoint> word;
    const auto close = [&](qsizetype end) {
        if (!word.empty())
            if (std::optional<UnicodeSuspectWord> found = suspectWord(text, word, end))
                out.push_back(std::move(*found));
        word.clear();
    };
    for (qsizetype i = 0; i < text.size();) {
        const QChar unit = text[i];
        char32_t c = unit.unicode();
        qsizetype width = 1;
        if (unit.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(unit, text[i + 1]);
            width = 2;
        }
        if (separatesWords(c))
            close(i);
        else
            word.push_back({c, i});
        i += width;
    }
    close(text.size());
    return out;
}

void loadUnicodeCharacterData()
{
    // A character of each kind and of the scripts a command holds, so that
    // every table the functions read is mapped once.
    const QString sample = QString::fromUtf8("rm -rf ；ｒｍ іa é ü 中文 日本語カナ 한국어 עברית العربية Ωω \u00A0\u3000\u200B"
                                             "\u202E\uE000 x\u0338 ١٢");
    for (const char32_t c : sample.toUcs4()) {
        isInvisibleKind(unicodeCharacterKind(c));
        unicodeCharacterTitle(c);
        unicodeAsciiLookalike(c);
        isEastAsianLetter(c);
        if (isCombiningMark(c))
            markFitsBase(c, u'x');
    }
    unicodeSuspectWords(sample);
}

} // namespace tw
