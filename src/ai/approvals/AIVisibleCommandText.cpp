/*
 * Rewrites a command so that characters which would stay unseen show as markers, and keeps a map
 * from each shown UTF-16 unit back to the command. make first cuts each line into pieces, filling
 * shown_ and its two parallel source arrays, then collects suspect words, then lists the
 * characters outside printable ASCII. The texts for those characters are written last, once their
 * places are complete. sourceOf reads the map to turn a selection into original text, and
 * shownInline reuses make for names inside a sentence.
 */
#include "ai/approvals/AIVisibleCommandText.h"

#include "foundation/AppLanguage.h"
#include "foundation/VisibleText.h"

#include <algorithm>
#include <unordered_map>

namespace tw {

namespace {

struct CodePoint {
    char32_t value;
    qsizetype offset;
    qsizetype width;
};

// Offsets count from the start of the whole text, not from begin. A surrogate without its partner
// stays as an entry of its own, so no unit is skipped.
std::vector<CodePoint> codePoints(const QString& text, qsizetype begin, qsizetype end)
{
    std::vector<CodePoint> out;
    for (qsizetype i = begin; i < end;) {
        const QChar unit = text.at(i);
        if (unit.isHighSurrogate() && i + 1 < end && text.at(i + 1).isLowSurrogate()) {
            out.push_back({QChar::surrogateToUcs4(unit, text.at(i + 1)), i, 2});
            i += 2;
        } else {
            out.push_back({unit.unicode(), i, 1});
            ++i;
        }
    }
    return out;
}

bool isBlank(char32_t c)
{
    return c == U' ';
}

QString markerText(char32_t c, qsizetype count)
{
    return visibleCharacterMarker(c, count);
}

// Every place a character stands is counted; this many are written out.
constexpr std::size_t kWrittenPlaces = 3;

QString namedCharacterText(const AIVisibleCommandText::NamedCharacter& named)
{
    const char32_t c = named.codePoint;
    QString text = unicodeCharacterTitle(c);
    // The character itself where it draws as one: not a marker, not a mark
    // (which would stand on the bracket), left to right.
    if (!drawsAsVisibleMarker(c) && !isCombiningMark(c))
        text += QStringLiteral("\u300C\u202D") + QString::fromUcs4(&c, 1) + QStringLiteral("\u202C\u300D");
    if (!named.looksLike.isEmpty()) {
        // A blank between brackets could not be seen, so it is named in words.
        if (named.looksLike.trimmed().isEmpty())
            text += localized("，看似空格");
        else
            text += localized("，看似「%@」", {named.looksLike});
    }
    QStringList places;
    for (std::size_t i = 0; i < named.places.size() && i < kWrittenPlaces; ++i)
        places << localized("第 %@ 行第 %@ 列", {static_cast<long long>(named.places[i].line),
                                                  static_cast<long long>(named.places[i].column)});
    QString where = places.join(localized("、"));
    // The total, not the remainder: with 5 places the first 3 are written and the count says 5.
    if (named.places.size() > kWrittenPlaces)
        where += localized("，共 %@ 处", {static_cast<long long>(named.places.size())});
    text += QStringLiteral(" \u00B7 ") + where;
    if (!named.drawn)
        text += localized("，没有字体能显示");
    return text;
}

} // namespace

bool AIVisibleCommandText::drawsAsMarker(char32_t c)
{
    return drawsAsVisibleMarker(c);
}

AIVisibleCommandText AIVisibleCommandText::make(const QString& command, const Coverage& coverage)
{
    AIVisibleCommandText text;
    text.command_ = command;
    // Appends to shown_ and, unit by unit, to both source arrays, so the three keep equal length.
    // A copied unit maps to its own place; every unit of a marker maps to the whole run it stands
    // for.
    const auto addShown = [&text](const QString& shown, qsizetype sourceStart, qsizetype sourceLength, bool marker) {
        const qsizetype at = text.shown_.size();
        text.shown_ += shown;
        for (qsizetype i = 0; i < shown.size(); ++i) {
            if (marker) {
                text.sourceBegin_.push_back(sourceStart);
                text.sourceEnd_.push_back(sourceStart + sourceLength);
            } else {
                text.sourceBegin_.push_back(sourceStart + i);
                text.sourceEnd_.push_back(sourceStart + i + 1);
            }
        }
        if (marker)
            text.markers_.append({at, text.shown_.size()});
    };

    qsizetype lineStart = 0;
    while (true) {
        // Reached once even for an empty command, which gives one empty line; "a\n" gives two, the
        // second empty.
        const qsizetype feed = command.indexOf(QLatin1Char('\n'), lineStart);
        const qsizetype lineEnd = feed < 0 ? command.size() : feed;
        const std::vector<CodePoint> points = codePoints(command, lineStart, lineEnd);
        Line line;
        for (std::size_t i = 0; i < points.size();) {
            const CodePoint& first = points[i];
            std::size_t j = i + 1;
            // A special character groups only with repeats of itself, so a tab followed by a blank
            // gives two pieces; ordinary characters group until the next special one.
            const bool special = isBlank(first.value) || drawsAsMarker(first.value);
            if (special)
                while (j < points.size() && points[j].value == first.value)
                    ++j;
            else
                while (j < points.size() && !isBlank(points[j].value) && !drawsAsMarker(points[j].value))
                    ++j;
            const qsizetype start = first.offset;
            const qsizetype end = j < points.size() ? points[j].offset : lineEnd;
            // One blank between two characters that show is drawn as it is.
            const bool plainBlank = isBlank(first.value) && j - i == 1 && i > 0 && j < points.size() &&
                                    !drawsAsMarker(points[i - 1].value) && !drawsAsMarker(points[j].value);
            Piece piece;
            piece.sourceStart = start;
            piece.sourceLength = end - start;
            // In "a b" the blank stays plain. In "a " nothing follows it, and next to a tab its
            // neighbour is a marker, so in both cases it becomes a marker too.
            piece.marker = special && !plainBlank;
            piece.shown = piece.marker ? markerText(first.value, qsizetype(j - i)) : command.mid(start, end - start);
            addShown(piece.shown, piece.sourceStart, piece.sourceLength, piece.marker);
            line.append(std::move(piece));
            i = j;
        }
        text.lines_.append(std::move(line));
        if (feed < 0)
            break;
        // The feed belongs to no piece but takes a position in shown_, so positions match the
        // lines joined by feeds.
        addShown(QStringLiteral("\n"), feed, 1, false);
        lineStart = feed + 1;
    }
    for (UnicodeSuspectWord& word : unicodeSuspectWords(command)) {
        // Written before the suspects are moved out of word on the next line.
        text.warningTexts_ << suspectWordText(command, word);
        text.warnings_.push_back({word.start, word.length, word.reasons, std::move(word.suspects)});
    }

    // Every character beyond printable ASCII, tab and line feed, once.
    std::unordered_map<char32_t, std::size_t> index;
    qsizetype line = 1;
    qsizetype column = 0;
    for (const CodePoint& point : codePoints(command, 0, command.size())) {
        ++column;
        const char32_t c = point.value;
        if (c == U'\n') {
            ++line;
            column = 0;
            continue;
        }
        if (c == U'\t' || (c >= 0x20 && c < 0x7F))
            continue;
        // The map holds positions in named_, not pointers, because push_back may move the entries.
        // The size taken here is the position a new entry will get.
        const auto [found, added] = index.try_emplace(c, text.named_.size());
        if (added) {
            NamedCharacter named;
            named.codePoint = c;
            named.looksLike = unicodeAsciiLookalike(c);
            named.needsCheck = !isEastAsianLetter(c) || !named.looksLike.isEmpty();
            // What is drawn as a marker is drawn by the view's own text.
            named.drawn = !coverage || drawsAsMarker(c) || coverage(c);
            text.named_.push_back(std::move(named));
        }
        NamedCharacter& named = text.named_[found->second];
        named.places.push_back({line, column, point.offset});
        // The scan follows the command's order, so the first hit is the earliest and later ones
        // leave it alone.
        if (!named.drawn && !text.undrawn_)
            text.undrawn_ = AICommandTextRefusal::undrawable(c, line, column);
    }
    for (const NamedCharacter& named : text.named_)
        (named.needsCheck ? text.checkedTexts_ : text.quietTexts_) << namedCharacterText(named);
    return text;
}

QString AIVisibleCommandText::shownInline(const QString& text)
{
    const AIVisibleCommandText visible = make(text);
    QStringList lines;
    for (const Line& line : visible.lines()) {
        QString shown;
        for (const Piece& piece : line)
            shown += piece.shown;
        lines << shown;
    }
    // U+202D forces left-to-right order until U+202C ends it, so right-to-left letters in a name
    // do not reorder the sentence around them.
    return QChar(0x202D) + lines.join(markerText(U'\n', 1)) + QChar(0x202C);
}

QString AIVisibleCommandText::sourceOf(qsizetype start, qsizetype end) const
{
    // Positions outside the text are pulled in, and an end before start becomes start, which gives
    // an empty result.
    start = std::clamp<qsizetype>(start, 0, shown_.size());
    end = std::clamp<qsizetype>(end, start, shown_.size());
    if (start == end)
        return {};
    // With two blanks between a and b shown as a six-unit marker, positions 3 to 8 read
    // sourceBegin_[3] = 1 and sourceEnd_[7] = 4: both blanks and b, though the selection began
    // inside the marker.
    const qsizetype from = sourceBegin_[std::size_t(start)];
    const qsizetype to = sourceEnd_[std::size_t(end - 1)];
    return command_.mid(from, to - from);
}

} // namespace tw
