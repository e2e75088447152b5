/*
 * Turns text into a form in which characters that draw nothing, or look like a blank, appear as
 * bracketed markers, and right-to-left text stands in its stored order. One pass builds the shown
 * string line by line and, on request, the marker positions and a source range for each shown
 * UTF-16 unit. VisibleTextCopy appends such pieces and keeps those ranges beside the shown and
 * source strings, so a selection can be traced back to the original text. Suspect words are
 * described separately, one sentence for each word.
 */
#include "foundation/VisibleText.h"

#include "foundation/AppLanguage.h"

#include <algorithm>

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
    // European digits and punctuation do not count, so a line of Latin text and numbers gets no
    // override.
    switch (QChar::direction(c)) {
    case QChar::DirR:
    case QChar::DirAL:
    case QChar::DirAN:
        return true;
    default:
        return false;
    }
}

// The options are tested first because tab and line feed would otherwise be marked like other
// control characters.
bool marks(char32_t c, const VisibleTextOptions& options)
{
    if (options.keepTabs && c == U'\t')
        return false;
    if (c == U'\n')
        return options.markLineFeeds;
    return drawsAsVisibleMarker(c);
}

// Reasons are bits and may combine: 3 gives the lookalike phrase, then the mixed-scripts phrase.
// The order of the tests, not the bit values, sets the order of the phrases.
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

// The override lays out every following character left to right until the pop, so the two are
// added as a pair around one line or one word.
constexpr QChar kLeftToRightOverride(0x202D);
constexpr QChar kPopDirectionalFormatting(0x202C);

} // namespace

bool drawsAsVisibleMarker(char32_t c)
{
    // Printable ASCII, the space included, is answered without a table lookup. The range stops
    // before 0x7F because DEL is a control character.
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

namespace {

// visibleText, and when asked the source range [first, second) in `text`
// that each shown position stands for.
QString visibleTextMapped(QStringView text, VisibleTextOptions options,
                          QList<std::pair<qsizetype, qsizetype>>* markers,
                          std::vector<std::pair<qsizetype, qsizetype>>* sources)
{
    // Cleared before the early return below, so a caller that reuses its list gets no markers left
    // from an earlier text.
    if (markers)
        markers->clear();
    if (sources)
        sources->clear();
    // Most texts hold nothing to mark and nothing to reorder.
    bool plain = true;
    for (qsizetype i = 0; i < text.size() && plain;) {
        const auto [c, width] = codePointAt(text, i);
        if (marks(c, options) || isRightToLeft(c))
            plain = false;
        i += width;
    }
    if (plain) {
        // Nothing was replaced, so each shown unit stands for the source unit at the same offset.
        if (sources)
            for (qsizetype i = 0; i < text.size(); ++i)
                sources->push_back({i, i + 1});
        return text.toString();
    }

    QString out;
    out.reserve(text.size() + 16);
    const auto mapTo = [sources](qsizetype shownCount, qsizetype from, qsizetype to) {
        if (sources)
            for (qsizetype k = 0; k < shownCount; ++k)
                sources->push_back({from, to});
    };
    qsizetype lineStart = 0;
    while (true) {
        // When line feeds are marked, the whole text is handled as one line and its line feeds
        // reach the marker branch. Otherwise no line contains one.
        qsizetype lineEnd = options.markLineFeeds ? -1 : text.indexOf(QLatin1Char('\n'), lineStart);
        const bool last = lineEnd < 0;
        if (last)
            lineEnd = text.size();
        const QStringView line = text.mid(lineStart, lineEnd - lineStart);
        QString shown;
        std::vector<std::pair<qsizetype, qsizetype>> lineSources;
        bool reorders = false;
        // Markers of this line, relative to its shown text.
        QList<std::pair<qsizetype, qsizetype>> lineMarkers;
        for (qsizetype i = 0; i < line.size();) {
            const auto [c, width] = codePointAt(line, i);
            // The marker test comes first: U+200F has a right-to-left direction, but it is
            // replaced by its marker and must not make the line count as reordered.
            if (!marks(c, options)) {
                reorders = reorders || isRightToLeft(c);
                shown += line.mid(i, width);
                for (qsizetype k = 0; k < width; ++k)
                    lineSources.push_back({lineStart + i + k, lineStart + i + k + 1});
                i += width;
                continue;
            }
            const qsizetype runStart = i;
            qsizetype count = 0;
            // Only repeats of the same code point join a run; a different invisible character
            // starts a marker of its own.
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
            // Every unit of a marker maps to the whole run. For "a", three U+00A0 and "b", the
            // template as written gives the 13 units "[空白 U+00A0×3]" at shown 1 to 14, each mapped
            // to source 1 to 4.
            for (qsizetype k = at; k < shown.size(); ++k)
                lineSources.push_back({lineStart + runStart, lineStart + i});
        }
        if (reorders) {
            out += kLeftToRightOverride;
            // The added override has an empty source range, so selecting it alone yields no source
            // text.
            mapTo(1, lineStart, lineStart);
        }
        // Must run after the override is added and before the line is: out.size() is then the
        // offset at which the line's shown text begins. With an override on the first line, a
        // marker at 0 to 13 is reported at 1 to 14.
        if (markers)
            for (const auto& [start, end] : lineMarkers)
                markers->append({out.size() + start, out.size() + end});
        out += shown;
        if (sources)
            sources->insert(sources->end(), lineSources.begin(), lineSources.end());
        if (reorders) {
            out += kPopDirectionalFormatting;
            mapTo(1, lineEnd, lineEnd);
        }
        if (last)
            break;
        out += QLatin1Char('\n');
        mapTo(1, lineEnd, lineEnd + 1);
        lineStart = lineEnd + 1;
    }
    return out;
}

} // namespace

// Marker offsets are UTF-16 positions in the returned string, with added overrides counted.
QString visibleText(QStringView text, VisibleTextOptions options, QList<std::pair<qsizetype, qsizetype>>* markers)
{
    return visibleTextMapped(text, options, markers, nullptr);
}

void VisibleTextCopy::appendVisible(QStringView text, VisibleTextOptions options,
                                    QList<std::pair<qsizetype, qsizetype>>* markers)
{
    std::vector<std::pair<qsizetype, qsizetype>> sources;
    // Both offsets are taken before anything is appended; they move this piece's ranges to their
    // place in the whole copy.
    const qsizetype offset = source_.size();
    const qsizetype shownOffset = shown_.size();
    shown_ += visibleTextMapped(text, options, markers, &sources);
    // The list holds only the markers of this call, since the mapping cleared it, so each is
    // shifted exactly once.
    if (markers)
        for (auto& [start, end] : *markers) {
            start += shownOffset;
            end += shownOffset;
        }
    for (const auto& [from, to] : sources) {
        begin_.push_back(offset + from);
        end_.push_back(offset + to);
    }
    source_ += text;
}

void VisibleTextCopy::appendPlain(QStringView text)
{
    // Adds one begin and one end entry for each shown unit, as appendVisible does; sourceOf
    // indexes both lists by shown position. The loop reads source_.size() as the piece's offset,
    // so source_ may grow only afterwards.
    for (qsizetype i = 0; i < text.size(); ++i) {
        begin_.push_back(source_.size() + i);
        end_.push_back(source_.size() + i + 1);
    }
    shown_ += text;
    source_ += text;
}

QString VisibleTextCopy::sourceOf(qsizetype start, qsizetype end) const
{
    // Out-of-range positions are clamped, and an end before the start becomes the start, which
    // gives an empty result.
    start = std::clamp<qsizetype>(start, 0, shown_.size());
    end = std::clamp<qsizetype>(end, start, shown_.size());
    if (start == end)
        return {};
    // Takes the source from the first selected unit's begin to the last one's end. A selection
    // that touches only part of a marker therefore returns the full run, such as all three U+00A0.
    const qsizetype from = begin_[std::size_t(start)];
    const qsizetype to = end_[std::size_t(end - 1)];
    return source_.mid(from, std::max<qsizetype>(0, to - from));
}

// The suspect's offsets must come from this same text, as they are applied to it directly.
QString suspectWordText(QStringView text, const UnicodeSuspectWord& suspect)
{
    // The word as it is read, left to right whatever its letters'
    // direction, with anything that draws nothing named.
    QString word;
    // Unlike visibleText, repeats are not counted together: each hidden character gets its own
    // bracketed code point.
    for (const char32_t c : text.mid(suspect.start, suspect.length).toUcs4())
        word += drawsAsVisibleMarker(c)
                    ? QLatin1Char('[') + unicodeCodePointText(c) + QLatin1Char(']')
                    : QString::fromUcs4(&c, 1);
    word = kLeftToRightOverride + word + kPopDirectionalFormatting;
    QStringList named;
    for (std::size_t i = 0; i < suspect.suspects.size() && i < kNamedSuspects; ++i)
        named << unicodeCharacterTitle(suspect.suspects[i]);
    QString list = named.join(localized("、"));
    // With eight suspects, the first six are named and the remaining 2 are given as a number.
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
