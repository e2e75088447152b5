#include "foundation/VisibleText.h"

#include "foundation/AppLanguage.h"

namespace tw {

namespace {

// The next code point at `i` (a lone surrogate stands for itself) and how
// many UTF-16 units it takes.
std::pair<char32_t, qsizetype> codePointAt(QStringView text, qsizetype i)
{
    const QChar unit = text.at(i);
    if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
        return {QChar::surrogateToUcs4(unit, text.at(i + 1)), 2};
    return {unit.unicode(), 1};
}

// A letter or digit the bidirectional algorithm lays out right to left.
bool isRightToLeft(char32_t c)
{
    switch (QChar::direction(c)) {
    case QChar::DirR:
    case QChar::DirAL:
    case QChar::DirAN:
        return true;
    default:
        return false;
    }
}

bool marks(char32_t c, const VisibleTextOptions& options)
{
    if (options.keepTabs && c == U'\t')
        return false;
    if (c == U'\n')
        return options.markLineFeeds;
    return drawsAsVisibleMarker(c);
}

QString reasonText(unsigned reasons)
{
    QStringList parts;
    if (reasons & UnicodeSuspectWord::asciiLookalike)
        parts << localized("看似 ASCII 字符，实际不是");
    if (reasons & UnicodeSuspectWord::mixedScripts)
        parts << localized("混用了不同文字");
    if (reasons & UnicodeSuspectWord::mixedNumbers)
        parts << localized("混用了不同的数字");
    if (reasons & UnicodeSuspectWord::hiddenMarks)
        parts << localized("有叠加或被遮住的附加符号");
    return parts.join(localizedListSeparator());
}

// At most this many suspect characters are named per word; the rest are
// counted.
constexpr std::size_t kNamedSuspects = 6;

constexpr QChar kLeftToRightOverride(0x202D);
constexpr QChar kPopDirectionalFormatting(0x202C);

} // namespace

bool drawsAsVisibleMarker(char32_t c)
{
    if (c >= 0x20 && c < 0x7F)
        return false;
    return unicodeCharacterKind(c) != UnicodeCharacterKind::visible;
}

QString visibleCharacterMarker(char32_t c, qsizetype count)
{
    const auto n = static_cast<long long>(count);
    if (c == U' ')
        return localized("[空格×%@]", {n});
    if (c == U'\t')
        return localized("[制表符×%@]", {n});
    switch (unicodeCharacterKind(c)) {
    case UnicodeCharacterKind::whiteSpace:
        return localized("[空白 %@×%@]", {unicodeCodePointText(c), n});
    case UnicodeCharacterKind::filler:
        return localized("[填充符 %@×%@]", {unicodeCodePointText(c), n});
    default:
        return localized("[不可见 %@×%@]", {unicodeCodePointText(c), n});
    }
}

QString visibleText(QStringView text, VisibleTextOptions options, QList<std::pair<qsizetype, qsizetype>>* markers)
{
    if (markers)
        markers->clear();
    // Most texts hold nothing to mark and nothing to reorder.
    bool plain = true;
    for (qsizetype i = 0; i < text.size() && plain;) {
        const auto [c, width] = codePointAt(text, i);
        if (marks(c, options) || isRightToLeft(c))
            plain = false;
        i += width;
    }
    if (plain)
        return text.toString();

    QString out;
    out.reserve(text.size() + 16);
    qsizetype lineStart = 0;
    while (true) {
        qsizetype lineEnd = options.markLineFeeds ? -1 : text.indexOf(QLatin1Char('\n'), lineStart);
        const bool last = lineEnd < 0;
        if (last)
            lineEnd = text.size();
        const QStringView line = text.mid(lineStart, lineEnd - lineStart);
        QString shown;
        bool reorders = false;
        // Markers of this line, relative to its shown text.
        QList<std::pair<qsizetype, qsizetype>> lineMarkers;
        for (qsizetype i = 0; i < line.size();) {
            const auto [c, width] = codePointAt(line, i);
            if (!marks(c, options)) {
                reorders = reorders || isRightToLeft(c);
                shown += line.mid(i, width);
                i += width;
                continue;
            }
            qsizetype count = 0;
            while (i < line.size()) {
                const auto [next, nextWidth] = codePointAt(line, i);
                if (next != c)
                    break;
                ++count;
                i += nextWidth;
            }
            const qsizetype at = shown.size();
            shown += visibleCharacterMarker(c, count);
            lineMarkers.append({at, shown.size()});
        }
        if (reorders)
            out += kLeftToRightOverride;
        if (markers)
            for (const auto& [start, end] : lineMarkers)
                markers->append({out.size() + start, out.size() + end});
        out += shown;
        if (reorders)
            out += kPopDirectionalFormatting;
        if (last)
            break;
        out += QLatin1Char('\n');
        lineStart = lineEnd + 1;
    }
    return out;
}

QString suspectWordText(QStringView text, const UnicodeSuspectWord& suspect)
{
    // The word as it is read, left to right whatever its letters'
    // direction, with anything that draws nothing named.
    QString word;
    for (const char32_t c : text.mid(suspect.start, suspect.length).toUcs4())
        word += drawsAsVisibleMarker(c)
                    ? QLatin1Char('[') + unicodeCodePointText(c) + QLatin1Char(']')
                    : QString::fromUcs4(&c, 1);
    word = kLeftToRightOverride + word + kPopDirectionalFormatting;
    QStringList named;
    for (std::size_t i = 0; i < suspect.suspects.size() && i < kNamedSuspects; ++i)
        named << unicodeCharacterTitle(suspect.suspects[i]);
    QString list = named.join(localized("、"));
    if (suspect.suspects.size() > kNamedSuspects)
        list += localized("，另有 %@ 个", {static_cast<long long>(suspect.suspects.size() - kNamedSuspects)});
    return localized("「%@」%@：%@", {word, reasonText(suspect.reasons), list});
}

QStringList suspectWordTexts(QStringView text)
{
    QStringList texts;
    for (const UnicodeSuspectWord& word : unicodeSuspectWords(text))
        texts << suspectWordText(text, word);
    return texts;
}

} // namespace tw
